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

// VALUE in hex, 8 digits for a file of 32-bit addresses, else 16.
void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value);
