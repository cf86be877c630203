// Interim definitions of ELF services that other parts of the ELF layer
// provide; removed when those arrive.

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/tmp_elf10_deps.h"
#include "objfile/errors.h"

uint64_t _kam_elf_place_section_in_file(Elf_Internal_Shdr* hdr, uint64_t offset, bool align,
                                        unsigned char log2_file_align) {
  if (hdr->sh_addralign > 1) {
    uint64_t a = hdr->sh_addralign & (~hdr->sh_addralign + 1);
    if (!align && log2_file_align != 0 && (uint64_t{1} << log2_file_align) < a)
      a = uint64_t{1} << log2_file_align;
    else if (!align && log2_file_align == 0)
      a = 1;
    const uint64_t r = (offset + a - 1) & -a;
    offset = r < offset ? ~uint64_t{0} : r;
  }
  hdr->sh_offset = offset;
  if (hdr->kam_section != nullptr) hdr->kam_section->filepos = static_cast<file_ptr>(offset);
  return hdr->sh_type == SHT_NOBITS ? offset : offset + hdr->sh_size;
}

uint32_t _kam_elf_index_of_section(kam*, asection* sec) {
  if (sec->format_data != nullptr && elf_section_of(sec)->this_idx != 0) return elf_section_of(sec)->this_idx;
  if (kam_is_abs_section(sec)) return SHN_ABS;
  if (sec->flags & KAM_SEC_COMMON) return SHN_COMMON;
  if (kam_is_und_section(sec)) return 0;
  kam_set_error(KAM_E_UNREPRESENTABLE);
  return SHN_BAD;
}

void _kam_elf_write_group_contents(kam*, asection*, void*) {}
