// The PowerPC32 link steps between the relocation scan and the end of the
// link: the scan itself (GOT counts, the marks that choose the PLT
// layout), the PLT layout, the inline-PLT and TLS decisions, the GOT of
// the link with its header between the entries, and the unused
// small-data bases.
#include "objfile/ppc32/ppc_elf_linkage.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_dynamic.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_plt.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/section.h"

namespace {

constexpr flagword GOT_FLAGS = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                               KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED;
constexpr uint32_t BLRL = 0x4e800021;
constexpr uint64_t ELF32_SYM_SIZE = 16;
// A bit of the table's flags: the GOT has its offsets.
constexpr uint32_t PPC32_GOT_SIZED = 0x100;

// Kinds whose symbol gets one GOT word holding its address.
bool is_got_kind(uint32_t t) {
  return t == R_PPC_GOT16 || t == R_PPC_GOT16_LO || t == R_PPC_GOT16_HI || t == R_PPC_GOT16_HA;
}

// The thread-local GOT kinds that get entries of their own: 0 none, 1
// general-dynamic pair, 2 the link's local-dynamic pair, 3 a DTPREL word,
// 4 a TPREL word.
int tls_got_family(uint32_t t) {
  switch (t) {
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSGD16_HI:
    case R_PPC_GOT_TLSGD16_HA: return 1;
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TLSLD16_HI:
    case R_PPC_GOT_TLSLD16_HA: return 2;
    case R_PPC_GOT_DTPREL16:
    case R_PPC_GOT_DTPREL16_LO:
    case R_PPC_GOT_DTPREL16_HI:
    case R_PPC_GOT_DTPREL16_HA: return 3;
    case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO:
    case R_PPC_GOT_TPREL16_HI:
    case R_PPC_GOT_TPREL16_HA: return 4;
    default: return 0;
  }
}

bool is_branch_kind(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR24:
    case R_PPC_ADDR14:
    case R_PPC_ADDR14_BRTAKEN:
    case R_PPC_ADDR14_BRNTAKEN:
    case R_PPC_REL24:
    case R_PPC_REL14:
    case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN:
    case R_PPC_PLTREL24:
    case R_PPC_LOCAL24PC:
    case R_PPC_VLE_REL24: return true;
    default: return false;
  }
}

bool is_plt16_kind(uint32_t t) {
  return t == R_PPC_PLT16_LO || t == R_PPC_PLT16_HI || t == R_PPC_PLT16_HA;
}

// The kinds of an inline PLT call sequence, and the PLT words of data.
bool is_inline_plt_kind(uint32_t t) {
  return is_plt16_kind(t) || t == R_PPC_PLT32 || t == R_PPC_PLTREL32 || t == R_PPC_PLTSEQ ||
         t == R_PPC_PLTCALL;
}

bool is_rel16_kind(uint32_t t) {
  return t == R_PPC_REL16 || t == R_PPC_REL16_LO || t == R_PPC_REL16_HI || t == R_PPC_REL16_HA ||
         t == R_PPC_REL16DX_HA;
}

// Makes .got in ABFD, with _GLOBAL_OFFSET_TABLE_ in it, the first time a
// link needs it.
bool make_got(ppc32_link_hash_table* htab, kam* abfd, kam_link_info* info) {
  if (htab->elf.got_section != nullptr) return true;
  // VxWorks: the generic .got, and .got.plt with _GLOBAL_OFFSET_TABLE_ at
  // its three reserved words.
  if (htab->plt_type == PLT_VXWORKS)
    return _kam_elf_make_got_sections(elf_link_choose_dynamic_owner(abfd, info), info);
  // Until the PLT layout is known .got may hold the blrl of bss-plt code.
  asection* got = kam_create_section_with_flags(abfd, ".got", GOT_FLAGS | KAM_SEC_CODE);
  if (got == nullptr) return false;
  got->alignment_power = 2;
  htab->elf.got_section = got;
  kam_link_hash_entry* e =
      kam_link_symbol_find(&htab->elf.base, "_GLOBAL_OFFSET_TABLE_", true, false, true);
  if (e == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->def_in_regular && !e->linker_defined) {
    // An object defines it: its own table, not ours.
    htab->elf.got_symbol = h;
    return true;
  }
  e->type = link_sym_defined;
  e->def_section = got;
  e->def_value = 0;  // placed when the GOT is sized
  e->linker_defined = 1;
  h->def_in_regular = 1;
  h->sym_type = STT_OBJECT;
  h->sym_other = static_cast<uint8_t>((h->sym_other & ~3u) | STV_HIDDEN);
  htab->elf.got_symbol = h;
  return true;
}

bool is_sda_kind(uint32_t t) {
  return t == R_PPC_SDAREL16 || t == R_PPC_EMB_SDA2REL || t == R_PPC_EMB_SDA21 ||
         t == R_PPC_EMB_SDAI16 || t == R_PPC_EMB_SDA2I16 ||
         t == R_PPC_EMB_RELSDA || t == R_PPC_VLE_SDA21 || t == R_PPC_VLE_SDA21_LO ||
         (t >= R_PPC_VLE_SDAREL_LO16A && t <= R_PPC_VLE_SDAREL_HA16D);
}

// Makes the small-data section of AREA in ABFD and defines the area's base
// symbol 0x8000 bytes into the first section of that name in ABFD, so
// that signed 16-bit offsets from it reach the first 64 KiB of the area.
// A base symbol that an object defines stays.
bool ppc_elf_make_sda_section(ppc32_link_hash_table* htab, kam* abfd, flagword extra, int area) {
  ppc32_small_data_area& a = htab->sdata[area];
  if (a.sym_sec != nullptr) return true;
  a.sym_sec = kam_create_section_with_flags(abfd, a.name, extra | ELF_DYNAMIC_SECTION_FLAGS);
  if (a.sym_sec == nullptr) return false;
  asection* first = kam_find_section(abfd, a.name);
  kam_link_hash_entry* e = kam_link_symbol_find(&htab->elf.base, a.sym_name, true, false, true);
  if (first == nullptr || e == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(e);
  a.sym = h;
  if (elf_entry_defined(h) && !e->linker_defined) return true;
  e->type = link_sym_defined;
  e->def_section = first;
  e->def_value = 0x8000;
  e->linker_defined = 1;
  h->def_in_regular = 1;
  h->sym_type = STT_OBJECT;
  h->sym_other = static_cast<uint8_t>((h->sym_other & ~3u) | STV_HIDDEN);
  return true;
}

bool make_sda_sections(ppc32_link_hash_table* htab, kam* abfd) {
  return ppc_elf_make_sda_section(htab, abfd, 0, 0) && ppc_elf_make_sda_section(htab, abfd, KAM_SEC_READONLY, 1);
}

// The PLT entry list of a symbol lives in its PLT word.
ppc32_plt_entry* plt_list(elf_link_hash_entry* h) {
  return reinterpret_cast<ppc32_plt_entry*>(static_cast<uintptr_t>(h->plt_slot.offset));
}

// Makes .iplt, .rela.iplt and .glink in ABFD the first time an indirect
// function is referenced, and the .eh_frame that describes .glink unless
// the link makes no unwind information of its own.
bool ppc_elf_make_linkage_sections(ppc32_link_hash_table* htab, kam_link_info* info, kam* abfd) {
  if (htab->glink != nullptr) return true;
  asection* iplt =
      kam_create_section_with_flags(abfd, ".iplt", KAM_SEC_ALLOC | KAM_SEC_LINKER_CREATED);
  asection* rela = kam_create_section_with_flags(abfd, ".rela.iplt",
                                                 ELF_DYNAMIC_SECTION_FLAGS | KAM_SEC_READONLY);
  asection* glink = kam_create_section_with_flags(
      abfd, ".glink", ELF_DYNAMIC_SECTION_FLAGS | KAM_SEC_READONLY | KAM_SEC_CODE);
  if (iplt == nullptr || rela == nullptr || glink == nullptr) return false;
  iplt->alignment_power = 4;
  rela->alignment_power = 2;
  const int32_t align = htab->params->plt_stub_align;
  glink->alignment_power = static_cast<uint32_t>(align > 4 ? align : 4);
  htab->elf.iplt_section = iplt;
  htab->elf.irelplt_section = rela;
  htab->glink = glink;
  if (!info->no_generated_unwind_info && !kam_link_relocatable(info)) {
    asection* eh = kam_create_section_with_flags(abfd, ".eh_frame",
                                                 ELF_DYNAMIC_SECTION_FLAGS | KAM_SEC_READONLY);
    if (eh == nullptr) return false;
    eh->alignment_power = 2;
    htab->glink_eh_frame = eh;
  }
  return true;
}

}  // namespace

bool ppc_elf_add_plt_reference(kam* abfd, elf_link_hash_entry* h, asection* got2, int64_t addend,
                               bool needs_plt) {
  for (ppc32_plt_entry* e = plt_list(h); e != nullptr; e = e->next) {
    if (e->sec == got2 && e->addend == addend) {
      e->plt.refcount++;
      if (needs_plt) h->wants_plt = 1;
      return true;
    }
  }
  auto* e = static_cast<ppc32_plt_entry*>(kam_obj_alloc_zeroed(abfd, sizeof(ppc32_plt_entry)));
  if (e == nullptr) return false;
  e->next = plt_list(h);
  e->sec = got2;
  e->addend = addend;
  e->plt.refcount = 1;
  e->glink_offset = UINT64_MAX;
  h->plt_slot.offset = reinterpret_cast<uintptr_t>(e);
  if (needs_plt) h->wants_plt = 1;
  return true;
}

