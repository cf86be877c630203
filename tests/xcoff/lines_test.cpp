// XCOFF objects of both sizes with COFF line-number tables, made by the test
// builder (no tool here writes XCOFF64 or line-number entries) and checked
// with llvm-readobj: recognition, function line lists, and the nearest-line
// lookup with its file names, caching and the 0x100-byte rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Two source files, one function each: .alpha at 0 (lines 10..12 through
// its .bf base of 10) and .beta at 0x100 (lines 50..53).
struct lines_object {
  // add() hands back the symbol's index in the file's own table, where auxiliary entries take up
  // indices too. Line entries and relocations need that number. It is not a position in b.symbols:
  // .alpha is b.symbols[1], but its table index is 2, since the first .file symbol and its
  // auxiliary entry come before it.
  builder b;
  uint32_t alpha = 0, beta = 0, file1 = 0, file2 = 0;
};

// Lays the three sections out end to end: .text covers 0 to 0x300, .data the 16 bytes from 0x300
// and .bss the 8 bytes from 0x310. Symbol values and relocation addresses below are addresses in
// this one space, not offsets into a section.
lines_object make_lines_object(bool is64, bool reversed) {
  lines_object o;
  builder& b = o.b;
  b.is64 = is64;
  builder::section text{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x300, 0x60), 0, {}, {}};
  builder::section data{".data", STYP_DATA, 0x300, std::vector<uint8_t>(16, 0), 0, {}, {}};
  builder::section bss{".bss", STYP_BSS, 0x310, {}, 8, {}, {}};
  b.sections = {text, data, bss};

  o.file1 = b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("first.c")}});
  // A function symbol carries two auxiliary entries, and the csect entry must be the last. In the
  // csect entry's type byte the low three bits are the kind and the rest is the log2 of the
  // alignment, so (4 << 3) | XTY_SD asks for 16 bytes.
  o.alpha = b.add({".alpha", 0, 1, COFF_DT_FCN, C_EXT,
                   {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x40, (4 << 3) | XTY_SD, XMC_PR)}});
  b.add({".bf", 0, 1, 0, C_FCN, {b.lnno_aux(10)}});
  o.file2 = b.add({".file", 0, N_DEBUG, 0, C_FILE,
                   {b.file_aux("a_rather_long_source_name.c")}});
  o.beta = b.add({".beta", 0x100, 1, COFF_DT_FCN, C_EXT,
                  {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x40, (4 << 3) | XTY_SD, XMC_PR)}});
  b.add({".bf", 0x100, 1, 0, C_FCN, {b.lnno_aux(50)}});
  b.add({"data_sym", 0x300, 2, 0, C_EXT, {b.csect_aux(16, (3 << 3) | XTY_SD, XMC_RW)}});
  // The first file symbol's value is the index of the next one.
  b.symbols[0].value = o.file2;

  std::vector<builder::line> a = {{o.alpha, 0}, {0x4, 1}, {0x8, 2}, {0x10, 3}};
  std::vector<builder::line> c = {{o.beta, 0}, {0x104, 1}, {0x120, 4}};
  auto& lines = b.sections[0].lines;
  // The reversed table puts the run for 0x100 before the run for 0, so a reader that trusts file
  // order would get the functions in the wrong order.
  if (reversed) {
    lines = c;
    lines.insert(lines.end(), a.begin(), a.end());
  } else {
    lines = a;
    lines.insert(lines.end(), c.begin(), c.end());
  }
  // The size field is the bit length less one: 63 for an 8-byte word and 31 for a 4-byte one. The
  // last field, 0x00, is the relocation type R_POS.
  b.sections[1].relocs = {{0x300, o.alpha, static_cast<uint8_t>(is64 ? 63 : 31), 0x00},
                          {0x308, o.beta, static_cast<uint8_t>(is64 ? 63 : 31), 0x00}};
  return o;
}

// The parameter selects the object size: true for XCOFF64, false for XCOFF32.
class XcoffLines : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;

  std::string write(const builder& b, const std::string& name = "in.o") {
    std::string path = dir.file(name);
    xtest::write(path, b.bytes());
    return path;
  }
};

