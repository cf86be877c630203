// Programs whose calls need linkage stubs: callees placed tens of
// megabytes and gigabytes away, stub symbols, stub group sizes and a link
// whose stubs change from one sizing pass to the next, in both byte orders.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"
#include "common/tools_checked.h"

namespace {

using vktest::target_abi;

// main calls far_add (about 33 MB up, past a 2 MB pad in .far) and
// huge_leaf (8 GB up); far_add calls back near_helper.
const char kMainC[] = R"(#include "vkrt.h"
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

// A leaf: code this far from the TOC cannot set up r2 itself.
const char kHugeC[] = R"(__attribute__((section(".huge"))) long huge_leaf(long x) { return x * 3 + 5; }
)";

struct built {
  bool ok = false;
  std::vector<std::string> objects;  // start.o first
};

built compile_all(const vktest::scratch_dir& dir, const target_abi& abi,
                  const std::vector<std::pair<std::string, std::string>>& sources,
                  const std::vector<std::string>& cflags = {}) {
  built b;
  const std::string start = vktest::start_object(dir, abi);
  EXPECT_FALSE(start.empty());
  if (start.empty()) return b;
  b.objects.push_back(start);
  for (const auto& [name, text] : sources) {
    const std::string src = dir.file(name);
    vktest::write_file(src, text);
    const std::string obj = dir.file(name + ".o");
    std::vector<std::string> flags = {"-O2"};
    flags.insert(flags.end(), cflags.begin(), cflags.end());
    vktest::run_result r = vktest::cc(abi, src, obj, flags);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return b;
    b.objects.push_back(obj);
  }
  b.ok = true;
  return b;
}

vktest::run_result link_objects(const target_abi& abi, const built& b, const std::string& out,
                                const std::vector<std::string>& flags) {
  std::vector<std::string> args = b.objects;
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-o", out});
  return vktest::link(abi, args);
}

