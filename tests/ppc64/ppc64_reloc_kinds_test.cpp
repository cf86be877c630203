// The PowerPC64 relocation kinds: the table and its lookups, kinds no tool
// emits read back through the patcher, and every kind the generic
// relocation path can apply checked against what llvm-mc itself encodes
// for the same instruction with the value in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/reloc_apply.h"
#include "common/testutil.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "ppc64/ppc64_test_util.h"

namespace {

using ppc64test::opened;

// Resets the library around each test, since the last error and the reporter are state that one
// test could otherwise pass on to the next.
class Ppc64Relocs : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
};

// States independently of the table which numbers must have a row. From 0 to 151 there are 152
// numbers less six gaps, which is 146; 201 and the 15 numbers from 240 to 254 bring the total to
// 162.
bool has_row(uint32_t n) {
  return n <= 151 ? !(n == 18 || n == 23 || n == 32 || (n >= 125 && n <= 127))
                  : n == 201 || (n >= 240 && n <= 254);
}

TEST_F(Ppc64Relocs, TableRowsAndIndex) {
  std::set<uint32_t> seen;
  for (const reloc_howto_type& h : ppc64_elf_howto_table) {
    // Inserting a number a second time fails, so this catches two rows that share one.
    EXPECT_TRUE(seen.insert(h.number).second) << h.number;
    EXPECT_TRUE(has_row(h.number)) << h.number;
    ASSERT_NE(h.display_name, nullptr);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(std::string(h.display_name).rfind("R_PPC64_", 0), 0u);
    // These fields hold the same value in every row: the addend comes from the relocation entry,
    // so nothing is read from or kept in the section contents.
    EXPECT_EQ(h.bit_position, 0u);
    EXPECT_EQ(h.read_mask, 0u);
    EXPECT_FALSE(h.addend_in_place);
    EXPECT_FALSE(h.store_addend);
    EXPECT_FALSE(h.negated);
    EXPECT_EQ(h.pc_from_field, h.pc_based);
    // Compares addresses, not fields: the lookup must return the table's own row, as callers may
    // compare pointers.
    EXPECT_EQ(ppc64_elf_howto_of(h.number), &h);
    // Names look up their own rows, in any case.
    EXPECT_EQ(ppc64_elf_howto_by_name(nullptr, h.display_name), &h);
  }
  // With numbers unique and each one allowed by has_row, the full count proves that no expected
  // row is absent.
  EXPECT_EQ(seen.size(), 162u);
  // Runs well past the highest row, 254, so that numbers beyond the end of the index are tried
  // too.
  for (uint32_t n = 0; n < 300; ++n)
    if (!has_row(n)) {
      EXPECT_EQ(ppc64_elf_howto_of(n), nullptr) << n;
    }
  // The constant exists, but it has no row of its own; the lookup by name refuses it as well.
  EXPECT_EQ(ppc64_elf_howto_of(R_PPC64_TOC16_LO_ADDI), nullptr);

  // A few rows whose fields are easy to get wrong.
  struct spot {
    uint32_t number;
    uint32_t octets, bits, shift;
    complain_overflow rule;
    bool pc;
    uint64_t mask;
  };
  // The masks show how a value is split over the instruction. 0x1fffc1 is 15 bits from bit 6 up
  // plus bit 0, which makes 16. 0x3ffff0000ffff is 18 bits in the prefix word and 16 in the
  // second, which makes 34; PCREL28 has 12 and 16. ADDR24 covers 26 bits, but its mask leaves out
  // the low two.
  const spot spots[] = {
      {R_PPC64_REL16DX_HA, 4, 16, 16, complain_as_signed, true, 0x1fffc1},
      {R_PPC64_16DX_HA, 4, 16, 16, complain_as_signed, false, 0x1fffc1},
      {R_PPC64_D34_HA30, 8, 34, 34, complain_ignore, false, 0x3ffff0000ffff},
      {R_PPC64_PCREL28, 8, 28, 0, complain_as_signed, true, 0xfff0000ffff},
      {R_PPC64_ADDR16_HIGHESTA34, 2, 16, 50, complain_ignore, false, 0xffff},
      {R_PPC64_REL30, 4, 30, 2, complain_ignore, true, 0xfffffffc},
      {R_PPC64_TOC16_LO_DS, 2, 16, 0, complain_ignore, false, 0xfffc},
      {R_PPC64_ADDR24, 4, 26, 0, complain_as_field, false, 0x3fffffc},
      {R_PPC64_TLS, 4, 32, 0, complain_ignore, false, 0},
      {R_PPC64_GNU_VTENTRY, 0, 0, 0, complain_ignore, false, 0},
  };
  for (const spot& s : spots) {
    const reloc_howto_type* h = ppc64_elf_howto_of(s.number);
    ASSERT_NE(h, nullptr) << s.number;
    EXPECT_EQ(h->field_octets, s.octets) << h->display_name;
    EXPECT_EQ(h->bit_size, s.bits) << h->display_name;
    EXPECT_EQ(h->value_shift, s.shift) << h->display_name;
    EXPECT_EQ(h->overflow_rule, s.rule) << h->display_name;
    EXPECT_EQ(h->pc_based, s.pc) << h->display_name;
    EXPECT_EQ(h->write_mask, s.mask) << h->display_name;
  }
  EXPECT_EQ(ppc64_elf_howto_of(R_PPC64_GNU_VTINHERIT)->hook, nullptr);
  // This is the hook that makes the generic path refuse a kind; GotKindsAreRisky shows its effect
  // on the section contents.
  EXPECT_EQ(ppc64_elf_howto_of(R_PPC64_GOT16_HA)->hook, ppc64_elf_howto_unsupported);
}

