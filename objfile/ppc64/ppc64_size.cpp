// PowerPC64 sizing and finishing: per symbol, whether it keeps PLT entries
// and dynamic relocations; GOT and PLT offsets; the sizes and contents of
// the per-input .got/.rela.got and of the linker-made sections; and,
// after relocation, writing the per-input GOTs into the output.

#include <cstring>
#include <initializer_list>
#include <iterator>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/elf/elf_class.h"
#include "objfile/ppc64/ppc64_dynamic.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_relocate.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/section.h"
#include "support/lookahead_queue.h"

namespace {

constexpr uint64_t kRelaSize = 24;
constexpr uint64_t kNone = ~uint64_t{0};

bool is_weak_undefined(const elf_link_hash_entry* h) {
  return h->base.type == link_sym_weak_undefined && !h->base.linker_defined;
}

// Whether H is undefined in a way that may make it a dynamic symbol (the
// first test of ppc64_elf_make_weak_undef_dynamic, asked inline first: most
// symbols sized are defined).
bool may_enter_dynamic(const kam_link_info* info, const elf_link_hash_entry* h) {
  return h->base.type == link_sym_undefined ||
         (is_weak_undefined(h) && info->dynamic_undefined_weak != 0);
}

// A weak undefined symbol that stays 0 (no dynamic symbol will be made).
bool undef_weak_stays_zero(const kam_link_info* info, const elf_link_hash_entry* h) {
  return is_weak_undefined(h) && ((h->sym_other & 3) != STV_DEFAULT || info->dynamic_undefined_weak == 0);
}

bool is_absolute_symbol(const elf_link_hash_entry* h) {
  return elf_entry_defined(h) && h->base.def_section != nullptr &&
         kam_is_abs_section(h->base.def_section) && !h->base.rel_from_abs;
}

bool is_discarded(const asection* s) {
  return s != nullptr && !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

bool uses_opd(const ppc_link_hash_table* htab, const kam* obfd) {
  return htab->uses_opd || (elf_header_of(obfd)->e_flags & 3) == 1;
}

// Globals with entries to size wait this many places behind the walk: their
// GOT, PLT and dynamic relocation lists are fetched while those before them
// are sized.
constexpr uint32_t kSizeAhead = 8;

struct size_walk {
  kam_link_info* info;
  ppc_link_hash_table* htab;
  bool failed;
  // A global's dynamic relocations, as sized, include one in a read-only
  // section (the search for the first such global is then worth making).
  bool readonly_dynrelocs;
  bool v1;  // the output has function descriptors (uses_opd)
  bool dynamic;  // the link has dynamic sections
  // The globals met and not yet sized, in the walk's order.
  lookahead_queue<elf_link_hash_entry*, kSizeAhead> waiting;
  // The globals given PLT slots so far (`plt_symbols`): the first block and
  // the one being filled.
  ppc64_plt_symbol_block* plt_head = nullptr;
  ppc64_plt_symbol_block* plt_tail = nullptr;
};

bool count_global_entry_stub(kam_link_hash_entry* bh, void* data);

// Whether H keeps its PLT entries: those of a dynamic symbol, of an IFUNC,
// and of calls that stay calls through the PLT.
bool keeps_plt(const ppc_link_hash_table* htab, const ppc_link_hash_entry* ph, bool dynamic,
               bool ifunc) {
  const elf_link_hash_entry* h = &ph->elf;
  return (dynamic && h->dynsym_index != -1) || ifunc || (h->wants_plt && h->dynamic_adjusted) ||
         (h->wants_plt && h->def_in_regular && !dynamic && !htab->all_inline_plt_convertible &&
          (ph->marks().tls_kinds & (TLS_KIND_ANY | PLT_KIND_KEEP)) == PLT_KIND_KEEP);
}

// A fresh block at the end of W's list of globals given PLT slots.  False
// when out of memory.
[[gnu::noinline]] bool add_plt_symbol_block(size_walk* w) {
  auto* fresh = static_cast<ppc64_plt_symbol_block*>(
      kam_obj_alloc(w->htab->elf.dynamic_owner, sizeof(ppc64_plt_symbol_block)));
  if (fresh == nullptr) return false;
  fresh->next = nullptr;
  fresh->count = 0;
  (w->plt_tail != nullptr ? w->plt_tail->next : w->plt_head) = fresh;
  w->plt_tail = fresh;
  return true;
}

// Adds H, just given PLT slots, to W's list of such globals.  False when
// out of memory.
inline bool list_plt_symbol(size_walk* w, elf_link_hash_entry* h) {
  ppc64_plt_symbol_block* b = w->plt_tail;
  if (b == nullptr || b->count == std::size(b->symbols)) {
    if (!add_plt_symbol_block(w)) return false;
    b = w->plt_tail;
  }
  b->symbols[b->count++] = h;
  return true;
}

// Without dynamic sections, a global H with no GOT entries that is no
// IFUNC has no dynamic relocations, and mostly no PLT entries either:
// then they go, and true.
inline bool drop_static_entries(const size_walk* w, elf_link_hash_entry* h) {
  if (w->dynamic || h->got_slot.entry_list != nullptr || h->sym_type == STT_GNU_IFUNC ||
      keeps_plt(w->htab, ppc64_entry_of(&h->base), false, false))
    return false;
  h->dyn_reloc_list = nullptr;
  h->plt_slot.entry_list = nullptr;
  h->wants_plt = 0;
  return true;
}

// The GOT and PLT entries and dynamic relocations of global H, which has
// some (or wants a PLT entry).
bool size_global(size_walk* w, elf_link_hash_entry* h) {
  kam_link_info* info = w->info;
  ppc_link_hash_table* htab = w->htab;
  kam_link_hash_entry* bh = &h->base;
  ppc_link_hash_entry* ph = ppc64_entry_of(bh);
  const bool dynamic = w->dynamic;
  // (Asked again: the walk asked before H's lists came, and a global met
  // twice may have been sized meanwhile.)
  if (drop_static_entries(w, h)) return true;

  // 1. General-dynamic accesses relaxed to initial-exec.
  auto** got_head = reinterpret_cast<ppc64_got_entry**>(&h->got_slot.entry_list);
  if ((ph->marks().tls_kinds & (TLS_KIND_ANY | TLS_KIND_GDIE)) == (TLS_KIND_ANY | TLS_KIND_GDIE)) {
    for (ppc64_got_entry* e = *got_head; e != nullptr; e = e->next) {
      if (e->slot.refcount <= 0 || (e->tls_kind & TLS_KIND_GLOBAL_DYN) == 0) continue;
      bool have_ie = false;
      for (ppc64_got_entry* o = *got_head; o != nullptr; o = o->next)
        if (o->slot.refcount > 0 && (o->tls_kind & TLS_KIND_TPREL) != 0 &&
            o->addend == e->addend && o->owner == e->owner)
          have_ie = true;
      if (have_ie)
        e->slot.refcount = 0;
      else
        e->tls_kind = TLS_KIND_ANY | TLS_KIND_TPREL;
    }
  }
  // 2. Unused entries go; local-dynamic entries of local symbols move to
  // their owner's pair.
  for (ppc64_got_entry** pp = got_head; *pp != nullptr;) {
    ppc64_got_entry* e = *pp;
    if (e->slot.refcount <= 0) {
      *pp = e->next;
      continue;
    }
    if ((e->tls_kind & TLS_KIND_LOCAL_DYN) != 0 && ppc64_refs_resolve_locally(info, h, false) &&
        ppc64_is_elf_file(e->owner)) {
      ppc64_object_of(e->owner)->tlsld_got.slot.refcount += e->slot.refcount;
      *pp = e->next;
      continue;
    }
    pp = &e->next;
  }
  // 3. One TOC group: entries of equal addend and kind share a word.
  if (!htab->multi_toc_allowed) {
    for (ppc64_got_entry* e = *got_head; e != nullptr; e = e->next) {
      if (e->is_indirect) continue;
      for (ppc64_got_entry* o = e->next; o != nullptr; o = o->next) {
        if (o->is_indirect || o->addend != e->addend || o->tls_kind != e->tls_kind ||
            elf_object_of(o->owner)->gp != elf_object_of(e->owner)->gp)
          continue;
        o->is_indirect = 1;
        o->slot.ent = e;
      }
    }
  }
  // 4. Offsets.
  for (ppc64_got_entry* e = *got_head; e != nullptr; e = e->next) {
    if (e->is_indirect) continue;
    if (may_enter_dynamic(info, h) && !ppc64_elf_make_weak_undef_dynamic(info, h))
      return w->failed = true, false;
    if (!ppc64_is_elf_file(e->owner)) KAM_ABORT();
    ppc64_elf_alloc_got_slot(h, info, e);
  }

  // 5. Dynamic relocations.
  auto** dyn_head = reinterpret_cast<ppc64_dyn_reloc_count**>(&h->dyn_reloc_list);
  const bool ifunc = h->sym_type == STT_GNU_IFUNC;
  if ((!dynamic && !ifunc) ||
      (h->base.type == link_sym_undefined && (h->sym_other & 3) != STV_DEFAULT) ||
      undef_weak_stays_zero(info, h))
    *dyn_head = nullptr;
  if (*dyn_head != nullptr) {
    if (kam_link_pic(info)) {
      // Where references resolve locally the PC-relative relocations go,
      // and with them records left with none: whether they do is asked
      // only when some record has PC-relative relocations or none at all
      // (address words have neither).
      bool strippable = false;
      for (const ppc64_dyn_reloc_count* p = *dyn_head; p != nullptr; p = p->next)
        if (p->pc_count != 0 || p->count == 0) strippable = true;
      if (strippable && ppc64_refs_resolve_locally(info, h, true)) {
        for (ppc64_dyn_reloc_count** pp = dyn_head; *pp != nullptr;) {
          (*pp)->count -= (*pp)->pc_count;
          (*pp)->pc_count = 0;
          if ((*pp)->count == 0)
            *pp = (*pp)->next;
          else
            pp = &(*pp)->next;
        }
      }
      if (*dyn_head != nullptr && may_enter_dynamic(info, h) &&
          !ppc64_elf_make_weak_undef_dynamic(info, h))
        return w->failed = true, false;
    } else if (!ifunc) {
      const bool keep =
          (h->dynamic_adjusted ||
           (h->ref_regular && is_weak_undefined(h) &&
            (info->dynamic_undefined_weak > 0 ||
             _kam_elf_dynreloc_in_readonly(h) == nullptr))) &&
          !h->def_in_regular && (h->def_in_shared || !elf_entry_defined(h));
      if (keep && may_enter_dynamic(info, h) && !ppc64_elf_make_weak_undef_dynamic(info, h))
        return w->failed = true, false;
      if (!keep || h->dynsym_index == -1) *dyn_head = nullptr;
    }
    // Packed, the relative relocations of words that resolve locally go
    // to .relr.dyn (whether they do is only asked then).
    const bool packed = info->pack_relative_relocs;
    const bool local = packed && !ifunc && ppc64_refs_resolve_locally(info, h, false);
    for (ppc64_dyn_reloc_count* p = *dyn_head; p != nullptr; p = p->next) {
      const asection* os = p->section != nullptr ? p->section->output_section : nullptr;
      if (os != nullptr && (os->flags & KAM_SEC_READONLY) != 0) w->readonly_dynrelocs = true;
      if (is_discarded(p->section)) continue;
      uint64_t n = p->count;
      if (packed && (kam_is_opd_named(p->section) || local)) n -= p->relative_count;
      asection* sreloc = ifunc ? htab->elf.irelplt_section : ppc64_dynreloc_section_of(htab, p);
      if (sreloc != nullptr) sreloc->size += n * kRelaSize;
    }
  }

  // 6. PLT entries.
  auto** plt_head = reinterpret_cast<ppc64_plt_entry**>(&h->plt_slot.entry_list);
  if (!keeps_plt(htab, ph, dynamic, ifunc)) {
    *plt_head = nullptr;
    h->wants_plt = 0;
    return true;
  }
  bool any = false;
  const bool v1 = w->v1;
  for (ppc64_plt_entry* p = *plt_head; p != nullptr; p = p->next) {
    if (p->slot.refcount <= 0) {
      p->slot.offset = kNone;
      continue;
    }
    any = true;
    if (dynamic && h->dynsym_index != -1) {
      // .plt entries of dynamic symbols come with the dynamic sections.
      asection* plt = htab->elf.plt_section;
      if (plt == nullptr) KAM_ABORT();
      if (plt->size == 0) plt->size = v1 ? 24 : 16;
      p->slot.offset = plt->size;
      plt->size += v1 ? 24 : 8;
      htab->global_plt_slots++;
      if (htab->elf.relplt_section != nullptr) htab->elf.relplt_section->size += kRelaSize;
      // The lazy-binding branch to the resolver, which comes first.
      if (asection* glink = htab->glink) {
        // Whether PLT calls skip the r2 save (which makes the resolver
        // save it) is only known once the stubs are sized: with
        // --plt-localentry the room for that store is kept in any case.
        const bool localentry0 =
            htab->localentry0_plt_calls || (htab->params != nullptr && htab->params->plt_localentry > 0);
        if (glink->size == 0) glink->size = v1 ? 52 : localentry0 ? 64 : 60;
        glink->size += v1 ? (glink->size >= 262196 ? 12 : 8) : 4;
      }
    } else if (ifunc) {
      asection* iplt = htab->elf.iplt_section;
      if (iplt == nullptr) KAM_ABORT();
      p->slot.offset = iplt->size;
      iplt->size += v1 ? 24 : 8;
      htab->global_plt_slots++;
      if (htab->elf.irelplt_section != nullptr) htab->elf.irelplt_section->size += kRelaSize;
    } else {
      asection* lplt = htab->local_plt;
      if (lplt == nullptr) KAM_ABORT();
      p->slot.offset = lplt->size;
      lplt->size += v1 ? 16 : 8;
      htab->global_plt_slots++;
      if (kam_link_pic(info) && !(info->pack_relative_relocs && !v1) &&
          htab->local_plt_relocs != nullptr)
        htab->local_plt_relocs->size += kRelaSize;
    }
  }
  if (!any) {
    *plt_head = nullptr;
    h->wants_plt = 0;
    return true;
  }
  if (!list_plt_symbol(w, h)) return w->failed = true, false;
  // Global entry stubs (ELFv2 executables) in the same walk: they only
  // need this symbol's PLT offsets.
  if (!v1 && !kam_link_pic(info)) return count_global_entry_stub(bh, w);
  return true;
}

// Sizes the oldest global waiting in W.  (Out of line: the walk's visitor
// stays small for the many symbols it passes by.)
[[gnu::noinline]] bool size_oldest(size_walk* w) {
  elf_link_hash_entry* h = w->waiting.take();
  if (!w->waiting.empty()) {
    // The next one's first dynamic relocation has come: its section next.
    const elf_link_hash_entry* next = w->waiting.oldest();
    if (next->dyn_reloc_list != nullptr) __builtin_prefetch(next->dyn_reloc_list->section);
  }
  return size_global(w, h);
}

bool alloc_dynrelocs(kam_link_hash_entry* bh, void* data) {
  auto* w = static_cast<size_walk*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->base.type == link_sym_alias) return true;
  if (h->base.type == link_sym_warning) {
    if (h->dyn_reloc_list != nullptr && _kam_elf_dynreloc_in_readonly(h) != nullptr)
      w->readonly_dynrelocs = true;
    return true;
  }
  // Most symbols have no GOT, PLT or dynamic relocation entries: nothing
  // below changes them (nor needs the rest of their record).
  if (h->got_slot.entry_list == nullptr && h->plt_slot.entry_list == nullptr &&
      h->dyn_reloc_list == nullptr && !h->wants_plt)
    return true;
  // Those of a link without dynamic sections mostly just go, which needs
  // none of the lists (nor a place in the queue).  That changes no other
  // global, as sizing one does not: each that is sized waits in the queue
  // while its lists are fetched, and the globals are sized in the walk's
  // order all the same.
  if (drop_static_entries(w, h)) return true;
  if (h->got_slot.entry_list != nullptr) __builtin_prefetch(h->got_slot.entry_list);
  if (h->plt_slot.entry_list != nullptr) __builtin_prefetch(h->plt_slot.entry_list);
  if (h->dyn_reloc_list != nullptr) __builtin_prefetch(h->dyn_reloc_list);
  if (w->waiting.full() && !size_oldest(w)) return false;
  w->waiting.put(h);
  return true;
}

// Global entry stubs: an executable's address of a function it does not
// define is the address of a stub that jumps through its PLT entry.
bool count_global_entry_stub(kam_link_hash_entry* bh, void* data) {
  auto* w = static_cast<size_walk*>(data);
  ppc_link_hash_table* htab = w->htab;
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->base.type == link_sym_alias || h->base.type == link_sym_warning) return true;
  if (!h->needs_ptr_equality || h->def_in_regular) return true;
  asection* s = htab->global_entry_glink;
  if (s == nullptr) return true;
  for (auto* p = static_cast<ppc64_plt_entry*>(h->plt_slot.entry_list); p != nullptr;
       p = p->next) {
    if (p->slot.offset == kNone || p->addend != 0) continue;
    const int32_t align = htab->params != nullptr ? htab->params->plt_align : 5;
    const uint32_t power = static_cast<uint32_t>(align < 0 ? -align : align);
    if (s->alignment_power < power) s->alignment_power = power;
    const uint64_t a = uint64_t{1} << power;
    uint64_t off = s->size;
    if (align >= 0 || ((off & (a - 1)) + 16 > a)) off = (off + a - 1) & ~(a - 1);
    asection* plt = htab->elf.plt_section;
    uint64_t dest = p->slot.offset;
    if (plt != nullptr && plt->output_section != nullptr)
      dest += plt->output_section->vma + plt->output_offset;
    uint64_t here = off;
    if (s->output_section != nullptr) here += s->output_section->vma + s->output_offset;
    const uint32_t dist = static_cast<uint32_t>(dest - here);
    const uint64_t size = ((dist + 0x8000u) >> 16) == 0 ? 12 : 16;
    h->base.type = link_sym_defined;
    h->base.def_section = s;
    h->base.def_value = off;
    s->size = off + size;
    break;
  }
  return true;
}

