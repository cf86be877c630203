// Damaged inputs and impossible links through vk's command line: each is
// refused with a message that names its cause (the file and the section
// where there is one), status 1 and no output left behind.  Sizes the
// file cannot back are refused before anything is allocated from them, an
// input of the other ELF class or of no regular file is refused, and no
// message ends in "no error" or leaves out why the final link failed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::elf_patch;
using vktest::run_result;
using vktest::scratch_dir;
using vktest::shdr_field;

const char* const kProgram = "int g = 1; int _start(void) { return g + 1; }\n";
// A string of a merged section reached through its section symbol.
const char* const kMergedString =
    ".section .rodata.str1.1,\"aMS\",@progbits,1\n"
    "  .asciz \"hello\"\n"
    ".text\n"
    ".globl _start\n"
    "_start: blr\n"
    ".data\n"
    "  .quad .rodata.str1.1+2\n";
const char* const kGroup =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n"
    ".globl foo\n"
    "foo: blr\n"
    ".text\n"
    ".globl _start\n"
    "_start: blr\n";
// Thread-local words in a .toc: the scan keeps a table per word of it.
const char* const kTocTls =
    ".section .tbss,\"awT\",@nobits\n"
    ".globl x\n"
    "x: .space 8\n"
    ".section .toc,\"aw\",@progbits\n"
    "  .quad x@dtpmod\n"
    "  .quad x@dtprel\n"
    ".text\n"
    ".globl _start\n"
    "_start: blr\n";
// A general-dynamic TLS access the TLS optimisation rewrites, and a .toc
// load the TOC edit may drop: both read the file's local symbols.
const char* const kTlsAccess =
    ".section .tbss,\"awT\",@nobits\n"
    ".globl x\n"
    "x: .space 8\n"
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  addis 3, 2, x@got@tlsgd@ha\n"
    "  addi 3, 3, x@got@tlsgd@l\n"
    "  bl __tls_get_addr(x@tlsgd)\n"
    "  nop\n"
    "  addis 4, 2, .LC0@toc@ha\n"
    "  ld 4, .LC0@toc@l(4)\n"
    "  blr\n"
    ".globl __tls_get_addr\n"
    "__tls_get_addr: blr\n"
    ".section .toc,\"aw\",@progbits\n"
    ".LC0: .tc g[TC],g\n"
    ".data\n"
    ".globl g\n"
    "g: .quad 0\n";

// A general-dynamic TLS access of a 32-bit program: the marker on the
// call of __tls_get_addr ties the call to its argument.
const char* const kTlsAccess32 =
    ".section .tbss,\"awT\",@nobits\n"
    ".globl x\n"
    "x: .space 4\n"
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  addi 3, 30, x@got@tlsgd\n"
    "  bl __tls_get_addr(x@tlsgd)\n"
    "  blr\n"
    ".globl __tls_get_addr\n"
    "__tls_get_addr: blr\n";
// A common symbol, and a group of a member with relocations, the
// relocations and another member.
const char* const kCommon = ".comm cx, 8, 8\n.text\n.globl _start\n_start: blr\n";
const char* const kGroupRela =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n"
    ".globl foo\n"
    "foo:\n"
    "  bl bar\n"
    "  nop\n"
    "  blr\n"
    ".section .data.foo,\"awG\",@progbits,foo,comdat\n"
    "  .quad 1\n"
    ".text\n"
    ".globl _start, bar\n"
    "_start: blr\n"
    "bar: blr\n";

// Power10 code (-fPIC) with GOT loads and TLS accesses on both sides of
// a call; the variables are another object's.
const char* const kPcrel =
    "extern __thread int ltv, ltv2;\n"
    "extern int lg, lg2;\n"
    "__attribute__((noinline)) int f(int x) { return x + 1; }\n"
    "int _start(void) { int b = ltv + lg; int a = f(b); return a + ltv2 + lg2; }\n";
const char* const kPcrelData =
    "__thread int ltv = 1, ltv2 = 3;\n"
    "int lg = 2, lg2 = 4;\n"
    "void* __tls_get_addr(void* p) { return p; }\n";

// A .toc of two words, the first unused: the TOC edit removes it and moves
// the accesses of the second.
const char* const kTocWords =
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  addis 4, 2, .LC1@toc@ha\n"
    "  ld 4, .LC1@toc@l(4)\n"
    "  blr\n"
    ".section .toc,\"aw\",@progbits\n"
    ".LC0: .tc g[TC],g\n"
    ".LC1: .tc h[TC],h\n"
    ".data\n"
    ".globl g, h\n"
    "g: .quad 0\n"
    "h: .quad 0\n";

// A section kept in the order of the code it is linked to, in a file with
// no groups.
const char* const kLinkOrder =
    ".text\n.globl _start\n_start: blr\n"
    ".section .order,\"ao\",@progbits,.text\n  .quad 1\n";

// Two functions each in a section of its own that call a third: one is
// the entry, the other is collected under --gc-sections.
const char* const kCollected =
    ".section .text._start,\"ax\",@progbits\n"
    ".globl _start\n"
    "_start:\n"
    "  bl used\n"
    "  nop\n"
    "  blr\n"
    ".section .text.used,\"ax\",@progbits\n"
    "used: blr\n"
    ".section .text.unused,\"ax\",@progbits\n"
    "unused:\n"
    "  bl used\n"
    "  nop\n"
    "  blr\n";

enum class input {
  obj64, obj32, obj64_debug, merged64, group64, toc_tls64, tls_access64, elfv1, tls_access32,
  common64, group_rela64, other32, pcrel64, pcrel_data64, toc_words64, obj32_debug, link_order64,
  merged32, collected64
};

struct fixture_set {
  std::string obj64, obj32, obj64_debug, merged64, group64, toc_tls64, tls_access64, elfv1,
      tls_access32, common64, group_rela64, other32, pcrel64, pcrel_data64, toc_words64, obj32_debug,
      link_order64, merged32, collected64;
};