TEST_F(Ppc64Relocs, LookupByCode) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("a.o");
  ASSERT_TRUE(ppc64test::assemble("powerpc64-unknown-freebsd15.1", "nop\n", obj));
  opened f(obj);
  ASSERT_TRUE(f.recognised);
  struct code_case {
    kam_reloc_code code;
    uint32_t number;
  };
  // Several codes may lead to one row: CTOR and 64 both give ADDR64, and the two TLS codes both
  // give TLS. Some codes without DS in their name still give the DS kind, such as GOT_TPREL16.
  const code_case cases[] = {
      {KAM_RELOC_CTOR, R_PPC64_ADDR64},
      {KAM_RELOC_64, R_PPC64_ADDR64},
      {KAM_RELOC_NONE, R_PPC64_NONE},
      {KAM_RELOC_PPC_B26, R_PPC64_REL24},
      {KAM_RELOC_PPC_GOT_TPREL16, R_PPC64_GOT_TPREL16_DS},
      {KAM_RELOC_PPC_GOT_DTPREL16_LO, R_PPC64_GOT_DTPREL16_LO_DS},
      {KAM_RELOC_PPC_DTPREL, R_PPC64_DTPREL64},
      {KAM_RELOC_PPC_TLS, R_PPC64_TLS},
      {KAM_RELOC_PPC64_TLS_PCREL, R_PPC64_TLS},
      {KAM_RELOC_16_PCREL, R_PPC64_REL16},
      {KAM_RELOC_HI16_S_BASEREL, R_PPC64_SECTOFF_HA},
      {KAM_RELOC_PPC_REL16DX_HA, R_PPC64_REL16DX_HA},
      {KAM_RELOC_PPC64_PCREL28, R_PPC64_PCREL28},
      {KAM_RELOC_VTABLE_ENTRY, R_PPC64_GNU_VTENTRY},
  };
  for (const code_case& c : cases) {
    const reloc_howto_type* h = kam_lookup_howto(f.abfd, c.code);
    ASSERT_NE(h, nullptr) << kam_reloc_code_text(c.code);
    EXPECT_EQ(h->number, c.number) << kam_reloc_code_text(c.code);
  }
  // Every mapped code yields a row; 149 codes reach 147 numbers.
  std::set<uint32_t> numbers;
  int mapped = 0;
  {
    // Swallows the messages for unmapped codes. The enclosing block ends this capture before the
    // one below begins, which has to see just its own message.
    objtest::reporter_capture cap;
    for (kam_reloc_code code = 0; code < KAM_RELOC_CODE_COUNT; ++code) {
      // Cleared on each round; otherwise the error left by one unmapped code would let the check
      // pass for the next even if the lookup set nothing.
      kam_set_error(KAM_E_OK);
      const reloc_howto_type* h = ppc64_elf_howto_by_code(f.abfd, code);
      if (h == nullptr) {
        EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
        continue;
      }
      ++mapped;
      numbers.insert(h->number);
    }
  }
  // The difference of two comes from the pairs in the table above: CTOR with 64, and TLS with
  // TLS_PCREL.
  EXPECT_EQ(mapped, 149);
  EXPECT_EQ(numbers.size(), 147u);

  objtest::reporter_capture cap;
  // Through the library's general entry point a miss gives null, sets the error and names both the
  // file and the code in hexadecimal.
  EXPECT_EQ(kam_lookup_howto(f.abfd, KAM_RELOC_8), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  char want[64];
  snprintf(want, sizeof want, ": unsupported relocation type %#x\n", unsigned{KAM_RELOC_8});
  EXPECT_EQ(cap.text, obj + want);
}

