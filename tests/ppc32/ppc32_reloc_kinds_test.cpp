// The PowerPC32 relocation kinds: the table and its lookups, relocations of
// clang objects read through the vectors, kinds no tool emits read back
// through the patcher, and the kinds the generic relocation path applies
// checked against what llvm-mc encodes for the same instruction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/reloc_apply.h"
#include "common/testutil.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/errors.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "ppc32/ppc32_test_util.h"

namespace {

using ppc32test::kBig;
using ppc32test::kLittle;
using ppc32test::opened;

// Resets the library before and after each test body, so that a test does not depend on which one
// ran before it. Files go to a scratch directory that belongs to the one test.
class Ppc32Relocs : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir_;
};

// Tells whether relocation number n has a record, written as ranges apart from the table so that
// the two check each other. The gaps below 256 are 37-50, 52-66, 97-100, 110-115, 117-118,
// 121-215, 234-245 and 247. A kind added to the table needs a change here and in the row order of
// TableRowsAndIndex.
bool has_row(uint32_t n) {
  if (n <= 36) return true;
  if (n == 51 || (n >= 67 && n <= 96) || (n >= 101 && n <= 109) || n == 116) return true;
  if (n == 119 || n == 120 || (n >= 216 && n <= 233) || n == 246) return true;
  return n >= 248 && n <= 255;
}

