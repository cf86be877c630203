// Sections (the declarations the handle code and the message printer use;
// the full header comes with the section area).
#pragma once

#include "objfile/kam.h"

// The section table's entry constructor and the size of one entry (the
// hash-entry header followed by the section record).
kam_hash_entry* _kam_section_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                        const char* name);
uint32_t _kam_section_entry_bytes();
// Empties the section list and table of ABFD (the table keeps its memory).
void kam_reset_section_list(kam* abfd);
// What "%pA" prints: the section's name and the file that owns it.
const char* _kam_section_name(const asection* sec);
kam* _kam_section_owner(const asection* sec);
asection* kam_create_section(kam* abfd, const char* name);
