// Small services of the library: writing a big-endian word, address text,
// relocation-vector access through the vector, symbol-name demangling.
#pragma once

#include <cstdint>
#include <cstdio>

#include "objfile/kam.h"

// Writes VALUE as 4 big-endian bytes at the current position.
bool _kam_emit_be32(kam* abfd, uint32_t value);
kam_vma kam_parse_vma(const char* text, const char** end, int base);

// Only for objects; otherwise KAM_E_BAD_OPERATION and -1.
long kam_reloc_vector_size(kam* abfd, asection* sec);
long kam_read_section_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols);

// The demangled form of NAME (a heap string), keeping leading "." and "$"
// characters and an "@" version suffix around it; NULL when NAME is not
// mangled (or a copy without the format's symbol prefix when one was skipped).
char* kam_demangle_symbol_name(kam* abfd, const char* name, uint32_t options);

// VALUE in hex, 8 digits (of the low 32 bits) for a file of 32-bit
// addresses, else 16.  BUFFER has room for 17 characters.
void kam_vma_to_hex(kam* abfd, char* buffer, kam_vma value);
void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value);

// Address bits of ABFD: the ELF class's, else 32 or 64 from the
// architecture description.
uint32_t kam_address_width(kam* abfd);
// 1 when addresses of ABFD's format sign-extend, 0 when not, -1 with
// KAM_E_NOT_THIS_FORMAT when the format is not known to either list.
int kam_sign_extends_vma(kam* abfd);

// Octets of one addressable unit of SEC (or of ABFD without a section).
uint32_t kam_section_octets_per_byte(const kam* abfd, const asection* sec);

// Small-data (GP) size and register value of an ELF or ECOFF object; 0 and
// no effect for other files.
uint32_t kam_gp_size(kam* abfd);
void kam_set_gp_size(kam* abfd, uint32_t size);
kam_vma _kam_gp_value(kam* abfd);
void _kam_set_gp_value(kam* abfd, kam_vma value);

// ELF output services; for other files the first succeeds without effect
// and the others fail or give NULL.
bool kam_add_segment_request(kam* abfd, uint64_t type, bool flags_valid, uint64_t flags,
                             bool address_valid, kam_vma physical_address,
                             bool includes_file_header, bool includes_program_headers,
                             unsigned count, asection** sections);
bool kam_elf_set_header_machine(kam* abfd, int which);
kam_link_info* kam_elf_output_link_info(kam* abfd);

// Page sizes of the ELF target NAME (resolved without a handle); 0 for
// other targets and unknown names.
uint64_t kam_target_max_page_size(const char* name);
uint64_t kam_target_common_page_size(const char* name);

// The key symbol of an ELF group section: SYMBOLS[sh_info - 1] when the
// section's header links to the file's symbol table and sh_info names one
// of its symbols; else NULL.
asymbol* kam_group_key_symbol(asection* sec, asymbol** symbols);
