// Writing "ar" archives.

#include "objfile/archive_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "support/paths.h"

namespace {

// Ceiling on the buffer that emit_members allocates; contents of larger members go through it in
// pieces.
constexpr uint64_t kCopyBuffer = 8388608;
constexpr const char kTerminator[2] = {'`', '\n'};

// A zero in the target means no limit of its own, and the whole 16-byte name field is usable.
unsigned name_max(const kam* archive) {
  return archive->target->archive_name_max != 0 ? archive->target->archive_name_max : 16;
}

char pad_char(const kam* archive) {
  return archive->target->archive_name_pad != 0 ? static_cast<char>(archive->target->archive_name_pad)
                                                : ' ';
}

// Rounds up to an even number, as 7 to 8 while 8 stays, because members start at even positions.
uint64_t even(uint64_t v) { return (v + 1) & ~uint64_t{1}; }

bool write_all(kam* abfd, const void* data, uint64_t count) {
  return kam_write_bytes(data, count, abfd) == count;
}

// The member's size in the archive: its parsed size.
uint64_t member_size(const kam* member) { return member->member_data->parsed_size; }

// The member header's size on disk, name included for BSD 4.4 names.
uint64_t member_extent(const kam* archive, const kam* member) {
  // A thin archive stores no contents, so each member advances the position by its header alone.
  if (archive->thin_archive) return KAM_AR_HEADER_SIZE;
  // Must agree byte for byte with what emit_members writes, since the index positions are sums of
  // these. A 20-byte inline name and 101 bytes of contents give 60 + 20 + 101 = 181, so 182 with
  // the padding byte.
  return even(KAM_AR_HEADER_SIZE + member->member_data->inline_name_size + member_size(member));
}

// The member's name as the archive stores it: the base name, or the whole
// path with the full-path flag.
const char* stored_name(const kam* archive, const kam* member) {
  const char* path = member->filename;
  if (path == nullptr) return nullptr;
  return (archive->file_flags & KAM_FILE_ARCHIVE_FULL_PATH) ? path : base_name_of(path);
}

// A member-info block for a member that has none, from the file system.
bool build_member_info(kam* archive, kam* member) {
  // Gathers size, date, owner and mode, then lays them out as text in a fresh header. The name
  // field stays blank here; _kam_generic_emit_archive fills it through fit_member_name.
  uint64_t size = 0;
  int64_t date = 0;
  long uid = 0, gid = 0;
  unsigned long mode = 0644;
  // A member held in memory has no file to stat, so it takes the current time, this process's
  // owner and the default mode 0644.
  if (member->file_flags & KAM_FILE_IN_MEMORY) {
    auto* buffer = static_cast<kam_mem_buffer*>(member->stream);
    size = buffer != nullptr ? buffer->size : 0;
    date = static_cast<int64_t>(kam_timestamp_now(0));
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  } else {
    struct stat st;
    if (member->filename == nullptr || stat(member->filename, &st) != 0) {
      kam_set_error(KAM_E_SYSCALL);
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    date = static_cast<int64_t>(kam_timestamp_now(static_cast<uint64_t>(st.st_mtime)));
    uid = static_cast<long>(st.st_uid);
    gid = static_cast<long>(st.st_gid);
    mode = st.st_mode;
  }
  // Deterministic output must not depend on who built the archive or when, so date, owner and mode
  // get fixed values; the size is kept.
  if (archive->file_flags & KAM_FILE_DETERMINISTIC) {
    date = 0;
    uid = gid = 0;
    mode = 0644;
  }
  // Record and header share one block, the header right behind the record, so a single free
  // releases both. Zeroing also leaves inline_name_size at 0, which member_extent relies on for
  // ordinary names.
  const uint64_t bytes = sizeof(kam_archive_member_info) + KAM_AR_HEADER_SIZE + 1;
  auto* info = static_cast<kam_archive_member_info*>(kam_heap_alloc_zeroed(bytes));
  if (info == nullptr) return false;
  char* hdr = reinterpret_cast<char*>(info + 1);
  memset(hdr, ' ', KAM_AR_HEADER_SIZE);
  // Fixed columns of the header: date at 16, owner at 28, group at 34, mode at 40, size at 48 and
  // the two-byte end at 58.
  _kam_ar_pad_field(hdr + 16, 12, "%-12" PRId64, static_cast<uint64_t>(date));
  _kam_ar_pad_field(hdr + 28, 6, "%" PRId64, static_cast<uint64_t>(static_cast<int64_t>(uid)));
  _kam_ar_pad_field(hdr + 34, 6, "%" PRId64, static_cast<uint64_t>(static_cast<int64_t>(gid)));
  _kam_ar_pad_field(hdr + 40, 8, "%-8" PRIo64, mode);
  // A size of more than ten digits fails the member here, before member_data is set, so no
  // half-built record stays attached.
  if (!_kam_ar_size_field(hdr + 48, 10, size)) {
    free(info);
    return false;
  }
  memcpy(hdr + 58, kTerminator, 2);
  info->raw_header = hdr;
  info->parsed_size = size;
  member->member_data = info;
  return true;
}

// Blanks the field first so that nothing of an earlier name remains behind a shorter one; a longer
// name is cut at 16 bytes.
void put_name_field(char* header, const char* name, size_t len) {
  memset(header, ' ', KAM_AR_NAME_FIELD);
  memcpy(header, name, len < size_t{KAM_AR_NAME_FIELD} ? len : size_t{KAM_AR_NAME_FIELD});
}

// Writes the members in list order, each as header, contents and padding. The first failure ends
// the walk, and the buffer is freed on that path too.
bool emit_members(kam* archive) {
  uint64_t largest = 0;
  if (!archive->thin_archive)
    for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next)
      if (member_size(m) > largest) largest = member_size(m);
  // Sized to the largest member, within the ceiling, and at least one byte so that a null result
  // means a failed allocation even when the members are empty or the archive is thin.
  const uint64_t buffer_size = largest < kCopyBuffer ? (largest != 0 ? largest : 1) : kCopyBuffer;
  auto* buffer = static_cast<kam_byte*>(kam_heap_alloc(buffer_size));
  if (buffer == nullptr) return false;
  bool ok = true;
  for (kam* m = archive->archive_head; ok && m != nullptr; m = m->archive_next) {
    if (!archive->target->emit_member_header(archive, m)) {
      ok = false;
      break;
    }
    // The contents of a thin archive's members stay in their own files; the header is all that is
    // written.
    if (archive->thin_archive) continue;
    // Format probing and symbol reading may have moved the member's position, so copying starts
    // from an explicit rewind.
    if (kam_set_position(m, 0, SEEK_SET) != 0) {
      kam_set_input_error(m, kam_current_error());
      ok = false;
      break;
    }
    const uint64_t size = member_size(m);
    // With the full 8388608-byte buffer, a member of 20000000 bytes goes out as two full pieces
    // and one of 3222784.
    for (uint64_t done = 0; done < size;) {
      const uint64_t n = size - done < buffer_size ? size - done : buffer_size;
      errno = 0;
      if (kam_read_bytes(buffer, n, m) != n) {
        // A short read with no more specific error counts as truncation; another error is kept.
        // Either way it is recorded against the member, not the archive.
        if (kam_current_error() == KAM_E_OK || kam_current_error() == KAM_E_TRUNCATED)
          kam_set_error(KAM_E_TRUNCATED);
        kam_set_input_error(m, kam_current_error());
        ok = false;
        break;
      }
      if (!write_all(archive, buffer, n)) {
        ok = false;
        break;
      }
      done += n;
    }
    // The newline after odd-sized contents is not counted in the header's size, but member_extent
    // allows for it.
    if (ok && (size & 1) != 0 && !write_all(archive, "\n", 1)) ok = false;
  }
  free(buffer);
  return ok;
}

// Set by the first plugin message, so that an archive full of such members yields one report
// instead of one per member or symbol.
bool lto_report_given = false;

void report_plugin_needed(kam* member) {
  if (lto_report_given) return;
  lto_report_given = true;
  _kam_report_error("%pB: plugin needed to handle lto object", member);
}

// The header position of every member, for the entries in order; false when
// a position does not fit 32 bits.  POSITIONS receives one per entry.
bool entry_positions(kam* archive, uint64_t first, kam_index_name_entry* entries, unsigned count,
                     uint64_t* positions) {
  // Walks members and entries in step, so the entries must be grouped by member in list order, as
  // _kam_build_symbol_index makes them. With FIRST 100, a 10-byte member with two entries and then
  // a member with one, the positions are 100, 100 and 170.
  bool fits = true;
  uint64_t pos = first;
  unsigned i = 0;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    while (i < count && entries[i].member == m) {
      positions[i++] = pos;
      // Tested just for members that have entries: one without indexed symbols may lie beyond 4
      // GiB without forcing the wide index.
      if (pos > 0xFFFFFFFFull) fits = false;
    }
    pos += member_extent(archive, m);
  }
  // Entries of members that are not on the list (none are expected).
  for (; i < count; i++) positions[i] = 0;
  return fits;
}

