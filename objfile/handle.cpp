/*
 * Creates, renames, switches and destroys the handles through which object files are read and
 * written, and supplies their per-file and heap memory. The openers start from
 * _kam_allocate_handle, then attach a target, a name, a direction and a source of bytes: a cached
 * stdio stream, a caller's callbacks or a memory buffer. Sections, names and other per-file data
 * live in the handle's chunk pool, so they vanish with it. Closing runs in a fixed order: emit the
 * output, let the target release its data, adjust permissions, close the I/O, destroy the handle.
 * Failing calls record an error code and return null or false.
 */
#include "objfile/handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/hash.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/chunk_pool.h"

namespace {

uint32_t handle_counter = 0;
// Sizes from 2^63 up are refused before any allocator sees them. This catches a negative length
// turned unsigned: -1 arrives as 2^64 - 1.
constexpr uint64_t too_big = uint64_t{1} << 63;
constexpr uint32_t section_table_buckets = 13;

// Used on error paths, where close could overwrite the errno that explains the failure. A negative
// descriptor means there is none to close.
void close_descriptor_keeping_errno(int fd) {
  if (fd < 0) return;
  int e = errno;
  close(fd);
  errno = e;
}

// Direction from an fopen mode.
uint32_t direction_of(const char* mode) {
  // The first character is tested before the second, so an empty mode is not read past its
  // terminator; it ends in the default case as write.
  bool plus = mode[0] && mode[1] == '+';
  switch (mode[0]) {
    case 'r': return plus ? kam_dir_both : kam_dir_read;
    case 'w':
    case 'a': return plus ? kam_dir_both : kam_dir_write;
    default: return kam_dir_write;
  }
}

// The mode to hand to fdopen for FD: the C library refuses to read through
// a descriptor opened write-only, so such a descriptor is wrapped for
// writing whatever the handle's direction.
const char* stdio_mode_for(int fd, const char* mode) {
  int fl = fcntl(fd, F_GETFL);
  // "r+" is caught as well as "r", since only the first letter is compared. Passing "w" to fdopen
  // does not truncate the file, unlike fopen.
  if (fl != -1 && (fl & O_ACCMODE) == O_WRONLY && mode[0] == 'r') return "w";
  return mode;
}

// The permission change of an executable output, made through the open
// stream of ABFD so that it reaches the file that was written.  Finding
// the stream writes out what is still gathered for the file: false when
// that fails (the file would be left short of what was written to it).
bool make_executable(kam* abfd) {
  // Only handles served by the stdio cache have a descriptor to change; in-memory and callback
  // handles count as done.
  if (abfd->io_ops != &_kam_cache_io_ops) return true;
  FILE* f = kam_cache_lookup_worker(abfd, 0);
  if (!f) return false;
  int fd = fileno(f);
  struct stat st;
  // Devices and pipes keep their permissions, so writing to something like /dev/null does not
  // alter it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // The mask can only be read by setting it, so it is put to 0 and restored at once.
  mode_t mask = umask(0);
  umask(mask);
  // Execute bits are added where the umask permits them. A 0644 file becomes 0755 under umask 022,
  // but 0744 under 077, because 0111 & ~077 leaves 0100. Masking with 0777 drops the set-id and
  // sticky bits.
  fchmod(fd, (st.st_mode & 0777) | (0111 & ~mask));
  return true;
}

}  // namespace

uint32_t _kam_handle_counter_for_tests() { return handle_counter; }

// ---------------------------------------------------------------------------
// Creating handles.

kam* _kam_allocate_handle() {
  auto* abfd = static_cast<kam*>(calloc(1, sizeof(kam)));
  if (!abfd) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  // The counter is shared by all handles, so the id is taken under the lock. An id is used up even
  // if a later step of the creation fails.
  if (!_kam_enter_lock()) {
    free(abfd);
    return nullptr;
  }
  abfd->id = handle_counter++;
  if (!_kam_leave_lock()) {
    free(abfd);
    return nullptr;
  }
  abfd->memory = chunk_pool_create();
  if (!abfd->memory) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    free(abfd);
    return nullptr;
  }
  abfd->cpu = &kam_cpu_unknown;
  // The sections are made in the file's memory: a small file then fills
  // the last chunk of one pool rather than of two.
  if (!kam_hash_table_setup_in(&abfd->section_table, _kam_section_entry_make,
                               _kam_section_entry_bytes(), section_table_buckets, abfd->memory)) {
    chunk_pool_destroy(abfd->memory);
    free(abfd);
    return nullptr;
  }
  // A file's sections are looked up by name a few times each link: their
  // table may fill denser than most.
  abfd->section_table.dense = 1;
  // Zero is a valid descriptor, so the zero left by calloc could not stand for "none".
  abfd->plugin_fd = -1;
  return abfd;
}

