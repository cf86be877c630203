// Copying a file through the library into another format, as an object
// copier does: the input's sections with their flags, addresses and
// contents, its start address and its defined symbols.
#pragma once

#include <string>

#include "objfile/kam.h"

namespace fmtcopy {

// Copies the allocated sections of IN (recognised by format) to OUT written with VEC; "" or what
// failed with the library's error text.  With SYMBOLS the input's defined
// symbols go to the output's symbol table.
std::string copy_to(const std::string& in, const std::string& out, const kam_format_vector* vec,
                    bool symbols = false);

}  // namespace fmtcopy