// Leaves the mode and size columns blank; the callers fill in the size once they know it.
void index_header(char* hdr, const char* name, uint64_t date, long uid, long gid) {
  memset(hdr, ' ', KAM_AR_HEADER_SIZE);
  memcpy(hdr, name, strlen(name));
  _kam_ar_pad_field(hdr + 16, 12, "%" PRId64, date);
  _kam_ar_pad_field(hdr + 28, 6, "%" PRId64, static_cast<uint64_t>(static_cast<int64_t>(uid)));
  _kam_ar_pad_field(hdr + 34, 6, "%" PRId64, static_cast<uint64_t>(static_cast<int64_t>(gid)));
  memcpy(hdr + 58, kTerminator, 2);
}

// Most significant byte first: 0x01020304 in 4 bytes becomes 01 02 03 04.
void put_be(kam_byte* p, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) p[i] = static_cast<kam_byte>(v >> (8 * (bytes - 1 - i)));
}

// The names go out in entry order, each with its NUL. The wide index stores no name offsets, so
// this order is what ties a name to its position.
bool write_names(kam* archive, kam_index_name_entry* entries, unsigned count) {
  for (unsigned i = 0; i < count; i++)
    if (!write_all(archive, *entries[i].name, strlen(*entries[i].name) + 1)) return false;
  return true;
}

