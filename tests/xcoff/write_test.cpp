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

// The result is the step name joined to the library's current error text, for example "write: bad
// value". Some layout tests compare the whole string, so changing a step name here or at a call
// changes what they expect.
std::string failure(const char* what) {
  return std::string(what) + ": " + kam_error_text(kam_current_error());
}

// Copies the XCOFF object IN to OUT as a copying tool would: sections with
// their contents, the symbols with their native entries, the relocations.
std::string copy_object(const std::string& in, const std::string& out) {
  kam* ibfd = kam_open_for_reading(in.c_str(), nullptr);
  if (ibfd == nullptr) return failure("open input");
  // Closes whatever is open on each return path. The output goes first because its symbol table
  // and relocations point at symbols read from the input, which must still exist at that point.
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
  // Only these two flags are carried over. Any other file flag on the output comes from the calls
  // above or from the writer.
  obfd->file_flags |= ibfd->file_flags & (KAM_FILE_HAS_RELOC | KAM_FILE_HAS_SYMS);

  // A negative size is the error return. It is tested before the cast, since as an unsigned value
  // it would ask for an enormous allocation. The table is allocated on the output handle because
  // the output uses it until it is closed.
  const long bytes = t->symtab_space_needed(ibfd);
  if (bytes < 0) return failure("symbol table size");
  auto* symbols = static_cast<asymbol**>(kam_obj_alloc(obfd, static_cast<uint64_t>(bytes)));
  const long count = t->read_symbols(ibfd, symbols);
  if (count < 0) return failure("symbols");

  // Every input section gets its output_section here, before the file data, relocations and
  // contents are copied. The later loops rely on that link, and the zero output_offset says that
  // each input section starts at the beginning of its output section.
  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    asection* os = kam_create_section_with_flags(obfd, is->name, is->flags);
    if (os == nullptr) return failure(is->name);
    kam_assign_section_size(os, is->size);
    os->vma = is->vma;
    kam_set_section_lma(os, kam_section_lma(is));
    os->alignment_power = is->alignment_power;
    is->output_section = os;
    is->output_offset = 0;
  }
  if (!t->clone_private_file_data(ibfd, obfd)) return failure("file data");
  kam_give_symbol_table(obfd, symbols, static_cast<unsigned>(count));

  // Relocations are read against the same symbols array that was given to the output. Their symbol
  // slots therefore point into the table being written, and can follow a symbol to whatever index
  // it gets there.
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
  // Contents are copied last, when section sizes, symbols and relocations are already set.
  // Sections such as .bss have no contents to read and are passed over.
  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    if (!(is->flags & KAM_SEC_HAS_CONTENTS) || is->size == 0) continue;
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(ibfd, is, &buf)) return failure("read contents");
    const bool ok = kam_put_section_data(obfd, is->output_section, buf, 0, is->size);
    // The buffer is freed before the result is tested, so a failed write does not leak it.
    free(buf);
    if (!ok) return failure("write contents");
  }
  // The handle is given up before the final close, which ends it whether or not the write
  // succeeds. Leaving it in the closer would close it twice. The input stays open until the
  // function returns, after the output has been written.
  c.o = nullptr;
  if (!kam_finish_and_close(obfd)) return failure("write");
  return "";
}