// Checks the table in three passes: row order with the fields that are the same in each row,
// numbers that must have no record, and then the full field values of chosen rows.
TEST_F(Ppc32Relocs, TableRowsAndIndex) {
  // The table's own row order.
  std::vector<uint32_t> order;
  for (uint32_t n = 0; n <= 36; ++n) order.push_back(n);
  // From here the rows leave numeric order, so a row index cannot be taken for a relocation
  // number: number 67 sits in row 37, but number 95 follows it in row 38.
  for (uint32_t n : {67, 95, 96, 119, 120, 68, 78, 74, 75, 76, 77, 73, 69, 70, 71, 72})
    order.push_back(n);
  for (uint32_t n = 79; n <= 94; ++n) order.push_back(n);
  for (uint32_t n = 101; n <= 109; ++n) order.push_back(n);
  order.push_back(116);
  for (uint32_t n = 216; n <= 233; ++n) order.push_back(n);
  for (uint32_t n : {248, 249, 250, 251, 252, 246, 51, 253, 254, 255}) order.push_back(n);
  // The pieces above add up to 37 + 16 + 16 + 9 + 1 + 18 + 10 = 107 rows. This has to be an ASSERT
  // because the loop below indexes order by table row and would run past its end if the table were
  // longer.
  ASSERT_EQ(order.size(), PPC32_HOWTO_COUNT);

  for (unsigned i = 0; i < PPC32_HOWTO_COUNT; ++i) {
    const reloc_howto_type& h = ppc32_elf_howto_table[i];
    EXPECT_EQ(h.number, order[i]) << i;
    ASSERT_NE(h.display_name, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(h.display_name).rfind("R_PPC_", 0), 0u);
    EXPECT_EQ(h.bit_position, 0u);
    EXPECT_EQ(h.read_mask, 0u);
    EXPECT_FALSE(h.addend_in_place);
    EXPECT_FALSE(h.negated);
    EXPECT_EQ(h.pc_from_field, h.pc_based);
    // Compares addresses, not contents: both lookups must hand back the table row itself. As this
    // holds for each row, no two rows can share a number or a name.
    EXPECT_EQ(ppc_elf_howto_of(h.number), &h);
    EXPECT_EQ(ppc_elf_howto_by_name(nullptr, h.display_name), &h);
  }
  // Goes on past 255, the largest type an ELF32 relocation can hold, so that the lookup is also
  // asked for numbers beyond its last row.
  for (uint32_t n = 0; n < 300; ++n)
    if (!has_row(n)) {
      EXPECT_EQ(ppc_elf_howto_of(n), nullptr) << n;
    }

  // The expected fields of one row. The mask is compared with write_mask, the instruction bits a
  // relocation may change: 0x3fffffc, for instance, covers bits 2 to 25 and leaves the opcode and
  // the two lowest bits alone.
  struct spot {
    uint32_t number;
    uint32_t octets, bits, shift;
    complain_overflow rule;
    bool pc;
    uint64_t mask;
    kam_reloc_hook hook;
  };
  const kam_reloc_hook ha = ppc_elf_howto_high_adjust;
  const kam_reloc_hook un = ppc_elf_howto_unsupported;
  // The rows are picked to cover each overflow rule in use here, fields of 0, 2 and 4 octets,
  // split masks and the different hooks. A row with the unsupported hook is one the generic path
  // refuses, as UnsupportedKindsAreDangerous shows for R_PPC_PLTREL24.
  const spot spots[] = {
      {R_PPC_ADDR16, 2, 16, 0, complain_as_field, false, 0xffff, kam_elf_howto_default_apply},
      {R_PPC_ADDR16_HA, 2, 16, 16, complain_ignore, false, 0xffff, ha},
      {R_PPC_PLTREL24, 4, 26, 0, complain_as_signed, true, 0x3fffffc, un},
      {R_PPC_JMP_SLOT, 4, 32, 0, complain_ignore, false, 0, un},
      {R_PPC_REL32, 4, 32, 0, complain_ignore, true, 0xffffffff, kam_elf_howto_default_apply},
      {R_PPC_PLTREL32, 4, 32, 0, complain_ignore, true, 0, un},
      {R_PPC_EMB_SDA21, 4, 16, 0, complain_as_signed, false, 0xffff, un},
      {R_PPC_VLE_REL8, 2, 8, 1, complain_as_signed, true, 0xff, kam_elf_howto_default_apply},
      {R_PPC_VLE_REL24, 4, 25, 0, complain_as_signed, true, 0x1fffffe,
       kam_elf_howto_default_apply},
      {R_PPC_VLE_HA16D, 4, 16, 16, complain_ignore, false, 0x3e007ff, un},
      {R_PPC_VLE_SDAREL_LO16A, 4, 16, 0, complain_ignore, false, 0x1f07ff, un},
      {R_PPC_VLE_ADDR20, 4, 20, 0, complain_ignore, false, 0x1f7fff, un},
      {R_PPC_REL16_HA, 2, 16, 16, complain_ignore, true, 0xffff, ha},
      {R_PPC_REL16DX_HA, 4, 16, 16, complain_as_signed, true, 0x1fffc1, ha},
      {R_PPC_16DX_HA, 4, 16, 16, complain_as_signed, false, 0x1fffc1, ha},
      {R_PPC_GNU_VTENTRY, 0, 0, 0, complain_ignore, false, 0, nullptr},
      {R_PPC_TOC16, 2, 16, 0, complain_as_signed, false, 0xffff, un},
  };
  for (const spot& s : spots) {
    // A missing row ends the test here, before the pointer is followed below.
    const reloc_howto_type* h = ppc_elf_howto_of(s.number);
    ASSERT_NE(h, nullptr) << s.number;
    EXPECT_EQ(h->field_octets, s.octets) << s.number;
    EXPECT_EQ(h->bit_size, s.bits) << s.number;
    EXPECT_EQ(h->value_shift, s.shift) << s.number;
    EXPECT_EQ(h->overflow_rule, s.rule) << s.number;
    EXPECT_EQ(h->pc_based, s.pc) << s.number;
    EXPECT_EQ(h->write_mask, s.mask) << s.number;
    EXPECT_EQ(h->hook, s.hook) << s.number;
  }
}

