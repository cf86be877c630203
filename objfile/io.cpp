// Generic I/O entry points, the memory and caller-callback channels, and
// temporary buffers and mappings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "support/host.h"

namespace {

// Carries reads, writes, seeks and size queries on a handle to the channel that really holds its
// bytes. An archive member has no channel of its own here: calls climb to the outermost containing
// file, add up the origins, and use that file's position and last_io, so members of one archive
// share a single position. The work then goes through an io_ops table, two of which, for memory
// and for caller callbacks, are defined here. The later helpers map large ranges and read small
// ones, and they need the page size set first.
constexpr kam_size_type io_failed = static_cast<kam_size_type>(-1);
// Must be a power of two, because round_granule rounds with a mask.
constexpr uint64_t mem_granule = 128;

// These three stay zero until kam_init_pagesize fills them.
uint64_t page_size = 0;
uint64_t page_mask = 0;
uint64_t map_threshold = 0;

// Set once before main, as the library expects of its start-up.
struct page_size_init {
  page_size_init() { kam_init_pagesize(); }
} page_size_init_instance;

// A member of a thin archive is treated as a file of its own, so the climb to the containing file
// stops at it.
bool is_member_of_plain_archive(const kam* abfd) {
  return abfd->archive && !abfd->archive->thin_archive;
}

// The file whose channel serves ABFD, and the sum of the origins on the way.
kam* outermost(kam* abfd, uint64_t* origins) {
  uint64_t sum = 0;
  kam* o = abfd;
  // Archives can nest. A member at origin 100 of an archive that itself sits at origin 2000 in a
  // plain file gives 2100, and the last handle's own origin is added after the loop.
  while (is_member_of_plain_archive(o)) {
    sum += o->origin;
    o = o->archive;
  }
  *origins = sum + o->origin;
  return o;
}

// Callers must first check that member_data is set. The cast relies on the common head standing at
// the start of that data.
uint64_t member_size(const kam* abfd) {
  return reinterpret_cast<const kam_member_info_head*>(abfd->member_data)->parsed_size;
}

// Rounds up to the granule: 1 and 128 give 128, and 129 gives 256. A value close to the 64-bit
// limit wraps to a small one, which mem_grow checks for.
uint64_t round_granule(uint64_t n) { return (n + mem_granule - 1) & ~(mem_granule - 1); }

}  // namespace

// ---------------------------------------------------------------------------
// Generic entry points.

kam_size_type kam_read_bytes(void* buffer, kam_size_type count, kam* abfd) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  // A read inside a member stops at the member's end: with size 100, position 90 and count 20, ten
  // bytes are read. Starting at or past the end is an error, not an empty read. A member without
  // member_data is not limited.
  if (is_member_of_plain_archive(abfd) && abfd->member_data) {
    uint64_t size = member_size(abfd);
    if (o->position < origins || o->position - origins >= size) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return io_failed;
    }
    uint64_t rel = o->position - origins;
    if (count > size - rel) count = size - rel;
  }
  if (!o->io_ops) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return io_failed;
  }
  // A stream needs a seek between writing and reading. The must-seek state prevents
  // kam_set_position from skipping this move of zero bytes as redundant.
  if (o->last_io == kam_io_write) {
    o->last_io = kam_io_must_seek;
    if (kam_set_position(abfd, 0, SEEK_CUR) != 0) return io_failed;
  }
  o->last_io = kam_io_read;
  file_ptr n = o->io_ops->read(o, buffer, static_cast<file_ptr>(count));
  // On failure the recorded position stays as it was. A short read is passed on as a smaller
  // count.
  if (n == -1) return io_failed;
  o->position += n;
  return static_cast<kam_size_type>(n);
}

// Lends a pointer into the cache's view instead of copying, and leaves the position alone. The
// offset counts from the start of the member or file. Null only means that no view is available,
// and no error is set here, so the caller can fall back to an ordinary read.
const kam_byte* kam_peek_bytes(kam* abfd, uint64_t offset, kam_size_type count) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  if (o->io_ops != &_kam_cache_io_ops || o->last_io == kam_io_write) return nullptr;
  if (is_member_of_plain_archive(abfd) && abfd->member_data) {
    const uint64_t size = member_size(abfd);
    // Testing the offset first keeps the subtraction from wrapping.
    if (offset > size || count > size - offset) return nullptr;
  }
  uint64_t at;
  if (__builtin_add_overflow(origins, offset, &at)) return nullptr;
  return _kam_cache_view_bytes(o, at, count);
}

