// Symbol tables, relocations, groups, versions and hashes of ELF files made
// by clang, llvm-mc and ld.lld, checked against llvm-nm and llvm-readelf.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

using vktest::run;

// An independent formulation of the SysV hash (the published form with the
// high nibble folded back) and of the DT_GNU_HASH function (64-bit modulo).
uint32_t model_sysv(const std::string& s) {
  // Masking to 32 bits drops the carry that adding a character can cause. The top nibble g is then
  // folded into bits 4 to 7 and cleared, so h stays below 2^28 between characters. Reading the
  // characters as unsigned matters for bytes from 0x80 up, which would otherwise be subtracted.
  uint64_t h = 0;
  for (unsigned char c : s) {
    h = ((h << 4) + c) & 0xffffffffu;
    uint64_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return static_cast<uint32_t>(h);
}
uint32_t model_gnu(const std::string& s) {
  // Each step multiplies by 33 and adds the character, keeping the low 32 bits. The empty name
  // gives the starting 5381, and "a" gives 5381 * 33 + 97 = 177670, the two values the hash test
  // spells out. The product of a 32-bit value and 33 fits in 64 bits, so nothing is lost before
  // the modulo.
  uint64_t h = 5381;
  for (unsigned char c : s) h = (h * 33 + c) % (uint64_t{1} << 32);
  return static_cast<uint32_t>(h);
}

// The inline store of the plain forms against the ELF layouts written out
// byte by byte: st_name, st_info, st_other, st_shndx, st_value, st_size for
// 64 bits; st_name, st_value, st_size, st_info, st_other, st_shndx for 32.
// An index of the reserved range keeps its low 16 bits.
TEST(ElfSymbolStore, PlainFormsLayTheFieldsOut) {
  // The length of want is also the size of the entry in that form: 24 bytes for 64 bits, 16 for
  // 32.
  struct form_case {
    elf_plain_sym_form form;
    std::vector<uint8_t> want;
  };
  // The bytes within each wide field differ, so a swapped, shifted or misplaced byte shows up in
  // the comparison. The value and size are wider than 32 bits: the 32-bit forms must keep only
  // their low halves, 0x15161718 and 0x25262728.
  Elf_Internal_Sym sym{};
  sym.st_name = 0x01020304;
  sym.st_info = 0x12;
  sym.st_other = 0x03;
  sym.st_shndx = 0xfffffff1;  // SHN_ABS as kept inside
  sym.st_value = 0x1112131415161718;
  sym.st_size = 0x2122232425262728;
  const form_case cases[] = {
      {elf_plain_sym_form::be64, {0x01, 0x02, 0x03, 0x04, 0x12, 0x03, 0xff, 0xf1,
                                  0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                  0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
      {elf_plain_sym_form::le64, {0x04, 0x03, 0x02, 0x01, 0x12, 0x03, 0xf1, 0xff,
                                  0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                  0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}},
      {elf_plain_sym_form::be32, {0x01, 0x02, 0x03, 0x04, 0x15, 0x16, 0x17, 0x18,
                                  0x25, 0x26, 0x27, 0x28, 0x12, 0x03, 0xff, 0xf1}},
      {elf_plain_sym_form::le32, {0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15,
                                  0x28, 0x27, 0x26, 0x25, 0x12, 0x03, 0xf1, 0xff}},
  };
  for (const form_case& c : cases) {
    // Four spare bytes of 0xee follow the entry and must survive the store.
    std::vector<uint8_t> got(c.want.size() + 4, 0xee);
    kam_elf_plain_sym_out(c.form, &sym, got.data());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.want.size()), c.want)
        << static_cast<int>(c.form);
    // Nothing past the entry is written.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + c.want.size(), got.end()),
              std::vector<uint8_t>(4, 0xee));
  }
}

