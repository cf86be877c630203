// Damaged XCOFF objects of both sizes: each gives its error (and message),
// never a crash or a read outside the file; every read the vectors offer is
// then asked of whatever was recognised.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Offsets of the parts of a built object.
struct layout {
  bool is64;
  size_t fh, sh;        // header sizes
  size_t symoff;        // symbol table
  size_t nsyms;         // entries
  size_t strtab;        // string table
  size_t text_hdr, data_hdr;
};

// Builds the intact object that each row damages. Its five symbols take eleven 18-byte entries
// once auxiliary entries are counted: .file 0-1, .function_name 2-4, .bf 5-6, label 7-8,
// data_csect 9-10. Rows address entries by these numbers, so adding or moving a symbol here shifts
// the entry they hit.
builder base(bool is64) {
  builder b;
  b.is64 = is64;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x80, 0), 0, {}, {}},
                {".data", STYP_DATA, 0x80, std::vector<uint8_t>(0x10, 0), 0, {}, {}}};
  b.add({".file", 0, N_DEBUG, 0, C_FILE, {b.file_aux("a_long_file_name.c")}});
  // The name has 14 characters, more than the eight an XCOFF32 symbol holds inline, so it goes to
  // the string table in both sizes; the rows on the string table and on name offsets need such
  // names.
  uint32_t fn = b.add({".function_name", 0, 1, COFF_DT_FCN, C_EXT,
                       {b.fcn_aux(0x40, 0, 0), b.csect_aux(0x80, XTY_SD, XMC_PR)}});
  b.add({".bf", 0, 1, 0, C_FCN, {b.lnno_aux(3)}});
  uint32_t lbl = b.add({"label", 0x40, 1, 0, C_EXT, {b.csect_aux(fn, XTY_LD, XMC_PR)}});
  b.add({"data_csect", 0x80, 2, 0, C_HIDEXT, {b.csect_aux(0x10, XTY_SD, XMC_RW)}});
  b.sections[0].lines = {{fn, 0}, {0x4, 1}, {0x8, 2}};
  // The size byte holds the bit length minus one, 63 or 31, and type 0 is a plain address. The
  // places 0x80 and 0x88 leave room for an 8-byte word each in the 0x10 bytes of .data.
  b.sections[1].relocs = {{0x80, fn, static_cast<uint8_t>(is64 ? 63 : 31), 0},
                          {0x88, lbl, static_cast<uint8_t>(is64 ? 63 : 31), 0}};
  return b;
}

// Works out positions from the finished bytes, so it must run before a patch changes the header
// fields it reads. The section headers are taken to follow the file header directly, as base sets
// up no auxiliary header.
layout layout_of(const builder& b, const std::vector<uint8_t>& bytes) {
  layout l{};
  l.is64 = b.is64;
  l.fh = b.is64 ? 24 : 20;
  l.sh = b.is64 ? 72 : 40;
  l.symoff = b.is64 ? xtest::get64(bytes, 8) : xtest::get32(bytes, 8);
  l.nsyms = b.is64 ? xtest::get32(bytes, 20) : xtest::get32(bytes, 12);
  l.strtab = l.symoff + 18 * l.nsyms;
  l.text_hdr = l.fh;
  l.data_hdr = l.fh + l.sh;
  return l;
}

void put_word(std::vector<uint8_t>& b, size_t off, uint64_t v, bool wide) {
  if (wide)
    xtest::put64(b, off, v);
  else
    xtest::put32(b, off, v);
}

// Every read the XCOFF vectors offer; counts what failed.
struct outcome {
  long symbols = -2;
  long relocs_failed = 0;
};

// Reads symbols first, since relocations and line lookups take the symbol array. A failed symbol
// read does not stop it: the later calls then get an array with nothing but the null terminator,
// so their failures are counted too.
outcome read_everything(kam* abfd) {
  outcome o;
  const kam_format_vector* v = abfd->target;
  std::vector<asymbol*> syms;
  long bytes = v->symtab_space_needed(abfd);
  if (bytes > 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
    o.symbols = v->read_symbols(abfd, syms.data());
    // A count of zero or a failure leaves the vector empty, so the loop below touches no slot that
    // was not filled.
    syms.resize(o.symbols > 0 ? static_cast<size_t>(o.symbols) : 0);
  } else {
    o.symbols = -1;
  }
  FILE* null = fopen("/dev/null", "w");
  for (asymbol* s : syms) {
    for (int how = 0; how <= 2; ++how) v->describe_symbol(abfd, null, s, how);
    kam_symbol_summary sum{};
    v->symbol_summary(abfd, s, &sum);
  }
  fclose(null);
  syms.push_back(nullptr);
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    // A size of zero is neither read nor counted as a failure. A negative size and a failed read
    // each add one, so a section adds at most one.
    long rb = v->reloc_space_needed(abfd, sec);
    if (rb > 0) {
      std::vector<arelent*> rel(static_cast<size_t>(rb) / sizeof(arelent*) + 1);
      if (v->read_relocs(abfd, sec, rel.data(), syms.data()) < 0) o.relocs_failed++;
    } else if (rb < 0) {
      o.relocs_failed++;
    }
    const char* file;
    const char* function;
    unsigned line;
    // Offset 8 is the place of the last .text line entry, and 0x200 lies beyond both sections of
    // base (0x80 and 0x10 bytes). The results are ignored; the messages these calls cause are
    // compared by the test.
    for (kam_vma off : {kam_vma{0}, kam_vma{8}, kam_vma{0x200}})
      v->locate_source_line(abfd, syms.data(), sec, off, &file, &function, &line, nullptr);
  }
  return o;
}

