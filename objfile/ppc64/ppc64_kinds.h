// Sets of PowerPC64 relocation kinds, named and tested with one load, and
// the instruction words the relocation edits write.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "objfile/ppc64/ppc64_relocs.h"

// A set of relocation kinds, built from their names at compile time and
// kept as a bit map from its least member on (a set within 64 kinds of its
// least member is tested with one shift).
class ppc64_kind_set {
 public:
  constexpr ppc64_kind_set(std::initializer_list<ppc64_reloc_number> kinds) {
    base_ = 255;
    uint32_t top = 0;
    for (const ppc64_reloc_number r : kinds) {
      if (r < base_) base_ = r;
      if (r > top) top = r;
    }
    span_ = top - base_ + 1;
    for (const ppc64_reloc_number r : kinds)
      bits_[(r - base_) >> 6] |= uint64_t{1} << ((r - base_) & 63);
  }
  constexpr bool has(uint32_t r) const {
    const uint32_t d = r - base_;
    return d < span_ && ((bits_[d >> 6] >> (d & 63)) & 1) != 0;
  }

 private:
  uint32_t base_ = 0;
  uint32_t span_ = 0;
  uint64_t bits_[4] = {};
};

// The prefixed (Power10, 34-bit) fields: 18 bits in the prefix word, 16
// in the instruction word.
inline constexpr ppc64_kind_set ppc64_prefixed_kinds{
    R_PPC64_D34,           R_PPC64_D34_LO,          R_PPC64_D34_HI30,
    R_PPC64_D34_HA30,      R_PPC64_PCREL34,         R_PPC64_GOT_PCREL34,
    R_PPC64_PLT_PCREL34,   R_PPC64_PLT_PCREL34_NOTOC, R_PPC64_D28,
    R_PPC64_PCREL28,       R_PPC64_TPREL34,         R_PPC64_DTPREL34,
    R_PPC64_GOT_TLSGD_PCREL34, R_PPC64_GOT_TLSLD_PCREL34, R_PPC64_GOT_TPREL_PCREL34,
    R_PPC64_GOT_DTPREL_PCREL34};

// Every relocation that must name a thread-local symbol: the offsets
// from the thread pointer and the module's TLS block, the module word,
// the TLS GOT kinds and the TLS marker.
inline constexpr ppc64_kind_set ppc64_tls_kinds{
    R_PPC64_TLS,                R_PPC64_DTPMOD64,           R_PPC64_TPREL16,
    R_PPC64_TPREL16_LO,         R_PPC64_TPREL16_HI,         R_PPC64_TPREL16_HA,
    R_PPC64_TPREL64,            R_PPC64_DTPREL16,           R_PPC64_DTPREL16_LO,
    R_PPC64_DTPREL16_HI,        R_PPC64_DTPREL16_HA,        R_PPC64_DTPREL64,
    R_PPC64_GOT_TLSGD16,        R_PPC64_GOT_TLSGD16_LO,     R_PPC64_GOT_TLSGD16_HI,
    R_PPC64_GOT_TLSGD16_HA,     R_PPC64_GOT_TLSLD16,        R_PPC64_GOT_TLSLD16_LO,
    R_PPC64_GOT_TLSLD16_HI,     R_PPC64_GOT_TLSLD16_HA,     R_PPC64_GOT_TPREL16_DS,
    R_PPC64_GOT_TPREL16_LO_DS,  R_PPC64_GOT_TPREL16_HI,     R_PPC64_GOT_TPREL16_HA,
    R_PPC64_GOT_DTPREL16_DS,    R_PPC64_GOT_DTPREL16_LO_DS, R_PPC64_GOT_DTPREL16_HI,
    R_PPC64_GOT_DTPREL16_HA,    R_PPC64_TPREL16_DS,         R_PPC64_TPREL16_LO_DS,
    R_PPC64_TPREL16_HIGHER,     R_PPC64_TPREL16_HIGHERA,    R_PPC64_TPREL16_HIGHEST,
    R_PPC64_TPREL16_HIGHESTA,   R_PPC64_DTPREL16_DS,        R_PPC64_DTPREL16_LO_DS,
    R_PPC64_DTPREL16_HIGHER,    R_PPC64_DTPREL16_HIGHERA,   R_PPC64_DTPREL16_HIGHEST,
    R_PPC64_DTPREL16_HIGHESTA,  R_PPC64_TPREL16_HIGH,       R_PPC64_TPREL16_HIGHA,
    R_PPC64_DTPREL16_HIGH,      R_PPC64_DTPREL16_HIGHA,     R_PPC64_TPREL34,
    R_PPC64_DTPREL34,           R_PPC64_GOT_TLSGD_PCREL34,  R_PPC64_GOT_TLSLD_PCREL34,
    R_PPC64_GOT_TPREL_PCREL34,  R_PPC64_GOT_DTPREL_PCREL34};

namespace ppc64_insn {
constexpr uint32_t NOP = 0x60000000;                // ori r0,r0,0
constexpr uint64_t PNOP = 0x0700000000000000;       // pnop (a prefixed nop)
constexpr uint32_t CROR_15_15_15 = 0x4def7b82;      // cror 15,15,15 (a nop some compilers use)
constexpr uint32_t CROR_31_31_31 = 0x4ffffb82;      // cror 31,31,31 (likewise)
constexpr uint32_t LD_R2_24R1 = 0xe8410018;         // ld r2,24(r1): the ELFv2 TOC restore
constexpr uint32_t LD_R2_40R1 = 0xe8410028;         // ld r2,40(r1): the ELFv1 TOC restore
constexpr uint32_t STD_R2_24R1 = 0xf8410018;        // std r2,24(r1): the ELFv2 TOC save
constexpr uint32_t STD_R2_40R1 = 0xf8410028;        // std r2,40(r1): the ELFv1 TOC save
}  // namespace ppc64_insn
