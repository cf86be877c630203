// Fuzz target: a file read as an XCOFF archive (small or big form) through
// the 32-bit and the 64-bit vectors: its symbol index walked, every member
// in chain order opened with its status and, when it is an object, read
// in every way the library offers.

#include <initializer_list>

#include "fuzz_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  for (const char* target : {"aixcoff-rs6000", "aix5coff64-rs6000"}) {
    vkfuzz::memory_file file{data, size};
    kam* archive = vkfuzz::open_memory(&file, "fuzz.a", target);
    if (!archive) continue;
    if (kam_recognize_format(archive, kam_kind_archive)) vkfuzz::read_archive(archive, true);
    kam_close_after_done(archive);
  }
  return 0;
}
