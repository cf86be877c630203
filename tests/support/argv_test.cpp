// Argument vectors, @file response files, concatenation and the binary search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/argv.h"

namespace {

// Tables and direct calls feed known inputs to the library, and each result is compared with a
// value written out by hand or computed by simpler means. Argument vectors are null-terminated
// char** arrays, which to_strings turns into std::strings so that whole vectors compare at once.
// It reads a null vector as an empty one, so a test that must tell the two apart checks for null
// itself. Vectors allocated by the library are released by the test that asked for them, and tests
// that need files work in their own scratch directory.
std::vector<std::string> to_strings(char** argv) {
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) out.push_back(argv[i]);
  return out;
}

using strings = std::vector<std::string>;

struct split_case {
  const char* text;
  strings expected;
};

TEST(ArgvSplit, ShellLikeWords) {
  const split_case cases[] = {
      {"a b", {"a", "b"}},
      {"   x   ", {"x"}},
      {"", {}},
      {" \t\n ", {}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a\\ b", {"a b"}},
      {"'a\\b'", {"a\\b"}},             // a backslash stays inside single quotes
      {"\"a\\b\"", {"a\\b"}},           // ... and before an ordinary letter in double quotes
      {"\"a\\\"b\"", {"a\"b"}},         // a backslash before a double quote yields the quote
      {"\"\\$\\`\\\\\"", {"$`\\"}},
      {"''", {""}},
      {"'' \"\"", {"", ""}},
      {"a\\\nb", {"ab"}},               // backslash-newline vanishes
      {"'unterminated x", {"unterminated x"}},
      {"a\\", {"a"}},                   // a backslash at the end escapes nothing
      {"x\"y z\"w", {"xy zw"}},
      {"a\r\vb\fc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    char** argv = argv_split(c.text);
    // This has to come first: to_strings would turn a null result into an empty list, and the
    // cases that expect no words would then pass.
    ASSERT_NE(argv, nullptr) << c.text;
    EXPECT_EQ(to_strings(argv), c.expected) << "text: " << c.text;
    EXPECT_EQ(argv_length(argv), static_cast<int>(c.expected.size()));
    argv_release(argv);
  }
  EXPECT_EQ(argv_split(nullptr), nullptr);
}

TEST(ArgvSplit, ManyArgumentsGrowTheVector) {
  std::string text;
  // The text ends in a space after "w99", which must not add an empty 101st word.
  for (int i = 0; i < 100; ++i) text.append("w").append(std::to_string(i)).append(" ");
  char** argv = argv_split(text.c_str());
  ASSERT_EQ(argv_length(argv), 100);
  EXPECT_STREQ(argv[99], "w99");
  EXPECT_EQ(argv[100], nullptr);
  char** copy = argv_copy(argv);
  EXPECT_EQ(to_strings(copy), to_strings(argv));
  // The copy has strings of its own, so both vectors are released separately.
  EXPECT_NE(copy[0], argv[0]);
  argv_release(copy);
  argv_release(argv);
  EXPECT_EQ(argv_copy(nullptr), nullptr);
  EXPECT_EQ(argv_length(nullptr), 0);
}

TEST(ArgvWriteFile, QuotesAndReadsBack) {
  vktest::scratch_dir dir;
  std::string path = dir.file("out");
  // These arguments need every kind of quoting: a space, an empty string, both quote characters, a
  // backslash and a tab.
  const char* args[] = {"a b", "", "q'\"\\", "tab\there", nullptr};
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(argv_write_file(const_cast<char**>(args), f), 0);
  // Closing flushes the buffered output, without which the file read next could still be empty.
  fclose(f);
  EXPECT_EQ(vktest::read_file(path), "a\\ b\n\"\"\nq\\'\\\"\\\\\ntab\\\there\n");
  // The string from read_file dies at the end of this statement, so the words compared below must
  // be copies owned by the vector.
  char** back = argv_split(vktest::read_file(path).c_str());
  EXPECT_EQ(to_strings(back), (strings{"a b", "", "q'\"\\", "tab\there"}));
  argv_release(back);
  EXPECT_EQ(argv_write_file(const_cast<char**>(args), nullptr), 1);
  FILE* ro = fopen(path.c_str(), "r");  // writes to a read-only stream fail
  EXPECT_EQ(argv_write_file(const_cast<char**>(args), ro), 1);
  fclose(ro);
}

struct expand_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name -> contents
  strings args;                                            // "@name" refers to a file above
  strings expected;
};

TEST(ResponseFiles, Expansion) {
  const expand_case cases[] = {
      {"quoted", {{"f", "x 'y z'\n"}}, {"prog", "@f"}, {"prog", "x", "y z"}},
      {"empty file removes the argument", {{"f", ""}}, {"prog", "@f", "tail"}, {"prog", "tail"}},
      {"blank file", {{"f", " \n\t"}}, {"prog", "@f"}, {"prog"}},
      {"missing file stays", {}, {"prog", "@missing", "z"}, {"prog", "@missing", "z"}},
      {"nested", {{"a", "1 @b 4"}, {"b", "2 3"}}, {"prog", "@a", "5"}, {"prog", "1", "2", "3", "4", "5"}},
      {"several", {{"a", "x"}, {"b", "y"}}, {"prog", "@a", "mid", "@b"}, {"prog", "x", "mid", "y"}},
      {"first argument never expanded", {{"a", "x"}}, {"@a", "@a"}, {"@a", "x"}},
      {"file names a nested missing file", {{"a", "@nope"}}, {"prog", "@a"}, {"prog", "@nope"}},
      {"escapes and newlines", {{"a", "a\\ b\n\"c\"\n''\n"}}, {"prog", "@a"}, {"prog", "a b", "c", ""}},
  };
  for (const auto& c : cases) {
    vktest::scratch_dir dir;
    for (const auto& [name, text] : c.files) vktest::write_file(dir.file(name), text);
    std::vector<std::string> storage;
    for (size_t i = 0; i < c.args.size(); ++i) {
      const std::string& a = c.args[i];
      // Only arguments after the first get the directory put in; "@a" in first place stays
      // literal, as it must come back unexpanded.
      storage.push_back(i > 0 && a[0] == '@' ? "@" + dir.file(a.substr(1)) : a);
    }
    // Nested references inside files are written relative to the scratch directory.
    for (const auto& [name, text] : c.files) {
      std::string t = text;
      // Each search starts just past the previous "@", so "1 @b 4" becomes "1 @DIR/b 4", DIR being
      // the scratch path.
      for (size_t at = t.find('@'); at != std::string::npos; at = t.find('@', at + 1))
        t.insert(at + 1, dir.path() + "/");
      vktest::write_file(dir.file(name), t);
    }
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    char** original = argv.data();
    char** v = original;
    int argc = static_cast<int>(storage.size());
    argv_expand_response_files(&argc, &v);
    strings got = to_strings(v);
    // References left unexpanded still carry the scratch path. Cutting off "@", the path and "/",
    // hence size + 2 characters, gives back "@missing" as the table spells it.
    for (auto& s : got)
      if (s.rfind("@" + dir.path() + "/", 0) == 0) s = "@" + s.substr(dir.path().size() + 2);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(argc, static_cast<int>(c.expected.size())) << c.name;
    // With no files nothing can be expanded, and the caller's pointer must come back unchanged
    // rather than as an equal copy.
    if (c.files.empty()) {
      EXPECT_EQ(v, original) << c.name;
    }
    // Only a replaced vector is released; the original array belongs to the std::vector above.
    if (v != original) {
      // The caller's own array was left as it was.
      for (size_t i = 0; i < storage.size(); ++i) EXPECT_EQ(argv[i], storage[i].data());
      argv_release(v);
    }
  }
}

TEST(ResponseFilesDeathTest, SelfReferenceRunsOutOfBudget) {
  // In this style the child process runs the test binary afresh, up to the statement under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vktest::scratch_dir dir;
  std::string f = dir.file("loop");
  // The file holds just a reference to itself, so each expansion yields the same argument again
  // and only the budget ends the loop.
  vktest::write_file(f, "@" + f + "\n");
  std::string arg = "@" + f;
  char prog[] = "vk";
  char* argv[] = {prog, arg.data(), nullptr};
  EXPECT_EXIT(
      {
        int argc = 2;
        char** v = argv;
        argv_expand_response_files(&argc, &v);
      },
      testing::ExitedWithCode(1), "^vk: error: too many @-files encountered\n$");
}

TEST(ResponseFilesDeathTest, DirectoryIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vktest::scratch_dir dir;
  std::string arg = "@" + dir.path();
  char prog[] = "vk";
  char* argv[] = {prog, arg.data(), nullptr};
  EXPECT_EXIT(
      {
        int argc = 2;
        char** v = argv;
        argv_expand_response_files(&argc, &v);
      },
      testing::ExitedWithCode(1), "^vk: error: @-file refers to a directory\n$");
}

TEST(ResponseFiles, BudgetAllowsNineteenHundredNinetyNine) {
  // A chain of 1999 files is still expanded; every "@" counts once.
  vktest::scratch_dir dir;
  const int depth = 1999;
  for (int i = 0; i < depth; ++i) {
    // File 0 names file 1 and so on up to file 1998, which holds "end". The argument and the 1998
    // references inside files make 1999 expansions, each replacing one argument by one, so argc
    // stays 2.
    std::string next = i + 1 < depth ? std::string("@").append(dir.file(std::to_string(i + 1))) : "end";
    vktest::write_file(dir.file(std::to_string(i)), next);
  }
  std::string arg = "@" + dir.file("0");
  char prog[] = "vk";
  char* argv[] = {prog, arg.data(), nullptr};
  int argc = 2;
  char** v = argv;
  argv_expand_response_files(&argc, &v);
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(v[1], "end");
  argv_release(v);
}

TEST(Concat, JoinsAndReplaces) {
  // An empty piece adds nothing but does not end the list; only the null pointer does. The lengths
  // are 2 + 0 + 3 = 5.
  EXPECT_EQ(concat_total_length("ab", "", "cde", nullptr), 5u);
  EXPECT_EQ(concat_total_length(nullptr, nullptr), 0u);
  char buf[16];
  EXPECT_EQ(concat_into_buffer(buf, "x", "yz", nullptr), buf);
  EXPECT_STREQ(buf, "xyz");
  char shared[16];
  concat_shared_buffer = shared;
  EXPECT_EQ(concat_into_shared("p", "q", nullptr), shared);
  EXPECT_STREQ(shared, "pq");
  // The global must not keep pointing at a local array once the test returns.
  concat_shared_buffer = nullptr;
  // An empty list still yields an allocated string, which the caller frees.
  char* s = concat_new(nullptr, nullptr);
  EXPECT_STREQ(s, "");
  free(s);
  s = concat_new("/usr", "/", "lib", nullptr);
  EXPECT_STREQ(s, "/usr/lib");
  // Since s is also a piece, its text has to be read before it is released. The result takes its
  // place in s, so the free at the end is for the new string only.
  s = concat_replace(s, s, "/x", nullptr);  // the old string is one of the pieces
  EXPECT_STREQ(s, "/usr/lib/x");
  char* t = concat_replace(nullptr, "a", nullptr);
  EXPECT_STREQ(t, "a");
  free(t);
  free(s);
}

// Takes the key first and the element second, and counts its calls through the extra argument.
// Comparing instead of subtracting cannot overflow.
int compare_ints(const void* key, const void* element, void* arg) {
  ++*static_cast<int*>(arg);
  int a = *static_cast<const int*>(key), b = *static_cast<const int*>(element);
  return a < b ? -1 : a > b;
}

TEST(BsearchWithArg, FindsEveryElement) {
  int sorted[33];
  for (int i = 0; i < 33; ++i) sorted[i] = 3 * i;
  for (int n = 0; n <= 33; ++n) {
    // The elements are multiples of 3, so the keys cover hits, gaps and both ends. For n = 2 they
    // run from -1 to 6: 0 and 3 are found, while 6 lies in the array just past the searched part
    // and must be missed.
    for (int key = -1; key <= 3 * n; ++key) {
      int calls = 0;
      void* hit = bsearch_with_arg(&key, sorted, n, sizeof(int), compare_ints, &calls);
      void* expected = key >= 0 && key % 3 == 0 && key / 3 < n ? &sorted[key / 3] : nullptr;
      EXPECT_EQ(hit, expected) << n << " " << key;
      // Halving 33 elements takes at most 6 comparisons, so 7 leaves one to spare while a linear
      // scan would fail.
      EXPECT_LE(calls, 7);
      if (n == 0) {
        EXPECT_EQ(calls, 0);
      }
    }
  }
}

}  // namespace
