// Small symbol hooks of the PowerPC64 ELF backend.

#include "objfile/ppc64/ppc64_symbol_hooks.h"

#include <cstring>

#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/symbol.h"

unsigned ppc64_elf_discarded_section_policy(asection* sec) {
  // A discarded function's descriptor and TOC words are removed by the .opd
  // and .toc edits; what refers to them is dealt with there.
  // (Asked of every input section with relocations: the names' second
  // letters rule out most.)
  const char* n = sec->name;
  if (n[0] == '.' && ((n[1] == 'o' && strcmp(n, ".opd") == 0) ||
                      (n[1] == 't' && (strcmp(n, ".toc") == 0 || strcmp(n, ".toc1") == 0))))
    return 0;
  return _kam_elf_discarded_ref_policy(sec);
}

void ppc64_elf_transfer_plt_entries(ppc_link_hash_entry* from, ppc_link_hash_entry* to) {
  auto* src = static_cast<ppc64_plt_entry*>(from->elf.plt_slot.entry_list);
  if (src == nullptr) return;
  from->elf.plt_slot.entry_list = nullptr;
  auto* dst = static_cast<ppc64_plt_entry*>(to->elf.plt_slot.entry_list);
  // Entries whose addend the destination has are added into it; the
  // others keep their order in front of the destination's list.
  ppc64_plt_entry* kept = nullptr;
  ppc64_plt_entry** tail = &kept;
  for (ppc64_plt_entry* e = src; e != nullptr;) {
    ppc64_plt_entry* next = e->next;
    ppc64_plt_entry* same = dst;
    while (same != nullptr && same->addend != e->addend) same = same->next;
    if (same != nullptr) {
      same->slot.refcount += e->slot.refcount;
    } else {
      *tail = e;
      tail = &e->next;
    }
    e = next;
  }
  *tail = dst;
  to->elf.plt_slot.entry_list = kept;
}

bool ppc64_elf_export_to_hash(kam_link_hash_entry* h) {
  const elf_link_hash_entry* eh = elf_entry_of(h);
  if (eh->plt_slot.entry_list != nullptr && !eh->def_in_regular && !eh->needs_ptr_equality)
    return false;
  return _kam_elf_symbol_is_hashable(h);
}

kam_size_type ppc64_elf_function_extent(asymbol* sym, asection* sec, kam_vma* code_off) {
  if (sym->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE | KAM_SYM_OBJECT | KAM_SYM_THREAD_LOCAL |
                    KAM_SYM_RELC | KAM_SYM_SRELC))
    return 0;
  const bool synthetic = (sym->flags & KAM_SYM_SYNTHETIC) != 0;
  kam_size_type size = synthetic ? 0 : elf_symbol_of(sym)->internal_elf_sym.st_size;
  if (size == 0 && !synthetic && (sym->flags & KAM_SYM_LOCAL)) {
    const Elf_Internal_Sym& isym = elf_symbol_of(sym)->internal_elf_sym;
    if (elf_st_type(isym.st_info) == STT_NOTYPE && elf_st_visibility(isym.st_other) == 2)
      return 0;
  }
  asection* home = sym->section;
  if (home != nullptr && strcmp(home->name, ".opd") == 0) {
    kam_vma at = sym->value;
    const ppc64_section_data* psd = ppc64_section_of(home);
    const int64_t* adjust =
        psd != nullptr ? ppc64_section_state_of(psd).u.opd.opd_adjust : nullptr;
    if (psd != nullptr && ppc64_sec_kind_of(psd) == PPC64_SEC_OPD && adjust != nullptr &&
        psd->elf.relocs != nullptr) {
      // A descriptor moved or removed by the .opd edit.
      const uint64_t i = at / 16;
      if (i < static_cast<uint64_t>(adjust[-1])) {
        if (adjust[i] == -1) return 0;
        at += static_cast<kam_vma>(adjust[i]);
      }
    }
    asection* code = sec;
    if (ppc64_elf_read_opd_entry(home, at, &code, code_off, true) == ~kam_vma{0}) return 0;
    if (size == 24) size = 1;
  } else {
    if (home != sec) return 0;
    *code_off = sym->value;
  }
  return size != 0 ? size : 1;
}

bool ppc64_elf_merge_defined_symbol(kam_link_hash_entry* h, const Elf_Internal_Sym* sym,
                                    asection**, bool, bool, kam*, const asection*) {
  // An entry of a plain ELF table has none of the port's fields.
  if (!elf_entry_of(h)->port_entry) return true;
  ppc_link_hash_entry* eh = ppc64_entry_of(h);
  eh->marks().synthesized = 0;
  if (sym->st_other >= 32) eh->marks().nonzero_localentry = 1;
  return true;
}

bool ppc64_elf_note_needed_library(kam* abfd, kam_link_info* info, int action) {
  // The dot-symbols the library named are not paired (a table of another
  // kind keeps none).
  if (action == 1) {
    if (ppc_link_hash_table* htab = ppc64_link_table_of(info); htab != nullptr)
      htab->dot_symbols = nullptr;
  }
  return _kam_elf_report_as_needed(abfd, info, action);
}

bool ppc64_elf_collect_garbage(kam* obfd, kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab != nullptr && htab->needs_dot_symbol_pass && !ppc64_elf_pair_all_dot_symbols(info))
    return false;
  return _kam_elf_gc_collect(obfd, info);
}
