// Open-addressing hash table of element pointers over prime sizes with
// double hashing, and the string, pointer and byte-buffer hashes that go
// with it.  Slot value 0 is empty, 1 a deleted mark; elements are never the
// pointer values 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

using probe_hash_fn = uint32_t (*)(const void* element);
// (stored element, probe element): non-zero when they match.
using probe_equal_fn = int (*)(const void* stored, const void* probe);
using probe_release_fn = void (*)(void* element);
// Zeroed memory for COUNT elements of SIZE bytes, or NULL.
using probe_alloc_fn = void* (*)(size_t count, size_t size);
using probe_free_fn = void (*)(void* p);
using probe_alloc_arg_fn = void* (*)(void* arg, size_t count, size_t size);
using probe_free_arg_fn = void (*)(void* arg, void* p);
// Called with a slot holding an element; returning 0 stops the walk.
using probe_visit_fn = int (*)(void** slot, void* arg);

struct probe_table {
  probe_hash_fn hash_fn;
  probe_equal_fn equal_fn;
  probe_release_fn release_fn;
  void** slots;
  uint64_t size;           // slot count, one of the table primes
  uint64_t used_count;     // elements and deleted marks
  uint64_t deleted_count;  // deleted marks
  uint32_t searches;
  uint32_t collisions;
  probe_alloc_fn alloc_fn;
  probe_free_fn free_fn;
  void* alloc_arg;
  probe_alloc_arg_fn alloc_arg_fn;
  probe_free_arg_fn free_arg_fn;
  uint32_t prime_index;
};

enum probe_insert_mode { PROBE_NO_ADD = 0, PROBE_MAY_ADD = 1 };

// One row per table size: the prime, the multiplier that divides by it, the
// multiplier that divides by prime - 2, and the shift shared by both.
struct probe_prime_row {
  uint32_t prime;
  uint32_t inv;
  uint32_t inv_m2;
  uint32_t shift;
};
extern const probe_prime_row probe_table_primes[30];

// Row of the smallest prime at or above N; aborts (after a message) when N
// is above the largest.
uint32_t probe_table_prime_index(uint64_t n);

// X mod D through the row's multiplier, without a division.
inline uint32_t probe_table_mod(uint32_t x, uint32_t d, uint32_t inv, uint32_t shift) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * inv) >> 32);
  uint32_t q = (t + ((x - t) >> 1)) >> shift;
  return x - q * d;
}

probe_table* probe_table_create_full(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                     probe_release_fn release, probe_alloc_fn alloc,
                                     probe_free_fn dealloc);
probe_table* probe_table_create_split(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                      probe_release_fn release, probe_alloc_fn record_alloc,
                                      probe_alloc_fn slot_alloc, probe_free_fn dealloc);
probe_table* probe_table_create_arg(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                    probe_release_fn release, void* arg,
                                    probe_alloc_arg_fn alloc, probe_free_arg_fn dealloc);
// must_calloc and free: never NULL.
probe_table* probe_table_create(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                probe_release_fn release);
// calloc and free: NULL when memory is exhausted.
probe_table* probe_table_create_quiet(uint64_t size, probe_hash_fn hash, probe_equal_fn equal,
                                      probe_release_fn release);

void probe_table_set_callbacks(probe_table* t, probe_hash_fn hash, probe_equal_fn equal,
                               probe_release_fn release, void* arg, probe_alloc_arg_fn alloc,
                               probe_free_arg_fn dealloc);

inline uint64_t probe_table_capacity(const probe_table* t) { return t->size; }
inline uint64_t probe_table_live_count(const probe_table* t) { return t->used_count - t->deleted_count; }

void* probe_table_lookup(probe_table* t, const void* element);
void* probe_table_lookup_hashed(probe_table* t, const void* element, uint32_t hash);
// Slot of the equal element; else NULL (PROBE_NO_ADD) or a free slot the
// caller must fill (PROBE_MAY_ADD).  NULL also when a needed expansion failed.
void** probe_table_locate(probe_table* t, const void* element, probe_insert_mode mode);
void** probe_table_locate_hashed(probe_table* t, const void* element, uint32_t hash,
                                 probe_insert_mode mode);
void probe_table_drop(probe_table* t, const void* element);
void probe_table_drop_hashed(probe_table* t, const void* element, uint32_t hash);
void probe_table_vacate_slot(probe_table* t, void** slot);
// Shrinks a sparse table first, then visits the elements in slot order.
void probe_table_visit(probe_table* t, probe_visit_fn visitor, void* arg);
void probe_table_visit_raw(probe_table* t, probe_visit_fn visitor, void* arg);
void probe_table_reset(probe_table* t);
void probe_table_destroy(probe_table* t);
double probe_table_collision_ratio(const probe_table* t);

uint32_t probe_table_string_hash(const void* s);
int probe_table_string_equal(const void* a, const void* b);
uint32_t probe_table_pointer_hash(const void* p);
int probe_table_pointer_equal(const void* a, const void* b);
uint32_t buffer_mix_hash(const void* bytes, uint64_t length, uint32_t initial);

// Hash and equality that users of pointer-keyed tables read at creation.
extern probe_hash_fn default_pointer_hash;
extern probe_equal_fn default_pointer_equal;
