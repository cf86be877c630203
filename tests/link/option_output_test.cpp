// Options and script directives that change what vk writes, read back with
// the LLVM tools: section ordering files, debug-section compression,
// --unique, splitting, SUBALIGN and ALIGNMOD, --warn-section-align, input
// remapping, symbols exported to .dynsym, versions from .exports sections,
// CREATE_OBJECT_SYMBOLS, orphan discarding, the --verbose script echo and
// the merging of property notes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

// Links small assembly, C or C++ inputs with vk, mostly changing one option or script directive at
// a time, and checks the result through LLVM tools, the link map or the messages. The inputs
// mostly come from assemble; nm_value, section_lines and count then reduce tool output to
// addresses, header lines and numbers. Many tests are tables of cases run through one loop, often
// starting with a link without the option, so that a difference can be put down to the option.
// Each test has its own scratch directory, while the cases of a loop often overwrite the same
// output file.
const char kTriple[] = "powerpc64-unknown-freebsd15.1";

// Three code sections, a debugging section and some data.
const char kSections[] = R"(  .section .text.a,"ax",@progbits
  .globl _start
_start:
  blr
  .section .text.b,"ax",@progbits
  .globl fb
fb:
  nop
  blr
  .section .text.c,"ax",@progbits
  .globl fc
fc:
  nop
  nop
  blr
  .section .data.x,"aw",@progbits
  .p2align 3
  .quad 1
)";

// Two allocated sections that are orphans of the built-in script.
const char kOrphans[] = R"(  .section .foo,"a",@progbits
  .byte 1
  .section .bar,"a",@progbits
  .byte 2
)";

