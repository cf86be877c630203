// Error codes and their texts, the installable reporters, message capture
// during format recognition, and the library's printf engine.
#pragma once

#include "objfile/kam.h"

// --- Error state (per thread) ----------------------------------------------

kam_error_type kam_current_error();
// Stores CODE; KAM_E_INPUT and above are an internal abort (use
// kam_set_input_error for the former).
void kam_set_error(kam_error_type code);
// "error reading FILE: TEXT" with the text of INNER; the code becomes
// KAM_E_INPUT.
void kam_set_input_error(kam* abfd, kam_error_type inner);
// Replaces the per-thread text with a formatted one; NULL (and
// KAM_E_OUT_OF_MEMORY) when that fails.
const char* _kam_error_asprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* kam_error_text(kam_error_type code);
// "PREFIX: TEXT\n" (or "TEXT\n" for an empty prefix) to standard error.
void kam_print_error(const char* prefix);
void _kam_free_thread_error_state();

// The library initialisation: returns the interface value the caller checks.
enum : unsigned { KAM_INTERFACE_VALUE = 272 };
unsigned kam_init_error_state();

// --- Reporters ---------------------------------------------------------------

using kam_error_reporter = void (*)(const char* format, va_list args);
using kam_assert_reporter = void (*)(const char* format, const char* version,
                                     const char* source, int line, ...);

kam_error_reporter kam_install_error_reporter(kam_error_reporter reporter);
kam_assert_reporter kam_install_assert_reporter(kam_assert_reporter reporter);
void kam_set_message_program_name(const char* name);
const char* _kam_message_program_name();
// The build's version text, shown in internal-error and assertion messages.
extern const char* const _kam_version_text;

void _kam_report_error(const char* format, ...);
void _kam_default_error_reporter(const char* format, va_list args);
void _kam_default_assert_reporter(const char* format, const char* version, const char* source,
                                  int line, ...);

void _kam_assert_warning(const char* source, int line);
[[noreturn]] void _kam_internal_abort(const char* source, int line, const char* function);

#define KAM_ASSERT(cond)                                            \
  do {                                                              \
    if (!(cond)) _kam_assert_warning(__FILE__, __LINE__);           \
  } while (0)
#define KAM_ABORT() _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__)
#define KAM_ABORT_NO_FUNCTION() _kam_internal_abort(__FILE__, __LINE__, nullptr)

// --- Message capture during format recognition ------------------------------

struct kam_captured_message {
  kam_captured_message* next;
  char text[1];  // NUL-terminated, allocated to its length
};

struct kam_message_capture {
  kam* handle;                      // the file being probed
  const kam_format_vector* target;  // KAM_CAPTURE_NO_TARGET in a fresh head node
  kam_captured_message* messages;
  kam_message_capture* next;
};

// The target of a head node that has no message yet, and the capture pointer
// that drops every message.
#define KAM_CAPTURE_NO_TARGET (reinterpret_cast<const kam_format_vector*>(-1))
#define KAM_CAPTURE_DISCARD (reinterpret_cast<kam_message_capture*>(-1))

kam_message_capture* _kam_begin_message_capture(kam_message_capture* head);
void _kam_restore_message_capture(kam_message_capture* saved);
// CHOSEN is the winning target, or KAM_CAPTURE_NO_TARGET when recognition
// failed.
void _kam_flush_captured_messages(kam_message_capture* head, const kam_format_vector* chosen);

// --- Lock hooks (never installed by the program itself) ---------------------

using kam_lock_hook = bool (*)(void* data);
bool kam_install_lock_hooks(kam_lock_hook lock, kam_lock_hook unlock, void* data);
bool _kam_enter_lock();
bool _kam_leave_lock();
bool kam_locking_enabled();

// --- The printf engine --------------------------------------------------------

// A print function in the manner of fprintf: returns the number of
// characters of the text it was given, or -1.
using kam_print_fn = int (*)(void* stream, const char* format, ...);

union _kam_doprnt_args {
  int i;
  long l;
  long long ll;
  double d;
  long double ld;
  void* p;
};

// printf over PRINT, with "N$" argument numbers (1 to 9), "%pA" (a section)
// and "%pB" (a file).  Returns 0, or -1 when PRINT failed.
int _kam_doprnt(kam_print_fn print, void* stream, const char* format, va_list args);
// fprintf in kam_print_fn form (STREAM is a FILE*).
int _kam_fprintf(void* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _kam_print_with_program_name(kam_print_fn print, void* stream, const char* format,
                                  va_list args);

struct kam_print_buffer {
  char* cursor;
  uint64_t remaining;
};
// vsnprintf into BUFFER (a kam_print_buffer*), advancing it; returns the
// full length of the text.
int _kam_print_to_buffer(void* buffer, const char* format, ...);

// Tests only: put every process-wide setting back to its start.
void _kam_errors_reset_for_tests();
