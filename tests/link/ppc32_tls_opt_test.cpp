// Calls of __tls_get_addr in 32-bit PowerPC dynamic links.  When the link
// defines the loader's __tls_get_addr_opt (glibc's ld.so.1 does) and the
// output has the secure-plt layout, the calls go to it through a .glink
// stub that starts with a fast path: a zero module in the argument pair
// means the variable sits in static TLS at the pair's offset from the
// thread pointer, and the stub answers without entering the loader.
// DT_PPC_OPT tells the loader it may fill the pairs that way.  Programs
// use a vk-made library's variable through general-dynamic sequences that
// stay (the executables have no TLS segment of their own, so nothing is
// rewritten) and run under qemu-ppc with the loader of
// libc6-powerpc-cross; --no-tls-get-addr-optimize, bss-plt, links without
// __tls_get_addr_opt and static links keep the plain stub.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_tls_opt/";

const vktest::target_abi& abi_linux32() {
  static const vktest::target_abi abi = [] {
    vktest::target_abi a = vktest::abi_ppc32();
    a.name = "ppc32_linux";
    a.triple = "powerpc-unknown-linux-gnu";
    a.vk_flags = {"-m", "elf32ppc"};
    return a;
  }();
  return abi;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string tool(const std::vector<std::string>& argv) {
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0];
  EXPECT_EQ(r.err, "") << argv.back();
  return r.out;
}

// The instructions of llvm-objdump -d --no-show-raw-insn output as
// (address, text) pairs.
struct insn {
  uint64_t address;
  std::string text;
};

std::vector<insn> instructions(const std::string& code) {
  std::vector<insn> list;
  for (size_t from = 0, to; from < code.size(); from = to + 1) {
    to = code.find('\n', from);
    if (to == std::string::npos) to = code.size();
    const std::string line = code.substr(from, to - from);
    const size_t colon = line.find(":      \t");
    if (colon == std::string::npos || line.empty() || line[0] != ' ') continue;
    std::string text = line.substr(colon + 8);
    for (char& c : text)
      if (c == '\t') c = ' ';
    list.push_back({std::stoull(line.substr(0, colon), nullptr, 16), text});
  }
  return list;
}

// The fast path of the __tls_get_addr_opt stub.
const std::vector<std::string> kFastPath = {
    "lwz 11, 0(3)", "lwz 12, 4(3)", "mr 0, 3",  "cmpwi 11, 0",
    "add 3, 12, 2", "bclr 12, 2",   "mr 3, 0", "nop",
};

// The addresses where the fast path starts.
std::vector<uint64_t> fast_paths(const std::vector<insn>& code) {
  std::vector<uint64_t> at;
  for (size_t i = 0; i + kFastPath.size() + 4 <= code.size(); i++) {
    bool same = true;
    for (size_t k = 0; k < kFastPath.size() && same; k++)
      same = code[i + k].text == kFastPath[k];
    if (!same) continue;
    // The plain stub follows: load the PLT word (lwz from r30, or an
    // lis/addis with an lwz), then mtctr and bctr.
    size_t k = i + kFastPath.size();
    if (code[k].text.starts_with("lis 11, ") || code[k].text.starts_with("addis 11, ")) k++;
    EXPECT_TRUE(code[k].text.starts_with("lwz 11, ")) << code[k].text;
    EXPECT_EQ(code[k + 1].text, "mtctr 11");
    EXPECT_EQ(code[k + 2].text, "bctr");
    at.push_back(code[i].address);
  }
  return at;
}

// How many instructions are "bl" to ADDRESS.
int calls_to(const std::vector<insn>& code, uint64_t address) {
  char want[32];
  snprintf(want, sizeof want, "bl 0x%llx ", static_cast<unsigned long long>(address));
  int n = 0;
  for (const insn& i : code)
    if (i.text.starts_with(want)) n++;
  return n;
}

// The number of __tls_get_addr calls of the -fPIC object OBJECT (their
// R_PPC_PLTREL24 relocations have the addend 0x8000).
int tls_calls_in(const std::string& object) {
  const std::string relocs = tool({"llvm-readelf", "-r", object});
  const std::string call = " R_PPC_PLTREL24         00000000   __tls_get_addr + 8000\n";
  int n = 0;
  for (size_t at = relocs.find(call); at != std::string::npos; at = relocs.find(call, at + 1)) n++;
  return n;
}

// Whether llvm-readelf -r output has a JMP_SLOT record against NAME.
bool has_slot(const std::string& relocs, const std::string& name) {
  return has(relocs, "R_PPC_JMP_SLOT         00000000   " + name + " + 0\n");
}

