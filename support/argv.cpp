/*
 * Splits text into argument vectors and writes them out again, replaces @file arguments by the
 * arguments in the file, joins strings and searches sorted arrays. A vector is an allocated array
 * of allocated strings closed by a NULL, so argv_release needs no count. Expansion reads a file
 * whole, passes the text to argv_split and splices the new strings into its own copy of the
 * vector. The concatenation functions measure and copy through two shared helpers, and their lists
 * must end in a null pointer.
 */
#include "support/argv.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/char_class.h"

namespace {

// Every "@" argument counts against this budget, also those read from files.
constexpr int response_file_budget = 2000;

}  // namespace

// A single pass keeps three flags: inside single quotes, inside double quotes, and just after a
// backslash. A quote still open when the text ends is accepted, and the argument ends there.
char** argv_split(const char* input) {
  if (input == nullptr) return nullptr;
  char* work = static_cast<char*>(must_malloc(strlen(input) + 1));
  char** argv = nullptr;
  int argc = 0;
  int capacity = 0;
  bool squote = false, dquote = false, escaped = false;
  do {
    while (c_isspace(*input)) ++input;
    // Keeps room for one more argument and the NULL after it: with capacity 8, the array grows to
    // 16 once argc is 7.
    if (capacity == 0 || argc >= capacity - 1) {
      capacity = capacity == 0 ? 8 : capacity * 2;
      argv = static_cast<char**>(must_realloc(argv, capacity * sizeof(char*)));
    }
    argv[argc] = nullptr;
    // Reached only for blank text, which still gets an allocated vector holding just the NULL.
    if (*input == '\0') break;
    char* out = work;
    for (; *input != '\0'; ++input) {
      char c = *input;
      if (c_isspace(c) && !squote && !dquote && !escaped) break;
      if (escaped) {
        escaped = false;
        // A backslash before a newline joins two lines: both characters vanish.
        if (c != '\n') *out++ = c;
      } else if (c == '\\' && !squote && (!dquote || strchr("$`\"\\\n", input[1]) != nullptr)) {
        escaped = true;  // strchr also finds the terminating NUL: end of text
      } else if (squote) {
        if (c == '\'') squote = false; else *out++ = c;
      } else if (dquote) {
        if (c == '"') dquote = false; else *out++ = c;
      } else if (c == '\'') {
        squote = true;
      } else if (c == '"') {
        dquote = true;
      } else {
        *out++ = c;
      }
    }
    *out = '\0';
    // Runs even when nothing was copied, so an empty pair of quotes yields an empty argument.
    argv[argc++] = must_strdup(work);
    argv[argc] = nullptr;
    while (c_isspace(*input)) ++input;
  } while (*input != '\0');
  free(work);
  return argv;
}

char** argv_copy(char* const* argv) {
  if (argv == nullptr) return nullptr;
  int n = argv_length(argv);
  char** copy = static_cast<char**>(must_malloc((n + 1) * sizeof(char*)));
  for (int i = 0; i < n; ++i) copy[i] = must_strdup(argv[i]);
  copy[n] = nullptr;
  return copy;
}

void argv_release(char** argv) {
  if (argv == nullptr) return;
  for (char** p = argv; *p != nullptr; ++p) free(*p);
  free(argv);
}

int argv_length(char* const* argv) {
  int n = 0;
  if (argv != nullptr)
    while (argv[n] != nullptr) ++n;
  return n;
}

int argv_write_file(char* const* argv, FILE* f) {
  if (f == nullptr) return 1;
  for (; argv != nullptr && *argv != nullptr; ++argv) {
    const char* a = *argv;
    // Without the quotes an empty argument would be a blank line, which argv_split skips as white
    // space.
    if (*a == '\0') {
      if (fputs("\"\"", f) == EOF) return 1;
    }
    for (; *a != '\0'; ++a) {
      unsigned char c = *a;
      if (c_isspace(c) || c == '"' || c == '\'' || c == '\\')
        if (fputc('\\', f) == EOF) return 1;
      if (fputc(c, f) == EOF) return 1;
    }
    if (fputc('\n', f) == EOF) return 1;
  }
  return 0;
}

namespace {

// Reads the whole of PATH into a new NUL-terminated buffer, or NULL when it
// cannot be opened, sized or read.
char* read_response_file(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return nullptr;
  char* buffer = nullptr;
  long size;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    buffer = static_cast<char*>(must_malloc(static_cast<uint64_t>(size) + 1));
    size_t got = fread(buffer, 1, size, f);
    if (got < static_cast<size_t>(size) && ferror(f)) {
      free(buffer);
      buffer = nullptr;
    } else {
      buffer[got] = '\0';
    }
  }
  fclose(f);
  return buffer;
}

}  // namespace

