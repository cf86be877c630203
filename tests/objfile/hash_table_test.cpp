// String hash tables and string tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/hash.h"

namespace {

// The key hash written out independently.
uint64_t model_hash(const std::string& s) {
  uint64_t h = 0;
  for (unsigned char c : s) {
    h += c + (uint64_t{c} << 17);
    h ^= h >> 2;
  }
  const uint32_t n = static_cast<uint32_t>(s.size());
  h += static_cast<uint32_t>(n + (n << 17));
  h ^= h >> 2;
  return h;
}

struct table_guard {
  kam_hash_table t{};
  explicit table_guard(uint32_t buckets) {
    EXPECT_TRUE(kam_hash_table_setup_sized(&t, kam_hash_entry_construct, sizeof(kam_hash_entry),
                                           buckets));
  }
  ~table_guard() { kam_hash_table_dispose(&t); }
};

std::vector<std::string> keys(unsigned n, const char* prefix = "sym") {
  std::vector<std::string> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(HashTable, KeyHash) {
  EXPECT_EQ(kam_hash_string(""), 0u);
  for (const char* k : {"a", "main", ".text", "_ZN3foo3barEv", "\xff\x80"})
    EXPECT_EQ(kam_hash_string(k), model_hash(k)) << k;
  // The length term wraps in 32 bits.
  const std::string big(1u << 15, 'x');
  EXPECT_EQ(kam_hash_string(big.c_str()), model_hash(big));
  // Taken a character at a time, carried on from a shared first part.
  for (const std::string& k : {std::string(""), std::string("0000001a.plt_call.f_0_0"), big}) {
    uint64_t h = 0;
    for (unsigned char c : k) h = kam_hash_add(h, c);
    EXPECT_EQ(kam_hash_end(h, k.size()), model_hash(k)) << k.size();
  }
}

TEST(HashTable, FindCreateCopyAndEmptyKey) {
  table_guard g(31);
  char key[] = "alpha";
  EXPECT_EQ(kam_hash_find(&g.t, key, false, false), nullptr);
  kam_hash_entry* a = kam_hash_find(&g.t, key, true, true);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->string, key);  // copied into the table memory
  key[0] = 'X';
  EXPECT_EQ(kam_hash_find(&g.t, "alpha", false, false), a);
  EXPECT_EQ(a->hash, model_hash("alpha"));
  kam_hash_entry* e = kam_hash_find(&g.t, "", true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, 0u);
  EXPECT_EQ(kam_hash_find(&g.t, "", false, false), e);
  EXPECT_EQ(g.t.entry_count, 2u);
}

TEST(HashTable, NullKeyIsAnErrorNotACrash) {
  table_guard g(31);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(kam_hash_find(&g.t, nullptr, true, true), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(g.t.entry_count, 0u);
}

// Growth: at the entry that passes three quarters, to the next table
// prime; every entry stays where it was and is still found.
TEST(HashTable, GrowsAtThreeQuartersAndEntriesNeverMove) {
  const struct {
    uint32_t start;
    unsigned grow_at;
    uint32_t grown;
  } cases[] = {{31, 24, 61},          {61, 46, 127},         {4051, 3039, 4093},
               {42, 32, 61},          {16381, 12286, 32749},  // a calloc'd array to a mapped one
               {32749, 24562, 65521}};                        // mapped to mapped
  for (const auto& c : cases) {
    table_guard g(c.start);
    const auto names = keys(c.grow_at);
    std::vector<kam_hash_entry*> made;
    for (unsigned i = 0; i < c.grow_at; i++) {
      made.push_back(kam_hash_find(&g.t, names[i].c_str(), true, false));
      ASSERT_NE(made.back(), nullptr);
      EXPECT_EQ(g.t.bucket_count, i + 1 < c.grow_at ? c.start : c.grown) << c.start << " " << i;
    }
    for (unsigned i = 0; i < c.grow_at; i++) {
      EXPECT_EQ(kam_hash_find(&g.t, names[i].c_str(), false, false), made[i]);
      EXPECT_STREQ(made[i]->string, names[i].c_str());
    }
  }
  EXPECT_EQ(_kam_hash_grow_threshold(4294967291u), 3221225468u);  // no 32-bit wrap
}

// The bucket of a hash is the hash modulo the bucket count, for the counts
// a table goes through and for any other.
TEST(HashTable, BucketIsTheHashModuloTheCount) {
  std::vector<uint32_t> counts(std::begin(kam_hash_primes), std::end(kam_hash_primes));
  counts.insert(counts.end(), {13, 4051, 1, 2, 42, 4294967295u});
  std::vector<uint64_t> hashes = {0, 1, ~uint64_t{0}, uint64_t{1} << 63, 0xffffffffu,
                                  uint64_t{0xffffffffu} + 1};
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 2000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    hashes.push_back(x);
  }
  for (uint32_t c : counts) {
    // By the multiplier a table keeps.
    const kam_hash_magic m = kam_hash_magic_of(c);
    for (uint64_t h : hashes) {
      ASSERT_EQ(kam_hash_bucket_by(m, c, h), h % c) << c << " " << h;
    }
    // Multiples and neighbours of the count itself.
    for (uint64_t k : {uint64_t{1}, uint64_t{1000003}, (~uint64_t{0}) / c})
      for (uint64_t d : {uint64_t{0}, uint64_t{1}, uint64_t{c} - 1}) {
        ASSERT_EQ(kam_hash_bucket_by(m, c, k * c + d), (k * c + d) % c) << c;
      }
  }
}

TEST(HashTable, DefaultBucketCount) {
  const uint32_t saved = kam_hash_default_buckets;
  EXPECT_EQ(saved, 4051u);
  const struct {
    uint32_t n, expect;
  } cases[] = {{0, 31}, {1, 31}, {31, 31}, {32, 61}, {4051, 4093}, {4093, 4093},
               {67108859, 67108859}, {67108860, 134217689}, {100000000, 134217689},
               {0xffffffffu, 134217689}};
  for (const auto& c : cases) {
    kam_hash_set_default_buckets(c.n);
    EXPECT_EQ(kam_hash_default_buckets, c.expect) << c.n;
  }
  kam_hash_default_buckets = saved;
  kam_hash_table t{};
  ASSERT_TRUE(kam_hash_table_setup(&t, kam_hash_entry_construct, sizeof(kam_hash_entry)));
  EXPECT_EQ(t.bucket_count, 4051u);
  kam_hash_table_dispose(&t);
  EXPECT_EQ(t.memory, nullptr);
}

// Two entries of one key, made by renaming the second: the newer is found,
// before and after growth (runs of equal hashes keep their order).
TEST(HashTable, NewerOfEqualKeysFoundFirstAcrossGrowth) {
  table_guard g(31);
  kam_hash_entry* older = kam_hash_find(&g.t, "dup", true, false);
  kam_hash_entry* newer = kam_hash_find(&g.t, "dup-tmp", true, false);
  kam_hash_rename(&g.t, "dup", newer);
  EXPECT_EQ(kam_hash_find(&g.t, "dup", false, false), newer);
  const auto names = keys(200);
  for (const auto& n : names) ASSERT_NE(kam_hash_find(&g.t, n.c_str(), true, false), nullptr);
  EXPECT_GT(g.t.bucket_count, 200u);
  EXPECT_EQ(kam_hash_find(&g.t, "dup", false, false), newer);
  EXPECT_EQ(kam_hash_find(&g.t, "dup-tmp", false, false), nullptr);
  EXPECT_EQ(newer->next, older);  // still adjacent, newer first
}

// The chains of a table that grew, by insertion and by reservation, against
// a model of the rules: a new entry goes to the head of its chain, and a
// table that grows takes its old buckets in order and moves each run of
// equal hashes, kept as it was, to the head of its new bucket.  The walks
// follow the chains, so every bucket's order counts.
TEST(HashTable, ChainOrderAfterGrowthFollowsTheRules) {
  using chain = std::vector<const kam_hash_entry*>;
  struct model {
    std::vector<chain> buckets;
    void grow_to(uint32_t count) {
      std::vector<chain> fresh(count);
      for (const chain& old : buckets)
        for (size_t i = 0; i < old.size();) {
          size_t j = i + 1;
          while (j < old.size() && old[j]->hash == old[i]->hash) j++;
          chain& to = fresh[old[i]->hash % count];
          to.insert(to.begin(), old.begin() + static_cast<std::ptrdiff_t>(i),
                    old.begin() + static_cast<std::ptrdiff_t>(j));
          i = j;
        }
      buckets = std::move(fresh);
    }
    void prepend(const kam_hash_entry* e) {
      chain& c = buckets[e->hash % buckets.size()];
      c.insert(c.begin(), e);
    }
  };
  table_guard g(31);
  model m{std::vector<chain>(31)};
  auto check = [&](const char* when) {
    ASSERT_EQ(g.t.bucket_count, m.buckets.size()) << when;
    for (uint32_t b = 0; b < g.t.bucket_count; b++) {
      chain got;
      for (const kam_hash_entry* e = g.t.buckets[b]; e != nullptr; e = e->next) got.push_back(e);
      ASSERT_EQ(got, m.buckets[b]) << when << ": bucket " << b;
    }
  };
  // Keys live as long as the table.
  std::vector<std::string> names = keys(3000);
  std::vector<std::string> dups = keys(40, "dup-tmp");
  auto add = [&](const std::string& key) {
    const uint32_t before = g.t.bucket_count;
    kam_hash_entry* e = kam_hash_find(&g.t, key.c_str(), true, false);
    ASSERT_NE(e, nullptr);
    // The entry is linked first; the table grows after.
    if (g.t.bucket_count != before) {
      m.prepend(e);
      m.grow_to(g.t.bucket_count);
    } else {
      m.prepend(e);
    }
  };
  size_t next = 0;
  for (; next < 400; next++) add(names[next]);
  check("grown by insertion");
  // Runs of equal hashes: a second entry of an existing key, made by a
  // rename, goes to the head of the key's bucket.
  for (size_t k = 0; k < dups.size(); k++) {
    add(dups[k]);
    kam_hash_entry* e = kam_hash_find(&g.t, dups[k].c_str(), false, false);
    ASSERT_NE(e, nullptr);
    const uint32_t b = static_cast<uint32_t>(e->hash % g.t.bucket_count);
    chain& from = m.buckets[b];
    from.erase(std::find(from.begin(), from.end(), e));
    kam_hash_rename(&g.t, names[k * 7].c_str(), e);
    m.prepend(e);
  }
  check("with runs");
  // A reservation skips several sizes at once.
  kam_hash_reserve(&g.t, 2000);
  m.grow_to(g.t.bucket_count);
  check("reserved");
  for (; next < names.size(); next++) add(names[next]);
  check("grown again");
  EXPECT_GT(g.t.bucket_count, 4000u);
}

TEST(HashTable, RenameAndReplace) {
  table_guard g(31);
  kam_hash_entry* a = kam_hash_find(&g.t, "a", true, false);
  kam_hash_find(&g.t, "b", true, false);
  kam_hash_rename(&g.t, "z", a);
  EXPECT_EQ(kam_hash_find(&g.t, "a", false, false), nullptr);
  EXPECT_EQ(kam_hash_find(&g.t, "z", false, false), a);
  EXPECT_EQ(a->hash, model_hash("z"));

  // Replacement: the caller copies the old entry into the new one.
  auto* fresh = static_cast<kam_hash_entry*>(kam_hash_table_alloc(&g.t, sizeof(kam_hash_entry)));
  *fresh = *a;
  kam_hash_replace(&g.t, a, fresh);
  EXPECT_EQ(kam_hash_find(&g.t, "z", false, false), fresh);
  EXPECT_EQ(g.t.entry_count, 2u);
}

TEST(HashTableDeathTest, RenameOrReplaceOfForeignEntryAborts) {
  table_guard g(31);
  kam_hash_entry stray{nullptr, "stray", model_hash("stray")};
  kam_hash_entry other{};
  EXPECT_EXIT(kam_hash_rename(&g.t, "x", &stray), testing::ExitedWithCode(1), "kam_hash_rename");
  EXPECT_EXIT(kam_hash_replace(&g.t, &stray, &other), testing::ExitedWithCode(1),
              "kam_hash_replace");
}

struct walk_state {
  explicit walk_state(kam_hash_table* table) : t(table) {}
  kam_hash_table* t;
  std::map<std::string, int> seen;
  unsigned stop_after = ~0u;
  unsigned visits = 0;
  bool insert = false;
  bool nested = false;
  std::vector<std::string> added;  // keys inserted during the walk
};

bool visit(kam_hash_entry* e, void* data) {
  auto* s = static_cast<walk_state*>(data);
  s->seen[e->string]++;
  s->visits++;
  if (s->insert) {
    std::string k = std::string("new-") + e->string;
    if (k.size() < 12) {
      s->added.push_back(k);
      kam_hash_find(s->t, s->added.back().c_str(), true, true);
    }
  }
  if (s->nested && s->visits == 1) {
    walk_state inner{s->t};
    kam_hash_walk(s->t, visit, &inner);
    EXPECT_EQ(s->t->frozen, 1u);  // still inside the outer walk
  }
  return s->visits < s->stop_after;
}

TEST(HashTable, WalkVisitsEachEntryOnceAndStops) {
  table_guard g(31);
  const auto names = keys(20);
  for (const auto& n : names) kam_hash_find(&g.t, n.c_str(), true, false);
  walk_state all{&g.t};
  kam_hash_walk(&g.t, visit, &all);
  EXPECT_EQ(all.seen.size(), 20u);
  for (const auto& [k, n] : all.seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(g.t.frozen, 0u);

  walk_state some{&g.t};
  some.stop_after = 5;
  kam_hash_walk(&g.t, visit, &some);
  EXPECT_EQ(some.visits, 5u);
  EXPECT_EQ(g.t.frozen, 0u);
}

// A visitor that inserts past the growth point: the table waits until the
// walk is over, so every old entry is still visited exactly once.
TEST(HashTable, WalkSurvivesInsertionsAndNesting) {
  table_guard g(31);
  const auto names = keys(23);  // one below the growth point
  for (const auto& n : names) kam_hash_find(&g.t, n.c_str(), true, false);
  walk_state s{&g.t};
  s.insert = true;
  s.nested = true;
  s.added.reserve(100);
  kam_hash_walk(&g.t, visit, &s);
  EXPECT_EQ(g.t.bucket_count, 31u);  // no growth during the walk
  for (const auto& n : names) EXPECT_EQ(s.seen[n], 1) << n;
  EXPECT_EQ(g.t.frozen, 0u);
  // The next insertion grows the table, and everything is still there.
  kam_hash_find(&g.t, "after", true, false);
  EXPECT_EQ(g.t.bucket_count, 61u);
  for (const auto& n : names) EXPECT_NE(kam_hash_find(&g.t, n.c_str(), false, false), nullptr);
  for (const auto& n : s.added) EXPECT_NE(kam_hash_find(&g.t, n.c_str(), false, false), nullptr);
}

TEST(HashTable, WalkUnfreezesATableThatFroze) {
  table_guard g(31);
  g.t.frozen = 1;  // as after a failed growth
  const auto names = keys(40);
  for (const auto& n : names) kam_hash_find(&g.t, n.c_str(), true, false);
  EXPECT_EQ(g.t.bucket_count, 31u);
  walk_state s{&g.t};
  kam_hash_walk(&g.t, visit, &s);
  EXPECT_EQ(g.t.frozen, 0u);
  kam_hash_find(&g.t, "more", true, false);
  EXPECT_EQ(g.t.bucket_count, 61u);
}

// A large table that keeps its walk order visits exactly what, and in the
// order, a walk down the chains visits, whatever the visitor or the code
// between walks does to it.  Two twin tables, one keeping the order, go
// through the same walks and changes.
struct twin_walk {
  kam_hash_table* t;
  std::vector<std::string>* order;
  std::vector<std::string>* added;  // keys inserted during the walk
  unsigned visits = 0;
  unsigned stop_after = ~0u;
  unsigned insert_at = ~0u;   // visit at which a key is inserted
  unsigned rename_at = ~0u;   // visit at which the visited entry is renamed
  unsigned nest_at = ~0u;     // visit at which a nested walk runs
};

void kept_walk_order_visits_as_the_chains_do(bool made);

bool twin_visit(kam_hash_entry* e, void* data);

// Whole walks of the twins, KEPT's by its order and PLAIN's down the
// chains, visit the same entries in the same order: all of KEPT's.
void expect_whole_walks_agree(kam_hash_table* kept, kam_hash_table* plain,
                              std::vector<std::string>* added_kept,
                              std::vector<std::string>* added_plain) {
  std::vector<std::string> got, want;
  twin_walk a{kept, &got, added_kept};
  twin_walk b{plain, &want, added_plain};
  kam_hash_walk(kept, twin_visit, &a);
  kam_hash_walk(plain, twin_visit, &b);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), kept->entry_count);
}

