// Object attributes: reading sections made by llvm-mc and by hand, writing
// them back byte for byte, copying, and the compatibility check.

#include <gtest/gtest.h>

#include <cstring>

#include "common/testutil.h"
#include "elf12_harness.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

using namespace elf12test;

namespace {

using bytes = std::vector<uint8_t>;

// Owns the open handle and closes it on destruction. It is handed around by unique_ptr, since a
// copied struct would close the same handle twice.
struct parsed {
  kam* abfd = nullptr;
  bytes section;  // the section's bytes in the file
  ~parsed() { close_handle(abfd); }
};

// Opens PATH and parses its ".gnu.attributes" section into the tables.
std::unique_ptr<parsed> parse_file(const fake_target& t, const std::string& path) {
  // The result is non-null even when the open fails or the section is absent. In those cases the
  // parser is not run and the section member stays empty, which is what a caller has to test for.
  auto p = std::make_unique<parsed>();
  const bytes file = vktest::read_bytes(path);
  p->abfd = open_handle(t, path);
  const auto sections = read_sections(file);
  const section_view* s = find_section(sections, ".gnu.attributes");
  if (!p->abfd || !s) return p;
  // These bytes come from a separate read of the file, not through the library, so a later
  // comparison with image_of does not depend on the library's own reading.
  p->section.assign(file.begin() + s->offset, file.begin() + s->offset + s->size);
  // The parser is called directly with a header built here. Only type, offset, size and the
  // section pointer are set from the file's values, the rest is zero.
  Elf_Internal_Shdr hdr{};
  hdr.sh_type = s->type;
  hdr.sh_offset = s->offset;
  hdr.sh_size = s->size;
  hdr.kam_section = kam_create_section_with_flags(p->abfd, ".gnu.attributes", 0x100);
  _kam_elf_parse_attributes(p->abfd, &hdr);
  return p;
}

// Asks for the size first and passes exactly that size to the writer, which aborts on a different
// one, as the last test of the suite shows.
bytes image_of(kam* abfd) {
  bytes out(kam_elf_attr_section_bytes(abfd));
  kam_elf_set_obj_attr_contents(abfd, out.data(), out.size());
  return out;
}

// A hand-made section in a relocatable file of T.
std::string hand_file(const fake_target& t, const vktest::scratch_dir& dir,
                      const std::string& name, const bytes& section) {
  const std::string path = dir.file(name);
  vktest::write_bytes(path, write_relocatable(t.is64, t.big, t.is64 ? 21 : 20,
                                              {{".gnu.attributes", 0x6ffffff5, 0, 1, section}}));
  return path;
}

// Big-endian "gnu" vendor subsection with the given sub-subsections.
bytes vendor(const std::vector<bytes>& subs, int64_t length = -1) {
  // The body starts with the vendor name and its terminating zero, four bytes in all. The length
  // word counts itself too, so one sub-subsection of 7 bytes gives 4 + 4 + 7 = 15.
  bytes body = {'g', 'n', 'u', 0};
  for (const auto& s : subs) body.insert(body.end(), s.begin(), s.end());
  // A negative length means "compute it". A given one is stored as it is while the body stays
  // whole, which lets a test declare 3 or 0x1000 over the same contents.
  const uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : body.size() + 4;
  bytes out = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Scope 1 is the whole file and 2 is a list of sections. The length covers the scope byte and the
// length word besides the attributes, so {4, 1} gives 5 + 2 = 7.
bytes sub(uint8_t scope, const bytes& attrs) {
  const uint32_t len = attrs.size() + 5;
  bytes out = {scope, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}
// The single version byte 'A' comes before the vendor subsections. With one attribute {4, 1} the
// section takes 1 + 15 = 16 bytes.
bytes section_of(const std::vector<bytes>& vendors) {
  bytes out = {'A'};
  for (const auto& v : vendors) out.insert(out.end(), v.begin(), v.end());
  return out;
}

class Attributes : public ::testing::Test {
 protected:
  void SetUp() override { reset_library(); }
  vktest::scratch_dir dir;
};

}  // namespace

// llvm-mc ".gnu_attribute" sections read into the tables and are written
// back (also after copying into another file) byte for byte.
TEST_F(Attributes, RoundTripOfToolMadeSections) {
  if (!vktest::have_program("llvm-mc")) GTEST_SKIP() << "llvm-mc not found";
  // The triples cover both byte orders and both word sizes; the section's length words follow the
  // file's byte order.
  struct {
    const char* triple;
    bool is64, big;
  } cases[] = {{"powerpc64-unknown-freebsd", true, true},
               {"powerpc64le-unknown-freebsd", true, false},
               {"powerpc-unknown-freebsd", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.triple);
    fake_target t(c.is64, c.big, c.is64 ? 21 : 20);
    const std::string path = dir.file(std::string(c.triple) + ".o");
    // 300 and 70000 do not fit in one LEB128 byte: 300 is written as AC 02 and 70000 as F0 A2 04.
    // Tags 100 and 102 add high tag numbers to the low ones.
    auto r = vktest::assemble(c.triple,
                              ".gnu_attribute 4, 1\n.gnu_attribute 8, 2\n"
                              ".gnu_attribute 12, 300\n.gnu_attribute 100, 5\n"
                              ".gnu_attribute 102, 70000\n",
                              path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = parse_file(t, path);
    ASSERT_FALSE(p->section.empty());
    EXPECT_EQ(kam_elf_attr_int_value(p->abfd, ATTR_VENDOR_STD, 4), 1u);
    EXPECT_EQ(kam_elf_attr_int_value(p->abfd, ATTR_VENDOR_STD, 12), 300u);
    EXPECT_EQ(kam_elf_attr_int_value(p->abfd, ATTR_VENDOR_STD, 102), 70000u);
    // This also covers tags 8 and 100, which are not looked up by value above.
    EXPECT_EQ(image_of(p->abfd), p->section);

    // The output is opened without an input path, so whatever its image holds must have come
    // through the copy of the tables.
    kam* out = open_handle(t, "", "out");
    _kam_elf_copy_obj_attributes(p->abfd, out);
    EXPECT_EQ(image_of(out), p->section);
    close_handle(out);
  }
}

// Hand-made sections: the cases a tool does not produce.
TEST_F(Attributes, DamagedAndUnusualSections) {
  fake_target t(true, true, 21);
  // Reads as tag 4 = 1, tag 5 = "xy", tag 100 = 7 and tag 100 = 8. Hence the expected tag4 of 1
  // and two list nodes: tag 100 goes to the linked list, and its second value does not replace the
  // first.
  const bytes file_attrs = {4, 1, 5, 'x', 'y', 0, 100, 7, 100, 8};
  // A length below 4 cannot even cover its own word and is reported. A length past the end of the
  // section is tolerated without a report, and the attribute is still read, giving 9.
  struct hand_case {
    const char* name;
    bytes section;
    const char* report;  // a text the reports must hold, or "" for none
    uint32_t tag4;
    size_t list_nodes;
  } cases[] = {
      {"only-version", {'A'}, "", 0, 0},
      {"short", {'A', 0, 0, 0}, "", 0, 0},
      {"length-3", section_of({vendor({sub(1, {4, 1})}, 3)}),
       "length-3: error: attribute section length too small: 3", 0, 0},
      {"length-cut", section_of({vendor({sub(1, {4, 9})}, 0x1000)}), "", 9, 0},
      {"section-scope-first", section_of({vendor({sub(2, {4, 3}), sub(1, file_attrs)})}), "", 1,
       2},
      {"other-vendor", section_of({vendor({}), {0, 0, 0, 13, 'f', 'o', 'o', 0, 1, 0, 0, 0, 6, 4, 2}}),
       "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before parse_file runs, or the parser's reports would be missed.
    report_capture cap;
    auto p = parse_file(t, hand_file(t, dir, c.name, c.section));
    // A case without an expected report demands complete silence, not just the absence of one
    // message.
    if (*c.report)
      EXPECT_NE(cap.text.find(c.report), std::string::npos) << cap.text;
    else
      EXPECT_EQ(cap.text, "");
    EXPECT_EQ(kam_elf_attr_int_value(p->abfd, ATTR_VENDOR_STD, 4), c.tag4);
    size_t nodes = 0;
    for (auto* n = elf_object_of(p->abfd)->other_obj_attributes[ATTR_VENDOR_STD]; n; n = n->next)
      ++nodes;
    EXPECT_EQ(nodes, c.list_nodes);
  }

  // The Tag_File attributes behind a skipped section scope are written back
  // alone; the duplicated tag 100 keeps both nodes, in order.
  auto p = parse_file(t, hand_file(t, dir, "rewrite",
                                   section_of({vendor({sub(2, {4, 3}), sub(1, file_attrs)})})));
  // Lengths are computed anew: the 10 attribute bytes make a 15-byte sub-subsection and a vendor
  // length of 23, where the input, with the 7 bytes of the section scope, had 30.
  EXPECT_EQ(image_of(p->abfd), section_of({vendor({sub(1, file_attrs)})}));
  EXPECT_STREQ(kam_elf_known_attrs(p->abfd, ATTR_VENDOR_STD)[5].string, "xy");
}

TEST_F(Attributes, TableIsMadeOnTheFirstStore) {
  // A file with no attributes carries no table: reads see zeros, and
  // neither a read nor the size of the section makes one.
  fake_target t(true, true, 21);
  kam* abfd = open_handle(t, "");
  EXPECT_EQ(elf_object_of(abfd)->known_obj_attributes, nullptr);
  EXPECT_EQ(kam_elf_attr_int_value(abfd, ATTR_VENDOR_STD, 4), 0u);
  // The result can be indexed although the table pointer is still null, so a reader needs no check
  // of its own.
  EXPECT_EQ(kam_elf_known_attrs(abfd, ATTR_VENDOR_PROC)[4].kind, 0u);
  EXPECT_EQ(kam_elf_attr_section_bytes(abfd), 0u);
  EXPECT_EQ(elf_object_of(abfd)->known_obj_attributes, nullptr);
  // The first store makes the table for both vendors.
  ASSERT_NE(kam_elf_attr_add_int(abfd, ATTR_VENDOR_STD, 4, 2), nullptr);
  ASSERT_NE(elf_object_of(abfd)->known_obj_attributes, nullptr);
  EXPECT_EQ(kam_elf_attr_int_value(abfd, ATTR_VENDOR_STD, 4), 2u);
  EXPECT_EQ(kam_elf_known_attrs(abfd, ATTR_VENDOR_PROC)[4].int_value, 0u);
  close_handle(abfd);
}

TEST_F(Attributes, AbsentValuesAreNotWritten) {
  fake_target t(false, false, 20);
  kam* abfd = open_handle(t, "");
  // A zero integer and an empty string count as absent. With nothing else stored the size is 0,
  // without even the version byte and vendor header.
  kam_elf_attr_add_int(abfd, ATTR_VENDOR_STD, 4, 0);
  kam_elf_attr_add_string(abfd, ATTR_VENDOR_STD, 5, "");
  EXPECT_EQ(kam_elf_attr_section_bytes(abfd), 0u);
  // Kind bit 4 writes an empty value; bit 8 suppresses a present one.
  elf_attr_value* v = kam_elf_attr_add_int(abfd, ATTR_VENDOR_STD, 6, 0);
  // The bit is added with |= after the store, so the kind that the store itself set is kept.
  v->kind |= ATTR_KIND_ALWAYS;
  kam_elf_attr_add_int(abfd, ATTR_VENDOR_STD, 8, 5)->kind |= ATTR_KIND_NEVER;
  // Only tag 6 is left, with value 0. Its sub-subsection is 5 + 2 = 7 bytes and the vendor length
  // 4 + 4 + 7 = 15, low byte first because the target is little-endian.
  EXPECT_EQ(image_of(abfd), (bytes{'A', 15, 0, 0, 0, 'g', 'n', 'u', 0, 1, 7, 0, 0, 0, 6, 0}));
  close_handle(abfd);
}

TEST_F(Attributes, OversizedSectionIsReported) {
  fake_target t(true, true, 21);
  const std::string path = hand_file(t, dir, "big.o", section_of({vendor({sub(1, {4, 1})})}));
  kam* abfd = open_handle(t, path);
  report_capture cap;
  Elf_Internal_Shdr hdr{};
  hdr.sh_type = 0x6ffffff5;
  hdr.sh_offset = 64;
  // The header claims 0x100000 bytes while the file holds a 16-byte section. parse_file cannot be
  // used here because it takes the size from the file.
  hdr.sh_size = 1 << 20;
  hdr.kam_section = kam_create_section_with_flags(abfd, ".gnu.attributes", 0x100);
  _kam_elf_parse_attributes(abfd, &hdr);
  EXPECT_NE(cap.text.find("big.o: error: attribute section '.gnu.attributes' too big: 0x100000"),
            std::string::npos)
      << cap.text;
  close_handle(abfd);
}

// The compatibility tag: only equal values, or a zero integer, pass.
TEST_F(Attributes, CompatibilityTag) {
  fake_target t(true, true, 21);
  // Zero passes here only against zero: 1 against 0 and 0 against 2 are both refused. A foreign
  // vendor name is refused even when both sides agree on it. A missing string is printed as empty,
  // as in '0, '.
  struct {
    uint32_t in_int;
    const char* in_str;
    uint32_t out_int;
    const char* out_str;
    bool ok;
    const char* report;
  } cases[] = {
      {0, nullptr, 0, nullptr, true, ""},
      {1, "gnu", 1, "gnu", true, ""},
      {1, "gnu", 0, nullptr, false,
       "error: in.o: object tag '1, gnu' is incompatible with tag '0, '"},
      {0, nullptr, 2, "gnu", false,
       "error: in.o: object tag '0, ' is incompatible with tag '2, gnu'"},
      {3, "acme", 3, "acme", false,
       "error: in.o: object has vendor-specific contents that must be processed by the 'acme' "
       "toolchain"},
  };
  for (const auto& c : cases) {
    kam* in = open_handle(t, "", "in.o");
    kam* out = open_handle(t, "", "out.o");
    if (c.in_str)
      kam_elf_attr_add_int_string(in, ATTR_VENDOR_STD, Tag_compatibility, c.in_int, c.in_str);
    else
      kam_elf_attr_add_int(in, ATTR_VENDOR_STD, Tag_compatibility, c.in_int);
    if (c.out_str)
      kam_elf_attr_add_int_string(out, ATTR_VENDOR_STD, Tag_compatibility, c.out_int,
                                  c.out_str);
    else
      kam_elf_attr_add_int(out, ATTR_VENDOR_STD, Tag_compatibility, c.out_int);
    kam_link_info info{};
    info.output = out;
    report_capture cap;
    EXPECT_EQ(_kam_elf_merge_attributes(in, &info), c.ok) << c.report;
    if (*c.report)
      EXPECT_EQ(cap.text, std::string(c.report) + "\n");
    else
      EXPECT_EQ(cap.text, "");
    close_handle(in);
    close_handle(out);
  }
}

// Tag 32 written with both its integer and its string.
TEST_F(Attributes, CompatibilityTagEncoding) {
  fake_target t(true, true, 21);
  kam* abfd = open_handle(t, "");
  kam_elf_attr_add_int_string(abfd, ATTR_VENDOR_STD, Tag_compatibility, 1, "gnu");
  EXPECT_EQ(_kam_elf_obj_attrs_arg_type(abfd, ATTR_VENDOR_STD, 32), 3u);
  EXPECT_EQ(image_of(abfd),
            section_of({vendor({sub(1, {32, 1, 'g', 'n', 'u', 0})})}));
  close_handle(abfd);
}

// A writer given another size than the image's stops before writing.
TEST_F(Attributes, WriterRefusesAWrongSize) {
  // In this style GoogleTest runs the test again from its start in a new process, so the setup
  // above EXPECT_DEATH is executed there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_target t(true, true, 21);
  kam* abfd = open_handle(t, "");
  kam_elf_attr_add_int(abfd, ATTR_VENDOR_STD, 4, 1);
  const kam_size_type size = kam_elf_attr_section_bytes(abfd);
  // 16 is 1 version byte, 4 + 4 for the vendor's length and name, and 5 + 2 for the attribute. The
  // assertion also keeps size - 1 below from wrapping round.
  ASSERT_EQ(size, 16u);
  bytes buf(size - 1);
  EXPECT_DEATH(kam_elf_set_obj_attr_contents(abfd, buf.data(), buf.size()), "internal error");
  close_handle(abfd);
}
