// Opening, converting and closing handles, and per-file memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "common/objtest.h"

namespace {

// gtest builds a new fixture for each test, so each has its own scratch directory and file names
// may repeat between tests.
class Handle : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
};

// F_GETFD only reads descriptor flags, so it tests a descriptor without disturbing it.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(Handle, MissingFileFailsWithTheSystemsReason) {
  // Cleared so that the ENOENT seen below must come from the open, which also shows that errno
  // survives the failure path.
  errno = 0;
  EXPECT_EQ(kam_open_for_reading(dir.file("nope").c_str(), nullptr), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Handle, BadTargetClosesTheDescriptor) {
  std::string path = dir.file("f");
  vktest::write_file(path, "x");
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(kam_fdopenr(path.c_str(), "no-such-target", fd), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
  // The call takes ownership of the descriptor even when it fails. A caller that closed it again
  // might close an unrelated file that had reused the number.
  EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(Handle, DescriptorAccessModeChoosesTheDirection) {
  std::string path = dir.file("f");
  vktest::write_file(path, "abc");
  kam* r = kam_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDONLY));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->direction, kam_dir_read);
  // The handle was made from a descriptor, so it is not marked as one that may be closed and
  // opened again by name.
  EXPECT_FALSE(r->reopenable);
  EXPECT_TRUE(kam_close_after_done(r));

  kam* w = kam_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_WRONLY));
  ASSERT_NE(w, nullptr);
  // A write-only descriptor passed to the reading call gives a handle marked for both directions;
  // the writing call below marks it write only.
  EXPECT_EQ(w->direction, kam_dir_both);
  EXPECT_TRUE(kam_close_after_done(w));

  kam* wo = kam_fd_open_for_writing(path.c_str(), nullptr, open(path.c_str(), O_WRONLY));
  ASSERT_NE(wo, nullptr);
  EXPECT_EQ(wo->direction, kam_dir_write);
  EXPECT_EQ(kam_write_bytes("XY", 2, wo), 2u);
  EXPECT_TRUE(kam_close_after_done(wo));
  // Opening from a descriptor does not truncate, so the third byte of the old contents remains.
  EXPECT_EQ(vktest::read_file(path), "XYc");

  int fd = open(path.c_str(), O_RDONLY);
  // A descriptor that cannot be written is refused, and closed like any other that fails here.
  EXPECT_EQ(kam_fd_open_for_writing(path.c_str(), nullptr, fd), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(Handle, AccessModeThreeIsAnErrorNotAnAbort) {
  std::string path = dir.file("f");
  vktest::write_file(path, "abc");
  // Linux accepts O_ACCMODE as an open mode (a descriptor for ioctls only).
  int fd = open(path.c_str(), O_ACCMODE);
  if (fd < 0) GTEST_SKIP() << "host refuses O_ACCMODE";
  ASSERT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_ACCMODE);
  EXPECT_EQ(kam_fdopenr(path.c_str(), nullptr, fd), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_FALSE(fd_is_open(fd));
  // An invalid descriptor is reported as a system error, unlike a valid one with an unusable mode.
  EXPECT_EQ(kam_fdopenr(path.c_str(), nullptr, -1), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
}

TEST_F(Handle, ExecutableModeReachesTheFileThatWasWritten) {
  std::string path = dir.file("a.out");
  std::string moved = dir.file("moved.out");
  // The umask belongs to the whole process. It is fixed so that the modes below are predictable,
  // and put back after the close.
  mode_t old_mask = umask(022);
  kam* abfd = kam_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  // The literal is split because E is a hex digit and would otherwise be taken into the \x escape.
  EXPECT_EQ(kam_write_bytes("\x7f" "ELF", 4, abfd), 4u);
  // This flag makes the close add execute permission: 0777 without the umask bits 022 is 0755.
  abfd->file_flags |= KAM_FILE_EXEC;
  // Another file takes the name before the output is closed.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  vktest::write_file(path, "someone else's");
  chmod(path.c_str(), 0644);
  // The mode must go to the file that was written, wherever it has moved, and not to whatever now
  // bears its name. The stat calls below check both files.
  EXPECT_TRUE(kam_close_after_done(abfd));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(vktest::read_file(moved), "\x7f" "ELF");
}

TEST_F(Handle, PlainOutputsKeepTheirMode) {
  std::string path = dir.file("data.o");
  mode_t old_mask = umask(022);
  kam* abfd = kam_open_for_writing(path.c_str(), nullptr);
  kam_write_bytes("x", 1, abfd);
  EXPECT_TRUE(kam_close_after_done(abfd));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Without the executable flag the file keeps its creation mode, 0666 less the umask bits 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Handle, EvictedOutputIsReopenedInPlace) {
  std::string path = dir.file("out.o");
  kam* out = kam_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kam_write_bytes("first", 5, out), 5u);
  // Closes the underlying stream but keeps the handle usable; the next write opens the file again
  // by name.
  ASSERT_TRUE(kam_cache_close_file(out));
  EXPECT_EQ(out->file_flags & KAM_FILE_CACHE_CLOSED, KAM_FILE_CACHE_CLOSED);
  // A closed stream cannot take a new name.
  EXPECT_EQ(kam_store_filename(out, "other.o"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_EQ(kam_write_bytes("+more", 5, out), 5u);
  EXPECT_TRUE(kam_close_after_done(out));
  // The reopening neither truncates nor goes back to the start, so the second write lands after
  // the first.
  EXPECT_EQ(vktest::read_file(path), "first+more");
}

TEST_F(Handle, VanishedOutputIsNotRecreatedEmpty) {
  std::string path = dir.file("gone.o");
  kam* out = kam_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  kam_write_bytes("data", 4, out);
  ASSERT_TRUE(kam_cache_close_file(out));
  ASSERT_EQ(unlink(path.c_str()), 0);
  objtest::reporter_capture reports;
  // Reopening must not create the file. An empty replacement would hold only the later bytes and
  // hide the loss of the first four.
  EXPECT_EQ(kam_write_bytes("more", 4, out), static_cast<kam_size_type>(-1));
  EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
  EXPECT_NE(reports.text.find("reopening " + path + ": "), std::string::npos) << reports.text;
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
  kam_close_after_done(out);
}

TEST_F(Handle, NewOutputReplacesAnOldFile) {
  std::string path = dir.file("old.o");
  vktest::write_file(path, "old contents that are longer");
  kam* out = kam_open_for_writing(path.c_str(), nullptr);
  kam_write_bytes("new", 3, out);
  EXPECT_TRUE(kam_close_after_done(out));
  // The old file was longer, so leftover bytes would show if opening for writing did not truncate.
  EXPECT_EQ(vktest::read_file(path), "new");
}

TEST_F(Handle, HandlesAreNumberedInOrder) {
  kam* a = _kam_allocate_handle();
  kam* b = _kam_allocate_handle();
  EXPECT_EQ(b->id, a->id + 1);
  // -1 rather than 0, because 0 is a valid descriptor.
  EXPECT_EQ(a->plugin_fd, -1);
  EXPECT_EQ(a->direction, kam_dir_none);
  _kam_destroy_handle(a);
  _kam_destroy_handle(b);
}

// A request for 0 bytes still yields a distinct pointer and takes up 8 bytes, which is why the
// next block starts 8 further on. An impossible size fails with an error instead of wrapping to a
// small one.
TEST_F(Handle, ObjectMemory) {
  kam* abfd = _kam_allocate_handle();
  void* a = kam_obj_alloc(abfd, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  void* b = kam_obj_alloc(abfd, 1);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 8);
  EXPECT_EQ(kam_obj_alloc(abfd, uint64_t{1} << 63), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_OUT_OF_MEMORY);
  auto* z = static_cast<unsigned char*>(kam_obj_alloc_zeroed(abfd, 40));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(z[i], 0);
  // Releasing a block also releases those allocated after it, so z is gone too and must not be
  // used. The next request starts again at b.
  kam_obj_release(abfd, b);
  EXPECT_EQ(kam_obj_alloc(abfd, 3), b);
  // The total adds up the requested sizes, 0 + 1 + 40 + 3 = 44. Rounding is not included, the
  // failed request is not counted and a release does not lower it.
  EXPECT_EQ(abfd->object_memory_total, 0u + 1 + 40 + 3);
  _kam_destroy_handle(abfd);
  // Resizing to 0 frees the block, so this null is not a failure and the old pointer is dead.
  EXPECT_EQ(kam_heap_resize_or_free(malloc(4), 0), nullptr);
  EXPECT_EQ(kam_heap_alloc(uint64_t{1} << 63), nullptr);
}

TEST_F(Handle, SmallQueries) {
  EXPECT_STREQ(kam_format_kind_name(0), "unknown");
  EXPECT_STREQ(kam_format_kind_name(2), "archive");
  EXPECT_STREQ(kam_format_kind_name(4), "invalid");

  kam_format_vector t{};
  t.allowed_file_flags = KAM_FILE_EXEC | KAM_FILE_HAS_SYMS;
  kam* abfd = _kam_allocate_handle();
  abfd->target = &t;
  // Flags can be assigned only once the handle is known to be an object; its kind is still unknown
  // here.
  EXPECT_FALSE(kam_assign_file_flags(abfd, KAM_FILE_EXEC));
  EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
  abfd->kind = kam_kind_object;
  EXPECT_TRUE(kam_assign_file_flags(abfd, KAM_FILE_EXEC));
  EXPECT_FALSE(kam_assign_file_flags(abfd, KAM_FILE_DYNAMIC));
  // The refused flag is stored all the same, so a false result does not mean the flags are
  // unchanged.
  EXPECT_EQ(abfd->file_flags, KAM_FILE_DYNAMIC);
  abfd->direction = kam_dir_read;
  EXPECT_FALSE(kam_assign_file_flags(abfd, KAM_FILE_EXEC));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // Works on a handle marked for reading, where assigning flags has just been refused.
  EXPECT_TRUE(kam_set_start_address(abfd, 0x1000));
  EXPECT_EQ(abfd->start_address, 0x1000u);
  abfd->target = nullptr;
  _kam_destroy_handle(abfd);
}

// Lets the test check that the conversion below ran the emit hook exactly once.
int emitted = 0;
bool emit_object(kam* abfd) {
  ++emitted;
  return kam_write_bytes("IMAGE", 5, abfd) == 5;
}

// The handle must first become a memory output. Switching it to reading then runs the emit hook
// for its kind, so the image exists in memory before the direction changes.
TEST_F(Handle, MemoryOutputTurnsIntoAReader) {
  kam_format_vector t{};
  t.emit_format[kam_kind_object] = emit_object;
  kam* abfd = _kam_allocate_handle();
  abfd->target = &t;
  abfd->kind = kam_kind_object;
  EXPECT_FALSE(kam_switch_to_reading(abfd));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  ASSERT_TRUE(kam_switch_to_memory_writing(abfd));
  // A second switch is refused, because the handle already has a direction.
  EXPECT_FALSE(kam_switch_to_memory_writing(abfd));
  emitted = 0;
  EXPECT_TRUE(kam_switch_to_reading(abfd));
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(abfd->direction, kam_dir_read);
  // The target counts as defaulted and the kind as unknown again, so the image can be recognised
  // afresh like a newly opened file.
  EXPECT_TRUE(abfd->target_defaulted);
  EXPECT_EQ(abfd->kind, kam_kind_unknown);
  // Goes back to the start, since reading continues from the current position.
  ASSERT_EQ(kam_set_position(abfd, 0, SEEK_SET), 0);
  char buf[5];
  EXPECT_EQ(kam_read_bytes(buf, 5, abfd), 5u);
  EXPECT_EQ(std::string(buf, 5), "IMAGE");
  abfd->target = nullptr;
  EXPECT_TRUE(kam_close_after_done(abfd));
}

TEST_F(Handle, FileOutputCannotTurnIntoAReader) {
  kam* abfd = kam_open_for_writing(dir.file("w.o").c_str(), nullptr);
  // Only memory outputs can be turned round; this one is backed by a file on disk.
  EXPECT_FALSE(kam_switch_to_reading(abfd));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_close_after_done(abfd);
}

TEST_F(Handle, MembersInheritFromTheirArchive) {
  std::string path = dir.file("lib.a");
  vktest::write_file(path, "!<arch>\n");
  kam* archive = kam_open_for_reading(path.c_str(), nullptr);
  archive->hide_symbols = 1;
  archive->plugin_made = 1;
  // The member takes its target, I/O operations and flags from the archive, so the archive's flags
  // are set first. It gets no stream of its own.
  kam* member = _kam_allocate_member_handle(archive);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->archive, archive);
  EXPECT_EQ(member->target, archive->target);
  EXPECT_EQ(member->io_ops, archive->io_ops);
  EXPECT_EQ(member->stream, nullptr);
  EXPECT_TRUE(member->hide_symbols && member->plugin_made && member->target_defaulted);
  EXPECT_EQ(member->direction, kam_dir_read);
  // The member points to its archive, so it is destroyed first.
  _kam_destroy_handle(member);
  kam_close_after_done(archive);

  kam* mem = _kam_allocate_handle();
  kam_switch_to_memory_writing(mem);
  // A handle being written in memory cannot serve as the archive for a member.
  EXPECT_EQ(_kam_allocate_member_handle(mem), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_ARCHIVE);
  kam_close_after_done(mem);
}

}  // namespace
