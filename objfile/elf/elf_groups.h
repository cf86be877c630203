// ELF section groups and SHF_LINK_ORDER links: settling them once an
// input's sections are made, asking for a section's group, and writing the
// contents of an output group section.
#pragma once

#include "objfile/kam.h"

bool _kam_elf_finish_section_setup(kam* abfd);
bool _kam_elf_section_in_group(kam* abfd, const asection* sec);
const char* _kam_elf_section_group_name(kam* abfd, const asection* sec);
// The key index of an output group whose key is a global symbol of an ELF
// link, numbered only when the link's symbols are written.
constexpr uint32_t ELF_GROUP_KEY_FROM_LINK = 0xfffffffeu;
void _kam_elf_write_group_contents(kam* abfd, asection* sec, void* failed);
