// PowerPC64 dynamic sizing read back from the output: the dynamic
// relocations against local symbols of several sections of one input (as
// written, packed, and with some of their sections collected), and the
// global entry stubs of an executable that takes the addresses of a
// library's functions, with their symbols, run under the loader; and the
// undefined symbols that become dynamic symbols.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

class Ppc64DynamicSizing : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf") ||
        !vktest::have_program("llvm-nm"))
      GTEST_SKIP() << "llvm tools not found";
  }
  vktest::scratch_dir dir;
};

// Relocation lines of llvm-readelf -r of PATH naming TYPE.
int count_relocs(const std::string& text, const std::string& type) {
  int n = 0;
  for (size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + 1)) {
    const char after = at + type.size() < text.size() ? text[at + type.size()] : ' ';
    if (after == ' ' || after == '\t') n++;
  }
  return n;
}

// The size of section NAME of PATH (llvm-readelf -S), or -1.
long section_size(const std::string& path, const std::string& name) {
  auto r = vktest::run({"llvm-readelf", "-S", "--wide", path});
  const std::regex line("\\] " + std::regex_replace(name, std::regex("\\."), "\\.") +
                        " +[A-Z_]+ +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) ");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) return -1;
  return std::stol(m[1].str(), nullptr, 16);
}

// Three data sections whose words point at each other's local symbols:
// the counts of each relocation are kept with the section of the symbol,
// which the scan meets out of the sections' order (.data.c first, its
// symbols in .data.a and .data.b).  One word is not aligned, so it cannot
// be packed.  .data.c is referenced from nowhere.
constexpr const char* kLocalWords =
    ".section .data.c,\"aw\",@progbits\n.p2align 3\n"
    "lc: .quad la\n.quad lb+8\n"
    ".section .data.a,\"aw\",@progbits\n.p2align 3\n"
    "la: .quad lb\n.byte 0\n.quad la\n"
    ".section .data.b,\"aw\",@progbits\n.p2align 3\n"
    "lb: .quad 1\n.quad lb\n"
    ".section .text.f,\"ax\",@progbits\n.globl f\n.type f,@function\n"
    "f: addis 3, 2, keep@toc@ha\naddi 3, 3, keep@toc@l\nblr\n"
    ".section .data.keep,\"aw\",@progbits\n.p2align 3\n"
    "keep: .quad la\n";

TEST_F(Ppc64DynamicSizing, LocalDynamicRelocationsOfSeveralSections) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string obj = dir.file(std::string(abi.name) + "-words.o");
    auto a = vktest::assemble(abi.triple, kLocalWords, obj);
    ASSERT_EQ(a.status, 0) << a.err;
    struct want_case {
      std::vector<std::string> flags;
      int relative;  // all of them, packed or not
      long rela_size;
      bool relr;
    } cases[] = {
        {{}, 6, 6 * 24, false},
        // Packed: all but the unaligned word go to .relr.dyn.
        {{"-z", "pack-relative-relocs"}, 6, 24, true},
        // Collected: .data.c (two of the words) goes.
        {{"--gc-sections", "--entry=f"}, 4, 4 * 24, false},
    };
    for (const want_case& c : cases) {
      SCOPED_TRACE(c.flags.empty() ? "plain" : c.flags[0]);
      const std::string out = dir.file(std::string(abi.name) + "-lib.so");
      std::vector<std::string> args = {"-shared", obj};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.insert(args.end(), {"-o", out});
      auto r = vktest::link(abi, args);
      ASSERT_EQ(r.status, 0) << r.err;
      auto rel = vktest::run({"llvm-readelf", "-r", out});
      ASSERT_EQ(rel.status, 0) << rel.err;
      EXPECT_EQ(count_relocs(rel.out, "R_PPC64_RELATIVE"), c.relative) << rel.out;
      EXPECT_EQ(count_relocs(rel.out, "R_PPC64_NONE"), 0) << rel.out;
      // Sized exactly: no room left over in the section.
      EXPECT_EQ(section_size(out, ".rela.dyn"), c.rela_size);
      EXPECT_EQ(section_size(out, ".relr.dyn") > 0, c.relr);
    }
  }
}

// The summed size of PATH's RELA sections (llvm-readelf -S).
long rela_bytes(const std::string& path) {
  auto r = vktest::run({"llvm-readelf", "-S", "--wide", path});
  const std::regex line("\\] [^ ]+ +RELA +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) ");
  long total = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    total += std::stol((*it)[1].str(), nullptr, 16);
  return total;
}