// On entry *size is the number of bytes wanted, and on success it is the number available. If 4096
// are wanted and the view holds 1000, it becomes 1000 and the view's start is returned.
const kam_byte* kam_peek_start(kam* abfd, uint64_t* size) {
  if (const kam_byte* all = kam_peek_bytes(abfd, 0, *size)) return all;
  // (Only a file of its own has a view of its start alone.)
  if (abfd->archive != nullptr || abfd->io_ops != &_kam_cache_io_ops ||
      abfd->last_io == kam_io_write)
    return nullptr;
  const uint64_t held = _kam_cache_view_size(abfd);
  // A view at least as large as the request should have satisfied the first call, so that refusal
  // stands.
  if (held == 0 || held >= *size) return nullptr;
  *size = held;
  return _kam_cache_view_bytes(abfd, 0, held);
}

kam_size_type kam_write_bytes(const void* buffer, kam_size_type count, kam* abfd) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  if (!o->io_ops) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return io_failed;
  }
  // The reverse of the switch in kam_read_bytes: the forced seek must come before the first write
  // after a read.
  if (o->last_io == kam_io_read) {
    o->last_io = kam_io_must_seek;
    if (kam_set_position(abfd, 0, SEEK_CUR) != 0) return io_failed;
  }
  o->last_io = kam_io_write;
  file_ptr n = o->io_ops->write(o, buffer, static_cast<file_ptr>(count));
  // A partial write still advances the position by what was written, and the short count is
  // returned with an error set. Callers must therefore compare the result with count, not just
  // test for -1.
  if (n != -1) o->position += n;
  if (n != static_cast<file_ptr>(count)) {
    // A channel that failed has left the system's reason in errno; a write
    // cut short without an error means the device is full.
    if (n != -1) errno = ENOSPC;
    kam_set_error(KAM_E_SYSCALL);
  }
  return static_cast<kam_size_type>(n);
}

namespace {

// The end of a direct write of COUNT bytes that wrote N (-1 on a system
// error) where the common case did not apply: the handle is where the write
// stopped, and a write cut short is an error.
[[gnu::noinline]] kam_size_type end_direct_write(kam* abfd, kam_size_type count, file_ptr n,
                                                 file_ptr offset) {
  abfd->last_io = kam_io_write;
  abfd->position = static_cast<uint64_t>(offset);
  if (n != -1) abfd->position += static_cast<uint64_t>(n);
  if (n != static_cast<file_ptr>(count)) {
    if (n != -1) errno = ENOSPC;
    kam_set_error(KAM_E_SYSCALL);
  }
  return static_cast<kam_size_type>(n);
}

// The general route for positioned writes. Nothing is written if the seek fails.
[[gnu::noinline]] kam_size_type seek_and_write(const void* buffer, kam_size_type count, kam* abfd,
                                               file_ptr offset) {
  if (kam_set_position(abfd, offset, SEEK_SET) != 0) return io_failed;
  return kam_write_bytes(buffer, count, abfd);
}

}  // namespace

kam_size_type kam_write_bytes_at(const void* buffer, kam_size_type count, kam* abfd,
                                 file_ptr offset) {
  // A file of its own (not a member) written through the cache, once its
  // bytes go straight to the descriptor: no seek to make.
  if (offset >= 0 && _kam_cache_writes_direct(abfd)) {
    const file_ptr n = _kam_cache_write_at(abfd, buffer, static_cast<file_ptr>(count),
                                           static_cast<uint64_t>(offset));
    if (n >= 0 && n == static_cast<file_ptr>(count)) {
      abfd->last_io = kam_io_write;
      abfd->position = static_cast<uint64_t>(offset) + static_cast<uint64_t>(n);
      return count;
    }
    // The value -2 means the cache did not make the direct write, so the seek route below takes
    // over. Other results, including -1 and short counts, are final and are not tried again.
    if (n != -2) return end_direct_write(abfd, count, n, offset);
  }
  return seek_and_write(buffer, count, abfd, offset);
}

