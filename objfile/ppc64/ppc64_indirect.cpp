// The PowerPC64 form of moving a symbol's link state onto the symbol it
// stands for.  The port keeps per-addend GOT and PLT entry lists and
// dynamic-relocation records with a relative count, so the generic
// transfer (which adds counters) cannot be used; a weak alias keeps its
// own entries and dynamic relocations, as its references still name it.

#include "objfile/ppc64/ppc64_indirect.h"

#include "objfile/elf/elf_strpool.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_scan.h"

namespace {

void move_dyn_relocs(elf_link_hash_entry* dir, elf_link_hash_entry* ind) {
  auto* from = reinterpret_cast<ppc64_dyn_reloc_count*>(ind->dyn_reloc_list);
  if (from == nullptr) return;
  ind->dyn_reloc_list = nullptr;
  auto** head = reinterpret_cast<ppc64_dyn_reloc_count**>(&dir->dyn_reloc_list);
  // Records of a section the target already has add up; the others go in
  // front of the target's list, in their order.
  ppc64_dyn_reloc_count* rest = nullptr;
  ppc64_dyn_reloc_count** tail = &rest;
  for (ppc64_dyn_reloc_count* p = from; p != nullptr;) {
    ppc64_dyn_reloc_count* next = p->next;
    ppc64_dyn_reloc_count* q = *head;
    while (q != nullptr && q->section != p->section) q = q->next;
    if (q != nullptr) {
      q->count += p->count;
      q->pc_count += p->pc_count;
      q->relative_count += p->relative_count;
    } else {
      p->next = nullptr;
      *tail = p;
      tail = &p->next;
    }
    p = next;
  }
  *tail = *head;
  *head = rest;
}

void move_got_entries(elf_link_hash_entry* dir, elf_link_hash_entry* ind) {
  auto* from = static_cast<ppc64_got_entry*>(ind->got_slot.entry_list);
  if (from == nullptr) return;
  ind->got_slot.entry_list = nullptr;
  auto** head = reinterpret_cast<ppc64_got_entry**>(&dir->got_slot.entry_list);
  for (ppc64_got_entry* e = from; e != nullptr;) {
    ppc64_got_entry* next = e->next;
    ppc64_got_entry* same = *head;
    while (same != nullptr && (same->addend != e->addend || same->owner != e->owner ||
                               same->tls_kind != e->tls_kind))
      same = same->next;
    if (same != nullptr) {
      same->slot.refcount += e->slot.refcount;
    } else {
      e->next = *head;
      *head = e;
    }
    e = next;
  }
}

void move_plt_entries(elf_link_hash_entry* dir, elf_link_hash_entry* ind) {
  auto* from = static_cast<ppc64_plt_entry*>(ind->plt_slot.entry_list);
  if (from == nullptr) return;
  ind->plt_slot.entry_list = nullptr;
  auto** head = reinterpret_cast<ppc64_plt_entry**>(&dir->plt_slot.entry_list);
  for (ppc64_plt_entry* e = from; e != nullptr;) {
    ppc64_plt_entry* next = e->next;
    ppc64_plt_entry* same = *head;
    while (same != nullptr && same->addend != e->addend) same = same->next;
    if (same != nullptr) {
      same->slot.refcount += e->slot.refcount;
    } else {
      e->next = *head;
      *head = e;
    }
    e = next;
  }
}

}  // namespace

void ppc64_elf_merge_indirect_symbol(kam_link_info* info, kam_link_hash_entry* dir_base,
                                     kam_link_hash_entry* ind_base) {
  // Entries of another table (a PowerPC64 input in a foreign link) have
  // none of the port's fields.
  if (ppc64_link_table_of(info) == nullptr) {
    _kam_elf_transfer_indirect_symbol(info, dir_base, ind_base);
    return;
  }
  ppc_link_hash_entry* dir = ppc64_entry_of(dir_base);
  ppc_link_hash_entry* ind = ppc64_entry_of(ind_base);
  dir->marks().is_code_entry |= ind->marks().is_code_entry;
  dir->marks().is_descriptor |= ind->marks().is_descriptor;
  dir->marks().tls_kinds |= ind->marks().tls_kinds;
  // (Short of memory the pair goes unnoted: the error is set and the next
  // allocation stops the link.)
  if (ind->partner() != nullptr)
    ppc64_set_partner(
        info, dir, reinterpret_cast<ppc_link_hash_entry*>(elf_follow_links(&ind->partner()->elf)));

  elf_link_hash_entry* d = &dir->elf;
  elf_link_hash_entry* i = &ind->elf;
  if (d->version_kind != version_hidden) d->ref_shared |= i->ref_shared;
  d->ref_regular |= i->ref_regular;
  d->strong_ref_regular |= i->strong_ref_regular;
  d->ref_not_via_got |= i->ref_not_via_got;
  d->wants_plt |= i->wants_plt;
  d->needs_ptr_equality |= i->needs_ptr_equality;

  if (i->base.type != link_sym_alias) return;
  move_dyn_relocs(d, i);
  move_got_entries(d, i);
  move_plt_entries(d, i);
  if (i->dynsym_index != -1) {
    elf_link_table* table = elf_link_table_of(info);
    if (d->dynsym_index != -1 && table != nullptr && table->dynstr != nullptr)
      _kam_elf_strpool_unref(table->dynstr, d->dynstr_offset);
    d->dynsym_index = i->dynsym_index;
    d->dynstr_offset = i->dynstr_offset;
    i->dynsym_index = -1;
    i->dynstr_offset = 0;
  }
}
