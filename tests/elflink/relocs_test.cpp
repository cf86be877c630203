// Reading input relocations into internal arrays (cached within the memory
// budget), rejecting bad symbol indices, the scan pass, and writing
// relocations into an output relocation section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

using elflinktest::link_fixture;

class Relocs : public testing::Test {
 protected:
  void SetUp() override {
    if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
    objtest::reset_library();
    path = elflinktest::assemble(dir, "r.o",
                                 ".text\n.globl f\nf: bl ext1\nnop\nbl ext2\nnop\nblr\n"
                                 ".data\nloc: .quad ext3\n.quad loc\n");
  }
  static asection* section(kam* f, const char* name) {
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  // The report of a relocation at OFFSET in section NAME naming symbol
  // INDEX of a table of COUNT.
  std::string bad_index_report(uint64_t index, uint64_t count, uint64_t offset,
                               const char* name) const {
    char text[96];
    snprintf(text, sizeof text, "(%#lx >= %#lx) for offset %#lx", static_cast<unsigned long>(index),
             static_cast<unsigned long>(count), static_cast<unsigned long>(offset));
    return path + ": bad reloc symbol index " + text + " in section `" + name + "'\n";
  }
  vktest::scratch_dir dir;
  std::string path;
};

TEST_F(Relocs, ReadOnceAndCachedWithinTheBudget) {
  link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(path, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  asection* text = section(f, ".text");
  asection* data = section(f, ".data");
  ASSERT_EQ(text->reloc_count, 2u);
  ASSERT_EQ(data->reloc_count, 2u);

  // Not kept: a fresh heap array each time.
  Elf_Internal_Rela* a = _kam_elf_load_relocs_with_info(f, &fx.info, text, nullptr, nullptr, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0].r_offset, 0u);
  EXPECT_EQ(a[1].r_offset, 8u);
  EXPECT_EQ(a[0].r_info & 0xffffffff, 10u);  // R_PPC64_REL24
  EXPECT_EQ(fx.info.cache_size, 0u);
  _kam_elf_free_relocs(text, a);

  // Kept: cached on the section and counted.
  ASSERT_TRUE(_kam_elf_may_keep_memory(&fx.info));
  Elf_Internal_Rela* b = _kam_elf_load_relocs_with_info(f, &fx.info, data, nullptr, nullptr, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fx.info.cache_size, 2 * sizeof(Elf_Internal_Rela));
  EXPECT_EQ(_kam_elf_load_relocs(f, data, nullptr, nullptr, false), b);
  EXPECT_EQ(b[1].r_addend, 0);
  _kam_elf_free_relocs(data, b);  // the cached array stays

  // Once the inputs' memory reaches the limit, caching stops for good.
  fx.info.max_cache_size = fx.info.cache_size + 1;
  EXPECT_FALSE(_kam_elf_may_keep_memory(&fx.info));
  EXPECT_FALSE(fx.info.keep_memory);
  fx.info.max_cache_size = ~uint64_t{0};
  EXPECT_FALSE(_kam_elf_may_keep_memory(&fx.info));
}

TEST_F(Relocs, KeepMemoryRuleKeepsARunningSum) {
  const std::string second = elflinktest::assemble(dir, "s.o", ".globl g\ng: blr\n");
  link_fixture fx;
  bool ok = false;
  kam* f1 = fx.add_file(path, kam_kind_object, &ok);
  kam* f2 = fx.add_file(second, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  const uint64_t sum = f1->object_memory_total + f2->object_memory_total;
  fx.info.cache_size = 100;
  fx.info.max_cache_size = 100 + sum + 4096;
  EXPECT_TRUE(_kam_elf_may_keep_memory(&fx.info));
  // The count stopped at the last input; only that one is counted again.
  EXPECT_EQ(fx.info.keep_memory_last, f2);
  EXPECT_EQ(fx.info.keep_memory_sum, f1->object_memory_total);
  EXPECT_TRUE(_kam_elf_may_keep_memory(&fx.info));
  // The last input grows past the limit: caching stops.
  ASSERT_NE(kam_obj_alloc(f2, 8192), nullptr);
  EXPECT_FALSE(_kam_elf_may_keep_memory(&fx.info));
  EXPECT_FALSE(fx.info.keep_memory);
}

TEST_F(Relocs, ScanPassVisitsAllocatedSectionsWithRelocations) {
  link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(path, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  static std::vector<std::string> seen;
  seen.clear();
  auto action = [](kam*, kam_link_info*, asection* sec, const Elf_Internal_Rela* rel) {
    seen.push_back(std::string(sec->name) + ":" + std::to_string(rel[1].r_offset));
    return true;
  };
  ASSERT_TRUE(elf_link_scan_input_relocs(f, &fx.info, action));
  EXPECT_EQ(seen, (std::vector<std::string>{".text:8", ".data:8"}));
  // A section that went out of the link is not scanned; a failing action
  // fails the pass.
  section(f, ".text")->output_section = kam_abs_section();
  seen.clear();
  ASSERT_TRUE(elf_link_scan_input_relocs(f, &fx.info, action));
  EXPECT_EQ(seen, std::vector<std::string>{".data:8"});
  EXPECT_FALSE(elf_link_scan_input_relocs(
      f, &fx.info, [](kam*, kam_link_info*, asection*, const Elf_Internal_Rela*) { return false; }));
  // The vector slot runs the backend's scan.
  kam_set_error(KAM_E_OK);
  EXPECT_TRUE(f->target->scan_link_relocs(f, &fx.info)) << kam_current_error();
}

TEST_F(Relocs, ScanPassDecodesFromTheViewAndRefusesABadIndex) {
  // The scan reads each single RELA table in place in the file's view;
  // with no cap on the cache it keeps every array.
  {
    link_fixture fx;
    bool ok = false;
    kam* f = fx.add_file(path, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    kam_cache_map_view(f);
    ASSERT_NE(kam_peek_bytes(f, 0, 1), nullptr);
    fx.info.keep_memory = 1;
    fx.info.max_cache_size = ~uint64_t{0};
    ASSERT_EQ(elf_section_of(section(f, ".text"))->relocs, nullptr);
    const uint64_t before = fx.info.cache_size;
    ASSERT_TRUE(elf_link_scan_input_relocs(
        f, &fx.info, [](kam*, kam_link_info*, asection*, const Elf_Internal_Rela*) { return true; }));
    const Elf_Internal_Rela* t = elf_section_of(section(f, ".text"))->relocs;
    const Elf_Internal_Rela* d = elf_section_of(section(f, ".data"))->relocs;
    ASSERT_NE(t, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(t[1].r_offset, 8u);
    EXPECT_EQ(t[1].r_info & 0xffffffff, 10u);  // R_PPC64_REL24
    EXPECT_EQ(d[1].r_offset, 8u);
    EXPECT_EQ(d[1].r_info & 0xffffffff, 38u);  // R_PPC64_ADDR64
    EXPECT_EQ(fx.info.cache_size - before, 4 * sizeof(Elf_Internal_Rela));
    kam_cache_release_view(f);
  }
  // The second .data entry names a symbol past the table: the scan fails
  // with the full decode's report and caches nothing for the section.
  uint64_t rela_at = 0, symcount = 0;
  {
    kam* f = elflinktest::open_as(path, kam_kind_object);
    ASSERT_NE(f, nullptr);
    rela_at = elf_reloc_slot_offset(elf_section_of(section(f, ".data"))->rela);
    symcount = elf_object_of(f)->symtab_hdr.sh_size / 24;
    kam_close_after_done(f);
  }
  auto bytes = vktest::read_bytes(path);
  for (int i = 0; i < 4; i++)
    bytes[rela_at + 24 + 8 + i] = static_cast<uint8_t>(symcount >> (24 - 8 * i));
  vktest::write_bytes(path, bytes);
  link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(path, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  kam_cache_map_view(f);
  objtest::reporter_capture reports;
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(elf_link_scan_input_relocs(
      f, &fx.info, [](kam*, kam_link_info*, asection*, const Elf_Internal_Rela*) { return true; }));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(reports.text, bad_index_report(symcount, symcount, 8, ".data"));
  EXPECT_EQ(elf_section_of(section(f, ".data"))->relocs, nullptr);
  kam_cache_release_view(f);
}

TEST_F(Relocs, ScanPassReadsAnArchiveMembersTablesInPlace) {
  // The member sits past the archive's start (a first member, its own
  // header): its tables are found at their offsets within it.  Arrays that
  // are not kept are the action's alone, and none is cached.
  const std::string lead = elflinktest::assemble(dir, "lead.o", ".data\n.quad 1\n");
  const std::string lib = elflinktest::archive(dir, "lib.a", {lead, path});
  const std::string main_o = elflinktest::assemble(dir, "main.o", ".globl _start\n_start: bl f\n");
  for (const bool keep : {true, false}) {
    link_fixture fx;
    bool ok = false;
    fx.add_file(main_o, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    kam* ar = fx.add_file(lib, kam_kind_archive, &ok);
    ASSERT_TRUE(ok);
    const elf_link_hash_entry* fh = fx.find("f");
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(fh->base.type, link_sym_defined);
    kam* m = fh->base.def_section->owner;
    ASSERT_NE(m, ar);
    kam_cache_map_view(ar);
    ASSERT_NE(kam_peek_bytes(m, 0, 1), nullptr);
    fx.info.keep_memory = keep ? 1 : 0;
    fx.info.max_cache_size = ~uint64_t{0};
    const uint64_t before = fx.info.cache_size;
    static std::vector<std::string> seen;
    seen.clear();
    auto action = [](kam*, kam_link_info*, asection* sec, const Elf_Internal_Rela* r) {
      for (uint64_t i = 0; i < sec->reloc_count; i++)
        seen.push_back(std::string(sec->name) + ":" + std::to_string(r[i].r_offset) + ":" +
                       std::to_string(r[i].r_info & 0xffffffff) + ":" +
                       std::to_string(r[i].r_addend));
      return true;
    };
    ASSERT_TRUE(elf_link_scan_input_relocs(m, &fx.info, action));
    EXPECT_EQ(seen, (std::vector<std::string>{".text:0:10:0", ".text:8:10:0", ".data:0:38:0",
                                              ".data:8:38:0"}));
    const Elf_Internal_Rela* t = elf_section_of(section(m, ".text"))->relocs;
    if (keep) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t[1].r_offset, 8u);
      EXPECT_EQ(fx.info.cache_size - before, 4 * sizeof(Elf_Internal_Rela));
    } else {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(fx.info.cache_size, before);
    }
  }
}

TEST_F(Relocs, BadSymbolIndexIsRejected) {
  // Point the first .rela.text entry one past the symbol table.
  uint64_t rela_at = 0, symcount = 0;
  {
    kam* f = elflinktest::open_as(path, kam_kind_object);
    ASSERT_NE(f, nullptr);
    asection* text = section(f, ".text");
    rela_at = elf_reloc_slot_offset(elf_section_of(text)->rela);
    symcount = elf_object_of(f)->symtab_hdr.sh_size / 24;
    kam_close_after_done(f);
  }
  auto bytes = vktest::read_bytes(path);
  for (int i = 0; i < 4; i++)
    bytes[rela_at + 8 + i] = static_cast<uint8_t>(symcount >> (24 - 8 * i));
  vktest::write_bytes(path, bytes);

  kam* f = elflinktest::open_as(path, kam_kind_object);
  ASSERT_NE(f, nullptr);
  objtest::reporter_capture reports;
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_elf_load_relocs(f, section(f, ".text"), nullptr, nullptr, false), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(reports.text, bad_index_report(symcount, symcount, 0, ".text"));
  // Nothing was cached; the other section still reads.
  EXPECT_EQ(elf_section_of(section(f, ".text"))->relocs, nullptr);
  Elf_Internal_Rela* d = _kam_elf_load_relocs(f, section(f, ".data"), nullptr, nullptr, false);
  EXPECT_NE(d, nullptr);
  _kam_elf_free_relocs(section(f, ".data"), d);
  kam_close_after_done(f);
}

TEST_F(Relocs, BadSymbolIndexOfALaterEntryNamesThatEntry) {
  // The last .rela.text entry names a symbol past the table: the entries
  // before it decode, the report gives the last one's offset.
  uint64_t rela_at = 0, symcount = 0, count = 0, offset = 0;
  {
    kam* f = elflinktest::open_as(path, kam_kind_object);
    ASSERT_NE(f, nullptr);
    asection* text = section(f, ".text");
    const kam_elf_section_reloc_data& slot = elf_section_of(text)->rela;
    rela_at = elf_reloc_slot_offset(slot);
    count = elf_reloc_slot_entries(slot);
    symcount = elf_object_of(f)->symtab_hdr.sh_size / 24;
    Elf_Internal_Rela* r = _kam_elf_load_relocs(f, text, nullptr, nullptr, false);
    ASSERT_NE(r, nullptr);
    ASSERT_GE(count, 2u);
    offset = r[count - 1].r_offset;
    _kam_elf_free_relocs(text, r);
    kam_close_after_done(f);
  }
  auto bytes = vktest::read_bytes(path);
  const uint64_t info_at = rela_at + (count - 1) * 24 + 8;
  for (int i = 0; i < 4; i++)
    bytes[info_at + i] = static_cast<uint8_t>((symcount + 5) >> (24 - 8 * i));
  vktest::write_bytes(path, bytes);

  kam* f = elflinktest::open_as(path, kam_kind_object);
  ASSERT_NE(f, nullptr);
  objtest::reporter_capture reports;
  EXPECT_EQ(_kam_elf_load_relocs(f, section(f, ".text"), nullptr, nullptr, false), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(reports.text, bad_index_report(symcount + 5, symcount, offset, ".text"));
  kam_close_after_done(f);
}

TEST_F(Relocs, HeadersBeyondTheFileAreRefusedBeforeAllocating) {
  // A .rela.text size of 2^35 bytes: refused as truncated, no 32 GiB array.
  uint64_t shdr_at = 0;
  {
    kam* f = elflinktest::open_as(path, kam_kind_object);
    ASSERT_NE(f, nullptr);
    const elf_section_record* es = elf_section_of(section(f, ".text"));
    shdr_at = elf_object_of(f)->ehdr.e_shoff + uint64_t{es->rela.idx} * 64;
    kam_close_after_done(f);
  }
  auto bytes = vktest::read_bytes(path);
  bytes[shdr_at + 32 + 3] = 0x08;  // sh_size, big-endian: 0x0000000800000000 + ...
  vktest::write_bytes(path, bytes);
  objtest::reporter_capture reports;
  kam* f = elflinktest::open_as(path, kam_kind_object);
  ASSERT_NE(f, nullptr);
  asection* text = section(f, ".text");
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_elf_load_relocs(f, text, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
  kam_close_after_done(f);
}

TEST_F(Relocs, WritingIntoAnOutputRelocationSection) {
  link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(path, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  asection* text = section(f, ".text");
  Elf_Internal_Rela* in = _kam_elf_load_relocs(f, text, nullptr, nullptr, false);
  ASSERT_NE(in, nullptr);

  asection* osec = kam_create_section(fx.output, ".text");
  ASSERT_NE(osec, nullptr);
  text->output_section = osec;
  Elf_Internal_Shdr ohdr{};
  ohdr.sh_type = SHT_RELA;
  ohdr.sh_entsize = 24;
  ohdr.sh_size = 3 * 24;  // room for three
  std::vector<kam_byte> contents(ohdr.sh_size);
  ohdr.contents = contents.data();
  elf_section_of(osec)->rela.hdr = &ohdr;

  elf_link_hash_entry* ext1 = fx.find("ext1");
  kam_link_hash_entry* hashes[2] = {&ext1->base, nullptr};
  Elf_Internal_Shdr in_scratch;
  Elf_Internal_Shdr in_copy = *elf_reloc_slot_header(elf_section_of(text)->rela, &in_scratch);
  Elf_Internal_Shdr* in_hdr = &in_copy;
  ASSERT_TRUE(_kam_elf_write_output_relocs(fx.output, text, in_hdr, in, hashes));
  EXPECT_EQ(elf_section_of(osec)->rela.count, 2u);
  EXPECT_TRUE(ext1->ref_by_output_reloc);
  EXPECT_EQ(contents[7], 0u);   // r_offset 0, big-endian
  EXPECT_EQ(contents[31], 8u);  // the second r_offset
  // No room for two more: refused, nothing written past the section.
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_elf_write_output_relocs(fx.output, text, in_hdr, in, nullptr));
  EXPECT_EQ(elf_section_of(osec)->rela.count, 2u);

  // An input header whose entry size the output does not have.
  objtest::reporter_capture reports;
  Elf_Internal_Shdr rel_hdr = *in_hdr;
  rel_hdr.sh_entsize = 16;
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_elf_write_output_relocs(fx.output, text, &rel_hdr, in, nullptr));
  EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
  EXPECT_NE(reports.text.find("relocation size mismatch in "), std::string::npos) << reports.text;
  EXPECT_NE(reports.text.find("r.o section .text\n"), std::string::npos) << reports.text;
  elf_section_of(osec)->rela.hdr = nullptr;
  _kam_elf_free_relocs(text, in);
}

TEST_F(Relocs, AppendingStaysInsideTheSection) {
  link_fixture fx;
  asection* s = kam_create_section(fx.output, ".rela.dyn");
  ASSERT_NE(s, nullptr);
  s->size = 24;
  s->contents = static_cast<kam_byte*>(malloc(24));
  Elf_Internal_Rela r{0x1234, (uint64_t{5} << 32) | 22, -8};
  ASSERT_TRUE(elf_append_rela_entry(fx.output, s, &r));
  EXPECT_EQ(s->reloc_count, 1u);
  EXPECT_EQ(s->contents[7], 0x34);
  EXPECT_EQ(s->contents[23], 0xf8);
  // The second one has no room: refused (with the library's assertion
  // report), nothing written after the 24 bytes.
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(elf_append_rela_entry(fx.output, s, &r));
  EXPECT_EQ(s->reloc_count, 1u);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  free(s->contents);
  s->contents = nullptr;
}

TEST(RelocCompat, VectorsOfOneArchitecture) {
  EXPECT_TRUE(_kam_elf_reloc_vectors_same_arch(&powerpc_elf64_vec, &powerpc_elf64_fbsd_vec));
  EXPECT_FALSE(_kam_elf_reloc_vectors_same_arch(&powerpc_elf64_vec, &powerpc_elf32_vec));
  EXPECT_FALSE(_kam_elf_reloc_vectors_identical(&powerpc_elf64_vec, &powerpc_elf64_fbsd_vec));
  EXPECT_TRUE(_kam_elf_reloc_vectors_identical(&powerpc_elf64_vec, &powerpc_elf64_vec));
}

}  // namespace
