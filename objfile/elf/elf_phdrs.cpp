// File positions of an ELF output's sections and its program headers.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

namespace {

// Works out where the sections and program headers of an ELF output go in the file and in memory.
// _kam_elf_assign_load_positions walks the segment map in sorted order, moving one running file
// offset over the loads and filling a program header for each entry. It then calls
// assign_file_positions_for_non_load_sections, which places sections still without a position and
// finishes the non-load headers from the section positions. _kam_elf_assign_relocatable_positions
// is the plain path without program headers. The offset passes on in next_file_offset, and headers
// that placed_late picks out are marked ELF_OFFSET_DEFERRED.
uint64_t lowest_set_bit(uint64_t v) { return v & (~v + 1); }

// "__ehdr_start", when the link references it and nothing defines it, is
// the address of the file header in memory: relative to the first section
// of the load that holds the header (or of the first load with sections),
// so that it moves with the image.
void define_ehdr_start(kam_link_info* info, elf_segment_entry* map, elf_segment_entry* header_load,
                       uint64_t header_vaddr) {
  if (elf_link_table_of(info) == nullptr) return;
  kam_link_hash_entry* b = kam_link_symbol_find(info->hash, "__ehdr_start", false, false, true);
  if (b == nullptr) return;
  if (b->type != link_sym_fresh && b->type != link_sym_undefined &&
      b->type != link_sym_weak_undefined && b->type != link_sym_common)
    return;
  asection* s = header_load->section_count != 0 ? header_load->sections[0] : nullptr;
  for (elf_segment_entry* m = map; s == nullptr && m != nullptr; m = m->next)
    if (m->p_type == PT_LOAD && m->section_count != 0) s = m->sections[0];
  b->type = link_sym_defined;
  if (s != nullptr) {
    b->def_section = s;
    // The subtraction may wrap below zero, and that is wanted: a header at 0x400000 and a section
    // at 0x401000 give minus 0x1000, and adding the section's address brings back 0x400000.
    b->def_value = header_vaddr - s->vma;
  } else {
    b->def_section = kam_abs_section();
    b->def_value = header_vaddr;
  }
  elf_link_hash_entry* h = elf_entry_of(b);
  h->def_in_regular = 1;
  h->from_non_elf = 0;
}

// A section whose end lies past the largest file offset.
bool file_too_big() {
  kam_set_error(KAM_E_TOO_BIG);
  return false;
}

bool name_is_ctf(const char* name) {
  // Accepts .ctf itself and names such as .ctf.x, but not .ctfx.
  return name != nullptr && strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

// Headers placed only when the file is written: relocation headers of no
// section, deferred names and .ctf of a link's output, and the symbol and
// string tables.
bool placed_late(kam* abfd, kam_link_info* info, uint32_t index, const Elf_Internal_Shdr* h) {
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  if ((h->sh_type == SHT_REL || h->sh_type == SHT_RELA) && h->kam_section == nullptr) return true;
  if (info != nullptr && h->kam_section != nullptr &&
      (h->sh_name == ELF_NAME_DEFERRED || name_is_ctf(h->kam_section->name)))
    return true;
  if (index == rec->symtab_section || index == lay->symbol_names_index ||
      index == lay->section_names_index)
    return true;
  for (elf_shndx_list* l = rec->symtab_shndx_list; l != nullptr; l = l->next)
    if (index == l->ndx) return true;
  return false;
}

// The allocated sections of M sorted by the section order of the segment
// map (target indices renumbered first).
void sort_entry_sections(elf_segment_entry* m) {
  for (uint32_t i = 0; i < m->section_count; i++) m->sections[i]->target_index = static_cast<int32_t>(i);
  _kam_elf_sort_by_segment_order(m->sections, m->section_count);
}

void dump_segment(const elf_segment_entry* m) {
  char buf[24];
  fflush(stdout);
  fprintf(stderr, "%s:", _kam_elf_segment_type_name(m->p_type, buf));
  for (uint32_t i = 0; i < m->section_count; i++) fprintf(stderr, " %s", m->sections[i]->name);
  fputc('\n', stderr);
  fflush(stderr);
}

// Whether SEC lies in the load segment P (the check after placing).
bool section_fits_load(const asection* sec, const Elf_Internal_Phdr* p, bool check_vma) {
  const Elf_Internal_Shdr& h = elf_section_header_of(sec);
  if (!(h.sh_flags & SHF_ALLOC)) return false;
  const bool tbss = h.sh_type == SHT_NOBITS && (h.sh_flags & SHF_TLS);
  // .tbss takes no room in a load, so its offset and address say nothing about fitting.
  if (tbss) return true;
  if (h.sh_type != SHT_NOBITS) {
    if (h.sh_offset < p->p_offset) return false;
    // Compared as room left, not as offset plus size, so that a huge sh_size cannot wrap round and
    // pass. With p_offset 0x1000 and p_filesz 0x500, a section at 0x1400 has 0x100 bytes of room,
    // and a size of 0x200 fails.
    if (h.sh_offset - p->p_offset > p->p_filesz || h.sh_size > p->p_filesz - (h.sh_offset - p->p_offset))
      return false;
  }
  if (check_vma) {
    if (h.sh_addr < p->p_vaddr) return false;
    if (h.sh_addr - p->p_vaddr > p->p_memsz || h.sh_size > p->p_memsz - (h.sh_addr - p->p_vaddr))
      return false;
  }
  return true;
}

}  // namespace

// Order for qsort while placing: PT_NULL entries go last and the rest by type number, which puts
// PT_LOAD first. The caller relies on that, since non-load headers copy addresses from loads
// already placed. Among equals, the entry with the file header leads, then those with keep_order,
// then loads by load address. header_index is unique, so it settles ties that qsort would leave in
// no fixed order.
int _kam_elf_segment_layout_compare(const void* a, const void* b) {
  const elf_segment_entry* m1 = *static_cast<elf_segment_entry* const*>(a);
  const elf_segment_entry* m2 = *static_cast<elf_segment_entry* const*>(b);
  if ((m1->p_type == PT_NULL) != (m2->p_type == PT_NULL)) return m1->p_type == PT_NULL ? 1 : -1;
  if (m1->p_type != m2->p_type) return m1->p_type < m2->p_type ? -1 : 1;
  if (m1->holds_file_header != m2->holds_file_header) return m1->holds_file_header ? -1 : 1;
  if (m1->keep_order != m2->keep_order) return m1->keep_order ? -1 : 1;
  if (m1->p_type == PT_LOAD && !m1->keep_order) {
    auto lma = [](const elf_segment_entry* m) -> uint64_t {
      if (m->paddr_given) return m->p_paddr;
      return m->section_count != 0 ? kam_section_lma(m->sections[0]) + m->vaddr_offset : 0;
    };
    const uint64_t l1 = lma(m1), l2 = lma(m2);
    if (l1 != l2) return l1 < l2 ? -1 : 1;
  }
  if (m1->header_index != m2->header_index) return m1->header_index < m2->header_index ? -1 : 1;
  return 0;
}

bool _kam_elf_assign_relocatable_positions(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  uint64_t off = ci->ehdr_size;
  for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
    Elf_Internal_Shdr* h = rec->section_headers[i];
    if (h == nullptr) continue;
    if (placed_late(abfd, info, i, h)) {
      h->sh_offset = ELF_OFFSET_DEFERRED;
      continue;
    }
    off = _kam_elf_place_section_in_file(h, off, false, ci->log2_file_align);
    if (off == static_cast<uint64_t>(-1)) return file_too_big();
  }
  rec->output->next_file_offset = static_cast<int64_t>(off);
  // Zero replaces the all-ones mark for an undecided size, as this output has no program headers.
  rec->output->program_header_bytes = 0;
  return true;
}

