/*
 * Stores element pointers in one array of slots whose size is a prime from a fixed table. A hash
 * picks the first slot, and a second value from the same hash gives the stride to the next ones; a
 * search ends at a match or an empty slot. Removal leaves a mark so that longer chains stay whole,
 * and rehash clears the marks while it grows, shrinks or keeps the array. Creators record the
 * callbacks through which later memory is had and released. The hash functions at the end can
 * serve as those callbacks or stand alone.
 */
#include "support/probe_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

// Each multiplier is 2^(33 + shift) / divisor, rounded up, less 2^32. For 7 and shift 2 that is
// 4908534053 - 4294967296 = 0x24924925. Reducing 20 then gives t = 2, q = (2 + 9) >> 2 = 2 and 20
// - 14 = 6. Rows must stay in ascending order for the binary search.
const probe_prime_row probe_table_primes[30] = {
    {7u, 0x24924925u, 0x9999999Au, 2},
    {13u, 0x3B13B13Cu, 0x745D1746u, 3},
    {31u, 0x08421085u, 0x1A7B9612u, 4},
    {61u, 0x0C9714FCu, 0x15B1E5F8u, 5},
    {127u, 0x02040811u, 0x0624DD30u, 6},
    {251u, 0x05197F7Eu, 0x073260A5u, 7},
    {509u, 0x01824366u, 0x02864FC8u, 8},
    {1021u, 0x00C0906Du, 0x014191F7u, 9},
    {2039u, 0x0121456Fu, 0x0161E69Eu, 10},
    {4093u, 0x00300902u, 0x00501908u, 11},
    {8191u, 0x00080041u, 0x00180241u, 12},
    {16381u, 0x000C0091u, 0x00140191u, 13},
    {32749u, 0x002605A5u, 0x002A06E6u, 14},
    {65521u, 0x000F00E2u, 0x00110122u, 15},
    {131071u, 0x00008001u, 0x00018003u, 16},
    {262139u, 0x00014002u, 0x0001C004u, 17},
    {524287u, 0x00002001u, 0x00006001u, 18},
    {1048573u, 0x00003001u, 0x00005001u, 19},
    {2097143u, 0x00004801u, 0x00005801u, 20},
    {4194301u, 0x00000C01u, 0x00001401u, 21},
    {8388593u, 0x00001E01u, 0x00002201u, 22},
    {16777213u, 0x00000301u, 0x00000501u, 23},
    {33554393u, 0x00001381u, 0x00001481u, 24},
    {67108859u, 0x00000141u, 0x000001C1u, 25},
    {134217689u, 0x000004E1u, 0x00000521u, 26},
    {268435399u, 0x00000391u, 0x000003B1u, 27},
    {536870909u, 0x00000019u, 0x00000029u, 28},
    {1073741789u, 0x0000008Du, 0x00000095u, 29},
    {2147483647u, 0x00000003u, 0x00000007u, 30},
    {4294967291u, 0x00000006u, 0x00000008u, 31},
};

probe_hash_fn default_pointer_hash = probe_table_pointer_hash;
probe_equal_fn default_pointer_equal = probe_table_pointer_equal;

