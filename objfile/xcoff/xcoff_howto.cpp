// XCOFF relocation kinds: the two tables of rows, the rule from a type and
// size byte to a row, the lookup by generic code, the value calculators and
// the overflow checkers.

#include <strings.h>

#include <initializer_list>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/reloc_names.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Takes a relocation entry to the row that describes its field, to the value the field should
// receive and to a verdict on whether that value fits. Rows come out of two 50-entry tables, the
// 64-bit one derived from the 32-bit one at compile time. The calculators share one signature and
// answer through a bool and *relocation; some also change the howto they are given, so they need a
// writable copy of the row. Those for TOC and TLS look up link entries stored while the input's
// symbols were read, so that reading comes first. A checker returns true for overflow.
constexpr uint64_t kAll64 = ~uint64_t{0};

// A row's type and its name, spelled from the type's constant (with the
// width of its field where the type has several).
#define NAMED(type) type, #type
// The literals join at compile time, so NAMED_WIDTH(R_BA, 26) yields the type R_BA and the name
// "R_BA_26". The width here shapes just the name; the row's bit count is a separate argument to
// keep in step.
#define NAMED_WIDTH(type, width) type, #type "_" #width

// src selects the old contents that take part in the sum and dst the bits that are rewritten. A
// src of 0, as in the R_TOC row, makes the overflow checkers see an old value of 0.
constexpr reloc_howto_type row(uint32_t type, const char* name, uint32_t octets, uint32_t bits,
                               uint32_t shift, complain_overflow rule, bool pcrel, uint64_t src,
                               uint64_t dst, bool negate = false) {
  return kam_howto(type, octets, bits, shift, 0, rule, pcrel, true, false, src, dst, name,
                   nullptr, negate);
}

// Fills an index that has no type. The NULL name makes by_name pass over it, the zero write mask
// exempts it from the width test in row_for, and the calculator tables hold the unsupported entry
// at the same index.
constexpr reloc_howto_type empty_row(uint32_t type) {
  return kam_howto(type, 1, 0, 0, 0, complain_ignore, false, false, false, 0, 0, nullptr);
}

// Both masks are 0, so nothing in the section is read or changed, and row_for accepts the row
// whatever width the size byte gives.
constexpr reloc_howto_type ref_row(uint32_t type, const char* name) {
  return kam_howto(type, 1, 1, 0, 0, complain_ignore, false, false, false, 0, 0, name);
}

constexpr complain_overflow kFld = complain_as_field;
constexpr complain_overflow kSgn = complain_as_signed;
constexpr uint64_t kAll32 = 0xffffffff;

// The rows of the narrower fields, at indices no type uses.
enum : unsigned {
  // The two tables place these rows differently: 0x1c is the 16-bit R_BA in the 32-bit table and
  // the 32-bit R_POS in the 64-bit one, so a ROW32 constant must not index the 64-bit table.
  ROW32_BA_16 = 0x1c,
  ROW32_RBR_16 = 0x1d,
  ROW32_RBA_16 = 0x1e,
  ROW64_POS_32 = 0x1c,
  ROW64_BA_16 = 0x1d,
  ROW64_RBR_16 = 0x1e,
  ROW64_RBA_16 = 0x1f,
  ROW64_NEG_32 = 0x26,
};