namespace {

// The list of small-data pointer words of global H, or of the local
// symbol of REL in ABFD (the object's list heads made on first use).
ppc32_sda_pointer** sda_pointer_list(kam* abfd, elf_link_hash_entry* h,
                                     const Elf_Internal_Rela* rel, bool make) {
  if (h != nullptr) return &ppc32_entry_of(link_entry_of(h))->sda_pointers;
  ppc32_object_data* obj = ppc32_object_of(abfd);
  const uint64_t r_symndx = elf32_r_sym(rel->r_info);
  if (obj == nullptr || r_symndx >= obj->elf.symtab_hdr.sh_info) return nullptr;
  if (obj->local_sda_pointers == nullptr) {
    if (!make) return nullptr;
    obj->local_sda_pointers = static_cast<ppc32_sda_pointer**>(
        kam_obj_alloc_zeroed(abfd, obj->elf.symtab_hdr.sh_info * sizeof(ppc32_sda_pointer*)));
    if (obj->local_sda_pointers == nullptr) return nullptr;
  }
  return &obj->local_sda_pointers[r_symndx];
}

}  // namespace

bool ppc_elf_add_sda_pointer_entry(kam* abfd, ppc32_small_data_area* area,
                                   elf_link_hash_entry* h, const Elf_Internal_Rela* rel) {
  if (area == nullptr || area->sym_sec == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return true;
  }
  ppc32_sda_pointer** list = sda_pointer_list(abfd, h, rel, true);
  if (list == nullptr) return false;
  for (ppc32_sda_pointer* p = *list; p != nullptr; p = p->next)
    if (p->area == area && p->addend == rel->r_addend) return true;
  auto* p = static_cast<ppc32_sda_pointer*>(kam_obj_alloc_zeroed(abfd, sizeof(ppc32_sda_pointer)));
  if (p == nullptr) return false;
  p->next = *list;
  p->addend = rel->r_addend;
  p->area = area;
  asection* s = area->sym_sec;
  if (s->alignment_power < 2) s->alignment_power = 2;
  p->offset = s->size;
  s->size += 4;
  *list = p;
  return true;
}

