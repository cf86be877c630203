// Fuzz target: a file recognised as an object, whose DWARF 2-5 debug
// sections are then read in every way the reader offers: the stash, every
// unit header, abbreviation table and range list, the function and
// variable tables of every unit, references between entries, function
// searches by address and by symbol, the address trie and the release;
// then the format's source lookups (DWARF 2-5, DWARF 1, the symbol table):
// nearest lines with their inlined callers and lines of symbols.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dwarf/dwarf2.h"
#include "dwarf/dwarf2_units.h"
#include "fuzz_reads.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

using vkfuzz::memory_file;

void exercise_unit(comp_unit* unit, asymbol** symbols) {
  if (!comp_unit_load_tables(unit)) return;
  dwarf_function* found = nullptr;
  for (dwarf_function* f = unit->function_list; f != nullptr; f = f->prev) {
    comp_unit_find_function(unit, f->ranges.low, &found);
    comp_unit_find_function(unit, f->ranges.high, &found);
  }
  comp_unit_may_contain(unit, unit->pc_ranges.low);
  if (symbols != nullptr) {
    unsigned n = 0;
    for (asymbol** p = symbols; *p != nullptr && n < 64; ++p, ++n) {
      const char* file = nullptr;
      unsigned line = 0;
      const uint64_t address = (*p)->value + ((*p)->section ? (*p)->section->vma : 0);
      comp_unit_line_of_symbol(unit, *p, address, &file, &line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();

  memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o", nullptr);
  if (abfd == nullptr) return 0;
  if (!kam_recognize_format(abfd, kam_kind_object)) {
    kam_close_after_done(abfd);
    return 0;
  }
  asymbol** symbols = kam_link_fetch_symbol_table(abfd) ? abfd->out_symbols : nullptr;

  // The relocated read of one debug section (the format may refuse it).
  if (asection* info = dwarf2_find_info_section(abfd, dwarf_section_names, nullptr)) {
    free(_kam_debug_relocated_contents(abfd, info, nullptr, symbols));
  }

  void* slot = nullptr;
  const bool place = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0;
  if (_kam_dwarf2_load_stash(abfd, nullptr, dwarf_section_names, nullptr, &slot, place)) {
    auto* stash = static_cast<dwarf2_debug*>(slot);
    while (comp_unit* unit = stash_comp_unit(stash, &stash->main_file)) exercise_unit(unit, symbols);
    for (comp_unit* u = stash->main_file.units; u != nullptr; u = u->older) {
      trie_leaf* leaf = unit_trie_find(stash->main_file.unit_trie, u->pc_ranges.low);
      if (leaf != nullptr)
        for (uint32_t i = 0; i < leaf->count; ++i) (void)leaf->ranges[i].unit->failed;
    }
    _kam_dwarf2_address_bias(symbols, &slot);
    dwarf2_restore_section_addresses(stash);
    // A second load reuses the stash.
    _kam_dwarf2_load_stash(abfd, nullptr, dwarf_section_names, nullptr, &slot, place);
    dwarf2_restore_section_addresses(stash);
  }
  _kam_dwarf2_release_stash(abfd, &slot);

  // The format's own lookups, through its vector.
  if (symbols != nullptr) {
    unsigned sections = 0;
    for (asection* sec = abfd->sections; sec != nullptr && sections < 16;
         sec = sec->next, ++sections) {
      const uint64_t size = sec->size;
      for (uint64_t offset : {uint64_t{0}, size / 3, size / 2, size != 0 ? size - 1 : 0}) {
        const char* file = nullptr;
        const char* function = nullptr;
        unsigned line = 0, discriminator = 0;
        if (!abfd->target->locate_source_line(abfd, symbols, sec, offset, &file, &function,
                                              &line, &discriminator))
          continue;
        for (int depth = 0; depth < 64 && abfd->target->locate_inline_caller(
                                              abfd, &file, &function, &line);
             ++depth) {
        }
      }
    }
    unsigned n = 0;
    for (asymbol** p = symbols; *p != nullptr && n < 32; ++p, ++n) {
      const char* file = nullptr;
      unsigned line = 0;
      if ((*p)->section != nullptr)
        abfd->target->locate_symbol_line(abfd, symbols, *p, &file, &line);
    }
  }
  kam_close_after_done(abfd);
  return 0;
}
