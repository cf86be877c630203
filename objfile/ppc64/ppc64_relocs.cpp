// The PowerPC64 relocation kinds and their lookups.

#include "objfile/ppc64/ppc64_relocs.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Holds one descriptor per PowerPC64 relocation kind and finds them by ELF number, by library code
// or by name. Lookups by number or code go through an index that is filled from the table on first
// use, while names are matched by scanning the table. Each descriptor may carry a hook. Called
// with a null output, a hook either corrects the addend and lets processing go on, or writes the
// field itself and reports it done. The TOC hooks share the GP value kept on the output file,
// computed from its sections when it is still zero.
constexpr uint64_t kAll64 = ~uint64_t{0};
// The immediate of a prefixed instruction as it lies in prefix:suffix, with the prefix in the
// upper 32 bits. The prefix holds the top 18 bits (0x3ffff) and the suffix the low 16 (0xffff), 34
// in all.
constexpr uint64_t kPrefixed34 = 0x3ffff0000ffffull;
// Same layout with 12 bits in the prefix (0xfff) and 16 in the suffix, 28 in all.
constexpr uint64_t kPrefixed28 = 0xfff0000ffffull;

// Short names for the hooks, so that a table row fits on one line. The choice decides what happens
// before a value is inserted: kDefault needs no PowerPC64 correction, kHigh rounds for a signed
// lower part, and kUnsupp refuses kinds that need a GOT, PLT, TLS or dynamic-link value these
// hooks do not work out.
constexpr kam_reloc_hook kDefault = kam_elf_howto_default_apply;
constexpr kam_reloc_hook kHigh = ppc64_elf_howto_high_adjust;
constexpr kam_reloc_hook kBranch = ppc64_elf_howto_branch;
constexpr kam_reloc_hook kHint = ppc64_elf_howto_branch_hint;
constexpr kam_reloc_hook kUnsupp = ppc64_elf_howto_unsupported;
constexpr kam_reloc_hook kSecoff = ppc64_elf_howto_section_offset;
constexpr kam_reloc_hook kSecoffHa = ppc64_elf_howto_section_offset_ha;
constexpr kam_reloc_hook kToc16 = ppc64_elf_howto_toc16;
constexpr kam_reloc_hook kToc16Ha = ppc64_elf_howto_toc16_ha;
constexpr kam_reloc_hook kToc64 = ppc64_elf_howto_toc64;
constexpr kam_reloc_hook kPrefixed = ppc64_elf_howto_prefixed;

// The overflow rules. kIgn goes with fields that are meant to lose upper bits, such as the _LO
// kinds, with full 64-bit words and with rows that write nothing. kSgn goes with values that must
// fit as signed numbers, such as branch displacements.
constexpr complain_overflow kIgn = complain_ignore;
constexpr complain_overflow kFld = complain_as_field;
constexpr complain_overflow kSgn = complain_as_signed;

// Every record keeps its addend in the RELA entry; the pc-relative ones
// count from the field.  A row is written ROW(R_PPC64_x, ...): the kind's
// number and name both come from the constant.
constexpr reloc_howto_type row(uint32_t number, const char* name, uint32_t octets,
                               uint32_t bits, uint32_t shift, complain_overflow rule, bool pc,
                               uint64_t mask, kam_reloc_hook hook) {
  // The flag pc is passed twice, so a row cannot be pc-relative in one respect and not in the
  // other. The two fixed zeros and the false are the same for the whole table, which is why rows
  // have no column for them.
  return kam_howto(number, octets, bits, shift, 0, rule, pc, false, pc, 0, mask, name, hook);
}

// The variable part is, in order: octets, bits, shift, overflow rule, pc-relative flag, write
// mask, hook. Swapping two integer columns still compiles, so check a new row against a neighbour
// of the same shape.
#define ROW(kind, ...) row(kind, #kind, __VA_ARGS__)

}  // namespace

