// Program-property notes: reading notes made by llvm-mc, merging a link's
// inputs into the carrier's list, writing the note back for llvm-readelf.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "elf12_harness.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_properties.h"
#include "objfile/format.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "common/testutil.h"

using namespace elf12test;

namespace {

// Tests how the library reads, merges, writes and converts GNU program-property notes. Notes are
// described as lists of entries, turned into assembly, assembled with llvm-mc and read into a
// handle; the handles are then chained as the inputs of a link and merged. The checks look at the
// resulting property list, the map text, the link settings and the bytes of the note. The map
// callback writes through one global pointer, so only one link fixture may be alive at a time, and
// its inputs must stay alive while it is used.
struct entry {
  uint32_t type;
  uint32_t size;
  uint64_t value;
};

// Assembly for one property note with ENTRIES (each padded to the class's
// alignment).
std::string note_asm(bool is64, const std::vector<std::vector<entry>>& notes) {
  // This is a power of two for .p2align: 3 gives 8-byte alignment for ELF64, 2 gives 4-byte
  // alignment for ELF32.
  const int align = is64 ? 3 : 2;
  std::string s = ".section .note.gnu.property,\"a\",@note\n";
  // Each note uses two numeric labels, one at the start and one at the end of its descriptor: 1
  // and 2 for the first note, 3 and 4 for the second.
  int label = 1;
  for (const auto& entries : notes) {
    // The header holds the name size 4, the descriptor size, type 5 and the name with its
    // terminator. The size is left to the assembler as a label difference, "2f-1f" for the first
    // note.
    s += ".p2align " + std::to_string(align) + "\n.long 4\n.long " + std::to_string(label + 1) +
         "f-" + std::to_string(label) + "f\n.long 5\n.asciz \"GNU\"\n" + std::to_string(label) +
         ":\n";
    for (const auto& e : entries) {
      s += ".long " + std::to_string(e.type) + "\n.long " + std::to_string(e.size) + "\n";
      // The size chooses the data written: 4 or 8 bytes of value, or 12 zero bytes that ignore the
      // value. With another size, 0 included, the entry has no data, which allows entries with a
      // deliberately wrong or empty payload.
      if (e.size == 4) s += ".long " + std::to_string(e.value) + "\n";
      if (e.size == 8) s += ".quad " + std::to_string(e.value) + "\n";
      if (e.size == 12) s += ".long 0\n.long 0\n.long 0\n";
      s += ".p2align " + std::to_string(align) + "\n";
    }
    // The end label follows the last padding, so the descriptor size includes it. In ELF64 a
    // single 4-byte property gives 8 + 4 bytes padded to 16.
    s += std::to_string(label + 1) + ":\n";
    label += 2;
  }
  return s;
}

std::string triple(bool is64, bool big) {
  if (is64) return big ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd";
  return big ? "powerpc-unknown-freebsd" : "powerpcle-unknown-freebsd";
}

// Reads n bytes, at most 8, in the given order: bytes 12 34 give 0x1234 big-endian and 0x3412
// little-endian.
uint64_t load(const uint8_t* p, int n, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = big ? (v << 8) | p[i] : v | (uint64_t{p[i]} << (8 * i));
  return v;
}

// An input: a handle over an llvm-mc object whose property notes were read
// the way the note walker hands them over.
struct input {
  kam* abfd = nullptr;
  // The note records point into this buffer, so it is kept together with the handle.
  std::vector<uint8_t> bytes;
  bool ok = true;  // every note read without failure
  // The input owns its handle, so it is passed around by unique_ptr or plain pointer; a copy would
  // close the handle twice.
  ~input() { close_handle(abfd); }
};

// Assembles the text, opens a handle on the object and passes each property note to the reader. A
// refused note is recorded in ok and is not a test failure here, since some tests expect the
// refusal.
std::unique_ptr<input> make_input(const fake_target& t, const vktest::scratch_dir& dir,
                                  const std::string& name, const std::string& text) {
  auto in = std::make_unique<input>();
  const std::string path = dir.file(name);
  auto r = vktest::assemble(triple(t.is64, t.big), text, path);
  EXPECT_EQ(r.status, 0) << r.err;
  in->bytes = vktest::read_bytes(path);
  in->abfd = open_handle(t, path);
  EXPECT_NE(in->abfd, nullptr);
  auto sections = read_sections(in->bytes);
  const section_view* note = find_section(sections, ".note.gnu.property");
  // An object without a property note is a valid input: it keeps ok true and gets no note section.
  if (!note) return in;
  // The section is made by hand because the merging code and the checks look it up in the handle
  // by name.
  kam_create_section_with_flags(in->abfd, ".note.gnu.property", 0x10b);
  const int align = t.is64 ? 8 : 4;
  uint64_t pos = note->offset;
  const uint64_t end = note->offset + note->size;
  // A note needs its full 12-byte header before the end of the section; a shorter rest is ignored.
  while (pos + 12 <= end) {
    const uint8_t* p = &in->bytes[pos];
    elf_note_record rec{};
    rec.name_size = load(p, 4, t.big);
    rec.desc_size = load(p + 4, 4, t.big);
    rec.type = load(p + 8, 4, t.big);
    rec.name = reinterpret_cast<const char*>(p + 12);
    // The descriptor starts after the header and name, rounded up to the class alignment. With a
    // 4-byte name that is 12 + 4 = 16, which is already a multiple of both 4 and 8.
    const uint64_t desc = pos + (12 + rec.name_size + align - 1) / align * align;
    rec.desc = reinterpret_cast<const char*>(&in->bytes[desc]);
    // Reading stops at the first refused note, so later notes in the section are not tried.
    if (!_kam_elf_read_property_note(in->abfd, &rec)) {
      in->ok = false;
      break;
    }
    // The next note starts after the padded descriptor: a size of 12 advances by 16 in ELF64 and
    // by 12 in ELF32.
    pos = desc + (rec.desc_size + align - 1) / align * align;
  }
  return in;
}

// Points to the map buffer of the live link_fixture. The callback has no argument for its own
// data, so the buffer is reached through this global; when it is null the text is dropped.
std::string* map_text = nullptr;
void capture_map(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (map_text) *map_text += format_map(format, ap);
  va_end(ap);
}
// Ends the test program if the library reports an error through the link callbacks. Only the
// format string is printed, without its arguments.
void fatal_error(const char* format, ...) {
  fprintf(stderr, "%s", format);
  abort();
}
// Slots not set here stay null. The table has static storage because each fixture stores a pointer
// to it.
const kam_link_callback_table callbacks = [] {
  kam_link_callback_table t{};
  t.print_map = capture_map;
  t.print_error = fatal_error;
  return t;
}();

// Sets up the link state for a list of inputs. It owns the output handle but not the inputs, so
// the same input can be linked again by a later fixture.
struct link_fixture {
  kam_link_info info{};
  kam* output = nullptr;
  std::string map;
  explicit link_fixture(const fake_target& t, std::vector<input*> inputs) {
    output = open_handle(t, "", "out");
    info.output = output;
    info.callbacks = &callbacks;
    // Here -1 means undecided, so a test can see whether merging the properties settled these two.
    info.indirect_external_access = -1;
    info.protected_copy_mode = -1;
    // Each input's link_data names the next and the last gets null. Since every link is written
    // anew, a chain left by an earlier fixture is replaced.
    for (size_t i = 0; i < inputs.size(); ++i)
      inputs[i]->abfd->link_data = i + 1 < inputs.size() ? inputs[i + 1]->abfd : nullptr;
    info.inputs = inputs.empty() ? nullptr : inputs[0]->abfd;
    // Redirects the map callback to this fixture until its destructor clears the pointer.
    map_text = &map;
  }
  ~link_fixture() {
    map_text = nullptr;
    close_handle(output);
  }
};

std::vector<std::pair<uint32_t, uint64_t>> list_of(kam* abfd) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  // Entries marked as removed stay in the list, so they are skipped here to show only what still
  // counts.
  for (elf_property_list* p = elf_object_of(abfd)->properties; p; p = p->next)
    if (p->property.kind != PROPERTY_REMOVED) out.emplace_back(p->property.type, p->property.value);
  return out;
}

