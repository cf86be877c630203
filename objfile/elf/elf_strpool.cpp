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
#include "support/radix_sort.h"

namespace {

void init_pool_entry(elf_string_pool_entry* e) {
  e->length = 0;
  e->refs = 0;
  e->place.index = ~uint64_t{0};
}

constexpr auto make_pool_entry =
    kam_hash_chain_construct<elf_string_pool_entry, kam_hash_entry_construct, init_pool_entry>;

// The entry of INDEX, or NULL (with an assertion report) for an index the
// pool never gave out.
elf_string_pool_entry* entry_at(elf_string_pool* pool, uint64_t index) {
  if (index >= pool->count) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  return pool->entries[index];
}

bool finalised(const elf_string_pool* pool) { return pool->size != 0; }

}  // namespace

elf_string_pool* _kam_elf_strpool_create() {
  auto* pool = static_cast<elf_string_pool*>(kam_heap_alloc_zeroed(sizeof(elf_string_pool)));
  if (pool == nullptr) return nullptr;
  if (!kam_hash_table_setup(&pool->table, make_pool_entry, sizeof(elf_string_pool_entry))) {
    free(pool);
    return nullptr;
  }
  pool->capacity = 64;
  pool->entries = static_cast<elf_string_pool_entry**>(
      kam_heap_alloc_zeroed(pool->capacity * sizeof(elf_string_pool_entry*)));
  if (pool->entries == nullptr) {
    kam_hash_table_dispose(&pool->table);
    free(pool);
    return nullptr;
  }
  pool->count = 1;
  return pool;
}

void _kam_elf_strpool_destroy(elf_string_pool* pool) {
  if (pool == nullptr) return;
  kam_hash_table_dispose(&pool->table);
  free(pool->entries);
  free(pool);
}

namespace {

// Adds STRING, whose hash is *HASH when HASH is not NULL.
uint64_t add_string(elf_string_pool* pool, const char* string, bool copy, const uint64_t* hash) {
  if (string == nullptr || *string == 0) return 0;
  if (finalised(pool)) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return ELF_STRPOOL_FAILED;
  }
  const size_t length = strlen(string);
  if (length > ELF_STRPOOL_MAX_LENGTH) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return ELF_STRPOOL_FAILED;
  }
  auto* e = reinterpret_cast<elf_string_pool_entry*>(
      hash != nullptr ? kam_hash_find_hashed(&pool->table, string, *hash, length, true, copy)
                      : kam_hash_find(&pool->table, string, true, copy));
  if (e == nullptr) return ELF_STRPOOL_FAILED;
  e->refs++;
  if (e->length != 0) return e->place.index;
  if (pool->count == pool->capacity) {
    const uint64_t capacity = pool->capacity * 2;
    auto* grown = static_cast<elf_string_pool_entry**>(
        kam_heap_resize(pool->entries, capacity * sizeof(elf_string_pool_entry*)));
    if (grown == nullptr) {
      e->refs--;
      return ELF_STRPOOL_FAILED;
    }
    pool->entries = grown;
    pool->capacity = capacity;
  }
  e->length = static_cast<int32_t>(length + 1);
  e->place.index = pool->count;
  pool->entries[pool->count++] = e;
  return e->place.index;
}

}  // namespace

uint64_t _kam_elf_strpool_add(elf_string_pool* pool, const char* string, bool copy) {
  return add_string(pool, string, copy, nullptr);
}

uint64_t _kam_elf_strpool_add_hashed(elf_string_pool* pool, const char* string, uint64_t hash) {
  return add_string(pool, string, false, &hash);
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
  for (uint64_t i = 1; i < pool->count; i++) pool->entries[i]->refs = 0;
}

elf_string_pool_snapshot* _kam_elf_strpool_snapshot(elf_string_pool* pool) {
  auto* s = static_cast<elf_string_pool_snapshot*>(
      kam_heap_alloc(sizeof(uint64_t) + 4 * pool->count + 4));
  if (s == nullptr) return nullptr;
  s->count = pool->count;
  for (uint64_t i = 1; i < pool->count; i++) s->refs[i - 1] = pool->entries[i]->refs;
  return s;
}

