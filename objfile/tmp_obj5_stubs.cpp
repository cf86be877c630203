// Temporary stand-ins for operations of areas not merged into this branch
// yet: the error state, assertion and abort reporting, and file writes.
// Dropped when those areas are merged.

#include <unistd.h>

#include <cstdio>

#include "objfile/errors.h"
#include "objfile/io.h"

namespace {
thread_local kam_error_type current_error = KAM_E_OK;
}

kam_error_type kam_current_error() { return current_error; }

void kam_set_error(kam_error_type code) {
  if (code >= KAM_E_INPUT) _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__);
  current_error = code;
}

void _kam_assert_warning(const char* source, int line) {
  fflush(stdout);
  fprintf(stderr, "KAM: KAM (vk) assertion fail %s:%d\n", source, line);
}

void _kam_internal_abort(const char* source, int line, const char* function) {
  fflush(stdout);
  if (function != nullptr)
    fprintf(stderr, "KAM: KAM (vk) internal error, aborting at %s:%d in %s\n", source, line,
            function);
  else
    fprintf(stderr, "KAM: KAM (vk) internal error, aborting at %s:%d\n", source, line);
  fprintf(stderr, "Please report this bug.\n");
  _exit(1);
}

kam_size_type kam_write_bytes(const void* buffer, kam_size_type count, kam* abfd) {
  if (abfd->stream == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return static_cast<kam_size_type>(-1);
  }
  return fwrite(buffer, 1, count, static_cast<FILE*>(abfd->stream));
}
