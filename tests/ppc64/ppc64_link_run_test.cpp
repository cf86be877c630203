// Static PowerPC64 programs linked through the library's final link with the
// port's own link table and relocate hook, then run under qemu: C compiled
// by clang at -O0 and -O2 for big- and little-endian ELFv2, globals reached
// through the TOC, calls across objects, data and function pointers, a
// switch table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "common/testutil.h"
#include "ppc64/ppc64_link_harness.h"
#include "ppc64/ppc64_test_util.h"

namespace {

using ppc64test::link_static;
using ppc64test::ppc64_triple;
using ppc64test::run_program;

bool have_tools() { return vktest::have_program("clang") && vktest::have_program("llvm-mc"); }

std::string build(const vktest::scratch_dir& dir, const std::string& fixture,
                  const std::string& out, bool le, const std::string& opt,
                  const std::string& abi = "elfv2") {
  const std::string text = vktest::read_file(vktest::fixture("ppc64/" + fixture));
  const std::string path = dir.file(out);
  const bool c = fixture.size() > 2 && fixture.compare(fixture.size() - 2, 2, ".c") == 0;
  const bool ok =
      c ? ppc64test::compile(ppc64_triple(le), text, path,
                             {"-" + opt, "-mabi=" + abi, "-ffreestanding", "-fno-builtin"})
        : ppc64test::assemble(ppc64_triple(le), text, path);
  return ok ? path : std::string();
}

class LinkRun : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
    le = std::get<0>(GetParam());
    opt = std::get<1>(GetParam());
    start = build(dir, "link_start.s", "start.o", le, opt);
    main_o = build(dir, "link_main.c", "main.o", le, opt);
    util_o = build(dir, "link_util.c", "util.o", le, opt);
    ASSERT_FALSE(start.empty() || main_o.empty() || util_o.empty());
  }
  vktest::scratch_dir dir;
  bool le = false;
  std::string opt, start, main_o, util_o;
};

TEST_P(LinkRun, ProgramRunsWithTheExpectedStatusAndOutput) {
  const std::string exe = dir.file("prog");
  const auto r = link_static({start, main_o, util_o}, exe, le);
  ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
  EXPECT_TRUE(r.messages.empty()) << ::testing::PrintToString(r.messages);
  const auto run = run_program(exe, le);
  if (!run.ran) GTEST_SKIP() << "no qemu for this byte order";
  EXPECT_EQ(run.status, 42) << vktest::run({"llvm-objdump", "-d", "-s", exe}).out;
  EXPECT_EQ(run.output, "vk links\n1371371\n");
}

// The report goes through the link callbacks, whose policy fails the link
// (the front end's does; this harness only records it).
TEST_P(LinkRun, UndefinedFunctionIsReported) {
  const auto r = link_static({start, main_o}, dir.file("prog"), le);
  bool named = false;
  for (const std::string& m : r.messages) named |= m == "undefined:bump";
  EXPECT_TRUE(named) << ::testing::PrintToString(r.messages);
}

// The two C objects joined by a relocatable link, then linked with the
// start file: the same program.
TEST_P(LinkRun, RelocatableLinkThenFinalLinkRuns) {
  const std::string joined = dir.file("joined.o");
  const auto r1 = link_static({main_o, util_o}, joined, le, true);
  ASSERT_TRUE(r1.ok) << ::testing::PrintToString(r1.messages);
  const std::string exe = dir.file("prog");
  const auto r2 = link_static({start, joined}, exe, le);
  ASSERT_TRUE(r2.ok) << ::testing::PrintToString(r2.messages);
  const auto run = run_program(exe, le);
  if (!run.ran) GTEST_SKIP() << "no qemu for this byte order";
  EXPECT_EQ(run.status, 42) << vktest::run({"llvm-readelf", "-r", "-s", joined}).out;
  EXPECT_EQ(run.output, "vk links\n1371371\n");
}

// r2 holds .TOC., 0x8000 past the TOC base: the start of the first TOC
// section (.toc here) rounded down to 256 bytes.
TEST_P(LinkRun, TocSymbolIsTheTocBasePlus0x8000) {
  const std::string exe = dir.file("prog");
  ASSERT_TRUE(link_static({start, main_o, util_o}, exe, le).ok);
  const std::string nm = vktest::run({"llvm-nm", exe}).out;
  const size_t at = nm.find(" .TOC.\n");
  ASSERT_NE(at, std::string::npos) << nm;
  const uint64_t toc = strtoull(nm.substr(nm.rfind('\n', at) + 1, 16).c_str(), nullptr, 16);
  const std::string sh = vktest::run({"llvm-readelf", "-S", "-W", exe}).out;
  const size_t row = sh.find(" .toc ");
  ASSERT_NE(row, std::string::npos) << sh;
  char name[32], type[32], addr[32];
  ASSERT_EQ(sscanf(sh.c_str() + row, " %31s %31s %31s", name, type, addr), 3);
  EXPECT_EQ(toc, (strtoull(addr, nullptr, 16) & ~uint64_t{0xff}) + 0x8000);
}