// First lets llvm-readobj confirm that the builder's file is well formed, then compares the
// library's view of the same file with it. The other tests rely on the builder on the strength of
// this one.
TEST_P(XcoffLines, BuilderObjectsAgreeWithReadobj) {
  const bool is64 = GetParam();
  lines_object o = make_lines_object(is64, false);
  const std::string path = write(o.b);
  xtest::ro_object ro = xtest::readobj(path);
  ASSERT_EQ(ro.sections.size(), 3u);
  EXPECT_EQ(ro.sections[0].nlnno, 7u);
  EXPECT_EQ(ro.relocs.size(), 2u);

  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr) << kam_error_text(kam_current_error());
  EXPECT_STREQ(f.abfd->target->name, is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000");
  if (is64) {
    EXPECT_EQ(kam_file_arch(f.abfd), static_cast<uint32_t>(kam_arch_powerpc));
    EXPECT_EQ(kam_file_mach(f.abfd), 620u);
  }
  // Auxiliary entries do not appear in this list, so positions are 0 first.c, 1 .alpha, 2 its .bf,
  // 3 the second file, 4 .beta, 5 its .bf and 6 data_sym. The tests below use these positions.
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  ASSERT_EQ(syms.size(), ro.symbols.size());
  for (size_t i = 0; i < syms.size(); ++i) {
    EXPECT_EQ(syms[i]->name, ro.symbols[i].name) << i;
  }
  // A file symbol is named after the source file in its auxiliary entry, not after the literal
  // .file. The second name has 27 characters, too long for the 14-byte field in that entry, so it
  // exercises the string table.
  EXPECT_STREQ(syms[0]->name, "first.c");
  EXPECT_STREQ(syms[3]->name, "a_rather_long_source_name.c");
  EXPECT_EQ(syms[1]->flags,
            flagword{KAM_SYM_GLOBAL | KAM_SYM_FUNCTION | KAM_SYM_NOT_AT_END});
  EXPECT_EQ(syms[4]->value, 0x100u);
  asection* data = xtest::section_named(f.abfd, ".data");
  std::vector<arelent*> rel = xtest::read_relocs(f.abfd, data, syms);
  ASSERT_EQ(rel.size(), 2u);
  // The file stores 0x300, and the address read back is relative to .data, which starts at 0x300.
  // The second relocation goes from 0x308 to 8 in the same way.
  EXPECT_EQ(rel[0]->address, 0u);
  EXPECT_EQ(*rel[0]->symbol_slot, syms[1]);
  EXPECT_STREQ(rel[0]->howto->display_name, is64 ? "R_POS_64" : "R_POS");
  EXPECT_EQ(rel[1]->address, 8u);
  // The addend cancels the value of .beta: 0x100 plus the addend is 0 in kam_vma arithmetic.
  // Adding the symbol's value again during relocation therefore does not count it twice.
  EXPECT_EQ(rel[1]->addend, 0 - kam_vma{0x100});
}

// Both orders of the line-number table give each function its own list,
// sorted by function address.
TEST_P(XcoffLines, FunctionLineLists) {
  const bool is64 = GetParam();
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    lines_object o = make_lines_object(is64, reversed);
    xtest::opened f(write(o.b));
    ASSERT_NE(f.abfd, nullptr);
    std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
    ASSERT_GE(syms.size(), 5u);
    asection* text = xtest::section_named(f.abfd, ".text");
    coff_section_record* rec = coff_section_data(text);
    // The count covers the seven entries from the file; the closing entry checked further down is
    // not part of it.
    ASSERT_EQ(rec->lineno_count, 7u);
    const struct {
      asymbol* sym;
      std::vector<std::pair<uint32_t, kam_vma>> lines;
    } want[] = {{syms[1], {{1, 0x4}, {2, 0x8}, {3, 0x10}}}, {syms[4], {{1, 0x104}, {4, 0x120}}}};
    for (const auto& w : want) {
      // The list starts at the function's own entry, where line_number is 0 and the union holds
      // the symbol. In the entries after it the union holds an offset, so line_number has to be
      // looked at before either member is read.
      coff_line_record* l = coff_line_list(f.abfd->target->line_numbers_of(f.abfd, w.sym));
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->line_number, 0u);
      EXPECT_EQ(&l->u.sym->symbol, w.sym);
      for (const auto& [line, offset] : w.lines) {
        // Stepping first skips the function entry. The lines stay relative here: .beta yields 1
        // and 4, not 50 and 53.
        ++l;
        EXPECT_EQ(l->line_number, line);
        EXPECT_EQ(l->u.offset, offset);
      }
    }
    // The lists lie in address order in the section's table.
    EXPECT_EQ(&rec->lineno[0].u.sym->symbol, syms[1]);
    // Index 7 is one past the last counted entry. It is zeroed, so a walk that runs until
    // line_number is 0 also stops after the last function.
    EXPECT_EQ(rec->lineno[7].line_number, 0u);
    EXPECT_EQ(rec->lineno[7].u.offset, 0u);
    // Position 2 is a .bf symbol, which has no line list of its own.
    EXPECT_EQ(f.abfd->target->line_numbers_of(f.abfd, syms[2]), nullptr);
  }
}