// A symbol as llvm-readobj lists it, without its index; a label's
// containing csect by name.
std::string symbol_key(const xtest::ro_object& ro, const xtest::ro_symbol& s) {
  // The index is left out because writing may renumber the symbols, and two listings should still
  // match when only the numbering differs.
  std::string k = s.name + " value=" + std::to_string(s.value) + " sec=" + s.section +
                  " class=" + std::to_string(s.sclass) + " aux=" + std::to_string(s.numaux);
  if (s.has_csect) {
    k += " smtyp=" + std::to_string(s.smtyp) + " smclas=" + std::to_string(s.smclas) +
         " align=" + std::to_string(s.align);
    // The low three bits of smtyp are the symbol type and the bits above them the log2 of the
    // alignment, so (4 << 3) | 1 = 33 is type 1 aligned to 16 bytes. For type 2, a label, scnlen
    // holds the index of the containing csect instead of a length. It is turned into a name, so
    // "inner" in the 64-bit object gives "in=.beta"; an index that matches no symbol leaves "?".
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

// A multiset ignores the order of the symbols but still counts duplicates, so losing one of two
// identical entries is noticed.
std::multiset<std::string> symbol_keys(const xtest::ro_object& ro) {
  std::multiset<std::string> keys;
  for (const auto& s : ro.symbols) keys.insert(symbol_key(ro, s));
  return keys;
}

// Unlike the symbols, relocations stay in listing order, so a reordering counts as a difference.
// The target is given by name, which survives renumbering.
std::vector<std::string> reloc_keys(const xtest::ro_object& ro) {
  std::vector<std::string> keys;
  for (const auto& r : ro.relocs)
    keys.push_back(r.section + " " + std::to_string(r.vaddr) + " " + r.type + " " + r.symbol + " " +
                   std::to_string(r.size));
  return keys;
}

// File offsets are not compared, since a rewritten object may be laid out differently. A failed
// ASSERT leaves only this helper, and the calling test goes on.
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
    // Rounding up to 2^n adds at most 2^n - 1 bytes, so this bound suits sections aligned to 8
    // bytes or less. A more strictly aligned section could grow by more and fail here.
    EXPECT_LT(b.sections[i].size, a.sections[i].size + 8);
    EXPECT_EQ(a.sections[i].type, b.sections[i].type);
    EXPECT_EQ(a.sections[i].nreloc, b.sections[i].nreloc);
    EXPECT_EQ(a.sections[i].nlnno, b.sections[i].nlnno);
  }
  EXPECT_EQ(symbol_keys(a), symbol_keys(b)) << a.raw << "\n-----\n" << b.raw;
  EXPECT_EQ(reloc_keys(a), reloc_keys(b));
}

// One clang compilation: a fixture source and the extra flags appended to the command line.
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
  // Library state is global to the process, so each case starts from a reset to stay independent
  // of the ones before it.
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
  // The two written files are compared with each other and not with clang's object, whose section
  // sizes may have been padded on the first copy. Once the library has laid the file out, a
  // further copy must change nothing.
  EXPECT_EQ(vktest::read_file(out), vktest::read_file(again));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XcoffWrite, ::testing::ValuesIn(kCases));

// An XCOFF64 object (the AIX 5 magic llvm-readobj reads) with a file symbol, functions with line numbers, data
// with relocations and an undefined reference.
builder xcoff64_object() {
  builder b;
  b.is64 = true;
  // The sections adjoin: .text covers 0 to 0x200, .data adds 24 bytes to reach 0x218, and .bss
  // starts there. .bss has no bytes, so its 8-byte size is given separately. The symbol values
  // below are addresses in this range.
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x200, 0x60), 0, {}, {}},
                {".data", STYP_DATA, 0x200, std::vector<uint8_t>(24, 0), 0, {}, {}},
                {".bss", STYP_BSS, 0x218, {}, 8, {}, {}}};
  const uint32_t file = b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("one.c")}});
  // The csect entry comes after the function entry because XCOFF expects it to be the last
  // auxiliary entry of a symbol. The returned index is kept for the line numbers and relocations
  // that refer to this symbol.
  const uint32_t alpha = b.add({".alpha", 0, 1, COFF_DT_FCN, C_EXT,
                                {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x40, (4 << 3) | XTY_SD, XMC_PR)}});
  b.add({".bf", 0, 1, 0, C_FCN, {b.lnno_aux(10)}});
  const uint32_t beta = b.add({".beta", 0x100, 1, COFF_DT_FCN, C_HIDEXT,
                               {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x100, (4 << 3) | XTY_SD, XMC_PR)}});
  // For a label the first csect argument is the index of the containing csect, not a length.
  // Address 0x120 lies inside .beta, which runs from 0x100 to 0x200.
  b.add({"inner", 0x120, 1, 0, C_EXT, {b.csect_aux(beta, XTY_LD, XMC_PR)}});
  b.add({"data_sym", 0x200, 2, 0, C_EXT, {b.csect_aux(24, (3 << 3) | XTY_SD, XMC_RW)}});
  b.add({"zeros", 0x218, 3, 0, C_EXT, {b.csect_aux(8, (3 << 3) | XTY_CM, XMC_BS)}});
  // Section number 0 marks the symbol as undefined, and the two relocation lists below both refer
  // to it.
  const uint32_t ext = b.add({"ext_fn", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_PR)}});
  b.symbols[0].value = file;
  b.sections[0].lines = {{alpha, 0}, {0x4, 1}, {0x8, 2}};
  // The three relocations are 8 bytes apart and together cover the 24 bytes of .data. They refer
  // to an external function, a hidden one and an undefined one.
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
  // The library hands back its generic line type, while the records behind it are COFF ones. Entry
  // 0 is the function's own entry, so the source lines start at l[1].
  auto* l = reinterpret_cast<coff_line_record*>(lines);
  EXPECT_EQ(l[1].line_number, 1u);
  EXPECT_EQ(l[2].line_number, 2u);
  // .text starts at address 0, so the address 0x8 given to the builder and the offset read back
  // are the same number.
  EXPECT_EQ(l[2].u.offset, 0x8u);
}

}  // namespace

