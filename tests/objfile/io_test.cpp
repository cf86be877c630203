// File I/O: the three channels, archive members, the open-file cache and
// mappings.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/tools_checked.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "common/objtest.h"
#include "support/host.h"

namespace {

class Io : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

std::string read_n(kam* abfd, size_t n) {
  std::string s(n, '\0');
  kam_size_type got = kam_read_bytes(s.data(), n, abfd);
  if (got == static_cast<kam_size_type>(-1)) return "<fail>";
  s.resize(got);
  return s;
}

// A member of ARCHIVE at ORIGIN, SIZE bytes long, whose raw header is
// HEADER (60 spaces); its member record is freed with the handle.
kam* make_member(kam* archive, uint64_t origin, uint64_t size, char* header,
                 kam_member_info_head** out_info) {
  kam* member = _kam_allocate_member_handle(archive);
  if (member == nullptr) return nullptr;
  member->origin = origin;
  memset(header, ' ', 60);
  auto* info = static_cast<kam_member_info_head*>(calloc(1, sizeof(kam_member_info_head)));
  info->raw_header = header;
  info->parsed_size = size;
  member->member_data = reinterpret_cast<kam_archive_member_info*>(info);
  if (out_info != nullptr) *out_info = info;
  return member;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// Lowers the open-file limit to what is open now plus 40 for one test, so
// that the cache limit is small; puts it back afterwards.
// Writes BYTES to PATH and opens the file for reading.
kam* write_and_open(const std::string& path, const std::string& bytes) {
  vktest::write_file(path, bytes);
  return kam_open_for_reading(path.c_str(), nullptr);
}

struct lowered_file_limit {
  uint64_t saved = 0;
  uint64_t value = 0;
  lowered_file_limit() {
    host_get_nofile_limit(&saved, nullptr);
    value = static_cast<uint64_t>(open_descriptors()) + 40;
    host_set_nofile_limit(value);
    _kam_cache_reset_limit_for_tests();
  }
  ~lowered_file_limit() {
    host_set_nofile_limit(saved);
    _kam_cache_reset_limit_for_tests();
  }
};

TEST_F(Io, CacheChannelReadsWritesAndSwitchesDirection) {
  std::string path = dir.file("rw.bin");
  vktest::write_file(path, "0123456789");
  kam* abfd = kam_open_with_mode(path.c_str(), nullptr, "r+", -1);
  ASSERT_NE(abfd, nullptr);
  EXPECT_EQ(abfd->direction, kam_dir_both);
  EXPECT_EQ(read_n(abfd, 4), "0123");
  // Write straight after a read: the forced seek keeps stdio consistent.
  EXPECT_EQ(kam_write_bytes("ab", 2, abfd), 2u);
  EXPECT_EQ(read_n(abfd, 2), "67");
  EXPECT_EQ(kam_position(abfd), 8);
  EXPECT_EQ(kam_set_position(abfd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_n(abfd, 20), "0123ab6789");
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  EXPECT_EQ(kam_file_size(abfd), 10u);
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(vktest::read_file(path), "0123ab6789");
}

TEST_F(Io, MemoryChannelGrowsInGranules) {
  kam* abfd = _kam_allocate_handle();
  ASSERT_TRUE(kam_switch_to_memory_writing(abfd));
  std::string data = pattern(200, 1);
  EXPECT_EQ(kam_write_bytes(data.data(), 200, abfd), 200u);
  auto* buf = static_cast<kam_mem_buffer*>(abfd->stream);
  EXPECT_EQ(buf->size, 200u);
  for (int i = 200; i < 256; ++i) EXPECT_EQ(buf->data[i], 0) << i;
  // Seeking past the end of a buffer being written grows it with zeros.
  EXPECT_EQ(kam_set_position(abfd, 1000, SEEK_SET), 0);
  EXPECT_EQ(buf->size, 1000u);
  EXPECT_EQ(kam_write_bytes("xyz", 3, abfd), 3u);
  EXPECT_EQ(buf->size, 1003u);
  EXPECT_EQ(buf->data[500], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), 200), data);
  struct stat st;
  EXPECT_EQ(kam_file_stat(abfd, &st), 0);
  EXPECT_EQ(st.st_size, 1003);
  // Read back through the same channel once it is a reader.
  abfd->direction = kam_dir_read;
  EXPECT_EQ(kam_set_position(abfd, 998, SEEK_SET), 0);
  EXPECT_EQ(read_n(abfd, 10), std::string("\0\0xyz", 5));
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  EXPECT_NE(kam_set_position(abfd, 2000, SEEK_SET), 0);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  EXPECT_EQ(abfd->position, 1003u);
  EXPECT_TRUE(kam_close_after_done(abfd));
}

struct cb_state {
  std::string data;
  int closes = 0;
};

void* cb_open(kam*, void* arg) { return arg; }
file_ptr cb_pread(kam*, void* stream, void* buffer, file_ptr count, file_ptr offset) {
  auto* s = static_cast<cb_state*>(stream);
  if (offset >= static_cast<file_ptr>(s->data.size())) return 0;
  file_ptr n = std::min<file_ptr>(count, s->data.size() - offset);
  memcpy(buffer, s->data.data() + offset, n);
  return n;
}
int cb_close(kam*, void* stream) {
  static_cast<cb_state*>(stream)->closes++;
  return 0;
}
int cb_stat(kam*, void* stream, struct stat* st) {
  st->st_size = static_cast<off_t>(static_cast<cb_state*>(stream)->data.size());
  return 0;
}

TEST_F(Io, CallbackChannelReadsThroughTheCaller) {
  cb_state s{pattern(100, 3)};
  kam* abfd = kam_open_via_callbacks("cb", nullptr, cb_open, &s, cb_pread, cb_close, cb_stat);
  ASSERT_NE(abfd, nullptr);
  EXPECT_EQ(read_n(abfd, 10), s.data.substr(0, 10));
  EXPECT_EQ(kam_set_position(abfd, 90, SEEK_SET), 0);
  EXPECT_EQ(read_n(abfd, 20), s.data.substr(90));
  EXPECT_EQ(kam_file_size(abfd), 100u);
  EXPECT_EQ(kam_write_bytes("x", 1, abfd), static_cast<kam_size_type>(-1));
  EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(s.closes, 1);
}

TEST_F(Io, ArchiveMembersReadAtTheirOriginAndAreClipped) {
  std::string path = dir.file("lib.a");
  std::string contents = pattern(300, 5);
  vktest::write_file(path, contents);
  kam* archive = kam_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  char header[60];
  kam_member_info_head* info = nullptr;
  kam* member = make_member(archive, 100, 6, header, &info);
  ASSERT_NE(member, nullptr);

  EXPECT_EQ(kam_set_position(member, 0, SEEK_SET), 0);
  EXPECT_EQ(archive->position, 100u);
  EXPECT_EQ(read_n(member, 10), contents.substr(100, 6));
  EXPECT_EQ(kam_position(member), 6);
  EXPECT_EQ(read_n(member, 1), "<fail>");
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_EQ(kam_set_position(member, 2, SEEK_SET), 0);
  EXPECT_EQ(read_n(member, 3), contents.substr(102, 3));
  EXPECT_EQ(kam_readable_size(member), 6u);
  // A compressed member may expand up to eight times the archive.
  info->parsed_size = 5000;
  header[58] = 'Z';
  header[59] = '\n';
  EXPECT_EQ(kam_readable_size(member), 2400u);

  _kam_destroy_handle(member);
  EXPECT_TRUE(kam_close_after_done(archive));
}

// Bytes are seen in place only where the file has a view, within the file
// and within a member, and only while the view lasts; the position stays.
TEST_F(Io, PeekSeesTheViewInPlace) {
  std::string path = dir.file("lib.a");
  std::string contents = pattern(300, 9);
  vktest::write_file(path, contents);
  kam* archive = kam_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(kam_peek_bytes(archive, 0, 4), nullptr);  // nothing read yet: no view
  EXPECT_EQ(read_n(archive, 1), contents.substr(0, 1));
  auto seen = [](const kam_byte* p, size_t n) {
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : "<none>";
  };
  EXPECT_EQ(seen(kam_peek_bytes(archive, 10, 20), 20), contents.substr(10, 20));
  EXPECT_EQ(seen(kam_peek_bytes(archive, 290, 10), 10), contents.substr(290, 10));
  EXPECT_EQ(kam_peek_bytes(archive, 295, 10), nullptr);
  EXPECT_EQ(kam_peek_bytes(archive, ~uint64_t{0} - 2, 8), nullptr);
  EXPECT_EQ(kam_position(archive), 1);

  char header[60];
  kam* member = make_member(archive, 100, 6, header, nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(seen(kam_peek_bytes(member, 2, 3), 3), contents.substr(102, 3));
  EXPECT_EQ(seen(kam_peek_bytes(member, 0, 6), 6), contents.substr(100, 6));
  EXPECT_EQ(kam_peek_bytes(member, 4, 3), nullptr);  // past the member's end

  kam_cache_drop_view(archive);
  EXPECT_EQ(kam_peek_bytes(archive, 10, 20), nullptr);
  EXPECT_EQ(kam_peek_bytes(member, 2, 3), nullptr);
  _kam_destroy_handle(member);
  EXPECT_TRUE(kam_close_after_done(archive));
}

TEST_F(Io, CacheStaysWithinTheOpenFileLimit) {
  int base = open_descriptors();
  lowered_file_limit lowered_limit;
  uint64_t lowered = lowered_limit.value;
  uint64_t soft;
  ASSERT_TRUE(host_get_nofile_limit(&soft, nullptr));
  ASSERT_EQ(soft, lowered);
  unsigned limit = kam_cache_limit();
  EXPECT_EQ(limit, lowered / 8 >= 11 ? lowered / 8 : 10);

  constexpr int files = 120;
  std::vector<kam*> handles;
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    contents.push_back(pattern(64, i));
    kam* abfd = write_and_open(dir.file("f" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr) << i << ": " << strerror(errno);
    handles.push_back(abfd);
    ASSERT_LE(kam_cache_open_count(), limit);
  }
  // Three rounds, 16 bytes from every file each round: every file is
  // reopened where it stopped.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < files; ++i) {
      ASSERT_EQ(read_n(handles[i], 16), contents[i].substr(round * 16, 16)) << i;
      ASSERT_LE(kam_cache_open_count(), limit);
      ASSERT_LE(open_descriptors(), base + static_cast<int>(limit));
    }
  }
  for (kam* abfd : handles) EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// Once the cache is full, a file that is read through its view gives its
// own stream up instead of evicting the least recently used one: the files
// before it keep theirs, no read needs an eviction, and a file whose view went
// is opened again by name where its handle stands (a seek and a tell in
// between need no stream) and read there without being mapped again.
TEST_F(Io, MappedFilesGiveTheirStreamsUpWhenTheCacheIsFull) {
  int base = open_descriptors();
  lowered_file_limit lowered_limit;
  const unsigned limit = kam_cache_limit();
  const unsigned files = limit * 3;
  std::vector<kam*> handles;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < files; ++i) {
    contents.push_back(pattern(300, i));
    kam* abfd = write_and_open(dir.file("m" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr) << i;
    handles.push_back(abfd);
    ASSERT_EQ(read_n(abfd, 10), contents[i].substr(0, 10)) << i;
    ASSERT_LE(kam_cache_open_count(), limit);
    ASSERT_LE(open_descriptors(), base + static_cast<int>(limit));
  }
  for (unsigned i = 0; i + 1 < limit; ++i)
    EXPECT_EQ(handles[i]->file_flags & KAM_FILE_CACHE_CLOSED, 0u) << i;
  for (unsigned i = limit - 1; i < files; ++i)
    EXPECT_NE(handles[i]->file_flags & KAM_FILE_CACHE_CLOSED, 0u) << i;
  // Views go; closed files read on from their handles' positions.
  _kam_cache_set_view_budget_for_tests(0);
  for (unsigned i = 0; i < files; ++i) {
    kam_cache_release_view(handles[i]);
    if (i % 3 == 1) kam_cache_map_view(handles[i]);
    if (i % 3 == 2) {
      ASSERT_EQ(kam_set_position(handles[i], 100, SEEK_SET), 0);
      ASSERT_EQ(kam_set_position(handles[i], 5, SEEK_CUR), 0);
      ASSERT_EQ(kam_position(handles[i]), 105u);
      ASSERT_EQ(read_n(handles[i], 20), contents[i].substr(105, 20)) << i;
    } else {
      ASSERT_EQ(read_n(handles[i], 20), contents[i].substr(10, 20)) << i;
    }
    // A late read does not map the whole file again.
    if (i % 3 != 1) {
      EXPECT_EQ(handles[i]->read_view, nullptr) << i;
    }
    ASSERT_LE(kam_cache_open_count(), limit);
  }
  for (kam* abfd : handles) EXPECT_TRUE(kam_close_after_done(abfd));
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// A file whose view went, its stream closed to make room for another, is
// still past its main reading: opened again, it reads on from its handle's
// position through the descriptor instead of being mapped whole anew.
TEST_F(Io, FilesPastTheirViewsStaySoWhenTheirStreamsAreEvicted) {
  lowered_file_limit lowered_limit;
  const unsigned limit = kam_cache_limit();
  _kam_cache_set_view_budget_for_tests(0);
  std::vector<kam*> handles;
  std::vector<std::string> contents;
  for (unsigned i = 0; i + 1 < limit; ++i) {
    contents.push_back(pattern(900, 40 + i));
    kam* abfd = write_and_open(dir.file("e" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr) << i;
    ASSERT_EQ(read_n(abfd, 10), contents[i].substr(0, 10)) << i;
    kam_cache_release_view(abfd);
    ASSERT_EQ(abfd->read_view, nullptr) << i;
    handles.push_back(abfd);
  }
  // The cache is full once one more file is open; a late read of the first
  // file makes its stream the newest, the one the next open closes.
  kam* filler = write_and_open(dir.file("filler"), pattern(50, 1));
  ASSERT_NE(filler, nullptr);
  ASSERT_EQ(read_n(handles[0], 10), contents[0].substr(10, 10));
  kam* next = write_and_open(dir.file("next"), pattern(50, 2));
  ASSERT_NE(next, nullptr);
  EXPECT_NE(handles[0]->file_flags & KAM_FILE_CACHE_CLOSED, 0u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_n(handles[0], 30), contents[0].substr(20 + 30 * round, 30)) << round;
    EXPECT_EQ(handles[0]->read_view, nullptr) << round;
  }
  ASSERT_EQ(kam_set_position(handles[0], 880, SEEK_SET), 0);
  EXPECT_EQ(read_n(handles[0], 20), contents[0].substr(880));
  EXPECT_EQ(handles[0]->read_view, nullptr);
  for (kam* abfd : handles) EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_TRUE(kam_close_after_done(filler));
  EXPECT_TRUE(kam_close_after_done(next));
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// A view made again for a later pass (files of different sizes, one after
// the other, and two held at once) reads each file's own bytes, and goes
// when it is let go even within the budget: its block serves the next one.
TEST_F(Io, ViewsMadeAgainReadTheirOwnFilesAndGoWhenLetGo) {
  _kam_cache_set_view_budget_for_tests(0);
  std::vector<std::string> contents;
  std::vector<kam*> handles;
  for (unsigned i = 0; i < 4; ++i) {
    contents.push_back(pattern(i == 1 ? 9000 : 700 + 500 * i, 20 + i));
    kam* abfd = write_and_open(dir.file("again" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr);
    ASSERT_EQ(read_n(abfd, 10), contents[i].substr(0, 10));
    kam_cache_release_view(abfd);
    ASSERT_EQ(abfd->read_view, nullptr);
    handles.push_back(abfd);
  }
  _kam_cache_set_view_budget_for_tests(uint64_t{1} << 30);
  for (unsigned i = 0; i < 4; ++i) {
    kam* abfd = handles[i];
    kam_cache_map_view(abfd);
    ASSERT_NE(abfd->read_view, nullptr) << i;
    if (i == 2) {  // a second view while this one is held
      kam_cache_map_view(handles[0]);
      ASSERT_EQ(kam_set_position(handles[0], 3, SEEK_SET), 0);
      EXPECT_EQ(read_n(handles[0], 40), contents[0].substr(3, 40));
      kam_cache_drop_view(handles[0]);
    }
    const uint64_t at = contents[i].size() - 30;
    ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET), 0);
    EXPECT_EQ(read_n(abfd, 30), contents[i].substr(at)) << i;
    kam_cache_release_view(abfd);
    EXPECT_EQ(abfd->read_view, nullptr) << i;
    ASSERT_EQ(kam_set_position(abfd, 5, SEEK_SET), 0);
    EXPECT_EQ(read_n(abfd, 8), contents[i].substr(5, 8)) << i;
  }
  for (kam* abfd : handles) EXPECT_TRUE(kam_close_after_done(abfd));
  _kam_cache_reset_limit_for_tests();
}

// A file read through its whole-file view keeps reading from where the
// handle stands once the view is let go (or kept, within the budget),
// whether its stream stayed open, was evicted in between, is told about it
// by a relative seek, or is mapped again.
TEST_F(Io, ReadsContinueAfterTheViewIsReleased) {
  std::string data = pattern(3000, 5);
  std::string path = dir.file("v.bin");
  vktest::write_file(path, data);
  for (int how = 0; how < 8; ++how) {
    _kam_cache_set_view_budget_for_tests(how < 4 ? 0 : uint64_t{1} << 20);
    kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    EXPECT_EQ(read_n(abfd, 100), data.substr(0, 100)) << how;
    EXPECT_EQ(kam_set_position(abfd, 1000, SEEK_SET), 0);
    EXPECT_EQ(read_n(abfd, 10), data.substr(1000, 10)) << how;
    kam_cache_release_view(abfd);
    kam_cache_release_view(abfd);  // a second release changes nothing
    if (how % 4 == 1) {
      ASSERT_TRUE(kam_cache_close_every_file());
    }
    if (how % 4 == 3) {
      EXPECT_EQ(read_n(abfd, 0), "");
      kam_cache_map_view(abfd);
    }
    if (how % 4 == 2) {
      EXPECT_EQ(kam_set_position(abfd, 5, SEEK_CUR), 0);
      EXPECT_EQ(kam_position(abfd), 1015);
      EXPECT_EQ(read_n(abfd, 20), data.substr(1015, 20)) << how;
    } else {
      EXPECT_EQ(kam_position(abfd), 1010);
      EXPECT_EQ(read_n(abfd, 20), data.substr(1010, 20)) << how;
    }
    EXPECT_EQ(kam_set_position(abfd, 2990, SEEK_SET), 0);
    EXPECT_EQ(read_n(abfd, 50), data.substr(2990)) << how;
    EXPECT_TRUE(kam_close_after_done(abfd));
  }
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// Bytes mapped from the files under DIR, by /proc/self/maps.
uint64_t mapped_bytes_under(const std::string& dir) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return ~uint64_t{0};
  const std::string want = std::string(" ") + real + "/";
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t bytes = 0;
  while (std::getline(maps, line)) {
    if (line.find(want) == std::string::npos) continue;
    unsigned long long low = 0, high = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &low, &high) == 2) bytes += high - low;
  }
  return bytes;
}

