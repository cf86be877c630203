// Reading "ar" archives.  Every number taken from the file (sizes, counts,
// offsets, name lengths) is checked against the bytes that exist before it
// is used, in 64-bit arithmetic.
#include "objfile/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/format.h"
#include "objfile/link_info.h"
#include "objfile/stub_ops.h"
#include "support/char_class.h"
#include "support/probe_table.h"

namespace {

// Both magics are 8 characters long, so a first member header starts at position 8 in either kind
// of archive.
constexpr char kArMagic[] = "!<arch>\n";
constexpr char kThinMagic[] = "!<thin>\n";
constexpr uint64_t kAllOnes = ~uint64_t{0};

// File flags a member takes from its archive (compressed-section handling).
constexpr flagword kCompressionFlags = KAM_FILE_COMPRESS | KAM_FILE_DECOMPRESS |
                                       KAM_FILE_COMPRESS_ELF_HEADER | KAM_FILE_COMPRESS_ZSTD;

// The padding check makes the match exact: "/" matches a slash and 15 spaces, but neither "//" nor
// "/SYM64/", which begin with the same character. NAME must not be longer than the field.
bool name_field_is(const char* field, const char* name) {
  // NAME padded with spaces to the 16 bytes of the field.
  size_t n = strlen(name);
  if (memcmp(field, name, n) != 0) return false;
  for (size_t i = n; i < KAM_AR_NAME_FIELD; i++)
    if (field[i] != ' ') return false;
  return true;
}

// Sets CODE unless a system-call error is already recorded.
void set_error_keeping_syscall(kam_error_type code) {
  // A failed read may already have recorded a system-call error, which tells the user more than
  // the format code that the caller would put over it.
  if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(code);
}

// A short read counts as failure, the end of the file included. The error code is left as the read
// set it, so callers that need a certain code set it afterwards.
bool read_exact(kam* abfd, void* buffer, uint64_t count) {
  return kam_read_bytes(buffer, count, abfd) == count;
}

// Unsigned decimal number at TEXT[0..LIMIT): leading spaces, then at least
// one digit; stops at the first non-digit.  False when there is no digit or
// the value does not fit in 64 bits.
bool parse_decimal(const char* text, size_t limit, uint64_t* value, size_t* used) {
  size_t i = 0;
  while (i < limit && text[i] == ' ') i++;
  const size_t start = i;
  uint64_t v = 0;
  while (i < limit && c_isdigit(text[i])) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests v * 10 + digit <= 2^64 - 1 without computing it. With v = 1844674407370955161, digit 5
    // gives a limit equal to v and passes, while digit 6 gives a limit one lower and fails.
    if (v > (kAllOnes - digit) / 10) return false;
    v = v * 10 + digit;
    i++;
  }
  if (i == start) return false;
  *value = v;
  // USED counts the leading spaces as well as the digits, so TEXT + USED is the first character
  // not consumed.
  if (used) *used = i;
  return true;
}

// The size of the file ARCHIVE lives in, when it can be found (0 otherwise).
uint64_t archive_limit(kam* archive) { return kam_readable_size(archive); }

// Member headers start at even positions, with a pad byte after contents of odd length: 73 becomes
// 74, and 74 stays 74.
uint64_t round_even(uint64_t pos) { return pos + (pos & 1); }

// ---------------------------------------------------------------------------
// The member cache: {header position, member} records in the archive's
// object memory.

struct cache_entry {
  // The position of the member's header, not of its contents. Index entries and the walk from
  // member to member arrive with header positions, so this is the key they can look up.
  uint64_t position;
  kam* member;
};

// Keeps the low 32 bits only, so positions 4 GiB apart hash alike; cache_equal compares all 64
// bits and tells them apart.
uint32_t cache_hash(const void* element) {
  return static_cast<uint32_t>(static_cast<const cache_entry*>(element)->position);
}

int cache_equal(const void* stored, const void* probe) {
  return static_cast<const cache_entry*>(stored)->position ==
         static_cast<const cache_entry*>(probe)->position;
}

}  // namespace

bool kam_has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads READ_SIZE bytes from the current position into a heap block that the caller must free().
// ALLOC_SIZE must be at least READ_SIZE, since nothing here compares the two.
void* _kam_heap_read(kam* abfd, uint64_t alloc_size, uint64_t read_size) {
  // Comparing with the file size first keeps a huge size field from causing a huge allocation. It
  // is the size of the whole file, not of what is left, so the exact read below still catches a
  // block that runs past the end. A size of 0 means unknown and skips the test.
  const uint64_t limit = kam_readable_size(abfd);
  if (limit != 0 && limit < read_size) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  void* block = kam_heap_alloc(alloc_size == 0 ? 1 : alloc_size);
  if (!block) return nullptr;
  if (!read_exact(abfd, block, read_size)) {
    free(block);
    return nullptr;
  }
  return block;
}

// Works like _kam_heap_read, but the block is in the object memory of ABFD: it must not be passed
// to free(), and data that points into it can stay with the handle.
void* _kam_read_sized_block(kam* abfd, uint64_t alloc_size, uint64_t read_size) {
  const uint64_t limit = kam_readable_size(abfd);
  if (limit != 0 && limit < read_size) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  void* block = kam_obj_alloc(abfd, alloc_size == 0 ? 1 : alloc_size);
  if (!block) return nullptr;
  if (!read_exact(abfd, block, read_size)) {
    kam_obj_release(abfd, block);
    return nullptr;
  }
  return block;
}

// ---------------------------------------------------------------------------
// Recognition.

bool _kam_archive_begin(kam* abfd) {
  // The zeroed record matters: null index, long_names and member_cache pointers are how the other
  // routines see that nothing has been loaded yet.
  void* data = kam_obj_alloc_zeroed(abfd, sizeof(kam_archive_data));
  if (!data) return false;
  abfd->private_data = data;
  return true;
}

