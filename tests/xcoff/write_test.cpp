// Writing XCOFF objects: objects read through the library and written back
// (XCOFF32 from clang, XCOFF64 from the builder) are listed by llvm-readobj
// with the same sections, symbols and relocations, and read back equal;
// the layout rules of relocatable outputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

std::string failure(const char* what) {
  return std::string(what) + ": " + kam_error_text(kam_current_error());
}

// Copies the XCOFF object IN to OUT as a copying tool would: sections with
// their contents, the symbols with their native entries, the relocations.
std::string copy_object(const std::string& in, const std::string& out) {
  kam* ibfd = kam_open_for_reading(in.c_str(), nullptr);
  if (ibfd == nullptr) return failure("open input");
  struct closer {
    kam* i;
    kam* o = nullptr;
    ~closer() {
      if (o != nullptr) kam_close_after_done(o);
      kam_close_after_done(i);
    }
  } c{ibfd};
  if (!kam_recognize_format(ibfd, kam_kind_object)) return failure("recognise input");
  kam* obfd = kam_open_for_writing(out.c_str(), ibfd->target->name);
  if (obfd == nullptr) return failure("open output");
  c.o = obfd;
  const kam_format_vector* t = obfd->target;
  if (!kam_assign_format(obfd, kam_kind_object)) return failure("output format");
  if (!t->choose_arch_mach(obfd, ibfd->cpu->arch, ibfd->cpu->mach)) return failure("architecture");
  obfd->file_flags |= ibfd->file_flags & (KAM_FILE_HAS_RELOC | KAM_FILE_HAS_SYMS);

  const long bytes = t->symtab_space_needed(ibfd);
  if (bytes < 0) return failure("symbol table size");
  auto* symbols = static_cast<asymbol**>(kam_obj_alloc(obfd, static_cast<uint64_t>(bytes)));
  const long count = t->read_symbols(ibfd, symbols);
  if (count < 0) return failure("symbols");

  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    asection* os = kam_create_section_with_flags(obfd, is->name, is->flags);
    if (os == nullptr) return failure(is->name);
    kam_assign_section_size(os, is->size);
    os->vma = is->vma;
    os->lma = is->lma;
    os->alignment_power = is->alignment_power;
    is->output_section = os;
    is->output_offset = 0;
  }
  if (!t->clone_private_file_data(ibfd, obfd)) return failure("file data");
  kam_give_symbol_table(obfd, symbols, static_cast<unsigned>(count));

  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    asection* os = is->output_section;
    if (is->reloc_count == 0) {
      t->assign_section_relocs(obfd, os, nullptr, 0);
      continue;
    }
    const long rbytes = t->reloc_space_needed(ibfd, is);
    if (rbytes < 0) return failure("relocation size");
    auto* rel = static_cast<arelent**>(kam_obj_alloc(obfd, static_cast<uint64_t>(rbytes)));
    const long n = t->read_relocs(ibfd, is, rel, symbols);
    if (n < 0) return failure("relocations");
    t->assign_section_relocs(obfd, os, rel, static_cast<unsigned>(n));
  }
  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    if (!(is->flags & KAM_SEC_HAS_CONTENTS) || is->size == 0) continue;
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(ibfd, is, &buf)) return failure("read contents");
    const bool ok = kam_put_section_data(obfd, is->output_section, buf, 0, is->size);
    free(buf);
    if (!ok) return failure("write contents");
  }
  c.o = nullptr;
  if (!kam_finish_and_close(obfd)) return failure("write");
  return "";
}

// A symbol as llvm-readobj lists it, without its index; a label's
// containing csect by name.
std::string symbol_key(const xtest::ro_object& ro, const xtest::ro_symbol& s) {
  std::string k = s.name + " value=" + std::to_string(s.value) + " sec=" + s.section +
                  " class=" + std::to_string(s.sclass) + " aux=" + std::to_string(s.numaux);
  if (s.has_csect) {
    k += " smtyp=" + std::to_string(s.smtyp) + " smclas=" + std::to_string(s.smclas) +
         " align=" + std::to_string(s.align);
    if ((s.smtyp & 7) == 2) {
      std::string owner = "?";
      for (const auto& o : ro.symbols)
        if (o.index == s.scnlen) owner = o.name;
      k += " in=" + owner;
    } else {
      k += " len=" + std::to_string(s.scnlen);
    }
  }
  return k;
}

std::multiset<std::string> symbol_keys(const xtest::ro_object& ro) {
  std::multiset<std::string> keys;
  for (const auto& s : ro.symbols) keys.insert(symbol_key(ro, s));
  return keys;
}

std::vector<std::string> reloc_keys(const xtest::ro_object& ro) {
  std::vector<std::string> keys;
  for (const auto& r : ro.relocs)
    keys.push_back(r.section + " " + std::to_string(r.vaddr) + " " + r.type + " " + r.symbol + " " +
                   std::to_string(r.size));
  return keys;
}