// Symbols of llvm-nm of PATH whose names match PATTERN, as "name" lines.
std::vector<std::string> nm_names(const std::string& path, const std::string& pattern) {
  vktest::run_result r = vktest::run({"llvm-nm", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  const std::regex line(R"(([0-9a-f]+) (\w) (\S+))");
  const std::regex want(pattern);
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    if (std::regex_match((*it)[3].str(), want)) names.push_back((*it)[3].str());
  return names;
}

uint64_t nm_address(const std::string& path, const std::string& name) {
  vktest::run_result r = vktest::run({"llvm-nm", path});
  const std::regex line("([0-9a-f]+) \\w " + name + "\n");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) return 0;
  return std::stoull(m[1].str(), nullptr, 16);
}

class Ppc64Stubs : public testing::TestWithParam<target_abi> {};

// Calls 33 MB, 40 MB and 8 GB away: long-branch stubs where the stub still
// reaches, branch-table stubs beyond, and the stub symbols naming them.
TEST_P(Ppc64Stubs, FarCallsRunThroughStubs) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  built b = compile_all(dir, abi, {{"main.c", kMainC}, {"far.c", kFarC}, {"huge.c", kHugeC}});
  ASSERT_TRUE(b.ok);
  struct placement {
    const char* far;
    const char* near_helper_kind;  // stub kind of the call back from .far
  };
  for (const placement& p : {placement{"0x11f00000", "long_branch"},
                             placement{"0x12800000", "plt_branch"}}) {
    SCOPED_TRACE(p.far);
    const std::string out = dir.file(std::string("prog") + p.far);
    vktest::run_result l =
        link_objects(abi, b, out,
                     {std::string("--section-start=.far=") + p.far,
                      "--section-start=.huge=0x210000000", "--emit-stub-syms"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.plt_branch\.far_add)").size(), 1u);
    EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.plt_branch\.huge_leaf)").size(), 1u);
    EXPECT_EQ(nm_names(out, std::string("[0-9a-f]{8}\\.") + p.near_helper_kind +
                                "\\.near_helper")
                  .size(),
              1u);
    // The stubs of one group share its prefix; the two groups differ.
    const auto main_stubs = nm_names(out, R"([0-9a-f]{8}\.plt_branch\.(far_add|huge_leaf))");
    ASSERT_EQ(main_stubs.size(), 2u);
    EXPECT_EQ(main_stubs[0].substr(0, 9), main_stubs[1].substr(0, 9));
    EXPECT_NE(nm_names(out, R"([0-9a-f]{8}\..*near_helper)")[0].substr(0, 9),
              main_stubs[0].substr(0, 9));
    if (vktest::can_run(abi)) {
      vktest::run_result r = vktest::run_on(abi, out);
      EXPECT_EQ(r.status, 42) << r.err;
      EXPECT_EQ(r.out, "start\n");
    }
  }
  // Without stub symbols the program is the same.
  const std::string quiet = dir.file("quiet");
  vktest::run_result l =
      link_objects(abi, b, quiet,
                   {"--section-start=.far=0x11f00000", "--section-start=.huge=0x210000000",
                    "--no-emit-stub-syms"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(nm_names(quiet, R"([0-9a-f]{8}\..*)").empty());
  if (vktest::can_run(abi)) {
    EXPECT_EQ(vktest::run_on(abi, quiet).status, 42);
  }
}

// Two objects of 2.3 KB code each calling the 8 GB leaf: one stub section
// for the whole text by default, and with a positive group size of 4 KB
// (the stub section in front of b.o also serves the code below it); a
// negative size of 4 KB puts a stub section in front of each group.
TEST_P(Ppc64Stubs, StubGroupSizeIsHonoured) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char kA[] = R"(long huge_leaf(long);
__asm__(".text\n.p2align 4\npad_a:\n.space 0x900\n");
long call_a(long x) { return huge_leaf(x) + 1; }
)";
  const char kB[] = R"(long huge_leaf(long);
__asm__(".text\n.p2align 4\npad_b:\n.space 0x900\n");
long call_b(long x) { return huge_leaf(x) + 2; }
)";
  const char kMain[] = R"(long call_a(long);
long call_b(long);
int main(void) { return (int)(call_a(1) + call_b(2)); }
)";
  built b = compile_all(dir, abi,
                        {{"main.c", kMain}, {"a.c", kA}, {"b.c", kB}, {"huge.c", kHugeC}});
  ASSERT_TRUE(b.ok);
  const std::string pattern = R"([0-9a-f]{8}\.plt_branch\.huge_leaf)";
  struct group_case {
    const char* flag;
    size_t stubs;
    bool before_only;
    uint64_t group_size;
  };
  for (const group_case& c : {group_case{"--stub-group-size=1", 1, false, 0x1c00000},
                              group_case{"--stub-group-size=-1", 1, true, 0x1e00000},
                              group_case{"--stub-group-size=0x1000", 1, false, 0x1000},
                              group_case{"--stub-group-size=-0x1000", 2, true, 0x1000}}) {
    SCOPED_TRACE(c.flag);
    const std::string out = dir.file("prog");
    vktest::run_result l =
        link_objects(abi, b, out, {"--section-start=.huge=0x210000000", c.flag});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const auto stubs = nm_names(out, pattern);
    EXPECT_EQ(stubs.size(), c.stubs);
    // Each call has a stub within the group size, in front of it when
    // stubs go only before the calls.
    for (const char* caller : {"call_a", "call_b"}) {
      const uint64_t at = nm_address(out, caller);
      bool served = false;
      for (const std::string& s : stubs) {
        const uint64_t sa = nm_address(out, s.substr(0, 9) + "plt_branch\\.huge_leaf");
        const uint64_t gap = sa < at ? at - sa : sa - at;
        if (gap < c.group_size && (sa < at || !c.before_only)) served = true;
      }
      EXPECT_TRUE(served) << caller;
    }
    if (vktest::can_run(abi)) {
      vktest::run_result r = vktest::run_on(abi, out);
      EXPECT_EQ(r.status, (1 * 3 + 5 + 1) + (2 * 3 + 5 + 2)) << r.err;
    }
  }
  // A section larger than the group size is reported and linked anyway.
  vktest::run_result l = link_objects(abi, b, dir.file("small"),
                                      {"--section-start=.huge=0x210000000",
                                       "--stub-group-size=0x100"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.err.find("exceeds stub group size"), std::string::npos) << l.err;
}

