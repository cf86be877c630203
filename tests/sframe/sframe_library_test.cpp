// The SFrame library: sections written by the encoder decode back to the same
// functions and rows in both byte orders and every row size; sections built
// byte by byte from the format's layout decode as described; damaged sections
// give errors, never reads outside the buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/elflink/sframe/sframe.h"

namespace {

// Checks the SFrame encoder and decoder against each other and against fixed bytes. Plain tables
// of functions and rows go through encode into a section, and expect_decodes_to reads that section
// back and compares it with the same tables, using make_row on both sides. hand_built_big_endian
// supplies a section the encoder had no part in, so an error shared by writer and reader would
// still show. The damage tests patch or shorten these two kinds of section at fixed offsets, so a
// change to the sample functions or to the hand-built bytes moves their targets too.
struct row_spec {
  uint32_t start;
  uint8_t base_reg;
  // The CFA offset comes first. After it come the RA and then the FP offset, or the FP offset
  // alone when the header fixes the RA.
  std::vector<int32_t> offsets;
};

struct func_spec {
  int32_t start;
  uint32_t size;
  uint8_t fde_type;
  // Block length of a PCMASK function, whose rows repeat over each block; 0 for the PCINC samples.
  uint8_t rep_size;
  std::vector<row_spec> rows;
};

// Packs the offsets in host byte order, the form the decoder gives back, so one helper serves for
// the encoder's input and for the expected value. {32, -8} with 2-byte offsets becomes 20 00 f8 ff
// on a little-endian host.
sframe_frame_row_entry make_row(const row_spec& r, uint8_t offset_size) {
  // Zeroing matters: expect_decodes_to compares the whole fre_offsets array, unused tail included.
  sframe_frame_row_entry fre{};
  fre.fre_start_addr = r.start;
  const unsigned bytes = offset_size == SFRAME_FRE_OFFSET_1B   ? 1
                         : offset_size == SFRAME_FRE_OFFSET_2B ? 2
                                                               : 4;
  for (size_t i = 0; i < r.offsets.size(); ++i) {
    const int32_t v = r.offsets[i];
    if (bytes == 1) {
      fre.fre_offsets[i] = static_cast<unsigned char>(static_cast<int8_t>(v));
    } else if (bytes == 2) {
      const int16_t s = static_cast<int16_t>(v);
      memcpy(fre.fre_offsets + 2 * i, &s, 2);
    } else {
      memcpy(fre.fre_offsets + 4 * i, &v, 4);
    }
  }
  // Base register in bit 0, offset count in bits 1 to 4, size code above them: SP with two 2-byte
  // offsets gives 1 + (2 << 1) + (1 << 5) = 0x25.
  fre.fre_info = sframe_fre_info(r.base_reg, static_cast<uint8_t>(r.offsets.size()), offset_size);
  return fre;
}

// Encodes FUNCS (in the given order) and returns the section.
std::string encode(uint8_t abi, int8_t fixed_fp, int8_t fixed_ra, uint8_t fre_type,
                   uint8_t offset_size, const std::vector<func_spec>& funcs) {
  int err = 0;
  sframe_encoder_state* e = sframe_encoder_create(SFRAME_VERSION_2, 0, abi, fixed_fp, fixed_ra,
                                                  &err);
  // A fatal ASSERT needs a function returning void, so this one uses EXPECT and then returns an
  // empty string by hand.
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return {};
  for (const func_spec& f : funcs) {
    EXPECT_EQ(sframe_encoder_append_fde(e, f.start, f.size,
                                        sframe_fde_create_func_info(fre_type, f.fde_type),
                                        f.rep_size, 0),
              0);
    // The encoder takes rows only for its newest descriptor, so a function's rows must go in
    // before the next function is appended.
    const uint32_t idx = sframe_encoder_fde_total(e) - 1;
    for (const row_spec& r : f.rows) {
      sframe_frame_row_entry fre = make_row(r, offset_size);
      EXPECT_EQ(sframe_encoder_add_fre(e, idx, &fre), 0);
    }
  }
  size_t size = 0;
  char* buf = sframe_encoder_serialize(e, &size, &err);
  EXPECT_NE(buf, nullptr) << err;
  // The bytes are copied while the encoder still lives; nothing here frees buf separately.
  std::string out = buf != nullptr ? std::string(buf, size) : std::string();
  sframe_encoder_release(&e);
  EXPECT_EQ(e, nullptr);
  return out;
}

// Functions appended out of address order, with rows of 1 to 3 offsets.
std::vector<func_spec> sample_funcs(uint8_t fre_type, bool with_fixed_ra) {
  // The largest row start that fits the row type.
  const uint32_t far = fre_type == SFRAME_FRE_TYPE_ADDR1   ? 0xf0
                       : fre_type == SFRAME_FRE_TYPE_ADDR2 ? 0xff00
                                                           : 0x123456;
  // With a fixed RA the row stores none, so the -8 in the middle drops out and -16 remains as the
  // FP offset.
  const std::vector<int32_t> three =
      with_fixed_ra ? std::vector<int32_t>{16, -16} : std::vector<int32_t>{16, -8, -16};
  // The starts 0x400, -0x100, 0x20 force the encoder to sort, and the negative one shows that the
  // order is signed. Each offset fits a signed byte, so the same functions serve the three offset
  // sizes. The first function is far + 0x10 long, which keeps its last row inside it.
  return {
      {0x400, far + 0x10, SFRAME_FDE_TYPE_PCINC, 0,
       {{0, SFRAME_BASE_REG_SP, {0}}, {4, SFRAME_BASE_REG_SP, {32, -8}}, {far, 0, three}}},
      {-0x100, 0x40, SFRAME_FDE_TYPE_PCINC, 0, {{0, SFRAME_BASE_REG_SP, {-64}}}},
      {0x20, 0x30, SFRAME_FDE_TYPE_PCMASK, 16,
       {{0, SFRAME_BASE_REG_SP, {8}}, {8, SFRAME_BASE_REG_SP, {16, 0}}}},
  };
}

// FUNCS comes by value because it is sorted here into the order the section must have. A failing
// ASSERT returns from this helper only, not from the test that called it.
void expect_decodes_to(const std::string& sec, uint8_t abi, int8_t fixed_fp, int8_t fixed_ra,
                       uint8_t fre_type, uint8_t offset_size, std::vector<func_spec> funcs) {
  int err = 0;
  sframe_decoder_state* d = sframe_decode(sec.data(), sec.size(), &err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(sframe_decoder_abi(d), abi);
  EXPECT_EQ(sframe_decoder_format_version(d), SFRAME_VERSION_2);
  EXPECT_EQ(sframe_decoder_fixed_fp(d), fixed_fp);
  EXPECT_EQ(sframe_decoder_fixed_ra(d), fixed_ra);
  // 4 bytes of preamble, four single-byte fields and five 4-byte words, with no auxiliary header.
  EXPECT_EQ(sframe_decoder_header_length(d), 28u);
  // encode passes flags 0, so the sorted flag has to come from the encoder's own sort.
  EXPECT_EQ(d->sfd_header.sfh_preamble.sfp_flags & SFRAME_F_FDE_SORTED, SFRAME_F_FDE_SORTED);
  std::stable_sort(funcs.begin(), funcs.end(),
                   [](const func_spec& a, const func_spec& b) { return a.start < b.start; });
  ASSERT_EQ(sframe_decoder_fde_total(d), funcs.size());
  for (uint32_t i = 0; i < funcs.size(); ++i) {
    const func_spec& f = funcs[i];
    uint32_t nfres = 0, size = 0;
    int32_t start = 0;
    uint8_t info = 0, rep = 0;
    ASSERT_EQ(sframe_decoder_read_fde(d, i, &nfres, &size, &start, &info, &rep), 0);
    EXPECT_EQ(start, f.start);
    EXPECT_EQ(size, f.size);
    EXPECT_EQ(nfres, f.rows.size());
    EXPECT_EQ(info, sframe_fde_create_func_info(fre_type, f.fde_type));
    EXPECT_EQ(rep, f.rep_size);
    for (uint32_t j = 0; j < f.rows.size(); ++j) {
      sframe_frame_row_entry fre;
      ASSERT_EQ(sframe_decoder_get_fre(d, i, j, &fre), 0) << i << " " << j;
      const sframe_frame_row_entry want = make_row(f.rows[j], offset_size);
      EXPECT_EQ(fre.fre_start_addr, want.fre_start_addr);
      EXPECT_EQ(fre.fre_info, want.fre_info);
      EXPECT_EQ(0, memcmp(fre.fre_offsets, want.fre_offsets, sizeof fre.fre_offsets));
      int e2 = 0;
      EXPECT_EQ(sframe_fre_get_cfa_offset(d, &fre, &e2), f.rows[j].offsets[0]);
      EXPECT_EQ(e2, 0);
      EXPECT_EQ(sframe_fre_get_base_reg_id(&fre, &e2), f.rows[j].base_reg);
      // A fixed RA comes from the header and leaves slot 1 of the row to the FP, unless that is
      // fixed too. Without a fixed RA, slot 1 is the RA.
      if (fixed_ra != 0) {
        EXPECT_EQ(sframe_fre_get_ra_offset(d, &fre, &e2), fixed_ra);
        if (fixed_fp != 0) {
          EXPECT_EQ(sframe_fre_get_fp_offset(d, &fre, &e2), fixed_fp);
        } else if (f.rows[j].offsets.size() >= 2) {
          EXPECT_EQ(sframe_fre_get_fp_offset(d, &fre, &e2), f.rows[j].offsets[1]);
        }
      } else if (f.rows[j].offsets.size() >= 2) {
        EXPECT_EQ(sframe_fre_get_ra_offset(d, &fre, &e2), f.rows[j].offsets[1]);
      } else {
        // Only the error code counts: a row that holds the CFA offset alone has no RA to return.
        sframe_fre_get_ra_offset(d, &fre, &e2);
        EXPECT_EQ(e2, SFRAME_ERR_FREOFFSET_NOPRESENT);
      }
    }
    sframe_frame_row_entry fre;
    // The index one past the last row must fail, not run on into the rows of the next function.
    EXPECT_EQ(sframe_decoder_get_fre(d, i, static_cast<uint32_t>(f.rows.size()), &fre), -1);
  }
  sframe_decoder_release(&d);
  EXPECT_EQ(d, nullptr);
}

// A fixed_fp or fixed_ra of 0 means not fixed: the offset, where there is one, is stored in the
// rows.
struct round_trip_case {
  uint8_t abi;
  int8_t fixed_fp;
  int8_t fixed_ra;
  uint8_t fre_type;
  uint8_t offset_size;
};

class SframeRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(SframeRoundTrip, DecodesToWhatWasEncoded) {
  const round_trip_case& c = GetParam();
  const auto funcs = sample_funcs(c.fre_type, c.fixed_ra != 0);
  const std::string sec = encode(c.abi, c.fixed_fp, c.fixed_ra, c.fre_type, c.offset_size, funcs);
  // Guards the byte reads below, as sec is empty when encoding failed.
  ASSERT_GE(sec.size(), 28u);
  // The magic is written in the ABI's byte order.
  if (c.abi == SFRAME_ABI_AARCH64_ENDIAN_BIG) {
    EXPECT_EQ(static_cast<unsigned char>(sec[0]), 0xde);
    EXPECT_EQ(static_cast<unsigned char>(sec[1]), 0xe2);
  } else {
    EXPECT_EQ(static_cast<unsigned char>(sec[0]), 0xe2);
    EXPECT_EQ(static_cast<unsigned char>(sec[1]), 0xde);
  }
  expect_decodes_to(sec, c.abi, c.fixed_fp, c.fixed_ra, c.fre_type, c.offset_size, funcs);
}

// Two ABIs, three row types and three offset sizes, each once with nothing fixed and once with FP
// -16 and RA -8 fixed: 2 * 3 * 3 * 2 = 36 cases. One of the two ABIs is foreign to the host
// whatever its byte order, so the byte flip is exercised on either kind of machine.
std::vector<round_trip_case> round_trip_cases() {
  std::vector<round_trip_case> v;
  for (uint8_t abi : {SFRAME_ABI_AARCH64_ENDIAN_BIG, SFRAME_ABI_AMD64_ENDIAN_LITTLE})
    for (uint8_t ft : {SFRAME_FRE_TYPE_ADDR1, SFRAME_FRE_TYPE_ADDR2, SFRAME_FRE_TYPE_ADDR4})
      for (uint8_t os : {SFRAME_FRE_OFFSET_1B, SFRAME_FRE_OFFSET_2B, SFRAME_FRE_OFFSET_4B}) {
        v.push_back({abi, 0, 0, ft, os});
        v.push_back({abi, -16, -8, ft, os});
      }
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllSizes, SframeRoundTrip, ::testing::ValuesIn(round_trip_cases()));

// The same functions in the two byte orders must differ as bytes yet give equal tables once
// decoded, because the decoder works in host order. The sfd_buf checks expect a little-endian
// host: there the big-endian section needs a flipped copy and the other is read in place.
TEST(SframeLibrary, BigEndianTwinDecodesLikeLittleEndian) {
  const auto funcs = sample_funcs(SFRAME_FRE_TYPE_ADDR2, false);
  const std::string be = encode(SFRAME_ABI_AARCH64_ENDIAN_BIG, 0, 0, SFRAME_FRE_TYPE_ADDR2,
                                SFRAME_FRE_OFFSET_2B, funcs);
  const std::string le = encode(SFRAME_ABI_AARCH64_ENDIAN_LITTLE, 0, 0, SFRAME_FRE_TYPE_ADDR2,
                                SFRAME_FRE_OFFSET_2B, funcs);
  ASSERT_EQ(be.size(), le.size());
  EXPECT_NE(be, le);
  sframe_decoder_state* db = sframe_decode(be.data(), be.size(), nullptr);
  sframe_decoder_state* dl = sframe_decode(le.data(), le.size(), nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(dl, nullptr);
  EXPECT_NE(db->sfd_buf, nullptr);  // the flipped copy
  EXPECT_EQ(dl->sfd_buf, nullptr);
  ASSERT_EQ(db->sfd_fre_nbytes, dl->sfd_fre_nbytes);
  // A descriptor is 20 bytes: four 4-byte words, two single bytes and 2 bytes of padding.
  EXPECT_EQ(0, memcmp(db->sfd_funcdesc, dl->sfd_funcdesc, 20 * sframe_decoder_fde_total(dl)));
  EXPECT_EQ(0, memcmp(db->sfd_fres, dl->sfd_fres, dl->sfd_fre_nbytes));
  sframe_decoder_release(&db);
  sframe_decoder_release(&dl);
}

// A section written byte by byte from the format's layout, big-endian: an
// auxiliary header of 4 bytes, two descriptors, three rows.
std::string hand_built_big_endian() {
  // The writers below shift out the most significant byte first, so the section is the same on any
  // host.
  std::string s;
  auto u8 = [&](unsigned v) { s.push_back(static_cast<char>(v)); };
  auto u16 = [&](unsigned v) { u8(v >> 8); u8(v & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v & 0xffff); };
  u16(0xdee2);
  u8(2);           // version
  u8(1);           // sorted
  u8(1);           // big-endian ABI
  u8(0);           // fixed fp offset
  u8(0xf0);        // fixed ra offset -16
  u8(4);           // auxiliary header
  u32(2);          // descriptors
  u32(3);          // rows
  // Each term is the row's start, its info byte and its offsets: 2 + 1 + 1, 2 + 1 + 2 * 2 and 4 +
  // 1 + 4.
  u32(4 + 7 + 9);  // row bytes
  u32(0);          // fdeoff
  // Counted from the end of the whole header, auxiliary bytes included; the two descriptors of 20
  // bytes lie before the rows.
  u32(40);         // freoff
  u32(0xaabbccdd); // auxiliary header contents (left alone)
  // Descriptor 0: start -0x40, size 0x10, rows at 11, 1 row, 4-byte start, pc mask.
  u32(0xffffffc0); u32(0x10); u32(11); u32(1); u8(0x12); u8(8); u16(0);
  // Descriptor 1: start 0x100, size 0x200, rows at 0, 2 rows, 2-byte starts.
  u32(0x100); u32(0x200); u32(0); u32(2); u8(0x01); u8(0); u16(0);
  // Rows of descriptor 1: {0, sp, cfa 16} with 1-byte offsets;
  // {0x104, fp, cfa 0x1234, fp -0x20} with 2-byte offsets.
  u16(0); u8(0x03); u8(16);
  // 0x24 means FP base and two offsets of 2 bytes. As the header fixes the RA, the second offset,
  // 0xffe0 = -0x20, belongs to the FP.
  u16(0x104); u8(0x24); u16(0x1234); u16(0xffe0);
  // Row of descriptor 0: {0, sp, cfa 0x12345678} with a 4-byte offset.
  u32(0); u8(0x43); u32(0x12345678);
  return s;
}

// Descriptor 0's row is stored behind the two rows of descriptor 1, at 4 + 7 = 11. A reader that
// took rows in descriptor order instead of following the row offset would fail here.
TEST(SframeLibrary, HandBuiltBigEndianSection) {
  const std::string s = hand_built_big_endian();
  ASSERT_EQ(s.size(), 32u + 40 + 20);
  int err = 0;
  sframe_decoder_state* d = sframe_decode(s.data(), s.size(), &err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(sframe_decoder_header_length(d), 32u);
  EXPECT_EQ(sframe_decoder_fixed_ra(d), -16);
  EXPECT_EQ(sframe_decoder_fde_total(d), 2u);
  uint32_t n, size;
  int32_t start;
  uint8_t info, rep;
  ASSERT_EQ(sframe_decoder_read_fde(d, 0, &n, &size, &start, &info, &rep), 0);
  EXPECT_EQ(start, -0x40);
  EXPECT_EQ(size, 0x10u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rep, 8);
  EXPECT_EQ(sframe_func_info_fde_type(info), SFRAME_FDE_TYPE_PCMASK);
  sframe_frame_row_entry fre;
  ASSERT_EQ(sframe_decoder_get_fre(d, 1, 1, &fre), 0);
  EXPECT_EQ(fre.fre_start_addr, 0x104u);
  EXPECT_EQ(sframe_fre_get_base_reg_id(&fre, nullptr), SFRAME_BASE_REG_FP);
  EXPECT_EQ(sframe_fre_get_cfa_offset(d, &fre, nullptr), 0x1234);
  EXPECT_EQ(sframe_fre_get_fp_offset(d, &fre, nullptr), -0x20);
  // Comes from the header's 0xf0, since the row holds no RA.
  EXPECT_EQ(sframe_fre_get_ra_offset(d, &fre, nullptr), -16);
  ASSERT_EQ(sframe_decoder_get_fre(d, 0, 0, &fre), 0);
  EXPECT_EQ(sframe_fre_get_cfa_offset(d, &fre, nullptr), 0x12345678);

  // Looking up a pc: the row whose range holds it.
  ASSERT_EQ(sframe_lookup_fre_by_pc(d, 0x100 + 0x103, &fre), 0);
  EXPECT_EQ(fre.fre_start_addr, 0u);
  ASSERT_EQ(sframe_lookup_fre_by_pc(d, 0x100 + 0x1ff, &fre), 0);
  EXPECT_EQ(fre.fre_start_addr, 0x104u);
  EXPECT_EQ(sframe_lookup_fre_by_pc(d, 0x300, &fre), -1);   // past the function
  EXPECT_EQ(sframe_lookup_fre_by_pc(d, -0x41, &fre), -1);   // before every function
  // This pc is 8 bytes into the function; with a block length of 8 that is offset 0 of the second
  // block, so the row at 0 applies again.
  ASSERT_EQ(sframe_lookup_fre_by_pc(d, -0x38, &fre), 0);    // pc mask
  EXPECT_EQ(fre.fre_start_addr, 0u);
  sframe_decoder_release(&d);

  // The older reader and the raw header size.
  d = sframe_decode(s.data(), s.size(), nullptr);
  ASSERT_NE(d, nullptr);
  // Unlike sframe_decoder_read_fde, this reader has no output for the block length.
  ASSERT_EQ(sframe_decoder_get_funcdesc(d, 1, &n, &size, &start, &info), 0);
  EXPECT_EQ(start, 0x100);
  EXPECT_EQ(sframe_get_hdr_size(&d->sfd_header), 32u);
  sframe_decoder_release(&d);
}

TEST(SframeLibrary, VersionOneSectionsDecodeButRefuseTheNewReader) {
  std::string s = encode(SFRAME_ABI_AMD64_ENDIAN_LITTLE, 0, 0, SFRAME_FRE_TYPE_ADDR1,
                         SFRAME_FRE_OFFSET_1B, sample_funcs(SFRAME_FRE_TYPE_ADDR1, false));
  // Byte 2, right after the magic, is the version. The block length of a descriptor belongs to
  // version 2, so the reader that returns it refuses this section while
  // sframe_decoder_get_funcdesc still works.
  s[2] = 1;
  sframe_decoder_state* d = sframe_decode(s.data(), s.size(), nullptr);
  ASSERT_NE(d, nullptr);
  uint32_t n, size;
  int32_t start;
  uint8_t info, rep;
  EXPECT_EQ(sframe_decoder_read_fde(d, 0, &n, &size, &start, &info, &rep), -1);
  EXPECT_EQ(sframe_decoder_get_funcdesc(d, 0, &n, &size, &start, &info), 0);
  sframe_decoder_release(&d);
}

// Damaged sections: each gives its error code.
struct damage_case {
  const char* what;
  // Picks the hand-built section instead of the encoded sample. Their headers differ in length, so
  // past byte 28 the same offset means another field in each.
  bool big_endian;
  size_t offset;  // byte to change; SIZE_MAX = truncate by 'value' bytes instead
  // The new byte, or with SIZE_MAX the number of bytes cut from the end.
  int value;
  int error;
};

class SframeDamaged : public ::testing::TestWithParam<damage_case> {};

// The foreign cases reach deeper than the native ones. To flip a section the decoder has to walk
// its descriptors and rows, so a bad row count or row type already shows while decoding. In a
// native section such damage shows only in later row queries.
TEST_P(SframeDamaged, GivesAnError) {
  const damage_case& c = GetParam();
  std::string s = c.big_endian ? hand_built_big_endian()
                               : encode(SFRAME_ABI_AMD64_ENDIAN_LITTLE, 0, 0,
                                        SFRAME_FRE_TYPE_ADDR2, SFRAME_FRE_OFFSET_2B,
                                        sample_funcs(SFRAME_FRE_TYPE_ADDR2, false));
  if (c.offset == SIZE_MAX)
    s.resize(s.size() - c.value);
  else
    s[c.offset] = static_cast<char>(c.value);
  // A heap copy of exactly the damaged size, so that reads past it are caught.
  char* buf = static_cast<char*>(malloc(s.size() + 1));
  memcpy(buf, s.data(), s.size());
  int err = 0;
  sframe_decoder_state* d = sframe_decode(buf, s.size(), &err);
  EXPECT_EQ(d, nullptr) << c.what;
  EXPECT_EQ(err, c.error) << c.what;
  // Takes the null left by a refused decode, and frees the state if a decode succeeds against
  // expectation.
  sframe_decoder_release(&d);
  free(buf);
}

// Offsets into the little-endian sample (header at 0, descriptors at 28,
// rows at 88) and into the big-endian hand-built section (descriptors at 32,
// rows at 72).
const damage_case damage_cases[] = {
    {"bad magic", false, 0, 0x11, SFRAME_ERR_BUF_INVAL},
    {"version 3", false, 2, 3, SFRAME_ERR_BUF_INVAL},
    {"version 0", false, 2, 0, SFRAME_ERR_BUF_INVAL},
    {"flags above 3", false, 3, 4, SFRAME_ERR_BUF_INVAL},
    {"more descriptors than fit", false, 8, 9, SFRAME_ERR_BUF_INVAL},
    {"huge descriptor count", false, 11, 0x7f, SFRAME_ERR_BUF_INVAL},
    {"more row bytes than fit", false, 16, 0x7f, SFRAME_ERR_BUF_INVAL},
    {"row sub-section before descriptors", false, 20, 0x7f, SFRAME_ERR_BUF_INVAL},
    {"auxiliary header past the end", false, 7, 0xff, SFRAME_ERR_BUF_INVAL},
    {"one byte short", false, SIZE_MAX, 1, SFRAME_ERR_BUF_INVAL},
    {"only a partial header", false, SIZE_MAX, 90, SFRAME_ERR_BUF_INVAL},
    {"foreign: more rows claimed than held", true, 15, 4, SFRAME_ERR_BUF_INVAL},
    {"foreign: row bytes claimed beyond the buffer", true, 19, 0x40, SFRAME_ERR_BUF_INVAL},
    {"foreign: descriptors after the rows", true, 23, 0x44, SFRAME_ERR_BUF_INVAL},
    {"foreign: row offset past the end", true, 40, 0x7f, SFRAME_ERR_BUF_INVAL},
    {"foreign: row count past the end", true, 47, 0x30, SFRAME_ERR_BUF_INVAL},
    {"foreign: bad row type", true, 48, 0x05, SFRAME_ERR_BUF_INVAL},
    {"foreign: row with fifteen 4-byte offsets", true, 87, 0x5f, SFRAME_ERR_BUF_INVAL},
    {"foreign: one byte short", true, SIZE_MAX, 1, SFRAME_ERR_BUF_INVAL},
    {"foreign: header only", true, SIZE_MAX, 60, SFRAME_ERR_BUF_INVAL},
};

// Two table entries traced: the hand-built section's third row begins at 72 + 11 = 83, so after
// its 4-byte start, byte 87 is the info byte, and 0x5f there claims (0x5f >> 1) & 0xf = 15 offsets
// of 4 bytes. Byte 47 is the low byte of descriptor 0's row count, which starts at 32 + 12 = 44,
// so 0x30 claims 48 rows instead of 1.
INSTANTIATE_TEST_SUITE_P(Table, SframeDamaged, ::testing::ValuesIn(damage_cases));

TEST(SframeLibrary, EveryTruncationFailsCleanly) {
  for (bool big : {false, true}) {
    const std::string s = big ? hand_built_big_endian()
                              : encode(SFRAME_ABI_AMD64_ENDIAN_LITTLE, 0, 0,
                                       SFRAME_FRE_TYPE_ADDR4, SFRAME_FRE_OFFSET_4B,
                                       sample_funcs(SFRAME_FRE_TYPE_ADDR4, false));
    for (size_t n = 0; n < s.size(); ++n) {
      // Holds just the n bytes that remain, so a memory checker can see a read beyond the cut.
      std::vector<char> buf(s.begin(), s.begin() + n);
      int err = 0;
      sframe_decoder_state* d = sframe_decode(n == 0 ? nullptr : buf.data(), n, &err);
      EXPECT_EQ(d, nullptr) << n;
      // No input at all counts as a bad argument, a shortened section as bad data; hence the two
      // codes.
      EXPECT_EQ(err, n == 0 ? SFRAME_ERR_INVAL : SFRAME_ERR_BUF_INVAL) << n;
    }
  }
}

// Descriptors whose rows lie outside the row bytes decode (the header is
// sound) but every row query on them fails.
TEST(SframeLibrary, DescriptorsPointingOutsideTheRowsFailTheirQueries) {
  std::string s = encode(SFRAME_ABI_AMD64_ENDIAN_LITTLE, 0, 0, SFRAME_FRE_TYPE_ADDR1,
                         SFRAME_FRE_OFFSET_1B, sample_funcs(SFRAME_FRE_TYPE_ADDR1, false));
  // Descriptor 0 (sorted first: start -0x100): rows at 0x7fffff00; descriptor
  // 1: a row count far beyond the rows; descriptor 2: an invalid row type.
  const uint32_t far = 0x7fffff00, many = 0x10000000;
  // Within a 20-byte descriptor the row offset is at 8, the row count at 12 and the info byte at
  // 16. memcpy writes host order, which matches this little-endian section on a little-endian
  // host.
  memcpy(&s[28 + 8], &far, 4);
  memcpy(&s[28 + 20 + 12], &many, 4);
  s[28 + 40 + 16] = 0x07;
  sframe_decoder_state* d = sframe_decode(s.data(), s.size(), nullptr);
  ASSERT_NE(d, nullptr);
  sframe_frame_row_entry fre;
  EXPECT_EQ(sframe_decoder_get_fre(d, 0, 0, &fre), -1);
  // Row 1000 is below the patched count, so a check against the count alone would let it through;
  // the end of the row bytes has to stop it.
  EXPECT_EQ(sframe_decoder_get_fre(d, 1, 1000, &fre), -1);
  EXPECT_EQ(sframe_decoder_get_fre(d, 2, 0, &fre), -1);
  // The sample has three descriptors, so 3 is the first index out of range.
  EXPECT_EQ(sframe_decoder_get_fre(d, 3, 0, &fre), -1);
  EXPECT_EQ(sframe_lookup_fre_by_pc(d, -0x100, &fre), -1);
  // The byte flip refuses the same section.
  std::vector<char> copy(s.begin(), s.end());
  // Runs on a copy, because the flip rewrites its buffer in place and d may still be reading from
  // s.
  EXPECT_EQ(sframe_swap_section(copy.data(), copy.size(), true), -1);
  sframe_decoder_release(&d);
}

// The expected size is the start's width, the info byte and count times offset size: 1 + 1 + 1 =
// 3, 2 + 1 + 2 * 2 = 7 and 4 + 1 + 2 * 4 = 13. The multi-byte values are spelled out in
// little-endian order.
TEST(SframeLibrary, DecodeOneRow) {
  struct {
    std::vector<unsigned char> bytes;
    uint8_t fre_type;
    int result;
    size_t size;
  } cases[] = {
      {{0x10, 0x03, 0x08}, SFRAME_FRE_TYPE_ADDR1, 0, 3},
      {{0x10, 0x00, 0x25, 0x08, 0x00, 0xf8, 0xff}, SFRAME_FRE_TYPE_ADDR2, 0, 7},
      {{0, 0, 0, 0, 0x45, 1, 0, 0, 0, 2, 0, 0, 0}, SFRAME_FRE_TYPE_ADDR4, 0, 13},
      {{0x10, 0x03, 0x08}, 3, -1, 0},                     // invalid row type
      {{0x10, 0x5f, 0x08}, SFRAME_FRE_TYPE_ADDR1, -1, 0},  // fifteen 4-byte offsets
  };
  for (auto& c : cases) {
    // sframe_decode_fre is told no buffer length, so the bytes are padded with zeros; 17 has room
    // even for a 4-byte start, the info byte and three 4-byte offsets.
    std::vector<char> buf(17, 0);
    memcpy(buf.data(), c.bytes.data(), c.bytes.size());
    sframe_frame_row_entry fre;
    size_t esz = 0;
    EXPECT_EQ(sframe_decode_fre(buf.data(), &fre, c.fre_type, &esz), c.result);
    if (c.result == 0) {
      EXPECT_EQ(esz, c.size);
    }
  }
}

// One encoder serves for nearly the whole test: a refused call must leave it usable, as the later
// steps build on it and check the final size.
TEST(SframeLibrary, EncoderRefusals) {
  int err = 0;
  EXPECT_EQ(sframe_encoder_create(SFRAME_VERSION_1, 0, 3, 0, 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_VERSION_INVAL);

  sframe_encoder_state* e = sframe_encoder_create(SFRAME_VERSION_2, 0, 3, 0, 0, &err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sframe_encoder_abi(e), 3);
  EXPECT_EQ(sframe_encoder_format_version(e), SFRAME_VERSION_2);
  size_t size = 0;
  EXPECT_EQ(sframe_encoder_serialize(e, &size, &err), nullptr);  // nothing to write
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  EXPECT_EQ(sframe_encoder_serialize(e, nullptr, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_INVAL);
  EXPECT_EQ(sframe_encoder_serialize(nullptr, &size, &err), nullptr);

  // The one valid row, at start 0 with SP as base. The refused rows below are copies or variants
  // of it, so what differs is the cause of the refusal.
  sframe_frame_row_entry ok = make_row({0, 1, {8}}, SFRAME_FRE_OFFSET_1B);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &ok), -1);  // no descriptor yet
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x100, 0x200,
                                      sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, 0), 0, 0),
            0);
  EXPECT_EQ(sframe_encoder_serialize(e, &size, &err), nullptr);  // no rows
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);

