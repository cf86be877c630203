// ELF string pools: indices, references, snapshots, shared tails, writing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objfile/elf/elf_strpool.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"

namespace {

// Counts assertion reports instead of printing them.
int g_asserts = 0;
void count_assert(const char*, const char*, const char*, int, ...) { g_asserts++; }

struct pool_fixture : ::testing::Test {
  elf_string_pool* pool = nullptr;
  kam_assert_reporter saved = nullptr;
  void SetUp() override {
    g_asserts = 0;
    saved = kam_install_assert_reporter(count_assert);
    pool = _kam_elf_strpool_create();
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    _kam_elf_strpool_destroy(pool);
    kam_install_assert_reporter(saved);
  }
  // The table as written, through an in-memory output.
  std::string written() {
    kam* out = _kam_allocate_handle();
    EXPECT_TRUE(kam_switch_to_memory_writing(out));
    EXPECT_TRUE(_kam_elf_strpool_write(out, pool));
    auto* mem = static_cast<kam_mem_buffer*>(out->stream);
    std::string s(reinterpret_cast<const char*>(mem->data), mem->size);
    kam_close_after_done(out);
    return s;
  }
};

TEST_F(pool_fixture, EmptyPoolIsOneNul) {
  EXPECT_EQ(_kam_elf_strpool_add(pool, "", false), 0u);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  EXPECT_EQ(_kam_elf_strpool_total_bytes(pool), 1u);
  EXPECT_EQ(written(), std::string(1, '\0'));
  EXPECT_EQ(g_asserts, 0);
}

TEST_F(pool_fixture, TailsShareTheBytesOfLongerStrings) {
  const uint64_t bar = _kam_elf_strpool_add(pool, "bar", false);
  const uint64_t foobar = _kam_elf_strpool_add(pool, "foobar", false);
  const uint64_t ar = _kam_elf_strpool_add(pool, "ar", true);
  const uint64_t baz = _kam_elf_strpool_add(pool, "baz", false);
  const uint64_t gone = _kam_elf_strpool_add(pool, "unused", false);
  EXPECT_EQ(bar, 1u);
  EXPECT_EQ(foobar, 2u);
  EXPECT_EQ(_kam_elf_strpool_add(pool, "bar", false), bar);
  EXPECT_EQ(_kam_elf_strpool_refs(pool, bar), 2u);
  _kam_elf_strpool_unref(pool, gone);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  // "\0foobar\0baz\0": the unreferenced string takes no space.
  EXPECT_EQ(_kam_elf_strpool_total_bytes(pool), 12u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, foobar), 1u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, bar), 4u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, bar), 4u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, ar), 5u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, baz), 8u);
  EXPECT_EQ(written(), std::string("\0foobar\0baz\0", 12));
  EXPECT_EQ(g_asserts, 0);
}

// Names alike over their last twenty bytes and more, as the names of
// linker-made stubs are: the order between them is decided far from their
// ends, and a tail goes to the first longer string that holds it in that
// order.
TEST_F(pool_fixture, LongSharedTailsGoToTheFirstHolderInTailOrder) {
  const char* const names[] = {"0000001b.plt_call.function_name",
                               "0000001a.plt_call.function_name",
                               ".plt_call.function_name",
                               "a.plt_call.function_name",
                               "function_name",
                               "1a.plt_call.function_name"};
  uint64_t idx[6];
  for (int i = 0; i < 6; i++) idx[i] = _kam_elf_strpool_add(pool, names[i], false);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  // Only the two stub names take space; every tail lies in the "...1a" one.
  EXPECT_EQ(_kam_elf_strpool_total_bytes(pool), 65u);
  const uint64_t want[6] = {1, 33, 41, 40, 51, 39};
  for (int i = 0; i < 6; i++) EXPECT_EQ(_kam_elf_strpool_offset_of(pool, idx[i]), want[i]) << i;
  const std::string t = written();
  for (int i = 0; i < 6; i++) EXPECT_STREQ(t.c_str() + want[i], names[i]) << i;
  EXPECT_EQ(g_asserts, 0);
}

// Two strings that differ in two bytes of one eight-byte stretch: the
// byte nearer the end decides which comes first, and so which holds their
// common tail.
TEST_F(pool_fixture, TheByteNearerTheEndDecidesTheOrder) {
  const uint64_t ab = _kam_elf_strpool_add(pool, "abxyz_call.function_name", false);
  const uint64_t ba = _kam_elf_strpool_add(pool, "baxyz_call.function_name", false);
  const uint64_t tail = _kam_elf_strpool_add(pool, "xyz_call.function_name", false);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  EXPECT_EQ(_kam_elf_strpool_total_bytes(pool), 51u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, ab), 1u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, ba), 26u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, tail), 28u);
  EXPECT_EQ(g_asserts, 0);
}

