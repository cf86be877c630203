// Edited sections and small ELF services: offsets through the editors'
// maps, local symbols in merged sections, the OS-ABI feature check,
// function symbols, synthetic PLT symbols, secondary relocations and
// output-header matching.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/testutil.h"
#include "elf12_harness.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elflink/elflink_secmerge.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/section.h"

using namespace elf12test;

namespace {

// Calls ELF helper functions directly on hand-built sections, symbols and headers, and compares
// their return values, the records they edit and the reports they print. A test takes a fake
// target from target(), opens handles on it with handle(), and fills in the section fields, object
// record or backend hooks that the helper reads. Edit data goes into a section's info slot, and
// for sections that set a kind in section_state, that kind has to agree with the record. TearDown
// closes the recorded handles while the fixture's targets still exist.
class Edited : public ::testing::Test {
 protected:
  void SetUp() override { reset_library(); }
  void TearDown() override {
    for (kam* h : handles) close_handle(h);
  }
  kam* handle(const fake_target& t, const std::string& path = "", const char* name = "mem") {
    // Recording the handle passes it to TearDown, which closes it; a test that also closed it
    // would do so twice.
    handles.push_back(open_handle(t, path, name));
    return handles.back();
  }
  fake_target& target(bool is64, bool big, int machine) {
    // Each target is allocated separately, so references returned earlier stay valid when the
    // vector grows and moves its elements.
    targets.push_back(std::make_unique<fake_target>(is64, big, machine));
    return *targets.back();
  }
  // Handles are closed before the targets they point at go.
  std::vector<std::unique_ptr<fake_target>> targets;
  std::vector<kam*> handles;
};

// Answer for an input byte that has no place in the output. The value one below it is a separate
// answer, given for the address field of an FDE turned pc-relative. plt_entry returns all ones
// too, to have a PLT entry skipped.
constexpr kam_vma kAllOnes = ~kam_vma{0};

}  // namespace

