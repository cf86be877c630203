// The command line: the table of generic options (their forms, arguments,
// help lines and how many dashes each takes), the parser that applies them
// in command-line order, the checks after the last option and the --help
// text.  The current emulation adds options of its own and sees every
// option before the generic handler does.
#pragma once

#include <getopt.h>

#include <cstdint>

#include "linker/lang.h"

// How many dashes a long form takes, and whether it is shown in the help.
enum option_dash_style : uint8_t {
  DASH_ONE = 1,          // -name (two dashes are accepted as well)
  DASH_TWO = 2,          // --name (one dash is accepted as well)
  DASH_EXACTLY_TWO = 3,  // --name only
  DASH_NO_HELP = 4,      // accepted like DASH_TWO, never shown
};

struct option_table_entry {
  struct option opt;      // long form; name NULL for a short-only option
  char short_char;        // short form, 0 if none
  const char* arg_label;  // argument name shown in the help
  const char* help_text;  // NULL: listed on the line of the entry before
  uint8_t dash_style;     // option_dash_style
};

// Option codes of the long forms that have no short form of their own.
// Short options return their character.
enum option_code : int {
  OPTION_FIRST_LONG = 150,
  OPTION_DEPENDENCY_FILE = OPTION_FIRST_LONG,
  OPTION_FORCE_GROUP_ALLOCATION,
  OPTION_NO_EXPORT_DYNAMIC,
  OPTION_NON_CONTIGUOUS_REGIONS,
  OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS,
  OPTION_DISABLE_LINKER_VERSION,
  OPTION_ENABLE_LINKER_VERSION,
  OPTION_EB,
  OPTION_EL,
  OPTION_NO_DYNAMIC_LINKER,
  OPTION_SYSROOT,
  OPTION_NO_OMAGIC,
  OPTION_OUT_IMPLIB,
  OPTION_PLUGIN,
  OPTION_PLUGIN_OPT,
  OPTION_PLUGIN_SAVE_TEMPS,
  OPTION_IGNORE,
  OPTION_REMAP_INPUTS_FILE,
  OPTION_REMAP_INPUTS,
  OPTION_STRIP_DISCARDED,
  OPTION_NO_STRIP_DISCARDED,
  OPTION_DEFAULT_SCRIPT,
  OPTION_REQUIRE_DEFINED,
  OPTION_UNIQUE,
  OPTION_UR,
  OPTION_VERSION,
  OPTION_DISCARD_NONE,
  OPTION_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH,
  OPTION_AS_NEEDED,
  OPTION_NO_AS_NEEDED,
  OPTION_ASSERT,
  OPTION_CALL_SHARED,
  OPTION_NON_SHARED,
  OPTION_NO_SYMBOLIC,
  OPTION_SYMBOLIC,
  OPTION_SYMBOLIC_FUNCTIONS,
  OPTION_CHECK_SECTIONS,
  OPTION_NO_CHECK_SECTIONS,
  OPTION_ADD_DT_NEEDED,
  OPTION_NO_ADD_DT_NEEDED,
  OPTION_CREF,
  OPTION_DEFSYM,
  OPTION_DEMANGLE,
  OPTION_DISABLE_MULTIPLE_ABS_DEFS,
  OPTION_EMBEDDED_RELOCS,
  OPTION_FATAL_WARNINGS,
  OPTION_NO_FATAL_WARNINGS,
  OPTION_FINI,
  OPTION_FORCE_EXE_SUFFIX,
  OPTION_GC_SECTIONS,
  OPTION_NO_GC_SECTIONS,
  OPTION_PRINT_GC_SECTIONS,
  OPTION_NO_PRINT_GC_SECTIONS,
  OPTION_GC_KEEP_EXPORTED,
  OPTION_HASH_SIZE,
  OPTION_HELP,
  OPTION_INIT,
  OPTION_MAP,
  OPTION_NO_DEFINE_COMMON,
  OPTION_NO_DEMANGLE,
  OPTION_NO_KEEP_MEMORY,
  OPTION_NO_UNDEFINED,
  OPTION_ALLOW_SHLIB_UNDEFINED,
  OPTION_NO_ALLOW_SHLIB_UNDEFINED,
  OPTION_ALLOW_MULTIPLE_DEFINITION,
  OPTION_ERROR_HANDLING_SCRIPT,
  OPTION_UNDEFINED_VERSION,
  OPTION_NO_UNDEFINED_VERSION,
  OPTION_DEFAULT_SYMVER,
  OPTION_DEFAULT_IMPORTED_SYMVER,
  OPTION_NO_WARN_MISMATCH,
  OPTION_NO_WARN_SEARCH_MISMATCH,
  OPTION_NO_WHOLE_ARCHIVE,
  OPTION_NOINHIBIT_EXEC,
  OPTION_NOSTDLIB,
  OPTION_OFORMAT,
  OPTION_PRINT_OUTPUT_FORMAT,
  OPTION_PRINT_SYSROOT,
  OPTION_REDUCE_MEMORY_OVERHEADS,
  OPTION_MAX_CACHE_SIZE,
  OPTION_RELAX,
  OPTION_NO_RELAX,
  OPTION_RETAIN_SYMBOLS_FILE,
  OPTION_RPATH,
  OPTION_RPATH_LINK,
  OPTION_SHARED,
  OPTION_PIE,
  OPTION_NO_PIE,
  OPTION_SORT_COMMON,
  OPTION_SORT_SECTION,
  OPTION_SECTION_ORDERING_FILE,
  OPTION_SPARE_DYNAMIC_TAGS,
  OPTION_SPLIT_BY_FILE,
  OPTION_SPLIT_BY_RELOC,
  OPTION_STATS,
  OPTION_TARGET_HELP,
  OPTION_TASK_LINK,
  OPTION_TRADITIONAL_FORMAT,
  OPTION_SECTION_START,
  OPTION_IMAGE_BASE,
  OPTION_TBSS,
  OPTION_TDATA,
  OPTION_TTEXT,
  OPTION_TTEXT_SEGMENT,
  OPTION_TRODATA_SEGMENT,
  OPTION_TLDATA_SEGMENT,
  OPTION_UNRESOLVED_SYMBOLS,
  OPTION_VERBOSE,
  OPTION_VERSION_SCRIPT,
  OPTION_VERSION_EXPORTS_SECTION,
  OPTION_DYNAMIC_LIST_DATA,
  OPTION_DYNAMIC_LIST_CPP_NEW,
  OPTION_DYNAMIC_LIST_CPP_TYPEINFO,
  OPTION_DYNAMIC_LIST,
  OPTION_EXPORT_DYNAMIC_SYMBOL,
  OPTION_EXPORT_DYNAMIC_SYMBOL_LIST,
  OPTION_WARN_COMMON,
  OPTION_WARN_CONSTRUCTORS,
  OPTION_ERROR_EXECSTACK,
  OPTION_NO_ERROR_EXECSTACK,
  OPTION_WARN_EXECSTACK_OBJECTS,
  OPTION_WARN_EXECSTACK,
  OPTION_NO_WARN_EXECSTACK,
  OPTION_ERROR_RWX_SEGMENTS,
  OPTION_NO_ERROR_RWX_SEGMENTS,
  OPTION_WARN_RWX_SEGMENTS,
  OPTION_NO_WARN_RWX_SEGMENTS,
  OPTION_WARN_MULTIPLE_GP,
  OPTION_WARN_ONCE,
  OPTION_WARN_SECTION_ALIGN,
  OPTION_WARN_TEXTREL,
  OPTION_WARN_ALTERNATE_EM,
  OPTION_WARN_UNRESOLVED_SYMBOLS,
  OPTION_ERROR_UNRESOLVED_SYMBOLS,
  OPTION_WHOLE_ARCHIVE,
  OPTION_WRAP,
  OPTION_IGNORE_UNRESOLVED_SYMBOL,
  OPTION_PUSH_STATE,
  OPTION_POP_STATE,
  OPTION_PRINT_MEMORY_USAGE,
  OPTION_ORPHAN_HANDLING,
  OPTION_PRINT_MAP_DISCARDED,
  OPTION_NO_PRINT_MAP_DISCARDED,
  OPTION_PRINT_MAP_LOCALS,
  OPTION_NO_PRINT_MAP_LOCALS,
  OPTION_CTF_VARIABLES,
  OPTION_NO_CTF_VARIABLES,
  OPTION_CTF_SHARE_TYPES,
  OPTION_LAST_LONG = OPTION_CTF_SHARE_TYPES,
};

