// The phase driver, the steps after the mapping, the checks after layout
// and the write phase: everything between reading the script and closing
// the output.  The sizing passes are the layout engine's (layout.h).
#pragma once

#include <cstdint>

#include "linker/lang.h"

// The whole link up to, not including, writing.
void lang_run_phases();
// For a link run again in part (the object-only output): open the output
// that the output-file statement names, and open every input of the tree.
void lang_create_output_file();
void lang_open_inputs();
// Turns the statement tree into link orders and runs the output target's
// final link.
void vkwrite_run();

// Steps after the mapping.
void lang_inputs_compat_check();
void lang_commons_allocate();
void lang_inserts_apply(lang_statement_union_type* first);
void lang_orphans_settle();
// While lang_orphans_settle runs: gives JOIN (with CONTEXT) each section
// named as S that follows S among the inputs that are not shared
// libraries, in their order, and answers true.  False, having given none,
// when the caller is to walk the inputs itself: outside the pass, for S
// not among those inputs, and for the first orphans of a pass (an index
// of the sections by name pays only once many ask).
bool lang_orphan_later_namesakes(asection* s, void (*join)(asection* t, void* context),
                                 void* context);
void lang_phdrs_record();
void lang_addresses_check();
void lang_link_wrapup();
// Records the garbage-collection roots (`gc_roots` of the link settings).
void lang_gc_roots_record();

// The dependency file's list of names (every input and script opened).
void depfile_add_name(const char* name);
// Writes the dependency file: "OUTPUT: \\\n  NAME..." with names escaped by
// make's rules, then an empty rule per name.  False when it cannot be
// opened.
bool depfile_write(const char* path, const char* output_name);
// NAME escaped for a make rule (space, '#', '$' and newline); plain names
// come back unchanged.
const char* depfile_escape(const char* name, char* buffer, uint64_t size);
void depfile_reset_for_tests();

// Tests only.
void phases_reset_for_tests();

// The input target of the link when nothing else says (the emulation's).
extern const char* lang_default_target;
// Set when the output was created (the exit clean-up may delete it).
extern bool lang_delete_output_on_failure;
// The section whose start becomes the entry point when the entry symbol
// is not defined (".text" unless an emulation says otherwise).
extern const char* lang_entry_section_name;
