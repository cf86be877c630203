// XCOFF archives, small and big: written by the library, listed by
// llvm-ar (big form), read back with the same members, index and bytes;
// damaged archives fail cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// The order is small, then index: {false, true} means the big form with a symbol index.
struct archive_case {
  bool small;
  bool index;
};

// Resets the library before each test and gives it a directory of its own, so neither error state
// nor files carry over from one form to the next.
class XcoffArchive : public ::testing::TestWithParam<archive_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;

  // Compiles a C fixture to a 32-bit AIX object. A failed compile is recorded but the path is
  // still returned, so the caller goes on and meets the failure again when it opens the file.
  std::string compile(const std::string& fixture, const std::string& out) {
    const std::string path = dir.file(out);
    auto r = vktest::run({"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c",
                          vktest::fixture(fixture), "-o", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }
};

// Writes the files PATHS into an XCOFF archive at OUT; "" or the error.
std::string write_archive(const std::string& out, const std::vector<std::string>& paths, bool small,
                          bool index) {
  kam* a = kam_open_for_writing(out.c_str(), "aixcoff-rs6000");
  if (a == nullptr || !kam_assign_format(a, kam_kind_archive)) return kam_error_text(kam_current_error());
  // A new archive is written in the big form unless its header already holds the small magic. The
  // private data exists only once the format has been assigned, so this must come after that call.
  if (small) {
    auto* d = static_cast<xcoff_archive_data*>(a->private_data);
    memcpy(d->header, "<aiaff>\n", 8);
    d->has_header = true;
  }
  a->has_index = index;
  // Asks for output that does not depend on the run, which the byte-for-byte comparison of a
  // rewritten archive relies on.
  a->file_flags |= KAM_FILE_DETERMINISTIC;
  std::vector<kam*> members;
  // TAIL points at the link to fill next, so members are chained in the order of PATHS. With no
  // paths the head is left as it was, and an empty archive is written.
  kam** tail = &a->archive_head;
  for (const std::string& p : paths) {
    kam* m = kam_open_for_reading(p.c_str(), nullptr);
    if (m == nullptr) return "open member";
    members.push_back(m);
    *tail = m;
    tail = &m->archive_next;
  }
  // Closing the archive closes its members.
  if (!kam_finish_and_close(a)) return kam_error_text(kam_current_error());
  return "";
}

struct read_member {
  std::string name;
  std::string bytes;
  unsigned mode;
};

// The members of the archive at PATH, read through the library.
std::vector<read_member> read_members(const std::string& path, std::vector<std::string>* index,
                                      std::string* error) {
  std::vector<read_member> out;
  kam* a = kam_open_for_reading(path.c_str(), "aixcoff-rs6000");
  if (a == nullptr || !kam_recognize_format(a, kam_kind_archive)) {
    *error = kam_error_text(kam_current_error());
    // The handle may be null here, when opening failed rather than recognition.
    if (a != nullptr) kam_close_after_done(a);
    return out;
  }
  kam_archive_data* d = kam_archive_data_of(a);
  // Each index entry is recorded as the symbol, a space and the name of the member found at its
  // offset, for example "func basic.o". A question mark shows an offset that leads to no member.
  for (uint64_t i = 0; i < d->index_count; ++i) {
    kam* m = _kam_archive_member_at_offset(a, d->index[i].file_offset, nullptr);
    index->push_back(std::string(d->index[i].name) + " " + (m != nullptr ? m->filename : "?"));
  }
  kam* prev = nullptr;
  for (;;) {
    // Each call takes the previous member to find the next one, and null asks for the first.
    kam* m = a->target->next_member(a, prev);
    if (m == nullptr) break;
    auto* info = static_cast<kam_archive_member_info*>(m->member_data);
    // The buffer is sized from the member's parsed header, and the position is set to 0 so that
    // reading starts at the member's first byte and not at its header.
    std::string bytes(info->parsed_size, '\0');
    kam_set_position(m, 0, SEEK_SET);
    kam_read_bytes(bytes.data(), bytes.size(), m);
    struct stat st;
    EXPECT_EQ(a->target->member_stat(m, &st), 0);
    out.push_back({m->filename, bytes, static_cast<unsigned>(st.st_mode)});
    prev = m;
  }
  // Null ends the loop both after the last member and on damage, and only the error code tells
  // them apart. ERROR is left untouched on a normal end, so callers pass in an empty string.
  if (kam_current_error() != KAM_E_END_OF_ARCHIVE) *error = kam_error_text(kam_current_error());
  kam_close_after_done(a);
  return out;
}

TEST_P(XcoffArchive, WrittenArchivesReadBack) {
  const archive_case c = GetParam();
  const std::string one = compile("xcoff_basic.c", "basic.o");
  const std::string two = compile("xcoff_common.c", "odd_n.o");  // odd name length
  const std::string ar = dir.file("lib.a");
  ASSERT_EQ(write_archive(ar, {one, two}, c.small, c.index), "");
  const std::string bytes = vktest::read_file(ar);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), c.small ? "<aiaff>\n" : "<bigaf>\n");
  // The name-length field is filled within its width: the name follows it
  // unharmed.
  const size_t first = c.small ? 68 : 128, fixed = c.small ? 88 : 112;
  // The name length is the last four bytes of the fixed member header, left-justified and padded
  // with spaces: 7 for basic.o.
  EXPECT_EQ(bytes.substr(first + fixed - 4, 4), "7   ");
  // Seven name bytes, one NUL to reach an even length and the two-byte terminator make ten. The
  // explicit length is needed because the string would otherwise end at the NUL.
  EXPECT_EQ(bytes.substr(first + fixed, 10), std::string("basic.o\0`\n", 10));

  std::vector<std::string> index;
  std::string error;
  std::vector<read_member> members = read_members(ar, &index, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "basic.o");
  EXPECT_EQ(members[1].name, "odd_n.o");
  EXPECT_EQ(members[0].bytes, vktest::read_file(one));
  EXPECT_EQ(members[1].bytes, vktest::read_file(two));
  EXPECT_EQ(members[0].mode & 0777, 0644u);
  // Each text joins symbol and member, so a match proves the stored offset as well as the name.
  if (c.index) {
    EXPECT_NE(std::find(index.begin(), index.end(), "func basic.o"), index.end());
    EXPECT_NE(std::find(index.begin(), index.end(), "counter basic.o"), index.end());
    EXPECT_EQ(std::find(index.begin(), index.end(), "ext_fn basic.o"), index.end());
  } else {
    EXPECT_TRUE(index.empty());
  }
  if (!c.small) {
    // llvm-ar reads the big form.
    auto r = vktest::run({"llvm-ar", "t", ar});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "basic.o\nodd_n.o\n");
  }
  // Written again from the archive's own members: the same bytes.
  const std::string again = dir.file("again.a");
  {
    // The source must stay open until the new archive is written, because the members and their
    // contents are read through it.
    kam* src = kam_open_for_reading(ar.c_str(), "aixcoff-rs6000");
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(kam_recognize_format(src, kam_kind_archive));
    kam* a = kam_open_for_writing(again.c_str(), "aixcoff-rs6000");
    ASSERT_TRUE(kam_assign_format(a, kam_kind_archive));
    // The form is not taken over from the source, so the small header has to be asked for again.
    if (c.small) {
      auto* d = static_cast<xcoff_archive_data*>(a->private_data);
      memcpy(d->header, "<aiaff>\n", 8);
      d->has_header = true;
    }
    a->has_index = c.index;
    kam** tail = &a->archive_head;
    for (kam* m = src->target->next_member(src, nullptr); m != nullptr;
         m = src->target->next_member(src, m)) {
      *tail = m;
      tail = &m->archive_next;
    }
    *tail = nullptr;
    // The members stay with the archive they were read from.
    EXPECT_TRUE(a->target->emit_format[kam_kind_archive](a)) << kam_error_text(kam_current_error());
    // Unlinks the borrowed members before the close, since closing an archive also closes the
    // members chained to it. They are then closed once, with their source.
    a->archive_head = nullptr;
    kam_close_after_done(a);
    kam_close_after_done(src);
  }
  EXPECT_EQ(vktest::read_file(again), bytes);
}

