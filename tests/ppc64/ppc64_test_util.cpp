#include "ppc64/ppc64_test_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace ppc64test {

std::map<std::string, reloc_lines> library_relocs(kam* abfd, bool dynamic) {
  return vktest::library_relocs(abfd, dynamic, ~uint64_t{0});
}

std::map<std::string, reloc_lines> readelf_relocs(const std::string& path, bool dynamic) {
  return vktest::readelf_relocs(path, dynamic, ~uint64_t{0});
}

bool compile(const std::string& triple, const std::string& text, const std::string& out,
             const std::vector<std::string>& extra) {
  vktest::run_result r = vktest::compile_c(triple, text, out, extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

bool assemble(const std::string& triple, const std::string& text, const std::string& out) {
  vktest::run_result r = vktest::assemble(triple, text, out, {"-mcpu=pwr10"});
  EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
  return r.status == 0;
}

elf64_edit::elf64_edit(const std::string& path) : bytes_(vktest::read_bytes(path)) {
  EXPECT_GE(bytes_.size(), 64u);
  EXPECT_EQ(bytes_[4], 2);
}

void elf64_edit::save(const std::string& path) const { vktest::write_bytes(path, bytes_); }

uint64_t elf64_edit::get(uint64_t offset, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little() ? 8 * i : 8 * (width - 1 - i);
    v |= uint64_t{bytes_.at(offset + i)} << shift;
  }
  return v;
}

void elf64_edit::put(uint64_t offset, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little() ? 8 * i : 8 * (width - 1 - i);
    bytes_.at(offset + i) = static_cast<uint8_t>(v >> shift);
  }
}

uint64_t elf64_edit::section_offset(const std::string& name, uint64_t* size) const {
  const uint64_t shoff = get(0x28, 8);
  const unsigned shnum = static_cast<unsigned>(get(0x3c, 2));
  const unsigned shstrndx = static_cast<unsigned>(get(0x3e, 2));
  const uint64_t strtab = get(shoff + 64 * shstrndx + 0x18, 8);
  for (unsigned i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + 64 * i;
    const uint64_t name_at = strtab + get(h, 4);
    std::string n(reinterpret_cast<const char*>(&bytes_.at(name_at)));
    if (n != name) continue;
    if (size != nullptr) *size = get(h + 0x20, 8);
    return get(h + 0x18, 8);
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

void elf64_edit::set_reloc_type(const std::string& name, unsigned i, uint32_t type) {
  const uint64_t at = section_offset(name) + 24 * i + 8;
  const uint64_t info = get(at, 8);
  put(at, 8, (info & ~uint64_t{0xffffffff}) | type);
}

uint32_t elf64_edit::reloc_type(const std::string& name, unsigned i) const {
  return static_cast<uint32_t>(get(section_offset(name) + 24 * i + 8, 8));
}

void elf64_edit::set_e_flags(uint32_t flags) { put(0x30, 4, flags); }

}  // namespace ppc64test
