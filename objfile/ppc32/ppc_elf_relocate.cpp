// Relocating a PowerPC32 input section.  Every relocation's symbol is
// resolved, the value of its kind computed and stored with the kind's
// overflow rule; relocations a relocatable link keeps are copied out.
#include "objfile/ppc32/ppc_elf_relocate.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc32/ppc_elf_dynamic.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_linkage.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/ppc32/ppc_elf_tramp.h"
#include "objfile/section.h"

namespace {

constexpr uint32_t NOP = 0x60000000;
constexpr uint32_t B = 0x48000000;
constexpr flagword SHF_PPC_VLE = 0x10000000;

struct words {
  bool big;
  uint32_t get(const kam_byte* p) const {
    return static_cast<uint32_t>(big ? kam_load_be32(p) : kam_load_le32(p));
  }
  void put(uint32_t v, kam_byte* p) const {
    if (big)
      kam_store_be32(v, p);
    else
      kam_store_le32(v, p);
  }
};

// N bytes at OFFSET lie inside a section of SIZE bytes.
bool in_range(uint64_t size, uint64_t offset, uint64_t n) {
  return offset <= size && size - offset >= n;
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
    case R_PPC_VLE_REL24:
      return true;
    default:
      return false;
  }
}

// The value of a statically defined entry (defined, with a section placed
// in the output); false otherwise.
bool static_value(kam_link_hash_entry* e, kam_vma* value) {
  if (e == nullptr) return false;
  elf_link_hash_entry* h = elf_follow_links(elf_entry_of(e));
  if (h == nullptr || !elf_entry_defined(h) || h->base.def_section == nullptr ||
      h->base.def_section->output_section == nullptr)
    return false;
  asection* s = h->base.def_section;
  *value = h->base.def_value + s->output_offset + s->output_section->vma;
  return true;
}

kam_link_hash_entry* find_symbol(kam_link_info* info, const char* name) {
  if (info->hash == nullptr) return nullptr;
  return kam_link_symbol_find(info->hash, name, false, false, true);
}

// Calls to H bind to its definition in this output.
bool calls_resolve_locally(kam_link_info* info, elf_link_hash_entry* h) {
  if (h == nullptr) return true;
  if (!elf_entry_defined(h)) return false;
  if (h->def_in_shared && !h->def_in_regular) return false;
  if (!kam_link_dll(info)) return true;
  return elf_entry_visibility(h) != STV_DEFAULT || h->made_local || h->dynsym_index == -1;
}

bool is_ha_kind(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR16_HA:
    case R_PPC_REL16_HA:
    case R_PPC_REL16DX_HA:
    case R_PPC_SECTOFF_HA:
    case R_PPC_TPREL16_HA:
    case R_PPC_DTPREL16_HA:
    case R_PPC_EMB_NADDR16_HA:
      return true;
    default:
      return false;
  }
}

bool is_always_ha_kind(uint32_t t) {
  switch (t) {
    case R_PPC_PLT16_HA:
    case R_PPC_GOT16_HA:
    case R_PPC_GOT_TLSGD16_HA:
    case R_PPC_GOT_TLSLD16_HA:
    case R_PPC_GOT_TPREL16_HA:
    case R_PPC_GOT_DTPREL16_HA:
      return true;
    default:
      return false;
  }
}

// 16-bit displacement kinds whose instruction may be a DS or DQ form.
bool is_ds_candidate(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR16:
    case R_PPC_ADDR16_LO:
    case R_PPC_GOT16:
    case R_PPC_GOT16_LO:
    case R_PPC_SDAREL16:
    case R_PPC_SECTOFF:
    case R_PPC_SECTOFF_LO:
    case R_PPC_TPREL16:
    case R_PPC_TPREL16_LO:
    case R_PPC_DTPREL16:
    case R_PPC_DTPREL16_LO:
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO:
    case R_PPC_GOT_DTPREL16:
    case R_PPC_GOT_DTPREL16_LO:
      return true;
    default:
      return false;
  }
}

template <typename... A>
void link_message(kam_link_info* info, const char* format, A... args) {
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

// A kind this port never applies (a dynamic kind, or no kind at all).
void report_unsupported(kam* ibfd, uint32_t r_type, const reloc_howto_type* howto) {
  const bool bad_operation = r_type == R_PPC_COPY || r_type == R_PPC_GLOB_DAT ||
                             r_type == R_PPC_JMP_SLOT || r_type == R_PPC_RELATIVE ||
                             r_type == R_PPC_PLT32 || r_type == R_PPC_PLTREL32 ||
                             r_type == R_PPC_IRELATIVE || r_type == 37 ||
                             (r_type >= R_PPC_EMB_RELSEC16 && r_type <= R_PPC_EMB_BIT_FLD);
  if (howto != nullptr)
    _kam_report_error("%pB: %s unsupported", ibfd, howto->display_name);
  else
    _kam_report_error("%pB: reloc %#x unsupported", ibfd, r_type);
  kam_set_error(bad_operation ? KAM_E_BAD_OPERATION : KAM_E_BAD_VALUE);
}

bool is_rel16_addend_kind(uint32_t t) {
  return t == R_PPC_REL16 || t == R_PPC_REL16_LO || t == R_PPC_REL16_HI || t == R_PPC_REL16_HA;
}

// Moves the last instruction of every page that SEC's code crosses into
// its patch area (WS bytes at the end) and branches there instead: the
// ppc476 must not fetch across a page boundary there.  RELOCS (COUNT of
// them, in any order) are the section's relocations as written out;
// those of a moved word move with it.
bool ppc476_patch(kam_link_info* info, asection* sec, kam_byte* contents, Elf_Internal_Rela* relocs,
                  uint64_t count, uint64_t ws, bool big) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  const words w{big};
  const bool relocatable = kam_link_relocatable(info);
  const uint64_t size = sec->size;
  if (ws > size) return true;
  for (uint64_t at = size - ws; ws >= 4 && at + 4 <= size; at += 4) w.put(0x48000002, contents + at);
  const uint32_t p2 = htab->params->pagesize_p2;
  if (p2 == 0 || p2 > 31) return true;
  const uint64_t page = uint64_t{1} << p2;
  const uint64_t start = sec->output_section->vma + sec->output_offset;
  const uint64_t end = start + size - ws;
  // The relocations need not be sorted (trampolines moved some to the
  // end of the code): an index sorted by offset, swept page by page.
  std::vector<std::pair<uint64_t, uint64_t>> order;
  order.reserve(count);
  for (uint64_t i = 0; i < count; i++) order.push_back({relocs[i].r_offset, i});
  std::sort(order.begin(), order.end());
  uint64_t next = 0;
  for (uint64_t addr = (start & ~(page - 1)) + page - 4; addr < end; addr += page) {
    const uint64_t off = addr - start;
    while (next < order.size() && order[next].first < off) next++;
    Elf_Internal_Rela* found = nullptr;
    if (next < order.size() && order[next].first <= off + 3) found = &relocs[order[next].second];
    if (found != nullptr) {
      const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
      if (t == R_PPC_ADDR32 || t == R_PPC_UADDR32 || t == R_PPC_REL32 || t == 37 /* R_PPC_ADDR30 */)
        continue;  // data
    }
    if (off + 4 > size) break;
    const uint32_t insn = w.get(contents + off);
    if ((insn & 0xfe8007fe) == 0x4e800020 || (insn & 0xfc000000) == 0x48000000 ||
        (insn & 0xfe800000) == 0x42800000)
      continue;
    const uint64_t patch = ((start + size - ws + 15) & ~uint64_t{15}) - start;
    w.put(static_cast<uint32_t>(0x48000000 + ((patch - off) & 0x03fffffc)), contents + off);
    const uint32_t back = 0x48000000 | (static_cast<uint32_t>(off - patch) & 0x03fffffc);
    uint32_t words_out[3];
    uint64_t n = 2;
    if ((insn & 0xfc000002) == 0x40000000) {
      int64_t delta = static_cast<int16_t>(insn & 0xfffc) + static_cast<int64_t>(off) -
                      static_cast<int64_t>(patch);
      uint32_t cond = insn;
      if (found != nullptr) {
        if (relocatable) delta = 0;
        const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
        if (!relocatable && (t == R_PPC_REL14_BRTAKEN || t == R_PPC_REL14_BRNTAKEN)) {
          cond = t == R_PPC_REL14_BRTAKEN ? cond | 0x00200000 : cond & ~0x00200000u;
          if (delta >= -0x8000 && delta < 0) cond ^= 0x00200000;
        }
      }
      if (delta >= -0x8000 && delta < 0x8000) {
        words_out[0] = (cond & 0xffff0003) | (static_cast<uint32_t>(delta) & 0xfffc);
        words_out[1] = back;
      } else {
        // Out of the conditional branch's reach from the patch: it skips
        // the branch back to an unconditional branch to its target.
        if (found != nullptr) {
          found->r_offset += 8;
          found->r_info = elf32_r_info(elf32_r_sym(found->r_info), R_PPC_REL24);
        }
        words_out[0] = (cond & 0xffff0003) | 8;
        words_out[1] = back;
        words_out[2] = 0x48000000 | (static_cast<uint32_t>(delta - 8) & 0x03fffffc);
        n = 3;
      }
    } else {
      words_out[0] = insn;
      words_out[1] = back;
    }
    if (found != nullptr) {
      found->r_offset += patch - off;
      const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
      if (is_rel16_addend_kind(t)) found->r_addend += static_cast<int64_t>(patch - off);
    }
    if (patch + 4 * n > size) {
      _kam_report_error("%pA: ppc476 patch area exhausted", sec);
      return false;
    }
    for (uint64_t i = 0; i < n; i++) w.put(words_out[i], contents + patch + 4 * i);
    ws = size - (patch + 4 * n);
  }
  return true;
}

}  // namespace

