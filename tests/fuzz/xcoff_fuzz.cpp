// Fuzz target: a byte string opened as an XCOFF object (the vector chosen
// by its magic), then read in every way the XCOFF vectors offer: symbols
// and their printed forms, line-number lists, relocations in both forms,
// section contents and nearest-line lookups.

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"

namespace {

struct memory_file {
  const uint8_t* data;
  size_t size;
};

void* mem_open(kam*, void* arg) { return arg; }
file_ptr mem_pread(kam*, void* stream, void* buffer, file_ptr count, file_ptr offset) {
  auto* f = static_cast<memory_file*>(stream);
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > f->size) return -1;
  const uint64_t left = f->size - static_cast<uint64_t>(offset);
  const uint64_t n = static_cast<uint64_t>(count) < left ? static_cast<uint64_t>(count) : left;
  if (n) memcpy(buffer, f->data + offset, n);
  return static_cast<file_ptr>(n);
}
int mem_close(kam*, void*) { return 0; }
int mem_stat(kam*, void* stream, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(static_cast<memory_file*>(stream)->size);
  st->st_mode = S_IFREG | 0644;
  return 0;
}

// Messages are formatted (the formatter reads their arguments) and dropped.
int discard_formatted(void*, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return n;
}
void discard_report(const char* format, va_list args) {
  _kam_doprnt(discard_formatted, nullptr, format, args);
}
void discard_assert(const char*, const char*, const char*, int, ...) {}

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

const char* target_for(const uint8_t* data, size_t size) {
  const unsigned magic = size >= 2 ? (data[0] << 8) | data[1] : 0;
  if (magic == 0x1ef) return "aixcoff64-rs6000";
  if (magic == 0x1f7) return "aix5coff64-rs6000";
  return "aixcoff-rs6000";
}

void read_everything(kam* abfd, uint64_t file_size) {
  const kam_format_vector* v = abfd->target;
  std::vector<asymbol*> syms;
  long bytes = v->symtab_space_needed(abfd);
  if (bytes > 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
    long count = v->read_symbols(abfd, syms.data());
    syms.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  for (asymbol* s : syms) {
    for (int how = 0; how <= 2; ++how) v->describe_symbol(abfd, sink(), s, how);
    kam_symbol_summary sum{};
    v->symbol_summary(abfd, s, &sum);
    if (coff_line_record* l = coff_line_list(v->line_numbers_of(abfd, s))) {
      for (++l; l->line_number != 0; ++l) {
      }
    }
  }
  syms.push_back(nullptr);
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    long rbytes = v->reloc_space_needed(abfd, sec);
    if (rbytes > 0) {
      std::vector<arelent*> rel(static_cast<size_t>(rbytes) / sizeof(arelent*) + 1);
      long n = v->read_relocs(abfd, sec, rel.data(), syms.data());
      for (long i = 0; i < n; ++i) {
        volatile const char* name = (*rel[i]->symbol_slot)->name;
        (void)name;
      }
      if (internal_reloc* ir = coff_load_section_relocs(abfd, sec, false, nullptr, false, nullptr))
        free(ir);
    }
    if ((sec->flags & KAM_SEC_HAS_CONTENTS) && sec->size <= file_size) {
      std::vector<uint8_t> buf(sec->size);
      v->read_section_bytes(abfd, sec, buf.data(), 0, sec->size);
    }
    for (kam_vma off : {kam_vma{0}, kam_vma{4}, sec->size / 2, sec->size, kam_vma{0x1000}}) {
      const char* file = nullptr;
      const char* function = nullptr;
      unsigned line = 0;
      v->locate_source_line(abfd, syms.data(), sec, off, &file, &function, &line, nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kam_init_error_state();
    kam_install_error_reporter(discard_report);
    kam_install_assert_reporter(discard_assert);
    return true;
  }();
  (void)ready;
  memory_file file{data, size};
  kam* abfd = kam_open_via_callbacks("fuzz.o", target_for(data, size), mem_open, &file,
                                     mem_pread, mem_close, mem_stat);
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object)) read_everything(abfd, size);
  kam_close_after_done(abfd);
  return 0;
}
