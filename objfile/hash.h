// String hash tables (chained, prime bucket counts, entries that never move)
// and the string tables built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "objfile/kam.h"
#include "support/chunk_pool.h"

// The bucket counts a table grows through: the largest prime below each
// power of two from 2^5 to 2^32.
inline constexpr uint32_t kam_hash_primes[28] = {
    31,        61,        127,       251,        509,        1021,       2039,
    4093,      8191,      16381,     32749,      65521,      131071,     262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,   33554393,
    67108859,  134217689, 268435399, 536870909,  1073741789, 2147483647, 4294967291u,
};
// Bucket count of kam_hash_table_setup; starts at 4051.
extern uint32_t kam_hash_default_buckets;

// C + (C << 17) for every byte C: one load and add per character instead
// of a shift and two adds.
struct kam_hash_char_terms {
  uint64_t term[256];
  constexpr kam_hash_char_terms() : term{} {
    for (uint64_t c = 0; c < 256; c++) term[c] = c + (c << 17);
  }
};
inline constexpr kam_hash_char_terms kam_hash_terms;

// The full 64-bit hash of a key; the second form also gives its length
// (inline: every symbol coming in is hashed).  Each character C adds
// C + (C << 17) and folds the sum down by two bits; two characters go
// round the loop at a time.
uint64_t kam_hash_string(const char* key);
inline uint64_t kam_hash_string(const char* key, size_t* length) {
  uint64_t h = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(key);
  const unsigned char* p = s;
  for (;;) {
    unsigned c = p[0];
    if (c == 0) break;
    h += kam_hash_terms.term[c];
    h ^= h >> 2;
    c = p[1];
    if (c == 0) {
      p++;
      break;
    }
    h += kam_hash_terms.term[c];
    h ^= h >> 2;
    p += 2;
  }
  const size_t n = static_cast<size_t>(p - s);
  const uint32_t n32 = static_cast<uint32_t>(n);
  const uint32_t t = n32 + (n32 << 17);
  h += t;
  h ^= h >> 2;
  *length = n;
  return h;
}
// The same hash taken a character at a time, for a key put together from
// pieces whose first part is shared: kam_hash_add over the characters from
// 0, then kam_hash_end with the key's length, is kam_hash_string.
constexpr uint64_t kam_hash_add(uint64_t h, unsigned char c) {
  h += kam_hash_terms.term[c];
  return h ^ (h >> 2);
}
constexpr uint64_t kam_hash_end(uint64_t h, size_t length) {
  const uint32_t n32 = static_cast<uint32_t>(length);
  h += static_cast<uint32_t>(n32 + (n32 << 17));
  return h ^ (h >> 2);
}
// Entries above which a table of BUCKET_COUNT buckets grows (three quarters).
uint64_t _kam_hash_grow_threshold(uint32_t bucket_count);
// The same for TABLE with that many buckets (one and a half for a dense one).
uint64_t _kam_hash_grow_threshold_of(const kam_hash_table* table, uint32_t bucket_count);

// The bucket of HASH among COUNT buckets, HASH modulo COUNT, by
// multiplications alone (a division by a variable is among the slowest
// instructions there are, and every lookup does one), given MAGIC =
// ceil(2^128 / COUNT) of kam_hash_magic_of (0 for a count of 1): the low
// 128 bits of MAGIC * HASH times COUNT, shifted down by 128 bits, are HASH
// modulo COUNT for every 64-bit HASH and 32-bit COUNT.
struct kam_hash_magic {
  uint64_t lo;
  uint64_t hi;
};
kam_hash_magic kam_hash_magic_of(uint32_t count);
inline uint32_t kam_hash_bucket_by(kam_hash_magic magic, uint32_t count, uint64_t hash) {
  __extension__ using u128 = unsigned __int128;
  // The low 128 bits of MAGIC * HASH in two words: the high word of
  // MAGIC.hi * HASH falls off the top.
  const u128 lo_product = static_cast<u128>(magic.lo) * hash;
  const uint64_t low_lo = static_cast<uint64_t>(lo_product);
  const uint64_t low_hi = static_cast<uint64_t>(lo_product >> 64) + magic.hi * hash;
  const uint64_t carry_in = static_cast<uint64_t>((static_cast<u128>(low_lo) * count) >> 64);
  const u128 top = static_cast<u128>(low_hi) * count + carry_in;
  return static_cast<uint32_t>(top >> 64);
}
inline uint32_t kam_hash_slot(const kam_hash_table* table, uint64_t hash) {
  return kam_hash_bucket_by({table->slot_magic_lo, table->slot_magic_hi}, table->bucket_count,
                            hash);
}

