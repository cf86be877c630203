// Damaged ELF headers: each case gives its diagnostic and neither crashes
// nor reads out of bounds (the suite runs under the sanitizers).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/elf_patch.h"
#include "elf_test_util.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

using vktest::elf_patch;
using vktest::ehdr_field;
using vktest::shdr_field;

// recognised is whether the open must succeed, which is separate from whether something is
// reported: some damage is reported and the file still read, and some makes the open fail with no
// report expected. report is matched as a substring.
struct corrupt_case {
  const char* label;
  std::function<void(elf_patch&)> patch;
  bool recognised;
  const char* report;  // expected in the reports; "" for none
  const char* target = nullptr;  // the target named when opening, if any
};

// Index 0 is the null header, so a real section is always above it. EXPECT is used because a
// function that returns a value cannot contain ASSERT; a failed lookup still fails the running
// test.
int must_find(const elf_patch& p, const char* name) {
  int i = p.find(name);
  EXPECT_GT(i, 0) << name;
  return i;
}

// Appends COUNT string-table headers, each linking to the one before it.
void string_table_chain(elf_patch& p, unsigned count) {
  unsigned first = p.grow_section_table(count);
  for (unsigned k = first; k < first + count; k++) {
    p.set(k, shdr_field::type, SHT_STRTAB);
    p.set(k, shdr_field::offset, 0);
    p.set(k, shdr_field::size, 1);
    // The first header links to 0, so the chain does end and holds no loop. Its case nevertheless
    // expects the loop diagnostic: a chain this long must be refused in the same way.
    p.set(k, shdr_field::link, k == first ? 0 : k - 1);
  }
}

// The note claims a descriptor of 0x1000 bytes, but only the 4 bytes of the last .long follow the
// name. Its type 3 and name "GNU" are those of a build ID, so only the size keeps it from being
// taken.
const char* const kNoteSource = R"(
.section .text,"ax",@progbits
nop
.section .note.bad,"a",@note
.balign 4
.long 4
.long 0x1000
.long 3
.asciz "GNU"
.long 1
)";

