// XCOFF32 objects made by clang, read by the library and compared with what
// llvm-readobj lists: sections, symbols with their storage classes and csect
// entries, and relocations.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

// One clang run: a fixture source, looked up through vktest::fixture, and the flags that compile()
// appends after its fixed arguments.
struct read_case {
  const char* fixture;
  std::vector<std::string> flags;
};

// The same sources recur with different flags so that the sections, symbols and relocations differ
// between runs. Each entry must still give a distinct test name once its punctuation has become
// underscores, since gtest rejects duplicate parameter names.
const read_case kCases[] = {
    {"xcoff_basic.c", {}},
    {"xcoff_basic.c", {"-g"}},
    {"xcoff_basic.c", {"-O2"}},
    {"xcoff_basic.c", {"-g", "-O1", "-fdata-sections"}},
    {"xcoff_common.c", {"-fcommon"}},
    {"xcoff_common.c", {"-fno-common", "-fdata-sections"}},
};

std::string case_name(const read_case& c) {
  std::string n = c.fixture;
  for (const auto& f : c.flags) n += " " + f;
  return n;
}

// The object is always in.o inside dir, so a second call with the same directory overwrites the
// first. A failing clang is recorded but does not stop the caller, which still gets the path back.
std::string compile(const vktest::scratch_dir& dir, const read_case& c) {
  std::string out = dir.file("in.o");
  std::vector<std::string> argv = {"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c",
                                   vktest::fixture(c.fixture), "-o", out};
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  auto r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// What llvm-readobj calls the section of a symbol.
std::string section_label(int32_t scnum, const std::map<int, std::string>& names) {
  if (scnum == N_DEBUG) return "N_DEBUG";
  if (scnum == N_ABS) return "N_ABS";
  if (scnum == N_UNDEF) return "N_UNDEF";
  auto it = names.find(scnum);
  // A number that no section has gives "?", so the comparison with the listing fails with a
  // readable value and nothing is dereferenced past the map's end.
  return it == names.end() ? "?" : it->second;
}

// The howto's display name carries the field width for the 26-bit branch, while the listing prints
// plain R_RBR. Other names pass through unchanged.
std::string llvm_reloc_name(const reloc_howto_type* h) {
  std::string n = h->display_name;
  if (n == "R_RBR_26") return "R_RBR";
  if (n == "R_RBA") return "R_RBA";
  return n;
}

class XcoffRead : public ::testing::TestWithParam<read_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(XcoffRead, AgreesWithReadobj) {
  const read_case& c = GetParam();
  vktest::scratch_dir dir;
  const std::string path = compile(dir, c);
  const xtest::ro_object ro = xtest::readobj(path);
  // With an empty listing the symbol loop below could run zero times and still pass, so the test
  // stops here.
  ASSERT_FALSE(ro.symbols.empty());

  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr) << kam_error_text(kam_current_error());
  kam* abfd = f.abfd;
  EXPECT_STREQ(abfd->target->name, "aixcoff-rs6000");
  // clang leaves the CPU type of the file symbol 0: the format's own machine.
  EXPECT_EQ(kam_file_arch(abfd), static_cast<uint32_t>(kam_arch_rs6000));
  EXPECT_EQ(kam_file_mach(abfd), 6000u);
  EXPECT_TRUE(abfd->file_flags & KAM_FILE_HAS_SYMS);

  // Sections.
  std::map<int, std::string> names;
  // n steps through the listing alongside the section chain. The assertion in the loop catches a
  // surplus section before it indexes out of range, and the check after the loop catches a missing
  // one.
  size_t n = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next, ++n) {
    ASSERT_LT(n, ro.sections.size());
    const xtest::ro_section& r = ro.sections[n];
    SCOPED_TRACE(r.name);
    // Kept for the symbol checks, where section_label() turns a symbol's section number into a
    // name.
    names[s->target_index] = s->name;
    EXPECT_EQ(s->name, r.name);
    EXPECT_EQ(s->target_index, r.index);
    EXPECT_EQ(s->vma, r.vaddr);
    EXPECT_EQ(kam_section_lma(s), r.paddr);
    EXPECT_EQ(s->size, r.size);
    EXPECT_EQ(static_cast<uint64_t>(s->filepos), r.scnptr);
    EXPECT_EQ(s->reloc_count, r.nreloc);
    EXPECT_EQ(coff_section_data(s)->lineno_count, r.nlnno);
    // The section type picks the base flags, then relocations and a file offset each add one bit.
    // A .text with both must have CODE, LOAD, ALLOC, RELOC and HAS_CONTENTS; a .bss with neither
    // has ALLOC alone.
    flagword want = 0;
    if (r.type & STYP_TEXT) want = KAM_SEC_CODE | KAM_SEC_LOAD | KAM_SEC_ALLOC;
    if (r.type & STYP_DATA) want = KAM_SEC_DATA | KAM_SEC_LOAD | KAM_SEC_ALLOC;
    if (r.type & STYP_BSS) want = KAM_SEC_ALLOC;
    if (r.type & STYP_DWARF) want = KAM_SEC_DEBUGGING;
    if (r.nreloc) want |= KAM_SEC_RELOC;
    if (r.scnptr) want |= KAM_SEC_HAS_CONTENTS;
    EXPECT_EQ(s->flags, want);
    if (r.type & STYP_DWARF) {
      EXPECT_EQ(s->alignment_power, 0u);
    }
  }
  EXPECT_EQ(n, ro.sections.size());

  // Symbols: every canonical symbol is one symbol entry of the file.
  std::vector<asymbol*> syms = xtest::read_symbols(abfd);
  ASSERT_EQ(syms.size(), ro.symbols.size());
  xcoff_object_data* d = xcoff_data(abfd);
  std::map<uint64_t, asymbol*> by_index;
  for (size_t i = 0; i < syms.size(); ++i) {
    asymbol* sym = syms[i];
    coff_symbol* cs = coff_symbol_of(sym);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(cs->native, nullptr);
    // raw_syments holds auxiliary entries as well, so the pointer difference is the index in the
    // file's table, not i. If symbol 0 has one auxiliary entry, the next symbol has index 2.
    const uint64_t index = static_cast<uint64_t>(cs->native - d->raw_syments);
    by_index[index] = sym;
    const xtest::ro_symbol& r = ro.symbols[i];
    SCOPED_TRACE(r.name);
    const internal_syment& s = cs->native->u.syment;
    EXPECT_EQ(index, r.index);
    EXPECT_STREQ(sym->name, r.name.c_str());
    EXPECT_EQ(s.value, r.value);
    EXPECT_EQ(section_label(s.scnum, names), r.section);
    EXPECT_EQ(s.sclass, r.sclass);
    EXPECT_EQ(s.numaux, r.numaux);
    if (r.has_csect) {
      ASSERT_GT(s.numaux, 0);
      // The csect entry is the last auxiliary entry of its symbol. With numaux 2 it is native[2],
      // and native[1] is the other one.
      const combined_entry_type& aux = cs->native[s.numaux];
      const uint8_t smtyp = aux.u.auxent.csect.smtyp;
      // The low three bits are the csect type and the upper five the log2 of the alignment: 0x11
      // is type 1 aligned to 4 bytes.
      EXPECT_EQ(smtyp & 7u, r.smtyp);
      EXPECT_EQ(smtyp >> 3, r.align);
      EXPECT_EQ(aux.u.auxent.csect.smclas, r.smclas);
      if ((smtyp & 7) == XTY_LD) {
        // A label's length is its csect's index, turned into a pointer.
        ASSERT_TRUE(aux.flags & COFF_ENTRY_SCNLEN_PTR);
        EXPECT_EQ(static_cast<uint64_t>(aux.u.auxent.csect.scnlen.p - d->raw_syments), r.scnlen);
      } else {
        EXPECT_EQ(aux.u.auxent.csect.scnlen.index, r.scnlen);
      }
    }
    // The canonical view.
    EXPECT_EQ(sym->owner, abfd);
    switch (s.sclass) {
      case C_FILE:
        EXPECT_EQ(sym->flags, flagword{KAM_SYM_FILE | KAM_SYM_DEBUGGING});
        break;
      case C_EXT:
      case C_HIDEXT:
        // Section number 0 covers two cases told apart by the value: zero is an undefined symbol,
        // anything else a common one. Neither may carry a GLOBAL or LOCAL flag.
        if (s.scnum == 0) {
          EXPECT_EQ(sym->section, s.value == 0 ? kam_und_section() : kam_com_section());
          EXPECT_EQ(sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_LOCAL), 0u);
        } else {
          EXPECT_EQ(sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_LOCAL),
                    s.sclass == C_EXT ? flagword{KAM_SYM_GLOBAL} : flagword{KAM_SYM_LOCAL});
          EXPECT_STREQ(sym->section->name, r.section.c_str());
          // The file stores an address, the canonical symbol an offset in its section: 0x48 in a
          // section at 0x40 becomes 8.
          EXPECT_EQ(sym->value, s.value - sym->section->vma);
        }
        EXPECT_TRUE(sym->flags & KAM_SYM_NOT_AT_END);
        break;
      default:
        break;
    }
  }

  // Relocations.
  std::vector<xtest::ro_reloc> got;
  // Entries are gathered section by section in file order, because the comparison at the end pairs
  // them with the listing by position.
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    std::vector<arelent*> rel = xtest::read_relocs(abfd, s, syms);
    ASSERT_EQ(rel.size(), s->reloc_count) << s->name;
    for (arelent* r : rel) {
      asymbol* sym = *r->symbol_slot;
      coff_symbol* cs = coff_symbol_of(sym);
      ASSERT_NE(cs, nullptr);
      xtest::ro_reloc g;
      g.section = s->name;
      // The library's address is relative to the section, the listing's is virtual.
      g.vaddr = r->address + s->vma;
      g.type = llvm_reloc_name(r->howto);
      g.symbol = sym->name;
      g.symndx = static_cast<uint64_t>(cs->native - d->raw_syments);
      // XCOFF stores a field's length less one, so a 32-bit field gives 31.
      g.size = r->howto->bit_size - 1u;
      // Against a defined symbol of this file the addend takes the
      // symbol's address out of the field.
      if (cs->native->u.syment.scnum != 0 && sym->section != kam_abs_section())
        EXPECT_EQ(r->addend, 0 - (sym->section->vma + sym->value));
      else
        EXPECT_EQ(r->addend, 0u);
      // llvm-readobj lists the relocations of the DWARF sections only as
      // counts in their headers.
      if (!(s->flags & KAM_SEC_DEBUGGING)) got.push_back(g);
    }
  }
  ASSERT_EQ(got.size(), ro.relocs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].section, ro.relocs[i].section);
    EXPECT_EQ(got[i].vaddr, ro.relocs[i].vaddr);
    EXPECT_EQ(got[i].type, ro.relocs[i].type);
    EXPECT_EQ(got[i].symbol, ro.relocs[i].symbol);
    EXPECT_EQ(got[i].symndx, ro.relocs[i].symndx);
    // The mask keeps the length and drops the flag bits above it, such as the sign bit: 0x8f
    // becomes 15, a 16-bit field.
    EXPECT_EQ(got[i].size, ro.relocs[i].size & 0x1f);
  }
}

INSTANTIATE_TEST_SUITE_P(Clang, XcoffRead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<read_case>& info) {
                           std::string n = case_name(info.param);
                           std::string out;
                           // gtest allows only letters, digits and underscores here, so
                           // "xcoff_basic.c -g" becomes "xcoff_basic_c__g". The cast matters
                           // because isalnum is undefined for negative char values.
                           for (char ch : n) out += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return out;
                         });

// The contents of a section read through the vector are the file's bytes.
TEST(XcoffRead, SectionContentsReadThroughTheVector) {
  // A plain TEST does not use the fixture class, so SetUp() does not run and the reset has to be
  // made here.
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string path = compile(dir, {"xcoff_basic.c", {}});
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  asection* data = xtest::section_named(f.abfd, ".data");
  ASSERT_NE(data, nullptr);
  std::vector<uint8_t> mine(data->size);
  ASSERT_TRUE(f.abfd->target->read_section_bytes(f.abfd, data, mine.data(), 0, data->size));
  std::vector<uint8_t> file = vktest::read_bytes(path);
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), file.begin() + data->filepos));
  // The counter's initial value 3 is the first word of .data.
  EXPECT_EQ(xtest::get32(mine, 0), 3u);
}

}  // namespace