// Views let go of are unmapped a run at a time, but what waits is bounded
// (2 MiB), the bytes read afterwards are the files' own, and closing any
// handle leaves none of the released files mapped.
TEST_F(Io, ReleasedViewsAreUnmappedInBoundedRunsAndGoAtClose) {
  _kam_cache_set_view_budget_for_tests(0);
  // Files of a few pages are read rather than mapped: these are larger.
  constexpr unsigned files = 400;
  constexpr uint64_t size = 20480;  // 8.2 MB in all
  std::vector<kam*> handles;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < files; ++i) {
    contents.push_back(pattern(size, i));
    kam* abfd = write_and_open(dir.file("r" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr) << i;
    handles.push_back(abfd);
    ASSERT_EQ(read_n(abfd, 16), contents[i].substr(0, 16)) << i;
    ASSERT_NE(abfd->read_view, nullptr) << i;
  }
  EXPECT_GE(mapped_bytes_under(dir.path()), uint64_t{files} * size);
  for (unsigned i = 0; i + 1 < files; ++i) kam_cache_release_view(handles[i]);
  EXPECT_LE(mapped_bytes_under(dir.path()), size + (uint64_t{2} << 20));
  // The released files read on from where their handles stand.
  for (unsigned i = 0; i + 1 < files; i += 37)
    EXPECT_EQ(read_n(handles[i], 100), contents[i].substr(16, 100)) << i;
  // The last file still has its view; closing it takes every waiting
  // mapping with it.
  EXPECT_TRUE(kam_close_after_done(handles.back()));
  EXPECT_EQ(mapped_bytes_under(dir.path()), 0u);
  for (unsigned i = 0; i + 1 < files; ++i) EXPECT_TRUE(kam_close_after_done(handles[i]));
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// A view made again of the start of a file serves the reads within it
// and sends the others to the file; it answers for the file's size, which
// no one had asked for before the first view went.  A file cut short since
// then is not read past its end.
TEST_F(Io, ViewsMadeAgainOfAFilesStartReadOnFromTheFile) {
  _kam_cache_set_view_budget_for_tests(0);
  constexpr uint64_t size = 8192;
  std::vector<kam*> handles;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 3; ++i) {
    contents.push_back(pattern(size, 60 + i));
    kam* abfd = write_and_open(dir.file("p" + std::to_string(i)), contents.back());
    ASSERT_NE(abfd, nullptr) << i;
    ASSERT_EQ(read_n(abfd, 8), contents[i].substr(0, 8)) << i;
    kam_cache_release_view(abfd);
    ASSERT_EQ(abfd->read_view, nullptr) << i;
    handles.push_back(abfd);
  }
  kam* part = handles[0];
  kam_cache_map_view_prefix(part, 3000);
  ASSERT_NE(part->read_view, nullptr);
  const kam_byte* start = kam_peek_bytes(part, 0, 3000);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), 3000), contents[0].substr(0, 3000));
  EXPECT_EQ(kam_peek_bytes(part, 2990, 20), nullptr);
  for (uint64_t at : {uint64_t{100}, uint64_t{2990}, uint64_t{7000}, uint64_t{8100}}) {
    ASSERT_EQ(kam_set_position(part, static_cast<file_ptr>(at), SEEK_SET), 0);
    EXPECT_EQ(read_n(part, 200), contents[0].substr(at, 200)) << at;
  }
  struct stat st;
  ASSERT_EQ(kam_file_stat(part, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  kam_cache_drop_view(part);
  EXPECT_EQ(part->read_view, nullptr);
  // A prefix past the end is the whole file.
  kam_cache_map_view_prefix(handles[1], uint64_t{1} << 20);
  ASSERT_NE(kam_peek_bytes(handles[1], size - 10, 10), nullptr);
  kam_cache_release_view(handles[1]);
  ASSERT_EQ(truncate(dir.file("p2").c_str(), 1000), 0);
  kam_cache_map_view(handles[2]);
  EXPECT_EQ(handles[2]->read_view, nullptr);
  ASSERT_EQ(kam_set_position(handles[2], 900, SEEK_SET), 0);
  EXPECT_EQ(read_n(handles[2], 200), contents[2].substr(900, 100));
  for (kam* abfd : handles) EXPECT_TRUE(kam_close_after_done(abfd));
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(kam_cache_open_count(), 0u);
}

// Small writes to a regular file are gathered; reading back, measuring and
// closing see every byte, wherever the writes went and in whatever order.
TEST_F(Io, GatheredWritesReachTheFile) {
  std::string path = dir.file("out.bin");
  kam* abfd = kam_open_with_mode(path.c_str(), nullptr, "w+", -1);
  ASSERT_NE(abfd, nullptr);
  std::string expect(9000, '\0');
  auto put = [&](uint64_t at, const std::string& bytes) {
    ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET), 0);
    ASSERT_EQ(kam_write_bytes(bytes.data(), bytes.size(), abfd), bytes.size());
    expect.replace(at, bytes.size(), bytes);
  };
  put(100, "abc");
  put(103, "def");      // continues the gathered bytes
  put(50, "XY");        // elsewhere: the first piece goes out
  put(4000, pattern(5000, 3));  // large: written at once
  put(52, "z");
  EXPECT_EQ(kam_file_size(abfd), 9000u);
  ASSERT_EQ(kam_set_position(abfd, 48, SEEK_SET), 0);
  EXPECT_EQ(read_n(abfd, 62), expect.substr(48, 62));
  put(8999, "!");
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(vktest::read_file(path), expect);
}

