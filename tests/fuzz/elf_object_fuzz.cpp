// Fuzz target: a file recognised as an object through the default
// recognition (every ELF vector, and whatever else the target list
// holds), then read in every way the library offers.

#include "fuzz_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o");
  if (!abfd) return 0;
  if (kam_recognize_format(abfd, kam_kind_object)) vkfuzz::read_everything(abfd);
  kam_close_after_done(abfd);
  return 0;
}
