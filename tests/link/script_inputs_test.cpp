// A relative name in a script's INPUT or GROUP is looked for in the
// script's own directory first, whether the script came by -T or was read
// in an input's place; names given on the command line are not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/e2e.h"

namespace {

const char kProgram[] = "int g = 1; int _start(void) { return g + 1; }\n";

TEST(ScriptInputs, FoundBesideTheScript) {
  vktest::scratch_dir dir;
  const std::string sub = dir.file("sub");
  ASSERT_EQ(vktest::run({"mkdir", "-p", sub}).status, 0);
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", kProgram, sub + "/y.o", {"-O1"}).status,
            0);
  ASSERT_EQ(vktest::run({"llvm-ar", "rc", sub + "/z.a", sub + "/y.o"}).status, 0);
  vktest::write_file(sub + "/input.t", "INPUT(y.o)\n");
  vktest::write_file(sub + "/group", "GROUP(z.a)\n");
  // The links run in the scratch directory, where neither y.o nor z.a is.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct case_t {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"INPUT in a -T script", {"-T", "sub/input.t", "--no-warn-rwx-segments"}, 0, ""},
      {"GROUP in a script read as an input", {"sub/group", "-u", "_start"}, 0, ""},
      {"a command-line name", {"y.o"}, 1, vktest::vk_path() + ": cannot find y.o: No such file or directory\n"},
  };
  for (const case_t& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir.file("out")});
    const vktest::run_result r = vktest::vk(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.status == 0) {
      const vktest::run_result nm = vktest::run({"llvm-nm", dir.file("out")});
      EXPECT_NE(nm.out.find(" D g\n"), std::string::npos) << c.what << ": " << nm.out;
    }
    unlink(dir.file("out").c_str());
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

}  // namespace