// Several generic codes may lead to one record: KAM_RELOC_32 and KAM_RELOC_CTOR both give
// R_PPC_ADDR32, and the PPC64 DS codes fall back to the plain 16-bit kinds.
TEST_F(Ppc32Relocs, LookupByCodeAndName) {
  struct code_case {
    kam_reloc_code code;
    // Signed so that -1 can stand for "no record"; 0 is taken, being the number of R_PPC_NONE.
    int number;  // -1: none
  } cases[] = {
      {KAM_RELOC_NONE, R_PPC_NONE},
      {KAM_RELOC_32, R_PPC_ADDR32},
      {KAM_RELOC_CTOR, R_PPC_ADDR32},
      {KAM_RELOC_PPC64_ADDR16_DS, R_PPC_ADDR16},
      {KAM_RELOC_PPC64_ADDR16_LO_DS, R_PPC_ADDR16_LO},
      {KAM_RELOC_HI16_S, R_PPC_ADDR16_HA},
      {KAM_RELOC_PPC_B26, R_PPC_REL24},
      {KAM_RELOC_PPC_BA16_BRNTAKEN, R_PPC_ADDR14_BRNTAKEN},
      {KAM_RELOC_24_PLT_PCREL, R_PPC_PLTREL24},
      {KAM_RELOC_GPREL16, R_PPC_SDAREL16},
      {KAM_RELOC_PPC_LOCAL24PC, R_PPC_LOCAL24PC},
      {KAM_RELOC_PPC_DTPMOD, R_PPC_DTPMOD32},
      {KAM_RELOC_PPC_TPREL, R_PPC_TPREL32},
      {KAM_RELOC_PPC64_TPREL16_LO_DS, R_PPC_TPREL16_LO},
      {KAM_RELOC_PPC_GOT_TPREL16, R_PPC_GOT_TPREL16},
      {KAM_RELOC_PPC_VLE_SDAREL_HA16D, R_PPC_VLE_SDAREL_HA16D},
      {KAM_RELOC_PPC_REL16DX_HA, R_PPC_REL16DX_HA},
      {KAM_RELOC_PPC_16DX_HA, R_PPC_16DX_HA},
      {KAM_RELOC_PPC64_TOC16_DS, R_PPC_TOC16},
      {KAM_RELOC_HI16_S_PCREL, R_PPC_REL16_HA},
      {KAM_RELOC_VTABLE_ENTRY, R_PPC_GNU_VTENTRY},
      // Kinds 110-115 have no record although their codes exist.
      {KAM_RELOC_PPC_EMB_MRKREF, -1},
      {KAM_RELOC_PPC_EMB_BIT_FLD, -1},
      {KAM_RELOC_64, -1},
      {KAM_RELOC_PPC64_ADDR16_HIGHER34, -1},
  };
  for (const code_case& c : cases) {
    const reloc_howto_type* h = ppc_elf_howto_by_code(nullptr, c.code);
    if (c.number < 0) {
      // A code without a record must give null and not the R_PPC_NONE row, which would make a
      // caller drop the relocation silently.
      EXPECT_EQ(h, nullptr) << c.code;
    } else {
      ASSERT_NE(h, nullptr) << c.code;
      EXPECT_EQ(h->number, static_cast<uint32_t>(c.number)) << c.code;
    }
  }
  // Names are matched without regard to case but over their whole length: one extra letter at the
  // end, as in the next check, finds nothing.
  EXPECT_EQ(ppc_elf_howto_by_name(nullptr, "r_ppc_addr16_ha"), ppc_elf_howto_of(R_PPC_ADDR16_HA));
  EXPECT_EQ(ppc_elf_howto_by_name(nullptr, "R_PPC_ADDR16_HAX"), nullptr);
  EXPECT_EQ(ppc_elf_howto_by_name(nullptr, "R_PPC64_ADDR64"), nullptr);
  // The vectors answer the same.
  EXPECT_EQ(powerpc_elf32_vec.howto_for_name(nullptr, "R_PPC_REL24"),
            ppc_elf_howto_of(R_PPC_REL24));
  EXPECT_EQ(powerpc_elf32_vxworks_vec.howto_for_code(nullptr, KAM_RELOC_32),
            ppc_elf_howto_of(R_PPC_ADDR32));
}

