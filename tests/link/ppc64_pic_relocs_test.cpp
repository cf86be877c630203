// The dynamic relocations of PowerPC64 position-independent outputs after
// the edits that remove relocations: words of constants merged across
// inputs, .opd descriptors of discarded COMDAT functions and .toc words of
// discarded code.  Every word holding a link-time address gets exactly one
// relocation, and the relocation sections hold no empty records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/tools_checked.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

run_result readelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"llvm-readelf"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vktest::run(argv);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The glibc loaders of the Debian cross packages: little-endian ELFv2 and
// big-endian ELFv1.
struct loader_abi {
  const char* name;
  const target_abi& (*abi)();
  const char* root;
  const char* loader;
};
const loader_abi kLoaders[] = {
    {"le_elfv2", vktest::abi_ppc64le, "/usr/powerpc64le-linux-gnu", "/lib64/ld64.so.2"},
    {"be_elfv1", vktest::abi_ppc64_elfv1, "/usr/powerpc64-linux-gnu", "/lib64/ld64.so.1"},
};

class Ppc64PicRelocs : public testing::TestWithParam<loader_abi> {};

// Pointers to string constants that another input has too: the strings
// merge, and the loader's relative relocations must name the merged
// strings, as the link-time words of a fixed-address program do.
TEST_P(Ppc64PicRelocs, PointersToMergedStringsInPie) {
  const loader_abi& la = GetParam();
  const target_abi& abi = la.abi();
  vktest::scratch_dir dir;
  std::vector<std::string> cflags = abi.cflags;
  cflags.push_back("-fPIE");
  const std::string a = dir.file("a.o"), b = dir.file("b.o");
  ASSERT_TRUE(vktest::compile_checked(abi.triple,
                                      "const char* names1[] = {\"alpha\", \"beta\", \"gamma\"};\n",
                                      a, cflags));
  ASSERT_TRUE(vktest::compile_checked(
      abi.triple,
      "#include \"vkrt.h\"\n"
      "extern const char* names1[];\n"
      "const char* names2[] = {\"beta\", \"delta\", \"alpha\", \"ta\"};\n"
      "int main(void) {\n"
      "  for (int i = 0; i < 3; i++) { vk_puts(names1[i]); vk_puts(\" \"); }\n"
      "  for (int i = 0; i < 4; i++) { vk_puts(names2[i]); vk_puts(\" \"); }\n"
      "  vk_puts(\"\\n\");\n"
      "  return 0;\n"
      "}\n",
      b, cflags));
  const std::string start = vktest::start_object(dir, abi, {"-fPIE"});
  ASSERT_FALSE(start.empty());
  const std::string prog = dir.file("prog");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-pie", "-dynamic-linker", la.loader, "-o",
                                    prog, start, a, b});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  // The relative relocations into the constants name the seven strings.
  run_result r = readelf({"-r", "-S", "-W", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const size_t row = r.out.find(" .rodata ");
  ASSERT_NE(row, std::string::npos) << r.out;
  std::istringstream header(r.out.substr(row + 9));
  std::string type;
  uint64_t address = 0, offset = 0, size = 0;
  header >> type >> std::hex >> address >> offset >> size;
  const std::vector<uint8_t> bytes = vktest::read_bytes(prog);
  ASSERT_LE(offset + size, bytes.size());
  std::vector<std::string> named;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("R_PPC64_RELATIVE");
    if (at == std::string::npos) continue;
    const uint64_t target = std::stoull(line.substr(at + 16), nullptr, 16);
    if (target < address || target >= address + size) continue;
    std::string text;
    for (uint64_t i = offset + target - address; i < offset + size && bytes[i] != 0; i++)
      text += static_cast<char>(bytes[i]);
    named.push_back(text);
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"alpha", "alpha", "beta", "beta", "delta", "gamma",
                                             "ta"}))
      << r.out;

  if (!vktest::can_run(abi) || vktest::absent(std::string(la.root) + la.loader))
    GTEST_SKIP() << abi.qemu << " or the loader under " << la.root << " missing";
  run_result ran = vktest::run_on(abi, prog, {"-L", la.root});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "alpha beta gamma beta delta alpha ta \n");
}

INSTANTIATE_TEST_SUITE_P(Loaders, Ppc64PicRelocs, testing::ValuesIn(kLoaders),
                         [](const testing::TestParamInfo<loader_abi>& i) {
                           return std::string(i.param.name);
                         });

