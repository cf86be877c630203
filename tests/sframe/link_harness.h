// A small executable link through the library, the way the front end's
// write phase drives one, for the .sframe and .stab merging tests.
#pragma once

#include <string>
#include <vector>

namespace sframetest {

// Links INPUTS into an executable at PATH (at 0x10010000, one output
// section per input-section name in order of first appearance); input
// sections named in DROP are discarded.  LE: little-endian output.
bool link_exec(const std::vector<std::string>& inputs, const std::string& path, bool le,
               const std::vector<std::string>& drop = {});

}  // namespace sframetest
