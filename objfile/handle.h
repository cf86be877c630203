// Opening, creating, converting and closing object-file handles, and the
// per-file memory that lives as long as a handle.
#pragma once

#include <cstring>
#include <type_traits>

#include "objfile/io.h"
#include "objfile/kam.h"
#include "support/chunk_pool.h"

kam* _kam_allocate_handle();
kam* _kam_allocate_member_handle(kam* archive);
void _kam_destroy_handle(kam* abfd);
bool _kam_generic_drop_caches(kam* abfd);

kam* kam_open_with_mode(const char* filename, const char* target_name, const char* mode,
                        int fd);
kam* kam_open_for_reading(const char* filename, const char* target_name);
kam* kam_fdopenr(const char* filename, const char* target_name, int fd);
kam* kam_fd_open_for_writing(const char* filename, const char* target_name, int fd);
kam* kam_open_stream_for_reading(const char* filename, const char* target_name, FILE* stream);
kam* kam_open_via_callbacks(const char* filename, const char* target_name,
                            kam_callback_open open_fn, void* open_arg,
                            kam_callback_pread pread_fn, kam_callback_close close_fn,
                            kam_callback_stat stat_fn);
kam* kam_open_for_writing(const char* filename, const char* target_name);
// A handle named FILENAME that is written into memory; kam_switch_to_reading
// turns it into the file it wrote.
kam* kam_open_in_memory_for_writing(const char* filename, const char* target_name);
// Reads one byte range of a program image in memory; 0 on success, else an
// errno value.
using kam_memory_reader = int (*)(kam_vma address, kam_byte* buffer, kam_size_type size);
// A read-only handle named "<in-memory>" built from the ELF image whose
// file header lies at HEADER_ADDRESS, through the template's ELF backend;
// KAM_E_BAD_OPERATION and NULL for other targets.
kam* kam_object_from_memory(kam* template_handle, kam_vma header_address, kam_size_type size,
                            kam_vma* load_base, kam_memory_reader reader);
kam* kam_new_named_handle(const char* name, kam* template_handle);
bool kam_switch_to_memory_writing(kam* abfd);
bool kam_switch_to_reading(kam* abfd);
const char* kam_store_filename(kam* abfd, const char* name);

bool kam_finish_and_close(kam* abfd);
bool kam_close_after_done(kam* abfd);

// Per-file memory: 8-byte aligned blocks released all together.  A block
// that fits the file's newest chunk is a pointer bump, done where it is
// asked for; the rest (new chunks, large blocks, failures) goes out of line.
void* _kam_obj_alloc_slow(kam* abfd, uint64_t size);
inline void* kam_obj_alloc(kam* abfd, uint64_t size) {
  chunk_pool* pool = abfd->memory;
  if (pool != nullptr && size - 1 < pool->free_left) {
    abfd->object_memory_total += size;
    return chunk_pool_alloc(pool, size);
  }
  return _kam_obj_alloc_slow(abfd, size);
}
inline void* kam_obj_alloc_zeroed(kam* abfd, uint64_t size) {
  void* p = kam_obj_alloc(abfd, size);
  if (p != nullptr && size != 0) memset(p, 0, size);
  return p;
}
void kam_obj_release(kam* abfd, void* block);
// A zero record of type T in per-file memory, or NULL: for the records made
// by the hundred thousand (one per input section), whose size the compiler
// knows and clears without a call.
template <typename T>
T* kam_obj_new_zeroed(kam* abfd) {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
  void* p = kam_obj_alloc(abfd, sizeof(T));
  if (p != nullptr) memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

// Heap wrappers (malloc semantics; failures set KAM_E_OUT_OF_MEMORY).
void* kam_heap_alloc(uint64_t size);
void* kam_heap_resize(void* block, uint64_t size);
void* kam_heap_resize_or_free(void* block, uint64_t size);
void* kam_heap_alloc_zeroed(uint64_t size);

const char* kam_format_kind_name(unsigned kind);
bool kam_assign_file_flags(kam* abfd, flagword flags);
bool kam_set_start_address(kam* abfd, kam_vma address);

// Tests only: the number of handles made so far.
uint32_t _kam_handle_counter_for_tests();