const std::vector<corrupt_case>& cases() {
  static const std::vector<corrupt_case> table = {
      {"e_shoff past the end", [](elf_patch& p) { p.set(ehdr_field::shoff, p.bytes().size() + 64); },
       false, ""},
      {"e_shoff inside the ELF header", [](elf_patch& p) { p.set(ehdr_field::shoff, 8); }, false, ""},
      // The table's last header cut short: the file's view does not hold
      // the table, and the read of its end fails.
      {"section header table cut short at its end",
       [](elf_patch& p) {
         // 64 is the size of a 64-bit section header, which fits because the base object is
         // powerpc64. Dropping 10 bytes leaves 54 of the last header.
         const uint64_t end = p.get(ehdr_field::shoff) + uint64_t{p.section_count()} * 64;
         ASSERT_LE(end, p.bytes().size());
         p.bytes().resize(end - 10);
       },
       false, ""},
      {"e_shentsize wrong", [](elf_patch& p) { p.set(ehdr_field::shentsize, 40); }, false, ""},
      {"e_shnum escape with size 0",
       [](elf_patch& p) {
         // A zero e_shnum means that the real count is in sh_size of header 0. With that zero as
         // well, there is no count at all.
         p.set(ehdr_field::shnum, 0);
         p.set(0, shdr_field::size, 0);
       },
       false, ""},
      {"e_shnum escape beyond the file",
       [](elf_patch& p) {
         // 70,000 headers of 64 bytes need 4,480,000 bytes, far more than this small object holds.
         p.set(ehdr_field::shnum, 0);
         p.set(0, shdr_field::size, 70000);
       },
       false, ""},
      {"e_shnum escape too large",
       [](elf_patch& p) {
         // This count times 64 does not fit in 32 bits, so the table's size has to be worked out
         // or refused without wrapping.
         p.set(ehdr_field::shnum, 0);
         p.set(0, shdr_field::size, 0xffffff00u);
       },
       false, ""},
      {"e_shstrndx escape out of range",
       [](elf_patch& p) {
         // 0xffff is the escape that sends the reader to sh_link of header 0 for the real string
         // table index, which here is beyond the table.
         p.set(ehdr_field::shstrndx, 0xffff);
         p.set(0, shdr_field::link, 9999);
       },
       true, "has a corrupt string table index"},
      {"e_shstrndx names a non-string section",
       [](elf_patch& p) { p.set(ehdr_field::shstrndx, must_find(p, ".text")); }, true,
       "has a corrupt string table index"},
      {"sh_link equal to the section count",
       [](elf_patch& p) { p.set(must_find(p, ".text"), shdr_field::link, p.section_count()); },
       false, ""},
      {"sh_info out of range in a relocation section",
       [](elf_patch& p) { p.set(must_find(p, ".rela.text"), shdr_field::info, 5000); }, false, ""},
      // Relocation headers off the usual path: each is taken as before.
      {"relocation entry size wrong",
       [](elf_patch& p) { p.set(must_find(p, ".rela.text"), shdr_field::entsize, 16); }, false, ""},
      {"relocations linked to no symbol table",
       [](elf_patch& p) { p.set(must_find(p, ".rela.text"), shdr_field::link, 0); }, true, ""},
      {"second relocation header for one section",
       [](elf_patch& p) {
         // The copy keeps sh_info, so both headers claim to relocate .text. The second must be
         // ignored with a report and the file still read.
         const int r = must_find(p, ".rela.text");
         const unsigned k = p.grow_section_table(1);
         for (shdr_field f : {shdr_field::name, shdr_field::type, shdr_field::flags,
                              shdr_field::offset, shdr_field::size, shdr_field::link,
                              shdr_field::info, shdr_field::addralign, shdr_field::entsize})
           p.set(k, f, p.get(r, f));
       },
       true, "secondary relocation section '.rela.text' for section .text found - ignoring"},
      {"sh_info out of range with SHF_INFO_LINK",
       [](elf_patch& p) {
         // SHF_INFO_LINK declares that sh_info holds a section index, which is what makes the huge
         // value wrong in a section that is not a relocation section.
         int t = must_find(p, ".text");
         p.set(t, shdr_field::flags, p.get(t, shdr_field::flags) | SHF_INFO_LINK);
         p.set(t, shdr_field::info, 0x7fffffff);
       },
       false, ""},
      {"string table without terminator",
       [](elf_patch& p) {
         // Overwrites the table's last byte, which should be the null that ends its final name.
         // The report is expected, but the file is still recognised.
         unsigned s = static_cast<unsigned>(p.get(ehdr_field::shstrndx));
         uint64_t end = p.get(s, shdr_field::offset) + p.get(s, shdr_field::size);
         p.bytes()[end - 1] = 'x';
       },
       true, "string table ["},
      {"section name offset past the table",
       [](elf_patch& p) { p.set(must_find(p, ".text"), shdr_field::name, 0x100000); }, false,
       "invalid string offset 1048576 >="},
      {"section extending past the end",
       [](elf_patch& p) { p.set(must_find(p, ".text"), shdr_field::size, 0x10000000); }, true,
       "has a section extending past end of file"},
      {"symbol table with a wrong entry size",
       [](elf_patch& p) { p.set(must_find(p, ".symtab"), shdr_field::entsize, 7); }, false, ""},
      {"unknown section type",
       [](elf_patch& p) { p.set(must_find(p, ".text"), shdr_field::type, 0x7000abcd); }, false,
       "unknown type [0x7000abcd] section `.text'", "elf64-powerpc-freebsd"},
      // The generic vector takes any machine's processor-specific sections.
      {"processor-specific section type, generic vector",
       [](elf_patch& p) { p.set(must_find(p, ".text"), shdr_field::type, 0x7000abcd); }, true, "",
       "elf64-big"},
      {"two string tables linking to each other",
       [](elf_patch& p) {
         // Neither of the two headers can be finished before the other, so following the links
         // must stop with the diagnostic rather than recurse for ever.
         unsigned first = p.grow_section_table(2);
         for (unsigned k = first; k < first + 2; k++) {
           p.set(k, shdr_field::type, SHT_STRTAB);
           p.set(k, shdr_field::size, 1);
         }
         p.set(first, shdr_field::link, first + 1);
         p.set(first + 1, shdr_field::link, first);
       },
       false, "loop in section dependencies detected"},
      {"string-table link chain of 100,000 headers",
       [](elf_patch& p) { string_table_chain(p, 100000); }, false,
       "loop in section dependencies detected"},
  };
  return table;
}

