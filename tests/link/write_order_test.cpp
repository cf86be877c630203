// The final link writes small input sections that follow each other in an
// output section as one run, across the padding between them; a piece that
// lies in such padding but belongs to an input linked earlier keeps its
// bytes.  Read back with llvm-readelf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

class WriteOrder : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "llvm tools not found";
  }
  vktest::scratch_dir dir;
};

// The words of section NAME of PATH, as llvm-readelf -x prints them.
std::string hex_words(const std::string& path, const std::string& name) {
  auto r = vktest::run({"llvm-readelf", "-x", name, path});
  std::string words;
  size_t at = 0;
  while ((at = r.out.find("0x", at)) != std::string::npos) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    // After the address, up to four words, then the text column.
    size_t w = line.find(' ');
    for (int k = 0; k < 4 && w != std::string::npos && w + 9 <= line.size(); k++, w += 9) {
      const std::string word = line.substr(w + 1, 8);
      if (word.find_first_not_of("0123456789abcdef") != std::string::npos) break;
      words += word + " ";
    }
    at = end;
  }
  return words;
}

// The first input's .s0 goes first, so that input is linked (its .s2
// written) before the second one, whose .s1 and .s3 lie around that .s2
// in .text: the two are written one after the other with the .s2 and the
// padding between them.  The first input's other sections, each in an
// output section of its own, make the run holding its .s2 go to the file
// before the second input is linked.  Functions of 12 bytes at a 16-byte
// stride make the common case: one run across their padding.
constexpr const char* kEarly =
    ".section .s0,\"a\"\n.long 0x55555555\n"
    ".section .s2,\"a\"\n.long 0x11111111\n"
    ".section .f1,\"a\"\n.long 1\n.section .f2,\"a\"\n.long 2\n"
    ".section .f3,\"a\"\n.long 3\n.section .f4,\"a\"\n.long 4\n"
    ".section .f5,\"a\"\n.long 5\n.section .f6,\"a\"\n.long 6\n";
constexpr const char* kLate =
    ".section .s1,\"a\"\n.long 0x22222222\n"
    ".section .s3,\"a\"\n.p2align 4\n.long 0x33333333\n"
    ".section .c1,\"ax\",@progbits\n.p2align 4\n.long 0x44444444, 0x44444444, 0x44444444\n"
    ".section .c2,\"ax\",@progbits\n.p2align 4\n.long 0x66666666, 0x66666666, 0x66666666\n"
    ".section .c3,\"ax\",@progbits\n.p2align 4\n.long 0x77777777\n";
constexpr const char* kScript =
    "SECTIONS {\n"
    "  .first 0x10000 : { *(.s0) }\n"
    "  .mixed 0x20000 : { *(.s1) *(.s2) *(.s3) }\n"
    "  .text 0x30000 : { *(.c1) *(.c2) *(.c3) }\n"
    "  .f1 0x40000 : { *(.f1) } .f2 0x50000 : { *(.f2) } .f3 0x60000 : { *(.f3) }\n"
    "  .f4 0x70000 : { *(.f4) } .f5 0x80000 : { *(.f5) } .f6 0x90000 : { *(.f6) }\n"
    "  /DISCARD/ : { *(*) }\n"
    "}\n";

TEST_F(WriteOrder, PaddingRunsKeepEarlierPieces) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string early = dir.file(std::string(abi.name) + "-early.o");
    const std::string late = dir.file(std::string(abi.name) + "-late.o");
    const std::string script = dir.file("order.ld");
    ASSERT_EQ(vktest::assemble(abi.triple, kEarly, early).status, 0);
    ASSERT_EQ(vktest::assemble(abi.triple, kLate, late).status, 0);
    vktest::write_file(script, kScript);
    const std::string out = dir.file(std::string(abi.name) + "-out");
    auto r = vktest::link(abi, {"-T", script, early, late, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string one = std::string(abi.name) == "ppc64le" ? "01000000" : "00000001";
    EXPECT_EQ(hex_words(out, ".mixed"), "22222222 11111111 00000000 00000000 33333333 ");
    EXPECT_EQ(hex_words(out, ".text"),
              "44444444 44444444 44444444 00000000 66666666 66666666 66666666 00000000 "
              "77777777 ");
    EXPECT_EQ(hex_words(out, ".f1"), one + " ");
  }
}

}  // namespace