// Local symbols of one input: GOT and PLT offsets.
bool size_local_entries(kam_link_info* info, ppc_link_hash_table* htab, kam* ibfd) {
  ppc64_object_data* obj = ppc64_object_of(ibfd);
  const bool v1 = uses_opd(htab, info->output);
  // Dynamic relocations against local symbols.
  for (asection* s = obj->local_dyn_sections; s != nullptr;) {
    const ppc64_section_state& state = ppc64_section_state_of(ppc64_section_of(s));
    s = state.next_local_dyn_section;
    for (auto* p = static_cast<ppc64_local_dyn_reloc_count*>(state.local_dyn_relocs); p != nullptr;
         p = p->next) {
      if (is_discarded(p->section) || p->count == 0) continue;
      uint64_t n = p->count;
      if (info->pack_relative_relocs && (kam_is_opd_named(p->section) || !p->is_ifunc))
        n -= p->relative_count;
      asection* sreloc = p->is_ifunc ? htab->elf.irelplt_section
                                     : elf_section_of(p->section)->sreloc;
      if (sreloc == nullptr) continue;
      sreloc->size += n * kRelaSize;
      if (!p->is_ifunc && p->section->output_section != nullptr &&
          (p->section->output_section->flags & KAM_SEC_READONLY) != 0)
        info->dt_flags |= 4;  // DF_TEXTREL
    }
  }
  ppc64_local_tables t;
  if (!ppc64_local_tables_of(ibfd, false, &t)) return true;
  elf_object_record* ir = elf_object_of(ibfd);
  const uint64_t n = ir->symtab_hdr.sh_info;
  elf_local_symbol_cache cache;
  cache.abfd = nullptr;
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t kinds = t.kinds[i];
    if (t.got[i] == nullptr && t.plt[i] == nullptr) continue;
    const Elf_Internal_Sym* sym = kam_elf_cached_local_symbol(&cache, ibfd, i);
    if (sym == nullptr) return false;
    const bool ifunc = (kinds & (PLT_KIND_IFUNC | TLS_KIND_ANY)) == PLT_KIND_IFUNC;
    for (ppc64_got_entry** pp = &t.got[i]; *pp != nullptr;) {
      ppc64_got_entry* e = *pp;
      if (e->slot.refcount <= 0) {
        *pp = e->next;
        continue;
      }
      if ((e->tls_kind & kinds & TLS_KIND_LOCAL_DYN) != 0) {
        obj->tlsld_got.slot.refcount += e->slot.refcount;
        *pp = e->next;
        continue;
      }
      const bool gd = (e->tls_kind & kinds & TLS_KIND_GLOBAL_DYN) != 0;
      e->slot.offset = obj->got->size;
      obj->got->size += gd ? 16 : 8;
      const uint64_t r = gd ? 2 * kRelaSize : kRelaSize;
      if (ifunc) {
        if (htab->elf.irelplt_section != nullptr) htab->elf.irelplt_section->size += r;
        htab->ifunc_got_reloc_size += r;
      } else if (kam_link_pic(info) &&
                 ((e->tls_kind == 0 && !info->pack_relative_relocs) ||
                  (e->tls_kind != 0 && kam_link_dll(info))) &&
                 sym->st_shndx != SHN_ABS) {
        obj->relgot->size += r;
      }
      pp = &e->next;
    }
    for (ppc64_plt_entry* p = t.plt[i]; p != nullptr; p = p->next) {
      if (p->slot.refcount <= 0) {
        p->slot.offset = kNone;
      } else if (ifunc && htab->elf.iplt_section != nullptr) {
        p->slot.offset = htab->elf.iplt_section->size;
        htab->elf.iplt_section->size += v1 ? 24 : 8;
        if (htab->elf.irelplt_section != nullptr) htab->elf.irelplt_section->size += kRelaSize;
      } else if ((kinds & (PLT_KIND_KEEP | TLS_KIND_ANY)) == PLT_KIND_KEEP &&
                 !htab->all_inline_plt_convertible && htab->local_plt != nullptr) {
        p->slot.offset = htab->local_plt->size;
        htab->local_plt->size += v1 ? 16 : 8;
        if (kam_link_pic(info) && !(info->pack_relative_relocs && !v1) &&
            htab->local_plt_relocs != nullptr)
          htab->local_plt_relocs->size += kRelaSize;
      } else {
        p->slot.offset = kNone;
      }
    }
  }
  return true;
}

