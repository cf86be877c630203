// The segment map of an ELF output: which program headers it carries and
// which output sections each covers.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_layout_alloc.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

// Creates the layout record on first use and hands back the same one afterwards, so all steps of
// one output share a single segment map. A NULL return means either that the handle has no ELF
// record or that the allocation failed.
elf_output_layout* elf_output_layout_of(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  if (rec->output == nullptr) {
    auto* lay = static_cast<elf_output_layout*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_output_layout)));
    if (lay == nullptr) return nullptr;
    // All ones marks the program header size as not yet known; build_map tests for it and asks
    // get_program_header_size instead. The zero left by the allocator would read as a real size.
    lay->program_header_bytes = ~uint64_t{0};
    rec->output = lay;
  }
  return rec->output;
}

// Destroys only the section name pool. The layout record itself stays attached, and clearing the
// pointer keeps later code from reaching the destroyed pool.
void _kam_elf_release_output(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->output == nullptr) return;
  _kam_elf_strpool_destroy(rec->output->section_names);
  rec->output->section_names = nullptr;
}

// Returns a layout that is not attached to the handle's record, so elf_output_layout_of does not
// see it until the caller stores it there.
elf_output_layout* _kam_elf_new_output_layout(kam* abfd) {
  auto* lay = static_cast<elf_output_layout*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_output_layout)));
  if (lay != nullptr) lay->program_header_bytes = ~uint64_t{0};
  return lay;
}

namespace {

uint64_t address_mask(const kam* abfd) {
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  // Shifting a 64-bit value by 64 is undefined, so full-width addresses get their mask directly.
  // An address_bits of 32 gives 0xffffffff.
  return ci->address_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << ci->address_bits) - 1;
}

bool loaded(const asection* s) { return (s->flags & KAM_SEC_LOAD) != 0; }
bool thread_local_sec(const asection* s) { return (s->flags & KAM_SEC_THREAD_LOCAL) != 0; }
bool read_only(const asection* s) { return (s->flags & KAM_SEC_READONLY) != 0; }
bool code(const asection* s) { return (s->flags & KAM_SEC_CODE) != 0; }

// COUNT is only the room reserved for section pointers. section_count stays zero until the caller
// sets it, and the zeroed "given" marks mean that no flags, address, size or alignment has been
// fixed.
elf_segment_entry* new_entry(kam* abfd, uint64_t type, uint32_t count) {
  auto* m = static_cast<elf_segment_entry*>(kam_obj_alloc_zeroed(abfd, elf_segment_entry_bytes(count)));
  if (m != nullptr) m->p_type = type;
  return m;
}

// A PT_LOAD entry for SECS[FROM, TO).
elf_segment_entry* load_entry(kam* abfd, asection** secs, uint32_t from, uint32_t to) {
  elf_segment_entry* m = new_entry(abfd, PT_LOAD, to - from);
  if (m == nullptr) return nullptr;
  m->section_count = to - from;
  // Sorted positions are rebased to start at zero: FROM 2 and TO 5 store secs[2] to secs[4] in
  // slots 0 to 2.
  for (uint32_t i = from; i < to; i++) m->sections[i - from] = secs[i];
  return m;
}

elf_segment_entry* one_section_entry(kam* abfd, uint64_t type, asection* sec) {
  elf_segment_entry* m = new_entry(abfd, type, 1);
  if (m == nullptr) return nullptr;
  m->section_count = 1;
  m->sections[0] = sec;
  return m;
}

uint64_t max_page_size(kam* abfd, kam_link_info* info) {
  uint64_t p = info != nullptr ? info->max_page_size : elf_backend_of(abfd)->max_page_size;
  // A page size of 1 makes the rounding in build_map harmless: page - 1 is 0 and -page is all
  // ones, so addresses pass through unchanged. Zero would turn -page into a mask that clears
  // everything.
  return p == 0 ? 1 : p;
}

}  // namespace