// Offsets of bytes in edited sections go through the editors' maps; their
// special values come back unchanged.
TEST_F(Edited, OutputOffsetsThroughMaps) {
  fake_target& t = target(true, true, 21);
  kam* in = handle(t);
  kam* out = handle(t, "", "out");
  asection* merged_out = kam_create_section_with_flags(out, ".rodata", 0x123);
  merged_out->vma = 0x10000;
  asection* other = kam_create_section_with_flags(in, ".rodata.str", 0x123 | KAM_SEC_MERGE);
  other->output_section = merged_out;
  // OTHER starts at 0x10000 + 0x100 = 0x10100 in the output, and STR's nominal place is 0x10000 +
  // 0x200 = 0x10200. The expected addends below carry the difference between the two.
  other->output_offset = 0x100;

  // Two entries of the input: bytes 0-15 went to the merged blob in OTHER
  // at 0x40, bytes 16-31 at 0x10.
  asection* str = kam_create_section_with_flags(in, ".rodata.str1", 0x123 | KAM_SEC_MERGE);
  // The info slot accepts a pointer to any record type, so this kind has to match the merge record
  // stored there further down.
  str->section_state.info_kind = KAM_SEC_INFO_MERGE;
  str->output_section = merged_out;
  str->output_offset = 0x200;
  str->size = str->rawsize = 32;
  // One more offset than there are entries: the last, 32, is the end of the input and bounds the
  // second entry.
  uint32_t input_offsets[] = {0, 16, 32};
  merge_map_target targets[3];
  targets[0].position = 0x40;
  targets[1].position = 0x10;
  targets[2].position = 0;
  // One cell per 32 input bytes, holding how many entries start at or before the cell's first
  // byte: 1 at offset 0, 2 at offset 32. The entry to start looking from is the cell's value less
  // one.
  uint32_t index[] = {1, 2};
  merge_input_info merge_rec{};
  merge_rec.section = str;
  merge_rec.representative = other;
  merge_rec.map_count = 2;
  merge_rec.map_input_offsets = input_offsets;
  merge_rec.map_targets = targets;
  merge_rec.map_index = index;
  merge_rec.map_state = 2;
  *elf_section_info_slot(str) = &merge_rec;

  // A section symbol of the merged section with addend 4: the bytes now
  // live in OTHER at 0x44.
  Elf_Internal_Sym sym{};
  sym.st_info = elf_st_info(0, STT_SECTION);
  sym.st_value = 0;
  Elf_Internal_Rela rel{};
  rel.r_addend = 4;
  // The lookup redirects this pointer to the section that really holds the bytes, so it is set
  // back to STR before each further call.
  asection* psec = str;
  // The returned value stays the symbol's nominal address, 0x10200; the move is expressed in the
  // addend alone.
  EXPECT_EQ(_kam_elf_merged_local_rela(out, &sym, &psec, &rel), 0x10200u);
  EXPECT_EQ(psec, other);
  // Value plus addend must give the byte's real address: 0x10200 + (0x44 - 0x10200 + 0x10100) =
  // 0x10144, which is 0x44 into OTHER.
  EXPECT_EQ(rel.r_addend, 0x44 - 0x10200 + 0x10100);
  EXPECT_EQ(elf_section_extra_of(elf_section_of(str)).kept_section, nullptr);  // not excluded
  // Excluded: the section remembers where its bytes went.
  str->flags |= KAM_SEC_EXCLUDE;
  psec = str;
  // Offset 20 is 4 bytes into the second entry, which went to 0x10, hence the 0x14 expected below.
  rel.r_addend = 20;
  _kam_elf_merged_local_rela(out, &sym, &psec, &rel);
  EXPECT_EQ(psec, other);
  EXPECT_EQ(rel.r_addend, 0x14 - 0x10200 + 0x10100);
  EXPECT_EQ(elf_section_extra_of(elf_section_of(str)).kept_section, other);
  // A symbol that is not a section symbol keeps its addend.
  sym.st_info = elf_st_info(0, STT_OBJECT);
  psec = str;
  rel.r_addend = 4;
  EXPECT_EQ(_kam_elf_merged_local_rela(out, &sym, &psec, &rel), 0x10200u);
  EXPECT_EQ(rel.r_addend, 4);
  // REL form.
  psec = str;
  sym.st_value = 18;
  // With no addend field to edit, the result is the offset itself: 18 + 1 = 19 is 3 bytes into the
  // second entry, so 0x10 + 3 = 0x13.
  EXPECT_EQ(_kam_elf_merged_local_rel(out, &sym, &psec, 1), 0x13u);
  asection* plain = kam_create_section_with_flags(in, ".data", 0x123);
  psec = plain;
  // A section without a merge map gets the plain sum back, 18 + 1.
  EXPECT_EQ(_kam_elf_merged_local_rel(out, &sym, &psec, 1), 19u);

  // .eh_frame: kept bytes move, removed and converted entries answer the
  // editor's special values.
  asection* eh = kam_create_section_with_flags(in, ".eh_frame", 0x123);
  eh->section_state.info_kind = KAM_SEC_INFO_EH_FRAME;
  // The input size is the three records together, 0x18 + 0x20 + 0x10 = 0x48; without the removed
  // FDE 0x28 bytes remain.
  eh->rawsize = 0x48;
  eh->size = 0x28;
  // A kept CIE, a removed FDE and a kept FDE whose start became pc-relative.
  eh_frame_record records[3] = {};
  records[0].is_cie = 1;
  records[0].size = 0x18;
  records[1].offset = 0x18;
  records[1].size = 0x20;
  records[1].removed = 1;
  records[2].offset = 0x38;
  records[2].size = 0x10;
  // The kept FDE slides down over the removed one, from 0x38 to 0x18.
  records[2].new_offset = 0x18;
  records[2].fde_to_pcrel = 1;
  records[2].cie_ref = &records[0];
  eh_frame_section_state eh_state{3, 1, nullptr, records};
  *elf_section_info_slot(eh) = &eh_state;
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, eh, 0x10), 0x10u);
  // 0x20 lies in the removed FDE, which covers 0x18 to 0x37.
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, eh, 0x20), kAllOnes);
  // 0x40 is 8 bytes into the FDE at 0x38, past the length and CIE pointer, so it is the start
  // address. As that became pc-relative, the answer is the second special value and not an offset.
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, eh, 0x40), kAllOnes - 1);
  // 0x44 is 0xc into the same FDE but outside the converted field, so it simply moves: 0x18 + 0xc
  // = 0x24.
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, eh, 0x44), 0x24u);
  // Stabs: a deleted stab answers all ones.
  asection* stab = kam_create_section_with_flags(in, ".stab", 0x100);
  stab->section_state.info_kind = KAM_SEC_INFO_STABS;
  stab->rawsize = 36;  // three stabs, the middle one deleted
  stab->size = 24;
  // Bytes deleted ahead of each 12-byte stab. The third stab has one deleted stab before it, so
  // offset 28 becomes 28 - 12 = 16.
  uint64_t skips[] = {0, 0, 12};
  // A string index of -1 marks the stab as deleted; offset 14 falls in that one, since 14 / 12 =
  // 1.
  int64_t strings[] = {0, -1, 0};
  stabs_section_state stab_state{nullptr, skips, strings};
  *elf_section_info_slot(stab) = &stab_state;
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, stab, 14), kAllOnes);
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, stab, 28), 16u);
  // A reversed copy of address-sized entries, and a plain section.
  asection* rev = kam_create_section_with_flags(in, ".ctors", 0x123 | KAM_SEC_ELF_REVERSE_COPY);
  rev->size = 32;
  // Entries are 8 bytes on this 64-bit target, so the second of four becomes the third: 32 - 8 - 8
  // = 16.
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, rev, 8), 32u - 8 - 8);
  EXPECT_EQ(_kam_elf_output_offset_of(out, nullptr, plain, 8), 8u);
}

