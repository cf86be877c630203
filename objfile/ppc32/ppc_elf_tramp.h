// Branch trampolines: the relaxation pass of the PowerPC32 vectors.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// The section-information kind of a code section that has a patch record
// (below) in its ELF data.
constexpr uint32_t PPC32_SEC_INFO_TARGET = 5;

// The bytes a relaxed code section reserves at its end, after its
// trampolines: the ppc476 work-around's patch area and the PIC fix-up
// stubs.  Sizes only grow from pass to pass.
struct ppc32_section_patch_info {
  uint32_t workaround_size;
  uint32_t picfixup_size;
};

// The patch record of SEC, or NULL.
ppc32_section_patch_info* ppc32_patch_info_of(asection* sec);

// Internal relocation kinds of the first word of a trampoline: to a
// symbol, to a .plt entry or .glink stub, and the same for a call that
// was an R_PPC_PLTREL24.
enum : uint32_t {
  R_PPC_TRAMP = 48,
  R_PPC_TRAMP_PLT = 49,
  R_PPC_TRAMP_PLTREL24 = 50,
};

// The relax_one_section slot: appends a trampoline for every target that
// a branch of ISEC cannot reach and redirects the branch to it; AGAIN is
// set when the section grew.
bool ppc_elf_add_branch_trampolines(kam* abfd, asection* isec, kam_link_info* info, bool* again);
