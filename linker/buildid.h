// The build-id note (.note.gnu.build-id) and the package-metadata note
// (.note.package) of an ELF output: made in the first suitable input after
// the inputs are opened, filled once the output's contents are written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objfile/kam.h"

// True for "md5", "sha1", "uuid" and anything starting with "0x".
bool buildid_style_valid(const char* style);
// The descriptor size of STYLE; 0 when it is not recognised.
uint64_t buildid_payload_size(const char* style);

// Feeds the output's headers and contents to FN (the ELF class's digest
// routine).
using buildid_digest_callback = bool (*)(const void* buffer, size_t length, void* arg);
using buildid_digest_fn = bool (*)(kam* output, buildid_digest_callback fn, void* arg);
// Fills SIZE bytes of BUFFER for STYLE; false on failure.
bool buildid_fill_bits(kam* output, const char* style, buildid_digest_fn digest,
                       unsigned char* buffer, uint64_t size);

// Make the note sections in INPUT; false (with a warning) when dropped.
bool vkelf_build_id_section_make(kam* input);
bool vkelf_package_note_make(kam* input);
// The write hooks the ELF writer calls after the contents are written.
bool vkelf_build_id_fill(kam* output);
bool vkelf_package_note_write(kam* output);

// Sets up the requested notes (--build-id, --package-metadata) in the first
// ELF input with sections that is not just-symbols.
void buildid_setup_notes(const char* build_id_style, const char* package_metadata);
// The .note.gnu.build-id section made for the output, or NULL.
asection* buildid_output_note_section();

// Tests only.
void buildid_reset_for_tests();