// Row order does not matter to lookups by number, since fill_index places each row by its own
// number. The mask says which bits of the field may change: 0xfffc in the _DS and 14-bit branch
// rows spares the two low instruction bits, and 0 in marker rows such as R_PPC64_TLS leaves the
// instruction alone. The _HA rows have the same shift as their _HI partners and differ in the
// hook. Lookups hand out pointers into this array, so it must stay in place and callers must not
// free what they get.
const reloc_howto_type ppc64_elf_howto_table[PPC64_HOWTO_COUNT] = {
    ROW(R_PPC64_NONE, 0, 0, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_ADDR32, 4, 32, 0, kFld, false, 0xffffffff, kDefault),
    ROW(R_PPC64_ADDR24, 4, 26, 0, kFld, false, 0x3fffffc, kDefault),
    ROW(R_PPC64_ADDR16, 2, 16, 0, kFld, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_LO, 2, 16, 0, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HI, 2, 16, 16, kSgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HA, 2, 16, 16, kSgn, false, 0xffff, kHigh),
    ROW(R_PPC64_ADDR14, 4, 16, 0, kSgn, false, 0xfffc, kBranch),
    ROW(R_PPC64_ADDR14_BRTAKEN, 4, 16, 0, kSgn, false, 0xfffc, kHint),
    ROW(R_PPC64_ADDR14_BRNTAKEN, 4, 16, 0, kSgn, false, 0xfffc, kHint),
    ROW(R_PPC64_REL24, 4, 26, 0, kSgn, true, 0x3fffffc, kBranch),
    ROW(R_PPC64_REL24_NOTOC, 4, 26, 0, kSgn, true, 0x3fffffc, kBranch),
    ROW(R_PPC64_REL24_P9NOTOC, 4, 26, 0, kSgn, true, 0x3fffffc, kBranch),
    ROW(R_PPC64_REL14, 4, 16, 0, kSgn, true, 0xfffc, kBranch),
    ROW(R_PPC64_REL14_BRTAKEN, 4, 16, 0, kSgn, true, 0xfffc, kHint),
    ROW(R_PPC64_REL14_BRNTAKEN, 4, 16, 0, kSgn, true, 0xfffc, kHint),
    ROW(R_PPC64_GOT16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_COPY, 0, 0, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC64_GLOB_DAT, 8, 64, 0, kIgn, false, kAll64, kUnsupp),
    ROW(R_PPC64_JMP_SLOT, 0, 0, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC64_RELATIVE, 8, 64, 0, kIgn, false, kAll64, kDefault),
    ROW(R_PPC64_UADDR32, 4, 32, 0, kFld, false, 0xffffffff, kDefault),
    ROW(R_PPC64_UADDR16, 2, 16, 0, kFld, false, 0xffff, kDefault),
    ROW(R_PPC64_REL32, 4, 32, 0, kSgn, true, 0xffffffff, kDefault),
    ROW(R_PPC64_PLT32, 4, 32, 0, kFld, false, 0xffffffff, kUnsupp),
    ROW(R_PPC64_PLTREL32, 4, 32, 0, kSgn, true, 0xffffffff, kUnsupp),
    ROW(R_PPC64_PLT16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_PLT16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_PLT16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_SECTOFF, 2, 16, 0, kSgn, false, 0xffff, kSecoff),
    ROW(R_PPC64_SECTOFF_LO, 2, 16, 0, kIgn, false, 0xffff, kSecoff),
    ROW(R_PPC64_SECTOFF_HI, 2, 16, 16, kSgn, false, 0xffff, kSecoff),
    ROW(R_PPC64_SECTOFF_HA, 2, 16, 16, kSgn, false, 0xffff, kSecoffHa),
    ROW(R_PPC64_REL30, 4, 30, 2, kIgn, true, 0xfffffffc, kDefault),
    ROW(R_PPC64_ADDR64, 8, 64, 0, kIgn, false, kAll64, kDefault),
    ROW(R_PPC64_ADDR16_HIGHER, 2, 16, 32, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HIGHERA, 2, 16, 32, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC64_ADDR16_HIGHEST, 2, 16, 48, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HIGHESTA, 2, 16, 48, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC64_UADDR64, 8, 64, 0, kIgn, false, kAll64, kDefault),
    ROW(R_PPC64_REL64, 8, 64, 0, kIgn, true, kAll64, kDefault),
    ROW(R_PPC64_PLT64, 8, 64, 0, kIgn, false, kAll64, kUnsupp),
    ROW(R_PPC64_PLTREL64, 8, 64, 0, kIgn, true, kAll64, kUnsupp),
    ROW(R_PPC64_TOC16, 2, 16, 0, kSgn, false, 0xffff, kToc16),
    ROW(R_PPC64_TOC16_LO, 2, 16, 0, kIgn, false, 0xffff, kToc16),
    ROW(R_PPC64_TOC16_HI, 2, 16, 16, kSgn, false, 0xffff, kToc16),
    ROW(R_PPC64_TOC16_HA, 2, 16, 16, kSgn, false, 0xffff, kToc16Ha),
    ROW(R_PPC64_TOC, 8, 64, 0, kIgn, false, kAll64, kToc64),
    ROW(R_PPC64_PLTGOT16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_PLTGOT16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_PLTGOT16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_PLTGOT16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_ADDR16_DS, 2, 16, 0, kSgn, false, 0xfffc, kDefault),
    ROW(R_PPC64_ADDR16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kDefault),
    ROW(R_PPC64_GOT16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_PLT16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_SECTOFF_DS, 2, 16, 0, kSgn, false, 0xfffc, kSecoff),
    ROW(R_PPC64_SECTOFF_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kSecoff),
    ROW(R_PPC64_TOC16_DS, 2, 16, 0, kSgn, false, 0xfffc, kToc16),
    ROW(R_PPC64_TOC16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kToc16),
    ROW(R_PPC64_PLTGOT16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_PLTGOT16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_TLS, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_TLSGD, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_TLSLD, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_TOCSAVE, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_PLTSEQ, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_PLTCALL, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_DTPMOD64, 8, 64, 0, kIgn, false, kAll64, kUnsupp),
    ROW(R_PPC64_DTPREL64, 8, 64, 0, kIgn, false, kAll64, kUnsupp),
    ROW(R_PPC64_DTPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HIGHER, 2, 16, 32, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HIGHERA, 2, 16, 32, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HIGHEST, 2, 16, 48, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HIGHESTA, 2, 16, 48, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_DTPREL16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_TPREL64, 8, 64, 0, kIgn, false, kAll64, kUnsupp),
    ROW(R_PPC64_TPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGHER, 2, 16, 32, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGHERA, 2, 16, 32, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGHEST, 2, 16, 48, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGHESTA, 2, 16, 48, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_TPREL16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT_TLSGD16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSGD16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSGD16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSGD16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSLD16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSLD16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSLD16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TLSLD16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_DTPREL16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT_DTPREL16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT_DTPREL16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_DTPREL16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TPREL16_DS, 2, 16, 0, kSgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT_TPREL16_LO_DS, 2, 16, 0, kIgn, false, 0xfffc, kUnsupp),
    ROW(R_PPC64_GOT_TPREL16_HI, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_GOT_TPREL16_HA, 2, 16, 16, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_JMP_IREL, 0, 0, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC64_IRELATIVE, 8, 64, 0, kIgn, false, kAll64, kDefault),
    ROW(R_PPC64_REL16, 2, 16, 0, kSgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_LO, 2, 16, 0, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HI, 2, 16, 16, kSgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HA, 2, 16, 16, kSgn, true, 0xffff, kHigh),
    ROW(R_PPC64_REL16_HIGH, 2, 16, 16, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HIGHA, 2, 16, 16, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC64_REL16_HIGHER, 2, 16, 32, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HIGHERA, 2, 16, 32, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC64_REL16_HIGHEST, 2, 16, 48, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HIGHESTA, 2, 16, 48, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC64_REL16DX_HA, 4, 16, 16, kSgn, true, 0x1fffc1, kHigh),
    ROW(R_PPC64_16DX_HA, 4, 16, 16, kSgn, false, 0x1fffc1, kHigh),
    ROW(R_PPC64_ADDR16_HIGH, 2, 16, 16, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HIGHA, 2, 16, 16, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC64_DTPREL16_HIGH, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_DTPREL16_HIGHA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGH, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_TPREL16_HIGHA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC64_ENTRY, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_ADDR64_LOCAL, 8, 64, 0, kIgn, false, kAll64, kDefault),
    ROW(R_PPC64_PLTSEQ_NOTOC, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_PLTCALL_NOTOC, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_PCREL_OPT, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC64_D34, 8, 34, 0, kSgn, false, kPrefixed34, kPrefixed),
    ROW(R_PPC64_D34_LO, 8, 34, 0, kIgn, false, kPrefixed34, kPrefixed),
    ROW(R_PPC64_D34_HI30, 8, 34, 34, kIgn, false, kPrefixed34, kPrefixed),
    ROW(R_PPC64_D34_HA30, 8, 34, 34, kIgn, false, kPrefixed34, kPrefixed),
    ROW(R_PPC64_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kPrefixed),
    ROW(R_PPC64_GOT_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_PLT_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_PLT_PCREL34_NOTOC, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_TPREL34, 8, 34, 0, kSgn, false, kPrefixed34, kUnsupp),
    ROW(R_PPC64_DTPREL34, 8, 34, 0, kSgn, false, kPrefixed34, kUnsupp),
    ROW(R_PPC64_GOT_TLSGD_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_GOT_TLSLD_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_GOT_TPREL_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_GOT_DTPREL_PCREL34, 8, 34, 0, kSgn, true, kPrefixed34, kUnsupp),
    ROW(R_PPC64_ADDR16_HIGHER34, 2, 16, 34, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HIGHERA34, 2, 16, 34, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC64_ADDR16_HIGHEST34, 2, 16, 50, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC64_ADDR16_HIGHESTA34, 2, 16, 50, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC64_REL16_HIGHER34, 2, 16, 34, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HIGHERA34, 2, 16, 34, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC64_REL16_HIGHEST34, 2, 16, 50, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC64_REL16_HIGHESTA34, 2, 16, 50, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC64_D28, 8, 28, 0, kSgn, false, kPrefixed28, kPrefixed),
    ROW(R_PPC64_PCREL28, 8, 28, 0, kSgn, true, kPrefixed28, kPrefixed),
    ROW(R_PPC64_GNU_VTINHERIT, 0, 0, 0, kIgn, false, 0, nullptr),
    ROW(R_PPC64_GNU_VTENTRY, 0, 0, 0, kIgn, false, 0, nullptr),
};

#undef ROW

// Relocation number to table row. It has static storage, so the slots start out null; they stay
// null until fill_index has run, and a number without a row keeps a null slot afterwards. Code
// that reads the array directly has to allow for both cases.
const reloc_howto_type* ppc64_howto_index[PPC64_HOWTO_INDEX_SIZE];

