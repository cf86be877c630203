// Small reading helpers of the ELF symbol, relocation, version and
// dynamic-information readers.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// SIZE bytes at file offset OFFSET in a new heap block (free it with
// free()); NULL with the error set.  A range that reaches past the readable
// size of the file is KAM_E_TRUNCATED before anything is allocated.
kam_byte* _kam_elf_read_heap(kam* abfd, uint64_t offset, uint64_t size);

// Whether SIZE bytes at OFFSET lie inside the readable part of the file
// (always true when the readable size is unknown).
bool _kam_elf_range_readable(kam* abfd, uint64_t offset, uint64_t size);
