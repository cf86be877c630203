// The DWARF version 1 reader, on ".debug" and ".line" sections written
// with llvm-mc section directives (no compiler here emits them): lookups
// through the ELF nearest-line operation, lazy reading of units, and
// damaged entries, sibling links and line tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf/dwarf2.h"
#include "dwarf_asm.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// Attribute helpers: a 2-byte code then the value.
std::string name_attr(const std::string& name) {
  return "  .short 0x0038\n  .asciz \"" + name + "\"\n";
}
std::string low_attr(const std::string& v) { return "  .short 0x0111\n  .long " + v + "\n"; }
std::string high_attr(const std::string& v) { return "  .short 0x0121\n  .long " + v + "\n"; }
std::string line_attr(const std::string& v) { return "  .short 0x0106\n  .long " + v + "\n"; }
std::string sibling_attr(const std::string& label) {
  return "  .short 0x0012\n  .long " + label + "-.Ldebug\n";
}

// One entry labelled .L<label> with TAG and ATTRS.
std::string entry(const std::string& label, unsigned tag, const std::string& attrs) {
  return ".L" + label + ":\n  .long .L" + label + "_end-.L" + label + "\n  .short " +
         std::to_string(tag) + "\n" + attrs + ".L" + label + "_end:\n";
}

// A line table labelled .L<label>: base, then rows {line, address offset}.
std::string line_table(const std::string& label, const std::string& base,
                       const std::vector<std::pair<unsigned, unsigned>>& rows) {
  std::string s = ".L" + label + ":\n  .long .L" + label + "_end-.L" + label + "\n  .long " +
                  base + "\n";
  for (auto& r : rows)
    s += "  .long " + std::to_string(r.first) + "\n  .short 0\n  .long " +
         std::to_string(r.second) + "\n";
  return s + ".L" + label + "_end:\n";
}

// Code with two function symbols, then DEBUG and LINE as the two sections.
std::string program(const std::string& debug, const std::string& line) {
  return "  .text\n  .globl f\n  .type f,@function\nf:\n  .space 0x40\n  .size f, 0x40\n"
         "  .globl g\n  .type g,@function\ng:\n  .space 0x40\n  .size g, 0x40\n"
         "  .space 0x100\n"
         "  .section .debug,\"\",@progbits\n.Ldebug:\n" +
         debug + "  .section .line,\"\",@progbits\n.Lline:\n" + line;
}

// The standard input: unit "a.c" covering [0, 0x80) with functions f and g
// and a line table; unit "b.c" covering [0x80, 0x100) with a line table but
// no functions.
std::string two_units(const std::string& tail = "") {
  const std::string a_children =
      entry("f", 0x06, name_attr("f") + low_attr("0") + high_attr("0x40") + sibling_attr(".Lg")) +
      entry("g", 0x14, name_attr("g") + low_attr("0x40") + high_attr("0x80") +
                           sibling_attr(".Lb"));
  const std::string debug =
      entry("a", 0x11, name_attr("a.c") + low_attr("0") + high_attr("0x80") +
                           line_attr(".La_lines-.Lline") + sibling_attr(".Lb")) +
      a_children +
      entry("b", 0x11, name_attr("b.c") + low_attr("0x80") + high_attr("0x100") +
                           line_attr(".Lb_lines-.Lline") + sibling_attr(".Lafter")) +
      ".Lafter:\n" + tail;
  const std::string line =
      line_table("a_lines", "0", {{10, 0}, {11, 8}, {20, 0x40}, {21, 0x50}, {22, 0x80}}) +
      line_table("b_lines", "0x80", {{5, 0}, {6, 0x10}, {7, 0x20}});
  return program(debug, line);
}

struct answer {
  bool found = false;
  std::string file, function;
  unsigned line = 0;
  bool operator==(const answer& o) const {
    return found == o.found && file == o.file && function == o.function && line == o.line;
  }
};

std::ostream& operator<<(std::ostream& os, const answer& a) {
  return os << (a.found ? "found " : "none ") << a.file << ":" << a.line << " in " << a.function;
}