using plist = std::vector<std::pair<uint32_t, uint64_t>>;

struct layout {
  bool is64;
  bool big;
};

class PropertyMerge : public ::testing::TestWithParam<layout> {
 protected:
  void SetUp() override {
    // Resets the library before each test, so that one test's state does not reach the next.
    reset_library();
    if (!vktest::have_program("llvm-mc")) GTEST_SKIP() << "llvm-mc not found";
  }
};

}  // namespace

// Stack size, AND and OR ranges and 1_NEEDED merge by the rules of their
// types; the note written back decodes with llvm-readelf.
TEST_P(PropertyMerge, MergesAndWritesBack) {
  const layout l = GetParam();
  fake_target t(l.is64, l.big, l.is64 ? 21 : 20);
  vktest::scratch_dir dir;
  const uint32_t ss = l.is64 ? 8 : 4;
  // Both inputs have type 1 and 0xb0000001; the other types are in one input only. This covers the
  // larger stack size, 3 AND 1 = 1, an AND type missing from b, OR types found on one side, and an
  // OR type whose value is 0.
  auto a = make_input(t, dir, "a.o",
                      note_asm(l.is64, {{{1, ss, 0x1000},
                                         {0xb0000001, 4, 3},
                                         {0xb0000002, 4, 1},
                                         {0xb0008000, 4, 1}}}));
  auto b = make_input(t, dir, "b.o",
                      note_asm(l.is64, {{{1, ss, 0x2000},
                                         {0xb0000001, 4, 1},
                                         {0xb0008001, 4, 4},
                                         {0xb0008002, 4, 0}}}));
  ASSERT_TRUE(a->ok && b->ok);
  // Reading a's note is enough to set both marks, because its 0xb0008000 entry has the value 1.
  EXPECT_TRUE(elf_indirect_extern_access(a->abfd));
  EXPECT_TRUE(elf_no_copy_on_protected(a->abfd));

  link_fixture fx(t, {a.get(), b.get()});
  // The first input with properties carries the merged list and is the one returned.
  EXPECT_EQ(_kam_elf_link_gather_properties(&fx.info), a->abfd);
  // The AND type missing from b is gone and so is the OR type with value 0. The OR types with a
  // value are kept though only one input has them.
  EXPECT_EQ(list_of(a->abfd), (plist{{1, 0x2000}, {0xb0000001, 1}, {0xb0008000, 1},
                                     {0xb0008001, 4}}));
  // Types 0xb0008000 and 0xb0008001 have no line here, although they are in the final list: the
  // map names only values that were updated or removed.
  EXPECT_EQ(fx.map,
            "\nMerging program properties\n\n"
            "Updated property 1 (0x2000) to merge a.o (0x1000) and b.o (0x2000)\n"
            "Updated property b0000001 (0x1) to merge a.o (0x3) and b.o (0x1)\n"
            "Removed property b0000002 to merge a.o (0x1) and b.o (not found)\n"
            "Removed property b0008002 to merge a.o (not found) and b.o (0x0)\n")
      << fx.map;
  // 1_NEEDED asked for indirect access: the undecided setting is now on.
  EXPECT_EQ(fx.info.indirect_external_access, 1);
  EXPECT_EQ(fx.info.no_copy_relocs, 2);
  EXPECT_EQ(fx.info.protected_copy_mode, 0);
  asection* note = kam_find_section(a->abfd, ".note.gnu.property");
  ASSERT_NE(note, nullptr);
  // The header and name take 16 bytes. In ELF64 the stack size takes 8 + 8 and each 4-byte
  // property is padded from 12 to 16, 80 bytes in all. In ELF32 every entry takes 12 bytes, 64 in
  // all.
  const uint64_t expect_size = l.is64 ? 16 + 16 + 3 * 16 : 16 + 12 + 3 * 12;
  ASSERT_EQ(note->size, expect_size);
  ASSERT_NE(fx.info.property_needed_1_word, nullptr);
  EXPECT_EQ(load(fx.info.property_needed_1_word, 4, l.big), 1u);
  // b's note leaves the output.
  EXPECT_EQ(kam_find_section(b->abfd, ".note.gnu.property")->output_section, kam_abs_section());

  // The merged note exists only in memory, so it is wrapped in a small object file that
  // llvm-readelf can open.
  std::vector<uint8_t> bytes(note->contents, note->contents + note->size);
  const std::string out = dir.file("out.o");
  vktest::write_bytes(out, write_relocatable(l.is64, l.big, l.is64 ? 21 : 20,
                                             {{".note.gnu.property", 7, 2, ss, bytes}}));
  auto r = vktest::run({"llvm-readelf", "-n", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("stack size: 0x2000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<application-specific type 0xb0000001>\n"
                       "    <application-specific type 0xb0008000>\n"
                       "    <application-specific type 0xb0008001>"),
            std::string::npos)
      << r.out;
  // A property removed by the merge must not appear in the written note either.
  EXPECT_EQ(r.out.find("0xb0000002"), std::string::npos) << r.out;
}

// The carrier's own re-reading: written entries read back as they were.
TEST_P(PropertyMerge, WrittenNoteReadsBack) {
  const layout l = GetParam();
  fake_target t(l.is64, l.big, 21);
  kam* abfd = open_handle(t, "");
  const uint32_t align = l.is64 ? 8 : 4;
  // The entries are requested out of order on purpose; the list read back below is sorted by type.
  _kam_elf_get_property(abfd, 0xb0008000, 4)->value = 5;
  _kam_elf_get_property(abfd, 1, align)->value = 0x12345678;
  // A property without data takes only its 8-byte type and size and reads back with the value 0.
  _kam_elf_get_property(abfd, 2, 0);
  // These entries were made directly and not parsed from a note, so their kind is set by hand
  // before writing.
  for (auto* p = elf_object_of(abfd)->properties; p; p = p->next)
    p->property.kind = PROPERTY_NUMBER;
  kam* other = open_handle(t, "");
  const uint32_t size = _kam_elf_property_note_bytes(abfd, other);
  std::vector<kam_byte> buf(size);
  elf_write_gnu_properties(nullptr, abfd, buf.data(), elf_object_of(abfd)->properties, size,
                           align);
  elf_note_record rec{};
  // The record is built by hand, without the note walker. The first 16 bytes are the header and
  // name, so the descriptor is the rest of the buffer.
  rec.desc_size = size - 16;
  rec.type = 5;
  rec.desc = reinterpret_cast<const char*>(buf.data() + 16);
  ASSERT_TRUE(_kam_elf_read_property_note(other, &rec));
  EXPECT_EQ(list_of(other), (plist{{1, 0x12345678}, {2, 0}, {0xb0008000, 5}}));
  // The value 5 has its lowest bit set, so reading the note turns on both marks in the second
  // handle.
  EXPECT_TRUE(elf_no_copy_on_protected(other));
  EXPECT_TRUE(elf_indirect_extern_access(other));
  close_handle(abfd);
  close_handle(other);
}

INSTANTIATE_TEST_SUITE_P(Classes, PropertyMerge,
                         ::testing::Values(layout{true, true}, layout{false, true},
                                           layout{true, false}, layout{false, false}),
                         [](const auto& info) {
                           // The names, such as elf64_big, have to be unique and may hold only
                           // letters, digits and underscores.
                           return std::string(info.param.is64 ? "elf64" : "elf32") +
                                  (info.param.big ? "_big" : "_little");
                         });

namespace {

// For tests with a fixed class and byte order. GoogleTest makes a new fixture object for each
// test, so each gets its own scratch directory.
class PropertyEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library();
    if (!vktest::have_program("llvm-mc")) GTEST_SKIP() << "llvm-mc not found";
  }
  vktest::scratch_dir dir;
};

}  // namespace

