// Access rewrites of PowerPC64 relocation shown on linked programs: the
// high-adjusted addis of a TOC access whose offset fits 16 bits becomes nop
// and the low half addresses from r2 (local-exec TLS: from r13), the ELFv2
// global entry loads an absolute TOC pointer in a fixed-address executable,
// and conditional branches take their static prediction.  Every program is
// linked with --emit-relocs and each kept relocation of these kinds is
// checked against the instruction at its offset (rewritten or not, by
// whether its value fits); the programs run under qemu.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::target_abi;

const std::string kDir = std::string(VK_FIXTURES_DIR) + "/link/ppc64_access_opt/";

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// --- The linked program as llvm-objdump shows it --------------------------------------

struct kept_reloc {
  uint64_t offset = 0;
  std::string type;  // "R_PPC64_TOC16_HA", or "Unknown" (R_PPC64_ENTRY)
  std::string symbol;
  uint64_t addend = 0;
};

struct program_view {
  std::map<uint64_t, uint32_t> words;  // instruction words by address
  std::vector<kept_reloc> relocs;      // those of .text
  std::map<std::string, uint64_t> symbols;
  std::set<std::string> undefined;
  uint64_t toc = 0;
  uint64_t tls = 0;  // the TLS segment's address
  std::string error;
};

program_view view_of(const std::string& path, bool big) {
  program_view v;
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", "-r", path});
  if (d.status != 0 || !d.err.empty()) {
    v.error = "llvm-objdump -d: " + d.err;
    return v;
  }
  const std::regex insn(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2})\s.*$)");
  const std::regex reloc(R"(^\s+([0-9a-f]+):\s+(R_PPC64_\w+|Unknown)\s+(\S+)\s*$)");
  size_t start = 0;
  while (start < d.out.size()) {
    size_t end = d.out.find('\n', start);
    if (end == std::string::npos) end = d.out.size();
    const std::string line = d.out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, insn)) {
      uint32_t w = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t b = static_cast<uint32_t>(std::stoul(m[2 + i].str(), nullptr, 16));
        w |= big ? b << (24 - 8 * i) : b << (8 * i);
      }
      v.words[std::stoull(m[1].str(), nullptr, 16)] = w;
    } else if (std::regex_match(line, m, reloc)) {
      kept_reloc r;
      r.offset = std::stoull(m[1].str(), nullptr, 16);
      r.type = m[2].str();
      const std::string s = m[3].str();
      const size_t plus = s.rfind("+0x"), minus = s.rfind("-0x");
      const size_t at = plus != std::string::npos ? plus : minus;
      r.symbol = s.substr(0, at);
      if (at != std::string::npos) {
        r.addend = std::stoull(s.substr(at + 3), nullptr, 16);
        if (at == minus) r.addend = 0 - r.addend;
      }
      v.relocs.push_back(r);
    }
  }
  // Symbol values, section symbols included (named after their section).
  vktest::run_result t = vktest::run({"llvm-objdump", "-t", path});
  const std::regex sym(R"(^([0-9a-f]{16})\s.*\s(\S+)$)");
  start = 0;
  while (start < t.out.size()) {
    size_t end = t.out.find('\n', start);
    if (end == std::string::npos) end = t.out.size();
    const std::string line = t.out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, sym)) continue;
    if (line.find("*UND*") != std::string::npos) v.undefined.insert(m[2].str());
    if (v.symbols.count(m[2].str()) == 0) v.symbols[m[2].str()] = std::stoull(m[1].str(), nullptr, 16);
  }
  if (v.symbols.count(".TOC.") == 0) v.error = "no .TOC. symbol";
  v.toc = v.symbols[".TOC."];
  vktest::run_result s = vktest::run({"llvm-readelf", "-S", "--wide", path});
  const std::regex tls_sec(R"(\]\s+\.t(data|bss)\s+\S+\s+([0-9a-f]+)\s)");
  std::smatch m;
  if (std::regex_search(s.out, m, tls_sec)) v.tls = std::stoull(m[2].str(), nullptr, 16);
  return v;
}

