// Relocations listed two ways for comparison: as the library reads them
// through a file's vector and as llvm-readelf lists them, one line per
// relocation "0xOFFSET TYPE SYMBOL 0xADDEND" (symbol "-" for none), per
// relocation section (".rela<name>", or "dynamic" for the dynamic ones).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "objfile/kam.h"

namespace vktest {

// An object opened and recognised (ONLY alone probed when given).
struct opened_object {
  explicit opened_object(const std::string& path, const kam_format_vector* only = nullptr);
  ~opened_object();
  opened_object(const opened_object&) = delete;
  opened_object& operator=(const opened_object&) = delete;
  kam* abfd = nullptr;
  bool recognised = false;
};

using reloc_lines = std::vector<std::string>;

// Offsets and addends are kept to ADDRESS_MASK (32 bits for ELF32).  A
// failed read records the single line "FAILED".
std::map<std::string, reloc_lines> library_relocs(kam* abfd, bool dynamic, uint64_t address_mask);
std::map<std::string, reloc_lines> readelf_relocs(const std::string& path, bool dynamic,
                                                  uint64_t address_mask);

}  // namespace vktest