// Relocations of clang objects read through the PowerPC32 vectors are what
// llvm-readelf lists, in both byte orders and with PIC and TLS code.
TEST_F(Ppc32Relocs, ClangObjectsReadAsReadelfLists) {
  const std::string source = vktest::read_file(vktest::fixture("ppc32/relocs.c"));
  for (const char* triple : {kBig, kLittle}) {
    for (const char* pic : {"-fno-pic", "-fPIC", "-fpic"}) {
      SCOPED_TRACE(std::string(triple) + " " + pic);
      // Each round writes the same path again, so the object must be compiled before it is opened
      // and compared within its own round.
      const std::string o = dir_.file("c.o");
      ASSERT_TRUE(ppc32test::compile(triple, source, o, {pic, "-O1"}));
      opened f(o);
      ASSERT_TRUE(f.recognised);
      // The loop copies its pointer from kBig or kLittle, so comparing pointers is enough to tell
      // which target name to expect.
      EXPECT_STREQ(f.abfd->target->name,
                   triple == kBig ? "elf32-powerpc-freebsd" : "elf32-powerpcle");
      const auto want = ppc32test::readelf_relocs(o);
      // Without this check, two empty lists would compare equal and the test would pass without
      // having read a relocation.
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(ppc32test::library_relocs(f.abfd), want);
    }
  }
}

// Kinds no tool emits, patched into a tool-made object, read back with
// their own names; kinds without a record refuse the section.
TEST_F(Ppc32Relocs, PatchedKindsReadBackOrAreRefused) {
  const std::string base = dir_.file("base.o");
  ASSERT_TRUE(ppc32test::assemble(kBig, ".text\n.long target\n.data\ntarget: .long 0\n", base));
  // The type is the low byte of an ELF32 r_info, hence 256 values. Each round edits a fresh copy
  // of base.o, so one patch does not carry over into the next.
  for (uint32_t n = 0; n < 256; ++n) {
    ppc32test::elf32_edit e(base);
    e.set_reloc_type(".rela.text", 0, n);
    const std::string p = dir_.file("p.o");
    e.save(p);
    opened f(p);
    ASSERT_TRUE(f.recognised);
    // Set up after the file was recognised and before its relocations are read, so the captured
    // text belongs to the reading alone.
    objtest::reporter_capture cap;
    const auto got = ppc32test::library_relocs(f.abfd);
    if (has_row(n)) {
      ASSERT_EQ(got.at(".rela.text").size(), 1u) << n;
      // The spaces around the name matter: without them R_PPC_ADDR16 would also be found in a line
      // that lists R_PPC_ADDR16_HA.
      EXPECT_NE(got.at(".rela.text")[0].find(std::string(" ") +
                                             ppc_elf_howto_of(n)->display_name + " "),
                std::string::npos)
          << n;
      EXPECT_EQ(cap.text, "") << n;
    } else {
      // One unknown kind makes the whole section unreadable, which library_relocs shows as a
      // single FAILED entry in place of the list.
      EXPECT_EQ(got.at(".rela.text"), std::vector<std::string>{"FAILED"}) << n;
      char hexn[16];
      // The message gives the number in hex with its prefix, so kind 37 is expected as 0x25.
      snprintf(hexn, sizeof hexn, "%#x", n);
      EXPECT_NE(cap.text.find(p + ": unsupported relocation type " + hexn + "\n"),
                std::string::npos)
          << cap.text;
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
    }
  }
}

// ---------------------------------------------------------------------------
// Applying kinds through the generic relocation path.

