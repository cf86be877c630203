// ELF string pools with shared tails.

#include "objfile/elf/elf_strpool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "support/chunk_pool.h"
#include "support/host.h"
#include "support/radix_sort.h"

namespace {

constexpr uint32_t block_entries = uint32_t{1} << ELF_STRPOOL_BLOCK_SHIFT;
constexpr uint64_t first_slots = 64;

elf_string_pool_entry* entry_of(const elf_string_pool* pool, uint64_t index) {
  return &pool->blocks[index >> ELF_STRPOOL_BLOCK_SHIFT][index & (block_entries - 1)];
}

// Calls VISIT(index, entry) for each entry of the pool from index 1 up, a
// block at a time.
template <typename Visit>
void for_each_entry(const elf_string_pool* pool, Visit visit) {
  const uint64_t count = pool->count;
  for (uint64_t first = 0; first < count && count > 1; first += block_entries) {
    elf_string_pool_entry* block = pool->blocks[first >> ELF_STRPOOL_BLOCK_SHIFT];
    const uint64_t end = std::min<uint64_t>(count - first, block_entries);
    for (uint64_t j = first == 0 ? 1 : 0; j < end; j++) visit(first + j, &block[j]);
  }
}

// The entry of INDEX, or NULL (with an assertion report) for an index the
// pool never gave out.
elf_string_pool_entry* entry_at(elf_string_pool* pool, uint64_t index) {
  if (index >= pool->count) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  return entry_of(pool, index);
}

bool finalised(const elf_string_pool* pool) { return pool->size != 0; }

// The number of the last (up to eight) of the LENGTH bytes ending at END:
// the last byte the most significant, a short string's missing bytes the
// zeros at the bottom.  A string of four to seven bytes is read by two
// loads of four that may overlap (the bytes they share agree).
uint64_t tail_key(const unsigned char* end, uint32_t length) {
  if (length >= 8) return kam_load64_in(end - 8, false);
  if (length == 0) return 0;
  const unsigned char* start = end - length;
  uint64_t v;
  if (length >= 4) {
    v = uint64_t{kam_load32_in(start, false)} |
        uint64_t{kam_load32_in(end - 4, false)} << (8 * (length - 4));
  } else {
    v = start[0];
    if (length > 1) v |= uint64_t{start[1]} << 8;
    if (length > 2) v |= uint64_t{start[2]} << 16;
  }
  return v << (64 - 8 * length);
}

// Whether SLOTS slots hold ENTRIES at the table's highest load (two thirds).
bool slots_hold(uint64_t slots, uint64_t entries) { return entries <= slots / 3 * 2; }

uint64_t slot_count(const elf_string_pool* pool) { return uint64_t{pool->slot_mask} + 1; }

// Slot arrays from this size on are mappings of their own, made present
// in one step: their pages come zeroed, so nothing clears them a second
// time, and the searches, which go anywhere in them, meet no fault.
constexpr uint64_t mapped_slot_bytes = uint64_t{128} << 10;

// SLOTS free slots, or NULL (KAM_E_OUT_OF_MEMORY).
uint64_t* allocate_slots(uint64_t slots) {
  const uint64_t bytes = slots * sizeof(uint64_t);
  if (bytes < mapped_slot_bytes) return static_cast<uint64_t*>(kam_heap_alloc_zeroed(bytes));
  void* p = host_map_anonymous(bytes);
  if (p == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  host_populate(p, bytes);
  return static_cast<uint64_t*>(p);
}

// Gives back the array of SLOTS slots that allocate_slots made.
void release_slots(uint64_t* p, uint64_t slots) {
  if (p == nullptr) return;
  const uint64_t bytes = slots * sizeof(uint64_t);
  if (bytes < mapped_slot_bytes)
    free(p);
  else
    (void)host_unmap(p, bytes);
}

// Rehashes into SLOTS slots (a power of two).
__attribute__((noinline)) bool grow_slots(elf_string_pool* pool, uint64_t slots) {
  if (slots > (uint64_t{1} << 32)) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  auto* fresh = allocate_slots(slots);
  if (fresh == nullptr) return false;
  const uint64_t mask = slots - 1;
  if (pool->slots != nullptr) {
    for (uint64_t i = 0; i < slot_count(pool); i++) {
      const uint64_t s = pool->slots[i];
      if (s == 0) continue;
      uint64_t at = (s >> 32) & mask;
      while (fresh[at] != 0) at = (at + 1) & mask;
      fresh[at] = s;
    }
    release_slots(pool->slots, slot_count(pool));
  }
  pool->slots = fresh;
  pool->slot_mask = static_cast<uint32_t>(mask);
  pool->slot_limit = static_cast<uint32_t>(std::min<uint64_t>(slots / 3 * 2, UINT32_MAX));
  return true;
}

// Room in the blocks for the entry of index COUNT, whose block is not made
// yet (the blocks' table grown when full).
__attribute__((noinline)) bool add_block(elf_string_pool* pool) {
  if (pool->count >= UINT32_MAX) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (pool->block_count == pool->block_room) {
    const uint32_t room = pool->block_room != 0 ? pool->block_room * 2 : 16;
    auto* grown = static_cast<elf_string_pool_entry**>(
        kam_heap_resize(pool->blocks, uint64_t{room} * sizeof(elf_string_pool_entry*)));
    if (grown == nullptr) return false;
    pool->blocks = grown;
    pool->block_room = room;
  }
  const uint64_t bytes = uint64_t{block_entries} * sizeof(elf_string_pool_entry);
  auto* block = static_cast<elf_string_pool_entry*>(kam_heap_alloc(bytes));
  if (block == nullptr) return false;
  // A pool past its first block is a large one, which fills this block
  // too: its pages are made present in one step (the whole pages it
  // spans) rather than at a fault each as the entries reach them.
  if (pool->block_count != 0) host_populate_within(block, bytes);
  pool->blocks[pool->block_count++] = block;
  return true;
}

// The pool's own copy of the LENGTH bytes of STRING and its NUL, or NULL.
__attribute__((noinline)) const char* copy_string(elf_string_pool* pool, const char* string,
                                                  size_t length) {
  char* c = static_cast<char*>(chunk_pool_alloc(pool->memory, length + 1));
  if (c == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(c, string, length + 1);
  return c;
}

// Gives index COUNT to STRING (LENGTH bytes, its tail key KEY and slot
// word WORD), new to the pool, in the free slot AT (copied into the pool's
// memory when COPY), with one reference; ELF_STRPOOL_FAILED on failure.
template <bool copy>
__attribute__((always_inline)) inline uint64_t add_entry(elf_string_pool* pool, const char* string,
                                                         size_t length, uint64_t key, uint32_t word,
                                                         uint64_t at) {
  const uint64_t index = pool->count;
  const char* kept = string;
  if (copy && (kept = copy_string(pool, string, length)) == nullptr) return ELF_STRPOOL_FAILED;
  pool->count = index + 1;
  elf_string_pool_entry* e = entry_of(pool, index);
  e->string = kept;
  e->length = static_cast<int32_t>(length + 1);
  e->refs = 1;
  e->place.key = key;
  pool->key_bits |= key;
  pool->slots[at] = (uint64_t{word} << 32) | index;
  return index;
}

// The search of find_or_add from slot AT, whose word is STRING's: the
// string there, or in a later slot, may be STRING.
template <bool copy>
__attribute__((noinline)) uint64_t find_from_match(elf_string_pool* pool, const char* string,
                                                   size_t length, uint64_t key, uint32_t word,
                                                   uint64_t at) {
  const uint64_t* const slots = pool->slots;
  const uint64_t mask = pool->slot_mask;
  for (;; at = (at + 1) & mask) {
    const uint64_t s = slots[at];
    if (s == 0) break;
    if (static_cast<uint32_t>(s >> 32) != word) continue;
    const uint64_t index = static_cast<uint32_t>(s);
    elf_string_pool_entry* found = entry_of(pool, index);
    // The same characters, often: a global's name goes in as its key.
    // Otherwise the lengths are compared before the bytes.
    if (found->string == string ||
        (static_cast<size_t>(found->length) == length + 1 &&
         memcmp(found->string, string, length) == 0)) {
      found->refs++;
      return index;
    }
  }
  return add_entry<copy>(pool, string, length, key, word, at);
}

// Whether the pool has room for one more string: its slots below their
// most and a block for the next index.
bool has_room(const elf_string_pool* pool) {
  return pool->count <= pool->slot_limit &&
         (pool->count >> ELF_STRPOOL_BLOCK_SHIFT) < pool->block_count;
}

// The search of find_or_add once there is room: most strings are new to
// the pool, and their search meets only slots of other words.  Its calls
// are left to the rare match of a word (and to COPY), so that the common
// search saves no registers.
template <bool copy>
__attribute__((always_inline)) inline uint64_t search(elf_string_pool* pool, const char* string,
                                                      size_t length, uint64_t hash) {
  const uint64_t* const slots = pool->slots;
  const uint64_t mask = pool->slot_mask;
  const uint64_t key = _kam_elf_strpool_tail_key(string, length);
  const uint32_t word = _kam_elf_strpool_slot_word(hash, key);
  uint64_t at = word & mask;
  for (;; at = (at + 1) & mask) {
    const uint64_t s = slots[at];
    if (s == 0) break;
    if (static_cast<uint32_t>(s >> 32) == word)
      return find_from_match<copy>(pool, string, length, key, word, at);
  }
  return add_entry<copy>(pool, string, length, key, word, at);
}

// find_or_add when the slots are at their most or the blocks full: they
// grow first, so that a new string takes the free slot the search ends at.
template <bool copy>
__attribute__((noinline)) uint64_t find_or_add_with_room(elf_string_pool* pool, const char* string,
                                                         size_t length, uint64_t hash) {
  if (pool->count > pool->slot_limit && !grow_slots(pool, slot_count(pool) * 2))
    return ELF_STRPOOL_FAILED;
  if ((pool->count >> ELF_STRPOOL_BLOCK_SHIFT) >= pool->block_count && !add_block(pool))
    return ELF_STRPOOL_FAILED;
  return search<copy>(pool, string, length, hash);
}

// The index of STRING (LENGTH bytes, HASH its kam_hash_string), given the
// next one when the pool does not have it (copied into the pool's memory
// when COPY), with one more reference; ELF_STRPOOL_FAILED on failure.
template <bool copy>
__attribute__((always_inline)) inline uint64_t find_or_add(elf_string_pool* pool,
                                                           const char* string, size_t length,
                                                           uint64_t hash) {
  if (!has_room(pool)) return find_or_add_with_room<copy>(pool, string, length, hash);
  return search<copy>(pool, string, length, hash);
}

// Takes the slot of INDEX out of the table, moving the slots after it
// that would no longer be found back into its place.
void remove_slot(elf_string_pool* pool, uint64_t index) {
  const uint64_t mask = pool->slot_mask;
  const elf_string_pool_entry* e = entry_of(pool, index);
  size_t length;
  const uint64_t hash = kam_hash_string(e->string, &length);
  uint64_t at = _kam_elf_strpool_slot_word(hash, e->place.key) & mask;
  while (pool->slots[at] != 0 && static_cast<uint32_t>(pool->slots[at]) != index)
    at = (at + 1) & mask;
  if (pool->slots[at] == 0) return;
  for (uint64_t next = (at + 1) & mask; pool->slots[next] != 0; next = (next + 1) & mask) {
    const uint64_t home = (pool->slots[next] >> 32) & mask;
    if (((next - home) & mask) >= ((next - at) & mask)) {
      pool->slots[at] = pool->slots[next];
      at = next;
    }
  }
  pool->slots[at] = 0;
}

}  // namespace

elf_string_pool* _kam_elf_strpool_create() {
  auto* pool = static_cast<elf_string_pool*>(kam_heap_alloc_zeroed(sizeof(elf_string_pool)));
  if (pool == nullptr) return nullptr;
  pool->memory = chunk_pool_create();
  if (pool->memory == nullptr || !grow_slots(pool, first_slots)) {
    if (pool->memory == nullptr) kam_set_error(KAM_E_OUT_OF_MEMORY);
    _kam_elf_strpool_destroy(pool);
    return nullptr;
  }
  pool->count = 1;
  return pool;
}

void _kam_elf_strpool_destroy(elf_string_pool* pool) {
  if (pool == nullptr) return;
  for (uint32_t i = 0; i < pool->block_count; i++) free(pool->blocks[i]);
  free(pool->blocks);
  if (pool->slots != nullptr) release_slots(pool->slots, slot_count(pool));
  if (pool->memory != nullptr) chunk_pool_destroy(pool->memory);
  free(pool);
}

void _kam_elf_strpool_reserve(elf_string_pool* pool, uint64_t count) {
  if (finalised(pool) || pool->slots == nullptr) return;
  uint64_t slots = slot_count(pool);
  while (!slots_hold(slots, pool->count + count) && slots <= (uint64_t{1} << 31)) slots *= 2;
  if (slots != slot_count(pool)) grow_slots(pool, slots);
}

namespace {

// Whether the pool takes a string now (it is not finalised), with an
// assertion report when not.
bool open_for_adding(const elf_string_pool* pool) {
  if (!finalised(pool)) return true;
  _kam_assert_warning(__FILE__, __LINE__);
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Whether a string of LENGTH bytes fits the pool's lengths, with an
// assertion report when not.
bool length_fits(size_t length) {
  if (length <= ELF_STRPOOL_MAX_LENGTH) return true;
  _kam_assert_warning(__FILE__, __LINE__);
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Adds STRING (LENGTH bytes, HASH its kam_hash_string), not empty.
template <bool copy>
__attribute__((always_inline)) inline uint64_t add_string(elf_string_pool* pool, const char* string,
                                                          size_t length, uint64_t hash) {
  if (!length_fits(length)) return ELF_STRPOOL_FAILED;
  return find_or_add<copy>(pool, string, length, hash);
}

}  // namespace

uint64_t _kam_elf_strpool_add(elf_string_pool* pool, const char* string, bool copy) {
  if (string == nullptr || *string == 0) return 0;
  if (!open_for_adding(pool)) return ELF_STRPOOL_FAILED;
  size_t length;
  const uint64_t hash = kam_hash_string(string, &length);
  return copy ? add_string<true>(pool, string, length, hash)
              : add_string<false>(pool, string, length, hash);
}

uint64_t _kam_elf_strpool_add_hashed(elf_string_pool* pool, const char* string, uint64_t hash) {
  if (string == nullptr || *string == 0) return 0;
  if (!open_for_adding(pool)) return ELF_STRPOOL_FAILED;
  return add_string<false>(pool, string, strlen(string), hash);
}

uint64_t _kam_elf_strpool_add_measured(elf_string_pool* pool, const char* string, size_t length,
                                       uint64_t hash) {
  if (string == nullptr || *string == 0) return 0;
  if (!open_for_adding(pool)) return ELF_STRPOOL_FAILED;
  return add_string<false>(pool, string, length, hash);
}

uint64_t _kam_elf_strpool_short_tail_key(const char* string, size_t length) {
  return tail_key(reinterpret_cast<const unsigned char*>(string) + length,
                  static_cast<uint32_t>(length));
}

void _kam_elf_strpool_ref(elf_string_pool* pool, uint64_t index) {
  if (index == 0 || index == ELF_STRPOOL_FAILED) return;
  if (finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  elf_string_pool_entry* e = entry_at(pool, index);
  if (e != nullptr) e->refs++;
}

void _kam_elf_strpool_unref(elf_string_pool* pool, uint64_t index) {
  if (index == 0 || index == ELF_STRPOOL_FAILED) return;
  if (finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  elf_string_pool_entry* e = entry_at(pool, index);
  if (e == nullptr) return;
  if (e->refs == 0) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  e->refs--;
}

uint32_t _kam_elf_strpool_refs(elf_string_pool* pool, uint64_t index) {
  if (index == 0) return 0;
  elf_string_pool_entry* e = entry_at(pool, index);
  return e == nullptr ? 0 : e->refs;
}

void _kam_elf_strpool_forget_refs(elf_string_pool* pool) {
  for (uint64_t i = 1; i < pool->count; i++) entry_of(pool, i)->refs = 0;
}

elf_string_pool_snapshot* _kam_elf_strpool_snapshot(elf_string_pool* pool) {
  auto* s = static_cast<elf_string_pool_snapshot*>(
      kam_heap_alloc(sizeof(uint64_t) + 4 * pool->count + 4));
  if (s == nullptr) return nullptr;
  s->count = pool->count;
  for (uint64_t i = 1; i < pool->count; i++) s->refs[i - 1] = entry_of(pool, i)->refs;
  return s;
}

void _kam_elf_strpool_rollback(elf_string_pool* pool, const elf_string_pool_snapshot* snapshot) {
  if (finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  const uint64_t saved = snapshot == nullptr || snapshot->count == 0 ? 1 : snapshot->count;
  if (saved > pool->count) {
    // A snapshot of another (or a later) state: restoring it would read
    // entries that do not exist.
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  // The later strings leave the table: added again, they take the next
  // index of the restored pool.
  for (uint64_t i = pool->count; i-- > saved;) {
    if (pool->slots != nullptr) remove_slot(pool, i);
    elf_string_pool_entry* e = entry_of(pool, i);
    e->refs = 0;
    e->length = 0;
  }
  pool->count = saved;
  for (uint64_t i = 1; i < saved; i++) entry_of(pool, i)->refs = snapshot->refs[i - 1];
}

namespace {

// _kam_elf_strpool_tail_compare of strings whose last SAME bytes (or all of
// the shorter one) are known to be alike.
int tail_compare_past(const elf_string_pool_entry* a, const elf_string_pool_entry* b,
                      uint32_t same) {
  // Lengths are bare lengths while finalising.  Eight bytes are compared at
  // a time, read so that the later byte is the more significant: the names
  // of linker-made stubs share long tails ("<group>.plt_call.<name>"), and a
  // byte at a time their comparisons were most of the finalising sort.
  const uint32_t la = static_cast<uint32_t>(a->length);
  const uint32_t lb = static_cast<uint32_t>(b->length);
  // (Two equal strings, which a caller's own hash may let in, have no more
  // alike bytes than their length.)
  same = std::min({same, la, lb});
  const auto* sa = reinterpret_cast<const unsigned char*>(a->string) + (la - same);
  const auto* sb = reinterpret_cast<const unsigned char*>(b->string) + (lb - same);
  uint32_t n = std::min(la, lb) - same;
  for (; n >= 8; n -= 8) {
    sa -= 8;
    sb -= 8;
    const uint64_t wa = kam_load64_in(sa, false);
    const uint64_t wb = kam_load64_in(sb, false);
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  for (; n > 0; n--) {
    const int d = static_cast<int>(*--sa) - static_cast<int>(*--sb);
    if (d != 0) return d;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

}  // namespace

int _kam_elf_strpool_tail_compare(const elf_string_pool_entry* a,
                                  const elf_string_pool_entry* b) {
  return tail_compare_past(a, b, 0);
}

namespace {

// A live string of the finalising sort: its last eight bytes read
// backwards (a number that orders as the reversed strings do, a short
// string's missing bytes counting as zeros, below every real byte; made
// narrow when all keys are) and its index, in twelve bytes (the sort's
// scratch, the table's slots, always has room for them).  The key is kept
// as one unaligned word, read by one load.
struct keyed {
  uint32_t words[3];
  keyed() = default;
  keyed(uint64_t key, uint32_t index) {
    memcpy(words, &key, sizeof key);
    words[2] = index;
  }
  uint64_t key() const {
    uint64_t k;
    memcpy(&k, words, sizeof k);
    return k;
  }
  uint32_t index() const { return words[2]; }
  void set_index(uint32_t i) { words[2] = i; }
};
static_assert(sizeof(keyed) == 12);

// Runs of strings alike in their last eight bytes up to this long are
// sorted by sort_small_run.
constexpr uint64_t small_run = 16;

// Sorts the COUNT (2 to small_run) strings at RUN, alike in their last
// eight bytes (and so eight bytes long at least), by the eight before
// those, read as the key is, and by the whole strings (ENTRY(index) their
// entries) only where those are alike too: most such runs are names that
// differ a few bytes before their common end ("f_1_22", "gv_1_22").
template <typename Entry>
void sort_small_run(keyed* run, uint64_t count, Entry entry) {
  struct ranked {
    uint64_t more;
    uint32_t index;
  };
  ranked r[small_run];
  for (uint64_t k = 0; k < count; k++) {
    const elf_string_pool_entry* e = entry(run[k].index());
    const uint32_t bare = static_cast<uint32_t>(e->length);
    const auto* end = reinterpret_cast<const unsigned char*>(e->string) + bare;
    r[k] = ranked{bare >= 8 ? tail_key(end - 8, bare - 8) : 0, run[k].index()};
  }
  // Strings alike in their last sixteen bytes (of sixteen or more: a
  // shorter one's missing bytes are zeros in its number, which no byte of
  // a longer one is) compare from there.
  const auto before = [&entry](const ranked& a, const ranked& b) {
    if (a.more != b.more) return a.more < b.more;
    const int c = tail_compare_past(entry(a.index), entry(b.index), 16);
    return c != 0 ? c < 0 : a.index < b.index;
  };
  // By those eight bytes first, which decide for most runs; only a run in
  // which two strings are alike in them too goes through the comparison of
  // the whole strings, which makes the same order from any.
  bool alike = false;
  for (uint64_t k = 1; k < count; k++) {
    const ranked x = r[k];
    uint64_t at = k;
    for (; at > 0 && x.more < r[at - 1].more; at--) r[at] = r[at - 1];
    alike |= at > 0 && x.more == r[at - 1].more;
    r[at] = x;
  }
  for (uint64_t k = 1; alike && k < count; k++) {
    const ranked x = r[k];
    uint64_t at = k;
    for (; at > 0 && before(x, r[at - 1]); at--) r[at] = r[at - 1];
    r[at] = x;
  }
  for (uint64_t k = 0; k < count; k++) run[k].set_index(r[k].index);
}

// A tail key whose bytes are all below 0x80 (as names' are) with each
// pair of bytes' fourteen low bits at the bottom of its 16-bit lane, in the
// same order: the sort orders such keys a lane a pass, in one pass fewer.
uint64_t narrow_key(uint64_t key) {
  return (key & 0x007f007f007f007full) | ((key >> 1) & 0x3f803f803f803f80ull);
}

// How many bits at the bottom of KEY, not zero, hold the bytes a short
// string lacks (the key's zero bytes below its lowest byte that is not
// zero): on a narrow key (NARROW) a lane holds two bytes of seven bits.
template <bool narrow>
unsigned missing_bits(uint64_t key) {
  const unsigned t = static_cast<unsigned>(__builtin_ctzll(key | (uint64_t{1} << 63)));
  if (!narrow) return t & ~7u;
  return (t & ~15u) + ((t & 15) >= 7 ? 7 : 0);
}

// Whether narrow_key keeps every key of POOL apart.
bool keys_narrow(const elf_string_pool* pool) {
  return (pool->key_bits & 0x8080808080808080ull) == 0;
}

// Puts in order the strings at WORK alike in their tail keys that end at
// position K, BEFORE the order of strings alike in their keys (the keys
// themselves sorted already), and gives the first position of the run.
template <typename Entry, typename Before>
__attribute__((noinline)) uint64_t settle_run(keyed* work, uint64_t k, Entry entry,
                                              const Before& before) {
  const uint64_t key = work[k].key();
  uint64_t j = k;
  while (j > 0 && work[j - 1].key() == key) j--;
  const uint64_t count = k + 1 - j;
  if (count > small_run) std::sort(work + j, work + k + 1, before);
  else if (count > 1) sort_small_run(work + j, count, entry);
  return j;
}

// Cache hints for the runs find_tails puts in order as it comes down WORK:
// at position K, the entries of the strings at K - 16 and K - 15 when
// alike in their keys, and the bytes sort_small_run reads of the strings
// at K - 8 and K - 7 when alike, whose entries are in by then.  Such
// strings lie far apart in memory.
template <typename Entry>
__attribute__((always_inline)) inline void prefetch_runs(const keyed* work, uint64_t k,
                                                         Entry entry) {
  constexpr uint64_t entry_ahead = 16, bytes_ahead = 8;
  if (k >= entry_ahead) {
    const keyed* a = work + (k - entry_ahead);
    if (a[0].key() == a[1].key()) {
      __builtin_prefetch(entry(a[0].index()));
      __builtin_prefetch(entry(a[1].index()));
    }
  }
  if (k >= bytes_ahead) {
    const keyed* a = work + (k - bytes_ahead);
    if (a[0].key() == a[1].key()) {
      for (int i = 0; i < 2; i++) {
        const elf_string_pool_entry* e = entry(a[i].index());
        const int32_t bare = e->length;
        __builtin_prefetch(e->string + (bare > 16 ? bare - 16 : 0));
      }
    }
  }
}

// Given the N live strings at WORK sorted by their keys (ENTRY(index) their
// entries, each holding its bare length), puts each run of strings alike in
// their keys in order as it is met, from the last, and marks each string
// that ends its nearest later string that is not such a tail itself (its
// base): its length becomes ~(bare length) and it notes the base.  Most
// neighbours differ within their last eight bytes, which their keys show:
// their entries are not read.  A key holds a byte in each WIDTH bits
// (narrow_key's seven or the tail key's eight), a short string's missing
// bytes the zeros at its bottom (a string has no NUL).  The indices of the
// tails end up at the top of WORK, in the places already passed over; their
// number is returned.
template <bool narrow, typename Entry, typename Before>
uint64_t find_tails(keyed* work, uint64_t n, Entry entry, const Before& before) {
  // Positions from SETTLED up are in their final order: a run is put in
  // order when its last string is met.
  uint64_t settled = n - 1;
  const auto settle = [&](uint64_t k) {
    settled = k > 0 && work[k - 1].key() == work[k].key() ? settle_run(work, k, entry, before) : k;
  };
  settle(n - 1);
  uint64_t base_key = work[n - 1].key();
  uint32_t base_index = work[n - 1].index();
  elf_string_pool_entry* b = nullptr;  // the base's entry, once read
  uint64_t tails = 0;
  for (uint64_t k = n - 1; k-- > 0;) {
    prefetch_runs(work, k, entry);
    if (k < settled) settle(k);
    const uint64_t key = work[k].key();
    // The string's last bytes (up to eight) must end the base's number: a
    // key with its lowest byte is a string of eight bytes or more, whose
    // number must be the base's.
    constexpr uint64_t lowest_byte = narrow ? 0x7f : 0xff;
    if (key != base_key &&
        ((key & lowest_byte) != 0 ||
         (key >> missing_bits<narrow>(key)) != (base_key >> missing_bits<narrow>(key)))) {
      base_key = key;
      base_index = work[k].index();
      b = nullptr;
      continue;
    }
    elf_string_pool_entry* e = entry(work[k].index());
    if (b == nullptr) b = entry(base_index);
    const uint32_t bare = static_cast<uint32_t>(e->length);
    const uint32_t base_bare = static_cast<uint32_t>(b->length);
    if (bare < base_bare &&
        (bare <= 8 || memcmp(e->string, b->string + (base_bare - bare),
                             static_cast<size_t>(bare - 8)) == 0)) {
      e->place.base = b;
      e->length = ~static_cast<int32_t>(bare);
      // Above K: position N - 1 is a base, so fewer than N - 1 - K of the
      // places passed over hold tails.
      work[n - 1 - tails++].set_index(work[k].index());
    } else {
      base_key = key;
      base_index = work[k].index();
      b = e;
    }
  }
  return tails;
}

// Drops the unreferenced strings of POOL (length 0) and gives the others
// their bare length, noting each live one at WORK with its tail key (made
// narrow when NARROW); the number of them, and the bits in which their keys
// differ at DIFFER.  COUNTS counts the keys' digits for
// radix_sort_lanes_counted when COUNTED.
template <bool narrow, bool counted = false>
__attribute__((always_inline)) inline uint64_t collect_live(const elf_string_pool* pool,
                                                            keyed* work, uint64_t* differ,
                                                            radix_lane_counts* counts = nullptr) {
  uint64_t n = 0;
  uint64_t any = 0, all = ~uint64_t{0};
  for_each_entry(pool, [&](uint64_t i, elf_string_pool_entry* e) {
    if (e->refs == 0) {
      e->length = 0;
      return;
    }
    e->length--;
    if (work == nullptr) return;
    // Noted when the string was added: the string itself is not read here.
    const uint64_t key = narrow ? narrow_key(e->place.key) : e->place.key;
    any |= key;
    all &= key;
    if (counted) counts->count(key);
    work[n++] = keyed(key, static_cast<uint32_t>(i));
  });
  *differ = n != 0 ? any ^ all : 0;
  return n;
}

// Whether the finalising sort of POOL's strings counts their keys' digits
// as collect_live notes them, at WORK, with the table's SPARE_BYTES for its
// scratch: for narrow keys of many strings, whose notes (a dozen bytes
// each) a pass of counting of its own would read again from memory.
bool counts_as_collected(const elf_string_pool* pool, const keyed* work, uint64_t spare_bytes) {
  const uint64_t strings = pool->count - 1;
  return work != nullptr && keys_narrow(pool) && strings >= (uint64_t{1} << 15) &&
         spare_bytes >= strings * sizeof(keyed);
}

// collect_live<true> for counts_as_collected, and the sort by the keys,
// SCRATCH its room: the number of live strings.  (The counts, a quarter of
// a megabyte, are on the stack only here.)
__attribute__((noinline)) uint64_t collect_and_sort_narrow(const elf_string_pool* pool,
                                                           keyed* work, keyed* scratch) {
  radix_lane_counts counts;
  memset(counts.c, 0, sizeof counts.c);
  uint64_t differ = 0;
  const uint64_t n = collect_live<true, true>(pool, work, &differ, &counts);
  radix_sort_lanes_counted(work, scratch, n, [](const keyed& k) { return k.key(); }, differ, counts);
  return n;
}

}  // namespace

bool _kam_elf_strpool_merge_suffixes(elf_string_pool* pool) {
  bool ok = true;
  // No string is added from here on: the table that found them goes, and
  // its memory serves the sort below.
  uint64_t* spare = pool->slots;
  const uint64_t spare_slots = pool->slots != nullptr ? slot_count(pool) : 0;
  const uint64_t spare_bytes = spare_slots * 8;
  pool->slots = nullptr;
  pool->slot_mask = 0;
  // The blocks' table is read once: the stores below could otherwise be
  // taken to change it.
  elf_string_pool_entry* const* const blocks = pool->blocks;
  auto entry = [blocks](uint64_t index) {
    return &blocks[index >> ELF_STRPOOL_BLOCK_SHIFT][index & (block_entries - 1)];
  };
  // Unreferenced strings leave the table; the others carry their bare
  // length while the tails are sought.  Each live string is sorted by the
  // number of its last eight bytes, by radix, and only strings alike in
  // those are compared in full.  The same number tells most strings that
  // are not the tail of their neighbour without reading either.  (The order
  // is that of the strings read backwards, whichever sort makes it.)
  keyed* work = nullptr;
  if (pool->count > 1) {
    const uint64_t bytes = (pool->count - 1) * sizeof(keyed);
    work = static_cast<keyed*>(kam_heap_alloc(bytes));
    // (Every live string takes a place in it, most strings live.)
    if (work == nullptr) ok = false;
    else if (bytes >= mapped_slot_bytes) host_populate_within(work, bytes);
  }
  const bool narrow = keys_narrow(pool);
  const bool counted = counts_as_collected(pool, work, spare_bytes);
  uint64_t differ = 0;
  const uint64_t n =
      counted  ? collect_and_sort_narrow(pool, work, reinterpret_cast<keyed*>(spare))
      : narrow ? collect_live<true>(pool, work, &differ)
               : collect_live<false>(pool, work, &differ);
  uint64_t tails = 0;
  if (work != nullptr && n != 0) {
    const auto before = [&entry](const keyed& a, const keyed& b) {
      if (a.key() != b.key()) return a.key() < b.key();
      const int c = _kam_elf_strpool_tail_compare(entry(a.index()), entry(b.index()));
      // Equal strings cannot occur (one entry per string); keep the order
      // strict all the same.
      return c != 0 ? c < 0 : a.index() < b.index();
    };
    // (Sorted already when counted.)
    keyed* scratch = nullptr;
    if (!counted)
      scratch = spare_bytes >= n * sizeof(keyed) ? reinterpret_cast<keyed*>(spare)
                                                 : static_cast<keyed*>(malloc(n * sizeof(keyed)));
    if (counted) {
    } else if (scratch == nullptr) {
      std::sort(work, work + n, before);
    } else {
      const auto key_of = [](const keyed& k) { return k.key(); };
      if (narrow) radix_sort_by_u64_lanes(work, scratch, n, key_of, differ);
      else radix_sort_by_u64_span(work, scratch, n, key_of, differ);
      if (scratch != reinterpret_cast<keyed*>(spare)) free(scratch);
    }
    tails = narrow ? find_tails<true>(work, n, entry, before)
                   : find_tails<false>(work, n, entry, before);
  }
  release_slots(spare, spare_slots);
  if (pool->count < 2) {
    pool->size = 1;
    free(work);
    return ok;
  }
  uint64_t offset = 1;
  // The strings that keep their own bytes get their length with the NUL
  // back, and their offsets.
  for_each_entry(pool, [&offset](uint64_t, elf_string_pool_entry* e) {
    if (e->length > 0) {
      e->length++;
      e->place.offset = offset;
      offset += static_cast<uint64_t>(e->length);
    }
  });
  pool->size = offset;
  // The tails lie in their bases.
  for (uint64_t k = n - tails; k < n; k++) {
    elf_string_pool_entry* e = entry(work[k].index());
    const elf_string_pool_entry* b = e->place.base;
    e->place.offset = b->place.offset + static_cast<uint64_t>(b->length) +
                      static_cast<uint64_t>(static_cast<int64_t>(e->length));
  }
  free(work);
  if (!ok) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return ok;
}

uint64_t _kam_elf_strpool_total_bytes(const elf_string_pool* pool) {
  return finalised(pool) ? pool->size : pool->count;
}

uint64_t _kam_elf_strpool_count(const elf_string_pool* pool) { return pool->count; }

namespace {

// Copies the N bytes at FROM to TO: names of eight to 32 bytes by two
// loads that may overlap, rather than a call.
void copy_name(char* to, const char* from, uint64_t n) {
  if (n >= 16 && n <= 32) {
    memcpy(to, from, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else {
    memcpy(to, from, n);
  }
}

}  // namespace

uint64_t _kam_elf_strpool_offset_reported(elf_string_pool* pool, uint64_t index) {
  if (!finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  elf_string_pool_entry* e = entry_at(pool, index);
  if (e == nullptr) return 0;
  if (e->refs == 0) {
    _kam_assert_warning(__FILE__, __LINE__);
    return 0;
  }
  e->refs--;
  return e->place.offset;
}

const char* _kam_elf_strpool_string_of(elf_string_pool* pool, uint64_t index,
                                       uint64_t* offset) {
  if (index == 0) return nullptr;
  if (!finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  elf_string_pool_entry* e = entry_at(pool, index);
  if (e == nullptr || e->refs == 0 || e->length == 0) return nullptr;
  if (offset != nullptr) *offset = e->place.offset;
  return e->string;
}

bool _kam_elf_strpool_write(kam* file, elf_string_pool* pool) {
  if (!finalised(pool)) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The table goes out in pieces of up to 64 KiB (one buffer, reused),
  // a string never split between two.
  // (Read once: the copies into the buffer may alias the pool.)
  const uint64_t size = pool->size;
  const uint64_t room = std::min<uint64_t>(size, uint64_t{64} << 10);
  auto* buffer = static_cast<char*>(kam_heap_alloc(room));
  if (buffer == nullptr) return false;
  uint64_t filled = 0;  // bytes in the buffer
  uint64_t total = 0;   // bytes of the table so far, the buffer's among them
  auto flush = [&]() {
    const bool done = filled == 0 || kam_write_bytes(buffer, filled, file) == filled;
    filled = 0;
    return done;
  };
  buffer[filled++] = 0;
  total++;
  bool ok = true;
  // A block at a time (index 0, the empty string, is the byte above).  The
  // entries are read in order, but the strings they point at lie wherever
  // their inputs put them, cold since they were added: each is asked for
  // a few entries ahead of its copy.
  constexpr uint64_t string_ahead = 16;
  const uint64_t count = pool->count;
  for (uint64_t first = 0; first < count && count > 1 && ok; first += block_entries) {
    const elf_string_pool_entry* block = pool->blocks[first >> ELF_STRPOOL_BLOCK_SHIFT];
    const uint64_t end = std::min<uint64_t>(count - first, block_entries);
    for (uint64_t j = first == 0 ? 1 : 0; j < end && ok; j++) {
      if (j + string_ahead < end) __builtin_prefetch(block[j + string_ahead].string);
      const elf_string_pool_entry* e = &block[j];
      if (e->refs != 0) _kam_assert_warning(__FILE__, __LINE__);
      if (e->length <= 0) continue;
      const uint64_t n = static_cast<uint64_t>(e->length);
      if (total + n > size) {
        // More bytes than the offsets allowed for: never past the table.
        _kam_assert_warning(__FILE__, __LINE__);
        free(buffer);
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      total += n;
      if (filled + n > room) {
        ok = flush();
        if (!ok) break;
        if (n > room) {
          // A string longer than the buffer goes out by itself.
          ok = kam_write_bytes(e->string, n, file) == n;
          continue;
        }
      }
      copy_name(buffer + filled, e->string, n);
      filled += n;
    }
  }
  if (ok) ok = flush();
  if (ok && total != size) _kam_assert_warning(__FILE__, __LINE__);
  free(buffer);
  return ok;
}