TEST(ElfHash, SysvAndGnuAgreeWithModel) {
  EXPECT_EQ(kam_elf_sysv_hash_value(""), 0u);
  EXPECT_EQ(kam_elf_gnu_hash_value(""), 5381u);
  EXPECT_EQ(kam_elf_sysv_hash_value("a"), 0x61u);
  EXPECT_EQ(kam_elf_gnu_hash_value("a"), 177670u);
  // The long name pushes bits out of the top of both hashes, and the name of high bytes tells
  // unsigned from signed characters.
  std::vector<std::string> names = {"printf", "_ZN3foo3barEv", "__libc_start_main",
                                    "a_very_long_symbol_name_that_overflows_the_hash_many_times",
                                    "\xff\xfe\x80", "FBSD_1.0", "main"};
  for (int i = 0; i < 200; ++i) names.push_back("sym_" + std::to_string(i * 7919));
  for (const auto& n : names) {
    EXPECT_EQ(kam_elf_sysv_hash_value(n.c_str()), model_sysv(n)) << n;
    EXPECT_EQ(kam_elf_gnu_hash_value(n.c_str()), model_gnu(n)) << n;
  }
}

// Opens a file and recognises it as an object, or leaves abfd null when either step fails, so each
// test checks abfd before using it. It owns the handle and closes it on destruction; it must not
// be copied, since both copies would close the same handle.
struct opened {
  kam* abfd = nullptr;
  explicit opened(const std::string& path, const char* target = nullptr) {
    abfd = kam_open_for_reading(path.c_str(), target);
    // A handle that opened but was not recognised is closed here, because the destructor sees only
    // null afterwards.
    if (abfd && !kam_recognize_format(abfd, kam_kind_object)) {
      kam_close_after_done(abfd);
      abfd = nullptr;
    }
  }
  ~opened() {
    if (abfd) kam_close_after_done(abfd);
  }
};

// A whole table read at once (the vectorised loop where the host has it)
// against the same symbols read one at a time, in both byte orders: every
// field, for symbols of the reserved indexes among the others and a run
// long enough for the loop's body to repeat.
TEST(ElfSymbolRead, TableAgreesWithOneAtATime) {
  // Covers the cases where a field needs care: an absolute symbol whose value fills all 64 bits, a
  // common symbol with its alignment in st_value, and three visibilities that make st_other
  // nonzero.
  std::string text =
      ".set big_abs, 0x1122334455667788\n.globl big_abs\n"
      ".comm shared_buf, 0x123456, 64\n"
      ".weak weak_ref\n.globl strong_ref\n"
      ".protected prot\n.hidden hid\n.internal inner\n"
      ".data\n.globl prot, hid, inner\n";
  // Two quads make the 16 bytes given as the size. They also refer to weak_ref and strong_ref,
  // which are defined nowhere and so enter the table as undefined symbols.
  for (const char* n : {"prot", "hid", "inner"})
    text += std::string(n) + ":\n  .quad weak_ref\n  .quad strong_ref\n  .size " + n + ", 16\n";
  text += ".text\n";
  // Functions of one, two or three nops in turn, so sizes run 4, 8, 12 and neighbouring entries
  // differ; a loop that mixed up adjacent symbols would not go unnoticed.
  for (int i = 0; i < 40; i++) {
    char n[16];
    snprintf(n, sizeof n, "f%d", i);
    char line[128];
    snprintf(line, sizeof line, ".globl %s\n.type %s,@function\n%s:\n", n, n, n);
    text += line;
    for (int k = 0; k <= i % 3; k++) text += "  nop\n";
    snprintf(line, sizeof line, "  .size %s, .-%s\n", n, n);
    text += line;
  }
  for (const char* triple : {"powerpc64-unknown-freebsd", "powerpc64le-unknown-freebsd"}) {
    SCOPED_TRACE(triple);
    vktest::scratch_dir dir;
    const std::string obj = dir.file("s.o");
    auto ar = vktest::assemble(triple, text, obj);
    ASSERT_EQ(ar.status, 0) << ar.err;
    opened f(obj);
    ASSERT_NE(f.abfd, nullptr) << kam_error_text(kam_current_error());
    Elf_Internal_Shdr* hdr = &elf_object_of(f.abfd)->symtab_hdr;
    // An ELF64 symbol entry is 24 bytes. The count includes the null symbol at index 0.
    const uint64_t count = hdr->sh_size / 24;
    // Forty functions, seven other named symbols and the null entry make at least 48.
    ASSERT_GT(count, 45u);
    // Reads count - 1 symbols starting at index 1, so symbol i of the file is table[i - 1]. No
    // buffers are passed in, and the table returned is released with free below.
    Elf_Internal_Sym* table = kam_elf_get_elf_syms(f.abfd, hdr, count - 1, 1, nullptr, nullptr,
                                                   nullptr);
    ASSERT_NE(table, nullptr);
    // The raw file bytes feed the reader of single symbols, so both readers start from the same
    // entries on disk.
    const std::vector<uint8_t> bytes = vktest::read_bytes(obj);
    // These record that the special kinds really turned up; without them the loop could pass on
    // ordinary symbols alone.
    bool saw_abs = false, saw_common = false, saw_other = false;
    for (uint64_t i = 1; i < count; i++) {
      Elf_Internal_Sym one{};
      ASSERT_TRUE(kam_elf64_swap_symbol_in(f.abfd, &bytes[hdr->sh_offset + i * 24], nullptr, &one));
      const Elf_Internal_Sym& got = table[i - 1];
      EXPECT_EQ(got.st_value, one.st_value) << i;
      EXPECT_EQ(got.st_size, one.st_size) << i;
      EXPECT_EQ(got.st_name, one.st_name) << i;
      EXPECT_EQ(got.st_info, one.st_info) << i;
      EXPECT_EQ(got.st_other, one.st_other) << i;
      EXPECT_EQ(got.st_target_internal, 0) << i;
      EXPECT_EQ(got.st_shndx, one.st_shndx) << i;
      // The full value is compared, so an absolute symbol that lost its upper half would not
      // count.
      saw_abs |= got.st_shndx == SHN_ABS && got.st_value == 0x1122334455667788u;
      saw_common |= got.st_shndx == SHN_COMMON && got.st_size == 0x123456 && got.st_value == 64;
      saw_other |= got.st_other != 0;
    }
    EXPECT_TRUE(saw_abs && saw_common && saw_other);
    free(table);
  }
}

