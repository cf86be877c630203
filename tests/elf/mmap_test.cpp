// Section contents read through memory mappings: the mapped bytes equal a
// plain read, the mapping belongs to the section until it is unmapped or the
// file is closed, archive members map at their origin, and channels that
// cannot map fall back to a heap block that is freed the same way.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/archive.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

const char kTriple[] = "powerpc64-unknown-freebsd15.1";

// C source with a read-only array of COUNT words in section ".bigdata",
// preceded by PAD words in ".rodata" so that objects differ in layout.
std::string big_source(unsigned count, unsigned seed, unsigned pad) {
  std::string s = "const unsigned pad_words[" + std::to_string(pad + 1) + "] = {1};\n";
  s += "__attribute__((section(\".bigdata\"))) const unsigned big[" + std::to_string(count) +
       "] = {";
  uint32_t x = seed;
  for (unsigned i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    s += std::to_string(x >> 3) + "u,";
  }
  return s + "};\n";
}

// The ELF vector of a handle with mapping of section contents allowed; the
// rest of its behaviour is that of the vector it copies.
struct mapping_vector {
  kam_format_vector vec;
  elf_backend_data bed;
  explicit mapping_vector(const kam_format_vector* base)
      : vec(*base), bed(*elf_backend_of_vector(base)) {
    bed.flags |= ELF_BE_USE_MMAP;
    vec.format_private_data = &bed;
  }
  // Lets the vector read "ar" archives too, so that its members take it.
  void read_archives() {
    vec.probe_format[kam_kind_archive] = _kam_generic_archive_probe;
    vec.load_symbol_index = _kam_generic_load_symbol_index;
    vec.load_long_name_table = _kam_generic_load_long_name_table;
    vec.parse_member_header = _kam_generic_parse_member_header;
    vec.next_member = _kam_generic_next_member;
    vec.member_at_index = _kam_generic_member_at_index;
    vec.member_stat = _kam_generic_member_stat;
    vec.release_file = _kam_generic_release_file;
  }
};

// Lines of /proc/self/maps that map the file at PATH.
int mappings_of(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return -1;
  const std::string want = std::string(" ") + real;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0)
      ++n;
  return n;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t off, uint64_t size) {
  return {bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + size)};
}

// The bytes of SEC by a plain read into a caller's buffer.
std::vector<uint8_t> plain_read(kam* abfd, asection* sec) {
  std::vector<uint8_t> out(sec->size);
  EXPECT_TRUE(kam_fetch_section_data(abfd, sec, out.data(), 0, out.size()));
  return out;
}

class Mmap : public ::testing::Test {
 protected:
  void SetUp() override {
    elftest::reset_library();
    obj = dir.file("big.o");
    auto r = vktest::compile_c(kTriple, big_source(12000, 7, 3), obj);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& s : elftest::readelf_sections(obj))
      if (s.name == ".bigdata") big = s;
    ASSERT_GE(big.size, _kam_map_threshold());
  }
  vktest::scratch_dir dir;
  std::string obj;
  elftest::readelf_section big;
};

