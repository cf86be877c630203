// PowerPC64 dynamic linking: the linker-made dynamic sections, copy
// relocations of a shared library's data, the port's .dynamic entries and
// the dynamic relocations copied from input sections.

#include "objfile/ppc64/ppc64_dynamic.h"

#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/section.h"

namespace {

// ADDEND + DELTA in the two's complement of addresses: a damaged addend
// wraps as the field it is written to does.
int64_t wrapped_sum(int64_t addend, uint64_t delta) {
  // The sum is formed unsigned because signed overflow is undefined in C++. An addend of -8 with
  // delta 0x1000 gives 0xff8.
  return static_cast<int64_t>(static_cast<uint64_t>(addend) + delta);
}

// An ELF64 relocation with addend is three 8-byte words: offset, info and addend.
constexpr uint64_t kRelaSize = 24;

// A section without an output section yields 0 instead of a null access; S itself must not be
// null.
kam_vma output_address(const asection* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : 0;
}

// Appends RELA to SREL at its running count; false when the section is
// full (sizing counted fewer relocations than relocation writes).
bool append_rela(kam* obfd, asection* srel, const Elf_Internal_Rela& rela) {
  // With a size of 48 the counts 0 and 1 fit, while count 2 would need 72 bytes and is refused
  // before anything is written.
  const uint64_t at = uint64_t{srel->reloc_count} * kRelaSize;
  if (srel->contents == nullptr || at + kRelaSize > srel->size) return false;
  kam_byte* to = srel->contents + at;
  // The plain byte orders (every format here) are stored inline.
  const int order = kam_plain_header_store_order(obfd->target);
  if (order >= 0) {
    kam_store64_in(rela.r_offset, to, order == 1);
    kam_store64_in(rela.r_info, to + 8, order == 1);
    kam_store64_in(static_cast<uint64_t>(rela.r_addend), to + 16, order == 1);
  } else {
    kam_elf64_rela_to_file(obfd, &rela, to);
  }
  srel->reloc_count++;
  return true;
}

// A relocation of input section SEC that found no room: the output would
// lack it, so the link fails.
void report_no_room(kam* ibfd, asection* sec, asection* srel) {
  _kam_report_error("%pB: dynamic relocation for section %pA does not fit in %pA", ibfd, sec,
                    srel);
  kam_set_error(KAM_E_BAD_VALUE);
}

// H may be null, for a symbol the link never met.
bool has_plt_entries(const ppc_link_hash_entry* h) {
  return h != nullptr && h->elf.plt_slot.entry_list != nullptr;
}

// Address relocations whose copy in position-independent output becomes
// R_PPC64_RELATIVE.
bool is_address_word(uint32_t r) { return r == R_PPC64_ADDR64 || r == R_PPC64_TOC; }

// The relocation kinds the dynamic loader applies.
constexpr ppc64_kind_set loader_kinds{
    R_PPC64_NONE, R_PPC64_ADDR32, R_PPC64_ADDR24, R_PPC64_ADDR16, R_PPC64_ADDR16_LO,
    R_PPC64_ADDR16_HI, R_PPC64_ADDR16_HA, R_PPC64_ADDR14, R_PPC64_ADDR14_BRTAKEN,
    R_PPC64_ADDR14_BRNTAKEN, R_PPC64_COPY, R_PPC64_GLOB_DAT, R_PPC64_JMP_SLOT, R_PPC64_RELATIVE,
    R_PPC64_UADDR32, R_PPC64_UADDR16, R_PPC64_REL32, R_PPC64_REL30, R_PPC64_ADDR64,
    R_PPC64_ADDR16_HIGHER, R_PPC64_ADDR16_HIGHERA, R_PPC64_ADDR16_HIGHEST,
    R_PPC64_ADDR16_HIGHESTA, R_PPC64_UADDR64, R_PPC64_REL64, R_PPC64_ADDR16_DS,
    R_PPC64_ADDR16_LO_DS, R_PPC64_DTPMOD64, R_PPC64_TPREL16, R_PPC64_TPREL16_LO,
    R_PPC64_TPREL16_HI, R_PPC64_TPREL16_HA, R_PPC64_TPREL64, R_PPC64_DTPREL64,
    R_PPC64_TPREL16_DS, R_PPC64_TPREL16_LO_DS, R_PPC64_TPREL16_HIGHER, R_PPC64_TPREL16_HIGHERA,
    R_PPC64_TPREL16_HIGHEST, R_PPC64_TPREL16_HIGHESTA, R_PPC64_ADDR16_HIGH, R_PPC64_ADDR16_HIGHA,
    R_PPC64_TPREL16_HIGH, R_PPC64_TPREL16_HIGHA, R_PPC64_JMP_IREL, R_PPC64_IRELATIVE};

bool loader_accepts(uint32_t r) { return loader_kinds.has(r); }

}  // namespace

