// The symbol a relocation names, resolved the one way every relocate hook
// of the final link resolves it: a local symbol with its section, or the
// global entry behind the index with its definition, the output address
// of either, and the one rule for when a reference to a symbol that no
// file defines is reported, and whether as an error.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

struct elf_link_hash_entry;
struct elf_object_record;
struct kam_link_info;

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

elf_reloc_symbols _kam_elf_reloc_symbols(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                                         Elf_Internal_Sym* local_syms,
                                         asection** local_sections);

// One relocation's symbol.
struct elf_reloc_symbol {
  elf_link_hash_entry* h;  // a global: its entry, alias and warning links followed
  Elf_Internal_Sym* sym;   // a local symbol (index 0 included)
  asection* sec;           // the section it is defined in; NULL for an undefined global
  const char* name;        // a global's name; a local's is read by _kam_elf_reloc_symbol_name
  // The output address: the section's output address plus the symbol's
  // value.  A defined global whose section has no place in the output
  // (one of a shared library) has its plain value here and `unresolved`
  // set; an undefined one has 0.  Not computed in a relocatable link.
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
// has.
bool _kam_elf_resolve_reloc_symbol(const elf_reloc_symbols& symbols, Elf_Internal_Rela* rel,
                                   uint64_t r_symndx, bool rela, elf_reloc_symbol* out);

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
bool _kam_elf_undefined_reference_reported(const kam_link_info* info,
                                           const elf_link_hash_entry* h);
bool _kam_elf_undefined_reference_is_error(const kam_link_info* info,
                                           const elf_link_hash_entry* h);
