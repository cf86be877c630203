// The stable radix sorts: the order of std::stable_sort for keys of every
// width, keys alike in some bytes or digits (passes skipped) or in all, and
// runs of equal keys that keep their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/radix_sort.h"

namespace {

struct item {
  uint64_t key;
  uint32_t place;  // index before the sort
};

template <typename K>
void check(std::vector<item> items, K (*key_of)(const item&)) {
  for (uint32_t i = 0; i < items.size(); i++) items[i].place = i;
  std::vector<item> expect = items;
  std::stable_sort(expect.begin(), expect.end(),
                   [key_of](const item& a, const item& b) { return key_of(a) < key_of(b); });
  std::vector<item> room(items.size());
  radix_sort_stable(items.data(), room.data(), items.size(), key_of);
  ASSERT_EQ(items.size(), expect.size());
  for (size_t i = 0; i < items.size(); i++) {
    ASSERT_EQ(items[i].key, expect[i].key) << i;
    ASSERT_EQ(items[i].place, expect[i].place) << i;
  }
}

TEST(RadixSort, OrdersAsTheStableSortDoes) {
  struct spread {
    const char* label;
    uint64_t mask;    // the bits that vary
    uint64_t fixed;   // the bits every key has
    size_t count;
  };
  const spread spreads[] = {
      {"all bits", ~uint64_t{0}, 0, 5000},
      {"low byte", 0xff, 0, 3000},               // many equal keys
      {"middle bytes", 0x00ffff0000ull, 0x8000000000000001ull, 4000},
      {"top byte", 0xff00000000000000ull, 0x1234, 2000},
      {"one key", 0, 0x0102030405060708ull, 1000},  // no pass at all
      {"two items", ~uint64_t{0}, 0, 2},
      {"one item", ~uint64_t{0}, 0, 1},
      {"none", ~uint64_t{0}, 0, 0},
  };
  std::mt19937_64 random(42);
  for (const spread& s : spreads) {
    SCOPED_TRACE(s.label);
    std::vector<item> items(s.count);
    for (item& it : items) it.key = (random() & s.mask) | s.fixed;
    check<uint64_t>(items, [](const item& it) { return it.key; });
    check<uint32_t>(items, [](const item& it) { return static_cast<uint32_t>(it.key >> 8); });
    check<uint16_t>(items, [](const item& it) { return static_cast<uint16_t>(it.key); });
    check<uint8_t>(items, [](const item& it) { return static_cast<uint8_t>(it.key >> 56); });
  }
}

TEST(RadixSort, SortedAndReversedInput) {
  std::vector<item> up(777), down(777);
  for (size_t i = 0; i < up.size(); i++) {
    up[i].key = i * 0x10001;
    down[i].key = (up.size() - i) * 0x10001;
  }
  check<uint64_t>(up, [](const item& it) { return it.key; });
  check<uint64_t>(down, [](const item& it) { return it.key; });
}

struct record {
  uint64_t key;
  uint32_t seq;  // the place before sorting, to see stability
};

std::vector<record> sorted_by_radix(std::vector<record> v) {
  std::vector<record> scratch(v.size());
  radix_sort_by_u64(v.data(), scratch.data(), v.size(), [](const record& r) { return r.key; });
  return v;
}

// The same by the sort told the bits in which the keys differ (or, with
// WIDER, a few bits more).
std::vector<record> sorted_by_span(std::vector<record> v, bool wider) {
  uint64_t any = 0, all = ~uint64_t{0};
  for (const record& r : v) {
    any |= r.key;
    all &= r.key;
  }
  uint64_t differ = v.empty() ? 0 : any ^ all;
  if (wider) differ |= uint64_t{0x8001} << 40;
  std::vector<record> scratch(v.size());
  radix_sort_by_u64_span(v.data(), scratch.data(), v.size(), [](const record& r) { return r.key; },
                         differ);
  return v;
}

std::vector<record> sorted_stably(std::vector<record> v) {
  std::stable_sort(v.begin(), v.end(), [](const record& a, const record& b) { return a.key < b.key; });
  return v;
}

TEST(RadixSort, MatchesStableSort) {
  std::mt19937_64 rng(7);
  struct {
    const char* what;
    uint64_t mask;  // the key bits that vary
    size_t count;
  } cases[] = {
      {"empty", ~uint64_t{0}, 0},
      {"one", ~uint64_t{0}, 1},
      {"all bits", ~uint64_t{0}, 5000},
      {"few distinct keys (many equal)", 0x7, 3000},
      {"only the top bits", uint64_t{0xf} << 60, 2000},
      {"one middle digit", uint64_t{0x7ff} << 22, 2000},
      {"all keys equal", 0, 100},
      // Enough records for the wider digits.
      {"many, all bits", ~uint64_t{0}, 40000},
      {"many, few distinct keys", 0x7, 40000},
      {"many, the top digit's bits only", uint64_t{0xfff} << 52, 40000},
      {"many, across two digits", uint64_t{0xff} << 9, 40000},
      {"many, 56 bits (four digits of fourteen)", (uint64_t{1} << 56) - 1, 40000},
      {"many, 43 bits (four digits of eleven)", uint64_t{0x7ffffffffff} << 3, 40000},
      {"many, one low and one high bit", uint64_t{0x8000000000000001}, 40000},
  };
  for (const auto& c : cases) {
    std::vector<record> v(c.count);
    for (size_t i = 0; i < c.count; i++) v[i] = {rng() & c.mask, static_cast<uint32_t>(i)};
    const std::vector<record> want = sorted_stably(v);
    for (int way = 0; way < 3; way++) {
      const std::vector<record> got = way == 0 ? sorted_by_radix(v) : sorted_by_span(v, way == 2);
      ASSERT_EQ(got.size(), want.size()) << c.what;
      for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].key, want[i].key) << c.what << " way " << way << " at " << i;
        ASSERT_EQ(got[i].seq, want[i].seq) << c.what << " way " << way << " at " << i;
      }
    }
  }
}

