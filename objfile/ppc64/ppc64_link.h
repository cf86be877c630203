// The PowerPC64 link table: its parameter record (filled by the emulation),
// the extended link entries, the linkage-stub and branch-target tables, the
// TOC-save sites, per-section TOC and stub-group information, and the
// ordering of synthetic symbols.
//
// The table extends the ELF link table of the output
// (`ppc64_base_link_table`, `ppc64_base_link_entry`): the ELF fields the port
// uses (dynamic owner, .iplt, the ".TOC." entry, the initial GOT/PLT values)
// come with it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/hash.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/ppc64/ppc64_object.h"
#include "support/probe_table.h"

using ppc64_base_link_table = elf_link_table;
using ppc64_base_link_entry = elf_link_hash_entry;

struct ppc_link_hash_entry;
struct ppc64_stub_group;

// The link parameters an emulation hands to the port.
struct ppc64_link_options {
  kam* stub_object;
  asection* (*add_stub_section)(const char* name, asection* link_section);
  void (*relayout)();
  void (*edit_tls_toc)();
  int64_t stub_group_size;
  int32_t tls_get_addr_optimize;
  int32_t no_tls_get_addr_regsave;
  int32_t no_multi_toc;
  int32_t plt_static_chain;
  int32_t plt_thread_safe;
  int32_t plt_align;
  int32_t plt_localentry;
  int32_t power10_stubs;
  int32_t no_pcrel_optimize;
  int32_t non_overlapping_opd;
  int32_t emit_stub_syms;
  int32_t save_restore_funcs;
  int32_t toc_has_objects;
  int32_t no_toc_edit;  // the .toc edit will not run
};

// The defaults of an emulation's parameter record; PLT_STATIC_CHAIN is the
// emulation's own default.
constexpr ppc64_link_options ppc64_link_options_defaults(int32_t plt_static_chain) {
  return ppc64_link_options{
      .stub_object = nullptr,
      .add_stub_section = nullptr,
      .relayout = nullptr,
      .edit_tls_toc = nullptr,
      .stub_group_size = 1,
      .tls_get_addr_optimize = -1,
      .no_tls_get_addr_regsave = -1,
      .no_multi_toc = 0,
      .plt_static_chain = plt_static_chain,
      .plt_thread_safe = -1,
      .plt_align = 5,
      .plt_localentry = -1,
      .power10_stubs = -1,
      .no_pcrel_optimize = 0,
      .non_overlapping_opd = 0,
      .emit_stub_syms = -1,
      .save_restore_funcs = -1,
      .toc_has_objects = 0,
      .no_toc_edit = 0,
  };
}

// TLS kinds of a symbol (`tls_kinds`).
enum : uint32_t {
  TLS_KIND_ANY = 1,
  TLS_KIND_GLOBAL_DYN = 2,
  TLS_KIND_LOCAL_DYN = 4,
  TLS_KIND_TPREL = 8,
  TLS_KIND_DTPREL = 16,
  TLS_KIND_MARK = 32,
  TLS_KIND_GDIE = 64,
  TLS_KIND_EXPLICIT = 256,  // a TLS relocation in .toc; never stored in the byte
  // The same byte of a symbol that is not thread-local.
  PLT_KIND_IFUNC = 2,
  PLT_KIND_KEEP = 4,
};

// The port's marks of an entry, kept in the two bytes the link entry
// leaves to a port (`kam_link_hash_entry::port_marks`).
struct __attribute__((may_alias)) ppc64_entry_marks {
  uint8_t is_code_entry : 1;
  uint8_t is_descriptor : 1;
  uint8_t synthesized : 1;
  uint8_t value_adjusted : 1;
  uint8_t is_save_restore : 1;
  uint8_t nonzero_localentry : 1;
  uint8_t dot_name : 1;  // the name is '.' and more (an ABI version 1 code entry's form)
  uint8_t has_stub : 1;  // a linkage stub is keyed on the entry
  uint8_t tls_kinds;
};
static_assert(sizeof(ppc64_entry_marks) == sizeof(kam_link_hash_entry::port_marks));

