// Fuzz target: a byte string opened as an XCOFF object (the vector chosen
// by its magic), then read in every way the XCOFF vectors offer: symbols
// and their printed forms, line-number lists, relocations in both forms,
// section contents and nearest-line lookups.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_reads.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"

namespace {

using vkfuzz::memory_file;
using vkfuzz::sink;

// The first two bytes, taken high byte first, pick the vector: 01 F7 gives aix5coff64-rs6000, 01
// EF gives aixcoff64-rs6000, and anything else, including an input shorter than two bytes, falls
// to aixcoff-rs6000. Once the handle is recognised as an object, read_everything loads the symbols
// first, because the relocation and source-line reads of each section are handed that same array.
const char* target_for(const uint8_t* data, size_t size) {
  const unsigned magic = size >= 2 ? (data[0] << 8) | data[1] : 0;
  if (magic == 0x1ef) return "aixcoff64-rs6000";
  if (magic == 0x1f7) return "aix5coff64-rs6000";
  return "aixcoff-rs6000";
}

void read_everything(kam* abfd, uint64_t file_size) {
  const kam_format_vector* v = abfd->target;
  std::vector<asymbol*> syms;
  long bytes = v->symtab_space_needed(abfd);
  if (bytes > 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
    long count = v->read_symbols(abfd, syms.data());
    // Cutting the array to the returned count keeps unfilled null slots out of the loop below; a
    // negative count leaves it empty.
    syms.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  for (asymbol* s : syms) {
    for (int how = 0; how <= 2; ++how) v->describe_symbol(abfd, sink(), s, how);
    kam_symbol_summary sum{};
    v->symbol_summary(abfd, s, &sum);
    if (coff_line_record* l = coff_line_list(v->line_numbers_of(abfd, s))) {
      // The first record is stepped over untested and the walk ends at the next zero line number,
      // so a list numbered 0, 5, 9, 0 stops at its fourth record.
      for (++l; l->line_number != 0; ++l) {
      }
    }
  }
  // Added only after the loop, the null ends the array for readers that get no count.
  syms.push_back(nullptr);
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    long rbytes = v->reloc_space_needed(abfd, sec);
    if (rbytes > 0) {
      std::vector<arelent*> rel(static_cast<size_t>(rbytes) / sizeof(arelent*) + 1);
      long n = v->read_relocs(abfd, sec, rel.data(), syms.data());
      for (long i = 0; i < n; ++i) {
        volatile const char* name = (*rel[i]->symbol_slot)->name;
        (void)name;
      }
      if (internal_reloc* ir = coff_load_section_relocs(abfd, sec, false, nullptr, false, nullptr))
        free(ir);
    }
    // A section claiming more bytes than the whole input is skipped, so a 100-byte file never
    // leads to a buffer above 100 bytes.
    if ((sec->flags & KAM_SEC_HAS_CONTENTS) && sec->size <= file_size) {
      std::vector<uint8_t> buf(sec->size);
      v->read_section_bytes(abfd, sec, buf.data(), 0, sec->size);
    }
    // For a section of 0x20 bytes the offsets are 0, 4, 0x10, 0x20 and 0x1000, the last two lying
    // past its contents.
    for (kam_vma off : {kam_vma{0}, kam_vma{4}, sec->size / 2, sec->size, kam_vma{0x1000}}) {
      const char* file = nullptr;
      const char* function = nullptr;
      unsigned line = 0;
      v->locate_source_line(abfd, syms.data(), sec, off, &file, &function, &line, nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o", target_for(data, size));
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object)) read_everything(abfd, size);
  kam_close_after_done(abfd);
  return 0;
}