TEST_F(pool_fixture, RollbackForgetsLaterStrings) {
  const uint64_t a = _kam_elf_strpool_add(pool, "alpha", false);
  elf_string_pool_snapshot* snap = _kam_elf_strpool_snapshot(pool);
  ASSERT_NE(snap, nullptr);
  _kam_elf_strpool_add(pool, "alpha", false);
  EXPECT_EQ(_kam_elf_strpool_add(pool, "beta", false), 2u);
  EXPECT_EQ(_kam_elf_strpool_add(pool, "gamma", false), 3u);
  _kam_elf_strpool_rollback(pool, snap);
  free(snap);
  EXPECT_EQ(_kam_elf_strpool_count(pool), 2u);
  EXPECT_EQ(_kam_elf_strpool_refs(pool, a), 1u);
  // Added again, "gamma" takes the next index of the restored pool.
  EXPECT_EQ(_kam_elf_strpool_add(pool, "gamma", false), 2u);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, a), 1u);
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, 2), 7u);
  EXPECT_EQ(written(), std::string("\0alpha\0gamma\0", 13));
  EXPECT_EQ(g_asserts, 0);
}

TEST_F(pool_fixture, MisuseIsReportedNeverOutOfBounds) {
  const uint64_t a = _kam_elf_strpool_add(pool, "x", false);
  _kam_elf_strpool_ref(pool, 99);
  _kam_elf_strpool_unref(pool, 99);
  EXPECT_EQ(g_asserts, 2);
  _kam_elf_strpool_unref(pool, a);
  _kam_elf_strpool_unref(pool, a);  // below zero
  EXPECT_EQ(g_asserts, 3);
  _kam_elf_strpool_ref(pool, a);
  elf_string_pool_snapshot fake{};
  fake.count = 50;  // more entries than exist
  _kam_elf_strpool_rollback(pool, &fake);
  EXPECT_EQ(g_asserts, 4);
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  EXPECT_EQ(_kam_elf_strpool_offset_of(pool, 1234), 0u);
  EXPECT_EQ(_kam_elf_strpool_string_of(pool, 1234, nullptr), nullptr);
  EXPECT_EQ(g_asserts, 6);
  EXPECT_EQ(_kam_elf_strpool_add(pool, "late", false), ELF_STRPOOL_FAILED);
  // One reference was never converted: writing reports it.
  g_asserts = 0;
  written();
  EXPECT_EQ(g_asserts, 1);
}

TEST_F(pool_fixture, ManyStringsGrowTheIndexAndShareTails) {
  std::vector<uint64_t> idx;
  for (int i = 0; i < 300; i++) {
    idx.push_back(_kam_elf_strpool_add(pool, ("name_" + std::to_string(i)).c_str(), true));
    idx.push_back(_kam_elf_strpool_add(pool, ("prefix.name_" + std::to_string(i)).c_str(), true));
  }
  EXPECT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
  const std::string table = [&] {
    std::vector<uint64_t> offs;
    for (uint64_t i : idx) offs.push_back(_kam_elf_strpool_offset_of(pool, i));
    std::string t = written();
    for (size_t k = 0; k < idx.size(); k++) {
      const std::string want =
          (k % 2 ? "prefix.name_" : "name_") + std::to_string(k / 2);
      EXPECT_EQ(std::string(t.c_str() + offs[k]), want);
    }
    return t;
  }();
  // Only the longer strings take space.
  size_t expect = 1;
  for (int i = 0; i < 300; i++) expect += std::string("prefix.name_" + std::to_string(i)).size() + 1;
  EXPECT_EQ(table.size(), expect);
  EXPECT_EQ(g_asserts, 0);
}

// Rollbacks of many strings, after the table has grown more than once in
// between: the strings added before each snapshot keep their indices and
// are still found, those after it come back with the next ones, and the
// table holds each string once (a model of indices kept alongside says
// what every addition must give).
TEST_F(pool_fixture, RollbacksKeepTheEarlierStringsFound) {
  std::vector<std::string> by_index = {""};  // the model: the string of each index
  std::vector<std::string> names;
  for (int i = 0; i < 6000; i++) names.push_back("n" + std::to_string(i * 7919 % 100003));
  auto add = [&](const std::string& s) {
    const uint64_t got = _kam_elf_strpool_add(pool, s.c_str(), true);
    auto it = std::find(by_index.begin(), by_index.end(), s);
    const uint64_t want = it != by_index.end() ? static_cast<uint64_t>(it - by_index.begin())
                                                : by_index.size();
    if (it == by_index.end()) by_index.push_back(s);
    EXPECT_EQ(got, want) << s;
  };
  size_t next = 0;
  for (int round = 0; round < 6; round++) {
    for (int k = 0; k < 300; k++) add(names[next++]);
    elf_string_pool_snapshot* snap = _kam_elf_strpool_snapshot(pool);
    ASSERT_NE(snap, nullptr);
    const size_t kept = by_index.size();
    for (int k = 0; k < 600; k++) add(names[next + static_cast<size_t>(k)]);
    _kam_elf_strpool_rollback(pool, snap);
    free(snap);
    by_index.resize(kept);
    EXPECT_EQ(_kam_elf_strpool_count(pool), kept);
    // Every earlier string is found, every later one comes back anew.
    for (size_t i = 1; i < by_index.size(); i += 3) add(by_index[i]);
    for (int k = 599; k >= 500; k--) add(names[next + static_cast<size_t>(k)]);
    next += 600;
  }
  EXPECT_EQ(g_asserts, 0);
}

