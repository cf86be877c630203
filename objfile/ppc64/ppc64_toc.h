// TOC groups of PowerPC64 links: when one TOC pointer cannot reach every
// .got and .toc input, the inputs are split into groups, each object gets
// the TOC offset of its group (its GP value) and the GOT entries of each
// group are merged and given their words again.
#pragma once

#include "objfile/kam.h"
#include "objfile/link_info.h"

struct kam_link_hash_entry;

// Adds the .got or .toc input section ISEC (in output order) to the
// current TOC group; false when the object's .got and .toc fall into
// different groups.
bool ppc64_elf_toc_group_add_section(kam_link_info* info, asection* isec);

// Merges the GOT entries of each TOC group and sizes the GOTs again; true
// when sizes changed (the sections were then laid out again).
bool ppc64_elf_assign_toc_group_got(kam_link_info* info);

// True when the ".init" and ".fini" fragments each use one TOC pointer;
// every fragment then gets that pointer.
bool ppc64_elf_verify_init_fini_toc(kam_link_info* info);

// Does the object of SEC use small-TOC relocations (16-bit TOC offsets)?
bool ppc64_elf_owner_small_toc(const asection* sec);

// Shrinks the inputs' .toc sections (words referenced only from discarded
// code, address words of nearby local objects) and drops the GOT
// references of loads relocation turns into address computations.  False
// on a read or memory failure, or a relocation that needs a removed word.
bool ppc64_elf_prune_toc(kam_link_info* info);

// Where a symbol at OFFSET of the input section TOC lies after the .toc
// edit: the offset less the bytes removed before it; a symbol on a removed
// word moves to the first word kept after it.  OFFSET itself when TOC was
// not edited.
kam_vma ppc64_elf_toc_symbol_offset(asection* toc, kam_vma offset);

// Link-table visitor of the .toc edit (DATA: `ppc64_toc_move`): moves a
// global symbol defined in the edited .toc with its word.
struct ppc64_toc_move {
  asection* toc;            // the .toc just edited
  const uint64_t* skip;     // its shift array (`toc_shift`)
  bool global_toc_syms;     // set again when a symbol of another .toc is met
};
bool ppc64_elf_move_toc_symbol(kam_link_hash_entry* h, void* data);