bool twin_visit(kam_hash_entry* e, void* data) {
  auto* w = static_cast<twin_walk*>(data);
  w->order->push_back(e->string);
  const unsigned n = w->visits++;
  if (n == w->insert_at) {
    w->added->push_back("inserted-" + std::to_string(w->added->size()));
    kam_hash_find(w->t, w->added->back().c_str(), true, false);
  }
  if (n == w->rename_at) {
    w->added->push_back("renamed-" + std::to_string(w->added->size()));
    kam_hash_rename(w->t, w->added->back().c_str(), e);
  }
  if (n == w->nest_at) {
    std::vector<std::string> inner;
    twin_walk nested{w->t, &inner, w->added};
    kam_hash_walk(w->t, twin_visit, &nested);
    w->order->push_back("nested:" + std::to_string(inner.size()));
  }
  return w->visits < w->stop_after;
}

TEST(HashTable, KeptWalkOrderVisitsAsTheChainsDo) {
  // The order noted by a walk down the chains, or from the made order
  // (until the replacement near the end breaks that).
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "noted from the made order" : "noted down the chains");
    kept_walk_order_visits_as_the_chains_do(made);
  }
}

void kept_walk_order_visits_as_the_chains_do(bool made) {
  table_guard kept(4051), plain(4051);
  kept.t.keep_walk_order = 1;
  kept.t.keep_made_order = made ? 1 : 0;
  const auto names = keys(3000);
  for (const auto& n : names) {
    kam_hash_find(&kept.t, n.c_str(), true, false);
    kam_hash_find(&plain.t, n.c_str(), true, false);
  }
  // Keys live as long as the tables: reserved so that they never move.
  std::vector<std::string> added_kept, added_plain;
  added_kept.reserve(64);
  added_plain.reserve(64);
  struct step {
    const char* what;
    unsigned stop_after, insert_at, rename_at, nest_at;
    const char* insert_before;  // a key added between walks, or NULL
  };
  const step steps[] = {
      {"first walk notes the order", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"second walk goes by it", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"a walk that stops early", 100, ~0u, ~0u, ~0u, nullptr},
      {"then a whole one", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"an insertion midway", ~0u, 1500, ~0u, ~0u, nullptr},
      {"after it, the chains again", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"and the new order", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"a rename midway", ~0u, ~0u, 700, ~0u, nullptr},
      {"a nested walk", ~0u, ~0u, ~0u, 10, nullptr},
      {"a key added between walks", ~0u, ~0u, ~0u, ~0u, "between"},
      {"and the order noted after it", ~0u, ~0u, ~0u, ~0u, nullptr},
      {"an insertion on the last visit", ~0u, 3003, ~0u, ~0u, nullptr},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.insert_before != nullptr) {
      kam_hash_find(&kept.t, s.insert_before, true, false);
      kam_hash_find(&plain.t, s.insert_before, true, false);
    }
    std::vector<std::string> got, want;
    twin_walk a{&kept.t, &got, &added_kept, 0, s.stop_after, s.insert_at, s.rename_at, s.nest_at};
    twin_walk b{&plain.t, &want, &added_plain, 0, s.stop_after, s.insert_at, s.rename_at,
                s.nest_at};
    kam_hash_walk(&kept.t, twin_visit, &a);
    kam_hash_walk(&plain.t, twin_visit, &b);
    EXPECT_EQ(got, want);
    EXPECT_EQ(kept.t.entry_count, plain.t.entry_count);
    EXPECT_EQ(kept.t.frozen, 0u);
  }
  // Growth after the walks moves every chain: the next walk still agrees.
  for (unsigned i = 0; i < 2000; i++) {
    const std::string k = "grow" + std::to_string(i);
    kam_hash_find(&kept.t, k.c_str(), true, true);
    kam_hash_find(&plain.t, k.c_str(), true, true);
  }
  EXPECT_GT(kept.t.bucket_count, 4051u);
  expect_whole_walks_agree(&kept.t, &plain.t, &added_kept, &added_plain);
  // A walk over the unchanged table runs down the noted order.
  EXPECT_EQ(kept.t.walk_order_count, kept.t.entry_count);
  EXPECT_EQ(kept.t.walk_order_changes, kept.t.changes);
  EXPECT_EQ(kept.t.made_order_broken, 0u);
  // An entry replaced: the made order no longer holds the table's
  // entries, and the walks go down the chains again.
  for (table_guard* g : {&kept, &plain}) {
    kam_hash_entry* old_entry = kam_hash_find(&g->t, "grow5", false, false);
    ASSERT_NE(old_entry, nullptr);
    auto* fresh = static_cast<kam_hash_entry*>(kam_hash_table_alloc(&g->t, sizeof(kam_hash_entry)));
    *fresh = *old_entry;
    kam_hash_replace(&g->t, old_entry, fresh);
  }
  EXPECT_EQ(kept.t.made_order_broken, 1u);
  expect_whole_walks_agree(&kept.t, &plain.t, &added_kept, &added_plain);
}