// Zero-filled contents for a linker-made section of SIZE, or its exclusion
// when empty.
bool give_contents(kam* owner, asection* s) {
  if (s->size == 0) {
    s->flags |= KAM_SEC_EXCLUDE;
    return true;
  }
  if (s->output_section != nullptr && kam_is_abs_section(s->output_section)) {
    _kam_report_error("warning: discarding dynamic section %s", s->name);
    return true;
  }
  if ((s->flags & KAM_SEC_HAS_CONTENTS) == 0) return true;
  s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(owner, s->size));
  return s->contents != nullptr;
}

}  // namespace

bool ppc64_elf_make_weak_undef_dynamic(kam_link_info* info, elf_link_hash_entry* h) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr || !htab->elf.dynamic_sections_made) return true;
  if (!may_enter_dynamic(info, h) || h->dynsym_index != -1 || h->made_local ||
      (h->sym_other & 3) != STV_DEFAULT)
    return true;
  return _kam_elf_enter_dynamic_symbol(info, h);
}

void ppc64_elf_alloc_got_slot(elf_link_hash_entry* h, kam_link_info* info, ppc64_got_entry* ent) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  ppc64_object_data* obj = ppc64_object_of(ent->owner);
  const uint8_t kinds = ppc64_entry_of(link_entry_of(h))->marks().tls_kinds;
  const bool pair = (ent->tls_kind & kinds & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0;
  ent->slot.offset = obj->got->size;
  obj->got->size += pair ? 16 : 8;
  const uint64_t r = (ent->tls_kind & kinds & TLS_KIND_GLOBAL_DYN) != 0 ? 2 * kRelaSize : kRelaSize;
  if (h->sym_type == STT_GNU_IFUNC) {
    if (htab->elf.irelplt_section != nullptr) htab->elf.irelplt_section->size += r;
    htab->ifunc_got_reloc_size += r;
    return;
  }
  if (undef_weak_stays_zero(info, h)) return;
  const bool local = ppc64_refs_resolve_locally(info, h, false);
  const bool pic_case =
      kam_link_pic(info) &&
      ((ent->tls_kind == 0 && !info->pack_relative_relocs) ||
       (ent->tls_kind != 0 && (kam_link_dll(info) || !local))) &&
      !is_absolute_symbol(h);
  const bool dyn_case = htab->elf.dynamic_sections_made && h->dynsym_index != -1 && !local;
  if (pic_case || dyn_case) obj->relgot->size += r;
}

