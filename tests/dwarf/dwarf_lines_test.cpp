// Line programs written byte by byte: the rows, sequences, file names and
// lookups that the decoder builds, including the shapes compilers rarely
// make and damaged programs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_asm.h"
#include "dwarf_test_util.h"

namespace {

// Program operations.
std::string set_address(uint64_t a) {
  // Extended opcode: a zero byte, the length 9 (one sub-opcode byte plus eight address bytes),
  // then sub-opcode 2. The .quad lets the assembler choose the byte order.
  return "  .byte 0\n  .uleb128 9\n  .byte 2\n  .quad " + std::to_string(a) + "\n";
}
const std::string end_sequence = "  .byte 0\n  .uleb128 1\n  .byte 1\n";
// Appends a row from the current registers; the other helpers, except special() and end_sequence,
// only change registers.
const std::string copy = "  .byte 1\n";
// The operand counts operations. With the minimum instruction length of 1 in these headers and one
// operation per instruction, it equals a number of bytes.
std::string advance_pc(uint64_t n) { return "  .byte 2\n  .uleb128 " + std::to_string(n) + "\n"; }
std::string advance_line(int64_t n) { return "  .byte 3\n  .sleb128 " + std::to_string(n) + "\n"; }
std::string set_file(uint64_t n) { return "  .byte 4\n  .uleb128 " + std::to_string(n) + "\n"; }
// The length 2 covers the sub-opcode and a one-byte operand, so n must stay below 128.
std::string discriminator(uint64_t n) {
  return "  .byte 0\n  .uleb128 2\n  .byte 4\n  .uleb128 " + std::to_string(n) + "\n";
}
std::string special(unsigned op) { return "  .byte " + std::to_string(op) + "\n"; }

// The defaults make file 1 "/src/u.c" and file 2 "/src/v.c". Directory numbers count from 1 here,
// and 0 stands for the compilation directory.
struct header_spec {
  int version = 4;
  unsigned max_ops = 1;
  unsigned line_range = 14;
  std::vector<std::string> dirs = {"/src"};
  // name, directory number
  std::vector<std::pair<std::string, unsigned>> files = {{"u.c", 1}, {"v.c", 1}};
};

// A .debug_line section of one program (versions 2-4).
std::string line_section(const header_spec& h, const std::string& program) {
  // Both length fields are label differences, so the assembler computes them and they stay right
  // whatever directories, files or program are put in. The labels have fixed names, so one
  // assembly can hold only one such section.
  std::string s =
      "  .section .debug_line,\"\",@progbits\n  .long .Lline_end-.Lline_start\n"
      ".Lline_start:\n  .short " +
      std::to_string(h.version) +
      "\n  .long .Lheader_end-.Lheader_start\n.Lheader_start:\n  .byte 1\n";
  // The maximum-operations byte exists only from version 4 on; writing it for version 3 would
  // shift every later header field by one.
  if (h.version >= 4) s += "  .byte " + std::to_string(h.max_ops) + "\n";
  // These are the default is_stmt flag, line base -5, line range and opcode base 13, followed by
  // the operand counts of the twelve standard opcodes 1 to 12.
  s += "  .byte 1, -5, " + std::to_string(h.line_range) +
       ", 13\n  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1\n";
  for (auto& d : h.dirs) s += "  .asciz \"" + d + "\"\n";
  // An empty name ends the directory list. Each file then has a name, a directory number, a time
  // and a size, and another empty name ends the files.
  s += "  .byte 0\n";
  for (auto& f : h.files)
    s += "  .asciz \"" + f.first + "\"\n  .uleb128 " + std::to_string(f.second) +
         "\n  .uleb128 0\n  .uleb128 0\n";
  s += "  .byte 0\n.Lheader_end:\n" + program + ".Lline_end:\n";
  return s;
}

// A version 5 program: directory 0 "/five", directory 1 "sub"; files
// 0 "main.c" (dir 0) and 1 "inc.h" (dir 1), names inline (DW_FORM_string).
std::string line_section_v5(const std::string& program) {
  // After the version come address size 8 and segment selector size 0. The directory table
  // declares one column, path as inline string; the file table declares two, path as inline string
  // and directory index as one byte. Each table gives its entry count before the entries.
  return "  .section .debug_line,\"\",@progbits\n  .long .Lline_end-.Lline_start\n"
         ".Lline_start:\n  .short 5\n  .byte 8, 0\n"
         "  .long .Lheader_end-.Lheader_start\n.Lheader_start:\n"
         "  .byte 1, 1, 1, -5, 14, 13\n  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1\n"
         "  .byte 1\n  .uleb128 1\n  .uleb128 0x08\n  .uleb128 2\n"
         "  .asciz \"/five\"\n  .asciz \"sub\"\n"
         "  .byte 2\n  .uleb128 1\n  .uleb128 0x08\n  .uleb128 2\n  .uleb128 0x0b\n"
         "  .uleb128 2\n  .asciz \"main.c\"\n  .byte 0\n  .asciz \"inc.h\"\n  .byte 1\n"
         ".Lheader_end:\n" +
         program + ".Lline_end:\n";
}

// What a program decoded to, and lookups in it.
struct decoded {
  // The table and unit pointers belong to the opened object, so obj has to live as long as they
  // are used. A false loaded with a null unit means that decoding never began.
  bool loaded = false;
  std::string messages;
  line_table* table = nullptr;
  dwtest::range_list unit_ranges;
  std::unique_ptr<dwtest::opened_object> obj;
  comp_unit* unit = nullptr;