// Also false when the bytes cannot be had, so a false result does not prove that a magic is there.
bool _kam_generic_archive_magic_absent(kam* abfd) {
  const kam_byte* magic = kam_peek_bytes(abfd, 0, KAM_AR_MAGIC_SIZE);
  return magic != nullptr && memcmp(magic, kThinMagic, KAM_AR_MAGIC_SIZE) != 0 &&
         memcmp(magic, kArMagic, KAM_AR_MAGIC_SIZE) != 0;
}

// Recognizes either magic, attaches a fresh kam_archive_data and loads the symbol index and then
// the long names through the target. Failure returns null with private_data cleared again if it
// had been set; success returns a cleanup routine.
kam_probe_cleanup _kam_generic_archive_probe(kam* abfd) {
  char magic[KAM_AR_MAGIC_SIZE];
  if (!read_exact(abfd, magic, sizeof magic)) {
    set_error_keeping_syscall(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  if (memcmp(magic, kThinMagic, sizeof magic) == 0) {
    abfd->thin_archive = 1;
  } else if (memcmp(magic, kArMagic, sizeof magic) == 0) {
    abfd->thin_archive = 0;
  } else {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }

  auto* data = static_cast<kam_archive_data*>(kam_obj_alloc_zeroed(abfd, sizeof(kam_archive_data)));
  if (!data) return nullptr;
  data->first_member_pos = KAM_AR_MAGIC_SIZE;
  // Must be set before the loaders run, because they find the record through the handle and store
  // their results in it.
  abfd->private_data = data;

  // The order counts. The index loader moves first_member_pos past the index, and the long-name
  // loader starts looking at that position and moves it on past its own table.
  if (!abfd->target->load_symbol_index(abfd) || !abfd->target->load_long_name_table(abfd)) {
    set_error_keeping_syscall(KAM_E_NOT_THIS_FORMAT);
    abfd->private_data = nullptr;
    kam_obj_release(abfd, data);
    return nullptr;
  }

  // An archive picked by default whose first member is for another target:
  // say so, and let recognition weigh it.
  if (abfd->target_defaulted && abfd->has_index) {
    const uint32_t saved = abfd->no_member_cache;
    // With the cache off, _kam_archive_member_at_offset puts no record of this trial member into
    // the archive's cache, so closing it below leaves no stale pointer there. The old setting
    // comes back right after the open.
    abfd->no_member_cache = 1;
    kam* first = kam_open_next_member(abfd, nullptr);
    abfd->no_member_cache = saved;
    if (first) {
      // Makes recognition hold the member to the target it was given instead of treating that
      // target as a guess.
      first->target_defaulted = 0;
      if (kam_recognize_format(first, kam_kind_object) && first->target != abfd->target)
        kam_set_error(KAM_E_MEMBER_FORMAT);
      kam_close_after_done(first);
    }
  }
  return _kam_probe_cleanup_none;
}

// ---------------------------------------------------------------------------
// Symbol indexes.

bool _kam_generic_load_symbol_index(kam* archive) {
  // Looks at the name field of the first member, steps back over it and passes control to the
  // reader for that kind of index. Each reader parses the header itself, so the position must be
  // at the start of the header again.
  char name[KAM_AR_NAME_FIELD];
  const kam_size_type got = kam_read_bytes(name, sizeof name, archive);
  // Nothing at all behind the magic is an empty archive, which is valid; a partial name field is
  // not.
  if (got == 0) return true;
  if (got != sizeof name) return false;
  if (kam_set_position(archive, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0) return false;

  if (name_field_is(name, "__.SYMDEF") || name_field_is(name, "__.SYMDEF/"))
    return _kam_read_bsd_symbol_index(archive);
  if (name_field_is(name, "/")) return _kam_read_sysv_symbol_index(archive);
  if (name_field_is(name, "/SYM64/")) return _kam_read_sym64_index(archive);
  // A BSD 4.4 name behind the header: "#1/20" as the format describes it, or
  // any short length ("#1/12" from llvm-ar).
  uint64_t inline_len = 0;
  // The name "__.SYMDEF" has 9 characters, so a shorter inline name cannot be an index. The upper
  // bound of 64 is what the local block has room for.
  if (memcmp(name, "#1/", 3) == 0 && parse_decimal(name + 3, sizeof name - 3, &inline_len, nullptr) &&
      inline_len >= 9 && inline_len <= 64) {
    char block[KAM_AR_HEADER_SIZE + 64 + 1];
    const uint64_t span = KAM_AR_HEADER_SIZE + inline_len;
    const file_ptr start = kam_position(archive);
    const bool whole = read_exact(archive, block, span);
    if (kam_set_position(archive, start, SEEK_SET) != 0) return false;
    // Too short to be an index: an ordinary (possibly damaged) member.
    if (!whole) {
      archive->has_index = 0;
      return true;
    }
    // The terminator lets the prefix tests run on the inline name as a string even when the name
    // fills the whole block.
    block[span] = '\0';
    const char* inline_name = block + KAM_AR_HEADER_SIZE;
    if (kam_has_prefix(inline_name, "__.SYMDEF SORTED") || kam_has_prefix(inline_name, "__.SYMDEF"))
      return _kam_read_bsd_symbol_index(archive);
  }
  archive->has_index = 0;
  return true;
}

namespace {

// Every index entry must name a member header that lies in the file.
bool index_offsets_fit(kam* archive, const kam_archive_index_entry* entries, uint64_t count) {
  // With a file of 1000 bytes, an entry at 940 still has room for a 60-byte header and passes,
  // while 941 fails. The test off > limit comes first so that the subtraction cannot wrap.
  const uint64_t limit = archive_limit(archive);
  if (limit == 0) return true;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t off = entries[i].file_offset;
    if (off < KAM_AR_MAGIC_SIZE || off > limit || limit - off < KAM_AR_HEADER_SIZE) return false;
  }
  return true;
}

// The SysV ("/", WIDTH 4) and 64-bit ("/SYM64/", WIDTH 8) indexes: a
// big-endian count, that many big-endian header positions, then the names.
bool read_wide_index(kam* archive, unsigned width) {
  // The position must be at the member header. On success the handle gets the new index, has_index
  // is set and first_member_pos lies behind the index; on failure no index field has been changed.
  kam_archive_data* data = kam_archive_data_of(archive);
  kam_archive_member_info* info = _kam_parse_member_header_magic(archive, nullptr);
  if (!info) return false;
  const uint64_t size = info->parsed_size;
  free(info);

  const uint64_t limit = archive_limit(archive);
  if (size < width || (limit != 0 && size > limit)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }
  kam_byte raw_count[8];
  if (!read_exact(archive, raw_count, width)) {
    set_error_keeping_syscall(KAM_E_BAD_ARCHIVE);
    return false;
  }
  // Example for width 4 and size 20: (20 - 4) / 4 allows at most 4 entries. A count of 2 takes 8
  // bytes of positions and leaves 20 - 4 - 8 = 8 bytes for names.
  uint64_t count = 0;
  for (unsigned i = 0; i < width; i++) count = (count << 8) | raw_count[i];
  // size >= width * (count + 1), without overflow.
  if (count > (size - width) / width) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }
  const uint64_t offsets_size = count * width;
  const uint64_t names_size = size - width - offsets_size;
  // An entry in memory is larger than its WIDTH bytes in the file, so a count that fits the file
  // could still overflow the allocation size.
  if (count > kAllOnes / sizeof(kam_archive_index_entry) ||
      count * sizeof(kam_archive_index_entry) > kAllOnes - names_size - 1) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }

  auto* offsets = static_cast<kam_byte*>(_kam_heap_read(archive, offsets_size, offsets_size));
  if (!offsets) {
    set_error_keeping_syscall(KAM_E_BAD_ARCHIVE);
    return false;
  }
  const uint64_t entries_size = count * sizeof(kam_archive_index_entry);
  // One block holds the entry array and, behind it, the names that the entries point to, so
  // releasing the block drops both. The extra byte is for the terminator, which also keeps the
  // size above zero for an empty index.
  auto* block = static_cast<char*>(kam_obj_alloc(archive, entries_size + names_size + 1));
  if (!block) {
    free(offsets);
    return false;
  }
  char* names = block + entries_size;
  if (!read_exact(archive, names, names_size)) {
    free(offsets);
    kam_obj_release(archive, block);
    set_error_keeping_syscall(KAM_E_BAD_ARCHIVE);
    return false;
  }
  // Stops strlen in the loop below when the last name has no NUL of its own.
  names[names_size] = '\0';

  auto* entries = reinterpret_cast<kam_archive_index_entry*>(block);
  const char* cursor = names;
  const char* const end = names + names_size;
  bool ok = true;
  for (uint64_t i = 0; i < count && ok; i++) {
    uint64_t off = 0;
    for (unsigned b = 0; b < width; b++) off = (off << 8) | offsets[i * width + b];
    entries[i].file_offset = off;
    // Names are matched to positions by order alone, so running out of names makes the whole index
    // unusable. Names left over after the last entry are accepted.
    if (cursor >= end) {
      ok = false;  // more entries than names
      break;
    }
    entries[i].name = cursor;
    cursor += strlen(cursor) + 1;
  }
  free(offsets);
  if (!ok || !index_offsets_fit(archive, entries, count)) {
    kam_obj_release(archive, block);
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }

  data->index = entries;
  data->index_count = count;
  // Hash data made for an earlier index would point at entries that are no longer in use.
  data->index_hashes = nullptr;
  data->index_hashed_for = nullptr;
  // The reads above consumed the member exactly, so the current position is its end, and rounding
  // gives the next header.
  data->first_member_pos = round_even(static_cast<uint64_t>(kam_position(archive)));
  archive->has_index = 1;
  if (kam_set_position(archive, static_cast<file_ptr>(data->first_member_pos), SEEK_SET) != 0)
    return true;

  // Some archivers write a second index named "/ " behind the first.
  kam_archive_member_info* next = _kam_parse_member_header_magic(archive, nullptr);
  // Failing to parse a further header is no error here, since the index may be the last thing in
  // the archive.
  if (next) {
    // Skips header, contents and pad byte in one step: a size of 13 gives (13 + 60 + 1) & ~1 = 74,
    // which is 73 rounded up to even.
    if (next->raw_header[0] == '/' && next->raw_header[1] == ' ')
      data->first_member_pos += (next->parsed_size + KAM_AR_HEADER_SIZE + 1) & ~uint64_t{1};
    free(next);
  }
  return true;
}

}  // namespace

