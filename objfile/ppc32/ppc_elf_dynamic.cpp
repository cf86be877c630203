// The dynamic half of the PowerPC32 link: the dynamic sections of the
// port, the decisions for symbols that may bind at load time (PLT entry,
// dynamic relocations or a copy), the sizes and .dynamic entries of the
// dynamic sections, and their contents once the layout is known: .plt
// words and their JMP_SLOT records, .glink call stubs, the branch table
// and lazy-resolution block, the GOT header, copy relocations.
#include "objfile/ppc32/ppc_elf_dynamic.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_plt.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/ppc32/ppc_elf_vxworks.h"
#include "objfile/ppc_insn.h"
#include "objfile/section.h"

namespace {

constexpr uint64_t NONE = UINT64_MAX;
constexpr uint64_t RELA_SIZE = 12;
constexpr int64_t DT_PPC_GOT = 0x70000000;
constexpr int64_t DT_PPC_OPT = 0x70000001;
// Room after the bss-plt entries: the run-time loader puts the lazy
// trampoline there.
constexpr uint64_t BSS_PLT_TRAILER = 24;

ppc32_plt_entry* plt_list(elf_link_hash_entry* h) {
  return reinterpret_cast<ppc32_plt_entry*>(static_cast<uintptr_t>(h->plt_slot.offset));
}

void drop_plt(elf_link_hash_entry* h) { h->plt_slot.offset = 0; }

kam_vma output_address(const asection* sec) {
  return sec != nullptr && sec->output_section != nullptr
             ? sec->output_section->vma + sec->output_offset
             : 0;
}

bool discarded(const asection* sec) {
  return sec == nullptr || sec->output_section == nullptr ||
         kam_is_abs_section(sec->output_section) || (sec->flags & KAM_SEC_EXCLUDE) != 0;
}

template <typename... A>
void link_message(kam_link_info* info, const char* format, A... args) {
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

// A weak undefined symbol that stays 0 and gets no dynamic relocation.
bool undef_weak_stays_zero(kam_link_info* info, elf_link_hash_entry* h) {
  return h->base.type == link_sym_weak_undefined && !h->base.linker_defined &&
         (elf_entry_visibility(h) != STV_DEFAULT || info->dynamic_undefined_weak == 0);
}

// An undefined weak symbol that did not become dynamic: its value is 0
// wherever the output is loaded, not an address in it.
bool weak_undef_stays_local(const elf_link_hash_entry* h) {
  return h->base.type == link_sym_weak_undefined && h->dynsym_index == -1;
}

// Relocations in the VxWorks ".tls_vars" of a position-independent
// output: the loader treats that section itself.
bool vxworks_tls_vars(kam_link_info* info, ppc32_link_hash_table* htab, const asection* sec) {
  return htab->plt_type == PLT_VXWORKS && kam_link_pic(info) && sec != nullptr &&
         sec->output_section != nullptr && strcmp(sec->output_section->name, ".tls_vars") == 0;
}

// Enters H as a dynamic symbol when an undefined reference must be
// resolved at load time.
bool ppc_elf_make_undef_dynamic(kam_link_info* info, elf_link_hash_entry* h) {
  elf_link_table* t = elf_link_table_of(info);
  if (!t->dynamic_sections_made || h->dynsym_index != -1 || h->made_local ||
      elf_entry_visibility(h) != STV_DEFAULT)
    return true;
  if (h->base.type == link_sym_undefined ||
      (h->base.type == link_sym_weak_undefined && info->dynamic_undefined_weak > 0))
    return _kam_elf_enter_dynamic_symbol(info, h);
  return true;
}

// Does the .glink stub of H start with the fast path of
// __tls_get_addr_opt?
bool tls_get_addr_opt_stub(const ppc32_link_hash_table* htab, const elf_link_hash_entry* h) {
  return h != nullptr && h == htab->tls_get_addr && htab->params->no_tls_get_addr_opt == 0;
}

uint32_t glink_stub_size(ppc32_link_hash_table* htab, const elf_link_hash_entry* h) {
  return ppc_elf_glink_stub_size(tls_get_addr_opt_stub(htab, h),
                                 static_cast<uint32_t>(htab->params->plt_stub_align));
}

struct stub_label {
  elf_link_hash_entry* h;
  const ppc32_plt_entry* ent;
};

struct size_walk {
  kam_link_info* info;
  ppc32_link_hash_table* htab;
  bool failed;
  // Stubs to name once the walk is over: new symbols may not enter the
  // table while it is walked.
  std::vector<stub_label> labels;
};

// Defines NAME at OFFSET in .glink as a local linker-made symbol unless
// the name is taken.
bool define_glink_symbol(ppc32_link_hash_table* htab, const char* name, uint64_t offset) {
  kam_link_hash_entry* e = kam_link_symbol_find(&htab->elf.base, name, true, true, false);
  if (e == nullptr) return false;
  if (e->type != link_sym_fresh) return true;
  elf_link_hash_entry* h = elf_entry_of(e);
  e->type = link_sym_defined;
  e->def_section = htab->glink;
  e->def_value = offset;
  e->linker_defined = 1;
  h->ref_regular = 1;
  h->def_in_regular = 1;
  h->strong_ref_regular = 1;
  h->made_local = 1;
  h->from_non_elf = 0;
  return true;
}

// "<addend>[.got2].plt_pic32.<name>" or "<addend>.plt_call32.<name>".
bool label_stub(ppc32_link_hash_table* htab, bool pic, const stub_label& l) {
  const char* name = l.h->base.root.string;
  const char* key = l.ent->sec != nullptr ? l.ent->sec->name : "";
  const uint64_t len = strlen(name) + strlen(key) + 32;
  std::vector<char> text(len);
  snprintf(text.data(), len, "%08x%s%s%s", static_cast<unsigned>(l.ent->addend), key,
           pic ? ".plt_pic32." : ".plt_call32.", name);
  return define_glink_symbol(htab, text.data(), l.ent->glink_offset);
}

bool ppc_elf_allocate_dynrelocs(kam_link_hash_entry* e, void* data) {
  auto* w = static_cast<size_walk*>(data);
  kam_link_info* info = w->info;
  ppc32_link_hash_table* htab = w->htab;
  if (e->type == link_sym_alias || e->type == link_sym_warning) return true;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->sym_type == STT_GNU_IFUNC) return true;  // the static .iplt work owns these
  const bool pic = kam_link_pic(info);
  const bool dynamic = htab->elf.dynamic_sections_made;

  // The edited @ha/@l pairs of a protected variable load its address
  // from a GOT entry of its own.
  if (ppc_elf_pic_fixup_candidate(info, h)) {
    h->dyn_reloc_list = nullptr;
    asection* got = htab->elf.got_section;
    if (h->got_slot.offset == NONE && got != nullptr && htab->got_header_size != 0) {
      h->got_slot.offset = got->size;
      got->size += 4;
    }
  }

  // 1. Dynamic relocations the scan counted.
  if (h->dyn_reloc_list != nullptr) {
    bool keep = dynamic;
    if ((h->base.type == link_sym_undefined && elf_entry_visibility(h) != STV_DEFAULT) ||
        undef_weak_stays_zero(info, h))
      keep = false;
    if (keep && pic) {
      if (_kam_elf_refs_resolve_locally(h, info, true)) {
        for (elf_dyn_reloc_count* p = h->dyn_reloc_list; p != nullptr; p = p->next) {
          p->count -= p->pc_count;
          p->pc_count = 0;
        }
      }
      if (!ppc_elf_make_undef_dynamic(info, h)) {
        w->failed = true;
        return false;
      }
      if (weak_undef_stays_local(h)) keep = false;
    } else if (keep) {
      keep = !h->def_in_regular && !h->wants_copy && !(elf_entry_defined(h) && !h->def_in_shared);
      if (keep && !ppc_elf_make_undef_dynamic(info, h)) {
        w->failed = true;
        return false;
      }
      keep = keep && h->dynsym_index != -1;
    }
    if (!keep) {
      h->dyn_reloc_list = nullptr;
    } else {
      for (elf_dyn_reloc_count* p = h->dyn_reloc_list; p != nullptr; p = p->next) {
        if (p->count == 0 || discarded(p->section) || vxworks_tls_vars(info, htab, p->section))
          continue;
        asection* sreloc = elf_section_of(p->section)->sreloc;
        if (sreloc != nullptr) sreloc->size += p->count * RELA_SIZE;
      }
    }
  }

  // 2. The GOT entry: filled by the loader in a position-independent
  // output or for a symbol that binds at load time.
  const bool vxworks = htab->plt_type == PLT_VXWORKS;
  if ((htab->got_header_size != 0 || vxworks) && h->got_slot.offset != NONE &&
      htab->elf.relgot_section != nullptr) {
    if (dynamic && !ppc_elf_make_undef_dynamic(info, h)) {
      w->failed = true;
      return false;
    }
    if ((pic && !weak_undef_stays_local(h)) || (dynamic && h->dynsym_index != -1))
      htab->elf.relgot_section->size += RELA_SIZE;
  }
  // Thread-local GOT entries: the loader fills those of a shared library
  // and those of a variable that binds at load time (a pair takes two
  // records, a local-dynamic pair of its own one: its offset word is 0).
  const ppc32_link_hash_entry* eh = ppc32_entry_of(e);
  if (htab->got_header_size != 0 && htab->elf.relgot_section != nullptr &&
      (eh->tls_ld_got >= 0 || eh->tls_gd_got >= 0 || eh->tls_dtprel_got >= 0 ||
       eh->tls_tprel_got >= 0)) {
    if (dynamic && !ppc_elf_make_undef_dynamic(info, h)) {
      w->failed = true;
      return false;
    }
    if (kam_link_dll(info) || ppc_elf_symbolic_dynamic_reloc(info, h)) {
      uint64_t records = 0;
      if (eh->tls_ld_got >= 0) records++;
      if (eh->tls_gd_got >= 0) records += 2;
      if (eh->tls_dtprel_got >= 0) records++;
      if (eh->tls_tprel_got >= 0) records++;
      htab->elf.relgot_section->size += records * RELA_SIZE;
    }
  }

  // 3. PLT entries of symbols that bind at load time.
  ppc32_plt_entry* list = plt_list(h);
  if (list == nullptr) return true;
  bool used = false;
  for (ppc32_plt_entry* ent = list; ent != nullptr; ent = ent->next)
    if (ent->plt.refcount > 0) used = true;
  if (used && dynamic && h->wants_plt && !ppc_elf_make_undef_dynamic(info, h)) {
    w->failed = true;
    return false;
  }
  if (!used || !dynamic || !h->wants_plt || h->dynsym_index == -1 ||
      htab->elf.plt_section == nullptr || (htab->plt_type == PLT_NEW && htab->glink == nullptr)) {
    for (ppc32_plt_entry* ent = list; ent != nullptr; ent = ent->next) {
      ent->plt.offset = NONE;
      ent->glink_offset = NONE;
    }
    return true;
  }
  asection* plt = htab->elf.plt_section;
  asection* glink = htab->glink;
  const bool secure = htab->plt_type == PLT_NEW;
  ppc32_plt_entry* first = nullptr;
  for (ppc32_plt_entry* ent = list; ent != nullptr; ent = ent->next) {
    if (ent->plt.refcount <= 0) {
      ent->plt.offset = NONE;
      ent->glink_offset = NONE;
      continue;
    }
    if (first == nullptr) {
      first = ent;
      htab->elf.relplt_section->size += RELA_SIZE;
      if (secure) {
        ent->plt.offset = plt->size;
        plt->size += 4;
        ent->glink_offset = glink->size;
        glink->size += glink_stub_size(htab, h);
        if (htab->params->emit_stub_syms > 0) w->labels.push_back({h, ent});
      } else {
        if (plt->size == 0) plt->size = htab->plt_initial_entry_size;
        const uint64_t index = (plt->size - htab->plt_initial_entry_size) / htab->plt_entry_size;
        ent->plt.offset = htab->plt_initial_entry_size + htab->plt_slot_size * index;
        plt->size += htab->plt_entry_size;
        if (index > 8192 && !vxworks) plt->size += htab->plt_entry_size;
        ent->glink_offset = NONE;
        if (vxworks) {
          // The entry's .got.plt word, and for the loader of a
          // position-dependent module the three relocations of the entry
          // (two more for the first entry's).
          if (htab->elf.gotplt_section != nullptr) htab->elf.gotplt_section->size += 4;
          if (!pic && htab->srelplt2 != nullptr)
            htab->srelplt2->size += (index == 0 ? 2 : 0) * RELA_SIZE + 3 * RELA_SIZE;
        }
      }
      // Position-dependent code takes the address of an imported
      // function as its stub (or slot): the library sees the same one.
      if (!pic && !h->def_in_regular && elf_entry_defined(h)) {
        e->def_section = secure ? glink : plt;
        e->def_value = secure ? ent->glink_offset : ent->plt.offset;
      }
      continue;
    }
    ent->plt.offset = first->plt.offset;
    if (secure && pic) {
      // Each .got2 key needs its own stub: r30 differs.
      ent->glink_offset = glink->size;
      glink->size += glink_stub_size(htab, h);
      if (htab->params->emit_stub_syms > 0) w->labels.push_back({h, ent});
    } else {
      ent->glink_offset = first->glink_offset;
    }
  }
  return true;
}

// Contents for a linker-made section, or out of the output when empty.
bool settle_contents(asection* s, bool nobits) {
  if (s == nullptr) return true;
  if (s->size == 0) {
    s->flags |= KAM_SEC_EXCLUDE;
    return true;
  }
  if (nobits) return true;
  s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(s->owner, s->size));
  return s->contents != nullptr;
}

}  // namespace

