// A program that uses a shared library's data through a weak alias and
// through its strong name: the alias keeps its own dynamic relocations and
// GOT entries when the link settles it onto the strong definition (they
// were moved to the strong name before, leaving the alias's word zero and
// the program crashing).  TOC-based code (.toc words with ADDR64 dynamic
// relocations) and Power10 pc-relative code (GOT entries) both run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

const char kLib[] = R"(int strong_v = 5;
extern int weak_v __attribute__((weak, alias("strong_v")));
void bump(void) { strong_v += 1; }
)";

const char kProg[] = R"(#include "vkrt.h"
extern int weak_v;
extern int strong_v;
void bump(void);
int main(void) {
  bump();
  vk_put_long(weak_v * 100 + strong_v);
  vk_puts("\n");
  return 0;
}
)";

TEST(Ppc64WeakAlias, LibraryDataThroughBothNames) {
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string lsrc = dir.file("lib.c");
  const std::string psrc = dir.file("prog.c");
  vktest::write_file(lsrc, kLib);
  vktest::write_file(psrc, kProg);
  const std::string lobj = dir.file("lib.o");
  ASSERT_EQ(vktest::cc(abi, lsrc, lobj, {"-O1", "-fPIC"}).status, 0);
  const std::string lib = dir.file("libw.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libw.so", "-o", lib, lobj});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());

  struct code_case {
    const char* cpu;
    const char* weak_reloc;  // the program's dynamic relocation for weak_v
  };
  for (const code_case& c : {code_case{"pwr9", "R_PPC64_ADDR64         0000000000000000 weak_v + 0"},
                             code_case{"power10", "R_PPC64_GLOB_DAT       0000000000000000 weak_v + 0"}}) {
    SCOPED_TRACE(c.cpu);
    const std::string pobj = dir.file(std::string("prog-") + c.cpu + ".o");
    ASSERT_EQ(vktest::cc(abi, psrc, pobj, {"-O1", std::string("-mcpu=") + c.cpu}).status, 0);
    const std::string prog = dir.file(std::string("prog-") + c.cpu);
    l = vktest::link(abi, {"-m", "elf64ppc", "-dynamic-linker", "/lib64/ld64.so.2", "-o", prog, start,
                           pobj, lib});
    ASSERT_EQ(l.status, 0) << l.err;
    run_result r = vktest::run({"llvm-readelf", "-r", prog});
    EXPECT_NE(r.out.find(c.weak_reloc), std::string::npos) << r.out;
    if (!vktest::can_run(abi) || vktest::absent("/usr/powerpc64le-linux-gnu/lib64/ld64.so.2")) continue;
    run_result ran = vktest::run_on(abi, prog,
                                    {"-cpu", "power10", "-L", "/usr/powerpc64le-linux-gnu", "-E",
                                     "LD_LIBRARY_PATH=" + dir.path()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "606\n");
  }
}

}  // namespace