INSTANTIATE_TEST_SUITE_P(Abis, LinkRun,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("O0", "O2")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "LE_" : "BE_") +
                                  std::get<1>(info.param);
                         });

}  // namespace

namespace {

// DS-form fields whose values are not multiples of 4, a TOC offset and a
// branch out of reach are reported, fail the link, and the rest is still looked at.
TEST(LinkErrors, MisalignedDsFieldAndBranchOverflowAreReported) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (bool le : {false, true}) {
    vktest::scratch_dir dir;
    const std::string obj = build(dir, "link_errors.s", "errors.o", le, "O0");
    ASSERT_FALSE(obj.empty());
    const auto r = link_static({obj}, dir.file("prog"), le);
    EXPECT_FALSE(r.ok);
    int ds = 0;
    bool overflow = false, toc_overflow = false;
    for (const std::string& m : r.messages) {
      ds += m == "%H: error: %s not a multiple of %u\n";
      overflow |= m.rfind("overflow:R_PPC64_REL24:", 0) == 0;
      toc_overflow |= m == "overflow:R_PPC64_TOC16_HA:far_var";
    }
    EXPECT_EQ(ds, 2) << ::testing::PrintToString(r.messages);
    EXPECT_TRUE(overflow) << ::testing::PrintToString(r.messages);
    EXPECT_TRUE(toc_overflow) << ::testing::PrintToString(r.messages);
  }
}

}  // namespace

namespace {

// Damaged relocations of the start file: each fails the link cleanly (the
// sanitizer build catches any read or write outside the buffers).
TEST(LinkErrors, DamagedRelocationsFailTheLink) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  struct damage {
    const char* what;
    unsigned field;  // 0: r_offset, 8: r_info
    uint64_t value;
    bool keep_symbol;  // only the type of r_info changes
  };
  const damage cases[] = {
      {"offset far past the section", 0, 0xfffffff0, false},
      {"offset at the last byte", 0, 0x3b, false},
      {"offset of all ones", 0, ~uint64_t{0}, false},
      {"unknown relocation type", 8, 160, true},
      {"symbol index past the symbol table", 8, (uint64_t{0x7fffffff} << 32) | 38, false},
  };
  for (bool le : {false, true}) {
    vktest::scratch_dir dir;
    const std::string start = build(dir, "link_start.s", "start.o", le, "O0");
    const std::string main_o = build(dir, "link_main.c", "main.o", le, "O0");
    const std::string util_o = build(dir, "link_util.c", "util.o", le, "O0");
    ASSERT_FALSE(start.empty() || main_o.empty() || util_o.empty());
    for (const damage& c : cases) {
      ppc64test::elf64_edit e(start);
      const uint64_t at = e.section_offset(".rela.text");
      uint64_t v = c.value;
      if (c.keep_symbol) v |= e.read(at + 8, 8) & ~uint64_t{0xffffffff};
      e.write(at + c.field, 8, v);
      const std::string bad = dir.file("bad.o");
      e.save(bad);
      const auto r = link_static({bad, main_o, util_o}, dir.file("prog"), le);
      EXPECT_FALSE(r.ok) << c.what << (le ? " (LE)" : " (BE)");
    }
  }
}

}  // namespace

namespace {

// ELF ABI version 1 (big-endian): calls reach functions through their
// .opd descriptors, and the entry point is _start's descriptor.
TEST(LinkRunV1, DescriptorProgramRuns) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (const char* opt : {"O0", "O2"}) {
    vktest::scratch_dir dir;
    const std::string start = build(dir, "link_start_v1.s", "start.o", false, opt);
    const std::string main_o = build(dir, "link_main.c", "main.o", false, opt, "elfv1");
    const std::string util_o = build(dir, "link_util.c", "util.o", false, opt, "elfv1");
    ASSERT_FALSE(start.empty() || main_o.empty() || util_o.empty());
    const std::string exe = dir.file("prog");
    const auto r = link_static({start, main_o, util_o}, exe, false, false, 1);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    const auto run = run_program(exe, false);
    if (!run.ran) GTEST_SKIP() << "no qemu-ppc64";
    EXPECT_EQ(run.status, 42) << opt << vktest::run({"llvm-objdump", "-d", "-s", exe}).out;
    EXPECT_EQ(run.output, "vk links\n1371371\n") << opt;
  }
}

}  // namespace

