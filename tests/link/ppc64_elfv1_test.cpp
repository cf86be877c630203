// ELFv1 programs (function descriptors in .opd, big-endian): calls through
// function pointers and across objects, far calls through stubs, the entry
// point as a descriptor, dot-symbols, section garbage collection removing
// functions together with their descriptors, --no-opd-optimize, broken
// .opd arrays, and the ABI version read from .opd.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::target_abi;

const target_abi& v1() { return vktest::abi_ppc64_elfv1(); }

const char kMainC[] = R"(#include "vkrt.h"
extern int counter;
int add(int);
int twice(int (*f)(int), int v);
int (*get_hidden(void))(int);
int main(void) {
  int (*fp)(int) = add;
  vk_puts("v1\n");
  return twice(fp, 1) + get_hidden()(0) + counter - 19;
}
)";

// unused_fn and dead_static come before hidden_fn, so removing their
// descriptors moves hidden_fn's, which is reached through a local symbol.
const char kLibC[] = R"(int counter = 20;
int unused_fn(int a) { return a * 3; }
__attribute__((used)) static int dead_static(int a) { return a * 5; }
static int hidden_fn(int a) { return a + 19; }
int add(int a) { return counter + a; }
int twice(int (*f)(int), int v) { return f(v) + 1; }
int (*get_hidden(void))(int) { return hidden_fn; }
)";

// Objects with a start file, compiled with the ELFv1 flags.
struct built {
  bool ok = false;
  std::vector<std::string> objects;
};

built compile_all(const vktest::scratch_dir& dir,
                  const std::vector<std::pair<std::string, std::string>>& sources,
                  const std::vector<std::string>& cflags = {}) {
  built b;
  const std::string start = vktest::start_object(dir, v1());
  EXPECT_FALSE(start.empty());
  if (start.empty()) return b;
  b.objects.push_back(start);
  for (const auto& [name, text] : sources) {
    const std::string src = dir.file(name);
    vktest::write_file(src, text);
    const std::string obj = dir.file(name + ".o");
    vktest::run_result r = vktest::cc(v1(), src, obj, cflags);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return b;
    b.objects.push_back(obj);
  }
  b.ok = true;
  return b;
}

std::string assemble(const vktest::scratch_dir& dir, const std::string& name,
                     const std::string& text) {
  const std::string obj = dir.file(name + ".o");
  vktest::run_result r = vktest::assemble(v1().triple, text, obj);
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

vktest::run_result link(const std::vector<std::string>& objects, const std::string& out,
                        const std::vector<std::string>& flags = {}) {
  std::vector<std::string> args = objects;
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-o", out});
  return vktest::link(v1(), args);
}

// The symbols of llvm-nm, name -> (kind letter, address).
struct nm_symbol {
  char kind;
  uint64_t address;
};
std::map<std::string, nm_symbol> nm(const std::string& path) {
  vktest::run_result r = vktest::run({"llvm-nm", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, nm_symbol> out;
  const std::regex line(R"(([0-9a-f]+) (\w) (\S+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    out[(*it)[3].str()] = {(*it)[2].str()[0], std::stoull((*it)[1].str(), nullptr, 16)};
  return out;
}

// Address and size of section NAME of an ELF file (size all ones when absent).
struct section_span {
  uint64_t address = 0;
  uint64_t size = ~uint64_t{0};
};
section_span section_of(const std::string& path, const std::string& name) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-S", "-W", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex line("\\] " + std::regex_replace(name, std::regex(R"(\.)"), "\\.") +
                        R"(\s+\w+\s+([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+))");
  std::smatch m;
  section_span s;
  if (std::regex_search(r.out, m, line)) {
    s.address = std::stoull(m[1].str(), nullptr, 16);
    s.size = std::stoull(m[2].str(), nullptr, 16);
  }
  return s;
}

std::string header_field(const std::string& path, const std::string& field) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-h", path});
  const std::regex line(field + R"(:\s+(\S+))");
  std::smatch m;
  return std::regex_search(r.out, m, line) ? m[1].str() : "";
}

void expect_runs(const std::string& program, int status, const std::string& out) {
  if (!vktest::can_run(v1())) GTEST_SKIP() << v1().qemu << " missing";
  vktest::run_result r = vktest::run_on(v1(), program);
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, out);
}

