// Libraries that shared inputs need (their DT_NEEDED entries) are found
// through -rpath-link in both byte orders: the little-endian vectors are
// not known to the target-name lookup, so the search must not open its
// candidates by the output's own name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

// Writes the object to name inside dir and returns its full path, so a call can sit directly in
// another link's argument list. The check is EXPECT_EQ because ASSERT_EQ needs a void function;
// after a failed assembly the path still comes back and the test goes on.
std::string assemble(const vktest::scratch_dir& dir, const std::string& triple,
                     const std::string& name, const std::string& text) {
  const std::string out = dir.file(name);
  run_result r = vktest::assemble(triple, text, out);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Builds the input libraries with ld.lld, so that vk is exercised only by the final link. The
// caller passes -soname in args, since that string is what a dependent library records as
// DT_NEEDED.
std::string lld_shared(const std::string& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ld.lld", "-shared", "-o", out};
  argv.insert(argv.end(), args.begin(), args.end());
  run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

class RpathLink : public testing::TestWithParam<target_abi> {};

// libtop.so needs libdep.so.2, which only -rpath-link names; without it
// the warning comes and libtop.so's reference to dep_fn is undefined.
TEST_P(RpathLink, FindsNeededLibraryOfLibrary) {
  const target_abi& abi = GetParam();
  if (!vktest::have_program("ld.lld")) GTEST_SKIP() << "ld.lld missing";
  vktest::scratch_dir dir;
  vktest::run({"mkdir", "-p", dir.file("dep")});
  // The soname and the file name must agree: the first becomes libtop.so's DT_NEEDED entry, the
  // second is what the search has to find. The library sits in its own dep directory, apart from
  // libtop.so and the program.
  const std::string dep = lld_shared(
      dir.file("dep/libdep.so.2"),
      {"-soname", "libdep.so.2",
       assemble(dir, abi.triple, "dep.o", ".globl dep_fn\n.type dep_fn,@function\ndep_fn: blr\n")});
  // Passing dep as an input makes ld.lld record the DT_NEEDED entry. The nop after bl is the slot
  // a 64-bit PowerPC linker may rewrite to restore the TOC pointer after a call through a stub.
  const std::string top = lld_shared(
      dir.file("libtop.so"),
      {"-soname", "libtop.so",
       assemble(dir, abi.triple, "top.o",
                ".globl top_fn, dep_fn\n.type top_fn,@function\ntop_fn: bl dep_fn\nnop\n"),
       dep});
  // The program mentions top_fn but not dep_fn, so the undefined reference expected below can be
  // charged only to libtop.so.
  const std::string prog = assemble(dir, abi.triple, "m.o",
                                    ".globl _start, top_fn\n.type top_fn,@function\n_start: blr\n");

  // --verbose gives the "found" line on standard output, which shows the path chosen; standard
  // error must stay empty.
  run_result r = vktest::link(
      abi, {"--verbose", "-rpath-link", dir.file("dep"), prog, top, "-o", dir.file("a")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("found libdep.so.2 at " + dir.file("dep") + "/libdep.so.2\n"),
            std::string::npos)
      << r.out;

  // Same inputs without -rpath-link. The whole of standard error is compared, so the order of the
  // two messages counts as well as their text.
  r = vktest::link(abi, {prog, top, "-o", dir.file("b")});
  EXPECT_EQ(r.status, 1);
  const std::string vk = vktest::vk_path();
  EXPECT_EQ(r.err, vk + ": warning: libdep.so.2, needed by " + top +
                       ", not found (try using -rpath or -rpath-link)\n" + vk + ": " + top +
                       ": undefined reference to `dep_fn'\n");
  EXPECT_TRUE(vktest::absent(dir.file("b")));
}

INSTANTIATE_TEST_SUITE_P(Abis, RpathLink, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

// A Linux library that needs the packaged run-time loader (ld64.so.2) and
// uses its data: the loader is found in the directory -rpath-link names.
TEST(RpathLinkLinux, FindsRunTimeLoader) {
  const char kLib[] = "/usr/powerpc64le-linux-gnu/lib";
  const std::string loader = std::string(kLib) + "/ld64.so.2";
  if (!vktest::have_program("ld.lld") || vktest::absent(loader))
    GTEST_SKIP() << "ld.lld or " << loader << " missing";
  vktest::scratch_dir dir;
  const std::string triple = "powerpc64le-unknown-linux-gnu";
  // __libc_stack_end is defined by the loader and reached through the GOT, so libstack.so has a
  // real reference that only ld64.so.2 satisfies.
  const std::string lib = lld_shared(
      dir.file("libstack.so"),
      {"-soname", "libstack.so",
       assemble(dir, triple, "s.o",
                ".abiversion 2\n.globl stack_end\n.type stack_end,@function\n"
                "stack_end:\n  addis 3, 2, __libc_stack_end@got@ha\n"
                "  ld 3, __libc_stack_end@got@l(3)\n  blr\n"),
       loader});
  run_result d = vktest::run({"llvm-readelf", "-d", lib});
  // A precondition for the rest: without this DT_NEEDED entry neither link below would have a
  // loader to search for.
  ASSERT_NE(d.out.find("Shared library: [ld64.so.2]"), std::string::npos) << d.out;
  const std::string prog =
      assemble(dir, triple, "m.o",
               ".abiversion 2\n.globl _start\n_start:\n  bl stack_end\n  nop\n  b .\n");

  // -dynamic-linker only sets the interpreter path stored in the program; it does not add the
  // loader as an input.
  const std::vector<std::string> base = {"-m", "elf64ppc", "-EL", "-dynamic-linker",
                                         "/lib64/ld64.so.2"};
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--verbose", "-rpath-link", kLib, prog, lib, "-o", dir.file("a")});
  run_result r = vktest::vk(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("found ld64.so.2 at " + loader + "\n"), std::string::npos) << r.out;
  // The loader is searched for, not named by the program.
  run_result needed = vktest::run({"llvm-readelf", "-d", dir.file("a")});
  // Only the library named on the command line becomes a dependency of the program; one found
  // through another library's DT_NEEDED must not.
  EXPECT_NE(needed.out.find("Shared library: [libstack.so]"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("Shared library: [ld64.so.2]"), std::string::npos) << needed.out;

  // Starting again from base drops --verbose and -rpath-link.
  args = base;
  args.insert(args.end(), {prog, lib, "-o", dir.file("b")});
  r = vktest::vk(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("warning: ld64.so.2, needed by " + lib + ", not found"), std::string::npos)
      << r.err;
}

}  // namespace
