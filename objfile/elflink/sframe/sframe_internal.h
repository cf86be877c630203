// Helpers shared by the SFrame decoder and encoder.

#ifndef VK_OBJFILE_ELFLINK_SFRAME_SFRAME_INTERNAL_H
#define VK_OBJFILE_ELFLINK_SFRAME_SFRAME_INTERNAL_H

#include <cstdint>

#include "objfile/elflink/sframe/sframe.h"
#include "objfile/errors.h"

// Whether SFRAME_DEBUG is set (read once).
bool sframe_debug_enabled();
// Bytes of one offset of a row (an invalid size counts one byte).
unsigned sframe_offset_bytes(uint8_t fre_info);
// Bytes of a row's start offset for a row type; 0 for an invalid type.
unsigned sframe_fre_start_size(uint8_t fre_type);
// Header checks shared by decoding and flipping: magic, version, flags,
// sub-section order and that the tables fit in SIZE bytes.
bool sframe_header_sane(const sframe_header* h, uint64_t size);
// Swaps the magic and the five 32-bit header fields.
void sframe_swap_header(sframe_header* h);

#endif
