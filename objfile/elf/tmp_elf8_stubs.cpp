// Temporary stand-ins for operations that other parts of the ELF format
// define (symbol tables, relocations, groups, dynamic information, file
// layout, attributes, property notes).  Each answers as a file without
// that feature would; the owners replace this file.

#include <cstdlib>

#include "objfile/compress.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_layout_alloc.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"

bool kam_elf64_swap_symbol_in(kam*, const void*, const void*, Elf_Internal_Sym*) { return false; }
bool kam_elf32_swap_symbol_in(kam*, const void*, const void*, Elf_Internal_Sym*) { return false; }
void kam_elf64_swap_symbol_out(kam*, const Elf_Internal_Sym*, void*, void*) {}
void kam_elf32_swap_symbol_out(kam*, const Elf_Internal_Sym*, void*, void*) {}
void kam_elf64_write_relocs(kam*, asection*, void*) {}
void kam_elf32_write_relocs(kam*, asection*, void*) {}
bool kam_elf64_load_relocs(kam*, asection*, asymbol**, bool) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}
bool kam_elf32_load_relocs(kam*, asection*, asymbol**, bool) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}
long kam_elf64_load_symbols(kam*, asymbol**, bool) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}
long kam_elf32_load_symbols(kam*, asymbol**, bool) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}
bool _kam_elf_finish_section_setup(kam*) { return true; }
bool _kam_elf_read_dynamic_segment(kam*, Elf_Internal_Phdr*, Elf_Internal_Phdr*, unsigned, uint64_t) {
  return true;
}
// The layout record's size is not known here; a generous zero-filled block
// stands in for it.
elf_output_layout* _kam_elf_new_output_layout(kam* abfd) {
  return static_cast<elf_output_layout*>(kam_obj_alloc_zeroed(abfd, 512));
}