// Function pointers, calls across objects, a static function reached
// through its descriptor, at two optimisation levels; the entry point is
// the descriptor _start and the output states ABI version 1.
TEST(Ppc64ElfV1, ProgramsRunThroughDescriptors) {
  for (const char* opt : {"-O0", "-O2"}) {
    SCOPED_TRACE(opt);
    vktest::scratch_dir dir;
    built b = compile_all(dir, {{"main.c", kMainC}, {"lib.c", kLibC}}, {opt});
    ASSERT_TRUE(b.ok);
    // clang's ELFv1 objects state no ABI version: .opd tells.
    EXPECT_EQ(header_field(b.objects[1], "Flags"), "0x0");
    const std::string out = dir.file("prog");
    vktest::run_result l = link(b.objects, out);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(header_field(out, "Flags"), "0x1");
    const auto syms = nm(out);
    const section_span opd = section_of(out, ".opd");
    ASSERT_EQ(syms.count("_start"), 1u);
    EXPECT_EQ(std::stoull(header_field(out, "Entry point address"), nullptr, 16),
              syms.at("_start").address);
    EXPECT_GE(syms.at("_start").address, opd.address);
    EXPECT_LT(syms.at("_start").address, opd.address + opd.size);
    expect_runs(out, 42, "v1\n");
  }
}

const char kFarMainC[] = R"(#include "vkrt.h"
int far_add(int);
long huge_leaf(long);
int near_helper(int x) { return x * 2; }
int main(void) {
  vk_puts("start\n");
  return far_add(10) + (int)huge_leaf(5);
}
)";
const char kFarC[] = R"(__asm__(".section .far,\"ax\",@progbits\n.space 0x200000\n.text\n");
int near_helper(int);
__attribute__((section(".far"))) int far_add(int x) { return near_helper(x) + 2; }
)";
const char kHugeC[] = R"(__attribute__((section(".huge"))) long huge_leaf(long x) { return x * 3 + 5; }
)";

// Calls to descriptors 33 MB, 40 MB and 8 GB away go to their code
// through long-branch and branch-table stubs.
TEST(Ppc64ElfV1, FarCallsRunThroughStubs) {
  vktest::scratch_dir dir;
  built b =
      compile_all(dir, {{"main.c", kFarMainC}, {"far.c", kFarC}, {"huge.c", kHugeC}}, {"-O2"});
  ASSERT_TRUE(b.ok);
  struct placement {
    const char* far;
    const char* back_stub;
  };
  for (const placement& p :
       {placement{"0x11f00000", "long_branch"}, placement{"0x12800000", "plt_branch"}}) {
    SCOPED_TRACE(p.far);
    const std::string out = dir.file(std::string("prog") + p.far);
    vktest::run_result l = link(b.objects, out,
                                {std::string("--section-start=.far=") + p.far,
                                 "--section-start=.huge=0x210000000", "--emit-stub-syms"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    int stubs = 0;
    for (const auto& [name, s] : nm(out)) {
      if (std::regex_match(name, std::regex(R"([0-9a-f]{8}\.plt_branch\.(far_add|huge_leaf))")))
        ++stubs;
      if (std::regex_match(name,
                           std::regex(std::string(R"([0-9a-f]{8}\.)") + p.back_stub +
                                      R"(\.near_helper)")))
        ++stubs;
    }
    EXPECT_EQ(stubs, 3);
    expect_runs(out, 42, "start\n");
  }
}

// A function with its descriptor "dotcall" that calls the code entries
// ".dotfn" (defined here) and ".dotfn2" (only its descriptor "dotfn2" is
// defined, in another object).
const char kDotCallS[] = R"(  .section .opd,"aw",@progbits
  .p2align 3
  .globl dotcall
  .type dotcall,@function
dotcall:
  .quad .Ldotcall,.TOC.@tocbase,0
  .globl dotfn
  .type dotfn,@function
dotfn:
  .quad .dotfn,.TOC.@tocbase,0
  .text
.Ldotcall:
  mflr 0
  std 0,16(1)
  stdu 1,-128(1)
  std 31,120(1)
  bl .dotfn
  nop
  mr 31,3
  bl .dotfn2
  nop
  add 3,3,31
  ld 31,120(1)
  addi 1,1,128
  ld 0,16(1)
  mtlr 0
  blr
  .globl .dotfn
  .type .dotfn,@function
.dotfn:
  li 3,30
  blr
)";
const char kDotFn2S[] = R"(  .section .opd,"aw",@progbits
  .p2align 3
  .globl dotfn2
  .type dotfn2,@function
dotfn2:
  .quad .Lcode,.TOC.@tocbase,0
  .text
.Lcode:
  li 3,12
  blr
)";
const char kDotMainC[] = R"(int dotcall(void);
int main(void) { return dotcall(); }
)";

