// Readers that work from program headers and dynamic entries: dynamic
// symbols from the PT_DYNAMIC segment of a file without section headers,
// the private-information printer, and files built from memory images.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// Defined with the class record: bool _kam_elf_read_dynamic_segment(...).

file_ptr _kam_elf_offset_of_address(const Elf_Internal_Phdr* phdrs, uint64_t count,
                                    kam_vma address, kam_size_type size, kam_size_type* room);
uint64_t* _kam_elf_read_word_table(kam* abfd, uint64_t count, uint64_t readable_size);
asection* _kam_elf_section_for_dynamic_symbol(kam* abfd, const Elf_Internal_Sym* isym);
bool _kam_elf_dump_private_info(kam* abfd, void* stream);

kam* kam_elf64_object_from_memory(kam* templ, kam_vma ehdr_vma, kam_size_type size,
                                  kam_vma* loadbase, elf_memory_reader reader);
kam* kam_elf32_object_from_memory(kam* templ, kam_vma ehdr_vma, kam_size_type size,
                                  kam_vma* loadbase, elf_memory_reader reader);

// Dynamic tags the readers and the printer name.
constexpr int64_t DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6,
                  DT_STRSZ = 10, DT_SYMENT = 11, DT_SONAME = 14, DT_RPATH = 15,
                  DT_RUNPATH = 29;
constexpr int64_t DT_GNU_HASH = 0x6ffffef5, DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc,
                  DT_VERNEED = 0x6ffffffe;
// The printer's name of a generic dynamic tag, or NULL.
const char* _kam_elf_dynamic_tag_name(int64_t tag);