bool ppc_elf_pic_fixup_candidate(kam_link_info* info, elf_link_hash_entry* h) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || h == nullptr || htab->params->pic_fixup <= 0 || kam_link_pic(info))
    return false;
  const uint8_t both = PPC32_HAS_ADDR16_HA | PPC32_HAS_ADDR16_LO;
  return h->protected_shared_data && !h->def_in_regular &&
         (ppc32_entry_of(link_entry_of(h))->marks().flags & both) == both;
}

void ppc_elf_merge_indirect_symbol(kam_link_info* info, kam_link_hash_entry* dir_base,
                                   kam_link_hash_entry* ind_base) {
  ppc32_link_hash_entry* dir = ppc32_entry_of(dir_base);
  ppc32_link_hash_entry* ind = ppc32_entry_of(ind_base);
  dir->marks().tls_mask |= ind->marks().tls_mask;
  dir->marks().flags |= ind->marks().flags & PPC32_HAS_SDA_REFS;
  // The PLT word holds an entry list here, not a count: it is merged by
  // key, not added.
  ppc32_plt_entry* moved = nullptr;
  if (ind_base->type == link_sym_alias) {
    moved = plt_list(&ind->elf);
    drop_plt(&ind->elf);
  }
  _kam_elf_transfer_indirect_symbol(info, dir_base, ind_base);
  while (moved != nullptr) {
    ppc32_plt_entry* next = moved->next;
    ppc32_plt_entry* same = plt_list(&dir->elf);
    while (same != nullptr && (same->sec != moved->sec || same->addend != moved->addend))
      same = same->next;
    if (same != nullptr) {
      same->plt.refcount += moved->plt.refcount;
    } else {
      moved->next = plt_list(&dir->elf);
      dir->elf.plt_slot.offset = reinterpret_cast<uintptr_t>(moved);
    }
    moved = next;
  }
}

