// The library's printf engine against the host's snprintf, with argument
// numbers and the section and file conversions.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "common/objtest.h"

namespace {

// Print callback handed to the engine, which passes its stream argument through; here that is the
// string being built. Output may arrive in several calls, so each one appends.
int to_string(void* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) static_cast<std::string*>(stream)->append(buf, n);
  return n;
}

std::string doprnt(const char* format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  // Success is 0, not a character count. EXPECT is used because a gtest ASSERT can only return
  // from a void function.
  EXPECT_EQ(_kam_doprnt(to_string, &out, format, ap), 0);
  va_end(ap);
  return out;
}

std::string host(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// A macro, because a variadic function cannot hand its arguments to two others. Both sides
// evaluate the arguments, so they must have no side effects.
#define SAME(...) EXPECT_EQ(doprnt(__VA_ARGS__), host(__VA_ARGS__))

TEST(Doprnt, PlainConversionsAgreeWithSnprintf) {
  SAME("plain text, no conversions");
  SAME("%d|%i|%5d|%-5d|%05d|%+d|% d", 42, -7, 3, 4, 5, 6, 7);
  SAME("%o %x %X %#x %#o %u", 8u, 255u, 255u, 255u, 8u, 4000000000u);
  // The h modifier narrows the int argument, so 0x12345 prints as 2345.
  SAME("%hd %hx", -3, 0x12345);
  SAME("%ld %lx %lld %llu", -123456789012L, 0xdeadbeefcafeL, -1LL, ~0ULL);
  SAME("%c%c%%%c", 'a', 'b', 'c');
  SAME("%e %E %f %g %G %.3f %10.2e", 1.5, -2.25e10, 3.125, 1e-7, 1e20, 2.0 / 3, 12345.678);
  SAME("%Lf %Lg", 1.25L, 3.5e300L);
  SAME("[%s] [%10s] [%-10s] [%.2s]", "abc", "right", "left", "cut");
  SAME("%*d|%-*d|%.*f|%*.*s", 6, 42, 6, 42, 2, 3.14159, 8, 3, "abcdef");
  // A negative width from * means left-justify in 6 columns, and a negative precision counts as
  // none, so the whole string prints.
  SAME("%*d|%.*s|", -6, 42, -1, "whole");
  SAME("%p", static_cast<void*>(&errno));
  SAME("%'d", 1234567);
  SAME("100%% sure %s", "yes");
}

TEST(Doprnt, PositionalArguments) {
  EXPECT_EQ(doprnt("%2$s %1$s", "a", "b"), "b a");
  EXPECT_EQ(doprnt("%2$d-%1$s-%2$d", "x", 5), "5-x-5");
  // Width comes from argument 1, precision from argument 2 and the value from argument 3.
  EXPECT_EQ(doprnt("%3$*1$.*2$f", 8, 2, 3.14159), host("%*.*f", 8, 2, 3.14159));
  // Arguments can only be fetched in order and by type, so the engine must know that argument 1 is
  // 64 bits wide before it can reach the double.
  EXPECT_EQ(doprnt("%1$lld %2$g", 1LL << 40, 0.5), "1099511627776 0.5");
}

TEST(Doprnt, TenArgumentsAbort) {
  EXPECT_EXIT(doprnt("%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
              ::testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(doprnt("%y", 1), ::testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(doprnt("%hhd", 1), ::testing::ExitedWithCode(1), "internal error");
  // Argument 2 is never given a kind.
  EXPECT_EXIT(doprnt("%1$d %3$d", 1, 2, 3), ::testing::ExitedWithCode(1), "internal error");
}

// A member of a plain archive prints as archive(member). Once the archive is marked thin, the
// member prints under its own name alone, and so does the archive, which has no parent.
TEST(Doprnt, FilesPrintTheirArchiveWhenInAPlainArchive) {
  kam* archive = _kam_allocate_handle();
  kam* member = _kam_allocate_handle();
  kam_store_filename(archive, "lib.a");
  kam_store_filename(member, "m.o");
  member->archive = archive;
  EXPECT_EQ(doprnt("%pB: x", member), "lib.a(m.o): x");
  archive->thin_archive = 1;
  EXPECT_EQ(doprnt("%pB", member), "m.o");
  EXPECT_EQ(doprnt("%2$pB %1$s", "tail", archive), "lib.a tail");
  EXPECT_EXIT(doprnt("%pB", static_cast<kam*>(nullptr)), ::testing::ExitedWithCode(1),
              "internal error");
  _kam_destroy_handle(member);
  _kam_destroy_handle(archive);
}

bool is_group(kam*, const asection* sec) {
  return std::string(_kam_section_name(sec)) == ".group";
}
const char* group_name(kam*, const asection*) { return "grp"; }

// With an ELF target the two stub hooks decide the output: a section gains its group's name in
// brackets unless it is itself a group section.
TEST(Doprnt, SectionsOfElfFilesShowTheirGroup) {
  kam_format_vector elf{};
  elf.flavour = kam_flavour_elf;
  elf.is_section_group = is_group;
  elf.section_group_name = group_name;
  kam* abfd = _kam_allocate_handle();
  asection* text = kam_create_section(abfd, ".text");
  asection* group = kam_create_section(abfd, ".group");
  // Not an ELF file: the name alone.
  EXPECT_EQ(doprnt("%pA", text), ".text");
  abfd->target = &elf;
  EXPECT_EQ(doprnt("%pA and %pA", text, group), ".text[grp] and .group");
  // Detaches the local vector so that destroying the handle cannot call through its empty hooks.
  abfd->target = nullptr;
  _kam_destroy_handle(abfd);
}

// Seven characters and a terminator fill the eight bytes, while the return value counts all ten
// characters asked for, as snprintf does.
TEST(Doprnt, BufferPrinterTruncatesButCountsEverything) {
  char buf[8];
  kam_print_buffer b{buf, sizeof buf};
  EXPECT_EQ(_kam_print_to_buffer(&b, "%s", "0123456789"), 10);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(b.cursor, buf + sizeof buf);
  EXPECT_EQ(std::string(buf, 7), "0123456");
}

int failing(void*, const char*, ...) { return -1; }

TEST(Doprnt, PrintFailureStops) {
  va_list ap;
  // The ellipsis is there only to obtain a va_list for the engine.
  auto call = [&](const char* format, ...) {
    va_start(ap, format);
    int r = _kam_doprnt(failing, nullptr, format, ap);
    va_end(ap);
    return r;
  };
  EXPECT_EQ(call("text %d", 1), -1);
}

}  // namespace
