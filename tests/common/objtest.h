// Shared helpers of the object-file library tests.
#pragma once

#include <string>

#include "objfile/kam.h"

namespace objtest {

// Resets the library's process-wide state that tests touch.
void reset_library();

// Captures what the library's error reporter prints, for one test.
struct reporter_capture {
  reporter_capture();
  ~reporter_capture();
  std::string text;  // every report, each followed by "\n"
};

// Appends printf-style text to the std::string STREAM (the output routine
// handed to _kam_doprnt by the captures).
int append_formatted(void* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace objtest
