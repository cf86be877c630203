// The ELF final link driven through the library the way the front end's
// write phase drives it: inputs added to an ELF link table, output sections
// and link orders made by the test, then the vector's final-link slot.
// Programs linked for PowerPC64 run under qemu; outputs are read back with
// llvm-readelf and llvm-objdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/lib_link.h"
#include "common/testutil.h"
#include "elflink/elflink_fixture.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkorder.h"
#include "objfile/reloc_names.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

using vktest::run;
using vktest::scratch_dir;

// The settings a test varies. The defaults describe a plain executable with nothing stripped, so a
// test passes {} for an ordinary link and changes single fields for the rest.
struct link_options {
  kam_link_output_kind kind = kam_output_exec;
  kam_link_strip strip = kam_strip_none;
  kam_link_discard discard = kam_discard_sec_merge;
  bool unique_symbol = false;
  bool execstack = false;
  bool keep_groups = false;  // a relocatable link that keeps section groups
};

vktest::lib_link_options options_of(const char* target, const link_options& o) {
  vktest::lib_link_options lo;
  // Little-endian PowerPC64 is the big-endian target's twin.
  lo.opposite_endian = strcmp(target, "elf64-powerpcle-freebsd") == 0;
  // The little-endian name is not passed on: it becomes the big-endian target plus the
  // opposite_endian flag set above. Other names, such as the generic ELF ones, go through
  // unchanged.
  lo.target = lo.opposite_endian ? "elf64-powerpc-freebsd" : target;
  lo.kind = o.kind;
  lo.strip = o.strip;
  lo.discard = o.discard;
  lo.unique_symbol = o.unique_symbol;
  lo.execstack = o.execstack;
  lo.strip_discarded = true;
  // Groups are resolved away unless the test asks to keep them, so keep_groups is the negation of
  // the library option.
  lo.resolve_section_groups = !o.keep_groups;
  // The ELF link table (the PowerPC64 port's own table is not yet built
  // on it).
  lo.generic_elf_table = true;
  lo.abi_flags = 2;  // the emulation's ABI choice
  return lo;
}

// One link: the output file, the ELF link table, the inputs in order.
struct linker : vktest::lib_linker {
  linker(const std::string& path, const char* target, const link_options& o)
      : lib_linker(path, options_of(target, o)) {}

  // One output section per input-section name, in order of first
  // appearance; allocated sections from BASE on (0 in a relocatable link).
  void lay_out(kam_vma base, bool merge = false) {
    vktest::lib_layout how;
    how.base = base;
    how.merge = merge;
    // The assertion returns from this function alone, so a caller goes on after a failed layout,
    // with the failure recorded in the test.
    ASSERT_TRUE(lib_linker::lay_out(how));
  }
};

bool have_all() {
  return elflinktest::have_tools() && vktest::have_program("llvm-readelf") &&
         vktest::have_program("llvm-objdump");
}

std::string triple_of(bool le) {
  return le ? "powerpc64le-unknown-freebsd15.1" : "powerpc64-unknown-freebsd15.1";
}
// These names must agree with the comparison in options_of, which recognises the little-endian one
// by its exact spelling.
const char* target_of(bool le) { return le ? "elf64-powerpcle-freebsd" : "elf64-powerpc-freebsd"; }

// Assembles a fixture file for the chosen byte order, with extra assembler flags if given. The
// source is read as text and handed over as a string, so one fixture serves both byte orders.
std::string assemble(const scratch_dir& d, const std::string& fixture, const std::string& out,
                     bool le, const std::vector<std::string>& extra = {}) {
  auto r = vktest::assemble(triple_of(le), vktest::read_file(vktest::fixture("elflink/" + fixture)),
                            d.file(out), extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return d.file(out);
}

// llvm-readelf's view; any warning it prints fails the test.
std::string llvm_readelf(const std::vector<std::string>& args, const std::string& file) {
  std::vector<std::string> argv = {"llvm-readelf"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  // The tool can print a warning about a malformed file and still exit with status 0, so its error
  // output is checked separately.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  return r.out;
}

// One symbol as the tool prints it. The section index stays text because it can be a word such as
// ABS or UND, not just a number.
struct sym_row {
  std::string name, type, bind, ndx;
  uint64_t value;
};

// The .symtab rows in order, and sh_info of .symtab.
std::vector<sym_row> symbols(const std::string& file, uint64_t* first_global = nullptr) {
  std::vector<sym_row> rows;
  const std::string text = llvm_readelf({"-s", "-W"}, file);
  size_t pos = text.find("Symbol table '.symtab'");
  // A stripped file has no such table. The empty result leaves first_global untouched, so callers
  // that expect no table must not read it.
  if (pos == std::string::npos) return rows;
  // Moves to the newline that ends the column headings, so the loop below starts with the null
  // symbol's row.
  pos = text.find('\n', text.find("Num:", pos));
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t end = text.find('\n', pos + 1);
    const std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    // Every symbol row has a colon after its number, so a line without one marks the end of this
    // table and keeps rows of a following table out.
    if (line.find(':') == std::string::npos) break;
    char num[16], val[40], type[16], bind[16], vis[16], ndx[16];
    unsigned long size;
    char name[256] = "";
    const int n = sscanf(line.c_str(), " %15[0-9]: %39s %lu %15s %15s %15s %15s %255s", num, val,
                         &size, type, bind, vis, ndx, name);
    // Seven fields are enough because a symbol may have no name, the null symbol for one; name
    // then keeps the empty string it was initialised with. Values are printed in hexadecimal
    // without a prefix, hence base 16 below.
    if (n < 7) break;
    rows.push_back({name, type, bind, ndx, strtoull(val, nullptr, 16)});
  }
  if (first_global != nullptr) {
    const std::string sh = llvm_readelf({"-S", "-W"}, file);
    // The spaces around the name keep longer names that contain .symtab from matching. If the
    // section or its columns cannot be read, the result stays at all ones, which no real index
    // equals.
    const size_t at = sh.find(" .symtab ");
    *first_global = ~uint64_t{0};
    if (at != std::string::npos) {
      const std::string line = sh.substr(at, sh.find('\n', at) - at);
      // Name Type Address Off Size ES Flg Lk Inf Al
      char nm[32], ty[32], ad[32], of[32], sz[32], es[32];
      unsigned lk, inf, al;
      if (sscanf(line.c_str(), " %31s %31s %31s %31s %31s %31s %u %u %u", nm, ty, ad, of, sz, es,
                 &lk, &inf, &al) == 9)
        *first_global = inf;
    }
  }
  return rows;
}

std::vector<std::string> names_of(const std::vector<sym_row>& rows) {
  std::vector<std::string> n;
  // Section symbols are given one common placeholder, so the comparison does not depend on whether
  // the tool prints a name for them.
  for (const sym_row& r : rows) n.push_back(r.type == "SECTION" ? "<sec>" : r.name);
  return n;
}

// Links the two fixture objects (or INPUTS) into OUT.
bool link_program(const std::vector<std::string>& inputs, const std::string& out, bool le,
                  const link_options& o, std::vector<std::string>* messages = nullptr) {
  linker l(out, target_of(le), o);
  // Returns false without recording a failure of its own, so callers have to check the result; the
  // ones that expect success wrap the call in ASSERT_TRUE.
  if (l.out == nullptr || l.info.hash == nullptr) return false;
  for (const std::string& in : inputs)
    if (!l.add(in)) {
      ADD_FAILURE() << "adding " << in << ": " << kam_error_text(kam_current_error());
      return false;
    }
  // The layout comes after all inputs are added, because output sections are made from the names
  // found in them. A relocatable output starts at 0 and has no entry symbol; a program gets a
  // fixed base and _start.
  l.lay_out(o.kind == kam_output_relocatable ? 0 : 0x10010000);
  const bool ok = l.link(o.kind == kam_output_relocatable ? nullptr : "_start");
  // Copied whether or not the link worked, since the tests of failing links want to read the
  // messages.
  if (messages != nullptr) *messages = l.messages;
  return ok;
}

int run_qemu(const std::string& exe, bool le) {
  const std::string qemu = le ? "qemu-ppc64le" : "qemu-ppc64";
  // The value -2 means the emulator is not installed, and callers then skip the check of the exit
  // status but keep their other checks. The time limit turns a program that loops into a failing
  // status instead of a hanging test.
  if (!vktest::have_program(qemu)) return -2;
  auto r = run({"timeout", "20", qemu, exe});
  return r.status;
}

// Runs each test once for big-endian and once for little-endian, the parameter being true for the
// latter. SetUp assembles the two objects most tests link: main.o, which refers to add_five, and
// other.o, which is linked with it.
class FinalLink : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no tool is run, and the test body does not run
    // either.
    if (!have_all()) GTEST_SKIP() << "clang, llvm-mc, llvm-readelf or llvm-objdump missing";
    le = GetParam();
    main_o = assemble(dir, "final_main.s", "main.o", le);
    // The flag makes the assembler keep .L labels in the symbol table. Without it .Ltemp_label
    // would be missing from the input, and the discard tests could not tell whether the linker had
    // dropped it.
    other_o = assemble(dir, "final_other.s", "other.o", le, {"-save-temp-labels"});
  }
  scratch_dir dir;
  bool le = false;
  std::string main_o, other_o;
};

