// Helpers of the .sframe and .stab merging tests: a small executable link
// through the library, the way the front end's write phase drives one, and
// the capture of the library's reports.
#pragma once

#include <string>
#include <vector>

#include "objfile/errors.h"

namespace sframetest {

// Links INPUTS into an executable at PATH (at 0x10010000, one output
// section per input-section name in order of first appearance); input
// sections named in DROP are discarded.  LE: little-endian output.
bool link_exec(const std::vector<std::string>& inputs, const std::string& path, bool le,
               const std::vector<std::string>& drop = {});

// While it lives, each report of the library goes to *INTO as one string
// (and, with ASSERTS, each assertion report as "assert:SOURCE"); the
// reporters before it come back when it ends.
class report_capture {
 public:
  report_capture(std::vector<std::string>* into, bool asserts);
  ~report_capture();
  report_capture(const report_capture&) = delete;
  report_capture& operator=(const report_capture&) = delete;

 private:
  kam_error_reporter saved_report_ = nullptr;
  kam_assert_reporter saved_assert_ = nullptr;
};

}  // namespace sframetest
