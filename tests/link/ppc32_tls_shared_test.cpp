// Thread-local storage in and against 32-bit PowerPC shared libraries.  A
// library of -fPIC code reaches its variables through general-dynamic,
// local-dynamic and initial-exec sequences whose GOT words the loader
// fills (DTPMOD32, DTPREL32 and TPREL32 records); programs of every code
// model use the library's variables: initial-exec words, general-dynamic
// pairs, or general-dynamic sequences the link rewrites to initial-exec.
// The structure is read back with llvm-readelf and llvm-objdump; the
// programs run under qemu-ppc with the loader of Debian's
// libc6-powerpc-cross, which sets up the thread pointer and provides
// __tls_get_addr.  The library and the programs are linked against that
// loader (ld.so.1) for __tls_get_addr; a program whose libraries need
// ld.so.1 also needs libc.so.6, whose malloc the loader takes over once
// it is a dependency itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_tls_shared/";

// Linux code for the elf32ppc emulation.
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

std::string tool(const std::vector<std::string>& argv) {
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0];
  EXPECT_EQ(r.err, "") << argv.back();
  return r.out;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The lines of llvm-readelf -r output that hold relocation records.
std::vector<std::string> records(const std::string& relocs) {
  std::vector<std::string> lines;
  for (size_t from = 0, to; from < relocs.size(); from = to + 1) {
    to = relocs.find('\n', from);
    if (to == std::string::npos) to = relocs.size();
    const std::string line = relocs.substr(from, to - from);
    if (has(line, " R_PPC_")) lines.push_back(line);
  }
  return lines;
}

// The record line of KIND against NAME ("" for a record without a
// symbol, then the line ends with the addend).
std::string record(const std::string& relocs, const std::string& kind, const std::string& name) {
  for (const std::string& line : records(relocs)) {
    if (!has(line, " " + kind + " ")) continue;
    if (name.empty() ? !has(line, "+") : has(line, "   " + name + " + ")) return line;
  }
  return "";
}

// The number of bl instructions in FUNCTION of llvm-objdump -d output.
int calls_in(const std::string& code, const std::string& function) {
  const size_t from = code.find("<" + function + ">:\n");
  if (from == std::string::npos) return -1;
  const size_t to = code.find("\n\n", from);
  const std::string body = code.substr(from, to == std::string::npos ? to : to - from);
  int n = 0;
  for (size_t at = body.find("\tbl "); at != std::string::npos; at = body.find("\tbl ", at + 1))
    n++;
  return n;
}

std::string disassemble(const std::string& path) {
  return tool({"llvm-objdump", "-d", "--no-show-raw-insn", path});
}

uint64_t offset_of(const std::string& line) { return std::stoull(line.substr(0, 8), nullptr, 16); }

