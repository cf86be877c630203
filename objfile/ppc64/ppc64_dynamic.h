// The PowerPC64 port's dynamic-linking parts: the linker-made dynamic
// sections, copy relocations, the port's .dynamic entries and the dynamic
// relocations copied from input sections.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_kinds.h"

struct ppc_link_hash_table;

// Dynamic tags of this port.
constexpr int64_t DT_PPC64_GLINK = 0x70000000;
constexpr int64_t DT_PPC64_OPD = 0x70000001;
constexpr int64_t DT_PPC64_OPDSZ = 0x70000002;
constexpr int64_t DT_PPC64_OPT = 0x70000003;

// Backend hook: .plt, .rela.plt, the link's .got and the copy-relocation
// sections, in the dynamic owner.
bool ppc64_elf_make_dynamic_sections(kam* owner, kam_link_info* info);

// A data symbol of a shared library that the output refers to directly:
// gives it a copy relocation when one is needed (the tail of the
// dynamic-symbol adjustment).
bool ppc64_elf_consider_copy(kam_link_info* info, ppc_link_hash_table* htab,
                             elf_link_hash_entry* h);

// The .dynamic entries the port adds at the end of sizing.  The symbols
// are searched for a dynamic relocation in a read-only section only when
// READONLY_DYNRELOCS says the sizing saw one.
bool ppc64_elf_add_dynamic_tags(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab,
                                bool readonly_dynrelocs);

// The copy relocation of a copied symbol, written with its .dynsym record.
void ppc64_elf_write_copy_reloc(kam* obfd, ppc_link_hash_table* htab, elf_link_hash_entry* h);

// The .dynamic values known only after layout.
bool ppc64_elf_fill_dynamic_tags(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab);

// The dynamic copy of an input relocation R_TYPE at OFFSET of SEC against
// H (or the local symbol SYM of section TARGET) whose value is RELOCATION
// + INPUT_ADDEND.  Answers false when nothing is to be copied; otherwise
// *RELOCATE says whether the field is still relocated, and when it is not,
// *RELOCATION and *ADDEND give what the field holds.  *FAILED is set on an
// error that fails the relocation.
struct ppc64_dyn_copy_request {
  kam* obfd;
  kam_link_info* info;
  ppc_link_hash_table* htab;
  kam* ibfd;
  asection* sec;
  uint32_t r_type;
  uint64_t offset;
  elf_link_hash_entry* h;
  const Elf_Internal_Sym* sym;
  asection* target;
  kam_vma relocation;
  int64_t addend;  // the relocation's, after merged-constants editing
  bool* reported;  // a relocation the loader does not apply was reported
};
bool ppc64_elf_dynamic_copy(const ppc64_dyn_copy_request& rq, bool* relocate,
                            kam_vma* relocation, kam_vma* addend, bool* failed);
// The dynamic relocation of a whole address word (R_PPC64_ADDR64) at
// OFFSET of loaded section SEC, outside .opd, against the defined global H
// (or, H NULL, a local symbol of a kept section that is not absolute),
// neither TLS nor an indirect function, when a copy is due: made as
// ppc64_elf_dynamic_copy makes it, in two steps so that the symbol's value
// may be found between them.  The first answers false, with nothing done,
// where that routine would take another way (an offset an editor dropped,
// no dynamic relocation section, a symbol with no dynamic index, a full
// section: its messages are the general path's).
struct ppc64_word_copy {
  asection* srel;
  Elf_Internal_Rela rela;
  bool symbolic;  // the loader adds the symbol's address: the field holds the addend
  bool packed;    // a relative word the packed relative table holds: no record in SREL
};
bool ppc64_word_copy_ready(kam* obfd, kam_link_info* info, asection* sec, uint64_t offset,
                           const elf_link_hash_entry* h, ppc64_word_copy* c);
// The second step: the record appended, with the symbol's output address
// RELOCATION and the relocation's ADDEND; the field's value is returned.
kam_vma ppc64_word_copy_append(kam* obfd, ppc64_word_copy& c, kam_vma relocation, int64_t addend);
// The kinds that can be copied for the loader.
inline constexpr ppc64_kind_set ppc64_copied_kinds{
    R_PPC64_ADDR32, R_PPC64_ADDR24, R_PPC64_ADDR16, R_PPC64_ADDR16_LO, R_PPC64_ADDR16_HI,
    R_PPC64_ADDR16_HA, R_PPC64_ADDR14, R_PPC64_ADDR14_BRTAKEN, R_PPC64_ADDR14_BRNTAKEN,
    R_PPC64_UADDR32, R_PPC64_UADDR16, R_PPC64_REL32, R_PPC64_REL30, R_PPC64_ADDR64,
    R_PPC64_ADDR16_HIGHER, R_PPC64_ADDR16_HIGHERA, R_PPC64_ADDR16_HIGHEST,
    R_PPC64_ADDR16_HIGHESTA, R_PPC64_UADDR64, R_PPC64_REL64, R_PPC64_TOC, R_PPC64_ADDR16_DS,
    R_PPC64_ADDR16_LO_DS, R_PPC64_ADDR16_HIGH, R_PPC64_ADDR16_HIGHA, R_PPC64_D34, R_PPC64_D34_LO,
    R_PPC64_D34_HI30, R_PPC64_D34_HA30, R_PPC64_ADDR16_HIGHER34, R_PPC64_ADDR16_HIGHERA34,
    R_PPC64_ADDR16_HIGHEST34, R_PPC64_ADDR16_HIGHESTA34, R_PPC64_D28};
// TOC16 forms are copied only for global symbols.
inline constexpr ppc64_kind_set ppc64_copied_global_kinds{
    R_PPC64_TOC16, R_PPC64_TOC16_LO, R_PPC64_TOC16_HI, R_PPC64_TOC16_HA, R_PPC64_TOC16_DS,
    R_PPC64_TOC16_LO_DS};
// Whether a relocation R_TYPE against a global symbol (GLOBAL) or a local
// one can be copied for the loader at all: when not, the copy above answers
// false whatever else the request holds.
inline bool ppc64_dynamic_copy_possible(uint32_t r, bool global) {
  return ppc64_copied_kinds.has(r) || (global && ppc64_copied_global_kinds.has(r));
}
