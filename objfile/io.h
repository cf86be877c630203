// File I/O of the object-file library: the I/O operations record with its
// three channels (cached stdio streams, growable memory buffers, caller
// callbacks), the generic entry points that handle archive-member origins,
// the open-file cache, and temporary buffers and mappings for large reads.
#pragma once

#include <sys/stat.h>

#include "objfile/kam.h"

struct kam_io_ops {
  file_ptr (*read)(kam* abfd, void* buffer, file_ptr count);
  file_ptr (*write)(kam* abfd, const void* buffer, file_ptr count);
  file_ptr (*tell)(kam* abfd);
  int (*seek)(kam* abfd, file_ptr offset, int whence);
  int (*close)(kam* abfd);
  int (*flush)(kam* abfd);
  int (*stat)(kam* abfd, struct stat* st);
  // Returns the address of the byte at OFFSET, or (void*)-1.
  void* (*map)(kam* abfd, void* hint, uint64_t length, int prot, int flags, file_ptr offset,
               void** map_base, uint64_t* map_length);
};

// An in-memory file: SIZE valid bytes in DATA, whose capacity is SIZE
// rounded up to a multiple of 128.
struct kam_mem_buffer {
  uint64_t size;
  kam_byte* data;
};

// Archive reading's per-member record begins with these two fields.
struct kam_member_info_head {
  const char* raw_header;  // the member's 60-byte header
  uint64_t parsed_size;    // the member's size in bytes
};

// The caller-callback channel's record.
using kam_callback_open = void* (*)(kam* abfd, void* open_arg);
using kam_callback_pread = file_ptr (*)(kam* abfd, void* stream, void* buffer, file_ptr count,
                                        file_ptr offset);
using kam_callback_close = int (*)(kam* abfd, void* stream);
using kam_callback_stat = int (*)(kam* abfd, void* stream, struct stat* st);

struct kam_callback_stream {
  void* stream;
  kam_callback_pread pread_fn;
  kam_callback_close close_fn;
  kam_callback_stat stat_fn;
  uint64_t position;
};

extern const kam_io_ops _kam_cache_io_ops;
extern const kam_io_ops _kam_mem_io_ops;
extern const kam_io_ops _kam_callback_io_ops;

// Whether ABFD's writes go through the file cache straight to its
// descriptor at the offsets asked, with no seek to make: a file of its own
// (not a member of a plain archive) the cache marked direct.
inline bool _kam_cache_writes_direct(const kam* abfd) {
  return abfd->cache_direct && abfd->io_ops == &_kam_cache_io_ops && abfd->origin == 0 &&
         (abfd->archive == nullptr || abfd->archive->thin_archive);
}

// Generic entry points.
// Both return the count transferred, or (kam_size_type)-1.
kam_size_type kam_read_bytes(void* buffer, kam_size_type count, kam* abfd);
kam_size_type kam_write_bytes(const void* buffer, kam_size_type count, kam* abfd);
// Writes COUNT bytes at OFFSET of ABFD and leaves the position after them:
// kam_set_position then kam_write_bytes, in one step for a file being
// written straight to its descriptor.
kam_size_type kam_write_bytes_at(const void* buffer, kam_size_type count, kam* abfd,
                                 file_ptr offset);
int kam_set_position(kam* abfd, file_ptr offset, int whence);
file_ptr kam_position(kam* abfd);
int kam_flush(kam* abfd);
int kam_file_stat(kam* abfd, struct stat* st);
int64_t kam_file_mtime(kam* abfd);
uint64_t kam_file_size(kam* abfd);
uint64_t kam_readable_size(kam* abfd);
// The COUNT bytes at OFFSET of ABFD (from its start, a member's included)
// in place, where its file is read through a whole-file view: NULL when it
// is not, or when they lie beyond the file or the member (read them then).
// Valid until the view is let go; the position is not moved.
const kam_byte* kam_peek_bytes(kam* abfd, uint64_t offset, kam_size_type count);
// The first *SIZE bytes of ABFD in place, as kam_peek_bytes gives them, or
// where the view of a file of its own holds only its start, the bytes it
// holds (*SIZE cut to their count); NULL when there are none.
const kam_byte* kam_peek_start(kam* abfd, uint64_t* size);
void* _kam_map_with_origin(kam* abfd, void* hint, uint64_t length, int prot, int flags,
                           file_ptr offset, void** map_base, uint64_t* map_length);
uint64_t kam_timestamp_now(uint64_t fallback);

FILE* _kam_open_stream(const char* name, const char* mode);
file_ptr _kam_stream_tell(FILE* f);
int _kam_stream_seek(FILE* f, file_ptr offset, int whence);