// The undamaged objects, made once for the whole run.
const fixture_set& objects() {
  static scratch_dir dir;
  static fixture_set set;
  if (!set.obj64.empty()) return set;
  set.obj64 = dir.file("t64.o");
  set.obj32 = dir.file("t32.o");
  set.obj64_debug = dir.file("t64g.o");
  set.merged64 = dir.file("merged64.o");
  set.merged32 = dir.file("merged32.o");
  set.group64 = dir.file("group64.o");
  set.toc_tls64 = dir.file("toctls64.o");
  set.tls_access64 = dir.file("tlsaccess64.o");
  set.elfv1 = dir.file("v1.o");
  set.tls_access32 = dir.file("tlsaccess32.o");
  set.common64 = dir.file("common64.o");
  set.group_rela64 = dir.file("grouprela64.o");
  set.other32 = dir.file("other32.o");
  set.pcrel64 = dir.file("pcrel64.o");
  set.pcrel_data64 = dir.file("pcreldata64.o");
  set.toc_words64 = dir.file("tocwords64.o");
  set.obj32_debug = dir.file("t32g.o");
  set.link_order64 = dir.file("linkorder64.o");
  set.collected64 = dir.file("collected64.o");
  const std::string t64 = "powerpc64-unknown-freebsd15.1", t32 = "powerpc-unknown-freebsd15.1";
  EXPECT_EQ(vktest::compile_c(t64, kProgram, set.obj64, {"-O1"}).status, 0);
  EXPECT_EQ(vktest::compile_c(t32, kProgram, set.obj32, {"-O1"}).status, 0);
  EXPECT_EQ(vktest::compile_c(t64, kProgram, set.obj64_debug, {"-O1", "-g", "-gz=zlib"}).status, 0);
  EXPECT_EQ(vktest::compile_c(t32, kProgram, set.obj32_debug, {"-O1", "-g"}).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kMergedString, set.merged64).status, 0);
  EXPECT_EQ(vktest::assemble(t32, kMergedString, set.merged32).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kGroup, set.group64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kTocTls, set.toc_tls64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kTlsAccess, set.tls_access64).status, 0);
  // Function descriptors in .opd.
  EXPECT_EQ(vktest::compile_c("powerpc64-unknown-freebsd12.0", kProgram, set.elfv1, {"-O1"}).status,
            0);
  EXPECT_EQ(vktest::assemble(t32, kTlsAccess32, set.tls_access32).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kCommon, set.common64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kGroupRela, set.group_rela64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kTocWords, set.toc_words64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kLinkOrder, set.link_order64).status, 0);
  EXPECT_EQ(vktest::assemble(t64, kCollected, set.collected64).status, 0);
  EXPECT_EQ(vktest::compile_c(t32, "int other(int x) { return x + 1; }\n", set.other32, {"-O1"})
                .status,
            0);
  for (const auto& [text, out] : {std::pair{kPcrel, set.pcrel64}, {kPcrelData, set.pcrel_data64}})
    EXPECT_EQ(vktest::compile_c(t64, text, out, {"-O2", "-mcpu=power10", "-fPIC"}).status, 0);
  return set;
}

const std::string& path_of(const fixture_set& s, input in) {
  switch (in) {
    case input::obj64: return s.obj64;
    case input::obj32: return s.obj32;
    case input::obj64_debug: return s.obj64_debug;
    case input::merged64: return s.merged64;
    case input::merged32: return s.merged32;
    case input::group64: return s.group64;
    case input::toc_tls64: return s.toc_tls64;
    case input::tls_access64: return s.tls_access64;
    case input::elfv1: return s.elfv1;
    case input::tls_access32: return s.tls_access32;
    case input::common64: return s.common64;
    case input::group_rela64: return s.group_rela64;
    case input::other32: return s.other32;
    case input::pcrel64: return s.pcrel64;
    case input::pcrel_data64: return s.pcrel_data64;
    case input::toc_words64: return s.toc_words64;
    case input::obj32_debug: return s.obj32_debug;
    case input::link_order64: return s.link_order64;
    case input::collected64: return s.collected64;
  }
  return s.obj64;
}

// --- Patching helpers ------------------------------------------------------------------

void add_to_size(elf_patch& p, const char* section, uint64_t more) {
  const unsigned i = static_cast<unsigned>(p.find(section));
  p.set(i, shdr_field::size, p.get(i, shdr_field::size) + more);
}

// The offset of relocation I of the section NAME.
void set_reloc_offset(elf_patch& p, const char* name, unsigned i, uint64_t offset) {
  const uint64_t at = p.section_offset(name) + i * (p.is64() ? 24 : 12);
  p.write(at, p.is64() ? 8 : 4, offset);
}

// The symbol index of relocation I of the (ELF64 RELA) section NAME.
void set_reloc_symbol(elf_patch& p, const char* name, unsigned i, uint64_t index) {
  const uint64_t at = p.section_offset(name) + i * 24 + 8;
  p.write(at, 8, (index << 32) | (p.read(at, 8) & 0xffffffff));
}

// Symbol table entries: the field at FIELD_OFFSET (ELF64 layout) of
// symbol I.
uint64_t symbol_at(const elf_patch& p, unsigned i) {
  return p.section_offset(".symtab") + i * (p.is64() ? 24 : 16);
}