// Runs that grow side by side (code, TOC and data of one input after
// another) are gathered each on its own; a write overlapping a run that is
// still gathered lands after it, and a second file gathers alongside.
TEST_F(Io, GatheredRunsSideBySideKeepTheLastWrite) {
  std::string path_a = dir.file("a.bin"), path_b = dir.file("b.bin");
  kam* a = kam_open_with_mode(path_a.c_str(), nullptr, "w+", -1);
  kam* b = kam_open_with_mode(path_b.c_str(), nullptr, "w+", -1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string expect_a(6000, '\0'), expect_b(300, '\0');
  auto put = [&](kam* abfd, std::string& expect, uint64_t at, const std::string& bytes) {
    ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET), 0);
    ASSERT_EQ(kam_write_bytes(bytes.data(), bytes.size(), abfd), bytes.size());
    expect.replace(at, bytes.size(), bytes);
  };
  for (int round = 0; round < 3; round++) {  // three runs growing in turn
    put(a, expect_a, 0 + 4 * round, "cod" + std::to_string(round));
    put(a, expect_a, 1000 + 2 * round, "t" + std::to_string(round));
    put(b, expect_b, 100 + round, std::to_string(round));
    put(a, expect_a, 2000 + 3 * round, "da" + std::to_string(round));
  }
  put(a, expect_a, 3000, "f");
  put(a, expect_a, 4000, "g");  // more runs than slots: the oldest goes out
  put(a, expect_a, 5999, "h");
  put(a, expect_a, 2, "OVER");  // overlaps the code run
  put(a, expect_a, 1001, "Q");  // inside the TOC run
  put(b, expect_b, 99, "XYZ");  // overlaps b's run
  put(a, expect_a, 2001, pattern(4500, 7));  // large, over the data run
  EXPECT_TRUE(kam_close_after_done(b));
  EXPECT_TRUE(kam_close_after_done(a));
  EXPECT_EQ(vktest::read_file(path_a), expect_a.substr(0, 6501));
  EXPECT_EQ(vktest::read_file(path_b), expect_b.substr(0, 103));
}

