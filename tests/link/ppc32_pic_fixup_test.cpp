// The PIC fix-up of a protected variable of a shared library in a 32-bit
// position-dependent program, together with branch trampolines and the
// ppc476 work-around: every "lis rT,pvar@ha" branches to a stub that
// loads the variable's address from its GOT entry, and the stubs share the
// end of their section with the trampolines (first) and the ppc476 patch
// area (last).  The programs are compiled for FreeBSD, linked for the
// glibc run-time loader and run under qemu-ppc.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_pic_fixup/";

// Linked with the elf32ppc emulation, so that the glibc loader takes the
// library; the code is clang's for powerpc-unknown-freebsd15.1.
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

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// llvm-objdump -d --no-show-raw-insn of a program: instruction text by
// address, and symbol addresses.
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
  // The target of the branch at A ("b 0x..." or "bl 0x..."), or 0.
  uint64_t branch_target(uint64_t a, const char* mnemonic = "b") const {
    const std::string i = at(a);
    const std::string prefix = std::string(mnemonic) + " 0x";
    if (i.compare(0, prefix.size(), prefix) != 0) return 0;
    return std::stoull(i.substr(prefix.size()), nullptr, 16);
  }
  // The PIC fix-up stubs that code in [FROM, TO) branches to: a stub is
  // "lis rT,G@ha; lwz rT,G@l(rT); b <the word after the branch>".
  std::set<uint64_t> fixup_stubs(uint64_t from, uint64_t to) const {
    std::set<uint64_t> stubs;
    for (auto it = insn.lower_bound(from); it != insn.end() && it->first < to; ++it) {
      const uint64_t t = branch_target(it->first);
      if (t == 0 || at(t).rfind("lis ", 0) != 0 || at(t + 4).rfind("lwz ", 0) != 0) continue;
      EXPECT_EQ(branch_target(t + 8), it->first + 4) << "stub at 0x" << hex(t);
      stubs.insert(t);
    }
    return stubs;
  }
};