// The 32-bit table; a row's index is its type but for the narrower fields.
constexpr reloc_howto_type k32[50] = {
    row(NAMED(R_POS), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_NEG), 4, 32, 0, kFld, false, kAll32, kAll32, true),
    row(NAMED(R_REL), 4, 32, 0, kSgn, true, kAll32, kAll32),
    row(NAMED(R_TOC), 2, 16, 0, kFld, false, 0, 0xffff),
    row(NAMED(R_TRL), 2, 16, 0, kFld, false, 0, 0xffff),
    row(NAMED(R_GL), 2, 16, 0, kFld, false, 0, 0xffff),
    row(NAMED(R_TCL), 2, 16, 0, kFld, false, 0, 0xffff),
    empty_row(0x07),
    row(NAMED_WIDTH(R_BA, 26), 4, 26, 0, kFld, false, 0x3fffffc, 0x3fffffc),
    empty_row(0x09),
    row(NAMED(R_BR), 4, 26, 0, kSgn, true, 0x3fffffc, 0x3fffffc),
    empty_row(0x0b),
    row(NAMED(R_RL), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_RLA), 4, 32, 0, kFld, false, kAll32, kAll32),
    empty_row(0x0e),
    ref_row(NAMED(R_REF)),
    empty_row(0x10),
    empty_row(0x11),
    empty_row(0x12),
    row(NAMED(R_TRLA), 2, 16, 0, kFld, false, 0, 0xffff),
    row(NAMED(R_RRTBI), 4, 32, 1, kFld, false, kAll32, kAll32),
    row(NAMED(R_RRTBA), 4, 32, 1, kFld, false, kAll32, kAll32),
    row(NAMED(R_CAI), 2, 16, 0, kFld, false, 0xffff, 0xffff),
    row(NAMED(R_CREL), 2, 16, 0, kFld, false, 0xffff, 0xffff),
    row(NAMED(R_RBA), 4, 26, 0, kFld, false, 0x3fffffc, 0x3fffffc),
    row(NAMED(R_RBAC), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED_WIDTH(R_RBR, 26), 4, 26, 0, kSgn, false, 0x3fffffc, 0x3fffffc),
    row(NAMED(R_RBRC), 2, 16, 0, kFld, false, 0xffff, 0xffff),
    row(NAMED_WIDTH(R_BA, 16), 2, 16, 0, kFld, false, 0xfffc, 0xfffc),   // ROW32_BA_16
    row(NAMED_WIDTH(R_RBR, 16), 2, 16, 0, kSgn, true, 0xfffc, 0xfffc),   // ROW32_RBR_16
    row(NAMED_WIDTH(R_RBA, 16), 2, 16, 0, kSgn, false, 0xffff, 0xffff),  // ROW32_RBA_16
    empty_row(0x1f),
    row(NAMED(R_TLS), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_TLS_IE), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_TLS_LD), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_TLS_LE), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_TLSM), 4, 32, 0, kFld, false, kAll32, kAll32),
    row(NAMED(R_TLSML), 4, 32, 0, kFld, false, kAll32, kAll32),
    empty_row(0x26),
    empty_row(0x27),
    empty_row(0x28),
    empty_row(0x29),
    empty_row(0x2a),
    empty_row(0x2b),
    empty_row(0x2c),
    empty_row(0x2d),
    empty_row(0x2e),
    empty_row(0x2f),
    row(NAMED(R_TOCU), 2, 16, 16, kFld, false, 0, 0xffff),
    row(NAMED(R_TOCL), 2, 16, 0, complain_ignore, false, 0, 0xffff),
};