bool kam_hash_table_setup_sized(kam_hash_table* table, kam_hash_newfunc make_entry,
                                uint32_t entry_size, uint32_t bucket_count);
bool kam_hash_table_setup(kam_hash_table* table, kam_hash_newfunc make_entry,
                          uint32_t entry_size);
// As kam_hash_table_setup_sized, with the entries (and whatever else is
// allocated in the table's memory) in MEMORY, which outlives the table:
// disposing of the table does not free it.
bool kam_hash_table_setup_in(kam_hash_table* table, kam_hash_newfunc make_entry,
                             uint32_t entry_size, uint32_t bucket_count, chunk_pool* memory);
void kam_hash_table_dispose(kam_hash_table* table);
// Frees the walk and made orders TABLE keeps and keeps no more: for an
// owner done with the walks they serve.  Later walks go down the chains.
void kam_hash_drop_orders(kam_hash_table* table);

// The entry of KEY, or NULL.  When absent and CREATE, a new entry is made
// (with COPY the key is first copied into the table memory).  Lookups never
// allocate.
kam_hash_entry* kam_hash_find(kam_hash_table* table, const char* key, bool create, bool copy);
// The entry made for KEY (hash HASH, LENGTH characters), absent from the
// table, at the head of bucket SLOT's chain; NULL when it cannot be made.
kam_hash_entry* _kam_hash_insert_at(kam_hash_table* table, const char* key, uint64_t hash,
                                    size_t length, uint32_t slot, bool copy);
// The first entry of bucket SLOT's chain of hash HASH that MATCH (a
// callable taking the entry) accepts, or NULL.
template <typename Match>
inline kam_hash_entry* kam_hash_probe(const kam_hash_table* table, uint32_t slot, uint64_t hash,
                                      Match&& match) {
  for (kam_hash_entry* e = table->buckets[slot]; e != nullptr; e = e->next)
    if (e->hash == hash && match(e)) return e;
  return nullptr;
}
// The lookup of KEY (hash HASH, LENGTH characters) in bucket SLOT: inline,
// as the intake of every symbol asks; only a new entry is made out of line.
inline kam_hash_entry* _kam_hash_find_in_slot(kam_hash_table* table, const char* key,
                                              uint64_t hash, size_t length, uint32_t slot,
                                              bool create, bool copy) {
  if (kam_hash_entry* e = kam_hash_probe(
          table, slot, hash, [key](const kam_hash_entry* e) { return strcmp(e->string, key) == 0; }))
    return e;
  return create ? _kam_hash_insert_at(table, key, hash, length, slot, copy) : nullptr;
}
// The same for a key whose hash (kam_hash_string) and length are known: a
// name found before in another table is not hashed again.
inline kam_hash_entry* kam_hash_find_hashed(kam_hash_table* table, const char* key, uint64_t hash,
                                            size_t length, bool create, bool copy) {
  return _kam_hash_find_in_slot(table, key, hash, length, kam_hash_slot(table, hash), create,
                                copy);
}
// The bucket of HASH given SLOT, found in a table of SLOT_OF buckets
// (kam_hash_prefetch_slot): found again when the table has grown since
// (rare: tables are sized ahead of big inputs), or when SLOT_OF is 0.
inline uint32_t kam_hash_slot_found(const kam_hash_table* table, uint64_t hash, uint32_t slot,
                                    uint32_t slot_of) {
  return __builtin_expect(slot_of == table->bucket_count, 1) ? slot : kam_hash_slot(table, hash);
}
// The same lookup for a key whose bucket is known too, as for
// kam_hash_slot_found.
inline kam_hash_entry* kam_hash_find_hashed_at(kam_hash_table* table, const char* key,
                                               uint64_t hash, size_t length, uint32_t slot,
                                               uint32_t slot_of, bool create, bool copy) {
  return _kam_hash_find_in_slot(table, key, hash, length,
                                kam_hash_slot_found(table, hash, slot, slot_of), create, copy);
}
// Moves ENTRY to NEW_KEY (not copied).
void kam_hash_rename(kam_hash_table* table, const char* new_key, kam_hash_entry* entry);
// The same for a table whose keys are hashed by its owner: HASH is NEW_KEY's.
void kam_hash_rename_hashed(kam_hash_table* table, const char* new_key, uint64_t hash,
                            kam_hash_entry* entry);
