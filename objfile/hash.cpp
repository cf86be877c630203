// String hash tables and string tables.

#include "objfile/hash.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "objfile/errors.h"
#include "objfile/io.h"
#include "support/chunk_pool.h"
#include "support/host.h"
#include "support/radix_sort.h"

uint32_t kam_hash_default_buckets = 4051;

namespace {

// First table prime strictly greater than N, or 0 when there is none.
uint32_t next_prime_above(uint64_t n) {
  for (uint32_t p : kam_hash_primes)
    if (p > n) return p;
  return 0;
}

// Sets TABLE's bucket count and the multiplier of its buckets.
void set_bucket_count(kam_hash_table* table, uint32_t count) {
  const kam_hash_magic magic = kam_hash_magic_of(count);
  table->bucket_count = count;
  table->slot_magic_lo = magic.lo;
  table->slot_magic_hi = magic.hi;
}

// A bucket array of its own (not in the table memory, so that the array a
// growing table leaves behind is given back).  A large one is a mapping of
// its own, made present in one step: the pages come zeroed, so nothing
// clears them a second time, and none of them costs a fault.  (A growing
// global table takes arrays of megabytes, each soon given back.)
constexpr uint64_t mapped_bucket_bytes = uint64_t{128} << 10;

uint64_t bucket_bytes(uint32_t count) { return uint64_t{count} * sizeof(kam_hash_entry*); }

kam_hash_entry** allocate_buckets(uint32_t count) {
  const uint64_t bytes = bucket_bytes(count);
  if (bytes < mapped_bucket_bytes)
    return static_cast<kam_hash_entry**>(calloc(count, sizeof(kam_hash_entry*)));
  void* p = host_map_anonymous(bytes);
  if (p != nullptr) host_populate(p, bytes);
  return static_cast<kam_hash_entry**>(p);
}

// Gives back the array of COUNT buckets that allocate_buckets made.
void free_buckets(kam_hash_entry** buckets, uint32_t count) {
  if (buckets == nullptr) return;
  const uint64_t bytes = bucket_bytes(count);
  if (bytes < mapped_bucket_bytes)
    free(buckets);
  else
    (void)host_unmap(buckets, bytes);
}

// Rehash into the next prime.  Runs of entries with the same full hash move
// as a whole, so they keep their order (the newest of equal keys stays first).
void grow_to(kam_hash_table* table, uint32_t new_count);

void grow(kam_hash_table* table) { grow_to(table, next_prime_above(table->bucket_count)); }

void grow_to(kam_hash_table* table, uint32_t new_count) {
  if (new_count == 0) {
    table->frozen = 1;
    return;
  }
  kam_hash_entry** fresh = allocate_buckets(new_count);
  if (fresh == nullptr) {
    table->frozen = 1;
    return;
  }
  kam_hash_entry** old = table->buckets;
  const kam_hash_magic magic = kam_hash_magic_of(new_count);
  // The entries lie all over memory: ask for those of later buckets while
  // these move.
  constexpr uint32_t ahead = 32;
  // Most buckets are empty: a bucket costs a load and a test, and the
  // walk's bound is tested once for the prefetch and the bucket both.
  auto move_chain = [&](kam_hash_entry* head) {
    while (head != nullptr) {
      kam_hash_entry* tail = head;
      while (tail->next != nullptr && tail->next->hash == head->hash) tail = tail->next;
      kam_hash_entry* rest = tail->next;
      kam_hash_entry** chain = &fresh[kam_hash_bucket_by(magic, new_count, head->hash)];
      tail->next = *chain;
      *chain = head;
      head = rest;
    }
  };
  const uint32_t old_count = table->bucket_count;
  uint32_t i = 0;
  for (; i + ahead < old_count; i++) {
    if (kam_hash_entry* later = old[i + ahead]) __builtin_prefetch(later);
    // Half as far on the head is in by now: its new bucket, which it is
    // linked into (the fresh array is larger than the caches), and the
    // entry behind it, whose hash ends the head's run.
    const kam_hash_entry* sooner = old[i + ahead / 2];
    if (sooner != nullptr) {
      __builtin_prefetch(&fresh[kam_hash_bucket_by(magic, new_count, sooner->hash)], 1);
      if (sooner->next != nullptr) __builtin_prefetch(sooner->next);
    }
    if (kam_hash_entry* head = old[i]) move_chain(head);
  }
  for (; i < old_count; i++)
    if (kam_hash_entry* head = old[i]) move_chain(head);
  free_buckets(old, old_count);
  table->buckets = fresh;
  set_bucket_count(table, new_count);
  table->changes++;
}

// Notes ENTRY, just made, at the end of TABLE's made order.
[[gnu::noinline]] void note_made(kam_hash_table* table, kam_hash_entry* entry) {
  if (table->made_order_broken) return;
  if (table->made_count == table->made_room) {
    const uint64_t room = table->made_room != 0 ? uint64_t{table->made_room} * 2 : 4096;
    auto* grown = room <= UINT32_MAX ? static_cast<kam_hash_entry**>(realloc(
                                           table->made_order, room * sizeof(kam_hash_entry*)))
                                     : nullptr;
    if (grown == nullptr) {
      table->made_order_broken = 1;
      return;
    }
    table->made_order = grown;
    table->made_room = static_cast<uint32_t>(room);
  }
  table->made_order[table->made_count++] = entry;
}

// Links a constructed ENTRY for KEY at the head of its chain (bucket
// SLOT), growing the table when it passes three quarters.
void insert_entry(kam_hash_table* table, kam_hash_entry* entry, const char* key, uint64_t h,
                  uint32_t slot) {
  entry->string = key;
  entry->hash = h;
  kam_hash_entry** chain = &table->buckets[slot];
  entry->next = *chain;
  *chain = entry;
  table->entry_count++;
  table->changes++;
  if (table->keep_made_order) note_made(table, entry);
  if (!table->frozen &&
      table->entry_count > _kam_hash_grow_threshold_of(table, table->bucket_count))
    grow(table);
}

// The link that points at ENTRY in its chain, or NULL when it is not there.
kam_hash_entry** link_to(kam_hash_table* table, const kam_hash_entry* entry) {
  kam_hash_entry** link = &table->buckets[kam_hash_slot(table, entry->hash)];
  while (*link != nullptr && *link != entry) link = &(*link)->next;
  return *link == entry ? link : nullptr;
}

}  // namespace

