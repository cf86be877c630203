// Canonical symbols by storage class, symbol names (inline, string table,
// .debug, file names), relocation symbols and addends, and warnings about
// line-number entries, over objects made by the test builder.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Checks how the library turns raw XCOFF entries into symbols, relocations and printed text, and
// how it makes names and small objects for output. Most tests fill a builder, write its bytes into
// a scratch file, open that file and compare what is read with tables of expected values. The
// expected messages begin with the file's path, so a reporter capture is set up before the step
// that may complain. Raw symbol indexes count auxiliary entries while the list of symbols read
// does not, and many expected numbers depend on that difference. The __rtinit test goes the other
// way: the library writes the object and the test takes its bytes apart.
class XcoffSymbols : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
  int counter = 0;

  // The counter gives each file of a test its own name, so an object that is still open is not
  // overwritten by the next one.
  std::string write(const builder& b) {
    std::string path = dir.file("o" + std::to_string(counter++) + ".o");
    xtest::write(path, b.bytes());
    return path;
  }
};

// Places .text at 0x100 and .data at 0x300. Values in the file are addresses, while symbols that
// are read hold offsets, so a symbol at 0x308 in .data is expected to have the value 8.
builder base(bool is64) {
  builder b;
  b.is64 = is64;
  b.sections = {{".text", STYP_TEXT, 0x100, std::vector<uint8_t>(0x40, 0), 0, {}, {}},
                {".data", STYP_DATA, 0x300, std::vector<uint8_t>(0x20, 0), 0, {}, {}}};
  return b;
}

TEST_F(XcoffSymbols, StorageClasses) {
  builder b = base(false);
  // Takes raw entries 0 and 1, so the first row starts at entry 2 and the symbol for rows[i] is
  // syms[i + 1].
  b.add({"sect", 0x100, 1, 0, C_HIDEXT, {b.csect_aux(0x40, XTY_SD, XMC_PR)}});  // 0
  // In these rows KAM_SYM_NOT_AT_END goes with a function type or a csect entry. A common symbol's
  // value is its size, so "com" keeps 16. "last" keeps 0x1234 although it is in .text, because its
  // class does not hold an address to be made relative.
  const struct {
    builder::symbol sym;
    flagword flags;
    const char* section;
    kam_vma value;
  } rows[] = {
      {{"null0", 0, 0, 0, C_NULL, {}}, 0, "*UND*", 0},
      {{"nulldel", 0xde1e00, 1, 3, C_NULL, {}}, 0, ".text", 0},
      {{"und", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_UA)}}, KAM_SYM_NOT_AT_END, "*UND*", 0},
      {{"com", 16, 0, 0, C_EXT, {b.csect_aux(16, XTY_CM, XMC_RW)}}, KAM_SYM_NOT_AT_END, "*COM*", 16},
      {{"weakund", 0, 0, 0, C_WEAKEXT, {}}, KAM_SYM_WEAK, "*UND*", 0},
      {{"glob", 0x308, 2, 0, C_EXT, {}}, KAM_SYM_GLOBAL, ".data", 8},
      {{".fn", 0x110, 1, COFF_DT_FCN, C_EXT, {}},
       KAM_SYM_GLOBAL | KAM_SYM_FUNCTION | KAM_SYM_NOT_AT_END, ".text", 0x10},
      {{".hid", 0x120, 1, COFF_DT_FCN, C_HIDEXT, {b.csect_aux(0x10, XTY_LD, XMC_PR)}},
       KAM_SYM_LOCAL | KAM_SYM_FUNCTION | KAM_SYM_NOT_AT_END, ".text", 0x20},
      {{"weak", 0x304, 2, 0, C_WEAKEXT, {b.csect_aux(4, XTY_SD, XMC_RW)}},
       KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_NOT_AT_END, ".data", 4},
      {{"stat", 0x310, 2, 0, C_STAT, {}}, KAM_SYM_LOCAL, ".data", 0x10},
      {{"dstat", 0x10, N_DEBUG, 0, C_STAT, {}}, KAM_SYM_DEBUGGING, "*ABS*", 0x10},
      {{"abs", 0x1234, N_ABS, 0, C_EXT, {}}, KAM_SYM_GLOBAL, "*ABS*", 0x1234},
      {{"last", 0x1234, 1, 0, C_LASTENT, {}}, KAM_SYM_GLOBAL, ".text", 0x1234},
      {{"blk", 0x130, 1, 0, C_BLOCK, {b.lnno_aux(7)}}, KAM_SYM_LOCAL, ".text", 0x30},
      {{"efcn", 0x130, 1, 0, C_EFCN, {}}, KAM_SYM_LOCAL, ".text", 0x30},
      {{"gsym", 0x55, N_DEBUG, 0, C_GSYM, {}}, KAM_SYM_DEBUGGING, "*ABS*", 0x55},
      {{"moe", 3, N_ABS, 0, C_MOE, {}}, KAM_SYM_DEBUGGING, "*ABS*", 3},
      {{"eos", 3, N_ABS, 0, C_EOS, {}}, KAM_SYM_DEBUGGING, "*ABS*", 3},
  };
  for (const auto& r : rows) b.add(r.sym);
  // Unlike "null0", this one has a nonzero value without a section, which draws a warning. It and
  // the unknown class 50 are still read, as debugging symbols with their raw values.
  b.add({"nullbad", 5, 0, 0, C_NULL, {}});
  b.add({"odd", 9, 1, 0, 50, {}});
  b.add({"bstat", 0, N_DEBUG, 0, C_BSTAT, {}});
  b.symbols.back().value = 2;  // the entry of "null0"
  // No entry has the index 9999, so this value cannot be resolved and is expected to read as 0.
  b.add({"bstat2", 9999, N_DEBUG, 0, C_BSTAT, {}});

  const std::string path = write(b);
  objtest::reporter_capture cap;
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  // The count is "sect", the rows and the four symbols added after them. Auxiliary entries are not
  // symbols of their own.
  ASSERT_EQ(syms.size(), 1 + std::size(rows) + 4);
  for (size_t i = 0; i < std::size(rows); ++i) {
    asymbol* s = syms[i + 1];
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->name, rows[i].sym.name);
    EXPECT_EQ(s->flags, rows[i].flags);
    EXPECT_STREQ(s->section->name, rows[i].section);
    EXPECT_EQ(s->value, rows[i].value);
  }
  // The index of "nullbad". The symbols "odd", "bstat" and "bstat2" follow at n + 1 to n + 3.
  const size_t n = std::size(rows) + 1;
  EXPECT_EQ(syms[n]->flags, flagword{KAM_SYM_DEBUGGING});
  EXPECT_EQ(syms[n]->value, 5u);
  EXPECT_EQ(syms[n + 1]->flags, flagword{KAM_SYM_DEBUGGING});
  EXPECT_EQ(syms[n + 1]->value, 9u);
  EXPECT_EQ(cap.text, path + ": unrecognized storage class 0 for *UND* symbol `nullbad'\n" +
                          path + ": unrecognized storage class 50 for .text symbol `odd'\n");
  // A C_BSTAT value names another entry: the summary shows its index.
  kam_symbol_summary sum{};
  f.abfd->target->symbol_summary(f.abfd, syms[n + 2], &sum);
  EXPECT_EQ(sum.value, 2u);
  EXPECT_EQ(syms[n + 2]->flags, flagword{KAM_SYM_DEBUGGING});
  EXPECT_EQ(syms[n + 3]->value, 0u);
}

