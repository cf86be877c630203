// Base names, real paths, relocation of configured directories, the working
// directory and temporary files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/argv.h"
#include "support/paths.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class env_override {
 public:
  // The old value is copied, because setenv may invalidate what getenv returned. The name is kept
  // as a bare pointer and must outlive the object.
  env_override(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Overrides of the same variable nest: they are undone in reverse order, so each one puts back
  // what it found and the outermost restores the original value.
  ~env_override() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Tells a variable that was unset from one that was set to an empty string, so that the
  // destructor can restore either state.
  bool had_;
  std::string old_;
};

// The posix form splits at "/" alone, while the dos form also splits at a backslash and drops a
// drive letter. In "1:x" the digit is no drive letter, so the name stays whole. A path that ends
// in a separator has an empty base name.
TEST(BaseNames, Table) {
  struct row {
    const char* path;
    const char* posix;
    const char* dos;
  } rows[] = {
      {"a/b/c", "c", "c"},   {"c", "c", "c"},       {"a/", "", ""},          {"", "", ""},
      {"C:foo", "C:foo", "foo"}, {"a\\b/c", "c", "c"}, {"a/b\\c", "b\\c", "c"}, {"/", "", ""},
      {"1:x", "1:x", "1:x"},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(base_name_of(r.path), r.posix) << r.path;
    EXPECT_STREQ(base_name_posix(r.path), r.posix) << r.path;
    EXPECT_STREQ(base_name_dos(r.path), r.dos) << r.path;
  }
}

std::vector<std::string> components(const char* path, int expect_count) {
  // Starts at -1 so that a call which leaves the count unset fails the comparison.
  int count = -1;
  char** parts = path_components_of(path, &count);
  std::vector<std::string> out;
  for (int i = 0; parts && parts[i]; ++i) out.push_back(parts[i]);
  EXPECT_EQ(count, expect_count) << path;
  argv_release(parts);
  return out;
}

// Each piece keeps the slashes that follow it, doubled ones included, so joining the pieces gives
// the path back. An empty path yields NULL, and the count pointer may be null.
TEST(PathComponents, KeepTrailingSlashes) {
  using v = std::vector<std::string>;
  EXPECT_EQ(components("/usr//lib/x", 4), (v{"/", "usr//", "lib/", "x"}));
  EXPECT_EQ(components("/", 1), (v{"/"}));
  EXPECT_EQ(components("a", 1), (v{"a"}));
  EXPECT_EQ(components("a/b/", 2), (v{"a/", "b/"}));
  EXPECT_EQ(path_components_of("", nullptr), nullptr);
}