TEST_F(Ppc64Relocs, LookupByName) {
  objtest::reporter_capture cap;
  EXPECT_EQ(ppc64_elf_howto_by_name(nullptr, "r_ppc64_addr16_ha"),
            ppc64_elf_howto_of(R_PPC64_ADDR16_HA));
  EXPECT_EQ(cap.text, "");
  kam_set_error(KAM_E_OK);
  // Unlike the lookup by code, an unknown name is a quiet miss: no message, and the error stays as
  // it was.
  EXPECT_EQ(ppc64_elf_howto_by_name(nullptr, "R_PPC64_NOT_A_KIND"), nullptr);
  EXPECT_EQ(ppc64_elf_howto_by_name(nullptr, "R_PPC64_TOC16_LO_ADDI"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_OK);
  EXPECT_EQ(cap.text, "");
  // An older name still finds its row but draws a warning. The second row asks in lower case and
  // expects the warning to show the stored spelling, so the text does not simply echo the request.
  struct old_case {
    const char* asked;
    const char* old_name;
    uint32_t number;
  } olds[] = {{"R_PPC64_GOT_TLSGD34", "R_PPC64_GOT_TLSGD34", R_PPC64_GOT_TLSGD_PCREL34},
              {"r_ppc64_got_tlsld34", "R_PPC64_GOT_TLSLD34", R_PPC64_GOT_TLSLD_PCREL34},
              {"R_PPC64_GOT_TPREL34", "R_PPC64_GOT_TPREL34", R_PPC64_GOT_TPREL_PCREL34},
              {"R_PPC64_GOT_DTPREL34", "R_PPC64_GOT_DTPREL34", R_PPC64_GOT_DTPREL_PCREL34}};
  for (const old_case& o : olds) {
    // One capture spans the whole loop, so the text is emptied before each lookup.
    cap.text.clear();
    EXPECT_EQ(ppc64_elf_howto_by_name(nullptr, o.asked), ppc64_elf_howto_of(o.number));
    EXPECT_EQ(cap.text, std::string("warning: ") + ppc64_elf_howto_of(o.number)->display_name +
                            " should be used rather than " + o.old_name + "\n");
  }
}

TEST_F(Ppc64Relocs, StaysDynamic) {
  kam_link_info info{};
  // Distances within the output and offsets from its TOC base do not depend on the load address,
  // so the linker can settle these for good.
  const uint32_t never[] = {R_PPC64_REL32, R_PPC64_REL30, R_PPC64_REL64, R_PPC64_TOC16,
                            R_PPC64_TOC16_LO, R_PPC64_TOC16_HI, R_PPC64_TOC16_HA,
                            R_PPC64_TOC16_DS, R_PPC64_TOC16_LO_DS};
  // An executable's own thread-local block has a fixed place relative to the thread pointer, also
  // when it is position independent. In a shared library that offset is known only at run time.
  const uint32_t shared_only[] = {R_PPC64_TPREL16, R_PPC64_TPREL16_LO, R_PPC64_TPREL16_HA,
                                  R_PPC64_TPREL64, R_PPC64_TPREL16_DS,
                                  R_PPC64_TPREL16_HIGHESTA, R_PPC64_TPREL16_HIGHA,
                                  R_PPC64_TPREL34};
  for (unsigned kind : {kam_output_exec, kam_output_pie, kam_output_shared}) {
    info.output_kind = kind;
    for (uint32_t n : never) EXPECT_FALSE(ppc64_elf_reloc_stays_dynamic(&info, n)) << n;
    for (uint32_t n : shared_only)
      EXPECT_EQ(ppc64_elf_reloc_stays_dynamic(&info, n), kind == kam_output_shared) << n;
    // REL24 is relative to the PC and still stays dynamic, so the answer cannot be derived from
    // the row's pc_based field.
    for (uint32_t n : {R_PPC64_ADDR64, R_PPC64_ADDR32, R_PPC64_REL24, R_PPC64_DTPMOD64,
                       R_PPC64_DTPREL64, R_PPC64_GOT16})
      EXPECT_TRUE(ppc64_elf_reloc_stays_dynamic(&info, n)) << n;
  }
}

// Numbers without a row refuse the section's relocations with the file's
// name; kinds no tool emits read back with the names llvm-readelf gives.
TEST_F(Ppc64Relocs, PatchedKindsReadBackOrAreRefused) {
  vktest::scratch_dir dir;
  for (const char* triple : {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1"}) {
    SCOPED_TRACE(triple);
    const std::string obj = dir.file("p.o");
    ASSERT_TRUE(ppc64test::assemble(triple,
                                    "addis 3,2,target@ha\naddi 3,3,target@l\n.data\ntarget: .quad 0\n",
                                    obj));
    // Takes the gaps inside the table, the neighbours of 201 and of the range 240 to 254, and
    // numbers too large for a byte. The last group would be mistaken for valid kinds if only the
    // low eight bits were used.
    for (uint32_t number : {18u, 23u, 32u, 125u, 126u, 127u, 152u, 199u, 200u, 202u, 239u, 255u,
                            256u, 0x12345u}) {
      ppc64test::elf64_edit e(obj);
      // Only the second relocation is changed. The first remains valid, yet the whole section is
      // expected to fail.
      e.set_reloc_type(".rela.text", 1, number);
      const std::string bad = dir.file("bad.o");
      e.save(bad);
      opened f(bad);
      ASSERT_TRUE(f.recognised);
      objtest::reporter_capture cap;
      auto ours = ppc64test::library_relocs(f.abfd, false);
      EXPECT_EQ(ours[".rela.text"], ppc64test::reloc_lines{"FAILED"}) << number;
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
      char want[64];
      snprintf(want, sizeof want, ": unsupported relocation type %#x\n", number);
      EXPECT_EQ(cap.text, bad + want);
    }
    // Each kind is written over the first relocation of a fresh copy, so the second serves as an
    // unchanged neighbour in the comparison.
    for (uint32_t number :
         {R_PPC64_SECTOFF, R_PPC64_SECTOFF_HA, R_PPC64_SECTOFF_LO_DS, R_PPC64_D34,
          R_PPC64_D34_HA30, R_PPC64_D28, R_PPC64_PCREL28, R_PPC64_16DX_HA, R_PPC64_REL16DX_HA,
          R_PPC64_REL24_P9NOTOC, R_PPC64_ADDR16_HIGHERA34, R_PPC64_REL16_HIGHESTA34,
          R_PPC64_PLT16_LO_DS, R_PPC64_PLTGOT16_HA, R_PPC64_TOCSAVE, R_PPC64_ENTRY,
          R_PPC64_PLTSEQ_NOTOC, R_PPC64_PCREL_OPT, R_PPC64_JMP_IREL, R_PPC64_IRELATIVE,
          R_PPC64_REL16_HIGHA, R_PPC64_GNU_VTINHERIT, R_PPC64_COPY, R_PPC64_UADDR64,
          R_PPC64_PLT_PCREL34_NOTOC, R_PPC64_ADDR64_LOCAL, R_PPC64_REL30}) {
      ppc64test::elf64_edit e(obj);
      e.set_reloc_type(".rela.text", 0, number);
      const std::string patched = dir.file("k.o");
      e.save(patched);
      opened f(patched);
      ASSERT_TRUE(f.recognised);
      // llvm-readelf lists the newer kinds as "Unknown".
      auto theirs = ppc64test::readelf_relocs(patched, false);
      std::string& first = theirs[".rela.text"].at(0);
      // The search text includes the space on both sides, nine characters in all, so the
      // replacement has to put both spaces back.
      const size_t unknown = first.find(" Unknown ");
      if (unknown != std::string::npos)
        first.replace(unknown, 9, std::string(" ") + ppc64_elf_howto_of(number)->display_name + " ");
      EXPECT_EQ(ppc64test::library_relocs(f.abfd, false), theirs) << number;
    }
  }
}

// ---------------------------------------------------------------------------
// Applying kinds through the generic relocation path.

// One instruction or datum with a relocation, and the same with the value
// llvm-mc encodes itself.  The relocated form refers to `target` at the
// start of .data; .text and .data are placed at address 0 (.data at
// DATA_VMA), so the relocated value equals the constant of RESOLVED.
struct apply_case {
  // The comparison is between whole .text images, so both forms must assemble to the same length
  // and differ only in how the value gets there.
  const char* relocated;
  const char* resolved;
  const char* kind;
  uint64_t data_vma = 0;
};

// The constants are chosen so that neighbouring kinds give different results. 0x12349678 has a low
// half of at least 0x8000, so @h gives 0x1234 and @ha gives 0x1235; likewise @high gives 0x89ab
// and @higha 0x89ac for the 64-bit constant. In the TOC rows target is at 0x10000 and the base at
// 0x18000, so target + 0x1234 lies at 0x1234 - 0x8000 from the base.
const apply_case kApply[] = {
    {"addis 3,2,(target+0x12349678)@ha", "addis 3,2,0x12349678@ha", "R_PPC64_ADDR16_HA"},
    {"addis 3,2,(target+0x12349678)@h", "addis 3,2,0x12349678@h", "R_PPC64_ADDR16_HI"},
    {"addi 3,3,(target+0x12349678)@l", "addi 3,3,0x12349678@l", "R_PPC64_ADDR16_LO"},
    {"li 3,target+0x1234", "li 3,0x1234", "R_PPC64_ADDR16"},
    {"lis 3,(target+0x0123c56789ab8def)@highest", "lis 3,0x0123c56789ab8def@highest",
     "R_PPC64_ADDR16_HIGHEST"},
    {"lis 3,(target+0x0123c56789ab8def)@highesta", "lis 3,0x0123c56789ab8def@highesta",
     "R_PPC64_ADDR16_HIGHESTA"},
    {"lis 3,(target+0x0123c56789ab8def)@higher", "lis 3,0x0123c56789ab8def@higher",
     "R_PPC64_ADDR16_HIGHER"},
    {"lis 3,(target+0x0123c56789ab8def)@highera", "lis 3,0x0123c56789ab8def@highera",
     "R_PPC64_ADDR16_HIGHERA"},
    {"lis 3,(target+0x0123c56789ab8def)@high", "lis 3,0x0123c56789ab8def@high",
     "R_PPC64_ADDR16_HIGH"},
    {"lis 3,(target+0x0123c56789ab8def)@higha", "lis 3,0x0123c56789ab8def@higha",
     "R_PPC64_ADDR16_HIGHA"},
    {"ld 3,(target+0x12349678)@l(2)", "ld 3,0x12349678@l(2)", "R_PPC64_ADDR16_LO_DS"},
    {"ld 3,(target+0x1234)(2)", "ld 3,0x1234(2)", "R_PPC64_ADDR16_DS"},
    {"ba target+0x1234", "ba 0x1234", "R_PPC64_ADDR24"},
    {"bca 12,0,target+0x100", "bca 12,0,0x100", "R_PPC64_ADDR14"},
    {".quad target+0x0123456789abcdef", ".quad 0x0123456789abcdef", "R_PPC64_ADDR64"},
    {".long target+0x12345678", ".long 0x12345678", "R_PPC64_ADDR32"},
    {".short target+0x1234", ".short 0x1234", "R_PPC64_ADDR16"},
    {"b target+0x1234", "b .+0x1234", "R_PPC64_REL24"},
    {"b target-0x1234", "b .-0x1234", "R_PPC64_REL24"},
    {"bl (target+0x1234)@notoc", "bl .+0x1234", "R_PPC64_REL24_NOTOC"},
    {"bc 12,0,target+0x100", "bc 12,0,.+0x100", "R_PPC64_REL14"},
    {"addis 3,12,(target+0x12349678-.)@ha", "addis 3,12,0x12349678@ha", "R_PPC64_REL16_HA"},
    {"addi 3,3,(target+0x12349678-.)@l", "addi 3,3,0x12349678@l", "R_PPC64_REL16_LO"},
    {"paddi 3,0,(target+0x123456789)@pcrel,1", "paddi 3,0,0x123456789,1", "R_PPC64_PCREL34"},
    {"paddi 3,0,(target-0x123456789)@pcrel,1", "paddi 3,0,-0x123456789,1", "R_PPC64_PCREL34"},
    {".quad target+0x0123456789abcdef-.", ".quad 0x0123456789abcdef", "R_PPC64_REL64"},
    {".long target-0x12345678-.", ".long -0x12345678", "R_PPC64_REL32"},
    // The TOC base is taken from .data at 0x10000.
    {"addis 3,2,(target+0x1234)@toc@ha", "addis 3,2,(0x1234-0x8000)@ha", "R_PPC64_TOC16_HA",
     0x10000},
    {"addi 3,3,(target+0x1234)@toc@l", "addi 3,3,(0x1234-0x8000)@l", "R_PPC64_TOC16_LO",
     0x10000},
    {"ld 3,(target+0x1238)@toc@l(2)", "ld 3,(0x1238-0x8000)@l(2)", "R_PPC64_TOC16_LO_DS",
     0x10000},
    {"ld 3,(target+0x1238)@toc(2)", "ld 3,(0x1238-0x8000)(2)", "R_PPC64_TOC16_DS", 0x10000},
    {".quad .TOC.@tocbase", ".quad 0x18000", "R_PPC64_TOC", 0x10000},
};

using vktest::apply_text;
using vktest::place_sections;
using vktest::text_of;

// Runs each test once for each byte order; the parameter is the target triple. The helper `run`
// fills its output vectors only as far as it gets: a failed ASSERT inside returns to the test,
// whose comparison with the expected statuses then fails too.
class Ppc64Apply : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }

  // Assembles SOURCE (relocated) and RESOLVED, applies the relocations of
  // the first and returns both .text images and the statuses.
  void run(const std::string& source, const std::string& resolved, uint64_t data_vma,
           std::vector<uint8_t>* applied, std::vector<uint8_t>* expected,
           std::vector<kam_reloc_status_type>* statuses, const std::string* kind = nullptr,
           void (*patch)(ppc64test::elf64_edit&) = nullptr) {
    const std::string obj = dir_.file("r.o");
    const std::string want = dir_.file("w.o");
    ASSERT_TRUE(ppc64test::assemble(GetParam(), source, obj));
    ASSERT_TRUE(ppc64test::assemble(GetParam(), resolved, want));
    // Edits the object on disk before it is listed or opened, so both readelf and the library see
    // the patched relocation.
    if (patch != nullptr) {
      ppc64test::elf64_edit e(obj);
      patch(e);
      e.save(obj);
    }
    // Makes sure the assembler emitted the intended kind, as otherwise the test could pass for
    // another one. The spaces around the name keep R_PPC64_ADDR16 from matching R_PPC64_ADDR16_HA.
    if (kind != nullptr) {
      auto listed = ppc64test::readelf_relocs(obj, false)[".rela.text"];
      ASSERT_EQ(listed.size(), 1u) << source;
      EXPECT_NE(listed[0].find(" " + *kind + " "), std::string::npos) << listed[0];
    }
    opened w(want);
    ASSERT_TRUE(w.recognised);
    *expected = text_of(w.abfd);
    opened f(obj);
    ASSERT_TRUE(f.recognised);
    // Addresses must be set before the relocations are applied, because the values are computed
    // from them. The contents are then patched in place in *applied.
    place_sections(f.abfd, data_vma);
    *applied = text_of(f.abfd);
    *statuses = apply_text(f.abfd, *applied);
  }

  vktest::scratch_dir dir_;
};

