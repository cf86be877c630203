// Emulations: records of hooks and constants that adapt the front end to
// one kind of output (default target, built-in scripts, extra options, ELF
// work at fixed points of a link); the list of them, choosing one by name,
// the dispatch routines through which the front end calls the current one,
// the generic hooks emulations share, and the version text.
#pragma once

#include <cstdio>

#include "objfile/kam.h"

struct option;
struct lang_input_statement_type;
struct lang_output_section_statement_type;
struct symbol_version_pattern;
struct elf_string_pool;
struct Elf_Internal_Sym;
struct ctf_dict;
struct search_dir_type;  // one directory of the library search list

namespace emul_slot {
using hook = void (*)();
using directive = void (*)(const char* name);
using pick_target = const char* (*)(int argc, char** argv);
using builtin_script = const char* (*)(int* is_file);
using open_shared_library = bool (*)(const char* arch, search_dir_type* dir,
                                     lang_input_statement_type* entry);
using orphan_placement = lang_output_section_statement_type* (*)(asection* sec,
                                                                 const char* name,
                                                                 int constraint);
using preparse_args = int (*)(int argc, char** argv);
// Current lengths and the arrays to grow: short-option string, long
// options, long options that need two dashes.
using extend_options = void (*)(int short_len, char** shortopts, int long_count,
                                struct option** longopts, int really_long_count,
                                struct option** really_longopts);
using take_option = bool (*)(int code);
using input_hook = bool (*)(lang_input_statement_type* entry);
using describe_options = void (*)(FILE* stream);
using locate_libraries = bool (*)(const char* name, lang_input_statement_type* entry);
using version_pattern = symbol_version_pattern* (*)(symbol_version_pattern* pattern);
using map_extra_text = void (*)(kam* output, kam_link_info* info, FILE* map);
using ctf_early = int (*)();
using ctf_strings = void (*)(ctf_dict* dict, elf_string_pool* strtab);
using ctf_dynsym = int (*)(ctf_dict* dict, int symbol_index, Elf_Internal_Sym* sym);
using symbol_print = bool (*)(kam_link_hash_entry* h, asection* sec);
}  // namespace emul_slot

// Slots marked "optional" may be NULL; their dispatch routines answer the
// fallback noted.  Every other slot is called without a test.
struct emulation_ops {
  emul_slot::hook parse_begin;
  emul_slot::directive syslib_directive;
  emul_slot::directive hll_directive;
  emul_slot::hook parse_end;
  emul_slot::hook pre_plugin_symbols_done;  // optional
  emul_slot::hook inputs_opened;
  emul_slot::hook relocs_checked;
  emul_slot::hook pre_orphan_placement;
  emul_slot::hook layout_done;
  emul_slot::hook output_arch;
  emul_slot::pick_target pick_target;
  emul_slot::hook pre_layout;
  emul_slot::builtin_script builtin_script;
  const char* emul_name;
  const char* default_target;
  emul_slot::hook link_finish;
  emul_slot::hook make_output_statements;                 // optional
  emul_slot::open_shared_library open_shared_library;     // optional: false
  emul_slot::orphan_placement orphan_placement;           // optional: NULL
  emul_slot::hook define_symbols;                         // optional
  emul_slot::preparse_args preparse_args;                 // optional: 0
  emul_slot::extend_options extend_options;               // optional
  emul_slot::take_option take_option;                     // optional: false
  emul_slot::input_hook unknown_input;                    // optional: false
  emul_slot::describe_options describe_options;           // optional
  emul_slot::input_hook known_input;                      // optional: false
  emul_slot::locate_libraries locate_libraries;           // optional: false
  emul_slot::version_pattern version_pattern;             // optional: the pattern
  emul_slot::map_extra_text map_extra_text;               // optional
  emul_slot::ctf_early ctf_early;                         // optional: 1
  emul_slot::ctf_strings ctf_strings;                     // optional
  emul_slot::ctf_dynsym ctf_dynsym;                       // optional: 0
  emul_slot::symbol_print symbol_print;                   // optional: lang_map_symbol
};

// The emulations in list order, NULL-terminated: elf64ppc_fbsd, elf64ppc,
// elf32ppc_fbsd, elf32ppc.
extern const emulation_ops* const emulation_list[];
// The current emulation, set by emul_select_by_name.
extern const emulation_ops* current_emulation;

// Makes NAME (a leading "zez" dropped) current; an unknown name is fatal
// after listing the supported ones.
void emul_select_by_name(const char* name);
// The emulation name a command line asks for: the last "-m NAME" or
// "-mNAME" (the MIPS and -m486 spellings passed over), else VKEMULATION,
// else "elf64ppc_fbsd".  A "-m" with nothing after it is fatal.
const char* emul_choose_name(int argc, char** argv);
void emul_print_names(FILE* stream);
void emul_print_all_options(FILE* stream);

// The release number of the version text.
extern const char* const vk_release;
// "ZUNT vk (ZUNT Pelmix) <release>"; with bit 0 of FLAGS also the list of
// emulations.
void version_text_print(int flags);

// Dispatch to the current emulation.
void emul_call_parse_begin();
void emul_call_syslib_directive(const char* name);
void emul_call_hll_directive(const char* name);
void emul_call_parse_end();
void emul_call_pre_plugin_symbols_done();
void emul_call_inputs_opened();
void emul_call_relocs_checked();
void emul_call_pre_orphan_placement();
void emul_call_layout_done();
void emul_call_output_arch();
const char* emul_call_pick_target(int argc, char** argv);
void emul_call_pre_layout();
const char* emul_call_builtin_script(int* is_file);
void emul_call_link_finish();
void emul_call_make_output_statements();
bool emul_call_open_shared_library(const char* arch, search_dir_type* dir,
                                   lang_input_statement_type* entry);
lang_output_section_statement_type* emul_call_orphan_placement(asection* sec, const char* name,
                                                               int constraint);
void emul_call_define_symbols();
int emul_call_preparse_args(int argc, char** argv);
void emul_call_extend_options(int short_len, char** shortopts, int long_count,
                              struct option** longopts, int really_long_count,
                              struct option** really_longopts);
bool emul_call_take_option(int code);
bool emul_call_unknown_input(lang_input_statement_type* entry);
bool emul_call_known_input(lang_input_statement_type* entry);
bool emul_call_locate_libraries(const char* name, lang_input_statement_type* entry);
symbol_version_pattern* emul_call_version_pattern(symbol_version_pattern* pattern);
void emul_call_map_extra_text(kam* output, kam_link_info* info, FILE* map);
int emul_call_ctf_early();
void emul_call_ctf_strings(ctf_dict* dict, elf_string_pool* strtab);
int emul_call_ctf_dynsym(ctf_dict* dict, int symbol_index, Elf_Internal_Sym* sym);
bool emul_call_symbol_print(kam_link_hash_entry* h, asection* sec);

// Generic hooks.  (The default pre_layout, which sizes the sections once,
// comes with the layout engine.)
const char* emul_default_pick_target(int argc, char** argv);
void emul_default_syslib_directive(const char* name);
void emul_default_hll_directive(const char* name);
void emul_empty_hook();
void emul_default_parse_end();
void emul_default_inputs_opened();
void emul_default_link_finish();
void emul_default_output_arch();

// Tests only: use LIST (NULL-terminated) instead of emulation_list, or the
// real list again with NULL; the current emulation is forgotten.
void emul_use_list_for_tests(const emulation_ops* const* list);
