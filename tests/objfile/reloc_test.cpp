// Relocation kinds: the overflow rules, inserting values into fields of both
// byte orders (checked against llvm-mc's encodings of the same PowerPC
// instructions) and the table of relocation-code names.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/reloc.h"
#include "reloc_test_util.h"
#include "objfile/reloc_names.h"

namespace {

using namespace reloctest;

// ---------------------------------------------------------------------------
// A minimal file handle: a vector with data accessors of one byte order and
// a description with the wanted address size.

uint64_t be16(const void* p) {
  // The value is assembled from single bytes, so the result depends neither on the host's byte
  // order nor on the alignment of p.
  auto b = static_cast<const kam_byte*>(p);
  return (uint64_t{b[0]} << 8) | b[1];
}
uint64_t le16(const void* p) {
  auto b = static_cast<const kam_byte*>(p);
  return (uint64_t{b[1]} << 8) | b[0];
}
// The wider loads are built from two narrower ones. In big order the half at the lower address is
// the high one; the little-endian versions swap the two.
uint64_t be32(const void* p) { return (be16(p) << 16) | be16(static_cast<const kam_byte*>(p) + 2); }
uint64_t le32(const void* p) { return (le16(static_cast<const kam_byte*>(p) + 2) << 16) | le16(p); }
uint64_t be64(const void* p) { return (be32(p) << 32) | be32(static_cast<const kam_byte*>(p) + 4); }
uint64_t le64(const void* p) { return (le32(static_cast<const kam_byte*>(p) + 4) << 32) | le32(p); }
// Stores the low n bytes of v and drops anything above them. Byte i counts from the least
// significant end, so big order mirrors the index: 0x1234 with n = 2 puts 0x34 in b[1] and 0x12 in
// b[0].
void put(uint64_t v, void* p, int n, bool big) {
  auto b = static_cast<kam_byte*>(p);
  for (int i = 0; i < n; i++) b[big ? n - 1 - i : i] = static_cast<kam_byte>(v >> (8 * i));
}
void sbe16(uint64_t v, void* p) { put(v, p, 2, true); }
void sle16(uint64_t v, void* p) { put(v, p, 2, false); }
void sbe32(uint64_t v, void* p) { put(v, p, 4, true); }
void sle32(uint64_t v, void* p) { put(v, p, 4, false); }
void sbe64(uint64_t v, void* p) { put(v, p, 8, true); }
void sle64(uint64_t v, void* p) { put(v, p, 8, false); }

kam_format_vector make_vector(bool big) {
  // Value initialisation leaves every member not assigned below at its empty default. Only the 2,
  // 4 and 8 byte data accessors are filled in, so a test that needs another callback has to set it
  // here.
  kam_format_vector v{};
  v.name = big ? "test-big" : "test-little";
  v.data_endian = v.header_endian = big ? KAM_ENDIAN_BIG : KAM_ENDIAN_LITTLE;
  v.data_load16 = big ? be16 : le16;
  v.data_store16 = big ? sbe16 : sle16;
  v.data_load32 = big ? be32 : le32;
  v.data_store32 = big ? sbe32 : sle32;
  v.data_load64 = big ? be64 : le64;
  v.data_store64 = big ? sbe64 : sle64;
  return v;
}

// Handles keep pointers to these objects rather than copies, so they live at namespace scope and
// outlast any fake_file a test creates.
const kam_format_vector big_vector = make_vector(true);
const kam_format_vector little_vector = make_vector(false);

kam_cpu_desc make_cpu(uint32_t bits) {
  kam_cpu_desc d{};
  d.bits_per_word = d.bits_per_address = bits;
  d.bits_per_byte = 8;
  return d;
}
const kam_cpu_desc cpu32 = make_cpu(32);
const kam_cpu_desc cpu64 = make_cpu(64);

// Holds just the two pointers set by the constructor, the vector for byte order and the CPU
// description for address size. Any width other than 32 selects the 64-bit description.
struct fake_file {
  kam handle{};
  fake_file(bool big, uint32_t bits) {
    handle.target = big ? &big_vector : &little_vector;
    handle.cpu = bits == 32 ? &cpu32 : &cpu64;
  }
};

// ---------------------------------------------------------------------------
// Overflow rules at their boundaries.

struct overflow_case {
  complain_overflow rule;
  // The shift is the right shift applied to the value before it is measured against bit_size. The
  // address width decides where the sign bit of the value lies.
  uint32_t bit_size, shift, address_bits;
  uint64_t value;
  bool overflows;
};

// The 16-bit rows show how the rules differ. Signed accepts -0x8000 to 0x7fff, unsigned accepts 0
// to 0xffff, and the field rule accepts either reading: the bits above the field must be all zero
// or all one within the address width. So 0xffff8000 passes as a field at 32 bits, while
// 0xfffe0000 fails because its upper half is mixed.
TEST(RelocOverflow, RulesAtBoundaries) {
  // For the shifted rows, 0x1fffffc >> 2 is 0x7fffff, the largest signed 24-bit number, and
  // 0x2000000 >> 2 is 0x800000, one too many. On the negative side -0x2000000 gives -0x800000,
  // which still fits, and four bytes further gives -0x800001, which does not.
  const overflow_case cases[] = {
      {complain_as_signed, 16, 0, 32, 0x7fff, false},
      {complain_as_signed, 16, 0, 32, 0xffff8000, false},
      {complain_as_signed, 16, 0, 32, 0x8000, true},
      {complain_as_signed, 16, 0, 32, 0xffff7fff, true},
      {complain_as_signed, 16, 0, 64, 0xffffffffffff8000ull, false},
      {complain_as_signed, 16, 0, 64, 0xffff8000, true},  // positive in 64 bits
      {complain_as_field, 16, 0, 32, 0xffff, false},
      {complain_as_field, 16, 0, 32, 0xffff8000, false},
      {complain_as_field, 16, 0, 32, 0xffffffff, false},
      {complain_as_field, 16, 0, 32, 0x10000, true},
      {complain_as_field, 16, 0, 32, 0xfffe0000, true},
      {complain_as_unsigned, 16, 0, 32, 0xffff, false},
      {complain_as_unsigned, 16, 0, 32, 0x10000, true},
      {complain_as_unsigned, 16, 0, 32, 0xffffffff, true},
      {complain_ignore, 16, 0, 32, 0x123456789ull, false},
      {complain_as_signed, 0, 0, 32, 0xdeadbeef, false},  // bit size 0 never overflows
      {complain_as_field, 64, 0, 64, ~0ull, false},
      {complain_as_field, 64, 0, 64, 0x8000000000000000ull, false},
      // A 26-bit branch field with a right shift of 2 (REL24-like): the
      // reach is +-32 MiB.
      {complain_as_signed, 24, 2, 64, 0x1fffffc, false},
      {complain_as_signed, 24, 2, 64, 0x2000000, true},
      {complain_as_signed, 24, 2, 64, 0xfffffffffe000000ull, false},
      {complain_as_signed, 24, 2, 64, 0xfffffffffdfffffcull, true},
      // High half (value shift 16) of a 32-bit address.
      {complain_as_field, 16, 16, 32, 0xffff0000, false},
      {complain_as_unsigned, 16, 16, 64, 0x100000000ull, true},
      {complain_as_signed, 32, 0, 64, 0x7fffffff, false},
      {complain_as_signed, 32, 0, 64, 0x80000000, true},
  };
  for (const auto& c : cases) {
    // The trace names the failing row, since all rows share one expectation. std::hex comes last
    // so that only the value is printed in hexadecimal.
    SCOPED_TRACE(testing::Message() << "rule " << c.rule << " bits " << c.bit_size << " shift "
                                    << c.shift << " addr " << c.address_bits << " value 0x"
                                    << std::hex << c.value);
    EXPECT_EQ(kam_check_overflow(c.rule, c.bit_size, c.shift, c.address_bits, c.value),
              c.overflows ? kam_reloc_overflowed : kam_reloc_done);
  }
}

TEST(RelocOverflow, LowOnes) {
  EXPECT_EQ(kam_low_ones(0), 0u);
  EXPECT_EQ(kam_low_ones(1), 1u);
  EXPECT_EQ(kam_low_ones(16), 0xffffu);
  // The full width is an edge case of its own: shifting a 64-bit integer by 64 is undefined in
  // C++, so a plain (1 << n) - 1 would not do here.
  EXPECT_EQ(kam_low_ones(64), ~0ull);
}

// ---------------------------------------------------------------------------
// Inserting values, compared with llvm-mc's encodings.


struct listed_reloc {
  uint64_t offset;
  std::string type;
};

// The relocations of .text of OBJ, from "llvm-objdump -r".
std::vector<listed_reloc> text_relocs(const std::string& obj) {
  auto dump = vktest::run({"llvm-objdump", "-r", obj});
  // ASSERT macros need a function returning void, so a failure is only recorded here and parsing
  // goes on. The caller's check of the entry count stops the test if entries are lacking.
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::vector<listed_reloc> out;
  size_t pos = 0;
  // Entry lines start with a zero-padded hexadecimal offset, so a newline followed by 0 finds them
  // and passes over the titles and column headings.
  while ((pos = dump.out.find("\n0", pos)) != std::string::npos) {
    // Stepping over the newline puts pos on the first digit of the offset, and the next search
    // then starts inside this line and cannot find it again.
    pos++;
    const size_t eol = dump.out.find('\n', pos);
    const std::string line = dump.out.substr(pos, eol - pos);
    // A line has the columns offset, type and symbol, separated by runs of spaces. The type is the
    // second word; if nothing follows it, type_end is npos and substr takes the rest of the line.
    const size_t sp = line.find(' ');
    const size_t type_start = line.find_first_not_of(' ', sp);
    const size_t type_end = line.find(' ', type_start);
    out.push_back({std::stoull(line.substr(0, sp), nullptr, 16),
                   line.substr(type_start, type_end - type_start)});
  }
  return out;
}

// PowerPC field layouts as a backend describes them, by ELF name.

const reloc_howto_type* howto_named(const std::string& elf_name) {
  static const struct {
    const char* name;
    const reloc_howto_type* howto;
  } table[] = {
      {"R_PPC64_ADDR16_LO", &ppc_addr16_lo}, {"R_PPC64_ADDR16", &ppc_addr16},
      {"R_PPC64_ADDR16_HI", &ppc_addr16_hi}, {"R_PPC64_ADDR16_LO_DS", &ppc_addr16_lo_ds},
      {"R_PPC64_REL24", &ppc_rel24},         {"R_PPC64_REL14", &ppc_rel14},
      {"R_PPC64_ADDR64", &ppc_addr64},       {"R_PPC64_ADDR32", &ppc_addr32},
  };
  // The match is on the whole name, so R_PPC64_ADDR16 does not catch its _LO or _HI variants. An
  // unlisted type gives null, which the caller must check before using the result.
  for (const auto& row : table)
    if (elf_name == row.name) return row.howto;
  return nullptr;
}

// Both texts must assemble to the same length and the first must yield exactly one relocation,
// because the test pairs relocations with rows by index and compares the outputs byte for byte.
struct encoding_case {
  const char* with_reloc;   // the instruction with a relocated field
  const char* with_value;   // the same instruction with the value in place
  // This is the value before the field layout shifts and masks it. For branches it is the
  // displacement itself, not a target address.
  uint64_t value;           // the value the relocation inserts
};

// Each instruction is assembled twice: with a relocation against an
// undefined symbol (its field left zero, its offset and kind listed by
// llvm-objdump -r) and with the value written in; inserting the value
// through the relocation's field layout must give the second encoding.
TEST(RelocApply, FieldsMatchAssemblerEncodings) {
  if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-objdump"))
    GTEST_SKIP() << "llvm-mc or llvm-objdump not found";
  // The values are chosen to exercise the layouts. sym@l keeps 0x1234 of 0xabcd1234, and sym@h
  // takes 0x10028000 >> 16 = 0x1002 without rounding up for the set bit 15. The ld and std
  // displacements are multiples of 4, as the two low bits of that halfword belong to the opcode.
  // The branches sit at the ends of their reach.
  const encoding_case cases[] = {
      {"addi 3,3,sym@l", "addi 3,3,0x1234", 0xabcd1234},
      {"addi 3,3,sym", "addi 3,3,-32768", 0xffffffffffff8000ull},
      {"addi 3,3,sym", "addi 3,3,32767", 0x7fff},
      {"addis 4,2,sym@h", "addis 4,2,0x1002", 0x10028000},
      {"ld 5,sym@l(4)", "ld 5,0x7ff8(4)", 0x7ff8},
      {"std 5,sym@l(1)", "std 5,-16(1)", 0xfffffffffffffff0ull},
      {"b sym", "b .+0x1fffffc", 0x1fffffc},
      {"bl sym", "bl .-0x2000000", 0xfffffffffe000000ull},
      {"beq 0,sym", "beq 0, .+0x7ffc", 0x7ffc},
      {"bdnz sym", "bdnz .-0x8000", 0xffffffffffff8000ull},
      {".quad sym", ".quad 0x0123456789abcdef", 0x0123456789abcdefull},
      {".long sym", ".long 0xdeadbeef", 0xdeadbeef},
      {".short sym", ".short 0x1234", 0x1234},
  };
  vktest::scratch_dir dir;
  for (bool big : {true, false}) {
    const std::string triple =
        big ? "powerpc64-unknown-freebsd15.1" : "powerpc64le-unknown-freebsd15.1";
    // All rows go into one source per byte order, one per line, so relocation i in offset order
    // belongs to row i.
    std::string with_reloc, with_value;
    for (const auto& c : cases) {
      with_reloc += std::string(c.with_reloc) + "\n";
      with_value += std::string(c.with_value) + "\n";
    }
    const std::string reloc_obj = dir.file(big ? "rb.o" : "rl.o");
    const std::string value_obj = dir.file(big ? "vb.o" : "vl.o");
    auto r1 = vktest::assemble(triple, with_reloc, reloc_obj);
    ASSERT_EQ(r1.status, 0) << r1.err;
    auto r2 = vktest::assemble(triple, with_value, value_obj);
    ASSERT_EQ(r2.status, 0) << r2.err;
    std::vector<uint8_t> contents = text_bytes(reloc_obj);
    const std::vector<uint8_t> want = text_bytes(value_obj);
    const auto relocs = text_relocs(reloc_obj);
    // The pairing by index below holds only if each row produced one relocation; a missing or
    // extra one would shift all later rows.
    ASSERT_EQ(relocs.size(), std::size(cases));
    ASSERT_EQ(contents.size(), want.size());

    fake_file f(big, 64);
    for (size_t i = 0; i < relocs.size(); i++) {
      SCOPED_TRACE(testing::Message() << (big ? "big " : "little ") << cases[i].with_value
                                      << " " << relocs[i].type);
      const reloc_howto_type* howto = howto_named(relocs[i].type);
      ASSERT_NE(howto, nullptr);
      // The field must lie wholly inside the buffer, as the next call writes through a raw pointer
      // into it.
      ASSERT_LE(relocs[i].offset + howto->field_octets, contents.size());
      // The listed offset is that of the field, not of the instruction: for a 16-bit immediate it
      // is two bytes into the word in big order and zero in little order.
      EXPECT_EQ(_kam_relocate_contents(howto, &f.handle, cases[i].value,
                                       contents.data() + relocs[i].offset),
                kam_reloc_done);
    }
    // Comparing the whole section also shows damage outside the fields, such as changed opcode or
    // register bits.
    EXPECT_EQ(contents, want) << (big ? "big" : "little");
  }
}

TEST(RelocApply, OverflowStillWritesTruncatedValue) {
  for (bool big : {true, false}) {
    fake_file f(big, 64);
    // "addi 3,3,0" with a signed 16-bit field and the value 0x18000.
    uint8_t insn[4];
    put(0x38630000, insn, 4, big);
    // The immediate is the low half of the instruction word, which is stored last in big order and
    // first in little order.
    const int off = big ? 2 : 0;
    EXPECT_EQ(_kam_relocate_contents(&ppc_addr16, &f.handle, 0x18000, insn + off),
              kam_reloc_overflowed);
    // 0x18000 is cut to 0x8000 and stored although overflow was reported, and the upper half
    // 0x3863 stays as it was.
    EXPECT_EQ(big ? be32(insn) : le32(insn), 0x38638000u);
  }
}

TEST(RelocApply, InPlaceAddendAndRules) {
  fake_file f(true, 32);
  // A 16-bit field holding an in-place addend of -2 (0xfffe) plus 1 gives -1.
  const reloc_howto_type field16 =
      kam_howto(0, 2, 16, 0, 0, complain_as_field, false, true, false, 0xffff, 0xffff, "F16");
  uint8_t b[2] = {0xff, 0xfe};
  // 0xfffe + 1 is 0xffff, which needs no bit above the field, so the field rule accepts it.
  EXPECT_EQ(_kam_relocate_contents(&field16, &f.handle, 1, b), kam_reloc_done);
  EXPECT_EQ(be16(b), 0xffffu);
  // 0x7fff in place plus 0x7fff: a signed sum that carries into the sign.
  const reloc_howto_type signed16 =
      kam_howto(0, 2, 16, 0, 0, complain_as_signed, false, true, false, 0xffff, 0xffff, "S16");
  uint8_t c[2] = {0x7f, 0xff};
  // 0x7fff + 0x7fff is 0xfffe. It fits in 16 bits, but two positive numbers have given a negative
  // one, so the signed rule reports it and the sum is still written.
  EXPECT_EQ(_kam_relocate_contents(&signed16, &f.handle, 0x7fff, c), kam_reloc_overflowed);
  EXPECT_EQ(be16(c), 0xfffeu);
  // Unsigned: the in-place part counts towards the sum.
  const reloc_howto_type unsigned16 =
      kam_howto(0, 2, 16, 0, 0, complain_as_unsigned, false, true, false, 0xffff, 0xffff, "U16");
  uint8_t d[2] = {0x80, 0x00};
  // Each 0x8000 fits alone, but the sum 0x10000 needs a 17th bit. The next case, 0x7fff + 0x8000 =
  // 0xffff, is the largest sum that passes.
  EXPECT_EQ(_kam_relocate_contents(&unsigned16, &f.handle, 0x8000, d), kam_reloc_overflowed);
  uint8_t e[2] = {0x7f, 0xff};
  EXPECT_EQ(_kam_relocate_contents(&unsigned16, &f.handle, 0x8000, e), kam_reloc_done);
  EXPECT_EQ(be16(e), 0xffffu);
  // A negated kind stores minus the value; 24-bit fields follow the data order.
  const reloc_howto_type neg24 =
      kam_howto(0, 3, 24, 0, 0, complain_ignore, false, false, false, 0, 0xffffff, "N24", nullptr,
                true);
  uint8_t g[3] = {0, 0, 0};
  // Minus 2 in 24 bits is 0xfffffe, stored in big order as ff ff fe.
  EXPECT_EQ(_kam_relocate_contents(&neg24, &f.handle, 2, g), kam_reloc_done);
  EXPECT_EQ(g[0], 0xff);
  EXPECT_EQ(g[2], 0xfe);
  fake_file lf(false, 32);
  uint8_t h[3] = {0, 0, 0};
  const reloc_howto_type r24 =
      kam_howto(0, 3, 24, 0, 0, complain_ignore, false, false, false, 0, 0xffffff, "R24");
  // The same field size through a little-endian handle puts the low byte 0x56 first, which shows
  // that the order comes from the handle and not from the howto.
  EXPECT_EQ(_kam_relocate_contents(&r24, &lf.handle, 0x123456, h), kam_reloc_done);
  EXPECT_EQ(h[0], 0x56);
  EXPECT_EQ(h[2], 0x12);
}

// ---------------------------------------------------------------------------
// Relocation-code names.

TEST(RelocNames, FixedRows) {
  // The literal numbers pin the position of rows across the table, so inserting or removing a row
  // in the middle makes the later checks fail.
  EXPECT_STREQ(kam_reloc_code_text(0), "@@uninitialized@@");
  EXPECT_STREQ(kam_reloc_code_text(1), "KAM_RELOC_64");
  EXPECT_STREQ(kam_reloc_code_text(38), "KAM_RELOC_SIZE64");
  EXPECT_STREQ(kam_reloc_code_text(72), "KAM_RELOC_NONE");
  EXPECT_STREQ(kam_reloc_code_text(197), "KAM_RELOC_HI16");
  EXPECT_STREQ(kam_reloc_code_text(442), "KAM_RELOC_PPC_B26");
  EXPECT_STREQ(kam_reloc_code_text(KAM_RELOC_PPC64_ADDR16_DS), "KAM_RELOC_PPC64_ADDR16_DS");
  EXPECT_STREQ(kam_reloc_code_text(608), "KAM_RELOC_PPC64_TLS_PCREL");
  EXPECT_STREQ(kam_reloc_code_text(610), "KAM_RELOC_CTOR");
  EXPECT_STREQ(kam_reloc_code_text(1522), "KAM_RELOC_VTABLE_INHERIT");
  EXPECT_STREQ(kam_reloc_code_text(1767), "KAM_RELOC_RELC");
  EXPECT_STREQ(kam_reloc_code_text(2532), "@@overflow: KAM_RELOC_UNUSED@@");
  // 2532 is the last code with a text. The first one past it and the largest 32-bit number must
  // both give null instead of reading beyond the table.
  EXPECT_EQ(kam_reloc_code_text(2533), nullptr);
  EXPECT_EQ(kam_reloc_code_text(0xffffffffu), nullptr);
}

TEST(RelocNames, EveryRowFollowsThePattern) {
  std::set<std::string> seen;
  // Code 0 and the closing KAM_RELOC_UNUSED row are left out because their texts are @@ markers
  // without the usual prefix.
  for (kam_reloc_code c = 1; c < KAM_RELOC_UNUSED; c++) {
    // Building a std::string needs a non-null pointer, so every code in this range must have a
    // row.
    const std::string name = kam_reloc_code_text(c);
    const char* prefix = c >= 926 && c <= 945 ? "KAM_ARELOC_BFIN_" : "KAM_RELOC_";
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << c << " " << name;
    // insert reports false in second when the name is already present, so a row repeated under two
    // codes is caught.
    EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
  }
}

TEST(RelocHowto, ConstantHowtos) {
  EXPECT_EQ(kam_ctor_howto.field_octets, 4u);
  EXPECT_EQ(kam_ctor_howto.bit_size, 32u);
  EXPECT_EQ(kam_ctor_howto.pc_from_field, 1u);
  EXPECT_EQ(kam_ctor_howto.write_mask, 0xffffffffu);
  EXPECT_STREQ(kam_ctor_howto.display_name, "VRT32");
  // An empty write mask means that this howto selects no bits of a field to change.
  EXPECT_EQ(kam_empty_howto.write_mask, 0u);
  EXPECT_STREQ(kam_empty_howto.display_name, "unused");

  fake_file f32(true, 32), f64(true, 64);
  // The addresses are compared, so the lookup has to return the shared object itself and not an
  // equal copy.
  EXPECT_EQ(_kam_ctor_only_howto_for_code(&f32.handle, KAM_RELOC_CTOR), &kam_ctor_howto);
  // The constructor howto describes a 4-byte field, so it is offered only for 32-bit addresses; a
  // 64-bit handle gets null, and so does any other code tried here.
  EXPECT_EQ(_kam_ctor_only_howto_for_code(&f64.handle, KAM_RELOC_CTOR), nullptr);
  EXPECT_EQ(_kam_ctor_only_howto_for_code(&f32.handle, KAM_RELOC_32), nullptr);
}

}  // namespace