// Names whose kam_hash_string agree (many "f_I_J" names do) are told
// apart: each keeps its own index, added with its hash or without, and
// after a rollback the later ones come back with the next indices.
TEST_F(pool_fixture, NamesOfOneHashKeepTheirOwnIndices) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++)
    for (int j = 0; j < 100; j++) names.push_back("f_" + std::to_string(i) + "_" + std::to_string(j));
  std::map<uint64_t, int> per_hash;
  for (const std::string& n : names) per_hash[kam_hash_string(n.c_str())]++;
  ASSERT_LT(per_hash.size(), names.size());  // the fixture has names of one hash
  const size_t half = names.size() / 2;
  auto add_hashed = [&](size_t k) {
    return _kam_elf_strpool_add_hashed(pool, names[k].c_str(), kam_hash_string(names[k].c_str()));
  };
  for (size_t k = 0; k < half; k++) EXPECT_EQ(add_hashed(k), k + 1) << names[k];
  elf_string_pool_snapshot* snap = _kam_elf_strpool_snapshot(pool);
  ASSERT_NE(snap, nullptr);
  // The later half comes with its lengths as well.
  for (size_t k = half; k < names.size(); k++)
    EXPECT_EQ(_kam_elf_strpool_add_measured(pool, names[k].c_str(), names[k].size(),
                                            kam_hash_string(names[k].c_str())),
              k + 1)
        << names[k];
  for (size_t k = 0; k < names.size(); k++)
    EXPECT_EQ(_kam_elf_strpool_add(pool, names[k].c_str(), true), k + 1) << names[k];
  _kam_elf_strpool_rollback(pool, snap);
  free(snap);
  EXPECT_EQ(_kam_elf_strpool_count(pool), half + 1);
  for (size_t k = names.size(); k-- > half;)
    EXPECT_EQ(add_hashed(k), half + (names.size() - k)) << names[k];
  for (size_t k = 0; k < half; k++) EXPECT_EQ(add_hashed(k), k + 1) << names[k];
  EXPECT_EQ(g_asserts, 0);
}

// Names that share one slot word (given one hash, and alike in their last
// eight bytes) sit in one run of slots: each is told apart by its bytes,
// keeps its own index and is found again, whether it was the first of the
// run or one the search passes the others to reach.
TEST_F(pool_fixture, NamesOfOneSlotWordKeepTheirOwnIndices) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) names.push_back(std::to_string(i) + "_same_tail");
  for (size_t k = 0; k < names.size(); k++)
    EXPECT_EQ(_kam_elf_strpool_add_measured(pool, names[k].c_str(), names[k].size(), 42), k + 1)
        << names[k];
  for (size_t k = names.size(); k-- > 0;) {
    const std::string copy = names[k];  // other characters, the same bytes
    EXPECT_EQ(_kam_elf_strpool_add_measured(pool, copy.c_str(), copy.size(), 42), k + 1) << copy;
    EXPECT_EQ(_kam_elf_strpool_refs(pool, k + 1), 2u) << copy;
  }
  EXPECT_EQ(_kam_elf_strpool_count(pool), names.size() + 1);
  EXPECT_EQ(g_asserts, 0);
}

