// Relocating PowerPC64 input sections in a final or relocatable link: the
// TOC base of the output and the backend's relocate hook.
#pragma once

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"

// The TOC base B of OBFD (r2 holds B + 0x8000), stored as the output's GP
// value.  With link settings a defined ".TOC." fixes it; otherwise it comes
// from the output sections, and a referenced ".TOC." is given B + 0x8000.
kam_vma ppc64_elf_compute_toc_base(kam_link_info* info, kam* obfd);

// The TOC pointer (r2) of code in input section SEC.
kam_vma ppc64_elf_toc_pointer_of(kam_link_info* info, kam* obfd, const asection* sec);

// Backend hook: a definition brings its st_other bits (the ELFv2 local
// entry field) to the entry; the entry keeps its visibility.
void ppc64_elf_merge_st_other(kam_link_hash_entry* h, unsigned st_other, bool definition,
                              bool dynamic);

// Backend hook: applies the relocations of SEC to CONTENTS.  1 done, 0
// failure (every relocation is still looked at).
int ppc64_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                               kam_byte* contents, Elf_Internal_Rela* relocs,
                               Elf_Internal_Sym* local_syms, asection** local_sections);

// Folds a pc-relative address computation P (a prefixed add-immediate,
// prefix word high) into the access Q that uses its result (a load or
// store, a word in the high half or a prefixed instruction): P becomes the
// pc-relative form of Q's access, Q a nop, and *DISP the displacement Q
// added to the address.  False (nothing changed) for an access of another
// form or one based on another register.
bool ppc64_elf_pcrel_pair_edit(uint64_t* p, uint64_t* q, int64_t* disp);