TEST(ElfCorrupt, HeaderTable) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  std::string base = dir.file("base.o");
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1",
                              "extern int g(int);\nint f(int a) { return g(a) + 1; }\n", base)
                .status,
            0);
  for (const corrupt_case& c : cases()) {
    SCOPED_TRACE(c.label);
    // Each case patches a fresh copy of the base object, so damage never adds up from one case to
    // the next.
    elf_patch p = elf_patch::load(base);
    c.patch(p);
    std::string bad = dir.file("bad.o");
    p.save(bad);
    // Made before the open so that it catches the reports of recognition, and made anew for each
    // case so that no earlier text can satisfy the search.
    elftest::report_capture reports;
    bool ok;
    // A handle comes back even when the file is not recognised, with the outcome in ok. That is
    // why failing cases also reach close_file.
    kam* abfd = elftest::open_object(bad, &ok, 0, c.target);
    ASSERT_NE(abfd, nullptr);
    EXPECT_EQ(ok, c.recognised) << reports.text;
    // An empty report means that the text is not examined; such a case does not fail if something
    // is reported.
    if (c.report[0] != '\0') {
      EXPECT_NE(reports.text.find(c.report), std::string::npos) << reports.text;
    }
    if (ok) {
      // Reading every section either works or fails cleanly.
      for (asection* s = abfd->sections; s != nullptr; s = s->next) {
        kam_byte* buf = nullptr;
        // The result is not asserted, because damaged sections may well fail here, such as .text
        // with a size of 0x10000000. What counts is that the read stays within bounds.
        if (kam_malloc_and_get_section(abfd, s, &buf)) free(buf);
      }
    }
    elftest::close_file(abfd);
  }
}

// A note whose descriptor size runs past its section is skipped; the file
// is still read.
TEST(ElfCorrupt, NoteSizesPastTheEnd) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  std::string obj = dir.file("note.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1", kNoteSource, obj).status, 0);
  bool ok;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_NE(abfd, nullptr);
  EXPECT_TRUE(ok);
  // Still null although the note has the name and type of a build ID, so the oversized descriptor
  // was not taken.
  EXPECT_EQ(abfd->build_id, nullptr);
  elftest::close_file(abfd);
}

// The note walker on hand-made buffers.
TEST(ElfCorrupt, NoteWalker) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  std::string obj = dir.file("n.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1", ".text\nnop\n", obj).status, 0);
  bool ok;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_TRUE(ok);
  // The sizes are written as given and not derived from the strings, so a case can claim more than
  // it holds. Name and descriptor are each padded to 4 bytes; the 12-byte header keeps the total
  // in step with that.
  auto note = [](uint32_t namesz, uint32_t descsz, uint32_t type, const std::string& name,
                 const std::string& desc) {
    std::string s;
    for (uint32_t v : {namesz, descsz, type})
      for (int k = 3; k >= 0; k--) s += static_cast<char>(v >> (8 * k));  // big-endian
    s += name;
    while (s.size() % 4) s += '\0';
    s += desc;
    while (s.size() % 4) s += '\0';
    return s;
  };
  // The explicit length keeps the null, which namesz counts; built from the literal alone, the
  // string would stop at three letters.
  std::string gnu("GNU\0", 4);
  struct wcase {
    const char* label;
    std::string bytes;
    uint64_t align;
    bool result;
  };
  // A whole note here is 12 + 4 + 4 = 20 bytes, so cutting it to 14 leaves two bytes of the name.
  // Rounding 0xfffffffc up to 8 gives 2^32, which is 0 in 32-bit arithmetic and would make the
  // descriptor look empty. The three trailing bytes are too few for another header.
  const wcase cases[] = {
      {"build id", note(4, 4, 3, gnu, "\x01\x02\x03\x04"), 4, true},
      {"empty buffer", "", 4, true},
      {"alignment 16", note(4, 4, 3, gnu, "abcd"), 16, false},
      {"name past the end", note(4, 4, 3, gnu, "abcd").substr(0, 14), 4, false},
      {"descriptor past the end", note(4, 0x1000, 3, gnu, "abcd"), 4, false},
      {"descriptor size near 2^32", note(4, 0xfffffffc, 1, gnu, "abcd"), 8, false},
      {"trailing bytes", note(4, 4, 1, gnu, "abcd") + "xyz", 4, false},
      {"empty build id", note(4, 0, 3, gnu, ""), 4, false},
  };
  for (const wcase& c : cases) {
    SCOPED_TRACE(c.label);
    // Exactly the bytes of the case, so that the sanitizers see any
    // read past them.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(_kam_elf_walk_notes(abfd, exact.data(), exact.size(), 0x100, c.align), c.result);
  }
  // The cases share one handle, and only the first is a build ID that should be accepted. Finding
  // its four bytes here shows that none of the refused notes replaced it.
  auto* id = static_cast<kam_build_id*>(abfd->build_id);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size, 4u);
  EXPECT_EQ(memcmp(id->data, "\x01\x02\x03\x04", 4), 0);
  elftest::close_file(abfd);
}

}  // namespace