bool ppc_elf_sda_pointer_entry_value(kam* abfd, const ppc32_small_data_area* area,
                                     elf_link_hash_entry* h, kam_vma value,
                                     const Elf_Internal_Rela* rel, kam_vma* result) {
  ppc32_sda_pointer** list = sda_pointer_list(abfd, h, rel, false);
  ppc32_sda_pointer* p = list != nullptr ? *list : nullptr;
  while (p != nullptr && (p->area != area || p->addend != rel->r_addend)) p = p->next;
  asection* s = area->sym_sec;
  elf_link_hash_entry* base = area->sym;
  if (p == nullptr || s == nullptr || s->output_section == nullptr || s->contents == nullptr ||
      (p->offset & ~uint64_t{1}) + 4 > s->size || base == nullptr || !elf_entry_defined(base) ||
      base->base.def_section == nullptr || base->base.def_section->output_section == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  const uint64_t off = p->offset & ~uint64_t{1};
  if ((p->offset & 1) == 0) {
    const uint32_t word = static_cast<uint32_t>(value + static_cast<kam_vma>(p->addend));
    if (s->owner->target->data_endian == KAM_ENDIAN_LITTLE)
      kam_store_le32(word, s->contents + off);
    else
      kam_store_be32(word, s->contents + off);
    p->offset |= 1;
  }
  const kam_vma base_value = base->base.def_value + base->base.def_section->output_offset +
                             base->base.def_section->output_section->vma;
  *result = s->output_section->vma + s->output_offset + off - base_value;
  return true;
}

namespace {

// One more reference of H's PLT entry (keyed by no .got2: calls from
// position-dependent code share it).
bool add_plt_reference(kam* abfd, elf_link_hash_entry* h) {
  return ppc_elf_add_plt_reference(abfd, h, nullptr, 0, true);
}

// Counts a relocation of SEC that may become a dynamic relocation: for a
// local symbol (H null) the record is reserved at once in SEC's dynamic
// relocation section; a global symbol's counts wait for the sizing of the
// dynamic sections, which knows whether it binds at load time.
bool note_dynamic_reloc(kam_link_info* info, kam* abfd, asection* sec, elf_link_hash_entry* h,
                        bool pc_relative) {
  if ((sec->flags & KAM_SEC_ALLOC) == 0) return true;
  kam* dynobj = elf_link_choose_dynamic_owner(abfd, info);
  asection* sreloc = _kam_elf_dynreloc_section_for(sec, dynobj, 2, dynobj, true);
  if (sreloc == nullptr) return false;
  if (h == nullptr) {
    sreloc->size += 12;
    return true;
  }
  elf_dyn_reloc_count* p = h->dyn_reloc_list;
  if (p == nullptr || p->section != sec) {
    p = static_cast<elf_dyn_reloc_count*>(kam_obj_alloc_zeroed(dynobj, sizeof *p));
    if (p == nullptr) return false;
    p->next = h->dyn_reloc_list;
    p->section = sec;
    h->dyn_reloc_list = p;
  }
  p->count++;
  if (pc_relative) p->pc_count++;
  return true;
}

bool is_call_kind(uint32_t t) {
  return t == R_PPC_REL24 || t == R_PPC_REL14 || t == R_PPC_REL14_BRTAKEN ||
         t == R_PPC_REL14_BRNTAKEN || t == R_PPC_PLTREL24;
}

bool is_address_kind(uint32_t t) {
  return t == R_PPC_ADDR32 || t == R_PPC_UADDR32 || t == R_PPC_ADDR16 || t == R_PPC_ADDR16_LO ||
         t == R_PPC_ADDR16_HI || t == R_PPC_ADDR16_HA || t == R_PPC_UADDR16 || t == R_PPC_REL32;
}

// What a relocation of a link with dynamic sections asks of them: PLT
// entries for calls that may bind at load time, dynamic relocations for
// addresses that only load time knows.
bool scan_dynamic(ppc32_link_hash_table* htab, kam_link_info* info, kam* abfd, asection* sec,
                  const Elf_Internal_Rela& rel, uint32_t r_type, elf_link_hash_entry* h,
                  asection* got2) {
  const bool pic = kam_link_pic(info);
  // The VxWorks loader relocates its thread-local variables' section
  // itself.
  if (pic && htab->plt_type == PLT_VXWORKS && strcmp(sec->name, ".tls_vars") == 0) return true;
  // Thread-local words and fields: the loader knows a shared library's
  // module and block, and the variables of other modules.
  const bool tls_data = is_tls_data_kind(r_type);
  if (h == nullptr) {
    if ((pic && (r_type == R_PPC_ADDR32 || r_type == R_PPC_UADDR32)) ||
        (tls_data && kam_link_dll(info)))
      return note_dynamic_reloc(info, abfd, sec, nullptr, false);
    return true;
  }
  if (tls_data) {
    if (kam_link_dll(info) || !h->def_in_regular)
      return note_dynamic_reloc(info, abfd, sec, h, false);
    return true;
  }
  if (h == htab->elf.got_symbol || h->sym_type == STT_GNU_IFUNC) return true;
  // VxWorks has no indirect functions and so no .glink.
  const bool vxworks = htab->plt_type == PLT_VXWORKS;
  ppc32_link_hash_entry* eh = ppc32_entry_of(link_entry_of(h));
  if (is_call_kind(r_type)) {
    if (r_type == R_PPC_PLTREL24 || !pic) {
      const bool keyed = pic && r_type == R_PPC_PLTREL24 && rel.r_addend >= 32768;
      if ((!vxworks && !ppc_elf_make_linkage_sections(htab, info, abfd)) ||
          !ppc_elf_add_plt_reference(abfd, h, keyed ? got2 : nullptr, keyed ? rel.r_addend : 0,
                                     true))
        return false;
      return true;
    }
    return note_dynamic_reloc(info, abfd, sec, h, true);
  }
  if (!is_address_kind(r_type)) return true;
  if (r_type == R_PPC_ADDR16_LO) eh->marks().flags |= PPC32_HAS_ADDR16_LO;
  if (r_type == R_PPC_ADDR16_HA) eh->marks().flags |= PPC32_HAS_ADDR16_HA;
  if (!pic) {
    // Taking a function's address in position-dependent code: the
    // function may have to live at its PLT stub.
    if ((!vxworks && !ppc_elf_make_linkage_sections(htab, info, abfd)) ||
        !ppc_elf_add_plt_reference(abfd, h, nullptr, 0, false))
      return false;
    h->ref_not_via_got = 1;
    h->needs_ptr_equality = 1;
    if (h->def_in_regular) return true;
  }
  return note_dynamic_reloc(info, abfd, sec, h, r_type == R_PPC_REL32);
}

// The local GOT array of ABFD (one signed word per local symbol: a count
// while scanning, an offset or -1 after sizing), made on first use.
int64_t* local_got_of(kam* abfd) {
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if (obj == nullptr) return nullptr;
  if (obj->elf.local_got == nullptr) {
    const uint64_t n = obj->elf.symtab_hdr.sh_info;
    if (n == 0 || n > (uint64_t{1} << 40)) return nullptr;
    obj->elf.local_got = kam_obj_alloc_zeroed(abfd, n * sizeof(int64_t));
  }
  return static_cast<int64_t*>(obj->elf.local_got);
}

// The local thread-local GOT words of ABFD (three per local symbol),
// made on first use.
int64_t* local_tls_got_of(kam* abfd) {
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if (obj == nullptr) return nullptr;
  if (obj->local_tls_got == nullptr) {
    const uint64_t n = obj->elf.symtab_hdr.sh_info;
    if (n == 0 || n > (uint64_t{1} << 40)) return nullptr;
    obj->local_tls_got =
        static_cast<int64_t*>(kam_obj_alloc_zeroed(abfd, 3 * n * sizeof(int64_t)));
  }
  return obj->local_tls_got;
}

// The TLS mask of global H, or of local symbol R_SYMNDX of ABFD (the
// object's mask bytes made on first use).
uint8_t* tls_mask_of(kam* abfd, elf_link_hash_entry* h, uint64_t r_symndx) {
  if (h != nullptr) return &ppc32_entry_of(link_entry_of(h))->marks().tls_mask;
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if (obj == nullptr || r_symndx >= obj->elf.symtab_hdr.sh_info) return nullptr;
  if (obj->local_tls_mask == nullptr) {
    obj->local_tls_mask =
        static_cast<uint8_t*>(kam_obj_alloc_zeroed(abfd, obj->elf.symtab_hdr.sh_info));
    if (obj->local_tls_mask == nullptr) return nullptr;
  }
  return &obj->local_tls_mask[r_symndx];
}

}  // namespace

bool ppc_elf_scan_relocs(kam* abfd, kam_link_info* info, asection* sec,
                          const Elf_Internal_Rela* relocs) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if (htab == nullptr || obj == nullptr || kam_link_relocatable(info)) return true;
  // Scanned through the object's vector or by the emulation: once only.
  obj->relocs_scanned = 1;
  const elf_object_record& ir = obj->elf;
  const uint64_t local_count = ir.bad_symtab ? 0 : ir.symtab_hdr.sh_info;
  const uint64_t symbol_count = ir.symtab_hdr.sh_size / ELF32_SYM_SIZE;
  uint32_t prev_type = R_PPC_NONE;
  // Under whatever version a shared library defines it.
  kam_link_hash_entry* tga_entry =
      kam_link_symbol_find(&htab->elf.base, "__tls_get_addr", false, false, true);
  elf_link_hash_entry* tls_get_addr =
      tga_entry != nullptr ? elf_follow_links(elf_entry_of(tga_entry)) : nullptr;
  for (uint64_t k = 0; k < sec->reloc_count; k++) {
    const Elf_Internal_Rela& rel = relocs[k];
    const uint32_t r_type = static_cast<uint32_t>(elf32_r_type(rel.r_info));
    const uint64_t r_symndx = elf32_r_sym(rel.r_info);
    if (r_symndx >= symbol_count && r_symndx != 0) {
      _kam_report_error("%pB: bad symbol index: %lu", abfd, static_cast<unsigned long>(r_symndx));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    elf_link_hash_entry* h = nullptr;
    if (r_symndx >= local_count) {
      if (ir.sym_hashes == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      h = elf_follow_links(elf_entry_of(ir.sym_hashes[r_symndx - local_count]));
    }
    if (is_rel16_kind(r_type)) obj->has_rel16 = 1;
    // A call of __tls_get_addr that no R_PPC_TLSGD or R_PPC_TLSLD marker
    // ties to its argument set-up: the TLS optimisation has to find the
    // set-up in the relocation before the call.
    if (h != nullptr && h == tls_get_addr && is_branch_kind(r_type) &&
        htab->plt_type != PLT_VXWORKS &&
        (k == 0 || (prev_type != R_PPC_TLSGD && prev_type != R_PPC_TLSLD)))
      ppc32_set_section_bit(sec, PPC32_SEC_NOMARK_TLS_GET_ADDR, true);
    prev_type = r_type;
    // Every reference to an indirect function goes through its PLT slot.
    if (h != nullptr && h->sym_type == STT_GNU_IFUNC && htab->plt_type != PLT_VXWORKS &&
        r_type != R_PPC_NONE &&
        r_type != R_PPC_TLS && r_type != R_PPC_TLSGD && r_type != R_PPC_TLSLD) {
      if (!ppc_elf_make_linkage_sections(htab, info, abfd) || !add_plt_reference(abfd, h)) return false;
    }
    if (r_type == R_PPC_PLTREL24 && h != nullptr) obj->makes_plt_call = 1;
    // Inline PLT sequences load the function's address from its PLT word
    // and call it through the count register; the mark keeps the word
    // unless the call can become a direct branch.
    if (is_inline_plt_kind(r_type)) {
      if (r_type == R_PPC_PLTCALL) ppc32_set_section_bit(sec, PPC32_SEC_HAS_PLTCALL, true);
      if (r_symndx != 0) {
        uint8_t* mask = tls_mask_of(abfd, h, r_symndx);
        if (mask == nullptr) return false;
        *mask |= PLT_MASK_KEEP;
      }
      if (h != nullptr && h->sym_type != STT_GNU_IFUNC && htab->elf.dynamic_sections_made) {
        const bool keyed = kam_link_pic(info) && is_plt16_kind(r_type) && rel.r_addend >= 32768;
        if ((htab->plt_type != PLT_VXWORKS && !ppc_elf_make_linkage_sections(htab, info, abfd)) ||
            !ppc_elf_add_plt_reference(abfd, h, keyed ? kam_find_section(abfd, ".got2") : nullptr,
                                       keyed ? rel.r_addend : 0, true))
          return false;
      }
    }
    if (htab->elf.dynamic_sections_made &&
        !scan_dynamic(htab, info, abfd, sec, rel, r_type, h, kam_find_section(abfd, ".got2")))
      return false;
    // The TLS optimisation looks at the sections with thread-local
    // sequences; the markers of __tls_get_addr calls note the variable.
    if (tls_got_family(r_type) != 0 || r_type == R_PPC_TPREL16_HI || r_type == R_PPC_TPREL16_HA)
      ppc32_set_section_bit(sec, PPC32_SEC_HAS_TLS_RELOC, true);
    if ((r_type == R_PPC_TLSGD || r_type == R_PPC_TLSLD) && r_symndx != 0) {
      uint8_t* mask = tls_mask_of(abfd, h, r_symndx);
      if (mask == nullptr) return false;
      *mask |= TLS_MASK_ANY | TLS_MASK_MARKED;
    }
    // Initial-exec and local-exec accesses in a shared library need its
    // block in the static TLS area.
    if (kam_link_dll(info) &&
        (tls_got_family(r_type) == 4 || r_type == R_PPC_TPREL16 || r_type == R_PPC_TPREL16_LO ||
         r_type == R_PPC_TPREL16_HI || r_type == R_PPC_TPREL16_HA || r_type == R_PPC_TPREL32))
      info->dt_flags |= elfdt::DF_STATIC_TLS;
    if (is_sda_kind(r_type) ||
        (h != nullptr && (strcmp(h->base.root.string, "_SDA_BASE_") == 0 ||
                          strcmp(h->base.root.string, "_SDA2_BASE_") == 0))) {
      if (!make_sda_sections(htab, abfd)) return false;
    }
    const bool names_got =
        h != nullptr && strcmp(h->base.root.string, "_GLOBAL_OFFSET_TABLE_") == 0;
    // Old-style PIC code finds the GOT with "bl _GLOBAL_OFFSET_TABLE_@local-4",
    // a call of the blrl that only the bss-plt GOT header has.
    if (names_got && htab->plt_type == PLT_UNSET &&
        (r_type == R_PPC_LOCAL24PC || r_type == R_PPC_REL24 || r_type == R_PPC_REL14 ||
         r_type == R_PPC_REL14_BRTAKEN || r_type == R_PPC_REL14_BRNTAKEN)) {
      htab->plt_type = PLT_OLD;
      htab->old_bfd = abfd;
    }
    // The second small-data area is addressed from r2, which a shared
    // library does not own; the pointer words hold absolute addresses,
    // which a position-independent output cannot.
    if ((kam_link_dll(info) && r_type == R_PPC_EMB_SDA2REL) ||
        (kam_link_pic(info) && (r_type == R_PPC_EMB_SDAI16 || r_type == R_PPC_EMB_SDA2I16))) {
      _kam_report_error("%pB: relocation %s cannot be used when making a shared object", abfd,
                        ppc_elf_howto_of(r_type)->display_name);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    // The small-data bases that SDAREL fields and pointer words are
    // relative to are used.
    if (r_type == R_PPC_SDAREL16 || r_type == R_PPC_EMB_SDA2REL || r_type == R_PPC_EMB_SDAI16 ||
        r_type == R_PPC_EMB_SDA2I16) {
      const int area = r_type == R_PPC_SDAREL16 || r_type == R_PPC_EMB_SDAI16 ? 0 : 1;
      elf_link_hash_entry* base = htab->sdata[area].sym;
      if (base != nullptr) base->ref_regular = 1;
      if ((r_type == R_PPC_EMB_SDAI16 || r_type == R_PPC_EMB_SDA2I16) &&
          !ppc_elf_add_sda_pointer_entry(abfd, &htab->sdata[area], h, &rel))
        return false;
    }
    // A variable reached from the small-data base must stay in this
    // module's small-data area: no copy elsewhere, no GOT indirection.
    if (h != nullptr && is_sda_kind(r_type)) {
      ppc32_entry_of(link_entry_of(h))->marks().flags |= PPC32_HAS_SDA_REFS;
      h->ref_not_via_got = 1;
    }
    const int tls_family = tls_got_family(r_type);
    if (!is_got_kind(r_type) && !names_got && tls_family == 0) continue;
    if (!make_got(htab, abfd, info)) return false;
    // Thread-local GOT references: the mask says which entries the
    // symbol needs, the count how many references use them.
    if (tls_family != 0 && r_symndx != 0) {
      static constexpr uint8_t bits[5] = {0, TLS_MASK_GD, TLS_MASK_LOCAL_DYN, TLS_MASK_DTPREL,
                                          TLS_MASK_TPREL};
      uint8_t* mask = tls_mask_of(abfd, h, r_symndx);
      if (mask == nullptr) return false;
      *mask |= TLS_MASK_ANY | bits[tls_family];
    }
    if (!is_got_kind(r_type) && tls_family == 0) continue;
    if (h != nullptr) {
      h->got_slot.refcount++;
    } else if (r_symndx != 0) {
      int64_t* local_got = local_got_of(abfd);
      if (local_got == nullptr) return false;
      local_got[r_symndx]++;
    }
  }
  return true;
}

bool ppc_elf_scan_input_once(kam* abfd, kam_link_info* info) {
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if (obj == nullptr || obj->relocs_scanned || (abfd->file_flags & KAM_FILE_DYNAMIC) != 0)
    return true;
  obj->relocs_scanned = 1;
  return _kam_elf_prescan_relocs(abfd, info);
}

namespace {

// The global symbol of relocation REL of ABFD, followed through indirect
// and warning entries; NULL for a local symbol or none.
elf_link_hash_entry* global_of(const elf_object_record& ir, uint64_t local_count,
                               uint64_t symbol_count, const Elf_Internal_Rela& rel) {
  const uint64_t r_symndx = elf32_r_sym(rel.r_info);
  if (r_symndx < local_count || r_symndx >= symbol_count || ir.sym_hashes == nullptr)
    return nullptr;
  return elf_follow_links(elf_entry_of(ir.sym_hashes[r_symndx - local_count]));
}

// A position-independent output whose code calls an imported _mcount:
// -pg code of that kind calls it with the GOT pointer of the secure-plt
// ABI not set up, which only the bss-plt .plt accepts.
bool profiling_needs_bss_plt(ppc32_link_hash_table* htab, kam_link_info* info) {
  if (!kam_link_pic(info) || !htab->elf.dynamic_sections_made) return false;
  kam_link_hash_entry* e = kam_link_symbol_find(&htab->elf.base, "_mcount", false, false, true);
  if (e == nullptr) return false;
  elf_link_hash_entry* h = elf_follow_links(elf_entry_of(e));
  if (h == nullptr || !h->ref_regular) return false;
  if (h->sym_type != STT_FUNC && !h->wants_plt) return false;
  if (_kam_elf_refs_resolve_locally(h, info, true)) return false;
  return !(h->base.type == link_sym_weak_undefined && !h->base.linker_defined &&
           (elf_entry_visibility(h) != STV_DEFAULT || info->dynamic_undefined_weak == 0));
}

}  // namespace

int select_plt_layout(kam*, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return 0;
  const int32_t request = htab->params->plt_style;
  if (htab->plt_type == PLT_UNSET) {
    ppc32_plt_kind kind = request == PLT_OLD ? PLT_OLD : request == PLT_NEW ? PLT_NEW : PLT_OLD;
    if (request != PLT_OLD && profiling_needs_bss_plt(htab, info)) {
      htab->plt_type = PLT_OLD;
    } else if (request != PLT_OLD) {
      for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
        ppc32_object_data* obj = ppc32_object_of(f);
        if (obj == nullptr) continue;
        if (obj->has_rel16) {
          kind = PLT_NEW;
        } else if (obj->makes_plt_call) {
          kind = PLT_OLD;
          htab->old_bfd = f;
          break;
        }
      }
    }
    if (htab->plt_type == PLT_UNSET) htab->plt_type = kind;
  }
  if (htab->plt_type == PLT_OLD) {
    if (!info->rwx_warning_set) info->no_warn_rwx_segments = 1;
    if (request == PLT_NEW || (request == PLT_UNSET && !info->no_warn_rwx_segments)) {
      if (htab->old_bfd != nullptr)
        _kam_report_error("bss-plt forced due to %pB", htab->old_bfd);
      else
        _kam_report_error("bss-plt forced by profiling");
    }
  }
  if (htab->plt_type == PLT_NEW) {
    if (htab->elf.plt_section != nullptr &&
        !kam_assign_section_flags(htab->elf.plt_section, GOT_FLAGS))
      return -1;
    if (htab->elf.got_section != nullptr &&
        !kam_assign_section_flags(htab->elf.got_section, GOT_FLAGS))
      return -1;
    return 1;
  }
  if (htab->glink != nullptr) htab->glink->alignment_power = 0;
  // The bss-plt .plt is code the run-time loader writes, and the GOT
  // header holds the blrl that old-style PIC code calls.
  if (htab->plt_type == PLT_OLD) {
    if (htab->elf.plt_section != nullptr &&
        !kam_assign_section_flags(htab->elf.plt_section,
                                  KAM_SEC_ALLOC | KAM_SEC_CODE | KAM_SEC_LINKER_CREATED))
      return -1;
    if (htab->elf.got_section != nullptr &&
        !kam_assign_section_flags(htab->elf.got_section, GOT_FLAGS | KAM_SEC_CODE))
      return -1;
  }
  return 0;
}

bool ppc_elf_mark_inline_plt(kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (asection* o = info->output->sections; o != nullptr; o = o->next) {
    if ((o->flags & (KAM_SEC_ALLOC | KAM_SEC_CODE)) != (KAM_SEC_ALLOC | KAM_SEC_CODE)) continue;
    if (o->vma < low) low = o->vma;
    if (o->vma + o->size > high) high = o->vma + o->size;
  }
  // Inline PLT sequences without a PLT entry become direct calls when
  // relocated; within this span every call reaches its target.
  if (high <= low || high - low <= 0x1dfffff) {
    htab->flags |= PPC32_CAN_CONVERT_ALL_INLINE_PLT;
    return true;
  }
  // Otherwise only the calls whose target is within reach of the call.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    ppc32_object_data* obj = ppc32_object_of(f);
    if (obj == nullptr || (f->file_flags & KAM_FILE_DYNAMIC) != 0) continue;
    const elf_object_record& ir = obj->elf;
    const uint64_t local_count = ir.bad_symtab ? 0 : ir.symtab_hdr.sh_info;
    const uint64_t symbol_count = ir.symtab_hdr.sh_size / ELF32_SYM_SIZE;
    for (asection* sec = f->sections; sec != nullptr; sec = sec->next) {
      if (!ppc32_section_bit_of(sec, PPC32_SEC_HAS_PLTCALL) || sec->reloc_count == 0 ||
          sec->output_section == nullptr || kam_is_abs_section(sec->output_section))
        continue;
      Elf_Internal_Rela* relocs =
          _kam_elf_load_relocs_with_info(f, info, sec, nullptr, nullptr, info->keep_memory);
      if (relocs == nullptr) return false;
      const kam_vma from = sec->output_section->vma + sec->output_offset;
      for (uint64_t k = 0; k < sec->reloc_count; k++) {
        const Elf_Internal_Rela& rel = relocs[k];
        if (elf32_r_type(rel.r_info) != R_PPC_PLTCALL) continue;
        const uint64_t r_symndx = elf32_r_sym(rel.r_info);
        if (r_symndx == 0 || r_symndx >= symbol_count) continue;
        asection* tsec = nullptr;
        kam_vma value = 0;
        uint8_t* mask = nullptr;
        if (r_symndx < local_count) {
          if (obj->relax_local_syms == nullptr) {
            auto* buf = static_cast<Elf_Internal_Sym*>(
                kam_obj_alloc(f, local_count * sizeof(Elf_Internal_Sym)));
            if (buf == nullptr || kam_elf_get_elf_syms(f, &obj->elf.symtab_hdr, local_count, 0,
                                                       buf, nullptr, nullptr) == nullptr) {
              _kam_elf_free_relocs(sec, relocs);
              return false;
            }
            obj->relax_local_syms = buf;
          }
          const Elf_Internal_Sym& sym = obj->relax_local_syms[r_symndx];
          tsec = sym.st_shndx == SHN_ABS ? kam_abs_section()
                                         : kam_elf_section_by_index(f, sym.st_shndx);
          value = sym.st_value;
          mask = tls_mask_of(f, nullptr, r_symndx);
        } else {
          elf_link_hash_entry* h = global_of(ir, local_count, symbol_count, rel);
          if (h == nullptr || !elf_entry_defined(h)) continue;
          tsec = h->base.def_section;
          value = h->base.def_value;
          mask = &ppc32_entry_of(link_entry_of(h))->marks().tls_mask;
        }
        if (tsec == nullptr || tsec->output_section == nullptr || mask == nullptr) continue;
        const kam_vma to = value + static_cast<kam_vma>(rel.r_addend) + tsec->output_offset +
                           tsec->output_section->vma;
        const int64_t d = static_cast<int64_t>(to - (rel.r_offset + from));
        if (d >= -0x1e00000 && d <= 0x1dfffff) *mask &= static_cast<uint8_t>(~PLT_MASK_KEEP);
      }
      _kam_elf_free_relocs(sec, relocs);
    }
  }
  return true;
}

namespace {

// The emulation's record (never the built-in one, which has the
// optimisation off already) learns that the plain stub is used.
void disable_tls_get_addr_opt(ppc32_link_hash_table* htab) {
  if (htab->params->no_tls_get_addr_opt == 0 && htab->params != &ppc32_default_link_options)
    const_cast<ppc32_link_options*>(htab->params)->no_tls_get_addr_opt = 1;
}

// Calls of the loader's __tls_get_addr go to its __tls_get_addr_opt when
// the link defines that: the .glink stub of the call then answers from
// the argument itself when the loader placed the variable in static TLS.
// Without a definition the optimisation is off for the rest of the link.
bool redirect_tls_get_addr(kam_link_info* info, ppc32_link_hash_table* htab) {
  kam_link_hash_entry* e =
      kam_link_symbol_find(&htab->elf.base, "__tls_get_addr_opt", false, false, true);
  elf_link_hash_entry* opt = e != nullptr ? elf_follow_links(elf_entry_of(e)) : nullptr;
  if (opt == nullptr || !elf_entry_defined(opt)) {
    disable_tls_get_addr_opt(htab);
    return true;
  }
  elf_link_hash_entry* tga = htab->tls_get_addr;
  if (tga == nullptr || tga == opt || !htab->elf.dynamic_sections_made) return true;
  if (tga->sym_type != STT_FUNC && !tga->wants_plt) return true;
  if (_kam_elf_refs_resolve_locally(tga, info, true)) return true;
  if (tga->base.type == link_sym_weak_undefined && !tga->base.linker_defined &&
      (elf_entry_visibility(tga) != STV_DEFAULT || info->dynamic_undefined_weak == 0))
    return true;
  bool used = false;
  for (ppc32_plt_entry* ent = plt_list(tga); ent != nullptr; ent = ent->next)
    if (ent->plt.refcount > 0) used = true;
  if (!used) return true;
  tga->base.type = link_sym_alias;
  tga->base.link = &opt->base;
  tga->base.warning = nullptr;
  ppc_elf_merge_indirect_symbol(info, &opt->base, &tga->base);
  opt->gc_marked = 1;
  if (opt->dynsym_index != -1) {
    elf_link_table* table = &htab->elf;
    if (table->dynstr != nullptr) _kam_elf_strpool_unref(table->dynstr, opt->dynstr_offset);
    opt->dynsym_index = -1;
    opt->dynstr_offset = 0;
    if (!_kam_elf_enter_dynamic_symbol(info, opt)) return false;
  }
  htab->tls_get_addr = opt;
  return true;
}

}  // namespace

asection* ppc_elf_tls_prepare(kam* obfd, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return nullptr;
  kam_link_hash_entry* e =
      kam_link_symbol_find(&htab->elf.base, "__tls_get_addr", false, false, true);
  htab->tls_get_addr = e != nullptr ? elf_follow_links(elf_entry_of(e)) : nullptr;
  // The fast path lives in a .glink stub: the secure-plt layout only.
  if (htab->plt_type != PLT_NEW) disable_tls_get_addr_opt(htab);
  if (htab->params->no_tls_get_addr_opt == 0 && !redirect_tls_get_addr(info, htab)) return nullptr;
  asection* tls = nullptr;
  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    if ((o->flags & KAM_SEC_THREAD_LOCAL) != 0) {
      tls = o;
      break;
    }
  }
  htab->elf.tls_section = tls;
  // The secure-plt .plt is a table of words the loader writes.
  asection* plt = htab->elf.plt_section;
  if (htab->plt_type == PLT_NEW && plt != nullptr && plt->output_section != nullptr) {
    elf_section_record* od = elf_section_of(plt->output_section);
    if (od != nullptr) {
      od->this_hdr.sh_type = SHT_PROGBITS;
      od->this_hdr.sh_flags = SHF_ALLOC | SHF_WRITE;
    }
  }
  return tls;
}