class Ppc32PicFixup : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-objdump") ||
        !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "clang or the llvm tools not found";
    vktest::run({"mkdir", "-p", dir.file("lib")});
    lib = dir.file("lib/libp.so");
    vktest::run_result r = vktest::link(
        abi_glibc32(), {"-shared", "-soname", "libp.so",
                        compile("lib.c", "lib.o", {"-fPIC", "-msecure-plt", "-O1"}), "-o", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    objects = {vktest::start_object(dir, abi_glibc32(), {"-fno-pic"}),
               compile("main.c", "main.o", {"-fno-pic", "-O1"}),
               compile("far.c", "far.o", {"-fno-pic", "-O1"})};
  }
  std::string compile(const std::string& src, const std::string& out,
                      const std::vector<std::string>& flags) {
    vktest::run_result r = vktest::cc(abi_glibc32(), kFixtures + src, dir.file(out), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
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
  void expect_runs(const std::string& prog) {
    if (!vktest::can_run(abi_glibc32()) || vktest::absent(kSysroot + "/lib/ld.so.1")) return;
    vktest::run_result ran = vktest::run_on(
        abi_glibc32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 42) << ran.err;
    EXPECT_EQ(ran.out, "fixup ok\n");
  }
  vktest::scratch_dir dir;
  std::string lib;
  std::vector<std::string> objects;
};

struct combined_case {
  const char* name;
  std::vector<std::string> flags;
  bool trampoline;  // .far lies beyond the reach of main's call
  bool ppc476;
  bool fixup;  // else the @ha/@l fields are left to text relocations
};

TEST_F(Ppc32PicFixup, WithTrampolinesAndThePpc476WorkaroundProgramsRun) {
  const std::vector<combined_case> cases = {
      {"fix-up alone", {}, false, false, true},
      {"trampolines", {"--section-start=.far=0x6000000"}, true, false, true},
      {"ppc476", {"--ppc476-workaround"}, false, true, true},
      {"all three", {"--ppc476-workaround", "--section-start=.far=0x6000000"}, true, true, true},
      {"--no-pic-fixup", {"--no-pic-fixup", "--section-start=.far=0x6000000"}, true, false,
       false},
      {"--no-pic-fixup, ppc476", {"--no-pic-fixup", "--ppc476-workaround"}, false, true, false},
      // Without relaxation there is no room for stubs: text relocations.
      {"--no-relax", {"--no-relax"}, false, false, false},
  };
  for (const combined_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = dir.file("prog");
    vktest::run({"rm", "-f", prog});
    std::vector<std::string> args = {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1", "-M"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), objects.begin(), objects.end());
    args.insert(args.end(), {lib, "-o", prog});
    vktest::run_result l = vktest::link(abi_glibc32(), args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(has(l.out, "main.o: Adjusting branch at 0x"), c.trampoline) << l.out;

    // The library's copy is the only one: a GOT entry or text relocations.
    const std::string relocs = readelf({"-r"}, prog);
    EXPECT_FALSE(has(relocs, "R_PPC_COPY")) << relocs;
    EXPECT_EQ(has(relocs, "R_PPC_GLOB_DAT         00000000   pvar"), c.fixup) << relocs;
    EXPECT_EQ(has(relocs, "R_PPC_ADDR16_HA        00000000   pvar"), !c.fixup) << relocs;
    EXPECT_EQ(has(readelf({"-d"}, prog), "(TEXTREL)"), !c.fixup);

    const disassembly dis(prog);
    ASSERT_TRUE(dis.symbol.count("main") && dis.symbol.count("pad") &&
                dis.symbol.count("far_check"))
        << dis.text;
    const uint64_t main_at = dis.symbol.at("main");
    const uint64_t far_at = dis.symbol.at("far_check");
    // Two "lis" in main, one in far_check.
    const std::set<uint64_t> stubs = dis.fixup_stubs(main_at, dis.symbol.at("pad"));
    const std::set<uint64_t> far_stubs = dis.fixup_stubs(far_at, far_at + 0x24);
    EXPECT_EQ(stubs.size(), c.fixup ? 2u : 0u) << dis.text;
    EXPECT_EQ(far_stubs.size(), c.fixup ? 1u : 0u) << dis.text;

    // The trampoline of the call to far_check: lis r12; addi r12; mtctr
    // r12; bctr, just before the fix-up stubs.
    uint64_t tramp = 0;
    for (auto it = dis.insn.lower_bound(main_at); it != dis.insn.end() && it->first < far_at;
         ++it) {
      const uint64_t t = dis.branch_target(it->first, "bl");
      if (t != 0 && dis.at(t) == "lis 12, 1536") tramp = t;
    }
    EXPECT_EQ(tramp != 0, c.trampoline) << dis.text;
    if (tramp != 0) {
      EXPECT_EQ(dis.at(tramp + 12), "bctr");
      if (c.fixup) {
        EXPECT_EQ(*stubs.begin(), tramp + 16);
      }
    }

    // The last word of each page of main.o's code branches to its patch,
    // which holds the word (a nop of pad) and a branch back; the patches
    // follow the fix-up stubs.
    const uint64_t pad_at = dis.symbol.at("pad");
    unsigned patched = 0;
    for (uint64_t a = (pad_at | 0xfff) - 3; a < pad_at + 2100 * 4; a += 0x1000) {
      const uint64_t patch = dis.branch_target(a);
      EXPECT_EQ(patch != 0, c.ppc476) << "0x" << hex(a);
      if (patch == 0) continue;
      patched++;
      EXPECT_EQ(dis.at(patch), "nop");
      EXPECT_EQ(dis.branch_target(patch + 4), a + 4);
      EXPECT_EQ(patch % 16, 0u);
      if (!stubs.empty()) {
        EXPECT_GT(patch, *stubs.rbegin() + 8);
      }
      if (tramp != 0) {
        EXPECT_GT(patch, tramp);
      }
    }
    EXPECT_EQ(patched, c.ppc476 ? 2u : 0u);
    expect_runs(prog);
  }
}

TEST_F(Ppc32PicFixup, StubAtAPageEndIsPatchedToo) {
  // The patch area covers the fix-up stubs: the first one starts in the
  // last word of main's page.
  const std::string obj = dir.file("pageend.o");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/" + kFixtures + "pageend.s", "-o", obj})
                .status,
            0);
  const std::string prog = dir.file("prog");
  vktest::run_result l =
      vktest::link(abi_glibc32(), {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1",
                                   "--ppc476-workaround", objects[0], obj, lib, "-o", prog});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const disassembly dis(prog);
  ASSERT_TRUE(dis.symbol.count("main"));
  const uint64_t main_at = dis.symbol.at("main");
  ASSERT_EQ(main_at % 0x1000, 0u);
  const uint64_t end = main_at + 0xffc;
  // main's first lis branches to the stub at the page end, which itself
  // branches to its patch: the stub's lis and a branch back.
  EXPECT_EQ(dis.branch_target(main_at + 12), end) << dis.text;
  const uint64_t patch = dis.branch_target(end);
  ASSERT_GT(patch, end) << dis.text;
  EXPECT_EQ(dis.at(patch).rfind("lis 3, ", 0), 0u) << dis.text;
  EXPECT_EQ(dis.branch_target(patch + 4), end + 4);
  EXPECT_EQ(dis.at(end + 4).rfind("lwz 3, ", 0), 0u) << dis.text;
  EXPECT_EQ(dis.branch_target(end + 8), main_at + 16);
  if (vktest::can_run(abi_glibc32()) && !vktest::absent(kSysroot + "/lib/ld.so.1")) {
    vktest::run_result ran = vktest::run_on(
        abi_glibc32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 42) << ran.err;
  }

  // With --emit-relocs the @ha/@l relocations of each stub are written
  // out, against the GOT entry's address; the @l instructions keep
  // only their addend.
  l = vktest::link(abi_glibc32(), {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1",
                                   "--emit-relocs", objects[0], obj, lib, "-o", prog});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string relocs = readelf({"-r"}, prog);
  const disassembly plain(prog);
  const uint64_t stub = plain.branch_target(main_at + 12);
  ASSERT_EQ(stub, end);
  for (const uint64_t at : {stub + 2, stub + 14}) {
    EXPECT_TRUE(has(relocs, "0" + hex(at) + "  00000006 R_PPC_ADDR16_HA                   "))
        << hex(at) << "\n" << relocs;
    EXPECT_TRUE(has(relocs, "0" + hex(at + 4) + "  00000004 R_PPC_ADDR16_LO                   "))
        << hex(at + 4) << "\n" << relocs;
  }
  EXPECT_TRUE(has(relocs, "0" + hex(main_at + 0x12) + "  00000004 R_PPC_ADDR16_LO")) << relocs;
  EXPECT_FALSE(has(relocs.substr(relocs.find(".rela.text")), " pvar + ")) << relocs;
}

TEST_F(Ppc32PicFixup, TrampolineOfALaterPassGoesBeforeTheStubs) {
  // The first pass reserves main's fix-up stub and gives the filler's far
  // call a trampoline; both push target out of main's reach, and the
  // second pass puts main's trampoline between its code and the stub.
  std::vector<std::string> args = {"--secure-plt", "-dynamic-linker", "/lib/ld.so.1", "-M",
                                   "--section-start=.far=0x8000000", objects[0]};
  for (const char* name : {"late_main", "late_fill", "late_target"}) {
    args.push_back(dir.file(std::string(name) + ".o"));
    ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                           std::string(VK_FIXTURES_DIR) + "/" + kFixtures + name + ".s", "-o",
                           args.back()})
                  .status,
              0);
  }
  const std::string prog = dir.file("prog");
  args.insert(args.end(), {lib, "-o", prog});
  vktest::run_result l = vktest::link(abi_glibc32(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  const size_t fill = l.out.find("late_fill.o: Adjusting branch at 0x");
  const size_t late = l.out.find("late_main.o: Adjusting branch at 0x");
  ASSERT_NE(fill, std::string::npos) << l.out;
  ASSERT_NE(late, std::string::npos) << l.out;
  EXPECT_LT(fill, late);
  const disassembly dis(prog);
  ASSERT_TRUE(dis.symbol.count("main") && dis.symbol.count("target"));
  const uint64_t main_at = dis.symbol.at("main");
  const uint64_t tramp = dis.branch_target(main_at + 20, "bl");
  EXPECT_EQ(tramp, main_at + 40) << dis.text;
  EXPECT_EQ(dis.at(tramp), "lis 12, " + std::to_string((dis.symbol.at("target") + 0x8000) >> 16));
  EXPECT_EQ(dis.at(tramp + 12), "bctr");
  EXPECT_EQ(dis.fixup_stubs(main_at, main_at + 40), std::set<uint64_t>{tramp + 16}) << dis.text;
  if (vktest::can_run(abi_glibc32()) && !vktest::absent(kSysroot + "/lib/ld.so.1")) {
    vktest::run_result ran = vktest::run_on(
        abi_glibc32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 42) << ran.err;
  }
}

}  // namespace
