// Error state, assertion warnings and internal aborts of the library.
// (The declarations the hash, target, architecture and byte-order code use;
// the full header comes with the error-handling area.)
#pragma once

#include "objfile/kam.h"

kam_error_type kam_current_error();
void kam_set_error(kam_error_type code);

void _kam_assert_warning(const char* source, int line);
[[noreturn]] void _kam_internal_abort(const char* source, int line, const char* function);

#define KAM_ASSERT(cond)                                            \
  do {                                                              \
    if (!(cond)) _kam_assert_warning(__FILE__, __LINE__);           \
  } while (0)
#define KAM_ABORT() _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__)