// Calls to dot-symbols reach the code of their descriptors, also when the
// descriptor comes from an archive member that defines no dot-symbol.
TEST(Ppc64ElfV1, DotSymbolsFindTheirDescriptors) {
  vktest::scratch_dir dir;
  built b = compile_all(dir, {{"main.c", kDotMainC}}, {"-O2"});
  ASSERT_TRUE(b.ok);
  const std::string call = assemble(dir, "dotcall", kDotCallS);
  const std::string fn2 = assemble(dir, "dotfn2", kDotFn2S);
  const std::string lib = dir.file("libfn2.a");
  ASSERT_EQ(vktest::run({"llvm-ar", "rcs", lib, fn2}).status, 0);
  for (const std::string& last : {fn2, lib}) {
    SCOPED_TRACE(last);
    const std::string out = dir.file("prog");
    vktest::run_result l = link({b.objects[0], b.objects[1], call, last}, out);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const auto syms = nm(out);
    // The code entry is defined from the descriptor, as a local symbol.
    ASSERT_EQ(syms.count(".dotfn2"), 1u);
    EXPECT_EQ(syms.at(".dotfn2").kind, 't');
    EXPECT_EQ(syms.at("dotfn2").kind, 'D');
    expect_runs(out, 42, "");
  }
}

// Section garbage collection removes unused functions with their
// descriptors; kept descriptors move down and references to them (global
// and local) follow.  --no-opd-optimize keeps every descriptor; -u keeps a
// function through its descriptor.
TEST(Ppc64ElfV1, GarbageCollectionRemovesDescriptors) {
  vktest::scratch_dir dir;
  built b = compile_all(dir, {{"main.c", kMainC}, {"lib.c", kLibC}},
                        {"-O2", "-ffunction-sections", "-fdata-sections",
                         "-fno-asynchronous-unwind-tables", "-fno-unwind-tables"});
  ASSERT_TRUE(b.ok);
  struct gc_case {
    const char* name;
    std::vector<std::string> flags;
    uint64_t opd_entries;  // _start, vk_start_main, main and lib's kept ones
    bool descriptor_kept;  // unused_fn's
  };
  const gc_case cases[] = {
      {"plain", {}, 9, true},
      {"gc", {"--gc-sections"}, 7, false},
      {"gc_no_opd_optimize", {"--gc-sections", "--no-opd-optimize"}, 9, true},
      {"gc_u", {"--gc-sections", "-u", "unused_fn"}, 8, true},
  };
  for (const gc_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    vktest::run_result l = link(b.objects, out, c.flags);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const section_span opd = section_of(out, ".opd");
    EXPECT_EQ(opd.size, c.opd_entries * 24);
    const auto syms = nm(out);
    EXPECT_EQ(syms.count("unused_fn") == 1 && syms.at("unused_fn").kind == 'D', c.descriptor_kept);
    // The local descriptor symbol of hidden_fn lies on a descriptor of
    // the edited section.
    ASSERT_EQ(syms.count("hidden_fn"), 1u);
    EXPECT_GE(syms.at("hidden_fn").address, opd.address);
    EXPECT_LT(syms.at("hidden_fn").address, opd.address + opd.size);
    EXPECT_EQ((syms.at("hidden_fn").address - opd.address) % 24, 0u);
    if (std::string(c.name) == "gc") {
      EXPECT_EQ(syms.count("dead_static"), 0u);
    }
    expect_runs(out, 42, "v1\n");
  }
}

// An inline C++ function kept in one object: the other object's descriptor
// of it (in its own .opd, outside the discarded group) is removed, and
// both objects' references reach the kept one.
const char kInline1[] = R"(inline int shared_fn(int a) { return a + 1; }
int use1(int a) { return shared_fn(a) * 2; }
int (*ptr1())(int) { return shared_fn; }
)";
const char kInline2[] = R"(inline int shared_fn(int a) { return a + 1; }
int use2(int a) { return shared_fn(a) * 3; }
int (*ptr2())(int) { return shared_fn; }
)";
const char kInlineMain[] = R"(int _Z4use1i(int);
int _Z4use2i(int);
typedef int (*fp)(int);
fp _Z4ptr1v(void);
fp _Z4ptr2v(void);
int main(void) {
  return _Z4use1i(1) + _Z4use2i(2) + (_Z4ptr1v() == _Z4ptr2v() ? 29 : 0) + _Z4ptr2v()(0) - 1;
}
)";

