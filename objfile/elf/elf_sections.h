// Sections from ELF section headers: the dispatcher that turns every ELF
// section index into what the library needs, the section maker, string
// tables, special sections, the note walker and index conversions.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

bool kam_elf_section_from_header_index(kam* abfd, unsigned shindex);
// kam_elf_section_from_header_index on every header of ABFD after the
// first, in order, stopping at the first that fails (false); *SETTLE is
// set when a header of the table then needs settling
// (_kam_elf_header_needs_settling).
bool _kam_elf_sections_from_headers(kam* abfd, bool* settle);
bool _kam_elf_build_section_from_header(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                        unsigned shindex);
// The section made from header SHINDEX, or NULL.
inline asection* kam_elf_section_by_index(kam* abfd, unsigned shindex) {
  const elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->section_headers == nullptr || shindex >= rec->num_elf_sections)
    return nullptr;
  const Elf_Internal_Shdr* h = rec->section_headers[shindex];
  return h != nullptr ? h->kam_section : nullptr;
}
uint32_t _kam_elf_index_of_section(kam* abfd, asection* sec);

char* kam_elf_load_string_section(kam* abfd, unsigned shindex);
// The header at SHINDEX of ABFD: the table's, or for one it no longer holds
// (a relocation header, kept in its section's slot) SCRATCH read again
// from the file; NULL when neither is there.
const Elf_Internal_Shdr* kam_elf_header_at(kam* abfd, unsigned shindex, Elf_Internal_Shdr* scratch);
const char* kam_elf_string_at(kam* abfd, unsigned shindex, unsigned offset);

const elf_special_section* _kam_elf_find_special_section(kam* abfd, asection* sec);
const elf_special_section* _kam_elf_match_special_list(const char* name,
                                                       const elf_special_section* table,
                                                       bool use_rela);

bool _kam_elf_walk_notes(kam* abfd, const char* buf, uint64_t size, file_ptr offset,
                         uint64_t align);

bool _kam_elf_fetch_section_contents(kam* abfd, asection* sec, kam_byte** contents);
void _kam_elf_munmap_section_contents(asection* sec, void* contents);
file_ptr _kam_elf_place_section_in_file(Elf_Internal_Shdr* hdr, file_ptr offset, bool align,
                                        unsigned log2_file_align);
uint32_t _kam_elf_default_section_type(flagword flags);

// The generic reloc_target_by_name hook.
asection* _kam_elf_reloc_target_by_name(kam* abfd, const char* name);

// Maximum nesting of the section maker: a header depends on at most a few
// others (a relocation section on its symbol table and target, a string
// table on the symbol table that names it); deeper chains come only from
// damaged files.
constexpr uint32_t ELF_MAX_SECTION_NESTING = 64;

// Defined by the attribute and property readers.
void _kam_elf_parse_attributes(kam* abfd, Elf_Internal_Shdr* hdr);
bool _kam_elf_read_property_note(kam* abfd, elf_note_record* note);