  // Four offsets are one more than a row may hold, and size code 3 is none of the three defined
  // ones. A start of 0x200 equals the function's size and so lies outside it; 0x100 lies inside
  // but is above 0xff.
  sframe_frame_row_entry four = ok;
  four.fre_info = sframe_fre_info(1, 4, SFRAME_FRE_OFFSET_1B);
  sframe_frame_row_entry size3 = ok;
  size3.fre_info = sframe_fre_info(1, 1, 3);
  sframe_frame_row_entry past_end = make_row({0x200, 1, {8}}, SFRAME_FRE_OFFSET_1B);
  sframe_frame_row_entry too_wide = make_row({0x100, 1, {8}}, SFRAME_FRE_OFFSET_1B);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &four), -1);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &size3), -1);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &past_end), -1);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &too_wide), -1);  // does not fit a 1-byte start
  EXPECT_EQ(sframe_encoder_add_fre(e, 1, &ok), -1);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &ok), 0);

  // Only the last descriptor takes rows; a size-0 function only a row at 0.
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x80, 0,
                                      sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, 0), 0, 0),
            0);
  EXPECT_EQ(sframe_encoder_add_fre(e, 0, &ok), -1);
  sframe_frame_row_entry at4 = make_row({4, 1, {8}}, SFRAME_FRE_OFFSET_1B);
  EXPECT_EQ(sframe_encoder_add_fre(e, 1, &at4), -1);
  EXPECT_EQ(sframe_encoder_add_fre(e, 1, &ok), 0);
  char* buf = sframe_encoder_serialize(e, &size, &err);
  ASSERT_NE(buf, nullptr);
  // Header, two descriptors and two rows of 1 + 1 + 1 bytes, 74 in all. A refused row that had
  // been kept would make this larger.
  EXPECT_EQ(size, 28u + 2 * 20 + 2 * 3);
  EXPECT_EQ(sframe_encoder_fde_total(e), 2u);
  sframe_decoder_state* d = sframe_decode(buf, size, nullptr);
  ASSERT_NE(d, nullptr);
  uint32_t n, fsize;
  int32_t start;
  uint8_t info, rep;
  ASSERT_EQ(sframe_decoder_read_fde(d, 0, &n, &fsize, &start, &info, &rep), 0);
  // 0x80 was appended second but sorts before 0x100.
  EXPECT_EQ(start, 0x80);
  EXPECT_EQ(n, 1u);
  sframe_decoder_release(&d);

  // A descriptor with a bad row type takes no rows and is not written.
  ASSERT_EQ(sframe_encoder_append_fde(e, 0x40, 0x10, 0x05, 0, 0), 0);
  EXPECT_EQ(sframe_encoder_add_fre(e, 2, &ok), -1);
  EXPECT_EQ(sframe_encoder_serialize(e, &size, &err), nullptr);
  EXPECT_EQ(err, SFRAME_ERR_BUF_INVAL);
  sframe_encoder_release(&e);
  sframe_encoder_release(&e);  // a second release is harmless
  EXPECT_EQ(sframe_encoder_fde_total(nullptr), 0u);
  EXPECT_EQ(sframe_decoder_fde_total(nullptr), 0u);
}

