// XCOFF archives, small ("<aiaff>\n") and big ("<bigaf>\n"): recognising
// them, their symbol indexes, member headers with the check that members
// do not overlap, walking the member chain and member status.

#include <sys/stat.h>

#include <unistd.h>

#include <cinttypes>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/archive.h"
#include "objfile/arch.h"
#include "objfile/archive_write.h"
#include "objfile/format.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/services.h"
#include "objfile/stub_ops.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Reads and writes XCOFF archives in two layouts whose field places come from tables, so that one
// set of routines serves both. Recognition loads the file header into the archive's private data
// and reads the symbol index. The member walk follows the next offsets held in member headers, and
// reading a header records the member's byte range so that overlaps are refused. Writing lays the
// members out first, then writes them, the member table and the index in file order, and the file
// header last. The index writer depends on the member offsets and header copy that the archive
// writer installs.
constexpr char kSmallMagic[] = "<aiaff>\n";
constexpr char kBigMagic[] = "<bigaf>\n";

// Field places of the file and member headers, small and big.
struct header_fields {
  // In both layouts namlen_off + 4 equals member_header_size, so the member name starts directly
  // behind that field.
  uint32_t file_header_size;
  uint32_t member_header_size;
  uint32_t table_off, table_w;        // member table (file header)
  uint32_t index_off, index_w;        // 32-bit symbol index (file header)
  uint32_t first_off, first_w;        // first member (file header)
  uint32_t size_off, size_w;          // member header fields
  uint32_t next_off, next_w;
  uint32_t prev_off, prev_w;
  uint32_t date_off, uid_off, gid_off, mode_off;  // 12 wide each
  uint32_t namlen_off;                // 4 wide
};

// Small offsets and sizes are 12 wide: the file header fields at 8, 20 and 32 follow one another,
// and the member header ends at 84 + 4 = 88.
constexpr header_fields kSmall{68, 88, 8, 12, 20, 12, 32, 12, 0, 12, 12, 12, 24, 12, 36, 48, 60, 72, 84};
// The index field ends at 28 + 20 = 48 and the first member field starts at 68. The 20 bytes
// between hold the offset of the 64-bit symbol index, which only this layout has; the code
// addresses them as 48 directly.
constexpr header_fields kBig{128, 112, 8, 20, 28, 20, 68, 20, 0, 20, 20, 20, 40, 20, 60, 72, 84, 96, 108};

// Yields null for a handle that is not an archive, because private_data has another type there and
// the cast would be wrong.
xcoff_archive_data* xar(kam* abfd) {
  if (abfd->private_data == nullptr || abfd->kind != kam_kind_archive) return nullptr;
  return static_cast<xcoff_archive_data*>(abfd->private_data);
}

// The second magic byte tells the layouts apart: 'a' in "<aiaff>", 'b' in "<bigaf>". Null data or
// a header not yet loaded counts as big, so a newly begun archive is written in the big layout.
bool is_small(const xcoff_archive_data* d) {
  return d != nullptr && d->has_header && d->header[1] == 'a';
}

const header_fields& fields_of(const xcoff_archive_data* d) { return is_small(d) ? kSmall : kBig; }

// A text field parsed as a signed long within its width.
int64_t field_long(const char* p, uint32_t width, int base = 10) {
  // Header fields carry no terminator, so the text is copied and ended here. The width must stay
  // below 24; the widest field is 20. Parsing stops at the first character that is no digit, which
  // drops the blank padding, and an entirely blank field gives 0.
  char buf[24];
  memcpy(buf, p, width);
  buf[width] = 0;
  return strtoll(buf, nullptr, base);
}

// Unsigned counterpart of field_long, used for offsets and sizes of the big layout; the same width
// limit applies.
uint64_t field_vma(const char* p, uint32_t width) {
  char buf[24];
  memcpy(buf, p, width);
  buf[width] = 0;
  return kam_parse_vma(buf, nullptr, 10);
}

bool read_exact(kam* abfd, void* buf, uint64_t n) { return kam_read_bytes(buf, n, abfd) == n; }

void not_this_format() {
  // A system call failure is kept, so that an I/O error is not reported as a mere format mismatch.
  if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_NOT_THIS_FORMAT);
}

