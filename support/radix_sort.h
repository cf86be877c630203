// Stable sorting by unsigned integer keys a byte at a time, the least
// significant byte first (a radix sort): linear in the number of items, for
// the big sorts of a link whose order is that of plain numbers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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