void expect_same_listing(const std::string& in, const std::string& out) {
  const xtest::ro_object a = xtest::readobj(in);
  const xtest::ro_object b = xtest::readobj(out);
  ASSERT_EQ(a.sections.size(), b.sections.size()) << b.raw;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    SCOPED_TRACE(a.sections[i].name);
    EXPECT_EQ(a.sections[i].name, b.sections[i].name);
    EXPECT_EQ(a.sections[i].vaddr, b.sections[i].vaddr);
    // A relocatable output rounds section sizes up to their alignment.
    EXPECT_GE(b.sections[i].size, a.sections[i].size);
    EXPECT_LT(b.sections[i].size, a.sections[i].size + 8);
    EXPECT_EQ(a.sections[i].type, b.sections[i].type);
    EXPECT_EQ(a.sections[i].nreloc, b.sections[i].nreloc);
    EXPECT_EQ(a.sections[i].nlnno, b.sections[i].nlnno);
  }
  EXPECT_EQ(symbol_keys(a), symbol_keys(b)) << a.raw << "\n-----\n" << b.raw;
  EXPECT_EQ(reloc_keys(a), reloc_keys(b));
}

struct roundtrip_case {
  const char* fixture;
  std::vector<std::string> flags;
};

const roundtrip_case kCases[] = {
    {"xcoff_basic.c", {}},
    {"xcoff_basic.c", {"-O2"}},
    {"xcoff_basic.c", {"-g"}},
    {"xcoff_basic.c", {"-g", "-O1", "-fdata-sections"}},
    {"xcoff_common.c", {"-fcommon"}},
};

class XcoffWrite : public ::testing::TestWithParam<roundtrip_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
};

TEST_P(XcoffWrite, ClangObjectsWrittenBackListTheSame) {
  const roundtrip_case& c = GetParam();
  const std::string in = dir.file("in.o"), out = dir.file("out.o"), again = dir.file("again.o");
  std::vector<std::string> argv = {"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c",
                                   vktest::fixture(c.fixture), "-o", in};
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  auto r = vktest::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(copy_object(in, out), "");
  expect_same_listing(in, out);
  // The written object reads back through the library and writes the same
  // bytes again.
  ASSERT_EQ(copy_object(out, again), "");
  expect_same_listing(out, again);
  EXPECT_EQ(vktest::read_file(out), vktest::read_file(again));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XcoffWrite, ::testing::ValuesIn(kCases));

// An XCOFF64 object with a file symbol, functions with line numbers, data
// with relocations and an undefined reference.
builder xcoff64_object() {
  builder b;
  b.is64 = true;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x200, 0x60), 0, {}, {}},
                {".data", STYP_DATA, 0x200, std::vector<uint8_t>(24, 0), 0, {}, {}},
                {".bss", STYP_BSS, 0x218, {}, 8, {}, {}}};
  const uint32_t file = b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("one.c")}});
  const uint32_t alpha = b.add({".alpha", 0, 1, COFF_DT_FCN, C_EXT,
                                {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x40, (4 << 3) | XTY_SD, XMC_PR)}});
  b.add({".bf", 0, 1, 0, C_FCN, {b.lnno_aux(10)}});
  const uint32_t beta = b.add({".beta", 0x100, 1, COFF_DT_FCN, C_HIDEXT,
                               {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x100, (4 << 3) | XTY_SD, XMC_PR)}});
  b.add({"inner", 0x120, 1, 0, C_EXT, {b.csect_aux(beta, XTY_LD, XMC_PR)}});
  b.add({"data_sym", 0x200, 2, 0, C_EXT, {b.csect_aux(24, (3 << 3) | XTY_SD, XMC_RW)}});
  b.add({"zeros", 0x218, 3, 0, C_EXT, {b.csect_aux(8, (3 << 3) | XTY_CM, XMC_BS)}});
  const uint32_t ext = b.add({"ext_fn", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_PR)}});
  b.symbols[0].value = file;
  b.sections[0].lines = {{alpha, 0}, {0x4, 1}, {0x8, 2}};
  b.sections[1].relocs = {{0x200, alpha, 63, 0x00}, {0x208, beta, 63, 0x00}, {0x210, ext, 63, 0x00}};
  b.sections[0].relocs = {{0x10, ext, 0x19, 0x18}};
  return b;
}

TEST(XcoffWrite64, BuilderObjectWrittenBackListsTheSame) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string in = dir.file("in64.o"), out = dir.file("out64.o"), again = dir.file("again64.o");
  xtest::write(in, xcoff64_object().bytes());
  ASSERT_EQ(copy_object(in, out), "");
  expect_same_listing(in, out);
  ASSERT_EQ(copy_object(out, again), "");
  EXPECT_EQ(vktest::read_file(out), vktest::read_file(again));
  // Every XCOFF64 name is in the string table; the line numbers point at
  // the function's new index.
  xtest::opened f(out);
  ASSERT_NE(f.abfd, nullptr);
  asymbol* alpha = nullptr;
  for (asymbol* s : xtest::read_symbols(f.abfd))
    if (std::string(s->name) == ".alpha") alpha = s;
  ASSERT_NE(alpha, nullptr);
  kam_line_info* lines = f.abfd->target->line_numbers_of(f.abfd, alpha);
  ASSERT_NE(lines, nullptr);
  auto* l = reinterpret_cast<coff_line_record*>(lines);
  EXPECT_EQ(l[1].line_number, 1u);
  EXPECT_EQ(l[2].line_number, 2u);
  EXPECT_EQ(l[2].u.offset, 0x8u);
}

}  // namespace
