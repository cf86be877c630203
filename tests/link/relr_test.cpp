// Packed relative relocations (-z pack-relative-relocs) of PowerPC64
// position-independent outputs: .relr.dyn must list exactly the relative
// relocations the same link writes into .rela.dyn without the option (the
// words' sites and the addresses held in place, compared section-relative
// because the layouts differ), keep the words it cannot hold in .rela.dyn,
// carry DT_RELR, DT_RELRSZ and DT_RELRENT, and the programs must run under
// the glibc run-time loader of the Debian cross packages.  The encoder is
// also checked on its own against an independent decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "objfile/ppc64/ppc64_relr.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

// --- The encoder ---------------------------------------------------------------------

// The loader's reading of .relr.dyn words.
std::vector<uint64_t> decode(const std::vector<uint64_t>& words) {
  std::vector<uint64_t> out;
  uint64_t where = 0;
  for (uint64_t w : words) {
    if ((w & 1) == 0) {
      out.push_back(w);
      where = w + 8;
      continue;
    }
    for (unsigned k = 0; k < 63; k++)
      if ((w >> (k + 1)) & 1) out.push_back(where + 8 * k);
    where += 63 * 8;
  }
  return out;
}

std::vector<uint64_t> encode(const std::vector<uint64_t>& a, bool* bad) {
  *bad = false;
  const uint64_t n = ppc64_relr_encode(a.data(), a.size(), nullptr, bad);
  std::vector<uint64_t> out(n);
  bool again = false;
  EXPECT_EQ(ppc64_relr_encode(a.data(), a.size(), out.data(), &again), n);
  EXPECT_EQ(again, *bad);
  return out;
}

std::vector<uint64_t> words_from(uint64_t base, std::initializer_list<uint64_t> steps) {
  std::vector<uint64_t> a;
  for (uint64_t s : steps) a.push_back(base + s);
  return a;
}

std::vector<uint64_t> consecutive(uint64_t base, unsigned n) {
  std::vector<uint64_t> a;
  for (unsigned i = 0; i < n; i++) a.push_back(base + 8 * i);
  return a;
}

TEST(RelrEncode, WordsOfRunsAndBitmaps) {
  constexpr uint64_t A = 0x10000;
  struct encode_case {
    const char* name;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> words;
  };
  const encode_case cases[] = {
      {"none", {}, {}},
      {"one", {A}, {A}},
      {"neighbours", {A, A + 8}, {A, 3}},
      // The first bitmap reaches 504 bytes past the address word; 512
      // needs an address word of its own.
      {"last bit", words_from(A, {0, 504}), {A, (uint64_t{1} << 63) | 1}},
      {"one past", words_from(A, {0, 512}), {A, A + 512}},
      // A second bitmap word follows the first one's 63 words directly.
      {"chained", words_from(A, {0, 8, 512}), {A, 3, 3}},
      {"chain end", words_from(A, {0, 8, 512 + 496}), {A, 3, (uint64_t{1} << 63) | 1}},
      // An empty bitmap would cost as much as a new address word.
      {"gap", words_from(A, {0, 8, 1024 + 8}), {A, 3, A + 1032}},
      // 200 words: the address word and four bitmaps (63, 63, 63, 10).
      {"long run",
       consecutive(A, 200),
       {A, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, (uint64_t{1} << 11) - 1}},
      // Words 16 bytes apart use every second bit.
      {"strided", words_from(A, {0, 16, 32}), {A, (1 << 2 | 1 << 4) | 1}},
  };
  for (const encode_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool bad = true;
    EXPECT_EQ(encode(c.addresses, &bad), c.words);
    EXPECT_FALSE(bad);
    EXPECT_EQ(decode(c.words), c.addresses);
  }
}

// Mixed spacings: every word decodes back, in order, and no bitmap word is
// empty.
TEST(RelrEncode, RoundTripsMixedSpacings) {
  std::vector<uint64_t> a;
  uint64_t at = 0x20000;
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; i++) {
    seed = seed * 1103515245 + 12345;
    const uint32_t r = (seed >> 16) % 100;
    // Mostly neighbours, sometimes up to a bitmap's reach, sometimes far.
    at += r < 70 ? 8 : r < 95 ? 8 * (1 + (seed >> 8) % 70) : 8 * (64 + (seed >> 4) % 4000);
    a.push_back(at);
  }
  bool bad = true;
  const std::vector<uint64_t> words = encode(a, &bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(decode(words), a);
  for (uint64_t w : words) EXPECT_NE(w, 1u);
  EXPECT_LT(words.size(), a.size() / 4);
}

