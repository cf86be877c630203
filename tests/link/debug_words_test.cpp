// Address words of debugging sections: against local labels and section
// symbols (of a merged .debug_str, whose strings move), defined globals,
// symbols of sections --gc-sections dropped (which read as zero), and a
// 32-bit word out of range (reported once).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

// Nothing but .debug_info refers to .text.gone, so --gc-sections can drop it. The four
// instructions of _start put lbl at .text+0x10. The words of .debug_info start at 0, 8, 16, 20,
// 28, 36 and 40 and take 44 bytes; both tests rely on these offsets, so a word added or resized
// here shifts their expectations.
const char kFirst[] = R"(  .text
  .globl _start
_start:
  bl bfun
  nop
  li 0, 1
  sc
lbl:
  blr
  .section .text.gone,"ax",@progbits
  .globl gone
gone:
  blr
lgone:
  blr
  .section .debug_str,"MS",@progbits,1
.Lshared_a: .asciz "shared"
.Lonly_a: .asciz "only_a"
  .section .debug_info,"",@progbits
  .quad lbl+4
  .quad _start
  .long .Lonly_a
  .quad lgone
  .quad gone+8
  .long .Lshared_a+2
  .long lbl
)";

// Its strings come before those of the first input's copy: all but
// "only_b" merge into the first's.
const char kSecond[] = R"(  .text
  .globl bfun
bfun:
  blr
  .section .debug_str,"MS",@progbits,1
.Lonly_b: .asciz "only_b"
.Lshared_b: .asciz "shared"
.Lonly_a2: .asciz "only_a"
  .section .debug_info,"",@progbits
  .long .Lonly_b
  .long .Lshared_b+3
  .long .Lonly_a2
  .quad _start+16
)";

// The bytes of SECTION in PROG, from llvm-readelf's hex dump.
std::string section_bytes(const std::string& prog, const char* section) {
  run_result r = vktest::run({"llvm-readelf", "-x", section, prog});
  std::string bytes;
  size_t at = 0;
  // Each dump line is found by the newline before its address. From there 1 (newline) + 10 ("0x"
  // and eight digits) + 1 (space) = 12 characters lead to the hex groups, and 4 * 8 digits + 3
  // spaces = 35 columns end before the text column.
  while ((at = r.out.find("\n0x", at)) != std::string::npos) {
    // "0xOFFSETXX " then four groups of eight digits in 35 columns.
    const std::string hex = r.out.substr(at + 12, 35);
    std::string digits;
    // Dropping the spaces also lets a short last line through, which yields fewer bytes.
    for (char c : hex)
      if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    // Step past this newline, or the same line would be found again.
    at += 1;
  }
  return bytes;
}

// Reads SIZE bytes (at most 8) at AT, most significant first, as the big-endian target stores
// them. Bytes past the end are left out, so callers check the length first.
uint64_t big_word(const std::string& bytes, size_t at, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size && at + i < bytes.size(); i++)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The address of NAME from llvm-nm's listing, or all ones if it is not found.
uint64_t symbol_address(const std::string& prog, const std::string& name) {
  run_result nm = vktest::run({"llvm-nm", prog});
  const size_t at = nm.out.find(" " + name + "\n");
  // 16 digits, a space and the type letter come before the space that AT points to: 18 characters.
  if (at == std::string::npos || at < 18) return ~uint64_t{0};
  // On the first line rfind gives npos, and npos + 1 wraps to 0, the start of the listing.
  return std::stoull(nm.out.substr(nm.out.rfind('\n', at) + 1, 16), nullptr, 16);
}

// The two inputs of the tests, assembled into A and B.
bool assemble_inputs(const std::string& a, const std::string& b) {
  const std::string triple = vktest::abi_ppc64().triple;
  return vktest::assemble(triple, kFirst, a).status == 0 &&
         vktest::assemble(triple, kSecond, b).status == 0;
}

TEST(DebugWords, LocalsGlobalsMergedStringsAndDroppedSections) {
  vktest::scratch_dir dir;
  const std::string a = dir.file("a.o");
  const std::string b = dir.file("b.o");
  ASSERT_TRUE(assemble_inputs(a, b));
  const std::string out = dir.file("out");
  run_result l = vktest::vk({"-static", "--gc-sections", a, b, "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  const std::string strs = section_bytes(out, ".debug_str");
  // The length is explicit because the strings hold NULs: 3 * 7 = 21 bytes, with "shared" at 0,
  // "only_a" at 7 and "only_b" at 14.
  ASSERT_EQ(strs, std::string("shared\0only_a\0only_b\0", 21));
  const uint64_t start = symbol_address(out, "_start");
  const uint64_t label = symbol_address(out, "lbl");
  ASSERT_NE(start, ~uint64_t{0});
  ASSERT_NE(label, ~uint64_t{0});
  const std::string info = section_bytes(out, ".debug_info");
  ASSERT_EQ(info.size(), 44u + 20u);
  struct word {
    size_t at, size;
    uint64_t value;
    const char* what;
  };
  // String words hold offsets into the merged section: .Lshared_b+3 is 0 + 3 = 3, although
  // "shared" stood at 7 in its own input.
  const std::vector<word> words = {
      {0, 8, label + 4, "local label plus addend"},
      {8, 8, start, "defined global"},
      {16, 4, 7, "merged string, section symbol"},
      {20, 8, 0, "local of a dropped section"},
      {28, 8, 0, "global of a dropped section"},
      {36, 4, 2, "merged string, label plus addend"},
      {40, 4, label, "32-bit word of a label"},
      {44, 4, 14, "second input's own string"},
      {48, 4, 3, "second input's string merged into the first's"},
      {52, 4, 7, "second input's copy of the first's string"},
      {56, 8, start + 16, "global from the second input"},
  };
  for (const word& w : words) EXPECT_EQ(big_word(info, w.at, w.size), w.value) << w.what;
}

TEST(DebugWords, WordOutOfRangeReportedOnce) {
  vktest::scratch_dir dir;
  const std::string a = dir.file("a.o");
  const std::string b = dir.file("b.o");
  ASSERT_TRUE(assemble_inputs(a, b));
  const std::string out = dir.file("out");
  // Text above 4 GiB does not fit the .long of lbl at 40 (0x28). The .quad words have room, and
  // the other .long words hold small string offsets, so one report is expected.
  run_result l = vktest::vk({"-static", "-Ttext=0x123400000", a, b, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, a + ":(.debug_info+0x28): relocation truncated to fit: R_PPC64_ADDR32 against "
                       "`.text'+10\n" + vktest::vk_path() + ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
