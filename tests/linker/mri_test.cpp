// MRI scripts: each script builds the same statements as the linker script
// written beside it (compared in the script printer's form), and the
// commands' errors.
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "linker/mri.h"
#include "script/script_test_util.h"

namespace {

using linkertest::capture;

// Base of the script tests. SetUp selects an emulation after the reset, while TearDown resets
// without selecting one, so nothing a test parsed stays in the linker's globals for the next test.
class Mri : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    scripttest::reset_all();
    mri_reset_for_tests();
  }
  // Static and separate from SetUp so that a test can call it halfway through, between two scripts
  // it compares. The reset comes first: the engine setup and the emulation choice would otherwise
  // be wiped by it.
  static void fresh() {
    scripttest::reset_all();
    mri_reset_for_tests();
    lang_engine_setup(false);
    emul_select_by_name("elf64ppc_fbsd");
  }
};

// Feeds one text to the shared parser, numbering its lines from 1, and expects success. The
// assertion returns from this helper and not from the calling test, so the checks after a failed
// parse still run.
void parse(script_input_kind kind, const std::string& text) {
  lex_push_string(text.c_str(), kind == script_input_mri ? "t.mri" : "t.ld", 1);
  lex_set_input_kind(kind);
  ASSERT_EQ(script_parse(), 0);
}

// The text form stands in for the statement tree: two scripts count as equal when the trees they
// leave print alike.
std::string printed() { return capture([](FILE* f) { lang_script_print(f); }); }

struct equivalence {
  const char* name;
  const char* mri;
  const char* script;
};

// Both texts of a case must print alike. MRI numbers with a dollar sign are hexadecimal, so $1000
// is matched by 0x1000. A BASE after the last LOAD replaces the address of the first section:
// .text goes from 0x1000 to 0x4000 while .data stays at 0x2000. Once ABSOLUTE names a section, the
// ones it leaves out, such as .data, become NOLOAD. In "4 * data" the star starts a comment, so
// the address is 4 and not a product.
const equivalence kCases[] = {
    {"LoadOnlyBuildsNoSections", "LOAD a.o, b.o\nload c.o\n", "INPUT(a.o b.o c.o)"},
    {"SectAgainReplaces", "SECT .text $1000\nSECT .text = $2000\n",
     "SECTIONS { .text 0x2000 : { *(.text) } }"},
    {"OrderThenSectOrder",
     "ORDER .data .text\nSECT .text $1000\nSECT .bss, $2000\n",
     "SECTIONS { .data . : { *(.data) } .text 0x1000 : { *(.text) }"
     " .bss 0x2000 : { *(.bss) } }"},
    {"AbsoluteMarksLoaded", "ABSOLUTE .text\nSECT .text 0x100\nSECT .data 0x200\n",
     "SECTIONS { .text 0x100 : { *(.text) } .data 0x200 (NOLOAD) : { *(.data) } }"},
    {"AbsoluteAlone", "absolute .text, .rodata\n",
     "SECTIONS { .text . : { *(.text) } .rodata . : { *(.rodata) } }"},
    {"AliasByNameAndNumber",
     "SECT .text 0\nALIAS .text, 5\nalias .text, .code\nALIAS .nowhere, .x\n",
     "SECTIONS { .text 0 : { *(.text) *(5) *(.code) } }"},
    {"AlignAndSubalign",
     "SECT .text 0\nALIGN .text = 16\nALIGNMOD .text, 8\nalign .text, 32\n",
     "SECTIONS { .text 0 : ALIGN(32) SUBALIGN(8) { *(.text) } }"},
    {"BaseAfterLastLoad",
     "BASE $8000\nLOAD a.o\nBASE $4000\nSECT .text $1000\nSECT .data $2000\n",
     "INPUT(a.o) SECTIONS { .text 0x4000 : { *(.text) } .data 0x2000 : { *(.data) } }"},
    {"BaseBeforeLoadIgnored", "BASE $4000\nLOAD a.o\nSECT .text $1000\n",
     "INPUT(a.o) SECTIONS { .text 0x1000 : { *(.text) } }"},
    {"ImmediateCommandsInOrder",
     "* star comment\n; semicolon comment\n# hash comment\n"
     "PUBLIC foo = $1234\npublic bar, 5+5\nPUBLIC baz 7\nEXTERN e1 e2, e3\n"
     "START _start\nNAME out.elf\nCHIP 68000\nchip 1, 2\nCASE x, y\ncase\n"
     "TRUNCATE 8\n\nEND\nend",
     "foo = 0x1234; bar = 5 + 5; baz = 7; EXTERN(e1 e2 e3) ENTRY(_start) OUTPUT(out.elf)"},
    {"CommentAfterCommand", "SECT .text 0 ; the code\nsect .data 4 * data\n",
     "SECTIONS { .text 0 : { *(.text) } .data 4 : { *(.data) } }"},
};

class MriEquivalence : public Mri, public ::testing::WithParamInterface<equivalence> {};

