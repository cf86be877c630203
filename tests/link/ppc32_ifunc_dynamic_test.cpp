// An indirect function of a dynamically linked 32-bit program: the call
// goes through its .glink stub and .iplt word, which the glibc loader
// fills from the IRELATIVE record before the program runs.
#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"

namespace {

// Root of the cross-compiled C library. It is the -L prefix for the emulator, so the program's
// interpreter path /lib/ld.so.1 is looked up beneath it.
const std::string kSysroot = "/usr/powerpc-linux-gnu";

// The value 42 set in impl stays in register 3 through main's epilogue and becomes the exit
// status. main stores the link register at 4(1) before it opens a 16-byte frame, so it reloads it
// from 20(1), 16 + 4. resolve builds impl's address from absolute halves, which suits a program
// linked at a fixed address.
const char kIfunc[] =
    "  .text\n"
    "  .globl impl\n  .type impl,@function\nimpl:\n  li 3, 42\n  blr\n"
    "  .type resolve,@function\nresolve:\n  lis 3, impl@ha\n  addi 3, 3, impl@l\n  blr\n"
    "  .globl ifn\n  .type ifn,@gnu_indirect_function\n  .set ifn, resolve\n"
    "  .globl main\n  .type main,@function\nmain:\n"
    "  mflr 0\n  stw 0, 4(1)\n  stwu 1, -16(1)\n  bl ifn\n"
    "  lwz 0, 20(1)\n  addi 1, 1, 16\n  mtlr 0\n  blr\n"
    "  .section .note.GNU-stack,\"\",@progbits\n";

TEST(Ppc32DynamicIfunc, ProgramCallsTheResolvedFunction) {
  if (!vktest::have_program("clang") || !vktest::have_program("llvm-mc") ||
      !vktest::have_program("llvm-readelf") || !vktest::have_program("llvm-objdump"))
    GTEST_SKIP() << "clang or the llvm tools not found";
  vktest::scratch_dir dir;
  vktest::target_abi abi = vktest::abi_ppc32();
  abi.vk_flags = {"-m", "elf32ppc"};
  vktest::run_result r = vktest::run({"llvm-mc", "-triple=powerpc-unknown-linux-gnu",
                                      "-filetype=obj", "-o", dir.file("ifunc.o")},
                                     kIfunc);
  ASSERT_EQ(r.status, 0) << r.err;
  // A library makes the program dynamic.
  vktest::write_file(dir.file("lib.c"), "int lib_value(void) { return 1; }\n");
  // Nothing in the program calls lib_value, so the library brings in no relocation that would
  // upset the size check below.
  r = vktest::cc(abi, dir.file("lib.c"), dir.file("lib.o"), {"-fPIC"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::link(abi, {"-shared", "-soname", "libv.so", dir.file("lib.o"), "-o",
                         dir.file("libv.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prog = dir.file("prog");
  r = vktest::link(abi, {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1",
                         vktest::start_object(dir, abi, {"-fno-pic"}), dir.file("ifunc.o"),
                         dir.file("libv.so"), "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The IRELATIVE record lies inside DT_RELA/DT_RELASZ.
  r = vktest::run({"llvm-readelf", "-d", "-r", prog});
  EXPECT_NE(r.out.find("R_PPC_IRELATIVE"), std::string::npos) << r.out;
  // One Elf32_Rela record is three 4-byte words, 12 bytes, so this size means that the IRELATIVE
  // record is the sole entry of the table.
  EXPECT_NE(r.out.find("(RELASZ)  12 (bytes)"), std::string::npos) << r.out;
  // Without an emulator or the loader the test still passes on the link and relocation checks
  // alone.
  if (!vktest::can_run(abi) || vktest::absent(kSysroot + "/lib/ld.so.1")) return;
  vktest::run_result ran =
      vktest::run_on(abi, prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 42) << ran.err;
}

}  // namespace