namespace {

bool is_plt_seq_kind(uint32_t t) {
  return t == R_PPC_PLT16_LO || t == R_PPC_PLT16_HI || t == R_PPC_PLT16_HA || t == R_PPC_PLTSEQ;
}

// One reference less to the PLT entry of H with key (SEC, ADDEND).
void drop_plt_reference(elf_link_hash_entry* h, asection* sec, int64_t addend) {
  if (h == nullptr) return;
  if (addend < 32768) sec = nullptr;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->sec != sec || ent->addend != addend) continue;
    if (ent->plt.refcount > 0) ent->plt.refcount--;
    return;
  }
}

void report_map(kam_link_info* info, const char* format, kam* abfd, asection* sec,
                uint64_t offset) {
  if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
    info->callbacks->print_map(format, abfd, sec, offset);
}

void report_map_insn(kam_link_info* info, kam* abfd, asection* sec, uint64_t offset,
                     uint32_t insn) {
  // The message formatter knows no alternate forms: the word is shown
  // as text.
  char shown[16];
  snprintf(shown, sizeof shown, "%#x", insn);
  if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
    info->callbacks->print_map("%H: warning: %s unexpected insn %s.\n", abfd, sec, offset,
                               "R_PPC_TPREL16_HA", shown);
}

}  // namespace