bool ppc64_elf_presize_sections(kam* obfd, kam_link_info* info) {
  (void)obfd;
  // A link in the plain ELF table has nothing of this port to size.
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return true;
  if (htab->params != nullptr && htab->params->edit_tls_toc != nullptr)
    htab->params->edit_tls_toc();
  if (htab->sfpr != nullptr) {
    htab->sfpr->size = 0;
    for (int row = 0; row < ppc64_savres_row_count; row++)
      if (!ppc64_elf_define_save_restore_symbol(info, row, nullptr)) return false;
    if (htab->sfpr->size == 0) htab->sfpr->flags |= KAM_SEC_EXCLUDE;
  }
  if (kam_link_relocatable(info)) return true;
  elf_link_hash_entry* toc = htab->elf.got_symbol;
  if (toc == nullptr) {
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, ".TOC.", false, false, true);
    toc = h != nullptr ? elf_follow_links(elf_entry_of(h)) : nullptr;
    htab->elf.got_symbol = toc;
  }
  if (toc != nullptr) {
    _kam_elf_make_symbol_local(info, link_entry_of(toc), true);
    if (!(elf_entry_defined(toc) && toc->def_in_regular && !toc->base.linker_defined)) {
      // The value comes with the TOC base, once the layout is known.
      toc->base.type = link_sym_defined;
      toc->base.def_section = kam_abs_section();
      toc->base.def_value = 0;
      toc->def_in_regular = 1;
      toc->base.linker_defined = 1;
      htab->toc_base_from_sections = 1;
    }
    toc->sym_type = STT_OBJECT;
    toc->sym_other = (toc->sym_other & ~3u) | STV_HIDDEN;
  }
  return true;
}