bool ppc64_elf_make_dynamic_sections(kam* owner, kam_link_info* info) {
  if (!_kam_elf_build_plt_and_copy_sections(owner, info)) return false;
  // .plt holds words the loader writes; it is not loaded from the file.
  if (asection* plt = elf_link_table_of(info)->plt_section) plt->alignment_power = 3;
  return true;
}

// Decides between keeping a symbol's dynamic relocations and giving it a copy in the executable.
// True without wants_copy means that no copy record was reserved; when one is, the 24 bytes added
// here are what ppc64_elf_write_copy_reloc later fills.
bool ppc64_elf_consider_copy(kam_link_info* info, ppc_link_hash_table* htab,
                             elf_link_hash_entry* h) {
  // A copy only makes sense for data that a shared library defines and regular code of an
  // executable addresses directly, not through the GOT.
  if (!h->ref_not_via_got || !h->def_in_shared || !h->ref_regular || h->def_in_regular ||
      !kam_link_executable(info) || info->no_copy_relocs != 0)
    return true;
  if (!h->wants_copy) {
    // Dynamic relocations in writable sections can simply stay, so a copy is needed only if one
    // lies in a read-only section. The aliases name the same data and are checked too. Their list
    // is a ring that ends at H again, and the step limit stops the walk on a ring that does not.
    bool readonly = _kam_elf_dynreloc_in_readonly(h) != nullptr;
    elf_link_hash_entry* a = h->alias_or_hash.weak_alias;
    for (uint32_t steps = 0; !readonly && a != nullptr && a != h && steps < (1u << 20); steps++) {
      readonly = _kam_elf_dynreloc_in_readonly(a) != nullptr;
      a = a->alias_or_hash.weak_alias;
    }
    if (!readonly) return true;
  }
  if (h->protected_shared_data) return true;
  // For functions only a descriptor can be copied: the entry needs its partner symbol and a size
  // of 16 or 24 bytes. The copy then goes ahead, with a message that it relies on lazy PLT
  // linking.
  if (h->sym_type == STT_FUNC || h->sym_type == STT_GNU_IFUNC) {
    const ppc_link_hash_entry* ph = ppc64_entry_of(link_entry_of(h));
    if (ph->partner() == nullptr || (h->size != 16 && h->size != 24)) return true;
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error(
          "%P: copy reloc against `%pT' requires lazy plt linking; avoid setting LD_BIND_NOW=1 "
          "or upgrade pazo\n",
          h->base.root.string);
  }
  const asection* from = h->base.def_section;
  // Data that was read-only in its library goes to the dynrelro section if there is one, otherwise
  // to dynbss. The relocation section must be chosen by the same test, since
  // ppc64_elf_write_copy_reloc finds it again from the section the symbol landed in.
  const bool ro = from != nullptr && (from->flags & KAM_SEC_READONLY) != 0 &&
                  htab->elf.dynrelro_section != nullptr;
  asection* s = ro ? htab->elf.dynrelro_section : htab->elf.dynbss_section;
  asection* srel = ro ? htab->elf.reldynrelro_section : htab->elf.relbss_section;
  if (s == nullptr) return true;
  // An empty symbol has no bytes to copy, so it is placed without a record.
  if ((s->flags & KAM_SEC_ALLOC) != 0 && h->size != 0 && srel != nullptr) {
    srel->size += kRelaSize;
    h->wants_copy = 1;
  }
  // References now resolve to the copy, so the relocations counted against the symbol are dropped;
  // ppc64_elf_dynamic_copy reads the empty list as nothing to copy in a position-dependent output.
  h->dyn_reloc_list = nullptr;
  return _kam_elf_place_copy_reloc_symbol(info, h, s);
}

