// ELF-link helpers offered beside the dynamic-section code and reached by
// no link of this program: whether a symbol binds through .dynsym, undefined
// weak symbols of a PIE, local symbols in .dynsym, dropping empty dynamic
// relocation sections, and the complex-relocation field writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

// Finds the symbol NAME in the link's table and gives back its ELF entry. The tests pass names
// that no input has added, so the lookup has to make the entry, and they write to the result
// without a null check.
elf_link_hash_entry* entry(link_fixture& fx, const char* name) {
  return elf_entry_of(kam_link_symbol_find(fx.info.hash, name, true, true, false));
}

// One defined, dynamic symbol per case, judged in an output of the kind.
TEST(DynamicHelpers, WhetherASymbolBindsThroughDynsym) {
  link_fixture fx;
  asection* text = kam_create_section_with_flags(fx.output, ".text", KAM_SEC_ALLOC | KAM_SEC_CODE);
  ASSERT_NE(text, nullptr);
  // Each case has a name of its own and so a fresh entry: the cases share one fixture and one
  // symbol table, and a repeated name would find the entry an earlier case had filled in. The last
  // two fields are the third argument of the call and its expected answer.
  struct bind_case {
    const char* name;
    kam_link_output_kind kind;
    unsigned visibility;
    unsigned type;
    bool def_in_regular;
    bool def_in_shared;
    int64_t dynsym_index;
    bool not_local_protected;
    bool want;
  };
  // Most cases change lib_default, which binds dynamically, in one or two fields and lose that. An
  // index of -1 means the symbol is not in .dynsym. For protected symbols the extra argument turns
  // the answer to true for a function but not for data: protected_func and protected_func_ext
  // differ in nothing else.
  const bind_case cases[] = {
      {"lib_default", kam_output_shared, STV_DEFAULT, STT_FUNC, true, false, 3, false, true},
      {"exe_default", kam_output_exec, STV_DEFAULT, STT_FUNC, true, false, 3, false, false},
      {"no_index", kam_output_shared, STV_DEFAULT, STT_FUNC, true, false, -1, false, false},
      {"hidden", kam_output_shared, STV_HIDDEN, STT_FUNC, true, false, 3, false, false},
      {"protected_data", kam_output_shared, STV_PROTECTED, STT_OBJECT, true, false, 3, true, false},
      {"protected_func", kam_output_shared, STV_PROTECTED, STT_FUNC, true, false, 3, false, false},
      {"protected_func_ext", kam_output_shared, STV_PROTECTED, STT_FUNC, true, false, 3, true, true},
      // Defined by a library: bound at run time even in an executable.
      {"from_library", kam_output_exec, STV_DEFAULT, STT_FUNC, false, true, 3, false, true},
  };
  for (const bind_case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.info.output_kind = c.kind;
    elf_link_hash_entry* h = entry(fx, c.name);
    // The library's symbol is also marked as defined in .text here, so what sets from_library
    // apart from exe_default is the pair of def_in flags below, not the entry's type or section.
    h->base.type = link_sym_defined;
    h->base.def_section = text;
    h->sym_other = c.visibility;
    h->sym_type = c.type;
    h->def_in_regular = c.def_in_regular;
    h->def_in_shared = c.def_in_shared;
    h->dynsym_index = c.dynsym_index;
    EXPECT_EQ(_kam_elf_is_dynamic_symbol(h, &fx.info, c.not_local_protected), c.want);
  }
  // A null entry is accepted and answers false, so a caller that has no hash entry for a symbol
  // need not test for it first.
  EXPECT_FALSE(_kam_elf_is_dynamic_symbol(nullptr, &fx.info, false));
}

// The return value reports success, not whether the symbol was entered: it is true in all three
// calls, and the index and the table's count show what happened. An index is handed out just when
// the output is a PIE and the symbol is weak undefined.
TEST(DynamicHelpers, UndefinedWeakSymbolOfAPieEntersDynsym) {
  link_fixture fx;
  const uint64_t first = fx.table->dynsym_count;
  elf_link_hash_entry* weak = entry(fx, "maybe");
  weak->base.type = link_sym_weak_undefined;
  elf_link_hash_entry* strong = entry(fx, "needed");
  strong->base.type = link_sym_undefined;
  fx.info.output_kind = kam_output_exec;
  EXPECT_TRUE(_kam_elf_pie_undefweak_dynamic(&fx.info, weak));
  EXPECT_EQ(weak->dynsym_index, -1);
  fx.info.output_kind = kam_output_pie;
  EXPECT_TRUE(_kam_elf_pie_undefweak_dynamic(&fx.info, strong));
  EXPECT_EQ(strong->dynsym_index, -1);
  EXPECT_TRUE(_kam_elf_pie_undefweak_dynamic(&fx.info, weak));
  // The new index is the count as it stood before the call, and the count then moves on by one.
  // The two earlier calls used up no number, or this would not be equal to first.
  EXPECT_EQ(weak->dynsym_index, static_cast<int64_t>(first));
  EXPECT_EQ(fx.table->dynsym_count, first + 1);
}

