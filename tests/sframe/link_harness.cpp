// The link and the report capture of the merging tests.

#include "sframe/link_harness.h"

#include <cstdarg>
#include <cstdio>

#include "common/lib_link.h"

namespace sframetest {
namespace {

// Drives one small executable link through the library and collects the library's reports as
// strings. The installed reporters receive no context argument, so report_capture publishes its
// vector through this file-wide pointer; record_report and record_assert push to it and drop the
// report while it is null. One pointer serves one capture at a time, so the lifetimes of two
// captures must not overlap.
std::vector<std::string>* g_reports = nullptr;

int append_text(void* stream, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  static_cast<std::string*>(stream)->append(buf);
  return n;
}
void record_report(const char* format, va_list args) {
  std::string text;
  // Each piece the formatter hands to append_text is added to text, so one report ends up as one
  // string.
  _kam_doprnt(append_text, &text, format, args);
  if (g_reports != nullptr) g_reports->push_back(text);
}
void record_assert(const char*, const char*, const char* source, int, ...) {
  if (g_reports != nullptr) g_reports->push_back(std::string("assert:") + source);
}

}  // namespace

report_capture::report_capture(std::vector<std::string>* into, bool asserts) {
  saved_report_ = kam_install_error_reporter(record_report);
  if (asserts) saved_assert_ = kam_install_assert_reporter(record_assert);
  g_reports = into;
}

report_capture::~report_capture() {
  // With asserts false, saved_assert_ stays null and the assertion reporter, which was not
  // replaced, is left alone.
  if (saved_report_ != nullptr) kam_install_error_reporter(saved_report_);
  if (saved_assert_ != nullptr) kam_install_assert_reporter(saved_assert_);
  g_reports = nullptr;
}

// One executable link at 0x10010000: one output section per input-section
// name, in order of first appearance; sections named in DROP are discarded.
bool link_exec(const std::vector<std::string>& inputs, const std::string& path, bool le,
               const std::vector<std::string>& drop) {
  vktest::lib_link_options o;
  o.opposite_endian = le;
  o.generic_elf_table = true;
  o.abi_flags = 2;
  vktest::lib_linker l(path, o);
  if (!l.ready()) return false;
  for (const std::string& in : inputs)
    if (!l.add(in)) return false;
  vktest::lib_layout how;
  how.base = 0x10010000;
  how.page_per_writable = false;
  how.skip_gnu_stack_note = false;
  how.discard_excluded = false;
  how.drop = drop;
  // The layout comes first; if it fails, && skips the link.
  return l.lay_out(how) && l.link(nullptr);
}

}  // namespace sframetest
