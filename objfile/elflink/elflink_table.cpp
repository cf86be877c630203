// The ELF link table: entries, set-up and release, the default hooks that
// join an alias to its target and hide a symbol, dynamic-symbol numbering
// and the first-hash table.

#include "objfile/elflink/elflink_table.h"
#include "objfile/elflink/elflink_secmerge.h"

#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_strpool.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_sframe.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/errors.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/section.h"

// Sets up an ELF link's symbol table and its entries, carries their state through symbol
// resolution, and takes it all down again. Set-up fixes the starting GOT and PLT values first,
// because the entry constructor copies them into each entry it makes. A dynamic symbol holds two
// things in step, a .dynsym number and a counted .dynstr reference: entering a symbol gives it
// both, joining an alias moves both to the target, and forcing a symbol local drops both. Hiding
// and joining go through the output backend's hook where it has one, else through the defaults
// here.
kam_hash_entry* _kam_elf_construct_link_hash_entry(kam_hash_entry* entry, kam_hash_table* table,
                                                   const char* /*name*/) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  // The hash table is the first member of the link table, which the ELF
  // table begins with.
  elf_link_entry_init(reinterpret_cast<elf_link_hash_entry*>(entry),
                      reinterpret_cast<elf_link_table*>(table));
  return entry;
}