// The 64-bit table: the 32-bit one with 64-bit words, and the 32-bit
// forms of R_POS and R_NEG among the narrower fields.
constexpr auto make64() {
  // The struct is there because a function cannot return a bare array.
  struct table {
    reloc_howto_type rows[50];
  } t{};
  // The copy also brings over the narrow rows at 0x1c to 0x1e, which mean something else here; the
  // assignments further down replace them.
  for (int i = 0; i < 50; ++i) t.rows[i] = k32[i];
  // Changes the width, octet count and masks and leaves the rest as copied, so R_REL keeps its
  // signed rule and R_NEG its negate flag.
  auto wide = [](reloc_howto_type& r) {
    r.field_octets = 8;
    r.bit_size = 64;
    r.read_mask = kAll64;
    r.write_mask = kAll64;
  };
  // In this table by_name finds "R_POS_64" and "R_POS_32" but nothing for plain "R_POS". R_NEG
  // keeps its short name for the 64-bit row.
  t.rows[R_POS].display_name = "R_POS_64";
  for (int i : {R_POS, R_NEG, R_REL, R_RL, R_RLA, R_TLS, R_TLS_IE, R_TLS_LD, R_TLS_LE, R_TLSM,
                R_TLSML})
    wide(t.rows[i]);
  // The 32-bit row has a read mask of 0; here the old 16 bits of the field count.
  t.rows[R_TRLA].read_mask = 0xffff;
  t.rows[ROW64_POS_32] = row(NAMED_WIDTH(R_POS, 32), 4, 32, 0, kFld, false, kAll32, kAll32);
  t.rows[ROW64_BA_16] = row(NAMED_WIDTH(R_BA, 16), 2, 16, 0, kFld, false, 0xfffc, 0xfffc);
  t.rows[ROW64_RBR_16] = row(NAMED_WIDTH(R_RBR, 16), 2, 16, 0, kSgn, true, 0xfffc, 0xfffc);
  t.rows[ROW64_RBA_16] = row(NAMED_WIDTH(R_RBA, 16), 2, 16, 0, kFld, false, 0xffff, 0xffff);
  t.rows[ROW64_NEG_32] = row(NAMED_WIDTH(R_NEG, 32), 4, 32, 0, kFld, false, kAll64, kAll64, true);
  return t;
}

constexpr auto k64 = make64();

// Bit length of a relocation's field from its size byte.
unsigned size_bits(const internal_reloc* rel, unsigned mask) { return (rel->r_size & mask) + 1u; }

// Starts at the row whose index is the type, then moves to a narrower row if the size byte asks
// for one. The result is NULL for a type past the table or a width that the chosen row does not
// have.
const reloc_howto_type* row_for(const reloc_howto_type* table, const internal_reloc* rel,
                                bool is64) {
  if (rel->r_type >= 50) return nullptr;
  // The low bits of the size byte hold the width less one, five bits of it in 32-bit files and six
  // in 64-bit ones. For example 0x8f & 0x1f is 15, a 16-bit field; the bits above the mask play no
  // part in the choice.
  const unsigned mask = is64 ? 0x3f : 0x1f;
  const unsigned low = rel->r_size & mask;
  const reloc_howto_type* h = &table[rel->r_type];
  if (!is64) {
    if (low == 15) {
      if (rel->r_type == R_BA) h = &table[ROW32_BA_16];
      else if (rel->r_type == R_RBR) h = &table[ROW32_RBR_16];
      else if (rel->r_type == R_RBA) h = &table[ROW32_RBA_16];
    }
  } else {
    // The plain R_POS and R_NEG rows are 64 bits wide here, so a width of 32 needs rows of its
    // own. In the 32-bit table that width is the plain row and needs no case.
    if (low == 31) {
      if (rel->r_type == R_POS) h = &table[ROW64_POS_32];
      else if (rel->r_type == R_NEG) h = &table[ROW64_NEG_32];
    } else if (low == 15) {
      if (rel->r_type == R_BA) h = &table[ROW64_BA_16];
      else if (rel->r_type == R_RBR) h = &table[ROW64_RBR_16];
      else if (rel->r_type == R_RBA) h = &table[ROW64_RBA_16];
    }
  }
  // An R_BR with size byte 15 asks for 16 bits, the row has 26, and the answer is NULL. Rows with
  // a zero write mask skip the test, so an unused type below 50 still gives a row, one without a
  // name.
  if (h->write_mask != 0 && h->bit_size != size_bits(rel, mask)) return nullptr;
  return h;
}

// Compares without regard to case and returns the first match; empty rows have a NULL name, which
// must not reach strcasecmp.
const reloc_howto_type* by_name(const reloc_howto_type* table, const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < 50; ++i)
    if (table[i].display_name != nullptr && strcasecmp(table[i].display_name, name) == 0)
      return &table[i];
  return nullptr;
}

