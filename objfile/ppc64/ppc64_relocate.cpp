// Relocating PowerPC64 input sections: the TOC base, the TOC pointer of
// each section, and the relocate hook of the final link.
//
// The hook takes a section's relocations in order.  Runs of plain TOC
// accesses, TOC-pointer set-ups and direct calls (most of compiled code)
// are done by one fast path (plain_step); every other relocation goes
// through the general path, in named steps (relocate_one): the symbol is
// resolved, the TLS, TOC-pointer, GOT, PC-relative and inline-PLT
// instruction sequences are rewritten, the value is computed (GOT and PLT
// entries written, linkage stubs chosen, dynamic relocations appended),
// and the field is inserted.  A relocatable link keeps the relocations,
// dropping references into discarded sections.

#include "objfile/ppc64/ppc64_relocate.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <iterator>
#include <vector>

#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_reloc_symbol.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc64/ppc64_dynamic.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_toc.h"
#include "objfile/ppc64/ppc64_prefetch.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_stubs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_tls.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {

using ppc64_insn::CROR_15_15_15;
using ppc64_insn::CROR_31_31_31;
using ppc64_insn::LD_R2_24R1;
using ppc64_insn::LD_R2_40R1;
using ppc64_insn::NOP;
using ppc64_insn::PNOP;
using ppc64_insn::STD_R2_24R1;
using ppc64_insn::STD_R2_40R1;

// Instruction words in the input's byte order, inline for the two plain
// orders every PowerPC64 vector has.
uint32_t load_word(const kam* abfd, const kam_byte* p) {
  const int order = kam_plain_data32_order(abfd->target);
  if (order >= 0) return kam_load32_in(p, order != 0);
  return static_cast<uint32_t>(abfd->target->data_load32(p));
}

void store_word(const kam* abfd, uint64_t value, kam_byte* p) {
  const kam_format_vector* v = abfd->target;
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  uint32_t w = static_cast<uint32_t>(value);
  if (v->data_store32 == kam_store_be32) {
    if (!host_big) w = __builtin_bswap32(w);
  } else if (v->data_store32 == kam_store_le32) {
    if (host_big) w = __builtin_bswap32(w);
  } else {
    v->data_store32(value, p);
    return;
  }
  __builtin_memcpy(p, &w, sizeof w);
}

bool is_ppc64_input(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC64;
}

// The offset from a function's global entry to its local entry, from the
// three st_other bits of ELFv2.
kam_vma local_entry_offset(unsigned st_other) {
  return (kam_vma{1} << (st_other >> 5)) & ~kam_vma{3};
}

// --- Kinds ------------------------------------------------------------------------

// High-adjusted halves (@ha): the value is rounded by 0x8000 before its
// high half is taken.
constexpr ppc64_kind_set high_adjusted_kinds{
    R_PPC64_ADDR16_HA,         R_PPC64_SECTOFF_HA,         R_PPC64_ADDR16_HIGHERA,
    R_PPC64_ADDR16_HIGHESTA,   R_PPC64_TOC16_HA,           R_PPC64_TPREL16_HA,
    R_PPC64_DTPREL16_HA,       R_PPC64_TPREL16_HIGHERA,    R_PPC64_TPREL16_HIGHESTA,
    R_PPC64_DTPREL16_HIGHERA,  R_PPC64_DTPREL16_HIGHESTA,  R_PPC64_ADDR16_HIGHA,
    R_PPC64_TPREL16_HIGHA,     R_PPC64_DTPREL16_HIGHA,     R_PPC64_REL16_HIGHA,
    R_PPC64_REL16_HIGHERA,     R_PPC64_REL16_HIGHESTA,     R_PPC64_REL16DX_HA,
    R_PPC64_REL16_HA};
// The GOT- and PLT-relative @ha halves, rounded whatever their symbol.
constexpr ppc64_kind_set got_high_adjusted_kinds{
    R_PPC64_GOT16_HA,       R_PPC64_PLT16_HA,        R_PPC64_PLTGOT16_HA,
    R_PPC64_GOT_TLSGD16_HA, R_PPC64_GOT_TLSLD16_HA,  R_PPC64_GOT_TPREL16_HA,
    R_PPC64_GOT_DTPREL16_HA};
// The high-adjusted 34-bit halves, rounded by 2^33.
constexpr ppc64_kind_set high34_adjusted_kinds{
    R_PPC64_D34_HA30, R_PPC64_ADDR16_HIGHERA34, R_PPC64_ADDR16_HIGHESTA34,
    R_PPC64_REL16_HIGHERA34, R_PPC64_REL16_HIGHESTA34};

bool is_high_adjusted(uint32_t r) { return high_adjusted_kinds.has(r); }

// Fields of DS-form instructions (the low two bits are the instruction's).
constexpr ppc64_kind_set ds_form_kinds{
    R_PPC64_ADDR16_DS,        R_PPC64_ADDR16_LO_DS,        R_PPC64_GOT16_DS,
    R_PPC64_GOT16_LO_DS,      R_PPC64_PLT16_LO_DS,         R_PPC64_SECTOFF_DS,
    R_PPC64_SECTOFF_LO_DS,    R_PPC64_TOC16_DS,            R_PPC64_TOC16_LO_DS,
    R_PPC64_PLTGOT16_DS,      R_PPC64_PLTGOT16_LO_DS,      R_PPC64_GOT_TPREL16_DS,
    R_PPC64_GOT_TPREL16_LO_DS, R_PPC64_GOT_DTPREL16_DS,    R_PPC64_GOT_DTPREL16_LO_DS,
    R_PPC64_TPREL16_DS,       R_PPC64_TPREL16_LO_DS,       R_PPC64_DTPREL16_DS,
    R_PPC64_DTPREL16_LO_DS};

bool is_ds_form(uint32_t r) { return ds_form_kinds.has(r); }

// Branches whose overflow against an undefined symbol goes unreported.
constexpr ppc64_kind_set branch_kinds{
    R_PPC64_ADDR24,         R_PPC64_ADDR14,        R_PPC64_ADDR14_BRTAKEN,
    R_PPC64_ADDR14_BRNTAKEN, R_PPC64_REL24,        R_PPC64_REL14,
    R_PPC64_REL14_BRTAKEN,  R_PPC64_REL14_BRNTAKEN, R_PPC64_REL24_NOTOC,
    R_PPC64_PLTCALL,        R_PPC64_PLTCALL_NOTOC, R_PPC64_REL24_P9NOTOC};

bool is_branch(uint32_t r) { return branch_kinds.has(r); }

// Branches and calls that may go through a linkage stub or take a hint.
constexpr ppc64_kind_set stub_branch_kinds{
    R_PPC64_ADDR14_BRTAKEN, R_PPC64_ADDR14_BRNTAKEN, R_PPC64_REL24,
    R_PPC64_REL14,          R_PPC64_REL14_BRTAKEN,   R_PPC64_REL14_BRNTAKEN,
    R_PPC64_REL24_NOTOC,    R_PPC64_PLTCALL,         R_PPC64_PLTCALL_NOTOC,
    R_PPC64_REL24_P9NOTOC};
// The 24-bit calls.
constexpr ppc64_kind_set call24_kinds{R_PPC64_REL24, R_PPC64_REL24_NOTOC, R_PPC64_REL24_P9NOTOC};
// The stub branches of a 14-bit reach.
constexpr ppc64_kind_set branch14_kinds{R_PPC64_ADDR14_BRTAKEN, R_PPC64_ADDR14_BRNTAKEN,
                                        R_PPC64_REL14, R_PPC64_REL14_BRTAKEN,
                                        R_PPC64_REL14_BRNTAKEN};
// Branches with a static prediction (the BO field's "taken" bit).
constexpr ppc64_kind_set hinted_branch_kinds{R_PPC64_ADDR14_BRTAKEN, R_PPC64_ADDR14_BRNTAKEN,
                                             R_PPC64_REL14_BRTAKEN, R_PPC64_REL14_BRNTAKEN};

// Kinds whose value is the symbol's address plus the addend (pc-relative
// ones have the field's address taken off when inserted).
constexpr ppc64_kind_set plain_value_kinds{
    R_PPC64_ADDR32,          R_PPC64_ADDR24,            R_PPC64_ADDR16,
    R_PPC64_ADDR16_LO,       R_PPC64_ADDR16_HI,         R_PPC64_ADDR16_HA,
    R_PPC64_ADDR14,          R_PPC64_ADDR14_BRTAKEN,    R_PPC64_ADDR14_BRNTAKEN,
    R_PPC64_REL24,           R_PPC64_REL14,             R_PPC64_REL14_BRTAKEN,
    R_PPC64_REL14_BRNTAKEN,  R_PPC64_UADDR32,           R_PPC64_UADDR16,
    R_PPC64_REL32,           R_PPC64_REL30,             R_PPC64_ADDR64,
    R_PPC64_ADDR16_HIGHER,   R_PPC64_ADDR16_HIGHERA,    R_PPC64_ADDR16_HIGHEST,
    R_PPC64_ADDR16_HIGHESTA, R_PPC64_UADDR64,           R_PPC64_REL64,
    R_PPC64_ADDR16_DS,       R_PPC64_ADDR16_LO_DS,      R_PPC64_ADDR16_HIGH,
    R_PPC64_ADDR16_HIGHA,    R_PPC64_REL24_NOTOC,       R_PPC64_REL24_P9NOTOC,
    R_PPC64_D34,             R_PPC64_D34_LO,            R_PPC64_D34_HI30,
    R_PPC64_D34_HA30,        R_PPC64_PCREL34,           R_PPC64_ADDR16_HIGHER34,
    R_PPC64_ADDR16_HIGHERA34, R_PPC64_ADDR16_HIGHEST34, R_PPC64_ADDR16_HIGHESTA34,
    R_PPC64_REL16_HIGHER34,  R_PPC64_REL16_HIGHERA34,   R_PPC64_REL16_HIGHEST34,
    R_PPC64_REL16_HIGHESTA34, R_PPC64_D28,              R_PPC64_PCREL28,
    R_PPC64_REL16_HIGH,      R_PPC64_REL16_HIGHA,       R_PPC64_REL16_HIGHER,
    R_PPC64_REL16_HIGHERA,   R_PPC64_REL16_HIGHEST,     R_PPC64_REL16_HIGHESTA,
    R_PPC64_REL16,           R_PPC64_REL16_LO,          R_PPC64_REL16_HI,
    R_PPC64_REL16_HA};

// TOC-relative fields.
constexpr ppc64_kind_set toc16_kinds{R_PPC64_TOC16,    R_PPC64_TOC16_LO,
                                     R_PPC64_TOC16_HI, R_PPC64_TOC16_HA,
                                     R_PPC64_TOC16_DS, R_PPC64_TOC16_LO_DS};

// Prefixed (34-bit) fields.
bool is_prefixed(uint32_t r) { return ppc64_prefixed_kinds.has(r); }

// GOT-using kinds, by the TLS kind of their GOT entry.
constexpr ppc64_kind_set got_kinds{R_PPC64_GOT16,    R_PPC64_GOT16_LO,    R_PPC64_GOT16_HI,
                                   R_PPC64_GOT16_HA, R_PPC64_GOT16_DS,    R_PPC64_GOT16_LO_DS,
                                   R_PPC64_GOT_PCREL34};
constexpr ppc64_kind_set got_tlsgd_kinds{R_PPC64_GOT_TLSGD16, R_PPC64_GOT_TLSGD16_LO,
                                         R_PPC64_GOT_TLSGD16_HI, R_PPC64_GOT_TLSGD16_HA,
                                         R_PPC64_GOT_TLSGD_PCREL34};
constexpr ppc64_kind_set got_tlsld_kinds{R_PPC64_GOT_TLSLD16, R_PPC64_GOT_TLSLD16_LO,
                                         R_PPC64_GOT_TLSLD16_HI, R_PPC64_GOT_TLSLD16_HA,
                                         R_PPC64_GOT_TLSLD_PCREL34};
constexpr ppc64_kind_set got_tprel_kinds{R_PPC64_GOT_TPREL16_DS, R_PPC64_GOT_TPREL16_LO_DS,
                                         R_PPC64_GOT_TPREL16_HI, R_PPC64_GOT_TPREL16_HA,
                                         R_PPC64_GOT_TPREL_PCREL34};
constexpr ppc64_kind_set got_dtprel_kinds{R_PPC64_GOT_DTPREL16_DS, R_PPC64_GOT_DTPREL16_LO_DS,
                                          R_PPC64_GOT_DTPREL16_HI, R_PPC64_GOT_DTPREL16_HA,
                                          R_PPC64_GOT_DTPREL_PCREL34};
// The pc-relative TLS GOT kinds (their value is the entry's address alone).
constexpr ppc64_kind_set got_pcrel_kinds{R_PPC64_GOT_TLSGD_PCREL34, R_PPC64_GOT_TLSLD_PCREL34,
                                         R_PPC64_GOT_TPREL_PCREL34, R_PPC64_GOT_DTPREL_PCREL34};

// PLT-using kinds, the inline PLT sequences' among them.
constexpr ppc64_kind_set plt_kinds{
    R_PPC64_PLT32,     R_PPC64_PLT16_LO,      R_PPC64_PLT16_HI,     R_PPC64_PLT16_HA,
    R_PPC64_PLT64,     R_PPC64_PLT16_LO_DS,   R_PPC64_PLTSEQ,       R_PPC64_PLTCALL,
    R_PPC64_PLTSEQ_NOTOC, R_PPC64_PLTCALL_NOTOC, R_PPC64_PLT_PCREL34, R_PPC64_PLT_PCREL34_NOTOC};

// Offsets from the thread pointer whose access can drop it (an undefined
// weak thread-local variable is at address 0).
constexpr ppc64_kind_set tprel_access_kinds{
    R_PPC64_TPREL16,       R_PPC64_TPREL16_LO,       R_PPC64_TPREL16_HI,
    R_PPC64_TPREL16_HA,    R_PPC64_TPREL16_DS,       R_PPC64_TPREL16_LO_DS,
    R_PPC64_TPREL16_HIGHER, R_PPC64_TPREL16_HIGHERA, R_PPC64_TPREL16_HIGHEST,
    R_PPC64_TPREL16_HIGHESTA, R_PPC64_TPREL16_HIGH,  R_PPC64_TPREL16_HIGHA};

// Offsets from the output section's start.
constexpr ppc64_kind_set sectoff_kinds{R_PPC64_SECTOFF,    R_PPC64_SECTOFF_LO,
                                       R_PPC64_SECTOFF_HI, R_PPC64_SECTOFF_HA,
                                       R_PPC64_SECTOFF_DS, R_PPC64_SECTOFF_LO_DS};

// Markers, and hints done with in earlier steps: no field.
constexpr ppc64_kind_set marker_kinds{R_PPC64_TLS,        R_PPC64_TLSGD,
                                      R_PPC64_TLSLD,      R_PPC64_TOCSAVE,
                                      R_PPC64_ENTRY,      R_PPC64_PCREL_OPT,
                                      R_PPC64_GNU_VTINHERIT, R_PPC64_GNU_VTENTRY};

// Kinds only the dynamic loader or other ABIs use.
constexpr ppc64_kind_set loader_only_kinds{
    R_PPC64_COPY,        R_PPC64_GLOB_DAT,  R_PPC64_JMP_SLOT,     R_PPC64_RELATIVE,
    R_PPC64_PLTREL32,    R_PPC64_PLTREL64,  R_PPC64_PLTGOT16,     R_PPC64_PLTGOT16_LO,
    R_PPC64_PLTGOT16_HI, R_PPC64_PLTGOT16_HA, R_PPC64_PLTGOT16_DS, R_PPC64_PLTGOT16_LO_DS,
    R_PPC64_JMP_IREL};

