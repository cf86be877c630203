// Temporary stand-ins for operations of areas not merged into this branch
// yet: handles and object memory, plain stdio file access, the byte-order
// service that prints addresses, plug-in and compressed-section queries.
// Dropped when those areas are merged.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "objfile/section.h"
#include "objfile/tmp_obj6_deps.h"
#include "support/chunk_pool.h"

kam* _kam_allocate_handle() {
  kam* abfd = static_cast<kam*>(calloc(1, sizeof(kam)));
  if (abfd == nullptr) return nullptr;
  abfd->memory = chunk_pool_create();
  if (abfd->memory == nullptr ||
      !kam_hash_table_setup_sized(&abfd->section_table, _kam_section_entry_make,
                                  sizeof(kam_section_entry), 13)) {
    if (abfd->memory) chunk_pool_destroy(abfd->memory);
    free(abfd);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  abfd->cpu = &kam_cpu_unknown;
  abfd->plugin_fd = -1;
  return abfd;
}

void _kam_destroy_handle(kam* abfd) {
  kam_hash_table_dispose(&abfd->section_table);
  chunk_pool_destroy(abfd->memory);
  free(abfd);
}

namespace {
kam* open_stub(const char* filename, const char* target_name, const char* mode,
               uint32_t direction) {
  kam* abfd = _kam_allocate_handle();
  if (abfd == nullptr) return nullptr;
  if (kam_resolve_target(target_name, abfd) == nullptr) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  FILE* f = fopen(filename, mode);
  if (f == nullptr) {
    kam_set_error(KAM_E_SYSCALL);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  abfd->stream = f;
  abfd->direction = direction;
  abfd->filename = filename;
  return abfd;
}
}  // namespace

kam* kam_open_for_reading(const char* filename, const char* target_name) {
  return open_stub(filename, target_name, "r", kam_dir_read);
}

kam* kam_open_for_writing(const char* filename, const char* target_name) {
  return open_stub(filename, target_name, "w+", kam_dir_write);
}

bool kam_close_after_done(kam* abfd) {
  bool ok = true;
  if (abfd->stream != nullptr) ok = fclose(static_cast<FILE*>(abfd->stream)) == 0;
  _kam_destroy_handle(abfd);
  return ok;
}

void* kam_obj_alloc(kam* abfd, uint64_t size) {
  if (size >= (uint64_t{1} << 63)) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  void* p = chunk_pool_alloc(abfd->memory, size == 0 ? 1 : size);
  if (p == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  abfd->object_memory_total += size;
  return p;
}

void* kam_obj_alloc_zeroed(kam* abfd, uint64_t size) {
  void* p = kam_obj_alloc(abfd, size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}

void kam_obj_release(kam* abfd, void* block) { chunk_pool_release_to(abfd->memory, block); }

file_ptr kam_read_bytes(void* buffer, file_ptr count, kam* abfd) {
  if (abfd->stream == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  size_t got = fread(buffer, 1, static_cast<size_t>(count), static_cast<FILE*>(abfd->stream));
  if (got != static_cast<size_t>(count)) kam_set_error(KAM_E_TRUNCATED);
  abfd->position += got;
  return static_cast<file_ptr>(got);
}

file_ptr kam_write_bytes(const void* buffer, file_ptr count, kam* abfd) {
  if (abfd->stream == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  size_t put = fwrite(buffer, 1, static_cast<size_t>(count), static_cast<FILE*>(abfd->stream));
  if (put != static_cast<size_t>(count)) kam_set_error(KAM_E_SYSCALL);
  abfd->position += put;
  return static_cast<file_ptr>(put);
}

int kam_set_position(kam* abfd, file_ptr offset, int whence) {
  if (abfd->stream == nullptr) return 0;  // handles without a file: nothing to position
  if (fseeko(static_cast<FILE*>(abfd->stream), offset, whence) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    return -1;
  }
  abfd->position = static_cast<uint64_t>(ftello(static_cast<FILE*>(abfd->stream)));
  return 0;
}

uint64_t kam_readable_size(kam* abfd) {
  if (abfd->size > 1) return abfd->size;
  if (abfd->stream == nullptr) return 0;
  struct stat st;
  if (fstat(fileno(static_cast<FILE*>(abfd->stream)), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

FILE* kam_cache_open_file(kam* abfd) { return static_cast<FILE*>(abfd->stream); }
bool kam_cache_close_file(kam*) { return true; }

bool kam_cache_pin_file(kam* abfd, bool pin, bool* was_pinned) {
  *was_pinned = abfd->pinned;
  abfd->pinned = pin;
  return true;
}

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value) {
  if (abfd->cpu != nullptr && kam_file_cpu_desc(abfd)->bits_per_address <= 32)
    fprintf(stream, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    fprintf(stream, "%016lx", static_cast<unsigned long>(value));
}

bool kam_plugin_any_loaded() { return false; }

bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer) {
  kam_size_type size = kam_section_readable_size(abfd, sec);
  kam_byte* block = *buffer;
  if (block == nullptr) block = static_cast<kam_byte*>(malloc(size ? size : 1));
  if (block == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (!kam_fetch_section_data(abfd, sec, block, 0, size)) {
    if (*buffer == nullptr) free(block);
    return false;
  }
  *buffer = block;
  return true;
}

kam* tmp_obj6_link_inputs(kam_link_info*) { return nullptr; }
