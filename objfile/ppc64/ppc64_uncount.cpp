// Taking removed relocations off the dynamic-relocation counts.
//
// The scan (ppc64_scan.cpp) counts, per symbol and input section, the
// dynamic relocations relocation will write; sizing reserves exactly that
// room.  An edit that removes a relocation the scan counted (an .opd
// descriptor of a discarded function, a .toc word, a relaxed TLS word)
// must take it off again, by the scan's own rule: else the relocation
// section keeps an empty record for it, or, worse, loses the count of
// another relocation that relocation then has no room for.

#include "objfile/ppc64/ppc64_uncount.h"

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/section.h"

namespace {

ppc_link_hash_entry* follow(ppc_link_hash_entry* e) {
  for (int steps = 0; e != nullptr && steps < 64 &&
                      (e->elf.base.type == link_sym_alias || e->elf.base.type == link_sym_warning);
       steps++)
    e = ppc64_entry_of(e->elf.base.link);
  return e;
}

// The relocation kinds the scan can count a dynamic relocation for (the
// TOC16 family only against a global symbol).
constexpr ppc64_kind_set counted_kinds{
    R_PPC64_ADDR32, R_PPC64_ADDR24, R_PPC64_ADDR16, R_PPC64_ADDR16_LO, R_PPC64_ADDR16_HI,
    R_PPC64_ADDR16_HA, R_PPC64_ADDR14, R_PPC64_ADDR14_BRTAKEN, R_PPC64_ADDR14_BRNTAKEN,
    R_PPC64_UADDR32, R_PPC64_UADDR16, R_PPC64_REL32, R_PPC64_REL30, R_PPC64_ADDR64,
    R_PPC64_ADDR16_HIGHER, R_PPC64_ADDR16_HIGHERA, R_PPC64_ADDR16_HIGHEST,
    R_PPC64_ADDR16_HIGHESTA, R_PPC64_UADDR64, R_PPC64_REL64, R_PPC64_TOC, R_PPC64_ADDR16_DS,
    R_PPC64_ADDR16_LO_DS, R_PPC64_DTPMOD64, R_PPC64_TPREL16, R_PPC64_TPREL16_LO,
    R_PPC64_TPREL16_HI, R_PPC64_TPREL16_HA, R_PPC64_TPREL64, R_PPC64_DTPREL64,
    R_PPC64_TPREL16_DS, R_PPC64_TPREL16_LO_DS, R_PPC64_TPREL16_HIGHER, R_PPC64_TPREL16_HIGHERA,
    R_PPC64_TPREL16_HIGHEST, R_PPC64_TPREL16_HIGHESTA, R_PPC64_ADDR16_HIGH, R_PPC64_ADDR16_HIGHA,
    R_PPC64_TPREL16_HIGH, R_PPC64_TPREL16_HIGHA, R_PPC64_D34, R_PPC64_D34_LO, R_PPC64_D34_HI30,
    R_PPC64_D34_HA30, R_PPC64_ADDR16_HIGHER34, R_PPC64_ADDR16_HIGHERA34,
    R_PPC64_ADDR16_HIGHEST34, R_PPC64_ADDR16_HIGHESTA34, R_PPC64_D28, R_PPC64_TPREL34};
constexpr ppc64_kind_set counted_global_kinds{
    R_PPC64_TOC16, R_PPC64_TOC16_LO, R_PPC64_TOC16_HI, R_PPC64_TOC16_HA, R_PPC64_TOC16_DS,
    R_PPC64_TOC16_LO_DS};

bool may_be_dynamic(uint32_t r, bool global) {
  return counted_kinds.has(r) || (global && counted_global_kinds.has(r));
}

// The section whose list holds the counts for local symbol SYM, as the
// scan chose it: the symbol's own section, else the relocation's.
asection* local_home(kam* ibfd, const Elf_Internal_Sym* sym, asection* sec) {
  asection* s = nullptr;
  if (sym != nullptr && sym->st_shndx != SHN_UNDEF)
    s = kam_elf_section_by_index(ibfd, sym->st_shndx);
  return s != nullptr ? s : sec;
}

bool miscount(asection* sec) {
  _kam_report_error("dynreloc miscount for %pB, section %pA", sec->owner, sec);
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// What taking relocations of one section off the counts asks of the link
// and of the section's object, answered once for all of them.
struct uncount_scope {
  kam_link_info* info;
  kam* ibfd;
  const elf_object_record* rec;  // null for a file without ELF records
  uint64_t local_count = 0, global_count = 0;
  bool counts;  // the link has dynamic sections (else the scan counts nothing)
  bool pic;
  bool aligned;  // the section keeps 8-byte alignment (its words may be relative)
  // What is known of the last kind asked about (a section's relocations
  // are mostly of one or two kinds): whether the scan counts it against a
  // global and against a local symbol, whether it stays dynamic, and
  // whether it may become a relative relocation.
  uint32_t kind = UINT32_MAX;
  bool kind_global = false, kind_local = false, kind_stays = false, kind_relative = false;

  uncount_scope(asection* sec, kam_link_info* link) : info(link), ibfd(sec->owner) {
    rec = elf_object_of(ibfd);
    if (rec != nullptr) {
      local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
      global_count = rec->symtab_hdr.sh_entsize != 0
                         ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize
                         : 0;
    }
    const ppc_link_hash_table* htab = ppc64_link_table_of(info);
    counts = htab != nullptr && htab->elf.dynamic_owner != nullptr;
    pic = kam_link_pic(info);
    aligned = sec->alignment_power >= 3;
  }
  [[gnu::always_inline]] void know(uint32_t r) {
    if (r == kind) return;
    kind = r;
    kind_global = may_be_dynamic(r, true);
    kind_local = may_be_dynamic(r, false);
    kind_stays = kind_global && ppc64_elf_reloc_stays_dynamic(info, r);
    kind_relative = (r == R_PPC64_ADDR64 || r == R_PPC64_TOC) && aligned;
  }
};

// The symbol of symbol index SI of the scope's object: a global's entry
// (H) or a local's symbol (SYM, of LOCALS); false for an index the file
// does not have.  (ppc64_elf_lookup_reloc_symbol without the section and
// TLS kinds.)
[[gnu::always_inline]] inline bool reloc_symbol(const uncount_scope& sc,
                                                const Elf_Internal_Sym* locals, uint64_t si,
                                                ppc_link_hash_entry** h,
                                                const Elf_Internal_Sym** sym) {
  const elf_object_record* rec = sc.rec;
  if (rec == nullptr) return false;
  if (si < sc.local_count) {
    if (locals == nullptr) return false;
    *sym = &locals[si];
    return true;
  }
  if (si >= sc.global_count || rec->sym_hashes == nullptr) return false;
  *h = follow(ppc64_entry_of(rec->sym_hashes[si - sc.local_count]));
  return *h != nullptr;
}

[[gnu::always_inline]] inline bool uncount(uncount_scope& sc, const Elf_Internal_Rela* rel,
                                           asection* sec, const Elf_Internal_Sym* locals,
                                           ppc_link_hash_entry* h, const Elf_Internal_Sym* sym);

}  // namespace

bool ppc64_elf_lookup_reloc_symbol(ppc_link_hash_entry** hp, const Elf_Internal_Sym** symp,
                                   asection** symsecp, uint8_t** kindsp,
                                   const Elf_Internal_Sym* locals, uint64_t r_symndx, kam* ibfd) {
  if (hp != nullptr) *hp = nullptr;
  if (symp != nullptr) *symp = nullptr;
  if (symsecp != nullptr) *symsecp = nullptr;
  if (kindsp != nullptr) *kindsp = nullptr;
  elf_object_record* rec = elf_object_of(ibfd);
  if (rec == nullptr) return false;
  const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
  if (r_symndx < local_count) {
    if (locals == nullptr) return false;
    const Elf_Internal_Sym* sym = &locals[r_symndx];
    if (symp != nullptr) *symp = sym;
    if (symsecp != nullptr) *symsecp = kam_elf_section_by_index(ibfd, sym->st_shndx);
    ppc64_local_tables t;
    if (kindsp != nullptr && ppc64_local_tables_of(ibfd, false, &t)) *kindsp = &t.kinds[r_symndx];
    return true;
  }
  const uint64_t global_count =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  if (r_symndx >= global_count || rec->sym_hashes == nullptr) return false;
  ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[r_symndx - local_count]));
  if (e == nullptr) return false;
  if (hp != nullptr) *hp = e;
  if (symsecp != nullptr && elf_entry_defined(&e->elf)) *symsecp = e->elf.base.def_section;
  if (kindsp != nullptr) *kindsp = &e->marks().tls_kinds;
  return true;
}