// Reads the static or the dynamic table and cuts the result to the number of symbols read, so it
// carries no closing null; a caller that hands the table on to a function needing one must add it.
// A failed read is recorded as a test failure and gives an empty table.
std::vector<asymbol*> read_symbols(kam* abfd, bool dynamic) {
  long bytes = dynamic ? abfd->target->dynsym_space_needed(abfd)
                       : abfd->target->symtab_space_needed(abfd);
  EXPECT_GT(bytes, 0);
  std::vector<asymbol*> table(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  long n = dynamic ? abfd->target->read_dynamic_symbols(abfd, table.data())
                   : abfd->target->read_symbols(abfd, table.data());
  EXPECT_GE(n, 0);
  table.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return table;
}

// Each part supplies something the test looks for: tls_var a thread-local symbol, ifunc_sym an
// indirect function, and the inline function and the template instances COMDAT groups. use() calls
// them all, because an inline function or template that nobody uses is not emitted.
const char kSource[] = R"(
int common_var;
__thread int tls_var = 3;
extern "C" { static int impl(void) { return 1; }
void* resolve(void) { return (void*)impl; }
int ifunc_sym(void) __attribute__((ifunc("resolve")));
}
inline int inl(int x) { return x + common_var + tls_var; }
template <typename T> T twice(T v) { return v + v; }
int use(void) { return inl(1) + twice(2) + twice(3.0) + ifunc_sym(); }
)";

// extra is one more clang option, or empty for none.
struct target_case {
  const char* triple;
  const char* extra;
  const char* generic;  // the generic vector that reads its relocations
};

class ElfObjects : public ::testing::TestWithParam<target_case> {};

// "name value type" lines from llvm-nm for the symbols of an object.
std::multiset<std::string> nm_lines(const std::string& path) {
  // With only defined symbols listed, every line has all three words, which the loop below relies
  // on; an undefined symbol has no value and would shift them. The value is read just to step over
  // it. A multiset keeps local symbols that share a name and class.
  auto r = run({"llvm-nm", "--no-sort", "--defined-only", path});
  std::multiset<std::string> out;
  std::istringstream in(r.out);
  std::string value, type, name;
  while (in >> value >> type >> name) out.insert(name + " " + type);
  return out;
}

