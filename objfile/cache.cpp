// The open-file cache: keeps the number of stdio streams that the library
// holds open below a limit derived from the process's open-file limit, and
// reopens a closed file by name when it is next needed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

constexpr uint64_t max_read_piece = 0x800000;

kam* ring_head = nullptr;  // most recently used open file
unsigned open_count = 0;
unsigned stream_limit = 0;  // 0 until first needed

struct lock_scope {
  bool ok;
  lock_scope() : ok(_kam_enter_lock()) {}
  ~lock_scope() {
    if (ok) _kam_leave_lock();
  }
};

unsigned compute_limit() {
  uint64_t soft = 0;
  uint64_t value;
  if (host_get_nofile_limit(&soft, nullptr) && soft != UINT64_MAX) {
    value = soft;
  } else {
    long m = host_open_max();
    value = m > 0 ? static_cast<uint64_t>(m) : 0;
  }
  uint64_t limit = value / 8;
  if (limit < 11) return 10;
  return limit > 0x7fffffff ? 0x7fffffff : static_cast<unsigned>(limit);
}

void ring_insert(kam* abfd) {
  if (!ring_head) {
    abfd->lru_next = abfd->lru_prev = abfd;
  } else {
    abfd->lru_next = ring_head;
    abfd->lru_prev = ring_head->lru_prev;
    ring_head->lru_prev->lru_next = abfd;
    ring_head->lru_prev = abfd;
  }
  ring_head = abfd;
}

void ring_remove(kam* abfd) {
  abfd->lru_next->lru_prev = abfd->lru_prev;
  abfd->lru_prev->lru_next = abfd->lru_next;
  if (ring_head == abfd) ring_head = abfd->lru_next == abfd ? nullptr : abfd->lru_next;
  abfd->lru_next = abfd->lru_prev = nullptr;
}

FILE* stream_of(kam* abfd) { return static_cast<FILE*>(abfd->stream); }

// Files opened only for reading (up to 1 GiB: a mapping costs address space
// only, its pages are read as they are used) are mapped whole at their first
// read: later reads copy from that view and seeks only move the handle's
// position, so that the many small reads of an object cost no system calls,
// and the bytes are neither copied nor held twice.  Where the file cannot be mapped it is read
// into a heap block instead.
constexpr uint64_t max_view_size = uint64_t{1} << 30;

// A view hangs off its handle (`read_view`): a pass that hops from input to
// input finds it without a lookup.
struct read_view {
  char* base;
  uint64_t size;
  struct stat st;
  bool mapped;  // base is a mapping of the file, else a heap block
  bool lent;    // the heap block is the spare block (not counted in view_bytes)
  uint64_t room;  // the spare block's size, when lent
  // Whether st holds the file's status: a view made again takes its size
  // from the handle, which the first one measured, without asking again.
  bool st_known;
  // A view made again may hold only the start of the file (what its pass
  // reads): reads past its end go to the file.
  bool partial;
};

// A view made again for one more pass over a file whose first view was let
// go (kam_cache_map_view) is read into a heap block rather than mapped: the
// block is kept for the next such view when this one goes, so that a pass
// over many files neither maps nor unmaps (each unmapping flushes the
// address translations of every processor the process ran on) and keeps
// no more than one file's pages.
char* spare_block = nullptr;
uint64_t spare_size = 0;
// Bytes held by the views.  A view that its reader lets go of stays
// while they are within the budget: a link reads most inputs again (to
// merge their strings, to edit and to write them), and reading a file
// anew costs more than keeping it.  The budget is kept small all the same:
// the views kept are those of the last inputs, held from the scan of the
// relocations (when the link's records and the views of the inputs not
// yet scanned peak together: 231 MB on a 2,002-object link of 79 MB) to
// the final pass.  Keeping the first views instead, let go of sooner in
// the final pass, would hold them through that scan too: a peak 4 MB
// higher.  Beyond the budget the views are made again (read into the
// spare block) by the passes that read them.
uint64_t view_bytes = 0;
constexpr uint64_t default_view_budget = uint64_t{8} << 20;
uint64_t view_budget = default_view_budget;
// A handle marked stale (`cache_stale`) was read through a view that has
// since been let go: the handle's position is the true one, its stream's is
// not.  The stream is put there at its next use.
//
// A regular file being written is marked direct (`cache_direct`): its bytes
// go to the descriptor at the handle's position (one system call per
// write, none per seek) and its stream's buffer and position are not used.
// The mark lasts while the stream is open.
bool is_direct(const kam* abfd) { return abfd->cache_direct != 0; }

