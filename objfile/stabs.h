// Source lines from ".stab" debugging entries: the index of a file's
// functions and source files built on first use, and the lookup of the
// file, function and line of an address.  Used by the ELF nearest-line
// lookup and by the XCOFF format.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// One 12-byte stab: string offset (32), type (8), other (8), description
// (16), value (32), in the file's data byte order.
constexpr uint64_t KAM_STAB_SIZE = 12;

enum : uint8_t {
  KAM_N_UNDF = 0x00,
  KAM_N_FUN = 0x24,
  KAM_N_SLINE = 0x44,
  KAM_N_DSLINE = 0x46,
  KAM_N_BSLINE = 0x48,
  KAM_N_SO = 0x64,
  KAM_N_SOL = 0x84,
};

// The source position of SECTION's vma + OFFSET.  *INDEX is the caller's
// pointer to the file's stab index (NULL the first time; the index lives in
// the file's object memory, its heap buffers until
// _kam_stabs_release_index).  FOUND says whether an index entry covers the
// address; FILE starts as the file's name, FUNCTION as NULL and LINE as 0.
// False only for a failure (an unsupported .stab relocation, a failed read).
bool _kam_stabs_locate_line(kam* abfd, asymbol** symbols, asection* section, kam_vma offset,
                            bool* found, const char** file, const char** function,
                            unsigned* line, void** index);

// Frees the heap buffers of the index *INDEX (the index itself belongs to
// the file's object memory) and clears the pointer.
void _kam_stabs_release_index(kam* abfd, void** index);
