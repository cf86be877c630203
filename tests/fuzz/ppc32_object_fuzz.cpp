// Reads an arbitrary file as a PowerPC32 ELF object: every read the
// library offers (symbols, the relocations of every section with their
// real kinds, ...), then the tail of the input handed to the core-note
// readers as process-information and status descriptors.
#include <initializer_list>

#include "fuzz_reads.h"

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/ppc32/ppc_elf_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o", "elf32-powerpc-freebsd");
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object) && ppc32_is_elf_file(abfd)) {
    vkfuzz::read_everything(abfd);
    const elf_backend_data* bed = elf_backend_of(abfd);
    for (uint64_t n : {uint64_t{128}, uint64_t{268}}) {
      if (size < n) continue;
      const char* desc = reinterpret_cast<const char*>(data + size - n);
      elf_note_record note{5, n, n == 128 ? 3u : 1u, "CORE", desc,
                           static_cast<file_ptr>(size - n)};
      if (n == 128)
        bed->read_psinfo_note(abfd, &note);
      else
        bed->read_prstatus_note(abfd, &note);
    }
  }
  kam_close_after_done(abfd);
  return 0;
}
