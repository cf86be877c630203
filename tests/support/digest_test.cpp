// MD5 and SHA-1: published test vectors, feeding in pieces, the SHA
// instruction routine against the portable one, streams, and coreutils'
// md5sum/sha1sum over random data made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/digest.h"

namespace {

// Writes the high half of each byte first, the order used in published digests and in the output
// of md5sum. The length is passed in because a bare pointer does not carry it: 16 for MD5, 20 for
// SHA-1.
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Hashes the whole buffer in one call. The tests use this as the reference for the piecewise route
// in md5_hex_pieces.
std::string md5_hex(const std::string& data) {
  unsigned char out[16];
  md5_of_buffer(data.data(), data.size(), out);
  return hex(out, 16);
}

// The feed routine is a parameter so that the portable, the SHA-instruction and the picked routine
// all run through the same steps. An empty list of pieces means one call with all the data. Empty
// data makes no feed call at all, only begin and end.
std::string sha1_hex_with(sha1_feed_fn feed, const std::string& data, const std::vector<size_t>& pieces = {},
                          size_t offset = 0) {
  // Copy behind OFFSET bytes so that unaligned input is exercised too.
  std::vector<unsigned char> buf(data.size() + offset + 1);
  // The one extra byte in the size keeps buf non-empty when data and OFFSET are both zero, so the
  // pointers here stay valid.
  memcpy(buf.data() + offset, data.data(), data.size());
  const unsigned char* p = buf.data() + offset;
  sha1_state s;
  sha1_begin(&s);
  size_t done = 0, i = 0;
  while (done < data.size()) {
    // The list of sizes is reused from its start when it runs out, and the last piece is cut to
    // what is left: 130 bytes with {1, 63, 64, 65} go in as 1, 63, 64 and 2. A size of 0 must not
    // be the only entry, or done would not advance.
    size_t n = pieces.empty() ? data.size() : std::min(pieces[i++ % pieces.size()], data.size() - done);
    feed(p + done, n, &s);
    done += n;
  }
  unsigned char out[20];
  sha1_end(&s, out);
  return hex(out, 20);
}

// The MD5 counterpart of sha1_hex_with. Here pieces must not be empty, since its size is the
// divisor that picks the next piece.
std::string md5_hex_pieces(const std::string& data, const std::vector<size_t>& pieces, size_t offset) {
  std::vector<unsigned char> buf(data.size() + offset + 1);
  memcpy(buf.data() + offset, data.data(), data.size());
  const unsigned char* p = buf.data() + offset;
  md5_state s;
  md5_begin(&s);
  size_t done = 0, i = 0;
  while (done < data.size()) {
    size_t n = std::min(pieces[i++ % pieces.size()], data.size() - done);
    md5_feed(p + done, n, &s);
    done += n;
  }
  unsigned char out[16];
  md5_end(&s, out);
  return hex(out, 16);
}

// The standard fixes the sequence of mt19937 for a given seed, so the same n and seed give the
// same bytes on every run and a failure can be repeated. Each output contributes its low 8 bits.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The last two inputs, 62 and 80 bytes long, need a second 64-byte block, so the step from one
// block to the next is checked too.
TEST(Md5, Rfc1321Vectors) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) EXPECT_EQ(md5_hex(text), digest) << text;
}

// The third input is 56 bytes long, the shortest length whose padding spills into a second block.
// The million-byte one runs through many full blocks.
TEST(Sha1, Fips180Vectors) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [text, digest] : vectors) {
    unsigned char out[20];
    sha1_of_buffer(text.data(), text.size(), out);
    EXPECT_EQ(hex(out, 20), digest) << text.substr(0, 60);
    // Runs the same vectors through the routine picked for this processor, which may differ from
    // the portable one.
    EXPECT_EQ(sha1_hex_with(sha1_pick_feed(), text), digest);
  }
}

TEST(Digests, PiecesAndAlignmentDoNotMatter) {
  // Piece sizes on both sides of the 64-byte block and of two blocks. The mixed list makes the
  // buffered remainder differ from call to call.
  const std::vector<std::vector<size_t>> splits = {{1}, {63}, {64}, {65}, {127}, {1, 63, 64, 65, 127, 3}};
  // Lengths on both sides of the padding limit and of the block size, then the same one block
  // later: 119 and 120 are 64 + 55 and 64 + 56.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4097u}) {
    std::string data = random_bytes(len, static_cast<unsigned>(len));
    const std::string md5_whole = md5_hex(data);
    // The portable routine fed in a single call is the reference for all the splits below.
    const std::string sha1_whole = sha1_hex_with(sha1_feed, data);
    for (const auto& split : splits) {
      // Offsets 1 and 3 put the input off a 4-byte word boundary.
      for (size_t offset : {0u, 1u, 3u}) {
        EXPECT_EQ(md5_hex_pieces(data, split, offset), md5_whole) << len << " " << split[0] << " " << offset;
        EXPECT_EQ(sha1_hex_with(sha1_feed, data, split, offset), sha1_whole) << len << " " << split[0];
      }
    }
  }
}

