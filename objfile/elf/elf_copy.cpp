// Copying ELF-only data from one ELF file to another when a file is made
// from another section by section: file-level data (processor flags, OS
// ABI, attributes, links of special sections), section types and flags,
// symbol section indices, program headers, and the sizes of section groups
// whose members went away.

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// Callers treat a false result as nothing to copy and return success, since the record pointers
// read right after this test would be null or belong to another format.
bool both_elf(const kam* a, const kam* b) {
  return kam_is_elf(a) && kam_is_elf(b) && elf_object_of(a) != nullptr &&
         elf_object_of(b) != nullptr;
}

// Never returns 0: a handle without a CPU, or a CPU that reports 0, counts as one octet per byte.
// The header code below divides by this value.
uint64_t octets_per_byte(const kam* abfd) {
  if (abfd->cpu == nullptr) return 1;
  const uint32_t opb = kam_cpu_octets_per_byte(abfd->cpu->arch, abfd->cpu->mach);
  return opb != 0 ? opb : 1;
}

// The range holds 4096 types and starts one above PT_GNU_SFRAME (0x6474e554).
bool is_mbind_type(uint64_t t) { return t >= 0x6474e555 && t <= 0x6474f554; }

// An ELF symbol record: made by an ELF vector's symbol maker.
bool is_elf_symbol(const asymbol* sym) {
  // Must hold before elf_symbol_of is used on a symbol. A symbol whose target uses the generic
  // maker is refused even when its file is ELF.
  const kam* owner = sym != nullptr ? sym->owner : nullptr;
  return owner != nullptr && kam_is_elf(owner) && elf_object_of(owner) != nullptr &&
         owner->target->new_symbol != nullptr &&
         owner->target->new_symbol != _kam_generic_new_symbol;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small services.

unsigned _kam_elf_output_index_of_header(kam* obfd, const Elf_Internal_Shdr* ihdr,
                                         unsigned hint) {
  // HINT is the header's index in the input, and a result of 0 means no output header matched.
  return _kam_elf_find_matching_output_header(obfd, ihdr, hint);
}

// Decides membership in four steps, each able to refuse: the segment type, the file range, the
// address range, and the treatment of empty sections at a segment's edges. Used only where the
// input's program headers may be kept; rewrite_headers matches by its own address test.
bool _kam_elf_section_in_segment(const Elf_Internal_Shdr* sh, const Elf_Internal_Phdr* ph) {
  const uint64_t t = ph->p_type;
  const bool tls = (sh->sh_flags & SHF_TLS) != 0;
  const bool alloc = (sh->sh_flags & SHF_ALLOC) != 0;
  const bool nobits = sh->sh_type == SHT_NOBITS;
  // A TLS section can belong only to PT_TLS, PT_GNU_RELRO or PT_LOAD, while PT_TLS and PT_PHDR
  // never take a section without SHF_TLS.
  if (tls) {
    if (t != PT_TLS && t != PT_GNU_RELRO && t != PT_LOAD) return false;
  } else if (t == PT_TLS || t == PT_PHDR) {
    return false;
  }
  // A section that is not loaded can still belong to the types left out here, such as PT_NOTE, and
  // is then judged by its file range alone.
  if (!alloc && (t == PT_LOAD || t == PT_DYNAMIC || t == PT_GNU_EH_FRAME || t == PT_GNU_STACK ||
                 t == PT_GNU_RELRO || t == PT_GNU_SFRAME || is_mbind_type(t)))
    return false;
  // The range is tested by subtraction so that huge offsets or sizes cannot wrap a sum. With
  // p_offset 0x1000 and p_filesz 0x200, a section at 0x1100 gives rel 0x100, so a size of 0x100
  // fits and 0x101 does not.
  if (!nobits) {
    if (sh->sh_offset < ph->p_offset) return false;
    const uint64_t rel = sh->sh_offset - ph->p_offset;
    if (rel > ph->p_filesz || sh->sh_size > ph->p_filesz - rel) return false;
  }
  if (alloc) {
    // A TLS section without file contents takes up address space only in PT_TLS. Elsewhere it
    // counts as empty, or it would seem to run over the sections that follow at the same
    // addresses.
    const uint64_t size = (tls && nobits && t != PT_TLS) ? 0 : sh->sh_size;
    if (sh->sh_addr < ph->p_vaddr) return false;
    const uint64_t rel = sh->sh_addr - ph->p_vaddr;
    if (rel > ph->p_memsz || size > ph->p_memsz - rel) return false;
  }
  // An empty section at the very start or end of a PT_DYNAMIC or PT_NOTE segment is refused,
  // because it may equally belong to the neighbour. Only one strictly inside counts.
  if ((t == PT_DYNAMIC || t == PT_NOTE) && ph->p_memsz != 0 && sh->sh_size == 0) {
    if (!nobits && !(sh->sh_offset > ph->p_offset && sh->sh_offset - ph->p_offset < ph->p_filesz))
      return false;
    if (alloc && !(sh->sh_addr > ph->p_vaddr && sh->sh_addr - ph->p_vaddr < ph->p_memsz))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// File private data.

bool _kam_elf_copy_special_section_links(kam* ibfd, kam* obfd, const Elf_Internal_Shdr* ihdr,
                                         Elf_Internal_Shdr* ohdr, unsigned index) {
  // Returns true when the header is settled; on false _kam_elf_copy_object_private goes on looking
  // for another input header. A NOBITS output header takes the input's numbers untranslated, and
  // only into fields that are still zero.
  if (ohdr->sh_type == SHT_NOBITS) {
    if (ohdr->sh_link == 0) ohdr->sh_link = ihdr->sh_link;
    if (ohdr->sh_info == 0) ohdr->sh_info = ihdr->sh_info;
    return true;
  }
  const elf_backend_data* bed = elf_backend_of(obfd);
  // The backend goes first. When its hook returns true, the generic translation below is skipped.
  if (bed->copy_link_info_fields != nullptr && bed->copy_link_info_fields(ibfd, obfd, ihdr, ohdr))
    return true;

  Elf_Internal_Shdr** iheaders = elf_section_headers_of(ibfd);
  const uint32_t icount = elf_section_count_of(ibfd);
  bool changed = false;
  if (ihdr->sh_link != 0) {
    // The bound has to be tested before sh_link is used as an index into the input's header table.
    if (ihdr->sh_link >= icount || iheaders == nullptr) {
      _kam_report_error("%pB: invalid sh_link field (%d) in section number %d", ibfd,
                        static_cast<int>(ihdr->sh_link), static_cast<int>(index));
      return false;
    }
    // Section numbers differ between the two files, so the linked input header is looked up among
    // the output headers. The old number serves as the hint, and 0 means not found, which leaves
    // sh_link as it was.
    const unsigned link = _kam_elf_output_index_of_header(obfd, iheaders[ihdr->sh_link], ihdr->sh_link);
    if (link != 0) {
      ohdr->sh_link = link;
      changed = true;
    } else {
      _kam_report_error("%pB: failed to find link section for section %d", obfd,
                        static_cast<int>(index));
    }
  }
  if (ihdr->sh_info != 0) {
    // SHF_INFO_LINK marks sh_info as a section number that needs translating; without the flag it
    // is a plain value and is copied. If the lookup fails, a sh_link stored above stays and
    // decides the return value.
    if (ihdr->sh_flags & SHF_INFO_LINK) {
      const unsigned info = ihdr->sh_info < icount && iheaders != nullptr
                                ? _kam_elf_output_index_of_header(obfd, iheaders[ihdr->sh_info], ihdr->sh_info)
                                : 0;
      if (info == 0) {
        _kam_report_error("%pB: failed to find info section for section %d", obfd,
                          static_cast<int>(index));
        return changed;
      }
      ohdr->sh_info = info;
      ohdr->sh_flags |= SHF_INFO_LINK;
    } else {
      ohdr->sh_info = ihdr->sh_info;
    }
    return true;
  }
  return changed;
}

// Copies the file-level fields first, then fills in the links of special output sections. The
// second part needs both section header tables, so a call made before the output's table exists
// ends early with success.
bool _kam_elf_copy_object_private(kam* ibfd, kam* obfd) {
  if (!both_elf(ibfd, obfd)) return true;
  elf_object_record* irec = elf_object_of(ibfd);
  elf_object_record* orec = elf_object_of(obfd);
  elf_output_layout* lay = elf_output_layout_of(obfd);
  if (lay == nullptr) return false;
  // Flags already set on the output win over the input's; flags_set also makes a later copy leave
  // them alone.
  if (!lay->flags_set) {
    orec->ehdr.e_flags = irec->ehdr.e_flags;
    lay->flags_set = 1;
  }
  orec->gp = irec->gp;
  orec->ehdr.e_ident[elfc::EI_OSABI] = irec->ehdr.e_ident[elfc::EI_OSABI];
  // A zero ABI version in the input leaves the output's own value in place.
  if (irec->ehdr.e_ident[elfc::EI_ABIVERSION] != 0)
    orec->ehdr.e_ident[elfc::EI_ABIVERSION] = irec->ehdr.e_ident[elfc::EI_ABIVERSION];
  _kam_elf_copy_obj_attributes(ibfd, obfd);

  Elf_Internal_Shdr** iheaders = irec->section_headers;
  Elf_Internal_Shdr** oheaders = orec->section_headers;
  const uint32_t icount = irec->num_elf_sections;
  const uint32_t ocount = orec->num_elf_sections;
  // Index 0 is the null header, so a table of fewer than two entries has nothing to fix.
  if (iheaders == nullptr || oheaders == nullptr || ocount < 2) return true;
  const elf_backend_data* bed = elf_backend_of(obfd);

  for (uint32_t i = 1; i < ocount; i++) {
    Elf_Internal_Shdr* oh = oheaders[i];
    if (oh == nullptr) continue;
    // Only NOBITS sections and types from SHT_LOOS up are handled here; the ordinary types are
    // left untouched.
    if (!(oh->sh_type == SHT_NOBITS || oh->sh_type >= SHT_LOOS)) continue;
    // An empty section is skipped, as is one with both fields already filled in.
    if (oh->sh_size == 0 || (oh->sh_info != 0 && oh->sh_link != 0)) continue;

    // The input header whose section became this one.
    if (oh->kam_section != nullptr) {
      bool done = false;
      for (uint32_t j = 1; j < icount; j++) {
        const Elf_Internal_Shdr* ih = iheaders[j];
        if (ih == nullptr || ih->kam_section == nullptr ||
            ih->kam_section->output_section != oh->kam_section)
          continue;
        // The first input section mapped to this output section ends the search, whatever the
        // result. If its links could not be copied, the search by appearance below gets its turn.
        done = _kam_elf_copy_special_section_links(ibfd, obfd, ih, oh, i);
        break;
      }
      if (done) continue;
    }

    // An input header that looks the same.
    bool taken = false;
    for (uint32_t j = 1; j < icount; j++) {
      const Elf_Internal_Shdr* ih = iheaders[j];
      if (ih == nullptr) continue;
      // A NOBITS output header accepts an input header of another type, since a section that lost
      // its contents no longer has its old type. The remaining fields must still agree.
      if (oh->sh_type != SHT_NOBITS && ih->sh_type != oh->sh_type) continue;
      // SHF_INFO_LINK is masked out because the link copying itself may add it to the output
      // header.
      if ((ih->sh_flags & ~SHF_INFO_LINK) != (oh->sh_flags & ~SHF_INFO_LINK)) continue;
      if (ih->sh_addralign != oh->sh_addralign || ih->sh_entsize != oh->sh_entsize ||
          ih->sh_size != oh->sh_size || ih->sh_addr != oh->sh_addr)
        continue;
      // An input header with the same link and info would change nothing, so it is passed over and
      // does not count as taken.
      if (ih->sh_info == oh->sh_info && ih->sh_link == oh->sh_link) continue;
      taken = true;
      if (_kam_elf_copy_special_section_links(ibfd, obfd, ih, oh, i)) break;
    }
    // Last resort when no input header was tried: the backend may fill the fields with a null
    // input header. Its result does not matter, as nothing follows that depends on it.
    if (!taken && oh->sh_type >= SHT_LOOS && bed->copy_link_info_fields != nullptr)
      (void)bed->copy_link_info_fields(ibfd, obfd, nullptr, oh);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sections and symbols.

bool _kam_elf_init_private_section(kam* ibfd, asection* isec, kam* obfd, asection* osec,
                                   kam_link_info* info) {
  // INFO is null for a plain copy, as _kam_elf_copy_private_section passes it, and such a copy is
  // never treated as a final link.
  if (!kam_is_elf(ibfd) || !kam_is_elf(obfd)) return true;
  elf_section_record* od = elf_section_of(osec);
  elf_section_record* id = elf_section_of(isec);
  if (od == nullptr || id == nullptr) {
    KAM_ASSERT(od != nullptr && id != nullptr);
    return true;
  }
  const bool final_link = info != nullptr && !kam_link_relocatable(info);
  Elf_Internal_Shdr* oh = &od->this_hdr;
  const Elf_Internal_Shdr* ih = &id->this_hdr;
  // The three ordinary types are reset so that the input's type can replace them below; any other
  // type already chosen for the output is kept.
  if (oh->sh_type == SHT_PROGBITS || oh->sh_type == SHT_NOTE || oh->sh_type == SHT_NOBITS)
    oh->sh_type = SHT_NULL;
  // The input's type is taken only while the section flags agree. A final link overlooks the bits
  // in 0x000E0004, so flags that differ just in bit 0x4 still pass there but not in a plain copy.
  // Otherwise the type stays SHT_NULL.
  if (oh->sh_type == SHT_NULL &&
      (osec->flags == isec->flags ||
       (final_link && ((osec->flags ^ isec->flags) & ~flagword{0x000E0004}) == 0)))
    oh->sh_type = ih->sh_type;

  // This assignment drops whatever flags the output had, so it must precede the lines that add
  // flags. Bits 20 to 31 survive: SHF_GNU_RETAIN (0x200000) is kept, while SHF_WRITE and SHF_ALLOC
  // are not taken from here.
  oh->sh_flags = ih->sh_flags & 0xFFF00000u;
  if (elf_object_of(ibfd) != nullptr && elf_object_of(ibfd)->has_gnu_mbind &&
      (ih->sh_flags & SHF_GNU_MBIND))
    oh->sh_info = ih->sh_info;

  const bool resolve = info != nullptr && info->resolve_section_groups;
  const bool made_group =
      elf_section_group_of(id).group_section != nullptr &&
      (elf_section_group_of(id).group_section->flags & KAM_SEC_LINKER_CREATED) != 0;
  // Group membership is carried over unless the link resolves groups or the group section was
  // created by the linker; in those cases the output keeps no tie to the input's group.
  if (!resolve && !made_group) {
    if (ih->sh_flags & SHF_GROUP) oh->sh_flags |= SHF_GROUP;
    // The extra record is allocated only when the input has rare fields. Otherwise a group link
    // the output already has is cleared, and none is made just to hold nothing.
    if (id->rare_fields != 0) {
      elf_section_extra* ex = elf_section_extra_for(osec);
      if (ex == nullptr) return false;
      ex->group = elf_section_group_of(id);
    } else if (elf_section_group_link* g = elf_section_group_if_made(od); g != nullptr) {
      *g = elf_section_group_link{};
    }
  }
  // SHF_COMPRESSED may stay only while the bytes are passed on compressed, which neither a final
  // link nor an input opened for decompression does.
  if (!final_link && !(ibfd->file_flags & KAM_FILE_DECOMPRESS))
    oh->sh_flags |= ih->sh_flags & SHF_COMPRESSED;
  if (ih->sh_flags & SHF_LINK_ORDER) {
    oh->sh_flags |= SHF_LINK_ORDER;
    asection* to = elf_section_extra_of(id).linked_to;
    // The record is needed to store a link, or to overwrite one the output already has with null.
    // The stored pointer is the input's linked section itself, not its output section.
    if (to != nullptr || elf_section_extra_if_made(od) != nullptr) {
      elf_section_extra* ex = elf_section_extra_for(osec);
      if (ex == nullptr) return false;
      ex->linked_to = to;
    }
    if (to != nullptr) elf_linked_sections_seen = true;
  }
  od->use_rela = id->use_rela;
  return true;
}

bool _kam_elf_copy_private_section(kam* ibfd, asection* isec, kam* obfd, asection* osec) {
  if (!kam_is_elf(ibfd) || !kam_is_elf(obfd)) return true;
  elf_section_record* od = elf_section_of(osec);
  elf_section_record* id = elf_section_of(isec);
  if (od == nullptr || id == nullptr) return true;
  const Elf_Internal_Shdr* ih = &id->this_hdr;
  // For these table types sh_info is a count rather than a section number, so it can be copied
  // without translation.
  od->this_hdr.sh_entsize = ih->sh_entsize;
  if (ih->sh_type == SHT_SYMTAB || ih->sh_type == SHT_DYNSYM || ih->sh_type == SHT_GNU_verdef ||
      ih->sh_type == SHT_GNU_verneed)
    od->this_hdr.sh_info = ih->sh_info;
  return _kam_elf_init_private_section(ibfd, isec, obfd, osec, nullptr);
}

// Deals with symbols that name a section by number although the library placed them in the
// absolute section. The input's number would mean nothing in the output, so the known tables are
// replaced by ELF_SHN_COPY_ marks that say which table was meant.
bool _kam_elf_copy_private_symbol(kam* ibfd, asymbol* isym, kam* obfd, asymbol* osym) {
  if (!kam_is_elf(ibfd) || !kam_is_elf(obfd)) return true;
  if (!is_elf_symbol(isym) || !is_elf_symbol(osym)) return true;
  elf_object_record* irec = elf_object_of(ibfd);
  const uint32_t shndx = elf_symbol_of(isym)->internal_elf_sym.st_shndx;
  // Index 0 is undefined, and a symbol in a real section gets its index from that section, so
  // neither needs a mark.
  if (shndx == 0 || !kam_is_abs_section(isym->section)) return true;
  uint32_t coded = shndx;
  if (shndx == irec->symtab_section) {
    coded = ELF_SHN_COPY_SYMTAB;
  } else if (shndx == irec->dynsymtab_section) {
    coded = ELF_SHN_COPY_DYNSYM;
  } else if (shndx == irec->symtab_hdr.sh_link) {
    coded = ELF_SHN_COPY_STRTAB;
  } else if (shndx == irec->ehdr.e_shstrndx) {
    coded = ELF_SHN_COPY_SHSTRTAB;
  } else {
    // A file can have several extended index tables, hence a list. An index that matches no table,
    // such as SHN_ABS, is stored unchanged.
    for (elf_shndx_list* l = irec->symtab_shndx_list; l != nullptr; l = l->next)
      if (l->ndx == shndx) {
        coded = ELF_SHN_COPY_SHNDX;
        break;
      }
  }
  elf_symbol_of(osym)->internal_elf_sym.st_shndx = coded;
  return true;
}

// ---------------------------------------------------------------------------
// Section groups.

bool _kam_elf_recount_group_members(kam* abfd, asection* discarded) {
  // Corrects group sizes after sections were dropped. DISCARDED is the output section that marks
  // dropped input sections; null means a plain copy, where a section without an output section is
  // the dropped one. The absolute section counts as dropped in both cases.
  if (!kam_is_elf(abfd) || elf_object_of(abfd) == nullptr) return true;
  for (asection* g = abfd->sections; g != nullptr; g = g->next) {
    elf_section_record* gd = elf_section_of(g);
    if (gd == nullptr || gd->this_hdr.sh_type != SHT_GROUP) continue;
    asection* first = elf_section_group_of(gd).next_in_group;
    if (first == nullptr) continue;
    const bool group_gone = g->output_section == discarded ||
                            (discarded == nullptr && g->output_section == nullptr) ||
                            (g->output_section != nullptr && kam_is_abs_section(g->output_section));
    uint64_t removed = 0;
    asection* m = first;
    // The members form a ring through next_in_group, so the walk ends on returning to the first; a
    // null link ends it too.
    do {
      elf_section_record* md = elf_section_of(m);
      if (md == nullptr) break;
      const bool member_gone = m->output_section == discarded ||
                               (discarded == nullptr && m->output_section == nullptr) ||
                               (m->output_section != nullptr && kam_is_abs_section(m->output_section));
      // The member outlives its group, so its output section must stop claiming membership: both
      // SHF_GROUP and the group name are cleared.
      if (!member_gone && group_gone) {
        if (m->output_section != nullptr && elf_section_of(m->output_section) != nullptr) {
          elf_section_record* od = elf_section_of(m->output_section);
          od->this_hdr.sh_flags &= ~SHF_GROUP;
          if (elf_section_group_link* g = elf_section_group_if_made(od); g != nullptr)
            g->group_name = nullptr;
        }
      } else if (member_gone && !group_gone) {
        // A group section holds one 4-byte entry per member section. A dropped member loses its
        // own entry and one for each of its relocation sections that was in the group, so up to 12
        // bytes in all.
        removed += 4;
        if ((elf_reloc_slot_flags(elf_rel_slot_of(md)) & SHF_GROUP) != 0) removed += 4;
        if ((elf_reloc_slot_flags(md->rela) & SHF_GROUP) != 0) removed += 4;
      } else {
        // Here member and group share the same fate; a relocation section that is in use but has
        // become empty still gives up its entry.
        if (elf_reloc_slot_used(elf_rel_slot_of(md)) && elf_reloc_slot_size(elf_rel_slot_of(md)) == 0)
          removed += 4;
        if (elf_reloc_slot_used(md->rela) && elf_reloc_slot_size(md->rela) == 0) removed += 4;
      }
      m = elf_section_group_of(md).next_in_group;
    } while (m != nullptr && m != first);
    if (removed == 0) continue;
    if (discarded != nullptr) {
      // rawsize keeps the first size, so a repeated call subtracts from the original and not from
      // an already reduced size. With 16 bytes and 8 removed, both the first and the second call
      // give 8.
      if (g->rawsize == 0) g->rawsize = g->size;
      g->size = g->rawsize > removed ? g->rawsize - removed : 0;
      // Four bytes is just the group's flag word, so no member is left and the group is excluded.
      // A group of two starts at 12 bytes and reaches 4 when both go.
      if (g->size <= 4) {
        g->size = 0;
        g->flags |= KAM_SEC_EXCLUDE;
      }
    } else if (g->output_section != nullptr && !kam_is_abs_section(g->output_section)) {
      asection* o = g->output_section;
      o->size = o->size > removed ? o->size - removed : 0;
      // The same limit applies to the output section, which a plain copy shrinks directly.
      if (o->size <= 4) {
        o->size = 0;
        o->flags |= KAM_SEC_EXCLUDE;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Program headers.

namespace {

// State shared by the steps below for one pair of files. It owns nothing but the section list; the
// records and headers belong to the two handles.
struct header_copy {
  kam* ibfd;
  kam* obfd;
  elf_object_record* irec;
  const elf_backend_data* ibed;
  const elf_backend_data* obed;
  // Section addresses count bytes while program headers count octets, so a section address is
  // multiplied by this before the two are compared. It is taken from the input file.
  uint64_t opb;
  uint32_t phnum;
  Elf_Internal_Phdr* phdrs;
  std::vector<asection*> isecs;  // input sections with ELF headers, in file order
};

// Needs a section with an ELF record; the filter that fills isecs guarantees this for the sections
// used here.
const Elf_Internal_Shdr* hdr_of(const asection* s) { return &elf_section_of(s)->this_hdr; }

bool covers_file_header(const header_copy& c, const Elf_Internal_Phdr& p) {
  return p.p_offset == 0 && p.p_filesz >= c.irec->ehdr.e_ehsize;
}

// Tests that the whole table lies in the segment's file range. With e_phoff 64 and three headers
// of 56 bytes the table ends at 232, so a segment from offset 0 needs a p_filesz of at least 232.
// A sum that overflows counts as not covered.
bool covers_program_headers(const header_copy& c, const Elf_Internal_Phdr& p) {
  const uint64_t start = c.irec->ehdr.e_phoff;
  uint64_t end, seg_end;
  if (__builtin_add_overflow(start, uint64_t{c.irec->ehdr.e_phnum} * c.irec->ehdr.e_phentsize,
                             &end) ||
      __builtin_add_overflow(p.p_offset, p.p_filesz, &seg_end))
    return false;
  return p.p_offset <= start && seg_end >= end;
}

// The entry has room for COUNT sections and lives as long as OBFD. Its zeroed memory matters:
// callers rely on section_count, next and the given flags starting at 0. Returns null when the
// allocation fails.
elf_segment_entry* new_entry(kam* obfd, uint64_t count) {
  return static_cast<elf_segment_entry*>(kam_obj_alloc_zeroed(obfd, elf_segment_entry_bytes(count)));
}

// Whether the output sections match their inputs closely enough for the
// input's program headers to be kept.
bool headers_can_be_kept(header_copy& c) {
  // A PT_INTERP or PT_DYNAMIC header with neither address nor memory size cannot be kept as it is
  // and sends the file to rewrite_headers.
  for (uint32_t i = 0; i < c.phnum; i++) {
    const Elf_Internal_Phdr& p = c.phdrs[i];
    if ((p.p_type == PT_INTERP || p.p_type == PT_DYNAMIC) && p.p_paddr == 0 && p.p_memsz == 0)
      return false;
  }
  // Output sections that come from some input section; the last loop refuses the file if the
  // output has one that does not, since the old headers could not account for it.
  std::unordered_set<const asection*> marked;
  for (asection* s : c.isecs)
    if (s->output_section != nullptr) marked.insert(s->output_section);
  for (uint32_t i = 0; i < c.phnum; i++) {
    const Elf_Internal_Phdr& p = c.phdrs[i];
    bool have_prev = false;
    uint64_t prev_delta = 0;
    for (asection* s : c.isecs) {
      if (!_kam_elf_section_in_segment(hdr_of(s), &p)) continue;
      asection* o = s->output_section;
      if (o == nullptr || o->flags != s->flags || kam_section_lma(o) != kam_section_lma(s) ||
          o->vma != s->vma ||
          o->size != s->size || o->rawsize != s->rawsize ||
          o->alignment_power != s->alignment_power)
        return false;
      if (s->flags & KAM_SEC_ALLOC) {
        // Within one segment the distance between load and virtual address must be the same for
        // each allocated section, because a single program header can express only one.
        const uint64_t delta = kam_section_lma(o) - o->vma;
        if (have_prev && delta != prev_delta) return false;
        have_prev = true;
        prev_delta = delta;
      }
    }
  }
  for (asection* o = c.obfd->sections; o != nullptr; o = o->next)
    if (marked.find(o) == marked.end()) return false;
  return true;
}

bool copy_headers_as_they_are(header_copy& c) {
  // If p_paddr is zero in each header, the input gave no physical addresses and the layout must
  // not treat zero as one.
  bool paddr_given = false;
  for (uint32_t i = 0; i < c.phnum; i++)
    if (c.phdrs[i].p_paddr != 0) paddr_given = true;
  bool align_given = true;
  // The input's alignment is left out when each PT_LOAD merely has the backend's own load_align
  // and its address and offset agree modulo the page size. For p_vaddr 0x401000, p_offset 0x1000
  // and a page of 0x1000 the difference 0x400000 leaves 0, so the layout may choose.
  if (c.obed->load_align != 0 && c.obed->max_page_size != c.obed->min_page_size) {
    bool all = true;
    for (uint32_t i = 0; i < c.phnum && all; i++) {
      const Elf_Internal_Phdr& p = c.phdrs[i];
      if (p.p_type != PT_LOAD) continue;
      if (p.p_align != c.obed->load_align ||
          (c.obed->max_page_size != 0 && (p.p_vaddr - p.p_offset) % c.obed->max_page_size != 0))
        all = false;
    }
    if (all) align_given = false;
  }
  const uint64_t header_bytes_ph = uint64_t{c.irec->ehdr.e_phnum} * c.irec->ehdr.e_phentsize;
  elf_segment_entry* head = nullptr;
  elf_segment_entry** tail = &head;
  bool phdrs_included = false;
  std::vector<asection*> inside;
  for (uint32_t i = 0; i < c.phnum; i++) {
    const Elf_Internal_Phdr& p = c.phdrs[i];
    inside.clear();
    // The sections are gathered first because the entry's section array gets its size when it is
    // allocated.
    for (asection* s : c.isecs)
      if (_kam_elf_section_in_segment(hdr_of(s), &p) && s->output_section != nullptr)
        inside.push_back(s);
    elf_segment_entry* m = new_entry(c.obfd, inside.size());
    if (m == nullptr) return false;
    m->p_type = p.p_type;
    m->p_flags = p.p_flags;
    m->flags_given = 1;
    m->p_paddr = p.p_paddr;
    m->paddr_given = paddr_given;
    m->p_align = p.p_align;
    m->align_given = align_given || p.p_type == PT_GNU_STACK;
    // The size of these two segments does not follow from the sections they hold, so it is
    // recorded explicitly.
    if (p.p_type == PT_GNU_STACK || p.p_type == PT_GNU_RELRO) {
      m->mem_size = p.p_memsz;
      m->size_given = 1;
    }
    m->holds_file_header = covers_file_header(c, p);
    // Only the first PT_LOAD that covers the program headers claims them, while other types such
    // as PT_PHDR are still tested on their own.
    if (!phdrs_included || p.p_type != PT_LOAD) {
      m->holds_program_headers = covers_program_headers(c, p);
      if (p.p_type == PT_LOAD && m->holds_program_headers) phdrs_included = true;
    }
    bool have_lma = false;
    uint64_t lowest = 0;
    for (asection* s : inside) {
      if (m->section_count >= inside.size()) {
        _kam_assert_warning(__FILE__, __LINE__);
        return false;
      }
      m->sections[m->section_count++] = s->output_section;
      if (!(s->flags & KAM_SEC_ALLOC)) continue;
      const Elf_Internal_Shdr* h = hdr_of(s);
      const uint64_t seg_off = (s->flags & KAM_SEC_LOAD) ? h->sh_offset - p.p_offset
                                                         : h->sh_addr - p.p_vaddr;
      // p_paddr is kept only if each allocated section lies as far from it as from the segment's
      // start. With p_paddr 0x1000 and a section 0x200 into the segment, a load address other than
      // 0x1200 withdraws it.
      if (kam_section_lma(s) * c.opb - p.p_paddr != seg_off) m->paddr_given = 0;
      if (!have_lma || kam_section_lma(s) < lowest) lowest = kam_section_lma(s);
      have_lma = true;
    }
    if (m->section_count == 0) {
      m->vaddr_offset = p.p_vaddr / c.opb;
    } else if (m->paddr_given && have_lma) {
      // Distance from the lowest section back to the end of the headers, in wrapping unsigned
      // arithmetic. With p_paddr 0x400000 and headers of 64 + 168 = 0xe8 bytes, a lowest address
      // of 0x4000e8 gives 0, and 0x4002e0 gives minus 0x1f8.
      const uint64_t held = (m->holds_file_header ? c.irec->ehdr.e_ehsize : 0) +
                            (m->holds_program_headers ? header_bytes_ph : 0);
      m->vaddr_offset = (m->p_paddr + held) / c.opb - lowest;
    }
    *tail = m;
    tail = &m->next;
  }
  elf_output_layout* lay = elf_output_layout_of(c.obfd);
  if (lay == nullptr) return false;
  // The chain is attached only once complete, so a failure above leaves the output's map unset.
  lay->segment_map = head;
  return true;
}

// Rounds 0x1234 up to 0x2000 for a page of 0x1000. On wrap-around the flag is set but never
// cleared, so one flag can serve several calls.
uint64_t round_up_page(uint64_t v, uint64_t page, bool* overflow) {
  if (page <= 1) return v;
  const uint64_t r = (v + page - 1) / page * page;
  if (r < v) *overflow = true;
  return r;
}

// Whether output section O of input section S fits a segment whose
// physical start is PADDR and whose extent is EXTENT octets.
bool fits_at(const header_copy& c, const asection* s, uint64_t paddr, uint64_t extent,
             uint64_t p_type) {
  const asection* o = s->output_section;
  if (o == nullptr) return false;
  const uint64_t start = kam_section_lma(o) * c.opb;
  if (start < paddr) return false;
  // The flags come from the input section, the address and size from its output section.
  // Thread-local data without contents counts as empty outside PT_TLS.
  const bool tbss = (s->flags & KAM_SEC_THREAD_LOCAL) && !(s->flags & KAM_SEC_LOAD) &&
                    p_type != PT_TLS;
  const uint64_t size = tbss ? 0 : o->size * c.opb;
  const uint64_t rel = start - paddr;
  return rel <= extent && size <= extent - rel;
}

bool rewrite_headers(header_copy& c, uint64_t page_size) {
  kam* obfd = c.obfd;
  // An absurd alignment is dropped because the power is used below as a shift count on a 64-bit
  // value.
  for (asection* o = obfd->sections; o != nullptr; o = o->next)
    if (o->alignment_power > 62) o->alignment_power = 0;
  // Decides how sections are matched to segments: by load address against p_paddr if any header
  // has one, else by virtual address against p_vaddr.
  bool physical = false;
  for (uint32_t i = 0; i < c.phnum; i++)
    if (c.phdrs[i].p_paddr != 0) physical = true;
  const bool paddr_zero = elf_backend_flag(c.obed, ELF_BE_WANT_P_PADDR_ZERO);
  const bool demand_paged = (obfd->file_flags & KAM_FILE_D_PAGED) != 0;
  const uint64_t ehsize = c.irec->ehdr.e_ehsize;
  const uint64_t ph_bytes = uint64_t{c.irec->ehdr.e_phnum} * c.irec->ehdr.e_phentsize;

  // Fixed-up copies of the input headers.
  std::vector<Elf_Internal_Phdr> ph(c.phdrs, c.phdrs + c.phnum);
  for (Elf_Internal_Phdr& p : ph) {
    // A PT_INTERP header without addresses gets its p_vaddr from the first non-empty section whose
    // file offset lies inside it, because sections are matched by address further down.
    if (p.p_type == PT_INTERP && p.p_vaddr == 0 && p.p_paddr == 0 && p.p_memsz == 0 &&
        p.p_filesz != 0) {
      for (asection* s : c.isecs) {
        const Elf_Internal_Shdr* h = hdr_of(s);
        if (!(s->flags & KAM_SEC_HAS_CONTENTS) || s->size == 0) continue;
        if (h->sh_offset >= p.p_offset && h->sh_offset - p.p_offset < p.p_filesz) {
          p.p_vaddr = s->vma * c.opb;
          break;
        }
      }
    }
    // PT_NULL headers are skipped later, so no PT_GNU_RELRO entry comes out of a rewrite; the
    // sizes it described may no longer hold.
    if (p.p_type == PT_GNU_RELRO) p.p_type = PT_NULL;
  }
  // Merges PT_LOAD headers that overlap both in memory and in the file. Segments at 0x1000 and
  // 0x2000, each 0x2000 long, become one at 0x1000 of length 0x3000. The lower one grows and the
  // other becomes PT_NULL; at equal addresses the earlier header survives.
  for (size_t i = 0; i < ph.size(); i++) {
    Elf_Internal_Phdr& a = ph[i];
    if (a.p_type != PT_LOAD) continue;
    for (size_t j = 0; j < i; j++) {
      Elf_Internal_Phdr& b = ph[j];
      if (b.p_type != PT_LOAD) continue;
      const bool addr_overlap = a.p_vaddr < b.p_vaddr + b.p_memsz && b.p_vaddr < a.p_vaddr + a.p_memsz;
      const bool file_overlap = a.p_offset < b.p_offset + b.p_filesz && b.p_offset < a.p_offset + a.p_filesz;
      if (!addr_overlap || !file_overlap) continue;
      Elf_Internal_Phdr& low = a.p_vaddr < b.p_vaddr ? a : b;
      Elf_Internal_Phdr& high = a.p_vaddr < b.p_vaddr ? b : a;
      const uint64_t mem_end = std::max(low.p_vaddr + low.p_memsz, high.p_vaddr + high.p_memsz);
      const uint64_t file_end = std::max(low.p_offset + low.p_filesz, high.p_offset + high.p_filesz);
      low.p_memsz = mem_end - low.p_vaddr;
      low.p_filesz = file_end - low.p_offset;
      high.p_type = PT_NULL;
      if (a.p_type == PT_NULL) break;
    }
  }

  // Input sections already given to a PT_LOAD. A section may appear in entries of several types
  // but in only one loadable segment.
  std::unordered_set<const asection*> placed;
  elf_segment_entry* head = nullptr;
  elf_segment_entry** tail = &head;
  size_t entries = 0;
  bool phdrs_included = false;
  std::vector<asection*> got;
  for (size_t i = 0; i < ph.size(); i++) {
    const Elf_Internal_Phdr& p = ph[i];
    if (p.p_type == PT_NULL) continue;
    // The larger size is used because a segment may have file contents but no memory size, as
    // notes in core files do.
    const uint64_t extent = std::max(p.p_filesz, p.p_memsz);
    const uint64_t base = physical ? p.p_paddr : p.p_vaddr;
    got.clear();
    if (p.p_type != PT_GNU_STACK) {
      for (asection* s : c.isecs) {
        const Elf_Internal_Shdr* h = hdr_of(s);
        const bool tls = (s->flags & KAM_SEC_THREAD_LOCAL) != 0;
        bool in = false;
        if (s->flags & KAM_SEC_ALLOC) {
          const uint64_t addr = (physical ? kam_section_lma(s) : s->vma) * c.opb;
          const bool tbss = tls && !(s->flags & KAM_SEC_LOAD) && p.p_type != PT_TLS;
          const uint64_t size = tbss ? 0 : s->size * c.opb;
          in = addr >= base && addr - base <= extent && size <= extent - (addr - base);
          if (in && p.p_type == PT_LOAD && placed.count(s) != 0) in = false;
          // PT_TLS takes only thread-local sections, and these may otherwise appear only in a
          // PT_LOAD.
          if (in && (p.p_type == PT_TLS) != tls && !(p.p_type == PT_LOAD && tls)) in = false;
          // An empty section at the start of PT_DYNAMIC just happens to share its address, so only
          // .dynamic itself is accepted there.
          if (in && p.p_type == PT_DYNAMIC && s->size == 0 && addr == base &&
              strcmp(s->name, ".dynamic") != 0)
            in = false;
        }
        // Notes are also matched by file range, which finds those that are not allocated and have
        // no useful address.
        if (!in && p.p_type == PT_NOTE && h->sh_type == SHT_NOTE &&
            h->sh_offset >= p.p_offset && h->sh_offset - p.p_offset <= p.p_filesz &&
            h->sh_size <= p.p_filesz - (h->sh_offset - p.p_offset))
          in = true;
        if (in) got.push_back(s);
      }
    }
    // Links the new entry into the chain at once and counts it; the count is compared with the
    // input's header count at the end. Only type and flags are copied, the rest is up to the
    // caller.
    auto start_entry = [&](uint64_t count) -> elf_segment_entry* {
      elf_segment_entry* m = new_entry(obfd, count);
      if (m == nullptr) return nullptr;
      m->p_type = p.p_type;
      m->p_flags = p.p_flags;
      m->flags_given = 1;
      *tail = m;
      tail = &m->next;
      entries++;
      return m;
    };
    elf_segment_entry* m = start_entry(got.size());
    if (m == nullptr) return false;
    // The segment keeps its alignment but never more than the page size: 0x200000 with a page of
    // 0x1000 becomes 0x1000.
    if (p.p_type == PT_LOAD && demand_paged && page_size > 1 && p.p_align > 1) {
      m->p_align = std::min(page_size, p.p_align);
      m->align_given = 1;
    }
    m->p_paddr = p.p_paddr;
    m->paddr_given = physical && (got.empty() || got[0]->output_section != nullptr);
    m->holds_file_header = covers_file_header(c, p);
    if (!phdrs_included || p.p_type != PT_LOAD) {
      m->holds_program_headers = covers_program_headers(c, p);
      if (p.p_type == PT_LOAD && m->holds_program_headers) phdrs_included = true;
    }
    if (got.empty()) {
      m->vaddr_offset = p.p_vaddr / c.opb;
      // No warning for a segment that holds the program headers or is pure zero fill, with memory
      // but no file bytes; both are normal without sections.
      if (p.p_type == PT_LOAD && !m->holds_program_headers &&
          (p.p_filesz != 0 || p.p_memsz == 0))
        _kam_report_error("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?",
                          c.ibfd, static_cast<unsigned long>(p.p_vaddr));
      continue;
    }
    const uint64_t held = (m->holds_file_header ? ehsize : 0) + (m->holds_program_headers ? ph_bytes : 0);
    bool all_fit = true;
    for (asection* s : got) {
      // Notes of a core file need not have a load address that matches the segment, so they do not
      // force a split.
      const bool core_note = c.ibfd->kind == kam_kind_core && hdr_of(s)->sh_type == SHT_NOTE;
      if (!fits_at(c, s, p.p_paddr, extent, p.p_type) && !core_note) all_fit = false;
    }
    if (all_fit) {
      uint64_t lowest = ~uint64_t{0};
      for (asection* s : got) {
        if (m->section_count >= got.size()) {
          _kam_assert_warning(__FILE__, __LINE__);
          return false;
        }
        m->sections[m->section_count++] = s->output_section;
        const kam_vma lma = kam_section_lma(s->output_section);
        if (lma < lowest) lowest = lma;
        if (p.p_type == PT_LOAD) placed.insert(s);
      }
      if (physical && !paddr_zero) m->vaddr_offset = (m->p_paddr + held) / c.opb - lowest;
      continue;
    }

    // Distribute the sections over several entries.
    asection* anchor = nullptr;
    // The anchor fixes the segment's new start: the section with the lowest load address that
    // still fits the old range, or the first section if none fits.
    for (asection* s : got)
      if (s->output_section != nullptr && fits_at(c, s, p.p_paddr, extent, p.p_type) &&
          (anchor == nullptr ||
           kam_section_lma(s->output_section) < kam_section_lma(anchor->output_section)))
        anchor = s;
    if (anchor == nullptr) anchor = got[0];
    if (anchor->output_section == nullptr) {
      kam_set_error(KAM_E_UNSUPPORTED);
      return false;
    }
    // Steps back from the anchor over the headers, then down to its alignment. For a load address
    // of 0x10000, headers of 168 and 64 bytes and alignment 16, 0xff18 becomes 0xff10. Adding the
    // headers again and rounding up must lead back to 0x10000, which the loop below checks.
    m->p_paddr = kam_section_lma(anchor->output_section) * c.opb;
    if (m->holds_program_headers) m->p_paddr -= ph_bytes;
    if (m->holds_file_header) {
      m->p_paddr -= ehsize;
      uint64_t align = uint64_t{1} << anchor->output_section->alignment_power;
      if (p.p_align != 0 && p.p_align < align) align = p.p_align;
      align *= c.opb;
      if (align > 1) m->p_paddr -= m->p_paddr % align;
    }
    std::vector<asection*> left(got.begin(), got.end());
    std::vector<asection*> rest;
    // Each pass fills one entry in list order and hands the sections that do not join to a new
    // entry.
    while (!left.empty()) {
      rest.clear();
      asection* last = nullptr;
      for (asection* s : left) {
        asection* o = s->output_section;
        bool joins = false;
        if (o != nullptr && fits_at(c, s, m->p_paddr, extent, p.p_type)) {
          if (m->section_count == 0) {
            uint64_t want = m->p_paddr + (m->holds_file_header ? ehsize : 0) +
                            (m->holds_program_headers ? ph_bytes : 0);
            const uint64_t a = (uint64_t{1} << o->alignment_power) * c.opb;
            if (a > 1) want = (want + a - 1) / a * a;
            // The first section of an entry must sit exactly where the headers end, rounded up to
            // its alignment, or the segment cannot be expressed.
            if (kam_section_lma(o) * c.opb != want) {
              kam_set_error(KAM_E_UNSUPPORTED);
              return false;
            }
            joins = true;
          } else {
            const uint64_t prev_end = (kam_section_lma(last) + last->size) * c.opb;
            const uint64_t start = kam_section_lma(o) * c.opb;
            bool overflow = false;
            const uint64_t a = round_up_page(prev_end, page_size, &overflow);
            const uint64_t b = round_up_page(start, page_size, &overflow);
            // A section joins if it starts at or after the previous end without leaving a
            // page-sized hole. With pages of 0x1000 and an end of 0x1800, a start of 0x1f00 rounds
            // to the same 0x2000 and joins, while 0x2100 rounds to 0x3000 and goes to a new entry.
            joins = start >= prev_end && (overflow || a >= b);
          }
        }
        if (joins) {
          if (m->section_count >= got.size()) {
            _kam_assert_warning(__FILE__, __LINE__);
            return false;
          }
          m->sections[m->section_count++] = o;
          last = o;
          if (p.p_type == PT_LOAD) placed.insert(s);
        } else {
          rest.push_back(s);
        }
      }
      if (rest.empty()) break;
      if (rest.size() == left.size() && m->section_count == 0) {
        // Nothing could be placed: give up rather than loop.
        kam_set_error(KAM_E_UNSUPPORTED);
        return false;
      }
      left.swap(rest);
      // Further entries start at their first section and have no header flags, so the headers stay
      // with the first entry of the segment.
      m = start_entry(left.size());
      if (m == nullptr) return false;
      if (left[0]->output_section == nullptr) {
        kam_set_error(KAM_E_UNSUPPORTED);
        return false;
      }
      m->p_paddr = kam_section_lma(left[0]->output_section) * c.opb;
      m->paddr_given = physical;
    }
  }

  // Splitting made the program header table longer, so the first entry that holds it must start
  // lower. Five entries from three headers of 56 bytes move it down by 112.
  if (entries > c.phnum) {
    for (elf_segment_entry* m = head; m != nullptr; m = m->next) {
      if (!m->holds_program_headers) continue;
      m->p_paddr -= (entries - c.phnum) * c.irec->ehdr.e_phentsize;
      if (m->p_type == PT_PHDR && m->holds_file_header) m->p_paddr += ehsize;
      break;
    }
  }
  elf_output_layout* lay = elf_output_layout_of(obfd);
  if (lay == nullptr) return false;
  lay->segment_map = head;
  return true;
}

}  // namespace

// Builds the output's segment map unless one exists already, either by keeping the input's headers
// or by rewriting them, then corrects the group sizes. The sections must have their output
// sections and addresses by now, as both ways read them.
bool _kam_elf_copy_private_headers(kam* ibfd, kam* obfd) {
  if (!both_elf(ibfd, obfd)) return true;
  elf_object_record* irec = elf_object_of(ibfd);
  elf_output_layout* lay = elf_output_layout_of(obfd);
  if (lay == nullptr) return false;
  if (lay->segment_map == nullptr && irec->program_headers != nullptr && irec->ehdr.e_phnum != 0) {
    header_copy c{ibfd, obfd, irec, elf_backend_of(ibfd), elf_backend_of(obfd),
                  octets_per_byte(ibfd), irec->ehdr.e_phnum, irec->program_headers, {}};
    // Sections without an ELF record are left out because hdr_of would follow a null pointer.
    for (asection* s = ibfd->sections; s != nullptr; s = s->next)
      if (s->format_data != nullptr) c.isecs.push_back(s);
    const bool same = ibfd->target == obfd->target;
    bool kept = false;
    // Keeping the headers needs the same target on both sides and a backend that does not want
    // p_paddr zeroed. A failure while copying is final and does not fall back to a rewrite.
    if (same && !elf_backend_flag(c.obed, ELF_BE_WANT_P_PADDR_ZERO) && headers_can_be_kept(c)) {
      if (!copy_headers_as_they_are(c)) return false;
      kept = true;
    }
    if (!kept) {
      uint64_t page = 0;
      // The page size is the largest usable PT_LOAD alignment of the input: 0x1000 and 0x200000
      // give 0x200000. Alignments above 2^62 are reported and ignored, and without any, or for
      // another target, the backend's max_page_size is used.
      if (same) {
        for (uint32_t i = 0; i < c.phnum; i++) {
          const Elf_Internal_Phdr& p = c.phdrs[i];
          if (p.p_type != PT_LOAD) continue;
          if (p.p_align > (uint64_t{1} << 62)) {
            _kam_report_error("%pB: warning: segment alignment of %#lx is too large", ibfd,
                              static_cast<unsigned long>(p.p_align));
            continue;
          }
          if (p.p_align > page) page = p.p_align;
        }
      }
      if (page == 0) page = c.obed->max_page_size;
      if (!rewrite_headers(c, page)) return false;
    }
  }
  // Null selects the plain copy mode, which shrinks the output's group sections instead of the
  // input's.
  return _kam_elf_recount_group_members(ibfd, nullptr);
}