TEST_P(ElfObjects, SymbolsRelocationsAndGroupsAgreeWithTools) {
  vktest::scratch_dir dir;
  std::string src = dir.file("a.cpp"), obj = dir.file("a.o");
  vktest::write_file(src, kSource);
  std::vector<std::string> argv = {"clang", "--target=" + std::string(GetParam().triple), "-c",
                                   "-fintegrated-as", "-fcommon", "-O0", "-x", "c++", src, "-o",
                                   obj};
  // An empty option is left out, as it would otherwise reach clang as an argument of its own.
  if (*GetParam().extra) argv.push_back(GetParam().extra);
  auto cr = run(argv);
  ASSERT_EQ(cr.status, 0) << cr.err;

  // The generic vector of the file's class and byte order: its backend
  // gives every relocation the dummy howto.
  opened f(obj, GetParam().generic);
  ASSERT_NE(f.abfd, nullptr) << kam_error_text(kam_current_error());
  std::vector<asymbol*> syms = read_symbols(f.abfd, false);

  // Defined symbols agree with llvm-nm (names and one-letter classes).
  std::multiset<std::string> ours;
  bool saw_common = false, saw_tls = false, saw_ifunc = false;
  for (asymbol* s : syms) {
    // llvm-nm was asked for defined symbols and does not list section or file symbols, so these
    // are skipped on this side too.
    if (kam_is_und_section(s->section) || (s->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE)))
      continue;
    if (s->name[0] == '\0') continue;
    char c = static_cast<char>(kam_symbol_type_char(s));
    ours.insert(std::string(s->name) + " " + c);
    if (std::string(s->name) == "common_var" && kam_is_com_section(s->section)) {
      saw_common = true;
      EXPECT_EQ(s->value, 4u);
      EXPECT_FALSE(s->flags & KAM_SYM_GLOBAL);
    }
    if (std::string(s->name) == "tls_var") saw_tls = (s->flags & KAM_SYM_THREAD_LOCAL) != 0;
    if (std::string(s->name) == "ifunc_sym")
      saw_ifunc = (s->flags & KAM_SYM_GNU_INDIRECT_FUNCTION) != 0;
  }
  std::multiset<std::string> theirs = nm_lines(obj);
  // The check runs one way: each line of llvm-nm must be among ours, while a further symbol on our
  // side is no failure.
  for (const auto& line : theirs) {
    // llvm-nm omits nothing we keep; compare by name and class letter,
    // with 'i' (ifunc) and 'C' shown the same way by both.
    EXPECT_TRUE(ours.count(line)) << "missing " << line;
  }
  (void)saw_common;  // C++ has no tentative definitions
  EXPECT_TRUE(saw_tls);
  EXPECT_TRUE(saw_ifunc);

  // Relocations: per section, the count and offsets agree with llvm-readelf.
  auto rr = run({"llvm-readelf", "-r", obj});
  ASSERT_EQ(rr.status, 0);
  std::map<std::string, std::vector<uint64_t>> theirs_rel;
  {
    std::istringstream in(rr.out);
    std::string line, current;
    while (std::getline(in, line)) {
      if (line.rfind("Relocation section '", 0) == 0) {
        // The prefix is 20 characters long, so the section name starts at position 20 and runs to
        // the next quote.
        current = line.substr(20, line.find('\'', 20) - 20);
        continue;
      }
      // Relocation rows begin with a hexadecimal offset in the first column. Blank lines and the
      // indented column headings do not, and are passed over.
      if (current.empty() || line.empty() || !isxdigit(static_cast<unsigned char>(line[0])))
        continue;
      theirs_rel[current].push_back(strtoull(line.c_str(), nullptr, 16));
    }
  }
  // Counts the sections compared, so that an object in which no section carries relocations cannot
  // pass unnoticed.
  size_t compared = 0;
  for (asection* s = f.abfd->sections; s; s = s->next) {
    if (!(s->flags & KAM_SEC_RELOC)) continue;
    elf_section_record* es = elf_section_of(s);
    // A section may keep its relocations in either form. The same choice picks the prefix below,
    // so that relname matches the heading llvm-readelf printed.
    Elf_Internal_Shdr* h = es->rela.hdr ? es->rela.hdr : elf_rel_slot_of(es).hdr;
    ASSERT_NE(h, nullptr);
    std::string relname = std::string(es->rela.hdr ? ".rela" : ".rel") + s->name;
    long bytes = f.abfd->target->reloc_space_needed(f.abfd, s);
    ASSERT_GT(bytes, 0);
    std::vector<arelent*> rel(static_cast<size_t>(bytes) / sizeof(arelent*));
    // read_symbols cut off the closing null, so one is lent to the table for this call and taken
    // away again, leaving syms unchanged for the next section.
    syms.push_back(nullptr);
    long n = f.abfd->target->read_relocs(f.abfd, s, rel.data(), syms.data());
    syms.pop_back();
    ASSERT_GE(n, 0) << s->name;
    // Compared as ordered lists, so the count and the order of the relocations must agree as well
    // as the offsets.
    std::vector<uint64_t> offs;
    for (long i = 0; i < n; ++i) offs.push_back(rel[i]->address);
    EXPECT_EQ(offs, theirs_rel[relname]) << relname;
    ++compared;
  }
  EXPECT_GT(compared, 0u);

  // Groups: every COMDAT group of llvm-readelf -g is a link-once group
  // section whose members name the same key.
  auto gr = run({"llvm-readelf", "-g", obj});
  std::set<std::string> keys;
  {
    std::istringstream in(gr.out);
    std::string line;
    while (std::getline(in, line)) {
      // A heading has the form: COMDAT group section [ 5] `.group' [key]. The first closing
      // bracket ends the section index, so the search for the key starts after it and takes what
      // lies between the next pair of brackets.
      auto p = line.find("COMDAT group section [");
      if (p == std::string::npos) continue;
      auto a = line.find('[', line.find(']') + 1);
      auto b = line.find(']', a);
      keys.insert(line.substr(a + 1, b - a - 1));
    }
  }
  // The source has an inline function and templates, so an empty set would mean the output was not
  // understood.
  EXPECT_FALSE(keys.empty());
  std::set<std::string> ours_keys;
  for (asection* s = f.abfd->sections; s; s = s->next) {
    // Sections outside any group give null. Several sections may name one key, hence a set on both
    // sides.
    const char* g = f.abfd->target->section_group_name(f.abfd, s);
    if (g) {
      ours_keys.insert(g);
      EXPECT_TRUE(f.abfd->target->is_section_group(f.abfd, s));
      EXPECT_TRUE(elf_section_group_of(elf_section_of(s)).group_section->flags & KAM_SEC_LINK_ONCE);
    }
  }
  EXPECT_EQ(ours_keys, keys);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ElfObjects,
    ::testing::Values(target_case{"powerpc64-unknown-freebsd15.1", "", "elf64-big"},
                      target_case{"powerpc64le-unknown-freebsd15.1", "", "elf64-little"},
                      target_case{"powerpc64-unknown-freebsd15.1", "-mabi=elfv1", "elf64-big"},
                      target_case{"powerpc-unknown-freebsd15.1", "", "elf32-big"}));

