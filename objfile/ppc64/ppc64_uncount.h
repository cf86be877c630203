// Looking up the symbol of a relocation, and taking a relocation that an
// edit removes (.opd descriptors, .toc words, TLS accesses) off the
// dynamic-relocation counts the scan made, so that the relocation sections
// are sized for what relocation writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"

struct ppc_link_hash_entry;

// The symbol of relocation symbol index R_SYMNDX of IBFD: for a global its
// entry (after indirect and warning links) in *HP, and its section when it
// is defined; for a local its ELF symbol in *SYMP (from LOCALS, the
// object's local symbols) and the section of its index.  *KINDSP receives
// the symbol's TLS/PLT kinds byte (NULL for a local without tables).  Any
// out argument may be NULL.  False for an index out of range or a local
// index without LOCALS.
bool ppc64_elf_lookup_reloc_symbol(ppc_link_hash_entry** hp, const Elf_Internal_Sym** symp,
                                   asection** symsecp, uint8_t** kindsp,
                                   const Elf_Internal_Sym* locals, uint64_t r_symndx, kam* ibfd);

// Takes REL of SEC off the dynamic-relocation counts when the scan counted
// one for it.  H (a global) or SYM (a local) names the relocation's symbol;
// when both are NULL it is looked up (LOCALS: the object's local symbols,
// NULL when it has none).  False when that fails, or, with
// "dynreloc miscount for %pB, section %pA" reported, when no count was
// recorded for a relocation that must have one.
bool ppc64_elf_uncount_dyn_reloc(const Elf_Internal_Rela* rel, asection* sec, kam_link_info* info,
                                 const Elf_Internal_Sym* locals, ppc_link_hash_entry* h,
                                 const Elf_Internal_Sym* sym);

// The same for the relocations RELOCS[WHICH[0..COUNT)] of SEC in that
// order, their symbols looked up; false at the first that fails.
bool ppc64_elf_uncount_dyn_relocs(const Elf_Internal_Rela* relocs, const uint32_t* which,
                                  size_t count, asection* sec, kam_link_info* info,
                                  const Elf_Internal_Sym* locals);
