/*
 * Finds the separate debug file of an object and builds the link section that names one. The three
 * locate functions share one search: it takes a name from the debug link, the alternate link or
 * the build-id, forms five candidate paths in a fixed order and returns the first that passes the
 * check for its kind. Returned strings are heap blocks for the caller to free, while a build-id
 * belongs to the handle and is cached there. To write a link, the section is added and sized first
 * and filled afterwards, and both steps must be given the same base name so that the sizes agree.
 */
#include "objfile/debugfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "objfile/compress.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "support/host.h"
#include "support/paths.h"

namespace {

const char* g_debug_root = "/usr/lib/debug";

// Table for the reflected CRC-32, built at compile time. Entry i is the remainder of byte i after
// eight shifts: 128 is shifted down to 1 in seven steps and the eighth turns it into the
// polynomial, so t[128] is 0xedb88320.
struct crc_table {
  uint32_t t[256];
  constexpr crc_table() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr crc_table kCrc;

// A name taken from a file names a file in the searched directories and
// nothing else: no directory part, no "." or "..".
bool plain_file_name(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr;
}

// The CRC-32 of the regular file PATH, or false (not regular, too large,
// unreadable).
bool crc_of_file(const char* path, uint32_t* out) {
  uint64_t size = 0;
  int fd = host_open_regular_read(path, &size);
  if (fd < 0) return false;
  bool ok = size <= kam_debug_file_crc_limit;
  uint32_t crc = 0;
  kam_byte buf[8192];
  uint64_t done = 0;
  while (ok) {
    int64_t n = host_pread(fd, buf, sizeof buf, static_cast<int64_t>(done));
    if (n < 0) ok = false;
    // End of file leaves ok set and a read error has just cleared it, so both leave the loop here
    // with the right result.
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
    // The size was tested at opening, but a file that grows while it is read could still pass the
    // limit, so the running total is tested too.
    if (done > kam_debug_file_crc_limit) ok = false;
    crc = kam_crc32_update(crc, buf, n);
  }
  host_close(fd);
  if (ok) *out = crc;
  return ok;
}

enum class debug_kind { link, altlink, build_id };

char* get_name(kam* abfd, debug_kind kind, uint32_t* crc) {
  if (kind == debug_kind::link) return kam_get_debuglink_info(abfd, crc);
  if (kind == debug_kind::altlink) {
    kam_size_type len = 0;
    kam_byte* id = nullptr;
    char* name = kam_get_debugaltlink_info(abfd, &len, &id);
    free(id);
    return name;
  }
  const kam_build_id* id = kam_get_build_id(abfd);
  if (id == nullptr) return nullptr;
  static const char hex[] = "0123456789abcdef";
  // The first id byte names a directory and the rest the file: the bytes ab cd ef give
  // ".build-id/ab/cdef.debug".
  std::string s = ".build-id/";
  s += hex[id->data[0] >> 4];
  s += hex[id->data[0] & 15];
  s += '/';
  for (uint64_t i = 1; i < id->size; ++i) {
    s += hex[id->data[i] >> 4];
    s += hex[id->data[i] & 15];
  }
  s += ".debug";
  return strdup(s.c_str());
}

bool check_build_id(kam* abfd, const char* path) {
  const kam_build_id* want = kam_get_build_id(abfd);
  if (want == nullptr) return false;
  int fd = host_open_regular_read(path, nullptr);
  if (fd < 0) return false;
  kam* cand = kam_fdopenr(path, nullptr, fd);
  if (cand == nullptr) return false;
  bool ok = false;
  if (kam_recognize_format(cand, kam_kind_object)) {
    const kam_build_id* got = kam_get_build_id(cand);
    // Sizes are compared first, so memcmp reads no further than either id reaches.
    ok = got != nullptr && got->size == want->size &&
         memcmp(got->data, want->data, want->size) == 0;
  }
  kam_close_after_done(cand);
  return ok;
}

// The proof asked of a candidate depends on the kind: a debug link needs a matching CRC, an
// alternate link a regular file that opens, and a build-id an object carrying the same id. The crc
// argument matters to the first kind alone.
bool check(kam* abfd, debug_kind kind, const char* path, uint32_t crc) {
  if (kind == debug_kind::link) {
    uint32_t got;
    return crc_of_file(path, &got) && got == crc;
  }
  if (kind == debug_kind::altlink) {
    int fd = host_open_regular_read(path, nullptr);
    if (fd < 0) return false;
    host_close(fd);
    return true;
  }
  return check_build_id(abfd, path);
}

// Keeps the trailing slash so that a name can be appended directly: "/usr/bin/ls" gives
// "/usr/bin/" and "ls" gives an empty string.
std::string dir_part(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? std::string() : std::string(path, slash + 1 - path);
}

char* find_separate_debug_file(kam* abfd, const char* debug_dir, bool include_dirs,
                               debug_kind kind) {
  if (abfd->filename == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  uint32_t crc = 0;
  char* name = get_name(abfd, kind, &crc);
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') {
    free(name);
    kam_set_error(KAM_E_NO_DEBUG_SECTION);
    return nullptr;
  }
  // A build-id name is exempt because get_name makes it from hex digits with slashes of its own.
  if (kind != debug_kind::build_id && !plain_file_name(name)) {
    free(name);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  std::string dir, canon;
  if (include_dirs) {
    dir = dir_part(abfd->filename);
    // The global directories mirror resolved paths, so symbolic links in the object's name are
    // followed first. If that fails, canon stays empty.
    char* real = real_path_copy(abfd->filename);
    if (real != nullptr) {
      canon = dir_part(real);
      free(real);
    }
  }
  if (debug_dir == nullptr) debug_dir = ".";
  std::string root = g_debug_root;
  // For /usr/bin/ls with the link name ls.debug, the first three candidates are /usr/bin/ls.debug,
  // /usr/bin/.debug/ls.debug and /usr/lib/debug/usr/bin/ls.debug. Their order is the order of
  // preference.
  std::string candidates[5];
  candidates[0] = dir + name;
  candidates[1] = dir + ".debug/" + name;
  candidates[2] = root + (include_dirs ? canon : "/") + name;
  candidates[3] = root + "/usr" + (include_dirs ? canon : "/") + name;
  size_t dl = strlen(debug_dir);
  candidates[4] = debug_dir;
  // A separator is left out when canon brings its own leading slash: /opt/dbg and /usr/bin/ join
  // as /opt/dbg/usr/bin/.
  if (dl > 1 && debug_dir[dl - 1] != '/' && !(include_dirs && !canon.empty() && canon[0] == '/'))
    candidates[4] += '/';
  if (include_dirs) candidates[4] += canon;
  candidates[4] += name;
  free(name);
  for (const std::string& c : candidates)
    if (check(abfd, kind, c.c_str(), crc)) return strdup(c.c_str());
  return nullptr;
}

// The whole named section as a heap block, or NULL when it is missing,
// empty of contents or shorter than 8 bytes.
kam_byte* section_contents(kam* abfd, const char* name, kam_size_type* size) {
  asection* sec = kam_find_section(abfd, name);
  if (sec == nullptr || (sec->flags & KAM_SEC_HAS_CONTENTS) == 0) return nullptr;
  kam_size_type n = kam_section_readable_size(abfd, sec);
  if (n < 8) return nullptr;
  kam_byte* contents = nullptr;
  if (!kam_malloc_and_get_section(abfd, sec, &contents)) {
    free(contents);
    return nullptr;
  }
  *size = n;
  return contents;
}

}  // namespace

// Inverting on entry and on exit lets calls be chained: start with 0 and pass each result to the
// next call. The bytes "123456789" give 0xcbf43926 whether fed at once or in pieces.
uint32_t kam_crc32_update(uint32_t crc, const kam_byte* bytes, int64_t length) {
  if (length <= 0) return crc;
  crc = ~crc;
  for (int64_t i = 0; i < length; ++i) crc = kCrc.t[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// The section begins with the NUL-terminated name, so its contents block is itself returned as the
// string.
char* kam_get_debuglink_info(kam* abfd, uint32_t* crc_out) {
  if (abfd == nullptr || crc_out == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return nullptr;
  }
  kam_size_type size = 0;
  kam_byte* contents = section_contents(abfd, ".gnu_debuglink", &size);
  if (contents == nullptr) return nullptr;
  uint64_t n = strnlen(reinterpret_cast<char*>(contents), size);
  // The CRC follows the name and its NUL, padded to four bytes: lengths 8 and 11 both put it at
  // offset 12.
  uint64_t at = (n & ~uint64_t{3}) + 4;
  // An n equal to size means that no NUL was found. Testing at against size before subtracting
  // keeps the unsigned difference from wrapping.
  if (n >= size || at > size || size - at < 4) {
    free(contents);
    return nullptr;
  }
  *crc_out = abfd->target->data_load32(contents + at);
  return reinterpret_cast<char*>(contents);
}

char* kam_get_debuglink_info_entry(kam* abfd, uint32_t* crc_out) {
  return kam_get_debuglink_info(abfd, crc_out);
}

// On success the caller owns two heap blocks, the name and the id. The id is whatever follows the
// name's NUL, up to the end of the section.
char* kam_get_debugaltlink_info(kam* abfd, kam_size_type* length_out, kam_byte** build_id_out) {
  if (abfd == nullptr || length_out == nullptr || build_id_out == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return nullptr;
  }
  kam_size_type size = 0;
  kam_byte* contents = section_contents(abfd, ".gnu_debugaltlink", &size);
  if (contents == nullptr) return nullptr;
  uint64_t n = strnlen(reinterpret_cast<char*>(contents), size) + 1;
  // Catches both a missing NUL, where n is size + 1, and a name with no id bytes behind it.
  if (n >= size) {
    free(contents);
    return nullptr;
  }
  *length_out = size - n;
  *build_id_out = static_cast<kam_byte*>(malloc(size - n));
  if (*build_id_out == nullptr) {
    free(contents);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(*build_id_out, contents + n, size - n);
  return reinterpret_cast<char*>(contents);
}

const kam_build_id* kam_get_build_id(kam* abfd) {
  auto* cached = static_cast<const kam_build_id*>(abfd->build_id);
  if (cached != nullptr && cached->size != 0) return cached;
  asection* sec = kam_find_section(abfd, ".note.gnu.build-id");
  if (sec == nullptr || (sec->flags & KAM_SEC_HAS_CONTENTS) == 0) {
    kam_set_error(KAM_E_NO_DEBUG_SECTION);
    return nullptr;
  }
  kam_size_type size = kam_section_readable_size(abfd, sec);
  // The note header and name take 16 bytes, so this asks for room for at least 20 more.
  if (size < 36) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  kam_byte* contents = nullptr;
  if (!kam_malloc_and_get_section(abfd, sec, &contents)) {
    free(contents);
    return nullptr;
  }
  const kam_format_vector* v = abfd->target;
  uint64_t namesz = v->hdr_load32(contents);
  uint64_t descsz = v->hdr_load32(contents + 4);
  uint64_t type = v->hdr_load32(contents + 8);
  // The id starts after the 12-byte header and the name padded to four bytes, so a name size of 4
  // gives offset 16.
  uint64_t desc_at = 12 + ((namesz + 3) & ~uint64_t{3});
  kam_build_id* id = nullptr;
  // Type 3 with the owner "GNU" marks a build-id note, and the name size of 4 counts the NUL. The
  // first note in the section is the one examined.
  if (descsz != 0 && descsz <= 0x7ffffffe && type == 3 && namesz == 4 &&
      memcmp(contents + 12, "GNU", 3) == 0 && desc_at + descsz <= size) {
    // Allocated from the handle, so callers must not free it; the id bytes follow the size field
    // directly.
    id = static_cast<kam_build_id*>(kam_obj_alloc(abfd, offsetof(kam_build_id, data) + descsz));
    if (id != nullptr) {
      id->size = descsz;
      memcpy(id->data, contents + desc_at, descsz);
      abfd->build_id = id;
    }
  } else {
    kam_set_error(KAM_E_BAD_OPERATION);
  }
  free(contents);
  return id;
}

char* kam_locate_debuglink_file(kam* abfd, const char* debug_dir) {
  return find_separate_debug_file(abfd, debug_dir, true, debug_kind::link);
}

char* kam_locate_debugaltlink_file(kam* abfd, const char* debug_dir) {
  return find_separate_debug_file(abfd, debug_dir, true, debug_kind::altlink);
}

char* kam_locate_build_id_debug_file(kam* abfd, const char* debug_dir) {
  return find_separate_debug_file(abfd, debug_dir, false, debug_kind::build_id);
}

asection* kam_add_debuglink_section(kam* abfd, const char* debug_file) {
  if (abfd == nullptr || debug_file == nullptr || kam_find_section(abfd, ".gnu_debuglink")) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  uint64_t n = strlen(base_name_of(debug_file));
  asection* sec = kam_create_section_with_flags(abfd, ".gnu_debuglink", 0x2108);
  if (sec == nullptr) return nullptr;
  // Room for the name, its NUL and padding, then four bytes of CRC: a name of 8 characters needs
  // 16 bytes. kam_fill_debuglink_section repeats this formula.
  if (!kam_assign_section_size(sec, (n & ~uint64_t{3}) + 8)) return nullptr;
  sec->alignment_power = 2;
  return sec;
}

bool kam_fill_debuglink_section(kam* abfd, asection* sec, const char* debug_file) {
  if (abfd == nullptr || sec == nullptr || debug_file == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  uint32_t crc;
  // The debug file must have its final contents by now, since a later change would no longer match
  // the stored CRC.
  if (!crc_of_file(debug_file, &crc)) {
    kam_set_error(KAM_E_SYSCALL);
    return false;
  }
  const char* base = base_name_of(debug_file);
  uint64_t n = strlen(base);
  uint64_t size = (n & ~uint64_t{3}) + 8;
  // The zero fill supplies the name's NUL and the padding before the CRC.
  std::string buf(size, '\0');
  memcpy(buf.data(), base, n);
  abfd->target->data_store32(crc, reinterpret_cast<kam_byte*>(buf.data() + size - 4));
  return kam_put_section_data(abfd, sec, buf.data(), 0, size);
}

char* kam_extract_object_only_section(kam* abfd) {
  asection* sec = abfd->object_only_section;
  if (sec == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  kam_byte* contents = nullptr;
  if (!kam_full_section_bytes(abfd, sec, &contents)) {
    free(contents);
    return nullptr;
  }
  uint64_t size = kam_section_readable_size(abfd, sec);
  char* path = scratch_file_create_default(".obj-only.o");
  FILE* f = fopen(path, "wb");
  bool ok = f != nullptr;
  uint64_t done = 0;
  while (ok && done < size) {
    // fwrite may take fewer bytes than offered; the loop goes on with the rest and treats no
    // progress as failure.
    size_t n = fwrite(contents + done, 1, size - done, f);
    if (n == 0 || ferror(f)) ok = false;
    done += n;
  }
  // Buffered bytes may reach the disk no earlier than fclose, so its result counts as well.
  if (f != nullptr && fclose(f) != 0) ok = false;
  free(contents);
  if (!ok) {
    host_unlink(path);
    free(path);
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  return path;
}

// Stores the pointer, not a copy, so the string must outlive later searches. Null restores the
// default.
void _kam_set_global_debug_root_for_tests(const char* root) {
  g_debug_root = root != nullptr ? root : "/usr/lib/debug";
}
