// Programs of several objects, built with the shared end-to-end harness:
// calls across objects, globals through the TOC, data and function
// pointers, string constants and switch tables, in both byte orders.

#include <gtest/gtest.h>

#include "common/e2e.h"

namespace {

// Two C sources are compiled to separate objects, linked and run for each 64-bit ABI at two
// optimization levels, with main.c taking its data, functions and function pointer target from
// lib.c. The expected values depend on several cross-object references at once: table[2] + pick(3)
// is 30 + 12 = 42 on stdout, and fp(2) + counter - 40 is 42 + 40 - 40 = 42 as the exit status.
const char kMainC[] = R"(#include "vkrt.h"
extern int counter;
extern long table[];
int add(int);
int pick(int);
const char* name(int);
int (*fp)(int) = add;
int main(void) {
  vk_puts(name(1));
  vk_puts("\n");
  vk_put_long(table[2] + pick(3));
  vk_puts("\n");
  return fp(2) + counter - 40;
}
)";

const char kLibC[] = R"(int counter = 40;
long table[] = {1, 2, 30};
static const char* names[] = {"zero", "one", "two"};
int add(int a) { return counter + a; }
const char* name(int i) { return names[i]; }
int pick(int v) {
  switch (v) {
    case 0: return 11;
    case 1: return 13;
    case 2: return 17;
    case 3: return 12;
    case 4: return 23;
    case 5: return 29;
    default: return -1;
  }
}
)";

struct opt_case {
  const char* name;
  const char* opt;
};

class ProgramRuns : public testing::TestWithParam<std::tuple<vktest::target_abi, opt_case>> {};

TEST_P(ProgramRuns, AcrossObjects) {
  const auto& [abi, opt] = GetParam();
  vktest::scratch_dir dir;
  vktest::program_result r =
      vktest::build_and_run(dir, abi, {{"main.c", kMainC}, {"lib.c", kLibC}}, {opt.opt}, {});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  // The compile and link results are checked before this point, so a host without qemu still tests
  // both and skips only the run.
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.status, 42) << r.ran.err;
  EXPECT_EQ(r.ran.out, "one\n42\n");
}

INSTANTIATE_TEST_SUITE_P(
    Harness, ProgramRuns,
    testing::Combine(testing::ValuesIn(vktest::abis64()),
                     testing::Values(opt_case{"O0", "-O0"}, opt_case{"O2", "-O2"})),
    [](const testing::TestParamInfo<ProgramRuns::ParamType>& info) {
      // The short name is used because gtest takes only letters, digits and underscores here, and
      // the flag itself has a dash.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
