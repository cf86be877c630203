// Byte-order access: fixed-width loads and stores in either byte order (the
// routines behind the target vectors' byte-order slots), variable-width bit
// fields, LEB128 and a few small numeric services.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// Loads take an address with no alignment requirement and return the value
// widened to 64 bits; the signed loads sign-extend.  Stores take the value
// first and the address second.
uint64_t kam_load_be16(const void* p);
uint64_t kam_load_le16(const void* p);
int64_t kam_load_be16_signed(const void* p);
int64_t kam_load_le16_signed(const void* p);
void kam_store_be16(uint64_t v, void* p);
void kam_store_le16(uint64_t v, void* p);

uint64_t kam_load_be24(const void* p);
uint64_t kam_load_le24(const void* p);
void kam_store_be24(uint64_t v, void* p);
void kam_store_le24(uint64_t v, void* p);

uint64_t kam_load_be32(const void* p);
uint64_t kam_load_le32(const void* p);
int64_t kam_load_be32_signed(const void* p);
int64_t kam_load_le32_signed(const void* p);
void kam_store_be32(uint64_t v, void* p);
void kam_store_le32(uint64_t v, void* p);

uint64_t kam_load_be64(const void* p);
uint64_t kam_load_le64(const void* p);
int64_t kam_load_be64_signed(const void* p);
int64_t kam_load_le64_signed(const void* p);
void kam_store_be64(uint64_t v, void* p);
void kam_store_le64(uint64_t v, void* p);

// Loads in a byte order the caller already knows (BIG: most significant
// byte first), inline: for loops over many records of one file.
inline uint16_t kam_load16_in(const void* p, bool big) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return big == host_big ? v : __builtin_bswap16(v);
}
inline uint32_t kam_load32_in(const void* p, bool big) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return big == host_big ? v : __builtin_bswap32(v);
}
inline uint64_t kam_load64_in(const void* p, bool big) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return big == host_big ? v : __builtin_bswap64(v);
}

// Stores in a byte order the caller already knows, inline: for loops that
// write many records of one file.
inline void kam_store16_in(uint64_t v, void* p, bool big) {
  uint16_t w = static_cast<uint16_t>(v);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (big != host_big) w = __builtin_bswap16(w);
  __builtin_memcpy(p, &w, sizeof w);
}
inline void kam_store32_in(uint64_t v, void* p, bool big) {
  uint32_t w = static_cast<uint32_t>(v);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (big != host_big) w = __builtin_bswap32(w);
  __builtin_memcpy(p, &w, sizeof w);
}
inline void kam_store64_in(uint64_t v, void* p, bool big) {
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (big != host_big) v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, sizeof v);
}

// Whether a format's header loads are the plain ones of one byte order (1:
// most significant byte first, 0: least significant first), which loops
// over many records read inline with the loads above; -1 otherwise.
inline int kam_plain_header_order(const kam_format_vector* v) {
  if (v->hdr_load16 == kam_load_be16 && v->hdr_load32 == kam_load_be32 &&
      v->hdr_load64 == kam_load_be64)
    return 1;
  if (v->hdr_load16 == kam_load_le16 && v->hdr_load32 == kam_load_le32 &&
      v->hdr_load64 == kam_load_le64)
    return 0;
  return -1;
}

// The same for a format's header stores.
inline int kam_plain_header_store_order(const kam_format_vector* v) {
  if (v->hdr_store16 == kam_store_be16 && v->hdr_store32 == kam_store_be32 &&
      v->hdr_store64 == kam_store_be64)
    return 1;
  if (v->hdr_store16 == kam_store_le16 && v->hdr_store32 == kam_store_le32 &&
      v->hdr_store64 == kam_store_le64)
    return 0;
  return -1;
}

// The same for a format's 32-bit data loads (instruction words).
inline int kam_plain_data32_order(const kam_format_vector* v) {
  if (v->data_load32 == kam_load_be32) return 1;
  if (v->data_load32 == kam_load_le32) return 0;
  return -1;
}

// The plain byte order (1 most significant byte first, 0 least) in which a
// format's 16-, 32- and 64-bit data fields are all both loaded and stored,
// or -1 when they are left to the format's accessors.
inline int kam_plain_data_order(const kam_format_vector* v) {
  if (v->data_load16 == kam_load_be16 && v->data_load32 == kam_load_be32 &&
      v->data_load64 == kam_load_be64 && v->data_store16 == kam_store_be16 &&
      v->data_store32 == kam_store_be32 && v->data_store64 == kam_store_be64)
    return 1;
  if (v->data_load16 == kam_load_le16 && v->data_load32 == kam_load_le32 &&
      v->data_load64 == kam_load_le64 && v->data_store16 == kam_store_le16 &&
      v->data_store32 == kam_store_le32 && v->data_store64 == kam_store_le64)
    return 0;
  return -1;
}

// A field of BITS bits (a multiple of 8, at most 64) kept as BITS/8 bytes,
// most significant byte first when BIG_ENDIAN.  Any other width is an
// internal error.
void kam_put_bits(uint64_t value, void* address, uint32_t bits, bool big_endian);
uint64_t kam_get_bits(const void* address, uint32_t bits, bool big_endian);

// Smallest k with 2^k >= n (0 for n of 0 or 1).
uint32_t kam_ceil_log2(uint64_t n);

// LEB128.  The unbounded readers trust the data to be terminated; the
// bounded reader never reads at or past END.
uint64_t _kam_leb128_read_unsigned(const kam_byte* data, uint32_t* length_out);
int64_t _kam_leb128_read_signed(const kam_byte* data, uint32_t* length_out);
uint64_t _kam_leb128_read_bounded(kam* file, kam_byte** cursor, bool is_signed,
                                  const kam_byte* end);
// Writes VALUE at BUFFER, never past LAST (the last writable byte); returns
// the position after the bytes written, or NULL when the value did not fit.
kam_byte* _kam_leb128_write_unsigned(kam_byte* buffer, const kam_byte* last, uint64_t value);
