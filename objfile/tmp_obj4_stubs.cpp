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

struct kam_cpu_desc {
  int placeholder;
};
const kam_cpu_desc kam_cpu_unknown = {0};

struct kam_section {
  const char* name;
  kam* owner;
  kam_section* next;
};

bool kam_hash_table_setup_sized(kam_hash_table* table, kam_hash_newfunc make_entry,
                                uint32_t entry_size, uint32_t bucket_count) {
  table->memory = chunk_pool_create();
  if (!table->memory) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  table->buckets = static_cast<kam_hash_entry**>(
      chunk_pool_alloc(table->memory, sizeof(kam_hash_entry*) * bucket_count));
  memset(table->buckets, 0, sizeof(kam_hash_entry*) * bucket_count);
  table->make_entry = make_entry;
  table->bucket_count = bucket_count;
  table->entry_count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  return true;
}

void kam_hash_table_dispose(kam_hash_table* table) {
  if (table->memory) chunk_pool_destroy(table->memory);
  table->memory = nullptr;
}

namespace {
kam_format_vector make_stub_default() {
  kam_format_vector v{};
  v.name = "stub-default";
  return v;
}
const kam_format_vector stub_default_target = make_stub_default();
}

const kam_format_vector* kam_resolve_target(const char* name, kam* abfd) {
  if (!name || strcmp(name, "default") == 0) {
    if (abfd) {
      abfd->target = &stub_default_target;
      abfd->target_defaulted = 1;
    }
    return &stub_default_target;
  }
  if (abfd) abfd->target_defaulted = 0;
  kam_set_error(KAM_E_BAD_TARGET);
  return nullptr;
}

bool kam_recognize_format(kam* abfd, kam_format_kind) {
  (void)abfd;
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
