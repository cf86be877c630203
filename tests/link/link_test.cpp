// End-to-end links: each case compiles or assembles its sources (once per
// run, cached by source and flags), links them with the built vk under a
// script, and compares the exit status, the whole of standard error, the
// output's sections (address, load address, size), symbols and program
// headers as the independent tools read them; llvm-readelf must print no
// warning about the output.  Cases that name a qemu program also run the
// output and compare its exit status and standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// VK_BINARY_DIR is a macro that the build has to define as a string literal. Messages start with
// this same path, which is why expected errors write "%VK" in its place.
const std::string kVk = std::string(VK_BINARY_DIR) + "/vk";

// One input of a link, held as text. The fields together form the cache key in object_for, so a
// new field that changes the built object has to be added to that key as well.
struct source {
  // Only "mc" is tested for; a different value goes to the C compiler.
  std::string tool;    // "mc" (llvm-mc) or "cc" (clang -c)
  std::string triple;
  std::string text;
  std::vector<std::string> flags;
};

// One process-wide cache: each distinct source and flag set is built once.
std::string object_for(const source& s) {
  // Held through a pointer that is not deleted, so the objects outlive the scratch directory of
  // the test that first asked for them and later cases can link the same files.
  static vktest::scratch_dir* dir = new vktest::scratch_dir();
  static std::map<std::string, std::string> built;
  // The text alone is not enough: the same source under another triple or other flags gives
  // another object. The newlines keep neighbouring parts apart.
  std::string key = s.tool + "\n" + s.triple + "\n" + s.text;
  for (const std::string& f : s.flags) key += "\n" + f;
  auto it = built.find(key);
  if (it != built.end()) return it->second;
  // The map grows by one after each build, so its size is a fresh number: the first object is
  // obj0.o, the second obj1.o.
  const std::string out = dir->file("obj" + std::to_string(built.size()) + ".o");
  vktest::run_result r = s.tool == "mc" ? vktest::assemble(s.triple, s.text, out, s.flags)
                                        : vktest::compile_c(s.triple, s.text, out, s.flags);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a path. The path is cached even after a failed build, so the tool's error is reported once and
  // later users see their link fail.
  EXPECT_EQ(r.status, 0) << r.err;
  built[key] = out;
  return out;
}

// What a case expects of one output section. The order is address, load address, size, so
// {".data", 0x20000, 0x11000, 8} runs at 0x20000 and is loaded at 0x11000.
struct section_want {
  std::string name;
  uint64_t vma, lma, size;
};

// What the tool reports for one section. Size comes first, as in the tool's columns and unlike
// section_want; sections_of fills it by position, so reordering the fields would swap values
// without a compile error.
struct section_seen {
  uint64_t size = 0, vma = 0, lma = 0;
};