// Small writes to a direct file that follow each other are gathered here
// and written in one piece: when a run is full or its slot is wanted for
// another run, when a write overlaps it, and before the file is read,
// measured, flushed or closed.  A link writes its output sections' pieces
// input by input, so several runs (code, TOC, data, and with debugging
// information one for each .debug section) grow side by side: each has a
// slot of its own, and 16 slots hold them all (with 4, a -g link of 2,000
// units made 20,147 writes rather than 664).  Runs never overlap, so the
// order they go out in does not matter.  Writes from 4 KiB on go to the
// file at once, as a stdio stream would send them.
constexpr uint64_t gather_size = uint64_t{64} << 10;
constexpr uint64_t gather_limit = uint64_t{4} << 10;
constexpr uint32_t gather_slots = 16;
struct gathered_writes {
  kam* owner = nullptr;
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t used = 0;  // when the run was last written to (for reuse)
  // Where the next run of the same file started when this one or that one
  // began (all ones: none after it): the run grows up to here without a
  // look at the others.
  uint64_t limit = 0;
  char* bytes = nullptr;
};
gathered_writes gathered[gather_slots];
uint64_t gather_clock = 0;
// The run the last gathered write went to: the next write mostly extends it.
gathered_writes* last_gathered = nullptr;

// Writes WANT bytes at AT: 0 when all went, -1 on a system error (errno
// says which), 1 when the file took fewer without one (*DONE counts them).
int write_at(int fd, const char* in, uint64_t want, uint64_t at, uint64_t* done) {
  uint64_t total = 0;
  while (total < want) {
    const ssize_t n = pwrite(fd, in + total, want - total, static_cast<off_t>(at + total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *done = total;
      kam_set_error(KAM_E_SYSCALL);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  *done = total;
  if (total < want) {
    errno = ENOSPC;
    kam_set_error(KAM_E_SYSCALL);
    return 1;
  }
  return 0;
}

// Writes out one gathered run.
bool flush_slot(gathered_writes& g) {
  if (g.owner == nullptr || g.size == 0) {
    g.owner = nullptr;
    g.size = 0;
    return true;
  }
  kam* owner = g.owner;
  const uint64_t size = g.size;
  g.size = 0;
  g.owner = nullptr;
  uint64_t done;
  return write_at(fileno(static_cast<FILE*>(owner->stream)), g.bytes, size, g.start, &done) ==
         0;
}

// Writes out what is gathered for ABFD (any file when NULL).
bool flush_gathered(const kam* abfd) {
  bool ok = true;
  for (gathered_writes& g : gathered)
    if (g.owner != nullptr && (abfd == nullptr || g.owner == abfd)) ok = flush_slot(g) && ok;
  return ok;
}

// Writes out the runs of ABFD that [AT, AT + SIZE) overlaps, except SKIP.
bool flush_overlapping(const kam* abfd, uint64_t at, uint64_t size,
                       const gathered_writes* skip) {
  bool ok = true;
  for (gathered_writes& g : gathered)
    if (&g != skip && g.owner == abfd && g.size != 0 && at < g.start + g.size &&
        g.start < at + size)
      ok = flush_slot(g) && ok;
  return ok;
}

bool make_direct(kam* abfd, FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || fflush(f) != 0) return false;
  abfd->cache_direct = 1;
  return true;
}

bool is_stale(const kam* abfd) { return abfd->cache_stale != 0; }

bool take_stale(kam* abfd) {
  const bool was = abfd->cache_stale != 0;
  abfd->cache_stale = 0;
  return was;
}

const read_view* view_of(const kam* abfd) { return static_cast<const read_view*>(abfd->read_view); }

char* read_whole(int fd, uint64_t size) {
  char* base = static_cast<char*>(malloc(size));
  if (base == nullptr) return nullptr;
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, base + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      free(base);
      return nullptr;
    }
    done += static_cast<uint64_t>(n);
  }
  return base;
}

// Mappings let go of are unmapped a run at a time: every unmap costs a
// flush of the address translations (dear under a hypervisor), and inputs
// are let go of in the order they were mapped, which the system lays out
// side by side.  A released view that touches the pending run joins it;
// any other, or a run past its bound, sends the run to the system first.
// Closing a handle empties the run, so no closed file stays mapped.
struct unmap_run {
  char* low = nullptr;
  char* high = nullptr;
};
unmap_run pending_unmap;
constexpr uint64_t max_pending_unmap = uint64_t{2} << 20;

void flush_pending_unmap() {
  if (pending_unmap.low != pending_unmap.high)
    host_unmap(pending_unmap.low, static_cast<uint64_t>(pending_unmap.high - pending_unmap.low));
  pending_unmap = unmap_run{};
}

void unmap_view(char* base, uint64_t size) {
  const uint64_t page = _kam_page_size();
  char* end = base + ((size + page - 1) & ~(page - 1));
  unmap_run& run = pending_unmap;
  const uint64_t joined =
      static_cast<uint64_t>(run.high - run.low) + static_cast<uint64_t>(end - base);
  if (run.low != run.high && joined <= max_pending_unmap) {
    if (end == run.low) {
      run.low = base;
      return;
    }
    if (base == run.high) {
      run.high = end;
      return;
    }
  }
  flush_pending_unmap();
  run = unmap_run{base, end};
}