namespace {

// Unlike an empty slot, a mark does not end a search, so elements placed beyond it are still
// found.
void* const DELETED = reinterpret_cast<void*>(uintptr_t{1});

inline bool is_element(const void* v) { return reinterpret_cast<uintptr_t>(v) > 1; }

inline uint32_t hash_mod(const probe_table* t, uint32_t h) {
  const probe_prime_row& r = probe_table_primes[t->prime_index];
  return probe_table_mod(h, r.prime, r.inv, r.shift);
}

// The stride lies between 1 and prime - 2. It is never 0 and shares no factor with the prime size,
// so a search reaches every slot before it repeats one.
inline uint32_t hash_step(const probe_table* t, uint32_t h) {
  const probe_prime_row& r = probe_table_primes[t->prime_index];
  return 1 + probe_table_mod(h, r.prime - 2, r.inv_m2, r.shift);
}

// Slots must come back zeroed, since zero is what marks them empty.
void** alloc_slots(probe_table* t, uint64_t count) {
  if (t->alloc_arg_fn) return static_cast<void**>(t->alloc_arg_fn(t->alloc_arg, count, sizeof(void*)));
  if (t->alloc_fn) return static_cast<void**>(t->alloc_fn(count, sizeof(void*)));
  return nullptr;
}

void release_memory(probe_table* t, void* p) {
  if (t->free_fn)
    t->free_fn(p);
  else if (t->free_arg_fn)
    t->free_arg_fn(t->alloc_arg, p);
}

// Fills the fields common to every creator once the record exists; returns
// false (record untouched beyond the callbacks) when the slots cannot be had.
bool init_table(probe_table* t, uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                probe_release_fn release) {
  // The counters and the unused callbacks are not set here: the record's allocator must have
  // zeroed them.
  t->prime_index = probe_table_prime_index(size);
  t->size = probe_table_primes[t->prime_index].prime;
  t->hash_fn = hash;
  t->equal_fn = equal;
  t->release_fn = release;
  t->slots = alloc_slots(t, t->size);
  return t->slots != nullptr;
}

// Re-enters every element at a new size; false (table unchanged) when the
// slot array cannot be had.
bool rehash(probe_table* t) {
  uint64_t live = t->used_count - t->deleted_count;
  uint32_t new_index = t->prime_index;
  uint64_t new_size = t->size;
  // Resizes when over half the slots are live or, above 32 slots, under an eighth; otherwise the
  // same size is used again just to shed marks. With 13 slots, 10 live elements give 20 and so 31
  // slots, while 6 live and 4 marks stay at 13.
  if (2 * live > t->size || (t->size > 32 && 8 * live < t->size)) {
    new_index = probe_table_prime_index(2 * live);
    new_size = probe_table_primes[new_index].prime;
  }
  void** fresh = alloc_slots(t, new_size);
  if (!fresh) return false;
  void** old = t->slots;
  uint64_t old_size = t->size;
  // The new size and row must be in place before the loop, because hash_mod and hash_step read the
  // row from the table.
  t->slots = fresh;
  t->size = new_size;
  t->prime_index = new_index;
  t->used_count -= t->deleted_count;
  t->deleted_count = 0;
  for (uint64_t k = 0; k < old_size; ++k) {
    void* e = old[k];
    if (!is_element(e)) continue;
    // Elements are hashed anew, so a hash passed to the _hashed functions must equal what hash_fn
    // returns for that element. Otherwise it is lost to searches after a resize.
    uint32_t h = t->hash_fn(e);
    uint64_t i = hash_mod(t, h);
    // No equality test is needed: the elements already differ, so the first empty slot will do.
    if (fresh[i]) {
      uint64_t step = hash_step(t, h);
      do {
        i += step;
        if (i >= new_size) i -= new_size;
      } while (fresh[i] && fresh[i] != DELETED);
      if (fresh[i] == DELETED) abort();
    }
    fresh[i] = e;
  }
  release_memory(t, old);
  return true;
}

// A failed rehash can be ignored, as the larger table is still valid.
void shrink_if_sparse(probe_table* t) {
  if (t->size > 32 && 8 * probe_table_live_count(t) < t->size) rehash(t);
}

// A visitor may vacate the slot it is given, which just writes a mark. Adding elements may resize
// the array in mid-walk, and the index would then go on in a different order.
void walk(probe_table* t, probe_visit_fn visitor, void* arg) {
  for (uint64_t k = 0; k < t->size; ++k) {
    if (is_element(t->slots[k]) && !visitor(&t->slots[k], arg)) return;
  }
}

// Runs from the last slot to the first and leaves the slots as they are, so the caller must clear
// or free the array next.
void release_all(probe_table* t) {
  if (!t->release_fn) return;
  for (uint64_t k = t->size; k-- > 0;)
    if (is_element(t->slots[k])) t->release_fn(t->slots[k]);
}

void* calloc_fn(size_t count, size_t size) { return calloc(count, size); }
void* must_calloc_fn(size_t count, size_t size) { return must_calloc(count, size); }

}  // namespace

