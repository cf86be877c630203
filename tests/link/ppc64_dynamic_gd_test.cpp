// General-dynamic thread-local access across a shared library boundary,
// run under glibc's loader.  The loader's __tls_get_addr allocates the
// library's block through the C library's allocator, so these freestanding
// programs also name libc.so.6 (nothing of it is called directly).  The
// program reaches the library's variable through a DTPMOD64/DTPREL64 pair
// of its own (an executable without a TLS segment of its own keeps its
// general-dynamic sequences), the library its own variables through pairs
// too.  The program's calls of __tls_get_addr go to the loader's
// __tls_get_addr_opt unless --no-tls-get-addr-optimize.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

const char kLib[] = R"(__thread int tv = 5;
__thread int tz;
static __thread int ts = 2;
int get_tv(void) { return tv + tz + ts; }
void set_tz(int v) { tz = v; ts++; }
)";

const char kProg[] = R"(#include "vkrt.h"
int get_tv(void);
void set_tz(int);
extern __thread int tv;
int main(void) {
  set_tz(3);
  tv += 10;
  vk_put_long(get_tv());
  vk_puts("\n");
  return 0;
}
)";

struct gd_case {
  const char* name;
  const target_abi& (*abi)();
  const char* root;
  const char* loader;
};

class Ppc64DynamicGd : public ::testing::TestWithParam<gd_case> {};

TEST_P(Ppc64DynamicGd, LibraryVariableThroughTlsGetAddr) {
  const gd_case& c = GetParam();
  const target_abi& abi = c.abi();
  vktest::scratch_dir dir;
  const std::string lsrc = dir.file("tls.c");
  const std::string psrc = dir.file("prog.c");
  vktest::write_file(lsrc, kLib);
  vktest::write_file(psrc, kProg);
  const std::string lobj = dir.file("tls.o");
  const std::string pobj = dir.file("prog.o");
  ASSERT_EQ(vktest::cc(abi, lsrc, lobj, {"-O1", "-fPIC"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, psrc, pobj, {"-O1", "-fPIC"}).status, 0);
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());

  const std::string lib = dir.file("libgd.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libgd.so", "-o", lib, lobj});
  ASSERT_EQ(l.status, 0) << l.err;

  const std::string libroot = std::string(c.root) + "/lib/";
  if (vktest::absent(libroot + "libc.so.6") || vktest::absent(std::string(c.root) + c.loader))
    GTEST_SKIP() << "the glibc cross run-time of " << c.name << " is not installed";
  // The loader defines __tls_get_addr_opt: by default the program's calls
  // go there through the stub with the fast path for static blocks, and
  // DT_PPC64_OPT tells the loader so; without the optimisation they stay.
  for (const bool optimize : {true, false}) {
    SCOPED_TRACE(optimize ? "optimised" : "--no-tls-get-addr-optimize");
    const std::string prog = dir.file(optimize ? "prog" : "prog-plain");
    std::vector<std::string> args = {"-m", "elf64ppc", "-dynamic-linker", c.loader, "-o", prog, start,
                                     pobj, lib, libroot + "libc.so.6",
                                     libroot + std::string(c.loader).substr(7)};
    if (!optimize) args.push_back("--no-tls-get-addr-optimize");
    l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;

    run_result r = vktest::run({"llvm-readelf", "-r", "-d", prog});
    EXPECT_NE(r.out.find("R_PPC64_DTPMOD64       0000000000000000 tv + 0"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("R_PPC64_DTPREL64       0000000000000000 tv + 0"), std::string::npos);
    EXPECT_EQ(r.out.find(" __tls_get_addr_opt@GLIBC_2.22 + 0") != std::string::npos, optimize)
        << r.out;
    EXPECT_EQ(r.out.find(" __tls_get_addr@GLIBC_") != std::string::npos, !optimize);
    EXPECT_EQ(r.out.find("0x70000003) 0x1\n") != std::string::npos, optimize);
    run_result d = vktest::run({"llvm-objdump", "-d", prog});
    // The stub's fast path: a module id of 0 marks a static block.
    EXPECT_EQ(d.out.find("add 3, 12, 13") != std::string::npos, optimize) << d.out;

    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, prog, {"-L", c.root, "-E", "LD_LIBRARY_PATH=" + dir.path()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "21\n");  // tv 5 + 10, tz 3, ts 2 + 1
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, Ppc64DynamicGd,
    ::testing::Values(gd_case{"le_elfv2", vktest::abi_ppc64le, "/usr/powerpc64le-linux-gnu",
                              "/lib64/ld64.so.2"},
                      gd_case{"be_elfv1", vktest::abi_ppc64_elfv1, "/usr/powerpc64-linux-gnu",
                              "/lib64/ld64.so.1"}),
    [](const ::testing::TestParamInfo<gd_case>& i) { return std::string(i.param.name); });

}  // namespace
