#include "linker/emul/vkelf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "linker/lang.h"
#include "linker/settings.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

constexpr uint32_t hints_magic = 0x746e6845;  // "Ehnt"
constexpr uint64_t hints_header_size = 128;

uint32_t word(const unsigned char* p, bool little) {
  return little ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24
                : static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
                      static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}

char** empty_list() { return static_cast<char**>(must_calloc(1, sizeof(char*))); }

// Where the directory list lies, from a header of 128 bytes; false when
// the header is not a hints header.
bool list_span(const unsigned char* header, uint64_t file_size, uint64_t* offset, uint64_t* length) {
  bool little;
  if (word(header, true) == hints_magic) {
    little = true;
  } else if (word(header, false) == hints_magic) {
    little = false;
  } else {
    return false;
  }
  if (word(header + 4, little) != 1) return false;
  const uint64_t strtab = word(header + 8, little);
  const uint64_t dirlist = word(header + 16, little);
  const uint64_t dirlistlen = word(header + 20, little);
  // Sums of 32-bit values cannot overflow 64 bits; the list and its
  // terminating byte must lie within the file.
  const uint64_t start = strtab + dirlist;
  if (start > file_size || dirlistlen + 1 > file_size - start) return false;
  *offset = start;
  *length = dirlistlen;
  return true;
}

char** split(const char* list, uint64_t length, const char* sysroot) {
  uint64_t pieces = 1;
  for (uint64_t i = 0; i < length; ++i)
    if (list[i] == ':') ++pieces;
  char** out = static_cast<char**>(must_calloc(pieces + 1, sizeof(char*)));
  uint64_t n = 0;
  uint64_t start = 0;
  const std::string root = sysroot != nullptr ? sysroot : "";
  for (uint64_t i = 0; i <= length; ++i) {
    // The list ends at its length or at an embedded NUL.
    const bool end = i == length || list[i] == '\0';
    if (!end && list[i] != ':') continue;
    if (i > start) {
      std::string dir(list + start, i - start);
      if (dir[0] == '/') dir = root + dir;
      out[n++] = must_strdup(dir.c_str());
    }
    if (end) break;
    start = i + 1;
  }
  return out;
}

char** cached_dirs = nullptr;

}  // namespace

void vkelf_path_list_append(char** list, const char* path) {
  if (*list == nullptr || **list == '\0') {
    free(*list);
    *list = must_strdup(path);
    return;
  }
  const char sep = link_config.rpath_separator != '\0' ? link_config.rpath_separator : ':';
  const size_t len = strlen(path);
  for (const char* p = *list; p != nullptr;) {
    if (strncmp(p, path, len) == 0 && (p[len] == '\0' || p[len] == sep)) return;
    p = strchr(p, sep);
    if (p != nullptr) ++p;
  }
  const size_t old = strlen(*list);
  *list = static_cast<char*>(must_realloc(*list, old + len + 2));
  (*list)[old] = sep;
  memcpy(*list + old + 1, path, len + 1);
}

char** vkelf_hints_parse(const unsigned char* data, uint64_t size, const char* sysroot) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (data == nullptr || size < hints_header_size || !list_span(data, size, &offset, &length))
    return empty_list();
  return split(reinterpret_cast<const char*>(data + offset), length, sysroot);
}

char** vkelf_hints_read(const char* path, const char* sysroot) {
  const int fd = host_open_read(path);
  if (fd < 0) return empty_list();
  char** result = nullptr;
  uint64_t size = 0;
  unsigned char header[hints_header_size];
  uint64_t offset = 0;
  uint64_t length = 0;
  if (host_file_size_of_fd(fd, &size) && size >= hints_header_size &&
      host_pread(fd, header, hints_header_size, 0) == static_cast<int64_t>(hints_header_size) &&
      list_span(header, size, &offset, &length)) {
    char* list = static_cast<char*>(must_malloc(length + 1));
    if (host_pread(fd, list, length + 1, static_cast<int64_t>(offset)) ==
        static_cast<int64_t>(length + 1))
      result = split(list, length, sysroot);
    free(list);
  }
  host_close(fd);
  return result != nullptr ? result : empty_list();
}

void vkelf_hints_free(char** dirs) {
  if (dirs == nullptr) return;
  for (char** d = dirs; *d != nullptr; ++d) free(*d);
  free(dirs);
}

char* const* vkelf_hints_dirs() {
  if (cached_dirs == nullptr) {
    const char* root = lang_sysroot != nullptr ? lang_sysroot : "";
    const std::string path = std::string(root) + "/var/run/ld-elf.so.hints";
    cached_dirs = vkelf_hints_read(path.c_str(), root);
  }
  return cached_dirs;
}

void vkelf_reset_for_tests() {
  vkelf_hints_free(cached_dirs);
  cached_dirs = nullptr;
}