void kam_hash_reserve(kam_hash_table* table, uint64_t count) {
  if (table->frozen || table->buckets == nullptr) return;
  const uint64_t wanted = uint64_t{table->entry_count} + count;
  if (wanted <= _kam_hash_grow_threshold_of(table, table->bucket_count)) return;
  uint32_t target = 0;
  for (uint32_t p : kam_hash_primes)
    if (p > table->bucket_count && _kam_hash_grow_threshold_of(table, p) >= wanted) {
      target = p;
      break;
    }
  // Beyond the largest size the table grows as it fills.
  if (target != 0) grow_to(table, target);
}

kam_hash_magic kam_hash_magic_of(uint32_t count) {
  __extension__ using u128 = unsigned __int128;
  // ceil(2^128 / count) for a count above 1 (2^128 itself wraps to 0, which
  // gives bucket 0 as a count of 1 must).
  const u128 m = count > 1 ? ~u128{0} / count + 1 : 0;
  return {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
}

uint64_t kam_hash_string(const char* key) {
  size_t length;
  return kam_hash_string(key, &length);
}

uint64_t _kam_hash_grow_threshold(uint32_t bucket_count) {
  // In 64 bits: three quarters of a count above 2^30 does not fit 32 bits.
  return (uint64_t{3} * bucket_count) / 4;
}

uint64_t _kam_hash_grow_threshold_of(const kam_hash_table* table, uint32_t bucket_count) {
  return table->dense ? (uint64_t{3} * bucket_count) / 2 : _kam_hash_grow_threshold(bucket_count);
}

namespace {
// The table's fields but its memory, for an empty table of BUCKET_COUNT
// buckets; false (the error set, the table without buckets) when they
// cannot be had.
bool setup_fields(kam_hash_table* table, kam_hash_newfunc make_entry, uint32_t entry_size,
                  uint32_t bucket_count) {
  table->buckets = allocate_buckets(bucket_count);
  if (table->buckets == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  table->make_entry = make_entry;
  set_bucket_count(table, bucket_count);
  table->entry_count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  table->dense = 0;
  table->keep_walk_order = 0;
  table->walk_depth = 0;
  table->changes = 0;
  table->walk_order = nullptr;
  table->walk_order_changes = 0;
  table->walk_order_count = 0;
  table->walk_order_room = 0;
  table->walk_slots = nullptr;
  table->walk_slots_known = 0;
  table->made_order = nullptr;
  table->made_count = 0;
  table->made_room = 0;
  table->keep_made_order = 0;
  table->made_order_broken = 0;
  table->memory_borrowed = 0;
  return true;
}
}  // namespace

bool kam_hash_table_setup_sized(kam_hash_table* table, kam_hash_newfunc make_entry,
                                uint32_t entry_size, uint32_t bucket_count) {
  table->buckets = nullptr;
  if (bucket_count == 0) {
    kam_set_error(KAM_E_BAD_VALUE);
    table->memory = nullptr;
    return false;
  }
  table->memory = chunk_pool_create();
  if (table->memory == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (!setup_fields(table, make_entry, entry_size, bucket_count)) {
    chunk_pool_destroy(table->memory);
    table->memory = nullptr;
    return false;
  }
  return true;
}

bool kam_hash_table_setup_in(kam_hash_table* table, kam_hash_newfunc make_entry,
                             uint32_t entry_size, uint32_t bucket_count, chunk_pool* memory) {
  table->buckets = nullptr;
  table->memory = nullptr;
  if (bucket_count == 0 || memory == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (!setup_fields(table, make_entry, entry_size, bucket_count)) return false;
  table->memory = memory;
  table->memory_borrowed = 1;
  return true;
}

bool kam_hash_table_setup(kam_hash_table* table, kam_hash_newfunc make_entry,
                          uint32_t entry_size) {
  return kam_hash_table_setup_sized(table, make_entry, entry_size, kam_hash_default_buckets);
}

namespace {
// The walk and made orders' lists, freed.
void free_orders(kam_hash_table* table) {
  free(table->walk_order);
  table->walk_order = nullptr;
  table->walk_order_count = 0;
  table->walk_order_room = 0;
  free(table->walk_slots);
  table->walk_slots = nullptr;
  table->walk_slots_known = 0;
  free(table->made_order);
  table->made_order = nullptr;
  table->made_count = 0;
  table->made_room = 0;
}
}  // namespace

void kam_hash_table_dispose(kam_hash_table* table) {
  if (table->memory != nullptr && !table->memory_borrowed) chunk_pool_destroy(table->memory);
  table->memory = nullptr;
  free_buckets(table->buckets, table->bucket_count);
  table->buckets = nullptr;
  free_orders(table);
}

void kam_hash_drop_orders(kam_hash_table* table) {
  table->keep_walk_order = 0;
  table->keep_made_order = 0;
  free_orders(table);
}

kam_hash_entry* kam_hash_find(kam_hash_table* table, const char* key, bool create, bool copy) {
  if (key == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  size_t length;
  const uint64_t h = kam_hash_string(key, &length);
  return kam_hash_find_hashed(table, key, h, length, create, copy);
}

kam_hash_entry* _kam_hash_insert_at(kam_hash_table* table, const char* key, uint64_t h,
                                    size_t length, uint32_t slot, bool copy) {
  if (copy) {
    char* own = static_cast<char*>(kam_hash_table_alloc(table, uint64_t{length} + 1));
    if (own == nullptr) return nullptr;
    memcpy(own, key, length + 1);
    key = own;
  }
  const uint32_t count = table->bucket_count;
  kam_hash_entry* entry = table->make_entry(nullptr, table, key);
  if (entry == nullptr) return nullptr;
  // The slot stands unless the constructor grew the table.
  insert_entry(table, entry, key, h, table->bucket_count == count ? slot : kam_hash_slot(table, h));
  return entry;
}

void kam_hash_rename(kam_hash_table* table, const char* new_key, kam_hash_entry* entry) {
  size_t length;
  kam_hash_rename_hashed(table, new_key, new_key != nullptr ? kam_hash_string(new_key, &length) : 0, entry);
}

void kam_hash_rename_hashed(kam_hash_table* table, const char* new_key, uint64_t hash,
                            kam_hash_entry* entry) {
  kam_hash_entry** link = link_to(table, entry);
  if (link == nullptr) _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__);
  if (new_key == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return;
  }
  *link = entry->next;
  table->changes++;
  entry->string = new_key;
  entry->hash = hash;
  kam_hash_entry** chain = &table->buckets[kam_hash_slot(table, entry->hash)];
  entry->next = *chain;
  *chain = entry;
}

void kam_hash_replace(kam_hash_table* table, kam_hash_entry* old_entry,
                      kam_hash_entry* new_entry) {
  kam_hash_entry** link = link_to(table, old_entry);
  if (link == nullptr) _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__);
  *link = new_entry;
  table->changes++;
  table->made_order_broken = 1;
}

void* _kam_hash_table_alloc_failed() {
  kam_set_error(KAM_E_OUT_OF_MEMORY);
  return nullptr;
}

kam_hash_entry* kam_hash_entry_construct(kam_hash_entry* entry, kam_hash_table* table,
                                         const char*) {
  if (entry == nullptr)
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(kam_hash_entry)));
  return entry;
}

bool _kam_hash_walk_order_room(kam_hash_table* table) {
  if (table->walk_order_room >= table->entry_count) return true;
  const uint64_t room = table->entry_count;
  auto* grown = static_cast<kam_hash_entry**>(
      realloc(table->walk_order, room * sizeof(kam_hash_entry*)));
  if (grown == nullptr) return false;
  table->walk_order = grown;
  // The buckets' room grows with it (they are known only where both fit).
  auto* slots = static_cast<uint32_t*>(realloc(table->walk_slots, room * sizeof(uint32_t)));
  if (slots == nullptr) return false;  // (the order's room stays as it was said)
  table->walk_slots = slots;
  table->walk_order_room = static_cast<uint32_t>(room);
  return true;
}

namespace {
// The chains hold entries the made order does not (or not there): it is
// not gone by again.
bool made_order_strays(kam_hash_table* table) {
  table->made_order_broken = 1;
  return false;
}

// Merges into TABLE's walk order, noted from the made order with the
// bucket of each entry, the entries made since, when those are all the
// changes since: each goes to the head of its bucket's entries, the
// newest first, as its chain has it.  One pass from the order's end, by
// the buckets noted: the entries already in the order are not read again,
// as a whole ordering reads them all (and the arrays it sorts them with
// would come at the link's peak).  False, with the order left as it was,
// when it lacks more than those entries.
bool merge_made_since_noted(kam_hash_table* table) {
  const uint32_t old_count = table->walk_order_count;
  const uint32_t count = table->made_count;
  if (!table->walk_slots_known || table->walk_order == nullptr || old_count == 0 ||
      count <= old_count || table->changes - table->walk_order_changes != count - old_count)
    return false;
  const uint32_t added = count - old_count;
  struct placed {
    uint32_t slot;
    uint32_t made;  // the entry's place in the made order
  };
  std::unique_ptr<placed[], decltype(&free)> fresh(
      static_cast<placed*>(malloc(uint64_t{added} * 2 * sizeof(placed))), &free);
  if (fresh == nullptr || !_kam_hash_walk_order_room(table)) return false;
  kam_hash_entry* const* const made = table->made_order;
  // By bucket, and within one the newest first: taken newest first, then
  // sorted by bucket keeping that order.
  for (uint32_t k = 0; k < added; k++) {
    const uint32_t at = count - 1 - k;
    fresh[k] = placed{kam_hash_slot(table, made[at]->hash), at};
  }
  radix_sort_stable(fresh.get(), fresh.get() + added, added,
                    [](const placed& p) { return p.slot; });
  // From the end: the noted entries of each new entry's bucket and the
  // buckets after it move up past it (a few places, most often, so one by
  // one), then it goes in.
  kam_hash_entry** const order = table->walk_order;
  uint32_t* const slots = table->walk_slots;
  uint32_t read = old_count;  // noted entries below READ have not moved
  uint32_t write = count;
  for (uint32_t k = added; k-- > 0;) {
    const uint32_t slot = fresh[k].slot;
    while (read > 0 && slots[read - 1] >= slot) {
      read--;
      write--;
      order[write] = order[read];
      slots[write] = slots[read];
    }
    write--;
    order[write] = made[fresh[k].made];
    slots[write] = slot;
  }
  table->walk_order_count = count;
  table->walk_order_changes = table->changes;
  return true;
}

}  // namespace

bool _kam_hash_walk_order_from_made(kam_hash_table* table) {
  if (!table->keep_made_order || table->made_order_broken ||
      table->made_count != table->entry_count || table->bucket_count == 0)
    return false;
  if (merge_made_since_noted(table)) return true;
  const uint32_t count = table->made_count;
  const uint32_t buckets = table->bucket_count;
  table->walk_order_count = 0;
  if (!_kam_hash_walk_order_room(table)) return false;
  // One pass through the entries, in memory order, reads the bucket of
  // each and the entry behind it; the entries are then placed by bucket
  // (a counting sort), each bucket's in made order, with the entry behind
  // each beside it.
  struct read_entry {
    kam_hash_entry* next;
    uint32_t slot;
  };
  std::unique_ptr<read_entry[], decltype(&free)> read(
      static_cast<read_entry*>(malloc(uint64_t{count} * sizeof(read_entry))), &free);
  std::unique_ptr<kam_hash_entry*[], decltype(&free)> behind(
      static_cast<kam_hash_entry**>(malloc(uint64_t{count} * sizeof(kam_hash_entry*))), &free);
  std::unique_ptr<uint32_t[], decltype(&free)> start(
      static_cast<uint32_t*>(calloc(uint64_t{buckets} + 1, sizeof(uint32_t))), &free);
  if (read == nullptr || behind == nullptr || start == nullptr) return false;
  kam_hash_entry* const* const made = table->made_order;
  for (uint32_t k = 0; k < count; k++) {
    const kam_hash_entry* e = made[k];
    const uint32_t slot = kam_hash_slot(table, e->hash);
    read[k] = read_entry{e->next, slot};
    start[slot + 1]++;
  }
  for (uint32_t i = 0; i < buckets; i++) start[i + 1] += start[i];
  // (START[i] is the next place for bucket i's entries; once all are
  // placed it is where bucket i + 1's begin.)
  kam_hash_entry** const order = table->walk_order;
  uint32_t* const slots = table->walk_slots;
  table->walk_slots_known = 0;
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t at = start[read[k].slot]++;
    order[at] = made[k];
    behind[at] = read[k].next;
    slots[at] = read[k].slot;
  }
  // (What was read is all placed: its room goes back before the chains
  // are followed, as the walk that follows may come at the link's peak.)
  read.reset();
  // Each bucket's entries put in chain order: from the bucket's head, the
  // entry behind each one found among those left.  A chain that leaves
  // the bucket's entries, or ends short of them, is not the made order's.
  uint32_t begin = 0;
  for (uint32_t i = 0; i < buckets; i++) {
    const uint32_t end = start[i];
    kam_hash_entry* c = table->buckets[i];
    for (uint32_t j = begin; j < end; j++) {
      // (Most buckets hold one entry, or their chain is in place.)
      if (order[j] != c) {
        uint32_t at = j + 1;
        while (at < end && order[at] != c) at++;
        if (at == end) return made_order_strays(table);
        std::swap(order[j], order[at]);
        std::swap(behind[j], behind[at]);
      }
      c = behind[j];
    }
    if (c != nullptr) return made_order_strays(table);
    begin = end;
  }
  table->walk_order_count = count;
  table->walk_order_changes = table->changes;
  table->walk_slots_known = 1;
  return true;
}