unsigned symbol_named(const elf_patch& p, const std::string& name) {
  uint64_t size = 0, strsize = 0;
  const uint64_t symtab = p.section_offset(".symtab", &size);
  const uint64_t strtab = p.section_offset(".strtab", &strsize);
  const unsigned entsize = p.is64() ? 24 : 16;
  for (unsigned i = 1; i < size / entsize; ++i) {
    const uint64_t at = symtab + uint64_t{i} * entsize;
    const uint64_t off = strtab + p.read(at, 4);
    std::string n;
    for (uint64_t k = off; k < p.bytes().size() && p.bytes()[k] != 0; ++k) n += char(p.bytes()[k]);
    if (n == name) return i;
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// The section symbol of section NAME.
unsigned section_symbol(const elf_patch& p, const std::string& name) {
  uint64_t size = 0;
  const uint64_t symtab = p.section_offset(".symtab", &size);
  const unsigned index = static_cast<unsigned>(p.find(name));
  for (unsigned i = 1; i < size / 24; ++i) {
    const uint64_t at = symtab + uint64_t{i} * 24;
    if ((p.bytes()[at + 4] & 0xf) == 3 /* STT_SECTION */ && p.read(at + 6, 2) == index) return i;
  }
  ADD_FAILURE() << "no section symbol for " << name;
  return 0;
}

// The compression header of the (compressed) section NAME in an ELF64 file.
void set_chdr(elf_patch& p, const char* name, unsigned field_offset, uint64_t value) {
  p.write(p.section_offset(name) + field_offset, 8, value);
}

// --- The cases ---------------------------------------------------------------------------

struct damage_case {
  const char* what;
  input in;
  std::function<void(elf_patch&)> patch;
  std::vector<std::string> flags;
  // The whole of standard error: "$VK" stands for vk's path, "$IN" for
  // the damaged input's, "$STRSZ" for the size of its .strtab.
  std::string err;
  // The damage is one the link can go past (status 0, an output).
  bool links = false;
  // Intact objects linked after the damaged one.
  std::vector<input> more = {};
};

std::string expand(std::string text, const std::string& in, const elf_patch& p,
                   const std::string& out = {}) {
  const int strtab = p.find(".strtab");
  const std::string strsz =
      strtab > 0 ? std::to_string(p.get(static_cast<unsigned>(strtab), shdr_field::size)) : "";
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"$VK", vktest::vk_path()}, {"$IN", in}, {"$OUT", out}, {"$STRSZ", strsz}}) {
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
      text.replace(at, key.size(), value);
  }
  return text;
}

