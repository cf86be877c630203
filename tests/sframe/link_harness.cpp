// The link of the merging tests.

#include "sframe/link_harness.h"

#include "common/lib_link.h"

namespace sframetest {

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
  return l.lay_out(how) && l.link(nullptr);
}

}  // namespace sframetest