bool is_discarded_target(const asection* s) {
  return !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// Whether T is a section that goes to the output and was not dropped
// there: what a target of the fast paths must be.
inline bool in_kept_output(const asection* t) {
  return t != nullptr && t->output_section != nullptr && !is_discarded_target(t);
}

bool in_range(const asection* sec, kam_vma offset, kam_vma bytes) {
  const kam_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  return offset <= size && size - offset >= bytes;
}

uint64_t load64_insn(const kam* abfd, const kam_byte* p) {
  return (uint64_t{load_word(abfd, p)} << 32) | load_word(abfd, p + 4);
}

void store64_insn(const kam* abfd, uint64_t insn, kam_byte* p) {
  store_word(abfd, static_cast<uint32_t>(insn >> 32), p);
  store_word(abfd, static_cast<uint32_t>(insn), p + 4);
}

// Inserts the value of a prefixed (34-bit) field: 18 bits in the prefix
// word, 16 in the instruction word.
kam_reloc_status_type insert_prefixed(const reloc_howto_type* howto, kam* ibfd, asection* sec,
                                      kam_byte* contents, kam_vma offset, kam_vma value) {
  if (!in_range(sec, offset, 8)) return kam_reloc_outside_section;
  if (howto->pc_based) value -= sec->output_section->vma + sec->output_offset + offset;
  value >>= howto->value_shift;
  uint64_t insn = load64_insn(ibfd, contents + offset);
  insn = (insn & ~howto->write_mask) | (((value << 16) | (value & 0xffff)) & howto->write_mask);
  store64_insn(ibfd, insn, contents + offset);
  if (howto->overflow_rule == complain_as_signed &&
      ((value + (kam_vma{1} << (howto->bit_size - 1))) >> howto->bit_size) != 0)
    return kam_reloc_overflowed;
  return kam_reloc_done;
}

// Applies R_PPC64_PCREL_OPT to the pc-relative add-immediate at REL (the
// relocation after it is the PCREL_OPT naming the access that uses the
// address): the pair becomes one pc-relative access and a nop, and
// *ADDEND grows by the access's displacement.
void pcrel_opt_pair(kam* ibfd, asection* sec, kam_byte* contents, Elf_Internal_Rela* rel,
                    const Elf_Internal_Rela& opt, kam_vma* addend) {
  if (!in_range(sec, rel->r_offset, 8)) return;
  uint64_t p = load64_insn(ibfd, contents + rel->r_offset);
  if ((p & 0xfffc0000fc000000) != 0x0610000038000000) return;  // paddi rt,0,d,1
  const kam_vma at = rel->r_offset + (opt.r_addend != 0 ? static_cast<kam_vma>(opt.r_addend) : 8);
  if (!in_range(sec, at, 4)) return;
  uint64_t q = uint64_t{load_word(ibfd, contents + at)} << 32;
  const bool prefixed = (q >> 58) == 1;
  if (prefixed) {
    if (!in_range(sec, at, 8)) return;
    q = load64_insn(ibfd, contents + at);
  }
  int64_t disp = 0;
  if (!ppc64_elf_pcrel_pair_edit(&p, &q, &disp)) return;
  *addend += static_cast<kam_vma>(disp);
  rel->r_addend = static_cast<int64_t>(*addend);
  store64_insn(ibfd, p, contents + rel->r_offset);
  if (prefixed)
    store64_insn(ibfd, q, contents + at);
  else
    store_word(ibfd, static_cast<uint32_t>(q >> 32), contents + at);
}

// _kam_relocate_contents for the fields of this port's howtos (no addend
// kept in the field, none negated: the field's old bits count for nothing
// but those the write mask leaves), inline, with the field in the plain
// byte order ORDER.  Any other howto or order goes to the library.
[[gnu::always_inline]] inline kam_reloc_status_type relocate_contents(
    const reloc_howto_type* howto, kam* ibfd, kam_vma value, kam_byte* location, int order,
    uint32_t address_bits) {
  const uint32_t octets = howto->field_octets;
  if (order < 0 || howto->negated || howto->read_mask != 0 ||
      (octets != 2 && octets != 4 && octets != 8))
    return _kam_relocate_contents(howto, ibfd, value, location);
  const bool big = order != 0;
  const uint64_t x0 = octets == 8   ? kam_load64_in(location, big)
                      : octets == 4 ? kam_load32_in(location, big)
                                    : kam_load16_in(location, big);
  kam_reloc_status_type status = kam_reloc_done;
  if (howto->overflow_rule != complain_ignore) {
    // The library's checks with no addend in the field: only the bits of
    // the value above the field (above its sign for a signed one) count.
    const uint64_t field = kam_low_ones(howto->bit_size);
    const uint64_t addr =
        kam_low_ones(address_bits) | (field << howto->value_shift);
    const uint64_t a = (value & addr) >> howto->value_shift;
    const uint64_t addr_shifted = addr >> howto->value_shift;
    if (howto->overflow_rule == complain_as_unsigned) {
      if (((a | (a & addr_shifted)) & ~field) != 0) status = kam_reloc_overflowed;
    } else {
      const uint64_t sign = howto->overflow_rule == complain_as_signed ? ~(field >> 1) : ~field;
      const uint64_t top = a & sign;
      if (top != 0 && top != (addr_shifted & sign)) status = kam_reloc_overflowed;
    }
  }
  // The field is written also after an overflow, with the truncated value.
  const uint64_t x = (x0 & ~howto->write_mask) |
                     (((value >> howto->value_shift) << howto->bit_position) & howto->write_mask);
  if (octets == 8)
    kam_store64_in(x, location, big);
  else if (octets == 4)
    kam_store32_in(x, location, big);
  else
    kam_store16_in(x, location, big);
  return status;
}

// Inserts VALUE + ADDEND into the field at ADDRESS, as
// _kam_relocate_field_at does, with the section's octets per byte (OPB),
// the input's field byte order (ORDER, kam_plain_data_order) and its address
// bits worked out once for all its relocations.
kam_reloc_status_type insert_field(const reloc_howto_type* howto, kam* ibfd, asection* sec,
                                   kam_byte* contents, uint32_t opb, int order,
                                   uint32_t address_bits, kam_vma address, kam_vma value,
                                   kam_vma addend) {
  const kam_size_type octets = address * opb;
  const kam_size_type limit = kam_section_readable_size(ibfd, sec);
  if (octets > limit || limit - octets < howto->field_octets) return kam_reloc_outside_section;
  kam_vma r = value + addend;
  if (howto->pc_based) {
    const asection* os = sec->output_section;
    r -= (os != nullptr ? os->vma : 0) + sec->output_offset;
    if (howto->pc_from_field) r -= address;
  }
  return relocate_contents(howto, ibfd, r, contents + octets, order, address_bits);
}

// Whether HOWTO's field is a whole 64-bit word that takes the value as it
// is (ADDR64, UADDR64): relocate_contents writes such a field with the
// value alone, and no value overflows it.
inline bool is_plain_word64(const reloc_howto_type* howto) {
  return howto->field_octets == 8 && howto->bit_size == 64 && howto->value_shift == 0 &&
         howto->bit_position == 0 && !howto->negated && !howto->pc_based &&
         howto->read_mask == 0 && howto->write_mask == ~uint64_t{0};
}

bool is_tls_get_addr_entry(const ppc_link_hash_table* htab, const elf_link_hash_entry* h) {
  const auto* e = reinterpret_cast<const ppc_link_hash_entry*>(h);
  return e == htab->tls_get_addr || e == htab->tls_get_addr_fd || e == htab->tls_get_addr_desc ||
         e == htab->tls_get_addr_desc_fd;
}

// Whether a call through a stub that changes r2 may be made: the caller
// restores r2 after it (a nop after the call becomes the restore), or
// needs not.
bool ppc64_toc_restore_ok(kam_link_info* info, ppc_link_hash_table* htab, kam* ibfd,
                          asection* sec, kam_byte* contents, const Elf_Internal_Rela* rel,
                          elf_link_hash_entry* h, asection* target,
                          const ppc_stub_hash_entry* stub) {
  const ppc64_link_options* p = htab->params;
  if (stub->type.main_kind == ppc_stub_plt_call && !htab->uses_opd && p != nullptr &&
      p->plt_localentry != 0 && h != nullptr && h->base.type == link_sym_defined &&
      h->sym_type == STT_FUNC && (h->sym_other >> 5) == 0 &&
      !reinterpret_cast<const ppc_link_hash_entry*>(h)->marks().nonzero_localentry &&
      h->def_in_regular)
    return true;
  const uint32_t restore = htab->uses_opd ? LD_R2_40R1 : LD_R2_24R1;
  if (in_range(sec, rel->r_offset, 8)) {
    const uint32_t insn = load_word(ibfd, contents + rel->r_offset);
    const uint32_t next = load_word(ibfd, contents + rel->r_offset + 4);
    if ((insn & 1) != 0) {
      if (next == restore) return true;
      if (next == NOP || next == CROR_15_15_15 || next == CROR_31_31_31) {
        if (!(h != nullptr && p != nullptr && p->tls_get_addr_optimize != 0 &&
              is_tls_get_addr_entry(htab, h)))
          store_word(ibfd, restore, contents + rel->r_offset + 4);
        return true;
      }
    }
  }
  if (h != nullptr) {
    const char* n = h->base.root.string;
    if (n[0] == '.') ++n;
    if (strncmp(n, "__libc_start_main", 17) == 0 && (n[17] == '\0' || n[17] == '@')) return true;
  }
  asection* dest = target;
  if (dest != nullptr && dest->output_section != nullptr && kam_is_opd_named(dest)) {
    asection* code = nullptr;
    const kam_vma at = (h != nullptr ? h->base.def_value : 0) + static_cast<kam_vma>(rel->r_addend);
    if (ppc64_elf_read_opd_entry(dest, at, &code, nullptr, false) != ~kam_vma{0}) dest = code;
  }
  (void)info;
  return dest == sec;
}


// The TLS kind of a GOT-using relocation, or -1 for other relocations.
int got_kind_of(uint32_t r) {
  if (got_kinds.has(r)) return 0;
  if (got_tlsgd_kinds.has(r)) return TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN;
  if (got_tlsld_kinds.has(r)) return TLS_KIND_ANY | TLS_KIND_LOCAL_DYN;
  if (got_tprel_kinds.has(r)) return TLS_KIND_ANY | TLS_KIND_TPREL;
  if (got_dtprel_kinds.has(r)) return TLS_KIND_ANY | TLS_KIND_DTPREL;
  return -1;
}

bool is_plt_kind(uint32_t r) { return plt_kinds.has(r); }

// Appends RELA to the relocation section SREL (at its running count).
void append_rela(kam* obfd, asection* srel, const Elf_Internal_Rela& rela) {
  const uint64_t at = uint64_t{srel->reloc_count} * 24;
  if (srel->contents == nullptr || at + 24 > srel->size) {
    KAM_ASSERT(srel->contents != nullptr && at + 24 <= srel->size);
    return;
  }
  kam_elf64_rela_to_file(obfd, &rela, srel->contents + at);
  srel->reloc_count++;
}

constexpr kam_vma kDtpOffset = 0x8000;

// Writes GOT entry ENT (once) for a relocation of kind KIND against H (or
// a local symbol of section LSEC) whose value is RELOCATION; answers the
// output address of the entry, or all ones when the entry has no word.
kam_vma write_got_entry(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab,
                        ppc64_got_entry* ent, uint32_t kind, elf_link_hash_entry* h,
                        const asection* lsec, bool local_abs, bool ifunc, kam_vma relocation,
                        int64_t addend) {
  ppc64_object_data* owner = ppc64_object_of(ent->owner);
  asection* got = owner != nullptr ? owner->got : nullptr;
  // An entry that sizing gave no word (its references were all relaxed
  // away, say) cannot be used: the caller reports it.
  if (got == nullptr || got->contents == nullptr || got->output_section == nullptr)
    return ~kam_vma{0};
  const uint64_t off = ent->slot.offset & ~uint64_t{1};
  if (ent->slot.offset == ~uint64_t{0} || ent->slot.offset == ~uint64_t{1} ||
      off + ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0 ? 16 : 8) > got->size)
    return ~kam_vma{0};
  const kam_vma got_addr = got->output_section->vma + got->output_offset;
  if ((ent->slot.offset & 1) == 0) {
    ent->slot.offset |= 1;
    const bool dynamic = htab->elf.dynamic_sections_made;
    const bool weak_zero = h != nullptr && h->base.type == link_sym_weak_undefined &&
                           ((h->sym_other & 3) != STV_DEFAULT || info->dynamic_undefined_weak == 0);
    const bool local = h == nullptr || ppc64_refs_resolve_locally(info, h, false);
    int64_t indx = 0;
    if (h != nullptr && h->dynsym_index != -1 && dynamic && !local && !weak_zero)
      indx = h->dynsym_index;
    const kam_vma tls_base = htab->elf.tls_section != nullptr ? htab->elf.tls_section->vma : 0;
    const bool absolute = h != nullptr ? (elf_entry_defined(h) && h->base.def_section != nullptr &&
                                          kam_is_abs_section(h->base.def_section))
                                       : local_abs;
    (void)lsec;
    asection* srel = nullptr;
    if (ifunc) {
      srel = htab->elf.irelplt_section;
      if (indx == 0 || (h != nullptr && elf_entry_defined(h))) htab->elf.has_ifunc_resolvers = true;
    } else if ((indx != 0 || (kam_link_pic(info) && !weak_zero &&
                              (kind == 0 || kam_link_dll(info) || !local))) &&
               !absolute) {
      srel = owner->relgot;
    }
    if (srel != nullptr) {
      Elf_Internal_Rela rela{};
      rela.r_offset = got_addr + off;
      rela.r_addend = addend;
      uint32_t type;
      if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0) {
        rela.r_addend = 0;
        type = R_PPC64_DTPMOD64;
        if (kind == (TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN)) {
          rela.r_info = (static_cast<uint64_t>(indx) << 32) | type;
          append_rela(obfd, srel, rela);
          rela.r_offset += 8;
          rela.r_addend = addend;
          type = R_PPC64_DTPREL64;
        }
      } else if (kind == (TLS_KIND_ANY | TLS_KIND_DTPREL)) {
        type = R_PPC64_DTPREL64;
      } else if (kind == (TLS_KIND_ANY | TLS_KIND_TPREL)) {
        type = R_PPC64_TPREL64;
      } else if (indx != 0) {
        type = R_PPC64_GLOB_DAT;
      } else {
        type = ifunc ? R_PPC64_IRELATIVE : R_PPC64_RELATIVE;
        obfd->target->data_store64(rela.r_addend + relocation, got->contents + off);
      }
      if (indx == 0 && kind != (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN)) {
        rela.r_addend += relocation;
        if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_DTPREL | TLS_KIND_TPREL)) != 0)
          rela.r_addend = htab->elf.tls_section != nullptr ? rela.r_addend - tls_base : 0;
      }
      rela.r_info = (static_cast<uint64_t>(indx) << 32) | type;
      if (!(info->pack_relative_relocs && type == R_PPC64_RELATIVE))
        append_rela(obfd, srel, rela);
    } else {
      kam_vma v = relocation + addend;
      if (kind != 0) {
        if (htab->elf.tls_section == nullptr)
          v = 0;
        else if (kind == (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN))
          v = 0;
        else
          v = v - tls_base - kDtpOffset + (kind == (TLS_KIND_ANY | TLS_KIND_TPREL) ? 0x1000 : 0);
        if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0) {
          obfd->target->data_store64(v, got->contents + off + 8);
          v = 1;
        }
      }
      obfd->target->data_store64(v, got->contents + off);
    }
  }
  return got_addr + off;
}

// --- Rewrites of TOC-pointer set-up and TOC, GOT and TLS accesses ------------------

bool fits_16(kam_vma v) { return v + 0x8000 < 0x10000; }
bool fits_32(kam_vma v) { return v + 0x80008000 <= 0xffffffff; }

// An executable whose address is fixed at link time, linked with the
// usual rewrites: its TOC pointer can be loaded as an absolute address.
bool absolute_toc_ok(const kam_link_info* info) {
  return kam_link_executable(info) && !kam_link_pic(info) && !info->traditional_format;
}

// The ELFv2 global entry under R_PPC64_ENTRY: ld r2,x(r12); add r2,r2,r12
// (the TOC pointer's offset kept in a word before the function) becomes a
// lis/addi pair with the absolute TOC pointer TOC in a fixed-address
// executable, else an addis/addi pair relative to r12 when in reach.
void rewrite_global_entry(const kam_link_info* info, kam* ibfd, asection* sec,
                          kam_byte* contents, const Elf_Internal_Rela* rel, kam_vma toc) {
  if (!in_range(sec, rel->r_offset, 8)) return;
  const uint32_t w1 = load_word(ibfd, contents + rel->r_offset);
  const uint32_t w2 = load_word(ibfd, contents + rel->r_offset + 4);
  if ((w1 & ~uint32_t{0xfffc}) != 0xe84c0000 || w2 != 0x7c426214) return;
  uint32_t hi, lo;
  if (absolute_toc_ok(info) && fits_32(toc)) {
    hi = 0x3c400000 | static_cast<uint32_t>(((toc + 0x8000) >> 16) & 0xffff);  // lis r2
    lo = 0x38420000 | static_cast<uint32_t>(toc & 0xffff);                       // addi r2,r2
  } else {
    const kam_vma d = toc - (sec->output_section->vma + sec->output_offset + rel->r_offset);
    if (!fits_32(d)) return;
    hi = 0x3c4c0000 | static_cast<uint32_t>(((d + 0x8000) >> 16) & 0xffff);  // addis r2,r12
    lo = 0x38420000 | static_cast<uint32_t>(d & 0xffff);
  }
  store_word(ibfd, hi, contents + rel->r_offset);
  store_word(ibfd, lo, contents + rel->r_offset + 4);
}

