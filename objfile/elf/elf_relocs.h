// ELF relocations: r_info composition, reading REL and RELA entries into the
// library's relocations and writing them back, the single-header accessor
// and the generic special function of relocation kinds.  The class
// operations (load_relocs, put_relocs) are declared with the class record
// (elf_class.h).
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"

uint64_t kam_elf64_make_r_info(uint64_t symbol, uint64_t type);
uint64_t kam_elf32_make_r_info(uint64_t symbol, uint64_t type);
uint64_t kam_elf64_r_info_symbol(uint64_t r_info);
uint64_t kam_elf32_r_info_symbol(uint64_t r_info);

bool kam_elf64_load_reloc_section(kam* abfd, asection* sec, Elf_Internal_Shdr* hdr,
                                  uint64_t count, arelent* relents, asymbol** symbols,
                                  bool dynamic);
bool kam_elf32_load_reloc_section(kam* abfd, asection* sec, Elf_Internal_Shdr* hdr,
                                  uint64_t count, arelent* relents, asymbol** symbols,
                                  bool dynamic);

// The header of SEC's one relocation table (an output section's, which
// is whole); NULL when it has none.
Elf_Internal_Shdr* _kam_elf_only_reloc_header(asection* sec);
// The slot of SEC's one relocation table (REL or RELA); NULL when none.
kam_elf_section_reloc_data* _kam_elf_only_reloc_slot(asection* sec);

kam_reloc_status_type kam_elf_howto_default_apply(kam* abfd, arelent* reloc, asymbol* symbol,
                                                  void* data, asection* input_section,
                                                  kam* output, char** message);