TEST(RealPath, LongNamesAndUnresolvable) {
  vktest::scratch_dir dir;
  // Deeper than 1024 bytes: no fixed-size buffer may cut it.
  std::string path = dir.path();
  std::string segment(100, 'd');
  for (int i = 0; i < 14; ++i) {
    path += "/" + segment;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  // Fourteen levels of a slash and 100 letters add 1414 bytes to the scratch directory's own path.
  ASSERT_GT(path.size(), 1400u);
  char* expected_root = realpath(dir.path().c_str(), nullptr);
  // The "." stays in the deepest directory, ".." goes up one level and the last segment comes down
  // again, so the result must equal path itself.
  std::string with_dots = path + "/./../" + segment;
  char* r = real_path_copy(with_dots.c_str());
  ASSERT_NE(r, nullptr);
  // The scratch directory may itself lie behind a symbolic link, so the expected prefix is its
  // resolved form.
  EXPECT_EQ(std::string(r), std::string(expected_root) + path.substr(dir.path().size()));
  free(r);
  free(expected_root);
  // A path that cannot be resolved comes back unchanged, still as an allocated string that the
  // caller frees.
  r = real_path_copy("/no/such/file/anywhere");
  EXPECT_STREQ(r, "/no/such/file/anywhere");
  free(r);
}

struct relocate_case {
  const char* prog;
  const char* bin;
  const char* target;
  const char* expected;  // NULL: no relocation
};

// The leading directories shared by bin and target are dropped, each remaining part of bin becomes
// "..", and the rest of target follows. For "/usr/local/bin" and "/usr/local/lib/y" the shared
// part is "/usr/local", so "/opt/x/bin/" gains "../lib/y". Nothing shared, or a null bin, gives
// NULL. Rows two and three differ in bin's trailing slash, which decides whether a program in its
// configured place counts as unmoved.
TEST(InstallDirRelocate, Table) {
  const relocate_case cases[] = {
      {"/opt/x/bin/prog", "/usr/local/bin", "/usr/local/lib/y", "/opt/x/bin/../lib/y"},
      {"/usr/local/bin/prog", "/usr/local/bin/", "/usr/local/lib", nullptr},
      {"/usr/local/bin/prog", "/usr/local/bin", "/usr/local/lib", "/usr/local/bin/../lib"},
      {"/opt/bin/prog", "/bin", "lib", nullptr},
      {"/opt/x/bin/prog", "/usr/bin", "/usr/lib/a/b", "/opt/x/bin/../lib/a/b"},
      {"/a/prog", nullptr, "/x", nullptr},
  };
  for (const auto& c : cases) {
    char* r = install_dir_relocate_nolinks(c.prog, c.bin, c.target);
    if (c.expected == nullptr)
      EXPECT_EQ(r, nullptr) << c.prog << " " << (c.bin ? c.bin : "(null)");
    else
      EXPECT_STREQ(r, c.expected) << c.prog;
    // Rows that expect NULL reach this too; free accepts a null pointer.
    free(r);
  }
}

TEST(InstallDirRelocate, FindsProgramOnPathAndResolvesLinks) {
  vktest::scratch_dir dir;
  std::string real_bin = dir.file("real/bin");
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(real_bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
  vktest::write_file(real_bin + "/vkprog", "");
  // Made executable so that a search of PATH can accept it as a program.
  chmod((real_bin + "/vkprog").c_str(), 0755);
  ASSERT_EQ(symlink((real_bin + "/vkprog").c_str(), dir.file("links/vkprog").c_str()), 0);
  char* root = realpath(dir.path().c_str(), nullptr);
  {
    // The search has to get past a missing directory and an empty entry before it reaches the
    // directory that holds the link.
    env_override path("PATH", (std::string("/nonexistent::") + dir.file("links")).c_str());
    char* r = install_dir_relocate("vkprog", "/usr/bin", "/usr/lib");
    EXPECT_EQ(r ? std::string(r) : "", std::string(root) + "/real/bin/../lib");
    free(r);
    // Without link resolution the answer stays relative to the directory where the link was found,
    // not the one that holds the real program.
    r = install_dir_relocate_nolinks("vkprog", "/usr/bin", "/usr/lib");
    EXPECT_EQ(r ? std::string(r) : "", dir.file("links") + "/../lib");
    free(r);
  }
  free(root);
}

// The working directory and the remembered answer both belong to the process, so each test starts
// with the answer forgotten and ends back where it began.
class CurrentDirectory : public testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    saved_ = cwd;
    free(cwd);
    paths_reset_for_tests();
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    paths_reset_for_tests();
  }
  std::string saved_;
};

TEST_F(CurrentDirectory, PrefersMatchingPwd) {
  vktest::scratch_dir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(chdir(dir.file("real").c_str()), 0);
  {
    env_override pwd("PWD", dir.file("link").c_str());
    const char* c = current_directory();
    ASSERT_NE(c, nullptr);
    // PWD names the same directory through a link, so its spelling is preferred and the link is
    // left unresolved.
    EXPECT_EQ(std::string(c), dir.file("link"));
    EXPECT_EQ(current_directory(), c);  // remembered: the same pointer
  }
  // Without this the next block would get the remembered link path and never look at the new PWD.
  paths_reset_for_tests();
  {
    env_override pwd("PWD", "/");
    char* real = realpath(dir.file("real").c_str(), nullptr);
    const char* c = current_directory();
    ASSERT_NE(c, nullptr);
    // PWD names an existing directory but not the current one, so it is ignored in favour of the
    // physical path.
    EXPECT_STREQ(c, real);
    free(real);
  }
}