// The lengths sit on both sides of two limits: 8 characters for a symbol name held in an XCOFF32
// entry, and 14 for a file name held in its auxiliary entry. One character more moves the name to
// the string table.
TEST_F(XcoffSymbols, Names) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    builder b = base(is64);
    b.add({"eightchr", 0x300, 2, 0, C_EXT, {}});
    b.add({"ninechars", 0x300, 2, 0, C_EXT, {}});
    b.add({"a", 0x300, 2, 0, C_EXT, {}});
    b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("fourteen_chr.c")}});
    b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("fifteen_chars.c")}});
    // A file symbol with a second entry: its name replaces the entry's offset.
    b.add({".file", 0, N_DEBUG, 0, C_FILE,
           {b.file_aux("main.c"), b.file_aux("second_name_of_the_file.c")}});
    // Byte 14 follows the 14-byte name field and holds the kind of file entry. It is read back
    // below as ftype.
    b.symbols.back().auxes[1][14] = 1;
    std::vector<uint8_t> bytes = b.bytes();
    if (!is64) {
      // The 8-character name fills its field without a NUL.
      const size_t symoff = xtest::get32(bytes, 8);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[symoff]), 8), "eightchr");
    }
    std::string path = dir.file(is64 ? "n64.o" : "n32.o");
    xtest::write(path, bytes);
    // llvm-readobj reads the same file, so an error shared by the builder and the library would
    // still show up.
    xtest::ro_object ro = xtest::readobj(path);
    xtest::opened f(path);
    ASSERT_NE(f.abfd, nullptr);
    std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
    ASSERT_EQ(syms.size(), 6u);
    const char* want[] = {"eightchr", "ninechars", "a", "fourteen_chr.c", "fifteen_chars.c",
                          "main.c"};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_STREQ(syms[i]->name, want[i]);
      // (llvm-readobj names file symbols by their entries in its own way.)
      if (i < 3) {
        EXPECT_EQ(ro.symbols[i].name, want[i]);
      }
    }
    xcoff_object_data* d = xcoff_data(f.abfd);
    coff_symbol* cs = coff_symbol_of(syms[5]);
    // native[0] is the symbol itself and native[1] its first auxiliary entry, so native[2] is the
    // second.
    EXPECT_STREQ(cs->native[2].u.auxent.file.n.p.name, "second_name_of_the_file.c");
    EXPECT_EQ(cs->native[2].u.auxent.file.ftype, 1);
    // Room for 8 characters and a NUL, since a full inline name has no terminator in the entry.
    char buf[9];
    const internal_syment probe = [] {
      internal_syment s{};
      // Exactly 8 bytes are copied, without the NUL, to imitate a full name field.
      memcpy(s.n.short_name, "inlineNm", 8);
      return s;
    }();
    EXPECT_STREQ(coff_syment_name(f.abfd, &probe, buf), "inlineNm");
    internal_syment far{};
    // The zeroed first half of the name field selects the string table. An offset past its end
    // must give null and not a pointer outside the table.
    far.n.l.offset = d->strings_size + 10;
    EXPECT_EQ(coff_syment_name(f.abfd, &far, buf), nullptr);
  }
}