// Positional writes go the same way as a seek and a write, gathered or
// not, and leave the position after their bytes: mixed with the other
// kind, the last write of a byte wins.
TEST_F(Io, PositionalWritesMixWithSeekingWrites) {
  std::string path = dir.file("p.bin");
  kam* abfd = kam_open_with_mode(path.c_str(), nullptr, "w+", -1);
  ASSERT_NE(abfd, nullptr);
  std::string expect(7000, '\0');
  auto put = [&](bool positional, uint64_t at, const std::string& bytes) {
    if (positional) {
      ASSERT_EQ(kam_write_bytes_at(bytes.data(), bytes.size(), abfd, static_cast<file_ptr>(at)),
                bytes.size());
    } else {
      ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET), 0);
      ASSERT_EQ(kam_write_bytes(bytes.data(), bytes.size(), abfd), bytes.size());
    }
    EXPECT_EQ(kam_position(abfd), static_cast<file_ptr>(at + bytes.size()));
    expect.replace(at, bytes.size(), bytes);
  };
  put(true, 0, "head");    // the first write: through a seek, as the file is not marked yet
  put(false, 4, "tail");   // extends the run
  put(true, 8, "feet");    // so does this, without a seek
  put(true, 2000, "data");
  put(false, 12, "more");
  put(true, 2, "MID");     // inside a gathered run
  put(true, 1000, pattern(5000, 5));  // large, over the second run
  put(true, 6999, "!");
  ASSERT_EQ(kam_set_position(abfd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_n(abfd, 12), expect.substr(0, 12));
  put(true, 3, "x");       // after a read
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(vktest::read_file(path), expect);
}

