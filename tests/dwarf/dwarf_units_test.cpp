// Unit headers, abbreviation tables, attribute forms, references and range
// lists, on debug sections written byte by byte: the shapes compilers do
// not make, damaged and hostile ones included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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


// A function entry under abbreviation 2: name, start 0x1010 and length 0x20, hence the range
// [0x1010,0x1030) the tests look for. The null that closes the unit's entries is left out, so each
// test decides whether to add it.
const char kOneFunction[] =
    "  .uleb128 2\n  .asciz \"f\"\n  .quad 0x1010\n  .long 0x20\n";

// ---------------------------------------------------------------------------
// Unit headers.

struct header_case {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string units;         // .debug_info contents
  // Compared for equality with everything reported, so an empty string demands that the reader
  // stay silent.
  const char* messages;      // all reported text
  int functions;             // functions found in the tables
};

// Puts the start label right after the length field and the end label after the body, so the
// assembler computes a length that excludes the field itself. LENGTH_FIELD has to use the same
// label name as LABEL.
std::string header(const std::string& label, const std::string& length_field,
                   const std::string& version_and_rest, const std::string& body) {
  return length_field + "\n.L" + label + "_start:\n" + version_and_rest + body + ".L" + label +
         "_end:\n";
}

// The unit's own entry under abbreviation 1, covering 0x100 bytes from 0x1000, which contains the
// test function. The zero after the name is the line-program offset, four bytes wide here.
const std::string kUnitEntry =
    "  .uleb128 1\n  .asciz \"u.c\"\n  .long 0\n  .quad 0x1000\n  .long 0x100\n  .byte 0x0c\n";
// The same with a 64-bit line-program offset.
const std::string kUnitEntry64 =
    "  .uleb128 1\n  .asciz \"u.c\"\n  .quad 0\n  .quad 0x1000\n  .long 0x100\n  .byte 0x0c\n";

std::vector<header_case> header_cases() {
  // Names the labels that header() makes for "h", which is why the cases below pass that label.
  // Cases that test the length itself write their own field.
  const std::string len = "  .long .Lh_end-.Lh_start";
  // The last zero byte is the null that closes the unit's entries; without it the scan of the unit
  // fails.
  const std::string body = kUnitEntry + kOneFunction + "  .byte 0\n";
  const std::string body64 = kUnitEntry64 + kOneFunction + "  .byte 0\n";
  // A length of 0xffffffff announces an eight-byte length and eight-byte offsets. A zero word
  // before a four-byte length also selects eight-byte offsets, so both cases need body64. Of the
  // bad headers, some are refused with a message and others end the reading silently: version 0, a
  // length of 0x1000 that runs past the section, and a length of 1 that cannot hold a header.
  return {
      {"Version4", header("h", len, "  .short 4\n  .long 0\n  .byte 8\n", body), "", 1},
      {"Version2", header("h", len, "  .short 2\n  .long 0\n  .byte 8\n", body), "", 1},
      {"Version5Compile",
       header("h", len, "  .short 5\n  .byte 1\n  .byte 8\n  .long 0\n", body), "", 1},
      {"Version5Skeleton",
       header("h", len, "  .short 5\n  .byte 4\n  .byte 8\n  .long 0\n  .quad 0x1234\n", body),
       "", 1},
      {"Version5Type",
       header("h", len, "  .short 5\n  .byte 2\n  .byte 8\n  .long 0\n  .quad 0x1234\n  .long 0\n",
              body),
       "", 1},
      {"SixtyFourBitLength",
       "  .long 0xffffffff\n  .quad .Lh_end-.Lh_start\n.Lh_start:\n  .short 4\n  .quad 0\n"
       "  .byte 8\n" + body64 + ".Lh_end:\n",
       "", 1},
      {"ZeroThenFourByteLength",
       "  .long 0\n  .long .Lh_end-.Lh_start\n.Lh_start:\n  .short 4\n  .quad 0\n  .byte 8\n" +
           body64 + ".Lh_end:\n",
       "", 1},
      {"VersionZeroEndsSilently", header("h", len, "  .short 0\n  .long 0\n  .byte 8\n", body),
       "", 0},
      {"VersionSix", header("h", len, "  .short 6\n  .long 0\n  .byte 8\n", body),
       "DWARF error: found dwarf version '6', this reader only handles version 2, 3, 4 and 5 "
       "information\n",
       0},
      {"AddressSizeSixteen", header("h", len, "  .short 4\n  .long 0\n  .byte 16\n", body),
       "DWARF error: found address size '16', this reader can not handle sizes greater than "
       "'8'\n",
       0},
      {"AddressSizeThree", header("h", len, "  .short 4\n  .long 0\n  .byte 3\n", body),
       "DWARF error: found address size '3', this reader can only handle address sizes '2', "
       "'4' and '8'\n",
       0},
      {"LengthBeyondSection",
       "  .long 0x1000\n  .short 4\n  .long 0\n  .byte 8\n" + body, "", 0},
      {"LengthOne", "  .long 1\n  .short 4\n  .long 0\n  .byte 8\n" + body, "", 0},
      {"AbbrevOffsetOutside", header("h", len, "  .short 4\n  .long 4096\n  .byte 8\n", body),
       "DWARF error: offset (4096) greater than or equal to .debug_abbrev size (36)\n", 0},
      {"MissingAbbrev",
       header("h", len, "  .short 4\n  .long 0\n  .byte 8\n", "  .uleb128 9\n  .byte 0\n"),
       "DWARF error: could not find abbrev number 9\n", 0},
      {"PaddingUnitEntry",
       header("h", len, "  .short 4\n  .long 0\n  .byte 8\n", "  .uleb128 0\n  .byte 0\n"), "",
       0},
      {"TruncatedAttributes",
       header("h", len, "  .short 4\n  .long 0\n  .byte 8\n",
              "  .uleb128 1\n  .asciz \"u.c\"\n  .long 0\n"),
       "DWARF error: info pointer extends beyond end of attributes\n", 0},
  };
}

