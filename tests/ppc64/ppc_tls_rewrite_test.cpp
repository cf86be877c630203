// The TLS instruction rewrites shared with the 32-bit port, checked against
// llvm-mc's encodings of the instructions they must produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/section.h"
#include "objfile/ppc32/ppc_elf.h"
#include "ppc64/ppc64_test_util.h"

namespace {

// The .text words of assembly TEXT, one per line.
std::vector<uint32_t> words(const std::string& text) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("w.o");
  // An empty result fails the size checks in check, which stops before comparing anything.
  if (!ppc64test::assemble("powerpc64-unknown-freebsd15.1", text, obj)) return {};
  ppc64test::elf64_edit e(obj);
  uint64_t size = 0;
  const uint64_t at = e.section_offset(".text", &size);
  std::vector<uint32_t> out;
  // Steps through whole 4-byte instructions; a tail shorter than a word is left out, so a size of
  // 10 gives the words at 0 and 4.
  for (uint64_t i = 0; i + 4 <= size; i += 4) out.push_back(static_cast<uint32_t>(e.read(at + i, 4)));
  return out;
}

// The rewrite gets the encoding of insn and the register number reg, and must return the encoding
// of expected.
struct rewrite_case {
  const char* insn;
  unsigned reg;
  const char* expected;  // empty: no such form
};

// Assembles all inputs in one go and all expected results in another, then pairs them by position.
// Every line must therefore assemble to exactly one 4-byte word; a prefixed instruction would
// shift the cases after it.
void check(const std::vector<rewrite_case>& cases, uint32_t (*rewrite)(uint32_t, unsigned)) {
  std::string in, want;
  for (const rewrite_case& c : cases) {
    in += std::string(c.insn) + "\n";
    // The rewrites return 0 when there is no such form, and .long 0 puts that same value in the
    // expected list while keeping the positions aligned.
    want += std::string(*c.expected ? c.expected : ".long 0") + "\n";
  }
  const std::vector<uint32_t> a = words(in), b = words(want);
  // A failed ASSERT leaves only this function, so the literal checks after the call in each test
  // still run.
  ASSERT_EQ(a.size(), cases.size());
  ASSERT_EQ(b.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(rewrite(a[i], cases[i].reg), b[i]) << cases[i].insn << " with r" << cases[i].reg;
}

// An indexed instruction becomes its displacement form with offset 0, and reg names the operand to
// drop, in either position: add 4,3,13 and add 4,13,3 with 13 both give addi 4,3,0. A register
// that is neither operand is refused, as are subf and instructions that are not indexed.
TEST(PpcTlsRewrite, MarkerInstructions) {
  check({
            {"lwzx 3,3,2", 3, "lwz 3,0(2)"},
            {"lwzx 3,3,2", 2, "lwz 3,0(3)"},
            {"lwzx 3,3,2", 5, ""},
            {"add 3,3,2", 0, "addi 3,3,0"},
            {"add 4,3,13", 13, "addi 4,3,0"},
            {"add 4,13,3", 13, "addi 4,3,0"},
            {"lbzx 5,6,13", 13, "lbz 5,0(6)"},
            {"lhzx 5,6,13", 13, "lhz 5,0(6)"},
            {"lhax 5,6,13", 13, "lha 5,0(6)"},
            {"stwx 5,6,13", 13, "stw 5,0(6)"},
            {"stbx 5,6,13", 13, "stb 5,0(6)"},
            {"sthx 5,6,13", 13, "sth 5,0(6)"},
            {"lwzux 5,6,13", 13, "lwzu 5,0(6)"},
            {"lfsx 5,6,13", 13, "lfs 5,0(6)"},
            {"lfdx 5,6,13", 13, "lfd 5,0(6)"},
            {"stfsx 5,6,13", 13, "stfs 5,0(6)"},
            {"stfdx 5,6,13", 13, "stfd 5,0(6)"},
            {"ldx 5,6,13", 13, "ld 5,0(6)"},
            {"ldux 5,6,13", 13, "ldu 5,0(6)"},
            {"stdx 5,6,13", 13, "std 5,0(6)"},
            {"stdux 5,6,13", 13, "stdu 5,0(6)"},
            {"lwax 5,6,13", 13, "lwa 5,0(6)"},
            {"subf 5,6,13", 13, ""},
            {"addi 5,6,0", 0, ""},
        },
        ppc_elf_tls_marker_insn_rewrite);
  // The worked examples.
  EXPECT_EQ(ppc_elf_tls_marker_insn_rewrite(0x7c63102e, 3), 0x80620000u);
  // 0x7c63102e is lwzx 3,3,2; dropping r2 leaves r3 as the base, hence lwz 3,0(3).
  EXPECT_EQ(ppc_elf_tls_marker_insn_rewrite(0x7c63102e, 2), 0x80630000u);
  EXPECT_EQ(ppc_elf_tls_marker_insn_rewrite(0x7c63102e, 5), 0u);
  // Here reg is 0, which is neither operand of add 3,3,2, yet the rewrite succeeds and keeps r3.
  EXPECT_EQ(ppc_elf_tls_marker_insn_rewrite(0x7c631214, 0), 0x38630000u);
}

// The base register reg becomes 0, which these loads, stores, addi and addis read as the value
// zero. The logical immediates would read the real r0, so their source becomes the destination
// instead: ori 4,3,5 gives ori 4,4,5. The update forms ldu and stdu are refused, since they need a
// real base register to write back.
TEST(PpcTlsRewrite, ThreadPointerRelative) {
  check({
            {"addi 3,3,0", 3, "addi 3,0,0"},
            {"addis 4,3,0", 3, "addis 4,0,0"},
            {"lwz 3,0(3)", 3, "lwz 3,0(0)"},
            {"lwz 3,0(3)", 4, ""},
            {"stb 5,8(3)", 3, "stb 5,8(0)"},
            {"lfd 1,16(3)", 3, "lfd 1,16(0)"},
            {"stmw 28,0(3)", 3, "stmw 28,0(0)"},
            {"ld 5,8(3)", 3, "ld 5,8(0)"},
            {"lwa 5,8(3)", 3, "lwa 5,8(0)"},
            {"ldu 5,8(3)", 3, ""},
            {"std 5,8(3)", 3, "std 5,8(0)"},
            {"stdu 5,8(3)", 3, ""},
            {"ori 4,3,5", 3, "ori 4,4,5"},
            {"xoris 4,3,5", 3, "xoris 4,4,5"},
            {"andi. 4,3,5", 3, "andi. 4,4,5"},
            {"ori 4,3,5", 4, ""},
            {"add 3,3,3", 3, ""},
        },
        ppc_elf_tprel_insn_rewrite);
  // Only the base field changes: addi 3,3,0 loses the 3 in bits 0x001f0000 and becomes 0x38600000.
  EXPECT_EQ(ppc_elf_tprel_insn_rewrite(0x38630000, 3), 0x38600000u);
  EXPECT_EQ(ppc_elf_tprel_insn_rewrite(0x80630000, 3), 0x80600000u);
  // The base is r3, not r4, so there is nothing to replace and the result is 0.
  EXPECT_EQ(ppc_elf_tprel_insn_rewrite(0x80630000, 4), 0u);
}

}  // namespace
