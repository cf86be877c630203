// Making a test's object with clang or llvm-mc when the test needs it:
// false, with a test failure showing the tool's message (and the assembly
// source), when the tool fails.
#pragma once

#include <string>
#include <vector>

namespace vktest {

bool compile_checked(const std::string& triple, const std::string& text, const std::string& out,
                     const std::vector<std::string>& extra = {});
bool assemble_checked(const std::string& triple, const std::string& text, const std::string& out,
                      const std::vector<std::string>& extra = {});

}  // namespace vktest