void _kam_elf_strpool_rollback(elf_string_pool* pool, const elf_string_pool_snapshot* snapshot) {
  if (finalised(pool)) _kam_assert_warning(__FILE__, __LINE__);
  const uint64_t saved = snapshot == nullptr ? 1 : snapshot->count;
  if (saved > pool->count) {
    // A snapshot of another (or a later) state: restoring it would read
    // entries that do not exist.
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  for (uint64_t i = saved; i < pool->count; i++) {
    pool->entries[i]->refs = 0;
    pool->entries[i]->length = 0;
    pool->entries[i] = nullptr;
  }
  pool->count = saved;
  for (uint64_t i = 1; i < saved; i++) pool->entries[i]->refs = snapshot->refs[i - 1];
}

int _kam_elf_strpool_tail_compare(const elf_string_pool_entry* a,
                                  const elf_string_pool_entry* b) {
  // Lengths are bare lengths while finalising.  Eight bytes are compared at
  // a time, read so that the later byte is the more significant: the names
  // of linker-made stubs share long tails ("<group>.plt_call.<name>"), and a
  // byte at a time their comparisons were most of the finalising sort.
  const uint32_t la = static_cast<uint32_t>(a->length);
  const uint32_t lb = static_cast<uint32_t>(b->length);
  const auto* sa = reinterpret_cast<const unsigned char*>(a->root.string) + la;
  const auto* sb = reinterpret_cast<const unsigned char*>(b->root.string) + lb;
  uint32_t n = std::min(la, lb);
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

bool _kam_elf_strpool_merge_suffixes(elf_string_pool* pool) {
  bool ok = true;
  // Unreferenced strings leave the table; the others carry their bare
  // length while the tails are sought.
  uint64_t live = 0;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_string_pool_entry* e = pool->entries[i];
    if (e->refs != 0) {
      e->length--;
      live++;
    } else {
      e->length = 0;
    }
  }
  // Each string is sorted by its last eight bytes read backwards (a number
  // that orders as the reversed strings do, a short string's missing bytes
  // counting as zeros, below every real byte) and only strings alike in
  // those go on to the full comparison.  The same number tells most strings
  // that are not the tail of their neighbour without reading either.
  struct keyed {
    uint64_t key;
    elf_string_pool_entry* entry;
  };
  keyed* work = nullptr;
  if (live != 0) {
    work = static_cast<keyed*>(kam_heap_alloc(live * sizeof(keyed)));
    if (work == nullptr) ok = false;
  }
  if (work != nullptr) {
    uint64_t n = 0;
    for (uint64_t i = 1; i < pool->count; i++) {
      elf_string_pool_entry* e = pool->entries[i];
      if (e->refs == 0) continue;
      const auto* end = reinterpret_cast<const unsigned char*>(e->root.string) +
                        static_cast<uint32_t>(e->length);
      const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(e->length), 8);
      uint64_t key = 0;
      if (take == 8) {
        // The last byte is the most significant: the eight bytes read in
        // order from least significant up.
        key = kam_load64_in(end - 8, false);
      } else {
        for (uint32_t k = 1; k <= take; k++)
          key |= uint64_t{end[-static_cast<int64_t>(k)]} << (64 - 8 * k);
      }
      work[n++] = keyed{key, e};
    }
    // The numbers are sorted by radix; only strings whose numbers are
    // alike are then compared in full.  (The order is that of the strings
    // read backwards, whichever sort makes it.)
    keyed* scratch = static_cast<keyed*>(malloc(n * sizeof(keyed)));
    if (scratch != nullptr) {
      radix_sort_by_u64(work, scratch, n, [](const keyed& k) { return k.key; });
      free(scratch);
    }
    const auto before = [](const keyed& a, const keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      const int c = _kam_elf_strpool_tail_compare(a.entry, b.entry);
      // Equal strings cannot occur (one entry per string); keep the order
      // strict all the same.
      return c != 0 ? c < 0 : a.entry->place.index < b.entry->place.index;
    };
    if (scratch == nullptr) {
      std::sort(work, work + n, before);
    } else {
      for (uint64_t i = 0; i < n;) {
        uint64_t j = i + 1;
        while (j < n && work[j].key == work[i].key) j++;
        if (j - i > 1) std::sort(work + i, work + j, before);
        i = j;
      }
    }
    const keyed* base = &work[n - 1];
    base->entry->length++;
    for (uint64_t k = n - 1; k-- > 0;) {
      elf_string_pool_entry* e = work[k].entry;
      const uint32_t bare = static_cast<uint32_t>(e->length);
      e->length++;
      elf_string_pool_entry* b = base->entry;
      // The string's last bytes (up to eight) must end the base's number.
      const uint32_t known = std::min<uint32_t>(bare, 8);
      const bool may = known == 0 || (work[k].key >> (64 - 8 * known)) ==
                                         (base->key >> (64 - 8 * known));
      if (e->length < b->length && may &&
          (bare <= 8 || memcmp(e->root.string, b->root.string + (b->length - e->length),
                               static_cast<size_t>(bare - 8)) == 0)) {
        e->place.base = b;
        e->length = ~(e->length - 1);
      } else {
        base = &work[k];
      }
    }
    free(work);
  } else {
    // No tails shared: every live string keeps its own bytes.
    for (uint64_t i = 1; i < pool->count; i++)
      if (pool->entries[i]->refs != 0) pool->entries[i]->length++;
  }
  if (pool->count < 2) {
    pool->size = 1;
    return ok;
  }
  uint64_t offset = 1;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_string_pool_entry* e = pool->entries[i];
    if (e->refs != 0 && e->length > 0) {
      e->place.offset = offset;
      offset += static_cast<uint64_t>(e->length);
    }
  }
  pool->size = offset;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_string_pool_entry* e = pool->entries[i];
    if (e->refs != 0 && e->length < 0) {
      const elf_string_pool_entry* b = e->place.base;
      e->place.offset = b->place.offset + static_cast<uint64_t>(b->length) +
                        static_cast<uint64_t>(static_cast<int64_t>(e->length));
    }
  }
  if (!ok) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return ok;
}

