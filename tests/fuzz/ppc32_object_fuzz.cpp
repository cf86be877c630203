// Reads an arbitrary file as a PowerPC32 ELF object: symbols, the
// relocations of every section, and the file's notes handed to the core
// note readers as if it were a core file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {

void quiet(const char*, va_list) {}

template <typename T>
std::vector<T*> table(long bytes) {
  return std::vector<T*>(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(T*) + 1 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    kam_init_error_state();
    kam_install_error_reporter(quiet);
    return true;
  }();
  (void)once;
  static char path[64];
  if (path[0] == '\0') {
    snprintf(path, sizeof path, "/tmp/ppc32_object_fuzz.%d", static_cast<int>(getpid()));
    atexit([] { unlink(path); });
  }
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return 0;
  const bool written = fwrite(data, 1, size, f) == size;
  fclose(f);
  if (!written) return 0;
  kam* abfd = kam_open_for_reading(path, "elf32-powerpc-freebsd");
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object) && ppc32_is_elf_file(abfd)) {
    const kam_format_vector* v = abfd->target;
    const long sym_bytes = v->symtab_space_needed(abfd);
    auto syms = table<asymbol>(sym_bytes);
    if (sym_bytes > 0 && v->read_symbols(abfd, syms.data()) >= 0) {
      for (asection* s = abfd->sections; s != nullptr; s = s->next) {
        const long rel_bytes = kam_reloc_vector_size(abfd, s);
        auto rel = table<arelent>(rel_bytes);
        if (rel_bytes > 0) kam_read_section_relocs(abfd, s, rel.data(), syms.data());
      }
    }
    // The tail of the input as core note descriptors.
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