// The call to low_fn is in reach until the first sizing pass puts a stub
// section in front of the caller; the second pass then needs one more stub
// and the third finds nothing moving.
TEST_P(Ppc64Stubs, SizingConvergesWhenStubsAppear) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char kMain[] = R"(long huge_leaf(long);
int low_fn(int);
int main(void) { return low_fn(7) + (int)huge_leaf(5); }
)";
  const char kLow[] = R"(__attribute__((section(".low"))) int low_fn(int x) { return x * 3; }
)";
  built b = compile_all(dir, abi, {{"main.c", kMain}, {"low.c", kLow}, {"huge.c", kHugeC}});
  ASSERT_TRUE(b.ok);
  // Where the call sits once the 8 GB call's stub section is in front.
  const std::string probe = dir.file("probe");
  vktest::run_result l = link_objects(
      abi, b, probe,
      {"--section-start=.low=0x0f000000", "--section-start=.huge=0x210000000", "--emit-stub-syms"});
  ASSERT_EQ(l.status, 0) << l.err;
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", probe});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(d.out, m, std::regex(R"(\n\s*([0-9a-f]+):[^\n]*\bbl\s+0xf000000)")))
      << d.out;
  const uint64_t call = std::stoull(m[1].str(), nullptr, 16);
  const auto stub = nm_names(probe, R"([0-9a-f]{8}\.plt_branch\.huge_leaf)");
  ASSERT_EQ(stub.size(), 1u);
  const uint64_t stub_section = nm_address(probe, stub[0]);
  const uint64_t stub_bytes = nm_address(probe, "_start") - stub_section;
  ASSERT_GT(stub_bytes, 0u);
  // Exactly in reach backwards before stubs exist.
  const uint64_t low = call - stub_bytes - 0x2000000;
  char flag[64];
  snprintf(flag, sizeof flag, "--section-start=.low=0x%llx", static_cast<unsigned long long>(low));
  const std::string out = dir.file("prog");
  l = link_objects(abi, b, out,
                   {flag, "--section-start=.huge=0x210000000", "--emit-stub-syms", "--stats"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.err.find("linker stubs in 1 group, iter 3\n"), std::string::npos) << l.err;
  EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.long_branch\.low_fn)").size(), 1u);
  EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.plt_branch\.huge_leaf)").size(), 1u);
  if (vktest::can_run(abi)) {
    vktest::run_result r = vktest::run_on(abi, out);
    EXPECT_EQ(r.status, 7 * 3 + 5 * 3 + 5) << r.err;
  }
}

// Two far calls to one symbol, one with an addend: each gets a stub of its
// own, and each branch goes through its own stub.
TEST_P(Ppc64Stubs, FarCallsWithAndWithoutAddend) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  // huge_two returns 7; 8 bytes in, a second entry returns 9.
  const char kTwo[] = R"(__asm__(".section .huge,\"ax\",@progbits\n.globl huge_two\n"
        ".type huge_two,@function\nhuge_two:\n  li 3,7\n  blr\n  li 3,9\n  blr\n"
        ".size huge_two,.-huge_two\n");
)";
  // Calls huge_two, then huge_two+8, and returns the sum of the two.
  const char kPair[] = R"(__asm__(".text\n.globl call_pair\n.type call_pair,@function\n"
        "call_pair:\n0:  addis 2,12,.TOC.-0b@ha\n  addi 2,2,.TOC.-0b@l\n"
        ".localentry call_pair,.-call_pair\n"
        "  mflr 0\n  std 0,16(1)\n  stdu 1,-48(1)\n  std 31,40(1)\n"
        "  bl huge_two\n  nop\n  mr 31,3\n  bl huge_two+8\n  nop\n  add 3,3,31\n"
        "  ld 31,40(1)\n  addi 1,1,48\n  ld 0,16(1)\n  mtlr 0\n  blr\n"
        ".size call_pair,.-call_pair\n");