// Turns a position within a member into one within the outermost file. Only SEEK_SET needs the
// origins added, since a relative move is the same in both. An unexpected whence raises a warning
// but does not stop the call.
int kam_set_position(kam* abfd, file_ptr offset, int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR) _kam_assert_warning(__FILE__, __LINE__);
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  file_ptr target = offset;
  // A position past what a file offset can hold (a damaged member's
  // header, say) cannot be reached: the seek fails as one past the end.
  if (whence == SEEK_SET &&
      (origins > static_cast<uint64_t>(INT64_MAX) ||
       __builtin_add_overflow(offset, static_cast<file_ptr>(origins), &target) || target < 0)) {
    kam_set_error(KAM_E_TRUNCATED);
    return -1;
  }
  // A move to the current position is skipped, unless a change between reading and writing demands
  // a real seek.
  if (o->last_io != kam_io_must_seek &&
      ((whence == SEEK_CUR && offset == 0) ||
       (whence == SEEK_SET && static_cast<uint64_t>(target) == o->position)))
    return 0;
  if (!o->io_ops) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  o->last_io = kam_io_seek;
  int r = o->io_ops->seek(o, target, whence);
  if (r != 0) {
    // Channels report an impossible target through EINVAL, which is turned into a truncation
    // error. Other reasons stay system errors.
    kam_set_error(errno == EINVAL ? KAM_E_TRUNCATED : KAM_E_SYSCALL);
    return r;
  }
  // The position is recorded here and not by the channel, so it changes only after the seek has
  // succeeded.
  if (whence == SEEK_SET)
    o->position = static_cast<uint64_t>(target);
  else
    o->position += target;
  return 0;
}

file_ptr kam_position(kam* abfd) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  if (!o->io_ops) return 0;
  // Takes the channel's own answer and corrects the recorded position with it. The result is
  // relative to the member's start.
  o->position = static_cast<uint64_t>(o->io_ops->tell(o));
  return static_cast<file_ptr>(o->position - origins);
}

int kam_flush(kam* abfd) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  return o->io_ops ? o->io_ops->flush(o) : 0;
}

int kam_file_stat(kam* abfd, struct stat* st) {
  uint64_t origins;
  // For a member this describes the containing file, so st_size is not the member's size.
  kam* o = outermost(abfd, &origins);
  if (!o->io_ops) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  int r = o->io_ops->stat(o, st);
  if (r < 0) kam_set_error(KAM_E_SYSCALL);
  return r;
}

int64_t kam_file_mtime(kam* abfd) {
  // A known time, whether set elsewhere or found by an earlier call, is returned without asking
  // the channel. A failure gives 0 and is not remembered, so the next call asks again.
  if (abfd->mtime_known) return abfd->mtime;
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  if (!o->io_ops) return 0;
  struct stat st;
  if (o->io_ops->stat(o, &st) < 0) {
    kam_set_error(KAM_E_SYSCALL);
    return 0;
  }
  abfd->mtime = st.st_mtime;
  abfd->mtime_known = 1;
  return abfd->mtime;
}

uint64_t kam_file_size(kam* abfd) {
  // In the size field, 0 means not asked yet and 1 records an empty or failed answer, which is
  // reported as 0. Writable handles are asked afresh each time, because their size can change.
  if (!kam_can_write(abfd) && abfd->size != 0) return abfd->size == 1 ? 0 : abfd->size;
  struct stat st;
  if (kam_file_stat(abfd, &st) < 0 || st.st_size <= 0) {
    abfd->size = 1;
    return 0;
  }
  abfd->size = static_cast<uint64_t>(st.st_size);
  return abfd->size;
}

// Gives an upper bound on what can be read, used to reject damaged sizes before memory is
// allocated. A result of 0 means unknown, and the callers below then skip their check.
uint64_t kam_readable_size(kam* abfd) {
  if (!(is_member_of_plain_archive(abfd) && abfd->member_data)) return kam_file_size(abfd);
  uint64_t size = member_size(abfd);
  const char* hdr = reinterpret_cast<const kam_member_info_head*>(abfd->member_data)->raw_header;
  // A member whose header ends in Z and a newline may be up to eight times the size of the
  // archive: 1000 bytes allow 8000. The test below saturates the limit where the shift would
  // overflow.
  unsigned shift = hdr && hdr[58] == 'Z' && hdr[59] == '\n' ? 3 : 0;
  uint64_t archive_size = kam_file_size(abfd->archive);
  if (archive_size > (UINT64_MAX >> shift))
    archive_size = UINT64_MAX;
  else
    archive_size <<= shift;
  return size < archive_size ? size : archive_size;
}