// Two ELFv1 objects of a shared library share an inline function (one
// COMDAT group): the descriptor of the discarded copy goes from .opd, and
// so do its two relocations from the library's dynamic relocations.
TEST(Ppc64PicRelocsOpd, DiscardedDescriptorLeavesNoEmptyRelocation) {
  const target_abi& abi = vktest::abi_ppc64_elfv1();
  vktest::scratch_dir dir;
  std::vector<std::string> cflags = abi.cflags;
  cflags.insert(cflags.end(), {"-fPIC", "-x", "c++"});
  std::vector<std::string> objects;
  for (const char* n : {"1", "2"}) {
    const std::string o = dir.file(std::string("c") + n + ".o");
    ASSERT_TRUE(vktest::compile_checked(
        abi.triple,
        std::string("inline int shared_inline(int x) { return x * 3 + 1; }\n"
                    "int (*get") + n + "())(int) { return shared_inline; }\n",
        o, cflags));
    objects.push_back(o);
  }
  const std::string lib = dir.file("lib.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", lib, objects[0],
                                    objects[1]});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  run_result r = readelf({"-r", "-S", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("R_PPC64_NONE"), std::string::npos) << r.out;
  // Three descriptors (get1, get2, the kept shared_inline) of two
  // relocated words each.
  EXPECT_EQ(count_of(r.out, "R_PPC64_RELATIVE"), 6u) << r.out;
}

