// PowerPC64 shared libraries and dynamically linked programs made by vk,
// run with the glibc run-time loader of the Debian cross packages (the
// programs stay freestanding: only the loader is used).  The library has a
// SONAME, two symbol versions with everything else local, hidden and
// protected symbols and indirect functions; programs call into it lazily
// through the PLT, it calls back into them, and they use its data through
// a copy relocation and through the GOT, as executables and as PIEs, with
// and without -z now / -z relro; a non-PIC program's absolute address of a
// library function (its global entry stub) is the address the library
// sees; the program has an indirect function of its own.  Little-endian programs are ELFv2,
// big-endian ones ELFv1 (function descriptors), as the packaged loaders are.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

const char kLoaderRootLE[] = "/usr/powerpc64le-linux-gnu";
const char kLoaderLE[] = "/lib64/ld64.so.2";

// The ABIs whose glibc loader is packaged: little-endian ELFv2
// (libc6-ppc64el-cross) and big-endian ELFv1 (libc6-ppc64-cross).
struct loader_abi {
  const char* name;
  const target_abi& (*abi)();
  const char* root;
  const char* loader;
  const char* package;
};
const loader_abi kLE{"le_elfv2", vktest::abi_ppc64le, kLoaderRootLE, kLoaderLE,
                     "libc6-ppc64el-cross"};
const loader_abi kBE{"be_elfv1", vktest::abi_ppc64_elfv1, "/usr/powerpc64-linux-gnu",
                     "/lib64/ld64.so.1", "libc6-ppc64-cross"};

const char kExpected[] =
    "func 1009\nfunc 1012\ncalls 2\ndata 84\ntable 46\nprotected 106\nv2 107\npick 61\n"
    "via pointer 1003\nweak -1\n";

bool have_loader(const target_abi& abi, const char* root, const char* loader) {
  return vktest::can_run(abi) && !vktest::absent(std::string(root) + loader);
}

run_result readelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"llvm-readelf"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vktest::run(argv);
}

// Builds libvkd.so from the fixture into DIR; the path, or "" after a
// reported failure.
std::string make_library(const vktest::scratch_dir& dir, const target_abi& abi) {
  const std::string obj = dir.file("lib.o");
  run_result c = vktest::cc(abi, "link/ppc64_dynamic/lib.c", obj, {"-O1", "-fPIC"});
  if (c.status != 0) {
    ADD_FAILURE() << c.err;
    return "";
  }
  const std::string lib = dir.file("libvkd.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libvkd.so",
                                    "--version-script",
                                    vktest::fixture("link/ppc64_dynamic/lib.map"), "-o", lib,
                                    obj});
  if (l.status != 0 || !l.err.empty()) {
    ADD_FAILURE() << l.err;
    return "";
  }
  return lib;
}

// Both byte orders of ELFv2 (the big-endian one has no packaged loader to
// run with).
class Ppc64DynamicLibrary : public testing::TestWithParam<target_abi> {};

