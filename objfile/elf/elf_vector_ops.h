// The generic operations every ELF target vector puts in its slots: symbol
// and relocation arrays, new symbols, local labels, architecture choice and
// foreign relocations (the source lines and cached data: dwarf/elf_lines.h).
#pragma once

#include "objfile/kam.h"

long _kam_elf_symtab_bytes(kam* abfd);
long _kam_elf_gather_symbols(kam* abfd, asymbol** array);
long _kam_elf_dynamic_symtab_bytes(kam* abfd);
long _kam_elf_gather_dynamic_symbols(kam* abfd, asymbol** array);
long _kam_elf_reloc_vector_bytes(kam* abfd, asection* sec);
long _kam_elf_gather_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols);
long _kam_elf_dynamic_reloc_vector_bytes(kam* abfd);
long _kam_elf_gather_dynamic_relocs(kam* abfd, arelent** array, asymbol** symbols);
asymbol* _kam_elf_new_symbol(kam* abfd);
void _kam_elf_symbol_info(kam* abfd, asymbol* sym, kam_symbol_summary* out);
bool _kam_elf_local_label_test(kam* abfd, const char* name);
[[noreturn]] kam_line_info* _kam_elf_get_lineno(kam* abfd, asymbol* sym);
bool _kam_elf_set_machine(kam* abfd, uint32_t arch, uint64_t mach);
// Bytes of the ELF header and, unless INFO links relocatably, the program
// headers (counted and remembered in the layout record when not yet known).
int _kam_elf_header_bytes(kam* abfd, kam_link_info* info);
// Writes COUNT bytes at OFFSET of SEC, laying the file out first.  A
// section placed only when the file is written keeps the bytes in its
// header's contents buffer.
bool _kam_elf_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                   kam_size_type count);
bool _kam_elf_map_foreign_howto(kam* obfd, arelent* reloc);
[[noreturn]] bool _kam_elf_no_info_to_howto(kam* abfd, arelent* reloc, void* rela);