// Relocations through a merge cursor, and through the plain lookup (which
// starts from the member's last entry found), get the value and edited
// addend of the entry holding the offset, whatever order their offsets
// come in: ascending a byte or an entry at a time, backwards, jumping far
// ahead or back, or staying in one entry.
TEST_F(Edited, MergeCursorAgreesWithTheMapInAnyOrder) {
  fake_target& t = target(true, true, 21);
  kam* in = handle(t);
  kam* out = handle(t, "", "out");
  asection* merged_out = kam_create_section_with_flags(out, ".debug_str", 0x100);
  // With the output at address 0, the symbol's value is 0x5000 plus st_value, and a byte of the
  // blob lies at 0x30 plus its position.
  merged_out->vma = 0;
  asection* rep = kam_create_section_with_flags(in, ".debug_str", 0x100 | KAM_SEC_MERGE);
  rep->output_section = merged_out;
  rep->output_offset = 0x30;
  asection* str = kam_create_section_with_flags(in, ".debug_str", 0x100 | KAM_SEC_MERGE);
  str->section_state.info_kind = KAM_SEC_INFO_MERGE;
  str->output_section = merged_out;
  str->output_offset = 0x5000;
  // Entries of 1 to 90 bytes (several to an index cell, and some over
  // many cells), scattered over the blob.
  std::vector<uint32_t> starts;
  std::vector<merge_map_target> targets;
  uint32_t at = 0;
  for (uint32_t n = 0; n < 60; n++) {
    starts.push_back(at);
    merge_map_target tg;
    // Gives the 60 entries distinct positions that do not follow input order: entry 1 goes to 3918
    // and entry 2 to 3835. A lookup that picks a neighbouring entry therefore yields a visibly
    // wrong addend.
    tg.position = (n * 7919u) % 4001u;
    targets.push_back(tg);
    // Lengths run 1, 38, 75, 22 and so on, so the entries start at 0, 1, 39, 114, 136.
    at += 1 + (n * 37u) % 90u;
  }
  // Taken before the end marker is appended, because the marker is not an entry.
  const uint32_t count = static_cast<uint32_t>(starts.size());
  starts.push_back(at);  // the end
  targets.push_back(merge_map_target{});
  str->size = str->rawsize = at;
  std::vector<uint32_t> index;
  // Builds the same kind of index as in the test above. The cells for offsets 0, 32, 64 and 96 get
  // 1, 2, 3 and 3, as the entries start at 0, 1, 39 and 114. The bound on i keeps the end marker
  // from being counted.
  for (uint32_t l = 0, i = 0; l < at; l += 32) {
    while (i < count && starts[i] <= l) i++;
    index.push_back(i);
  }
  merge_input_info m{};
  m.section = str;
  m.representative = rep;
  m.map_count = count;
  // The record holds bare pointers into the three vectors, so they must not grow from here on.
  m.map_input_offsets = starts.data();
  m.map_targets = targets.data();
  m.map_index = index.data();
  m.map_state = 2;
  *elf_section_info_slot(str) = &m;
  // Exclusion makes a lookup note the representative in kept_section, which the end of the test
  // relies on.
  str->flags |= KAM_SEC_EXCLUDE;

  std::vector<kam_vma> up, down, strides, same;
  for (kam_vma o = 0; o < at; o++) up.push_back(o);
  down.assign(up.rbegin(), up.rend());
  // Steps of 613 bytes skip over many entries, and each wrap past the end makes a long jump back.
  for (kam_vma o = 0, k = 0; k < 400; k++, o = (o + 613) % at) strides.push_back(o);
  // Nine lookups of the second byte of entry 5, then a step to the entry before it and one to the
  // entry after it: offsets 196, 136 and 201.
  same.assign(9, starts[5] + 1);
  same.push_back(starts[4]);
  same.push_back(starts[6]);
  const std::vector<kam_vma>* orders[] = {&up, &down, &strides, &same};
  for (const std::vector<kam_vma>* order : orders) {
    // One cursor serves a whole order, so each lookup starts from what the previous one left
    // behind; a new cursor per offset would not test that.
    kam_elf_merge_cursor cursor;
    for (const kam_vma offset : *order) {
      SCOPED_TRACE(offset);
      // The symbol's value and the addend share the offset.
      Elf_Internal_Sym sym{};
      sym.st_info = elf_st_info(0, STT_SECTION);
      // Splitting the offset shows that the lookup goes by the sum and not by either part: offset
      // 196 becomes value 65 and addend 131.
      sym.st_value = offset / 3;
      Elf_Internal_Rela plain{}, through{};
      // Both lookups overwrite the addend in place, so each needs its own copy of the starting
      // value.
      plain.r_addend = through.r_addend = static_cast<int64_t>(offset - sym.st_value);
      asection* psec = str;
      const kam_vma want = _kam_elf_merged_local_rela(out, &sym, &psec, &plain);
      // The entry holding the offset, found the long way.
      uint32_t j = 0;
      while (j + 1 < count && starts[j + 1] <= offset) j++;
      EXPECT_EQ(want, 0x5000 + sym.st_value);
      EXPECT_EQ(psec, rep);
      // The expected addend is the byte's real address less the symbol's value, compared unsigned
      // because it can be negative. Offset 196 is 1 byte into entry 5, which went to 3586, so the
      // byte lands at 3586 + 1 + 0x30 = 3635.
      EXPECT_EQ(static_cast<uint64_t>(plain.r_addend),
                targets[j].position + (offset - starts[j]) - want + 0x30);
      EXPECT_EQ(_kam_elf_merged_section_rela(out, &sym, str, &through, cursor), want);
      EXPECT_EQ(through.r_addend, plain.r_addend);
    }
  }
  // The excluded member notes where its bytes went, as the plain lookup does.
  elf_section_extra_for(str)->kept_section = nullptr;
  kam_elf_merge_cursor cursor;
  Elf_Internal_Sym sym{};
  sym.st_info = elf_st_info(0, STT_SECTION);
  Elf_Internal_Rela rel{};
  _kam_elf_merged_section_rela(out, &sym, str, &rel, cursor);
  EXPECT_EQ(elf_section_extra_of(elf_section_of(str)).kept_section, rep);
}

