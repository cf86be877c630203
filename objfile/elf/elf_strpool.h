// ELF string pools: the strings of one string-table section (".shstrtab",
// ".strtab", ".dynstr") collected while an output is built.  Strings are
// reference counted; finalising drops the unreferenced ones, stores every
// string that ends a longer one inside that string, and assigns offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objfile/byteorder.h"
#include "objfile/kam.h"

struct chunk_pool;

struct elf_string_pool_entry {
  const char* string;
  // strlen + 1 once added, 0 when not (or no longer) in the table; after
  // finalising, ~(bare length) for a string stored as the tail of another.
  int32_t length;
  uint32_t refs;
  union {
    uint64_t key;                   // before finalising: the number of the
                                    // string's last eight bytes (its tail key)
    uint64_t offset;                // after finalising
    elf_string_pool_entry* base;    // a tail string, while finalising
  } place;
};

static_assert(sizeof(elf_string_pool_entry) == 24);
static_assert(std::is_trivially_destructible_v<elf_string_pool_entry>);

// The entries live in blocks at their indices (index 0 is the empty
// string, which has none), found from a table of open addressing: a slot
// holds the high word of the string's mixed hash above the entry's index
// (0: a free slot).
struct elf_string_pool {
  chunk_pool* memory;               // the copied strings
  elf_string_pool_entry** blocks;   // of 1 << ELF_STRPOOL_BLOCK_SHIFT entries
  uint32_t block_count;
  uint32_t block_room;
  uint32_t slot_mask;               // slots - 1
  uint32_t slot_limit;              // entries the slots hold before they grow
  uint64_t* slots;                  // NULL once the pool is finalised
  uint64_t count;                   // indices in use, index 0 included
  uint64_t size;                    // table bytes; 0 until finalised
  uint64_t key_bits;                // the OR of every tail key added
};

constexpr unsigned ELF_STRPOOL_BLOCK_SHIFT = 12;

// Saved counts: the entry count, then the reference count of each index
// from 1 upward.
struct elf_string_pool_snapshot {
  uint64_t count;
  uint32_t refs[];
};

// The index -1 of a failed addition.
constexpr uint64_t ELF_STRPOOL_FAILED = ~uint64_t{0};
// Longest string a pool takes.
constexpr uint64_t ELF_STRPOOL_MAX_LENGTH = 0x7ffffffe;

elf_string_pool* _kam_elf_strpool_create();
void _kam_elf_strpool_destroy(elf_string_pool* pool);
// Room for COUNT more strings, made now rather than as the pool fills.
void _kam_elf_strpool_reserve(elf_string_pool* pool, uint64_t count);
// Index of STRING (0 for ""), holding one reference; ELF_STRPOOL_FAILED on
// failure.  COPY makes the pool keep its own copy of the characters.
uint64_t _kam_elf_strpool_add(elf_string_pool* pool, const char* string, bool copy);
// The same for a name whose hash (kam_hash_string) is known, not copied.
uint64_t _kam_elf_strpool_add_hashed(elf_string_pool* pool, const char* string, uint64_t hash);
// The same for a name whose length (strlen) is known too.
uint64_t _kam_elf_strpool_add_measured(elf_string_pool* pool, const char* string, size_t length,
                                       uint64_t hash);
