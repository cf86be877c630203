// TEMPORARY: placeholders for the D and Rust decoders so that this branch
// links on its own.  Drop this file when the real decoders are merged.
#include "support/demangle.h"

char* d_language_demangle(const char*, demangle_options) { return nullptr; }
char* rust_name_decode(const char*, demangle_options) { return nullptr; }
