// TOC editing decides per .toc word whether every TOC16_LO_DS use of it is
// a 64-bit load: only then does the word go and its loads become address
// computations.  The relocation scan notes the uses that are not loads
// (a store into the word, here), and an object with many of them has its
// instructions read again by the edit; both keep the word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/testutil.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

// main loads the address of x from a .toc word and returns x; STORES
// functions store into that word, the first (in a section of its own)
// after a TOC-relative load of a data word when VIA_DATA: the scan asks
// of the data's section, then of the .toc, whether it is the .toc.
std::string source(int stores, bool via_data = false) {
  std::string s =
      "\t.text\n"
      "\t.globl main\n"
      "\t.p2align 2\n"
      "main:\n"
      "\taddis 3,2,.LC0@toc@ha\n"
      "\tld 3,.LC0@toc@l(3)\n"
      "\tlwz 3,0(3)\n"
      "\tblr\n";
  for (int i = 0; i < stores; i++)
    s += (via_data && i == 0 ? "\t.section .text.poke,\"ax\",@progbits\n\t.p2align 2\n" : "") +
         std::string("\t.globl poke") + std::to_string(i) + "\npoke" + std::to_string(i) + ":\n" +
         (via_data && i == 0 ? "\taddis 4,2,y@toc@ha\n\tld 6,y@toc@l(4)\n" : "") +
         "\taddis 4,2,.LC0@toc@ha\n\tstd 5,.LC0@toc@l(4)\n\tblr\n";
  s +=
      "\t.section .toc,\"aw\",@progbits\n"
      "\t.p2align 3\n"
      ".LC0:\n"
      "\t.quad x\n"
      "\t.data\n"
      "\t.p2align 2\n"
      "x:\t.long 7\n"
      "\t.p2align 3\n"
      "y:\t.quad 0\n";
  return s;
}

TEST(Ppc64TocEdit, WordsWithOtherUsesStay) {
  struct variant {
    int stores;
    bool word_goes;
    bool via_data;
  };
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const bool be = std::string(abi.name) == "ppc64";
    const char* triple = be ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd";
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    for (const variant& v : {variant{0, true, false}, variant{1, false, false},
                             variant{70, false, false}, variant{1, false, true}}) {
      SCOPED_TRACE(v.stores);
      SCOPED_TRACE(v.via_data);
      const std::string name = std::to_string(v.stores) + (v.via_data ? "d" : "");
      const std::string obj = dir.file("t" + name + ".o");
      ASSERT_EQ(vktest::assemble(triple, source(v.stores, v.via_data), obj).status, 0);
      const std::string out = dir.file("prog" + name);
      run_result l = vktest::link(abi, {start, obj, "-o", out});
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
      const size_t main_at = dis.out.find("<main>:");
      ASSERT_NE(main_at, std::string::npos) << dis.out;
      const std::string code = dis.out.substr(main_at, dis.out.find("\n\n", main_at) - main_at);
      EXPECT_EQ(code.find("ld 3, ") == std::string::npos, v.word_goes) << code;
      // The load becomes an add (from r2 directly when the offset fits
      // 16 bits and the addis goes).
      const bool added =
          code.find("addi 3, 3, ") != std::string::npos || code.find("addi 3, 2, ") != std::string::npos;
      EXPECT_EQ(added, v.word_goes) << code;
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 7) << ran.err;
    }
  }
}

// A .toc without relocations is not met by the relocation scan: the edit
// reads the object itself.  The word only discarded code loads goes, and
// the word main loads slides down with its loads following it.
TEST(Ppc64TocEdit, TocWithoutRelocationsIsEditedToo) {
  const std::string text =
      "\t.section .text.main,\"ax\",@progbits\n"
      "\t.globl main\n"
      "\t.p2align 2\n"
      "main:\n"
      "\taddis 3,2,.LC0@toc@ha\n"
      "\tld 3,.LC0@toc@l(3)\n"
      "\tblr\n"
      "\t.section .text.unused,\"ax\",@progbits\n"
      "\t.globl unused\n"
      "\t.p2align 2\n"
      "unused:\n"
      "\taddis 3,2,.LC1@toc@ha\n"
      "\tld 3,.LC1@toc@l(3)\n"
      "\tblr\n"
      "\t.section .toc,\"aw\",@progbits\n"
      "\t.p2align 3\n"
      ".LC1:\n"
      "\t.quad 9\n"
      ".LC0:\n"
      "\t.quad 7\n";
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const bool be = std::string(abi.name) == "ppc64";
    const char* triple = be ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd";
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = dir.file("t.o");
    ASSERT_EQ(vktest::assemble(triple, text, obj).status, 0);
    struct variant {
      bool gc;
      const char* got_size;
    };
    for (const variant& v : {variant{false, "000010"}, variant{true, "000008"}}) {
      SCOPED_TRACE(v.gc);
      const std::string out = dir.file(v.gc ? "gc" : "all");
      std::vector<std::string> args = {start, obj, "-o", out};
      if (v.gc) args.push_back("--gc-sections");
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      run_result ro = vktest::run({"llvm-readelf", "-S", out});
      const size_t got = ro.out.find(" .got ");
      ASSERT_NE(got, std::string::npos) << ro.out;
      const std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
      EXPECT_NE(line.find(std::string(" ") + v.got_size + " 00  WA"), std::string::npos) << line;
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 7) << ran.err;
    }
  }
}

// A word the edit takes for an address load that something other than code
// also names (here the third word of an .opd entry) cannot go quietly: the
// link reports the reference, fails and leaves no output; without the edit
// it links.
TEST(Ppc64TocEdit, OtherReferenceToAnAddressWordIsReported) {
  const std::string text =
      "\t.abiversion 1\n"
      "\t.section .opd,\"aw\",@progbits\n"
      "\t.globl _start\n"
      "\t.p2align 3\n"
      "_start:\n"
      "\t.quad .L._start, .TOC.@tocbase, .LC0\n"
      "\t.text\n"
      "\t.p2align 2\n"
      ".L._start:\n"
      "\taddis 3,2,.LC0@toc@ha\n"
      "\tld 3,.LC0@toc@l(3)\n"
      "\tblr\n"
      "\t.section .toc,\"aw\",@progbits\n"
      "\t.p2align 3\n"
      ".LC0:\n"
      "\t.quad x\n"
      "\t.data\n"
      "\t.p2align 3\n"
      "x:\n"
      "\t.quad 1\n";
  const vktest::target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  const std::string obj = dir.file("t.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd", text, obj).status, 0);
  const std::string out = dir.file("out");
  run_result l = vktest::link(abi, {obj, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(obj + ":(.opd+0x10): R_PPC64_ADDR64 references optimized away TOC entry\n"),
            std::string::npos)
      << l.err;
  EXPECT_NE(l.err.find(": can not edit toc: bad value\n"), std::string::npos) << l.err;
  EXPECT_TRUE(vktest::absent(out));
  l = vktest::link(abi, {obj, "-o", out, "--no-toc-optimize"});
  EXPECT_EQ(l.status, 0) << l.err;
}

}  // namespace