struct ppc_link_hash_entry {
  ppc64_base_link_entry elf;
  union {
    ppc_link_hash_entry* next_dot_symbol;  // while symbols are added
    struct ppc_stub_hash_entry* stub_cache;  // afterwards
  } u;

  // The descriptor of a code entry, the code entry of a descriptor (ABI
  // version 1), or NULL; kept in the ELF entry's rare words.
  ppc_link_hash_entry* partner() const {
    return static_cast<ppc_link_hash_entry*>(elf_entry_rare(&elf).port_word);
  }

  ppc64_entry_marks& marks() { return *reinterpret_cast<ppc64_entry_marks*>(elf.base.port_marks); }
  const ppc64_entry_marks& marks() const {
    return *reinterpret_cast<const ppc64_entry_marks*>(elf.base.port_marks);
  }
};
static_assert(std::is_trivially_destructible_v<ppc_link_hash_entry>);
static_assert(sizeof(ppc_link_hash_entry) == 128);

// Pairs EH with PARTNER (see `partner`); false when the record for it could
// not be had.
inline bool ppc64_set_partner(kam_link_info* info, ppc_link_hash_entry* eh,
                              ppc_link_hash_entry* partner) {
  if (partner == nullptr && eh->elf.rare == nullptr) return true;
  elf_link_entry_rare* rare = elf_entry_rare_for(elf_link_table_of(info), &eh->elf);
  if (rare == nullptr) return false;
  rare->port_word = partner;
  return true;
}
static_assert(offsetof(ppc_link_hash_entry, elf) == 0);

inline ppc_link_hash_entry* ppc64_entry_of(kam_link_hash_entry* h) {
  return reinterpret_cast<ppc_link_hash_entry*>(h);
}

// Kinds of linkage stubs.
enum ppc_stub_main_kind : uint8_t {
  ppc_stub_none = 0,
  ppc_stub_long_branch = 1,
  ppc_stub_plt_branch = 2,
  ppc_stub_plt_call = 3,
  ppc_stub_global_entry = 4,
  ppc_stub_save_res = 5,
};
enum ppc_stub_sub_kind : uint8_t {
  ppc_stub_toc = 0,
  ppc_stub_notoc = 1,
  ppc_stub_p9notoc = 2,
};

struct ppc_stub_type {
  uint8_t main_kind : 3;
  uint8_t sub_kind : 2;
  uint8_t r2save : 1;
};
static_assert(sizeof(ppc_stub_type) == 1);

// The names the stub kinds print by.
const char* ppc64_stub_main_kind_name(unsigned kind);
const char* ppc64_stub_sub_kind_name(unsigned kind);

struct ppc_stub_hash_entry {
  kam_hash_entry root;  // key: the stub name
  ppc_stub_type type;   // the small fields first, in the word after the key's
  uint8_t symbol_type;
  uint8_t symbol_other;
  uint8_t dynamic_plt;  // the symbol is dynamic: its PLT slot is in .plt
  uint32_t id;
  ppc64_stub_group* group;
  uint64_t stub_offset;
  uint64_t target_value;
  asection* target_section;
  ppc_link_hash_entry* symbol;
  ppc64_plt_entry* plt_entry;
};
static_assert(sizeof(ppc_stub_hash_entry) == 80);
static_assert(std::is_trivially_destructible_v<ppc_stub_hash_entry>);

struct ppc_branch_target_entry {
  kam_hash_entry root;  // key: the stub name without its group prefix
  uint32_t offset;      // of the target's slot in .branch_lt
  uint32_t iteration;   // sizing pass that gave the slot
};
static_assert(sizeof(ppc_branch_target_entry) == 32);

struct ppc_toc_save_key {
  asection* section;
  uint64_t offset;
};
static_assert(sizeof(ppc_toc_save_key) == 16);

struct ppc64_stub_group {
  asection* stub_section;
  asection* link_section;
  ppc64_stub_group* next;
  uint32_t needs_save_res;
  uint32_t lr_restore_offset;
  uint32_t eh_size;
  uint32_t eh_offset;
};

