// The TLS instruction rewrites shared by the PowerPC backends.

#include "objfile/ppc32/ppc_elf.h"

#include "objfile/ppc_insn.h"

uint32_t ppc_elf_tls_marker_insn_rewrite(uint32_t insn, unsigned reg) {
  if ((insn & 0xfc000000) != 0x7c000000) return 0;
  uint32_t kept;
  if (reg == 0 || ((insn >> 11) & 0x1f) == reg)
    kept = insn & 0x03ff0000;  // RT and RA
  else if (((insn >> 16) & 0x1f) == reg)
    kept = (insn & 0x03e00000) | ((insn << 5) & 0x001f0000);  // RT, and RB as RA
  else
    return 0;

  if ((insn & 0x7fe) == 0x214) return 0x38000000 | kept;  // add -> addi
  if ((insn & 0x3e) == 0x2e && ((insn & 0x780) < 0x380 || (insn & 0x600) == 0x400))
    // An indexed load or store -> its D-form.
    return ((insn << 20) & 0x7c000000) | 0x80000000 | kept;
  if ((insn & 0x6be) == 0x2a)
    // ldx, ldux, stdx, stdux -> ld, ldu, std, stdu.
    return 0xe8000000 | ((insn << 20) & 0x10000000) | ((insn >> 6) & 1) | kept;
  if ((insn & 0x7fe) == 0x2aa) return 0xe8000002 | kept;  // lwax -> lwa
  return 0;
}

uint32_t ppc_elf_tprel_insn_rewrite(uint32_t insn, unsigned reg) {
  using namespace ppc_insn;
  // addis, or an access whose displacement counts from REG: RA cleared.
  if ((insn & RA_MASK) == (reg << 16) &&
      (opcode_of(insn) == OP_ADDIS || is_displacement_form(insn)))
    return insn & ~RA_MASK;
  // ori, oris, xori, xoris, andi. and andis. of REG (RS): RA moves to RS.
  const uint32_t logical = opcode_of(insn) & ~1u;  // the immediate and its shifted form
  if ((insn & RT_MASK) == (reg << 21) &&
      (logical == OP_ORI || logical == OP_XORI || logical == OP_ANDI))
    return (insn & ~RT_MASK) | ((insn << 5) & RT_MASK);
  return 0;
}
