// 32-bit PowerPC programs linked with -m elf32ppc_fbsd and run under
// qemu-ppc: position-dependent, small-model PIC (GOT entries made by the
// link) and large-model PIC (.got2) code; a relocatable link linked again,
// an archive member, a user script, and inputs that must fail cleanly.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "common/e2e.h"

namespace {

using vktest::abi_ppc32;
using vktest::run_result;
using vktest::scratch_dir;

const char kMainC[] = R"(#include "vkrt.h"
extern int counter;
extern long table[];
int add(int);
int pick(int);
const char* name(int);
static int bias = 2;
int (*fp)(int) = add;
int main(void) {
  vk_puts(name(1));
  vk_puts("\n");
  vk_put_long(table[2] + pick(3));
  vk_puts("\n");
  return fp(bias) + counter - 42;
}
)";

const char kLibC[] = R"(int counter = 40;
long table[] = {1, 2, 30};
static const char* names[] = {"zero", "one", "two"};
static int scale(int a) { return a; }
int add(int a) { return counter + scale(a); }
const char* name(int i) { return names[i]; }
int pick(int v) {
  switch (v) {
    case 0: return 11;
    case 1: return 13;
    case 2: return 17;
    case 3: return 12;
    case 4: return 23;
    case 5: return 29;
    default: return -1;
  }
}
)";

struct model_case {
  const char* name;
  const char* model;  // code model flag
  const char* opt;
};

class Ppc32Program : public testing::TestWithParam<model_case> {};

TEST_P(Ppc32Program, RunsAcrossObjects) {
  const model_case& c = GetParam();
  scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(
      dir, abi_ppc32(), {{"main.c", kMainC}, {"lib.c", kLibC}}, {c.model, c.opt}, {});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(r.ran.status, 40) << r.ran.err;
  EXPECT_EQ(r.ran.out, "one\n42\n");
}

INSTANTIATE_TEST_SUITE_P(CodeModels, Ppc32Program,
                         testing::Values(model_case{"static_O0", "-fno-pic", "-O0"},
                                         model_case{"static_O2", "-fno-pic", "-O2"},
                                         model_case{"smallpic_O0", "-fpic", "-O0"},
                                         model_case{"smallpic_O2", "-fpic", "-O2"},
                                         model_case{"bigpic_O0", "-fPIC", "-O0"},
                                         model_case{"bigpic_O2", "-fPIC", "-O2"}),
                         [](const testing::TestParamInfo<model_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(Ppc32Programs, GenericEmulationLinksLinuxObjects) {
  // elf32ppc with objects compiled for powerpc-unknown-linux-gnu: the same
  // program in every code model, the output an "elf32-powerpc" file.
  vktest::target_abi linux_abi = abi_ppc32();
  linux_abi.name = "ppc32linux";
  linux_abi.triple = "powerpc-unknown-linux-gnu";
  linux_abi.vk_flags = {"-m", "elf32ppc"};
  for (const char* model : {"-fno-pic", "-fpic", "-fPIC"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    vktest::program_result r = vktest::build_and_run(
        dir, linux_abi, {{"main.c", kMainC}, {"lib.c", kLibC}}, {model, "-O2"}, {});
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    run_result header = vktest::run({"llvm-readelf", "-h", r.program});
    EXPECT_NE(header.out.find("UNIX - System V"), std::string::npos) << header.out;
    if (!vktest::can_run(linux_abi)) continue;
    EXPECT_EQ(r.ran.status, 40) << r.ran.err;
    EXPECT_EQ(r.ran.out, "one\n42\n");
  }
}

// Compiles main.c and lib.c with FLAGS into DIR; the start file's path
// first.  Empty on a compiler failure.
std::vector<std::string> objects(const scratch_dir& dir, const std::vector<std::string>& flags) {
  const std::string start = vktest::start_object(dir, abi_ppc32());
  if (start.empty()) return {};
  std::vector<std::string> out = {start};
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"main", kMainC}, {"lib", kLibC}}) {
    vktest::write_file(dir.file(name + ".c"), text);
    if (vktest::cc(abi_ppc32(), dir.file(name + ".c"), dir.file(name + ".o"), flags).status != 0)
      return {};
    out.push_back(dir.file(name + ".o"));
  }
  return out;
}