// Orders by load address, then virtual address, then bss-like last, then loaded size, then
// target_index. The lambda in _kam_elf_sort_by_segment_order applies the same keys and must change
// together with this one, or the result would depend on which sort ran.
int _kam_elf_segment_order_compare(const void* a, const void* b) {
  const asection* s1 = *static_cast<asection* const*>(a);
  const asection* s2 = *static_cast<asection* const*>(b);
  const kam_vma lma1 = kam_section_lma(s1), lma2 = kam_section_lma(s2);
  if (lma1 != lma2) return lma1 < lma2 ? -1 : 1;
  if (s1->vma != s2->vma) return s1->vma < s2->vma ? -1 : 1;
  // A non-empty section that takes no file space (bss-like) sorts last.
  const bool bss1 = !loaded(s1) && !thread_local_sec(s1) && s1->size != 0;
  const bool bss2 = !loaded(s2) && !thread_local_sec(s2) && s2->size != 0;
  if (bss1 != bss2) return bss1 ? 1 : -1;
  // Sections without loaded contents count as size zero, so at equal addresses an empty section
  // comes before the one that really occupies the address.
  const uint64_t z1 = loaded(s1) ? s1->size : 0;
  const uint64_t z2 = loaded(s2) ? s2->size : 0;
  if (z1 != z2) return z1 < z2 ? -1 : 1;
  if (s1->target_index != s2->target_index) return s1->target_index < s2->target_index ? -1 : 1;
  return 0;
}

void _kam_elf_sort_by_segment_order(asection** secs, uint64_t count) {
  if (count < 2) return;
  // The comparison reads each section's load address from its rare
  // fields, a cache miss for most of a large output's sections: the sort
  // compares keys read once instead.  The section's index in the list
  // (which every caller sets first) is the last key, so the order is
  // total and any sort gives the comparison's.
  struct order_key {
    kam_vma lma;
    kam_vma vma;
    uint64_t loaded_size;
    int32_t target_index;
    bool bss;
    asection* section;
  };
  // The keys are only a speed-up: when there is no memory for them, qsort orders the list in
  // place, so sorting itself cannot fail.
  std::unique_ptr<order_key[]> keys(new (std::nothrow) order_key[count]);
  if (keys == nullptr) {
    qsort(secs, count, sizeof(asection*), _kam_elf_segment_order_compare);
    return;
  }
  for (uint64_t i = 0; i < count; i++) {
    const asection* sec = secs[i];
    keys[i] = order_key{kam_section_lma(sec),
                        sec->vma,
                        loaded(sec) ? sec->size : 0,
                        sec->target_index,
                        !loaded(sec) && !thread_local_sec(sec) && sec->size != 0,
                        secs[i]};
  }
  const auto before = [](const order_key& a, const order_key& b) {
    if (a.lma != b.lma) return a.lma < b.lma;
    if (a.vma != b.vma) return a.vma < b.vma;
    // Reached only when exactly one of the two is bss-like; A goes first when B is that one.
    if (a.bss != b.bss) return b.bss;
    if (a.loaded_size != b.loaded_size) return a.loaded_size < b.loaded_size;
    return a.target_index < b.target_index;
  };
  // Laid out, the sections nearly always stand in this order already (an
  // output of 65,300 sections is sorted three times): one look tells.
  if (std::is_sorted(keys.get(), keys.get() + count, before)) return;
  std::sort(keys.get(), keys.get() + count, before);
  for (uint64_t i = 0; i < count; i++) secs[i] = keys[i].section;
}