// A descriptor that is not a multiple of the class alignment is refused in
// ELF64 and accepted in ELF32; a damaged entry empties the whole list.
TEST_F(PropertyEdges, DescriptorSizesAndCorruptEntries) {
  fake_target t64(true, true, 21), t32(false, true, 20);
  {
    report_capture cap;
    // One AND entry (8 + 4 bytes) without padding: a 12-byte descriptor.
    const std::string text =
        ".section .note.gnu.property,\"a\",@note\n.p2align 2\n.long 4\n.long 12\n.long 5\n"
        ".asciz \"GNU\"\n.long 0xb0000001\n.long 4\n.long 1\n";
    // The same text is read for both classes. 12 is not a multiple of 8, so ELF64 refuses it and
    // keeps no properties.
    auto a = make_input(t64, dir, "a64.o", text);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(elf_object_of(a->abfd)->properties, nullptr);
    EXPECT_NE(cap.text.find("a64.o: corrupt GNU_PROPERTY_TYPE (5) size: 0xc"), std::string::npos)
        << cap.text;
    // 12 is a multiple of 4, so the same descriptor is complete in ELF32 and its entry is kept.
    auto b = make_input(t32, dir, "b32.o", text);
    EXPECT_TRUE(b->ok);
    EXPECT_EQ(list_of(b->abfd), (plist{{0xb0000001, 1}}));
  }
  {
    report_capture cap;
    // A good note, then a note whose stack size has the wrong length.
    auto a = make_input(t64, dir, "c.o",
                        note_asm(true, {{{0xb0000001, 4, 1}}, {{1, 4, 0x10}}}));
    EXPECT_FALSE(a->ok);
    // The entry of the first note was read without trouble, yet it is dropped along with the
    // damaged second one.
    EXPECT_EQ(elf_object_of(a->abfd)->properties, nullptr);
    EXPECT_NE(cap.text.find("c.o: corrupt stack size: 0x4"), std::string::npos) << cap.text;
  }
  {
    report_capture cap;
    // A property in the AND range holds 4 bytes, so a size of 8 is reported as corrupt.
    auto a = make_input(t64, dir, "d.o", note_asm(true, {{{0xb0000001, 8, 1}}}));
    EXPECT_FALSE(a->ok);
    EXPECT_NE(cap.text.find("error: "), std::string::npos);
    EXPECT_NE(cap.text.find("d.o: <corrupt property (0xb0000001) size: 0x8>"),
              std::string::npos)
        << cap.text;
    // Unknown types are passed over with a warning, the rest is kept.
    auto e = make_input(t64, dir, "e.o",
                        note_asm(true, {{{4, 4, 7}, {0xb0000001, 4, 2}, {0xe0000000, 4, 1}}}));
    EXPECT_TRUE(e->ok);
    EXPECT_EQ(list_of(e->abfd), (plist{{0xb0000001, 2}}));
    EXPECT_NE(cap.text.find("e.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x4"),
              std::string::npos);
    EXPECT_NE(cap.text.find("e.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000000"),
              std::string::npos)
        << cap.text;
  }
}

