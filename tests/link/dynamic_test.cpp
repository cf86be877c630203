// Dynamic outputs and shared inputs through vk: -shared libraries with
// SONAME, version scripts, hidden and protected symbols; .dynamic, .dynsym,
// .dynstr, .hash and .gnu.hash read back from the file and checked against
// hash functions written here; -pie with the FreeBSD interpreter; programs
// linked against ld.lld libraries (DT_NEEDED, --as-needed, undefined
// symbols of libraries); the error cases.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/e2e.h"

namespace {

// --- A small ELF reader for the checks -------------------------------------------------------

struct elf_file {
  std::vector<uint8_t> b;
  // The constructor returns before setting these when the file is shorter than 52 bytes. The
  // section list is then empty, so find() gives nullptr and dynamic() and dynsyms() give empty
  // lists, which the tests report as failed expectations.
  bool is64 = true, big = true;
  struct section {
    std::string name;
    uint32_t type = 0;
    uint64_t addr = 0, offset = 0, size = 0, entsize = 0, flags = 0;
    uint32_t link = 0, info = 0;
  };
  std::vector<section> sections;

  // Reads n bytes (at most 8) at a file offset in the file's own byte order. The bytes 01 02 give
  // 0x0102 in a big-endian file and 0x0201 in a little-endian one. A read that runs past the end
  // gives 0, which a caller cannot tell from a stored zero.
  uint64_t get(uint64_t off, unsigned n) const {
    uint64_t v = 0;
    if (off + n > b.size()) return 0;
    for (unsigned i = 0; i < n; i++)
      v = big ? (v << 8) | b[off + i] : v | (uint64_t{b[off + i]} << (8 * i));
    return v;
  }
  // Reads a field as wide as the file's class, such as either half of a .dynamic entry: 8 bytes in
  // a 64-bit file, 4 in a 32-bit one.
  uint64_t word(uint64_t off) const { return get(off, is64 ? 8 : 4); }

