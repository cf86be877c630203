// Archives written through the library: llvm-ar and llvm-nm read back the
// same members, bytes and symbol index, in the SysV, 64-bit SysV and BSD
// forms and as thin archives; member headers, long names, deterministic
// output and SOURCE_DATE_EPOCH; the BSD index date that cannot be
// refreshed fails the write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/archive.h"
#include "objfile/archive_write.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/targets.h"

namespace {

constexpr const char* kTriple = "powerpc64-unknown-freebsd15.1";

enum class index_form { sysv, sym64, bsd };

// The vectors of the three index forms.  The BSD form is read with the
// byte order of the header fields: llvm reads it little-endian.
const kam_format_vector* vector_for(index_form f) {
  static kam_format_vector sym64 = [] {
    kam_format_vector v = powerpc_elf64_vec;
    v.emit_symbol_index = _kam_write_sym64_index;
    return v;
  }();
  static kam_format_vector bsd = [] {
    kam_format_vector v = powerpc_elf64_le_vec;
    v.emit_symbol_index = _kam_emit_bsd_symbol_index;
    v.refresh_index_stamp = _kam_refresh_bsd_index_stamp;
    v.build_long_name_table = _kam_build_bsd44_inline_names;
    v.emit_member_header = _kam_bsd44_emit_member_header;
    v.archive_name_pad = ' ';
    v.archive_name_max = 16;
    return v;
  }();
  switch (f) {
    case index_form::sysv: return &powerpc_elf64_vec;
    case index_form::sym64: return &sym64;
    case index_form::bsd: return &bsd;
  }
  return nullptr;
}

struct write_options {
  index_form form = index_form::sysv;
  bool thin = false;
  bool index = true;
  flagword flags = 0;
  const kam_io_ops* io = nullptr;  // replaces the archive's channel
};

// Writes MEMBERS (file paths, or handles already open) into an archive at
// PATH; "" or the library's error.
std::string write_archive(const std::string& path, const std::vector<kam*>& members,
                          const write_options& o) {
  kam* a = kam_open_for_writing(path.c_str(), "elf64-powerpc");
  if (a == nullptr) return kam_error_text(kam_current_error());
  a->target = vector_for(o.form);
  if (!kam_assign_format(a, kam_kind_archive)) {
    kam_close_after_done(a);
    return kam_error_text(kam_current_error());
  }
  a->has_index = o.index;
  a->thin_archive = o.thin;
  a->file_flags |= o.flags;
  kam** tail = &a->archive_head;
  for (kam* m : members) {
    *tail = m;
    tail = &m->archive_next;
  }
  if (o.io != nullptr) {
    // The channel is swapped for the writing only: the open-file cache
    // knows the archive by its own channel.
    const kam_io_ops* own = a->io_ops;
    a->io_ops = o.io;
    const bool ok = a->target->emit_format[kam_kind_archive](a);
    a->io_ops = own;
    const kam_error_type e = kam_current_error();
    kam_close_after_done(a);
    return ok ? "" : kam_error_text(e);
  }
  if (!kam_finish_and_close(a)) return kam_error_text(kam_current_error());
  return "";
}

std::vector<kam*> open_all(const std::vector<std::string>& paths) {
  std::vector<kam*> out;
  for (const std::string& p : paths) {
    kam* m = kam_open_for_reading(p.c_str(), nullptr);
    EXPECT_NE(m, nullptr) << p;
    if (m != nullptr) out.push_back(m);
  }
  return out;
}

std::string tool(const std::vector<std::string>& argv) {
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  EXPECT_EQ(r.err, "") << argv[0] << " " << argv[1];
  return r.out;
}

// "symbol member" pairs of llvm-nm --print-armap.
std::vector<std::string> armap(const std::string& archive) {
  std::istringstream in(tool({"llvm-nm", "--print-armap", archive}));
  std::vector<std::string> out;
  std::string line;
  bool in_map = false;
  while (std::getline(in, line)) {
    if (line.rfind("Archive map", 0) == 0) {
      in_map = true;
      continue;
    }
    if (in_map && line.empty()) break;
    if (in_map) out.push_back(line);
  }
  return out;
}

// The 60-byte header of the member whose name field begins with NAME.
std::string header_named(const std::string& bytes, const std::string& name) {
  size_t pos = 8;
  while (pos + 60 <= bytes.size()) {
    const std::string hdr = bytes.substr(pos, 60);
    if (hdr.compare(0, name.size(), name) == 0) return hdr;
    pos += 60 + std::stoull(hdr.substr(48, 10));
    pos += pos & 1;
  }
  return "";
}

// The bytes of an archive member.
std::string member_bytes(kam* m) {
  std::string out;
  char buf[4096];
  if (kam_set_position(m, 0, SEEK_SET) != 0) return out;
  for (;;) {
    const kam_size_type n = kam_read_bytes(buf, sizeof buf, m);
    if (n == static_cast<kam_size_type>(-1) || n == 0) break;
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  return out;
}

class ArchiveWrite : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"llvm-mc", "llvm-ar", "llvm-nm"})
      if (!vktest::have_program(t)) GTEST_SKIP() << t << " missing";
    objtest::reset_library();
    _kam_archive_write_reset_for_tests();
    unsetenv("SOURCE_DATE_EPOCH");
    a_ = dir_.file("alpha.o");
    b_ = dir_.file("averylongname_x.o");
    text_ = dir_.file("notes.txt");
    ASSERT_EQ(vktest::assemble(kTriple,
                               ".text\n.globl alpha\nalpha: blr\n.weak wk\nwk: blr\nlocal: blr\n"
                               ".comm common_sym,8,8\n.globl undefined_ref\n.long undefined_ref\n",
                               a_).status, 0);
    ASSERT_EQ(vktest::assemble(kTriple, ".data\n.globl beta_long_symbol\nbeta_long_symbol: .long 1\n", b_).status, 0);
    vktest::write_file(text_, "hello");  // 5 bytes: an odd member
  }
  void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }

  std::vector<std::string> paths() const { return {a_, b_, text_}; }

  void expect_members_read_back(const std::string& ar, const std::vector<std::string>& names) {
    std::string expect;
    for (const std::string& n : names) expect += n + "\n";
    EXPECT_EQ(tool({"llvm-ar", "t", ar}), expect);
    const std::vector<std::string> p = paths();
    for (size_t i = 0; i < p.size(); i++) {
      vktest::run_result r = vktest::run({"llvm-ar", "p", ar, names[i]});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == vktest::read_file(p[i])) << names[i];
    }
  }

  vktest::scratch_dir dir_;
  std::string a_, b_, text_;
};