// Reads the section table of the file at path into a map by section name. Heading lines are
// skipped because their first word doesn't start with a digit or they have too few words. If two
// sections share a name, the later row replaces the earlier one.
std::map<std::string, section_seen> sections_of(const std::string& path) {
  vktest::run_result r = vktest::run({"llvm-objdump", "-h", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // A tool can succeed and still print a warning, so its standard error has to be empty too.
  EXPECT_EQ(r.err, "");
  std::map<std::string, section_seen> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<std::string> t;
    for (std::string w; l >> w;) t.push_back(w);
    // Idx Name Size VMA [LMA] [Type]: the LMA column is left out when every
    // section's load address equals its address.
    if (t.size() < 4 || !isdigit(static_cast<unsigned char>(t[0][0]))) continue;
    // The fifth word may be the load address or the type. Addresses are printed at one width, so
    // it is a load address when it is as long as the fourth word: 16 digits against 16, while a
    // type such as TEXT has 4 letters.
    const bool has_lma = t.size() >= 5 && t[4].size() == t[3].size();
    out[t[1]] = {std::stoull(t[2], nullptr, 16), std::stoull(t[3], nullptr, 16),
                 std::stoull(has_lma ? t[4] : t[3], nullptr, 16)};
  }
  return out;
}

// One row of the table in cases(). Rows are filled by position, so a new field belongs at the end
// with a default; put anywhere else, it shifts the values of the existing rows.
struct link_case {
  const char* name;
  std::vector<source> sources;
  std::string script;  // written to "link.ld" and passed with -T when not empty
  std::vector<std::string> flags;
  // The exit status alone doesn't tell whether an output exists, which is why output_kept is given
  // separately.
  int status;
  // Compared as a whole, so an unexpected warning fails the case. Example: 8 bytes of .text and 4
  // of .data need 12, so a region of 6 overflows by 6 bytes and already at .text, while one of 11
  // overflows by 1 byte at .data.
  std::string err;  // "%VK" stands for the program, "%O" for the output's path
  // Sections not listed go unchecked. In the first case .data holds the 4 bytes of d and a 4-byte
  // LONG, so .bss follows 8 bytes on in both spaces: address 0x20008 and load address 0x11008.
  std::vector<section_want> sections;
  // Symbols not listed go unchecked. With PROVIDE(d = 5) the expected d is 0x1008, its place in
  // .data after 8 bytes of .text at 0x1000, because an object already defines it and PROVIDE then
  // gives way.
  std::map<std::string, uint64_t> symbols;  // name -> value
  // Example with three headers: the ELF header takes 0x40 bytes and the table 3 * 0x38 = 0xa8, so
  // .text starts at offset 0xe8 and its 8 bytes end the first segment at 0xf0.
  std::vector<std::string> phdr_lines;      // substrings of llvm-readelf -l lines, in order
  // When false, the test ends once it has seen that there is no output, and the section, symbol,
  // dump and header expectations are not looked at.
  bool output_kept;
  // The defaults from here on let a row stop after output_kept. A row that needs only dump or
  // absent still has to fill the fields before it, with "" for this one.
  std::string insert_script = {};  // written to "insert.ld" and given with -T first
  // Example from DataFillAndPadding: the last gap runs from 0x1019 to 0x1020, 7 bytes, and reads
  // 11 22 11 22 11 22 11. The two-byte pattern starts anew at the start of the gap and is cut off
  // at its end.
  std::vector<std::string> dump = {};  // substrings of llvm-objdump -s, in order
  // Needed because the list in sections can only show that something is there, not that an empty
  // section was dropped.
  std::vector<std::string> absent = {};  // sections the output must not have
};

// Replaces each occurrence of from, left to right. The search resumes after the inserted text, so
// a replacement that itself contains from is not expanded again. An empty from would match at
// every step and never end.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Many expected numbers rest on these sizes: .text is 8 bytes with _start at its beginning, and
// .data is 4 bytes with d at its beginning. Changing either moves addresses throughout the table.
const source kData{"mc", "x86_64-linux",
                   ".text\n.globl _start\n_start: .long 1, 2\n"
                   ".data\n.globl d\nd: .long 3\n",
                   {}};
// Takes 32 (0x20) bytes of address space, so a buf at 0x20008 puts the end at 0x20028.
const source kBss{"mc", "x86_64-linux", ".bss\n.globl buf\nbuf: .zero 32\n", {}};
// A label in a section that stays empty.
const source kEmptyLabel{
    "mc", "x86_64-linux", ".section .empty,\"aw\",@progbits\n.globl in_empty\nin_empty:\n", {}};

const char kFormat[] = "OUTPUT_FORMAT(\"elf64-little\")\n";

// The table of script links, with addresses worked out by hand from the small inputs. For example,
// in RelroEndMeetsAPageEnd the 4 bytes of .ro_after must end on the page boundary 0x30000, so the
// section starts at 0x2fffc and .bss follows at 0x30000. In the overlay case both sections run at
// 0x2000, but .ov2 loads at 0x3000 + 8 = 0x3008, and dot moves on by the larger size to 0x2008.
std::vector<link_case> cases() {
  return {
      {"AddressesAndLoadAddresses",
       {kData, kBss},
       std::string(kFormat) +
           "ENTRY(_start)\nSECTIONS {\n  . = 0x10000;\n  .text : { *(.text) }\n"
           "  .data 0x20000 : AT(0x11000) { *(.data) LONG(0xdeadbeef) }\n"
           "  .bss : { *(.bss) }\n  end = .;\n}\n",
       {},
       0,
       "",
       {{".text", 0x10000, 0x10000, 8}, {".data", 0x20000, 0x11000, 8},
        {".bss", 0x20008, 0x11008, 32}},
       {{"_start", 0x10000}, {"d", 0x20000}, {"buf", 0x20008}, {"end", 0x20028}},
       {},
       true},
      {"MemoryRegionsAndLoadRegion",
       {kData},
       std::string(kFormat) +
           "MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100\n"
           "         RAM (rw) : ORIGIN = 0x8000, LENGTH = 0x100 }\n"
           "SECTIONS { .text : { *(.text) } > ROM\n"
           "           .data : { *(.data) } > RAM AT> ROM }\n",
       {},
       0,
       "",
       {{".text", 0x1000, 0x1000, 8}, {".data", 0x8000, 0x1008, 4}},
       {},
       {},
       true},
      {"RegionOverflow",
       {kData},
       std::string(kFormat) +
           "MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 6 }\n"
           "SECTIONS { .text : { *(.text) } > ROM  .data : { *(.data) } > ROM }\n",
       {"--no-warn-rwx-segments"},
       1,
       "%VK: %O section `.text' will not fit in region `ROM'\n"
       "%VK: region `ROM' overflowed by 6 bytes\n",
       {},
       {},
       {},
       false},
      {"RegionOverflowByOneByte",
       {kData},
       std::string(kFormat) +
           "MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 11 }\n"
           "SECTIONS { .text : { *(.text) } > ROM  .data : { *(.data) } > ROM }\n",
       {"--no-warn-rwx-segments"},
       1,
       "%VK: %O section `.data' will not fit in region `ROM'\n"
       "%VK: region `ROM' overflowed by 1 byte\n",
       {},
       {},
       {},
       false},
      {"LocationCounterBackwards",
       {kData},
       std::string(kFormat) + "SECTIONS { . = 0x1000; .text : { *(.text) . = 0; } }\n",
       {},
       1,
       "%VK:link.ld:2 cannot move location counter backwards (from 0000000000001008 to "
       "0000000000001000)\n",
       {},
       {},
       {},
       false},
      {"AssertFails",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) }\n"
           "  ASSERT(SIZEOF(.text) == 4, \"text is not four bytes\") }\n",
       {"--no-warn-rwx-segments"},
       1,
       "%VK: text is not four bytes\n",
       {},
       {},
       {},
       false},
      {"AssertHoldsAndProvide",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) }\n"
           "  ASSERT(SIZEOF(.text) == 8, \"text is not eight bytes\")\n"
           "  PROVIDE(d = 5); PROVIDE(unused = 6); PROVIDE(text_end = .); }\n",
       {"-u", "text_end", "--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 8}},
       {{"d", 0x1008}, {"text_end", 0x1008}},
       {},
       true},
      {"ProgramHeaders",
       {kData},
       std::string(kFormat) +
           "PHDRS { headers PT_PHDR PHDRS; text PT_LOAD FILEHDR PHDRS FLAGS(5);\n"
           "        data PT_LOAD FLAGS(6); }\n"
           "SECTIONS { . = 0x10000 + SIZEOF_HEADERS; .text : { *(.text) } :text\n"
           "           .data 0x20000 : { *(.data) } :data }\n",
       {},
       0,
       "",
       {{".data", 0x20000, 0x20000, 4}},
       {},
       {"PHDR           0x000040 0x0000000000010040",
        "LOAD           0x000000 0x0000000000010000 0x0000000000010000 0x0000f0 0x0000f0 R E",
        "LOAD           0x010000 0x0000000000020000 0x0000000000020000 0x000004 0x000004 RW"},
       true},
      {"PhdrThatDoesNotExist",
       {kData},
       std::string(kFormat) +
           "PHDRS { text PT_LOAD; }\n"
           "SECTIONS { .text 0x1000 : { *(.text) } :text :nosuch :NONE }\n",
       {"--no-warn-rwx-segments"},
       1,
       "%VK: section `.text' assigned to non-existent phdr `nosuch'\n"
       "%VK: section `.data' assigned to non-existent phdr `nosuch'\n",
       {},
       {},
       {},
       false},
      {"SectionsOverlap",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } .data 0x1004 : { *(.data) } }\n",
       {},
       1,
       "%VK: section .data LMA [0000000000001004,0000000000001007] overlaps section .text "
       "LMA [0000000000001000,0000000000001007]\n",
       {},
       {},
       {},
       false},
      {"OverlapKeptWithNoinhibitExec",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } .data 0x1004 : { *(.data) } }\n",
       {"--noinhibit-exec"},
       0,
       "%VK: section .data LMA [0000000000001004,0000000000001007] overlaps section .text "
       "LMA [0000000000001000,0000000000001007]\n",
       {},
       {},
       {},
       true},
      {"NoCheckSections",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } .data 0x1004 : { *(.data) } }\n",
       {"--no-check-sections"},
       0,
       "",
       {},
       {},
       {},
       true},
      {"EntryAsNumberAndOrphans",
       {kData, kBss},
       std::string(kFormat) + "SECTIONS { .text 0x4000 : { *(.text) } }\n",
       {"-e", "0x4004", "--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x4000, 0x4000, 8}, {".data", 0x4008, 0x4008, 4}},
       {},
       {},
       true},
      {"RequiredSymbolMissing",
       {kData},
       std::string(kFormat) + "SECTIONS { .text 0x4000 : { *(.text) } }\n",
       {"--require-defined=nothere", "--no-warn-rwx-segments"},
       1,
       "%VK: required symbol `nothere' not defined\n",
       {},
       {},
       {},
       false},
      {"InsertAfter",
       {kData},
       std::string(kFormat) + "SECTIONS { . = 0x1000; .text : { *(.text) } .tail : { LONG(7) } }\n",
       {"--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 8}, {".extra", 0x1008, 0x1008, 4},
        {".tail", 0x100c, 0x100c, 4}},
       {},
       {},
       true,
       "SECTIONS { .extra : { *(.data) } } INSERT AFTER .text;\n"},
      {"InsertTargetMissing",
       {kData},
       std::string(kFormat) + "SECTIONS { .text 0x1000 : { *(.text) } }\n",
       {},
       1,
       "%VK: .nope not found for insert\n",
       {},
       {},
       {},
       false,
       "SECTIONS { .extra : { *(.data) } } INSERT BEFORE .nope;\n"},
      {"DataFillAndPadding",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) . += 3; BYTE(1) FILL(0x1122); . += 3;\n"
           "  SHORT(0x3344) QUAD(here) here = .; . = ALIGN(8); } =0x90 }\n",
       {"--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 0x20}},
       {{"here", 0x1019}},
       {},
       true,
       "",
       {"1000 01000000 02000000 90909001 11221144",
        "1010 33191000 00000000 00112211 22112211"}},
      {"FillBetweenAlignedInputsOfOneRun",
       {{"mc", "x86_64-linux",
         ".section .text.a,\"ax\",@progbits\n.globl _start\n_start: .byte 1\n"
         ".section .text.b,\"ax\",@progbits\n.p2align 2\n.byte 2, 2\n"
         ".section .text.c,\"ax\",@progbits\n.p2align 3\n.byte 3\n"
         ".section .text.d,\"ax\",@progbits\n.p2align 2\n.byte 4, 4, 4\n"
         ".section .text.e,\"ax\",@progbits\n.p2align 2\n.byte 5\n"
         ".section .text.f,\"ax\",@progbits\n.p2align 4\n.byte 6\n",
         {}}},
       std::string(kFormat) + "SECTIONS { .text 0x1000 : { *(.text.*) } =0x90 }\n",
       {"--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 0x24}},
       {{"_start", 0x1000}},
       {},
       true,
       "",
       {"1000 01909090 02029090 03909090 04040490", "1010 05909090 90909090 90909090 90909090",
        "1020 06909090"}},
      {"SectionBoundsSymbols",
       {{"mc", "x86_64-linux",
         ".text\n.globl _start\n_start: .long 0\n.section myset,\"aw\"\n.long 1, 2, 3\n", {}}},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } myset 0x2000 : { *(myset) } }\n",
       {"-u", "__start_myset", "-u", "__stop_myset", "-u", ".sizeof.myset", "-u",
        ".startof.myset", "--no-warn-rwx-segments"},
       0,
       "",
       {{"myset", 0x2000, 0x2000, 12}},
       {{"__start_myset", 0x2000}, {"__stop_myset", 0x200c}, {".startof.myset", 0x2000},
        {".sizeof.myset", 12}},
       {},
       true},
      {"RelocatableOrphansAtZero",
       {kData, kBss},
       "",
       {"-r", "--oformat", "elf64-little"},
       0,
       "",
       {{".text", 0, 0, 8}, {".data", 0, 0, 4}, {".bss", 0, 0, 32}},
       {},
       {},
       true},
      {"GcSectionsRelocatableNeedsARoot",
       {kData},
       "",
       {"-r", "--gc-sections", "--oformat", "elf64-little"},
       1,
       // The generic ELF target cannot collect sections.
       "%VK: warning: gc-sections option ignored\n"
       "%VK: --gc-sections requires a defined symbol root specified by -e or -u\n",
       {},
       {},
       {},
       false},
      {"OverlaySharesAddressesNotLoadAddresses",
       {{"mc", "x86_64-linux",
         ".section .ov1,\"ax\"\n.long 1,2\n.section .ov2,\"ax\"\n.long 3\n.text\n.long 0\n",
         {}}},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) }\n"
           "  OVERLAY 0x2000 : AT(0x3000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } }\n"
           "  after = .; }\n",
       {"-u", "after", "-u", "__load_start_ov2", "-u", "__load_stop_ov1"},
       0,
       "",
       {},
       {{"after", 0x2008}, {"__load_start_ov2", 0x3008}, {"__load_stop_ov1", 0x3008}},
       {"LOAD           0x002000 0x0000000000002000 0x0000000000003000 0x000008",
        "LOAD           0x012000 0x0000000000002000 0x0000000000003008 0x000004"},
       true},
      {"SectionAddressOptions",
       {kData},
       "",
       {"-Ttext=0x5000", "-Tdata", "0x9000", "--oformat", "elf64-little", "--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x5000, 0x5000, 8}, {".data", 0x9000, 0x9000, 4}},
       {{"_start", 0x5000}},
       {},
       true},
      {"DataSegmentAlign",
       {kData},
       std::string(kFormat) +
           "SECTIONS { . = 0x10000; .text : { *(.text) }\n"
           "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
           "  .data : { *(.data) }\n  . = DATA_SEGMENT_END(.); }\n",
       {},
       0,
       "",
       {{".text", 0x10000, 0x10000, 8}, {".data", 0x20008, 0x20008, 4}},
       {},
       {},
       true},
      // The data segment moves by 0xff8 when the second sizing takes
      // back the page it would waste: .data starts at dot (no alignment),
      // and its 16-aligned input gets a new offset within it.
      {"DataSegmentMoveRealignsInputs",
       {{"mc", "x86_64-linux",
         ".text\n.globl _start\n_start: .long 1, 2\n"
         ".section .data.one,\"aw\"\n.byte 1\n"
         ".section .data.two,\"aw\"\n.p2align 4\n.globl two\ntwo: .zero 0xff8\n",
         {}}},
       std::string(kFormat) +
           "SECTIONS { . = 0x10000; .text : { *(.text) }\n"
           "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
           "  .data . : { *(.data.one) *(.data.two) }\n  . = DATA_SEGMENT_END(.); }\n",
       {},
       0,
       "",
       {{".data", 0x21000, 0x21000, 0x1008}},
       {{"two", 0x21010}},
       {},
       true},
      {"RelroEndMeetsAPageEnd",
       {kData, kBss},
       std::string(kFormat) +
           "SECTIONS { . = 0x10000; .text : { *(.text) }\n"
           "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
           "  .ro_after : { *(.data) } . = DATA_SEGMENT_RELRO_END(0, .);\n"
           "  .bss : { *(.bss) }\n  . = DATA_SEGMENT_END(.); }\n",
       {"-z", "relro"},
       0,
       "",
       {{".ro_after", 0x2fffc, 0x2fffc, 4}, {".bss", 0x30000, 0x30000, 32}},
       {},
       {},
       true},
      {"NoRegionForALoadableSection",
       {kData},
       std::string(kFormat) +
           "MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100 }\n"
           "SECTIONS { .text : { *(.text) } .data : { *(.data) } }\n",
       {},
       1,
       "%VK: error: no memory region specified for loadable section `.data'\n",
       {},
       {},
       {},
       false},
      {"NoRegionOnlyWarnedWithoutSectionChecks",
       {kData},
       std::string(kFormat) +
           "MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x100 }\n"
           "SECTIONS { .text : { *(.text) } .data : { *(.data) } }\n",
       {"--no-check-sections", "--no-warn-rwx-segments"},
       0,
       "%VK: warning: no memory region specified for loadable section `.data'\n",
       {{".text", 0x1000, 0x1000, 8}, {".data", 0x1008, 0x1008, 4}},
       {},
       {},
       true},
      {"EmptyOutputSectionsRemoved",
       {kData},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } .nothing : { *(.none) }\n"
           "  .also_empty : { *(.bss) } .data : { *(.data) } }\n",
       {"--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 8}, {".data", 0x1008, 0x1008, 4}},
       {},
       {},
       true,
       "",
       {},
       {".nothing", ".also_empty", ".bss"}},
      // The only section taken out is the empty one the label is in: the
      // label moves to a section that stays, at the address it had.
      {"SymbolOfRemovedSectionKeepsItsValue",
       {kData, kEmptyLabel},
       std::string(kFormat) +
           "SECTIONS { .text 0x1000 : { *(.text) } .empty : { *(.empty) }\n"
           "  .data 0x2000 : { *(.data) } }\n",
       {"--no-warn-rwx-segments"},
       0,
       "",
       {{".text", 0x1000, 0x1000, 8}, {".data", 0x2000, 0x2000, 4}},
       {{"in_empty", 0x1008}, {"d", 0x2000}},
       {},
       true,
       "",
       {},
       {".empty"}},
      {"SectionWrapsAroundAddressSpace",
       {kData},
       std::string(kFormat) + "SECTIONS { .t 0xfffffffffffffffc : { *(.text) } }\n",
       {},
       1,
       "%VK: section .t VMA wraps around address space\n",
       {},
       {},
       {},
       false},
      {"NoInputFiles",
       {},
       "",
       {},
       1,
       "%VK: no input files\n",
       {},
       {},
       {},
       false},
  };
}

