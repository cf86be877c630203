// Source lines from stabs: objects whose ".stab" entries llvm-mc
// assembled, asked through the ELF vector's nearest-line slot and through
// the stabs lookup itself (relocated stabs, unsupported relocations,
// entries too short to hold a stab).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/stabs.h"
#include "objfile/symbol.h"

namespace {

// Two functions: main (0x0-0x10, lines 3 and 4, then line 20 of inc.h
// from 0x8) and helper (0x10-0x18, line 30).  FUNCTION_VALUE is how the
// N_FUN entries give their address (a constant or a symbol);
// EXTRA_STABS is inserted before the last entry.
std::string stabs_source(const std::string& main_value, const std::string& helper_value,
                         const std::string& extra_stabs = "") {
  // One stab is twelve bytes: a four-byte string offset, a type byte, a zero byte, a two-byte
  // description and a four-byte value. STRX and VALUE are pasted in as assembler text, so they may
  // be label differences or symbol names; a symbol as the value leaves a relocation on the last
  // four bytes of the entry.
  auto stab = [](const std::string& strx, int type, int desc, const std::string& value) {
    return "        .long " + strx + "\n        .byte " + std::to_string(type) +
           ", 0\n        .short " + std::to_string(desc) + "\n        .long " + value + "\n";
  };
  return R"(        .text
        .globl main
main:
        nop
        nop
        nop
        blr
        .globl helper
helper:
        nop
        blr
        .section .stab,"",@progbits
)" + stab("1", 0, 9, ".Lend - .Lbase") +
         stab(".Ldir - .Lbase", 0x64, 0, "0") + stab(".Lfile - .Lbase", 0x64, 0, "0") +
         stab(".Lmain - .Lbase", 0x24, 3, main_value) + stab("0", 0x44, 3, "0") +
         stab("0", 0x44, 4, "4") + stab(".Linc - .Lbase", 0x84, 0, "8") +
         stab("0", 0x44, 20, "8") + stab(".Lhelper - .Lbase", 0x24, 30, helper_value) +
         stab("0", 0x44, 30, "0") + extra_stabs + stab("0", 0x64, 0, "0x18") + R"(
        .section .stabstr,"",@progbits
.Lbase: .byte 0
.Ldir:  .asciz "/src/"
.Lfile: .asciz "stabs.c"
.Lmain: .asciz "main:F1"
.Linc:  .asciz "inc.h"
.Lhelper: .asciz "helper:f1"
.Lend:
)";
}

// What a lookup at one offset of .text must answer.
struct line_query {
  kam_vma offset;
  const char* file;
  const char* function;
  unsigned line;
};

const line_query kQueries[] = {
    {0x0, "/src/stabs.c", "main", 3},  {0x4, "/src/stabs.c", "main", 4},
    {0x6, "/src/stabs.c", "main", 4},  {0x8, "/src/inc.h", "main", 20},
    {0xc, "/src/inc.h", "main", 20},   {0x10, "/src/inc.h", "helper", 30},
    {0x14, "/src/inc.h", "helper", 30}, {0x4, "/src/stabs.c", "main", 4},  // again, after helper
    {0x0, "/src/stabs.c", "main", 3},
};

