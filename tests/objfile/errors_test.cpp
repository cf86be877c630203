// Error codes and texts, reporters, message capture and the lock hooks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "common/objtest.h"

namespace {

// Tests here change library state that outlasts a single test, such as the program name, the
// assert reporter and the lock hooks. Resetting on both sides keeps the results independent of the
// order in which tests run.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
};

TEST_F(Errors, TheTwentyThreeTexts) {
  // Indexed by error code, so the order of the entries matters. Null marks the two codes whose
  // text is built at run time; the loop skips them and they are checked separately.
  static const char* const expected[] = {
      "no error",
      nullptr,  // strerror of errno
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
      nullptr,  // the formatted input error
      "#<invalid error code>",
  };
  for (unsigned code = 0; code <= KAM_E_INVALID_CODE; ++code) {
    if (!expected[code]) continue;
    EXPECT_STREQ(kam_error_text(static_cast<kam_error_type>(code)), expected[code]) << code;
  }
  errno = ENOENT;
  EXPECT_STREQ(kam_error_text(KAM_E_SYSCALL), strerror(ENOENT));
  // A code beyond the last known one gets the same text as KAM_E_INVALID_CODE instead of indexing
  // past a table.
  EXPECT_STREQ(kam_error_text(static_cast<kam_error_type>(40)), "#<invalid error code>");
}

TEST_F(Errors, InputErrorNamesTheFileAndTheInnerText) {
  kam* abfd = _kam_allocate_handle();
  ASSERT_NE(abfd, nullptr);
  kam_store_filename(abfd, "a.o");
  // The current error becomes KAM_E_INPUT, while the file and the inner code are kept to build the
  // text.
  kam_set_input_error(abfd, KAM_E_TRUNCATED);
  EXPECT_EQ(kam_current_error(), KAM_E_INPUT);
  EXPECT_STREQ(kam_error_text(kam_current_error()), "error reading a.o: file truncated");
  // With KAM_E_SYSCALL as the inner code, the text comes from errno, so errno is set before the
  // call.
  errno = EACCES;
  kam_set_input_error(abfd, KAM_E_SYSCALL);
  EXPECT_EQ(std::string(kam_error_text(KAM_E_INPUT)),
            std::string("error reading a.o: ") + strerror(EACCES));
  _kam_destroy_handle(abfd);
}

// KAM_E_INPUT cannot be set through kam_set_error, which has no file to name, and it cannot be the
// inner code of another input error.
TEST_F(Errors, CodesOfTwentyOneAndAboveAbort) {
  EXPECT_EXIT(kam_set_error(KAM_E_INPUT), ::testing::ExitedWithCode(1),
              "KAM .* internal error, aborting at .*errors.cpp:[0-9]+ in .*kam_set_error.*\n"
              "Please report this bug.");
  EXPECT_EXIT(kam_set_input_error(nullptr, KAM_E_INPUT), ::testing::ExitedWithCode(1),
              "internal error");
}

TEST_F(Errors, PrintErrorWritesPrefixAndText) {
  kam_set_error(KAM_E_NO_SYMBOLS);
  testing::internal::CaptureStderr();
  kam_print_error("vk");
  // An empty prefix drops the colon and space too.
  kam_print_error("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vk: no symbols\nno symbols\n");
}

TEST_F(Errors, DefaultReporterPrefixesTheProgramName) {
  testing::internal::CaptureStderr();
  _kam_report_error("%s has %d", "x", 3);
  // Until a program name is set, the prefix is "KAM".
  kam_set_message_program_name("vk");
  _kam_report_error("plain");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "KAM: x has 3\nvk: plain\n");
}

// The reporter is a plain function with no user pointer, so it hands its results back through
// these globals.
int assert_calls = 0;
std::string assert_text;
void counting_assert(const char* format, const char* version, const char* source, int line,
                     ...) {
  ++assert_calls;
  char buf[256];
  // The format is the library's own and consumes version, source and line in this order.
  snprintf(buf, sizeof buf, format, version, source, line);
  assert_text = buf;
}

TEST_F(Errors, AssertionWarningGoesOn) {
  // Installing returns the previous reporter, which after the reset is the default one.
  kam_assert_reporter old = kam_install_assert_reporter(counting_assert);
  EXPECT_EQ(old, _kam_default_assert_reporter);
  assert_calls = 0;
  // Unlike the internal abort, this returns to the caller, so the checks below can run.
  _kam_assert_warning("x.cpp", 12);
  EXPECT_EQ(assert_calls, 1);
  EXPECT_EQ(assert_text, std::string("KAM ") + _kam_version_text + " assertion fail x.cpp:12");
}

TEST_F(Errors, InternalAbortWithoutFunction) {
  kam_set_message_program_name("vk");
  // A null function name leaves out the " in ..." part. The anchors make sure nothing else is
  // printed.
  EXPECT_EXIT(_kam_internal_abort("f.cpp", 7, nullptr), ::testing::ExitedWithCode(1),
              "^vk: KAM .* internal error, aborting at f.cpp:7\nPlease report this bug.\n$");
}

TEST_F(Errors, InitReturnsTheInterfaceValue) {
  kam_set_error(KAM_E_BAD_VALUE);
  EXPECT_EQ(kam_init_error_state(), 272u);
  // Initialising also clears the error set beforehand.
  EXPECT_EQ(kam_current_error(), KAM_E_OK);
}