// Differs from the "/SYM64/" form only in the width of the count and positions, so the two share
// one parser.
bool _kam_read_sysv_symbol_index(kam* archive) { return read_wide_index(archive, 4); }

bool _kam_read_sym64_index(kam* archive) {
  kam_archive_data* data = kam_archive_data_of(archive);
  // Clears the pointers first, so that the returns that find no index leave none from an earlier
  // load behind.
  data->index = nullptr;
  data->index_hashes = nullptr;
  data->index_hashed_for = nullptr;
  char name[KAM_AR_NAME_FIELD];
  const kam_size_type got = kam_read_bytes(name, sizeof name, archive);
  if (got == 0) return true;
  if (got != sizeof name) return false;
  if (kam_set_position(archive, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0) return false;
  // Hands a 32-bit index back to the general loader. The two cannot call each other forever: that
  // loader comes here only for "/SYM64/", and this call is made only for "/".
  if (name_field_is(name, "/")) return _kam_generic_load_symbol_index(archive);
  if (!name_field_is(name, "/SYM64/")) {
    archive->has_index = 0;
    return true;
  }
  if (read_wide_index(archive, 8)) return true;
  set_error_keeping_syscall(KAM_E_BAD_ARCHIVE);
  return false;
}

namespace {

// The entries of the BSD index RAW (SIZE bytes) read with LOAD32; the
// error code of the first check that fails, else KAM_E_OK.  The entries
// live in the archive's object memory.
kam_error_type parse_bsd_index(kam* archive, const kam_byte* raw, uint64_t size,
                               uint64_t (*load32)(const void*),
                               kam_archive_index_entry** out, uint64_t* out_count) {
  // The layout is a byte count, 8-byte pairs of name offset and header position, a second word
  // that is skipped, and the strings. The caller guarantees SIZE >= 8, so size - 8 cannot wrap.
  // With size 40 and a count word of 16 there are 2 entries, and 40 - 8 - 16 = 16 bytes of
  // strings.
  const uint64_t entry_bytes = load32(raw);
  // Reading the word in the wrong byte order usually fails here: 16 becomes 0x10000000, far more
  // than a small index holds. That makes it possible to try both orders.
  if (entry_bytes > size - 8 || entry_bytes % 8 != 0) return KAM_E_NOT_THIS_FORMAT;
  const uint64_t count = entry_bytes / 8;
  const char* strings = reinterpret_cast<const char*>(raw) + 4 + entry_bytes + 4;
  const uint64_t strings_size = size - 8 - entry_bytes;
  auto* entries = static_cast<kam_archive_index_entry*>(
      kam_obj_alloc(archive, count == 0 ? 1 : count * sizeof(kam_archive_index_entry)));
  if (!entries) return KAM_E_OUT_OF_MEMORY;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t name_off = load32(raw + 4 + i * 8);
    // The name must start and end (with its NUL) inside the string area.
    if (name_off >= strings_size ||
        memchr(strings + name_off, '\0', strings_size - name_off) == nullptr) {
      kam_obj_release(archive, entries);
      return KAM_E_BAD_ARCHIVE;
    }
    // The name is not copied, so RAW must live as long as the entries do.
    entries[i].name = strings + name_off;
    entries[i].file_offset = load32(raw + 4 + i * 8 + 4);
  }
  if (!index_offsets_fit(archive, entries, count)) {
    kam_obj_release(archive, entries);
    return KAM_E_BAD_ARCHIVE;
  }
  *out = entries;
  *out_count = count;
  return KAM_E_OK;
}

}  // namespace