bool ppc64_elf_settle_dynamic_symbol(kam_link_info* info, kam_link_hash_entry* bh) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(bh);
  ppc_link_hash_entry* ph = ppc64_entry_of(bh);
  auto** plt_head = reinterpret_cast<ppc64_plt_entry**>(&h->plt_slot.entry_list);
  const bool ifunc = h->sym_type == STT_GNU_IFUNC;
  if (h->sym_type == STT_FUNC || ifunc || h->wants_plt) {
    const bool local = ph->marks().is_save_restore || ppc64_refs_resolve_locally(info, h, true) ||
                       undef_weak_stays_zero(info, h);
    if (info->output_kind == kam_output_exec && local && !ifunc) h->dyn_reloc_list = nullptr;
    bool used = false;
    for (ppc64_plt_entry* p = *plt_head; p != nullptr; p = p->next)
      if (p->slot.refcount > 0) used = true;
    if (!used || (local && !ifunc &&
                  (htab->all_inline_plt_convertible ||
                   (ph->marks().tls_kinds & (PLT_KIND_KEEP | TLS_KIND_ANY)) != PLT_KIND_KEEP))) {
      *plt_head = nullptr;
      h->wants_plt = 0;
      h->needs_ptr_equality = 0;
    } else if (!uses_opd(htab, info->output)) {
      if (h->needs_ptr_equality && !h->def_in_regular) {
        bool addr0 = false;
        for (ppc64_plt_entry* p = *plt_head; p != nullptr; p = p->next)
          if (p->slot.refcount > 0 && p->addend == 0) addr0 = true;
        if (addr0) {
          if (_kam_elf_dynreloc_in_readonly(h) == nullptr) {
            h->needs_ptr_equality = 0;
            if (!h->wants_plt) *plt_head = nullptr;
          } else if (!kam_link_pic(info)) {
            h->dyn_reloc_list = nullptr;
          }
        }
      }
      return true;
    } else if (!h->wants_plt && _kam_elf_dynreloc_in_readonly(h) == nullptr) {
      *plt_head = nullptr;
      h->needs_ptr_equality = 0;
      return true;
    }
  } else {
    *plt_head = nullptr;
  }
  // Data: weak aliases take their definition; copies come with the dynamic
  // sections (a symbol defined in a shared library).
  if (h->weak_alias_member) {
    elf_link_hash_entry* def = h->alias_or_hash.weak_alias;
    for (uint32_t steps = 0; def != nullptr && def->weak_alias_member && steps < 1024; steps++)
      def = def->alias_or_hash.weak_alias;
    if (def == nullptr || !elf_entry_defined(def)) {
      KAM_ASSERT(def != nullptr && elf_entry_defined(def));
      return true;
    }
    h->base.def_section = def->base.def_section;
    h->base.def_value = def->base.def_value;
    if (def->base.def_section == htab->elf.dynbss_section ||
        def->base.def_section == htab->elf.dynrelro_section)
      h->dyn_reloc_list = nullptr;
    return true;
  }
  return ppc64_elf_consider_copy(info, htab, h);
}

