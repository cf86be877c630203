// The link's settings and run-time state: the library-facing record
// (`struct kam_link_info`, objfile/link_info.h), the front end's own policy
// (`linker_config`), the values that come only from the command line
// (`linker_args`) and the flags every new input-file statement copies
// (`input_file_flags`).  Exactly one instance of each exists; main stores
// the defaults before the command line is read, the emulation's parse_begin
// may change them, and the option parser applies the options in order and
// then the cross-checks of linker_settings_settle_unresolved and
// linker_settings_settle_strip.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "objfile/link_info.h"

// --- Input-file flags -----------------------------------------------------------
//
// One 16-bit set of flags and a link to an older saved copy.  Every input-file
// statement carries one (lang.h); the current values that options and script
// commands change live in `input_flags`, and a new statement copies
// `sysrooted`, `dynamic`, `add_needed_for_dynamic`, `as_needed` and
// `whole_archive` from it.

struct input_file_flags {
  uint16_t library_search : 1;          // bit 0: -l name, may be an archive
  uint16_t exact_name : 1;              // bit 1: -l:name, the name is the file name
  uint16_t search_dirs : 1;             // bit 2: look in the library directories
  uint16_t sysrooted : 1;               // bit 3: found through the sysroot
  uint16_t symbols_only : 1;            // bit 4: -R / --just-symbols
  uint16_t dynamic : 1;                 // bit 5: shared libraries may be used for -l
  uint16_t add_needed_for_dynamic : 1;  // bit 6: follow DT_NEEDED of this library
  uint16_t as_needed : 1;               // bit 7: DT_NEEDED only when used
  uint16_t whole_archive : 1;           // bit 8: load every member
  uint16_t loaded : 1;                  // bit 9: its symbols are in the link
  uint16_t real_file : 1;               // bit 10: names a file to open
  uint16_t missing_file : 1;            // bit 11: could not be found
  uint16_t reload : 1;                  // bit 12: being rescanned
  uint16_t plugin_claimed : 1;          // bit 13: claimed by a plug-in
  uint16_t plugin_claim_archive : 1;    // bit 14: claimed from an archive
  uint16_t lto_output : 1;              // bit 15: added by a plug-in
  input_file_flags* pushed;             // the copy saved before this one
};

static_assert(sizeof(input_file_flags) == 16);
static_assert(std::is_trivially_destructible_v<input_file_flags>);

// The five bits a new input-file statement copies from `input_flags`.
inline void input_flags_copy_inherited(input_file_flags* to, const input_file_flags* from) {
  to->sysrooted = from->sysrooted;
  to->dynamic = from->dynamic;
  to->add_needed_for_dynamic = from->add_needed_for_dynamic;
  to->as_needed = from->as_needed;
  to->whole_archive = from->whole_archive;
}

// --- Front-end policy ---------------------------------------------------------------

enum orphan_handling_mode : int {
  orphan_handling_place = 0,
  orphan_handling_discard = 1,
  orphan_handling_warn = 2,
  orphan_handling_error = 3,
};

enum sort_common_mode : int {
  sort_common_none = 0,
  sort_common_ascending = 1,
  sort_common_descending = 2,
};

struct linker_config {
  bool demand_paged;            // -n, -N, -r clear; --no-omagic sets
  bool output_ok;               // the output may be kept; %X and failed checks clear it
  bool has_shared;              // the emulation can make shared output
  bool build_constructors;      // -Ur sets, -r clears
  bool warn_constructors;
  bool warn_common;
  bool warn_once;
  int orphan_handling;          // orphan_handling_mode
  bool warn_multiple_gp;
  bool warn_section_align;
  bool fatal_warnings;          // warnings count as errors
  bool no_warnings;             // -w: warnings and errors are not printed
  int sort_common;              // sort_common_mode
  bool text_read_only;          // -N clears
  bool stats;
  bool unique_orphan_sections;  // --unique without a name
  bool only_cmdline_lib_dirs;   // --nostdlib
  bool sane_expr;               // VK_FEATURE(SANE_EXPR)
  bool no_section_header;       // -z nosectionheader
  char rpath_separator;
  const char* map_filename;     // "-" for -M
  FILE* map_file;               // the open map stream, or NULL
  const char* dependency_file;
  uint32_t split_by_reloc;      // all ones = off
  uint64_t split_by_file;       // all ones = off
  uint64_t hash_table_size;     // 0 = the library's default
  bool plugin_save_temps;
  bool object_only_output;      // this relocatable link needs an object-only output
  bool object_only_relink;      // the object-only second link is running
  bool print_map_discarded;
  bool print_map_locals;
  bool ctf_variables;
  bool ctf_share_duplicated;
  int compress_debug;           // the library's compression kind; 16 = invalid
};

// --- Command-line values --------------------------------------------------------------

enum endian_choice : int {
  endian_unset = 0,
  endian_big = 1,     // -EB
  endian_little = 2,  // -EL
};

enum sort_section_mode : int {
  sort_section_none = 0,
  sort_section_by_name = 1,
  sort_section_by_alignment = 2,
};

struct linker_args {
  bool force_common_definition;  // -d, -dc, -dp, FORCE_COMMON_ALLOCATION
  bool embedded_relocs;
  bool force_exe_suffix;
  bool cref;
  bool warn_mismatch;
  bool warn_search_mismatch;
  signed char check_section_addresses;  // -1 not chosen, 0 off, 1 on
  bool accept_unknown_input_arch;
  const char* implib_filename;
  bool print_output_format;
  bool print_memory_usage;
  bool force_group_allocation;
  int endian;                    // endian_choice
  const char* interpreter;
  const char* soname;
  const char* rpath;             // joined with rpath_separator
  const char* rpath_link;
  const char* filter_shlib;      // -F
  const char** auxiliary_filters;  // -f values, NULL-terminated
  const char* version_exports_section;
  const char* default_script;    // -dT
  const char* section_ordering_file;
  bool demangling;
  bool verbose;
  bool version_printed;
  const char* error_handling_script;
  unsigned trace_files;          // -t count
  int sort_section;              // sort_section_mode
};

// --- The instances ----------------------------------------------------------------------

extern kam_link_info link_info;
extern linker_config link_config;
extern linker_args link_args;
extern input_file_flags input_flags;

// argv[0] as given; %P prints it.  "vk" until main sets it.
extern const char* program_name;

// Stores every default (the records are zeroed first, so a second call
// starts over): CALLBACKS becomes the link's callback table, the input chain
// is empty, demangling follows COLLECT_NO_DEMANGLE.
void linker_settings_defaults(const kam_link_callback_table* callbacks);

// The checks after the last option, which the option parser runs in this
// order around its own: unresolved-symbol policies left unchosen become
// "report", and a relocatable output turns an unchosen section-address check
// off; then (after the dynamic-list choices) -z nosectionheader with -r is
// fatal, else it strips everything, and a relocatable output that strips
// everything keeps only debugging symbols out and discards all locals unless
// a discard mode was chosen.
void linker_settings_settle_unresolved();
void linker_settings_settle_strip();

// After the default script: section groups are resolved unless the output
// is relocatable and group allocation was not forced.
void linker_settings_after_script();

// --push-state and --pop-state.  Popping with nothing saved is fatal.
void input_flags_push();
void input_flags_pop();

// Tests only: zero every record, free the saved input flags, defaults again
// with no callback table, program name back to "vk".
void linker_settings_reset_for_tests();