// Addresses the form cannot hold are reported (the writer then fails the
// link rather than leave them unrelocated).
TEST(RelrEncode, RefusesRepeatsAndOddAddresses) {
  for (const std::vector<uint64_t>& a :
       {words_from(0x1000, {0, 0}), words_from(0x1000, {0, 8, 8}), words_from(0x1004, {0}),
        words_from(0x1000, {0, 12})}) {
    bool bad = false;
    ppc64_relr_encode(a.data(), a.size(), nullptr, &bad);
    EXPECT_TRUE(bad) << a.size();
  }
}

// --- Linked outputs ---------------------------------------------------------------------

run_result readelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"llvm-readelf"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vktest::run(argv);
}

struct section_row {
  std::string name, type;
  uint64_t addr = 0, offset = 0, size = 0, entsize = 0;
};

// The relative relocations of an output, each as "site -> target" with
// both addresses given relative to the output section that holds them.
struct relative_relocs {
  std::vector<section_row> sections;
  std::set<std::string> rela;           // R_PPC64_RELATIVE records of .rela.dyn
  std::set<std::string> relr;           // the words .relr.dyn lists
  std::set<uint64_t> rela_sites;        // the records' r_offset values
  std::vector<std::string> not_in_place;  // records whose addend is not the word's value
  std::string dynamic;                  // llvm-readelf -d
};

const section_row* holding(const std::vector<section_row>& secs, uint64_t a) {
  for (const section_row& s : secs)
    if (s.addr != 0 && a >= s.addr && a < s.addr + s.size) return &s;
  // One past the end of a section.
  for (const section_row& s : secs)
    if (s.addr != 0 && a == s.addr + s.size) return &s;
  return nullptr;
}

// Defined symbols by address (ties by name).
using symbol_list = std::vector<std::pair<uint64_t, std::string>>;