// Function i starts at (1000 - i) * 0x40, so sorting reverses the whole table: index 0 ends up
// with i = 999 at 0x40. Row count and CFA offset are derived from i, which shows that rows still
// belong to the right descriptor after the sort. There are 250 * (1 + 2 + 3 + 4) = 2500 rows.
TEST(SframeLibrary, ManyFunctionsGrowTheTablesAndStaySorted) {
  sframe_encoder_state* e = sframe_encoder_create(SFRAME_VERSION_2, 0, 1, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  const uint32_t count = 1000;
  for (uint32_t i = 0; i < count; ++i) {
    // Descending addresses, each function with i % 4 + 1 rows.
    const int32_t start = static_cast<int32_t>((count - i) * 0x40);
    // Info byte 0 is the 1-byte row type with PCINC. Row starts of at most 12 and CFA offsets of
    // at most 99 fit in one byte.
    ASSERT_EQ(sframe_encoder_append_fde(e, start, 0x40, 0, 0, 0), 0);
    for (uint32_t j = 0; j <= i % 4; ++j) {
      sframe_frame_row_entry fre =
          make_row({j * 4, 1, {static_cast<int32_t>(i % 100), -8}}, SFRAME_FRE_OFFSET_1B);
      ASSERT_EQ(sframe_encoder_add_fre(e, i, &fre), 0);
    }
  }
  size_t size = 0;
  char* buf = sframe_encoder_serialize(e, &size, nullptr);
  ASSERT_NE(buf, nullptr);
  sframe_decoder_state* d = sframe_decode(buf, size, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sframe_decoder_fde_total(d), count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = count - 1 - k;  // the function now at index k
    uint32_t n, fsize;
    int32_t start;
    uint8_t info, rep;
    ASSERT_EQ(sframe_decoder_read_fde(d, k, &n, &fsize, &start, &info, &rep), 0);
    EXPECT_EQ(start, static_cast<int32_t>((count - i) * 0x40));
    ASSERT_EQ(n, i % 4 + 1);
    for (uint32_t j = 0; j < n; ++j) {
      sframe_frame_row_entry fre;
      ASSERT_EQ(sframe_decoder_get_fre(d, k, j, &fre), 0);
      EXPECT_EQ(fre.fre_start_addr, j * 4);
      EXPECT_EQ(sframe_fre_get_cfa_offset(d, &fre, nullptr), static_cast<int32_t>(i % 100));
    }
    sframe_frame_row_entry fre;
    // Rows start 4 bytes apart, so offset 5 falls in the row at 4, or in the row at 0 when the
    // function has only one.
    ASSERT_EQ(sframe_lookup_fre_by_pc(d, start + 5, &fre), 0);
    EXPECT_EQ(fre.fre_start_addr, n > 1 ? 4u : 0u);
  }
  sframe_decoder_release(&d);
  sframe_encoder_release(&e);
}

// Pins both sides of the limits where a start needs more bytes: 255 still goes with 1-byte starts
// and 256 with 2-byte ones, 65535 with 2-byte starts and 65536 with 4-byte ones.
TEST(SframeLibrary, RowTypeForFunctionSize) {
  EXPECT_EQ(sframe_calc_fre_type(0), SFRAME_FRE_TYPE_ADDR1);
  EXPECT_EQ(sframe_calc_fre_type(255), SFRAME_FRE_TYPE_ADDR1);
  EXPECT_EQ(sframe_calc_fre_type(256), SFRAME_FRE_TYPE_ADDR2);
  EXPECT_EQ(sframe_calc_fre_type(65535), SFRAME_FRE_TYPE_ADDR2);
  EXPECT_EQ(sframe_calc_fre_type(65536), SFRAME_FRE_TYPE_ADDR4);
  EXPECT_EQ(sframe_calc_fre_type(0x100000000ull), SFRAME_FRE_TYPE_ADDR1);
  // Row type in the low four bits, function type in bit 4: 2 + (1 << 4) = 0x12.
  EXPECT_EQ(sframe_fde_create_func_info(2, 1), 0x12);
}

TEST(SframeLibrary, DebugTrace) {
  const std::string s = hand_built_big_endian();
  setenv("SFRAME_DEBUG", "1", 1);
  // Has the library look at the variable afresh, since decodes in earlier tests may already have
  // settled whether to trace.
  sframe_debug_reset();
  ::testing::internal::CaptureStderr();
  sframe_decoder_state* d = sframe_decode(s.data(), s.size(), nullptr);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Undone ahead of the checks, so a failing ASSERT cannot leave tracing on for later tests.
  unsetenv("SFRAME_DEBUG");
  sframe_debug_reset();
  ASSERT_NE(d, nullptr);
  sframe_decoder_release(&d);
  // The magic shows as 0xe2de because the bytes de e2 are read in little-endian order, before the
  // flip. The offset sizes follow the descriptors and not the storage order: 4 for descriptor 0's
  // row, then 1 and 2 for the rows of descriptor 1. The totals are 2 * 20 and 4 + 7 + 9.
  EXPECT_EQ(out,
            "sframe_decode: magic=0xe2de version=2 flags=1\n"
            "offset_size =  4\n"
            "offset_size =  1\n"
            "offset_size =  2\n"
            "40 total fidx size\n"
            "20 total fre bytes\n");
}

}  // namespace
