// 32-bit PowerPC shared libraries and programs against them, in both PLT
// layouts: a secure-plt .plt of words with .glink call stubs and a
// lazy-resolution block, and a bss-plt .plt that the run-time loader
// fills with code.  The structure is read back with llvm-readelf; the
// programs run under qemu-ppc with the loader of Debian's
// libc6-powerpc-cross, lazily and with LD_BIND_NOW, calling into the
// library, back into the program through a function pointer, and reading
// a copied variable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_dynamic/";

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

std::string readelf(const std::vector<std::string>& args, const std::string& path) {
  std::vector<std::string> argv = {"llvm-readelf"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << path;
  return r.out;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The header line of section NAME in llvm-readelf -S output.
std::string section_line(const std::string& sections, const std::string& name) {
  const size_t at = sections.find(" " + name + " ");
  if (at == std::string::npos) return "";
  const size_t end = sections.find('\n', at);
  return sections.substr(at, end - at);
}

class Ppc32Dynamic : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "clang or llvm-readelf not found";
  }
  std::string compile(const std::string& src, const std::string& out,
                      const std::vector<std::string>& flags) {
    vktest::run_result r = vktest::cc(abi_linux32(), kFixtures + src, dir.file(out), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  vktest::scratch_dir dir;
};

struct layout_case {
  const char* name;
  std::vector<std::string> lib_cflags;  // -msecure-plt code has secure-plt calls
  std::vector<std::string> prog_flags;  // PLT choice of the program
  bool secure_lib;
  bool secure_prog;
  const char* data_reloc;  // how the library reaches its variable
};

// Both layouts end to end, a bss-plt program against a secure-plt library
// (each output has its own PLT), and a library of -fpic code.
TEST_F(Ppc32Dynamic, LibrariesAndProgramsInBothLayoutsRun) {
  const std::vector<layout_case> cases = {
      {"secure", {"-fPIC", "-msecure-plt"}, {"--secure-plt"}, true, true, "R_PPC_ADDR32"},
      {"bss", {"-fPIC"}, {}, false, false, "R_PPC_ADDR32"},
      {"bss program, secure library", {"-fPIC", "-msecure-plt"}, {"--bss-plt"}, true, false,
       "R_PPC_ADDR32"},
      // -fpic code reaches data through GOT entries and the bss-plt GOT
      // header's blrl.
      {"small-model pic", {"-fpic"}, {}, false, false, "R_PPC_GLOB_DAT"},
  };
  const bool can_run =
      vktest::can_run(abi_linux32()) && !vktest::absent(kSysroot + "/lib/ld.so.1");
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::run({"rm", "-rf", dir.file("lib")});
    vktest::run({"mkdir", "-p", dir.file("lib")});
    const std::string lib_o = compile("lib.c", "lib.o", c.lib_cflags);
    const std::string helper_o = compile("helper.c", "helper.o", c.lib_cflags);
    const std::string lib = dir.file("lib/libd.so");
    vktest::run_result r = vktest::link(
        abi_linux32(), {"-shared", "-soname", "libd.so", lib_o, helper_o, "-o", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The library calls its own exported helper through its PLT.
    std::string relocs = readelf({"-r"}, lib);
    EXPECT_TRUE(has(relocs, "R_PPC_JMP_SLOT") && has(relocs, "helper")) << relocs;
    EXPECT_TRUE(has(relocs, std::string(c.data_reloc) + " ") && has(relocs, "counter")) << relocs;
    std::string dyn = readelf({"-d"}, lib);
    std::string sections = readelf({"-S"}, lib);
    EXPECT_TRUE(has(dyn, "(PLTGOT)") && has(dyn, "(JMPREL)") && has(dyn, "(PLTRELSZ)")) << dyn;
    EXPECT_EQ(has(dyn, "(PPC_GOT)"), c.secure_lib) << dyn;
    EXPECT_EQ(has(section_line(sections, ".plt"), "NOBITS"), !c.secure_lib) << sections;
    EXPECT_EQ(has(section_line(sections, ".plt"), "WAX"), !c.secure_lib) << sections;

    const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
    ASSERT_FALSE(start.empty());
    const std::string main_o = compile("main.c", "main.o", {"-fno-pic", "-O1"});
    const std::string prog = dir.file("prog");
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1"};
    args.insert(args.end(), c.prog_flags.begin(), c.prog_flags.end());
    args.insert(args.end(), {start, main_o, lib, "-o", prog});
    r = vktest::link(abi_linux32(), args);
    ASSERT_EQ(r.status, 0) << r.err;

    relocs = readelf({"-r"}, prog);
    EXPECT_TRUE(has(relocs, "R_PPC_COPY") && has(relocs, "counter")) << relocs;
    EXPECT_TRUE(has(relocs, "lib_call") && has(relocs, "lib_add")) << relocs;
    dyn = readelf({"-d"}, prog);
    EXPECT_TRUE(has(dyn, "Shared library: [libd.so]")) << dyn;
    EXPECT_TRUE(has(dyn, "(DEBUG)")) << dyn;
    EXPECT_EQ(has(dyn, "(PPC_GOT)"), c.secure_prog) << dyn;
    sections = readelf({"-S"}, prog);
    EXPECT_EQ(has(section_line(sections, ".plt"), "NOBITS"), !c.secure_prog) << sections;
    // The function whose address the program takes lives at its stub
    // (or slot): its dynamic symbol is undefined with that address.
    const std::string syms = readelf({"--dyn-syms"}, prog);
    std::string line;
    for (size_t from = 0, to; from < syms.size(); from = to + 1) {
      to = syms.find('\n', from);
      if (to == std::string::npos) to = syms.size();
      if (to - from >= 8 && syms.compare(to - 8, 8, " lib_add") == 0)
        line = syms.substr(from, to - from);
    }
    EXPECT_TRUE(has(line, "UND")) << syms;
    EXPECT_FALSE(has(line, " 00000000 ")) << syms;
    readelf({"-a", "--dyn-syms"}, prog);  // reads the whole file without a warning

    if (!can_run) continue;
    for (const bool now : {false, true}) {
      SCOPED_TRACE(now ? "bind now" : "lazy");
      std::vector<std::string> qemu = {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")};
      if (now) qemu.insert(qemu.end(), {"-E", "LD_BIND_NOW=1"});
      vktest::run_result ran = vktest::run_on(abi_linux32(), prog, qemu);
      EXPECT_EQ(ran.status, 49) << ran.err;
      EXPECT_EQ(ran.out, "dyn ok\n");
    }
  }
}

// A PIE of -fPIC -msecure-plt code: its .got2 words are RELATIVE and
// symbolic relocations, its calls go through PIC stubs keyed by .got2.
TEST_F(Ppc32Dynamic, PieAgainstTheLibraryRuns) {
  const std::vector<std::string> pic = {"-fPIC", "-msecure-plt", "-O1"};
  vktest::run({"mkdir", "-p", dir.file("lib")});
  const std::string lib = dir.file("lib/libd.so");
  vktest::run_result r = vktest::link(
      abi_linux32(), {"-shared", "-soname", "libd.so", compile("lib.c", "lib.o", pic),
                      compile("helper.c", "helper.o", pic), "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prog = dir.file("pie");
  r = vktest::link(abi_linux32(),
                   {"-pie", "--secure-plt", "-dynamic-linker", "/lib/ld.so.1",
                    compile("start_pie.c", "start.o", pic), compile("main.c", "main.o", pic), lib,
                    "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string relocs = readelf({"-r"}, prog);
  EXPECT_TRUE(has(relocs, "R_PPC_RELATIVE")) << relocs;
  EXPECT_TRUE(has(relocs, "R_PPC_ADDR32           00000000   counter")) << relocs;
  EXPECT_TRUE(has(relocs, "R_PPC_JMP_SLOT         00000000   lib_call")) << relocs;
  const std::string dyn = readelf({"-d"}, prog);
  EXPECT_TRUE(has(dyn, "(FLAGS_1)") && has(dyn, "PIE") && has(dyn, "(PPC_GOT)")) << dyn;
  EXPECT_FALSE(has(dyn, "(TEXTREL)")) << dyn;
  if (!vktest::can_run(abi_linux32()) || vktest::absent(kSysroot + "/lib/ld.so.1")) return;
  vktest::run_result ran = vktest::run_on(
      abi_linux32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
  EXPECT_EQ(ran.status, 49) << ran.err;
  EXPECT_EQ(ran.out, "dyn ok\n");
}

struct fixup_case {
  const char* name;
  std::vector<std::string> flags;
  int status;                // of the link
  std::string err;           // after the object's name
  const char* dynamic_kind;  // how the program reaches the variable
};

// A protected variable of a library cannot be copied into the program:
// the program's lis/@l pairs are edited to load its address from the GOT
// (the fix-up area sits at the end of the section, also when relaxation
// is asked for), or with --no-pic-fixup left to text relocations.
TEST_F(Ppc32Dynamic, ProtectedVariableOfALibrary) {
  const std::vector<std::string> pic = {"-fPIC", "-msecure-plt", "-O1"};
  vktest::run({"mkdir", "-p", dir.file("lib")});
  const std::string lib = dir.file("lib/libp.so");
  vktest::run_result r = vktest::link(
      abi_linux32(),
      {"-shared", "-soname", "libp.so", compile("protected_lib.c", "p.o", pic), "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
  const std::string main_o = compile("protected_main.c", "main.o", {"-fno-pic", "-O1"});
  const std::vector<fixup_case> cases = {
      {"fix-up", {}, 0, "", "R_PPC_GLOB_DAT"},
      {"text relocations", {"--no-pic-fixup"}, 0, "", "R_PPC_ADDR16_HA"},
      {"fix-up with --relax", {"--relax"}, 0, "", "R_PPC_GLOB_DAT"},
  };
  for (const fixup_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = dir.file("prog" + (c.flags.empty() ? std::string() : c.flags[0]));
    std::vector<std::string> args = {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {start, main_o, lib, "-o", prog});
    r = vktest::link(abi_linux32(), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, main_o + c.err + vktest::vk_path() + ": final link failed: bad value\n");
      EXPECT_TRUE(vktest::absent(prog));
      continue;
    }
    const std::string relocs = readelf({"-r"}, prog);
    EXPECT_FALSE(has(relocs, "R_PPC_COPY")) << relocs;
    EXPECT_TRUE(has(relocs, std::string(c.dynamic_kind) + "        00000000   pvar") ||
                has(relocs, std::string(c.dynamic_kind) + "         00000000   pvar"))
        << relocs;
    EXPECT_EQ(has(readelf({"-d"}, prog), "(TEXTREL)"),
              std::string(c.dynamic_kind) == "R_PPC_ADDR16_HA");
    if (!vktest::can_run(abi_linux32()) || vktest::absent(kSysroot + "/lib/ld.so.1")) continue;
    vktest::run_result ran = vktest::run_on(
        abi_linux32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 42) << ran.err;
    EXPECT_EQ(ran.out, "fixup ok\n");
  }
}

// The .glink of a secure-plt library ends with the branch table and the
// 64-byte lazy-resolution block; each .plt word starts out pointing at
// its branch-table word; the stubs carry symbols.
TEST_F(Ppc32Dynamic, SecurePltWordsPointIntoTheBranchTable) {
  const std::string lib_o = compile("lib.c", "lib.o", {"-fPIC", "-msecure-plt"});
  const std::string helper_o = compile("helper.c", "helper.o", {"-fPIC", "-msecure-plt"});
  const std::string lib = dir.file("libd.so");
  vktest::run_result r =
      vktest::link(abi_linux32(), {"-shared", lib_o, helper_o, "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dump = readelf({"-x", ".plt", "-x", ".got"}, lib);
  // One JMP_SLOT: .plt holds one word, the address of the branch table.
  const size_t plt = dump.find("Hex dump of section '.plt'");
  ASSERT_NE(plt, std::string::npos) << dump;
  const std::string plt_line = dump.substr(dump.find("0x", plt), 30);
  std::string word = plt_line.substr(plt_line.find(' ') + 1, 8);
  const unsigned long target = std::stoul(word, nullptr, 16);
  // The word lies in .text (where the script puts .glink), 64 bytes
  // before the end of the lazy-resolution block.
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", "--start-address=" +
                                      std::to_string(target), "--stop-address=" +
                                      std::to_string(target + 64), lib});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(has(d.out, "bcl 20, 31")) << d.out;
  EXPECT_TRUE(has(d.out, "bctr")) << d.out;
  // A PIC output names its stubs by the caller's .got2 key.
  const std::string syms = readelf({"-s"}, lib);
  EXPECT_TRUE(has(syms, " 00008000.got2.plt_pic32.helper")) << syms;
  EXPECT_TRUE(has(syms, " __glink_PLTresolve")) << syms;
  // The GOT header's first word is the address of .dynamic.
  const std::string sections = readelf({"-S"}, lib);
  const std::string dynline = section_line(sections, ".dynamic");
  ASSERT_FALSE(dynline.empty());
  const size_t got = dump.find("Hex dump of section '.got'");
  ASSERT_NE(got, std::string::npos);
  const std::string got_line = dump.substr(dump.find("0x", got), 30);
  word = got_line.substr(got_line.find(' ') + 1, 8);
  EXPECT_TRUE(has(dynline, word)) << dynline << " / " << got_line;
}

// Position-dependent code cannot go into a shared library: each
// relocation is named, the link fails and leaves no output.
TEST_F(Ppc32Dynamic, AbsoluteAddressInSharedLibraryFails) {
  if (!vktest::have_program("llvm-mc")) GTEST_SKIP() << "llvm-mc not found";
  const std::string obj = dir.file("np.o");
  vktest::run_result a = vktest::assemble(
      "powerpc-unknown-linux-gnu",
      ".text\n.globl f\n.type f,@function\nf: lis 3,local@ha\naddi 3,3,local@l\nblr\n"
      ".data\nlocal: .long 0\n",
      obj);
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string out = dir.file("np.so");
  vktest::run_result r = vktest::link(abi_linux32(), {"-shared", obj, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, obj + ": in function `f':\n" + obj +
                       ":(.text+0x2): relocation R_PPC_ADDR16_HA against `.data' cannot be used "
                       "when making a position-independent output\n" +
                       obj +
                       ":(.text+0x6): relocation R_PPC_ADDR16_LO against `.data' cannot be used "
                       "when making a position-independent output\n" +
                       vktest::vk_path() + ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