class Ppc32TlsOpt : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-readelf") ||
        !vktest::have_program("llvm-objdump"))
      GTEST_SKIP() << "clang, llvm-readelf or llvm-objdump not found";
    if (vktest::absent(kSysroot + "/lib/ld.so.1") || vktest::absent(kSysroot + "/lib/libc.so.6"))
      GTEST_SKIP() << "the 32-bit PowerPC loader is not installed";
    vktest::run({"mkdir", "-p", dir.file("lib")});
  }
  std::string compile(const std::string& src, const std::string& out,
                      const std::vector<std::string>& flags) {
    vktest::run_result r = vktest::cc(abi_linux32(), src, dir.file(out), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  std::string link(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-o", dir.file(out)});
    vktest::run_result r = vktest::link(abi_linux32(), all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return dir.file(out);
  }
  // lib/libt.so (the library of the shared-TLS tests) linked against
  // LOADER with FLAGS.
  std::string library(const std::string& loader, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"-shared", "-soname", "libt.so"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {compile("link/ppc32_tls_shared/lib.c", "lib.o",
                                     {"-fPIC", "-msecure-plt", "-O1"}),
                             loader});
    return link(args, "lib/libt.so");
  }
  void run_both_ways(const std::string& program) {
    if (!vktest::can_run(abi_linux32())) return;
    for (const bool now : {false, true}) {
      SCOPED_TRACE(now ? "bind now" : "lazy");
      std::vector<std::string> qemu = {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")};
      if (now) qemu.insert(qemu.end(), {"-E", "LD_BIND_NOW=1"});
      vktest::run_result ran = vktest::run_on(abi_linux32(), program, qemu);
      EXPECT_EQ(ran.status, 34) << ran.err;
      EXPECT_EQ(ran.out, "tls 49\n");
    }
  }
  vktest::scratch_dir dir;
};

struct program_case {
  const char* name;
  std::vector<std::string> flags;
  bool pie;
  bool optimised;  // the calls go to __tls_get_addr_opt's fast-path stub
};

// main has three general-dynamic sequences (lib_tv twice, lib_ie).  With the
// optimisation every call goes to the start of the stub's fast path, the
// PLT slot names __tls_get_addr_opt (its version GLIBC_2.22 is needed
// from ld.so.1), __tls_get_addr leaves the dynamic symbols, and
// DT_PPC_OPT is 1.  A position-independent program gets the stub of its
// .got2 key with the fast path too.  Without the optimisation the plain
// stub and slot of __tls_get_addr stay.  Every program runs.
TEST_F(Ppc32TlsOpt, GeneralDynamicCallsUseTheFastPathStub) {
  // The library's own general- and local-dynamic calls take the fast path
  // as well: its stubs are the position-independent form, one per .got2
  // key, each with the fast path in front.
  const std::string lib = library(kSysroot + "/lib/ld.so.1");
  EXPECT_TRUE(has_slot(tool({"llvm-readelf", "-r", lib}), "__tls_get_addr_opt@GLIBC_2.22"));
  EXPECT_TRUE(has(tool({"llvm-readelf", "-d", lib}), "0x70000001 (PPC_OPT)"));
  const std::vector<insn> lib_code =
      instructions(tool({"llvm-objdump", "-d", "--no-show-raw-insn", lib}));
  int lib_calls = 0;
  for (uint64_t at : fast_paths(lib_code)) lib_calls += calls_to(lib_code, at);
  EXPECT_EQ(lib_calls, tls_calls_in(dir.file("lib.o")));
  EXPECT_GT(lib_calls, 0);
  const std::vector<program_case> cases = {
      {"default", {}, false, true},
      {"PIE", {"-pie", "--secure-plt"}, true, true},
      {"--no-tls-get-addr-optimize", {"--no-tls-get-addr-optimize"}, false, false},
      {"--traditional-format", {"--traditional-format"}, false, false},
      {"--bss-plt", {"--bss-plt"}, false, false},
  };
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  ASSERT_FALSE(start.empty());
  const std::string start_pie =
      compile("link/ppc32_dynamic/start_pie.c", "start_pie.o", {"-fPIC", "-msecure-plt"});
  const std::string main_o =
      compile(kFixtures + "main.c", "main.o", {"-fPIC", "-msecure-plt", "-O1"});
  const int calls = tls_calls_in(main_o);
  EXPECT_EQ(calls, 3);
  int n = 0;
  for (const program_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1", "-rpath-link",
                                      kSysroot + "/lib"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {c.pie ? start_pie : start, main_o, dir.file("lib/libt.so"),
                             kSysroot + "/lib/libc.so.6", kSysroot + "/lib/ld.so.1"});
    const std::string prog = link(args, "prog" + std::to_string(n++));
    const std::string relocs = tool({"llvm-readelf", "-r", prog});
    const std::string dynamic = tool({"llvm-readelf", "-d", prog});
    const std::string dynsyms = tool({"llvm-readelf", "--dyn-syms", prog});
    const std::vector<insn> code =
        instructions(tool({"llvm-objdump", "-d", "--no-show-raw-insn", prog}));
    const std::vector<uint64_t> fast = fast_paths(code);
    EXPECT_EQ(has_slot(relocs, "__tls_get_addr_opt@GLIBC_2.22"), c.optimised) << relocs;
    EXPECT_EQ(has_slot(relocs, "__tls_get_addr@GLIBC_2.3"), !c.optimised) << relocs;
    const size_t opt = dynamic.find("0x70000001 (PPC_OPT)");
    EXPECT_EQ(opt != std::string::npos, c.optimised) << dynamic;
    if (opt != std::string::npos) {
      EXPECT_EQ(dynamic.substr(dynamic.find('\n', opt) - 4, 4), " 0x1") << dynamic;
    }
    EXPECT_EQ(has(dynsyms, " __tls_get_addr@"), !c.optimised) << dynsyms;
    if (c.optimised) {
      EXPECT_TRUE(has(tool({"llvm-readelf", "-V", prog}), "Name: GLIBC_2.22"));
      ASSERT_EQ(fast.size(), 1u);
      EXPECT_EQ(calls_to(code, fast[0]), calls);
    } else {
      EXPECT_TRUE(fast.empty());
    }
    run_both_ways(prog);
  }
}

// A loader without __tls_get_addr_opt (here a stand-in library with only
// __tls_get_addr) turns the optimisation off by itself: the plain stub
// and slot of __tls_get_addr, no DT_PPC_OPT, in the library and in the
// program alike.
TEST_F(Ppc32TlsOpt, LinkWithoutTlsGetAddrOptKeepsThePlainStub) {
  const std::string tga =
      link({"-shared", "-soname", "libtga.so",
            compile(kFixtures + "tga.c", "tga.o", {"-fPIC", "-msecure-plt", "-O1"})},
           "lib/libtga.so");
  const std::string lib = library(tga);
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  ASSERT_FALSE(start.empty());
  const std::string prog =
      link({"-dynamic-linker", "/lib/ld.so.1", start,
            compile(kFixtures + "main.c", "main.o", {"-fPIC", "-msecure-plt", "-O1"}), lib, tga},
           "prog");
  for (const std::string& out : {lib, prog}) {
    SCOPED_TRACE(out);
    const std::string relocs = tool({"llvm-readelf", "-r", out});
    EXPECT_TRUE(has_slot(relocs, "__tls_get_addr")) << relocs;
    EXPECT_FALSE(has(relocs, "__tls_get_addr_opt")) << relocs;
    const std::string dynamic = tool({"llvm-readelf", "-d", out});
    EXPECT_TRUE(has(dynamic, "(PPC_GOT)")) << dynamic;
    EXPECT_FALSE(has(dynamic, "(PPC_OPT)")) << dynamic;
    EXPECT_TRUE(fast_paths(instructions(tool({"llvm-objdump", "-d", "--no-show-raw-insn", out})))
                    .empty());
  }
}

// A static link has no PLT for __tls_get_addr: even when an input defines
// __tls_get_addr_opt (which would end the program with status 97), the
// kept general-dynamic call goes straight to the start file's
// __tls_get_addr, and the output has no dynamic section.
TEST_F(Ppc32TlsOpt, StaticLinkKeepsDirectCalls) {
  vktest::target_abi abi = vktest::abi_ppc32();
  abi.start = "start_ppc32_tls.c";
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  vktest::run_result cm = vktest::cc(abi, kFixtures + "static.c", dir.file("static.o"),
                                     {"-fPIC", "-msecure-plt", "-O1"});
  ASSERT_EQ(cm.status, 0) << cm.err;
  const std::string out = dir.file("sprog");
  vktest::run_result l = vktest::link(
      abi, {"-static", "--no-tls-optimize", start, dir.file("static.o"), "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string code = tool({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  int direct = 0;
  for (const insn& i : instructions(code)) {
    if (!i.text.starts_with("bl ")) continue;
    if (i.text.ends_with(" <__tls_get_addr>")) direct++;
    EXPECT_FALSE(has(i.text, "<__tls_get_addr_opt")) << i.text;
  }
  EXPECT_EQ(direct, 2) << code;  // the two accesses of counter
  EXPECT_TRUE(fast_paths(instructions(code)).empty());
  EXPECT_FALSE(has(tool({"llvm-readelf", "-S", out}), ".dynamic"));
  if (!vktest::can_run(abi)) return;
  vktest::run_result ran = vktest::run_on(abi, out);
  EXPECT_EQ(ran.status, 12) << ran.err;
  EXPECT_EQ(ran.out, "counter 42\n");
}

}  // namespace
