// Static PowerPC64 programs linked through the library's final link with the
// port's own link table and relocate hook, then run under qemu: C compiled
// by clang at -O0 and -O2 for big- and little-endian ELFv2, globals reached
// through the TOC, calls across objects, data and function pointers, a
// switch table.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/testutil.h"
#include "ppc64/ppc64_link_harness.h"
#include "ppc64/ppc64_test_util.h"

namespace {

using ppc64test::link_static;
using ppc64test::ppc64_triple;
using ppc64test::run_program;

bool have_tools() { return vktest::have_program("clang") && vktest::have_program("llvm-mc"); }

std::string build(const vktest::scratch_dir& dir, const std::string& fixture, const std::string& out,
                  bool le, const std::string& opt) {
  const std::string text = vktest::read_file(vktest::fixture("ppc64/" + fixture));
  const std::string path = dir.file(out);
  const bool c = fixture.size() > 2 && fixture.compare(fixture.size() - 2, 2, ".c") == 0;
  const bool ok = c ? ppc64test::compile(ppc64_triple(le), text, path,
                                         {"-" + opt, "-ffreestanding", "-fno-builtin"})
                    : ppc64test::assemble(ppc64_triple(le), text, path);
  return ok ? path : std::string();
}

class LinkRun : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
    le = std::get<0>(GetParam());
    opt = std::get<1>(GetParam());
    start = build(dir, "link_start.s", "start.o", le, opt);
    main_o = build(dir, "link_main.c", "main.o", le, opt);
    util_o = build(dir, "link_util.c", "util.o", le, opt);
    ASSERT_FALSE(start.empty() || main_o.empty() || util_o.empty());
  }
  vktest::scratch_dir dir;
  bool le = false;
  std::string opt, start, main_o, util_o;
};

TEST_P(LinkRun, ProgramRunsWithTheExpectedStatusAndOutput) {
  const std::string exe = dir.file("prog");
  const auto r = link_static({start, main_o, util_o}, exe, le);
  ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
  EXPECT_TRUE(r.messages.empty()) << ::testing::PrintToString(r.messages);
  const auto run = run_program(exe, le);
  if (!run.ran) GTEST_SKIP() << "no qemu for this byte order";
  EXPECT_EQ(run.status, 42) << vktest::run({"llvm-objdump", "-d", "-s", exe}).out;
  EXPECT_EQ(run.output, "vk links\n1371371\n");
}

TEST_P(LinkRun, UndefinedFunctionIsReportedAndFailsTheLink) {
  const auto r = link_static({start, main_o}, dir.file("prog"), le);
  EXPECT_FALSE(r.ok);
  bool named = false;
  for (const std::string& m : r.messages) named |= m == "undefined:bump";
  EXPECT_TRUE(named) << ::testing::PrintToString(r.messages);
}

INSTANTIATE_TEST_SUITE_P(Abis, LinkRun,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("O0", "O2")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "LE_" : "BE_") +
                                  std::get<1>(info.param);
                         });

}  // namespace