bool assign_file_positions_for_non_load_sections(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  uint64_t off = static_cast<uint64_t>(lay->next_file_offset);
  const bool debug_only = _kam_elf_is_debug_only_file(abfd);
  for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
    Elf_Internal_Shdr* h = rec->section_headers[i];
    if (h == nullptr) continue;
    asection* sec = h->kam_section;
    // A non-zero filepos means the load stage has placed the section; zero can stand for unplaced
    // because load offsets start behind the ELF header. NOBITS sections without contents need no
    // file room and are passed over.
    if (sec != nullptr && (sec->filepos != 0 || (h->sh_type == SHT_NOBITS && !(sec->flags & KAM_SEC_HAS_CONTENTS)))) {
      if (sec->filepos != 0) KAM_ASSERT(h->sh_offset == static_cast<uint64_t>(sec->filepos));
      continue;
    }
    if (h->sh_flags & SHF_ALLOC) {
      if (h->sh_size != 0 && !debug_only)
        _kam_report_error("%pB: warning: allocated section `%s' not in segment", abfd,
                          sec != nullptr ? sec->name : "*unknown*");
      uint64_t a;
      if (h->sh_size != 0 && (abfd->file_flags & KAM_FILE_D_PAGED))
        a = info != nullptr ? info->max_page_size : bed->max_page_size;
      else
        a = h->sh_addralign != 0 ? lowest_set_bit(h->sh_addralign) : 1;
      if (a == 0) a = 1;
      // Makes the offset agree with the address modulo A. For offset 0x1234, address 0x5000 and A
      // 0x1000 this adds 0xdcc, giving 0x2000.
      off += (h->sh_addr - off) & (a - 1);
      off = _kam_elf_place_section_in_file(h, off, false, ci->log2_file_align);
    } else if (placed_late(abfd, info, i, h)) {
      h->sh_offset = ELF_OFFSET_DEFERRED;
    } else {
      off = _kam_elf_place_section_in_file(h, off, true, ci->log2_file_align);
    }
    if (off == static_cast<uint64_t>(-1)) return file_too_big();
  }
  lay->next_file_offset = static_cast<int64_t>(off);

  // Non-load program headers.
  Elf_Internal_Phdr* p = rec->program_headers;
  uint32_t position = 0;
  // The header table is in map order, not in the sorted order used for placing, so P and M must
  // step together, even past entries that need no work here.
  for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next, p++, position++) {
    if (p->p_type == PT_GNU_STACK) {
      if (m->size_given) p->p_memsz = m->mem_size;
    } else if (p->p_type == PT_GNU_RELRO) {
      uint64_t start, end;
      bool have = true;
      if (info != nullptr) {
        start = info->relro_start;
        end = info->relro_end;
      } else if (m->section_count != 0) {
        if (!m->size_given) KAM_ABORT();
        start = m->sections[0]->vma;
        end = start + m->mem_size;
      } else {
        have = false;
        start = end = 0;
      }
      bool done = false;
      if (have && start < end) {
        // The load overlapping the region and its first non-empty section
        // starting in it.
        Elf_Internal_Phdr* lp = rec->program_headers;
        for (elf_segment_entry* lm = lay->segment_map; lm != nullptr && !done; lm = lm->next, lp++) {
          if (lp->p_type != PT_LOAD || lm->section_count == 0) continue;
          const asection* last = lm->sections[lm->section_count - 1];
          // Trailing .tbss has an address but fills no memory of the load, so its size must not
          // stretch the load's end into the region.
          const uint64_t last_size =
              ((last->flags & KAM_SEC_THREAD_LOCAL) && !(last->flags & KAM_SEC_LOAD)) ? 0 : last->size;
          if (!(last->vma + last_size > start && lm->sections[0]->vma < end)) continue;
          for (uint32_t k = 0; k < lm->section_count; k++) {
            const asection* s = lm->sections[k];
            if (s->size == 0 || s->vma < start || s->vma >= end) continue;
            p->p_vaddr = s->vma;
            p->p_paddr = kam_section_lma(s);
            p->p_offset = static_cast<uint64_t>(s->filepos);
            // With END 0x4000 and the section at 0x3df0 this is 0x210; in a link whose load stops
            // at 0x3fc0 it is then cut to 0x1d0.
            p->p_memsz = end - s->vma;
            // A link's region rounded up to a page end that nothing of the
            // load reaches stops at the load's end: a loader refuses to
            // protect memory that the load does not map.  A copied file
            // keeps the region it had.
            const uint64_t load_end = lp->p_vaddr + lp->p_memsz;
            if (info != nullptr && load_end > p->p_vaddr && load_end - p->p_vaddr < p->p_memsz)
              p->p_memsz = load_end - p->p_vaddr;
            // The file part is clipped to what the load has in the file: nothing if the image ends
            // at or before p_vaddr, the whole p_memsz if it reaches past the region, else the
            // bytes up to the image's end.
            const uint64_t image_end = lp->p_vaddr + lp->p_filesz;
            p->p_filesz = image_end > p->p_vaddr && image_end - p->p_vaddr < p->p_memsz
                              ? image_end - p->p_vaddr
                              : (image_end > p->p_vaddr ? p->p_memsz : 0);
            if (!m->align_given) p->p_align = 1;
            if (!m->flags_given) p->p_flags = PF_R;
            done = true;
            break;
          }
          // The first overlapping load decides. If no non-empty section of it starts inside the
          // region, later loads are not tried and the header is cleared below.
          break;
        }
      }
      if (!done) {
        // A cleared header has type PT_NULL. The slot stays, so e_phnum and the positions of the
        // headers after it still hold.
        memset(p, 0, sizeof(*p));
        if (info != nullptr)
          _kam_report_error("%pB: warning: unable to allocate any sections to PT_GNU_RELRO segment",
                            abfd);
      }
    } else if (p->p_type == PT_PHDR) {
      m->section_count = 0;
    } else if (p->p_type != PT_LOAD && m->section_count != 0 &&
               !(p->p_type == PT_NOTE && abfd->kind == kam_kind_core)) {
      if (m->holds_file_header || m->holds_program_headers) {
        _kam_report_error("%pB: error: non-load segment %d includes file header and/or program header",
                          abfd, static_cast<int>(position));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      // The file range runs from the first section to the end of the last one with contents, so
      // padding between them counts and trailing NOBITS sections do not. .tdata at 0x2000 with
      // size 0x10, followed by .tbss, gives p_filesz 0x10. This replaces the sum made in the load
      // stage and needs the sections' file positions to be final.
      p->p_offset = static_cast<uint64_t>(m->sections[0]->filepos);
      p->p_filesz = 0;
      const asection* last_bits = nullptr;
      for (uint32_t k = m->section_count; k-- > 0;) {
        if (elf_section_type_of(m->sections[k]) != SHT_NOBITS) {
          last_bits = m->sections[k];
          break;
        }
      }
      if (last_bits != nullptr) {
        p->p_filesz = static_cast<uint64_t>(last_bits->filepos) +
                      elf_section_header_of(last_bits).sh_size - p->p_offset;
        // The memory size summed earlier left out padding between allocated notes; the file size
        // has it.
        if (p->p_type == PT_NOTE && (elf_section_flags_of(last_bits) & SHF_ALLOC))
          p->p_memsz = p->p_filesz;
      }
    }
  }
  return true;
}