void expect_runs(const std::string& program) {
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  run_result ran = vktest::run_on(abi_ppc32(), program);
  EXPECT_EQ(ran.status, 40) << ran.err;
  EXPECT_EQ(ran.out, "one\n42\n");
}

// Index of output section NAME in llvm-readelf -S output TEXT (-1: none).
int section_index(const std::string& text, const std::string& name) {
  const size_t at = text.find("] " + name + " ");
  if (at == std::string::npos) return -1;
  const size_t open = text.rfind('[', at);
  return std::stoi(text.substr(open + 1, at - open - 1));
}

TEST(Ppc32Programs, PltLayoutChoosesWhereTheGotGoes) {
  // Secure-plt keeps .got in the read-only-after-relocation part before
  // .data; bss-plt and --sdata-got put it after .data, next to .sdata.  The
  // programs run either way.
  scratch_dir dir;
  const std::vector<std::string> o = objects(dir, {"-fpic", "-O2"});
  ASSERT_EQ(o.size(), 3u);
  // An old-style object: a PLT call without the REL16 GOT pointer set-up.
  // (With its stack note: without one the link warns about an executable
  // stack, which is not what this test is about.)
  vktest::write_file(dir.file("old.s"),
                     ".text\n.globl oldcall\noldcall:\n  bl add@plt\n  blr\n"
                     ".section .note.GNU-stack,\"\",@progbits\n");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         dir.file("old.s"), "-o", dir.file("old.o")})
                .status,
            0);
  const std::string old_o = dir.file("old.o");
  const std::string forced = vktest::vk_path() + ": bss-plt forced due to " + old_o + "\n";
  struct layout_case {
    const char* name;
    std::vector<std::string> flags;
    bool with_old;
    bool got_first;
    bool message;
  } cases[] = {
      {"default", {}, false, true, false},
      {"secure", {"--secure-plt"}, false, true, false},
      {"bss", {"--bss-plt"}, false, false, false},
      {"sdata_got", {"--sdata-got"}, false, false, false},
      {"old_object", {}, true, false, false},
      {"old_object_secure", {"--secure-plt"}, true, false, true},
      {"old_object_rwx_warning", {"--warn-rwx-segments"}, true, false, true},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(std::string(c.name) + ".prog");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), o.begin(), o.end());
    if (c.with_old) args.push_back(old_o);
    args.insert(args.end(), {"-o", out});
    run_result r = vktest::link(abi_ppc32(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Asked for, the warning about the bss-plt's writable code follows.
    const std::string rwx =
        c.flags == std::vector<std::string>{"--warn-rwx-segments"}
            ? vktest::vk_path() + ": warning: " + out + " has a LOAD segment with RWX permissions\n"
            : "";
    EXPECT_EQ(r.err, (c.message ? forced : "") + rwx);
    run_result sections = vktest::run({"llvm-readelf", "-S", "-W", out});
    const int got = section_index(sections.out, ".got");
    const int data = section_index(sections.out, ".data");
    ASSERT_GT(got, 0) << sections.out;
    ASSERT_GT(data, 0) << sections.out;
    EXPECT_EQ(got < data, c.got_first) << sections.out;
    expect_runs(out);
  }
}