INSTANTIATE_TEST_SUITE_P(Forms, XcoffArchive,
                         ::testing::Values(archive_case{false, true}, archive_case{true, true},
                                           archive_case{false, false}, archive_case{true, false}));

// With no members, the offsets in the file header are all that can be checked, and they differ by
// form: the small one names the end of its header as the first member, the big one leaves NUL
// bytes.
TEST(XcoffArchiveLayout, EmptyArchives) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  for (bool small : {true, false}) {
    SCOPED_TRACE(small);
    const std::string ar = dir.file(small ? "s.a" : "b.a");
    ASSERT_EQ(write_archive(ar, {}, small, true), "");
    const std::string b = vktest::read_file(ar);
    if (small) {
      // The small header is 68 bytes long and the table follows at once. Its offsets are decimal
      // text in fields of twelve bytes.
      EXPECT_EQ(b.substr(8, 12), "68          ");   // member table
      EXPECT_EQ(b.substr(20, 12), "0           ");  // no index
      EXPECT_EQ(b.substr(32, 12), "68          ");  // first member
    } else {
      // The big form uses fields of twenty bytes and a header of 128.
      EXPECT_EQ(b.substr(8, 20), "128                 ");
      EXPECT_EQ(b.substr(68, 40), std::string(40, '\0'));  // first and last member
    }
    std::vector<std::string> index;
    std::string error;
    EXPECT_TRUE(read_members(ar, &index, &error).empty());
    // An empty list alone could also come from a failed read, so the error has to be empty too.
    EXPECT_EQ(error, "");
  }
}

