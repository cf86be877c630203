// The host layer: the few operating-system services beyond stdio that the
// libraries use (page size, the open-file limit, mapping files, file
// identity).  Plain functions; each returns the system's own failure value
// and leaves errno as the system set it.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Size of a memory page, in bytes (never 0 on a working host).
uint64_t host_page_size();

// The open-file limit (RLIMIT_NOFILE).  host_get_nofile_limit fills the soft
// and hard limits and returns true; a limit that is unlimited reads as
// UINT64_MAX.  host_set_nofile_limit sets the soft limit (the hard limit is
// kept) and returns true on success.
bool host_get_nofile_limit(uint64_t* soft, uint64_t* hard);
bool host_set_nofile_limit(uint64_t soft);
// sysconf(_SC_OPEN_MAX), or -1.
long host_open_max();

// Mapping: host_map_file maps LENGTH bytes of descriptor FD from OFFSET
// (which must be page aligned) with PROT and FLAGS as mmap takes them;
// host_map_anonymous gives private zero-filled read-write memory (asked to
// come in large pages when it is at least one large page long).  Both
// return NULL on failure (never MAP_FAILED).
void* host_map_file(void* hint, uint64_t length, int prot, int flags, int fd, int64_t offset);
void* host_map_anonymous(uint64_t length);
// Makes the LENGTH bytes of anonymous memory at ADDRESS (page-aligned)
// present and writable in one step rather than a fault per page.
void host_populate(void* address, uint64_t length);
// The same for the whole pages that lie within the LENGTH bytes at ADDRESS
// (any address: the pages it shares with other memory are left to fault).
void host_populate_within(void* address, uint64_t length);
// 0 on success, -1 on failure.
int host_unmap(void* address, uint64_t length);
// Starts writing a shared mapping's changes back to its file without
// waiting for them (msync with MS_ASYNC); 0 on success, -1 on failure.
int host_sync_mapping(void* address, uint64_t length);
// Readies the C library's heap for a process that allocates much and frees
// little before it exits: blocks of up to 32 MiB come from the heap (and go
// back to it) rather than from mappings of their own, the heap is not
// shrunk, and its first RESERVE bytes of address space are set aside at
// once, asked to come in large pages.  Only advice: where any step fails
// the heap works as before.
void host_prepare_heap(uint64_t reserve);
// The protection and flag values for the common cases, so that callers need
// not include <sys/mman.h>.
int host_prot_read();
int host_prot_read_write();
int host_map_private();
int host_map_shared();
// A flag that maps the pages in at once (where the system has one, else 0):
// for a small file read through from end to end, one call instead of a fault
// per page.
int host_map_populate();

// File identity: device and inode of an open descriptor or of a path.
struct host_file_identity {
  uint64_t device;
  uint64_t inode;
};
bool host_identity_of_fd(int fd, host_file_identity* out);
bool host_identity_of_path(const char* path, host_file_identity* out);
inline bool host_same_file(const host_file_identity& a, const host_file_identity& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Positioned reads and file sizes (the CTF library reads dictionary files
// with them).  host_pread is pread: bytes read, 0 at end of file, -1 with
// errno set.  host_file_size_of_fd stores the size of an open descriptor
// and returns true, or returns false with errno set.
int64_t host_pread(int fd, void* buffer, uint64_t count, int64_t offset);
// pwrite, write and lseek with the system's results (-1 and errno on
// failure).
int64_t host_pwrite(int fd, const void* buffer, uint64_t count, int64_t offset);
int64_t host_write(int fd, const void* buffer, uint64_t count);
int64_t host_seek(int fd, int64_t offset, int whence);
// Descriptors: open for reading, create (or truncate) for reading and
// writing with MODE before the umask, both close-on-exec; dup, close and
// unlink with the system's results.
int host_open_read(const char* path);
int host_open_create(const char* path, unsigned mode);
int host_dup(int fd);
int host_close(int fd);
int host_unlink(const char* path);
bool host_file_size_of_fd(int fd, uint64_t* size);
// True when FD is a character or block device (a terminal, /dev/zero),
// which a reader that goes to the end of the file may never finish.
bool host_fd_is_device(int fd);
// Opens PATH for reading only when it is a regular file (never blocking on
// a FIFO or opening a device); stores its size.  -1 otherwise.
int host_open_regular_read(const char* path, uint64_t* size);

// The directory that holds the running program's executable, resolved,
// without a trailing '/'; from malloc (free it).  NULL when the system
// cannot tell.
char* host_program_directory();

// Shared libraries loaded at run time (LTO plug-ins).  host_dl_open binds
// every symbol at once; the others are dlsym, dlclose and dlerror.
void* host_dl_open(const char* path);
void* host_dl_symbol(void* handle, const char* name);
int host_dl_close(void* handle);
const char* host_dl_error();