// Debugging-class names live in .debug after a length prefix; an empty
// string table gives every offset the empty name.
TEST_F(XcoffSymbols, DebugSectionAndEmptyStringTable) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    builder b = base(is64);
    const std::string long_name = "a_debugging_name_20c";
    // The length prefix is 2 bytes in XCOFF32 and 4 in XCOFF64. It is big-endian, so setting its
    // last byte is enough for a short name, and it counts the NUL: 20 + 1 = 21.
    std::vector<uint8_t> debug(is64 ? 4 : 2, 0);
    debug.back() = static_cast<uint8_t>(long_name.size() + 1);
    debug.insert(debug.end(), long_name.begin(), long_name.end());
    debug.push_back(0);
    b.sections.push_back({".debug", STYP_DEBUG, 0, debug, 0, {}, {}});
    b.add({long_name, 0, N_DEBUG, 0, C_DECL, {}});
    // The offset points past the prefix, at the first character of the name.
    b.name_offsets.back() = is64 ? 4 : 2;
    b.add({"beyond_the_debug_data", 0, N_DEBUG, 0, C_DECL, {}});
    // Offset 1000 is far outside the small .debug section, so the symbol is kept but its name is
    // empty.
    b.name_offsets.back() = 1000;
    xtest::opened f(write(b));
    ASSERT_NE(f.abfd, nullptr);
    std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_EQ(syms[0]->name, long_name);
    EXPECT_STREQ(syms[1]->name, "");
  }
  {
    builder b = base(false);
    b.add({"long_name_in_strtab", 0x300, 2, 0, C_EXT, {}});
    std::vector<uint8_t> bytes = b.bytes();
    // The string table follows the symbol table, which here is a single 18-byte entry without
    // auxiliary entries.
    const size_t strtab = xtest::get32(bytes, 8) + 18;
    // The length word counts itself, so 4 means a table without strings. The bytes of the name are
    // still in the file but must not be used.
    xtest::put32(bytes, strtab, 4);
    const std::string path = dir.file("empty.o");
    xtest::write(path, bytes);
    xtest::opened f(path);
    ASSERT_NE(f.abfd, nullptr);
    std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
    ASSERT_EQ(syms.size(), 1u);
    EXPECT_STREQ(syms[0]->name, "");
  }
}