TEST(Ppc32Programs, LargeGotPutsItsHeaderAtTheBoundary) {
  // 9000 GOT entries: the first 32 KiB of them lie below the header, at
  // negative offsets from _GLOBAL_OFFSET_TABLE_, the rest above it.  The
  // bss-plt header starts with a blrl at 32764; the secure-plt one sits at
  // 32768.
  scratch_dir dir;
  std::string text = ".text\n.globl _start\n_start:\n";
  std::string data = ".data\n";
  for (int i = 0; i < 9000; i++) {
    text += "  lwz 3, v" + std::to_string(i) + "@got(30)\n";
    data += "v" + std::to_string(i) + ": .long " + std::to_string(i) + "\n";
  }
  vktest::write_file(dir.file("big.s"), text + "  blr\n" + data);
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         dir.file("big.s"), "-o", dir.file("big.o")})
                .status,
            0);
  struct got_case {
    const char* plt;
    uint64_t symbol;  // _GLOBAL_OFFSET_TABLE_ - .got start
    uint64_t size;    // .got size
    int below;        // entries at negative offsets
  } cases[] = {
      {"--secure-plt", 32768, 32768 + 12 + (9000 - 8192) * 4, 8192},
      {"--bss-plt", 32768, 32764 + 16 + (9000 - 8191) * 4, 8191},
  };
  for (const got_case& c : cases) {
    SCOPED_TRACE(c.plt);
    const std::string out = dir.file("big");
    run_result r = vktest::link(abi_ppc32(), {c.plt, dir.file("big.o"), "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result sections = vktest::run({"llvm-readelf", "-S", "-s", "-W", out});
    const size_t at = sections.out.find(" .got ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream line(sections.out.substr(at));
    std::string name, type, addr, off, size;
    line >> name >> type >> addr >> off >> size;
    const uint64_t got_addr = std::stoull(addr, nullptr, 16);
    EXPECT_EQ(std::stoull(size, nullptr, 16), c.size);
    const size_t sym = sections.out.find("_GLOBAL_OFFSET_TABLE_");
    ASSERT_NE(sym, std::string::npos);
    const size_t colon = sections.out.rfind(": ", sym);
    EXPECT_EQ(std::stoull(sections.out.substr(colon + 2, 8), nullptr, 16) - got_addr, c.symbol);
    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
    int below = 0;
    for (size_t p = 0; (p = dis.out.find("lwz 3, -", p)) != std::string::npos; p++) below++;
    EXPECT_EQ(below, c.below);
    EXPECT_NE(dis.out.find("lwz 3, -32768(30)"), std::string::npos);
    if (std::string(c.plt) == "--bss-plt") {
      const std::vector<uint8_t> bytes = vktest::read_bytes(out);
      const uint64_t file_off = std::stoull(off, nullptr, 16) + 32764;
      ASSERT_LT(file_off + 4, bytes.size());
      EXPECT_EQ(bytes[file_off], 0x4e);
      EXPECT_EQ(bytes[file_off + 3], 0x21);
    }
  }
}

TEST(Ppc32Programs, ThreadLocalAccessesBecomeLocalExec) {
  // General-dynamic and local-dynamic (-fpic, -fPIC) and initial-exec
  // (position-dependent code reaching a variable of another object)
  // accesses of the executable's own variables are rewritten to
  // thread-pointer offsets.  The program sets up its thread pointer
  // itself: r2 = block + 0x7000, the block holding the 12 bytes of .tdata
  // and a zeroed .tbss.
  const char main_c[] = R"c(#include "vkrt.h"
extern char __tdata_start[];
static char block[64] __attribute__((aligned(16)));
int get(void);
int ld(void);
int main(void) {
  for (int i = 0; i < 12; i++) block[i] = __tdata_start[i];
  __asm__ volatile("addi 2, %0, 0x7000" : : "r"(block) : "memory");
  vk_put_long(get());
  ld();
  return get() + ld();
}
)c";
  const char use_c[] = R"(extern __thread int tv;
extern __thread int te;
static __thread int a = 3;
static __thread int b;
int get(void) { te += 30; return tv + te; }
int ld(void) { b += 4; a += 1; return a + b; }
)";
  const char vars_c[] = "__thread int tv = 5;\n__thread int te = 7;\n";
  // With --no-tls-optimize initial-exec stays: its GOT word holds the
  // thread-pointer offset.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"-fno-pic", {}}, {"-fpic", {}}, {"-fPIC", {}}, {"-fno-pic", {"--no-tls-optimize"}}};
  for (const auto& [model, link_flags] : runs) {
    SCOPED_TRACE(std::string(model) + (link_flags.empty() ? "" : " " + link_flags[0]));
    scratch_dir dir;
    vktest::program_result r = vktest::build_and_run(
        dir, abi_ppc32(), {{"main.c", main_c}, {"use.c", use_c}, {"vars.c", vars_c}},
        {model, "-O2", "-ffreestanding"}, link_flags);
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err, "");
    run_result dis = vktest::run({"llvm-objdump", "-d", r.program});
    EXPECT_EQ(dis.out.find("__tls_get_addr"), std::string::npos);
    if (!vktest::can_run(abi_ppc32())) continue;
    EXPECT_EQ(r.ran.status, 72 + 13) << r.ran.err;
    EXPECT_EQ(r.ran.out, "42");
  }
}