// GoogleTest finds this by its name and argument type. Without it, a failure would show the case
// as raw bytes.
void PrintTo(const link_case& c, std::ostream* os) { *os << c.name; }

// Adds no state to the fixture: a case gets its own scratch directory in the test body and shares
// only the cached objects.
class Link : public ::testing::TestWithParam<link_case> {};

// Builds the command line, runs the link, and compares status, messages and the presence of the
// output before it reads the output itself. Expectations left empty skip their checks, but the
// status, the messages and a clean read by llvm-readelf are checked whatever the row says.
TEST_P(Link, Case) {
  const link_case& c = GetParam();
  vktest::scratch_dir dir;
  std::vector<std::string> argv = {kVk};
  // Goes in front of the main script, so the INSERT statement is read before the section it names
  // has been seen.
  if (!c.insert_script.empty()) {
    vktest::write_file(dir.file("insert.ld"), c.insert_script);
    argv.push_back("-T");
    argv.push_back("insert.ld");
  }
  if (!c.script.empty()) {
    vktest::write_file(dir.file("link.ld"), c.script);
    argv.push_back("-T");
    argv.push_back("link.ld");
  }
  // Objects keep the order of the row, which decides the order of their contents within an output
  // section. A case without sources adds nothing here and so tests the error for missing inputs.
  for (const source& s : c.sources) argv.push_back(object_for(s));
  for (const std::string& f : c.flags) argv.push_back(f);
  const std::string out = dir.file("out");
  argv.push_back("-o");
  argv.push_back(out);
  // Scripts are named relative to the scratch directory.
  std::vector<std::string> with_cd = {"env", "-C", dir.path()};
  // The env program changes the directory and then runs the link, so the test process keeps its
  // own working directory and messages name the script as plain link.ld.
  with_cd.insert(with_cd.end(), argv.begin(), argv.end());
  vktest::run_result r = vktest::run(with_cd);
  EXPECT_EQ(r.status, c.status) << r.err;
  // A full comparison, not a search. The output's path differs between runs, so it can only be
  // filled in here.
  EXPECT_EQ(r.err, substitute(substitute(c.err, "%VK", kVk), "%O", out));
  struct stat st;
  const bool exists = stat(out.c_str(), &st) == 0;
  // Not an ASSERT: if a file is there against expectation, the checks below still run on it and
  // say more about what was written.
  EXPECT_EQ(exists, c.output_kept);
  if (!exists) return;
  // The option -a makes the tool read the headers, sections, symbols and other tables, so a
  // damaged one shows up as a warning even when the row doesn't mention it.
  vktest::run_result check = vktest::run({"llvm-readelf", "-a", out});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, "") << "llvm-readelf warns about the output";
  auto seen = sections_of(out);
  for (const section_want& w : c.sections) {
    // Has to stop the test, since seen[w.name] would otherwise add an entry of zeros and the next
    // three lines would report misleading differences.
    ASSERT_TRUE(seen.count(w.name)) << w.name;
    EXPECT_EQ(seen[w.name].vma, w.vma) << w.name;
    EXPECT_EQ(seen[w.name].lma, w.lma) << w.name;
    EXPECT_EQ(seen[w.name].size, w.size) << w.name;
  }
  for (const std::string& name : c.absent) EXPECT_EQ(seen.count(name), 0u) << name;
  if (!c.symbols.empty()) {
    vktest::run_result nm = vktest::run({"llvm-nm", out});
    // Rows are read as three words: value, type and name. A symbol without a value, as an
    // undefined one is printed, would break this, so rows that list symbols need outputs where
    // they are all defined.
    std::map<std::string, uint64_t> syms;
    std::istringstream in(nm.out);
    std::string value, type, name;
    while (in >> value >> type >> name) syms[name] = std::stoull(value, nullptr, 16);
    for (const auto& [n, v] : c.symbols) {
      ASSERT_TRUE(syms.count(n)) << n << "\n" << nm.out;
      EXPECT_EQ(syms[n], v) << n;
    }
  }
  if (!c.dump.empty()) {
    vktest::run_result d = vktest::run({"llvm-objdump", "-s", out});
    // Searching from the end of the last match enforces the order: a line that appears only before
    // the previous one is not found.
    size_t at = 0;
    for (const std::string& want : c.dump) {
      size_t found = d.out.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << "\n" << d.out;
      at = found + want.size();
    }
  }
  if (!c.phdr_lines.empty()) {
    vktest::run_result l = vktest::run({"llvm-readelf", "-l", out});
    size_t at = 0;
    // The expected text includes the tool's column spacing, and a line may stop early: the overlay
    // rows end after the file size and leave memory size and flags open.
    for (const std::string& want : c.phdr_lines) {
      size_t found = l.out.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << "\n" << l.out;
      at = found + want.size();
    }
  }
}

