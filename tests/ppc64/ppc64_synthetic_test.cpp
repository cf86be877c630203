// Synthetic symbols of PowerPC64 files: ".name" code-entry symbols for
// ELFv1 descriptors (relocatable objects and linked programs), the PLT
// resolver and "name@plt" symbols on a shared library's .glink table, and
// none for an ELFv2 object.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "objfile/compress.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "ppc64_test_util.h"

namespace {

// Keeps the outcome of one synthesize call. The pointers in by_name lead into block, so they are
// valid only while this object lives. The destructor releases the block with a single free, so the
// struct is passed by pointer: a copy would free the same block again. If two symbols share a
// name, by_name keeps the later one while order lists both.
struct made {
  std::map<std::string, const asymbol*> by_name;
  std::vector<std::string> order;
  asymbol* block = nullptr;
  long count = 0;
  ~made() { free(block); }
};

// Returns the symbols followed by a null pointer, so the size is one more than the symbol count.
// The vector is empty only when the space needed is zero or negative; a failed read gives just the
// null.
std::vector<asymbol*> read_symbols(kam* abfd, bool dynamic) {
  const long bytes = dynamic ? abfd->target->dynsym_space_needed(abfd)
                             : abfd->target->symtab_space_needed(abfd);
  if (bytes <= 0) return {};
  // The space is given in bytes: with 8-byte pointers, 40 bytes make 5 slots, plus one spare.
  std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  const long n = dynamic ? abfd->target->read_dynamic_symbols(abfd, syms.data())
                         : abfd->target->read_symbols(abfd, syms.data());
  // A negative count must become 0 before the cast, or resize would be asked for an enormous size.
  syms.resize(n > 0 ? static_cast<size_t>(n) : 0);
  syms.push_back(nullptr);
  return syms;
}

void synthesize(kam* abfd, made* m) {
  std::vector<asymbol*> statics = read_symbols(abfd, false);
  std::vector<asymbol*> dynamics =
      (abfd->file_flags & KAM_FILE_DYNAMIC) != 0 ? read_symbols(abfd, true) : std::vector<asymbol*>{};
  // Takes the closing null off the count: a vector of 5 holds 4 symbols. An empty vector has no
  // null, and subtracting there would give -1.
  const long ns = statics.empty() ? 0 : static_cast<long>(statics.size()) - 1;
  const long nd = dynamics.empty() ? 0 : static_cast<long>(dynamics.size()) - 1;
  m->count = abfd->target->make_synthetic_symbols(abfd, ns, statics.empty() ? nullptr : statics.data(),
                                                  nd, dynamics.empty() ? nullptr : dynamics.data(),
                                                  &m->block);
  // A zero or negative count skips the loop and leaves both containers empty.
  for (long i = 0; i < m->count; ++i) {
    m->by_name[m->block[i].name] = &m->block[i];
    m->order.push_back(m->block[i].name);
  }
}

// The tests rely on these four functions and on foo coming first. Defining _start here lets the
// object link into a program by itself.
const char kFunctions[] =
    "int foo(int x) { return x + 1; }\n"
    "int bar(int x) { return foo(x) * 2; }\n"
    "int main(void) { return bar(20); }\n"
    "void _start(void) { for (;;) {} }\n";

TEST(Ppc64Synthetic, ElfV2ObjectHasNone) {
  vktest::scratch_dir dir;
  ASSERT_TRUE(ppc64test::compile("powerpc64le-unknown-freebsd15.1", kFunctions, dir.file("a.o")));
  ppc64test::opened o(dir.file("a.o"));
  ASSERT_TRUE(o.recognised);
  made m;
  synthesize(o.abfd, &m);
  EXPECT_EQ(m.count, 0);
}

// In an object the code entry is the target of the descriptor's first
// relocation; in a linked program the descriptor's first word.
TEST(Ppc64Synthetic, ElfV1CodeEntrySymbols) {
  vktest::scratch_dir dir;
  ASSERT_TRUE(ppc64test::compile("powerpc64-unknown-freebsd15.1", kFunctions, dir.file("v1.o"),
                                 {"-mabi=elfv1", "-O1"}));
  {
    // The inner scope ends the object's symbols before the linked program is examined under the
    // same names. As m is declared after o, its block is freed first.
    ppc64test::opened o(dir.file("v1.o"));
    ASSERT_TRUE(o.recognised);
    made m;
    synthesize(o.abfd, &m);
    ASSERT_EQ(m.count, 4) << testing::PrintToString(m.order);
    for (const char* name : {".foo", ".bar", ".main", "._start"}) {
      ASSERT_TRUE(m.by_name.count(name)) << name;
      const asymbol* s = m.by_name[name];
      EXPECT_STREQ(s->section->name, ".text") << name;
      EXPECT_TRUE(s->flags & KAM_SYM_SYNTHETIC) << name;
      ASSERT_NE(s->udata.p, nullptr);
      // Adding 1 skips the dot, so ".foo" must lead back to a descriptor symbol called "foo".
      EXPECT_STREQ(static_cast<const asymbol*>(s->udata.p)->name, name + 1);
    }
    // The value is an offset in .text: foo, compiled first, sits at 0 and bar somewhere after it.
    EXPECT_EQ(m.by_name[".foo"]->value, 0u);
    EXPECT_GT(m.by_name[".bar"]->value, 0u);
  }

  vktest::run_result r = vktest::vk({dir.file("v1.o"), "-o", dir.file("v1")});
  ASSERT_EQ(r.status, 0) << r.err;
  ppc64test::opened o(dir.file("v1"));
  ASSERT_TRUE(o.recognised);
  made m;
  synthesize(o.abfd, &m);
  ASSERT_EQ(m.count, 4) << testing::PrintToString(m.order);
  asection* opd = kam_find_section(o.abfd, ".opd");
  ASSERT_NE(opd, nullptr);
  kam_byte* contents = nullptr;
  ASSERT_TRUE(kam_full_section_bytes(o.abfd, opd, &contents));
  for (const auto& [name, s] : m.by_name) {
    const asymbol* d = static_cast<const asymbol*>(s->udata.p);
    ASSERT_NE(d, nullptr) << name;
    // The descriptor symbol's value serves as an offset into the bytes of .opd: a value of 24
    // reads bytes 24 to 31. That word is a full address, so the section's vma is added to the
    // synthetic symbol's value before comparing.
    const kam_vma entry = o.abfd->target->data_load64(contents + d->value);
    EXPECT_EQ(s->section->vma + s->value, entry) << name;
    EXPECT_TRUE(s->section->flags & KAM_SEC_CODE) << name;
  }
  free(contents);
}

// ld.lld's shared library: DT_PPC64_GLINK + 32 is the table, the resolver
// is reached by the branch at its head, entries are 4 bytes apart.
TEST(Ppc64Synthetic, PltSymbolsOnTheGlinkTable) {
  vktest::scratch_dir dir;
  ASSERT_TRUE(ppc64test::compile("powerpc64le-unknown-freebsd15.1",
                                 "extern int ext_one(int);\nextern int ext_two(int);\n"
                                 "int call(int x) { return ext_one(x) + ext_two(x + 1); }\n",
                                 dir.file("c.o"), {"-fPIC", "-O1"}));
  vktest::run_result l = vktest::run({"ld.lld", "-shared", dir.file("c.o"), "-o", dir.file("c.so")});
  ASSERT_EQ(l.status, 0) << l.err;
  vktest::run_result d = vktest::run({"llvm-readelf", "-d", dir.file("c.so")});
  const size_t at = d.out.find("(PPC64_GLINK)");
  ASSERT_NE(at, std::string::npos) << d.out;
  // The searched text is 13 characters long, so parsing starts right behind it; stoull skips the
  // blanks and accepts a 0x prefix in base 16.
  const kam_vma glink_tag = std::stoull(d.out.substr(at + 13), nullptr, 16);

  ppc64test::opened o(dir.file("c.so"));
  ASSERT_TRUE(o.recognised);
  made m;
  synthesize(o.abfd, &m);
  // Comparing the whole vector fixes the number of symbols as well as their order, resolver first.
  ASSERT_EQ(m.order, (std::vector<std::string>{"__glink_PLTresolve", "ext_one@plt", "ext_two@plt"}));
  const asymbol* one = m.by_name["ext_one@plt"];
  const asymbol* two = m.by_name["ext_two@plt"];
  EXPECT_STREQ(one->section->name, ".glink");
  EXPECT_EQ(one->section->vma + one->value, glink_tag + 32);
  EXPECT_EQ(two->value, one->value + 4);
  const asymbol* resolver = m.by_name["__glink_PLTresolve"];
  EXPECT_EQ(resolver->section, one->section);
  EXPECT_LT(resolver->value, one->value);
  EXPECT_TRUE(resolver->flags & KAM_SYM_GLOBAL);
}

}  // namespace
