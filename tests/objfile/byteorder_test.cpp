// Byte-order loads and stores, bit fields and LEB128 against small models.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "objfile/byteorder.h"

namespace {

// Deterministic values with every byte position exercised.
std::vector<uint64_t> sample_values() {
  // The fixed values sit on either side of sign bits and width limits, such as 0x7fff and 0x8000
  // for 16 bits, and 0x7f and 0x80 for one 7-bit LEB128 group.
  std::vector<uint64_t> v = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff,
                             0x80000000, 0xffffffff, 0x8000000000000000ull, ~0ull,
                             0x0123456789abcdefull};
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 64; i++) {
    // Unsigned arithmetic wraps modulo 2^64, so the fixed seed gives the same 64 values on every
    // run and a failing value can be reproduced.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(x);
  }
  return v;
}

// The model: byte i of an N-byte field, most significant first for big endian.
uint8_t model_byte(uint64_t v, unsigned n, unsigned i, bool big) {
  // For a four-byte field, byte 0 is v >> 24 in big endian and v >> 0 in little endian. The cast
  // then drops everything above the chosen byte.
  const unsigned shift = 8 * (big ? n - 1 - i : i);
  return static_cast<uint8_t>(v >> shift);
}
// Width 8 is a separate case because shifting a 64-bit value by 64 is undefined. Width 3 gives
// 0xffffff.
uint64_t model_mask(unsigned n) { return n == 8 ? ~0ull : (1ull << (8 * n)) - 1; }
// Reads the low n bytes as two's complement by subtracting 2^(8n) when the top bit is set: 0xfffe
// at two bytes is 65534 - 65536 = -2. Eight bytes skip the subtraction, since that shift would be
// undefined, and rely on the cast.
int64_t model_signed(uint64_t v, unsigned n) {
  v &= model_mask(n);
  if (n < 8 && (v >> (8 * n - 1)) != 0) return static_cast<int64_t>(v) - (int64_t{1} << (8 * n));
  return static_cast<int64_t>(v);
}

// One row of the width table. The model is driven by bytes and big alone, so both must agree with
// the functions in the same row.
struct width_ops {
  unsigned bytes;
  bool big;
  uint64_t (*load)(const void*);
  // Null where a row has no signed load, as in the 24-bit rows; test it before calling.
  int64_t (*load_signed)(const void*);
  void (*store)(uint64_t, void*);
};

const width_ops kWidths[] = {
    {2, true, kam_load_be16, kam_load_be16_signed, kam_store_be16},
    {2, false, kam_load_le16, kam_load_le16_signed, kam_store_le16},
    {3, true, kam_load_be24, nullptr, kam_store_be24},
    {3, false, kam_load_le24, nullptr, kam_store_le24},
    {4, true, kam_load_be32, kam_load_be32_signed, kam_store_be32},
    {4, false, kam_load_le32, kam_load_le32_signed, kam_store_le32},
    {8, true, kam_load_be64, kam_load_be64_signed, kam_store_be64},
    {8, false, kam_load_le64, kam_load_le64_signed, kam_store_le64},
};

// Stores with the function under test, checks the bytes against the model, then loads them back. A
// store and a load that swap bytes the same wrong way would pass a plain round trip, but not the
// byte comparison.
TEST(ByteOrder, EveryWidthBothOrdersMatchModel) {
  for (const width_ops& w : kWidths) {
    for (uint64_t v : sample_values()) {
      // Unaligned, with guard bytes either side that must stay untouched.
      uint8_t buf[12];
      // Twelve bytes hold a leading guard, up to eight data bytes and a trailing guard.
      memset(buf, 0xa5, sizeof buf);
      w.store(v, buf + 1);
      for (unsigned i = 0; i < w.bytes; i++)
        ASSERT_EQ(buf[1 + i], model_byte(v, w.bytes, i, w.big)) << w.bytes << " " << w.big;
      EXPECT_EQ(buf[0], 0xa5);
      EXPECT_EQ(buf[1 + w.bytes], 0xa5);
      // The store receives the full 64-bit value and keeps its low bytes, so 0x0123456789abcdef
      // stored at width 2 loads as 0xcdef.
      EXPECT_EQ(w.load(buf + 1), v & model_mask(w.bytes));
      if (w.load_signed != nullptr) {
        EXPECT_EQ(w.load_signed(buf + 1), model_signed(v, w.bytes));
      }
    }
  }
}