// The header goes through the target's own parser. For an inline "#1/" name that parser also
// consumes the name and takes it off the size, so the data read next starts at the count word in
// either form.
bool _kam_read_bsd_symbol_index(kam* archive) {
  kam_archive_data* data = kam_archive_data_of(archive);
  auto* info = static_cast<kam_archive_member_info*>(archive->target->parse_member_header(archive));
  if (!info) return false;
  const uint64_t size = info->parsed_size;
  free(info);
  if (size < 8) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }
  // Object memory rather than heap, because the entry names will point into this block for as long
  // as the archive uses its index.
  auto* raw = static_cast<kam_byte*>(_kam_read_sized_block(archive, size, size));
  if (!raw) return false;

  // The words are in the target's header byte order; an index whose words
  // fail the checks in that order is read in the other one, as archivers
  // that always write this index little-endian make it for big-endian
  // members.
  const kam_slot::load32 header_order = archive->target->hdr_load32;
  const kam_slot::load32 other_order =
      archive->target->header_endian == KAM_ENDIAN_BIG ? kam_load_le32 : kam_load_be32;
  kam_archive_index_entry* entries = nullptr;
  uint64_t count = 0;
  kam_error_type first_error = KAM_E_OK;
  for (const kam_slot::load32 load32 : {header_order, other_order}) {
    const kam_error_type e = parse_bsd_index(archive, raw, size, load32, &entries, &count);
    if (e == KAM_E_OK) break;
    // If both orders fail, the code reported is the one from the target's own order, which is
    // tried first.
    if (first_error == KAM_E_OK) first_error = e;
    entries = nullptr;
  }
  // A successful parse leaves a non-null array even for zero entries, since one byte is then
  // allocated, so null means that both orders failed.
  if (entries == nullptr) {
    kam_obj_release(archive, raw);
    kam_set_error(first_error);
    return false;
  }
  data->index = entries;
  data->index_count = count;
  data->index_hashes = nullptr;
  data->index_hashed_for = nullptr;
  data->first_member_pos = round_even(static_cast<uint64_t>(kam_position(archive)));
  archive->has_index = 1;
  return true;
}

// ---------------------------------------------------------------------------
// The long-name table.

bool _kam_generic_load_long_name_table(kam* archive) {
  // Needs first_member_pos from the index loader. An archive without a long-name table, or with
  // nothing at this position, is a success and leaves long_names null.
  kam_archive_data* data = kam_archive_data_of(archive);
  if (kam_set_position(archive, static_cast<file_ptr>(data->first_member_pos), SEEK_SET) != 0)
    return false;
  char name[KAM_AR_NAME_FIELD];
  if (kam_read_bytes(name, sizeof name, archive) != sizeof name) return true;
  if (!name_field_is(name, "ARFILENAMES/") && !name_field_is(name, "//")) return true;
  if (kam_set_position(archive, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0) return false;

  // The table's own header has to be parsed while long_names is still null. Once it is set, a name
  // that starts with "/" is taken as a reference into the table, and "//" has no number to follow.
  auto* info = static_cast<kam_archive_member_info*>(archive->target->parse_member_header(archive));
  if (!info) return false;
  const uint64_t size = info->parsed_size;
  free(info);
  const uint64_t limit = archive_limit(archive);
  // Excludes the one size for which size + 1 would wrap to 0, and sizes beyond the file. The
  // header parser does not compare sizes with the file for a thin archive, although this table is
  // stored inside it.
  if (size == kAllOnes || (limit != 0 && size > limit)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }
  auto* table = static_cast<char*>(kam_obj_alloc(archive, size + 1));
  if (!table) return false;
  if (!read_exact(archive, table, size)) {
    set_error_keeping_syscall(KAM_E_BAD_ARCHIVE);
    kam_obj_release(archive, table);
    return false;
  }
  // Ends each name in place, so the offsets in member headers stay right. "foo.o/\nbar.o/\n" has
  // names at 0 and 7; the slash before each newline becomes the NUL, and a newline without a slash
  // before it becomes the NUL itself.
  for (uint64_t i = 0; i < size; i++) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    } else if (table[i] == '\\') {
      // Turns DOS-style separators into the "/" that the path code looks for.
      table[i] = '/';
    }
  }
  // An unterminated last name ends here, and any offset below long_names_size therefore gives a
  // terminated string.
  table[size] = '\0';
  data->long_names = table;
  data->long_names_size = size;
  data->first_member_pos = round_even(static_cast<uint64_t>(kam_position(archive)));
  return true;
}

