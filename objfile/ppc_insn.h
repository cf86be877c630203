// PowerPC instruction words and fields that the ELF ports and the XCOFF
// linker write into code or look for in it.  A word ending in a register
// or an immediate of 0 is the base the caller or's the operand into.
#pragma once

#include <cstdint>

namespace ppc_insn {

// Whole words.
constexpr uint32_t NOP = 0x60000000;            // ori r0,r0,0
constexpr uint32_t B = 0x48000000;              // b .+0: the offset is or'ed in
constexpr uint32_t BA_0 = 0x48000002;           // ba 0: never falls through
constexpr uint32_t BCTR = 0x4e800420;           // bctr
constexpr uint32_t MFLR_R0 = 0x7c0802a6;        // mflr r0
constexpr uint32_t MTLR_R0 = 0x7c0803a6;        // mtlr r0
constexpr uint32_t MFLR_R12 = 0x7d8802a6;       // mflr r12
constexpr uint32_t MTCTR_R11 = 0x7d6903a6;      // mtctr r11
constexpr uint32_t MTCTR_R12 = 0x7d8903a6;      // mtctr r12
constexpr uint32_t BCL_20_31 = 0x429f0005;      // bcl 20,31,.+4: the next address into lr
constexpr uint32_t LIS_R12 = 0x3d800000;        // lis r12,0
constexpr uint32_t ADDIS_R12_R12 = 0x3d8c0000;  // addis r12,r12,0
constexpr uint32_t ADDI_R12_R12 = 0x398c0000;   // addi r12,r12,0
constexpr uint32_t ADDIS_R2 = 0x3c020000;       // addis r0,r2,0: RT or'ed in
constexpr uint32_t ADDI_R3_R3 = 0x38630000;     // addi r3,r3,0
constexpr uint32_t ADD_R3_R3_R2 = 0x7c631214;   // add r3,r3,r2
constexpr uint32_t LIS = 0x3c000000;            // lis r0,0 (addis with RA 0)
constexpr uint32_t LWZ = 0x80000000;            // lwz r0,0(0)
constexpr uint32_t E_LI = 0x70000000;           // e_li r0,0 (VLE): the split immediate or'ed in
constexpr uint32_t CROR_15 = 0x4def7b82;        // cror 15,15,15
constexpr uint32_t CROR_31 = 0x4ffffb82;        // cror 31,31,31

// Fields.
constexpr uint32_t OPCODE_MASK = 0xfc000000;    // the primary opcode, bits 26-31
constexpr uint32_t RT_MASK = 0x03e00000;        // RT (RS, BO), bits 21-25
constexpr uint32_t RA_MASK = 0x001f0000;        // RA (BI), bits 16-20
constexpr uint32_t LI_MASK = 0x03fffffc;        // the 24-bit branch offset of b
constexpr uint32_t BD_MASK = 0x0000fffc;        // the 14-bit offset of bc
constexpr uint32_t BO_HINT = 0x00200000;        // bc's "y" bit: the prediction follows the sign

// The primary opcode of a word.
constexpr uint32_t opcode_of(uint32_t insn) { return insn >> 26; }

// Primary opcodes.
enum : uint32_t {
  OP_CMPLI = 10,
  OP_ADDIS = 15,
  OP_BC = 16,
  OP_ORI = 24,
  OP_XORI = 26,
  OP_ANDI = 28,
  OP_LQ = 56,        // DQ form
  OP_LFDP = 57,      // DS form
  OP_DS_LOAD = 58,   // ld, ldu, lwa (DS form; 1 in the low bits is ldu)
  OP_STFDP = 61,     // DS form
  OP_DS_STORE = 62,  // std, stdu, stq (DS form)
};

// An instruction whose 16-bit immediate is a displacement from RA: addi,
// the D-form loads and stores, and the DS forms without update (ld, lwa,
// std; stq).
constexpr bool is_displacement_form(uint32_t insn) {
  switch (opcode_of(insn)) {
    case 14:  // addi
    case 32:  // lwz
    case 34:  // lbz
    case 36:  // stw
    case 38:  // stb
    case 40:  // lhz
    case 42:  // lha
    case 44:  // sth
    case 46:  // lmw
    case 47:  // stmw
    case 48:  // lfs
    case 50:  // lfd
    case 52:  // stfs
    case 54:  // stfd
      return true;
    case OP_DS_LOAD:
      return (insn & 3) != 1;
    case OP_DS_STORE:
      return (insn & 3) == 0 || (insn & 3) == 3;
    default:
      return false;
  }
}

}  // namespace ppc_insn
