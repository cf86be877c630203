// Archive reading: archives made by llvm-ar in each of its forms agree with
// llvm-ar t and llvm-nm --print-armap; damaged archives fail with the
// reader's errors and never read out of bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/archive.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/targets.h"

namespace {

// Builds a format vector that can do little beyond reading archives: the defaults are kept except
// for the archive entry points. The two variants differ in name and byte order, and the byte order
// matters for the BSD index, whose numbers have no fixed order.
kam_format_vector make_archive_vector(bool big) {
  kam_format_vector v = kam_vector_defaults(
      {big ? "test-ar-big" : "test-ar-little", kam_flavour_elf,
       big ? KAM_ENDIAN_BIG : KAM_ENDIAN_LITTLE, 0, 0, '/', 15, 0});
  v.probe_format[kam_kind_archive] = _kam_generic_archive_probe;
  v.load_symbol_index = _kam_generic_load_symbol_index;
  v.load_long_name_table = _kam_generic_load_long_name_table;
  v.parse_member_header = _kam_generic_parse_member_header;
  v.next_member = _kam_generic_next_member;
  v.member_at_index = _kam_generic_member_at_index;
  v.member_stat = _kam_generic_member_stat;
  v.release_file = _kam_generic_release_file;
  return v;
}

// Both vectors live for the whole run, because open handles and kam_default_target point at them.
const kam_format_vector big_ar_vector = make_archive_vector(true);
const kam_format_vector little_ar_vector = make_archive_vector(false);

// Opens PATH with VECTOR as the default target (members and nested archives
// then take it too) and probes it as an archive.
struct opened_archive {
  kam* abfd = nullptr;
  bool recognised = false;
  kam_error_type probe_error = KAM_E_OK;
  // The default target is global, so the old value is kept here for the destructor to put back.
  const kam_format_vector* saved_default;
  // A member and not a local of the constructor, so that the array exists for as long as the
  // override does.
  const kam_format_vector* only[1];

