// The XCOFF records in both sizes (swaps in and out), the four format
// records, recognition by magic and auxiliary header, section flags from
// section types, overflow headers, and the file's architecture.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Fixture for tests that build an object file as bytes, store it in a scratch directory and open
// it through the library. GoogleTest constructs a new fixture for each test, so the directory and
// the counter start afresh each time.
class XcoffFormat : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
  int counter = 0;

  // Each call yields a new name, f0.o, then f1.o and so on, so a test can keep several files open
  // without one overwriting another.
  std::string write(const std::vector<uint8_t>& bytes) {
    std::string path = dir.file("f" + std::to_string(counter++) + ".o");
    xtest::write(path, bytes);
    return path;
  }
};

// Smallest useful object: two 16-byte sections laid end to end, .text at 0 and .data at 16, plus
// one external symbol. Tests change the returned builder before asking it for bytes.
builder small(bool is64) {
  builder b;
  b.is64 = is64;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(16, 0), 0, {}, {}},
                {".data", STYP_DATA, 16, std::vector<uint8_t>(16, 0), 0, {}, {}}};
  // Section numbers count from 1, so 2 is .data, and the value 16 is that section's address. The
  // csect entry gives the symbol the whole 16 bytes of the section.
  b.add({"d", 16, 2, 0, C_EXT, {b.csect_aux(16, XTY_SD, XMC_RW)}});
  return b;
}

TEST_F(XcoffFormat, FormatRecords) {
  const xcoff_format_ops* all[] = {&xcoff_rs6000_format_ops, &xcoff_powermac_format_ops,
                                   &xcoff64_format_ops, &xcoff64_aix5_format_ops};
  // These values are shared by both record sizes and all four vectors. What differs between them
  // is checked one record at a time after the loop.
  for (const xcoff_format_ops* o : all) {
    EXPECT_EQ(o->coff.syment_size, 18u);
    EXPECT_EQ(o->coff.auxent_size, 18u);
    EXPECT_EQ(o->coff.filename_length, 14u);
    EXPECT_EQ(o->coff.max_sections, 0x8000u);
    EXPECT_EQ(o->coff.default_align_power, 3u);
    // Long section names cannot be switched on: the call returns false, and the next check shows
    // that the setting still reads 0 after the attempt.
    EXPECT_FALSE(o->coff.set_long_names(nullptr, 1));
    EXPECT_EQ(o->coff.long_section_names, 0);
    EXPECT_EQ(o->coff.symbol_class_hook, nullptr);
  }
  EXPECT_EQ(xcoff_rs6000_format_ops.magic, 0x1dfu);
  EXPECT_EQ(xcoff_rs6000_format_ops.arch, static_cast<uint32_t>(kam_arch_rs6000));
  EXPECT_EQ(xcoff_rs6000_format_ops.mach, 6000u);
  EXPECT_EQ(xcoff_rs6000_format_ops.rtinit_size, 64u);
  EXPECT_EQ(xcoff_powermac_format_ops.arch, static_cast<uint32_t>(kam_arch_powerpc));
  EXPECT_EQ(xcoff_powermac_format_ops.mach, 32u);
  EXPECT_EQ(xcoff_powermac_format_ops.rtinit_size, 0u);
  EXPECT_EQ(xcoff64_format_ops.magic, 0x1efu);
  EXPECT_EQ(xcoff64_aix5_format_ops.magic, 0x1f7u);
  EXPECT_EQ(xcoff64_format_ops.mach, 620u);
  EXPECT_EQ(xcoff64_format_ops.coff.filehdr_size, 24u);
  EXPECT_EQ(xcoff64_format_ops.coff.aouthdr_size, 120u);
  EXPECT_EQ(xcoff64_format_ops.coff.scnhdr_size, 72u);
  EXPECT_EQ(xcoff64_format_ops.coff.reloc_size, 14u);
  EXPECT_EQ(xcoff64_format_ops.coff.lineno_size, 12u);
  EXPECT_EQ(xcoff64_format_ops.coff.names_in_strtab, 1);
  EXPECT_EQ(xcoff64_format_ops.coff.debug_prefix_size, 4u);
  EXPECT_EQ(xcoff64_format_ops.loader_header_size, 56u);
  EXPECT_EQ(xcoff64_format_ops.rtinit_size, 88u);
  EXPECT_EQ(xcoff_rs6000_format_ops.coff.reloc_size, 10u);
  EXPECT_EQ(xcoff_rs6000_format_ops.small_aouthdr_size, 28u);
  EXPECT_EQ(xcoff_rs6000_format_ops.loader_reloc_howto, &xcoff_loader_reloc_howto);
  // Addresses are compared, not contents: a target must point at the very record declared for it.
  // The two 64-bit records are easy to mix up, since they are told apart here by their magic.
  EXPECT_EQ(kam_target_by_name("aixcoff-rs6000")->format_private_data, &xcoff_rs6000_format_ops);
  EXPECT_EQ(kam_target_by_name("aix5coff64-rs6000")->format_private_data,
            &xcoff64_aix5_format_ops);
}

