// Temporary stand-ins for operations of areas not merged into this branch
// yet: architecture descriptions, string hash tables, target selection,
// format recognition and sections.  Dropped when those areas are merged.
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/chunk_pool.h"

struct kam_section {
  const char* name;
  kam* owner;
  kam_section* next;
};

// One probe with the file's own target (enough for archives until the
// recognition area is merged).
bool kam_recognize_format(kam* abfd, kam_format_kind kind) {
  if (abfd->target->probe_format[kind] && kam_set_position(abfd, 0, SEEK_SET) == 0 &&
      abfd->target->probe_format[kind](abfd)) {
    abfd->kind = kind;
    return true;
  }
  kam_set_error(KAM_E_UNRECOGNIZED);
  return false;
}

bool kam_assign_format(kam* abfd, kam_format_kind kind) {
  abfd->kind = kind;
  return true;
}

kam_hash_entry* _kam_section_entry_make(kam_hash_entry* entry, kam_hash_table*, const char*) {
  return entry;
}

uint32_t _kam_section_entry_bytes() { return sizeof(kam_hash_entry) + sizeof(kam_section); }

void kam_reset_section_list(kam* abfd) {
  abfd->sections = abfd->section_last = nullptr;
  abfd->section_count = 0;
}

const char* _kam_section_name(const asection* sec) { return sec->name; }
kam* _kam_section_owner(const asection* sec) { return sec->owner; }

asection* kam_create_section(kam* abfd, const char* name) {
  auto* sec = static_cast<kam_section*>(kam_obj_alloc_zeroed(abfd, sizeof(kam_section)));
  if (!sec) return nullptr;
  sec->name = name;
  sec->owner = abfd;
  if (abfd->section_last)
    abfd->section_last->next = sec;
  else
    abfd->sections = sec;
  abfd->section_last = sec;
  abfd->section_count++;
  return sec;
}