// Every object of a test is written to the same stabs.o, so the loops below close each handle
// before the next object is assembled.
struct Stabs : ::testing::Test {
  vktest::scratch_dir dir;
  void SetUp() override { elftest::reset_library(); }
  std::string make(const std::string& triple, const std::string& source) {
    const std::string out = dir.file("stabs.o");
    const vktest::run_result r = vktest::assemble(triple, source, out);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
};

// The vector keeps its full allocated size and is not cut to the number of symbols read; slots
// left unfilled stay null. With no symbols at all it holds one null pointer, so data() still
// points at a readable, ended list.
std::vector<asymbol*> symbols_of(kam* abfd) {
  const long bytes = abfd->target->symtab_space_needed(abfd);
  std::vector<asymbol*> syms(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(asymbol*) : 1);
  if (bytes > 0) {
    EXPECT_GE(abfd->target->read_symbols(abfd, syms.data()), 0);
  }
  return syms;
}

TEST_F(Stabs, NearestLinesThroughTheVector) {
  // Big-endian and little-endian 64-bit objects and a 32-bit one, since the stab fields are read
  // in the byte order of the file.
  for (const char* triple : {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1",
                             "powerpc-unknown-freebsd15.1"}) {
    SCOPED_TRACE(triple);
    // Constant addresses: the N_FUN values need no relocation here.
    const std::string obj = make(triple, stabs_source("0", "0x10"));
    bool ok = false;
    kam* abfd = elftest::open_object(obj, &ok);
    ASSERT_TRUE(ok);
    std::vector<asymbol*> syms = symbols_of(abfd);
    asection* text = kam_find_section(abfd, ".text");
    ASSERT_NE(text, nullptr);
    // All queries go through one handle, so each runs with whatever the earlier ones left behind
    // in it.
    for (const line_query& q : kQueries) {
      SCOPED_TRACE(q.offset);
      const char* file = nullptr;
      const char* function = nullptr;
      // Neither 99 is an expected answer, so a lookup that leaves line or discriminator unwritten
      // fails the checks below.
      unsigned line = 99, discriminator = 99;
      ASSERT_TRUE(abfd->target->locate_source_line(abfd, syms.data(), text, q.offset, &file,
                                                   &function, &line, &discriminator));
      EXPECT_STREQ(file, q.file);
      EXPECT_STREQ(function, q.function);
      EXPECT_EQ(line, q.line);
      EXPECT_EQ(discriminator, 0u);
    }
    elftest::close_file(abfd);
  }
}

// Relocated N_FUN values: a test backend gives the 32-bit absolute
// relocation its howto and the 16-bit one a howto the lookup refuses.
const reloc_howto_type kAddr32 =
    kam_howto(1, 4, 32, 0, 0, complain_as_field, false, false, false, 0, 0xffffffff, "ADDR32");
const reloc_howto_type kAddr16 =
    kam_howto(3, 2, 16, 0, 0, complain_as_field, false, false, false, 0, 0xffff, "ADDR16");
const reloc_howto_type kNone =
    kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false, false, 0, 0, "NONE");

// The type is taken from the low 32 bits of r_info, which is the 64-bit ELF layout; a 32-bit
// object keeps its type in the low eight bits. The test using this assembles powerpc64 only.
bool test_howto(kam*, arelent* reloc, Elf_Internal_Rela* rela) {
  const uint64_t type = rela->r_info & 0xffffffff;
  reloc->howto = type == 1 ? &kAddr32 : type == 3 ? &kAddr16 : &kNone;
  return true;
}

// Private copies of a vector and its backend, so that swapping the howto functions does not touch
// the tables other handles use. The vector points into its own object: a copy of this struct would
// still refer to the backend of the first, and the struct must outlive its use as a target.
struct howto_vector {
  elf_backend_data backend;
  kam_format_vector vector;
  explicit howto_vector(const kam_format_vector* v) : backend(*elf_backend_of_vector(v)), vector(*v) {
    backend.howto_from_rela = test_howto;
    backend.howto_from_rel = test_howto;
    vector.format_private_data = &backend;
  }
};

