// Interim definitions of two ELF vector operations that copying and
// writing through the vectors need (headers size and section contents
// writing); their owner's versions replace this file.

#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/reloc.h"
#include "objfile/section.h"

int _kam_elf_header_bytes(kam* abfd, kam_link_info* info) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  uint64_t bytes = bed->class_info->ehdr_size;
  if (info != nullptr && kam_link_relocatable(info)) return static_cast<int>(bytes);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return -1;
  if (lay->program_header_bytes == ~uint64_t{0}) {
    uint64_t entries = 0;
    for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next) entries++;
    lay->program_header_bytes = entries != 0 ? entries * bed->class_info->phdr_size
                                             : get_program_header_size(abfd, info);
  }
  return static_cast<int>(bytes + lay->program_header_bytes);
}

bool _kam_elf_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                   kam_size_type count) {
  if (!abfd->output_begun && !_kam_elf_lay_out_file(abfd, nullptr)) return false;
  if (count == 0) return true;
  elf_section_record* d = elf_section_of(sec);
  Elf_Internal_Shdr* h = d != nullptr ? &d->this_hdr : nullptr;
  if (h == nullptr || h->sh_offset != ELF_OFFSET_DEFERRED)
    return _kam_generic_write_section_bytes(abfd, sec, data, offset, count);
  if (strncmp(sec->name, ".ctf", 4) == 0 && (sec->name[4] == 0 || sec->name[4] == '.')) return true;
  const uint64_t off = static_cast<uint64_t>(offset);
  if (off > h->sh_size || count > h->sh_size - off) {
    _kam_report_error("%pB:%pA: error: attempting to write over the end of the section", abfd, sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (h->contents == nullptr) {
    _kam_report_error("%pB:%pA: error: attempting to write section into an empty buffer", abfd, sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  memcpy(h->contents + off, data, count);
  return true;
}

// Interim: the generic relocation-array slot of the relocation area.
void _kam_generic_assign_section_relocs(kam*, asection* section, arelent** relocs, unsigned count) {
  section->orelocation = relocs;
  section->reloc_count = count;
  if (count != 0) section->flags |= KAM_SEC_RELOC;
  else section->flags &= ~KAM_SEC_RELOC;
}
