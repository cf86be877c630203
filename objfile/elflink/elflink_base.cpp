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