// NULL means that the code has no row at this word size, as for KAM_RELOC_64 in the 32-bit table.
// Where the plain row has another width, the code goes to a narrow row by its index.
const reloc_howto_type* by_code(const reloc_howto_type* table, kam_reloc_code code, bool is64) {
  switch (code) {
    case KAM_RELOC_64:
      return is64 ? &table[R_POS] : nullptr;
    case KAM_RELOC_32:
    case KAM_RELOC_CTOR:
      return is64 ? &table[ROW64_POS_32] : &table[R_POS];
    case KAM_RELOC_NONE:
      return &table[R_REF];
    case KAM_RELOC_PPC_NEG:
      return &table[R_NEG];
    case KAM_RELOC_PPC_B26:
      return &table[R_BR];
    case KAM_RELOC_PPC_BA26:
      return &table[R_BA];
    case KAM_RELOC_PPC_B16:
      return &table[is64 ? ROW64_RBR_16 : ROW32_RBR_16];
    case KAM_RELOC_PPC_BA16:
      return &table[is64 ? ROW64_BA_16 : ROW32_BA_16];
    case KAM_RELOC_PPC_TOC16:
      return &table[R_TOC];
    case KAM_RELOC_PPC_TOC16_HI:
      return &table[R_TOCU];
    case KAM_RELOC_PPC_TOC16_LO:
      return &table[R_TOCL];
    default:
      break;
  }
  // Code number i maps to row R_TLS + i, so both lists must keep the order of rows 0x20 to 0x25.
  // The list for the other word size is not searched.
  const kam_reloc_code tls32[] = {KAM_RELOC_PPC_TLSGD, KAM_RELOC_PPC_TLSIE, KAM_RELOC_PPC_TLSLD,
                                  KAM_RELOC_PPC_TLSLE, KAM_RELOC_PPC_TLSM, KAM_RELOC_PPC_TLSML};
  const kam_reloc_code tls64[] = {KAM_RELOC_PPC64_TLSGD, KAM_RELOC_PPC64_TLSIE,
                                  KAM_RELOC_PPC64_TLSLD, KAM_RELOC_PPC64_TLSLE,
                                  KAM_RELOC_PPC64_TLSM,  KAM_RELOC_PPC64_TLSML};
  const kam_reloc_code* tls = is64 ? tls64 : tls32;
  for (int i = 0; i < 6; ++i)
    if (code == tls[i]) return &table[R_TLS + i];
  return nullptr;
}

// A section without an output section counts from base 0, which leaves its output_offset alone as
// the address.
kam_vma output_address(asection* sec) {
  kam_vma base = sec->output_section != nullptr ? sec->output_section->vma : 0;
  return base + sec->output_offset;
}

// The link entry of a relocation's symbol, or NULL.
xcoff_link_hash_entry* link_entry_of(kam* input, const internal_reloc* rel) {
  xcoff_object_data* d = xcoff_data(input);
  // The array is filled by xcoff_link_read_object_symbols and has entries just for symbols that
  // entered an XCOFF link table, so callers must expect NULL for a local symbol.
  if (d == nullptr || d->symbol_hashes == nullptr) return nullptr;
  if (rel->r_symndx >= d->raw_syment_count) return nullptr;
  return d->symbol_hashes[rel->r_symndx];
}

// Tests the sign of the low 32 bits, so an index of 0xffffffff reads as -1 and means no symbol,
// even where the field is wider.
bool has_symbol(const internal_reloc* rel) {
  return static_cast<int32_t>(static_cast<uint32_t>(rel->r_symndx)) >= 0;
}

}  // namespace

// The rows are listed singly because an array cannot be initialised from another array. With
// constinit the table is ready before any run-time initialiser that might use it.
constinit const reloc_howto_type xcoff_howto_table[50] = {
    k32[0],  k32[1],  k32[2],  k32[3],  k32[4],  k32[5],  k32[6],  k32[7],  k32[8],  k32[9],
    k32[10], k32[11], k32[12], k32[13], k32[14], k32[15], k32[16], k32[17], k32[18], k32[19],
    k32[20], k32[21], k32[22], k32[23], k32[24], k32[25], k32[26], k32[27], k32[28], k32[29],
    k32[30], k32[31], k32[32], k32[33], k32[34], k32[35], k32[36], k32[37], k32[38], k32[39],
    k32[40], k32[41], k32[42], k32[43], k32[44], k32[45], k32[46], k32[47], k32[48], k32[49],
};

