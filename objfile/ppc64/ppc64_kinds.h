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
