// The message formatter of the linker and its entry points.  Every
// diagnostic, trace line and map line goes through vfinfo, whose directives
// are:
//   %%       a percent sign
//   %X       marks the link failed (clears link_config.output_ok)
//   %F       ends the program with status 1 once the text is printed
//   %P       the program name
//   %E       the text of the object-file library's current error
//   %V       an address, zero-padded to the output's address width
//   %v       an address in hex without leading zeros
//   %W       "0x" and the address, right-aligned in 10 columns
//   %c %d %u %x, %ld %lu %lx, %s    as printf
//   %pA      a section (with its group name, when it has one)
//   %pB      an input file (archive(member) for a member)
//   %pI      an input-file statement
//   %pR      a relocation
//   %pS      a script position (an expression node, or NULL: the reader's)
//   %pU      as %pS, the file name only
//   %pT      a symbol name, demangled when demangling is on
//   %C %D %G %H   a source position (file, section, offset)
// A digit 1-9 and '$' after the '%' names the argument explicitly; at most
// nine arguments.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "objfile/kam.h"

void vfinfo(FILE* stream, const char* format, va_list args, bool is_warning);

// To standard error (standard output flushed first, standard error after),
// as a warning: hidden by -w, an error under --fatal-warnings.
void msg_stderr(const char* format, ...);
void msg_stdout(const char* format, ...);
void msg_file(FILE* stream, const char* format, ...);
// To the map file; nothing when there is none.  The format "%!" takes a
// library name, the referencing input and a symbol name and queues them for
// the map's as-needed list instead.
void msg_map(const char* format, ...);
void msg_map_spaces(int count);
// VALUE in lower-case hex with at least MIN_DIGITS digits (zeros before),
// into BUFFER (17 bytes at least), 0-terminated; the digits' count.
size_t msg_hex(char* buffer, uint64_t value, int min_digits);
// An address as %V prints it: the output's address width (eight digits of
// the low half for a 32-bit file, sixteen otherwise); the digits' count.
size_t msg_vma_hex(char* buffer, kam_vma value);
// COUNT spaces (none when COUNT is not positive).
void msg_spaces(FILE* f, int count);
void msg_map_newline();

// Notes about ignored options, queued while the command line is read and
// printed once by msg_flush_option_notes.  Plain printf conversions.
void msg_queue_option_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void msg_flush_option_notes();

// A state no valid link reaches: "internal error FILE LINE", fatal.
[[noreturn]] void msg_internal_error(const char* file, int line);
// An assertion failed: the position (and FUNCTION when given), a request
// for a bug report, status 1.
[[noreturn]] void msg_internal_abort(const char* file, int line, const char* function);

#define LANG_INTERNAL_ERROR() msg_internal_error(__FILE__, __LINE__)
#define LANG_ABORT() msg_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__)
#define LANG_ASSERT(cond)                                                 \
  do {                                                                    \
    if (!(cond)) msg_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__); \
  } while (0)

// Copies TEXT to OUT (room for strlen(TEXT) + 1), decoding %XX hex escapes
// and the named escapes %[comma] %[lbrace] %[quot] %[rbrace] %[space].
void msg_percent_decode(const char* text, char* out);

// The as-needed libraries queued through msg_map("%!", ...), in order.
struct msg_as_needed_entry {
  msg_as_needed_entry* next;
  const char* library;
  kam* referencing_input;
  const char* symbol;
};
msg_as_needed_entry* msg_as_needed_list();
// Empties it (the statement engine's set-up).
void msg_as_needed_clear();

// Where %pS with no node points: the script reader installs a routine that
// gives the name of the input on top of its include stack and the current
// line (NULL name when no script is being read).
using msg_script_position_fn = void (*)(const char** file_name, unsigned* line);
void msg_set_script_position_source(msg_script_position_fn fn);

// Tests only: forget the in-function memory, both queues and the
// script-position source.
// Prints the library's reports held back while a message was written.
void msg_flush_deferred_reports();
void msg_reset_for_tests();