// ---------------------------------------------------------------------------
// Member headers.

void* _kam_generic_parse_member_header(kam* archive) {
  return _kam_parse_member_header_magic(archive, nullptr);
}

// Reads the 60 bytes at the current position and returns a heap record that the caller must
// free(). The position ends up at the member's contents, behind an inline name if there is one,
// and callers depend on that to read on or to note the origin.
kam_archive_member_info* _kam_parse_member_header_magic(kam* archive, const char* alt_terminator) {
  char hdr[KAM_AR_HEADER_SIZE];
  if (!read_exact(archive, hdr, sizeof hdr)) {
    set_error_keeping_syscall(KAM_E_END_OF_ARCHIVE);
    return nullptr;
  }
  const bool plain_end = hdr[58] == '`' && hdr[59] == '\n';
  if (!plain_end &&
      !(alt_terminator && hdr[58] == alt_terminator[0] && hdr[59] == alt_terminator[1])) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }
  uint64_t size = 0;
  // The size is the 10-character decimal field at offset 48, which ends where the two terminator
  // characters begin.
  if (!parse_decimal(hdr + 48, 10, &size, nullptr)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }

  kam_archive_data* data = kam_archive_data_of(archive);
  const uint64_t limit = archive_limit(archive);
  const uint64_t contents_pos = static_cast<uint64_t>(kam_position(archive));
  // In a normal archive the contents must lie in the file; a thin
  // archive's members live elsewhere (its special members are checked by
  // their readers).
  if (!archive->thin_archive && limit != 0 &&
      (contents_pos > limit || size > limit - contents_pos)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }

  const char* name = nullptr;      // into the long-name table
  uint64_t name_len = 0;           // of a name copied behind the header
  uint64_t inline_len = 0;
  uint64_t nested_origin = 0;
  const uint32_t name_max =
      archive->target->archive_name_max ? archive->target->archive_name_max
                                        : uint32_t{KAM_AR_NAME_FIELD};

  // Says whether the field holds a decimal offset into the long-name table: "/" and a digit, or,
  // once a table is loaded, a leading "/" or a leading space with no "/" in the name. "/" and "//"
  // come through the loaders before that and are read as plain names.
  bool long_ref = false;
  if (hdr[0] == '/' && c_isdigit(hdr[1])) {
    long_ref = true;
  } else if (data && data->long_names) {
    if (hdr[0] == '/') {
      long_ref = true;
    } else if (hdr[0] == ' ' && memchr(hdr, '/', name_max) == nullptr) {
      long_ref = true;
    }
  }

  if (long_ref) {
    uint64_t off = 0;
    size_t used = 0;
    if (!parse_decimal(hdr + 1, KAM_AR_NAME_FIELD - 1, &off, &used) || !data ||
        off >= data->long_names_size) {
      kam_set_error(KAM_E_BAD_ARCHIVE);
      return nullptr;
    }
    // A thin archive can point into another archive. In "/25:1000" the offset is 25 and used is 2,
    // so hdr[3] is the colon, and the number from hdr + 4 on, 1000, is the header position in the
    // archive that the long name gives.
    if (archive->thin_archive && used + 1 < KAM_AR_NAME_FIELD && hdr[1 + used] == ':') {
      size_t used2 = 0;
      if (!parse_decimal(hdr + 2 + used, KAM_AR_NAME_FIELD - 2 - used, &nested_origin, &used2)) {
        kam_set_error(KAM_E_BAD_ARCHIVE);
        return nullptr;
      }
    }
    name = data->long_names + off;
  } else if (hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && c_isdigit(hdr[3])) {
    // The inline name is counted in the size field, so it cannot be longer than the member. The
    // last test keeps the block size computed below from wrapping.
    if (!parse_decimal(hdr + 3, KAM_AR_NAME_FIELD - 3, &inline_len, nullptr) || inline_len > size ||
        (limit != 0 && inline_len > limit) ||
        inline_len > kAllOnes - sizeof(kam_archive_member_info) - KAM_AR_HEADER_SIZE - 1) {
      kam_set_error(KAM_E_BAD_ARCHIVE);
      return nullptr;
    }
    name_len = inline_len;
  } else {
    size_t n = 0;
    // A NUL ends the name first of all, then a slash, then a space. Looking for the slash before
    // the space keeps names with spaces whole: "my file.o/" gives 9 characters, not 2.
    const char* nul = static_cast<const char*>(memchr(hdr, '\0', name_max));
    const char* slash = static_cast<const char*>(memchr(hdr, '/', name_max));
    const char* space = static_cast<const char*>(memchr(hdr, ' ', name_max));
    if (nul)
      n = static_cast<size_t>(nul - hdr);
    else if (slash)
      n = static_cast<size_t>(slash - hdr);
    else if (space)
      n = static_cast<size_t>(space - hdr);
    else
      n = name_max;
    name_len = n;
  }

  // Record, raw header and name share one block, so a single free() of the record releases them
  // all. A name from the long-name table is the exception: it stays in the archive's memory and
  // must not be used after that is gone.
  const uint64_t block_size = sizeof(kam_archive_member_info) + KAM_AR_HEADER_SIZE + name_len + 1;
  auto* block = static_cast<char*>(kam_heap_alloc(block_size));
  if (!block) return nullptr;
  auto* info = reinterpret_cast<kam_archive_member_info*>(block);
  memset(info, 0, sizeof *info);
  info->raw_header = block + sizeof(kam_archive_member_info);
  memcpy(info->raw_header, hdr, KAM_AR_HEADER_SIZE);
  char* name_copy = info->raw_header + KAM_AR_HEADER_SIZE;
  info->parsed_size = size;
  info->nested_origin = nested_origin;

  if (inline_len != 0) {
    if (!read_exact(archive, name_copy, inline_len)) {
      set_error_keeping_syscall(KAM_E_END_OF_ARCHIVE);
      free(block);
      return nullptr;
    }
    name_copy[inline_len] = '\0';
    // From here on the size covers the real contents only: "#1/20" with a size field of 120 leaves
    // 100. An inline length of 0 does not come this way and yields an empty name below.
    info->parsed_size = size - inline_len;
    info->inline_name_size = inline_len;
    info->name = name_copy;
  } else if (name) {
    name_copy[0] = '\0';
    info->name = name;
  } else {
    memcpy(name_copy, hdr, name_len);
    name_copy[name_len] = '\0';
    info->name = name_copy;
  }
  return info;
}