// Puts NEW_ENTRY in OLD_ENTRY's place in its chain.
void kam_hash_replace(kam_hash_table* table, kam_hash_entry* old_entry,
                      kam_hash_entry* new_entry);
// SIZE bytes of the table's memory (a pointer bump while the current chunk
// has room), or NULL with the out-of-memory error set.
void* _kam_hash_table_alloc_failed();
inline void* kam_hash_table_alloc(kam_hash_table* table, uint64_t size) {
  void* block = chunk_pool_alloc(table->memory, size);
  return block != nullptr ? block : _kam_hash_table_alloc_failed();
}
kam_hash_entry* kam_hash_entry_construct(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* key);

// Visits every entry, bucket by bucket, until VISITOR returns false.  The
// table does not grow during the walk, so the visitor may insert.
using kam_hash_visitor = bool (*)(kam_hash_entry* entry, void* data);
void kam_hash_walk(kam_hash_table* table, kam_hash_visitor visitor, void* data);
// The same walk with VISIT (a callable taking the entry, true to go on)
// called in the walk's own loop; below.
template <typename Visit>
void kam_hash_walk_with(kam_hash_table* table, Visit&& visit);
// The same again, where a walk down a noted order also hands each entry to
// PEEK some way ahead of its visit, once its own lines are in: PEEK asks
// for the records the visit will read through the entry.
template <typename Visit, typename Peek>
void kam_hash_walk_peeking(kam_hash_table* table, Visit&& visit, Peek&& peek);
// Makes room in TABLE's walk order for all its entries; false when there
// is none to be had (the walk then just goes down the chains).
bool _kam_hash_walk_order_room(kam_hash_table* table);
// Notes TABLE's walk order (the order down the chains) from the order its
// entries were made in, which goes through memory rather than all over it:
// only the chains of several entries are followed, among the entries of
// their bucket as the made order met them.  False, with nothing noted,
// when the table keeps no such order or the chains do not match it.
bool _kam_hash_walk_order_from_made(kam_hash_table* table);
void kam_hash_set_default_buckets(uint32_t n);