// A small archive with one member, edited field by field.
std::string small_archive(const std::string& member_bytes) {
  // Starts from spaces because numbers are stored as text padded with spaces, so only the digits
  // need to be put in.
  std::string h(68, ' ');
  memcpy(h.data(), "<aiaff>\n", 8);
  // Replaces as many bytes as V holds, which keeps the header at its fixed length and the later
  // offsets valid.
  auto put = [](std::string& s, size_t off, const std::string& v) { s.replace(off, v.size(), v); };
  std::string m(88, ' ');
  put(m, 0, std::to_string(member_bytes.size()));
  put(m, 12, "0");
  put(m, 24, "0");
  put(m, 72, "644");
  put(m, 84, "2");
  // The table offset is the end of everything before it: header, member header, name, terminator,
  // contents and a pad byte if the size is odd. For hello this is 68 + 88 + 2 + 2 + 5 + 1 = 166.
  const size_t table = 68 + 88 + 2 + 2 + member_bytes.size() + (member_bytes.size() & 1);
  put(h, 8, std::to_string(table));
  put(h, 20, "0");
  // First and last member are the same one, placed right after the file header.
  put(h, 32, "68");
  put(h, 44, "68");
  // The member's next offset leads to the table position, which is how the chain ends after this
  // one member.
  put(m, 12, std::to_string(table));
  std::string out = h + m + "ab`\n" + member_bytes;
  // Pads odd contents to an even length, as counted in the table offset above.
  if (member_bytes.size() & 1) out += '\0';
  return out;
}

TEST(XcoffArchiveDamage, FailCleanly) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string good = small_archive("hello");
  // Each row overwrites one twelve-byte field of the good archive. Offsets below 68 are in the
  // file header; 68 is the member's size field and 68 + 12 its next offset.
  struct damage {
    const char* what;
    size_t off;
    std::string bytes;
    kam_error_type recognise_error;  // KAM_E_OK: recognised, reading members fails
    kam_error_type member_error;
  } cases[] = {
      {"index past the end", 20, "9999999     ", KAM_E_NOT_THIS_FORMAT, KAM_E_OK},
      {"member size runs past the file", 68, "99999999    ", KAM_E_OK, KAM_E_BAD_ARCHIVE},
      {"negative member size", 68, "-5          ", KAM_E_OK, KAM_E_BAD_ARCHIVE},
      {"next member points at itself", 68 + 12, "68          ", KAM_E_OK, KAM_E_BAD_ARCHIVE},
      {"next member overlaps", 68 + 12, "70          ", KAM_E_OK, KAM_E_BAD_ARCHIVE},
      {"first member inside the file header", 32, "10          ", KAM_E_OK, KAM_E_BAD_ARCHIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    // The new text is as long as the old, so nothing else in the archive moves.
    b.replace(c.off, c.bytes.size(), c.bytes);
    const std::string ar = dir.file("d.a");
    vktest::write_file(ar, b);
    kam* a = kam_open_for_reading(ar.c_str(), "aixcoff-rs6000");
    ASSERT_NE(a, nullptr);
    const bool ok = kam_recognize_format(a, kam_kind_archive);
    if (c.recognise_error != KAM_E_OK) {
      EXPECT_FALSE(ok);
      kam_close_after_done(a);
      continue;
    }
    ASSERT_TRUE(ok);
    kam* prev = nullptr;
    kam_error_type last = KAM_E_OK;
    // The bound keeps a chain that loops back on itself from hanging the test. In that case LAST
    // stays KAM_E_OK and the comparison below fails.
    for (int i = 0; i < 10; ++i) {
      kam* m = a->target->next_member(a, prev);
      if (m == nullptr) {
        last = kam_current_error();
        break;
      }
      prev = m;
    }
    EXPECT_EQ(last, c.member_error);
    kam_close_after_done(a);
  }
  // The undamaged archive reads one member.
  const std::string ar = dir.file("g.a");
  // Reading the unedited bytes shows that the failures above come from the edits and not from the
  // way the archive was built.
  vktest::write_file(ar, good);
  std::vector<std::string> index;
  std::string error;
  auto members = read_members(ar, &index, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].bytes, "hello");
  EXPECT_EQ(members[0].name, "ab");
}

