// XCOFF relocation kinds: the rows of both tables, the row of a type and
// size byte, the lookups by generic code and by name, every calculator and
// the four overflow checkers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/reloc_names.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Every test here starts from a library put back to its initial state, so an error code or table
// left behind by one test cannot decide the result of the next.
class XcoffHowto : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_F(XcoffHowto, TableRows) {
  // Indexes of the 32-bit table that hold placeholder rows. Such a row has no name, a zero width
  // and a zero write mask, yet still gives a field size of one octet. The rows must exist even so,
  // because the table is indexed directly by relocation type and dropping one would shift all the
  // later kinds.
  const int empty32[] = {0x07, 0x09, 0x0b, 0x0e, 0x10, 0x11, 0x12, 0x1f, 0x26, 0x27, 0x28,
                         0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
  for (int i : empty32) {
    SCOPED_TRACE(i);
    const reloc_howto_type& h = xcoff_howto_table[i];
    EXPECT_EQ(h.display_name, nullptr);
    EXPECT_EQ(h.field_octets, 1u);
    EXPECT_EQ(h.bit_size, 0u);
    EXPECT_EQ(h.write_mask, 0u);
    EXPECT_FALSE(h.addend_in_place);
  }
  // Both indexes are empty in the 32-bit table but hold real rows here, so an index taken from one
  // table must not be used in the other.
  EXPECT_STREQ(xcoff64_howto_table[0x26].display_name, "R_NEG_32");
  EXPECT_EQ(xcoff64_howto_table[0x1f].bit_size, 16u);

  // The type column is the number the row must report, which is not always its index. Rows that
  // are size variants of another kind sit at spare indexes: 32-bit row 0x1c reports type 0x08, and
  // 64-bit row 0x26 reports type 1. The src and dst columns are the masks for reading the old
  // field and writing the new one.
  const struct {
    const reloc_howto_type* h;
    const char* name;
    uint32_t type, octets, bits, shift, rule;
    bool pcrel, negate;
    uint64_t src, dst;
  } rows[] = {
      {&xcoff_howto_table[0x00], "R_POS", 0, 4, 32, 0, complain_as_field, false, false, 0xffffffff, 0xffffffff},
      {&xcoff_howto_table[0x01], "R_NEG", 1, 4, 32, 0, complain_as_field, false, true, 0xffffffff, 0xffffffff},
      {&xcoff_howto_table[0x02], "R_REL", 2, 4, 32, 0, complain_as_signed, true, false, 0xffffffff, 0xffffffff},
      {&xcoff_howto_table[0x0a], "R_BR", 0x0a, 4, 26, 0, complain_as_signed, true, false, 0x3fffffc, 0x3fffffc},
      {&xcoff_howto_table[0x0f], "R_REF", 0x0f, 1, 1, 0, complain_ignore, false, false, 0, 0},
      {&xcoff_howto_table[0x14], "R_RRTBI", 0x14, 4, 32, 1, complain_as_field, false, false, 0xffffffff, 0xffffffff},
      {&xcoff_howto_table[0x1a], "R_RBR_26", 0x1a, 4, 26, 0, complain_as_signed, false, false, 0x3fffffc, 0x3fffffc},
      {&xcoff_howto_table[0x1c], "R_BA_16", 0x08, 2, 16, 0, complain_as_field, false, false, 0xfffc, 0xfffc},
      {&xcoff_howto_table[0x1e], "R_RBA_16", 0x18, 2, 16, 0, complain_as_signed, false, false, 0xffff, 0xffff},
      {&xcoff_howto_table[0x30], "R_TOCU", 0x30, 2, 16, 16, complain_as_field, false, false, 0, 0xffff},
      {&xcoff_howto_table[0x31], "R_TOCL", 0x31, 2, 16, 0, complain_ignore, false, false, 0, 0xffff},
      {&xcoff64_howto_table[0x00], "R_POS_64", 0, 8, 64, 0, complain_as_field, false, false, ~0ull, ~0ull},
      {&xcoff64_howto_table[0x13], "R_TRLA", 0x13, 2, 16, 0, complain_as_field, false, false, 0xffff, 0xffff},
      {&xcoff64_howto_table[0x1c], "R_POS_32", 0, 4, 32, 0, complain_as_field, false, false, 0xffffffff, 0xffffffff},
      {&xcoff64_howto_table[0x1f], "R_RBA_16", 0x18, 2, 16, 0, complain_as_field, false, false, 0xffff, 0xffff},
      {&xcoff64_howto_table[0x25], "R_TLSML", 0x25, 8, 64, 0, complain_as_field, false, false, ~0ull, ~0ull},
      {&xcoff64_howto_table[0x26], "R_NEG_32", 1, 4, 32, 0, complain_as_field, false, true, ~0ull, ~0ull},
      {&xcoff_loader_reloc_howto, "R_POS", 0, 4, 32, 0, complain_as_field, false, false, 0xffffffff, 0xffffffff},
      {&xcoff64_loader_reloc_howto, "R_POS", 0, 8, 64, 0, complain_as_field, false, false, ~0ull, ~0ull},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.h->display_name, r.name);
    EXPECT_EQ(r.h->number, r.type);
    EXPECT_EQ(r.h->field_octets, r.octets);
    EXPECT_EQ(r.h->bit_size, r.bits);
    EXPECT_EQ(r.h->value_shift, r.shift);
    EXPECT_EQ(r.h->overflow_rule, r.rule);
    EXPECT_EQ(r.h->pc_based, r.pcrel);
    EXPECT_EQ(r.h->negated, r.negate);
    EXPECT_EQ(r.h->read_mask, r.src);
    EXPECT_EQ(r.h->write_mask, r.dst);
    EXPECT_EQ(r.h->bit_position, 0u);
    EXPECT_EQ(r.h->hook, nullptr);
    // Among the listed rows only R_REF, type 0x0f, keeps no addend in the field. R_TOCU and R_TOCL
    // are still expected to say they do, although their read mask is zero.
    EXPECT_EQ(r.h->addend_in_place, r.type != 0x0f);
  }
}

