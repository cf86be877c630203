// Splay-tree map: ordered traversal, neighbours, replacement, deletion,
// deep trees, custom allocators and disposal.
#include "support/splay_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/alloc.h"

namespace {

using key = splay_map_key;

// Both lists live as long as the test program and only grow through the two callbacks below, so a
// test that checks them clears the ones it uses before its first put.
std::vector<uintptr_t> released_keys, released_values;
void rel_key(uintptr_t k) { released_keys.push_back(k); }
void rel_value(uintptr_t v) { released_values.push_back(v); }

// Walk callback whose ARG is the key vector to append to. It returns 0 because any other value
// would end the walk early.
int collect(splay_map_node* n, void* arg) {
  static_cast<std::vector<key>*>(arg)->push_back(n->key);
  return 0;
}

// The walk's result is checked here as well, so a walk that stops early fails the calling test
// even if the keys gathered so far look right.
std::vector<key> keys_in_order(splay_map* m) {
  std::vector<key> out;
  EXPECT_EQ(splay_map_walk(m, collect, &out), 0);
  return out;
}

// Checks the order invariant over the whole tree without recursion.
bool ordered(splay_map* m) {
  std::vector<key> k = keys_in_order(m);
  // Starts at 1 so that each key is compared with the one before it, and maps of no or one key
  // pass. A compare of 0 also fails, since a key may appear only once.
  for (size_t i = 1; i < k.size(); ++i)
    if (m->compare(k[i - 1], k[i]) >= 0) return false;
  return true;
}

// Every operation has to accept a map without a root. The walk is given a null argument, which
// works only because collect is never called when there are no nodes.
TEST(SplayMap, EmptyMap) {
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, nullptr);
  EXPECT_EQ(splay_map_get(m, 1), nullptr);
  EXPECT_EQ(splay_map_before(m, 1), nullptr);
  EXPECT_EQ(splay_map_after(m, 1), nullptr);
  EXPECT_EQ(splay_map_min(m), nullptr);
  EXPECT_EQ(splay_map_max(m), nullptr);
  EXPECT_EQ(splay_map_walk(m, collect, nullptr), 0);
  splay_map_erase(m, 1);
  splay_map_dispose(m);
}

// The second put of 5 hands the old key 5 and the old value 50 to the release functions and keeps
// the node count at two. Disposal then releases the pairs 3/30 and 5/51, which makes three
// releases of each kind.
TEST(SplayMap, PutReplacesKeyAndValueInPlace) {
  released_keys.clear();
  released_values.clear();
  splay_map* m = splay_map_make(splay_map_compare_ints, rel_key, rel_value);
  splay_map_put(m, 5, 50);
  splay_map_put(m, 3, 30);
  splay_map_node* n = splay_map_put(m, 5, 51);
  EXPECT_EQ(n, m->root);
  EXPECT_EQ(n->value, 51u);
  EXPECT_EQ(released_keys, std::vector<uintptr_t>{5});
  EXPECT_EQ(released_values, std::vector<uintptr_t>{50});
  EXPECT_EQ(keys_in_order(m), (std::vector<key>{3, 5}));
  splay_map_dispose(m);
  EXPECT_EQ(released_keys.size(), 3u);
  EXPECT_EQ(released_values.size(), 3u);
}

// Key 1 is the first one put and so the farthest from the later insertions. The lookup must bring
// it to the root without losing or reordering any of the other 999.
TEST(SplayMap, AscendingInsertionsThenLookupOfTheSmallest) {
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, nullptr);
  for (int i = 1; i <= 1000; ++i) splay_map_put(m, i, i * 2);
  splay_map_node* n = splay_map_get(m, 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, m->root);
  EXPECT_EQ(n->value, 2u);
  std::vector<key> k = keys_in_order(m);
  ASSERT_EQ(k.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(k[i], static_cast<key>(i + 1));
  EXPECT_EQ(splay_map_min(m)->key, 1u);
  EXPECT_EQ(splay_map_max(m)->key, 1000u);
  splay_map_dispose(m);
}

// Neighbours are strict: for 30, which is present, they are 20 and 40 and not 30 itself, and for
// the absent 15 they are 10 and 20. Zero can stand for no neighbour because no key in the map is
// 0.
TEST(SplayMap, Neighbours) {
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, nullptr);
  for (int k : {10, 20, 30, 40, 50}) splay_map_put(m, k, 0);
  struct {
    int k;
    int before;  // 0: none
    int after;
  } cases[] = {{5, 0, 10}, {10, 0, 20}, {15, 10, 20}, {30, 20, 40}, {50, 40, 0}, {99, 50, 0}};
  for (const auto& c : cases) {
    splay_map_node* b = splay_map_before(m, c.k);
    splay_map_node* a = splay_map_after(m, c.k);
    EXPECT_EQ(b ? static_cast<int>(b->key) : 0, c.before) << c.k;
    EXPECT_EQ(a ? static_cast<int>(a->key) : 0, c.after) << c.k;
  }
  splay_map_dispose(m);
}