// The OS-ABI feature check: GNU and FreeBSD accept the features; others
// report each one in order and fail.
TEST_F(Edited, OsAbiFeatureCheck) {
  // A file ABI of 0 is filled in when a feature is used: from the backend if it names one,
  // otherwise with 3. With no feature it stays 0, and a value already set is left as it is, also
  // when the check fails.
  struct {
    int backend_abi;
    unsigned char file_abi;
    bool ifunc, mbind;
    bool ok;
    unsigned char result_abi;
    const char* report;
  } cases[] = {
      {0, 0, true, false, true, 3, ""},
      {0, 9, true, true, true, 9, ""},
      {9, 0, true, false, true, 9, ""},
      {0, 0, false, false, true, 0, ""},
      {0, 6, true, true, false, 6,
       "GNU_MBIND section is supported only by GNU and FreeBSD targets\n"
       "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets\n"},
      {0, 6, true, false, false, 6,
       "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets\n"},
      {0, 6, false, true, false, 6,
       "GNU_MBIND section is supported only by GNU and FreeBSD targets\n"},
  };
  for (const auto& c : cases) {
    // The check may write the ABI byte into the header, so each case starts from a new target and
    // handle.
    fake_target& t = target(true, true, 21);
    t.bed.os_abi = c.backend_abi;
    kam* out = handle(t);
    elf_object_record* rec = elf_object_of(out);
    rec->ehdr.e_ident[elfc::EI_OSABI] = c.file_abi;
    rec->has_gnu_osabi_11 = c.ifunc;
    rec->has_gnu_mbind = c.mbind;
    report_capture cap;
    EXPECT_EQ(_kam_elf_check_osabi_features(out), c.ok);
    EXPECT_EQ(rec->ehdr.e_ident[elfc::EI_OSABI], c.result_abi);
    EXPECT_EQ(cap.text, c.report);
    if (!c.ok) {
      EXPECT_EQ(kam_current_error(), KAM_E_UNSUPPORTED);
    }
  }
  // The unique-binding and retain marks have messages of their own.
  fake_target& t = target(true, true, 21);
  kam* out = handle(t);
  elf_object_of(out)->ehdr.e_ident[elfc::EI_OSABI] = 1;
  elf_object_of(out)->has_gnu_osabi_12 = 1;
  elf_object_of(out)->has_gnu_retain = 1;
  report_capture cap;
  EXPECT_FALSE(_kam_elf_check_osabi_features(out));
  EXPECT_EQ(cap.text,
            "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets\n"
            "GNU_RETAIN section is supported only by GNU and FreeBSD targets\n");
}

// The answer is the size of the function the symbol stands for, and 0 means it is not a function
// in the section asked about. A code symbol of size 0 therefore answers 1, and so does a synthetic
// symbol, whatever its st_size says.
TEST_F(Edited, FunctionSymbols) {
  fake_target& t = target(true, true, 21);
  kam* abfd = handle(t);
  asection* text = kam_create_section_with_flags(abfd, ".text", 0x113);
  asection* data = kam_create_section_with_flags(abfd, ".data", 0x123);
  struct {
    flagword flags;
    asection* sec;
    uint64_t size;
    unsigned type;
    unsigned visibility;
    kam_size_type answer;
  } cases[] = {
      {KAM_SYM_GLOBAL, text, 0, STT_NOTYPE, 0, 1},             // plain global of size 0
      {KAM_SYM_GLOBAL | KAM_SYM_FUNCTION, text, 24, STT_FUNC, 0, 24},
      {KAM_SYM_LOCAL, text, 0, STT_NOTYPE, 2, 0},              // hidden local label
      {KAM_SYM_LOCAL, text, 0, STT_NOTYPE, 0, 1},
      {KAM_SYM_GLOBAL | KAM_SYM_OBJECT, text, 8, STT_OBJECT, 0, 0},
      {KAM_SYM_SECTION_SYM, text, 0, STT_SECTION, 0, 0},
      {KAM_SYM_GLOBAL, data, 8, STT_FUNC, 0, 0},               // other section
      {KAM_SYM_GLOBAL | KAM_SYM_SYNTHETIC, text, 40, STT_FUNC, 0, 1},
  };
  for (const auto& c : cases) {
    elf_symbol_record rec{};
    rec.symbol.owner = abfd;
    rec.symbol.flags = c.flags;
    // The symbol itself is in .text in each case; c.sec is the section being asked about, which is
    // how the .data row comes to be refused.
    rec.symbol.section = text;
    rec.symbol.value = 0x30;
    rec.internal_elf_sym.st_size = c.size;
    rec.internal_elf_sym.st_info = elf_st_info(1, c.type);
    rec.internal_elf_sym.st_other = static_cast<uint8_t>(c.visibility);
    kam_vma off = 0;
    EXPECT_EQ(_kam_elf_symbol_as_function(&rec.symbol, c.sec, &off), c.answer);
    if (c.answer) {
      EXPECT_EQ(off, 0x30u);
    }
  }
  EXPECT_TRUE(_kam_elf_is_code_type(STT_FUNC));
  EXPECT_TRUE(_kam_elf_is_code_type(STT_GNU_IFUNC));
  EXPECT_FALSE(_kam_elf_is_code_type(STT_OBJECT));
}