TEST_F(XcoffSymbols, RelocationSymbolsAndAddends) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    builder b = base(is64);
    // A size byte is the bit length less one: 63 for a 64-bit field, 31 for a 32-bit one.
    const uint8_t full = is64 ? 63 : 31;
    b.add({"data", 0x300, 2, 0, C_HIDEXT, {b.csect_aux(0x20, XTY_SD, XMC_RW)}});
    b.add({"inner", 0x320, 2, 0, C_EXT, {}});
    b.add({"ext", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_UA)}});
    b.sections[1].vaddr = 0x300;
    // The builder takes address, symbol index, size byte, then type, which is not the order of
    // internal_reloc. "data" and its csect entry take indexes 0 and 1, so 2 is "inner" and 3 is
    // "ext".
    b.sections[1].relocs = {{0x300, 0xffffffff, full, 0},  // no symbol
                            {0x304, 2, full, 0},           // a defined symbol
                            {0x308, 3, full, 0},           // an undefined one
                            {0x30c, 77, full, 0},          // past the table
                            {0x310, 0, 0x8f, 0x03}};       // a signed 16-bit TOC field
    const std::string path = write(b);
    objtest::reporter_capture cap;
    xtest::opened f(path);
    ASSERT_NE(f.abfd, nullptr);
    std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
    asection* data = xtest::section_named(f.abfd, ".data");
    std::vector<arelent*> rel = xtest::read_relocs(f.abfd, data, syms);
    ASSERT_EQ(rel.size(), 5u);
    asymbol* abs = kam_section_symbol_if_made(kam_abs_section());
    EXPECT_EQ(*rel[0]->symbol_slot, abs);
    EXPECT_EQ(rel[0]->addend, 0u);
    EXPECT_EQ(*rel[1]->symbol_slot, syms[1]);
    // The field in the file already includes the symbol's address. The addend takes 0x300 + 0x20
    // away again, so that adding the symbol later does not count it twice.
    EXPECT_EQ(rel[1]->addend, 0 - kam_vma{0x300 + 0x20});
    // Addresses of relocations become offsets in the section: 0x304 - 0x300 = 4.
    EXPECT_EQ(rel[1]->address, 4u);
    EXPECT_EQ(*rel[2]->symbol_slot, syms[2]);
    EXPECT_EQ(rel[2]->addend, 0u);
    // An index outside the table gives a warning and falls back to the absolute section's symbol.
    // Reading goes on with the next relocation.
    EXPECT_EQ(*rel[3]->symbol_slot, abs);
    EXPECT_STREQ(rel[4]->howto->display_name, "R_TOC");
    EXPECT_EQ(cap.text, path + ": warning: illegal symbol index 77 in relocs\n");
    // The table is read once and kept.
    std::vector<arelent*> again = xtest::read_relocs(f.abfd, data, syms);
    EXPECT_EQ(again[1], rel[1]);
  }
}

