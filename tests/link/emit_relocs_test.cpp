// Relocations kept in a linked PowerPC64 program (--emit-relocs, -q): every
// relocation llvm-readelf lists is applied again from the final symbol
// values and compared with the bytes at its offset, so that rewritten
// instructions (TLS relaxation, GOT and TOC shortcuts), calls through
// linkage stubs (followed into the stub's own relocations), .branch_lt,
// .glink and ELFv1 descriptors are all shown to agree with the code.  The
// programs still run.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::target_abi;

const std::string kDir = "link/emit_relocs/";

// --- The linked file ---------------------------------------------------------------------

struct section_header {
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0, entsize = 0;
  uint32_t link = 0, info = 0;
};

struct symbol_info {
  uint64_t value = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
};

// An ELF64 file read for checking: sections, .symtab and bytes at
// addresses.
class elf_file {
 public:
  explicit elf_file(const std::string& path) : bytes_(vktest::read_bytes(path)) {
    if (bytes_.size() < 64 || bytes_[0] != 0x7f || bytes_[4] != 2) return;
    big_ = bytes_[5] == 2;
    const uint64_t shoff = get(0x28, 8);
    const uint64_t shnum = get(0x3c, 2), shstrndx = get(0x3e, 2);
    if (shoff + shnum * 64 > bytes_.size() || shstrndx >= shnum) return;
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t h = shoff + i * 64;
      section_header s;
      s.type = static_cast<uint32_t>(get(h + 4, 4));
      s.flags = get(h + 8, 8);
      s.addr = get(h + 16, 8);
      s.offset = get(h + 24, 8);
      s.size = get(h + 32, 8);
      s.link = static_cast<uint32_t>(get(h + 40, 4));
      s.info = static_cast<uint32_t>(get(h + 44, 4));
      s.entsize = get(h + 56, 8);
      s.name = std::to_string(get(h, 4));  // resolved below
      sections_.push_back(s);
    }
    const section_header& names = sections_[shstrndx];
    for (section_header& s : sections_) s.name = string_at(names, std::stoull(s.name));
    for (const section_header& s : sections_) {
      if (s.type != 2 /* SHT_SYMTAB */ || s.link >= sections_.size()) continue;
      const section_header& strtab = sections_[s.link];
      for (uint64_t o = 24; o + 24 <= s.size && s.offset + o + 24 <= bytes_.size(); o += 24) {
        const uint64_t at = s.offset + o;
        symbol_info si;
        si.other = bytes_[at + 5];
        si.shndx = static_cast<uint16_t>(get(at + 6, 2));
        si.value = get(at + 8, 8);
        const std::string name = string_at(strtab, get(at, 4));
        if (!name.empty() && symbols_.count(name) == 0) symbols_[name] = si;
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  bool big() const { return big_; }
  const std::vector<section_header>& sections() const { return sections_; }
  const section_header* section(const std::string& name) const {
    for (const section_header& s : sections_)
      if (s.name == name) return &s;
    return nullptr;
  }
  const symbol_info* symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
  }
  // The section holding ADDR in memory (with file contents), or NULL.
  const section_header* section_at(uint64_t addr) const {
    for (const section_header& s : sections_)
      if ((s.flags & 2) != 0 && s.type != 8 /* NOBITS */ && addr >= s.addr &&
          addr - s.addr < s.size)
        return &s;
    return nullptr;
  }
  // N bytes at memory address ADDR, in the file's byte order.
  bool read(uint64_t addr, unsigned n, uint64_t* v) const {
    const section_header* s = section_at(addr);
    if (s == nullptr || addr - s->addr + n > s->size) return false;
    const uint64_t at = s->offset + (addr - s->addr);
    if (at + n > bytes_.size()) return false;
    *v = get(at, n);
    return true;
  }

 private:
  uint64_t get(uint64_t at, unsigned n) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t b = bytes_[at + (big_ ? i : n - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
  std::string string_at(const section_header& s, uint64_t off) const {
    std::string r;
    for (uint64_t at = s.offset + off; at < bytes_.size() && at < s.offset + s.size && bytes_[at];
         ++at)
      r += static_cast<char>(bytes_[at]);
    return r;
  }

  std::vector<uint8_t> bytes_;
  bool big_ = false;
  bool ok_ = false;
  std::vector<section_header> sections_;
  std::map<std::string, symbol_info> symbols_;
};

// --- What llvm-readelf lists ----------------------------------------------------------------

struct listed_reloc {
  std::string section;  // ".rela.text"
  uint64_t offset = 0;
  std::string type;
  std::string symbol;  // empty for symbol 0
  uint64_t value = 0;  // the symbol's value as listed
  uint64_t addend = 0;
};

std::vector<listed_reloc> readelf_relocs(const std::string& path, std::string* err) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-r", "--wide", path});
  *err = r.err;
  std::vector<listed_reloc> out;
  const std::regex head(R"(^Relocation section '([^']+)')");
  const std::regex with_sym(
      R"(^([0-9a-f]+)\s+[0-9a-f]+\s+(R_PPC64_\w+)\s+([0-9a-f]+)\s+(\S+)\s+([+-])\s+([0-9a-f]+)\s*$)");
  const std::regex no_sym(R"(^([0-9a-f]+)\s+[0-9a-f]+\s+(R_PPC64_\w+)\s*(-?)([0-9a-f]*)\s*$)");
  const std::regex entry(R"(^([0-9a-f]{16})\s+([0-9a-f]{16})\s+Unknown(\s.*)$)");
  // Kinds llvm-readelf has no names for.
  const std::map<uint64_t, std::string> unnamed = {
      {29, "R_PPC64_PLT16_LO"},          {31, "R_PPC64_PLT16_HA"},
      {60, "R_PPC64_PLT16_LO_DS"},       {119, "R_PPC64_PLTSEQ"},
      {120, "R_PPC64_PLTCALL"},          {140, "R_PPC64_REL16_HIGHER34"},
      {141, "R_PPC64_REL16_HIGHERA34"},  {142, "R_PPC64_REL16_HIGHEST34"},
      {143, "R_PPC64_REL16_HIGHESTA34"}, {240, "R_PPC64_REL16_HIGH"},
      {241, "R_PPC64_REL16_HIGHA"},      {242, "R_PPC64_REL16_HIGHER"},
      {243, "R_PPC64_REL16_HIGHERA"},    {244, "R_PPC64_REL16_HIGHEST"},
      {245, "R_PPC64_REL16_HIGHESTA"}};
  std::string current;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      current = m[1].str();
      continue;
    }
    std::string named = line;
    if (std::regex_match(line, m, entry)) {
      const uint64_t type = std::stoull(m[2].str(), nullptr, 16) & 0xffffffff;
      const auto it = unnamed.find(type);
      if (it == unnamed.end()) {
        ADD_FAILURE() << "unknown relocation: " << line;
        continue;
      }
      named = m[1].str() + "  " + m[2].str() + " " + it->second + m[3].str();
    }
    listed_reloc l;
    l.section = current;
    const std::string& line_in = named;
    if (std::regex_match(line_in, m, with_sym)) {
      l.offset = std::stoull(m[1].str(), nullptr, 16);
      l.type = m[2].str();
      l.value = std::stoull(m[3].str(), nullptr, 16);
      l.symbol = m[4].str();
      l.addend = std::stoull(m[6].str(), nullptr, 16);
      if (m[5].str() == "-") l.addend = 0 - l.addend;
      out.push_back(l);
    } else if (std::regex_match(line_in, m, no_sym)) {
      l.offset = std::stoull(m[1].str(), nullptr, 16);
      l.type = m[2].str();
      l.addend = m[4].str().empty() ? 0 : std::stoull(m[4].str(), nullptr, 16);
      if (m[3].str() == "-") l.addend = 0 - l.addend;
      out.push_back(l);
    } else if (std::regex_search(line, std::regex(R"(^[0-9a-f]{16}\s)"))) {
      ADD_FAILURE() << "relocation line not understood: " << line;
    }
  }
  return out;
}

