// Helpers of the script tests: the front end and the scanner back to their
// start, standard error captured in-process, and a token dump.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/load_inputs.h"
#include "linker/lang.h"
#include "linker/lang_version.h"
#include "linker/script/lexer.h"
#include "linker/script/parser.h"
#include "linker/script/script_print.h"
#include "linker/script/tokens.h"
#include "linker/linker_test_util.h"

namespace scripttest {

inline void reset_all() {
  lex_destroy();
  exp_reset_for_tests();
  script_parser_reset_for_tests();
  lang_stmts_reset_for_tests();
  lang_version_reset_for_tests();
  input_search_reset_for_tests();
  load_inputs_reset_for_tests();
  linkertest::reset_front_end();
}

class Script : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
};

// What FN writes to standard error, read back through a temporary file.
template <typename F>
std::string capture_stderr(F fn) {
  fflush(stderr);
  fflush(stdout);
  FILE* tmp = tmpfile();
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

}  // namespace scripttest
