// Fuzz target: a file recognised as an archive through the default
// recognition: its symbol index walked, every member opened and, when it
// is an object, read in every way the library offers.

#include "fuzz_reads.h"
#include "objfile/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* archive = vkfuzz::open_memory(&file, "fuzz.a");
  if (!archive) return 0;
  if (kam_recognize_format(archive, kam_kind_archive)) {
    // Members named by the symbol index.
    const kam_archive_index_entry* entry = nullptr;
    unsigned walked = 0;
    for (uint64_t i = kam_symbol_index_next(archive, ~uint64_t{0}, &entry);
         i != ~uint64_t{0} && walked < 64; i = kam_symbol_index_next(archive, i, &entry), ++walked) {
      kam* member = archive->target->member_at_index(archive, i);
      if (member && kam_recognize_format(member, kam_kind_object)) vkfuzz::read_everything(member);
    }
    // Every member in file order (members stay cached until the archive
    // closes).
    kam* member = nullptr;
    for (unsigned n = 0; n < 64; ++n) {
      member = kam_open_next_member(archive, member);
      if (!member) break;
      if (kam_recognize_format(member, kam_kind_object)) vkfuzz::read_everything(member);
    }
  }
  kam_close_after_done(archive);
  return 0;
}