// Entries are added while .dynamic can still grow, mostly with zero as a placeholder. A tag that
// ppc64_elf_fill_dynamic_tags is to complete must be added here, because that function only
// rewrites entries it finds.
bool ppc64_elf_add_dynamic_tags(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab,
                                bool readonly_dynrelocs) {
  (void)obfd;
  if (!htab->elf.dynamic_sections_made) return true;
  auto add = [info](int64_t tag, uint64_t value) {
    return _kam_elf_append_dynamic_tag(info, tag, value);
  };
  if (kam_link_executable(info) && !add(elfdt::DEBUG, 0)) return false;
  const asection* plt = htab->elf.plt_section;
  if (plt != nullptr && plt->size != 0) {
    if (!add(elfdt::PLTGOT, 0) || !add(elfdt::PLTRELSZ, 0) || !add(elfdt::PLTREL, elfdt::RELA) ||
        !add(elfdt::JMPREL, 0) || !add(DT_PPC64_GLINK, 0))
      return false;
  }
  // The optimised call counts only if one of the two TLS descriptors really has PLT entries.
  const bool tls_opt = htab->params != nullptr && htab->params->tls_get_addr_optimize != 0 &&
                       (has_plt_entries(htab->tls_get_addr_fd) ||
                        has_plt_entries(htab->tls_get_addr_desc_fd));
  // Without .opd a zero entry is added even when TLS optimisation is off, so that the fill step
  // has somewhere to set its bits 2 and 4. With .opd the entry exists only for the TLS bit.
  if (tls_opt) {
    if (!add(DT_PPC64_OPT, 1)) return false;
  } else if (!htab->uses_opd && !add(DT_PPC64_OPT, 0)) {
    return false;
  }
  if (htab->elf.has_dynamic_relocs) {
    if (!add(elfdt::RELA, 0) || !add(elfdt::RELASZ, 0) || !add(elfdt::RELAENT, kRelaSize))
      return false;
    // The flag is tested again after the walk, which receives INFO and can change it; the order of
    // these two statements therefore matters.
    if ((info->dt_flags & elfdt::DF_TEXTREL) == 0 && readonly_dynrelocs)
      kam_link_walk_symbols(&htab->elf.base, _kam_elf_warn_readonly_dynreloc, info);
    if ((info->dt_flags & elfdt::DF_TEXTREL) != 0 && !add(elfdt::TEXTREL, 0)) return false;
  }
  return true;
}

// Needs the placement made by ppc64_elf_consider_copy: the section that now defines the symbol
// selects the matching relocation section. A symbol defined in neither copy section gets no
// record.
void ppc64_elf_write_copy_reloc(kam* obfd, ppc_link_hash_table* htab, elf_link_hash_entry* h) {
  if (!h->wants_copy || !elf_entry_defined(h)) return;
  asection* s = h->base.def_section;
  asection* srel = nullptr;
  if (s != nullptr && s == htab->elf.dynbss_section)
    srel = htab->elf.relbss_section;
  else if (s != nullptr && s == htab->elf.dynrelro_section)
    srel = htab->elf.reldynrelro_section;
  if (srel == nullptr) return;
  // The loader finds the data to copy by name, so a copy relocation without a dynamic symbol could
  // not work.
  if (h->dynsym_index == -1) KAM_ABORT();
  Elf_Internal_Rela rela{};
  rela.r_offset = output_address(s) + h->base.def_value;
  // The symbol index takes the upper 32 bits and the type the lower: index 5 with R_PPC64_COPY
  // (19) gives 0x500000013.
  rela.r_info = (static_cast<uint64_t>(h->dynsym_index) << 32) | R_PPC64_COPY;
  if (!append_rela(obfd, srel, rela)) KAM_ASSERT(false);
}

