// Small reading helpers of the ELF readers.

#include "objfile/elf/elf_io_util.h"

#include <cstdio>
#include <cstdlib>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"

// Checks a file range against the readable size and reads it into a heap block that the caller
// frees, so an oversized range fails before memory is taken.
bool _kam_elf_range_readable(kam* abfd, uint64_t offset, uint64_t size) {
  uint64_t readable = kam_readable_size(abfd);
  if (readable == 0) return true;
  // Subtracting after the first test cannot wrap, while offset + size could.
  return offset <= readable && size <= readable - offset;
}

kam_byte* _kam_elf_read_heap(kam* abfd, uint64_t offset, uint64_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || !_kam_elf_range_readable(abfd, offset, size)) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  auto* block = static_cast<kam_byte*>(kam_heap_alloc(size));
  if (!block) return nullptr;
  if (size != 0 && (kam_set_position(abfd, static_cast<file_ptr>(offset), SEEK_SET) != 0 ||
                    kam_read_bytes(block, size, abfd) != size)) {
    // A short read may leave no error set, so one is supplied; an existing one stays.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
    free(block);
    return nullptr;
  }
  return block;
}