// In contrast to a bad symbol index, an unknown type fails the whole read. The message counts from
// 0, so the valid first relocation is 0 and the bad one is 1.
TEST_F(XcoffSymbols, RelocationWithoutKindIsRefused) {
  builder b = base(false);
  b.add({"data", 0x300, 2, 0, C_HIDEXT, {b.csect_aux(0x20, XTY_SD, XMC_RW)}});
  b.sections[1].relocs = {{0x300, 0, 31, 0}, {0x304, 0, 31, 0x40}};
  const std::string path = write(b);
  objtest::reporter_capture cap;
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  asection* data = xtest::section_named(f.abfd, ".data");
  std::vector<arelent*> table(4);
  // read_relocs receives the symbols without a count, so the array is closed with a null.
  syms.push_back(nullptr);
  // Clears any earlier error, so the value checked below must come from this call.
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(f.abfd->target->read_relocs(f.abfd, data, table.data(), syms.data()), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(cap.text, path + ": .data: relocation 1 has an unknown type 0x40 or size byte 0x1f\n");
}

TEST_F(XcoffSymbols, LineNumberWarnings) {
  builder b = base(false);
  // ".fn" takes indexes 0 to 2 because it has two auxiliary entries, which makes ".other" index 3.
  uint32_t fn = b.add({".fn", 0x100, 1, COFF_DT_FCN, C_EXT,
                       {b.fcn_aux(0x10, 0, 0), b.csect_aux(0x40, XTY_SD, XMC_PR)}});
  uint32_t other = b.add({".other", 0x120, 1, COFF_DT_FCN, C_EXT, {b.csect_aux(0, XTY_LD, XMC_PR)}});
  // A line number of 0 starts a function and its first member is a symbol index; otherwise that
  // member is an address. Index 99 is past the table and fn + 1 is an auxiliary entry, so both
  // starts are bad.
  b.sections[0].lines = {{fn, 0},    {0x104, 1},  {99, 0},  {0x108, 2},
                         {fn + 1, 0}, {0x10c, 3}, {other, 0}, {fn, 0}, {0x110, 4}};
  const std::string path = write(b);
  objtest::reporter_capture cap;
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_EQ(cap.text, path + ": warning: illegal symbol index 0x63 in line number entry 2\n" +
                          path + ": warning: illegal symbol index 0x1 in line number entry 4\n" +
                          path + ": warning: duplicate line number information for `.fn'\n");
  // The entries after a bad function start are dropped with it.
  asection* text = xtest::section_named(f.abfd, ".text");
  // Of the 9 entries, 2 to 5 go: two bad starts and the line after each. The repeated start for
  // ".fn" draws a warning but stays, with its line.
  EXPECT_EQ(coff_section_data(text)->lineno_count, 5u);
}

// Catches what describe_symbol writes to a stream. The file position after printing gives the
// length of the text, so the stream must be read before it is closed. The argument how picks the
// form: 0 prints the name, 1 a short form and 2 the full entry.
std::string printed(kam* abfd, asymbol* sym, int how) {
  FILE* f = tmpfile();
  abfd->target->describe_symbol(abfd, f, sym, how);
  std::string out(static_cast<size_t>(ftell(f)), '\0');
  rewind(f);
  size_t n = fread(out.data(), 1, out.size(), f);
  out.resize(n);
  fclose(f);
  return out;
}

TEST_F(XcoffSymbols, PrintedFormsAndSummaries) {
  builder b = base(false);
  b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("src.c")}});
  // The raw indexes are 0 for the file symbol, 2 for ".fn", 5 for ".bf", 7 for "lbl" and 9 for
  // "bst". They are the numbers in brackets in the full form.
  uint32_t fn = b.add({".fn", 0x100, 1, COFF_DT_FCN, C_EXT,
                       {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x40, (2 << 3) | XTY_SD, XMC_PR)}});
  b.add({".bf", 0x100, 1, 0, C_FCN, {b.lnno_aux(7)}});
  // For a label, the length field of the csect entry holds the index of the csect that contains
  // it. This is why the full form shows it as indx 2.
  b.add({"lbl", 0x110, 1, 0, C_EXT, {b.csect_aux(fn, XTY_LD, XMC_PR)}});
  b.add({"bst", fn, N_DEBUG, 0, C_BSTAT, {}});
  b.sections[0].lines = {{fn, 0}, {0x104, 1}, {0x108, 2}};
  xtest::opened f(write(b));
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  ASSERT_EQ(syms.size(), 5u);
  EXPECT_EQ(printed(f.abfd, syms[1], 0), ".fn");
  // The trailing l shows that the symbol has line numbers; ".bf" has none and prints a blank
  // there.
  EXPECT_EQ(printed(f.abfd, syms[1], 1), "coff n l");
  EXPECT_EQ(printed(f.abfd, syms[2], 1), "coff n  ");
  EXPECT_EQ(printed(f.abfd, syms[1], 2),
            "[  2](sec  1)(fl 0x01)(ty   20)(scl   2) (nx 2) 0x00000100 .fn\n"
            "AUX tagndx 0 ttlsiz 0x40 lnnos 0 next 0\n"
            "AUX val    64 prmhsh 0 snhsh 0 typ 1 algn 2 clss 0 stb 0 snstb 0\n"
            ".fn :\n"
            "   1 : 00000104\n"
            "   2 : 00000108");
  EXPECT_EQ(printed(f.abfd, syms[0], 2),
            "[  0](sec -2)(fl 0x01)(ty    0)(scl 103) (nx 1) 0x00000000 src.c\nFile ");
  EXPECT_EQ(printed(f.abfd, syms[2], 2),
            "[  5](sec  1)(fl 0x01)(ty    0)(scl 101) (nx 1) 0x00000100 .bf\n"
            "AUX lnno 7 size 0x0 tagndx 0");
  EXPECT_EQ(printed(f.abfd, syms[3], 2),
            "[  7](sec  1)(fl 0x01)(ty    0)(scl   2) (nx 1) 0x00000110 lbl\n"
            "AUX indx    2 prmhsh 0 snhsh 0 typ 2 algn 0 clss 0 stb 0 snstb 0");
  // A C_BSTAT value is an entry: printed and summarised as its index.
  EXPECT_EQ(printed(f.abfd, syms[4], 2),
            "[  9](sec -2)(fl 0x11)(ty    0)(scl 143) (nx 0) 0x00000002 bst");
  kam_symbol_summary sum{};
  f.abfd->target->symbol_summary(f.abfd, syms[4], &sum);
  EXPECT_EQ(sum.value, 2u);
  f.abfd->target->symbol_summary(f.abfd, syms[1], &sum);
  // The summary gives the address again, so the section's 0x100 is added back to the offset 0.
  EXPECT_EQ(sum.value, 0x100u);
  EXPECT_EQ(sum.class_letter, 'T');

  // Symbols made here: a debugging symbol's entry is none of the file's.
  asymbol* dbg = f.abfd->target->new_debug_symbol(f.abfd, nullptr, 0);
  ASSERT_NE(dbg, nullptr);
  EXPECT_EQ(dbg->section, kam_abs_section());
  EXPECT_EQ(dbg->flags, flagword{KAM_SYM_DEBUGGING});
  EXPECT_TRUE(coff_symbol_of(dbg)->native->flags & COFF_ENTRY_SYMBOL);
  dbg->name = "dbg";
  // The entry was made in memory and lies outside the table read from the file, so it has no index
  // to print.
  EXPECT_EQ(printed(f.abfd, dbg, 2), "<corrupt info> dbg");
  asymbol* plain = f.abfd->target->new_symbol(f.abfd);
  plain->name = "plain";
  plain->section = xtest::section_named(f.abfd, ".text");
  plain->value = 4;
  plain->flags = KAM_SYM_GLOBAL;
  // The letter g does not come from the global flag: ".fn" is global as well and prints n, like
  // the other symbols read from the file.
  EXPECT_EQ(printed(f.abfd, plain, 1), "coff g  ");
  const std::string p2 = printed(f.abfd, plain, 2);
  // Only the last 16 characters are compared, which leaves out the printed value before them.
  EXPECT_EQ(p2.substr(p2.size() - 16), " .text g   plain");
  EXPECT_FALSE(f.abfd->target->is_local_label(f.abfd, ".L1"));
  EXPECT_EQ(std::string(coff_decompressed_section_name(f.abfd, ".zdebug_line")), ".debug_line");
}