// Message capture: a fake pair of targets and a probed file.
struct capture_fixture {
  kam_format_vector t1{}, t2{};
  kam file{};
  kam_message_capture head{};
  capture_fixture() {
    t1.name = "t1";
    t2.name = "t2";
    file.filename = "in.o";
    // The capture is tied to one handle, and its target starts as a marker meaning that no target
    // has been tried yet.
    head.handle = &file;
    head.target = KAM_CAPTURE_NO_TARGET;
  }
};

TEST_F(Errors, CaptureKeepsFiveMessagesPerTarget) {
  capture_fixture f;
  objtest::reporter_capture out;
  // Returns the capture that was active before, here none.
  EXPECT_EQ(_kam_begin_message_capture(&f.head), nullptr);
  // Messages are filed under the target the file has when they are reported, so changing this
  // field imitates the probing of another format.
  f.file.target = &f.t1;
  for (int i = 0; i < 6; ++i) _kam_report_error("%pB: message %d", &f.file, i);
  // Capture has to be off before the flush, so that flushed messages reach the reporter. The sixth
  // message was over the limit and is lost.
  _kam_restore_message_capture(nullptr);
  _kam_flush_captured_messages(&f.head, &f.t1);
  EXPECT_EQ(out.text,
            "in.o: message 0\nin.o: message 1\nin.o: message 2\nin.o: message 3\n"
            "in.o: message 4\n");
  EXPECT_EQ(f.head.messages, nullptr);
}

// When no target matched, a message is printed only if the targets tried produced the same one,
// and then once rather than once per target. Differing messages are all dropped, since none speaks
// for the file as a whole.
TEST_F(Errors, FailedRecognitionPrintsOnlyAgreedMessages) {
  {
    capture_fixture f;
    objtest::reporter_capture out;
    _kam_begin_message_capture(&f.head);
    f.file.target = &f.t1;
    _kam_report_error("same");
    f.file.target = &f.t2;
    _kam_report_error("same");
    _kam_restore_message_capture(nullptr);
    _kam_flush_captured_messages(&f.head, KAM_CAPTURE_NO_TARGET);
    EXPECT_EQ(out.text, "same\n");
  }
  {
    capture_fixture f;
    objtest::reporter_capture out;
    _kam_begin_message_capture(&f.head);
    f.file.target = &f.t1;
    _kam_report_error("one");
    f.file.target = &f.t2;
    _kam_report_error("two");
    _kam_restore_message_capture(nullptr);
    _kam_flush_captured_messages(&f.head, KAM_CAPTURE_NO_TARGET);
    EXPECT_EQ(out.text, "");
  }
}

TEST_F(Errors, NestedCaptureDropsMessages) {
  capture_fixture f;
  kam_message_capture inner{};
  objtest::reporter_capture out;
  _kam_begin_message_capture(&f.head);
  // Starting a second capture returns the first, which the caller must restore afterwards. A
  // message reported in between is neither printed nor added to the outer capture.
  kam_message_capture* saved = _kam_begin_message_capture(&inner);
  EXPECT_EQ(saved, &f.head);
  _kam_report_error("dropped");
  _kam_restore_message_capture(saved);
  _kam_restore_message_capture(nullptr);
  _kam_flush_captured_messages(&f.head, KAM_CAPTURE_NO_TARGET);
  EXPECT_EQ(out.text, "");
}

bool lock_fn(void*) { return true; }

// A refused half-installed pair leaves locking off, so a complete pair can still be installed.
// After that even the same pair is refused.
TEST_F(Errors, LockHooksNeedBothFunctionsAndInstallOnce) {
  EXPECT_FALSE(kam_locking_enabled());
  EXPECT_FALSE(kam_install_lock_hooks(lock_fn, nullptr, nullptr));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_TRUE(kam_install_lock_hooks(lock_fn, lock_fn, nullptr));
  EXPECT_TRUE(kam_locking_enabled());
  EXPECT_FALSE(kam_install_lock_hooks(lock_fn, lock_fn, nullptr));
}

TEST_F(Errors, ErrorStateIsPerThread) {
  kam_set_error(KAM_E_BAD_VALUE);
  // Starts at a value the thread should not see, so the final check proves that the thread really
  // read KAM_E_OK. The join makes the write visible before it is read.
  kam_error_type seen = KAM_E_INVALID_CODE;
  std::thread([&] { seen = kam_current_error(); }).join();
  EXPECT_EQ(seen, KAM_E_OK);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
}

TEST(LinkInfo, OutputKindPredicates) {
  kam_link_info info{};
  info.output_kind = kam_output_shared;
  EXPECT_TRUE(kam_link_dll(&info) && kam_link_pic(&info) && !kam_link_executable(&info));
  // A position-independent executable counts as both executable and PIC, so the two predicates do
  // not exclude each other.
  info.output_kind = kam_output_pie;
  EXPECT_TRUE(kam_link_executable(&info) && kam_link_pic(&info));
  info.output_kind = kam_output_relocatable;
  EXPECT_TRUE(kam_link_relocatable(&info) && !kam_link_pic(&info));
}

}  // namespace
