// Shared by the relocation tests: PowerPC relocation field layouts as a
// backend describes them (ELF type numbers and names), and the encodings
// llvm-mc gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/reloc.h"

namespace reloctest {

// Supplies the relocation tests with PowerPC howto constants and a reader for the bytes of .text.
// The constants share one positional layout passed to kam_howto, so they differ only in size,
// shift, overflow rule, PC-relative flags and mask. text_bytes runs llvm-objdump on an object and
// turns the hex columns of its dump back into a byte vector that a test can compare.
inline const reloc_howto_type ppc_addr16_lo =
    kam_howto(4, 2, 16, 0, 0, complain_ignore, false, false, false, 0, 0xffff, "ADDR16_LO");
inline const reloc_howto_type ppc_addr16_hi =
    kam_howto(5, 2, 16, 16, 0, complain_ignore, false, false, false, 0, 0xffff, "ADDR16_HI");
inline const reloc_howto_type ppc_addr16 =
    kam_howto(3, 2, 16, 0, 0, complain_as_signed, false, false, false, 0, 0xffff, "ADDR16");
// The mask 0xfffc leaves the low two bits of the halfword alone, because in DS-form instructions
// they belong to the opcode.
inline const reloc_howto_type ppc_addr16_lo_ds = kam_howto(
    57, 2, 16, 0, 0, complain_ignore, false, false, false, 0, 0xfffc, "ADDR16_LO_DS");
inline const reloc_howto_type ppc_addr32 =
    kam_howto(1, 4, 32, 0, 0, complain_as_field, false, false, false, 0, 0xffffffff, "ADDR32");
inline const reloc_howto_type ppc_addr64 =
    kam_howto(38, 8, 64, 0, 0, complain_ignore, false, false, false, 0, ~0ull, "ADDR64");
// The mask 0x3fffffc spares the six opcode bits at the top and the two flag bits at the bottom.
inline const reloc_howto_type ppc_rel24 =
    kam_howto(10, 4, 26, 0, 0, complain_as_signed, true, false, true, 0, 0x3fffffc, "REL24");
inline const reloc_howto_type ppc_rel14 =
    kam_howto(11, 4, 16, 0, 0, complain_as_signed, true, false, true, 0, 0xfffc, "REL14");

inline // The bytes of .text of OBJ, from "llvm-objdump -s".
std::vector<uint8_t> text_bytes(const std::string& obj) {
  auto dump = vktest::run({"llvm-objdump", "-s", "-j", ".text", obj});
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::vector<uint8_t> bytes;
  size_t pos = dump.out.find("Contents of section .text:\n");
  if (pos == std::string::npos) return bytes;
  pos = dump.out.find('\n', pos) + 1;
  while (pos < dump.out.size() && dump.out[pos] == ' ') {
    const size_t eol = dump.out.find('\n', pos);
    // " OOOO hhhhhhhh hhhhhhhh hhhhhhhh hhhhhhhh  ascii"
    const std::string hex = dump.out.substr(pos + 6, 35);
    for (size_t i = 0; i + 1 < hex.size(); i++) {
      if (hex[i] == ' ') {
        // A short last row is padded with spaces before the ASCII column, so two spaces in a row
        // end its hex.
        if (i + 1 < hex.size() && hex[i + 1] == ' ') break;
        continue;
      }
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      i++;
    }
    pos = eol == std::string::npos ? dump.out.size() : eol + 1;
  }
  return bytes;
}

}  // namespace reloctest
