// ELF section groups and SHF_LINK_ORDER links: settling them once an
// input's sections are made, asking for a section's group, and writing the
// contents of an output group section.
#pragma once

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// Settles an input's groups and SHF_LINK_ORDER links once its sections are
// made.  An input none of whose headers passes _kam_elf_header_needs_settling
// (the most) has nothing to settle: the intake asks each header as it makes
// its section, while the header is at hand, and calls this only when one did.
bool _kam_elf_finish_section_setup(kam* abfd);
inline bool _kam_elf_header_needs_settling(const Elf_Internal_Shdr* hdr) {
  return hdr != nullptr && ((hdr->sh_flags & SHF_LINK_ORDER) != 0 || hdr->sh_type == SHT_GROUP);
}
bool _kam_elf_section_in_group(kam* abfd, const asection* sec);
const char* _kam_elf_section_group_name(kam* abfd, const asection* sec);
// The key index of an output group whose key is a global symbol of an ELF
// link, numbered only when the link's symbols are written.
constexpr uint32_t ELF_GROUP_KEY_FROM_LINK = 0xfffffffeu;
void _kam_elf_write_group_contents(kam* abfd, asection* sec, void* failed);
