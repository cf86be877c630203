// TOC groups of PowerPC64 links.
//
// The .got and .toc inputs are walked in output order.  A new group starts
// at the first TOC section of an object whose data would end beyond the
// reach of the current group's TOC pointer (64 KiB for objects using
// 16-bit TOC offsets, 2 GiB otherwise).  Each object's GP value then holds
// the TOC offset of its group; code sections take it over when noted for
// stub grouping, and calls between groups go through stubs that set r2.

#include "objfile/ppc64/ppc64_toc.h"

#include <cstring>
#include <initializer_list>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/section.h"

namespace {

constexpr uint64_t kRelaSize = 24;
// An offset of this value marks a local-dynamic entry that has no GOT slot; such entries are
// neither merged nor given space below.
constexpr uint64_t kNone = ~uint64_t{0};

// Yields 0 for a section that has not been placed in the output.
kam_vma out_address(const asection* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : 0;
}

kam_vma output_toc_base(const kam_link_info* info) {
  const elf_object_record* o = elf_object_of(info->output);
  return o != nullptr ? o->gp : 0;
}

kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

// Two objects are in the same TOC group exactly when these values are equal, so merging has to run
// while the values of the first pass still stand.
uint64_t gp_of(kam* abfd) { return elf_object_of(abfd)->gp; }

// Entries of one symbol that a group's objects share become one.
bool merge_group_entries(kam_link_hash_entry* bh, void*) {
  // Alias and warning entries are passed over here and in give_global_slots; only the lists of
  // other entries are changed.
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->base.type == link_sym_alias || h->base.type == link_sym_warning) return true;
  for (auto* e = static_cast<ppc64_got_entry*>(h->got_slot.entry_list); e != nullptr;
       e = e->next) {
    if (e->is_indirect) continue;
    for (ppc64_got_entry* o = e->next; o != nullptr; o = o->next) {
      if (o->is_indirect || o->addend != e->addend || o->tls_kind != e->tls_kind ||
          gp_of(o->owner) != gp_of(e->owner))
        continue;
      // The earlier entry survives. Because indirect entries are skipped as E, a merged entry
      // points straight at a real one, never at another merged one. Test is_indirect before
      // reading the slot: it tells whether ent or offset is the meaningful member.
      o->is_indirect = 1;
      o->slot.ent = e;
    }
  }
  return true;
}

struct slot_walk {
  kam_link_info* info;
};

bool give_global_slots(kam_link_hash_entry* bh, void* data) {
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->base.type == link_sym_alias || h->base.type == link_sym_warning) return true;
  for (auto* e = static_cast<ppc64_got_entry*>(h->got_slot.entry_list); e != nullptr;
       e = e->next)
    if (!e->is_indirect) ppc64_elf_alloc_got_slot(h, static_cast<slot_walk*>(data)->info, e);
  return true;
}

}  // namespace

bool ppc64_elf_owner_small_toc(const asection* sec) {
  kam* owner = sec != nullptr ? sec->owner : nullptr;
  return ppc64_is_elf_file(owner) && ppc64_object_of(owner)->has_small_toc_reloc;
}