// Entries made between walks join the noted order where the chains have
// them, one or hundreds, in the first and last buckets and several in one
// bucket; a rename between walks has the order noted anew, and entries
// made after that join the new order.  Twin tables again: the walks of the
// one keeping its orders visit what the other's walks down the chains
// visit.
TEST(HashTable, EntriesMadeBetweenWalksJoinTheNotedOrder) {
  table_guard kept(8191), plain(8191);
  kept.t.keep_walk_order = 1;
  kept.t.keep_made_order = 1;
  const auto names = keys(5000);
  for (const auto& n : names) {
    kam_hash_find(&kept.t, n.c_str(), true, false);
    kam_hash_find(&plain.t, n.c_str(), true, false);
  }
  // Candidate keys by their bucket, to pick ones for the edges and for a
  // bucket shared by new entries.
  std::map<uint32_t, std::vector<std::string>> by_slot;
  for (const auto& k : keys(20000, "new"))
    by_slot[kam_hash_slot(&kept.t, kam_hash_string(k.c_str()))].push_back(k);
  std::vector<std::string> edges;
  for (const auto& k : by_slot.begin()->second) edges.push_back(k);
  for (const auto& k : by_slot.rbegin()->second) edges.push_back(k);
  for (const auto& [slot, ks] : by_slot)
    if (ks.size() >= 3 && slot != by_slot.begin()->first && slot != by_slot.rbegin()->first) {
      edges.insert(edges.end(), ks.begin(), ks.begin() + 3);
      break;
    }
  ASSERT_GE(edges.size(), 5u);
  std::vector<std::string> batch_of_50, batch_of_400;
  for (unsigned i = 0; i < 50; i++) batch_of_50.push_back("fifty" + std::to_string(i));
  for (unsigned i = 0; i < 400; i++) batch_of_400.push_back("many" + std::to_string(i));
  std::vector<std::string> added_kept, added_plain;
  added_kept.reserve(8);
  added_plain.reserve(8);
  struct step {
    const char* what;
    const std::vector<std::string>* insert;  // keys made before the walk
    bool rename;                              // an entry renamed before the walk
  };
  const std::vector<std::string> one{"just-one"};
  const step steps[] = {
      {"first walk notes the order", nullptr, false},
      {"one entry made", &one, false},
      {"entries in the first and last buckets and three in one", &edges, false},
      {"fifty made", &batch_of_50, false},
      {"a rename", nullptr, true},
      {"four hundred made", &batch_of_400, false},
      {"and the order goes on", nullptr, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.insert != nullptr)
      for (const auto& k : *s.insert) {
        kam_hash_find(&kept.t, k.c_str(), true, false);
        kam_hash_find(&plain.t, k.c_str(), true, false);
      }
    if (s.rename) {
      for (table_guard* g : {&kept, &plain}) {
        kam_hash_entry* e = kam_hash_find(&g->t, "sym77", false, false);
        ASSERT_NE(e, nullptr);
        kam_hash_rename(&g->t, "sym77-renamed", e);
      }
    }
    expect_whole_walks_agree(&kept.t, &plain.t, &added_kept, &added_plain);
    EXPECT_EQ(kept.t.walk_order_count, kept.t.entry_count);
    EXPECT_EQ(kept.t.bucket_count, 8191u);
  }
}

