// Interim declarations of ELF services that other parts of the ELF layer
// define (section-from-header services, groups); replaced by their own
// headers when those arrive.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"

uint64_t _kam_elf_place_section_in_file(Elf_Internal_Shdr* hdr, uint64_t offset, bool align,
                                        unsigned char log2_file_align);
uint32_t _kam_elf_index_of_section(kam* abfd, asection* sec);
void _kam_elf_write_group_contents(kam* abfd, asection* sec, void* failed);