TEST_P(Ppc64Apply, KindsEncodeAsLlvmMcDoes) {
  for (const apply_case& c : kApply) {
    SCOPED_TRACE(c.relocated);
    std::vector<uint8_t> applied, expected;
    std::vector<kam_reloc_status_type> statuses;
    const std::string kind = c.kind;
    run(std::string(".text\n") + c.relocated + "\n.data\ntarget: .quad 0\n",
        std::string(".text\n") + c.resolved + "\n", c.data_vma, &applied, &expected, &statuses,
        &kind);
    // One status is expected because each source line carries one relocation; an extra or missing
    // one fails here.
    EXPECT_EQ(statuses, std::vector<kam_reloc_status_type>{kam_reloc_done});
    EXPECT_EQ(applied, expected);
  }
}

// A call to an ELFv2 function enters it at its local entry point.
TEST_P(Ppc64Apply, BranchToLocalEntry) {
  // The function sits in a section of its own, and the expected displacement of 8 is just the
  // .localentry offset, the size of the two nops. Going to the symbol's own address would give 0.
  std::vector<uint8_t> applied, expected;
  std::vector<kam_reloc_status_type> statuses;
  run(".text\nbl fn\n.section .text.fn,\"ax\"\n.globl fn\n.type fn,@function\nfn:\n"
      ".localentry fn, 8\nnop\nnop\nblr\n",
      ".text\nbl .+8\n", 0, &applied, &expected, &statuses);
  EXPECT_EQ(statuses, std::vector<kam_reloc_status_type>{kam_reloc_done});
  EXPECT_EQ(applied, expected);
}

