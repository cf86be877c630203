// The radix sort by a 64-bit key: the order of a stable comparison sort,
// for keys that differ in any digit, in none, or only in the top bits.
#include "support/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct record {
  uint64_t key;
  uint32_t seq;  // the place before sorting, to see stability
};

std::vector<record> sorted_by_radix(std::vector<record> v) {
  std::vector<record> scratch(v.size());
  radix_sort_by_u64(v.data(), scratch.data(), v.size(), [](const record& r) { return r.key; });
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
  };
  for (const auto& c : cases) {
    std::vector<record> v(c.count);
    for (size_t i = 0; i < c.count; i++) v[i] = {rng() & c.mask, static_cast<uint32_t>(i)};
    const std::vector<record> want = sorted_stably(v);
    const std::vector<record> got = sorted_by_radix(v);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].key, want[i].key) << c.what << " at " << i;
      ASSERT_EQ(got[i].seq, want[i].seq) << c.what << " at " << i;
    }
  }
}

}  // namespace