bool ppc_elf_tls_optimize(kam*, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || !kam_link_executable(info)) return true;
  htab->flags |= PPC32_DO_TLS_OPT;
  const bool pic = kam_link_pic(info);
  elf_link_hash_entry* tls_get_addr = htab->tls_get_addr;
  // The first pass only checks that every __tls_get_addr call can be
  // tied to its argument set-up; the second lowers the masks and counts.
  for (int pass = 1; pass <= 2; pass++) {
    for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      ppc32_object_data* obj = ppc32_object_of(f);
      if (obj == nullptr || (f->file_flags & KAM_FILE_DYNAMIC) != 0) continue;
      const elf_object_record& ir = obj->elf;
      const uint64_t local_count = ir.bad_symtab ? 0 : ir.symtab_hdr.sh_info;
      const uint64_t symbol_count = ir.symtab_hdr.sh_size / ELF32_SYM_SIZE;
      asection* got2 = kam_find_section(f, ".got2");
      for (asection* sec = f->sections; sec != nullptr; sec = sec->next) {
        if (!ppc32_section_bit_of(sec, PPC32_SEC_HAS_TLS_RELOC) || sec->reloc_count == 0 ||
            sec->output_section == nullptr || kam_is_abs_section(sec->output_section))
          continue;
        Elf_Internal_Rela* relocs =
            _kam_elf_load_relocs_with_info(f, info, sec, nullptr, nullptr, info->keep_memory);
        if (relocs == nullptr) return false;
        const bool unmarked = ppc32_section_bit_of(sec, PPC32_SEC_NOMARK_TLS_GET_ADDR);
        const uint64_t n = sec->reloc_count;
        int expect = 0;
        for (uint64_t k = 0; k < n; k++) {
          const Elf_Internal_Rela& rel = relocs[k];
          const uint32_t r_type = static_cast<uint32_t>(elf32_r_type(rel.r_info));
          const uint64_t r_symndx = elf32_r_sym(rel.r_info);
          if (r_symndx >= symbol_count && r_symndx != 0) continue;
          elf_link_hash_entry* h = global_of(ir, local_count, symbol_count, rel);
          const bool is_local = h == nullptr || _kam_elf_refs_resolve_locally(h, info, false);
          const int prev_expect = expect;
          expect = 0;
          const Elf_Internal_Rela* next = k + 1 < n ? &relocs[k + 1] : nullptr;

          if (pass == 1 && unmarked && prev_expect == 0 && is_branch_kind(r_type) &&
              h != nullptr && h == tls_get_addr) {
            report_map(info, "%H __tls_get_addr lost arg, TLS optimization disabled\n", f, sec,
                       rel.r_offset);
            _kam_elf_free_relocs(sec, relocs);
            return true;
          }

          uint8_t set = 0;
          uint8_t clear = 0;
          bool skip = false;
          switch (r_type) {
            case R_PPC_GOT_TLSLD16:
            case R_PPC_GOT_TLSLD16_LO:
              skip = !is_local;
              expect = 1;
              clear = TLS_MASK_LOCAL_DYN;
              break;
            case R_PPC_GOT_TLSLD16_HI:
            case R_PPC_GOT_TLSLD16_HA:
              skip = !is_local;
              clear = TLS_MASK_LOCAL_DYN;
              break;
            case R_PPC_GOT_TLSGD16:
            case R_PPC_GOT_TLSGD16_LO:
              expect = 1;
              [[fallthrough]];
            case R_PPC_GOT_TLSGD16_HI:
            case R_PPC_GOT_TLSGD16_HA:
              // Its own variable: local-exec; another module's: a
              // TP-relative GOT word replaces the pair.
              set = is_local ? 0 : TLS_MASK_ANY | TLS_MASK_GD_IE;
              clear = TLS_MASK_GD;
              break;
            case R_PPC_GOT_TPREL16:
            case R_PPC_GOT_TPREL16_LO:
            case R_PPC_GOT_TPREL16_HI:
            case R_PPC_GOT_TPREL16_HA:
              skip = pass != 2 || !is_local;
              clear = TLS_MASK_TPREL;
              break;
            case R_PPC_TLSLD:
              if (!is_local) {
                skip = true;
                break;
              }
              [[fallthrough]];
            case R_PPC_TLSGD:
              if (next != nullptr && is_plt_seq_kind(elf32_r_type(next->r_info))) {
                // An inline PLT call sequence: the call goes with the
                // marker's rewrite.
                if (pass == 2 && elf32_r_type(next->r_info) != R_PPC_PLTSEQ) {
                  elf_link_hash_entry* callee = global_of(ir, local_count, symbol_count, *next);
                  drop_plt_reference(callee, pic ? got2 : nullptr, pic ? next->r_addend : 0);
                }
                skip = true;
                break;
              }
              expect = 2;
              break;
            case R_PPC_TPREL16_HI:
              htab->flags &= ~PPC32_DO_TLS_OPT;
              skip = true;
              break;
            case R_PPC_TPREL16_HA:
              skip = true;
              if (pass == 1) {
                // Local-exec code shortened when relocated must have the
                // expected shape: addis rT,r2,x@tprel@ha.
                const uint64_t at = rel.r_offset & ~uint64_t{3};
                if (at > sec->size || sec->size - at < 4) {
                  // No instruction there (the relocation is reported
                  // when relocated): nothing is shortened.
                  htab->flags &= ~PPC32_DO_TLS_OPT;
                  break;
                }
                kam_byte buf[4];
                if (!kam_fetch_section_data(f, sec, buf, at, 4)) {
                  _kam_elf_free_relocs(sec, relocs);
                  return false;
                }
                const uint32_t insn = f->target->data_endian != KAM_ENDIAN_LITTLE
                                          ? kam_load_be32(buf)
                                          : kam_load_le32(buf);
                if ((insn & 0xfc1f0000) != 0x3c020000) {
                  report_map_insn(info, f, sec, rel.r_offset, insn);
                  htab->flags &= ~PPC32_DO_TLS_OPT;
                }
              }
              break;
            default:
              skip = true;
              break;
          }
          if (skip) {
            expect = 0;
            continue;
          }

          if (pass == 1) {
            if (expect != 0 && unmarked) {
              elf_link_hash_entry* callee =
                  next != nullptr ? global_of(ir, local_count, symbol_count, *next) : nullptr;
              if (next == nullptr || callee == nullptr || callee != tls_get_addr ||
                  !is_branch_kind(elf32_r_type(next->r_info))) {
                report_map(info, "%H arg lost __tls_get_addr, TLS optimization disabled\n", f,
                           sec, rel.r_offset);
                _kam_elf_free_relocs(sec, relocs);
                return true;
              }
            }
            continue;
          }

          // Pass 2: the symbol's mask and GOT count.
          uint8_t* mask = nullptr;
          int64_t* got_count = nullptr;
          if (h != nullptr) {
            mask = &ppc32_entry_of(link_entry_of(h))->marks().tls_mask;
            got_count = &h->got_slot.refcount;
          } else if (r_symndx < local_count && obj->local_tls_mask != nullptr &&
                     obj->elf.local_got != nullptr) {
            mask = &obj->local_tls_mask[r_symndx];
            got_count = &static_cast<int64_t*>(obj->elf.local_got)[r_symndx];
          } else {
            continue;  // no GOT reference was counted for it
          }
          if ((clear & (TLS_MASK_GD | TLS_MASK_LOCAL_DYN)) != 0 && !unmarked &&
              (*mask & (TLS_MASK_ANY | TLS_MASK_MARKED)) != (TLS_MASK_ANY | TLS_MASK_MARKED))
            continue;
          if (((expect == 1 && unmarked) || (expect == 2 && !unmarked)) && next != nullptr &&
              tls_get_addr != nullptr) {
            // The call of __tls_get_addr goes away.
            const uint32_t call_type = static_cast<uint32_t>(elf32_r_type(next->r_info));
            if (pic && (call_type == R_PPC_PLTREL24 || call_type == R_PPC_PLTCALL))
              drop_plt_reference(tls_get_addr, got2, next->r_addend);
            else
              drop_plt_reference(tls_get_addr, nullptr, 0);
          }
          if (clear == 0) continue;
          // The GOT entry goes away unless a TP-relative word replaces it.
          if (set == 0 && *got_count > 0) --*got_count;
          *mask = static_cast<uint8_t>((*mask | set) & ~clear);
        }
        _kam_elf_free_relocs(sec, relocs);
      }
    }
  }
  return true;
}

