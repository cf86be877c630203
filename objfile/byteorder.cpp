// Byte-order access, bit fields, LEB128.

#include "objfile/byteorder.h"

#include "objfile/errors.h"

namespace {

// Turns integers into byte fields and back. The fixed-width functions are thin wrappers over
// templates that choose at compile time between one word access and a byte loop, and the signed
// loads add a sign extension to the unsigned result. Fields whose width is known only at run time
// have their own byte loops behind a width check that aborts. The LEB128 readers share one decoder
// and differ only in bounds, sign and how they report the length. No state is kept between calls.
const unsigned char* bytes_of(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* bytes_of(void* p) { return static_cast<unsigned char*>(p); }

// The widths of a machine word (2, 4 and 8 bytes) are read and written as
// one unaligned access and a byte swap where the orders differ; the others
// a byte at a time.
constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Guards load_word and store_word, whose last branch takes any width other than 2 or 4 as 8 bytes.
// A width of 3 must therefore go to the byte loops.
template <unsigned N>
constexpr bool word_width = N == 2 || N == 4 || N == 8;

template <unsigned N>
inline uint64_t load_word(const void* p, bool big) {
  if constexpr (N == 2) {
    uint16_t v;
    // Copying instead of casting the pointer keeps this valid for unaligned addresses and for
    // memory of another type.
    __builtin_memcpy(&v, p, sizeof v);
    // On a little-endian host the bytes 12 34 load as 0x3412; a big-endian request swaps them to
    // 0x1234. The unsigned result widens with zero upper bits.
    return big == host_big ? v : __builtin_bswap16(v);
  } else if constexpr (N == 4) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return big == host_big ? v : __builtin_bswap32(v);
  } else {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return big == host_big ? v : __builtin_bswap64(v);
  }
}

template <unsigned N>
inline void store_word(uint64_t v, void* p, bool big) {
  if constexpr (N == 2) {
    // High bits are cut without a range check: 0x12345 is stored as 0x2345.
    uint16_t w = static_cast<uint16_t>(v);
    if (big != host_big) w = __builtin_bswap16(w);
    __builtin_memcpy(p, &w, sizeof w);
  } else if constexpr (N == 4) {
    uint32_t w = static_cast<uint32_t>(v);
    if (big != host_big) w = __builtin_bswap32(w);
    __builtin_memcpy(p, &w, sizeof w);
  } else {
    if (big != host_big) v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, sizeof v);
  }
}

template <unsigned N>
inline uint64_t load_be(const void* p) {
  if constexpr (word_width<N>) {
    return load_word<N>(p, true);
  } else {
    const unsigned char* b = bytes_of(p);
    uint64_t v = 0;
    // The bytes 01 02 03 build up as 0x01, 0x0102, 0x010203.
    for (unsigned i = 0; i < N; i++) v = (v << 8) | b[i];
    return v;
  }
}