// Grows the table at once so that COUNT more entries fit without growing
// on the way (one rehash instead of several while a big input comes in).
void kam_hash_reserve(kam_hash_table* table, uint64_t count);
// Cache hints for a coming lookup of a key whose hash (kam_hash_string) is
// HASH: first its bucket slot (the answer is the slot's number), later,
// once the slot is cached, the first entry of its chain, and last the key
// of the entry with that hash.  Hints only: a table that grew meanwhile
// just gets a useless hint.
inline uint32_t kam_hash_prefetch_slot(const kam_hash_table* table, uint64_t hash) {
  const uint32_t slot = kam_hash_slot(table, hash);
  __builtin_prefetch(&table->buckets[slot]);
  return slot;
}
inline void kam_hash_prefetch_chain(const kam_hash_table* table, uint32_t slot) {
  // Tables only grow, so a slot number stays inside the bucket array.
  const kam_hash_entry* head = table->buckets[slot];
  if (head != nullptr) __builtin_prefetch(head);
}
inline void kam_hash_prefetch_key(const kam_hash_table* table, uint32_t slot, uint64_t hash) {
  for (const kam_hash_entry* e = table->buckets[slot]; e != nullptr; e = e->next)
    if (e->hash == hash) {
      __builtin_prefetch(e->string);
      return;
    }
}

// Constructor chaining for an entry type DERIVED that begins with (or
// derives from) the entry type its parent constructor PARENT makes.  INIT sets
// DERIVED's own fields.  Use as the table's make_entry:
//   kam_hash_chain_construct<my_entry, parent_construct, init_my_entry>
template <typename Derived, kam_hash_newfunc Parent, void (*Init)(Derived*)>
kam_hash_entry* kam_hash_chain_construct(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* key) {
  static_assert(std::is_trivially_destructible_v<Derived>);
  if (entry == nullptr) {
    void* block = kam_hash_table_alloc(table, sizeof(Derived));
    if (block == nullptr) return nullptr;
    entry = reinterpret_cast<kam_hash_entry*>(block);
  }
  entry = Parent(entry, table, key);
  if (entry != nullptr) Init(reinterpret_cast<Derived*>(entry));
  return entry;
}

// ---------------------------------------------------------------------------
// String tables: offsets in order of addition, optional sharing of equal
// strings, optional 2- or 4-byte length fields in front of every string.

struct kam_strtab_entry {
  kam_hash_entry root;
  uint64_t index;  // offset of the first character; all ones until placed
  kam_strtab_entry* next_in_order;
};

struct kam_strtab_hash {
  kam_hash_table table;
  uint64_t size;
  kam_strtab_entry* first;
  kam_strtab_entry* last;
  uint8_t length_field_size;  // 0, 2 or 4
};

static_assert(std::is_trivially_destructible_v<kam_strtab_entry>);

constexpr uint64_t KAM_STRTAB_FAILED = ~uint64_t{0};

kam_strtab_hash* _kam_strtab_create();
kam_strtab_hash* _kam_strtab_create_prefixed(bool wide);
kam_hash_entry* _kam_strtab_entry_construct(kam_hash_entry* entry, kam_hash_table* table,
                                            const char* string);
void _kam_strtab_dispose(kam_strtab_hash* tab);
uint64_t _kam_strtab_append(kam_strtab_hash* tab, const char* string, bool share, bool copy);
uint64_t _kam_strtab_total_size(const kam_strtab_hash* tab);
bool _kam_strtab_write(kam* file, kam_strtab_hash* tab);

// The byte stream of _kam_strtab_write handed to SINK piece by piece, length
// fields stored with STORE16/STORE32; stops with false when SINK does.
using kam_strtab_sink = bool (*)(const void* bytes, uint64_t count, void* data);
bool _kam_strtab_emit(const kam_strtab_hash* tab, kam_slot::store16 store16,
                      kam_slot::store32 store32, kam_strtab_sink sink, void* data);

// ---------------------------------------------------------------------------
// The walk.