symbol_list symbols_of(const std::string& file) {
  symbol_list out;
  run_result r = vktest::run({"llvm-nm", "--defined-only", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string addr, kind, name;
    if (f >> addr >> kind >> name) out.emplace_back(std::stoull(addr, nullptr, 16), name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An address as the nearest symbol at or below it within its section
// ("sym+0x10"), else relative to the section (".got+0x8"); an address in
// no section as the symbol it equals, else as a number.  Stub sizes differ
// between layouts, so code addresses are only comparable this way.
std::string where(const std::vector<section_row>& secs, const symbol_list& syms, uint64_t a) {
  std::ostringstream o;
  const section_row* s = holding(secs, a);
  auto it = std::upper_bound(syms.begin(), syms.end(), std::make_pair(a, std::string("\x7f")));
  if (s != nullptr) {
    // The first of the names at the highest address at or below A.
    const std::pair<uint64_t, std::string>* best = nullptr;
    while (it != syms.begin()) {
      --it;
      if (it->first < s->addr) break;
      if (best != nullptr && it->first != best->first) break;
      best = &*it;
    }
    if (best != nullptr)
      o << best->second << "+0x" << std::hex << a - best->first;
    else
      o << s->name << "+0x" << std::hex << a - s->addr;
    return o.str();
  }
  for (const auto& [addr, name] : syms)
    if (addr == a) return "=" + name;
  o << "0x" << std::hex << a;
  return o.str();
}

relative_relocs read_relative(const std::string& file) {
  relative_relocs r;
  run_result s = readelf({"-S", "-W", file});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  static const std::regex row(
      R"(\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+))");
  std::istringstream sl(s.out);
  for (std::string line; std::getline(sl, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    r.sections.push_back({m[1], m[2], std::stoull(m[3], nullptr, 16),
                          std::stoull(m[4], nullptr, 16), std::stoull(m[5], nullptr, 16),
                          std::stoull(m[6], nullptr, 16)});
  }
  const symbol_list syms = symbols_of(file);
  const std::vector<uint8_t> bytes = vktest::read_bytes(file);
  const bool big = bytes.size() > 5 && bytes[5] == 2;
  auto word_at = [&](uint64_t a, uint64_t* v) {
    const section_row* s = holding(r.sections, a);
    if (s == nullptr || s->type == "NOBITS" || a + 8 > s->addr + s->size) return false;
    const uint64_t off = s->offset + (a - s->addr);
    if (off + 8 > bytes.size()) return false;
    *v = 0;
    for (int i = 0; i < 8; i++)
      *v |= uint64_t{bytes[off + (big ? i : 7 - i)]} << (8 * (7 - i));
    return true;
  };

  run_result rel = readelf({"-r", file});
  EXPECT_EQ(rel.status, 0) << rel.err;
  EXPECT_EQ(rel.err, "");
  static const std::regex entry(
      R"(^([0-9a-f]{16})\s+[0-9a-f]{16}\s+R_PPC64_RELATIVE\s*([0-9a-f]*)\s*$)");
  bool in_relr = false;
  std::istringstream rl(rel.out);
  for (std::string line; std::getline(rl, line);) {
    if (line.rfind("Relocation section '", 0) == 0) {
      in_relr = line.find("'.relr.dyn'") != std::string::npos;
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    const uint64_t site = std::stoull(m[1], nullptr, 16);
    uint64_t value = 0;
    if (!word_at(site, &value)) {
      ADD_FAILURE() << "no word at 0x" << std::hex << site;
      continue;
    }
    const std::string text =
        where(r.sections, syms, site) + " -> " + where(r.sections, syms, value);
    if (in_relr) {
      r.relr.insert(text);
    } else {
      r.rela.insert(text);
      r.rela_sites.insert(site);
      if (m[2].length() == 0 || std::stoull(m[2], nullptr, 16) != value)
        r.not_in_place.push_back(line);
    }
  }
  run_result d = readelf({"-d", file});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  r.dynamic = d.out;
  return r;
}

const section_row* section_named(const relative_relocs& r, const std::string& name) {
  for (const section_row& s : r.sections)
    if (s.name == name) return &s;
  return nullptr;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const std::string& s : a)
    if (b.count(s) == 0) out.insert(s);
  return out;
}

std::string listing(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& e : s) out += e + "\n";
  return out;
}

// The dynamic tag's value as llvm-readelf prints it ("0x..." or "N (bytes)").
std::string tag_value(const std::string& dynamic, const std::string& tag) {
  std::istringstream in(dynamic);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("(" + tag + ")");
    if (at == std::string::npos) continue;
    std::string v = line.substr(at + tag.size() + 2);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
  return "";
}

// The packed link against the unpacked one: the same relative relocations,
// and those in .rela.dyn are exactly STAYING.
void expect_same_relocations(const relative_relocs& plain, const relative_relocs& packed,
                             const std::set<uint64_t>& staying) {
  EXPECT_TRUE(plain.relr.empty());
  EXPECT_EQ(section_named(plain, ".relr.dyn"), nullptr);
  EXPECT_EQ(tag_value(plain.dynamic, "RELR"), "");
  EXPECT_TRUE(plain.not_in_place.empty()) << plain.not_in_place.front();
  EXPECT_TRUE(packed.not_in_place.empty()) << packed.not_in_place.front();

  std::set<std::string> all = packed.rela;
  all.insert(packed.relr.begin(), packed.relr.end());
  EXPECT_EQ(all.size(), packed.rela.size() + packed.relr.size()) << "listed twice";
  EXPECT_EQ(all, plain.rela) << "only unpacked:\n"
                             << listing(minus(plain.rela, all)) << "only packed:\n"
                             << listing(minus(all, plain.rela));
  EXPECT_EQ(packed.rela_sites, staying);

  const section_row* relr = section_named(packed, ".relr.dyn");
  ASSERT_NE(relr, nullptr);
  EXPECT_EQ(relr->type, "RELR");
  EXPECT_EQ(relr->entsize, 8u);
  std::ostringstream addr;
  addr << "0x" << std::hex << relr->addr;
  EXPECT_EQ(tag_value(packed.dynamic, "RELR"), addr.str());
  EXPECT_EQ(tag_value(packed.dynamic, "RELRSZ"), std::to_string(relr->size) + " (bytes)");
  EXPECT_EQ(tag_value(packed.dynamic, "RELRENT"), "8 (bytes)");
}

uint64_t symbol_address(const std::string& file, const std::string& name) {
  run_result r = vktest::run({"llvm-nm", file});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string addr, kind, sym;
    if ((f >> addr >> kind >> sym) && sym == name) return std::stoull(addr, nullptr, 16);
  }
  ADD_FAILURE() << name << " not in " << file;
  return 0;
}

// The ABIs, with the glibc loader that can run their programs, if any.
struct relr_abi {
  const char* name;
  const target_abi& (*abi)();
  const char* root;    // sysroot for qemu -L, "" for none
  const char* loader;  // the interpreter named in the program
};
void PrintTo(const relr_abi& a, std::ostream* os) { *os << a.name; }

const relr_abi kAbis[] = {
    {"le_elfv2", vktest::abi_ppc64le, "/usr/powerpc64le-linux-gnu", "/lib64/ld64.so.2"},
    {"be_elfv2", vktest::abi_ppc64, "", "/lib64/ld64.so.2"},
    {"be_elfv1", vktest::abi_ppc64_elfv1, "/usr/powerpc64-linux-gnu", "/lib64/ld64.so.1"},
};

bool can_load(const relr_abi& a) {
  const target_abi& abi = a.abi();
  return a.root[0] != '\0' && vktest::can_run(abi) &&
         !vktest::absent(std::string(a.root) + a.loader);
}

run_result run_dynamic(const relr_abi& a, const std::string& program, const std::string& libdir) {
  return vktest::run_on(a.abi(), program, {"-L", a.root, "-E", "LD_LIBRARY_PATH=" + libdir});
}

const char kDataOutput[] =
    "run 39800\nspaced 4010\nsparse 60\nodd 2011\nops 50\nnames zeroonetwo\ngot 2\nfar 101\n";

class RelrProgram : public testing::TestWithParam<relr_abi> {
 protected:
  void SetUp() override {
    const target_abi& abi = GetParam().abi();
    start_ = vktest::start_object(dir_, abi, {"-fPIE"});
    ASSERT_FALSE(start_.empty());
    for (const char* n : {"data", "far"}) {
      const std::string o = dir_.file(std::string(n) + ".o");
      run_result c = vktest::cc(abi, std::string("link/relr/") + n + ".c", o, {"-O1", "-fPIE"});
      ASSERT_EQ(c.status, 0) << c.err;
      objects_.push_back(o);
    }
  }

  // Links the program into NAME with FLAGS; its path.
  std::string link(const std::string& name, const std::vector<std::string>& flags,
                   bool pie = true) {
    const std::string out = dir_.file(name);
    std::vector<std::string> args = {"-m", "elf64ppc", pie ? "-pie" : "-no-pie",
                                     "-dynamic-linker", GetParam().loader,
                                     // Far from the calls: through a .branch_lt slot.
                                     "--section-start=.far=0x12800000"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-o", out, start_});
    args.insert(args.end(), objects_.begin(), objects_.end());
    run_result l = vktest::link(GetParam().abi(), args);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    return out;
  }

  vktest::scratch_dir dir_;
  std::string start_;
  std::vector<std::string> objects_;
};

// Both links list the same relative relocations; the packed one keeps in
// .rela.dyn only the word at an odd offset and the one in a section
// aligned to a byte; both programs run.
TEST_P(RelrProgram, PackedListsTheUnpackedRelativeRelocations) {
  struct flag_case {
    const char* name;
    std::vector<std::string> flags;
    size_t got_words;  // packed words in .got
  };
  const flag_case cases[] = {
      {"plain", {}, 0},
      {"now relro", {"-z", "now", "-z", "relro"}, 0},
      // GOT words stay (they are otherwise turned into TOC-relative
      // addresses): a global's and a local's.
      {"GOT", {"--no-toc-optimize"}, 2},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = link(std::string("plain-") + c.name, c.flags);
    std::vector<std::string> pf = c.flags;
    pf.insert(pf.end(), {"-z", "pack-relative-relocs"});
    const std::string packed = link(std::string("packed-") + c.name, pf);
    const relative_relocs a = read_relative(plain);
    const relative_relocs b = read_relative(packed);
    // The far call went through a .branch_lt slot, whose word is packed.
    ASSERT_NE(section_named(b, ".branch_lt"), nullptr);
    EXPECT_GT(b.relr.size(), 200u);
    size_t got = 0;
    for (const std::string& e : b.relr) got += e.rfind(".got+", 0) == 0;
    EXPECT_EQ(got, c.got_words);
    expect_same_relocations(
        a, b, {symbol_address(packed, "odd") + 1, symbol_address(packed, "bytes") + 8});
    EXPECT_EQ(tag_value(b.dynamic, "RELACOUNT"), "2");

    if (!can_load(GetParam())) continue;
    for (const std::string& p : {plain, packed}) {
      run_result r = run_dynamic(GetParam(), p, dir_.path());
      EXPECT_EQ(r.status, 0) << p << "\n" << r.err;
      EXPECT_EQ(r.out, kDataOutput) << p;
    }
  }
}

// Without packing (the later option wins, and executables never pack) the
// output is the plain link's, byte for byte.
TEST_P(RelrProgram, OffWhenNotAskedFor) {
  const std::string plain = link("plain", {});
  const std::string off = link("off", {"-z", "pack-relative-relocs", "-z", "nopack-relative-relocs"});
  EXPECT_EQ(vktest::read_bytes(plain), vktest::read_bytes(off));
  const relative_relocs r = read_relative(off);
  EXPECT_EQ(section_named(r, ".relr.dyn"), nullptr);
  EXPECT_EQ(tag_value(r.dynamic, "RELR"), "");
  EXPECT_EQ(vktest::read_bytes(link("exec", {}, false)),
            vktest::read_bytes(link("exec-packed", {"-z", "pack-relative-relocs"}, false)));
}

INSTANTIATE_TEST_SUITE_P(Abis, RelrProgram, testing::ValuesIn(kAbis),
                         [](const testing::TestParamInfo<relr_abi>& i) {
                           return std::string(i.param.name);
                         });

// A PIE whose words need no relocation gets neither .relr.dyn nor its tags.
TEST(RelrNothingToPack, NoSectionAndNoTags) {
  for (const target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    vktest::scratch_dir dir;
    const char* main_c =
        "#include \"vkrt.h\"\nint main(void) { vk_puts(\"plain\\n\"); return 3; }\n";
    vktest::program_result r =
        vktest::build_and_run(dir, abi, {{"main.c", main_c}}, {"-fPIE"},
                              {"-pie", "--no-dynamic-linker", "-z", "pack-relative-relocs"});
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err, "");
    const relative_relocs rr = read_relative(r.program);
    EXPECT_EQ(section_named(rr, ".relr.dyn"), nullptr);
    EXPECT_EQ(tag_value(rr.dynamic, "RELR"), "");
    EXPECT_TRUE(rr.rela.empty());
    if (!vktest::can_run(abi)) continue;
    EXPECT_EQ(r.ran.status, 3) << r.ran.err;
    EXPECT_EQ(r.ran.out, "plain\n");
  }
}

// A shared library and the program using it, both packed: the same
// relative relocations as unpacked, and the pair runs.
class RelrLibrary : public testing::TestWithParam<relr_abi> {};

TEST_P(RelrLibrary, PackedLibraryAndProgramRun) {
  const relr_abi& a = GetParam();
  const target_abi& abi = a.abi();
  vktest::scratch_dir dir;
  const std::string lib_o = dir.file("lib.o"), use_o = dir.file("use.o");
  ASSERT_EQ(vktest::cc(abi, "link/relr/lib.c", lib_o, {"-O1", "-fPIC"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, "link/relr/use.c", use_o, {"-O1", "-fPIE"}).status, 0);
  const std::string start = vktest::start_object(dir, abi, {"-fPIE"});
  ASSERT_FALSE(start.empty());

  std::map<std::string, relative_relocs> seen;
  for (const bool pack : {false, true}) {
    const std::string sub = dir.file(pack ? "packed" : "plain");
    vktest::run({"mkdir", "-p", sub});
    std::vector<std::string> z;
    if (pack) z = {"-z", "pack-relative-relocs"};
    std::vector<std::string> args = {"-m", "elf64ppc", "-shared", "-soname", "librelr.so"};
    args.insert(args.end(), z.begin(), z.end());
    args.insert(args.end(), {"-o", sub + "/librelr.so", lib_o});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    args = {"-m", "elf64ppc", "-pie", "-dynamic-linker", a.loader};
    args.insert(args.end(), z.begin(), z.end());
    args.insert(args.end(), {"-o", sub + "/prog", start, use_o, sub + "/librelr.so"});
    l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    seen[(pack ? "packed " : "plain ") + std::string("lib")] = read_relative(sub + "/librelr.so");
    seen[(pack ? "packed " : "plain ") + std::string("prog")] = read_relative(sub + "/prog");
    if (!can_load(a)) continue;
    run_result r = run_dynamic(a, sub + "/prog", sub);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lib 821\nmine 10\n");
  }
  for (const char* what : {"lib", "prog"}) {
    SCOPED_TRACE(what);
    const relative_relocs& packed = seen[std::string("packed ") + what];
    expect_same_relocations(seen[std::string("plain ") + what], packed, {});
    EXPECT_FALSE(packed.relr.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Abis, RelrLibrary, testing::ValuesIn(kAbis),
                         [](const testing::TestParamInfo<relr_abi>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