namespace {

// Power10 code: pc-relative prefixed accesses, calls without TOC, and GOT
// loads of symbols whose addresses this link fixes turned into direct
// pc-relative address computations.
TEST(LinkRunPower10, PcRelativeProgramRuns) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (bool le : {false, true}) {
    vktest::scratch_dir dir;
    const std::string start = dir.file("start.o");
    ASSERT_EQ(vktest::assemble(ppc64_triple(le),
                               vktest::read_file(vktest::fixture("ppc64/link_start.s")), start,
                               {"-defsym", "NOTOC_MAIN=1"})
                  .status,
              0);
    std::vector<std::string> objs{start};
    for (const char* c : {"link_main.c", "link_util.c"}) {
      const std::string text = vktest::read_file(vktest::fixture(std::string("ppc64/") + c));
      const std::string out = dir.file(std::string(c) + ".o");
      ASSERT_TRUE(ppc64test::compile(ppc64_triple(le), text, out,
                                     {"-O2", "-mcpu=power10", "-ffreestanding", "-fno-builtin"}));
      objs.push_back(out);
    }
    const std::string exe = dir.file("prog");
    const auto r = link_static(objs, exe, le);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    const auto run = run_program(exe, le, "power10");
    if (!run.ran) continue;
    EXPECT_EQ(run.status, 42) << vktest::run({"llvm-objdump", "-d", "--mcpu=power10", exe}).out;
    EXPECT_EQ(run.output, "vk links\n1371371\n");
  }
}

}  // namespace

namespace {

// A call to an undefined weak function becomes a nop; a 16-bit immediate
// is checked by its instruction: 0xffff suits an or-immediate but
// overflows an add-immediate.
TEST(LinkFields, WeakCallAndInstructionOverflowRules) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (bool le : {false, true}) {
    vktest::scratch_dir dir;
    const std::string text = vktest::read_file(vktest::fixture("ppc64/link_fields.s"));
    ASSERT_EQ(vktest::assemble(ppc64_triple(le), text, dir.file("fields.o")).status, 0);
    ASSERT_EQ(vktest::assemble(ppc64_triple(le), text, dir.file("signed.o"),
                               {"-defsym", "CHECK_SIGNED=1"})
                  .status,
              0);
    const std::string big = build(dir, "link_big.s", "big.o", le, "O0");
    ASSERT_FALSE(big.empty());
    const std::string exe = dir.file("prog");
    const auto r = link_static({dir.file("fields.o"), big}, exe, le);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    const auto run = run_program(exe, le);
    if (run.ran) {
      EXPECT_EQ(run.status, 5);
    }

    const auto bad = link_static({dir.file("signed.o"), big}, dir.file("bad"), le);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.messages, std::vector<std::string>{"overflow:R_PPC64_ADDR16:big"});
  }
}

}  // namespace

namespace {

// Without linkage stubs, calls that need one to set up or keep r2 are
// refused instead of linked into code that runs with a wrong TOC pointer.
TEST(LinkErrors, CallsNeedingAStubAreRefused) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (bool le : {false, true}) {
    vktest::scratch_dir dir;
    const std::string obj = build(dir, "link_needs_stub.s", "calls.o", le, "O0");
    ASSERT_FALSE(obj.empty());
    const auto r = link_static({obj}, dir.file("prog"), le);
    EXPECT_FALSE(r.ok);
    const std::string msg = "%H: call to `%s' needs a linkage stub, which this link does not make\n";
    EXPECT_EQ(r.messages, (std::vector<std::string>{msg, msg}));
  }
}

}  // namespace

namespace {

// The halves of TOC-relative accesses to many symbols, all high halves
// first: every address comes out as the address word of the same symbol
// and addend says.
TEST(LinkFields, InterleavedTocHalvesOfManySymbols) {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm-mc missing";
  for (bool le : {false, true}) {
    SCOPED_TRACE(le ? "LE" : "BE");
    vktest::scratch_dir dir;
    const std::string start = build(dir, "link_start.s", "start.o", le, "O0");
    const std::string obj = build(dir, "link_toc_halves.s", "halves.o", le, "O0");
    ASSERT_FALSE(start.empty() || obj.empty());
    const std::string exe = dir.file("prog");
    const auto r = link_static({start, obj}, exe, le);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.messages);
    const auto run = run_program(exe, le);
    if (!run.ran) continue;
    EXPECT_EQ(run.status, 0) << vktest::run({"llvm-objdump", "-d", "-s", exe}).out;
  }
}

}  // namespace
