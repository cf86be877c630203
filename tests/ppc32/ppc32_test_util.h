// Helpers of the PowerPC32 tests: opening objects through the vectors,
// listing relocations as the library reads them and as llvm-readelf lists
// them, and editing tool-made ELF32 objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/elf_patch.h"
#include "common/reloc_listing.h"
#include "common/testutil.h"
#include "objfile/kam.h"

namespace ppc32test {

constexpr const char* kBig = "powerpc-unknown-freebsd15.1";
constexpr const char* kLittle = "powerpcle-unknown-freebsd15.1";

using opened = vktest::opened_object;

using vktest::reloc_lines;
// Relocations per relocation section name read through the file's vector; a
// failed read records the single line "FAILED".
std::map<std::string, reloc_lines> library_relocs(kam* abfd);
// The same listing from llvm-readelf -r.
std::map<std::string, reloc_lines> readelf_relocs(const std::string& path);

bool compile(const std::string& triple, const std::string& text, const std::string& out,
             const std::vector<std::string>& extra = {});
bool assemble(const std::string& triple, const std::string& text, const std::string& out);

// A tool-made ELF32 object in memory with the few edits the tests need.
class elf32_edit : public vktest::elf_patch {
 public:
  explicit elf32_edit(const std::string& path);
};

}  // namespace ppc32test
