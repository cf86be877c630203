/*
 * Forwards to the shared vktest helpers, supplying an all-ones 64-bit value for both relocation
 * listings and Power10 as the assembler's CPU, so that the test sources may use instructions up to
 * that processor.
 */
#include "ppc64/ppc64_test_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "common/tools_checked.h"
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
  return vktest::compile_checked(triple, text, out, extra);
}

bool assemble(const std::string& triple, const std::string& text, const std::string& out) {
  return vktest::assemble_checked(triple, text, out, {"-mcpu=pwr10"});
}

elf64_edit::elf64_edit(const std::string& path) : elf_patch(vktest::read_bytes(path)) {
  // An ELF64 file header alone takes 64 bytes.
  EXPECT_GE(bytes().size(), 64u);
  // Byte 4 of the identification is EI_CLASS; 2 there means ELFCLASS64, the layout that the tests'
  // fixed header offsets rely on.
  EXPECT_EQ(bytes()[4], 2);
}

}  // namespace ppc64test