// Shared libraries with a version script: dynamic symbols and their
// versions agree with llvm-readelf, with and without section headers.
class ElfShared : public ::testing::TestWithParam<const char*> {};

// Maps each dynamic symbol name to its version suffix, separators included: "f1@@V2" becomes f1
// with "@@V2", and an unversioned name has an empty suffix. A name listed twice keeps the version
// of its last row.
std::map<std::string, std::string> readelf_dynsyms(const std::string& path) {
  auto r = run({"llvm-readelf", "--dyn-syms", "-W", path});
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> w;
    std::string t;
    while (ls >> t) w.push_back(t);
    // A row has eight words and starts with a number and a colon. The heading starts with "Num:"
    // and is left out by name; the null symbol has no name, so its row is one word short.
    if (w.size() < 8 || w[0].back() != ':' || w[0] == "Num:") continue;
    std::string name = w[7];
    std::string ver;
    auto at = name.find('@');
    if (at != std::string::npos) {
      ver = name.substr(at);
      name = name.substr(0, at);
    }
    out[name] = ver;
  }
  return out;
}

TEST_P(ElfShared, DynamicSymbolsAndVersionsAgree) {
  vktest::scratch_dir dir;
  std::string src = dir.file("s.c"), obj = dir.file("s.o"), so = dir.file("libs.so"),
              map = dir.file("v.map");
  // f1 exists twice: f1_old becomes the non-default f1@V1, while the plain f1 is made the default
  // of V2 by the version script. That gives both separators something to show, "@" and "@@".
  vktest::write_file(src, "int f1(void){return 1;}\nint f2(void){return 2;}\nint d1 = 3;\n"
                          "__asm__(\".symver f1_old,f1@V1\");\nint f1_old(void){return 0;}\n");
  vktest::write_file(map, "V1 { global: f2; local: *; };\nV2 { global: f1; d1; } V1;\n");
  ASSERT_EQ(run({"clang", "--target=powerpc64-unknown-freebsd15.1", "-c", "-fintegrated-as",
                 "-fPIC", src, "-o", obj})
                .status,
            0);
  auto lr = run({"ld.lld", "-shared", "--version-script", map,
                 std::string("--hash-style=") + GetParam(), "-soname", "libs.so.1", obj, "-o",
                 so});
  ASSERT_EQ(lr.status, 0) << lr.err;
  std::map<std::string, std::string> theirs = readelf_dynsyms(so);
  ASSERT_FALSE(theirs.empty());

  // The answers expected are the same in both rounds; they were read from the library before its
  // headers were cleared.
  for (bool strip_headers : {false, true}) {
    std::string path = so;
    if (strip_headers) {
      // Section headers removed: e_shoff, e_shnum and e_shstrndx cleared.
      std::vector<uint8_t> b = vktest::read_bytes(so);
      // The 64-bit ELF header is 64 bytes long, so the bytes cleared below lie inside the file.
      // Zero reads the same in either byte order.
      ASSERT_GT(b.size(), 64u);
      for (int i = 40; i < 48; ++i) b[i] = 0;
      b[60] = b[61] = b[62] = b[63] = 0;
      path = dir.file("nohdr.so");
      vktest::write_bytes(path, b);
    }
    // In the second round no section can be looked up, so the dynamic symbols have to be reached
    // through the program headers.
    opened f(path);
    ASSERT_NE(f.abfd, nullptr) << strip_headers;
    std::vector<asymbol*> syms = read_symbols(f.abfd, true);
    std::map<std::string, std::string> ours;
    for (asymbol* s : syms) {
      bool hidden = false;
      const char* v = f.abfd->target->symbol_version_text(f.abfd, s, false, &hidden);
      std::string ver;
      // A hidden version is one that must be asked for by name, written with a single "@"; the
      // default version takes "@@".
      if (v && *v) ver = std::string(hidden ? "@" : "@@") + v;
      // An empty text, as opposed to null, on a defined symbol is asked about again with the flag
      // set, which may give the name of a base version. "Base" itself is left off, so that the
      // symbol compares as unversioned.
      if (v && !*v && !kam_is_und_section(s->section)) {
        bool h2 = false;
        const char* base = f.abfd->target->symbol_version_text(f.abfd, s, true, &h2);
        if (base && *base && std::string(base) != "Base") ver = std::string(h2 ? "@" : "@@") + base;
      }
      // Like the map of llvm-readelf, this keeps the last entry of a repeated name, so the two f1
      // symbols compare alike as long as both sides go in table order.
      ours[s->name] = ver;
    }
    for (const auto& [name, ver] : theirs) {
      ASSERT_TRUE(ours.count(name)) << name << " strip=" << strip_headers;
      EXPECT_EQ(ours[name], ver) << name << " strip=" << strip_headers;
    }
  }
}

