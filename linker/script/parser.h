// The script parser: one recursive-descent function per nonterminal of the
// script grammar, for linker scripts, MRI scripts, version scripts,
// section-ordering files, dynamic lists and --defsym texts.  The caller sets
// the script-input kind and pushes the input on the scanner first.
#pragma once

// Parses until the end of input; 0 on success.  A syntax error is fatal.
int script_parse();

// Tests only: forget the parser's state.
void script_parser_reset_for_tests();