constexpr int OPTION_TABLE_SIZE = 208;
extern const option_table_entry options_table[OPTION_TABLE_SIZE];

// --- Settings kept outside the link records -----------------------------------------

extern bool force_output;              // --noinhibit-exec
extern uint64_t small_data_size;       // -G; 8 by default
extern bool linker_version_enabled;    // LINKER_VERSION emits text
// Relocation-overflow reports before the "omitted" note: -1 none, any
// other negative value all; 10 by default.
extern int reloc_overflow_limit;
extern unsigned defsym_count;          // --defsym options seen

// --- The parser's own state ----------------------------------------------------------

enum symbolic_choice : int {
  symbolic_unset = 0,
  symbolic_all = 1,        // -Bsymbolic
  symbolic_functions = 2,  // -Bsymbolic-functions
};

enum dynamic_list_mode : int {
  dynamic_list_unset = 0,
  dynamic_list_data_mode = 1,  // --dynamic-list-data
  dynamic_list_given = 2,      // a list was read or built in
};

struct options_parser_state {
  int symbolic;             // symbolic_choice
  int dynamic_list;         // dynamic_list_mode
  int group_depth;          // --start-group minus --end-group
  const char* default_dirs; // -Y, "P," dropped
  // --export-dynamic-symbol patterns, newest first (the -list files are
  // read into the same list by the dynamic-list reader).
  lang_name_list* export_patterns;
  bool export_list_read;    // an --export-dynamic-symbol-list was given
};
extern options_parser_state options_state;

// --- Interfaces -------------------------------------------------------------------------

// Applies ARGV[1..ARGC-1] in order.  The vector's words may be replaced
// ("-G" without a number, "-lNAME") and permuted.  Fatal messages exit.
void options_parse(int argc, char** argv);
// The help text to standard output; the caller exits with status 0.
void options_print_help();
// -Ttext and the other segment options: NAME is the dotted section name.
void options_segment_address(const char* name, const char* address_text);

// Tests only: every setting of this module back to its start value.
void options_reset_for_tests();