// Offsets after finalising, against a model that sorts the strings read
// backwards and hands each tail to the nearest later string that is not a
// tail itself.  The mixes are many names that share no tail with one or
// two tails among them (which must still be found), short strings of a few
// letters that end one another, names that end with a short string, and
// long shared tails; some strings lose their references.
TEST(strpool_tails, OffsetsAgreeWithASortedModel) {
  struct mix {
    const char* what;
    int names;
    int alphabet;     // letters drawn from
    int min_length;
    int max_length;
    int tails;        // tails of earlier names added
    int short_tails;  // of one to seven bytes
    const char* ending = "";  // of every name
    bool most_dropped = false;  // three strings in four lose their references
  };
  const mix mixes[] = {
      {"unrelated names, two tails", 3000, 26, 9, 20, 1, 1},
      {"short strings", 2000, 3, 1, 7, 200, 200},
      {"names with short tails", 2000, 6, 8, 16, 0, 400},
      {"long shared tails", 1500, 2, 10, 40, 600, 0},
      {"high bytes", 1000, 4, 1, 12, 200, 200},
      // Keys all alike: one run of strings sorted in full, the last.
      {"one ending", 600, 3, 1, 6, 100, 0, "_common"},
      // Pools this big sort with wider radix digits.
      {"many names", 40000, 6, 1, 16, 3000, 3000},
      {"many names with high bytes", 40000, 4, 1, 12, 3000, 3000},
      // Sorted by the wider digits still, though fewer strings are left.
      {"many names, most dropped", 40000, 6, 1, 16, 3000, 3000, "", true},
  };
  for (const mix& m : mixes) {
    SCOPED_TRACE(m.what);
    std::mt19937 rng(12345);
    auto letter = [&] {
      const int k = static_cast<int>(rng() % static_cast<unsigned>(m.alphabet));
      return static_cast<char>(m.alphabet == 4 ? 0x7e + k : 'a' + k);
    };
    std::vector<std::string> strings;
    for (int i = 0; i < m.names; i++) {
      const int span = m.max_length - m.min_length + 1;
      const int length = m.min_length + static_cast<int>(rng() % static_cast<unsigned>(span));
      std::string s;
      for (int k = 0; k < length; k++) s += letter();
      strings.push_back(s + m.ending);
    }
    auto add_tails = [&](int count, size_t most) {
      for (int i = 0; i < count; i++) {
        const std::string& from = strings[rng() % strings.size()];
        if (from.size() < 2) continue;
        const size_t length = 1 + rng() % std::min(most, from.size() - 1);
        strings.push_back(from.substr(from.size() - length));
      }
    };
    add_tails(m.tails, 64);
    add_tails(m.short_tails, 7);
    elf_string_pool* pool = _kam_elf_strpool_create();
    ASSERT_NE(pool, nullptr);
    std::vector<std::string> by_index = {""};
    for (size_t i = 0; i < strings.size(); i++) {
      const uint64_t index = _kam_elf_strpool_add(pool, strings[i].c_str(), true);
      if (index == by_index.size()) by_index.push_back(strings[i]);
      if (m.most_dropped ? i % 4 != 0 : i % 11 == 5) _kam_elf_strpool_unref(pool, index);
    }
    std::vector<bool> live;
    for (size_t i = 0; i < by_index.size(); i++) live.push_back(_kam_elf_strpool_refs(pool, i) > 0);
    ASSERT_TRUE(_kam_elf_strpool_merge_suffixes(pool));
    // The model.
    std::vector<size_t> order;
    for (size_t i = 1; i < by_index.size(); i++)
      if (live[i]) order.push_back(i);
    auto reversed = [&](size_t i) { return std::string(by_index[i].rbegin(), by_index[i].rend()); };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return reversed(a) < reversed(b); });
    std::vector<size_t> base(by_index.size(), 0);  // 0: keeps its own bytes
    size_t holder = order.empty() ? 0 : order.back();
    for (size_t k = order.size() - (order.empty() ? 0 : 1); k-- > 0;) {
      const std::string& e = by_index[order[k]];
      const std::string& h = by_index[holder];
      if (e.size() < h.size() && h.compare(h.size() - e.size(), e.size(), e) == 0)
        base[order[k]] = holder;
      else
        holder = order[k];
    }
    std::vector<uint64_t> want(by_index.size(), 0);
    uint64_t size = 1;
    size_t shared = 0;
    for (size_t i = 1; i < by_index.size(); i++) {
      if (!live[i] || base[i] != 0) continue;
      want[i] = size;
      size += by_index[i].size() + 1;
    }
    for (size_t i = 1; i < by_index.size(); i++) {
      if (!live[i] || base[i] == 0) continue;
      want[i] = want[base[i]] + by_index[base[i]].size() - by_index[i].size();
      shared++;
    }
    EXPECT_GT(shared, 0u);
    EXPECT_EQ(_kam_elf_strpool_total_bytes(pool), size);
    for (size_t i = 1; i < by_index.size(); i++) {
      if (!live[i]) continue;
      uint64_t offset = 0;
      EXPECT_NE(_kam_elf_strpool_string_of(pool, i, &offset), nullptr) << by_index[i];
      EXPECT_EQ(offset, want[i]) << by_index[i];
    }
    _kam_elf_strpool_destroy(pool);
  }
}

}  // namespace