void ppc_elf_strip_unused_sda_bases(kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return;
  for (ppc32_small_data_area& area : htab->sdata) {
    kam_link_hash_entry* e =
        kam_link_symbol_find(&htab->elf.base, area.sym_name, false, false, true);
    if (e == nullptr) continue;
    elf_link_hash_entry* h = elf_entry_of(e);
    if (h->ref_regular || h->dynsym_index != -1) continue;
    if (kam_find_section(info->output, area.name) != nullptr ||
        kam_find_section(info->output, area.bss_name) != nullptr)
      continue;
    h->def_in_regular = 0;
    h->ref_shared = 1;
    h->made_local = 0;
  }
}

namespace {

struct got_sizer {
  ppc32_link_hash_table* htab;
  kam_link_info* info;
  uint64_t boundary;
  uint64_t size;
  uint64_t gap;

  // Entries fall on both sides of the header so that 16-bit offsets from
  // the GOT pointer reach as many as possible.
  uint64_t allocate(uint64_t bytes) {
    if (bytes <= gap) {
      const uint64_t where = boundary - gap;
      gap -= bytes;
      return where;
    }
    if (size <= boundary && size + bytes > boundary) {
      gap = boundary - size;
      size = boundary + htab->got_header_size;
    }
    const uint64_t where = size;
    size += bytes;
    return where;
  }

  // The entries of a symbol with TLS mask MASK when references use them
  // (USED): a plain address word (PLAIN) without `TLS_MASK_ANY`; else the
  // local-dynamic pair (LD, or with LD NULL, references that resolve
  // locally, a share of the link's), the general-dynamic pair, the
  // DTP-relative word and the TP-relative word that the mask asks for.
  void thread_local_entries(uint8_t mask, bool used, uint64_t* plain, int64_t* ld, int64_t* gd,
                            int64_t* dtprel, int64_t* tprel) {
    *gd = *dtprel = *tprel = -1;
    if (ld != nullptr) *ld = -1;
    if (!used) return;
    if ((mask & TLS_MASK_ANY) == 0) {
      *plain = allocate(4);
      return;
    }
    if ((mask & TLS_MASK_LOCAL_DYN) != 0) {
      if (ld != nullptr)
        *ld = static_cast<int64_t>(allocate(8));
      else
        htab->tlsld_got.refcount++;
    }
    if ((mask & TLS_MASK_GD) != 0) *gd = static_cast<int64_t>(allocate(8));
    if ((mask & TLS_MASK_DTPREL) != 0) *dtprel = static_cast<int64_t>(allocate(4));
    if ((mask & (TLS_MASK_TPREL | TLS_MASK_GD_IE)) != 0)
      *tprel = static_cast<int64_t>(allocate(4));
  }
};

bool size_global_got(kam_link_hash_entry* e, void* data) {
  auto* s = static_cast<got_sizer*>(data);
  elf_link_hash_entry* h = elf_entry_of(e);
  if (e->type == link_sym_alias || e->type == link_sym_warning) return true;
  ppc32_link_hash_entry* eh = ppc32_entry_of(e);
  const bool used = h->got_slot.refcount > 0;
  h->got_slot.offset = UINT64_MAX;
  const bool local = _kam_elf_refs_resolve_locally(h, s->info, false);
  s->thread_local_entries(eh->marks().tls_mask, used, &h->got_slot.offset,
                          local ? nullptr : &eh->tls_ld_got, &eh->tls_gd_got,
                          &eh->tls_dtprel_got, &eh->tls_tprel_got);
  if (local) eh->tls_ld_got = -1;
  return true;
}

}  // namespace