TEST_F(XcoffHowto, RowOfTypeAndSize) {
  // The size byte carries the field width minus one in its low bits, so 15 means 16 bits, 25 means
  // 26 and 63 means 64. The top bit does not affect the choice: 0x99 is 0x80 plus 25 and still
  // picks the 26-bit row. A width that no row of the type has, such as 21 bits for type 0x08,
  // gives no row, and so does a type past the last row, such as 50. R_REF matches whatever size is
  // given here.
  const struct {
    bool is64;
    uint16_t type;
    uint8_t size;
    const char* name;  // NULL: no row
  } cases[] = {
      {false, 0x08, 15, "R_BA_16"},      {false, 0x08, 25, "R_BA_26"},
      {false, 0x08, 20, nullptr},        {false, 0x1a, 15, "R_RBR_16"},
      {false, 0x1a, 0x99, "R_RBR_26"},   {false, 0x18, 15, "R_RBA_16"},
      {false, 0x00, 31, "R_POS"},        {false, 0x00, 0x9f, "R_POS"},
      {false, 0x00, 15, nullptr},        {false, 0x0f, 0, "R_REF"},
      {false, 0x0f, 31, "R_REF"},
      {false, 0x03, 15, "R_TOC"},        {false, 50, 31, nullptr},
      {false, 0xff, 31, nullptr},        {true, 0x00, 31, "R_POS_32"},
      {true, 0x00, 63, "R_POS_64"},      {true, 0x01, 31, "R_NEG_32"},
      {true, 0x01, 63, "R_NEG"},         {true, 0x08, 15, "R_BA_16"},
      {true, 0x1a, 15, "R_RBR_16"},      {true, 0x18, 15, "R_RBA_16"},
      {true, 0x0f, 63, "R_REF"},         {true, 0x00, 15, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.is64) + " " + std::to_string(c.type) + " " +
                 std::to_string(c.size));
    internal_reloc r{};
    r.r_type = c.type;
    r.r_size = c.size;
    const reloc_howto_type* h = c.is64 ? xcoff64_rtype2howto(&r) : xcoff_rtype2howto(&r);
    // The second lookup goes through the functions that take an object and a section. Both are
    // passed as null, so the row has to follow from the relocation record alone.
    const reloc_howto_type* via =
        c.is64 ? xcoff64_howto_for_reloc(nullptr, nullptr, &r) : xcoff_howto_for_reloc(nullptr, nullptr, &r);
    // This comparison also covers the cases without a row, where both lookups must return null.
    EXPECT_EQ(h, via);
    if (c.name == nullptr) {
      EXPECT_EQ(h, nullptr);
    } else {
      // This has to be an assertion that stops the test, since the next line reads through the
      // pointer.
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->display_name, c.name);
    }
  }
}