long call_pair(void);
int main(void) { return (int)call_pair(); }
)";
  built b = compile_all(dir, abi, {{"main.c", kPair}, {"two.c", kTwo}});
  ASSERT_TRUE(b.ok);
  const std::string out = dir.file("prog");
  vktest::run_result l =
      link_objects(abi, b, out, {"--section-start=.huge=0x210000000", "--emit-stub-syms"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", out});
  for (const std::string stub : {R"(plt_branch\.huge_two)", R"(plt_branch\.huge_two\+8)"}) {
    EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.)" + stub).size(), 1u) << stub;
    EXPECT_TRUE(std::regex_search(
        d.out, std::regex(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.)" + stub + ">\n")))
        << stub << d.out;
  }
  if (vktest::can_run(abi)) {
    vktest::run_result r = vktest::run_on(abi, out);
    EXPECT_EQ(r.status, 7 + 9) << r.err;
  }
}

// A callee that does not keep r2 (local entry field 1) is called through a
// stub that saves r2, and the nop after the call becomes the restore: the
// next call needs the caller's TOC pointer.  A call without that nop is
// refused, and no output is left.
TEST_P(Ppc64Stubs, CalleeThatDoesNotKeepR2) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char kClobber[] = R"(__asm__(".text\n.globl clobber\n.type clobber,@function\nclobber:\n"
        ".localentry clobber,1\n  li 2,0\n  addi 3,3,1\n  blr\n.size clobber,.-clobber\n");
int counter = 40;
__attribute__((noinline)) int read_counter(void) { return counter; }
)";
  const char kMain[] = R"(int clobber(int);
