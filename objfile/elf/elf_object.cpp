// Allocation of the per-object and per-section ELF records.

#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout_alloc.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

// Builds the zero-filled ELF records that hang on an object or a section, drawing them from the
// object's own memory. The object record must be made first, because the core data and the dynamic
// part are reached through it; a file not opened for reading also gets its output layout there. A
// section's extra record and its group link share one word, rare_fields, and are made at first
// request.
bool kam_elf_alloc_object_record(kam* abfd, size_t size) {
  if (size < sizeof(elf_object_record)) {
    KAM_ASSERT(size >= sizeof(elf_object_record));
    size = sizeof(elf_object_record);
  }
  auto* rec = static_cast<elf_object_record*>(kam_obj_alloc_zeroed(abfd, size));
  if (rec == nullptr) return false;
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed != nullptr) rec->object_id = bed->target_kind & 0x3f;
  if (abfd->direction != kam_dir_read) {
    rec->output = _kam_elf_new_output_layout(abfd);
    if (rec->output == nullptr) return false;
  }
  // Attached last, so a failed allocation leaves private_data as it was.
  abfd->private_data = rec;
  return true;
}

bool _kam_elf_make_object(kam* abfd) {
  return kam_elf_alloc_object_record(abfd, sizeof(elf_object_record));
}

bool _kam_elf_make_core(kam* abfd) {
  // The object step has to come first: core is stored in the object record that it attaches.
  if (!abfd->target->begin_format[kam_kind_object](abfd)) return false;
  elf_object_record* rec = elf_object_of(abfd);
  rec->core = static_cast<elf_core_info*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_core_info)));
  return rec->core != nullptr;
}

// While true, _kam_elf_init_section_record skips the special-section lookup and leaves sh_type and
// sh_flags untouched. Each thread has its own copy.
constinit thread_local bool _kam_elf_header_follows = false;

elf_section_extra* elf_section_extra_for(asection* sec) {
  elf_section_record* es = elf_section_of(sec);
  if (elf_section_extra* ex = elf_section_extra_if_made(es); ex != nullptr) return ex;
  if (sec->owner == nullptr) return nullptr;
  auto* ex = static_cast<elf_section_extra*>(
      kam_obj_alloc_zeroed(sec->owner, sizeof(elf_section_extra)));
  if (ex == nullptr) return nullptr;
  // (The group's fields alone stay where they were, unused.)
  ex->group = elf_section_group_of(es);
  // This replaces a group link held in the same word, so its contents must be in ex->group by now.
  // The low bit stays clear, which tells an extra record from a bare link.
  es->rare_fields = reinterpret_cast<uintptr_t>(ex);
  return ex;
}

elf_section_group_link* elf_section_group_for(asection* sec) {
  elf_section_record* es = elf_section_of(sec);
  if (elf_section_group_link* g = elf_section_group_if_made(es); g != nullptr) return g;
  if (sec->owner == nullptr) return nullptr;
  auto* g = static_cast<elf_section_group_link*>(
      kam_obj_alloc_zeroed(sec->owner, sizeof(elf_section_group_link)));
  if (g == nullptr) return nullptr;
  // Bit 0 marks a bare group link; this needs an even address from the allocator, or the tag would
  // damage the pointer.
  es->rare_fields = reinterpret_cast<uintptr_t>(g) | 1;
  return g;
}

elf_dynamic_part* elf_dynamic_for(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->dyn == nullptr) rec->dyn = kam_obj_new_zeroed<elf_dynamic_part>(abfd);
  return rec->dyn;
}

bool _kam_elf_init_section_record(kam* abfd, asection* sec) {
  if (sec->format_data == nullptr) {
    sec->format_data = kam_obj_new_zeroed<elf_section_record>(abfd);
    if (sec->format_data == nullptr) return false;
  }
  elf_section_record* sr = elf_section_of(sec);
  const elf_backend_data* bed = elf_backend_of(abfd);
  sr->use_rela = elf_backend_flag(bed, ELF_BE_DEFAULT_USE_RELA) ? 1 : 0;
  if (bed->find_special_section != nullptr && !_kam_elf_header_follows) {
    const elf_special_section* e = bed->find_special_section(abfd, sec);
    if (e != nullptr) {
      sr->this_hdr.sh_type = e->type;
      sr->this_hdr.sh_flags = e->attr;
    }
  }
  // An input's sections are many and their symbols rarely asked for: those
  // are made on demand (kam_section_symbol).
  if (abfd->direction == kam_dir_read) return true;
  return _kam_generic_on_section_created(abfd, sec);
}