const std::vector<damage_case>& cases() {
  static const std::vector<damage_case> table = {
      // Sizes the file cannot back: refused before anything is sized from
      // them (these once took gigabytes and many seconds).
      {"relocations 1 GiB past the file, -r", input::obj64,
       [](elf_patch& p) { add_to_size(p, ".rela.text", uint64_t{1} << 30); },
       {"-r"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.rela.text) is too large (0x40000060 bytes)\n"
       "$VK: final link failed: file truncated\n"},
      {"relocations 1 GiB past the file, --emit-relocs", input::obj64,
       [](elf_patch& p) { add_to_size(p, ".rela.text", uint64_t{1} << 30); },
       {"--emit-relocs"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.rela.text) is too large (0x40000060 bytes)\n"
       "$VK: can not size stub section: file truncated\n"
       "$VK: final link failed: file truncated\n"},
      {".rela.eh_frame 4 GiB past the file, -r", input::obj64,
       [](elf_patch& p) { add_to_size(p, ".rela.eh_frame", uint64_t{4} << 30); },
       {"-r"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.rela.eh_frame) is too large (0x100000018 bytes)\n"
       "$VK: .eh_frame/.stab edit: file truncated\n"
       "$VK: final link failed: file truncated\n"},
      {".comment of 8 GiB", input::obj64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".comment")), shdr_field::size, uint64_t{8} << 30);
       },
       {},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.comment) is too large (0x200000000 bytes)\n"
       "$VK: final link failed: file truncated\n"},
      // Merged strings size their table from the members' bytes: only what
      // the file holds may count (this one took 256 MiB).
      {"merged strings 1 GiB past the file, ELF32", input::merged32,
       [](elf_patch& p) { add_to_size(p, ".rodata.str1.1", uint64_t{1} << 30); },
       {"-m", "elf32ppc_fbsd"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.rodata.str1.1) is too large (0x40000006 bytes)\n"
       "$VK: error: $IN(.rodata.str1.1) is too large (0x40000006 bytes)\n"
       "$VK: final link failed: file truncated\n"},
      // The relocation scan sizes its table of a .toc's words from the
      // section's size: the scan refuses it, and the final link again.
      {".toc with TLS words 8 TiB past the file", input::toc_tls64,
       [](elf_patch& p) { add_to_size(p, ".toc", uint64_t{8} << 40); },
       {},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.toc) is too large (0x80000000010 bytes)\n"
       "$VK: error: $IN(.toc) is too large (0x80000000010 bytes)\n"
       "$VK: can not edit toc: file truncated\n"
       "$VK: error: $IN(.toc) is too large (0x80000000010 bytes)\n"
       "$VK: final link failed: file truncated\n"},
      {".toc with TLS words and no contents", input::toc_tls64,
       [](elf_patch& p) {
         const unsigned i = static_cast<unsigned>(p.find(".toc"));
         p.set(i, shdr_field::type, 8 /* SHT_NOBITS */);
         p.set(i, shdr_field::size, uint64_t{1} << 44);
       },
       {},
       "$IN:(.toc+0x0): R_PPC64_DTPMOD64 reloc unsupported here\n"},
      // A relocation kept by -r must lie inside its section.
      {"relocation past its section, ELF64 -r", input::obj64,
       [](elf_patch& p) { set_reloc_offset(p, ".rela.text", 0, 0x1000000); },
       {"-r"},
       "$VK: $IN(.text): relocation offset 0x1000000 lies past the end of the section\n"
       "$VK: final link failed: bad value\n"},
      {"relocation past its section, ELF32 -r", input::obj32,
       [](elf_patch& p) { set_reloc_offset(p, ".rela.text", 0, 0x1000000); },
       {"-m", "elf32ppc_fbsd", "-r"},
       "$VK: $IN(.text): relocation offset 0x1000000 lies past the end of the section\n"
       "$VK: final link failed: bad value\n"},
      // Inputs of the other ELF class: another architecture to the link.
      {"ELF32 object in an ELF64 link", input::obj32, nullptr, {},
       "$VK: powerpc:common architecture of input file `$IN' is incompatible with "
       "powerpc:common64 output\n"},
      {"ELF64 object in an ELF32 link", input::obj64, nullptr, {"-m", "elf32ppc_fbsd"},
       "$VK: powerpc:common64 architecture of input file `$IN' is incompatible with "
       "powerpc:common output\n"
       "$VK: $IN: in function `_start':\nt64.o.c:(.text+0x2): undefined reference to `.TOC.'\n"
       "$VK: t64.o.c:(.text+0x6): undefined reference to `.TOC.'\n"},
      {"ELF64 object, -r into elf32-powerpc", input::obj64, nullptr,
       {"-r", "--oformat", "elf32-powerpc"},
       "$VK: attempt to do relocatable link with elf64-powerpc-freebsd input and elf32-powerpc "
       "output\n"
       "$VK: $IN: file class ELFCLASS64 incompatible with ELFCLASS32\n"
       "$VK: final link failed: file in wrong format\n"},
      // Relocatable links into formats that hold no relocations.
      {"-r --oformat binary", input::obj64, nullptr, {"-r", "--oformat", "binary"},
       "$VK: relocatable linking with relocations from format elf64-powerpc-freebsd ($IN) to "
       "format binary ($OUT) is not supported\n"},
      {"-r --oformat ihex", input::obj64, nullptr, {"-r", "--oformat", "ihex"},
       "$VK: relocatable linking with relocations from format elf64-powerpc-freebsd ($IN) to "
       "format ihex ($OUT) is not supported\n"},
      {"-r --oformat srec", input::obj64, nullptr, {"-r", "--oformat", "srec"},
       "$VK: relocatable linking with relocations from format elf64-powerpc-freebsd ($IN) to "
       "format srec ($OUT) is not supported\n"},
      {"-r --oformat symbolsrec", input::obj64, nullptr, {"-r", "--oformat", "symbolsrec"},
       "$VK: relocatable linking with relocations from format elf64-powerpc-freebsd ($IN) to "
       "format symbolsrec ($OUT) is not supported\n"},
      // Compression headers that would make the data vanish, and a broken
      // stream.
      // A link-order section linked to a header that makes no section.
      {"link-order section linked to .symtab", input::link_order64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".order")), shdr_field::link,
               static_cast<unsigned>(p.find(".symtab")));
       },
       {},
       "$VK: $IN: sh_link [4] in section `.order' is incorrect\n"
       "$IN: file not recognized: file format not recognized\n"},
      {"compressed .debug_info with ch_size 0, -r", input::obj64_debug,
       [](elf_patch& p) { set_chdr(p, ".debug_info", 8, 0); },
       {"-r"},
       "$VK: $IN: unable to decompress section .debug_info\n"
       "$VK: $IN: unable to decompress section .debug_info\n"
       "$IN: file not recognized: file format not recognized\n"},
      {"compressed .debug_info aligned to 2^63, -r", input::obj64_debug,
       [](elf_patch& p) { set_chdr(p, ".debug_info", 16, uint64_t{1} << 63); },
       {"-r"},
       "$VK: $IN: unable to decompress section .debug_info\n"
       "$VK: $IN: unable to decompress section .debug_info\n"
       "$IN: file not recognized: file format not recognized\n"},
      {"damaged zlib stream in .debug_info", input::obj64_debug,
       [](elf_patch& p) { p.bytes()[p.section_offset(".debug_info") + 28] ^= 0xff; },
       {"-r"},
       "$VK: $IN: unable to decompress section .debug_info\n"
       "$VK: final link failed: bad value\n"},
      // Symbols the library cannot read: the reason is given.
      {"st_name past .strtab", input::obj64,
       [](elf_patch& p) { p.write(symbol_at(p, symbol_named(p, "g")), 4, 0x10000); },
       {},
       "$VK: $IN: invalid string offset 65536 >= $STRSZ for section `.strtab'\n"
       "$VK: $IN: error adding symbols: bad value\n"},
      {"SHN_XINDEX without SHT_SYMTAB_SHNDX", input::obj64,
       [](elf_patch& p) { p.write(symbol_at(p, symbol_named(p, "g")) + 6, 2, 0xffff); },
       {},
       "$VK: $IN symbol number 5 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: $IN: error adding symbols: bad value\n"},
      // Local symbols are read only by the passes that need them, each of
      // which says why it failed.
      {"local SHN_XINDEX, TLS optimisation and TOC edit", input::tls_access64,
       [](elf_patch& p) { p.write(symbol_at(p, section_symbol(p, ".toc")) + 6, 2, 0xffff); },
       {},
       "$VK: $IN symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: $IN symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: TLS problem bad value\n"
       "$VK: $IN symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: can not edit toc: bad value\n"
       "$VK: $IN symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: final link failed: bad value\n"},
      // Relocations read ahead of the marking are read silently: a bad
      // one of a kept section is reported where it is followed, one of a
      // collected section not at all.
      {"relocation symbol past the table, kept section, --gc-sections", input::collected64,
       [](elf_patch& p) { set_reloc_symbol(p, ".rela.text._start", 0, 0x7fff); },
       {"--gc-sections"},
       "$VK: $IN: bad reloc symbol index (0x7fff >= 0x5) for offset 0 in section `.text._start'\n"
       "$VK: $IN: bad reloc symbol index (0x7fff >= 0x5) for offset 0 in section `.text._start'\n"
       "$VK: $IN: bad reloc symbol index (0x7fff >= 0x5) for offset 0 in section `.text._start'\n"
       "$VK: can not size stub section: bad value\n"
       "$VK: $IN: bad reloc symbol index (0x7fff >= 0x5) for offset 0 in section `.text._start'\n"
       "$VK: final link failed: bad value\n"},
      {"relocation symbol past the table, collected section, --gc-sections", input::collected64,
       [](elf_patch& p) { set_reloc_symbol(p, ".rela.text.unused", 0, 0x7fff); },
       {"--gc-sections"},
       "",
       true},
      {"local SHN_XINDEX, --gc-sections", input::obj64,
       [](elf_patch& p) { p.write(symbol_at(p, section_symbol(p, ".text")) + 6, 2, 0xffff); },
       {"--gc-sections"},
       "$VK: $IN symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: can not read symbols: bad value\n"
       "$VK: $IN symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: can not read symbols: bad value\n"
       "$VK: $IN symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: $IN symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: can not read symbols: bad value\n"
       "$VK: .eh_frame/.stab edit: bad value\n"
       "$VK: $OUT: warning: allocated section `.text' not in segment\n"
       "$VK: $OUT: warning: allocated section `.eh_frame' not in segment\n"
       "$VK: $OUT: warning: allocated section `.data' not in segment\n"
       "$VK: $IN symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section\n"
       "$VK: final link failed: bad value\n"},
      // Found by mutating objects and linking them through vk: each once
      // crashed, stopped on an internal check or lost its reason.
      {".opd relocation naming a symbol past the table", input::elfv1,
       [](elf_patch& p) { p.write(p.section_offset(".rela.opd") + 8, 8, (uint64_t{0x720002} << 32) | 38); },
       {},
       "$VK: $IN: bad symbol index 7471106 in relocation\n"
       "$VK: $IN: undefined sym `' in .opd section\n"
       "$VK: error: $IN contains a reloc (0x72000200000026) for section .opd that references a "
       "non-existent global symbol\n"
       "$VK: final link failed: bad value\n"},
      {".opd 40 GiB past the file, --gc-sections", input::elfv1,
       [](elf_patch& p) { add_to_size(p, ".opd", uint64_t{40} << 30); },
       {"--gc-sections"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.opd) is too large (0xa00000018 bytes)\n"
       "$VK: $IN: error adding symbols: file truncated\n"},
      {".toc of 2^64 - 1 bytes, -pie", input::tls_access64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".toc")), shdr_field::size, ~uint64_t{0});
       },
       {"-pie"},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.toc) is too large (0xffffffffffffffff bytes)\n"
       "$VK: error: $IN(.toc) is too large (0xffffffffffffffff bytes)\n"
       "$VK: can not edit toc: file truncated\n"
       "$VK: error: $IN(.toc) is too large (0xffffffffffffffff bytes)\n"
       "$VK: final link failed: file truncated\n"},
      // A branch to a symbol plus 2^40: no stub is shared with a branch to
      // the symbol plus 0 (the low 32 bits of both addends agree).
      {"branch addend of 2^40, -pie", input::tls_access64,
       [](elf_patch& p) {
         for (unsigned k = 0; k < 7; k++)
           if (p.reloc_type(".rela.text", k) == 10 /* R_PPC64_REL24 */)
             p.write(p.section_offset(".rela.text") + k * 24 + 16, 8, uint64_t{1} << 40);
       },
       {"-pie"},
       "",
       true},
      {"definition in an excluded section, -pie", input::obj64,
       [](elf_patch& p) {
         const unsigned i = static_cast<unsigned>(p.find(".data"));
         p.set(i, shdr_field::flags, p.get(i, shdr_field::flags) | 0x80000000 /* SHF_EXCLUDE */);
       },
       {"-pie"},
       "$VK: $IN: in function `_start':\n"
       "t64.o.c:(.text+0xa): undefined reference to `g'\n"
       "$VK: t64.o.c:(.text+0xe): undefined reference to `g'\n"
       "$VK: final link failed: bad value\n"},
      {"R_PPC64_ADDR64_LOCAL in code, ELFv1 -pie", input::elfv1,
       [](elf_patch& p) { p.set_reloc_type(".rela.text", 0, 117); },
       {"-pie"},
       "$IN:(.text+0x2): R_PPC64_ADDR64_LOCAL reloc unsupported in shared libraries and PIEs\n"
       "$VK: final link failed: bad value\n"},
      {"mergeable strings flag on .eh_frame, ELF32 --gc-sections", input::obj32,
       [](elf_patch& p) {
         const unsigned i = static_cast<unsigned>(p.find(".eh_frame"));
         p.set(i, shdr_field::flags, p.get(i, shdr_field::flags) | 0x30 /* SHF_MERGE|STRINGS */);
       },
       {"-m", "elf32ppc_fbsd", "--gc-sections"},
       "",
       true},
      {"symbol names in an empty section, ELF32", input::obj32,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".symtab")), shdr_field::link,
               static_cast<unsigned>(p.find(".llvm_addrsig")));
       },
       {"-m", "elf32ppc_fbsd"},
       "$VK: $IN: error adding symbols: bad value\n"},
      // A group whose member list is garbage keeps no member that is not
      // there (an internal check used to fire here).
      {"group read from offset 1, -r", input::group64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".group")), shdr_field::offset, 1);
       },
       {"-r"},
       "$VK: $IN: invalid entry (0x2010900) in group [3]\n"},
      // A group's words are read onto the stack when they are few, into a
      // block of their own when more: the file must hold them either way.
      {"group contents past the end of the file", input::group64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".group")), shdr_field::offset, 0x100000);
       },
       {},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.group) is too large (0x8 bytes)\n"
       "$VK: $IN: could not read contents of group [3]\n"
       "$IN: file not recognized: file format not recognized\n"},
      {"group of 1,024 words in a smaller file", input::group64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".group")), shdr_field::size, 0x1000);
       },
       {},
       "$VK: warning: $IN has a section extending past end of file\n"
       "$VK: error: $IN(.group) is too large (0x1000 bytes)\n"
       "$VK: $IN: could not read contents of group [3]\n"
       "$IN: file not recognized: file format not recognized\n"},
      // A virtual-table entry's slots are counted from its addend: one
      // that no table can have is refused before an array of that many is
      // asked for (the link used to fail with no word); a small one links.
      {"VTENTRY addend near 2^63", input::obj64,
       [](elf_patch& p) {
         p.set_reloc_type(".rela.text", 2, 254 /* R_PPC64_GNU_VTENTRY */);
         p.write(p.section_offset(".rela.text") + 2 * 24 + 16, 8, 0x7ffffff000000000);
       },
       {},
       "$VK: $IN: section '.text': corrupt VTENTRY entry\n"},
      {"VTENTRY addend 0x40", input::obj64,
       [](elf_patch& p) {
         p.set_reloc_type(".rela.text", 2, 254 /* R_PPC64_GNU_VTENTRY */);
         p.write(p.section_offset(".rela.text") + 2 * 24 + 16, 8, 0x40);
       },
       {},
       "",
       true},
      // A section symbol of a merged string section far past its end.
      {"merged-section symbol at 2^63", input::merged64,
       [](elf_patch& p) {
         p.write(symbol_at(p, section_symbol(p, ".rodata.str1.1")) + 8, 8,
                 uint64_t{1} << 63);
       },
       {},
       "$VK: $IN: access beyond end of merged section (-9223372036854775806)\n"},
      // Found by scripts/mutate-links.
      {"TLS marker off the call it marks, ELF32", input::tls_access32,
       [](elf_patch& p) { set_reloc_offset(p, ".rela.text", 2, 8); },
       {"-m", "elf32ppc_fbsd"},
       "$IN: in function `_start':\n"
       "$IN:(.text+0x4): error: R_PPC_TLSGD with unexpected instruction 48000001\n"
       "$VK: final link failed: bad value\n"},
      // No instruction to check: nothing is shortened, and the relocation
      // says why.
      {"local-exec relocation past its section, ELF32", input::tls_access32,
       [](elf_patch& p) {
         p.set_reloc_type(".rela.text", 0, 72 /* R_PPC_TPREL16_HA */);
         set_reloc_offset(p, ".rela.text", 0, 0x1000);
       },
       {"-m", "elf32ppc_fbsd"},
       "$IN: in function `__tls_get_addr':\n"
       "$IN:(.text+0x1000): R_PPC_TPREL16_HA reloc against `x': error 4\n"
       "$VK: final link failed: bad value\n"},
      {".eh_frame of four bytes before another, ELF32", input::obj32,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".eh_frame")), shdr_field::size, 4);
       },
       {"-m", "elf32ppc_fbsd"},
       "$VK: error in $IN(.eh_frame); no .eh_frame_hdr table will be created\n"
       "$IN:(.eh_frame+0x1c): R_PPC_REL32 reloc against `.text': error 4\n"
       "$VK: final link failed: bad value\n",
       false,
       {input::other32}},
      // The other inputs would be padded to that alignment.
      {".eh_frame aligned to 2^57 before another", input::obj64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".eh_frame")), shdr_field::addralign, uint64_t{1} << 57);
       },
       {"-r"},
       "$VK: $IN: error: alignment power 57 of section `.eh_frame' is too big\n"
       "$VK: .eh_frame/.stab edit: bad value\n",
       false,
       {input::pcrel_data64}},
      // Nor are the frames of the PLT call stubs padded to it.
      {".eh_frame aligned to 2^40, -shared with call stubs", input::pcrel64,
       [](elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".eh_frame")), shdr_field::addralign, uint64_t{1} << 40);
       },
       {"-shared"},
       "$VK: $IN: error: alignment power 40 of section `.eh_frame' is too big\n"
       "$VK: .eh_frame/.stab edit: bad value\n"
       "$VK: $OUT: section `.branch_lt' can't be allocated in segment 2\n"
       "LOAD: .tdata .dynamic .branch_lt .got .plt .data\n"
       "$VK: final link failed: bad value\n",
       false,
       {input::pcrel_data64}},
      // FDE addresses relative to the text: none the header's table can hold.
      {"FDE encoding DW_EH_PE_textrel, --eh-frame-hdr", input::obj64,
       [](elf_patch& p) { p.write(p.section_offset(".eh_frame") + 16, 1, 0x2b); },
       {"--eh-frame-hdr"},
       "$VK: FDE encoding in $IN(.eh_frame) prevents .eh_frame_hdr table being created\n",
       true},
      // The scan makes small-data words only for sections in memory.
      {"small-data pointer relocation in .debug_info, ELF32", input::obj32_debug,
       [](elf_patch& p) { p.set_reloc_type(".rela.debug_info", 0, 107 /* R_PPC_EMB_SDA2I16 */); },
       {"-m", "elf32ppc_fbsd"},
       "$IN:(.debug_info+0x6): unresolvable R_PPC_EMB_SDA2I16 relocation against symbol "
       "`.debug_abbrev'\n"
       "$VK: final link failed: bad value\n"},
      {"common aligned to 2^64 - 1", input::common64,
       [](elf_patch& p) { p.write(symbol_at(p, symbol_named(p, "cx")) + 8, 8, ~uint64_t{0}); },
       {},
       "$VK: $IN: cx: invalid common alignment 0xffffffffffffffff\n"
       "$VK: $IN: error adding symbols: bad value\n"},
      {"weak common, -shared", input::common64,
       [](elf_patch& p) { p.bytes()[symbol_at(p, symbol_named(p, "cx")) + 4] = 0x21; },
       {"-shared"},
       "",
       true},
      {"TOC word addend of 2^63 - 1, -pie", input::tls_access64,
       [](elf_patch& p) { p.write(p.section_offset(".rela.toc") + 16, 8, ~uint64_t{0} >> 1); },
       {"-pie"},
       "",
       true},
      // A relocation the scan refuses leaves the ones after it uncounted:
      // the passes after the scan find no GOT entry for them, and go on.
      {"unsupported relocation before GOT loads, -pie", input::pcrel64,
       [](elf_patch& p) {
         const uint64_t rela = p.section_offset(".rela.text");
         const unsigned f = symbol_named(p, "f");
         for (unsigned k = 0; k < 12; k++)
           if (p.reloc_type(".rela.text", k) == 116 /* R_PPC64_REL24_NOTOC */ &&
               p.read(rela + 24 * k + 8, 4) == f) {
             p.set_reloc_type(".rela.text", k, 117 /* R_PPC64_ADDR64_LOCAL */);
             break;
           }
       },
       {"-pie"},
       "$IN: in function `_start':\n"
       "pcrel64.o.c:(.text+0x58): R_PPC64_ADDR64_LOCAL reloc unsupported in shared libraries and "
       "PIEs\n"
       "pcrel64.o.c:(.text+0x60): unresolvable R_PPC64_GOT_TLSGD_PCREL34 against `ltv2'\n"
       "pcrel64.o.c:(.text+0x68): R_PPC64_TLSGD used with TLS symbol `ltv2'\n"
       "$VK: final link failed: bad value\n",
       false,
       {input::pcrel_data64}},
      {"TOC access addend of -2^63 past a removed word, -pie", input::toc_words64,
       [](elf_patch& p) { p.write(p.section_offset(".rela.text") + 16, 8, uint64_t{1} << 63); },
       {"-pie"},
       "$IN: in function `_start':\n"
       "$IN:(.text+0x2): relocation truncated to fit: R_PPC64_TOC16_HA against "
       "`.toc'+7ffffffffffffff8\n"
       "$VK: final link failed: bad value\n"},
      {"thread-local note", input::obj64,
       [](elf_patch& p) {
         const unsigned i = static_cast<unsigned>(p.find(".data"));
         p.set(i, shdr_field::type, 7 /* SHT_NOTE */);
         p.set(i, shdr_field::flags, p.get(i, shdr_field::flags) | 0x400 /* SHF_TLS */);
       },
       {},
       "",
       true},
      // Group entries that are no members take no room in the group a
      // relocatable link writes.
      {"group member gone, its relocations listed, -r", input::group_rela64,
       [](elf_patch& p) { p.write(p.section_offset(".group") + 4, 4, 0x7fff); },
       {"-r"},
       "$VK: $IN: invalid entry (0x7fff) in group [3]\n",
       true},
      {"group member listed twice, -r", input::group_rela64,
       [](elf_patch& p) {
         const uint64_t at = p.section_offset(".group");
         p.write(at + 12, 4, p.read(at + 4, 4));
       },
       {"-r"},
       "",
       true},
      {"symbol table listed in a group, -r", input::group_rela64,
       [](elf_patch& p) {
         p.write(p.section_offset(".group") + 12, 4, static_cast<unsigned>(p.find(".symtab")));
       },
       {"-r"},
       "$VK: $IN: unexpected type (0x2) section `.symtab' in group [3]\n",
       true},
  };
  return table;
}

