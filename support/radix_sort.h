// Stable sorting by unsigned integer keys, the least significant digit
// first (a radix sort): linear in the number of items, for the big sorts of
// a link (dynamic relocations, string tails) whose order is that of plain
// numbers and whose comparison sort would read most keys log n times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T, typename KeyOf>
void radix_sort_by_u64_span(T* a, T* scratch, size_t count, KeyOf key_of, uint64_t differ);

// Sorts the N items at ITEMS by KEY(item), an unsigned integer of up to 64
// bits, keeping items of equal keys in the order they had.  ROOM is scratch
// space for N items; the sorted items end up at ITEMS.  A byte in which all
// keys agree costs no pass and is not counted.
template <typename T, typename Key>
void radix_sort_stable(T* items, T* room, size_t n, Key key) {
  using K = std::invoke_result_t<Key&, const T&>;
  static_assert(std::is_unsigned_v<K> && sizeof(K) <= 8);
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr unsigned kBytes = sizeof(K);
  if (n < 2) return;
  // The bytes in which the keys differ, then their counts.
  uint64_t all_ones = ~uint64_t{0}, any_ones = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t k = key(items[i]);
    all_ones &= k;
    any_ones |= k;
  }
  const uint64_t differ = all_ones ^ any_ones;
  // Many items go by wider digits: fewer passes, whose counts are worth
  // clearing and summing.
  if (n >= (size_t{1} << 10) && n <= UINT32_MAX) {
    radix_sort_by_u64_span(items, room, n, key, differ);
    return;
  }
  unsigned passes[kBytes];
  unsigned pass_count = 0;
  for (unsigned b = 0; b < kBytes; b++)
    if (((differ >> (8 * b)) & 0xff) != 0) passes[pass_count++] = b;
  if (pass_count == 0) return;
  size_t counts[kBytes][256] = {};
  for (size_t i = 0; i < n; i++) {
    const uint64_t k = key(items[i]);
    for (unsigned p = 0; p < pass_count; p++) counts[p][(k >> (8 * passes[p])) & 0xff]++;
  }
  T* from = items;
  T* to = room;
  for (unsigned p = 0; p < pass_count; p++) {
    const unsigned b = passes[p];
    size_t* c = counts[p];
    size_t sum = 0;
    for (unsigned v = 0; v < 256; v++) {
      const size_t here = c[v];
      c[v] = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; i++) to[c[(uint64_t{key(from[i])} >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != items) std::copy(from, from + n, items);
}

// Sorts the COUNT records at A by KEY_OF(record), smallest first, records
// of equal keys keeping their order, BITS of the key a pass (a pass whose
// digit is the same in every record skipped).  SCRATCH has room for COUNT
// records; the sorted records end up at A.  T is copied bytewise; COUNT is
// below 2^32.
template <unsigned bits, typename T, typename KeyOf>
void radix_sort_u64_digits(T* a, T* scratch, size_t count, KeyOf key_of) {
  constexpr unsigned passes = (64 + bits - 1) / bits;
  constexpr uint32_t buckets = uint32_t{1} << bits;
  if (count < 2) return;
  uint32_t counts[passes][buckets] = {};
  for (size_t i = 0; i < count; i++) {
    const uint64_t k = key_of(a[i]);
    // Unrolled: each count is then a shift, a mask and an increment.
#pragma GCC unroll 8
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

// The same, with the digit that suits COUNT: six passes of eleven bits
// below 32,768 records, whose counts are quickly cleared and summed; five
// of thirteen for more (a pass over them all saved for eight thousand
// buckets summed five times).
template <typename T, typename KeyOf>
void radix_sort_by_u64(T* a, T* scratch, size_t count, KeyOf key_of) {
  if (count < (size_t{1} << 15))
    radix_sort_u64_digits<11>(a, scratch, count, key_of);
  else
    radix_sort_u64_digits<13>(a, scratch, count, key_of);
}

// One pass of radix_sort_span_passes: moves the COUNT records at FROM to
// their places at TO by their digit at SHIFT, C the digit's BUCKETS counts.
// The counts become the places' byte offsets when IN_BYTES (COUNT records'
// bytes fit 32 bits), which saves scaling an index at each move.
template <bool in_bytes, uint32_t buckets, typename T, typename KeyOf>
inline void radix_scatter_pass(const T* from, T* to, size_t count, KeyOf& key_of, uint32_t* c,
                               unsigned shift) {
  constexpr uint32_t unit = in_bytes ? sizeof(T) : 1;
  uint32_t sum = 0;
  for (uint32_t b = 0; b < buckets; b++) {
    const uint32_t n = c[b];
    c[b] = sum;
    sum += n * unit;
  }
  // (Two moves a turn of the loop: its count and test are a sixth of a
  // move's instructions.)
#pragma GCC unroll 2
  for (size_t i = 0; i < count; i++) {
    const uint32_t b = static_cast<uint32_t>((key_of(from[i]) >> shift) & (buckets - 1));
    if (in_bytes) {
      const uint32_t at = c[b];
      c[b] = at + unit;
      memcpy(reinterpret_cast<char*>(to) + at, &from[i], sizeof(T));
    } else {
      memcpy(static_cast<void*>(&to[c[b]++]), &from[i], sizeof(T));
    }
  }
}

// The passes of radix_sort_span_passes once COUNTS holds, for each pass P,
// the counts of the records' digits at LOW + P * STRIDE (BITS bits each)
// from COUNTS + (P << BITS).  The counts are used up.
template <unsigned bits, unsigned passes, typename T, typename KeyOf, unsigned stride = bits>
void radix_span_scatter(T* a, T* scratch, size_t count, KeyOf key_of, unsigned low, uint64_t differ,
                        uint32_t* counts) {
  constexpr uint32_t buckets = uint32_t{1} << bits;
  constexpr uint64_t digit_mask = buckets - 1;
  bool live[passes];
  for (unsigned p = 0; p < passes; p++) live[p] = ((differ >> (low + p * stride)) & digit_mask) != 0;
  T* from = a;
  T* to = scratch;
  const bool bytes_fit = count <= UINT32_MAX / sizeof(T);
  for (unsigned p = 0; p < passes; p++) {
    if (!live[p]) continue;
    uint32_t* c = counts + (size_t{p} << bits);
    const unsigned shift = low + p * stride;
    if (bytes_fit) radix_scatter_pass<true, buckets>(from, to, count, key_of, c, shift);
    else radix_scatter_pass<false, buckets>(from, to, count, key_of, c, shift);
    T* t = from;
    from = to;
    to = t;
  }
  if (from != a) memcpy(static_cast<void*>(a), from, count * sizeof(T));
}

// Sorts the COUNT records at A by KEY_OF(record) as radix_sort_by_u64 does,
// given DIFFER, the bits in which some keys differ (the OR of all keys
// XORed with their AND; a set bit where all agree only costs time).  Only
// the span from DIFFER's lowest set bit to its highest is sorted, in as few
// passes as it takes: digits of fourteen bits (thirteen for a span over 56
// bits; eleven below 32,768 records, whose counts are quickly cleared and
// summed).  A digit in which all keys agree is neither counted nor passed
// over.
template <unsigned bits, unsigned passes, typename T, typename KeyOf, unsigned stride = bits>
void radix_sort_span_passes(T* a, T* scratch, size_t count, KeyOf key_of, unsigned low,
                            uint64_t differ) {
  constexpr uint32_t buckets = uint32_t{1} << bits;
  constexpr uint64_t digit_mask = buckets - 1;
  uint32_t counts[passes << bits];
  memset(counts, 0, sizeof counts);
  for (size_t i = 0; i < count; i++) {
    const uint64_t k = key_of(a[i]) >> low;
#pragma GCC unroll 8
    for (unsigned p = 0; p < passes; p++) counts[(p << bits) + ((k >> (p * stride)) & digit_mask)]++;
  }
  radix_span_scatter<bits, passes, T, KeyOf, stride>(a, scratch, count, key_of, low, differ, counts);
}

template <typename T, typename KeyOf>
void radix_sort_by_u64_span(T* a, T* scratch, size_t count, KeyOf key_of, uint64_t differ) {
  if (count < 2 || differ == 0) return;
  const unsigned low = static_cast<unsigned>(__builtin_ctzll(differ));
  const unsigned span = 64 - static_cast<unsigned>(__builtin_clzll(differ)) - low;
  if (count < (size_t{1} << 15)) {
    switch ((span + 10) / 11) {
      case 1: radix_sort_span_passes<11, 1>(a, scratch, count, key_of, low, differ); break;
      case 2: radix_sort_span_passes<11, 2>(a, scratch, count, key_of, low, differ); break;
      case 3: radix_sort_span_passes<11, 3>(a, scratch, count, key_of, low, differ); break;
      case 4: radix_sort_span_passes<11, 4>(a, scratch, count, key_of, low, differ); break;
      case 5: radix_sort_span_passes<11, 5>(a, scratch, count, key_of, low, differ); break;
      default: radix_sort_span_passes<11, 6>(a, scratch, count, key_of, low, differ); break;
    }
    return;
  }
  switch ((span + 13) / 14) {
    case 1: radix_sort_span_passes<14, 1>(a, scratch, count, key_of, low, differ); break;
    case 2: radix_sort_span_passes<14, 2>(a, scratch, count, key_of, low, differ); break;
    case 3: radix_sort_span_passes<14, 3>(a, scratch, count, key_of, low, differ); break;
    case 4: radix_sort_span_passes<14, 4>(a, scratch, count, key_of, low, differ); break;
    default: radix_sort_span_passes<13, 5>(a, scratch, count, key_of, low, differ); break;
  }
}

// The same for keys whose bits lie in the low fourteen of each of their four
// 16-bit lanes (the other bits zero): a pass of fourteen bits a lane for
// 32,768 records or more.
template <typename T, typename KeyOf>
void radix_sort_by_u64_lanes(T* a, T* scratch, size_t count, KeyOf key_of, uint64_t differ) {
  if (count < (size_t{1} << 15)) {
    radix_sort_by_u64_span(a, scratch, count, key_of, differ);
    return;
  }
  if (differ == 0) return;
  radix_sort_span_passes<14, 4, T, KeyOf, 16>(a, scratch, count, key_of, 0, differ);
}

// The counts radix_sort_lanes_counted takes: those of each 16-bit lane's
// low fourteen bits, gathered by the caller as it makes the records (which
// saves a pass over them), starting all zero.
struct radix_lane_counts {
  static constexpr unsigned lanes = 4;
  static constexpr unsigned bits = 14;
  uint32_t c[lanes << bits];
  void count(uint64_t key) {
#pragma GCC unroll 4
    for (unsigned p = 0; p < lanes; p++) c[(p << bits) + ((key >> (16 * p)) & ((1u << bits) - 1))]++;
  }
};

// radix_sort_by_u64_lanes given COUNTS of every record's key, for any
// number of records: the same order.
template <typename T, typename KeyOf>
void radix_sort_lanes_counted(T* a, T* scratch, size_t count, KeyOf key_of, uint64_t differ,
                              radix_lane_counts& counts) {
  if (count < 2 || differ == 0) return;
  radix_span_scatter<radix_lane_counts::bits, radix_lane_counts::lanes, T, KeyOf, 16>(
      a, scratch, count, key_of, 0, differ, counts.c);
}
