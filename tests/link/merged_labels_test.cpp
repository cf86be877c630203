// GOT entries of local labels in merged sections: compilers load constant
// pool entries and string literals through `.LC9@got', a local label inside
// a .rodata.cst8 or .rodata.str1.1 that the link merges with the same
// sections of other objects.  The entry must hold the label's address in
// the merged output (where the kept copy of its bytes is), not its input
// offset applied to whichever copy was kept first.  Static glibc's printf
// took the wrong constant for DBL_MAX this way and printed "%e" as "sta".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

// The bytes and address of section NAME of PATH, from llvm-readelf's hex
// dump.
std::vector<uint8_t> section_bytes(const std::string& path, const std::string& name,
                                   uint64_t* address) {
  run_result r = vktest::run({"llvm-readelf", "-x", name, path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> bytes;
  const std::regex line(R"(^\s*0x([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4}))");
  bool first = true;
  size_t from = 0;
  while (from < r.out.size()) {
    size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string text = r.out.substr(from, to - from);
    from = to + 1;
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    if (first) *address = std::stoull(m[1].str(), nullptr, 16);
    first = false;
    const std::string hex = m[2].str();
    for (size_t i = 0; i + 1 < hex.size(); i++) {
      if (hex[i] == ' ') continue;
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      i++;
    }
  }
  return bytes;
}

struct abi_case {
  const target_abi* abi;
  const char* load;    // the GOT load: "lwz" or "ld"
  const char* gotreg;  // the GOT pointer register
  unsigned word;       // bytes of a GOT entry
  bool big;
};
void PrintTo(const abi_case& c, std::ostream* os) { *os << c.abi->name; }

// The first object: copies that the second object's constant and string
// merge into (the constant in full, the string as the tail of a longer one),
// at other offsets than the second object's own.
const char kFirst[] = R"(
	.section .rodata.cst8,"aM",@progbits,8
	.p2align 3
	.quad 0x2222222222222222
	.quad 0x1111111111111111
	.section .rodata.str1.1,"aMS",@progbits,1
	.asciz "first string"
	.asciz "bright"
	.text
	.globl f
f:	blr
)";

// The second: labels past the start of its own copies, loaded through
// the GOT.
std::string second_source(const abi_case& c) {
  const std::string load = std::string("\t") + c.load;
  return R"(
	.section .rodata.cst8,"aM",@progbits,8
	.p2align 3
lc0:	.quad 0x3333333333333333
lc1:	.quad 0x2222222222222222
	.section .rodata.str1.1,"aMS",@progbits,1
ls0:	.asciz "nope"
ls1:	.asciz "right"
	.text
	.globl _start
_start:
)" + load + " 3, lc1@got(" + c.gotreg + ")\n" + load + " 4, ls1@got(" + c.gotreg + ")\n" +
         "\tb _start\n";
}

class MergedLabels : public testing::TestWithParam<abi_case> {};

// The SIZE-byte word at AT of BYTES, in the byte order BIG says.
uint64_t word_at(const std::vector<uint8_t>& bytes, size_t at, unsigned size, bool big) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; i++)
    v |= uint64_t{bytes[at + i]} << (big ? 8 * (size - 1 - i) : 8 * i);
  return v;
}

// Up to eight bytes of BYTES from OFF, in hexadecimal.
std::string hex_at(const std::vector<uint8_t>& bytes, size_t off) {
  std::string seen;
  for (size_t i = off; i < bytes.size() && i < off + 8; i++) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", bytes[i]);
    seen += hex;
  }
  return seen;
}

// Assembles kFirst and SECOND_SRC in DIR; the second object's path in
// *SECOND.
void assemble_pair(const abi_case& c, const std::string& second_src, vktest::scratch_dir& dir,
                   std::string* first, std::string* second) {
  *first = dir.file("first.o");
  *second = dir.file("second.o");
  run_result a = vktest::assemble(c.abi->triple, kFirst, *first);
  ASSERT_EQ(a.status, 0) << a.err;
  a = vktest::assemble(c.abi->triple, second_src, *second);
  ASSERT_EQ(a.status, 0) << a.err;
}

// Links the two objects statically into DIR's "prog": its path.
std::string link_pair(const abi_case& c, vktest::scratch_dir& dir, const std::string& first,
                      const std::string& second) {
  const std::string prog = dir.file("prog");
  run_result l = vktest::link(*c.abi, {"-static", first, second, "-o", prog});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  return prog;
}

