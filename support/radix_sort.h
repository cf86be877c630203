// A stable least-significant-digit radix sort of records by a 64-bit key,
// for the large sorts of a link (string tails, say) whose comparison sort
// would read most keys log n times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Sorts the COUNT records at A by KEY_OF(record), smallest first, records
// of equal keys keeping their order.  SCRATCH has room for COUNT records;
// the sorted records end up at A.  Eleven bits of the key are taken per
// pass (six passes), and a pass whose digit is the same in every record is
// skipped.  T is copied bytewise; COUNT is below 2^32.
template <typename T, typename KeyOf>
void radix_sort_by_u64(T* a, T* scratch, size_t count, KeyOf key_of) {
  constexpr unsigned bits = 11;
  constexpr unsigned passes = (64 + bits - 1) / bits;
  constexpr uint32_t buckets = uint32_t{1} << bits;
  if (count < 2) return;
  uint32_t counts[passes][buckets] = {};
  for (size_t i = 0; i < count; i++) {
    const uint64_t k = key_of(a[i]);
    for (unsigned p = 0; p < passes; p++) counts[p][(k >> (p * bits)) & (buckets - 1)]++;
  }
  T* from = a;
  T* to = scratch;
  for (unsigned p = 0; p < passes; p++) {
    uint32_t* c = counts[p];
    const unsigned shift = p * bits;
    if (c[(key_of(from[0]) >> shift) & (buckets - 1)] == count) continue;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < buckets; b++) {
      const uint32_t n = c[b];
      c[b] = sum;
      sum += n;
    }
    for (size_t i = 0; i < count; i++) {
      const uint32_t b = static_cast<uint32_t>((key_of(from[i]) >> shift) & (buckets - 1));
      memcpy(static_cast<void*>(&to[c[b]++]), &from[i], sizeof(T));
    }
    T* t = from;
    from = to;
    to = t;
  }
  if (from != a) memcpy(static_cast<void*>(a), from, count * sizeof(T));
}