// A write past a gap of padding joins the run that ends where the gap
// begins, though another run of the file took the last write; with no run
// ending there it is refused, and left to an ordinary write.
TEST_F(Io, BridgedWritesJoinTheRunBeforeTheirGap) {
  std::string path = dir.file("g.bin");
  kam* abfd = kam_open_with_mode(path.c_str(), nullptr, "w+", -1);
  ASSERT_NE(abfd, nullptr);
  std::string expect(200, '\0');
  auto put = [&](uint64_t at, const std::string& bytes) {
    ASSERT_EQ(kam_write_bytes_at(bytes.data(), bytes.size(), abfd, static_cast<file_ptr>(at)),
              bytes.size());
    expect.replace(at, bytes.size(), bytes);
  };
  put(199, "?");     // the file goes direct
  put(0, "aaaa");    // run A
  put(100, "bbbb");  // run B, written last
  EXPECT_TRUE(_kam_cache_extend_write_past(abfd, "cc", 2, 4, 8));
  expect.replace(8, 2, "cc");
  EXPECT_EQ(kam_position(abfd), 10);
  EXPECT_FALSE(_kam_cache_extend_write_past(abfd, "dd", 2, 50, 52));
  EXPECT_TRUE(_kam_cache_extend_write_past(abfd, "ee", 2, 104, 110));
  expect.replace(110, 2, "ee");
  EXPECT_TRUE(_kam_cache_extend_write_past(abfd, "ff", 2, 10, 12));  // A again
  expect.replace(12, 2, "ff");
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(vktest::read_file(path), expect);
}