namespace {

// An output made from scratch: sections, symbols made on the output
// (written without native entries), relocations against them.
struct scratch_section {
  std::string name;
  flagword flags;
  uint64_t vma;
  uint64_t size;
  // This is a log2 value: 2 means 4-byte alignment and 3 means 8-byte alignment.
  uint32_t align_power;
  uint32_t relocs = 0;  // R_POS relocations against the first symbol
};

struct scratch_output {
  bool is64 = false;
  bool executable = false;
  uint64_t start = 0;
  std::vector<scratch_section> sections;
  // The output symbols point at the characters of these strings, so the spec must outlive the
  // write.
  std::vector<std::string> symbols;  // global symbols at 0 of the first section
  // The relocations name a symbol outside the output's symbol table.
  bool stray_symbol = false;
};

// When ok is true, bytes holds the whole file as read from disk. Otherwise error names the failing
// step and bytes stays empty.
struct written {
  bool ok = false;
  std::string bytes;
  std::string error;
};

// Reads n bytes, at most 8, as a big-endian number: 0x02 0x0D gives 0x020D. The cast keeps bytes
// of 0x80 and above from being sign-extended, and at() throws when the file is too short.
uint64_t be(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b.at(off + i));
  return v;
}

written write_scratch(const std::string& path, const scratch_output& spec) {
  written w;
  kam* abfd = kam_open_for_writing(path.c_str(), spec.is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000");
  if (abfd == nullptr || !kam_assign_format(abfd, kam_kind_object) ||
      !abfd->target->choose_arch_mach(abfd, kam_arch_powerpc, 0)) {
    // The error text is taken before the handle is closed, so that closing cannot change it.
    w.error = failure("open");
    if (abfd != nullptr) kam_close_after_done(abfd);
    return w;
  }
  if (spec.executable) abfd->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  kam_set_start_address(abfd, spec.start);
  // Runs parallel to spec.sections, so an index into one is valid in the other.
  std::vector<asection*> secs;
  for (const scratch_section& s : spec.sections) {
    asection* sec = kam_new_named_section_with_flags(abfd, s.name.c_str(), s.flags);
    if (sec == nullptr) {
      w.error = failure("section");
      kam_close_after_done(abfd);
      return w;
    }
    kam_assign_section_size(sec, s.size);
    sec->vma = s.vma;
    kam_set_section_lma(sec, s.vma);
    sec->alignment_power = s.align_power;
    secs.push_back(sec);
  }
  // The extra slot keeps the array from being empty when the spec has no symbols.
  auto* syms = static_cast<asymbol**>(kam_obj_alloc(abfd, (spec.symbols.size() + 1) * sizeof(asymbol*)));
  for (size_t i = 0; i < spec.symbols.size(); ++i) {
    asymbol* s = abfd->target->new_symbol(abfd);
    s->name = spec.symbols[i].c_str();
    s->section = secs.at(0);
    s->flags = KAM_SYM_GLOBAL;
    syms[i] = s;
  }
  // With no names the output gets no symbol table at all, which is the case
  // RelocatableWithoutSymbols checks.
  if (!spec.symbols.empty()) kam_give_symbol_table(abfd, syms, static_cast<unsigned>(spec.symbols.size()));
  const reloc_howto_type* pos = abfd->target->howto_for_name(abfd, "R_POS");
  // All relocations share this one slot. A spec that asks for relocations must therefore name at
  // least one symbol or set stray_symbol.
  asymbol** target = &syms[0];
  // The stray symbol is left out of the table given to the output. The index 1000 set on it is the
  // number expected in the reported message.
  if (spec.stray_symbol) {
    target = static_cast<asymbol**>(kam_obj_alloc(abfd, sizeof(asymbol*)));
    *target = abfd->target->new_symbol(abfd);
    (*target)->name = "stray";
    (*target)->section = secs.at(0);
    (*target)->udata.i = 1000;
  }
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const uint32_t n = spec.sections[i].relocs;
    if (n == 0) continue;
    // Zeroed memory leaves the addend and any other field not set below at zero.
    auto* rel = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, n * sizeof(arelent)));
    auto* ptrs = static_cast<arelent**>(kam_obj_alloc(abfd, (n + 1) * sizeof(arelent*)));
    for (uint32_t k = 0; k < n; ++k) {
      rel[k].symbol_slot = target;
      // Offsets wrap around the section, so a small one can carry any number of relocations: 70000
      // of them in 0x40 bytes reuse 16 offsets. The section size must not be zero here.
      rel[k].address = (4 * k) % secs[i]->size;
      rel[k].howto = pos;
      ptrs[k] = &rel[k];
    }
    abfd->target->assign_section_relocs(abfd, secs[i], ptrs, n);
  }
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    if ((spec.sections[i].flags & KAM_SEC_HAS_CONTENTS) == 0 || spec.sections[i].size == 0) continue;
    // Each section is filled with its own byte, 0x11 for the first and 0x22 for the second, so a
    // test can tell where each one landed in the file. Only the requested size is written, which
    // leaves any padding to the library.
    std::vector<uint8_t> data(spec.sections[i].size, static_cast<uint8_t>(0x11 * (i + 1)));
    if (!kam_put_section_data(abfd, secs[i], data.data(), 0, data.size())) {
      w.error = failure("contents");
      kam_close_after_done(abfd);
      return w;
    }
  }
  // The final close ends the handle even when it fails, so this path must not close it again.
  if (!kam_finish_and_close(abfd)) {
    w.error = failure("write");
    return w;
  }
  w.ok = true;
  w.bytes = vktest::read_file(path);
  return w;
}