// Called for TOC sections in output order, once per section in each of two passes. The first pass
// forms the groups by address; the second, enabled by ppc64_elf_assign_toc_group_got, keeps the
// grouping and recomputes the offsets. False means that an object met again after another one
// would need a different TOC offset from the one it already has.
bool ppc64_elf_toc_group_add_section(kam_link_info* info, asection* isec) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  kam* o = isec->owner;
  if (htab == nullptr || !ppc64_is_elf_file(o)) return true;
  const kam_vma base = output_toc_base(info);
  elf_object_record* rec = elf_object_of(o);
  if (!htab->second_toc_pass) {
    const bool new_object = o != htab->toc_group_object;
    if (new_object) {
      htab->toc_group_object = o;
      htab->toc_group_first = isec;
    }
    // The TOC pointer sits 0x8000 past the group's base. A signed 16-bit offset therefore reaches
    // 0x8000 + 0x8000 = 0x10000 from the base, and a signed 32-bit one 0x80000000 + 0x8000 =
    // 0x80008000.
    const uint64_t limit = ppc64_object_of(o)->has_small_toc_reloc ? 0x10000 : 0x80008000;
    // The new base comes from the object's first TOC section, not from ISEC, so that one object is
    // not split between groups. With base 0x10020000 and a small-TOC section at 0x1002ff80 of size
    // 0x100, the end lies 0x10080 past the base, beyond 0x10000. If that section is the object's
    // first, the new base is 0x1002ff00, and with an output base of 0x10020000 the offset becomes
    // 0x17f00.
    if (out_address(isec) + isec->size - htab->toc_group_base > limit)
      htab->toc_group_base = out_address(htab->toc_group_first) & ~kam_vma{0xff};
    const uint64_t off = htab->toc_group_base - base + 0x8000;
    if (new_object && rec->gp != 0 && rec->gp != off) return false;
    rec->gp = off;
    return true;
  }
  // Objects keep their groups; offsets follow the re-sized sections.
  if (htab->toc_group_object == o) return true;
  htab->toc_group_object = o;
  // In this pass toc_group_base holds the group's first-pass offset rather than an address.
  // Neighbouring objects with the same old offset stay together, so the comparison must come
  // before rec->gp is overwritten.
  if (htab->toc_group_first == nullptr || rec->gp != htab->toc_group_base) {
    htab->toc_group_base = rec->gp;
    htab->toc_group_first = isec;
  }
  rec->gp = out_address(htab->toc_group_first) - base + 0x8000;
  return true;
}

// Rebuilds the GOT sizes after the first grouping pass and prepares the second. Merging comes
// first, since only entries that are not indirect receive slots afterwards. The result is true
// when a GOT or the irelplt section changed size.
bool ppc64_elf_assign_toc_group_got(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  htab->multi_toc_needed = htab->toc_group_base != output_toc_base(info);
  if (!htab->multi_toc_allowed) return false;

  // 1. Entries of one group share a word.
  kam_link_walk_symbols(&htab->elf.base, merge_group_entries, nullptr);
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_got_entry* first = &ppc64_object_of(f)->tlsld_got;
    if (first->is_indirect || first->slot.offset == kNone) continue;
    // The first object of a group with a local-dynamic pair keeps it, and later objects of that
    // group refer to it.
    for (kam* g = next_input(f); g != nullptr; g = next_input(g)) {
      if (!ppc64_is_elf_file(g) || gp_of(g) != gp_of(f)) continue;
      ppc64_got_entry* ld = &ppc64_object_of(g)->tlsld_got;
      if (ld->is_indirect || ld->slot.offset == kNone) continue;
      ld->is_indirect = 1;
      ld->slot.ent = first;
    }
  }

  // 2. The GOTs start again.
  asection* irel = htab->elf.irelplt_section;
  if (irel != nullptr) {
    // rawsize keeps the old size for the comparison at the end. Only the share owed to GOT entries
    // is taken off, as this section's other relocations are not counted again.
    irel->rawsize = irel->size;
    irel->size -= htab->ifunc_got_reloc_size;
  }
  htab->ifunc_got_reloc_size = 0;
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    if (obj->got != nullptr) {
      obj->got->rawsize = obj->got->size;
      obj->got->size = 0;
    }
    if (obj->relgot != nullptr) {
      obj->relgot->rawsize = obj->relgot->size;
      obj->relgot->size = 0;
    }
  }

  // 3. Local symbols' entries.
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    ppc64_local_tables t;
    if (obj->got == nullptr || !ppc64_local_tables_of(f, false, &t)) continue;
    elf_object_record* rec = elf_object_of(f);
    elf_local_symbol_cache cache;
    cache.abfd = nullptr;
    for (uint64_t i = 0; i < rec->symtab_hdr.sh_info; i++) {
      for (ppc64_got_entry* e = t.got[i]; e != nullptr; e = e->next) {
        // A general-dynamic entry takes two words and two relocations, but only if the symbol's
        // kinds byte still has that bit after relaxation. At GOT size 0x20 it gets offset 0x20,
        // the next entry starts at 0x30, and the relocations take 48 bytes.
        const bool gd = (e->tls_kind & t.kinds[i] & TLS_KIND_GLOBAL_DYN) != 0;
        const uint64_t r = gd ? 2 * kRelaSize : kRelaSize;
        e->slot.offset = obj->got->size;
        obj->got->size += gd ? 16 : 8;
        // An ifunc symbol without TLS kinds needs its relocation in irelplt whether or not the
        // output is position independent.
        if ((t.kinds[i] & (PLT_KIND_IFUNC | TLS_KIND_ANY)) == PLT_KIND_IFUNC) {
          if (irel != nullptr) irel->size += r;
          htab->ifunc_got_reloc_size += r;
        } else if (kam_link_pic(info) && obj->relgot != nullptr &&
                   ((e->tls_kind == 0 && !info->pack_relative_relocs) ||
                    (e->tls_kind != 0 && kam_link_dll(info)))) {
          const Elf_Internal_Sym* sym = kam_elf_cached_local_symbol(&cache, f, i);
          if (sym == nullptr) return false;
          // An absolute symbol's value does not move with the load address, so its entry needs no
          // dynamic relocation.
          if (sym->st_shndx != SHN_ABS) obj->relgot->size += r;
        }
      }
    }
  }

  // 4. Globals' entries, then the local-dynamic pairs.
  slot_walk w{info};
  kam_link_walk_symbols(&htab->elf.base, give_global_slots, &w);
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!ppc64_is_elf_file(f)) continue;
    ppc64_object_data* obj = ppc64_object_of(f);
    ppc64_got_entry* ld = &obj->tlsld_got;
    if (ld->is_indirect || ld->slot.offset == kNone || obj->got == nullptr) continue;
    ld->slot.offset = obj->got->size;
    obj->got->size += 16;
    if (kam_link_dll(info) && obj->relgot != nullptr) obj->relgot->size += kRelaSize;
  }

  bool changed = irel != nullptr && irel->rawsize != irel->size;
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!ppc64_is_elf_file(f)) continue;
    const asection* got = ppc64_object_of(f)->got;
    if (got != nullptr && got->rawsize != got->size) changed = true;
  }
  if (changed && htab->params != nullptr && htab->params->relayout != nullptr)
    htab->params->relayout();
  // Clearing the first section makes the next pass open a group at the first object it meets.
  htab->toc_group_object = nullptr;
  htab->toc_group_first = nullptr;
  htab->second_toc_pass = 1;
  return changed;
}

