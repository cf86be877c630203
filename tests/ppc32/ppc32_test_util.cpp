/*
 * Thin layer that binds the shared vktest helpers to the 32-bit ELF settings of the PowerPC tests,
 * so that both relocation listings are built with identical arguments and can be compared entry by
 * entry.
 */
#include "ppc32/ppc32_test_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "common/tools_checked.h"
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
  return vktest::compile_checked(triple, text, out, extra);
}

bool assemble(const std::string& triple, const std::string& text, const std::string& out) {
  return vktest::assemble_checked(triple, text, out);
}

elf32_edit::elf32_edit(const std::string& path) : elf_patch(vktest::read_bytes(path)) {
  // An ELF32 header takes 52 bytes, and byte 4 of it is the class, where 1 means 32-bit.
  EXPECT_GE(bytes().size(), 52u);
  EXPECT_EQ(bytes()[4], 1);
}

}  // namespace ppc32test