uint32_t probe_table_prime_index(uint64_t n) {
  uint32_t low = 0, high = 30;
  // This check ensures the search below ends on a real row, though high starts one past the last.
  if (n > probe_table_primes[29].prime) {
    fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(n));
    abort();
  }
  // For n = 100 the tested rows are 15, 7, 3, 5 and 4, which ends at row 4 with 127 slots. A size
  // of 0 gives the smallest table, 7 slots.
  while (low != high) {
    uint32_t mid = low + (high - low) / 2;
    if (n > probe_table_primes[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

probe_table* probe_table_create_full(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                     probe_release_fn release, probe_alloc_fn alloc,
                                     probe_free_fn dealloc) {
  return probe_table_create_split(size, hash, equal, release, alloc, alloc, dealloc);
}

// The record and the slots may come from different allocators, but DEALLOC gets both and must
// accept either. RECORD_ALLOC must return zeroed memory.
probe_table* probe_table_create_split(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                      probe_release_fn release, probe_alloc_fn record_alloc,
                                      probe_alloc_fn slot_alloc, probe_free_fn dealloc) {
  uint32_t index = probe_table_prime_index(size);  // reports an impossible size first
  (void)index;
  auto* t = static_cast<probe_table*>(record_alloc(1, sizeof(probe_table)));
  if (!t) return nullptr;
  t->alloc_fn = slot_alloc;
  t->free_fn = dealloc;
  if (!init_table(t, size, hash, equal, release)) {
    if (dealloc) dealloc(t);
    return nullptr;
  }
  return t;
}

// ARG is kept in the table and passed to each later call of ALLOC and DEALLOC.
probe_table* probe_table_create_arg(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                    probe_release_fn release, void* arg,
                                    probe_alloc_arg_fn alloc, probe_free_arg_fn dealloc) {
  probe_table_prime_index(size);
  auto* t = static_cast<probe_table*>(alloc(arg, 1, sizeof(probe_table)));
  if (!t) return nullptr;
  t->alloc_arg = arg;
  t->alloc_arg_fn = alloc;
  t->free_arg_fn = dealloc;
  if (!init_table(t, size, hash, equal, release)) {
    if (dealloc) dealloc(arg, t);
    return nullptr;
  }
  return t;
}

probe_table* probe_table_create(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                probe_release_fn release) {
  return probe_table_create_full(size, hash, equal, release, must_calloc_fn, free);
}

probe_table* probe_table_create_quiet(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                      probe_release_fn release) {
  return probe_table_create_full(size, hash, equal, release, calloc_fn, free);
}

// Stored elements are not moved, so on a filled table the new hash must give them the values they
// were entered with.
void probe_table_set_callbacks(probe_table* t, probe_hash_fn hash, probe_equal_fn equal,
                               probe_release_fn release, void* arg, probe_alloc_arg_fn alloc,
                               probe_free_arg_fn dealloc) {
  t->hash_fn = hash;
  t->equal_fn = equal;
  t->release_fn = release;
  t->alloc_arg = arg;
  t->alloc_arg_fn = alloc;
  t->free_arg_fn = dealloc;
}

void* probe_table_lookup(probe_table* t, const void* element) {
  return probe_table_lookup_hashed(t, element, t->hash_fn(element));
}

void* probe_table_lookup_hashed(probe_table* t, const void* element, uint32_t hash) {
  void** slots = t->slots;
  const uint64_t size = t->size;
  // 64 bits wide because i + step can pass 2^32 in the largest table.
  uint64_t i = hash_mod(t, hash);
  t->searches++;
  void* e = slots[i];
  if (!e) return nullptr;
  // The stored element goes first, so the probe may be of another type if equal_fn allows for
  // that.
  if (e != DELETED && t->equal_fn(e, element)) return e;
  const uint64_t step = hash_step(t, hash);
  // Ends because adding keeps at least one slot empty. One subtraction is enough to wrap, as i and
  // step are both below size: with 7 slots, hash 20 starts at 6, has stride 1 and goes on to 7 - 7
  // = 0.
  for (;;) {
    t->collisions++;
    i += step;
    if (i >= size) i -= size;
    e = slots[i];
    if (!e) return nullptr;
    if (e != DELETED && t->equal_fn(e, element)) return e;
  }
}

void** probe_table_locate(probe_table* t, const void* element, probe_insert_mode mode) {
  return probe_table_locate_hashed(t, element, t->hash_fn(element), mode);
}

void** probe_table_locate_hashed(probe_table* t, const void* element, uint32_t hash,
                                 probe_insert_mode mode) {
  // Marks count as used, since they lengthen searches as elements do. At 13 slots the tenth used
  // slot triggers this (39 <= 40). It happens before the search, so even a call that finds its
  // element may make older slot pointers stale.
  if (mode == PROBE_MAY_ADD && t->size * 3 <= t->used_count * 4) {
    if (!rehash(t)) return nullptr;
  }
  void** slots = t->slots;
  const uint64_t size = t->size;
  uint64_t i = hash_mod(t, hash);
  t->searches++;
  void** first_deleted = nullptr;
  void* e = slots[i];
  if (e) {
    if (e == DELETED)
      first_deleted = &slots[i];
    else if (t->equal_fn(e, element))
      return &slots[i];
    const uint64_t step = hash_step(t, hash);
    for (;;) {
      t->collisions++;
      i += step;
      if (i >= size) i -= size;
      e = slots[i];
      if (!e) break;
      if (e == DELETED) {
        // The first mark is noted for reuse, but the search goes on to an empty slot, as an equal
        // element may lie further along.
        if (!first_deleted) first_deleted = &slots[i];
      } else if (t->equal_fn(e, element)) {
        return &slots[i];
      }
    }
  }
  if (mode == PROBE_NO_ADD) return nullptr;
  if (first_deleted) {
    *first_deleted = nullptr;
    // used_count already includes the mark, so lowering deleted_count alone adds one live element.
    t->deleted_count--;
    return first_deleted;
  }
  // Here i is the empty slot that ended the search. It is counted before the caller fills it, so
  // it must be filled before the table is used again.
  t->used_count++;
  return &slots[i];
}

void probe_table_drop(probe_table* t, const void* element) {
  probe_table_drop_hashed(t, element, t->hash_fn(element));
}

// An absent element is ignored. The release callback sees the element before the mark replaces it,
// and used_count stays, as the mark still takes up the slot.
void probe_table_drop_hashed(probe_table* t, const void* element, uint32_t hash) {
  void** slot = probe_table_locate_hashed(t, element, hash, PROBE_NO_ADD);
  if (!slot) return;
  if (t->release_fn) t->release_fn(*slot);
  *slot = DELETED;
  t->deleted_count++;
}

// Removes without hashing or searching. A pointer outside the array, off a slot boundary or at a
// slot without an element aborts; this also catches many slots kept across a resize.
void probe_table_vacate_slot(probe_table* t, void** slot) {
  uintptr_t p = reinterpret_cast<uintptr_t>(slot);
  uintptr_t base = reinterpret_cast<uintptr_t>(t->slots);
  if (p < base || p >= base + t->size * sizeof(void*) || (p - base) % sizeof(void*) != 0 ||
      !is_element(*slot))
    abort();
  if (t->release_fn) t->release_fn(*slot);
  *slot = DELETED;
  t->deleted_count++;
}

// Shrinking may move the elements, so slots located before this call must not be used after it;
// the raw form leaves them in place.
void probe_table_visit(probe_table* t, probe_visit_fn visitor, void* arg) {
  shrink_if_sparse(t);
  walk(t, visitor, arg);
}

void probe_table_visit_raw(probe_table* t, probe_visit_fn visitor, void* arg) { walk(t, visitor, arg); }

void probe_table_reset(probe_table* t) {
  release_all(t);
  // Sizes from 262139 up are cut to 251 slots, the first prime at or above 128. Smaller arrays are
  // kept and zeroed, which removes the marks too.
  if (t->size > 131072) {
    // Swap in a small array; the old one is freed only once the new one
    // exists, so a failed allocation leaves the old array, emptied below.
    uint32_t index = probe_table_prime_index(128);
    void** fresh = alloc_slots(t, probe_table_primes[index].prime);
    if (fresh) {
      release_memory(t, t->slots);
      t->slots = fresh;
      t->size = probe_table_primes[index].prime;
      t->prime_index = index;
    } else {
      memset(t->slots, 0, t->size * sizeof(void*));
    }
  } else {
    memset(t->slots, 0, t->size * sizeof(void*));
  }
  t->used_count = t->deleted_count = 0;
}

// The record goes last, because release_memory reads the callbacks from it. NULL is accepted.
void probe_table_destroy(probe_table* t) {
  if (!t) return;
  release_all(t);
  release_memory(t, t->slots);
  release_memory(t, t);
}

// Extra probes per search, counting lookups and locates alike: 3 extra in 2 searches give 1.5.
double probe_table_collision_ratio(const probe_table* t) {
  return t->searches ? static_cast<double>(t->collisions) / t->searches : 0.0;
}

// Arithmetic wraps at 32 bits: "a" gives 97 - 113 = -16, stored as 4294967280, and an empty string
// gives 0. Reading unsigned bytes makes the result independent of the sign of char.
uint32_t probe_table_string_hash(const void* s) {
  uint32_t r = 0;
  for (auto* p = static_cast<const unsigned char*>(s); *p; ++p) r = r * 67 + *p - 113;
  return r;
}

int probe_table_string_equal(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

// Changes all three arguments and evaluates them repeatedly, so they must be plain uint32_t
// variables. Each step can be undone, so different triples stay different.
#define MIX(a, b, c)   \
  do {                 \
    a -= b; a -= c; a ^= (c >> 13); \
    b -= c; b -= a; b ^= (a << 8);  \
    c -= a; c -= b; c ^= (b >> 13); \
    a -= b; a -= c; a ^= (c >> 12); \
    b -= c; b -= a; b ^= (a << 16); \
    c -= a; c -= b; c ^= (b >> 5);  \
    a -= b; a -= c; a ^= (c >> 3);  \
    b -= c; b -= a; b ^= (a << 10); \
    c -= a; c -= b; c ^= (b >> 15); \
  } while (0)

// Hashes the address, not what it points to; both halves enter the mix, so high address bits count
// as well.
uint32_t probe_table_pointer_hash(const void* p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  uint32_t a = 0x9E3779B9u + static_cast<uint32_t>(v >> 32);
  uint32_t b = 0x9E3779B9u + static_cast<uint32_t>(v);
  uint32_t c = 0x42135234u;
  MIX(a, b, c);
  return c;
}

int probe_table_pointer_equal(const void* a, const void* b) { return a == b; }

// Takes 12 bytes a round as three little-endian words built byte by byte, so neither alignment nor
// host byte order matters. INITIAL may be an earlier result, to chain several buffers.
uint32_t buffer_mix_hash(const void* bytes, uint64_t length, uint32_t initial) {
  auto* k = static_cast<const unsigned char*>(bytes);
  auto word = [](const unsigned char* q) {
    return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
           static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24;
  };
  uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = initial;
  uint64_t len = length;
  while (len >= 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // The length goes into c from the lowest byte up, which is why the tail bytes 8 to 10 enter c
  // one byte higher.
  c += static_cast<uint32_t>(length);
  // Each case falls through to take the bytes before it. For 14 bytes one round leaves 2, so k[1]
  // and then k[0] are added to a. With nothing left the final mix still runs, to spread the
  // length.
  switch (len) {
    case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  MIX(a, b, c);
  return c;
}
