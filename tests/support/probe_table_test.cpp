// Open-addressing hash table: prime sizes, division-free remainders,
// insert/find/delete/expand, visits and resets, and the three hashes.
#include "support/probe_table.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/child_process.h"

namespace {

// Expected values from a separate model of the hash algorithms (lookup2
// mixing, the multiply-by-67 string hash) computed outside this code.
TEST(ProbeHashes, StringHash) {
  struct {
    const char* s;
    uint32_t h;
  } cases[] = {
      {"", 0x00000000u},
      {"abc", 0xFFFEE375u},
      {"_start", 0x59ECB353u},
      {"\xe9t\xe9", 0x00083979u},
      {"a much longer symbol name, with punctuation!", 0x899C9579u},
  };
  // The row with bytes of 0xe9 holds only if characters are taken as unsigned; sign extension
  // would give another value where char is signed.
  for (const auto& c : cases) EXPECT_EQ(probe_table_string_hash(c.s), c.h) << c.s;
  EXPECT_TRUE(probe_table_string_equal("abc", "abc"));
  EXPECT_FALSE(probe_table_string_equal("abc", "abd"));
}

// The pointers are made from plain integers and only hashed, never followed. The rows with bits
// above the low 32 show that the upper half of the address is covered as well.
TEST(ProbeHashes, PointerHash) {
  struct {
    uint64_t p;
    uint32_t h;
  } cases[] = {
      {0x0ull, 0x07383ED5u},
      {0x1ull, 0xF20C6A94u},
      {0x10ull, 0xA1581E2Eu},
      {0x7fffdeadbeefull, 0xB1B7B3D0u},
      {0xffffffffffffffffull, 0x067E92F9u},
      {0x123456789abcdef0ull, 0x694DD297u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_table_pointer_hash(reinterpret_cast<const void*>(c.p)), c.h) << std::hex << c.p;
  int x, y;
  EXPECT_TRUE(probe_table_pointer_equal(&x, &x));
  EXPECT_FALSE(probe_table_pointer_equal(&x, &y));
  // The default names must refer to the very same functions, not merely to equivalent ones.
  EXPECT_EQ(default_pointer_hash, &probe_table_pointer_hash);
  EXPECT_EQ(default_pointer_equal, &probe_table_pointer_equal);
}

// lookup2 works through 12 bytes at a time, so lengths 11, 12 and 13 lie on either side of a full
// block. The two "abc" rows differ only in the starting value, which must change the result.
TEST(ProbeHashes, BufferHash) {
  struct {
    const char* bytes;
    uint64_t len;
    uint32_t init;
    uint32_t h;
  } cases[] = {
      {"", 0, 0x0u, 0xBD49D10Du},
      {"abc", 3, 0x0u, 0x251E4793u},
      {"abc", 3, 0x12345678u, 0x4648DCCAu},
      {"0123456789a", 11, 0x7u, 0xA67EEB93u},
      {"0123456789ab", 12, 0x0u, 0x92F31AD0u},
      {"0123456789abc", 13, 0x1u, 0x8FDB0577u},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
       23, 0xffffffffu, 0x1C13025Cu},
  };
  for (const auto& c : cases) EXPECT_EQ(buffer_mix_hash(c.bytes, c.len, c.init), c.h) << c.len;
  unsigned char seq[40];
  for (int i = 0; i < 40; ++i) seq[i] = static_cast<unsigned char>(i);
  // Forty bytes make three full blocks of 12 and a tail of 4.
  EXPECT_EQ(buffer_mix_hash(seq, 40, 0xdeadbeefu), 0xBF00519Du);
}

TEST(ProbePrimes, RemaindersAreExact) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (const probe_prime_row& r : probe_table_primes) {
    // Besides random values these are the places where a rounded reciprocal would go wrong first:
    // right around the prime and near the ends of the 32-bit range. Even for the largest prime,
    // 4294967291, prime + 1 still fits in 32 bits.
    std::vector<uint32_t> xs = {0, 1, r.prime - 1, r.prime, r.prime + 1, 0xffffffffu, 0xfffffffeu,
                                0x80000000u, 0x7fffffffu};
    for (int i = 0; i < 3000; ++i) xs.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t x : xs) {
      ASSERT_EQ(probe_table_mod(x, r.prime, r.inv, r.shift), x % r.prime) << r.prime << " " << x;
      // Each row also serves the modulus prime - 2, with an inverse of its own but the same shift.
      ASSERT_EQ(probe_table_mod(x, r.prime - 2, r.inv_m2, r.shift), x % (r.prime - 2))
          << r.prime << " " << x;
    }
  }
}

