/*
 * Answers questions about the process and its file system: where it runs, how a path splits, where
 * a moved installation's directories lie and where temporary files go. The working and the
 * temporary directory are looked up once and kept in file-level variables; later calls return the
 * same pointer, which callers must not free. Relocation finds the program through PATH, resolves
 * its links if asked, splits three paths into components and builds the new name from them. The
 * other strings made here belong to the caller.
 */
#include "support/paths.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/char_class.h"

namespace {

const char* remembered_cwd = nullptr;
// Set only when the name came from getcwd; one taken from PWD belongs to the environment and must
// not be freed.
char* remembered_cwd_owned = nullptr;
int remembered_cwd_error = 0;
char* remembered_tmpdir = nullptr;

}  // namespace

const char* current_directory() {
  if (remembered_cwd != nullptr) return remembered_cwd;
  // After an earlier failure this hands back the saved errno without a new attempt; before one it
  // just sets errno to 0.
  errno = remembered_cwd_error;
  if (remembered_cwd_error != 0) return nullptr;
  const char* pwd = getenv("PWD");
  struct stat pwd_stat, dot_stat;
  // PWD may be stale, so it counts only if it is absolute and names the same device and inode as
  // ".".
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &pwd_stat) == 0 && stat(".", &dot_stat) == 0 &&
      pwd_stat.st_dev == dot_stat.st_dev && pwd_stat.st_ino == dot_stat.st_ino) {
    remembered_cwd = pwd;
    return pwd;
  }
  size_t size = 1025;
  for (;;) {
    char* buffer = static_cast<char*>(must_malloc(size));
    if (getcwd(buffer, size) != nullptr) {
      remembered_cwd = remembered_cwd_owned = buffer;
      return buffer;
    }
    int e = errno;
    free(buffer);
    // ERANGE means the buffer was too short, and the size goes 1025, 2050, 4100 and so on. Any
    // other error is remembered and ends later calls too.
    if (e != ERANGE) {
      remembered_cwd_error = e;
      errno = e;
      return nullptr;
    }
    size *= 2;
  }
}

int64_t cpu_time_micros() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

const char* base_name_of(const char* path) { return base_name_posix(path); }

const char* base_name_posix(const char* path) {
  const char* base = path;
  for (const char* s = path; *s != '\0'; ++s)
    if (*s == '/') base = s + 1;
  return base;
}

// A drive prefix is skipped first, so "c:x.c" gives "x.c" although it has no separator.
const char* base_name_dos(const char* path) {
  if (c_isalpha(path[0]) && path[1] == ':') path += 2;
  const char* base = path;
  for (const char* s = path; *s != '\0'; ++s)
    if (*s == '/' || *s == '\\') base = s + 1;
  return base;
}

char* real_path_copy(const char* path) {
  // realpath allocates a result of whatever length the resolved name has.
  char* resolved = realpath(path, nullptr);
  if (resolved != nullptr) return resolved;
  return strdup(path);
}

// Works in two passes: the first counts runs of "/", the second copies. "/usr//lib/gcc" has 3 runs
// and gives "/", "usr//", "lib/" and "gcc"; hence runs + 2 pointers, one for a tail without a
// slash and one for the closing NULL. COUNT is written on success only.
char** path_components_of(const char* path, int* count) {
  if (path == nullptr || *path == '\0') return nullptr;
  size_t runs = 0;
  for (const char* s = path; *s != '\0';) {
    if (*s == '/') {
      ++runs;
      while (*s == '/') ++s;
    } else {
      ++s;
    }
  }
  char** parts = static_cast<char**>(malloc((runs + 2) * sizeof(char*)));
  if (parts == nullptr) return nullptr;
  int n = 0;
  const char* begin = path;
  for (const char* s = path; *s != '\0';) {
    if (*s != '/') {
      ++s;
      continue;
    }
    while (*s == '/') ++s;
    parts[n] = strndup(begin, s - begin);
    if (parts[n] == nullptr) {
      argv_release(parts);  // parts[n] is NULL: the vector ends here
      return nullptr;
    }
    ++n;
    begin = s;
  }
  if (*begin != '\0') {
    parts[n] = strdup(begin);
    if (parts[n] == nullptr) {
      argv_release(parts);
      return nullptr;
    }
    ++n;
  }
  parts[n] = nullptr;
  if (count != nullptr) *count = n;
  return parts;
}