// A walk visits the buckets in order and each chain from its head, whether
// the table is smaller than the distance the walk asks ahead, just around
// it, or large enough to note its order (the second walk goes by that),
// and one told to stop at the last but one entry stops there.
TEST(HashTable, WalkOrderIsBucketsThenChains) {
  struct shape {
    uint32_t buckets;
    unsigned entries;
    bool keep_order;
    bool keep_made = false;
  };
  const shape shapes[] = {{1, 0, false},      {8, 5, false},      {31, 20, false},
                          {32, 20, false},    {33, 20, true},     {48, 30, false},
                          {4051, 3000, true}, {4051, 3000, false}, {4051, 3000, true, true},
                          {1031, 3000, true, true}};
  for (const shape& sh : shapes) {
    SCOPED_TRACE(testing::Message() << sh.buckets << " buckets, " << sh.entries << " entries"
                                    << (sh.keep_made ? ", made order kept" : ""));
    table_guard g(sh.buckets);
    g.t.keep_walk_order = sh.keep_order ? 1 : 0;
    g.t.keep_made_order = sh.keep_made ? 1 : 0;
    const auto names = keys(sh.entries);
    for (const auto& n : names) ASSERT_NE(kam_hash_find(&g.t, n.c_str(), true, false), nullptr);
    if (sh.entries <= 30) {
      EXPECT_EQ(g.t.bucket_count, sh.buckets);
    }
    if (sh.keep_made) {
      EXPECT_EQ(g.t.made_count, sh.entries);
    }
    std::vector<const kam_hash_entry*> want;
    for (uint32_t b = 0; b < g.t.bucket_count; b++)
      for (const kam_hash_entry* e = g.t.buckets[b]; e != nullptr; e = e->next) want.push_back(e);
    ASSERT_EQ(want.size(), sh.entries);
    for (const char* pass : {"first walk", "second walk"}) {
      SCOPED_TRACE(pass);
      std::vector<const kam_hash_entry*> got;
      kam_hash_walk_with(&g.t, [&](kam_hash_entry* e) {
        got.push_back(e);
        return true;
      });
      EXPECT_EQ(got, want);
    }
    if (sh.keep_order && sh.entries >= 1024) {
      EXPECT_EQ(g.t.walk_order_count, g.t.entry_count);
    }
    // (Noted from the made order, whose chains matched it.)
    EXPECT_EQ(g.t.made_order_broken, 0u);
    if (want.size() < 2) continue;
    std::vector<const kam_hash_entry*> got;
    kam_hash_walk_with(&g.t, [&](kam_hash_entry* e) {
      got.push_back(e);
      return got.size() < want.size() - 1;
    });
    EXPECT_EQ(got, std::vector<const kam_hash_entry*>(want.begin(), want.end() - 1));
  }
}

