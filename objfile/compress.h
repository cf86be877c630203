// Compressed sections: the compression kinds, the ELF compression header
// and the legacy "ZLIB" header, decompress-on-read, whole-contents reads,
// compression of output sections and header conversion when copying.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

enum kam_compression : uint32_t {
  KAM_COMPRESS_NONE = 0,
  KAM_COMPRESS_ZLIB_LEGACY = 2,
  KAM_COMPRESS_ZLIB = 4,
  KAM_COMPRESS_ZSTD = 8,
  KAM_COMPRESS_UNKNOWN = 16,
};

enum kam_section_compression : uint32_t {
  KAM_SECTION_PLAIN = 0,
  KAM_SECTION_COMPRESSED_DONE = 1,
  KAM_SECTION_INFLATE_ZLIB = 2,
  KAM_SECTION_INFLATE_ZSTD = 3,
};

uint32_t kam_compression_from_name(const char* name);
const char* kam_compression_name(uint32_t code);
// The file flags a writer with compression KIND sets (before masking with
// the output vector's allowed flags).
flagword kam_compression_file_flags(uint32_t kind);

uint32_t kam_compression_header_size(kam* abfd, asection* sec);
void kam_update_compression_header(kam* abfd, kam_byte* contents, asection* sec);
bool _kam_read_compression_header(kam* abfd, asection* sec, int* header_size,
                                  uint64_t* uncompressed_size, unsigned* alignment_power,
                                  unsigned* ch_type);
bool _kam_read_elf_compression_header(kam* abfd, const kam_byte* contents, asection* sec,
                                      unsigned* ch_type, uint64_t* size, unsigned* alignment_power);
bool kam_section_has_compression_header(kam* abfd, asection* sec);
bool kam_start_section_decompression(kam* abfd, asection* sec);
bool kam_start_section_compression(kam* abfd, asection* sec);
bool kam_compress_section_buffer(kam* abfd, asection* sec, kam_byte* buffer);
kam_size_type kam_compress_section_contents(kam* abfd, asection* sec);

// Reads the whole of SEC into *BUFFER (a new malloc'd block when *BUFFER is
// NULL), decompressed when the section is compressed; false with the error
// set on failure.
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer);
bool _kam_inflate_section(bool zstd, const kam_byte* stream, uint64_t stream_size,
                          kam_byte* out, uint64_t out_size);

bool kam_copy_section_setup(kam* ibfd, asection* isec, kam* obfd, const char** new_name,
                            kam_size_type* new_size);
bool kam_copy_section_contents(kam* ibfd, asection* isec, kam* obfd, kam_byte** contents,
                               kam_size_type* size);
kam_size_type kam_section_limit(kam* abfd, asection* sec);
bool kam_starts_with(const char* text, const char* prefix);

// The size of the re-encoded property note and its re-encoding, when a
// ".note.gnu.property" section is copied between ELF classes (defined by the
// property-note code).
kam_size_type _kam_elf_property_note_bytes(kam* ibfd, kam* obfd);
bool _kam_elf_rewrite_property_note(kam* ibfd, asection* isec, kam* obfd, kam_byte** buffer,
                                    kam_size_type* size);