constexpr flagword kText = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS;
constexpr flagword kData = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS;

TEST(XcoffLayout, RelocatableWithoutSymbols) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    scratch_output spec;
    spec.is64 = is64;
    // The 0x13 bytes of .text round up to 0x14 at 4-byte alignment, and the 5 bytes of .data round
    // up to 8 at 8-byte alignment.
    spec.sections = {{".text", kText, 0, 0x13, 2}, {".data", kData, 0x14, 0x5, 3}};
    const std::string path = dir.file(is64 ? "n64.o" : "n32.o");
    written w = write_scratch(path, spec);
    ASSERT_TRUE(w.ok) << w.error;
    // File header, section header and auxiliary header sizes. A relocatable XCOFF32 output carries
    // a short 28-byte auxiliary header, and an XCOFF64 one carries none.
    const size_t fh = is64 ? 24 : 20, sh = is64 ? 72 : 40, aux = is64 ? 0 : 28;
    // Flags: no relocations, no line numbers, no symbols, big-endian.
    EXPECT_EQ(be(w.bytes, 18, 2), 0x0001u | 0x0004u | 0x0008u | 0x0200u);
    EXPECT_EQ(be(w.bytes, 16, 2), aux);  // auxiliary header size
    EXPECT_EQ(be(w.bytes, 8, is64 ? 8 : 4), 0u);  // symbol-table offset
    // The sizes are rounded up to the alignment; the padded last section
    // makes the file end with a written zero byte.
    const size_t text_pos = fh + aux + 2 * sh;
    // For XCOFF32 the contents start at 20 + 28 + 80 = 128 and the file is 156 bytes long. For
    // XCOFF64 they start at 24 + 144 = 168 and it is 196 bytes long.
    EXPECT_EQ(w.bytes.size(), text_pos + 0x14 + 0x8);
    EXPECT_EQ(w.bytes.back(), '\0');
    EXPECT_EQ(static_cast<uint8_t>(w.bytes[text_pos]), 0x11);
    EXPECT_EQ(static_cast<uint8_t>(w.bytes[text_pos + 0x14]), 0x22);
    xtest::ro_object ro = xtest::readobj(path);
    ASSERT_EQ(ro.sections.size(), 2u);
    EXPECT_EQ(ro.sections[0].size, 0x14u);
    EXPECT_EQ(ro.sections[0].type, 0x20u);
    EXPECT_EQ(ro.sections[1].scnptr, text_pos + 0x14);
    EXPECT_EQ(ro.sections[1].type, 0x40u);
  }
}