template <unsigned N>
inline uint64_t load_le(const void* p) {
  if constexpr (word_width<N>) {
    return load_word<N>(p, false);
  } else {
    const unsigned char* b = bytes_of(p);
    uint64_t v = 0;
    // Testing before the decrement visits N-1 down to 0; with an unsigned index, a test for i >= 0
    // would never end.
    for (unsigned i = N; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
}

template <unsigned N>
inline void store_be(uint64_t v, void* p) {
  if constexpr (word_width<N>) {
    store_word<N>(v, p, true);
  } else {
    unsigned char* b = bytes_of(p);
    // The lowest byte leaves V first, so filling starts at the last address.
    for (unsigned i = N; i-- > 0;) {
      b[i] = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
}

template <unsigned N>
inline void store_le(uint64_t v, void* p) {
  if constexpr (word_width<N>) {
    store_word<N>(v, p, false);
  } else {
    unsigned char* b = bytes_of(p);
    for (unsigned i = 0; i < N; i++) {
      b[i] = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
}

template <unsigned N>
inline int64_t sign_extend(uint64_t v) {
  if constexpr (N >= 8) {
    return static_cast<int64_t>(v);
  } else {
    // Flipping the sign bit and subtracting it again copies it upwards: for two bytes, 0xFFFE
    // becomes 0x7FFE, and taking away 0x8000 leaves -2, while 0x7FFF comes back unchanged. Bits
    // above the field must be zero on entry, as the unsigned loads leave them.
    const uint64_t sign = uint64_t{1} << (N * 8 - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
  }
}

}  // namespace

// The order tests in byteorder.h compare vector slots with the addresses of these functions and
// then let loops read inline, so each must keep exactly its plain byte-order meaning.
uint64_t kam_load_be16(const void* p) { return load_be<2>(p); }
uint64_t kam_load_le16(const void* p) { return load_le<2>(p); }
int64_t kam_load_be16_signed(const void* p) { return sign_extend<2>(load_be<2>(p)); }
int64_t kam_load_le16_signed(const void* p) { return sign_extend<2>(load_le<2>(p)); }
void kam_store_be16(uint64_t v, void* p) { store_be<2>(v, p); }
void kam_store_le16(uint64_t v, void* p) { store_le<2>(v, p); }

uint64_t kam_load_be24(const void* p) { return load_be<3>(p); }
uint64_t kam_load_le24(const void* p) { return load_le<3>(p); }
void kam_store_be24(uint64_t v, void* p) { store_be<3>(v, p); }
void kam_store_le24(uint64_t v, void* p) { store_le<3>(v, p); }

uint64_t kam_load_be32(const void* p) { return load_be<4>(p); }
uint64_t kam_load_le32(const void* p) { return load_le<4>(p); }
int64_t kam_load_be32_signed(const void* p) { return sign_extend<4>(load_be<4>(p)); }
int64_t kam_load_le32_signed(const void* p) { return sign_extend<4>(load_le<4>(p)); }
void kam_store_be32(uint64_t v, void* p) { store_be<4>(v, p); }
void kam_store_le32(uint64_t v, void* p) { store_le<4>(v, p); }

uint64_t kam_load_be64(const void* p) { return load_be<8>(p); }
uint64_t kam_load_le64(const void* p) { return load_le<8>(p); }
int64_t kam_load_be64_signed(const void* p) { return sign_extend<8>(load_be<8>(p)); }
int64_t kam_load_le64_signed(const void* p) { return sign_extend<8>(load_le<8>(p)); }
void kam_store_be64(uint64_t v, void* p) { store_be<8>(v, p); }
void kam_store_le64(uint64_t v, void* p) { store_le<8>(v, p); }

static void check_bit_width(uint32_t bits, const char* function) {
  // A width over 64 would shift past the value and write past the field the
  // caller sized; it is as much a caller bug as a width that is not whole bytes.
  if (bits % 8 != 0 || bits > 64) _kam_internal_abort(__FILE__, __LINE__, function);
}

void kam_put_bits(uint64_t value, void* address, uint32_t bits, bool big_endian) {
  // Zero bits pass the check: nothing is written here, and kam_get_bits returns 0.
  check_bit_width(bits, __PRETTY_FUNCTION__);
  unsigned char* b = bytes_of(address);
  const uint32_t n = bits / 8;
  for (uint32_t i = 0; i < n; i++) {
    // The low byte goes out first, so its place depends on the order: for 0x010203 in 24 bits, 03
    // lands in b[2] when big-endian and in b[0] otherwise.
    b[big_endian ? n - 1 - i : i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

uint64_t kam_get_bits(const void* address, uint32_t bits, bool big_endian) {
  check_bit_width(bits, __PRETTY_FUNCTION__);
  const unsigned char* b = bytes_of(address);
  const uint32_t n = bits / 8;
  uint64_t v = 0;
  // Reads from the most significant byte down, the reverse of the order in which kam_put_bits
  // writes.
  for (uint32_t i = 0; i < n; i++) v = (v << 8) | b[big_endian ? i : n - 1 - i];
  return v;
}

uint32_t kam_ceil_log2(uint64_t n) {
  // Zero has to leave here, since n - 1 would wrap to all ones and give 64.
  if (n <= 1) return 0;
  uint32_t k = 0;
  // Smallest k with 2^k >= n, that is the bit length of n - 1.
  for (uint64_t m = n - 1; m != 0; m >>= 1) k++;
  // For n = 8 the loop shifts 7 away in 3 steps; for n = 9 it needs 4 for the value 8.
  return k;
}

// One LEB128 decoder for every reader: gathers 7-bit groups from [p, end)
// (END may be NULL for an unbounded read), dropping bits past 64.
static uint64_t leb128_decode(const kam_byte* p, const kam_byte* end, bool is_signed,
                              uint32_t* length_out) {
  uint64_t result = 0;
  uint32_t shift = 0;
  uint32_t length = 0;
  kam_byte byte = 0;
  // Stops after the first byte with a clear top bit, or at END, where the groups gathered so far
  // make up the value.
  while (end == nullptr || p < end) {
    byte = *p++;
    length++;
    // AC 02 gives 0x2C + (2 << 7) = 300. Groups past bit 63 add nothing but are still consumed, so
    // the length covers the whole encoding.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (shift < 64) shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 6 of the last group is the sign: a lone 7F gives 0x7F with shift 7, and filling from bit 7
  // up makes it -1. Once shift reaches 64 there is nothing left to fill, and shifting that far
  // would be undefined.
  if (is_signed && length != 0 && shift < 64 && (byte & 0x40) != 0)
    result |= ~uint64_t{0} << shift;
  if (length_out != nullptr) *length_out = length;
  return result;
}

uint64_t _kam_leb128_read_unsigned(const kam_byte* data, uint32_t* length_out) {
  return leb128_decode(data, nullptr, false, length_out);
}

int64_t _kam_leb128_read_signed(const kam_byte* data, uint32_t* length_out) {
  return static_cast<int64_t>(leb128_decode(data, nullptr, true, length_out));
}

uint64_t _kam_leb128_read_bounded(kam* file, kam_byte** cursor, bool is_signed,
                                  const kam_byte* end) {
  (void)file;
  // With no bytes left the cursor stays where it is, so a loop that waits for it to advance needs
  // its own end test.
  if (*cursor >= end) return 0;
  uint32_t length = 0;
  const uint64_t v = leb128_decode(*cursor, end, is_signed, &length);
  *cursor += length;
  return v;
}

kam_byte* _kam_leb128_write_unsigned(kam_byte* buffer, const kam_byte* last, uint64_t value) {
  kam_byte* p = buffer;
  // Runs at least once, so zero still takes one byte, 00.
  do {
    // Room is checked byte by byte; when NULL comes back, the bytes before LAST may already be
    // overwritten.
    if (p > last) return nullptr;
    kam_byte group = value & 0x7f;
    value >>= 7;
    // The top bit marks that more groups follow: 300 is written as AC 02.
    if (value != 0) group |= 0x80;
    *p++ = group;
  } while (value != 0);
  return p;
}