// Writes the big-endian index: a count, one header position per symbol, then the names. WIDTH is
// the size in bytes of the count and of each position, 4 or 8.
bool write_wide_index(kam* archive, unsigned table_size, kam_index_name_entry* entries,
                      unsigned count, int string_size, unsigned width) {
  // Three symbols with 20 bytes of names take 20 + 12 + 4 = 36 bytes at width 4, and 20 + 24 + 8 =
  // 52, padded to 56, at width 8.
  const uint64_t raw = static_cast<uint64_t>(string_size) + static_cast<uint64_t>(width) * count + width;
  const uint64_t z = width == 8 ? (raw + 7) & ~uint64_t{7} : even(raw);
  uint64_t* positions =
      static_cast<uint64_t*>(kam_heap_alloc((count != 0 ? count : 1) * sizeof(uint64_t)));
  if (positions == nullptr) return false;
  // Where the first member's header will land: behind the magic, this index with its header, and
  // the long-name member, whose header TABLE_SIZE already includes.
  const uint64_t first = KAM_AR_MAGIC_SIZE + KAM_AR_HEADER_SIZE + z + table_size;
  const bool fits = entry_positions(archive, first, entries, count, positions);
  // Nothing has been written yet, so the 64-bit form can still take over. It computes the
  // positions anew, because the larger index moves every member.
  if (width == 4 && !fits) {
    free(positions);
    return _kam_write_sym64_index(archive, table_size, entries, count, string_size);
  }
  char hdr[KAM_AR_HEADER_SIZE];
  const bool det = (archive->file_flags & KAM_FILE_DETERMINISTIC) != 0;
  index_header(hdr, width == 8 ? "/SYM64/" : "/", det ? 0 : kam_timestamp_now(0), 0, 0);
  _kam_ar_pad_field(hdr + 40, 8, "%-7" PRIo64, 0);
  bool ok = _kam_ar_size_field(hdr + 48, 10, z);
  ok = ok && write_all(archive, hdr, KAM_AR_HEADER_SIZE);
  kam_byte word[8];
  put_be(word, count, width);
  ok = ok && write_all(archive, word, width);
  for (unsigned i = 0; ok && i < count; i++) {
    put_be(word, positions[i], width);
    ok = write_all(archive, word, width);
  }
  free(positions);
  ok = ok && write_names(archive, entries, count);
  static const kam_byte zeros[8] = {};
  // The size in the header includes this padding, so exactly z bytes must follow it.
  if (ok && z > raw) ok = write_all(archive, zeros, z - raw);
  return ok;
}

// One symbol of the member is taken into the index.
bool wanted_in_index(const asymbol* sym) {
  // Undefined symbols are what a link looks up in the index, not what a member offers, so they
  // stay out. Common symbols are taken by their section, whatever their flags.
  if (sym->section == nullptr || kam_is_und_section(sym->section)) return false;
  return (sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_INDIRECT | KAM_SYM_GNU_UNIQUE)) != 0 ||
         kam_is_com_section(sym->section);
}

// Backs the pointer that _kam_relative_member_path returns, so each call overwrites the result of
// the one before.
std::string relative_result;

// PATH made absolute and free of "." and ".." elements: resolved where the
// file exists, else its directory resolved, else taken element by element
// from the working directory.
std::string absolute_path(const char* path) {
  // Without a resolved path the text is used as given, and the steps below clean it up.
  char* real = real_path_copy(path);
  std::string out = real != nullptr ? real : path;
  free(real);
  if (out.find("/..") == std::string::npos && out.find("/./") == std::string::npos &&
      !out.empty() && out[0] == '/')
    return out;
  std::string joined = out;
  if (joined.empty() || joined[0] != '/') {
    const char* cwd = current_directory();
    joined = std::string(cwd != nullptr ? cwd : "") + "/" + joined;
  }
  std::string result;
  size_t i = 0;
  // Rebuilds the path one element at a time: "/a/./b/../c" becomes "/a/c". Empty elements from
  // doubled slashes drop out.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    const std::string part = joined.substr(i, j - i);
    // A ".." removes the last element kept; at the root there is none, and the result stays empty,
    // which is returned as "/".
    if (part == "..") {
      const size_t cut = result.rfind('/');
      result.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      result += "/" + part;
    }
    i = j + 1;
  }
  return result.empty() ? "/" : result;
}

}  // namespace

void _kam_archive_write_reset_for_tests() { lto_report_given = false; }

