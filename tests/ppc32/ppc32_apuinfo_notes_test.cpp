// The merged APUinfo note of a link as llvm-readelf -n decodes it: one
// note, owner "APUinfo", the distinct values of all inputs.
#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"
#include "ppc32_test_util.h"

namespace {

// Links two objects whose notes share one value and compares llvm-readelf's whole output with the
// expected text. note() writes a source with one global symbol and one note, whose data size is
// fixed at 8, so VALUES must hold exactly two words.
std::string note(const char* symbol, const char* values) {
  return std::string(".text\n.globl ") + symbol + "\n" + symbol +
         ":\n  blr\n.section .PPC.EMB.apuinfo,\"\",@note\n.long 8, 8, 2\n.asciz \"APUinfo\"\n"
         ".long " + values + "\n";
}

TEST(Ppc32ApuinfoNotes, ReadelfDecodesTheMergedNote) {
  vktest::scratch_dir dir;
  ASSERT_TRUE(ppc32test::assemble(ppc32test::kBig, note("_start", "0x00010001, 0x00020001"),
                                  dir.file("a.o")));
  ASSERT_TRUE(ppc32test::assemble(ppc32test::kBig, note("f", "0x00020001, 0x00030001"),
                                  dir.file("b.o")));
  vktest::run_result r =
      vktest::vk({"-m", "elf32ppc_fbsd", dir.file("a.o"), dir.file("b.o"), "-o", dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  vktest::run_result n = vktest::run({"llvm-readelf", "-n", dir.file("out")});
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(n.err, "");
  // 0x00020001 comes from both inputs and is kept once; the three distinct words make the 0x0c
  // data size, listed with the value gathered last first.
  EXPECT_EQ(n.out,
            "Displaying notes found in: .PPC.EMB.apuinfo\n"
            "  Owner                Data size \tDescription\n"
            "  APUinfo              0x0000000c\tNT_ARCH (architecture)\n"
            "   description data: 00 03 00 01 00 02 00 01 00 01 00 01\n");
}

}  // namespace
