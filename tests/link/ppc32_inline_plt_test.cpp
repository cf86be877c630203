// Inline PLT calls of 32-bit PowerPC code (R_PPC_PLT16_HA/_LO,
// R_PPC_PLTSEQ, R_PPC_PLTCALL): a call of a shared-library function
// loads the function's address from its .plt word and runs under the
// glibc loader; calls that bind in the program become direct branches,
// except where the code spans more than a branch reaches.  The markers
// have no names in llvm-mc: the test patcher sets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_inline_plt/";
constexpr uint32_t R_PPC_NONE = 0;
constexpr uint32_t R_PPC_PLTSEQ = 119;
constexpr uint32_t R_PPC_PLTCALL = 120;

const vktest::target_abi& abi_glibc32() {
  static const vktest::target_abi abi = [] {
    vktest::target_abi a = vktest::abi_ppc32();
    a.name = "ppc32_glibc";
    a.vk_flags = {"-m", "elf32ppc"};
    return a;
  }();
  return abi;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Assembles SRC (under tests/fixtures) to OUT and turns its R_PPC_NONE
// relocations, in pairs, into R_PPC_PLTSEQ and R_PPC_PLTCALL.
bool assemble_markers(const std::string& src, const std::string& out) {
  vktest::run_result r = vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1",
                                      "-filetype=obj", vktest::fixture(src), "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return false;
  vktest::elf_patch p = vktest::elf_patch::load(out);
  uint64_t size = 0;
  p.section_offset(".rela.text", &size);
  bool second = false;
  for (unsigned i = 0; i < size / 12; i++) {
    if (p.reloc_type(".rela.text", i) != R_PPC_NONE) continue;
    p.set_reloc_type(".rela.text", i, second ? R_PPC_PLTCALL : R_PPC_PLTSEQ);
    second = !second;
  }
  p.save(out);
  return true;
}

// llvm-objdump -d of a program: instruction text by address and symbol
// addresses.
struct disassembly {
  std::map<uint64_t, std::string> insn;
  std::map<std::string, uint64_t> symbol;
  std::string text;

  explicit disassembly(const std::string& program) {
    vktest::run_result r = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", program});
    EXPECT_EQ(r.status, 0) << r.err;
    text = r.out;
    size_t from = 0;
    while (from < text.size()) {
      size_t to = text.find('\n', from);
      if (to == std::string::npos) to = text.size();
      const std::string line = text.substr(from, to - from);
      from = to + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (line[0] == ' ') {
        const size_t tab = line.find('\t', colon);
        if (tab == std::string::npos) continue;
        std::string body = line.substr(tab + 1);
        while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.pop_back();
        insn[std::stoull(line.substr(0, colon), nullptr, 16)] = body;
      } else if (line.size() > 11 && line[8] == ' ' && line[9] == '<') {
        symbol[line.substr(10, line.size() - 12)] = std::stoull(line.substr(0, 8), nullptr, 16);
      }
    }
  }
  std::string at(uint64_t a) const {
    auto it = insn.find(a);
    return it == insn.end() ? std::string() : it->second;
  }
  // The four instructions of the sequence in function NAME (after its
  // three-word prologue).
  std::vector<std::string> sequence(const std::string& name) const {
    auto it = symbol.find(name);
    if (it == symbol.end()) return {};
    return {at(it->second + 12), at(it->second + 16), at(it->second + 20), at(it->second + 24)};
  }
};

// The offsets of the JMP_SLOT records of a program, by symbol.
std::map<std::string, uint64_t> jmp_slots(const std::string& program) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-r", program});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::map<std::string, uint64_t> slots;
  size_t from = 0;
  while (from < r.out.size()) {
    size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string line = r.out.substr(from, to - from);
    from = to + 1;
    if (!has(line, "R_PPC_JMP_SLOT")) continue;
    const size_t name_at = line.rfind("   ");
    std::string name = line.substr(name_at + 3);
    name = name.substr(0, name.find(' '));
    slots[name] = std::stoull(line.substr(0, 8), nullptr, 16);
  }
  return slots;
}

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

class Ppc32InlinePlt : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-mc") ||
        !vktest::have_program("llvm-objdump") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "clang or the llvm tools not found";
    vktest::run({"mkdir", "-p", dir.file("lib")});
    lib = dir.file("lib/libi.so");
    vktest::run_result r = vktest::link(
        abi_glibc32(), {"-shared", "-soname", "libi.so",
                        compile("lib.c", "lib.o", {"-fPIC", "-msecure-plt", "-O1"}), "-o", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(assemble_markers(kFixtures + "calls.s", dir.file("calls.o")));
    objects = {vktest::start_object(dir, abi_glibc32(), {"-fno-pic"}),
               compile("main.c", "main.o", {"-fno-pic", "-O1"}), dir.file("calls.o")};
  }
  std::string compile(const std::string& src, const std::string& out,
                      const std::vector<std::string>& flags) {
    vktest::run_result r = vktest::cc(abi_glibc32(), kFixtures + src, dir.file(out), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  vktest::run_result link(const std::vector<std::string>& flags, const std::string& out) {
    vktest::run({"rm", "-f", out});
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), objects.begin(), objects.end());
    args.insert(args.end(), {lib, "-o", out});
    return vktest::link(abi_glibc32(), args);
  }
  void expect_runs(const std::string& prog) {
    if (!vktest::can_run(abi_glibc32()) || vktest::absent(kSysroot + "/lib/ld.so.1")) return;
    vktest::run_result ran = vktest::run_on(
        abi_glibc32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 42) << ran.err;
    EXPECT_EQ(ran.out, "inline plt ok\n");
  }
  vktest::scratch_dir dir;
  std::string lib;
  std::vector<std::string> objects;
};