TEST_F(XcoffFormat, RecognitionByMagic) {
  // Several 32-bit magics lead to one target, while each accepted 64-bit magic has its own. The
  // null rows are near misses, 0x1de beside 0x1dd and 0x1f0 beside 0x1ef, which must not open at
  // all.
  const struct {
    bool is64;
    uint16_t magic;
    const char* target;  // NULL: not an object
  } cases[] = {
      {false, 0x1df, "aixcoff-rs6000"},    {false, 0x1d8, "aixcoff-rs6000"},
      {false, 0x1dd, "aixcoff-rs6000"},    {false, 0x1de, nullptr},
      {true, 0x1ef, "aixcoff64-rs6000"},   {true, 0x1f7, "aix5coff64-rs6000"},
      {true, 0x1f0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    builder b = small(c.is64);
    b.magic = c.magic;
    xtest::opened f(write(b.bytes()));
    // A refused file leaves no handle, so the loop moves on before the checks below dereference
    // it.
    if (c.target == nullptr) {
      EXPECT_EQ(f.abfd, nullptr);
      continue;
    }
    ASSERT_NE(f.abfd, nullptr);
    EXPECT_STREQ(f.abfd->target->name, c.target);
    // The table holds two entries, the symbol and its csect auxiliary entry, but only the symbol
    // itself counts.
    EXPECT_EQ(xtest::read_symbols(f.abfd).size(), 1u);
  }
}

// The CPU type comes from a full auxiliary header, else from the low byte
// of the first symbol's type when it is a file symbol.
TEST_F(XcoffFormat, ArchitectureAndAuxiliaryHeader) {
  // Types 1 to 3 each select a PowerPC machine. Zero and the unlisted values 4 and 9 fall back to
  // rs6000 with machine 6000.
  const struct {
    unsigned cpu;
    uint32_t arch;
    uint64_t mach;
  } cpus[] = {{0, kam_arch_rs6000, 6000}, {1, kam_arch_powerpc, 601}, {2, kam_arch_powerpc, 620},
              {3, kam_arch_powerpc, 32},  {4, kam_arch_rs6000, 6000}, {9, kam_arch_rs6000, 6000}};
  for (const auto& c : cpus) {
    SCOPED_TRACE(c.cpu);
    builder b = small(false);
    // The file symbol has to come before "d", because the CPU type is taken from the first symbol
    // only. Its type field carries the CPU number.
    b.symbols.insert(b.symbols.begin(),
                     builder::symbol{".file", 0, N_DEBUG, static_cast<uint16_t>(c.cpu), C_FILE, {}});
    // The symbol was inserted directly and not through add, so the parallel list of name offsets
    // needs its own entry at the front to keep "d" at the same index in both.
    b.name_offsets.insert(b.name_offsets.begin(), 0);
    xtest::opened f(write(b.bytes()));
    ASSERT_NE(f.abfd, nullptr);
    EXPECT_EQ(kam_file_arch(f.abfd), c.arch);
    EXPECT_EQ(kam_file_mach(f.abfd), c.mach);
  }

  // Insert an auxiliary header of SIZE bytes after the file header.
  auto with_aouthdr = [](const builder& b, size_t size, bool is64) {
    std::vector<uint8_t> in = b.bytes();
    // File header and section header sizes, 20 and 40 bytes in the 32-bit format, 24 and 72 in the
    // 64-bit one. The offset fixes below depend on both.
    const size_t fh = is64 ? 24 : 20;
    const size_t sh = is64 ? 72 : 40;
    // Starts as zeros, so a field not set below reads as zero in the file.
    std::vector<uint8_t> aux(size, 0);
    // The first 28 bytes are the short form of the header. In the 32-bit layout they already hold
    // the entry address at offset 16, which is why the 28-byte case can still check the start
    // address.
    if (size >= 28) {
      xtest::put16(aux, 0, 0x10b);
      if (!is64) xtest::put32(aux, 16, 0x1234);  // entry
    }
    if (size >= 72 && !is64) {
      xtest::put32(aux, 28, 0x5000);  // TOC anchor
      xtest::put16(aux, 32, 1);       // entry section
      xtest::put16(aux, 38, 2);       // TOC section
      xtest::put16(aux, 44, 5);       // text alignment
      xtest::put16(aux, 46, 4);       // data alignment
      xtest::put16(aux, 48, ('R' << 8) | 'O');
      xtest::put16(aux, 50, 0x0003);  // powerpc:common
      xtest::put32(aux, 52, 0x10000);
      xtest::put32(aux, 56, 0x20000);
    }
    // The 64-bit layout moves things about: the TOC anchor is 8 bytes wide at 24 and the entry
    // address sits at 80. The TOC section at 38 and the CPU type at 50 keep their 32-bit places.
    // The first field is overwritten with 0x1ef.
    if (size >= 120 && is64) {
      xtest::put16(aux, 0, 0x1ef);
      xtest::put64(aux, 24, 0x5000);
      xtest::put16(aux, 38, 2);
      xtest::put16(aux, 50, 0x0002);
      xtest::put64(aux, 80, 0x1234);
    }
    std::vector<uint8_t> out(in.begin(), in.begin() + fh);
    out.insert(out.end(), aux.begin(), aux.end());
    out.insert(out.end(), in.begin() + fh, in.end());
    // The auxiliary header's size field is at offset 16 of the file header in both formats.
    // Without it a reader would take the inserted bytes for section headers.
    xtest::put16(out, 16, size);
    // Every file offset moves by SIZE.
    auto shift = [&](size_t off, bool wide) {
      if (wide) {
        uint64_t v = xtest::get64(out, off);
        // An offset of zero means that the table or contents are absent. Adding the size would
        // turn it into a pointer to unrelated bytes, so zeros stay as they are.
        if (v) xtest::put64(out, off, v + size);
      } else {
        uint64_t v = xtest::get32(out, off);
        if (v) xtest::put32(out, off, v + size);
      }
    };
    // The symbol table offset is at 8 in both formats, but is 4 bytes wide in one and 8 in the
    // other.
    shift(8, is64);
    for (size_t i = 0; i < b.sections.size(); ++i) {
      // Section headers have moved too, so they are found past the new header. For .data in a
      // 32-bit file with 72 extra bytes this is 20 + 72 + 40 = 132, and its contents, relocation
      // and line number offsets are then at 152, 156 and 160.
      size_t at = fh + size + i * sh;
      for (int k = 0; k < 3; ++k) shift(at + (is64 ? 32 + 8 * k : 20 + 4 * k), is64);
    }
    return out;
  };

  {
    // A short header supplies the start address and nothing more. The TOC stays 0, the CPU type
    // stays 0xffff and the text alignment stays 2, the values used when no full header is present.
    // Reading the symbol also proves that the shifted offsets are right.
    xtest::opened f(write(with_aouthdr(small(false), 28, false)));
    ASSERT_NE(f.abfd, nullptr);
    xcoff_object_data* d = xcoff_data(f.abfd);
    EXPECT_EQ(d->full_aouthdr, 0);
    EXPECT_EQ(d->toc, 0u);
    EXPECT_EQ(d->cputype, 0xffff);
    EXPECT_EQ(d->text_align_power, 2u);
    EXPECT_EQ(f.abfd->start_address, 0x1234u);
    EXPECT_EQ(xtest::read_symbols(f.abfd).size(), 1u);
  }
  {
    xtest::opened f(write(with_aouthdr(small(false), 72, false)));
    ASSERT_NE(f.abfd, nullptr);
    xcoff_object_data* d = xcoff_data(f.abfd);
    EXPECT_EQ(d->full_aouthdr, 1);
    EXPECT_EQ(d->toc, 0x5000u);
    EXPECT_EQ(d->snentry, 1);
    EXPECT_EQ(d->sntoc, 2);
    EXPECT_EQ(d->text_align_power, 5u);
    EXPECT_EQ(d->data_align_power, 4u);
    EXPECT_EQ(d->modtype, ('R' << 8) | 'O');
    EXPECT_EQ(d->maxstack, 0x10000u);
    EXPECT_EQ(d->maxdata, 0x20000u);
    // The CPU type 3 written into the header selects machine 32, as it does when it comes from a
    // file symbol.
    EXPECT_EQ(kam_file_mach(f.abfd), 32u);
    // Alignments are powers of two and are handed on to the sections: 5 gives .text 32 bytes, 4
    // gives .data 16.
    EXPECT_EQ(xtest::section_named(f.abfd, ".text")->alignment_power, 5u);
    EXPECT_EQ(xtest::section_named(f.abfd, ".data")->alignment_power, 4u);
  }
  {
    objtest::reporter_capture cap;
    // Same contents as the 72-byte header with four zero bytes added. A 32-bit header of this size
    // is not accepted, and the whole file goes unrecognized.
    xtest::opened f(write(with_aouthdr(small(false), 76, false)));
    EXPECT_EQ(f.abfd, nullptr);
    EXPECT_EQ(kam_current_error(), KAM_E_UNRECOGNIZED);
  }
  {
    builder b64 = small(true);
    b64.magic = 0x1ef;
    xtest::opened f(write(with_aouthdr(b64, 120, true)));
    ASSERT_NE(f.abfd, nullptr);
    xcoff_object_data* d = xcoff_data(f.abfd);
    EXPECT_EQ(d->full_aouthdr, 1);
    EXPECT_EQ(d->xcoff64, 1);
    EXPECT_EQ(d->toc, 0x5000u);
    EXPECT_EQ(f.abfd->start_address, 0x1234u);
    EXPECT_EQ(kam_file_mach(f.abfd), 620u);
  }
}

TEST_F(XcoffFormat, SectionFlagsFromTypes) {
  // One-letter names keep each row of the table on a single line.
  constexpr flagword A = KAM_SEC_ALLOC, L = KAM_SEC_LOAD, N = KAM_SEC_NEVER_LOAD,
                     C = KAM_SEC_CODE, D = KAM_SEC_DATA, T = KAM_SEC_THREAD_LOCAL,
                     G = KAM_SEC_DEBUGGING, H = KAM_SEC_HAS_CONTENTS, R = KAM_SEC_READONLY,
                     S = KAM_SEC_SHARED_LIBRARY;
  // Rows with a type are classified by it; rows with type 0 fall back to the section's name, and
  // an unknown name such as .other is treated as loaded contents. NOLOAD acts differently by type:
  // text loses both alloc and load and becomes a shared library section, while bss keeps alloc.
  const struct {
    const char* name;
    uint32_t type;
    bool contents;
    flagword flags;
  } rows[] = {
      {".text", STYP_TEXT, true, C | L | A | H},
      {".tx2", STYP_TEXT | STYP_NOLOAD, true, C | N | S | H},
      {".data", STYP_DATA, true, D | L | A | H},
      {".bss", STYP_BSS, false, A},
      {".bss2", STYP_BSS | STYP_NOLOAD, false, N | A},
      {".info", STYP_INFO, true, H},
      {".pad", STYP_PAD, true, H},
      {".tdata", STYP_TDATA, true, D | T | L | A | H},
      {".tbss", STYP_TBSS, false, T | A},
      {".except", STYP_EXCEPT, true, L | H},
      {".loader", STYP_LOADER, true, L | H},
      {".typchk", STYP_TYPCHK, true, L | H},
      {".dwinfo", STYP_DWARF | 0x10000, true, G | H},
      {".lit", STYP_OVRFLO | STYP_TEXT, true, R | L | A},
      {".text", 0, true, C | L | A | H},
      {".data", 0, true, D | L | A | H},
      {".bss", 0, false, A},
      {".debug", 0, true, H},
      {".stabstr", 0, true, H},
      {".other", 0, true, A | L | H},
  };
  builder b;
  for (const auto& r : rows) {
    builder::section s{r.name, r.type, 0, {}, 0, {}, {}};
    // Sections with contents get 8 bytes of file data, the others only a size, so that the
    // has-contents flag can be tested both ways.
    if (r.contents)
      s.data.assign(8, 0);
    else
      s.bss_size = 8;
    b.sections.push_back(s);
  }
  b.add({"d", 0, 1, 0, C_EXT, {}});
  xtest::opened f(write(b.bytes()));
  ASSERT_NE(f.abfd, nullptr);
  // The list is walked in step with the rows, since .text, .data and .bss each occur twice and a
  // lookup by name could not tell the pairs apart.
  asection* s = f.abfd->sections;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, r.name);
    // The literal combination has no has-contents flag of its own: its
    // contents offset adds it.
    flagword want = r.flags;
    if (r.type == (STYP_OVRFLO | STYP_TEXT)) want |= H;
    EXPECT_EQ(s->flags, want);
    s = s->next;
  }
  // DWARF and stab string sections must be packed without gaps, so their power is 0, which is byte
  // alignment. The others keep the format's default of 3, or 8 bytes.
  EXPECT_EQ(xtest::section_named(f.abfd, ".dwinfo")->alignment_power, 0u);
  EXPECT_EQ(xtest::section_named(f.abfd, ".stabstr")->alignment_power, 0u);
  EXPECT_EQ(xtest::section_named(f.abfd, ".other")->alignment_power, 3u);
}