// ---------------------------------------------------------------------------
// Opening members.

char* _kam_archive_member_path(const char* archive_name, const char* name) {
  // Member names in a thin archive are relative to the directory of the archive, not to the
  // current one: "lib/libx.a" and "foo.o" give "lib/foo.o". Without a slash the name is used
  // alone. The caller frees the result.
  const char* slash = strrchr(archive_name, '/');
  const size_t dir_len = slash ? static_cast<size_t>(slash - archive_name) + 1 : 0;
  const size_t name_len = strlen(name);
  auto* path = static_cast<char*>(kam_heap_alloc(dir_len + name_len + 1));
  if (!path) return nullptr;
  memcpy(path, archive_name, dir_len);
  memcpy(path + dir_len, name, name_len + 1);
  return path;
}

namespace {

// When the archive's own target was only a default, its name is not passed on, so the target is
// not forced on the member files.
const char* target_name_for_members(kam* archive) {
  return archive->target_defaulted ? nullptr : archive->target->name;
}

// How many archives enclose ARCHIVE through nested thin-archive links, and
// whether one of them (or ARCHIVE itself) is the file PATH.
bool nesting_allows(kam* archive, const char* path) {
  uint32_t depth = 0;
  for (kam* a = archive; a; a = a->archive) {
    // Opening a file that already encloses this archive would never come to an end. The comparison
    // is by spelling, and the depth limit stops loops whose paths are written differently.
    if (a->filename && strcmp(a->filename, path) == 0) return false;
    if (++depth > KAM_AR_MAX_NESTING) return false;
  }
  return true;
}

// Finds or opens the archive PATH and returns the member at info->nested_origin in it. INFO and
// PATH stay with the caller, while the opened archive stays on the nested_archives list of ARCHIVE
// until that is released.
kam* open_nested_member(kam* archive, const char* path, kam_archive_member_info* info,
                        kam_link_info* link) {
  if (!nesting_allows(archive, path)) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }
  kam* nested = nullptr;
  // Several links usually lead into the same file, so an archive already opened for this path is
  // used again, together with its cache of members.
  for (kam* n = archive->nested_archives; n; n = n->archive_next)
    if (strcmp(n->filename, path) == 0) {
      nested = n;
      break;
    }
  if (!nested) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      kam_set_error(KAM_E_BAD_ARCHIVE);
      return nullptr;
    }
    nested = kam_open_for_reading(path, target_name_for_members(archive));
    if (!nested) return nullptr;
    nested->plugin_made = archive->plugin_made;
    nested->hide_symbols = archive->hide_symbols;
    nested->archive = archive;
    nested->archive_next = archive->nested_archives;
    // The handle is on the list before recognition, so one that fails is still closed with
    // ARCHIVE. A later link can find that handle again, which is why the kind is tested below.
    archive->nested_archives = nested;
    if (!kam_recognize_format(nested, kam_kind_archive)) return nullptr;
  }
  if (nested->kind != kam_kind_archive) {
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return nullptr;
  }
  kam* member = _kam_archive_member_at_offset(nested, info->nested_origin, link);
  if (!member) return nullptr;
  // The position in ARCHIVE is still just behind the link's header, because the lookup worked on
  // the other handle. Storing it here lets _kam_generic_next_member go on in ARCHIVE instead of in
  // the nested file.
  member->proxy_origin = static_cast<uint64_t>(kam_position(archive));
  member->file_flags |= archive->file_flags & kCompressionFlags;
  return member;
}

}  // namespace