bool ppc_elf_make_dynamic_sections(kam* owner, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  if (!_kam_elf_build_plt_and_copy_sections(owner, info)) return false;
  if (table->relgot_section == nullptr) {
    asection* s = kam_create_section_with_flags(owner, ".rela.got",
                                                ELF_DYNAMIC_SECTION_FLAGS | KAM_SEC_READONLY);
    if (s == nullptr) return false;
    s->alignment_power = 2;
    table->relgot_section = s;
  }
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab != nullptr && htab->plt_type == PLT_VXWORKS) {
    // The VxWorks .plt is code this link writes: loaded and read-only.
    if (!vxworks_elf_make_unloaded_relocs(owner, info, &htab->srelplt2)) return false;
    if (htab->elf.plt_section != nullptr &&
        !kam_assign_section_flags(htab->elf.plt_section,
                                  KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE |
                                      KAM_SEC_HAS_CONTENTS | KAM_SEC_LINKER_CREATED))
      return false;
  }
  return true;
}

bool ppc_elf_settle_dynamic_symbol(kam_link_info* info, kam_link_hash_entry* bh) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(bh);
  ppc32_link_hash_entry* eh = ppc32_entry_of(bh);
  const bool pic = kam_link_pic(info);
  if (h->sym_type == STT_FUNC || h->sym_type == STT_GNU_IFUNC || h->wants_plt) {
    const bool ifunc = h->sym_type == STT_GNU_IFUNC;
    const bool local = _kam_elf_refs_resolve_locally(h, info, true) || undef_weak_stays_zero(info, h);
    if (!pic && local) h->dyn_reloc_list = nullptr;
    // An indirect function's entries were given their .iplt slots before
    // the dynamic symbols are settled: their counts are offsets now.
    if (ifunc && (htab->flags & PPC32_IPLT_SIZED) != 0) {
      h->protected_shared_data = 0;
      return true;
    }
    bool used = false;
    for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next)
      if (ent->plt.refcount > 0) used = true;
    // A call that binds here goes straight to the function, unless an
    // inline PLT sequence that cannot become a direct branch needs the
    // word.
    const bool inline_plt_kept = (eh->marks().tls_mask & (TLS_MASK_ANY | PLT_MASK_KEEP)) == PLT_MASK_KEEP &&
                                 (htab->flags & PPC32_CAN_CONVERT_ALL_INLINE_PLT) == 0;
    if (!used || (!ifunc && local && !inline_plt_kept)) {
      drop_plt(h);
      h->wants_plt = 0;
      h->needs_ptr_equality = 0;
    } else if ((h->needs_ptr_equality || h->ref_not_via_got) && htab->plt_type != PLT_VXWORKS &&
               (eh->marks().flags & PPC32_HAS_SDA_REFS) == 0 && _kam_elf_dynreloc_in_readonly(h) == nullptr) {
      // Only writable data holds the address: its dynamic relocations
      // give the library's own, no stub address is needed.
      h->needs_ptr_equality = 0;
      if (!h->wants_plt && !ifunc) drop_plt(h);
    } else if (!pic) {
      h->dyn_reloc_list = nullptr;
    }
    h->protected_shared_data = 0;
    return true;
  }
  drop_plt(h);
  if (h->weak_alias_member) {
    elf_link_hash_entry* def = h->alias_or_hash.weak_alias;
    for (uint32_t steps = 0; def != nullptr && def->weak_alias_member && def != h && steps < 1024;
         steps++)
      def = def->alias_or_hash.weak_alias;
    if (def == nullptr || !elf_entry_defined(def)) {
      _kam_assert_warning(__FILE__, __LINE__);
      return true;
    }
    h->base.def_section = def->base.def_section;
    h->base.def_value = def->base.def_value;
    if (def->base.def_section == htab->elf.dynbss_section ||
        def->base.def_section == htab->elf.dynrelro_section ||
        (htab->dynsbss != nullptr && def->base.def_section == htab->dynsbss))
      h->dyn_reloc_list = nullptr;
    return true;
  }
  if (pic || !h->ref_not_via_got) {
    h->protected_shared_data = 0;
    return true;
  }
  // A copy of a protected variable would not be the one its library
  // uses: position-dependent @ha/@l pairs are edited to load its address
  // from the GOT instead.
  const uint8_t both = PPC32_HAS_ADDR16_HA | PPC32_HAS_ADDR16_LO;
  if (h->protected_shared_data && !h->def_in_regular && (eh->marks().flags & both) == both) {
    if (htab->params != &ppc32_default_link_options && htab->params->pic_fixup == 0 &&
        info->relax_setting != 2)
      const_cast<ppc32_link_options*>(htab->params)->pic_fixup = 1;
    return true;
  }
  if (info->no_copy_relocs) return true;
  if ((eh->marks().flags & PPC32_HAS_SDA_REFS) == 0 && !h->def_in_regular &&
      _kam_elf_dynreloc_in_readonly(h) == nullptr)
    return true;
  // A copy of the library's variable in the executable.
  asection* def_sec = h->base.def_section;
  const bool readonly = def_sec != nullptr && (def_sec->flags & KAM_SEC_READONLY) != 0 &&
                        htab->elf.dynrelro_section != nullptr;
  asection* dest = readonly ? htab->elf.dynrelro_section : htab->elf.dynbss_section;
  asection* srel = readonly ? htab->elf.reldynrelro_section : htab->elf.relbss_section;
  if (dest == nullptr || srel == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return true;
  }
  if (def_sec != nullptr && (def_sec->flags & KAM_SEC_ALLOC) != 0 && h->size != 0) {
    srel->size += RELA_SIZE;
    h->wants_copy = 1;
  }
  h->dyn_reloc_list = nullptr;
  return _kam_elf_place_copy_reloc_symbol(info, h, dest);
}

