/*
 * Keeps a per-thread error code with its text, and routes diagnostic messages either to an
 * installable reporter or into a capture list. _kam_report_error is the hub: with no capture
 * active it calls the reporter, otherwise it formats the text and files it under the target being
 * probed, or drops it when captures are nested. A capture runs as begin, restore, then flush, and
 * the flush replays selected messages through the same hub. Error state and capture are
 * thread-local, while reporters, program name and lock hooks are shared by the whole process.
 */
#include "objfile/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/char_class.h"

const char* const _kam_version_text = "(vk object-file library) 1.0";

namespace {

// Indexed by kam_error_type, so the order must follow the enum; the assertion below checks only
// the number of entries. The KAM_E_INPUT entry is a format string taking a file name and an inner
// text.
const char* const error_texts[] = {
    "no error",
    "system call error",
    "invalid kam target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
static_assert(sizeof error_texts / sizeof error_texts[0] == KAM_E_INVALID_CODE + 1);

// Per-thread error state.
thread_local kam_error_type current_code = KAM_E_OK;
thread_local char* input_error_text = nullptr;
thread_local kam_message_capture* capture = nullptr;

// Process-wide settings.
kam_error_reporter error_reporter = _kam_default_error_reporter;
kam_assert_reporter assert_reporter = _kam_default_assert_reporter;
const char* program_name = nullptr;
kam_lock_hook lock_hook = nullptr;
kam_lock_hook unlock_hook = nullptr;
void* lock_data = nullptr;

constexpr unsigned max_captured_per_target = 5;
constexpr size_t capture_buffer_size = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Error codes and texts.

kam_error_type kam_current_error() { return current_code; }

void kam_set_error(kam_error_type code) {
  if (code >= KAM_E_INPUT) KAM_ABORT();
  current_code = code;
}

void _kam_free_thread_error_state() {
  current_code = KAM_E_OK;
  free(input_error_text);
  input_error_text = nullptr;
}

// The old text is freed before formatting, so no argument may point into it. The result stays
// owned by this thread's state and lives until the next replacement or reset.
const char* _kam_error_asprintf(const char* format, ...) {
  free(input_error_text);
  input_error_text = nullptr;
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    current_code = KAM_E_OUT_OF_MEMORY;
    return nullptr;
  }
  input_error_text = text;
  return text;
}

// INNER must lie below KAM_E_INPUT, which also keeps kam_error_text from returning the text being
// replaced. The inner text is formatted at once, so for KAM_E_SYSCALL later changes of errno do
// not affect it. If formatting fails, the code stays KAM_E_OUT_OF_MEMORY.
void kam_set_input_error(kam* abfd, kam_error_type inner) {
  _kam_free_thread_error_state();
  if (inner >= KAM_E_INPUT) KAM_ABORT();
  const char* name = abfd && abfd->filename ? abfd->filename : "";
  if (_kam_error_asprintf(error_texts[KAM_E_INPUT], name, kam_error_text(inner)))
    current_code = KAM_E_INPUT;
}

const char* kam_error_text(kam_error_type code) {
  // errno is read now, not when the error was set, so ask for the text before another call can
  // change it.
  if (code == KAM_E_SYSCALL) return strerror(errno);
  if (code == KAM_E_INPUT) return input_error_text ? input_error_text : "";
  if (code > KAM_E_INVALID_CODE) code = KAM_E_INVALID_CODE;
  return error_texts[code];
}

void kam_print_error(const char* prefix) {
  fflush(stdout);
  const char* text = kam_error_text(current_code);
  if (prefix && *prefix)
    fprintf(stderr, "%s: %s\n", prefix, text);
  else
    fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

unsigned kam_init_error_state() {
  _kam_free_thread_error_state();
  error_reporter = _kam_default_error_reporter;
  assert_reporter = _kam_default_assert_reporter;
  return KAM_INTERFACE_VALUE;
}

// ---------------------------------------------------------------------------
// Reporters.

kam_error_reporter kam_install_error_reporter(kam_error_reporter reporter) {
  // The old reporter is returned so that the caller can put it back. REPORTER must not be null,
  // since it is called unchecked.
  kam_error_reporter old = error_reporter;
  error_reporter = reporter;
  return old;
}

kam_assert_reporter kam_install_assert_reporter(kam_assert_reporter reporter) {
  kam_assert_reporter old = assert_reporter;
  assert_reporter = reporter;
  return old;
}

// Only the pointer is kept, so the string must outlive its use in messages.
void kam_set_message_program_name(const char* name) { program_name = name; }

const char* _kam_message_program_name() { return program_name ? program_name : "KAM"; }

int _kam_fprintf(void* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(static_cast<FILE*>(stream), format, ap);
  va_end(ap);
  return n;
}

void _kam_print_with_program_name(kam_print_fn print, void* stream, const char* format,
                                  va_list args) {
  print(stream, "%s: ", _kam_message_program_name());
  _kam_doprnt(print, stream, format, args);
}

void _kam_default_error_reporter(const char* format, va_list args) {
  fflush(stdout);
  _kam_print_with_program_name(_kam_fprintf, stderr, format, args);
  fputc('\n', stderr);
  fflush(stderr);
}

void _kam_default_assert_reporter(const char* format, const char* version, const char* source,
                                  int line, ...) {
  _kam_report_error(format, version, source, line);
}

void _kam_assert_warning(const char* source, int line) {
  assert_reporter("KAM %s assertion fail %s:%d", _kam_version_text, source, line);
}

// Writes straight to stderr, past reporters and capture, so the message appears even during
// recognition. _exit runs no exit handlers and need not flush streams, hence the explicit fflush
// calls.
void _kam_internal_abort(const char* source, int line, const char* function) {
  fflush(stdout);
  if (function)
    fprintf(stderr, "%s: KAM %s internal error, aborting at %s:%d in %s\n",
            _kam_message_program_name(), _kam_version_text, source, line, function);
  else
    fprintf(stderr, "%s: KAM %s internal error, aborting at %s:%d\n",
            _kam_message_program_name(), _kam_version_text, source, line);
  fputs("Please report this bug.\n", stderr);
  fflush(stderr);
#ifdef VK_FUZZING
  // Under the fuzzer an internal error is a finding: a signal makes the
  // driver keep the input that led here.
  abort();
#else
  _exit(1);
#endif
}

int _kam_print_to_buffer(void* buffer, const char* format, ...) {
  auto* b = static_cast<kam_print_buffer*>(buffer);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(b->cursor, b->remaining, format, ap);
  va_end(ap);
  if (n < 0) return n;
  // vsnprintf returns the full length even when it cuts the text. With 10 bytes left, n = 4 moves
  // the cursor by 4 and leaves 6; n = 25 moves it by 10 and leaves 0, so later pieces are measured
  // but not stored.
  if (static_cast<uint64_t>(n) > b->remaining) {
    b->cursor += b->remaining;
    b->remaining = 0;
  } else {
    b->cursor += n;
    b->remaining -= n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Message capture.

namespace {

void store_captured(kam_message_capture* head, const char* text) {
  const kam_format_vector* target = head->handle ? head->handle->target : nullptr;
  // A fresh head takes the target of its first message; later targets get nodes of their own
  // behind it.
  if (head->target == KAM_CAPTURE_NO_TARGET) head->target = target;
  kam_message_capture* node = head;
  for (;;) {
    if (node->target == target) break;
    if (!node->next) {
      auto* fresh = static_cast<kam_message_capture*>(calloc(1, sizeof(kam_message_capture)));
      if (!fresh) return;
      fresh->handle = head->handle;
      fresh->target = target;
      node->next = fresh;
      node = fresh;
      break;
    }
    node = node->next;
  }
  unsigned count = 0;
  kam_captured_message** tail = &node->messages;
  while (*tail) {
    ++count;
    tail = &(*tail)->next;
  }
  // The sixth and later messages of a target are dropped; the first five stay in order of arrival.
  if (count >= max_captured_per_target) return;
  size_t len = strlen(text);
  auto* msg = static_cast<kam_captured_message*>(malloc(sizeof(kam_captured_message) + len));
  if (!msg) return;
  msg->next = nullptr;
  memcpy(msg->text, text, len + 1);
  *tail = msg;
}

bool same_messages(const kam_captured_message* a, const kam_captured_message* b) {
  while (a && b) {
    if (strcmp(a->text, b->text) != 0) return false;
    a = a->next;
    b = b->next;
  }
  return !a && !b;
}

void free_messages(kam_captured_message* m) {
  while (m) {
    kam_captured_message* next = m->next;
    free(m);
    m = next;
  }
}

}  // namespace

void _kam_report_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  kam_message_capture* head = capture;
  if (head == KAM_CAPTURE_DISCARD) {
    // Dropped: a nested recognition is running.
  } else if (!head) {
    error_reporter(format, ap);
  } else {
    char text[capture_buffer_size];
    text[0] = '\0';
    kam_print_buffer buf{text, sizeof text};
    _kam_doprnt(_kam_print_to_buffer, &buf, format, ap);
    text[sizeof text - 1] = '\0';
    store_captured(head, text);
  }
  va_end(ap);
}

// Pass the result to _kam_restore_message_capture. The outermost call returns null, so restoring
// it turns capture off. A nested call silences messages until its restore, and its HEAD stays
// unused.
kam_message_capture* _kam_begin_message_capture(kam_message_capture* head) {
  kam_message_capture* old = capture;
  if (old) {
    capture = KAM_CAPTURE_DISCARD;
    return old;
  }
  capture = head;
  return nullptr;
}

void _kam_restore_message_capture(kam_message_capture* saved) { capture = saved; }

// Restore the capture first: if HEAD were still current, the replay would be stored again instead
// of printed. This frees the messages and the added nodes, but HEAD itself belongs to the caller.
void _kam_flush_captured_messages(kam_message_capture* head, const kam_format_vector* chosen) {
  const kam_captured_message* print = nullptr;
  // When no format won, messages are shown only if every node holds the same list, and then just
  // once. If one list differs, none are printed.
  if (chosen == KAM_CAPTURE_NO_TARGET) {
    bool all_same = true;
    for (kam_message_capture* n = head->next; n && all_same; n = n->next)
      all_same = same_messages(head->messages, n->messages);
    if (all_same) print = head->messages;
  } else {
    for (kam_message_capture* n = head; n; n = n->next)
      if (n->target == chosen) {
        print = n->messages;
        break;
      }
  }
  for (; print; print = print->next) _kam_report_error("%s", print->text);

  free_messages(head->messages);
  head->messages = nullptr;
  kam_message_capture* n = head->next;
  head->next = nullptr;
  while (n) {
    kam_message_capture* next = n->next;
    free_messages(n->messages);
    free(n);
    n = next;
  }
}

// ---------------------------------------------------------------------------
// Lock hooks.

bool kam_install_lock_hooks(kam_lock_hook lock, kam_lock_hook unlock, void* data) {
  // Hooks can be installed only while none are set; a second attempt, or a missing hook, fails and
  // changes nothing but the error code.
  if (lock_hook || !lock || !unlock) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  lock_hook = lock;
  unlock_hook = unlock;
  lock_data = data;
  return true;
}

bool _kam_enter_lock() { return lock_hook ? lock_hook(lock_data) : true; }
bool _kam_leave_lock() { return unlock_hook ? unlock_hook(lock_data) : true; }
bool kam_locking_enabled() { return lock_hook != nullptr; }

void _kam_errors_reset_for_tests() {
  // Error state and capture are cleared for the calling thread only; other threads keep theirs.
  _kam_free_thread_error_state();
  capture = nullptr;
  error_reporter = _kam_default_error_reporter;
  assert_reporter = _kam_default_assert_reporter;
  program_name = nullptr;
  lock_hook = unlock_hook = nullptr;
  lock_data = nullptr;
}
