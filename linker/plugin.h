// The LTO plug-in host: loads plug-ins (-plugin), hands them the transfer
// vector and their options (-plugin-opt), offers them every input so that
// they can claim intermediate-code files, keeps the symbols they report in
// a dummy object per claimed file, answers how each symbol was resolved,
// takes the objects they produce after all symbols were read and runs
// their cleanup at exit.
#pragma once

#include "linker/lang.h"
#include "objfile/kam.h"

// -plugin PATH: loads the library (fatal when it cannot be loaded; a
// library loaded already is dropped with a message).
void plugin_load_one(const char* path);
// -plugin-opt TEXT: 0, or -1 without a loaded plug-in.
int plugin_add_option(const char* text);
// The plug-in that reported an error, or "<no plugin>".
const char* plugin_failed_name();
// True once plug-ins were named.
bool plugin_any_named();
// Builds the transfer vector and calls every plug-in's onload; installs
// the notice wrapper and the recognition hook.  Nothing without plug-ins.
void plugin_load_all();
// Offers FILE to the plug-ins; true when one claimed it.
bool plugin_claim_input(kam* file, bool known_used);
// Claim for an opened input statement or an archive member: a claimed
// file's statement takes the dummy object in its place.
void plugin_claim_member(lang_input_statement_type* entry);
// False once all symbols were read.
bool plugin_may_claim();
// Tells the plug-ins all symbols were read; -1 when one reported an error.
int plugin_run_all_symbols_read();
// Runs the cleanup hooks (not under -plugin-save-temps) and closes the
// libraries.
void plugin_run_cleanup();

// Tests only: closes and forgets every plug-in and the host state.
void plugin_reset_for_tests();