  opened_archive(const std::string& path, const kam_format_vector* vector)
      : saved_default(kam_default_target) {
    // Has to come before the open, which passes no target name and so takes the default.
    kam_default_target = vector;
    // Nested archives and members are recognised against this vector alone.
    only[0] = vector;
    _kam_recognize_use_targets_for_tests(only, 1, vector);
    abfd = kam_open_for_reading(path.c_str(), nullptr);
    // After a failed open, recognised stays false and probe_error stays KAM_E_OK. Tests that need
    // the handle check recognised or abfd first.
    if (!abfd) return;
    // Clears any older error, so that probe_error can only come from this attempt.
    kam_set_error(KAM_E_OK);
    // The probe is called directly, which lets its own error code reach the test. On success the
    // handle's kind is therefore set here by hand.
    if (kam_set_position(abfd, 0, SEEK_SET) == 0 && _kam_generic_archive_probe(abfd)) {
      abfd->kind = kam_kind_archive;
      recognised = true;
    } else {
      probe_error = kam_current_error();
    }
  }
  // Closes the handle while its target setup is still in place, then undoes the setup. The
  // override is cleared and not put back to an earlier one, so two of these objects must not
  // overlap in time.
  ~opened_archive() {
    if (abfd) kam_close_after_done(abfd);
    kam_default_target = saved_default;
    _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
  }
};

// Holds copies, so the results of a walk do not depend on the member handles.
struct member_view {
  std::string name;
  std::string contents;
  uint64_t header_pos;
};

std::string contents_of(kam* member) {
  // In an ordinary archive the size comes from the parsed header, without a BSD name stored in
  // front of the data. A thin archive holds no contents, so there the size is that of the file the
  // member refers to.
  const uint64_t size = member->archive && !member->archive->thin_archive
                            ? member->member_data->parsed_size
                            : kam_file_size(member);
  std::string out(size, '\0');
  // These checks do not stop the test: after a short read the string keeps its zero bytes, and the
  // comparison in the caller fails as well.
  EXPECT_EQ(kam_set_position(member, 0, SEEK_SET), 0);
  EXPECT_EQ(kam_read_bytes(out.data(), size, member), size);
  return out;
}

// Walks every member; ERROR receives the code that ended the walk.
std::vector<member_view> walk(kam* archive, kam_error_type* error) {
  std::vector<member_view> out;
  kam* prev = nullptr;
  // A null member means either the end or a failure, and only the error code tells which, so an
  // old code must not remain.
  kam_set_error(KAM_E_OK);
  // The bound stops a walk that never ends, which a damaged archive could otherwise cause.
  for (int guard = 0; guard < 100; guard++) {
    kam* m = kam_open_next_member(archive, prev);
    if (!m) break;
    // The header sits right in front of the contents (and a BSD name).
    const uint64_t header = m->proxy_origin - KAM_AR_HEADER_SIZE -
                            (m->member_data ? m->member_data->inline_name_size : 0);
    out.push_back({m->member_data ? m->member_data->name : m->filename, contents_of(m), header});
    prev = m;
  }
  *error = kam_current_error();
  return out;
}

// A final newline adds no empty string, but blank lines inside the text are kept; the reading of
// the symbol map below depends on them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class ArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without the tools
    // reports a skip and not a failure.
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-ar") ||
        !vktest::have_program("llvm-nm"))
      GTEST_SKIP() << "llvm tools not found";
    // The directory must exist before the assembler writes sub/c.o into it.
    mkdir(dir.file("sub").c_str(), 0755);
    // Objects of odd and even sizes, with short names, a long name and a
    // name in a subdirectory.
    const struct {
      const char* name;
      const char* text;
    } objects[] = {
        {"a.o", ".globl alpha\nalpha: blr\n.data\n.globl a_data\na_data: .byte 1\n"},
        {"a_very_long_member_name.o", ".globl beta\nbeta: blr\n.globl gamma\ngamma: blr\n"},
        {"sub/c.o", ".globl delta\ndelta: nop\nblr\n"},
    };
    for (const auto& o : objects) {
      const std::string path = dir.file(o.name);
      auto r = vktest::assemble("powerpc64-unknown-freebsd15.1", o.text, path);
      ASSERT_EQ(r.status, 0) << r.err;
      // Keeps the order in which the files are later given to llvm-ar, so walked[i] can be
      // compared with members[i].
      members.push_back(path);
    }
  }

  // Makes an archive with llvm-ar OPTIONS, run from the scratch directory's
  // files; ENV_SYM64 forces the 64-bit index.
  std::string make_archive(const std::string& name, const std::vector<std::string>& options,
                           bool env_sym64 = false) {
    const std::string path = dir.file(name);
    std::vector<std::string> argv;
    // Running through env sets the variable for this one command and leaves the environment of the
    // test program alone.
    if (env_sym64) argv = {"env", "SYM64_THRESHOLD=0"};
    argv.push_back("llvm-ar");
    // r inserts the files, c creates the archive without a warning, and s writes the symbol index
    // that the test reads back.
    argv.push_back("rcs");
    for (const auto& o : options) argv.push_back(o);
    argv.push_back(path);
    for (const auto& m : members) argv.push_back(m);
    auto r = vktest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  vktest::scratch_dir dir;
  std::vector<std::string> members;
};

struct form_case {
  const char* label;
  std::vector<std::string> options;
  bool sym64;
  bool big_vector;
  // Sixteen characters, padded with spaces as in the file, because it is compared with the raw
  // bytes of the header.
  const char* index_magic;  // the first header's name field
};