// Entries of one type in one file accumulate by OR; across files the AND
// rule applies.  An input of another machine contributes an empty list.
TEST_F(PropertyEdges, WithinFileOrAcrossFilesAnd) {
  fake_target t(true, true, 21), other(true, true, 20);
  auto a = make_input(t, dir, "a.o",
                      note_asm(true, {{{0xb0000001, 4, 1}}, {{0xb0000001, 4, 2}}}));
  // Two notes in one file give 1 OR 2 = 3.
  EXPECT_EQ(list_of(a->abfd), (plist{{0xb0000001, 3}}));
  auto b = make_input(t, dir, "b.o", note_asm(true, {{{0xb0000001, 4, 1}}}));
  {
    // The inner scope ends this fixture before the next one is made, because both use the same
    // global map pointer.
    link_fixture fx(t, {a.get(), b.get()});
    EXPECT_EQ(_kam_elf_link_gather_properties(&fx.info), a->abfd);
    // Across the files the rule is AND, so 3 AND 1 = 1. The result replaces a's own value, and the
    // second link below starts from it.
    EXPECT_EQ(list_of(a->abfd), (plist{{0xb0000001, 1}}));
  }
  auto c = make_input(other, dir, "c.o", note_asm(true, {{{0xb0000001, 4, 1}}}));
  // Links a again, now followed by c, so b is no longer in the chain.
  link_fixture fx(t, {a.get(), c.get()});
  // The list empties: nothing is written and the carrier's note leaves.
  EXPECT_EQ(_kam_elf_link_gather_properties(&fx.info), nullptr);
  EXPECT_EQ(list_of(a->abfd), plist{});
  // The map shows 0x1 for a.o and not the 0x3 first read, because the earlier merge changed a's
  // list.
  EXPECT_NE(fx.map.find("Removed property b0000001 to merge a.o (0x1) and c.o (not found)"),
            std::string::npos)
      << fx.map;
  EXPECT_EQ(kam_find_section(a->abfd, ".note.gnu.property")->output_section,
            kam_abs_section());
  EXPECT_EQ(kam_find_section(c->abfd, ".note.gnu.property")->output_section,
            kam_abs_section());
}

