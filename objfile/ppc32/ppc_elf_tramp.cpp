// Branch trampolines of 32-bit PowerPC code.  A relaxation pass appends a
// trampoline to the end of a code section for every target that one of
// its branches cannot reach, and points the branch at it; the trampoline's
// words are written when the section is relocated.
#include "objfile/ppc32/ppc_elf_tramp.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_dynamic.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_linkage.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/section.h"

namespace {

// The reach of a branch kind (0: not a branch this pass redirects).
uint64_t branch_reach(uint32_t t) {
  switch (t) {
    case R_PPC_REL24:
    case R_PPC_PLTREL24:
    case R_PPC_LOCAL24PC:
    case R_PPC_PLTCALL: return 0x2000000;
    case R_PPC_REL14:
    case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN: return 0x8000;
    default: return 0;
  }
}

// The trampolines of one pass over a section, by (target section, target
// offset): one serves every branch of the section to that target.
struct tramp_key {
  asection* tsec;
  uint64_t toff;
  bool operator==(const tramp_key& o) const { return tsec == o.tsec && toff == o.toff; }
};
struct tramp_key_hash {
  size_t operator()(const tramp_key& k) const {
    return std::hash<const void*>()(k.tsec) ^ (std::hash<uint64_t>()(k.toff) * 0x9e3779b97f4a7c15u);
  }
};

kam_vma output_address(const asection* sec) {
  return sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : 0;
}

// The call of __tls_get_addr at relocation K goes away when the TLS
// optimisation took the sequence it ends out of the general- or
// local-dynamic model: the relocation before it sets up the argument (or
// marks the call) for a symbol whose mask lost that model.
bool tls_call_removed(kam* abfd, const Elf_Internal_Rela* relocs, uint64_t k,
                      uint64_t local_count, uint64_t symbol_count) {
  if (k == 0) return false;
  const Elf_Internal_Rela& prev = relocs[k - 1];
  const uint32_t t = static_cast<uint32_t>(elf32_r_type(prev.r_info));
  const uint64_t r_symndx = elf32_r_sym(prev.r_info);
  ppc32_object_data* obj = ppc32_object_of(abfd);
  uint8_t mask = 0;
  if (r_symndx < local_count) {
    if (obj->local_tls_mask != nullptr) mask = obj->local_tls_mask[r_symndx];
  } else if (r_symndx < symbol_count && obj->elf.sym_hashes != nullptr) {
    elf_link_hash_entry* h =
        elf_follow_links(elf_entry_of(obj->elf.sym_hashes[r_symndx - local_count]));
    if (h != nullptr) mask = ppc32_entry_of(link_entry_of(h))->marks().tls_mask;
  }
  if ((mask & TLS_MASK_ANY) == 0) return false;
  if ((mask & TLS_MASK_GD) == 0 &&
      (t == R_PPC_GOT_TLSGD16 || t == R_PPC_GOT_TLSGD16_LO || t == R_PPC_TLSGD))
    return true;
  return (mask & TLS_MASK_LOCAL_DYN) == 0 &&
         (t == R_PPC_GOT_TLSLD16 || t == R_PPC_GOT_TLSLD16_LO || t == R_PPC_TLSLD);
}

// Grows the ppc476 patch area of ISEC to hold one patch per page boundary
// that its code, trampolines and PIC fix-up stubs (CODE_END bytes) cross.
// True when the area grew.
bool grow_workaround(asection* isec, kam_link_info* info, ppc32_section_patch_info* patch,
                     uint64_t code_end) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (patch == nullptr || !htab->params->ppc476_workaround) return false;
  const uint32_t p2 = htab->params->pagesize_p2;
  if (p2 == 0 || p2 > 31) return false;
  const uint64_t page = uint64_t{1} << p2;
  if (kam_link_relocatable(info) && isec->output_section->alignment_power < p2) return false;
  const uint64_t start = output_address(isec);
  const uint64_t end = start + code_end;
  const uint64_t crossings = ((end & ~(page - 1)) - (start & ~(page - 1))) >> p2;
  if (crossings == 0) return false;
  // The patches are made when the section is relocated.
  isec->flags |= KAM_SEC_RELOC;
  // Aligned to 16 bytes, so that no patch itself crosses a page.
  const uint64_t need = crossings * 16 + (15 - ((end - 1) & 15));
  if (need <= patch->workaround_size || need > UINT32_MAX) return false;
  patch->workaround_size = static_cast<uint32_t>(need);
  return true;
}