// --- Checking the kept relocations against the code -------------------------------------

bool fits16(uint64_t v) { return v + 0x8000 < 0x10000; }
uint32_t ha(uint64_t v) { return static_cast<uint32_t>(((v + 0x8000) >> 16) & 0xffff); }
uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v & 0xffff); }
unsigned ra(uint32_t w) { return (w >> 16) & 0x1f; }

struct findings {
  std::set<uint64_t> nopped;  // values of high halves made nop
  std::set<uint64_t> kept;    // values of high halves kept as addis
  int tls_nopped = 0, tls_kept = 0, weak_tls = 0;
  int absolute_entries = 0, relative_entries = 0;  // global entries by form
  std::vector<unsigned> hints;                      // BO fields of hinted branches
  std::vector<std::string> problems;
};

class access_checker {
 public:
  access_checker(const program_view& v, bool toc_rewrites, bool tls_rewrites)
      : v_(v), toc_rewrites_(toc_rewrites), tls_rewrites_(tls_rewrites) {}

  findings check() {
    for (const kept_reloc& r : v_.relocs) check_one(r);
    return f_;
  }

 private:
  uint64_t value_of(const kept_reloc& r) const {
    auto it = v_.symbols.find(r.symbol);
    return (it != v_.symbols.end() ? it->second : 0) + r.addend;
  }
  bool word(uint64_t at, uint32_t* w) const {
    auto it = v_.words.find(at);
    if (it == v_.words.end()) return false;
    *w = it->second;
    return true;
  }
  void problem(const kept_reloc& r, const std::string& what, uint32_t w) {
    f_.problems.push_back(hex(r.offset) + " " + r.type + " " + r.symbol + "+" + hex(r.addend) +
                          ": " + what + " (" + hex(w) + ")");
  }

  // A high half against the TOC pointer (BASE 2) or the thread pointer (13).
  void high(const kept_reloc& r, uint64_t v, uint32_t w, bool tls) {
    if (fits16(v) && (tls ? tls_rewrites_ : toc_rewrites_)) {
      if (w != 0x60000000) return problem(r, "high half within reach kept", w);
      tls ? ++f_.tls_nopped : (f_.nopped.insert(v), 0);
      return;
    }
    if ((w >> 26) != 15 || lo(w) != ha(v)) return problem(r, "addis with a wrong field", w);
    tls ? ++f_.tls_kept : (f_.kept.insert(v), 0);
  }
  void low(const kept_reloc& r, uint64_t v, uint32_t w, unsigned base, bool ds) {
    const uint32_t mask = ds ? 0xfffc : 0xffff;
    if ((lo(w) & mask) != (lo(v) & mask)) return problem(r, "low half with a wrong field", w);
    const bool direct = ra(w) == base;
    if ((base == 13 ? tls_rewrites_ : toc_rewrites_) && fits16(v) != direct)
      problem(r, direct ? "low half from the base though out of reach" : "low half not from the base", w);
  }

