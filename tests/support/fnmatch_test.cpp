// Wildcard matching under every flag, and the file-name helpers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/testutil.h"
#include "support/wildcard.h"

namespace {

constexpr int P = VK_FNM_PATHNAME, NE = VK_FNM_NOESCAPE, PD = VK_FNM_PERIOD, LD = VK_FNM_LEADING_DIR,
              CF = VK_FNM_CASEFOLD;

// One call of vk_fnmatch. A false match field stands for VK_FNM_NOMATCH exactly, so another
// nonzero result fails the row.
struct match_case {
  const char* pattern;
  const char* string;
  int flags;
  bool match;
};

// Several rows repeat a pattern and string with other flags, so that the flag alone explains the
// change. With P | LD, "a*" matches "ab/c": the star takes "b" and stops at the slash, and the
// leading-directory flag lets "/c" remain. A reversed range such as "[z-a]" matches not even its
// end points, and an unclosed "[abc" does not match its own text.
const match_case cases[] = {
    {"*.o", "a.o", 0, true},
    {"*.o", ".o", 0, true},
    {"*.o", ".o", PD, false},
    {".*", ".o", PD, true},
    {"a*b", "ab", 0, true},
    {"a*b", "axxb", 0, true},
    {"a**b", "ab", 0, true},
    {"a*b", "axxc", 0, false},
    {"?", "", 0, false},
    {"*", "", 0, true},
    {"", "", 0, true},
    {"", "a", 0, false},
    {"?", ".", PD, false},
    {"[.]", ".", PD, false},
    {"a?c", "abc", 0, true},
    {"a?c", "ac", 0, false},
    {"[!a-c]x", "dx", 0, true},
    {"[!a-c]x", "bx", 0, false},
    {"[^a-c]x", "bx", 0, false},
    {"[]]", "]", 0, true},
    {"[]a]", "a", 0, true},
    {"[a-]", "-", 0, true},
    {"[a-]", "a", 0, true},
    {"[a-]", "b", 0, false},
    {"[z-a]", "m", 0, false},
    {"[z-a]", "z", 0, false},
    {"[abc", "a", 0, false},
    {"[abc", "[abc", 0, false},
    {"[a\\]]", "]", 0, true},
    {"[\\!a]", "!", 0, true},
    {"[a-c]*", "b.c", 0, true},
    {"*[0-9]", "x9", 0, true},
    {"\\*", "*", 0, true},
    {"\\*", "x", 0, false},
    {"\\*", "\\x", NE, true},
    {"\\*", "*", NE, false},
    {"a\\", "a\\", NE, true},
    {"a\\", "a", 0, false},  // a lone trailing backslash matches nothing
    {"*", "a/b", P, false},
    {"a*", "a/b", P, false},
    {"*/*", "a/b", P, true},
    {"*", "a/b", 0, true},
    {"?", "/", P, false},
    {"a", "a/b", LD, true},
    {"a", "ab", LD, false},
    {"a*", "ab/c", P | LD, true},
    {"*/b", "a/b/c", P | LD, true},
    {"ABC", "abc", CF, true},
    {"[A-C]x", "bX", CF, true},
    {"abc", "ABC", 0, false},
    {"*X", "aax", CF, true},
    {"\\A", "a", CF, true},
    {"\xe9*", "\xe9t\xe9", 0, true},  // bytes above 127 compare as themselves
    {"[\x80-\xff]", "\xc3", 0, true},
    // A star never crosses a "/" under FNM_PATHNAME, also when a literal
    // follows it.
    {"*b", "a/b", P, false},
    {"a*b", "a/xb", P, false},
    {"a*/b", "ax/b", P, true},
    {"a**/b", "a/b", P, true},
    {"*?/b", "a/b", P, true},
    {"*?", "/", P, false},
    // A bracket expression never matches a "/" under FNM_PATHNAME.
    {"[!a]", "/", P, false},
    {"a[/]b", "a/b", P, false},
    {"[!a]", "/", 0, true},
    // Hidden names behind a "/" stay hidden after a star.
    {"*/*", "a/.b", P | PD, false},
    {"*/.*", "a/.b", P | PD, true},
    {"*/?b", "a/.b", P | PD, false},
    {"*", ".a", PD, false},
    {"*", "x/.a", PD, true},  // without FNM_PATHNAME only the very first "." is special
};

TEST(Fnmatch, Table) {
  // The message prints all three inputs, since a failure inside a loop would not otherwise tell
  // which row it came from.
  for (const auto& c : cases)
    EXPECT_EQ(vk_fnmatch(c.pattern, c.string, c.flags), c.match ? 0 : VK_FNM_NOMATCH)
        << "pattern " << c.pattern << " string " << c.string << " flags " << c.flags;
}

TEST(Fnmatch, ManyStarsStayFast) {
  // A backtracking matcher that resumes every star takes exponential time here.
  std::string text(20000, 'a');
  std::string pattern;
  // Forty "*a" groups followed by "*b", against text without a "b": each group can match in
  // thousands of places, and the final "b" rules them all out.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  // The steady clock does not jump when the system time is changed, so the limit below measures
  // elapsed time only.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vk_fnmatch(pattern.c_str(), text.c_str(), 0), VK_FNM_NOMATCH);
  // With one "b" at the end the same pattern must match, so a matcher cannot pass by giving up
  // early on long input.
  EXPECT_EQ(vk_fnmatch(pattern.c_str(), (text + "b").c_str(), 0), 0);
  // Repeats the failing match with the flags that restrict what a star may take, so those checks
  // fall under the time limit as well.
  EXPECT_EQ(vk_fnmatch(pattern.c_str(), text.c_str(), P | PD), VK_FNM_NOMATCH);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(ms.count(), 2000);
}

TEST(FileNames, CompareHashEqual) {
  EXPECT_EQ(fname_compare("a", "a"), 0);
  // Case counts in the comparison: 'A' is 65 and sorts before 'a', which is 97.
  EXPECT_LT(fname_compare("A", "a"), 0);
  // The third argument limits the comparison: the first two characters agree, and the third, 'c'
  // against 'd', does not.
  EXPECT_EQ(fname_prefix_compare("abc", "abd", 2), 0);
  EXPECT_NE(fname_prefix_compare("abc", "abd", 3), 0);
  // The hash ignores case and treats "\\" like "/", while fname_equal below tells "x" from "X".
  // Equal names still get equal hashes, but equal hashes do not prove equal names.
  EXPECT_EQ(fname_hash("Dir\\File"), fname_hash("dir/file"));
  EXPECT_NE(fname_hash("dir/file"), fname_hash("dir/filf"));
  EXPECT_EQ(fname_hash(""), 0u);
  // Pins the exact values. From 0, each character c turns h into h * 67 + c - 113, modulo 2^32.
  // For "a" that is 97 - 113 = -16, stored as 4294967280. For "ab" it is -16 * 67 + 98 - 113 =
  // -1087, stored as 4294966209.
  EXPECT_EQ(fname_hash("a"), uint32_t('a' - 113));
  EXPECT_EQ(fname_hash("ab"), uint32_t(('a' - 113) * 67 + 'b' - 113));
  EXPECT_TRUE(fname_equal("x", "x"));
  EXPECT_FALSE(fname_equal("x", "X"));

  vktest::scratch_dir dir;
  vktest::write_file(dir.file("f"), "");
  ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  // The names differ as text, so this holds only if links and "." components are resolved before
  // comparing.
  EXPECT_TRUE(fname_real_equal(dir.file("f").c_str(), dir.file("link").c_str()));
  EXPECT_TRUE(fname_real_equal((dir.path() + "/./f").c_str(), dir.file("f").c_str()));
  // Both paths exist, so this checks that two different files are told apart, not that a lookup
  // failed.
  EXPECT_FALSE(fname_real_equal(dir.file("f").c_str(), dir.path().c_str()));
}

}  // namespace