// Keeps the step from BIN_DIR to TARGET_DIR but starts it at the program's real directory. With
// the program at /opt/x/bin/cc, bin_dir /usr/local/bin/ and target_dir /usr/local/lib/, three
// leading components agree, one "../" leaves bin/, and the result is "/opt/x/bin/../lib/".
char* install_dir_relocate_core(const char* progname, const char* bin_dir, const char* target_dir,
                                int resolve_links) {
  if (progname == nullptr || bin_dir == nullptr || target_dir == nullptr) return nullptr;
  char* found = nullptr;
  const char* path_env = getenv("PATH");
  if (base_name_of(progname) == progname && path_env != nullptr) {
    size_t prog_len = strlen(progname);
    const char* element = path_env;
    for (;;) {
      const char* end = strchr(element, ':');
      size_t len = end != nullptr ? static_cast<size_t>(end - element) : strlen(element);
      // The 3 spare bytes hold either "./" or an added "/", and the terminator.
      char* candidate = static_cast<char*>(must_malloc(len + prog_len + 3));
      // An empty PATH element stands for the current directory.
      if (len == 0) {
        strcpy(candidate, "./");
      } else {
        memcpy(candidate, element, len);
        candidate[len] = '\0';
        if (element[len - 1] != '/') strcat(candidate, "/");
      }
      strcat(candidate, progname);
      struct stat sb;
      // Directories can pass the X_OK test as well, so the file type is checked too.
      if (access(candidate, X_OK) == 0 && stat(candidate, &sb) == 0 && S_ISREG(sb.st_mode)) {
        found = candidate;
        break;
      }
      free(candidate);
      if (end == nullptr) break;
      element = end + 1;
    }
  }
  const char* name = found != nullptr ? found : progname;
  char* full = resolve_links ? real_path_copy(name) : strdup(name);
  free(found);
  if (full == nullptr) return nullptr;

  int n = 0, b = 0, t = 0;
  char** prog_parts = path_components_of(full, &n);
  char** bin_parts = path_components_of(bin_dir, &b);
  char** target_parts = path_components_of(target_dir, &t);
  free(full);
  char* result = nullptr;
  if (prog_parts != nullptr && bin_parts != nullptr && target_parts != nullptr) {
    // Drop the program's own file name.
    --n;
    free(prog_parts[n]);
    // Shortens the vector by one, so argv_release does not meet the freed name again.
    prog_parts[n] = nullptr;
    bool same_dir = n == b;
    for (int i = 0; same_dir && i < n; ++i) same_dir = strcmp(prog_parts[i], bin_parts[i]) == 0;
    // A program still in its configured directory needs no relocation, and the result stays NULL.
    if (!(n == b && (n <= 0 || same_dir))) {
      int common = 0;
      while (common < b && common < t && strcmp(bin_parts[common], target_parts[common]) == 0) ++common;
      // With no leading component in common, no relative step links the two directories.
      if (common > 0) {
        size_t len = 1;
        for (int i = 0; i < n; ++i) len += strlen(prog_parts[i]);
        len += 3 * static_cast<size_t>(b - common);
        for (int i = common; i < t; ++i) len += strlen(target_parts[i]);
        result = static_cast<char*>(malloc(len));
        if (result != nullptr) {
          char* out = result;
          for (int i = 0; i < n; ++i) out = stpcpy(out, prog_parts[i]);
          for (int i = common; i < b; ++i) out = stpcpy(out, "../");
          for (int i = common; i < t; ++i) out = stpcpy(out, target_parts[i]);
          *out = '\0';
        }
      }
    }
  }
  argv_release(prog_parts);
  argv_release(bin_parts);
  argv_release(target_parts);
  return result;
}

char* install_dir_relocate(const char* progname, const char* bin_dir, const char* target_dir) {
  return install_dir_relocate_core(progname, bin_dir, target_dir, 1);
}

char* install_dir_relocate_nolinks(const char* progname, const char* bin_dir, const char* target_dir) {
  return install_dir_relocate_core(progname, bin_dir, target_dir, 0);
}

// The first candidate that is a directory open to reading, writing and searching wins. Later
// changes to the environment have no effect, since the choice is kept.
const char* scratch_dir_pick() {
  if (remembered_tmpdir != nullptr) return remembered_tmpdir;
  const char* candidates[] = {getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"), "/tmp/", "/var/tmp", "/tmp"};
  const char* chosen = ".";
  for (const char* dir : candidates) {
    struct stat sb;
    if (dir != nullptr && access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &sb) == 0 && S_ISDIR(sb.st_mode)) {
      chosen = dir;
      break;
    }
  }
  remembered_tmpdir = concat_new(chosen, "/", nullptr);
  return remembered_tmpdir;
}

// With prefix NULL, suffix ".o" and directory "/var/x/" the template is "/var/x/ccXXXXXX.o";
// mkstemps needs the suffix length to find the X's. Failure aborts, so callers never see NULL.
char* scratch_file_create(const char* prefix, const char* suffix) {
  const char* dir = scratch_dir_pick();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";
  char* name = concat_new(dir, prefix, "XXXXXX", suffix, nullptr);
  int fd = mkstemps(name, static_cast<int>(strlen(suffix)));
  if (fd < 0) {
    // Saved first, because fflush may change errno.
    int e = errno;
    fflush(stdout);
    fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, sys_error_text(e));
    abort();
  }
  if (close(fd) != 0) abort();
  return name;
}

char* scratch_file_create_default(const char* suffix) { return scratch_file_create(nullptr, suffix); }

// Pointers handed out earlier by the two remembering functions may dangle after this.
void paths_reset_for_tests() {
  free(remembered_cwd_owned);
  remembered_cwd_owned = nullptr;
  remembered_cwd = nullptr;
  remembered_cwd_error = 0;
  free(remembered_tmpdir);
  remembered_tmpdir = nullptr;
}