// The ELFv2 global entry addis r2,r12,.TOC.-entry@ha; addi r2,r2,.TOC.-entry@l
// in a fixed-address executable becomes lis r2,.TOC.@ha; addi r2,r2,.TOC.@l:
// REL (R_PPC64_REL16_HA against .TOC.) becomes R_PPC64_ADDR16_HA and the
// R_PPC64_REL16_LO after it R_PPC64_ADDR16_LO.  True when rewritten.
bool rewrite_toc_setup(const kam_link_info* info, kam* obfd, kam* ibfd, asection* sec,
                       kam_byte* contents, Elf_Internal_Rela* rel, const Elf_Internal_Rela* end,
                       kam_vma toc) {
  const kam_vma d_offset = ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
  Elf_Internal_Rela* lo = rel + 1;
  if (!absolute_toc_ok(info) || (elf_header_of(obfd)->e_flags & 3) != 2 || lo >= end ||
      rel->r_addend != static_cast<int64_t>(d_offset) ||
      static_cast<uint32_t>(lo->r_info) != R_PPC64_REL16_LO ||
      (lo->r_info >> 32) != (rel->r_info >> 32) || lo->r_offset != rel->r_offset + 4 ||
      lo->r_addend != static_cast<int64_t>(d_offset + 4) || !fits_32(toc) ||
      rel->r_offset < d_offset || !in_range(sec, rel->r_offset - d_offset, 8))
    return false;
  const kam_vma at = rel->r_offset - d_offset;
  const uint32_t w1 = load_word(ibfd, contents + at);
  const uint32_t w2 = load_word(ibfd, contents + at + 4);
  if ((w1 >> 16) != 0x3c4c || (w2 >> 16) != 0x3842) return false;
  rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_HA;
  rel->r_addend = 0;
  lo->r_info = (lo->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_LO;
  lo->r_addend -= static_cast<int64_t>(d_offset + 4);
  store_word(ibfd, 0x3c400000, contents + at);  // lis r2,0
  return true;
}

// The high-adjusted halves of TOC- and GOT-relative accesses whose nop
// leaves the low half addressing from r2 directly.
constexpr ppc64_kind_set toc_high_half_kinds{
    R_PPC64_GOT16_HA,       R_PPC64_TOC16_HA,       R_PPC64_GOT_TLSGD16_HA,
    R_PPC64_GOT_TLSLD16_HA, R_PPC64_GOT_TPREL16_HA, R_PPC64_GOT_DTPREL16_HA};
constexpr ppc64_kind_set toc_low_half_kinds{
    R_PPC64_GOT16_LO,       R_PPC64_TOC16_LO,          R_PPC64_GOT16_LO_DS,
    R_PPC64_TOC16_LO_DS,    R_PPC64_GOT_TLSGD16_LO,    R_PPC64_GOT_TLSLD16_LO,
    R_PPC64_GOT_TPREL16_LO_DS, R_PPC64_GOT_DTPREL16_LO_DS};
bool is_toc_high_half(uint32_t r) { return toc_high_half_kinds.has(r); }
bool is_toc_low_half(uint32_t r) { return toc_low_half_kinds.has(r); }

// What the relocations done in one step below need of the section they
// write: its readable size, and the plain byte order its 32-bit words are
// both loaded and stored in (1 most significant byte first, 0 least, -1
// neither, when they are left to the general path).
struct section_words {
  kam_size_type size;
  int order;
};

// The order of IBFD's 32-bit words as section_words has it.  FIELD_ORDER
// is the input's kam_plain_data_order: its words are of that order when it
// is plain.
int word_order_of(const kam* ibfd, int field_order) {
  const kam_format_vector* vec = ibfd->target;
  if (field_order >= 0) return field_order;
  int order = kam_plain_data32_order(vec);
  if (order >= 0 && vec->data_store32 != (order != 0 ? kam_store_be32 : kam_store_le32))
    order = -1;
  return order;
}


// The instruction word holding a 16-bit field at OFFSET, for the common
// relocations done in one step below: the word in range, the field a half
// of it, and the input in one of the two plain byte orders.
struct half_field {
  kam_vma at;      // the word's offset
  bool big;        // most significant byte first
  unsigned shift;  // the field's place in the word
  uint32_t insn;
};

// That word for the field at OFFSET, in F; false when there is none.
// ORDER is the words' order when the caller's run knows it (1 or 0), -1
// when it is read from W.
template <int Order>
[[gnu::always_inline]] inline bool half_field_at(const section_words& w,
                                                 const kam_byte* contents, kam_vma offset,
                                                 half_field* f) {
  const int order = Order >= 0 ? Order : w.order;
  f->at = offset & ~kam_vma{3};
  if ((offset & 1) != 0 || order < 0 || f->at > w.size || w.size - f->at < 4) return false;
  f->big = order != 0;
  f->shift = (((offset & 2) != 0) == f->big) ? 0 : 16;
  f->insn = kam_load32_in(contents + f->at, f->big);
  return true;
}

// The value of a high-adjusted half (@ha) of V, checked as
// ppc64_elf_relocate_section checks it: signed, unless an instruction of
// code takes a logical immediate.  False when out of range or logical.
[[gnu::always_inline]] inline bool high_half_value(const asection* sec, uint32_t insn, kam_vma v,
                                                   kam_vma* value) {
  const uint32_t op = insn >> 26;
  if ((sec->flags & KAM_SEC_CODE) != 0 && (op == 25 || op == 27 || op == 29)) return false;
  if (!fits_32(v)) return false;
  *value = (v + 0x8000) >> 16;
  return true;
}

// Stores INSN with VALUE in the field F names, under WRITE_MASK.
[[gnu::always_inline]] inline void put_half_field(kam_byte* contents, const half_field& f,
                                                 uint32_t insn, kam_vma value,
                                                 uint32_t write_mask) {
  insn = (insn & ~(write_mask << f.shift)) |
         ((static_cast<uint32_t>(value) & write_mask) << f.shift);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (f.big != host_big) insn = __builtin_bswap32(insn);
  __builtin_memcpy(contents + f.at, &insn, sizeof insn);
}

// The common case of a plain TOC-relative access (TOC16_HA, TOC16_LO or
// TOC16_LO_DS against a symbol at a fixed address, V its offset from the
// TOC pointer), done in one step as the general path of
// ppc64_elf_relocate_section does it: the access rewrite when V fits 16
// bits, the DS-form alignment, the overflow check of the high half and the
// field.  False, with nothing written, leaves the relocation to the general
// path: an odd placement or byte order, a field out of the section, a
// logical immediate, a misaligned or out-of-range value (which that path
// reports).  (Inline: it is most of the work of a plain run.)  TOC_REWRITES:
// the .toc edit ran and the input had no unexpected TOC access, so accesses
// in reach of r2 are rewritten.
template <int Order>
[[gnu::always_inline]] inline bool plain_toc_field(bool toc_rewrites, const kam* ibfd,
                                                   const asection* sec, const section_words& w,
                                                   kam_byte* contents, kam_vma offset,
                                                   uint32_t r_type, kam_vma v) {
  half_field f;
  if (!half_field_at<Order>(w, contents, offset, &f)) return false;
  uint32_t insn = f.insn;
  const bool rewrite = toc_rewrites && fits_16(v);
  kam_vma value = v;
  uint32_t write_mask = 0xffff;
  if (r_type == R_PPC64_TOC16_HA) {
    if (rewrite) {
      if constexpr (Order >= 0)
        kam_store32_in(NOP, contents + f.at, Order != 0);
      else
        store_word(ibfd, NOP, contents + f.at);
      return true;
    }
    if (!high_half_value(sec, insn, v, &value)) return false;
  } else {
    if (rewrite)
      insn = (insn >> 26) == 12 ? (insn & 0x3e0ffff) | 0x38020000  // addic -> addi
                                : (insn & 0xffe0ffff) | 0x20000;
    if (r_type == R_PPC64_TOC16_LO_DS) {
      const uint32_t op = insn >> 26;
      const kam_vma mask = (op == 56 || (op == 61 && (insn & 3) == 1)) ? 15 : 3;
      if ((v & mask) != 0) return false;
      value = v + (insn & (mask ^ 3));
      write_mask = 0xfffc;
    }
  }
  put_half_field(contents, f, insn, value, write_mask);
  return true;
}

// Likewise the absolute halves of the TOC pointer's set-up in a
// fixed-address executable (ADDR16_HA and ADDR16_LO of .TOC., V the TOC
// pointer plus the addend).
template <int Order>
[[gnu::always_inline]] inline bool toc_setup_field(const asection* sec, const section_words& w,
                                                   kam_byte* contents, kam_vma offset,
                                                   uint32_t r_type, kam_vma v) {
  half_field f;
  if (!half_field_at<Order>(w, contents, offset, &f)) return false;
  kam_vma value = v;
  if (r_type == R_PPC64_ADDR16_HA && !high_half_value(sec, f.insn, v, &value)) return false;
  put_half_field(contents, f, f.insn, value, 0xffff);
  return true;
}

// Whether a TOC-relative access to global E (defined in T, else T NULL)
// is plain: E defined in a section of the output, not the TOC base symbol,
// no TLS, no indirect function, nothing for the dynamic loader, not a word
// of an edited .toc.  (Only when some .toc noted its TLS words can T be
// one of those: TOC_TLS_WORDS says so, and the section's records are read
// only then.)
inline bool plain_toc_target(elf_link_hash_entry* e, asection* t,
                             const elf_link_hash_entry* toc_symbol, bool toc_tls_words) {
  return t != nullptr && e != toc_symbol && e->sym_type != STT_TLS &&
         e->sym_type != STT_GNU_IFUNC && e->dyn_reloc_list == nullptr &&
         t->output_section != nullptr && !is_discarded_target(t) &&
         (ppc64_entry_of(&e->base)->marks().tls_kinds & TLS_KIND_ANY) == 0 &&
         (!toc_tls_words || t->format_data == nullptr || ppc64_sec_kind_of(ppc64_section_of(t)) != PPC64_SEC_TOC ||
          ppc64_section_state_of(ppc64_section_of(t)).u.toc.toc_symndx == nullptr);
}

// Whether a half of the TOC pointer's set-up against E (defined in T) is
// plain: E is the TOC base symbol, not TLS, nothing for the dynamic loader,
// and undefined or in a kept section of the output.
inline bool plain_toc_setup(elf_link_hash_entry* e, asection* t,
                            const elf_link_hash_entry* toc_symbol) {
  return e == toc_symbol && e->sym_type != STT_TLS && e->dyn_reloc_list == nullptr &&
         (!elf_entry_defined(e) || in_kept_output(t));
}

// Whether a TOC-relative access to local symbol SYM in TARGET can be done
// in one step as far as the symbol goes: no TLS, no indirect function, in a
// kept section of the output.
inline bool plain_local_toc_target(const Elf_Internal_Sym& sym, const asection* target) {
  return elf_st_type(sym.st_info) != STT_TLS && elf_st_type(sym.st_info) != STT_GNU_IFUNC &&
         target != nullptr && !kam_is_abs_section(target) && target->output_section != nullptr &&
         !is_discarded_target(target);
}

// A TOC load whose word .toc editing removed (REL, of the internal kind
// R_PPC64_TOC16_LO_ADDI) becomes the address computation, and REL a
// TOC16_LO:
//
//   before                        after
//   ld    rt,x@toc@l(ra)          addi  rt,ra,x@toc@l
//
// False, with nothing changed, when the instruction there is no ld (*INSN).
inline bool toc_load_to_addi(const kam* ibfd, const asection* sec, kam_byte* contents,
                             Elf_Internal_Rela* rel, uint32_t* insn) {
  const kam_vma d = ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
  const kam_vma at = rel->r_offset - d;
  if (rel->r_offset >= d && in_range(sec, at, 4)) {
    *insn = load_word(ibfd, contents + at);
    if ((*insn >> 26) != 58) return false;
    store_word(ibfd, (*insn & 0x2bffffff) | 0x10000000, contents + at);
  }
  rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_TOC16_LO;
  return true;
}

// What the plain relocations of one input section are worked with: a final
// link, octets of one byte, the input's global entries at hand.
struct plain_run {
  kam_link_info* info;
  kam* obfd;
  kam* ibfd;
  asection* sec;
  kam_byte* contents;
  Elf_Internal_Rela* relocs;
  uint64_t count;
  kam_link_hash_entry** hashes;  // indexed from the first global symbol
  uint64_t local_count;
  uint64_t symbol_count;
  // A position-independent link: the absolute halves of the TOC pointer's
  // set-up are no longer plain there, nor accesses to absolute symbols.
  bool pic;
  // Calls are tried here only in an executable: a shared library's calls
  // mostly go through stubs, which the general path would look for again.
  bool calls;
  // Calls through PLT call stubs are tried here when no TLS sequence may
  // be rewritten (a shared library's link).
  bool stub_calls;
  const elf_link_hash_entry* toc_symbol;
  kam_vma toc_pointer;
  ppc_link_hash_table* htab;
  const ppc64_object_data* iobj;
  const Elf_Internal_Sym* local_syms;  // NULL: local symbols are left to the general path
  asection* const* local_sections;
  section_words words;
  // Address words are tried here outside .opd, with the field order and
  // address size of the input: against local symbols (in a
  // position-independent output with their relative dynamic relocations)
  // and defined globals (with what the loader is left to do).
  bool address_words;
  int field_order;
  uint32_t address_bits;
  // A section not loaded (debugging information): its runs are of
  // address words (plain_unloaded_word), against any local symbol
  // (LOCAL_SYMS above may be NULL for loaded sections), with the howtos of
  // the two kinds taken.
  bool unloaded;
  Elf_Internal_Sym* word_syms;
  const reloc_howto_type* addr64;
  const reloc_howto_type* addr32;
  // The merged section the address words against local symbols went into
  // last, kept from one section of the input to the next.
  mutable kam_elf_merge_cursor word_cursor;
  // The local symbol whose target those words found plain last (0: none),
  // and ADDR64's howto, a whole word of the input's order when WORD64_PLAIN.
  mutable uint64_t word_si;
  const reloc_howto_type* word64_howto;
  bool word64_plain;
};

// The symbols a run's TOC-relative accesses found plain, with their output
// addresses, by the low bits of their index: the high halves of a few
// accesses come first, then their low halves, naming the same symbols in
// turn.  (Index 0 names no symbol: an empty slot.)  SETUP_SI: the symbol
// the run found plain for the halves of the TOC pointer's set-up.
struct plain_symbols_seen {
  static constexpr uint64_t slots = 4;
  uint64_t si[slots] = {};
  kam_vma address[slots];
  uint64_t setup_si = 0;
  // The address of symbol SI when seen, else false.
  [[gnu::always_inline]] bool find(uint64_t s, kam_vma* a) const {
    if (si[s % slots] != s) return false;
    *a = address[s % slots];
    return true;
  }
  [[gnu::always_inline]] void note(uint64_t s, kam_vma a) {
    si[s % slots] = s;
    address[s % slots] = a;
  }
};

// Puts displacement D (in reach, checked) into the 24-bit branch field of
// the instruction at offset AT of P's section.
inline void put_branch24(const plain_run& p, kam_vma at, kam_vma d) {
  const bool big = p.words.order != 0;
  uint32_t insn = kam_load32_in(p.contents + at, big);
  insn = (insn & ~uint32_t{0x3fffffc}) | (static_cast<uint32_t>(d) & 0x3fffffc);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (big != host_big) insn = __builtin_bswap32(insn);
  __builtin_memcpy(p.contents + at, &insn, sizeof insn);
}

// The entry of global symbol SI of P's input, past indirections, when it
// is defined, not the TOC base, not TLS and not an indirect function:
// what the fast paths of calls through stubs and of address words take;
// else NULL.
inline elf_link_hash_entry* plain_defined_global(const plain_run& p, uint64_t si) {
  elf_link_hash_entry* h = elf_follow_links(elf_entry_of(p.hashes[si - p.local_count]));
  if (h == nullptr || !elf_entry_defined(h) || h == p.toc_symbol || h->sym_type == STT_TLS ||
      h->sym_type == STT_GNU_IFUNC)
    return nullptr;
  return h;
}

// The call fast path: a REL24 call to a function defined directly in a
// kept section of the output, with no linkage stub, TLS, indirect
// function, descriptor or dynamic relocation to it (nothing then for the
// loader, also in a position-independent output), whose local entry needs
// no r2 set-up by a stub (the local-entry field is not 1), and in reach:
// the branch goes to the local entry, as branch_value has it.  False
// leaves REL to the general path untouched.
[[gnu::noinline]] bool plain_call(const plain_run& p, const Elf_Internal_Rela* rel, uint64_t si) {
  elf_link_hash_entry* e = elf_entry_of(p.hashes[si - p.local_count]);
  if (!elf_entry_defined(e) || e == p.toc_symbol || e->sym_type == STT_TLS ||
      e->sym_type == STT_GNU_IFUNC || e->dyn_reloc_list != nullptr ||
      (ppc64_entry_of(&e->base)->marks().tls_kinds & TLS_KIND_ANY) != 0 || (e->sym_other >> 5) == 1)
    return false;
  asection* t = e->base.def_section;
  const asection* sec = p.sec;
  if (!in_kept_output(t) ||
      kam_is_opd_named(t) || sec->output_section == nullptr || p.words.order < 0)
    return false;
  const kam_vma at = rel->r_offset;
  if (at > p.words.size || p.words.size - at < 4) return false;
  // An entry no stub is keyed on, with no descriptor partner for whose
  // sake one could be, has none: the stub table need not be asked.
  const ppc_link_hash_entry* pe = ppc64_entry_of(&e->base);
  if ((pe->marks().has_stub || pe->partner() != nullptr) &&
      ppc64_elf_find_stub(p.info, p.sec, t, ppc64_entry_of(&e->base), rel->r_info,
                          rel->r_addend) != nullptr)
    return false;
  const kam_vma to = e->base.def_value + t->output_section->vma + t->output_offset +
                     local_entry_offset(e->sym_other) + static_cast<kam_vma>(rel->r_addend);
  const kam_vma d = to - (sec->output_section->vma + sec->output_offset + at);
  if (d + 0x2000000 >= 0x4000000) return false;  // out of reach: the general path reports it
  put_branch24(p, at, d);
  return true;
}

// The stub call fast path: a REL24 call to a function defined in a kept
// section of the output (not TLS, not an indirect function, not a
// descriptor) that goes through a PLT call stub in reach, whose TOC
// pointer restore is in place (ppc64_toc_restore_ok): the branch goes to
// the stub, past its r2 save when the call has a TOCSAVE relocation, as
// branch_value has it.  False leaves REL to the general path with nothing
// done.
[[gnu::noinline]] bool plain_stub_call(const plain_run& p, const Elf_Internal_Rela* rel,
                                       uint64_t si) {
  elf_link_hash_entry* h = plain_defined_global(p, si);
  if (h == nullptr) return false;
  asection* t = h->base.def_section;
  const asection* sec = p.sec;
  if (!in_kept_output(t) ||
      kam_is_opd_named(t) || sec->output_section == nullptr || p.words.order < 0)
    return false;
  const kam_vma at = rel->r_offset;
  if (at > p.words.size || p.words.size - at < 4) return false;
  const ppc_stub_hash_entry* stub = ppc64_elf_find_stub(p.info, p.sec, t, ppc64_entry_of(&h->base),
                                                        rel->r_info, rel->r_addend);
  if (stub == nullptr || stub->type.main_kind != ppc_stub_plt_call) return false;
  ppc_link_hash_table* htab = p.htab;
  const bool tls_call = htab->params != nullptr && htab->params->tls_get_addr_optimize != 0 &&
                        is_tls_get_addr_entry(htab, h);
  const Elf_Internal_Rela* next = rel + 1 < p.relocs + p.count ? rel + 1 : nullptr;
  const bool next_tocsave = next != nullptr &&
                            static_cast<uint32_t>(next->r_info) == R_PPC64_TOCSAVE &&
                            next->r_offset == at + 4;
  kam_vma to = ppc64_stub_address(stub);
  if (stub->type.r2save && next_tocsave && !tls_call) to += 4;
  const kam_vma d = to - (sec->output_section->vma + sec->output_offset + at);
  if (d + 0x2000000 >= 0x4000000) return false;  // out of reach: the general path reports it
  if (!ppc64_toc_restore_ok(p.info, htab, p.ibfd, p.sec, p.contents, rel, h, t, stub))
    return false;
  if (stub->type.sub_kind != ppc_stub_toc) htab->notoc_plt = 1;
  put_branch24(p, at, d);
  return true;
}

// Whether an address word against local symbol SYM of TARGET can be done
// in one step as far as the symbol goes: not TLS, not an indirect
// function, in a kept section of the output other than .opd, not a symbol
// of an edited .toc.
inline bool plain_local_word_target(const Elf_Internal_Sym& sym, asection* target) {
  return plain_local_toc_target(sym, target) && !kam_is_opd_named(target) &&
         !(sym.st_value != 0 && elf_st_type(sym.st_info) != STT_SECTION &&
           target->format_data != nullptr &&
           ppc64_sec_kind_of(ppc64_section_of(target)) == PPC64_SEC_TOC);
}

// The address word fast path: an ADDR64 against such a local symbol SI,
// its field in the section: the symbol's address (through the merged
// constants of a merged section, the addend edited as the general path
// edits it) plus the addend, in the field.  False leaves REL to the
// general path untouched.
[[gnu::noinline]] bool plain_local_word(const plain_run& p, Elf_Internal_Rela* rel, uint64_t si) {
  const Elf_Internal_Sym& sym = p.local_syms[si];
  asection* target = p.local_sections[si];
  if (si != p.word_si) {
    if (!plain_local_word_target(sym, target)) return false;
    p.word_si = si;
  }
  const reloc_howto_type* howto = p.word64_howto;
  const kam_size_type limit = kam_section_readable_size(p.ibfd, p.sec);
  if (howto == nullptr || rel->r_offset > limit || limit - rel->r_offset < howto->field_octets)
    return false;
  const kam_vma relocation =
      _kam_elf_merged_local_word_at(p.obfd, const_cast<Elf_Internal_Sym*>(&sym), target, rel,
                                    p.word_cursor);
  // (The field takes all 64 bits: nothing overflows.)
  if (p.word64_plain)
    kam_store64_in(relocation + static_cast<kam_vma>(rel->r_addend), p.contents + rel->r_offset,
                   p.field_order != 0);
  else
    insert_field(howto, p.ibfd, p.sec, p.contents, 1, p.field_order, p.address_bits,
                 rel->r_offset, relocation, static_cast<kam_vma>(rel->r_addend));
  return true;
}

// The same word in a position-independent output, with its relative
// dynamic relocation (loader_value), when the field is a whole word in the
// input's byte order and the symbol not absolute.
[[gnu::noinline]] bool plain_loader_local_word(const plain_run& p, Elf_Internal_Rela* rel,
                                               uint64_t si) {
  const Elf_Internal_Sym& sym = p.local_syms[si];
  asection* target = p.local_sections[si];
  if (sym.st_shndx == SHN_ABS) return false;
  if (si != p.word_si) {
    if (!plain_local_word_target(sym, target)) return false;
    p.word_si = si;
  }
  const kam_size_type limit = kam_section_readable_size(p.ibfd, p.sec);
  ppc64_word_copy copy;
  if (!p.word64_plain || rel->r_offset > limit || limit - rel->r_offset < 8 ||
      !ppc64_word_copy_ready(p.obfd, p.info, p.sec, rel->r_offset, nullptr, &copy))
    return false;
  const kam_vma relocation =
      _kam_elf_merged_local_word_at(p.obfd, const_cast<Elf_Internal_Sym*>(&sym), target, rel,
                                    p.word_cursor);
  kam_store64_in(ppc64_word_copy_append(p.obfd, copy, relocation, rel->r_addend),
                 p.contents + rel->r_offset, p.field_order != 0);
  return true;
}

// The address word fast path of a global: an ADDR64 against a defined
// global (not the TOC base), not TLS, not an indirect function, in a kept
// section of the output, outside .opd, its field a whole word of the
// section in the input's byte order: the symbol's address plus the addend,
// or, when dynamic relocations were counted for the symbol, the dynamic
// relocation and what the loader adds to (loader_value).  False leaves REL
// to the general path untouched.
[[gnu::noinline]] bool plain_global_word(const plain_run& p, const Elf_Internal_Rela* rel,
                                         uint64_t si) {
  elf_link_hash_entry* h = plain_defined_global(p, si);
  if (h == nullptr) return false;
  asection* t = h->base.def_section;
  if (!in_kept_output(t)) return false;
  // (ADDR64's howto, a whole word of the input's order, is the run's.)
  const kam_size_type limit = kam_section_readable_size(p.ibfd, p.sec);
  const kam_vma offset = rel->r_offset;
  if (!p.word64_plain || offset > limit || limit - offset < 8) return false;
  const kam_vma relocation = h->base.def_value + t->output_offset + t->output_section->vma;
  kam_vma value = relocation + static_cast<kam_vma>(rel->r_addend);
  if (h->dyn_reloc_list != nullptr) {
    ppc64_word_copy copy;
    if (!ppc64_word_copy_ready(p.obfd, p.info, p.sec, offset, h, &copy)) return false;
    value = ppc64_word_copy_append(p.obfd, copy, relocation, rel->r_addend);
  }
  kam_store64_in(value, p.contents + offset, p.field_order != 0);
  return true;
}

// Whether the run's accesses in reach of r2 are rewritten: the .toc edit
// ran and found no unexpected TOC access in the input.
inline bool toc_rewrites(const plain_run& p) {
  return p.htab->toc_edit_run && p.iobj != nullptr && !p.iobj->unexpected_toc_insn;
}

// rewrite_toc_setup within a run, with the words in the run's order.
template <int Order>
[[gnu::always_inline]] inline bool run_rewrite_toc_setup(const plain_run& p,
                                                         Elf_Internal_Rela* rel) {
  if constexpr (Order < 0) {
    return rewrite_toc_setup(p.info, p.obfd, p.ibfd, p.sec, p.contents, rel, p.relocs + p.count,
                             p.toc_pointer);
  } else {
    const kam_vma d_offset = p.ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
    Elf_Internal_Rela* lo = rel + 1;
    if (!absolute_toc_ok(p.info) || (elf_header_of(p.obfd)->e_flags & 3) != 2 ||
        lo >= p.relocs + p.count ||
        rel->r_addend != static_cast<int64_t>(d_offset) ||
        static_cast<uint32_t>(lo->r_info) != R_PPC64_REL16_LO ||
        (lo->r_info >> 32) != (rel->r_info >> 32) || lo->r_offset != rel->r_offset + 4 ||
        lo->r_addend != static_cast<int64_t>(d_offset + 4) || !fits_32(p.toc_pointer) ||
        rel->r_offset < d_offset ||
        rel->r_offset - d_offset > p.words.size || p.words.size - (rel->r_offset - d_offset) < 8)
      return false;
    const kam_vma at = rel->r_offset - d_offset;
    const uint32_t w1 = kam_load32_in(p.contents + at, Order != 0);
    const uint32_t w2 = kam_load32_in(p.contents + at + 4, Order != 0);
    if ((w1 >> 16) != 0x3c4c || (w2 >> 16) != 0x3842) return false;
    rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_HA;
    rel->r_addend = 0;
    lo->r_info = (lo->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_LO;
    lo->r_addend -= static_cast<int64_t>(d_offset + 4);
    kam_store32_in(0x3c400000, p.contents + at, Order != 0);  // lis r2,0
    return true;
  }
}

// The fast path, the one place it is done: most relocations of
// compiled code are TOC-relative accesses (TOC16_HA, TOC16_LO, TOC16_LO_DS)
// to data at a fixed address, a symbol defined directly in a kept section
// of the output, no TLS, nothing for the dynamic loader, not a word of an
// edited .toc; or halves of the TOC pointer's set-up at ELFv2 global
// entries (addis r2,r12,.TOC.-func@ha; addi r2,r2,.TOC.-func@l); or
// direct calls (plain_call); or address words of a fixed-address output
// against local symbols (plain_local_word).  None of the TLS, GOT, PLT or stub rules of
// the general path applies to them: an access goes straight to its rewrite
// (plain_toc_field) and the field, a set-up half to the rewrite for a
// fixed TOC address and the field.  Each
// is done exactly as the general path does it.  False leaves REL to that
// path, with nothing done to it but a rewrite the general path makes first
// (REL then reads as rewritten).  ORDER: the section words' order where the
// run knows it (half_field_at); SEEN: the symbols the run's accesses found
// plain.
template <int Order>
[[gnu::always_inline]] inline bool plain_step(const plain_run& p, Elf_Internal_Rela* rel,
                                              plain_symbols_seen& seen) {
  uint32_t r_type = static_cast<uint32_t>(rel->r_info);
  const uint64_t si = rel->r_info >> 32;
  if (si == 0) return false;
  if (r_type == R_PPC64_REL24)
    return si >= p.local_count && si < p.symbol_count &&
           ((p.calls && plain_call(p, rel, si)) || (p.stub_calls && plain_stub_call(p, rel, si)));
  if (r_type == R_PPC64_ADDR64) {
    if (si < p.local_count)
      return p.address_words && p.local_syms != nullptr &&
             (p.pic ? plain_loader_local_word(p, rel, si) : plain_local_word(p, rel, si));
    return p.address_words && si < p.symbol_count && plain_global_word(p, rel, si);
  }
  if (r_type == R_PPC64_TOC16_LO_ADDI) {
    // An unexpected instruction is the general path's to report.
    uint32_t insn;
    if (!toc_load_to_addi(p.ibfd, p.sec, p.contents, rel, &insn)) return false;
    r_type = R_PPC64_TOC16_LO;
  }
  const bool access = r_type == R_PPC64_TOC16_HA || r_type == R_PPC64_TOC16_LO ||
                      r_type == R_PPC64_TOC16_LO_DS;
  if (si < p.local_count) {
    // Only a symbol whose address needs no merged-section mapping (which
    // would edit the addend), .opd or .toc-word adjustment.
    if (!access || p.local_syms == nullptr) return false;
    kam_vma address;
    if (!seen.find(si, &address)) {
      const Elf_Internal_Sym& sym = p.local_syms[si];
      asection* target = p.local_sections[si];
      const unsigned type = elf_st_type(sym.st_info);
      if (!plain_local_toc_target(sym, target) || kam_is_opd_named(target) ||
          ((target->flags & KAM_SEC_MERGE) != 0 && type == STT_SECTION &&
           target->section_state.info_kind == KAM_SEC_INFO_MERGE) ||
          (sym.st_value != 0 && type != STT_SECTION && target->format_data != nullptr &&
           ppc64_sec_kind_of(ppc64_section_of(target)) == PPC64_SEC_TOC))
        return false;
      address = target->output_section->vma + target->output_offset + sym.st_value;
      seen.note(si, address);
    }
    const kam_vma v = address + static_cast<kam_vma>(rel->r_addend) - p.toc_pointer;
    return plain_toc_field<Order>(toc_rewrites(p), p.ibfd, p.sec, p.words, p.contents,
                                  rel->r_offset, r_type, v);
  }
  if (si >= p.symbol_count) return false;
  if (access) {
    // The two halves of an access name one symbol: it is tested and its
    // address read for the first, SEEN holds both for the other.  (A
    // position-independent output's access to an absolute symbol keeps its
    // form: the general path's.)
    kam_vma address;
    if (!seen.find(si, &address)) {
      elf_link_hash_entry* e = elf_entry_of(p.hashes[si - p.local_count]);
      asection* t = elf_entry_defined(e) ? e->base.def_section : nullptr;
      if (!plain_toc_target(e, t, p.toc_symbol, p.htab->toc_tls_words_noted) ||
          (p.pic && kam_is_abs_section(t)))
        return false;
      address = e->base.def_value + t->output_section->vma + t->output_offset;
      seen.note(si, address);
    }
    const kam_vma v = address + static_cast<kam_vma>(rel->r_addend) - p.toc_pointer;
    return plain_toc_field<Order>(toc_rewrites(p), p.ibfd, p.sec, p.words, p.contents,
                                  rel->r_offset, r_type, v);
  }
  if (r_type != R_PPC64_REL16_HA && r_type != R_PPC64_REL16_LO &&
      (p.pic || (r_type != R_PPC64_ADDR16_HA && r_type != R_PPC64_ADDR16_LO)))
    return false;
  // (Both halves name the TOC base symbol: it is tested once.)
  if (si != seen.setup_si) {
    elf_link_hash_entry* e = elf_entry_of(p.hashes[si - p.local_count]);
    asection* t = elf_entry_defined(e) ? e->base.def_section : nullptr;
    if (!plain_toc_setup(e, t, p.toc_symbol)) return false;
    seen.setup_si = si;
  }
  if (r_type == R_PPC64_REL16_HA && run_rewrite_toc_setup<Order>(p, rel))
    r_type = R_PPC64_ADDR16_HA;
  const kam_vma v = p.toc_pointer + static_cast<kam_vma>(rel->r_addend);
  if (r_type == R_PPC64_ADDR16_HA || r_type == R_PPC64_ADDR16_LO)
    return toc_setup_field<Order>(p.sec, p.words, p.contents, rel->r_offset, r_type, v);
  // The pc-relative halves are their absolute counterparts' of the
  // distance from the field.
  const asection* os = p.sec->output_section;
  return os != nullptr &&
         toc_setup_field<Order>(p.sec, p.words, p.contents, rel->r_offset,
                                r_type == R_PPC64_REL16_HA ? R_PPC64_ADDR16_HA : R_PPC64_ADDR16_LO,
                                v - (os->vma + p.sec->output_offset + rel->r_offset));
}

// Works the relocations from K on while plain_step finishes each; the index
// of the first one left to the general path (COUNT when none) is returned.
// Kept out of line: in a loop of its own the few values it needs stay in
// registers.  One copy for each plain order of the section's words, one
// for the rest.
template <int Order>
[[gnu::noinline]] uint64_t apply_plain_run(const plain_run& p, uint64_t k) {
  plain_symbols_seen seen;
  for (; k < p.count; k++)
    if (!plain_step<Order>(p, &p.relocs[k], seen)) return k;
  return k;
}

// The howto of R_TYPE (ADDR64 or ADDR32) when its field is a plain word
// of the input's plain byte order ORDER that put_address_word writes as
// relocate_contents would, else NULL (the general path's).
const reloc_howto_type* plain_word_howto(uint32_t r_type, int order, uint32_t address_bits) {
  const reloc_howto_type* h = ppc64_elf_howto_of(r_type);
  const uint32_t bits = r_type == R_PPC64_ADDR64 ? 64 : 32;
  if (h == nullptr || order < 0 || address_bits != 64 || h->field_octets != bits / 8 ||
      h->bit_size != bits || h->bit_position != 0 || h->value_shift != 0 || h->negated ||
      h->read_mask != 0 || h->pc_based || h->write_mask != kam_low_ones(bits) ||
      (bits == 32 && h->overflow_rule != complain_as_field))
    return nullptr;
  return h;
}

// What the address words of a section not loaded read of the section
// and its input: taken once for a run, so that they stay at hand while
// its words are written.
struct unloaded_facts {
  kam* obfd;
  kam_byte* contents;
  kam_size_type limit;  // the section's readable size
  bool big;             // the fields' byte order
  uint64_t local_count;
  uint64_t symbol_count;
  Elf_Internal_Sym* syms;  // NULL: local symbols are left to the general path
  asection* const* local_sections;
  kam_link_hash_entry** hashes;
  const elf_link_hash_entry* toc_symbol;
  const reloc_howto_type* addr64;
  const reloc_howto_type* addr32;
};

// Writes VALUE in the address word at OFFSET (eight bytes when WIDE, else
// four) of the section.  False, with nothing written, for a field out of
// the section or a value a four-byte field cannot hold as a bit field
// (neither zero nor all ones above it).
[[gnu::always_inline]] inline bool put_address_word(const unloaded_facts& f, kam_vma offset,
                                                    bool wide, uint64_t value) {
  if (wide) {
    if (offset > f.limit || f.limit - offset < 8) return false;
    kam_store64_in(value, f.contents + offset, f.big);
    return true;
  }
  if (offset > f.limit || f.limit - offset < 4) return false;
  const uint64_t top = value & ~uint64_t{0xffffffff};
  if (top != 0 && top != ~uint64_t{0xffffffff}) return false;
  kam_store32_in(value, f.contents + offset, f.big);
  return true;
}

// What a run of address words of a section not loaded keeps: the last
// local symbol whose target passed the checks, and the map and position
// of the last merged section (string offsets into .debug_str come one
// after another, ascending).
struct unloaded_run {
  uint64_t si = 0;      // the local symbol checked last, 0 for none
  bool merged = false;  // a section symbol of a merged section
  kam_vma address = 0;  // its address otherwise
  kam_elf_merge_cursor cursor;
};

// The address word fast path of a section not loaded: an ADDR64 or
// ADDR32 against a local symbol of a kept section or a defined global
// (not the TOC base) of one, not TLS, not in .opd, not a symbol of an
// edited .toc, written as the general path writes it: the symbol's
// address (a section symbol of a merged section through the merge, which
// edits the addend) plus the addend, in the field.  Nothing is left for
// the dynamic loader in such a section.  False leaves REL to the general
// path as it was: a reference into a discarded section, an offset past a
// merged section's end, a field out of the section or a value out of its
// range (which that path reports) go there.
[[gnu::always_inline]] inline bool plain_unloaded_word(const unloaded_facts& f,
                                                       Elf_Internal_Rela* rel, unloaded_run& run) {
  const uint32_t r_type = static_cast<uint32_t>(rel->r_info);
  const reloc_howto_type* howto = r_type == R_PPC64_ADDR64   ? f.addr64
                                  : r_type == R_PPC64_ADDR32 ? f.addr32
                                                             : nullptr;
  const uint64_t si = rel->r_info >> 32;
  if (howto == nullptr || si == 0) return false;
  const int64_t addend = rel->r_addend;
  kam_vma relocation;
  if (si < f.local_count) {
    if (f.syms == nullptr) return false;
    Elf_Internal_Sym* sym = &f.syms[si];
    asection* target = f.local_sections[si];
    if (si != run.si) {
      const unsigned type = elf_st_type(sym->st_info);
      if (target == nullptr || target->output_section == nullptr || type == STT_TLS ||
          is_discarded_target(target) || kam_is_opd_named(target) ||
          (sym->st_value != 0 && type != STT_SECTION && target->format_data != nullptr &&
           ppc64_sec_kind_of(ppc64_section_of(target)) == PPC64_SEC_TOC))
        return false;
      run.si = si;
      run.merged = (target->flags & KAM_SEC_MERGE) != 0 && type == STT_SECTION &&
                   target->section_state.info_kind == KAM_SEC_INFO_MERGE;
      run.address = target->output_section->vma + target->output_offset + sym->st_value;
    }
    if (run.merged) {
      // (Past the end the merge reports the offset: the general path's.)
      if (sym->st_value + static_cast<kam_vma>(addend) >= target->rawsize) return false;
      relocation = _kam_elf_merged_section_rela(f.obfd, sym, target, rel, run.cursor);
    } else {
      relocation = run.address;
    }
  } else {
    if (si >= f.symbol_count) return false;
    elf_link_hash_entry* h = elf_follow_links(elf_entry_of(f.hashes[si - f.local_count]));
    if (h == nullptr || !elf_entry_defined(h) || h == f.toc_symbol || h->sym_type == STT_TLS)
      return false;
    asection* t = h->base.def_section;
    if (!in_kept_output(t)) return false;
    relocation = h->base.def_value + t->output_offset + t->output_section->vma;
  }
  if (put_address_word(f, rel->r_offset, howto == f.addr64,
                       relocation + static_cast<kam_vma>(rel->r_addend)))
    return true;
  rel->r_addend = addend;  // the general path maps it afresh
  return false;
}

// Works the relocations of a section not loaded from K on while
// plain_unloaded_word finishes each, as apply_plain_run does.
[[gnu::noinline]] uint64_t apply_word_run(const plain_run& p, uint64_t k) {
  const unloaded_facts f{p.obfd,
                         p.contents,
                         kam_section_readable_size(p.ibfd, p.sec),
                         p.field_order != 0,
                         p.local_count,
                         p.symbol_count,
                         p.word_syms,
                         p.local_sections,
                         p.hashes,
                         p.toc_symbol,
                         p.addr64,
                         p.addr32};
  Elf_Internal_Rela* const relocs = p.relocs;
  const uint64_t count = p.count;
  unloaded_run run;
  for (; k < count; k++)
    if (!plain_unloaded_word(f, &relocs[k], run)) return k;
  return k;
}

// The run of plain relocations from K on, of the kind the section has.
inline uint64_t apply_run(const plain_run& p, uint64_t k) {
  if (p.unloaded) return apply_word_run(p, k);
  if (p.words.order == 1) return apply_plain_run<1>(p, k);
  if (p.words.order == 0) return apply_plain_run<0>(p, k);
  return apply_plain_run<-1>(p, k);
}

// A branch with a static prediction: bit 0x200000 set (taken) or clear
// (not taken), with the "hint present" bit of the branch's BO form.
bool branch_hint(uint32_t r_type, uint32_t insn, uint32_t* out) {
  if (!hinted_branch_kinds.has(r_type)) return false;
  uint32_t w = insn & ~uint32_t{0x200000};
  if (r_type == R_PPC64_ADDR14_BRTAKEN || r_type == R_PPC64_REL14_BRTAKEN) w |= 0x200000;
  if ((w & 0x2800000) == 0x800000)
    w |= 0x400000;  // on a condition-register bit
  else if ((w & 0x2800000) == 0x2000000)
    w |= 0x1000000;  // on the count register
  else
    return false;
  *out = w;
  return true;
}
}  // namespace

void ppc64_elf_merge_st_other(kam_link_hash_entry* h, unsigned st_other, bool definition,
                              bool dynamic) {
  elf_link_hash_entry* eh = elf_entry_of(h);
  if (!definition || (dynamic && eh->def_in_regular)) return;
  eh->sym_other = (st_other & ~3u) | (eh->sym_other & 3u);
}

kam_vma ppc64_elf_compute_toc_base(kam_link_info* info, kam* obfd) {
  elf_link_table* table = info != nullptr ? elf_link_table_of(info) : nullptr;
  elf_link_hash_entry* toc = nullptr;
  if (info != nullptr && info->hash != nullptr) {
    toc = table != nullptr ? table->got_symbol : nullptr;
    if (toc == nullptr) {
      kam_link_hash_entry* h = kam_link_symbol_find(info->hash, ".TOC.", false, false, true);
      toc = h != nullptr ? elf_follow_links(elf_entry_of(h)) : nullptr;
      if (table != nullptr) table->got_symbol = toc;
    }
    ppc_link_hash_table* htab = ppc64_link_table_of(info);
    if (toc != nullptr && toc->base.type == link_sym_defined && toc->def_in_regular &&
        (htab == nullptr || !htab->toc_base_from_sections)) {
      asection* s = toc->base.def_section;
      kam_vma v = toc->base.def_value;
      if (s != nullptr && s->output_section != nullptr)
        v += s->output_offset + s->output_section->vma;
      const kam_vma base = v - 0x8000;
      if (elf_object_of(obfd) != nullptr) elf_object_of(obfd)->gp = base;
      if (htab != nullptr) htab->toc_base_known = 1;
      return base;
    }
  }
  const kam_vma base = ppc64_elf_toc_base_from_sections(obfd);
  if (ppc_link_hash_table* htab = ppc64_link_table_of(info)) {
    htab->toc_base_known = 1;
    // A referenced ".TOC." names the value r2 holds.
    if (toc != nullptr && (toc->base.type != link_sym_defined || htab->toc_base_from_sections)) {
      toc->base.type = link_sym_defined;
      toc->base.def_section = kam_abs_section();
      toc->base.def_value = base + 0x8000;
      toc->def_in_regular = 1;
      toc->sym_type = STT_NOTYPE;
      htab->toc_base_from_sections = 1;
    }
  }
  return base;
}

namespace {

// The octets per byte of SEC of IBFD (record OBJ): a section of plain
// octets has one, the others their machine's, asked once per file.
uint32_t section_octets_per_byte(kam* ibfd, ppc64_object_data* obj, const asection* sec) {
  if (obj == nullptr || (sec->flags & KAM_SEC_OCTETS) != 0)
    return kam_section_octets_per_byte(ibfd, sec);
  if (obj->octets_per_byte != 0) return obj->octets_per_byte;
  const uint32_t opb = kam_section_octets_per_byte(ibfd, nullptr);
  if (opb < 256) obj->octets_per_byte = opb;
  return opb;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline kam_vma toc_pointer_of(const ppc_link_hash_table* htab, kam* obfd,
                                                     const asection* sec) {
  const kam_vma base = elf_object_of(obfd) != nullptr ? elf_object_of(obfd)->gp : 0;
  if (htab != nullptr && sec != nullptr && htab->section_info != nullptr &&
      sec->id < htab->section_info_count && htab->section_info[sec->id].toc_offset != 0)
    return base + htab->section_info[sec->id].toc_offset;
  return base + 0x8000;
}

}  // namespace

kam_vma ppc64_elf_toc_pointer_of(kam_link_info* info, kam* obfd, const asection* sec) {
  return toc_pointer_of(ppc64_link_table_of(info), obfd, sec);
}

namespace {

// --- The general path: one relocation in named steps --------------------------------
//
// A relocation the fast path leaves goes through relocate_one: its kind is
// read (read_kind), its symbol resolved (resolve_symbol), the TLS sequence
// it belongs to rewritten (rewrite_tls: a rewrite may make it another
// relocation, worked afresh), the other instruction sequences rewritten
// (rewrite_sequence), its value computed (compute_value, then what the
// dynamic loader is left to supply, loader_value), the access it addresses
// rewritten (rewrite_access), the value adjusted to its field
// (adjust_value), and the field inserted (insert_value).  Address words
// skip from their symbol to the loader's part and the field
// (address_word).

// What every relocation of one input section is worked with.
struct section_job {
  kam* obfd;
  kam_link_info* info;
  kam* ibfd;
  asection* sec;
  kam_byte* contents;
  Elf_Internal_Rela* relocs;
  Elf_Internal_Sym* local_syms;
  asection** local_sections;
  ppc_link_hash_table* htab;
  elf_object_record* ir;
  ppc64_object_data* iobj;
  // The section's symbols: locals below `symbols.local_count`, globals
  // below `symbols.symbol_count`.
  elf_reloc_symbols symbols;
  kam_vma toc_pointer;
  kam_vma d_offset;  // from a 16-bit field to its instruction word
  elf_link_hash_entry* toc_symbol;
  uint32_t opb;
  int field_order;  // kam_plain_data_order of the input
  uint32_t address_bits;
  bool relocatable;
  bool debugging;
  bool loader_reported = false;
  int result = 1;
  // A relocatable output keeps no reference into a discarded section: the
  // field is cleared and the relocation becomes none, and one in a
  // debugging section goes altogether (its index is noted here, and the
  // array closes over it once the loop is done).
  std::vector<uint64_t> dropped;
  // The howto of the relocation being inserted, with the overflow rule its
  // instruction asks for (adjust_value).
  reloc_howto_type checked;

  // "%H: ..." messages: the input, section and offset of REL, then ARGS.
  template <typename... Args>
  void report(const char* format, const Elf_Internal_Rela* rel, Args... args) const {
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error(format, ibfd, sec, rel->r_offset, args...);
  }
  void fail(kam_error_type code = KAM_E_BAD_VALUE) {
    kam_set_error(code);
    result = 0;
  }
};

// What one relocation has come to so far.
struct reloc_work {
  uint64_t k;
  Elf_Internal_Rela* rel;
  uint32_t r_type = 0;
  uint64_t si = 0;
  const reloc_howto_type* howto = nullptr;
  int64_t input_addend = 0;
  const Elf_Internal_Sym* sym = nullptr;
  elf_link_hash_entry* h = nullptr;
  asection* target = nullptr;
  const char* name = nullptr;  // a local symbol's is looked up for messages only
  kam_vma relocation = 0;
  kam_vma addend = 0;
  kam_vma at = 0;  // the instruction word of a 16-bit field
  unsigned st_other = 0;
  bool warned = false;
  bool unresolved = false;   // defined where only the dynamic loader can place it
  bool tls_value = false;
  bool keep_access = false;  // the value is no offset from r2 (r13): no access rewrite
  bool has_section = true;
  bool via_opd = false;
  bool inline_notoc_call = false;  // a converted call from code without a TOC pointer
  bool global_entry_call = false;
  uint8_t tls_mask = 0;
  uint64_t toc_symndx = ~uint64_t{0};
  int64_t toc_addend = 0;
  ppc64_plt_entry* plt_entry = nullptr;

  void set_kind(uint32_t r) {
    r_type = r;
    howto = ppc64_elf_howto_of(r);
  }
};

// What a step leaves: the relocation goes on to the next step, or is done
// with (finished, dropped or failed, as the step said), or is a new
// relocation to be worked afresh.
enum class step { go_on, done, again };

const char* symbol_name(const section_job& j, reloc_work& w) {
  if (w.name == nullptr && w.sym != nullptr)
    w.name = kam_elf_name_of_symbol(j.ibfd, &j.ir->symtab_hdr, w.sym, w.target);
  return w.name != nullptr ? w.name : "";
}

void keep_for_output(section_job& j, const reloc_work& w, const asection* target) {
  if (target == nullptr || !is_discarded_target(target)) return;
  const reloc_howto_type* howto = ppc64_elf_howto_of(w.r_type);
  if (howto != nullptr) _kam_zero_reloc_field(howto, j.ibfd, j.sec, j.contents, w.rel->r_offset);
  w.rel->r_info = 0;
  w.rel->r_addend = 0;
  if (j.debugging) j.dropped.push_back(w.k);
}

// The relocation's kind and howto; a load whose .toc word is gone becomes
// its address computation first.
step read_kind(section_job& j, reloc_work& w) {
  Elf_Internal_Rela* rel = w.rel;
  w.r_type = static_cast<uint32_t>(rel->r_info);
  // The TOC word of a function descriptor takes the TOC pointer of the
  // function's own section: its symbol is that of the code address before
  // it.
  const Elf_Internal_Rela* prev = w.k > 0 ? rel - 1 : nullptr;
  w.si = w.r_type == R_PPC64_TOC && prev != nullptr &&
                 static_cast<uint32_t>(prev->r_info) == R_PPC64_ADDR64 && kam_is_opd_named(j.sec)
             ? prev->r_info >> 32
             : rel->r_info >> 32;
  if (w.r_type == R_PPC64_TOC16_LO_ADDI && !j.relocatable) {
    uint32_t insn = 0;
    if (!toc_load_to_addi(j.ibfd, j.sec, j.contents, rel, &insn)) {
      char text[16];
      snprintf(text, sizeof text, "0x%x", insn);
      j.report("%H: error: %s unexpected insn %s.\n", rel, "R_PPC64_TOC16_LO_DS", text);
      j.fail();
      return step::done;
    }
    w.r_type = R_PPC64_TOC16_LO;
  }
  w.howto = ppc64_elf_howto_of(w.r_type);
  if (w.howto == nullptr) {
    _kam_report_error("%pB: unsupported relocation type %#x", j.ibfd, w.r_type);
    j.fail();
    return step::done;
  }
  if (w.r_type == R_PPC64_NONE) return step::done;
  w.input_addend = rel->r_addend;
  return step::go_on;
}

// The symbol and its address.  A relocatable output keeps the relocation
// (the final link moves the addends of section symbols with their
// sections); a reference into a discarded section becomes none.
step resolve_symbol(section_job& j, reloc_work& w) {
  Elf_Internal_Rela* rel = w.rel;
  // Index 0 names no symbol here (not the null local).  A local symbol is
  // taken here, as the shared routine would take it, without its record
  // (debugging sections bring most of them).
  if (w.si != 0 && w.si < j.symbols.local_count) {
    w.sym = &j.local_syms[w.si];
    w.target = j.local_sections[w.si];
    w.st_other = w.sym->st_other;
    if (j.relocatable) {
      keep_for_output(j, w, w.target);
      return step::done;
    }
    asection* msec = w.target;
    w.relocation =
        _kam_elf_merged_local_rela(j.obfd, const_cast<Elf_Internal_Sym*>(w.sym), &msec, rel);
    // A reference into an edited .opd follows its descriptor.
    if (w.target != nullptr && kam_is_opd_named(w.target))
      w.relocation += ppc64_elf_opd_offset_adjust(w.target, w.sym->st_value + rel->r_addend);
    // So does a symbol defined in an edited .toc with its word.
    else if (w.sym->st_value != 0 && elf_st_type(w.sym->st_info) != STT_SECTION &&
             w.target != nullptr && ppc64_section_of(w.target) != nullptr &&
             ppc64_sec_kind_of(ppc64_section_of(w.target)) == PPC64_SEC_TOC)
      w.relocation += ppc64_elf_toc_symbol_offset(w.target, w.sym->st_value) - w.sym->st_value;
  } else if (w.si != 0) {
    // A global: the shared routine, with its rule for undefined ones.
    elf_reloc_symbol s;
    if (!_kam_elf_resolve_reloc_symbol(j.symbols, rel, w.si, true, &s)) {
      j.result = 0;
      return step::done;
    }
    w.h = s.h;
    w.target = s.sec;
    if (j.relocatable) {
      keep_for_output(j, w, s.sec);
      return step::done;
    }
    w.relocation = s.value;
    w.unresolved = s.unresolved;
    w.name = s.name;
    w.st_other = w.h->sym_other;
    // Every undefined global but the TOC base, reported or not.
    w.warned = s.undefined && w.h != j.toc_symbol;
  } else if (j.relocatable) {
    return step::done;
  }

  if (w.target != nullptr && is_discarded_target(w.target)) {
    _kam_zero_reloc_field(w.howto, j.ibfd, j.sec, j.contents, rel->r_offset);
    rel->r_info = 0;
    rel->r_addend = 0;
    return step::done;
  }
  if (w.h != nullptr && w.h == j.toc_symbol) {
    w.relocation = j.toc_pointer;
    w.target = kam_abs_section();
    w.warned = false;
  }
  return step::go_on;
}

// A TLS relocation (TLS_REL) must name a thread-local symbol, and only TLS
// relocations may (a TLS marker, MARKER, names either).
[[gnu::always_inline]] inline void check_tls_symbol(const section_job& j, reloc_work& w,
                                                    bool tls_rel, bool marker) {
  if (w.si == 0 || (w.sym == nullptr && !elf_entry_defined(w.h))) return;
  const bool tls_sym =
      w.h != nullptr ? w.h->sym_type == STT_TLS : elf_st_type(w.sym->st_info) == STT_TLS;
  if (tls_sym != tls_rel && !marker &&
      (w.sym == nullptr || elf_st_type(w.sym->st_info) != STT_SECTION))
    j.report(tls_rel ? "%H: %s used with non-TLS symbol `%pT'\n"
                     : "%H: %s used with TLS symbol `%pT'\n",
             w.rel, w.howto->display_name, symbol_name(j, w));
}

// The TLS kinds governing the relocation (its symbol's, or for a marker on
// a .toc word, those of the symbol the word holds), the check that TLS
// relocations and symbols go together, and the rewrite of the TLS access
// sequence the relocation is part of (ppc64_tls.cpp).
step rewrite_tls(section_job& j, reloc_work& w, bool may_restart) {
  const uint32_t r_type = w.r_type;
  const bool marker_kind =
      r_type == R_PPC64_TLS || r_type == R_PPC64_TLSGD || r_type == R_PPC64_TLSLD;
  w.tls_mask = 0;
  if (w.h != nullptr) {
    w.tls_mask = ppc64_entry_of(&w.h->base)->marks().tls_kinds;
  } else if (w.sym != nullptr) {
    ppc64_local_tables t;
    if (ppc64_local_tables_of(j.ibfd, false, &t)) w.tls_mask = t.kinds[w.si];
  }
  w.toc_symndx = ~uint64_t{0};
  w.toc_addend = 0;
  if (marker_kind &&
      ((w.tls_mask & TLS_KIND_ANY) == 0 || w.tls_mask == (TLS_KIND_ANY | TLS_KIND_MARK))) {
    uint8_t* kinds = nullptr;
    if (ppc64_elf_tls_kind_of_reloc(&kinds, &w.toc_symndx, &w.toc_addend, j.local_syms, w.rel,
                                    j.ibfd) == 0) {
      j.result = 0;
      return step::done;
    }
    if (w.toc_symndx != ~uint64_t{0}) w.tls_mask = kinds != nullptr ? *kinds : 0;
  }
  check_tls_symbol(j, w, ppc64_is_tls_reloc(r_type),
                   marker_kind && (w.tls_mask & TLS_KIND_ANY) != 0);
  if (j.htab->tls_opt_enabled && !j.relocatable) {
    const ppc64_tls_rewrite_args ta{j.info,       j.htab,       j.ibfd,
                                    j.sec,        j.contents,   j.relocs,
                                    w.k,          w.tls_mask,   w.toc_symndx,
                                    w.toc_addend, w.toc_symndx != ~uint64_t{0}, j.local_syms};
    const ppc64_tls_step s = ppc64_tls_rewrite(ta);
    if (s == PPC64_TLS_FAILED) {
      j.result = 0;
      return step::done;
    }
    if (s == PPC64_TLS_AGAIN && may_restart) return step::again;
    if (static_cast<uint32_t>(w.rel->r_info) != w.r_type) {
      w.set_kind(static_cast<uint32_t>(w.rel->r_info));
      if (w.r_type == R_PPC64_NONE || w.howto == nullptr) return step::done;
    }
  }
  return step::go_on;
}

// A GOT access to a symbol whose address is fixed here becomes a direct
// TOC- or pc-relative one, once .toc editing has shown that the object's
// TOC accesses have the expected forms:
//
//   before                          after
//   ld    rt,sym@got(r2)            addi  rt,r2,sym@toc           GOT16_DS -> TOC16
//   addis rt,r2,sym@got@ha          addis rt,r2,sym@toc@ha        GOT16_HA -> TOC16_HA
//   ld    rt,sym@got@l(rt)          addi  rt,rt,sym@toc@l         GOT16_LO_DS -> TOC16_LO
//   pld   rt,sym@got@pcrel          paddi rt,0,sym@pcrel,1        GOT_PCREL34 -> PCREL34
void relax_got_access(section_job& j, reloc_work& w) {
  const uint32_t r_type = w.r_type;
  if (r_type != R_PPC64_GOT16_DS && r_type != R_PPC64_GOT16_HA && r_type != R_PPC64_GOT16_LO_DS &&
      r_type != R_PPC64_GOT_PCREL34)
    return;
  const bool pic = kam_link_pic(j.info);
  const bool fixed_here =
      w.target != nullptr && !is_discarded_target(w.target) &&
      (!pic || !kam_is_abs_section(w.target)) &&
      (w.h == nullptr || ppc64_refs_resolve_locally(j.info, w.h, false)) &&
      !(w.h != nullptr && w.h->sym_type == STT_GNU_IFUNC) &&
      !(w.sym != nullptr && elf_st_type(w.sym->st_info) == STT_GNU_IFUNC);
  if (!j.htab->toc_edit_run || !fixed_here || j.iobj->unexpected_toc_insn) return;
  kam* ibfd = j.ibfd;
  kam_byte* contents = j.contents;
  const kam_vma at = w.at;
  uint32_t now = r_type;
  const kam_vma v = w.relocation + w.addend - j.toc_pointer;
  if (r_type == R_PPC64_GOT16_DS && v + 0x8000 < 0x10000 && in_range(j.sec, at, 4)) {
    const uint32_t insn = load_word(ibfd, contents + at);
    if ((insn & 0xfc000003) == 0xe8000000) {
      store_word(ibfd, (insn & 0x2bfffffc) | 0x10000000, contents + at);
      now = R_PPC64_TOC16;
    }
  } else if ((r_type == R_PPC64_GOT16_HA || r_type == R_PPC64_GOT16_LO_DS) &&
             v + 0x80008000 <= 0xffffffff && in_range(j.sec, at, 4)) {
    const uint32_t insn = load_word(ibfd, contents + at);
    if (r_type == R_PPC64_GOT16_LO_DS && (insn & 0xfc000003) == 0xe8000000) {
      store_word(ibfd, insn + 0x50000000, contents + at);  // ld -> addi
      now = R_PPC64_TOC16_LO;
    } else if (r_type == R_PPC64_GOT16_HA && (insn >> 26) == 15) {
      now = R_PPC64_TOC16_HA;
    }
  } else if (r_type == R_PPC64_GOT_PCREL34 && in_range(j.sec, w.rel->r_offset, 8)) {
    const asection* sec = j.sec;
    const kam_vma from = sec->output_section->vma + sec->output_offset + w.rel->r_offset;
    const uint64_t insn = load64_insn(ibfd, contents + w.rel->r_offset);
    if (w.relocation + w.addend - from + (kam_vma{1} << 33) < (kam_vma{1} << 34) &&
        (insn & 0xfffc0000fc000000) == 0x04100000e4000000) {
      store64_insn(ibfd, insn + 0x01ffffff54000000, contents + w.rel->r_offset);  // pld -> paddi
      now = R_PPC64_PCREL34;
    }
  }
  w.rel->r_info = (w.rel->r_info & ~uint64_t{0xffffffff}) | now;
  w.set_kind(now);
}

// Inline PLT sequences whose call has no PLT entry become direct:
//
//   before                              after
//   addis r11,r2,sym@plt@ha  (PLT16_HA)     nop
//   ld    r12,sym@plt@l(r11) (PLT16_LO_DS)  nop
//   mtctr r12                (PLTSEQ)       nop
//   bctrl                    (PLTCALL)      bl sym
//   ld    r2,24(r1)                         nop
//   pld   r12,sym@plt@pcrel  (PLT_PCREL34)  pnop
//
// A call from code without a TOC pointer to a function that sets up its
// own (local-entry field 2 or more) enters at the global entry with r12
// holding its address: the PLT word load becomes that address
// (pld r12,sym@plt@pcrel -> paddi r12,0,sym@pcrel,1).
step inline_plt_call(section_job& j, reloc_work& w) {
  if (!is_plt_kind(w.r_type)) return step::go_on;
  kam* ibfd = j.ibfd;
  kam_byte* contents = j.contents;
  Elf_Internal_Rela* rel = w.rel;
  ppc64_plt_entry* list = nullptr;
  if (w.h != nullptr) {
    list = static_cast<ppc64_plt_entry*>(w.h->plt_slot.entry_list);
  } else if (w.si != 0) {
    ppc64_local_tables t;
    if (ppc64_local_tables_of(ibfd, false, &t)) list = t.plt[w.si];
  }
  for (ppc64_plt_entry* p = list; p != nullptr; p = p->next)
    if (p->addend == w.input_addend && p->slot.offset != ~uint64_t{0}) w.plt_entry = p;
  if (w.plt_entry != nullptr) return step::go_on;
  const bool sets_up_toc = (w.st_other >> 5) >= 2;
  const uint32_t bits = in_range(j.sec, w.at, 4) ? load_word(ibfd, contents + w.at) : 0;
  switch (w.r_type) {
    case R_PPC64_PLT16_HA: case R_PPC64_PLT16_LO: case R_PPC64_PLT16_LO_DS:
    case R_PPC64_PLTSEQ: case R_PPC64_PLTSEQ_NOTOC:
      if (in_range(j.sec, w.at, 4)) store_word(ibfd, NOP, contents + w.at);
      return step::done;
    case R_PPC64_PLT_PCREL34: case R_PPC64_PLT_PCREL34_NOTOC:
      if (in_range(j.sec, rel->r_offset, 8)) {
        const uint64_t insn = load64_insn(ibfd, contents + rel->r_offset);
        if (w.r_type == R_PPC64_PLT_PCREL34_NOTOC && sets_up_toc &&
            (insn & 0xfffc0000fc000000) == 0x04100000e4000000) {
          store64_insn(ibfd, insn + 0x01ffffff54000000, contents + rel->r_offset);  // pld -> paddi
          w.set_kind(R_PPC64_PCREL34);
          return step::go_on;
        }
        store64_insn(ibfd, PNOP, contents + rel->r_offset);
        return step::done;
      }
      return step::go_on;
    case R_PPC64_PLTCALL:
    case R_PPC64_PLTCALL_NOTOC:
      if (in_range(j.sec, rel->r_offset, w.r_type == R_PPC64_PLTCALL ? 8 : 4)) {
        store_word(ibfd, 0x48000000 | (bits & 1), contents + rel->r_offset);
        if (w.r_type == R_PPC64_PLTCALL) store_word(ibfd, NOP, contents + rel->r_offset + 4);
        w.inline_notoc_call = w.r_type == R_PPC64_PLTCALL_NOTOC;
        w.global_entry_call = w.inline_notoc_call && sets_up_toc;
        // The direct call is what a kept relocation describes.
        rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_REL24;
        w.set_kind(R_PPC64_REL24);
      }
      return step::go_on;
    default:
      return step::go_on;
  }
}

// The instruction sequences rewritten before the value is known: the TOC
// pointer's set-up at ELFv2 global entries, GOT accesses that become TOC-
// or pc-relative, an address computed only for the access that follows,
// and inline PLT calls without a PLT entry.
step rewrite_sequence(section_job& j, reloc_work& w) {
  if (w.r_type == R_PPC64_ENTRY) {
    rewrite_global_entry(j.info, j.ibfd, j.sec, j.contents, w.rel, j.toc_pointer);
    return step::done;
  }
  if (w.r_type == R_PPC64_REL16_HA && w.h != nullptr && w.h == j.toc_symbol &&
      rewrite_toc_setup(j.info, j.obfd, j.ibfd, j.sec, j.contents, w.rel,
                        j.relocs + j.sec->reloc_count, w.relocation))
    w.set_kind(R_PPC64_ADDR16_HA);
  w.has_section = w.target != nullptr || w.h == j.toc_symbol;
  w.addend = static_cast<kam_vma>(w.rel->r_addend);
  w.at = w.rel->r_offset & ~kam_vma{3};
  relax_got_access(j, w);
  // An address computed only for the access that follows becomes that
  // access, pc-relative.
  const Elf_Internal_Rela* next = w.k + 1 < j.sec->reloc_count ? w.rel + 1 : nullptr;
  if (w.r_type == R_PPC64_PCREL34 && next != nullptr &&
      static_cast<uint32_t>(next->r_info) == R_PPC64_PCREL_OPT &&
      next->r_offset == w.rel->r_offset &&
      (j.htab->params == nullptr || j.htab->params->no_pcrel_optimize == 0) &&
      (w.h == nullptr || ppc64_refs_resolve_locally(j.info, w.h, false)))
    pcrel_opt_pair(j.ibfd, j.sec, j.contents, w.rel, *next, &w.addend);
  return inline_plt_call(j, w);
}

// The value of a GOT-using relocation: the address of the symbol's GOT
// entry, written here the first time.
step got_value(section_job& j, reloc_work& w, int got_kind) {
  kam_link_info* info = j.info;
  const elf_link_hash_entry* h = w.h;
  ppc64_got_entry* ent = nullptr;
  if (got_kind == (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN) &&
      (h == nullptr || ppc64_refs_resolve_locally(info, h, false))) {
    ent = &j.iobj->tlsld_got;
    for (uint32_t steps = 0; ent->is_indirect && steps < 64; steps++) ent = ent->slot.ent;
    if (ent->owner == nullptr) ent = nullptr;
  } else {
    ent = ppc64_find_got_entry(j.ibfd, w.h, w.si, w.input_addend,
                               static_cast<uint32_t>(got_kind));
  }
  if (ent != nullptr) {
    const bool ifunc = h != nullptr ? h->sym_type == STT_GNU_IFUNC
                                    : w.sym != nullptr &&
                                          elf_st_type(w.sym->st_info) == STT_GNU_IFUNC;
    w.relocation = write_got_entry(j.obfd, info, j.htab, ent, static_cast<uint32_t>(got_kind),
                                   w.h, w.target, w.sym != nullptr && w.sym->st_shndx == SHN_ABS,
                                   ifunc, w.relocation, w.rel->r_addend);
  }
  if (ent == nullptr || w.relocation == ~kam_vma{0}) {
    j.report("%H: unresolvable %s against `%s'\n", w.rel, w.howto->display_name,
             symbol_name(j, w));
    j.fail();
    return step::done;
  }
  w.addend = (w.r_type == R_PPC64_GOT_PCREL34 || got_pcrel_kinds.has(w.r_type))
                 ? 0
                 : kam_vma{0} - j.toc_pointer;
  w.unresolved = false;
  return step::go_on;
}

// The value of a PLT-using relocation with a PLT entry: the entry's
// address.
step plt_value(section_job& j, reloc_work& w) {
  const elf_link_hash_entry* h = w.h;
  ppc_link_hash_table* htab = j.htab;
  const bool via_plt = h != nullptr && h->dynsym_index != -1 && htab->elf.dynamic_sections_made;
  const bool ifunc = h != nullptr ? h->sym_type == STT_GNU_IFUNC
                                  : w.sym != nullptr && elf_st_type(w.sym->st_info) == STT_GNU_IFUNC;
  asection* plt = via_plt ? htab->elf.plt_section : ifunc ? htab->elf.iplt_section : htab->local_plt;
  if (plt == nullptr || plt->output_section == nullptr) {
    // An entry sized for a table this link does not have: the input's
    // symbols contradict its relocations.
    _kam_report_error("%pB: PLT relocation %#x against a symbol with no PLT", j.ibfd, w.r_type);
    j.fail();
    return step::done;
  }
  const uint32_t r_type = w.r_type;
  w.relocation = w.plt_entry->slot.offset + plt->output_section->vma + plt->output_offset;
  w.unresolved = false;
  w.addend = 0;
  // The loader learns that some PLT calls come without a valid r2.
  if (r_type == R_PPC64_PLTCALL_NOTOC || r_type == R_PPC64_PLT_PCREL34_NOTOC) htab->notoc_plt = 1;
  if (r_type == R_PPC64_PLT16_LO || r_type == R_PPC64_PLT16_HI || r_type == R_PPC64_PLT16_HA ||
      r_type == R_PPC64_PLT16_LO_DS)
    w.addend = kam_vma{0} - j.toc_pointer;
  if (r_type == R_PPC64_PLTSEQ || r_type == R_PPC64_PLTSEQ_NOTOC || r_type == R_PPC64_PLTCALL ||
      r_type == R_PPC64_PLTCALL_NOTOC)
    return step::done;
  return step::go_on;
}

// The value of a branch or call: its linkage stub when sizing made one
// (unless the target turned out in reach after all), else the function's
// local entry, through an ABI version 1 descriptor to its code.
step branch_value(section_job& j, reloc_work& w) {
  kam_link_info* info = j.info;
  ppc_link_hash_table* htab = j.htab;
  kam* ibfd = j.ibfd;
  asection* sec = j.sec;
  Elf_Internal_Rela* rel = w.rel;
  const uint32_t r_type = w.r_type;
  elf_link_hash_entry* h = w.h;
  ppc_stub_hash_entry* stub =
      h != nullptr || w.target != nullptr
          ? ppc64_elf_find_stub(info, sec, w.target, h != nullptr ? ppc64_entry_of(&h->base) : nullptr,
                                rel->r_info, rel->r_addend)
          : nullptr;
  // A call to an undefined weak function becomes a nop, unless it goes
  // through a stub (a code entry whose descriptor a shared library defines
  // is left weak undefined by the stub builder).
  if (call24_kinds.has(r_type) && h != nullptr && stub == nullptr &&
      h->base.type == link_sym_weak_undefined && h->dynsym_index == -1 && w.relocation == 0 &&
      w.addend == 0 && in_range(sec, rel->r_offset, 4)) {
    store_word(ibfd, NOP, j.contents + rel->r_offset);
    return step::done;
  }
  // An inline PLT call sequence does its own call.
  if (stub != nullptr && stub->type.main_kind == ppc_stub_plt_call &&
      (r_type == R_PPC64_PLTCALL || r_type == R_PPC64_PLTCALL_NOTOC))
    stub = nullptr;
  const bool notoc_call =
      r_type == R_PPC64_REL24_NOTOC || r_type == R_PPC64_REL24_P9NOTOC || w.inline_notoc_call;
  if (stub != nullptr && (stub->type.main_kind == ppc_stub_plt_call || stub->type.r2save) &&
      !notoc_call &&
      !ppc64_toc_restore_ok(info, htab, ibfd, sec, j.contents, rel, h, w.target, stub)) {
    j.report(stub->type.main_kind == ppc_stub_plt_call
                 ? "%H: call to `%pT' lacks nop, can't restore toc; (plt call stub)\n"
                 : "%H: call to `%pT' lacks nop, can't restore toc; (toc save/adjust stub)\n",
             rel, w.name != nullptr ? w.name : "");
    j.fail();
  }
  // A call to an ABI version 1 function descriptor goes to its code.
  const asection* target = w.target;
  if ((stub == nullptr || stub->type.main_kind == ppc_stub_long_branch ||
       stub->type.main_kind == ppc_stub_plt_branch) &&
      target != nullptr && target->output_section != nullptr && kam_is_opd_named(target)) {
    const kam_vma at =
        w.relocation + w.addend - target->output_section->vma - target->output_offset;
    const kam_vma code = ppc64_elf_read_opd_entry(w.target, at, nullptr, nullptr, false);
    if (code != ~kam_vma{0}) {
      w.relocation = code;
      w.addend = 0;
      w.via_opd = true;
    }
  }
  // Calls enter ELFv2 functions at their local entry: r2 is already set.
  if (!w.global_entry_call) w.relocation += local_entry_offset(w.st_other);
  const unsigned entry_field = w.st_other >> 5;
  if (stub != nullptr && (stub->type.main_kind == ppc_stub_long_branch ||
                          stub->type.main_kind == ppc_stub_plt_branch)) {
    // A long-branch stub is left out when the target is in reach after all.
    const kam_vma max = branch14_kinds.has(r_type) ? kam_vma{1} << 15 : kam_vma{1} << 25;
    const kam_vma from = sec->output_section->vma + sec->output_offset + rel->r_offset;
    const bool reach = w.relocation + w.addend - from + max < 2 * max;
    // What the stub does beside reaching: set up r2 at the callee's global
    // entry for a call without a TOC pointer, or save r2 for a TOC call (a
    // stub shared with pc-relative calls then has their sub kind).  A
    // branch in reach still needs the stub for either.
    const bool sets_up_r2 = notoc_call && entry_field >= 2;
    const bool saves_r2 = !notoc_call && stub->type.r2save;
    if (stub->type.sub_kind == ppc_stub_toc && !stub->type.r2save) {
      if (reach || r_type == R_PPC64_ADDR14_BRTAKEN || r_type == R_PPC64_ADDR14_BRNTAKEN)
        stub = nullptr;
    } else if (stub->type.sub_kind != ppc_stub_toc) {
      if (reach && !sets_up_r2 && !saves_r2) stub = nullptr;
    }
    if (stub != nullptr && stub->type.r2save && notoc_call && reach && !sets_up_r2) stub = nullptr;
  }
  if (stub != nullptr) {
    if (stub->type.main_kind == ppc_stub_save_res) {
      const asection* ss = stub->group->stub_section;
      const asection* sfpr = htab->sfpr;
      w.relocation += ss->output_section->vma + ss->output_offset + ss->size -
                      (sfpr->size + sfpr->output_offset + sfpr->output_section->vma);
    } else {
      w.relocation = ppc64_stub_address(stub);
      w.unresolved = false;
      const bool tls_call = htab->params != nullptr && htab->params->tls_get_addr_optimize != 0 &&
                            h != nullptr && is_tls_get_addr_entry(htab, h);
      const Elf_Internal_Rela* next = w.k + 1 < sec->reloc_count ? rel + 1 : nullptr;
      const bool next_tocsave = next != nullptr &&
                                static_cast<uint32_t>(next->r_info) == R_PPC64_TOCSAVE &&
                                next->r_offset == rel->r_offset + 4;
      if (stub->type.r2save &&
          (notoc_call || (stub->type.main_kind == ppc_stub_plt_call && next_tocsave)) &&
          !(stub->type.main_kind == ppc_stub_plt_call && tls_call))
        w.relocation += 4;
      if (stub->type.main_kind == ppc_stub_plt_call && stub->type.sub_kind != ppc_stub_toc)
        htab->notoc_plt = 1;
    }
    w.addend = 0;
  } else if ((r_type == R_PPC64_REL24 || notoc_call) && !w.global_entry_call &&
             (h == nullptr || elf_entry_defined(h)) &&
             ((notoc_call && entry_field >= 2) || (!notoc_call && entry_field == 1))) {
    // Calls that need a stub to set up or restore r2 from a section that
    // has no stub group (stubs were not sized for it): a direct branch
    // would run the callee with the wrong TOC pointer.
    j.report("%H: call to `%s' needs a linkage stub, which this link does not make\n", rel,
             symbol_name(j, w));
    j.fail();
    return step::done;
  }
  // Conditional branches with a static prediction say so in their BO field.
  uint32_t hinted = 0;
  if (in_range(sec, rel->r_offset, 4) &&
      branch_hint(r_type, load_word(ibfd, j.contents + rel->r_offset), &hinted))
    store_word(ibfd, hinted, j.contents + rel->r_offset);
  return step::go_on;
}

// The value the relocation's field takes (before what the dynamic loader
// may be left to supply), by kind.
step compute_value(section_job& j, reloc_work& w) {
  kam_link_info* info = j.info;
  ppc_link_hash_table* htab = j.htab;
  Elf_Internal_Rela* rel = w.rel;
  const uint32_t r_type = w.r_type;
  elf_link_hash_entry* h = w.h;
  if (const int got_kind = got_kind_of(r_type); got_kind >= 0) return got_value(j, w, got_kind);
  if (is_plt_kind(r_type)) {
    if (w.plt_entry != nullptr) return plt_value(j, w);
    if (r_type != R_PPC64_REL24) {
      j.report("%H: unresolvable %s against `%s'\n", rel, w.howto->display_name,
               symbol_name(j, w));
      j.fail();
      return step::done;
    }
  }
  if (stub_branch_kinds.has(r_type)) return branch_value(j, w);
  if (r_type == R_PPC64_TOCSAVE) {
    // The r2 save after a PLT call whose stub leaves it to the caller:
    // the nop there becomes std r2,24(r1) (40(r1) with descriptors).
    const asection* sec = j.sec;
    const kam_vma here = sec->output_section->vma + sec->output_offset + rel->r_offset;
    if (w.relocation + w.addend == here && htab->toc_save_table != nullptr &&
        in_range(sec, rel->r_offset, 4)) {
      Elf_Internal_Sym* locals = j.local_syms;
      const uint32_t insn = load_word(j.ibfd, j.contents + rel->r_offset);
      if (ppc64_elf_find_toc_save(htab, false, &locals, rel, j.ibfd) != nullptr &&
          (insn == NOP || insn == CROR_15_15_15 || insn == CROR_31_31_31))
        store_word(j.ibfd, htab->uses_opd ? STD_R2_40R1 : STD_R2_24R1, j.contents + rel->r_offset);
    }
    return step::done;
  }
  if (toc16_kinds.has(r_type)) {
    w.addend -= j.toc_pointer;
  } else if (r_type == R_PPC64_TOC) {
    w.relocation = ppc64_elf_toc_pointer_of(info, j.obfd, w.si == 0 ? j.sec : w.target);
    if (h != nullptr && h != j.toc_symbol && !elf_entry_defined(h)) w.warned = true;
    // The TOC pointer of a symbol the loader may place in another module.
    if (h != nullptr && h != j.toc_symbol &&
        (w.target == nullptr || !kam_is_opd_named(w.target)) &&
        !ppc64_refs_resolve_locally(info, h, false))
      j.report("%H: %s against %pT is not supported\n", rel, "R_PPC64_TOC", symbol_name(j, w));
  } else if (tprel_access_kinds.has(r_type) && h != nullptr &&
             h->base.type == link_sym_weak_undefined && h->dynsym_index == -1 &&
             rel->r_offset >= j.d_offset && in_range(j.sec, rel->r_offset - j.d_offset, 4)) {
    // An undefined weak thread-local variable is at address 0: its access
    // drops the thread pointer.
    kam_byte* p = j.contents + rel->r_offset - j.d_offset;
    const uint32_t insn = ppc_elf_tprel_insn_rewrite(load_word(j.ibfd, p), 13);
    if (insn != 0) store_word(j.ibfd, insn, p);
    w.keep_access = true;  // not an offset from r13: the access keeps its form
  } else if (ppc64_is_tprel_value(r_type) || ppc64_is_dtprel_value(r_type)) {
    // Offsets from the thread pointer, or from the module's TLS block
    // (biased as __tls_get_addr expects).
    const asection* tls = htab->elf.tls_section;
    if (tls != nullptr)
      w.relocation -=
          tls->vma + (ppc64_is_tprel_value(r_type) ? PPC64_TP_OFFSET : PPC64_DTP_OFFSET);
    else
      w.relocation = 0;
    w.tls_value = true;
  } else if (r_type == R_PPC64_DTPMOD64 && !kam_link_dll(info)) {
    // An executable's own TLS block is module 1.
    w.relocation = 1;
    w.addend = 0;
  } else if (r_type == R_PPC64_ADDR64_LOCAL) {
    w.relocation += local_entry_offset(w.st_other);
  } else if (sectoff_kinds.has(r_type)) {
    if (w.target != nullptr && w.target->output_section != nullptr)
      w.addend -= w.target->output_section->vma;
  } else if (marker_kinds.has(r_type)) {
    return step::done;
  } else if (loader_only_kinds.has(r_type)) {
    // Kinds only the dynamic loader or other ABIs use.
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%P: %pB: %s is not supported for `%pT'\n", j.ibfd,
                                   w.howto->display_name, symbol_name(j, w));
    j.fail(KAM_E_BAD_OPERATION);
    return step::done;
  } else if (!plain_value_kinds.has(r_type)) {
    _kam_report_error("%pB: %s unsupported", j.ibfd, w.howto->display_name);
    j.fail();
    return step::done;
  }
  return step::go_on;
}

// What the dynamic loader must supply goes to the section's dynamic
// relocations; the field then takes what the loader adds to.  Only a
// position-independent output, a symbol dynamic relocations were counted
// for, or a local ifunc can need one.
step loader_value(section_job& j, reloc_work& w) {
  const elf_link_hash_entry* h = w.h;
  const bool may_need_loader =
      kam_link_pic(j.info) ||
      (h != nullptr ? h->dyn_reloc_list != nullptr
                    : w.sym != nullptr && elf_st_type(w.sym->st_info) == STT_GNU_IFUNC);
  if ((j.sec->flags & KAM_SEC_ALLOC) == 0 || !may_need_loader ||
      !ppc64_dynamic_copy_possible(w.r_type, h != nullptr))
    return step::go_on;
  // The addend as the symbol's section was edited (a merged-constants
  // section gives the distance to the constant's merged place), not as it
  // was read.
  const ppc64_dyn_copy_request rq{j.obfd,         j.info,    j.htab,         j.ibfd,
                                  j.sec,          w.r_type,  w.rel->r_offset, w.h,
                                  w.sym,          w.target,  w.relocation,   w.rel->r_addend,
                                  &j.loader_reported};
  bool keep = true, failed = false;
  kam_vma dyn_relocation = 0, dyn_addend = 0;
  if (!ppc64_elf_dynamic_copy(rq, &keep, &dyn_relocation, &dyn_addend, &failed))
    return step::go_on;
  if (failed) {
    j.result = 0;
    return step::done;
  }
  if (!keep) {
    w.relocation = dyn_relocation;
    w.addend = dyn_addend;
    w.warned = true;  // an undefined symbol is the loader's to resolve
    w.keep_access = true;
    w.unresolved = false;
  }
  return step::go_on;
}

// Accesses whose offset from r2 (or from the thread pointer r13) fits the
// low half alone lose their high-adjusted addis and address from r2 (r13)
// directly; .toc editing has checked that every such access of the object
// has a known form:
//
//   before                        after
//   addis rt,r2,x@toc@ha          nop
//   ld    ru,x@toc@l(rt)          ld    ru,x@toc@l(r2)
//   addi  ru,rt,x@toc@l           addi  ru,r2,x@toc@l   (an addic becomes addi)
//   addis rt,r13,x@tprel@ha       nop
//   lwz   ru,x@tprel@l(rt)        lwz   ru,x@tprel@l(r13)
step rewrite_access(section_job& j, reloc_work& w) {
  if (w.keep_access) return step::go_on;
  kam* ibfd = j.ibfd;
  kam_byte* contents = j.contents;
  const uint32_t r_type = w.r_type;
  const kam_vma v = w.relocation + w.addend;
  const bool resolved_plt = w.plt_entry != nullptr;
  const bool high = is_toc_high_half(r_type) || (r_type == R_PPC64_PLT16_HA && resolved_plt);
  const bool low = is_toc_low_half(r_type) ||
                   ((r_type == R_PPC64_PLT16_LO || r_type == R_PPC64_PLT16_LO_DS) && resolved_plt);
  const bool abs_sym = w.target != nullptr && kam_is_abs_section(w.target);
  if ((high || low) && j.htab->toc_edit_run && fits_16(v) && !j.iobj->unexpected_toc_insn &&
      !(kam_link_pic(j.info) && abs_sym) && in_range(j.sec, w.at, 4)) {
    const uint32_t insn = load_word(ibfd, contents + w.at);
    if (high) {
      store_word(ibfd, NOP, contents + w.at);
      return step::done;
    }
    store_word(ibfd, (insn >> 26) == 12 ? (insn & 0x3e0ffff) | 0x38020000  // addic -> addi
                                        : (insn & 0xffe0ffff) | 0x20000,
               contents + w.at);
  }
  if ((r_type == R_PPC64_TPREL16_HA || r_type == R_PPC64_TPREL16_LO ||
       r_type == R_PPC64_TPREL16_LO_DS) &&
      j.htab->tls_opt_enabled && fits_16(v) && in_range(j.sec, w.at, 4)) {
    if (r_type == R_PPC64_TPREL16_HA) {
      store_word(ibfd, NOP, contents + w.at);
      return step::done;
    }
    const uint32_t insn = load_word(ibfd, contents + w.at);
    store_word(ibfd, (insn & 0xffe0ffff) | 0xd0000, contents + w.at);
  }
  return step::go_on;
}

// The last adjustments of the value (the high-adjusted halves' rounding,
// the low bits a DS-form instruction keeps) and the overflow rule the
// instruction asks for.
step adjust_value(section_job& j, reloc_work& w) {
  kam* ibfd = j.ibfd;
  asection* sec = j.sec;
  Elf_Internal_Rela* rel = w.rel;
  const uint32_t r_type = w.r_type;
  const reloc_howto_type* howto = w.howto;
  if (is_high_adjusted(r_type) && (w.has_section || w.tls_value)) w.addend += 0x8000;
  if (got_high_adjusted_kinds.has(r_type)) w.addend += 0x8000;
  if (high34_adjusted_kinds.has(r_type) && (w.has_section || w.tls_value))
    w.addend += kam_vma{1} << 33;
  if (is_ds_form(r_type) && in_range(sec, rel->r_offset & ~kam_vma{3}, 4)) {
    const uint32_t insn = load_word(ibfd, j.contents + (rel->r_offset & ~kam_vma{3}));
    const uint32_t op = insn >> 26;
    const kam_vma mask = (op == 56 || (op == 61 && (insn & 3) == 1)) ? 15 : 3;
    w.relocation += w.addend;
    w.addend = insn & (mask ^ 3);
    if ((w.relocation & mask) != 0) {
      j.report("%H: error: %s not a multiple of %u\n", rel, howto->display_name,
               static_cast<unsigned>(mask + 1));
      j.fail();
      return step::done;
    }
  }

  // A 16-bit immediate of an instruction is checked by what the
  // instruction does with it: logical immediates are unsigned, a compare
  // logical is checked as a field, arithmetic is signed.
  if (howto->overflow_rule != complain_ignore && howto->write_mask == 0xffff &&
      (sec->flags & KAM_SEC_CODE) != 0 && in_range(sec, rel->r_offset & ~kam_vma{3}, 4)) {
    const uint32_t op = load_word(ibfd, j.contents + (rel->r_offset & ~kam_vma{3})) >> 26;
    complain_overflow rule = complain_as_signed;
    if (op == 10)
      rule = static_cast<complain_overflow>(howto->overflow_rule);
    else if (howto->value_shift == 0 ? (op == 24 || op == 26 || op == 28)
                                     : (op == 25 || op == 27 || op == 29))
      rule = complain_as_unsigned;
    if (rule != howto->overflow_rule) {
      j.checked = *howto;
      j.checked.overflow_rule = rule;
      w.howto = &j.checked;
    }
  }
  return step::go_on;
}

// The field, and what its insertion found: a symbol of a shared library
// that nothing here stands for, a value out of the field's range.
void insert_value(section_job& j, reloc_work& w) {
  kam_link_info* info = j.info;
  kam* ibfd = j.ibfd;
  asection* sec = j.sec;
  Elf_Internal_Rela* rel = w.rel;
  const uint32_t r_type = w.r_type;
  const reloc_howto_type* howto = w.howto;

  // A symbol of a shared library that no GOT, PLT, stub or dynamic
  // relocation stands for: its address is not known here.
  const elf_link_hash_entry* h = w.h;
  if (w.unresolved && h != nullptr && kam_is_opd_named(sec) &&
      (r_type == R_PPC64_ADDR64 || r_type == R_PPC64_TOC))
    w.unresolved = false;
  if (w.unresolved && !((sec->flags & KAM_SEC_DEBUGGING) != 0 && h != nullptr && h->def_in_shared) &&
      _kam_elf_output_offset_of(j.obfd, info, sec, rel->r_offset) != ~kam_vma{0}) {
    j.report("%H: unresolvable %s against `%pT'\n", rel, howto->display_name, symbol_name(j, w));
    j.fail();
  }
  const kam_reloc_status_type r =
      is_prefixed(r_type)
          ? insert_prefixed(howto, ibfd, sec, j.contents, rel->r_offset, w.relocation + w.addend)
          : insert_field(howto, ibfd, sec, j.contents, j.opb, j.field_order, j.address_bits,
                         rel->r_offset, w.relocation, w.addend);
  if (r == kam_reloc_done) return;
  if (r == kam_reloc_overflowed) {
    const bool weak_branch = h != nullptr && !elf_entry_defined(h) && is_branch(r_type);
    if (!w.warned && !weak_branch && info->callbacks != nullptr &&
        info->callbacks->on_reloc_overflow != nullptr) {
      char reloc_name[64];
      snprintf(reloc_name, sizeof reloc_name, "%s%s", howto->display_name,
               w.via_opd ? " (OPD)" : "");
      const char* shown = w.sym != nullptr || w.name != nullptr ? symbol_name(j, w) : "*ABS*";
      info->callbacks->on_reloc_overflow(info, link_entry_of(w.h), shown, reloc_name,
                                         rel->r_addend, ibfd, sec, rel->r_offset);
    }
    if (!w.warned && !weak_branch) j.result = 0;
    return;
  }
  j.report("%H: %s against `%pT': error %d\n", rel, howto->display_name, symbol_name(j, w),
           static_cast<int>(r));
  j.fail();
}

// Address words (of data and debugging information, mostly): no TLS,
// TOC, GOT, PLT or stub rule applies to them, and no instruction is
// rewritten; of the steps between resolving the symbol and inserting the
// field only the TLS symbol check and the loader's part have anything to
// do with them.
constexpr ppc64_kind_set address_word_kinds{R_PPC64_ADDR32,  R_PPC64_UADDR32, R_PPC64_REL32,
                                            R_PPC64_ADDR64,  R_PPC64_UADDR64, R_PPC64_REL64};

// An address word from its resolved symbol on (no rounding, no low bits
// of an instruction, no instruction's overflow rule: nothing to adjust).
void address_word(section_job& j, reloc_work& w) {
  check_tls_symbol(j, w, false, false);
  w.has_section = w.target != nullptr || w.h == j.toc_symbol;
  w.addend = static_cast<kam_vma>(w.rel->r_addend);
  w.at = w.rel->r_offset & ~kam_vma{3};
  if (loader_value(j, w) == step::done) return;
  // A whole 64-bit word of a resolved symbol in the section is the value
  // itself, stored in the input's byte order; any other goes through the
  // howto (and its reports).
  const kam_vma offset = w.rel->r_offset;
  if (!w.unresolved && j.field_order >= 0 && j.opb == 1 && is_plain_word64(w.howto)) {
    const kam_size_type limit = kam_section_readable_size(j.ibfd, j.sec);
    if (offset <= limit && limit - offset >= 8) {
      kam_store64_in(w.relocation + w.addend, j.contents + offset, j.field_order != 0);
      return;
    }
  }
  insert_value(j, w);
}

// One relocation the fast path left, through the steps above.
void relocate_one(section_job& j, uint64_t k) {
  reloc_work w{};
  w.k = k;
  w.rel = &j.relocs[k];
  // A TLS rewrite may make the relocation another one, worked afresh (a
  // few times at most: a sequence is rewritten once).
  for (uint32_t restarts = 0;;) {
    if (restarts != 0) {
      w = reloc_work{};
      w.k = k;
      w.rel = &j.relocs[k];
    }
    if (read_kind(j, w) == step::done || resolve_symbol(j, w) == step::done) return;
    if (address_word_kinds.has(w.r_type)) return address_word(j, w);
    const step s = rewrite_tls(j, w, restarts < 4);
    if (s == step::done) return;
    if (s != step::again) break;
    restarts++;
  }
  if (rewrite_sequence(j, w) == step::done || compute_value(j, w) == step::done ||
      loader_value(j, w) == step::done || rewrite_access(j, w) == step::done ||
      adjust_value(j, w) == step::done)
    return;
  insert_value(j, w);
}

// The relocations of a relocatable output's debugging section that named
// discarded sections leave the array, and the headers that count them
// (the output's keeps at least one entry: an emptied one).
void close_over_dropped(section_job& j) {
  asection* sec = j.sec;
  Elf_Internal_Rela* relocs = j.relocs;
  const std::vector<uint64_t>& dropped = j.dropped;
  uint64_t gone = dropped.size();
  uint64_t w = 0;
  for (uint64_t k = 0, d = 0; k < sec->reloc_count; k++) {
    if (d < dropped.size() && dropped[d] == k) {
      d++;
      continue;
    }
    relocs[w++] = relocs[k];
  }
  Elf_Internal_Shdr* ohdr =
      sec->output_section != nullptr ? _kam_elf_only_reloc_header(sec->output_section) : nullptr;
  if (ohdr != nullptr && ohdr->sh_entsize != 0) {
    if (ohdr->sh_size <= gone * ohdr->sh_entsize) {
      gone--;
      relocs[w] = relocs[sec->reloc_count - 1];
      relocs[w].r_info = 0;
      relocs[w].r_addend = 0;
    }
    ohdr->sh_size -= gone * ohdr->sh_entsize;
  }
  if (kam_elf_section_reloc_data* islot = _kam_elf_only_reloc_slot(sec)) {
    const uint64_t entsize = elf_reloc_slot_entsize(*islot);
    if (entsize != 0 && elf_reloc_slot_size(*islot) >= gone * entsize)
      elf_reloc_slot_set_size(*islot, elf_reloc_slot_size(*islot) - gone * entsize);
  }
  sec->reloc_count -= static_cast<uint32_t>(gone);
}
}  // namespace

namespace {

// The relocations of RUN's section from K on, K the first one the fast
// path leaves (or 0 when PLAIN_RUNS is false and it takes none; K is below
// the count): the
// general path's record of the section is set up here, each run of plain
// relocations still goes to apply_plain_run and every other relocation to
// relocate_one.  (Out of line: most sections are done by the fast path
// alone and never need the record.)
[[gnu::noinline]] int relocate_from(const plain_run& run, bool plain_runs, uint64_t k,
                                    Elf_Internal_Sym* local_syms, asection** local_sections,
                                    ppc_link_hash_table* htab, elf_object_record* ir,
                                    ppc64_object_data* obj, uint32_t opb, bool relocatable) {
  kam* ibfd = run.ibfd;
  asection* sec = run.sec;
  const elf_reloc_symbols symbols =
      _kam_elf_reloc_symbols(run.obfd, run.info, ibfd, sec, local_syms, local_sections);
  section_job j{run.obfd,
                run.info,
                ibfd,
                sec,
                run.contents,
                run.relocs,
                local_syms,
                local_sections,
                htab,
                ir,
                obj,
                symbols,
                run.toc_pointer,
                ibfd->target->data_endian == KAM_ENDIAN_BIG ? kam_vma{2} : kam_vma{0},
                htab->elf.got_symbol,
                opb,
                run.field_order,
                run.address_bits,
                relocatable,
                (sec->flags & KAM_SEC_DEBUGGING) != 0,
                false,
                1,
                {},
                {}};
  j.symbols.supplied = j.toc_symbol;  // .TOC. is never reported undefined
  for (;;) {
    relocate_one(j, k);
    if (++k >= sec->reloc_count) break;
    if (plain_runs) {
      k = apply_run(run, k);
      if (k >= sec->reloc_count) break;
    }
  }
  if (!j.dropped.empty()) close_over_dropped(j);
  return j.result;
}

}  // namespace

// What relocating the sections of one input in a final link keeps from
// one to the next: the facts of the input and the link its runs are
// worked with, taken when the first is relocated (RUN's fields of the
// section are set afresh for each), and the sections the prefetch
// pipeline looked ahead to last.  One of them serves a link: the inputs'
// sections are relocated an input at a time.
struct ppc64_relocation_run {
  const kam* input;  // the input the facts hold for, with its handle's number
  uint32_t input_id;
  plain_run run;
  // plain_word_howto's howtos of the input's address words.
  const reloc_howto_type* addr64;
  const reloc_howto_type* addr32;
  bool relocatable;
  bool plain_input;  // runs are tried in its sections of plain octets
  bool locals_left;  // its local symbols are left to the general path
  bool keeps_opd_relocs;
  ppc64_pipeline_memo pipeline;
};
static_assert(std::is_trivially_destructible_v<ppc64_relocation_run>);

namespace {

// Takes into S the facts of input IBFD (records IR and OBJ) in the link.
void take_input_facts(ppc64_relocation_run& s, kam_link_info* info, kam* obfd, kam* ibfd,
                      ppc_link_hash_table* htab, elf_object_record* ir, ppc64_object_data* obj,
                      bool relocatable) {
  const elf_reloc_symbol_counts symbols = _kam_elf_reloc_symbol_counts(ir);
  const int field_order = kam_plain_data_order(ibfd->target);
  // (kam_file_bits_per_address, read inline.)
  const uint32_t address_bits = ibfd->cpu->bits_per_address;
  plain_run& r = s.run;
  r.info = info;
  r.obfd = obfd;
  r.ibfd = ibfd;
  r.hashes = ir->sym_hashes;
  r.local_count = symbols.local_count;
  r.symbol_count = symbols.symbol_count;
  r.pic = kam_link_pic(info);
  r.calls = kam_link_executable(info);
  r.stub_calls = !htab->tls_opt_enabled;
  r.toc_symbol = htab->elf.got_symbol;
  r.htab = htab;
  r.iobj = obj;
  r.words = {0, word_order_of(ibfd, field_order)};
  r.field_order = field_order;
  r.address_bits = address_bits;
  r.word_cursor = {};
  r.word_si = 0;
  r.word64_howto = ppc64_elf_howto_of(R_PPC64_ADDR64);
  r.word64_plain = field_order >= 0 && r.word64_howto != nullptr && is_plain_word64(r.word64_howto);
  s.input = ibfd;
  s.input_id = ibfd->id;
  s.addr64 = plain_word_howto(R_PPC64_ADDR64, field_order, address_bits);
  s.addr32 = plain_word_howto(R_PPC64_ADDR32, field_order, address_bits);
  s.relocatable = relocatable;
  s.plain_input = !relocatable && ir->sym_hashes != nullptr;
  s.locals_left = htab->tls_opt_enabled && htab->tls_reloc_seen;
  s.keeps_opd_relocs = relocatable || info->emit_relocs;
  s.pipeline = {};
}

// S (NULL: one is made for OUT, the output's record, or in SCRATCH when
// OUT is NULL) with IBFD's facts.  (Out of line: once for an input.)
[[gnu::noinline]] ppc64_relocation_run* start_input_run(ppc64_relocation_run* s,
                                                        ppc64_object_data* out, void* scratch,
                                                        kam_link_info* info, kam* obfd,
                                                        kam* ibfd, ppc_link_hash_table* htab,
                                                        elf_object_record* ir,
                                                        ppc64_object_data* obj) {
  if (s == nullptr) {
    void* room = out != nullptr ? kam_obj_alloc(obfd, sizeof(ppc64_relocation_run)) : scratch;
    if (room == nullptr) return nullptr;
    s = new (room) ppc64_relocation_run;
    if (out != nullptr) out->relocation_run = s;
  }
  const bool relocatable = kam_link_relocatable(info);
  if (!relocatable && !htab->toc_base_known) ppc64_elf_compute_toc_base(info, obfd);
  take_input_facts(*s, info, obfd, ibfd, htab, ir, obj, relocatable);
  return s;
}

// The run state of the link, with IBFD's (records IR and OBJ) facts,
// taken when the input's first section is relocated.  It is kept in the
// output's record, made in its memory when first asked for (SCRATCH, room
// for one, serves an output without a record).  NULL when out of memory.
[[gnu::always_inline]] inline ppc64_relocation_run* input_run_of(
    kam_link_info* info, kam* obfd, kam* ibfd, ppc_link_hash_table* htab, elf_object_record* ir,
    ppc64_object_data* obj, void* scratch) {
  const elf_object_record* orec = elf_object_of(obfd);
  auto* out = orec != nullptr && orec->object_id == ELF_TARGET_PPC64
                  ? static_cast<ppc64_object_data*>(obfd->private_data)
                  : nullptr;
  ppc64_relocation_run* s = out != nullptr ? out->relocation_run : nullptr;
  // (The output's record serves one link.)
  if (s != nullptr && s->input == ibfd && s->input_id == ibfd->id) return s;
  return start_input_run(s, out, scratch, info, obfd, ibfd, htab, ir, obj);
}

// Sets S's run to section SEC (CONTENTS, RELOCS) of its input.
[[gnu::always_inline]] inline void take_section(ppc64_relocation_run& s, asection* sec,
                                                kam_byte* contents, Elf_Internal_Rela* relocs,
                                                Elf_Internal_Sym* local_syms,
                                                asection** local_sections) {
  plain_run& r = s.run;
  const bool unloaded = (sec->flags & KAM_SEC_ALLOC) == 0;
  r.sec = sec;
  r.contents = contents;
  r.relocs = relocs;
  r.count = sec->reloc_count;
  r.toc_pointer = s.relocatable ? 0 : toc_pointer_of(r.htab, r.obfd, sec);
  r.local_syms = s.locals_left ? nullptr : local_syms;
  r.local_sections = local_sections;
  r.words.size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  r.address_words = !kam_is_opd_named(sec);
  r.unloaded = unloaded;
  r.word_syms = local_syms;
  r.addr64 = unloaded ? s.addr64 : nullptr;
  r.addr32 = unloaded ? s.addr32 : nullptr;
}

}  // namespace

int ppc64_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                               kam_byte* contents, Elf_Internal_Rela* relocs,
                               Elf_Internal_Sym* local_syms, asection** local_sections) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  // A link kept in the plain ELF table (no PowerPC64 state) has its
  // relocations applied through their howtos.
  if (htab == nullptr)
    return _kam_elf_default_apply_relocs(obfd, info, ibfd, sec, contents, relocs, local_syms,
                                         local_sections);
  if (htab->params != nullptr && htab->params->stub_object == ibfd) return 1;
  if (!is_ppc64_input(ibfd) || elf_object_of(ibfd) == nullptr) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return 0;
  }
  if (sec->reloc_count == 0 || relocs == nullptr) return 1;
  elf_object_record* ir = elf_object_of(ibfd);
  // The port's record is read inline (the file is PowerPC64 ELF with a
  // record, as checked above: ppc64_is_elf_file asks only the record's
  // kind then); a file without one goes to the lookup that warns about it.
  ppc64_object_data* obj = ir->object_id == ELF_TARGET_PPC64
                               ? static_cast<ppc64_object_data*>(ibfd->private_data)
                               : ppc64_object_of(ibfd);
  alignas(ppc64_relocation_run) unsigned char scratch[sizeof(ppc64_relocation_run)];
  ppc64_relocation_run* s = input_run_of(info, obfd, ibfd, htab, ir, obj, scratch);
  if (s == nullptr) return 0;
  const uint32_t opb = section_octets_per_byte(ibfd, obj, sec);
  // The defining sections of the first relocations' globals are asked for
  // together, and the link entries of the next section's (further on in a
  // section, what they lead to arrives in time unasked).
  plain_run& run = s->run;
  if (run.hashes != nullptr)
    ppc64_relocation_pipeline(run.hashes, run.local_count, run.symbol_count)
        .at(sec, s->pipeline);
  // Runs of plain relocations are worked apart (`apply_run`); the general
  // path takes each one that stops a run.  A section not loaded
  // (debugging information) has address words, not code: its runs are of
  // those.
  take_section(*s, sec, contents, relocs, local_syms, local_sections);
  const bool plain_runs = s->plain_input && opb == 1;
  const uint64_t k = plain_runs ? apply_run(run, 0) : 0;
  const int result =
      k < sec->reloc_count
          ? relocate_from(run, plain_runs, k, local_syms, local_sections, htab, ir, obj,
                          opb, s->relocatable)
          : 1;
  // The final link rewrites these relocations for the output (offsets,
  // symbol indices) once this returns; descriptors are still read through
  // them by later inputs, so the reader gets a copy of them as they are.
  if (s->keeps_opd_relocs && sec->format_data != nullptr &&
      (ppc64_sec_kind_of(ppc64_section_of(sec)) == PPC64_SEC_OPD || kam_is_opd_named(sec))) {
    const uint64_t bytes = uint64_t{sec->reloc_count} * sizeof(Elf_Internal_Rela);
    auto* copy = static_cast<Elf_Internal_Rela*>(kam_obj_alloc(ibfd, bytes));
    if (copy == nullptr) return 0;
    memcpy(copy, relocs, bytes);
    elf_section_of(sec)->relocs = copy;
  }
  if (result == 0 && kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_VALUE);
  return result;
}