TEST_P(FinalLink, StaticProgramRunsAndItsSymbolTableIsOrdered) {
  const std::string exe = dir.file("prog");
  ASSERT_TRUE(link_program({main_o, other_o}, exe, le, {})) << kam_error_text(kam_current_error());
  const int status = run_qemu(exe, le);
  if (status != -2) {
    // On a mismatch the disassembly and section contents are printed, which shows a wrongly
    // applied relocation directly.
    EXPECT_EQ(status, 31) << run({"llvm-objdump", "-d", "-s", exe}).out;
  }

  uint64_t first_global = 0;
  const std::vector<sym_row> rows = symbols(exe, &first_global);
  // Null symbol, the section symbols, then each input's file symbol and
  // its locals, then the globals.
  const std::vector<std::string> expect = {"",        "<sec>",        "<sec>",     "main.o", "relword",
                                           "lstatic", "other.o", ".Ltemp_label", "local_data"};
  std::vector<std::string> got = names_of(rows);
  // The first nine rows are expected to be the locals. Taking the smaller of nine and the row
  // count keeps the iterators in range when the table came out short.
  std::vector<std::string> got_locals(got.begin(), got.begin() + std::min<size_t>(got.size(), 9));
  EXPECT_EQ(got_locals, expect);
  // sh_info of a symbol table is the index of the first non-local symbol. Rows 0 to 8 are local,
  // so it has to be 9.
  EXPECT_EQ(first_global, 9u);
  std::set<std::string> globals(got.begin() + std::min<size_t>(got.size(), 9), got.end());
  // Compared as a set because the order among the globals is not what this test fixes.
  EXPECT_EQ(globals, (std::set<std::string>{"_start", "table", "add_five", "counter"}));
  for (const sym_row& r : rows) {
    if (r.name == "main.o" || r.name == "other.o") {
      EXPECT_EQ(r.type, "FILE");
      EXPECT_EQ(r.ndx, "ABS");
    }
    if (r.name == "_start") {
      // The entry is at the start of the first section laid out, so its address equals the base
      // passed by link_program.
      EXPECT_EQ(r.value, 0x10010000u);
    }
  }
}

// The relocations kept from the scan go once every input is relocated;
// a reader after the link gets the section's relocations from its file.
TEST_P(FinalLink, InputRelocationsReadAgainAfterTheLink) {
  const std::string exe = dir.file("prog");
  linker l(exe, target_of(le), {});
  ASSERT_TRUE(l.add(main_o) && l.add(other_o));
  kam* f = l.inputs[0];
  asection* text = kam_find_section(f, ".text");
  ASSERT_NE(text, nullptr);
  // The final argument asks for the relocations to be kept in memory with the section, so that the
  // link below works from the cached array and disposes of it.
  Elf_Internal_Rela* kept =
      _kam_elf_load_relocs_with_info(f, &l.info, text, nullptr, nullptr, true);
  ASSERT_NE(kept, nullptr) << kam_error_text(kam_current_error());
  // The values are copied because the kept array does not survive the link, and the pointer must
  // not be used after it.
  const std::vector<Elf_Internal_Rela> before(kept, kept + text->reloc_count);
  ASSERT_FALSE(before.empty());
  l.lay_out(0x10010000);
  ASSERT_TRUE(l.link("_start")) << kam_error_text(kam_current_error());
  // Nothing is to be cached this time, so the array belongs to the caller and is handed to
  // _kam_elf_free_relocs after the comparison.
  Elf_Internal_Rela* again = _kam_elf_load_relocs(f, text, nullptr, nullptr, false);
  ASSERT_NE(again, nullptr) << kam_error_text(kam_current_error());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(again[i].r_offset, before[i].r_offset) << i;
    EXPECT_EQ(again[i].r_info, before[i].r_info) << i;
    EXPECT_EQ(again[i].r_addend, before[i].r_addend) << i;
  }
  _kam_elf_free_relocs(text, again);
  const int status = run_qemu(exe, le);
  if (status != -2) {
    EXPECT_EQ(status, 31);
  }
}

TEST_P(FinalLink, RelocatableOutputIsAcceptedAndLinksAgainIntoTheSameProgram) {
  const std::string r_o = dir.file("combined.o");
  link_options ro;
  ro.kind = kam_output_relocatable;
  ASSERT_TRUE(link_program({main_o, other_o}, r_o, le, ro)) << kam_error_text(kam_current_error());

  // Relocations name the output's own symbols: section symbols for the
  // locals, global symbols by name.
  const std::string rel = llvm_readelf({"-r", "-W"}, r_o);
  EXPECT_NE(rel.find(".rela.text"), std::string::npos) << rel;
  EXPECT_NE(rel.find(".rela.data"), std::string::npos) << rel;
  EXPECT_NE(rel.find("R_PPC64_REL24"), std::string::npos) << rel;
  EXPECT_NE(rel.find("add_five + 0"), std::string::npos) << rel;
  EXPECT_NE(rel.find("R_PPC64_REL32"), std::string::npos) << rel;
  EXPECT_NE(rel.find("counter + 0"), std::string::npos) << rel;
  EXPECT_NE(rel.find("R_PPC64_ADDR64"), std::string::npos) << rel;
  uint64_t first_global = 0;
  const std::vector<sym_row> rows = symbols(r_o, &first_global);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1].type, "SECTION");
  // Checks both directions at once: rows below sh_info have to be local, and rows from it onwards
  // must not be.
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i].bind == "LOCAL", i < first_global) << rows[i].name;

  // Linked again on its own, it gives the program linked directly.
  const std::string direct = dir.file("direct"), again = dir.file("again");
  ASSERT_TRUE(link_program({main_o, other_o}, direct, le, {}));
  ASSERT_TRUE(link_program({r_o}, again, le, {})) << kam_error_text(kam_current_error());
  const std::vector<std::string> dump = {"-x", ".text", "-x", ".data"};
  // The dump starts with the file's own name, which differs between the two programs, so the text
  // is compared from the first "Hex dump" on.
  EXPECT_EQ(llvm_readelf(dump, direct).substr(llvm_readelf(dump, direct).find("Hex dump")),
            llvm_readelf(dump, again).substr(llvm_readelf(dump, again).find("Hex dump")));
  const int status = run_qemu(again, le);
  if (status != -2) {
    EXPECT_EQ(status, 31);
  }
}

