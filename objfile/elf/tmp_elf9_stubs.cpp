// Temporary stand-ins for operations of the file layout and of ELF linking
// that the symbol, relocation and version readers call.  Their owners'
// definitions replace this file.

#include "objfile/elf/elf_records.h"
#include "objfile/elf/tmp_elf9_deps.h"
#include "objfile/errors.h"
#include "objfile/symbol.h"

int64_t _kam_elf_symbol_index_for_reloc(kam*, asymbol** slot) {
  // Output symbol indices are kept in udata once the symbol table is built.
  if (!slot || !*slot) return -1;
  return static_cast<int64_t>((*slot)->udata.i);
}

const char* kam_elf_input_soname(kam* abfd) {
  if (!kam_is_elf(abfd) || abfd->kind != kam_kind_object || !elf_object_of(abfd)) return nullptr;
  return elf_object_of(abfd)->dt_name;
}

bool elf_link_add_object_symbols(kam*, kam_link_info*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}
