// Fuzz target: a byte string opened as an XCOFF object (the vector chosen
// by its magic) and added to a link whose output is XCOFF of the same size
// or ELF, then its loader symbols and relocations read as dynamic ones.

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
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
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

const char* target_for(const uint8_t* data, size_t size) {
  const unsigned magic = size >= 2 ? (data[0] << 8) | data[1] : 0;
  if (magic == 0x1ef) return "aixcoff64-rs6000";
  if (magic == 0x1f7) return "aix5coff64-rs6000";
  return "aixcoff-rs6000";
}

bool take_member(kam_link_info*, kam*, const char*, kam**) { return true; }
void ignore_duplicate(kam_link_info*, kam_link_hash_entry*, kam*, asection*, kam_vma) {}

void link_once(kam* abfd, const char* output_target) {
  kam* out = kam_open_for_writing("/dev/null", output_target);
  if (out == nullptr) return;
  if (kam_assign_format(out, kam_kind_object)) {
    kam_link_callback_table callbacks{};
    callbacks.on_archive_member = take_member;
    callbacks.on_duplicate_definition = ignore_duplicate;
    kam_link_info info{};
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
    if (info.hash != nullptr) {
      abfd->target->add_link_symbols(abfd, &info);
      info.hash->release(out);
    }
  }
  kam_close_after_done(out);
}

void read_dynamic(kam* abfd) {
  const kam_format_vector* v = abfd->target;
  long bytes = v->dynsym_space_needed(abfd);
  if (bytes <= 0) return;
  std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  if (v->read_dynamic_symbols(abfd, syms.data()) < 0) return;
  long rbytes = v->dynreloc_space_needed(abfd);
  if (rbytes <= 0) return;
  std::vector<arelent*> rel(static_cast<size_t>(rbytes) / sizeof(arelent*) + 1);
  v->read_dynamic_relocs(abfd, rel.data(), syms.data());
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
  const char* target = target_for(data, size);
  for (const char* output : {target, "elf64-powerpc"}) {
    memory_file file{data, size};
    kam* abfd = kam_open_via_callbacks("fuzz.o", target, mem_open, &file, mem_pread, mem_close,
                                       mem_stat);
    if (abfd == nullptr) return 0;
    if (kam_recognize_format(abfd, kam_kind_object)) {
      link_once(abfd, output);
      read_dynamic(abfd);
    }
    kam_close_after_done(abfd);
  }
  return 0;
}
