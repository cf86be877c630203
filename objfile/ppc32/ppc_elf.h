// Services of the 32-bit PowerPC ELF backend that the 64-bit backend shares:
// the floating-point ABI attribute merge, the machine choice from VLE
// sections and the APUinfo note, and the two TLS instruction rewrites.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// Merges the floating-point and long-double ABI attribute (tag 4) of IBFD
// into the link output's; conflicts are reported naming both files.  A
// shared-library input only warns and never sets the output's value.
bool ppc_elf_merge_fp_abi_attributes(kam* ibfd, kam_link_info* info);

// Settles the PowerPC machine of ABFD from its VLE sections or its
// ".PPC.EMB.apuinfo" note.  Always true.
bool ppc_elf_machine_from_apuinfo(kam* abfd);

// The X-form instruction under an R_PPC_TLS/R_PPC64_TLS marker rewritten to
// the D-form that addresses through the thread pointer directly, REG being
// the register that held the GOT-loaded offset (0: not checked); 0 when the
// instruction has no such form.
uint32_t ppc_elf_tls_marker_insn_rewrite(uint32_t insn, unsigned reg);

// An instruction adding a thread-pointer-relative offset to REG rewritten
// for a zero offset from the thread pointer (the caller puts the
// thread-pointer register into the cleared field); 0 when it has no form.
uint32_t ppc_elf_tprel_insn_rewrite(uint32_t insn, unsigned reg);

// Forgets the files remembered as having set the output's ABI attributes
// (they name the other file in conflict messages).
void ppc_elf_forget_abi_files();