TEST_P(FinalLink, RelocatableOutputKeepsSectionGroups) {
  const std::string comdat = assemble(dir, "final_comdat.s", "comdat.o", le);
  const std::string r_o = dir.file("groups.o");
  link_options ro;
  ro.kind = kam_output_relocatable;
  // Without this the link resolves groups away, and there would be no group sections in the output
  // to look for.
  ro.keep_groups = true;
  ASSERT_TRUE(link_program({main_o, other_o, comdat}, r_o, le, ro))
      << kam_error_text(kam_current_error());
  const std::string groups = llvm_readelf({"--section-groups"}, r_o);
  EXPECT_NE(groups.find("[helper]"), std::string::npos) << groups;
  EXPECT_NE(groups.find("[local_key]"), std::string::npos) << groups;
  EXPECT_NE(groups.find(".text.helper"), std::string::npos) << groups;
  // The relocation section of a member has to be listed in the group as well, so that a later link
  // which drops the group drops its relocations too.
  EXPECT_NE(groups.find(".rela.data.keyed"), std::string::npos) << groups;
  // Linked again, the program still runs.
  const std::string again = dir.file("groups_again");
  ASSERT_TRUE(link_program({r_o}, again, le, {})) << kam_error_text(kam_current_error());
  const int status = run_qemu(again, le);
  if (status != -2) {
    EXPECT_EQ(status, 31);
  }
}