namespace {

// The .eh_frame that describes .glink: a CIE (code alignment 4, data
// alignment -4, return address in column 65, pc-relative 4-byte FDE
// addresses, CFA = r1) and one FDE over the whole of .glink.  In a
// position-independent link the lazy-resolution block finds its own
// address with a bcl, keeping the return address in r0 meanwhile.
constexpr uint64_t kGlinkCieSize = 20;
constexpr uint64_t kGlinkFdeStart = 28;  // the initial location field
constexpr uint64_t kGlinkCfiAt = 37;     // the first call-frame instruction

// The DW_CFA advance to the bcl of the lazy-resolution block (bytes 0 to
// 5; 0 when the block carries no instructions).
uint32_t glink_advance(kam_link_info* info, ppc32_link_hash_table* htab, uint8_t* out,
                       const kam* abfd) {
  if (!kam_link_pic(info) || !htab->elf.dynamic_sections_made || htab->glink_pltresolve == 0 ||
      htab->glink->size < 56)
    return 0;
  const uint64_t distance = htab->glink->size - 56;
  const uint64_t a = distance / 4;
  if (distance <= 0xff) {
    out[0] = static_cast<uint8_t>(0x40 | a);
    return 1;
  }
  if (distance <= 0x3ff) {
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(a);
    return 2;
  }
  if (distance <= 0x3ffff) {
    out[0] = 0x03;
    abfd->target->data_store16(a, out + 1);
    return 3;
  }
  out[0] = 0x04;
  abfd->target->data_store32(a, out + 1);
  return 5;
}

// Sizes and fills the .glink unwind section (when .glink has code and the
// inputs have unwind information the program's unwinder will read).
bool size_glink_unwind(kam_link_info* info, ppc32_link_hash_table* htab) {
  asection* eh = htab->glink_eh_frame;
  asection* glink = htab->glink;
  if (eh == nullptr) return true;
  eh->size = 0;
  if (glink == nullptr || glink->size == 0 || eh->output_section == nullptr ||
      kam_is_abs_section(eh->output_section) || !_kam_elf_inputs_have_eh_frame(info))
    return true;
  kam* abfd = eh->owner;
  uint8_t advance[5];
  const uint32_t n = glink_advance(info, htab, advance, abfd);
  const uint64_t used = kGlinkCfiAt + (n != 0 ? n + 6 : 0);
  eh->size = (used + 3) & ~uint64_t{3};
  auto* p = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, eh->size));
  if (p == nullptr) return false;
  eh->contents = p;
  const kam_format_vector* v = abfd->target;
  v->data_store32(kGlinkCieSize - 4, p);
  v->data_store32(0, p + 4);
  const kam_byte cie[] = {1, 'z', 'R', 0, 4, 0x7c, 65, 1, 0x1b, 0x0c, 1, 0};
  memcpy(p + 8, cie, sizeof cie);
  v->data_store32(eh->size - kGlinkCieSize - 4, p + kGlinkCieSize);
  v->data_store32(kGlinkCieSize + 4, p + kGlinkCieSize + 4);
  v->data_store32(glink->size, p + kGlinkFdeStart + 4);
  if (n != 0) {
    memcpy(p + kGlinkCfiAt, advance, n);
    const kam_byte ops[] = {0x09, 65, 0, 0x44, 0x06, 65};  // r65 in r0 for 16 bytes
    memcpy(p + kGlinkCfiAt + n, ops, sizeof ops);
  }
  return true;
}

}  // namespace

// The standard dynamic tags of the output (HAS_RELOCS: some dynamic
// relocation section besides .rela.plt is not empty), and the VxWorks
// TLS tags of a VxWorks output.
bool vxworks_elf_dynamic_tag_step(kam* obfd, kam_link_info* info, bool has_relocs) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  asection* relplt = htab->elf.relplt_section;
  if (kam_link_executable(info) && !_kam_elf_append_dynamic_tag(info, elfdt::DEBUG, 0))
    return false;
  if (relplt != nullptr && relplt->size != 0 &&
      (!_kam_elf_append_dynamic_tag(info, elfdt::PLTGOT, 0) ||
       !_kam_elf_append_dynamic_tag(info, elfdt::PLTRELSZ, 0) ||
       !_kam_elf_append_dynamic_tag(info, elfdt::PLTREL, elfdt::RELA) ||
       !_kam_elf_append_dynamic_tag(info, elfdt::JMPREL, 0)))
    return false;
  if (has_relocs && (!_kam_elf_append_dynamic_tag(info, elfdt::RELA, 0) ||
                     !_kam_elf_append_dynamic_tag(info, elfdt::RELASZ, 0) ||
                     !_kam_elf_append_dynamic_tag(info, elfdt::RELAENT, RELA_SIZE)))
    return false;
  if ((info->dt_flags & elfdt::DF_TEXTREL) != 0 &&
      !_kam_elf_append_dynamic_tag(info, elfdt::TEXTREL, 0))
    return false;
  return htab->plt_type != PLT_VXWORKS || vxworks_elf_add_tls_tags(obfd, info);
}