struct ppc64_section_group_info {
  uint64_t toc_offset;
  union {
    asection* list_next;
    ppc64_stub_group* group;
  } u;
};
static_assert(sizeof(ppc64_section_group_info) == 16);

struct ppc64_relr_site {
  asection* section;
  uint64_t offset;
};

// A block of the list of globals whose PLT entries sizing gave slots.
struct ppc64_plt_symbol_block {
  ppc64_plt_symbol_block* next;
  uint64_t count;
  elf_link_hash_entry* symbols[254];
};

// What tells the symbol table's walk order apart: entries linked in at
// the heads of their chains (an insertion without growth) leave it as it
// was and keep the order of the others; a rename, removal, replacement or
// growth changes it.
inline uint64_t ppc64_plt_symbols_stamp(const kam_hash_table& table) {
  return ((table.changes - table.entry_count) << 32) ^ table.bucket_count;
}

// What the relocation scan keeps from one call to the next (it is called
// per input section, an input's sections one after the other): the input
// whose global entries it last asked for, that input's local symbols, and
// one buffer for a section's bytes.  Released once the scan is over
// (ppc64_scan_forget_locals) or with the table.
struct ppc64_scan_buffers {
  const kam* prefetched;  // handles are told apart by id too: memory is reused
  uint32_t prefetched_id;
  const kam* locals_owner;
  uint32_t locals_owner_id;
  Elf_Internal_Sym* locals;
  uint64_t local_count;
  kam_byte* bytes;
  uint64_t bytes_capacity;
  // Facts of the input `prefetched` names, taken at the first of its
  // sections the scan comes to: its global entries, how many locals and
  // globals it has (no globals without the entries), and its bytes in
  // place (NULL when they are not so read), the first FILE_VIEW_SIZE of
  // them.  An input's sections come in index order: a section at or
  // before FILE_LAST_INDEX starts the input anew.
  kam_link_hash_entry** file_hashes;
  uint64_t file_local_count;
  uint64_t file_global_count;
  const kam_byte* file_view;
  uint64_t file_view_size;
  uint32_t file_last_index;
  // The section of input `prefetched` that its local symbols of section
  // index LOCAL_DYN_SHNDX lie in, and its state, as the last dynamic
  // relocation counted against such a symbol found them (NULL: none yet).
  uint32_t local_dyn_shndx;
  asection* local_dyn_section;
  ppc64_section_state* local_dyn_state;
};

