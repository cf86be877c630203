// Programs that vk links run: each case is compiled with clang, linked by
// the built vk under the default emulation and its built-in script, and run
// under qemu; the exit status and output are compared, and a failing link
// leaves no output file behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

const std::string kVk = std::string(VK_BINARY_DIR) + "/vk";

struct run_case {
  const char* name;
  const char* triple;
  std::vector<std::string> compile;  // extra clang flags
  std::vector<std::string> link;     // extra vk flags
  const char* qemu;
  int status;
  const char* out;
};

const run_case kCases[] = {
    {"Ppc64BigO2", "powerpc64-unknown-freebsd15.1", {"-O2"}, {}, "qemu-ppc64", 42,
     "hello from vk\n"},
    {"Ppc64BigO0", "powerpc64-unknown-freebsd15.1", {"-O0"}, {"-EB"}, "qemu-ppc64", 42,
     "hello from vk\n"},
    {"Ppc64LittleO2", "powerpc64le-unknown-freebsd15.1", {"-O2"}, {"-EL"}, "qemu-ppc64le", 42,
     "hello from vk\n"},
    {"Ppc64LittleStaticO1", "powerpc64le-unknown-freebsd15.1", {"-O1"}, {"-EL", "-static"},
     "qemu-ppc64le", 42, "hello from vk\n"},
};

class Run : public testing::TestWithParam<run_case> {};

TEST_P(Run, ProgramRuns) {
  const run_case& c = GetParam();
  if (!vktest::have_program(c.qemu)) GTEST_SKIP() << c.qemu << " missing";
  vktest::scratch_dir dir;
  std::vector<std::string> cc = {"clang", std::string("--target=") + c.triple, "-c",
                                 "-fintegrated-as", "-ffreestanding", "-fno-pic"};
  cc.insert(cc.end(), c.compile.begin(), c.compile.end());
  cc.insert(cc.end(), {std::string(VK_FIXTURES_DIR) + "/link/hello.c", "-o", dir.file("hello.o")});
  vktest::run_result compiled = vktest::run(cc);
  ASSERT_EQ(compiled.status, 0) << compiled.err;

  std::vector<std::string> ld = {kVk};
  ld.insert(ld.end(), c.link.begin(), c.link.end());
  ld.insert(ld.end(), {dir.file("hello.o"), "-o", dir.file("hello")});
  vktest::run_result linked = vktest::run(ld);
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.err, "");

  vktest::run_result ran = vktest::run({"timeout", "10", c.qemu, dir.file("hello")});
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, Run, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<run_case>& info) {
                           return std::string(info.param.name);
                         });

// A link that fails (an undefined reference) says so, exits 1 and leaves
// no output.
TEST(RunFailure, UndefinedReferenceLeavesNoOutput) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("u.c"), "int missing(void);\nvoid _start(void) { missing(); }\n");
  vktest::run_result compiled =
      vktest::run({"clang", "--target=powerpc64-unknown-freebsd15.1", "-c", "-fintegrated-as",
                   "-ffreestanding", "-O2", dir.file("u.c"), "-o", dir.file("u.o")});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  vktest::run_result linked = vktest::run({kVk, dir.file("u.o"), "-o", dir.file("u")});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("undefined reference to `missing'"), std::string::npos) << linked.err;
  struct stat st;
  EXPECT_NE(stat(dir.file("u").c_str(), &st), 0);
}

}  // namespace