class DamagedInput : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedInput, RefusedWithItsReason) {
  const damage_case& c = cases()[GetParam()];
  scratch_dir dir;
  const fixture_set& set = objects();
  elf_patch p = elf_patch::load(path_of(set, c.in));
  if (c.patch) c.patch(p);
  const std::string in = dir.file("damaged.o");
  p.save(in);
  const std::string out = dir.file("out");
  std::vector<std::string> args = c.flags;
  args.insert(args.end(), {"-o", out, in});
  for (input m : c.more) args.push_back(path_of(set, m));
  const run_result r = vktest::vk(args);
  EXPECT_EQ(r.err, expand(c.err, in, p, out)) << c.what;
  const bool warning_only = c.links || c.err.find(": invalid entry") != std::string::npos ||
                            c.err.find("access beyond end") != std::string::npos;
  if (warning_only) {
    EXPECT_EQ(r.status, 0) << c.what;
    // What goes past the damage writes an output that reads back cleanly.
    const run_result back = vktest::run({"llvm-readelf", "-S", "-g", "-s", out});
    EXPECT_EQ(back.status, 0) << c.what;
    EXPECT_EQ(back.err, "") << c.what;
  } else {
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(vktest::absent(out)) << c.what;
  }
  // Nothing is sized from what the file cannot back: the link of a small
  // damaged object stays small.  (The figure starts from this process's
  // resident size, which a sanitizer build makes large.)
  EXPECT_LT(r.peak_kib, vktest::self_peak_kib() + (uint64_t{96} << 10)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedInput, ::testing::Range(size_t{0}, cases().size()));

// Inputs that are no regular file: a directory cannot be read, and an
// endless device would be read for ever.
TEST(DamagedInputFiles, OnlyRegularFilesAreRead) {
  scratch_dir dir;
  const std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
  const std::string out = dir.file("out");
  const struct {
    std::string path, err;
  } files[] = {
      {sub, vktest::vk_path() + ": " + sub + ": is a directory\n"},
      {"/dev/zero", vktest::vk_path() + ": /dev/zero: is not a regular file\n"},
  };
  for (const auto& f : files) {
    const run_result r = vktest::vk({"-o", out, f.path});
    EXPECT_EQ(r.status, 1) << f.path;
    EXPECT_EQ(r.err, f.err);
    EXPECT_TRUE(vktest::absent(out));
  }
}

// A dependency file that cannot be written says why.
TEST(DamagedInputFiles, DependencyFileGivesTheSystemReason) {
  scratch_dir dir;
  const fixture_set& set = objects();
  const std::string out = dir.file("out");
  const run_result r =
      vktest::vk({"-o", out, "--dependency-file=" + dir.file("none/dep"), set.obj64});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": cannot open dependency file " + dir.file("none/dep") +
                       ": No such file or directory\n");
  EXPECT_TRUE(vktest::absent(out));
}