// An unnamed kind has no field to check the size against: its empty row.
TEST_F(XcoffHowto, EmptyRowsTakeAnySize) {
  internal_reloc r{};
  r.r_type = 0x07;
  r.r_size = 5;
  // The row's address is compared because an empty row has no name to check. Size 5 would mean a
  // 6-bit field, which is not the width of the row, and it is accepted all the same.
  EXPECT_EQ(xcoff_rtype2howto(&r), &xcoff_howto_table[0x07]);
  EXPECT_EQ(xcoff64_rtype2howto(&r), &xcoff64_howto_table[0x07]);
}

// A null name means that the table has no row for the code. The 32-bit and 64-bit thread-local
// codes are separate sets, each known to one table only. The constructor code maps to the 32-bit
// row in both tables, and in the 64-bit table the plain negation code gives the 64-bit row,
// leaving R_NEG_32 to be found by name.
TEST_F(XcoffHowto, LookupByCodeAndName) {
  const struct {
    kam_reloc_code code;
    const char* name32;
    const char* name64;
  } cases[] = {
      {KAM_RELOC_64, nullptr, "R_POS_64"},
      {KAM_RELOC_32, "R_POS", "R_POS_32"},
      {KAM_RELOC_CTOR, "R_POS", "R_POS_32"},
      {KAM_RELOC_NONE, "R_REF", "R_REF"},
      {KAM_RELOC_PPC_NEG, "R_NEG", "R_NEG"},
      {KAM_RELOC_PPC_B26, "R_BR", "R_BR"},
      {KAM_RELOC_PPC_BA26, "R_BA_26", "R_BA_26"},
      {KAM_RELOC_PPC_B16, "R_RBR_16", "R_RBR_16"},
      {KAM_RELOC_PPC_BA16, "R_BA_16", "R_BA_16"},
      {KAM_RELOC_PPC_TOC16, "R_TOC", "R_TOC"},
      {KAM_RELOC_PPC_TOC16_HI, "R_TOCU", "R_TOCU"},
      {KAM_RELOC_PPC_TOC16_LO, "R_TOCL", "R_TOCL"},
      {KAM_RELOC_PPC_TLSGD, "R_TLS", nullptr},
      {KAM_RELOC_PPC_TLSML, "R_TLSML", nullptr},
      {KAM_RELOC_PPC64_TLSGD, nullptr, "R_TLS"},
      {KAM_RELOC_PPC64_TLSIE, nullptr, "R_TLS_IE"},
      {KAM_RELOC_PPC64_TLSLD, nullptr, "R_TLS_LD"},
      {KAM_RELOC_PPC64_TLSLE, nullptr, "R_TLS_LE"},
      {KAM_RELOC_PPC64_TLSM, nullptr, "R_TLSM"},
      {KAM_RELOC_PPC64_TLSML, nullptr, "R_TLSML"},
      {KAM_RELOC_HI16, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kam_reloc_code_names[c.code]);
    const reloc_howto_type* h32 = xcoff_howto_for_code(nullptr, c.code);
    const reloc_howto_type* h64 = xcoff64_howto_for_code(nullptr, c.code);
    // EXPECT_STREQ takes null on either side and treats null as equal only to null, so one check
    // covers both a found row and a missing one.
    EXPECT_STREQ(h32 ? h32->display_name : nullptr, c.name32);
    EXPECT_STREQ(h64 ? h64->display_name : nullptr, c.name64);
  }
  // Lookup by name ignores case, as the lower-case spelling shows. The lines after it check that a
  // name belonging only to the other table, or an ELF-style name, finds nothing.
  EXPECT_EQ(xcoff_howto_by_name(nullptr, "r_tocu"), &xcoff_howto_table[0x30]);
  EXPECT_EQ(xcoff64_howto_by_name(nullptr, "R_POS_32"), &xcoff64_howto_table[0x1c]);
  EXPECT_EQ(xcoff_howto_by_name(nullptr, "R_POS_64"), nullptr);
  EXPECT_EQ(xcoff_howto_by_name(nullptr, "R_PPC_ADDR32"), nullptr);
  const kam_format_vector* v64 = kam_target_by_name("aixcoff64-rs6000");
  ASSERT_NE(v64, nullptr);
  // The same lookups reached through the 64-bit target's own slots must end in the 64-bit table,
  // so a slot wired to the 32-bit functions would fail here.
  EXPECT_EQ(v64->howto_for_name(nullptr, "R_NEG_32"), &xcoff64_howto_table[0x26]);
  EXPECT_EQ(v64->howto_for_code(nullptr, KAM_RELOC_64), &xcoff64_howto_table[0]);
}