namespace {

constexpr unsigned kIndexSize = PPC64_HOWTO_INDEX_SIZE;
auto& howto_index = ppc64_howto_index;

// Makes one pass over the table and stores the address of each row under its number. If two rows
// had the same number, the later one would win. The lookups by number and by code call this first;
// the name lookup does not need it.
void fill_index() {
  // Slot 1 serves as the "already filled" mark. Number 1 is R_PPC64_ADDR32 in the PowerPC64 ELF
  // ABI and has a row, so the slot is non-null after a pass. Removing that row would make each
  // lookup fill the index again.
  if (howto_index[1] != nullptr) return;
  for (const reloc_howto_type& h : ppc64_elf_howto_table) {
    if (h.number >= kIndexSize) {
      // The assertion repeats the failed condition so that the report shows it. The continue after
      // it keeps the store below from landing past the end of the index when the assertion
      // returns.
      KAM_ASSERT(h.number < kIndexSize);
      continue;
    }
    howto_index[h.number] = &h;
  }
}

// Library code -> relocation number; -1 for a code the port has no kind for.
int64_t number_of_code(kam_reloc_code code) {
  switch (code) {
    case KAM_RELOC_NONE: return R_PPC64_NONE;
    case KAM_RELOC_32: return R_PPC64_ADDR32;
    case KAM_RELOC_PPC_BA26: return R_PPC64_ADDR24;
    case KAM_RELOC_16: return R_PPC64_ADDR16;
    case KAM_RELOC_LO16: return R_PPC64_ADDR16_LO;
    case KAM_RELOC_HI16: return R_PPC64_ADDR16_HI;
    // The library's _S suffix, meaning adjusted for a signed low half, corresponds to the ABI's HA
    // ending; plain HI16 stays HI. Mixing them up gives a result one too small whenever bit 15 of
    // the address is set.
    case KAM_RELOC_HI16_S: return R_PPC64_ADDR16_HA;
    case KAM_RELOC_PPC_BA16: return R_PPC64_ADDR14;
    case KAM_RELOC_PPC_BA16_BRTAKEN: return R_PPC64_ADDR14_BRTAKEN;
    case KAM_RELOC_PPC_BA16_BRNTAKEN: return R_PPC64_ADDR14_BRNTAKEN;
    case KAM_RELOC_PPC_B26: return R_PPC64_REL24;
    case KAM_RELOC_PPC64_REL24_NOTOC: return R_PPC64_REL24_NOTOC;
    case KAM_RELOC_PPC64_REL24_P9NOTOC: return R_PPC64_REL24_P9NOTOC;
    case KAM_RELOC_PPC_B16: return R_PPC64_REL14;
    case KAM_RELOC_PPC_B16_BRTAKEN: return R_PPC64_REL14_BRTAKEN;
    case KAM_RELOC_PPC_B16_BRNTAKEN: return R_PPC64_REL14_BRNTAKEN;
    case KAM_RELOC_16_GOTOFF: return R_PPC64_GOT16;
    case KAM_RELOC_LO16_GOTOFF: return R_PPC64_GOT16_LO;
    case KAM_RELOC_HI16_GOTOFF: return R_PPC64_GOT16_HI;
    case KAM_RELOC_HI16_S_GOTOFF: return R_PPC64_GOT16_HA;
    case KAM_RELOC_PPC_COPY: return R_PPC64_COPY;
    case KAM_RELOC_PPC_GLOB_DAT: return R_PPC64_GLOB_DAT;
    case KAM_RELOC_32_PCREL: return R_PPC64_REL32;
    case KAM_RELOC_32_PLTOFF: return R_PPC64_PLT32;
    case KAM_RELOC_32_PLT_PCREL: return R_PPC64_PLTREL32;
    case KAM_RELOC_LO16_PLTOFF: return R_PPC64_PLT16_LO;
    case KAM_RELOC_HI16_PLTOFF: return R_PPC64_PLT16_HI;
    case KAM_RELOC_HI16_S_PLTOFF: return R_PPC64_PLT16_HA;
    case KAM_RELOC_16_BASEREL: return R_PPC64_SECTOFF;
    case KAM_RELOC_LO16_BASEREL: return R_PPC64_SECTOFF_LO;
    case KAM_RELOC_HI16_BASEREL: return R_PPC64_SECTOFF_HI;
    case KAM_RELOC_HI16_S_BASEREL: return R_PPC64_SECTOFF_HA;
    // A constructor-table entry is a plain 64-bit address on this target, so this code shares its
    // kind with KAM_RELOC_64.
    case KAM_RELOC_CTOR: return R_PPC64_ADDR64;
    case KAM_RELOC_64: return R_PPC64_ADDR64;
    case KAM_RELOC_PPC64_HIGHER: return R_PPC64_ADDR16_HIGHER;
    case KAM_RELOC_PPC64_HIGHER_S: return R_PPC64_ADDR16_HIGHERA;
    case KAM_RELOC_PPC64_HIGHEST: return R_PPC64_ADDR16_HIGHEST;
    case KAM_RELOC_PPC64_HIGHEST_S: return R_PPC64_ADDR16_HIGHESTA;
    case KAM_RELOC_64_PCREL: return R_PPC64_REL64;
    case KAM_RELOC_64_PLTOFF: return R_PPC64_PLT64;
    case KAM_RELOC_64_PLT_PCREL: return R_PPC64_PLTREL64;
    case KAM_RELOC_PPC_TOC16: return R_PPC64_TOC16;
    case KAM_RELOC_PPC64_TOC16_LO: return R_PPC64_TOC16_LO;
    case KAM_RELOC_PPC64_TOC16_HI: return R_PPC64_TOC16_HI;
    case KAM_RELOC_PPC64_TOC16_HA: return R_PPC64_TOC16_HA;
    case KAM_RELOC_PPC64_TOC: return R_PPC64_TOC;
    case KAM_RELOC_PPC64_PLTGOT16: return R_PPC64_PLTGOT16;
    case KAM_RELOC_PPC64_PLTGOT16_LO: return R_PPC64_PLTGOT16_LO;
    case KAM_RELOC_PPC64_PLTGOT16_HI: return R_PPC64_PLTGOT16_HI;
    case KAM_RELOC_PPC64_PLTGOT16_HA: return R_PPC64_PLTGOT16_HA;
    case KAM_RELOC_PPC64_ADDR16_DS: return R_PPC64_ADDR16_DS;
    case KAM_RELOC_PPC64_ADDR16_LO_DS: return R_PPC64_ADDR16_LO_DS;
    case KAM_RELOC_PPC64_GOT16_DS: return R_PPC64_GOT16_DS;
    case KAM_RELOC_PPC64_GOT16_LO_DS: return R_PPC64_GOT16_LO_DS;
    case KAM_RELOC_PPC64_PLT16_LO_DS: return R_PPC64_PLT16_LO_DS;
    case KAM_RELOC_PPC64_SECTOFF_DS: return R_PPC64_SECTOFF_DS;
    case KAM_RELOC_PPC64_SECTOFF_LO_DS: return R_PPC64_SECTOFF_LO_DS;
    case KAM_RELOC_PPC64_TOC16_DS: return R_PPC64_TOC16_DS;
    case KAM_RELOC_PPC64_TOC16_LO_DS: return R_PPC64_TOC16_LO_DS;
    case KAM_RELOC_PPC64_PLTGOT16_DS: return R_PPC64_PLTGOT16_DS;
    case KAM_RELOC_PPC64_PLTGOT16_LO_DS: return R_PPC64_PLTGOT16_LO_DS;
    case KAM_RELOC_PPC_TLS: return R_PPC64_TLS;
    // Both TLS marker codes end at the same kind, so the difference between them is lost once a
    // descriptor has been chosen.
    case KAM_RELOC_PPC64_TLS_PCREL: return R_PPC64_TLS;
    case KAM_RELOC_PPC_TLSGD: return R_PPC64_TLSGD;
    case KAM_RELOC_PPC_TLSLD: return R_PPC64_TLSLD;
    case KAM_RELOC_PPC_DTPMOD: return R_PPC64_DTPMOD64;
    case KAM_RELOC_PPC_TPREL16: return R_PPC64_TPREL16;
    case KAM_RELOC_PPC_TPREL16_LO: return R_PPC64_TPREL16_LO;
    case KAM_RELOC_PPC_TPREL16_HI: return R_PPC64_TPREL16_HI;
    case KAM_RELOC_PPC_TPREL16_HA: return R_PPC64_TPREL16_HA;
    case KAM_RELOC_PPC_TPREL: return R_PPC64_TPREL64;
    case KAM_RELOC_PPC_DTPREL16: return R_PPC64_DTPREL16;
    case KAM_RELOC_PPC_DTPREL16_LO: return R_PPC64_DTPREL16_LO;
    case KAM_RELOC_PPC_DTPREL16_HI: return R_PPC64_DTPREL16_HI;
    case KAM_RELOC_PPC_DTPREL16_HA: return R_PPC64_DTPREL16_HA;
    case KAM_RELOC_PPC_DTPREL: return R_PPC64_DTPREL64;
    case KAM_RELOC_PPC_GOT_TLSGD16: return R_PPC64_GOT_TLSGD16;
    case KAM_RELOC_PPC_GOT_TLSGD16_LO: return R_PPC64_GOT_TLSGD16_LO;
    case KAM_RELOC_PPC_GOT_TLSGD16_HI: return R_PPC64_GOT_TLSGD16_HI;
    case KAM_RELOC_PPC_GOT_TLSGD16_HA: return R_PPC64_GOT_TLSGD16_HA;
    case KAM_RELOC_PPC_GOT_TLSLD16: return R_PPC64_GOT_TLSLD16;
    case KAM_RELOC_PPC_GOT_TLSLD16_LO: return R_PPC64_GOT_TLSLD16_LO;
    case KAM_RELOC_PPC_GOT_TLSLD16_HI: return R_PPC64_GOT_TLSLD16_HI;
    case KAM_RELOC_PPC_GOT_TLSLD16_HA: return R_PPC64_GOT_TLSLD16_HA;
    // The GOT TPREL and DTPREL codes have no DS in their names, yet the 16-bit and LO forms map to
    // _DS kinds. The table has no plain form of these, and the 0xfffc mask keeps the low two bits
    // of the instruction. The HI and HA forms use the full 16 bits.
    case KAM_RELOC_PPC_GOT_TPREL16: return R_PPC64_GOT_TPREL16_DS;
    case KAM_RELOC_PPC_GOT_TPREL16_LO: return R_PPC64_GOT_TPREL16_LO_DS;
    case KAM_RELOC_PPC_GOT_TPREL16_HI: return R_PPC64_GOT_TPREL16_HI;
    case KAM_RELOC_PPC_GOT_TPREL16_HA: return R_PPC64_GOT_TPREL16_HA;
    case KAM_RELOC_PPC_GOT_DTPREL16: return R_PPC64_GOT_DTPREL16_DS;
    case KAM_RELOC_PPC_GOT_DTPREL16_LO: return R_PPC64_GOT_DTPREL16_LO_DS;
    case KAM_RELOC_PPC_GOT_DTPREL16_HI: return R_PPC64_GOT_DTPREL16_HI;
    case KAM_RELOC_PPC_GOT_DTPREL16_HA: return R_PPC64_GOT_DTPREL16_HA;
    case KAM_RELOC_PPC64_TPREL16_DS: return R_PPC64_TPREL16_DS;
    case KAM_RELOC_PPC64_TPREL16_LO_DS: return R_PPC64_TPREL16_LO_DS;
    case KAM_RELOC_PPC64_TPREL16_HIGH: return R_PPC64_TPREL16_HIGH;
    case KAM_RELOC_PPC64_TPREL16_HIGHA: return R_PPC64_TPREL16_HIGHA;
    case KAM_RELOC_PPC64_TPREL16_HIGHER: return R_PPC64_TPREL16_HIGHER;
    case KAM_RELOC_PPC64_TPREL16_HIGHERA: return R_PPC64_TPREL16_HIGHERA;
    case KAM_RELOC_PPC64_TPREL16_HIGHEST: return R_PPC64_TPREL16_HIGHEST;
    case KAM_RELOC_PPC64_TPREL16_HIGHESTA: return R_PPC64_TPREL16_HIGHESTA;
    case KAM_RELOC_PPC64_DTPREL16_DS: return R_PPC64_DTPREL16_DS;
    case KAM_RELOC_PPC64_DTPREL16_LO_DS: return R_PPC64_DTPREL16_LO_DS;
    case KAM_RELOC_PPC64_DTPREL16_HIGH: return R_PPC64_DTPREL16_HIGH;
    case KAM_RELOC_PPC64_DTPREL16_HIGHA: return R_PPC64_DTPREL16_HIGHA;
    case KAM_RELOC_PPC64_DTPREL16_HIGHER: return R_PPC64_DTPREL16_HIGHER;
    case KAM_RELOC_PPC64_DTPREL16_HIGHERA: return R_PPC64_DTPREL16_HIGHERA;
    case KAM_RELOC_PPC64_DTPREL16_HIGHEST: return R_PPC64_DTPREL16_HIGHEST;
    case KAM_RELOC_PPC64_DTPREL16_HIGHESTA: return R_PPC64_DTPREL16_HIGHESTA;
    case KAM_RELOC_16_PCREL: return R_PPC64_REL16;
    case KAM_RELOC_LO16_PCREL: return R_PPC64_REL16_LO;
    case KAM_RELOC_HI16_PCREL: return R_PPC64_REL16_HI;
    case KAM_RELOC_HI16_S_PCREL: return R_PPC64_REL16_HA;
    case KAM_RELOC_PPC64_REL16_HIGH: return R_PPC64_REL16_HIGH;
    case KAM_RELOC_PPC64_REL16_HIGHA: return R_PPC64_REL16_HIGHA;
    case KAM_RELOC_PPC64_REL16_HIGHER: return R_PPC64_REL16_HIGHER;
    case KAM_RELOC_PPC64_REL16_HIGHERA: return R_PPC64_REL16_HIGHERA;
    case KAM_RELOC_PPC64_REL16_HIGHEST: return R_PPC64_REL16_HIGHEST;
    case KAM_RELOC_PPC64_REL16_HIGHESTA: return R_PPC64_REL16_HIGHESTA;
    case KAM_RELOC_PPC_16DX_HA: return R_PPC64_16DX_HA;
    case KAM_RELOC_PPC_REL16DX_HA: return R_PPC64_REL16DX_HA;
    case KAM_RELOC_PPC64_ADDR16_HIGH: return R_PPC64_ADDR16_HIGH;
    case KAM_RELOC_PPC64_ADDR16_HIGHA: return R_PPC64_ADDR16_HIGHA;
    case KAM_RELOC_PPC64_ADDR64_LOCAL: return R_PPC64_ADDR64_LOCAL;
    case KAM_RELOC_PPC64_ENTRY: return R_PPC64_ENTRY;
    case KAM_RELOC_PPC64_D34: return R_PPC64_D34;
    case KAM_RELOC_PPC64_D34_LO: return R_PPC64_D34_LO;
    case KAM_RELOC_PPC64_D34_HI30: return R_PPC64_D34_HI30;
    case KAM_RELOC_PPC64_D34_HA30: return R_PPC64_D34_HA30;
    case KAM_RELOC_PPC64_PCREL34: return R_PPC64_PCREL34;
    case KAM_RELOC_PPC64_GOT_PCREL34: return R_PPC64_GOT_PCREL34;
    case KAM_RELOC_PPC64_PLT_PCREL34: return R_PPC64_PLT_PCREL34;
    case KAM_RELOC_PPC64_ADDR16_HIGHER34: return R_PPC64_ADDR16_HIGHER34;
    case KAM_RELOC_PPC64_ADDR16_HIGHERA34: return R_PPC64_ADDR16_HIGHERA34;
    case KAM_RELOC_PPC64_ADDR16_HIGHEST34: return R_PPC64_ADDR16_HIGHEST34;
    case KAM_RELOC_PPC64_ADDR16_HIGHESTA34: return R_PPC64_ADDR16_HIGHESTA34;
    case KAM_RELOC_PPC64_REL16_HIGHER34: return R_PPC64_REL16_HIGHER34;
    case KAM_RELOC_PPC64_REL16_HIGHERA34: return R_PPC64_REL16_HIGHERA34;
    case KAM_RELOC_PPC64_REL16_HIGHEST34: return R_PPC64_REL16_HIGHEST34;
    case KAM_RELOC_PPC64_REL16_HIGHESTA34: return R_PPC64_REL16_HIGHESTA34;
    case KAM_RELOC_PPC64_D28: return R_PPC64_D28;
    case KAM_RELOC_PPC64_PCREL28: return R_PPC64_PCREL28;
    case KAM_RELOC_PPC64_TPREL34: return R_PPC64_TPREL34;
    case KAM_RELOC_PPC64_DTPREL34: return R_PPC64_DTPREL34;
    case KAM_RELOC_PPC64_GOT_TLSGD_PCREL34: return R_PPC64_GOT_TLSGD_PCREL34;
    case KAM_RELOC_PPC64_GOT_TLSLD_PCREL34: return R_PPC64_GOT_TLSLD_PCREL34;
    case KAM_RELOC_PPC64_GOT_TPREL_PCREL34: return R_PPC64_GOT_TPREL_PCREL34;
    case KAM_RELOC_PPC64_GOT_DTPREL_PCREL34: return R_PPC64_GOT_DTPREL_PCREL34;
    case KAM_RELOC_VTABLE_INHERIT: return R_PPC64_GNU_VTINHERIT;
    case KAM_RELOC_VTABLE_ENTRY: return R_PPC64_GNU_VTENTRY;
    default: return -1;
  }
}

// Scans the table in order, ignoring case, and returns the first match or null. The given name
// must not be null, since it goes straight to strcasecmp; rows without a name are skipped. Nothing
// is reported here, so the caller decides whether a miss is an error.
const reloc_howto_type* find_by_name(const char* name) {
  for (const reloc_howto_type& h : ppc64_elf_howto_table)
    if (h.display_name != nullptr && strcasecmp(h.display_name, name) == 0) return &h;
  return nullptr;
}

}  // namespace

