// Relocating a PowerPC32 input section: the apply_relocs hook of the port's
// backend records and the VLE split-field insertions it uses.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"

// The apply_relocs hook: 1 when every relocation was applied, 0 after any
// error (the remaining relocations are still applied, but for a symbol
// index the input has no symbol for: the section stops there).
int ppc_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                             kam_byte* contents, Elf_Internal_Rela* relocs,
                             Elf_Internal_Sym* local_syms, asection** local_sections);

enum ppc32_split16_format : uint32_t { SPLIT16A = 0, SPLIT16D = 1 };

// Inserts VALUE into the split 16-bit field of the VLE instruction at
// OFFSET of CONTENTS (ABFD's byte order), format A or D; FIXUP lets the
// instruction's own format win over the relocation's.
kam_reloc_status_type ppc_elf_vle_split16_insert(kam* abfd, asection* sec, kam_byte* contents,
                                                 uint64_t offset, ppc32_split16_format fmt,
                                                 uint32_t value, bool fixup);
// Or's VALUE into the split 20-bit field of the word at FIELD (OBFD's byte
// order); the existing bits stay.
void ppc_elf_vle_split20_store(kam* obfd, kam_byte* field, uint32_t value);
