// Entry points of ELF linking that the ELF format layer calls.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// The dynamic-library name (DT_SONAME) of an ELF input, or NULL.
const char* kam_elf_input_soname(kam* abfd);

// Adds the symbols of an ELF input to the link.
bool elf_link_add_object_symbols(kam* abfd, kam_link_info* info);

// The offset map of an edited input section (merged strings, stabs,
// .eh_frame): bytes [input_offset, input_offset + size) of the input go to
// SECTION at OUTPUT_OFFSET; a piece with no section maps every one of its
// bytes to OUTPUT_OFFSET itself (the editors' special values: all ones for
// removed data, -2 for converted data).  Pieces are sorted by input offset.
struct kam_offset_map_piece {
  kam_vma input_offset;
  kam_size_type size;
  asection* section;
  kam_vma output_offset;
};

struct kam_offset_map {
  uint64_t count;
  const kam_offset_map_piece* pieces;
};