// "-z stack-size=" raises the merged stack size; "-z memory-seal" without
// any note gives the last eligible input a note holding only type 3.
TEST_F(PropertyEdges, LinkSettings) {
  fake_target t(true, true, 21);
  auto a = make_input(t, dir, "a.o", note_asm(true, {{{1, 8, 0x1000}}}));
  auto b = make_input(t, dir, "b.o", note_asm(true, {{{1, 8, 0x2000}}}));
  {
    link_fixture fx(t, {a.get(), b.get()});
    // The setting has to be made before the properties are gathered. The notes alone would merge
    // to 0x2000, and the larger 0x8000 wins.
    fx.info.stack_size = 0x8000;
    ASSERT_EQ(_kam_elf_link_gather_properties(&fx.info), a->abfd);
    EXPECT_EQ(list_of(a->abfd), (plist{{1, 0x8000}}));
  }
  auto c = make_input(t, dir, "c.o", ".text\nnop\n");
  auto d = make_input(t, dir, "d.o", ".text\nnop\n");
  link_fixture fx(t, {c.get(), d.get()});
  fx.info.memory_seal = 1;
  // Neither input has a note, so one is created in d, the last input, whereas a link with notes
  // uses the first input that has them.
  ASSERT_EQ(_kam_elf_link_gather_properties(&fx.info), d->abfd);
  asection* sec = kam_find_section(d->abfd, ".note.gnu.property");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->flags, 0x412bu);
  EXPECT_EQ(sec->alignment_power, 3u);
  EXPECT_EQ(elf_section_of(sec)->this_hdr.sh_type, 7u);
  // The 24 bytes are a 12-byte header, the 4-byte name and one 8-byte entry with no data.
  ASSERT_EQ(sec->size, 24u);
  EXPECT_EQ(load(sec->contents + 4, 4, true), 8u);   // descriptor size
  EXPECT_EQ(load(sec->contents + 16, 4, true), 3u);  // type 3, no data
  EXPECT_EQ(load(sec->contents + 20, 4, true), 0u);
}

