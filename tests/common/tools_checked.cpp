/*
 * Wraps the two object-making helpers so that a failing tool is recorded as a non-fatal gtest
 * failure carrying its error text, while the returned flag lets the caller stop before using a
 * missing object.
 */
#include "common/tools_checked.h"

#include <gtest/gtest.h>

#include "common/testutil.h"

namespace vktest {

bool compile_checked(const std::string& triple, const std::string& text, const std::string& out,
                     const std::vector<std::string>& extra) {
  const run_result r = compile_c(triple, text, out, extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

bool assemble_checked(const std::string& triple, const std::string& text, const std::string& out,
                      const std::vector<std::string>& extra) {
  const run_result r = assemble(triple, text, out, extra);
  EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
  return r.status == 0;
}

}  // namespace vktest