// A walk in any order visits every entry once, in the order they were
// made, whatever growth did to the chains; it goes down the chains as a
// walk in order does when the made order is gone or is not kept, and in a
// walk nested in another one.  A visitor that stops it stops it.
TEST(HashTable, AnyOrderWalkVisitsEachEntryOnce) {
  const auto names = keys(3000);
  struct shape {
    const char* what;
    bool keep_made;
    bool replace;  // one entry replaced before the walk
    bool nested;   // the walk runs inside another one
  };
  const shape shapes[] = {{"made order", true, false, false},
                          {"not kept", false, false, false},
                          {"after a replacement", true, true, false},
                          {"nested", true, false, true}};
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    table_guard g(31);  // grows many times on the way
    g.t.keep_walk_order = 1;
    g.t.keep_made_order = sh.keep_made ? 1 : 0;
    std::vector<const kam_hash_entry*> made;
    for (const auto& n : names) made.push_back(kam_hash_find(&g.t, n.c_str(), true, false));
    if (sh.replace) {
      auto* fresh =
          static_cast<kam_hash_entry*>(kam_hash_table_alloc(&g.t, sizeof(kam_hash_entry)));
      *fresh = *const_cast<kam_hash_entry*>(made[5]);
      kam_hash_replace(&g.t, const_cast<kam_hash_entry*>(made[5]), fresh);
      made[5] = fresh;
    }
    std::vector<const kam_hash_entry*> chains;
    for (uint32_t b = 0; b < g.t.bucket_count; b++)
      for (const kam_hash_entry* e = g.t.buckets[b]; e != nullptr; e = e->next) chains.push_back(e);
    std::vector<const kam_hash_entry*> got;
    const auto any_order = [&] {
      kam_hash_walk_any_order_with(&g.t, [&](kam_hash_entry* e) {
        got.push_back(e);
        return true;
      });
    };
    if (sh.nested) {
      bool once = false;
      kam_hash_walk_with(&g.t, [&](kam_hash_entry*) {
        if (!once) any_order();
        once = true;
        return true;
      });
    } else {
      any_order();
    }
    EXPECT_EQ(g.t.frozen, 0u);
    const bool by_made = sh.keep_made && !sh.replace && !sh.nested;
    EXPECT_EQ(got, by_made ? made : chains);
    std::vector<const kam_hash_entry*> sorted_got = got, sorted_made = made;
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_made.begin(), sorted_made.end());
    EXPECT_EQ(sorted_got, sorted_made);
  }
  table_guard g(31);
  g.t.keep_made_order = 1;
  for (const auto& n : names) kam_hash_find(&g.t, n.c_str(), true, false);
  unsigned visits = 0;
  kam_hash_walk_any_order_with(&g.t, [&](kam_hash_entry*) { return ++visits < 10; });
  EXPECT_EQ(visits, 10u);
  EXPECT_EQ(g.t.frozen, 0u);
}