// Returns the member whose header is at POSITION, from the cache if it was opened before, so that
// repeated requests share one handle. Otherwise it parses the header and opens a file of its own
// for a thin archive, or makes a handle on the archive's own bytes.
kam* _kam_archive_member_at_offset(kam* archive, uint64_t position, kam_link_info* link) {
  if (kam* cached = _kam_archive_cache_find(archive, position)) return cached;
  // Positions are unsigned in an index but signed for seeking; a value above INT64_MAX would turn
  // negative in the cast.
  if (position > static_cast<uint64_t>(INT64_MAX) ||
      kam_set_position(archive, static_cast<file_ptr>(position), SEEK_SET) != 0)
    return nullptr;
  auto* info = static_cast<kam_archive_member_info*>(archive->target->parse_member_header(archive));
  if (!info) return nullptr;

  kam* member = nullptr;
  if (archive->thin_archive) {
    // An absolute name is used as it stands and leaves path null, which free() accepts on the ways
    // out below. For a relative name a null path means that the allocation failed.
    char* path = info->name[0] == '/' ? nullptr : _kam_archive_member_path(archive->filename, info->name);
    const char* file = path ? path : info->name;
    if (info->name[0] != '/' && !path) {
      free(info);
      return nullptr;
    }
    if (info->nested_origin > 0) {
      member = open_nested_member(archive, file, info, link);
      free(path);
      // The member belongs to (and is cached by) the nested archive.
      free(info);
      return member;
    }
    // Only regular files are members: a directory cannot be read as one and
    // opening a FIFO would wait for a writer.
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      kam_set_error(KAM_E_BAD_ARCHIVE);
      free(path);
      free(info);
      return nullptr;
    }
    // Clears any older error, so that the tests after a failed open see only what this open
    // recorded.
    kam_set_error(KAM_E_OK);
    member = kam_open_for_reading(file, target_name_for_members(archive));
    if (!member) {
      if (kam_current_error() == KAM_E_SYSCALL && link && link->callbacks) {
        link->callbacks->print_error("%F%P: %pB(%s): error opening thin archive member: %E\n",
                                     archive, file);
      }
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_ARCHIVE);
      free(path);
      free(info);
      return nullptr;
    }
    free(path);
    member->plugin_made = archive->plugin_made;
    member->hide_symbols = archive->hide_symbols;
    member->archive = archive;
  } else {
    member = _kam_allocate_member_handle(archive);
    if (!member) {
      free(info);
      return nullptr;
    }
  }

  // The parser left the archive behind the header and any inline name. For a header at 8 with a
  // plain name this is 68, and the step to the next member starts from it.
  member->proxy_origin = static_cast<uint64_t>(kam_position(archive));
  // A thin member has a file of its own, so its contents start at 0 there; otherwise they start
  // inside the archive.
  if (archive->thin_archive) {
    member->origin = 0;
  } else {
    member->origin = member->proxy_origin;
    if (!kam_store_filename(member, info->name)) {
      free(info);
      kam_close_after_done(member);
      return nullptr;
    }
  }
  // The member takes over INFO here. The error paths above free it themselves, and the one below
  // only closes the member.
  member->member_data = info;
  member->file_flags |= archive->file_flags & kCompressionFlags;
  member->linker_input = archive->linker_input;

  // A member that cannot be recorded is closed again, since with caching on later lookups and the
  // release of the archive reach it through the cache.
  if (!archive->no_member_cache && !_kam_archive_cache_add(archive, position, member)) {
    kam_close_after_done(member);
    return nullptr;
  }
  return member;
}

// INDEX counts symbols, not members: entries for symbols of one member carry the same header
// position and lead to the same cached handle.
kam* _kam_generic_member_at_index(kam* archive, uint64_t index) {
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!data || index >= data->index_count) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  return _kam_archive_member_at_offset(archive, data->index[index].file_offset, nullptr);
}

// Pass null to get the first member, then the member returned last. The target decides how the
// step is made.
kam* kam_open_next_member(kam* archive, kam* previous) {
  if (archive->kind != kam_kind_archive || !kam_can_read(archive)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return archive->target->next_member(archive, previous);
}

// The walk has no end mark of its own. Past the last member the generic header parser gets too few
// bytes and reports KAM_E_END_OF_ARCHIVE, unless a system-call error is recorded, and the result
// is null.
kam* _kam_generic_next_member(kam* archive, kam* previous) {
  kam_archive_data* data = kam_archive_data_of(archive);
  uint64_t pos;
  if (!previous) {
    pos = data->first_member_pos;
  } else {
    pos = previous->proxy_origin;
    // A thin archive stores no member contents, so the next header follows directly. Otherwise
    // contents and padding are skipped: 68 plus a size of 5 is 73, rounded to 74.
    if (!archive->thin_archive) {
      const uint64_t size = previous->member_data ? previous->member_data->parsed_size : 0;
      pos += size;
      pos = round_even(pos);
      // A huge size could wrap the sum and send the walk back to earlier members, where it might
      // loop.
      if (pos < previous->proxy_origin) {
        kam_set_error(KAM_E_BAD_ARCHIVE);
        return nullptr;
      }
    }
  }
  return _kam_archive_member_at_offset(archive, pos, nullptr);
}

uint64_t kam_symbol_index_next(kam* archive, uint64_t previous,
                               const kam_archive_index_entry** entry) {
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!archive->has_index || !data) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return kAllOnes;
  }
  // Start the walk with all ones as PREVIOUS, which wraps to entry 0 here. All ones is also the
  // result at the end; only a missing index sets an error code as well.
  const uint64_t next = previous + 1;
  if (next >= data->index_count) return kAllOnes;
  *entry = &data->index[next];
  return next;
}

kam* _kam_archive_new_member_shell(kam* archive) { return _kam_allocate_member_handle(archive); }

bool kam_archive_set_first_member(kam* archive, kam* member) {
  // Further members hang on through archive_next. For an archive being written,
  // _kam_generic_release_file closes every handle on that list.
  archive->archive_head = member;
  return true;
}

// ---------------------------------------------------------------------------
// The member cache.

kam* _kam_archive_cache_find(kam* archive, uint64_t position) {
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!data || !data->member_cache) return nullptr;
  cache_entry probe{position, nullptr};
  auto* found = static_cast<cache_entry*>(probe_table_lookup(data->member_cache, &probe));
  if (!found) return nullptr;
  // Refreshed at each lookup, because the archive's flag may have changed since the member was
  // opened.
  found->member->hide_symbols = archive->hide_symbols;
  return found->member;
}