TEST_F(CurrentDirectory, FailureIsRemembered) {
  vktest::scratch_dir dir;
  std::string gone = dir.file("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // With PWD unset there is no other name to fall back on once the directory itself is gone.
  env_override pwd("PWD", nullptr);
  errno = 0;
  EXPECT_EQ(current_directory(), nullptr);
  int first = errno;
  EXPECT_NE(first, 0);
  // The working directory is valid again, so a fresh attempt would succeed. NULL with the same
  // errno shows that the failure and its code were both stored.
  ASSERT_EQ(chdir(saved_.c_str()), 0);
  errno = 0;
  EXPECT_EQ(current_directory(), nullptr);  // not retried
  EXPECT_EQ(errno, first);
}

TEST(CpuTime, Grows) {
  int64_t before = cpu_time_micros();
  // Being volatile, x keeps the loop from being optimized away, so processor time is really spent.
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + i;
  EXPECT_GE(cpu_time_micros(), before);
  EXPECT_GE(before, 0);
}

// The chosen temporary directory is remembered for the whole process, so it is forgotten around
// each test.
class ScratchFiles : public testing::Test {
 protected:
  void SetUp() override { paths_reset_for_tests(); }
  void TearDown() override { paths_reset_for_tests(); }
};

TEST_F(ScratchFiles, DirectoryChoice) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("plain"), "");
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  {
    env_override a("TMPDIR", dir.file("plain").c_str());  // a file: skipped
    env_override b("TMP", nullptr);
    env_override c("TEMP", dir.file("t").c_str());
    // TMPDIR names a plain file and TMP is unset, so TEMP supplies the directory, and a slash is
    // added to it.
    EXPECT_EQ(std::string(scratch_dir_pick()), dir.file("t") + "/");
    env_override d("TEMP", "/");  // chosen once
    EXPECT_EQ(std::string(scratch_dir_pick()), dir.file("t") + "/");
  }
  paths_reset_for_tests();
  {
    env_override a("TMPDIR", nullptr);
    env_override b("TMP", nullptr);
    env_override c("TEMP", nullptr);
    // With all three variables unset the built-in fallback is used; the comparison is exact,
    // doubled slash included.
    EXPECT_STREQ(scratch_dir_pick(), "/tmp//");
  }
}

TEST_F(ScratchFiles, CreatesDistinctEmptyFiles) {
  vktest::scratch_dir dir;
  env_override a("TMPDIR", dir.path().c_str());
  char* one = scratch_file_create_default(".o");
  char* two = scratch_file_create_default(".o");
  char* three = scratch_file_create("pre", nullptr);
  for (const char* n : {one, two, three}) {
    struct stat sb;
    ASSERT_EQ(lstat(n, &sb), 0) << n;
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_EQ(sb.st_mode & 077, 0u) << "only the owner may open it";
  }
  EXPECT_STRNE(one, two);
  std::string s1 = one, s3 = three;
  EXPECT_EQ(s1.substr(s1.size() - 2), ".o");
  EXPECT_EQ(s1.substr(0, dir.path().size() + 3), dir.path() + "/cc");
  // After the directory come a slash, the default prefix "cc", six generated characters and ".o":
  // 1 + 2 + 6 + 2 = 11.
  EXPECT_EQ(s1.size(), dir.path().size() + 1 + 2 + 6 + 2);
  EXPECT_EQ(s3.substr(dir.path().size() + 1, 3), "pre");
  EXPECT_EQ(s3.size(), dir.path().size() + 1 + 3 + 6);
  // The files stay on disk and the names are allocated, so the caller has to remove the one and
  // free the other.
  for (char* n : {one, two, three}) {
    unlink(n);
    free(n);
  }
}

TEST_F(ScratchFiles, UnwritableDirectoryAborts) {
  // In this style the child process runs the test again from its start, so the setup below is
  // repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (geteuid() == 0) {
    // root writes everywhere; a missing directory after the choice does it.
    vktest::scratch_dir dir;
    std::string gone = dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    env_override a("TMPDIR", gone.c_str());
    // The choice has to be made while the directory still exists; it is then remembered, and
    // creating a file in it fails after the rmdir.
    scratch_dir_pick();
    rmdir(gone.c_str());
    EXPECT_DEATH(scratch_file_create_default(nullptr), "Cannot create temporary file in .*gone/: ");
  }
}

}  // namespace