// A peeking walk visits as the plain walk does, down the chains or down a
// noted order; down a noted one it hands every entry to the peek once,
// before its visit and a few visits ahead, and a walk that stops early
// peeks no further than a few entries past its last visit.
TEST(HashTable, PeekingWalkPeeksEachEntryOnceBeforeItsVisit) {
  const auto names = keys(3000);
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "order from the made order" : "order noted down the chains");
    table_guard g(4051);
    g.t.keep_walk_order = 1;
    g.t.keep_made_order = made ? 1 : 0;
    for (const auto& n : names) kam_hash_find(&g.t, n.c_str(), true, false);
    std::vector<const kam_hash_entry*> want;
    kam_hash_walk_with(&g.t, [&](kam_hash_entry* e) {
      want.push_back(e);
      return true;
    });
    ASSERT_EQ(want.size(), names.size());
    for (const unsigned stop_after : {~0u, 100u}) {
      SCOPED_TRACE(stop_after == ~0u ? "whole walk" : "stopped early");
      std::vector<const kam_hash_entry*> visited;
      std::map<const kam_hash_entry*, size_t> peeked_at;  // visits made before the peek
      unsigned twice = 0;
      kam_hash_walk_peeking(
          &g.t,
          [&](kam_hash_entry* e) {
            visited.push_back(e);
            return visited.size() < stop_after;
          },
          [&](const kam_hash_entry* e) {
            if (!peeked_at.emplace(e, visited.size()).second) twice++;
          });
      const size_t n = std::min<size_t>(stop_after, want.size());
      EXPECT_EQ(visited, std::vector<const kam_hash_entry*>(want.begin(), want.begin() + n));
      EXPECT_EQ(twice, 0u);
      EXPECT_EQ(g.t.frozen, 0u);
      for (size_t k = 0; k < n; k++) {
        const auto it = peeked_at.find(want[k]);
        ASSERT_NE(it, peeked_at.end()) << "entry " << k << " visited unpeeked";
        EXPECT_LE(it->second, k);
        EXPECT_LE(k - it->second, 12u);
      }
      EXPECT_LE(peeked_at.size(), n + 12);
    }
    // With its orders dropped the table is walked down the chains, in the
    // same order, and entries made later are walked too.
    kam_hash_drop_orders(&g.t);
    EXPECT_EQ(g.t.walk_order, nullptr);
    EXPECT_EQ(g.t.made_order, nullptr);
    kam_hash_find(&g.t, "after the drop", true, false);
    std::vector<const kam_hash_entry*> after;
    kam_hash_walk_with(&g.t, [&](kam_hash_entry* e) {
      if (strcmp(e->string, "after the drop") != 0) after.push_back(e);
      return true;
    });
    EXPECT_EQ(after, want);
    EXPECT_EQ(g.t.walk_order, nullptr);
  }
  // Below the size at which orders are noted nothing is peeked, and the
  // walk is the plain one.
  table_guard small(31);
  small.t.keep_walk_order = 1;
  for (unsigned i = 0; i < 50; i++) kam_hash_find(&small.t, names[i].c_str(), true, false);
  unsigned visits = 0, peeks = 0;
  kam_hash_walk_peeking(
      &small.t, [&](kam_hash_entry*) { return ++visits != 0; },
      [&](const kam_hash_entry*) { peeks++; });
  EXPECT_EQ(visits, 50u);
  EXPECT_EQ(peeks, 0u);
}

