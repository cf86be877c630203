// Fuzz target: the readers of the simple formats (Intel Hex, S-records with
// and without symbols, Tektronix hex, raw binary) on arbitrary bytes: every
// section's contents and every symbol are read.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// Each input is written over one temporary file, because the handles here are opened by path, and
// read_as then opens that file once under each format name. The file's name is made on the first
// call and kept in static storage for later ones. Messages from the readers are dropped by the
// reporter.
void noisy_reporter(const char*, va_list) {}

void read_as(const char* path, const char* target) {
  kam* abfd = kam_open_for_reading(path, target);
  if (abfd == nullptr) return;
  if (kam_recognize_format(abfd, kam_kind_object)) {
    std::vector<uint8_t> buf;
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      // Sections above 16777216 bytes are skipped before the buffer grows to the claimed size; one
      // of exactly that size is still read.
      if (s->size > (1u << 24)) continue;
      buf.resize(s->size);
      kam_fetch_section_data(abfd, s, buf.data(), 0, s->size);
    }
    const long bytes = abfd->target->symtab_space_needed(abfd);
    if (bytes > 0 && bytes < (1 << 24)) {
      // The needed space is in bytes, and the extra slot covers a remainder: with 8-byte pointers,
      // 20 bytes give 2 + 1 = 3 slots.
      std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
      abfd->target->read_symbols(abfd, syms.data());
    }
  }
  kam_close_after_done(abfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char path[] = "/tmp/simple_formats_fuzz.XXXXXX";
  static bool made = false;
  // mkstemp replaces the X's in the static buffer, so later calls find the finished name there.
  if (!made) {
    kam_init_error_state();
    kam_install_error_reporter(noisy_reporter);
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    made = true;
  }
  // Opening with "wb" truncates the file, so a short input keeps no tail of a longer one before
  // it.
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  for (const char* target : {"ihex", "srec", "symbolsrec", "tekhex", "binary"}) read_as(path, target);
  kam_cache_close_every_file();
  return 0;
}