// Fills exactly WIDTH bytes and adds no NUL, since the next column follows directly. Shorter text
// is padded with spaces; longer text keeps its first WIDTH characters, so seven digits in a
// six-byte column lose the last.
void _kam_ar_pad_field(char* field, unsigned width, const char* format, uint64_t value) {
  char buf[24];
  snprintf(buf, sizeof buf, format, value);
  const size_t len = strlen(buf);
  if (len < width) {
    memcpy(field, buf, len);
    memset(field + len, ' ', width - len);
  } else {
    memcpy(field, buf, width);
  }
}

// Unlike _kam_ar_pad_field this refuses a value that does not fit, because a cut size would
// misplace everything a reader finds after it. Ten bytes hold at most 9999999999.
bool _kam_ar_size_field(char* field, unsigned width, uint64_t value) {
  char buf[24];
  snprintf(buf, sizeof buf, "%-10" PRIu64, value);
  const size_t len = strlen(buf);
  if (len > width) {
    kam_set_error(KAM_E_TOO_BIG);
    return false;
  }
  memcpy(field, buf, len);
  memset(field + len, ' ', width - len);
  return true;
}

// Cuts the base name to the target's limit. The pad character is added just when the name is
// shorter than that, and the other header bytes are left alone, so the caller must have blanked
// the field.
void kam_trim_member_name(kam* archive, const char* path, char* header) {
  const char* name = base_name_of(path);
  const unsigned w = name_max(archive);
  size_t len = strlen(name);
  if (len > w) len = w;
  memcpy(header, name, len);
  if (len < w) header[len] = pad_char(archive);
}

void kam_trim_member_name_keep_suffix(kam* archive, const char* path, char* header) {
  const char* name = base_name_of(path);
  const unsigned w = name_max(archive);
  size_t len = strlen(name);
  if (len > w) {
    // Looks at the suffix of the uncut name; with a limit of 16, "verylongfilename.o" becomes
    // "verylongfilena.o".
    const bool dot_o = len >= 2 && strcmp(name + len - 2, ".o") == 0;
    len = w;
    memcpy(header, name, len);
    if (dot_o && len >= 2) memcpy(header + len - 2, ".o", 2);
  } else {
    memcpy(header, name, len);
  }
  // Compares with the field's width, not the target's limit: with a limit of 15, a name cut to 15
  // still gets its pad character in the last byte.
  if (len < 16) header[len] = pad_char(archive);
}

// Stores the name when it fits and leaves the field untouched when it does not; the traditional
// format cuts instead, as it has no long names.
void kam_dont_truncate_arname(kam* archive, const char* path, char* header) {
  if (archive->file_flags & KAM_FILE_TRADITIONAL_FORMAT) {
    kam_trim_member_name(archive, path, header);
    return;
  }
  const char* name = (archive->file_flags & KAM_FILE_ARCHIVE_FULL_PATH) ? path : base_name_of(path);
  if (name == nullptr) KAM_ABORT();
  const unsigned w = name_max(archive);
  const size_t len = strlen(name);
  if (len > w) return;  // left for the long-name table
  memcpy(header, name, len);
  // A name exactly at a limit of 15 is still followed by the pad character, while a 16-byte name
  // fills the field and has no room for one.
  if (len < w || (len == w && len < 16)) header[len] = pad_char(archive);
}

// Leaves the name field as the spaces the caller put there.
void _kam_stub_fit_member_name(kam*, const char*, char*) {}

const char* _kam_relative_member_path(const char* member_path, const char* archive_path) {
  const std::string m = absolute_path(member_path), a = absolute_path(archive_path);
  // Drop the leading directory elements the two share.
  size_t mi = 1, ai = 1;
  for (;;) {
    const size_t ms = m.find('/', mi), as = a.find('/', ai);
    // Stops before the last element of either path, so a file name is not taken for a shared
    // directory.
    if (ms == std::string::npos || as == std::string::npos) break;
    if (ms - mi != as - ai || m.compare(mi, ms - mi, a, ai, as - ai) != 0) break;
    mi = ms + 1;
    ai = as + 1;
  }
  relative_result.clear();
  // Each slash left in the archive's path is one directory to climb out of.
  for (size_t k = ai; k < a.size(); k++)
    if (a[k] == '/') relative_result += "../";
  relative_result += m.substr(mi);
  return relative_result.c_str();
}

