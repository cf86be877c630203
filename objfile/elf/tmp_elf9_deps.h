// Operations that other areas define and the symbol, relocation and
// version readers call.  Temporary definitions live in tmp_elf9_stubs.cpp
// until their owners' code is merged.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// File layout: the output symbol index a relocation against *SLOT carries;
// -1 on failure.
int64_t _kam_elf_symbol_index_for_reloc(kam* abfd, asymbol** slot);
// ELF linking: the dynamic-library name of an ELF input, or NULL.
const char* kam_elf_input_soname(kam* abfd);
// ELF linking: adds the symbols of an ELF input to the link.
bool elf_link_add_object_symbols(kam* abfd, kam_link_info* info);
