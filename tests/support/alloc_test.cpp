// Exiting allocation, formatted allocation, the exit registry and plain-file
// removal.  Paths that end the program run in a forked child.
#include "support/alloc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <cwchar>

#include "common/testutil.h"
#include "support/child_process.h"

// Under AddressSanitizer an impossible request must come back as NULL, as it
// does from the C library, so that the out-of-memory path itself is tested.
#if defined(__SANITIZE_ADDRESS__)
#define VK_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_HAVE_ASAN 1
#endif
#endif
#ifdef VK_HAVE_ASAN
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using vktest::run_in_child;

void write_err(const char* s) {
  ssize_t k = write(2, s, strlen(s));
  (void)k;
}

TEST(MustAlloc, ZeroSizesGiveUsableBlocks) {
  char* a = static_cast<char*>(must_malloc(0));
  a[0] = 'x';
  char* b = static_cast<char*>(must_calloc(0, 8));
  EXPECT_EQ(b[0], 0);
  char* c = static_cast<char*>(must_realloc(nullptr, 16));
  memset(c, 1, 16);
  c = static_cast<char*>(must_realloc(c, 0));
  c[0] = 'y';
  free(a);
  free(b);
  free(c);
}

TEST(MustAlloc, DuplicatesStringsAndMemory) {
  char* s = must_strndup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  free(s);
  s = must_strndup("ab", 10);
  EXPECT_STREQ(s, "ab");
  free(s);
  s = must_strdup("");
  EXPECT_STREQ(s, "");
  free(s);
  const unsigned char src[3] = {1, 2, 3};
  auto* m = static_cast<unsigned char*>(must_memdup(src, 3, 8));
  const unsigned char want[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(m, want, 8), 0);
  free(m);
}

int bound_of(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int first = format_length_bound(format, ap);
  // The caller's list is left unconsumed: a second measure agrees.
  int second = format_length_bound(format, ap);
  va_end(ap);
  return first == second ? first : -2;
}

TEST(MustAsprintf, ConcatenatesStrings) {
  char* s = must_asprintf("%s%s%s", "one", "", "three");
  EXPECT_STREQ(s, "onethree");
  EXPECT_EQ(bound_of("%s%s%s", "one", "", "three"), 9);
  free(s);
}

// Conversions that a conversion-by-conversion estimate does not know: the
// result must be exact and the block must hold it (AddressSanitizer checks
// that nothing is written past it).
TEST(MustAsprintf, SizesUnusualConversionsExactly) {
  std::string long_text(300, 'q');
  char* s = must_asprintf("%jd|%s", static_cast<intmax_t>(INTMAX_MIN), long_text.c_str());
  EXPECT_EQ(std::string(s), "-9223372036854775808|" + long_text);
  EXPECT_EQ(bound_of("%jd|%s", static_cast<intmax_t>(INTMAX_MIN), long_text.c_str()),
            static_cast<int>(strlen(s)) + 1);
  free(s);

  std::wstring wide(200, L'w');
  s = must_asprintf("<%ls>%zu", wide.c_str(), static_cast<size_t>(18446744073709551615ull));
  EXPECT_EQ(std::string(s), "<" + std::string(200, 'w') + ">18446744073709551615");
  free(s);

  const std::string enoent = strerror(ENOENT);
  errno = ENOENT;
  s = must_asprintf("%m; %m; %m; %m");
  EXPECT_EQ(std::string(s), enoent + "; " + enoent + "; " + enoent + "; " + enoent);
  EXPECT_EQ(errno, ENOENT);
  free(s);

  s = must_asprintf("%hhd %Lf %5.3s|%-*d|", static_cast<signed char>(-1), 1.5L, "abcdef", 6, 42);
  EXPECT_STREQ(s, "-1 1.500000   abc|42    |");
  free(s);
}

TEST(MustAsprintf, RefusedConversionGivesEmptyString) {
  // A wide character that the C locale cannot convert makes the C library
  // refuse the whole format.
  std::string old = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  const wchar_t bad[] = {0x20AC, 0};
  char* s = must_asprintf("x%lsy", bad);
  EXPECT_STREQ(s, "");
  free(s);
  setlocale(LC_ALL, old.c_str());
}

struct oom_case {
  const char* name;       // program name, or NULL for none set
  int which;              // 0 malloc, 1 calloc, 2 realloc
  const char* expected;
};

void PrintTo(const oom_case& c, std::ostream* os) {
  static const char* const kinds[] = {"malloc", "calloc", "realloc"};
  *os << kinds[c.which] << (c.name ? (*c.name ? "_named" : "_emptyname") : "_unnamed");
}

