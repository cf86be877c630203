/*
 * Applies the .text relocations of an object to a caller's copy of its bytes and collects a status
 * for each. A test gives the sections their addresses, fetches the bytes with text_of and then has
 * apply_text patch them. Failures of the library calls checked here surface as gtest expectations.
 */
#include "common/reloc_apply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace vktest {

void place_sections(kam* abfd, uint64_t data_vma) {
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    // With each section its own output section at offset 0, an address worked out from either side
    // is the section's vma.
    s->output_section = s;
    s->output_offset = 0;
    s->vma = strcmp(s->name, ".data") == 0 ? data_vma : 0;
  }
}

std::vector<uint8_t> text_of(kam* abfd) {
  asection* text = kam_find_section(abfd, ".text");
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return {};
  kam_byte* data = nullptr;
  EXPECT_TRUE(kam_malloc_and_get_section(abfd, text, &data));
  std::vector<uint8_t> out(data, data + text->size);
  free(data);
  return out;
}

std::vector<kam_reloc_status_type> apply_text(kam* abfd, std::vector<uint8_t>& contents,
                                              std::string* message) {
  std::vector<kam_reloc_status_type> statuses;
  long bytes = abfd->target->symtab_space_needed(abfd);
  std::vector<asymbol*> syms(static_cast<size_t>(bytes > 0 ? bytes : 8) / sizeof(asymbol*) + 1);
  EXPECT_GE(abfd->target->read_symbols(abfd, syms.data()), 0);
  asection* text = kam_find_section(abfd, ".text");
  std::vector<arelent*> rel(static_cast<size_t>(kam_reloc_vector_size(abfd, text)) /
                                sizeof(arelent*) + 1);
  const long n = kam_read_section_relocs(abfd, text, rel.data(), syms.data());
  EXPECT_GT(n, 0);
  for (long i = 0; i < n; ++i) {
    char* msg = nullptr;
    statuses.push_back(kam_apply_arelent(abfd, rel[static_cast<size_t>(i)], contents.data(), text,
                                         nullptr, &msg));
    // Later messages replace earlier ones, and a relocation without a message leaves the last one
    // standing.
    if (message != nullptr && msg != nullptr) *message = msg;
  }
  return statuses;
}

}  // namespace vktest
