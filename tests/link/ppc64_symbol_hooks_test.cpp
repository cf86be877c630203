// PowerPC64 symbol hooks seen through vk: ELF ABI version 1 code that
// calls functions by their code entries (".foo", as older compilers wrote
// it) while a shared library defines only the descriptor "foo" (the call
// goes through a PLT stub of the descriptor, which becomes a dynamic
// symbol; run with the packaged glibc loader); and the TOC save site of a
// PLT call whose R_PPC64_TOCSAVE names no symbol.

#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::run_result;

const char kRoot[] = "/usr/powerpc64-linux-gnu";
const char kLoader[] = "/lib64/ld64.so.1";

const char kLibrary[] = "int foo(int x) { return x + 41; }\n";

// The program's own descriptor for _start, and a call to the code entry.
const char kProgram[] = R"(  .section .opd,"aw"
  .align 3
  .globl _start
_start:
  .quad ._start, .TOC.@tocbase, 0
  .text
  .globl ._start
._start:
  li 3, 1
  bl .foo
  nop
  li 0, 1
  sc
)";

TEST(ElfV1DotSymbols, CallToCodeEntryOfSharedLibraryFunction) {
  const vktest::target_abi& abi = vktest::abi_ppc64_elfv1();
  vktest::scratch_dir dir;
  const std::string lib_c = dir.file("lib.c");
  vktest::write_file(lib_c, kLibrary);
  const std::string lib_o = dir.file("lib.o");
  run_result r = vktest::cc(abi, lib_c, lib_o, {"-O2", "-fPIC"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = dir.file("libfoo.so");
  r = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libfoo.so", lib_o, "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prog_o = dir.file("prog.o");
  ASSERT_EQ(vktest::assemble(abi.triple, kProgram, prog_o).status, 0);
  const std::string prog = dir.file("prog");
  r = vktest::link(abi, {"-m", "elf64ppc", "--dynamic-linker", kLoader, prog_o, lib, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // foo is imported; the call reaches its PLT stub and restores r2.
  run_result d = vktest::run({"llvm-readelf", "--dyn-syms", "-r", prog});
  EXPECT_NE(d.out.find("FUNC    GLOBAL DEFAULT   UND foo"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("R_PPC64_JMP_SLOT"), std::string::npos) << d.out;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", prog});
  const size_t start = dis.out.find("<._start>:");
  ASSERT_NE(start, std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("plt_call.foo>\n", start), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("ld 2, 40(1)", start), std::string::npos) << dis.out;

  if (!vktest::can_run(abi) || vktest::absent(std::string(kRoot) + kLoader))
    GTEST_SKIP() << "no ELFv1 loader to run the program with";
  run_result ran = vktest::run_on(abi, prog, {"-L", kRoot, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 42) << ran.err;
}

// A shared library function called from an ELFv2 program.
std::string callee_library(const vktest::scratch_dir& dir, const vktest::target_abi& abi) {
  const std::string lib_o = dir.file("callee.o");
  if (vktest::assemble(abi.triple, R"(  .text
  .globl g
  .type g,@function
g:
  blr
)", lib_o).status != 0)
    return "";
  const std::string lib = dir.file("libg.so");
  return vktest::link(abi, {"-shared", lib_o, "-o", lib}).status == 0 ? lib : "";
}

TEST(Ppc64TocSave, UndefinedSymbolIsReported) {
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string lib = callee_library(dir, abi);
  ASSERT_FALSE(lib.empty());
  // The assembler has no name for R_PPC64_TOCSAVE: an ADDR32 relocation
  // against an undefined symbol is turned into one.
  const std::string obj = dir.file("call.o");
  ASSERT_EQ(vktest::assemble(abi.triple, R"(  .text
  .globl _start
_start:
  bl g
  .reloc ., R_PPC64_ADDR32, nowhere
  nop
  li 0, 1
  sc
)", obj).status, 0);
  vktest::elf_patch p = vktest::elf_patch::load(obj);
  ASSERT_EQ(p.reloc_type(".rela.text", 1), 1u);  // R_PPC64_ADDR32
  p.set_reloc_type(".rela.text", 1, 109);         // R_PPC64_TOCSAVE
  p.save(obj);
  const std::string out = dir.file("prog");
  run_result r = vktest::link(abi, {obj, lib, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(vktest::vk_path() + ": " + obj +
                            ": undefined symbol on R_PPC64_TOCSAVE relocation\n" +
                            vktest::vk_path() + ": can not size stub section: bad value\n",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
