// The dynamic half of the PowerPC32 link: PLT entries of imported
// functions, dynamic and copy relocations, .dynamic entries and the
// finishing of .plt, .glink and the GOT header.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"

// Backend hooks.
bool ppc_elf_make_dynamic_sections(kam* owner, kam_link_info* info);
bool ppc_elf_settle_dynamic_symbol(kam_link_info* info, kam_link_hash_entry* h);
bool ppc_elf_late_size_sections(kam* obfd, kam_link_info* info);
bool ppc_elf_finish_dynamic_symbol(kam* obfd, kam_link_info* info, kam_link_hash_entry* h,
                                   Elf_Internal_Sym* sym);
bool ppc_elf_finish_dynamic_sections(kam* obfd, kam_link_info* info);
// Moves the PowerPC32 bookkeeping of an indirect or weak-alias entry IND
// onto its target DIR: TLS mask, small-data mark, PLT entries by key.
void ppc_elf_merge_indirect_symbol(kam_link_info* info, kam_link_hash_entry* dir,
                                   kam_link_hash_entry* ind);

// Appends the standard dynamic tags (and a VxWorks output's TLS tags);
// HAS_RELOCS: the output has dynamic relocations besides .rela.plt.
bool vxworks_elf_dynamic_tag_step(kam* obfd, kam_link_info* info, bool has_relocs);

// Writes the .plt words, their JMP_SLOT records, the .glink stubs, branch
// table and lazy-resolution block and the GOT header's .dynamic word.
bool ppc_elf_finish_dynamic_plt(kam* obfd, kam_link_info* info);

// Where a call of H from a caller with the .got2 key (GOT2, ADDEND) goes
// when H binds at load time: its .glink stub or bss-plt slot.
bool ppc_elf_plt_call_target(kam_link_info* info, elf_link_hash_entry* h, asection* got2,
                             int64_t addend, kam_vma* target);
// The value of an inline PLT sequence's field against H from a caller
// with the key (GOT2, ADDEND): the address of H's PLT word, less the GOT
// pointer of a position-independent caller.  False when H has no PLT word
// for the key (the sequence becomes a direct call).
bool ppc_elf_inline_plt_word(kam_link_info* info, elf_link_hash_entry* h, asection* got2,
                             int64_t addend, kam_vma* value);
// Whether a relocation of SEC against H (NULL: a local symbol) becomes a
// dynamic relocation; ABSOLUTE: the symbol is absolute.
bool ppc_elf_needs_dynamic_reloc(kam_link_info* info, elf_link_hash_entry* h, asection* sec,
                                 bool pc_relative, bool absolute);
// Whether that dynamic relocation names H (else it is R_PPC_RELATIVE).
bool ppc_elf_symbolic_dynamic_reloc(kam_link_info* info, elf_link_hash_entry* h);
// Appends RELA to SEC's dynamic relocation section.
bool ppc_elf_append_dynamic_reloc(kam* obfd, asection* sec, const Elf_Internal_Rela& rela);
// Whether H is a protected variable of a shared library whose @ha/@l
// pairs in position-dependent code are edited to load its address from
// the GOT (the PIC fix-up is on).
bool ppc_elf_pic_fixup_candidate(kam_link_info* info, elf_link_hash_entry* h);
