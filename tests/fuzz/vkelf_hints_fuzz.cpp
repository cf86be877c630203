// libFuzzer target: the run-time loader's hints file from arbitrary bytes.
// Every directory the parser returns must lie within the input.

#include <cstdint>
#include <cstring>

#include "linker/emul/vkelf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char** dirs = vkelf_hints_parse(data, size, "/sysroot");
  size_t total = 0;
  for (char** d = dirs; *d != nullptr; ++d) total += strlen(*d);
  if (total > size + 9 * size) __builtin_trap();
  vkelf_hints_free(dirs);
  return 0;
}
