// The PowerPC64 link table and its entries.

#include "objfile/ppc64/ppc64_link.h"

#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// The table an entry constructor was handed is the string table at the
// start of the link table.
ppc_link_hash_table* table_of_hash(kam_hash_table* table) {
  return reinterpret_cast<ppc_link_hash_table*>(table);
}
static_assert(offsetof(kam_link_symbol_table, table) == 0);
static_assert(offsetof(elf_link_table, base) == 0);

// A new entry's fields as elf_link_entry_init sets them, each stored once
// and the flag words whole: past the key the entry is zero but for the
// indexes that start at -1, the two flags that start set and the mark the
// name gives.  (This table's first GOT and PLT words are zero and stay zero:
// ppc64_elf_make_link_table.)
void fill_new_entry(ppc_link_hash_entry* eh, ppc_link_hash_table* htab, bool dot, bool dot_name) {
  auto* bytes = reinterpret_cast<char*>(eh);
  kam_link_hash_entry& base = eh->elf.base;
  // The state (fresh) and the link marks.
  memset(bytes + sizeof(kam_hash_entry), 0,
         offsetof(kam_link_hash_entry, port_marks) - sizeof(kam_hash_entry));
  ppc64_entry_marks marks{};
  marks.dot_name = dot_name;
  eh->marks() = marks;
  base.symtab_index = -1;
  base.next_undef = nullptr;
  base.link = nullptr;
  base.common_size = 0;
  memset(bytes + sizeof(kam_link_hash_entry), 0,
         offsetof(elf_link_hash_entry, dynsym_index) - sizeof(kam_link_hash_entry));
  eh->elf.from_non_elf = 1;
  eh->elf.port_entry = 1;
  eh->elf.dynsym_index = -1;
  eh->elf.dynstr_offset = 0;
  eh->elf.got_slot.refcount = 0;
  eh->elf.plt_slot.refcount = 0;
  eh->elf.size = 0;
  eh->elf.dyn_reloc_list = nullptr;
  eh->elf.alias_or_hash.weak_alias = nullptr;
  eh->elf.rare = nullptr;
  eh->u.next_dot_symbol = dot ? htab->dot_symbols : nullptr;
  if (dot) htab->dot_symbols = eh;
}

// The entry noted in an as-needed library's journal (it leaves again if the
// library is not needed).
[[gnu::noinline]] kam_hash_entry* note_in_journal(ppc_link_hash_table* htab, kam_hash_entry* entry) {
  elf_journal_note_created(&htab->elf, reinterpret_cast<kam_link_hash_entry*>(entry));
  return entry;
}

// An entry whose memory comes from a fresh chunk or after a skip to the
// next line start.
[[gnu::noinline]] kam_hash_entry* new_entry_in_fresh_line(kam_hash_table* table,
                                                          const char* name) {
  void* memory = _kam_link_entry_alloc_lines_slow(table, sizeof(ppc_link_hash_entry));
  if (memory == nullptr) return nullptr;
  return ppc64_elf_new_link_entry(static_cast<kam_hash_entry*>(memory), table, name);
}

}  // namespace

// (Every symbol name of the link makes one: the common path keeps to tail
// calls.)
kam_hash_entry* ppc64_elf_new_link_entry(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* name) {
  if (entry == nullptr) {
    // Two cache lines per entry, the common case where the previous entry
    // ended on a line start of a chunk with room.
    static_assert(sizeof(ppc_link_hash_entry) % 64 == 0);
    chunk_pool* pool = table->memory;
    if ((reinterpret_cast<uintptr_t>(pool->next_free) & 63) != 0 ||
        sizeof(ppc_link_hash_entry) > pool->free_left)
      return new_entry_in_fresh_line(table, name);
    entry = static_cast<kam_hash_entry*>(chunk_pool_alloc(pool, sizeof(ppc_link_hash_entry)));
  }
  ppc_link_hash_table* htab = table_of_hash(table);
  const bool dot = name != nullptr && name[0] == '.';
  fill_new_entry(reinterpret_cast<ppc_link_hash_entry*>(entry), htab, dot, dot && name[1] != '\0');
  if (dot && name[1] != '\0' && strcmp(name + 1, "TOC.") != 0) [[unlikely]]
    htab->dot_entries_made++;
  if (htab->elf.as_needed_journal != nullptr) return note_in_journal(htab, entry);
  return entry;
}

