// A small editor of tool-made ELF objects for tests: reads and writes the
// ELF header and section-header fields in the file's own class and byte
// order, appends bytes, finds sections by name and edits relocation
// entries.  Used to make inputs that no tool produces (corrupt headers,
// other compression formats, rare relocation kinds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vktest {

enum class ehdr_field { type, machine, version, entry, phoff, shoff, flags, ehsize, phentsize,
                        phnum, shentsize, shnum, shstrndx };
enum class shdr_field { name, type, flags, addr, offset, size, link, info, addralign, entsize };

class elf_patch {
 public:
  elf_patch() = default;
  explicit elf_patch(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static elf_patch load(const std::string& path);
  void save(const std::string& path) const;

  bool is64() const { return bytes_.size() > 4 && bytes_[4] == 2; }
  bool little() const { return bytes_.size() > 5 && bytes_[5] == 1; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  uint64_t get(ehdr_field f) const;
  void set(ehdr_field f, uint64_t v);
  // Section header I (of the table at e_shoff, entry size by class).
  uint64_t get(unsigned i, shdr_field f) const;
  void set(unsigned i, shdr_field f, uint64_t v);
  uint64_t shdr_offset(unsigned i) const;
  // The real section count (following the extended-numbering escape).
  unsigned section_count() const;
  // Index of the first section named NAME, or -1.
  int find(const std::string& name) const;
  std::string name_of(unsigned i) const;

  // File offset of the header of the section NAME; 0 and a test failure
  // when there is none.
  uint64_t section_header(const std::string& name) const;
  // File offset of the contents of section NAME (its size through SIZE); 0
  // and a test failure when there is none.
  uint64_t section_offset(const std::string& name, uint64_t* size = nullptr) const;
  // The type of relocation I of the RELA section NAME.
  uint32_t reloc_type(const std::string& name, unsigned i) const;
  void set_reloc_type(const std::string& name, unsigned i, uint32_t type);
  void set_e_flags(uint32_t flags) { set(ehdr_field::flags, flags); }

  // Raw integers at OFFSET in the file's byte order.
  uint64_t read(uint64_t offset, unsigned width) const;
  void write(uint64_t offset, unsigned width, uint64_t v);
  // Appends BYTES (after padding to ALIGN); returns their offset.
  uint64_t append(const std::vector<uint8_t>& data, unsigned align = 8);
  // Copies the section-header table to the end of the file and points
  // e_shoff at the copy, leaving room for COUNT more headers, which are
  // zero-filled and counted in e_shnum.  Returns the first new index.
  unsigned grow_section_table(unsigned count);

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace vktest
