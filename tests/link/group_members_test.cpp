// Members of a section group that carry more than their group: a merged
// string section, a link-order section and a section with relocations in
// one COMDAT group, in two objects.  A member's group is noted on its own
// while the file is read, and its other records (the link-order target
// before the group is read, the merge record after) join it: a relocatable
// link keeps the group whole, once; a final link keeps the first copy, its
// string merged and the word that points at it relocated there.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

const char kGroup[] = R"(  .abiversion 2
  .section .text.g,"axG",@progbits,g,comdat
  .globl g
  .type g,@function
g:
  blr
  .section .rodata.str1.1,"aMSG",@progbits,1,g,comdat
.Lstr:
  .asciz "group string"
  .section .stack_sizes,"aoG",@progbits,g,comdat,g
  .quad g
  .byte 0
  .section .data.g,"awG",@progbits,g,comdat
  .globl gword
  .p2align 3
gword:
  .quad .Lstr
)";

// The first byte of the string gword points at, as the exit status.
const char kStart[] = R"(  .abiversion 2
  .text
  .globl _start
_start:
  lis 3, gword@ha
  ld 3, gword@l(3)
  lbz 3, 0(3)
  bl g
  li 0, 1
  sc
)";

// The fields of section NAME's row in llvm-readelf -S -W output: its
// index, then name, type, address, offset, size, entry size, flags, link,
// info and alignment (empty when there is no such row, or its flags are
// empty).
std::vector<std::string> header_row(const std::string& table, const std::string& name) {
  const size_t at = table.find("] " + name + " ");
  if (at == std::string::npos) return {};
  const size_t open = table.rfind('[', at);
  std::vector<std::string> fields{std::to_string(std::stoi(table.substr(open + 1, at - open - 1)))};
  std::istringstream line(table.substr(at + 2, table.find('\n', at) - at - 2));
  for (std::string f; line >> f;) fields.push_back(f);
  return fields;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(GroupMembers, GroupsWithMergedLinkOrderAndRelocatedMembers) {
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string a = dir.file("a.o"), b = dir.file("b.o"), start = dir.file("start.o");
  ASSERT_EQ(vktest::assemble(abi.triple, kGroup, a).status, 0);
  ASSERT_EQ(vktest::assemble(abi.triple, kGroup, b).status, 0);
  ASSERT_EQ(vktest::assemble(abi.triple, kStart, start).status, 0);

  // A relocatable link keeps one copy of the group, with every member.
  const std::string r = dir.file("r.o");
  run_result l = vktest::vk({"-r", a, b, "-o", r});
  ASSERT_EQ(l.status, 0) << l.err;
  run_result g = vktest::run({"llvm-readelf", "--section-groups", r});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(count_of(g.out, "COMDAT group section"), 1u) << g.out;
  EXPECT_NE(g.out.find("[g] contains 6 sections"), std::string::npos) << g.out;
  for (const char* member : {"   .text.g\n", "   .rodata.str1.1\n", "   .stack_sizes\n",
                             "   .rela.stack_sizes\n", "   .data.g\n", "   .rela.data.g\n"})
    EXPECT_NE(g.out.find(member), std::string::npos) << member << g.out;
  // Its link-order member still names the group's code.
  run_result s = vktest::run({"llvm-readelf", "-S", "-W", r});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::vector<std::string> text_g = header_row(s.out, ".text.g");
  const std::vector<std::string> sizes = header_row(s.out, ".stack_sizes");
  ASSERT_EQ(text_g.size(), 11u) << s.out;
  ASSERT_EQ(sizes.size(), 11u) << s.out;
  EXPECT_EQ(sizes[7], "ALG") << s.out;
  EXPECT_EQ(sizes[8], text_g[0]) << s.out;

  // A final link keeps the first copy; the word points at its merged string.
  for (const bool relocatable_first : {false, true}) {
    SCOPED_TRACE(relocatable_first ? "from the relocatable output" : "from both objects");
    const std::string out = dir.file(relocatable_first ? "out_r" : "out");
    l = relocatable_first ? vktest::vk({"-static", start, r, "-o", out})
                          : vktest::vk({"-static", start, a, b, "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    run_result syms = vktest::run({"llvm-readelf", "-s", out});
    EXPECT_EQ(count_of(syms.out, " g\n"), 1u) << syms.out;
    run_result ro = vktest::run({"llvm-readelf", "-p", ".rodata", out});
    EXPECT_EQ(count_of(ro.out, "group string"), 1u) << ro.out;
    if (vktest::can_run(abi)) {
      run_result run = vktest::run_on(abi, out);
      EXPECT_EQ(run.status, 'g') << run.err;
    }
  }
}

}  // namespace