bool ppc64_elf_late_size_sections(kam* obfd, kam_link_info* info) {
  (void)obfd;
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return true;
  kam* dynobj = htab->elf.dynamic_owner;
  if (dynobj == nullptr) return true;
  const bool dynamic = htab->elf.dynamic_sections_made;
  if (dynamic && kam_link_executable(info) && !info->no_interpreter) {
    asection* interp = kam_find_linker_made_section(dynobj, ".interp");
    if (interp == nullptr) KAM_ABORT();
    static const char kInterp[] = "/usr/lib/ld.so.1";
    interp->size = sizeof kInterp;
    interp->contents = reinterpret_cast<kam_byte*>(const_cast<char*>(kInterp));
  }

  // 3. Inputs: local dynamic relocations, local GOT and PLT entries.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
    if (ppc64_is_elf_file(f) && !size_local_entries(info, htab, f)) return false;
  // 4. Globals.
  ppc64_scan_forget_locals(htab);
  size_walk w{info, htab, false, false, uses_opd(htab, info->output), dynamic, {}};
  const uint64_t stamp = ppc64_plt_symbols_stamp(htab->elf.base.table);
  kam_link_walk_symbols(&htab->elf.base, alloc_dynrelocs, &w);
  while (!w.failed && !w.waiting.empty()) size_oldest(&w);
  if (w.failed) return false;
  htab->global_plt_sized = 1;
  // The globals given slots, in the order the walk met them (none when
  // the walk itself changed that order).
  const bool listed = ppc64_plt_symbols_stamp(htab->elf.base.table) == stamp;
  htab->plt_symbols = w.plt_head;
  htab->plt_symbols_stamp = stamp;
  htab->plt_symbols_listed = listed;
  // 5. Local-dynamic TLS pairs.
  ppc64_got_entry* first_ld = nullptr;
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    ppc64_got_entry* ld = &obj->tlsld_got;
    if (ld->slot.refcount <= 0) {
      ld->slot.offset = kNone;
      continue;
    }
    if (first_ld == nullptr || htab->multi_toc_allowed) {
      if (obj->got == nullptr) continue;
      ld->owner = f;
      ld->slot.offset = obj->got->size;
      obj->got->size += 16;
      if (kam_link_dll(info)) obj->relgot->size += kRelaSize;
      if (first_ld == nullptr) first_ld = ld;
    } else {
      ld->is_indirect = 1;
      ld->slot.ent = first_ld;
    }
  }
  // 6. Contents of the linker-made sections.
  for (asection* s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & KAM_SEC_LINKER_CREATED) == 0) continue;
    if (s == htab->branch_lt || s == htab->branch_lt_relocs || s == htab->elf.relr_section ||
        s == htab->sfpr)
      continue;
    const bool ours = s == htab->elf.got_section || s == htab->elf.plt_section ||
                      s == htab->elf.iplt_section || s == htab->local_plt || s == htab->glink ||
                      s == htab->global_entry_glink || s == htab->elf.dynbss_section ||
                      s == htab->elf.dynrelro_section;
    if (s == htab->glink_eh_frame) {
      if (s->output_section == nullptr || !kam_is_abs_section(s->output_section)) continue;
    } else if (strncmp(s->name, ".rela", 5) == 0) {
      if (s->size != 0) {
        s->reloc_count = 0;
        if (s != htab->elf.relplt_section) htab->elf.has_dynamic_relocs = true;
      }
    } else if (!ours) {
      continue;
    }
    if (!give_contents(dynobj, s)) return false;
  }
  // 7. The inputs' own GOTs.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    if (obj->got != nullptr && obj->got != htab->elf.got_section && !give_contents(f, obj->got))
      return false;
    if (obj->relgot != nullptr) {
      if (obj->relgot->size != 0) {
        obj->relgot->reloc_count = 0;
        htab->elf.has_dynamic_relocs = true;
      }
      if (!give_contents(f, obj->relgot)) return false;
    }
  }
  // 8. The port's .dynamic entries.
  return ppc64_elf_add_dynamic_tags(obfd, info, htab, w.readonly_dynrelocs);
}