// An input and an output object for the calculators: the input's .data at
// 0x300 is placed at 0x1340 in the output, whose TOC anchor is 0x2000.
struct calc_env {
  // Declared first so that it is destroyed last: the destructor body closes both objects before
  // the directory holding their files goes away.
  vktest::scratch_dir dir;
  xtest::opened* in = nullptr;
  xtest::opened* out = nullptr;
  asection* sec = nullptr;
  asection* osec = nullptr;
  // The hashes vector holds pointers into this one, so it must not be resized once entry() has
  // been called.
  std::vector<xcoff_link_hash_entry> entries;
  std::vector<xcoff_link_hash_entry*> hashes;

  explicit calc_env(bool is64) {
    builder b;
    b.is64 = is64;
    b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x20, 0), 0, {}, {}},
                  {".data", STYP_DATA, 0x300, std::vector<uint8_t>(0x20, 0), 0, {}, {}}};
    // Each symbol brings one auxiliary entry, so four symbols take up eight raw symbol indexes.
    // That is why eight link entries are prepared below, and why a test may use any index from 0
    // to 7.
    for (const char* n : {"sym0", "sym1", "sym2", "sym3"})
      b.add({n, 0x300, 2, 0, C_EXT, {b.csect_aux(4, XTY_SD, XMC_RW)}});
    // Both objects come from the same bytes. They differ only in the role given to them below,
    // where the section of one is placed in the section of the other.
    xtest::write(dir.file("in.o"), b.bytes());
    xtest::write(dir.file("out.o"), b.bytes());
    in = new xtest::opened(dir.file("in.o"));
    out = new xtest::opened(dir.file("out.o"));
    sec = xtest::section_named(in->abfd, ".data");
    osec = xtest::section_named(out->abfd, ".data");
    // The output address of the input section is the sum of these two placements, 0x1300 + 0x40 =
    // 0x1340. The expected pc-relative results and the TOC entry case depend on it.
    osec->vma = 0x1300;
    sec->output_section = osec;
    sec->output_offset = 0x40;
    xcoff_data(out->abfd)->toc = 0x2000;
    entries.resize(8);
    hashes.assign(8, nullptr);
    // The names have static storage because the entries keep only a pointer to them. They appear
    // in the expected messages, for instance e1 and e3.
    static const char* const names[] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = xcoff_link_hash_entry{};
      entries[i].root.root.string = names[i];
    }
  }
  ~calc_env() {
    delete in;
    delete out;
  }
  // Gives raw symbol index I a link entry.
  xcoff_link_hash_entry* entry(uint32_t i) {
    // Until this is called for an index, its slot stays null, which stands for a symbol without a
    // link entry. The table is attached to the input object only here, so cases run before the
    // first call see no entries from this environment.
    hashes[i] = &entries[i];
    xcoff_data(in->abfd)->symbol_hashes = hashes.data();
    return &entries[i];
  }
};