kam_reloc_status_type ppc_elf_vle_split16_insert(kam* abfd, asection* sec, kam_byte* contents,
                                                 uint64_t offset, ppc32_split16_format fmt,
                                                 uint32_t value, bool fixup) {
  if (!in_range(sec->size, offset, 4)) return kam_reloc_outside_section;
  const words w{abfd->target->data_endian != KAM_ENDIAN_LITTLE};
  uint32_t insn = w.get(contents + offset);
  const uint32_t opcode = insn & 0xfc00f800;
  const bool is_a = opcode == 0x7000C000 || opcode == 0x7000C800 || opcode == 0x7000D000 ||
                    opcode == 0x7000E000 || opcode == 0x7000E800;
  const bool is_d = opcode == 0x70008800 || opcode == 0x70009000 || opcode == 0x70009800 ||
                    opcode == 0x7000A000 || opcode == 0x7000A800 || opcode == 0x7000B000 ||
                    opcode == 0x7000B800;
  if (is_a && fmt == SPLIT16D) {
    if (fixup)
      fmt = SPLIT16A;
    else
      _kam_report_error("%pB(%pA+0x%lx): expected 16A style relocation on 0x%08x insn", abfd, sec,
                        static_cast<unsigned long>(offset), opcode);
  } else if (is_d && fmt == SPLIT16A) {
    if (fixup)
      fmt = SPLIT16D;
    else
      _kam_report_error("%pB(%pA+0x%lx): expected 16D style relocation on 0x%08x insn", abfd, sec,
                        static_cast<unsigned long>(offset), opcode);
  }
  if (fmt == SPLIT16A) {
    insn = (insn & 0xffe0f800) | ((value << 5) & 0x001f0000);
    if ((insn & 0xfc008000) == 0x70000000) {  // e_li
      if (value & 0x8000)
        insn |= 0x7800;
      else
        insn &= ~0x7800u;
    }
  } else {
    insn = (insn & 0xfc1ff800) | ((value << 10) & 0x03e00000);
  }
  insn |= value & 0x7ff;
  w.put(insn, contents + offset);
  return kam_reloc_done;
}

void ppc_elf_vle_split20_store(kam* obfd, kam_byte* field, uint32_t value) {
  const words w{obfd->target->data_endian != KAM_ENDIAN_LITTLE};
  uint32_t insn = w.get(field);
  insn |= ((value >> 5) & 0x7800) | ((value << 5) & 0x001f0000) | (value & 0x7ff);
  w.put(insn, field);
}

