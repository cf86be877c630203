// Helpers of the front-end tests: a fixture that puts the front end's
// process-wide state back to its start, text capture of the formatter's
// streams, and small hand-made files and sections for the directives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/stream_capture.h"
#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/errors.h"
#include "objfile/kam.h"
#include "objfile/section.h"
#include "support/alloc.h"
#include "support/child_process.h"

namespace linkertest {

inline void reset_front_end() {
  linker_settings_reset_for_tests();
  msg_reset_for_tests();
  lang_reset_for_tests();
  emul_use_list_for_tests(nullptr);
  exit_registry_reset_for_tests();
  kam_set_error(KAM_E_OK);
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { reset_front_end(); }
  void TearDown() override { reset_front_end(); }
};

using vktest::capture;

// Runs FN in a child whose standard output and standard error both go to
// the captured pipe (so their order shows); the child exits 99 when FN
// returns.
template <typename F>
vktest::child_outcome run_in_child_both(F fn) {
  return vktest::run_in_child([&] {
    dup2(2, 1);
    fn();
    fflush(stdout);
    fflush(stderr);
  });
}

}  // namespace linkertest