bool _kam_build_long_name_table(kam* archive, bool trailing_slash, char** table,
                                kam_size_type* size) {
  *table = nullptr;
  *size = 0;
  // Works in two passes over the members: the first adds up the space and settles the short names
  // in their headers, the second fills the table and puts offsets in the headers. Both must choose
  // the same members and names, or the table would not match its allocation.
  const unsigned w = name_max(archive);
  const char pad = pad_char(archive);
  const bool thin = archive->thin_archive;
  const bool archive_relative = archive->filename != nullptr && archive->filename[0] != '/';
  // The path a thin archive records for a member.
  auto thin_path = [&](kam* m) -> std::string {
    const char* p = m->filename;
    // A member taken out of an ordinary archive has no file of its own, so the path of the archive
    // that holds it is recorded.
    if (m->archive != nullptr && !m->archive->thin_archive && m->archive != archive)
      p = m->archive->filename;
    if (p == nullptr) return std::string();
    if (p[0] != '/' && archive_relative) return _kam_relative_member_path(p, archive->filename);
    return p;
  };
  uint64_t total = 0;
  std::string previous;
  bool have_previous = false;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    if (thin) {
      const std::string p = thin_path(m);
      // Neighbouring members with the same path, such as several from one nested archive, share
      // one table entry.
      if (have_previous && p == previous) continue;
      total += p.size() + 1 + (trailing_slash ? 1 : 0);
      previous = p;
      have_previous = true;
      continue;
    }
    const char* name = stored_name(archive, m);
    if (name == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    size_t len = strlen(name);
    // In the traditional format no name counts as long, so none reaches the table.
    if ((archive->file_flags & KAM_FILE_TRADITIONAL_FORMAT) && len > w) len = w;
    if (len > w) {
      total += len + 1 + (trailing_slash ? 1 : 0);
    } else {
      char* hdr = m->member_data->raw_header;
      // The header may carry a name in another style, so it is rewritten unless the name and its
      // pad character are already in place.
      if (!(memcmp(hdr, name, len) == 0 && hdr[len] == pad)) {
        memcpy(hdr, name, len);
        if (len < (w > 16 ? w : 16)) hdr[len] = pad;
      }
    }
  }
  // Without long names the call succeeds with a null table and size 0, and the caller writes no
  // long-name member.
  if (total == 0) return true;
  // The block belongs to the archive's memory, so callers do not free it. The extra byte is for a
  // closing NUL that the size leaves out.
  char* out = static_cast<char*>(kam_obj_alloc(archive, total + 1));
  if (out == nullptr) return false;
  uint64_t used = 0, previous_offset = 0;
  have_previous = false;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    std::string name;
    if (thin) {
      name = thin_path(m);
    } else {
      const char* n = stored_name(archive, m);
      if (strlen(n) <= w || (archive->file_flags & KAM_FILE_TRADITIONAL_FORMAT)) continue;
      name = n;
    }
    uint64_t offset = used;
    if (thin && have_previous && name == previous) {
      offset = previous_offset;
    } else {
      memcpy(out + used, name.data(), name.size());
      used += name.size();
      if (trailing_slash) out[used++] = '/';
      out[used++] = '\n';
    }
    previous = name;
    previous_offset = offset;
    have_previous = true;
    // The name field now holds the pad character and a decimal offset into the table. After a
    // first name of 20 bytes with slash and newline, and with '/' as pad, the next member's field
    // reads "/22".
    char* hdr = m->member_data->raw_header;
    memset(hdr, ' ', KAM_AR_NAME_FIELD);
    hdr[0] = pad;
    char buf[48];
    // A member of a nested archive also needs its header's position there, which is its origin
    // less the 60-byte header: offset 25 and origin 128 give "25:68".
    if (thin && m->origin > 0 && m->archive != nullptr && !m->archive->thin_archive)
      snprintf(buf, sizeof buf, "%-" PRIu64 ":%" PRIu64, offset, m->origin - KAM_AR_HEADER_SIZE);
    else
      snprintf(buf, sizeof buf, "%-" PRIu64, offset);
    const size_t bl = strlen(buf);
    memcpy(hdr + 1, buf, bl < w - 1 ? bl : w - 1);
  }
  out[used] = '\0';
  *table = out;
  *size = used;
  return true;
}

// Each name in this table ends with a slash and a newline.
bool _kam_generic_build_long_name_table(kam* archive, char** table, kam_size_type* size,
                                        const char** name) {
  *name = "//";
  return _kam_build_long_name_table(archive, true, table, size);
}

// Names here end with the newline alone.
bool _kam_build_bsd_long_name_table(kam* archive, char** table, kam_size_type* size,
                                    const char** name) {
  *name = "ARFILENAMES/";
  return _kam_build_long_name_table(archive, false, table, size);
}

bool _kam_build_bsd44_inline_names(kam* archive, char** table, kam_size_type* size,
                                   const char** name) {
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  // Makes no table: a long name is announced as "#1/L" in the name field and written behind the
  // header by _kam_bsd44_emit_member_header.
  const unsigned w = name_max(archive);
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    const char* n = stored_name(archive, m);
    if (n == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    const size_t len = strlen(n);
    // A name with a space goes inline even when short, since spaces also pad the field.
    if (len <= w && strchr(n, ' ') == nullptr) continue;
    // Rounded up to a multiple of 4, so a name of 18 bytes takes 20. The length must be recorded
    // before the index is built, as member_extent counts it.
    const uint64_t raised = (len + 3) & ~uint64_t{3};
    m->member_data->inline_name_size = raised;
    char* hdr = m->member_data->raw_header;
    char buf[32];
    snprintf(buf, sizeof buf, "#1/%" PRIu64, raised);
    put_name_field(hdr, buf, strlen(buf));
  }
  return true;
}

// Reports success without a table, so the names stay as fit_member_name left them.
bool _kam_stub_no_long_names(kam*, char** table, kam_size_type* size, const char** name) {
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  return true;
}