// The taken/not-taken kinds rewrite the hint bits of BO, except for a
// branch whose BO tests neither a condition bit nor the count.
TEST_P(Ppc64Apply, BranchHints) {
  // For a branch on a condition the hint is the low two bits of BO, 11 for taken and 10 for not
  // taken: 12 becomes 15, 13 becomes 14 and 5 becomes 6. For a branch on the count the bits are 8
  // and 1, so 16 becomes 25. BO 20 branches unconditionally and has no hint to set.
  struct hint_case {
    const char* branch;
    uint32_t kind;
    const char* resolved;
  } cases[] = {
      {"bc 12,0,target+0x100", R_PPC64_REL14_BRTAKEN, "bc 15,0,.+0x100"},
      {"bc 13,0,target+0x100", R_PPC64_REL14_BRNTAKEN, "bc 14,0,.+0x100"},
      {"bc 16,0,target+0x100", R_PPC64_REL14_BRTAKEN, "bc 25,0,.+0x100"},
      {"bc 20,0,target+0x100", R_PPC64_REL14_BRTAKEN, "bc 20,0,.+0x100"},
      {"bca 12,0,target+0x100", R_PPC64_ADDR14_BRTAKEN, "bca 15,0,0x100"},
      {"bca 5,0,target+0x100", R_PPC64_ADDR14_BRNTAKEN, "bca 6,0,0x100"},
  };
  for (const hint_case& c : cases) {
    SCOPED_TRACE(c.branch);
    // Static because the patch is passed as a plain function pointer: a lambda that captures does
    // not convert to one, but it may use a static without capturing it. The value is assigned on a
    // separate line since a static's initialiser would run only for the first case.
    static uint32_t kind;
    kind = c.kind;
    std::vector<uint8_t> applied, expected;
    std::vector<kam_reloc_status_type> statuses;
    run(std::string(".text\n") + c.branch + "\n.data\ntarget: .quad 0\n",
        std::string(".text\n") + c.resolved + "\n", 0, &applied, &expected, &statuses, nullptr,
        [](ppc64test::elf64_edit& e) { e.set_reloc_type(".rela.text", 0, kind); });
    EXPECT_EQ(statuses, std::vector<kam_reloc_status_type>{kam_reloc_done});
    EXPECT_EQ(applied, expected);
  }
}