void argv_expand_response_files(int* argcp, char*** argvp) {
  int argc = *argcp;
  char** argv = *argvp;
  if (argc <= 1) return;
  char** const original = argv;
  int budget = response_file_budget;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '@') continue;
    // Nested @ arguments and those left unexpanded count too, so a file that names itself cannot
    // loop forever. The 2000th ends the program.
    if (--budget == 0) {
      fflush(stdout);
      fprintf(stderr, "%s: error: too many @-files encountered\n", argv[0]);
      exit_with_cleanup(1);
    }
    const char* path = arg + 1;
    struct stat sb;
    // A path that cannot be examined leaves the argument in place as ordinary text.
    if (stat(path, &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      fflush(stdout);
      fprintf(stderr, "%s: error: @-file refers to a directory\n", argv[0]);
      exit_with_cleanup(1);
    }
    char* buffer = read_response_file(path);
    if (buffer == nullptr) continue;
    char** added = argv_split(buffer);
    free(buffer);
    int k = argv_length(added);
    // The copy must come before the first free, because the original strings belong to the caller.
    if (argv == original) argv = argv_copy(argv);
    free(argv[i]);
    // With argc 3, i 1 and k 2 the array gets 6 slots, entries 2 and 3 move to 3 and 4, and argc
    // becomes 4. An empty file gives k 0, and its argument simply disappears.
    argv = static_cast<char**>(must_realloc(argv, (static_cast<uint64_t>(argc) + k + 1) * sizeof(char*)));
    // Entries i+1 .. argc (the NULL) move to i+k .. argc+k-1.
    memmove(&argv[i + k], &argv[i + 1], (argc - i) * sizeof(char*));
    if (k > 0) memcpy(&argv[i], added, k * sizeof(char*));
    argc += k - 1;
    // Frees the array alone: its strings now belong to argv.
    free(added);
    --i;  // the first new argument may itself be an @file
  }
  *argcp = argc;
  *argvp = argv;
}

namespace {

size_t total_length(const char* first, va_list args) {
  size_t total = 0;
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) total += strlen(s);
  return total;
}

char* copy_pieces(char* dst, const char* first, va_list args) {
  char* out = dst;
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) {
    size_t n = strlen(s);
    memcpy(out, s, n);
    out += n;
  }
  *out = '\0';
  return dst;
}

}  // namespace

char* concat_shared_buffer = nullptr;

size_t concat_total_length(const char* first, ...) {
  va_list args;
  va_start(args, first);
  size_t n = total_length(first, args);
  va_end(args);
  return n;
}

char* concat_into_buffer(char* dst, const char* first, ...) {
  va_list args;
  va_start(args, first);
  copy_pieces(dst, first, args);
  va_end(args);
  return dst;
}

// The caller must first point concat_shared_buffer at room for all pieces plus the NUL, which
// concat_total_length does not count.
char* concat_into_shared(const char* first, ...) {
  va_list args;
  va_start(args, first);
  copy_pieces(concat_shared_buffer, first, args);
  va_end(args);
  return concat_shared_buffer;
}

char* concat_new(const char* first, ...) {
  va_list args;
  va_start(args, first);
  size_t n = total_length(first, args);
  va_end(args);
  char* result = static_cast<char*>(must_malloc(n + 1));
  va_start(args, first);
  copy_pieces(result, first, args);
  va_end(args);
  return result;
}

char* concat_replace(char* old, const char* first, ...) {
  va_list args;
  va_start(args, first);
  size_t n = total_length(first, args);
  va_end(args);
  char* result = static_cast<char*>(must_malloc(n + 1));
  va_start(args, first);
  copy_pieces(result, first, args);
  va_end(args);
  free(old);  // only now: OLD may be one of the pieces
  return result;
}

// The array must be sorted in the order compare uses. lim counts the elements still in play from
// base. With 5 elements the first probe is index 2; for a greater key base moves to index 3 and
// lim drops to 4, then halves to 2, so the next probe is index 4.
void* bsearch_with_arg(const void* key, const void* base0, int count, size_t size,
                       int (*compare)(const void*, const void*, void*), void* arg) {
  const char* base = static_cast<const char*>(base0);
  for (int lim = count; lim > 0; lim >>= 1) {
    const char* p = base + static_cast<size_t>(lim >> 1) * size;
    int cmp = compare(key, p, arg);
    if (cmp == 0) return const_cast<char*>(p);
    if (cmp > 0) {
      base = p + size;
      --lim;
    }
  }
  return nullptr;
}
