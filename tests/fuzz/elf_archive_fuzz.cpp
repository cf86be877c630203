// Fuzz target: a file recognised as an archive through the default
// recognition: its symbol index walked, every member opened and, when it
// is an object, read in every way the library offers.

#include "fuzz_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* archive = vkfuzz::open_memory(&file, "fuzz.a");
  if (!archive) return 0;
  if (kam_recognize_format(archive, kam_kind_archive)) vkfuzz::read_archive(archive, false);
  kam_close_after_done(archive);
  return 0;
}