bool ppc64_elf_finish_dynamic_symbol(kam* obfd, kam_link_info* info, kam_link_hash_entry* bh,
                                     Elf_Internal_Sym* sym) {
  elf_link_hash_entry* h = elf_entry_of(bh);
  // Most dynamic symbols are defined here and not copied: nothing below
  // changes them (nor needs the link's table or the output's ABI).
  if (h->def_in_regular && !h->wants_copy) return true;
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return true;
  if (!h->def_in_regular && !uses_opd(htab, obfd)) {
    for (auto* p = static_cast<ppc64_plt_entry*>(h->plt_slot.entry_list); p != nullptr;
         p = p->next) {
      if (p->slot.offset == kNone) continue;
      sym->st_shndx = SHN_UNDEF;
      if (!(h->needs_ptr_equality && h->strong_ref_regular)) sym->st_value = 0;
      break;
    }
  }
  if (h->wants_copy) ppc64_elf_write_copy_reloc(obfd, htab, h);
  return true;
}

bool ppc64_elf_finish_dynamic_sections(kam* obfd, kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return true;
  if (!ppc64_elf_fill_dynamic_tags(obfd, info, htab)) return false;
  asection* got = htab->elf.got_section;
  if (got != nullptr && got->size != 0 && got->contents != nullptr && !is_discarded(got)) {
    obfd->target->data_store64(elf_object_of(obfd)->gp + 0x8000, got->contents);
    if (got->output_section != nullptr && elf_section_of(got->output_section) != nullptr)
      elf_section_of(got->output_section)->this_hdr.sh_entsize = 8;
  }
  asection* plt = htab->elf.plt_section;
  if (plt != nullptr && plt->size != 0 && !is_discarded(plt) && plt->output_section != nullptr &&
      elf_section_of(plt->output_section) != nullptr)
    elf_section_of(plt->output_section)->this_hdr.sh_entsize = uses_opd(htab, obfd) ? 24 : 8;
  // PLT words of symbols without dynamic symbols, unless stub building
  // wrote them already.
  if (!htab->plt_words_written) {
    if (!ppc64_elf_write_plt_words(obfd, info)) return false;
    htab->plt_words_written = 1;
  }
  // The unwind information of the stubs, once the frame editor took it
  // over (otherwise it goes out with the other linker-made sections).
  asection* eh = htab->glink_eh_frame;
  if (eh != nullptr && eh->size != 0 && eh->contents != nullptr && !is_discarded(eh) &&
      eh->section_state.info_kind == KAM_SEC_INFO_EH_FRAME &&
      !_kam_elf_emit_eh_frame(obfd, info, eh, eh->contents))
    return false;
  // The inputs' GOTs are not part of any input's contents: they are
  // written here.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (f == htab->elf.dynamic_owner || !ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    for (asection* s : {obj->got, obj->relgot}) {
      if (s == nullptr || s->size == 0 || s->contents == nullptr || is_discarded(s) ||
          s->output_section == nullptr || (s->flags & KAM_SEC_EXCLUDE) != 0)
        continue;
      if (!kam_put_section_data(obfd, s->output_section, s->contents,
                                static_cast<file_ptr>(s->output_offset), s->size))
        return false;
    }
  }
  return true;
}