TEST(XcoffLayout, RelocationsStartOnAnEightByteBoundary) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    scratch_output spec;
    spec.is64 = is64;
    // Alignment 2 leaves the size at 6, so the contents end off an 8-byte boundary: at 88 + 6 = 94
    // in XCOFF32 and 96 + 6 = 102 in XCOFF64. The relocations can then start no earlier than 96
    // and 104.
    spec.sections = {{".text", kText, 0, 0x6, 1, 2}};
    // The first name is longer than the 8 bytes an XCOFF32 symbol entry can hold, so it needs the
    // string table, while "g" fits in the entry.
    spec.symbols = {"a_global_symbol", "g"};
    const std::string path = dir.file(is64 ? "r64.o" : "r32.o");
    written w = write_scratch(path, spec);
    ASSERT_TRUE(w.ok) << w.error;
    xtest::ro_object ro = xtest::readobj(path);
    ASSERT_EQ(ro.sections.size(), 1u);
    EXPECT_EQ(ro.sections[0].relptr % 8, 0u);
    EXPECT_EQ(ro.sections[0].nreloc, 2u);
    ASSERT_EQ(ro.relocs.size(), 2u);
    EXPECT_EQ(ro.relocs[0].symbol, "a_global_symbol");
    EXPECT_EQ(ro.relocs[1].vaddr, 4u);
    ASSERT_EQ(ro.symbols.size(), 2u);
    EXPECT_EQ(ro.symbols[1].name, "g");
    EXPECT_EQ(ro.symbols[1].sclass, uint64_t{C_EXT});
    // Flags: symbols and relocations present; no line numbers.
    EXPECT_EQ(be(w.bytes, 18, 2), 0x0004u | 0x0200u);
  }
}

TEST(XcoffLayout, ExecutableTextFollowsItsAddressModuloThePage) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  scratch_output spec;
  spec.executable = true;
  spec.start = 0x10000150;
  // The headers and the 0x10 bytes of .pad0 come to 20 + 72 + 80 + 16 = 188 bytes, well short of
  // 0x150. Placing .text at 0x150 within its page therefore leaves a gap to be filled.
  spec.sections = {{".pad0", kData, 0x20000000, 0x10, 2}, {".text", kText, 0x10000150, 0x20, 2}};
  const std::string path = dir.file("x.o");
  written w = write_scratch(path, spec);
  ASSERT_TRUE(w.ok) << w.error;
  xtest::ro_object ro = xtest::readobj(path);
  ASSERT_EQ(ro.sections.size(), 2u);
  EXPECT_EQ(ro.sections[1].scnptr & 0xfff, 0x150u);
  // The previous loaded section grows to meet it.
  EXPECT_EQ(ro.sections[0].scnptr + ro.sections[0].size, ro.sections[1].scnptr);
  // An executable carries the 72-byte auxiliary header with its entry point.
  EXPECT_EQ(be(w.bytes, 16, 2), 72u);
  EXPECT_EQ(be(w.bytes, 18, 2) & 0x0002u, 0x0002u);
  EXPECT_EQ(be(w.bytes, 20, 2), 0x010Bu);
  // The auxiliary header follows the 20-byte file header, and its entry point field is 16 bytes
  // in.
  EXPECT_EQ(be(w.bytes, 20 + 16, 4), 0x10000150u);
}

TEST(XcoffLayout, RelocationAgainstASymbolOutsideTheTable) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  scratch_output spec;
  spec.sections = {{".text", kText, 0, 0x8, 2, 1}};
  spec.symbols = {"s"};
  spec.stray_symbol = true;
  const std::string path = dir.file("stray.o");
  // The capture must exist before the write, because the message is reported while the file is
  // being written.
  objtest::reporter_capture cap;
  written w = write_scratch(path, spec);
  EXPECT_FALSE(w.ok);
  // The "write" prefix shows that the bad index is noticed only at the final close, not when the
  // relocations are assigned.
  EXPECT_EQ(w.error, "write: bad value");
  EXPECT_EQ(cap.text, path + ": reloc against a non-existent symbol index: 1000\n");
}

