// Temporary stand-ins for operations of areas not merged into this branch
// yet: the byte-order service that prints addresses, the plug-in query and
// whole-section reading.  Dropped when those areas are merged.

#include <cstdlib>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/tmp_obj6_deps.h"

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value) {
  if (kam_file_cpu_desc(abfd)->bits_per_address <= 32)
    fprintf(stream, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    fprintf(stream, "%016lx", static_cast<unsigned long>(value));
}

bool kam_plugin_any_loaded() { return false; }

bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer) {
  kam_size_type size = kam_section_readable_size(abfd, sec);
  kam_byte* block = *buffer;
  if (block == nullptr) block = static_cast<kam_byte*>(malloc(size ? size : 1));
  if (block == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (!kam_fetch_section_data(abfd, sec, block, 0, size)) {
    if (*buffer == nullptr) free(block);
    return false;
  }
  *buffer = block;
  return true;
}