TEST_F(ArchiveTest, EveryLlvmArFormAgreesWithLlvmTools) {
  const form_case forms[] = {
      {"gnu", {}, false, true, "/               "},
      {"sym64", {}, true, true, "/SYM64/         "},
      // llvm-ar writes the BSD index numbers little-endian.
      {"bsd", {"--format=bsd"}, false, false, "#1/12           "},
      {"thin", {"--thin"}, false, true, "/               "},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.label);
    const std::string path = make_archive(std::string(form.label) + ".a", form.options, form.sym64);
    const std::string bytes = vktest::read_file(path);
    // The first header starts at offset 8, right after the magic. The check proves that llvm-ar
    // wrote the intended form; otherwise a row could pass while testing another one.
    ASSERT_EQ(bytes.compare(8, 16, form.index_magic), 0) << bytes.substr(8, 16);

    opened_archive ar(path, form.big_vector ? &big_ar_vector : &little_ar_vector);
    ASSERT_TRUE(ar.recognised) << kam_error_text(ar.probe_error);
    EXPECT_TRUE(ar.abfd->has_index);
    EXPECT_EQ(ar.abfd->thin_archive != 0, form.options == std::vector<std::string>{"--thin"});

    // Members: names as llvm-ar t lists them, contents as the files hold.
    kam_error_type end = KAM_E_OK;
    const auto walked = walk(ar.abfd, &end);
    // The walk must stop because the archive is finished. Any other code means that a member could
    // not be read.
    EXPECT_EQ(end, KAM_E_END_OF_ARCHIVE);
    auto listing = vktest::run({"llvm-ar", "t", path});
    ASSERT_EQ(listing.status, 0);
    const auto names = lines_of(listing.out);
    // The loop below indexes three lists with the same i, so their sizes must agree first.
    ASSERT_EQ(walked.size(), names.size());
    ASSERT_EQ(walked.size(), members.size());
    // Maps the position of a member's header to its file name. Index entries hold such positions,
    // and this map turns them back into names.
    std::map<uint64_t, std::string> name_at;
    for (size_t i = 0; i < walked.size(); i++) {
      if (ar.abfd->thin_archive) {
        // Thin members are named by path relative to the archive.
        EXPECT_EQ(base_name(walked[i].name), base_name(names[i]));
      } else {
        EXPECT_EQ(walked[i].name, names[i]);
      }
      EXPECT_EQ(walked[i].contents, vktest::read_file(members[i])) << walked[i].name;
      name_at[walked[i].header_pos] = base_name(walked[i].name);
    }

    // The index: the same (symbol, member) pairs as llvm-nm --print-armap.
    auto armap = vktest::run({"llvm-nm", "--print-armap", path});
    ASSERT_EQ(armap.status, 0) << armap.err;
    std::vector<std::string> want;
    for (const auto& line : lines_of(armap.out)) {
      // The map ends at the first blank line; the symbol listing of the members follows it and
      // must not be mixed in.
      if (line.empty()) break;
      const size_t in = line.find(" in ");
      if (in == std::string::npos) continue;
      // A line "delta in c.o" becomes "delta c.o": the text before " in " is the symbol, and the
      // member starts four characters after that position.
      want.push_back(line.substr(0, in) + " " + base_name(line.substr(in + 4)));
    }
    std::vector<std::string> got;
    const kam_archive_index_entry* entry = nullptr;
    // The value ~0ull has two roles: as an argument it asks for the first entry, as a result it
    // says that there are no more.
    for (uint64_t i = kam_symbol_index_next(ar.abfd, ~0ull, &entry); i != ~0ull;
         i = kam_symbol_index_next(ar.abfd, i, &entry)) {
      // An index offset must be the header position of a member that the walk has seen. Without
      // this check, operator[] below would quietly add an empty name.
      ASSERT_TRUE(name_at.count(entry->file_offset)) << entry->name << " at " << entry->file_offset;
      got.push_back(std::string(entry->name) + " " + name_at[entry->file_offset]);
      // Opening by index gives the member the walk opened (the cache).
      kam* by_index = _kam_generic_member_at_index(ar.abfd, i);
      ASSERT_NE(by_index, nullptr);
      EXPECT_EQ(by_index, _kam_archive_member_at_offset(ar.abfd, entry->file_offset, nullptr));
    }
    // Compares the order as well as the pairs, so the reader must keep the entries in the order of
    // the file.
    EXPECT_EQ(got, want);
    // The objects define five global symbols: alpha, a_data, beta, gamma and delta. The number
    // also rules out two empty lists that happen to agree.
    EXPECT_EQ(got.size(), 5u);

    // Member status from the header (llvm-ar writes deterministic headers).
    if (!ar.abfd->thin_archive) {
      kam* first = kam_open_next_member(ar.abfd, nullptr);
      ASSERT_NE(first, nullptr);
      struct stat st;
      ASSERT_EQ(_kam_generic_member_stat(first, &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), vktest::read_file(members[0]).size());
      // The mask keeps the permission bits alone, so a file type in st_mode does not matter here.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      EXPECT_EQ(st.st_uid, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// Hand-made archives.

std::string header(const std::string& name, uint64_t size, const char* end = "`\n") {
  // The fields take 16 + 12 + 6 + 6 + 8 + 10 = 58 bytes and END takes two, which makes 60 plus the
  // terminating null. A name above 16 characters or a size above 10 digits would push the later
  // fields out of place, so callers stay within these widths.
  char buf[61];
  snprintf(buf, sizeof buf, "%-16s%-12s%-6s%-6s%-8s%-10llu%s", name.c_str(), "0", "0", "0", "644",
           static_cast<unsigned long long>(size), end);
  return std::string(buf, 60);
}

// Members start at even offsets, so odd data gets one newline that the size field does not count:
// "1234567" takes 8 bytes but is recorded as 7.
std::string pad(const std::string& s) { return s.size() % 2 ? s + "\n" : s; }

TEST(ArchiveLayout, OddMemberSizesAndNameForms) {
  vktest::scratch_dir dir;
  const std::string table = "averylongname.o/\n";
  std::string ar = "!<arch>\n";
  ar += header("//", table.size()) + pad(table);
  // The magic, a header and the 17-byte table padded to 18 put this at 8 + 60 + 18 = 86.
  const uint64_t first = ar.size();
  ar += header("x.o/", 7) + pad("1234567");
  const uint64_t second = ar.size();
  // "/0" takes its name from offset 0 of the long-name table.
  ar += header("/0", 2) + "ab";
  // The stored size covers name and data, 12 + 3 = 15. The explicit length 12 keeps the two null
  // bytes that fill up the ten characters of the name, and the reader has to drop them.
  ar += header("#1/12", 12 + 3) + std::string("longname.o\0\0", 12) + "xyz" + "\n";
  // A backslash is an ordinary character in a member name and must come back unchanged.
  ar += header("a\\b/", 1) + pad("q");
  const std::string path = dir.file("hand.a");
  vktest::write_file(path, ar);

  opened_archive h(path, &big_ar_vector);
  ASSERT_TRUE(h.recognised) << kam_error_text(h.probe_error);
  EXPECT_FALSE(h.abfd->has_index);
  // The long-name table is no member, so the first one is found behind it, at 86.
  EXPECT_EQ(kam_archive_data_of(h.abfd)->first_member_pos, first);
  kam_error_type end;
  const auto walked = walk(h.abfd, &end);
  EXPECT_EQ(end, KAM_E_END_OF_ARCHIVE);
  ASSERT_EQ(walked.size(), 4u);
  EXPECT_EQ(walked[0].name, "x.o");
  EXPECT_EQ(walked[0].contents, "1234567");
  EXPECT_EQ(walked[1].header_pos, second);
  // The odd size 7 needs one padding byte, so the next header is at 86 + 60 + 7 + 1 = 154.
  EXPECT_EQ(second, first + 60 + 7 + 1);
  EXPECT_EQ(walked[1].name, "averylongname.o");
  EXPECT_EQ(walked[1].contents, "ab");
  EXPECT_EQ(walked[2].name, "longname.o");
  EXPECT_EQ(walked[2].contents, "xyz");
  EXPECT_EQ(walked[3].name, "a\\b");
  EXPECT_EQ(walked[3].contents, "q");

  // The same header position twice gives the same handle.
  kam* again = _kam_archive_member_at_offset(h.abfd, second, nullptr);
  EXPECT_EQ(again, _kam_archive_member_at_offset(h.abfd, second, nullptr));
  EXPECT_EQ(again->member_data->name, std::string("averylongname.o"));
}

TEST(ArchiveLayout, MagicOnlyAndSysvIndex) {
  vktest::scratch_dir dir;
  const std::string empty = dir.file("empty.a");
  vktest::write_file(empty, "!<arch>\n");
  {
    // The block ends this handle's life before the second archive is opened, since the two would
    // share the target override.
    opened_archive h(empty, &big_ar_vector);
    ASSERT_TRUE(h.recognised);
    EXPECT_FALSE(h.abfd->has_index);
    EXPECT_EQ(kam_open_next_member(h.abfd, nullptr), nullptr);
    EXPECT_EQ(kam_current_error(), KAM_E_END_OF_ARCHIVE);
    const kam_archive_index_entry* e;
    EXPECT_EQ(kam_symbol_index_next(h.abfd, ~0ull, &e), ~0ull);
    // Asking for symbols without an index is an error of its own, not the normal end of a list.
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  }
  // A SysV index of two names for the member at 8 + 60 + 22 = 90, then a
  // second "/ " index that is skipped.
  std::string index("\0\0\0\2\0\0\0\x5a\0\0\0\x5a" "f1\0f2\0", 18);
  // The count takes 4 bytes, the two offsets 8 and the names 6, which makes 18. The four zero
  // bytes added here must not be read as more symbols, and the count of 2 below confirms it.
  index += std::string(4, '\0');  // 22 bytes
  std::string ar = "!<arch>\n" + header("/", index.size()) + index;
  ASSERT_EQ(ar.size(), 90u);
  ar += header("/ ", 4) + "abcd";
  // The second index starts at 90 and takes 60 + 4 bytes, so the member's header is at 154.
  const uint64_t member = ar.size();
  ar += header("m.o/", 2) + "mm";
  // Entries name the "/" header position 90 (as the index says).
  const std::string path = dir.file("sysv.a");
  vktest::write_file(path, ar);
  opened_archive h(path, &big_ar_vector);
  ASSERT_TRUE(h.recognised) << kam_error_text(h.probe_error);
  kam_archive_data* data = kam_archive_data_of(h.abfd);
  ASSERT_EQ(data->index_count, 2u);
  EXPECT_STREQ(data->index[0].name, "f1");
  EXPECT_STREQ(data->index[1].name, "f2");
  // The offset is kept just as the index states it. It lies inside the file, and loading does not
  // require that a member starts there.
  EXPECT_EQ(data->index[0].file_offset, 90u);
  EXPECT_EQ(data->first_member_pos, member);
  kam* m = kam_open_next_member(h.abfd, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->member_data->name, "m.o");
}

// ---------------------------------------------------------------------------
// Damaged archives.

enum class stage { probe, walk };

struct damage_case {
  const char* label;
  // Builds the damaged archive in DIR and returns its path.
  std::function<std::string(const std::string& dir)> build;
  // The index and the long-name table are read while probing, so damage to them makes the probe
  // refuse the file. Damage to a member or its name shows up only in the walk.
  stage where;
  kam_error_type expected;
};

std::string put(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/" + name;
  vktest::write_file(path, bytes);
  return path;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  // Shifts by 24, 16, 8 and 0 put the highest byte first, so be32(68) gives the bytes 00 00 00 44.
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

TEST(ArchiveDamage, EachCheckFailsCleanly) {
  // The file has 134 bytes and the header of b.o starts at 72. The truncated case keeps 102 bytes,
  // which leaves 30 of that header's 60; the walk reports this as the end of the archive and not
  // as damage.
  const std::string good = "!<arch>\n" + header("a.o/", 3) + "abc\n" + header("b.o/", 2) + "bb";
  const std::string table = "averylongname.o/\n";
  const damage_case cases[] = {
      {"bad magic", [&](const std::string& d) { return put(d, "m.a", "!<arcx>\n"); }, stage::probe,
       KAM_E_NOT_THIS_FORMAT},
      {"short magic", [&](const std::string& d) { return put(d, "m.a", "!<ar"); }, stage::probe,
       KAM_E_NOT_THIS_FORMAT},
      {"truncated header",
       [&](const std::string& d) { return put(d, "t.a", good.substr(0, good.size() - 2 - 30)); },
       stage::walk, KAM_E_END_OF_ARCHIVE},
      {"size past the end",
       [&](const std::string& d) {
         // The header promises 4000 bytes, but only four follow.
         return put(d, "s.a", "!<arch>\n" + header("a.o/", 4000) + "abc\n");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"size that wraps",
       [&](const std::string& d) {
         // The largest number that ten digits can hold. It does not fit in 32 bits, so position
         // arithmetic must be done in a wider type.
         return put(d, "w.a", "!<arch>\n" + header("a.o/", 9999999999ull) + "abc\n");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"size without digits",
       [&](const std::string& d) {
         std::string h = header("a.o/", 3);
         // The size field starts at 16 + 12 + 6 + 6 + 8 = 48 and is 10 characters wide. The
         // replacement has the same length, so the terminator stays in place.
         h.replace(48, 10, "x         ");
         return put(d, "n.a", "!<arch>\n" + h + "abc\n");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"bad terminator",
       [&](const std::string& d) {
         return put(d, "e.a", "!<arch>\n" + header("a.o/", 3, "`x") + "abc\n");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"long-name offset at the table's end",
       [&](const std::string& d) {
         // The table has 17 bytes with offsets 0 to 16, so "/17" is the first offset outside it.
         return put(d, "l.a",
                    "!<arch>\n" + header("//", table.size()) + pad(table) +
                        header("/" + std::to_string(table.size()), 2) + "ab");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"long-name reference without a table",
       [&](const std::string& d) { return put(d, "r.a", "!<arch>\n" + header("/0", 2) + "ab"); },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"long-name table past the end",
       [&](const std::string& d) {
         // The table claims 500 bytes where 17 are left.
         return put(d, "lt.a", "!<arch>\n" + header("//", 500) + table);
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"BSD name longer than the member",
       [&](const std::string& d) {
         // The name alone would need 40 bytes, more than the 4 of the whole member.
         return put(d, "bn.a", "!<arch>\n" + header("#1/40", 4) + "abcd");
       },
       stage::walk, KAM_E_BAD_ARCHIVE},
      {"index pointing outside",
       [&](const std::string& d) {
         std::string index = be32(1) + be32(0x7ffffff0) + std::string("f\0", 2);
         return put(d, "io.a",
                    "!<arch>\n" + header("/", index.size()) + index + header("a.o/", 2) + "ab");
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"index count beyond its size",
       [&](const std::string& d) {
         // A count of 1000 needs 4000 bytes of offsets, but the index has only four after the
         // count.
         std::string index = be32(1000) + be32(8);
         return put(d, "ic.a", "!<arch>\n" + header("/", index.size()) + index);
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"index with more entries than names",
       [&](const std::string& d) {
         // Both offsets lie inside the 144-byte file, so the fault left to find is the missing
         // second name.
         std::string index = be32(2) + be32(68) + be32(68) + std::string("f\0", 2);
         return put(d, "in.a",
                    "!<arch>\n" + header("/", index.size()) + index + header("a.o/", 2) + "ab");
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"index size past the end",
       [&](const std::string& d) {
         return put(d, "is.a", "!<arch>\n" + header("/", 100000) + be32(1));
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"64-bit index count that overflows",
       [&](const std::string& d) {
         // The count is 0x2000000000000001. Multiplied by 8 in 64 bits it wraps to 8, exactly the
         // number of bytes that follow, so a check made after the multiplication would accept it.
         std::string index = std::string("\x20\0\0\0\0\0\0\1", 8) + std::string(8, '\0');
         return put(d, "i64.a", "!<arch>\n" + header("/SYM64/", index.size()) + index);
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"BSD string running off its block",
       [&](const std::string& d) {
         // Little-endian numbers for the little-endian test vector.
         std::string index("\x08\0\0\0\0\0\0\0\x08\0\0\0\x03\0\0\0abc", 19);
         // Eight bytes of entries hold one pair, string offset 0 and member offset 8. The string
         // block is the three bytes "abc" without a null, so the name has no end inside its block.
         index += "\n";
         return put(d, "bs.a",
                    "!<arch>\n" + header("__.SYMDEF", index.size()) + index + header("a.o/", 2) +
                        "ab");
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
      {"BSD entry bytes not a multiple of 8",
       [&](const std::string& d) {
         // An entry is two four-byte numbers, so 7 bytes cannot hold a whole one.
         std::string index("\x07\0\0\0\0\0\0\0\0\0\0\0", 12);
         return put(d, "b8.a", "!<arch>\n" + header("__.SYMDEF", index.size()) + index);
       },
       stage::probe, KAM_E_NOT_THIS_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case, so files of the same name cannot get in each other's way.
    vktest::scratch_dir dir;
    const std::string path = c.build(dir.path());
    opened_archive h(path, &little_ar_vector);
    ASSERT_NE(h.abfd, nullptr);
    // A refused archive has no members to walk, so these cases end with the probe's error.
    if (c.where == stage::probe) {
      EXPECT_FALSE(h.recognised);
      EXPECT_EQ(h.probe_error, c.expected) << kam_error_text(h.probe_error);
      continue;
    }
    ASSERT_TRUE(h.recognised) << kam_error_text(h.probe_error);
    kam_error_type end = KAM_E_OK;
    walk(h.abfd, &end);
    EXPECT_EQ(end, c.expected) << kam_error_text(end);
  }
}

// Thin archives: members that are not regular files, nested archives and
// loops between them.
TEST(ArchiveThin, NestedMembersAndDamage) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("m.o"), "member contents");
  // inner.a: thin, names m.o (header at 8).
  vktest::write_file(dir.file("inner.a"), "!<thin>\n" + header("m.o/", 15));
  // outer.a: thin, names the member at 8 inside inner.a.
  const std::string table = "inner.a/\n";
  // "/0:8" has two parts: offset 0 in the name table, which gives inner.a, and header position 8
  // inside that archive.
  const std::string outer =
      "!<thin>\n" + header("//", table.size()) + pad(table) + header("/0:8", 15);
  vktest::write_file(dir.file("outer.a"), outer);
  {
    opened_archive h(dir.file("outer.a"), &big_ar_vector);
    ASSERT_TRUE(h.recognised) << kam_error_text(h.probe_error);
    kam* m = kam_open_next_member(h.abfd, nullptr);
    ASSERT_NE(m, nullptr) << kam_error_text(kam_current_error());
    EXPECT_EQ(contents_of(m), "member contents");
    ASSERT_NE(h.abfd->nested_archives, nullptr);
    EXPECT_EQ(h.abfd->nested_archives->archive, h.abfd);
    // The member belongs to the inner archive, although the outer one returned it. contents_of
    // therefore looks at the inner archive, finds it thin, and takes the size from m.o.
    EXPECT_EQ(m->archive, h.abfd->nested_archives);
    // A second walk step ends the archive.
    EXPECT_EQ(kam_open_next_member(h.abfd, m), nullptr);
    EXPECT_EQ(kam_current_error(), KAM_E_END_OF_ARCHIVE);
  }

  struct thin_case {
    const char* label;
    std::function<void(const std::string& d)> setup;  // makes d/t.a and its members
  };
  const thin_case cases[] = {
      {"member is a directory",
       [](const std::string& d) {
         mkdir((d + "/dir.o").c_str(), 0755);
         vktest::write_file(d + "/t.a", "!<thin>\n" + header("dir.o/", 4));
       }},
      {"member is a FIFO",
       [](const std::string& d) {
         // Opening a FIFO for reading normally blocks until a writer appears, and there is none
         // here, so a reader without a check for regular files would hang. The assertion leaves
         // only this lambda, not the test.
         ASSERT_EQ(mkfifo((d + "/fifo.o").c_str(), 0644), 0);
         vktest::write_file(d + "/t.a", "!<thin>\n" + header("fifo.o/", 4));
       }},
      {"nested archive names itself",
       [](const std::string& d) {
         // "t.a/\n" is padded from 5 to 6 bytes, so the second header is at 8 + 60 + 6 = 74.
         // "/0:74" thus refers to itself.
         const std::string t = "t.a/\n";
         vktest::write_file(d + "/t.a", "!<thin>\n" + header("//", t.size()) + pad(t) +
                                            header("/0:74", 4));
       }},
      {"two nested archives name each other",
       [](const std::string& d) {
         // Both names have the same length, so 74 is the position of the second header in either
         // file and the references go round in a circle.
         const std::string to_b = "u.a/\n", to_a = "t.a/\n";
         vktest::write_file(d + "/t.a", "!<thin>\n" + header("//", to_b.size()) + pad(to_b) +
                                            header("/0:74", 4));
         vktest::write_file(d + "/u.a", "!<thin>\n" + header("//", to_a.size()) + pad(to_a) +
                                            header("/0:74", 4));
       }},
      {"a chain of nested archives deeper than the limit",
       [](const std::string& d) {
         // Writes KAM_AR_MAX_NESTING + 2 files: t.a names n1.a, n1.a names n2.a, and so on.
         for (unsigned i = 0; i <= KAM_AR_MAX_NESTING + 1; i++) {
           const std::string next = "n" + std::to_string(i + 1) + ".a/\n";
           const std::string body = "!<thin>\n" + header("//", next.size()) + pad(next);
           vktest::write_file(d + (i == 0 ? "/t.a" : "/n" + std::to_string(i) + ".a"),
                              body + header("/0:" + std::to_string(body.size()), 4));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vktest::scratch_dir d;
    c.setup(d.path());
    opened_archive h(d.file("t.a"), &big_ar_vector);
    // The probe must still succeed, because the damage lies behind the first member and is found
    // only when that member is opened.
    ASSERT_TRUE(h.recognised) << kam_error_text(h.probe_error);
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(kam_open_next_member(h.abfd, nullptr), nullptr);
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_ARCHIVE) << kam_error_text(kam_current_error());
  }
}

}  // namespace