TEST_P(XcoffLines, NearestLine) {
  const bool is64 = GetParam();
  // The parameter also picks the table order, so the 64-bit run looks lines up in a reversed table
  // and the 32-bit run in an ordered one.
  lines_object o = make_lines_object(is64, GetParam());
  xtest::opened f(write(o.b));
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  // The lookup is given no symbol count, so the array has to end in a null pointer.
  syms.push_back(nullptr);
  asection* text = xtest::section_named(f.abfd, ".text");
  const struct {
    kam_vma offset;
    const char* file;
    const char* function;
    unsigned line;
  } cases[] = {
      {0x0, "first.c", ".alpha", 10},
      {0x4, "first.c", ".alpha", 10},
      {0x8, "first.c", ".alpha", 11},
      {0xc, "first.c", ".alpha", 11},
      {0x3c, "first.c", ".alpha", 12},
      {0x100, "a_rather_long_source_name.c", ".beta", 50},
      {0x110, "a_rather_long_source_name.c", ".beta", 50},
      {0x120, "a_rather_long_source_name.c", ".beta", 53},
      // Up to 0x100 bytes past the last function it still answers.
      {0x200, "a_rather_long_source_name.c", ".beta", 53},
      {0x201, "a_rather_long_source_name.c", nullptr, 0},
      // Going back after a later lookup starts the walk again.
      {0x8, "first.c", ".alpha", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // All four results start with values that no case expects, so a lookup that leaves one of them
    // untouched fails the comparison.
    const char* file = "x";
    const char* function = "x";
    unsigned line = 99;
    unsigned disc = 7;
    ASSERT_TRUE(f.abfd->target->locate_source_line(f.abfd, syms.data(), text, c.offset, &file,
                                                    &function, &line, &disc));
    EXPECT_STREQ(file, c.file);
    if (c.function == nullptr)
      EXPECT_EQ(function, nullptr);
    else
      EXPECT_STREQ(function, c.function);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(disc, 0u);
  }
  // A section without line numbers answers with the file and no line.
  asection* data = xtest::section_named(f.abfd, ".data");
  const char* file = nullptr;
  const char* function = "x";
  unsigned line = 5;
  // The discriminator pointer may be null when the caller does not want it.
  ASSERT_TRUE(f.abfd->target->locate_source_line(f.abfd, syms.data(), data, 0, &file, &function,
                                                  &line, nullptr));
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0u);
}

// A lookup before the first function, then one inside it: the cache of
// the first must not hide the function from the second.
TEST_P(XcoffLines, LookupBeforeFirstFunctionThenInside) {
  lines_object o = make_lines_object(GetParam(), false);
  // Move .alpha to 0x20 so that offset 0 lies before it.
  o.b.symbols[1].value = 0x20;
  // This is the .bf symbol of .alpha, which has to move along with its function.
  o.b.symbols[2].value = 0x20;
  // Entry 0 is skipped because its address field is a symbol index. Entries 1 to 3 move to 0x24,
  // 0x28 and 0x30.
  for (int i = 1; i <= 3; ++i) o.b.sections[0].lines[i].addr += 0x20;
  xtest::opened f(write(o.b));
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  syms.push_back(nullptr);
  asection* text = xtest::section_named(f.abfd, ".text");
  const char* file;
  const char* function;
  unsigned line;
  ASSERT_TRUE(f.abfd->target->locate_source_line(f.abfd, syms.data(), text, 0x0, &file,
                                                  &function, &line, nullptr));
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0u);
  ASSERT_TRUE(f.abfd->target->locate_source_line(f.abfd, syms.data(), text, 0x24, &file,
                                                  &function, &line, nullptr));
  EXPECT_STREQ(function, ".alpha");
  EXPECT_EQ(line, 10u);
}