// A record that already exists is returned before TABLE is looked at, so a null TABLE is an error
// only when a record has to be made. The record lies in the hash table's memory and is not freed
// on its own.
elf_link_entry_rare* elf_entry_rare_for(elf_link_table* table, elf_link_hash_entry* h) {
  if (h->rare != nullptr) return h->rare;
  if (table == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  auto* rare = static_cast<elf_link_entry_rare*>(
      kam_hash_table_alloc(&table->base.table, sizeof(elf_link_entry_rare)));
  if (rare == nullptr) return nullptr;
  *rare = elf_link_entry_rare{};
  // Stored only once the record is cleared; after a failed allocation the entry still reads as
  // having no rare words.
  h->rare = rare;
  return rare;
}

// Needs no link table, and relies on the zeroed allocation for the null words. A record made
// earlier by elf_entry_rare_for is returned as it is, whichever memory it lies in.
elf_link_entry_rare* elf_entry_rare_in(kam* owner, elf_link_hash_entry* h) {
  if (h->rare != nullptr) return h->rare;
  auto* rare =
      static_cast<elf_link_entry_rare*>(kam_obj_alloc_zeroed(owner, sizeof(elf_link_entry_rare)));
  if (rare == nullptr) return nullptr;
  h->rare = rare;
  return rare;
}

bool _kam_elf_setup_link_hash_table(elf_link_table* table, kam* obfd, kam_hash_newfunc make_entry,
                                    uint32_t entry_size) {
  // Fields not assigned here keep what the caller put there. The release function tests several of
  // them for null, so the table has to come in zeroed, as _kam_elf_new_link_hash_table provides
  // it.
  const elf_backend_data* bed = kam_is_elf(obfd) ? elf_backend_of(obfd) : nullptr;
  const bool counts = bed != nullptr && elf_backend_flag(bed, ELF_BE_CAN_REFCOUNT);
  // 0 means counted and unused so far, -1 means the backend keeps no counts.
  // _kam_elf_transfer_indirect_symbol compares against these values to tell whether an alias has
  // gathered any use.
  table->init_got.refcount = counts ? 0 : -1;
  table->init_plt.refcount = counts ? 0 : -1;
  table->init_got_offset.offset = ~uint64_t{0};
  table->init_plt_offset.offset = ~uint64_t{0};
  // Numbering starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
  table->dynsym_count = 1;
  table->tlsdesc_got = -1;
  if (!_kam_link_table_prepare(&table->base, obfd, make_entry, entry_size)) return false;
  // elf_link_table_of checks this mark before it casts a generic table to an ELF one.
  table->base.kind = KAM_LINK_TABLE_ELF;
  table->target_id = bed != nullptr ? bed->target_kind : 0;
  table->target_os = bed != nullptr ? bed->target_os : 0;
  table->base.release = _kam_elf_release_link_hash_table;
  return true;
}

kam_link_symbol_table* _kam_elf_new_link_hash_table(kam* obfd) {
  auto* table = static_cast<elf_link_table*>(kam_heap_alloc_zeroed(sizeof(elf_link_table)));
  if (table == nullptr) return nullptr;
  if (!_kam_elf_setup_link_hash_table(table, obfd, _kam_elf_construct_link_hash_entry,
                                      sizeof(elf_link_hash_entry))) {
    free(table);
    return nullptr;
  }
  return &table->base;
}

void _kam_elf_release_link_hash_table(kam* obfd) {
  kam_link_symbol_table* base = kam_link_table_of(obfd);
  // A generic table skips the ELF part and goes straight to the common discard. For an ELF table
  // that discard has to come last, since the generic table is the first member of the same block
  // and the pointers released here lie behind it.
  if (elf_is_link_table(base)) {
    auto* table = reinterpret_cast<elf_link_table*>(base);
    if (table->dynstr != nullptr) _kam_elf_strpool_destroy(table->dynstr);
    table->dynstr = nullptr;
    elf_journal_free(table, static_cast<elf_as_needed_journal*>(table->as_needed_journal));
    elf_versioned_symbol_cache_free(table->versioned_symbol_cache);
    table->versioned_symbol_cache = nullptr;
    _kam_merge_info_release(static_cast<merge_group*>(table->merge_info));
    table->merge_info = nullptr;
    // Merging state of a link that never reached its final link.
    delete static_cast<stabs_link_state*>(table->stabs_state);
    table->stabs_state = nullptr;
    elf_sframe_release_state(&table->sframe_state);
    elf_eh_frame_hdr_release(&table->eh_frame_hdr);
    elf_kept_relocs_free(table);
    // .dynamic's entries live in the output's memory.
    if (table->first_hash != nullptr) {
      // Two steps: dispose releases what the hash table holds, free the heap block that
      // elf_first_hash_create allocated for the table itself.
      kam_hash_table_dispose(table->first_hash);
      free(table->first_hash);
      table->first_hash = nullptr;
    }
  }
  _kam_link_table_discard(obfd);
}

// ---------------------------------------------------------------------------
// Default hooks.

void _kam_elf_transfer_indirect_symbol(kam_link_info* info, kam_link_hash_entry* target_base,
                                       kam_link_hash_entry* alias_base) {
  // Flags and dynamic relocation records pass to the target for any kind of entry. GOT and PLT
  // counts and the dynamic symbol number follow only when the entry has really become an alias.
  elf_link_hash_entry* dir = elf_entry_of(target_base);
  elf_link_hash_entry* ind = elf_entry_of(alias_base);
  elf_link_table* table = elf_link_table_of(info);

  // Example: a target with .text 2 and an alias with .text 3 and .data 1 end as .data 1, .text 5.
  // Only the target's old list is searched, so two alias records for one section the target lacks
  // would both stay.
  if (ind->dyn_reloc_list != nullptr) {
    if (dir->dyn_reloc_list == nullptr) {
      dir->dyn_reloc_list = ind->dyn_reloc_list;
    } else {
      // Records of the same section add up; the others go in front.
      elf_dyn_reloc_count* rest = nullptr;
      // Points at the link to fill next. If every record was added to an existing one, it still
      // points at the head, and the target's list comes through unchanged.
      elf_dyn_reloc_count** rest_tail = &rest;
      for (elf_dyn_reloc_count* p = ind->dyn_reloc_list; p != nullptr;) {
        // Read before the record is moved, because moving it clears its link.
        elf_dyn_reloc_count* next = p->next;
        elf_dyn_reloc_count* q = dir->dyn_reloc_list;
        while (q != nullptr && q->section != p->section) q = q->next;
        if (q != nullptr) {
          q->count += p->count;
          q->pc_count += p->pc_count;
        } else {
          p->next = nullptr;
          *rest_tail = p;
          rest_tail = &p->next;
        }
        p = next;
      }
      *rest_tail = dir->dyn_reloc_list;
      dir->dyn_reloc_list = rest;
    }
    // The moved records now belong to the target's list; leaving them here would let them be
    // counted twice.
    ind->dyn_reloc_list = nullptr;
  }

  // A target with a hidden version, as in "name@ver", does not inherit references from shared
  // libraries. The flags are or-ed, so one already set on the target stays set.
  if (dir->version_kind != version_hidden) dir->ref_shared |= ind->ref_shared;
  dir->ref_regular |= ind->ref_regular;
  dir->strong_ref_regular |= ind->strong_ref_regular;
  dir->ref_not_via_got |= ind->ref_not_via_got;
  dir->wants_plt |= ind->wants_plt;
  dir->needs_ptr_equality |= ind->needs_ptr_equality;

  // An entry of another type remains a symbol of its own and keeps its slots and its number.
  if (ind->base.type != link_sym_alias) return;

  const int64_t init_got = table != nullptr ? table->init_got.refcount : -1;
  const int64_t init_plt = table != nullptr ? table->init_plt.refcount : -1;
  // Above the starting value means some use was counted. A target at -1 is raised to 0 first,
  // otherwise the marker would swallow a reference: with 3 from the alias the result is 3, not 2.
  // The alias returns to the starting value, so a second call adds nothing.
  if (ind->got_slot.refcount > init_got) {
    if (dir->got_slot.refcount < 0) dir->got_slot.refcount = 0;
    dir->got_slot.refcount += ind->got_slot.refcount;
    ind->got_slot.refcount = init_got;
  }
  if (ind->plt_slot.refcount > init_plt) {
    if (dir->plt_slot.refcount < 0) dir->plt_slot.refcount = 0;
    dir->plt_slot.refcount += ind->plt_slot.refcount;
    ind->plt_slot.refcount = init_plt;
  }
  if (ind->dynsym_index != -1) {
    // The target's own string reference is given up before its offset is overwritten; afterwards
    // it could no longer be found. dynsym_count is not lowered, so the numbers may have gaps.
    if (dir->dynsym_index != -1 && table != nullptr && table->dynstr != nullptr)
      _kam_elf_strpool_unref(table->dynstr, dir->dynstr_offset);
    dir->dynsym_index = ind->dynsym_index;
    dir->dynstr_offset = ind->dynstr_offset;
    // The string reference has moved, not been copied, so the alias must not release it later.
    ind->dynsym_index = -1;
    ind->dynstr_offset = 0;
  }
}

void _kam_elf_make_symbol_local(kam_link_info* info, kam_link_hash_entry* base, bool force_local) {
  elf_link_hash_entry* h = elf_entry_of(base);
  elf_link_table* table = elf_link_table_of(info);
  // An indirect function is still reached through its PLT entry when it is local, so its slot and
  // flag stay. For the others the slot becomes all ones, meaning none; the -1 used without a table
  // has the same bits.
  if (h->sym_type != STT_GNU_IFUNC) {
    h->plt_slot = table != nullptr ? table->init_plt_offset : elf_slot_value{-1};
    h->wants_plt = 0;
  }
  // Without FORCE_LOCAL only the PLT use is dropped, and the symbol keeps its dynamic number.
  if (!force_local) return;
  h->made_local = 1;
  if (h->dynsym_index != -1) {
    if (table != nullptr && table->dynstr != nullptr)
      _kam_elf_strpool_unref(table->dynstr, h->dynstr_offset);
    h->dynsym_index = -1;
    h->dynstr_offset = 0;
  }
}

void elf_link_hide_symbol(kam_link_info* info, elf_link_hash_entry* h, bool force_local) {
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && bed->make_symbol_local != nullptr)
    bed->make_symbol_local(info, link_entry_of(h), force_local);
  else
    _kam_elf_make_symbol_local(info, link_entry_of(h), force_local);
}