// A request that equals a prime gets that prime and one more gets the next row: 13 stays 13, but
// 14 gives 31.
TEST(ProbePrimes, SmallestPrimeAtOrAbove) {
  struct {
    uint64_t n;
    uint32_t prime;
  } cases[] = {{0, 7},     {7, 7},         {8, 13},           {13, 13},         {14, 31},
               {128, 251}, {131072, 262139}, {2147483648u, 4294967291u}, {4294967291u, 4294967291u}};
  for (const auto& c : cases) EXPECT_EQ(probe_table_primes[probe_table_prime_index(c.n)].prime, c.prime) << c.n;

  // One above the largest prime cannot be served and ends the process, so the call is made in a
  // child; its status is 128 plus the signal number.
  auto r = vktest::run_in_child([] {
    probe_table_create(4294967292ull, probe_table_string_hash, probe_table_string_equal, nullptr);
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "Cannot find prime bigger than 4294967292\n");
}

// Elements are pointers to ints; the hash is the value itself so tests can
// steer slots.
uint32_t int_hash(const void* e) { return static_cast<uint32_t>(*static_cast<const int*>(e)); }
// Compares the values and not the addresses, so a different int with the same value finds the
// stored element.
int int_equal(const void* a, const void* b) { return *static_cast<const int*>(a) == *static_cast<const int*>(b); }

// Collects released values in call order. It is shared by the tests, so those that compare it
// clear it first.
std::vector<int> released;
void record_release(void* e) { released.push_back(*static_cast<int*>(e)); }

// Owns the table and destroys it at the end of the scope. With record_release set, destruction
// reads the stored ints, so they must be declared before the table. A copy would destroy the same
// table twice.
struct int_table {
  probe_table* t;
  explicit int_table(uint64_t size, probe_release_fn rel = nullptr)
      : t(probe_table_create(size, int_hash, int_equal, rel)) {}
  ~int_table() { probe_table_destroy(t); }
  void** insert(int* e) {
    // For a new element the slot comes back empty and the caller has to store the pointer; for an
    // equal element already present the slot is left as it is.
    void** slot = probe_table_locate(t, e, PROBE_MAY_ADD);
    if (slot && !*slot) *slot = e;
    return slot;
  }
};

TEST(ProbeTable, CreationSizes) {
  for (auto [want, got] : {std::pair<uint64_t, uint64_t>{0, 7}, {7, 7}, {8, 13}}) {
    int_table t(want);
    EXPECT_EQ(probe_table_capacity(t.t), got);
    EXPECT_EQ(probe_table_live_count(t.t), 0u);
  }
}

// The table grows before an insertion once three times the size is no more than four times the
// used slots. With 5 used, 21 > 20 and the sixth fits; with 6 used, 21 <= 24 and it grows. Twice
// the 6 live elements is 12, and the next prime is 13.
TEST(ProbeTable, SeventhInsertionExpandsSevenSlots) {
  int v[7] = {1, 2, 3, 4, 5, 6, 7};
  int_table t(7);
  for (int i = 0; i < 6; ++i) t.insert(&v[i]);
  EXPECT_EQ(probe_table_capacity(t.t), 7u);
  t.insert(&v[6]);
  EXPECT_EQ(probe_table_capacity(t.t), 13u);
  EXPECT_EQ(probe_table_live_count(t.t), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(probe_table_lookup(t.t, &v[i]), &v[i]);
}

// Both 10 and 23 leave remainder 10 for 13 slots, so the second element has to probe on from the
// first one's slot.
TEST(ProbeTable, DeletedSlotIsReused) {
  int a = 10, b = 23;  // same start slot in 13 slots
  int_table t(13);
  void** sa = t.insert(&a);
  t.insert(&b);
  EXPECT_EQ(t.t->used_count, 2u);
  released.clear();
  probe_table_set_callbacks(t.t, int_hash, int_equal, record_release, nullptr, nullptr, nullptr);
  probe_table_drop(t.t, &a);
  EXPECT_EQ(released, std::vector<int>{10});
  // A dropped element leaves a mark instead of an empty slot; an empty one would end the search
  // for 23 too early.
  EXPECT_EQ(t.t->deleted_count, 1u);
  EXPECT_EQ(probe_table_lookup(t.t, &a), nullptr);
  EXPECT_EQ(probe_table_lookup(t.t, &b), &b);  // found past the deleted mark
  EXPECT_EQ(t.insert(&a), sa);
  // Marks are part of used_count, so taking a marked slot back leaves it at 2 and only lowers
  // deleted_count.
  EXPECT_EQ(t.t->used_count, 2u);
  EXPECT_EQ(t.t->deleted_count, 0u);

  // Dropping an element that is not stored changes nothing.
  int absent = 36;
  released.clear();
  // 36 leaves remainder 10 as well, so the search meets a stored element that is not equal before
  // it can tell that 36 is absent.
  probe_table_drop(t.t, &absent);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(t.t->deleted_count, 0u);
  probe_table_set_callbacks(t.t, int_hash, int_equal, nullptr, nullptr, nullptr, nullptr);
}

TEST(ProbeTable, DeletedMarksCountTowardsTheLoadLimit) {
  int v[20];
  for (int i = 0; i < 20; ++i) v[i] = i + 100;
  int_table t(13);
  for (int i = 0; i < 5; ++i) t.insert(&v[i]);
  // All five slots stay in used_count as marks even though no element is live any more.
  for (int i = 0; i < 5; ++i) probe_table_drop(t.t, &v[i]);
  t.insert(&v[5]);  // used_count 5: 39 > 20, no expansion
  EXPECT_EQ(probe_table_capacity(t.t), 13u);
  EXPECT_EQ(t.t->used_count, 6u);
  t.insert(&v[0]);  // takes its own deleted slot back
  EXPECT_EQ(t.t->used_count, 6u);
  // Of the five marks, one was taken back by 100, whose start slot is 100 % 13 = 9.
  EXPECT_EQ(t.t->deleted_count, 4u);

  // Bring used_count to 10 with 3 live elements: the next insertion cleans
  // the table at the same size.
  int_table u(13);
  for (int i = 0; i < 10; ++i) u.insert(&v[i]);
  for (int i = 0; i < 7; ++i) probe_table_drop(u.t, &v[i]);
  ASSERT_EQ(u.t->used_count, 10u);
  ASSERT_EQ(probe_table_live_count(u.t), 3u);
  // Ten used slots reach the limit, as 39 <= 40. Only 3 elements are live, so the slots are
  // rebuilt at 13 without the marks, and the new element brings used_count to 4.
  u.insert(&v[15]);
  EXPECT_EQ(probe_table_capacity(u.t), 13u);
  EXPECT_EQ(u.t->deleted_count, 0u);
  EXPECT_EQ(u.t->used_count, 4u);
  for (int i = 7; i < 10; ++i) EXPECT_EQ(probe_table_lookup(u.t, &v[i]), &v[i]);
}

int count_visit(void** slot, void* arg) {
  // The values 0 and 1 stand for an empty and a deleted slot, so a visitor must be given neither.
  EXPECT_GT(reinterpret_cast<uintptr_t>(*slot), 1u);
  ++*static_cast<int*>(arg);
  // A nonzero result asks for the visit to go on.
  return 1;
}

// Returns 0 at the second element, which ends the visit there.
int stop_at_two(void**, void* arg) { return ++*static_cast<int*>(arg) < 2; }

TEST(ProbeTable, VisitShrinksSparseTables) {
  int v[10];
  int_table t(251);
  for (int i = 0; i < 10; ++i) {
    v[i] = i * 1000;
    t.insert(&v[i]);
  }
  int n = 0;
  // The raw visit leaves the slots where they are, even in a sparse table.
  probe_table_visit_raw(t.t, count_visit, &n);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(probe_table_capacity(t.t), 251u);
  n = 0;
  // This form resizes a sparse table first: twice the 10 live elements is 20, and the next prime
  // is 31. Slot pointers taken before such a visit may therefore no longer be valid.
  probe_table_visit(t.t, count_visit, &n);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(probe_table_capacity(t.t), 31u);
  n = 0;
  probe_table_visit(t.t, stop_at_two, &n);
  EXPECT_EQ(n, 2);
}

TEST(ProbeTable, EmptyLookupCountsOneSearch) {
  int_table t(0);
  int x = 5;
  EXPECT_EQ(probe_table_lookup(t.t, &x), nullptr);
  // A lookup that meets an empty slot at once counts as a search but not as a collision, so the
  // ratio is 0 / 1.
  EXPECT_EQ(t.t->searches, 1u);
  EXPECT_EQ(t.t->collisions, 0u);
  EXPECT_EQ(probe_table_collision_ratio(t.t), 0.0);
}

TEST(ProbeTable, ResetShrinksOnlyHugeTables) {
  int v[3] = {1, 2, 3};
  released.clear();
  int_table big(262139, record_release);
  for (int& e : v) big.insert(&e);
  big.t->searches = 0;
  probe_table_reset(big.t);
  EXPECT_EQ(probe_table_capacity(big.t), 251u);
  // Row 5 of the prime table, counted from 0, is 251.
  EXPECT_EQ(big.t->prime_index, 5u);
  EXPECT_EQ(big.t->used_count, 0u);
  // The elements are released even though the slot array is replaced by a smaller one.
  EXPECT_EQ(released.size(), 3u);
  EXPECT_EQ(big.t->searches, 0u);  // statistics kept, not cleared

  // This is the prime just below 262139 in the table, so the two cases bracket the size above
  // which a reset shrinks. Here the capacity stays and only the contents go.
  int_table mid(131071);
  mid.insert(&v[0]);
  probe_table_reset(mid.t);
  EXPECT_EQ(probe_table_capacity(mid.t), 131071u);
  EXPECT_EQ(probe_table_lookup(mid.t, &v[0]), nullptr);
}

TEST(ProbeTable, DestroyReleasesFromTheLastSlot) {
  int v[4] = {1, 2, 3, 4};  // slots 1..4 in a 7-slot table
  released.clear();
  probe_table* t = probe_table_create(7, int_hash, int_equal, record_release);
  // Four elements stay under the load limit of 7 slots, so no expansion moves them out of their
  // start slots.
  for (int& e : v) *probe_table_locate(t, &e, PROBE_MAY_ADD) = &e;
  probe_table_destroy(t);
  // The slots are walked from the highest down, so the release order is the reverse of the slot
  // order.
  EXPECT_EQ(released, (std::vector<int>{4, 3, 2, 1}));
}

// Strings through every size up to tens of thousands of elements, against a
// standard set as the model.
TEST(ProbeTable, StringsAcrossManyExpansions) {
  probe_table* t = probe_table_create_quiet(0, probe_table_string_hash, probe_table_string_equal, nullptr);
  ASSERT_NE(t, nullptr);
  const int n = 40000;
  std::vector<std::string> keys;
  keys.reserve(n);
  // Every third name gets a suffix, which varies the lengths. The largest product, 39999 * 7919,
  // still fits in an int.
  for (int i = 0; i < n; ++i) keys.push_back("sym_" + std::to_string(i * 7919) + (i % 3 ? "" : ".text"));
  std::vector<uint64_t> sizes;
  // The table stores pointers into these strings, so all keys are built before the first insertion
  // and the vector is not changed afterwards.
  for (auto& k : keys) {
    void** slot = probe_table_locate(t, k.c_str(), PROBE_MAY_ADD);
    ASSERT_NE(slot, nullptr);
    // The keys are all different, so a filled slot here would mean that two unequal names were
    // taken for the same one.
    ASSERT_EQ(*slot, nullptr);
    *slot = k.data();
    // Notes each capacity once, when it first appears, so the length of the list tells how many
    // sizes the table went through.
    if (sizes.empty() || sizes.back() != t->size) sizes.push_back(t->size);
  }
  EXPECT_EQ(probe_table_live_count(t), static_cast<uint64_t>(n));
  EXPECT_GE(sizes.size(), 10u);  // 7, 13, 31, ... 131071
  for (auto& k : keys) {
    std::string copy = k;  // equal, not identical
    ASSERT_EQ(probe_table_lookup(t, copy.c_str()), k.data());
  }
  // Drop every other key; the rest stay reachable past the deleted marks.
  std::unordered_set<std::string> model(keys.begin(), keys.end());
  // Even positions are dropped and odd ones stay, which leaves 20000 live elements among as many
  // marks.
  for (int i = 0; i < n; i += 2) {
    probe_table_drop(t, keys[i].c_str());
    model.erase(keys[i]);
  }
  EXPECT_EQ(probe_table_live_count(t), model.size());
  for (int i = 0; i < n; ++i) {
    void* found = probe_table_lookup(t, keys[i].c_str());
    ASSERT_EQ(found != nullptr, model.count(keys[i]) == 1) << keys[i];
  }
  EXPECT_LT(probe_table_collision_ratio(t), 2.0);
  // Everything already stored is found, not added.
  for (int i = 1; i < n; i += 2) {
    void** slot = probe_table_locate(t, keys[i].c_str(), PROBE_MAY_ADD);
    // PROBE_MAY_ADD must not make a second entry for a stored key: the slot returned already holds
    // the original pointer.
    ASSERT_EQ(*slot, keys[i].data());
  }
  int visited = 0;
  probe_table_visit(t, count_visit, &visited);
  EXPECT_EQ(visited, n / 2);
  probe_table_destroy(t);
}

// Allocation through a caller argument; the record and the slot arrays are
// all given back through the same function.
struct arena_counts {
  // Counts granted requests only. Once it equals fail_after it stops moving, so every later
  // request is refused too.
  int allocs = 0;
  int frees = 0;
  // The default of -1 never equals a count, so nothing is refused.
  int fail_after = -1;  // refuse the allocation with this index
};

// Receives the caller's argument first, which is how the counts are reached without a global.
void* counted_calloc(void* arg, size_t count, size_t size) {
  auto* a = static_cast<arena_counts*>(arg);
  if (a->allocs == a->fail_after) return nullptr;
  a->allocs++;
  return calloc(count, size);
}

void counted_free(void* arg, void* p) {
  static_cast<arena_counts*>(arg)->frees++;
  free(p);
}

TEST(ProbeTable, ArgumentAllocatorsAndFailures) {
  arena_counts a;
  probe_table* t = probe_table_create_arg(7, int_hash, int_equal, nullptr, &a, counted_calloc, counted_free);
  ASSERT_NE(t, nullptr);
  int v[50];
  for (int i = 0; i < 50; ++i) {
    v[i] = i * 3;
    *probe_table_locate(t, &v[i], PROBE_MAY_ADD) = &v[i];
  }
  int allocs = a.allocs;
  EXPECT_GT(allocs, 3);
  // Two blocks are still held, the record and the current slot array; each expansion allocated one
  // array and gave one back.
  EXPECT_EQ(a.frees, allocs - 2);  // every old slot array went back

  // A failed expansion leaves the table as it was and returns NULL.
  a.fail_after = a.allocs;
  uint64_t size = t->size;
  int more[60];
  void** slot = nullptr;
  int i = 0;
  // Runs until the load limit asks for a larger slot array, which is refused. At that point i is
  // the number of extra elements stored, and more[i] is not in the table.
  for (; i < 60; ++i) {
    more[i] = 1000 + i;
    slot = probe_table_locate(t, &more[i], PROBE_MAY_ADD);
    if (!slot) break;
    *slot = &more[i];
  }
  ASSERT_EQ(slot, nullptr);
  EXPECT_EQ(t->size, size);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(probe_table_lookup(t, &v[k]), &v[k]);
  // Stops before i, as the element whose insertion failed was never stored.
  for (int k = 0; k < i; ++k) EXPECT_EQ(probe_table_lookup(t, &more[k]), &more[k]);
  a.fail_after = -1;
  probe_table_destroy(t);
  // Equal counts show that the record itself was also given back through the caller's function,
  // and not just the slot arrays.
  EXPECT_EQ(a.allocs, a.frees);

  // Creation whose slot array cannot be had gives the record back.
  arena_counts b;
  // Request 0, the record, is granted and request 1, the slot array, is refused. The record then
  // has to be freed before NULL is returned, hence one allocation and one free.
  b.fail_after = 1;
  EXPECT_EQ(probe_table_create_arg(7, int_hash, int_equal, nullptr, &b, counted_calloc, counted_free), nullptr);
  EXPECT_EQ(b.allocs, 1);
  EXPECT_EQ(b.frees, 1);
}

void* record_calloc(size_t count, size_t size) { return calloc(count, size); }
// Ignores the size it is given and always allocates pointer-sized slots. A separate function from
// record_calloc lets the test tell which of the two the table keeps.
void* slot_calloc(size_t count, size_t size) { return calloc(count + 0 * size, sizeof(void*)); }

TEST(ProbeTable, SplitAllocators) {
  probe_table* t = probe_table_create_split(20, int_hash, int_equal, nullptr, record_calloc, slot_calloc, free);
  ASSERT_NE(t, nullptr);
  // The table remembers the slot allocator, not the one that made its record.
  EXPECT_EQ(t->alloc_fn, &slot_calloc);
  EXPECT_EQ(t->size, 31u);
  int x = 4;
  *probe_table_locate(t, &x, PROBE_MAY_ADD) = &x;
  // These variants trust the caller's hash, so it must be what int_hash would return; for the
  // value 4 that is 4, and the element sits in slot 4 of 31.
  EXPECT_EQ(probe_table_lookup_hashed(t, &x, 4), &x);
  EXPECT_EQ(probe_table_locate_hashed(t, &x, 4, PROBE_NO_ADD), &t->slots[4]);
  probe_table_drop_hashed(t, &x, 4);
  EXPECT_EQ(probe_table_live_count(t), 0u);
  probe_table_destroy(t);
}

TEST(ProbeTable, VacateSlot) {
  int v[2] = {3, 4};
  released.clear();
  int_table t(7, record_release);
  void** s = t.insert(&v[0]);
  t.insert(&v[1]);
  // The slot pointer is still valid because the second insertion did not expand the table; an
  // expansion would have moved the slots.
  probe_table_vacate_slot(t.t, s);
  EXPECT_EQ(released, std::vector<int>{3});
  EXPECT_EQ(probe_table_live_count(t.t), 1u);

  // Each round misuses the call in one way and must abort, so it runs in a child of its own.
  for (int which = 0; which < 3; ++which) {
    auto r = vktest::run_in_child([which] {
      int e = 3;
      probe_table* p = probe_table_create(7, int_hash, int_equal, nullptr);
      void** slot = probe_table_locate(p, &e, PROBE_MAY_ADD);
      *slot = &e;
      // The element 3 went into slot 3, so slot 0 has never been filled.
      if (which == 0) probe_table_vacate_slot(p, &p->slots[0]);  // empty slot
      probe_table_vacate_slot(p, slot);
      // The call before this one succeeded and left a deleted mark, which the second call must
      // refuse.
      if (which == 1) probe_table_vacate_slot(p, slot);  // already deleted
      // With 7 slots the valid indexes are 0 to 6, so this pointer is one past the end.
      if (which == 2) probe_table_vacate_slot(p, p->slots + 7);  // outside
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << which;
  }
}

}  // namespace