const std::vector<std::string> kIndex = {"alpha in alpha.o", "wk in alpha.o", "common_sym in alpha.o",
                                         "beta_long_symbol in averylongname_x.o"};

TEST_F(ArchiveWrite, IndexFormsReadBackByLlvmTools) {
  const struct {
    index_form form;
    const char* first_member;  // name field of the index member
    const kam_format_vector* reader;  // the target to read it back with
  } cases[] = {{index_form::sysv, "/               ", nullptr},
               {index_form::sym64, "/SYM64/         ", nullptr},
               {index_form::bsd, "#1/20           ", &powerpc_elf64_le_vec}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_member);
    const std::string ar = dir_.file("lib.a");
    ASSERT_EQ(write_archive(ar, open_all(paths()), {.form = c.form}), "");
    const std::string bytes = vktest::read_file(ar);
    ASSERT_EQ(bytes.compare(0, 8, "!<arch>\n"), 0);
    EXPECT_EQ(bytes.compare(8, 16, c.first_member), 0) << bytes.substr(8, 16);
    expect_members_read_back(ar, {"alpha.o", "averylongname_x.o", "notes.txt"});
    std::vector<std::string> map = armap(ar);
    std::vector<std::string> expect = kIndex;
    std::sort(map.begin(), map.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(map, expect);
    // The library reads its own index back too.
    kam* in = kam_open_for_reading(ar.c_str(), nullptr);
    ASSERT_NE(in, nullptr);
    if (c.reader != nullptr) {
      in->target = c.reader;
      in->target_defaulted = 0;
    }
    ASSERT_TRUE(kam_recognize_format(in, kam_kind_archive)) << kam_error_text(kam_current_error());
    EXPECT_EQ(kam_archive_data_of(in)->index_count, kIndex.size());
    kam_close_after_done(in);
    std::remove(ar.c_str());
  }
}

