// vk's messages name source lines when the objects carry debug information:
// the PowerPC relocations of the debug sections are applied on the fly so
// the line programs of relocatable inputs can be read.  Without -g the
// forms without lines stay.

#include <gtest/gtest.h>

#include "common/e2e.h"

namespace {

const char kUndefined[] =
    "int missing(int);\n"
    "int f(int x) {\n"
    "  int y = x * 3;\n"
    "  return missing(y) + 1;\n"
    "}\n"
    "int main(void) { return missing(4); }\n";

const char kOverflow[] =
    "int target;\n"
    "int main(void) {\n"
    "  for (;;) {\n"
    "    __asm__ volatile(\"li 3, target\" ::: \"r3\");\n"
    "  }\n"
    "}\n";

struct line_case {
  const char* name;
  const char* source;
  bool debug;
  std::vector<std::string> expected;  // substrings of the diagnostics, in order
};

const line_case kCases[] = {
    {"UndefinedWithLines", kUndefined, true,
     {"in function `f':", "prog.c:4:(.text+0x", "undefined reference to `missing'",
      "in function `main':", "prog.c:6:(.text+0x", "undefined reference to `missing'"}},
    {"UndefinedWithoutLines", kUndefined, false,
     {"in function `f':", "prog.c:(.text+0x", "undefined reference to `missing'"}},
    {"OverflowWithLine", kOverflow, true,
     {"in function `main':", "prog.c:4:(.text+0x",
      "relocation truncated to fit: R_PPC", "ADDR16 against symbol `target'"}},
};

class SourceLines : public testing::TestWithParam<std::tuple<vktest::target_abi, line_case>> {};

TEST_P(SourceLines, MessageNamesTheLine) {
  const auto& [abi, c] = GetParam();
  vktest::scratch_dir dir;
  std::vector<std::string> flags = {"-O0"};
  if (c.debug) flags.push_back("-g");
  vktest::program_result r = vktest::build_and_run(dir, abi, {{"prog.c", c.source}}, flags);
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  EXPECT_EQ(r.linked.status, 1);
  size_t at = 0;
  for (const std::string& want : c.expected) {
    const size_t found = r.linked.err.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing '" << want << "' in:\n" << r.linked.err;
    at = found + want.size();
  }
  if (!c.debug) {
    EXPECT_EQ(r.linked.err.find("prog.c:4:"), std::string::npos) << r.linked.err;
  }
  EXPECT_TRUE(vktest::absent(r.program));
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, SourceLines,
    testing::Combine(testing::Values(vktest::abi_ppc64(), vktest::abi_ppc64le(), vktest::abi_ppc32()),
                     testing::ValuesIn(kCases)),
    [](const testing::TestParamInfo<SourceLines::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