  void check_one(const kept_reloc& r) {
    const uint64_t at = r.offset & ~uint64_t{3};
    uint32_t w = 0;
    if (!word(at, &w)) return;  // not code
    const uint64_t v = value_of(r);
    if (v_.undefined.count(r.symbol) != 0) {
      // An undefined weak thread-local variable: its address computation
      // leaves r13 out.
      if (r.type == "R_PPC64_TPREL16_HA") {
        if ((w >> 26) != 15 || ra(w) != 0 || lo(w) != 0) problem(r, "not lis rT,0", w);
        ++f_.weak_tls;
      }
      return;
    }
    if (r.type == "R_PPC64_TOC16_HA") return high(r, v - v_.toc, w, false);
    if (r.type == "R_PPC64_TOC16_LO") return low(r, v - v_.toc, w, 2, false);
    if (r.type == "R_PPC64_TOC16_LO_DS") return low(r, v - v_.toc, w, 2, true);
    // A thread-local symbol's value is its offset in the TLS segment.
    const uint64_t tp = r.symbol.empty() ? v - v_.tls - 0x7000 : v - 0x7000;
    if (r.type == "R_PPC64_TPREL16_HA") return high(r, tp, w, true);
    if (r.type == "R_PPC64_TPREL16_LO") return low(r, tp, w, 13, false);
    if (r.type == "R_PPC64_ADDR16_HA" && r.symbol == ".TOC.") {
      if (w != (0x3c400000 | ha(v))) problem(r, "not lis r2 of the TOC pointer", w);
      return;
    }
    if (r.type == "R_PPC64_ADDR16_LO" && r.symbol == ".TOC.") {
      if (w != (0x38420000 | lo(v))) problem(r, "not addi r2 of the TOC pointer", w);
      ++f_.absolute_entries;
      return;
    }
    if (r.type == "R_PPC64_REL16_HA" && r.symbol == ".TOC.") {
      if ((w >> 16) != 0x3c4c || lo(w) != ha(v - r.offset)) problem(r, "not addis r2,r12", w);
      return;
    }
    if (r.type == "R_PPC64_REL16_LO" && r.symbol == ".TOC.") {
      if (lo(w) != lo(v - r.offset)) problem(r, "wrong low half", w);
      ++f_.relative_entries;
      return;
    }
    if (r.type == "Unknown") {  // R_PPC64_ENTRY
      uint32_t w2 = 0;
      if (!word(at + 4, &w2)) return problem(r, "no second word", w);
      const uint64_t d = v_.toc - at;
      if (w == (0x3c400000 | ha(v_.toc)) && w2 == (0x38420000 | lo(v_.toc))) {
        ++f_.absolute_entries;
      } else if (w == (0x3c4c0000 | ha(d)) && w2 == (0x38420000 | lo(d))) {
        ++f_.relative_entries;
      } else {
        problem(r, "global entry not set up from the TOC pointer", w);
      }
      return;
    }
    if (r.type == "R_PPC64_REL14_BRTAKEN" || r.type == "R_PPC64_REL14_BRNTAKEN") {
      const uint64_t dest = at + static_cast<uint64_t>(static_cast<int16_t>(w & 0xfffc));
      if (dest != v) problem(r, "branch elsewhere", w);
      f_.hints.push_back((w >> 21) & 0x1f);
    }
  }

  const program_view& v_;
  const bool toc_rewrites_, tls_rewrites_;
  findings f_;
};

// --- Programs ----------------------------------------------------------------------------------

struct access_case {
  const char* name;
  const target_abi* abi;
  std::vector<std::string> cflags;
  std::vector<std::string> link_flags;
  bool with_asm;      // ELFv2: the assembler pieces
  bool with_tls;      // a thread-local variable (not in PIE: no loader places the block)
  bool toc_rewrites;  // TOC high halves within reach become nop
  bool tls_rewrites;
  bool absolute_toc;      // global entries load the absolute TOC pointer
};
void PrintTo(const access_case& c, std::ostream* os) { *os << c.name; }

std::vector<access_case> cases() {
  const target_abi* be = &vktest::abi_ppc64();
  const target_abi* le = &vktest::abi_ppc64le();
  const target_abi* v1 = &vktest::abi_ppc64_elfv1();
  return {
      {"be_O2", be, {"-O2"}, {"-static"}, true, true, true, true, true},
      {"le_O2", le, {"-O2"}, {"-static"}, true, true, true, true, true},
      {"be_O1", be, {"-O1"}, {"-static"}, true, true, true, true, true},
      {"be_large", be, {"-O2", "-mcmodel=large"}, {"-static"}, true, true, true, true, true},
      {"be_pie", be, {"-O2", "-fPIE"}, {"-pie", "--no-dynamic-linker"}, true, false, true, false, false},
      {"le_pie", le, {"-O2", "-fPIE"}, {"-pie", "--no-dynamic-linker"}, true, false, true, false, false},
      {"be_no_toc_optimize", be, {"-O2"}, {"-static", "--no-toc-optimize"}, true, true, false, true, true},
      {"le_no_tls_optimize", le, {"-O2"}, {"-static", "--no-tls-optimize"}, true, true, true, false, true},
      {"elfv1_O2", v1, {"-O2"}, {"-static"}, false, false, true, false, false},
  };
}