// The entry symbol and the output name are compared apart from the printed statements. Both are
// copied into strings before fresh resets the globals they are read from, and a null pointer is
// read as empty, so two unset names match.
TEST_P(MriEquivalence, SameStatementsAsScript) {
  const equivalence& c = GetParam();
  parse(script_input_mri, c.mri);
  const std::string from_mri = printed();
  const std::string entry = entry_symbol_name != nullptr ? entry_symbol_name : "";
  const std::string output = output_filename != nullptr ? output_filename : "";
  fresh();
  parse(script_input_script, c.script);
  EXPECT_EQ(from_mri, printed());
  EXPECT_EQ(entry, entry_symbol_name != nullptr ? entry_symbol_name : "");
  EXPECT_EQ(output, output_filename != nullptr ? output_filename : "");
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, MriEquivalence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Words after LIST are ignored, and the SECT on the next line is still read, as the filled order
// list shows.
TEST_F(Mri, ListSendsTheMapToStandardOutput) {
  parse(script_input_mri, "LIST anything after it\nSECT .text 0\n");
  EXPECT_STREQ(link_config.map_filename, "-");
  EXPECT_NE(mri_order_list, nullptr);
}

// New names go to the front of the list, so "one two" is read back as two, one.
TEST_F(Mri, ExternNamesAreUndefined) {
  parse(script_input_mri, "EXTERN one two\n");
  std::vector<std::string> names;
  for (lang_undef_name* u = lang_undef_list; u != nullptr; u = u->next) names.push_back(u->name);
  EXPECT_EQ(names, (std::vector<std::string>{"two", "one"}));
}

// FORMAT S is a default and not an override: a target chosen before the script is parsed stays in
// force.
TEST_F(Mri, FormatSChoosesSrecUnlessChosen) {
  parse(script_input_mri, "FORMAT S\n");
  EXPECT_STREQ(lang_output_target, "srec");
  fresh();
  lang_output_format_choose("elf64-powerpc", nullptr, nullptr, false);
  parse(script_input_mri, "FORMAT S\n");
  EXPECT_STREQ(lang_output_target, "elf64-powerpc");
}

// SECT is held back until the end of a script, and that building happens once; PUBLIC acts as soon
// as it is read. So the second script loses .data but still defines x.
TEST_F(Mri, SecondScriptIsNotBuilt) {
  parse(script_input_mri, "SECT .text 0\n");
  parse(script_input_mri, "SECT .data 0\nPUBLIC x = 1\n");
  const std::string both = printed();
  fresh();
  parse(script_input_script, "SECTIONS { .text 0 : { *(.text) } } x = 1;");
  EXPECT_EQ(both, printed());
}

// A repeated alias drops the older entry and goes to the end: .x first belongs to .a, then moves
// behind .y with .c as its section. The number 4294967295 comes out as -1, its value as a signed
// 32-bit integer.
TEST_F(Mri, AliasListKeepsOneEntryPerName) {
  parse(script_input_mri, "ALIAS .a, .x\nALIAS .b, .y\nALIAS .c, .x\nALIAS .d, 4294967295\n");
  std::vector<std::string> seen;
  for (mri_section_entry* e = mri_alias_list; e != nullptr; e = e->next)
    seen.push_back(std::string(e->name) + ">" + e->alias);
  EXPECT_EQ(seen, (std::vector<std::string>{".y>.b", ".x>.c", "-1>.d"}));
}

struct mri_error {
  const char* name;
  const char* text;
  const char* message;
};

class MriErrors : public Mri, public ::testing::WithParamInterface<mri_error> {};

// The errors end the process, so the script runs in a child. Status 1 tells a fatal exit from a
// child whose body returned, and the whole message is compared.
TEST_P(MriErrors, Fatal) {
  const mri_error& c = GetParam();
  vktest::child_outcome r = linkertest::run_in_child_both([&] {
    lex_push_string(c.text, "t.mri", 1);
    lex_set_input_kind(script_input_mri);
    script_parse();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.message);
}

const mri_error kErrors[] = {
    {"UnknownWord", "SECT .text 0\nFOO bar\n",
     "vk: unrecognised keyword in MRI style script 'FOO'\n"},
    {"MixedCaseIsNoKeyword", "Load a.o\n", "vk: unrecognised keyword in MRI style script 'Load'\n"},
    {"FormatLowerCase", "FORMAT s\n", "vk: unknown format type s\n"},
    {"SectWithoutName", "\nSECT\n", "vk:t.mri:3: syntax error in MRI style script\n"},
    {"TwoCommandsOnALine", "SECT .text 0 SECT\n",
     "vk:t.mri:1: syntax error in MRI style script\n"},
    {"AliasWithoutComma", "ALIAS .text .code\n",
     "vk:t.mri:1: syntax error in MRI style script\n"},
};

INSTANTIATE_TEST_SUITE_P(Commands, MriErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