void kam_hash_walk(kam_hash_table* table, kam_hash_visitor visitor, void* data) {
  kam_hash_walk_with(table, [visitor, data](kam_hash_entry* e) { return visitor(e, data); });
}

void kam_hash_set_default_buckets(uint32_t n) {
  uint64_t m = n == 0 ? 0 : n - 1;
  if (n > 67108864) m = 67108864;
  kam_hash_default_buckets = next_prime_above(m);
}

// ---------------------------------------------------------------------------
// String tables.

kam_hash_entry* _kam_strtab_entry_construct(kam_hash_entry* entry, kam_hash_table* table,
                                            const char*) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(kam_strtab_entry)));
    if (entry == nullptr) return nullptr;
  }
  auto* s = reinterpret_cast<kam_strtab_entry*>(entry);
  s->index = KAM_STRTAB_FAILED;
  s->next_in_order = nullptr;
  return entry;
}

static kam_strtab_hash* strtab_create(uint8_t length_field_size) {
  auto* tab = static_cast<kam_strtab_hash*>(calloc(1, sizeof(kam_strtab_hash)));
  if (tab == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!kam_hash_table_setup(&tab->table, _kam_strtab_entry_construct, sizeof(kam_strtab_entry))) {
    free(tab);
    return nullptr;
  }
  tab->length_field_size = length_field_size;
  return tab;
}