struct apply_case {
  // One instruction in two forms: relocated leaves a relocation against target, resolved has the
  // value written out so that llvm-mc encodes it directly. The kind is the one llvm-readelf must
  // list for the first form.
  const char* relocated;
  const char* resolved;
  const char* kind;
};

// The data section is placed at 0, so target is 0 and the addend is the whole value. The first two
// rows lie on either side of the @ha rounding: 0x12349678 + 0x8000 has the high half 0x1235, while
// 0x12341678 + 0x8000 keeps 0x1234. The @h row uses the first value again and must give 0x1234.
const apply_case kApply[] = {
    {"addis 3,2,(target+0x12349678)@ha", "addis 3,2,0x12349678@ha", "R_PPC_ADDR16_HA"},
    {"addis 3,2,(target+0x12341678)@ha", "addis 3,2,0x12341678@ha", "R_PPC_ADDR16_HA"},
    {"addis 3,2,(target+0x12349678)@h", "addis 3,2,0x12349678@h", "R_PPC_ADDR16_HI"},
    {"addi 3,3,(target+0x12349678)@l", "addi 3,3,0x12349678@l", "R_PPC_ADDR16_LO"},
    {"li 3,target+0x1234", "li 3,0x1234", "R_PPC_ADDR16"},
    {"ba target+0x1234", "ba 0x1234", "R_PPC_ADDR24"},
    {"bca 12,0,target+0x100", "bca 12,0,0x100", "R_PPC_ADDR14"},
    {".long target+0x12345678", ".long 0x12345678", "R_PPC_ADDR32"},
    {".short target+0x1234", ".short 0x1234", "R_PPC_ADDR16"},
    {"b target+0x1234", "b .+0x1234", "R_PPC_REL24"},
    {"b target-0x1234", "b .-0x1234", "R_PPC_REL24"},
    {"bl target+0x1234", "bl .+0x1234", "R_PPC_REL24"},
    {"bc 12,0,target+0x100", "bc 12,0,.+0x100", "R_PPC_REL14"},
    {"addis 3,12,(target+0x12349678-.)@ha", "addis 3,12,0x12349678@ha", "R_PPC_REL16_HA"},
    {"addis 3,12,(target+0x12349678-.)@h", "addis 3,12,0x12349678@h", "R_PPC_REL16_HI"},
    {"addi 3,3,(target+0x12349678-.)@l", "addi 3,3,0x12349678@l", "R_PPC_REL16_LO"},
    {".long target-0x12345678-.", ".long -0x12345678", "R_PPC_REL32"},
};

using vktest::apply_text;
using vktest::place_sections;
using vktest::text_of;

// The parameter is the target triple, so each test runs once per byte order.
class Ppc32Apply : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir_;
};

TEST_P(Ppc32Apply, KindsEncodeAsLlvmMcDoes) {
  for (const apply_case& c : kApply) {
    SCOPED_TRACE(c.relocated);
    const std::string obj = dir_.file("r.o");
    const std::string want = dir_.file("w.o");
    ASSERT_TRUE(ppc32test::assemble(
        GetParam(), std::string(".text\n") + c.relocated + "\n.data\ntarget: .long 0\n", obj));
    ASSERT_TRUE(ppc32test::assemble(GetParam(), std::string(".text\n") + c.resolved + "\n", want));
    const auto listed = ppc32test::readelf_relocs(obj)[".rela.text"];
    // Makes sure that llvm-mc left a relocation behind. Had it resolved the expression itself, the
    // comparison below would pass without the library applying anything.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find(std::string(" ") + c.kind + " "), std::string::npos) << listed[0];
    opened w(want);
    ASSERT_TRUE(w.recognised);
    opened f(obj);
    ASSERT_TRUE(f.recognised);
    place_sections(f.abfd, 0);
    std::vector<uint8_t> applied = text_of(f.abfd);
    EXPECT_EQ(apply_text(f.abfd, applied), std::vector<kam_reloc_status_type>{kam_reloc_done});
    // Compares the whole section, so opcode and register bits outside the relocated field must
    // have survived as well.
    EXPECT_EQ(applied, text_of(w.abfd));
  }
}