bool ppc_elf_late_size_sections(kam* obfd, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  kam* dynobj = htab->elf.dynamic_owner;
  if (dynobj == nullptr) return true;
  const bool dynamic = htab->elf.dynamic_sections_made;
  if (dynamic && kam_link_executable(info) && !info->no_interpreter) {
    asection* interp = kam_find_linker_made_section(dynobj, ".interp");
    if (interp == nullptr) {
      _kam_assert_warning(__FILE__, __LINE__);
    } else {
      static const char kInterp[] = "/usr/lib/ld.so.1";
      interp->size = sizeof kInterp;
      interp->contents = reinterpret_cast<kam_byte*>(const_cast<char*>(kInterp));
    }
  }
  asection* got = htab->elf.got_section;
  const uint64_t got_size = got != nullptr ? got->size : 0;
  size_walk w{info, htab, false, {}};
  kam_link_walk_symbols(&htab->elf.base, ppc_elf_allocate_dynrelocs, &w);
  if (w.failed) return false;
  if (got != nullptr && got->size != got_size) {
    auto* grown = static_cast<kam_byte*>(kam_obj_alloc_zeroed(got->owner, got->size));
    if (grown == nullptr) return false;
    if (got->contents != nullptr) memcpy(grown, got->contents, got_size);
    got->contents = grown;
  }
  for (const stub_label& l : w.labels)
    if (!label_stub(htab, kam_link_pic(info), l)) return false;

  // Local GOT entries of a position-independent output: RELATIVE.
  const bool vxworks = htab->plt_type == PLT_VXWORKS;
  if (kam_link_pic(info) && (htab->got_header_size != 0 || vxworks) &&
      htab->elf.relgot_section != nullptr) {
    for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      ppc32_object_data* obj = ppc32_object_of(f);
      if (obj == nullptr || obj->elf.local_got == nullptr) continue;
      const auto* local_got = static_cast<const int64_t*>(obj->elf.local_got);
      for (uint64_t i = 0; i < obj->elf.symtab_hdr.sh_info; i++)
        if (local_got[i] >= 0) htab->elf.relgot_section->size += RELA_SIZE;
    }
  }

  // Thread-local GOT entries of a shared library's local variables: a
  // pair takes two records, the link's local-dynamic pair one (its
  // offset word is 0).
  if (kam_link_dll(info) && htab->got_header_size != 0 && htab->elf.relgot_section != nullptr) {
    uint64_t records = htab->tlsld_got.offset != NONE ? 1 : 0;
    for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      ppc32_object_data* obj = ppc32_object_of(f);
      if (obj == nullptr || obj->local_tls_got == nullptr) continue;
      const int64_t* words = obj->local_tls_got;
      for (uint64_t i = 0; i < obj->elf.symtab_hdr.sh_info; i++)
        records += (words[3 * i] >= 0 ? 2 : 0) + (words[3 * i + 1] >= 0 ? 1 : 0) +
                   (words[3 * i + 2] >= 0 ? 1 : 0);
    }
    htab->elf.relgot_section->size += records * RELA_SIZE;
  }

  asection* glink = htab->glink;
  asection* relplt = htab->elf.relplt_section;
  asection* plt = htab->elf.plt_section;
  if (plt != nullptr && htab->plt_type == PLT_OLD && plt->size != 0) plt->size += BSS_PLT_TRAILER;
  htab->glink_pltresolve = 0;
  if (glink != nullptr && glink->size != 0 && dynamic && relplt != nullptr && relplt->size != 0 &&
      htab->plt_type == PLT_NEW) {
    htab->glink_pltresolve = glink->size;
    glink->size += relplt->size / 3 - 4;
    const uint64_t align = htab->params->ppc476_workaround ? 64 : 16;
    glink->size = (glink->size + align - 1) & ~(align - 1);
    glink->size += PPC32_GLINK_RESOLVE_SIZE;
    if (htab->params->emit_stub_syms > 0 &&
        (!define_glink_symbol(htab, "__glink", htab->glink_pltresolve) ||
         !define_glink_symbol(htab, "__glink_PLTresolve", glink->size - PPC32_GLINK_RESOLVE_SIZE)))
      return false;
  }
  if (!size_glink_unwind(info, htab)) return false;
  if (htab->glink_eh_frame != nullptr && htab->glink_eh_frame->size == 0)
    htab->glink_eh_frame->flags |= KAM_SEC_EXCLUDE;

  // Text relocations.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (ppc32_object_of(f) == nullptr) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      elf_section_record* es = elf_section_of(s);
      if (es == nullptr || es->sreloc == nullptr || es->sreloc->size == 0 || discarded(s)) continue;
      if ((s->output_section->flags & (KAM_SEC_READONLY | KAM_SEC_ALLOC)) ==
          (KAM_SEC_READONLY | KAM_SEC_ALLOC)) {
        info->dt_flags |= elfdt::DF_TEXTREL;
        if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
          info->callbacks->print_map("%pB: dynamic relocation in read-only section `%pA'\n", f, s);
      }
    }
  }

  // Contents of the linker-made sections; the empty ones leave the output.
  bool has_relocs = false;
  for (asection* s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & KAM_SEC_LINKER_CREATED) == 0 || strncmp(s->name, ".rela", 5) != 0) continue;
    // The static .iplt work owns .rela.iplt; the loader applies its
    // IRELATIVE records with the other dynamic relocations.
    if (s == htab->elf.irelplt_section) {
      if (s->size != 0) has_relocs = true;
      continue;
    }
    if (s->size != 0) {
      s->reloc_count = 0;
      if (s != relplt && s != htab->srelplt2) has_relocs = true;
    }
    if (!settle_contents(s, false)) return false;
  }
  if (has_relocs) htab->elf.has_dynamic_relocs = true;
  if (!settle_contents(plt, htab->plt_type != PLT_NEW && !vxworks) ||
      (vxworks && !settle_contents(htab->elf.gotplt_section, false)) ||
      !settle_contents(htab->elf.dynbss_section, true) ||
      !settle_contents(htab->elf.dynrelro_section, false))
    return false;
  // The static indirect-function stubs are written at the end of the
  // link; sizes only grew here.
  if (!settle_contents(glink, false)) return false;
  for (asection* s : {htab->elf.iplt_section, htab->elf.irelplt_section})
    if (s != nullptr && s->size == 0) s->flags |= KAM_SEC_EXCLUDE;

  if (!dynamic) return true;
  if (!vxworks_elf_dynamic_tag_step(obfd, info, has_relocs)) return false;
  if (htab->plt_type == PLT_NEW && glink != nullptr && glink->size != 0) {
    if (!_kam_elf_append_dynamic_tag(info, DT_PPC_GOT, 0)) return false;
    // Tells the loader that the __tls_get_addr stub has its fast path:
    // the loader may then answer with a zero module and the offset from
    // the thread pointer.
    if (htab->params->no_tls_get_addr_opt == 0 && htab->tls_get_addr != nullptr &&
        plt_list(htab->tls_get_addr) != nullptr &&
        !_kam_elf_append_dynamic_tag(info, DT_PPC_OPT, 1))
      return false;
  }
  return true;
}

bool ppc_elf_plt_call_target(kam_link_info* info, elf_link_hash_entry* h, asection* got2,
                             int64_t addend, kam_vma* target) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || h == nullptr ||
      (h->sym_type == STT_GNU_IFUNC && htab->plt_type != PLT_VXWORKS) ||
      !htab->elf.dynamic_sections_made || h->dynsym_index == -1)
    return false;
  const bool pic = kam_link_pic(info);
  const bool secure = htab->plt_type == PLT_NEW;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.offset == NONE) continue;
    if (pic && secure && (ent->sec != got2 || ent->addend != addend)) continue;
    if (secure) {
      if (ent->glink_offset == NONE) return false;
      *target = output_address(htab->glink) + ent->glink_offset;
    } else {
      *target = output_address(htab->elf.plt_section) + ent->plt.offset;
    }
    return true;
  }
  return false;
}

bool ppc_elf_needs_dynamic_reloc(kam_link_info* info, elf_link_hash_entry* h, asection* sec,
                                 bool pc_relative, bool absolute) {
  elf_link_table* t = elf_link_table_of(info);
  if (t == nullptr || !t->dynamic_sections_made || (sec->flags & KAM_SEC_ALLOC) == 0) return false;
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr || es->sreloc == nullptr) return false;
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab != nullptr && vxworks_tls_vars(info, htab, sec)) return false;
  if (kam_link_pic(info)) {
    if (h == nullptr) return !absolute && !pc_relative;
    if (h->dyn_reloc_list == nullptr) return false;
    if (undef_weak_stays_zero(info, h) || weak_undef_stays_local(h)) return false;
    const bool local = _kam_elf_refs_resolve_locally(h, info, true);
    if (pc_relative && local) return false;
    return !(absolute && local);
  }
  return h != nullptr && h->dyn_reloc_list != nullptr && h->dynsym_index != -1;
}