  // Gives "file:line", with "-" when no row covers the address, so a test can tell a missing row
  // from a row without a file name, "(none)".
  std::string at(uint64_t address, unsigned* disc = nullptr) const {
    const char* file = nullptr;
    unsigned line = 0;
    if (!line_table_lookup(table, address, &file, &line, disc)) return "-";
    return std::string(file != nullptr ? file : "(none)") + ":" + std::to_string(line);
  }
};

vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// Assembles the line section together with a small version 4 unit, opens the object and loads the
// unit's tables. Messages are captured only from the unit lookup on, so those of opening the file
// are not included.
decoded decode(const std::string& line, const char* comp_dir = nullptr) {
  // The counter gives each decoded section its own object file, since one test may decode several.
  static int counter = 0;
  decoded d;
  const std::string path = dwtest::assemble_object(
      scratch().path(), "l" + std::to_string(counter++),
      dwtest::standard_abbrevs() + line + dwtest::info(dwtest::v4_unit("  .byte 0\n")));
  if (path.empty()) return d;
  d.obj = std::make_unique<dwtest::opened_object>(path);
  if (d.obj->abfd == nullptr || !d.obj->load(false, false)) return d;
  objtest::reporter_capture capture;
  d.unit = stash_comp_unit(d.obj->stash(), &d.obj->stash()->main_file);
  if (d.unit != nullptr) {
    // Has to be set before the tables are loaded, so that it is there when file names are joined.
    // Only the pointer is stored, so the string must outlive the unit.
    if (comp_dir != nullptr) d.unit->compilation_dir = comp_dir;
    d.loaded = comp_unit_load_tables(d.unit);
    d.table = d.unit->lines;
    // The first range is embedded in the unit and the rest are linked from it; an entry whose high
    // is 0 holds no range and is skipped.
    for (pc_range* r = &d.unit->pc_ranges; r != nullptr; r = r->next)
      if (r->high != 0) d.unit_ranges.emplace_back(r->low, r->high);
    d.unit_ranges = dwtest::normalise(d.unit_ranges);
  }
  d.messages = capture.text;
  return d;
}

class LinesTest : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_F(LinesTest, FileNamesJoinDirectories) {
  header_spec h;
  h.version = 3;
  h.dirs = {"rel", "/abs"};
  // One file for each kind of join: a relative directory, an absolute directory, an absolute file
  // name that ignores its directory, and directory 0.
  h.files = {{"a.c", 1}, {"b.c", 2}, {"/x/y.c", 1}, {"c.c", 0}};
  std::string program = set_address(0x1000) + copy;
  for (unsigned f = 2; f <= 4; ++f) program += set_file(f) + advance_pc(4) + copy;
  program += advance_pc(4) + end_sequence;
  decoded d = decode(line_section(h, program), "/cd");
  ASSERT_TRUE(d.loaded) << d.messages;
  EXPECT_EQ(d.at(0x1000), "/cd/rel/a.c:1");
  EXPECT_EQ(d.at(0x1004), "/abs/b.c:1");
  EXPECT_EQ(d.at(0x1008), "/x/y.c:1");
  EXPECT_EQ(d.at(0x100c), "/cd/c.c:1");
  // Without a compilation directory the relative directory leads.
  decoded n = decode(line_section(h, program));
  ASSERT_TRUE(n.loaded);
  EXPECT_EQ(n.at(0x1000), "rel/a.c:1");
  EXPECT_EQ(n.at(0x100c), "c.c:1");
}

TEST_F(LinesTest, FileZeroByVersion) {
  // Version 5 numbers files from 0; version 4's file 0 is unknown.
  const std::string program =
      set_address(0x1000) + set_file(0) + copy + set_file(1) + advance_pc(4) + copy +
      advance_pc(4) + end_sequence;
  // Directory 1 is the relative "sub", so inc.h is expected below the compilation directory as
  // /five/sub/inc.h.
  decoded five = decode(line_section_v5(program), "/five");
  ASSERT_TRUE(five.loaded) << five.messages;
  EXPECT_EQ(five.at(0x1000), "/five/main.c:1");
  EXPECT_EQ(five.at(0x1004), "/five/sub/inc.h:1");
  decoded four = decode(line_section(header_spec{}, program));
  ASSERT_TRUE(four.loaded);
  EXPECT_EQ(four.at(0x1000), "<unknown>:1");
  EXPECT_EQ(four.at(0x1004), "/src/u.c:1");
  // A file number past the table is reported and reads as unknown.
  decoded bad = decode(line_section(header_spec{}, set_address(0x1000) + set_file(9) + copy +
                                                       advance_pc(4) + end_sequence));
  // A bad file number is not fatal: the unit still loads and keeps the row, unlike the damages in
  // the table of cases further down.
  ASSERT_TRUE(bad.loaded);
  EXPECT_EQ(bad.at(0x1000), "<unknown>:1");
  EXPECT_EQ(bad.messages, "DWARF error: mangled line number section (bad file number)\n");
}

// set_address leaves the line register alone, so the advances add up across the rows: 1 + 9 = 10,
// 10 - 8 = 2, 2 + 5 = 7, 7 + 1 = 8, 8 + 2 = 10, and 10 + 1 = 11.
TEST_F(LinesTest, RowsSortedAndReplaced) {
  // Rows out of address order, and a later row at the same place as the
  // last one.
  const std::string program = set_address(0x1010) + advance_line(9) + copy +   // 10 @1010
                              set_address(0x1000) + advance_line(-8) + copy +  // 2 @1000
                              set_address(0x1008) + advance_line(5) + copy +   // 7 @1008
                              set_address(0x1004) + advance_line(1) + copy +   // 8 @1004
                              set_address(0x1020) + advance_line(2) + copy +   // 10 @1020
                              advance_line(1) + copy +                         // 11 wins
                              advance_pc(0x10) + end_sequence;
  decoded d = decode(line_section(header_spec{}, program));
  ASSERT_TRUE(d.loaded) << d.messages;
  EXPECT_EQ(d.at(0x0fff), "-");
  EXPECT_EQ(d.at(0x1000), "/src/u.c:2");
  EXPECT_EQ(d.at(0x1006), "/src/u.c:8");
  EXPECT_EQ(d.at(0x100c), "/src/u.c:7");
  EXPECT_EQ(d.at(0x1018), "/src/u.c:10");
  EXPECT_EQ(d.at(0x102f), "/src/u.c:11");
  // The end row's address belongs to no row.
  EXPECT_EQ(d.at(0x1030), "-");
  // The sequence's range went to the unit (beside the unit's own range).
  EXPECT_EQ(d.unit_ranges, (dwtest::range_list{{0x1000, 0x1100}}));
}

TEST_F(LinesTest, OverlappingSequencesAreTrimmed) {
  // Every sequence starts at line 1.
  const std::string program =
      // A: [0x2000, 0x2040)
      set_address(0x2000) + copy + advance_pc(0x20) + advance_line(1) + copy +
      advance_pc(0x20) + end_sequence +
      // B: [0x2010, 0x2020), inside what comes before it: dropped
      set_address(0x2010) + advance_line(50) + copy + advance_pc(0x10) + end_sequence +
      // C: [0x2030, 0x2060), reaching past D: starts where D ends
      set_address(0x2030) + advance_line(20) + copy + advance_pc(0x30) + end_sequence +
      // D: [0x2000, 0x2050), same start as A but longer: comes first, A goes
      set_address(0x2000) + advance_line(100) + copy + advance_pc(0x50) + end_sequence +
      // E: only an end row
      set_address(0x3000) + end_sequence;
  decoded d = decode(line_section(header_spec{}, program));
  ASSERT_TRUE(d.loaded) << d.messages;
  EXPECT_EQ(d.at(0x2000), "/src/u.c:101");
  EXPECT_EQ(d.at(0x2010), "/src/u.c:101");
  EXPECT_EQ(d.at(0x2020), "/src/u.c:101");
  EXPECT_EQ(d.at(0x204f), "/src/u.c:101");
  EXPECT_EQ(d.at(0x2050), "/src/u.c:21");
  EXPECT_EQ(d.at(0x205f), "/src/u.c:21");
  EXPECT_EQ(d.at(0x2060), "-");
  // D, the trimmed C and E remain; the sequence with only an end row still counts although no
  // lookup finds it.
  EXPECT_EQ(d.table->sequence_count, 3u);
  // The end-only sequence adds no range.
  EXPECT_EQ(d.unit_ranges, (dwtest::range_list{{0x1000, 0x1100}, {0x2000, 0x2060}}));
  EXPECT_EQ(d.at(0x3000), "-");
}

TEST_F(LinesTest, OperationIndexAndDiscriminators) {
  header_spec h;
  h.max_ops = 4;
  // Special opcode 13 + 3*14 + 5 (operation advance 3, line +0) from op 0
  // gives op 3 at the same address; advance-address 6 then moves two
  // instructions on and leaves op 1.
  const std::string program = set_address(0x4000) + copy + special(13 + 3 * 14 + 5) +
                              advance_pc(6) + advance_line(4) + discriminator(7) + copy +
                              advance_pc(8) + end_sequence;
  decoded d = decode(line_section(h, program));
  ASSERT_TRUE(d.loaded) << d.messages;
  // Starts at a value that no row has, so the 0 below shows that the lookup wrote it.
  unsigned disc = 99;
  EXPECT_EQ(d.at(0x4001, &disc), "/src/u.c:1");
  EXPECT_EQ(disc, 0u);
  EXPECT_EQ(d.at(0x4002, &disc), "/src/u.c:5");
  EXPECT_EQ(disc, 7u);
  EXPECT_EQ(d.at(0x4003), "/src/u.c:5");
  EXPECT_EQ(d.at(0x4004), "-");
}

TEST_F(LinesTest, RowsOfOneFileShareTheirName) {
  std::string program = set_address(0x5000) + copy;
  // Fifty more rows of file 1 end at 0x5000 + 50 * 4; file 2 has the row at 51 * 4, and file 1
  // returns at 52 * 4.
  for (int i = 0; i < 50; ++i) program += advance_pc(4) + advance_line(1) + copy;
  program += set_file(2) + advance_pc(4) + copy + set_file(1) + advance_pc(4) + copy +
             advance_pc(4) + end_sequence;
  decoded d = decode(line_section(header_spec{}, program));
  ASSERT_TRUE(d.loaded) << d.messages;
  const char* first = nullptr;
  const char* other = nullptr;
  unsigned line = 0;
  ASSERT_TRUE(line_table_lookup(d.table, 0x5000, &first, &line, nullptr));
  for (uint64_t a = 0x5004; a < 0x5000 + 51 * 4; a += 4) {
    ASSERT_TRUE(line_table_lookup(d.table, a, &other, &line, nullptr));
    // Compares pointers, not text: consecutive rows of one file must share a single stored name
    // instead of holding a copy each.
    EXPECT_EQ(other, first);
  }
  ASSERT_TRUE(line_table_lookup(d.table, 0x5000 + 51 * 4, &other, &line, nullptr));
  EXPECT_STREQ(other, "/src/v.c");
  ASSERT_TRUE(line_table_lookup(d.table, 0x5000 + 52 * 4, &other, &line, nullptr));
  EXPECT_STREQ(other, "/src/u.c");
}

// The messages are compared whole, so an empty string means that the unit fails without any
// report. The name becomes part of the test name and must be unique, with letters, digits or
// underscores only.
struct damaged_case {
  const char* name;
  std::string line;
  const char* messages;
};

std::vector<damaged_case> damaged_cases() {
  header_spec zero_range;
  // Special opcodes and opcode 8 divide by the line range: opcode 20 would compute (20 - 13) / 0.
  // The decoder has to stop before the division.
  zero_range.line_range = 0;
  header_spec zero_ops;
  zero_ops.max_ops = 0;
  // A well-formed program, so that the zero maximum-operations byte in the header is the only
  // damage in its case.
  const std::string good = set_address(0x1000) + copy + advance_pc(4) + end_sequence;
  // The hand-written sections have exact sizes. In LengthPastSection, 2 + 18 = 20 bytes follow the
  // length field, the 0x14 of the message; TooSmall is 4 + 2 + 1 = 7 bytes in all.
  return {
      {"LineRangeZeroAtSpecial", line_section(zero_range, set_address(0x1000) + special(20)),
       ""},
      {"LineRangeZeroAtConstAdd", line_section(zero_range, set_address(0x1000) + "  .byte 8\n"),
       ""},
      {"UnknownExtendedOpcode",
       line_section(header_spec{}, set_address(0x1000) + "  .byte 0\n  .uleb128 1\n  .byte 9\n"),
       "DWARF error: mangled line number section\n"},
      {"ExtendedWithoutSubOpcode", line_section(header_spec{}, "  .byte 0\n  .uleb128 1\n"),
       "DWARF error: mangled line number section\n"},
      {"ZeroMaximumOperations", line_section(zero_ops, good),
       "DWARF error: invalid maximum operations per instruction\n"},
      {"VersionSix",
       "  .section .debug_line,\"\",@progbits\n  .long 20\n  .short 6\n  .space 18\n",
       "DWARF error: unhandled .debug_line version 6\n"},
      {"LengthPastSection",
       "  .section .debug_line,\"\",@progbits\n  .long 0x1000\n  .short 4\n  .space 18\n",
       "DWARF error: line info data is bigger (0x1000) than the space remaining in the section "
       "(0x14)\n"},
      {"TooSmall", "  .section .debug_line,\"\",@progbits\n  .long 4\n  .short 4\n  .byte 0\n",
       "DWARF error: line info section is too small (7)\n"},
  };
}

class DamagedLinesTest : public ::testing::TestWithParam<damaged_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(DamagedLinesTest, FailsTheUnitCleanly) {
  decoded d = decode(GetParam().line);
  EXPECT_FALSE(d.loaded);
  EXPECT_EQ(d.messages, GetParam().messages);
  // The unit's own header is sound, so the unit must be found even though its line table fails;
  // the assertion also guards the dereferences below.
  ASSERT_NE(d.unit, nullptr);
  EXPECT_TRUE(d.unit->failed);
  // No partly built table may stay on a failed unit, even when rows were decoded before the damage
  // was met.
  EXPECT_EQ(d.unit->lines, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damaged, DamagedLinesTest, ::testing::ValuesIn(damaged_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