// A run extended while another run of its file was written last is found
// among the slots; one that would grow into the next run of its file takes
// the full look, and the later write of the shared bytes wins.
TEST_F(Io, RunsGrowingTowardsTheNextRunKeepTheLastWrite) {
  std::string path = dir.file("r.bin");
  kam* abfd = kam_open_with_mode(path.c_str(), nullptr, "w+", -1);
  ASSERT_NE(abfd, nullptr);
  std::string expect(40, '\0');
  auto put = [&](uint64_t at, const std::string& bytes) {
    ASSERT_EQ(kam_write_bytes_at(bytes.data(), bytes.size(), abfd, static_cast<file_ptr>(at)),
              bytes.size());
    EXPECT_EQ(kam_position(abfd), static_cast<file_ptr>(at + bytes.size()));
    expect.replace(at, bytes.size(), bytes);
  };
  put(30, "?");     // the file goes direct
  put(0, "aaaa");   // run A
  put(10, "BBBB");  // run B, after A
  put(4, "cccc");   // extends A while B was the last
  put(14, "DD");    // extends B
  put(8, "eeee");   // extends A over the start of B
  put(12, "ff");    // extends A again, over what is left of B
  put(39, "!");
  EXPECT_TRUE(kam_close_after_done(abfd));
  EXPECT_EQ(vktest::read_file(path), expect);
}