#define R64(i) k64.rows[i]
constinit const reloc_howto_type xcoff64_howto_table[50] = {
    R64(0),  R64(1),  R64(2),  R64(3),  R64(4),  R64(5),  R64(6),  R64(7),  R64(8),  R64(9),
    R64(10), R64(11), R64(12), R64(13), R64(14), R64(15), R64(16), R64(17), R64(18), R64(19),
    R64(20), R64(21), R64(22), R64(23), R64(24), R64(25), R64(26), R64(27), R64(28), R64(29),
    R64(30), R64(31), R64(32), R64(33), R64(34), R64(35), R64(36), R64(37), R64(38), R64(39),
    R64(40), R64(41), R64(42), R64(43), R64(44), R64(45), R64(46), R64(47), R64(48), R64(49),
};
#undef R64

// This row and the next differ in the width of the field: 4 octets for a 32-bit address, 8 for a
// 64-bit one.
constinit const reloc_howto_type xcoff_loader_reloc_howto =
    row(NAMED(R_POS), 4, 32, 0, kFld, false, kAll32, kAll32);
constinit const reloc_howto_type xcoff64_loader_reloc_howto =
    row(NAMED(R_POS), 8, 64, 0, kFld, false, kAll64, kAll64);

const reloc_howto_type* xcoff_rtype2howto(const internal_reloc* rel) {
  return row_for(xcoff_howto_table, rel, false);
}
const reloc_howto_type* xcoff64_rtype2howto(const internal_reloc* rel) {
  return row_for(xcoff64_howto_table, rel, true);
}
const reloc_howto_type* xcoff_howto_for_reloc(kam*, asection*, const internal_reloc* rel) {
  return xcoff_rtype2howto(rel);
}
const reloc_howto_type* xcoff64_howto_for_reloc(kam*, asection*, const internal_reloc* rel) {
  return xcoff64_rtype2howto(rel);
}
const reloc_howto_type* xcoff_howto_for_code(kam*, kam_reloc_code code) {
  return by_code(xcoff_howto_table, code, false);
}
const reloc_howto_type* xcoff64_howto_for_code(kam*, kam_reloc_code code) {
  return by_code(xcoff64_howto_table, code, true);
}
const reloc_howto_type* xcoff_howto_by_name(kam*, const char* name) {
  return by_name(xcoff_howto_table, name);
}
const reloc_howto_type* xcoff64_howto_by_name(kam*, const char* name) {
  return by_name(xcoff64_howto_table, name);
}

// ---------------------------------------------------------------------------
// Calculators.

bool xcoff_calc_reloc_pos(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma val, kam_vma addend, kam_vma* relocation,
                          kam_byte*, kam_link_info*) {
  *relocation = val + addend;
  return true;
}

// The subtraction from 0 wraps in unsigned arithmetic and gives the two's complement: val 0x10 and
// addend 4 give -0x14.
bool xcoff_calc_reloc_neg(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma val, kam_vma addend, kam_vma* relocation,
                          kam_byte*, kam_link_info*) {
  *relocation = 0 - (val + addend);
  return true;
}

// Measures the target from the section's output address and adds back its input address. With vma
// 0x200, output address 0x1200, val 0x1500 and addend 0 the result is 0x1500 + 0x200 - 0x1200 =
// 0x500.
bool xcoff_calc_reloc_rel(kam*, asection* input_section, kam*, const internal_reloc*,
                          const internal_syment*, reloc_howto_type* howto, kam_vma val,
                          kam_vma addend, kam_vma* relocation, kam_byte*, kam_link_info*) {
  // Writes to the caller's howto. The rows in the tables are const, so a pointer straight into a
  // table must not be passed here.
  howto->pc_based = true;
  *relocation = val + addend + input_section->vma - output_address(input_section);
  return true;
}