bool _kam_elf_assign_load_positions(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  const uint64_t phsz = ci->phdr_size;
  const uint64_t ehsz = ci->ehdr_size;

  // A link must come with its segment map already made; without link info the map is built here.
  if (info == nullptr && !_kam_elf_build_segment_map(abfd, nullptr, nullptr)) return false;

  uint32_t alloc = 0;
  // header_index is the entry's slot in the program header table, and stays so when the entries
  // are sorted for placing.
  for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next) m->header_index = alloc++;
  Elf_Internal_Ehdr* eh = &rec->ehdr;
  eh->e_phoff = alloc > 0 ? ehsz : 0;
  eh->e_phentsize = alloc > 0 ? static_cast<uint32_t>(phsz) : 0;
  eh->e_phnum = alloc;

  uint64_t actual;
  // All ones means that no size was reserved, so the table gets just what the map needs. A larger
  // reservation is kept as room in the file: 392 bytes at 56 per header make ACTUAL 7, even if the
  // map has 6 entries and e_phnum says 6.
  if (lay->program_header_bytes == ~uint64_t{0}) {
    actual = alloc;
    lay->program_header_bytes = alloc * phsz;
  } else {
    actual = lay->program_header_bytes / phsz;
    KAM_ASSERT(actual * phsz == lay->program_header_bytes);
    if (actual < alloc) {
      // Fewer headers reserved than the map has: the table would be
      // written past its room.
      _kam_assert_warning(__FILE__, __LINE__);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }

  if (alloc == 0) {
    lay->next_file_offset = static_cast<int64_t>(ehsz);
    return assign_file_positions_for_non_load_sections(abfd, info);
  }

  auto* phdrs = static_cast<Elf_Internal_Phdr*>(kam_obj_alloc_zeroed(abfd, actual * sizeof(Elf_Internal_Phdr)));
  auto** sorted = static_cast<elf_segment_entry**>(kam_heap_alloc(alloc * sizeof(elf_segment_entry*)));
  if (phdrs == nullptr || sorted == nullptr) {
    free(sorted);
    return false;
  }
  rec->program_headers = phdrs;
  {
    uint32_t j = 0;
    for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next) {
      sorted[j++] = m;
      if (m->section_count > 1 && !(m->p_type == PT_NOTE && abfd->kind == kam_kind_core))
        sort_entry_sections(m);
    }
  }
  // Sections had to be sorted within their entries before this, because the comparison takes a
  // load's address from sections[0].
  if (alloc > 1) qsort(sorted, alloc, sizeof(elf_segment_entry*), _kam_elf_segment_layout_compare);

  const bool d_paged = (abfd->file_flags & KAM_FILE_D_PAGED) != 0;
  uint64_t page = 1;
  if (d_paged) page = info != nullptr ? info->max_page_size : bed->max_page_size;
  if (page == 0) page = 1;
  uint64_t off = ehsz;
  elf_segment_entry* phdr_load = nullptr;
  for (uint32_t j = 0; j < alloc && sorted[j]->p_type == PT_LOAD; j++)
    if (sorted[j]->holds_program_headers) {
      phdr_load = sorted[j];
      break;
    }
  // The table follows the ELF header in the file even when no load maps it. Otherwise its room is
  // added when the loop reaches phdr_load.
  if (phdr_load == nullptr) off += actual * phsz;

  bool misplaced = false;
  for (uint32_t j = 0; j < alloc; j++) {
    elf_segment_entry* m = sorted[j];
    Elf_Internal_Phdr* p = &phdrs[m->header_index];
    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    p->p_vaddr = m->section_count == 0 ? m->vaddr_offset : m->vaddr_offset + m->sections[0]->vma;
    if (m->paddr_given)
      p->p_paddr = m->p_paddr;
    else
      p->p_paddr = m->section_count == 0 ? 0 : m->vaddr_offset + kam_section_lma(m->sections[0]);

    // When armed, p_align is set to default_align after the load is placed, while the placing
    // itself uses the page size. With a page of 0x10000 and load_align 0x1000, offsets match
    // addresses modulo 0x10000 but the header says 0x1000. A section needing more than load_align
    // but less than a page disarms it; one needing a page or more makes its own alignment the
    // header's.
    bool default_armed = false;
    uint64_t default_align = bed->load_align;
    if (p->p_type == PT_LOAD && d_paged) {
      if (m->align_given) {
        p->p_align = m->p_align;
        // The given alignment also serves as PAGE for the loads that come after this one.
        page = m->p_align;
      } else {
        p->p_align = page;
        if (bed->load_align != 0 && !(info != nullptr && info->maxpagesize_is_set)) default_armed = true;
      }
    } else if (m->align_given) {
      p->p_align = m->p_align;
    } else if (m->section_count == 0) {
      p->p_align = uint64_t{1} << ci->log2_file_align;
    } else {
      p->p_align = 0;
    }

    if (m == phdr_load) {
      if (!m->holds_file_header) p->p_offset = off;
      off += actual * phsz;
    }

    bool no_contents = false;
    uint64_t take_back = 0;
    if (p->p_type == PT_LOAD && m->section_count > 0) {
      uint64_t align;
      if (m->align_given) {
        align = p->p_align;
      } else {
        uint32_t power = 0;
        for (uint32_t i = 0; i < m->section_count; i++)
          if (m->sections[i]->alignment_power > power) power = m->sections[i]->alignment_power;
        align = uint64_t{1} << power;
        if (align < page) {
          if (align > bed->load_align) default_armed = false;
          align = page;
        } else {
          default_armed = true;
          default_align = align;
        }
      }
      no_contents = true;
      for (uint32_t i = 0; i < m->section_count; i++) {
        asection* s = m->sections[i];
        if (!(s->flags & (KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS))) elf_section_of(s)->this_hdr.sh_type = SHT_NOBITS;
        if (elf_section_type_of(s) != SHT_NOBITS) no_contents = false;
      }
      const uint64_t modulus = align == 0 ? 1 : align;
      // Loaders map whole pages, so offset and address must agree modulo the alignment. Offset
      // 0x1c8 and address 0x401000 with 0x1000 give 0xe38, moving the offset to 0x1000.
      uint64_t adjust = (p->p_vaddr - off) & (modulus - 1);
      if ((modulus & (modulus - 1)) != 0) adjust = (p->p_vaddr - off) % modulus;
      if (j > 0 && d_paged && elf_backend_flag(bed, ELF_BE_NO_PAGE_ALIAS) && (off & (page - 1)) != 0 &&
          (off & -page) == ((off + adjust) & -page))
        adjust += page;
      off += adjust;
      if (no_contents) take_back = adjust;
    }

    // The segment's address and offset come from its first section, and a loader reads the dynamic
    // table from there.
    if (p->p_type == PT_DYNAMIC && m->section_count > 1 && strcmp(m->sections[0]->name, ".dynamic") != 0) {
      _kam_report_error("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", abfd);
      kam_set_error(KAM_E_BAD_VALUE);
      free(sorted);
      return false;
    }
    if (p->p_type == PT_NOTE)
      for (uint32_t i = 0; i < m->section_count; i++) elf_section_of(m->sections[i])->this_hdr.sh_type = SHT_NOTE;

    if (m->holds_file_header) {
      if (!m->flags_given) p->p_flags |= PF_R;
      p->p_filesz = ehsz;
      p->p_memsz = ehsz;
      if (p->p_type == PT_LOAD && m->section_count > 0) {
        if (p->p_vaddr < off || (!m->paddr_given && p->p_paddr < off)) {
          _kam_report_error("%pB: not enough room for program headers, try linking with -N", abfd);
          kam_set_error(KAM_E_BAD_VALUE);
          free(sorted);
          return false;
        }
        // Moves the segment's start back over the headers to file offset 0. With OFF 0x1000 and
        // the first section at 0x401000, p_vaddr becomes 0x400000. The check above refuses
        // addresses lower than OFF, which would wrap below zero.
        p->p_vaddr -= off;
        if (!m->paddr_given) p->p_paddr -= off;
      } else if (p->p_type != PT_LOAD && sorted[0]->holds_file_header) {
        const Elf_Internal_Phdr* first = &phdrs[sorted[0]->header_index];
        // The load with the file header sorts first, so its address is already final here.
        p->p_vaddr = first->p_vaddr;
        if (!m->paddr_given) p->p_paddr = first->p_paddr;
      }
    }

    if (m->holds_program_headers) {
      if (!m->flags_given) p->p_flags |= PF_R;
      p->p_filesz += actual * phsz;
      p->p_memsz += actual * phsz;
      if (!m->holds_file_header) {
        if (p->p_type == PT_LOAD) {
          // Without the file header, the table sits directly before the first section, after the
          // alignment padding, and e_phoff must follow it there.
          p->p_offset = off - actual * phsz;
          eh->e_phoff = p->p_offset;
          if (m->section_count > 0) {
            p->p_vaddr -= off - p->p_offset;
            if (!m->paddr_given) p->p_paddr -= off - p->p_offset;
          }
        } else if (phdr_load != nullptr) {
          const Elf_Internal_Phdr* lp = &phdrs[phdr_load->header_index];
          const uint64_t extra = phdr_load->holds_file_header ? ehsz : 0;
          // The table's address is the covering load's start, plus the ELF header if that load
          // holds it too. That load has been placed by now, as loads sort first.
          p->p_vaddr = lp->p_vaddr + extra;
          if (!m->paddr_given) p->p_paddr = lp->p_paddr + extra;
          p->p_offset = lp->p_offset + extra;
        } else {
          p->p_offset = ehsz;
        }
      }
    }

    if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && abfd->kind == kam_kind_core)) {
      if (m->holds_file_header || m->holds_program_headers) {
        // Takes in the padding between the headers and the first section: headers of 0x1c8 bytes
        // and OFF 0x1000 grow the segment by 0xe38.
        const uint64_t grow = off - (p->p_offset + p->p_filesz);
        if (!no_contents) p->p_filesz += grow;
        p->p_memsz += grow;
      } else {
        p->p_offset = off;
        if (no_contents) {
          uint64_t a = page;
          if (a < p->p_align) a = p->p_align;
          if (a < 1) a = 1;
          // A load without contents keeps just the remainder, so that p_offset still matches the
          // address modulo the alignment but need not lie far into the file: 0x3e40 with 0x1000
          // gives 0xe40.
          p->p_offset = off % a;
        }
      }
    }

    for (uint32_t i = 0; i < m->section_count; i++) {
      asection* sec = m->sections[i];
      Elf_Internal_Shdr* h = &elf_section_of(sec)->this_hdr;
      const uint64_t align = uint64_t{1} << sec->alignment_power;
      if (p->p_type == PT_LOAD || p->p_type == PT_TLS) {
        if (h->sh_type != SHT_NOBITS ||
            ((h->sh_flags & SHF_ALLOC) && (p->p_type == PT_TLS || !(h->sh_flags & SHF_TLS)))) {
          // The gap is measured in load addresses, from the end of what the segment holds so far.
          // With p_paddr 0x400000 and p_memsz 0x1234, a section at 0x401240 leaves 0xc bytes of
          // padding. A section starting before that end is moved up to it and reported, and the
          // layout goes on.
          const uint64_t p_start = p->p_paddr + p->p_memsz;
          const uint64_t s_start = kam_section_lma(sec);
          uint64_t gap = 0;
          if (s_start != p_start) {
            if (p_start < p->p_paddr || s_start < p_start) {
              _kam_report_error("%pB: section %pA lma %#lx adjusted to %#lx", abfd, sec,
                                static_cast<unsigned long>(s_start), static_cast<unsigned long>(p_start));
              if (!kam_set_section_lma(sec, p_start)) return false;
            } else {
              gap = s_start - p_start;
            }
          }
          p->p_memsz += gap;
          if (p->p_type == PT_LOAD) {
            if (h->sh_type != SHT_NOBITS) {
              // Contents make the alignment padding part of the file, so it can no longer be given
              // back.
              take_back = 0;
              // Contents after a NOBITS section force its bytes into the file. With p_filesz 0x100
              // and p_memsz 0x180 after 0x80 bytes of .bss, the gap becomes 0x80, and file and
              // memory run level again.
              if (p->p_filesz + gap < p->p_memsz) gap = p->p_memsz - p->p_filesz;
            } else if (i == 0) {
              off += gap;
              take_back += gap;
            }
          }
          if (h->sh_type != SHT_NOBITS) {
            off += gap;
            p->p_filesz += gap;
          }
        }
      }
      if (p->p_type == PT_LOAD) {
        h->sh_offset = off;
        sec->filepos = static_cast<file_ptr>(off);
        if (h->sh_type != SHT_NOBITS) off += h->sh_size;
      } else if (h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) && h->sh_offset == 0) {
        // A .tbss that no load has placed still gets an offset matching its address modulo its
        // alignment, but OFF stays put, since it has no file bytes.
        h->sh_offset = off + ((h->sh_addr - off) & (align - 1));
        sec->filepos = static_cast<file_ptr>(h->sh_offset);
      }
      if (h->sh_type != SHT_NOBITS) {
        p->p_filesz += h->sh_size;
        if (h->sh_flags & SHF_ALLOC) p->p_memsz += h->sh_size;
      } else if (h->sh_flags & SHF_ALLOC) {
        // .tbss counts toward the thread template but not toward a load: .tdata of 0x10 and .tbss
        // of 0x20 make p_memsz 0x30 in PT_TLS, with 0x10 of it in the load.
        if (p->p_type == PT_TLS || !(h->sh_flags & SHF_TLS)) p->p_memsz += h->sh_size;
      }
      // A paged load is left out because its alignment was settled above from the page size or the
      // armed default.
      if (align > p->p_align && !m->align_given && !(p->p_type == PT_LOAD && d_paged)) p->p_align = align;
      if (!m->flags_given) {
        p->p_flags |= PF_R;
        if (h->sh_flags & SHF_EXECINSTR) p->p_flags |= PF_X;
        if (h->sh_flags & SHF_WRITE) p->p_flags |= PF_W;
      }
    }

    if (p->p_type == PT_PHDR && phdr_load == nullptr &&
        !(bed->accept_uncovered_phdr != nullptr && bed->accept_uncovered_phdr(p))) {
      _kam_report_error("%pB: error: PHDR segment not covered by LOAD segment", abfd);
      // A copy fails at once; a link goes on after the report.
      if (info == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        free(sorted);
        return false;
      }
      if (info->callbacks != nullptr && info->callbacks->print_info != nullptr)
        info->callbacks->print_info("%X");
    }

    if (p->p_type == PT_LOAD && abfd->kind != kam_kind_core) {
      bool check_vma = true;
      // Neighbouring non-empty sections at one address, as overlays have, cannot be checked
      // against one address range, so just their file range is tested.
      for (uint32_t i = 1; i < m->section_count; i++)
        if (m->sections[i]->vma == m->sections[i - 1]->vma &&
            elf_section_header_of(m->sections[i]).sh_size != 0 &&
            elf_section_header_of(m->sections[i - 1]).sh_size != 0) {
          check_vma = false;
          break;
        }
      for (uint32_t i = 0; i < m->section_count; i++) {
        asection* sec = m->sections[i];
        if (!section_fits_load(sec, p, check_vma)) {
          _kam_report_error("%pB: section `%pA' can't be allocated in segment %u", abfd, sec,
                            m->header_index);
          dump_segment(m);
          // The layout goes on so that every such section is reported, but
          // the output is broken and must not count as written.
          misplaced = true;
        }
      }
    }

    if (default_armed) p->p_align = default_align;
    // Padding in front of a load without contents is returned, so a segment holding just .bss does
    // not lengthen the file.
    off -= take_back;
  }
  free(sorted);
  lay->next_file_offset = static_cast<int64_t>(off);
  // p_vaddr is the file header's address because a load that holds this header starts at file
  // offset 0.
  if (phdr_load != nullptr && phdr_load->holds_file_header)
    define_ehdr_start(info, lay->segment_map, phdr_load, phdrs[phdr_load->header_index].p_vaddr);

  if (!assign_file_positions_for_non_load_sections(abfd, info)) return false;
  // Tested after the second stage, so that its reports come out too before the layout fails.
  if (misplaced) {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_info != nullptr)
      info->callbacks->print_info("%X");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  return true;
}