// Constructor chaining over two levels of extension.
struct mid_entry {
  kam_hash_entry root;
  int mid;
};
struct leaf_entry {
  mid_entry base;
  int leaf;
};
void init_mid(mid_entry* e) { e->mid = 7; }
void init_leaf(leaf_entry* e) { e->leaf = 9; }
constexpr kam_hash_newfunc mid_construct =
    kam_hash_chain_construct<mid_entry, kam_hash_entry_construct, init_mid>;
constexpr kam_hash_newfunc leaf_construct =
    kam_hash_chain_construct<leaf_entry, mid_construct, init_leaf>;

TEST(HashTable, ChainedConstructors) {
  kam_hash_table t{};
  ASSERT_TRUE(kam_hash_table_setup_sized(&t, leaf_construct, sizeof(leaf_entry), 31));
  auto* e = reinterpret_cast<leaf_entry*>(kam_hash_find(&t, "k", true, false));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->base.mid, 7);
  EXPECT_EQ(e->leaf, 9);
  EXPECT_STREQ(e->base.root.string, "k");
  kam_hash_table_dispose(&t);
}

// ---------------------------------------------------------------------------
// String tables.

struct byte_sink {
  std::string bytes;
  size_t fail_after = std::string::npos;
  static bool put(const void* p, uint64_t n, void* data) {
    auto* s = static_cast<byte_sink*>(data);
    if (s->bytes.size() + n > s->fail_after) return false;
    s->bytes.append(static_cast<const char*>(p), n);
    return true;
  }
};