kam* _kam_allocate_member_handle(kam* archive) {
  if (archive->file_flags & KAM_FILE_IN_MEMORY) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }
  kam* abfd = _kam_allocate_handle();
  if (!abfd) return nullptr;
  abfd->target = archive->target;
  abfd->io_ops = archive->io_ops;
  // The member shares the archive's callback record rather than getting its own. That record lives
  // in the archive's pool, so it is valid only as long as the archive's handle.
  if (archive->io_ops == &_kam_callback_io_ops) abfd->stream = archive->stream;
  abfd->archive = archive;
  abfd->direction = kam_dir_read;
  abfd->target_defaulted = archive->target_defaulted;
  abfd->plugin_made = archive->plugin_made;
  abfd->hide_symbols = archive->hide_symbols;
  return abfd;
}

// A fresh handle with its target resolved from TARGET_NAME and FILENAME
// stored; NULL (nothing left behind) when either fails.
static kam* new_handle_for(const char* filename, const char* target_name) {
  kam* abfd = _kam_allocate_handle();
  if (!abfd) return nullptr;
  if (!kam_resolve_target(target_name, abfd)) {
    // A more exact error from the target lookup is kept; the general one is set only when none was
    // recorded.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_TARGET);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  if (!kam_store_filename(abfd, filename)) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

// An fd of -1 means open by name. Any other descriptor belongs to this function from the call on:
// each failure path closes it, so the caller must not close it again.
kam* kam_open_with_mode(const char* filename, const char* target_name, const char* mode,
                        int fd) {
  kam* abfd = _kam_allocate_handle();
  if (!abfd) {
    close_descriptor_keeping_errno(fd);
    return nullptr;
  }
  if (!kam_resolve_target(target_name, abfd)) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_TARGET);
    _kam_destroy_handle(abfd);
    close_descriptor_keeping_errno(fd);
    return nullptr;
  }
  FILE* f = fd == -1 ? _kam_open_stream(filename, mode) : fdopen(fd, stdio_mode_for(fd, mode));
  if (!f) {
    kam_set_error(KAM_E_SYSCALL);
    _kam_destroy_handle(abfd);
    // A failed fdopen leaves the descriptor open, so it still has to be closed here. Once the
    // stream exists, fclose closes both, and the later failure paths use that instead.
    close_descriptor_keeping_errno(fd);
    return nullptr;
  }
  if (!kam_store_filename(abfd, filename)) {
    fclose(f);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  abfd->stream = f;
  abfd->direction = direction_of(mode);
  if (!_kam_cache_add(abfd)) {
    int e = errno;
    fclose(f);
    errno = e;
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  abfd->opened_once = 1;
  // Only a file opened by its name is marked reopenable; a name passed along with a descriptor
  // need not lead to the same file.
  if (fd == -1) abfd->reopenable = 1;
  return abfd;
}

kam* kam_open_for_reading(const char* filename, const char* target_name) {
  return kam_open_with_mode(filename, target_name, "r", -1);
}

kam* kam_fdopenr(const char* filename, const char* target_name, int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl == -1) {
    close_descriptor_keeping_errno(fd);
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  const char* mode;
  switch (fl & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY:
    // A write-only descriptor also gets "r+", which makes the handle's direction both.
    // stdio_mode_for then sees O_WRONLY and gives fdopen "w", so the stream matches what the
    // descriptor can do.
    case O_RDWR: mode = "r+"; break;
    default:
      // O_ACCMODE itself: a descriptor that can neither read nor write.
      close(fd);
      // Set after the close, which could otherwise replace it.
      errno = EINVAL;
      kam_set_error(KAM_E_BAD_OPERATION);
      return nullptr;
  }
  return kam_open_with_mode(filename, target_name, mode, fd);
}

kam* kam_fd_open_for_writing(const char* filename, const char* target_name, int fd) {
  kam* abfd = kam_fdopenr(filename, target_name, fd);
  if (!abfd) return nullptr;
  if (!kam_can_write(abfd)) {
    // Closing the handle disposes of the descriptor too. The error is recorded afterwards so that
    // nothing set while closing hides it.
    kam_close_after_done(abfd);
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  // Narrows the direction from both to write. kam_close_after_done compares with kam_dir_write
  // exactly, so without this an executable output would not get its execute bits.
  abfd->direction = kam_dir_write;
  return abfd;
}

kam* kam_open_stream_for_reading(const char* filename, const char* target_name, FILE* stream) {
  kam* abfd = new_handle_for(filename, target_name);
  if (!abfd) return nullptr;
  abfd->stream = stream;
  abfd->direction = kam_dir_read;
  if (!_kam_cache_add(abfd)) {
    // On failure the stream stays open and remains the caller's; it is detached before the handle
    // is destroyed.
    abfd->stream = nullptr;
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

kam* kam_open_via_callbacks(const char* filename, const char* target_name,
                            kam_callback_open open_fn, void* open_arg,
                            kam_callback_pread pread_fn, kam_callback_close close_fn,
                            kam_callback_stat stat_fn) {
  kam* abfd = new_handle_for(filename, target_name);
  if (!abfd) return nullptr;
  abfd->direction = kam_dir_read;
  // The callback receives a handle that already has its name, target and direction, but no stream
  // or callback I/O yet.
  void* caller_stream = open_fn(abfd, open_arg);
  if (!caller_stream) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_SYSCALL);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  auto* rec = static_cast<kam_callback_stream*>(
      kam_obj_alloc_zeroed(abfd, sizeof(kam_callback_stream)));
  if (!rec) {
    // The caller's open has succeeded by now, so it must be undone through the caller's own close,
    // which is optional.
    if (close_fn) close_fn(abfd, caller_stream);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  rec->stream = caller_stream;
  rec->pread_fn = pread_fn;
  rec->close_fn = close_fn;
  rec->stat_fn = stat_fn;
  abfd->stream = rec;
  abfd->io_ops = &_kam_callback_io_ops;
  return abfd;
}

kam* kam_open_for_writing(const char* filename, const char* target_name) {
  kam* abfd = new_handle_for(filename, target_name);
  if (!abfd) return nullptr;
  abfd->direction = kam_dir_write;
  if (!kam_cache_open_file(abfd)) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

kam* kam_open_in_memory_for_writing(const char* filename, const char* target_name) {
  kam* abfd = new_handle_for(filename, target_name);
  if (!abfd) return nullptr;
  // No direction is set beforehand, because kam_switch_to_memory_writing refuses a handle that
  // already has one.
  if (!kam_switch_to_memory_writing(abfd)) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

kam* kam_object_from_memory(kam* template_handle, kam_vma header_address, kam_size_type size,
                            kam_vma* load_base, kam_memory_reader reader) {
  const kam_format_vector* vec = template_handle != nullptr ? template_handle->target : nullptr;
  // The flavour is checked before the private data is used as an ELF backend record. The template
  // only supplies the vector and is passed on to the backend's reader.
  if (vec == nullptr || vec->flavour != kam_flavour_elf || vec->format_private_data == nullptr ||
      reader == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  const elf_backend_data* bed = elf_backend_of_vector(vec);
  if (bed->image_from_memory == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return bed->image_from_memory(template_handle, header_address, size, load_base, reader);
}

kam* kam_new_named_handle(const char* name, kam* template_handle) {
  if (!template_handle) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  kam* abfd = _kam_allocate_handle();
  if (!abfd) return nullptr;
  // Only the target is taken from the template; the new handle has its own name and memory. No
  // direction or stream is given here.
  abfd->target = template_handle->target;
  if (!kam_store_filename(abfd, name) || !kam_assign_format(abfd, kam_kind_object)) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

bool kam_switch_to_memory_writing(kam* abfd) {
  if (abfd->direction != kam_dir_none) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // The buffer comes from the heap, not from the handle's pool, so the written bytes survive when
  // the pool is dropped and can be read back.
  auto* buf = static_cast<kam_mem_buffer*>(kam_heap_alloc_zeroed(sizeof(kam_mem_buffer)));
  if (!buf) return false;
  abfd->stream = buf;
  abfd->file_flags |= KAM_FILE_IN_MEMORY;
  abfd->io_ops = &_kam_mem_io_ops;
  abfd->origin = 0;
  abfd->direction = kam_dir_write;
  abfd->position = 0;
  return true;
}

bool kam_switch_to_reading(kam* abfd) {
  // Only an in-memory output can be turned round. Its stream, I/O operations and in-memory flag
  // are kept, while everything describing the written object is cleared below and rebuilt from the
  // bytes.
  if (abfd->direction != kam_dir_write || !(abfd->file_flags & KAM_FILE_IN_MEMORY)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  const kam_format_vector* t = abfd->target;
  kam_slot::emit_format emit = t ? t->emit_format[abfd->kind] : nullptr;
  if (!emit) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // The output must be complete before the target releases the data it was made from. A failure in
  // either step returns before the fields below are reset.
  if (!emit(abfd)) return false;
  if (t->release_file && !t->release_file(abfd)) return false;
  abfd->cpu = &kam_cpu_unknown;
  abfd->position = 0;
  abfd->archive = nullptr;
  abfd->origin = 0;
  abfd->section_count = 0;
  abfd->section_list_changes++;
  abfd->sections = nullptr;
  abfd->out_symbols = nullptr;
  abfd->out_symbol_count = 0;
  abfd->private_data = nullptr;
  abfd->user_data = nullptr;
  abfd->size = 0;
  abfd->kind = kam_kind_unknown;
  abfd->direction = kam_dir_read;
  abfd->target_defaulted = 1;
  abfd->reopenable = 0;
  abfd->opened_once = 0;
  abfd->mtime_known = 0;
  abfd->output_begun = 0;
  kam_reset_section_list(abfd);
  // The outcome is not passed on: true means the handle now reads, not that its contents were
  // recognised as an object.
  kam_recognize_format(abfd, kam_kind_object);
  return true;
}

const char* kam_store_filename(kam* abfd, const char* name) {
  // These checks concern renaming only. With a stream open, the new name may not lead to the same
  // file, so reopening is disabled. If the cache has closed the file, the name is needed to get it
  // back, and the change is refused.
  if (abfd->filename) {
    if (abfd->stream) {
      abfd->reopenable = 0;
    } else if (abfd->file_flags & KAM_FILE_CACHE_CLOSED) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return nullptr;
    }
  }
  // Counts the terminator, so "a.o" takes 4 bytes. An earlier name is not freed singly; it stays
  // in the pool.
  size_t len = strlen(name) + 1;
  auto* copy = static_cast<char*>(kam_obj_alloc(abfd, len));
  if (!copy) return nullptr;
  memcpy(copy, name, len);
  abfd->filename = copy;
  return copy;
}

// ---------------------------------------------------------------------------
// Closing.

bool kam_finish_and_close(kam* abfd) {
  bool ok = true;
  if (kam_can_write(abfd)) {
    kam_slot::emit_format emit = abfd->target ? abfd->target->emit_format[abfd->kind] : nullptr;
    if (!emit) {
      kam_set_error(KAM_E_BAD_OPERATION);
      ok = false;
    } else {
      ok = emit(abfd);
    }
  }
  // The close stands first in the condition so that the handle is destroyed even when writing
  // failed.
  return kam_close_after_done(abfd) && ok;
}

bool kam_close_after_done(kam* abfd) {
  const kam_format_vector* t = abfd->target;
  bool ok = t && t->release_file ? t->release_file(abfd) : true;
  // Runs after the target's release and before the I/O is closed, since it needs the open stream.
  // It is skipped when the release failed.
  if (ok && abfd->direction == kam_dir_write &&
      (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)))
    ok = make_executable(abfd);
  if (abfd->io_ops && abfd->io_ops->close(abfd) != 0) ok = false;
  _kam_destroy_handle(abfd);
  return ok;
}

namespace {

// Gives back the mappings that ELF sections hold as their contents; they
// live outside the object memory.  Only a file that had some contents
// mapped has any to give back: the others' sections are not looked at.
void unmap_section_contents(kam* abfd) {
  if (!abfd->section_contents_mapped) return;
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_record* esd = elf_section_of(sec);
    if (!sec->section_state.contents_mapped || esd == nullptr ||
        elf_section_extra_of(esd).contents_addr == nullptr)
      continue;
    _kam_munmap_temporary(elf_section_extra_of(esd).contents_addr,
                          elf_section_extra_of(esd).contents_size);
    elf_section_extra* ex = elf_section_extra_if_made(esd);  // (it holds the mapping)
    ex->contents_addr = nullptr;
    ex->contents_size = 0;
    // Cleared with the mapping's address so that nothing refers to unmapped memory and a second
    // pass skips the section.
    sec->contents = nullptr;
    sec->section_state.contents_mapped = 0;
  }
}

// Gives back the contents that the headers of an output's debugging
// sections hold until the writer compresses them: a link that fails never
// gets that far.
void free_held_contents(kam* abfd) {
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_record* esd = elf_section_of(sec);
    // Only sections whose header name is still marked deferred hold such a buffer; other sections'
    // contents are left alone.
    if (esd == nullptr || esd->this_hdr.sh_name != ELF_NAME_DEFERRED) continue;
    free(esd->this_hdr.contents);
    esd->this_hdr.contents = nullptr;
  }
}

}  // namespace

void _kam_destroy_handle(kam* abfd) {
  // This must come first: the section list walked here lives in the pool that is destroyed below.
  if (abfd->memory && abfd->target && abfd->target->flavour == kam_flavour_elf) {
    unmap_section_contents(abfd);
    if (abfd->direction == kam_dir_write && elf_object_of(abfd) != nullptr)
      free_held_contents(abfd);
  }
  if (abfd->memory && abfd->target) {
    // The name lives in the handle's memory, which goes with the handle:
    // dropping the caches need not copy it out (as it does for a handle
    // that stays).
    abfd->filename = nullptr;
    if (abfd->target->drop_caches)
      abfd->target->drop_caches(abfd);
    else
      _kam_generic_drop_caches(abfd);
  }
  // The pool is gone if the caches were dropped, now or earlier. The name is then null or the heap
  // copy made by _kam_generic_drop_caches, and free accepts both. With the pool still present, the
  // name lies inside it and must not be freed separately.
  if (!abfd->memory) {
    free(const_cast<char*>(abfd->filename));
  } else {
    kam_hash_table_dispose(&abfd->section_table);
    chunk_pool_destroy(abfd->memory);
  }
  _kam_unmap_recorded(abfd);
  free(abfd->member_data);
  free(abfd);
}

bool _kam_generic_drop_caches(kam* abfd) {
  if (!abfd->memory) return true;
  char* name = nullptr;
  if (abfd->filename) {
    // The name lies in the pool about to be destroyed, so a heap copy is made first. If that
    // fails, nothing has been released and the handle is still intact.
    name = strdup(abfd->filename);
    if (!name) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
  }
  kam_hash_table_dispose(&abfd->section_table);
  chunk_pool_destroy(abfd->memory);
  abfd->filename = name;
  abfd->sections = nullptr;
  abfd->section_last = nullptr;
  abfd->section_count = 0;
  abfd->section_list_changes++;
  abfd->out_symbols = nullptr;
  abfd->private_data = nullptr;
  // A null pool marks the caches as dropped: a repeated call returns at once, and
  // _kam_obj_alloc_slow reports out of memory.
  abfd->memory = nullptr;
  return true;
}

// ---------------------------------------------------------------------------
// Per-file and heap memory.

void* _kam_obj_alloc_slow(kam* abfd, uint64_t size) {
  void* p = size >= too_big || !abfd->memory ? nullptr : chunk_pool_alloc(abfd->memory, size);
  if (!p) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  abfd->object_memory_total += size;
  return p;
}

void kam_obj_release(kam* abfd, void* block) { chunk_pool_release_to(abfd->memory, block); }

void* kam_heap_alloc(uint64_t size) {
  // A zero size becomes one byte, so a null result always means failure.
  void* p = size >= too_big ? nullptr : malloc(size ? size : 1);
  if (!p) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return p;
}

// On failure the old block is untouched and still the caller's; a null block makes this a plain
// allocation.
void* kam_heap_resize(void* block, uint64_t size) {
  if (size >= too_big) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (size == 0) size = 1;
  void* p = block ? realloc(block, size) : malloc(size);
  if (!p) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return p;
}

// The old block is gone whenever null is returned, so the result may be assigned straight over the
// old pointer. A size of 0 frees the block and returns null without recording an error.
void* kam_heap_resize_or_free(void* block, uint64_t size) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* p = kam_heap_resize(block, size);
  if (!p) free(block);
  return p;
}

void* kam_heap_alloc_zeroed(uint64_t size) {
  void* p = size >= too_big ? nullptr : calloc(size ? size : 1, 1);
  if (!p) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return p;
}

// ---------------------------------------------------------------------------
// Small queries and setters.

const char* kam_format_kind_name(unsigned kind) {
  static const char* const names[] = {"unknown", "object", "archive", "core"};
  // The table is indexed by kind, so its order must follow the kind values: 2 gives "archive",
  // while 4 and above give "invalid".
  return kind < 4 ? names[kind] : "invalid";
}

bool kam_assign_file_flags(kam* abfd, flagword flags) {
  if (abfd->kind != kam_kind_object) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  if (kam_can_read(abfd)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  abfd->file_flags = flags;
  // Any bit outside the target's allowed set is refused: with 0x3 allowed, flags 0x5 leave 0x4 and
  // the call fails.
  if (abfd->target && (flags & ~abfd->target->allowed_file_flags) != 0) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  return true;
}

bool kam_set_start_address(kam* abfd, kam_vma address) {
  abfd->start_address = address;
  return true;
}