// One call of a calculator and its outcome. A symndx of -1 means the relocation has no symbol,
// result counts only when ok is true, and a null message means that nothing may be reported.
struct calc_case {
  const char* what;
  uint16_t type;
  int64_t symndx;
  kam_vma val, addend;
  bool ok;
  kam_vma result;
  const char* message;
};

// Runs the calculator for the case's type and checks its return value, its result and the exact
// text reported. The calculator table is indexed by type without a bounds check, so a case must
// use a type the table covers. The error code is left as the calculator set it, for the caller to
// inspect.
void run_calc(calc_env& env, const xcoff_reloc_calculator* table,
              const reloc_howto_type* howtos, const calc_case& c) {
  SCOPED_TRACE(c.what);
  internal_reloc rel{};
  rel.r_type = c.type;
  rel.r_symndx = static_cast<uint64_t>(c.symndx);
  rel.r_vaddr = 0x310;
  // A copy is passed because some calculators change the masks or the pc-relative flag of the row
  // they are given, and the shared table must stay as it is. Types from 50 up would lie past the
  // last row, so they fall back to row 0.
  reloc_howto_type howto = howtos[c.type < 50 ? c.type : 0];
  // A marker that shows whether the calculator wrote a result. The R_REF case expects it back
  // unchanged together with success.
  kam_vma result = 0xdead;
  objtest::reporter_capture cap;
  // Cleared first, so that an error code found after the call must come from this calculator and
  // not from an earlier case.
  kam_set_error(KAM_E_OK);
  bool ok = table[c.type](env.in->abfd, env.sec, env.out->abfd, &rel, nullptr, &howto, c.val,
                          c.addend, &result, nullptr, nullptr);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(cap.text, c.message ? std::string(c.message) : std::string());
}

