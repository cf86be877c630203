// Merging the link state of a PowerPC64 symbol that became an alias of
// another (an indirect symbol, or a weak alias of a shared library's
// strong definition) into that other symbol.
#pragma once

#include "objfile/linkhash.h"

struct kam_link_info;

void ppc64_elf_merge_indirect_symbol(kam_link_info* info, kam_link_hash_entry* dir,
                                     kam_link_hash_entry* ind);