TEST_P(MergedLabels, GotEntriesHoldTheMergedAddress) {
  if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf"))
    GTEST_SKIP() << "llvm-mc or llvm-readelf not found";
  const abi_case& c = GetParam();
  vktest::scratch_dir dir;
  std::string first, second;
  ASSERT_NO_FATAL_FAILURE(assemble_pair(c, second_source(c), dir, &first, &second));
  // The references name the labels, not the sections.
  run_result rel = vktest::run({"llvm-readelf", "-r", second});
  ASSERT_NE(rel.out.find(" lc1 + 0"), std::string::npos) << rel.out;
  ASSERT_NE(rel.out.find(" ls1 + 0"), std::string::npos) << rel.out;

  const std::string prog = link_pair(c, dir, first, second);
  ASSERT_FALSE(::testing::Test::HasFailure());

  uint64_t rodata_at = 0, got_at = 0;
  const std::vector<uint8_t> rodata = section_bytes(prog, ".rodata", &rodata_at);
  const std::vector<uint8_t> got = section_bytes(prog, ".got", &got_at);
  ASSERT_FALSE(rodata.empty());
  // Every GOT entry that points into .rodata, by what it points at.
  std::vector<std::string> targets;
  for (size_t at = 0; at + c.word <= got.size(); at += c.word) {
    const uint64_t v = word_at(got, at, c.word, c.big);
    if (v < rodata_at || v >= rodata_at + rodata.size()) continue;
    std::string seen = hex_at(rodata, v - rodata_at);
    // A string is read up to its terminator.
    if (seen.rfind("726967687400", 0) == 0) seen = "right";
    targets.push_back(seen);
  }
  // The constant 0x2222..., and "right" with its terminator.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"2222222222222222", "right"}))
      << testing::PrintToString(targets);
}

// Address words of data naming the merged labels, directly and through
// the section with addends (as compilers write pointers to string
// literals), one of them into the middle of a string: each word holds the
// address of its bytes in the merged output.
std::string data_words_source() {
  return R"(
	.section .rodata.cst8,"aM",@progbits,8
	.p2align 3
lc0:	.quad 0x3333333333333333
lc1:	.quad 0x2222222222222222
	.section .rodata.str1.1,"aMS",@progbits,1
ls0:	.asciz "nope"
ls1:	.asciz "right"
.Lr:	.asciz "right"
	.section .data.words,"aw",@progbits
	.p2align 3
	.quad lc1
	.quad ls1
	.quad .Lr
	.quad .Lr+2
	.text
	.globl _start
_start:	b _start
)";
}

TEST_P(MergedLabels, DataWordsHoldTheMergedAddress) {
  if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf"))
    GTEST_SKIP() << "llvm-mc or llvm-readelf not found";
  const abi_case& c = GetParam();
  if (c.word != 8) GTEST_SKIP() << "64-bit address words";
  vktest::scratch_dir dir;
  std::string first, second;
  ASSERT_NO_FATAL_FAILURE(assemble_pair(c, data_words_source(), dir, &first, &second));
  // Words through the section symbol and one through a label, with an
  // addend.
  run_result rel = vktest::run({"llvm-readelf", "-r", second});
  ASSERT_NE(rel.out.find(".rodata.str1.1 + b"), std::string::npos) << rel.out;
  ASSERT_NE(rel.out.find(" .Lr + 2"), std::string::npos) << rel.out;

  const std::string prog = link_pair(c, dir, first, second);
  ASSERT_FALSE(::testing::Test::HasFailure());

  uint64_t rodata_at = 0, data_at = 0;
  const std::vector<uint8_t> rodata = section_bytes(prog, ".rodata", &rodata_at);
  const std::vector<uint8_t> data = section_bytes(prog, ".data", &data_at);
  ASSERT_FALSE(rodata.empty());
  ASSERT_EQ(data.size(), 32u);
  std::vector<std::string> targets;
  for (size_t at = 0; at < data.size(); at += 8) {
    const uint64_t v = word_at(data, at, 8, c.big);
    ASSERT_GE(v, rodata_at);
    ASSERT_LT(v, rodata_at + rodata.size());
    const size_t off = v - rodata_at;
    // The constant by its bytes, a string up to its terminator.
    std::string seen;
    if (rodata[off] == 0x22) {
      seen = hex_at(rodata, off);
    } else {
      for (size_t i = off; i < rodata.size() && rodata[i] != 0; i++)
        seen += static_cast<char>(rodata[i]);
    }
    targets.push_back(seen);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"2222222222222222", "right", "right", "ght"}))
      << testing::PrintToString(targets);
}

INSTANTIATE_TEST_SUITE_P(
    Abis, MergedLabels,
    testing::Values(abi_case{&vktest::abi_ppc32(), "lwz", "30", 4, true},
                    abi_case{&vktest::abi_ppc64(), "ld", "2", 8, true},
                    abi_case{&vktest::abi_ppc64le(), "ld", "2", 8, false}),
    [](const testing::TestParamInfo<abi_case>& info) { return std::string(info.param.abi->name); });

}  // namespace
