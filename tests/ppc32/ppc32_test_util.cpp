#include "ppc32/ppc32_test_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace ppc32test {

std::map<std::string, reloc_lines> library_relocs(kam* abfd) {
  return vktest::library_relocs(abfd, false, 0xffffffffu);
}

std::map<std::string, reloc_lines> readelf_relocs(const std::string& path) {
  return vktest::readelf_relocs(path, false, 0xffffffffu);
}

bool compile(const std::string& triple, const std::string& text, const std::string& out,
             const std::vector<std::string>& extra) {
  vktest::run_result r = vktest::compile_c(triple, text, out, extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

bool assemble(const std::string& triple, const std::string& text, const std::string& out) {
  vktest::run_result r = vktest::assemble(triple, text, out);
  EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
  return r.status == 0;
}

elf32_edit::elf32_edit(const std::string& path) : bytes_(vktest::read_bytes(path)) {
  EXPECT_GE(bytes_.size(), 52u);
  EXPECT_EQ(bytes_[4], 1);
}

void elf32_edit::save(const std::string& path) const { vktest::write_bytes(path, bytes_); }

uint64_t elf32_edit::get(uint64_t offset, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little() ? 8 * i : 8 * (width - 1 - i);
    v |= uint64_t{bytes_.at(offset + i)} << shift;
  }
  return v;
}

void elf32_edit::put(uint64_t offset, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little() ? 8 * i : 8 * (width - 1 - i);
    bytes_.at(offset + i) = static_cast<uint8_t>(v >> shift);
  }
}

uint64_t elf32_edit::section_header(const std::string& name) const {
  const uint64_t shoff = get(0x20, 4);
  const unsigned shnum = static_cast<unsigned>(get(0x30, 2));
  const unsigned shstrndx = static_cast<unsigned>(get(0x32, 2));
  const uint64_t strtab = get(shoff + 40 * shstrndx + 0x10, 4);
  for (unsigned i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + 40 * i;
    std::string n(reinterpret_cast<const char*>(&bytes_.at(strtab + get(h, 4))));
    if (n == name) return h;
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

uint64_t elf32_edit::section_offset(const std::string& name, uint64_t* size) const {
  const uint64_t h = section_header(name);
  if (h == 0) return 0;
  if (size != nullptr) *size = get(h + 0x14, 4);
  return get(h + 0x10, 4);
}

void elf32_edit::set_reloc_type(const std::string& name, unsigned i, uint32_t type) {
  const uint64_t at = section_offset(name) + 12 * i + 4;
  const uint64_t info = get(at, 4);
  put(at, 4, (info & ~uint64_t{0xff}) | (type & 0xff));
}

void elf32_edit::set_e_flags(uint32_t flags) { put(0x24, 4, flags); }

}  // namespace ppc32test
