// The layout pass of an ELF output: section headers, section numbers and
// the links between headers, then file positions and program headers.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

namespace {

// Turns the sections of an output into ELF headers and file positions. _kam_elf_lay_out_file
// drives the work: one pass fills a header for each section, number_sections gives the headers
// their indices and links, then positions are assigned and the program headers written. The passes
// share the object record and its layout record, and their order matters. Numbering counts the
// relocation headers made by the first pass, and the symbol table index it picks decides whether
// symbols are emitted. _kam_elf_settle_file_type is separate and reads program headers that must
// already be there.
uint64_t lowest_set_bit(uint64_t v) { return v & (~v + 1); }

bool is_group_section(const asection* s) {
  // A section without format data is answered here, before its ELF type is asked for.
  return s->format_data != nullptr && elf_section_type_of(s) == SHT_GROUP;
}

// The debugging-section names whose naming waits for compression.
bool debug_name(const char* name) {
  // Tests only two positions: ".debug_info" has 'd' at index 1 and '_' at index 6 and passes,
  // while ".zdebug_info" fails at index 1. The checks on the first character and the length keep
  // the indexing inside the string.
  return name != nullptr && name[0] != 0 && name[1] == 'd' && strlen(name) > 6 && name[6] == '_';
}

}  // namespace

// Makes a zeroed REL or RELA header in object memory and stores it in the slot, which must be
// empty on entry. The slot is filled before the name is built, so after a failure it can hold a
// header without a name.
bool _kam_elf_make_reloc_header(kam* abfd, Elf_Internal_Shdr** slot, const char* name,
                                bool use_rela, bool deferred) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  KAM_ASSERT(*slot == nullptr);
  auto* h = static_cast<Elf_Internal_Shdr*>(kam_obj_alloc_zeroed(abfd, sizeof(Elf_Internal_Shdr)));
  if (h == nullptr) return false;
  *slot = h;
  if (deferred) {
    // number_sections recognizes this marker and takes no pool reference for it.
    h->sh_name = ELF_NAME_DEFERRED;
  } else {
    const char* prefix = use_rela ? ".rela" : ".rel";
    // For ".rela" and ".text" this is 5 + 5 + 1 = 11 bytes; the second copy below brings the
    // terminator along.
    const size_t len = strlen(prefix) + strlen(name) + 1;
    char* full = static_cast<char*>(kam_obj_alloc(abfd, len));
    if (full == nullptr) return false;
    memcpy(full, prefix, strlen(prefix));
    memcpy(full + strlen(prefix), name, strlen(name) + 1);
    const uint64_t idx = _kam_elf_strpool_add(lay->section_names, full, false);
    if (idx == ELF_STRPOOL_FAILED) return false;
    h->sh_name = static_cast<uint32_t>(idx);
  }
  h->sh_type = use_rela ? SHT_RELA : SHT_REL;
  h->sh_entsize = use_rela ? bed->class_info->rela_size : bed->class_info->rel_size;
  // The class stores the alignment as a power of two, so 3 gives 8 bytes.
  h->sh_addralign = uint64_t{1} << bed->class_info->log2_file_align;
  return true;
}