namespace {

struct iplt_sizer {
  ppc32_link_hash_table* htab;
  std::vector<std::pair<elf_link_hash_entry*, const ppc32_plt_entry*>> labels;
};

// Names the .glink stub of ENT "<addend>.plt_call32.<symbol>" (addend in
// eight hex digits): a forced-local symbol at the stub, unless the name
// is taken already.
bool label_stub(ppc32_link_hash_table* htab, elf_link_hash_entry* h, const ppc32_plt_entry* ent) {
  const char* name = h->base.root.string;
  const uint64_t len = strlen(name) + 32;
  auto* text = static_cast<char*>(kam_obj_alloc(htab->glink->owner, len));
  if (text == nullptr) return false;
  snprintf(text, len, "%08x.plt_call32.%s", static_cast<unsigned>(ent->addend), name);
  kam_link_hash_entry* e = kam_link_symbol_find(&htab->elf.base, text, true, false, false);
  if (e == nullptr) return false;
  if (e->type != link_sym_fresh) return true;
  elf_link_hash_entry* stub = elf_entry_of(e);
  e->type = link_sym_defined;
  e->def_section = htab->glink;
  e->def_value = ent->glink_offset;
  e->linker_defined = 1;
  stub->ref_regular = 1;
  stub->def_in_regular = 1;
  stub->strong_ref_regular = 1;
  stub->made_local = 1;
  return true;
}

// Indirect functions of a static link: a .iplt slot with its IRELATIVE
// record and one .glink stub that calls through the slot.
bool size_global_iplt(kam_link_hash_entry* e, void* data) {
  ppc32_link_hash_table* htab = static_cast<iplt_sizer*>(data)->htab;
  if (e->type == link_sym_alias || e->type == link_sym_warning) return true;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->sym_type != STT_GNU_IFUNC) return true;
  ppc32_plt_entry* first = nullptr;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.refcount <= 0) {
      ent->plt.offset = UINT64_MAX;
      continue;
    }
    if (first == nullptr) {
      first = ent;
      ent->plt.offset = htab->elf.iplt_section->size;
      htab->elf.iplt_section->size += 4;
      ent->glink_offset = htab->glink->size;
      htab->glink->size +=
          ppc_elf_glink_stub_size(false, static_cast<uint32_t>(htab->params->plt_stub_align));
      htab->elf.irelplt_section->size += 12;
      // Labelled after the walk: new symbols may not enter the table
      // while it is walked.
      if (htab->params->emit_stub_syms > 0)
        static_cast<iplt_sizer*>(data)->labels.push_back({h, ent});
    } else {
      ent->plt.offset = first->plt.offset;
      ent->glink_offset = first->glink_offset;
    }
  }
  return true;
}

}  // namespace

bool ppc_elf_size_linkage_sections(kam*, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  if (htab->glink != nullptr && (htab->flags & PPC32_IPLT_SIZED) == 0) {
    htab->flags |= PPC32_IPLT_SIZED;
    iplt_sizer s{htab, {}};
    kam_link_walk_symbols(&htab->elf.base, size_global_iplt, &s);
    for (const auto& [h, ent] : s.labels)
      if (!label_stub(htab, h, ent)) return false;
    for (asection* sec : {htab->glink, htab->elf.irelplt_section}) {
      if (sec->size == 0) continue;
      sec->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(sec->owner, sec->size));
      if (sec->contents == nullptr) return false;
    }
  }
  // The small-data pointer words are written as their relocations are.
  for (ppc32_small_data_area& area : htab->sdata) {
    asection* s = area.sym_sec;
    if (s == nullptr || s->size == 0 || s->contents != nullptr) continue;
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(s->owner, s->size));
    if (s->contents == nullptr) return false;
  }
  asection* got = htab->elf.got_section;
  // Sized once: the counts have become offsets.
  if (got == nullptr || (htab->flags & PPC32_GOT_SIZED) != 0) return true;
  htab->flags |= PPC32_GOT_SIZED;
  const bool secure = htab->plt_type == PLT_NEW;
  // The VxWorks GOT has its header in .got.plt: entries are appended.
  const bool vxworks = htab->plt_type == PLT_VXWORKS;
  htab->got_header_size = vxworks ? 0 : secure ? 12 : 16;
  got_sizer s{htab, info, vxworks ? UINT64_MAX : secure ? 32768u : 32764u, vxworks ? got->size : 0, 0};
  // The local-dynamic pair is shared by the references of every symbol.
  htab->tlsld_got.refcount = 0;
  kam_link_walk_symbols(&htab->elf.base, size_global_got, &s);
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    ppc32_object_data* obj = ppc32_object_of(f);
    if (obj == nullptr || obj->elf.local_got == nullptr) continue;
    auto* local_got = static_cast<int64_t*>(obj->elf.local_got);
    int64_t* words = obj->local_tls_got;
    if (words == nullptr && obj->local_tls_mask != nullptr) {
      words = local_tls_got_of(f);
      if (words == nullptr) return false;
    }
    for (uint64_t i = 0; i < obj->elf.symtab_hdr.sh_info; i++) {
      const uint8_t mask = obj->local_tls_mask != nullptr ? obj->local_tls_mask[i] : 0;
      uint64_t plain = UINT64_MAX;
      int64_t unused[3];
      int64_t* tls = words != nullptr ? &words[3 * i] : unused;
      s.thread_local_entries(mask, local_got[i] > 0, &plain, nullptr, &tls[0], &tls[1], &tls[2]);
      local_got[i] = static_cast<int64_t>(plain);
    }
  }
  htab->tlsld_got.offset = htab->tlsld_got.refcount > 0 ? s.allocate(8) : UINT64_MAX;
  uint64_t header = s.boundary;
  if (!vxworks && s.size <= s.boundary) header = s.allocate(htab->got_header_size);
  htab->got_gap = static_cast<uint32_t>(s.gap);
  got->size = s.size;
  if (s.size == 0) {
    got->flags |= KAM_SEC_EXCLUDE;
    return true;
  }
  got->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(got->owner, s.size));
  if (got->contents == nullptr) return false;
  elf_link_hash_entry* gs = htab->elf.got_symbol;
  if (gs != nullptr && gs->base.linker_defined && gs->base.def_section == got)
    gs->base.def_value = header + (secure ? 0 : 4);
  return true;
}

namespace {

struct iplt_writer {
  ppc32_link_hash_table* htab;
  bool big;
  uint64_t next_record;
};

kam_vma output_address(const asection* sec) {
  return sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : 0;
}

bool write_global_iplt(kam_link_hash_entry* e, void* data) {
  auto* w = static_cast<iplt_writer*>(data);
  ppc32_link_hash_table* htab = w->htab;
  if (e->type != link_sym_defined && e->type != link_sym_weak_defined) return true;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->sym_type != STT_GNU_IFUNC || e->def_section == nullptr) return true;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.offset == UINT64_MAX) continue;
    asection* rela = htab->elf.irelplt_section;
    asection* glink = htab->glink;
    const uint64_t slot = output_address(htab->elf.iplt_section) + (ent->plt.offset & ~uint64_t{1});
    const uint64_t resolver = e->def_value + output_address(e->def_section);
    if (w->next_record + 12 <= rela->size) {
      htab->flags |= PPC32_LOCAL_IFUNC_RESOLVER;
      kam_byte* r = rela->contents + w->next_record;
      const uint32_t fields[3] = {static_cast<uint32_t>(slot), R_PPC_IRELATIVE,
                                  static_cast<uint32_t>(resolver)};
      for (int i = 0; i < 3; i++) {
        if (w->big)
          kam_store_be32(fields[i], r + 4 * i);
        else
          kam_store_le32(fields[i], r + 4 * i);
      }
      w->next_record += 12;
    }
    ppc32_glink_stub stub{
        false,
        false,
        htab->params->ppc476_workaround != 0,
        static_cast<uint32_t>(slot),
        0,
        ppc_elf_glink_stub_size(false, static_cast<uint32_t>(htab->params->plt_stub_align))};
    uint32_t words[32];
    const uint32_t n = ppc_elf_glink_stub_words(stub, words, 32);
    if (ent->glink_offset + uint64_t{n} * 4 <= glink->size) {
      for (uint32_t i = 0; i < n; i++) {
        kam_byte* p = glink->contents + ent->glink_offset + 4 * i;
        if (w->big)
          kam_store_be32(words[i], p);
        else
          kam_store_le32(words[i], p);
      }
    }
    // Calls from position-dependent code share the first stub.
    break;
  }
  return true;
}

// The distance from _GLOBAL_OFFSET_TABLE_ to the GOT entry at OFF; the
// symbol sits in .got, or on VxWorks at the start of .got.plt.
int64_t got_entry_distance(ppc32_link_hash_table* htab, uint64_t off) {
  const elf_link_hash_entry* gs = htab->elf.got_symbol;
  asection* got = htab->elf.got_section;
  if (gs->base.def_section == got || gs->base.def_section == nullptr)
    return static_cast<int64_t>(off) - static_cast<int64_t>(gs->base.def_value);
  return static_cast<int64_t>(output_address(got) + off) -
         static_cast<int64_t>(gs->base.def_value + output_address(gs->base.def_section));
}

}  // namespace