struct opened {
  kam* abfd = nullptr;
  asection* text = nullptr;
  explicit opened(const std::string& path) {
    abfd = kam_open_for_reading(path.c_str(), nullptr);
    if (abfd == nullptr) return;
    if (!kam_recognize_format(abfd, kam_kind_object) || !kam_link_fetch_symbol_table(abfd)) {
      kam_close_after_done(abfd);
      abfd = nullptr;
      return;
    }
    text = kam_find_section(abfd, ".text");
  }
  ~opened() {
    if (abfd != nullptr) kam_close_after_done(abfd);
  }
  // Through the ELF nearest-line operation.
  answer nearest(uint64_t offset) const {
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 0, discriminator = 0;
    answer a;
    a.found = abfd->target->locate_source_line(abfd, abfd->out_symbols, text, offset, &file,
                                               &function, &line, &discriminator);
    a.file = file != nullptr ? file : "";
    a.function = function != nullptr ? function : "";
    a.line = line;
    return a;
  }
  // The reader alone.
  answer dwarf1(uint64_t offset) const {
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 0;
    answer a;
    a.found = _kam_dwarf1_locate_line(abfd, abfd->out_symbols, text, offset, &file, &function,
                                      &line);
    a.file = file != nullptr ? file : "";
    a.function = function != nullptr ? function : "";
    a.line = line;
    return a;
  }
};

std::string assemble(const std::string& text, const std::string& triple) {
  static int counter = 0;
  return dwtest::assemble_object(scratch().path(), "d1_" + std::to_string(counter++), text,
                                 triple);
}

const char* const kTriples[] = {"powerpc64-unknown-freebsd15.1",
                                "powerpc64le-unknown-freebsd15.1", "powerpc-unknown-freebsd15.1"};

TEST(Dwarf1Test, NearestLineInEveryUnit) {
  for (const char* triple : kTriples) {
    SCOPED_TRACE(triple);
    objtest::reset_library();
    const std::string path = assemble(two_units(), triple);
    ASSERT_FALSE(path.empty());
    opened obj(path);
    ASSERT_NE(obj.abfd, nullptr);
    objtest::reporter_capture capture;
    struct {
      uint64_t offset;
      answer expected;
    } cases[] = {
        // The second unit first: the first is passed over on the way.
        {0x84, {true, "b.c", "g", 5}},  // no function entries: the symbol table names it
        {0x9c, {true, "b.c", "g", 6}},
        {0x00, {true, "a.c", "f", 10}},
        {0x0c, {true, "a.c", "f", 11}},
        {0x44, {true, "a.c", "g", 20}},
        {0x7c, {true, "a.c", "g", 21}},
        // The last row's address matches no row: the stabs step names the
        // object and the symbol table the function.
        {0xa0, {true, path, "g", 0}},
    };
    for (auto& c : cases) EXPECT_EQ(obj.nearest(c.offset), c.expected) << std::hex << c.offset;
    // Past every unit the symbol table answers, with line 0.
    EXPECT_EQ(obj.nearest(0x140), (answer{true, path, "g", 0}));
    EXPECT_EQ(obj.dwarf1(0x140), answer{});
    EXPECT_EQ(capture.text, "");
  }
}

struct damaged_case {
  const char* name;
  std::string text;
  uint64_t offset;
  answer expected;  // from the DWARF 1 reader alone
};