// Fills the header of one section. It returns nothing, so a failure is recorded in the pass
// argument, and later calls with that argument then do nothing.
void _kam_elf_header_for_section(kam* abfd, asection* sec, void* argp) {
  auto* arg = static_cast<elf_header_pass_arg*>(argp);
  if (arg->failed) return;
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  elf_output_layout* lay = elf_output_layout_of(abfd);
  elf_section_record* esd = elf_section_of(sec);
  if (esd == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    arg->failed = true;
    return;
  }
  Elf_Internal_Shdr* h = &esd->this_hdr;
  kam_link_info* info = arg->link;
  bool deferred = false;
  // Names are put off only in a link that compresses debugging sections. The flag is also handed
  // to the relocation headers below, because their names are built from this one.
  if (info != nullptr && (abfd->file_flags & KAM_FILE_COMPRESS) &&
      (sec->flags & KAM_SEC_DEBUGGING) && debug_name(sec->name)) {
    h->sh_name = ELF_NAME_DEFERRED;
    deferred = true;
  } else {
    const uint64_t idx = _kam_elf_strpool_add(lay->section_names, sec->name, false);
    if (idx == ELF_STRPOOL_FAILED) {
      arg->failed = true;
      return;
    }
    h->sh_name = static_cast<uint32_t>(idx);
  }
  // A section that takes no memory gets address 0 unless its address was set explicitly.
  h->sh_addr = ((sec->flags & KAM_SEC_ALLOC) || sec->section_state.vma_set) ? sec->vma : 0;
  h->sh_offset = 0;
  h->sh_size = sec->size;
  // The link starts at zero because section indices do not exist yet; number_sections fills it in.
  h->sh_link = 0;
  h->sh_info = 0;
  // The limit keeps the 64-bit shift below in range.
  if (sec->alignment_power >= 63) {
    _kam_report_error("%pB: error: alignment power %d of section `%pA' is too big", abfd,
                      static_cast<int>(sec->alignment_power), sec);
    kam_set_error(KAM_E_BAD_VALUE);
    arg->failed = true;
    return;
  }
  // The alignment is lowered until the address is a multiple of it. Address 0x1004 with power 4
  // gives 0x1004 | 0x10 = 0x1014, whose lowest set bit is 4; address 0 keeps the full 16.
  h->sh_addralign = lowest_set_bit(h->sh_addr | (uint64_t{1} << sec->alignment_power));
  h->kam_section = sec;
  h->contents = nullptr;

  uint32_t sh_type;
  // Works out the type that the section flags imply: a group, memory without file contents, or
  // ordinary contents. The type already in the header is weighed against it afterwards.
  if (is_group_section(sec) ||
      ((sec->flags & KAM_SEC_GROUP) && elf_section_group_of(esd).group_name == nullptr &&
       h->sh_type == SHT_GROUP))
    sh_type = SHT_GROUP;
  else if ((sec->flags & (KAM_SEC_ALLOC | KAM_SEC_COMMON)) &&
           !(sec->flags & (KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS)))
    sh_type = SHT_NOBITS;
  else
    sh_type = SHT_PROGBITS;
  bool skip_entsize = false;
  // A type set earlier wins over the derived one. The exception is an allocated NOBITS section
  // that now has contents, which becomes PROGBITS with a warning; an unallocated one stays NOBITS
  // silently. In both NOBITS cases the entry size is left as it was.
  if (h->sh_type == SHT_NULL) {
    h->sh_type = sh_type;
  } else if (h->sh_type == SHT_NOBITS && sh_type == SHT_PROGBITS) {
    if (sec->flags & KAM_SEC_ALLOC) {
      _kam_report_error("warning: section `%pA' type changed to PROGBITS", sec);
      h->sh_type = sh_type;
    }
    skip_entsize = true;
  }

  if (!skip_entsize) {
    switch (h->sh_type) {
      case SHT_RELA:
        if (elf_backend_flag(bed, ELF_BE_MAY_USE_RELA)) h->sh_entsize = ci->rela_size;
        break;
      case SHT_REL:
        if (elf_backend_flag(bed, ELF_BE_MAY_USE_REL)) h->sh_entsize = ci->rel_size;
        break;
      case SHT_HASH: h->sh_entsize = ci->hash_entry_size; break;
      case SHT_DYNAMIC: h->sh_entsize = ci->dyn_size; break;
      case SHT_DYNSYM: h->sh_entsize = ci->sym_size; break;
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
      // Entries are one address wide: 8 bytes for 64-bit files and 4 for 32-bit ones.
      case SHT_PREINIT_ARRAY: h->sh_entsize = ci->address_bits / 8; break;
      case SHT_GROUP: h->sh_entsize = 4; break;
      // The 64-bit table mixes 64-bit filter words with 32-bit words, so it has no single entry
      // size.
      case SHT_GNU_HASH: h->sh_entsize = ci->address_bits == 64 ? 0 : 4; break;
      case SHT_GNU_verdef: {
        h->sh_entsize = 0;
        // For version definitions, sh_info carries their count, taken from the object record.
        const uint32_t c = elf_object_of(abfd)->cverdefs;
        if (h->sh_info == 0) h->sh_info = c;
        else KAM_ASSERT(c == 0 || h->sh_info == c);
        break;
      }
      case SHT_GNU_verneed: {
        h->sh_entsize = 0;
        const uint32_t c = elf_object_of(abfd)->cverrefs;
        if (h->sh_info == 0) h->sh_info = c;
        else KAM_ASSERT(c == 0 || h->sh_info == c);
        break;
      }
      case SHT_GNU_versym: h->sh_entsize = 2; break;
      default: break;
    }
  }

  // Flags are added to those already in the header, so bits set earlier survive, such as the
  // SHF_LINK_ORDER that number_sections looks for.
  if (sec->flags & KAM_SEC_ALLOC) h->sh_flags |= SHF_ALLOC;
  if (!(sec->flags & KAM_SEC_READONLY)) h->sh_flags |= SHF_WRITE;
  if (sec->flags & KAM_SEC_CODE) h->sh_flags |= SHF_EXECINSTR;
  // For mergeable and string sections the entry size of the section itself replaces whatever the
  // type switch chose.
  if (sec->flags & KAM_SEC_MERGE) {
    h->sh_flags |= SHF_MERGE;
    h->sh_entsize = sec->entsize;
  }
  if (sec->flags & KAM_SEC_STRINGS) {
    h->sh_flags |= SHF_STRINGS;
    h->sh_entsize = sec->entsize;
  }
  // Marks the members of a group; the group section itself is not a member.
  if (!is_group_section(sec) && elf_section_group_of(esd).group_name != nullptr)
    h->sh_flags |= SHF_GROUP;
  if (sec->flags & KAM_SEC_THREAD_LOCAL) {
    h->sh_flags |= SHF_TLS;
    if (sec->size == 0 && !(sec->flags & KAM_SEC_HAS_CONTENTS)) {
      // The size of an empty .tbss is that of its pieces.
      // (Link orders are walked by the ELF final link; nothing to measure
      // without one.)
    }
  }
  if ((sec->flags & KAM_SEC_EXCLUDE) && !is_group_section(sec)) h->sh_flags |= SHF_EXCLUDE;

  if (sec->flags & KAM_SEC_RELOC) {
    const bool use_rela = esd->use_rela != 0;
    // A link that keeps relocations goes by the counts, so a section with both kinds gets two
    // headers. Otherwise use_rela picks exactly one. A header that exists already is kept in
    // either case.
    if (info != nullptr && (elf_rel_slot_of(esd).count != 0 || esd->rela.count != 0) &&
        (kam_link_relocatable(info) || info->emit_relocs)) {
      if (elf_rel_slot_of(esd).count != 0 && elf_rel_slot_of(esd).hdr == nullptr &&
          !_kam_elf_make_reloc_header(abfd, &elf_rel_slot_if_made(esd)->hdr, sec->name, false,
                                      deferred)) {
        arg->failed = true;
        return;
      }
      if (esd->rela.count != 0 && esd->rela.hdr == nullptr &&
          !_kam_elf_make_reloc_header(abfd, &esd->rela.hdr, sec->name, true, deferred)) {
        arg->failed = true;
        return;
      }
    } else {
      // The REL slot may have to be made first, which can fail; the RELA slot is part of the
      // section record.
      kam_elf_section_reloc_data* r = use_rela ? &esd->rela : elf_rel_slot_for(sec);
      if (r == nullptr) {
        arg->failed = true;
        return;
      }
      Elf_Internal_Shdr** slot = &r->hdr;
      if (*slot == nullptr &&
          !_kam_elf_make_reloc_header(abfd, slot, sec->name, use_rela, deferred)) {
        arg->failed = true;
        return;
      }
    }
  }

  // The backend hook may change the type, but a nonempty section that was NOBITS before it is put
  // back, since its size stands for memory and not for file bytes.
  const uint32_t type_before = h->sh_type;
  if (bed->adjust_output_header != nullptr && !bed->adjust_output_header(abfd, h, sec)) {
    arg->failed = true;
    return;
  }
  if (type_before == SHT_NOBITS && sec->size != 0) h->sh_type = SHT_NOBITS;
}