// The number of the last (up to eight) bytes of STRING (LENGTH bytes, fewer
// than eight): the last byte the most significant, the missing bytes the
// zeros at the bottom.
uint64_t _kam_elf_strpool_short_tail_key(const char* string, size_t length);
// The same for any length (its tail key): most names have eight bytes or
// more, whose key is one load.
inline uint64_t _kam_elf_strpool_tail_key(const char* string, size_t length) {
  if (length >= 8) return kam_load64_in(string + length - 8, false);
  return _kam_elf_strpool_short_tail_key(string, length);
}
// The word a slot keeps of a string whose kam_hash_string is HASH and whose
// tail key is KEY; it also picks the slot the search starts at.  The hash
// is mixed with the string's last bytes first: it is the same for many
// names of one length that differ in a few characters ("f_12_3",
// "f_21_3"), which would otherwise share a word and a search.
inline uint32_t _kam_elf_strpool_slot_word(uint64_t hash, uint64_t key) {
  const uint64_t h = hash ^ (key * 0xc2b2ae3d27d4eb4fu);
  return static_cast<uint32_t>((h * 0x9e3779b97f4a7c15u) >> 32);
}
// Cache hint for a coming addition of STRING (LENGTH bytes, HASH its
// kam_hash_string): asks for the slot its search starts at.  Made for
// every name a link enters, so inline.
inline void _kam_elf_strpool_prefetch(const elf_string_pool* pool, const char* string,
                                      size_t length, uint64_t hash) {
  if (pool->slots == nullptr || string == nullptr) return;
  const uint32_t word = _kam_elf_strpool_slot_word(hash, _kam_elf_strpool_tail_key(string, length));
  __builtin_prefetch(&pool->slots[word & pool->slot_mask]);
}
void _kam_elf_strpool_ref(elf_string_pool* pool, uint64_t index);
void _kam_elf_strpool_unref(elf_string_pool* pool, uint64_t index);
uint32_t _kam_elf_strpool_refs(elf_string_pool* pool, uint64_t index);
void _kam_elf_strpool_forget_refs(elf_string_pool* pool);
elf_string_pool_snapshot* _kam_elf_strpool_snapshot(elf_string_pool* pool);
void _kam_elf_strpool_rollback(elf_string_pool* pool, const elf_string_pool_snapshot* snapshot);
// Finalises the pool.  False (KAM_E_OUT_OF_MEMORY) when the work array could
// not be had: the pool is then finalised without shared tails.
bool _kam_elf_strpool_merge_suffixes(elf_string_pool* pool);
uint64_t _kam_elf_strpool_total_bytes(const elf_string_pool* pool);
uint64_t _kam_elf_strpool_count(const elf_string_pool* pool);
// _kam_elf_strpool_offset_of for a pool not finalised, an index never given
// out or one whose references are spent: each is reported.
uint64_t _kam_elf_strpool_offset_reported(elf_string_pool* pool, uint64_t index);
// Byte offset of INDEX in the finalised table; spends one reference.  Every
// symbol and dynamic entry asks for one: the common case is inline.
inline uint64_t _kam_elf_strpool_offset_of(elf_string_pool* pool, uint64_t index) {
  if (index == 0) return 0;
  if (pool->size != 0 && index < pool->count) {
    elf_string_pool_entry* e =
        &pool->blocks[index >> ELF_STRPOOL_BLOCK_SHIFT][index & ((uint64_t{1} << ELF_STRPOOL_BLOCK_SHIFT) - 1)];
    if (e->refs != 0) {
      e->refs--;
      return e->place.offset;
    }
  }
  return _kam_elf_strpool_offset_reported(pool, index);
}
// _kam_elf_strpool_offset_of for a loop that asks for many offsets and
// stores bytes between them: the pool's fields are read once, not again
// after each store (which may alias them).  The pool is not changed
// meanwhile but for the references spent.
struct elf_string_pool_offsets {
  elf_string_pool* pool;
  elf_string_pool_entry* const* blocks;
  uint64_t count;  // 0 for a pool not finalised: each is then reported
  explicit elf_string_pool_offsets(elf_string_pool* p)
      : pool(p), blocks(p->blocks), count(p->size != 0 ? p->count : 0) {}
  // No pool: not to be asked.
  elf_string_pool_offsets() : pool(nullptr), blocks(nullptr), count(0) {}
  uint64_t operator()(uint64_t index) const {
    if (index == 0) return 0;
    if (index < count) {
      elf_string_pool_entry* e =
          &blocks[index >> ELF_STRPOOL_BLOCK_SHIFT][index & ((uint64_t{1} << ELF_STRPOOL_BLOCK_SHIFT) - 1)];
      if (e->refs != 0) {
        e->refs--;
        return e->place.offset;
      }
    }
    return _kam_elf_strpool_offset_reported(pool, index);
  }
};
const char* _kam_elf_strpool_string_of(elf_string_pool* pool, uint64_t index,
                                       uint64_t* offset);
bool _kam_elf_strpool_write(kam* file, elf_string_pool* pool);
// Finalising order: by the strings read backwards; a tail before the
// strings that end with it.
int _kam_elf_strpool_tail_compare(const elf_string_pool_entry* a,
                                  const elf_string_pool_entry* b);