kam_strtab_hash* _kam_strtab_create() { return strtab_create(0); }

kam_strtab_hash* _kam_strtab_create_prefixed(bool wide) { return strtab_create(wide ? 4 : 2); }

void _kam_strtab_dispose(kam_strtab_hash* tab) {
  if (tab == nullptr) return;
  kam_hash_table_dispose(&tab->table);
  free(tab);
}

uint64_t _kam_strtab_append(kam_strtab_hash* tab, const char* string, bool share, bool copy) {
  if (string == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return KAM_STRTAB_FAILED;
  }
  const uint64_t length = strlen(string);
  // A string whose length does not fit its length field would be written
  // with a wrong length, and every later offset would be off.
  if ((tab->length_field_size == 2 && length + 1 > 0xffff) ||
      (tab->length_field_size == 4 && length + 1 > 0xffffffff)) {
    kam_set_error(KAM_E_BAD_VALUE);
    return KAM_STRTAB_FAILED;
  }

  kam_strtab_entry* entry;
  if (share) {
    entry = reinterpret_cast<kam_strtab_entry*>(kam_hash_find(&tab->table, string, true, copy));
    if (entry == nullptr) return KAM_STRTAB_FAILED;
    if (entry->index != KAM_STRTAB_FAILED) return entry->index;
  } else {
    entry = static_cast<kam_strtab_entry*>(
        kam_hash_table_alloc(&tab->table, sizeof(kam_strtab_entry)));
    if (entry == nullptr) return KAM_STRTAB_FAILED;
    if (copy) {
      char* own = static_cast<char*>(kam_hash_table_alloc(&tab->table, length + 1));
      if (own == nullptr) return KAM_STRTAB_FAILED;
      memcpy(own, string, length + 1);
      string = own;
    }
    entry->root.next = nullptr;
    entry->root.string = string;
    entry->root.hash = 0;
    entry->index = KAM_STRTAB_FAILED;
    entry->next_in_order = nullptr;
  }

  entry->index = tab->size + tab->length_field_size;
  tab->size += length + 1 + tab->length_field_size;
  if (tab->last != nullptr)
    tab->last->next_in_order = entry;
  else
    tab->first = entry;
  tab->last = entry;
  return entry->index;
}

uint64_t _kam_strtab_total_size(const kam_strtab_hash* tab) { return tab->size; }

bool _kam_strtab_emit(const kam_strtab_hash* tab, kam_slot::store16 store16,
                      kam_slot::store32 store32, kam_strtab_sink sink, void* data) {
  for (const kam_strtab_entry* e = tab->first; e != nullptr; e = e->next_in_order) {
    const uint64_t count = strlen(e->root.string) + 1;
    kam_byte field[4];
    if (tab->length_field_size == 2) {
      store16(count, field);
      if (!sink(field, 2, data)) return false;
    } else if (tab->length_field_size == 4) {
      store32(count, field);
      if (!sink(field, 4, data)) return false;
    }
    if (!sink(e->root.string, count, data)) return false;
  }
  return true;
}

static bool write_to_file(const void* bytes, uint64_t count, void* data) {
  return kam_write_bytes(bytes, count, static_cast<kam*>(data)) == count;
}

bool _kam_strtab_write(kam* file, kam_strtab_hash* tab) {
  return _kam_strtab_emit(tab, file->target->data_store16, file->target->data_store32,
                          write_to_file, file);
}