// The open-file cache.
enum : int {
  KAM_CACHE_NO_REOPEN = 1,
  KAM_CACHE_NO_SEEK = 2,
  KAM_CACHE_NO_SEEK_ERROR = 4,
};
bool _kam_cache_add(kam* abfd);
FILE* kam_cache_open_file(kam* abfd);
FILE* kam_cache_lookup_worker(kam* abfd, int flags);
bool kam_cache_close_file(kam* abfd);
bool kam_cache_close_every_file();
bool kam_cache_pin_file(kam* abfd, bool pin, bool* was_pinned);
unsigned kam_cache_open_count();
// Tells that the whole-file view of ABFD (a file of its own, not an archive
// member) has been read for the last time in a while: the view is let go
// when the views held exceed their budget (8 MiB), else it stays for the
// next pass.  Later reads work either way.
void kam_cache_release_view(kam* abfd);
// Lets go of the view of ABFD at once: its last pass is over.
void kam_cache_drop_view(kam* abfd);
// Makes a view again of a file whose view was let go, for a pass that
// reads most of it (reads in between go to the file itself): the file is
// read whole into a heap block that the next such view reuses once this
// one is let go (released or dropped), rather than mapped and unmapped.
void kam_cache_map_view(kam* abfd);
// The same for a pass that reads little past the first LIMIT bytes of the
// file: only they are read into the block, and reads past them go to the
// file itself.
void kam_cache_map_view_prefix(kam* abfd, uint64_t limit);
// The bytes [AT, AT + COUNT) of the view of ABFD (a file read through the
// cache), or NULL where it has none or they lie past its end.
const kam_byte* _kam_cache_view_bytes(const kam* abfd, uint64_t at, uint64_t count);
// The count of bytes the view of ABFD holds from the file's start (0: none).
uint64_t _kam_cache_view_size(const kam* abfd);
// Writes COUNT bytes at AT of ABFD when it is a file written straight to
// its descriptor (the handle's position is the caller's to move): the
// count written or -1 (with the error set); -2 when ABFD is not such a file.
file_ptr _kam_cache_write_at(kam* abfd, const void* buffer, file_ptr count, uint64_t at);
// Puts COUNT bytes at AT of ABFD into the gathered run they extend, as
// kam_write_bytes_at would (the handle's position then past them); false,
// with nothing done, where the write takes more than that (a run to begin,
// a large write, a file not written straight to its descriptor).
bool _kam_cache_extend_write(kam* abfd, const void* buffer, uint64_t count, uint64_t at);
// As _kam_cache_extend_write, for a write at AT that follows an earlier one
// that ended at FROM, by at most kam_cache_bridged_gap bytes, when that one
// is still in a gathered run: the gap goes into the run as zeros.  Only for
// a caller that knows nothing is or will be written between FROM and AT
// (the file holds zeros there).
constexpr uint64_t kam_cache_bridged_gap = 64;
bool _kam_cache_extend_write_past(kam* abfd, const void* buffer, uint64_t count, uint64_t from,
                                  uint64_t at);
// The stream limit (computed from the open-file limit on first use).
unsigned kam_cache_limit();
// Tests only: forget the computed limit (the next use recomputes it) and
// put the views' budget back.
void _kam_cache_reset_limit_for_tests();
// Tests only: the bytes of views kept when their readers let them go.
void _kam_cache_set_view_budget_for_tests(uint64_t bytes);

// Page size, temporary buffers and mappings.
void kam_init_pagesize();
uint64_t _kam_page_size();
uint64_t _kam_map_threshold();
// LENGTH bytes at the current position, mapped or read into a heap block;
// NULL on failure.  Release with _kam_munmap_temporary (BASE, MAP_LENGTH).
void* _kam_map_or_read_temporary(kam* abfd, uint64_t length, void** base, uint64_t* map_length);
// Maps LENGTH bytes at the current position: the address of the first byte,
// NULL when the file is too short (KAM_E_TRUNCATED), or (void*)-1 when the
// channel cannot map.
void* _kam_map_region_checked(kam* abfd, uint64_t length, void** base, uint64_t* map_length);
void _kam_munmap_temporary(void* block, uint64_t length);
// LENGTH bytes at the current position into *BUFFER (the caller's, or a new
// heap block, or a mapping).  *MAPPING and *MAP_LENGTH receive what to hand
// to _kam_munmap_temporary (the heap block and 0, or the mapping).  True when
// every byte was read.
bool _kam_mmap_read_temporary(void** buffer, uint64_t length, void** mapping,
                              uint64_t* map_length, kam* abfd, bool final);
kam_byte* _kam_obj_read(kam* abfd, uint64_t size, uint64_t count);
kam_byte* _kam_map_or_alloc_read(kam* abfd, uint64_t size);
// Unmaps every mapping recorded for ABFD by _kam_map_or_alloc_read.
void _kam_unmap_recorded(kam* abfd);