TEST_F(ArchiveWrite, MemberHeadersAndLongNames) {
  const std::string ar = dir_.file("det.a");
  ASSERT_EQ(write_archive(ar, open_all(paths()), {.flags = KAM_FILE_DETERMINISTIC}), "");
  const std::string bytes = vktest::read_file(ar);
  // The odd-sized text member: name with the pad character, date, user and
  // group 0, mode 644, size 5, then one newline.
  const std::string h = header_named(bytes, "notes.txt/");
  ASSERT_EQ(h.size(), 60u);
  EXPECT_EQ(h, "notes.txt/      0           0     0     644     5         `\n");
  const size_t at = bytes.find(h) + 60;
  EXPECT_EQ(bytes.substr(at, 6), "hello\n");
  // The long name goes to the "//" table; its header names offset 0.
  const std::string table = header_named(bytes, "//");
  ASSERT_EQ(table.size(), 60u);
  // The table's size is made even; a newline pads it.
  EXPECT_EQ(table.substr(48, 10), "20        ");
  EXPECT_NE(bytes.find("averylongname_x.o/\n\n"), std::string::npos);
  EXPECT_EQ(header_named(bytes, "/0 ").substr(0, 16), "/0              ");
  // The index date is 0 too.
  EXPECT_EQ(header_named(bytes, "/ ").substr(16, 12), "0           ");

  // Writing again gives the same bytes.
  const std::string again = dir_.file("det2.a");
  ASSERT_EQ(write_archive(again, open_all(paths()), {.flags = KAM_FILE_DETERMINISTIC}), "");
  EXPECT_TRUE(vktest::read_file(again) == bytes);
}

// Every date of the archive follows SOURCE_DATE_EPOCH, the index's too.
TEST_F(ArchiveWrite, SourceDateEpochSetsEveryDate) {
  struct utimbuf t = {12345, 12345};
  ASSERT_EQ(utime(a_.c_str(), &t), 0);
  setenv("SOURCE_DATE_EPOCH", "1000", 1);
  const std::string ar = dir_.file("epoch.a");
  ASSERT_EQ(write_archive(ar, open_all(paths()), {}), "");
  const std::string bytes = vktest::read_file(ar);
  for (const char* name : {"/ ", "alpha.o/", "/0 ", "notes.txt/"}) {
    const std::string h = header_named(bytes, name);
    ASSERT_EQ(h.size(), 60u) << name;
    EXPECT_EQ(h.substr(16, 12), "1000        ") << name;
  }
  const std::string again = dir_.file("epoch2.a");
  ASSERT_EQ(write_archive(again, open_all(paths()), {}), "");
  EXPECT_TRUE(vktest::read_file(again) == bytes);
  unsetenv("SOURCE_DATE_EPOCH");
  // Without it a member takes its file's date.
  ASSERT_EQ(write_archive(ar, open_all(paths()), {}), "");
  EXPECT_EQ(header_named(vktest::read_file(ar), "alpha.o/").substr(16, 12), "12345       ");
}

TEST_F(ArchiveWrite, ThinArchivesNameMembersRelativeToTheArchive) {
  const std::string sub = dir_.file("out");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string ar = sub + "/thin.a";
  // Relative paths, from the scratch directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string err =
      write_archive("out/thin.a", open_all({"alpha.o", "averylongname_x.o", "notes.txt"}), {.thin = true});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(err, "");
  const std::string bytes = vktest::read_file(ar);
  EXPECT_EQ(bytes.compare(0, 8, "!<thin>\n"), 0);
  EXPECT_NE(bytes.find("../alpha.o/\n../averylongname_x.o/\n../notes.txt/\n"), std::string::npos);
  EXPECT_LT(bytes.size(), 600u);  // no contents
  // llvm-ar lists thin members by the archive's directory and the stored
  // path, and finds them by the stored path.
  const std::string listed = tool({"llvm-ar", "t", ar});
  EXPECT_EQ(listed, sub + "/../alpha.o\n" + sub + "/../averylongname_x.o\n" + sub + "/../notes.txt\n");
  for (const char* n : {"alpha.o", "averylongname_x.o", "notes.txt"}) {
    vktest::run_result p = vktest::run({"llvm-ar", "p", ar, std::string("../") + n});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == vktest::read_file(dir_.file(n))) << n;
  }
  std::vector<std::string> map = armap(ar), expect;
  for (const std::string& e : kIndex) expect.push_back(e.substr(0, e.find(" in ")));
  for (std::string& m : map) m = m.substr(0, m.find(" in "));
  std::sort(map.begin(), map.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(map, expect);
}