TEST(Ppc32Programs, InputsThisLinkCannotHandleFailTheLink) {
  // Each fails with a message naming the place, status 1 and no output,
  // never an abort: an R_PPC_TLS marker on an instruction without a
  // thread-pointer form, and a call to a local indirect function (which
  // gets no stub, so the call would reach its resolver).
  struct bad_case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"tls_marker",
       ".text\n.globl _start\n_start:\n  lwz 4, x@got@tprel(4)\n"
       "  .reloc ., R_PPC_TLS, x\n  ori 3, 3, 0\n  blr\n"
       ".section .tbss,\"awT\",@nobits\n.globl x\nx: .long 0\n",
       ":(.text+0x4): error: R_PPC_TLS with unexpected instruction 60630000\n"},
      {"local_ifunc",
       ".text\n.globl _start\n_start:\n  bl f\n  blr\n.type f,@gnu_indirect_function\nf:\n  blr\n",
       ":(.text+0x0): unresolvable R_PPC_REL24 relocation against symbol `f'\n"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    vktest::write_file(dir.file("bad.s"), c.text);
    ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                           dir.file("bad.s"), "-o", dir.file("bad.o")})
                  .status,
              0);
    const std::string out = dir.file("bad");
    run_result r = vktest::link(abi_ppc32(), {dir.file("bad.o"), "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("bad.o") + c.message), std::string::npos) << r.err;
    EXPECT_TRUE(vktest::absent(out));
  }
}

TEST(Ppc32Programs, SmallDataIsReachedFromR13) {
  // The link defines _SDA_BASE_ 32 KiB into .sdata; the start file points
  // r13 at it and SDAREL16 fields are offsets from it, for .sdata and
  // .sbss alike.
  const char main_c[] = R"c(#include "vkrt.h"
__attribute__((section(".sdata"))) int small = 30;
__attribute__((section(".sbss"))) int zero;
static int load_small(void) {
  int v;
  __asm__(".reloc .+2, R_PPC_SDAREL16, small\n\tlwz %0, 0(13)" : "=r"(v));
  return v;
}
static void store_zero(int x) {
  __asm__ volatile(".reloc .+2, R_PPC_SDAREL16, zero\n\tstw %0, 0(13)" : : "r"(x) : "memory");
}
int main(void) {
  store_zero(12);
  return load_small() + zero;
}
)c";
  for (const char* model : {"-fno-pic", "-fpic"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    vktest::program_result r =
        vktest::build_and_run(dir, abi_ppc32(), {{"main.c", main_c}}, {model, "-O2"}, {});
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    run_result syms = vktest::run({"llvm-readelf", "-S", "-s", "-W", r.program});
    const size_t sdata = syms.out.find(" .sdata ");
    const size_t base = syms.out.find("_SDA_BASE_");
    ASSERT_NE(sdata, std::string::npos);
    ASSERT_NE(base, std::string::npos);
    std::istringstream sec(syms.out.substr(sdata));
    std::string name, type, addr;
    sec >> name >> type >> addr;
    const size_t colon = syms.out.rfind(": ", base);
    EXPECT_EQ(
        std::stoull(syms.out.substr(colon + 2, 8), nullptr, 16) - std::stoull(addr, nullptr, 16),
        0x8000u);
    if (!vktest::can_run(abi_ppc32())) continue;
    EXPECT_EQ(r.ran.status, 42) << r.ran.err;
  }
}

TEST(Ppc32Programs, IndirectFunctionsGoThroughIpltStubs) {
  // Calls and address references to an indirect function reach a .glink
  // stub that loads its .iplt slot; the slot is filled from the
  // IRELATIVE records between __rela_iplt_start and __rela_iplt_end, which
  // the program applies itself as a C library's start-up would.
  const char main_c[] = R"c(#include "vkrt.h"
struct rela { unsigned offset, info; int addend; };
extern const struct rela __rela_iplt_start[] __attribute__((weak));
extern const struct rela __rela_iplt_end[] __attribute__((weak));
int callf(int);
extern int (*fptr)(int);
int f(int);
int main(void) {
  for (const struct rela* r = __rela_iplt_start; r < __rela_iplt_end; r++)
    *(unsigned*)r->offset = ((unsigned (*)(void))r->addend)();
  vk_put_long(fptr == f);
  return callf(20);
}
)c";
  const char ifunc_c[] = R"(static int impl(int x) { return x + 1; }