// The library function is called through its .plt word, which lazy
// binding first points at the .glink branch table; the program's own
// functions are called directly.
TEST_F(Ppc32InlinePlt, LibraryCallLoadsThePltWordAndRuns) {
  const std::string prog = dir.file("prog");
  for (const char* binding : {"lazy", "now"}) {
    SCOPED_TRACE(binding);
    std::vector<std::string> flags = {"--secure-plt"};
    if (std::string(binding) == "now") flags.insert(flags.end(), {"-z", "now"});
    vktest::run_result l = link(flags, prog);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::map<std::string, uint64_t> slots = jmp_slots(prog);
    ASSERT_EQ(slots.size(), 1u) << testing::PrintToString(slots);
    ASSERT_TRUE(slots.count("lib_add"));
    const uint64_t word = slots.at("lib_add");
    const disassembly dis(prog);
    // addis 11,30 became lis 11: the @ha and @l halves address the word.
    const std::string ha = hex(((word + 0x8000) >> 16) & 0xffff);
    const int16_t lo = static_cast<int16_t>(word & 0xffff);
    EXPECT_EQ(dis.sequence("via_plt"),
              (std::vector<std::string>{"lis 11, " + std::to_string((word + 0x8000) >> 16),
                                        "lwz 11, " + std::to_string(lo) + "(11)", "mtctr 11",
                                        "bctrl"}))
        << ha << "\n" << dis.text;
    for (const char* fn : {"local_add", "far_add"}) {
      const std::string caller = std::string("via_plt_") + (fn[0] == 'l' ? "local" : "far");
      ASSERT_TRUE(dis.symbol.count(fn));
      EXPECT_EQ(dis.sequence(caller), (std::vector<std::string>{"nop", "nop", "nop",
                                                                 "bl " + hex(dis.symbol.at(fn)) + " <" + fn + ">"}))
          << caller;
    }
    expect_runs(prog);
  }
}

// Code spanning more than 0x1e00000 bytes: only calls within reach of
// their target become branches; the far function, exported, keeps its
// .plt word (the loader binds it to the program itself).
TEST_F(Ppc32InlinePlt, OnlyCallsWithinReachBecomeBranches) {
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"--secure-plt", "-E", "--section-start=.far=0x4000000"}, prog);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::map<std::string, uint64_t> slots = jmp_slots(prog);
  EXPECT_EQ(slots.size(), 2u) << testing::PrintToString(slots);
  ASSERT_TRUE(slots.count("far_add"));
  EXPECT_TRUE(slots.count("lib_add"));
  const disassembly dis(prog);
  const std::vector<std::string> far = dis.sequence("via_plt_far");
  ASSERT_EQ(far.size(), 4u);
  EXPECT_EQ(far[0], "lis 11, " + std::to_string((slots.at("far_add") + 0x8000) >> 16));
  EXPECT_EQ(far[3], "bctrl");
  EXPECT_EQ(dis.sequence("via_plt_local"),
            (std::vector<std::string>{"nop", "nop", "nop",
                                      "bl " + hex(dis.symbol.at("local_add")) + " <local_add>"}));
  expect_runs(prog);
}

// The bss-plt .plt holds code, not addresses: inline sequences against it
// are refused; a position-independent output expects "addis rT,r30" at
// every @ha of a PLT word (calls.s has "lis" in two) and says so without
// failing.
TEST_F(Ppc32InlinePlt, BssPltRefusalAndUnexpectedInstructions) {
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"--bss-plt"}, prog);
  EXPECT_EQ(l.status, 1);
  const std::string o = dir.file("calls.o");
  const std::string vk = vktest::vk_path() + ": ";
  EXPECT_EQ(l.err, vk + o + ": in function `via_plt':\n" + o +
                       ":(.text+0xe): R_PPC_PLT16_HA relocation unsupported for bss-plt\n" + vk +
                       o + ":(.text+0x12): R_PPC_PLT16_LO relocation unsupported for bss-plt\n" +
                       vk + o + ":(.text+0x14): R_PPC_PLTSEQ relocation unsupported for bss-plt\n" +
                       vk + o + ":(.text+0x18): R_PPC_PLTCALL relocation unsupported for bss-plt\n" +
                       vk + "final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(prog));

  const std::string so = dir.file("libc2.so");
  vktest::run({"rm", "-f", so});
  vktest::run_result s = vktest::link(
      abi_glibc32(), {"--secure-plt", "-shared", dir.file("calls.o"), lib, "-o", so});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, vk + o + ": in function `via_plt_local':\n" + o +
                       ":(.text+0x3a): error: R_PPC_PLT16_HA with unexpected instruction 3d600000\n" +
                       vk + o + ": in function `via_plt_far':\n" + o +
                       ":(.text+0x66): error: R_PPC_PLT16_HA with unexpected instruction 3d600000\n");
  EXPECT_EQ(jmp_slots(so).size(), 3u);
}

}  // namespace