TEST(XcoffLayout, HeadersSize) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  for (bool is64 : {false, true}) {
    kam* abfd = kam_open_for_writing(dir.file("h.o").c_str(), is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000");
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(kam_assign_format(abfd, kam_kind_object));
    kam_new_named_section_with_flags(abfd, ".text", kText);
    kam_new_named_section_with_flags(abfd, ".data", kData);
    // The size depends on the number of sections and not on their contents: 168 bytes for XCOFF64
    // and 128 for XCOFF32.
    EXPECT_EQ(abfd->target->headers_size(abfd, nullptr), is64 ? 24 + 2 * 72 : 20 + 28 + 2 * 40);
    // Asking for the full auxiliary header adds 120 bytes for XCOFF64, which had none, and
    // replaces 28 with 72 for XCOFF32. The totals become 288 and 172.
    xcoff_data(abfd)->full_aouthdr = 1;
    EXPECT_EQ(abfd->target->headers_size(abfd, nullptr), is64 ? 24 + 120 + 2 * 72 : 20 + 72 + 2 * 40);
    kam_close_after_done(abfd);
  }
}

TEST(XcoffLayout, ManyRelocationsGetAnOverflowHeader) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  scratch_output spec;
  // 70000 does not fit the 16-bit relocation count of an XCOFF32 section header, whose largest
  // value is 65535.
  spec.sections = {{".text", kText, 0, 0x40, 2}, {".data", kData, 0x40, 0x40, 2, 70000}};
  spec.symbols = {"s"};
  const std::string path = dir.file("o.o");
  written w = write_scratch(path, spec);
  ASSERT_TRUE(w.ok) << w.error;
  // Three section headers: .text, .data with capped counts, .ovrflo.
  EXPECT_EQ(be(w.bytes, 2, 2), 3u);
  // The .data header follows the file header, the auxiliary header and the .text header, at 88.
  // The overflow header comes next, at 128.
  const size_t data_hdr = 20 + 28 + 40, ovr = 20 + 28 + 80;
  EXPECT_EQ(be(w.bytes, data_hdr + 32, 2), 0xFFFFu);
  // The line number count is capped as well, although .data has no line numbers, because the two
  // counts are marked as overflowed together.
  EXPECT_EQ(be(w.bytes, data_hdr + 34, 2), 0xFFFFu);
  EXPECT_EQ(w.bytes.substr(ovr, 8), std::string(".ovrflo\0", 8));
  EXPECT_EQ(be(w.bytes, ovr + 8, 4), 70000u);      // real relocation count
  EXPECT_EQ(be(w.bytes, ovr + 32, 2), 2u);         // the section it extends
  EXPECT_EQ(be(w.bytes, ovr + 36, 4), 0x8000u);
  // Both headers give the same file offset for the relocations, so there is one table and not a
  // second one for the excess.
  EXPECT_EQ(be(w.bytes, ovr + 24, 4), be(w.bytes, data_hdr + 24, 4));
  // Read back through the library, the section has all its relocations.
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  asection* data = xtest::section_named(f.abfd, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->reloc_count, 70000u);
}

TEST(XcoffLayout, SectionLimit) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  // 32766 is the largest count that can be written, and one more must fail.
  for (unsigned count : {32766u, 32767u}) {
    SCOPED_TRACE(count);
    scratch_output spec;
    // Without flags or size these sections have no contents to write, so the test exercises only
    // the headers.
    for (unsigned i = 0; i < count; ++i) spec.sections.push_back({".s" + std::to_string(i), 0, 0, 0, 0});
    const std::string path = dir.file("many.o");
    objtest::reporter_capture cap;
    written w = write_scratch(path, spec);
    if (count == 32766u) {
      EXPECT_TRUE(w.ok) << w.error;
      EXPECT_EQ(be(w.bytes, 2, 2), 32766u);
      EXPECT_EQ(cap.text, "");
    } else {
      EXPECT_FALSE(w.ok);
      EXPECT_EQ(w.error, "write: file too big");
      // The number in the message is one more than the number of sections created: 32767 sections
      // are reported as 32768.
      EXPECT_EQ(cap.text, path + ": too many sections (32768)\n");
    }
  }
}

}  // namespace