namespace kam_hash_walking {

// Asks for the lines of an entry of SIZE bytes at P, up to the third (an
// entry lies at any 8-byte boundary: one of 160 bytes always spans three,
// and the visitors read its flags past the first hundred bytes).
inline void prefetch_entry(const void* p, uint32_t size) {
  const char* c = static_cast<const char*>(p);
  __builtin_prefetch(c);
  __builtin_prefetch(c + 64);
  if (size > 128) __builtin_prefetch(c + 128);
}

// Below this many entries a walk down the chains is as quick as any.
constexpr uint32_t kOrderLeast = 1024;

// Goes down the chains from bucket FIRST on, starting with entry E of that
// bucket.  With NOTE the entries visited are noted, for as long as the
// table stays as it was.
template <typename Visit>
bool chains(kam_hash_table* table, uint32_t first, kam_hash_entry* e, Visit& visit, bool note) {
  const uint64_t changes = table->changes;
  uint32_t noted = 0;
  // (The table is frozen: its buckets stay where they are.)
  kam_hash_entry* const* const buckets = table->buckets;
  const uint32_t count = table->bucket_count;
  // Entries lie wherever they were made: the heads of the chains a few
  // buckets on are fetched (the lines the visitors read) while the visitor
  // works on this one, and once they are in, half as far on, the entries
  // behind them.  The last stretch of buckets asks for none.
  constexpr uint32_t ahead = 32;
  const uint32_t size = table->entry_size;
  const uint32_t asking_end = count > ahead ? count - ahead : 0;
  const auto ask_ahead = [&](uint32_t i) {
    if (const kam_hash_entry* later = buckets[i + ahead]) prefetch_entry(later, size);
    const kam_hash_entry* sooner = buckets[i + ahead / 2];
    if (sooner != nullptr && sooner->next != nullptr) prefetch_entry(sooner->next, size);
  };
  // Goes down the chain from C; false when the visitor ends the walk.
  const auto down = [&](kam_hash_entry* c) {
    for (; c != nullptr; c = c->next) {
      if (note) {
        if (noted < table->walk_order_room)
          table->walk_order[noted++] = c;
        else
          note = false;
      }
      if (!visit(c)) return false;
      if (table->changes != changes) note = false;
    }
    return true;
  };
  bool go_on = true;
  uint32_t i = first;
  if (i < count) {
    if (i < asking_end) ask_ahead(i);
    go_on = down(e);
    i++;
  }
  for (; go_on && i < asking_end; i++) {
    ask_ahead(i);
    go_on = down(buckets[i]);
  }
  for (; go_on && i < count; i++) go_on = down(buckets[i]);
  // Only a walk to the end over a table that stayed as it was leaves an
  // order to go by.
  if (note && go_on && noted == table->entry_count) {
    table->walk_order_count = noted;
    table->walk_order_changes = changes;
    table->walk_slots_known = 0;
  }
  return go_on;
}

// Runs down the noted order, handing each entry to PEEK half the asking
// distance before its visit.  Should the visitor change the table, the walk
// goes on down the chains from where it stands, as a walk down the chains
// would have.
template <typename Visit, typename Peek>
void noted(kam_hash_table* table, Visit& visit, Peek& peek) {
  const uint64_t changes = table->changes;
  kam_hash_entry* const* p = table->walk_order;
  kam_hash_entry* const* const end = p + table->walk_order_count;
  // Each entry is asked for (all the lines the visitors read) some way
  // ahead of its visit: the first ones before the walk, the others while
  // the walk is that far behind them, so the last stretch asks for none.
  constexpr uint32_t ahead = 12;
  const uint32_t size = table->entry_size;
  constexpr uint32_t peek_ahead = ahead / 2;
  const uint32_t lead = table->walk_order_count < ahead ? table->walk_order_count : ahead;
  for (uint32_t k = 0; k < lead; k++) prefetch_entry(p[k], size);
  for (uint32_t k = 0; k < lead && k < peek_ahead; k++) peek(p[k]);
  kam_hash_entry* const* const asking_end = end - lead;
  // Visits E; false when the walk down the order ends there.
  const auto visit_one = [&](kam_hash_entry* e) {
    // Its hash as it is before the visit: should the visitor rename it, the
    // walk goes on from the bucket it was in.  (The table is frozen, so
    // the bucket count stays.)
    const uint64_t hash = e->hash;
    if (!visit(e)) return false;
    if (__builtin_expect(table->changes == changes, 1)) return true;
    chains(table, kam_hash_slot(table, hash), e->next, visit, false);
    return false;
  };
  for (; p < asking_end; p++) {
    prefetch_entry(p[ahead], size);
    peek(p[peek_ahead]);
    if (!visit_one(*p)) return;
  }
  for (; p < end; p++) {
    if (end - p > peek_ahead) peek(p[peek_ahead]);
    if (!visit_one(*p)) return;
  }
}

}  // namespace kam_hash_walking

