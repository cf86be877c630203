#include "support/alloc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* report_name = "";

struct exit_block {
  exit_block* next;
  int32_t count;
  void (*entries[32])();
};

exit_block first_block;
exit_block* current_block = &first_block;
void (*exit_hook)() = nullptr;

char error_text_buffer[64];

}  // namespace

void* must_malloc(uint64_t size) {
  if (size == 0) size = 1;
  void* p = size > SIZE_MAX ? nullptr : malloc(size);
  if (!p) must_fail_alloc(size);
  return p;
}

void* must_calloc(uint64_t count, uint64_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void* p = calloc(count, size);
  if (!p) must_fail_alloc(count * size);
  return p;
}

void* must_realloc(void* ptr, uint64_t size) {
  if (size == 0) size = 1;
  void* p = ptr ? realloc(ptr, size) : malloc(size);
  if (!p) must_fail_alloc(size);
  return p;
}

void* must_memdup(const void* src, uint64_t length, uint64_t block_size) {
  char* p = static_cast<char*>(must_malloc(block_size));
  if (length) memcpy(p, src, length);
  if (length < block_size) memset(p + length, 0, block_size - length);
  return p;
}

char* must_strdup(const char* s) {
  size_t n = strlen(s) + 1;
  return static_cast<char*>(memcpy(must_malloc(n), s, n));
}

char* must_strndup(const char* s, uint64_t limit) {
  size_t n = strnlen(s, limit);
  char* p = static_cast<char*>(must_malloc(n + 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

int format_length_bound(const char* format, va_list args) {
  // Measured, not estimated: vsnprintf over a copy of the list gives the
  // exact length for every conversion the C library knows (%jd, %m, %ls,
  // ...), where a walk over the conversions would have to know them all.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return n < 0 || n == INT_MAX ? -1 : n + 1;
}

char* must_vasprintf(const char* format, va_list args) {
  // %m reads errno: keep the value the caller had for the second pass, as
  // must_malloc may change it.
  int saved_errno = errno;
  int n = format_length_bound(format, args);
  bool measured = n >= 0;
  if (!measured) n = 1;  // a conversion the C library refuses: empty result
  char* p = static_cast<char*>(must_malloc(static_cast<uint64_t>(n)));
  p[0] = '\0';
  if (measured) {
    va_list copy;
    va_copy(copy, args);
    errno = saved_errno;
    // Bounded by the measured size: never writes past the block.
    if (vsnprintf(p, static_cast<size_t>(n), format, copy) < 0) p[0] = '\0';
    va_end(copy);
  }
  errno = saved_errno;
  return p;
}

char* must_asprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* p = must_vasprintf(format, ap);
  va_end(ap);
  return p;
}

void set_alloc_program_name(const char* name) { report_name = name ? name : ""; }

void must_fail_alloc(uint64_t size) {
  fflush(stdout);
  fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", report_name,
          *report_name ? ": " : "", static_cast<unsigned long>(size));
  exit_with_cleanup(1);
}

const char* sys_error_text(int errnum) {
  const char* s = strerror(errnum);
  if (s) return s;
  snprintf(error_text_buffer, sizeof error_text_buffer, "undocumented error #%d", errnum);
  return error_text_buffer;
}

int exit_register(void (*fn)()) {
  if (!exit_hook) exit_hook = exit_run_registered;
  if (current_block->count >= 32) {
    auto* b = static_cast<exit_block*>(malloc(sizeof(exit_block)));
    if (!b) return -1;
    b->count = 0;
    b->next = current_block;
    current_block = b;
  }
  current_block->entries[current_block->count++] = fn;
  return 0;
}

void exit_run_registered() {
  // Each handler is taken off the registry before it is called.  A handler
  // that itself leaves through exit_with_cleanup thus re-enters here and
  // carries on with the older handlers instead of starting over: every
  // handler runs exactly once and the recursion ends.  Emptied blocks stay
  // linked (blocks are never freed), so later registrations reuse them.
  for (exit_block* b = current_block; b; b = b->next) {
    while (b->count > 0) {
      void (*fn)() = b->entries[--b->count];
      current_block = b;
      fn();
    }
  }
}

void exit_with_cleanup(int status) {
  if (exit_hook) exit_hook();
  exit(status);
}

int unlink_regular_file(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return 1;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 1;
  return unlink(path);
}

void exit_registry_reset_for_tests() {
  while (current_block != &first_block) {
    exit_block* b = current_block;
    current_block = b->next;
    free(b);
  }
  first_block.count = 0;
  exit_hook = nullptr;
}