TEST_F(Io, CallerStreamsAreNeverEvicted) {
  // Fill the cache with a caller's stream first, then many files by name.
  std::string path = dir.file("own");
  vktest::write_file(path, "own stream");
  lowered_file_limit lowered_limit;
  FILE* f = fopen(path.c_str(), "r");
  kam* own = kam_open_stream_for_reading(path.c_str(), nullptr, f);
  ASSERT_NE(own, nullptr);
  unsigned limit = kam_cache_limit();
  std::vector<kam*> handles;
  for (unsigned i = 0; i < limit + 5; ++i) {
    std::string p = dir.file("n" + std::to_string(i));
    vktest::write_file(p, "x");
    handles.push_back(kam_open_for_reading(p.c_str(), nullptr));
  }
  EXPECT_NE(own->stream, nullptr);
  EXPECT_FALSE(own->file_flags & KAM_FILE_CACHE_CLOSED);
  // The newest streams made room; the first files keep theirs for the next
  // pass over the inputs.
  EXPECT_EQ(handles[0]->file_flags & KAM_FILE_CACHE_CLOSED, 0u);
  EXPECT_NE(handles[limit + 3]->file_flags & KAM_FILE_CACHE_CLOSED, 0u);
  EXPECT_LE(kam_cache_open_count(), limit);
  EXPECT_EQ(read_n(own, 3), "own");
  for (kam* abfd : handles) kam_close_after_done(abfd);
  kam_close_after_done(own);
}

TEST_F(Io, PinnedFilesStayOpen) {
  std::string path = dir.file("pinned");
  vktest::write_file(path, "pinned contents");
  lowered_file_limit lowered_limit;
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  bool was = true;
  EXPECT_TRUE(kam_cache_pin_file(abfd, true, &was));
  EXPECT_FALSE(was);
  std::vector<kam*> handles;
  for (unsigned i = 0; i < kam_cache_limit() + 3; ++i) {
    std::string p = dir.file("o" + std::to_string(i));
    vktest::write_file(p, "x");
    handles.push_back(kam_open_for_reading(p.c_str(), nullptr));
  }
  EXPECT_NE(abfd->stream, nullptr);
  EXPECT_EQ(read_n(abfd, 6), "pinned");
  EXPECT_TRUE(kam_cache_pin_file(abfd, false, &was));
  EXPECT_TRUE(was);
  for (kam* h : handles) kam_close_after_done(h);
  kam_close_after_done(abfd);
}

