// References between entries, range lists, the indexed forms of version 5,
// nesting of inlined calls, the function search of one unit, and the
// limits that keep hostile debug information linear and shallow.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_asm.h"
#include "dwarf_test_util.h"

namespace {

using dwtest::info;
using dwtest::minimal_line_section;
using dwtest::read_crafted;
using dwtest::read_result;
using dwtest::standard_abbrevs;
using dwtest::v4_unit;

// 5: subprogram, no children: specification (ref4).
// 6: subprogram, no children: name (string), decl_file (data1), decl_line (data1).
// 7: subprogram, no children: abstract origin (ref_addr), decl_file (data1).
const char kRefAbbrevs[] =
    "  .uleb128 5\n  .uleb128 0x2e\n  .byte 0\n  .uleb128 0x47\n  .uleb128 0x13\n  .byte 0, 0\n"
    "  .uleb128 6\n  .uleb128 0x2e\n  .byte 0\n  .uleb128 0x03\n  .uleb128 0x08\n"
    "  .uleb128 0x3a\n  .uleb128 0x0b\n  .uleb128 0x3b\n  .uleb128 0x0b\n  .byte 0, 0\n"
    "  .uleb128 7\n  .uleb128 0x2e\n  .byte 0\n  .uleb128 0x31\n  .uleb128 0x10\n"
    "  .uleb128 0x3a\n  .uleb128 0x0b\n  .byte 0, 0\n";

// A chain of COUNT specification references ending at a named entry.
std::string specification_chain(int count) {
  std::string body;
  for (int i = 0; i < count; ++i)
    body += ".Le" + std::to_string(i) + ":\n  .uleb128 5\n  .long .Le" + std::to_string(i + 1) +
            "-.Lu_hdr\n";
  body += ".Le" + std::to_string(count) + ":\n  .uleb128 6\n  .asciz \"target\"\n  .byte 1\n" +
          "  .byte 42\n  .byte 0\n";
  return standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(v4_unit(body));
}

TEST(RefsTest, SpecificationChainGivesNameFileAndLine) {
  objtest::reset_library();
  read_result r = read_crafted(specification_chain(20));
  EXPECT_EQ(r.messages, "");
  ASSERT_EQ(r.failed, 0);
  int named = 0;
  for (auto& f : r.tables.functions) named += f.name == "target";
  EXPECT_EQ(named, 21);
}

// A chain of 100 references stops with the recursion message; a reference
// to itself as well: no unbounded recursion, no hang.
TEST(RefsTest, LongOrCyclicChainsStop) {
  objtest::reset_library();
  read_result r = read_crafted(specification_chain(150));
  EXPECT_EQ(r.messages.rfind("DWARF error: abstract instance recursion detected\n", 0), 0u)
      << r.messages;
  EXPECT_EQ(r.failed, 1);

  std::string body = ".Lself:\n  .uleb128 5\n  .long .Lself-.Lu_hdr\n  .byte 0\n";
  r = read_crafted(standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(v4_unit(body)));
  EXPECT_EQ(r.messages, "DWARF error: abstract instance recursion detected\n");
  EXPECT_EQ(r.failed, 1);
}

// Each unit's function refers into the next unit, whose tables must be
// loaded for the declaration file: the walk across units is bounded as
// well.
TEST(RefsTest, ReferencesAcrossManyUnitsAreBounded) {
  objtest::reset_library();
  const int units = 400;
  std::string text;
  for (int i = 0; i < units; ++i) {
    std::string label = "u" + std::to_string(i);
    std::string next = "u" + std::to_string(i + 1);
    std::string body = i + 1 < units ? "  .uleb128 7\n  .long .L" + next + "_fn\n  .byte 1\n"
                                     : "  .uleb128 6\n  .asciz \"last\"\n  .byte 1\n  .byte 7\n";
    text += v4_unit(".L" + label + "_fn:\n" + body + "  .byte 0\n", label);
  }
  // ref_addr offsets count from the start of .debug_info.
  for (int i = 0; i + 1 < units; ++i) {
    std::string next = "u" + std::to_string(i + 1);
    const std::string from = ".long .L" + next + "_fn\n";
    const std::string to = ".long .L" + next + "_fn-.Lu0_hdr\n";
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
  }
  auto start = std::chrono::steady_clock::now();
  read_result r = read_crafted(standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(r.messages.find("DWARF error: abstract instance recursion detected"),
            std::string::npos);
  EXPECT_EQ(r.units, units);

  // A short walk across units resolves.
  text.clear();
  for (int i = 0; i < 3; ++i) {
    std::string label = "u" + std::to_string(i);
    std::string body = i < 2 ? "  .uleb128 7\n  .long .Lu" + std::to_string(i + 1) + "_fn-.Lu0_hdr\n  .byte 1\n"
                             : "  .uleb128 6\n  .asciz \"last\"\n  .byte 1\n  .byte 7\n";
    text += v4_unit(".L" + label + "_fn:\n" + body + "  .byte 0\n", label);
  }
  r = read_crafted(standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(text));
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.failed, 0);
  // The second unit's function takes the name of the third's; the first
  // refers to an entry that has no name itself.
  int named = 0;
  for (auto& f : r.tables.functions) named += f.name == "last";
  EXPECT_EQ(named, 2);
}

TEST(RefsTest, InvalidReferencesAreReported) {
  objtest::reset_library();
  // Unit-relative reference past the unit.
  std::string body = "  .uleb128 5\n  .long 0x4000\n  .byte 0\n";
  read_result r =
      read_crafted(standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(v4_unit(body)));
  EXPECT_EQ(r.messages, "DWARF error: invalid abstract instance DIE ref\n");
  EXPECT_EQ(r.failed, 1);
  // A ref_addr past .debug_info.
  body = "  .uleb128 7\n  .long 0x4000\n  .byte 1\n  .byte 0\n";
  r = read_crafted(standard_abbrevs(kRefAbbrevs) + minimal_line_section() + info(v4_unit(body)));
  EXPECT_EQ(r.messages, "DWARF error: invalid abstract instance DIE ref\n");
}

// ---------------------------------------------------------------------------
// Abbreviation tables.

// Every unit names its own offset inside one long table that has no
// terminator: parsing each from its offset to the end would take time and
// memory growing with the square of the section; the parse stays linear.
TEST(AbbrevTest, OverlappingTablesStayLinear) {
  objtest::reset_library();
  const int count = 3000;
  std::string abbrev = "  .section .debug_abbrev,\"\",@progbits\n";
  std::string units;
  uint64_t offset = 0;
  for (int i = 1; i <= count; ++i) {
    abbrev += ".La" + std::to_string(i) + ":\n  .uleb128 " + std::to_string(i) +
              "\n  .uleb128 0x11\n  .byte 0\n  .byte 0, 0\n";
    std::string l = "u" + std::to_string(i);
    units += "  .long .L" + l + "_end-.L" + l + "_start\n.L" + l +
             "_start:\n  .short 4\n  .long " + std::to_string(offset) + "\n  .byte 8\n  .uleb128 " +
             std::to_string(i) + "\n.L" + l + "_end:\n";
    offset += (i < 128 ? 1 : 2) + 4;
  }
  auto start = std::chrono::steady_clock::now();
  read_result r = read_crafted(abbrev + info(units));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_GT(r.units, 0);
  EXPECT_LT(r.units, count);
  EXPECT_LE(r.abbrev_parsed, r.abbrev_size * 4 + 4096);
}

// A table directly followed by the next one: parsing stops at the first
// repeated number; a unit naming the second table's offset gets its own.
TEST(AbbrevTest, AdjacentTablesAreSeparate) {
  objtest::reset_library();
  // Table 2 (at .Lt2) gives abbreviation 2 a variable instead of a function.
  std::string extra =
      ".Lt2:\n  .uleb128 1\n  .uleb128 0x11\n  .byte 1\n  .uleb128 0x03\n  .uleb128 0x08\n"
      "  .uleb128 0x10\n  .uleb128 0x17\n  .byte 0, 0\n"
      "  .uleb128 2\n  .uleb128 0x34\n  .byte 0\n  .uleb128 0x03\n  .uleb128 0x08\n  .byte 0, 0\n";
  std::string abbrevs = standard_abbrevs();
  abbrevs.erase(abbrevs.rfind("  .byte 0\n"));  // no terminator between the tables
  abbrevs += extra + "  .byte 0\n";
  // The second table starts after the 35 bytes of the first.
  std::string second = ".Lv_hdr:\n  .long .Lv_end-.Lv_start\n.Lv_start:\n  .short 4\n  .long 35\n"
                       "  .byte 8\n  .uleb128 1\n  .asciz \"v.c\"\n  .long 0\n"
                       "  .uleb128 2\n  .asciz \"x\"\n  .byte 0\n.Lv_end:\n";
  read_result r = read_crafted(
      abbrevs + minimal_line_section() +
      info(v4_unit("  .uleb128 2\n  .asciz \"f\"\n  .quad 0x1010\n  .long 0x20\n  .byte 0\n") +
           second));
  EXPECT_EQ(r.messages, "");
  ASSERT_EQ(r.units, 2);
  ASSERT_EQ(r.tables.functions.size(), 1u);
  EXPECT_EQ(r.tables.functions[0].name, "f");
  ASSERT_EQ(r.tables.variables.size(), 1u);
  EXPECT_EQ(r.tables.variables[0].name, "x");
}

// ---------------------------------------------------------------------------
// Version 5 indexed forms and range lists.

// 8: v5 compile unit with children: name (strx1), low_pc (addrx1),
//    high_pc (data4), stmt_list, str_offsets_base, addr_base; the name and
//    the low address come before the bases that resolve them.
const char kV5Abbrevs[] =
    "  .uleb128 8\n  .uleb128 0x11\n  .byte 1\n"
    "  .uleb128 0x03\n  .uleb128 0x25\n  .uleb128 0x11\n  .uleb128 0x29\n"
    "  .uleb128 0x12\n  .uleb128 0x06\n  .uleb128 0x10\n  .uleb128 0x17\n"
    "  .uleb128 0x72\n  .uleb128 0x17\n  .uleb128 0x73\n  .uleb128 0x17\n  .byte 0, 0\n";

std::string v5_unit(const std::string& body) {
  return "  .long .Lv5_end-.Lv5_start\n.Lv5_start:\n  .short 5\n  .byte 1\n  .byte 8\n"
         "  .long 0\n  .uleb128 8\n  .byte 1\n  .byte 1\n  .long 0x100\n  .long 0\n"
         "  .long 8\n  .long 8\n" +
         body + "  .byte 0\n.Lv5_end:\n";
}

const char kV5Tables[] =
    "  .section .debug_str,\"MS\",@progbits,1\n  .asciz \"zero\"\n  .asciz \"five.c\"\n"
    "  .section .debug_str_offsets,\"\",@progbits\n  .long 12\n  .short 5\n  .short 0\n"
    "  .long 0\n  .long 5\n"
    "  .section .debug_addr,\"\",@progbits\n  .long 20\n  .short 5\n  .byte 8\n  .byte 0\n"
    "  .quad 0x2000\n  .quad 0x3000\n";

TEST(Version5Test, IndexedNameAndAddressResolveAfterTheirBases) {
  objtest::reset_library();
  read_result r = read_crafted(standard_abbrevs(kV5Abbrevs) + minimal_line_section() +
                               kV5Tables + info(v5_unit("")));
  EXPECT_EQ(r.messages, "");
  ASSERT_EQ(r.units, 1);
  EXPECT_EQ(r.unit_names[0], "five.c");
  EXPECT_EQ(r.tables.unit_ranges, (dwtest::range_list{{0x3000, 0x3100}}));
}

// 9: compile unit (v4 or v5): low_pc (addr), stmt_list, ranges (sec_offset).
const char kRangeAbbrevs[] =
    "  .uleb128 9\n  .uleb128 0x11\n  .byte 1\n  .uleb128 0x11\n  .uleb128 0x01\n"
    "  .uleb128 0x10\n  .uleb128 0x17\n  .uleb128 0x55\n  .uleb128 0x17\n  .byte 0, 0\n";

std::string range_unit(int version, const std::string& ranges_offset) {
  std::string head = version == 5 ? "  .short 5\n  .byte 1\n  .byte 8\n  .long 0\n"
                                   : "  .short 4\n  .long 0\n  .byte 8\n";
  return "  .long .Lr_end-.Lr_start\n.Lr_start:\n" + head +
         "  .uleb128 9\n  .quad 0x1000\n  .long 0\n  .long " + ranges_offset +
         "\n  .byte 0\n.Lr_end:\n";
}

struct range_case {
  const char* name;
  int version;
  std::string lists;
  dwtest::range_list expected;
  int units;
};

std::vector<range_case> range_cases() {
  return {
      {"RangesWithBaseEntry", 4,
       "  .section .debug_ranges,\"\",@progbits\n  .quad 0x10, 0x20\n"
       "  .quad 0xffffffffffffffff, 0x5000\n  .quad 0x10, 0x20\n  .quad 0x20, 0x30\n"
       "  .quad 0, 0\n",
       {{0x1010, 0x1020}, {0x5010, 0x5030}}, 1},
      {"RangesTruncated", 4, "  .section .debug_ranges,\"\",@progbits\n  .quad 0x10, 0x20\n", {},
       0},
      {"RnglistsAllKinds", 5,
       "  .section .debug_rnglists,\"\",@progbits\n  .byte 4\n  .uleb128 0x10\n  .uleb128 0x20\n"
       "  .byte 5\n  .quad 0x8000\n  .byte 4\n  .uleb128 0\n  .uleb128 0x10\n"
       "  .byte 6\n  .quad 0x9000\n  .quad 0x9010\n  .byte 7\n  .quad 0xa000\n  .uleb128 0x10\n"
       "  .byte 7\n  .quad 0xb000\n  .uleb128 0\n  .byte 0\n",
       {{0x1010, 0x1020}, {0x8000, 0x8010}, {0x9000, 0x9010}, {0xa000, 0xa010}}, 1},
      // Index kinds take their addresses from .debug_addr.
      {"RnglistsStartxLength", 5,
       "  .section .debug_rnglists,\"\",@progbits\n  .byte 3\n  .uleb128 1\n  .uleb128 0x10\n"
       "  .byte 2\n  .uleb128 0\n  .uleb128 2\n  .byte 1\n  .uleb128 1\n  .byte 4\n"
       "  .uleb128 0x100\n  .uleb128 0x110\n  .byte 0\n"
       "  .section .debug_addr,\"\",@progbits\n  .quad 0x6000, 0x7000, 0x6020\n",
       {{0x6000, 0x6020}, {0x7000, 0x7010}, {0x7100, 0x7110}}, 1},
      {"RnglistsTruncatedAddress", 5,
       "  .section .debug_rnglists,\"\",@progbits\n  .byte 6\n  .long 0x9000\n", {}, 0},
  };
}

class RangeTest : public ::testing::TestWithParam<range_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(RangeTest, ReadsTheList) {
  const range_case& c = GetParam();
  read_result r = read_crafted(standard_abbrevs(kRangeAbbrevs) + minimal_line_section() + c.lists +
                               info(range_unit(c.version, "0")));
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.units, c.units);
  EXPECT_EQ(r.tables.unit_ranges, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest, ::testing::ValuesIn(range_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Compilation directories.

TEST(UnitAttributesTest, CompilationDirectoryLosesAHostPrefix) {
  struct dir_case {
    const char* stored;
    const char* kept;
  } cases[] = {
      {"host.:/build/dir", "/build/dir"},
      {"c:/build", "c:/build"},
      {":/x", ":/x"},
      {"/plain", "/plain"},
  };
  // 10: compile unit with children: comp_dir (string), stmt_list;
  //     11: subprogram: decl_file (data1); the file's name is joined to the
  //     compilation directory.
  const char abbrevs[] =
      "  .uleb128 10\n  .uleb128 0x11\n  .byte 1\n  .uleb128 0x1b\n  .uleb128 0x08\n"
      "  .uleb128 0x10\n  .uleb128 0x17\n  .byte 0, 0\n"
      "  .uleb128 11\n  .uleb128 0x2e\n  .byte 0\n  .uleb128 0x03\n  .uleb128 0x08\n"
      "  .uleb128 0x3a\n  .uleb128 0x0b\n  .byte 0, 0\n";
  // A line program whose file lives in a relative directory.
  const char lines[] = R"(
  .section .debug_line,"",@progbits
  .long .Ll_end-.Ll_start
.Ll_start:
  .short 3
  .long .Ll_hend-.Ll_hstart
.Ll_hstart:
  .byte 4, 1, -5, 14, 13
  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
  .asciz "sub"
  .byte 0
  .asciz "a.c"
  .uleb128 1
  .uleb128 0
  .uleb128 0
  .byte 0
.Ll_hend:
.Ll_end:
)";
  for (const dir_case& c : cases) {
    objtest::reset_library();
    std::string body = "  .uleb128 11\n  .asciz \"g\"\n  .byte 1\n  .byte 0\n";
    std::string unit = ".Lc_hdr:\n  .long .Lc_end-.Lc_start\n.Lc_start:\n  .short 4\n  .long 0\n"
                       "  .byte 8\n  .uleb128 10\n  .asciz \"" +
                       std::string(c.stored) + "\"\n  .long 0\n" + body + ".Lc_end:\n";
    // The joined declaration file shows the directory the unit kept.
    static vktest::scratch_dir dir;
    std::string path =
        dwtest::assemble_object(dir.path(), "dir", standard_abbrevs(abbrevs) + lines + info(unit));
    dwtest::opened_object obj(path);
    ASSERT_TRUE(obj.load(false, false));
    comp_unit* u = stash_comp_unit(obj.stash(), &obj.stash()->main_file);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->compilation_dir, c.kept);
    ASSERT_TRUE(comp_unit_load_tables(u));
    ASSERT_NE(u->function_list, nullptr);
    EXPECT_EQ(std::string(u->function_list->decl_file), std::string(c.kept) + "/sub/a.c");
  }
}

// ---------------------------------------------------------------------------
// Functions inside one unit.

// 12: subprogram with children: name, low_pc, high_pc (data4).
// 13: lexical block with children.
// 14: inlined subroutine: abstract origin (ref4), low_pc, high_pc (data4).
// 15: subprogram without children: name (the abstract instance).
const char kNestAbbrevs[] =
    "  .uleb128 12\n  .uleb128 0x2e\n  .byte 1\n  .uleb128 0x03\n  .uleb128 0x08\n"
    "  .uleb128 0x11\n  .uleb128 0x01\n  .uleb128 0x12\n  .uleb128 0x06\n  .byte 0, 0\n"
    "  .uleb128 13\n  .uleb128 0x0b\n  .byte 1\n  .byte 0, 0\n"
    "  .uleb128 14\n  .uleb128 0x1d\n  .byte 0\n  .uleb128 0x31\n  .uleb128 0x13\n"
    "  .uleb128 0x11\n  .uleb128 0x01\n  .uleb128 0x12\n  .uleb128 0x06\n  .byte 0, 0\n"
    "  .uleb128 15\n  .uleb128 0x2e\n  .byte 0\n  .uleb128 0x03\n  .uleb128 0x08\n  .byte 0, 0\n";

TEST(FunctionSearchTest, SmallestRangeWinsAndInlinedCallsKnowTheirCaller) {
  objtest::reset_library();
  std::string body =
      ".Labstract:\n  .uleb128 15\n  .asciz \"inner\"\n"
      "  .uleb128 12\n  .asciz \"outer\"\n  .quad 0x1000\n  .long 0x100\n"
      "  .uleb128 13\n"
      "  .uleb128 14\n  .long .Labstract-.Lu_hdr\n  .quad 0x1040\n  .long 0x10\n"
      "  .byte 0\n"  // end of the block
      "  .byte 0\n"  // end of outer
      // Two functions of equal size over the same addresses: the later wins.
      "  .uleb128 2\n  .asciz \"first\"\n  .quad 0x1200\n  .long 0x10\n"
      "  .uleb128 2\n  .asciz \"second\"\n  .quad 0x1200\n  .long 0x10\n"
      "  .byte 0\n";
  static vktest::scratch_dir dir;
  std::string path = dwtest::assemble_object(
      dir.path(), "nest", standard_abbrevs(kNestAbbrevs) + minimal_line_section() + info(v4_unit(body)));
  dwtest::opened_object obj(path);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(false, false));
  comp_unit* u = stash_comp_unit(obj.stash(), &obj.stash()->main_file);
  ASSERT_NE(u, nullptr);
  dwarf_function* f = nullptr;
  ASSERT_TRUE(comp_unit_find_function(u, 0x1044, &f));
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "inner");
  EXPECT_EQ(f->tag, 0x1d);
  ASSERT_NE(f->caller, nullptr);
  EXPECT_STREQ(f->caller->name, "outer");
  EXPECT_EQ(obj.stash()->inline_cursor, f);

  ASSERT_TRUE(comp_unit_find_function(u, 0x1080, &f));
  EXPECT_STREQ(f->name, "outer");
  ASSERT_TRUE(comp_unit_find_function(u, 0x1205, &f));
  EXPECT_STREQ(f->name, "second");
  EXPECT_FALSE(comp_unit_find_function(u, 0x1100, &f));
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(comp_unit_find_function(u, 0x5000, &f));
  EXPECT_EQ(capture.text, "");

  // The trie finds the unit for addresses of its functions.
  trie_leaf* leaf = unit_trie_find(obj.stash()->main_file.unit_trie, 0x1205);
  ASSERT_NE(leaf, nullptr);
  bool found = false;
  for (uint32_t i = 0; i < leaf->count; ++i)
    found |= leaf->ranges[i].unit == u && leaf->ranges[i].low <= 0x1205 &&
             0x1205 < leaf->ranges[i].high;
  EXPECT_TRUE(found);
}

}  // namespace