// Members read from an archive made by llvm-ar are written again with
// their own headers.
TEST_F(ArchiveWrite, MembersOfAnotherArchiveCopied) {
  const std::string src = dir_.file("src.a"), copy = dir_.file("copy.a");
  vktest::run_result r = vktest::run({"llvm-ar", "rcS", src, a_, b_, text_});
  ASSERT_EQ(r.status, 0) << r.err;
  kam* in = kam_open_for_reading(src.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(kam_recognize_format(in, kam_kind_archive));
  std::vector<kam*> members;
  for (kam* m = kam_open_next_member(in, nullptr); m != nullptr; m = kam_open_next_member(in, m))
    members.push_back(m);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(write_archive(copy, members, {}), "");
  kam_close_after_done(in);
  expect_members_read_back(copy, {"alpha.o", "averylongname_x.o", "notes.txt"});
  std::vector<std::string> map = armap(copy), expect = kIndex;
  std::sort(map.begin(), map.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(map, expect);
}

// A thin archive of members that lie inside a normal archive names the
// archive and the member's header position there; the library follows
// both back to the member's bytes.
TEST_F(ArchiveWrite, ThinArchiveOfArchiveMembers) {
  const std::string src = dir_.file("src.a"), thin = dir_.file("nested.a");
  vktest::run_result r = vktest::run({"llvm-ar", "rcS", src, a_, text_});
  ASSERT_EQ(r.status, 0) << r.err;
  kam* in = kam_open_for_reading(src.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(kam_recognize_format(in, kam_kind_archive));
  std::vector<kam*> members;
  for (kam* m = kam_open_next_member(in, nullptr); m != nullptr; m = kam_open_next_member(in, m))
    members.push_back(m);
  ASSERT_EQ(members.size(), 2u);
  const uint64_t second_header = members[1]->origin - 60;
  EXPECT_EQ(write_archive(thin, members, {.thin = true, .index = false}), "");
  kam_close_after_done(in);
  const std::string bytes = vktest::read_file(thin);
  // One path for both members, each with its header position.
  const std::string table = src + "/\n";
  EXPECT_NE(bytes.find(table), std::string::npos);
  EXPECT_EQ(bytes.find(table), bytes.rfind(table));
  EXPECT_NE(bytes.find("/0:8 "), std::string::npos);
  EXPECT_NE(bytes.find("/0:" + std::to_string(second_header) + " "), std::string::npos);

  kam* back = kam_open_for_reading(thin.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(kam_recognize_format(back, kam_kind_archive));
  std::vector<std::string> got;
  for (kam* m = kam_open_next_member(back, nullptr); m != nullptr; m = kam_open_next_member(back, m)) {
    std::string data(member_bytes(m));
    got.push_back(data);
  }
  kam_close_after_done(back);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == vktest::read_file(a_));
  EXPECT_TRUE(got[1] == vktest::read_file(text_));
}

// An index of three names of 3, 4 and 5 characters: 15 bytes of strings,
// 12 of offsets and 4 of count make 31, written as 32 with a NUL.
TEST_F(ArchiveWrite, IndexSizeIsMadeEven) {
  const std::string obj = dir_.file("three.o"), ar = dir_.file("three.a");
  ASSERT_EQ(vktest::assemble(kTriple, ".globl abc, abcd, abcde\nabc: abcd: abcde: blr\n", obj).status, 0);
  ASSERT_EQ(write_archive(ar, open_all({obj}), {.flags = KAM_FILE_DETERMINISTIC}), "");
  const std::string bytes = vktest::read_file(ar);
  EXPECT_EQ(bytes.substr(8 + 48, 10), "32        ");
  EXPECT_EQ(bytes.substr(8 + 60 + 16, 16), std::string("abc\0abcd\0abcde\0\0", 16));
  EXPECT_EQ(bytes.substr(8 + 60 + 32, 16), "three.o/        ");
}

// A member that starts beyond 4 GiB turns the SysV index into the 64-bit
// one, padded to a multiple of 8.  (The members' sizes are given, not
// written.)
TEST_F(ArchiveWrite, MemberBeyondFourGiBTakesTheWideIndex) {
  const std::string ar = dir_.file("wide.a");
  kam* a = kam_open_for_writing(ar.c_str(), "elf64-powerpc");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(kam_assign_format(a, kam_kind_archive));
  a->file_flags |= KAM_FILE_DETERMINISTIC;
  std::vector<kam*> m = open_all({a_, b_});
  a->archive_head = m[0];
  m[0]->archive_next = m[1];
  const uint64_t sizes[2] = {5ull << 30, 10};
  for (int i = 0; i < 2; i++) {
    auto* info = static_cast<kam_archive_member_info*>(kam_heap_alloc_zeroed(sizeof(kam_archive_member_info) + 61));
    info->raw_header = reinterpret_cast<char*>(info + 1);
    info->parsed_size = sizes[i];
    m[i]->member_data = info;
  }
  const char* name = "xyz";
  kam_index_name_entry entry{&name, m[1], 0};
  ASSERT_TRUE(_kam_emit_sysv_symbol_index(a, 0, &entry, 1, 4));
  ASSERT_TRUE(kam_close_after_done(a));
  const std::string bytes = vktest::read_file(ar);
  // Count, one offset and "xyz\0": 20 bytes, padded to 24.
  ASSERT_EQ(bytes.size(), 60u + 24u);
  EXPECT_EQ(bytes.substr(0, 16), "/SYM64/         ");
  EXPECT_EQ(bytes.substr(48, 10), "24        ");
  const uint64_t second = 8 + 60 + 24 + 60 + sizes[0];
  std::string expect("\0\0\0\0\0\0\0\1", 8);
  for (int i = 7; i >= 0; i--) expect += static_cast<char>((second >> (8 * i)) & 0xff);
  expect += std::string("xyz\0\0\0\0\0", 8);
  EXPECT_TRUE(bytes.substr(60) == expect);
}

TEST(ArchiveFields, SizeFieldHoldsTenDigits) {
  char field[10];
  EXPECT_TRUE(_kam_ar_size_field(field, 10, 9999999999ull));
  EXPECT_EQ(std::string(field, 10), "9999999999");
  EXPECT_TRUE(_kam_ar_size_field(field, 10, 5));
  EXPECT_EQ(std::string(field, 10), "5         ");
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_ar_size_field(field, 10, 10000000000ull));
  EXPECT_EQ(kam_current_error(), KAM_E_TOO_BIG);
  char date[12];
  _kam_ar_pad_field(date, 12, "%-12lu", 1000);
  EXPECT_EQ(std::string(date, 12), "1000        ");
}

// A member whose file is gone, and a member open for writing, fail the
// write and name the member.
TEST_F(ArchiveWrite, UnusableMembersFail) {
  const std::string gone = dir_.file("gone.o");
  vktest::write_file(gone, "x");
  std::vector<kam*> m = open_all({a_, gone});
  std::remove(gone.c_str());
  const std::string err = write_archive(dir_.file("bad.a"), m, {});
  EXPECT_NE(err.find("gone.o"), std::string::npos) << err;

  kam* w = kam_open_for_writing(dir_.file("w.o").c_str(), "elf64-powerpc");
  ASSERT_NE(w, nullptr);
  const std::string err2 = write_archive(dir_.file("bad2.a"), {w}, {});
  EXPECT_NE(err2.find("w.o"), std::string::npos) << err2;
}

// The BSD index date is written again when the file's time passed it; a
// date that cannot be checked fails the write instead of passing as done.
const kam_io_ops* failing_stat_ops() {
  static kam_io_ops ops = [] {
    kam_io_ops o = _kam_cache_io_ops;
    o.stat = [](kam*, struct stat*) {
      errno = EIO;
      return -1;
    };
    return o;
  }();
  return &ops;
}

TEST_F(ArchiveWrite, BsdIndexDateThatCannotBeCheckedFailsTheWrite) {
  const std::string ok = dir_.file("bsd.a");
  ASSERT_EQ(write_archive(ok, open_all(paths()), {.form = index_form::bsd}), "");
  struct stat st;
  ASSERT_EQ(stat(ok.c_str(), &st), 0);
  const std::string date = header_named(vktest::read_file(ok), "#1/20").substr(16, 12);
  EXPECT_GE(std::stoll(date), static_cast<long long>(st.st_mtime));

  testing::internal::CaptureStderr();
  const std::string err =
      write_archive(dir_.file("bsd_bad.a"), open_all(paths()), {.form = index_form::bsd, .io = failing_stat_ops()});
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(err, "");
  EXPECT_NE(printed.find("Reading archive file mod timestamp"), std::string::npos) << printed;

  // Deterministic output needs no date at all.
  EXPECT_EQ(write_archive(dir_.file("bsd_det.a"), open_all(paths()),
                          {.form = index_form::bsd, .flags = KAM_FILE_DETERMINISTIC, .io = failing_stat_ops()}),
            "");
}

TEST(RelativeMemberPath, FromTheArchiveDirectory) {
  EXPECT_STREQ(_kam_relative_member_path("/x/a/b/m.o", "/x/a/lib.a"), "b/m.o");
  EXPECT_STREQ(_kam_relative_member_path("/x/c/m.o", "/x/a/lib.a"), "../c/m.o");
  EXPECT_STREQ(_kam_relative_member_path("/x/c/m.o", "/x/a/b/lib.a"), "../../c/m.o");
  // An archive path with ".." that does not exist yet.
  EXPECT_STREQ(_kam_relative_member_path("/x/c/m.o", "/x/a/b/../lib.a"), "../c/m.o");
}

}  // namespace