int read_counter(void);
int main(void) {
  int v = clobber(1);
  return v + read_counter();
}
)";
  const char kNoNop[] = R"(__asm__(".text\n.globl main\n.type main,@function\nmain:\n"
        "  mflr 0\n  std 0,16(1)\n  stdu 1,-32(1)\n  bl clobber\n  addi 1,1,32\n"
        "  ld 0,16(1)\n  mtlr 0\n  blr\n.size main,.-main\n");
)";
  built good = compile_all(dir, abi, {{"main.c", kMain}, {"clobber.c", kClobber}});
  ASSERT_TRUE(good.ok);
  const std::string out = dir.file("prog");
  vktest::run_result l = link_objects(abi, good, out, {"--emit-stub-syms"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.long_branch\.clobber)").size(), 1u);
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", out});
  EXPECT_TRUE(std::regex_search(d.out, std::regex(R"(std 2, 24\(1\)\n[^\n]*b 0x[0-9a-f]+ <clobber>)")))
      << d.out;
  EXPECT_TRUE(std::regex_search(
      d.out, std::regex(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.long_branch\.clobber>\n[^\n]*ld 2, 24\(1\))")))
      << d.out;
  if (vktest::can_run(abi)) {
    vktest::run_result r = vktest::run_on(abi, out);
    EXPECT_EQ(r.status, 42) << r.err;
  }

  built bad = compile_all(dir, abi, {{"nonop.c", kNoNop}, {"clobber.c", kClobber}});
  ASSERT_TRUE(bad.ok);
  const std::string refused = dir.file("refused");
  l = link_objects(abi, bad, refused, {});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("nonop.c:(.text+0xc): call to `clobber' lacks nop, can't restore toc; "
                       "(toc save/adjust stub)\n"),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(vktest::absent(refused));
}

// Pc-relative Power10 code calls without a TOC: the stubs set r12 to the
// target with prefixed instructions (--power10-stubs=yes) or with a bcl
// (no, and auto for code without Power10 instructions of its own).
TEST_P(Ppc64Stubs, Power10CallsWithoutToc) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  built b = compile_all(dir, abi, {{"main.c", kMainC}, {"far.c", kFarC}, {"huge.c", kHugeC}},
                        {"-mcpu=pwr10", "-mpcrel", "-mprefixed"});
  ASSERT_TRUE(b.ok);
  struct mode {
    const char* flag;
    const char* stub_code;  // what the far_add stub computes r12 with
  };
  for (const mode& m : {mode{"--power10-stubs=yes", "paddi 12, 0, "},
                        mode{"--power10-stubs=no", "bcl 20, 31, "},
                        // Power10 code in the link: auto chooses the prefixed forms.
                        mode{"--power10-stubs=auto", "paddi 12, 0, "}}) {
    SCOPED_TRACE(m.flag);
    const std::string out = dir.file("prog");
    vktest::run_result l =
        link_objects(abi, b, out,
                     {"--section-start=.far=0x11f00000", "--section-start=.huge=0x210000000",
                      "--emit-stub-syms", m.flag});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    vktest::run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", out});
    const size_t at = d.out.find(".plt_branch.far_add>:");
    ASSERT_NE(at, std::string::npos) << d.out;
    EXPECT_NE(d.out.substr(at, 160).find(m.stub_code), std::string::npos) << d.out.substr(at, 160);
    if (vktest::can_run(abi)) {
      vktest::run_result r = vktest::run_on(abi, out, {"-cpu", "power10"});
      EXPECT_EQ(r.status, 42) << r.err;
      EXPECT_EQ(r.out, "start\n");
    }
  }
}

// A conditional branch (14-bit field) to a function 64 KiB away goes
// through a long-branch stub; one 16 KiB away branches directly.
TEST_P(Ppc64Stubs, ConditionalBranchReach) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char kMain[] = R"(int far_target(int);
__asm__(".text\n.globl cond_call\n.type cond_call,@function\ncond_call:\n"
        "  cmpdi 3,0\n  beq 0,far_target\n  li 3,1\n  blr\n.size cond_call,.-cond_call\n");
int cond_call(int);
int main(void) { return cond_call(0) + cond_call(5); }
)";
  const char kTarget[] =
      R"(__attribute__((section(".far14"))) int far_target(int x) { return 41 + x; }
)";
  built b = compile_all(dir, abi, {{"main.c", kMain}, {"target.c", kTarget}});
  ASSERT_TRUE(b.ok);
  for (const auto& [at, stubs] : {std::pair<const char*, size_t>{"0x10010000", 1},
                                  std::pair<const char*, size_t>{"0x10004000", 0}}) {
    SCOPED_TRACE(at);
    const std::string out = dir.file("prog");
    vktest::run_result l = link_objects(
        abi, b, out, {std::string("--section-start=.far14=") + at, "--emit-stub-syms"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(nm_names(out, R"([0-9a-f]{8}\.long_branch\.far_target)").size(), stubs);
    if (vktest::can_run(abi)) {
      vktest::run_result r = vktest::run_on(abi, out);
      EXPECT_EQ(r.status, 42) << r.err;
    }
  }
}

// One stub serves a TOC call and a call without a TOC pointer to a
// function of another TOC group (two .toc sections of 34 KiB each): the
// stub saves r2 for the first and sets r12 for the callee's global entry
// for both, and both calls use it although the callee is in reach.
TEST_P(Ppc64Stubs, SharedStubOfTocAndPcRelativeCalls) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string callee =
      "  .abiversion 2\n  .section .toc,\"aw\",@progbits\nxf: .quad 42\n  .space 0x8800\n"
      "  .text\n  .globl f\n  .type f,@function\nf:\n  addis 2, 12, .TOC.-f@ha\n"
      "  addi 2, 2, .TOC.-f@l\n  .localentry f, .-f\n  ld 3, xf@toc(2)\n  blr\n";
  // r2 is not kept across the call without a TOC pointer: the value the
  // caller needs from its TOC is read before it.
  const std::string caller =
      "  .abiversion 2\n  .section .toc,\"aw\",@progbits\nxg: .quad 7\n  .space 0x8800\n"
      "  .text\n  .globl _start\n  .type _start,@function\n_start:\n"
      "  addis 2, 12, .TOC.-_start@ha\n  addi 2, 2, .TOC.-_start@l\n"
      "  .localentry _start, .-_start\n  stdu 1, -64(1)\n  bl f\n  nop\n  mr 30, 3\n"
      "  ld 31, xg@toc(2)\n  bl f@notoc\n  add 30, 30, 3\n  add 3, 31, 30\n  li 0, 1\n  sc\n";
  std::vector<std::string> objects;
  for (const auto& [name, text] : {std::pair{"callee", callee}, std::pair{"caller", caller}}) {
    const std::string s = dir.file(std::string(name) + ".s");
    objects.push_back(dir.file(std::string(name) + ".o"));
    vktest::write_file(s, text);
    vktest::run_result r = vktest::run({"llvm-mc", std::string("-triple=") + abi.triple,
                                        "-filetype=obj", s, "-o", objects.back()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const char* mode : {"--power10-stubs=yes", "--power10-stubs=no"}) {
    SCOPED_TRACE(mode);
    const std::string out = dir.file("prog");
    std::vector<std::string> args = {mode, objects[1], objects[0], "-o", out};
    vktest::run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    vktest::run_result d =
        vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", out});
    EXPECT_TRUE(std::regex_search(
        d.out, std::regex(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.long_branch\.f>\n[^\n]*ld 2, 24\(1\))")))
        << d.out;
    EXPECT_TRUE(std::regex_search(d.out, std::regex(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.long_branch\.f\+0x4>)")))
        << d.out;
    if (vktest::can_run(abi)) {
      vktest::run_result r = vktest::run_on(abi, out, {"-cpu", "power10"});
      EXPECT_EQ(r.status, 91) << r.err;
    }
  }
}

// A call from a section that is not code gets no stub group: when the
// callee needs r2 kept, the link is refused rather than made with a call
// that loses the caller's TOC pointer, and no output is left.
TEST(Ppc64StubsRefused, CallFromDataSectionNeedingAStub) {
  vktest::scratch_dir dir;
  const std::string s = dir.file("calls.s");
  const std::string o = dir.file("calls.o");
  vktest::write_file(s,
                     "  .abiversion 2\n  .section .calls,\"aw\",@progbits\ncaller:\n"
                     "  bl clobbers_r2\n  nop\n  .text\n  .globl _start\n  .type _start,@function\n"
                     "_start:\n  li 0, 1\n  sc\n  .globl clobbers_r2\n"
                     "  .type clobbers_r2,@function\nclobbers_r2:\n  .localentry clobbers_r2, 1\n"
                     "  li 2, 0\n  blr\n");
  vktest::run_result a = vktest::run(
      {"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "-filetype=obj", s, "-o", o});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string out = dir.file("prog");
  vktest::run_result l = vktest::vk({o, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, o + ": in function `caller':\n" + o +
                       ":(.calls+0x0): call to `clobbers_r2' needs a linkage stub, which this link "
                       "does not make\n" +
                       vktest::vk_path() + ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

INSTANTIATE_TEST_SUITE_P(Abis, Ppc64Stubs, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

// A shared library's calls to its own preemptible function in another
// section go through the function's PLT call stub: the nop after each call
// (either form) becomes the r2 restore, one already there stays; a call
// with no room for the restore is refused.
TEST(Ppc64StubsShared, PreemptibleCallsGoThroughTheirPltStub) {
  vktest::scratch_dir dir;
  const std::string head =
      "  .abiversion 2\n"
      "  .section .text.callee,\"ax\",@progbits\n"
      "  .globl callee\n"
      "  .type callee,@function\n"
      "callee:\n"
      "  blr\n"
      "  .text\n"
      "  .globl caller\n"
      "  .type caller,@function\n"
      "caller:\n";
  const std::string good = dir.file("good.o"), bad = dir.file("bad.o");
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       head + "  bl callee\n  nop\n  bl callee\n  ld 2, 24(1)\n"
                                              "  bl callee\n  cror 15, 15, 15\n  blr\n",
                                       good));
  ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu",
                                       head + "  bl callee\n  blr\n", bad));
  const std::string lib = dir.file("lib.so");
  vktest::run_result l =
      vktest::link(vktest::abi_ppc64le(), {"-m", "elf64ppc", "-shared", "-o", lib, good});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", lib});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::regex call(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.plt_call\.callee>\n[^\n]*ld 2, 24\(1\))");
  EXPECT_EQ(std::distance(std::sregex_iterator(d.out.begin(), d.out.end(), call),
                          std::sregex_iterator()),
            3)
      << d.out;

  l = vktest::link(vktest::abi_ppc64le(),
                   {"-m", "elf64ppc", "-shared", "-o", dir.file("refused.so"), bad});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("bad.o:(.text+0x0): call to `callee' lacks nop, can't restore toc; "
                       "(plt call stub)\n"),
            std::string::npos)
      << l.err;
}

// Shared libraries calling from 1 to 30 of their own preemptible functions,
// one after the other: every call goes to its callee's own PLT call stub,
// named for the callee, whose code is there (the stubs are built some way
// behind the walk that meets them, the last few after it).
TEST(Ppc64StubsShared, EveryPltCallStubIsBuiltAndNamed) {
  vktest::scratch_dir dir;
  for (int n : {1, 4, 5, 12, 13, 30}) {
    SCOPED_TRACE(n);
    std::string text = "  .abiversion 2\n";
    for (int k = 0; k < n; k++)
      text += "  .section .text.f" + std::to_string(k) + ",\"ax\",@progbits\n  .globl f" +
              std::to_string(k) + "\n  .type f" + std::to_string(k) + ",@function\nf" +
              std::to_string(k) + ":\n  blr\n";
    text += "  .text\n  .globl caller\n  .type caller,@function\ncaller:\n";
    for (int k = 0; k < n; k++) text += "  bl f" + std::to_string(k) + "\n  nop\n";
    text += "  blr\n";
    const std::string obj = dir.file("calls" + std::to_string(n) + ".o");
    ASSERT_TRUE(vktest::assemble_checked("powerpc64le-linux-gnu", text, obj));
    const std::string lib = dir.file("lib" + std::to_string(n) + ".so");
    vktest::run_result l =
        vktest::link(vktest::abi_ppc64le(), {"-m", "elf64ppc", "-shared", "-o", lib, obj});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(nm_names(lib, R"([0-9a-f]{8}\.plt_call\.f\d+)").size(), static_cast<size_t>(n));
    vktest::run_result d = vktest::run({"llvm-objdump", "-d", lib});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::regex call(R"(bl 0x[0-9a-f]+ <[0-9a-f]{8}\.plt_call\.(f\d+)>)");
    std::vector<std::string> called;
    for (std::sregex_iterator it(d.out.begin(), d.out.end(), call), end; it != end; ++it)
      called.push_back((*it)[1].str());
    ASSERT_EQ(called.size(), static_cast<size_t>(n)) << d.out;
    for (int k = 0; k < n; k++) EXPECT_EQ(called[k], "f" + std::to_string(k));
    // Each stub starts by saving r2.
    const std::regex stub(R"(<[0-9a-f]{8}\.plt_call\.f\d+>:\n[^\n]*std 2, 24\(1\))");
    EXPECT_EQ(std::distance(std::sregex_iterator(d.out.begin(), d.out.end(), stub),
                            std::sregex_iterator()),
              n)
        << d.out;
  }
}

}  // namespace
