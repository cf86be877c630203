// The PowerPC32 relocation kinds and their lookups.

#include "objfile/ppc32/ppc_elf_relocs.h"

#include <cstring>
#include <strings.h>

#include "objfile/elf/elf_relocs.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Describes each PowerPC32 relocation kind once, in a constant table, and gives three ways to
// reach a record. A relocation number goes through an index built from the table on first use, a
// library code is first turned into a number, and a name is searched for in the table itself. Each
// record states field size, shift, overflow rule and mask, and most carry a hook that adjusts,
// applies or refuses the relocation when it is processed. The index and its filled flag are the
// only changing state; records are handed out as pointers into the table.
constexpr kam_reloc_hook kDefault = kam_elf_howto_default_apply;
// For the kinds that need the high half rounded: the addend gets 0x8000 before the shift by 16.
constexpr kam_reloc_hook kHigh = ppc_elf_howto_high_adjust;
// For kinds whose value depends on more than symbol, addend and place, such as a GOT slot or a
// small-data base, or whose field is split. They can be carried into relocatable output but not
// resolved by the hook.
constexpr kam_reloc_hook kUnsupp = ppc_elf_howto_unsupported;

// Taken by the _LO and _HI rows among others: they keep one half of a wider value, so bits outside
// the field are normal there and no sign of overflow.
constexpr complain_overflow kIgn = complain_ignore;
constexpr complain_overflow kFld = complain_as_field;
// The range follows from the row's bit count, not from its mask: a 26-bit branch field takes
// -0x2000000 to 0x1ffffff, although the mask 0x3fffffc leaves out the two low bits.
constexpr complain_overflow kSgn = complain_as_signed;

// Eleven plus five bits make up the 16-bit value, but with a gap between them. Masking alone does
// not place such a value: 0xffff & 0x1f07ff is 0x07ff, and the top five bits are lost. They have
// to be moved up to bits 16-20 first.
constexpr uint64_t k16A = 0x1f07ff;   // VLE split field: bits 0-10 and 16-20
constexpr uint64_t k16D = 0x3e007ff;  // VLE split field: bits 0-10 and 21-25
// One, ten and five bits, 16 in all. The complement within a word, 0xffe0003e, is what
// ppc_elf_howto_high_adjust keeps of the instruction, so the two constants must change together.
constexpr uint64_t kDX = 0x1fffc1;    // DX form: bits 0, 6-15, 16-20

// Every record keeps its addend in the RELA entry; the pc-relative ones
// count from the field.
constexpr reloc_howto_type row(uint32_t number, const char* name, uint32_t octets,
                               uint32_t bits, uint32_t shift, complain_overflow rule, bool pc,
                               uint64_t mask, kam_reloc_hook hook) {
  // The flag pc is passed twice: once to make the value pc-relative and once to make it count from
  // the field's own address. The zero in front of mask is the source mask, so no addend bits are
  // read from the section contents.
  return kam_howto(number, octets, bits, shift, 0, rule, pc, false, pc, 0, mask, name, hook);
}

// A row of KIND: its number, and its name spelled from the constant.
#define ROW(kind, ...) row(kind, #kind, __VA_ARGS__)

}  // namespace