TEST_P(Ppc64DynamicLibrary, DynamicSectionSymbolsAndVersions) {
  vktest::scratch_dir dir;
  const std::string lib = make_library(dir, GetParam());
  if (lib.empty()) return;
  run_result r = readelf({"-d", "-r", "--dyn-syms", "-V", "-h", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& o = r.out;
  EXPECT_NE(o.find("DYN (Shared object file)"), std::string::npos);
  EXPECT_NE(o.find("Library soname: [libvkd.so]"), std::string::npos);
  for (const char* tag : {"(PLTGOT)", "(PLTRELSZ)", "(JMPREL)", "(PPC64_GLINK)", "(RELA)",
                          "(RELASZ)", "(VERDEF)", "(VERSYM)"})
    EXPECT_NE(o.find(tag), std::string::npos) << tag;
  EXPECT_EQ(o.find("(DEBUG)"), std::string::npos);
  EXPECT_EQ(o.find("(TEXTREL)"), std::string::npos);
  // Exported with their versions; hidden and version-script locals are not.
  EXPECT_NE(o.find("lib_func@@VK_1.0"), std::string::npos);
  EXPECT_NE(o.find("lib_v2@@VK_2.0"), std::string::npos);
  EXPECT_NE(o.find("PROTECTED"), std::string::npos);
  EXPECT_NE(o.find("IFUNC   GLOBAL DEFAULT"), std::string::npos);
  EXPECT_EQ(o.find("lib_hidden"), std::string::npos);
  EXPECT_EQ(o.find("lib_internal"), std::string::npos);
  EXPECT_EQ(o.find("lib_pick_local"), std::string::npos);
  EXPECT_NE(o.find("Name: VK_2.0"), std::string::npos);
  EXPECT_NE(o.find("Parent 1: VK_1.0"), std::string::npos);
  // The call back into the program is a lazy PLT slot; the data pointer
  // and GOT words of preemptible data name their symbols; the local
  // indirect function is resolved through IRELATIVE.
  EXPECT_NE(o.find("R_PPC64_JMP_SLOT       0000000000000000 prog_callback + 0"),
            std::string::npos);
  EXPECT_NE(o.find("R_PPC64_ADDR64"), std::string::npos);
  EXPECT_NE(o.find("lib_data@@VK_1.0 + 0"), std::string::npos);
  EXPECT_NE(o.find("R_PPC64_IRELATIVE"), std::string::npos);

  // DT_PPC64_GLINK points 32 bytes before the first lazy entry, which
  // branches back to the resolver.
  run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", lib});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("<__glink_PLTresolve>:"), std::string::npos);
  EXPECT_NE(d.out.find("plt_call.prog_callback>:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ElfV2, Ppc64DynamicLibrary, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& i) {
                           return std::string(i.param.name);
                         });

struct program_case {
  const char* name;
  std::vector<std::string> cflags;
  std::vector<std::string> link_flags;
  std::vector<std::string> expect;  // in llvm-readelf -d -r -l
  std::vector<std::string> refuse;
};
void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const loader_abi& l, std::ostream* os) { *os << l.name; }

class Ppc64DynamicProgram
    : public testing::TestWithParam<std::tuple<loader_abi, program_case>> {};

TEST_P(Ppc64DynamicProgram, RunsWithTheLibrary) {
  const auto& [la, c] = GetParam();
  const target_abi& abi = la.abi();
  vktest::scratch_dir dir;
  const std::string lib = make_library(dir, abi);
  if (lib.empty()) return;
  const bool pie = c.link_flags.size() > 0 && c.link_flags[0] == "-pie";
  std::vector<std::string> pic = {pie ? "-fPIE" : "-fno-pic"};
  const std::string start = vktest::start_object(dir, abi, pic);
  ASSERT_FALSE(start.empty());
  const std::string obj = dir.file("prog.o");
  std::vector<std::string> cflags = {"-O1"};
  cflags.insert(cflags.end(), c.cflags.begin(), c.cflags.end());
  run_result cc = vktest::cc(abi, "link/ppc64_dynamic/prog.c", obj, cflags);
  ASSERT_EQ(cc.status, 0) << cc.err;

  const std::string prog = dir.file("prog");
  std::vector<std::string> args = {"-m", "elf64ppc", "-dynamic-linker", la.loader};
  args.insert(args.end(), c.link_flags.begin(), c.link_flags.end());
  args.insert(args.end(), {"-o", prog, start, obj, lib});
  run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  run_result r = readelf({"-d", "-r", "-l", "--dyn-syms", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("Requesting program interpreter: ") + la.loader),
            std::string::npos);
  EXPECT_NE(r.out.find("Shared library: [libvkd.so]"), std::string::npos);
  EXPECT_NE(r.out.find("(DEBUG)"), std::string::npos);
  EXPECT_NE(r.out.find("R_PPC64_JMP_SLOT"), std::string::npos);
  EXPECT_NE(r.out.find("lib_func@VK_1.0 + 0"), std::string::npos);
  // The program's own callback is exported for the library.
  EXPECT_NE(r.out.find("prog_callback"), std::string::npos);
  for (const std::string& s : c.expect) EXPECT_NE(r.out.find(s), std::string::npos) << s;
  for (const std::string& s : c.refuse) EXPECT_EQ(r.out.find(s), std::string::npos) << s;

  if (!have_loader(abi, la.root, la.loader))
    GTEST_SKIP() << abi.qemu << " or the loader of " << la.package << " missing";
  run_result ran =
      vktest::run_on(abi, prog, {"-L", la.root, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, kExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, Ppc64DynamicProgram,
    testing::Combine(testing::Values(kLE, kBE), testing::Values(
        // The table is reached TOC-relative: a copy in .dynbss, which the
        // library then uses too.
        program_case{"exec_copy",
                     {"-fno-pic", "-DVK_COPY_RELOC"},
                     {},
                     {"R_PPC64_COPY", "lib_table@VK_1.0"},
                     {"(BIND_NOW)", "GNU_RELRO", "(TEXTREL)"}},
        program_case{"exec_now_relro",
                     {"-fno-pic", "-DVK_COPY_RELOC"},
                     {"-z", "now", "-z", "relro"},
                     {"R_PPC64_COPY", "BIND_NOW", "GNU_RELRO"},
                     {"(TEXTREL)"}},
        // Position-independent: the program's own pointer needs a relative
        // relocation; the library's data is used through .toc words.
        program_case{"pie",
                     {"-fPIE"},
                     {"-pie"},
                     {"FLAGS_1", "PIE", "R_PPC64_RELATIVE", "(RELACOUNT)", "R_PPC64_ADDR64"},
                     {"R_PPC64_COPY", "(TEXTREL)"}},
        program_case{"pie_now_relro",
                     {"-fPIE"},
                     {"-pie", "-z", "now", "-z", "relro"},
                     {"BIND_NOW", "GNU_RELRO", "R_PPC64_RELATIVE"},
                     {"R_PPC64_COPY"}})),
    [](const testing::TestParamInfo<std::tuple<loader_abi, program_case>>& i) {
      return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

// A position-independent output's data pointers are relocated by the
// loader, not fixed at link-time addresses.
TEST(Ppc64DynamicOutputs, PointersInPieAndSharedGetDynamicRelocations) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string src = dir.file("p.c");
  vktest::write_file(src,
                     "static int x = 7;\nint y = 9;\nint* px = &x;\nint* py = &y;\n"
                     "int f(void) { return *px + *py; }\n");
  const std::string obj = dir.file("p.o");
  ASSERT_EQ(vktest::cc(abi, src, obj, {"-O1", "-fPIC"}).status, 0);
  struct out_case {
    const char* flag;
    const char* want;
  };
  // Without -dynamic-linker (the elf64ppc emulation names none) a PIE
  // keeps the port's own interpreter name.
  for (const out_case& oc : {out_case{"-shared", "R_PPC64_ADDR64"},
                             out_case{"-pie", "Requesting program interpreter: /usr/lib/ld.so.1"}}) {
    const std::string out = dir.file(std::string("out") + oc.flag);
    run_result l = vktest::link(abi, {"-m", "elf64ppc", oc.flag, "-e", "f", "-o", out, obj});
    ASSERT_EQ(l.status, 0) << oc.flag << l.err;
    run_result r = readelf({"-r", "-d", "-l", out});
    // x: relative; y: preemptible in the library (symbolic), relative in
    // the PIE.
    EXPECT_NE(r.out.find("R_PPC64_RELATIVE"), std::string::npos) << oc.flag;
    EXPECT_NE(r.out.find("(RELACOUNT)"), std::string::npos) << oc.flag;
    if (oc.want != nullptr) {
      EXPECT_NE(r.out.find(oc.want), std::string::npos) << oc.flag;
    }
  }
}

// A call through a PLT stub must leave room for the TOC restore.
TEST(Ppc64DynamicOutputs, PltCallWithoutNopFails) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string s = dir.file("c.s");
  vktest::write_file(s,
                     ".abiversion 2\n.text\n.globl f\n.type f,@function\nf:\n"
                     "  addis 2,12,.TOC.-f@ha\n  addi 2,2,.TOC.-f@l\n"
                     "  .localentry f,.-f\n"
                     "  mflr 0\n  std 0,16(1)\n  stdu 1,-32(1)\n"
                     "  bl elsewhere\n  addi 1,1,32\n  blr\n");
  const std::string obj = dir.file("c.o");
  run_result a = vktest::run({"llvm-mc", "-triple=powerpc64le-unknown-freebsd15.1",
                              "-filetype=obj", "-o", obj, s});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string out = dir.file("libc.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", out, obj});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("call to `elsewhere' lacks nop, can't restore toc; (plt call stub)"),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace

namespace {

// Each ELFv1 function descriptor of a library holds two words the loader
// relocates: the code address and the TOC pointer (an R_PPC64_TOC without
// symbol).  Neither may be left as a blank relocation.
TEST(Ppc64DynamicElfV1, DescriptorsGetBothWordsRelocated) {
  vktest::scratch_dir dir;
  const std::string lib = make_library(dir, vktest::abi_ppc64_elfv1());
  if (lib.empty()) return;
  run_result r = readelf({"-S", "-r", "-W", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t opd = r.out.find(" .opd ");
  ASSERT_NE(opd, std::string::npos) << r.out;
  // Name, type, address, offset, size.
  std::istringstream line(r.out.substr(opd));
  std::string name, type, addr, off, size;
  line >> name >> type >> addr >> off >> size;
  const uint64_t descriptors = std::stoull(size, nullptr, 16) / 24;
  ASSERT_GT(descriptors, 0u);
  uint64_t relative = 0;
  for (size_t at = r.out.find("R_PPC64_RELATIVE"); at != std::string::npos;
       at = r.out.find("R_PPC64_RELATIVE", at + 1))
    relative++;
  EXPECT_GE(relative, 2 * descriptors);
  EXPECT_EQ(r.out.find("R_PPC64_NONE"), std::string::npos);
}

}  // namespace

namespace {

// A word of code relocated against a preemptible symbol makes the library
// a DT_TEXTREL one; a relocation the loader does not apply fails the link.
TEST(Ppc64DynamicOutputs, TextRelocationsAndRelocationsTheLoaderRefuses) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string s = dir.file("t.s");
  vktest::write_file(s,
                     ".abiversion 2\n.text\n.globl f\nf: blr\n.p2align 3\n.quad x\n"
                     ".data\n.globl x\nx: .quad 0\n.p2align 3\n"
                     "y: .reloc ., R_PPC64_ADDR16_HIGHA, x\n.quad 0\n");
  const std::string obj = dir.file("t.o");
  run_result a = vktest::run({"llvm-mc", "-triple=powerpc64le-unknown-freebsd15.1",
                              "-filetype=obj", "-o", obj, s});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string lib = dir.file("libt.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", lib, obj});
  ASSERT_EQ(l.status, 0) << l.err;
  run_result r = readelf({"-d", "-r", lib});
  EXPECT_NE(r.out.find("(TEXTREL)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("R_PPC64_ADDR16_HIGHA"), std::string::npos) << r.out;

  // No tool writes R_PPC64_D34 on data: the HIGHA relocation (111, with x
  // as symbol 3) becomes one (128).
  std::vector<uint8_t> bytes = vktest::read_bytes(obj);
  const uint8_t info[] = {111, 0, 0, 0, 3, 0, 0, 0};
  size_t at = 0;
  while (at + sizeof info <= bytes.size() && memcmp(&bytes[at], info, sizeof info) != 0) at++;
  ASSERT_LT(at + sizeof info, bytes.size());
  bytes[at] = 128;
  const std::string patched = dir.file("d34.o");
  vktest::write_bytes(patched, bytes);
  const std::string out = dir.file("libd34.so");
  run_result bad = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", out, patched});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("d34.o: R_PPC64_D34 against x is not supported by torva as a dynamic "
                         "relocation"),
            std::string::npos)
      << bad.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace

namespace {

const char kTlsLib[] = R"(__thread int tv = 5;
__thread int tz;
#ifdef LOCAL_TLS
static __thread int ts = 2;
#define TS ts
#else
#define TS 3
#endif
int get_tv(void) { return tv + tz + TS; }
void set_tz(int v) {
  tz = v;
#ifdef LOCAL_TLS
  ts++;
#endif
}
)";
const char kTlsProg[] = R"(#include "vkrt.h"
int get_tv(void);
void set_tz(int);
int main(void) { set_tz(3); vk_put_long(get_tv()); vk_puts("\n"); return 0; }
)";

// Thread-local data of a library: initial-exec accesses leave TPREL64
// words (with and without symbol) for the loader, which places the
// library's block in the static TLS area; general-dynamic ones leave
// DTPMOD64/DTPREL64 pairs and a PLT call of __tls_get_addr.
TEST(Ppc64DynamicTls, LibraryThreadLocals) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string src = dir.file("tls.c");
  vktest::write_file(src, kTlsLib);
  const std::string ie = dir.file("ie.o");
  const std::string gd = dir.file("gd.o");
  ASSERT_EQ(vktest::cc(abi, src, ie,
                       {"-O1", "-fPIC", "-ftls-model=initial-exec", "-DLOCAL_TLS"}).status,
            0);
  ASSERT_EQ(vktest::cc(abi, src, gd, {"-O1", "-fPIC"}).status, 0);

  const std::string gd_lib = dir.file("libgd.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", gd_lib, gd});
  ASSERT_EQ(l.status, 0) << l.err;
  run_result r = readelf({"-r", "-d", gd_lib});
  EXPECT_NE(r.out.find("R_PPC64_DTPMOD64       0000000000000000 tv + 0"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("R_PPC64_DTPREL64       0000000000000000 tv + 0"), std::string::npos);
  EXPECT_NE(r.out.find("R_PPC64_JMP_SLOT       0000000000000000 __tls_get_addr + 0"),
            std::string::npos);
  EXPECT_EQ(r.out.find("STATIC_TLS"), std::string::npos);

  const std::string lib = dir.file("libtls.so");
  l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libtls.so", "-o", lib, ie});
  ASSERT_EQ(l.status, 0) << l.err;
  r = readelf({"-r", "-d", lib});
  EXPECT_NE(r.out.find("STATIC_TLS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("R_PPC64_TPREL64        0000000000000000 tv + 0"), std::string::npos);
  EXPECT_NE(r.out.find("0000000000000049 R_PPC64_TPREL64"), std::string::npos);  // ts

  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string psrc = dir.file("prog.c");
  vktest::write_file(psrc, kTlsProg);
  const std::string pobj = dir.file("prog.o");
  ASSERT_EQ(vktest::cc(abi, psrc, pobj, {"-O1"}).status, 0);
  const std::string prog = dir.file("prog");
  l = vktest::link(abi, {"-m", "elf64ppc", "-dynamic-linker", kLoaderLE, "-o", prog, start, pobj,
                         lib});
  ASSERT_EQ(l.status, 0) << l.err;
  if (!have_loader(abi, kLoaderRootLE, kLoaderLE))
    GTEST_SKIP() << "qemu-ppc64le or the ppc64el loader missing";
  run_result ran =
      vktest::run_on(abi, prog, {"-L", kLoaderRootLE, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "11\n");
}

}  // namespace