// A file opened once the cache is full is probed twice (as an archive, then
// as an object).  The first probe reads it into its view and the cache then
// closes its stream; the second must read that view, not open the file again
// by name: the file is gone by then.
TEST_F(Io, FileClosedForRoomIsProbedAgainFromItsView) {
  std::string path = dir.file("late.o");
  ASSERT_TRUE(vktest::assemble_checked("powerpc64-unknown-freebsd", ".text\nnop\n", path));
  lowered_file_limit lowered_limit;
  std::vector<kam*> handles;
  for (unsigned i = 0; i < kam_cache_limit(); ++i) {
    std::string p = dir.file("h" + std::to_string(i));
    vktest::write_file(p, "x");
    handles.push_back(kam_open_for_reading(p.c_str(), nullptr));
  }
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(kam_recognize_format(abfd, kam_kind_archive));
  EXPECT_EQ(abfd->stream, nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(kam_recognize_format(abfd, kam_kind_object)) << kam_error_text(kam_current_error());
  EXPECT_EQ(abfd->stream, nullptr);
  EXPECT_LE(kam_cache_open_count(), kam_cache_limit());
  kam_close_after_done(abfd);
  for (kam* h : handles) kam_close_after_done(h);
}

TEST_F(Io, LargeReadsAreMappedSmallOnesRead) {
  std::string path = dir.file("big");
  uint64_t threshold = _kam_map_threshold();
  ASSERT_EQ(threshold, 4 * host_page_size());
  std::string contents = pattern(threshold * 3 + 123, 9);
  vktest::write_file(path, contents);
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);

  // Small: a heap block (mapping length 0).
  ASSERT_EQ(kam_set_position(abfd, 17, SEEK_SET), 0);
  void* base = nullptr;
  uint64_t len = 99;
  void* small = _kam_map_or_read_temporary(abfd, 100, &base, &len);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(std::string(static_cast<char*>(small), 100), contents.substr(17, 100));
  _kam_munmap_temporary(base, len);

  // Large, at an offset inside a page: a mapping that covers it.
  uint64_t off = host_page_size() + 77;
  ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(off), SEEK_SET), 0);
  void* large = _kam_map_or_read_temporary(abfd, threshold, &base, &len);
  ASSERT_NE(large, nullptr);
  EXPECT_GE(len, threshold);
  EXPECT_EQ(static_cast<char*>(large) - static_cast<char*>(base), 77);
  EXPECT_EQ(std::string(static_cast<char*>(large), threshold), contents.substr(off, threshold));
  EXPECT_EQ(kam_position(abfd), static_cast<file_ptr>(off + threshold));
  _kam_munmap_temporary(base, len);

  // Into object memory or a recorded mapping: the same bytes either way.
  ASSERT_EQ(kam_set_position(abfd, 5, SEEK_SET), 0);
  kam_byte* heap = _kam_map_or_alloc_read(abfd, threshold - 1);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(abfd->mappings, nullptr);
  ASSERT_EQ(kam_set_position(abfd, 5, SEEK_SET), 0);
  kam_byte* mapped = _kam_map_or_alloc_read(abfd, threshold * 2);
  ASSERT_NE(mapped, nullptr);
  EXPECT_NE(abfd->mappings, nullptr);
  EXPECT_EQ(memcmp(heap, mapped, threshold - 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapped), threshold * 2),
            contents.substr(5, threshold * 2));

  // The reading form with a caller's buffer, and a request past the end.
  std::string buffer(threshold, '\0');
  void* bufp = buffer.data();
  void* mapping = nullptr;
  ASSERT_EQ(kam_set_position(abfd, 3, SEEK_SET), 0);
  EXPECT_TRUE(_kam_mmap_read_temporary(&bufp, threshold, &mapping, &len, abfd, false));
  EXPECT_EQ(bufp, buffer.data());
  EXPECT_EQ(buffer, contents.substr(3, threshold));
  ASSERT_EQ(kam_set_position(abfd, static_cast<file_ptr>(contents.size() - 10), SEEK_SET), 0);
  void* none = nullptr;
  EXPECT_FALSE(_kam_mmap_read_temporary(&none, threshold, &mapping, &len, abfd, true));
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  EXPECT_TRUE(kam_close_after_done(abfd));  // unmaps the recorded mapping
}

TEST_F(Io, InMemoryFilesAreReadWhenLarge) {
  kam* abfd = _kam_allocate_handle();
  ASSERT_TRUE(kam_switch_to_memory_writing(abfd));
  uint64_t threshold = _kam_map_threshold();
  std::string data = pattern(threshold * 2, 4);
  kam_write_bytes(data.data(), data.size(), abfd);
  abfd->direction = kam_dir_read;
  ASSERT_EQ(kam_set_position(abfd, 0, SEEK_SET), 0);
  void* base;
  uint64_t len;
  void* p = _kam_map_or_read_temporary(abfd, threshold + 1, &base, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(std::string(static_cast<char*>(p), threshold + 1), data.substr(0, threshold + 1));
  _kam_munmap_temporary(base, len);
  kam_close_after_done(abfd);
}

TEST_F(Io, WriteToAFullDeviceReportsNoSpace) {
  kam* abfd = kam_open_with_mode("/dev/full", nullptr, "w", -1);
  ASSERT_NE(abfd, nullptr);
  std::string big(1 << 16, 'x');
  errno = 0;
  EXPECT_NE(kam_write_bytes(big.data(), big.size(), abfd), big.size());
  EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
  EXPECT_EQ(errno, ENOSPC);
  kam_close_after_done(abfd);
}

TEST_F(Io, ShortWriteKeepsTheSystemsReason) {
  std::string path = dir.file("limited");
  auto child = [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &rl);
    kam* abfd = kam_open_for_writing(path.c_str(), nullptr);
    std::string big(1 << 16, 'x');
    errno = 0;
    kam_size_type n = kam_write_bytes(big.data(), big.size(), abfd);
    bool ok = n != big.size() && kam_current_error() == KAM_E_SYSCALL && errno == EFBIG;
    fprintf(stderr, "errno %d\n", errno);
    _exit(ok ? 0 : 2);
  };
  // The file-size limit gives EFBIG, which must not be reported as a full disk.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "errno 27");
}

TEST_F(Io, SourceDateEpochOverridesTheClock) {
  setenv("SOURCE_DATE_EPOCH", "0x10", 1);
  EXPECT_EQ(kam_timestamp_now(5), 16u);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(kam_timestamp_now(5), 5u);
  EXPECT_GT(kam_timestamp_now(0), 1000000000u);
}

TEST_F(Io, MtimeIsReadOnceAndKept) {
  std::string path = dir.file("t");
  vktest::write_file(path, "x");
  struct timespec times[2] = {{12345, 0}, {12345, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  EXPECT_EQ(kam_file_mtime(abfd), 12345);
  EXPECT_TRUE(abfd->mtime_known);
  kam_close_after_done(abfd);
}

}  // namespace
