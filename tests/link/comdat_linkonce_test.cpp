// A .gnu.linkonce section that duplicates a one-member COMDAT group of
// another object: the comparison of their symbols keeps a symbol index in
// the objects' records, and the final link must still write every object's
// local symbols (it used to read that index as the objects' symbols, and
// the locals of both objects were lost).

#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"

namespace {

using vktest::run_result;

const char kGroup[] = R"(  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo
  .type foo,@function
foo:
  li 3, 1
  blr
  .text
  .globl _start
_start:
  bl foo
  nop
  li 0, 1
  sc
  .data
local_a:
  .long 5
)";

const char kLinkonce[] = R"(  .section .gnu.linkonce.t.foo,"ax",@progbits
  .globl foo
  .type foo,@function
foo:
  li 3, 1
  blr
  .data
local_b1:
  .long 6
local_b2:
  .long 7
)";

TEST(ComdatLinkonce, LocalSymbolsOfBothObjectsStay) {
  vktest::scratch_dir dir;
  const std::string triple = vktest::abi_ppc64().triple;
  const std::string a = dir.file("a.o");
  const std::string b = dir.file("b.o");
  ASSERT_EQ(vktest::assemble(triple, kGroup, a).status, 0);
  ASSERT_EQ(vktest::assemble(triple, kLinkonce, b).status, 0);
  for (const bool group_first : {true, false}) {
    SCOPED_TRACE(group_first ? "group first" : "linkonce first");
    const std::string out = dir.file("out");
    run_result l = vktest::vk({"-static", group_first ? a : b, group_first ? b : a, "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    run_result s = vktest::run({"llvm-readelf", "-s", out});
    for (const char* name : {"local_a", "local_b1", "local_b2"})
      EXPECT_NE(s.out.find(std::string(" LOCAL  DEFAULT     3 ") + name + "\n"), std::string::npos)
          << name << "\n" << s.out;
    // One foo is kept.
    size_t foos = 0;
    for (size_t at = s.out.find(" foo\n"); at != std::string::npos; at = s.out.find(" foo\n", at + 1)) foos++;
    EXPECT_EQ(foos, 1u) << s.out;
  }
}

}  // namespace
