// Separate debug files: the .gnu_debuglink and .gnu_debugaltlink sections,
// the build-id of a file, and the search for a debug file in the usual
// directories.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

uint32_t kam_crc32_update(uint32_t crc, const kam_byte* bytes, int64_t length);

// The largest debug file whose CRC is computed; a larger candidate is not
// accepted (the CRC pass would read it all).
constexpr uint64_t kam_debug_file_crc_limit = uint64_t{4} << 30;

char* kam_get_debuglink_info(kam* abfd, uint32_t* crc_out);
char* kam_get_debuglink_info_entry(kam* abfd, uint32_t* crc_out);
char* kam_get_debugaltlink_info(kam* abfd, kam_size_type* length_out, kam_byte** build_id_out);
const struct kam_build_id* kam_get_build_id(kam* abfd);

char* kam_locate_debuglink_file(kam* abfd, const char* debug_dir);
char* kam_locate_debugaltlink_file(kam* abfd, const char* debug_dir);
char* kam_locate_build_id_debug_file(kam* abfd, const char* debug_dir);

asection* kam_add_debuglink_section(kam* abfd, const char* debug_file);
bool kam_fill_debuglink_section(kam* abfd, asection* sec, const char* debug_file);

// Writes the contents of the file's .gnu_object_only section to a new
// temporary file ending in ".obj-only.o" and returns its path (malloc);
// NULL with the error set on failure.
char* kam_extract_object_only_section(kam* abfd);

// Tests only: the root of the global debug directories ("/usr/lib/debug").
void _kam_set_global_debug_root_for_tests(const char* root);