// Runs once output addresses and sizes are final. Each 16-byte entry is decoded, changed and
// stored back, while tags not handled here leave the loop body through continue and stay as they
// are.
bool ppc64_elf_fill_dynamic_tags(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab) {
  (void)info;
  if (!htab->elf.dynamic_sections_made) return true;
  asection* dyn = htab->elf.dynamic_section;
  if (dyn == nullptr || htab->elf.got_section == nullptr) KAM_ABORT();
  if (dyn->contents == nullptr) return true;
  const asection* relplt = htab->elf.relplt_section;
  const asection* plt = htab->elf.plt_section;
  const asection* opd = kam_find_section(obfd, ".opd");
  for (uint64_t off = 0; off + 16 <= dyn->size; off += 16) {
    Elf_Internal_Dyn d;
    kam_elf64_dyn_from_file(obfd, dyn->contents + off, &d);
    switch (d.d_tag) {
      case elfdt::PLTRELSZ:
        d.d_un = relplt != nullptr ? relplt->size : 0;
        break;
      case elfdt::PLTGOT:
        d.d_un = plt != nullptr ? output_address(plt) : 0;
        break;
      case elfdt::JMPREL:
        d.d_un = relplt != nullptr ? output_address(relplt) : 0;
        break;
      case elfdt::TEXTREL:
        if (htab->elf.has_ifunc_resolvers && info->callbacks != nullptr &&
            info->callbacks->print_error != nullptr)
          info->callbacks->print_error(
              "%P: warning: text relocations and ZUNT indirect functions may result in a "
              "segfault at runtime\n");
        continue;
      case DT_PPC64_GLINK:
        // The tag's address is defined as 32 bytes before the first lazy-link stub, not as the
        // start of the section. The code in front of the stubs differs in length, hence the three
        // offsets; with .glink at 0x1000 and .opd in use the value is 0x1014.
        d.d_un = (htab->glink != nullptr ? output_address(htab->glink) : 0) +
                 (htab->uses_opd ? 20 : htab->localentry0_plt_calls ? 32 : 28);
        break;
      case DT_PPC64_OPD:
        if (opd == nullptr) continue;
        d.d_un = opd->vma;
        break;
      case DT_PPC64_OPDSZ:
        if (opd == nullptr) continue;
        d.d_un = opd->size;
        break;
      case DT_PPC64_OPT:
        // The bits are added to the value stored when the tag was made: 1 for TLS optimisation
        // together with 4 here gives 5.
        if ((htab->multi_toc_allowed && htab->multi_toc_needed) || htab->notoc_plt) d.d_un |= 2;
        if (htab->localentry0_plt_calls) d.d_un |= 4;
        break;
      default:
        continue;
    }
    kam_elf64_dyn_to_file(obfd, &d, dyn->contents + off);
  }
  return true;
}

