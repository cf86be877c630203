// Program-property notes (NT_GNU_PROPERTY_TYPE_0 notes of owner "GNU"):
// the per-object sorted property list, reading notes into it, merging the
// lists of a link's inputs into one carrier, and writing the note.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

struct kam_link_info;

enum elf_property_kind : uint32_t {
  PROPERTY_NEW = 0,
  PROPERTY_IGNORED = 1,
  PROPERTY_CORRUPT = 2,
  PROPERTY_REMOVED = 3,
  PROPERTY_NUMBER = 4,
};

struct elf_property {
  uint32_t type;
  uint32_t data_size;
  uint64_t value;
  uint32_t kind;  // elf_property_kind
};

struct elf_property_list {
  elf_property_list* next;
  elf_property property;
};

// Property types and ranges.
enum : uint32_t {
  GNU_PROPERTY_STACK_SIZE = 1,
  GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2,
  GNU_PROPERTY_MEMORY_SEAL = 3,
  GNU_PROPERTY_UINT32_AND_LO = 0xb0000000,
  GNU_PROPERTY_UINT32_AND_HI = 0xb0007fff,
  GNU_PROPERTY_UINT32_OR_LO = 0xb0008000,
  GNU_PROPERTY_UINT32_OR_HI = 0xb000ffff,
  GNU_PROPERTY_1_NEEDED = GNU_PROPERTY_UINT32_OR_LO,
  GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1,
  GNU_PROPERTY_LOPROC = 0xc0000000,
  GNU_PROPERTY_HIPROC = 0xdfffffff,
  GNU_PROPERTY_LOUSER = 0xe0000000,
  GNU_PROPERTY_HIUSER = 0xffffffff,
};

// The two per-object flags that property notes set (bits 14 and 15 of the
// object record's flag word).
inline bool elf_no_copy_on_protected(const kam* abfd) {
  return elf_object_of(abfd)->no_copy_on_protected != 0;
}
inline void elf_set_no_copy_on_protected(kam* abfd) { elf_object_of(abfd)->no_copy_on_protected = 1; }
inline bool elf_indirect_extern_access(const kam* abfd) {
  return elf_object_of(abfd)->indirect_extern_access != 0;
}
inline void elf_set_indirect_extern_access(kam* abfd) {
  elf_object_of(abfd)->indirect_extern_access = 1;
}

elf_property* _kam_elf_get_property(kam* abfd, uint32_t type, uint32_t data_size);
bool _kam_elf_read_property_note(kam* abfd, elf_note_record* note);
kam* _kam_elf_link_gather_properties(kam_link_info* info);
void elf_write_gnu_properties(kam_link_info* info, kam* abfd, kam_byte* buffer,
                              elf_property_list* list, uint32_t size, uint32_t align);
kam_size_type _kam_elf_property_note_bytes(kam* ibfd, kam* obfd);
bool _kam_elf_rewrite_property_note(kam* ibfd, asection* isec, kam* obfd, kam_byte** buffer,
                                    kam_size_type* size);