TEST_F(XcoffHowto, Calculators) {
  calc_env env(false);
  ASSERT_NE(env.in->abfd, nullptr);
  const std::string in = env.dir.file("in.o");
  // These run before any link entry exists. The pc-relative cases give 0x1010 + 0x300 - 0x1340,
  // which is -0x30 wrapped to an unsigned value. The TOC case gives 0x2010 - 0x2000 = 0x10 and
  // ignores the addend 0x99. The upper half is rounded to allow for a signed lower half: 0x18000 +
  // 0x8000 shifted right by 16 is 2, while 0x17fff gives 1. A missing symbol fails without a
  // message.
  const calc_case plain[] = {
      {"pos", 0x00, 0, 0x1000, 0x10, true, 0x1010, nullptr},
      {"rl", 0x0c, 0, 0x1000, 0x10, true, 0x1010, nullptr},
      {"rla", 0x0d, 0, 0x1000, 0x10, true, 0x1010, nullptr},
      {"neg", 0x01, 0, 0x1000, 0x10, true, 0 - kam_vma{0x1010}, nullptr},
      // The section's own address minus its output address.
      {"rel", 0x02, 0, 0x1000, 0x10, true, kam_vma{0x1010 + 0x300} - 0x1340, nullptr},
      {"crel", 0x17, 0, 0x1000, 0x10, true, kam_vma{0x1010 + 0x300} - 0x1340, nullptr},
      {"ba", 0x08, 0, 0x1000, 0x10, true, 0x1010, nullptr},
      {"cai", 0x16, 0, 0x1000, 0x10, true, 0x1010, nullptr},
      {"ref", 0x0f, 0, 0x1000, 0x10, true, 0xdead, nullptr},
      {"toc", 0x03, 0, 0x2010, 0x99, true, 0x10, nullptr},
      {"tocu 0x18000", 0x30, 0, 0x2000 + 0x18000, 0, true, 2, nullptr},
      {"tocu 0x17fff", 0x30, 0, 0x2000 + 0x17fff, 0, true, 1, nullptr},
      {"tocl -4", 0x31, 0, 0x2000 - 4, 0, true, 0xfffc, nullptr},
      {"toc without symbol", 0x03, -1, 0x2010, 0, false, 0, nullptr},
      {"tlsml without entry", 0x25, 0, 0x10, 0x10, true, 0, nullptr},
      {"tls without symbol", 0x20, -1, 0x10, 0x10, false, 0, nullptr},
  };
  for (const auto& c : plain) run_calc(env, xcoff_reloc_calculators, xcoff_howto_table, c);
  // Having a row does not make a type supported: 0x14 has the named row R_RRTBI, and index 0x1c
  // holds a size variant of type 0x08, yet both are refused as relocation types.
  for (uint16_t t : {0x07, 0x09, 0x14, 0x15, 0x1c, 0x1f, 0x26, 0x2f}) {
    // The type is printed in hex without padding, so 7 appears as 0x7 and 28 as 0x1c. The string
    // is a named variable because the cases below keep only a pointer to its characters.
    const std::string msg = in + ": unsupported relocation type " +
                            (t < 16 ? "0x" + std::string(1, "0123456789abcdef"[t])
                                    : "0x" + std::string(1, "0123456789abcdef"[t >> 4]) +
                                          "0123456789abcdef"[t & 15]) +
                            "\n";
    run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
             {"unsupported", t, 0, 1, 1, false, 0, msg.c_str()});
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
    run_calc(env, xcoff64_reloc_calculators, xcoff64_howto_table,
             {"unsupported 64", t, 0, 1, 1, false, 0, msg.c_str()});
  }

  // TOC relocations through link entries.
  xcoff_link_hash_entry* td = env.entry(0);
  // A symbol of class XMC_TD lies in the TOC itself, so its own value is measured from the anchor:
  // 0x2020 - 0x2000 = 0x20.
  td->storage_class = XMC_TD;
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"toc of a TD symbol uses its value", 0x03, 0, 0x2020, 0, true, 0x20, nullptr});
  xcoff_link_hash_entry* bare = env.entry(1);
  // For an ordinary data symbol the relocation needs a TOC entry that holds its address. This link
  // entry names no TOC section, so the calculator must fail and name the symbol.
  bare->storage_class = XMC_RW;
  const std::string no_toc = in + ": TOC reloc at 0x310 to symbol `e1' with no TOC entry\n";
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"toc without entry", 0x03, 1, 0x2020, 0, false, 0, no_toc.c_str()});
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  xcoff_link_hash_entry* with = env.entry(2);
  with->storage_class = XMC_RW;
  // With a TOC section set, the address of the entry replaces the symbol's value, so 0x9999 plays
  // no part. The result is 0x1340 - 0x2000, which is -0xcc0 wrapped to an unsigned value.
  with->toc_section = env.sec;  // placed at 0x1340
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"toc entry's address", 0x03, 2, 0x9999, 0, true, kam_vma{0x1340} - 0x2000, nullptr});

  // TLS relocations.
  xcoff_link_hash_entry* tls = env.entry(3);
  // With a thread-local class, the general and initial-exec kinds give value plus addend, 0x100 +
  // 8 = 0x108. The two module kinds succeed with 0.
  tls->storage_class = XMC_TL;
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls", 0x20, 3, 0x100, 8, true, 0x108, nullptr});
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls_ie", 0x21, 3, 0x100, 8, true, 0x108, nullptr});
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tlsm", 0x24, 3, 0x100, 8, true, 0, nullptr});
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tlsml", 0x25, 3, 0x100, 8, true, 0, nullptr});
  // The number in brackets is the storage class of e1, XMC_RW, set above. The text ends in two
  // newlines, and the comparison is exact.
  const std::string non_tls = in + ": TLS relocation at 0x310 over non-TLS symbol e1 (0x5)\n\n";
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls over data", 0x20, 1, 0x100, 8, false, 0, non_tls.c_str()});
  // The same symbol that was refused for type 0x20 is accepted here. This kind gives 0 for a
  // missing entry, a thread-local symbol and a data symbol alike.
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tlsml over data", 0x25, 1, 0x100, 8, true, 0, nullptr});
  // The flags are assigned, not added, so each step below tests just the state it names. The local
  // kinds, 0x22 and 0x23, need a symbol defined in this link: an imported one is refused, and so
  // is one defined only by a shared object, with the same message. Adding xlh_defined makes it
  // acceptable again.
  tls->flags = xlh_imported;
  const std::string imported = in + ": TLS local relocation at 0x310 over imported symbol e3\n\n";
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls_le imported", 0x23, 3, 0x100, 8, false, 0, imported.c_str()});
  tls->flags = xlh_defined_shared;
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls_ld from a shared object", 0x22, 3, 0x100, 8, false, 0, imported.c_str()});
  tls->flags = xlh_defined_shared | xlh_defined;
  run_calc(env, xcoff_reloc_calculators, xcoff_howto_table,
           {"tls_ld defined here too", 0x22, 3, 0x100, 8, true, 0x108, nullptr});
  run_calc(env, xcoff64_reloc_calculators, xcoff64_howto_table,
           {"tls_ie 64", 0x21, 3, 0x100, 8, true, 0x108, nullptr});
}