// DEFER: the mapping may wait in the pending run.
void free_view(const read_view& v, bool defer) {
  if (v.lent) {
    // The larger block is the one kept.
    if (spare_block == nullptr || spare_size < v.room) {
      free(spare_block);
      spare_block = v.base;
      spare_size = v.room;
    } else {
      free(v.base);
    }
    return;
  }
  view_bytes -= v.size;
  if (!v.mapped)
    free(v.base);
  else if (defer)
    unmap_view(v.base, v.size);
  else
    host_unmap(v.base, v.size);
}

const read_view* make_view(kam* abfd, FILE* f) {
  if (kam_can_write(abfd) || abfd->direction != kam_dir_read) return nullptr;
  struct stat st;
  const int fd = fileno(f);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > max_view_size)
    return nullptr;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  bool mapped = true;
  // An object of up to a megabyte is read nearly whole: its pages are
  // mapped in with the view.  One of a few pages is read into memory
  // instead: a mapping of its own (made, filled and later let go of) costs
  // more than the copy.
  constexpr uint64_t populate_limit = uint64_t{1} << 20;
  constexpr uint64_t read_limit = uint64_t{16} << 10;
  char* base = nullptr;
  if (size > read_limit) {
    const int flags = host_map_private() | (size <= populate_limit ? host_map_populate() : 0);
    base = static_cast<char*>(host_map_file(nullptr, size, host_prot_read(), flags, fd, 0));
  }
  if (base == nullptr) {
    mapped = false;
    base = read_whole(fd, size);
    if (base == nullptr) return nullptr;
  }
  const read_view v{base, size, st, mapped, false, 0, true, false};
  view_bytes += size;
  if (const read_view* held = view_of(abfd)) {
    free_view(v, false);
    return held;
  }
  auto* made = new (std::nothrow) read_view(v);
  if (made == nullptr) {
    free_view(v, false);
    return nullptr;
  }
  abfd->read_view = made;
  return made;
}

// A view of the first LIMIT bytes of ABFD (open on F) read into the spare
// block, for one pass.
const read_view* make_lent_view(kam* abfd, FILE* f, uint64_t limit) {
  if (kam_can_write(abfd) || abfd->direction != kam_dir_read) return nullptr;
  if (const read_view* held = view_of(abfd)) return held;
  // The file was measured when its first view was made (or its size was
  // asked for): a regular file, read again at that size.  (One cut short
  // since then gets no view: its reads go to the file and come up short.)
  struct stat st{};
  const int fd = fileno(f);
  const bool st_known = abfd->size <= 1;
  if (st_known && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0))
    return nullptr;
  const uint64_t file_size = st_known ? static_cast<uint64_t>(st.st_size) : abfd->size;
  if (file_size > max_view_size) return nullptr;
  const uint64_t size = std::min(file_size, limit);
  if (size == 0) return nullptr;
  char* base = spare_block;
  uint64_t room = spare_size;
  if (base == nullptr || room < size) {
    free(base);
    spare_block = nullptr;
    spare_size = 0;
    base = static_cast<char*>(malloc(size));
    if (base == nullptr) return nullptr;
    room = size;
  }
  auto* made = new (std::nothrow)
      read_view{base, size, st, false, true, room, st_known, size < file_size};
  if (made == nullptr) {
    // The block stays the spare one.
    spare_block = base;
    spare_size = room;
    return nullptr;
  }
  spare_block = nullptr;
  spare_size = 0;
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, base + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      free_view(*made, false);
      delete made;
      return nullptr;
    }
    done += static_cast<uint64_t>(n);
  }
  abfd->read_view = made;
  return made;
}

void drop_view(kam* abfd, bool defer) {
  const read_view* v = view_of(abfd);
  if (v == nullptr) return;
  free_view(*v, defer);
  delete v;
  abfd->read_view = nullptr;
}

file_ptr read_from_view(kam* abfd, const read_view* v, void* buffer, file_ptr count) {
  const uint64_t at = abfd->position;
  uint64_t n = static_cast<uint64_t>(count);
  if (at >= v->size)
    n = 0;
  else if (n > v->size - at)
    n = v->size - at;
  if (n != 0) memcpy(buffer, v->base + at, n);
  if (n < static_cast<uint64_t>(count)) kam_set_error(KAM_E_TRUNCATED);
  return static_cast<file_ptr>(n);
}

bool close_file_locked(kam* abfd) {
  if (abfd->io_ops != &_kam_cache_io_ops || !abfd->stream) return true;
  take_stale(abfd);
  abfd->cache_direct = 0;
  const bool flushed = flush_gathered(abfd);
  bool ok = fclose(stream_of(abfd)) == 0 && flushed;
  if (!ok) kam_set_error(KAM_E_SYSCALL);
  if (abfd->pinned)
    abfd->pinned = 0;
  else
    ring_remove(abfd);
  abfd->stream = nullptr;
  if (open_count == 0)
    _kam_assert_warning(__FILE__, __LINE__);
  else
    --open_count;
  abfd->file_flags |= KAM_FILE_CACHE_CLOSED;
  return ok;
}

