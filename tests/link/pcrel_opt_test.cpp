// Power10 pc-relative code: GOT loads of symbols the link defines become
// pc-relative address computations, and with R_PPC64_PCREL_OPT the access
// that uses the address becomes one pc-relative access (unless
// --no-pcrel-optimize); GOT loads that must stay (shared-library symbols,
// targets beyond the 34-bit reach) stay; calls between pc-relative and
// TOC code go through the stubs that set up or keep r2.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"
#include "objfile/ppc64/ppc64_relocate.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

// --- The pair rewrite itself ------------------------------------------------

constexpr uint64_t kPaddiR9 = 0x0610000039200000;  // paddi 9,0,0,1
constexpr uint64_t kNop = 0x6000000000000000;

struct pair_case {
  const char* what;
  uint64_t q;
  bool ok;
  uint64_t p_after;
  uint64_t q_after;
  int64_t disp;
};

TEST(PcrelPairEdit, Forms) {
  const pair_case cases[] = {
      {"ld 3,8(9) -> pld 3", 0xe869000800000000, true, 0x04100000e4600000, kNop, 8},
      {"lwa 3,36(9) -> plwa 3", 0xe869002600000000, true, 0x04100000a4600000, kNop, 36},
      {"lwz 3,36(9) -> plwz 3", 0x8069002400000000, true, 0x0610000080600000, kNop, 36},
      {"lha 3,-2(9) -> plha 3", 0xa869fffe00000000, true, 0x06100000a8600000, kNop, -2},
      {"std 4,8(9) -> pstd 4", 0xf889000800000000, true, 0x04100000f4800000, kNop, 8},
      {"lxv 34,32(9) -> plxv 34", 0xf449002900000000, true, 0x04100000cc400000, kNop, 32},
      {"stxv 0,32(9) -> pstxv 0", 0xf409002500000000, true, 0x04100000d8000000, kNop, 32},
      {"lxsd 2,8(9) -> plxsd 2", 0xe449000a00000000, true, 0x04100000a8400000, kNop, 8},
      {"stxssp 2,4(9) -> pstxssp 2", 0xf449000700000000, true, 0x04100000bc400000, kNop, 4},
      {"lxvp 0,16(9) -> plxvp 0", 0x1809001000000000, true, 0x04100000e8000000, kNop, 16},
      {"stxvp 0,16(9) -> pstxvp 0", 0x1809001100000000, true, 0x04100000f8000000, kNop, 16},
      {"pld 3,24(9),0 -> pld 3", 0x04000000e4690018, true, 0x04100000e4600000,
       0x0700000000000000, 24},
      {"pld 3,-8(9),0", 0x0403ffffe469fff8, true, 0x04100000e4600000, 0x0700000000000000, -8},
      // Left alone.
      {"ld 3,8(10): another base", 0xe86a000800000000, false, 0, 0, 0},
      {"addi 3,9,8: not an access", 0x3869000800000000, false, 0, 0, 0},
      {"ldu 3,8(9): updates the base", 0xe869000900000000, false, 0, 0, 0},
      {"plwz 3,36(9),0: no such form", 0x0600000080690024, false, 0, 0, 0},
      {"lxvp with reserved bits", 0x1809001200000000, false, 0, 0, 0},
      {"lfdp (57, low bits 0)", 0xe449000800000000, false, 0, 0, 0},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t p = kPaddiR9, q = c.q;
    int64_t disp = 12345;
    EXPECT_EQ(ppc64_elf_pcrel_pair_edit(&p, &q, &disp), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p, kPaddiR9);
      EXPECT_EQ(q, c.q);
      continue;
    }
    EXPECT_EQ(p, c.p_after) << std::hex << p;
    EXPECT_EQ(q, c.q_after) << std::hex << q;
    EXPECT_EQ(disp, c.disp);
  }
}

// --- Programs ---------------------------------------------------------------

const std::vector<std::string> kPower10 = {"-mcpu=pwr10", "-mpcrel", "-mprefixed"};

run_result disassemble(const std::string& path, const std::string& symbol) {
  return vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10",
                      "--disassemble-symbols=" + symbol, path});
}