TEST_F(XcoffHowto, CalculatorsAdjustTheirRowCopy) {
  calc_env env(false);
  internal_reloc rel{};
  rel.r_type = 0x17;
  // The calculators are called directly here because run_calc keeps its copy of the row to itself,
  // and this test needs to see what was changed in it.
  reloc_howto_type h = xcoff_howto_table[0x17];
  kam_vma r;
  ASSERT_TRUE(xcoff_calc_reloc_crel(env.in->abfd, env.sec, env.out->abfd, &rel, nullptr, &h, 0,
                                    0, &r, nullptr, nullptr));
  EXPECT_TRUE(h.pc_based);
  // The mask loses its two low bits, which a branch instruction uses for flags and not for the
  // target address.
  EXPECT_EQ(h.read_mask, 0xfffcu);
  EXPECT_EQ(h.write_mask, 0xfffcu);
  h = xcoff_howto_table[0x02];
  // The table row is already pc-relative, so the flag is cleared first. Otherwise the check after
  // the call would pass even if the calculator never set it.
  h.pc_based = false;
  ASSERT_TRUE(xcoff_calc_reloc_rel(env.in->abfd, env.sec, env.out->abfd, &rel, nullptr, &h, 0, 0,
                                   &r, nullptr, nullptr));
  EXPECT_TRUE(h.pc_based);
  h = xcoff_howto_table[0x16];
  ASSERT_TRUE(xcoff_calc_reloc_ba(env.in->abfd, env.sec, env.out->abfd, &rel, nullptr, &h, 0, 0,
                                  &r, nullptr, nullptr));
  EXPECT_EQ(h.read_mask, 0xfffcu);
  EXPECT_EQ(h.write_mask, 0xfffcu);
  // An absolute branch gets the same narrowed masks but must not become pc-relative.
  EXPECT_FALSE(h.pc_based);
}

