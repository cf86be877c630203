// A PowerPC program linked by ld.lld, copied through the library into each
// simple format: raw binary and Intel Hex equal what llvm-objcopy makes
// from the same program; S-records hold the same image and start address
// (and equal llvm-objcopy's records where it writes them); every format the
// library reads back gives the program's bytes at the program's addresses.

#include <gtest/gtest.h>

#include <string>

#include "common/format_compare.h"
#include "common/objtest.h"
#include "common/testutil.h"
#include "format_copy.h"
#include "objfile/targets.h"

namespace {

struct triple_case {
  const char* name;
  const char* triple;
};

class ProgramFormats : public testing::TestWithParam<triple_case> {
 protected:
  void SetUp() override {
    for (const char* tool : {"clang", "ld.lld", "llvm-objcopy"})
      if (!vktest::have_program(tool)) GTEST_SKIP() << tool << " missing";
    objtest::reset_library();
    elf_ = dir_.file("prog");
    const std::string err = fmtcmp::link_program(
        GetParam().triple, vktest::read_file(vktest::fixture("copy_start.c")), dir_.path(), elf_);
    ASSERT_EQ(err, "");
    image_ = fmtcmp::elf_load_image(elf_);
    ASSERT_FALSE(image_.empty());
    entry_ = fmtcmp::elf_entry(elf_);
    ASSERT_NE(entry_, 0u);
  }

  // The program copied through the library into VEC's format.
  std::string copy(const kam_format_vector* vec, bool symbols = false) {
    const std::string out = dir_.file(std::string("prog.") + vec->name);
    const std::string err = fmtcopy::copy_to(elf_, out, vec, symbols);
    EXPECT_EQ(err, "") << vec->name;
    return out;
  }

  // What llvm-objcopy makes of the program, or "" when it cannot write FORMAT.
  std::string llvm_objcopy(const std::string& format) {
    const std::string out = dir_.file("llvm-objcopy." + format);
    std::string err;
    bool unsupported = false;
    if (!fmtcmp::objcopy_to(elf_, format, out, &err, &unsupported)) {
      EXPECT_TRUE(unsupported) << err;
      return "";
    }
    return out;
  }

  void expect_read_back(const std::string& file, const char* target, bool with_start) {
    std::string err;
    uint64_t start = 0;
    const fmtcmp::image back = fmtcmp::library_image(file, target, &err, &start);
    EXPECT_EQ(fmtcmp::describe(back), fmtcmp::describe(image_)) << target << ": " << err;
    EXPECT_TRUE(back == image_) << target;
    if (with_start) {
      EXPECT_EQ(start, entry_) << target;
    }
  }

  vktest::scratch_dir dir_;
  std::string elf_;
  fmtcmp::image image_;
  uint64_t entry_ = 0;
};

TEST_P(ProgramFormats, BinaryEqualsObjcopy) {
  const std::string ours = copy(&binary_vec), theirs = llvm_objcopy("binary");
  ASSERT_NE(theirs, "");
  const std::vector<uint8_t> a = vktest::read_bytes(ours), b = vktest::read_bytes(theirs);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);
  // The image starts at the lowest load address.
  const fmtcmp::image& img = image_;
  ASSERT_FALSE(img.empty());
  for (const fmtcmp::run& r : img)
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), a.begin() + (r.address - img[0].address)));
  // Read as "binary" the file is one block at address 0.
  std::string err;
  const fmtcmp::image back = fmtcmp::library_image(ours, "binary", &err);
  ASSERT_EQ(back.size(), 1u) << err;
  EXPECT_EQ(back[0].address, 0u);
  EXPECT_TRUE(back[0].bytes == a);
}

TEST_P(ProgramFormats, IntelHexEqualsObjcopyAndReadsBack) {
  const std::string ours = copy(&ihex_vec), theirs = llvm_objcopy("ihex");
  ASSERT_NE(theirs, "");
  const std::string a = vktest::read_file(ours), b = vktest::read_file(theirs);
  EXPECT_EQ(fmtcmp::text_records(a), fmtcmp::text_records(b));
  EXPECT_EQ(a, b);
  fmtcmp::image img;
  uint64_t start = 0;
  std::string err;
  ASSERT_TRUE(fmtcmp::decode_ihex(a, &img, &start, &err)) << err;
  EXPECT_TRUE(img == image_) << fmtcmp::describe(img);
  EXPECT_EQ(start, entry_);
  expect_read_back(ours, "ihex", true);
  expect_read_back(ours, nullptr, true);  // recognised without a target name
}

TEST_P(ProgramFormats, SRecordsHoldTheImageAndReadBack) {
  for (const kam_format_vector* vec : {&srec_vec, &symbolsrec_vec}) {
    const std::string ours = copy(vec, true);
    const std::string a = vktest::read_file(ours);
    fmtcmp::image img;
    uint64_t start = 0;
    std::string err;
    ASSERT_TRUE(fmtcmp::decode_srec(a, &img, &start, &err)) << vec->name << ": " << err;
    EXPECT_TRUE(img == image_) << fmtcmp::describe(img);
    EXPECT_EQ(start, entry_);
    // Addresses above 16 MiB take S3 data records and an S7 end record.
    for (const std::string& r : fmtcmp::text_records(a))
      if (r[0] == 'S') {
        EXPECT_NE(std::string("0375").find(r[1]), std::string::npos) << r;
      }
    expect_read_back(ours, vec->name, true);
    if (vec == &symbolsrec_vec) {
      EXPECT_EQ(a.compare(0, 3, "$$ "), 0);
      EXPECT_NE(a.find("\r\n  _start $"), std::string::npos) << a.substr(0, 200);
    }
  }
  // Where llvm-objcopy writes S-records, the data and end records are the
  // same; the S0 header names the file and may differ.
  const std::string theirs = llvm_objcopy("srec");
  if (theirs.empty()) return;
  auto body = [](const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& r : fmtcmp::text_records(text))
      if (r.compare(0, 2, "S0") != 0 && r.compare(0, 2, "S5") != 0 && r.compare(0, 2, "S6") != 0)
        out.push_back(r);
    return out;
  };
  EXPECT_EQ(body(vktest::read_file(copy(&srec_vec))), body(vktest::read_file(theirs)));
}

TEST_P(ProgramFormats, TektronixHexReadsBack) {
  const std::string ours = copy(&tekhex_vec, true);
  expect_read_back(ours, "tekhex", false);
}

TEST_P(ProgramFormats, VerilogHoldsTheImage) {
  const std::string text = vktest::read_file(copy(&verilog_vec));
  fmtcmp::image img;
  uint64_t at = 0;
  for (const std::string& line : fmtcmp::text_records(text)) {
    if (line[0] == '@') {
      at = std::stoull(line.substr(1), nullptr, 16);
      continue;
    }
    fmtcmp::run r{at, {}};
    for (size_t i = 0; i < line.size(); i += 3) r.bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    at += r.bytes.size();
    img.push_back(r);
  }
  EXPECT_TRUE(fmtcmp::normalize(img) == image_) << fmtcmp::describe(fmtcmp::normalize(img));
}

INSTANTIATE_TEST_SUITE_P(
    Triples, ProgramFormats,
    testing::Values(triple_case{"ppc64", "powerpc64-unknown-freebsd15.1"},
                    triple_case{"ppc64le", "powerpc64le-unknown-freebsd15.1"},
                    triple_case{"ppc32", "powerpc-unknown-freebsd15.1"}),
    [](const testing::TestParamInfo<triple_case>& p) { return std::string(p.param.name); });

}  // namespace