TEST_F(XcoffSymbols, CsectSectionsAndNamePlacement) {
  builder b = base(false);
  b.add({"x", 0x300, 2, 0, C_EXT, {}});
  xtest::opened f32(write(b));
  b.is64 = true;
  // The same builder is used again for XCOFF64, where even a short name needs a string table
  // offset. The table starts afresh with 4 bytes kept for its length, and "x" is added after them.
  b.strtab = std::string(4, '\0');
  b.name_offsets = {b.add_string("x")};
  xtest::opened f64(write(b));
  ASSERT_NE(f32.abfd, nullptr);
  ASSERT_NE(f64.abfd, nullptr);
  // A null name means that the format refuses the class. Class 8 is known to XCOFF32 alone and
  // class 17 to XCOFF64 alone, so the two formats cannot share one table.
  const struct {
    unsigned smclas;
    const char* name32;
    const char* name64;
  } rows[] = {{0, ".pr", ".pr"},        {3, ".tc", ".tc"},   {8, ".sv", nullptr},
              {12, ".ti", nullptr},     {13, ".tb", nullptr}, {14, nullptr, nullptr},
              {15, ".tc0", ".tc0"},     {17, nullptr, ".sv64"}, {18, ".sv3264", ".sv3264"},
              {19, nullptr, nullptr},   {22, ".te", ".te"},  {23, nullptr, nullptr},
              {255, nullptr, nullptr}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.smclas);
    coff_aux_entry aux{};
    aux.csect.smclas = static_cast<uint8_t>(r.smclas);
    for (bool is64 : {false, true}) {
      kam* abfd = is64 ? f64.abfd : f32.abfd;
      const char* want = is64 ? r.name64 : r.name32;
      objtest::reporter_capture cap;
      kam_set_error(KAM_E_OK);
      // Goes through the operations of the opened file, so each format answers from its own table.
      asection* s = xcoff_ops_of(abfd)->section_for_storage_class(abfd, &aux, "csym");
      if (want == nullptr) {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
        EXPECT_EQ(cap.text, std::string(abfd->filename) + ": symbol `csym' has unrecognized smclas " +
                                std::to_string(r.smclas) + "\n");
      } else {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name, want);
      }
    }
  }
  // Two csects of one class get two sections.
  coff_aux_entry pr{};
  asection* a = xcoff_section_for_storage_class(f32.abfd, &pr, "a");
  asection* c = xcoff_section_for_storage_class(f32.abfd, &pr, "c");
  EXPECT_NE(a, c);
  EXPECT_STREQ(a->name, c->name);

  // Output names: inline up to 8 characters in XCOFF32, else the string
  // table at 4 + its index; XCOFF64 puts every name there.
  kam_strtab_hash* tab = _kam_strtab_create();
  internal_syment s{};
  ASSERT_TRUE(xcoff_store_symbol_name(nullptr, tab, &s, "exactly8"));
  EXPECT_EQ(std::string(s.n.short_name, 8), "exactly8");
  ASSERT_TRUE(xcoff_store_symbol_name(nullptr, tab, &s, "ninechars"));
  EXPECT_EQ(s.n.l.zeroes, 0u);
  EXPECT_EQ(s.n.l.offset, 4u);
  ASSERT_TRUE(xcoff64_store_symbol_name(nullptr, tab, &s, "b"));
  // "ninechars" and its NUL take 10 bytes, so the next string starts at index 10, and the 4-byte
  // length word moves it to 14.
  EXPECT_EQ(s.n.l.offset, 4u + 10u);
  ASSERT_TRUE(xcoff64_store_symbol_name(nullptr, tab, &s, "ninechars"));
  // Adding a string that is already there returns its first position, so equal names share their
  // bytes.
  EXPECT_EQ(s.n.l.offset, 4u);
  _kam_strtab_dispose(tab);

  // Loader names: a 2-byte length before each name.
  xcoff_loader_info li{};
  xcoff_loader_symbol ls{};
  ASSERT_TRUE(xcoff_store_loader_symbol_name(f32.abfd, &li, &ls, "short"));
  EXPECT_STREQ(ls.n.name, "short");
  // A name of up to 8 characters fits in the XCOFF32 loader symbol, so no string space is used.
  EXPECT_EQ(li.string_size, 0u);
  ASSERT_TRUE(xcoff_store_loader_symbol_name(f32.abfd, &li, &ls, "ninechars"));
  // The offset skips the 2-byte length. The string takes 2 + 9 + 1 = 12 bytes with its length and
  // NUL.
  EXPECT_EQ(ls.n.l.offset, 2u);
  EXPECT_EQ(li.string_size, 12u);
  const std::string big(300, 'n');
  ASSERT_TRUE(xcoff64_store_loader_symbol_name(f64.abfd, &li, &ls, big.c_str()));
  // The new string starts at 12, so its text is at 14. Its stored length counts the NUL: 301 is
  // 0x012d, high byte first. It adds 2 + 301 = 303 bytes, which also makes the buffer grow.
  EXPECT_EQ(ls.n.l.offset, 14u);
  EXPECT_EQ(static_cast<uint8_t>(li.strings[12]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(li.strings[13]), 0x2d);
  EXPECT_EQ(li.string_size, 12u + 303u);
  EXPECT_GE(li.string_capacity, li.string_size);
  // The buffer grows with the names and is left to the caller, so the test frees it.
  free(li.strings);

  // XCOFF32 keeps these counts in 16 bits and reserves 0xffff as the sign of an overflow, so
  // 0xfffe is the largest usable count. XCOFF64 has wider fields.
  EXPECT_FALSE(xcoff_reloc_count_too_big(nullptr, 0xfffe));
  EXPECT_TRUE(xcoff_reloc_count_too_big(nullptr, 0xffff));
  EXPECT_TRUE(xcoff_lineno_count_too_big(nullptr, 0xffff));
  EXPECT_FALSE(xcoff64_reloc_count_too_big(nullptr, 0x1000000));
  EXPECT_FALSE(xcoff64_lineno_count_too_big(nullptr, 0x1000000));
  xcoff_loader_header lh{};
  lh.symbol_count = 3;
  lh.symbols_offset = 0x38;
  lh.relocs_offset = 0x100;
  // The 32-bit loader header has no such offsets, so the values set above are ignored. Symbols
  // follow the 32-byte header, and relocations follow the symbols at 24 bytes each: 32 + 3 * 24 =
  // 104. XCOFF64 takes both offsets from the header.
  EXPECT_EQ(xcoff_loader_symbols_offset(f32.abfd, &lh), 32u);
  EXPECT_EQ(xcoff_loader_relocs_offset(f32.abfd, &lh), 32u + 3 * 24);
  EXPECT_EQ(xcoff64_loader_symbols_offset(f64.abfd, &lh), 0x38u);
  EXPECT_EQ(xcoff64_loader_relocs_offset(f64.abfd, &lh), 0x100u);
}

}  // namespace