// --- Applying them again -----------------------------------------------------------------------

int64_t sext(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

uint64_t lo16(uint64_t v) { return v & 0xffff; }
uint64_t hi16(uint64_t v) { return (v >> 16) & 0xffff; }
uint64_t ha16(uint64_t v) { return ((v + 0x8000) >> 16) & 0xffff; }

class checker {
 public:
  checker(const elf_file& f, const std::vector<listed_reloc>& all) : f_(f) {
    for (const listed_reloc& r : all) {
      const section_header* s = f.section(r.section);
      // Only the relocations kept for the output's sections; the dynamic
      // ones are the loader's.
      if (s != nullptr && (s->flags & 2) == 0) emitted_.push_back(r);
      if (r.section == ".rela.plt" && r.type == "R_PPC64_JMP_SLOT") plt_slots_[r.offset] = r.symbol;
    }
    for (const section_header& sh : f.sections())
      if ((sh.flags & 0x400) != 0 /* SHF_TLS */) {
        tls_ = sh.addr;
        break;
      }
    if (const symbol_info* t = f.symbol(".TOC.")) {
      toc_ = t->value;
      have_toc_ = true;
    }
    for (const listed_reloc& r : emitted_) {
      uint64_t w = 0;
      if (r.type == "R_PPC64_TOC" && !have_toc_ && f.read(r.offset, 8, &w)) {
        toc_ = w;
        have_toc_ = true;
      }
    }
  }

  const std::vector<listed_reloc>& emitted() const { return emitted_; }

  // "" when R agrees with the bytes at its offset, else what differs.
  std::string check(const listed_reloc& r) const {
    const uint64_t s = r.value, a = r.addend, p = r.offset;
    const std::string& t = r.type;
    if (t == "R_PPC64_NONE" || t == "R_PPC64_TLS" || t == "R_PPC64_TLSGD" || t == "R_PPC64_TLSLD" ||
        t == "R_PPC64_ENTRY" || t == "R_PPC64_TOCSAVE" || t == "R_PPC64_PCREL_OPT")
      return "";
    uint64_t w = 0;
    if (t.rfind("R_PPC64_PLT16", 0) == 0 || t == "R_PPC64_PLTSEQ") {
      // The pieces of an inline PLT call the link made direct: removed.
      if (!f_.read(p & ~uint64_t{3}, 4, &w)) return "no bytes";
      return w == 0x60000000 ? "" : hex("inline PLT instruction kept", w);
    }
    if (t == "R_PPC64_ADDR64" || t == "R_PPC64_REL64" || t == "R_PPC64_RELATIVE" ||
        t == "R_PPC64_TOC") {
      if (!f_.read(p, 8, &w)) return "no bytes";
      uint64_t want = s + a;
      if (t == "R_PPC64_REL64") want -= p;
      if (t == "R_PPC64_RELATIVE") want = a;
      if (t == "R_PPC64_TOC") want = toc_;
      return w == want ? "" : hex("word", w) + hex(" want", want);
    }
    if (t == "R_PPC64_REL32" || t == "R_PPC64_ADDR32") {
      if (!f_.read(p, 4, &w)) return "no bytes";
      const uint64_t want = (s + a - (t == "R_PPC64_REL32" ? p : 0)) & 0xffffffff;
      return w == want ? "" : hex("word", w) + hex(" want", want);
    }
    if (t == "R_PPC64_REL24" || t == "R_PPC64_REL24_NOTOC" || t == "R_PPC64_REL14")
      return check_branch(r);
    if (t == "R_PPC64_PCREL34" || t == "R_PPC64_TPREL34" || t == "R_PPC64_DTPREL34") {
      // A prefixed instruction: 18 bits in the prefix word, 16 in the
      // instruction word after it.
      uint64_t prefix = 0, suffix = 0;
      if (!f_.read(p, 4, &prefix) || !f_.read(p + 4, 4, &suffix)) return "no bytes";
      const int64_t d34 = sext(((prefix & 0x3ffff) << 16) | (suffix & 0xffff), 34);
      uint64_t v = s + a - p;
      if (t != "R_PPC64_PCREL34") v = tls_value(r, t == "R_PPC64_TPREL34" ? 0x7000 : 0x8000);
      // The low 34 bits: in a stub's split address the high part is in
      // another instruction with its own record.
      return d34 == sext(v, 34) ? "" : hex("d34", d34) + hex(" want", v);
    }
    // 16-bit fields: the value, then its piece.
    if (!f_.read(p, 2, &w)) return "no bytes";
    uint64_t v = 0;
    std::string piece;
    static const std::regex field(R"(R_PPC64_(TOC16|ADDR16|REL16|TPREL16|DTPREL16)(?:_(\w+))?)");
    std::smatch m;
    if (!std::regex_match(t, m, field)) return "kind not checked here";
    const std::string base = m[1].str();
    piece = m[2].str();
    if (base == "TOC16") {
      if (!have_toc_) return "no TOC pointer";
      v = s + a - toc_;
    } else if (base == "ADDR16") {
      v = s + a;
    } else if (base == "REL16") {
      v = s + a - p;
    } else {
      v = tls_value(r, base == "TPREL16" ? 0x7000 : 0x8000);
    }
    uint64_t want = 0, mask = 0xffff;
    if (piece.empty() || piece == "LO") {
      want = lo16(v);
    } else if (piece == "HI") {
      want = hi16(v);
    } else if (piece == "HA") {
      want = ha16(v);
    } else if (piece == "DS" || piece == "LO_DS") {
      want = lo16(v) & 0xfffc;
      mask = 0xfffc;
    } else if (piece == "HIGH" || piece == "HIGHER" || piece == "HIGHEST") {
      want = (v >> (piece == "HIGH" ? 16 : piece == "HIGHER" ? 32 : 48)) & 0xffff;
    } else if (piece == "HIGHA" || piece == "HIGHERA" || piece == "HIGHESTA") {
      want = ((v + 0x8000) >> (piece == "HIGHA" ? 16 : piece == "HIGHERA" ? 32 : 48)) & 0xffff;
    } else if (piece == "HIGHER34" || piece == "HIGHEST34") {
      want = (v >> (piece == "HIGHER34" ? 34 : 50)) & 0xffff;
    } else if (piece == "HIGHERA34" || piece == "HIGHESTA34") {
      want = ((v + (uint64_t{1} << 33)) >> (piece == "HIGHERA34" ? 34 : 50)) & 0xffff;
    } else {
      return "piece " + piece + " not checked here";
    }
    if (piece.empty() || piece == "DS") {
      if (sext(v, 64) < -0x8000 || sext(v, 64) > 0x7fff) return hex("value out of range", v);
    }
    return (w & mask) == want ? "" : hex("field", w) + hex(" want", want);
  }

  // Every relocation checked; the kinds seen, for the caller's own checks.
  void check_all(std::map<std::string, int>* kinds) const {
    for (const listed_reloc& r : emitted_) {
      (*kinds)[r.type]++;
      const std::string why = check(r);
      EXPECT_EQ(why, "") << r.section << " " << hex("", r.offset) << " " << r.type << " "
                         << r.symbol << hex(" + ", r.addend);
    }
  }

 private:
  static std::string hex(const std::string& what, uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return what + " 0x" + buf;
  }

  // An offset from the thread pointer (BIAS 0x7000) or from the module's
  // TLS block (0x8000): a thread-local symbol's value is its offset in the
  // block, symbol 0 comes with an address.
  uint64_t tls_value(const listed_reloc& r, uint64_t bias) const {
    uint64_t v = r.value + r.addend - bias;
    if (r.symbol.empty()) v -= tls_;
    return v;
  }

  // Where a call to symbol NAME of value S + A lands: its local entry for
  // ELFv2, the code of its descriptor for ELFv1.
  std::vector<uint64_t> destinations(const std::string& name, uint64_t target) const {
    std::vector<uint64_t> d{target};
    const section_header* opd = f_.section(".opd");
    uint64_t code = 0;
    if (opd != nullptr && target >= opd->addr && target - opd->addr < opd->size &&
        f_.read(target, 8, &code))
      d = {code};
    if (const symbol_info* si = f_.symbol(name)) {
      const uint64_t lep = (uint64_t{1} << (si->other >> 5)) & ~uint64_t{3};
      if (lep != 0) d.push_back(target + lep);
    }
    return d;
  }

  static bool member(const std::vector<uint64_t>& v, uint64_t x) {
    for (uint64_t e : v)
      if (e == x) return true;
    return false;
  }

  std::string check_branch(const listed_reloc& r) const {
    uint64_t w = 0;
    if (!f_.read(r.offset, 4, &w)) return "no bytes";
    const bool b14 = r.type == "R_PPC64_REL14";
    const uint64_t field = w & (b14 ? 0xfffc : 0x3fffffc);
    const uint64_t dest = r.offset + static_cast<uint64_t>(sext(field, b14 ? 16 : 26));
    const std::vector<uint64_t> want = destinations(r.symbol, r.value + r.addend);
    if (member(want, dest)) return "";
    // Through a linkage stub: the stub's first relocations say where it goes.
    std::vector<const listed_reloc*> stub;
    for (const listed_reloc& e : emitted_)
      if (e.offset >= dest && e.offset < dest + 48) stub.push_back(&e);
    if (stub.empty()) return hex("branch to", dest) + ", which has no relocations";
    const listed_reloc& first = *stub.front();
    // A slot of .branch_lt or the PLT, loaded TOC- or pc-relative.
    auto through_slot = [&](uint64_t slot) -> std::string {
      if (plt_slots_.count(slot) != 0)
        return plt_slots_.at(slot) == r.symbol ? "" : hex("PLT slot", slot) + " of another symbol";
      uint64_t held = 0;
      if (!f_.read(slot, 8, &held)) return hex("stub slot", slot) + " unreadable";
      return member(want, held) ? "" : hex("stub slot holds", held);
    };
    if (first.type == "R_PPC64_REL24" || first.type == "R_PPC64_PCREL34") {
      if (first.symbol.empty() && first.type == "R_PPC64_PCREL34")
        return through_slot(first.addend);
      for (uint64_t x : destinations(first.symbol, first.value + first.addend))
        if (member(want, x)) return "";
      return hex("stub at", dest) + " goes elsewhere";
    }
    if (first.type.rfind("R_PPC64_TOC16", 0) == 0 && first.symbol.empty())
      return through_slot(first.addend);
    if (first.type.rfind("R_PPC64_REL16", 0) == 0 && !first.symbol.empty()) {
      // The pieces of the target's address relative to the stub (each
      // checked on its own); a final branch says exactly where.
      if (first.symbol != r.symbol) return hex("stub at", dest) + " computes " + first.symbol;
      for (const listed_reloc* e : stub)
        if (e->type == "R_PPC64_REL24" && e->symbol == r.symbol) {
          for (uint64_t x : destinations(e->symbol, e->value + e->addend))
            if (member(want, x)) return "";
          return hex("stub at", dest) + " branches elsewhere";
        }
      return "";
    }
    return hex("stub at", dest) + " starts with " + first.type;
  }

  const elf_file& f_;
  std::vector<listed_reloc> emitted_;
  std::map<uint64_t, std::string> plt_slots_;
  uint64_t toc_ = 0;
  bool have_toc_ = false;
  uint64_t tls_ = 0;  // the TLS segment's address
};

// --- Programs -----------------------------------------------------------------------------------

struct built {
  bool ok = false;
  std::vector<std::string> objects;  // start file first
};

built compile(const vktest::scratch_dir& dir, const target_abi& abi, const char* start,
              const std::vector<std::string>& sources) {
  built b;
  const std::string rt = vktest::fixture(std::string("link/rt/") + start);
  const std::string so = dir.file("start.o");
  vktest::run_result r = vktest::cc(abi, rt, so, {"-O2"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return b;
  b.objects.push_back(so);
  for (const std::string& src : sources) {
    const std::string obj = dir.file(src + ".o");
    std::vector<std::string> flags = {"-O2", "-fasynchronous-unwind-tables"};
    if (src == "tls.c") flags.push_back("-fPIC");
    r = vktest::cc(abi, vktest::fixture(kDir + src), obj, flags);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return b;
    b.objects.push_back(obj);
  }
  b.ok = true;
  return b;
}

struct program_case {
  const char* name;
  target_abi abi;
  const char* start;
  std::vector<std::string> sources;
};

std::vector<program_case> programs() {
  return {
      {"elfv2_be", vktest::abi_ppc64(), "start_elfv2_tls.c", {"main.c", "far.c", "tls.c"}},
      {"elfv2_le", vktest::abi_ppc64le(), "start_elfv2_tls.c", {"main.c", "far.c", "tls.c"}},
      {"elfv1", vktest::abi_ppc64_elfv1(), "start_elfv1.c", {"main.c", "far.c"}},
  };
}

void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }

class EmitRelocs : public testing::TestWithParam<program_case> {};

// The relocations of one linked program, checked against its bytes.
struct checked {
  std::map<std::string, int> kinds;
  std::vector<listed_reloc> emitted;
};

checked check_file(const std::string& path, const elf_file& f) {
  std::string readelf_err;
  const std::vector<listed_reloc> listed = readelf_relocs(path, &readelf_err);
  EXPECT_EQ(readelf_err, "");
  checker c(f, listed);
  checked out;
  c.check_all(&out.kinds);
  out.emitted = c.emitted();
  return out;
}

bool has_reloc(const checked& c, const std::string& section, const std::string& type,
               const std::string& symbol, uint64_t offset) {
  for (const listed_reloc& r : c.emitted)
    if (r.section == section && r.type == type && r.symbol == symbol && r.offset == offset)
      return true;
  return false;
}

// Far calls through long-branch and branch-table stubs, TOC and GOT
// accesses, TLS relaxation, a TOC restore and descriptors: every kept
// relocation agrees with the bytes, both spellings of the option give the
// same file, the code is laid out as without them, and the program runs.
// With .far near .text the calls are direct (and ELFv1 calls read
// descriptors of inputs whose relocations were already written out).
TEST_P(EmitRelocs, KeptRelocationsAgreeWithTheCode) {
  const program_case& pc = GetParam();
  const bool v1 = pc.abi.cflags.back() == "-mabi=elfv1";
  vktest::scratch_dir dir;
  built b = compile(dir, pc.abi, pc.start, pc.sources);
  ASSERT_TRUE(b.ok);
  for (const bool far : {true, false}) {
    SCOPED_TRACE(far ? "far" : "near");
    auto link_with = [&](const std::string& out, std::vector<std::string> extra) {
      std::vector<std::string> args = b.objects;
      if (far) args.push_back("--section-start=.far=0x11f00000");
      args.insert(args.end(), {"-o", out});
      args.insert(args.end(), extra.begin(), extra.end());
      return vktest::link(pc.abi, args);
    };
    const std::string tag = far ? "far" : "near";
    const std::string plain = dir.file("plain" + tag), kept = dir.file("kept" + tag),
                      q = dir.file("q" + tag);
    vktest::run_result l = link_with(plain, {});
    ASSERT_EQ(l.status, 0) << l.err;
    l = link_with(kept, {"--emit-relocs"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    l = link_with(q, {"-q"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(vktest::read_bytes(q), vktest::read_bytes(kept));

    elf_file f(kept);
    ASSERT_TRUE(f.ok());
    const checked c = check_file(kept, f);

    // The code is laid out as without kept relocations.
    elf_file g(plain);
    ASSERT_TRUE(g.ok());
    for (const char* name : {".text", ".far", ".data"}) {
      const section_header* a = f.section(name);
      const section_header* p = g.section(name);
      ASSERT_TRUE(a != nullptr && p != nullptr) << name;
      EXPECT_EQ(a->addr, p->addr) << name;
      EXPECT_EQ(a->size, p->size) << name;
    }

    // What the program asks for is there.
    std::map<std::string, int> kinds = c.kinds;
    EXPECT_GT(kinds["R_PPC64_REL24"], 3);
    EXPECT_GT(kinds["R_PPC64_ADDR64"], 1);
    EXPECT_GT(kinds["R_PPC64_TOC16_HA"], 1);
    EXPECT_GE(kinds["R_PPC64_REL32"], 3);  // .eh_frame, after its CIEs were merged
    ASSERT_NE(f.section(".rela.text"), nullptr);
    ASSERT_NE(f.section(".rela.far"), nullptr);
    if (far) {
      // The long-branch stub in front of .far calls back with its own
      // REL24; main's call goes through a branch-table stub whose
      // .branch_lt word keeps its RELATIVE record.
      EXPECT_TRUE(
          has_reloc(c, ".rela.far", "R_PPC64_REL24", "near_helper", f.section(".far")->addr));
      EXPECT_EQ(kinds["R_PPC64_RELATIVE"], 1);
      ASSERT_NE(f.section(".rela.branch_lt"), nullptr);
    } else {
      EXPECT_EQ(kinds["R_PPC64_RELATIVE"], 0);
    }
    if (v1) {
      EXPECT_GT(kinds["R_PPC64_TOC"], 2);  // one per descriptor
    } else {
      // TLS relaxed to local-exec; the GOT load became TOC-relative; the
      // conditional branch keeps its 14-bit relocation.
      EXPECT_GT(kinds["R_PPC64_TPREL16_HA"], 1);
      EXPECT_GT(kinds["R_PPC64_TPREL16_LO"], 1);
      EXPECT_EQ(kinds["R_PPC64_GOT16_HA"], 0);
      EXPECT_EQ(kinds["R_PPC64_GOT16_LO_DS"], 0);
      EXPECT_EQ(kinds["R_PPC64_REL14"], 1);
      // The call of r2_clobber: through a stub that names it, and the nop
      // after the call became the TOC restore.
      bool restored = false;
      for (const listed_reloc& r : c.emitted) {
        uint64_t next = 0;
        if (r.type == "R_PPC64_REL24" && r.symbol == "r2_clobber" && r.section == ".rela.text" &&
            f.read(r.offset + 4, 4, &next) && next == 0xe8410018)
          restored = true;
      }
      EXPECT_TRUE(restored);
    }

    if (vktest::can_run(pc.abi)) {
      for (const std::string& p : {plain, kept}) {
        vktest::run_result r = vktest::run_on(pc.abi, p);
        EXPECT_EQ(r.status, 30) << p << r.err;
        EXPECT_EQ(r.out, "start\n");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EmitRelocs, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<program_case>& i) {
                           return std::string(i.param.name);
                         });

// Power10 code (pc-relative, no TOC pointer of its own) calling far away
// and into TOC code: the stubs' address computations keep records of
// their pieces (pla/pld for Power10 stubs, the bcl sequence without them),
// named after the target, and TLS accesses are the prefixed forms.
struct power10_case {
  const char* name;
  target_abi abi;
  bool power10_stubs;
};

void PrintTo(const power10_case& c, std::ostream* os) { *os << c.name; }

class EmitRelocsPower10 : public testing::TestWithParam<power10_case> {};

TEST_P(EmitRelocsPower10, StubPiecesAgreeWithTheCode) {
  const power10_case& pc = GetParam();
  vktest::scratch_dir dir;
  built b;
  {
    const std::vector<std::string> p10 = {"-O2", "-mcpu=power10"};
    const std::string so = dir.file("start.o");
    vktest::run_result r =
        vktest::cc(pc.abi, vktest::fixture("link/rt/start_elfv2_tls.c"), so, p10);
    ASSERT_EQ(r.status, 0) << r.err;
    b.objects.push_back(so);
    for (const std::string src : {"main.c", "far.c", "tls.c", "huge.c"}) {
      std::vector<std::string> flags = p10;
      if (src == "tls.c") flags.push_back("-fPIC");
      if (src == "main.c") flags.push_back("-DVK_HUGE");
      const std::string obj = dir.file(src + ".o");
      r = vktest::cc(pc.abi, vktest::fixture(kDir + src), obj, flags);
      ASSERT_EQ(r.status, 0) << r.err;
      b.objects.push_back(obj);
    }
  }
  const std::string out = dir.file("prog");
  std::vector<std::string> args = b.objects;
  args.insert(args.end(), {"--section-start=.far=0x11f00000", "--section-start=.huge=0x310000000",
                           "--emit-relocs", "-o", out});
  if (!pc.power10_stubs) args.push_back("--no-power10-stubs");
  vktest::run_result l = vktest::link(pc.abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  elf_file f(out);
  ASSERT_TRUE(f.ok());
  checked c = check_file(out, f);
  EXPECT_GT(c.kinds["R_PPC64_REL24_NOTOC"], 3);
  EXPECT_GT(c.kinds["R_PPC64_TPREL34"], 1);
  // The stub in front of .far that reaches near_helper computes its
  // address into r12 (for the callee's global entry) and branches.
  const uint64_t far = f.section(".far")->addr;
  bool piece = false, branch = false;
  for (const listed_reloc& r : c.emitted) {
    if (r.section != ".rela.far" || r.offset < far || r.offset >= far + 48 ||
        r.symbol != "near_helper")
      continue;
    if (r.type == "R_PPC64_REL24")
      branch = true;
    else if (r.type == (pc.power10_stubs ? "R_PPC64_PCREL34" : "R_PPC64_REL16_HA") ||
             r.type == (pc.power10_stubs ? "R_PPC64_PCREL34" : "R_PPC64_REL16"))
      piece = true;
  }
  EXPECT_TRUE(piece);
  EXPECT_TRUE(branch);
  // The call 12 GB away: the medium Power10 form (li r11 with the high
  // part and a pla) or the long bcl form (li, sldi, oris, ori).
  if (pc.power10_stubs) {
    EXPECT_EQ(c.kinds["R_PPC64_REL16_HIGHERA34"], 1);
  } else {
    EXPECT_EQ(c.kinds["R_PPC64_REL16_HIGHER"], 1);
    EXPECT_EQ(c.kinds["R_PPC64_REL16_HIGH"] + c.kinds["R_PPC64_REL16_LO"] > 0, true);
  }

  if (vktest::can_run(pc.abi)) {
    vktest::run_result r = vktest::run_on(pc.abi, out, {"-cpu", "power10"});
    EXPECT_EQ(r.status, 30) << r.err;
    EXPECT_EQ(r.out, "start\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stubs, EmitRelocsPower10,
    testing::Values(power10_case{"le", vktest::abi_ppc64le(), true},
                    power10_case{"le_no_power10_stubs", vktest::abi_ppc64le(), false},
                    power10_case{"be", vktest::abi_ppc64(), true},
                    power10_case{"be_no_power10_stubs", vktest::abi_ppc64(), false}),
    [](const testing::TestParamInfo<power10_case>& i) { return std::string(i.param.name); });

// Calls into a shared library: the PLT call stub's loads name the PLT
// slot the loader fills, and .glink's first word keeps its REL64 record.
// Where the loader of the ABI is installed the program runs.
struct loader_case {
  const char* name;
  target_abi abi;
  const char* root;
  const char* loader;
};

void PrintTo(const loader_case& c, std::ostream* os) { *os << c.name; }

class EmitRelocsDynamic : public testing::TestWithParam<loader_case> {};

TEST_P(EmitRelocsDynamic, StubAndGlinkRecordsAgreeWithTheCode) {
  const loader_case& lc = GetParam();
  vktest::scratch_dir dir;
  const std::string lib_o = dir.file("lib.o"), lib = dir.file("libvkemit.so");
  vktest::run_result r =
      vktest::cc(lc.abi, vktest::fixture(kDir + "lib.c"), lib_o, {"-O2", "-fPIC"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::link(lc.abi,
                   {"-m", "elf64ppc", "-shared", "-soname", "libvkemit.so", "-o", lib, lib_o});
  ASSERT_EQ(r.status, 0) << r.err;
  const bool can_run = vktest::can_run(lc.abi) && !vktest::absent(std::string(lc.root) + lc.loader);
  // An executable, then a PIE (whose .branch_lt words, if any, would be
  // the loader's to relocate).
  for (const bool pie : {false, true}) {
    SCOPED_TRACE(pie ? "pie" : "exec");
    const std::string pic = pie ? "-fPIE" : "-fno-pic";
    const std::string start = vktest::start_object(dir, lc.abi, {pic});
    ASSERT_FALSE(start.empty());
    const std::string obj = dir.file("dyn.o");
    r = vktest::cc(lc.abi, vktest::fixture(kDir + "dyn.c"), obj, {"-O2", pic});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prog = dir.file(pie ? "pie" : "prog");
    std::vector<std::string> args = {
        "-m", "elf64ppc", "-dynamic-linker", lc.loader, "--emit-relocs", "-o", prog, start,
        obj,  lib};
    if (pie) args.push_back("-pie");
    r = vktest::link(lc.abi, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    elf_file f(prog);
    ASSERT_TRUE(f.ok());
    const checked c = check_file(prog, f);
    const symbol_info* glink = f.symbol("__glink_PLTresolve");
    ASSERT_NE(glink, nullptr);
    EXPECT_TRUE(has_reloc(c, ".rela.text", "R_PPC64_REL64", "", glink->value - 8));
    EXPECT_GE(c.kinds.count("R_PPC64_TOC16_HA") + c.kinds.count("R_PPC64_TOC16_DS"), 1u);
    bool call = false;
    for (const listed_reloc& l : c.emitted)
      if (l.type == "R_PPC64_REL24" && l.symbol == "lib_fn") call = true;
    EXPECT_TRUE(call);

    if (can_run) {
      vktest::run_result ran =
          vktest::run_on(lc.abi, prog, {"-L", lc.root, "-E", "LD_LIBRARY_PATH=" + dir.path()});
      EXPECT_EQ(ran.status, 42) << ran.err;
    }
  }
  if (!can_run) GTEST_SKIP() << lc.abi.qemu << " or the loader under " << lc.root << " missing";
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, EmitRelocsDynamic,
    testing::Values(loader_case{"le_elfv2", vktest::abi_ppc64le(), "/usr/powerpc64le-linux-gnu",
                                "/lib64/ld64.so.2"},
                    loader_case{"be_elfv1", vktest::abi_ppc64_elfv1(), "/usr/powerpc64-linux-gnu",
                                "/lib64/ld64.so.1"}),
    [](const testing::TestParamInfo<loader_case>& i) { return std::string(i.param.name); });

// With -r every relocation is kept anyway: -q adds nothing.
TEST(EmitRelocsRelocatable, QuietlyImpliedByRelocatable) {
  vktest::scratch_dir dir;
  const target_abi& abi = vktest::abi_ppc64();
  const std::string main_o = dir.file("main.o"), far_o = dir.file("far.o");
  ASSERT_EQ(vktest::cc(abi, vktest::fixture(kDir + "main.c"), main_o, {"-O2"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, vktest::fixture(kDir + "far.c"), far_o, {"-O2"}).status, 0);
  const std::string r_only = dir.file("r.o"), r_q = dir.file("rq.o");
  vktest::run_result l = vktest::link(abi, {"-r", "-o", r_only, main_o, far_o});
  ASSERT_EQ(l.status, 0) << l.err;
  l = vktest::link(abi, {"-r", "-q", "-o", r_q, main_o, far_o});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(vktest::read_bytes(r_q), vktest::read_bytes(r_only));
}

// An inline PLT sequence whose callee is in the program becomes a direct
// call: the kept PLTCALL is rewritten to the REL24 of the branch, the
// other pieces sit on the nops that replaced their instructions.
TEST(EmitRelocsInlinePlt, DirectCallKeepsABranchRelocation) {
  for (const target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    vktest::scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = dir.file("ip.o"), patched = dir.file("ipp.o");
    vktest::run_result r = vktest::cc(abi, vktest::fixture(kDir + "inline_plt.c"), obj, {"-O2"});
    ASSERT_EQ(r.status, 0) << r.err;
    vktest::elf_patch p = vktest::elf_patch::load(obj);
    const uint32_t types[] = {31 /* PLT16_HA */, 60 /* PLT16_LO_DS */, 119 /* PLTSEQ */,
                              120 /* PLTCALL */};
    for (unsigned i = 0; i < 4; ++i) p.set_reloc_type(".rela.text", 2 + i, types[i]);
    p.save(patched);
    const std::string prog = dir.file("prog");
    r = vktest::link(abi, {"--emit-relocs", "-o", prog, start, patched});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    elf_file f(prog);
    ASSERT_TRUE(f.ok());
    const checked c = check_file(prog, f);
    const symbol_info* call = f.symbol("ip_call");
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(has_reloc(c, ".rela.text", "R_PPC64_REL24", "ip_target", call->value + 0x24));
    EXPECT_EQ(c.kinds.count("R_PPC64_PLTCALL"), 0u);
    EXPECT_EQ(c.kinds.at("R_PPC64_PLTSEQ"), 1);
    if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, prog).status, 30);
    }
  }
}

// ELFv1 PLT call stubs of the FreeBSD emulation: the slot's code address,
// the static chain (unless --no-plt-static-chain) and the TOC pointer are
// loaded with one record each, also in the thread-safe form that ends in a
// branch to the slot's lazy entry.
TEST(EmitRelocsElfv1Plt, EveryLoadOfTheSlotHasItsRecord) {
  const target_abi& abi = vktest::abi_ppc64_elfv1();
  vktest::scratch_dir dir;
  const std::string lib_o = dir.file("lib.o"), lib = dir.file("libvkemit.so");
  vktest::run_result r = vktest::cc(abi, vktest::fixture(kDir + "lib.c"), lib_o, {"-O2", "-fPIC"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::link(abi, {"-shared", "-o", lib, lib_o});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string obj = dir.file("dyn.o");
  r = vktest::cc(abi, vktest::fixture(kDir + "dyn.c"), obj, {"-O2"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct variant {
    const char* flag;
    int loads;  // TOC16_DS records of the stub
  };
  for (const variant& v : {variant{"--plt-static-chain", 3}, variant{"--plt-thread-safe", 3},
                           variant{"--no-plt-static-chain", 2}}) {
    SCOPED_TRACE(v.flag);
    const std::string prog = dir.file(std::string("prog") + v.flag);
    r = vktest::link(abi, {"--emit-relocs", v.flag, "-o", prog, start, obj, lib});
    ASSERT_EQ(r.status, 0) << r.err;
    elf_file f(prog);
    ASSERT_TRUE(f.ok());
    checked c = check_file(prog, f);
    EXPECT_EQ(c.kinds["R_PPC64_TOC16_DS"], v.loads);
    EXPECT_EQ(c.kinds["R_PPC64_REL64"], 1);
  }
}

}  // namespace