// REL16DX_HA (addpcis) is applied by the @ha function itself: the 0x8000 is
// added before the high half is split over the three fields.
TEST_P(Ppc32Apply, Rel16DxHaSplitsTheHighHalf) {
  // The value is data_vma + addend, as the instruction is at 0. For the third case 0x10000 +
  // 0x30000 + 0x8000 = 0x48000, whose high half is 4; for the last -0x10000 + 0x8000 = -0x8000,
  // whose high half is -1.
  struct dx_case {
    uint64_t data_vma;
    int32_t addend;
    uint32_t field;  // the instruction's d0/d1/d2 bits
  } cases[] = {
      {0x8000, 0, 0x1},          // h = 1: d2
      {0x7fff, 0, 0x0},          // just below the rounding
      {0x10000, 0x30000, 0x20000},  // h = 4: bit 2 of h in d1
      {0, -0x10000, 0x1fffc1},   // h = -1: every field bit
  };
  for (const dx_case& c : cases) {
    SCOPED_TRACE(c.data_vma);
    const std::string obj = dir_.file("dx.o");
    // addpcis 3,0 at 0 with a datum relocation patched into REL16DX_HA.
    ASSERT_TRUE(ppc32test::assemble(
        GetParam(),
        ".text\n.long target\n.data\ntarget: .long 0\n", obj));
    ppc32test::elf32_edit e(obj);
    // Overwrites the .long with the addpcis word. Its split field is still zero, which is why the
    // check at the end can simply OR in the expected bits.
    e.write(e.section_offset(".text"), 4, 0x4c600004);
    e.set_reloc_type(".rela.text", 0, R_PPC_REL16DX_HA);
    // The addend is the third word of a 12-byte Elf32_Rela record, at offset 8.
    e.write(e.section_offset(".rela.text") + 8, 4, static_cast<uint32_t>(c.addend));
    e.save(obj);
    opened f(obj);
    ASSERT_TRUE(f.recognised);
    place_sections(f.abfd, c.data_vma);
    std::vector<uint8_t> applied = text_of(f.abfd);
    EXPECT_EQ(apply_text(f.abfd, applied), std::vector<kam_reloc_status_type>{kam_reloc_done});
    const bool little = std::string(GetParam()) == kLittle;
    uint32_t word = 0;
    // Puts the word together in the object's own byte order, so one expected value serves both
    // runs.
    for (unsigned i = 0; i < 4; ++i)
      word |= uint32_t{applied[i]} << (little ? 8 * i : 8 * (3 - i));
    EXPECT_EQ(word, 0x4c600004u | c.field);
  }
}

// Kinds the generic path cannot apply say so.
TEST_P(Ppc32Apply, UnsupportedKindsAreDangerous) {
  const std::string obj = dir_.file("u.o");
  ASSERT_TRUE(ppc32test::assemble(GetParam(), ".text\nbl target@plt\n.data\ntarget: .long 0\n",
                                  obj));
  ppc32test::elf32_edit e(obj);
  e.set_reloc_type(".rela.text", 0, R_PPC_PLTREL24);
  e.save(obj);
  opened f(obj);
  ASSERT_TRUE(f.recognised);
  place_sections(f.abfd, 0);
  std::vector<uint8_t> applied = text_of(f.abfd);
  std::string message;
  EXPECT_EQ(apply_text(f.abfd, applied, &message),
            std::vector<kam_reloc_status_type>{kam_reloc_risky});
  EXPECT_EQ(message, "generic linker can't handle R_PPC_PLTREL24");
}

INSTANTIATE_TEST_SUITE_P(BothByteOrders, Ppc32Apply, ::testing::Values(kBig, kLittle));

}  // namespace