// addpcis through R_PPC64_REL16DX_HA (a kind no tool emits): the split
// field, and its signed 16-bit overflow after the high adjustment.
TEST_P(Ppc64Apply, Rel16dxHa) {
  // The field is (value + 0x8000) >> 16. 0x12349678 gives 0x1235, and 0x7fff7fff gives 0x7fff, the
  // largest that fits. 0x7fff8000 gives 0x8000, one too many for a signed field: the status
  // reports overflow, but the wrapped bits are still written, hence the expected -0x8000.
  struct dx_case {
    const char* displacement;
    const char* resolved;
    kam_reloc_status_type status;
  } cases[] = {
      {"0x12349678", "addpcis 3,0x1235", kam_reloc_done},
      {"-0x80000000", "addpcis 3,-0x8000", kam_reloc_done},
      {"0x7fff7fff", "addpcis 3,0x7fff", kam_reloc_done},
      {"0x7fff8000", "addpcis 3,-0x8000", kam_reloc_overflowed},
  };
  for (const dx_case& c : cases) {
    SCOPED_TRACE(c.displacement);
    std::vector<uint8_t> applied, expected;
    std::vector<kam_reloc_status_type> statuses;
    // An addis with a REL16_HA on its 16-bit field becomes an addpcis with
    // a REL16DX_HA on the whole word.
    run(std::string(".text\naddis 3,12,(target+") + c.displacement + "-.)@ha\n.data\ntarget: .quad 0\n",
        std::string(".text\n") + c.resolved + "\n", 0, &applied, &expected, &statuses, nullptr,
        [](ppc64test::elf64_edit& e) {
          e.write(e.section_offset(".text"), 4, 0x4c600004);  // addpcis 3,0
          const uint64_t rela = e.section_offset(".rela.text");
          // Read before the next line overwrites it. In a big-endian file the 16-bit field starts
          // two bytes into the instruction, and the addend makes up for those two bytes. Moving
          // the relocation to the start of the word therefore means taking the same amount off the
          // addend; with an offset of 0 nothing changes.
          const uint64_t offset = e.read(rela, 8);
          e.write(rela, 8, 0);
          e.write(rela + 16, 8, e.read(rela + 16, 8) - offset);
          e.set_reloc_type(".rela.text", 0, R_PPC64_REL16DX_HA);
        });
    EXPECT_EQ(statuses, std::vector<kam_reloc_status_type>{c.status});
    EXPECT_EQ(applied, expected);
  }
}

// A prefixed absolute kind (no tool emits R_PPC64_D34).
TEST_P(Ppc64Apply, PrefixedAbsolute) {
  // .data is placed at 0x1000 and the addend is made smaller by the same amount, so the sum is
  // 0x123456789 only if the symbol's address is really added.
  std::vector<uint8_t> applied, expected;
  std::vector<kam_reloc_status_type> statuses;
  run(".text\npaddi 3,0,(target+0x123456789)@pcrel,1\n.data\ntarget: .quad 0\n",
      ".text\npaddi 3,0,0x123456789,0\n", 0x1000, &applied, &expected, &statuses, nullptr,
      [](ppc64test::elf64_edit& e) {
        e.set_reloc_type(".rela.text", 0, R_PPC64_D34);
        // The R bit of the prefix goes too: the value is absolute.
        const uint64_t text = e.section_offset(".text");
        // The prefix is the first word of the pair in either byte order, and the other bits of
        // that word are kept.
        e.write(text, 4, e.read(text, 4) & ~uint64_t{0x100000});
        const uint64_t rela = e.section_offset(".rela.text");
        // The addend is the third 8-byte field of the entry, after the offset and the info word.
        e.write(rela + 16, 8, 0x123456789 - 0x1000);
      });
  EXPECT_EQ(statuses, std::vector<kam_reloc_status_type>{kam_reloc_done});
  EXPECT_EQ(applied, expected);
}

// Kinds only the ELF final link resolves are refused by the generic path.
TEST_P(Ppc64Apply, GotKindsAreRisky) {
  const std::string obj = dir_.file("g.o");
  // The symbol is left undefined, yet the result is the refusal of the kind and not a complaint
  // about the symbol.
  ASSERT_TRUE(ppc64test::assemble(GetParam(), "addis 3,2,target@got@ha\n", obj));
  opened f(obj);
  ASSERT_TRUE(f.recognised);
  place_sections(f.abfd, 0);
  std::vector<uint8_t> contents = text_of(f.abfd);
  // A copy taken beforehand, to show that a refused relocation leaves the instruction as it was.
  const std::vector<uint8_t> before = contents;
  std::string message;
  EXPECT_EQ(apply_text(f.abfd, contents, &message),
            std::vector<kam_reloc_status_type>{kam_reloc_risky});
  EXPECT_EQ(message, "generic linker can't handle R_PPC64_GOT16_HA");
  EXPECT_EQ(contents, before);
}