void elf_link_transfer(kam_link_info* info, elf_link_hash_entry* target,
                       elf_link_hash_entry* alias) {
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && bed->merge_indirect_symbol != nullptr)
    bed->merge_indirect_symbol(info, link_entry_of(target), link_entry_of(alias));
  else
    _kam_elf_transfer_indirect_symbol(info, link_entry_of(target), link_entry_of(alias));
}

void _kam_elf_force_symbol_hidden(kam*, kam_link_info* info, kam_link_hash_entry* base) {
  if (elf_link_table_of(info) == nullptr) return;
  elf_link_hash_entry* h = elf_entry_of(base);
  elf_link_hide_symbol(info, h, true);
  // With the shared flags cleared, the entry reads as if no shared library had referenced or
  // defined it.
  h->ref_shared = 0;
  h->def_in_shared = 0;
  h->shared_def_seen = 0;
}

// ---------------------------------------------------------------------------
// Dynamic symbols.

namespace {

// PLAIN_LENGTH: the length of H's name when it is known to hold no '@',
// else SIZE_MAX.
bool enter_dynamic_symbol(kam_link_info* info, elf_link_hash_entry* h, size_t plain_length) {
  // Makes repeated calls harmless: one number and one string reference per entry. Without an ELF
  // table there is nothing to enter, which counts as success.
  if (h->dynsym_index != -1) return true;
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  if (elf_entry_defined(h) && h->base.def_section != nullptr &&
      h->base.def_section->owner != nullptr &&
      (h->base.def_section->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0)
    return true;
  const unsigned vis = elf_entry_visibility(h);
  // A hidden or internal symbol that is not undefined is marked local and gets no number. An
  // undefined one goes on and is numbered.
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && !elf_entry_undefined(h)) {
    h->made_local = 1;
    return true;
  }
  // An entry keeps its index in 31 bits.
  if (table->dynsym_count >= INT32_MAX) {
    kam_set_error(KAM_E_TOO_BIG);
    return false;
  }
  h->dynsym_index = static_cast<int32_t>(table->dynsym_count++);
  table->dynamic_entries = true;
  if (table->dynstr == nullptr) {
    table->dynstr = _kam_elf_strpool_create();
    if (table->dynstr == nullptr) return false;
  }
  const char* name = h->base.root.string;
  // One pass finds the first '@' or, for a name without one, its end.
  const char* at = plain_length != SIZE_MAX ? name + plain_length : strchrnul(name, '@');
  uint64_t index;
  if (*at == 0) {
    // The whole name is the entry's key, hashed (and now measured) already.
    index = _kam_elf_strpool_add_measured(table->dynstr, name, static_cast<size_t>(at - name),
                                          h->base.root.hash);
  } else {
    // Only the part before the '@' goes into .dynstr: "foo@@V1" gives length 3 and "foo". The
    // entry's stored hash covers the full name, so it cannot be reused for the cut one. The cut
    // copy is freed right after the call, so the pool is asked to keep its own.
    const size_t len = static_cast<size_t>(at - name);
    char* cut = static_cast<char*>(kam_heap_alloc(len + 1));
    if (cut == nullptr) return false;
    memcpy(cut, name, len);
    cut[len] = '\0';
    index = _kam_elf_strpool_add(table->dynstr, cut, true);
    free(cut);
  }
  if (index == ELF_STRPOOL_FAILED) return false;
  h->dynstr_offset = static_cast<uint32_t>(index);  // below the pool's count bound
  return true;
}

}  // namespace