// The instructions of SYMBOL in PATH up to its first return, one per
// line, without addresses.
std::string code_of(const std::string& path, const std::string& symbol) {
  run_result d = disassemble(path, symbol);
  EXPECT_EQ(d.status, 0) << d.err;
  std::string out;
  const std::regex insn(R"(^\s*[0-9a-f]+:\s+(.*)$)");
  size_t p = 0;
  while (p < d.out.size()) {
    size_t e = d.out.find('\n', p);
    if (e == std::string::npos) e = d.out.size();
    const std::string line = d.out.substr(p, e - p);
    p = e + 1;
    std::smatch m;
    if (std::regex_match(line, m, insn)) {
      std::string text = m[1].str();
      // Drop the target annotations of branches and pc-relative forms
      // (an instruction the tool does not know stays "<unknown>").
      const size_t note = text.find_first_of("<#");
      if (note != std::string::npos && note > 0) text = text.substr(0, note);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
      for (char& ch : text)
        if (ch == '\t') ch = ' ';
      out += text + "\n";
      if (text == "blr") break;  // the padding after a function is not its code
    }
  }
  return out;
}

// The disassembly of the stub named NAME (without its group prefix) in
// PATH; empty when there is none.
std::string stub_code(const std::string& path, const std::string& name) {
  run_result d =
      vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", path});
  EXPECT_EQ(d.status, 0) << d.err;
  std::smatch found;
  if (!std::regex_search(d.out, found, std::regex("[0-9a-f]{8}\\." + name + ">:\n")))
    return "";
  const std::string rest = d.out.substr(found.position(0) + found.length(0));
  return rest.substr(0, rest.find("\n\n"));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class PcrelOpt : public testing::TestWithParam<target_abi> {};

// Every access form of pairs.s, linked three ways: optimised (one
// pc-relative access and a nop where the pair allows it), with
// --no-pcrel-optimize (the address is computed pc-relative, the access
// stays) and with --no-toc-optimize (the GOT load stays).  All run.
TEST_P(PcrelOpt, PairsRunInEveryMode) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string pairs = dir.file("pairs.o");
  run_result r = vktest::assemble(abi.triple,
                                  vktest::read_file(vktest::fixture("link/pcrel_opt/pairs.s")),
                                  pairs, {"-mcpu=pwr10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = dir.file("data.o"), main = dir.file("main.o");
  ASSERT_EQ(vktest::cc(abi, "link/pcrel_opt/data.c", data, {"-O2"}).status, 0);
  r = vktest::cc(abi, "link/pcrel_opt/pairs_main.c", main, {"-O2"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct mode {
    const char* flag;
    const char* ld;     // t_ld's code
    const char* store;  // t_std's code
    bool got;           // the output keeps GOT words
  };
  const mode modes[] = {
      {nullptr, "pld 3, 0(0), 1\nnop\nblr\n", "pstd 4, 0(0), 1\nnop\nblr\n", false},
      {"--no-pcrel-optimize", "paddi 9, 0, 0, 1\nld 3, 8(9)\nblr\n",
       "paddi 9, 0, 0, 1\nstd 4, 8(9)\nblr\n", false},
      {"--no-toc-optimize", "pld 9, 0(0), 1\nld 3, 8(9)\nblr\n",
       "pld 9, 0(0), 1\nstd 4, 8(9)\nblr\n", true},
  };
  for (const mode& m : modes) {
    SCOPED_TRACE(m.flag != nullptr ? m.flag : "default");
    const std::string prog = dir.file(std::string("prog") + (m.flag != nullptr ? m.flag : ""));
    std::vector<std::string> args = {"-o", prog, start, main, pairs, data};
    if (m.flag != nullptr) args.insert(args.begin(), m.flag);
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");

    // The displacements differ per layout: compare the forms only.
    auto forms = [&](const std::string& symbol) {
      return std::regex_replace(code_of(prog, symbol), std::regex(R"(-?\d+\(0\), 1)"),
                                "0(0), 1");
    };
    auto paddi = [&](const std::string& symbol) {
      return std::regex_replace(forms(symbol), std::regex(R"(paddi (\d+), 0, -?\d+, 1)"),
                                "paddi $1, 0, 0, 1");
    };
    EXPECT_EQ(paddi("t_ld"), m.ld);
    EXPECT_EQ(paddi("t_std"), m.store);
    if (m.flag == nullptr) {
      EXPECT_EQ(forms("t_lwa"), "plwa 3, 0(0), 1\nnop\nblr\n");
      EXPECT_EQ(forms("t_lxv_hi"), "plxv 34, 0(0), 1\nnop\nstxv 34, 0(3)\nblr\n");
      // The prefixed nop is not known to the disassembler.
      EXPECT_EQ(forms("t_pld"), "pld 3, 0(0), 1\n<unknown>\n<unknown>\nblr\n");
      EXPECT_EQ(forms("t_paddi"), "plwz 3, 0(0), 1\nnop\nblr\n");
      EXPECT_EQ(forms("t_gap"), "pld 3, 0(0), 1\nli 4, 7\nnop\nadd 3, 3, 4\nblr\n");
      // Pairs whose access does not fit: only the GOT load goes.
      EXPECT_EQ(paddi("t_addi"), "paddi 9, 0, 0, 1\naddi 3, 9, 8\nld 3, 0(3)\nblr\n");
      EXPECT_EQ(paddi("t_other_base"), "paddi 9, 0, 0, 1\nmr 10, 9\nld 3, 8(10)\nblr\n");
      EXPECT_EQ(paddi("t_ldu"), "paddi 9, 0, 0, 1\nldu 3, 8(9)\nblr\n");
      EXPECT_EQ(paddi("t_plwz"), "paddi 9, 0, 0, 1\nplwz 3, 36(9), 0\nblr\n");
    }
    run_result h = vktest::run({"llvm-readelf", "-S", "-W", prog});
    std::smatch got;
    ASSERT_TRUE(std::regex_search(h.out, got,
                                  std::regex(R"(\.got\s+PROGBITS\s+\w+\s+\w+\s+(\w+))")))
        << h.out;
    EXPECT_EQ(got[1].str() != "000000", m.got) << h.out;

    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "checked\n");
  }

  // A relocatable link keeps the pairs' relocations for the final one.
  const std::string combined = dir.file("combined.o"), prog = dir.file("prog_r");
  run_result l = vktest::link(abi, {"-r", "-o", combined, pairs, data});
  ASSERT_EQ(l.status, 0) << l.err;
  l = vktest::link(abi, {"-o", prog, start, main, combined});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(std::regex_replace(code_of(prog, "t_ld"), std::regex(R"(-?\d+\(0\), 1)"), "0(0), 1"),
            "pld 3, 0(0), 1\nnop\nblr\n");
  if (!vktest::can_run(abi)) return;
  run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "checked\n");
}

// Calls from pc-relative code to TOC code enter it at its global entry with
// r12 set (notoc stubs); calls from TOC code to pc-relative functions that
// do not keep r2 save it in the stub and restore it after the call.  Near
// targets use long-branch stubs, targets 64 MB away branch-table stubs; a
// far target called both ways from one group gets one stub per kind of
// caller under --power10-stubs=auto.
TEST_P(PcrelOpt, CallsBetweenPcrelAndTocCode) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string pc = dir.file("pc.o"), toc = dir.file("toc.o");
  std::vector<std::string> pflags = {"-O2"};
  pflags.insert(pflags.end(), kPower10.begin(), kPower10.end());
  run_result r = vktest::cc(abi, "link/pcrel_opt/pcrel_calls.c", pc, pflags);
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::cc(abi, "link/pcrel_opt/toc_calls.c", toc, {"-O2", "-mcpu=pwr9"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct stub_case {
    const char* name;  // stub symbol, without its group prefix
    const char* code;  // its characteristic instruction
  };
  struct mode {
    const char* flag;
    const char* notoc_code;  // how notoc stubs compute r12
    bool twins;              // toc_far's TOC callers get a stub of their own
  };
  for (const mode& m : {mode{"--power10-stubs=auto", "paddi 12, 0, ", true},
                        mode{"--power10-stubs=no", "bcl 20, 31, ", false}}) {
    SCOPED_TRACE(m.flag);
    const std::string prog = dir.file("prog");
    run_result l = vktest::link(
        abi, {"--emit-stub-syms", "--section-start=.fartoc=0x14000000",
              "--section-start=.farpc=0x18000000", m.flag, "-o", prog, start, pc, toc});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const stub_case stubs[] = {
        // pc-relative main -> TOC functions: r12 = their global entry.
        {"long_branch.toc_near", m.notoc_code},
        {"plt_branch.toc_far", m.notoc_code},
        // TOC code -> pc-relative functions that may change r2.
        {"long_branch.pc_clobber", "std 2, 24(1)"},
        {"plt_branch.pc_far_clobber", "std 2, 24(1)"},
        {"long_branch.main", "std 2, 24(1)"},
    };
    for (const stub_case& s : stubs) {
      SCOPED_TRACE(s.name);
      const std::string code = stub_code(prog, s.name);
      EXPECT_TRUE(contains(code, s.code)) << code;
    }
    // The second toc_far stub (no symbol of its own: the name is taken)
    // loads the address from the branch table through r2.
    EXPECT_EQ(contains(stub_code(prog, "plt_branch.toc_far"), "ld 12, "), m.twins);
    // The calls from TOC code restore r2 after the stub.
    EXPECT_TRUE(contains(code_of(prog, "toc_near"), "\nld 2, 24(1)\n"));
    EXPECT_TRUE(contains(code_of(prog, "toc_far"), "\nld 2, 24(1)\n"));

    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
    EXPECT_EQ(ran.status, 42) << ran.err;
    EXPECT_EQ(ran.out, "calls\n");
  }
}

// A GOT load of a symbol more than 8 GB away stays a load (the address
// does not fit a pc-relative add); a direct pc-relative reference to it
// does not fit either and fails the link.
TEST_P(PcrelOpt, TargetsBeyondReach) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string src = dir.file("far.c");
  vktest::write_file(src,
                     "__attribute__((section(\".fardata\"))) long far_value = 40;\n"
                     "long near_value = 2;\n");
  const std::string use = dir.file("use.c");
  vktest::write_file(use,
                     "extern long far_value, near_value;\n"
                     "int main(void) { return (int)(far_value + near_value); }\n");
  const std::string far = dir.file("far.o"), main = dir.file("main.o");
  ASSERT_EQ(vktest::cc(abi, src, far, {"-O2"}).status, 0);
  std::vector<std::string> pflags = {"-O2"};
  pflags.insert(pflags.end(), kPower10.begin(), kPower10.end());
  run_result r = vktest::cc(abi, use, main, pflags);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string prog = dir.file("prog");
  run_result l = vktest::link(
      abi, {"--section-start=.fardata=0x400000000", "-o", prog, start, main, far});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string code = code_of(prog, "main");
  // near_value: one pc-relative load (its access a nop); far_value: a GOT
  // load and the load through it.
  EXPECT_TRUE(std::regex_search(code, std::regex(R"(\nld (\d+), 0\(\1\)\n)"))) << code;
  EXPECT_TRUE(contains(code, "\nnop\n")) << code;
  EXPECT_FALSE(contains(code, "paddi")) << code;
  if (vktest::can_run(abi)) {
    run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
    EXPECT_EQ(ran.status, 42) << ran.err;
  }

  // The same reach taken directly.
  const std::string direct = dir.file("direct.o");
  r = vktest::assemble(abi.triple,
                       ".abiversion 2\n.text\n.globl f\n.type f,@function\nf:\n"
                       "  paddi 3, 0, far_value@pcrel, 1\n  blr\n",
                       direct, {"-mcpu=pwr10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string refused = dir.file("refused");
  l = vktest::link(abi, {"--section-start=.fardata=0x400000000", "-o", refused, start, main,
                         far, direct});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(contains(l.err, "direct.o:(.text+0x0): relocation truncated to fit: "
                              "R_PPC64_PCREL34 against symbol `far_value'"))
      << l.err;
  EXPECT_TRUE(vktest::absent(refused));
}

// Thread-local variables reached pc-relative (GOT_TLSGD_PCREL34 and the
// other pc-relative TLS forms, __tls_get_addr called without TOC): the
// accesses run relaxed and as written.
TEST_P(PcrelOpt, ThreadLocalAccesses) {
  target_abi abi = GetParam();
  abi.start = "start_elfv2_tls.c";
  vktest::scratch_dir dir;
  std::vector<std::string> objects = {vktest::start_object(dir, abi)};
  ASSERT_NE(objects[0], "");
  std::vector<std::string> flags = {"-O2", "-fPIC"};
  flags.insert(flags.end(), kPower10.begin(), kPower10.end());
  for (const char* src : {"main", "use", "vars"}) {
    objects.push_back(dir.file(std::string(src) + ".o"));
    run_result r = vktest::cc(abi, std::string("link/ppc64_tls/") + src + ".c", objects.back(),
                              flags);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const bool relax : {true, false}) {
    SCOPED_TRACE(relax ? "relaxed" : "--no-tls-optimize");
    const std::string prog = dir.file(relax ? "relaxed" : "kept");
    std::vector<std::string> args = objects;
    if (!relax) args.push_back("--no-tls-optimize");
    args.insert(args.end(), {"-o", prog});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", prog});
    EXPECT_EQ(contains(d.out, " <__tls_get_addr>\n"), !relax);
    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
    EXPECT_EQ(ran.status, 85) << ran.err;
    EXPECT_EQ(ran.out, "42 5 13");
  }
}

// Symbols of a shared library: the GOT load stays (the loader fills the
// word) and the call goes through a PLT call stub that loads the PLT word
// pc-relative; the program runs with the packaged little-endian loader.
TEST(PcrelOptShared, LibrarySymbolsStayIndirect) {
  const target_abi& abi = vktest::abi_ppc64le();
  const char kRoot[] = "/usr/powerpc64le-linux-gnu";
  const char kLoader[] = "/lib64/ld64.so.2";
  vktest::scratch_dir dir;
  std::vector<std::string> pflags = {"-O2"};
  pflags.insert(pflags.end(), kPower10.begin(), kPower10.end());
  const std::string lib_src = dir.file("lib.c"), prog_src = dir.file("prog.c");
  vktest::write_file(lib_src, "long lib_value = 30;\nlong lib_add(long x) { return x + lib_value; }\n");
  vktest::write_file(prog_src,
                     "extern long lib_value;\nlong lib_add(long);\n"
                     "int main(void) { return (int)lib_add(lib_value + 2) - 20; }\n");
  std::vector<std::string> lflags = pflags;
  lflags.push_back("-fPIC");
  const std::string lib_obj = dir.file("lib.o"), prog_obj = dir.file("prog.o");
  run_result r = vktest::cc(abi, lib_src, lib_obj, lflags);
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::cc(abi, prog_src, prog_obj, pflags);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = dir.file("libpc.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libpc.so", "-o", lib,
                                    lib_obj});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  // The library's own access to its preemptible symbol stays a GOT load too.
  const std::string lib_code = code_of(lib, "lib_add");
  EXPECT_TRUE(std::regex_search(lib_code, std::regex(R"(pld (\d+), -?\d+\(0\), 1\nld \d+, 0\(\1\))")))
      << lib_code;

  struct mode {
    const char* flag;
    const char* stub;  // how the PLT call stub reaches the PLT word
  };
  for (const mode& m : {mode{"--power10-stubs=auto", "pld 12, "},
                        mode{"--power10-stubs=no", "bcl 20, 31, "}}) {
    SCOPED_TRACE(m.flag);
    const std::string prog = dir.file("prog");
    l = vktest::link(abi, {"-m", "elf64ppc", "-dynamic-linker", kLoader, "--emit-stub-syms",
                           m.flag, "-o", prog, start, prog_obj, lib});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");

    run_result rel = vktest::run({"llvm-readelf", "-r", "-d", prog});
    EXPECT_TRUE(contains(rel.out, "R_PPC64_GLOB_DAT") && contains(rel.out, "lib_value + 0"))
        << rel.out;
    EXPECT_TRUE(contains(rel.out, "R_PPC64_JMP_SLOT") && contains(rel.out, "lib_add + 0"))
        << rel.out;
    // PLT calls without r2 exist (DT_PPC64_OPT bit 2).
    EXPECT_TRUE(std::regex_search(rel.out, std::regex(R"(0x0*70000003 \S+ 0x2\n)"))) << rel.out;
    const std::string code = code_of(prog, "main");
    EXPECT_TRUE(std::regex_search(code, std::regex(R"(pld 3, -?\d+\(0\), 1\nld 3, 0\(3\))")))
        << code;
    const std::string stub = stub_code(prog, "plt_call.lib_add");
    EXPECT_TRUE(contains(stub, m.stub) && contains(stub, "bctr")) << stub;

    if (!vktest::can_run(abi) || vktest::absent(std::string(kRoot) + kLoader)) continue;
    run_result ran = vktest::run_on(
        abi, prog, {"-cpu", "power10", "-L", kRoot, "-E", "LD_LIBRARY_PATH=" + dir.path()});
    EXPECT_EQ(ran.status, 42) << ran.err;
  }
}

// Inside a shared library, calls to an exported (preemptible) function
// from pc-relative and from TOC code go through two PLT call stubs of one
// name: the pc-relative one first, then the one that saves r2.
TEST(PcrelOptShared, LibraryCallsFromBothKindsOfCode) {
  const target_abi& abi = vktest::abi_ppc64le();
  const char kRoot[] = "/usr/powerpc64le-linux-gnu";
  const char kLoader[] = "/lib64/ld64.so.2";
  vktest::scratch_dir dir;
  const std::string toc_src = dir.file("toc.c"), pc_src = dir.file("pc.c");
  vktest::write_file(toc_src,
                     "int base = 3;\n"
                     "__attribute__((noinline)) int g(int x) { return x + base; }\n"
                     "int h(int x) { return g(x) * 2; }\n");
  vktest::write_file(pc_src,
                     "int g(int), h(int);\nextern int base;\n"
                     "int f(int x) { return g(x) + h(x) + base; }\n");
  const std::string toc = dir.file("toc.o"), pc = dir.file("pc.o");
  run_result r = vktest::cc(abi, toc_src, toc, {"-O2", "-fPIC", "-fsemantic-interposition"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> pflags = {"-O2", "-fPIC"};
  pflags.insert(pflags.end(), kPower10.begin(), kPower10.end());
  r = vktest::cc(abi, pc_src, pc, pflags);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = dir.file("libmix.so");
  run_result l = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libmix.so",
                                    "--emit-stub-syms", "-o", lib, toc, pc});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string stubs = stub_code(lib, "plt_call.g");
  EXPECT_TRUE(std::regex_search(
      stubs, std::regex(R"(pld 12, [^\n]*\n[^\n]*mtctr 12\n[^\n]*bctr\n(.|\n)*std 2, 24\(1\)\n)")))
      << stubs;

  const std::string main_src = dir.file("main.c"), main = dir.file("main.o");
  vktest::write_file(main_src, "int f(int);\nint main(void) { return f(5) + 15; }\n");
  ASSERT_EQ(vktest::cc(abi, main_src, main, {"-O2"}).status, 0);
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string prog = dir.file("prog");
  l = vktest::link(abi, {"-m", "elf64ppc", "-dynamic-linker", kLoader, "-o", prog, start, main,
                         lib});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  if (!vktest::can_run(abi) || vktest::absent(std::string(kRoot) + kLoader))
    GTEST_SKIP() << "qemu-ppc64le or the packaged loader missing";
  // f(5) = (5 + 3) + 2 * (5 + 3) + 3 = 27
  run_result ran = vktest::run_on(
      abi, prog, {"-cpu", "power10", "-L", kRoot, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 42) << ran.err;
}

// Inline PLT calls from pc-relative code: to a function of the program
// the sequence becomes a direct call, entering a function that needs no
// TOC pointer at once (the PLT word load a prefixed nop) and TOC code at
// its global entry with r12 set (the load an address computation); to a
// library function it loads the PLT word, and the dynamic section tells
// the loader that PLT calls without r2 exist.
TEST(PcrelOptShared, InlinePltCalls) {
  const target_abi& abi = vktest::abi_ppc64le();
  const char kRoot[] = "/usr/powerpc64le-linux-gnu";
  const char kLoader[] = "/lib64/ld64.so.2";
  vktest::scratch_dir dir;
  const std::string seq = dir.file("inline.o");
  run_result r = vktest::assemble(
      abi.triple, vktest::read_file(vktest::fixture("link/pcrel_opt/inline_plt.s")), seq,
      {"-mcpu=pwr10"});
  ASSERT_EQ(r.status, 0) << r.err;
  vktest::elf_patch patch = vktest::elf_patch::load(seq);
  const uint32_t kinds[] = {135, 121, 122};  // PLT_PCREL34_NOTOC, PLTSEQ_NOTOC, PLTCALL_NOTOC
  for (unsigned i = 0; i < 6; i++) patch.set_reloc_type(".rela.text", i, kinds[i % 3]);
  patch.save(seq);
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string target_src = dir.file("target.c"), main_src = dir.file("main.c");
  vktest::write_file(target_src,
                     "int toc_data = 2;\nlong target_fn(long x) { return x + toc_data; }\n");
  vktest::write_file(main_src,
                     "long call_inline(long), call_inline_pc(long);\n"
                     "int main(void) { return (int)(call_inline(35) + call_inline_pc(0)); }\n");
  const std::string target = dir.file("target.o"), main = dir.file("main.o");
  ASSERT_EQ(vktest::cc(abi, target_src, target, {"-O2", "-fPIC"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, main_src, main, {"-O2"}).status, 0);

  // With code in a section placed far off, the program's code spans more
  // than a branch reaches and each call's reach is looked at: the call
  // without a TOC pointer to TOC code (which has a local entry) then keeps
  // its PLT word, the other still becomes a direct call.
  const std::string far = dir.file("far.o");
  ASSERT_EQ(vktest::assemble(abi.triple,
                             "  .section .farcode,\"ax\",@progbits\n"
                             "  .globl far_fn\nfar_fn:\n  blr\n",
                             far)
                .status,
            0);
  const std::string direct = dir.file("direct");
  for (const bool spread : {true, false}) {
    SCOPED_TRACE(spread ? "far code" : "near code");
    std::vector<std::string> args = {"-o", direct, start, main, seq, target};
    if (spread) {
      args.push_back(far);
      args.push_back("--section-start=.farcode=0x14000000");
    }
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::string code = code_of(direct, "call_inline");
    const char* toc_call = spread ? R"(pld 12, -?\d+\(0\), 1\nmtctr 12\nbctrl\n)"
                                  : R"(paddi 12, 0, -?\d+, 1\nnop\nbl 0x[0-9a-f]+\n)";
    EXPECT_TRUE(std::regex_search(code, std::regex(toc_call))) << code;
    const std::string pc_code = code_of(direct, "call_inline_pc");
    EXPECT_TRUE(
        std::regex_search(pc_code, std::regex(R"(<unknown>\n<unknown>\nnop\nbl 0x[0-9a-f]+\n)")))
        << pc_code;
    // The direct calls branch to the functions' first instructions.
    run_result syms = vktest::run({"llvm-nm", direct});
    for (const char* callee : {"target_fn", "pc_target"}) {
      if (spread && std::string(callee) == "target_fn") continue;
      std::smatch at;
      ASSERT_TRUE(std::regex_search(syms.out, at,
                                    std::regex(std::string("0*([0-9a-f]+) T ") + callee + "\n")))
          << syms.out;
      EXPECT_TRUE(contains(code + pc_code, "bl 0x" + at[1].str() + "\n")) << callee;
    }
  }

  const std::string lib = dir.file("libtarget.so");
  run_result l =
      vktest::link(abi, {"-m", "elf64ppc", "-shared", "-soname", "libtarget.so", "-o", lib, target});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string dynamic = dir.file("dynamic");
  l = vktest::link(abi, {"-m", "elf64ppc", "-dynamic-linker", kLoader, "-o", dynamic, start, main,
                         seq, lib});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string dcode = code_of(dynamic, "call_inline");
  EXPECT_TRUE(std::regex_search(dcode, std::regex(R"(pld 12, -?\d+\(0\), 1\nmtctr 12\nbctrl\n)")))
      << dcode;
  run_result d = vktest::run({"llvm-readelf", "-d", dynamic});
  EXPECT_TRUE(std::regex_search(d.out, std::regex(R"(0x0*70000003 \S+ 0x2\n)"))) << d.out;

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  run_result ran = vktest::run_on(abi, direct, {"-cpu", "power10"});
  EXPECT_EQ(ran.status, 42) << ran.err;
  if (vktest::absent(std::string(kRoot) + kLoader)) GTEST_SKIP() << "packaged loader missing";
  ran = vktest::run_on(abi, dynamic,
                       {"-cpu", "power10", "-L", kRoot, "-E", "LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(ran.status, 42) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Abis, PcrelOpt, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
