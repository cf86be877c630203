// Fuzz target: a file recognised as a core file by each PowerPC vector:
// program headers, the sections made of segments and every note reader;
// then the core queries.

#include <initializer_list>

#include "fuzz_reads.h"
#include "objfile/core.h"
#include "objfile/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  for (const kam_format_vector* vec :
       {&powerpc_elf64_vec, &powerpc_elf64_le_vec, &powerpc_elf32_vec, &powerpc_elf32_le_vec}) {
    vkfuzz::memory_file file{data, size};
    kam* abfd = vkfuzz::open_memory(&file, "fuzz.core");
    if (!abfd) return 0;
    abfd->target = vec;
    abfd->target_defaulted = 0;
    if (kam_recognize_format(abfd, kam_kind_core)) {
      kam_core_crash_command(abfd);
      kam_core_crash_signal(abfd);
      kam_core_process_id(abfd);
    }
    kam_close_after_done(abfd);
  }
  return 0;
}