// The R_PPC64_NONE under the global entry's load becomes R_PPC64_ENTRY.
bool patch_entry(const std::string& path) {
  vktest::elf_patch p = vktest::elf_patch::load(path);
  for (unsigned i = 0; i < 8; ++i)
    if (p.reloc_type(".rela.text", i) == 0) {
      p.set_reloc_type(".rela.text", i, 118);
      p.save(path);
      return true;
    }
  return false;
}

class AccessOpt : public testing::TestWithParam<access_case> {};

TEST_P(AccessOpt, RewritesAgreeWithKeptRelocationsAndRun) {
  const access_case& c = GetParam();
  const target_abi& abi = *c.abi;
  vktest::scratch_dir dir;
  const std::string start = dir.file("start.o");
  const char* start_src = c.with_tls ? "start_elfv2_tls.c" : abi.start;
  ASSERT_EQ(vktest::cc(abi, std::string(VK_FIXTURES_DIR) + "/link/rt/" + start_src, start, c.cflags)
                .status,
            0);
  std::vector<std::string> cflags = c.cflags;
  if (c.with_asm) cflags.push_back("-DWITH_ASM");
  if (c.with_tls) cflags.push_back("-DWITH_TLS");
  vktest::run_result r = vktest::cc(abi, kDir + "main.c", dir.file("main.o"), cflags);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> objects = {start, dir.file("main.o"), dir.file("data.o")};
  if (c.with_asm) {
    for (const char* s : {"entry", "odd", "weak_tls"}) {
      if (std::string(s) == "weak_tls" && !c.with_tls) continue;
      r = vktest::run({"llvm-mc", std::string("-triple=") + abi.triple, "-filetype=obj",
                       kDir + s + ".s", "-o", dir.file(std::string(s) + ".o")});
      ASSERT_EQ(r.status, 0) << r.err;
      objects.push_back(dir.file(std::string(s) + ".o"));
    }
    ASSERT_TRUE(patch_entry(dir.file("entry.o")));
  }
  auto link = [&](const std::string& pad, const std::string& out) {
    std::vector<std::string> f = c.cflags;
    f.push_back("-DPAD=" + pad);
    vktest::run_result cr = vktest::cc(abi, kDir + "data.c", dir.file("data.o"), f);
    if (cr.status != 0) return cr;
    std::vector<std::string> args = c.link_flags;
    args.push_back("--emit-relocs");
    args.insert(args.end(), objects.begin(), objects.end());
    args.insert(args.end(), {"-o", out});
    return vktest::link(abi, args);
  };
  // A first link shows where the padding starts; the second puts near_in
  // 0x7ffc bytes past the TOC pointer and far_out 0x8000 bytes past it.
  r = link("0x100", dir.file("probe"));
  ASSERT_EQ(r.status, 0) << r.err;
  const program_view probe = view_of(dir.file("probe"), abi.vk_flags.empty());
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.symbols.count("pad1"), 1u);
  const uint64_t pad = probe.toc + 0x7ffc - probe.symbols.at("pad1");
  ASSERT_LT(pad, 0x20000u);
  r = link(hex(pad), dir.file("prog"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The object with an addis of an unexpected form is named, and its
  // accesses are left as they are.
  if (c.with_asm && c.toc_rewrites) {
    EXPECT_NE(r.err.find("got/toc optimization is not supported for 0x3d230000 instruction"),
              std::string::npos)
        << r.err;
  }

  const program_view v = view_of(dir.file("prog"), abi.vk_flags.empty());
  ASSERT_EQ(v.error, "");
  ASSERT_EQ(v.symbols.at("near_in") - v.toc, 0x7ffcu);
  ASSERT_EQ(v.symbols.at("far_out") - v.toc, 0x8000u);
  const findings f = access_checker(v, c.toc_rewrites, c.tls_rewrites).check();
  for (const std::string& p : f.problems) ADD_FAILURE() << p;
  if (c.toc_rewrites) {
    // Just inside the window: rewritten; just outside: kept.
    EXPECT_EQ(f.nopped.count(0x7ffc), 1u);
    EXPECT_EQ(f.kept.count(0x8000), 1u);
  } else {
    EXPECT_TRUE(f.nopped.empty());
    EXPECT_EQ(f.kept.count(0x7ffc), 1u);
  }
  if (c.with_tls) {
    EXPECT_EQ(f.weak_tls, 1);
    EXPECT_EQ(f.tls_nopped > 0, c.tls_rewrites);
    EXPECT_EQ(f.tls_kept > 0, !c.tls_rewrites);
  }
  if (c.with_asm) {
    // The C functions and ent_f (R_PPC64_ENTRY) set up r2 one way or the
    // other (the start file's own set-up, not at its entry, stays relative).
    if (c.absolute_toc) {
      EXPECT_GT(f.absolute_entries, 0);
      EXPECT_LE(f.relative_entries, 1);
    } else {
      EXPECT_GT(f.relative_entries, 1);
      EXPECT_EQ(f.absolute_entries, 0);
    }
    const uint64_t ent = v.symbols.at("ent_f");
    EXPECT_EQ(v.words.at(ent) >> 16, c.absolute_toc ? 0x3c40u : 0x3c4cu) << hex(v.words.at(ent));
    // bc 12 not taken, bdnz taken, bc 4 taken: "at" bits 10, 11 and 11.
    EXPECT_EQ(f.hints, (std::vector<unsigned>{14, 25, 7}));
    // odd.o keeps its addis although its value is within reach.
    const uint64_t odd = v.symbols.at("odd_get");
    EXPECT_EQ(v.words.at(odd) >> 16, 0x3d22u) << hex(v.words.at(odd));
  }

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  r = vktest::run_on(abi, dir.file("prog"));
  EXPECT_EQ(r.status, 0) << r.err;
  // 105 from the C data, 33 from the assembler pieces, 6 from the thread-local variable.
  EXPECT_EQ(r.out, std::to_string(105 + (c.with_asm ? 33 : 0) + (c.with_tls ? 6 : 0)) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, AccessOpt, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<access_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

namespace {

// Kinds that only the dynamic loader (or another ABI) uses fail the link
// when an object puts them on its code, naming the kind and the symbol.
TEST(AccessOptKinds, LoaderOnlyKindsInObjectsFailTheLink) {
  struct kind_case {
    uint32_t type;
    const char* name;
  };
  const kind_case kinds[] = {{19, "R_PPC64_COPY"}, {22, "R_PPC64_RELATIVE"},
                             {52, "R_PPC64_PLTGOT16"}, {247, "R_PPC64_JMP_IREL"}};
  vktest::scratch_dir dir;
  const std::string src =
      "  .abiversion 2\n  .text\n  .globl _start\n_start:\n  .reloc ., R_PPC64_NONE, x\n"
      "  nop\n  blr\n  .data\n  .globl x\nx:\n  .quad 1\n";
  for (const kind_case& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string obj = dir.file("k.o"), out = dir.file("k");
    ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1", src, obj).status, 0);
    vktest::elf_patch p = vktest::elf_patch::load(obj);
    p.set_reloc_type(".rela.text", 0, k.type);
    p.save(obj);
    const vktest::run_result r = vktest::vk({"-static", obj, "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, vktest::vk_path() + ": " + obj + ": " + k.name +
                         " is not supported for `x'\n" + vktest::vk_path() +
                         ": final link failed: invalid operation\n");
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace

namespace {

// A TOC-relative access to a shared library's variable: an executable
// copies the variable into its own .bss (and reaches it from r2 like any
// other), a shared library cannot place it and says so.
TEST(AccessOptShared, TocAccessToALibraryVariable) {
  const std::string triple = "powerpc64-unknown-freebsd15.1";
  vktest::scratch_dir dir;
  const std::string lib_o = dir.file("lib.o"), lib_so = dir.file("libx.so"), use_o = dir.file("use.o");
  ASSERT_EQ(vktest::assemble(triple,
                             "  .abiversion 2\n  .data\n  .globl libvar\n  .type libvar,@object\n"
                             "  .size libvar,4\nlibvar:\n  .long 5\n",
                             lib_o)
                .status,
            0);
  ASSERT_EQ(vktest::run({"ld.lld", "-shared", lib_o, "-o", lib_so}).status, 0);
  ASSERT_EQ(vktest::assemble(triple,
                             "  .abiversion 2\n  .text\n  .globl use\nuse:\n"
                             "  addis 3, 2, libvar@toc@ha\n  lwz 3, libvar@toc@l(3)\n  blr\n",
                             use_o)
                .status,
            0);

  const std::string so = dir.file("use.so");
  vktest::run_result r = vktest::vk({"-shared", use_o, lib_so, "-o", so});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, use_o + ": in function `use':\n" + use_o +
                       ":(.text+0x2): unresolvable R_PPC64_TOC16_HA against `libvar'\n" + use_o +
                       ":(.text+0x6): unresolvable R_PPC64_TOC16_LO against `libvar'\n" +
                       vktest::vk_path() + ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(so));

  const std::string exe = dir.file("use");
  r = vktest::vk({"-e", "use", use_o, lib_so, "-o", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(vktest::run({"llvm-readelf", "-r", exe}).out.find("R_PPC64_COPY"), std::string::npos);
  const std::string dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", exe}).out;
  EXPECT_TRUE(std::regex_search(dis, std::regex(R"(<use>:\n\s*\w+:\s+nop\n\s*\w+:\s+lwz 3, -?\d+\(2\))")))
      << dis;
}

}  // namespace

namespace {

// ELFv1 functions called through their descriptors in a program with
// several TOC groups: each descriptor's TOC word holds the TOC pointer of
// the function's own group (its R_PPC64_TOC follows the R_PPC64_ADDR64 of
// the code address, whose symbol decides the group).
TEST(AccessOptElfv1, DescriptorsCarryTheirFunctionsTocGroup) {
  const target_abi& abi = vktest::abi_ppc64_elfv1();
  constexpr int kObjects = 12, kGlobals = 700;  // 8 TOC bytes each: > 64 KiB in all
  vktest::scratch_dir dir;
  const std::vector<std::string> flags = {"-O2", "-mcmodel=small"};
  std::vector<std::string> objects = {vktest::start_object(dir, abi, flags)};
  ASSERT_NE(objects[0], "");
  std::string main_src = "#include \"vkrt.h\"\nlong (*volatile fp)(void);\n", calls;
  std::vector<std::string> names = {"main"};
  for (int k = 0; k < kObjects; k++) {
    std::string src, body;
    for (int i = 0; i < kGlobals; i++) {
      const std::string g = "g" + std::to_string(k) + "_" + std::to_string(i);
      src += "int " + g + " = " + std::to_string(i % 7) + ";\n";
      body += "  s += " + g + ";\n";
    }
    src += "long sum" + std::to_string(k) + "(void) {\n  long s = 0;\n" + body + "  return s;\n}\n";
    names.push_back("m" + std::to_string(k));
    vktest::write_file(dir.file(names.back() + ".c"), src);
    main_src += "long sum" + std::to_string(k) + "(void);\n";
    calls += "  fp = sum" + std::to_string(k) + ";\n  t += fp();\n";
  }
  main_src += "int main(void) {\n  long t = 0;\n" + calls + "  vk_put_long(t);\n  return 3;\n}\n";
  vktest::write_file(dir.file("main.c"), main_src);
  for (const std::string& n : names) {
    objects.push_back(dir.file(n + ".o"));
    const vktest::run_result r = vktest::cc(abi, dir.file(n + ".c"), objects.back(), flags);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string out = dir.file("prog");
  std::vector<std::string> args = objects;
  args.insert(args.end(), {"-o", out});
  vktest::run_result r = vktest::link(abi, args);
  ASSERT_EQ(r.status, 0) << r.err;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  r = vktest::run_on(abi, out);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "25200");
}

}  // namespace

namespace {

// The TOC pointer for a symbol that another module may define: said, and
// the word still gets the link's own TOC pointer (a relative relocation).
TEST(AccessOptKinds, TocWordOfAPreemptibleSymbolIsReported) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("t.o"), out = dir.file("t.so");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1",
                             "  .abiversion 2\n  .data\n  .globl x\nx:\n  .quad x\n", obj)
                .status,
            0);
  vktest::elf_patch p = vktest::elf_patch::load(obj);
  p.set_reloc_type(".rela.data", 0, 51);  // R_PPC64_TOC
  p.save(obj);
  const vktest::run_result r = vktest::vk({"-shared", obj, "-o", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, obj + ": in function `x':\n" + obj +
                       ":(.data+0x0): R_PPC64_TOC against x is not supported\n");
  EXPECT_NE(vktest::run({"llvm-readelf", "-r", out}).out.find("R_PPC64_RELATIVE"),
            std::string::npos);
}

}  // namespace

namespace {

// A TOC access to an absolute symbol within reach of the TOC pointer: a
// fixed-address executable reaches it from r2 (the addis becomes nop), a
// position-independent one keeps the access as it is (the symbol's
// address does not move with the program).  An access to a global
// variable within reach is rewritten in both.  The symbol's value is set
// from a first link's TOC pointer.
TEST(AccessOptKinds, AbsoluteSymbolsKeepTheirTocAccessInPositionIndependentOutput) {
  const std::string triple = "powerpc64-unknown-freebsd15.1";
  vktest::scratch_dir dir;
  const std::string obj = dir.file("a.o");
  ASSERT_EQ(vktest::assemble(triple,
                             "  .abiversion 2\n  .text\n  .globl _start\n_start:\n"
                             "  addis 3, 2, abs_sym@toc@ha\n  addi 3, 3, abs_sym@toc@l\n"
                             "  addis 4, 2, var@toc@ha\n  addi 4, 4, var@toc@l\n  blr\n"
                             "  .data\n  .globl var\nvar:\n  .quad 0\n",
                             obj)
                .status,
            0);
  struct mode {
    const char* name;
    std::vector<std::string> flags;
    bool abs_rewritten;
  };
  const mode modes[] = {{"static", {"-static"}, true},
                        {"pie", {"-pie", "--no-dynamic-linker"}, false},
                        {"shared", {"-shared"}, false}};
  for (const mode& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string out = dir.file(std::string(m.name) + ".out");
    auto link = [&](uint64_t abs) {
      std::vector<std::string> args = m.flags;
      args.insert(args.end(), {"--defsym=abs_sym=" + hex(abs), obj, "-o", out});
      return vktest::vk(args);
    };
    // The first four instructions of _start.
    auto code = [&]() {
      const std::string dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out}).out;
      std::vector<std::string> insns;
      const size_t at = dis.find("<_start>:");
      if (at == std::string::npos) return insns;
      const std::regex line(R"(^\s*[0-9a-f]+:\s+(.*)$)");
      std::smatch lm;
      size_t start = dis.find('\n', at) + 1;
      while (insns.size() < 4 && start < dis.size()) {
        size_t end = dis.find('\n', start);
        if (end == std::string::npos) end = dis.size();
        const std::string l = dis.substr(start, end - start);
        start = end + 1;
        if (std::regex_match(l, lm, line)) insns.push_back(lm[1].str());
      }
      return insns;
    };
    vktest::run_result r = link(0);
    ASSERT_EQ(r.status, 0) << r.err;
    // The TOC pointer: var's address less its offset in the rewritten
    // access (addi 4,2,offset).
    std::vector<std::string> insns = code();
    ASSERT_EQ(insns.size(), 4u);
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(insns[3], sm, std::regex(R"(addi 4, 2, (-?\d+))"))) << insns[3];
    const int64_t offset = std::stoll(sm[1].str());
    const std::string syms = vktest::run({"llvm-nm", out}).out;
    ASSERT_TRUE(std::regex_search(syms, sm, std::regex(R"(([0-9a-f]{16}) [dD] var\b)"))) << syms;
    const uint64_t toc = std::stoull(sm[1].str(), nullptr, 16) - static_cast<uint64_t>(offset);
    r = link(toc + 0x100);
    ASSERT_EQ(r.status, 0) << r.err;
    insns = code();
    ASSERT_EQ(insns.size(), 4u);
    if (m.abs_rewritten) {
      EXPECT_EQ(insns[0], "nop");
      EXPECT_EQ(insns[1], "addi 3, 2, 256");
    } else {
      EXPECT_EQ(insns[0], "addis 3, 2, 0");
      EXPECT_EQ(insns[1], "addi 3, 3, 256");
    }
    EXPECT_EQ(insns[2], "nop");
    EXPECT_EQ(insns[3].rfind("addi 4, 2, ", 0), 0u) << insns[3];
  }
}

// Calls: one to a function near enough goes straight to it (its local
// entry), one whose target is beyond the 32-MiB reach of a branch goes
// through a stub that branches through a .branch_lt word, in a
// fixed-address and in a position-independent executable alike; the
// fixed-address program runs to the sum of what both functions return
// (the other has no loader to relocate its .branch_lt word).
TEST(AccessOptKinds, CallsInReachGoDirectAndOthersThroughStubs) {
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string near_o = dir.file("near.o"), far_o = dir.file("far.o");
  ASSERT_EQ(vktest::assemble(abi.triple,
                             "  .abiversion 2\n  .text\n  .globl near_f\n  .type near_f,@function\n"
                             "near_f:\n0:\n  addis 2, 12, .TOC.-0b@ha\n  addi 2, 2, .TOC.-0b@l\n"
                             "  .localentry near_f, .-near_f\n  li 3, 4\n  blr\n"
                             "  .size near_f, .-near_f\n",
                             near_o)
                .status,
            0);
  ASSERT_EQ(vktest::assemble(abi.triple,
                             "  .abiversion 2\n  .section .far_text,\"ax\",@progbits\n"
                             "  .globl far_f\n  .type far_f,@function\nfar_f:\n  li 3, 3\n  blr\n"
                             "  .size far_f, .-far_f\n",
                             far_o)
                .status,
            0);
  const std::string main_c = dir.file("main.c");
  vktest::write_file(main_c,
                     "#include \"vkrt.h\"\nint near_f(void);\nint far_f(void);\n"
                     "int main(void) {\n  vk_put_long(near_f() + far_f());\n  return 0;\n}\n");
  for (const bool pie : {false, true}) {
    SCOPED_TRACE(pie ? "pie" : "static");
    const std::vector<std::string> flags = {"-O2", pie ? "-fPIE" : "-fno-PIE"};
    const std::string start = vktest::start_object(dir, abi, flags);
    ASSERT_NE(start, "");
    const std::string main_o = dir.file(pie ? "main-pie.o" : "main.o");
    vktest::run_result r = vktest::cc(abi, main_c, main_o, flags);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir.file(pie ? "prog-pie" : "prog");
    std::vector<std::string> args = {pie ? "-pie" : "-static"};
    if (pie) args.push_back("--no-dynamic-linker");
    args.insert(args.end(), {"--section-start=.far_text=0x30000000", start, main_o, near_o,
                             far_o, "-o", out});
    r = vktest::link(abi, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out}).out;
    EXPECT_TRUE(std::regex_search(dis, std::regex(R"(bl 0x[0-9a-f]+ <near_f\+0x8>)"))) << dis;
    EXPECT_TRUE(std::regex_search(dis, std::regex(R"(bl 0x[0-9a-f]+ <[0-9a-f]+\.plt_branch\.far_f>)")))
        << dis;
    if (pie || !vktest::can_run(abi)) continue;
    r = vktest::run_on(abi, out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7");
  }
}

}  // namespace
