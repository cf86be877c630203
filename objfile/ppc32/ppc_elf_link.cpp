// The PowerPC32 link table and its entries.

#include "objfile/ppc32/ppc_elf_link.h"

#include <cstdlib>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/link_info.h"

// Creates the PowerPC32 link table and its symbol entries, and recovers that table from a link's
// generic info. Both creation routes share one builder, which installs the entry constructor; the
// lookup later recognises the table by that same constructor. A new table points at the constant
// defaults below until an emulation's record replaces them.
const ppc32_link_options ppc32_default_link_options = {
    .plt_style = PLT_OLD,
    .plt_stub_align = 0,
    .emit_stub_syms = 0,
    .no_tls_get_addr_opt = 1,
    .branch_trampolines = 0,
    .ppc476_workaround = 0,
    .pagesize_p2 = 12,
    .pic_fixup = 0,
    .vle_reloc_fixup = 0,
    .pagesize = 0,
};

ppc32_link_hash_table* ppc32_link_table_of(const kam_link_info* info) {
  elf_link_table* t = elf_link_table_of(info);
  // A generic ELF table on a PowerPC32 output has the target's kind but
  // not the PowerPC32 fields: its entries tell them apart.
  if (t == nullptr || t->target_id != ELF_TARGET_PPC32 ||
      t->base.table.make_entry != ppc_elf_new_link_entry)
    return nullptr;
  // The cast holds because `elf` sits at offset 0 of the larger table, which the header asserts.
  return reinterpret_cast<ppc32_link_hash_table*>(t);
}

kam_hash_entry* ppc_elf_new_link_entry(kam_hash_entry* entry, kam_hash_table* table,
                                       const char* name) {
  // A null ENTRY means this constructor allocates the full PowerPC32 size; otherwise the caller
  // must already have supplied storage that large, since the fields past the ELF part are written
  // below.
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(
        kam_hash_table_alloc(table, sizeof(ppc32_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kam_elf_construct_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto* eh = reinterpret_cast<ppc32_link_hash_entry*>(entry);
  eh->sda_pointers = nullptr;
  eh->tls_gd_got = 0;
  eh->tls_dtprel_got = 0;
  eh->tls_tprel_got = 0;
  eh->tls_ld_got = 0;
  // The marks are zero from elf_link_entry_init.
  return entry;
}

namespace {

ppc32_link_hash_table* make_table(kam* obfd) {
  auto* htab =
      static_cast<ppc32_link_hash_table*>(kam_heap_alloc_zeroed(sizeof(ppc32_link_hash_table)));
  if (htab == nullptr) return nullptr;
  if (!_kam_elf_setup_link_hash_table(&htab->elf, obfd, ppc_elf_new_link_entry,
                                      sizeof(ppc32_link_hash_entry))) {
    // The table is still a plain heap block owned here, so a failed setup must release it.
    free(htab);
    return nullptr;
  }
  // A symbol's PLT field is the head of its entry list: empty at first.
  htab->elf.init_plt.refcount = 0;
  htab->elf.init_plt_offset.offset = 0;
  htab->params = &ppc32_default_link_options;
  htab->sdata[0] = {nullptr, ".sdata", ".sbss", "_SDA_BASE_", nullptr};
  htab->sdata[1] = {nullptr, ".sdata2", ".sbss2", "_SDA2_BASE_", nullptr};
  htab->plt_entry_size = 12;
  htab->plt_slot_size = 8;
  htab->plt_initial_entry_size = 72;
  // `plt_type` stays PLT_UNSET from the zeroed allocation.
  return htab;
}

}  // namespace

kam_link_symbol_table* ppc_elf_make_link_table(kam* obfd) {
  ppc32_link_hash_table* htab = make_table(obfd);
  return htab != nullptr ? &htab->elf.base : nullptr;
}

kam_link_symbol_table* ppc_elf_vxworks_make_link_table(kam* obfd) {
  ppc32_link_hash_table* htab = make_table(obfd);
  if (htab == nullptr) return nullptr;
  // Overrides the builder's PLT layout; the parameters and small-data areas stay as set there.
  htab->plt_type = PLT_VXWORKS;
  htab->plt_entry_size = 32;
  htab->plt_slot_size = 32;
  htab->plt_initial_entry_size = 32;
  return &htab->elf.base;
}

uint32_t ppc_elf_store_link_params(kam_link_info* info, ppc32_link_options* params) {
  // The table keeps the pointer, not a copy, so PARAMS must outlive its use and the log2 stored
  // next is visible through the table.
  if (ppc32_link_table_of(info) != nullptr) ppc32_link_table_of(info)->params = params;
  // A `pagesize` of 4096 gives 12; changing it afterwards leaves `pagesize_p2` stale.
  params->pagesize_p2 = kam_ceil_log2(params->pagesize);
  return params->pagesize_p2;
}