// Reads SZ bytes of the archive into archive memory with a terminator.
kam_byte* read_block(kam* abfd, uint64_t sz) {
  // A readable size of 0 means the size is unknown, and the check is skipped. Otherwise a size
  // field larger than the file is refused before memory is allocated for it.
  const uint64_t readable = kam_readable_size(abfd);
  if (readable != 0 && readable < sz) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  auto* buf = static_cast<kam_byte*>(kam_obj_alloc(abfd, sz + 1));
  if (buf == nullptr) return nullptr;
  if (!read_exact(abfd, buf, sz)) {
    if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  // The extra byte ends the last string even when the file's own data does not, which lets
  // read_index use strlen on the names.
  buf[sz] = 0;
  return buf;
}

// Big-endian load: the bytes 00 00 01 02 give 258. The index writer's store lambda is the inverse.
uint64_t be_load(const kam_byte* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Loads the 32-bit index, or with WIDE the 64-bit one, as a pseudo member: header, name,
// terminator, then a count, that many member offsets and the same number of names. A missing index
// counts as success with has_index 0. The entries are published in the private data only after all
// of them have been checked.
bool read_index(kam* abfd, bool wide) {
  xcoff_archive_data* d = xar(abfd);
  if (d == nullptr || !d->has_header) {
    abfd->has_index = 0;
    return true;
  }
  const bool small = is_small(d);
  const header_fields& f = fields_of(d);
  const uint64_t off = wide ? field_vma(d->header + 48, 20)
                            : static_cast<uint64_t>(field_long(d->header + f.index_off, f.index_w));
  if (off == 0) {
    abfd->has_index = 0;
    return true;
  }
  // Large enough for the bigger of the two member headers, 112 bytes.
  char hdr[112];
  // The offset is unsigned text but file positions are signed, so values above INT64_MAX are
  // refused before the cast.
  if (off > static_cast<uint64_t>(INT64_MAX) || kam_set_position(abfd, static_cast<file_ptr>(off), SEEK_SET) != 0 ||
      !read_exact(abfd, hdr, f.member_header_size))
    return false;
  const int64_t namlen = field_long(hdr + f.namlen_off, 4);
  // The name is padded to an even length and followed by two terminator bytes. A name of 5
  // therefore skips 5 + 1 + 2 = 8 bytes, and an empty one skips 2.
  if (namlen < 0 || kam_set_position(abfd, (namlen + (namlen & 1)) + 2, SEEK_CUR) != 0) return false;
  const uint64_t sz = wide ? field_vma(hdr + f.size_off, f.size_w)
                           : static_cast<uint64_t>(field_long(hdr + f.size_off, f.size_w));
  const uint32_t word = small ? 4 : 8;
  // The contents must at least hold the count word. Adding 1 also catches a size of all one bits,
  // for instance a parsed -1, which wraps to 0 here and would wrap in read_block's allocation too.
  if (sz + 1 <= word) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  kam_byte* buf = read_block(abfd, sz);
  if (buf == nullptr) return false;
  const uint64_t n = be_load(buf, static_cast<int>(word));
  // The count word and N offsets need N + 1 words, so N must be below sz / word. With 20 bytes of
  // 4-byte words N may be at most 4. Dividing avoids the overflow that multiplying an arbitrary N
  // could cause.
  if (n >= sz / word) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // An index without symbols still allocates one entry, so the request is never for zero bytes.
  auto* entries =
      static_cast<kam_archive_index_entry*>(kam_obj_alloc(abfd, (n == 0 ? 1 : n) * sizeof(kam_archive_index_entry)));
  if (entries == nullptr) return false;
  // Names start behind the offsets: with 2 symbols and 4-byte words, at 4 + 2 * 4 = 12. They are
  // in the same order as the offsets.
  uint64_t name_at = word + n * word;
  for (uint64_t i = 0; i < n; ++i) {
    entries[i].file_offset = be_load(buf + word + i * word, static_cast<int>(word));
    // Each name must begin inside the contents; its end is bounded by the terminator that
    // read_block added.
    if (name_at >= sz) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    // Names are not copied: they point into the block, which therefore has to live as long as the
    // index.
    entries[i].name = reinterpret_cast<const char*>(buf + name_at);
    name_at += strlen(entries[i].name) + 1;
  }
  d->base.index = entries;
  d->base.index_count = n;
  // The hash fields are reset so that nothing derived from an earlier index is used with this one.
  d->base.index_hashes = nullptr;
  d->base.index_hashed_for = nullptr;
  abfd->has_index = 1;
  return true;
}

// Probes the magic, loads the file header and reads the index that matches the target. With
// BIG_ONLY the small magic is refused, while the other target takes both. Null means no match or
// an error; success returns the cleanup that does nothing.
kam_probe_cleanup recognize(kam* abfd, bool big_only) {
  char magic[8];
  if (!read_exact(abfd, magic, 8)) {
    not_this_format();
    return nullptr;
  }
  const bool big = memcmp(magic, kBigMagic, 8) == 0;
  const bool small = memcmp(magic, kSmallMagic, 8) == 0;
  if (!big && (!small || big_only)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  auto* d = static_cast<xcoff_archive_data*>(kam_obj_alloc_zeroed(abfd, sizeof(xcoff_archive_data)));
  if (d == nullptr) return nullptr;
  const header_fields& f = big ? kBig : kSmall;
  // The magic has already been consumed from the file, so it is put in place here and only the
  // rest of the header is read behind it.
  memcpy(d->header, magic, 8);
  if (!read_exact(abfd, d->header + 8, f.file_header_size - 8)) {
    not_this_format();
    kam_obj_release(abfd, d);
    return nullptr;
  }
  // Must come before read_index, which treats an archive without a header as having no index, and
  // before any use of is_small.
  d->has_header = true;
  d->base.first_member_pos = big ? field_vma(d->header + f.first_off, f.first_w)
                                 : static_cast<uint64_t>(field_long(d->header + f.first_off, f.first_w));
  d->gap = 4;
  // read_index finds the data through the handle, so it is attached first and detached again if
  // that read fails.
  abfd->private_data = d;
  if (!read_index(abfd, big_only)) {
    // Truncation, bad values and system errors are kept, since they describe a damaged archive of
    // this format; other errors become a format mismatch.
    if (kam_current_error() != KAM_E_SYSCALL && kam_current_error() != KAM_E_TRUNCATED &&
        kam_current_error() != KAM_E_BAD_VALUE)
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
    abfd->private_data = nullptr;
    kam_obj_release(abfd, d);
    return nullptr;
  }
  return _kam_probe_cleanup_none;
}

// Records [START, END) as taken; false when it overlaps a member already
// read.
bool take_range(kam* archive, xcoff_archive_data* d, uint64_t start, uint64_t end) {
  // The list is sorted and its ranges are disjoint, with first_range embedded in the private data
  // as its head. A range is taken only if it lies wholly behind the head and between two
  // neighbours. A second read of the same member overlaps its own range and is refused until a new
  // walk resets the list.
  if (end <= start) return false;
  xcoff_taken_range* first = &d->first_range;
  if (first->end > start) return false;
  xcoff_taken_range* lo = first;
  while (lo->next != nullptr && lo->next->end <= start) lo = lo->next;
  // LO ends at or before START, and HI is the first range that ends after it. HI must therefore
  // begin at or after END, which also keeps the unsigned subtractions below from wrapping.
  xcoff_taken_range* hi = lo->next;
  if (hi != nullptr && hi->start < end) return false;
  // Holes narrower than the gap are absorbed, so members that follow one another stay a single
  // range. With the big header taken as 0 to 128, a member from 128 to 300 just extends the head
  // to 300. A later member that starts in an absorbed hole counts as overlapping.
  if (start - lo->end < d->gap) {
    lo->end = end;
    if (hi != nullptr && hi->start - end < d->gap) {
      // The new member closed the hole between both neighbours, so HI is folded into LO and
      // unlinked.
      lo->end = hi->end;
      lo->next = hi->next;
    }
  } else if (hi != nullptr && hi->start - end < d->gap) {
    hi->start = start;
  } else {
    auto* r = static_cast<xcoff_taken_range*>(kam_obj_alloc(archive, sizeof(xcoff_taken_range)));
    if (r == nullptr) return false;
    r->start = start;
    r->end = end;
    r->next = hi;
    lo->next = r;
  }
  return true;
}

}  // namespace

kam_probe_cleanup xcoff_recognize_archive(kam* abfd) { return recognize(abfd, false); }
kam_probe_cleanup xcoff64_recognize_archive(kam* abfd) { return recognize(abfd, true); }
bool xcoff_read_archive_index(kam* abfd) { return read_index(abfd, false); }
bool xcoff64_read_archive_index(kam* abfd) { return read_index(abfd, true); }

// Reads the member header at the current file position and leaves the position at the start of the
// contents. The result, the raw header copy and the name share one calloc block, so freeing the
// result frees all three.
void* xcoff_read_member_header(kam* archive) {
  xcoff_archive_data* d = xar(archive);
  if (d == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  const header_fields& f = fields_of(d);
  const uint64_t start = static_cast<uint64_t>(kam_position(archive));
  char hdr[112];
  if (!read_exact(archive, hdr, f.member_header_size)) return nullptr;
  const int64_t namlen = field_long(hdr + f.namlen_off, 4);
  const uint64_t readable = kam_readable_size(archive);
  // The name must fit the file before its length goes into the allocation size.
  if (namlen < 0 || (readable != 0 && static_cast<uint64_t>(namlen) > readable)) return nullptr;
  const uint64_t block = sizeof(kam_archive_member_info) + f.member_header_size + namlen + 1;
  auto* info = static_cast<kam_archive_member_info*>(calloc(1, block));
  if (info == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  char* copy = reinterpret_cast<char*>(info + 1);
  memcpy(copy, hdr, f.member_header_size);
  char* name = copy + f.member_header_size;
  if (!read_exact(archive, name, static_cast<uint64_t>(namlen))) {
    if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_BAD_ARCHIVE);
    free(info);
    return nullptr;
  }
  name[namlen] = 0;
  info->raw_header = copy;
  info->name = name;
  const int64_t size = field_long(hdr + f.size_off, f.size_w);
  info->parsed_size = static_cast<uint64_t>(size);
  // Bytes between the fixed header and the contents. xcoff_next_archive_member subtracts them from
  // a member's origin to get back to the header, so both must use the same rule: a 5-letter name
  // gives 5 + 1 + 2 = 8.
  info->inline_name_size = static_cast<uint64_t>(namlen + (namlen & 1) + 2);
  // The name itself has been read, so only its pad byte and the two terminator bytes remain to be
  // skipped.
  if (kam_set_position(archive, (namlen & 1) + 2, SEEK_CUR) != 0) {
    free(info);
    return nullptr;
  }
  const uint64_t contents = static_cast<uint64_t>(kam_position(archive));
  // The sum may wrap for a huge size; the test for an end below the contents catches that. The
  // recorded range starts at the header, not at the contents.
  const uint64_t end = contents + info->parsed_size;
  // A member must lie within the file and not overlap another.
  if (size < 0 || end < contents || (readable != 0 && end > readable) ||
      !take_range(archive, d, start, end)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    free(info);
    return nullptr;
  }
  return info;
}

// Starts a walk when PREVIOUS is null, otherwise follows the next offset in its raw header. The
// end of the chain is reported as a null result with KAM_E_END_OF_ARCHIVE, which callers must tell
// apart from real errors.
kam* xcoff_next_archive_member(kam* archive, kam* previous) {
  xcoff_archive_data* d = xar(archive);
  if (d == nullptr || !d->has_header) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  const header_fields& f = fields_of(d);
  uint64_t pos;
  if (previous == nullptr) {
    // A new walk forgets the ranges of the last one and takes the file header as occupied, so no
    // member can claim to start inside it.
    d->first_range = {0, f.file_header_size, nullptr};
    d->gap = f.member_header_size + 4;
    pos = d->base.first_member_pos;
  } else {
    auto* info = static_cast<kam_archive_member_info*>(previous->member_data);
    pos = static_cast<uint64_t>(field_long(info->raw_header + f.next_off, f.next_w));
  }
  const uint64_t table = static_cast<uint64_t>(field_long(d->header + f.table_off, f.table_w));
  const uint64_t index = static_cast<uint64_t>(field_long(d->header + f.index_off, f.index_w));
  // The last member's next offset may be 0 or lead on to the member table or symbol index, which
  // are not members. xcoff_write_archive_file stores the table's offset there.
  if (pos == 0 || pos == table || pos == index) {
    kam_set_error(KAM_E_END_OF_ARCHIVE);
    return nullptr;
  }
  if (previous != nullptr) {
    auto* info = static_cast<kam_archive_member_info*>(previous->member_data);
    // The origin minus the inline name and fixed header is the previous member's own header. A
    // next offset equal to it would return the same member for ever.
    if (pos == previous->origin - f.member_header_size - info->inline_name_size) {
      kam_set_error(KAM_E_BAD_ARCHIVE);
      return nullptr;
    }
  }
  return _kam_archive_member_at_offset(archive, pos, nullptr);
}

kam* xcoff64_next_archive_member(kam* archive, kam* previous) {
  // The 64-bit target does not walk small archives. Null data passes this test and is refused by
  // the shared walker.
  if (is_small(xar(archive))) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return xcoff_next_archive_member(archive, previous);
}

// Answers from the raw header of the member inside its archive, so nothing is read from disk.
// Fields the header lacks stay 0.
int xcoff_member_stat(kam* member, struct stat* st) {
  if (member->archive == nullptr || member->member_data == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  const header_fields& f = fields_of(xar(member->archive));
  auto* info = static_cast<kam_archive_member_info*>(member->member_data);
  memset(st, 0, sizeof *st);
  st->st_mtime = field_long(info->raw_header + f.date_off, 12);
  st->st_uid = static_cast<uid_t>(field_long(info->raw_header + f.uid_off, 12));
  st->st_gid = static_cast<gid_t>(field_long(info->raw_header + f.gid_off, 12));
  // The mode is the one field stored in octal: the text 644 means 0644.
  st->st_mode = static_cast<mode_t>(field_long(info->raw_header + f.mode_off, 12, 8));
  st->st_size = static_cast<off_t>(info->parsed_size);
  return 0;
}

bool xcoff_release_file(kam* abfd) {
  // Archives take the generic release, since their private data is not that of a COFF object.
  // Objects drop their loader contents before the COFF release runs.
  if (abfd->kind == kam_kind_archive) return _kam_generic_release_file(abfd);
  if (abfd->kind == kam_kind_object && xcoff_data(abfd) != nullptr)
    xcoff_loader_contents_release(abfd);
  return coff_release_file(abfd);
}

// Long names are stored inline behind each member header, so there is no separate table to load
// and success is reported at once.
bool xcoff_no_long_name_table(kam*) { return true; }

// ---------------------------------------------------------------------------
// Writing.

namespace {

// Formats VALUE into FIELD of WIDTH without a terminator past the field.
void put_field(char* field, unsigned width, const char* format, int64_t value) {
  // Only the formatted characters are copied, at most WIDTH of them. The rest of the field keeps
  // the caller's fill, so small headers must be filled with blanks first, while the big formats
  // pad with blanks themselves.
  char buf[32];
  const int n = snprintf(buf, sizeof buf, format, value);
  const unsigned len = n < 0 ? 0 : static_cast<unsigned>(n) < width ? static_cast<unsigned>(n) : width;
  memcpy(field, buf, len);
}

// Archives store names without directories. Counting, layout, headers and the member table must
// all use this same form, or the computed offsets would not match the bytes written.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

struct member_facts {
  uint64_t size;
  int64_t date, uid, gid, mode;
};

// Collects what a member header needs from one of three places: the header in the archive the
// member came from, the in-memory buffer, or the file system.
bool member_facts_of(kam* archive, kam* m, const header_fields& f, member_facts* out) {
  if (m->member_data != nullptr && m->archive != nullptr && xar(m->archive) != nullptr) {
    auto* info = static_cast<kam_archive_member_info*>(m->member_data);
    // The source archive may have another layout than the one being written, so its own field
    // table is used to read the old header.
    const header_fields& g = fields_of(xar(m->archive));
    out->size = info->parsed_size;
    out->date = field_long(info->raw_header + g.date_off, 12);
    out->uid = field_long(info->raw_header + g.uid_off, 12);
    out->gid = field_long(info->raw_header + g.gid_off, 12);
    out->mode = field_long(info->raw_header + g.mode_off, 12, 8);
  } else if (m->file_flags & KAM_FILE_IN_MEMORY) {
    auto* buffer = static_cast<kam_mem_buffer*>(m->stream);
    out->size = buffer != nullptr ? buffer->size : 0;
    out->date = static_cast<int64_t>(kam_timestamp_now(0));
    out->uid = getuid();
    out->gid = getgid();
    out->mode = 0644;
  } else {
    struct stat st;
    if (m->filename == nullptr || stat(m->filename, &st) != 0) {
      kam_set_input_error(m, KAM_E_SYSCALL);
      return false;
    }
    out->size = static_cast<uint64_t>(st.st_size);
    out->date = st.st_mtime;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    // Drops the file type bits and keeps the permissions.
    out->mode = st.st_mode & 07777;
  }
  // Deterministic output overrides the facts from any source, so equal contents give equal
  // headers. The size stays real because the layout depends on it.
  if (archive->file_flags & KAM_FILE_DETERMINISTIC) {
    out->date = out->uid = out->gid = 0;
    out->mode = 0644;
  }
  (void)f;
  return true;
}

bool write_all(kam* abfd, const void* p, uint64_t n) { return kam_write_bytes(p, n, abfd) == n; }

// Writes up to 4096 zero bytes in one go; a larger count returns false.
bool write_padding(kam* abfd, uint64_t n) {
  static const kam_byte zeros[4096] = {};
  if (n > sizeof zeros) return false;
  return n == 0 || write_all(abfd, zeros, n);
}

// Copies exactly SIZE bytes, the number already promised in the header and used for the later
// offsets; a source that ends early fails instead of shifting what follows. A size of 20000 goes
// in pieces of 8192, 8192 and 3616.
bool copy_member(kam* archive, kam* m, uint64_t size) {
  if (kam_set_position(m, 0, SEEK_SET) != 0) return false;
  static thread_local kam_byte buf[8192];
  while (size != 0) {
    const uint64_t n = size < sizeof buf ? size : sizeof buf;
    if (kam_read_bytes(buf, n, m) != n) {
      if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_TRUNCATED);
      return false;
    }
    if (!write_all(archive, buf, n)) return false;
    size -= n;
  }
  return true;
}

// Leading pad that aligns a shared XCOFF member's contents for its text.
uint64_t leading_pad(kam* m, uint64_t pos, uint64_t header_size) {
  // Recognition is tried first because the target, flags and alignment tested below are meaningful
  // only for a known object.
  if (!(m->kind == kam_kind_object || kam_recognize_format(m, kam_kind_object))) return 0;
  if (m->target == nullptr || m->target->flavour != kam_flavour_xcoff ||
      (m->file_flags & KAM_FILE_DYNAMIC) == 0)
    return 0;
  const uint32_t power = xcoff_data(m)->text_align_power;
  // The negated position masked to the low bits is the distance to the next multiple. For position
  // 128, header size 120 and power 5, the sum 248 needs 8 bytes, and the contents start at 256.
  return static_cast<uint32_t>(-(static_cast<uint32_t>(pos + header_size))) &
         ((uint32_t{1} << power) - 1);
}

}  // namespace

// The zeroed data has has_header false, which is_small reads as big, so archives created here get
// the big layout.
bool xcoff_archive_begin(kam* abfd) {
  void* data = kam_obj_alloc_zeroed(abfd, sizeof(xcoff_archive_data));
  if (data == nullptr) return false;
  abfd->private_data = data;
  return true;
}

// Writes the whole archive in file order: members, member table, optional symbol index. The file
// header is built in memory along the way and written last, because it names offsets known only at
// the end.
bool xcoff_write_archive_file(kam* archive) {
  xcoff_archive_data* d = xar(archive);
  if (d == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  const bool small = is_small(d);
  const header_fields& f = small ? kSmall : kBig;
  const uint32_t W = small ? 12 : 20;
  const char* numfmt = small ? "%" PRId64 : "%-20" PRId64;
  char fh[128];
  // Small headers are blank filled; big ones start as zero bytes and have each field padded by the
  // format.
  memset(fh, small ? ' ' : 0, sizeof fh);
  memcpy(fh, small ? kSmallMagic : kBigMagic, 8);
  if (small) put_field(fh + 56, 12, "%" PRId64, 0);

  uint64_t count = 0, names = 0;
  bool any_object = false;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    ++count;
    names += strlen(base_name(m->filename != nullptr ? m->filename : "")) + 1;
    // Stops probing for objects once one is found; the index is needed only if there is at least
    // one.
    if (archive->has_index && !any_object &&
        (m->kind == kam_kind_object || kam_recognize_format(m, kam_kind_object)))
      any_object = true;
  }
  // One extra element keeps the request nonzero for an empty archive.
  auto* offsets = static_cast<uint64_t*>(calloc(count + 1, sizeof(uint64_t)));
  if (offsets == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  struct freer {
    uint64_t* p;
    xcoff_archive_data* d;
    ~freer() {
      free(p);
      // The private data borrows this array for the index writer, so the pointer is cleared
      // together with the free.
      d->member_offsets = nullptr;
    }
  } hold{offsets, d};

  uint64_t pos = f.file_header_size;
  if (kam_set_position(archive, static_cast<file_ptr>(pos), SEEK_SET) != 0) return false;
  uint64_t prev = 0, i = 0;
  char hdr[112];
  // Where the member table goes: after all members.  Lay the members out
  // first so that each header can name the next one.
  struct layout {
    uint64_t pad, offset, header_size, size, next_pos;
  };
  auto* lay = static_cast<layout*>(calloc(count + 1, sizeof(layout)));
  auto* facts = static_cast<member_facts*>(calloc(count + 1, sizeof(member_facts)));
  if (lay == nullptr || facts == nullptr) {
    free(lay);
    free(facts);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  struct freer2 {
    void* a;
    void* b;
    ~freer2() {
      free(a);
      free(b);
    }
  } hold2{lay, facts};
  i = 0;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next, ++i) {
    if (!member_facts_of(archive, m, f, &facts[i])) return false;
    const uint64_t namlen = strlen(base_name(m->filename != nullptr ? m->filename : ""));
    // Fixed header, name padded to even, two terminator bytes.
    lay[i].header_size = f.member_header_size + namlen + (namlen & 1) + 2;
    lay[i].pad = leading_pad(m, pos, lay[i].header_size);
    lay[i].offset = pos + lay[i].pad;
    lay[i].size = facts[i].size;
    // Contents are padded to an even length too. At 128 in the big layout, a 3-letter name and 101
    // bytes give 128 + 118 + 101 + 1 = 348. The pad comes before the header, so the recorded
    // offset already includes it.
    lay[i].next_pos = lay[i].offset + lay[i].header_size + lay[i].size + (lay[i].size & 1);
    offsets[i] = lay[i].offset;
    pos = lay[i].next_pos;
  }
  const uint64_t table_pos = pos;
  i = 0;
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next, ++i) {
    const char* name = base_name(m->filename != nullptr ? m->filename : "");
    const uint64_t namlen = strlen(name);
    memset(hdr, small ? ' ' : 0, sizeof hdr);
    put_field(hdr + f.size_off, W, numfmt, static_cast<int64_t>(facts[i].size));
    // The last member points at the member table, where the reader ends its walk.
    put_field(hdr + f.next_off, W, numfmt, static_cast<int64_t>(i + 1 < count ? offsets[i + 1] : table_pos));
    put_field(hdr + f.prev_off, W, numfmt, static_cast<int64_t>(prev));
    put_field(hdr + f.date_off, 12, small ? "%" PRId64 : "%-12" PRId64, facts[i].date);
    put_field(hdr + f.uid_off, 12, small ? "%" PRId64 : "%-12" PRId64, facts[i].uid);
    put_field(hdr + f.gid_off, 12, small ? "%" PRId64 : "%-12" PRId64, facts[i].gid);
    put_field(hdr + f.mode_off, 12, small ? "%" PRIo64 : "%-12" PRIo64, facts[i].mode);
    put_field(hdr + f.namlen_off, 4, small ? "%" PRId64 : "%-4" PRId64, static_cast<int64_t>(namlen));
    const char tail[3] = {0, '`', '\n'};
    // For an odd name the tail starts at its zero byte and is 3 long, for an even name it starts
    // at the backquote and is 2 long. The writes must add up to the layout computed above.
    if (!write_padding(archive, lay[i].pad) || !write_all(archive, hdr, f.member_header_size) ||
        !write_all(archive, name, namlen) || !write_all(archive, tail + 1 - (namlen & 1), (namlen & 1) + 2) ||
        !copy_member(archive, m, facts[i].size) || !write_padding(archive, facts[i].size & 1))
      return false;
    prev = offsets[i];
  }
  // xcoff_write_archive_index turns members into header offsets with this array, so it must be set
  // before the index is built.
  d->member_offsets = offsets;
  d->member_count = count;

  // The member table.
  if (count != 0 || small) {
    put_field(fh + f.first_off, W, numfmt, static_cast<int64_t>(count != 0 ? offsets[0] : f.file_header_size));
    put_field(fh + (small ? 44 : 88), W, numfmt, static_cast<int64_t>(count != 0 ? offsets[count - 1] : 0));
  }
  put_field(fh + f.table_off, W, numfmt, static_cast<int64_t>(table_pos));
  const bool index = archive->has_index && any_object;
  // A count, one offset per member and the names, padded to even. For two big members with 8 bytes
  // of names that is 20 + 40 + 8 = 68. The small size field leaves the pad byte out, the big one
  // includes it.
  const uint64_t body = W + W * count + names + (names & 1);
  // The table has an empty name, so only the two terminator bytes lie between its header and its
  // body.
  const uint64_t after_table = table_pos + f.member_header_size + 2 + body;
  memset(hdr, small ? ' ' : 0, sizeof hdr);
  put_field(hdr + f.size_off, W, numfmt, static_cast<int64_t>(small ? W + W * count + names : body));
  put_field(hdr + f.next_off, W, numfmt, static_cast<int64_t>(index ? after_table : 0));
  put_field(hdr + f.prev_off, W, numfmt, static_cast<int64_t>(count != 0 ? offsets[count - 1] : 0));
  for (uint32_t off : {f.date_off, f.uid_off, f.gid_off, f.mode_off}) put_field(hdr + off, 12, small ? "%d" : "%-12d", 0);
  put_field(hdr + f.namlen_off, 4, small ? "%d" : "%-4d", 0);
  if (!write_all(archive, hdr, f.member_header_size) || !write_all(archive, "`\n", 2)) return false;
  char num[24];
  memset(num, ' ', sizeof num);
  put_field(num, W, small ? "%-12" PRId64 : "%-20" PRId64, static_cast<int64_t>(count));
  if (!write_all(archive, num, W)) return false;
  for (uint64_t k = 0; k < count; ++k) {
    memset(num, ' ', sizeof num);
    put_field(num, W, small ? "%-12" PRId64 : "%-20" PRId64, static_cast<int64_t>(offsets[k]));
    if (!write_all(archive, num, W)) return false;
  }
  for (kam* m = archive->archive_head; m != nullptr; m = m->archive_next) {
    const char* name = base_name(m->filename != nullptr ? m->filename : "");
    if (!write_all(archive, name, strlen(name) + 1)) return false;
  }
  if (!write_padding(archive, names & 1)) return false;

  // The symbol index, with the header copy installed for its writer.
  if (index) {
    put_field(fh + f.index_off, W, numfmt, static_cast<int64_t>(after_table));
    memcpy(d->header, fh, sizeof fh);
    // The index writer reads the layout and offsets from the private header, which needs
    // has_header set. It may also change the index fields there, so the header is copied back, and
    // the old flag is restored before the result is tested.
    const bool had = d->has_header;
    d->has_header = true;
    const bool ok = _kam_build_symbol_index(archive, 0);
    memcpy(fh, d->header, sizeof fh);
    d->has_header = had;
    if (!ok) return false;
  } else {
    put_field(fh + f.index_off, W, numfmt, 0);
  }
  if (kam_set_position(archive, 0, SEEK_SET) != 0) return false;
  return write_all(archive, fh, f.file_header_size);
}

// Writes one index for a small archive, or up to two for a big one, split by the address width of
// the member's cpu. It needs the header copy and member offsets set by xcoff_write_archive_file,
// and the file positioned where the index goes.
bool xcoff_write_archive_index(kam* archive, unsigned, void* map, unsigned count, int string_size) {
  xcoff_archive_data* d = xar(archive);
  const bool small = is_small(d);
  const header_fields& f = small ? kSmall : kBig;
  auto* entries = static_cast<kam_index_name_entry*>(map);
  // The header offset of each entry's member: the map is grouped by member
  // in archive order.
  auto* offs = static_cast<uint64_t*>(calloc(count + 1, sizeof(uint64_t)));
  if (offs == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  struct freer {
    uint64_t* p;
    ~freer() { free(p); }
  } hold{offs};
  {
    kam* m = archive->archive_head;
    uint64_t k = 0;
    for (unsigned e = 0; e < count; ++e) {
      // The member pointer only moves forward, so one pass over the archive serves the whole map.
      // That works only while the map keeps archive order; an entry whose member is not found
      // ahead gets offset 0.
      while (m != nullptr && m != entries[e].member) {
        m = m->archive_next;
        ++k;
      }
      offs[e] = (m != nullptr && k < d->member_count) ? d->member_offsets[k] : 0;
    }
  }
  // Writes one index and reports its size; with no matching symbol it writes nothing and reports
  // 0. The counting, offset and name passes must apply the same filter, since the first one sizes
  // the buffer the others fill.
  auto emit = [&](bool want64, uint64_t pos, uint64_t prev, uint64_t next_if_more, bool more,
                  uint64_t* written) -> bool {
    uint64_t c = 0, t = 0;
    for (unsigned e = 0; e < count; ++e) {
      kam* m = entries[e].member;
      const bool is64 = m->cpu != nullptr && m->cpu->bits_per_address == 64;
      if (!small && is64 != want64) continue;
      ++c;
      t += strlen(*entries[e].name) + 1;
    }
    const uint32_t word = small ? 4 : 8;
    const uint64_t pad = t & 1;
    // Two big-layout symbols with 8 bytes of names take 8 + 16 + 8 = 32, and with header and
    // terminator 112 + 2 + 32 = 146.
    const uint64_t body = word + word * c + t + pad;
    const uint64_t total = f.member_header_size + 2 + body;
    *written = c == 0 ? 0 : total;
    if (c == 0) return true;
    // Zeroed memory supplies the pad byte behind the names and the fill of the big header.
    auto* buf = static_cast<char*>(calloc(1, total));
    if (buf == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    const uint32_t W = small ? 12 : 20;
    const char* numfmt = small ? "%" PRId64 : "%-20" PRId64;
    if (small) memset(buf, ' ', f.member_header_size);
    put_field(buf + f.size_off, W, numfmt, static_cast<int64_t>(small ? word + word * c + t : body));
    // NEXT_IF_MORE is this index's own position, so adding the total gives the place of the one
    // that follows.
    put_field(buf + f.next_off, W, numfmt, static_cast<int64_t>(more ? next_if_more + total : 0));
    put_field(buf + f.prev_off, W, numfmt, static_cast<int64_t>(prev));
    for (uint32_t off : {f.date_off, f.uid_off, f.gid_off, f.mode_off})
      put_field(buf + off, 12, small ? "%d" : "%-12d", 0);
    put_field(buf + f.namlen_off, 4, small ? "%d" : "%-4d", 0);
    char* p = buf + f.member_header_size;
    *p++ = '`';
    *p++ = '\n';
    auto store = [&](uint64_t v) {
      for (uint32_t b = 0; b < word; ++b) p[b] = static_cast<char>(v >> (8 * (word - 1 - b)));
      p += word;
    };
    store(c);
    for (unsigned e = 0; e < count; ++e) {
      kam* m = entries[e].member;
      const bool is64 = m->cpu != nullptr && m->cpu->bits_per_address == 64;
      if (!small && is64 != want64) continue;
      store(offs[e]);
    }
    for (unsigned e = 0; e < count; ++e) {
      kam* m = entries[e].member;
      const bool is64 = m->cpu != nullptr && m->cpu->bits_per_address == 64;
      if (!small && is64 != want64) continue;
      const size_t len = strlen(*entries[e].name) + 1;
      memcpy(p, *entries[e].name, len);
      p += len;
    }
    (void)pos;
    const bool ok = write_all(archive, buf, total);
    free(buf);
    return ok;
  };
  (void)string_size;
  const uint64_t table = static_cast<uint64_t>(field_long(d->header + f.table_off, f.table_w));
  uint64_t pos = static_cast<uint64_t>(field_long(d->header + f.index_off, f.index_w));
  if (small) {
    uint64_t w = 0;
    return emit(false, pos, table, 0, false, &w);
  }
  bool has64 = false;
  for (unsigned e = 0; e < count; ++e) {
    kam* m = entries[e].member;
    if (m->cpu != nullptr && m->cpu->bits_per_address == 64) has64 = true;
  }
  uint64_t w32 = 0, w64 = 0;
  if (!emit(false, pos, table, pos, has64, &w32)) return false;
  // The 64-bit index follows the 32-bit one directly, or takes its place when that is empty: from
  // 1000, a first index of 146 bytes puts it at 1146.
  const uint64_t pos64 = pos + w32;
  // The caller had entered the position as a 32-bit index; without such symbols that field goes
  // back to 0.
  if (w32 == 0) {
    memset(d->header + 28, 0, 20);
    put_field(d->header + 28, 20, "%-20" PRId64, 0);
  }
  if (!emit(true, pos64, w32 != 0 ? pos : table, 0, false, &w64)) return false;
  // Only the header copy is changed here; xcoff_write_archive_file copies it back and writes it to
  // the file.
  memset(d->header + 48, 0, 20);
  put_field(d->header + 48, 20, "%-20" PRId64, static_cast<int64_t>(w64 != 0 ? pos64 : 0));
  return true;
}