bool _kam_archive_cache_add(kam* archive, uint64_t position, kam* member) {
  // Call it only after _kam_archive_cache_find came back empty for POSITION. The table is made
  // with the first member, so an archive whose members are never opened has none.
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!data->member_cache) {
    data->member_cache = probe_table_create_quiet(16, cache_hash, cache_equal, nullptr);
    if (!data->member_cache) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
  }
  auto* entry = static_cast<cache_entry*>(kam_obj_alloc_zeroed(archive, sizeof(cache_entry)));
  if (!entry) return false;
  entry->position = position;
  entry->member = member;
  void** slot = probe_table_locate(data->member_cache, entry, PROBE_MAY_ADD);
  if (!slot) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  *slot = entry;
  if (member->member_data) {
    // The way back from the member to its record, so that it can remove itself when it is closed
    // before the archive.
    member->member_data->parent_cache = data->member_cache;
    member->member_data->cache_key = position;
  }
  return true;
}

// Takes a member out of its archive's cache, so that no later lookup returns a handle that is
// being released. A handle that is no member, or was never cached, has no parent_cache and is left
// alone.
void _kam_archive_forget_member(kam* member) {
  kam_archive_member_info* info = member->member_data;
  if (!info || !info->parent_cache) return;
  cache_entry probe{info->cache_key, nullptr};
  void** slot = probe_table_locate(info->parent_cache, &probe, PROBE_NO_ADD);
  if (slot && *slot) {
    KAM_ASSERT(static_cast<cache_entry*>(*slot)->member == member);
    // The record is removed only if it still belongs to this handle; another member's record at
    // the same position stays.
    if (static_cast<cache_entry*>(*slot)->member == member)
      probe_table_vacate_slot(info->parent_cache, slot);
  }
  // Makes a second call do nothing, and drops a pointer to a table that may be destroyed before
  // this record.
  info->parent_cache = nullptr;
}

// Builds the result from the saved header text alone and does not touch the file. Fields that the
// header does not supply are zero.
int _kam_generic_member_stat(kam* member, struct stat* st) {
  kam_archive_member_info* info = member->member_data;
  if (!info) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  const char* hdr = info->raw_header;
  if (!hdr) return -1;
  // Each field is copied out so that the conversion stops at its end.
  auto field = [hdr](size_t at, size_t len, int base, long* out) {
    // The fields follow each other without separators, so a full one would run into the next. The
    // longest has 12 characters, which leaves room for the NUL.
    char text[16];
    memcpy(text, hdr + at, len);
    text[len] = '\0';
    char* end = nullptr;
    *out = strtol(text, &end, base);
    // A field without a single digit, such as one of spaces only, makes the whole call fail.
    return end != text;
  };
  long mtime = 0, uid = 0, gid = 0, mode = 0;
  // The mode is the one octal field: "100644" becomes a regular file with permissions rw-r--r--.
  if (!field(16, 12, 10, &mtime) || !field(28, 6, 10, &uid) || !field(34, 6, 10, &gid) ||
      !field(40, 8, 8, &mode))
    return -1;
  memset(st, 0, sizeof *st);
  st->st_mtime = mtime;
  st->st_uid = static_cast<uid_t>(uid);
  st->st_gid = static_cast<gid_t>(gid);
  st->st_mode = static_cast<mode_t>(mode);
  // The size without an inline name, so it matches what can be read as contents.
  st->st_size = static_cast<off_t>(info->parsed_size);
  return 0;
}

// ---------------------------------------------------------------------------
// Releasing an archive or a member.

namespace {

// Gathers the cached handles before any of them is closed, so that the table is not being visited
// while members are released.
struct member_list {
  kam** items;
  uint64_t count;
};

int collect_member(void** slot, void* arg) {
  auto* list = static_cast<member_list*>(arg);
  list->items[list->count++] = static_cast<cache_entry*>(*slot)->member;
  return 1;
}

}  // namespace

bool _kam_generic_release_file(kam* abfd) {
  // An archive being written owns the members on its archive_head list, while one being read owns
  // its nested archives and the members in its cache.
  if (abfd->kind == kam_kind_archive && abfd->direction == kam_dir_write) {
    kam* m = abfd->archive_head;
    abfd->archive_head = nullptr;
    while (m) {
      // The link is read first, because the handle must not be used after it is closed.
      kam* next = m->archive_next;
      m->archive_next = nullptr;
      kam_close_after_done(m);
      m = next;
    }
  } else if (abfd->kind == kam_kind_archive && kam_can_read(abfd)) {
    kam* n = abfd->nested_archives;
    abfd->nested_archives = nullptr;
    while (n) {
      kam* next = n->archive_next;
      kam_close_after_done(n);
      n = next;
    }
    kam_archive_data* data = kam_archive_data_of(abfd);
    if (data && data->member_cache) {
      probe_table* cache = data->member_cache;
      // Detached before the members are closed, so that nothing called from there can find the
      // table through the archive.
      data->member_cache = nullptr;
      // One item more than the live count keeps the request above zero bytes when the table is
      // empty, so a null result means failure.
      member_list list{static_cast<kam**>(calloc(probe_table_live_count(cache) + 1, sizeof(kam*))),
                       0};
      if (list.items) {
        probe_table_visit(cache, collect_member, &list);
        for (uint64_t i = 0; i < list.count; i++) {
          // The cache is going away with this archive.
          if (list.items[i]->member_data) list.items[i]->member_data->parent_cache = nullptr;
          kam_close_after_done(list.items[i]);
        }
        free(list.items);
      }
      probe_table_destroy(cache);
    }
    if (abfd->plugin_fd > 0) {
      close(abfd->plugin_fd);
      abfd->plugin_fd = -1;
    }
  }
  // Runs for every handle, archive or not, because this one may itself be a member in the cache of
  // an enclosing archive.
  _kam_archive_forget_member(abfd);
  return true;
}

// Has the same signature as the generic lookup and reports failure the same way, with null and an
// error code, so callers need no special case.
kam* _kam_stub_member_at_index(kam*, uint64_t) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

kam* _kam_stub_next_member(kam*, kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}