// The fragments of .init, like those of .fini, run as one function and so must share one TOC
// pointer. False means that fragments with TOC relocations disagree; the other section is still
// processed.
bool ppc64_elf_verify_init_fini_toc(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr || htab->section_info == nullptr) return true;
  bool ok = true;
  for (const char* name : {".init", ".fini"}) {
    asection* os = nullptr;
    for (asection* s = info->output->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) os = s;
    if (os == nullptr || os->id >= htab->section_info_count) continue;
    // The fragments, in reverse layout order on the output section's list.
    uint64_t offset = 0;
    bool have = false, differ = false;
    asection* first_adjusting = nullptr;
    // The guard bounds the walk should the list ever loop.
    uint32_t guard = 0;
    for (asection* s = htab->section_info[os->id].u.list_next;
         s != nullptr && s->id < htab->section_info_count && guard++ < (1u << 30);
         s = htab->section_info[s->id].u.list_next) {
      if (ppc64_is_elf_file(s->owner) && ppc64_section_bit_of(s, ppc64_section_bit::has_toc_reloc)) {
        const uint64_t t = htab->section_info[s->id].toc_offset;
        if (have && t != offset) differ = true;
        offset = t;
        have = true;
      } else if (ppc64_is_elf_file(s->owner) &&
                 ppc64_section_bit_of(s, ppc64_section_bit::calls_toc_adjusting)) {
        first_adjusting = s;  // the list runs backwards: the last seen is the first
      }
    }
    if (differ) {
      ok = false;
      continue;
    }
    // Without TOC relocations, the first fragment in layout order that makes TOC-adjusting calls
    // decides the offset.
    if (!have && first_adjusting != nullptr) {
      offset = htab->section_info[first_adjusting->id].toc_offset;
      have = true;
    }
    // With no deciding fragment, or a zero offset, the fragments keep what they have.
    if (!have || offset == 0) continue;
    guard = 0;
    for (asection* s = htab->section_info[os->id].u.list_next;
         s != nullptr && s->id < htab->section_info_count && guard++ < (1u << 30);
         s = htab->section_info[s->id].u.list_next)
      htab->section_info[s->id].toc_offset = offset;
  }
  return ok;
}