// Words against a global in more differently named data sections than
// there are shared relocation sections to remember: without combined
// relocations each name has its own .rela section, and every one of them
// is still sized for exactly its words.
TEST_F(Ppc64DynamicSizing, GlobalDynamicRelocationsOfManySections) {
  std::string text = ".globl g\n.data\n.p2align 3\ng: .quad 0\n";
  constexpr int kSections = 24;
  for (int i = 0; i < kSections; i++)
    text += ".section .data.s" + std::to_string(i) +
            ",\"aw\",@progbits\n.p2align 3\n.quad g\n.quad g+8\n";
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string obj = dir.file(std::string(abi.name) + "-many.o");
    auto a = vktest::assemble(abi.triple, text, obj);
    ASSERT_EQ(a.status, 0) << a.err;
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{}, std::vector<std::string>{"-z", "nocombreloc"}}) {
      SCOPED_TRACE(flags.empty() ? "combreloc" : "nocombreloc");
      const std::string out = dir.file(std::string(abi.name) + "-many.so");
      std::vector<std::string> args = {"-shared", obj};
      args.insert(args.end(), flags.begin(), flags.end());
      args.insert(args.end(), {"-o", out});
      auto r = vktest::link(abi, args);
      ASSERT_EQ(r.status, 0) << r.err;
      auto rel = vktest::run({"llvm-readelf", "-r", out});
      ASSERT_EQ(rel.status, 0) << rel.err;
      EXPECT_EQ(count_relocs(rel.out, "R_PPC64_ADDR64"), 2 * kSections) << rel.out;
      EXPECT_EQ(count_relocs(rel.out, "R_PPC64_NONE"), 0) << rel.out;
      EXPECT_EQ(rela_bytes(out), 2 * kSections * 24);
    }
  }
}

constexpr const char* kLibC =
    "int f0(int x) { return x + 1; }\n"
    "int f1(int x) { return x + 2; }\n"
    "int f2(int x) { return x + 3; }\n"
    "typedef int (*fn)(int);\n"
    "fn lib_ptr(int i) { return i == 0 ? f0 : i == 1 ? f1 : f2; }\n";

// The executable's code takes the addresses of the library's functions as
// absolute values: each is the address of a global entry stub, which the
// library must see too (the functions' dynamic symbols have the stubs'
// addresses).
constexpr const char* kPointersS =
    ".text\n.globl exe_ptr\n.type exe_ptr,@function\n"
    "exe_ptr:\ncmpdi 3, 0\nbeq 1f\ncmpdi 3, 1\nbeq 2f\n"
    "lis 3, f2@ha\naddi 3, 3, f2@l\nblr\n"
    "1:\nlis 3, f0@ha\naddi 3, 3, f0@l\nblr\n"
    "2:\nlis 3, f1@ha\naddi 3, 3, f1@l\nblr\n";

constexpr const char* kMainC =
    "#include \"vkrt.h\"\n"
    "typedef int (*fn)(int);\n"
    "fn lib_ptr(int), exe_ptr(int);\n"
    "int main(void) {\n"
    "  int bad = 0;\n"
    "  for (int i = 0; i < 3; i++) {\n"
    "    if (exe_ptr(i) != lib_ptr(i)) bad |= 1 << i;\n"
    "    if (exe_ptr(i)(1) != 2 + i) bad |= 8 << i;\n"
    "  }\n"
    "  vk_puts(bad ? \"bad\\n\" : \"ok\\n\");\n"
    "  return bad;\n"
    "}\n";