bool ppc_finish_symbols(kam* obfd, kam_link_info* info) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  if (!ppc_elf_finish_dynamic_plt(obfd, info)) return false;
  if (htab->glink != nullptr && htab->glink->contents != nullptr &&
      htab->elf.irelplt_section->contents != nullptr) {
    iplt_writer w{htab, obfd->target->data_endian != KAM_ENDIAN_LITTLE, 0};
    kam_link_walk_symbols(&htab->elf.base, write_global_iplt, &w);
  }
  asection* got = htab->elf.got_section;
  elf_link_hash_entry* gs = htab->elf.got_symbol;
  if (got == nullptr || got->contents == nullptr || gs == nullptr || gs->base.def_section != got ||
      htab->plt_type == PLT_NEW)
    return true;
  // The bss-plt header starts with a blrl that old PIC code calls to
  // learn the GOT address.
  const uint64_t at = gs->base.def_value;
  if (at < 4 || at > got->size) return true;
  const bool big = obfd->target->data_endian != KAM_ENDIAN_LITTLE;
  if (big)
    kam_store_be32(BLRL, got->contents + at - 4);
  else
    kam_store_le32(BLRL, got->contents + at - 4);
  return true;
}

bool ppc_elf_got_entry(kam_link_info* info, kam* ibfd, kam_link_hash_entry* e, uint64_t r_symndx,
                       kam_vma value, int64_t* offset, bool* first_write) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || htab->elf.got_section == nullptr ||
      htab->elf.got_section->contents == nullptr || htab->elf.got_symbol == nullptr)
    return false;
  asection* got = htab->elf.got_section;
  uint64_t* slot = nullptr;
  if (e != nullptr) {
    slot = &elf_entry_of(e)->got_slot.offset;
  } else {
    ppc32_object_data* obj = ppc32_object_of(ibfd);
    if (obj == nullptr || obj->elf.local_got == nullptr || r_symndx >= obj->elf.symtab_hdr.sh_info)
      return false;
    slot = reinterpret_cast<uint64_t*>(static_cast<int64_t*>(obj->elf.local_got) + r_symndx);
  }
  const uint64_t off = *slot & ~uint64_t{1};
  if (*slot == UINT64_MAX || off + 4 > got->size) return false;
  if ((*slot & 1) == 0) {
    const bool big = ibfd->target->data_endian != KAM_ENDIAN_LITTLE;
    if (big)
      kam_store_be32(static_cast<uint32_t>(value), got->contents + off);
    else
      kam_store_le32(static_cast<uint32_t>(value), got->contents + off);
    *slot |= 1;
    if (first_write != nullptr) *first_write = true;
  }
  *offset = got_entry_distance(htab, off);
  return true;
}

bool ppc_elf_write_linkage_sections(kam* obfd, kam_link_info* info, void*, void*) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || kam_link_relocatable(info)) return true;
  for (asection* sec : {htab->elf.got_section, htab->glink, htab->elf.irelplt_section,
                        htab->elf.plt_section, htab->sdata[0].sym_sec, htab->sdata[1].sym_sec}) {
    if (sec == nullptr || sec->contents == nullptr || (sec->flags & KAM_SEC_HAS_CONTENTS) == 0 || sec->size == 0 ||
        sec->output_section == nullptr || kam_is_abs_section(sec->output_section))
      continue;
    if (!kam_put_section_data(obfd, sec->output_section, sec->contents,
                              static_cast<file_ptr>(sec->output_offset), sec->size))
      return false;
  }
  return true;
}

bool ppc_elf_ifunc_stub(kam_link_info* info, kam_link_hash_entry* e, kam_vma* address) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr || htab->glink == nullptr || e == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(e);
  if (h->sym_type != STT_GNU_IFUNC) return false;
  for (ppc32_plt_entry* ent = plt_list(h); ent != nullptr; ent = ent->next) {
    if (ent->plt.offset == UINT64_MAX || ent->glink_offset == UINT64_MAX) continue;
    *address = output_address(htab->glink) + ent->glink_offset;
    return true;
  }
  return false;
}

bool ppc_elf_tls_got_entry(kam_link_info* info, kam* obfd, kam* ibfd, kam_link_hash_entry* e,
                           uint64_t r_symndx, uint32_t r_type, kam_vma value, int64_t* offset,
                           bool* record_failed) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  const int family = tls_got_family(r_type);
  if (htab == nullptr || family == 0 || htab->elf.got_section == nullptr ||
      htab->elf.got_section->contents == nullptr ||
      htab->elf.got_section->output_section == nullptr || htab->elf.got_symbol == nullptr)
    return false;
  asection* got = htab->elf.got_section;
  int64_t* slot = nullptr;
  // A symbol whose references may bind elsewhere has its own
  // local-dynamic pair.
  const bool own_ld = family == 2 && e != nullptr && ppc32_entry_of(e)->tls_ld_got >= 0 &&
                      !_kam_elf_refs_resolve_locally(elf_entry_of(e), info, false);
  if (family == 2 && !own_ld) {
    slot = reinterpret_cast<int64_t*>(&htab->tlsld_got.offset);
  } else if (own_ld) {
    slot = &ppc32_entry_of(e)->tls_ld_got;
  } else if (e != nullptr) {
    ppc32_link_hash_entry* eh = ppc32_entry_of(e);
    slot = family == 1 ? &eh->tls_gd_got : family == 3 ? &eh->tls_dtprel_got : &eh->tls_tprel_got;
  } else {
    ppc32_object_data* obj = ppc32_object_of(ibfd);
    if (obj == nullptr || obj->local_tls_got == nullptr || r_symndx >= obj->elf.symtab_hdr.sh_info)
      return false;
    slot = &obj->local_tls_got[3 * r_symndx + static_cast<uint64_t>(family == 1 ? 0 : family - 2)];
  }
  const uint64_t bytes = family <= 2 ? 8 : 4;
  const uint64_t off = static_cast<uint64_t>(*slot) & ~uint64_t{1};
  if (*slot < 0 || off > got->size || got->size - off < bytes) return false;
  if ((*slot & 1) == 0) {
    *slot |= 1;
    const kam_vma tls = htab->elf.tls_section != nullptr ? htab->elf.tls_section->vma : 0;
    elf_link_hash_entry* h = e != nullptr ? elf_entry_of(e) : nullptr;
    const bool symbolic = (family != 2 || own_ld) && ppc_elf_symbolic_dynamic_reloc(info, h);
    if (symbolic || kam_link_dll(info)) {
      // The loader knows the module and, for a variable of another
      // module, the offset: (module, offset) pairs are DTPMOD32 and
      // DTPREL32 records, initial-exec words TPREL32 records.  Records of
      // this output's own variables carry the offset in the TLS segment.
      const uint64_t index = symbolic ? static_cast<uint64_t>(h->dynsym_index) : 0;
      const int64_t addend = symbolic ? 0 : static_cast<int64_t>(value - tls);
      const kam_vma at = got->output_section->vma + got->output_offset + off;
      Elf_Internal_Rela records[2] = {};
      int count = 1;
      records[0].r_offset = at;
      switch (family) {
        case 1:
          records[0].r_info = elf32_r_info(index, R_PPC_DTPMOD32);
          records[1].r_offset = at + 4;
          records[1].r_info = elf32_r_info(index, R_PPC_DTPREL32);
          records[1].r_addend = addend;
          count = 2;
          break;
        case 2: records[0].r_info = elf32_r_info(index, R_PPC_DTPMOD32); break;
        case 3:
          records[0].r_info = elf32_r_info(index, R_PPC_DTPREL32);
          records[0].r_addend = addend;
          break;
        default:
          records[0].r_info = elf32_r_info(index, R_PPC_TPREL32);
          records[0].r_addend = addend;
          break;
      }
      for (int i = 0; i < count; i++) {
        if (htab->elf.relgot_section == nullptr ||
            !elf_append_rela_entry(obfd, htab->elf.relgot_section, &records[i])) {
          if (record_failed != nullptr) *record_failed = true;
        }
      }
    } else {
      // A static executable's thread-local block is module 1; offsets in
      // a pair are from the block + 0x8000 (the local-dynamic pair's is 0,
      // the block itself), thread-pointer offsets from the block + 0x7000.
      const kam_vma dtprel = value - (tls + 0x8000);
      uint32_t words[2] = {1, family == 1 ? static_cast<uint32_t>(dtprel) : 0};
      if (family == 3) words[0] = static_cast<uint32_t>(dtprel);
      if (family == 4) words[0] = static_cast<uint32_t>(value - (tls + 0x7000));
      const bool big = ibfd->target->data_endian != KAM_ENDIAN_LITTLE;
      for (uint64_t i = 0; i < bytes / 4; i++) {
        if (big)
          kam_store_be32(words[i], got->contents + off + 4 * i);
        else
          kam_store_le32(words[i], got->contents + off + 4 * i);
      }
    }
  }
  *offset = got_entry_distance(htab, off);
  return true;
}