static void* resolve(void) { return (void*)impl; }
int f(int) __attribute__((ifunc("resolve")));
int (*fptr)(int) = f;
int callf(int x) { return f(x) + fptr(x); }
)";
  for (const char* model : {"-fno-pic", "-fpic", "-fPIC"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    vktest::program_result r = vktest::build_and_run(
        dir, abi_ppc32(), {{"main.c", main_c}, {"ifunc.c", ifunc_c}}, {model, "-O2"}, {});
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    run_result relocs = vktest::run({"llvm-readelf", "-S", "-r", "-W", r.program});
    EXPECT_EQ(relocs.err, "");
    EXPECT_NE(relocs.out.find("R_PPC_IRELATIVE"), std::string::npos) << relocs.out;
    EXPECT_NE(relocs.out.find(" .iplt "), std::string::npos);
    if (!vktest::can_run(abi_ppc32())) continue;
    EXPECT_EQ(r.ran.status, 42) << r.ran.err;
    EXPECT_EQ(r.ran.out, "1");
  }
  // --emit-stub-syms labels the stub with a local symbol.
  scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(
      dir, abi_ppc32(), {{"main.c", main_c}, {"ifunc.c", ifunc_c}}, {"-O2"}, {"--emit-stub-syms"});
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  run_result nm = vktest::run({"llvm-nm", r.program});
  EXPECT_NE(nm.out.find(" t 00000000.plt_call32.f\n"), std::string::npos) << nm.out;
  if (vktest::can_run(abi_ppc32())) {
    EXPECT_EQ(r.ran.status, 42);
  }
}

TEST(Ppc32Programs, EveryScriptVariantLinksARunningProgram) {
  // The built-in script of each layout option places the GOT pair and the
  // PLT pair where the program still runs; -z relro -z now gives a
  // GNU_RELRO segment over .got.
  scratch_dir dir;
  const std::vector<std::string> o = objects(dir, {"-fpic", "-O2"});
  ASSERT_EQ(o.size(), 3u);
  struct variant_case {
    const char* name;
    std::vector<std::string> flags;
    bool relro;
  } cases[] = {
      {"default", {}, false},
      {"nocombreloc", {"-z", "nocombreloc"}, false},
      {"separate_code", {"-z", "separate-code"}, false},
      {"relro_now", {"-z", "relro", "-z", "now"}, true},
      {"separate_relro_now", {"-z", "separate-code", "-z", "relro", "-z", "now"}, true},
      {"rosegment", {"-z", "separate-code", "--rosegment"}, false},
      {"bss_plt_relro_now", {"--bss-plt", "-z", "relro", "-z", "now"}, true},
      {"omagic", {"-N"}, false},
      {"nmagic", {"-n"}, false},
  };
  for (const variant_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(std::string(c.name) + ".prog");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), o.begin(), o.end());
    args.insert(args.end(), {"-o", out});
    run_result r = vktest::link(abi_ppc32(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result headers = vktest::run({"llvm-readelf", "-l", "-W", out});
    EXPECT_EQ(headers.err, "");
    EXPECT_EQ(headers.out.find("GNU_RELRO") != std::string::npos, c.relro) << headers.out;
    expect_runs(out);
  }
}

TEST(Ppc32Programs, TlsCallWithoutItsMarkerKeepsEveryAccess) {
  // A __tls_get_addr call without the R_PPC_TLSGD marker and without an
  // argument set-up just before it cannot be rewritten, so no access is: the map says so
  // and the general-dynamic access keeps its call and gets its GOT pair
  // (module 1, offset) instead of being half rewritten.
  scratch_dir dir;
  vktest::write_file(dir.file("lost.s"),
                     ".text\n.globl _start\n_start:\n  nop\n  bl __tls_get_addr\n"
                     "  addi 3, 30, x@got@tlsgd\n  blr\n.globl __tls_get_addr\n__tls_get_addr:\n  blr\n"
                     ".section .tbss,\"awT\",@nobits\n.globl x\nx: .long 0\n");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         dir.file("lost.s"), "-o", dir.file("lost.o")})
                .status,
            0);
  run_result r = vktest::link(abi_ppc32(), {"-M", dir.file("lost.o"), "-o", dir.file("lost")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(dir.file("lost.o") +
                       ":(.text+0x4) __tls_get_addr lost arg, TLS optimization disabled\n"),
            std::string::npos)
      << r.out;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", dir.file("lost")});
  EXPECT_NE(dis.out.find("bl 0x"), std::string::npos) << dis.out;
  EXPECT_EQ(dis.out.find("addis 3, 2"), std::string::npos) << dis.out;
}

