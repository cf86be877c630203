// Reads an arbitrary file as a PowerPC64 ELF object or shared library:
// symbols, the relocations of every section, dynamic symbols and dynamic
// relocations, the private flags, and the .opd descriptors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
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
  // A real file, so that the readers know its size.
  static char path[64];
  if (path[0] == '\0') {
    snprintf(path, sizeof path, "/tmp/ppc64_relocs_fuzz.%d", static_cast<int>(getpid()));
    atexit([] { unlink(path); });
  }
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return 0;
  const bool written = fwrite(data, 1, size, f) == size;
  fclose(f);
  if (!written) return 0;
  kam* abfd = kam_open_for_reading(path, "elf64-powerpc-freebsd");
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object) && ppc64_is_elf_file(abfd)) {
    const kam_format_vector* v = abfd->target;
    // Each array is sized by its space query first, as callers do.
    const long sym_bytes = v->symtab_space_needed(abfd);
    auto syms = table<asymbol>(sym_bytes);
    if (sym_bytes > 0 && v->read_symbols(abfd, syms.data()) >= 0) {
      for (asection* s = abfd->sections; s != nullptr; s = s->next) {
        const long rel_bytes = kam_reloc_vector_size(abfd, s);
        auto rel = table<arelent>(rel_bytes);
        if (rel_bytes > 0) kam_read_section_relocs(abfd, s, rel.data(), syms.data());
        if (s->name != nullptr && s->name[0] == '.' && s->name[1] == 'o' && s->name[2] == 'p' &&
            s->name[3] == 'd' && s->name[4] == '\0')
          for (kam_vma off = 0; off < 64; off += 8) {
            asection* code = nullptr;
            kam_vma code_off = 0;
            ppc64_elf_read_opd_entry(s, off, &code, &code_off, false);
          }
      }
    }
    const long dsym_bytes = v->dynsym_space_needed(abfd);
    auto dsyms = table<asymbol>(dsym_bytes);
    if (dsym_bytes > 0 && v->read_dynamic_symbols(abfd, dsyms.data()) >= 0) {
      const long drel_bytes = v->dynreloc_space_needed(abfd);
      auto drel = table<arelent>(drel_bytes);
      if (drel_bytes > 0) v->read_dynamic_relocs(abfd, drel.data(), dsyms.data());
    }
    FILE* sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
      v->dump_private_file_data(abfd, sink);
      fclose(sink);
    }
  }
  kam_close_after_done(abfd);
  return 0;
}
