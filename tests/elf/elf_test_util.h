// Helpers of the ELF tests: opening and recognising a file, capturing the
// library's reports, and reading llvm-readelf's section listing.
#pragma once

#include "common/objtest.h"

#include <cstdint>
#include <string>
#include <vector>

#include "objfile/kam.h"

namespace elftest {

using objtest::reset_library;

// Captures what the library's error reporter prints while it lives.
using report_capture = objtest::reporter_capture;

// Opens PATH for reading with FLAGS added to its file flags and recognises
// it as an object.  Returns the handle (NULL when it cannot be opened) and
// whether recognition succeeded.
kam* open_object(const std::string& path, bool* recognised, flagword flags = 0,
                 const char* target = nullptr);
void close_file(kam* abfd);

// One section as llvm-readelf --elf-output-style=LLVM -S prints it.
struct readelf_section {
  unsigned index = 0;
  std::string name;
  uint64_t type = 0, flags = 0, address = 0, offset = 0, size = 0, link = 0, info = 0,
           alignment = 0, entsize = 0;
};
// The sections of PATH; empty (with a test failure) when llvm-readelf
// fails or warns.
std::vector<readelf_section> readelf_sections(const std::string& path);

}  // namespace elftest