// Estimates the program header size before a map exists, by testing for the sections and options
// that give rise to segments. build_map needs it to decide whether the headers fit below the first
// section; _kam_elf_build_segment_map later stores the size counted from the finished map.
uint64_t get_program_header_size(kam* abfd, kam_link_info* info) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  uint64_t segs = 2;
  asection* s = kam_find_section(abfd, ".interp");
  // An interpreter section brings two entries, PT_PHDR and PT_INTERP, which build_map creates
  // under the same condition.
  if (s != nullptr && loaded(s) && s->size != 0) segs += 2;
  if (kam_find_section(abfd, ".dynamic") != nullptr) segs++;
  if (info != nullptr && info->relro) segs++;
  if (info != nullptr && _kam_elf_eh_frame_hdr_section(info) != nullptr) segs++;
  if (lay != nullptr && lay->stack_flags != 0) segs++;
  if (lay != nullptr && lay->sframe_section != nullptr) segs++;
  s = kam_find_section(abfd, ".note.gnu.property");
  if (s != nullptr && s->size != 0) segs++;
  for (s = abfd->sections; s != nullptr; s = s->next) {
    if (loaded(s) && s->format_data != nullptr && elf_section_type_of(s) == SHT_NOTE) {
      // A run of neighbouring loaded notes with equal alignment counts once. Notes with alignment
      // powers 2, 2, 3 add two segments: the inner loop steps over the second, and the third
      // starts a new run.
      const uint32_t power = s->alignment_power;
      segs++;
      while (s->next != nullptr && loaded(s->next) && s->next->format_data != nullptr &&
             elf_section_type_of(s->next) == SHT_NOTE && s->next->alignment_power == power)
        s = s->next;
    }
  }
  for (s = abfd->sections; s != nullptr; s = s->next)
    if (thread_local_sec(s)) {
      // One PT_TLS covers all thread-local sections, so the first one found settles the count.
      segs++;
      break;
    }
  elf_object_record* rec = elf_object_of(abfd);
  if ((abfd->file_flags & KAM_FILE_D_PAGED) && rec->has_gnu_mbind) {
    // The loop below finds the smallest power of two not under the common page size, so 4096 gives
    // p = 12. The bound of 63 keeps the shift defined.
    uint64_t common = info != nullptr ? info->common_page_size : bed->common_page_size;
    uint32_t p = 0;
    while (p < 63 && (uint64_t{1} << p) < common) p++;
    for (s = abfd->sections; s != nullptr; s = s->next) {
      if (s->format_data == nullptr || !(elf_section_flags_of(s) & SHF_GNU_MBIND)) continue;
      const uint32_t info_field = elf_section_header_of(s).sh_info;
      // build_map skips sections with such a value without a message, so the report is made here.
      if (info_field > 4096) {
        _kam_report_error("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", abfd, s,
                          static_cast<int>(info_field));
        continue;
      }
      // Sizing has a side effect: it raises the section's alignment to the common page size, so
      // this must run before addresses are assigned from that alignment.
      if (s->alignment_power < p) s->alignment_power = p;
      segs++;
    }
  }
  if (bed->count_extra_segments != nullptr) {
    const int extra = bed->count_extra_segments(abfd, info);
    // A count of -1 is the backend's failure value; added to the unsigned total, it would silently
    // take one segment away.
    if (extra == -1) KAM_ABORT();
    segs += static_cast<uint64_t>(extra);
  }
  return segs * bed->class_info->phdr_size;
}

// The entry is not linked into any map; that is left to the caller.
elf_segment_entry* _kam_elf_make_dynamic_segment_entry(kam* abfd, asection* dynsec) {
  return one_section_entry(abfd, PT_DYNAMIC, dynsec);
}

// Walks the segment map and the program header array in step, so entry N of one must describe
// entry N of the other. The first match wins: in the order build_map appends, .interp yields its
// PT_INTERP header and not the PT_LOAD that also covers it.
Elf_Internal_Phdr* _kam_elf_segment_of_section(kam* abfd, asection* sec) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->output == nullptr || rec->program_headers == nullptr) return nullptr;
  Elf_Internal_Phdr* p = rec->program_headers;
  for (elf_segment_entry* m = rec->output->segment_map; m != nullptr; m = m->next, p++)
    for (uint32_t i = m->section_count; i-- > 0;)
      if (m->sections[i] == sec) return p;
  return nullptr;
}