// A .toc word used only by a discarded COMDAT copy of a function goes.  It
// holds a pc-relative value, which needs no dynamic relocation, while the
// kept word beside it holds the address of data of the same section: that
// word's relative relocation must keep its room.
TEST(Ppc64PicRelocsToc, RemovedWordKeepsOtherWordsRelocations) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const char* kFunction =
      "  .abiversion 2\n"
      "  .section .text.f,\"axG\",@progbits,f,comdat\n"
      "  .globl f\n"
      "  .type f,@function\n"
      "f:\n";
  const std::string a = dir.file("a.o"), b = dir.file("b.o");
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       std::string(kFunction) +
                                           "  li 3, 0\n"
                                           "  blr\n"
                                           "  .text\n"
                                           "  .globl _start\n"
                                           "  .type _start,@function\n"
                                           "_start:\n"
                                           "  blr\n",
                                       a));
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       std::string(kFunction) +
                                           "  addis 3, 2, .LC1@toc@ha\n"
                                           "  ld 3, .LC1@toc@l(3)\n"
                                           "  blr\n"
                                           "  .text\n"
                                           "  .globl g\n"
                                           "  .type g,@function\n"
                                           "g:\n"
                                           "  ld 3, .LC0@toc(2)\n"
                                           "  blr\n"
                                           "  .data\n"
                                           "  .p2align 3\n"
                                           "d1: .quad 1\n"
                                           "d2: .quad 2\n"
                                           "  .section .toc,\"aw\"\n"
                                           ".LC0: .quad d1\n"
                                           ".LC1: .quad d2 - .\n",
                                       b));
  for (const char* kind : {"-pie", "-shared"}) {
    SCOPED_TRACE(kind);
    const std::string out = dir.file("out");
    run_result l = vktest::link(abi, {"-m", "elf64ppc", kind, "-o", out, a, b});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    run_result r = readelf({"-r", "-s", "-x", ".got", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One relocation, for the one word left after the TOC header word.
    EXPECT_EQ(r.out.find("R_PPC64_NONE"), std::string::npos) << r.out;
    ASSERT_EQ(count_of(r.out, "R_PPC64_RELATIVE"), 1u) << r.out;
    run_result sym = vktest::run({"llvm-nm", out});
    ASSERT_EQ(sym.status, 0);
    const size_t d1 = sym.out.find(" d d1");
    ASSERT_NE(d1, std::string::npos) << sym.out;
    // The relocation names d1's address.
    std::string addr = sym.out.substr(0, d1);
    addr = addr.substr(addr.rfind('\n') == std::string::npos ? 0 : addr.rfind('\n') + 1);
    addr.erase(0, addr.find_first_not_of('0'));
    EXPECT_NE(r.out.find("R_PPC64_RELATIVE                  " + addr), std::string::npos)
        << r.out << sym.out;
  }
}

// A PIE's general-dynamic accesses through .toc words (calls without
// marker relocations) to a local and a global TLS variable become
// local-exec: the words' dynamic relocations go from the counts, the local
// symbol's as well as the global's.
TEST(Ppc64PicRelocsTls, RelaxedTocWordsLeaveNoEmptyRelocation) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string tga = dir.file("tga.o"), prog = dir.file("prog.o");
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       "  .abiversion 2\n"
                                       "  .text\n"
                                       "  .globl __tls_get_addr\n"
                                       "  .type __tls_get_addr,@function\n"
                                       "__tls_get_addr:\n"
                                       "  blr\n",
                                       tga));
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       "  .abiversion 2\n"
                                       "  .text\n"
                                       "  .globl _start\n"
                                       "  .type _start,@function\n"
                                       "_start:\n"
                                       "  addis 3, 2, .LC0@toc@ha\n"
                                       "  addi 3, 3, .LC0@toc@l\n"
                                       "  bl __tls_get_addr\n"
                                       "  nop\n"
                                       "  addis 3, 2, .LC2@toc@ha\n"
                                       "  addi 3, 3, .LC2@toc@l\n"
                                       "  bl __tls_get_addr\n"
                                       "  nop\n"
                                       "  blr\n"
                                       "  .section .tbss,\"awT\",@nobits\n"
                                       "  .p2align 3\n"
                                       "x: .zero 8\n"
                                       "  .globl y\n"
                                       "y: .zero 8\n"
                                       "  .section .toc,\"aw\"\n"
                                       ".LC0: .quad x@dtpmod\n"
                                       "  .quad x@dtprel\n"
                                       ".LC2: .quad y@dtpmod\n"
                                       "  .quad y@dtprel\n",
                                       prog));
  const std::string lib = dir.file("libtga.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-o", lib, tga});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string out = dir.file("prog");
  l = vktest::link(abi, {"-m", "elf64ppc", "-pie", "-o", out, prog, lib});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  run_result r = readelf({"-r", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("R_PPC64_NONE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".rela.dyn"), std::string::npos) << r.out;
  // Both calls became thread-pointer additions.
  run_result d = vktest::run({"llvm-objdump", "-d", out});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(count_of(d.out, "addi 3, 13,"), 2u) << d.out;
}

// With the emulation's own script and combined relocation sections, the
// input sections of one family of names (.data.*, .data.rel.ro.*, ...)
// count their dynamic relocations into one shared section: the output is
// the one that the same script given with -T (which keeps one section per
// input section) makes, byte for byte, and only the link map shows it.
TEST(Ppc64PicRelocsShared, FamilySectionsKeepTheOutputOfOnePerSection) {
  for (const char* kind : {"-shared", "-pie"}) {
    SCOPED_TRACE(kind);
    const target_abi& abi = vktest::abi_ppc64();
    vktest::scratch_dir dir;
    std::vector<std::string> cflags = abi.cflags;
    cflags.insert(cflags.end(), {"-fPIC", "-ffunction-sections", "-fdata-sections"});
    std::vector<std::string> objects;
    if (std::string(kind) == "-pie") {
      const std::string start = vktest::start_object(dir, abi, {"-fPIC"});
      ASSERT_FALSE(start.empty());
      objects.push_back(start);
    }
    for (int n = 0; n < 3; n++) {
      const std::string i = std::to_string(n);
      const std::string o = dir.file("u" + i + ".o");
      std::string text = "int g" + i + "a, g" + i + "b;\n"
                         "static int l" + i + ";\n"
                         "int* p" + i + "a = &g" + i + "a;\n"
                         "int* p" + i + "b = &l" + i + ";\n"
                         "int* const c" + i + " = &g" + i + "b;\n"
                         "const char* s" + i + " = \"text" + i + "\";\n"
                         "int* get" + i + "(void) { return c" + i + " + l" + i + "; }\n";
      if (n == 2)
        text += "int* get0(void);\nint* get1(void);\n"
                "int main(void) { return *get0() + *get1() + *get2(); }\n";
      ASSERT_TRUE(vktest::compile_checked(abi.triple, text, o, cflags));
      objects.push_back(o);
    }
    const std::string shared_out = dir.file("shared.out"), map = dir.file("shared.map");
    std::vector<std::string> args = {kind, "-o", shared_out, "-Map", map};
    args.insert(args.end(), objects.begin(), objects.end());
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");

    // The same script, read from a file.
    std::vector<std::string> vargs = {kind, "--verbose", "-o", dir.file("v.out")};
    vargs.insert(vargs.end(), objects.begin(), objects.end());
    run_result v = vktest::link(abi, vargs);
    ASSERT_EQ(v.status, 0) << v.err;
    const size_t from = v.out.find("==================================================\n");
    ASSERT_NE(from, std::string::npos) << v.out;
    const size_t body = from + 51;
    const size_t to = v.out.find("==================================================", body);
    ASSERT_NE(to, std::string::npos) << v.out;
    const std::string script = dir.file("builtin.ld");
    vktest::write_file(script, v.out.substr(body, to - body));
    const std::string own_out = dir.file("own.out"), own_map = dir.file("own.map");
    std::vector<std::string> targs = {kind, "-T", script, "-o", own_out, "-Map", own_map};
    targs.insert(targs.end(), objects.begin(), objects.end());
    run_result t = vktest::link(abi, targs);
    ASSERT_EQ(t.status, 0) << t.err;

    EXPECT_EQ(vktest::read_bytes(shared_out), vktest::read_bytes(own_out));
    run_result r = readelf({"-r", shared_out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(count_of(r.out, "R_PPC64_"), 9u) << r.out;
    // One shared section per family in the map, one per input section
    // with the script from the file.
    auto lines_of = [](const std::string& text, const std::string& name) {
      return count_of(text, " " + name + " ") + count_of(text, " " + name + "\n");
    };
    const std::string m = vktest::read_file(map), om = vktest::read_file(own_map);
    EXPECT_EQ(lines_of(m, ".rela.data."), 1u) << m;
    EXPECT_EQ(lines_of(m, ".rela.data.rel.ro."), 1u) << m;
    EXPECT_EQ(lines_of(m, ".rela.data.p0a"), 0u) << m;
    EXPECT_EQ(lines_of(om, ".rela.data.p0a"), 1u) << om;
    EXPECT_EQ(lines_of(om, ".rela.data.rel.ro.c1"), 1u) << om;
    EXPECT_EQ(lines_of(om, ".rela.data."), 0u) << om;
  }
}

// Names that share a family's first bytes without being of it, or are of
// a shorter family than they look: each keeps the relocation section its
// whole name gives (a family's shared one only where a family's name is
// followed by nothing or a dot).
TEST(Ppc64PicRelocsShared, NamesNearFamiliesTakeTheirOwnSections) {
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  std::vector<std::string> cflags = abi.cflags;
  cflags.insert(cflags.end(), {"-fPIC"});
  struct named {
    const char* section;
    const char* relocations;  // the section its relocations go to
  };
  const named names[] = {
      {".datax", ".rela.datax"},          {".data.rel.rox", ".rela.data."},
      {".data.rel.ro", ".rela.data.rel.ro."}, {".sdata2x", ".rela.sdata2x"},
      {".sdata2.q", ".rela.sdata2."},     {".sdata", ".rela.sdata."},
      {".rodat", ".rela.rodat"},          {".texts", ".rela.texts"},
  };
  std::string text = "extern int g;\n";
  for (size_t i = 0; i < std::size(names); i++)
    text += "__attribute__((section(\"" + std::string(names[i].section) +
            "\"))) int* p" + std::to_string(i) + " = &g;\n";
  const std::string o = dir.file("names.o");
  ASSERT_TRUE(vktest::compile_checked(abi.triple, text, o, cflags));
  const std::string out = dir.file("names.so"), map = dir.file("names.map");
  run_result l = vktest::link(abi, {"-shared", "-o", out, "-Map", map, o});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string m = vktest::read_file(map);
  for (const named& n : names) {
    SCOPED_TRACE(n.section);
    EXPECT_GE(count_of(m, " " + std::string(n.relocations) + " ") +
                  count_of(m, " " + std::string(n.relocations) + "\n"),
              1u)
        << m;
  }
}

}  // namespace

// Address words of a shared library, each with the dynamic relocation its
// symbol and alignment ask for: a preemptible global's names the symbol
// and leaves its addend in the field, one that binds locally (hidden) and
// a pointer into merged strings become relative with the address in the
// field, a misaligned word takes the unaligned form (or stays relative),
// and asked-for packing takes only the aligned relative ones out.
TEST(Ppc64PicRelocsShared, AddressWordsTakeTheirSymbolsRelocations) {
  vktest::scratch_dir dir;
  const std::string a = dir.file("a.o");
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       "  .abiversion 2\n"
                                       "  .data\n"
                                       "  .p2align 3\n"
                                       "  .globl g\n"
                                       "  .globl hid\n"
                                       "  .hidden hid\n"
                                       "g: .quad 1\n"
                                       "hid: .quad 2\n"
                                       "w_g: .quad g + 8\n"
                                       "w_hid: .quad hid + 4\n"
                                       "w_str: .quad .Lstr + 1\n"
                                       "  .byte 0\n"
                                       "w_mis_g: .quad g\n"
                                       "w_mis_hid: .quad hid\n"
                                       "  .section .rodata.str1.1,\"aMS\",@progbits,1\n"
                                       ".Lstr: .asciz \"hello\"\n",
                                       a));
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "unpacked");
    const std::string out = dir.file(packed ? "packed.so" : "lib.so");
    std::vector<std::string> args = {"-m", "elf64ppc", "-shared", "-o", out, a};
    if (packed) args.insert(args.end(), {"-z", "pack-relative-relocs"});
    run_result l = vktest::link(vktest::abi_ppc64le(), args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    run_result r = readelf({"-r", "-W", out});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result s = readelf({"-s", "-W", "-x", ".data", "-x", ".rodata", "-S", out});
    ASSERT_EQ(s.status, 0) << s.err;
    // The output addresses of .data and of "hello" in the merged strings.
    auto section_address = [&](const std::string& name) -> uint64_t {
      std::istringstream in(s.out);
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" " + name + " ");
        if (at == std::string::npos || line.find("PROGBITS") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find("PROGBITS") + 8));
        std::string addr;
        fields >> addr;
        return std::stoull(addr, nullptr, 16);
      }
      ADD_FAILURE() << name << " missing\n" << s.out;
      return 0;
    };
    const uint64_t data = section_address(".data");
    const uint64_t hello = section_address(".rodata");
    // The relocations of .rela.dyn (a packed table's are listed apart).
    const size_t from = r.out.find("'.rela.dyn'");
    ASSERT_NE(from, std::string::npos) << r.out;
    const std::string rela = r.out.substr(from, r.out.find("Relocation section", from + 1) - from);
    auto has = [&](uint64_t offset, const std::string& rest) {
      std::ostringstream want;
      want << std::hex << std::setw(16) << std::setfill('0') << offset;
      std::istringstream in(rela);
      for (std::string line; std::getline(in, line);)
        if (line.rfind(want.str(), 0) == 0 && line.find(rest) != std::string::npos) return true;
      return false;
    };
    auto hex = [](uint64_t v) {
      std::ostringstream o;
      o << std::hex << v;
      return o.str();
    };
    EXPECT_TRUE(has(data + 16, "R_PPC64_ADDR64") && has(data + 16, "g + 8")) << r.out;
    // (The unaligned form, 43, has no name in the dump.)
    EXPECT_TRUE(has(data + 41, "0000002b ") && has(data + 41, "g + 0")) << r.out;
    EXPECT_TRUE(has(data + 49, "R_PPC64_RELATIVE") && has(data + 49, hex(data + 8)))
        << r.out;
    EXPECT_EQ(has(data + 24, "R_PPC64_RELATIVE") && has(data + 24, hex(data + 12)), !packed)
        << r.out;
    EXPECT_EQ(has(data + 32, "R_PPC64_RELATIVE") && has(data + 32, hex(hello + 1)), !packed)
        << r.out;
    EXPECT_EQ(count_of(rela, "\n0000"), packed ? 3u : 5u) << r.out;
    if (packed) EXPECT_NE(r.out.find(".relr.dyn"), std::string::npos) << r.out;
    // The fields: the addend where the loader adds the symbol's address,
    // the address itself where it adds the load address.
    std::vector<uint8_t> bytes;
    {
      std::istringstream in(s.out.substr(s.out.find("section '.data'")));
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line) && line.rfind("0x", 0) == 0) {
        std::istringstream words(line.substr(11, 35));
        for (std::string w; words >> w;)
          for (size_t i = 0; i + 1 < w.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(w.substr(i, 2), nullptr, 16)));
      }
    }
    ASSERT_GE(bytes.size(), 57u) << s.out;
    auto word = [&](size_t at) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; i++) v |= uint64_t{bytes[at + i]} << (8 * i);
      return v;
    };
    EXPECT_EQ(word(16), 8u);
    EXPECT_EQ(word(24), data + 12);
    EXPECT_EQ(word(32), hello + 1);
    EXPECT_EQ(word(41), 0u);
    EXPECT_EQ(word(49), data + 8);
  }
}