// The special functions touch nothing past the end of the section, and
// leave relocatable output to the ELF default.
TEST_P(Ppc64Apply, FieldsOutsideTheSectionAndRelocatableOutput) {
  const std::string obj = dir_.file("o.o");
  ASSERT_TRUE(ppc64test::assemble(GetParam(), "nop\n.data\ntarget: .quad 0\n", obj));
  opened f(obj);
  ASSERT_TRUE(f.recognised);
  place_sections(f.abfd, 0);
  asection* text = kam_find_section(f.abfd, ".text");
  asection* data = kam_find_section(f.abfd, ".data");
  ASSERT_TRUE(text != nullptr && data != nullptr);
  asymbol* sym = kam_section_symbol(data);
  std::vector<uint8_t> contents = text_of(f.abfd);
  const std::vector<uint8_t> before = contents;
  for (uint32_t number : {R_PPC64_REL16DX_HA, R_PPC64_REL14_BRTAKEN, R_PPC64_TOC, R_PPC64_D34,
                          R_PPC64_PCREL34}) {
    SCOPED_TRACE(number);
    arelent r{};
    r.symbol_slot = &sym;
    r.howto = ppc64_elf_howto_of(number);
    // .text is a single 4-byte nop, so the address is 2 and a 4-byte field would end at 6. The
    // 8-byte fields reach further still.
    r.address = text->size - 2;
    char* msg = nullptr;
    // The hook is called directly with no output file, which stands for a final link; the calls
    // further down pass a file to select relocatable output.
    EXPECT_EQ(r.howto->hook(f.abfd, &r, sym, contents.data(), text, nullptr, &msg),
              kam_reloc_outside_section);
    EXPECT_EQ(contents, before);
  }
  // With an output file the ELF default decides: a section symbol's
  // relocation carries on to the generic code, another symbol's is done
  // once its address moves with the section.
  text->output_offset = 0x40;
  // A copy of the section symbol without its section flag, so the two runs below differ in nothing
  // but that flag.
  asymbol plain = *sym;
  plain.flags &= ~KAM_SYM_SECTION_SYM;
  asymbol* plain_ptr = &plain;
  // R_PPC64_GOT16 is in the list because the choice of relocatable output comes before a kind's
  // own treatment: here it must behave like the rest.
  for (uint32_t number : {R_PPC64_ADDR16_HA, R_PPC64_REL24, R_PPC64_ADDR14_BRTAKEN,
                          R_PPC64_GOT16, R_PPC64_SECTOFF, R_PPC64_TOC16_HA, R_PPC64_TOC,
                          R_PPC64_D34}) {
    SCOPED_TRACE(number);
    arelent r{};
    r.howto = ppc64_elf_howto_of(number);
    r.symbol_slot = &sym;
    r.addend = 4;
    char* msg = nullptr;
    // For a section symbol the hook leaves the address and the addend alone, as the generic code
    // still has its own work to do on them.
    EXPECT_EQ(r.howto->hook(f.abfd, &r, sym, contents.data(), text, f.abfd, &msg),
              kam_reloc_keep_going);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.addend, 4u);
    r.symbol_slot = &plain_ptr;
    // The same entry is used again. Its address is still 0 from the first call, so adding the
    // output offset once gives 0x40.
    EXPECT_EQ(r.howto->hook(f.abfd, &r, plain_ptr, contents.data(), text, f.abfd, &msg),
              kam_reloc_done);
    EXPECT_EQ(r.address, 0x40u);
    EXPECT_EQ(contents, before);
  }
}