bool _kam_elf_is_debug_only_file(kam* abfd) {
  if (!kam_is_elf(abfd) || elf_object_of(abfd) == nullptr) return false;
  elf_object_record* rec = elf_object_of(abfd);
  // Index 0 is the reserved null header. One allocated section that is neither a note nor
  // SHT_NOBITS makes the answer false; a file with no such section, even one with no sections at
  // all, gives true.
  for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
    const Elf_Internal_Shdr* h = rec->section_headers[i];
    if (h != nullptr && (h->sh_flags & SHF_ALLOC) && h->sh_type != SHT_NOTE &&
        h->sh_type != SHT_NOBITS)
      return false;
  }
  return true;
}

// The result is either a static string or BUF, which is written only for types without a name
// here. The caller must keep BUF alive for as long as it uses the result.
const char* _kam_elf_segment_type_name(uint64_t p_type, char buf[24]) {
  static const char* const names[] = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE", "SHLIB",
                                      "PHDR", "TLS"};
  if (p_type < 8) return names[p_type];
  switch (p_type) {
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    case PT_GNU_SFRAME: return "SFRAME";
    default: break;
  }
  // For example, 0x6474e555 falls in the first range and prints as "LOOS+474e555".
  if ((p_type & 0xf0000000u) == 0x60000000u)
    snprintf(buf, 24, "LOOS+%7.7x", static_cast<unsigned>(p_type - 0x60000000u));
  else if ((p_type & 0xf0000000u) == 0x70000000u)
    snprintf(buf, 24, "LOPROC+%7.7x", static_cast<unsigned>(p_type - 0x70000000u));
  else
    snprintf(buf, 24, "%8.8x", static_cast<unsigned>(p_type));
  return buf;
}

namespace {

// Builds a fresh map; false on memory exhaustion or non-adjacent TLS.
bool build_map(kam* abfd, kam_link_info* info, elf_output_layout* lay) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const uint64_t mask = address_mask(abfd);
  const bool d_paged = (abfd->file_flags & KAM_FILE_D_PAGED) != 0;