TEST(StringTable, OffsetsForEachLengthField) {
  const struct {
    int prefix;  // -1: none, 0: 2-byte, 1: 4-byte
    uint64_t off_abc, off_de, size;
    std::string be, le;
  } cases[] = {
      {-1, 0, 4, 7, std::string("abc\0de\0", 7), std::string("abc\0de\0", 7)},
      {0, 2, 8, 11, std::string("\0\4abc\0\0\3de\0", 11), std::string("\4\0abc\0\3\0de\0", 11)},
      {1, 4, 12, 15, std::string("\0\0\0\4abc\0\0\0\0\3de\0", 15),
       std::string("\4\0\0\0abc\0\3\0\0\0de\0", 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    kam_strtab_hash* tab = c.prefix < 0 ? _kam_strtab_create() : _kam_strtab_create_prefixed(c.prefix == 1);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(_kam_strtab_append(tab, "abc", true, true), c.off_abc);
    EXPECT_EQ(_kam_strtab_append(tab, "de", true, true), c.off_de);
    EXPECT_EQ(_kam_strtab_total_size(tab), c.size);
    byte_sink be, le;
    EXPECT_TRUE(_kam_strtab_emit(tab, kam_store_be16, kam_store_be32, byte_sink::put, &be));
    EXPECT_TRUE(_kam_strtab_emit(tab, kam_store_le16, kam_store_le32, byte_sink::put, &le));
    EXPECT_EQ(be.bytes, c.be);
    EXPECT_EQ(le.bytes, c.le);
    EXPECT_EQ(be.bytes.size(), c.size);
    byte_sink short_write;
    short_write.fail_after = 5;
    EXPECT_FALSE(_kam_strtab_emit(tab, kam_store_be16, kam_store_be32, byte_sink::put, &short_write));
    _kam_strtab_dispose(tab);
  }
}

TEST(StringTable, SharingAndCopying) {
  kam_strtab_hash* tab = _kam_strtab_create();
  char name[] = "shared";
  EXPECT_EQ(_kam_strtab_append(tab, name, true, true), 0u);
  EXPECT_EQ(_kam_strtab_append(tab, "shared", true, false), 0u);  // one offset, bytes once
  EXPECT_EQ(_kam_strtab_total_size(tab), 7u);
  EXPECT_EQ(_kam_strtab_append(tab, "shared", false, false), 7u);  // placed again
  EXPECT_EQ(_kam_strtab_append(tab, name, false, true), 14u);
  EXPECT_EQ(_kam_strtab_total_size(tab), 21u);
  EXPECT_EQ(_kam_strtab_append(tab, "", true, false), 21u);
  EXPECT_EQ(_kam_strtab_append(tab, "", true, false), 21u);
  name[0] = 'X';  // the copies are the table's own
  byte_sink out;
  EXPECT_TRUE(_kam_strtab_emit(tab, kam_store_be16, kam_store_be32, byte_sink::put, &out));
  EXPECT_EQ(out.bytes, std::string("shared\0shared\0shared\0\0", 22));
  _kam_strtab_dispose(tab);
}

TEST(StringTable, LengthThatDoesNotFitItsFieldFails) {
  kam_strtab_hash* tab = _kam_strtab_create_prefixed(false);
  const std::string fits(0xfffe, 'a');   // 0xffff with its NUL
  const std::string too_long(0xffff, 'b');
  EXPECT_EQ(_kam_strtab_append(tab, fits.c_str(), false, false), 2u);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_strtab_append(tab, too_long.c_str(), false, false), KAM_STRTAB_FAILED);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(_kam_strtab_total_size(tab), 0x10001u);  // unchanged by the failure
  EXPECT_EQ(_kam_strtab_append(tab, nullptr, true, true), KAM_STRTAB_FAILED);
  _kam_strtab_dispose(tab);

  kam_strtab_hash* wide = _kam_strtab_create_prefixed(true);
  EXPECT_EQ(_kam_strtab_append(wide, too_long.c_str(), true, false), 4u);
  _kam_strtab_dispose(wide);
}

}  // namespace