// ELF ABI version 1: a call names the function's descriptor in .opd; the
// branch goes to the code the descriptor's relocation names.
TEST_F(Ppc64Relocs, OpdDescriptors) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("v1.o");
  // Without noinline the compiler could fold callee into caller, and there would be no call to
  // relocate.
  ASSERT_TRUE(ppc64test::compile("powerpc64-unknown-freebsd15.1",
                                 "__attribute__((noinline)) int callee(int x) { return x * 3; }\n"
                                 "int caller(int x) { return callee(x) + 1; }\n",
                                 obj, {"-mabi=elfv1", "-O1"}));
  // Where the descriptors point, as llvm-readelf lists them.
  const auto listed = ppc64test::readelf_relocs(obj, false);
  // Each 24-byte descriptor has two relocations, for the code address at +0 and the TOC base at
  // +8. Entries 0 and 2 are thus the code addresses of the functions, and the second descriptor
  // starts at 0x18.
  ASSERT_EQ(listed.at(".rela.opd").size(), 4u);
  EXPECT_EQ(listed.at(".rela.opd")[0], "0x0 R_PPC64_ADDR64 .text 0x0");
  EXPECT_EQ(listed.at(".rela.opd")[2], "0x18 R_PPC64_ADDR64 .text 0x18");
  const std::string call = listed.at(".rela.text").at(0);
  // The text searched for is 25 characters long, so this requires the line to end with it. What
  // precedes it is the call's offset, which is parsed next without its "0x".
  ASSERT_EQ(call.rfind(" R_PPC64_REL24 callee 0x0"), call.size() - 25) << call;
  const uint64_t site = std::stoull(call.substr(2), nullptr, 16);

  opened f(obj);
  ASSERT_TRUE(f.recognised);
  place_sections(f.abfd, 0);
  asection* text = kam_find_section(f.abfd, ".text");
  asection* opd = kam_find_section(f.abfd, ".opd");
  asection* data = kam_find_section(f.abfd, ".data");
  ASSERT_TRUE(text && opd);
  // Distinct addresses keep an offset, a code address and a descriptor address apart: the
  // descriptor at .opd + 0x18 must give 0x1018, neither 0x18 nor 0x8018.
  text->vma = 0x1000;
  opd->vma = 0x8000;

  asection* code = nullptr;
  kam_vma off = 1;
  // Returns the address of the code and stores its section and the offset within it. OFF starts at
  // 1 so that an untouched value would show.
  EXPECT_EQ(ppc64_elf_read_opd_entry(opd, 0x18, &code, &off, false), 0x1018u);
  EXPECT_EQ(code, text);
  EXPECT_EQ(off, 0x18u);
  // The section was not marked by the test; reading an entry has recorded that it holds
  // descriptors.
  EXPECT_EQ(ppc64_sec_kind_of(ppc64_section_of(opd)), PPC64_SEC_OPD);
  // With the last argument true, CODE is an input as well: the entry is accepted only if it points
  // into that section. It still holds .text from the call above.
  EXPECT_EQ(ppc64_elf_read_opd_entry(opd, 0, &code, &off, true), 0x1000u);
  // Offset 8 is the TOC word of the first descriptor and 0x30 is just past the second, so neither
  // starts a descriptor. All ones is the failure value, and the output pointers may be null.
  EXPECT_EQ(ppc64_elf_read_opd_entry(opd, 8, nullptr, nullptr, false), ~kam_vma{0});
  EXPECT_EQ(ppc64_elf_read_opd_entry(opd, 0x30, nullptr, nullptr, false), ~kam_vma{0});
  if (data != nullptr) {
    code = data;
    EXPECT_EQ(ppc64_elf_read_opd_entry(opd, 0, &code, &off, true), ~kam_vma{0});
  }
  // A section already marked as another kind is refused as a source of descriptors. The mark is
  // taken off again before .text is used for the relocation below.
  ppc64_set_sec_kind(ppc64_section_of(text), PPC64_SEC_TOC);
  EXPECT_EQ(ppc64_elf_read_opd_entry(text, 0, nullptr, nullptr, false), ~kam_vma{0});
  ppc64_set_sec_kind(ppc64_section_of(text), PPC64_SEC_NORMAL);

  // The generic path lands the call on callee's code at .text+0.
  std::vector<uint8_t> contents = text_of(f.abfd);
  EXPECT_EQ(apply_text(f.abfd, contents), std::vector<kam_reloc_status_type>{kam_reloc_done});
  const std::string want = dir.file("want.o");
  // callee starts at .text+0, so the branch must go back by exactly its own offset. A branch to
  // the descriptor would go forward towards .opd at 0x8000 instead.
  ASSERT_TRUE(ppc64test::assemble("powerpc64-unknown-freebsd15.1",
                                  "bl .-" + std::to_string(site) + "\n", want));
  opened w(want);
  ASSERT_TRUE(w.recognised);
  const std::vector<uint8_t> expected = text_of(w.abfd);
  ASSERT_EQ(expected.size(), 4u);
  // Only the call's own word is compared, as the reference object contains nothing else.
  EXPECT_EQ(std::vector<uint8_t>(contents.begin() + site, contents.begin() + site + 4), expected);

  // A linked executable's descriptors hold the code addresses themselves.
  if (!vktest::have_program("ld.lld")) return;
  const std::string lib = dir.file("v1.exe");
  ASSERT_EQ(vktest::run({"ld.lld", "-e", "caller", obj, "-o", lib}).status, 0);
  ppc64test::elf64_edit e(lib);
  uint64_t opd_size = 0;
  const uint64_t opd_at = e.section_offset(".opd", &opd_size);
  // Two descriptors of 0x18 bytes are needed for the read at 0x18 to stay inside the section.
  ASSERT_GE(opd_size, 0x30u);
  ASSERT_NE(e.read(opd_at + 0x18, 8), 0u);
  opened l(lib);
  ASSERT_TRUE(l.recognised);
  asection* lopd = kam_find_section(l.abfd, ".opd");
  asection* ltext = kam_find_section(l.abfd, ".text");
  ASSERT_TRUE(lopd && ltext);
  code = nullptr;
  // The expected address is read straight from the file's bytes, so the library's answer is
  // checked without relying on its own reading of the section.
  EXPECT_EQ(ppc64_elf_read_opd_entry(lopd, 0x18, &code, &off, false), e.read(opd_at + 0x18, 8));
  EXPECT_EQ(code, ltext);
  EXPECT_EQ(off, e.read(opd_at + 0x18, 8) - ltext->vma);
  // Only four bytes remain at this offset, too few for an 8-byte address, so the read must fail
  // and not run past the end.
  EXPECT_EQ(ppc64_elf_read_opd_entry(lopd, opd_size - 4, nullptr, nullptr, false), ~kam_vma{0});
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, Ppc64Apply,
                         ::testing::Values("powerpc64-unknown-freebsd15.1",
                                           "powerpc64le-unknown-freebsd15.1"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // triple itself cannot be used. Looking for "le" is enough, as the
                           // big-endian triple does not contain it.
                           return std::string(info.param).find("le") != std::string::npos
                                      ? std::string("little")
                                      : std::string("big");
                         });

}  // namespace