class Ppc32TlsShared : public testing::Test {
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
  // lib/libt.so from lib.c compiled with CFLAGS, linked with FLAGS.
  std::string library(const std::vector<std::string>& cflags,
                      const std::vector<std::string>& flags = {}) {
    const std::string lib = dir.file("lib/libt.so");
    std::vector<std::string> args = {"-shared", "-soname", "libt.so"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {compile(kFixtures + "lib.c", "lib.o", cflags),
                             kSysroot + "/lib/ld.so.1", "-o", lib});
    vktest::run_result r = vktest::link(abi_linux32(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lib;
  }
  // Links START and MAIN against the library into DIR/NAME.
  std::string program(const std::string& name, const std::vector<std::string>& flags,
                      const std::string& start, const std::string& main) {
    const std::string out = dir.file(name);
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1", "-rpath-link",
                                     kSysroot + "/lib"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {start, main, dir.file("lib/libt.so"), kSysroot + "/lib/libc.so.6",
                             kSysroot + "/lib/ld.so.1", "-o", out});
    vktest::run_result r = vktest::link(abi_linux32(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return out;
  }
  // Runs PROGRAM lazily and with LD_BIND_NOW.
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

struct library_case {
  const char* name;
  std::vector<std::string> cflags;
  std::vector<std::string> flags;
  bool symbolic;  // the library's references bind to its own variables
  // The PLT slot of the calls: the loader's __tls_get_addr_opt behind the
  // fast-path stub of secure-plt, __tls_get_addr with bss-plt.
  const char* tls_get_addr;
};

// The library's GOT: a general-dynamic pair for the exported variable
// (DTPMOD32 and DTPREL32 records naming it, or without a symbol and with
// its offset in the TLS segment when the library binds its references
// itself), the link's local-dynamic pair (a DTPMOD32 record without a
// symbol, offset word 0) and an initial-exec word (TPREL32), which makes
// the library need static TLS.  Every record that .rela.dyn has room for
// is written, the sequences keep their __tls_get_addr calls, and a
// program runs against each form of the library.
TEST_F(Ppc32TlsShared, LibraryGotEntriesAreFilledByTheLoader) {
  const std::vector<library_case> cases = {
      {"secure-plt", {"-fPIC", "-msecure-plt", "-O1"}, {}, false,
       "__tls_get_addr_opt@GLIBC_2.22"},
      {"bss-plt", {"-fPIC", "-O1"}, {}, false, "__tls_get_addr@GLIBC_2.3"},
      {"small-model pic", {"-fpic", "-O1"}, {}, false, "__tls_get_addr@GLIBC_2.3"},
      {"-Bsymbolic", {"-fPIC", "-msecure-plt", "-O1"}, {"-Bsymbolic"}, true,
       "__tls_get_addr_opt@GLIBC_2.22"},
  };
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  ASSERT_FALSE(start.empty());
  const std::string main_o = compile(kFixtures + "main.c", "main.o", {"-fno-pic", "-O1"});
  for (const library_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lib = library(c.cflags, c.flags);
    const std::string relocs = tool({"llvm-readelf", "-r", lib});
    const std::string sym = c.symbolic ? "" : "lib_tv";
    const std::string mod = record(relocs, "R_PPC_DTPMOD32", sym);
    const std::string off = c.symbolic ? record(relocs, "R_PPC_DTPREL32", "")
                                       : record(relocs, "R_PPC_DTPREL32", "lib_tv");
    ASSERT_NE(mod, "") << relocs;
    ASSERT_NE(off, "") << relocs;
    EXPECT_EQ(offset_of(off), offset_of(mod) + 4) << relocs;
    const std::string ie = c.symbolic ? record(relocs, "R_PPC_TPREL32", "")
                                      : record(relocs, "R_PPC_TPREL32", "lib_ie");
    ASSERT_NE(ie, "") << relocs;
    if (c.symbolic) {
      // lib_ie is the segment's first word, lib_tv the second.
      EXPECT_TRUE(off.ends_with(" 4")) << off;
      EXPECT_TRUE(ie.ends_with(" 0")) << ie;
    }
    // The local-dynamic pair: a module record of its own.
    int modules = 0;
    for (const std::string& line : records(relocs))
      if (has(line, " R_PPC_DTPMOD32 ")) modules++;
    EXPECT_EQ(modules, 2) << relocs;
    EXPECT_FALSE(has(relocs, "R_PPC_NONE")) << relocs;
    EXPECT_TRUE(has(record(relocs, "R_PPC_JMP_SLOT", c.tls_get_addr), "JMP_SLOT")) << relocs;
    const std::string dyn = tool({"llvm-readelf", "-d", lib});
    EXPECT_TRUE(has(dyn, "(FLAGS)") && has(dyn, "STATIC_TLS")) << dyn;
    // The thread-local dynamic symbols hold offsets in the segment.
    const std::string syms = tool({"llvm-readelf", "--dyn-syms", lib});
    EXPECT_TRUE(has(syms, "00000004     4 TLS     GLOBAL DEFAULT    ") && has(syms, " lib_tv"))
        << syms;
    // A library keeps its sequences: every call of __tls_get_addr stays.
    const std::string object = disassemble(dir.file("lib.o"));
    const std::string code = disassemble(lib);
    EXPECT_EQ(calls_in(code, "lib_sum"), calls_in(object, "lib_sum"));
    EXPECT_EQ(calls_in(code, "lib_bump"), calls_in(object, "lib_bump"));

    const std::string prog = program("prog", {}, start, main_o);
    run_both_ways(prog);
  }
}

struct program_case {
  const char* name;
  std::vector<std::string> cflags;
  std::vector<std::string> flags;
  bool pie;
  std::vector<std::string> kinds;   // dynamic relocations against lib_tv
  bool calls_tls_get_addr;          // general-dynamic sequences kept
  bool rewritten;                   // calls rewritten to "add r3,r3,r2"
};

// A program using the library's variables in every code model: initial-
// exec words (TPREL32), general-dynamic sequences rewritten to initial-
// exec ("lwz" of the GOT word, "add r3,r3,r2" for the call) or kept with
// --no-tls-optimize (a DTPMOD32/DTPREL32 pair and calls through the PLT),
// and local-exec code, whose fields become text relocations.  The
// program's own variable is local-exec throughout.
TEST_F(Ppc32TlsShared, ProgramsUsingALibrarysVariablesRun) {
  library({"-fPIC", "-msecure-plt", "-O1"});
  const std::vector<std::string> pic = {"-fPIC", "-msecure-plt", "-O1"};
  const std::vector<program_case> cases = {
      {"initial-exec", {"-fno-pic", "-O1"}, {}, false, {"R_PPC_TPREL32"}, false, false},
      {"PIE initial-exec",
       {"-fpie", "-msecure-plt", "-O1"},
       {"-pie", "--secure-plt"},
       true,
       {"R_PPC_TPREL32"},
       false,
       false},
      {"general-dynamic to initial-exec", pic, {}, false, {"R_PPC_TPREL32"}, false,
       true},
      {"general-dynamic kept",
       pic,
       {"--no-tls-optimize"},
       false,
       {"R_PPC_DTPMOD32", "R_PPC_DTPREL32"},
       true,
       false},
      {"bss-plt general-dynamic kept",
       {"-fPIC", "-O1"},
       {"--no-tls-optimize"},
       false,
       {"R_PPC_DTPMOD32", "R_PPC_DTPREL32"},
       true,
       false},
      {"PIE general-dynamic to initial-exec",
       pic,
       {"-pie", "--secure-plt"},
       true,
       {"R_PPC_TPREL32"},
       false,
       true},
      {"PIE general-dynamic kept",
       pic,
       {"-pie", "--secure-plt", "--no-tls-optimize"},
       true,
       {"R_PPC_DTPMOD32", "R_PPC_DTPREL32"},
       true,
       false},
      {"local-exec", {"-fno-pic", "-ftls-model=local-exec", "-O1"}, {}, false,
       {"R_PPC_TPREL16_HA", "R_PPC_TPREL16_LO"}, false, false},
  };
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  const std::string start_pie =
      compile("link/ppc32_dynamic/start_pie.c", "start_pie.o", {"-fPIC", "-msecure-plt"});
  ASSERT_FALSE(start.empty());
  int n = 0;
  for (const program_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string main_o = compile(kFixtures + "main.c", "main" + tag + ".o", c.cflags);
    const std::string prog = program("prog" + tag, c.flags, c.pie ? start_pie : start, main_o);
    const std::string relocs = tool({"llvm-readelf", "-r", prog});
    for (const std::string& kind : c.kinds) {
      EXPECT_NE(record(relocs, kind, "lib_tv"), "") << kind << "\n" << relocs;
      EXPECT_NE(record(relocs, kind, "lib_ie"), "") << kind << "\n" << relocs;
    }
    for (const char* kind : {"R_PPC_TPREL32", "R_PPC_DTPMOD32"}) {
      bool expected = false;
      for (const std::string& k : c.kinds) expected = expected || k == kind;
      EXPECT_EQ(has(relocs, kind), expected) << kind << "\n" << relocs;
    }
    // The program's own variable needs no record, and an executable's
    // initial-exec code does not ask for static TLS.
    EXPECT_FALSE(has(relocs, " own ")) << relocs;
    EXPECT_FALSE(has(tool({"llvm-readelf", "-d", prog}), "STATIC_TLS"));
    EXPECT_FALSE(has(relocs, "R_PPC_NONE")) << relocs;
    // Calls that the rewrite removed need no PLT entry either.
    EXPECT_EQ(has(relocs, "__tls_get_addr"), c.calls_tls_get_addr) << relocs;
    // main has five general-dynamic sequences: four rewritten to
    // initial-exec, whose calls became "add r3,r3,r2", and one of the
    // program's own variable, rewritten to local-exec.
    const int calls = calls_in(disassemble(prog), "main");
    const int before = calls_in(disassemble(main_o), "main");
    EXPECT_EQ(calls, c.rewritten ? before - 5 : before);
    run_both_ways(prog);
  }
}

// A __tls_get_addr call without its marker that no argument set-up
// precedes, against the loader's versioned definition, leaves every
// access as it is (the map says so):
// the general-dynamic access to the library's variable keeps its call and
// gets its DTPMOD32/DTPREL32 pair rather than being half rewritten.
TEST_F(Ppc32TlsShared, UnmarkedCallOfTheLoadersTlsGetAddrKeepsEveryAccess) {
  library({"-fPIC", "-msecure-plt", "-O1"});
  vktest::write_file(dir.file("lost.s"),
                     ".text\n.globl _start\n_start:\n  nop\n  bl __tls_get_addr\n"
                     "  addi 3, 30, lib_tv@got@tlsgd\n  b .\n"
                     ".section .tbss,\"awT\",@nobits\n.globl own\nown: .long 0\n");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-linux-gnu", "-filetype=obj",
                         dir.file("lost.s"), "-o", dir.file("lost.o")})
                .status,
            0);
  const std::string out = dir.file("lost");
  vktest::run_result r = vktest::link(
      abi_linux32(), {"-M", "-dynamic-linker", "/lib/ld.so.1", "-rpath-link", kSysroot + "/lib",
                      dir.file("lost.o"), dir.file("lib/libt.so"), kSysroot + "/lib/ld.so.1", "-o",
                      out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, dir.file("lost.o") +
                             ":(.text+0x4) __tls_get_addr lost arg, TLS optimization disabled\n"))
      << r.out;
  const std::string relocs = tool({"llvm-readelf", "-r", out});
  EXPECT_NE(record(relocs, "R_PPC_DTPMOD32", "lib_tv"), "") << relocs;
  EXPECT_NE(record(relocs, "R_PPC_DTPREL32", "lib_tv"), "") << relocs;
  EXPECT_FALSE(has(relocs, "R_PPC_TPREL32")) << relocs;
  EXPECT_EQ(calls_in(disassemble(out), "_start"), 1);
}

// A program whose thread-local variable no input defines fails with the
// undefined-reference message and leaves no output behind.
TEST_F(Ppc32TlsShared, UndefinedVariableFailsTheLink) {
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  const std::string main_o = compile(kFixtures + "undefined.c", "undefined.o", {"-fPIC", "-O1"});
  const std::string out = dir.file("prog");
  vktest::run_result r =
      vktest::link(abi_linux32(), {"-dynamic-linker", "/lib/ld.so.1", start, main_o,
                                   kSysroot + "/lib/ld.so.1", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(vktest::vk_path() + ": " + main_o + ": in function `main':\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "undefined reference to `missing_tv'\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with(vktest::vk_path() + ": final link failed: bad value\n")) << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
