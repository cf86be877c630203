// Finding and opening the link's inputs and scripts: the library search
// directories, the architecture suffixes tried after a library name, the
// input remapping list, the scripts already opened, the installed scripts
// directory, and the user's error-handling program for missing libraries.
//
// Every list is process-wide, singly linked, appended at its tail, and freed
// by search_lists_free.
#pragma once

#include <cstdint>
#include <cstdio>

#include "objfile/kam.h"

struct lang_input_statement_type;

// One directory of the library search list (and of the script-directory
// list, which holds at most the installed scripts directory).
struct search_dir_type {
  search_dir_type* next;
  char* name;
  bool from_command_line;
};

// One input remapping; a NULL replacement drops the input.
struct input_remap_type {
  input_remap_type* next;
  char* pattern;
  char* replacement;
};

// One architecture suffix (-A); the start-up adds the empty name first.
struct search_arch_type {
  search_arch_type* next;
  char* name;
};

// How a script file was opened.
enum script_open_kind : int {
  script_open_kind_plain = 0,    // an input found to be a script, INCLUDE, others
  script_open_kind_user = 1,     // -T
  script_open_kind_default = 2,  // the emulation's default script file
};

struct script_name_list {
  script_name_list* next;
  int open_kind;
  char name[1];  // allocated to the name's length
};

extern search_dir_type* search_dir_list;
extern search_arch_type* search_arch_list;
extern input_remap_type* input_remap_head;
extern script_name_list* opened_scripts;

// The sysroot resolved to its real path (NULL when there is none) and that
// path's length (-1 when none).  lang_sysroot (lang.h) holds the sysroot as
// given.
extern const char* input_sysroot_canonical;
extern int64_t input_sysroot_canonical_len;
// Sets lang_sysroot and the canonical form from the value of --sysroot (or
// NULL for none): a sysroot of exactly "/" counts as none; another is
// resolved to its real path and loses a trailing '/'.
void input_sysroot_set(const char* sysroot);

// The output machine chosen by name (-A, OUTPUT_ARCH): its printable name,
// or NULL.  lang_output_arch and lang_output_mach (lang.h) hold the codes.
extern const char* output_machine_name;

// --- Remapping ---------------------------------------------------------------------

// Appends a remapping; a FILE of exactly "/dev/null" or "NUL" drops the
// input.  Also installs remap_apply as lang_input_remap.
void remap_add_pattern(const char* pattern, const char* file);
// Reads a remapping file: "pattern=replacement" or "pattern replacement" a
// line, '#' starts a comment.  False when the file cannot be opened; a line
// with a pattern alone is fatal.
bool remap_read_file(const char* name);
// NULL for NULL; the replacement of the first matching pattern (NULL to
// drop); else NAME itself.
const char* remap_apply(const char* name);
// The remapping table of the map file.
void remap_print();

// --- Directories and architectures --------------------------------------------------

// Appends a search directory ("=" and "$SYSROOT" prefixes name the sysroot).
// A directory that does not come from the command line is dropped under
// -nostdlib.
void search_dir_add(const char* name, bool from_command_line);
void arch_add(const char* name);
void arch_set_output(const char* name, uint32_t default_arch);

// --- Inputs ---------------------------------------------------------------------------

// Opens the statement's file, searching the directories when it asks for
// it; reports a missing file (not fatal: the missing-file flags fail the
// link later).
void input_open_entry(lang_input_statement_type* entry);
bool input_search_dirs(const char* arch, lang_input_statement_type* entry, const char* prefix,
                       const char* suffix);
bool input_try_open(const char* path, lang_input_statement_type* entry);

// The output must not be one of the inputs.  Before the output is
// created: fatal when an input named by path (not searched for) is the
// same file as OUTPUT_NAME, by device and inode.  Once the output is open,
// every input that input_try_open opens is compared with it the same way.
void input_check_output_is_not_input(const char* output_name);

// --- Scripts ----------------------------------------------------------------------------

// Open a script with open kind 0, 1 or 2 and hand it to the script reader.
// A name opened before with a non-plain kind on either side is fatal, as is
// a script that cannot be found.
void script_open_for_parse(const char* name);
void script_open_user(const char* name);
void script_open_emulation_file(const char* name);
// The script file opened last (the reader owns it once handed over).
extern FILE* script_current_file;
extern const char* script_current_name;

// The installed scripts directory ("vkscripts" beside the program's library
// directory), looked up on first need; NULL when there is none.
const char* script_dir_find();

void search_lists_free();

// Runs the user's error-handling program (--error-handling-script) with
// the arguments KIND ("missing-lib" or "undefined-symbol") and NAME, found
// through PATH, no shell; its standard output goes to /dev/null, its
// standard error to ours.  On failure to run it
// prints why.  True when it ran (whatever its exit status).
bool input_run_error_handler(const char* script, const char* kind, const char* name);

// Tests only: free every list and forget every hook and cached value.
void input_search_reset_for_tests();