// Makes ISEC's cached contents hold NEW_SIZE bytes: the bytes it has (or
// its own from the file) followed by zeros.  Only relaxation caches
// contents here, and the buffer always holds the section's current size;
// the record's mapping fields belong to a mapping of the file.
bool grow_contents(kam* abfd, asection* isec, uint64_t new_size) {
  elf_section_record* es = elf_section_of(isec);
  if (es->this_hdr.contents != nullptr && new_size <= isec->size) return true;
  auto* grown = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, new_size));
  if (grown == nullptr) return false;
  if (es->this_hdr.contents != nullptr) {
    memcpy(grown, es->this_hdr.contents, isec->size);
  } else if (!kam_fetch_section_data(abfd, isec, grown, 0, isec->rawsize)) {
    return false;
  }
  es->this_hdr.contents = grown;
  isec->flags |= KAM_SEC_IN_MEMORY;
  return true;
}

}  // namespace

ppc32_section_patch_info* ppc32_patch_info_of(asection* sec) {
  if (sec->section_state.info_kind != PPC32_SEC_INFO_TARGET || elf_section_of(sec) == nullptr)
    return nullptr;
  return static_cast<ppc32_section_patch_info*>(elf_section_extra_of(elf_section_of(sec)).tdata);
}

bool ppc_elf_add_branch_trampolines(kam* abfd, asection* isec, kam_link_info* info,
                                    bool* again) {
  *again = false;
  constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS;
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  ppc32_object_data* obj = ppc32_object_of(abfd);
  if ((isec->flags & need) != need || (isec->flags & KAM_SEC_LINKER_CREATED) != 0 ||
      isec->size < 4 || htab == nullptr || obj == nullptr || isec->output_section == nullptr)
    return true;
  const bool relocatable = kam_link_relocatable(info);
  const bool pic = kam_link_pic(info);
  const uint64_t tramp_size = pic ? 32 : 16;
  const uint64_t size = (isec->size + 3) & ~uint64_t{3};
  if (isec->rawsize == 0) isec->rawsize = isec->size;
  if (isec->section_state.info_kind != KAM_SEC_INFO_NONE &&
      isec->section_state.info_kind != PPC32_SEC_INFO_TARGET) {
    _kam_report_error("%pB: %pA: unexpected section information kind", abfd, isec);
    return true;
  }
  elf_section_record* es = elf_section_of(isec);
  const ppc32_link_options* params = htab->params;
  const bool fixups = params->pic_fixup > 0;
  // The section ends with its code, the trampolines of all passes, the
  // PIC fix-up stubs and the ppc476 patch area, in that order: new
  // trampolines go after the earlier ones.
  ppc32_section_patch_info* patch = nullptr;
  uint64_t trampoff = size;
  if (params->ppc476_workaround || fixups) {
    patch = ppc32_patch_info_of(isec);
    if (patch == nullptr) {
      patch = static_cast<ppc32_section_patch_info*>(
          kam_obj_alloc_zeroed(abfd, sizeof(ppc32_section_patch_info)));
      elf_section_extra* ex = patch != nullptr ? elf_section_extra_for(isec) : nullptr;
      if (ex == nullptr) return false;
      ex->tdata = patch;
      // Only sections with a patch record take the kind: the link's
      // checks of references into discarded sections skip other kinds.
      isec->section_state.info_kind = PPC32_SEC_INFO_TARGET;
    }
    const uint64_t areas = uint64_t{patch->workaround_size} + patch->picfixup_size;
    if (areas > size) {
      _kam_report_error("%pB: %pA: patch areas larger than the section", abfd, isec);
      return true;
    }
    trampoff -= areas;
  }
  const char* oname = isec->output_section->name;
  if ((strcmp(oname, ".init") == 0 || strcmp(oname, ".fini") == 0) && trampoff == isec->rawsize)
    trampoff += 4;  // the branch over what follows the code

  Elf_Internal_Rela* relocs = nullptr;
  bool relocs_cached = false;
  uint64_t changes = 0;
  uint64_t fixup_bytes = 0;  // the PIC fix-up stubs this pass counts
  if ((params->branch_trampolines || fixups) && isec->reloc_count != 0 &&
      (isec->flags & KAM_SEC_RELOC) != 0) {
    relocs = _kam_elf_load_relocs_with_info(abfd, info, isec, nullptr, nullptr, info->keep_memory);
    if (relocs == nullptr) return false;
    relocs_cached = relocs == es->relocs;
  }
  const elf_object_record& ir = obj->elf;
  const uint64_t local_count = ir.bad_symtab ? 0 : ir.symtab_hdr.sh_info;
  const uint64_t symbol_count = ir.symtab_hdr.sh_size / 16;
  const bool big = abfd->target->data_endian != KAM_ENDIAN_LITTLE;
  kam_byte* contents = es->this_hdr.contents;
  std::unordered_map<tramp_key, uint64_t, tramp_key_hash> records;
  bool ok = true;
  const kam_vma sec_address = output_address(isec);

  for (uint64_t k = 0; relocs != nullptr && k < isec->reloc_count && ok; k++) {
    Elf_Internal_Rela& rel = relocs[k];
    const uint32_t r_type = static_cast<uint32_t>(elf32_r_type(rel.r_info));
    const uint64_t r_symndx = elf32_r_sym(rel.r_info);
    // The @ha half of an address of a protected variable of a shared
    // library: a 12-byte stub loads it from the GOT instead.
    if (r_type == R_PPC_ADDR16_HA) {
      if (fixups && r_symndx >= local_count && r_symndx < symbol_count &&
          ir.sym_hashes != nullptr &&
          ppc_elf_pic_fixup_candidate(
              info, elf_follow_links(elf_entry_of(ir.sym_hashes[r_symndx - local_count]))))
        fixup_bytes += 12;
      continue;
    }
    const uint64_t reach = branch_reach(r_type);
    if (reach == 0) continue;
    if (r_symndx == 0 || r_symndx >= symbol_count) continue;
    // A branch outside the section is reported when it is relocated.
    if (rel.r_offset > size || size - rel.r_offset < 4) continue;

    // The target.
    asection* tsec = nullptr;
    uint64_t toff = 0;
    elf_link_hash_entry* h = nullptr;
    if (r_symndx < local_count) {
      if (obj->relax_local_syms == nullptr) {
        auto* buf = static_cast<Elf_Internal_Sym*>(
            kam_obj_alloc(abfd, local_count * sizeof(Elf_Internal_Sym)));
        if (buf == nullptr ||
            kam_elf_get_elf_syms(abfd, &obj->elf.symtab_hdr, local_count, 0, buf, nullptr,
                                 nullptr) == nullptr) {
          ok = false;
          break;
        }
        obj->relax_local_syms = buf;
      }
      const Elf_Internal_Sym& sym = obj->relax_local_syms[r_symndx];
      if (sym.st_shndx == SHN_UNDEF) continue;
      if (sym.st_shndx == SHN_ABS) {
        tsec = kam_abs_section();
      } else {
        tsec = kam_elf_section_by_index(abfd, sym.st_shndx);
        if (tsec == nullptr) continue;
      }
      toff = sym.st_value;
    } else {
      if (ir.sym_hashes == nullptr) continue;
      h = elf_follow_links(elf_entry_of(ir.sym_hashes[r_symndx - local_count]));
      if (h == nullptr) continue;
      const auto kind = h->base.type;
      if (kind == link_sym_defined || kind == link_sym_weak_defined) {
        tsec = h->base.def_section;
        if (tsec == nullptr) continue;
        toff = h->base.def_value;
      } else if (kind == link_sym_undefined || kind == link_sym_weak_undefined) {
        if (!relocatable) continue;  // reported when relocated
        tsec = kam_und_section();
        toff = r_symndx - local_count;
      } else {
        continue;
      }
    }
    // Calls of __tls_get_addr that the TLS optimisation removes.
    if (kam_link_executable(info) && h != nullptr && h == htab->tls_get_addr &&
        tls_call_removed(abfd, relocs, k, local_count, symbol_count))
      continue;
    // Indirect functions are called through their .glink stub.
    kam_vma stub = 0;
    bool to_stub = false;
    if (h != nullptr && !relocatable && h->sym_type == STT_GNU_IFUNC &&
        ppc_elf_ifunc_stub(info, link_entry_of(h), &stub)) {
      tsec = htab->glink;
      toff = stub - output_address(htab->glink);
      to_stub = true;
    }
    if (tsec == isec) continue;
    if (relocatable && kam_is_und_section(tsec) && rel.r_addend != 0 && r_type != R_PPC_PLTREL24)
      continue;
    if (tsec->output_section == nullptr) continue;
    if (r_type != R_PPC_PLTREL24 && !to_stub) toff += static_cast<uint64_t>(rel.r_addend);

    const kam_vma place = sec_address + rel.r_offset;
    if (relocatable) {
      // The output section's size is that of the last pass (none before
      // the first); it ends at least where this section's own code does.
      asection* o = isec->output_section;
      uint64_t end = o->vma + (o->rawsize != 0 ? o->rawsize : o->size);
      if (end < sec_address + isec->rawsize) end = sec_address + isec->rawsize;
      if (end - place < reach - reach / 16) continue;
    }
    const bool defined = !kam_is_und_section(tsec);
    if (defined && (!relocatable || tsec->output_section == isec->output_section)) {
      const kam_vma target = output_address(tsec) + toff;
      if (target - place + reach < 2 * reach) continue;
    }

    uint64_t displacement = 0;
    const auto found = records.find(tramp_key{tsec, toff});
    if (found != records.end()) {
      displacement = found->second - rel.r_offset;
      if (displacement >= reach) continue;
      rel.r_info = elf32_r_info(0, R_PPC_NONE);
    } else {
      displacement = trampoff - rel.r_offset;
      if (displacement >= reach) continue;
      uint32_t kind = R_PPC_TRAMP;
      if (to_stub) kind = r_type == R_PPC_PLTREL24 ? R_PPC_TRAMP_PLTREL24 : R_PPC_TRAMP_PLT;
      // The addend of an R_PPC_PLTREL24 is the caller's .got2 offset,
      // never part of its target: the trampoline goes to the symbol.
      if (r_type == R_PPC_PLTREL24 && kind != R_PPC_TRAMP_PLTREL24) rel.r_addend = 0;
      rel.r_info = elf32_r_info(r_symndx, kind);
      rel.r_offset = trampoff + (pic ? 12 : 0);
      records.emplace(tramp_key{tsec, toff}, trampoff);
      trampoff += tramp_size;
      changes++;
    }
    if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
      info->callbacks->print_map(
          "%pB: Adjusting branch at 0x%V towards \"%s\" in section %s\n", abfd, place,
          h != nullptr && h->base.root.string != nullptr ? h->base.root.string : "<unknown>",
          tsec->name);

    // The branch goes to the trampoline.
    if (r_type == R_PPC_PLTCALL) continue;
    if (contents == nullptr) {
      if (!grow_contents(abfd, isec, size)) {
        ok = false;
        break;
      }
      contents = es->this_hdr.contents;
    }
    kam_byte* p = contents + (place - sec_address);
    uint32_t word = static_cast<uint32_t>(big ? kam_load_be32(p) : kam_load_le32(p));
    if (reach == 0x2000000)
      word = (word & ~0x3fffffcu) | (static_cast<uint32_t>(displacement) & 0x3fffffc);
    else
      word = (word & ~0xfffcu) | (static_cast<uint32_t>(displacement) & 0xfffc);
    if (big)
      kam_store_be32(word, p);
    else
      kam_store_le32(word, p);
  }
  if (!ok) {
    if (relocs != nullptr && !relocs_cached) free(relocs);
    return false;
  }

  // The PIC fix-up area: its size only grows.
  uint64_t new_fixups = 0;
  if (fixups && patch != nullptr && fixup_bytes > patch->picfixup_size) {
    if (fixup_bytes > UINT32_MAX) {
      if (relocs != nullptr && !relocs_cached) free(relocs);
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
    new_fixups = (fixup_bytes - patch->picfixup_size) / 12;
    patch->picfixup_size = static_cast<uint32_t>(fixup_bytes);
  }
  const uint64_t fixup_size = patch != nullptr ? patch->picfixup_size : 0;
  // The ppc476 patches cover every word before their area.
  const bool workaround_grew = grow_workaround(isec, info, patch, trampoff + fixup_size);
  const uint64_t new_size =
      trampoff + fixup_size + (patch != nullptr ? patch->workaround_size : 0);

  if (changes != 0 || new_fixups != 0 || workaround_grew) {
    if (!grow_contents(abfd, isec, new_size)) {
      if (relocs != nullptr && !relocs_cached) free(relocs);
      return false;
    }
    isec->size = new_size;
  }
  // One spare R_PPC_NONE per trampoline and per fix-up stub: relocating
  // either writes two relocations (the @ha and @l halves of an address).
  // A section patched only for the ppc476 gets one, so that it is
  // relocated.
  uint64_t spare = changes + new_fixups;
  if (spare == 0 && workaround_grew && isec->reloc_count == 0 && es->relocs == nullptr) spare = 1;
  if (spare != 0) {
    const uint64_t have = relocs != nullptr ? isec->reloc_count : 0;
    const uint64_t count = have + spare;
    auto* grown = count > UINT32_MAX ? nullptr
                                     : static_cast<Elf_Internal_Rela*>(kam_obj_alloc_zeroed(
                                           abfd, count * sizeof(Elf_Internal_Rela)));
    if (grown == nullptr) {
      if (relocs != nullptr && !relocs_cached) free(relocs);
      return false;
    }
    if (have != 0) memcpy(grown, relocs, have * sizeof(Elf_Internal_Rela));
    if (relocs != nullptr && !relocs_cached) free(relocs);
    relocs = nullptr;
    es->relocs = grown;
    const uint64_t added = count - isec->reloc_count;
    isec->reloc_count = static_cast<uint32_t>(count);
    isec->flags |= KAM_SEC_RELOC;
    kam_elf_section_reloc_data* rs = _kam_elf_only_reloc_slot(isec);
    if (rs != nullptr) {
      const uint64_t entsize = elf_reloc_slot_entsize(*rs);
      elf_reloc_slot_set_size(*rs, elf_reloc_slot_size(*rs) + added * (entsize != 0 ? entsize : 12));
    }
  } else if (relocs != nullptr && !relocs_cached) {
    // Nothing changed: an unkept array only lost R_PPC_NONE rewrites, and
    // there are none without a new trampoline.
    free(relocs);
  }
  *again = changes != 0 || new_fixups != 0 || workaround_grew;
  return true;
}