bool xcoff_calc_reloc_crel(kam* input, asection* input_section, kam* output,
                           const internal_reloc* rel, const internal_syment* sym,
                           reloc_howto_type* howto, kam_vma val, kam_vma addend,
                           kam_vma* relocation, kam_byte* contents, kam_link_info* info) {
  howto->pc_based = true;
  // Takes the two lowest bits out of the field, 0xffff becoming 0xfffc, so that these bits of the
  // instruction keep their old value. The change has to be made on the caller's copy of the row.
  howto->read_mask &= ~uint64_t{3};
  howto->write_mask = howto->read_mask;
  return xcoff_calc_reloc_rel(input, input_section, output, rel, sym, howto, val, addend,
                              relocation, contents, info);
}

// An absolute value in a field without its two lowest bits. A mask of 0x3fffffc is left as it was,
// while the 0xffff of R_CAI shrinks to 0xfffc.
bool xcoff_calc_reloc_ba(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                         reloc_howto_type* howto, kam_vma val, kam_vma addend,
                         kam_vma* relocation, kam_byte*, kam_link_info*) {
  howto->read_mask &= ~uint64_t{3};
  howto->write_mask = howto->read_mask;
  *relocation = val + addend;
  return true;
}

// Leaves *relocation unset, so a caller that reads it after an R_REF must have given it a value
// beforehand.
bool xcoff_calc_reloc_ref(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*) {
  return true;
}