class OutOfMemory : public ::testing::TestWithParam<oom_case> {};

TEST_P(OutOfMemory, ReportsRunsCleanupAndExitsOne) {
  const oom_case& c = GetParam();
  auto r = run_in_child([&] {
#ifdef VK_HAVE_ASAN
    // The sanitizer's own note about the refused request goes elsewhere, so
    // that standard error holds exactly what the program printed.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(open("/dev/null", O_WRONLY))));
#endif
    exit_registry_reset_for_tests();
    if (c.name) set_alloc_program_name(c.name);
    exit_register([] { write_err("cleanup ran\n"); });
    void* p = nullptr;
    if (c.which == 0) p = must_malloc(1ull << 62);
    if (c.which == 1) p = must_calloc(1ull << 31, 1ull << 31);
    if (c.which == 2) p = must_realloc(nullptr, (1ull << 62) + 8);
    (void)p;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(c.expected) + "cleanup ran\n");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OutOfMemory,
    ::testing::Values(
        oom_case{"vk", 0, "\nvk: out of memory allocating 4611686018427387904 bytes\n"},
        oom_case{nullptr, 0, "\nout of memory allocating 4611686018427387904 bytes\n"},
        oom_case{"", 1, "\nout of memory allocating 4611686018427387904 bytes\n"},
        oom_case{"/usr/bin/vk", 2, "\n/usr/bin/vk: out of memory allocating 4611686018427387912 bytes\n"}));

// Handlers print their registration number; 33 of them span two blocks.
template <int N>
void numbered_handler() {
  std::string s = std::to_string(N) + " ";
  write_err(s.c_str());
}

template <int... I>
void register_numbered(std::integer_sequence<int, I...>) {
  (exit_register(numbered_handler<I + 1>), ...);
}

TEST(ExitRegistry, RunsNewestFirstAcrossBlocks) {
  auto r = run_in_child([] {
    exit_registry_reset_for_tests();
    register_numbered(std::make_integer_sequence<int, 33>{});
    exit_with_cleanup(5);
  });
  std::string want;
  for (int i = 33; i >= 1; --i) want += std::to_string(i) + " ";
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, want);
}

TEST(ExitRegistry, NoRegistrationRunsNothing) {
  auto r = run_in_child([] {
    exit_registry_reset_for_tests();
    exit_with_cleanup(2);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
}

// A handler that itself ends the program through exit_with_cleanup must not
// start the registry over (which would never end); the handlers it has not
// reached yet still run, each once.
TEST(ExitRegistry, HandlerThatExitsRunsEveryHandlerOnce) {
  auto r = run_in_child([] {
    exit_registry_reset_for_tests();
    exit_register([] { write_err("first "); });
    exit_register([] {
      write_err("second ");
      exit_with_cleanup(3);
    });
    exit_register([] { write_err("third "); });
    exit_with_cleanup(0);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "third second first ");
}

TEST(ExitRegistry, RegistrationDuringTheRunStillRuns) {
  auto r = run_in_child([] {
    exit_registry_reset_for_tests();
    exit_register([] { write_err("a "); });
    exit_register([] {
      write_err("b ");
      exit_register([] { write_err("late "); });
    });
    exit_with_cleanup(4);
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "b late a ");
}

TEST(UnlinkRegularFile, RemovesOnlyFilesAndLinks) {
  vktest::scratch_dir dir;
  std::string file = dir.file("plain");
  vktest::write_file(file, "x");
  std::string target = dir.file("target");
  vktest::write_file(target, "t");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("missing").c_str(), dangling.c_str()), 0);
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  struct stat st;
  EXPECT_EQ(unlink_regular_file(file.c_str()), 0);
  EXPECT_NE(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(unlink_regular_file(link.c_str()), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(lstat(target.c_str(), &st), 0);  // the link went, not its target
  EXPECT_EQ(unlink_regular_file(dangling.c_str()), 0);
  EXPECT_NE(lstat(dangling.c_str(), &st), 0);
  EXPECT_EQ(unlink_regular_file(sub.c_str()), 1);
  EXPECT_EQ(lstat(sub.c_str(), &st), 0);
  EXPECT_EQ(unlink_regular_file(dir.file("missing").c_str()), 1);
}

TEST(SysErrorText, GivesTheSystemText) {
  EXPECT_STREQ(sys_error_text(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(sys_error_text(EACCES), strerror(EACCES));
}

}  // namespace