TEST_F(Ppc64DynamicSizing, GlobalEntryStubsOfLibraryFunctions) {
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  const std::string scripts = std::string(VK_BINARY_DIR) + "/vkscripts/elf64ppc.";
  vktest::write_file(dir.file("lib.c"), kLibC);
  vktest::write_file(dir.file("main.c"), kMainC);
  auto c = vktest::cc(abi, dir.file("lib.c"), dir.file("lib.o"), {"-O2", "-fPIC"});
  ASSERT_EQ(c.status, 0) << c.err;
  c = vktest::cc(abi, dir.file("main.c"), dir.file("main.o"), {"-O2", "-fno-pic"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string lib = dir.file("libg.so");
  auto r = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-T", scripts + "xs", "-soname",
                              "libg.so", dir.file("lib.o"), "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  auto a = vktest::assemble(abi.triple, kPointersS, dir.file("ptr.o"));
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string prog = dir.file("prog");
  for (const char* stub_syms : {"--emit-stub-syms", "--no-emit-stub-syms"}) {
    SCOPED_TRACE(stub_syms);
    r = vktest::link(abi, {"-m", "elf64ppc", "-no-pie", "-T", scripts + "x", stub_syms,
                           "-dynamic-linker", "/lib64/ld64.so.2", start, dir.file("main.o"), dir.file("ptr.o"), lib,
                           "-o", prog});
    ASSERT_EQ(r.status, 0) << r.err;
    // A stub symbol per function whose address is taken, on the address
    // the function's dynamic symbol has.
    auto nm = vktest::run({"llvm-nm", prog});
    auto dyn = vktest::run({"llvm-readelf", "--dyn-syms", prog});
    ASSERT_EQ(nm.status, 0) << nm.err;
    for (const char* f : {"f0", "f1", "f2"}) {
      SCOPED_TRACE(f);
      std::smatch stub, defined;
      const bool has_stub = std::regex_search(
          nm.out, stub, std::regex("([0-9a-f]+) t [0-9a-f]{8}\\.global_entry\\." + std::string(f) + "\n"));
      ASSERT_TRUE(std::regex_search(
          dyn.out, defined, std::regex("([0-9a-f]{16}) +0 FUNC +GLOBAL +DEFAULT +UND " + std::string(f) + "\n")))
          << dyn.out;
      EXPECT_NE(defined[1].str(), std::string(16, '0'));
      EXPECT_EQ(has_stub, stub_syms[2] == 'e') << nm.out;
      if (has_stub) {
        EXPECT_EQ(stub[1].str(), defined[1].str());
      }
    }
    EXPECT_EQ(nm.out.find("global_entry.lib_ptr"), std::string::npos);
    const std::string sysroot = "/usr/powerpc64le-linux-gnu";
    if (!vktest::can_run(abi) || vktest::absent(sysroot + "/lib/ld64.so.2")) continue;
    auto run = vktest::run_on(abi, prog, {"-L", sysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n");
  }
}

// Undefined symbols reached through address words and GOT loads.  In a
// library a strong one always becomes a dynamic symbol with its
// relocations; a weak one (in a library or a position-independent
// executable) only while undefined weak symbols stay dynamic, and then the
// sizing itself makes it dynamic (otherwise its words and GOT entry hold
// 0); a hidden weak one never.  The order of .dynsym follows the order in
// which the symbols were made dynamic (the GOT entries' symbols first).
constexpr const char* kUndefinedWeak =
    ".weak w\n.weak wh\n.hidden wh\n"
    ".data\n.p2align 3\n.quad w\n.quad wh\n.quad d\n.globl d\nd: .quad 0\n"
    ".text\n.globl f\n.type f,@function\n"
    "f: addis 3, 2, w@got@ha\nld 3, w@got@l(3)\n";
constexpr const char* kUndefinedStrong =
    ".data\n.p2align 3\n.quad u\n"
    ".text\naddis 3, 2, u2@got@ha\nld 3, u2@got@l(3)\nblr\n";

TEST_F(Ppc64DynamicSizing, UndefinedSymbolsMadeDynamic) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string weak = dir.file(std::string(abi.name) + "-weak.o");
    const std::string strong = dir.file(std::string(abi.name) + "-strong.o");
    auto a = vktest::assemble(abi.triple, kUndefinedWeak, weak);
    ASSERT_EQ(a.status, 0) << a.err;
    a = vktest::assemble(abi.triple, kUndefinedStrong, strong);
    ASSERT_EQ(a.status, 0) << a.err;
    struct want_case {
      std::vector<std::string> flags;
      const char* dynsyms;  // the names of .dynsym's global entries, in order
      const char* relocs;   // the type and symbol of each .rela.dyn record, in order
    } cases[] = {
        {{"-shared", strong}, "f u2 w d u",
         "GLOB_DAT w, ADDR64 w, GLOB_DAT u2, ADDR64 d, ADDR64 u, "},
        {{"-shared", strong, "-z", "dynamic-undefined-weak"}, "f u2 w d u",
         "GLOB_DAT w, ADDR64 w, GLOB_DAT u2, ADDR64 d, ADDR64 u, "},
        {{"-shared", strong, "-z", "nodynamic-undefined-weak"}, "f u2 d u",
         "GLOB_DAT u2, ADDR64 d, ADDR64 u, "},
        {{"-pie", "--entry=f"}, "w", "RELATIVE, GLOB_DAT w, ADDR64 w, "},
        {{"-pie", "--entry=f", "-z", "nodynamic-undefined-weak"}, "", "RELATIVE, "},
    };
    for (const want_case& c : cases) {
      std::string trace;
      for (const std::string& f : c.flags) trace += f + " ";
      SCOPED_TRACE(trace);
      const std::string out = dir.file(std::string(abi.name) + "-undef.out");
      std::vector<std::string> args = {weak};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.insert(args.end(), {"-o", out});
      auto r = vktest::link(abi, args);
      ASSERT_EQ(r.status, 0) << r.err;
      auto syms = vktest::run({"llvm-readelf", "--dyn-syms", out});
      ASSERT_EQ(syms.status, 0) << syms.err;
      std::string names;
      const std::regex global(" (GLOBAL|WEAK) +DEFAULT +[A-Z0-9]+ (\\w+)\n");
      for (std::sregex_iterator it(syms.out.begin(), syms.out.end(), global), end; it != end; ++it)
        names += (names.empty() ? "" : " ") + (*it)[2].str();
      EXPECT_EQ(names, c.dynsyms) << syms.out;
      auto rel = vktest::run({"llvm-readelf", "-r", out});
      ASSERT_EQ(rel.status, 0) << rel.err;
      std::string records;
      long count = 0;
      const std::regex record("R_PPC64_(\\w+) +[0-9a-f]+( (\\w+) \\+ 0)?\n");
      for (std::sregex_iterator it(rel.out.begin(), rel.out.end(), record), end; it != end; ++it) {
        records += (*it)[1].str() + ((*it)[3].matched ? " " + (*it)[3].str() : "") + ", ";
        count++;
      }
      EXPECT_EQ(records, c.relocs) << rel.out;
      // Sized exactly: no room left over in the section.
      EXPECT_EQ(section_size(out, ".rela.dyn"), 24 * count);
    }
  }
}

}  // namespace