namespace {

// One object to build and the sizes expected of it. A null init or fini leaves that function out,
// and slots counts raw symbol entries, two for each symbol.
struct rtinit_case {
  const char* target;
  const char* init;
  const char* fini;
  bool rtld;
  uint64_t data_size;
  size_t relocs;
  size_t slots;
  size_t strtab;  // 0: none
};

TEST_F(XcoffSymbols, RtinitObjects) {
  // The data sizes fit a fixed part of 0x40 bytes, or 0x58 in XCOFF64, plus the names with their
  // NULs, rounded up to 8: "init" and "fini" give 0x40 + 10, so 0x50. A string table of 19 is the
  // length word, ".data" and "__rtinit" (4 + 6 + 9), and "init_func" alone gives 4 + 10 = 14.
  const rtinit_case cases[] = {
      {"aixcoff-rs6000", "init", "fini", false, 0x50, 2, 8, 0},
      {"aixcoff-rs6000", "init_func", nullptr, false, 0x50, 1, 6, 14},
      {"aixcoff-rs6000", "i", "f", true, 0x48, 3, 10, 0},
      {"aix5coff64-rs6000", nullptr, nullptr, false, 0x58, 0, 4, 19},
      {"aixcoff64-rs6000", "my_init", "my_fini", true, 0x68, 3, 10, 19 + 8 + 8 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.init ? c.init : "-"));
    const std::string path = dir.file("rtinit" + std::to_string(counter++) + ".o");
    kam* out = kam_open_for_writing(path.c_str(), c.target);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(xcoff_ops_of(out)->build_rtinit(out, c.init, c.fini, c.rtld));
    // Closing completes the output, so the file can be read back only after this.
    ASSERT_TRUE(kam_close_after_done(out));

    const std::vector<uint8_t> bytes = vktest::read_bytes(path);
    const bool is64 = strstr(c.target, "64") != nullptr;
    // In XCOFF32 the data follows a 20-byte file header and one 40-byte section header. In XCOFF64
    // it follows 24 bytes and three section headers of 72.
    const size_t data_pos = is64 ? 240 : 60;
    const size_t rsz = is64 ? 14 : 10;
    // The parts lie without gaps: headers, data, relocations, 18-byte symbol entries, then the
    // string table if there is one.
    EXPECT_EQ(bytes.size(), data_pos + c.data_size + c.relocs * rsz + 18 * c.slots + c.strtab);
    const size_t symoff = is64 ? xtest::get64(bytes, 8) : xtest::get32(bytes, 8);
    EXPECT_EQ(symoff, data_pos + c.data_size + c.relocs * rsz);
    EXPECT_EQ(xtest::get32(bytes, is64 ? 20 : 12), c.slots);
    if (c.strtab) {
      EXPECT_EQ(xtest::get32(bytes, symoff + 18 * c.slots), c.strtab);
    }
    const size_t word = is64 ? 8 : 4;
    EXPECT_EQ(xtest::get32(bytes, data_pos + word + 8), is64 ? 0x10u : 0x0cu);
    if (c.init) {
      EXPECT_EQ(xtest::get32(bytes, data_pos + word), is64 ? 0x18u : 0x10u);
      // The word after the leading pointer leads to the init descriptor, at 0x10 or 0x18. That
      // descriptor starts with the function's address, which gets the relocation, and then holds
      // the offset of the name within the data.
      const size_t name_at = xtest::get32(bytes, data_pos + (is64 ? 0x20 : 0x14));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[data_pos + name_at])), c.init);
    }

    // (llvm-readobj knows the XCOFF64 magic 0x1f7 only.)
    if (strcmp(c.target, "aixcoff64-rs6000") == 0) {
      xtest::opened f(path);
      ASSERT_NE(f.abfd, nullptr);
      EXPECT_EQ(xtest::read_symbols(f.abfd).size(), c.slots / 2);
      continue;
    }
    xtest::ro_object ro = xtest::readobj(path);
    ASSERT_EQ(ro.symbols.size(), c.slots / 2);
    EXPECT_EQ(ro.symbols[0].name, ".data");
    EXPECT_EQ(ro.symbols[0].smclas, XMC_RW);
    EXPECT_EQ(ro.symbols[0].align, 3u);
    EXPECT_EQ(ro.symbols[1].name, "__rtinit");
    EXPECT_EQ(ro.symbols[1].smtyp, XTY_LD);
    EXPECT_EQ(ro.relocs.size(), c.relocs);
    // Symbols 0 and 1 are ".data" and "__rtinit". The undefined ones follow as init, fini, __rtld,
    // and the relocations keep that order even though the one for __rtld is at address 0.
    size_t next = 2;
    std::vector<std::pair<uint64_t, std::string>> want;
    if (c.init) want.push_back({is64 ? 0x18 : 0x10, c.init});
    if (c.fini) want.push_back({is64 ? 0x38 : 0x28, c.fini});
    if (c.rtld) want.push_back({0, "__rtld"});
    for (size_t i = 0; i < want.size(); ++i, ++next) {
      EXPECT_EQ(ro.symbols[next].name, want[i].second);
      EXPECT_EQ(ro.symbols[next].section, "N_UNDEF");
      EXPECT_EQ(ro.relocs[i].vaddr, want[i].first);
      EXPECT_EQ(ro.relocs[i].symbol, want[i].second);
      EXPECT_EQ(ro.relocs[i].type, "R_POS");
      EXPECT_EQ(ro.relocs[i].size, is64 ? 0x3fu : 0x1fu);
    }

    // And the library reads its own object back.
    xtest::opened f(path);
    ASSERT_NE(f.abfd, nullptr);
    EXPECT_STREQ(f.abfd->target->name, c.target);
    EXPECT_EQ(xtest::read_symbols(f.abfd).size(), c.slots / 2);
  }
  // A format without an __rtinit size cannot build one.
  const std::string path = dir.file("none.o");
  kam* out = kam_open_for_writing(path.c_str(), "aixcoff-rs6000");
  ASSERT_NE(out, nullptr);
  const kam_format_vector* saved = out->target;
  // Changes a copy, since the vector itself is shared with other handles of this format.
  kam_format_vector powermac = *saved;
  powermac.format_private_data = &xcoff_powermac_format_ops;
  out->target = &powermac;
  EXPECT_FALSE(xcoff_ops_of(out)->build_rtinit(out, "init", nullptr, false));
  // The original vector goes back before the close, so the handle is closed by the format that
  // opened it.
  out->target = saved;
  kam_close_after_done(out);
}

}  // namespace