// Columns after the kind are octets, value bits, right shift, overflow rule, pc-relative, stored
// bits and hook. A zero mask stores nothing, and R_PPC_VLE_REL8 with shift 1 stores a distance in
// halfwords: 0x10 bytes become 8. Row order does not matter to lookups by number.
// PPC32_HOWTO_COUNT must equal the number of rows: more rows do not compile, and fewer leave
// trailing records that no row describes but that the index would still take in.
const reloc_howto_type ppc32_elf_howto_table[PPC32_HOWTO_COUNT] = {
    ROW(R_PPC_NONE, 0, 0, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_ADDR32, 4, 32, 0, kIgn, false, 0xffffffff, kDefault),
    ROW(R_PPC_ADDR24, 4, 26, 0, kSgn, false, 0x3fffffc, kDefault),
    ROW(R_PPC_ADDR16, 2, 16, 0, kFld, false, 0xffff, kDefault),
    ROW(R_PPC_ADDR16_LO, 2, 16, 0, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC_ADDR16_HI, 2, 16, 16, kIgn, false, 0xffff, kDefault),
    ROW(R_PPC_ADDR16_HA, 2, 16, 16, kIgn, false, 0xffff, kHigh),
    ROW(R_PPC_ADDR14, 4, 16, 0, kSgn, false, 0xfffc, kDefault),
    ROW(R_PPC_ADDR14_BRTAKEN, 4, 16, 0, kSgn, false, 0xfffc, kDefault),
    ROW(R_PPC_ADDR14_BRNTAKEN, 4, 16, 0, kSgn, false, 0xfffc, kDefault),
    ROW(R_PPC_REL24, 4, 26, 0, kSgn, true, 0x3fffffc, kDefault),
    ROW(R_PPC_REL14, 4, 16, 0, kSgn, true, 0xfffc, kDefault),
    ROW(R_PPC_REL14_BRTAKEN, 4, 16, 0, kSgn, true, 0xfffc, kDefault),
    ROW(R_PPC_REL14_BRNTAKEN, 4, 16, 0, kSgn, true, 0xfffc, kDefault),
    ROW(R_PPC_GOT16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_PLTREL24, 4, 26, 0, kSgn, true, 0x3fffffc, kUnsupp),
    ROW(R_PPC_COPY, 4, 32, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC_GLOB_DAT, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_JMP_SLOT, 4, 32, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC_RELATIVE, 4, 32, 0, kIgn, false, 0xffffffff, kDefault),
    ROW(R_PPC_LOCAL24PC, 4, 26, 0, kSgn, true, 0x3fffffc, kDefault),
    ROW(R_PPC_UADDR32, 4, 32, 0, kIgn, false, 0xffffffff, kDefault),
    ROW(R_PPC_UADDR16, 2, 16, 0, kFld, false, 0xffff, kDefault),
    ROW(R_PPC_REL32, 4, 32, 0, kIgn, true, 0xffffffff, kDefault),
    ROW(R_PPC_PLT32, 4, 32, 0, kIgn, false, 0, kUnsupp),
    ROW(R_PPC_PLTREL32, 4, 32, 0, kIgn, true, 0, kUnsupp),
    ROW(R_PPC_PLT16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_PLT16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_PLT16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_SDAREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_SECTOFF, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_SECTOFF_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_SECTOFF_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_SECTOFF_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    // Markers: nothing is stored.
    ROW(R_PPC_TLS, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_TLSGD, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_TLSLD, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_PLTSEQ, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_PLTCALL, 4, 32, 0, kIgn, false, 0, kDefault),
    ROW(R_PPC_DTPMOD32, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_DTPREL32, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_DTPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_DTPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_DTPREL16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_DTPREL16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_TPREL32, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_TPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_TPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_TPREL16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_TPREL16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSGD16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSGD16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSGD16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSGD16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSLD16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSLD16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSLD16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TLSLD16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TPREL16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_TPREL16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_DTPREL16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_DTPREL16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_DTPREL16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_GOT_DTPREL16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_NADDR32, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_EMB_NADDR16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_NADDR16_LO, 2, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_NADDR16_HI, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_NADDR16_HA, 2, 16, 16, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_SDAI16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_SDA2I16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_SDA2REL, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_SDA21, 4, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_EMB_RELSDA, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_VLE_REL8, 2, 8, 1, kSgn, true, 0xff, kDefault),
    ROW(R_PPC_VLE_REL15, 4, 16, 0, kSgn, true, 0xfffe, kDefault),
    ROW(R_PPC_VLE_REL24, 4, 25, 0, kSgn, true, 0x1fffffe, kDefault),
    ROW(R_PPC_VLE_LO16A, 4, 16, 0, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_LO16D, 4, 16, 0, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_HI16A, 4, 16, 16, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_HI16D, 4, 16, 16, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_HA16A, 4, 16, 16, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_HA16D, 4, 16, 16, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_SDA21, 4, 16, 0, kSgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_VLE_SDA21_LO, 4, 16, 0, kIgn, false, 0xffff, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_LO16A, 4, 16, 0, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_LO16D, 4, 16, 0, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_HI16A, 4, 16, 16, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_HI16D, 4, 16, 16, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_HA16A, 4, 16, 16, kIgn, false, k16A, kUnsupp),
    ROW(R_PPC_VLE_SDAREL_HA16D, 4, 16, 16, kIgn, false, k16D, kUnsupp),
    ROW(R_PPC_VLE_ADDR20, 4, 20, 0, kIgn, false, 0x1f7fff, kUnsupp),
    ROW(R_PPC_IRELATIVE, 4, 32, 0, kIgn, false, 0xffffffff, kUnsupp),
    ROW(R_PPC_REL16, 2, 16, 0, kSgn, true, 0xffff, kDefault),
    ROW(R_PPC_REL16_LO, 2, 16, 0, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC_REL16_HI, 2, 16, 16, kIgn, true, 0xffff, kDefault),
    ROW(R_PPC_REL16_HA, 2, 16, 16, kIgn, true, 0xffff, kHigh),
    ROW(R_PPC_REL16DX_HA, 4, 16, 16, kSgn, true, kDX, kHigh),
    ROW(R_PPC_16DX_HA, 4, 16, 16, kSgn, false, kDX, kHigh),
    ROW(R_PPC_GNU_VTINHERIT, 0, 0, 0, kIgn, false, 0, nullptr),
    ROW(R_PPC_GNU_VTENTRY, 0, 0, 0, kIgn, false, 0, nullptr),
    ROW(R_PPC_TOC16, 2, 16, 0, kSgn, false, 0xffff, kUnsupp),
};

#undef ROW

namespace {

// Relocation number -> record; filled from the table on first use.
constexpr unsigned kIndexSize = 256;
// Static storage starts out as null pointers, and a number without a row stays null. The lookups
// rely on this to answer that there is no record.
const reloc_howto_type* howto_index[kIndexSize];
bool index_filled;

// Library code -> relocation number; -1 for a code the port has no kind for.
int64_t number_of_code(kam_reloc_code code) {
  // Several codes may lead to one kind, but not every row has a code: R_PPC_RELATIVE and
  // R_PPC_UADDR32, for example, are found by number or name only. The signed 64-bit result keeps
  // -1 apart from any 32-bit relocation number.
  switch (code) {
    case KAM_RELOC_NONE: return R_PPC_NONE;
    case KAM_RELOC_32:
    // A constructor entry is an ordinary address, and addresses are 32 bits wide here.
    case KAM_RELOC_CTOR: return R_PPC_ADDR32;
    case KAM_RELOC_PPC_BA26: return R_PPC_ADDR24;
    case KAM_RELOC_16:
    // The PPC64 _DS codes, here and below, have no kind of their own in this port. Each shares the
    // record of the 16-bit kind it is grouped with, including the full 0xffff mask.
    case KAM_RELOC_PPC64_ADDR16_DS: return R_PPC_ADDR16;
    case KAM_RELOC_LO16:
    case KAM_RELOC_PPC64_ADDR16_LO_DS: return R_PPC_ADDR16_LO;
    case KAM_RELOC_HI16: return R_PPC_ADDR16_HI;
    case KAM_RELOC_HI16_S: return R_PPC_ADDR16_HA;
    case KAM_RELOC_PPC_BA16: return R_PPC_ADDR14;
    case KAM_RELOC_PPC_BA16_BRTAKEN: return R_PPC_ADDR14_BRTAKEN;
    case KAM_RELOC_PPC_BA16_BRNTAKEN: return R_PPC_ADDR14_BRNTAKEN;
    case KAM_RELOC_PPC_B26: return R_PPC_REL24;
    case KAM_RELOC_PPC_B16: return R_PPC_REL14;
    case KAM_RELOC_PPC_B16_BRTAKEN: return R_PPC_REL14_BRTAKEN;
    case KAM_RELOC_PPC_B16_BRNTAKEN: return R_PPC_REL14_BRNTAKEN;
    case KAM_RELOC_16_GOTOFF:
    case KAM_RELOC_PPC64_GOT16_DS: return R_PPC_GOT16;
    case KAM_RELOC_LO16_GOTOFF:
    case KAM_RELOC_PPC64_GOT16_LO_DS: return R_PPC_GOT16_LO;
    case KAM_RELOC_HI16_GOTOFF: return R_PPC_GOT16_HI;
    case KAM_RELOC_HI16_S_GOTOFF: return R_PPC_GOT16_HA;
    case KAM_RELOC_24_PLT_PCREL: return R_PPC_PLTREL24;
    case KAM_RELOC_PPC_COPY: return R_PPC_COPY;
    case KAM_RELOC_PPC_GLOB_DAT: return R_PPC_GLOB_DAT;
    case KAM_RELOC_PPC_LOCAL24PC: return R_PPC_LOCAL24PC;
    case KAM_RELOC_32_PCREL: return R_PPC_REL32;
    case KAM_RELOC_32_PLTOFF: return R_PPC_PLT32;
    case KAM_RELOC_32_PLT_PCREL: return R_PPC_PLTREL32;
    case KAM_RELOC_LO16_PLTOFF:
    case KAM_RELOC_PPC64_PLT16_LO_DS: return R_PPC_PLT16_LO;
    case KAM_RELOC_HI16_PLTOFF: return R_PPC_PLT16_HI;
    case KAM_RELOC_HI16_S_PLTOFF: return R_PPC_PLT16_HA;
    // The global-pointer code stands for an offset from the small-data base on this target.
    case KAM_RELOC_GPREL16: return R_PPC_SDAREL16;
    case KAM_RELOC_16_BASEREL:
    case KAM_RELOC_PPC64_SECTOFF_DS: return R_PPC_SECTOFF;
    case KAM_RELOC_LO16_BASEREL:
    case KAM_RELOC_PPC64_SECTOFF_LO_DS: return R_PPC_SECTOFF_LO;
    case KAM_RELOC_HI16_BASEREL: return R_PPC_SECTOFF_HI;
    case KAM_RELOC_HI16_S_BASEREL: return R_PPC_SECTOFF_HA;
    case KAM_RELOC_PPC_EMB_NADDR32: return R_PPC_EMB_NADDR32;
    case KAM_RELOC_PPC_EMB_NADDR16: return R_PPC_EMB_NADDR16;
    case KAM_RELOC_PPC_EMB_NADDR16_LO: return R_PPC_EMB_NADDR16_LO;
    case KAM_RELOC_PPC_EMB_NADDR16_HI: return R_PPC_EMB_NADDR16_HI;
    case KAM_RELOC_PPC_EMB_NADDR16_HA: return R_PPC_EMB_NADDR16_HA;
    case KAM_RELOC_PPC_EMB_SDAI16: return R_PPC_EMB_SDAI16;
    case KAM_RELOC_PPC_EMB_SDA2I16: return R_PPC_EMB_SDA2I16;
    case KAM_RELOC_PPC_EMB_SDA2REL: return R_PPC_EMB_SDA2REL;
    case KAM_RELOC_PPC_EMB_SDA21: return R_PPC_EMB_SDA21;
    // Kinds without a record: the lookup below finds none.
    case KAM_RELOC_PPC_EMB_MRKREF: return R_PPC_EMB_MRKREF;
    case KAM_RELOC_PPC_EMB_RELSEC16: return R_PPC_EMB_RELSEC16;
    case KAM_RELOC_PPC_EMB_RELST_LO: return R_PPC_EMB_RELST_LO;
    case KAM_RELOC_PPC_EMB_RELST_HI: return R_PPC_EMB_RELST_HI;
    case KAM_RELOC_PPC_EMB_RELST_HA: return R_PPC_EMB_RELST_HA;
    case KAM_RELOC_PPC_EMB_BIT_FLD: return R_PPC_EMB_BIT_FLD;
    // From here on the kinds have records again; the note on missing ones ends with
    // R_PPC_EMB_BIT_FLD.
    case KAM_RELOC_PPC_EMB_RELSDA: return R_PPC_EMB_RELSDA;
    case KAM_RELOC_PPC_VLE_REL8: return R_PPC_VLE_REL8;
    case KAM_RELOC_PPC_VLE_REL15: return R_PPC_VLE_REL15;
    case KAM_RELOC_PPC_VLE_REL24: return R_PPC_VLE_REL24;
    case KAM_RELOC_PPC_VLE_LO16A: return R_PPC_VLE_LO16A;
    case KAM_RELOC_PPC_VLE_LO16D: return R_PPC_VLE_LO16D;
    case KAM_RELOC_PPC_VLE_HI16A: return R_PPC_VLE_HI16A;
    case KAM_RELOC_PPC_VLE_HI16D: return R_PPC_VLE_HI16D;
    case KAM_RELOC_PPC_VLE_HA16A: return R_PPC_VLE_HA16A;
    case KAM_RELOC_PPC_VLE_HA16D: return R_PPC_VLE_HA16D;
    case KAM_RELOC_PPC_VLE_SDA21: return R_PPC_VLE_SDA21;
    case KAM_RELOC_PPC_VLE_SDA21_LO: return R_PPC_VLE_SDA21_LO;
    case KAM_RELOC_PPC_VLE_SDAREL_LO16A: return R_PPC_VLE_SDAREL_LO16A;
    case KAM_RELOC_PPC_VLE_SDAREL_LO16D: return R_PPC_VLE_SDAREL_LO16D;
    case KAM_RELOC_PPC_VLE_SDAREL_HI16A: return R_PPC_VLE_SDAREL_HI16A;
    case KAM_RELOC_PPC_VLE_SDAREL_HI16D: return R_PPC_VLE_SDAREL_HI16D;
    case KAM_RELOC_PPC_VLE_SDAREL_HA16A: return R_PPC_VLE_SDAREL_HA16A;
    case KAM_RELOC_PPC_VLE_SDAREL_HA16D: return R_PPC_VLE_SDAREL_HA16D;
    case KAM_RELOC_PPC_16DX_HA: return R_PPC_16DX_HA;
    case KAM_RELOC_PPC_REL16DX_HA: return R_PPC_REL16DX_HA;
    case KAM_RELOC_PPC_TLS: return R_PPC_TLS;
    case KAM_RELOC_PPC_TLSGD: return R_PPC_TLSGD;
    case KAM_RELOC_PPC_TLSLD: return R_PPC_TLSLD;
    case KAM_RELOC_PPC_DTPMOD: return R_PPC_DTPMOD32;
    case KAM_RELOC_PPC_TPREL16:
    case KAM_RELOC_PPC64_TPREL16_DS: return R_PPC_TPREL16;
    case KAM_RELOC_PPC_TPREL16_LO:
    case KAM_RELOC_PPC64_TPREL16_LO_DS: return R_PPC_TPREL16_LO;
    case KAM_RELOC_PPC_TPREL16_HI: return R_PPC_TPREL16_HI;
    case KAM_RELOC_PPC_TPREL16_HA: return R_PPC_TPREL16_HA;
    case KAM_RELOC_PPC_TPREL: return R_PPC_TPREL32;
    case KAM_RELOC_PPC_DTPREL16:
    case KAM_RELOC_PPC64_DTPREL16_DS: return R_PPC_DTPREL16;
    case KAM_RELOC_PPC_DTPREL16_LO:
    case KAM_RELOC_PPC64_DTPREL16_LO_DS: return R_PPC_DTPREL16_LO;
    case KAM_RELOC_PPC_DTPREL16_HI: return R_PPC_DTPREL16_HI;
    case KAM_RELOC_PPC_DTPREL16_HA: return R_PPC_DTPREL16_HA;
    case KAM_RELOC_PPC_DTPREL: return R_PPC_DTPREL32;
    case KAM_RELOC_PPC_GOT_TLSGD16: return R_PPC_GOT_TLSGD16;
    case KAM_RELOC_PPC_GOT_TLSGD16_LO: return R_PPC_GOT_TLSGD16_LO;
    case KAM_RELOC_PPC_GOT_TLSGD16_HI: return R_PPC_GOT_TLSGD16_HI;
    case KAM_RELOC_PPC_GOT_TLSGD16_HA: return R_PPC_GOT_TLSGD16_HA;
    case KAM_RELOC_PPC_GOT_TLSLD16: return R_PPC_GOT_TLSLD16;
    case KAM_RELOC_PPC_GOT_TLSLD16_LO: return R_PPC_GOT_TLSLD16_LO;
    case KAM_RELOC_PPC_GOT_TLSLD16_HI: return R_PPC_GOT_TLSLD16_HI;
    case KAM_RELOC_PPC_GOT_TLSLD16_HA: return R_PPC_GOT_TLSLD16_HA;
    case KAM_RELOC_PPC_GOT_TPREL16: return R_PPC_GOT_TPREL16;
    case KAM_RELOC_PPC_GOT_TPREL16_LO: return R_PPC_GOT_TPREL16_LO;
    case KAM_RELOC_PPC_GOT_TPREL16_HI: return R_PPC_GOT_TPREL16_HI;
    case KAM_RELOC_PPC_GOT_TPREL16_HA: return R_PPC_GOT_TPREL16_HA;
    case KAM_RELOC_PPC_GOT_DTPREL16: return R_PPC_GOT_DTPREL16;
    case KAM_RELOC_PPC_GOT_DTPREL16_LO: return R_PPC_GOT_DTPREL16_LO;
    case KAM_RELOC_PPC_GOT_DTPREL16_HI: return R_PPC_GOT_DTPREL16_HI;
    case KAM_RELOC_PPC_GOT_DTPREL16_HA: return R_PPC_GOT_DTPREL16_HA;
    case KAM_RELOC_PPC_TOC16:
    case KAM_RELOC_PPC64_TOC16_DS: return R_PPC_TOC16;
    case KAM_RELOC_16_PCREL: return R_PPC_REL16;
    case KAM_RELOC_LO16_PCREL: return R_PPC_REL16_LO;
    case KAM_RELOC_HI16_PCREL: return R_PPC_REL16_HI;
    case KAM_RELOC_HI16_S_PCREL: return R_PPC_REL16_HA;
    case KAM_RELOC_VTABLE_INHERIT: return R_PPC_GNU_VTINHERIT;
    case KAM_RELOC_VTABLE_ENTRY: return R_PPC_GNU_VTENTRY;
    // ppc_elf_howto_by_code turns this into a null record, without reporting an error.
    default: return -1;
  }
}

// Gives the symbol's final address, the S in S + A - P: its value, plus the place of its section
// in the output section, plus that section's address.
kam_vma symbol_output_address(const asymbol* symbol) {
  const asection* sec = symbol->section;
  // The value of a common symbol is its size, not an offset, so adding it would shift the address
  // by that size.
  kam_vma v = kam_is_com_section(sec) ? 0 : symbol->value;
  v += sec->output_offset;
  // A section without an output section contributes its output_offset alone.
  if (sec->output_section != nullptr) v += sec->output_section->vma;
  return v;
}

// Gives the final address of the relocated field, the P in S + A - P. It is built up in the same
// way as the symbol's address, so that the difference of the two is a true distance in the output.
kam_vma field_output_address(const arelent* reloc, const asection* input_section) {
  kam_vma v = reloc->address + input_section->output_offset;
  if (input_section->output_section != nullptr) v += input_section->output_section->vma;
  return v;
}

}  // namespace

// Called at the start of each lookup that reads howto_index, so callers need no set-up of their
// own. Repeated calls return at once.
void ppc_elf_howto_init() {
  if (index_filled) return;
  for (const reloc_howto_type& h : ppc32_elf_howto_table) {
    // Stops on a row whose number would land outside the index, before the write below could go
    // past its end.
    if (h.number >= kIndexSize) _kam_internal_abort(__FILE__, __LINE__, "ppc_elf_howto_init");
    // If two rows had the same number, the later one would win here, while a search by name would
    // still find both.
    howto_index[h.number] = &h;
  }
  index_filled = true;
}

// Null means either a number beyond the index or one that no row describes; the caller can't tell
// the two apart.
const reloc_howto_type* ppc_elf_howto_of(uint32_t number) {
  ppc_elf_howto_init();
  return number < kIndexSize ? howto_index[number] : nullptr;
}

const reloc_howto_type* ppc_elf_howto_by_code(kam* /*abfd*/, kam_reloc_code code) {
  ppc_elf_howto_init();
  const int64_t number = number_of_code(code);
  // The negative test has to come before the indexing, as -1 is no valid position. A code may
  // still give null here when its kind has no row, as with R_PPC_EMB_RELSEC16.
  return number < 0 ? nullptr : howto_index[number];
}

// Case is ignored, so "r_ppc_rel24" finds R_PPC_REL24, but the whole name must match. The search
// walks the table and so does not need the index to be filled.
const reloc_howto_type* ppc_elf_howto_by_name(kam* /*abfd*/, const char* name) {
  if (name == nullptr) return nullptr;
  for (const reloc_howto_type& h : ppc32_elf_howto_table)
    if (h.display_name != nullptr && strcasecmp(h.display_name, name) == 0) return &h;
  return nullptr;
}

// Fills in the howto of CACHE from the type in the RELA entry. On failure the howto is left null,
// the error is both reported and set, and the result is false.
bool ppc_elf_howto_for_rela(kam* abfd, arelent* cache, Elf_Internal_Rela* rela) {
  ppc_elf_howto_init();
  const uint32_t number = elf32_r_type(rela->r_info);
  // ELF32 keeps the type in the low eight bits of r_info, so the number is at most 255 and fits
  // the 256 entries without a test. An r_info of 0x50a, for example, is symbol 5 with type 10,
  // R_PPC_REL24.
  cache->howto = howto_index[number];
  if (cache->howto != nullptr) return true;
  _kam_report_error("%pB: unsupported relocation type %#x", abfd, number);
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Hook for the high-adjusted kinds. For most of them it only corrects the addend and lets the
// caller carry on; R_PPC_REL16DX_HA is computed and stored here in full, because its field is
// split.
kam_reloc_status_type ppc_elf_howto_high_adjust(kam* abfd, arelent* reloc, asymbol* symbol,
                                                void* data, asection* input_section, kam* output,
                                                char** /*message*/) {
  // With an output file the relocation itself is kept, so only its address moves along with the
  // section. The addend must stay unrounded here, or the later final link would add 0x8000 a
  // second time.
  if (output != nullptr) {
    reloc->address += input_section->output_offset;
    return kam_reloc_done;
  }
  // The low half is added as a signed number at run time, so the high half must be one larger when
  // bit 15 is set. For 0x12348000 the sum is 0x12350000 and the high half 0x1235, and 0x12350000 -
  // 0x8000 gives the address back. For 0x12347fff the high half stays 0x1234. The entry is changed
  // in place, so it must pass through here only once.
  reloc->addend += 0x8000;
  if (reloc->howto->number != R_PPC_REL16DX_HA) return kam_reloc_keep_going;

  // S + A - P with the rounded addend, cut to 32 bits; a backward distance wraps to its two's
  // complement form.
  const uint32_t value = static_cast<uint32_t>(symbol_output_address(symbol) + reloc->addend -
                                               field_output_address(reloc, input_section));
  // Has to come before the load and store below, which touch four octets at the field.
  if (!kam_reloc_offset_within_section(
          reloc->howto, abfd, input_section,
          reloc->address * kam_section_octets_per_byte(abfd, input_section)))
    return kam_reloc_outside_section;
  kam_byte* p = static_cast<kam_byte*>(data) + reloc->address;
  const uint32_t h = value >> 16;
  // Read first, since the opcode and register bits around the field must survive. Load and store
  // both go through the input's target, which keeps the byte order the same.
  uint32_t insn = static_cast<uint32_t>(abfd->target->data_load32(p));
  // Bits 0 and 6-15 of the high half stay where they are, and its bits 1-5 go to bits 16-20. Those
  // are bits 17-21 of value, hence the shift by only one. With value 0x12350000, h is 0x1235: h &
  // 0xffc1 gives 0x1201, the shifted part gives 0x1a0000, and 0x1a1201 is put into the
  // instruction.
  insn = (insn & 0xffe0003e) | (h & 0xffc1) | ((value >> 1) & 0x1f0000);
  abfd->target->data_store32(insn, p);
  // Tells the caller that the field is complete; going on would run the ordinary store over the
  // split bits.
  return kam_reloc_done;
}

// Hook for kinds that can't be resolved from symbol and addend alone. The section contents are
// left untouched on the refusing path.
kam_reloc_status_type ppc_elf_howto_unsupported(kam* abfd, arelent* reloc, asymbol* symbol,
                                                void* data, asection* input_section, kam* output,
                                                char** message) {
  // Relocatable output needs no final value, so the default hook can handle these kinds like any
  // other.
  if (output != nullptr)
    return kam_elf_howto_default_apply(abfd, reloc, symbol, data, input_section, output,
                                       message);
  // The text is optional: a caller that passes no place for it still gets the same status. The
  // name in it comes from the record, for example "generic linker can't handle R_PPC_GOT16".
  if (message != nullptr)
    *message = const_cast<char*>(
        _kam_error_asprintf("generic linker can't handle %s", reloc->howto->display_name));
  return kam_reloc_risky;
}