// These expected values are written out by hand, so they hold the loads to a byte order that does
// not depend on the model.
TEST(ByteOrder, KnownBytes) {
  const uint8_t b[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(kam_load_be32(b), 0x12345678u);
  EXPECT_EQ(kam_load_le32(b), 0x78563412u);
  const uint8_t m[] = {0xff, 0xfe};
  EXPECT_EQ(kam_load_be16_signed(m), -2);
  // Little endian reads these bytes as 0xfeff, and 65279 - 65536 = -257.
  EXPECT_EQ(kam_load_le16_signed(m), -257);
  EXPECT_EQ(kam_load_be16(m), 0xfffeu);
}

// Also covers widths that the table above lacks: 0, 8, 40, 48 and 56 bits. At width 0 nothing may
// be stored, so buf[1] is itself the guard, and the read must give 0.
TEST(BitFields, EveryWholeByteWidthMatchesModel) {
  for (unsigned bits = 0; bits <= 64; bits += 8) {
    const unsigned n = bits / 8;
    for (bool big : {true, false}) {
      for (uint64_t v : sample_values()) {
        // Exactly a leading guard, eight data bytes and a trailing guard, so buf[1 + n] stays in
        // range at 64 bits.
        uint8_t buf[10];
        memset(buf, 0x5a, sizeof buf);
        kam_put_bits(v, buf + 1, bits, big);
        for (unsigned i = 0; i < n; i++) ASSERT_EQ(buf[1 + i], model_byte(v, n, i, big));
        EXPECT_EQ(buf[1 + n], 0x5a);
        const uint64_t expect = n == 0 ? 0 : v & model_mask(n);
        EXPECT_EQ(kam_get_bits(buf + 1, bits, big), expect);
      }
    }
  }
  uint8_t out[5];
  kam_put_bits(0x1122334455ull, out, 40, true);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
}

// EXPECT_EXIT runs each call in a child process and matches its exit status and stderr, so the
// abort does not end the test program. Status 1 means an ordinary exit, not death by a signal.
TEST(BitFieldsDeathTest, PartialBytesAndOversizeAbort) {
  uint8_t buf[16] = {};
  EXPECT_EXIT(kam_put_bits(1, buf, 12, true), testing::ExitedWithCode(1),
              "internal error, aborting at .*byteorder.cpp:[0-9]+ in .*kam_put_bits");
  EXPECT_EXIT(kam_get_bits(buf, 7, false), testing::ExitedWithCode(1), "kam_get_bits");
  EXPECT_EXIT(kam_put_bits(1, buf, 72, true), testing::ExitedWithCode(1), "internal error");
}

// The result is the smallest k with 2^k >= n, and 0 counts like 1. Values just above a power of
// two move up one, so anything over 2^63 gives 64, a count too large to use as a shift on a 64-bit
// value.
TEST(CeilLog2, Values) {
  const struct {
    uint64_t n;
    uint32_t k;
  } cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 2},  {4, 2},  {5, 3},
               {8, 3},  {9, 4},  {1ull << 40, 40}, {(1ull << 40) + 1, 41},
               {1ull << 63, 63}, {(1ull << 63) + 1, 64}, {~0ull, 64}};
  for (const auto& c : cases) EXPECT_EQ(kam_ceil_log2(c.n), c.k) << c.n;
}

// ---------------------------------------------------------------------------
// LEB128.  The model encoders produce the minimal encodings; overlong and
// truncated forms are built from them.