class LocalDynamic : public elflinktest::tool_test {};

// Local symbols get .dynsym indices once; one of a discarded section gets
// none.
TEST_F(LocalDynamic, IndicesOfLocalSymbols) {
  link_fixture fx;
  const std::string o = obj("l.o",
                            ".text\nkeep_me:\n  blr\n"
                            ".section .text.gone,\"ax\",@progbits\ngone:\n  blr\n");
  bool ok = false;
  kam* input = fx.add_file(o, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(input, nullptr);
  // Symbol indices: 0 null, then the locals in the order the assembler wrote them.
  elf_object_record* rec = elf_object_of(input);
  uint64_t keep = 0, gone = 0;
  // In an ELF symbol table sh_info is one more than the index of the last local symbol, so this
  // walks the locals and skips the null symbol at 0. That also leaves 0 free to mean that a name
  // was not found.
  for (uint64_t i = 1; i < rec->symtab_hdr.sh_info; i++) {
    Elf_Internal_Sym s;
    ASSERT_NE(kam_elf_get_elf_syms(input, &rec->symtab_hdr, 1, i, &s, nullptr, nullptr), nullptr);
    const char* name = kam_elf_string_at(input, rec->symtab_hdr.sh_link,
                                         static_cast<unsigned>(s.st_name));
    if (name != nullptr && strcmp(name, "keep_me") == 0) keep = i;
    if (name != nullptr && strcmp(name, "gone") == 0) gone = i;
  }
  ASSERT_NE(keep, 0u);
  ASSERT_NE(gone, 0u);
  asection* dropped = kam_find_section(input, ".text.gone");
  ASSERT_NE(dropped, nullptr);
  // Pointing the output section at the absolute section is how a discarded section is marked. It
  // must happen before the symbol is entered below, since that call judges the section as it
  // stands then.
  dropped->output_section = kam_abs_section();

  const uint64_t first = fx.table->dynsym_count;
  // The results of entering are 1 for a symbol that has an index afterwards, whether new or from
  // an earlier call, and 2 for one whose section was discarded. A lookup gives -1 when there is no
  // index, so the count rises once over all three entries.
  EXPECT_EQ(_kam_elf_local_dynamic_index(&fx.info, input, keep), -1);
  EXPECT_EQ(_kam_elf_enter_local_dynamic_symbol(&fx.info, input, keep), 1);
  EXPECT_EQ(_kam_elf_local_dynamic_index(&fx.info, input, keep), static_cast<int64_t>(first));
  EXPECT_EQ(_kam_elf_enter_local_dynamic_symbol(&fx.info, input, keep), 1);
  EXPECT_EQ(fx.table->dynsym_count, first + 1);
  EXPECT_EQ(_kam_elf_enter_local_dynamic_symbol(&fx.info, input, gone), 2);
  EXPECT_EQ(_kam_elf_local_dynamic_index(&fx.info, input, gone), -1);
  EXPECT_EQ(fx.table->dynsym_count, first + 1);
}

// Empty .rela.dyn and .rela.plt leave the output, and .dynamic loses the
// entries that describe PLT relocations.
TEST(DynamicHelpers, EmptyDynamicRelocationSectionsAreDropped) {
  link_fixture fx;
  for (const char* name : {".text", ".rela.dyn", ".rela.plt", ".dynamic"})
    ASSERT_NE(kam_create_section_with_flags(fx.output, name, KAM_SEC_ALLOC), nullptr) << name;
  asection* rela_dyn = kam_find_section(fx.output, ".rela.dyn");
  asection* rela_plt = kam_find_section(fx.output, ".rela.plt");
  asection* dynamic = kam_find_section(fx.output, ".dynamic");
  kam_find_section(fx.output, ".text")->size = 16;
  // The linker-made inputs of .rela.plt and .dynamic, kept in the output here.
  asection* relplt_in = kam_create_section_with_flags(fx.output, ".rela.plt.in", KAM_SEC_ALLOC);
  // The table knows the linker-made input, not the output section, so .rela.plt is tied to it
  // through this link.
  relplt_in->output_section = rela_plt;
  fx.table->relplt_section = relplt_in;
  fx.table->dynamic_section = dynamic;
  fx.table->dynamic_sections_made = true;
  // The three PLT entries sit between two that must stay, so dropping them has to close the gap
  // and keep the order: five 16-byte entries, 80 bytes, shrink to two, 32 bytes.
  for (int64_t tag : {elfdt::NEEDED, elfdt::PLTRELSZ, elfdt::PLTREL, elfdt::JMPREL, elfdt::STRTAB})
    ASSERT_TRUE(_kam_elf_append_dynamic_tag(&fx.info, tag, 0));
  const unsigned before = fx.output->section_count;

  ASSERT_TRUE(_kam_elf_drop_empty_dynamic_sections(&fx.info));
  EXPECT_EQ(fx.output->section_count, before - 2);
  std::vector<std::string> names;
  for (asection* s = fx.output->sections; s != nullptr; s = s->next) names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".dynamic", ".rela.plt.in"}));
  // The section is out of the output's list by now, but its record can still be read through the
  // pointer taken earlier, and it carries the exclude flag.
  EXPECT_NE(rela_dyn->flags & KAM_SEC_EXCLUDE, 0u);
  std::vector<int64_t> tags;
  // A 64-bit dynamic entry is a tag and a value of 8 bytes each. The walk is bounded by the
  // section's size, so stale entries past a size that was not reduced would show up as extra tags.
  for (uint64_t at = 0; at < dynamic->size; at += 16) {
    Elf_Internal_Dyn d;
    elf_backend_of(fx.output)->class_info->dyn_in(fx.output, dynamic->contents + at, &d);
    tags.push_back(d.d_tag);
  }
  EXPECT_EQ(tags, (std::vector<int64_t>{elfdt::NEEDED, elfdt::STRTAB}));
}