namespace {
// A stub entry's fields, each stored once.
kam_hash_entry* fill_stub_entry(kam_hash_entry* entry) {
  auto* stub = reinterpret_cast<ppc_stub_hash_entry*>(entry);
  stub->type = ppc_stub_type{};
  stub->group = nullptr;
  stub->stub_offset = 0;
  stub->target_value = 0;
  stub->target_section = nullptr;
  stub->symbol = nullptr;
  stub->plt_entry = nullptr;
  stub->symbol_type = 0;
  stub->symbol_other = 0;
  stub->id = 0;
  return entry;
}

// The same where the table's chunk has no room left.
[[gnu::noinline]] kam_hash_entry* new_stub_entry_in_fresh_chunk(kam_hash_table* table) {
  auto* entry =
      static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(ppc_stub_hash_entry)));
  return entry != nullptr ? fill_stub_entry(entry) : nullptr;
}
}  // namespace

// (The plain hash entry's constructor only allocates, and the table fills in
// the key: there is nothing of it to chain to.)
kam_hash_entry* ppc64_elf_new_stub_entry(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* /*name*/) {
  if (entry == nullptr) {
    chunk_pool* pool = table->memory;
    if (sizeof(ppc_stub_hash_entry) > pool->free_left) return new_stub_entry_in_fresh_chunk(table);
    entry = static_cast<kam_hash_entry*>(chunk_pool_alloc(pool, sizeof(ppc_stub_hash_entry)));
  }
  return fill_stub_entry(entry);
}

kam_hash_entry* ppc64_elf_new_branch_entry(kam_hash_entry* entry, kam_hash_table* table,
                                           const char* name) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(
        kam_hash_table_alloc(table, sizeof(ppc_branch_target_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto* br = reinterpret_cast<ppc_branch_target_entry*>(entry);
  br->offset = 0;
  br->iteration = 0;
  return entry;
}

uint32_t ppc64_elf_toc_save_hash(const void* key) {
  const auto* k = static_cast<const ppc_toc_save_key*>(key);
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(k->section) ^ k->offset) >> 3);
}

int ppc64_elf_toc_save_equal(const void* stored, const void* probe) {
  const auto* a = static_cast<const ppc_toc_save_key*>(stored);
  const auto* b = static_cast<const ppc_toc_save_key*>(probe);
  return a->section == b->section && a->offset == b->offset;
}

