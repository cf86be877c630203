// Builds the tests' small LTO plug-in (tests/fixtures/plugin) as a shared
// library for the host with clang and ld.lld.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

namespace plugintest {

inline std::string build_plugin(const vktest::scratch_dir& dir,
                                const std::string& name = "test_plugin.so") {
  const std::string obj = dir.file("test_plugin.o");
  const std::string so = dir.file(name);
  vktest::run_result c = vktest::run(
      {"clang++", "-std=c++20", "-c", "-fPIC", "-O1", "-fno-exceptions", "-fno-rtti",
       "-fintegrated-as", "-I" + std::string(VK_FIXTURES_DIR) + "/../..",
       vktest::fixture("plugin/test_plugin.cpp"), "-o", obj});
  EXPECT_EQ(c.status, 0) << c.err;
  vktest::run_result l = vktest::run({"ld.lld", "-shared", obj, "-o", so});
  EXPECT_EQ(l.status, 0) << l.err;
  return so;
}

}  // namespace plugintest