TEST(Ppc64ElfV1, LinkonceDescriptorsGoWithTheirCode) {
  vktest::scratch_dir dir;
  built b = compile_all(
      dir, {{"main.c", kInlineMain}, {"one.cpp", kInline1}, {"two.cpp", kInline2}},
      {"-O1", "-fno-inline", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables"});
  ASSERT_TRUE(b.ok);
  for (const bool gc : {false, true}) {
    SCOPED_TRACE(gc);
    const std::string out = dir.file(gc ? "gc" : "plain");
    vktest::run_result l =
        link(b.objects, out, gc ? std::vector<std::string>{"--gc-sections"} : std::vector<std::string>{});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    // _start, vk_start_main, main, use1, ptr1, shared_fn, use2, ptr2.
    EXPECT_EQ(section_of(out, ".opd").size, 8u * 24);
    expect_runs(out, 42, "");
  }
}

// --plt-localentry without the loader's ABI check symbol warns; the
// program links and runs as before.
TEST(Ppc64ElfV1, PltLocalEntryWarns) {
  vktest::scratch_dir dir;
  const target_abi& v2 = vktest::abi_ppc64();
  vktest::program_result r = vktest::build_and_run(
      dir, v2, {{"main.c", kMainC}, {"lib.c", kLibC}}, {"-O2"}, {"--plt-localentry"});
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, vktest::vk_path() +
                              ": warning: --plt-localentry is especially dangerous without ld.so "
                              "support to detect ABI violations\n");
  if (!vktest::can_run(v2)) GTEST_SKIP() << v2.qemu << " missing";
  EXPECT_EQ(r.ran.status, 42) << r.ran.err;
  EXPECT_EQ(r.ran.out, "v1\n");
}

// .opd arrays that cannot be edited are reported and left as they are; a
// last descriptor of 16 bytes gains its third word in a final link only.
TEST(Ppc64ElfV1, OpdArraysChecked) {
  vktest::scratch_dir dir;
  struct opd_case {
    const char* name;
    const char* opd;  // the .opd contents, after a label d
    std::vector<std::string> flags;
    const char* message;  // after "VK: NAME.o: ", or empty
    uint64_t size;        // of the output's .opd
  };
  const opd_case cases[] = {
      {"addr32", "  .long fn\n  .long 0\n  .quad .TOC.@tocbase\n  .quad 0\n", {},
       "unexpected reloc type 1 in .opd section", 24},
      {"no_toc", "  .quad fn\n  .quad 0\n  .quad 0\n", {},
       ".opd is not a regular array of opd entries", 24},
      {"environment_words",
       "  .quad fn\n  .quad .TOC.@tocbase\n  .quad .TOC.@tocbase\n"
       "  .quad fn\n  .quad .TOC.@tocbase\n  .quad .TOC.@tocbase\n",
       {}, "", 48},
      {"short_last", "  .quad fn\n  .quad .TOC.@tocbase\n", {}, "", 24},
      {"short_last_r", "  .quad fn\n  .quad .TOC.@tocbase\n", {"-r"}, "", 16},
      // Two 16-byte descriptors overlap the next one's first word unless
      // --non-overlapping-opd spreads them out.
      {"short_pair",
       "  .quad fn\n  .quad .TOC.@tocbase\n  .globl d2\nd2:\n  .quad fn\n  .quad .TOC.@tocbase\n",
       {}, "", 40},
      {"short_pair_spread",
       "  .quad fn\n  .quad .TOC.@tocbase\n  .globl d2\nd2:\n  .quad fn\n  .quad .TOC.@tocbase\n",
       {"--non-overlapping-opd"}, "", 48},
  };
  for (const opd_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string obj = assemble(
        dir, c.name,
        std::string("  .text\n  .globl fn\nfn:\n  blr\n"
                    "  .section .opd,\"aw\",@progbits\n  .p2align 3\n  .globl d\nd:\n") +
            c.opd);
    std::vector<std::string> flags = c.flags;
    if (c.flags.empty() || c.flags[0] != "-r") flags.insert(flags.end(), {"-e", "0x10000000"});
    const std::string out = dir.file(std::string(c.name) + ".out");
    vktest::run_result l = link({obj}, out, flags);
    ASSERT_EQ(l.status, 0) << l.err;
    const std::string expected =
        *c.message == '\0' ? "" : vktest::vk_path() + ": " + obj + ": " + c.message + "\n";
    EXPECT_EQ(l.err, expected);
    EXPECT_EQ(section_of(out, ".opd").size, c.size);
    if (std::string(c.name) == "short_pair_spread") {
      // The second descriptor's symbol moved with it.
      const auto syms = nm(out);
      ASSERT_EQ(syms.count("d2"), 1u);
      EXPECT_EQ(syms.at("d2").address - syms.at("d").address, 24u);
    }
  }
}

// The ABI version: an object stating version 1 does not link with ELFv2
// objects, an object with .opd cannot state version 2, and a version 1
// object has no local entry points.
TEST(Ppc64ElfV1, AbiVersionsDoNotMix) {
  vktest::scratch_dir dir;
  built b1 = compile_all(dir, {{"lib.c", kLibC}}, {"-O2"});
  ASSERT_TRUE(b1.ok);
  const target_abi& v2 = vktest::abi_ppc64();
  const std::string start2 = dir.file("start2.o");
  ASSERT_EQ(vktest::cc(v2, "link/rt/start_elfv2.c", start2).status, 0);
  const std::string main2 = dir.file("main2.o");
  vktest::write_file(dir.file("main2.c"), kMainC);
  ASSERT_EQ(vktest::cc(v2, dir.file("main2.c"), main2, {"-O2"}).status, 0);

  const std::vector<uint8_t> lib = vktest::read_bytes(b1.objects[1]);
  ASSERT_GT(lib.size(), 52u);
  struct abi_case {
    uint8_t flags;  // low byte of e_flags (big-endian: offset 51)
    std::string err;
  };
  const std::string vk = vktest::vk_path();
  const abi_case cases[] = {
      {1, vk + ": %L: ABI version 1 is not compatible with ABI version 2 output\n" + vk +
              ": failed to merge target specific data of file %L\n"},
      {2, vk + ": %L .opd not allowed in ABI version 2\n" + vk +
              ": %L: error adding symbols: bad value\n"},
  };
  for (const abi_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    std::vector<uint8_t> patched = lib;
    patched[51] = c.flags;
    const std::string obj = dir.file("lib" + std::to_string(c.flags) + ".o");
    vktest::write_bytes(obj, patched);
    const std::string out = dir.file("mixed");
    vktest::run_result l = vktest::link(v2, {start2, main2, obj, "-o", out});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, std::regex_replace(c.err, std::regex("%L"), obj));
    EXPECT_TRUE(vktest::absent(out));
  }
  // A local entry point (ELFv2 only) in an object stating version 1.
  const std::string local_entry = assemble(dir, "localentry", R"(  .abiversion 1
  .text
  .globl fn
fn:
  nop
  .localentry fn, 8
  blr
)");
  const std::string out = dir.file("localentry");
  vktest::run_result l = link({local_entry}, out, {"-e", "fn"});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, vk + ": symbol 'fn' has invalid st_other for ABI version 1\n" + vk + ": " +
                       local_entry + ": error adding symbols: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

// The entry offset in a symbol's st_other is the one of the definition
// the link keeps: a strong definition after or before a weak one that has
// an offset leaves none.
TEST(Ppc64ElfV1, LocalEntryOfTheKeptDefinition) {
  vktest::scratch_dir dir;
  const std::string start = assemble(dir, "start", R"(  .abiversion 2
  .text
  .globl _start
_start:
  bl f
  nop
  blr
)");
  const std::string weak = assemble(dir, "weak", R"(  .abiversion 2
  .text
  .weak f
  .type f,@function
f:
  addis 2, 12, .TOC.-f@ha
  addi 2, 2, .TOC.-f@l
  .localentry f, .-f
  blr
)");
  const std::string strong = assemble(dir, "strong", R"(  .abiversion 2
  .text
  .globl f
  .type f,@function
f:
  blr
)");
  struct order {
    std::vector<std::string> inputs;
    bool offset;
  };
  for (const order& o : {order{{weak}, true}, order{{weak, strong}, false},
                         order{{strong, weak}, false}}) {
    SCOPED_TRACE(o.inputs.size() == 1   ? "weak"
                 : o.inputs[0] == weak ? "weak, strong"
                                       : "strong, weak");
    std::vector<std::string> objects = {start};
    objects.insert(objects.end(), o.inputs.begin(), o.inputs.end());
    const std::string out = dir.file("out");
    vktest::run_result l = link(objects, out);
    ASSERT_EQ(l.status, 0) << l.err;
    vktest::run_result s = vktest::run({"llvm-readelf", "-s", out});
    const size_t at = s.out.find(" f\n");
    ASSERT_NE(at, std::string::npos) << s.out;
    const std::string line = s.out.substr(s.out.rfind('\n', at) + 1, at - s.out.rfind('\n', at));
    EXPECT_EQ(line.find("[<other: 0x60>]") != std::string::npos, o.offset) << line;
  }
}

}  // namespace