  // A 32-bit ELF header takes 52 bytes, so past this check the class and byte-order bytes exist.
  // They have to be set before the first get(), which reads by them. A longer file with cut-off
  // headers is not rejected here; get() returns zeros for what is missing.
  explicit elf_file(const std::string& path) : b(vktest::read_bytes(path)) {
    if (b.size() < 52) return;
    is64 = b[4] == 2;
    big = b[5] == 2;
    const uint64_t shoff = is64 ? get(0x28, 8) : get(0x20, 4);
    const unsigned shentsize = static_cast<unsigned>(get(is64 ? 0x3a : 0x2e, 2));
    const unsigned shnum = static_cast<unsigned>(get(is64 ? 0x3c : 0x30, 2));
    const unsigned shstrndx = static_cast<unsigned>(get(is64 ? 0x3e : 0x32, 2));
    for (unsigned i = 0; i < shnum; i++) {
      const uint64_t h = shoff + uint64_t{i} * shentsize;
      section s;
      // The name cannot be looked up yet, because the header of the section-name table may come
      // later in the loop. The offset stays in info after construction, and the header's own
      // sh_info is never read.
      s.info = static_cast<uint32_t>(get(h, 4));  // name offset for now
      s.type = static_cast<uint32_t>(get(h + 4, 4));
      if (is64) {
        s.flags = get(h + 8, 8);
        s.addr = get(h + 16, 8);
        s.offset = get(h + 24, 8);
        s.size = get(h + 32, 8);
        s.link = static_cast<uint32_t>(get(h + 40, 4));
        // The jump from 40 to 56 passes over sh_info and sh_addralign, which none of the checks
        // use; the 32-bit branch jumps from 24 to 36 for the same reason.
        s.entsize = get(h + 56, 8);
      } else {
        s.flags = get(h + 8, 4);
        s.addr = get(h + 12, 4);
        s.offset = get(h + 16, 4);
        s.size = get(h + 20, 4);
        s.link = static_cast<uint32_t>(get(h + 24, 4));
        s.entsize = get(h + 36, 4);
      }
      sections.push_back(s);
    }
    // With all headers read, each parked offset turns into a name: a name table at 0x1000 and an
    // offset of 0x1b mean the string at 0x101b. If shstrndx is out of range, the names stay empty
    // and find() matches no real name.
    for (auto& s : sections) {
      if (shstrndx < sections.size()) s.name = str(sections[shstrndx].offset + s.info);
    }
  }
  // Stops at the first NUL or at the end of the file, not at the end of the string table the
  // offset came from.
  std::string str(uint64_t off) const {
    std::string r;
    while (off < b.size() && b[off] != 0) r += static_cast<char>(b[off++]);
    return r;
  }
  // Returns the first section of that name, or nullptr. The pointer goes into sections, so it must
  // not outlive this elf_file.
  const section* find(const std::string& name) const {
    for (const auto& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  // The .dynamic entries in order.
  std::vector<std::pair<int64_t, uint64_t>> dynamic() const {
    std::vector<std::pair<int64_t, uint64_t>> out;
    const section* d = find(".dynamic");
    if (d == nullptr) return out;
    const unsigned e = is64 ? 16 : 8;
    // Each entry is a tag and a value of half its size, so 8 + 8 bytes in a 64-bit file. The loop
    // goes by the section size and does not stop at the first DT_NULL, so the terminator and any
    // spare entries are in the result; the spare-tag test counts on that. An incomplete last entry
    // is dropped.
    for (uint64_t off = 0; off + e <= d->size; off += e)
      out.emplace_back(static_cast<int64_t>(word(d->offset + off)),
                       word(d->offset + off + e / 2));
    return out;
  }
  struct dynsym {
    std::string name;
    uint64_t value;
    // An shndx of 0 marks an undefined symbol, and the low two bits of other hold the visibility.
    unsigned bind, type, other, shndx;
  };
  // The null symbol at index 0 is kept, so an index into the result is also the index in .dynsym.
  // The hash table checks need this, since buckets and chains hold such indices, and the size
  // checks count one entry more than there are names.
  std::vector<dynsym> dynsyms() const {
    std::vector<dynsym> out;
    const section* s = find(".dynsym");
    const section* str_sec = find(".dynstr");
    if (s == nullptr || str_sec == nullptr) return out;
    const unsigned e = is64 ? 24 : 16;
    for (uint64_t off = 0; off + e <= s->size; off += e) {
      const uint64_t p = s->offset + off;
      dynsym d;
      d.name = str(str_sec->offset + get(p, 4));
      // The two classes order their fields differently: a 64-bit entry has info, other and shndx
      // ahead of the value, a 32-bit one has them after value and size.
      const unsigned info = static_cast<unsigned>(is64 ? get(p + 4, 1) : get(p + 12, 1));
      d.other = static_cast<unsigned>(is64 ? get(p + 5, 1) : get(p + 13, 1));
      d.shndx = static_cast<unsigned>(is64 ? get(p + 6, 2) : get(p + 14, 2));
      d.value = is64 ? get(p + 8, 8) : get(p + 4, 4);
      // The info byte packs both numbers: 0x12 is binding 1 (global) and type 2 (function).
      d.bind = info >> 4;
      d.type = info & 15;
      out.push_back(d);
    }
    return out;
  }
};

// The two symbol hashes, written here from their definitions.
uint32_t sysv_hash(const std::string& name) {
  uint32_t h = 0;
  // Going through unsigned char keeps bytes from 0x80 up positive; with a signed char they would
  // be sign-extended and change the hash. For "ab" the steps are 0x61, then 0x610 + 0x62 = 0x672.
  for (unsigned char c : name) {
    h = (h << 4) + c;
    const uint32_t g = h & 0xf0000000u;
    // Bits 28 to 31 are folded into bits 4 to 7 and then cleared, so h stays below 2^28 after each
    // byte and the next shift by four loses nothing.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}
uint32_t gnu_hash(const std::string& name) {
  uint32_t h = 5381;
  // Wraps modulo 2^32 by unsigned arithmetic. The name "a" gives 5381 * 33 + 97 = 177670.
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

// Every defined dynamic symbol is found through .hash and through
// .gnu.hash (bloom filter, bucket, chain) the way a loader looks it up.
void expect_hash_tables_find_every_symbol(const elf_file& f) {
  const auto syms = f.dynsyms();
  if (const elf_file::section* h = f.find(".hash")) {
    const uint64_t nbucket = f.get(h->offset, 4), nchain = f.get(h->offset + 4, 4);
    // The chain array has one word for each entry of .dynsym, the null symbol included, so the two
    // counts must agree.
    EXPECT_EQ(nchain, syms.size());
    for (size_t i = 1; i < syms.size(); i++) {
      SCOPED_TRACE(".hash " + syms[i].name);
      // The bucket words follow the two header words. With 3 buckets and a hash of 7 the bucket is
      // 1, read at byte 12 of the section; it holds the index of the first symbol to try.
      uint64_t k = f.get(h->offset + 8 + 4 * (sysv_hash(syms[i].name) % nbucket), 4);
      int steps = 0;
      // The word at nbucket + k names the symbol after k, and 0 ends the chain. A symbol that is
      // not on its chain thus leaves k at 0 and fails the comparison below. The step limit turns a
      // chain that loops into a failure instead of a hang.
      while (k != 0 && k != i && steps++ < 100000)
        k = f.get(h->offset + 8 + 4 * (nbucket + k), 4);
      EXPECT_EQ(k, i);
    }
  }
  if (const elf_file::section* g = f.find(".gnu.hash")) {
    const uint64_t nb = f.get(g->offset, 4), symoff = f.get(g->offset + 4, 4);
    const uint64_t maskwords = f.get(g->offset + 8, 4), shift2 = f.get(g->offset + 12, 4);
    const unsigned wbits = f.is64 ? 64 : 32, wbytes = wbits / 8;
    const uint64_t bloom = g->offset + 16, buckets = bloom + maskwords * wbytes;
    const uint64_t chains = buckets + 4 * nb;
    // The parts must fill the section exactly: 16 header bytes, the bloom words, the buckets, and
    // one chain word for each symbol from symoff on. In a 64-bit file with 1 bloom word, 1 bucket
    // and 3 hashed symbols that is 16 + 8 + 4 + 12 = 40.
    EXPECT_EQ(g->size, 16 + maskwords * wbytes + 4 * nb + 4 * (syms.size() - symoff));
    for (size_t i = 1; i < syms.size(); i++) {
      if (syms[i].shndx == 0) {
        // The table covers the indices from symoff to the end without gaps, so undefined symbols
        // have to be sorted in front of the defined ones.
        EXPECT_LT(i, symoff) << syms[i].name << ": undefined symbols are not hashed";
        continue;
      }
      SCOPED_TRACE(".gnu.hash " + syms[i].name);
      ASSERT_GE(i, symoff);
      const uint32_t hv = gnu_hash(syms[i].name);
      // Two bits of one bloom word stand for a name. With 64-bit words, a hash of 130 selects word
      // 2 (modulo maskwords) and bit 2; the second bit comes from the hash shifted right by
      // shift2. If either were clear, a loader would conclude that the library lacks the symbol
      // and never look at the buckets.
      const uint64_t w = f.get(bloom + wbytes * ((hv / wbits) % maskwords), wbytes);
      EXPECT_TRUE((w >> (hv % wbits)) & 1);
      EXPECT_TRUE((w >> ((hv >> shift2) % wbits)) & 1);
      uint64_t k = f.get(buckets + 4 * (hv % nb), 4);
      // An empty bucket holds 0, and k - symoff below would wrap around for an index under symoff,
      // so the test stops here.
      ASSERT_GE(k, symoff);
      bool found = false;
      // Unlike in .hash, the symbols of a bucket lie side by side in .dynsym, so the walk just
      // counts k up. The bound by syms.size() stops a chain whose end mark is missing.
      for (int steps = 0; steps < 100000 && k < syms.size(); steps++, k++) {
        const uint64_t c = f.get(chains + 4 * (k - symoff), 4);
        // The low bit of a chain word marks the end of the chain, not a bit of the hash, so it is
        // forced on in both sides: a hash of 0x1234 is stored as 0x1234 within a chain and as
        // 0x1235 at its end. The comparison comes before the break because the last word also
        // belongs to a symbol.
        if ((c | 1) == (hv | 1) && k == i) found = true;
        if (c & 1) break;
      }
      EXPECT_TRUE(found);
    }
  }
}

// Typed as int64_t to match the tags that dynamic() returns, so they serve directly as keys of the
// map from tags().
constexpr int64_t DT_NEEDED = 1, DT_HASH = 4, DT_INIT = 12, DT_FINI = 13, DT_SONAME = 14,
                  DT_RPATH = 15, DT_BIND_NOW = 24, DT_RUNPATH = 29, DT_FLAGS = 30,
                  DT_GNU_HASH = 0x6ffffef5, DT_VERSYM = 0x6ffffff0, DT_FLAGS_1 = 0x6ffffffb,
                  DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd, DT_VERNEED = 0x6ffffffe;

// Groups the values by tag, in file order within a tag. count() on the result is 0 or 1 and tells
// only whether a tag occurs; repeats show in the size of the vector. Indexing a tag that is
// missing inserts an empty vector, so ask count() first or compare the whole vector.
std::map<int64_t, std::vector<uint64_t>> tags(const elf_file& f) {
  std::map<int64_t, std::vector<uint64_t>> m;
  for (const auto& [t, v] : f.dynamic()) m[t].push_back(v);
  return m;
}

// Values of tags such as DT_SONAME, DT_NEEDED and DT_RUNPATH are offsets into .dynstr, not into
// the file, so the section's own offset is added.
std::string dynstr_at(const elf_file& f, uint64_t off) {
  const elf_file::section* s = f.find(".dynstr");
  return s != nullptr ? f.str(s->offset + off) : "";
}

// llvm-readelf reads the whole file without a warning.
void expect_readelf_clean(const std::string& path) {
  auto r = vktest::run({"llvm-readelf", "-a", "-V", "--dyn-syms", path});
  EXPECT_EQ(r.status, 0);
  // Warnings go to the error stream and need not change the exit status, so the empty stream is
  // the stricter half of this check.
  EXPECT_EQ(r.err, "") << path;
}

class Dynamic : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests may assume that both
  // tools exist.
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "llvm tools not found";
  }
  std::string assemble(const vktest::target_abi& abi, const std::string& out,
                       const std::string& text) {
    auto r = vktest::assemble(abi.triple, text, dir.file(out));
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string. A failed assembly is therefore only recorded here, and the caller still gets the
    // path and goes on to its link.
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  // GoogleTest builds a new fixture object for each test, so tests can reuse short file names
  // without meeting each other's output. Within one test, names need the ABI or case in them if
  // the files are to stay apart.
  vktest::scratch_dir dir;
};

// Holds one symbol of each kind that the export rules treat differently: default, protected and
// hidden globals, and local_var, which has no .globl and is local from the start.
constexpr const char* kDataLib =
    ".globl pub_var, prot_var, hid_var, v1_var, v2_var, pub_fn\n"
    ".protected prot_var\n.hidden hid_var\n"
    ".type pub_var,@object\n.type prot_var,@object\n.type v1_var,@object\n"
    ".type v2_var,@object\n.type hid_var,@object\n.type pub_fn,@function\n"
    ".text\npub_fn: blr\n"
    ".data\n.p2align 3\n"
    "pub_var: .quad 1\n.size pub_var, 8\n"
    "prot_var: .quad 2\n.size prot_var, 8\n"
    "hid_var: .quad 3\n.size hid_var, 8\n"
    "v1_var: .quad 4\n.size v1_var, 8\n"
    "v2_var: .quad 5\n.size v2_var, 8\n"
    "local_var: .quad 6\n";

// Shared libraries with a version script of two versions and local: *,
// for each hash style ("zunt" is the .gnu.hash style) and both byte orders.
TEST_F(Dynamic, SharedLibraryTablesVersionsAndHashes) {
  // V2 lists hid_var as global although the object marks it hidden. It must still be missing from
  // .dynsym, so the test also shows that visibility wins over the script.
  vktest::write_file(dir.file("v.map"),
                     "V1 { global: v1_var; local: *; };\n"
                     "V2 { global: pub_var; prot_var; v2_var; pub_fn; hid_var; } V1;\n");
  struct style_case {
    const char* style;
    bool sysv, gnu;
  };
  const style_case styles[] = {{"sysv", true, false}, {"zunt", false, true}, {"both", true, true}};
  for (const vktest::target_abi& abi : vktest::abis64()) {
    const std::string obj = assemble(abi, std::string(abi.name) + ".o", kDataLib);
    for (const style_case& st : styles) {
      SCOPED_TRACE(std::string(abi.name) + " " + st.style);
      const std::string out = dir.file(std::string("libd_") + abi.name + st.style + ".so");
      // The inputs stay the same for each style; only the hash tables and their tags may differ
      // between the outputs.
      auto r = vktest::link(abi, {"-shared", "-soname", "libd.so.1", "--version-script",
                                  dir.file("v.map"), std::string("--hash-style=") + st.style,
                                  obj, "-o", out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_readelf_clean(out);
      elf_file f(out);
      auto t = tags(f);
      // Stops the test if the tag is missing, since the next line takes the first element of its
      // vector.
      ASSERT_EQ(t.count(DT_SONAME), 1u);
      EXPECT_EQ(dynstr_at(f, t[DT_SONAME][0]), "libd.so.1");
      EXPECT_EQ(t.count(DT_HASH), st.sysv ? 1u : 0u);
      EXPECT_EQ(t.count(DT_GNU_HASH), st.gnu ? 1u : 0u);
      EXPECT_EQ(f.find(".hash") != nullptr, st.sysv);
      EXPECT_EQ(f.find(".gnu.hash") != nullptr, st.gnu);
      // Three definitions: the base one, which stands for the library itself, then V1 and V2.
      EXPECT_EQ(t[DT_VERDEFNUM], std::vector<uint64_t>{3});
      EXPECT_EQ(t.count(DT_VERSYM), 1u);
      EXPECT_EQ(t.count(DT_INIT), 0u) << "no _init: no DT_INIT";
      EXPECT_EQ(t.count(DT_FINI), 0u);
      // .dynamic ends with DT_NULL.
      ASSERT_FALSE(f.dynamic().empty());
      EXPECT_EQ(f.dynamic().back().first, 0);
      // Exported: the default-visibility and protected globals of the
      // script and the version symbols; hidden and local ones are not.
      std::set<std::string> names;
      for (const auto& s : f.dynsyms())
        if (!s.name.empty()) names.insert(s.name);
      EXPECT_EQ(names, (std::set<std::string>{"V1", "V2", "pub_var", "prot_var", "v1_var",
                                              "v2_var", "pub_fn"}));
      for (const auto& s : f.dynsyms()) {
        if (s.name == "prot_var") {
          // The value 3 is protected visibility. It has to survive into .dynsym, where other
          // modules read it.
          EXPECT_EQ(s.other & 3, 3u);
        }
      }
      expect_hash_tables_find_every_symbol(f);
      // The versions as llvm-readelf sees them.
      auto v = vktest::run({"llvm-readelf", "--dyn-syms", out});
      // A double @ marks the default version of a definition, the one that a later link against
      // this library binds to.
      EXPECT_NE(v.out.find("v1_var@@V1"), std::string::npos) << v.out;
      EXPECT_NE(v.out.find("pub_var@@V2"), std::string::npos);
      // V2 names V1 as its parent.
      auto vd = vktest::run({"llvm-readelf", "-V", out});
      // The count of 2 covers the version's own name and its one parent.
      EXPECT_NE(vd.out.find("Cnt: 2  Name: V2"), std::string::npos) << vd.out;
      EXPECT_NE(vd.out.find("Parent 1: V1"), std::string::npos);
    }
  }
}

// Many symbols: bucket counts, bloom words and chains stay consistent.
TEST_F(Dynamic, HashTablesOfManySymbols) {
  std::string text = ".data\n";
  // Each symbol is a defined global of default visibility, and no version script is given, so all
  // 300 are exported.
  for (int i = 0; i < 300; i++) text += ".globl s" + std::to_string(i) + "\ns" + std::to_string(i) + ": .long " + std::to_string(i) + "\n";
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string obj = assemble(abi, std::string("many_") + abi.name + ".o", text);
    for (const char* opt : {"-O0", "-O1"}) {
      const std::string out = dir.file(std::string("libm_") + abi.name + opt + ".so");
      auto r = vktest::link(abi, {"-shared", opt, "--hash-style=both", obj, "-o", out});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_readelf_clean(out);
      elf_file f(out);
      // The 300 symbols and the null entry at index 0.
      EXPECT_EQ(f.dynsyms().size(), 301u);
      expect_hash_tables_find_every_symbol(f);
    }
  }
}

// Hidden globals of a library become locals of .symtab (more of them than
// the first pass holds back at a time), each once and at its own address,
// and relocations kept by --emit-relocs name them by their final index.
TEST_F(Dynamic, HiddenGlobalsBecomeLocalsInOrder) {
  constexpr int n = 11;
  std::string text = ".data\n";
  for (int i = 0; i < n; i++) {
    const std::string h = "hid" + std::to_string(i), g = "pub" + std::to_string(i);
    // Hidden and public symbols alternate, 8 bytes each, so neighbouring hidden ones are 16 bytes
    // apart. The address check further down relies on this layout.
    text += ".globl " + h + ", " + g + "\n.hidden " + h + "\n" + h + ": .quad " +
            std::to_string(i) + "\n" + g + ": .quad 0\n";
  }
  text += ".section .data.refs,\"aw\"\n";
  // One pointer to each hidden symbol, in rising order. These relocations are what --emit-relocs
  // keeps, and the last loop of the test expects them in the same order.
  for (int i = 0; i < n; i++) text += ".quad hid" + std::to_string(i) + "\n";
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string obj = assemble(abi, std::string("hid_") + abi.name + ".o", text);
    const std::string out = dir.file(std::string("libhid_") + abi.name + ".so");
    auto r = vktest::link(abi, {"-shared", "--emit-relocs", obj, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_readelf_clean(out);
    auto syms = vktest::run({"llvm-readelf", "--syms", "--wide", out});
    ASSERT_EQ(syms.status, 0);
    // The listing can also contain .dynsym, where the public names appear a second time. Reading
    // from this heading on keeps an earlier .dynsym dump from being counted as duplicates.
    const size_t at = syms.out.find("Symbol table '.symtab'");
    ASSERT_NE(at, std::string::npos) << syms.out;
    // Name -> (binding, value), from the lines of .symtab.
    std::map<std::string, std::pair<std::string, uint64_t>> seen;
    std::istringstream lines(syms.out.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream w(line);
      std::string num, value, size, type, bind, vis, ndx, name;
      // Lines with fewer than eight words are passed over, such as blank lines and symbols without
      // a name.
      if (!(w >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
      // The column heading also has eight words and its first one, "Num:", ends in a colon, so the
      // test for a leading digit is what rejects it.
      if (num.size() < 2 || num.back() != ':' || !isdigit(static_cast<unsigned char>(num[0])))
        continue;
      EXPECT_EQ(seen.count(name), 0u) << name;
      seen[name] = {bind, std::stoull(value, nullptr, 16)};
    }
    for (int i = 0; i < n; i++) {
      const std::string h = "hid" + std::to_string(i), g = "pub" + std::to_string(i);
      ASSERT_EQ(seen.count(h), 1u) << h;
      EXPECT_EQ(seen[h].first, "LOCAL") << h;
      // With the 16-byte spacing, hid3 must lie 48 bytes above hid0. A local written under another
      // symbol's value would fail here even if its name and binding were right.
      EXPECT_EQ(seen[h].second, seen["hid0"].second + 16u * i) << h;
      EXPECT_EQ(seen[g].first, "GLOBAL") << g;
    }
    auto rel = vktest::run({"llvm-readelf", "-r", "--wide", out});
    ASSERT_EQ(rel.status, 0);
    // The closing quote is part of the search text, so a section whose name merely starts with
    // .rela.data does not match.
    const size_t refs = rel.out.find("'.rela.data'");
    ASSERT_NE(refs, std::string::npos) << rel.out;
    std::string tail = rel.out.substr(refs);
    size_t from = 0;
    for (int i = 0; i < n; i++) {
      // The spaces on both sides keep hid1 from matching hid10. Each search starts behind the
      // previous match, so the names must come in the order of the pointers; a relocation with a
      // stale symbol index would show another name and break the sequence.
      const size_t k = tail.find(" hid" + std::to_string(i) + " ", from);
      ASSERT_NE(k, std::string::npos) << "hid" << i << "\n" << tail;
      from = k + 1;
    }
  }
}

// Names of one to twelve bytes, of plain and of high bytes: the SysV hash
// folds its top bits from the sixth byte of a name of high bytes on, from
// the seventh of a plain one.
TEST_F(Dynamic, HashTablesOfNamesOfEveryLength) {
  std::string text = ".data\n";
  int count = 0;
  // Six bytes of 0xff bring the SysV hash to 0x10ffffef, whose top bits get folded. Six of 'a'
  // reach only 0x6777771, and the seventh gives 0x67777771, so the lengths up to 12 cover names on
  // both sides of the fold.
  for (const char c : {'a', '~', '\x80', '\xff'}) {
    for (size_t n = 1; n <= 12; n++) {
      // The quotes let the assembler accept ~ and the high bytes in a symbol name.
      const std::string name = "\"" + std::string(n, c) + "\"";
      text += ".globl " + name + "\n" + name + ": .long " + std::to_string(count++) + "\n";
    }
  }
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string obj = assemble(abi, std::string("lengths_") + abi.name + ".o", text);
    const std::string out = dir.file(std::string("libl_") + abi.name + ".so");
    auto r = vktest::link(abi, {"-shared", "--hash-style=both", obj, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    elf_file f(out);
    // Four characters in twelve lengths make 48 names, and the null entry makes 49.
    EXPECT_EQ(f.dynsyms().size(), static_cast<size_t>(count) + 1);
    expect_hash_tables_find_every_symbol(f);
  }
}

// Tags from options: -z now, new and old DT tags, run paths, the FreeBSD
// interpreter of a PIE and DT_FLAGS_1's PIE bit.
TEST_F(Dynamic, TagsFromOptions) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string obj = assemble(abi, "t.o", kDataLib);
  struct tag_case {
    const char* label;
    std::vector<std::string> flags;
    std::vector<std::pair<int64_t, uint64_t>> want;  // tag, value (~0: any)
    // Tags that must not appear at all, which catches a link that writes both the old and the new
    // form.
    std::vector<int64_t> absent;
  };
  // Marks values that depend on the layout of the string table and so cannot be written down here.
  // For the two run path tags, the string behind the offset is compared instead.
  const uint64_t any = ~uint64_t{0};
  // The position of a case numbers its output file, and the interpreter check at the end of the
  // test opens t_4.out. The PIE therefore has to stay the fifth entry, or that name has to change
  // with it.
  const tag_case cases[] = {
      {"now old tags", {"-shared", "-z", "now", "--disable-new-dtags"}, {{DT_BIND_NOW, 0}}, {DT_FLAGS}},
      {"now new tags", {"-shared", "-z", "now", "--enable-new-dtags"}, {{DT_FLAGS, 8}}, {DT_BIND_NOW}},
      {"runpath", {"-shared", "--enable-new-dtags", "-rpath", "/opt/lib"}, {{DT_RUNPATH, any}}, {DT_RPATH}},
      {"rpath", {"-shared", "--disable-new-dtags", "-rpath", "/opt/lib"}, {{DT_RPATH, any}}, {DT_RUNPATH}},
      {"pie", {"-pie"}, {{DT_FLAGS_1, 0x08000000}}, {DT_SONAME, DT_INIT, DT_FINI}},
  };
  for (const tag_case& c : cases) {
    SCOPED_TRACE(c.label);
    // The subtraction gives the index of the case. It works because c is a reference into the
    // array; a copy would have an unrelated address.
    const std::string out = dir.file(std::string("t_") + std::to_string(&c - cases) + ".out");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {obj, "-o", out});
    auto r = vktest::link(abi, args);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_readelf_clean(out);
    elf_file f(out);
    auto t = tags(f);
    for (const auto& [tag, value] : c.want) {
      ASSERT_EQ(t.count(tag), 1u) << tag;
      if (value != any) {
        EXPECT_EQ(t[tag][0], value);
      }
      if (tag == DT_RUNPATH || tag == DT_RPATH) {
        EXPECT_EQ(dynstr_at(f, t[tag][0]), "/opt/lib");
      }
    }
    for (int64_t tag : c.absent) EXPECT_EQ(t.count(tag), 0u) << tag;
  }
  // -z relro: the read-only-after-relocation segment holds .dynamic.
  auto rr = vktest::link(abi, {"-shared", "-z", "relro", obj, "-o", dir.file("relro.so")});
  ASSERT_EQ(rr.status, 0) << rr.err;
  auto ph = vktest::run({"llvm-readelf", "-l", "-S", dir.file("relro.so")});
  EXPECT_NE(ph.out.find("GNU_RELRO"), std::string::npos) << ph.out;
  // The counterpart of the link above: the same search must now find nothing, which shows that the
  // segment follows the option.
  auto rn = vktest::link(abi, {"-shared", "-z", "norelro", obj, "-o", dir.file("norelro.so")});
  ASSERT_EQ(rn.status, 0) << rn.err;
  EXPECT_EQ(vktest::run({"llvm-readelf", "-l", dir.file("norelro.so")}).out.find("GNU_RELRO"),
            std::string::npos);
  // The PIE names FreeBSD's loader.
  elf_file pie(dir.file("t_4.out"));
  const elf_file::section* interp = pie.find(".interp");
  ASSERT_NE(interp, nullptr);
  EXPECT_EQ(pie.str(interp->offset), "/usr/libexec/ld-elf.so.1");
}

// DT_INIT and DT_FINI point at _init and _fini when an object defines
// them, and are left out when none does (a zero would be jumped to).
TEST_F(Dynamic, InitAndFiniEntries) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  // The _init function is a single 4-byte instruction, so _fini has a different address and
  // exchanged tags would fail the comparisons below.
  const std::string with = assemble(abi, "i.o",
                                    ".globl _init, _fini\n.type _init,@function\n"
                                    ".type _fini,@function\n.text\n_init: blr\n_fini: nop\nblr\n");
  for (const char* kind : {"-pie", "-shared"}) {
    SCOPED_TRACE(kind);
    auto r = vktest::link(abi, {kind, with, "-o", dir.file("w")});
    ASSERT_EQ(r.status, 0) << r.err;
    elf_file w(dir.file("w"));
    auto t = tags(w);
    ASSERT_EQ(t.count(DT_INIT), 1u);
    ASSERT_EQ(t.count(DT_FINI), 1u);
    auto nm = vktest::run({"llvm-nm", dir.file("w")});
    char want[64];
    // Formats the tag's value the way llvm-nm prints a 64-bit address, 16 hex digits with leading
    // zeros, so one text search checks the address, the global text type and the name together.
    snprintf(want, sizeof want, "%016llx T _init", static_cast<unsigned long long>(t[DT_INIT][0]));
    EXPECT_NE(nm.out.find(want), std::string::npos) << nm.out;
    snprintf(want, sizeof want, "%016llx T _fini", static_cast<unsigned long long>(t[DT_FINI][0]));
    EXPECT_NE(nm.out.find(want), std::string::npos) << nm.out;
  }
  // A PIE that only refers to _init (weakly, so the link goes on) gets no
  // DT_INIT of value 0.
  const std::string weak = assemble(abi, "wk.o", ".weak _init\n.globl g\n.text\ng: blr\n");
  // The link must succeed for the check to mean anything: _init is then present as a reference but
  // has no definition that DT_INIT could point at.
  auto r = vktest::link(abi, {"-pie", weak, "-o", dir.file("p")});
  ASSERT_EQ(r.status, 0) << r.err;
  elf_file p(dir.file("p"));
  EXPECT_EQ(tags(p).count(DT_INIT), 0u);
}

// Spare tags: every DT_NULL asked for is there; a negative count is
// refused with a message and no output.
TEST_F(Dynamic, SpareDynamicTags) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string obj = assemble(abi, "s.o", kDataLib);
  auto r = vktest::link(abi, {"-shared", "--spare-dynamic-tags=4", obj, "-o", dir.file("s.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  elf_file f(dir.file("s.so"));
  auto d = f.dynamic();
  // Four spare entries and the terminator itself make five. The check also keeps d.size() - 5
  // below from wrapping around, as the type is unsigned.
  ASSERT_GE(d.size(), 5u);
  for (size_t i = d.size() - 5; i < d.size(); i++) EXPECT_EQ(d[i].first, 0) << i;
  r = vktest::link(abi, {"-shared", "--spare-dynamic-tags=-1", obj, "-o", dir.file("n.so")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  // The refusal must come without leaving a file; n.so is a name of its own, so the successful
  // link above cannot disturb this check.
  EXPECT_TRUE(vktest::absent(dir.file("n.so")));
}

// --export-dynamic and --dynamic-list decide what a PIE exports; a
// shared library exports what the command line's scripts define.
TEST_F(Dynamic, ExportsOfAPie) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string obj = assemble(abi, "e.o", ".globl keep_a, keep_b\n.data\nkeep_a: .long 1\nkeep_b: .long 2\n");
  vktest::write_file(dir.file("dl"), "{ keep_b; };\n");
  struct export_case {
    std::vector<std::string> flags;
    std::set<std::string> names;
  };
  // Without options this PIE exports nothing, so the first case expects no names. The dynamic list
  // names only keep_b, and keep_a must stay out although it is just as global.
  const export_case cases[] = {
      {{}, {}},
      // The script's own symbols go with the objects'.
      {{"--export-dynamic"}, {"keep_a", "keep_b", "__bss_start", "_edata", "_end"}},
      {{"--dynamic-list", dir.file("dl")}, {"keep_b"}},
  };
  for (const export_case& c : cases) {
    const std::string out = dir.file("e" + std::to_string(&c - cases));
    std::vector<std::string> args = {"-pie"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {obj, "-o", out});
    auto r = vktest::link(abi, args);
    ASSERT_EQ(r.status, 0) << r.err;
    elf_file f(out);
    std::set<std::string> names;
    for (const auto& s : f.dynsyms())
      if (!s.name.empty()) names.insert(s.name);
    EXPECT_EQ(names, c.names) << (c.flags.empty() ? "" : c.flags[0]);
  }
  auto r = vktest::link(abi, {"-shared", "--defsym=script_sym=0x10", obj, "-o", dir.file("d.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  bool found = false;
  // The elf_file is a temporary, but dynsyms() returns a vector with its own copies of the names,
  // so the loop does not depend on the file object. A binding of 1 is global.
  for (const auto& s : elf_file(dir.file("d.so")).dynsyms())
    if (s.name == "script_sym") found = s.value == 0x10 && s.bind == 1;
  EXPECT_TRUE(found);
}

// --- Programs against ld.lld libraries ------------------------------------------------------

class AgainstLibraries : public Dynamic {
 protected:
  void SetUp() override {
    // A skip inside the base SetUp returns only from that function, so the check for ld.lld still
    // runs. The test is skipped if either of them asks for it.
    Dynamic::SetUp();
    if (!vktest::have_program("ld.lld")) GTEST_SKIP() << "ld.lld not found";
  }
  // The extra arguments follow the object, so a library path among them is linked in and recorded
  // as needed under its SONAME. As in assemble(), a failure is only recorded and the path is
  // returned anyway.
  std::string lld_shared(const std::string& obj, const std::string& out,
                         const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ld.lld", "-shared", obj, "-o", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = vktest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Keeps the order and any repeats of the entries, so comparing with a whole vector also catches
  // a library that is listed twice.
  static std::vector<std::string> needed(const elf_file& f) {
    std::vector<std::string> out;
    for (const auto& [tag, value] : f.dynamic())
      if (tag == DT_NEEDED) out.push_back(dynstr_at(f, value));
    return out;
  }
};

constexpr const char* kVersionedLib =
    ".globl lf, lv, other_fn\n.type lf,@function\n.type other_fn,@function\n.type lv,@object\n"
    "lf: blr\nother_fn: blr\n.data\nlv: .quad 1\n.size lv, 8\n";

// DT_NEEDED, versioned references and --as-needed, for both byte orders.
TEST_F(AgainstLibraries, NeededEntriesVersionsAndAsNeeded) {
  vktest::write_file(dir.file("l.map"), "LIBV_1 { global: lf; lv; };\nLIBV_2 { global: other_fn; } LIBV_1;\n");
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const std::string n = abi.name;
    const std::string lib = lld_shared(assemble(abi, n + "l.o", kVersionedLib), dir.file(n + "libl.so"),
                                       {"-soname", "libl.so.1", "--version-script", dir.file("l.map")});
    // Declares lf without calling it. The undefined symbol in the object's symbol table is the
    // only use of the library, and it has to suffice for DT_NEEDED and for the version record.
    const std::string uses = assemble(abi, n + "uses.o", ".globl _start, lf\n.type lf,@function\n_start: blr\n");
    const std::string plain = assemble(abi, n + "plain.o", ".globl _start\n_start: blr\n");
    struct needed_case {
      const char* label;
      std::string obj;
      bool as_needed;
      bool want_needed;
    };
    const needed_case cases[] = {
        {"used", uses, false, true},
        {"unused", plain, false, true},
        {"as-needed used", uses, true, true},
        {"as-needed unused", plain, true, false},
    };
    for (const needed_case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string out = dir.file(n + "p" + std::to_string(&c - cases));
      std::vector<std::string> args = {c.obj};
      // The option acts on the libraries that come after it on the command line, so it has to be
      // pushed before lib.
      if (c.as_needed) args.push_back("--as-needed");
      args.insert(args.end(), {lib, "-o", out});
      auto r = vktest::link(abi, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_readelf_clean(out);
      elf_file f(out);
      EXPECT_EQ(needed(f), c.want_needed ? std::vector<std::string>{"libl.so.1"}
                                         : std::vector<std::string>{});
      if (c.obj == uses) {
        // lf is needed at version LIBV_1 of libl.so.1.
        auto v = vktest::run({"llvm-readelf", "-V", "--dyn-syms", out});
        // A reference is printed with a single @, so a definition, shown as lf@@LIBV_1, would not
        // match.
        EXPECT_NE(v.out.find("lf@LIBV_1"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("File: libl.so.1  Cnt: 1"), std::string::npos) << v.out;
        // Version indices 0 and 1 are reserved for local and unversioned global symbols, so the
        // first version that is needed gets 2.
        EXPECT_NE(v.out.find("Name: LIBV_1  Flags: none  Version: 2"), std::string::npos);
      }
    }
  }
}

// A library's DT_NEEDED library is found through -rpath-link, through the
// run-time loader's hints file under the sysroot, or not at all (a
// warning, and the library's undefined symbol is an error).
TEST_F(AgainstLibraries, NeededLibrariesOfLibrariesAreSearched) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::run({"mkdir", "-p", dir.file("dep"), dir.file("root/libs"), dir.file("root/var/run")});
  lld_shared(assemble(abi, "dep.o", ".globl dep_fn\n.type dep_fn,@function\ndep_fn: blr\n"),
             dir.file("dep/libdep.so.2"), {"-soname", "libdep.so.2"});
  // The copy under root/libs is the one that the hints file leads to, while the one in dep serves
  // -rpath-link. No link of the program names either of them.
  vktest::run({"cp", dir.file("dep/libdep.so.2"), dir.file("root/libs/libdep.so.2")});
  // This library calls dep_fn and records libdep.so.2 by SONAME only, so vk has to search for the
  // file itself before it can tell whether dep_fn is defined.
  const std::string top = lld_shared(
      assemble(abi, "top.o", ".globl top_fn, dep_fn\n.type top_fn,@function\ntop_fn: bl dep_fn\nnop\n"),
      dir.file("libtop.so"), {"-soname", "libtop.so", dir.file("dep/libdep.so.2")});
  const std::string prog = assemble(abi, "m.o", ".globl _start, top_fn\n.type top_fn,@function\n_start: blr\n");
  // A hints file (little-endian header) naming /libs.
  std::vector<uint8_t> hints(128, 0);
  const std::string dirs = "/libs";
  // Stores the value byte by byte, lowest first, so the file has the same contents on a host of
  // either byte order.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) hints[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x746e6845);
  put(4, 1);
  // The strings begin at byte 128, right behind the fixed header, where the insert below appends
  // them. They take 6 bytes with the NUL. The directory list starts at 0 within them and is 5
  // characters long.
  put(8, 128);
  put(12, static_cast<uint32_t>(dirs.size() + 1));
  put(16, 0);
  put(20, static_cast<uint32_t>(dirs.size()));
  hints.insert(hints.end(), dirs.begin(), dirs.end());
  hints.push_back(0);
  vktest::write_bytes(dir.file("root/var/run/ld-elf.so.hints"), hints);

  auto r = vktest::link(abi, {prog, top, "-rpath-link", dir.file("dep"), "-o", dir.file("a")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The hints file says /libs, and the sysroot is put in front, so the library is found in
  // root/libs. The verbose link that follows confirms the path, which the exit status alone would
  // not show.
  r = vktest::link(abi, {"--sysroot=" + dir.file("root"), prog, top, "-o", dir.file("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = vktest::link(abi, {"--verbose", "--sysroot=" + dir.file("root"), prog, top, "-o", dir.file("b2")});
  EXPECT_NE(r.out.find("found libdep.so.2 at " + dir.file("root") + "/libs/libdep.so.2"),
            std::string::npos)
      << r.out;
  // Neither a search path nor a sysroot is given now. The exact text is compared because the order
  // matters as well: first the warning that explains the cause, then the error that follows from
  // it.
  r = vktest::link(abi, {prog, top, "-o", dir.file("c")});
  EXPECT_EQ(r.status, 1);
  const std::string vk = vktest::vk_path();
  EXPECT_EQ(r.err, vk + ": warning: libdep.so.2, needed by " + top +
                       ", not found (try using -rpath or -rpath-link)\n" + vk + ": " + top +
                       ": undefined reference to `dep_fn'\n");
  EXPECT_TRUE(vktest::absent(dir.file("c")));
  // Only the library the program names gets a DT_NEEDED entry.
  elf_file a(dir.file("a"));
  // The search for libdep.so.2 serves to resolve the symbols of libtop.so. It must not turn the
  // indirect library into a direct need of the program.
  EXPECT_EQ(needed(a), std::vector<std::string>{"libtop.so"});

  // The requesting library's own run path, with $ORIGIN.
  vktest::run({"mkdir", "-p", dir.file("o/lib"), dir.file("o/dep")});
  vktest::run({"cp", dir.file("dep/libdep.so.2"), dir.file("o/dep/libdep.so.2")});
  // Links the same object again, now with a run path of its own. $ORIGIN stands for the directory
  // of the requesting library, so from o/lib the path leads to o/dep. The expected message keeps
  // the "/../" because the path is printed as it was joined.
  const std::string otop = lld_shared(dir.file("top.o"), dir.file("o/lib/libtop.so"),
                                      {"-soname", "libtop.so", dir.file("dep/libdep.so.2"),
                                       "-rpath", "$ORIGIN/../dep"});
  r = vktest::link(abi, {"--verbose", prog, otop, "-o", dir.file("d")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found libdep.so.2 at " + dir.file("o/lib") + "/../dep/libdep.so.2"),
            std::string::npos)
      << r.out;
}

// A needed library whose name differs from one already in the link only
// after ".so." may conflict with it.
TEST_F(AgainstLibraries, NeededLibraryOfAnotherVersionWarns) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::run({"mkdir", "-p", dir.file("old")});
  const std::string c_obj = assemble(abi, "c.o", ".globl cf\n.type cf,@function\ncf: blr\n");
  const std::string libc7 = lld_shared(c_obj, dir.file("libc.so.7"), {"-soname", "libc.so.7"});
  lld_shared(c_obj, dir.file("old/libc.so.6"), {"-soname", "libc.so.6"});
  const std::string user = lld_shared(
      assemble(abi, "u.o", ".globl uf\n.type uf,@function\nuf: blr\n"), dir.file("libuser.so"),
      {"-soname", "libuser.so", dir.file("old/libc.so.6")});
  const std::string prog = assemble(abi, "m.o", ".globl _start\n_start: blr\n");
  // The -rpath-link option makes sure libc.so.6 is found, so the warning can only be about the
  // conflict with libc.so.7, which has the same name up to ".so.". It is a warning only, and the
  // link must still succeed.
  auto r = vktest::link(abi, {prog, libc7, user, "-rpath-link", dir.file("old"), "-o", dir.file("p")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, vktest::vk_path() + ": warning: libc.so.6, needed by " + user +
                       ", may conflict with libc.so.7\n");
}

// Undefined symbols: those of a library in an executable are errors
// unless --allow-shlib-undefined; a -shared link refuses its own under
// --no-undefined and -z defs.
TEST_F(AgainstLibraries, UndefinedSymbols) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  // Naming missing_sym in .globl without defining it leaves an undefined symbol in libu.so. The
  // program itself never mentions it, so the error below is about the library alone.
  const std::string lib = lld_shared(
      assemble(abi, "u.o", ".globl uf, missing_sym\n.type uf,@function\nuf: blr\n"),
      dir.file("libu.so"), {"-soname", "libu.so"});
  const std::string prog = assemble(abi, "m.o", ".globl _start\n_start: blr\n");
  const std::string vk = vktest::vk_path();
  auto r = vktest::link(abi, {prog, lib, "-o", dir.file("a")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vk + ": " + lib + ": undefined reference to `missing_sym'\n");
  EXPECT_TRUE(vktest::absent(dir.file("a")));
  r = vktest::link(abi, {prog, lib, "--allow-shlib-undefined", "-o", dir.file("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Here the undefined symbol belongs to the link's own input, through a relocation in .data, so a
  // shared output has to refuse it under either option.
  const std::string obj = assemble(abi, "s.o", ".globl sf\nsf: blr\n.data\n.quad missing_sym\n");
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"--no-undefined"}, std::vector<std::string>{"-z", "defs"}}) {
    std::vector<std::string> args = {"-shared"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {obj, "-o", dir.file("s.so")});
    r = vktest::link(abi, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("undefined reference to `missing_sym'"), std::string::npos) << r.err;
    EXPECT_TRUE(vktest::absent(dir.file("s.so")));
  }
}

// Packed relative relocations need TORVA_ABI_DT_RELR of the libc library
// when the program already needs a TORVA_2.x version of it.
TEST_F(AgainstLibraries, RelrVersionNeedOfLibc) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string obj =
      assemble(abi, "c.o", ".globl cfn\n.type cfn,@function\ncfn: blr\n");
  const std::string prog =
      assemble(abi, "m.o", ".globl _start, cfn\n.type cfn,@function\n_start: blr\n");
  struct relr_case {
    const char* version;
    const char* pack;
    bool added;
  };
  // Only the first case meets both conditions. The second has the version but no packing, the
  // third has packing but a version of another family, and neither may gain the extra version
  // need.
  const relr_case cases[] = {
      {"TORVA_2.0", "pack-relative-relocs", true},
      {"TORVA_2.0", "nopack-relative-relocs", false},
      {"FBSD_1.0", "pack-relative-relocs", false},
  };
  for (const relr_case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.pack);
    // Each case gets its own directory because the library has to be called libc.so.7 every time.
    const std::string n = std::to_string(&c - cases);
    vktest::run({"mkdir", "-p", dir.file(n)});
    vktest::write_file(dir.file(n + "/c.map"), std::string(c.version) + " { global: cfn; };\n");
    const std::string libc = lld_shared(obj, dir.file(n + "/libc.so.7"),
                                        {"-soname", "libc.so.7", "--version-script", dir.file(n + "/c.map")});
    auto r = vktest::link(abi, {"-pie", "-z", c.pack, prog, libc, "-o", dir.file(n + "/p")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = vktest::run({"llvm-readelf", "-V", dir.file(n + "/p")});
    // Comparing the two truth values covers both directions: the name has to be there when
    // expected and missing when not.
    EXPECT_EQ(v.out.find("Name: TORVA_ABI_DT_RELR") != std::string::npos, c.added) << v.out;
    EXPECT_NE(v.out.find(std::string("Name: ") + c.version), std::string::npos);
  }
}

// A PIE without an interpreter carries its dynamic sections and runs as it
// is (its code needs no relocation), in both byte orders.
TEST_F(Dynamic, PieWithoutInterpreterRuns) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    // A directory for each ABI, so the objects of one byte order cannot be picked up in the build
    // of the other.
    vktest::scratch_dir d;
    const char* main_c =
        "#include \"vkrt.h\"\nstatic int twice(int v) { return 2 * v; }\n"
        "int main(void) { vk_puts(\"pie\\n\"); return twice(21); }\n";
    vktest::program_result r = vktest::build_and_run(d, abi, {{"main.c", main_c}}, {"-fPIE"},
                                                     {"-pie", "--no-dynamic-linker"});
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err, "");
    elf_file f(r.program);
    EXPECT_EQ(f.find(".interp"), nullptr);
    auto t = tags(f);
    // Comparing the whole vector requires exactly one DT_FLAGS_1 entry with no other bit set.
    EXPECT_EQ(t[DT_FLAGS_1], std::vector<uint64_t>{0x08000000});
    expect_readelf_clean(r.program);
    // Placed after the checks on the file, so a machine that cannot run this ABI still tests the
    // contents of the output.
    if (!vktest::can_run(abi)) continue;
    // The status is twice(21), so the program must have reached main and returned through the
    // startup code.
    EXPECT_EQ(r.ran.status, 42) << r.ran.err;
    EXPECT_EQ(r.ran.out, "pie\n");
  }
}

// --- Under a real run-time loader ----------------------------------------------------------

// Little-endian ELFv2 programs (freestanding, no calls into the library)
// linked against a vk-made library, run by the loader of
// libc6-ppc64el-cross: it reads .dynamic, the hash tables and the version
// records of both, and refuses a library without the version the program
// needs.
TEST_F(Dynamic, LittleEndianProgramsRunUnderTheLoader) {
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  const std::string sysroot = "/usr/powerpc64le-linux-gnu";
  if (!vktest::can_run(abi) || vktest::absent(sysroot + "/lib/ld64.so.2"))
    GTEST_SKIP() << "qemu-ppc64le or the ppc64el loader missing";
  // The elf64ppc emulation's scripts are files of the build.
  const std::string scripts = std::string(VK_BINARY_DIR) + "/vkscripts/elf64ppc.";
  vktest::run({"mkdir", "-p", dir.file("good"), dir.file("bad")});
  vktest::write_file(dir.file("v.map"),
                     "V1 { global: v1_var; local: *; };\n"
                     "V2 { global: pub_var; prot_var; v2_var; pub_fn; } V1;\n");
  // The library made from this script has the same SONAME but no V2, and pub_var falls under
  // local: *. The loader will find the file and has to reject it for the version.
  vktest::write_file(dir.file("v1.map"), "V1 { global: v1_var; local: *; };\n");
  const std::string lib_obj = assemble(abi, "d.o", kDataLib);
  for (const auto& [where, map] : {std::pair<std::string, std::string>{"good", "v.map"},
                                   std::pair<std::string, std::string>{"bad", "v1.map"}}) {
    auto r = vktest::link(abi, {"-m", "elf64ppc", "-shared", "-T", scripts + "xs", "-soname",
                                "libd.so.1", "--version-script", dir.file(map),
                                "--hash-style=both", lib_obj, "-o",
                                dir.file(where + "/libd.so.1")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string start = vktest::start_object(dir, abi);
  // An empty path means that the startup object could not be built, and the links below would then
  // fail for an unrelated reason.
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("main.c"),
                     "#include \"vkrt.h\"\nint main(void) { vk_puts(\"dyn ok\\n\"); return 7; }\n");
  auto c = vktest::cc(abi, dir.file("main.c"), dir.file("main.o"));
  ASSERT_EQ(c.status, 0) << c.err;
  // References without relocations: the program needs V1 and V2.
  const std::string refs = assemble(abi, "refs.o", ".globl v1_var, pub_var\n");
  for (const char* kind : {"-no-pie", "-pie"}) {
    SCOPED_TRACE(kind);
    const std::string prog = dir.file(std::string("prog") + kind);
    // The second character tells the kinds apart, 'p' in -pie and 'n' in -no-pie, and picks the
    // linker script for each.
    auto r = vktest::link(abi, {"-m", "elf64ppc", kind, "-T", scripts + (kind[1] == 'p' ? "xd" : "x"),
                                "-dynamic-linker", "/lib64/ld64.so.2", start, dir.file("main.o"),
                                refs, dir.file("good/libd.so.1"), "-o", prog});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_readelf_clean(prog);
    // The -L option makes qemu look for the interpreter path under the sysroot, and -E sets the
    // library path for the program alone. Between the two runs only that path changes, so a
    // different outcome is due to the library.
    auto run = vktest::run_on(abi, prog, {"-L", sysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("good")});
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.out, "dyn ok\n");
    run = vktest::run_on(abi, prog, {"-L", sysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("bad")});
    EXPECT_NE(run.status, 7);
    // A status other than 7 could have many causes; the message shows that the loader read the
    // version records and stopped at V2.
    EXPECT_NE(run.err.find("version `V2' not found"), std::string::npos) << run.err;
  }
}

}  // namespace