// The same bits order differently: as an int, minus one is below 1, while as an unsigned pointer
// value it is the largest there is and so above 1.
TEST(SplayMap, NegativeIntsAndUnsignedPointersCompareDifferently) {
  key minus_one = static_cast<key>(static_cast<uintptr_t>(-1));
  EXPECT_EQ(splay_map_compare_ints(minus_one, 1), -1);
  EXPECT_EQ(splay_map_compare_pointers(minus_one, 1), 1);
  EXPECT_EQ(splay_map_compare_pointers(7, 7), 0);
  EXPECT_LT(splay_map_compare_strings(reinterpret_cast<key>("abc"), reinterpret_cast<key>("abd")), 0);
}

// Covers removal of the only node, which must leave a null root, then of absent keys on both sides
// of the range, and then of present ones.
TEST(SplayMap, Erase) {
  released_keys.clear();
  splay_map* m = splay_map_make(splay_map_compare_ints, rel_key, nullptr);
  splay_map_put(m, 1, 0);
  splay_map_erase(m, 1);
  EXPECT_EQ(m->root, nullptr);
  EXPECT_EQ(released_keys, std::vector<uintptr_t>{1});
  for (int k : {4, 2, 6, 1, 3, 5, 7}) splay_map_put(m, k, 0);
  splay_map_erase(m, 8);  // absent: only reshapes
  splay_map_erase(m, 0);
  EXPECT_EQ(keys_in_order(m), (std::vector<key>{1, 2, 3, 4, 5, 6, 7}));
  // One key from the middle and the smallest and largest, so removal is tried with keys left on
  // both sides and with keys left on one side only.
  splay_map_erase(m, 4);
  splay_map_erase(m, 1);
  splay_map_erase(m, 7);
  EXPECT_EQ(keys_in_order(m), (std::vector<key>{2, 3, 5, 6}));
  EXPECT_EQ(splay_map_get(m, 4), nullptr);
  splay_map_dispose(m);
}

struct stop_at {
  int calls = 0;
};

// The count is raised before the test, so the third call returns 7. The walk must hand that value
// back unchanged and make no fourth call, which is why the count is checked too.
int stop_at_third(splay_map_node*, void* arg) {
  auto* s = static_cast<stop_at*>(arg);
  return ++s->calls == 3 ? 7 : 0;
}

TEST(SplayMap, WalkStopsAtFirstNonZero) {
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, nullptr);
  for (int k = 0; k < 10; ++k) splay_map_put(m, k, 0);
  stop_at s;
  EXPECT_EQ(splay_map_walk(m, stop_at_third, &s), 7);
  EXPECT_EQ(s.calls, 3);
  splay_map_dispose(m);
}

TEST(SplayMap, DeepLeftSpineWalkAndDispose) {
  // Ascending insertions with no lookups in between leave a left spine of
  // 5000 nodes, far deeper than the walk's first stack of 100.
  released_values.clear();
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, rel_value);
  for (int i = 0; i < 5000; ++i) splay_map_put(m, i, i);
  int depth = 0;
  // Follows left links only, so it reaches 5000 only if every node lies on that one spine. This
  // proves the tree has the deep shape before the walk and the disposal are tried on it.
  for (splay_map_node* n = m->root; n; n = n->left) ++depth;
  EXPECT_EQ(depth, 5000);
  std::vector<key> k = keys_in_order(m);
  ASSERT_EQ(k.size(), 5000u);
  EXPECT_TRUE(ordered(m));
  splay_map_dispose(m);
  EXPECT_EQ(released_values.size(), 5000u);
}

