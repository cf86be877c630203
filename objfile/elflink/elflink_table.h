// The ELF link table and its entries: the generic link table and entry
// extended with what ELF linking knows of every global symbol (its ELF type
// and visibility, where it is referenced and defined, GOT and PLT use,
// dynamic-symbol numbering, versions) and the link-wide ELF state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"

struct elf_string_pool;
struct Elf_Internal_Verdef;
struct symbol_version_node;

// Symbol visibilities (the low two bits of st_other).
constexpr unsigned STV_DEFAULT = 0, STV_INTERNAL = 1, STV_HIDDEN = 2, STV_PROTECTED = 3;

// GOT or PLT use of a symbol: a reference count while relocations are
// scanned, an offset (all ones: none) once the sections are sized, or a
// backend's list of entries.
union elf_slot_value {
  int64_t refcount;
  uint64_t offset;
  void* entry_list;
};

// Dynamic relocations against one symbol from one input section.
struct elf_dyn_reloc_count {
  elf_dyn_reloc_count* next;
  asection* section;
  uint64_t count;     // all of them
  uint64_t pc_count;  // the pc-relative ones among them
};

enum elf_version_kind : uint32_t {
  version_unset = 0,    // not looked at yet
  version_none = 1,     // no '@' in the name
  version_default = 2,  // "name@@ver", or a name that starts with '@'
  version_hidden = 3,   // "name@ver"
};

// The words of an entry that few entries ever set, in a record of the
// table's memory made on the first store of one (`elf_entry_rare_for`).
struct elf_link_entry_rare {
  union {
    Elf_Internal_Verdef* version_def;   // from the defining shared library
    symbol_version_node* version_node;  // the version-script node
  } version_info;
  union {
    void* vtable_info;         // garbage collection of virtual tables
    asection* bounds_section;  // the section of a start or stop symbol
  } extra;
  void* port_word;  // a port's own rarely set word (PowerPC64: the partner entry)
};
static_assert(std::is_trivially_destructible_v<elf_link_entry_rare>);

struct elf_link_hash_entry {
  kam_link_hash_entry base;
  // The flag word, from the least significant bit up.  It shares the
  // entry's first cache line with the link fields: the walks over all
  // entries test these first.
  uint64_t sym_type : 8;
  uint64_t sym_other : 8;
  uint64_t target_bits : 8;
  uint64_t ref_regular : 1;
  uint64_t def_in_regular : 1;
  uint64_t ref_shared : 1;
  uint64_t def_in_shared : 1;
  uint64_t strong_ref_regular : 1;
  uint64_t strong_ref_ir : 1;
  uint64_t dynamic_adjusted : 1;
  uint64_t wants_copy : 1;
  uint64_t wants_plt : 1;
  uint64_t from_non_elf : 1;
  uint64_t version_kind : 2;  // elf_version_kind
  uint64_t made_local : 1;
  uint64_t listed_dynamic : 1;
  uint64_t gc_marked : 1;
  uint64_t ref_not_via_got : 1;
  uint64_t shared_def_seen : 1;
  uint64_t strong_ref_shared : 1;
  uint64_t needs_ptr_equality : 1;
  uint64_t unique_binding : 1;
  uint64_t protected_shared_data : 1;
  uint64_t bounds_symbol : 1;
  uint64_t weak_alias_member : 1;
  uint64_t ref_by_output_reloc : 1;
  uint64_t port_entry : 1;  // made by a port's constructor: the entry is the port's larger record
  // A few bits of the name (kam_link_name_tag) that tell apart most names
  // of equal hash without reading them; 0 while not known.  Set by the
  // intake of a plain symbol, which has them at hand.
  uint64_t name_tag : 12;
  uint64_t flags_unused : 3;

  int32_t dynsym_index;  // -1: not a dynamic symbol
  // The name's string in .dynstr: its index in the pool, then its offset
  // (32 bits, as st_name: a larger .dynstr stops the link).
  uint32_t dynstr_offset;
  elf_slot_value got_slot;
  elf_slot_value plt_slot;
  uint64_t size;
  elf_dyn_reloc_count* dyn_reloc_list;

  union {
    elf_link_hash_entry* weak_alias;  // ring of a strong definition and its weak aliases
    uint64_t hash_value;              // the name's ELF hash while hash sections are sized
  } alias_or_hash;
  // The words few entries ever set, or NULL while none is.
  elf_link_entry_rare* rare;
};

static_assert(std::is_trivially_destructible_v<elf_link_hash_entry>);
static_assert(offsetof(elf_link_hash_entry, base) == 0);
static_assert(sizeof(elf_link_hash_entry) == 120);
static_assert(offsetof(elf_link_hash_entry, dynsym_index) == sizeof(kam_link_hash_entry) + 8);

// What an entry without a record of rare words reads: all of them NULL.
inline constexpr elf_link_entry_rare elf_entry_no_rare{};
inline const elf_link_entry_rare& elf_entry_rare(const elf_link_hash_entry* h) {
  return h->rare != nullptr ? *h->rare : elf_entry_no_rare;
}

