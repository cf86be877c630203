// File positions near the top of the signed range: a damaged header or
// section whose offset, added to the member's origin or to an offset
// within the section, would overflow fails cleanly (the suite runs under
// UBSan, which reports any signed overflow on the way).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/testutil.h"
#include "common/elf_patch.h"
#include "elf_test_util.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

using vktest::ehdr_field;
using vktest::elf_patch;
using vktest::shdr_field;

constexpr uint64_t kNearTop = 0x7ffffffffffffff0ull;

struct FilePositions : ::testing::Test {
  vktest::scratch_dir dir;
  std::string base;
  void SetUp() override {
    elftest::reset_library();
    base = dir.file("base.o");
    ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1",
                                "int v = 1;\nint f(int a) { return a + v; }\n", base)
                  .status,
              0);
  }
};

// Every section of a file read whole, reading past the positions that
// exist giving an error and no crash.
void read_all_sections(kam* abfd) {
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    kam_byte* buf = nullptr;
    if (kam_malloc_and_get_section(abfd, s, &buf)) free(buf);
  }
}

TEST_F(FilePositions, SectionOffsetNearTheTop) {
  for (uint64_t offset : {kNearTop, ~uint64_t{0} - 8, uint64_t{1} << 63}) {
    SCOPED_TRACE(offset);
    elf_patch p = elf_patch::load(base);
    const int text = p.find(".text");
    ASSERT_GT(text, 0);
    p.set(text, shdr_field::offset, offset);
    const std::string bad = dir.file("bad.o");
    p.save(bad);
    elftest::report_capture reports;
    bool ok = false;
    kam* abfd = elftest::open_object(bad, &ok);
    ASSERT_NE(abfd, nullptr);
    if (ok) {
      asection* sec = kam_find_section(abfd, ".text");
      ASSERT_NE(sec, nullptr);
      kam_byte byte[4];
      EXPECT_FALSE(_kam_generic_get_section_contents(abfd, sec, byte, 4, 4));
      read_all_sections(abfd);
    }
    elftest::close_file(abfd);
  }
}

TEST_F(FilePositions, ArchiveMemberOffsetsNearTheTop) {
  struct variant {
    const char* label;
    void (*patch)(elf_patch&);
    bool object;  // the damaged member is still recognised
  };
  const variant variants[] = {
      {"e_shoff", [](elf_patch& p) { p.set(ehdr_field::shoff, kNearTop); }, false},
      {"e_phoff",
       [](elf_patch& p) {
         p.set(ehdr_field::phoff, kNearTop);
         p.set(ehdr_field::phnum, 1);
       },
       false},
      {"sh_offset", [](elf_patch& p) { p.set(p.find(".text"), shdr_field::offset, kNearTop); },
       true},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.label);
    elf_patch p = elf_patch::load(base);
    v.patch(p);
    const std::string member = dir.file("m.o");
    p.save(member);
    const std::string lib = dir.file("lib.a");
    std::remove(lib.c_str());
    ASSERT_EQ(vktest::run({"llvm-ar", "--format=gnu", "rcS", lib, base, member}).status, 0);
    elftest::report_capture reports;
    kam* archive = kam_open_for_reading(lib.c_str(), nullptr);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(kam_recognize_format(archive, kam_kind_archive))
        << kam_error_text(kam_current_error());
    unsigned members = 0, objects = 0;
    for (kam* m = kam_open_next_member(archive, nullptr); m != nullptr;
         m = kam_open_next_member(archive, m)) {
      ++members;
      if (kam_recognize_format(m, kam_kind_object)) {
        ++objects;
        read_all_sections(m);
        if (asection* text = kam_find_section(m, ".text"); text && members == 2) {
          kam_byte bytes[4];
          EXPECT_FALSE(_kam_generic_get_section_contents(m, text, bytes, 4, 4));
        }
      }
    }
    EXPECT_EQ(members, 2u);
    EXPECT_EQ(objects, v.object ? 2u : 1u);
    kam_finish_and_close(archive);
  }
}

// Seeking straight to such a position fails as a truncated file.
TEST_F(FilePositions, SeekPastTheSignedRangeFails) {
  kam* abfd = kam_open_for_reading(base.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  abfd->origin = 16;
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(kam_set_position(abfd, INT64_MAX - 4, SEEK_SET), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  abfd->origin = 0;
  EXPECT_EQ(kam_set_position(abfd, -8, SEEK_SET), -1);
  EXPECT_EQ(kam_set_position(abfd, 8, SEEK_SET), 0);
  kam_finish_and_close(abfd);
}

}  // namespace
