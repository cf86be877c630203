// Temporary: declarations of operations of neighbouring areas that are not
// merged into this branch yet (byte-order services, plug-ins, compressed
// sections).  Dropped once their headers are merged.
#pragma once

#include <cstdio>

#include "objfile/kam.h"

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value);
bool kam_plugin_any_loaded();
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer);