class HeaderTest : public ::testing::TestWithParam<header_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

// The load must succeed even where the unit is refused: a bad unit shows up in the messages and
// the missing function, not as a failed load.
TEST_P(HeaderTest, ReadsOrRefusesTheUnit) {
  const header_case& c = GetParam();
  read_result r =
      read_crafted(standard_abbrevs() + minimal_line_section() + info(c.units));
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.messages, c.messages);
  int functions = 0;
  // Name and range must both match, so a header read with a wrong field width, which would shift
  // the entries after it, does not count as success.
  for (auto& f : r.tables.functions)
    if (f.name == "f" && f.ranges == dwtest::range_list{{0x1010, 0x1030}}) ++functions;
  EXPECT_EQ(functions, c.functions);
}

INSTANTIATE_TEST_SUITE_P(Units, HeaderTest, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad unit ends the file: the units after it are never read.
TEST(UnitsTest, BadUnitEndsTheFile) {
  objtest::reset_library();
  // The middle unit's length of 8 is correct (2 for the version, 4 for the offset, 1 for the
  // address size, 1 for the body). A reader could step over it to unit "c", so finding one
  // function shows that reading really stops there.
  std::string units = v4_unit(kOneFunction + std::string("  .byte 0\n"), "a") +
                      "  .long 8\n  .short 6\n  .long 0\n  .byte 8\n  .byte 0\n" +
                      v4_unit(kOneFunction + std::string("  .byte 0\n"), "c");
  read_result r = read_crafted(standard_abbrevs() + minimal_line_section() + info(units));
  EXPECT_EQ(r.units, 1);
  EXPECT_EQ(r.tables.functions.size(), 1u);
  EXPECT_NE(r.messages.find("found dwarf version '6'"), std::string::npos);
}

// Entries that end before the unit's closing null fail the unit's scan;
// the unit is skipped afterwards.
TEST(UnitsTest, EntriesEndingEarlyFailTheScan) {
  objtest::reset_library();
  // The header is sound and its length matches, so the unit is counted as read. It is loading its
  // tables that fails, and the function met before the end is not kept.
  read_result r = read_crafted(standard_abbrevs() + minimal_line_section() +
                               info(v4_unit(kOneFunction)));
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.units, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(r.tables.functions.empty());
}

// An object without any .debug_info: the load fails without a message.
TEST(UnitsTest, NoDebugInfoFailsTheLoad) {
  // Code without debug information is an ordinary input, so the caller learns of it from the
  // result alone.
  objtest::reset_library();
  read_result r = read_crafted("  .text\n  blr\n");
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.messages, "");
}

// Two .debug_info sections (the second a .gnu.linkonce.wi. one) are read
// one after the other.
TEST(UnitsTest, SeveralInfoSectionsAreJoined) {
  objtest::reset_library();
  std::string second = v4_unit(
      "  .uleb128 2\n  .asciz \"g\"\n  .quad 0x1040\n  .long 0x10\n  .byte 0\n", "b");
  read_result r = read_crafted(standard_abbrevs() + minimal_line_section() +
                               info(v4_unit(kOneFunction + std::string("  .byte 0\n"), "a")) +
                               "  .section .gnu.linkonce.wi.x,\"\",@progbits\n" + second);
  EXPECT_EQ(r.units, 2);
  // The rows are sorted by name, so f comes before g whichever section was read first; the count
  // of two units is what shows that both sections were used.
  ASSERT_EQ(r.tables.functions.size(), 2u);
  EXPECT_EQ(r.tables.functions[0].name, "f");
  EXPECT_EQ(r.tables.functions[1].name, "g");
}