  // 1. The allocated sections, in list order.
  uint32_t n = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (s->flags & KAM_SEC_ALLOC) n++;
  // The extra slot keeps the request above zero bytes when nothing is allocated.
  auto** secs = static_cast<asection**>(kam_heap_alloc((n + 1) * sizeof(asection*)));
  if (secs == nullptr) return false;
  uint32_t count = 0;
  uint64_t wrap_point = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if (!(s->flags & KAM_SEC_ALLOC)) continue;
    if (count >= n) {
      // More allocated sections than counted: report, never write past
      // the array.
      _kam_assert_warning(__FILE__, __LINE__);
      break;
    }
    // The list position is the last sort key, so sections that tie on everything else keep their
    // list order.
    s->target_index = static_cast<int32_t>(count);
    secs[count++] = s;
    const kam_vma lma = kam_section_lma(s);
    // Finds a section that runs past the top of the address space. With 32-bit addresses,
    // 0xfffff000 plus size 0x2000 ends at 0x1000, which becomes the wrap point; the headers may
    // not be placed below it, as that range is already occupied.
    if (((lma + s->size) & mask) < (lma & mask)) wrap_point = (lma + s->size) & mask;
  }
  if (count > abfd->section_count) _kam_assert_warning(__FILE__, __LINE__);
  _kam_elf_sort_by_segment_order(secs, count);

  elf_segment_entry* head = nullptr;
  elf_segment_entry** tail = &head;
  // TAIL points at the link to fill next, so the first entry needs no special case. Entries come
  // zeroed, which ends the list.
  auto append = [&](elf_segment_entry* m) {
    *tail = m;
    tail = &m->next;
  };
  // Only the scratch array is freed here; the entries already made were allocated through the
  // handle.
  auto fail = [&]() {
    free(secs);
    return false;
  };

  uint64_t header_size = lay->program_header_bytes;
  if (header_size == ~uint64_t{0}) header_size = get_program_header_size(abfd, info);
  header_size += bed->class_info->ehdr_size;
  uint64_t page = max_page_size(abfd, info);

  bool headers_first = false;
  // Headers fit in front when the first section's offset in its page is at least the headers'
  // size. With 0x1000 pages and 0x238 header bytes, a first address of 0x400238 qualifies and
  // 0x400000 does not.
  if (count > 0)
    headers_first = ((kam_section_lma(secs[0]) & mask & (page - 1)) >= (header_size & (page - 1)));

  asection* interp = kam_find_section(abfd, ".interp");
  if (interp != nullptr && loaded(interp) && interp->size != 0) {
    // ELF requires PT_PHDR and PT_INTERP to come before every PT_LOAD, so both are appended now.
    // PT_PHDR also needs the headers in memory, which is why headers_first is then set whatever
    // the page offset test said.
    elf_segment_entry* m = new_entry(abfd, PT_PHDR, 0);
    if (m == nullptr) return fail();
    m->p_flags = PF_R;
    m->flags_given = 1;
    m->holds_program_headers = 1;
    append(m);
    m = one_section_entry(abfd, PT_INTERP, interp);
    if (m == nullptr) return fail();
    append(m);
    headers_first = true;
  }
  asection* dynsec = kam_find_section(abfd, ".dynamic");
  if (dynsec != nullptr && !loaded(dynsec)) dynsec = nullptr;

  headers_first = headers_first && d_paged;
  if (headers_first && count > 0) {
    const uint64_t first_lma = kam_section_lma(secs[0]);
    // The page where the headers would start: a first section at 0x401000 with 0x238 header bytes
    // gives 0x400dc8, rounded down to 0x400000.
    uint64_t header_addr = (first_lma - header_size) & mask & -page;
    bool separate = false;
    if (info != nullptr && info->separate_code && code(secs[0])) {
      separate = !info->one_rosegment;
      // If the last header byte shares a page with the first code section, the headers move down
      // one page, since a page cannot belong to both segments. For code at 0x401238 with 0x238
      // header bytes, the start moves from 0x401000 to 0x400000. With no lower page left, the
      // separate segment is given up.
      if ((((header_addr + header_size - 1) ^ first_lma) & -page & mask) == 0) {
        if (header_addr >= page)
          header_addr -= page;
        else
          separate = false;
      }
    }
    // Gives up on loading the headers when the subtraction above wrapped, when there is no room
    // below the first section, or when they would fall in the wrapped range.
    if ((first_lma & mask) < header_addr || (first_lma & mask) < header_size ||
        header_addr < wrap_point) {
      headers_first = false;
    } else if (separate) {
      elf_segment_entry* m = new_entry(abfd, PT_LOAD, 0);
      if (m == nullptr) return fail();
      m->holds_file_header = 1;
      m->holds_program_headers = 1;
      m->p_paddr = header_addr;
      m->paddr_given = 1;
      m->vaddr_offset = (secs[0]->vma - header_size) & mask & -page;
      append(m);
      // The headers now have their own segment, so the first section's PT_LOAD must not claim them
      // too.
      headers_first = false;
    }
  }

  // 9. PT_LOAD entries.
  if (count > 0) {
    asection* last = secs[0];
    // A thread-local section without contents takes no room in the load image, so the next section
    // may start at the same address without counting as an overlap.
    uint64_t last_size = (thread_local_sec(last) && !loaded(last)) ? 0 : last->size;
    bool writable = !read_only(last);
    bool executable = code(last);
    uint32_t start = 0;
    for (uint32_t i = 1; i < count; i++) {
      asection* hdr = secs[i];
      bool new_segment;
      const uint64_t end = kam_section_lma(last) + last_size;
      // A segment has one virtual and one physical start address, so the distance between the two
      // must be the same for all its sections.
      if (kam_section_lma(last) - last->vma != kam_section_lma(hdr) - hdr->vma) {
        new_segment = true;
      } else if (end < kam_section_lma(last) || kam_section_lma(hdr) < end) {
        // The previous section's end wraps round, or this section starts before that end; neither
        // can be laid out in one segment.
        new_segment = true;
      } else if (d_paged && ((end - 1) & -page) == (kam_section_lma(hdr) & -page)) {
        // This section starts in the page holding the previous one's last byte, so they stay
        // together even if their permissions differ. With 0x1000 pages, an end of 0x1801 and a
        // start of 0x1900 share page 0x1000.
        new_segment = false;
      } else {
        uint64_t aligned = (end + page - 1) & -page;
        // Rounding up near the top of the address space can wrap to a small value; it is pinned to
        // the maximum instead.
        if (aligned < end) aligned = ~uint64_t{0};
        // Splits when at least one whole unused page lies between the two. With an end of 0x1801
        // and 0x1000 pages, a start at 0x3000 splits, while one at 0x2000 goes on to the tests
        // below: contents after bss, then code against non-code under separate_code, then the
        // first writable section after read-only ones.
        if (aligned + page > kam_section_lma(last) && aligned + page <= kam_section_lma(hdr))
          new_segment = true;
        else if (!loaded(last) && !thread_local_sec(last) && (loaded(hdr) || thread_local_sec(hdr)))
          new_segment = true;
        else if (!d_paged)
          new_segment = false;
        else if (info != nullptr && info->separate_code && executable != code(hdr))
          new_segment = true;
        else if (!writable && !read_only(hdr))
          new_segment = true;
        else
          new_segment = false;
      }
      // The linker's callback gets the verdict reached so far and has the last word in either
      // direction.
      if (info != nullptr && info->callbacks != nullptr &&
          info->callbacks->segment_split_needed != nullptr)
        new_segment = info->callbacks->segment_split_needed(info, abfd, hdr, last, new_segment);
      if (!new_segment) {
        // These describe the whole open segment, not just its last section, so one writable member
        // stops a later writable section from causing a split.
        writable |= !read_only(hdr);
        executable |= code(hdr);
      } else {
        // An entry is made only when the next one begins, so it covers the sections from START up
        // to, but not including, this one.
        elf_segment_entry* m = load_entry(abfd, secs, start, i);
        if (m == nullptr) return fail();
        if (start == 0 && headers_first) {
          m->holds_file_header = 1;
          m->holds_program_headers = 1;
        }
        append(m);
        writable = !read_only(hdr);
        executable = code(hdr);
        start = i;
        headers_first = false;
      }
      last = hdr;
      last_size = (thread_local_sec(last) && !loaded(last)) ? 0 : last->size;
    }
    // The last range is still open after the loop. A lone thread-local section without contents
    // needs no memory of its own, so it gets no PT_LOAD and appears only in PT_TLS.
    if (!(count - start == 1 && thread_local_sec(secs[start]) && !loaded(secs[start]))) {
      elf_segment_entry* m = load_entry(abfd, secs, start, count);
      if (m == nullptr) return fail();
      if (start == 0 && headers_first) {
        m->holds_file_header = 1;
        m->holds_program_headers = 1;
      }
      append(m);
    }
  }

  if (dynsec != nullptr) {
    elf_segment_entry* m = one_section_entry(abfd, PT_DYNAMIC, dynsec);
    if (m == nullptr) return fail();
    append(m);
  }

  // 11. Notes, thread-local sections, the first MBIND section.
  uint32_t tls_count = 0;
  asection* first_tls = nullptr;
  asection* first_mbind = nullptr;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if (loaded(s) && s->format_data != nullptr && elf_section_type_of(s) == SHT_NOTE) {
      uint32_t k = 1;
      asection* t = s;
      while (t->next != nullptr) {
        asection* u = t->next;
        const uint64_t align = uint64_t{1} << t->alignment_power;
        // A note joins the run only if it has the same alignment and starts exactly where the
        // previous one ends after rounding up. With 4-byte alignment, a note at 0x200 of size 0x1e
        // needs its successor at 0x220.
        if (u->alignment_power == s->alignment_power && loaded(u) && u->format_data != nullptr &&
            elf_section_type_of(u) == SHT_NOTE &&
            kam_section_lma(u) == ((kam_section_lma(t) + t->size + align - 1) & -align)) {
          k++;
          t = u;
        } else {
          break;
        }
      }
      elf_segment_entry* m = new_entry(abfd, PT_NOTE, k);
      if (m == nullptr) return fail();
      m->section_count = k;
      asection* u = s;
      // A thread-local note (damage) is in both segments; the TLS check
      // below says when that splits the thread-local sections.
      for (uint32_t j = 0; j < k; j++, u = u->next) m->sections[j] = u;
      append(m);
      // Continues after the run, so its later members do not start segments of their own.
      s = t;
    }
    if (thread_local_sec(s)) {
      if (tls_count++ == 0) first_tls = s;
    }
    if (first_mbind == nullptr && s->format_data != nullptr &&
        (elf_section_flags_of(s) & SHF_GNU_MBIND))
      first_mbind = s;
  }

  if (tls_count > 0) {
    elf_segment_entry* m = new_entry(abfd, PT_TLS, tls_count);
    if (m == nullptr) return fail();
    m->p_flags = PF_R;
    m->flags_given = 1;
    m->section_count = tls_count;
    asection* s = first_tls;
    for (uint32_t j = 0; j < tls_count; j++, s = s != nullptr ? s->next : nullptr) {
      // PT_TLS describes one contiguous block, so the counted sections must follow each other in
      // the list. With .tdata, .data, .tbss the count is 2 and the second step meets .data; the
      // sections are then listed up to the last thread-local one and the build fails.
      if (s == nullptr || !thread_local_sec(s)) {
        _kam_report_error("%pB: TLS sections are not adjacent:", abfd);
        asection* t = first_tls;
        uint32_t listed = 0;
        while (t != nullptr && listed < tls_count) {
          if (thread_local_sec(t)) {
            _kam_report_error("\t    TLS: %pA", t);
            listed++;
          } else {
            _kam_report_error("\tnon-TLS: %pA", t);
          }
          t = t->next;
        }
        kam_set_error(KAM_E_BAD_VALUE);
        return fail();
      }
      m->sections[j] = s;
    }
    append(m);
  }

  if (first_mbind != nullptr && d_paged && elf_object_of(abfd)->has_gnu_mbind) {
    for (asection* s = first_mbind; s != nullptr; s = s->next) {
      if (s->format_data == nullptr || !(elf_section_flags_of(s) & SHF_GNU_MBIND)) continue;
      const uint32_t inf = elf_section_header_of(s).sh_info;
      if (inf > 4096) continue;
      // The segment type carries the section's sh_info: a value of 3 gives 0x6474e558. Each such
      // section gets its own entry.
      elf_segment_entry* m = one_section_entry(abfd, 0x6474e555u + inf, s);
      if (m == nullptr) return fail();
      m->p_flags = PF_R | (read_only(s) ? 0 : PF_W) | (code(s) ? PF_X : 0);
      m->flags_given = 1;
      append(m);
    }
  }

  asection* prop = kam_find_section(abfd, ".note.gnu.property");
  if (prop != nullptr && prop->size != 0) {
    elf_segment_entry* m = one_section_entry(abfd, PT_GNU_PROPERTY, prop);
    if (m == nullptr) return fail();
    m->p_flags = PF_R;
    m->flags_given = 1;
    append(m);
  }

  if (asection* hdr = _kam_elf_eh_frame_hdr_section(info)) {
    asection* os = hdr->output_section;
    // An output section that is absolute or not loaded has no image in memory to point at, so no
    // entry is made.
    if (os != nullptr && !kam_is_abs_section(os) && loaded(os)) {
      elf_segment_entry* m = one_section_entry(abfd, PT_GNU_EH_FRAME, os);
      if (m == nullptr) return fail();
      append(m);
    }
  }

  if (lay->sframe_section != nullptr) {
    asection* os = lay->sframe_section->output_section;
    if (os != nullptr && loaded(os) && os->size != 0) {
      elf_segment_entry* m = one_section_entry(abfd, PT_GNU_SFRAME, os);
      if (m == nullptr) return fail();
      append(m);
    }
  }

  if (lay->stack_flags != 0) {
    // This entry covers no sections; it only carries the stack's flags and, where given, its
    // alignment and size.
    elf_segment_entry* m = new_entry(abfd, PT_GNU_STACK, 0);
    if (m == nullptr) return fail();
    m->p_flags = lay->stack_flags;
    m->flags_given = 1;
    m->p_align = bed->stack_segment_align;
    if (m->p_align != 0) m->align_given = 1;
    if (info != nullptr && info->stack_size > 0) {
      m->mem_size = static_cast<uint64_t>(info->stack_size);
      m->size_given = 1;
    }
    append(m);
  }

  if (info != nullptr && info->relro) {
    for (elf_segment_entry* m = head; m != nullptr; m = m->next) {
      if (m->p_type != PT_LOAD || m->section_count == 0) continue;
      // Looks for the first PT_LOAD whose first section starts inside the relro range and which
      // holds some loaded contents. The entry added is empty, with no addresses set here, and the
      // search stops after one.
      const uint64_t v = m->sections[0]->vma;
      if (v < info->relro_start || v >= info->relro_end) continue;
      bool found = false;
      for (uint32_t i = m->section_count; i-- > 0;) {
        const asection* s = m->sections[i];
        if (s->size != 0 && loaded(s) && (s->flags & KAM_SEC_HAS_CONTENTS)) {
          found = true;
          break;
        }
      }
      if (found) {
        elf_segment_entry* r = new_entry(abfd, PT_GNU_RELRO, 0);
        if (r == nullptr) return fail();
        append(r);
        break;
      }
    }
  }

  free(secs);
  lay->segment_map = head;
  return true;
}

}  // namespace

bool _kam_elf_build_segment_map(kam* abfd, kam_link_info* info, bool* need_layout) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return false;
  // A map left by an earlier call counts as supplied as well: it is not rebuilt, only tidied and
  // measured again.
  bool supplied = lay->segment_map != nullptr;
  if (info != nullptr && need_layout != nullptr && info->pack_relative_relocs &&
      bed->size_relative_relocs != nullptr) {
    if (!bed->size_relative_relocs(info, need_layout) && info->callbacks != nullptr &&
        info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: failed to size relative relocations\n");
  }
  if (lay->segment_map == nullptr && abfd->sections != nullptr) {
    if (!build_map(abfd, info, lay)) return false;
  }

  // Tidy: drop excluded (and, from loads, unallocated) sections; drop loads
  // left empty unless they hold the headers or a supplied map is in use.
  uint64_t entries = 0;
  // Holding the address of the link lets an entry be dropped in the same way at the head and in
  // the middle of the list.
  for (elf_segment_entry** mp = &lay->segment_map; *mp != nullptr;) {
    elf_segment_entry* m = *mp;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->section_count; i++) {
      asection* s = m->sections[i];
      if (s->flags & KAM_SEC_EXCLUDE) continue;
      if (m->p_type == PT_LOAD && !(s->flags & KAM_SEC_ALLOC)) continue;
      // Packs the kept sections in place; KEPT never passes I, so no pointer is overwritten before
      // it is read.
      m->sections[kept++] = s;
    }
    const bool had = m->section_count != 0;
    m->section_count = kept;
    // HAD limits this to loads that lost their sections here; one that was empty from the start
    // stays.
    if (m->p_type == PT_LOAD && had && kept == 0 && !m->holds_program_headers &&
        !(info != nullptr && supplied)) {
      *mp = m->next;
      continue;
    }
    entries++;
    mp = &m->next;
  }
  // The backend sees the tidied map and may add or remove entries, so they are counted again
  // afterwards.
  if (bed->edit_segment_map != nullptr && !bed->edit_segment_map(abfd, info)) return false;
  entries = 0;
  for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next) entries++;
  // Replaces the "not known" mark with the exact size, which build_map then uses if the map has to
  // be built again.
  lay->program_header_bytes = entries * bed->class_info->phdr_size;
  return true;
}
