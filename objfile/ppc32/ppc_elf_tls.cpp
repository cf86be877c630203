// The TLS instruction rewrites shared by the PowerPC backends.

#include "objfile/ppc32/ppc_elf.h"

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
  const uint32_t opcode = insn >> 26;
  if ((insn & 0x001f0000) == (reg << 16)) {
    bool d_form;
    switch (opcode) {
      case 14: case 15: case 32: case 34: case 36: case 38: case 40: case 42: case 44:
      case 46: case 47: case 48: case 50: case 52: case 54:
        d_form = true;
        break;
      case 58:
        d_form = (insn & 3) != 1;
        break;
      case 62:
        d_form = (insn & 3) == 0 || (insn & 3) == 3;
        break;
      default:
        d_form = false;
    }
    if (d_form) return insn & 0xffe0ffff;
  }
  if ((insn & 0x03e00000) == (reg << 21) &&
      ((insn & 0xf8000000) == 0x60000000 || (insn & 0xf8000000) == 0x68000000 ||
       (insn & 0xf8000000) == 0x70000000))
    return (insn & 0xfc1fffff) | ((insn << 5) & 0x03e00000);
  return 0;
}