bool ppc_elf_symbolic_dynamic_reloc(kam_link_info* info, elf_link_hash_entry* h) {
  return h != nullptr && h->dynsym_index != -1 && !_kam_elf_refs_resolve_locally(h, info, true);
}

bool ppc_elf_append_dynamic_reloc(kam* obfd, asection* sec, const Elf_Internal_Rela& rela) {
  elf_section_record* es = elf_section_of(sec);
  asection* sreloc = es != nullptr ? es->sreloc : nullptr;
  if (sreloc == nullptr) return false;
  return elf_append_rela_entry(obfd, sreloc, &rela);
}

namespace {

struct finish_walk {
  kam* obfd;
  kam_link_info* info;
  ppc32_link_hash_table* htab;
  bool big;
  bool failed;
};

void put_word(bool big, kam_byte* p, uint32_t v) {
  if (big)
    kam_store_be32(v, p);
  else
    kam_store_le32(v, p);
}

// The value r30 holds in a -fPIC caller with this key.
uint32_t got_pointer(ppc32_link_hash_table* htab, const ppc32_plt_entry* ent) {
  if (ent->addend >= 32768 && ent->sec != nullptr)
    return static_cast<uint32_t>(output_address(ent->sec) + static_cast<uint64_t>(ent->addend));
  elf_link_hash_entry* g = htab->elf.got_symbol;
  if (g == nullptr || !elf_entry_defined(g) || g->base.def_section == nullptr) return 0;
  return static_cast<uint32_t>(g->base.def_value + output_address(g->base.def_section));
}

uint32_t ha16(uint64_t v) { return static_cast<uint32_t>(((v + 0x8000) >> 16) & 0xffff); }

}  // namespace

bool ppc_elf_inline_plt_word(kam_link_info* info, elf_link_hash_entry* h, asection* got2,
                             int64_t addend, kam_vma* value) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || h == nullptr || h->sym_type == STT_GNU_IFUNC ||
      !htab->elf.dynamic_sections_made || h->dynsym_index == -1 ||
      htab->elf.plt_section == nullptr)
    return false;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.offset == NONE || ent->sec != got2 || ent->addend != addend) continue;
    kam_vma v = output_address(htab->elf.plt_section) + (ent->plt.offset & ~uint64_t{1});
    if (kam_link_pic(info)) v -= got_pointer(htab, ent);
    *value = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

namespace {

// The value of _GLOBAL_OFFSET_TABLE_ in the output, 0 when undefined.
uint32_t got_symbol_value(ppc32_link_hash_table* htab) {
  elf_link_hash_entry* g = htab->elf.got_symbol;
  if (g == nullptr || !elf_entry_defined(g) || g->base.def_section == nullptr) return 0;
  return static_cast<uint32_t>(g->base.def_value + output_address(g->base.def_section));
}

// One record of ".rela.plt.unloaded" at INDEX; its symbol numbers are
// written once the output's symbol table is final.
void put_unloaded_reloc(kam* obfd, asection* sec, uint64_t index, uint64_t offset, uint32_t type,
                        int64_t addend) {
  if (sec == nullptr || sec->contents == nullptr || (index + 1) * RELA_SIZE > sec->size) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  Elf_Internal_Rela rela{};
  rela.r_offset = offset;
  rela.r_info = elf32_r_info(0, type);
  rela.r_addend = addend;
  kam_elf32_rela_to_file(obfd, &rela, sec->contents + index * RELA_SIZE);
}

// A VxWorks PLT entry of H at OFF with relocation INDEX: the code that
// jumps through its .got.plt word, the word (first the entry's lazy
// part), the JMP_SLOT record and, in a position-dependent output, the
// unloaded relocations of the entry.
void emit_vxworks_plt(finish_walk* w, elf_link_hash_entry* h, uint64_t off, uint64_t index) {
  ppc32_link_hash_table* htab = w->htab;
  asection* plt = htab->elf.plt_section;
  asection* gotplt = htab->elf.gotplt_section;
  asection* relplt = htab->elf.relplt_section;
  const bool pic = kam_link_pic(w->info);
  const uint64_t g = (index + 3) * 4;
  if (plt->contents == nullptr || off + 32 > plt->size || gotplt == nullptr ||
      gotplt->contents == nullptr || g + 4 > gotplt->size) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  const uint64_t got_word = g + got_symbol_value(htab);
  uint32_t words[8];
  if (pic) {
    words[0] = 0x3d9e0000u | ha16(g);                            // addis r12,r30,g@ha
    words[1] = 0x818c0000u | static_cast<uint32_t>(g & 0xffff);  // lwz r12,g@l(r12)
  } else {
    words[0] = ppc_insn::LIS_R12 | ha16(got_word);                      // lis r12,w@ha
    words[1] = 0x818c0000u | static_cast<uint32_t>(got_word & 0xffff);  // lwz r12,w@l(r12)
  }
  words[2] = ppc_insn::MTCTR_R12;
  words[3] = ppc_insn::BCTR;
  words[4] = 0x39600000u | static_cast<uint32_t>(index & 0xffff);  // li r11,index
  words[5] = ppc_insn::B | (static_cast<uint32_t>(-(off + 20)) & ppc_insn::LI_MASK);
  words[6] = ppc_insn::NOP;
  words[7] = ppc_insn::NOP;
  for (int i = 0; i < 8; i++) put_word(w->big, plt->contents + off + 4 * i, words[i]);
  const kam_vma entry = output_address(plt) + off;
  put_word(w->big, gotplt->contents + g, static_cast<uint32_t>(entry + 16));
  if (!pic) {
    const uint64_t r = 2 + 3 * index;
    put_unloaded_reloc(w->obfd, htab->srelplt2, r, entry + 2, R_PPC_ADDR16_HA,
                       static_cast<int64_t>(g));
    put_unloaded_reloc(w->obfd, htab->srelplt2, r + 1, entry + 6, R_PPC_ADDR16_LO,
                       static_cast<int64_t>(g));
    put_unloaded_reloc(w->obfd, htab->srelplt2, r + 2, output_address(gotplt) + g, R_PPC_ADDR32,
                       static_cast<int64_t>(off + 16));
  }
  Elf_Internal_Rela rela{};
  rela.r_offset = output_address(gotplt) + g;
  rela.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_JMP_SLOT);
  if (relplt->contents != nullptr && (index + 1) * RELA_SIZE <= relplt->size)
    kam_elf32_rela_to_file(w->obfd, &rela, relplt->contents + index * RELA_SIZE);
  else
    _kam_assert_warning(__FILE__, __LINE__);
}