// Makes room for one more stream by closing the most recently used one that
// can be opened again.  A link reads its inputs in passes, each in the same
// order: with more inputs than streams, closing the least recently used one
// would close, on every pass, the very stream needed next, whereas closing
// the newest keeps the others open for the next pass.  The newest stream is
// also near the head of the C library's list of open streams, which fclose
// walks to take it off: closing the oldest walks the whole list.
bool evict_newest() {
  if (!ring_head) return true;
  kam* victim = nullptr;
  kam* p = ring_head;
  do {
    if (p->reopenable) {
      victim = p;
      break;
    }
    p = p->lru_next;
  } while (p != ring_head);
  if (!victim) return true;
  // A file read through its mapping keeps its position in the handle.
  const bool handle_position =
      is_stale(victim) || is_direct(victim) || view_of(victim) != nullptr;
  file_ptr pos = handle_position ? -1 : ftello(stream_of(victim));
  if (pos >= 0) victim->position = static_cast<uint64_t>(pos);
  // A file past its main reading stays so when its stream is closed for
  // room: its late reads (the strings of its mergeable sections) go to the
  // descriptor once it is opened again, rather than mapping the whole file
  // anew and keeping its pages until the pass ends.
  const bool stale = is_stale(victim);
  const bool ok = close_file_locked(victim);
  if (stale) victim->cache_stale = 1;
  return ok;
}

bool make_room() {
  if (stream_limit == 0) stream_limit = compute_limit();
  if (open_count >= stream_limit) return evict_newest();
  return true;
}

bool insert_locked(kam* abfd) {
  if (!abfd->stream) _kam_assert_warning(__FILE__, __LINE__);
  if (!make_room()) return false;
  abfd->io_ops = &_kam_cache_io_ops;
  ring_insert(abfd);
  abfd->file_flags &= ~KAM_FILE_CACHE_CLOSED;
  ++open_count;
  return true;
}

// A file read through its whole-file view does not need its stream.  Once
// the cache holds as many streams as it allows, such a file's stream is
// closed when its view is made (or, for a file pinned meanwhile, when it is
// let go), and no stream has to be evicted for the next file: the closed
// one is the newest stream, which the C library takes off its list at
// once, whereas closing the least recently used stream walks the library's
// list of every open stream (a link of many more inputs than the limit
// would pay that walk for nearly every file).  A later use that needs the
// stream opens it again by name.
void close_stream_of_mapped(kam* abfd) {
  if (!abfd->reopenable || abfd->pinned || abfd->stream == nullptr ||
      abfd->io_ops != &_kam_cache_io_ops)
    return;
  if (stream_limit == 0) stream_limit = compute_limit();
  if (open_count < stream_limit) return;
  close_file_locked(abfd);
}

// A read-only file whose stream the cache closed: the handle keeps its
// position, and the stream is needed only when there is no view to read.
bool closed_for_reading(const kam* abfd) {
  return abfd->stream == nullptr && !abfd->pinned && abfd->reopenable &&
         (abfd->file_flags & KAM_FILE_CACHE_CLOSED) != 0 && !kam_can_write(abfd) &&
         abfd->direction == kam_dir_read;
}

