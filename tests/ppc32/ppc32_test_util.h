// Helpers of the PowerPC32 tests: opening objects through the vectors,
// listing relocations as the library reads them and as llvm-readelf lists
// them, and editing tool-made ELF32 objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
class elf32_edit {
 public:
  explicit elf32_edit(const std::string& path);
  void save(const std::string& path) const;
  bool little() const { return bytes_[5] == 1; }
  // File offset of the section NAME (its size through SIZE), or 0.
  uint64_t section_offset(const std::string& name, uint64_t* size = nullptr) const;
  // File offset of the header of section NAME, or 0.
  uint64_t section_header(const std::string& name) const;
  void set_reloc_type(const std::string& name, unsigned i, uint32_t type);
  void set_e_flags(uint32_t flags);
  uint64_t get(uint64_t offset, unsigned width) const;
  void put(uint64_t offset, unsigned width, uint64_t v);

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ppc32test