// Mapped, unmapped and plain reads agree with the file; the mapping is the
// section's contents, is a real file mapping, and is gone after unmapping or
// closing.
TEST_F(Mmap, MappedReadMatchesPlainReadAndGoesAway) {
  const std::vector<uint8_t> expect = slice(vktest::read_bytes(obj), big.offset, big.size);
  for (bool close_mapped : {false, true}) {
    SCOPED_TRACE(close_mapped ? "closed while mapped" : "unmapped first");
    bool ok = false;
    kam* abfd = elftest::open_object(obj, &ok);
    ASSERT_TRUE(ok);
    mapping_vector mv(abfd->target);
    asection* sec = kam_find_section(abfd, ".bigdata");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(plain_read(abfd, sec), expect);

    // The vector as it is does not map: the contents are a heap copy.
    kam_byte* copy = nullptr;
    ASSERT_TRUE(elf_mmap_section_contents(abfd, sec, &copy));
    EXPECT_EQ(sec->section_state.contents_mapped, 0u);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + sec->size), expect);
    free(copy);

    abfd->target = &mv.vec;
    // The whole-file view the object was read through, if any, is counted
    // apart from the sections' own mappings.
    const int view = mappings_of(obj);
    EXPECT_LE(view, 1);
    kam_byte* buf = nullptr;
    ASSERT_TRUE(_kam_elf_fetch_section_contents(abfd, sec, &buf))
        << kam_error_text(kam_current_error());
    elf_section_record* esd = elf_section_of(sec);
    EXPECT_EQ(sec->section_state.contents_mapped, 1u);
    EXPECT_EQ(buf, sec->contents);
    ASSERT_NE(elf_section_extra_of(esd).contents_size, 0u);
    EXPECT_EQ(elf_section_extra_of(esd).contents_size % _kam_page_size(), 0u);
    EXPECT_LE(static_cast<kam_byte*>(elf_section_extra_of(esd).contents_addr), buf);
    EXPECT_GE(static_cast<kam_byte*>(elf_section_extra_of(esd).contents_addr) +
                  elf_section_extra_of(esd).contents_size,
              buf + sec->size);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sec->size), expect);
    EXPECT_EQ(mappings_of(obj) - view, 1);
    // Asking again answers the same mapping.
    kam_byte* again = nullptr;
    ASSERT_TRUE(elf_mmap_section_contents(abfd, sec, &again));
    EXPECT_EQ(again, buf);
    EXPECT_EQ(mappings_of(obj) - view, 1);

    if (!close_mapped) {
      _kam_elf_munmap_section_contents(sec, buf);
      EXPECT_EQ(sec->section_state.contents_mapped, 0u);
      EXPECT_EQ(sec->contents, nullptr);
      EXPECT_EQ(elf_section_extra_of(esd).contents_addr, nullptr);
      EXPECT_EQ(mappings_of(obj) - view, 0);
      // Unmapped, the section reads as before, and maps again.
      EXPECT_EQ(plain_read(abfd, sec), expect);
      ASSERT_TRUE(elf_mmap_section_contents(abfd, sec, &buf));
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + sec->size), expect);
      _kam_elf_link_munmap_section_contents(sec);
      EXPECT_EQ(mappings_of(obj) - view, 0);
    }
    elftest::close_file(abfd);
    EXPECT_EQ(mappings_of(obj), 0);
  }
}

// Members of an archive map at their own origin within the archive file.
TEST_F(Mmap, ArchiveMembersMapAtTheirOrigin) {
  const std::string other = dir.file("other.o");
  auto r = vktest::compile_c(kTriple, big_source(9000, 99, 1000), other);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = dir.file("lib.a");
  r = vktest::run({"llvm-ar", "rcS", lib, obj, other});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::vector<uint8_t>> expect;
  for (const std::string& path : {obj, other})
    for (const auto& s : elftest::readelf_sections(path))
      if (s.name == ".bigdata") expect.push_back(slice(vktest::read_bytes(path), s.offset, s.size));
  ASSERT_EQ(expect.size(), 2u);

  mapping_vector mv(kam_target_by_name("elf64-powerpc-freebsd"));
  mv.read_archives();
  const kam_format_vector* only[1] = {&mv.vec};
  const kam_format_vector* saved_default = kam_default_target;
  kam_default_target = &mv.vec;
  _kam_recognize_use_targets_for_tests(only, 1, &mv.vec);
  kam* archive = kam_open_for_reading(lib.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(kam_recognize_format(archive, kam_kind_archive));
  const int view = mappings_of(lib);  // the archive's whole-file view, if any
  EXPECT_LE(view, 1);
  kam* member = nullptr;
  for (size_t i = 0; i < expect.size() && archive->kind == kam_kind_archive; ++i) {
    SCOPED_TRACE(i);
    member = kam_open_next_member(archive, member);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(kam_recognize_format(member, kam_kind_object));
    EXPECT_EQ(member->target, &mv.vec);
    EXPECT_NE(member->origin, 0u);
    asection* sec = kam_find_section(member, ".bigdata");
    ASSERT_NE(sec, nullptr);
    kam_byte* buf = nullptr;
    ASSERT_TRUE(elf_mmap_section_contents(member, sec, &buf))
        << kam_error_text(kam_current_error());
    EXPECT_EQ(sec->section_state.contents_mapped, 1u);
    EXPECT_NE(elf_section_extra_of(elf_section_of(sec)).contents_size, 0u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sec->size), expect[i]);
    EXPECT_EQ(mappings_of(lib) - view, static_cast<int>(i + 1));
  }
  // Closing the archive closes its members and their mappings.
  elftest::close_file(archive);
  EXPECT_EQ(mappings_of(lib), 0);
  kam_default_target = saved_default;
  _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
}