// Padding adds at least one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block,
// while 56 + 1 + 8 = 65 does not fit.
TEST(Digests, FinalBlockCount) {
  // 55 bytes pad into one block, 56 into two: both must still be right.
  EXPECT_EQ(md5_hex(std::string(55, 'x')), md5_hex_pieces(std::string(55, 'x'), {1}, 0));
  unsigned char a[20], b[20];
  std::string s56(56, 'y');
  sha1_of_buffer(s56.data(), 56, a);
  sha1_state st;
  sha1_begin(&st);
  sha1_feed(s56.data(), 56, &st);
  // Fewer than 64 bytes give no full block, so all 56 still wait in the state and sha1_end has to
  // process them.
  EXPECT_EQ(st.buffered, 56u);
  sha1_end(&st, b);
  EXPECT_EQ(hex(a, 20), hex(b, 20));
  md5_state m;
  md5_begin(&m);
  std::string s64(64, 'z');
  md5_feed(s64.data(), 64, &m);
  EXPECT_EQ(m.buffered, 64u);  // MD5 keeps a whole block until the next feed or the end
  unsigned char out[16];
  md5_end(&m, out);
  EXPECT_EQ(hex(out, 16), md5_hex(s64));
}

TEST(Sha1, InstructionRoutineMatchesPortable) {
  // The instruction routine may run only where the processor supports it, and the picker's choice
  // tells whether it does.
  if (sha1_pick_feed() != sha1_feed_shani) GTEST_SKIP() << "no SHA extensions on this processor";
  for (size_t len = 0; len < 300; ++len) {
    std::string data = random_bytes(len, 1000 + static_cast<unsigned>(len));
    // Piece size and offset both follow from the length, so they vary without further loops.
    // Length 139 gives pieces of 139 % 70 + 1 = 70 bytes at offset 139 % 4 = 3, fed as 70 and then
    // 69.
    EXPECT_EQ(sha1_hex_with(sha1_feed_shani, data, {len % 70 + 1}, len % 4), sha1_hex_with(sha1_feed, data)) << len;
  }
  // One megabyte in a single call gives the instruction routine a long run of blocks, which the
  // short lengths above cannot.
  std::string big = random_bytes(1 << 20, 7);
  EXPECT_EQ(sha1_hex_with(sha1_feed_shani, big), sha1_hex_with(sha1_feed, big));
  // The block routines themselves, on the same state.
  sha1_state a, b;
  sha1_begin(&a);
  sha1_begin(&b);
  // These routines are called without the buffering of the feed functions, so the length is a
  // whole number of blocks: 4096 is 64 * 64. Both states come fresh from sha1_begin and must agree
  // in chain and count afterwards.
  sha1_feed_blocks(big.data(), 4096, &a);
  sha1_blocks_shani(big.data(), 4096, &b);
  EXPECT_EQ(memcmp(a.chain, b.chain, sizeof a.chain), 0);
  EXPECT_EQ(a.total_low, b.total_low);
}

TEST(Digests, Streams) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("empty"), "");
  // 3 * 4096 + 17 bytes is not a multiple of the 64-byte block, so the end of the stream leaves a
  // partial block to pad.
  std::string data = random_bytes(3 * 4096 + 17, 3);
  vktest::write_file(dir.file("data"), data);
  unsigned char m[16], s[20], m2[16], s2[20];
  FILE* f = fopen(dir.file("empty").c_str(), "rb");
  ASSERT_EQ(md5_of_stream(f, m), 0);
  fclose(f);
  EXPECT_EQ(hex(m, 16), "d41d8cd98f00b204e9800998ecf8427e");
  f = fopen(dir.file("data").c_str(), "rb");
  ASSERT_EQ(md5_of_stream(f, m), 0);
  // The MD5 pass has read up to the end of the file. Without going back, SHA-1 would see an empty
  // stream.
  rewind(f);
  ASSERT_EQ(sha1_of_stream(f, s), 0);
  fclose(f);
  md5_of_buffer(data.data(), data.size(), m2);
  sha1_of_buffer(data.data(), data.size(), s2);
  EXPECT_EQ(hex(m, 16), hex(m2, 16));
  EXPECT_EQ(hex(s, 20), hex(s2, 20));
  // Reading a directory fails: the stream reports an error.
  f = fopen(dir.path().c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Fills the digest with a known byte, so that a write on the error path would show.
  memset(m, 0xaa, sizeof m);
  EXPECT_EQ(md5_of_stream(f, m), 1);
  EXPECT_EQ(m[0], 0xaa);  // not written
  EXPECT_EQ(sha1_of_stream(f, s), 1);
  fclose(f);
}

TEST(Digests, AgreeWithCoreutils) {
  // Without both tools there is nothing to compare with, so the test is skipped, not failed.
  if (!vktest::have_program("md5sum") || !vktest::have_program("sha1sum")) GTEST_SKIP() << "no coreutils";
  vktest::scratch_dir dir;
  for (size_t len : {0u, 55u, 56u, 64u, 1000u, 65537u}) {
    std::string data = random_bytes(len, 99 + static_cast<unsigned>(len));
    std::string path = dir.file(std::string("r").append(std::to_string(len)));
    vktest::write_file(path, data);
    auto md = vktest::run({"md5sum", path});
    auto sh = vktest::run({"sha1sum", path});
    ASSERT_EQ(md.status, 0);
    ASSERT_EQ(sh.status, 0);
    // Both tools print the digest first and the file name after it, so only the first 32 or 40
    // characters count.
    EXPECT_EQ(md.out.substr(0, 32), md5_hex(data)) << len;
    EXPECT_EQ(sh.out.substr(0, 40), sha1_hex_with(sha1_feed, data)) << len;
    EXPECT_EQ(sh.out.substr(0, 40), sha1_hex_with(sha1_pick_feed(), data)) << len;
  }
}

}  // namespace
