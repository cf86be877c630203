// The script scanner.  One scanner reads every text the front end parses:
// linker scripts, MRI scripts, version scripts, dynamic lists,
// section-ordering files and --defsym texts.  It keeps a stack of start
// states (the parser switches them around constructs with their own token
// rules) and an include stack of files and in-memory texts; the end of a
// pushed input gives an END token.
#pragma once

#include <cstdint>
#include <cstdio>

#include "linker/script/tokens.h"
#include "objfile/kam.h"

enum lex_start_state : int {
  lex_state_initial = 0,  // copies its input; the front end never scans in it
  lex_state_script,
  lex_state_input_list,
  lex_state_expression,
  lex_state_mri,
  lex_state_wildcard,
  lex_state_version_block,
  lex_state_version_file,
  lex_state_version_node,
};

// What the next parse reads; the first token of the parse is its marker.
enum script_input_kind : int {
  script_input_none = 0,
  script_input_script = 1,
  script_input_mri = 2,
  script_input_version = 3,
  script_input_section_ordering = 4,
  script_input_dynamic_list = 5,
  script_input_defsym = 6,
};

// The value of the last token.  INT: `integer` and, for a "0x" literal
// without a K or M suffix, `str` (the digits after "0x"); NAME, LNAME,
// VERS_TAG, VERS_IDENTIFIER: `name` (a new string in the statement
// allocator); other tokens: `token`.
struct lex_token_value {
  kam_vma integer;
  const char* str;
  const char* name;
  int token;
};
extern lex_token_value yylval;

// The line of the current input; 0 once the bottom level has ended.
extern unsigned lex_lineno;
// Set when the input being read was only assumed to be a script (a file in
// no object format): its first invalid character is fatal.
extern bool lex_assumed_script;
// Brace depth inside a version node.
extern int lex_vers_node_nesting;

void lex_set_input_kind(script_input_kind kind);
int yylex();

// Pushes an open file (read whole here; the caller closes it); the new level
// starts at line 1 with `input_flags.sysrooted` = SYSROOTED.
void lex_include_file(FILE* stream, const char* name, bool sysrooted);
// Pushes a copy of TEXT under NAME starting at LINE.
void lex_push_string(const char* text, const char* name, unsigned line);

void lex_begin_script();
void lex_begin_input_list();
void lex_begin_expression();
void lex_begin_mri();
void lex_begin_wildcard();
void lex_begin_version_block();
void lex_begin_version_file();
void lex_end_state();
lex_start_state lex_current_state();

// Gives the last token back: the next yylex scans its text again in the
// then-current start state.
void lex_unread_token();

const char* lex_current_file_name();
// The script file being read, or NULL while the text comes from a string
// (the built-in script, --defsym) or nothing is being read.
const char* lex_current_script_file();
// Frees every buffer and both stacks.
void lex_destroy();
