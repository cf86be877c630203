/*
 * Edits a whole ELF file held in memory as bytes_. The class and byte order are taken from bytes 4
 * and 5 at each access, so nothing is cached and an edit takes effect at once. The field accessors
 * find an offset and width in the tables below and go through read and write, which order the
 * bytes and check bounds. The searches by name build on those accessors, and the relocation edits
 * build on the searches. Nothing reaches the disk until save.
 */
#include "common/elf_patch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testutil.h"

namespace vktest {

namespace {
struct field_at {
  unsigned off64, w64, off32, w32;
};
// Indexed by the numeric value of ehdr_field, so the rows must stay in the enum's order. Row 4,
// phoff, is 8 bytes at 32 in ELF64 but 4 bytes at 28 in ELF32.
const field_at ehdr_fields[] = {
    {16, 2, 16, 2}, {18, 2, 18, 2}, {20, 4, 20, 4}, {24, 8, 24, 4}, {32, 8, 28, 4},
    {40, 8, 32, 4}, {48, 4, 36, 4}, {52, 2, 40, 2}, {54, 2, 42, 2}, {56, 2, 44, 2},
    {58, 2, 46, 2}, {60, 2, 48, 2}, {62, 2, 50, 2},
};
// Rows follow shdr_field in the same way; offsets are relative to the start of one header.
const field_at shdr_fields[] = {
    {0, 4, 0, 4},   {4, 4, 4, 4},   {8, 8, 8, 4},   {16, 8, 12, 4}, {24, 8, 16, 4},
    {32, 8, 20, 4}, {40, 4, 24, 4}, {44, 4, 28, 4}, {48, 8, 32, 4}, {56, 8, 36, 4},
};
}  // namespace

elf_patch elf_patch::load(const std::string& path) { return elf_patch(vktest::read_bytes(path)); }

void elf_patch::save(const std::string& path) const { vktest::write_bytes(path, bytes_); }

uint64_t elf_patch::read(uint64_t offset, unsigned width) const {
  if (offset + width > bytes_.size()) throw std::out_of_range("elf_patch::read");
  uint64_t v = 0;
  // Takes the most significant byte first: the little-endian bytes 34 12 give 0x12, then 0x1234.
  for (unsigned k = 0; k < width; k++) {
    unsigned b = little() ? width - 1 - k : k;
    v = (v << 8) | bytes_[offset + b];
  }
  return v;
}

void elf_patch::write(uint64_t offset, unsigned width, uint64_t v) {
  if (offset + width > bytes_.size()) throw std::out_of_range("elf_patch::write");
  // K counts from the least significant byte, and bits beyond WIDTH bytes are dropped: 0x12345 at
  // width 2 stores 0x2345.
  for (unsigned k = 0; k < width; k++) {
    unsigned b = little() ? k : width - 1 - k;
    bytes_[offset + b] = static_cast<uint8_t>(v >> (8 * k));
  }
}

uint64_t elf_patch::get(ehdr_field f) const {
  const field_at& a = ehdr_fields[static_cast<int>(f)];
  return is64() ? read(a.off64, a.w64) : read(a.off32, a.w32);
}

void elf_patch::set(ehdr_field f, uint64_t v) {
  const field_at& a = ehdr_fields[static_cast<int>(f)];
  if (is64())
    write(a.off64, a.w64, v);
  else
    write(a.off32, a.w32, v);
}

uint64_t elf_patch::shdr_offset(unsigned i) const {
  return get(ehdr_field::shoff) + uint64_t{i} * (is64() ? 64 : 40);
}

uint64_t elf_patch::get(unsigned i, shdr_field f) const {
  const field_at& a = shdr_fields[static_cast<int>(f)];
  return is64() ? read(shdr_offset(i) + a.off64, a.w64) : read(shdr_offset(i) + a.off32, a.w32);
}

void elf_patch::set(unsigned i, shdr_field f, uint64_t v) {
  const field_at& a = shdr_fields[static_cast<int>(f)];
  if (is64())
    write(shdr_offset(i) + a.off64, a.w64, v);
  else
    write(shdr_offset(i) + a.off32, a.w32, v);
}

unsigned elf_patch::section_count() const {
  uint64_t n = get(ehdr_field::shnum);
  // A zero e_shnum beside a table means the count is in the sh_size of section 0. Without a table
  // the count stays 0.
  if (n == 0 && get(ehdr_field::shoff) != 0) n = get(0, shdr_field::size);
  return static_cast<unsigned>(n);
}

std::string elf_patch::name_of(unsigned i) const {
  uint64_t strndx = get(ehdr_field::shstrndx);
  // 0xffff marks an index too large for e_shstrndx; the sh_link of section 0 holds the real one.
  if (strndx == 0xffff) strndx = get(0, shdr_field::link);
  uint64_t off = get(static_cast<unsigned>(strndx), shdr_field::offset) + get(i, shdr_field::name);
  std::string s;
  while (off < bytes_.size() && bytes_[off] != 0) s += static_cast<char>(bytes_[off++]);
  return s;
}

int elf_patch::find(const std::string& name) const {
  unsigned n = section_count();
  // Index 0 is the reserved null header, never a named section.
  for (unsigned i = 1; i < n; i++)
    if (name_of(i) == name) return static_cast<int>(i);
  return -1;
}

uint64_t elf_patch::section_header(const std::string& name) const {
  const int i = find(name);
  if (i < 0) {
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  return shdr_offset(static_cast<unsigned>(i));
}

uint64_t elf_patch::section_offset(const std::string& name, uint64_t* size) const {
  const int i = find(name);
  if (i < 0) {
    // The failure does not stop the test: the caller goes on with offset 0, and *SIZE is left
    // unset.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  if (size != nullptr) *size = get(static_cast<unsigned>(i), shdr_field::size);
  return get(static_cast<unsigned>(i), shdr_field::offset);
}

// r_info follows r_offset; the type is its low byte in ELF32, its low word
// in ELF64.
uint32_t elf_patch::reloc_type(const std::string& name, unsigned i) const {
  const unsigned w = is64() ? 8 : 4;
  // An entry is three words of W bytes, so r_info of entry 2 in ELF64 lies at 2 * 24 + 8 = 56.
  const uint64_t info = read(section_offset(name) + uint64_t{i} * 3 * w + w, w);
  return static_cast<uint32_t>(is64() ? info : info & 0xff);
}

void elf_patch::set_reloc_type(const std::string& name, unsigned i, uint32_t type) {
  const unsigned w = is64() ? 8 : 4;
  const uint64_t at = section_offset(name) + uint64_t{i} * 3 * w + w;
  // KEEP preserves the symbol index: in ELF32, r_info 0x501 given type 0x0a becomes 0x50a.
  const uint64_t keep = is64() ? ~uint64_t{0xffffffff} : ~uint64_t{0xff};
  const uint64_t v = is64() ? type : type & 0xff;
  write(at, w, (read(at, w) & keep) | v);
}

uint64_t elf_patch::append(const std::vector<uint8_t>& data, unsigned align) {
  while (bytes_.size() % align != 0) bytes_.push_back(0);
  uint64_t at = bytes_.size();
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return at;
}

unsigned elf_patch::grow_section_table(unsigned count) {
  unsigned n = section_count();
  uint64_t esize = is64() ? 64 : 40;
  uint64_t old = get(ehdr_field::shoff);
  std::vector<uint8_t> table(bytes_.begin() + static_cast<long>(old),
                             bytes_.begin() + static_cast<long>(old + n * esize));
  table.resize((n + count) * esize, 0);
  // The old table stays behind as unused bytes. e_shoff must move before the count is stored,
  // because set(0, ...) finds section 0 through it and has to change the copy.
  uint64_t at = append(table, 8);
  set(ehdr_field::shoff, at);
  if (n + count >= 0xff00) {
    set(ehdr_field::shnum, 0);
    set(0, shdr_field::size, n + count);
  } else {
    set(ehdr_field::shnum, n + count);
  }
  return n;
}

}  // namespace vktest
