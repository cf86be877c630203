// What options ask of the parts of the front end that read scripts, search
// for inputs and host plug-ins.  Each request is one routine here; until the
// service behind it is connected the routine records the request, in
// command-line order, on the list below (the statement-tree effects that
// need nothing more are made at once).
#pragma once

#include <cstdint>

#include "linker/lang.h"

enum options_call_kind : uint32_t {
  OPTCALL_SCRIPT_FILE,            // -T FILE: open as a user script, parse as a linker script
  OPTCALL_MRI_SCRIPT,             // -c FILE: parse as an MRI script
  OPTCALL_DEFSYM,                 // --defsym TEXT: in-memory script "--defsym", line NUMBER
  OPTCALL_VERSION_SCRIPT,         // --version-script FILE
  OPTCALL_DYNAMIC_LIST,           // --dynamic-list FILE into the dynamic list
  OPTCALL_DYNAMIC_LIST_CPP_NEW,   // the built-in operator new/delete patterns
  OPTCALL_DYNAMIC_LIST_CPP_TYPEINFO,  // the built-in typeinfo patterns
  OPTCALL_EXPORT_DYNAMIC_LIST,    // --export-dynamic-symbol-list FILE into the local list
  OPTCALL_EXPORT_DYNAMIC_MERGE,   // put the local patterns in front of the dynamic list
  OPTCALL_DYNAMIC_LIST_CLEAR,     // -Bsymbolic for a shared library frees the dynamic list
  OPTCALL_ARCH,                   // -A: TEXT (lower case) joins the architecture list
  OPTCALL_SEARCH_DIR,             // -L and -Y: TEXT becomes a command-line search directory
  OPTCALL_REMAP_INPUTS,           // --remap-inputs: TEXT pattern, EXTRA file
  OPTCALL_REMAP_INPUTS_FILE,      // --remap-inputs-file FILE
  OPTCALL_PLUGIN,                 // -plugin FILE
  OPTCALL_PLUGIN_OPT,             // -plugin-opt TEXT
  OPTCALL_PLUGIN_VERBOSE,         // --verbose above 1: the plug-in host's extra listing
  OPTCALL_OUTPUT_FORMAT,          // --oformat TEXT
  OPTCALL_REQUIRED_SYMBOL,        // --require-defined TEXT: must be defined at the end
  OPTCALL_UNIQUE_SECTION,         // --unique=TEXT (each name once)
  OPTCALL_SEGMENT_START,          // -T<segment>: TEXT entry name, VALUE
};

struct options_call {
  options_call* next;
  uint32_t kind;      // options_call_kind
  const char* text;
  const char* extra;
  uint64_t value;     // line number of --defsym, address of a segment start
};

// The recorded requests, oldest first.
extern options_call* options_calls;

// --- Statement-tree effects -------------------------------------------------------------

// The target of the inputs that follow (-b), NULL for the default.
extern const char* options_input_target;

// The calls below that read a file or load a plug-in do so through the
// front end's hooks (front_hooks.h); with a slot empty they are only
// recorded.

void options_call_target(const char* target);
void options_call_entry(const char* name);
void options_call_group_open();
void options_call_group_close();
// An address statement for SECTION with the constant VALUE; SEGMENT is the
// -T<segment> entry name or NULL.
void options_call_section_address(const char* section, uint64_t value, const char* segment);

// --- Requests ------------------------------------------------------------------------------

void options_call_script_file(const char* path);
void options_call_mri_script(const char* path);
void options_call_defsym(const char* text, unsigned line);
void options_call_version_script(const char* path);
void options_call_dynamic_list(const char* path);
void options_call_dynamic_list_cpp_new();
void options_call_dynamic_list_cpp_typeinfo();
void options_call_export_dynamic_list(const char* path);
void options_call_export_dynamic_merge(lang_name_list* patterns);
void options_call_dynamic_list_clear();
void options_call_arch(const char* arch);
void options_call_search_dir(const char* dir);
void options_call_remap_inputs(const char* pattern, const char* file);
bool options_call_remap_inputs_file(const char* path);
void options_call_plugin(const char* path);
bool options_call_plugin_opt(const char* text);
void options_call_plugin_verbose();
void options_call_output_format(const char* target);
void options_call_required_symbol(const char* name);
void options_call_unique_section(const char* name);

// Tests only: forget the requests and the input target.
void options_calls_reset_for_tests();
