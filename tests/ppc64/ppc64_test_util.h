// Helpers of the PowerPC64 tests: opening objects through the vectors,
// listing relocations as the library reads them and as llvm-readelf lists
// them, and editing relocation entries of tool-made objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/elf_patch.h"
#include "common/reloc_listing.h"
#include "common/testutil.h"
#include "objfile/kam.h"

namespace ppc64test {

using opened = vktest::opened_object;

using vktest::reloc_lines;

// Relocations per relocation section name (".rela.text", ...) read through
// the file's vector; the dynamic relocations under "dynamic".  A failed read
// records the section with the single line "FAILED".
std::map<std::string, reloc_lines> library_relocs(kam* abfd, bool dynamic);

// The same listing from llvm-readelf -r (or --dyn-relocations).
std::map<std::string, reloc_lines> readelf_relocs(const std::string& path, bool dynamic);

// Compiles C source TEXT (or assembles assembly) into OUT; the test fails
// with the tool's message when it does not succeed.
bool compile(const std::string& triple, const std::string& text, const std::string& out,
             const std::vector<std::string>& extra = {});
bool assemble(const std::string& triple, const std::string& text, const std::string& out);

// A tool-made ELF64 object in memory with the few edits the tests need.
class elf64_edit : public vktest::elf_patch {
 public:
  explicit elf64_edit(const std::string& path);
};

}  // namespace ppc64test