bool _kam_generic_emit_member_header(kam* archive, kam* member) {
  return write_all(archive, member->member_data->raw_header, KAM_AR_HEADER_SIZE);
}

bool _kam_bsd44_emit_member_header(kam* archive, kam* member) {
  kam_archive_member_info* info = member->member_data;
  char* hdr = info->raw_header;
  // A header without the inline mark is written as it stands.
  if (!(hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/'))
    return write_all(archive, hdr, KAM_AR_HEADER_SIZE);
  const char* n = stored_name(archive, member);
  const size_t len = strlen(n);
  const uint64_t raised = (len + 3) & ~uint64_t{3};
  KAM_ASSERT(raised == info->inline_name_size);
  // On disk the size covers name and contents: 100 bytes behind an 18-byte name are recorded as
  // 120, while parsed_size stays 100 for the copying.
  if (!_kam_ar_size_field(hdr + 48, 10, info->parsed_size + raised)) return false;
  static const char zeros[4] = {};
  return write_all(archive, hdr, KAM_AR_HEADER_SIZE) && write_all(archive, n, len) &&
         write_all(archive, zeros, raised - len);
}

bool _kam_stub_emit_member_header(kam*, kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

// Collects the symbols that each object member offers, in list order, and hands them to the
// target's index writer. LONG_NAMES_SIZE is needed because the long-name member comes between the
// index and the first member.
bool _kam_build_symbol_index(kam* archive, kam_size_type long_names_size) {
  uint64_t table_size = 0;
  // The whole long-name member with header and padding: 45 bytes of names make 105, so 106.
  if (long_names_size != 0) table_size = even(long_names_size + KAM_AR_HEADER_SIZE);
  // Old index members at the head of the list are dropped, or they would be copied in beside the
  // new index.
  while (archive->archive_head != nullptr && archive->archive_head->filename != nullptr &&
         strcmp(archive->archive_head->filename, "__.SYMDEF") == 0)
    archive->archive_head = archive->archive_head->archive_next;

  // Taken before any name is copied, so the release at the end covers the names and their slots.
  // The long-name table was allocated earlier and is still to be written by the caller.
  void* marker = kam_obj_alloc(archive, 1);
  if (marker == nullptr) return false;
  uint64_t capacity = 1024, count = 0, strings = 0;
  auto* entries =
      static_cast<kam_index_name_entry*>(kam_heap_alloc(capacity * sizeof(kam_index_name_entry)));
  asymbol** syms = nullptr;
  uint64_t syms_bytes = 0;
  bool ok = entries != nullptr;
  for (kam* m = archive->archive_head; ok && m != nullptr; m = m->archive_next) {
    // Members that are not objects are skipped without an error; they remain in the archive but
    // have no index entries.
    if (!(m->kind == kam_kind_object || kam_recognize_format(m, kam_kind_object))) continue;
    if ((m->file_flags & KAM_FILE_HAS_SYMS) == 0) continue;
    if (m->lto_kind == lto_ir_only) report_plugin_needed(m);
    const long need = m->target->symtab_space_needed(m);
    if (need < 0) {
      ok = false;
      break;
    }
    // One symbol buffer serves all members and grows when a member needs more than any before it.
    if (static_cast<uint64_t>(need) > syms_bytes) {
      auto* grown = static_cast<asymbol**>(kam_heap_resize(syms, static_cast<uint64_t>(need)));
      if (grown == nullptr) {
        ok = false;
        break;
      }
      syms = grown;
      syms_bytes = static_cast<uint64_t>(need);
    }
    const long n = need != 0 ? m->target->read_symbols(m, syms) : 0;
    if (n < 0) {
      ok = false;
      break;
    }
    for (long i = 0; i < n; i++) {
      const asymbol* s = syms[i];
      if (s->name != nullptr &&
          (strcmp(s->name, "__zunt_lto_slim") == 0 || strcmp(s->name, "___zunt_lto_slim") == 0))
        report_plugin_needed(m);
      if (!wanted_in_index(s)) continue;
      if (count == capacity) {
        capacity *= 2;
        auto* grown = static_cast<kam_index_name_entry*>(
            kam_heap_resize(entries, capacity * sizeof(kam_index_name_entry)));
        if (grown == nullptr) {
          ok = false;
          break;
        }
        entries = grown;
      }
      const size_t len = strlen(s->name);
      // The entry points to a pointer to the name, so both the slot and a copy of the text are
      // made. The copy lets the entry outlive the member's symbols once its caches are dropped
      // below.
      auto** slot = static_cast<const char**>(kam_obj_alloc(archive, sizeof(char*)));
      char* copy = static_cast<char*>(kam_obj_alloc(archive, len + 1));
      if (slot == nullptr || copy == nullptr) {
        ok = false;
        break;
      }
      memcpy(copy, s->name, len + 1);
      *slot = copy;
      // Keeps the running total within a signed 32-bit value, since the name offsets and the
      // string size passed on are that wide.
      if (strings > 0x7FFFFFFF - len - 1) {
        kam_set_error(KAM_E_TOO_BIG);
        ok = false;
        break;
      }
      entries[count].name = slot;
      entries[count].member = m;
      // The offset is the total before this name: "main" then "foo" get 0 and 5, and the total
      // becomes 9.
      entries[count].name_offset = static_cast<int32_t>(strings);
      strings += len + 1;
      count++;
    }
    // Done member by member, so that the symbols of a large archive need not all be held at once.
    if (m->target->drop_caches != nullptr) m->target->drop_caches(m);
  }
  free(syms);
  if (ok && (count > 0xFFFFFFFFull || table_size > 0xFFFFFFFFull)) {
    kam_set_error(KAM_E_TOO_BIG);
    ok = false;
  }
  if (ok)
    ok = archive->target->emit_symbol_index(archive, static_cast<unsigned>(table_size), entries,
                                            static_cast<unsigned>(count), static_cast<int>(strings));
  free(entries);
  kam_obj_release(archive, marker);
  return ok;
}

// Starts with 32-bit positions; write_wide_index moves to the 64-bit form by itself when a
// position does not fit.
bool _kam_emit_sysv_symbol_index(kam* archive, unsigned table_size, void* map, unsigned count,
                                 int string_size) {
  return write_wide_index(archive, table_size, static_cast<kam_index_name_entry*>(map), count,
                          string_size, 4);
}

// Also the fallback of both 32-bit writers, with the same arguments.
bool _kam_write_sym64_index(kam* archive, unsigned table_size, void* map, unsigned count,
                            int string_size) {
  return write_wide_index(archive, table_size, static_cast<kam_index_name_entry*>(map), count,
                          string_size, 8);
}

bool _kam_emit_bsd_symbol_index(kam* archive, unsigned table_size, void* map, unsigned count,
                                int string_size) {
  auto* entries = static_cast<kam_index_name_entry*>(map);
  const uint64_t strings = even(static_cast<uint64_t>(string_size));
  // Eight bytes per symbol plus two length words: 3 symbols with 19 bytes of names make 20 + 24 +
  // 8 = 52.
  const uint64_t z = strings + 8ull * count + 8;
  // In an archive whose long names follow their headers ("#1/L"), readers
  // tell the BSD form by such names from the first member on: the index is
  // named the same way, "#1/20" with "__.SYMDEF" behind the header.
  const bool inline_name = archive->target->emit_member_header == _kam_bsd44_emit_member_header;
  const uint64_t name_bytes = inline_name ? 20 : 0;
  uint64_t* positions =
      static_cast<uint64_t*>(kam_heap_alloc((count != 0 ? count : 1) * sizeof(uint64_t)));
  if (positions == nullptr) return false;
  const uint64_t first = KAM_AR_MAGIC_SIZE + KAM_AR_HEADER_SIZE + name_bytes + z + table_size;
  // Decided before the stamp is stored or a byte is written, so the 64-bit form starts clean.
  if (!entry_positions(archive, first, entries, count, positions)) {
    free(positions);
    return _kam_write_sym64_index(archive, table_size, map, count, string_size);
  }
  kam_archive_data* data = kam_archive_data_of(archive);
  const bool det = (archive->file_flags & KAM_FILE_DETERMINISTIC) != 0;
  int64_t stamp = 0;
  long uid = 0, gid = 0;
  if (!det) {
    struct stat st;
    const uint64_t file_time = kam_file_stat(archive, &st) == 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
    // Set a minute ahead so that the file's own time, which advances while the members are
    // written, normally stays at or below it. _kam_refresh_bsd_index_stamp checks this afterwards.
    stamp = static_cast<int64_t>(kam_timestamp_now(file_time)) + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  if (data != nullptr) {
    data->index_stamp = stamp;
    // The date column of the first header: 8 bytes of magic plus 16 of name.
    data->index_stamp_pos = 24;
  }
  char hdr[KAM_AR_HEADER_SIZE];
  index_header(hdr, inline_name ? "#1/20" : "__.SYMDEF", static_cast<uint64_t>(stamp), uid, gid);
  bool ok = _kam_ar_size_field(hdr + 48, 10, z + name_bytes) &&
            write_all(archive, hdr, KAM_AR_HEADER_SIZE);
  if (ok && inline_name) {
    char name[20] = "__.SYMDEF";
    ok = write_all(archive, name, sizeof name);
  }
  kam_byte word[4];
  // Words are stored in the target's header byte order, unlike the fixed big-endian order of the
  // wide index.
  auto put = [&](uint64_t v) {
    archive->target->hdr_store32(v, word);
    return write_all(archive, word, 4);
  };
  ok = ok && put(8ull * count);
  for (unsigned i = 0; ok && i < count; i++) {
    if (positions[i] > 0xFFFFFFFFull) {
      kam_set_error(KAM_E_TRUNCATED);
      ok = false;
      break;
    }
    // Each entry pairs the name's offset in the string block with the position of its member's
    // header.
    ok = put(static_cast<uint64_t>(entries[i].name_offset)) && put(positions[i]);
  }
  free(positions);
  ok = ok && put(strings) && write_names(archive, entries, count);
  // The string length written above was already rounded up, so an odd block gets one NUL to match
  // it.
  if (ok && strings != static_cast<uint64_t>(string_size)) ok = write_all(archive, "", 1);
  return ok;
}

// Reports success without writing anything, so the archive goes on without an index.
bool _kam_stub_emit_symbol_index(kam*, unsigned, void*, unsigned, int) { return true; }

bool _kam_index_stamp_needs_nothing(kam*) { return true; }

// True means there is nothing more to do, with any failure left in the current error; false means
// the stamp was rewritten and must be checked again.
bool _kam_refresh_bsd_index_stamp(kam* archive) {
  if (archive->file_flags & KAM_FILE_DETERMINISTIC) return true;
  kam_archive_data* data = kam_archive_data_of(archive);
  struct stat st;
  // Pending output is flushed first, as a later flush would move the file's time past the one read
  // here.
  if (kam_flush(archive) != 0 || kam_file_stat(archive, &st) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    kam_print_error("Reading archive file mod timestamp");
    return true;
  }
  const int64_t file_time = static_cast<int64_t>(st.st_mtime);
  if (file_time <= data->index_stamp) return true;
  // With the clock fixed by the environment, a stamp made from it is kept, so the output does not
  // pick up the real time of the build.
  if (getenv("SOURCE_DATE_EPOCH") != nullptr &&
      data->index_stamp == static_cast<int64_t>(kam_timestamp_now(0)) + 60)
    return true;
  // Again a minute ahead, because rewriting the field itself changes the file's time. A stamp of
  // 1060 against a file time of 1075 becomes 1135.
  data->index_stamp = file_time + 60;
  char field[12];
  _kam_ar_pad_field(field, 12, "%" PRId64, static_cast<uint64_t>(data->index_stamp));
  if (kam_set_position(archive, static_cast<file_ptr>(data->index_stamp_pos), SEEK_SET) != 0 ||
      !write_all(archive, field, 12)) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_SYSCALL);
    kam_print_error("Writing updated armap timestamp");
    return true;
  }
  return false;
}

// Prepares every header before writing, then puts out magic, index, long-name member and members
// in that order. Names must be settled first, because the index stores header positions that
// depend on the size of all that precedes them.
bool _kam_generic_emit_archive(kam* archive) {
  bool has_objects = false;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    // Contents are copied by reading the member, so one still open for writing cannot be taken.
    if (m->direction == kam_dir_write) {
      kam_set_error(KAM_E_BAD_OPERATION);
      kam_set_input_error(m, KAM_E_BAD_OPERATION);
      return false;
    }
    // A member that already has a record, such as one read from another archive, keeps its date,
    // owner and mode.
    if (m->member_data == nullptr && !build_member_info(archive, m)) {
      kam_set_input_error(m, kam_current_error());
      return false;
    }
    // The old name field may follow another format's rules, so it is blanked and refitted for this
    // target.
    if (m->filename != nullptr) {
      memset(m->member_data->raw_header, ' ', KAM_AR_NAME_FIELD);
      archive->target->fit_member_name(archive, m->filename, m->member_data->raw_header);
    }
    // One object is enough to call for an index, so probing stops at the first one found.
    if (archive->has_index && !has_objects &&
        (m->kind == kam_kind_object || kam_recognize_format(m, kam_kind_object)))
      has_objects = true;
  }
  char* table = nullptr;
  kam_size_type table_len = 0;
  const char* table_name = nullptr;
  if (!archive->target->build_long_name_table(archive, &table, &table_len, &table_name))
    return false;
  if (kam_set_position(archive, 0, SEEK_SET) != 0) return false;
  if (!write_all(archive, archive->thin_archive ? "!<thin>\n" : "!<arch>\n", KAM_AR_MAGIC_SIZE))
    return false;
  const bool index = archive->has_index && has_objects;
  if (index && !_kam_build_symbol_index(archive, table_len)) return false;
  if (table_len > 0) {
    char hdr[KAM_AR_HEADER_SIZE];
    memset(hdr, ' ', sizeof hdr);
    memcpy(hdr, table_name, strlen(table_name));
    // The recorded size includes the padding newline, matching the rounded size the index counted
    // for this member.
    if (!_kam_ar_size_field(hdr + 48, 10, even(table_len))) return false;
    memcpy(hdr + 58, kTerminator, 2);
    if (!write_all(archive, hdr, sizeof hdr) || !write_all(archive, table, table_len)) return false;
    if ((table_len & 1) != 0 && !write_all(archive, "\n", 1)) return false;
  }
  if (!emit_members(archive)) return false;
  if (index) {
    // Each rewrite may itself take long enough to make the stamp old again, so the check repeats,
    // up to five times. Running out of tries leaves the archive as written and is not a failure.
    for (int tries = 0; tries < 5; tries++) {
      // Cleared so that an error found after a true result is known to come from this refresh.
      kam_set_error(KAM_E_OK);
      if (archive->target->refresh_index_stamp(archive)) {
        if (kam_current_error() != KAM_E_OK) return false;
        break;
      }
      _kam_report_error("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}