TEST(Ppc32Programs, OldStylePicObjectGetsTheBssPltGot) {
  // An object that finds its GOT by calling the blrl before
  // _GLOBAL_OFFSET_TABLE_ (Linux -fpic code, here without any PLT call)
  // makes the link bss-plt, also beside secure-plt code of another object.
  const char lib_c[] = R"(int counter = 40;
static const char* names[] = {"zero", "one", "two"};
const char* name(int i) { return names[i]; }
int get_counter(void) { return counter; }
)";
  const char main_c[] = R"(#include "vkrt.h"
const char* name(int);
int get_counter(void);
int main(void) {
  vk_puts(name(1));
  return get_counter() + 2;
}
)";
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi_ppc32());
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("lib.c"), lib_c);
  vktest::write_file(dir.file("main.c"), main_c);
  vktest::target_abi linux_abi = abi_ppc32();
  linux_abi.triple = "powerpc-unknown-linux-gnu";
  ASSERT_EQ(vktest::cc(linux_abi, dir.file("lib.c"), dir.file("lib.o"), {"-fpic", "-O2"}).status,
            0);
  ASSERT_EQ(
      vktest::cc(abi_ppc32(), dir.file("main.c"), dir.file("main.o"), {"-fpic", "-O2"}).status, 0);
  for (const char* plt : {"", "--secure-plt"}) {
    SCOPED_TRACE(plt);
    std::vector<std::string> args;
    if (*plt != '\0') args.push_back(plt);
    args.insert(args.end(), {start, dir.file("main.o"), dir.file("lib.o"), "-o", dir.file("prog")});
    run_result r = vktest::link(abi_ppc32(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, *plt == '\0' ? std::string()
                                  : vktest::vk_path() + ": bss-plt forced due to " +
                                        dir.file("lib.o") + "\n");
    if (!vktest::can_run(abi_ppc32())) continue;
    run_result ran = vktest::run_on(abi_ppc32(), dir.file("prog"));
    EXPECT_EQ(ran.status, 42) << ran.err;
    EXPECT_EQ(ran.out, "one");
  }
}

