// The code and table words of the PowerPC32 PLT: .glink call stubs, the
// branch table and lazy-resolution block at the end of .glink, the ppc476
// page-end edit of .glink, and the relocation index of a PLT slot.  The
// functions only compute words; the finishing steps place them.
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/ppc32/ppc_elf_link.h"

// Size of the lazy-resolution block at the end of .glink.
constexpr uint32_t PPC32_GLINK_RESOLVE_SIZE = 64;

// One .glink call stub.
struct ppc32_glink_stub {
  bool pic;
  bool tls_get_addr_opt;  // the __tls_get_addr stub with its optimised head
  bool ppc476;            // pad with "ba 0" instead of nops
  uint32_t plt_address;   // output address of the PLT slot
  uint32_t got_pointer;   // PIC: the value r30 holds at the call
  uint32_t size;          // stub size in bytes (a multiple of 4)
};

// Writes the stub's SIZE / 4 words into WORDS (room for MAX words);
// returns the number written, 0 when the stub does not fit.
uint32_t ppc_elf_glink_stub_words(const ppc32_glink_stub& stub, uint32_t* words, uint32_t max);

// The stub size of a symbol: 16 bytes, 48 for __tls_get_addr with its
// optimised call, rounded up to 2^ALIGN_P2.
uint32_t ppc_elf_glink_stub_size(bool tls_get_addr_opt, uint32_t align_p2);

// The 16 words of the lazy-resolution block.  RES0 is the address of the
// branch table's first word, BCL the address after the bcl of the PIC
// form (block start + 12), GOT the value of _GLOBAL_OFFSET_TABLE_.
void ppc_elf_glink_resolve_words(bool pic, bool ppc476, uint32_t res0, uint32_t bcl, uint32_t got,
                                 uint32_t words[16]);

// The branch table between FROM and BLOCK (addresses; FROM <= BLOCK): a
// branch to BLOCK in every word up to 32 bytes before it (up to BLOCK
// with the ppc476 work-around), nops after.  COUNT = (BLOCK - FROM) / 4
// words are written.
void ppc_elf_glink_branch_table(uint32_t from, uint32_t block, bool ppc476, uint32_t* words);

// The ppc476 edit of .glink's CONTENTS (SIZE bytes at output address
// START, byte order BIG): no call stub may end at a page end, so a bctr
// just before each page boundary at or below RES0 (rounded down to the
// page) and above START becomes a branch back to the bctr of the stub
// (b -16 when the word 16 bytes earlier is a bctr too, else b -20).
void ppc_elf_glink_476_edit(kam_byte* contents, uint64_t size, uint32_t start, uint32_t res0,
                            uint32_t pagesize_p2, bool big);

// The .rela.plt index of the PLT slot at OFFSET: offset / 4 for
// secure-plt or a local entry; (offset - initial) / slot for bss-plt and
// VxWorks, beyond 8192 bss-plt entries corrected for their double slots.
uint64_t ppc_elf_plt_reloc_index(ppc32_plt_kind kind, bool local, uint64_t offset, uint64_t initial,
                                 uint64_t slot);