// Keeps TABLE frozen for its scope, as a walk over it does, so that an
// insertion by the walker cannot move the chains under it.  A scope nested
// in another one leaves the table frozen for the outer one.
class kam_hash_freeze_scope {
 public:
  explicit kam_hash_freeze_scope(kam_hash_table* table) : table_(table) {
    table->frozen = 1;
    table->walk_depth++;
  }
  ~kam_hash_freeze_scope() {
    table_->walk_depth--;
    if (table_->walk_depth == 0) table_->frozen = 0;
  }
  kam_hash_freeze_scope(const kam_hash_freeze_scope&) = delete;
  kam_hash_freeze_scope& operator=(const kam_hash_freeze_scope&) = delete;
  bool outermost() const { return table_->walk_depth == 1; }

 private:
  kam_hash_table* table_;
};

template <typename Visit>
void kam_hash_walk_with(kam_hash_table* table, Visit&& visit);

// Visits the entries of TABLE, as kam_hash_walk_with does, for a visitor
// whose visits do not depend on their order: where the table keeps the
// order its entries were made in, in that order, which goes through memory
// (the walk down the chains goes all over it, and on a large table most of
// its time is spent waiting for entries).  Entries made meanwhile may go
// unvisited.
template <typename Visit>
void kam_hash_walk_any_order_with(kam_hash_table* table, Visit&& visit) {
  if (!table->keep_made_order || table->made_order_broken ||
      table->made_count != table->entry_count || table->walk_depth != 0) {
    kam_hash_walk_with(table, visit);
    return;
  }
  const kam_hash_freeze_scope frozen(table);
  const uint32_t count = table->made_count;
  constexpr uint32_t ahead = 8;
  const uint32_t size = table->entry_size;
  for (uint32_t k = 0; k < count; k++) {
    // (Read again at each step: a visitor may make entries, and the list
    // move.)
    kam_hash_entry* const* made = table->made_order;
    if (k + ahead < count) kam_hash_walking::prefetch_entry(made[k + ahead], size);
    if (!visit(made[k])) return;
  }
}

template <typename Visit, typename Peek>
void kam_hash_walk_peeking(kam_hash_table* table, Visit&& visit, Peek&& peek) {
  // Frozen for the whole walk.  A walk nested in another one neither uses
  // nor notes an order.
  const kam_hash_freeze_scope frozen(table);
  const bool outermost = frozen.outermost();
  if (outermost && table->keep_walk_order &&
      table->entry_count >= kam_hash_walking::kOrderLeast) {
    if (table->walk_order != nullptr && table->walk_order_changes == table->changes &&
        table->walk_order_count == table->entry_count) {
      kam_hash_walking::noted(table, visit, peek);
    } else if (_kam_hash_walk_order_from_made(table)) {
      kam_hash_walking::noted(table, visit, peek);
    } else {
      table->walk_order_count = 0;
      const bool note = _kam_hash_walk_order_room(table);
      kam_hash_walking::chains(table, 0, table->bucket_count != 0 ? table->buckets[0] : nullptr,
                               visit, note);
    }
  } else if (table->bucket_count != 0) {
    kam_hash_walking::chains(table, 0, table->buckets[0], visit, false);
  }
}

template <typename Visit>
void kam_hash_walk_with(kam_hash_table* table, Visit&& visit) {
  kam_hash_walk_peeking(table, visit, [](const kam_hash_entry*) {});
}
