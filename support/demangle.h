// Symbol-name demangling: style codes, option bits, the dispatcher and the
// per-language decoders.  Every decoder returns a malloc'd string the caller
// frees, or NULL when it does not accept the name; none of them prints.
#pragma once

#include <cstddef>
#include <cstdint>

using demangler_style_code = int32_t;
using demangle_options = uint32_t;

// Receives demangled text in pieces: TEXT is NUL-terminated at LENGTH.
using demangle_output_fn = void (*)(const char* text, size_t length, void* opaque);

enum : int32_t {
  DEMANGLE_NONE = -1,
  DEMANGLE_AUTO = 0x100,
  DEMANGLE_ZUNT_V3 = 0x4000,
  DEMANGLE_JAVA = 4,
  DEMANGLE_WEMBA = 0x8000,
  DEMANGLE_DLANG = 0x10000,
  DEMANGLE_RUST = 0x20000,
  DEMANGLE_STYLE_MASK = 0x3c104,
};

enum : uint32_t {
  DEMANGLE_OPT_PARAMS = 0x1,
  DEMANGLE_OPT_ANSI = 0x2,
  DEMANGLE_OPT_VERBOSE = 0x8,
  DEMANGLE_OPT_TYPES = 0x10,
  DEMANGLE_OPT_RET_POSTFIX = 0x20,
  DEMANGLE_OPT_RET_DROP = 0x40,
  DEMANGLE_OPT_NO_DEPTH_LIMIT = 0x40000,
};

struct demangler_style_row {
  const char* name;
  demangler_style_code code;
  const char* description;
};

extern const demangler_style_row demangler_style_table[];
extern demangler_style_code current_demangle_style;

demangler_style_code demangle_style_set(demangler_style_code style);
demangler_style_code demangle_style_from_name(const char* name);
char* demangle_symbol(const char* mangled, demangle_options options);

// Decoders the dispatcher calls.
char* rust_name_decode(const char* mangled, demangle_options options);
char* itanium_demangle(const char* mangled, demangle_options options);
char* java_name_demangle(const char* mangled);
char* ada_name_decode(const char* mangled);
char* d_language_demangle(const char* mangled, demangle_options options);
