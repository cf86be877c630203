// File I/O of the library (the declarations the string tables use; the full
// header comes with the file I/O area).
#pragma once

#include "objfile/kam.h"

kam_size_type kam_write_bytes(const void* buffer, kam_size_type count, kam* abfd);