TEST_F(Stabs, RelocatedAndUnsupportedRelocations) {
  struct relocation_case {
    const char* label;
    std::string source;
    bool ok;
    const char* report;
  };
  // The extra entry of the second case is also twelve bytes (4 + 2 + 2 + 4), which keeps the
  // entries after it aligned. Its 16-bit reference to helper takes the place of the type and the
  // zero byte, and so yields the relocation that must be refused.
  const relocation_case cases[] = {
      {"32-bit", stabs_source("main", "helper"), true, ""},
      {"16-bit", stabs_source("main", "helper", "        .long 0\n        .short helper\n"
                                                "        .short 0\n        .long 0\n"),
       false, "unsupported .stab relocation\n"},
  };
  for (const relocation_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string obj = make("powerpc64-unknown-freebsd15.1", c.source);
    bool ok = false;
    kam* abfd = elftest::open_object(obj, &ok);
    ASSERT_TRUE(ok);
    howto_vector hv(abfd->target);
    const kam_format_vector* original = abfd->target;
    // The swap comes before the first lookup, so that the .stab relocations get their howtos from
    // test_howto.
    abfd->target = &hv.vector;
    std::vector<asymbol*> syms = symbols_of(abfd);
    asection* text = kam_find_section(abfd, ".text");
    // Starts null, is handed to each query in turn, and must be null again once released.
    void* index = nullptr;
    elftest::report_capture reports;
    for (const line_query& q : kQueries) {
      SCOPED_TRACE(q.offset);
      bool found = false;
      const char* file = nullptr;
      const char* function = nullptr;
      unsigned line = 0;
      const bool r = _kam_stabs_locate_line(abfd, syms.data(), text, q.offset, &found, &file,
                                            &function, &line, &index);
      EXPECT_EQ(r, c.ok);
      // One refused query is enough; stopping here keeps the captured text to the report of a
      // single lookup.
      if (!c.ok) {
        EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
        break;
      }
      EXPECT_TRUE(found);
      EXPECT_STREQ(file, q.file);
      EXPECT_STREQ(function, q.function);
      EXPECT_EQ(line, q.line);
    }
    EXPECT_EQ(reports.text, c.report);
    _kam_stabs_release_index(abfd, &index);
    EXPECT_EQ(index, nullptr);
    // hv dies at the end of this round, so the handle gets its own vector back before it is
    // closed.
    abfd->target = original;
    elftest::close_file(abfd);
  }
}

// Too little to hold one stab, or no strings: nothing found, no failure;
// the vector's lookup then names the enclosing function from the symbol
// table, without a line, and fails without symbols.
TEST_F(Stabs, ShortSectionsFindNothing) {
  // In turn: 11 bytes, one short of a stab; 24 bytes, room for two stabs but with no .stabstr
  // beside them; and neither section.
  const char* const sources[] = {
      ".section .stab,\"\",@progbits\n.fill 11, 1, 0\n"
      ".section .stabstr,\"\",@progbits\n.byte 0\n",
      ".section .stab,\"\",@progbits\n.fill 24, 1, 0\n",
      "",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    const std::string obj =
        make("powerpc64-unknown-freebsd15.1", std::string(".text\n.globl f\nf: nop\nnop\n") + source);
    bool ok = false;
    kam* abfd = elftest::open_object(obj, &ok);
    ASSERT_TRUE(ok);
    asection* text = kam_find_section(abfd, ".text");
    void* index = nullptr;
    // found and line start with wrong answers, so the lookup has to write both even when it finds
    // nothing.
    bool found = true;
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 7;
    EXPECT_TRUE(_kam_stabs_locate_line(abfd, nullptr, text, 0, &found, &file, &function, &line,
                                       &index));
    EXPECT_FALSE(found);
    EXPECT_STREQ(file, abfd->filename);
    EXPECT_EQ(function, nullptr);
    EXPECT_EQ(line, 0u);
    _kam_stabs_release_index(abfd, &index);

    std::vector<asymbol*> syms = symbols_of(abfd);
    // Reset, because the lookup above already left 0 here. Offset 4 is the second nop, inside f
    // but not at its start, so the name has to come from the nearest symbol at or before it.
    line = 7;
    EXPECT_TRUE(abfd->target->locate_source_line(abfd, syms.data(), text, 4, &file, &function,
                                                 &line, nullptr));
    EXPECT_STREQ(function, "f");
    EXPECT_EQ(line, 0u);
    // With neither stabs nor symbols there is nothing to answer from.
    EXPECT_FALSE(abfd->target->locate_source_line(abfd, nullptr, text, 4, &file, &function,
                                                  &line, nullptr));
    elftest::close_file(abfd);
  }
}

}  // namespace