bool ppc64_elf_uncount_dyn_reloc(const Elf_Internal_Rela* rel, asection* sec, kam_link_info* info,
                                 const Elf_Internal_Sym* locals, ppc_link_hash_entry* h,
                                 const Elf_Internal_Sym* sym) {
  // A kind the scan never counts needs no scope (the first test uncount makes).
  if (!may_be_dynamic(static_cast<uint32_t>(rel->r_info), true)) return true;
  uncount_scope sc(sec, info);
  return uncount(sc, rel, sec, locals, h, sym);
}

bool ppc64_elf_uncount_dyn_relocs(const Elf_Internal_Rela* relocs, const uint32_t* which,
                                  size_t count, asection* sec, kam_link_info* info,
                                  const Elf_Internal_Sym* locals) {
  uncount_scope sc(sec, info);
  for (size_t i = 0; i < count; i++)
    if (!uncount(sc, &relocs[which[i]], sec, locals, nullptr, nullptr)) return false;
  return true;
}

namespace {

[[gnu::always_inline]] inline bool uncount(uncount_scope& sc, const Elf_Internal_Rela* rel,
                                           asection* sec, const Elf_Internal_Sym* locals,
                                           ppc_link_hash_entry* h, const Elf_Internal_Sym* sym) {
  kam_link_info* info = sc.info;
  const uint32_t r = static_cast<uint32_t>(rel->r_info);
  sc.know(r);
  if (!sc.kind_global) return true;
  kam* ibfd = sc.ibfd;
  if (h == nullptr && sym == nullptr && !reloc_symbol(sc, locals, rel->r_info >> 32, &h, &sym)) {
    // A symbol index the file does not have.
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (h == nullptr && !sc.kind_local) return true;
  // Without dynamic sections the scan counts nothing.
  if (!sc.counts) return true;

  // Did the scan count one?  (Outside PIC only for ifuncs and symbols
  // that may bind elsewhere.)
  const bool stays = sc.kind_stays;
  bool counted;
  if (h != nullptr) {
    const elf_link_hash_entry* e = &h->elf;
    const auto absolute = [e] {
      return elf_entry_defined(e) && e->base.def_section != nullptr &&
             kam_is_abs_section(e->base.def_section) && !e->base.rel_from_abs;
    };
    if (sc.pic && stays) {
      // (Whether the symbol resolves within the output matters only for
      // an absolute one.)
      counted = !absolute() || !ppc64_refs_resolve_locally(info, e, false);
    } else if (!ppc64_refs_resolve_locally(info, e, false)) {
      counted = true;
    } else if (sc.pic) {
      counted = stays && !absolute();
    } else {
      counted = e->sym_type == STT_GNU_IFUNC;
    }
  } else if (sc.pic) {
    counted = stays && !(sym != nullptr && sym->st_shndx == SHN_ABS);
  } else {
    counted = sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC;
  }
  if (!counted) return true;

  const bool relative = sc.kind_relative && (rel->r_offset & 7) == 0;
  if (h != nullptr) {
    auto** head = reinterpret_cast<ppc64_dyn_reloc_count**>(&h->elf.dyn_reloc_list);
    if (*head == nullptr && info->gc_sections) return true;
    for (ppc64_dyn_reloc_count** pp = head; *pp != nullptr; pp = &(*pp)->next) {
      ppc64_dyn_reloc_count* p = *pp;
      if (p->section != sec) continue;
      if (!stays && p->pc_count != 0) p->pc_count--;
      if (relative && p->relative_count != 0) p->relative_count--;
      if (p->count != 0) p->count--;
      if (p->count == 0) *pp = p->next;
      return true;
    }
    return miscount(sec);
  }

  asection* home = local_home(ibfd, sym, sec);
  // A section of no PowerPC64 input keeps no counts.
  ppc64_section_data* sd = home->format_data != nullptr ? ppc64_section_of(home) : nullptr;
  if (sd == nullptr) return true;
  const bool ifunc = sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC;
  // (The state is made with the counts: a section without one has none.)
  void* state = elf_section_extra_of(&sd->elf).tdata;
  if (state == nullptr) return miscount(sec);
  auto** head = reinterpret_cast<ppc64_local_dyn_reloc_count**>(
      &static_cast<ppc64_section_state*>(state)->local_dyn_relocs);
  for (ppc64_local_dyn_reloc_count** pp = head; *pp != nullptr; pp = &(*pp)->next) {
    ppc64_local_dyn_reloc_count* p = *pp;
    if (p->section != sec || p->is_ifunc != ifunc) continue;
    if (relative && p->relative_count != 0) p->relative_count--;
    if (p->count != 0) p->count--;
    if (p->count == 0) *pp = p->next;
    return true;
  }
  return miscount(sec);
}

}  // namespace