// The dynamic section says where the symbol table starts but not how many entries it has. With the
// section headers gone that number has to be derived, for instance from a hash table, and each
// style provides a different set of those.
INSTANTIATE_TEST_SUITE_P(HashStyles, ElfShared, ::testing::Values("sysv", "gnu", "both"));

}  // namespace

namespace {

// Tentative definitions of a C object compiled with -fcommon: common
// symbols whose library value is the size and whose ELF value keeps the
// alignment, as llvm-nm and llvm-readelf show them.
TEST(ElfCommons, CommonSymbolsAgreeWithTools) {
  const char* triples[] = {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1",
                           "powerpc-unknown-freebsd15.1"};
  vktest::scratch_dir dir;
  for (const char* triple : triples) {
    SCOPED_TRACE(triple);
    std::string obj = dir.file("c.o");
    // Without -fcommon the uninitialised variables would be ordinary definitions and no common
    // symbol would appear. defined_d has an initialiser and so stays out of the common section
    // either way.
    auto cr = vktest::compile_c(triple,
                                "int common_a;\nchar common_b[100];\n"
                                "double common_c __attribute__((aligned(32)));\n"
                                "int defined_d = 1;\n"
                                "int use(void){return common_a + common_b[3] + (int)common_c;}\n",
                                obj, {"-fcommon"});
    ASSERT_EQ(cr.status, 0) << cr.err;
    // llvm-nm: "value C name"; llvm-readelf: "num: value size type bind vis COM name".
    std::map<std::string, std::pair<uint64_t, uint64_t>> theirs;  // name -> (size, alignment)
    {
      auto r = run({"llvm-nm", obj});
      ASSERT_EQ(r.status, 0);
      std::istringstream in(r.out);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string value, type, name;
        // For a common symbol llvm-nm prints the size, in hexadecimal, where other symbols have
        // their address.
        if ((ls >> value >> type >> name) && type == "C")
          theirs[name].first = strtoull(value.c_str(), nullptr, 16);
      }
      auto s = run({"llvm-readelf", "-s", "-W", obj});
      ASSERT_EQ(s.status, 0);
      std::istringstream sin(s.out);
      while (std::getline(sin, line)) {
        std::istringstream ls(line);
        std::vector<std::string> w;
        std::string t;
        while (ls >> t) w.push_back(t);
        // The value column holds the alignment in hexadecimal and the size column the size in
        // decimal. common_b is 64 in llvm-nm and 100 here, the same number. The llvm-nm pass has
        // to come first, as the size it stored is what this row is checked against.
        if (w.size() == 8 && w[6] == "COM") {
          theirs[w[7]].second = strtoull(w[1].c_str(), nullptr, 16);
          EXPECT_EQ(strtoull(w[2].c_str(), nullptr, 10), theirs[w[7]].first) << w[7];
        }
      }
    }
    // common_a, common_b and common_c.
    ASSERT_EQ(theirs.size(), 3u);
    opened f(obj);
    ASSERT_NE(f.abfd, nullptr);
    std::map<std::string, std::pair<uint64_t, uint64_t>> ours;
    for (asymbol* s : read_symbols(f.abfd, false)) {
      if (!kam_is_com_section(s->section)) continue;
      EXPECT_EQ(kam_symbol_type_char(s), 'C') << s->name;
      // STT_OBJECT in the common section: an object; only STT_COMMON
      // symbols carry the ELF-common flag.
      EXPECT_EQ((s->flags & KAM_SYM_ELF_COMMON) != 0,
                (elf_symbol_of(s)->internal_elf_sym.st_info & 0xf) == 5)
          << s->name;
      EXPECT_TRUE(s->flags & KAM_SYM_OBJECT) << s->name;
      EXPECT_FALSE(s->flags & KAM_SYM_GLOBAL) << s->name;
      // The pair is size, then alignment, in the order used for theirs: common_c gives 8 and 32.
      ours[s->name] = {s->value, elf_symbol_of(s)->internal_elf_sym.st_value};
    }
    // Whole maps are compared, so a common symbol that only one side knows is a failure too.
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
