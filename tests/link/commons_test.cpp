// Common symbols (tentative definitions, -fcommon) from several objects are
// allocated once, with the largest size, and the program runs.

#include <gtest/gtest.h>

#include "common/e2e.h"

namespace {

// Builds a two-file program for each 64-bit ABI and checks the merged symbols first in the llvm-nm
// listing, then, where the target can run, through the exit status.
class Commons : public testing::TestWithParam<vktest::target_abi> {};

TEST_P(Commons, TentativeDefinitionsMerge) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(
      dir, abi,
      {{"a.c",
        "#include \"vkrt.h\"\nint shared_c;\nlong buf[2];\nint bump(void);\n"
        "int main(void) { shared_c = 40; buf[1] = 1; return bump() + (int)buf[1] + (int)buf[3]; }\n"},
       {"b.c", "int shared_c;\nlong buf[4];\nint bump(void) { return ++shared_c; }\n"}},
      {"-fcommon", "-O1"});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  vktest::run_result nm = vktest::run({"llvm-nm", "-S", r.program});
  // buf has two longs in a.c and four in b.c; with 8-byte longs the larger takes 4 * 8 = 32 = 0x20
  // bytes, and B marks zero-filled data.
  EXPECT_NE(nm.out.find("0000000000000020 B buf"), std::string::npos) << nm.out;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  // 40 stored by main becomes 41 in bump() only if both files share one shared_c; buf[1] adds 1
  // and the untouched buf[3] adds 0.
  EXPECT_EQ(r.ran.status, 42) << r.ran.err;
}

INSTANTIATE_TEST_SUITE_P(Link, Commons, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<vktest::target_abi>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