struct ppc_link_hash_table {
  ppc64_base_link_table elf;
  kam_hash_table stub_table;
  kam_hash_table branch_table;
  probe_table* toc_save_table;
  ppc64_link_options* params;
  uint32_t section_info_count;
  ppc64_section_group_info* section_info;
  ppc64_stub_group* stub_groups;
  uint64_t toc_group_base;
  kam* toc_group_object;
  asection* toc_group_first;
  ppc_link_hash_entry* dot_symbols;
  // How many entries were made under a name of a dot and more, ".TOC."
  // aside: while none was, no ".name" is in the table to be looked up.
  uint64_t dot_entries_made;
  asection* glink;
  asection* global_entry_glink;
  asection* sfpr;
  asection* local_plt;
  asection* local_plt_relocs;
  asection* branch_lt;
  asection* branch_lt_relocs;
  asection* glink_eh_frame;
  ppc_link_hash_entry* tls_get_addr;
  ppc_link_hash_entry* tls_get_addr_fd;
  ppc_link_hash_entry* tls_get_addr_desc;
  ppc_link_hash_entry* tls_get_addr_desc_fd;
  ppc64_stub_group* tls_desc_group;
  uint64_t ifunc_got_reloc_size;
  uint64_t relr_capacity;
  uint64_t relr_count;
  ppc64_relr_site* relr_sites;
  uint64_t stub_counts[5];
  uint64_t global_stub_count;
  uint32_t uses_opd : 1;
  uint32_t multi_toc_allowed : 1;
  uint32_t multi_toc_needed : 1;
  uint32_t second_toc_pass : 1;
  uint32_t toc_edit_run : 1;
  uint32_t tls_opt_enabled : 1;
  // The scan met a TLS relocation (or marker): only then can a symbol or
  // a .toc word have TLS kinds that rewrite an access.
  uint32_t tls_reloc_seen : 1;
  // Some .toc notes which symbols its TLS words hold: only then is a
  // .toc word's symbol looked up when its word is accessed.
  uint32_t toc_tls_words_noted : 1;
  uint32_t all_inline_plt_convertible : 1;
  uint32_t stub_changed : 1;
  uint32_t stub_error : 1;
  uint32_t needs_dot_symbol_pass : 1;
  uint32_t localentry0_plt_calls : 1;
  uint32_t notoc_plt : 1;
  uint32_t has_power10_code : 1;
  uint32_t toc_base_known : 1;          // the output's GP value holds the TOC base
  uint32_t toc_base_from_sections : 1;  // ".TOC." was defined from it
  uint32_t plt_words_written : 1;       // PLT entries without dynamic symbols are written
  uint32_t scan_names_known : 1;        // the two below hold for the rest of the scan
  uint32_t global_plt_sized : 1;        // sizing gave globals' PLT entries their slots
  uint64_t global_plt_slots;            // how many it gave
  // The globals it gave slots, in the symbol walk's order, and the symbol
  // table as it was then (`ppc64_plt_symbols_stamp`): the list holds for
  // later walks while the table has only gained entries.
  ppc64_plt_symbol_block* plt_symbols;
  uint64_t plt_symbols_stamp;
  uint32_t plt_symbols_listed : 1;
  elf_link_hash_entry* scan_tls_get_addr;
  elf_link_hash_entry* scan_tls_get_addr_dot;
  ppc64_scan_buffers scan_buffers;
  // The shared dynamic-relocation sections of the section-name families
  // (ppc64_dynreloc_share.h) the scan found or made, by family, in
  // dynreloc_family_owner.
  kam* dynreloc_family_owner;
  asection* dynreloc_family_sections[11];
  // The first few distinct dynamic-relocation sections the scan gave
  // global symbols' records; a record's sreloc_code is its place here plus
  // one (0: not here, the input section's record says).
  asection* dynreloc_coded_sections[15];
  uint32_t dynreloc_coded_count;
  uint32_t next_stub_id;
  uint32_t stub_iteration;
};
static_assert(std::is_trivially_destructible_v<ppc_link_hash_table>);
static_assert(offsetof(ppc_link_hash_table, elf) == 0);

// Vector slot: makes the output's link table.
kam_link_symbol_table* ppc64_elf_make_link_table(kam* obfd);
void ppc64_elf_free_link_table(kam* obfd);

// The PowerPC64 table of a link, or NULL when the link has another table.
// (Inline: the passes over every relocation ask for it.)
inline ppc_link_hash_table* ppc64_link_table_of(const kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr || table->target_id != ELF_TARGET_PPC64 ||
      table->base.release != ppc64_elf_free_link_table)
    return nullptr;
  return reinterpret_cast<ppc_link_hash_table*>(info->hash);
}

// Entry constructors (hash-table convention: NULL storage allocates).
kam_hash_entry* ppc64_elf_new_link_entry(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* name);
kam_hash_entry* ppc64_elf_new_stub_entry(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* name);
kam_hash_entry* ppc64_elf_new_branch_entry(kam_hash_entry* entry, kam_hash_table* table,
                                           const char* name);

uint32_t ppc64_elf_toc_save_hash(const void* key);
int ppc64_elf_toc_save_equal(const void* stored, const void* probe);

// Synthetic symbols: the sort order (the builder sets the two switches
// first) and the section search predicate (DATA points at an address).
void ppc64_elf_set_synthetic_order(bool opd_first, bool relocatable);
int ppc64_elf_compare_synthetic(const void* a, const void* b);
bool ppc64_elf_synthetic_in_section(kam* abfd, asection* sec, void* data);

// The vectors' synthetic symbols: ELFv1 code-entry symbols, the PLT
// resolver and "name@plt" symbols.  The block at *RET (symbols, then their
// names) belongs to the caller.
long ppc64_elf_make_synthetic_symbols(kam* abfd, long static_count, asymbol** statics,
                                      long dynamic_count, asymbol** dynamics, asymbol** ret);
