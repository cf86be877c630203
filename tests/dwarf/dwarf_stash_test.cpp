// The stash itself: reuse and rebuilding, the layout of an object with a
// single candidate section, sections found only under their ".zdebug_"
// names, and the address bias between debug information and symbols.

#include <gtest/gtest.h>

#include <string>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_asm.h"
#include "dwarf_test_util.h"
#include "objfile/genlink.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

using dwtest::info;
using dwtest::minimal_line_section;
using dwtest::standard_abbrevs;
using dwtest::v4_unit;

vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

const char kFunction[] =
    "  .uleb128 2\n  .asciz \"f\"\n  .quad 0x1010\n  .long 0x20\n  .byte 0\n";

std::string program(const char* triple) {
  const std::string obj = scratch().file(std::string(triple) + ".o");
  const std::string out = scratch().file(triple);
  vktest::run_result r =
      vktest::run({"clang", std::string("--target=") + triple, "-c", "-fintegrated-as", "-O1",
                   "-ffreestanding", "-g", vktest::fixture("dwarf_tables.c"), "-o", obj});
  EXPECT_EQ(r.status, 0) << r.err;
  r = vktest::run({"ld.lld", "-static", "-e", "_start", obj, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

TEST(StashTest, ReusedUntilSectionsMove) {
  objtest::reset_library();
  dwtest::opened_object obj(program("powerpc64le-unknown-freebsd15.1"));
  ASSERT_NE(obj.abfd, nullptr);
  ASSERT_TRUE(obj.load(false, false));
  dwarf2_debug* stash = obj.stash();
  ASSERT_NE(stash_comp_unit(stash, &stash->main_file), nullptr);
  kam_byte* info_bytes = stash->main_file.info_bytes;
  comp_unit* unit = stash->main_file.units;

  // Unchanged: the same stash, nothing read again.
  ASSERT_TRUE(obj.load(false, false));
  EXPECT_EQ(obj.stash(), stash);
  EXPECT_EQ(stash->main_file.info_bytes, info_bytes);
  EXPECT_EQ(stash->main_file.units, unit);

  // A section given a new address: the stash is built again.
  asection* text = kam_find_section(obj.abfd, ".text");
  ASSERT_NE(text, nullptr);
  text->vma += 0x1000;
  ASSERT_TRUE(obj.load(false, false));
  EXPECT_EQ(obj.stash(), stash);
  EXPECT_EQ(stash->main_file.units, nullptr);
  EXPECT_EQ(stash->main_file.next_unit, stash->main_file.info_bytes);
  text->vma -= 0x1000;
}

// Functions of the debug information against same-named function symbols
// (the newest unit's last function with a symbol of its name decides; here
// an inlined copy): the bias follows the code section when it moves under
// the symbols.
TEST(StashTest, AddressBiasFollowsTheSymbols) {
  objtest::reset_library();
  dwtest::opened_object obj(program("powerpc-unknown-freebsd15.1"));
  ASSERT_NE(obj.abfd, nullptr);
  ASSERT_TRUE(kam_link_fetch_symbol_table(obj.abfd));
  ASSERT_TRUE(obj.load(false, false));
  while (stash_comp_unit(obj.stash(), &obj.stash()->main_file) != nullptr) {
  }
  const int64_t bias = _kam_dwarf2_address_bias(obj.abfd->out_symbols, &obj.stash_slot);
  asection* text = kam_find_section(obj.abfd, ".text");
  ASSERT_NE(text, nullptr);
  text->vma += 0x40;
  EXPECT_EQ(_kam_dwarf2_address_bias(obj.abfd->out_symbols, &obj.stash_slot), bias - 0x40);
  text->vma -= 0x40;
  EXPECT_EQ(_kam_dwarf2_address_bias(nullptr, &obj.stash_slot), 0);
}

// Only .text occupies memory besides .debug_info, which has its own running
// address: nothing is moved.
TEST(StashTest, SingleCandidateSectionKeepsItsAddress) {
  objtest::reset_library();
  const std::string path = dwtest::assemble_object(
      scratch().path(), "single",
      "  .text\n  blr\n" + standard_abbrevs() + minimal_line_section() + info(v4_unit(kFunction)));
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  // .text and .debug_info are two candidates; .debug_info goes on its own
  // running address, so .text stays at 0 either way.
  ASSERT_TRUE(obj.load(false, true));
  EXPECT_EQ(kam_find_section(obj.abfd, ".text")->vma, 0u);
  EXPECT_EQ(kam_find_section(obj.abfd, ".debug_info")->vma, 0u);
  dwarf2_restore_section_addresses(obj.stash());
}

// A section present only under its ".zdebug_" name is read under that name,
// and messages name it so.
TEST(StashTest, ZdebugNamesAreFoundAndReported) {
  objtest::reset_library();
  std::string abbrevs = standard_abbrevs(
      "  .uleb128 4\n  .uleb128 0x34\n  .byte 0\n  .uleb128 0x03\n  .uleb128 0x0e\n  .byte 0, 0\n");
  const std::string path = dwtest::assemble_object(
      scratch().path(), "zdebug",
      abbrevs + minimal_line_section() +
          "  .section .zdebug_str,\"\",@progbits\n  .asciz \"one\"\n  .asciz \"two\"\n" +
          info(v4_unit("  .uleb128 4\n  .long 4\n  .uleb128 4\n  .long 400\n  .byte 0\n")));
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(false, false));
  dwtest::unit_tables t = dwtest::read_all_tables(obj.stash());
  ASSERT_EQ(t.variables.size(), 2u);
  EXPECT_EQ(t.variables[0].name, "");
  EXPECT_EQ(t.variables[1].name, "two");
  EXPECT_EQ(capture.text,
            "DWARF error: offset (400) greater than or equal to .zdebug_str size (8)\n"
            "DWARF error: offset (400) greater than or equal to .zdebug_str size (8)\n");
}

// Reading at an offset equal to the section's size fails; offset 0 of an
// empty section succeeds; a missing section is named.
TEST(StashTest, CheckedSectionReads) {
  objtest::reset_library();
  const std::string path = dwtest::assemble_object(
      scratch().path(), "reads",
      standard_abbrevs() + minimal_line_section() +
          "  .section .debug_ranges,\"\",@progbits\n" + info(v4_unit(kFunction)));
  dwtest::opened_object obj(path);
  ASSERT_TRUE(obj.load(false, false));
  dwarf2_debug_file* f = &obj.stash()->main_file;
  objtest::reporter_capture capture;
  EXPECT_TRUE(dwarf2_read_debug_section(f, &dwarf_section_names[DWARF_ROW_RANGES], nullptr, 0,
                                        &f->ranges_bytes, &f->ranges_size));
  EXPECT_EQ(f->ranges_size, 0u);
  EXPECT_FALSE(dwarf2_read_debug_section(f, &dwarf_section_names[DWARF_ROW_ABBREV], nullptr, 36,
                                         &f->abbrev_bytes, &f->abbrev_size));
  EXPECT_TRUE(dwarf2_read_debug_section(f, &dwarf_section_names[DWARF_ROW_ABBREV], nullptr, 35,
                                        &f->abbrev_bytes, &f->abbrev_size));
  EXPECT_FALSE(dwarf2_read_debug_section(f, &dwarf_section_names[DWARF_ROW_ADDR], nullptr, 0,
                                         &f->addr_bytes, &f->addr_size));
  EXPECT_EQ(capture.text,
            "DWARF error: offset (36) greater than or equal to .debug_abbrev size (36)\n"
            "DWARF error: can't find .debug_addr section.\n");
  EXPECT_EQ(f->abbrev_bytes[36], 0);
}

}  // namespace
