// Rust symbol decoding with output delivered in pieces.  Private to the
// support library; demangle.h holds the entry point the dispatcher calls.
#pragma once

#include <cstddef>

#include "support/demangle.h"

// Decodes MANGLED, passing the text to CALLBACK in pieces: 1 on success, 0
// when the name is not a Rust encoding, is malformed or hits a limit.
int rust_name_decode_cb(const char* mangled, demangle_options options, demangle_output_fn callback,
                        void* opaque);

// Limits applied to every call.
inline constexpr int RUST_DEMANGLE_MAX_DEPTH = 1024;         // nesting levels
inline constexpr int RUST_DEMANGLE_HARD_DEPTH = 8192;        // even with DEMANGLE_OPT_NO_DEPTH_LIMIT
inline constexpr size_t RUST_DEMANGLE_MAX_OUTPUT = 1 << 20;  // bytes of decoded text
inline constexpr size_t RUST_PUNYCODE_MAX_POINTS = 4096;     // code points of one identifier
