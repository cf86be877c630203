// Resolving the symbol of a relocation for the relocate hooks.

#include "objfile/elflink/elflink_reloc_symbol.h"

#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

elf_reloc_symbols _kam_elf_reloc_symbols(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                                         Elf_Internal_Sym* local_syms,
                                         asection** local_sections) {
  elf_object_record* ir = elf_object_of(ibfd);
  const Elf_Internal_Shdr& symtab = ir->symtab_hdr;
  elf_reloc_symbols s{};
  s.obfd = obfd;
  s.info = info;
  s.ibfd = ibfd;
  s.sec = sec;
  s.ir = ir;
  s.local_syms = local_syms;
  s.local_sections = local_sections;
  s.local_count = ir->bad_symtab ? 0 : symtab.sh_info;
  s.first_global = s.local_count;
  s.symbol_count = symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0;
  s.relocatable = kam_link_relocatable(info);
  return s;
}

bool _kam_elf_undefined_reference_reported(const kam_link_info* info,
                                           const elf_link_hash_entry* h) {
  return info->unresolved_in_objects != kam_unresolved_ignore ||
         elf_entry_visibility(h) != STV_DEFAULT;
}

bool _kam_elf_undefined_reference_is_error(const kam_link_info* info,
                                           const elf_link_hash_entry* h) {
  return (info->unresolved_in_objects != kam_unresolved_ignore && !info->warn_unresolved) ||
         elf_entry_visibility(h) != STV_DEFAULT;
}

bool _kam_elf_resolve_reloc_symbol(const elf_reloc_symbols& s, Elf_Internal_Rela* rel,
                                   uint64_t r_symndx, bool rela, elf_reloc_symbol* out) {
  *out = elf_reloc_symbol{};
  if (r_symndx < s.local_count) {
    Elf_Internal_Sym* sym = &s.local_syms[r_symndx];
    asection* sec = s.local_sections[r_symndx];
    out->sym = sym;
    out->sec = sec;
    if (s.relocatable) return true;
    if (rela) {
      // A section symbol of a merged section: the addend moves to where
      // the merge put the bytes it points at.
      asection* msec = sec;
      out->value = _kam_elf_merged_local_rela(s.obfd, sym, &msec, rel);
    } else {
      out->value = sym->st_value;
      if (sec != nullptr && sec->output_section != nullptr)
        out->value += sec->output_section->vma + sec->output_offset;
    }
    return true;
  }
  if (r_symndx == 0) return true;
  elf_link_hash_entry* h = nullptr;
  if (r_symndx < s.symbol_count && s.ir->sym_hashes != nullptr)
    h = elf_follow_links(elf_entry_of(s.ir->sym_hashes[r_symndx - s.first_global]));
  if (h == nullptr) {
    _kam_report_error("%pB: bad symbol index %lu in relocation", s.ibfd,
                      static_cast<unsigned long>(r_symndx));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  out->h = h;
  out->name = h->base.root.string;
  if (elf_entry_defined(h)) {
    asection* sec = h->base.def_section;
    out->sec = sec;
    out->value = h->base.def_value;
    if (sec != nullptr && sec->output_section != nullptr)
      out->value += sec->output_offset + sec->output_section->vma;
    else
      out->unresolved = true;
    return true;
  }
  if (h->base.type == link_sym_weak_undefined || s.relocatable) return true;
  out->undefined = true;
  if (h == s.supplied || !_kam_elf_undefined_reference_reported(s.info, h)) return true;
  out->reported = true;
  out->error = _kam_elf_undefined_reference_is_error(s.info, h);
  if (s.info->callbacks != nullptr && s.info->callbacks->on_undefined != nullptr)
    s.info->callbacks->on_undefined(s.info, out->name, s.ibfd, s.sec, rel->r_offset, out->error);
  return true;
}

const char* _kam_elf_reloc_symbol_name(const elf_reloc_symbols& s, elf_reloc_symbol* r) {
  if (r->name == nullptr && r->sym != nullptr)
    r->name = kam_elf_name_of_symbol(s.ibfd, &s.ir->symtab_hdr, r->sym, r->sec);
  return r->name != nullptr ? r->name : "";
}