int ppc_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                             kam_byte* contents, Elf_Internal_Rela* relocs,
                             Elf_Internal_Sym* local_syms, asection** local_sections) {
  if (ibfd == nullptr || ibfd->target->flavour != kam_flavour_elf ||
      elf_backend_of(ibfd)->target_kind != ELF_TARGET_PPC32) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return 0;
  }
  ppc_elf_howto_init();
  elf_object_record* ir = elf_object_of(ibfd);
  ppc32_object_data* obj = ppc32_object_of(ibfd);
  elf_link_table* etab = elf_link_table_of(info);
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  const bool relocatable = kam_link_relocatable(info);
  const bool pic = kam_link_pic(info);
  const words w{ibfd->target->data_endian != KAM_ENDIAN_LITTLE};
  const uint64_t d = w.big ? 2 : 0;  // a 16-bit field's offset inside its instruction
  const uint64_t local_count = ir->bad_symtab ? 0 : ir->symtab_hdr.sh_info;
  const uint64_t size = sec->size;
  asection* got2 = kam_find_section(ibfd, ".got2");
  const bool debug_section = (sec->flags & KAM_SEC_DEBUGGING) != 0;
  const asection* tls_sec = etab != nullptr ? etab->tls_section : nullptr;
  const bool vle_fixup =
      htab != nullptr && htab->params != nullptr && htab->params->vle_reloc_fixup;
  const bool do_tls_opt = htab != nullptr && (htab->flags & PPC32_DO_TLS_OPT) != 0;
  const bool secure_plt = htab != nullptr && htab->plt_type == PLT_NEW;
  // The VxWorks loader relocates the ".tls_vars" of a position-independent
  // module itself: its relocations make no dynamic ones.
  const bool vxworks_tls = htab != nullptr && htab->plt_type == PLT_VXWORKS && pic &&
                           sec->output_section != nullptr &&
                           strcmp(sec->output_section->name, ".tls_vars") == 0;

  bool ok = true;
  // Bytes of the section's PIC fix-up area taken so far.
  uint64_t picfixup_used = 0;
  const uint64_t n = sec->reloc_count;
  Elf_Internal_Rela* wrel = relocs;
  for (uint64_t k = 0; k < n; k++) {
    Elf_Internal_Rela* rel = &relocs[k];
    uint32_t r_type = static_cast<uint32_t>(elf32_r_type(rel->r_info));
    const uint64_t r_symndx = elf32_r_sym(rel->r_info);
    const reloc_howto_type* howto = ppc_elf_howto_of(r_type);

    // 1. The symbol.
    elf_link_hash_entry* h = nullptr;
    const Elf_Internal_Sym* sym = nullptr;
    asection* sym_sec = nullptr;
    const char* sym_name = nullptr;
    kam_vma relocation = 0;
    bool unresolved = false;
    bool warned = false;
    if (r_symndx < local_count) {
      sym = &local_syms[r_symndx];
      sym_sec = local_sections[r_symndx];
      sym_name = kam_elf_name_of_symbol(ibfd, &ir->symtab_hdr, const_cast<Elf_Internal_Sym*>(sym),
                                        sym_sec);
      if (!relocatable) {
        asection* msec = sym_sec;
        if (msec != nullptr && msec->section_state.info_kind == KAM_SEC_INFO_MERGE &&
            elf_st_type(sym->st_info) == STT_SECTION) {
          relocation =
              _kam_elf_merged_local_rela(obfd, const_cast<Elf_Internal_Sym*>(sym), &msec, rel);
        } else {
          relocation = sym->st_value;
          if (msec != nullptr && msec->output_section != nullptr)
            relocation += msec->output_section->vma + msec->output_offset;
        }
      }
    } else if (r_symndx != 0) {
      if (ir->sym_hashes == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        return 0;
      }
      const uint64_t first = ir->bad_symtab ? 0 : local_count;
      h = elf_follow_links(elf_entry_of(ir->sym_hashes[r_symndx - first]));
      if (h == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        return 0;
      }
      sym_name = h->base.root.string;
      if (elf_entry_defined(h)) {
        sym_sec = h->base.def_section;
        if (sym_sec == nullptr || sym_sec->output_section == nullptr)
          unresolved = true;
        else
          relocation = h->base.def_value + sym_sec->output_offset + sym_sec->output_section->vma;
      } else if (h->base.type == link_sym_weak_undefined) {
        relocation = 0;
      } else if (!relocatable) {
        const bool default_vis = elf_entry_visibility(h) == STV_DEFAULT;
        if (!(info->unresolved_in_objects == kam_unresolved_ignore && default_vis)) {
          const bool is_error =
              (info->unresolved_in_objects == kam_unresolved_report && !info->warn_unresolved) ||
              !default_vis || info->unresolved_in_objects == kam_unresolved_unset;
          if (info->callbacks != nullptr && info->callbacks->on_undefined != nullptr)
            info->callbacks->on_undefined(info, sym_name, ibfd, sec, rel->r_offset, is_error);
          if (is_error) ok = false;
          warned = true;
        }
      }
    }
    if (sym_name == nullptr) sym_name = "";
    // An indirect function is reached through its .glink stub, which calls
    // the implementation its resolver chose at start-up.
    kam_vma stub = 0;
    if (!relocatable && h != nullptr && h->sym_type == STT_GNU_IFUNC &&
        ppc_elf_ifunc_stub(info, link_entry_of(h), &stub)) {
      relocation = stub;
      // The stub of a position-independent output loads its .iplt word
      // relative to the caller's GOT pointer, which bss-plt code without
      // a .got2 key does not set up the secure-plt way.
      const bool plt16 = r_type == R_PPC_PLT16_LO || r_type == R_PPC_PLT16_HI ||
                         r_type == R_PPC_PLT16_HA;
      const bool keyed =
          (r_type == R_PPC_PLTREL24 || plt16) && rel->r_addend >= 32768 && got2 != nullptr;
      if (pic && !keyed && (is_branch_kind(r_type) || plt16) && htab != nullptr &&
          htab->plt_type != PLT_NEW &&
          (etab == nullptr || !etab->dynamic_sections_made || h->dynsym_index == -1)) {
        link_message(info, "%X%H: unsupported bss-plt -fPIC ifunc %s\n", ibfd, sec, rel->r_offset,
                     sym_name);
        ok = false;
      }
    }
    // Calls of a function that binds at load time go through its .glink
    // stub (secure-plt) or its .plt slot (bss-plt).
    bool via_plt = false;
    if (!relocatable && h != nullptr && is_branch_kind(r_type)) {
      const bool keyed = pic && r_type == R_PPC_PLTREL24 && rel->r_addend >= 32768;
      if (ppc_elf_plt_call_target(info, h, keyed ? got2 : nullptr, keyed ? rel->r_addend : 0,
                                  &stub)) {
        relocation = stub;
        unresolved = false;
        warned = false;
        via_plt = true;
      }
    }
    // Local indirect functions get no stub: the relocation would reach
    // the resolver instead of the function.
    if (!relocatable && sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC)
      unresolved = true;

    // 2. A symbol in a discarded section: the field is cleared.
    if (sym_sec != nullptr && !kam_is_abs_section(sym_sec) && sym_sec->output_section != nullptr &&
        kam_is_abs_section(sym_sec->output_section) &&
        sym_sec->section_state.info_kind != KAM_SEC_INFO_MERGE &&
        sym_sec->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS) {
      if (howto != nullptr) _kam_zero_reloc_field(howto, ibfd, sec, contents, rel->r_offset);
      if (relocatable && debug_section) continue;  // dropped
      rel->r_info = 0;
      rel->r_addend = 0;
      if (wrel != rel) *wrel = *rel;
      wrel++;
      continue;
    }

    // Trampolines that relaxation appended: their words, and the @ha and
    // @l halves of their target as the relocations of those words.
    if (r_type == R_PPC_TRAMP || r_type == R_PPC_TRAMP_PLT || r_type == R_PPC_TRAMP_PLTREL24) {
      const uint64_t stub_start = pic ? rel->r_offset - 12 : rel->r_offset;
      if ((pic && rel->r_offset < 12) || !in_range(size, stub_start, pic ? 32 : 16)) {
        report_unsupported(ibfd, r_type, howto);
        ok = false;
        if (wrel != rel) *wrel = *rel;
        wrel++;
        continue;
      }
      kam_vma value = relocation;
      if (r_type == R_PPC_TRAMP_PLTREL24) rel->r_addend = 0;
      const kam_vma place = rel->r_offset + sec->output_offset +
                            (sec->output_section != nullptr ? sec->output_section->vma : 0);
      static const uint32_t pic_words[8] = {0x7c0802a6, 0x429f0005, 0x7d8802a6, 0x3d8c0000,
                                            0x398c0000, 0x7c0803a6, 0x7d8903a6, 0x4e800420};
      static const uint32_t abs_words[4] = {0x3d800000, 0x398c0000, 0x7d8903a6, 0x4e800420};
      const uint32_t* tmpl = pic ? pic_words : abs_words;
      const uint32_t count = pic ? 8 : 4;
      if (pic) value -= place - 4;  // mflr r12 yields the address after the bcl
      const uint32_t v =
          relocatable ? 0 : static_cast<uint32_t>(value + static_cast<kam_vma>(rel->r_addend));
      for (uint32_t i = 0; i < count; i++) {
        uint32_t word = tmpl[i];
        const uint64_t at = stub_start + 4 * i;
        if (at == rel->r_offset) word |= ((v + 0x8000) >> 16) & 0xffff;
        if (at == rel->r_offset + 4) word |= v & 0xffff;
        w.put(word, contents + at);
      }
      Elf_Internal_Rela ha = *rel;
      ha.r_info = elf32_r_info(r_symndx, R_PPC_ADDR16_HA);
      ha.r_offset = rel->r_offset + d;
      Elf_Internal_Rela lo = ha;
      lo.r_info = elf32_r_info(r_symndx, R_PPC_ADDR16_LO);
      lo.r_offset = rel->r_offset + 4 + d;
      *wrel++ = ha;
      if (wrel == rel + 1) {
        // No dropped entry to reuse: the array's spare R_PPC_NONE at the
        // end makes room.
        if (k + 1 >= n || elf32_r_type(relocs[n - 1].r_info) != R_PPC_NONE) {
          _kam_report_error("%pB: %pA: no spare relocation for a trampoline", ibfd, sec);
          continue;
        }
        memmove(rel + 2, rel + 1, (n - k - 2) * sizeof(Elf_Internal_Rela));
        k++;
      }
      *wrel++ = lo;
      continue;
    }

    // 3. A relocatable link adjusts only what must move and copies out.
    if (relocatable) {
      if (r_type == R_PPC_PLTREL24 && rel->r_addend != 0 && got2 != nullptr)
        rel->r_addend += static_cast<int64_t>(got2->output_offset);
      if (wrel != rel) *wrel = *rel;
      wrel++;
      continue;
    }

    // TLS sequences that the TLS optimisation took out of the general-
    // or local-dynamic (or GOT-loaded initial-exec) model, as the
    // symbol's mask now says.
    {
      uint8_t tls_mask = 0;
      if (h != nullptr)
        tls_mask = ppc32_entry_of(link_entry_of(h))->tls_mask;
      else if (r_symndx < local_count && obj != nullptr && obj->local_tls_mask != nullptr)
        tls_mask = obj->local_tls_mask[r_symndx];
      const bool any = (tls_mask & TLS_MASK_ANY) != 0;
      const bool insn_in = rel->r_offset >= d && in_range(size, rel->r_offset - d, 4);
      const bool marker_in = in_range(size, rel->r_offset, 4);
      Elf_Internal_Rela* next = k + 1 < n ? &relocs[k + 1] : nullptr;
      uint32_t new_type = r_type;
      bool again = false;
      // The local symbol that stands for a local-dynamic block: the first
      // of this section; the addend makes its value the block + 0x8000.
      auto local_dynamic_base = [&](uint64_t* index, int64_t* addend) {
        uint64_t i = 1;
        if (local_syms == nullptr || local_sections == nullptr) i = local_count;
        while (i < local_count && local_sections[i] != sec) i++;
        if (i >= local_count) i = 0;
        kam_vma base = tls_sec != nullptr ? tls_sec->vma : 0;
        base += 0x8000;
        if (i != 0)
          base -= local_syms[i].st_value + sec->output_offset +
                  (sec->output_section != nullptr ? sec->output_section->vma : 0);
        *index = i;
        *addend = static_cast<int64_t>(base);
      };
      // A general- or local-dynamic argument set-up: its call of
      // __tls_get_addr, when no marker ties them, is the next relocation.
      auto set_up_call = [&]() -> Elf_Internal_Rela* {
        if (htab == nullptr || next == nullptr ||
            !ppc32_section_bit_of(sec, PPC32_SEC_NOMARK_TLS_GET_ADDR) ||
            !is_branch_kind(static_cast<uint32_t>(elf32_r_type(next->r_info))))
          return nullptr;
        const uint64_t callee = elf32_r_sym(next->r_info);
        if (callee < local_count || ir->sym_hashes == nullptr) return nullptr;
        const uint64_t first = ir->bad_symtab ? 0 : local_count;
        elf_link_hash_entry* c = elf_follow_links(elf_entry_of(ir->sym_hashes[callee - first]));
        return c != nullptr && c == htab->tls_get_addr ? next : nullptr;
      };
      switch (r_type) {
        case R_PPC_GOT_TPREL16:
        case R_PPC_GOT_TPREL16_LO:
          // lwz rT,x@got@tprel(rA) -> addis rT,r2,x@tprel@ha
          if (any && (tls_mask & TLS_MASK_TPREL) == 0 && insn_in) {
            const uint32_t insn = w.get(contents + rel->r_offset - d);
            w.put((insn & 0x03e00000) | 0x3c020000, contents + rel->r_offset - d);
            new_type = R_PPC_TPREL16_HA;
          }
          break;
        case R_PPC_GOT_TPREL16_HI:
        case R_PPC_GOT_TPREL16_HA:
          // The high part of a GOT offset whose entry is gone.
          if (any && (tls_mask & TLS_MASK_TPREL) == 0 && insn_in) {
            rel->r_offset -= d;
            w.put(NOP, contents + rel->r_offset);
            new_type = R_PPC_NONE;
          }
          break;
        case R_PPC_TLS:
          // add rT,rA,x@tls -> addi rT,rA,x@tprel@l (and the indexed
          // loads and stores their D-forms).
          if (any && (tls_mask & TLS_MASK_TPREL) == 0 && marker_in) {
            const uint32_t insn = w.get(contents + rel->r_offset);
            const uint32_t rewritten = ppc_elf_tls_marker_insn_rewrite(insn, 2);
            if (rewritten == 0) {
              link_message(info, "%X%H: error: %s with unexpected instruction %x\n", ibfd, sec,
                           rel->r_offset, "R_PPC_TLS", insn);
              ok = false;
            } else {
              w.put(rewritten, contents + rel->r_offset);
              rel->r_offset += d;
              new_type = R_PPC_TPREL16_LO;
            }
          }
          break;
        case R_PPC_GOT_TLSGD16_HI:
        case R_PPC_GOT_TLSGD16_HA:
        case R_PPC_GOT_TLSLD16_HI:
        case R_PPC_GOT_TLSLD16_HA: {
          const bool gd = r_type == R_PPC_GOT_TLSGD16_HI || r_type == R_PPC_GOT_TLSGD16_HA;
          if (!any || (tls_mask & (gd ? TLS_MASK_GD : TLS_MASK_LOCAL_DYN)) != 0 || !insn_in)
            break;
          if (gd && (tls_mask & TLS_MASK_GD_IE) != 0) {
            new_type = r_type - R_PPC_GOT_TLSGD16 + R_PPC_GOT_TPREL16;
          } else {
            rel->r_offset -= d;
            w.put(NOP, contents + rel->r_offset);
            new_type = R_PPC_NONE;
          }
          break;
        }
        case R_PPC_GOT_TLSGD16:
        case R_PPC_GOT_TLSGD16_LO:
        case R_PPC_GOT_TLSLD16:
        case R_PPC_GOT_TLSLD16_LO: {
          const bool gd = r_type == R_PPC_GOT_TLSGD16 || r_type == R_PPC_GOT_TLSGD16_LO;
          if (!any || (tls_mask & (gd ? TLS_MASK_GD : TLS_MASK_LOCAL_DYN)) != 0 || !insn_in)
            break;
          Elf_Internal_Rela* call = set_up_call();
          const bool call_in = call != nullptr && in_range(size, call->r_offset, 4);
          const uint32_t insn = w.get(contents + rel->r_offset - d);
          if (gd && (tls_mask & TLS_MASK_GD_IE) != 0) {
            // Initial-exec: lwz rT,x@got@tprel(rA); the call adds r2.
            w.put((insn & 0x03ff0000) | 0x80000000, contents + rel->r_offset - d);
            if (call_in) {
              w.put(0x7c631214, contents + call->r_offset);  // add r3,r3,r2
              call->r_info = elf32_r_info(0, R_PPC_NONE);
            }
            new_type = r_type - R_PPC_GOT_TLSGD16 + R_PPC_GOT_TPREL16;
            break;
          }
          // Local-exec: addis rT,r2,x@tprel@ha; the call becomes
          // addi r3,r3,x@tprel@l.
          w.put((insn & 0x03e00000) | 0x3c020000, contents + rel->r_offset - d);
          uint64_t symndx = r_symndx;
          if (!gd) {
            int64_t addend = 0;
            local_dynamic_base(&symndx, &addend);
            rel->r_addend = addend;
            again = true;
          }
          rel->r_info = elf32_r_info(symndx, R_PPC_TPREL16_HA);
          if (call_in) {
            w.put(0x38630000, contents + call->r_offset);
            call->r_info = elf32_r_info(symndx, R_PPC_TPREL16_LO);
            call->r_offset += d;
            call->r_addend = rel->r_addend;
          }
          new_type = R_PPC_TPREL16_HA;
          break;
        }
        case R_PPC_TLSGD:
        case R_PPC_TLSLD: {
          const bool gd = r_type == R_PPC_TLSGD;
          if (!any || (tls_mask & (gd ? TLS_MASK_GD : TLS_MASK_LOCAL_DYN)) != 0 ||
              next == nullptr || !marker_in)
            break;
          const uint32_t next_type = static_cast<uint32_t>(elf32_r_type(next->r_info));
          if (next_type == R_PPC_PLT16_LO || next_type == R_PPC_PLT16_HI ||
              next_type == R_PPC_PLT16_HA || next_type == R_PPC_PLTSEQ) {
            w.put(NOP, contents + rel->r_offset);
            next->r_info = elf32_r_info(0, R_PPC_NONE);
            break;
          }
          // The marker sits on the call it marks.
          if (next->r_offset != rel->r_offset) {
            link_message(info, "%X%H: error: %s with unexpected instruction %x\n", ibfd, sec,
                         rel->r_offset, gd ? "R_PPC_TLSGD" : "R_PPC_TLSLD",
                         w.get(contents + rel->r_offset));
            ok = false;
            break;
          }
          const uint64_t marker = rel->r_offset;
          if (gd && (tls_mask & TLS_MASK_GD_IE) != 0) {
            w.put(0x7c631214, contents + marker);  // add r3,r3,r2
            new_type = R_PPC_NONE;
          } else {
            w.put(0x38630000, contents + marker);  // addi r3,r3,0
            rel->r_offset += d;
            new_type = R_PPC_TPREL16_LO;
            if (!gd) {
              uint64_t symndx = 0;
              int64_t addend = 0;
              local_dynamic_base(&symndx, &addend);
              rel->r_addend = addend;
              rel->r_info = elf32_r_info(symndx, R_PPC_TPREL16_LO);
              again = true;
            }
          }
          next->r_info = elf32_r_info(0, R_PPC_NONE);
          break;
        }
        default:
          break;
      }
      if (again) {
        // The relocation now names the local-dynamic base: resolved anew.
        k--;
        continue;
      }
      if (new_type != r_type) {
        r_type = new_type;
        rel->r_info = elf32_r_info(r_symndx, r_type);
        howto = ppc_elf_howto_of(r_type);
      }
    }

    // 4. Branch prediction hints follow the branch's direction.
    if (r_type == R_PPC_ADDR14_BRTAKEN || r_type == R_PPC_ADDR14_BRNTAKEN ||
        r_type == R_PPC_REL14_BRTAKEN || r_type == R_PPC_REL14_BRNTAKEN) {
      if (in_range(size, rel->r_offset, 4)) {
        const uint32_t hint =
            r_type == R_PPC_ADDR14_BRTAKEN || r_type == R_PPC_REL14_BRTAKEN ? 0x00200000 : 0;
        uint32_t insn = (w.get(contents + rel->r_offset) & ~0x00200000u) | hint;
        const kam_vma place = rel->r_offset + sec->output_offset +
                              (sec->output_section != nullptr ? sec->output_section->vma : 0);
        if (static_cast<int64_t>(relocation + rel->r_addend - place) < 0) insn ^= 0x00200000;
        w.put(insn, contents + rel->r_offset);
      }
    }

    // 5. The value of the kind.
    kam_vma addend = static_cast<kam_vma>(rel->r_addend);
    bool store = true;
    bool needs_dynamic = false;
    kam_reloc_status_type status = kam_reloc_done;

    // The PIC fix-up of a protected variable of a shared library: "lis
    // rT,v@ha" branches to a patch that loads v's address from its GOT
    // entry into rT; the @l instruction then only applies the addend.
    bool fixup_lo = false;
    if ((r_type == R_PPC_ADDR16_HA || r_type == R_PPC_ADDR16_LO) &&
        ppc_elf_pic_fixup_candidate(info, h) && rel->r_offset >= d &&
        in_range(size, rel->r_offset - d, 4)) {
      const uint64_t at = rel->r_offset - d;
      const uint32_t insn = w.get(contents + at);
      if (r_type == R_PPC_ADDR16_LO) {
        const uint32_t op = insn >> 26;
        const bool known = op == 14 || op == 32 || op == 34 || op == 36 || op == 38 || op == 40 ||
                           op == 42 || op == 44 || op == 46 || op == 47 || op == 48 || op == 50 ||
                           op == 52 || op == 54 || (op == 58 && (insn & 3) != 1) ||
                           (op == 62 && ((insn & 3) == 0 || (insn & 3) == 3));
        if (known)
          fixup_lo = true;
        else
          _kam_report_error("%pB(%pA+%#lx): error: %s with unexpected instruction %#x", ibfd, sec,
                            static_cast<unsigned long>(rel->r_offset), "R_PPC_ADDR16_LO", insn);
      } else if ((insn & 0xfc1f0000) != 0x3c000000) {
        _kam_report_error("%pB(%pA+%#lx): error: %s with unexpected instruction %#x", ibfd, sec,
                          static_cast<unsigned long>(rel->r_offset), "R_PPC_ADDR16_HA", insn);
      } else {
        int64_t got_offset = 0;
        bool first_write = false;
        bool stub_written = false;
        kam_vma got_base = 0;
        ppc32_section_patch_info* fix = ppc32_patch_info_of(sec);
        const uint64_t areas =
            fix != nullptr ? uint64_t{fix->workaround_size} + fix->picfixup_size : 0;
        const uint64_t p = size - areas + picfixup_used;
        if (fix == nullptr || areas > size || fix->picfixup_size < picfixup_used + 12) {
          // Never past the section: relaxation reserves 12 bytes for each
          // of these.
          link_message(info, "%X%H: no room for the PIC fix-up of `%s'\n", ibfd, sec,
                       rel->r_offset, sym_name);
          ok = false;
        } else if (etab == nullptr || etab->got_symbol == nullptr ||
                   !static_value(link_entry_of(etab->got_symbol), &got_base) ||
                   !ppc_elf_got_entry(info, ibfd, link_entry_of(h), 0, 0, &got_offset,
                                      &first_write)) {
          link_message(info, "%X%H: no GOT entry for `%s'\n", ibfd, sec, rel->r_offset, sym_name);
          ok = false;
        } else {
          const uint32_t g = static_cast<uint32_t>(got_base + static_cast<kam_vma>(got_offset));
          const uint64_t off = p - at;
          if (off >= 0x1fffffd || (off & 3) != 0) {
            link_message(info, "%X%H: fixup branch overflow\n", ibfd, sec, rel->r_offset);
            ok = false;
          } else {
            picfixup_used += 12;
            stub_written = true;
            w.put(static_cast<uint32_t>(0x48000000 | off), contents + at);
            w.put((insn & 0x3fe00000) | (((g + 0x8000) >> 16) & 0xffff), contents + p);
            w.put(((insn & 0x3fe00000) | ((insn >> 5) & 0x001f0000) | (g & 0xffff)) ^ 0xbc000000,
                  contents + p + 4);
            w.put(0x48000000 | (static_cast<uint32_t>(-4 - static_cast<int64_t>(off)) & 0x03ffffff),
                  contents + p + 8);
            // Written out, the relocations are those of the stub's two
            // halves of the GOT entry's address.
            Elf_Internal_Rela ha{};
            ha.r_offset = p + d;
            ha.r_info = elf32_r_info(0, R_PPC_ADDR16_HA);
            ha.r_addend = static_cast<int64_t>(g);
            Elf_Internal_Rela lo = ha;
            lo.r_offset = p + 4 + d;
            lo.r_info = elf32_r_info(0, R_PPC_ADDR16_LO);
            *wrel++ = ha;
            if (wrel == rel + 1) {
              // No dropped entry to reuse: a spare R_PPC_NONE at the end
              // of the array makes room.
              if (k + 1 < n && elf32_r_type(relocs[n - 1].r_info) == R_PPC_NONE &&
                  relocs[n - 1].r_offset == 0) {
                memmove(rel + 2, rel + 1, (n - k - 2) * sizeof(Elf_Internal_Rela));
                k++;
                *wrel++ = lo;
              }
            } else {
              *wrel++ = lo;
            }
          }
          if (first_write && h->dynsym_index != -1) {
            Elf_Internal_Rela outrel{};
            outrel.r_offset = g;
            outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_GLOB_DAT);
            if (!elf_append_rela_entry(obfd, etab->relgot_section, &outrel)) {
              link_message(info, "%X%H: no room for the dynamic relocation of `%s'\n", ibfd, sec,
                           rel->r_offset, sym_name);
              ok = false;
            }
          }
        }
        if (stub_written) continue;
        if (wrel != rel) *wrel = *rel;
        wrel++;
        continue;
      }
    }
    // Every kind handled below has a descriptor.
    switch (howto != nullptr ? r_type : 0x100) {
      case R_PPC_NONE:
      case R_PPC_TLS:
      case R_PPC_TLSGD:
      case R_PPC_TLSLD:
      case R_PPC_EMB_MRKREF:
      case R_PPC_GNU_VTINHERIT:
      case R_PPC_GNU_VTENTRY:
        // Markers: nothing is stored, so a symbol that only the loader
        // resolves (a shared library's variable) is fine.
        store = false;
        unresolved = false;
        break;
      case R_PPC_ADDR32:
      case R_PPC_ADDR16:
      case R_PPC_ADDR16_LO:
      case R_PPC_ADDR16_HI:
      case R_PPC_ADDR16_HA:
      case R_PPC_UADDR32:
      case R_PPC_UADDR16:
        needs_dynamic = true;
        break;
      case R_PPC_ADDR24:
      case R_PPC_ADDR14:
      case R_PPC_ADDR14_BRTAKEN:
      case R_PPC_ADDR14_BRNTAKEN:
        needs_dynamic = !(h != nullptr && !pic);
        break;
      case R_PPC_REL24:
      case R_PPC_REL14:
      case R_PPC_REL14_BRTAKEN:
      case R_PPC_REL14_BRNTAKEN:
      case R_PPC_VLE_REL8:
      case R_PPC_VLE_REL15:
      case R_PPC_VLE_REL24:
        needs_dynamic = !(via_plt || calls_resolve_locally(info, h) ||
                          (etab != nullptr && h == etab->got_symbol) || (h != nullptr && !pic));
        break;
      case R_PPC_REL32:
        needs_dynamic = !(h == nullptr || (etab != nullptr && h == etab->got_symbol));
        break;
      case R_PPC_PLTREL24:
        // Without a PLT entry the call goes straight to the symbol; a
        // non-zero addend is the .got2 offset and never applied.
        addend = 0;
        break;
      case R_PPC_LOCAL24PC:
        if (unresolved) {
          if (info->callbacks != nullptr && info->callbacks->on_undefined != nullptr)
            info->callbacks->on_undefined(info, sym_name, ibfd, sec, rel->r_offset, true);
          ok = false;
          store = false;
        } else if (h != nullptr && h->sym_type == STT_GNU_IFUNC && pic) {
          link_message(info, "%X%H: @local call to ifunc %s\n", ibfd, sec, rel->r_offset, sym_name);
          ok = false;
        }
        break;
      case R_PPC_PLT16_LO:
      case R_PPC_PLT16_HI:
      case R_PPC_PLT16_HA:
      case R_PPC_PLTSEQ:
      case R_PPC_PLTCALL: {
        // Position-dependent code loads the PLT word's address with lis:
        // "addis rT,r30" of -fPIC code becomes one; position-independent
        // code adds the @ha half to its GOT pointer.
        if (r_type == R_PPC_PLT16_HA && rel->r_offset >= d &&
            in_range(size, rel->r_offset - d, 4)) {
          kam_byte* p = contents + rel->r_offset - d;
          const uint32_t insn = w.get(p);
          if ((insn >> 26) == 15 && (insn & 0x001f0000) != 0) {
            if (!pic) w.put(insn & 0x3fe0ffff, p);
          } else if (pic) {
            link_message(info, "%P: %H: error: %s with unexpected instruction %x\n", ibfd, sec,
                         rel->r_offset, howto->display_name, insn);
          }
        }
        // The call loads the function's address from its PLT word; without
        // one the sequence becomes a direct call below.
        const bool keyed = pic && r_type != R_PPC_PLTSEQ && r_type != R_PPC_PLTCALL &&
                           rel->r_addend >= 32768;
        kam_vma word = 0;
        if (h != nullptr && ppc_elf_inline_plt_word(info, h, keyed ? got2 : nullptr,
                                                    keyed ? rel->r_addend : 0, &word)) {
          relocation = word;
          unresolved = false;
          warned = false;
        } else {
          unresolved = true;
        }
        addend = 0;
        break;
      }
      case R_PPC_SDAREL16:
      case R_PPC_EMB_SDA2REL: {
        const bool first = r_type == R_PPC_SDAREL16;
        kam_vma base = 0;
        if (sym_sec == nullptr || sym_sec->output_section == nullptr ||
            !static_value(find_symbol(info, first ? "_SDA_BASE_" : "_SDA2_BASE_"), &base)) {
          unresolved = true;
          break;
        }
        addend -= base;
        const char* oname = sym_sec->output_section->name;
        if (strcmp(oname, first ? ".sdata" : ".sdata2") != 0 &&
            strcmp(oname, first ? ".sbss" : ".sbss2") != 0)
          _kam_report_error(
              "%pB: the target (%s) of a %s relocation is in the wrong output section (%s)", ibfd,
              sym_name, howto->display_name, oname);
        break;
      }
      case R_PPC_SECTOFF:
      case R_PPC_SECTOFF_LO:
      case R_PPC_SECTOFF_HI:
      case R_PPC_SECTOFF_HA:
        if (sym_sec == nullptr || sym_sec->output_section == nullptr)
          unresolved = true;
        else
          addend -= sym_sec->output_section->vma;
        break;
      case R_PPC_TOC16:
        if (sym_sec == nullptr || sym_sec->output_section == nullptr)
          unresolved = true;
        else {
          if (strcmp(sym_sec->name, ".got") != 0 && strcmp(sym_sec->name, ".cgot") != 0)
            _kam_report_error("%pB: %s against `%s' in section %pA, which is not .got", ibfd,
                              howto->display_name, sym_name, sym_sec);
          addend -= sym_sec->output_section->vma + sym_sec->output_offset + 0x8000;
        }
        break;
      case R_PPC_DTPMOD32:
        relocation = 1;
        addend = 0;
        needs_dynamic = true;
        break;
      case R_PPC_TPREL16:
      case R_PPC_TPREL16_LO:
      case R_PPC_TPREL16_HI:
      case R_PPC_TPREL16_HA:
        if (h != nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1 &&
            rel->r_offset >= d && in_range(size, rel->r_offset - d, 4)) {
          const uint32_t insn = ppc_elf_tprel_insn_rewrite(w.get(contents + rel->r_offset - d), 2);
          if (insn != 0) w.put(insn, contents + rel->r_offset - d);
          break;
        }
        if (tls_sec != nullptr) addend -= tls_sec->vma + 0x7000;
        needs_dynamic = true;
        break;
      case R_PPC_TPREL32:
        if (tls_sec != nullptr) addend -= tls_sec->vma + 0x7000;
        needs_dynamic = true;
        break;
      case R_PPC_DTPREL16:
      case R_PPC_DTPREL16_LO:
      case R_PPC_DTPREL16_HI:
      case R_PPC_DTPREL16_HA:
        if (tls_sec != nullptr) addend -= tls_sec->vma + 0x8000;
        break;
      case R_PPC_DTPREL32:
        if (tls_sec != nullptr) addend -= tls_sec->vma + 0x8000;
        needs_dynamic = true;
        break;
      case R_PPC_EMB_NADDR32:
      case R_PPC_EMB_NADDR16:
      case R_PPC_EMB_NADDR16_LO:
      case R_PPC_EMB_NADDR16_HI:
      case R_PPC_EMB_NADDR16_HA:
        addend -= 2 * relocation;
        break;
      case R_PPC_EMB_SDA21:
      case R_PPC_EMB_RELSDA:
      case R_PPC_VLE_SDA21:
      case R_PPC_VLE_SDA21_LO: {
        if (!in_range(size, rel->r_offset, 4)) {
          status = kam_reloc_outside_section;
          break;
        }
        if (sym_sec == nullptr || sym_sec->output_section == nullptr) {
          unresolved = true;
          break;
        }
        const char* oname = sym_sec->output_section->name;
        unsigned reg;
        const char* base_name;
        if (strcmp(oname, ".sdata") == 0 || strcmp(oname, ".sbss") == 0) {
          reg = 13;
          base_name = "_SDA_BASE_";
        } else if (strcmp(oname, ".sdata2") == 0 || strcmp(oname, ".sbss2") == 0) {
          reg = 2;
          base_name = "_SDA2_BASE_";
        } else if (strcmp(oname, ".PPC.EMB.sdata0") == 0 || strcmp(oname, ".PPC.EMB.sbss0") == 0) {
          reg = 0;
          base_name = nullptr;
        } else {
          _kam_report_error(
              "%pB: the target (%s) of a %s relocation is in the wrong output section (%s)", ibfd,
              sym_name, howto->display_name, oname);
          kam_set_error(KAM_E_BAD_VALUE);
          ok = false;
          store = false;
          break;
        }
        if (base_name != nullptr) {
          kam_vma base = 0;
          if (!static_value(find_symbol(info, base_name), &base)) {
            unresolved = true;
            break;
          }
          addend -= base;
        }
        if (r_type == R_PPC_EMB_RELSDA) break;
        if (r_type == R_PPC_EMB_SDA21) rel->r_offset &= ~uint64_t{1};
        uint32_t insn = w.get(contents + rel->r_offset);
        if (reg == 0 && (r_type == R_PPC_VLE_SDA21 || r_type == R_PPC_VLE_SDA21_LO)) {
          const uint32_t v = static_cast<uint32_t>(relocation + addend);
          insn = 0x70000000 | (insn & 0x03e00000) | ((v >> 5) & 0x7800) | ((v << 5) & 0x001f0000) |
                 (v & 0x7ff);
          w.put(insn, contents + rel->r_offset);
          if (r_type == R_PPC_VLE_SDA21 && uint32_t(v + 0x80000) > 0x100000)
            status = kam_reloc_overflowed;
          store = false;
          break;
        }
        insn = (insn & 0xffe0ffff) | (reg << 16);
        w.put(insn, contents + rel->r_offset);
        break;
      }
      case R_PPC_VLE_LO16A:
      case R_PPC_VLE_LO16D:
      case R_PPC_VLE_HI16A:
      case R_PPC_VLE_HI16D:
      case R_PPC_VLE_HA16A:
      case R_PPC_VLE_HA16D:
      case R_PPC_VLE_SDAREL_LO16A:
      case R_PPC_VLE_SDAREL_LO16D:
      case R_PPC_VLE_SDAREL_HI16A:
      case R_PPC_VLE_SDAREL_HI16D:
      case R_PPC_VLE_SDAREL_HA16A:
      case R_PPC_VLE_SDAREL_HA16D: {
        const bool sda = r_type >= R_PPC_VLE_SDAREL_LO16A;
        uint32_t v = static_cast<uint32_t>(relocation + addend);
        store = false;
        if (sda) {
          if (!in_range(size, rel->r_offset, 4)) {
            status = kam_reloc_outside_section;
            break;
          }
          if (sym_sec == nullptr || sym_sec->output_section == nullptr) {
            unresolved = true;
            break;
          }
          const char* oname = sym_sec->output_section->name;
          const char* base_name = nullptr;
          if (strcmp(oname, ".sdata") == 0 || strcmp(oname, ".sbss") == 0)
            base_name = "_SDA_BASE_";
          else if (strcmp(oname, ".sdata2") == 0 || strcmp(oname, ".sbss2") == 0)
            base_name = "_SDA2_BASE_";
          if (base_name == nullptr) {
            _kam_report_error(
                "%pB: the target (%s) of a %s relocation is in the wrong output section (%s)", ibfd,
                sym_name, howto->display_name, oname);
            kam_set_error(KAM_E_BAD_VALUE);
            ok = false;
            break;
          }
          kam_vma base = 0;
          if (!static_value(find_symbol(info, base_name), &base)) {
            unresolved = true;
            break;
          }
          v -= static_cast<uint32_t>(base);
        }
        const uint32_t rel_kind =
            sda ? r_type - (R_PPC_VLE_SDAREL_LO16A - R_PPC_VLE_LO16A) : r_type;
        if (rel_kind == R_PPC_VLE_HI16A || rel_kind == R_PPC_VLE_HI16D)
          v >>= 16;
        else if (rel_kind == R_PPC_VLE_HA16A || rel_kind == R_PPC_VLE_HA16D)
          v = (v + 0x8000) >> 16;
        const ppc32_split16_format fmt =
            (rel_kind - R_PPC_VLE_LO16A) % 2 == 0 ? SPLIT16A : SPLIT16D;
        status = ppc_elf_vle_split16_insert(ibfd, sec, contents, rel->r_offset, fmt, v, vle_fixup);
        break;
      }
      case R_PPC_VLE_ADDR20:
        store = false;
        if (!in_range(size, rel->r_offset, 4))
          status = kam_reloc_outside_section;
        else
          ppc_elf_vle_split20_store(obfd, contents + rel->r_offset,
                                    static_cast<uint32_t>(relocation));
        break;
      case R_PPC_REL16DX_HA:
      case R_PPC_REL16:
      case R_PPC_REL16_LO:
      case R_PPC_REL16_HI:
      case R_PPC_REL16_HA:
        break;
      case R_PPC_GOT16:
      case R_PPC_GOT16_LO:
      case R_PPC_GOT16_HI:
      case R_PPC_GOT16_HA: {
        // The entry holds the symbol's address; the field its offset from
        // _GLOBAL_OFFSET_TABLE_.  Entries that need a dynamic relocation
        // (position-independent output, symbols bound at load time) are
        // not made by this link.
        // An undefined weak symbol with a dynamic symbol is the loader's to
        // find (0 when nothing defines it); one without stays 0, absolute.
        const bool preemptible = h != nullptr && !calls_resolve_locally(info, h) &&
                                 (h->base.type != link_sym_weak_undefined || h->dynsym_index != -1);
        const bool absolute =
          (sym_sec != nullptr && kam_is_abs_section(sym_sec)) ||
          (h != nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1);
        if (warned) {
          store = false;
          break;
        }
        const bool dynamic_got = (preemptible && h->dynsym_index != -1) || (pic && !absolute);
        if ((preemptible && h->dynsym_index == -1) ||
            (dynamic_got && (etab == nullptr || etab->relgot_section == nullptr))) {
          status = kam_reloc_unsupported;
          store = false;
          break;
        }
        int64_t got_offset = 0;
        bool first_write = false;
        if (!ppc_elf_got_entry(info, ibfd, link_entry_of(h), h != nullptr ? 0 : r_symndx,
                               relocation, &got_offset, &first_write)) {
          link_message(info, "%X%H: no GOT entry for `%s'\n", ibfd, sec, rel->r_offset, sym_name);
          ok = false;
          store = false;
          break;
        }
        if (first_write && dynamic_got) {
          // The loader fills the entry: the symbol's address (GLOB_DAT) or
          // this output's load address plus the link-time one (RELATIVE).
          kam_vma got_at = 0;
          static_value(link_entry_of(etab->got_symbol), &got_at);
          Elf_Internal_Rela outrel{};
          outrel.r_offset = got_at + static_cast<kam_vma>(got_offset);
          if (preemptible) {
            outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_GLOB_DAT);
          } else {
            outrel.r_info = elf32_r_info(0, R_PPC_RELATIVE);
            outrel.r_addend = static_cast<int64_t>(relocation);
          }
          if (!elf_append_rela_entry(obfd, etab->relgot_section, &outrel)) {
            link_message(info, "%X%H: no room for the dynamic relocation of `%s'\n", ibfd, sec,
                         rel->r_offset, sym_name);
            ok = false;
          }
        }
        relocation = static_cast<kam_vma>(got_offset);
        unresolved = false;
        // The entry holds the symbol's address: the addend moves the field
        // off it, to whatever entry follows.
        if (rel->r_addend != 0)
          link_message(info, "%H: non-zero addend on %s reloc against `%s'\n", ibfd, sec,
                       rel->r_offset, howto->display_name, sym_name);
        break;
      }
      case R_PPC_GOT_TLSGD16:
      case R_PPC_GOT_TLSGD16_LO:
      case R_PPC_GOT_TLSGD16_HI:
      case R_PPC_GOT_TLSGD16_HA:
      case R_PPC_GOT_TLSLD16:
      case R_PPC_GOT_TLSLD16_LO:
      case R_PPC_GOT_TLSLD16_HI:
      case R_PPC_GOT_TLSLD16_HA:
      case R_PPC_GOT_DTPREL16:
      case R_PPC_GOT_DTPREL16_LO:
      case R_PPC_GOT_DTPREL16_HI:
      case R_PPC_GOT_DTPREL16_HA:
      case R_PPC_GOT_TPREL16:
      case R_PPC_GOT_TPREL16_LO:
      case R_PPC_GOT_TPREL16_HI:
      case R_PPC_GOT_TPREL16_HA: {
        // An executable knows its own thread-local block (module 1) and
        // every offset in it; a shared library's entries, and those of a
        // variable that binds at load time, are filled by the loader.
        const bool preemptible = h != nullptr && !_kam_elf_refs_resolve_locally(h, info, true);
        const bool symbolic = ppc_elf_symbolic_dynamic_reloc(info, h);
        if (warned) {
          store = false;
          break;
        }
        if ((preemptible && !symbolic) || (!symbolic && tls_sec == nullptr)) {
          status = kam_reloc_unsupported;
          store = false;
          break;
        }
        int64_t got_offset = 0;
        bool record_failed = false;
        if (!ppc_elf_tls_got_entry(info, obfd, ibfd, link_entry_of(h), h != nullptr ? 0 : r_symndx,
                                   r_type, relocation + addend, &got_offset, &record_failed)) {
          link_message(info, "%X%H: no GOT entry for `%s'\n", ibfd, sec, rel->r_offset, sym_name);
          ok = false;
          store = false;
          break;
        }
        if (record_failed) {
          link_message(info, "%X%H: no room for the dynamic relocation of `%s'\n", ibfd, sec,
                       rel->r_offset, sym_name);
          ok = false;
        }
        relocation = static_cast<kam_vma>(got_offset);
        addend = 0;
        unresolved = false;
        break;
      }
      case R_PPC_EMB_SDAI16:
      case R_PPC_EMB_SDA2I16: {
        // The field addresses a word of the small-data area that holds the
        // symbol's address.
        const ppc32_small_data_area* area =
            htab != nullptr ? &htab->sdata[r_type == R_PPC_EMB_SDAI16 ? 0 : 1] : nullptr;
        // Refused by the scan: no word was made.
        if (pic) {
          ok = false;
          store = false;
          break;
        }
        if (area == nullptr || area->sym_sec == nullptr) {
          _kam_assert_warning(__FILE__, __LINE__);
          unresolved = true;
          break;
        }
        kam_vma base = 0;
        kam_vma offset = 0;
        if (!static_value(area->sym != nullptr ? link_entry_of(area->sym) : nullptr, &base) ||
            !ppc_elf_sda_pointer_entry_value(ibfd, area, h, relocation, rel, &offset)) {
          unresolved = true;
          break;
        }
        relocation = offset;
        addend = 0;
        break;
      }
      default:
        report_unsupported(ibfd, r_type, howto);
        ok = false;
        if (wrel != rel) *wrel = *rel;
        wrel++;
        continue;
    }

    if (fixup_lo) {
      // Only the addend: the stub loaded the variable's address.
      rel->r_info = elf32_r_info(0, R_PPC_ADDR16_LO);
      needs_dynamic = false;
      relocation = 0;
      unresolved = false;
    }
    // Thread-local words and fields: an executable knows its own
    // variables; a shared library's, and those of other modules, are the
    // loader's (a record with the offset in this output's TLS segment, or
    // one naming the variable).
    if (needs_dynamic && is_tls_data_kind(r_type) && status == kam_reloc_done &&
        (sec->flags & KAM_SEC_ALLOC) != 0) {
      needs_dynamic = false;
      const bool symbolic = ppc_elf_symbolic_dynamic_reloc(info, h);
      if (!symbolic && !kam_link_dll(info)) {
        if (h != nullptr && !calls_resolve_locally(info, h) &&
            h->base.type != link_sym_weak_undefined) {
          status = kam_reloc_unsupported;
          store = false;
        }
      } else {
        const kam_vma out = _kam_elf_output_offset_of(obfd, info, sec, rel->r_offset);
        Elf_Internal_Rela outrel{};
        if (out != kam_vma(-1)) {
          outrel.r_offset = out + sec->output_offset + sec->output_section->vma;
          if (symbolic) {
            outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), r_type);
            outrel.r_addend = rel->r_addend;
          } else {
            outrel.r_info = elf32_r_info(0, r_type);
            if (r_type != R_PPC_DTPMOD32)
              outrel.r_addend = static_cast<int64_t>(
                  relocation + static_cast<kam_vma>(rel->r_addend) -
                  (tls_sec != nullptr ? tls_sec->vma : 0));
          }
        }
        store = false;
        unresolved = false;
        if (!ppc_elf_append_dynamic_reloc(obfd, sec, outrel)) {
          link_message(info, "%X%H: no room for the dynamic relocation of `%s'\n", ibfd, sec,
                       rel->r_offset, sym_name);
          ok = false;
        }
      }
    }
    // A dynamic relocation is needed where the value is not known until
    // load time: not made by this link, so the relocation cannot be applied.
    if (needs_dynamic && !vxworks_tls && status == kam_reloc_done &&
        (sec->flags & KAM_SEC_ALLOC) != 0) {
      const bool pc_relative = howto != nullptr && howto->pc_based;
      // An undefined weak symbol that stays 0 is absolute too.
      const bool absolute =
          (sym_sec != nullptr && kam_is_abs_section(sym_sec)) ||
          (h != nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1);
      if (ppc_elf_needs_dynamic_reloc(info, h, sec, pc_relative, absolute)) {
        // The loader writes the field: a record in the section's dynamic
        // relocation section, the address of the field in the output.
        const kam_vma out = _kam_elf_output_offset_of(obfd, info, sec, rel->r_offset);
        const bool symbolic = ppc_elf_symbolic_dynamic_reloc(info, h);
        const bool word = r_type == R_PPC_ADDR32 || r_type == R_PPC_UADDR32;
        Elf_Internal_Rela outrel{};
        if (out == kam_vma(-1)) {
          // Deleted bytes: an empty record and no store.
          store = false;
        } else if (symbolic) {
          uint32_t t = r_type;
          if (t == R_PPC_ADDR32 && (rel->r_offset & 3) != 0) t = R_PPC_UADDR32;
          outrel.r_offset = out + sec->output_offset + sec->output_section->vma;
          outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), t);
          outrel.r_addend = rel->r_addend;
          store = false;
          unresolved = false;  // the loader finds the symbol
        } else if (word) {
          outrel.r_offset = out + sec->output_offset + sec->output_section->vma;
          outrel.r_info = elf32_r_info(0, R_PPC_RELATIVE);
          outrel.r_addend = static_cast<int64_t>(relocation + addend);
        } else {
          link_message(info, "%X%H: relocation %s against `%s' cannot be used when making a "
                             "position-independent output\n",
                       ibfd, sec, rel->r_offset, howto->display_name, sym_name);
          ok = false;
          store = false;
        }
        if ((out == kam_vma(-1) || symbolic || word) &&
            !ppc_elf_append_dynamic_reloc(obfd, sec, outrel)) {
          link_message(info, "%X%H: no room for the dynamic relocation of `%s'\n", ibfd, sec,
                       rel->r_offset, sym_name);
          ok = false;
        }
      } else {
        const bool preemptible = h != nullptr && !calls_resolve_locally(info, h) &&
                                 h->base.type != link_sym_weak_undefined &&
                                 !(elf_entry_defined(h) && h->base.def_section != nullptr &&
                                   (_kam_section_owner(h->base.def_section) == nullptr ||
                                    (_kam_section_owner(h->base.def_section)->file_flags &
                                     KAM_FILE_DYNAMIC) == 0));
        const bool absolute_in_pic = pic && !pc_relative;
        if (preemptible) {
          status = kam_reloc_unsupported;
          store = false;
        } else if (absolute_in_pic && !absolute) {
          // Only a word can hold the address an indirect function's
          // resolver returns.
          if (h != nullptr && h->sym_type == STT_GNU_IFUNC && r_type != R_PPC_ADDR32 &&
              r_type != R_PPC_UADDR32)
            link_message(info, "%H: relocation %s for indirect function %s unsupported\n", ibfd,
                         sec, rel->r_offset, howto->display_name, sym_name);
          else
            link_message(info, "%X%H: relocation %s against `%s' cannot be used when making a "
                               "position-independent output\n",
                         ibfd, sec, rel->r_offset, howto->display_name, sym_name);
          ok = false;
          store = false;
        }
      }
    }

    // Post-kind adjustments.  TLS access shortening.
    if (do_tls_opt && (r_type == R_PPC_TPREL16_HA || r_type == R_PPC_TPREL16_LO) &&
        relocation + addend + 0x8000 < 0x10000 && in_range(size, rel->r_offset & ~uint64_t{3}, 4)) {
      kam_byte* p = contents + (rel->r_offset & ~uint64_t{3});
      if (r_type == R_PPC_TPREL16_HA)
        w.put(NOP, p);
      else
        w.put((w.get(p) & 0xffe0ffff) + 0x00020000, p);
    }
    // Inline PLT sequences without a PLT entry call the symbol directly.
    if (r_type == R_PPC_PLTCALL) {
      if (unresolved && in_range(size, rel->r_offset, 4)) {
        const uint32_t insn = w.get(contents + rel->r_offset);
        w.put(B | (insn & 1), contents + rel->r_offset);
        r_type = R_PPC_REL24;
        rel->r_info = elf32_r_info(r_symndx, r_type);
        howto = ppc_elf_howto_of(r_type);
        unresolved =
            h != nullptr && elf_entry_defined(h) &&
            (h->base.def_section == nullptr || h->base.def_section->output_section == nullptr);
        addend = static_cast<kam_vma>(rel->r_addend);
      }
    } else if (r_type == R_PPC_PLT16_LO || r_type == R_PPC_PLT16_HA || r_type == R_PPC_PLTSEQ) {
      if (unresolved && in_range(size, rel->r_offset & ~uint64_t{3}, 4)) {
        w.put(NOP, contents + (rel->r_offset & ~uint64_t{3}));
        unresolved = false;
        r_type = R_PPC_NONE;
        rel->r_info = elf32_r_info(r_symndx, r_type);
        howto = ppc_elf_howto_of(r_type);
        store = false;
      }
    }
    if (!unresolved && !secure_plt &&
        (r_type == R_PPC_PLTCALL || r_type == R_PPC_PLT16_LO || r_type == R_PPC_PLT16_HA ||
         r_type == R_PPC_PLTSEQ)) {
      link_message(info, "%X%P: %H: %s relocation unsupported for bss-plt\n", ibfd, sec,
                   rel->r_offset, howto->display_name);
      ok = false;
    }
    // The low half is signed: the high-adjusted half carries its sign.
    if ((is_ha_kind(r_type) && sym_sec != nullptr) || is_always_ha_kind(r_type)) addend += 0x8000;
    // DS and DQ form instructions keep their low opcode bits.
    if (store && is_ds_candidate(r_type) && rel->r_offset >= d &&
        in_range(size, rel->r_offset - d, 4)) {
      const uint32_t insn = w.get(contents + rel->r_offset - d);
      const uint32_t op = insn >> 26;
      uint32_t mask = 0;
      if (op == 57 || op == 58 || op == 61 || op == 62)
        mask = 3;
      else if (op == 56)
        mask = 15;
      if (mask != 0) {
        relocation += addend;
        addend = insn & mask;
        if (relocation & mask) {
          relocation &= ~kam_vma{mask};
          link_message(info, "%H: error: %s against `%s' not a multiple of %u\n", ibfd, sec,
                       rel->r_offset, howto->display_name, sym_name, mask + 1);
          kam_set_error(KAM_E_BAD_VALUE);
          ok = false;
        }
      }
    }
    if (unresolved && !(debug_section && h != nullptr && h->def_in_shared) &&
        _kam_elf_output_offset_of(obfd, info, sec, rel->r_offset) != kam_vma(-1)) {
      link_message(info, "%H: unresolvable %s relocation against symbol `%s'\n", ibfd, sec,
                   rel->r_offset, howto != nullptr ? howto->display_name : "", sym_name);
      ok = false;
    }

    // The overflow rule of 16-bit instruction fields follows the instruction.
    reloc_howto_type adjusted;
    if (store && howto != nullptr && howto->overflow_rule != complain_ignore &&
        howto->write_mask == 0xffff && (sec->flags & KAM_SEC_CODE) != 0 &&
        in_range(size, rel->r_offset & ~uint64_t{3}, 4)) {
      complain_overflow rule = complain_as_signed;
      if (!(elf_section_of(sec)->this_hdr.sh_flags & SHF_PPC_VLE)) {
        const uint32_t op = w.get(contents + (rel->r_offset & ~uint64_t{3})) >> 26;
        if (op == 10)
          rule = complain_as_field;
        else if (op == 24 || op == 26 || op == 28)
          rule = complain_as_unsigned;
      }
      if (rule != howto->overflow_rule) {
        adjusted = *howto;
        adjusted.overflow_rule = rule;
        howto = &adjusted;
      }
    }

    // The store.
    if (store && status == kam_reloc_done) {
      if (r_type == R_PPC_REL16DX_HA) {
        if (in_range(size, rel->r_offset, 4) && sec->output_section != nullptr) {
          const kam_vma place = rel->r_offset + sec->output_offset + sec->output_section->vma;
          const uint32_t v = static_cast<uint32_t>(relocation + addend - place) >> 16;
          uint32_t insn = w.get(contents + rel->r_offset);
          insn = (insn & ~0x001fffc1u) | (v & 0xffc1) | ((v & 0x3e) << 15);
          w.put(insn, contents + rel->r_offset);
        } else {
          status = kam_reloc_outside_section;
        }
      } else if (howto != nullptr) {
        status =
            _kam_relocate_field_at(howto, ibfd, sec, contents, rel->r_offset, relocation, addend);
      }
    }

    // The report.
    if (status == kam_reloc_overflowed) {
      const bool quiet_branch =
          h != nullptr && is_branch_kind(r_type) &&
          (h->base.type == link_sym_undefined || h->base.type == link_sym_weak_undefined);
      if (!warned && !quiet_branch && info->callbacks != nullptr &&
          info->callbacks->on_reloc_overflow != nullptr)
        info->callbacks->on_reloc_overflow(info, link_entry_of(h), sym_name, howto->display_name,
                                           static_cast<kam_vma>(rel->r_addend), ibfd, sec,
                                           rel->r_offset);
      if (!warned && !quiet_branch) ok = false;
    } else if (status != kam_reloc_done) {
      link_message(info, "%H: %s reloc against `%s': error %d\n", ibfd, sec, rel->r_offset,
                   howto != nullptr ? howto->display_name : "", sym_name, static_cast<int>(status));
      ok = false;
    }

    // 6. Copy out.
    if (wrel != rel) *wrel = *rel;
    wrel++;
  }

  // Dropped relocations shrink the relocation headers.
  uint64_t dropped = static_cast<uint64_t>(relocs + n - wrel);
  if (dropped != 0) {
    Elf_Internal_Shdr* ohdr =
        sec->output_section != nullptr ? _kam_elf_only_reloc_header(sec->output_section) : nullptr;
    if (ohdr != nullptr && ohdr->sh_entsize != 0) {
      if (ohdr->sh_size <= dropped * ohdr->sh_entsize) {
        // The section keeps one entry: the last, emptied one.
        dropped--;
        *wrel = relocs[n - 1];
        wrel->r_info = 0;
        wrel->r_addend = 0;
      }
      ohdr->sh_size -= dropped * ohdr->sh_entsize;
    }
    Elf_Internal_Shdr* ihdr = _kam_elf_only_reloc_header(sec);
    if (ihdr != nullptr && ihdr->sh_entsize != 0 && ihdr->sh_size >= dropped * ihdr->sh_entsize)
      ihdr->sh_size -= dropped * ihdr->sh_entsize;
    sec->reloc_count -= static_cast<uint32_t>(dropped);
  }
  // The ppc476 work-around: the last word of each page moves into the
  // patch area at the end of the section.
  ppc32_section_patch_info* patch = ppc32_patch_info_of(sec);
  if (htab != nullptr && htab->params->ppc476_workaround && patch != nullptr &&
      sec->output_section != nullptr &&
      (!relocatable || sec->output_section->alignment_power >= htab->params->pagesize_p2) &&
      !ppc476_patch(info, sec, contents, relocs, static_cast<uint64_t>(wrel - relocs), patch->workaround_size, w.big))
    ok = false;

  // Code of .init and .fini falls through: it branches over the
  // trampolines appended to it.
  if ((sec->flags & KAM_SEC_CODE) != 0 && sec->rawsize != 0 && sec->size > sec->rawsize &&
      sec->output_section != nullptr &&
      (strcmp(sec->output_section->name, ".init") == 0 ||
       strcmp(sec->output_section->name, ".fini") == 0) &&
      in_range(size, sec->rawsize, 4))
    w.put(B + static_cast<uint32_t>(sec->size - sec->rawsize), contents + sec->rawsize);
  if (!ok) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_VALUE);
    return 0;
  }
  return 1;
}