// A DWARF error met while a message names a source line waits for the end
// of that message, and names its file.
TEST(DamagedInputFiles, DwarfErrorFollowsTheMessageItInterrupted) {
  scratch_dir dir;
  const std::string t64 = "powerpc64-unknown-freebsd15.1";
  const std::string a = dir.file("a.o"), b = dir.file("b.o");
  ASSERT_EQ(vktest::compile_c(t64, "int _start(void) { return 1; }\n", a, {"-g"}).status, 0);
  ASSERT_EQ(vktest::compile_c(t64, "int _start(void) { return 2; }\n", b, {"-g"}).status, 0);
  elf_patch p = elf_patch::load(a);
  add_to_size(p, ".debug_info", 0x100000);
  p.save(a);
  const std::string out = dir.file("out");
  const run_result r = vktest::vk({"-o", out, a, b});
  EXPECT_EQ(r.status, 1);
  const std::string vk = vktest::vk_path();
  const std::string dwarf = vk + ": " + a + ": DWARF error: section .debug_info is too big\n";
  // The complete "first defined here" line comes before the DWARF error.
  const size_t first = r.err.find("first defined here\n");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.compare(first + 19, dwarf.size(), dwarf), 0) << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

// An XCOFF symbol whose long-name offset points into the string table's
// own length word is refused, not taken for an internal fault.
TEST(DamagedInputFiles, XcoffNameOffsetInsideTheLengthWord) {
  scratch_dir dir;
  const std::string obj = dir.file("x.o");
  ASSERT_EQ(vktest::compile_c("powerpc-ibm-aix", kProgram, obj, {"-O1"}).status, 0);
  std::vector<uint8_t> bytes = vktest::read_bytes(obj);
  ASSERT_GT(bytes.size(), 20u);
  const uint32_t symptr = (uint32_t{bytes[8]} << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11];
  ASSERT_LE(uint64_t{symptr} + 18, bytes.size());
  // The first symbol's name: zeroes, then offset 1.
  for (unsigned k = 0; k < 8; ++k) bytes[symptr + k] = k == 7 ? 1 : 0;
  vktest::write_bytes(obj, bytes);
  const std::string out = dir.file("out");
  // A relocatable XCOFF output carries the symbol with the name of a
  // damaged one; nothing asserts.
  run_result r = vktest::vk({"-r", "--oformat", "aixcoff-rs6000", "-o", out, obj});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const run_result syms = vktest::run({"llvm-readobj", "--syms", out});
  EXPECT_EQ(syms.err, "");
  EXPECT_NE(syms.out.find("Name: <corrupt>\n"), std::string::npos) << syms.out;
  std::filesystem::remove(out);
  // An ELF link reads the symbols all the same.
  r = vktest::vk({"-m", "elf32ppc_fbsd", "-o", out, obj});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("assert"), std::string::npos) << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

