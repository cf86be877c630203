// Messages of the 32-bit PowerPC backend, each with the link that
// provokes it and its exit status: the bss-plt choice forced by an
// imported _mcount, a _GLOBAL_OFFSET_TABLE_ outside the GOT, text
// relocations beside indirect functions, bss-plt calls of a local
// indirect function from -fpic code, a GOT reference with an addend and a
// half-word field against an indirect function in a shared library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kLibc = "/usr/powerpc-linux-gnu/lib/libc.so.6";

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// An indirect function "ifn" (resolver returning "impl") called from
// "caller"; CALL is the call instruction, EXTRA more code after it.
std::string ifunc_source(const std::string& call, const std::string& extra,
                         const std::string& visibility) {
  return "  .text\n"
         "  .globl impl\n  .type impl,@function\nimpl:\n  li 3, 42\n  blr\n"
         "  .globl resolve\n  .type resolve,@function\nresolve:\n"
         "  lis 3, impl@ha\n  addi 3, 3, impl@l\n  blr\n"
         "  .globl ifn\n" + visibility + "  .type ifn,@gnu_indirect_function\n  .set ifn, resolve\n"
         "  .globl caller\n  .type caller,@function\ncaller:\n"
         "  mflr 0\n  stw 0, 4(1)\n  stwu 1, -16(1)\n" + call + "\n" + extra +
         "  lwz 0, 20(1)\n  addi 1, 1, 16\n  mtlr 0\n  blr\n";
}

struct message_case {
  const char* name;
  std::string source;  // assembly, or C when C_FLAGS is not empty
  std::vector<std::string> c_flags;
  std::vector<std::string> flags;
  int status;
  std::string err;  // "%O" stands for the object's path, "%V" for vk's
};

TEST(Ppc32BackendMessages, EachWithItsStatus) {
  if (!vktest::have_program("clang") || !vktest::have_program("llvm-mc") ||
      !vktest::have_program("llvm-readelf"))
    GTEST_SKIP() << "clang or the llvm tools not found";
  const bool have_libc = !vktest::absent(kLibc);
  const std::vector<message_case> cases = {
      // -pg -fPIC code calls _mcount before it has set up its GOT pointer.
      {"profiling", "int f(int x) { return x + 1; }\n", {"-pg", "-fPIC", "-msecure-plt", "-O1"},
       {"-shared", "--secure-plt", kLibc}, 0, "%V: bss-plt forced by profiling\n"},
      // _GLOBAL_OFFSET_TABLE_ placed by the user outside the GOT: the
      // header cannot be written there.
      {"GOT symbol elsewhere",
       "  .data\n  .globl x\nx:\n  .long 1\n"
       "  .text\n  .globl f\nf:\n  lwz 3, x@got(30)\n  blr\n",
       {}, {"-shared", "--secure-plt", "--defsym", "_GLOBAL_OFFSET_TABLE_=x"}, 1,
       "%V: _GLOBAL_OFFSET_TABLE_ not defined in linker created .got\n"
       "%V: final link failed: bad value\n"},
      // The loader makes the text writable and not executable while it
      // applies text relocations: a resolver run then would fault.
      {"text relocations", ifunc_source("  bl ifn", "  lis 3, ext@ha\n  addi 3, 3, ext@l\n", ""),
       {}, {"-shared", "--secure-plt"}, 1,
       "%V: text relocations and ZUNT indirect functions will result in a segfault at "
       "runtime\n"},
      // -fpic calls (no .got2 key) of a local indirect function in a
      // bss-plt shared library.
      {"bss-plt -fPIC ifunc", ifunc_source("  bl ifn@plt", "", "  .hidden ifn\n"), {},
       {"-shared", "--bss-plt"}, 1,
       "%O: in function `caller':\n%O:(.text+0x20): unsupported bss-plt -fPIC ifunc ifn\n"
       "%V: final link failed: bad value\n"},
      {"GOT addend",
       "  .data\n  .globl x\nx:\n  .long 1, 2\n"
       "  .text\n  .globl _start\n_start:\n  .reloc .+2, R_PPC_GOT16, x+4\n  lwz 3, 0(30)\n"
       "  blr\n",
       {}, {}, 0,
       "%O: in function `_start':\n%O:(.text+0x2): non-zero addend on R_PPC_GOT16 reloc "
       "against `x'\n"},
      {"ifunc half-word", ifunc_source("  bl ifn", "  lis 3, ifn@ha\n", ""), {},
       {"-shared", "--secure-plt"}, 1,
       "%O: in function `caller':\n%O:(.text+0x26): relocation R_PPC_ADDR16_HA for indirect "
       "function ifn unsupported\n%V: final link failed: bad value\n"},
  };
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("profiling") && !have_libc) continue;
    vktest::scratch_dir dir;
    const std::string obj = dir.file("a.o");
    vktest::run_result made;
    if (!c.c_flags.empty()) {
      vktest::write_file(dir.file("a.c"), c.source);
      std::vector<std::string> argv = {"clang", "--target=powerpc-unknown-linux-gnu", "-c",
                                       "-fintegrated-as"};
      argv.insert(argv.end(), c.c_flags.begin(), c.c_flags.end());
      argv.insert(argv.end(), {dir.file("a.c"), "-o", obj});
      made = vktest::run(argv);
    } else {
      made = vktest::run({"llvm-mc", "-triple=powerpc-unknown-linux-gnu", "-filetype=obj", "-o",
                          obj},
                         c.source);
    }
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-m", "elf32ppc"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {obj, "-o", out});
    vktest::run_result l = vktest::vk(args);
    std::string err = c.err;
    for (size_t at = err.find("%O"); at != std::string::npos; at = err.find("%O"))
      err.replace(at, 2, obj);
    for (size_t at = err.find("%V"); at != std::string::npos; at = err.find("%V"))
      err.replace(at, 2, vktest::vk_path());
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.err, err);
    EXPECT_EQ(vktest::absent(out), c.status != 0);
    if (c.name == std::string("profiling") && l.status == 0) {
      // The bss-plt .plt: code the loader writes, in no file bytes.
      vktest::run_result r = vktest::run({"llvm-readelf", "-S", out});
      EXPECT_TRUE(has(r.out, ".plt              NOBITS")) << r.out;
    }
  }
}

}  // namespace