// A clang program's own line table (its DWARF lines, as llvm-objdump
// --line-numbers shows them) written as a COFF line-number table beside the
// same code: every nearest-line answer over the functions' instructions
// equals what llvm-objdump prints for that instruction.
TEST_P(XcoffLines, AgreesWithObjdumpLineNumbers) {
  const bool is64 = GetParam();
  const std::string obj = dir.file("clang.o");
  // clang compiles for 32 bits in both parameter runs. Only the object rebuilt from its code
  // further down changes size.
  auto cc = vktest::run({"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c", "-g",
                         vktest::fixture("xcoff_lines.c"), "-o", obj});
  ASSERT_EQ(cc.status, 0) << cc.err;
  auto od = vktest::run({"llvm-objdump", "-d", "--line-numbers", obj});
  ASSERT_EQ(od.status, 0) << od.err;

  struct insn {
    uint64_t addr;
    unsigned line;
  };
  struct function {
    std::string name;
    // Addresses with the source line that was in force when objdump printed them.
    std::vector<insn> insns;  // up to its return
  };
  std::vector<function> functions;
  std::string path;
  unsigned line = 0;
  bool open = false;
  std::istringstream in(od.out);
  for (std::string l; std::getline(in, l);) {
    // A heading such as "; .f():" has 7 characters. Dropping the two in front and the three at the
    // end leaves substr(2, 2), which is ".f".
    if (l.rfind("; .", 0) == 0 && l.size() > 5 && l.compare(l.size() - 3, 3, "():") == 0) {
      functions.push_back({l.substr(2, l.size() - 5), {}});
      open = true;
    } else if (l.rfind("; /", 0) == 0) {
      // The last colon separates path and line: in "; /a/b.c:12" it is at index 8, so the path is
      // the 6 characters from index 2. The line stays in force for the instructions that follow.
      size_t colon = l.rfind(':');
      path = l.substr(2, colon - 2);
      line = static_cast<unsigned>(std::stoul(l.substr(colon + 1)));
    } else if (open && l.size() > 10 && l[8] == ':') {
      // Instruction rows have the address in the first eight columns. Rows after the return are
      // skipped until the next heading, which keeps whatever follows the code out of the
      // comparison.
      functions.back().insns.push_back({std::stoull(l.substr(0, 8), nullptr, 16), line});
      if (l.find("4e 80 00 20") != std::string::npos) open = false;  // blr
    }
  }
  ASSERT_EQ(functions.size(), 3u);

  // The same code with COFF line numbers.
  builder b;
  b.is64 = is64;
  std::vector<uint8_t> code;
  {
    xtest::opened f(obj);
    ASSERT_NE(f.abfd, nullptr);
    asection* text = xtest::section_named(f.abfd, ".text");
    code.resize(text->size);
    ASSERT_TRUE(f.abfd->target->read_section_bytes(f.abfd, text, code.data(), 0, text->size));
  }
  b.sections = {{".text", STYP_TEXT, 0, code, 0, {}, {}}};
  // One file symbol serves all functions, with the path objdump printed last, so the fixture's
  // functions must all come from one source file.
  b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux(path)}});
  std::vector<builder::line> lines;
  for (const function& fn : functions) {
    ASSERT_FALSE(fn.insns.empty());
    const uint64_t start = fn.insns.front().addr;
    const unsigned base = fn.insns.front().line;
    // Instructions are four bytes long, so a function from 0 whose last instruction is at 0x3c has
    // size 0x40.
    const uint64_t size = fn.insns.back().addr + 4 - start;
    uint32_t index = b.add({fn.name, start, 1, COFF_DT_FCN, C_EXT,
                            {b.fcn_aux(static_cast<uint32_t>(size), 0, 0),
                             b.csect_aux(size, XTY_SD, XMC_PR)}});
    b.add({".bf", start, 1, 0, C_FCN, {b.lnno_aux(base)}});
    lines.push_back({index, 0});
    // Source lines count from 1, so 0 differs from the first instruction's line and forces an
    // entry for it.
    unsigned last = 0;
    for (const insn& i : fn.insns) {
      // A line below the base cannot be expressed, since the unsigned subtraction that follows
      // would wrap.
      ASSERT_GE(i.line, base);
      if (i.line != last) lines.push_back({i.addr, i.line - base + 1});
      last = i.line;
    }
  }
  b.sections[0].lines = lines;
  xtest::opened f(write(b, "lines.o"));
  ASSERT_NE(f.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  syms.push_back(nullptr);
  asection* text = xtest::section_named(f.abfd, ".text");
  size_t compared = 0;
  // Forwards (the cached walk resumes) and backwards (it starts again).
  for (bool backwards : {false, true}) {
    std::vector<std::pair<const function*, insn>> all;
    for (const function& fn : functions)
      for (const insn& i : fn.insns) all.push_back({&fn, i});
    if (backwards) std::reverse(all.begin(), all.end());
    for (const auto& [fn, i] : all) {
      SCOPED_TRACE(i.addr);
      const char* file = nullptr;
      const char* function_name = nullptr;
      unsigned got = 0;
      ASSERT_TRUE(f.abfd->target->locate_source_line(f.abfd, syms.data(), text, i.addr, &file,
                                                      &function_name, &got, nullptr));
      ASSERT_NE(function_name, nullptr);
      EXPECT_EQ(function_name, fn->name);
      EXPECT_EQ(got, i.line);
      EXPECT_EQ(file, path);
      ++compared;
    }
  }
  // Both passes count, so this demands more than 30 instructions and keeps the test from passing
  // on an almost empty disassembly.
  EXPECT_GT(compared, 60u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, XcoffLines, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Xcoff64" : "Xcoff32");
                         });

}  // namespace
