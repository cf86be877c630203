// Fuzz target: a file read as an XCOFF archive (small or big form) through
// the 32-bit and the 64-bit vectors: its symbol index walked, every member
// in chain order opened with its status and, when it is an object, read
// in every way the library offers.

#include <sys/stat.h>

#include <initializer_list>

#include "fuzz_reads.h"
#include "objfile/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  for (const char* target : {"aixcoff-rs6000", "aix5coff64-rs6000"}) {
    vkfuzz::memory_file file{data, size};
    kam* archive = kam_open_via_callbacks("fuzz.a", target, vkfuzz::mem_open, &file,
                                          vkfuzz::mem_pread, vkfuzz::mem_close, vkfuzz::mem_stat);
    if (!archive) continue;
    if (kam_recognize_format(archive, kam_kind_archive)) {
      const kam_archive_index_entry* entry = nullptr;
      unsigned walked = 0;
      for (uint64_t i = kam_symbol_index_next(archive, ~uint64_t{0}, &entry);
           i != ~uint64_t{0} && walked < 64; i = kam_symbol_index_next(archive, i, &entry), ++walked) {
        kam* member = archive->target->member_at_index(archive, i);
        if (member && kam_recognize_format(member, kam_kind_object)) vkfuzz::read_everything(member);
      }
      kam* member = nullptr;
      for (unsigned n = 0; n < 64; ++n) {
        member = kam_open_next_member(archive, member);
        if (!member) break;
        struct stat st;
        archive->target->member_stat(member, &st);
        if (kam_recognize_format(member, kam_kind_object)) vkfuzz::read_everything(member);
      }
    }
    kam_close_after_done(archive);
  }
  return 0;
}