uint64_t _kam_elf_strpool_total_bytes(const elf_string_pool* pool) {
  return finalised(pool) ? pool->size : pool->count;
}

uint64_t _kam_elf_strpool_count(const elf_string_pool* pool) { return pool->count; }

uint64_t _kam_elf_strpool_offset_of(elf_string_pool* pool, uint64_t index) {
  if (index == 0) return 0;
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
  return e->root.string;
}

bool _kam_elf_strpool_write(kam* file, elf_string_pool* pool) {
  if (!finalised(pool)) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The table is built whole, then written with one call.
  auto* buffer = static_cast<char*>(kam_heap_alloc(pool->size));
  if (buffer == nullptr) return false;
  uint64_t at = 0;
  buffer[at++] = 0;
  for (uint64_t i = 1; i < pool->count; i++) {
    const elf_string_pool_entry* e = pool->entries[i];
    if (e->refs != 0) _kam_assert_warning(__FILE__, __LINE__);
    if (e->length <= 0) continue;
    const uint64_t n = static_cast<uint64_t>(e->length);
    if (at + n > pool->size) {
      // More bytes than the offsets allowed for: never past the buffer.
      _kam_assert_warning(__FILE__, __LINE__);
      free(buffer);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    memcpy(buffer + at, e->root.string, n);
    at += n;
  }
  if (at != pool->size) _kam_assert_warning(__FILE__, __LINE__);
  const bool ok = kam_write_bytes(buffer, at, file) == at;
  free(buffer);
  return ok;
}