std::vector<damaged_case> damaged_cases() {
  const std::string a_lines = line_table("a_lines", "0", {{10, 0}, {11, 8}, {12, 0x40}});
  auto unit = [](const std::string& extra, const std::string& sibling = ".Lafter") {
    return entry("a", 0x11, name_attr("a.c") + low_attr("0") + high_attr("0x80") +
                                line_attr(".La_lines-.Lline") + extra + sibling_attr(sibling));
  };
  return {
      // Padding entries (length 5) are stepped over.
      {"PaddingSkipped",
       program(".Lpad:\n  .long 5\n  .byte 0\n" + unit("") + ".Lafter:\n", a_lines), 0x8,
       {true, "a.c", "", 11}},
      // An entry of length 4 ends the scan before the unit.
      {"LengthFourStops", program("  .long 4\n" + unit("") + ".Lafter:\n", a_lines), 0x8, {}},
      // An entry longer than the section.
      {"LengthBeyondSection", program("  .long 0x1000\n  .short 0x11\n", a_lines), 0x8, {}},
      // A unit without a line table never answers, even inside its range.
      {"NoLineTable",
       program(entry("a", 0x11, name_attr("a.c") + low_attr("0") + high_attr("0x80")) +
                   entry("f", 0x06, name_attr("f") + low_attr("0") + high_attr("0x40")),
               a_lines),
       0x8, {}},
      // Forms 0 and 9-15 are just their code; blocks and 8-byte data are
      // stepped over.
      {"OddForms",
       program(unit("  .short 0x0040\n  .short 0x0049\n  .short 0x004f\n"
                    "  .short 0x0043\n  .short 3\n  .byte 1, 2, 3\n"
                    "  .short 0x0044\n  .long 2\n  .byte 1, 2\n"
                    "  .short 0x0047\n  .quad 7\n  .short 0x0045\n  .short 9\n") +
                   ".Lafter:\n",
               a_lines),
       0x8, {true, "a.c", "", 11}},
      // A block longer than the rest of its entry fails the entry.
      {"BlockPastEntry",
       program(unit("  .short 0x0043\n  .short 0x100\n") + ".Lafter:\n", a_lines), 0x8, {}},
      // A line table whose length claims far more rows than ".line" holds:
      // only the complete rows are kept.
      {"RowsPastLineSection",
       program(unit("") + ".Lafter:\n",
               ".La_lines:\n  .long 0xfffffff0\n  .long 0\n"
               "  .long 10\n  .short 0\n  .long 0\n  .long 11\n  .short 0\n  .long 8\n"
               "  .long 12\n  .short 0\n  .long 0x40\n  .long 13\n  .short 0\n"),
       0x8, {true, "a.c", "", 11}},
      {"TableOffsetPastLineSection",
       program(entry("a", 0x11, name_attr("a.c") + low_attr("0") + high_attr("0x80") +
                                    line_attr("0x7fff")),
               a_lines),
       0x8, {}},
      // Siblings that point back or at their own entry would make the walks
      // go round for ever: the walk stops there (entries met up to there
      // still answer; these addresses lie past the last row).
      {"TopLevelSiblingBackwards",
       program(entry("z", 0x11, name_attr("z.c") + low_attr("0x100") + high_attr("0x120") +
                                    sibling_attr(".Lz")) +
                   unit("") + ".Lafter:\n",
               a_lines),
       0x8, {}},
      {"ChildSiblingToItself",
       program(unit("", ".Lafter") +
                   entry("f", 0x06, name_attr("f") + low_attr("0x40") + high_attr("0x60") +
                                        sibling_attr(".Lf")) +
                   ".Lafter:\n",
               a_lines),
       0x44, {true, "", "f", 0}},
      {"ChildSiblingBackwards",
       program(unit("", ".Lafter") +
                   entry("f", 0x06, name_attr("f") + low_attr("0x40") + high_attr("0x60") +
                                        sibling_attr(".Lh")) +
                   entry("h", 0x06, name_attr("h") + low_attr("0x60") + high_attr("0x80") +
                                        sibling_attr(".Lf")) +
                   ".Lafter:\n",
               a_lines),
       0x64, {true, "", "h", 0}},
  };
}

class Dwarf1DamagedTest : public ::testing::TestWithParam<damaged_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(Dwarf1DamagedTest, AnswersOrFailsCleanly) {
  const damaged_case& c = GetParam();
  opened obj(assemble(c.text, "powerpc64-unknown-freebsd15.1"));
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  EXPECT_EQ(obj.dwarf1(c.offset), c.expected);
  // A second lookup gives the same answer from what was read.
  EXPECT_EQ(obj.dwarf1(c.offset), c.expected);
  EXPECT_EQ(capture.text, "");
}

INSTANTIATE_TEST_SUITE_P(Damaged, Dwarf1DamagedTest, ::testing::ValuesIn(damaged_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dwarf1Test, StateReleasedWithTheCachedData) {
  objtest::reset_library();
  opened obj(assemble(two_units(), "powerpc-unknown-freebsd15.1"));
  ASSERT_NE(obj.abfd, nullptr);
  EXPECT_EQ(obj.dwarf1(0x8), (answer{true, "a.c", "f", 11}));
  EXPECT_EQ(obj.dwarf1(0x88), (answer{true, "b.c", "", 5}));
  EXPECT_NE(elf_object_of(obj.abfd)->dwarf1_find_line_info, nullptr);
  // The heap copies of both sections go with the cached data (the leak
  // checker sees any left behind).
  EXPECT_TRUE(obj.abfd->target->drop_caches(obj.abfd));
}

}  // namespace