bool ppc64_elf_pcrel_pair_edit(uint64_t* p, uint64_t* q, int64_t* disp) {
  const uint64_t insn = *q;
  const unsigned rt = static_cast<unsigned>(*p >> 21) & 0x1f;  // the address register
  if ((insn >> 58) == 1) {
    // A prefixed access: its own 34-bit displacement moves to P.
    if ((insn & 0x06fc000000000000) != 0x0400000000000000 ||
        (static_cast<unsigned>(insn >> 16) & 0x1f) != rt)
      return false;
    *p = (insn & 0x05000000ffe00000) | 0x0010000000000000;
    *q = 0x0700000000000000;
    const uint64_t d34 = ((insn >> 16) & 0x3ffff0000) | (insn & 0xffff);
    *disp = static_cast<int64_t>(d34 << 30) >> 30;
    return true;
  }
  const uint32_t w = static_cast<uint32_t>(insn >> 32);
  const unsigned op = w >> 26;
  if (((w >> 16) & 0x1f) != rt || op < 6 || op > 62) return false;
  const uint64_t t = w & 0x03e00000;
  const uint64_t l = w & 3;
  int64_t mask = ~int64_t{0};
  uint64_t np = 0;
  switch (op) {
    case 6:  // lxvp, stxvp
      if ((w & 0xe) != 0) return false;
      np = t | (uint64_t{w & 1} << 28) | 0x04100000a0000000 | 0x48000000;
      mask = ~int64_t{0xf};
      break;
    case 32: case 34: case 36: case 38: case 40: case 42: case 44:  // lwz .. sth
    case 48: case 50: case 52: case 54:                               // lfs .. stfd
      np = (w & 0xffe00000) | 0x0610000000000000;
      break;
    case 56:  // lq
      np = (w & 0xffe00000) | 0x0410000000000000;
      break;
    case 57:  // lxsd, lxssp
      if (l < 2) return false;
      np = t | (l << 26) | 0x04100000a0000000;
      mask = ~int64_t{3};
      break;
    case 58:  // ld, lwa
      if ((w & 1) != 0) return false;
      np = t | (uint64_t{l < 2} << 30) | 0x04100000a4000000;
      mask = ~int64_t{3};
      break;
    case 61:  // lxv, stxv; stxsd, stxssp
      if (l == 0) return false;
      if (l == 1) {
        np = (t | (uint64_t{((w >> 3) & 1) | (w & 4)} << 26) | 0x04100000a0000000) + 0x28000000;
        mask = ~int64_t{0xf};
      } else {
        np = t | (l << 26) | 0x04100000b0000000;
        mask = ~int64_t{3};
      }
      break;
    case 62:  // std, stq
      if ((w & 1) != 0) return false;
      np = t | (uint64_t{l < 2} << 26) | 0x04100000f0000000;
      mask = ~int64_t{3};
      break;
    default:
      return false;
  }
  *p = np;
  *q = (insn & 0xffffffff) | (uint64_t{NOP} << 32);
  *disp = static_cast<int64_t>(static_cast<int16_t>(w & 0xffff)) & mask;
  return true;
}
