#include "objfile/compress.h"

#include <cstdlib>

#include "objfile/errors.h"
#include "objfile/section.h"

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