// A DT_NEEDED, DT_RUNPATH or DT_RPATH string of a shared input.
struct kam_link_needed_list {
  kam_link_needed_list* next;
  kam* owner;
  const char* name;
};

struct elf_loaded_shared {
  elf_loaded_shared* next;
  kam* file;
};

// The local symbols of one input most recently looked at.
struct elf_local_sym_cache {
  kam* owner;
  uint64_t index[32];
  Elf_Internal_Sym sym[32];
};

struct elf_link_table {
  kam_link_symbol_table base;
  uint32_t target_id;
  bool dynamic_sections_made;
  bool has_dynamic_relocs;
  bool relocatable_executable;
  bool has_ifunc_resolvers;
  bool pltgot_tag_required;
  // A linker-made section names output symbols by number (the VxWorks
  // unloaded PLT relocations): the symbol table is written even when
  // every symbol is stripped.
  bool symtab_for_linker_relocs;
  bool jmprel_tag_required;
  bool loading_needed;
  // Some entry was given a .dynsym index (_kam_elf_enter_dynamic_symbol,
  // the one place that gives an entry its first): until then the walks
  // that number, hash and name dynamic symbols find none.
  bool dynamic_entries;
  kam* dynamic_owner;
  elf_slot_value init_got;
  elf_slot_value init_plt;
  elf_slot_value init_got_offset;
  elf_slot_value init_plt_offset;
  uint64_t dynsym_count;
  uint64_t local_dynsym_count;
  elf_string_pool* dynstr;
  uint64_t outsym_capacity;
  void* outsym_rows;
  uint64_t bucket_count;
  kam_link_needed_list* needed_list;
  asection* text_index_section;
  asection* data_index_section;
  elf_link_hash_entry* got_symbol;
  elf_link_hash_entry* plt_symbol;
  elf_link_hash_entry* dynamic_symbol;
  // Owned by the merging of SHF_MERGE sections, stabs, .eh_frame_hdr and
  // .sframe; opaque here.
  void* merge_info;
  void* stabs_state;
  void* eh_frame_hdr;
  void* sframe_state;
  void* dynamic_locals;
  kam_link_needed_list* runpath_list;
  asection* tls_section;
  uint64_t tls_size;
  int64_t tlsdesc_plt;
  int64_t tlsdesc_got;
  uint32_t target_os;
  elf_loaded_shared* loaded_shared_list;
  elf_local_sym_cache local_sym_cache;
  // Name -> first input that referenced or defined it through an archive
  // map or a shared library; a heap table made on demand.
  kam_hash_table* first_hash;
  asection* got_section;
  asection* gotplt_section;
  asection* relgot_section;
  asection* plt_section;
  asection* relplt_section;
  asection* dynbss_section;
  asection* relbss_section;
  asection* dynrelro_section;
  asection* reldynrelro_section;
  asection* igotplt_section;
  asection* iplt_section;
  asection* irelplt_section;
  asection* irelifunc_section;
  asection* dynsym_section;
  asection* relr_section;
  asection* dynamic_section;
  // The undo journal of the as-needed library whose symbols are coming in
  // (`elf_as_needed_journal`), or NULL.
  void* as_needed_journal;
  // The version words of the loaded libraries' definitions, read once for
  // the check of hidden versioned definitions (`elf_versioned_symbol_cache`).
  void* versioned_symbol_cache;
  // The blocks the relocations kept from the scan are cut from, in a final
  // link (`elf_kept_relocs_alloc`), or NULL.
  struct elf_kept_relocs* kept_relocs;
};

static_assert(std::is_trivially_destructible_v<elf_link_table>);
static_assert(offsetof(elf_link_table, base) == 0);

// The kind of the generic table that is an ELF link table.
constexpr uint32_t KAM_LINK_TABLE_ELF = 1;

// An entry of the first-hash table.
struct elf_first_hash_entry {
  kam_hash_entry root;
  kam* file;
};

// --- Accessors ------------------------------------------------------------------

inline bool elf_is_link_table(const kam_link_symbol_table* t) {
  return t != nullptr && t->kind == KAM_LINK_TABLE_ELF;
}
// The ELF link table of a link, or NULL when the link keeps a generic table.
inline elf_link_table* elf_link_table_of(const kam_link_info* info) {
  return info != nullptr && elf_is_link_table(info->hash)
             ? reinterpret_cast<elf_link_table*>(info->hash)
             : nullptr;
}
inline elf_link_hash_entry* elf_entry_of(kam_link_hash_entry* h) {
  return reinterpret_cast<elf_link_hash_entry*>(h);
}
inline kam_link_hash_entry* link_entry_of(elf_link_hash_entry* h) {
  return reinterpret_cast<kam_link_hash_entry*>(h);
}
// The entry a chain of alias and warning entries ends at.
inline elf_link_hash_entry* elf_follow_links(elf_link_hash_entry* h) {
  for (uint32_t steps = 0; h != nullptr && steps < (1u << 20); steps++) {
    if (h->base.type != link_sym_alias && h->base.type != link_sym_warning) return h;
    h = elf_entry_of(h->base.link);
  }
  return h;
}
inline bool elf_entry_defined(const elf_link_hash_entry* h) {
  return h->base.type == link_sym_defined || h->base.type == link_sym_weak_defined;
}
inline bool elf_entry_undefined(const elf_link_hash_entry* h) {
  return h->base.type == link_sym_undefined || h->base.type == link_sym_weak_undefined;
}
inline unsigned elf_entry_visibility(const elf_link_hash_entry* h) { return h->sym_other & 3; }
// The more restrictive of the entry's visibility and VIS becomes the
// entry's (internal < hidden < protected < default).
inline void elf_entry_restrict_visibility(elf_link_hash_entry* h, unsigned vis) {
  const auto rank = [](unsigned v) { return v == STV_DEFAULT ? 4u : v; };
  if (rank(vis) < rank(elf_entry_visibility(h))) h->sym_other = (h->sym_other & ~3u) | vis;
}

