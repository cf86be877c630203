#include "support/host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint64_t host_page_size() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint64_t>(n) : static_cast<uint64_t>(getpagesize());
}

bool host_get_nofile_limit(uint64_t* soft, uint64_t* hard) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (soft) *soft = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
  if (hard) *hard = rl.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_max);
  return true;
}

bool host_set_nofile_limit(uint64_t soft) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  rl.rlim_cur = soft == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(soft);
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

long host_open_max() { return sysconf(_SC_OPEN_MAX); }

void* host_map_file(void* hint, uint64_t length, int prot, int flags, int fd, int64_t offset) {
  void* p = mmap(hint, length, prot, flags, fd, static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

namespace {
// Memory of at least this many bytes is asked to come in large pages.
constexpr uint64_t large_page_bytes = uint64_t{2} << 20;

// Asks for large pages for the whole pages among the LENGTH bytes at
// ADDRESS.  The link's records, symbol entries and tables are read all over
// their memory: on ordinary pages most of those reads also miss the address
// cache, and in a virtual machine each such miss walks two sets of page
// tables.  Only advice: where the system has none to give (or none
// enabled), ordinary pages serve.
void advise_large_pages(void* address, uint64_t length) {
#ifdef MADV_HUGEPAGE
  const uintptr_t page = host_page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + length;
  if (end > start && end - start >= large_page_bytes)
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)address;
  (void)length;
#endif
}
}  // namespace

void* host_map_anonymous(uint64_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_large_pages(p, length);
  return p;
}

void host_populate(void* address, uint64_t length) {
#ifdef MADV_POPULATE_WRITE
  // Only advice: without it (or on an older system) the pages fault in one
  // at a time as they are first written.
  (void)madvise(address, length, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)length;
#endif
}

void host_populate_within(void* address, uint64_t length) {
  const uintptr_t page = host_page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length) & ~(page - 1);
  if (start < end) host_populate(reinterpret_cast<void*>(start), end - start);
}

int host_unmap(void* address, uint64_t length) { return munmap(address, length) == 0 ? 0 : -1; }

int host_sync_mapping(void* address, uint64_t length) {
  return msync(address, length, MS_ASYNC) == 0 ? 0 : -1;
}

void host_prepare_heap(uint64_t reserve) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // 32 MiB is the largest threshold the allocator takes on 64-bit hosts.
  constexpr uint64_t block = uint64_t{16} << 20;
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0) return;
  const uint64_t keep = reserve + (uint64_t{64} << 20);
  if (mallopt(M_TRIM_THRESHOLD, keep > INT32_MAX ? INT32_MAX : static_cast<int>(keep)) == 0)
    return;
  // Under strict accounting the address space set aside would be charged
  // in full: the heap then grows as it is used.
  if (FILE* f = fopen("/proc/sys/vm/overcommit_memory", "re")) {
    const int mode = fgetc(f);
    fclose(f);
    if (mode == '2') return;
  }
  // Blocks below the threshold extend the heap itself; freed, they join its
  // top, which is now kept.  Only their headers are written.
  char* const start = static_cast<char*>(sbrk(0));
  if (start == reinterpret_cast<char*>(-1)) return;
  void* blocks[64];
  unsigned n = 0;
  while (n < 64 && static_cast<uint64_t>(n) * block < reserve) {
    blocks[n] = malloc(block);
    if (blocks[n] == nullptr) break;
    ++n;
  }
  while (n > 0) free(blocks[--n]);
  // The heap set aside comes in large pages, as mapped memory does.
  char* const end = static_cast<char*>(sbrk(0));
  if (end != reinterpret_cast<char*>(-1) && end > start)
    advise_large_pages(start, static_cast<uint64_t>(end - start));
#else
  (void)reserve;
#endif
}

int host_prot_read() { return PROT_READ; }
int host_prot_read_write() { return PROT_READ | PROT_WRITE; }
int host_map_private() { return MAP_PRIVATE; }
int host_map_shared() { return MAP_SHARED; }
int host_map_populate() {
#ifdef MAP_POPULATE
  return MAP_POPULATE;
#else
  return 0;
#endif
}

bool host_identity_of_fd(int fd, host_file_identity* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool host_identity_of_path(const char* path, host_file_identity* out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int64_t host_pread(int fd, void* buffer, uint64_t count, int64_t offset) {
  return pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
}

bool host_file_size_of_fd(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool host_fd_is_device(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

int64_t host_pwrite(int fd, const void* buffer, uint64_t count, int64_t offset) {
  return pwrite(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
}

int64_t host_write(int fd, const void* buffer, uint64_t count) {
  return write(fd, buffer, static_cast<size_t>(count));
}

int64_t host_seek(int fd, int64_t offset, int whence) {
  return lseek(fd, static_cast<off_t>(offset), whence);
}

int host_open_read(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int host_open_regular_read(const char* path, uint64_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int host_open_create(const char* path, unsigned mode) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}

int host_dup(int fd) { return dup(fd); }
int host_close(int fd) { return close(fd); }
int host_unlink(const char* path) { return unlink(path); }

char* host_program_directory() {
  size_t size = 256;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) return nullptr;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) {
      free(buf);
      return nullptr;
    }
    if (static_cast<size_t>(n) < size) {
      buf[n] = '\0';
      char* slash = strrchr(buf, '/');
      if (slash == nullptr) {
        free(buf);
        return nullptr;
      }
      if (slash == buf)
        slash[1] = '\0';
      else
        *slash = '\0';
      return buf;
    }
    free(buf);
    if (size > (size_t{1} << 20)) return nullptr;
    size *= 2;
  }
}

void* host_dl_open(const char* path) { return dlopen(path, RTLD_NOW); }
void* host_dl_symbol(void* handle, const char* name) { return dlsym(handle, name); }
int host_dl_close(void* handle) { return dlclose(handle); }
const char* host_dl_error() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}
