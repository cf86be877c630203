// The program's own getopt family, option variables and fnmatch bind inside
// the program, while the C library keeps its own functions and variables.
#include <dlfcn.h>
#include <fnmatch.h>
#include <getopt.h>
#include <glob.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/getopt.h"
#include "support/wildcard.h"

// The tests here check that getopt, getopt_long, getopt_long_only, the four option variables and
// fnmatch, as referenced from this program, are other objects than those a run-time lookup by name
// finds. They get the library's address from libc_symbol, compare it with the address bound at
// link time, and mostly go on to exercise behaviour that shows which copy ran. Parser state is
// process-wide, so the tests that parse reset it before and after. The glob and posix_spawnp tests
// enter through library functions, to show that those still work beside the program's own names.
extern char** environ;

namespace {

// RTLD_DEFAULT searches the executable's dynamic symbols before those of the shared libraries. The
// address found is therefore the library's only as long as the program does not export the same
// name; if it did, the inequality checks would fail.
void* libc_symbol(const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(p, nullptr) << name;
  return p;
}

// The pointers in argv refer to the strings in storage, so they are taken once storage is
// complete. A copied holder would still point into the original's strings.
struct argv_holder {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  explicit argv_holder(std::vector<std::string> s) : storage(std::move(s)) {
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  // The count comes from storage, so it leaves out the terminating null pointer in argv.
  int argc() const { return static_cast<int>(storage.size()); }
  char** data() { return argv.data(); }
};

TEST(LibcNames, GetoptIsOursAndLibcKeepsItsOwn) {
  using getopt_fn = int (*)(int, char* const*, const char*);
  auto libc_getopt = reinterpret_cast<getopt_fn>(libc_symbol("getopt"));
  ASSERT_NE(libc_getopt, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(&getopt), reinterpret_cast<void*>(libc_getopt));
  int* libc_optind = static_cast<int*>(libc_symbol("optind"));
  ASSERT_NE(libc_optind, nullptr);
  EXPECT_NE(libc_optind, &optind);

  getopt_reset_for_tests();
  *libc_optind = 1;
  argv_holder ours({"prog", "-q"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(getopt(ours.argc(), ours.data(), "a"), '?');
  // Our message names the option without quotes.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: invalid option -- q\n");
  // The sole option in "-q" has been consumed, so the index moves from 1 to the end of the two
  // arguments.
  EXPECT_EQ(optind, 2);
  EXPECT_EQ(*libc_optind, 1);  // the C library's state is untouched

  // The C library's own parser still works on its own variables.
  argv_holder theirs({"prog", "-a", "-b", "x"});
  int* libc_opterr = static_cast<int*>(libc_symbol("opterr"));
  *libc_opterr = 0;
  EXPECT_EQ(libc_getopt(theirs.argc(), theirs.data(), "ab:"), 'a');
  EXPECT_EQ(libc_getopt(theirs.argc(), theirs.data(), "ab:"), 'b');
  // "-a" is argument 1, and "-b" at 2 takes "x" at 3 as its value, so the next index is 4.
  EXPECT_EQ(*libc_optind, 4);
  char** libc_optarg = static_cast<char**>(libc_symbol("optarg"));
  EXPECT_STREQ(*libc_optarg, "x");
  EXPECT_EQ(optind, 2);  // ours did not move
  *libc_optind = 1;
  *libc_opterr = 1;
  getopt_reset_for_tests();
}

TEST(LibcNames, GetoptLongIsOurs) {
  auto libc_fn = libc_symbol("getopt_long");
  EXPECT_NE(reinterpret_cast<void*>(&getopt_long), libc_fn);
  static const struct option table[] = {{"verbose", 0, nullptr, 'v'}, {"version", 0, nullptr, 'V'}, {}};
  getopt_reset_for_tests();
  // "--ver" is a prefix of both "verbose" and "version", which return different values, so neither
  // can be chosen.
  argv_holder a({"prog", "--ver"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(getopt_long(a.argc(), a.data(), "", table, nullptr), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: option `--ver' is ambiguous\n");
  getopt_reset_for_tests();
}

TEST(LibcNames, GetoptLongOnlyIsOurs) {
  auto libc_fn = libc_symbol("getopt_long_only");
  EXPECT_NE(reinterpret_cast<void*>(&getopt_long_only), libc_fn);
  static const struct option table[] = {{"file", 1, nullptr, 'f'}, {}};
  getopt_reset_for_tests();
  // With one dash the word is still tried as a long option; "file" needs a value and no argument
  // follows it.
  argv_holder a({"prog", "-file"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(getopt_long_only(a.argc(), a.data(), "", table, nullptr), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: option `-file' requires an argument\n");
  getopt_reset_for_tests();
}

TEST(LibcNames, OptionVariablesAreSeparate) {
  // The two arrays are parallel: names[i] must be the name of the variable at ours[i].
  const char* names[] = {"optarg", "optind", "opterr", "optopt"};
  void* ours[] = {&optarg, &optind, &opterr, &optopt};
  for (int i = 0; i < 4; ++i) EXPECT_NE(libc_symbol(names[i]), ours[i]) << names[i];
  int* libc_opterr = static_cast<int*>(libc_symbol("opterr"));
  int* libc_optopt = static_cast<int*>(libc_symbol("optopt"));
  int saved_err = *libc_opterr, saved_opt = *libc_optopt;
  opterr = 0;
  optopt = 'z';
  EXPECT_EQ(*libc_opterr, saved_err);
  EXPECT_EQ(*libc_optopt, saved_opt);
  getopt_reset_for_tests();
}

TEST(LibcNames, FnmatchIsOursAndGlobKeepsTheLibraryMatcher) {
  using fnmatch_fn = int (*)(const char*, const char*, int);
  auto libc_fnmatch = reinterpret_cast<fnmatch_fn>(libc_symbol("fnmatch"));
  EXPECT_NE(reinterpret_cast<void*>(&fnmatch), reinterpret_cast<void*>(libc_fnmatch));
  // Our matcher has no character classes: "[[:digit:]]" is the set "[:dgit"
  // followed by a literal "]".
  EXPECT_EQ(fnmatch("f[[:digit:]]", "f1", 0), FNM_NOMATCH);
  // The "d" is in the set and the "]" is the literal that follows it, so this odd name matches.
  EXPECT_EQ(fnmatch("f[[:digit:]]", "fd]", 0), 0);
  EXPECT_EQ(fnmatch("f[[:digit:]]", "f1", 0), vk_fnmatch("f[[:digit:]]", "f1", 0));

  // glob uses the C library's matcher, classes included.
  vktest::scratch_dir dir;
  for (const char* n : {"f1", "f2", "fa", "fd]"}) vktest::write_file(dir.file(n), "");
  glob_t g;
  ASSERT_EQ(glob((dir.path() + "/f[[:digit:]]").c_str(), 0, nullptr, &g), 0);
  std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  // The file "fd]" would be listed if glob used the program's matcher. glob sorts its results, so
  // the order can be compared too.
  EXPECT_EQ(found, (std::vector<std::string>{dir.file("f1"), dir.file("f2")}));
}

TEST(LibcNames, PosixSpawnpStillWorks) {
  char t[] = "true", f[] = "false";
  char* targv[] = {t, nullptr};
  char* fargv[] = {f, nullptr};
  pid_t pid;
  int status;
  ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, targv, environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(posix_spawnp(&pid, "false", nullptr, nullptr, fargv, environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Status 1 shows that the command itself ran; a child that could not execute it would typically
  // exit with 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
