// The PowerPC32 link table: its defaults through every vector, fresh
// entries, and the link parameters an emulation stores.
#include <gtest/gtest.h>

#include <string>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/targets.h"

namespace {

class Ppc32LinkTable : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }

  // An output of VEC with its link table; info_ refers to both.
  kam* output(const kam_format_vector* vec) {
    // (The VxWorks vector is not offered by name: its tables are made for
    // an output of the plain vector.)
    const char* name = vec == &powerpc_elf32_vxworks_vec ? "elf32-powerpc" : vec->name;
    kam* out = kam_open_for_writing(dir_.file("out").c_str(), name);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return nullptr;
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    info_ = {};
    info_.output = out;
    info_.hash = vec->new_link_table(out);
    EXPECT_NE(info_.hash, nullptr);
    return out;
  }

  vktest::scratch_dir dir_;
  kam_link_info info_{};
};

TEST_F(Ppc32LinkTable, MadeThroughEveryVector) {
  for (const kam_format_vector* v : {&powerpc_elf32_vec, &powerpc_elf32_le_vec,
                                     &powerpc_elf32_fbsd_vec, &powerpc_elf32_vxworks_vec}) {
    SCOPED_TRACE(v->name);
    const bool vxworks = v == &powerpc_elf32_vxworks_vec;
    kam* out = output(v);
    ASSERT_NE(out, nullptr);
    ppc32_link_hash_table* htab = ppc32_link_table_of(&info_);
    ASSERT_NE(htab, nullptr);
    EXPECT_EQ(htab->elf.target_id, static_cast<uint32_t>(ELF_TARGET_PPC32));
    // A symbol's PLT field is an empty entry list.
    EXPECT_EQ(htab->elf.init_plt.entry_list, nullptr);
    EXPECT_EQ(htab->elf.init_plt_offset.entry_list, nullptr);
    // The built-in parameters: bss-plt, no optimised __tls_get_addr stub.
    ASSERT_EQ(htab->params, &ppc32_default_link_options);
    EXPECT_EQ(htab->params->plt_style, PLT_OLD);
    EXPECT_EQ(htab->params->no_tls_get_addr_opt, 1);
    EXPECT_EQ(htab->params->emit_stub_syms, 0);
    EXPECT_EQ(htab->params->pagesize_p2, 12u);
    EXPECT_STREQ(htab->sdata[0].name, ".sdata");
    EXPECT_STREQ(htab->sdata[0].bss_name, ".sbss");
    EXPECT_STREQ(htab->sdata[0].sym_name, "_SDA_BASE_");
    EXPECT_STREQ(htab->sdata[1].name, ".sdata2");
    EXPECT_STREQ(htab->sdata[1].bss_name, ".sbss2");
    EXPECT_STREQ(htab->sdata[1].sym_name, "_SDA2_BASE_");
    EXPECT_EQ(htab->plt_type, vxworks ? PLT_VXWORKS : PLT_UNSET);
    EXPECT_EQ(htab->plt_entry_size, vxworks ? 32u : 12u);
    EXPECT_EQ(htab->plt_slot_size, vxworks ? 32u : 8u);
    EXPECT_EQ(htab->plt_initial_entry_size, vxworks ? 32u : 72u);
    EXPECT_EQ(htab->got_header_size, 0u);
    info_.hash->release(out);
    kam_close_after_done(out);
  }
}

TEST_F(Ppc32LinkTable, FreshEntries) {
  kam* out = output(&powerpc_elf32_fbsd_vec);
  ASSERT_NE(out, nullptr);
  kam_link_hash_entry* h = kam_link_symbol_find(info_.hash, "sym", true, true, false);
  ASSERT_NE(h, nullptr);
  ppc32_link_hash_entry* eh = ppc32_entry_of(h);
  EXPECT_EQ(eh->sda_pointers, nullptr);
  EXPECT_EQ(eh->marks().tls_mask, 0);
  EXPECT_EQ(eh->marks().flags, 0);
  EXPECT_EQ(eh->elf.plt_slot.entry_list, nullptr);
  EXPECT_EQ(eh->elf.dynsym_index, -1);
  EXPECT_EQ(kam_link_symbol_find(info_.hash, "sym", false, false, false), h);
  info_.hash->release(out);
  kam_close_after_done(out);
}

TEST_F(Ppc32LinkTable, StoringLinkParameters) {
  kam* out = output(&powerpc_elf32_vec);
  ASSERT_NE(out, nullptr);
  ppc32_link_options params = ppc32_link_options_emulation_defaults();
  EXPECT_EQ(params.emit_stub_syms, -1);
  EXPECT_EQ(params.plt_style, 0);
  struct page_case {
    uint64_t pagesize;
    uint32_t log2;
  } cases[] = {{65536, 16}, {0, 0}, {4096, 12}, {4097, 13}, {1, 0}};
  for (const page_case& c : cases) {
    params.pagesize = c.pagesize;
    EXPECT_EQ(ppc_elf_store_link_params(&info_, &params), c.log2);
    EXPECT_EQ(params.pagesize_p2, c.log2);
    EXPECT_EQ(ppc32_link_table_of(&info_)->params, &params);
  }
  info_.hash->release(out);
  kam_close_after_done(out);

  // A link without a PowerPC32 table keeps nothing, but the page size is
  // still worked out.
  kam_link_info none{};
  params.pagesize = 0x2000;
  EXPECT_EQ(ppc_elf_store_link_params(&none, &params), 13u);
  EXPECT_EQ(ppc32_link_table_of(&none), nullptr);
}

}  // namespace
