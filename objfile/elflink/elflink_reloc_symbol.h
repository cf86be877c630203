// The symbol a relocation names, resolved the one way every relocate hook
// of the final link resolves it: a local symbol with its section, or the
// global entry behind the index with its definition, the output address
// of either, and the one rule for when a reference to a symbol that no
// file defines is reported, and whether as an error.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

// What the relocations of one input section share; made once per section
// by `_kam_elf_reloc_symbols`.
struct elf_reloc_symbols {
  kam* obfd;
  kam_link_info* info;
  kam* ibfd;
  asection* sec;  // the section whose relocations these are
  elf_object_record* ir;
  Elf_Internal_Sym* local_syms;
  asection** local_sections;
  uint64_t local_count;   // indices below name local symbols
  uint64_t first_global;  // the index of the first global's entry
  uint64_t symbol_count;  // indices from here on name no symbol
  bool relocatable;
  // An entry the backend gives a value itself (PowerPC64's TOC base): not
  // reported when undefined.  NULL for none.
  const elf_link_hash_entry* supplied;
};

// How the symbol indices of input IR divide, as elf_reloc_symbols has it.
struct elf_reloc_symbol_counts {
  uint64_t local_count;   // indices below name local symbols
  uint64_t symbol_count;  // indices from here on name no symbol
};

inline elf_reloc_symbol_counts _kam_elf_reloc_symbol_counts(const elf_object_record* ir) {
  const Elf_Internal_Shdr& symtab = ir->symtab_hdr;
  return {ir->bad_symtab ? 0 : symtab.sh_info,
          symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0};
}

inline elf_reloc_symbols _kam_elf_reloc_symbols(kam* obfd, kam_link_info* info, kam* ibfd,
                                                asection* sec, Elf_Internal_Sym* local_syms,
                                                asection** local_sections) {
  elf_object_record* ir = elf_object_of(ibfd);
  const elf_reloc_symbol_counts counts = _kam_elf_reloc_symbol_counts(ir);
  elf_reloc_symbols s{};
  s.obfd = obfd;
  s.info = info;
  s.ibfd = ibfd;
  s.sec = sec;
  s.ir = ir;
  s.local_syms = local_syms;
  s.local_sections = local_sections;
  s.local_count = counts.local_count;
  s.first_global = s.local_count;
  s.symbol_count = counts.symbol_count;
  s.relocatable = kam_link_relocatable(info);
  return s;
}

// One relocation's symbol.
struct elf_reloc_symbol {
  elf_link_hash_entry* h;  // a global: its entry, alias and warning links followed
  Elf_Internal_Sym* sym;   // a local symbol (index 0 included)
  asection* sec;           // the section it is defined in; NULL for an undefined global
  const char* name;        // a global's name; a local's is read by _kam_elf_reloc_symbol_name
  // The output address: the section's output address plus the symbol's
  // value.  A defined global whose section has no place in the output
  // (one of a shared library) has its plain value here and `unresolved`
  // set; an undefined one has 0.  A local symbol has none in a
  // relocatable link.
  kam_vma value;
  bool unresolved;
  // A final link's reference to a global that no file defines, not even
  // weakly; whether it was reported, and whether as an error (the link
  // fails).
  bool undefined;
  bool reported;
  bool error;
};

// Resolves symbol index R_SYMNDX of relocation REL (RELA: it carries its
// addend, which a local section symbol of a merged section rewrites).  An
// undefined reference is reported through the `on_undefined` callback as
// `_kam_elf_undefined_reference_is_error` says.  False, with a message
// and the library error set, when the index names no symbol the file
// has.  Locals and defined globals are resolved here, inlined into the
// hooks' loops; the rest goes to the routine below.
inline bool _kam_elf_resolve_reloc_symbol(const elf_reloc_symbols& symbols, Elf_Internal_Rela* rel,
                                          uint64_t r_symndx, bool rela, elf_reloc_symbol* out);
// The rest of it: H is the entry behind a global index (links followed),
// NULL when there is none; not a defined one.
bool _kam_elf_resolve_global_reloc_symbol(const elf_reloc_symbols& symbols, Elf_Internal_Rela* rel,
                                          uint64_t r_symndx, elf_link_hash_entry* h,
                                          elf_reloc_symbol* out);

// The symbol's name for messages: a local's is read from the string table
// on first use (the section's name for an unnamed section symbol); "" when
// there is none.
const char* _kam_elf_reloc_symbol_name(const elf_reloc_symbols& symbols, elf_reloc_symbol* s);

// Whether a relocation's reference to H, which no file defines, is
// reported at all, and whether as an error.  The link ignores such
// references only where asked (--unresolved-symbols, -z undefs, the
// default of a shared library) and only for symbols of default
// visibility, which another module may still supply.  A reported one is
// an error unless --warn-unresolved-symbols asks for a warning, and always
// for a symbol of other visibility.  A policy not chosen yet counts as the
// front end's default: report.
bool _kam_elf_undefined_reference_reported(const kam_link_info* info, const elf_link_hash_entry* h);
bool _kam_elf_undefined_reference_is_error(const kam_link_info* info, const elf_link_hash_entry* h);

inline bool _kam_elf_resolve_reloc_symbol(const elf_reloc_symbols& symbols, Elf_Internal_Rela* rel,
                                          uint64_t r_symndx, bool rela, elf_reloc_symbol* out) {
  *out = elf_reloc_symbol{};
  if (r_symndx < symbols.local_count) {
    Elf_Internal_Sym* sym = &symbols.local_syms[r_symndx];
    asection* sec = symbols.local_sections[r_symndx];
    out->sym = sym;
    out->sec = sec;
    if (symbols.relocatable) return true;
    if (rela) {
      // A section symbol of a merged section: the addend moves to where
      // the merge put the bytes it points at.
      asection* msec = sec;
      out->value = _kam_elf_merged_local_rela(symbols.obfd, sym, &msec, rel);
    } else {
      out->value = sym->st_value;
      if (sec != nullptr && sec->output_section != nullptr)
        out->value += sec->output_section->vma + sec->output_offset;
    }
    return true;
  }
  if (r_symndx == 0) return true;
  elf_link_hash_entry* h = nullptr;
  if (r_symndx < symbols.symbol_count && symbols.ir->sym_hashes != nullptr)
    h = elf_follow_links(elf_entry_of(symbols.ir->sym_hashes[r_symndx - symbols.first_global]));
  if (h == nullptr || !elf_entry_defined(h))
    return _kam_elf_resolve_global_reloc_symbol(symbols, rel, r_symndx, h, out);
  out->h = h;
  out->name = h->base.root.string;
  asection* sec = h->base.def_section;
  out->sec = sec;
  out->value = h->base.def_value;
  if (sec != nullptr && sec->output_section != nullptr)
    out->value += sec->output_offset + sec->output_section->vma;
  else
    out->unresolved = true;
  return true;
}