namespace {

// Passed as the dynamic symbol table; load_plt_relocs points the relocations' symbol slots into
// it. It is refilled on each pass, because the symbols it points at are local to the loop body.
asymbol* plt_symbols[3];
reloc_howto_type test_howto = {};

// The class loader stand-in: three PLT relocations against the dynamic
// symbols, addends 0, 0x10 and -1.
bool load_plt_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic) {
  EXPECT_TRUE(dynamic);
  // The memory comes from the handle, so the test does not free it, and being zeroed it gives the
  // first relocation its addend of 0.
  auto* r = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, 3 * sizeof(arelent)));
  for (int i = 0; i < 3; ++i) {
    r[i].symbol_slot = &symbols[i];
    r[i].address = 0x2000 + 8 * i;
    r[i].howto = &test_howto;
  }
  r[1].addend = 0x10;
  r[2].addend = static_cast<kam_vma>(-1);
  kam_section_rare_for(sec)->relocation = r;
  sec->reloc_count = 3;
  return true;
}

kam_vma plt_entry(kam_vma index, const asection* plt, const arelent*) {
  // Entries of 16 bytes follow a 0x20-byte header. The third has no address while .plt is smaller
  // than 0x100, so the test can switch it on by enlarging the section.
  return index == 2 && plt->size < 0x100 ? kAllOnes : plt->vma + 0x20 + 16 * index;
}

}  // namespace

TEST_F(Edited, SyntheticPltSymbols) {
  for (bool is64 : {true, false}) {
    SCOPED_TRACE(is64 ? "elf64" : "elf32");
    fake_target& t = target(is64, true, 21);
    t.ci.load_relocs = load_plt_relocs;
    t.bed.plt_entry_address = plt_entry;
    kam* abfd = handle(t);
    abfd->file_flags |= KAM_FILE_DYNAMIC;
    elf_object_of(abfd)->dynsymtab_section = 4;
    asection* relplt = kam_create_section_with_flags(abfd, ".rela.plt", 0x10b);
    Elf_Internal_Shdr& hdr = elf_section_of(relplt)->this_hdr;
    hdr.sh_type = SHT_RELA;
    // Must equal dynsymtab_section above; that link is what marks these relocations as belonging
    // to the dynamic symbols.
    hdr.sh_link = 4;
    hdr.sh_entsize = is64 ? 24 : 12;
    hdr.sh_size = 3 * hdr.sh_entsize;
    asection* plt = kam_create_section_with_flags(abfd, ".plt", 0x113);
    plt->vma = 0x1000;
    plt->size = 0x80;

    asymbol syms[3] = {};
    const char* names[] = {"f", "g", "h"};
    for (int i = 0; i < 3; ++i) {
      syms[i].owner = abfd;
      syms[i].name = names[i];
      // Symbols f and g have no binding flag and must come out global, while h must stay local.
      syms[i].flags = i == 2 ? flagword{KAM_SYM_LOCAL} : 0;
      syms[i].section = kam_und_section();
      plt_symbols[i] = &syms[i];
    }
    asymbol* out = nullptr;
    // No dynamic symbols: nothing.
    EXPECT_EQ(_kam_elf_plt_synthetic_symbols(abfd, 0, nullptr, 0, plt_symbols, &out), 0);
    EXPECT_EQ(out, nullptr);
    // The third entry's address is all ones: skipped.
    ASSERT_EQ(_kam_elf_plt_synthetic_symbols(abfd, 0, nullptr, 3, plt_symbols, &out), 2);
    EXPECT_STREQ(out[0].name, "f@plt");
    EXPECT_STREQ(out[1].name, "g+0x10@plt");
    EXPECT_EQ(out[0].section, plt);
    // Values are relative to .plt: entry 1 is at 0x1000 + 0x20 + 16 = 0x1030, giving 0x30.
    EXPECT_EQ(out[1].value, 0x30u);
    EXPECT_EQ(out[0].flags, KAM_SYM_GLOBAL | KAM_SYM_SYNTHETIC);
    // The returned array belongs to the caller, and this one call is the whole release: the names
    // are not freed separately.
    free(out);
    plt->size = 0x100;
    ASSERT_EQ(_kam_elf_plt_synthetic_symbols(abfd, 0, nullptr, 3, plt_symbols, &out), 3);
    // An addend of -1 is printed as an unsigned address of the file's class, 16 digits or 8.
    EXPECT_STREQ(out[2].name, is64 ? "h+0xffffffffffffffff@plt" : "h+0xffffffff@plt");
    EXPECT_EQ(out[2].flags, KAM_SYM_LOCAL | KAM_SYM_SYNTHETIC);
    free(out);
    // A relocation section that does not link to the dynamic symbols.
    hdr.sh_link = 3;
    EXPECT_EQ(_kam_elf_plt_synthetic_symbols(abfd, 0, nullptr, 3, plt_symbols, &out), 0);
  }
}