FILE* reopen_locked(kam* abfd) {
  abfd->reopenable = 1;
  if (!make_room()) return nullptr;
  FILE* f = nullptr;
  if (!kam_can_write(abfd)) {
    f = _kam_open_stream(abfd->filename, "r");
  } else if (abfd->opened_once) {
    // What was written so far is in the file: reopen it in place.  When it
    // has gone (or cannot be opened for update) the open fails; making a
    // fresh empty file would silently lose the contents.
    f = _kam_open_stream(abfd->filename, "r+");
  } else {
    struct stat st;
    if (stat(abfd->filename, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      unlink_regular_file(abfd->filename);
    f = _kam_open_stream(abfd->filename, "w+");
    if (f) abfd->opened_once = 1;
  }
  if (!f) {
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  abfd->stream = f;
  if (!insert_locked(abfd)) {
    fclose(f);
    abfd->stream = nullptr;
    abfd->file_flags |= KAM_FILE_CACHE_CLOSED;
    return nullptr;
  }
  return f;
}

FILE* lookup_locked(kam* abfd, int flags) {
  if ((abfd->file_flags & KAM_FILE_IN_MEMORY) ||
      (abfd->archive && !abfd->archive->thin_archive))
    _kam_internal_abort(__FILE__, __LINE__, nullptr);
  if (abfd->pinned) {
    if (!abfd->stream) _kam_internal_abort(__FILE__, __LINE__, nullptr);
    return stream_of(abfd);
  }
  if (abfd->stream) {
    if (abfd != ring_head) {
      ring_remove(abfd);
      ring_insert(abfd);
    }
    return stream_of(abfd);
  }
  if (flags & KAM_CACHE_NO_REOPEN) return nullptr;
  FILE* f = reopen_locked(abfd);
  if (f && !(flags & KAM_CACHE_NO_SEEK) &&
      fseeko(f, static_cast<off_t>(abfd->position), SEEK_SET) != 0 &&
      !(flags & KAM_CACHE_NO_SEEK_ERROR)) {
    kam_set_error(KAM_E_SYSCALL);
    f = nullptr;
  }
  if (!f) _kam_report_error("reopening %pB: %s", abfd, kam_error_text(kam_current_error()));
  return f;
}

// The stream of ABFD, opened again when needed.  A stale stream stays where
// it is: like a view, it keeps its position in the handle alone.
FILE* get_stream(kam* abfd, int flags) {
  return abfd == ring_head && abfd->stream ? stream_of(abfd) : lookup_locked(abfd, flags);
}

// The stream of ABFD at the handle's position, for uses that go through
// the stream's own position (writing, callers outside the cache).
FILE* synced_stream(kam* abfd, int flags) {
  FILE* f = get_stream(abfd, flags);
  if (f != nullptr && !flush_gathered(abfd)) return nullptr;
  if (f != nullptr && take_stale(abfd) &&
      fseeko(f, static_cast<off_t>(abfd->position), SEEK_SET) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  return f;
}

// Reads WANT bytes at the handle's position of ABFD straight from FD.
file_ptr read_at_position(kam* abfd, int fd, char* out, uint64_t want) {
  uint64_t total = 0;
  while (total < want) {
    const ssize_t n =
        pread(fd, out + total, want - total, static_cast<off_t>(abfd->position + total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kam_set_error(n < 0 ? KAM_E_SYSCALL : KAM_E_TRUNCATED);
      break;
    }
    total += static_cast<uint64_t>(n);
  }
  return static_cast<file_ptr>(total);
}

// A read through view V, or from the file where V holds only the start of
// it and the read goes past that.
file_ptr read_through_view(kam* abfd, const read_view* v, void* buffer, file_ptr count) {
  const uint64_t at = abfd->position;
  const uint64_t want = static_cast<uint64_t>(count);
  if (!v->partial || (at <= v->size && want <= v->size - at))
    return read_from_view(abfd, v, buffer, count);
  FILE* f = get_stream(abfd, KAM_CACHE_NO_SEEK);
  if (!f) return -1;
  return read_at_position(abfd, fileno(f), static_cast<char*>(buffer), want);
}

// --- Channel operations -------------------------------------------------------

file_ptr cache_read(kam* abfd, void* buffer, file_ptr count) {
  lock_scope lock;
  if (!lock.ok) return -1;
  if (const read_view* v = view_of(abfd)) return read_through_view(abfd, v, buffer, count);
  // A closed file opened again for a read is mostly mapped at once: the
  // stream is moved to the handle's position only when it is read itself.
  const bool reopened = closed_for_reading(abfd);
  FILE* f = get_stream(abfd, reopened ? KAM_CACHE_NO_SEEK : 0);
  if (!f) return -1;
  uint64_t total = 0;
  uint64_t want = static_cast<uint64_t>(count);
  auto* out = static_cast<char*>(buffer);
  // A file whose view was let go is past its main reading: the few late
  // reads go straight to the descriptor at the handle's position, without
  // mapping the whole file again or filling a stdio buffer.
  if (is_stale(abfd) || is_direct(abfd)) {
    if (!flush_gathered(abfd)) return -1;
    return read_at_position(abfd, fileno(f), out, want);
  }
  if (const read_view* v = make_view(abfd, f)) {
    close_stream_of_mapped(abfd);
    return read_from_view(abfd, v, buffer, count);
  }
  if (reopened && fseeko(f, static_cast<off_t>(abfd->position), SEEK_SET) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    return -1;
  }
  while (total < want) {
    uint64_t piece = want - total < max_read_piece ? want - total : max_read_piece;
    size_t got = fread(out + total, 1, piece, f);
    total += got;
    if (got < piece) {
      kam_set_error(ferror(f) ? KAM_E_SYSCALL : KAM_E_TRUNCATED);
      break;
    }
  }
  return static_cast<file_ptr>(total);
}

// Whether a small write of WANT bytes at AT of ABFD extends RUN within its
// room: it ends where the write starts, and the write stays short of the
// next run of the file (so it overlaps none).
bool extends_within_room(const gathered_writes& run, const kam* abfd, uint64_t want, uint64_t at) {
  return run.owner == abfd && run.start + run.size == at && run.size + want <= gather_size &&
         at + want <= run.limit;
}

// Adds a small write to the run of ABFD it extends within the run's room;
// whether there was one. Most writes extend the run the last one went to;
// a link's writes of one input go to its code, TOC and data runs in turn.
inline bool extend_run(kam* abfd, const char* in, uint64_t want, uint64_t at) {
  gathered_writes* run = last_gathered;
  if (run == nullptr || !extends_within_room(*run, abfd, want, at)) {
    run = nullptr;
    for (gathered_writes& g : gathered) {
      if (extends_within_room(g, abfd, want, at)) {
        run = &g;
        break;
      }
    }
    if (run == nullptr) return false;
    last_gathered = run;
  }
  memcpy(run->bytes + run->size, in, want);
  run->size += want;
  run->used = ++gather_clock;
  return true;
}

// Writes COUNT bytes at AT of the direct file ABFD (open on F): gathered
// when small, else at once.
file_ptr direct_write(kam* abfd, FILE* f, const void* buffer, file_ptr count, uint64_t at) {
  const auto* in = static_cast<const char*>(buffer);
  const uint64_t want = static_cast<uint64_t>(count);
  if (want >= gather_limit) {
    if (!flush_overlapping(abfd, at, want, nullptr)) return -1;
    uint64_t done;
    if (write_at(fileno(f), in, want, at, &done) < 0) return -1;
    return static_cast<file_ptr>(done);
  }
  if (extend_run(abfd, in, want, at)) return count;
  // One look at the file's runs finds the one this write extends and
  // whether it overlaps another; a new run is rare (one per 64 KiB).
  gathered_writes* run = nullptr;
  bool overlaps = false;
  for (gathered_writes& g : gathered) {
    if (g.owner != abfd) continue;
    const uint64_t end = g.start + g.size;
    if (end == at && g.size + want <= gather_size)
      run = &g;
    else if (at < end && g.start < at + want)
      overlaps = true;
  }
  if (run == nullptr) {
    // In a free slot, else in the one written to longest ago.
    gathered_writes* fresh = nullptr;
    for (gathered_writes& g : gathered) {
      if (g.owner == nullptr) {
        fresh = &g;
        break;
      }
      if (fresh == nullptr || g.used < fresh->used) fresh = &g;
    }
    run = fresh;
    if (!flush_slot(*run)) return -1;
    if (run->bytes == nullptr) {
      run->bytes = static_cast<char*>(malloc(gather_size));
      if (run->bytes == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return -1;
      }
    }
    run->owner = abfd;
    run->start = at;
    run->limit = ~uint64_t{0};
    for (gathered_writes& g : gathered) {
      if (&g == run || g.owner != abfd) continue;
      if (g.start >= at)
        run->limit = std::min(run->limit, g.start);
      else
        g.limit = std::min(g.limit, at);
    }
  }
  if (overlaps && !flush_overlapping(abfd, at, want, run)) return -1;
  memcpy(run->bytes + run->size, in, want);
  run->size += want;
  run->used = ++gather_clock;
  last_gathered = run;
  return count;
}

file_ptr cache_write(kam* abfd, const void* buffer, file_ptr count) {
  lock_scope lock;
  if (!lock.ok) return -1;
  FILE* f = get_stream(abfd, 0);
  if (!f) return -1;
  if (is_direct(abfd) || make_direct(abfd, f))
    return direct_write(abfd, f, buffer, count, abfd->position);
  f = synced_stream(abfd, 0);
  if (!f) return -1;
  size_t n = fwrite(buffer, 1, static_cast<size_t>(count), f);
  if (n < static_cast<size_t>(count) && ferror(f)) {
    kam_set_error(KAM_E_SYSCALL);
    return -1;
  }
  return static_cast<file_ptr>(n);
}

file_ptr cache_tell(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return -1;
  if (view_of(abfd) != nullptr || is_stale(abfd) || is_direct(abfd))
    return static_cast<file_ptr>(abfd->position);
  FILE* f = get_stream(abfd, KAM_CACHE_NO_REOPEN);
  if (!f) return static_cast<file_ptr>(abfd->position);
  return ftello(f);
}

int cache_seek(kam* abfd, file_ptr offset, int whence) {
  lock_scope lock;
  if (!lock.ok) return -1;
  // The caller moves the handle's position.
  if (view_of(abfd) != nullptr || is_stale(abfd) || is_direct(abfd) || closed_for_reading(abfd))
    return offset < 0 && whence == SEEK_SET ? -1 : 0;
  FILE* f = get_stream(abfd, whence == SEEK_SET ? KAM_CACHE_NO_SEEK : 0);
  if (!f) return -1;
  return fseeko(f, static_cast<off_t>(offset), whence);
}

int cache_close(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return -1;
  drop_view(abfd, false);
  flush_pending_unmap();
  take_stale(abfd);
  return close_file_locked(abfd) ? 0 : -1;
}

int cache_flush(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return -1;
  FILE* f = get_stream(abfd, KAM_CACHE_NO_REOPEN);
  if (!f) return 0;
  if (!flush_gathered(abfd)) return -1;
  int r = fflush(f);
  if (r < 0) kam_set_error(KAM_E_SYSCALL);
  return r;
}

int cache_stat(kam* abfd, struct stat* st) {
  lock_scope lock;
  if (!lock.ok) return -1;
  const read_view* held = view_of(abfd);
  if (held != nullptr && held->st_known) {
    *st = held->st;
    return 0;
  }
  FILE* f = get_stream(abfd, KAM_CACHE_NO_SEEK_ERROR);
  if (!f) return -1;
  // An input is asked for its size just before it is read: the view that
  // reading makes anyway answers from the one status call it takes.
  if (held == nullptr && !is_stale(abfd) && !is_direct(abfd))
    if (const read_view* v = make_view(abfd, f)) {
      *st = v->st;
      return 0;
    }
  if (!flush_gathered(abfd)) return -1;
  int r = fstat(fileno(f), st);
  if (r < 0) kam_set_error(KAM_E_SYSCALL);
  return r;
}

void* cache_map(kam* abfd, void* hint, uint64_t length, int prot, int flags, file_ptr offset,
                void** map_base, uint64_t* map_length) {
  void* failed = reinterpret_cast<void*>(-1);
  if (abfd->file_flags & KAM_FILE_IN_MEMORY) _kam_internal_abort(__FILE__, __LINE__, nullptr);
  lock_scope lock;
  if (!lock.ok) return failed;
  FILE* f = get_stream(abfd, KAM_CACHE_NO_SEEK_ERROR);
  if (!f || !flush_gathered(abfd)) return failed;
  uint64_t page = _kam_page_size();
  uint64_t in_page = static_cast<uint64_t>(offset) & (page - 1);
  uint64_t start = static_cast<uint64_t>(offset) - in_page;
  uint64_t len = (length + in_page + page - 1) & ~(page - 1);
  void* base = host_map_file(hint, len, prot, flags, fileno(f), static_cast<int64_t>(start));
  if (!base) {
    kam_set_error(KAM_E_SYSCALL);
    return failed;
  }
  *map_base = base;
  *map_length = len;
  return static_cast<char*>(base) + in_page;
}

}  // namespace

const kam_io_ops _kam_cache_io_ops = {cache_read,  cache_write, cache_tell, cache_seek,
                                      cache_close, cache_flush, cache_stat, cache_map};

bool _kam_cache_add(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return false;
  return insert_locked(abfd);
}

FILE* kam_cache_open_file(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return nullptr;
  return reopen_locked(abfd);
}

FILE* kam_cache_lookup_worker(kam* abfd, int flags) {
  lock_scope lock;
  if (!lock.ok) return nullptr;
  return synced_stream(abfd, flags);
}

bool kam_cache_close_file(kam* abfd) {
  lock_scope lock;
  if (!lock.ok) return false;
  return close_file_locked(abfd);
}

bool kam_cache_close_every_file() {
  lock_scope lock;
  if (!lock.ok) return false;
  bool ok = true;
  while (ring_head) {
    kam* before = ring_head;
    ok &= close_file_locked(before);
    if (ring_head == before) break;
  }
  return ok;
}

bool kam_cache_pin_file(kam* abfd, bool pin, bool* was_pinned) {
  lock_scope lock;
  if (!lock.ok) return false;
  if (was_pinned) *was_pinned = abfd->pinned;
  if (static_cast<bool>(abfd->pinned) == pin || abfd->io_ops != &_kam_cache_io_ops ||
      (abfd->file_flags & KAM_FILE_IN_MEMORY) || (abfd->archive && !abfd->archive->thin_archive))
    return true;
  if (pin) {
    // A file the cache closed after making its whole-file view is read
    // from the view: pinning it for its next probe (a file is probed as
    // an archive, then as an object) would open it again by name for
    // nothing.  It stays unpinned, and unpinning it again changes nothing.
    const read_view* v = view_of(abfd);
    if (v != nullptr && !v->partial && closed_for_reading(abfd)) return true;
    FILE* f = get_stream(abfd, 0);
    if (!f) return false;
    ring_remove(abfd);
    abfd->pinned = 1;
    return true;
  }
  abfd->pinned = 0;
  if (abfd->stream) {
    ring_insert(abfd);
    if (view_of(abfd) != nullptr) close_stream_of_mapped(abfd);
  }
  return true;
}

unsigned kam_cache_open_count() { return open_count; }

void kam_cache_map_view_prefix(kam* abfd, uint64_t limit) {
  if (abfd == nullptr || abfd->archive != nullptr || abfd->io_ops != &_kam_cache_io_ops) return;
  lock_scope lock;
  if (!lock.ok) return;
  if (view_of(abfd) != nullptr) return;
  if (closed_for_reading(abfd)) {
    // Opened again only to be mapped: a failure is left to the read that
    // needs the file, to report.
    const kam_error_type before = kam_current_error();
    if (FILE* f = reopen_locked(abfd)) {
      make_lent_view(abfd, f, limit);
      close_stream_of_mapped(abfd);
    } else {
      kam_set_error(before);
    }
    return;
  }
  if (!is_stale(abfd) || abfd->stream == nullptr) return;
  // Reads use the view and the handle's position: the stream may stay stale.
  make_lent_view(abfd, stream_of(abfd), limit);
}

void kam_cache_map_view(kam* abfd) { kam_cache_map_view_prefix(abfd, ~uint64_t{0}); }

namespace {

void release_view(kam* abfd, bool keep_within_budget) {
  // An archive member reads through its archive, whose other members may
  // still be wanted: only a file of its own lets its view go.
  if (abfd == nullptr || abfd->archive != nullptr || abfd->io_ops != &_kam_cache_io_ops) return;
  lock_scope lock;
  if (!lock.ok) return;
  const read_view* v = view_of(abfd);
  if (v == nullptr || (keep_within_budget && !v->lent && view_bytes <= view_budget)) return;
  // The file's size stays known (as asking for it would have found it):
  // a view made again needs no status call.
  if (abfd->size == 0 && v->st_known && !kam_can_write(abfd))
    abfd->size = static_cast<uint64_t>(v->st.st_size);
  drop_view(abfd, true);
  // Reads went to the view and moved only the handle's position: an open
  // stream is moved there when next used.  A closed one is marked too: the
  // few late reads of a file past its main reading (the strings of its
  // mergeable sections) then go to the descriptor when it is opened again,
  // rather than mapping the whole file anew and keeping it until the next
  // release.
  abfd->cache_stale = 1;
}

}  // namespace

void kam_cache_release_view(kam* abfd) { release_view(abfd, true); }

const kam_byte* _kam_cache_view_bytes(const kam* abfd, uint64_t at, uint64_t count) {
  const read_view* v = view_of(abfd);
  if (v == nullptr || at > v->size || count > v->size - at) return nullptr;
  return reinterpret_cast<const kam_byte*>(v->base + at);
}

uint64_t _kam_cache_view_size(const kam* abfd) {
  const read_view* v = view_of(abfd);
  return v != nullptr ? v->size : 0;
}

void kam_cache_drop_view(kam* abfd) { release_view(abfd, false); }

file_ptr _kam_cache_write_at(kam* abfd, const void* buffer, file_ptr count, uint64_t at) {
  lock_scope lock;
  if (!lock.ok) return -1;
  if (!is_direct(abfd) || abfd->stream == nullptr) return -2;
  FILE* f = get_stream(abfd, 0);  // the most recently used file now
  if (f == nullptr) return -1;
  const uint64_t want = static_cast<uint64_t>(count);
  if (want < gather_limit && extend_run(abfd, static_cast<const char*>(buffer), want, at)) return count;
  return direct_write(abfd, f, buffer, count, at);
}

bool _kam_cache_extend_write(kam* abfd, const void* buffer, uint64_t count, uint64_t at) {
  // (The tests kam_write_bytes_at and _kam_cache_write_at make before they
  // gather a write, the file's stream being the most recently used one.)
  if (at > static_cast<uint64_t>(INT64_MAX) || count >= gather_limit ||
      !_kam_cache_writes_direct(abfd))
    return false;
  lock_scope lock;
  if (!lock.ok || abfd != ring_head || abfd->stream == nullptr ||
      !extend_run(abfd, static_cast<const char*>(buffer), count, at))
    return false;
  abfd->last_io = kam_io_write;
  abfd->position = at + count;
  return true;
}

bool _kam_cache_extend_write_past(kam* abfd, const void* buffer, uint64_t count, uint64_t from,
                                  uint64_t at) {
  if (at <= from || at - from > kam_cache_bridged_gap || at > static_cast<uint64_t>(INT64_MAX) ||
      count >= gather_limit || !_kam_cache_writes_direct(abfd))
    return false;
  lock_scope lock;
  if (!lock.ok || abfd != ring_head || abfd->stream == nullptr) return false;
  // The run that ends where the caller's last piece of this part of the
  // file did: mostly the one the last write went to.
  gathered_writes* run = last_gathered;
  if (run == nullptr || run->owner != abfd || run->start + run->size != from) {
    run = nullptr;
    for (gathered_writes& g : gathered)
      if (g.owner == abfd && g.size != 0 && g.start + g.size == from) {
        run = &g;
        break;
      }
    if (run == nullptr) return false;
  }
  const uint64_t gap = at - from;
  if (run->size + gap + count > gather_size || at + count > run->limit) return false;
  memset(run->bytes + run->size, 0, gap);
  memcpy(run->bytes + run->size + gap, buffer, count);
  run->size += gap + count;
  run->used = ++gather_clock;
  last_gathered = run;
  abfd->last_io = kam_io_write;
  abfd->position = at + count;
  return true;
}

unsigned kam_cache_limit() {
  if (stream_limit == 0) stream_limit = compute_limit();
  return stream_limit;
}

void _kam_cache_reset_limit_for_tests() {
  stream_limit = 0;
  view_budget = default_view_budget;
}

void _kam_cache_set_view_budget_for_tests(uint64_t bytes) { view_budget = bytes; }
