// Shared by the object-file fuzz targets: opening a byte string as a file
// and asking every read the library offers of an opened object.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "objfile/archive.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace vkfuzz {

struct memory_file {
  const uint8_t* data;
  size_t size;
};

inline void* mem_open(kam*, void* arg) { return arg; }
inline file_ptr mem_pread(kam*, void* stream, void* buffer, file_ptr count, file_ptr offset) {
  auto* f = static_cast<memory_file*>(stream);
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > f->size) return -1;
  const uint64_t left = f->size - static_cast<uint64_t>(offset);
  const uint64_t n = static_cast<uint64_t>(count) < left ? static_cast<uint64_t>(count) : left;
  if (n) memcpy(buffer, f->data + offset, n);
  return static_cast<file_ptr>(n);
}
inline int mem_close(kam*, void*) { return 0; }
inline int mem_stat(kam*, void* stream, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(static_cast<memory_file*>(stream)->size);
  st->st_mode = S_IFREG | 0644;
  return 0;
}

// Messages about damaged input are formatted (the formatter is part of
// what is tested) and thrown away.
inline int discard_formatted(void*, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return n;
}
inline void discard_report(const char* format, va_list args) {
  _kam_doprnt(discard_formatted, nullptr, format, args);
}
inline void discard_assert(const char*, const char*, const char*, int, ...) {}

inline FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

inline void quiet_library() {
  static bool done = false;
  if (done) return;
  done = true;
  kam_init_error_state();
  kam_install_error_reporter(discard_report);
  kam_install_assert_reporter(discard_assert);
}

// TARGET names the vector to read with; NULL for the default recognition.
inline kam* open_memory(memory_file* file, const char* name, const char* target = nullptr) {
  return kam_open_via_callbacks(name, target, mem_open, file, mem_pread, mem_close, mem_stat);
}

// Symbols through the vector: the pointer array, each symbol's class,
// summary, version and printed forms.  Returns the heap array (or NULL).
inline asymbol** read_symbol_table(kam* abfd, bool dynamic, long* count) {
  const kam_format_vector* v = abfd->target;
  *count = 0;
  const long bytes = dynamic ? v->dynsym_space_needed(abfd) : v->symtab_space_needed(abfd);
  if (bytes <= 0) return nullptr;
  auto** syms = static_cast<asymbol**>(malloc(static_cast<size_t>(bytes)));
  if (!syms) return nullptr;
  const long n = dynamic ? v->read_dynamic_symbols(abfd, syms) : v->read_symbols(abfd, syms);
  if (n < 0) {
    free(syms);
    return nullptr;
  }
  *count = n;
  for (long i = 0; i < n; ++i) {
    asymbol* s = syms[i];
    kam_symbol_summary summary{};
    v->symbol_summary(abfd, s, &summary);
    (void)kam_symbol_type_char(s);
    (void)kam_local_label_symbol_p(abfd, s);
    bool hidden = false;
    (void)v->symbol_version_text(abfd, s, false, &hidden);
    (void)v->symbol_version_text(abfd, s, true, &hidden);
    v->describe_symbol(abfd, sink(), s, 0);
    v->describe_symbol(abfd, sink(), s, 2);
    kam_print_value_and_flags(abfd, sink(), s);
  }
  return syms;
}

inline void read_compact(kam* abfd, bool dynamic) {
  void* array = nullptr;
  unsigned size = 0;
  const long n = abfd->target->read_compact_symbols(abfd, dynamic, &array, &size);
  for (long i = 0; i < n && size != 0; ++i)
    (void)abfd->target->expand_compact_symbol(abfd, dynamic,
                                              static_cast<char*>(array) + i * size, nullptr);
  free(array);
}

// Every read of an opened object: sections and their (decompressed)
// contents, groups, relocations against the symbols, the symbol tables,
// dynamic relocations, synthetic symbols, source lines and the printed
// private data.
inline void read_everything(kam* abfd) {
  const kam_format_vector* v = abfd->target;
  long nsyms = 0, ndyn = 0;
  asymbol** syms = read_symbol_table(abfd, false, &nsyms);
  asymbol** dyns = read_symbol_table(abfd, true, &ndyn);
  read_compact(abfd, false);
  read_compact(abfd, true);

  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    (void)v->is_section_group(abfd, sec);
    (void)v->section_group_name(abfd, sec);
    (void)kam_section_has_compression_header(abfd, sec);
    if (sec->flags & KAM_SEC_HAS_CONTENTS) {
      kam_byte* buf = nullptr;
      if (kam_full_section_bytes(abfd, sec, &buf)) free(buf);
    }
    const long bytes = v->reloc_space_needed(abfd, sec);
    if (bytes > 0) {
      auto** relocs = static_cast<arelent**>(malloc(static_cast<size_t>(bytes)));
      if (relocs) {
        (void)v->read_relocs(abfd, sec, relocs, syms);
        free(relocs);
      }
    }
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 0, discriminator = 0;
    (void)v->locate_source_line(abfd, syms, sec, 0, &file, &function, &line, &discriminator);
    if (sec->size > 4)
      (void)v->locate_source_line(abfd, syms, sec, sec->size / 2, &file, &function, &line,
                                  &discriminator);
  }

  const long rbytes = v->dynreloc_space_needed(abfd);
  if (rbytes > 0) {
    auto** relocs = static_cast<arelent**>(malloc(static_cast<size_t>(rbytes)));
    if (relocs) {
      (void)v->read_dynamic_relocs(abfd, relocs, dyns);
      free(relocs);
    }
  }
  asymbol* synthetic = nullptr;
  if (v->make_synthetic_symbols(abfd, nsyms, syms, ndyn, dyns, &synthetic) >= 0)
    free(synthetic);
  (void)v->dump_private_file_data(abfd, sink());
  free(syms);
  free(dyns);
}

// A recognised archive: the members its symbol index names, then every
// member in file order (members stay cached until the archive closes), at
// most 64 of each, each read in every way when it is an object.
// STAT_MEMBERS asks each member of the file-order walk for its status too.
inline void read_archive(kam* archive, bool stat_members) {
  const kam_archive_index_entry* entry = nullptr;
  unsigned walked = 0;
  for (uint64_t i = kam_symbol_index_next(archive, ~uint64_t{0}, &entry);
       i != ~uint64_t{0} && walked < 64; i = kam_symbol_index_next(archive, i, &entry), ++walked) {
    kam* member = archive->target->member_at_index(archive, i);
    if (member && kam_recognize_format(member, kam_kind_object)) read_everything(member);
  }
  kam* member = nullptr;
  for (unsigned n = 0; n < 64; ++n) {
    member = kam_open_next_member(archive, member);
    if (!member) break;
    if (stat_members) {
      struct stat st;
      archive->target->member_stat(member, &st);
    }
    if (kam_recognize_format(member, kam_kind_object)) read_everything(member);
  }
}

}  // namespace vkfuzz