// Writes the dynamic relocation for one input relocation, if it needs one, and tells the caller
// what to do with the field. False means no copy was needed and the field is relocated as usual.
// True means the case is settled here: *FAILED reports an error, otherwise *RELOCATE, *RELOCATION
// and *ADDEND say what goes into the field.
bool ppc64_elf_dynamic_copy(const ppc64_dyn_copy_request& rq, bool* relocate,
                            kam_vma* relocation, kam_vma* addend, bool* failed) {
  kam_link_info* info = rq.info;
  ppc_link_hash_table* htab = rq.htab;
  elf_link_hash_entry* h = rq.h;
  const uint32_t r_type = rq.r_type;
  *relocate = true;
  *failed = false;
  // Sections that are not loaded are never seen by the dynamic loader.
  if ((rq.sec->flags & KAM_SEC_ALLOC) == 0 || !ppc64_dynamic_copy_possible(r_type, h != nullptr))
    return false;
  // A global symbol's type comes from its hash entry and a local one's from the symbol record;
  // with neither, it is not an indirect function.
  const bool ifunc = h != nullptr ? h->sym_type == STT_GNU_IFUNC
                                  : rq.sym != nullptr && elf_st_type(rq.sym->st_info) == STT_GNU_IFUNC;
  const bool stays = r_type == R_PPC64_ADDR64 || ppc64_elf_reloc_stays_dynamic(info, r_type);
  bool copy = false;
  // Position-independent output copies by relocation kind, and for a global symbol only while its
  // list of counted relocations is not empty. A position-dependent output copies whatever list
  // sizing has left for a global symbol, but among local symbols only indirect functions.
  if (kam_link_pic(info)) {
    if (h == nullptr) {
      // A local symbol, or none at all (an .opd entry's TOC word).
      copy = stays && (rq.sym == nullptr || (rq.sym->st_shndx != SHN_ABS && rq.target != nullptr &&
                                             !kam_is_abs_section(rq.target)));
    } else if (h->dyn_reloc_list != nullptr) {
      // (A relocation that stays dynamic is copied whatever the counts say.)
      bool pc = false;
      for (auto* p = reinterpret_cast<ppc64_dyn_reloc_count*>(h->dyn_reloc_list);
           p != nullptr && !stays; p = p->next)
        if (p->pc_count != 0) pc = true;
      copy = pc || stays;
    }
  } else {
    copy = h != nullptr ? h->dyn_reloc_list != nullptr : ifunc;
  }
  if (!copy) return false;

  const kam_vma out_off = _kam_elf_output_offset_of(rq.obfd, info, rq.sec, rq.offset);
  Elf_Internal_Rela rela{};
  // Two offsets are markers, not places: all ones, and all ones less one. Both mean that the field
  // gets no real relocation, and they differ in whether its contents are still relocated, as
  // decided further down.
  const bool skip = out_off == ~kam_vma{0} || out_off == ~kam_vma{1};
  rela.r_offset = out_off + output_address(rq.sec);
  rela.r_addend = rq.addend;
  uint32_t type = r_type;
  bool keep_field = false;  // the field is relocated here as well
  const bool in_opd = kam_is_opd_named(rq.sec);
  if (!skip) {
    // The loader's unaligned forms go with the field's alignment.
    if (type == R_PPC64_ADDR64 && (rela.r_offset & 7) != 0) type = R_PPC64_UADDR64;
    else if (type == R_PPC64_UADDR64 && (rela.r_offset & 7) == 0) type = R_PPC64_ADDR64;
    else if (type == R_PPC64_ADDR32 && (rela.r_offset & 3) != 0) type = R_PPC64_UADDR32;
    else if (type == R_PPC64_UADDR32 && (rela.r_offset & 3) == 0) type = R_PPC64_ADDR32;
    else if (type == R_PPC64_ADDR16 && (rela.r_offset & 1) != 0) type = R_PPC64_UADDR16;
    else if (type == R_PPC64_UADDR16 && (rela.r_offset & 1) == 0) type = R_PPC64_ADDR16;
    uint64_t index = 0;
    // A symbol that may be bound elsewhere is left to the loader by its dynamic index, with the
    // plain addend. References from .opd and R_PPC64_TOC skip this and always take the resolved
    // value.
    if (h != nullptr && !ppc64_refs_resolve_locally(info, h, false) && !in_opd &&
        r_type != R_PPC64_TOC) {
      // Only a symbol whose definition went (with an error already
      // reported for the reference) has no dynamic symbol here.
      if (h->dynsym_index == -1) {
        kam_set_error(KAM_E_BAD_VALUE);
        *failed = true;
        return true;
      }
      index = static_cast<uint64_t>(h->dynsym_index);
    } else {
      // From here on the target is known, so its value moves into the addend and the record needs
      // no symbol of its own.
      rela.r_addend = wrapped_sum(rela.r_addend, rq.relocation);
      // A full address word needs only the load offset added. For an indirect function the loader
      // must call the resolver at that address instead, except in .opd, where the word is the
      // descriptor's own data.
      if (is_address_word(r_type)) {
        keep_field = true;
        type = (!in_opd && ifunc) ? R_PPC64_IRELATIVE : R_PPC64_RELATIVE;
      } else if (ifunc) {
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%H: %s for indirect function `%pT' unsupported\n",
                                       rq.ibfd, rq.sec, rq.offset,
                                       ppc64_elf_howto_of(r_type)->display_name,
                                       h != nullptr ? h->base.root.string : "");
        kam_set_error(KAM_E_BAD_VALUE);
        *failed = true;
        return true;
      } else if (rq.target == nullptr || kam_is_abs_section(rq.target)) {
        index = 0;
      } else {
        // Other kinds are expressed against an output section's symbol, with the addend made
        // relative to it: a target at 0x10020400 plus 0x10, in a section at 0x10020000, leaves
        // 0x410.
        asection* os = rq.target->output_section;
        if (os == nullptr) {
          kam_set_error(KAM_E_BAD_VALUE);
          *failed = true;
          return true;
        }
        // Symbol index 0 stands for this module itself in thread-local relocations.
        if ((os->flags & KAM_SEC_THREAD_LOCAL) != 0) {
          index = 0;
        } else {
          const elf_section_record* od = elf_section_of(os);
          int64_t idx = od != nullptr ? elf_section_extra_of(od).dynindx : 0;
          // Not every output section has a dynamic symbol. The text or data index section then
          // stands in, and its own address must be subtracted instead; taking off the address of
          // OS would shift the result by the distance between the two.
          if (idx == 0) {
            asection* pick = ((os->flags & KAM_SEC_READONLY) != 0 ||
                              htab->elf.data_index_section == nullptr)
                                 ? htab->elf.text_index_section
                                 : htab->elf.data_index_section;
            if (pick != nullptr && elf_section_of(pick) != nullptr) {
              idx = elf_section_extra_of(elf_section_of(pick)).dynindx;
              rela.r_addend = wrapped_sum(rela.r_addend, 0 - pick->vma);
            }
          } else {
            rela.r_addend = wrapped_sum(rela.r_addend, 0 - os->vma);
          }
          KAM_ASSERT(idx != 0);
          index = static_cast<uint64_t>(idx);
        }
      }
    }
    rela.r_info = (index << 32) | type;
  }
  // Relocations for indirect functions are gathered in one section of their own, and the flag set
  // next lets ppc64_elf_fill_dynamic_tags warn about text relocations.
  asection* srel = ifunc ? htab->elf.irelplt_section : elf_section_of(rq.sec)->sreloc;
  if (ifunc) htab->elf.has_ifunc_resolvers = true;
  // The scan counted no dynamic relocation for the section only when it
  // refused the relocation (and said so).
  if (srel == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    *failed = true;
    return true;
  }
  // A relative relocation can go into the packed table only if its address is a multiple of 8 in
  // the output, which takes both the offset within the section and the section's alignment. No
  // record is written then, and the field itself must hold the address, as keep_field ensures.
  const bool packed = info->pack_relative_relocs && rela.r_info == R_PPC64_RELATIVE &&
                      is_address_word(r_type) && (rq.offset & 7) == 0 &&
                      rq.sec->alignment_power >= 3;
  if (skip) {
    // Space was counted for this relocation, so an all-zero record, which is R_PPC64_NONE, fills
    // it and keeps the count in step with the size.
    Elf_Internal_Rela none{};
    if (!append_rela(rq.obfd, srel, none)) {
      report_no_room(rq.ibfd, rq.sec, srel);
      *failed = true;
      return true;
    }
    // For all ones the field is written as zero; for the other marker *RELOCATE stays true and the
    // contents are relocated normally.
    if (out_off == ~kam_vma{0}) {
      *relocate = false;
      *relocation = 0;
      *addend = 0;
    }
    return true;
  }
  if (!packed && !append_rela(rq.obfd, srel, rela)) {
    report_no_room(rq.ibfd, rq.sec, srel);
    *failed = true;
    return true;
  }
  // The test uses the type after the changes above. *REPORTED limits the message to one for all
  // requests that share the flag.
  if (!loader_accepts(type) && rq.reported != nullptr && !*rq.reported) {
    *rq.reported = true;
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error(
          "%X%P: %pB: %s against %pT is not supported by torva as a dynamic relocation\n",
          rq.ibfd, ppc64_elf_howto_of(type)->display_name,
          h != nullptr ? h->base.root.string : "");
  }
  // For relative and indirect relocations the field receives the same value as r_addend.
  if (keep_field) return true;
  // The loader fills the field.
  *relocate = false;
  *relocation = 0;
  *addend = r_type == R_PPC64_ADDR64 ? static_cast<kam_vma>(rela.r_addend) : 0;
  const reloc_howto_type* howto = ppc64_elf_howto_of(r_type);
  // Storing a pc-relative field subtracts its own address, so passing that address as the addend
  // leaves zero in the field.
  if (howto != nullptr && howto->pc_based) *addend = rela.r_offset;
  return true;
}

// First half of a shorter route for one 64-bit address word: prepares all of the record but its
// addend. It checks neither that a copy is needed nor that the symbol is an indirect function, so
// the caller must have settled both. False means nothing was written or counted.
bool ppc64_word_copy_ready(kam* obfd, kam_link_info* info, asection* sec, uint64_t offset,
                           const elf_link_hash_entry* h, ppc64_word_copy* c) {
  const kam_vma out_off = _kam_elf_output_offset_of(obfd, info, sec, offset);
  if (out_off == ~kam_vma{0} || out_off == ~kam_vma{1}) return false;
  asection* srel = elf_section_of(sec)->sreloc;
  if (srel == nullptr) return false;
  c->srel = srel;
  c->rela.r_offset = out_off + output_address(sec);
  // Decides which meaning the addend gets in ppc64_word_copy_append: the plain addend for a symbol
  // the loader looks up, the full address otherwise.
  c->symbolic = h != nullptr && !ppc64_refs_resolve_locally(info, h, false);
  if (c->symbolic) {
    if (h->dynsym_index == -1) return false;
    // The loader's unaligned form goes with the field's alignment.
    const uint32_t type = (c->rela.r_offset & 7) != 0 ? R_PPC64_UADDR64 : R_PPC64_ADDR64;
    c->rela.r_info = (static_cast<uint64_t>(h->dynsym_index) << 32) | type;
    c->packed = false;
  } else {
    c->rela.r_info = R_PPC64_RELATIVE;
    // Same alignment conditions as in ppc64_elf_dynamic_copy. A packed word takes no record, so
    // the room test below is skipped.
    c->packed = info->pack_relative_relocs && (offset & 7) == 0 && sec->alignment_power >= 3;
    if (c->packed) return true;
  }
  // (The second step relies on the room found here.)
  return srel->contents != nullptr &&
         uint64_t{srel->reloc_count} * kRelaSize + kRelaSize <= srel->size;
}

// Second half: adds the addend, stores the record and returns the value for the field. Call it
// only after ppc64_word_copy_ready returned true for C, and append nothing to the same relocation
// section in between, since the room is not tested again on the inline path.
kam_vma ppc64_word_copy_append(kam* obfd, ppc64_word_copy& c, kam_vma relocation, int64_t addend) {
  kam_vma value = static_cast<kam_vma>(addend);
  if (c.symbolic) {
    c.rela.r_addend = addend;
  } else {
    // A resolved word has the same value in record and field: addend 8 with relocation 0x10020000
    // gives 0x10020008 in both. For a symbolic one the field holds just the addend.
    c.rela.r_addend = wrapped_sum(addend, relocation);
    value += relocation;
    if (c.packed) return value;
  }
  // The record's three fields are words: a plain word store of either
  // byte order writes them inline (as the general writer would).
  asection* srel = c.srel;
  const auto store64 = obfd->target->hdr_store64;
  // A target with some other store routine goes through append_rela, which picks the writer itself
  // and also advances the count.
  if (store64 != kam_store_be64 && store64 != kam_store_le64) {
    append_rela(obfd, srel, c.rela);
    return value;
  }
  const bool big = store64 == kam_store_be64;
  const uint64_t r_offset = c.rela.r_offset;
  const uint64_t r_info = c.rela.r_info;
  const auto r_addend = static_cast<uint64_t>(c.rela.r_addend);
  kam_byte* to = srel->contents + uint64_t{srel->reloc_count} * kRelaSize;
  kam_store64_in(r_offset, to, big);
  kam_store64_in(r_info, to + 8, big);
  kam_store64_in(r_addend, to + 16, big);
  // The count is the position of the next record, so it moves only after all three words are
  // stored.
  srel->reloc_count++;
  return value;
}
