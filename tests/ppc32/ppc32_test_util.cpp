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

elf32_edit::elf32_edit(const std::string& path) : elf_patch(vktest::read_bytes(path)) {
  EXPECT_GE(bytes().size(), 52u);
  EXPECT_EQ(bytes()[4], 1);
}

}  // namespace ppc32test