std::vector<uint8_t> model_uleb(uint64_t v) {
  // Emits 7 bits per byte, lowest group first, with 0x80 set while more follow. 300 gives 300 %
  // 128 = 0x2c, so 0xac, then 0x02. The do-while makes 0 a single 0x00 byte rather than an empty
  // vector.
  std::vector<uint8_t> out;
  do {
    uint8_t b = v % 128;
    v /= 128;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

std::vector<uint8_t> model_sleb(int64_t v) {
  std::vector<uint8_t> out;
  __int128 x = v;
  while (true) {
    const int group = static_cast<int>(x & 0x7f);
    x >>= 7;  // arithmetic shift of a wide signed value
    // Encoding may stop only when the remaining bits merely repeat bit 0x40 of the last group,
    // since a reader extends the sign from that bit. So -64 is the single byte 0x40, while 64
    // needs 0xc0 0x00 to stay positive.
    const bool done = (x == 0 && (group & 0x40) == 0) || (x == -1 && (group & 0x40) != 0);
    out.push_back(static_cast<uint8_t>(group | (done ? 0 : 0x80)));
    if (done) return out;
  }
}

std::vector<int64_t> signed_samples() {
  // 63 and -64 are the last values that fit one byte, and 64 and -65 the first that need two.
  // INT64_MAX and INT64_MIN both take ten bytes.
  std::vector<int64_t> s = {0, 1, -1, 63, 64, -64, -65, 127, -128, 624485, -123456,
                            INT64_MAX, INT64_MIN};
  for (uint64_t v : sample_values()) s.push_back(static_cast<int64_t>(v));
  return s;
}

TEST(Leb128, UnsignedRoundTripAgainstModel) {
  for (uint64_t v : sample_values()) {
    const std::vector<uint8_t> enc = model_uleb(v);
    uint32_t len = 0;
    EXPECT_EQ(_kam_leb128_read_unsigned(enc.data(), &len), v);
    EXPECT_EQ(len, enc.size());

    uint8_t buf[16];
    // The writer's end argument is the last writable byte, not one past it, while the returned
    // pointer is one past the last byte written.
    kam_byte* end = _kam_leb128_write_unsigned(buf, buf + sizeof buf - 1, v);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(buf, end), enc);
    // Exactly enough room works; one byte less does not.
    EXPECT_EQ(_kam_leb128_write_unsigned(buf, buf + enc.size() - 1, v), buf + enc.size());
    // A one-byte encoding is skipped because its short end would be buf - 1, a pointer before the
    // array.
    if (enc.size() > 1) {
      EXPECT_EQ(_kam_leb128_write_unsigned(buf, buf + enc.size() - 2, v), nullptr);
    }
  }
}

TEST(Leb128, SignedRoundTripAgainstModel) {
  for (int64_t v : signed_samples()) {
    const std::vector<uint8_t> enc = model_sleb(v);
    uint32_t len = 0;
    EXPECT_EQ(_kam_leb128_read_signed(enc.data(), &len), v) << v;
    EXPECT_EQ(len, enc.size());
    kam_byte* cur = const_cast<kam_byte*>(enc.data());
    // The bounded reader takes an end one past the data, unlike the writer above. Its result is
    // unsigned even for a signed read, hence the cast, and it moves the cursor instead of
    // reporting a length.
    EXPECT_EQ(static_cast<int64_t>(_kam_leb128_read_bounded(nullptr, &cur, true, enc.data() + enc.size())), v);
    EXPECT_EQ(cur, enc.data() + enc.size());
  }
  const uint8_t minus_one[] = {0x7f};
  uint32_t len = 0;
  EXPECT_EQ(_kam_leb128_read_signed(minus_one, &len), -1);
  EXPECT_EQ(len, 1u);
}

TEST(Leb128, OverlongEncodingsDropBitsPast64) {
  // Zero padded out to 11 bytes, and 2^64 - 1 followed by redundant groups.
  std::vector<uint8_t> zero(10, 0x80);
  // The length has to cover the padding as well, or a caller that steps by it would land inside
  // the same number.
  zero.push_back(0x00);
  uint32_t len = 0;
  EXPECT_EQ(_kam_leb128_read_unsigned(zero.data(), &len), 0u);
  EXPECT_EQ(len, 11u);

  std::vector<uint8_t> big = model_uleb(~0ull);
  // The minimal form is nine 0xff bytes and 0x01. Setting the continuation bit makes the tenth
  // byte 0x81, and the two bytes added after it carry bits from position 70 up, which must vanish
  // while still counting towards the length of 12.
  big.back() |= 0x80;  // continue past the tenth byte with set bits
  big.push_back(0xff);
  big.push_back(0x7f);
  EXPECT_EQ(_kam_leb128_read_unsigned(big.data(), &len), ~0ull);
  EXPECT_EQ(len, 12u);

  // Overlong -1: sign groups beyond the value; no extension past 64 bits.
  std::vector<uint8_t> neg(12, 0xff);
  neg.push_back(0x7f);
  EXPECT_EQ(_kam_leb128_read_signed(neg.data(), &len), -1);
  EXPECT_EQ(len, 13u);
  // Overlong small positive: 5 padded to three bytes.
  const uint8_t five[] = {0x85, 0x80, 0x00};
  // The last byte is 0x00 with bit 0x40 clear, so no sign is extended and the value stays 5.
  EXPECT_EQ(_kam_leb128_read_signed(five, &len), 5);
  EXPECT_EQ(len, 3u);
  // Unsigned reading of a 0x40 byte does not sign-extend.
  const uint8_t sixty_four[] = {0x40};
  EXPECT_EQ(_kam_leb128_read_unsigned(sixty_four, &len), 64u);
  // The signed reader takes bit 0x40 as the sign: 64 - 128 = -64.
  EXPECT_EQ(_kam_leb128_read_signed(sixty_four, &len), -64);
}

TEST(Leb128, BoundedReadStopsAtEnd) {
  // Every prefix of a multi-byte encoding is a truncated one: the read
  // takes what is there and never passes the end.
  const std::vector<uint8_t> enc = model_uleb(0x0123456789abcdefull);
  for (size_t cut = 0; cut <= enc.size(); cut++) {
    // The copy is exactly cut bytes long, so the end handed to the reader is also the end of the
    // data. A cut of 0 tests an empty range.
    std::vector<uint8_t> data(enc.begin(), enc.begin() + static_cast<long>(cut));
    kam_byte* cur = data.data();
    kam_byte* end = data.data() + data.size();
    const uint64_t v = _kam_leb128_read_bounded(nullptr, &cur, false, end);
    EXPECT_EQ(cur, end);
    // Each byte contributes 7 bits, so after two bytes the low 14 bits, mask 0x3fff, must be
    // right.
    const uint64_t mask = cut * 7 >= 64 ? ~0ull : (1ull << (cut * 7)) - 1;
    EXPECT_EQ(v, 0x0123456789abcdefull & mask) << cut;
  }
  // Cursor at or past the end: 0, not moved.
  uint8_t one = 0x05;
  kam_byte* cur = &one;
  EXPECT_EQ(_kam_leb128_read_bounded(nullptr, &cur, false, &one), 0u);
  EXPECT_EQ(cur, &one);
  // Truncated signed value: extension follows the last byte read.
  const uint8_t trunc[] = {0xc0, 0xfb, 0x00};  // the end falls before the last byte
  cur = const_cast<kam_byte*>(trunc);
  // Two bytes give 0x40 + 0x7b * 128 = 15808. The second has bit 0x40 set, so 2^14 is subtracted,
  // leaving -576.
  EXPECT_EQ(static_cast<int64_t>(_kam_leb128_read_bounded(nullptr, &cur, true, trunc + 2)),
            0x40 + (0x7b << 7) - (1 << 14));
  EXPECT_EQ(cur, trunc + 2);
}

TEST(Leb128, WriteIntoTooSmallBuffer) {
  uint8_t buf[2] = {0, 0};
  // 300 needs two bytes but the end allows one. The call fails, yet the first byte has already
  // been stored, so a null result does not mean the buffer is unchanged.
  EXPECT_EQ(_kam_leb128_write_unsigned(buf, buf, 300), nullptr);
  EXPECT_EQ(buf[0], 0xac);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(_kam_leb128_write_unsigned(buf, buf + 1, 300), buf + 2);
  EXPECT_EQ(buf[0], 0xac);
  EXPECT_EQ(buf[1], 0x02);
}

}  // namespace