struct memory_file {
  std::vector<uint8_t> data;
};
void* mem_open(kam*, void* arg) { return arg; }
file_ptr mem_pread(kam*, void* stream, void* buffer, file_ptr count, file_ptr offset) {
  auto* f = static_cast<memory_file*>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) > f->data.size()) return -1;
  file_ptr n = std::min<file_ptr>(count, static_cast<file_ptr>(f->data.size()) - offset);
  memcpy(buffer, f->data.data() + offset, static_cast<size_t>(n));
  return n;
}
int mem_close(kam*, void*) { return 0; }
int mem_stat(kam*, void* stream, struct stat* st) {
  st->st_size = static_cast<off_t>(static_cast<memory_file*>(stream)->data.size());
  return 0;
}

// A channel that cannot map gives the section a heap block, recorded as
// such and freed by unmapping or by closing (the leak checker watches).
TEST_F(Mmap, UnmappableChannelFallsBackToAFreedBlock) {
  memory_file file{vktest::read_bytes(obj)};
  const std::vector<uint8_t> expect = slice(file.data, big.offset, big.size);
  for (bool close_mapped : {false, true}) {
    SCOPED_TRACE(close_mapped ? "closed while held" : "released first");
    kam* abfd = kam_open_via_callbacks("mem.o", nullptr, mem_open, &file, mem_pread, mem_close,
                                       mem_stat);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_object));
    mapping_vector mv(abfd->target);
    abfd->target = &mv.vec;
    asection* sec = kam_find_section(abfd, ".bigdata");
    ASSERT_NE(sec, nullptr);
    kam_byte* buf = nullptr;
    ASSERT_TRUE(elf_mmap_section_contents(abfd, sec, &buf))
        << kam_error_text(kam_current_error());
    elf_section_record* esd = elf_section_of(sec);
    EXPECT_EQ(sec->section_state.contents_mapped, 1u);
    EXPECT_EQ(elf_section_extra_of(esd).contents_addr, buf);
    EXPECT_EQ(elf_section_extra_of(esd).contents_size, 0u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sec->size), expect);
    if (!close_mapped) {
      _kam_elf_link_munmap_section_contents(sec);
      EXPECT_EQ(sec->contents, nullptr);
      EXPECT_EQ(elf_section_extra_of(esd).contents_addr, nullptr);
    }
    EXPECT_TRUE(kam_close_after_done(abfd));
  }
}

// A section reaching past the end of the file fails to map, and leaves no
// mapped mark behind: asking again fails the same way instead of aborting.
TEST_F(Mmap, FailedMappingLeavesTheSectionUnmarked) {
  bool ok = false;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_TRUE(ok);
  mapping_vector mv(abfd->target);
  abfd->target = &mv.vec;
  asection* sec = kam_find_section(abfd, ".bigdata");
  ASSERT_NE(sec, nullptr);
  sec->size = kam_file_size(abfd) + 0x10000;
  const int view = mappings_of(obj);  // the whole-file view, if any
  elftest::report_capture reports;
  for (int attempt = 0; attempt < 2; ++attempt) {
    kam_byte* buf = nullptr;
    EXPECT_FALSE(elf_mmap_section_contents(abfd, sec, &buf));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(sec->section_state.contents_mapped, 0u);
    EXPECT_EQ(sec->contents, nullptr);
    EXPECT_EQ(mappings_of(obj), view);
  }
  EXPECT_NE(reports.text.find("(.bigdata) is too large"), std::string::npos) << reports.text;
  elftest::close_file(abfd);
}

}  // namespace
