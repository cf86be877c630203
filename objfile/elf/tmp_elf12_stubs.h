// Stand-ins for operations whose owners have not landed yet.  Each is
// declared with the signature its owner gives it; the definitions in
// tmp_elf12_stubs.cpp go away when the owner's code is merged.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// Writing: the output symbol index of a relocation's symbol.
int64_t _kam_elf_symbol_index_for_reloc(kam* abfd, asymbol** slot);
// Vector entry points: mapping a foreign relocation's howto.
bool _kam_elf_map_foreign_howto(kam* obfd, arelent* rel);

// The offset maps of the section editors stand in as one sorted table of
// pieces: bytes [input_offset, input_offset + size) of the input section go
// to SECTION at OUTPUT_OFFSET; a piece with no section maps every byte to
// OUTPUT_OFFSET itself (the editors' special values).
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