// Reports the type and fails, which stops an unused index or a kind without a calculator from
// being applied as if it were plain.
bool xcoff_calc_reloc_unsupported(kam* input, asection*, kam*, const internal_reloc* rel,
                                  const internal_syment*, reloc_howto_type*, kam_vma, kam_vma,
                                  kam_vma*, kam_byte*, kam_link_info*) {
  _kam_report_error("%pB: unsupported relocation type %#x", input,
                    static_cast<unsigned>(rel->r_type));
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Computes a distance from the output's TOC address. The addend is not used: for a symbol with a
// link entry, other than one of class XMC_TD, the value is replaced by the address of its TOC
// entry.
bool xcoff_calc_reloc_toc(kam* input, asection*, kam* output, const internal_reloc* rel,
                          const internal_syment*, reloc_howto_type*, kam_vma val, kam_vma,
                          kam_vma* relocation, kam_byte*, kam_link_info*) {
  if (!has_symbol(rel)) return false;
  xcoff_link_hash_entry* h = link_entry_of(input, rel);
  if (h != nullptr && h->storage_class != XMC_TD) {
    // toc_section is set when the symbol reader keeps a TOC csect for this name; without one there
    // is no slot to address.
    if (h->toc_section == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      _kam_report_error("%pB: TOC reloc at %#lx to symbol `%s' with no TOC entry", input,
                        static_cast<unsigned long>(rel->r_vaddr), h->root.root.string);
      return false;
    }
    KAM_ASSERT((h->flags & xlh_set_toc) == 0);
    val = output_address(h->toc_section);
  }
  xcoff_object_data* od = output != nullptr ? xcoff_data(output) : nullptr;
  kam_vma r = val - (od != nullptr ? od->toc : 0);
  // R_TOCU rounds so that the low half can be read as signed. For a distance of 0x18004 the upper
  // half is (0x18004 + 0x8000) >> 16 = 2 and R_TOCL gives 0x8004, that is -0x7ffc; 0x20000 -
  // 0x7ffc is 0x18004 again.
  if (rel->r_type == R_TOCU)
    r = static_cast<uint32_t>(static_cast<uint32_t>(r) + 0x8000u) >> 16;
  else if (rel->r_type == R_TOCL)
    r &= 0xffff;
  *relocation = r;
  return true;
}

// Needs the link entry because the checks depend on the symbol's class and on where it is defined.
// The symbol reader therefore enters even hidden XMC_TL and XMC_UL csects into the table.
bool xcoff_calc_reloc_tls(kam* input, asection*, kam*, const internal_reloc* rel,
                          const internal_syment*, reloc_howto_type*, kam_vma val, kam_vma addend,
                          kam_vma* relocation, kam_byte*, kam_link_info*) {
  if (!has_symbol(rel)) return false;
  // The stored value is 0 whatever the symbol is, so this comes before the lookup that would fail
  // for a symbol without an entry.
  if (rel->r_type == R_TLSML) {
    *relocation = 0;
    return true;
  }
  xcoff_link_hash_entry* h = link_entry_of(input, rel);
  if (h == nullptr) {
    // Every TLS relocation of a linked input names a global symbol.
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  if (h->storage_class != XMC_TL && h->storage_class != XMC_UL) {
    _kam_report_error("%pB: TLS relocation at 0x%lx over non-TLS symbol %s (0x%x)\n", input,
                      static_cast<unsigned long>(rel->r_vaddr), h->root.root.string,
                      static_cast<unsigned>(h->storage_class));
    return false;
  }
  // The two local models need the symbol in this module: one that just a shared object defines, or
  // one marked as imported, is refused.
  if ((rel->r_type == R_TLS_LD || rel->r_type == R_TLS_LE) &&
      (((h->flags & xlh_defined_shared) && !(h->flags & xlh_defined)) ||
       (h->flags & xlh_imported))) {
    _kam_report_error("%pB: TLS local relocation at 0x%lx over imported symbol %s\n", input,
                      static_cast<unsigned long>(rel->r_vaddr), h->root.root.string);
    return false;
  }
  *relocation = rel->r_type == R_TLSM ? 0 : val + addend;
  return true;
}

// The calculator of each row (by index, as the howto tables); the branch
// entries (R_BR, R_RBR) are the section relocator's branch calculators.
constinit const xcoff_reloc_calculator xcoff_reloc_calculators[50] = {
    xcoff_calc_reloc_pos, xcoff_calc_reloc_neg, xcoff_calc_reloc_rel,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_toc, xcoff_calc_reloc_toc,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_ba,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_br, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_pos, xcoff_calc_reloc_pos, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_ref, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_toc, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_ba, xcoff_calc_reloc_crel,
    xcoff_calc_reloc_ba, xcoff_calc_reloc_ba, xcoff_calc_reloc_br,
    xcoff_calc_reloc_ba, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_tls,
    xcoff_calc_reloc_tls, xcoff_calc_reloc_tls, xcoff_calc_reloc_tls,
    xcoff_calc_reloc_tls, xcoff_calc_reloc_tls, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_toc,
};

// Differs from the 32-bit table at R_BR and R_RBR. In both, the indices of the narrow rows hold
// the unsupported entry, so the choice must go by the relocation's type and not by the position of
// its row: a 16-bit R_BA uses the entry at R_BA.
constinit const xcoff_reloc_calculator xcoff64_reloc_calculators[50] = {
    xcoff_calc_reloc_pos, xcoff_calc_reloc_neg, xcoff_calc_reloc_rel,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_toc, xcoff_calc_reloc_toc,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_ba,
    xcoff_calc_reloc_unsupported, xcoff64_calc_reloc_br, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_pos, xcoff_calc_reloc_pos, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_ref, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_toc, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_ba, xcoff_calc_reloc_crel,
    xcoff_calc_reloc_ba, xcoff_calc_reloc_ba, xcoff64_calc_reloc_br,
    xcoff_calc_reloc_ba, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_tls,
    xcoff_calc_reloc_tls, xcoff_calc_reloc_tls, xcoff_calc_reloc_tls,
    xcoff_calc_reloc_tls, xcoff_calc_reloc_tls, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported, xcoff_calc_reloc_unsupported,
    xcoff_calc_reloc_toc, xcoff_calc_reloc_toc,
};

// ---------------------------------------------------------------------------
// Overflow checkers.

bool xcoff_check_overflow_ignore(kam*, kam_vma, kam_vma, const reloc_howto_type*) {
  return false;
}

// Accepts a value that fits the field either as signed or as unsigned, so 16 bits take -0x8000 up
// to 0xffff.
bool xcoff_check_overflow_field(kam* input, kam_vma contents, kam_vma value,
                                const reloc_howto_type* howto) {
  const uint64_t F = kam_low_ones(howto->bit_size);
  const uint64_t S = (F >> 1) + 1;
  const uint32_t rs = howto->value_shift;
  const uint32_t P = kam_file_bits_per_address(input);
  uint64_t a = value >> rs;
  uint64_t b = (contents & howto->read_mask) >> howto->bit_position;
  // Bits outside the field are allowed if they continue a negative number, with each bit from the
  // field's sign bit to bit 63 set. For 16 bits ...ffff8000 passes and becomes 0x8000, while
  // 0x18000 is an overflow.
  if (a & ~F) {
    if ((((S << rs) - 1) | value) != kAll64) return true;
    a &= F;
  }
  // A field that reaches the top bit of an address may wrap when the old contents are added, such
  // as a 32-bit R_POS in a 32-bit file.
  if (howto->bit_size + rs == P) return false;
  uint64_t sum = a + b;
  // A carry out of the field counts just when both operands have the same sign and the sum has the
  // other. 0xffff + 1 is -1 + 1 and passes; 0x8000 + 0x8000 overflows.
  if (sum < a || (sum & ~F) != 0) {
    if ((~(a ^ b)) & (a ^ sum) & S) return true;
  }
  return false;
}

// Checks the value by itself first, then its sum with the old contents, both as signed numbers cut
// to the address width.
bool xcoff_check_overflow_signed(kam* input, kam_vma contents, kam_vma value,
                                 const reloc_howto_type* howto) {
  const uint64_t F = kam_low_ones(howto->bit_size);
  const uint64_t S = (F >> 1) + 1;
  const uint32_t rs = howto->value_shift;
  const uint64_t M = kam_low_ones(kam_file_bits_per_address(input)) | F;
  uint64_t a = (value & M) >> rs;
  const uint64_t T = ~(F >> 1);
  // The bits from the sign bit upward must be all clear or all set. For 16 bits in a 32-bit file
  // 0x8000 fails and 0xffff8000 passes.
  if ((a & T) != 0 && (a & T) != ((M >> rs) & T)) return true;
  uint64_t b = contents & howto->read_mask;
  // Finds the top bit of the read mask, 0x8000 for 0xffff and 0x2000000 for 0x3fffffc, and extends
  // the sign from there: old contents of 0xfffc become 0xfffc - 0x10000 = -4.
  const uint64_t U = ((~howto->read_mask) >> 1) & howto->read_mask;
  if (b & U) b -= U << 1;
  b = (b & M) >> howto->bit_position;
  uint64_t sum = a + b;
  return ((~(a ^ b)) & (a ^ sum) & S) != 0;
}

// Fails if the value, the old contents or their sum has a bit outside the field: 0xfff0 + 0x20 =
// 0x10010 does not fit 16 bits. Since the sum is cut to the address width, a field as wide as an
// address may wrap.
bool xcoff_check_overflow_unsigned(kam* input, kam_vma contents, kam_vma value,
                                   const reloc_howto_type* howto) {
  const uint64_t F = kam_low_ones(howto->bit_size);
  const uint64_t M = kam_low_ones(kam_file_bits_per_address(input)) | F;
  uint64_t a = (value & M) >> howto->value_shift;
  uint64_t b = (contents & howto->read_mask & M) >> howto->bit_position;
  uint64_t sum = (a + b) & M;
  return ((a | b | sum) & ~F) != 0;
}

// Selection is by position, so code that indexes this with a row's rule relies on the rule's value
// matching this order: ignore, field, signed, unsigned.
constinit const xcoff_overflow_checker xcoff_overflow_checkers[4] = {
    xcoff_check_overflow_ignore,
    xcoff_check_overflow_field,
    xcoff_check_overflow_signed,
    xcoff_check_overflow_unsigned,
};

#undef NAMED_WIDTH
#undef NAMED