namespace {

// A section counts as discarded when it was sent to the absolute section without being absolute
// itself. Merged and symbols-only sections can look the same and are excluded.
bool discarded(const asection* s) {
  return s->output_section != nullptr && kam_is_abs_section(s->output_section) &&
         !kam_is_abs_section(s) && s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// Section numbering and the links between headers (layout step 3).
bool number_sections(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  elf_string_pool* names = lay->section_names;
  // References are taken afresh below, only for headers that receive a number, so a group section
  // dropped from the list does not hold on to its name.
  _kam_elf_strpool_forget_refs(names);

  // Index 0 is kept for the null header.
  uint32_t next = 1;
  // Unless the link resolves groups, group sections are numbered in a walk of their own, because
  // ELF wants a group's header ahead of those of its members.
  const bool number_groups = info == nullptr || !info->resolve_section_groups;
  if (number_groups) {
    uint64_t relocs = 0;
    // Walks by the address of the link, so a section can be unhooked in place; after a removal the
    // pointer stays put and already leads to the next section.
    for (asection** sp = &abfd->sections; *sp != nullptr;) {
      asection* s = *sp;
      if (is_group_section(s)) {
        if (s->flags & KAM_SEC_LINKER_CREATED) {
          // Unlinked from the list: never numbered, never written.
          *sp = s->next;
          if (s->next != nullptr) s->next->prev = s->prev;
          else abfd->section_last = s->prev;
          abfd->section_count--;
          continue;
        }
        elf_section_of(s)->this_idx = next++;
        _kam_elf_strpool_ref(names, elf_section_of(s)->this_hdr.sh_name);
      }
      relocs += s->reloc_count;
      sp = &s->next;
    }
    // Recomputed from the counts because need_symtab below reads this flag when there is no link.
    if (relocs != 0 && abfd->sections != nullptr)
      abfd->file_flags |= KAM_FILE_HAS_RELOC;
    else
      abfd->file_flags &= ~KAM_FILE_HAS_RELOC;
  }
  // Each section is followed directly by its relocation headers. With no groups, .text, its RELA
  // header and .data get 1, 2 and 3. An idx of 0 means there is no such header.
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_record* d = elf_section_of(s);
    if (!(number_groups && is_group_section(s))) {
      d->this_idx = next++;
      if (d->this_hdr.sh_name != ELF_NAME_DEFERRED)
        _kam_elf_strpool_ref(names, d->this_hdr.sh_name);
    }
    if (kam_elf_section_reloc_data* rel = elf_rel_slot_if_made(d); rel != nullptr) {
      if (rel->hdr != nullptr) {
        rel->idx = next++;
        if (rel->hdr->sh_name != ELF_NAME_DEFERRED) _kam_elf_strpool_ref(names, rel->hdr->sh_name);
      } else {
        rel->idx = 0;
      }
    }
    if (d->rela.hdr != nullptr) {
      d->rela.idx = next++;
      if (d->rela.hdr->sh_name != ELF_NAME_DEFERRED)
        _kam_elf_strpool_ref(names, d->rela.hdr->sh_name);
    } else {
      d->rela.idx = 0;
    }
  }

  // Outside a link, a relocatable file with relocations gets a symbol table even without symbols,
  // because its relocation headers must link to one.
  const bool need_symtab =
      abfd->out_symbol_count != 0 || (abfd->file_flags & KAM_FILE_HAS_SYMS) ||
      (info == nullptr && (abfd->file_flags & KAM_FILE_HAS_RELOC) &&
       !(abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)));
  elf_shndx_list* shndx = nullptr;
  if (need_symtab) {
    rec->symtab_section = next++;
    _kam_elf_strpool_ref(names, rec->symtab_hdr.sh_name);
    // ELF reserves indices from 0xff00 up. If next is 0xfefe here, the two string tables take
    // 0xfefe and 0xfeff and still fit; at 0xfeff they would not, so a table of extended indices is
    // added.
    if (next >= 0xfeff) {
      KAM_ASSERT(rec->symtab_shndx_list == nullptr);
      shndx = static_cast<elf_shndx_list*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_shndx_list)));
      if (shndx == nullptr) return false;
      shndx->ndx = next++;
      const uint64_t idx = _kam_elf_strpool_add(names, ".symtab_shndx", false);
      if (idx == ELF_STRPOOL_FAILED) return false;
      shndx->hdr.sh_name = static_cast<uint32_t>(idx);
      shndx->next = rec->symtab_shndx_list;
      rec->symtab_shndx_list = shndx;
    }
    lay->symbol_names_index = next++;
    _kam_elf_strpool_ref(names, rec->strtab_hdr.sh_name);
  } else {
    // Zero marks the absence of a symbol table; _kam_elf_lay_out_file tests for it.
    rec->symtab_section = 0;
    lay->symbol_names_index = 0;
  }
  lay->section_names_index = next++;
  _kam_elf_strpool_ref(names, rec->shstrtab_hdr.sh_name);
  rec->ehdr.e_shstrndx = lay->section_names_index;
  if (next >= 0xffffff00u) {
    _kam_report_error("%pB: too many sections: %u", abfd, next);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The total includes the null header at index 0.
  const uint32_t total = next;
  rec->num_elf_sections = total;
  rec->ehdr.e_shnum = total;

  // The array points at headers that live in the section and object records, so links and
  // positions set later show through without copying.
  auto** hdrs = static_cast<Elf_Internal_Shdr**>(kam_obj_alloc_zeroed(abfd, total * sizeof(Elf_Internal_Shdr*)));
  auto* zero = static_cast<Elf_Internal_Shdr*>(kam_obj_alloc_zeroed(abfd, sizeof(Elf_Internal_Shdr)));
  if (hdrs == nullptr || zero == nullptr) return false;
  rec->section_headers = hdrs;
  hdrs[0] = zero;
  hdrs[lay->section_names_index] = &rec->shstrtab_hdr;
  if (need_symtab) {
    hdrs[rec->symtab_section] = &rec->symtab_hdr;
    if (shndx != nullptr && total > 0xff00) {
      hdrs[shndx->ndx] = &shndx->hdr;
      shndx->hdr.sh_link = rec->symtab_section;
    }
    hdrs[lay->symbol_names_index] = &rec->strtab_hdr;
    rec->symtab_hdr.sh_link = lay->symbol_names_index;
  }
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_record* d = elf_section_of(s);
    // The indices must be checked before they are used to write into hdrs.
    if (d->this_idx >= total || elf_rel_slot_of(d).idx >= total || d->rela.idx >= total) {
      _kam_assert_warning(__FILE__, __LINE__);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    hdrs[d->this_idx] = &d->this_hdr;
    for (kam_elf_section_reloc_data* r : {elf_rel_slot_if_made(d), &d->rela}) {
      if (r == nullptr) continue;
      if (r->hdr == nullptr) continue;
      hdrs[r->idx] = r->hdr;
      // A relocation header links to the symbol table and names its target section in sh_info;
      // SHF_INFO_LINK says that sh_info is a section index.
      r->hdr->sh_link = rec->symtab_section;
      r->hdr->sh_info = d->this_idx;
      r->hdr->sh_flags |= SHF_INFO_LINK;
    }
  }

  // On failure the output is left untouched, so callers must test the result before using it.
  auto index_of_named = [&](const char* name, uint32_t* out) {
    asection* t = kam_find_section(abfd, name);
    if (t == nullptr || t->format_data == nullptr) return false;
    *out = elf_section_of(t)->this_idx;
    return true;
  };
  const elf_backend_data* bed = elf_backend_of(abfd);
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_record* d = elf_section_of(s);
    Elf_Internal_Shdr* h = &d->this_hdr;
    // An ordered section must point at the header of the section it follows. A target that was
    // discarded, or has no ELF output section, fails the whole layout.
    if ((h->sh_flags & SHF_LINK_ORDER) && elf_section_extra_of(d).linked_to != nullptr) {
      asection* to = elf_section_extra_of(d).linked_to;
      if (discarded(to)) {
        _kam_report_error("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'",
                          abfd, s, to, to->owner);
        // The kept copy is ELF linking's to find; without it this fails.
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      asection* out = kam_is_abs_section(to) ? to->output_section : to->output_section;
      // A target that belongs to this file is used directly instead of through its output section.
      if (to->owner == abfd) out = to;
      if (out == nullptr || out->format_data == nullptr) {
        _kam_report_error("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'",
                          abfd, s, to, to->owner);
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      h->sh_link = elf_section_of(out)->this_idx;
    }
    uint32_t ix;
    switch (h->sh_type) {
      case SHT_STRTAB: {
        const size_t len = strlen(s->name);
        // Pairs a stab string table with its stab section by name: ".stabstr" has length 8, so its
        // first 5 characters are copied, giving ".stab". The link is set on that other section,
        // not on this one.
        if (strncmp(s->name, ".stab", 5) == 0 && len > 3 && strcmp(s->name + len - 3, "str") == 0) {
          char* base = static_cast<char*>(malloc(len));
          if (base == nullptr) break;
          memcpy(base, s->name, len - 3);
          base[len - 3] = 0;
          asection* stab = kam_find_section(abfd, base);
          free(base);
          if (stab != nullptr && stab->format_data != nullptr) {
            elf_section_of(stab)->this_hdr.sh_link = d->this_idx;
            elf_section_of(stab)->this_hdr.sh_entsize = 12;
          }
        }
        break;
      }
      case SHT_REL:
      case SHT_RELA: {
        // Handles relocation sections that are in the section list themselves, unlike the headers
        // made in the first pass. Allocated ones use the dynamic symbols and keep link 0 if there
        // is no .dynsym; the others use the regular symbol table.
        if (h->sh_link == 0) {
          if ((h->sh_flags & SHF_ALLOC) && index_of_named(".dynsym", &ix))
            h->sh_link = ix;
          else if (!(h->sh_flags & SHF_ALLOC))
            h->sh_link = rec->symtab_section;
        }
        const char* prefix = h->sh_type == SHT_RELA ? ".rela" : ".rel";
        const size_t pl = strlen(prefix);
        if (strncmp(s->name, prefix, pl) == 0 && bed->reloc_target_by_name != nullptr) {
          // The backend gets the name without its prefix, so ".rela.text" asks for ".text".
          asection* t = bed->reloc_target_by_name(s->owner, s->name + pl);
          if (t != nullptr && t->format_data != nullptr) {
            h->sh_info = elf_section_of(t)->this_idx;
            h->sh_flags |= SHF_INFO_LINK;
          }
        }
        break;
      }
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_GNU_versym:
        // These tables are indexed by, or run parallel to, the dynamic symbols.
        if (index_of_named(".dynsym", &ix)) h->sh_link = ix;
        break;
      case SHT_DYNAMIC:
      case SHT_DYNSYM:
      case SHT_GNU_verdef:
      case SHT_GNU_verneed:
        // These hold offsets into the dynamic string table.
        if (index_of_named(".dynstr", &ix)) h->sh_link = ix;
        break;
      case SHT_GNU_LIBLIST:
        if (index_of_named((h->sh_flags & SHF_ALLOC) ? ".dynstr" : ".gnu.libstr", &ix))
          h->sh_link = ix;
        break;
      case SHT_GROUP:
        // The signature of a group is a symbol in this table.
        h->sh_link = rec->symtab_section;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace

// Looks for the lowest address among the PT_LOAD headers of a position-independent executable. If
// it is 0x400000, say, the file becomes ET_EXEC; if it is 0, the type stays as it was.
bool _kam_elf_settle_file_type(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  if (info == nullptr || info->output_kind != kam_output_pie || rec->program_headers == nullptr)
    return true;
  uint64_t lowest = ~uint64_t{0};
  for (uint32_t i = 0; i < rec->ehdr.e_phnum; i++)
    if (rec->program_headers[i].p_type == PT_LOAD && rec->program_headers[i].p_vaddr < lowest)
      lowest = rec->program_headers[i].p_vaddr;
  // The all-ones start value survives when there is no PT_LOAD, and then the type is left alone
  // too.
  if (lowest != 0 && lowest != ~uint64_t{0}) rec->ehdr.e_type = ET_EXEC;
  return true;
}

bool _kam_elf_lay_out_file(kam* abfd, kam_link_info* info) {
  // Makes repeated calls harmless once the layout is done; the flag is set at the very end.
  if (abfd->output_begun) return true;
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return false;
  lay->link = info;
  if (bed->before_writing != nullptr) bed->before_writing(abfd, info);
  const auto fill = bed->fill_file_header != nullptr ? bed->fill_file_header : _kam_elf_fill_file_header;
  if (!fill(abfd, info)) return false;

  elf_header_pass_arg arg{info, false};
  // The loop runs on after a failure, but the remaining calls return at once, so one check
  // afterwards is enough.
  for (asection* s = abfd->sections; s != nullptr; s = s->next) _kam_elf_header_for_section(abfd, s, &arg);
  if (arg.failed) return false;
  if (!number_sections(abfd, info)) return false;

  elf_string_pool* strtab = nullptr;
  const bool relocatable = !(abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC));
  const bool need_symtab = rec->symtab_section != 0;
  // Outside a link the symbols are written here. The string pool then belongs to this function,
  // and each exit below that follows an error must destroy it.
  if (info == nullptr && need_symtab) {
    if (!_kam_elf_emit_symbol_table(abfd, &strtab, relocatable, nullptr)) return false;
  }
  bool failed = false;
  // In a link the group keys are known only once the symbols are written:
  // the final link fills the groups then.
  for (asection* s = abfd->sections; s != nullptr && info == nullptr; s = s->next)
    _kam_elf_write_group_contents(abfd, s, &failed);
  if (failed) {
    _kam_elf_strpool_destroy(strtab);
    return false;
  }

  // The size and offset of the section name table are not set here, since deferred names may still
  // be added.
  Elf_Internal_Shdr* sh = &rec->shstrtab_hdr;
  sh->sh_type = SHT_STRTAB;
  sh->sh_flags = bed->strtab_section_flags;
  sh->sh_addr = 0;
  sh->sh_entsize = 0;
  sh->sh_link = 0;
  sh->sh_info = 0;
  sh->sh_addralign = 1;

  // Executables, dynamic objects and core files are positioned by their segments; plain
  // relocatable files take the simpler route.
  const bool positioned = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) ||
                          abfd->kind == kam_kind_core
                              ? _kam_elf_assign_load_positions(abfd, info)
                              : _kam_elf_assign_relocatable_positions(abfd, info);
  if (!positioned) {
    _kam_elf_strpool_destroy(strtab);
    return false;
  }
  // Runs after positions are known but before the program headers are written, so that its changes
  // to them reach the file.
  if (bed->finish_headers != nullptr && !bed->finish_headers(abfd, info)) {
    _kam_elf_strpool_destroy(strtab);
    return false;
  }

  const uint32_t phnum = rec->ehdr.e_phnum;
  if (phnum != 0 && info != nullptr && !info->no_warn_rwx_segments) {
    // Each kind of problem is reported at most once, and the loop stops when both have been seen.
    // Empty segments are skipped. With error_rwx_segments set, the first hit fails the layout
    // instead of warning.
    bool tls_done = false, rwx_done = false;
    for (uint32_t i = 0; i < phnum && !(tls_done && rwx_done); i++) {
      const Elf_Internal_Phdr& p = rec->program_headers[i];
      if (p.p_memsz == 0) continue;
      if (!tls_done && p.p_type == PT_TLS && (p.p_flags & PF_X)) {
        tls_done = true;
        if (info->error_rwx_segments) {
          _kam_report_error("error: %pB has a TLS segment with execute permission", abfd);
          _kam_elf_strpool_destroy(strtab);
          return false;
        }
        _kam_report_error("warning: %pB has a TLS segment with execute permission", abfd);
      } else if (!rwx_done && p.p_type == PT_LOAD &&
                 (p.p_flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X)) {
        rwx_done = true;
        if (info->error_rwx_segments) {
          _kam_report_error("error: %pB has a LOAD segment with RWX permissions", abfd);
          _kam_elf_strpool_destroy(strtab);
          return false;
        }
        _kam_report_error("warning: %pB has a LOAD segment with RWX permissions", abfd);
      }
    }
  }

  if (phnum != 0) {
    // The headers go to the offset in e_phoff, so the positions must have been assigned by now.
    if (kam_set_position(abfd, static_cast<file_ptr>(rec->ehdr.e_phoff), SEEK_SET) != 0 ||
        bed->class_info->put_program_headers(abfd, rec->program_headers, phnum) != 0) {
      _kam_elf_strpool_destroy(strtab);
      return false;
    }
  }

  if (info == nullptr && need_symtab) {
    // The symbol table, any nonempty extended index tables and the symbol strings are placed in
    // that order after everything positioned so far, each starting from the offset the previous
    // one returned.
    uint64_t off = static_cast<uint64_t>(lay->next_file_offset);
    off = _kam_elf_place_section_in_file(&rec->symtab_hdr, off, true, bed->class_info->log2_file_align);
    for (elf_shndx_list* l = rec->symtab_shndx_list; l != nullptr; l = l->next)
      if (l->hdr.sh_size != 0)
        off = _kam_elf_place_section_in_file(&l->hdr, off, true, bed->class_info->log2_file_align);
    off = _kam_elf_place_section_in_file(&rec->strtab_hdr, off, true, bed->class_info->log2_file_align);
    // Stored back so that whatever is placed next starts behind the symbol strings.
    lay->next_file_offset = static_cast<int64_t>(off);
    const bool ok = kam_set_position(abfd, static_cast<file_ptr>(rec->strtab_hdr.sh_offset), SEEK_SET) == 0 &&
                    _kam_elf_strpool_write(abfd, strtab);
    // The pool is released whether or not the write succeeded, so the result is kept in ok first.
    _kam_elf_strpool_destroy(strtab);
    if (!ok) return false;
  }
  abfd->output_begun = 1;
  return true;
}
