// Reads an arbitrary file as a PowerPC64 ELF object or shared library:
// every read the library offers (symbols, the relocations of every section
// with their real kinds, dynamic symbols and relocations, the private
// flags), then the .opd descriptors.
#include "fuzz_reads.h"

#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o", "elf64-powerpc-freebsd");
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object)) {
    vkfuzz::read_everything(abfd);
    if (asection* opd = kam_find_section(abfd, ".opd"))
      for (kam_vma off = 0; off < 64; off += 8) {
        asection* code = nullptr;
        kam_vma code_off = 0;
        ppc64_elf_read_opd_entry(opd, off, &code, &code_off, false);
      }
  }
  kam_close_after_done(abfd);
  return 0;
}