// Keys in the low fourteen bits of each 16-bit lane, their digits counted
// by the caller as it makes the records: the stable order for any number
// of records, lanes in which all keys agree passed over.
TEST(RadixSort, LanesCountedByTheCallerMatchStableSort) {
  std::mt19937_64 rng(11);
  constexpr uint64_t lane_bits = 0x3fff3fff3fff3fffull;
  struct {
    const char* what;
    uint64_t mask;  // the key bits that vary, within lane_bits
    size_t count;
  } cases[] = {
      {"one", lane_bits, 1},
      {"few", lane_bits, 300},
      {"many, every lane", lane_bits, 40000},
      {"many, the top lane alike", 0x00003fff3fff3fffull, 40000},
      {"many, few distinct keys", 0x0003000000000003ull, 40000},
      {"all keys equal", 0, 500},
  };
  for (const auto& c : cases) {
    radix_lane_counts counts;
    memset(counts.c, 0, sizeof counts.c);
    std::vector<record> v(c.count);
    uint64_t any = 0, all = ~uint64_t{0};
    const uint64_t fixed = 0x0102030405060708ull & lane_bits & ~c.mask;
    for (size_t i = 0; i < c.count; i++) {
      v[i] = {(rng() & c.mask) | fixed, static_cast<uint32_t>(i)};
      counts.count(v[i].key);
      any |= v[i].key;
      all &= v[i].key;
    }
    const std::vector<record> want = sorted_stably(v);
    std::vector<record> scratch(v.size());
    radix_sort_lanes_counted(v.data(), scratch.data(), v.size(),
                             [](const record& r) { return r.key; }, any ^ all, counts);
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_EQ(v[i].key, want[i].key) << c.what << " at " << i;
      ASSERT_EQ(v[i].seq, want[i].seq) << c.what << " at " << i;
    }
  }
}

}  // namespace