TEST_P(FinalLink, StripAndDiscardSettings) {
  struct row {
    const char* what;
    kam_link_strip strip;
    kam_link_discard discard;
    std::vector<std::string> locals;  // local symbols other than the null one
    bool has_symtab;
  };
  // Each row pairs a command-line setting with the locals it should leave. The rows differ in a
  // few names: -X drops just .Ltemp_label, -x drops every local including the file symbols, and -s
  // leaves no symbol table at all.
  const std::vector<row> rows = {
      {"--discard-none", kam_strip_none, kam_discard_none,
       {"main.o", "relword", "lstatic", "other.o", ".Ltemp_label", "local_data"}, true},
      {"default", kam_strip_none, kam_discard_sec_merge,
       {"main.o", "relword", "lstatic", "other.o", ".Ltemp_label", "local_data"}, true},
      {"-X", kam_strip_none, kam_discard_l,
       {"main.o", "relword", "lstatic", "other.o", "local_data"}, true},
      {"-x", kam_strip_none, kam_discard_all, {}, true},
      {"-S", kam_strip_debugger, kam_discard_sec_merge,
       {"main.o", "relword", "lstatic", "other.o", ".Ltemp_label", "local_data"}, true},
      {"-s", kam_strip_all, kam_discard_sec_merge, {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string exe = dir.file(std::string("strip") + r.what);
    link_options o;
    o.strip = r.strip;
    o.discard = r.discard;
    ASSERT_TRUE(link_program({main_o, other_o}, exe, le, o)) << kam_error_text(kam_current_error());
    const std::string sh = llvm_readelf({"-S", "-W"}, exe);
    EXPECT_EQ(sh.find(".symtab") != std::string::npos, r.has_symtab);
    // With no symbol table there is nothing more to compare, and this row is not run under the
    // emulator.
    if (!r.has_symtab) continue;
    uint64_t first_global = 0;
    std::vector<sym_row> syms = symbols(exe, &first_global);
    std::vector<std::string> locals;
    // Starts at 1 to pass over the null symbol and stops at the first global. Section symbols are
    // left out since they remain whatever the discard setting is.
    for (size_t i = 1; i < syms.size() && i < first_global; i++)
      if (syms[i].type != "SECTION") locals.push_back(syms[i].name);
    EXPECT_EQ(locals, r.locals);
    // The four globals _start, table, add_five and counter stay in each row that keeps a symbol
    // table; the discard settings act on locals.
    EXPECT_EQ(syms.size() - first_global, 4u);
    const int status = run_qemu(exe, le);
    if (status != -2) {
    EXPECT_EQ(status, 31);
  }
  }
}

TEST_P(FinalLink, OutputIsTheSameAcrossRunsAndDirectories) {
  link_options ro;
  ro.kind = kam_output_relocatable;
  // Both kinds of output are checked, as the relocatable one also writes relocations and so has
  // more that could vary in order.
  for (const link_options& o : {link_options{}, ro}) {
    const std::string a = dir.file("a.out"), b = dir.file("b.out");
    ASSERT_TRUE(link_program({main_o, other_o}, a, le, o));
    ASSERT_TRUE(link_program({main_o, other_o}, b, le, o));
    EXPECT_EQ(vktest::read_bytes(a), vktest::read_bytes(b));
    // The same inputs under another directory.
    scratch_dir other;
    vktest::write_bytes(other.file("main.o"), vktest::read_bytes(main_o));
    vktest::write_bytes(other.file("other.o"), vktest::read_bytes(other_o));
    const std::string c = other.file("c.out");
    ASSERT_TRUE(link_program({other.file("main.o"), other.file("other.o")}, c, le, o));
    // Equal bytes show that the directory of the inputs does not get into the output. The base
    // names are the same in both places, so the file symbols agree.
    EXPECT_EQ(vktest::read_bytes(a), vktest::read_bytes(c));
  }
}

TEST_P(FinalLink, StackSegmentFollowsTheNotes) {
  struct row {
    bool with_note, execstack;
    const char* flags;  // of PT_GNU_STACK, or "" for none
  };
  // final_other.s without its .note.GNU-stack; final_main.s has none,
  // which on this target does not ask for an executable stack.
  std::string text = vktest::read_file(vktest::fixture("elflink/final_other.s"));
  // Everything from the note directive to the end of the source is cut off. If the directive were
  // absent, find would give npos and the whole text would be kept.
  text = text.substr(0, text.find("        .section .note.GNU-stack"));
  const std::string bare = dir.file("bare.o");
  ASSERT_EQ(vktest::assemble(triple_of(le), text, bare).status, 0);
  // The three cases are a note without the option, a note with it, and no note at all. They expect
  // a non-executable stack segment, an executable one, and no such segment.
  for (const row& r : {row{true, false, "RW "}, row{true, true, "RWE"}, row{false, false, ""}}) {
    SCOPED_TRACE(std::string(r.with_note ? "note" : "no note") + (r.execstack ? " -z execstack" : ""));
    const std::vector<std::string> in = {main_o, r.with_note ? other_o : bare};
    link_options o;
    o.execstack = r.execstack;
    const std::string exe = dir.file("stack");
    ASSERT_TRUE(link_program(in, exe, le, o));
    const std::string ph = llvm_readelf({"-l", "-W"}, exe);
    const size_t at = ph.find("GNU_STACK");
    if (*r.flags == '\0') {
      EXPECT_EQ(at, std::string::npos) << ph;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << ph;
    // The search is limited to the segment's own line. The blank in "RW " matters: it keeps "RWE"
    // from passing as a non-executable stack.
    EXPECT_NE(ph.substr(at, ph.find('\n', at) - at).find(r.flags), std::string::npos) << ph;
  }
}

TEST_P(FinalLink, UniqueLocalNamesGetSuffixes) {
  const std::string exe = dir.file("uniq");
  link_options o;
  o.unique_symbol = true;
  o.discard = kam_discard_none;
  ASSERT_TRUE(link_program({main_o, other_o}, exe, le, o));
  std::vector<std::string> names = names_of(symbols(exe));
  // Local names are given a numeric suffix that starts at 0, while file symbols and the global
  // counter keep their plain names.
  EXPECT_NE(std::find(names.begin(), names.end(), "relword.0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "lstatic.0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "main.o"), names.end());  // files keep theirs
  EXPECT_NE(std::find(names.begin(), names.end(), "counter"), names.end());
}

TEST_P(FinalLink, UndefinedReferenceFailsTheLink) {
  std::vector<std::string> messages;
  // other.o is left out on purpose; it holds the definition of add_five that main.o refers to.
  EXPECT_FALSE(link_program({main_o}, dir.file("undef"), le, {}, &messages));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "undefined:add_five"), messages.end());
}

// The byte ranges of the relocation sections of a 64-bit ELF object.
std::vector<std::pair<uint64_t, uint64_t>> rela_ranges(const std::vector<uint8_t>& b, bool le) {
  // Reads an n-byte number in the file's byte order. For two big-endian bytes, i = 0 takes the
  // byte at off + 1 as the low one and i = 1 takes the byte at off, shifted by 8. An offset
  // outside the file makes at() throw.
  auto get = [&](uint64_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
      v |= uint64_t{b.at(off + (le ? i : n - 1 - i))} << (8 * i);
    return v;
  };
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // These are the file header's section table offset, entry size and entry count, at their places
  // in a 64-bit ELF header.
  const uint64_t shoff = get(0x28, 8), shentsize = get(0x3a, 2), shnum = get(0x3c, 2);
  for (uint64_t i = 0; i < shnum; i++) {
    const uint64_t h = shoff + i * shentsize;
    // In a 64-bit section header the type is at 4, the file offset at 0x18 and the size at 0x20.
    // Type 4 is SHT_RELA, so each pair is the offset and size of one relocation section.
    if (get(h + 4, 4) == 4) out.push_back({get(h + 0x18, 8), get(h + 0x20, 8)});
  }
  return out;
}

TEST_P(FinalLink, DamagedRelocationsFailCleanly) {
  // A relocation naming a symbol past the end of the table is refused; so
  // are random changes to the relocation records, without a crash.
  const std::vector<uint8_t> good = vktest::read_bytes(main_o);
  const auto ranges = rela_ranges(good, le);
  ASSERT_FALSE(ranges.empty());
  // The fixed seed makes the same damage in each run, so a failing round can be repeated.
  std::mt19937 rng(25);
  link_options ro;
  ro.kind = kam_output_relocatable;
  int failed = 0;
  for (int round = 0; round < 60; round++) {
    std::vector<uint8_t> bad = good;
    const auto& r = ranges[rng() % ranges.size()];
    // Picks a whole 24-byte record: the section's size divided by 24 is the number of records, and
    // the random index below that is scaled back to bytes.
    const uint64_t entry = r.first + (rng() % (r.second / 24)) * 24;
    if (round == 0) {
      // r_info's symbol index (the high word) set to 0x7fff.
      for (int i = 0; i < 4; i++) bad[entry + 8 + (le ? 4 + i : i)] = 0;
      // The index's low byte becomes 0xff and the next one 0x7f. In little-endian the high word of
      // r_info lies at bytes 4 to 7, so these are bytes 4 and 5; in big-endian it lies at 0 to 3,
      // so they are 3 and 2.
      bad[entry + 8 + (le ? 4 : 3)] = 0xff;
      bad[entry + 8 + (le ? 5 : 2)] = 0x7f;
    } else {
      // Three random bytes within the record are changed, which may hit the offset, the type, the
      // symbol or the addend.
      for (int k = 0; k < 3; k++) bad[entry + rng() % 24] = static_cast<uint8_t>(rng());
    }
    const std::string path = dir.file("bad.o");
    vktest::write_bytes(path, bad);
    std::vector<std::string> messages;
    // Even rounds make a program and odd ones a relocatable output, so damaged records go through
    // both ways of handling relocations.
    const bool ok = link_program({path, other_o}, dir.file("bad.out"), le,
                                 round % 2 ? ro : link_options{}, &messages);
    // Round 0 alone is certain to be invalid. Random changes can give a record that still links,
    // for instance one with a different addend, so later rounds are just counted.
    if (round == 0) {
      EXPECT_FALSE(ok);
    }
    failed += ok ? 0 : 1;
  }
  EXPECT_GT(failed, 0);
}

// --- Merged sections -------------------------------------------------------------

TEST_P(FinalLink, DuplicateAndTailStringsAreMergedAcrossObjects) {
  const std::string a = assemble(dir, "merge_main.s", "merge_main.o", le);
  const std::string b = assemble(dir, "merge_other.s", "merge_other.o", le);
  const std::string exe = dir.file("merge.exe");
  {
    linker l(exe, target_of(le), link_options{});
    ASSERT_TRUE(l.add(a) && l.add(b));
    // Merging is switched on for this layout; with the default of false the strings would not be
    // combined.
    l.lay_out(0x10010000, true);
    ASSERT_TRUE(l.link("_start")) << kam_error_text(kam_current_error());
  }
  // One copy of "hello world\n", "world\n" inside it.
  const std::string sections = llvm_readelf({"-S", "-W"}, exe);
  const size_t at = sections.find(" .rodata.str1.1 ");
  ASSERT_NE(at, std::string::npos) << sections;
  const std::string line = sections.substr(at, sections.find('\n', at) - at);
  // The merged size is 0xd, or 13 bytes: the twelve characters of "hello world\n" and its
  // terminating null. "world\n" adds nothing because it is the tail of that string.
  EXPECT_NE(line.find(" 00000d "), std::string::npos) << line;
  auto dump = run({"llvm-objdump", "-s", "-j", ".rodata.str1.1", exe});
  // The dump prints bytes that are not printable as dots, so the newline appears as the final dot.
  EXPECT_NE(dump.out.find("hello world."), std::string::npos) << dump.out;
  if (vktest::have_program(le ? "qemu-ppc64le" : "qemu-ppc64")) {
    auto r = run({"timeout", "20", le ? "qemu-ppc64le" : "qemu-ppc64", exe});
    EXPECT_EQ(r.status, 0);
    // The program's output shows that references to both strings were moved to the right places
    // inside the merged copy.
    EXPECT_EQ(r.out, "hello world\nworld\n");
  }
}

// --- Section garbage collection -----------------------------------------------

asection* section_named(kam* f, const char* name) { return kam_find_section(f, name); }

// Runs collection on L the way the front end's phase driver does: the
// entry is a root and __start_mysec is defined on the first "mysec" input.
bool collect(linker& l, const kam_gc_root_name* roots) {
  // Both fields are read by the collection below, so they are set first. The list of roots stays
  // the caller's and has to live until the call returns.
  l.info.gc_sections = 1;
  l.info.gc_roots = const_cast<kam_gc_root_name*>(roots);
  for (kam* f : l.inputs)
    if (asection* s = section_named(f, "mysec")) {
      // The symbol is defined before marking starts, so that a reference to __start_mysec leads to
      // a section. The loop ends after the first input that has one.
      EXPECT_NE(_kam_elf_make_start_stop_symbol(&l.info, "__start_mysec", s), nullptr);
      break;
    }
  return l.out->target->collect_unused_sections(l.out, &l.info);
}

TEST_P(FinalLink, GarbageCollectionDropsWhatNothingReaches) {
  const std::string a = assemble(dir, "gc_main.s", "gc_main.o", le);
  const std::string b = assemble(dir, "gc_other.s", "gc_other.o", le);
  const std::string exe = dir.file("gc.exe");
  std::string report;
  {
    linker l(exe, target_of(le), link_options{});
    ASSERT_TRUE(l.add(a) && l.add(b));
    // The flag has to be set between adding the inputs and collecting, since marking reads it and
    // the section exists only once its file is open.
    section_named(l.inputs[0], ".data.kept")->flags |= KAM_SEC_KEEP;  // KEEP in the script
    l.info.print_gc_sections = 1;
    const kam_gc_root_name entry{nullptr, "_start"};
    {
      // The capture covers the collection alone, so the report holds its messages and not those of
      // the layout or the link.
      objtest::reporter_capture cap;
      ASSERT_TRUE(collect(l, &entry));
      report = cap.text;
    }
    // Layout follows collection, so sections that were excluded get no place in the output.
    l.lay_out(0x10010000);
    ASSERT_TRUE(l.link("_start")) << kam_error_text(kam_current_error());
  }
  EXPECT_NE(report.find("removing unused section '.text.unused_fn' in file '"), std::string::npos)
      << report;
  EXPECT_NE(report.find("removing unused section '.text.other_unused'"), std::string::npos);
  EXPECT_NE(report.find("removing unused section '.data.unused_data'"), std::string::npos);
  EXPECT_EQ(report.find("'.text.used_fn'"), std::string::npos);
  EXPECT_EQ(report.find("'mysec'"), std::string::npos);
  auto nm = run({"llvm-nm", exe});
  ASSERT_EQ(nm.status, 0) << nm.err;
  // A leading blank and a newline are put around each name to match it whole. That is also why "
  // used_fn" below is not satisfied by a line for unused_fn.
  for (const char* gone : {"unused_fn", "unused_data", "other_unused", "grp_fn"})
    EXPECT_EQ(nm.out.find(std::string(" ") + gone + "\n"), std::string::npos) << gone;
  EXPECT_NE(nm.out.find(" used_fn\n"), std::string::npos) << nm.out;
  const std::string sections = llvm_readelf({"-S", "-W"}, exe);
  for (const char* kept : {".data.retained", ".data.kept", ".note.vk", "mysec"})
    EXPECT_NE(sections.find(std::string(" ") + kept + " "), std::string::npos) << kept;
  // Both "mysec" inputs stay: the reference reaches the later file's too.
  EXPECT_NE(sections.find(" mysec "), std::string::npos);
  const std::string mysec = sections.substr(sections.find(" mysec "));
  // The size column has to read 8, the length of the two input sections together. If one of them
  // had been dropped, the output section would be there but smaller.
  EXPECT_NE(mysec.find(" 000008 "), std::string::npos) << mysec.substr(0, mysec.find('\n'));
  const int status = run_qemu(exe, le);
  if (status != -2) {
    EXPECT_EQ(status, 7);
  }
}

TEST_P(FinalLink, GarbageCollectionRootsAndGroups) {
  const std::string a = assemble(dir, "gc_main.s", "gc_main.o", le);
  const std::string b = assemble(dir, "gc_other.s", "gc_other.o", le);
  struct gc_case {
    const char* what;
    bool start_stop_gc;
    bool relocatable;
  };
  // The first case keeps mysec through its __start_ symbol. The second turns on start_stop_gc,
  // under which that reference does not keep the section. The third repeats the first for a
  // relocatable output.
  for (const gc_case& c : {gc_case{"plain", false, false}, gc_case{"start-stop-gc", true, false},
                           gc_case{"relocatable", false, true}}) {
    SCOPED_TRACE(c.what);
    link_options o;
    if (c.relocatable) o.kind = kam_output_relocatable;
    linker l(dir.file("unused.o"), target_of(le), o);
    ASSERT_TRUE(l.add(a) && l.add(b));
    l.info.start_stop_gc = c.start_stop_gc;
    const kam_gc_root_name entry{nullptr, "_start"};
    objtest::reporter_capture cap;
    ASSERT_TRUE(collect(l, &entry));
    // A section that is not found counts as not excluded, so a true result proves both that the
    // section exists and that it was dropped.
    auto excluded = [](kam* f, const char* name) {
      asection* s = kam_find_section(f, name);
      return s != nullptr && (s->flags & KAM_SEC_EXCLUDE) != 0;
    };
    // Both inputs' mysec sections follow the same switch: they are dropped exactly when
    // start_stop_gc is set.
    EXPECT_EQ(excluded(l.inputs[0], "mysec"), c.start_stop_gc);
    EXPECT_EQ(excluded(l.inputs[1], "mysec"), c.start_stop_gc);
    EXPECT_FALSE(excluded(l.inputs[0], ".text.used_fn"));
    EXPECT_FALSE(excluded(l.inputs[0], ".note.vk"));
    EXPECT_FALSE(excluded(l.inputs[0], ".data.retained"));
    EXPECT_TRUE(excluded(l.inputs[0], ".text.unused_fn"));
    // The group goes as a whole: its section and its member.
    EXPECT_TRUE(excluded(l.inputs[0], ".text.grp"));
    EXPECT_TRUE(excluded(l.inputs[0], ".group"));
    // Nothing printed without --print-gc-sections.
    EXPECT_EQ(cap.text, "");
  }
}

// A chain of sections each reaching only the next: marking must not
// recurse once per link of the chain.
TEST_P(FinalLink, GarbageCollectionFollowsLongChainsWithoutRecursion) {
  // Long enough that one stack frame per section would be expected to overflow the stack.
  constexpr int kLinks = 200000;
  std::string text = "  .abiversion 2\n  .section .text._start,\"ax\",@progbits\n"
                     "  .globl _start\n_start:\n  bl f0\n";
  text.reserve(size_t{kLinks} * 64);
  for (int i = 0; i < kLinks; i++) {
    const std::string n = std::to_string(i);
    // Section i branches to section i + 1, and the last one branches back to f0. The chain is thus
    // also a loop, which marking has to leave by noticing sections it has already marked.
    text += "  .section .text.f" + n + ",\"ax\",@progbits\nf" + n + ":\n  bl f" +
            std::to_string(i + 1 < kLinks ? i + 1 : 0) + "\n";
  }
  text += "  .section .text.dead,\"ax\",@progbits\n  blr\n";
  auto r = vktest::assemble(triple_of(le), text, dir.file("chain.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  linker l(dir.file("chain.exe"), target_of(le), link_options{});
  ASSERT_TRUE(l.add(dir.file("chain.o")));
  const kam_gc_root_name entry{nullptr, "_start"};
  ASSERT_TRUE(collect(l, &entry));
  uint64_t kept = 0, dropped = 0;
  for (asection* s = l.inputs[0]->sections; s != nullptr; s = s->next) {
    // The trailing dot in the prefix leaves out a plain .text section, which is not part of the
    // chain and would upset the counts.
    if (strncmp(s->name, ".text.", 6) != 0) continue;
    if (s->flags & KAM_SEC_EXCLUDE)
      dropped++;
    else
      kept++;
  }
  // The extra one is .text._start, which refers to f0. The single dropped section is .text.dead,
  // which nothing refers to.
  EXPECT_EQ(kept, uint64_t{kLinks} + 1);
  EXPECT_EQ(dropped, 1u);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, FinalLink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // Gives the two runs readable names in place of the numbers 0 and 1.
                           return std::string(i.param ? "LittleEndian" : "BigEndian");
                         });

// --- The generic ELF targets ----------------------------------------------------

TEST(FinalLinkGeneric, RelocationFreeObjectsLinkThroughTheGenericTargets) {
  if (!have_all()) GTEST_SKIP();
  scratch_dir dir;
  const char* text =
      "  .data\n  .globl g\ng: .quad 42\nl: .long 1\n  .section .rodata,\"a\"\n  .globl r\n"
      "r: .byte 9\n";
  for (const char* target : {"elf64-big", "elf64-little", "elf32-big", "elf32-little"}) {
    SCOPED_TRACE(target);
    // The fourth character tells the classes apart: it is '6' in "elf64-big" and '3' in
    // "elf32-big".
    const bool e64 = target[3] == '6';
    const bool little = strstr(target, "little") != nullptr;
    // The objects come from the PowerPC assembler, with class and byte order to match the target.
    // The source has no references between symbols, so it needs no relocations, which the generic
    // targets have no PowerPC knowledge to apply.
    const std::string triple = std::string(e64 ? "powerpc64" : "powerpc") + (little ? "le" : "") +
                               "-unknown-freebsd15.1";
    auto r = vktest::assemble(triple, text, dir.file("g.o"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (kam_link_output_kind kind : {kam_output_exec, kam_output_relocatable}) {
      link_options o;
      o.kind = kind;
      linker l(dir.file("g.out"), target, o);
      ASSERT_NE(l.out, nullptr);
      ASSERT_NE(elf_link_table_of(&l.info), nullptr);
      // The input is opened under the generic target's name so that it is read by that target,
      // then recognised, appended and given to add_link_symbols step by step.
      kam* f = kam_open_for_reading(dir.file("g.o").c_str(), target);
      ASSERT_NE(f, nullptr);
      ASSERT_TRUE(kam_recognize_format(f, kam_kind_object));
      l.append_input(f);
      ASSERT_TRUE(f->target->add_link_symbols(f, &l.info));
      l.lay_out(kind == kam_output_relocatable ? 0 : 0x20000);
      ASSERT_TRUE(l.link(nullptr)) << kam_error_text(kam_current_error());
      std::vector<sym_row> syms = symbols(dir.file("g.out"));
      std::vector<std::string> names = names_of(syms);
      if (kind == kam_output_relocatable) {
        // Row 1 is read next, so the test stops here if there are fewer than two rows.
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[1], "<sec>");
      }
      for (const char* n : {"g.o", "l", "g", "r"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
      for (const sym_row& s : syms)
        if (s.name == "g" && kind != kam_output_relocatable) {
          // In a program the value is an address at or above the layout's base. In a relocatable
          // output it is an offset in its section, and g stands at the start of .data, so 0 is
          // right there.
          EXPECT_NE(s.value, 0u);
        }
      const std::string hex = llvm_readelf({"-x", ".data"}, dir.file("g.out"));
      // The quad 42 is 0x2a. Its eight bytes are printed in two groups of four, with 2a first in
      // little-endian and last in big-endian.
      EXPECT_NE(hex.find(little ? "2a000000 00000000" : "00000000 0000002a"), std::string::npos)
          << hex;
    }
  }
}

// An XCOFF section with no bytes in its file (a petabyte long, with a
// relocation) leaves its room in a relocatable ELF output zero, as an ELF
// section without contents does: nothing is read or allocated for it.
TEST(FinalLinkGeneric, SectionWithoutBytesOfAnotherFormatSizesNoBuffer) {
  scratch_dir dir;
  // A 24-byte file header, one 72-byte section header and one 14-byte relocation make 110 bytes in
  // all, zero unless set below.
  std::vector<uint8_t> x(24 + 72 + 14, 0);
  // Stores a number with its high byte first, as XCOFF does: put(0, 0x01f7, 2) writes 01 and then
  // f7.
  auto put = [&](size_t at, uint64_t v, unsigned bytes) {
    for (unsigned k = 0; k < bytes; ++k) x[at + k] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - k)));
  };
  put(0, 0x01f7, 2);  // 64-bit XCOFF, one section, no symbols
  put(2, 1, 2);
  const size_t h = 24;
  memcpy(&x[h], ".data", 5);
  put(h + 24, uint64_t{1} << 50, 8);  // s_size; s_scnptr stays 0
  // The relocation starts at 24 + 72 = 96, directly after the two headers, and its 14 bytes run to
  // the end of the file.
  put(h + 40, 24 + 72, 8);            // s_relptr: one relocation after the header
  put(h + 56, 1, 4);                  // s_nreloc
  put(h + 64, 0x40, 4);               // STYP_DATA
  const std::string in = dir.file("x.o");
  vktest::write_bytes(in, x);
  link_options o;
  o.kind = kam_output_relocatable;
  linker l("/dev/null", "elf64-powerpc-freebsd", o);
  ASSERT_NE(l.out, nullptr);
  kam* f = kam_open_for_reading(in.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(kam_recognize_format(f, kam_kind_object)) << kam_error_text(kam_current_error());
  l.append_input(f);
  ASSERT_TRUE(f->target->add_link_symbols(f, &l.info));
  l.lay_out(0);
  // Success is the check here: the section claims 2 to the power of 50 bytes, so a buffer of its
  // size could not be had and the link would fail.
  EXPECT_TRUE(l.link(nullptr)) << kam_error_text(kam_current_error());
}

// --- Output relocations ------------------------------------------------------------

// Twelve-byte relocations (offset word first) for the sort tests.
std::vector<uint8_t> relocs(const std::vector<std::pair<uint32_t, uint32_t>>& offset_tag) {
  // The bytes are written low first to suit the elf_ext_r_offset_32le reader used by the sort. The
  // tag fills the second word, where it identifies a record after sorting, and the third word
  // stays zero.
  std::vector<uint8_t> b;
  for (auto [off, tag] : offset_tag) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(off >> (8 * i)));
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 4; i++) b.push_back(0);
  }
  return b;
}