std::string assemble(const scratch_dir& dir, const std::string& name, const std::string& text) {
  const std::string obj = dir.file(name);
  run_result r = vktest::assemble(kTriple, text, obj);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
  // path is returned even when assembling failed, and the caller's link then fails as well.
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

// The value of SYMBOL as llvm-nm prints it, or "?".
std::string nm_value(const std::string& file, const std::string& symbol) {
  run_result r = vktest::run({"llvm-nm", file});
  std::smatch m;
  // The symbol goes into the pattern unescaped, so it must not contain characters special to a
  // regular expression. An undefined symbol has no value column in llvm-nm's output, does not
  // match and gives "?".
  const std::regex re("([0-9a-f]+) [A-Za-z] " + symbol + "\n");
  return std::regex_search(r.out, m, re) ? m[1].str() : std::string("?");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count. This matters
  // for patterns that begin and end with a newline, where two neighbouring lines share one.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The section-header lines of llvm-readelf -S for sections named NAME.
std::vector<std::string> section_lines(const std::string& file, const std::string& name) {
  run_result r = vktest::run({"llvm-readelf", "-S", file});
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    // The spaces on both sides make this a match of the whole name: ".text" finds neither
    // ".text.0" nor ".rela.text".
    if (line.find(" " + name + " ") != std::string::npos) lines.push_back(line);
    // Without this exit a last line with no newline would loop forever, since npos + 1 wraps
    // around to 0.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Runs the links of a test in a directory (restored at the end).
class in_dir {
 public:
  explicit in_dir(const scratch_dir& dir) {
    char* cwd = getcwd(nullptr, 0);
    // The buffer was allocated by getcwd, which was given none, so it is copied before it is
    // freed.
    saved_ = cwd;
    free(cwd);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before the scratch_dir declared earlier in the test is destroyed, and gives later tests
  // in the same process their old working directory back.
  ~in_dir() { EXPECT_EQ(chdir(saved_.c_str()), 0); }
  in_dir(const in_dir&) = delete;
  in_dir& operator=(const in_dir&) = delete;

 private:
  std::string saved_;
};

// --- Section ordering -----------------------------------------------------------------------

TEST(OptionOutput, SectionOrderingFilePlacesTheNamedSectionsFirst) {
  scratch_dir dir;
  const std::string obj = assemble(dir, "a.o", kSections);
  const std::string plain = dir.file("plain"), ordered = dir.file("ordered");
  // The baseline. llvm-nm prints the values of a 64-bit file as 16 lower-case hexadecimal digits,
  // so comparing them as strings orders them as addresses.
  ASSERT_EQ(vktest::vk({"-o", plain, obj}).status, 0);
  // Input order: _start, fb, fc.
  EXPECT_LT(nm_value(plain, "_start"), nm_value(plain, "fb"));
  EXPECT_LT(nm_value(plain, "fb"), nm_value(plain, "fc"));
  // The file names .text.c and .text.b but not .text.a. The two named sections must come first, in
  // the order given, and _start from .text.a must follow them: fc, fb, _start.
  vktest::write_file(dir.file("order.t"), ".text : { *(.text.c) *(.text.b) }\n");
  run_result r = vktest::vk({"-o", ordered, obj, "--section-ordering-file", dir.file("order.t")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(nm_value(ordered, "fc"), nm_value(ordered, "fb"));
  EXPECT_LT(nm_value(ordered, "fb"), nm_value(ordered, "_start"));

  // --verbose shows the file after the script.
  r = vktest::vk({"-o", ordered, obj, "--verbose", "--section-ordering-file", dir.file("order.t")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("==================================================\nopened script file " +
                       dir.file("order.t") + "\n.text : { *(.text.c)"),
            std::string::npos)
      << r.out;

  const std::string missing = dir.file("missing.t"), out = dir.file("none");
  r = vktest::vk({"-o", out, obj, "--section-ordering-file", missing});
  // An ordering file that cannot be opened must fail the link with this one message and without
  // creating the output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": cannot open linker script file " + missing +
                       ": No such file or directory\n");
  EXPECT_TRUE(vktest::absent(out));
}

// --- --verbose with -T ------------------------------------------------------------------------

TEST(OptionOutput, VerboseEchoesTheUserScript) {
  scratch_dir dir;
  const std::string obj = assemble(dir, "a.o", kSections);
  const std::string script = "SECTIONS { .text 0x10000 : { *(.text*) } .data : { *(.data*) } }\n";
  vktest::write_file(dir.file("s.t"), script);
  run_result r = vktest::vk({"-o", dir.file("out"), obj, "--verbose", "-T", dir.file("s.t")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bar = "==================================================\n";
  // The script text already ends in a newline and the echo adds another, so an empty line stands
  // before the closing bar.
  EXPECT_NE(r.out.find("using external linker script: " + dir.file("s.t") + "\n" + bar + script +
                       "\n" + bar),
            std::string::npos)
      << r.out;
}

// --- Debug-section compression ----------------------------------------------------------------

TEST(OptionOutput, CompressDebugSectionsCompressesTheDebuggingSections) {
  scratch_dir dir;
  const std::string obj = dir.file("d.o");
  run_result c = vktest::compile_c(kTriple,
                                   "int g;\nint f(int x) { return x + g; }\nvoid _start(void) {}\n",
                                   obj, {"-g", "-O1"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string plain = dir.file("plain");
  ASSERT_EQ(vktest::vk({"-o", plain, obj}).status, 0);
  const std::string plain_dump = vktest::run({"llvm-dwarfdump", "--debug-info", plain}).out;
  // The later comparison counts tags against this dump, so it must hold some: two empty dumps
  // would agree as well.
  ASSERT_NE(plain_dump.find("DW_TAG_compile_unit"), std::string::npos);
  const std::string plain_info = section_lines(plain, ".debug_info").at(0);

  struct compress_case {
    const char* style;
    const char* section;  // the name it is written under
    const char* ch_type;  // the first word of the compression header, or "" for "ZLIB"
  };
  // The first two styles keep the section name and put a compression header in front, whose first
  // word is 1 for zlib and 2 for zstd. The third renames the section to .zdebug_info and starts it
  // with the letters ZLIB instead.
  const compress_case cases[] = {
      {"zlib", ".debug_info", "00000001"},
      {"zstd", ".debug_info", "00000002"},
      {"zlib-zunt", ".zdebug_info", ""},
  };
  for (const compress_case& k : cases) {
    SCOPED_TRACE(k.style);
    const std::string out = dir.file(std::string("out-") + k.style);
    // Each style writes to a file of its own, named after it, from the same object as the plain
    // link.
    run_result r = vktest::vk({"-o", out, obj, std::string("--compress-debug-sections=") + k.style});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = section_lines(out, k.section);
    ASSERT_EQ(lines.size(), 1u);
    run_result x = vktest::run({"llvm-readelf", "-x", k.section, out});
    // Finds the first row of the dump. The address and the space after it are 11 characters, so
    // the first word of the section starts at row + 11 and is 8 digits long.
    const size_t row = x.out.find("0x00000000 ");
    ASSERT_NE(row, std::string::npos) << x.out;
    if (*k.ch_type != '\0') {
      // SHF_COMPRESSED, and the header names the method.
      EXPECT_NE(lines[0].find(" C "), std::string::npos) << lines[0];
      EXPECT_EQ(x.out.substr(row + 11, 8), k.ch_type) << x.out;
    } else {
      EXPECT_EQ(x.out.substr(row + 11, 8), "5a4c4942") << x.out;  // "ZLIB"
    }
    // The zstd output is not read back here; its section flag and header word are what is checked.
    if (std::string(k.style) != "zstd") {
      // The tools read the compressed DWARF as the plain one.
      run_result d = vktest::run({"llvm-dwarfdump", "--debug-info", out});
      // Counts of tags are compared and not the whole text, because llvm-dwarfdump prints the name
      // of the file it reads and the two names differ.
      EXPECT_EQ(count(d.out, "DW_TAG_"), count(plain_dump, "DW_TAG_")) << d.out << d.err;
    }
  }
}

// --- --unique -------------------------------------------------------------------------------

TEST(OptionOutput, UniqueKeepsOrphanSectionsApart) {
  scratch_dir dir;
  const std::string a = assemble(dir, "a.o", kSections);
  const std::string u1 = assemble(dir, "u1.o", kOrphans);
  const std::string u2 = assemble(dir, "u2.o", kOrphans);
  struct unique_case {
    std::vector<std::string> flags;
    size_t foo, bar;  // output sections of each name
  };
  // The objects u1.o and u2.o each hold one .foo and one .bar, so 1 means merged and 2 means kept
  // apart. The pattern .f* matches .foo and leaves .bar merged, while --unique without a name
  // applies to both.
  const unique_case cases[] = {
      {{}, 1, 1},
      {{"--unique=.foo"}, 2, 1},
      {{"--unique=.f*"}, 2, 1},
      {{"--unique"}, 2, 2},
  };
  for (const unique_case& k : cases) {
    SCOPED_TRACE(k.flags.empty() ? "none" : k.flags[0]);
    const std::string out = dir.file("out");
    // The object a.o supplies _start; the orphans come from the other two.
    std::vector<std::string> args = {"-o", out, a, u1, u2};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    run_result r = vktest::vk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(section_lines(out, ".foo").size(), k.foo);
    EXPECT_EQ(section_lines(out, ".bar").size(), k.bar);
  }
}

// --- --orphan-handling=discard ------------------------------------------------------------------

TEST(OptionOutput, OrphanHandlingDiscardDropsTheOrphans) {
  scratch_dir dir;
  const std::string a = assemble(dir, "a.o", kSections);
  const std::string u1 = assemble(dir, "u1.o", kOrphans);
  const std::string out = dir.file("out");
  // The script takes nothing but .text*, so .foo and .bar from u1.o and .data.x from a.o have no
  // statement of their own and become orphans.
  vktest::write_file(dir.file("s.t"), "SECTIONS { .text : { *(.text*) } }\n");
  // The map that -M prints on standard output is needed for the checks on the list of discarded
  // sections.
  run_result r = vktest::vk({"-o", out, a, u1, "-T", dir.file("s.t"), "--orphan-handling=discard",
                             "-M"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(section_lines(out, ".foo").empty());
  EXPECT_TRUE(section_lines(out, ".data.x").empty());
  EXPECT_EQ(section_lines(out, ".text").size(), 1u);
  // Listed as discarded, and a /DISCARD/ statement was made for them.
  const size_t discarded = r.out.find("Discarded input sections\n");
  ASSERT_NE(discarded, std::string::npos) << r.out;
  // The search starts at the heading of the list, so a mention of .foo further up in the map does
  // not count. The size 0x1 is the single .byte of kOrphans.
  EXPECT_NE(r.out.find(" .foo           0x0000000000000000        0x1 " + u1, discarded),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n/DISCARD/\n"), std::string::npos) << r.out;
}

// A final link discards its inputs' group sections and, under -S, their
// debugging sections where no statement takes them, as it does where one
// does: neither is an orphan, neither is placed nor reported.
TEST(OptionOutput, OrphanHandlingLeavesDiscardedSectionsAlone) {
  scratch_dir dir;
  // The comdat flag makes the assembler write a .group section beside .text.f. The same group goes
  // into both objects, so the link also has a duplicate f to drop, which would otherwise be
  // defined twice.
  const char group[] = "  .section .text.f,\"axG\",@progbits,f,comdat\n  .globl f\nf:\n  blr\n"
                       "  .section .debug_vk,\"\",@progbits\n  .byte 1\n";
  const std::string a = assemble(dir, "a.o", "  .text\n  .globl _start\n_start:\n  blr\n" +
                                                 std::string(group));
  const std::string b = assemble(dir, "b.o", group);
  const std::string out = dir.file("out");
  // With =error an orphan fails the link, so status 0 and an empty stderr show that neither .group
  // nor, under -S, .debug_vk was treated as one.
  run_result r = vktest::vk({"-o", out, a, b, "-S", "--orphan-handling=error"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(section_lines(out, ".group").empty());
  EXPECT_TRUE(section_lines(out, ".debug_vk").empty());
  EXPECT_EQ(section_lines(out, ".text").size(), 1u);
  // Without -S the debugging section is an orphan like any other.
  r = vktest::vk({"-o", out, a, b, "--orphan-handling=warn"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Groups stay unreported without -S too: what decides is that the link is final, not that
  // debugging sections are stripped.
  EXPECT_EQ(r.err.find("`.group'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: orphan section `.debug_vk' from `" + a +
                       "' being placed in section `.debug_vk'"),
            std::string::npos)
      << r.err;
}

// --- Link map -----------------------------------------------------------------------------------

// A section that is not in the output is listed once, as discarded; a
// member of a merged string section whose strings went into the first
// member takes no room and shows what it held as its size before.
TEST(OptionOutput, MapListsDiscardedAndMergedSectionsOnce) {
  scratch_dir dir;
  // The flags M and S with entry size 1 mark a section of mergeable strings. Both objects hold
  // "hello", so the merged section needs it once. The .section line repeated after this text goes
  // back to the same section and adds a second string.
  const char strings[] = "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"hello\"\n"
                         "  .section .note.GNU-stack,\"\",@progbits\n";
  const std::string a = assemble(dir, "a.o", "  .text\n  .globl _start\n_start:\n  blr\n" +
                                                 std::string(strings) + "  .section .rodata.str1.1\n"
                                                 "  .asciz \"world\"\n");
  const std::string b = assemble(dir, "b.o", "  .text\n  .globl g\ng:\n  blr\n" +
                                                 std::string(strings) + "  .section .rodata.str1.1\n"
                                                 "  .asciz \"x\"\n");
  const std::string out = dir.file("out");
  run_result r = vktest::vk({"-o", out, a, b, "-M"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(section_lines(out, ".note.GNU-stack").empty());
  // The list of discarded sections stands before this heading. Two hits in the whole map and two
  // before the heading mean one line for each object and none in the part after it.
  const size_t memory = r.out.find("\nMemory Configuration\n");
  ASSERT_NE(memory, std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "\n .note.GNU-stack\n"), 2u) << r.out;
  EXPECT_EQ(count(r.out.substr(0, memory), "\n .note.GNU-stack\n"), 2u) << r.out;
  // a.o holds "hello", "world" and b.o's "x": 14 bytes, 12 of them its own.
  const std::regex first(" \\.rodata\\.str1\\.1\n +0x[0-9a-f]{16} +0xe " + a +
                         "\n +0xc \\(size before relaxing\\)\n");
  // The section of b.o held "hello" and "x" with their terminators, 6 + 2 = 8 bytes, which is the
  // 0x8 shown as its earlier size. All of it now lies in the first member, so its own size is 0x0.
  const std::regex second(" \\.rodata\\.str1\\.1\n +0x[0-9a-f]{16} +0x0 " + b +
                          "\n +0x8 \\(size before relaxing\\)\n");
  EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, second)) << r.out;
}

// --- Splitting --------------------------------------------------------------------------------

TEST(OptionOutput, SplitByRelocAndByFileMakeNumberedSections) {
  scratch_dir dir;
  std::vector<std::string> objs;
  for (int i = 1; i <= 3; i++) {
    const std::string n = std::to_string(i);
    // Each object gets 16 bytes of .text with two relocations, one for each .quad. The symbols x
    // and y of each number are defined nowhere, and a relocatable link accepts that.
    objs.push_back(assemble(dir, "s" + n + ".o",
                            "  .text\n  .globl f" + n + "\nf" + n + ":\n  .quad x" + n +
                                "\n  .quad y" + n + "\n"));
  }
  struct split_case {
    std::vector<std::string> flags;
    std::vector<std::string> sections;  // the text sections, in order
  };
  // By relocations, a limit of 2 is used up by one object, so each gets a section. A limit of 5
  // takes two objects (4) but not the third (6). By size, two objects make 32 bytes, below 33, and
  // the third would make 48. Without a number --split-by-file starts a new section for every
  // object.
  const split_case cases[] = {
      {{}, {".text"}},
      {{"--split-by-reloc=2"}, {".text", ".text.0", ".text.1"}},
      {{"--split-by-reloc=5"}, {".text", ".text.0"}},
      {{"--split-by-file"}, {".text", ".text.0", ".text.1"}},
      {{"--split-by-file=33"}, {".text", ".text.0"}},
  };
  for (const split_case& k : cases) {
    SCOPED_TRACE(k.flags.empty() ? "none" : k.flags[0]);
    const std::string out = dir.file("out.o");
    std::vector<std::string> args = {"-r", "-o", out};
    args.insert(args.end(), objs.begin(), objs.end());
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    run_result r = vktest::vk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result s = vktest::run({"llvm-readelf", "-S", out});
    std::vector<std::string> names;
    // The bracket that closes the index column must stand right before the name, which keeps
    // .rela.text out. The class after .text admits dots and digits only, enough for the numbered
    // names.
    std::regex re(R"(\] (\.text[.0-9]*) )");
    for (std::sregex_iterator it(s.out.begin(), s.out.end(), re), end; it != end; ++it)
      names.push_back((*it)[1].str());
    EXPECT_EQ(names, k.sections) << s.out;
    // Each function and its relocations went with its piece.
    run_result rel = vktest::run({"llvm-readelf", "-r", "-s", out});
    // Three objects with two relocations each, however the sections are split.
    EXPECT_EQ(count(rel.out, "R_PPC64_ADDR64"), 6u) << rel.out;
    // With three pieces f3 starts the last one, so its value is 0 and not the 32 it would have in
    // a single .text. The 5 in the pattern is the index of the section the symbol belongs to.
    if (k.sections.size() == 3) {
      EXPECT_NE(rel.out.find("Relocation section '.rela.text.1' at offset"), std::string::npos);
      EXPECT_TRUE(std::regex_search(rel.out, std::regex(R"(0000000000000000 +0 NOTYPE +GLOBAL +DEFAULT +5 f3\n)")))
          << rel.out;
    }
  }
}

// --- Alignment --------------------------------------------------------------------------------

const char kAligned[] = R"(  .section .t1,"ax",@progbits
  .globl _start
_start:
  .long 0
  .section .t2,"ax",@progbits
  .p2align 3
  .globl q
q:
  .long 1
  .section .t3,"ax",@progbits
  .p2align 3
  .globl r
r:
  .long 2
)";

TEST(OptionOutput, WarnSectionAlignReportsMovedStarts) {
  scratch_dir dir;
  const std::string obj = assemble(dir, "a.o", kAligned);
  // The 16 for .b is written in the script, while .c gets its alignment of 8 from the .p2align 3
  // of .t3. Both reasons for a moved start are covered.
  vktest::write_file(dir.file("s.t"),
                     "SECTIONS { . = 0x1000; .a : { *(.t1) } .b : ALIGN(16) { *(.t2) } "
                     ".c : { *(.t3) } }\n");
  const std::string out = dir.file("out");
  // The same link without the option must move the sections silently.
  run_result quiet = vktest::vk({"-o", out, obj, "-T", dir.file("s.t")});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // The check below uses rfind with position 0, which can match only at the start of stderr. The
  // two warnings must therefore come first, in this order, and whatever follows them is ignored.
  run_result r = vktest::vk({"-o", out, obj, "-T", dir.file("s.t"), "--warn-section-align"});
  ASSERT_EQ(r.status, 0) << r.err;
  // .a ends at 0x1004: .b moves by 12 to 0x1010, .c (8-aligned) by 4 to
  // 0x1018.  (The linker's own sections that follow may move too.)
  EXPECT_EQ(r.err.rfind(vktest::vk_path() + ": warning: start of section .b changed by 12\n" +
                            vktest::vk_path() + ": warning: start of section .c changed by 4\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(nm_value(out, "q"), "0000000000001010");
  EXPECT_EQ(nm_value(out, "r"), "0000000000001018");
}

TEST(OptionOutput, SubalignAndAlignmodSetTheInputAlignment) {
  scratch_dir dir;
  const std::string obj = assemble(dir, "a.o", kAligned);
  const std::string out = dir.file("out");
  struct subalign_case {
    const char* script;
    const char* r;        // address of r
    const char* c_align;  // alignment column of .c
  };
  // In both scripts .a ends at 0x1004. By default .c starts at 0x1008, q takes 4 bytes up to
  // 0x100c, and r is moved to 0x1010. With SUBALIGN(4) the inputs count as 4-aligned, so .c starts
  // at 0x1004 and r follows q directly at 0x1008.
  const subalign_case cases[] = {
      {"SECTIONS { . = 0x1000; .a : { *(.t1) } .c : { *(.t2) *(.t3) } }\n", "0000000000001010", " 8"},
      {"SECTIONS { . = 0x1000; .a : { *(.t1) } .c : SUBALIGN(4) { *(.t2) *(.t3) } }\n",
       "0000000000001008", " 4"},
  };
  for (const subalign_case& k : cases) {
    SCOPED_TRACE(k.script);
    vktest::write_file(dir.file("s.t"), k.script);
    run_result r = vktest::vk({"-o", out, obj, "-T", dir.file("s.t")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nm_value(out, "r"), k.r);
    const std::vector<std::string> c = section_lines(out, ".c");
    ASSERT_EQ(c.size(), 1u);
    // The alignment is the last column of the line, so the last two characters are compared, a
    // space and one digit.
    EXPECT_EQ(c[0].substr(c[0].size() - 2), k.c_align) << c[0];
  }

  // The MRI form: ALIGNMOD on an ORDERed section.  MRI names cannot start
  // with '/': the links run in the scratch directory.
  in_dir here(dir);
  const std::string a1 = assemble(dir, "m1.o", "  .section .t3,\"ax\"\n  .p2align 3\n  .long 1\n");
  // Only the second object defines a symbol, since its offset in the merged .t3 is what the
  // alignment changes.
  const std::string a2 =
      assemble(dir, "m2.o", "  .section .t3,\"ax\"\n  .p2align 3\n  .globl m2\nm2:\n  .long 2\n");
  for (const bool mod : {false, true}) {
    SCOPED_TRACE(mod ? "ALIGNMOD" : "plain");
    vktest::write_file(dir.file("m.mri"), std::string("ORDER .t3\n") +
                                              (mod ? "ALIGNMOD .t3 = 4\n" : "") +
                                              "LOAD m1.o\nLOAD m2.o\n");
    // Neither object defines _start, so the entry is given as a number. The script has no NAME
    // command, and -o names the output.
    run_result r = vktest::vk({"-o", out, "-c", "m.mri", "-e", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> t3 = section_lines(out, ".t3");
    ASSERT_EQ(t3.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t3[0], m, std::regex(R"(PROGBITS +([0-9a-f]+) )")));
    // The start of .t3 is read from the header line, because the layout decides it and only the
    // distance of m2 from it is of interest.
    const unsigned long base = std::stoul(m[1].str(), nullptr, 16);
    // The first .t3 is 4 bytes long. ALIGNMOD 4 lets the second follow at once, while its own
    // alignment of 8 adds 4 bytes of padding.
    EXPECT_EQ(std::stoul(nm_value(out, "m2"), nullptr, 16) - base, mod ? 4u : 8u);
  }
}

// --- Input remapping --------------------------------------------------------------------------

TEST(OptionOutput, RemapInputsReplacesAndDropsInputs) {
  scratch_dir dir;
  const std::string a = assemble(dir, "a.o", kSections);
  const std::string b = assemble(dir, "b.o", "  .section .text.zz,\"ax\"\n  .globl zz\nzz:\n  nop\n");
  const std::string out = dir.file("out");
  // The file xyz.o is never written. The link can succeed only if the pattern catches the name and
  // b.o is read in its place, which the symbol zz confirms.
  const std::string pattern = dir.file("x*.o");
  run_result r = vktest::vk({"-o", out, a, "--remap-inputs", pattern + "=" + b, dir.file("xyz.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(nm_value(out, "zz"), "?");

  // Covers a comment line and both separators, a space and an equals sign. The second rule maps
  // b.o itself to /dev/null, which drops it.
  vktest::write_file(dir.file("remap.txt"),
                     "# replacements\n" + dir.file("xyz.o") + " " + b + "\n" + b + "=/dev/null\n");
  r = vktest::vk({"-o", out, a, "--remap-inputs-file", dir.file("remap.txt"), dir.file("xyz.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Here xyz.o became b.o and zz is present, so the replacement was not looked up again; a second
  // lookup would have turned b.o into /dev/null.
  EXPECT_NE(nm_value(out, "zz"), "?");
  r = vktest::vk({"-o", out, a, "--remap-inputs-file", dir.file("remap.txt"), b});
  ASSERT_EQ(r.status, 0) << r.err;
  // Named directly, b.o meets its own rule and is left out, so zz is gone although the link
  // succeeds.
  EXPECT_EQ(nm_value(out, "zz"), "?");

  struct bad_case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first argument has no equals sign and so gives no replacement; the second names a file
  // that does not exist. Both must stop the link before an output is created.
  const bad_case bad[] = {
      {{"--remap-inputs", "nothing"}, ": invalid argument to option --remap-inputs\n"},
      {{"--remap-inputs-file", dir.file("none.txt")},
       ": failed to add remap file " + dir.file("none.txt") + "\n"},
  };
  for (const bad_case& k : bad) {
    const std::string failed = dir.file("failed");
    std::vector<std::string> args = {"-o", failed, a};
    args.insert(args.end(), k.args.begin(), k.args.end());
    r = vktest::vk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, vktest::vk_path() + k.err);
    EXPECT_TRUE(vktest::absent(failed));
  }
}

// --- Dynamic symbols --------------------------------------------------------------------------

class DynamicExports : public ::testing::Test {
 protected:
  // The tests link against this library, so a failure here is fatal: googletest then skips the
  // test body.
  void SetUp() override {
    run_result c = vktest::compile_c(kTriple, "int libf(void) { return 1; }\n", dir.file("lib.o"),
                                     {"-fPIC"});
    ASSERT_EQ(c.status, 0) << c.err;
    run_result l = vktest::vk({"-shared", "-o", lib, dir.file("lib.o")});
    ASSERT_EQ(l.status, 0) << l.err;
  }
  // The names in the .dynsym of OUT, demangled.
  std::string dynsyms(const std::string& out) {
    return vktest::run({"llvm-readelf", "--dyn-syms", "--demangle", out}).out;
  }
  scratch_dir dir;
  // Must stay below dir, because members are initialised in the order they are declared and this
  // one calls dir.file.
  std::string lib = dir.file("libx.so");
};

TEST_F(DynamicExports, ExportDynamicSymbolAndListAddToDynsym) {
  // The call to libf, which the shared library defines, makes the output a dynamically linked
  // program with a .dynsym. The other three functions are referenced by nobody, so they get there
  // only through an option.
  run_result c = vktest::compile_c(kTriple,
                                   "int libf(void);\nint foo_a(void) { return 2; }\n"
                                   "int foo_b(void) { return 3; }\nint bar(void) { return 4; }\n"
                                   "void _start(void) { libf(); }\n",
                                   dir.file("m.o"));
  ASSERT_EQ(c.status, 0) << c.err;
  vktest::write_file(dir.file("list"), "{ bar; };\n");
  struct export_case {
    std::vector<std::string> flags;
    bool foo_a, foo_b, bar;
  };
  // The last row gives both options at once. The list brings in bar and the other option foo_a, so
  // the two add up, and foo_b, named by neither, stays out.
  const export_case cases[] = {
      {{}, false, false, false},
      {{"--export-dynamic-symbol", "foo_*"}, true, true, false},
      {{"--export-dynamic-symbol-list", dir.file("list"), "--export-dynamic-symbol", "foo_a"},
       true, false, true},
  };
  for (const export_case& k : cases) {
    SCOPED_TRACE(k.flags.empty() ? "none" : k.flags.back());
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-o", out, dir.file("m.o"), lib};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    run_result r = vktest::vk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = dynsyms(out);
    // The space before the name and the newline after it match the whole name, and the result is
    // compared with the expected flag, so a symbol too many fails as well as a missing one.
    EXPECT_EQ(d.find(" foo_a\n") != std::string::npos, k.foo_a) << d;
    EXPECT_EQ(d.find(" foo_b\n") != std::string::npos, k.foo_b) << d;
    EXPECT_EQ(d.find(" bar\n") != std::string::npos, k.bar) << d;
  }
}

TEST_F(DynamicExports, BuiltInCxxListsExportOperatorsAndTypeinfo) {
  const std::string src = dir.file("n.cc");
  // Nothing here links a C++ runtime, so the source defines operator new, operator delete and the
  // class that the typeinfo of B refers to. B has virtual functions defined outside the class,
  // which makes the compiler emit its vtable and typeinfo in this object.
  vktest::write_file(src,
                     "extern \"C\" int libf(void);\n"
                     "void* operator new(decltype(sizeof 0)) { static char b[64]; return b; }\n"
                     "void operator delete(void*) noexcept {}\n"
                     "struct B { virtual ~B(); virtual int f(); };\nB::~B() {}\nint B::f() { return 1; }\n"
                     "namespace __cxxabiv1 { struct __class_type_info { virtual ~__class_type_info(); };\n"
                     "__class_type_info::~__class_type_info() {} }\n"
                     "extern \"C\" void _start(void) { libf(); }\n");
  run_result c = vktest::run({"clang++", "--target=" + std::string(kTriple), "-c", "-fintegrated-as",
                              "-fno-exceptions", src, "-o", dir.file("n.o")});
  ASSERT_EQ(c.status, 0) << c.err;
  struct cxx_case {
    const char* flag;
    bool operators, typeinfo;
  };
  // Each flag must export its own group and leave the other alone; without a flag neither group
  // appears.
  const cxx_case cases[] = {
      {nullptr, false, false},
      {"--dynamic-list-cpp-new", true, false},
      {"--dynamic-list-cpp-typeinfo", false, true},
  };
  for (const cxx_case& k : cases) {
    SCOPED_TRACE(k.flag != nullptr ? k.flag : "none");
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-o", out, dir.file("n.o"), lib};
    // The first row has no flag, and a std::string must not be built from a null pointer.
    if (k.flag != nullptr) args.push_back(k.flag);
    run_result r = vktest::vk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = dynsyms(out);
    // The parameter is unsigned long because that is the size type of this 64-bit target.
    EXPECT_EQ(d.find(" operator new(unsigned long)\n") != std::string::npos, k.operators) << d;
    EXPECT_EQ(d.find(" operator delete(void*)\n") != std::string::npos, k.operators) << d;
    EXPECT_EQ(d.find(" typeinfo for B\n") != std::string::npos, k.typeinfo) << d;
    EXPECT_EQ(d.find(" typeinfo name for B\n") != std::string::npos, k.typeinfo) << d;
    // An ordinary member function belongs to neither built-in list, so it must be missing in every
    // case.
    EXPECT_EQ(d.find("B::f"), std::string::npos) << d;
  }
}

TEST(OptionOutput, VersionExportsSectionVersionsTheListedNames) {
  scratch_dir dir;
  // The .exports section is a list of zero-terminated names. It holds ea and ec but not eb, which
  // is global like them, so the difference in .dynsym comes from the list.
  const std::string obj = assemble(dir, "e.o",
                                   "  .text\n  .globl ea\nea: blr\n  .globl eb\neb: blr\n"
                                   "  .globl ec\nec: blr\n"
                                   "  .section .exports,\"\",@progbits\n  .asciz \"ea\"\n  .asciz \"ec\"\n");
  const std::string out = dir.file("e.so");
  run_result r = vktest::vk({"-shared", "-o", out, obj, "--version-exports-section", "VX_1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = vktest::run({"llvm-readelf", "--dyn-syms", out}).out;
  // Two @ signs mark the default version of a symbol, the one that a reference without a version
  // binds to.
  EXPECT_NE(d.find(" ea@@VX_1\n"), std::string::npos) << d;
  EXPECT_NE(d.find(" ec@@VX_1\n"), std::string::npos) << d;
  EXPECT_EQ(d.find(" eb"), std::string::npos) << d;
  // The list is used up by the link and not copied to the output; what remains of it is the
  // version definition section checked next.
  EXPECT_TRUE(section_lines(out, ".exports").empty());
  EXPECT_EQ(section_lines(out, ".gnu.version_d").size(), 1u);
}

// --- CREATE_OBJECT_SYMBOLS --------------------------------------------------------------------

TEST(OptionOutput, CreateObjectSymbolsNamesEachInput) {
  scratch_dir dir;
  const std::string a = assemble(dir, "a.o", kSections);
  const std::string u = assemble(dir, "u.o", "  .text\n  .globl fu\nfu:\n  blr\n");
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create);
    vktest::write_file(dir.file("s.t"), std::string("SECTIONS { . = 0x1000; .text : { ") +
                                            (create ? "CREATE_OBJECT_SYMBOLS " : "") +
                                            "*(.text*) } }\n");
    const std::string out = dir.file("out.srec");
    // The symbolsrec format lists symbols as text, each as two spaces, the name, a space and $
    // with the address in hexadecimal, so the output can be searched directly.
    run_result r = vktest::vk({"-o", out, "--oformat", "symbolsrec", a, u, "-T", dir.file("s.t")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = vktest::read_file(out);
    // The contents of a.o open .text at 0x1000, so its file symbol has a known value. The symbol
    // for u.o comes after the code of a.o and is checked without its address. Lines end in \r\n.
    EXPECT_EQ(text.find("  " + a + " $1000\r\n") != std::string::npos, create) << text;
    EXPECT_EQ(text.find("  " + u + " $") != std::string::npos, create) << text;
    // An ordinary global symbol is listed either way, which shows that a missing file symbol is
    // not due to an empty symbol list.
    EXPECT_NE(text.find("  fu $"), std::string::npos) << text;
  }
}

// --- Property notes ---------------------------------------------------------------------------

std::string property_object(int value) {
  // The note has a name of 4 bytes ("GNU" and its terminator), a descriptor of 16 and type 5. The
  // descriptor is a property type, a data size of 4, the value and one word of padding up to a
  // multiple of 8. The value also numbers the function, so two such objects do not define the same
  // symbol.
  return "  .text\n  .globl f" + std::to_string(value) + "\nf" + std::to_string(value) +
         ":\n  blr\n"
         "  .section .note.gnu.property,\"a\",@note\n  .p2align 3\n"
         "  .long 4\n  .long 16\n  .long 5\n  .asciz \"GNU\"\n"
         "  .long 0xb0008001\n  .long 4\n  .long " + std::to_string(value) + "\n  .long 0\n";
}

TEST(OptionOutput, PropertyNotesOfTheInputsAreMerged) {
  scratch_dir dir;
  const std::string p1 = assemble(dir, "p1.o", property_object(1));
  const std::string p2 = assemble(dir, "p2.o", property_object(2));
  const std::string out = dir.file("out");
  // The inputs define f1 and f2 but no _start, so the entry is named.
  run_result r = vktest::vk({"-o", out, p1, p2, "-e", "f1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> note = section_lines(out, ".note.gnu.property");
  ASSERT_EQ(note.size(), 1u);
  // One note of one 8-byte-padded entry: 16 + 16 bytes, not two notes.
  EXPECT_NE(note[0].find(" 000020 "), std::string::npos) << note[0];
  run_result x = vktest::run({"llvm-readelf", "-x", ".note.gnu.property", out});
  // The OR-merged value 1 | 2.
  EXPECT_NE(x.out.find("b0008001 00000004 00000003"), std::string::npos) << x.out;
}

// A property note of DESCSZ bytes holding ENTRIES.
std::string property_note(int descsz, const std::string& entries) {
  // The size is written as given and not worked out, so it must equal the bytes that the entries
  // assemble to: 16 for a type, a size, a 4-byte value and padding, or 8 for a type and a size of
  // 0.
  return "  .section .note.gnu.property,\"a\",@note\n  .p2align 3\n  .long 4\n  .long " +
         std::to_string(descsz) + "\n  .long 5\n  .asciz \"GNU\"\n" + entries;
}

// GNU_PROPERTY_1_NEEDED asking for indirect access to external data keeps
// copy relocations out of the executable; GNU_PROPERTY_NO_COPY_ON_PROTECTED
// of another input joins the merged note.
TEST(OptionOutput, PropertyNotesNeedingIndirectAccess) {
  scratch_dir dir;
  const std::string lib_o = assemble(dir, "lib.o",
                                     "  .data\n  .globl v\n  .type v,@object\n  .size v,8\n"
                                     "  .p2align 3\nv:\n  .quad 7\n");
  const std::string lib = dir.file("lib.so");
  run_result r = vktest::vk({"-shared", "-o", lib, lib_o});
  ASSERT_EQ(r.status, 0) << r.err;
  // The code builds the address of v from two 16-bit halves, so the address must be known at link
  // time or the instructions patched at run time. As v lives in the shared library, the link
  // either copies it into the program or leaves relocations in the code.
  const std::string code = "  .text\n  .globl _start\n_start:\n  lis 3, v@ha\n  addi 3, 3, v@l\n"
                           "  blr\n";
  const std::string plain = assemble(dir, "plain.o", code);
  // The code is the same as in plain.o, so the note alone accounts for the different treatment of
  // v.
  const std::string needs = assemble(
      dir, "needs.o", code + property_note(16, "  .long 0xb0008000\n  .long 4\n  .long 1\n"
                                               "  .long 0\n"));
  const std::string other = assemble(dir, "other.o", "  .text\n  .globl g\ng:\n  blr\n" +
                                                         property_note(8, "  .long 2\n  .long 0\n"));
  struct {
    // A reference to one of the paths above, which outlive the table.
    const std::string& main;
    bool copy;
    const char* note;
  } cases[] = {
      {plain, true, "0000000200000000"},
      {needs, false, "0000000200000000b0008000000000040000000100000000"},
  };
  for (const auto& c : cases) {
    const std::string out = dir.file("out");
    r = vktest::vk({"-o", out, c.main, other, lib});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result relocs = vktest::run({"llvm-readelf", "-r", "-d", out});
    EXPECT_EQ(relocs.out.find("R_PPC64_COPY") != std::string::npos, c.copy) << relocs.out;
    // Without a copy the address is relocated where the code uses it.
    EXPECT_EQ(relocs.out.find("R_PPC64_ADDR16_HA") != std::string::npos, !c.copy) << relocs.out;
    // Relocating the instructions means writing to the code when the program is loaded, which the
    // dynamic section announces with a TEXTREL entry.
    EXPECT_EQ(relocs.out.find("(TEXTREL)") != std::string::npos, !c.copy) << relocs.out;
    run_result notes = vktest::run({"llvm-readelf", "-n", out});
    EXPECT_NE(notes.out.find("no copy on protected"), std::string::npos) << notes.out;
    run_result x = vktest::run({"llvm-readelf", "-x", ".note.gnu.property", out});
    // The descriptor's words, without the dump's addresses and layout.
    std::string words;
    // A word needs a space and eight digits in a row. The address at the start of a row has an x
    // after its first digit and does not match.
    const std::regex word(" ([0-9a-f]{8})");
    for (std::sregex_iterator m(x.out.begin(), x.out.end(), word), end;
         m != end; ++m)
      words += (*m)[1].str();
    // The first 32 digits are the four words of the note's header: name size, descriptor size,
    // type and name.
    EXPECT_EQ(words.substr(32), c.note) << x.out;
  }
}

}  // namespace

namespace {

// --- Input architecture checks ----------------------------------------------------------------

TEST(OptionOutput, InputOfAnotherArchitectureIsRefused) {
  scratch_dir dir;
  const std::string a = assemble(dir, "a.o", kSections);
  const std::string w = dir.file("w.o");
  // The .long w leaves a relocation in the 32-bit object, which the message of the -r link below
  // is about.
  run_result c = vktest::assemble("powerpc-unknown-freebsd15.1",
                                  "  .text\n  .globl w\nw:\n  .long w\n", w);
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string out = dir.file("out");
  // In a final link the architecture of the input is what is refused, and the message names the
  // file and both architectures.
  run_result r = vktest::vk({"-o", out, a, w});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": powerpc:common architecture of input file `" + w +
                       "' is incompatible with powerpc:common64 output\n");
  EXPECT_TRUE(vktest::absent(out));
  // The same inputs with -r fail for another reason: the relocations of one format cannot be
  // carried over into the other. The message names both formats and both files.
  r = vktest::vk({"-r", "-o", out, a, w});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() +
                       ": relocatable linking with relocations from format elf32-powerpc-freebsd (" +
                       w + ") to format elf64-powerpc-freebsd (" + out + ") is not supported\n");
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace

namespace {

// --- Non-contiguous memory regions ------------------------------------------------------------

// .text goes to region A and, when it does not fit there, to region B.
const char kNonContiguousScript[] = R"(MEMORY {
  A (rx) : ORIGIN = 0x10000000, LENGTH = 0x10
  B (rx) : ORIGIN = 0x10000100, LENGTH = 0x100
  F (rx) : ORIGIN = 0x12000000, LENGTH = 0x100
}
SECTIONS {
  .text : { *(.text) } > A
  .text.more : { *(.text) } > B
  .far : { *(.far) } > F
}
)";

TEST(OptionOutput, NonContiguousRegionsTakeWhatDoesNotFit) {
  scratch_dir dir;
  // Four instructions make 16 bytes, exactly the LENGTH of 0x10 that region A has.
  const std::string a = assemble(dir, "a.o", "  .text\n  .globl _start\n_start:\n  nop\n  nop\n"
                                             "  nop\n  blr\n");
  const std::string b = assemble(dir, "b.o", "  .text\n  .globl fb\nfb:\n  blr\n");
  vktest::write_file(dir.file("s.t"), kNonContiguousScript);
  const std::string out = dir.file("out");
  run_result r =
      vktest::vk({"--enable-non-contiguous-regions", "-T", dir.file("s.t"), "-o", out, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // a.o's 16 bytes fill A; b.o's .text moves on to B.
  EXPECT_EQ(nm_value(out, "_start"), "0000000010000000");
  EXPECT_EQ(nm_value(out, "fb"), "0000000010000100");
  // Without the option a section stays with the first statement: A overflows.
  r = vktest::vk({"-T", dir.file("s.t"), "-o", out, a, b});
  // Both inputs together need 20 bytes, and the pattern in .text.more, though the same, finds
  // nothing left to take.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("will not fit in region `A'"), std::string::npos) << r.err;
}

// Sections that grow after they were placed cannot move on to another
// region: the stubs of a far call, a section the relaxation lengthened.
TEST(OptionOutput, NonContiguousRegionsRefuseSectionsThatGrow) {
  scratch_dir dir;
  // The call is at 0x10000000 and far at 0x12000000, a distance of 0x2000000. The furthest a bl
  // reaches forward is 0x1fffffc, so the link needs extra code for the call. The four instructions
  // already fill region A, so there is no room for it.
  const char call[] = "  .text\n  .globl _start\n_start:\n  bl far\n  nop\n  nop\n  blr\n"
                      "  .section .far,\"ax\",@progbits\n  .globl far\nfar:\n  blr\n";
  vktest::write_file(dir.file("s.t"), kNonContiguousScript);
  const std::string out = dir.file("out");
  const std::string p64 = assemble(dir, "p64.o", call);
  // For 64-bit code the extra instructions go into a stub section that the linker makes, and the
  // message names it together with the output section that cannot hold it.
  run_result r = vktest::vk({"--enable-non-contiguous-regions", "-T", dir.file("s.t"), "-o", out,
                             p64});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() +
                       ": Output section `.text' not large enough for the linker-created stubs "
                       "section `.text.stub'.\n");
  EXPECT_TRUE(vktest::absent(out));

  const std::string p32 = dir.file("p32.o");
  // The same source assembles for the 32-bit target.
  run_result c = vktest::assemble("powerpc-unknown-freebsd15.1", call, p32);
  ASSERT_EQ(c.status, 0) << c.err;
  // With --relax the 32-bit link lengthens .text itself instead of adding a stub section, so the
  // same lack of room is reported as a section that changed size. The -m option selects the 32-bit
  // output that this object needs.
  r = vktest::vk({"-m", "elf32ppc_fbsd", "--relax", "--enable-non-contiguous-regions", "-T",
                  dir.file("s.t"), "-o", out, p32});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() +
                       ": Relaxation not supported with --enable-non-contiguous-regions (section "
                       "`.text' would overflow `.text' after it changed size).\n");
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