// A section with 0xffff relocations takes its real count from the overflow
// header, which is no section of the file.
TEST_F(XcoffFormat, OverflowHeaders) {
  builder b = small(false);
  b.sections[0].relocs.assign(3, {0, 0, 31, 0});
  b.sections.push_back({".ovrflo", STYP_OVRFLO, 0, {}, 0, {}, {}});
  std::vector<uint8_t> bytes = b.bytes();
  // Offsets of the first and third section headers: they follow the 20-byte file header and take
  // 40 bytes each, which puts the overflow header at 100.
  const size_t text = 20, ovr = 20 + 2 * 40;
  // Both 16-bit counts are set to 0xffff, the mark that sends the reader to the overflow header
  // for the real numbers.
  xtest::put16(bytes, text + 32, 0xffff);
  xtest::put16(bytes, text + 34, 0xffff);
  xtest::put32(bytes, ovr + 8, 3);   // relocations
  xtest::put32(bytes, ovr + 12, 0);  // line numbers
  // In an overflow header the two count fields hold the number of the section it serves, here 1
  // for .text. The real counts sit in the fields at 8 and 12 that otherwise hold addresses.
  xtest::put16(bytes, ovr + 32, 1);
  xtest::put16(bytes, ovr + 34, 1);
  xtest::opened f(write(bytes));
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_EQ(f.abfd->section_count, 2u);
  EXPECT_EQ(xtest::section_named(f.abfd, ".ovrflo"), nullptr);
  asection* t = xtest::section_named(f.abfd, ".text");
  EXPECT_EQ(t->reloc_count, 3u);
  // The line count comes from the overflow header as well: 0, not 65535.
  EXPECT_EQ(coff_section_data(t)->lineno_count, 0u);
  std::vector<asymbol*> syms = xtest::read_symbols(f.abfd);
  EXPECT_EQ(xtest::read_relocs(f.abfd, t, syms).size(), 3u);

  // With 70000 relocations the table cannot lie within the file.
  xtest::put32(bytes, ovr + 8, 70000);
  xtest::opened g(write(bytes));
  // An impossible count does not stop the file from opening. The 70000 entries of 10 bytes would
  // need 700000 bytes, and this is noticed only when space for them is requested.
  ASSERT_NE(g.abfd, nullptr);
  asection* t2 = xtest::section_named(g.abfd, ".text");
  EXPECT_EQ(t2->reloc_count, 70000u);
  // Cleared first, so that the error checked below can only come from this call.
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(g.abfd->target->reloc_space_needed(g.abfd, t2), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
}

TEST_F(XcoffFormat, ObjectServices) {
  builder b = small(false);
  b.sections[1].relocs = {{16, 0, 31, 0}, {20, 0, 0x8f, 3}};
  const std::string path = write(b.bytes());
  xtest::opened in(path);
  xtest::opened out(path);
  ASSERT_NE(in.abfd, nullptr);
  ASSERT_NE(out.abfd, nullptr);

  // Relocations for linking: read fresh, cached, copied.
  asection* data = xtest::section_named(in.abfd, ".data");
  // With no caching and no buffer given, the result is a new allocation that the caller must free.
  internal_reloc* fresh = coff_load_section_relocs(in.abfd, data, false, nullptr, false, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[1].r_vaddr, 20u);
  EXPECT_EQ(fresh[1].r_type, 3);
  EXPECT_EQ(fresh[1].r_size, 0x8f);
  free(fresh);
  // Asking for caching makes the section keep the array. Later calls return the same pointer even
  // without asking, so this one must not be freed here.
  internal_reloc* cached = coff_load_section_relocs(in.abfd, data, true, nullptr, false, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(coff_load_section_relocs(in.abfd, data, false, nullptr, false, nullptr), cached);
  // Room for exactly the two relocations of .data. When the caller insists on its own buffer, the
  // cached entries are copied into it and the buffer is returned.
  internal_reloc copy[2];
  EXPECT_EQ(coff_load_section_relocs(in.abfd, data, false, nullptr, true, copy), copy);
  EXPECT_EQ(copy[0].r_vaddr, 16u);
  asection* text = xtest::section_named(in.abfd, ".text");
  // A section without relocations is no failure: the buffer comes back as passed in, so null can
  // still mean an error.
  EXPECT_EQ(coff_load_section_relocs(in.abfd, text, false, nullptr, false, copy), copy);

  // Symbol buffers: names stay usable after the link lets go of them.
  std::vector<asymbol*> syms = xtest::read_symbols(in.abfd);
  EXPECT_TRUE(coff_release_symbol_buffers(in.abfd));
  EXPECT_STREQ(syms[0]->name, "d");
  EXPECT_EQ(xcoff_data(in.abfd)->external_syms, nullptr);

  // Header fields pass to an output of the same vector, section numbers
  // through the output sections.
  xcoff_object_data* di = xcoff_data(in.abfd);
  // The input has no auxiliary header, so its fields are set by hand to give the copy something to
  // carry over.
  di->full_aouthdr = 1;
  di->toc = 0x4000;
  di->sntoc = 2;
  di->snentry = 1;
  di->modtype = ('S' << 8) | 'R';
  di->maxstack = 77;
  asection* odata = xtest::section_named(out.abfd, ".data");
  // The TOC section number is translated in steps: 2 is the input's .data, its output section is
  // odata, and that has index 9, the number expected in the output.
  data->output_section = odata;
  odata->target_index = 9;
  ASSERT_TRUE(out.abfd->target->clone_private_file_data(in.abfd, out.abfd));
  xcoff_object_data* dout = xcoff_data(out.abfd);
  EXPECT_EQ(dout->toc, 0x4000u);
  EXPECT_EQ(dout->sntoc, 9);
  EXPECT_EQ(dout->snentry, 0);  // .text has no output section
  EXPECT_EQ(dout->modtype, ('S' << 8) | 'R');
  EXPECT_EQ(dout->maxstack, 77u);

  // The section numbers: -2 and -1 absolute, 0 and unknown undefined.
  EXPECT_EQ(coff_section_by_index(in.abfd, -2), kam_abs_section());
  EXPECT_EQ(coff_section_by_index(in.abfd, -1), kam_abs_section());
  EXPECT_EQ(coff_section_by_index(in.abfd, 0), kam_und_section());
  EXPECT_EQ(coff_section_by_index(in.abfd, 2), data);
  // The file has two sections, so 3 is the first number past the end.
  EXPECT_EQ(coff_section_by_index(in.abfd, 3), kam_und_section());

  // Machines: only the two XCOFF architectures.
  EXPECT_TRUE(in.abfd->target->choose_arch_mach(in.abfd, kam_arch_powerpc, 32));
  EXPECT_EQ(kam_file_mach(in.abfd), 32u);
  EXPECT_TRUE(in.abfd->target->choose_arch_mach(in.abfd, kam_arch_rs6000, 6000));

  // The AIX 5 vector refuses core files.
  const kam_format_vector* aix5 = kam_target_by_name("aix5coff64-rs6000");
  kam_set_error(KAM_E_OK);
  // The handle belongs to the 32-bit target. The AIX 5 vector's functions are called on it
  // directly, since they refuse a core file whatever they are given.
  EXPECT_EQ(aix5->probe_format[kam_kind_core](in.abfd), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
  EXPECT_EQ(aix5->core_crash_command(in.abfd), nullptr);
  EXPECT_EQ(aix5->core_crash_signal(in.abfd), 0);
  // Without a crash command a core fits any executable.
  EXPECT_TRUE(aix5->core_fits_executable(out.abfd, in.abfd));
}

// Records written and read back; the byte layouts that matter checked on
// the bytes.
TEST_F(XcoffFormat, Swaps) {
  // The two files only supply a handle of each size for the swap functions. The records under test
  // are written to and read from a memory buffer.
  xtest::opened f32(write(small(false).bytes()));
  xtest::opened f64(write(small(true).bytes()));
  ASSERT_NE(f32.abfd, nullptr);
  ASSERT_NE(f64.abfd, nullptr);
  for (kam* abfd : {f32.abfd, f64.abfd}) {
    const bool is64 = xcoff_is64(abfd);
    SCOPED_TRACE(is64);
    const coff_format_ops* ops = coff_ops_of(abfd);
    // Filled with 0xaa so that a byte the writer skips can be told from one it sets to zero.
    std::vector<uint8_t> buf(200, 0xaa);

    coff_file_header fh{0x1df, 3, 0, 0x123456, 77, 0, 0x1234};
    EXPECT_EQ(ops->write_filehdr(abfd, &fh, buf.data()), ops->filehdr_size);
    coff_file_header fh2{};
    ops->read_filehdr(abfd, buf.data(), &fh2);
    EXPECT_EQ(fh2.symtab_offset, fh.symtab_offset);
    EXPECT_EQ(fh2.symbol_count, 77u);
    EXPECT_EQ(fh2.section_count, 3u);
    EXPECT_EQ(xtest::get16(buf, 18), 0x1234u);

    coff_section_header sh{};
    // The name fills all eight bytes and leaves no room for a terminator, so it is copied as raw
    // memory.
    memcpy(sh.name, ".eight_c", 8);
    sh.vaddr = 0x100;
    sh.paddr = 0x200;
    sh.size = 0x300;
    sh.scnptr = 0x400;
    sh.relptr = 0x500;
    sh.lnnoptr = 0x600;
    sh.nreloc = 7;
    sh.nlnno = 8;
    sh.flags = 0x20020;
    EXPECT_EQ(ops->write_scnhdr(abfd, &sh, buf.data()), ops->scnhdr_size);
    coff_section_header sh2{};
    ops->read_scnhdr(abfd, buf.data(), &sh2);
    // The whole record is compared at once, so a field lost or misplaced in either direction shows
    // up.
    EXPECT_EQ(memcmp(&sh, &sh2, sizeof sh), 0);
    if (is64) {
      // The last four bytes of the 72-byte header are padding. They held 0xaa before, so zero
      // proves that the writer clears them.
      EXPECT_EQ(xtest::get32(buf, 68), 0u);
    }

    internal_reloc r{0x1000, 5, 0x03, 0x8f, 0};
    EXPECT_EQ(ops->write_reloc(abfd, &r, buf.data()), ops->reloc_size);
    internal_reloc r2{};
    ops->read_reloc(abfd, buf.data(), &r2);
    EXPECT_EQ(r2.r_vaddr, r.r_vaddr);
    EXPECT_EQ(r2.r_symndx, r.r_symndx);
    EXPECT_EQ(r2.r_type, r.r_type);
    EXPECT_EQ(r2.r_size, r.r_size);

    // A function start's line entry: the index only, in the first 4 bytes.
    buf.assign(200, 0xaa);
    coff_line_entry l{9, 0};
    EXPECT_EQ(ops->write_lineno(abfd, &l, buf.data()), ops->lineno_size);
    EXPECT_EQ(xtest::get32(buf, 0), 9u);
    if (is64) {
      EXPECT_EQ(xtest::get32(buf, 4), 0xaaaaaaaau);
    }
    coff_line_entry l2{};
    ops->read_lineno(abfd, buf.data(), &l2);
    // The reader must take only the first four bytes when the line is 0. Reading all eight in the
    // 64-bit format would give 0x9aaaaaaaa instead of 9.
    EXPECT_EQ(l2.addr, 9u);
    EXPECT_EQ(l2.lnno, 0u);
    // The 64-bit address does not fit in 32 bits, so it survives only if all eight bytes are
    // written and read.
    coff_line_entry l3{is64 ? 0x100000004ull : 0x4, 12};
    ops->write_lineno(abfd, &l3, buf.data());
    ops->read_lineno(abfd, buf.data(), &l2);
    EXPECT_EQ(l2.addr, l3.addr);
    EXPECT_EQ(l2.lnno, 12u);

    internal_syment s{};
    s.n.l.offset = 0x44;
    s.value = is64 ? 0x123456789ull : 0x12345678u;
    // Special section numbers are negative and stored in 16 bits, so the reader has to extend the
    // sign; otherwise -2 would come back as 65534.
    s.scnum = -2;
    s.type = 0x20;
    s.sclass = C_EXT;
    s.numaux = 2;
    EXPECT_EQ(ops->write_syment(abfd, &s, buf.data()), 18u);
    internal_syment s2{};
    ops->read_syment(abfd, buf.data(), &s2);
    EXPECT_EQ(s2.n.l.offset, 0x44u);
    EXPECT_EQ(s2.value, s.value);
    EXPECT_EQ(s2.scnum, -2);
    EXPECT_EQ(s2.sclass, C_EXT);
    EXPECT_EQ(s2.numaux, 2);

    // Function entry, then the csect entry.
    coff_aux_entry fcn{};
    fcn.fcn.fsize = 0x40;
    fcn.fcn.lnnoptr = 0x800;
    fcn.fcn.endndx.index = 12;
    // The type 0x20 marks a function. With two auxiliary entries, index 0 is then the function
    // entry and index 1, the last, the csect entry, so the index decides the layout.
    ops->write_auxent(abfd, &fcn, 0x20, C_EXT, 0, 2, buf.data());
    if (is64) {
      // Each 64-bit auxiliary entry names its own kind in its last byte: 254 for a function, 251
      // for a csect.
      EXPECT_EQ(buf[17], 254);
    }
    coff_aux_entry fcn2{};
    ops->read_auxent(abfd, buf.data(), &fcn2, 0x20, C_EXT, 0, 2);
    EXPECT_EQ(fcn2.fcn.fsize, 0x40u);
    EXPECT_EQ(fcn2.fcn.lnnoptr, 0x800u);
    EXPECT_EQ(fcn2.fcn.endndx.index, 12u);
    coff_aux_entry cs{};
    // The 64-bit csect length is stored in two separate words: 0x100000020 becomes 0x20 at offset
    // 0 and 1 at offset 12.
    cs.csect.scnlen.index = is64 ? 0x100000020ull : 0x20;
    // The low three bits hold the symbol type and the bits above them the alignment power, here 2.
    cs.csect.smtyp = (2 << 3) | XTY_SD;
    cs.csect.smclas = XMC_RW;
    ops->write_auxent(abfd, &cs, 0x20, C_EXT, 1, 2, buf.data());
    if (is64) {
      EXPECT_EQ(xtest::get32(buf, 0), 0x20u);
      EXPECT_EQ(xtest::get32(buf, 12), 1u);
      EXPECT_EQ(buf[17], 251);
    }
    coff_aux_entry cs2{};
    ops->read_auxent(abfd, buf.data(), &cs2, 0x20, C_EXT, 1, 2);
    EXPECT_EQ(cs2.csect.scnlen.index, cs.csect.scnlen.index);
    EXPECT_EQ(cs2.csect.smtyp, cs.csect.smtyp);
    EXPECT_EQ(cs2.csect.smclas, XMC_RW);
    // A block's line number and a DWARF section's length.
    coff_aux_entry ln{};
    ln.line.lnno = 321;
    ops->write_auxent(abfd, &ln, 0, C_FCN, 0, 1, buf.data());
    coff_aux_entry ln2{};
    ops->read_auxent(abfd, buf.data(), &ln2, 0, C_FCN, 0, 1);
    EXPECT_EQ(ln2.line.lnno, 321);
    coff_aux_entry dw{};
    dw.dwarf.length = 0x1234;
    dw.dwarf.nreloc = 5;
    ops->write_auxent(abfd, &dw, 0, C_DWARF, 0, 1, buf.data());
    coff_aux_entry dw2{};
    ops->read_auxent(abfd, buf.data(), &dw2, 0, C_DWARF, 0, 1);
    EXPECT_EQ(dw2.dwarf.length, 0x1234u);
    EXPECT_EQ(dw2.dwarf.nreloc, 5u);
    coff_aux_entry fl{};
    memcpy(fl.file.n.name, "fourteen_chr.c", 14);
    fl.file.ftype = 3;
    ops->write_auxent(abfd, &fl, 0, C_FILE, 0, 1, buf.data());
    // Fourteen characters fill the name field without a terminator, so the string is built with an
    // explicit length. The file type follows directly at byte 14.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 14), "fourteen_chr.c");
    EXPECT_EQ(buf[14], 3);

    // Classes without a layout.
    objtest::reporter_capture cap;
    kam_set_error(KAM_E_OK);
    ops->write_auxent(abfd, &fl, 0, C_REG, 0, 1, buf.data());
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
    coff_aux_entry untouched{};
    // A marker value: an unsupported class must leave the caller's record alone, so 77 has to
    // survive the read.
    untouched.fcn.fsize = 77;
    ops->read_auxent(abfd, buf.data(), &untouched, 0, C_REG, 0, 1);
    EXPECT_EQ(untouched.fcn.fsize, 77u);
    const std::string name = abfd->filename;
    EXPECT_EQ(cap.text, name + ": unsupported swap_aux_out for storage class 0x4\n" + name +
                            ": unsupported swap_aux_in for storage class 0x4\n");
  }
}

TEST_F(XcoffFormat, SwapRefusals) {
  xtest::opened f32(write(small(false).bytes()));
  xtest::opened f64(write(small(true).bytes()));
  ASSERT_NE(f64.abfd, nullptr);
  const std::string name32 = f32.abfd->filename;
  const std::string name64 = f64.abfd->filename;
  std::vector<uint8_t> buf(18, 0);
  objtest::reporter_capture cap;
  coff_aux_entry a{};
  a.scn.scnlen = 5;
  xcoff64_write_auxent(f64.abfd, &a, 0, C_STAT, 0, 1, buf.data());
  // Another marker. Neither the refused C_STAT read nor the read with the wrong type byte may
  // change it.
  a.fcn.fsize = 99;
  xcoff64_read_auxent(f64.abfd, buf.data(), &a, 0, C_STAT, 0, 1);
  buf[17] = 251;  // a csect type where the function entry belongs
  xcoff64_read_auxent(f64.abfd, buf.data(), &a, 0x20, C_EXT, 0, 2);
  EXPECT_EQ(a.fcn.fsize, 99u);
  // Messages are expected in call order: the C_STAT write, the C_STAT read, then the mismatched
  // type, where 251 is printed as 0xfb and C_EXT as 0x2.
  EXPECT_EQ(cap.text, name64 + ": C_STAT isn't supported by XCOFF64\n" + name64 +
                          ": C_STAT isn't supported by XCOFF64\n" + name64 +
                          ": wrong auxtype 0xfb for storage class 0x2\n");
  // A section header whose counts do not fit 16 bits.
  cap.text.clear();
  coff_section_header sh{};
  memcpy(sh.name, ".longnam", 8);
  sh.nlnno = 70000;
  std::vector<uint8_t> hb(40, 0);
  // Too many line numbers bring only a warning: 70000, or 0x11170, is stored as 0xffff and the
  // header still counts as written, with its full size of 40 returned.
  EXPECT_EQ(coff_write_scnhdr(f32.abfd, &sh, hb.data()), 40u);
  EXPECT_EQ(xtest::get16(hb, 34), 0xffffu);
  // Reset so that the second write reports the relocation count alone.
  sh.nlnno = 0;
  sh.nreloc = 70000;
  kam_set_error(KAM_E_OK);
  // Too many relocations are an error: the call returns 0 and sets the truncation code, although
  // the field in the buffer has still been filled with 0xffff.
  EXPECT_EQ(coff_write_scnhdr(f32.abfd, &sh, hb.data()), 0u);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  EXPECT_EQ(xtest::get16(hb, 32), 0xffffu);
  EXPECT_EQ(cap.text, name32 + ": warning: .longnam: line number overflow: 0x11170 > 0xffff\n" +
                          name32 + ": .longnam: reloc overflow: 0x11170 > 0xffff\n");
}

}  // namespace