namespace {

// Appends RELA to SREL at its running count.
void append_rela(kam* obfd, asection* srel, const Elf_Internal_Rela& rela) {
  const uint64_t at = uint64_t{srel->reloc_count} * kRelaSize;
  if (srel->contents == nullptr || at + kRelaSize > srel->size) {
    KAM_ASSERT(srel->contents != nullptr && at + kRelaSize <= srel->size);
    return;
  }
  kam_elf64_rela_to_file(obfd, &rela, srel->contents + at);
  srel->reloc_count++;
}

// The word (or relocation) of one PLT entry that needs no dynamic symbol:
// the function's address T in .iplt (through an IRELATIVE relocation) or
// in the local PLT.
void write_plt_word(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab, bool ifunc,
                    uint64_t offset, kam_vma t, kam_vma toc) {
  const bool v1 = uses_opd(htab, obfd);
  if (ifunc) {
    asection* iplt = htab->elf.iplt_section;
    asection* rel = htab->elf.irelplt_section;
    if (iplt == nullptr || rel == nullptr || iplt->output_section == nullptr) return;
    Elf_Internal_Rela rela{};
    rela.r_offset = iplt->output_section->vma + iplt->output_offset + offset;
    rela.r_info = v1 ? R_PPC64_JMP_IREL : R_PPC64_IRELATIVE;
    rela.r_addend = static_cast<int64_t>(t);
    append_rela(obfd, rel, rela);
    htab->elf.has_ifunc_resolvers = true;
    return;
  }
  asection* plt = htab->local_plt;
  if (plt == nullptr || plt->contents == nullptr || plt->output_section == nullptr ||
      offset + (v1 ? 16 : 8) > plt->size)
    return;
  asection* rel = htab->local_plt_relocs;
  if (kam_link_pic(info) && rel != nullptr && !(info->pack_relative_relocs && !v1)) {
    Elf_Internal_Rela rela{};
    rela.r_offset = plt->output_section->vma + plt->output_offset + offset;
    rela.r_info = v1 ? R_PPC64_JMP_SLOT : R_PPC64_RELATIVE;
    rela.r_addend = static_cast<int64_t>(t);
    append_rela(obfd, rel, rela);
    return;
  }
  obfd->target->data_store64(t, plt->contents + offset);
  if (v1) obfd->target->data_store64(toc, plt->contents + offset + 8);
}

struct plt_walk {
  kam* obfd;
  kam_link_info* info;
  ppc_link_hash_table* htab;
};

bool write_global_plt_words(kam_link_hash_entry* bh, void* data) {
  auto* w = static_cast<plt_walk*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->base.type == link_sym_alias || h->base.type == link_sym_warning) return true;
  if (h->dynsym_index != -1 && w->htab->elf.dynamic_sections_made) return true;
  if (!elf_entry_defined(h) || h->base.def_section == nullptr) return true;
  const asection* s = h->base.def_section;
  const kam* owner = _kam_section_owner(s);
  if (owner != nullptr && (owner->file_flags & KAM_FILE_DYNAMIC) != 0) return true;
  kam_vma base = h->base.def_value;
  if (s->output_section != nullptr) base += s->output_offset + s->output_section->vma;
  for (auto* p = static_cast<ppc64_plt_entry*>(h->plt_slot.entry_list); p != nullptr;
       p = p->next) {
    if (p->slot.offset == kNone) continue;
    write_plt_word(w->obfd, w->info, w->htab, h->sym_type == STT_GNU_IFUNC, p->slot.offset,
                   base + p->addend, ppc64_elf_toc_pointer_of(w->info, w->obfd, s));
  }
  return true;
}

}  // namespace

bool ppc64_elf_write_plt_words(kam* obfd, kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return true;
  plt_walk w{obfd, info, htab};
  kam_link_walk_symbols(&htab->elf.base, write_global_plt_words, &w);
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    ppc64_local_tables t;
    if (!ppc64_is_elf_file(f) || !ppc64_local_tables_of(f, false, &t)) continue;
    elf_object_record* ir = elf_object_of(f);
    elf_local_symbol_cache cache;
    cache.abfd = nullptr;
    for (uint64_t i = 0; i < ir->symtab_hdr.sh_info; i++) {
      if (t.plt[i] == nullptr) continue;
      const Elf_Internal_Sym* sym = kam_elf_cached_local_symbol(&cache, f, i);
      if (sym == nullptr) return false;
      const uint32_t shndx = sym->st_shndx;
      asection* s = shndx < ir->num_elf_sections && ir->section_headers != nullptr &&
                            ir->section_headers[shndx] != nullptr
                        ? ir->section_headers[shndx]->kam_section
                        : nullptr;
      kam_vma base = sym->st_value;
      if (s != nullptr && s->output_section != nullptr)
        base += s->output_offset + s->output_section->vma;
      const bool ifunc = (t.kinds[i] & (PLT_KIND_IFUNC | TLS_KIND_ANY)) == PLT_KIND_IFUNC;
      for (ppc64_plt_entry* p = t.plt[i]; p != nullptr; p = p->next) {
        if (p->slot.offset == kNone) continue;
        write_plt_word(obfd, info, htab, ifunc, p->slot.offset, base + p->addend,
                       elf_object_of(f)->gp);
      }
    }
  }
  return true;
}

int ppc64_elf_classify_dyn_reloc(const kam_link_info* info, const asection* rel_sec,
                                 const Elf_Internal_Rela* rela) {
  const ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab != nullptr && rel_sec == htab->elf.irelplt_section) return reloc_class_ifunc;
  switch (static_cast<uint32_t>(rela->r_info)) {
    case R_PPC64_COPY: return reloc_class_copy;
    case R_PPC64_GLOB_DAT: return reloc_class_normal;
    case R_PPC64_JMP_SLOT: return reloc_class_plt;
    case R_PPC64_RELATIVE: return reloc_class_relative;
    default: return reloc_class_normal;
  }
}

ppc64_got_entry* ppc64_find_got_entry(kam* ibfd, elf_link_hash_entry* h, uint64_t symndx,
                                      int64_t addend, uint32_t kind) {
  ppc64_got_entry* e = nullptr;
  if (h != nullptr) {
    e = static_cast<ppc64_got_entry*>(h->got_slot.entry_list);
  } else {
    ppc64_local_tables t;
    if (!ppc64_local_tables_of(ibfd, false, &t) || symndx >= elf_object_of(ibfd)->symtab_hdr.sh_info)
      return nullptr;
    e = t.got[symndx];
  }
  for (; e != nullptr; e = e->next) {
    if (e->addend != addend || e->owner != ibfd || e->tls_kind != kind) continue;
    for (uint32_t steps = 0; e->is_indirect && steps < 64; steps++) e = e->slot.ent;
    return e;
  }
  return nullptr;
}