TEST(XcoffArchiveDamage, SmallIndexSizes) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  // An index member placed after the member table position.
  struct row {
    // The body is a four-byte big-endian count, then a four-byte offset for each symbol, then the
    // names. In the fourth row that is one symbol at 0x44, or 68, named x. A name that runs to the
    // end of the body without a NUL is accepted, but a count with too few offsets or names is not.
    std::string body;
    bool accepted;
  } rows[] = {{std::string("\0\0\0", 3), false},
              {std::string("\0\0\0\0", 4), true},
              {std::string("\0\0\0\1", 4), false},
              {std::string("\0\0\0\1\0\0\0\x44x\0", 10), true},
              {std::string("\0\0\0\1\0\0\0\x44x", 9), true},
              {std::string("\0\0\0\2\0\0\0\x44\0\0\0\x44x\0", 14), false}};
  for (const auto& r : rows) {
    std::string b = small_archive("hello");
    // The index member is appended at the end of the good archive, at offset 166.
    const size_t idx = b.size();
    std::string m(88, ' ');
    m.replace(0, std::to_string(r.body.size()).size(), std::to_string(r.body.size()));
    // The index member has no name, so its terminator follows the fixed header directly.
    m.replace(84, 1, "0");
    b += m + "`\n" + r.body;
    // Points the file header's index field, 0 until now, at the appended member.
    b.replace(20, std::to_string(idx).size(), std::to_string(idx));
    const std::string ar = dir.file("i.a");
    vktest::write_file(ar, b);
    kam* a = kam_open_for_reading(ar.c_str(), "aixcoff-rs6000");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kam_recognize_format(a, kam_kind_archive), r.accepted) << r.body.size();
    kam_close_after_done(a);
  }
}

// The same file is refused through the 64-bit target's own probe and accepted by the general
// recogniser, so the refusal comes from the target and not from the bytes.
TEST(XcoffArchiveDamage, SixtyFourBitVectorsRefuseTheSmallForm) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string ar = dir.file("s.a");
  vktest::write_file(ar, small_archive("hello"));
  kam* a = kam_open_for_reading(ar.c_str(), "aix5coff64-rs6000");
  ASSERT_NE(a, nullptr);
  // Clears the error first, so the code checked below must have been set by this probe.
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(a->target->probe_format[kam_kind_archive](a), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
  // The probe has already read from the file, so the second attempt starts again from byte 0.
  ASSERT_EQ(kam_set_position(a, 0, SEEK_SET), 0);
  EXPECT_NE(xcoff_recognize_archive(a), nullptr);
  kam_close_after_done(a);
}

}  // namespace

namespace {

// Builds a 64-bit object by hand, with one external symbol in a text section of 0x40 bytes, to see
// which of the big form's two indexes receives it.
TEST(XcoffArchiveLayout, SixtyFourBitMembersGetTheSixtyFourBitIndex) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  builder b;
  b.is64 = true;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x40, 0x60), 0, {}, {}}};
  // The type byte holds the alignment as a power of two in its upper five bits and the symbol type
  // in the lower three, so 4 << 3 asks for 16-byte alignment.
  b.add({".wide", 0, 1, 0, C_EXT, {b.csect_aux(0x40, (4 << 3) | XTY_SD, XMC_PR)}});
  const std::string member = dir.file("w64.o");
  xtest::write(member, b.bytes());
  const std::string ar = dir.file("w.a");
  ASSERT_EQ(write_archive(ar, {member}, false, true), "");
  const std::string bytes = vktest::read_file(ar);
  // The big header keeps the offset of the 32-bit index at 28 and that of the 64-bit index at 48,
  // where 0 means none.
  EXPECT_EQ(bytes.substr(28, 20), "0                   ");  // no 32-bit index
  EXPECT_NE(bytes.substr(48, 20), "0                   ");
  // One file, two views: each target loads only the index of its own width, so the 32-bit one
  // recognises the archive but finds no symbols.
  for (const char* target : {"aix5coff64-rs6000", "aixcoff-rs6000"}) {
    SCOPED_TRACE(target);
    kam* a = kam_open_for_reading(ar.c_str(), target);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(kam_recognize_format(a, kam_kind_archive));
    kam_archive_data* d = kam_archive_data_of(a);
    if (std::string(target) == "aixcoff-rs6000") {
      EXPECT_EQ(d->index_count, 0u);
    } else {
      ASSERT_EQ(d->index_count, 1u);
      EXPECT_STREQ(d->index[0].name, ".wide");
      // The symbol leads to the first member, which starts right after the 128-byte header.
      EXPECT_EQ(d->index[0].file_offset, 128u);
    }
    kam_close_after_done(a);
  }
  auto r = vktest::run({"llvm-ar", "t", ar});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "w64.o\n");
}

}  // namespace