// Maps a range given relative to the member by adding the origins. Failure is the all-ones
// pointer, as with mmap, and not null.
void* _kam_map_with_origin(kam* abfd, void* hint, uint64_t length, int prot, int flags,
                           file_ptr offset, void** map_base, uint64_t* map_length) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  if (!o->io_ops) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return reinterpret_cast<void*>(-1);
  }
  file_ptr where;
  if (origins > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(offset, static_cast<file_ptr>(origins), &where) || where < 0) {
    kam_set_error(KAM_E_TRUNCATED);
    return reinterpret_cast<void*>(-1);
  }
  return o->io_ops->map(o, hint, length, prot, flags, where, map_base, map_length);
}

uint64_t kam_timestamp_now(uint64_t fallback) {
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  // The environment variable wins even over the caller's fallback. Base 0 also accepts hexadecimal
  // and octal text.
  if (epoch) return strtoull(epoch, nullptr, 0);
  if (fallback) return fallback;
  return static_cast<uint64_t>(time(nullptr));
}

FILE* _kam_open_stream(const char* name, const char* mode) {
  // "e" opens the descriptor close-on-exec at once (two calls fewer per
  // input); a C library that does not know it falls back to fcntl.
  char with_e[8];
  const size_t n = strlen(mode);
  // The copy needs room for the added letter and the terminator, so modes of up to six characters
  // qualify.
  if (n + 2 <= sizeof with_e && strchr(mode, 'e') == nullptr) {
    memcpy(with_e, mode, n);
    with_e[n] = 'e';
    with_e[n + 1] = '\0';
    FILE* f = fopen(name, with_e);
    // Only EINVAL suggests that the mode was refused. Other failures, such as a missing file, are
    // returned without a second attempt.
    if (f != nullptr || errno != EINVAL) return f;
  }
  FILE* f = fopen(name, mode);
  if (f) {
    int fd = fileno(f);
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return f;
}

file_ptr _kam_stream_tell(FILE* f) { return ftello(f); }
int _kam_stream_seek(FILE* f, file_ptr offset, int whence) { return fseeko(f, offset, whence); }

// ---------------------------------------------------------------------------
// The memory channel.

namespace {

kam_mem_buffer* mem_of(kam* abfd) { return static_cast<kam_mem_buffer*>(abfd->stream); }

// Grows BUF to NEW_SIZE bytes; new bytes up to the capacity are zero.
bool mem_grow(kam_mem_buffer* buf, uint64_t new_size) {
  // The capacity is not stored but worked out from the size, so the data block must always be as
  // large as the rounded size. Growing from 100 to 120 stays within 128 bytes, while growing to
  // 130 reallocates to 256.
  uint64_t old_cap = round_granule(buf->size);
  uint64_t new_cap = round_granule(new_size);
  if (new_cap < new_size) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (new_cap > old_cap || !buf->data) {
    // On failure the old block is gone too, so both the pointer and the size are cleared to keep
    // the buffer consistent.
    auto* data = static_cast<kam_byte*>(kam_heap_resize_or_free(buf->data, new_cap));
    buf->data = data;
    if (!data) {
      buf->size = 0;
      return false;
    }
    memset(data + buf->size, 0, new_cap - buf->size);
  }
  buf->size = new_size;
  return true;
}

// Copies what is available and sets a truncation error when that is less than asked, but still
// returns the shorter count. The position is advanced by kam_read_bytes, not here.
file_ptr mem_read(kam* abfd, void* buffer, file_ptr count) {
  kam_mem_buffer* buf = mem_of(abfd);
  uint64_t pos = abfd->position;
  uint64_t want = static_cast<uint64_t>(count);
  if (pos >= buf->size || want > buf->size - pos) {
    kam_set_error(KAM_E_TRUNCATED);
    want = pos < buf->size ? buf->size - pos : 0;
  }
  if (want) memcpy(buffer, buf->data + pos, want);
  return static_cast<file_ptr>(want);
}

file_ptr mem_write(kam* abfd, const void* buffer, file_ptr count) {
  kam_mem_buffer* buf = mem_of(abfd);
  uint64_t pos = abfd->position;
  uint64_t n = static_cast<uint64_t>(count);
  // Catches an end position that wraps past 64 bits, which would otherwise look like a write
  // inside the buffer.
  if (pos + n < pos) {
    kam_set_error(KAM_E_TOO_BIG);
    return -1;
  }
  // Returning 0 when growth fails makes kam_write_bytes treat it as a write cut short and report
  // an error.
  if (pos + n > buf->size && !mem_grow(buf, pos + n)) return 0;
  if (n) memcpy(buf->data + pos, buffer, n);
  return count;
}

file_ptr mem_tell(kam* abfd) { return static_cast<file_ptr>(abfd->position); }

// Checks the target and makes room for it, while kam_set_position records the new position on
// success. On a writable handle, seeking past the end enlarges the buffer at once with zero bytes.
// On a read-only one it fails and leaves the position at the end.
int mem_seek(kam* abfd, file_ptr offset, int whence) {
  kam_mem_buffer* buf = mem_of(abfd);
  file_ptr target = whence == SEEK_SET ? offset : static_cast<file_ptr>(abfd->position) + offset;
  if (target < 0) {
    abfd->position = 0;
    // kam_set_position reads errno after a failed seek, so it has to be set even though no system
    // call was made.
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(target) > buf->size) {
    if (!kam_can_write(abfd)) {
      abfd->position = buf->size;
      errno = EINVAL;
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
    if (!mem_grow(buf, static_cast<uint64_t>(target))) {
      errno = EINVAL;
      return -1;
    }
  }
  return 0;
}

// The channel owns both the buffer structure and its bytes. Clearing the stream means a second
// close finds nothing to free.
int mem_close(kam* abfd) {
  kam_mem_buffer* buf = mem_of(abfd);
  if (buf) {
    free(buf->data);
    free(buf);
  }
  abfd->stream = nullptr;
  return 0;
}

int mem_flush(kam*) { return 0; }

int mem_stat(kam* abfd, struct stat* st) {
  // Only the size is filled in, so a modification time taken from a memory handle is 0.
  memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(mem_of(abfd)->size);
  return 0;
}

// Answers as a failed mapping does, which makes the map-or-read helpers below turn to ordinary
// reads.
void* no_map(kam*, void*, uint64_t, int, int, file_ptr, void**, uint64_t*) {
  return reinterpret_cast<void*>(-1);
}

// ---------------------------------------------------------------------------
// The caller-callback channel.

kam_callback_stream* cb_of(kam* abfd) { return static_cast<kam_callback_stream*>(abfd->stream); }

// The channel keeps its own position and passes it to the callback explicitly. It moves only when
// the callback reports success, alongside the position that kam_read_bytes keeps in the handle.
file_ptr cb_read(kam* abfd, void* buffer, file_ptr count) {
  kam_callback_stream* s = cb_of(abfd);
  file_ptr n = s->pread_fn(abfd, s->stream, buffer, count, static_cast<file_ptr>(s->position));
  if (n >= 0) s->position += n;
  return n;
}

// Callback streams cannot be written, so each attempt fails.
file_ptr cb_write(kam*, const void*, file_ptr) { return -1; }

file_ptr cb_tell(kam* abfd) { return static_cast<file_ptr>(cb_of(abfd)->position); }

// Does no range check: a position past the end is accepted here and shows up only in a later read.
int cb_seek(kam* abfd, file_ptr offset, int whence) {
  kam_callback_stream* s = cb_of(abfd);
  if (whence == SEEK_SET)
    s->position = static_cast<uint64_t>(offset);
  else if (whence == SEEK_CUR)
    s->position += offset;
  else
    return -1;
  return 0;
}

int cb_close(kam* abfd) {
  kam_callback_stream* s = cb_of(abfd);
  int r = 0;
  // The close callback is optional. Its result is passed on, and the stream is cleared even if it
  // reports failure.
  if (s && s->close_fn) r = s->close_fn(abfd, s->stream);
  abfd->stream = nullptr;
  return r;
}

int cb_flush(kam*) { return 0; }

int cb_stat(kam* abfd, struct stat* st) {
  memset(st, 0, sizeof *st);
  kam_callback_stream* s = cb_of(abfd);
  // Without a stat callback the call succeeds with a zeroed structure, so kam_file_size reports 0,
  // meaning unknown.
  return s->stat_fn ? s->stat_fn(abfd, s->stream, st) : 0;
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of kam_io_ops: read,
// write, tell, seek, close, flush, stat, map.
const kam_io_ops _kam_mem_io_ops = {mem_read, mem_write, mem_tell,  mem_seek,
                                    mem_close, mem_flush, mem_stat, no_map};
const kam_io_ops _kam_callback_io_ops = {cb_read,  cb_write, cb_tell, cb_seek,
                                         cb_close, cb_flush, cb_stat, no_map};

// ---------------------------------------------------------------------------
// Page size, temporary buffers and mappings.

void kam_init_pagesize() {
  page_size = host_page_size();
  if (page_size == 0) KAM_ABORT();
  page_mask = page_size - 1;
  // Ranges of at least four pages are worth mapping. With 4096-byte pages the limit is 16384
  // bytes.
  map_threshold = 4 * page_size;
}

uint64_t _kam_page_size() { return page_size; }
uint64_t _kam_map_threshold() { return map_threshold; }

// Maps the next length bytes from the current position without moving it. There are two kinds of
// failure: null, with an error set, when the range does not lie within the file, and the all-ones
// pointer when the mapping itself fails.
void* _kam_map_region_checked(kam* abfd, uint64_t length, void** base, uint64_t* map_length) {
  uint64_t origins;
  kam* o = outermost(abfd, &origins);
  uint64_t size = kam_file_size(o);
  // The first test guards the subtraction in the second: with size 100 and position 120, the
  // difference would wrap to a huge value.
  if (size < o->position || size - o->position < length || o->position < origins) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  // The origins are taken off here because _kam_map_with_origin adds them again.
  return _kam_map_with_origin(abfd, nullptr, length, host_prot_read_write(), host_map_private(),
                              static_cast<file_ptr>(o->position - origins), base, map_length);
}

namespace {

// Null is not covered, so callers test for it separately and first.
bool is_map_failure(void* p) { return p == reinterpret_cast<void*>(-1); }

// Reads LENGTH bytes into a new heap block; NULL on failure.
void* read_heap_block(kam* abfd, uint64_t length) {
  void* block = kam_heap_alloc(length);
  if (!block) return nullptr;
  if (kam_read_bytes(block, length, abfd) != length) {
    free(block);
    return nullptr;
  }
  return block;
}

}  // namespace

// Returns the next length bytes, either mapped or in a heap block. The values in *base and
// *map_length are what _kam_munmap_temporary needs later, and a length of 0 marks a heap block.
void* _kam_map_or_read_temporary(kam* abfd, uint64_t length, void** base,
                                 uint64_t* map_length) {
  if (length >= map_threshold) {
    void* data = _kam_map_region_checked(abfd, length, base, map_length);
    if (!data) return nullptr;
    if (!is_map_failure(data)) {
      // Mapping does not move the position, so it is advanced by hand to leave the handle where a
      // read would have left it.
      kam_set_position(abfd, static_cast<file_ptr>(length), SEEK_CUR);
      return data;
    }
    // The channel cannot map (memory or callbacks): read instead.
  } else {
    uint64_t readable = kam_readable_size(abfd);
    if (readable != 0 && readable < length) {
      kam_set_error(KAM_E_TRUNCATED);
      return nullptr;
    }
  }
  void* block = read_heap_block(abfd, length);
  *base = block;
  *map_length = 0;
  return block;
}

// Takes the base and length handed out by the helpers, not the data pointer. A null block, as left
// by a failed read or a caller's own buffer, is ignored.
void _kam_munmap_temporary(void* block, uint64_t length) {
  if (!block) return;
  if (length == 0) {
    free(block);
    return;
  }
  if (host_unmap(block, length) != 0) _kam_internal_abort(__FILE__, __LINE__, nullptr);
}

bool _kam_mmap_read_temporary(void** buffer, uint64_t length, void** mapping,
                              uint64_t* map_length, kam* abfd, bool final) {
  // Mapping is tried for large requests when final is set, or when the caller gave no buffer and
  // the handle is not a plugin dummy.
  bool try_map = length >= map_threshold &&
                 (final || (!*buffer && !(abfd->file_flags & KAM_FILE_PLUGIN_DUMMY)));
  if (try_map) {
    void* base;
    uint64_t len;
    void* data = _kam_map_region_checked(abfd, length, &base, &len);
    // A file too short for the request fails here rather than being read.
    if (!data) return false;
    if (!is_map_failure(data)) {
      // With final set, *buffer may have pointed to the caller's own memory and is now replaced,
      // so the caller must keep another pointer to that memory if it has to free it.
      kam_set_position(abfd, static_cast<file_ptr>(length), SEEK_CUR);
      *buffer = data;
      *mapping = base;
      *map_length = len;
      return true;
    }
  }
  // The bytes go into the caller's buffer. The null mapping tells _kam_munmap_temporary to do
  // nothing, so ownership stays with the caller.
  if (*buffer) {
    *mapping = nullptr;
    *map_length = 0;
    return kam_read_bytes(*buffer, length, abfd) == length;
  }
  void* block = read_heap_block(abfd, length);
  *buffer = block;
  *mapping = block;
  *map_length = 0;
  return block != nullptr;
}

// Allocates size bytes in the handle's storage and fills the first count of them. The rest is not
// set here, so a caller that wants a terminator must write it.
kam_byte* _kam_obj_read(kam* abfd, uint64_t size, uint64_t count) {
  if (count > size) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  uint64_t readable = kam_readable_size(abfd);
  // Checked before allocating, so a damaged count cannot trigger a huge allocation.
  if (readable != 0 && readable < count) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  auto* block = static_cast<kam_byte*>(kam_obj_alloc(abfd, size));
  if (!block) return nullptr;
  if (kam_read_bytes(block, count, abfd) != count) {
    kam_obj_release(abfd, block);
    return nullptr;
  }
  return block;
}

namespace {

// One recorded mapping, in the form host_unmap needs to undo it.
struct mapping_pair {
  void* address;
  uint64_t length;
};

// One system page: this header, then CAPACITY pairs.
struct mapping_page {
  mapping_page* next;
  uint32_t capacity;
  uint32_t count;
};
// pairs_of places the array straight after the header, and the capacity formula divides by 16, so
// both depend on these sizes.
static_assert(sizeof(mapping_page) == 16 && sizeof(mapping_pair) == 16);

mapping_pair* pairs_of(mapping_page* page) { return reinterpret_cast<mapping_pair*>(page + 1); }

bool record_mapping(kam* abfd, void* base, uint64_t length) {
  auto* page = static_cast<mapping_page*>(abfd->mappings);
  // New pages go to the front of the list, so only the first page can have free room and only it
  // is checked.
  if (!page || page->count == page->capacity) {
    auto* fresh = static_cast<mapping_page*>(host_map_anonymous(page_size));
    if (!fresh) return false;
    fresh->next = page;
    // One 16-byte slot goes to the header: a 4096-byte page holds 4096 / 16 - 1 = 255 pairs.
    fresh->capacity = static_cast<uint32_t>(page_size / 16 - 1);
    fresh->count = 0;
    abfd->mappings = fresh;
    page = fresh;
  }
  pairs_of(page)[page->count++] = {base, length};
  return true;
}

}  // namespace

// Returns the next size bytes in memory that belongs to the handle, either its own storage or a
// recorded mapping, so the caller must not free the result.
kam_byte* _kam_map_or_alloc_read(kam* abfd, uint64_t size) {
  if (size < map_threshold) return _kam_obj_read(abfd, size, size);
  void* base;
  uint64_t len;
  void* data = _kam_map_region_checked(abfd, size, &base, &len);
  if (!data) return nullptr;
  if (is_map_failure(data)) return _kam_obj_read(abfd, size, size);
  if (!record_mapping(abfd, base, len)) {
    // An unrecorded mapping would never be released by _kam_unmap_recorded, so it is undone at
    // once.
    host_unmap(base, len);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  kam_set_position(abfd, static_cast<file_ptr>(size), SEEK_CUR);
  return static_cast<kam_byte*>(data);
}

// Releases the recorded mappings and the pages that list them. Mapped pointers given out by
// _kam_map_or_alloc_read are invalid afterwards.
void _kam_unmap_recorded(kam* abfd) {
  auto* page = static_cast<mapping_page*>(abfd->mappings);
  while (page) {
    // The link lives in the page that is about to be unmapped, so it must be read first.
    mapping_page* next = page->next;
    mapping_pair* pairs = pairs_of(page);
    for (uint32_t i = 0; i < page->count; ++i) host_unmap(pairs[i].address, pairs[i].length);
    host_unmap(page, page_size);
    page = next;
  }
  // With the list cleared, a repeated call finds nothing to unmap.
  abfd->mappings = nullptr;
}