bool _kam_elf_enter_dynamic_symbol(kam_link_info* info, elf_link_hash_entry* h) {
  return enter_dynamic_symbol(info, h, SIZE_MAX);
}

// LENGTH is trusted in place of the scan: if the name did hold an '@', its version would end up in
// .dynstr.
bool _kam_elf_enter_plain_dynamic_symbol(kam_link_info* info, elf_link_hash_entry* h,
                                         size_t length) {
  return enter_dynamic_symbol(info, h, length);
}

// ---------------------------------------------------------------------------
// First-hash table.

kam_hash_entry* elf_first_hash_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                         const char* name) {
  // A non-null ENTRY is storage the caller has already allocated, and is only filled in.
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(elf_first_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, name);
  if (entry != nullptr) reinterpret_cast<elf_first_hash_entry*>(entry)->file = nullptr;
  return entry;
}

bool elf_first_hash_create(elf_link_table* table) {
  if (table->first_hash != nullptr) return true;
  auto* t = static_cast<kam_hash_table*>(kam_heap_alloc_zeroed(sizeof(kam_hash_table)));
  if (t == nullptr) return false;
  if (!kam_hash_table_setup(t, elf_first_hash_entry_new, sizeof(elf_first_hash_entry))) {
    free(t);
    return false;
  }
  // Stored only after set-up succeeded, so a non-null first_hash is ready for use, and a later
  // call returns at once.
  table->first_hash = t;
  return true;
}

void elf_first_hash_add_name(kam* abfd, kam_link_info* info, const char* name, bool copy) {
  elf_link_table* table = elf_link_table_of(info);
  // Names are recorded only after elf_first_hash_create has run; before that the call does
  // nothing.
  if (table == nullptr || table->first_hash == nullptr) return;
  auto* e = reinterpret_cast<elf_first_hash_entry*>(
      kam_hash_find(table->first_hash, name, true, copy));
  if (e == nullptr) {
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: %pB: failed to add %s to first hash\n", abfd, name);
    return;
  }
  // The first file stays: a name added from one input and then from another keeps the earlier one.
  if (e->file == nullptr) e->file = abfd;
}