// The .glink call stub of H's PLT entry ENT at OFFSET in .glink: loads
// the entry's word of PLT (through the caller's GOT pointer in a
// position-independent output) and jumps to it.
void ppc_elf_write_glink_stub(finish_walk* w, elf_link_hash_entry* h, const ppc32_plt_entry* ent,
                              asection* plt, uint64_t offset) {
  ppc32_link_hash_table* htab = w->htab;
  asection* glink = htab->glink;
  const bool pic = kam_link_pic(w->info);
  ppc32_glink_stub stub{pic,
                        tls_get_addr_opt_stub(htab, h),
                        htab->params->ppc476_workaround != 0,
                        static_cast<uint32_t>(output_address(plt) + (ent->plt.offset & ~uint64_t{1})),
                        pic ? got_pointer(htab, ent) : 0,
                        glink_stub_size(htab, h)};
  uint32_t words[32];
  const uint32_t n = ppc_elf_glink_stub_words(stub, words, 32);
  if (n == 0 || offset + uint64_t{n} * 4 > glink->size) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  for (uint32_t i = 0; i < n; i++) put_word(w->big, glink->contents + offset + 4 * i, words[i]);
}

bool ppc_elf_emit_global_plt_entry(kam_link_hash_entry* e, void* data) {
  auto* w = static_cast<finish_walk*>(data);
  ppc32_link_hash_table* htab = w->htab;
  if (e->type == link_sym_alias || e->type == link_sym_warning) return true;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->sym_type == STT_GNU_IFUNC || h->dynsym_index == -1) return true;
  asection* plt = htab->elf.plt_section;
  asection* relplt = htab->elf.relplt_section;
  asection* glink = htab->glink;
  const bool secure = htab->plt_type == PLT_NEW;
  bool first = true;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.offset == NONE) continue;
    const uint64_t off = ent->plt.offset & ~uint64_t{1};
    if (first) {
      first = false;
      const uint64_t index = ppc_elf_plt_reloc_index(htab->plt_type, false, off,
                                                     htab->plt_initial_entry_size,
                                                     htab->plt_slot_size);
      if (htab->plt_type == PLT_VXWORKS) {
        emit_vxworks_plt(w, h, off, index);
        continue;
      }
      Elf_Internal_Rela rela{};
      rela.r_offset = output_address(plt) + off;
      rela.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_JMP_SLOT);
      rela.r_addend = 0;
      if (relplt->contents != nullptr && (index + 1) * RELA_SIZE <= relplt->size)
        kam_elf32_rela_to_file(w->obfd, &rela, relplt->contents + index * RELA_SIZE);
      else
        _kam_assert_warning(__FILE__, __LINE__);
      if (secure && plt->contents != nullptr && off + 4 <= plt->size)
        put_word(w->big, plt->contents + off,
                 static_cast<uint32_t>(output_address(glink) + htab->glink_pltresolve + off));
    }
    if (!secure || ent->glink_offset == NONE || glink->contents == nullptr) continue;
    ppc_elf_write_glink_stub(w, h, ent, plt, ent->glink_offset);
  }
  return true;
}

// The first VxWorks PLT entry, which calls the loader's resolver through
// the reserved .got.plt words, and its two unloaded relocations.
void finish_vxworks_plt_head(kam* obfd, kam_link_info* info, ppc32_link_hash_table* htab,
                             bool big) {
  asection* plt = htab->elf.plt_section;
  if (plt == nullptr || plt->size == 0 || discarded(plt)) return;
  if (plt->contents == nullptr || plt->size < 32) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  const bool pic = kam_link_pic(info);
  const uint32_t got = got_symbol_value(htab);
  using namespace ppc_insn;
  const uint32_t pic_words[8] = {
      0x819e0008u,  // lwz r12,8(r30)
      MTCTR_R12,
      0x819e0004u,  // lwz r12,4(r30)
      BCTR,        NOP, NOP, NOP, NOP,
  };
  const uint32_t abs_words[8] = {
      LIS_R12 | ha16(got),
      ADDI_R12_R12 | (got & 0xffff),
      0x800c0008u,  // lwz r0,8(r12)
      0x7c0903a6u,  // mtctr r0
      0x818c0004u,  // lwz r12,4(r12)
      BCTR,
      NOP,
      NOP,
  };
  for (int i = 0; i < 8; i++) put_word(big, plt->contents + 4 * i, pic ? pic_words[i] : abs_words[i]);
  if (pic) return;
  const kam_vma at = output_address(plt);
  put_unloaded_reloc(obfd, htab->srelplt2, 0, at + 2, R_PPC_ADDR16_HA, 0);
  put_unloaded_reloc(obfd, htab->srelplt2, 1, at + 6, R_PPC_ADDR16_LO, 0);
}

}  // namespace

bool ppc_elf_finish_dynamic_plt(kam* obfd, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || !htab->elf.dynamic_sections_made || htab->elf.plt_section == nullptr)
    return true;
  const bool big = obfd->target->data_endian != KAM_ENDIAN_LITTLE;
  finish_walk w{obfd, info, htab, big, false};
  kam_link_walk_symbols(&htab->elf.base, ppc_elf_emit_global_plt_entry, &w);
  if (w.failed) return false;
  asection* glink = htab->glink;
  elf_link_hash_entry* g = htab->elf.got_symbol;
  const uint32_t got_value =
      g != nullptr && elf_entry_defined(g) && g->base.def_section != nullptr
          ? static_cast<uint32_t>(g->base.def_value + output_address(g->base.def_section))
          : 0;
  // The branch table and the lazy-resolution block.
  if (glink != nullptr && glink->contents != nullptr && htab->glink_pltresolve != 0 &&
      glink->size >= htab->glink_pltresolve + PPC32_GLINK_RESOLVE_SIZE) {
    const bool ppc476 = htab->params->ppc476_workaround != 0;
    const uint32_t start = static_cast<uint32_t>(output_address(glink));
    const uint32_t res0 = start + static_cast<uint32_t>(htab->glink_pltresolve);
    const uint64_t block_off = glink->size - PPC32_GLINK_RESOLVE_SIZE;
    const uint32_t block = start + static_cast<uint32_t>(block_off);
    const uint64_t count = (block_off - htab->glink_pltresolve) / 4;
    for (uint64_t i = 0; i < count; i++) {
      const uint32_t at = res0 + static_cast<uint32_t>(4 * i);
      // A branch to the block for each word up to 32 bytes before it.
      const uint32_t word = (!ppc476 && block - at <= 32)
                                ? ppc_insn::NOP
                                : ppc_insn::B | ((block - at) & ppc_insn::LI_MASK);
      put_word(big, glink->contents + htab->glink_pltresolve + 4 * i, word);
    }
    uint32_t words[16];
    ppc_elf_glink_resolve_words(kam_link_pic(info), ppc476, res0, block + 12, got_value, words);
    for (int i = 0; i < 16; i++) put_word(big, glink->contents + block_off + 4 * i, words[i]);
    if (ppc476)
      ppc_elf_glink_476_edit(glink->contents, glink->size, start, res0,
                             htab->params->pagesize_p2, big);
  }
  if (htab->plt_type == PLT_VXWORKS) finish_vxworks_plt_head(obfd, info, htab, big);
  // The GOT header's first word: the address of .dynamic.
  asection* got = htab->plt_type == PLT_VXWORKS ? htab->elf.gotplt_section : htab->elf.got_section;
  asection* dyn = htab->elf.dynamic_section;
  if (got != nullptr && got->contents != nullptr && g != nullptr && g->base.def_section == got &&
      dyn != nullptr && g->base.def_value + 4 <= got->size)
    put_word(big, got->contents + g->base.def_value, static_cast<uint32_t>(output_address(dyn)));
  return true;
}