// --- Table and entries -----------------------------------------------------------

kam_hash_entry* _kam_elf_construct_link_hash_entry(kam_hash_entry* entry, kam_hash_table* table,
                                                   const char* name);
void elf_journal_note_created(elf_link_table* table, kam_link_hash_entry* entry);
// The link and ELF fields of a new entry H of TABLE as
// _kam_elf_construct_link_hash_entry sets them, for a port's constructor
// that fills its larger entry in one go.  An as-needed library's new
// entries are noted in its journal: they leave again if it is not needed.
inline void elf_link_entry_init(elf_link_hash_entry* h, elf_link_table* table) {
  kam_link_entry_init(&h->base);
  // Every flag to zero (the flag word follows the link fields), then the
  // one that starts set.
  memset(reinterpret_cast<char*>(h) + sizeof(kam_link_hash_entry), 0,
         offsetof(elf_link_hash_entry, dynsym_index) - sizeof(kam_link_hash_entry));
  h->from_non_elf = 1;
  h->dynsym_index = -1;
  h->dynstr_offset = 0;
  h->got_slot = table->init_got;
  h->plt_slot = table->init_plt;
  h->size = 0;
  h->dyn_reloc_list = nullptr;
  h->alias_or_hash.weak_alias = nullptr;
  h->rare = nullptr;
  if (table->as_needed_journal != nullptr) elf_journal_note_created(table, &h->base);
}
inline void elf_entry_forget_version_def(elf_link_hash_entry* h) {
  if (h->rare != nullptr) h->rare->version_info.version_def = nullptr;
}
// H's record of rare words, made (zeroed) in TABLE's memory on the first
// call; NULL when that memory is exhausted.
elf_link_entry_rare* elf_entry_rare_for(elf_link_table* table, elf_link_hash_entry* h);
// Notes NODE as H's version-script node; false when the record for it
// could not be had.
inline bool elf_entry_set_version_node(elf_link_table* table, elf_link_hash_entry* h,
                                       symbol_version_node* node) {
  if (node == nullptr && h->rare == nullptr) return true;
  elf_link_entry_rare* rare = elf_entry_rare_for(table, h);
  if (rare == nullptr) return false;
  rare->version_info.version_node = node;
  return true;
}
// The same made in the memory of OWNER, an input whose records live as long
// as the table.
elf_link_entry_rare* elf_entry_rare_in(kam* owner, elf_link_hash_entry* h);
bool _kam_elf_setup_link_hash_table(elf_link_table* table, kam* obfd, kam_hash_newfunc make_entry,
                                    uint32_t entry_size);
kam_link_symbol_table* _kam_elf_new_link_hash_table(kam* obfd);
void _kam_elf_release_link_hash_table(kam* obfd);

// Default backend hooks.
void _kam_elf_transfer_indirect_symbol(kam_link_info* info, kam_link_hash_entry* target,
                                       kam_link_hash_entry* alias);
void _kam_elf_make_symbol_local(kam_link_info* info, kam_link_hash_entry* h, bool force_local);
void _kam_elf_force_symbol_hidden(kam* obfd, kam_link_info* info, kam_link_hash_entry* h);

// The backend hooks of the output's backend, with the defaults above where
// the backend has none.
inline const elf_backend_data* elf_link_backend(const kam_link_info* info) {
  if (info != nullptr && kam_is_elf(info->output)) return elf_backend_of(info->output);
  return nullptr;
}
void elf_link_hide_symbol(kam_link_info* info, elf_link_hash_entry* h, bool force_local);
void elf_link_transfer(kam_link_info* info, elf_link_hash_entry* target,
                       elf_link_hash_entry* alias);

// Gives the entry a .dynsym index and its name a .dynstr reference.
bool _kam_elf_enter_dynamic_symbol(kam_link_info* info, elf_link_hash_entry* h);
// The same for an entry whose name is known to hold no '@' and to be
// LENGTH characters long.
bool _kam_elf_enter_plain_dynamic_symbol(kam_link_info* info, elf_link_hash_entry* h,
                                         size_t length);

// The first-hash table: made on demand; entries record the first file.
kam_hash_entry* elf_first_hash_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* name);
bool elf_first_hash_create(elf_link_table* table);
void elf_first_hash_add_name(kam* abfd, kam_link_info* info, const char* name, bool copy);