TEST_F(XcoffHowto, OverflowCheckers) {
  // The checkers take the input object as an argument, so one object of each word size is needed.
  // The contents of their sections do not matter here.
  calc_env env32(false);
  calc_env env64(true);
  reloc_howto_type f16 = xcoff_howto_table[0x03];  // 16 bits, field
  // With the whole 16-bit field readable, the contents given in a case enter the sum unmasked.
  f16.read_mask = 0xffff;
  reloc_howto_type tocu = xcoff_howto_table[0x30];
  const reloc_howto_type& pos = xcoff_howto_table[0x00];
  const reloc_howto_type& br = xcoff_howto_table[0x0a];
  reloc_howto_type u16 = f16;
  u16.overflow_rule = complain_as_unsigned;
  // A 16-bit field takes signed and unsigned values, from -0x8000 to 0xffff. The value 0xffff8000
  // is refused because its upper 32 bits are clear, so it is not a sign-extended -0x8000. Old
  // contents count too: 0x8000 + 0x8000 = 0x10000 does not fit. R_TOCU is judged after its shift,
  // so 0x7fff0000 becomes 0x7fff and fits, while 0x1ffff0000 becomes 0x1ffff and does not. A
  // signed 26-bit branch reaches from -0x2000000 up to 0x1fffffc.
  const struct {
    const char* what;
    bool is64;
    const reloc_howto_type* h;
    complain_overflow rule;
    kam_vma contents, value;
    bool overflow;
  } cases[] = {
      {"field -0x8000", false, &f16, complain_as_field, 0, 0 - kam_vma{0x8000}, false},
      {"field 0xffff", false, &f16, complain_as_field, 0, 0xffff, false},
      {"field 0x10000", false, &f16, complain_as_field, 0, 0x10000, true},
      {"field 0xffff8000", false, &f16, complain_as_field, 0, 0xffff8000, true},
      {"field sum carries", false, &f16, complain_as_field, 0x8000, 0x8000, true},
      {"field sum fits", false, &f16, complain_as_field, 0x10, 0x10, false},
      {"field tocu", false, &tocu, complain_as_field, 0, 0x7fff0000, false},
      {"field tocu high", false, &tocu, complain_as_field, 0, 0x1ffff0000, true},
      {"pos full word", false, &pos, complain_as_field, 0xffffffff, 0xffffffff, false},
      {"pos sign-extended", false, &pos, complain_as_field, 0, 0 - kam_vma{5}, false},
      {"pos past 32 bits", false, &pos, complain_as_field, 0, 0x100000000, true},
      {"br 0x1fffffc", false, &br, complain_as_signed, 0, 0x1fffffc, false},
      {"br 0x2000000", false, &br, complain_as_signed, 0, 0x2000000, true},
      {"br -0x2000000", false, &br, complain_as_signed, 0, 0 - kam_vma{0x2000000}, false},
      {"br -0x2000004", false, &br, complain_as_signed, 0, 0 - kam_vma{0x2000004}, true},
      {"br 64 -0x2000000", true, &br, complain_as_signed, 0, 0 - kam_vma{0x2000000}, false},
      {"br 64 far", true, &br, complain_as_signed, 0, 0x100000000, true},
      {"unsigned 0xffff", false, &u16, complain_as_unsigned, 0, 0xffff, false},
      {"unsigned 0x10000", false, &u16, complain_as_unsigned, 0, 0x10000, true},
      {"unsigned sum", false, &u16, complain_as_unsigned, 0x8000, 0x8000, true},
      {"ignore", false, &f16, complain_ignore, 0, ~kam_vma{0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kam* in = c.is64 ? env64.in->abfd : env32.in->abfd;
    // The checker is picked by the case's rule, not by the row's own field, so the two should
    // agree when a case is added.
    EXPECT_EQ(xcoff_overflow_checkers[c.rule](in, c.contents, c.value, c.h), c.overflow);
  }
  // The checker table is indexed by the overflow rule's numeric value. Pinning slots 0 and 3
  // catches a reordering of the table that would send a rule to the wrong checker.
  EXPECT_EQ(xcoff_overflow_checkers[0], xcoff_check_overflow_ignore);
  EXPECT_EQ(xcoff_overflow_checkers[3], xcoff_check_overflow_unsigned);
}

}  // namespace