bool ppc_elf_finish_dynamic_symbol(kam* obfd, kam_link_info* info, kam_link_hash_entry* bh,
                                   Elf_Internal_Sym* sym) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (!h->def_in_regular && h->sym_type != STT_GNU_IFUNC) {
    for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
      if (ent->plt.offset == NONE) continue;
      sym->st_shndx = SHN_UNDEF;
      if (!(h->needs_ptr_equality && h->strong_ref_regular)) sym->st_value = 0;
      break;
    }
  }
  if (h->wants_copy) {
    asection* srel = h->base.def_section == htab->elf.dynrelro_section
                         ? htab->elf.reldynrelro_section
                         : htab->elf.relbss_section;
    if (h->dynsym_index == -1 || srel == nullptr) {
      _kam_assert_warning(__FILE__, __LINE__);
      return true;
    }
    Elf_Internal_Rela rela{};
    rela.r_offset = h->base.def_value + output_address(h->base.def_section);
    rela.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_COPY);
    if (!elf_append_rela_entry(obfd, srel, &rela)) return true;
  }
  return true;
}

namespace {

// The unloaded relocations name _GLOBAL_OFFSET_TABLE_ and
// _PROCEDURE_LINKAGE_TABLE_ by their numbers in the output's symbol
// table, known only once the symbols are written.
void renumber_unloaded_relocs(kam* obfd, ppc32_link_hash_table* htab) {
  asection* sec = htab->srelplt2;
  if (sec == nullptr || sec->contents == nullptr || sec->size == 0) return;
  const elf_link_hash_entry* got = htab->elf.got_symbol;
  const elf_link_hash_entry* plt = htab->elf.plt_symbol;
  if (got == nullptr || got->base.symtab_index < 0 ||
      (sec->size > 2 * RELA_SIZE && (plt == nullptr || plt->base.symtab_index < 0))) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  static constexpr uint32_t kinds[3] = {R_PPC_ADDR16_HA, R_PPC_ADDR16_LO, R_PPC_ADDR32};
  for (uint64_t i = 0; (i + 1) * RELA_SIZE <= sec->size; i++) {
    kam_byte* at = sec->contents + i * RELA_SIZE;
    Elf_Internal_Rela rela;
    kam_elf32_rela_from_file(obfd, at, &rela);
    const uint32_t kind = i < 2 ? kinds[i] : kinds[(i - 2) % 3];
    const elf_link_hash_entry* sym = kind == R_PPC_ADDR32 ? plt : got;
    rela.r_info = elf32_r_info(static_cast<uint64_t>(sym->base.symtab_index), kind);
    kam_elf32_rela_to_file(obfd, &rela, at);
  }
}

}  // namespace

bool ppc_elf_finish_dynamic_sections(kam* obfd, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  asection* dyn = htab->elf.dynamic_section;
  const bool vxworks = htab->plt_type == PLT_VXWORKS;
  if (vxworks) renumber_unloaded_relocs(obfd, htab);
  elf_link_hash_entry* g = htab->elf.got_symbol;
  const uint64_t got_value = g != nullptr && elf_entry_defined(g) && g->base.def_section != nullptr
                                 ? g->base.def_value + output_address(g->base.def_section)
                                 : 0;
  if (htab->elf.dynamic_sections_made && dyn != nullptr && dyn->contents != nullptr) {
    asection* plt = htab->elf.plt_section;
    asection* relplt = htab->elf.relplt_section;
    for (uint64_t off = 0; off + 8 <= dyn->size; off += 8) {
      Elf_Internal_Dyn d;
      kam_elf32_dyn_from_file(obfd, dyn->contents + off, &d);
      switch (d.d_tag) {
        case elfdt::PLTGOT: d.d_un = output_address(vxworks ? htab->elf.gotplt_section : plt); break;
        case elfdt::PLTRELSZ: d.d_un = relplt != nullptr ? relplt->size : 0; break;
        case elfdt::JMPREL: d.d_un = output_address(relplt); break;
        case DT_PPC_GOT: d.d_un = got_value; break;
        case elfdt::TEXTREL:
          // While the loader applies text relocations the text is
          // writable and not executable: a resolver that an IRELATIVE
          // record runs then may sit in such a page.
          if ((htab->flags & PPC32_LOCAL_IFUNC_RESOLVER) != 0)
            link_message(info,
                         "%X%P: text relocations and ZUNT indirect functions will result in a "
                         "segfault at runtime\n");
          else if ((htab->flags & PPC32_MAYBE_LOCAL_IFUNC_RESOLVER) != 0)
            link_message(info,
                         "%P: warning: text relocations and ZUNT indirect functions may result in "
                         "a segfault at runtime\n");
          continue;
        default:
          if (vxworks && vxworks_elf_finish_tls_tag(obfd, &d)) break;
          continue;
      }
      kam_elf32_dyn_to_file(obfd, &d, dyn->contents + off);
    }
  }
  // The GOT header is written at _GLOBAL_OFFSET_TABLE_: it must be ours.
  bool ok = true;
  asection* got = htab->elf.got_section;
  if (got != nullptr && !discarded(got)) {
    asection* gotplt = htab->elf.gotplt_section;
    if (g == nullptr || !elf_entry_defined(g) ||
        (g->base.def_section != got && (gotplt == nullptr || g->base.def_section != gotplt))) {
      _kam_report_error("%s not defined in linker created %pA",
                        g != nullptr ? g->base.root.string : "_GLOBAL_OFFSET_TABLE_",
                        gotplt != nullptr ? gotplt : got);
      kam_set_error(KAM_E_BAD_VALUE);
      ok = false;
    } else if (elf_section_of(got->output_section) != nullptr) {
      elf_section_of(got->output_section)->this_hdr.sh_entsize = 4;
    }
  }
  // The unwind information of .glink: its start, pc-relative to the field.
  asection* eh = htab->glink_eh_frame;
  asection* glink = htab->glink;
  // (The frame editor may have made it smaller since it was filled.)
  const uint64_t eh_written = eh == nullptr ? 0 : eh->rawsize > eh->size ? eh->rawsize : eh->size;
  if (eh != nullptr && eh->size != 0 && eh_written > kGlinkFdeStart + 4 && eh->contents != nullptr &&
      !discarded(eh) && glink != nullptr && glink->output_section != nullptr) {
    const kam_vma field = output_address(eh) + kGlinkFdeStart;
    eh->owner->target->data_store32(static_cast<uint32_t>(output_address(glink) - field),
                                    eh->contents + kGlinkFdeStart);
    if (eh->section_state.info_kind == KAM_SEC_INFO_EH_FRAME) {
      if (!_kam_elf_emit_eh_frame(obfd, info, eh, eh->contents)) return false;
    } else if (!kam_put_section_data(obfd, eh->output_section, eh->contents,
                                     static_cast<file_ptr>(eh->output_offset), eh->size)) {
      return false;
    }
  }
  return ok;
}
