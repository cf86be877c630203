// Whole-section contents, decompressed when the section is compressed.
#pragma once

#include "objfile/kam.h"

// Reads the whole of SEC into *BUFFER (a new malloc'd block when *BUFFER is
// NULL); false with the error set on failure.
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer);
