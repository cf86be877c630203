// Small reading helpers of the ELF probes and of the symbol, relocation,
// version and dynamic-information readers.
#pragma once

#include <cstdint>

#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/kam.h"

// SIZE bytes at file offset OFFSET in a new heap block (free it with
// free()); NULL with the error set.  A range that reaches past the readable
// size of the file is KAM_E_TRUNCATED before anything is allocated.
kam_byte* _kam_elf_read_heap(kam* abfd, uint64_t offset, uint64_t size);

// Whether SIZE bytes at OFFSET lie inside the readable part of the file
// (always true when the readable size is unknown).
bool _kam_elf_range_readable(kam* abfd, uint64_t offset, uint64_t size);

// Whether SIZE bytes were read at the file position.
inline bool _kam_elf_read_exact(kam* abfd, void* buf, uint64_t size) {
  return kam_read_bytes(buf, size, abfd) == size;
}

// The ends of a probe that does not take the file: not this format, or a
// failed read (which keeps a system error; otherwise the file is simply
// not ours).
inline kam_probe_cleanup _kam_elf_not_this_format() {
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return nullptr;
}
inline kam_probe_cleanup _kam_elf_probe_read_failed() {
  if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return nullptr;
}
