// Resolving the symbol of a relocation for the relocate hooks.

#include "objfile/elflink/elflink_reloc_symbol.h"

#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"

// Handles relocation symbols that the header's inline resolver could not match to a local or
// defined global. A missing entry fails the call, while an undefined one succeeds with its state
// recorded in the result and, where policy or visibility demands, passed to the link's callback.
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

bool _kam_elf_resolve_global_reloc_symbol(const elf_reloc_symbols& s, Elf_Internal_Rela* rel,
                                          uint64_t r_symndx, elf_link_hash_entry* h,
                                          elf_reloc_symbol* out) {
  // The inline caller passes NULL for an index past the table: with a symbol_count of 12, index 12
  // lands here.
  if (h == nullptr) {
    _kam_report_error("%pB: bad symbol index %lu in relocation", s.ibfd,
                      static_cast<unsigned long>(r_symndx));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  out->h = h;
  out->name = h->base.root.string;
  // These leave value 0 and every flag false, because the inline caller cleared the result first.
  if (h->base.type == link_sym_weak_undefined || s.relocatable) return true;
  out->undefined = true;
  if (h == s.supplied || !_kam_elf_undefined_reference_reported(s.info, h)) return true;
  out->reported = true;
  out->error = _kam_elf_undefined_reference_is_error(s.info, h);
  if (s.info->callbacks != nullptr && s.info->callbacks->on_undefined != nullptr)
    s.info->callbacks->on_undefined(s.info, out->name, s.ibfd, s.sec, rel->r_offset, out->error);
  // True even when out->error is set; false is kept for a bad index.
  return true;
}

const char* _kam_elf_reloc_symbol_name(const elf_reloc_symbols& s, elf_reloc_symbol* r) {
  if (r->name == nullptr && r->sym != nullptr)
    r->name = kam_elf_name_of_symbol(s.ibfd, &s.ir->symtab_hdr, r->sym, r->sec);
  // Index 0 with a local_count of 0 has neither name nor sym, so it yields "".
  return r->name != nullptr ? r->name : "";
}