// The name of a case becomes part of the test's name, as in Script/Link.Case/RegionOverflow, so it
// must be unique in the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Script, Link, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<link_case>& i) {
                           return std::string(i.param.name);
                         });

// A gap longer than one piece can hold takes several: the link still fails
// where writing the gap runs out of memory, and not at the close after a
// piece cut short.  (The sanitizer's allocator is asked to fail as malloc
// does, not to stop the program.)
TEST(LinkFill, GapLongerThanAPiece) {
  // Not a row of the table, because it sets an environment variable and compares only the end of
  // standard error.
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("link.ld"),
                     std::string(kFormat) + "SECTIONS { .text 0x1000 : { *(.text) "
                                            ". += (1 << 57) + 5; BYTE(7) } =0x1122 }\n");
  const std::string out = dir.file("out");
  // The env program takes the NAME=value word as a setting for the program it starts, so the
  // allocator option reaches the link but not this test.
  vktest::run_result r =
      vktest::run({"env", "-C", dir.path(), "ASAN_OPTIONS=allocator_may_return_null=1", kVk, "-T",
                   "link.ld", object_for(kData), "--no-warn-rwx-segments", "-o", out});
  EXPECT_EQ(r.status, 1);
  // The message ends the output (the sanitizer notes its failure first).
  const std::string want = std::string(kVk) + ": final link failed: memory exhausted\n";
  // Checked first because the subtraction below is unsigned: with a shorter message it would wrap
  // to a huge position and substr would throw.
  ASSERT_GE(r.err.size(), want.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
  struct stat st;
  // A nonzero result from stat means that the failed link left no output behind.
  EXPECT_NE(stat(out.c_str(), &st), 0);
}

}  // namespace
