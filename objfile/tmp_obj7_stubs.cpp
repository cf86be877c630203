// Temporary stand-ins for operations of other areas not merged yet.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "objfile/arch.h"
#include "objfile/errors.h"

namespace {
thread_local kam_error_type current = KAM_E_OK;
}
kam_error_type kam_current_error() { return current; }
void kam_set_error(kam_error_type code) { current = code; }
void _kam_internal_abort(const char* source, int line, const char* function) {
  fprintf(stderr, "internal error at %s:%d in %s\n", source, line, function ? function : "");
  _exit(1);
}
uint32_t kam_file_bits_per_address(const kam* abfd) { return abfd->cpu->bits_per_address; }