// The field a complex relocation's addend describes: start bit, length,
// word and chunk sizes, bit numbering, signedness and truncation.
TEST(DynamicHelpers, ComplexRelocationFields) {
  link_fixture fx;  // a big-endian 64-bit file stands for the input
  asection* sec = kam_create_section_with_flags(fx.output, ".data", KAM_SEC_ALLOC);
  ASSERT_NE(sec, nullptr);
  // The size sets the limit for the range check, while the bytes come from a separate buffer, so
  // the two must agree.
  sec->size = 8;
  // Packs the fields without masking them: start and length have 6 bits each, word and chunk sizes
  // 4, and a larger number would spill into its neighbour. The length goes in twice, at bits 6 and
  // 12. For start 0, length 16, word 4 and chunk 4 the result is 0x1110400.
  auto addend = [](uint32_t start, uint32_t len, uint32_t word, uint32_t chunk, bool lsb0,
                   bool is_signed, bool trunc) {
    return static_cast<int64_t>(start | len << 6 | len << 12 | word << 18 | chunk << 22 |
                                (lsb0 ? 1u << 27 : 0) | (is_signed ? 1u << 28 : 0) |
                                (trunc ? 1u << 29 : 0));
  };
  struct field_case {
    const char* name;
    int64_t addend;
    kam_vma value;
    kam_reloc_status_type want_status;
    std::vector<uint8_t> want;  // the section's 8 bytes after
  };
  const std::vector<uint8_t> ones(8, 0xff);
  // Counting from the msb, the value is shifted left by the word's bits less start and length:
  // 0xa5 with start 4 and length 8 in 32 bits moves by 20, giving fa 5f ff ff over ones. Counting
  // from the lsb, start names the field's top bit, so start 15 with length 16 is the low half.
  // 0x1a5 does not fit 8 unsigned bits and overflows, but its low byte a5 is still stored;
  // truncation drops the complaint.
  const field_case cases[] = {
      {"top half, bits from the msb", addend(0, 16, 4, 4, false, false, false), 0x1234,
       kam_reloc_done, {0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"low half, bits from the lsb", addend(15, 16, 4, 4, true, false, false), 0x1234,
       kam_reloc_done, {0xff, 0xff, 0x12, 0x34, 0xff, 0xff, 0xff, 0xff}},
      {"two-byte chunks", addend(4, 8, 4, 2, false, false, false), 0xa5, kam_reloc_done,
       {0xfa, 0x5f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"whole doubleword", addend(0, 32, 8, 8, false, false, false), 0x01020304, kam_reloc_done,
       {0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff}},
      {"unsigned overflow written all the same", addend(24, 8, 4, 4, false, false, false), 0x1a5,
       kam_reloc_overflowed, {0xff, 0xff, 0xff, 0xa5, 0xff, 0xff, 0xff, 0xff}},
      {"signed -1 fits", addend(0, 8, 1, 1, false, true, false), ~kam_vma{0}, kam_reloc_done,
       ones},
      {"truncated", addend(24, 8, 4, 4, false, false, true), 0x1a5, kam_reloc_done,
       {0xff, 0xff, 0xff, 0xa5, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from all ones, so a bit cleared outside the field would show.
    std::vector<uint8_t> bytes = ones;
    Elf_Internal_Rela rel{0, 0, c.addend};
    EXPECT_EQ(_kam_elf_apply_complex_reloc(fx.output, sec, bytes.data(), &rel, c.value),
              c.want_status);
    EXPECT_EQ(bytes, c.want);
  }
  // Outside the section, and sizes that make no field.
  std::vector<uint8_t> bytes = ones;
  // A 4-byte word at offset 6 would end at 10, past the section's 8 bytes.
  Elf_Internal_Rela past{6, 0, addend(0, 16, 4, 4, false, false, false)};
  EXPECT_EQ(_kam_elf_apply_complex_reloc(fx.output, sec, bytes.data(), &past, 1),
            kam_reloc_outside_section);
  Elf_Internal_Rela no_chunk{0, 0, addend(0, 8, 4, 0, false, false, false)};
  EXPECT_EQ(_kam_elf_apply_complex_reloc(fx.output, sec, bytes.data(), &no_chunk, 1),
            kam_reloc_other_problem);
  EXPECT_EQ(bytes, ones);
}

}  // namespace