TEST(OutputRelocs, SortIsStableAndHandlesManyRelocations) {
  // Equal offsets keep their order; a later block that belongs before an
  // earlier one moves as a whole.
  std::vector<uint8_t> b = relocs({{0x20, 1}, {0x10, 2}, {0x20, 3}, {0x10, 4}, {0x08, 5}, {0x30, 6}});
  // The arguments are the record count, 6, and the record size, 12. Sorted by offset, the two
  // records at 0x10 must keep tags 2 then 4, and those at 0x20 tags 1 then 3.
  ASSERT_TRUE(elf_sort_external_relocs(b.data(), 6, 12, elf_ext_r_offset_32le));
  EXPECT_EQ(b, relocs({{0x08, 5}, {0x10, 2}, {0x10, 4}, {0x20, 1}, {0x20, 3}, {0x30, 6}}));

  // 400000 relocations in reverse order: the old insertion sort was
  // quadratic here.
  const uint32_t n = 400000;
  std::vector<std::pair<uint32_t, uint32_t>> many;
  // Halving makes neighbours share an offset: i = 1 gives 399999 / 2 = 199999 and i = 2 gives
  // 399998 / 2 = 199999. The tags then show whether equal offsets kept their order.
  for (uint32_t i = 0; i < n; i++) many.push_back({(n - i) / 2, i});
  std::vector<uint8_t> mb = relocs(many);
  ASSERT_TRUE(elf_sort_external_relocs(mb.data(), n, 12, elf_ext_r_offset_32le));
  // The standard stable sort on the offset alone gives the reference order, so the comparison
  // covers ties as well.
  std::stable_sort(many.begin(), many.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(mb, relocs(many));
}

// An output section with a RELA record of ROOM entries in an in-memory
// ELF64 output.
struct reloc_output {
  kam* out = nullptr;
  asection* sec = nullptr;
  Elf_Internal_Shdr hdr{};
  std::vector<uint8_t> contents;
  explicit reloc_output(uint32_t room) {
    out = kam_open_for_writing("/dev/null", "elf64-powerpc-freebsd");
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    sec = kam_create_section_with_flags(out, ".data", KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
    // The guard bytes are 0xee, and sh_size below leaves them out. A write beyond the stated room
    // therefore changes the pattern without leaving the vector.
    contents.assign(uint64_t{room} * 24 + 24, 0xee);  // a guard entry after the room
    hdr.sh_type = SHT_RELA;
    hdr.sh_entsize = 24;
    hdr.sh_size = uint64_t{room} * 24;
    hdr.contents = contents.data();
    // The section now points at a header inside this object. Both must stay in place while the
    // output is open, and the destructor detaches the header before closing.
    elf_section_of(sec)->rela.hdr = &hdr;
  }
  ~reloc_output() {
    elf_section_of(sec)->rela.hdr = nullptr;
    kam_close_after_done(out);
  }
};

TEST(OutputRelocs, NeverWrittenPastTheirSpace) {
  reloc_output ro(1);
  kam_link_info info{};
  info.output_kind = kam_output_relocatable;
  kam_link_order_fixup fix{};
  fix.code = KAM_RELOC_64;
  fix.target.section = ro.sec;
  // The section gets an index by hand, since no symbol table is written here and the relocation
  // against it needs a symbol number.
  ro.sec->target_index = 1;
  kam_link_order order{};
  order.kind = link_piece_section_fixup;
  order.u.fixup = &fix;
  kam_elf_section_reloc_data* rec = &elf_section_of(ro.sec)->rela;
  ASSERT_TRUE(elf_reloc_link_order(ro.out, &info, ro.sec, &order));
  EXPECT_EQ(rec->count, 1u);
  // The same order a second time finds the one place taken. The call has to fail with the count
  // still at 1, so the count never runs ahead of what was written.
  EXPECT_FALSE(elf_reloc_link_order(ro.out, &info, ro.sec, &order));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(rec->count, 1u);
  // Checks the guard entry, which begins at byte 24, right behind the single record of room.
  for (size_t i = 24; i < ro.contents.size(); i++) ASSERT_EQ(ro.contents[i], 0xee) << i;

  // The copy of an input's relocations checks the same room.
  Elf_Internal_Shdr in_hdr{};
  in_hdr.sh_type = SHT_RELA;
  in_hdr.sh_entsize = 24;
  // Two records of 24 bytes are offered to a section with room for one.
  in_hdr.sh_size = 48;
  Elf_Internal_Rela two[2]{};
  asection* isec = kam_create_section_with_flags(ro.out, ".in", KAM_SEC_HAS_CONTENTS);
  isec->output_section = ro.sec;
  // The count goes back to zero, so the refusal is caused by the size of the copy and not by the
  // record written above.
  rec->count = 0;
  EXPECT_FALSE(_kam_elf_copy_relocs_out(ro.out, isec, &in_hdr, two));
  for (size_t i = 24; i < ro.contents.size(); i++) ASSERT_EQ(ro.contents[i], 0xee) << i;
}

TEST(OutputRelocs, UnsettledSymbolIndexFailsInsteadOfReachingRInfo) {
  reloc_output ro(1);
  kam_link_info info{};
  info.output_kind = kam_output_relocatable;
  elf_link_hash_entry h{};
  // An index of -1 stands for a symbol that has no place in the output table yet. Written out as
  // it is, it would fill the symbol half of r_info with ones.
  h.base.symtab_index = -1;
  kam_link_hash_entry* slots[1] = {link_entry_of(&h)};
  kam_elf_section_reloc_data* rec = &elf_section_of(ro.sec)->rela;
  rec->count = 1;
  elf_section_extra* ex = elf_section_extra_for(ro.sec);
  ASSERT_NE(ex, nullptr);
  // Slot 1 goes with the rela record used here. Entry i of the array belongs to relocation i, so
  // with a count of 1 a single entry is enough.
  ex->reloc_hashes[1] = slots;
  std::fill(ro.contents.begin(), ro.contents.begin() + 24, 0);
  EXPECT_FALSE(elf_link_adjust_relocs(ro.out, ro.sec, rec, false, &info));
  // The failed call must not have altered the record, which was zeroed beforehand so that any
  // write would show.
  for (size_t i = 0; i < 24; i++) EXPECT_EQ(ro.contents[i], 0) << i;
  h.base.symtab_index = 5;
  EXPECT_TRUE(elf_link_adjust_relocs(ro.out, ro.sec, rec, false, &info));
  EXPECT_EQ(ro.contents[11], 5);  // big-endian r_info: symbol in the high word
  // The array lives on this function's stack and the section outlives it until the output is
  // closed, so the pointer is taken back first.
  ex->reloc_hashes[1] = nullptr;
  rec->count = 0;
}

// Dynamic relocations: relative ones first, then grouped by symbol in order
// of first use, PLT ones last; equal relocations keep their input order.
int classify_by_type(const kam_link_info*, const asection*, const Elf_Internal_Rela* r) {
  // In a 64-bit r_info the low word is the type and the high word the symbol. Class 1 is the
  // relative one that sorts first, 4 sorts behind the ordinary class 0.
  const uint64_t type = r->r_info & 0xffffffff;
  return type == 22 ? 1 : type == 21 ? 4 : 0;  // R_PPC64_RELATIVE, R_PPC64_JMP_SLOT
}

// The PowerPC64 format with its backend's classifier of dynamic relocations
// replaced by CLASSIFY (one at a time: an output points at both records for
// its life).
kam_format_vector* format_classified_by(elf_slot::classify_reloc classify) {
  static elf_backend_data bed;
  static kam_format_vector vec;
  // Works on copies, so the library's own backend record keeps its classifier. A second call
  // overwrites the same two records, and the earlier output must be closed by then.
  bed = ppc64_elf_fbsd_backend;
  bed.classify_reloc = classify;
  vec = powerpc_elf64_fbsd_vec;
  vec.format_private_data = &bed;
  return &vec;
}

// An object output of format VEC for the ordering tests, or NULL.
kam* open_ordering_output(kam_format_vector* vec) {
  kam* out = kam_open_for_writing("/dev/null", "elf64-powerpc-freebsd");
  if (out == nullptr) return nullptr;
  // The vector is replaced before the format is assigned, so the object data is set up under the
  // replacement.
  out->target = vec;
  if (!kam_assign_format(out, kam_kind_object)) {
    kam_close_after_done(out);
    return nullptr;
  }
  return out;
}

// PIECE placed next in DYN's link order.
void append_piece(kam* out, asection* dyn, asection* piece) {
  // The order of calls is the order in the output. The piece's size is copied at this point, so it
  // has to be set before.
  kam_link_order* l = kam_link_order_append(out, dyn);
  l->kind = link_piece_section;
  l->size = piece->size;
  l->u.input_section = piece;
}

TEST(OutputRelocs, DynamicRelocationsSortDeterministically) {
  kam* out = open_ordering_output(format_classified_by(classify_by_type));
  ASSERT_NE(out, nullptr);
  struct rel {
    uint64_t offset, sym, type;
    int64_t addend;
  };
  // The addends tell apart records that are otherwise alike, such as the two at offset 0x30. Types
  // 22 and 21 are the relative and PLT ones to classify_by_type, and 38 falls into the ordinary
  // class.
  const std::vector<rel> in = {{0x20, 0, 22, 1}, {0x40, 5, 38, 0}, {0x10, 0, 22, 2},
                               {0x30, 3, 38, 1}, {0x08, 5, 38, 0}, {0x30, 3, 38, 2},
                               {0x50, 4, 21, 0}};
  const uint64_t n = in.size();
  asection* dyn = kam_create_section_with_flags(out, ".rela.dyn", KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
  asection* piece = kam_create_section_with_flags(out, ".rela.in", KAM_SEC_HAS_CONTENTS);
  ASSERT_TRUE(kam_assign_section_size(dyn, n * 24));
  ASSERT_TRUE(kam_assign_section_size(piece, n * 24));
  std::vector<uint8_t> contents(n * 24);
  // The section borrows the vector's memory. The sort rewrites the records there, which is where
  // the test reads them back.
  piece->contents = contents.data();
  piece->output_section = dyn;
  const elf_class_info* ci = ppc64_elf_fbsd_backend.class_info;
  for (uint64_t i = 0; i < n; i++) {
    Elf_Internal_Rela r{in[i].offset, elf64_r_info(in[i].sym, in[i].type), in[i].addend};
    ci->rela_out(out, &r, contents.data() + i * 24);
  }
  append_piece(out, dyn, piece);
  kam_link_info info{};
  asection* sorted = nullptr;
  // The return value is the number of relative relocations, here the ones at 0x20 and 0x10, and
  // the section that was sorted comes back through the pointer.
  EXPECT_EQ(elf_final_order_dynamic_relocs(out, &info, &sorted), 2u);
  EXPECT_EQ(sorted, dyn);
  std::vector<std::pair<uint64_t, int64_t>> got;
  for (uint64_t i = 0; i < n; i++) {
    Elf_Internal_Rela r{};
    ci->rela_in(out, contents.data() + i * 24, &r);
    got.push_back({r.r_offset, r.r_addend});
  }
  // The relative ones come first by offset. Symbol 5 is used first at 0x08 and symbol 3 at 0x30,
  // so both relocations of symbol 5 precede those of symbol 3, even the one at 0x40. The PLT one
  // ends the list.
  const std::vector<std::pair<uint64_t, int64_t>> want = {
      {0x10, 2}, {0x20, 1}, {0x08, 0}, {0x40, 0}, {0x30, 1}, {0x30, 2}, {0x50, 0}};
  EXPECT_EQ(got, want);
  // Detached before closing, because the vector owns this memory and the library must not treat it
  // as its own.
  piece->contents = nullptr;
  kam_close_after_done(out);
}

// Pieces that overlap (both placed at the start of the section, the rest of
// it unfilled): the relocations counted are those in place after the
// reading, the later piece's, never more than the section holds.
TEST(OutputRelocs, OverlappingPiecesCountTheRelocationsInPlace) {
  kam* out = open_ordering_output(format_classified_by(classify_by_type));
  ASSERT_NE(out, nullptr);
  asection* dyn =
      kam_create_section_with_flags(out, ".rela.dyn", KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
  // Room for four records, while the two pieces of two records each both start at offset 0. The
  // second covers the first and the upper half is never filled.
  ASSERT_TRUE(kam_assign_section_size(dyn, 4 * 24));
  const elf_class_info* ci = ppc64_elf_fbsd_backend.class_info;
  // The first piece all relative, the second one relative and one not.
  const uint64_t types[2][2] = {{22, 22}, {22, 38}};
  std::vector<uint8_t> contents(2 * 2 * 24);
  for (int k = 0; k < 2; k++) {
    asection* piece =
        kam_create_section_with_flags(out, k == 0 ? ".rela.a" : ".rela.b", KAM_SEC_HAS_CONTENTS);
    ASSERT_TRUE(kam_assign_section_size(piece, 2 * 24));
    piece->contents = contents.data() + k * 48;
    piece->output_section = dyn;
    piece->output_offset = 0;
    for (int i = 0; i < 2; i++) {
      // The first piece uses offsets 0x100 and 0x108, the second 0x200 and 0x208, all against
      // symbol 1.
      Elf_Internal_Rela r{uint64_t{0x100} * (k + 1) + 8u * i, elf64_r_info(1, types[k][i]), 0};
      ci->rela_out(out, &r, piece->contents + i * 24);
    }
    append_piece(out, dyn, piece);
  }
  kam_link_info info{};
  asection* sorted = nullptr;
  // Counting piece by piece would give 2 + 1 = 3 relative relocations. After the overlap just the
  // second piece's records are in place, and one of them is relative.
  EXPECT_EQ(elf_final_order_dynamic_relocs(out, &info, &sorted), 1u);
  for (asection* s = out->sections; s != nullptr; s = s->next) s->contents = nullptr;
  kam_close_after_done(out);
}

// The classes a test classifier gives relocation types: the backends' own
// in even rounds, in odd ones some that no backend gives (negative, large).
const int kTestClasses[2][5] = {{0, 1, 2, 3, 4}, {-2, 1, 9, 3, 0}};
// The classifier is passed as a plain function pointer and cannot capture the round, so it reads
// the chosen row from here. It must be set before each sort.
int test_class_set = 0;

// Many relocations with few offsets, symbols and classes, so that every kind
// of tie occurs (equal offsets against different symbols among them): the
// order is the one the rules give when spelt out as two comparison sorts.
TEST(OutputRelocs, DynamicRelocationsSortAsTheRulesSay) {
  kam_format_vector* vec =
      format_classified_by([](const kam_link_info*, const asection*, const Elf_Internal_Rela* r) {
        // The type picks the class.
        return kTestClasses[test_class_set][(r->r_info & 0xffffffff) % 5];
      });
  // A fixed seed, so a round that fails gives the same relocations again.
  std::mt19937_64 random(7);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    test_class_set = round % 2;
    kam* out = open_ordering_output(vec);
    ASSERT_NE(out, nullptr);
    const uint64_t n = 50 + random() % 1500;
    struct item {
      Elf_Internal_Rela rela;
      int cls;
      uint64_t position, key;
    };
    std::vector<item> items(n);
    // From a few symbols to ones numbered far past the relocations' count.
    const uint64_t symbol_ranges[] = {4, 300, uint64_t{1} << 24};
    const uint64_t symbols = symbol_ranges[(round / 3) % 3];
    for (uint64_t i = 0; i < n; i++) {
      const uint64_t sym = random() % symbols;
      const uint64_t type = random() % 10;
      // Offsets are multiples of 8. Every third round draws from just six of them, 0 to 40, which
      // forces many ties; the addend holds the original position, so each record can be
      // recognised.
      items[i].rela = Elf_Internal_Rela{8 * (random() % (round % 3 == 0 ? 6 : 5000)),
                                        elf64_r_info(sym, type), static_cast<int64_t>(i)};
      items[i].cls = kTestClasses[test_class_set][type % 5];
      items[i].position = i;
    }
    // Split into two input sections, the second first in the output.
    const uint64_t first_part = n / 3;
    std::vector<uint8_t> contents(n * 24);
    asection* dyn =
        kam_create_section_with_flags(out, ".rela.dyn", KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
    ASSERT_TRUE(kam_assign_section_size(dyn, n * 24));
    const elf_class_info* ci = ppc64_elf_fbsd_backend.class_info;
    asection* pieces[2];
    for (int k = 0; k < 2; k++) {
      pieces[k] = kam_create_section_with_flags(out, k == 0 ? ".rela.a" : ".rela.b",
                                                KAM_SEC_HAS_CONTENTS);
      const uint64_t count = k == 0 ? n - first_part : first_part;
      ASSERT_TRUE(kam_assign_section_size(pieces[k], count * 24));
      pieces[k]->contents = contents.data() + (k == 0 ? first_part : 0) * 24;
      pieces[k]->output_section = dyn;
      pieces[k]->output_offset = (k == 0 ? first_part : 0) * 24;
    }
    for (uint64_t i = 0; i < n; i++) ci->rela_out(out, &items[i].rela, contents.data() + i * 24);
    // Appended in the order of their output offsets, which is the reverse of the order in which
    // the sections were created. An ordering by section list would therefore show up as a
    // mismatch.
    for (int k : {1, 0}) append_piece(out, dyn, pieces[k]);
    // The rules as comparisons.
    const uint64_t mask = ~uint64_t{0xffffffff};
    // First sort: relative ones in front, then by symbol, offset and original position. The
    // position settles every tie, so std::sort gives one fixed result although it is not stable.
    std::sort(items.begin(), items.end(), [mask](const item& a, const item& b) {
      const bool ra = a.cls == 1, rb = b.cls == 1;
      if (ra != rb) return ra;
      if ((a.rela.r_info & mask) != (b.rela.r_info & mask))
        return (a.rela.r_info & mask) < (b.rela.r_info & mask);
      if (a.rela.r_offset != b.rela.r_offset) return a.rela.r_offset < b.rela.r_offset;
      return a.position < b.position;
    });
    uint64_t relative = 0;
    while (relative < n && items[relative].cls == 1) relative++;
    // Each symbol's run is sorted by offset, so its first record has the lowest one, and that
    // becomes the key of the whole run. A symbol used at 0x40 and 0x08 gets key 0x08 for both
    // records. Runs are compared on the symbol half of r_info, so records of different classes
    // share the key.
    for (uint64_t k = relative; k < n; k++)
      items[k].key = k != relative && (items[k].rela.r_info & mask) ==
                                          (items[k - 1].rela.r_info & mask)
                         ? items[k - 1].key
                         : items[k].rela.r_offset;
    // Second sort: the relative part stays as it is and the rest is ordered by class and then by
    // key, which brings a symbol's records together. Two symbols with the same key are not kept
    // apart; their records mix by offset and position.
    std::sort(items.begin() + static_cast<int64_t>(relative), items.end(),
              [](const item& a, const item& b) {
                if (a.cls != b.cls) return a.cls < b.cls;
                if (a.key != b.key) return a.key < b.key;
                if (a.rela.r_offset != b.rela.r_offset) return a.rela.r_offset < b.rela.r_offset;
                return a.position < b.position;
              });
    kam_link_info info{};
    asection* sorted = nullptr;
    EXPECT_EQ(elf_final_order_dynamic_relocs(out, &info, &sorted), relative);
    EXPECT_EQ(sorted, dyn);
    // The output's order: the section first in the link order first.
    std::vector<Elf_Internal_Rela> got;
    // The pieces are read in link order, so the records come out as they would lie in the output
    // section. The sort may move a record from one piece to the other.
    for (int k : {1, 0}) {
      const uint64_t count = pieces[k]->size / 24;
      for (uint64_t i = 0; i < count; i++) {
        Elf_Internal_Rela r{};
        ci->rela_in(out, pieces[k]->contents + i * 24, &r);
        got.push_back(r);
      }
    }
    ASSERT_EQ(got.size(), n);
    for (uint64_t i = 0; i < n; i++) {
      // All three fields are compared. The addend is the original position, so this also catches
      // records that are swapped but otherwise equal.
      ASSERT_EQ(got[i].r_offset, items[i].rela.r_offset) << i;
      ASSERT_EQ(got[i].r_info, items[i].rela.r_info) << i;
      ASSERT_EQ(got[i].r_addend, items[i].rela.r_addend) << i;
    }
    // The pieces point into this round's vector, so they let go of it before the output is closed.
    for (asection* p : pieces) p->contents = nullptr;
    kam_close_after_done(out);
  }
}

}  // namespace
