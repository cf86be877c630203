// Small symbol hooks of the PowerPC64 ELF backend: references into
// discarded sections, dynamic hash membership, function extents, merged
// definitions, unneeded libraries, and section garbage collection after
// the dot-symbol pairing.
#pragma once

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// References into discarded .opd and .toc sections are neither reported
// nor redirected; other sections follow the ELF default.
unsigned ppc64_elf_discarded_section_policy(asection* sec);
// A called symbol that only the PLT needs (not defined here, its address
// not compared) stays out of the hash sections.
bool ppc64_elf_export_to_hash(kam_link_hash_entry* h);
// The size of the function SYM starts in section SEC (0: none), with its
// code offset in *CODE_OFF; a descriptor in .opd stands for its code.
kam_size_type ppc64_elf_function_extent(asymbol* sym, asection* sec, kam_vma* code_off);
// When a symbol is merged into an entry: a definition ends a made-up
// descriptor, and a local entry point is remembered.
bool ppc64_elf_merge_defined_symbol(kam_link_hash_entry* h, const Elf_Internal_Sym* sym,
                                    asection** psec, bool newdef, bool olddef, kam* oldbfd,
                                    const asection* oldsec);
// The as-needed notice: an unneeded library's dot-symbols are forgotten.
bool ppc64_elf_note_needed_library(kam* abfd, kam_link_info* info, int action);
// Section garbage collection, with the dot-symbols paired first.
bool ppc64_elf_collect_garbage(kam* obfd, kam_link_info* info);