// XCOFF sections read whole (an object without symbols keeps its sections
// as they are) go through the ELF final link like any input: a size past
// the file is refused before the final link sizes its buffer from it.
TEST(DamagedInputFiles, XcoffSectionPastTheFile) {
  scratch_dir dir;
  const std::string obj = dir.file("x.o");
  ASSERT_EQ(vktest::compile_c("powerpc-ibm-aix", kProgram, obj, {"-O1"}).status, 0);
  std::vector<uint8_t> bytes = vktest::read_bytes(obj);
  ASSERT_GT(bytes.size(), 20u);
  auto put32 = [&](uint64_t at, uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  put32(8, 0);   // no symbol table
  put32(12, 0);  // and no symbols
  const unsigned nscns = (bytes[2] << 8) | bytes[3];
  const unsigned opthdr = (bytes[16] << 8) | bytes[17];
  bool patched = false;
  for (unsigned i = 0; i < nscns; ++i) {
    const uint64_t h = 20 + opthdr + uint64_t{i} * 40;
    ASSERT_LE(h + 40, bytes.size());
    bytes[h + 32] = bytes[h + 33] = 0;  // no relocations
    if (std::string(reinterpret_cast<const char*>(&bytes[h]), 5) == ".data") {
      put32(h + 16, 0xfffff000);  // s_size
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  vktest::write_bytes(obj, bytes);
  const std::string out = dir.file("out");
  const run_result r = vktest::vk({"-e", "0", "-o", out, obj});
  EXPECT_EQ(r.status, 1);
  const std::string vk = vktest::vk_path();
  EXPECT_EQ(r.err, vk + ": error: " + obj + "(.data) is too large (0xfffff000 bytes)\n" + vk +
                       ": final link failed: file truncated\n");
  EXPECT_TRUE(vktest::absent(out));
}

// An output the file system cannot hold (a section without contents in
// the file, a petabyte long, in an output section that has them) fails
// when its last pieces are written out, and is not left behind short.
TEST(DamagedInputFiles, OutputPastTheLargestFileFails) {
  scratch_dir dir;
  const uint64_t far = uint64_t{1} << 50;
  {
    // File systems that take a file this long have nothing to show here.
    const std::string probe = dir.file("probe");
    const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const bool taken = pwrite(fd, "x", 1, static_cast<off_t>(far)) == 1;
    close(fd);
    unlink(probe.c_str());
    if (taken) GTEST_SKIP() << "the file system holds files of 2^50 bytes";
  }
  const fixture_set& set = objects();
  const std::string data = dir.file("data.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1", ".data\n.quad 0\n", data).status,
            0);
  elf_patch p = elf_patch::load(data);
  const unsigned i = static_cast<unsigned>(p.find(".data"));
  p.set(i, shdr_field::type, 8 /* SHT_NOBITS */);
  p.set(i, shdr_field::size, far);
  p.save(data);
  const std::string out = dir.file("out");
  const run_result r = vktest::vk({"-o", out, set.obj64, data});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": " + out + ": final close failed: File too large\n");
  EXPECT_TRUE(vktest::absent(out));
}

// Over every damaged input of the table, and a few more links of each:
// no message ends in "no error", and a failed final link says why.
TEST(DamagedInputFiles, EveryFailureGivesAReason) {
  scratch_dir dir;
  const fixture_set& set = objects();
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-r"}, {"-shared"}, {"--emit-relocs"}, {"--gc-sections"}};
  for (const damage_case& c : cases()) {
    elf_patch p = elf_patch::load(path_of(set, c.in));
    if (c.patch) c.patch(p);
    const std::string in = dir.file("damaged.o");
    p.save(in);
    const bool elf32 =
        c.in == input::obj32 || c.in == input::tls_access32 || c.in == input::obj32_debug;
    for (const std::vector<std::string>& mode : modes) {
      std::vector<std::string> args;
      if (elf32) args = {"-m", "elf32ppc_fbsd"};
      args.insert(args.end(), mode.begin(), mode.end());
      args.insert(args.end(), {"-o", dir.file("out"), in});
      for (input m : c.more) args.push_back(path_of(set, m));
      const run_result r = vktest::vk(args);
      size_t start = 0;
      while (start < r.err.size()) {
        size_t end = r.err.find('\n', start);
        if (end == std::string::npos) end = r.err.size();
        const std::string line = r.err.substr(start, end - start);
        start = end + 1;
        EXPECT_FALSE(line.size() >= 8 && line.compare(line.size() - 8, 8, "no error") == 0)
            << c.what << ": " << line;
        EXPECT_FALSE(line.size() >= 17 &&
                     line.compare(line.size() - 17, 17, "final link failed") == 0)
            << c.what << ": " << line;
        EXPECT_EQ(line.find("assertion fail"), std::string::npos) << c.what << ": " << line;
      }
      EXPECT_TRUE(r.status == 0 || r.status == 1) << c.what << ": " << r.status;
    }
  }
}

}  // namespace
