// Reading function descriptors (.opd entries, ELF ABI version 1).
#pragma once

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// The code address of the descriptor at OFFSET of the .opd section OPD, or
// all ones when it cannot be read.  With CODE_SEC_GIVEN, *CODE_SEC names
// the section the code must lie in; otherwise, when CODE_SEC is not NULL,
// it receives the code's section.  CODE_OFF, when not NULL, receives the
// offset of the code in that section.
kam_vma ppc64_elf_read_opd_entry(asection* opd, kam_vma offset, asection** code_sec,
                                 kam_vma* code_off, bool code_sec_given);

// Before an input's relocations are scanned: marks its .opd section and,
// under garbage collection, notes the code section of each descriptor of a
// local function.
bool ppc64_elf_note_opd_functions(kam* ibfd, kam_link_info* info);
// Pairs the dot-symbols named since the last input with their descriptors
// (inputs of ABI version 0 or 1); ".TOC." becomes the table's GOT symbol.
bool ppc64_elf_pair_dot_symbols(kam* ibfd, kam_link_info* info);
// Adds the undefined descriptor "name" of the code entry ".name" CODE and
// pairs the two; NULL when the table cannot take it.
struct ppc_link_hash_entry;
ppc_link_hash_entry* ppc64_elf_new_descriptor_symbol(kam_link_info* info,
                                                     ppc_link_hash_entry* code);

// Symbol hooks of the ELF backend.
bool ppc64_elf_check_added_symbol(kam* ibfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                  const char** name, flagword* flags, asection** sec,
                                  kam_vma* value);
// The symbol types of IBFD whose symbols ppc64_elf_check_added_symbol is
// to see (symbol_hook_types).
uint32_t ppc64_elf_added_symbol_types(kam* ibfd, kam_link_info* info, uint32_t* shndx);
// Hides a symbol and, for a descriptor, its code entry.
void ppc64_elf_localize_symbol(kam_link_info* info, kam_link_hash_entry* h, bool force_local);
int ppc64_elf_adjust_output_symbol(kam_link_info* info, const char* name, Elf_Internal_Sym* sym,
                                   asection* sec, kam_link_hash_entry* h);
// How far the descriptor at OFFSET of the input .opd section OPD moved when
// the section was edited (0 when it was not, or the descriptor was removed).
kam_vma ppc64_elf_opd_offset_adjust(asection* opd, kam_vma offset);

// Garbage-collection hooks: roots through descriptors, dynamically
// referenced functions, and the section a relocation keeps.
bool ppc64_elf_keep_gc_roots(kam* obfd, kam_link_info* info);
bool ppc64_elf_gc_mark_exported(kam_link_hash_entry* h, void* info);
asection* ppc64_elf_gc_follow_reloc(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                    kam_link_hash_entry* h, Elf_Internal_Sym* sym);
// The same hook for the relocations of SEC, with its per-section answers.
elf_slot::gc_reloc_target ppc64_elf_gc_section_follow_reloc(asection* sec, kam_link_info* info);

// Edits before layout, in this order.  Removes the descriptors of discarded
// functions (false only when the link table is not this port's or memory
// or a read fails).
bool ppc64_elf_prune_opd(kam_link_info* info);
bool ppc64_elf_move_opd_symbol(kam_link_hash_entry* h, void* data);
// Decides which inline PLT calls may become direct branches.
bool ppc64_elf_scan_inline_plt(kam_link_info* info);
// Pairs dot-symbols with descriptors, settles the ABI and TOC switches and
// looks up the __tls_get_addr entries.
bool ppc64_elf_tls_prepare(kam_link_info* info);
bool ppc64_elf_resolve_dot_symbol(kam_link_hash_entry* h, void* data);
// Runs the dot-symbol pairing over the link table when inputs named
// dot-symbols since it last ran; false when the table is not this port's
// or a descriptor cannot be made dynamic.
bool ppc64_elf_pair_all_dot_symbols(kam_link_info* info);
// Moves the PLT entries of FROM to TO, adding up those of equal addend.
void ppc64_elf_transfer_plt_entries(ppc_link_hash_entry* from, ppc_link_hash_entry* to);