// Re-encoding for a copy into the other class grows the buffer when needed.
TEST_F(PropertyEdges, RewriteForOtherClass) {
  fake_target t32(false, true, 20), t64(true, true, 21);
  // In ELF32 both entries take 12 bytes; in ELF64 the first needs 8 bytes of data and the second 4
  // bytes of padding, so each takes 16.
  auto a = make_input(t32, dir, "a.o", note_asm(false, {{{1, 4, 0x1234}, {0xb0008000, 4, 1}}}));
  kam* out = open_handle(t64, "", "out");
  asection* isec = kam_find_section(a->abfd, ".note.gnu.property");
  asection* osec = kam_create_section_with_flags(out, ".note.gnu.property", 0x10b);
  isec->output_section = osec;
  isec->size = 16 + 12 + 12;
  osec->size = _kam_elf_property_note_bytes(a->abfd, out);
  EXPECT_EQ(osec->size, 16u + 16 + 16);
  // The buffer comes from malloc and is passed by address because the rewrite may replace it.
  // Whatever pointer comes back is freed below.
  auto* buf = static_cast<kam_byte*>(malloc(isec->size));
  kam_size_type size = 0;
  ASSERT_TRUE(_kam_elf_rewrite_property_note(a->abfd, isec, out, &buf, &size));
  // The input note takes 40 bytes and the rewritten one 48, so the first buffer was too small.
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(osec->alignment_power, 3u);
  // The first entry starts at offset 16 with its type, followed by the size at 20 and the value at
  // 24. The second entry follows at 32.
  EXPECT_EQ(load(buf + 20, 4, true), 8u);        // stack size widened to 8 bytes
  EXPECT_EQ(load(buf + 24, 8, true), 0x1234u);
  EXPECT_EQ(load(buf + 32, 4, true), 0xb0008000u);
  free(buf);
  close_handle(out);
}

// Through recognition: the note walker hands the notes of an llvm-mc object
// to the reader, and the attribute section is parsed, in both classes.
TEST_F(PropertyEdges, ReadThroughRecognition) {
  struct {
    bool is64;
    const char* target;
  } cases[] = {{true, "elf64-powerpc"}, {false, "elf32-powerpc"}};
  for (const auto& c : cases) {
    // Adds the target name to any failure message, so it is clear which class failed.
    SCOPED_TRACE(c.target);
    const std::string path = dir.file(std::string(c.target) + ".o");
    auto r = vktest::assemble(
        triple(c.is64, true),
        note_asm(c.is64, {{{1, c.is64 ? 8u : 4u, 0x3000}, {0xb0008000, 4, 1}}}) +
            ".gnu_attribute 4, 2\n",
        path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Here the library finds and reads the notes itself during recognition, in contrast to
    // make_input, which passes them to the reader one at a time.
    kam* abfd = kam_open_for_reading(path.c_str(), c.target);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_object)) << kam_error_text(kam_current_error());
    EXPECT_EQ(list_of(abfd), (plist{{1, 0x3000}, {0xb0008000, 1}}));
    EXPECT_TRUE(elf_indirect_extern_access(abfd));
    // The assembly sets attribute 4 to 2, so this shows that the attribute section was parsed as
    // well as the note.
    EXPECT_EQ(kam_elf_attr_int_value(abfd, ATTR_VENDOR_STD, 4), 2u);
    kam_close_after_done(abfd);
  }
}