struct damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const layout&)> patch;
  bool recognised;
  long symbols;          // the symbol count read, or -1
  long relocs_failed;
  kam_error_type error;  // after the failing read (KAM_E_OK: not checked)
  const char* message;   // "%s" stands for the file's path
};

class XcoffDamaged : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(XcoffDamaged, Table) {
  const bool is64 = GetParam();
  const damage cases[] = {
      {"intact", [](auto&, auto&) {}, true, 5, 0, KAM_E_OK, ""},
      {"file header cut", [](auto& b, auto&) { b.resize(10); }, false, 0, 0, KAM_E_OK, ""},
      {"section headers cut", [](auto& b, const layout& l) { b.resize(l.fh + l.sh / 2); },
       false, 0, 0, KAM_E_OK, ""},
      {"section count past the file",
       [](auto& b, auto&) { xtest::put16(b, 2, 0x7fff); }, false, 0, 0, KAM_E_OK, ""},
      {"auxiliary header past the file",
       [](auto& b, const layout& l) {
         xtest::put16(b, 16, l.is64 ? 120 : 72);
         b.resize(l.fh + 30);
       },
       false, 0, 0, KAM_E_OK, ""},
      {"symbol count past the file",
       [](auto& b, const layout& l) { xtest::put32(b, l.is64 ? 20 : 12, 100000); }, true, -1, 1,
       KAM_E_TRUNCATED, ""},
      // The first symbol is read for the CPU type: the file is refused.
      {"symbol table offset past the file",
       [](auto& b, const layout& l) { put_word(b, 8, b.size() + 100, l.is64); }, false, 0, 0,
       KAM_E_OK, ""},
      {"symbol table offset at the top of the address space",
       [](auto& b, const layout& l) { put_word(b, 8, l.is64 ? ~0ull : 0xffffffffu, l.is64); },
       false, 0, 0, KAM_E_OK, ""},
      {"symbol count at the top",
       [](auto& b, const layout& l) { xtest::put32(b, l.is64 ? 20 : 12, 0xffffffffu); }, true,
       -1, 1, KAM_E_TRUNCATED, ""},
      {"string table size past the file",
       [](auto& b, const layout& l) { xtest::put32(b, l.strtab, 0x100000); }, true, -1, 1,
       KAM_E_BAD_VALUE, "%s: bad string table size 1048576\n"},
      {"string table size below 4",
       [](auto& b, const layout& l) { xtest::put32(b, l.strtab, 2); }, true, -1, 1,
       KAM_E_BAD_VALUE, "%s: bad string table size 2\n"},
      {"string table missing",
       [](auto& b, const layout& l) { b.resize(l.strtab); }, true, 5, 0, KAM_E_OK, ""},
      {"name offsets out of range",
       [](auto& b, const layout& l) {
         // Walks all 18-byte entries, auxiliary ones included, so words inside auxiliary entries
         // change as well. XCOFF64 keeps the name offset at byte 8. XCOFF32 has one at byte 4 just
         // when the name starts with zero bytes, hence the test that spares inline names such as
         // .bf.
         for (size_t i = 0; i < l.nsyms; ++i) {
           size_t at = l.symoff + 18 * i;
           if (l.is64)
             xtest::put32(b, at + 8, 0x7fffff00);
           else if (b[at] == 0)
             xtest::put32(b, at + 4, 0x7fffff00);
           // The file name too.
           if (b[at + 16] == C_FILE) xtest::put32(b, at + 18 + 4, 0x7fffff00);
         }
       },
       true, 5, 0, KAM_E_OK, ""},
      {"auxiliary entries missing",
       [](auto& b, const layout& l) { b[l.symoff + 18 * (l.nsyms - 2) + 17] = 5; }, true, -1, 1,
       KAM_E_BAD_VALUE, ""},
      {"auxiliary count of 255 on the first symbol",
       [](auto& b, const layout& l) { b[l.symoff + 17] = 255; }, true, -1, 1, KAM_E_BAD_VALUE,
       ""},
      {"label's csect index past the table",
       [](auto& b, const layout& l) { xtest::put32(b, l.symoff + 18 * 8, 0x7fffffff); }, true, 5,
       0, KAM_E_OK, ""},
      {"relocation count past the file",
       [](auto& b, const layout& l) {
         // 0xfffe is the highest XCOFF32 count that is taken as it stands, since 0xffff refers to
         // an overflow section header. 65534 relocations of 10 bytes need 655340 bytes, far more
         // than the file has.
         if (l.is64)
           xtest::put32(b, l.data_hdr + 56, 0x7fffffff);
         else
           xtest::put16(b, l.data_hdr + 32, 0xfffe);
       },
       true, 5, 1, KAM_E_TRUNCATED, ""},
      {"relocation offset past the file",
       [](auto& b, const layout& l) {
         // Four bytes are left at this offset, while the two relocations of .data need 20 bytes in
         // XCOFF32 and 28 in XCOFF64.
         put_word(b, l.data_hdr + (l.is64 ? 40 : 24), b.size() - 4, l.is64);
       },
       true, 5, 1, KAM_E_TRUNCATED, ""},
      {"relocation symbol past the table",
       [](auto& b, const layout& l) {
         size_t rel = l.is64 ? xtest::get64(b, l.data_hdr + 40) : xtest::get32(b, l.data_hdr + 24);
         // The symbol index follows the address, which is four or eight bytes wide; 0x12345 is the
         // 74565 of the message. The read itself still succeeds, so no failure is counted.
         xtest::put32(b, rel + (l.is64 ? 8 : 4), 0x12345);
       },
       true, 5, 0, KAM_E_OK, "%s: warning: illegal symbol index 74565 in relocs\n"},
      {"line numbers past the file",
       [](auto& b, const layout& l) {
         // Three line entries take 18 bytes in XCOFF32 and 36 in XCOFF64, but two bytes remain.
         put_word(b, l.text_hdr + (l.is64 ? 48 : 28), b.size() - 2, l.is64);
       },
       true, 5, 0, KAM_E_OK, "%s: warning: line number table read failed\n"},
      {"line number count past the file",
       [](auto& b, const layout& l) {
         if (l.is64)
           xtest::put32(b, l.text_hdr + 60, 0x7fffffff);
         else
           xtest::put16(b, l.text_hdr + 34, 0xfffe);
       },
       true, 5, 0, KAM_E_OK, "%s: warning: line number table read failed\n"},
      {"section contents past the file",
       [](auto& b, const layout& l) { put_word(b, l.text_hdr + (l.is64 ? 24 : 16), 0x7fffffff, l.is64); },
       true, 5, 0, KAM_E_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::scratch_dir dir;
    builder b = base(is64);
    std::vector<uint8_t> bytes = b.bytes();
    const layout l = layout_of(b, bytes);
    c.patch(bytes, l);
    const std::string path = dir.file("damaged.o");
    xtest::write(path, bytes);
    objtest::reporter_capture cap;
    xtest::opened f(path);
    EXPECT_EQ(f.abfd != nullptr, c.recognised);
    if (f.abfd == nullptr) continue;
    // Drops an error left by recognition; otherwise it could pass for the one the reads below
    // should set.
    kam_set_error(KAM_E_OK);
    outcome o = read_everything(f.abfd);
    EXPECT_EQ(o.symbols, c.symbols);
    EXPECT_EQ(o.relocs_failed, c.relocs_failed);
    if (c.error != KAM_E_OK) {
      EXPECT_EQ(kam_current_error(), c.error);
    }
    // A failed load is tried again by each later read, and says so again:
    // the text is the message, once or more.
    std::string want = c.message;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    if (want.empty()) {
      EXPECT_EQ(cap.text, "");
    } else {
      // Needed because the loop below compares nothing when the text is empty. In the loop a
      // cut-off last repeat gives a shorter substr and fails too.
      ASSERT_FALSE(cap.text.empty());
      for (size_t at = 0; at < cap.text.size(); at += want.size())
        ASSERT_EQ(cap.text.substr(at, want.size()), want);
    }
    // Whatever was read, the section contents beyond the file are refused.
    asection* text = xtest::section_named(f.abfd, ".text");
    // Holds for the row that sets the .text size to 0x7fffffff. The read starts at the file's
    // length, inside the claimed section yet with no byte of the file behind it.
    if (text != nullptr && text->size > bytes.size()) {
      std::vector<uint8_t> buf(16);
      EXPECT_FALSE(f.abfd->target->read_section_bytes(f.abfd, text, buf.data(),
                                                       static_cast<file_ptr>(bytes.size()), 16));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, XcoffDamaged, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Xcoff64" : "Xcoff32");
                         });

// XCOFF64 auxiliary entries carry their kind: a wrong one is reported and
// the entry left empty.
TEST(XcoffDamaged, WrongAuxiliaryType) {
  // A plain TEST does not derive from the fixture class of the same name, so SetUp is not run and
  // the reset has to be done here.
  objtest::reset_library();
  vktest::scratch_dir dir;
  builder b = base(true);
  std::vector<uint8_t> bytes = b.bytes();
  const layout l = layout_of(b, bytes);
  // The function entry of .function_name (entry 3) claims to be a csect.
  bytes[l.symoff + 18 * 3 + 17] = 251;
  const std::string path = dir.file("aux.o");
  xtest::write(path, bytes);
  objtest::reporter_capture cap;
  xtest::opened f(path);
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_EQ(read_everything(f.abfd).symbols, 5);
  EXPECT_EQ(cap.text, path + ": wrong auxtype 0xfb for storage class 0x2\n");
}

}  // namespace