namespace {

bool howto_from_rela(kam*, arelent* r, Elf_Internal_Rela* rela) {
  if (elf64_r_type(rela->r_info) == 99) return false;
  r->howto = &test_howto;
  return true;
}

}  // namespace

// Secondary relocations read from a file: a bad symbol index is kept with
// the absolute symbol and fails the read; the relocations become the
// table's edit data.
TEST_F(Edited, SecondaryRelocationsRead) {
  fake_target& t = target(true, true, 21);
  t.bed.howto_from_rela = howto_from_rela;
  // Two RELA entries: symbol 1 type 5 addend 8 at 0x10; symbol 7 type 5.
  std::vector<uint8_t> table(48, 0);
  auto put = [&](size_t at, uint64_t v) {
    // Most significant byte first, to match the big-endian target.
    for (int i = 0; i < 8; ++i) table[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  };
  put(0, 0x10);
  put(8, elf64_r_info(1, 5));
  put(16, 8);
  put(24, 0x18);
  // Only one symbol is supplied, so index 7 is out of range. The addend of this entry stays 0 from
  // the table's initial fill.
  put(32, elf64_r_info(7, 5));
  vktest::scratch_dir dir;
  const std::string path = dir.file("sec.o");
  vktest::write_bytes(path, write_relocatable(true, true, 21,
                                              {{".text", 1, 6, 4, std::vector<uint8_t>(32)},
                                               {".rela.sec", SHT_SECONDARY_RELOC, 0, 8, table}}));
  // The sections are made by hand on the handle, so the table's real offset and size are taken
  // from the written file.
  const auto views = read_sections(vktest::read_bytes(path));
  const section_view* v = find_section(views, ".rela.sec");
  ASSERT_NE(v, nullptr);

  kam* abfd = handle(t, path);
  asection* text = kam_create_section_with_flags(abfd, ".text", 0x113);
  // This index ties the table to .text: it has to equal the sh_info set on the relocation section
  // below.
  elf_section_of(text)->this_idx = 1;
  elf_section_of(text)->has_secondary_relocs = 1;
  asection* relsec = kam_create_section_with_flags(abfd, ".rela.sec", 0x100);
  Elf_Internal_Shdr& hdr = elf_section_of(relsec)->this_hdr;
  hdr.sh_type = SHT_SECONDARY_RELOC;
  hdr.sh_info = 1;
  hdr.sh_entsize = 24;
  hdr.sh_offset = v->offset;
  hdr.sh_size = v->size;
  asymbol sym{};
  sym.owner = abfd;
  sym.name = "s";
  asymbol* symbols[] = {&sym, nullptr};
  abfd->out_symbol_count = 1;

  report_capture cap;
  EXPECT_FALSE(_kam_elf_read_secondary_relocs(abfd, text, symbols, false));
  EXPECT_EQ(cap.text, path + "(.text): relocation 1 has invalid symbol index 7\n");
  const auto* relocs = static_cast<const arelent*>(elf_section_info_of(elf_section_of(relsec)));
  ASSERT_NE(relocs, nullptr);
  // File index 1 maps to element 0, because the symbol array leaves out the null symbol.
  EXPECT_EQ(relocs[0].symbol_slot, &symbols[0]);
  EXPECT_TRUE(sym.flags & KAM_SYM_KEEP);
  EXPECT_EQ(relocs[0].address, 0x10u);
  EXPECT_EQ(relocs[0].addend, 8u);
  EXPECT_EQ(relocs[0].howto, &test_howto);
  EXPECT_EQ(*relocs[1].symbol_slot, kam_section_symbol_if_made(kam_abs_section()));

  // A section without the mark reads nothing; no howto hook fails at once.
  elf_section_of(text)->has_secondary_relocs = 0;
  EXPECT_TRUE(_kam_elf_read_secondary_relocs(abfd, text, symbols, false));
  elf_section_of(text)->has_secondary_relocs = 1;
  t.bed.howto_from_rela = nullptr;
  EXPECT_FALSE(_kam_elf_read_secondary_relocs(abfd, text, symbols, false));
  // A table reaching beyond the file.
  t.bed.howto_from_rela = howto_from_rela;
  hdr.sh_size = 1 << 20;
  EXPECT_FALSE(_kam_elf_read_secondary_relocs(abfd, text, symbols, false));
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
}

// Writing: header checks and the entries of relocations without symbols.
TEST_F(Edited, SecondaryRelocationsWrite) {
  fake_target& t = target(false, true, 20);
  kam* out = handle(t, "", "out");
  // In an executable the offsets are written as addresses, so the section's vma is added: 0x10000
  // + 4 is expected as 0x10004.
  out->file_flags |= KAM_FILE_EXEC;
  asection* text = kam_create_section_with_flags(out, ".text", 0x113);
  text->vma = 0x10000;
  elf_section_of(text)->this_idx = 1;
  test_howto.number = 7;
  arelent relocs[2] = {};
  relocs[0].address = 4;
  relocs[0].addend = 12;
  relocs[0].howto = &test_howto;
  // Left without a howto on purpose: the entry is reported as of unknown type but is still
  // written, with type 0.
  relocs[1].address = 8;
  struct {
    const char* name;
    uint64_t entsize, size;
    bool contents, data;
    const char* report;
  } cases[] = {
      {"twice", 12, 24, true, true, "out(twice): error: secondary reloc section processed twice"},
      {"zero", 0, 24, false, true, "out(zero): error: secondary reloc section has zero sized entries"},
      {"odd", 10, 20, false, true,
       "out(odd): error: secondary reloc section has non-standard sized entries"},
      {"empty", 12, 8, false, true, "out(empty): error: secondary reloc section is empty!"},
      {"nodata", 12, 24, false, false,
       "out(nodata): error: internal relocs missing for secondary reloc section"},
  };
  for (const auto& c : cases) {
    asection* s = kam_create_section_with_flags(out, c.name, 0x100);
    Elf_Internal_Shdr& h = elf_section_of(s)->this_hdr;
    h.sh_type = SHT_RELA;
    h.sh_info = 1;
    h.sh_entsize = c.entsize;
    h.sh_size = c.size;
    static kam_byte dummy[1];
    if (c.contents) h.contents = dummy;
    if (c.data) *elf_section_info_slot(s) = relocs;
    report_capture cap;
    EXPECT_FALSE(_kam_elf_write_secondary_relocs(out, text)) << c.name;
    EXPECT_NE(cap.text.find(c.report), std::string::npos) << cap.text;
    h.sh_type = SHT_PROGBITS;  // out of the way of the next case
  }
  asection* s = kam_create_section_with_flags(out, ".rela.good", 0x100);
  Elf_Internal_Shdr& h = elf_section_of(s)->this_hdr;
  h.sh_type = SHT_RELA;
  h.sh_info = 1;
  h.sh_entsize = 12;
  h.sh_size = 26;  // cut to two entries
  *elf_section_info_slot(s) = relocs;
  report_capture cap;
  EXPECT_FALSE(_kam_elf_write_secondary_relocs(out, text));
  EXPECT_EQ(cap.text, "out(.rela.good): error: secondary reloc 1 is of an unknown type\n");
  ASSERT_EQ(h.sh_size, 24u);
  // Big-endian ELF32 entries of offset, info and addend: 0x10004, symbol 0 with type 7, 12; then
  // 0x10008 with zero info and addend.
  const uint8_t expect[24] = {0, 1, 0, 4, 0, 0, 0, 7, 0, 0, 0, 12,
                              0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(h.contents, expect, 24), 0);
  EXPECT_FALSE(_kam_elf_write_secondary_relocs(out, nullptr));
}

// Copying a secondary relocation header into an output.
TEST_F(Edited, SecondaryRelocationsCopy) {
  fake_target& t = target(true, true, 21);
  kam* in = handle(t, "", "in");
  kam* out = handle(t, "", "out");
  asection* itext = kam_create_section_with_flags(in, ".text", 0x113);
  asection* otext = kam_create_section_with_flags(out, ".text", 0x113);
  elf_section_of(otext)->this_idx = 3;
  asection* irel = kam_create_section_with_flags(in, ".rela.sec", 0x100);
  asection* orel = kam_create_section_with_flags(out, ".rela.sec", 0x100);
  // Indexed by section number: the input's sh_info of 1 finds .text here, and with three headers 5
  // is out of range.
  Elf_Internal_Shdr* headers[3] = {nullptr, &elf_section_of(itext)->this_hdr,
                                   &elf_section_of(irel)->this_hdr};
  headers[1]->kam_section = itext;
  elf_object_of(in)->section_headers = headers;
  elf_object_of(in)->num_elf_sections = 3;
  Elf_Internal_Shdr ihdr{};
  ihdr.sh_type = SHT_SECONDARY_RELOC;
  ihdr.sh_info = 1;
  ihdr.kam_section = irel;
  // Stands in for the edit data. Only its address matters, as the copy is expected to hand the
  // pointer on to the output section.
  int marker;
  *elf_section_info_slot(irel) = &marker;
  Elf_Internal_Shdr ohdr{};
  ohdr.kam_section = orel;

  report_capture cap;
  EXPECT_FALSE(_kam_elf_copy_link_info_fields(in, out, nullptr, &ohdr));
  Elf_Internal_Shdr plain{};
  EXPECT_TRUE(_kam_elf_copy_link_info_fields(in, out, &plain, &ohdr));
  // The symbol table link is checked before the info index, so this report comes first although
  // .text has no output section yet either.
  EXPECT_FALSE(_kam_elf_copy_link_info_fields(in, out, &ihdr, &ohdr));
  EXPECT_EQ(cap.text,
            "out(.rela.sec): link section cannot be set because the output file does not have "
            "a symbol table\n");
  elf_object_of(out)->symtab_section = 2;
  *elf_section_info_slot(orel) = nullptr;
  cap.text.clear();
  EXPECT_FALSE(_kam_elf_copy_link_info_fields(in, out, &ihdr, &ohdr));
  EXPECT_EQ(cap.text,
            "out(.rela.sec): info section index cannot be set because the section is not in "
            "the output\n");
  // With an output section known, sh_info can be translated: input index 1 is .text, whose output
  // section has index 3.
  itext->output_section = otext;
  *elf_section_info_slot(orel) = nullptr;
  ihdr.sh_info = 5;
  cap.text.clear();
  EXPECT_FALSE(_kam_elf_copy_link_info_fields(in, out, &ihdr, &ohdr));
  EXPECT_EQ(cap.text, "out(.rela.sec): info section index is invalid\n");
  ihdr.sh_info = 1;
  *elf_section_info_slot(orel) = nullptr;
  EXPECT_TRUE(_kam_elf_copy_link_info_fields(in, out, &ihdr, &ohdr));
  EXPECT_EQ(ohdr.sh_type, SHT_RELA);
  EXPECT_EQ(ohdr.sh_link, 2u);
  EXPECT_EQ(ohdr.sh_info, 3u);
  EXPECT_EQ(elf_section_info_of(elf_section_of(orel)), &marker);
  // The mark on the target section matters because reading secondary relocations does nothing for
  // a section without it.
  EXPECT_EQ(elf_section_of(otext)->has_secondary_relocs, 1);
}

TEST_F(Edited, MatchingOutputHeader) {
  fake_target& t = target(true, true, 21);
  kam* out = handle(t);
  Elf_Internal_Shdr a{}, b{}, c{};
  a.sh_type = SHT_PROGBITS;
  a.sh_flags = SHF_ALLOC;
  a.sh_size = 16;
  b = a;
  // Differs from the first header in this flag alone, which the comparison must ignore for the
  // hint of 2 to match.
  b.sh_flags |= SHF_INFO_LINK;
  c.sh_type = SHT_STRTAB;
  c.sh_size = 100;
  Elf_Internal_Shdr* headers[4] = {nullptr, &a, &b, &c};
  elf_object_of(out)->section_headers = headers;
  elf_object_of(out)->num_elf_sections = 4;
  Elf_Internal_Shdr in = a;
  EXPECT_EQ(_kam_elf_find_matching_output_header(out, &in, 2), 2u);  // hint first
  // A hint beyond the table is passed over and the search runs from the front, so the first header
  // is found. Slot 0 holds no header, which leaves 0 free to mean no match.
  EXPECT_EQ(_kam_elf_find_matching_output_header(out, &in, 9), 1u);
  in.sh_size = 17;
  EXPECT_EQ(_kam_elf_find_matching_output_header(out, &in, 0), 0u);
  Elf_Internal_Shdr str{};
  str.sh_type = SHT_STRTAB;
  str.sh_size = 5;  // string tables need not agree in size
  EXPECT_EQ(_kam_elf_find_matching_output_header(out, &str, 0), 3u);
}

// Contents read whole; with mapping allowed, a large section keeps the
// buffer as its contents and is marked mapped.
TEST_F(Edited, MappedContents) {
  vktest::scratch_dir dir;
  std::vector<uint8_t> big(0x10000);
  // Neighbouring bytes differ, so contents read from a slightly wrong offset do not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::string path = dir.file("m.o");
  vktest::write_bytes(path, write_relocatable(true, true, 21,
                                              {{".small", 1, 2, 8, {1, 2, 3}}, {".big", 1, 2, 8, big}}));
  const auto views = read_sections(vktest::read_bytes(path));
  for (bool allow : {false, true}) {
    fake_target& t = target(true, true, 21);
    if (allow) t.bed.flags |= ELF_BE_USE_MMAP;
    kam* abfd = handle(t, path);
    for (const char* name : {".small", ".big"}) {
      SCOPED_TRACE(std::string(name) + (allow ? " mapped" : ""));
      const section_view* v = find_section(views, name);
      asection* sec = kam_create_section_with_flags(abfd, name, 0x103);
      sec->filepos = static_cast<file_ptr>(v->offset);
      sec->size = v->size;
      kam_byte* buf = nullptr;
      ASSERT_TRUE(elf_mmap_section_contents(abfd, sec, &buf)) << kam_error_text(kam_current_error());
      ASSERT_NE(buf, nullptr);
      EXPECT_EQ(memcmp(buf, vktest::read_bytes(path).data() + v->offset, v->size), 0);
      // Mapping needs both the backend flag and a size of at least 0x4000; the 3-byte section is
      // read into a buffer even when mapping is allowed.
      const bool mapped = allow && v->size >= 0x4000;
      EXPECT_EQ(sec->section_state.contents_mapped, mapped ? 1u : 0u);
      if (mapped) {
        EXPECT_EQ(sec->contents, buf);
        // A second fetch answers the same contents.
        kam_byte* again = nullptr;
        ASSERT_TRUE(_kam_elf_link_fetch_section_contents(abfd, sec, &again));
        EXPECT_EQ(again, buf);
        EXPECT_NE(elf_section_extra_of(elf_section_of(sec)).contents_size,
                  0u);  // a real mapping, not a copy
        // Mapped contents belong to the section and are given back through this call, which also
        // clears the pointer and the mark. Contents that were merely read belong to the caller,
        // hence the free() in the other branch.
        _kam_elf_link_munmap_section_contents(sec);
        EXPECT_EQ(sec->section_state.contents_mapped, 0u);
        EXPECT_EQ(sec->contents, nullptr);
      } else {
        free(buf);
      }
    }
  }
}
