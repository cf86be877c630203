// Outputs in the memory-image formats (raw binary, Intel Hex, S-records,
// Tektronix hex) of a link whose inputs are ELF: the link itself runs with
// an ELF output held in memory, so that everything the ELF link does (the
// backend's symbols such as .TOC., stubs, GOT and PLT entries, relocation
// of the target's own kinds) happens as for an ELF output, and the image is
// written from that ELF file at the end.
#pragma once

#include "objfile/kam.h"

// True when VECTOR is one of the memory-image formats a link writes this
// way.
bool image_output_format(const kam_format_vector* vector);

// Records IMAGE, the handle of the output file opened for the image format;
// the link's output is then the ELF handle in memory.
void image_output_begin(kam* image);

// The image format of the output, or NULL when the output is written
// directly.
const kam_format_vector* image_output_target();

// Writes the pending image from ELF (the link's output, written into memory
// and closed here) and closes the image file; false with the library's
// error set when either fails.
bool image_output_finish(kam* elf);

// Closes the pending image file without writing it (a failed link).
void image_output_discard();