// ---------------------------------------------------------------------------
// Attribute forms.

struct form_case {
  const char* name;
  // Added to the standard abbreviations by the test, and used by the single variable entry that
  // the test writes.
  std::string abbrev;      // abbreviation 4: a variable with the form under test
  std::string value;       // the entry's bytes after its abbreviation number
  // Null names are turned into "" when the tables are copied, so an empty expectation covers a
  // missing name as well as an empty one.
  const char* expected_name;  // the variable's name as read ("" for NULL)
  const char* messages;
};

std::vector<form_case> form_cases() {
  // Declares abbreviation 4: tag 0x34 (a variable), no children, and attribute 0x03 (the name) in
  // the given form. The pair of zeros ends the attribute list.
  auto var = [](const std::string& form) {
    return "  .uleb128 4\n  .uleb128 0x34\n  .byte 0\n  .uleb128 0x03\n  .uleb128 " + form +
           "\n  .byte 0, 0\n";
  };
  // Puts a second attribute, 0x01, in front of the name. The name comes out right only if the
  // reader consumed exactly the bytes of the first value.
  auto var2 = [](const std::string& form1, const std::string& form2) {
    return "  .uleb128 4\n  .uleb128 0x34\n  .byte 0\n  .uleb128 0x01\n  .uleb128 " + form1 +
           "\n  .uleb128 0x03\n  .uleb128 " + form2 + "\n  .byte 0, 0\n";
  };
  // Each 0x16 byte is the indirect form naming itself again, so the real form, 0x08, comes after
  // 100000 steps. One stack frame per step could exhaust the stack.
  std::string many_indirect;
  for (int i = 0; i < 100000; ++i) many_indirect += "  .byte 0x16\n";
  // In the indirect cases the real form stands in the entry, ahead of the value. An implicit
  // constant reached that way has its number there too, so the -3 must be consumed before the name
  // "ic". The unhandled forms are reported once, because the first pass already fails.
  return {
      {"InlineString", var("0x08"), "  .asciz \"abc\"\n", "abc", ""},
      {"EmptyInlineString", var("0x08"), "  .byte 0\n", "", ""},
      {"Strp", var("0x0e"), "  .long 4\n", "two", ""},
      // Both passes over the entries read the value.
      {"StrpOutside", var("0x0e"), "  .long 400\n", "",
       "DWARF error: offset (400) greater than or equal to .debug_str size (8)\n"
       "DWARF error: offset (400) greater than or equal to .debug_str size (8)\n"},
      {"Indirect", var("0x16"), "  .uleb128 0x08\n  .asciz \"ind\"\n", "ind", ""},
      // A chain of indirect forms is followed without recursion.
      {"LongIndirectChain", var("0x16"), many_indirect + "  .uleb128 0x08\n  .asciz \"deep\"\n",
       "deep", ""},
      {"ImplicitConstThroughIndirect", var2("0x16", "0x08"),
       "  .uleb128 0x21\n  .sleb128 -3\n  .asciz \"ic\"\n", "ic", ""},
      // A string index in a unit without a string-offsets base names nothing.
      {"StrxWithoutBase", var("0x25"), "  .byte 1\n", "", ""},
      {"UnhandledForm24", var("0x24"), "  .byte 0\n", "",
       "DWARF error: invalid or unhandled FORM value: 0x24\n"},
      {"UnhandledForm2d", var("0x2d"), "  .byte 0\n", "",
       "DWARF error: invalid or unhandled FORM value: 0x2d\n"},
  };
}

class FormTest : public ::testing::TestWithParam<form_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(FormTest, ReadsTheValue) {
  const form_case& c = GetParam();
  // The string section holds "one" at offset 0 and "two" at offset 4, 8 bytes in all. That is why
  // offset 4 reads "two" and offset 400 is reported against a size of 8.
  std::string text = standard_abbrevs(c.abbrev) + minimal_line_section() +
                     "  .section .debug_str,\"MS\",@progbits,1\n  .asciz \"one\"\n  .asciz \"two\"\n" +
                     info(v4_unit("  .uleb128 4\n" + c.value + "  .byte 0\n"));
  read_result r = read_crafted(text);
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.messages, c.messages);
  // The size of an unknown form's value is unknown as well, so the reader cannot find the next
  // attribute and gives up the whole unit. There is then no variable to compare.
  if (std::string(c.messages).find("unhandled") != std::string::npos) {
    EXPECT_EQ(r.failed, 1);
    return;
  }
  // A bad string offset or a missing base costs the variable its name, not its row, so one
  // variable is expected in all remaining cases.
  ASSERT_EQ(r.tables.variables.size(), 1u);
  EXPECT_EQ(r.tables.variables[0].name, c.expected_name);
}

INSTANTIATE_TEST_SUITE_P(Forms, FormTest, ::testing::ValuesIn(form_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