// Random operations against std::map.
TEST(SplayMap, RandomOperationsMatchAnOrderedModel) {
  // The fixed seed gives the same sequence of operations in each run, so a failure can be
  // repeated.
  std::mt19937 rng(4242);
  splay_map* m = splay_map_make(splay_map_compare_ints, nullptr, nullptr);
  std::map<int, int> model;
  for (int round = 0; round < 20000; ++round) {
    // Keys run from -1000 to 999, so signed order matters. With 20000 rounds over 2000 possible
    // keys, many rounds meet a key that is already present.
    int k = static_cast<int>(rng() % 2000) - 1000;
    // Two of the five outcomes put and one erases, so the map tends to fill, and the lookups find
    // both present and absent keys.
    switch (rng() % 5) {
      case 0:
      case 1:
        splay_map_put(m, static_cast<key>(k), static_cast<splay_map_value>(round));
        model[k] = round;
        break;
      case 2:
        splay_map_erase(m, static_cast<key>(k));
        model.erase(k);
        break;
      case 3: {
        splay_map_node* n = splay_map_get(m, static_cast<key>(k));
        auto it = model.find(k);
        ASSERT_EQ(n != nullptr, it != model.end());
        if (n) {
          ASSERT_EQ(static_cast<int>(n->value), it->second);
        }
        break;
      }
      default: {
        splay_map_node* b = splay_map_before(m, static_cast<key>(k));
        // lower_bound gives the first key not less than k, so the entry just before it is the
        // greatest key below k. If it is already the first entry, no such key exists and the map
        // must return null.
        auto it = model.lower_bound(k);
        if (it == model.begin())
          ASSERT_EQ(b, nullptr);
        else
          ASSERT_EQ(static_cast<int>(b->key), std::prev(it)->first);
        splay_map_node* a = splay_map_after(m, static_cast<key>(k));
        // upper_bound skips k itself, which matches the strict meaning of the neighbour after k.
        auto jt = model.upper_bound(k);
        if (jt == model.end())
          ASSERT_EQ(a, nullptr);
        else
          ASSERT_EQ(static_cast<int>(a->key), jt->first);
      }
    }
  }
  std::vector<key> k = keys_in_order(m);
  ASSERT_EQ(k.size(), model.size());
  size_t i = 0;
  // Keys are cast back to int so that negative ones compare with the model. The sizes were found
  // equal first, so the index stays within the vector.
  for (auto& [mk, mv] : model) ASSERT_EQ(static_cast<int>(k[i++]), mk);
  splay_map_dispose(m);
}

// Nodes and the record from a caller's allocator with its argument.
struct arena {
  int allocs = 0;
  int frees = 0;
};

// Counts each request in the arena passed as ARG, so a test can tell how many blocks the map asked
// for.
void* arena_alloc(size_t size, void* arg) {
  static_cast<arena*>(arg)->allocs++;
  return must_malloc(size);
}

void arena_free(void* p, void* arg) {
  static_cast<arena*>(arg)->frees++;
  free(p);
}

// Leaves its argument alone, so a record made through it does not show in the arena's count.
void* record_alloc(size_t size, void*) { return must_malloc(size); }

TEST(SplayMap, CallerAllocatorsAndStringKeys) {
  // The map record itself comes from the caller's allocator, hence one allocation before any put.
  arena a;
  splay_map* m = splay_map_make_with_allocator(splay_map_compare_strings, splay_map_free_pointer,
                                               splay_map_free_pointer, arena_alloc, arena_free, &a);
  EXPECT_EQ(a.allocs, 1);
  // The map frees keys and values through its release functions, so each must be a heap block of
  // its own. A literal, or one copy used for both, could not be freed that way.
  for (const char* s : {"delta", "alpha", "charlie", "bravo"})
    splay_map_put(m, reinterpret_cast<key>(must_strdup(s)), reinterpret_cast<key>(must_strdup(s)));
  // Replacing frees the old key and value through the release functions.
  splay_map_put(m, reinterpret_cast<key>(must_strdup("alpha")), reinterpret_cast<key>(must_strdup("A")));
  // One record and four nodes: replacing the value of alpha reuses its node and allocates nothing.
  EXPECT_EQ(a.allocs, 5);
  // Lookups may pass literals, since strings are compared by content and a key used only for
  // searching is not kept.
  splay_map_node* n = splay_map_get(m, reinterpret_cast<key>("alpha"));
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(n->value), "A");
  splay_map_node* after = splay_map_after(m, reinterpret_cast<key>("bravo"));
  EXPECT_STREQ(reinterpret_cast<const char*>(after->key), "charlie");
  splay_map_erase(m, reinterpret_cast<key>("charlie"));
  EXPECT_EQ(a.frees, 1);
  splay_map_dispose(m);
  EXPECT_EQ(a.frees, a.allocs);

  arena b;
  // The split form takes the record from one allocator and the nodes from another, but returns
  // both through the same free function. That is why the arena sees two allocations and three
  // frees.
  splay_map* s = splay_map_make_split(splay_map_compare_pointers, nullptr, nullptr, record_alloc,
                                      arena_alloc, arena_free, &b);
  splay_map_put(s, 1, 1);
  splay_map_put(s, 2, 2);
  EXPECT_EQ(b.allocs, 2);
  splay_map_dispose(s);
  EXPECT_EQ(b.frees, 3);  // both nodes and the record
}

}  // namespace