// Fills the index if needed, then looks the number up. Null covers both a number past the index
// and a gap inside it, and no error is set for either, unlike in ppc64_elf_howto_for_rela.
const reloc_howto_type* ppc64_elf_howto_of_slow(uint32_t number) {
  fill_index();
  return number < kIndexSize ? howto_index[number] : nullptr;
}

// Goes from code to number and from number to row. An unknown code is reported against abfd, sets
// KAM_E_BAD_VALUE and gives null.
const reloc_howto_type* ppc64_elf_howto_by_code(kam* abfd, kam_reloc_code code) {
  fill_index();
  const int64_t number = number_of_code(code);
  if (number < 0) {
    _kam_report_error("%pB: unsupported relocation type %#x", abfd, static_cast<unsigned>(code));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  // No bound test is made here, because number_of_code returns only constants listed in its
  // switch. The index must have been filled above, or this would be null on the first call.
  return howto_index[number];
}

// Tries the table first and the superseded spellings only after a miss, so a current name never
// draws the warning. An unknown or null name gives null without an error being set.
const reloc_howto_type* ppc64_elf_howto_by_name(kam* /*abfd*/, const char* name) {
  if (name == nullptr) return nullptr;
  if (const reloc_howto_type* h = find_by_name(name)) return h;
  // Names the prefixed GOT TLS kinds had before they were settled.
  static constexpr struct {
    const char* old_name;
    const char* current;
  } superseded[] = {
      {"R_PPC64_GOT_TLSGD34", "R_PPC64_GOT_TLSGD_PCREL34"},
      {"R_PPC64_GOT_TLSLD34", "R_PPC64_GOT_TLSLD_PCREL34"},
      {"R_PPC64_GOT_TPREL34", "R_PPC64_GOT_TPREL_PCREL34"},
      {"R_PPC64_GOT_DTPREL34", "R_PPC64_GOT_DTPREL_PCREL34"},
  };
  for (const auto& s : superseded) {
    if (strcasecmp(s.old_name, name) != 0) continue;
    // The message goes through the error reporter, but the lookup still succeeds. The caller gets
    // the row under its current name, so the display_name it sees differs from the name it asked
    // for.
    _kam_report_error("warning: %s should be used rather than %s", s.current, s.old_name);
    return find_by_name(s.current);
  }
  return nullptr;
}

// Sets the descriptor of a relocation read from a RELA entry. The kind is the type part of r_info,
// which is 32 bits wide in ELF64, so a damaged file can present a number far beyond the index.
// True means cache->howto points at a named row; false means the kind was reported and
// KAM_E_BAD_VALUE set.
bool ppc64_elf_howto_for_rela(kam* abfd, arelent* cache, Elf_Internal_Rela* rela) {
  fill_index();
  const uint32_t number = elf64_r_type(rela->r_info);
  // The bound test must come first, since the two tests after it read the index.
  if (number < kIndexSize && howto_index[number] != nullptr &&
      howto_index[number]->display_name != nullptr) {
    cache->howto = howto_index[number];
    return true;
  }
  _kam_report_error("%pB: unsupported relocation type %#x", abfd, number);
  kam_set_error(KAM_E_BAD_VALUE);
  // Within the index range a failed lookup clears the descriptor. For a larger number cache->howto
  // keeps what it held, so callers must go by the return value and not by the pointer.
  if (number < kIndexSize) cache->howto = nullptr;
  return false;
}

// Tells whether a relocation of this kind depends on something known only at load time. A kind
// that is not listed answers true, so a newly added one counts as dynamic until it gets a case
// here.
bool ppc64_elf_reloc_stays_dynamic(const kam_link_info* info, uint32_t number) {
  switch (number) {
    // These are differences between two places in the output, a target and the field or the TOC
    // pointer. Moving the whole output at load changes both ends by the same amount and leaves the
    // difference as it was.
    case R_PPC64_REL32:
    case R_PPC64_REL30:
    case R_PPC64_REL64:
    case R_PPC64_TOC16:
    case R_PPC64_TOC16_LO:
    case R_PPC64_TOC16_HI:
    case R_PPC64_TOC16_HA:
    case R_PPC64_TOC16_DS:
    case R_PPC64_TOC16_LO_DS:
      return false;
    // An offset from the thread pointer is fixed at link time for an executable, whose TLS block
    // has a known place. A shared library learns the place of its block only when it is loaded, so
    // for a DLL link these kinds stay dynamic.
    case R_PPC64_TPREL16:
    case R_PPC64_TPREL16_LO:
    case R_PPC64_TPREL16_HI:
    case R_PPC64_TPREL16_HA:
    case R_PPC64_TPREL64:
    case R_PPC64_TPREL16_DS:
    case R_PPC64_TPREL16_LO_DS:
    case R_PPC64_TPREL16_HIGHER:
    case R_PPC64_TPREL16_HIGHERA:
    case R_PPC64_TPREL16_HIGHEST:
    case R_PPC64_TPREL16_HIGHESTA:
    case R_PPC64_TPREL16_HIGH:
    case R_PPC64_TPREL16_HIGHA:
    case R_PPC64_TPREL34:
      return kam_link_dll(info);
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Special functions.

namespace {

// The output address of SYMBOL: its value (none for a common symbol) plus
// where its section went.
kam_vma symbol_output_address(const asymbol* symbol) {
  // The symbol must have a section, as it is read without a test. If that section has no output
  // section, the result is just the offset within it, with no base address added.
  const asection* sec = symbol->section;
  kam_vma v = kam_is_com_section(sec) ? 0 : symbol->value;
  v += sec->output_offset;
  if (sec->output_section != nullptr) v += sec->output_section->vma;
  return v;
}

// The output address of the field of RELOC in INPUT_SECTION.
kam_vma field_output_address(const arelent* reloc, const asection* input_section) {
  // The pc-relative hooks subtract this from the target. As with symbols, a missing output section
  // leaves out the base address and nothing else.
  kam_vma v = reloc->address + input_section->output_offset;
  if (input_section->output_section != nullptr) v += input_section->output_section->vma;
  return v;
}

// Hooks that touch the section contents call this before field_at. The relocation's address counts
// the section's addressing units, so it is scaled to octets; the descriptor's size is part of the
// test, so a field that starts inside but runs past the end can be refused.
bool field_in_range(const reloc_howto_type* howto, kam* abfd, asection* sec,
                    const arelent* reloc) {
  return kam_reloc_offset_within_section(howto, abfd, sec,
                                         reloc->address * kam_section_octets_per_byte(abfd, sec));
}

// Does plain pointer arithmetic without a bound test, so field_in_range has to have accepted the
// same relocation first.
kam_byte* field_at(void* data, const arelent* reloc) {
  return static_cast<kam_byte*>(data) + reloc->address;
}

// The TOC base the generic path relocates against: the GP value of the
// output the input section goes to, else one computed from its sections.
kam_vma toc_base_for(asection* input_section) {
  const asection* os = input_section->output_section;
  // Without an output file there is nowhere to read or keep a GP value, so the base counts as 0
  // and the hooks carry on with that.
  if (os == nullptr || os->owner == nullptr) return 0;
  const kam_vma gp = _kam_gp_value(os->owner);
  // Zero means "not set yet". The computing function also stores its result as the GP value, so
  // later relocations into the same output take the short way unless the computed base was itself
  // 0.
  return gp != 0 ? gp : ppc64_elf_toc_base_from_sections(os->owner);
}

// The order of the tests matters: the null test guards kam_is_elf, and the ELF test guards the
// look into the ELF backend data.
bool is_ppc64_elf_file(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC64;
}

}  // namespace

// Prepares a high part whose lower part will be added as a signed number. Take a target of
// 0x12348000: its low half reads as -0x8000, so the high half must be 0x1235, and 0x12348000 +
// 0x8000 = 0x12350000 gives that after the shift by 16. A non-null output leaves all the work to
// the default hook. The addend is changed in place, so running the hook twice on one relocation
// would round twice.
kam_reloc_status_type ppc64_elf_howto_high_adjust(kam* abfd, arelent* reloc, asymbol* symbol,
                                                  void* data, asection* input_section,
                                                  kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // The four kinds ending in A34 sit above a signed 34-bit lower part, so half of that range, 1 <<
  // 33, is added. The others sit above a signed 16-bit part and add 0x8000; for the HIGHERA and
  // HIGHESTA kinds this matters only when the carry travels that far up.
  const uint32_t number = reloc->howto->number;
  if (number == R_PPC64_ADDR16_HIGHERA34 || number == R_PPC64_ADDR16_HIGHESTA34 ||
      number == R_PPC64_REL16_HIGHERA34 || number == R_PPC64_REL16_HIGHESTA34)
    reloc->addend += uint64_t{1} << 33;
  else
    reloc->addend += 0x8000;
  // So far only the addend has changed and the field is unwritten, so processing must go on.
  // R_PPC64_REL16DX_HA continues below because its bits are not contiguous, and this hook inserts
  // them itself.
  if (number != R_PPC64_REL16DX_HA) return kam_reloc_keep_going;

  // The split 16-bit field of addpcis.
  int64_t value = static_cast<int64_t>(symbol_output_address(symbol) + reloc->addend -
                                       field_output_address(reloc, input_section));
  // The value was made signed so that this shift keeps the sign of a backward distance. The
  // rounding 0x8000 is already in the addend.
  value >>= 16;
  if (!field_in_range(reloc->howto, abfd, input_section, reloc)) return kam_reloc_outside_section;
  kam_byte* p = field_at(data, reloc);
  uint64_t insn = abfd->target->data_load32(p);
  const uint64_t v = static_cast<uint64_t>(value);
  // Bits 6 to 15 and bit 0 of the value stay where they are, and bits 1 to 5 move up by 15 to bits
  // 16 to 20. For 0x1235 the first part is 0x1201 and the second is 0x34 << 15 = 0x1a0000, which
  // makes 0x1a1201. Clearing 0x1fffc1 first removes what the field held before and keeps the
  // opcode and register bits.
  insn = (insn & ~uint64_t{0x1fffc1}) | (v & 0xffc1) | ((v & 0x3e) << 15);
  abfd->target->data_store32(insn, p);
  // Adding 0x8000 maps the valid range -0x8000 to 0x7fff onto 0 to 0xffff, and smaller values wrap
  // to huge unsigned ones, so one comparison covers both ends. The instruction has already been
  // stored when overflow is reported.
  return static_cast<uint64_t>(value) + 0x8000 > 0xffff ? kam_reloc_overflowed : kam_reloc_done;
}

// Redirects a branch by changing its addend and leaves writing the field to later processing.
// There are two cases: a symbol in an .opd section is replaced by the code address its descriptor
// holds, and other ELF symbols are moved on to their local entry point. Symbols whose section does
// not belong to a PowerPC64 ELF file pass through unchanged.
kam_reloc_status_type ppc64_elf_howto_branch(kam* abfd, arelent* reloc, asymbol* symbol,
                                             void* data, asection* input_section, kam* output,
                                             char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // A symbol may lack a section, and a section may lack an owner; both end as a null owner, which
  // the test below turns away. After that test symbol->section is known to be non-null.
  kam* owner = symbol->section != nullptr ? symbol->section->owner : nullptr;
  if (!is_ppc64_elf_file(owner)) return kam_reloc_keep_going;
  asection* sec = symbol->section;
  if (kam_is_opd_named(sec) && (owner->file_flags & KAM_FILE_DYNAMIC) == 0) {
    // A branch to a function descriptor goes to the function's code.
    const kam_vma code = ppc64_elf_read_opd_entry(sec, symbol->value + reloc->addend, nullptr,
                                                  nullptr, false);
    // All ones is the answer for an entry that gives no code address. The addend then stays as it
    // was, and the branch goes to the descriptor symbol itself.
    if (code != ~kam_vma{0}) {
      const asection* os = sec->output_section;
      // Later processing adds the symbol's output address again, so it is taken off here and the
      // sum comes out as the code address. With .opd output at 0x20000, offset 0x100 and value
      // 0x18, the symbol is at 0x20118; for code at 0x10400 the addend becomes -0xfd18. The old
      // addend is not lost, as it already took part in choosing the descriptor.
      reloc->addend =
          code - (symbol->value + sec->output_offset + (os != nullptr ? os->vma : 0));
    }
    return kam_reloc_keep_going;
  }
  // The st_other byte exists only in ELF symbols, so the kind of the owning file has to be checked
  // before elf_symbol_of is used.
  if (symbol->owner == nullptr || !kam_is_elf(symbol->owner)) return kam_reloc_keep_going;
  // A branch to an ELFv2 function enters it at its local entry point.
  unsigned other = elf_symbol_of(symbol)->internal_elf_sym.st_other;
  kam* sym_file = symbol->owner;
  // For a symbol from another file whose e_flags mark ELFv2, the st_other byte is taken from that
  // file's output symbols when one has the same name. The null tests come before the uses they
  // guard. If no name matches, the byte read from the symbol itself stands.
  if (sym_file != abfd && elf_object_of(sym_file) != nullptr &&
      (elf_header_of(sym_file)->e_flags & 2) != 0 && sym_file->out_symbols != nullptr &&
      symbol->name != nullptr) {
    // A linear search that stops at the first symbol of that name. It runs for each such branch,
    // so its cost grows with the number of branches times the number of symbols.
    for (uint32_t i = 0; i < sym_file->out_symbol_count; ++i) {
      asymbol* s = sym_file->out_symbols[i];
      if (s != nullptr && s->name != nullptr && strcmp(s->name, symbol->name) == 0) {
        other = elf_symbol_of(s)->internal_elf_sym.st_other;
        break;
      }
    }
  }
  // The top three bits of st_other encode the distance from the global to the local entry as a
  // power of two. For 0x60 the code is 3, and 1 << 3 = 8 bytes skip two instructions. Codes 0 and
  // 1 give 1 and 2, which the mask turns into 0, meaning that both entries are the same place.
  reloc->addend += (uint64_t{1} << (other >> 5)) & ~uint64_t{3};
  return kam_reloc_keep_going;
}

// Writes the static prediction bits into a conditional branch, then lets ppc64_elf_howto_branch
// correct the target. The instruction is changed before the displacement is inserted, which works
// because the hint bits lie outside the 0xfffc mask of these kinds.
kam_reloc_status_type ppc64_elf_howto_branch_hint(kam* abfd, arelent* reloc, asymbol* symbol,
                                                  void* data, asection* input_section,
                                                  kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  if (!field_in_range(reloc->howto, abfd, input_section, reloc)) return kam_reloc_outside_section;
  kam_byte* p = field_at(data, reloc);
  uint64_t insn = abfd->target->data_load32(p);
  // This is the lowest bit of the BO field and tells taken from not taken. It is cleared first so
  // that a hint already in the instruction cannot survive a BRNTAKEN relocation.
  insn &= ~uint64_t{0x200000};
  const uint32_t number = reloc->howto->number;
  if (number == R_PPC64_ADDR14_BRTAKEN || number == R_PPC64_REL14_BRTAKEN) insn |= 0x200000;
  // The other hint bit of BO depends on what the branch tests.
  if ((insn & 0x2800000) == 0x800000) {
    // For example, beq as 0x41820000 has BO 01100. With a BRTAKEN kind both hint bits are set and
    // it becomes 0x41e20000; with BRNTAKEN only this one is set, giving 0x41c20000.
    insn |= 0x400000;  // a condition-register bit
    abfd->target->data_store32(insn, p);
  } else if ((insn & 0x2800000) == 0x2000000) {
    // For example, bdnz with the opening word 0x42000000 becomes 0x43200000 when taken and
    // 0x43000000 when not. A branch that matches neither pattern, such as branch always, has no
    // room for a hint; nothing is stored for it, and the change made to insn above is dropped.
    insn |= 0x1000000;  // the count register
    abfd->target->data_store32(insn, p);
  }
  // The output is null at this point, so the call goes on to the target correction and does not
  // end in the default hook.
  return ppc64_elf_howto_branch(abfd, reloc, symbol, data, input_section, output, message);
}

// Declines a kind that the generic path cannot compute: the section contents and the addend stay
// untouched, and the status is kam_reloc_risky. With a non-null output the default hook handles
// the relocation instead.
kam_reloc_status_type ppc64_elf_howto_unsupported(kam* abfd, arelent* reloc, asymbol* symbol,
                                                  void* data, asection* input_section,
                                                  kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // The caller may not want a text; the status is the same either way.
  if (message != nullptr) {
    // The text lives as long as the input file.
    const char* name = reloc->howto->display_name;
    // The first call only measures. With a null buffer and size 0, snprintf returns the length
    // without the terminator, hence the + 1 in the allocation and in the second call.
    const int n = snprintf(nullptr, 0, "generic linker can't handle %s", name);
    char* text = n >= 0 ? static_cast<char*>(kam_obj_alloc(abfd, static_cast<uint64_t>(n) + 1))
                        : nullptr;
    // If measuring or allocating fails, the text stays null and *message is set to null, so a
    // caller that prints it must allow for that.
    if (text != nullptr) snprintf(text, static_cast<size_t>(n) + 1, "generic linker can't handle %s", name);
    *message = text;
  }
  return kam_reloc_risky;
}

// Turns an address into an offset from the start of the symbol's output section by taking the
// section's address off the addend. With the section at 0x30000 and the symbol at 0x30120, later
// processing arrives at 0x120. The same hook serves the plain, LO, HI and DS kinds, because the
// table's shift and mask select the part.
kam_reloc_status_type ppc64_elf_howto_section_offset(kam* abfd, arelent* reloc,
                                                     asymbol* symbol, void* data,
                                                     asection* input_section, kam* output,
                                                     char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // The symbol must have a section. A missing output section counts as address 0, which leaves the
  // addend unchanged.
  const asection* os = symbol->section->output_section;
  reloc->addend -= os != nullptr ? os->vma : 0;
  return kam_reloc_keep_going;
}

// The high-adjusted partner of ppc64_elf_howto_section_offset: it takes off the section address
// and adds the rounding in the same step, since a row can name only one hook.
kam_reloc_status_type ppc64_elf_howto_section_offset_ha(kam* abfd, arelent* reloc,
                                                        asymbol* symbol, void* data,
                                                        asection* input_section,
                                                        kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  const asection* os = symbol->section->output_section;
  // The arithmetic is unsigned and wraps modulo 2^64, so an address above 0x8000 still gives the
  // right sum once the symbol's address is added.
  reloc->addend += 0x8000 - (os != nullptr ? os->vma : 0);
  return kam_reloc_keep_going;
}

// Makes the value relative to the TOC pointer, which stands 0x8000 above the TOC base so that
// signed 16-bit offsets reach the full 64 KiB. With the base at 0x40000 the pointer is 0x48000: a
// symbol at 0x48010 gives 0x10, and one at the base gives -0x8000, the lowest offset that fits.
kam_reloc_status_type ppc64_elf_howto_toc16(kam* abfd, arelent* reloc, asymbol* symbol,
                                            void* data, asection* input_section, kam* output,
                                            char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  reloc->addend -= toc_base_for(input_section) + 0x8000;
  return kam_reloc_keep_going;
}

// Gives the high part of a TOC offset that pairs with a signed low part. With the base at 0x40000
// and a symbol at 0x5a000, the offset from the pointer 0x48000 is 0x12000, whose high part is 1
// and low part 0x2000. Here 0x5a000 - 0x40000 = 0x1a000 also gives 1 after the shift by 16.
kam_reloc_status_type ppc64_elf_howto_toc16_ha(kam* abfd, arelent* reloc, asymbol* symbol,
                                               void* data, asection* input_section,
                                               kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // The high adjustment's +0x8000 and the TOC pointer's -0x8000 cancel.
  reloc->addend -= toc_base_for(input_section);
  return kam_reloc_keep_going;
}

// Stores the TOC pointer itself as a 64-bit word. Neither the symbol nor the addend takes part, so
// the hook writes the field and reports it done; going on would add the symbol's address to it.
kam_reloc_status_type ppc64_elf_howto_toc64(kam* abfd, arelent* reloc, asymbol* symbol,
                                            void* data, asection* input_section, kam* output,
                                            char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  if (!field_in_range(reloc->howto, abfd, input_section, reloc)) return kam_reloc_outside_section;
  // The same 0x8000 bias as in ppc64_elf_howto_toc16; the two must agree, or offsets would be
  // measured from a different pointer than the one stored here.
  abfd->target->data_store64(toc_base_for(input_section) + 0x8000, field_at(data, reloc));
  return kam_reloc_done;
}

// Computes and inserts the immediate of an eight-byte prefixed instruction. The field is split
// over two words, so the hook does the whole job and does not return kam_reloc_keep_going. The
// order is: rounding, pc-relative subtraction, shift, split, store, range check.
kam_reloc_status_type ppc64_elf_howto_prefixed(kam* abfd, arelent* reloc, asymbol* symbol,
                                               void* data, asection* input_section,
                                               kam* output, char** message) {
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  const reloc_howto_type* howto = reloc->howto;
  if (!field_in_range(howto, abfd, input_section, reloc)) return kam_reloc_outside_section;
  kam_byte* p = field_at(data, reloc);
  // The prefix is the word at the lower address in either byte order. Loading two 32-bit words and
  // joining them keeps it in the upper half; a single 64-bit load would swap the halves on a
  // little-endian target.
  uint64_t insn = (abfd->target->data_load32(p) << 32) | abfd->target->data_load32(p + 4);
  uint64_t target = symbol_output_address(symbol) + reloc->addend;
  // The lower 34 bits that go with this part are read as signed, so half their range is added
  // before the shift, as ppc64_elf_howto_high_adjust does for the A34 kinds.
  if (howto->number == R_PPC64_D34_HA30) target += uint64_t{1} << 33;
  if (howto->pc_based) target -= field_output_address(reloc, input_section);
  target >>= howto->value_shift;
  // Shifting by 16 lifts the bits above the low 16 into the prefix half, and the mask drops the
  // copy left in between. A target of 0x123456789 splits into 0x12345 and 0x6789 and gives
  // 0x1234500006789. Bits of the instruction outside the mask keep their values.
  insn = (insn & ~howto->write_mask) | (((target << 16) | (target & 0xffff)) & howto->write_mask);
  // Both words are written before the range check, so an overflowing relocation leaves a truncated
  // immediate in the section along with the status.
  abfd->target->data_store32(insn >> 32, p);
  abfd->target->data_store32(insn & 0xffffffff, p + 4);
  // Adding half the range makes a fitting signed value land in 0 to 2^bits - 1, so any bit left
  // above the field means overflow. For 34 bits the limits are -2^33 and 2^33 - 1; a target of -1
  // wraps to 2^33 - 1 and passes. The LO, HI30 and HA30 kinds ignore overflow and skip this.
  if (howto->overflow_rule == complain_as_signed &&
      ((target + (uint64_t{1} << (howto->bit_size - 1))) >> howto->bit_size) != 0)
    return kam_reloc_overflowed;
  return kam_reloc_done;
}

// Chooses the section that marks the start of the TOC, derives the base from it and records the
// base as the file's GP value. toc_base_for reuses a non-zero GP value without asking again, so
// section addresses should be settled before the first call.
kam_vma ppc64_elf_toc_base_from_sections(kam* obfd) {
  asection* found = nullptr;
  // The order is the preference: the first of these sections that exists and is not excluded wins,
  // even if a later one has a lower address.
  for (const char* name : {".got", ".toc", ".tocbss", ".plt"}) {
    asection* s = kam_find_section(obfd, name);
    if (s != nullptr && !(s->flags & KAM_SEC_EXCLUDE)) {
      found = s;
      break;
    }
  }
  // Failing those: small data that is writable, any small data, writable
  // allocated data, anything allocated.
  static constexpr struct {
    // A section qualifies if it has all the bits of want and none of refuse. The rows run from the
    // strictest to the loosest, and an excluded section is refused in each of them.
    flagword want;
    flagword refuse;
  } fallbacks[] = {
      {KAM_SEC_ALLOC | KAM_SEC_SMALL_DATA, KAM_SEC_READONLY | KAM_SEC_EXCLUDE},
      {KAM_SEC_ALLOC | KAM_SEC_SMALL_DATA, KAM_SEC_EXCLUDE},
      {KAM_SEC_ALLOC, KAM_SEC_READONLY | KAM_SEC_EXCLUDE},
      {KAM_SEC_ALLOC, KAM_SEC_EXCLUDE},
  };
  for (const auto& f : fallbacks) {
    // Stops as soon as a section is known, which also skips the whole loop when one of the named
    // sections was found.
    if (found != nullptr) break;
    for (asection* s = obfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & f.want) == f.want && (s->flags & f.refuse) == 0) {
        found = s;
        break;
      }
    }
  }
  // Rounds down to a multiple of 256, so a section at 0x10020180 gives the base 0x10020100 and
  // starts a little above it. With no usable section the base is 0, which toc_base_for reads as
  // not set and will compute again.
  const kam_vma base = found != nullptr ? (found->vma + found->output_offset) & ~kam_vma{0xff} : 0;
  _kam_set_gp_value(obfd, base);
  return base;
}
