// The stack segment's size: an absolute __stack_size defined by the program
// gives PT_GNU_STACK its memory size as -z stack-size does; both at once,
// or a __stack_size that is not absolute, end the link; a program that
// reads __stack_size without defining it gets the -z stack-size value.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/e2e.h"

namespace {

using vktest::run_result;

constexpr const char* kNote = ".section .note.GNU-stack,\"\",@progbits\n";

// The memory size of PT_GNU_STACK, or "none".
std::string stack_memsz(const std::string& program) {
  run_result r = vktest::run({"llvm-readelf", "-l", "-W", program});
  EXPECT_EQ(r.err, "");
  const size_t at = r.out.find("GNU_STACK");
  if (at == std::string::npos) return "none";
  // Offset VirtAddr PhysAddr FileSiz MemSiz after the type.
  std::string fields[5];
  size_t p = at;
  for (std::string& f : fields) {
    p = r.out.find_first_not_of(' ', r.out.find(' ', p));
    f = r.out.substr(p, r.out.find(' ', p) - p);
  }
  return fields[4];
}

std::string object(const vktest::scratch_dir& dir, const std::string& name,
                   const std::string& text) {
  const std::string s = dir.file(name + ".s");
  const std::string o = dir.file(name + ".o");
  vktest::write_file(s, ".abiversion 2\n" + text + kNote);
  run_result r = vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "-filetype=obj",
                              s, "-o", o});
  EXPECT_EQ(r.status, 0) << r.err;
  return o;
}

constexpr const char* kStart =
    ".text\n.globl _start\n.type _start,@function\n_start:\n  li 0, 1\n  sc\n";

TEST(StackSize, LegacySymbolSetsTheStackSegmentSize) {
  vktest::scratch_dir dir;
  const std::string start = object(dir, "start", kStart);
  const std::string abs = object(dir, "abs", ".globl __stack_size\n.set __stack_size, 0x30000\n");
  const std::string rel = object(dir, "rel",
                                 ".data\n.globl __stack_size\n__stack_size:\n  .quad 0x30000\n");
  const std::string vk = vktest::vk_path();
  struct row {
    std::vector<std::string> args;
    int status;
    std::string memsz;  // of the output, when linked
    std::string err;
  };
  const std::string out = dir.file("prog");
  const std::vector<row> rows = {
      {{start}, 0, "0x000000", ""},
      {{"-z", "stack-size=0x20000", start}, 0, "0x020000", ""},
      {{start, abs}, 0, "0x030000", ""},
      {{"-z", "stack-size=0x20000", start, abs}, 1, "",
       vk + ": " + out + ": stack size specified and __stack_size set\n" + vk +
           ": failed to set dynamic section sizes: bad value\n"},
      {{start, rel}, 1, "",
       vk + ": " + out + ": __stack_size not absolute\n" + vk +
           ": failed to set dynamic section sizes: bad value\n"},
  };
  for (const row& c : rows) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out});
    run_result r = vktest::vk(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_TRUE(vktest::absent(out));
      continue;
    }
    EXPECT_EQ(stack_memsz(out), c.memsz);
  }
}

// A program that reads __stack_size without defining it: the link's size.
TEST(StackSize, ReferenceGetsTheSize) {
  vktest::scratch_dir dir;
  const std::string prog = object(dir, "prog",
                                  ".text\n.globl _start\n.type _start,@function\n_start:\n"
                                  "  lis 3, __stack_size@ha\n  addi 3, 3, __stack_size@l\n"
                                  "  li 0, 1\n  sc\n");
  const std::string out = dir.file("prog");
  run_result r = vktest::vk({"-z", "stack-size=0x50000", prog, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  run_result nm = vktest::run({"llvm-nm", out});
  EXPECT_NE(nm.out.find("0000000000050000 A __stack_size\n"), std::string::npos) << nm.out;
  EXPECT_EQ(stack_memsz(out), "0x050000");
  // Without a size the reference stays undefined.
  r = vktest::vk({prog, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("undefined reference to `__stack_size'"), std::string::npos) << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
