/*
 * Collects the library's error reports into a string for the length of a test and puts
 * process-wide library state back between tests.
 */
#include "common/objtest.h"

#include <cstdarg>

#include "objfile/errors.h"
#include "objfile/io.h"

namespace objtest {

namespace {
reporter_capture* active = nullptr;

}  // namespace

int append_formatted(void* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Longer output is cut to the 2047 characters that fit the buffer, yet the return value is still
  // the full length.
  if (n > 0) static_cast<std::string*>(stream)->append(buf, n < 2048 ? n : 2047);
  return n;
}

namespace {

void capture_reporter(const char* format, va_list args) {
  if (!active) return;
  _kam_doprnt(append_formatted, &active->text, format, args);
  active->text += "\n";
}
}  // namespace

void reset_library() {
  kam_cache_close_every_file();
  _kam_cache_reset_limit_for_tests();
  _kam_errors_reset_for_tests();
  kam_init_error_state();
}

reporter_capture::reporter_capture() {
  // The newest capture receives the reports, through this one shared pointer.
  active = this;
  kam_install_error_reporter(capture_reporter);
}

reporter_capture::~reporter_capture() {
  active = nullptr;
  kam_install_error_reporter(_kam_default_error_reporter);
}

}  // namespace objtest