kam_link_symbol_table* ppc64_elf_make_link_table(kam* obfd) {
  auto* htab = static_cast<ppc_link_hash_table*>(kam_heap_alloc_zeroed(sizeof(ppc_link_hash_table)));
  if (htab == nullptr) return nullptr;
  if (!_kam_elf_setup_link_hash_table(&htab->elf, obfd, ppc64_elf_new_link_entry,
                                      sizeof(ppc_link_hash_entry))) {
    free(htab);
    return nullptr;
  }
  // GOT and PLT use is kept as lists of entries, empty to begin with (the
  // entry constructor stores these zero words without reading them).
  htab->elf.init_got.refcount = 0;
  htab->elf.init_plt.refcount = 0;
  htab->elf.init_got_offset.offset = 0;
  htab->elf.init_plt_offset.offset = 0;
  // From here on releasing the ELF part frees the table too.
  if (!kam_hash_table_setup(&htab->stub_table, ppc64_elf_new_stub_entry,
                            sizeof(ppc_stub_hash_entry))) {
    _kam_elf_release_link_hash_table(obfd);
    return nullptr;
  }
  // A shared library calls tens of thousands of functions through stubs:
  // sizing and building each walk the stub table, down the order noted
  // from the order the stubs were made in, asking for entries ahead.
  htab->stub_table.keep_walk_order = 1;
  htab->stub_table.keep_made_order = 1;
  if (!kam_hash_table_setup(&htab->branch_table, ppc64_elf_new_branch_entry,
                            sizeof(ppc_branch_target_entry))) {
    kam_hash_table_dispose(&htab->stub_table);
    _kam_elf_release_link_hash_table(obfd);
    return nullptr;
  }
  htab->toc_save_table =
      probe_table_create_quiet(1024, ppc64_elf_toc_save_hash, ppc64_elf_toc_save_equal, nullptr);
  if (htab->toc_save_table == nullptr) {
    kam_hash_table_dispose(&htab->branch_table);
    kam_hash_table_dispose(&htab->stub_table);
    _kam_elf_release_link_hash_table(obfd);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  htab->elf.base.release = ppc64_elf_free_link_table;
  return &htab->elf.base;
}

void ppc64_elf_free_link_table(kam* obfd) {
  auto* htab = static_cast<ppc_link_hash_table*>(obfd->link_data);
  if (htab == nullptr) return;
  free(htab->relr_sites);
  htab->relr_sites = nullptr;
  free(htab->scan_buffers.locals);
  free(htab->scan_buffers.bytes);
  htab->scan_buffers = ppc64_scan_buffers{};
  if (htab->toc_save_table != nullptr) probe_table_destroy(htab->toc_save_table);
  htab->toc_save_table = nullptr;
  kam_hash_table_dispose(&htab->branch_table);
  kam_hash_table_dispose(&htab->stub_table);
  _kam_elf_release_link_hash_table(obfd);
}

const char* ppc64_stub_main_kind_name(unsigned kind) {
  static const char* const names[] = {"none",     "long_branch",  "plt_branch",
                                      "plt_call", "global_entry", "save_res"};
  return kind < 6 ? names[kind] : "???";
}

const char* ppc64_stub_sub_kind_name(unsigned kind) {
  static const char* const names[] = {"toc", "notoc", "p9notoc"};
  return kind < 3 ? names[kind] : "???";
}

// ---------------------------------------------------------------------------
// Synthetic symbols.

namespace {

bool synthetic_opd_first;
bool synthetic_relocatable;

// -1 when A has PROPERTY and B does not, 1 for the reverse, else 0.
int prefer(bool a, bool b) { return a == b ? 0 : a ? -1 : 1; }

bool in_plain_code(const asymbol* s) {
  const flagword f = s->section->flags;
  return (f & (KAM_SEC_ALLOC | KAM_SEC_CODE | KAM_SEC_THREAD_LOCAL)) ==
         (KAM_SEC_ALLOC | KAM_SEC_CODE);
}

bool in_opd(const asymbol* s) { return kam_is_opd_named(s->section); }

}  // namespace

void ppc64_elf_set_synthetic_order(bool opd_first, bool relocatable) {
  synthetic_opd_first = opd_first;
  synthetic_relocatable = relocatable;
}

int ppc64_elf_compare_synthetic(const void* a, const void* b) {
  const asymbol* x = *static_cast<const asymbol* const*>(a);
  const asymbol* y = *static_cast<const asymbol* const*>(b);
  if (int c = prefer(x->flags & KAM_SYM_SECTION_SYM, y->flags & KAM_SYM_SECTION_SYM)) return c;
  if (synthetic_opd_first)
    if (int c = prefer(in_opd(x), in_opd(y))) return c;
  if (int c = prefer(in_plain_code(x), in_plain_code(y))) return c;
  if (synthetic_relocatable && x->section->id != y->section->id)
    return x->section->id < y->section->id ? -1 : 1;
  const kam_vma ax = x->section->vma + x->value;
  const kam_vma ay = y->section->vma + y->value;
  if (ax != ay) return ax < ay ? -1 : 1;
  if (int c = prefer(x->flags & KAM_SYM_GLOBAL, y->flags & KAM_SYM_GLOBAL)) return c;
  if (int c = prefer(x->flags & KAM_SYM_FUNCTION, y->flags & KAM_SYM_FUNCTION)) return c;
  if (int c = prefer(!(x->flags & KAM_SYM_WEAK), !(y->flags & KAM_SYM_WEAK))) return c;
  if (int c = prefer(x->flags & KAM_SYM_DYNAMIC, y->flags & KAM_SYM_DYNAMIC)) return c;
  if (x == y) return 0;
  return reinterpret_cast<uintptr_t>(x) < reinterpret_cast<uintptr_t>(y) ? -1 : 1;
}

bool ppc64_elf_synthetic_in_section(kam* /*abfd*/, asection* sec, void* data) {
  const kam_vma addr = *static_cast<const kam_vma*>(data);
  return (sec->flags & KAM_SEC_ALLOC) != 0 && sec->vma <= addr && addr - sec->vma < sec->size;
}
