// The "plugin" target: intermediate-code objects recognised through LTO
// plug-ins.  When the linker hosts plug-ins it registers a recognition
// hook here and the target's probe defers to it; otherwise the library can
// load plug-in libraries itself (an explicit one, or those of its
// "kam-plugins" directories) and keep the symbols they report.
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/plugin_api.h"

// The linker's recognition hook: AS_PROBE is 1 when called as the format
// probe, 0 when asking whether FILE was claimed; non-NULL when claimed.
using kam_plugin_linker_probe = kam_probe_cleanup (*)(kam* file, int as_probe);

struct kam_plugin_library {
  vk_plugin_claim_file_handler claim_file;
  vk_plugin_claim_file_handler_v2 claim_file_v2;
  int has_symbol_type;  // the library used the second add-symbols entry
  kam_plugin_library* next;
  char* path;
};

// The private data of a claimed file.
struct kam_plugin_data {
  uint32_t nsyms;
  const vk_plugin_symbol* syms;  // the plug-in's own array
  uint32_t object_only_nsyms;
  asymbol** object_only_syms;
};
static_assert(std::is_trivially_destructible_v<kam_plugin_data>);

extern kam_plugin_library* kam_plugin_library_list;

void kam_plugin_remember_progname(const char* progname);
void kam_plugin_choose_library(const char* path);
void kam_plugin_install_linker_probe(kam_plugin_linker_probe hook);
// True once an LTO plug-in has been loaded into the library.
bool kam_plugin_any_loaded();
bool kam_plugin_linker_claims(kam* file);
// The linker's finder of the file that stands in for an input its host
// claimed (the object that holds the plug-in's symbols); NULL for none.
using kam_plugin_substitute_finder = kam* (*)(kam* file);
void kam_plugin_install_substitute_finder(kam_plugin_substitute_finder finder);
// The stand-in of FILE, claimed through the linker's host; NULL when the
// host did not claim it or registered no finder.
kam* kam_plugin_substitute(kam* file);
bool kam_is_plugin_vector(const kam_format_vector* vec);

kam_probe_cleanup kam_plugin_probe_format(kam* file);
bool kam_plugin_acquire_input_fd(kam* file, vk_plugin_input_file* record);
void kam_plugin_release_input_fd(kam* file, int fd);
bool kam_plugin_load_library(const char* path, kam_plugin_library* node, kam* file,
                             bool register_only);
vk_plugin_status kam_plugin_print_message(int level, const char* format, ...);
vk_plugin_status kam_plugin_set_claim_hook(vk_plugin_claim_file_handler hook);
vk_plugin_status kam_plugin_set_claim_hook_v2(vk_plugin_claim_file_handler_v2 hook);
vk_plugin_status kam_plugin_take_symbols(void* handle, int nsyms, const vk_plugin_symbol* syms);
vk_plugin_status kam_plugin_take_symbols_v2(void* handle, int nsyms,
                                            const vk_plugin_symbol* syms);
long kam_plugin_symtab_space_needed(kam* file);
long kam_plugin_read_symbols(kam* file, asymbol** out);
asymbol* kam_plugin_new_symbol(kam* file);

// Tests only: forgets the libraries, the hook and the names.
void kam_plugin_reset_for_tests();
