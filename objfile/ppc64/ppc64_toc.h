// TOC groups of PowerPC64 links: when one TOC pointer cannot reach every
// .got and .toc input, the inputs are split into groups, each object gets
// the TOC offset of its group (its GP value) and the GOT entries of each
// group are merged and given their words again.
#pragma once

#include "objfile/kam.h"
#include "objfile/link_info.h"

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