TEST(Ppc32Programs, LittleEndianGotWordsHoldAddresses) {
  // No qemu runs 32-bit little-endian programs: the GOT of a -fpic link
  // with -EL holds the addresses of the variables in the output's byte
  // order, and the bss-plt header's blrl too.
  vktest::target_abi le = abi_ppc32();
  le.triple = "powerpcle-unknown-linux-gnu";
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, le);
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("main.c"), kMainC);
  vktest::write_file(dir.file("lib.c"), kLibC);
  ASSERT_EQ(vktest::cc(le, dir.file("main.c"), dir.file("main.o"), {"-fpic", "-O2"}).status, 0);
  ASSERT_EQ(vktest::cc(le, dir.file("lib.c"), dir.file("lib.o"), {"-fpic", "-O2"}).status, 0);
  const std::string out = dir.file("prog");
  run_result r = vktest::link(
      le, {"-m", "elf32ppc", "-EL", start, dir.file("main.o"), dir.file("lib.o"), "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  run_result header = vktest::run({"llvm-readelf", "-h", out});
  EXPECT_NE(header.out.find("little endian"), std::string::npos);
  run_result nm = vktest::run({"llvm-nm", out});
  const size_t at = nm.out.find(" D counter\n");
  ASSERT_NE(at, std::string::npos) << nm.out;
  const uint32_t counter = static_cast<uint32_t>(std::stoul(nm.out.substr(at - 8, 8), nullptr, 16));
  run_result got = vktest::run({"llvm-objdump", "-s", "-j", ".got", out});
  char le_word[9];
  snprintf(le_word, sizeof le_word, "%02x%02x%02x%02x", counter & 0xff, (counter >> 8) & 0xff,
           (counter >> 16) & 0xff, counter >> 24);
  EXPECT_NE(got.out.find(le_word), std::string::npos) << got.out << le_word;
  EXPECT_NE(got.out.find("2100804e"), std::string::npos) << got.out;
}

TEST(Ppc32Programs, RelocatableLinkThenFinalLink) {
  // The GOT and PLT-call relocations of PIC code survive -r and get their
  // entries in the final link.
  for (const char* model : {"-fpic", "-fPIC", "-fno-pic"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    const std::vector<std::string> o = objects(dir, {model, "-O2"});
    ASSERT_EQ(o.size(), 3u);
    run_result r = vktest::link(abi_ppc32(), {"-r", o[1], o[2], "-o", dir.file("both.o")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = vktest::link(abi_ppc32(), {o[0], dir.file("both.o"), "-o", dir.file("prog")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_runs(dir.file("prog"));
  }
}

TEST(Ppc32Programs, ArchiveMemberIsTaken) {
  scratch_dir dir;
  const std::vector<std::string> o = objects(dir, {"-fpic", "-O2"});
  ASSERT_EQ(o.size(), 3u);
  const std::string lib = dir.file("liblib.a");
  ASSERT_EQ(vktest::run({"llvm-ar", "rcs", lib, o[2]}).status, 0);
  run_result r =
      vktest::link(abi_ppc32(), {o[0], o[1], "-L", dir.path(), "-llib", "-o", dir.file("prog")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_runs(dir.file("prog"));
}

TEST(Ppc32Programs, UserScriptPlacesTheGot) {
  scratch_dir dir;
  const std::vector<std::string> o = objects(dir, {"-fpic", "-O2"});
  ASSERT_EQ(o.size(), 3u);
  vktest::write_file(dir.file("prog.ld"), R"(ENTRY(_start)
SECTIONS
{
  . = 0x10000000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x10000);
  .data : { *(.data .data.*) *(.got2) }
  .got : { *(.got) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
)");
  run_result r = vktest::link(
      abi_ppc32(), {"-T", dir.file("prog.ld"), o[0], o[1], o[2], "-o", dir.file("prog")});
  ASSERT_EQ(r.status, 0) << r.err;
  run_result sections = vktest::run({"llvm-readelf", "-S", "-s", dir.file("prog")});
  EXPECT_NE(sections.out.find(" .got "), std::string::npos) << sections.out;
  EXPECT_NE(sections.out.find("_GLOBAL_OFFSET_TABLE_"), std::string::npos);
  EXPECT_EQ(sections.err, "");
  expect_runs(dir.file("prog"));
}

TEST(Ppc32Programs, BadInputsFailCleanly) {
  scratch_dir dir;
  const std::vector<std::string> o = objects(dir, {"-fpic", "-O2"});
  ASSERT_EQ(o.size(), 3u);
  // An undefined function and an undefined variable reached through the GOT.
  vktest::write_file(dir.file("undef.c"),
                     "extern int missing_var; int missing_fn(void);\n"
                     "int use(void) { return missing_fn() + missing_var; }\n");
  ASSERT_EQ(vktest::cc(abi_ppc32(), dir.file("undef.c"), dir.file("undef.o"), {"-fpic"}).status, 0);
  const std::string out = dir.file("prog");
  run_result r = vktest::link(abi_ppc32(), {o[0], o[1], o[2], dir.file("undef.o"), "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("undefined reference to `missing_fn'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("undefined reference to `missing_var'"), std::string::npos) << r.err;
  EXPECT_TRUE(vktest::absent(out));

  // A truncated object and one whose section table lies past its end.
  std::vector<uint8_t> bytes = vktest::read_bytes(o[2]);
  ASSERT_GT(bytes.size(), 0x40u);
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
  vktest::write_bytes(dir.file("cut.o"), cut);
  std::vector<uint8_t> far = bytes;
  far[0x20] = 0x7f;  // e_shoff, big-endian
  vktest::write_bytes(dir.file("far.o"), far);
  // A relocation whose symbol index lies past the symbol table (the
  // relocation scan sees it first).
  run_result sections = vktest::run({"llvm-readelf", "-S", "-W", o[2]});
  const size_t rela = sections.out.find(" .rela.text ");
  ASSERT_NE(rela, std::string::npos);
  std::istringstream line(sections.out.substr(rela));
  std::string name, type, addr, off;
  line >> name >> type >> addr >> off;
  std::vector<uint8_t> badsym = bytes;
  const size_t info = std::stoul(off, nullptr, 16) + 4;
  ASSERT_LT(info + 3, badsym.size());
  badsym[info] = badsym[info + 1] = badsym[info + 2] = 0x7f;
  vktest::write_bytes(dir.file("badsym.o"), badsym);
  for (const char* bad : {"cut.o", "far.o", "badsym.o"}) {
    SCOPED_TRACE(bad);
    r = vktest::link(abi_ppc32(), {o[0], o[1], dir.file(bad), "-o", out});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err, "");
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace
