// The ELF-linking entry points the format layer needs: the input's soname
// and the offset maps of edited sections.

#include "objfile/elflink/elflink.h"

#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"

const char* kam_elf_input_soname(kam* abfd) {
  if (!kam_is_elf(abfd) || abfd->kind != kam_kind_object || !elf_object_of(abfd)) return nullptr;
  return elf_object_of(abfd)->dt_name;
}

namespace {

const kam_offset_map_piece* find_piece(const void* data, kam_vma offset) {
  const auto* map = static_cast<const kam_offset_map*>(data);
  if (!map) return nullptr;
  uint64_t lo = 0, hi = map->count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const kam_offset_map_piece& p = map->pieces[mid];
    if (offset < p.input_offset)
      hi = mid;
    else if (offset - p.input_offset >= p.size)
      lo = mid + 1;
    else
      return &p;
  }
  return nullptr;
}

kam_vma map_offset(const void* data, asection** psec, kam_vma offset) {
  const kam_offset_map_piece* p = find_piece(data, offset);
  if (!p) return offset;
  if (!p->section) return p->output_offset;
  if (psec) *psec = p->section;
  return p->output_offset + (offset - p->input_offset);
}

}  // namespace

kam_vma _kam_elf_eh_frame_map_offset(kam* obfd, kam_link_info* info, asection* sec,
                                     kam_vma offset) {
  (void)obfd;
  (void)info;
  return map_offset(elf_section_of(sec)->sec_info, nullptr, offset);
}
