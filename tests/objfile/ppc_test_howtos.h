// PowerPC relocation field layouts as a backend describes them (ELF type
// numbers and names), shared by the relocation tests.
#pragma once

#include "objfile/reloc.h"

namespace reloctest {

// Constant field descriptions for PowerPC relocations, giving the ELF type number, field size in
// octets, value width, right shift, overflow rule and the mask of bits to replace. The mask before
// the last is 0 in each entry, so the addend comes from the relocation record and not from the
// field.
inline const reloc_howto_type ppc_addr16_lo =
    kam_howto(4, 2, 16, 0, 0, complain_ignore, false, false, false, 0, 0xffff, "ADDR16_LO");
inline const reloc_howto_type ppc_addr16_hi =
    kam_howto(5, 2, 16, 16, 0, complain_ignore, false, false, false, 0, 0xffff, "ADDR16_HI");
inline const reloc_howto_type ppc_addr16 =
    kam_howto(3, 2, 16, 0, 0, complain_as_signed, false, false, false, 0, 0xffff, "ADDR16");
// Mask 0xfffc leaves the low two bits of the halfword alone, because in DS-form instructions such
// as ld they belong to the opcode.
inline const reloc_howto_type ppc_addr16_lo_ds = kam_howto(
    57, 2, 16, 0, 0, complain_ignore, false, false, false, 0, 0xfffc, "ADDR16_LO_DS");
inline const reloc_howto_type ppc_addr32 =
    kam_howto(1, 4, 32, 0, 0, complain_as_field, false, false, false, 0, 0xffffffff, "ADDR32");
inline const reloc_howto_type ppc_addr64 =
    kam_howto(38, 8, 64, 0, 0, complain_ignore, false, false, false, 0, ~0ull, "ADDR64");
// The value spans 26 bits, but mask 0x3fffffc spares the six opcode bits on top and the two flag
// bits at the bottom of the branch word.
inline const reloc_howto_type ppc_rel24 =
    kam_howto(10, 4, 26, 0, 0, complain_as_signed, true, false, true, 0, 0x3fffffc, "REL24");
inline const reloc_howto_type ppc_rel14 =
    kam_howto(11, 4, 16, 0, 0, complain_as_signed, true, false, true, 0, 0xfffc, "REL14");

}  // namespace reloctest
