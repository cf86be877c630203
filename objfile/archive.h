// "ar" archives: recognition, the three kinds of symbol index, the long-name
// table, member headers, thin and nested archives, the member cache and
// walking the members.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <type_traits>

#include "objfile/kam.h"

struct probe_table;

struct kam_archive_index_entry {
  const char* name;      // in the archive's object memory
  uint64_t file_offset;  // position of the member's header
};

// The archive handle's private_data.
struct kam_archive_data {
  uint64_t first_member_pos;
  probe_table* member_cache;
  kam_archive_index_entry* index;
  uint64_t index_count;
  char* long_names;
  uint64_t long_names_size;
  int64_t index_stamp;
  uint64_t index_stamp_pos;
  void* format_data;
  // The hashes of the index's names, as a link table takes them, made by the
  // first pass of a link over the index (INDEX_HASHED_FOR: the index they
  // are of), in the archive's memory: the passes of a group go over it
  // again and again.
  struct kam_hashed_name* index_hashes;
  const kam_archive_index_entry* index_hashed_for;
};

// One heap block per opened member: this record, the 60-byte header and the
// member's name with its NUL.
struct kam_archive_member_info {
  char* raw_header;
  uint64_t parsed_size;       // the header's size less an inline name
  uint64_t inline_name_size;  // L of a "#1/L" name, else 0
  const char* name;
  uint64_t nested_origin;     // header position inside a nested archive
  probe_table* parent_cache;  // the member cache that holds the member
  uint64_t cache_key;
};

static_assert(std::is_trivially_destructible_v<kam_archive_data>);
static_assert(std::is_trivially_destructible_v<kam_archive_member_info>);

// Sizes of the fixed parts of the format.
enum : uint32_t {
  KAM_AR_MAGIC_SIZE = 8,
  KAM_AR_HEADER_SIZE = 60,
  KAM_AR_NAME_FIELD = 16,
};

// How deep thin archives may name members of other thin archives.
enum : uint32_t { KAM_AR_MAX_NESTING = 16 };

inline kam_archive_data* kam_archive_data_of(kam* abfd) {
  return static_cast<kam_archive_data*>(abfd->private_data);
}

kam_probe_cleanup _kam_generic_archive_probe(kam* abfd);
// Whether the first bytes of ABFD, as its view holds them, are neither
// archive magic: _kam_generic_archive_probe then refuses the file before
// anything else, for every vector that probes with it.  False when the
// view does not hold them (the probe reads them itself).
bool _kam_generic_archive_magic_absent(kam* abfd);
bool _kam_archive_begin(kam* abfd);

bool _kam_generic_load_symbol_index(kam* archive);
bool _kam_read_bsd_symbol_index(kam* archive);
bool _kam_read_sysv_symbol_index(kam* archive);
bool _kam_read_sym64_index(kam* archive);
bool _kam_generic_load_long_name_table(kam* archive);

void* _kam_generic_parse_member_header(kam* archive);
// A new heap member-info block for the header at the current position, or
// NULL.  ALT_TERMINATOR, when given, is a second accepted two-byte header end.
kam_archive_member_info* _kam_parse_member_header_magic(kam* archive,
                                                        const char* alt_terminator);

kam* _kam_archive_member_at_offset(kam* archive, uint64_t position, kam_link_info* info);
kam* _kam_generic_member_at_index(kam* archive, uint64_t index);
kam* kam_open_next_member(kam* archive, kam* previous);
kam* _kam_generic_next_member(kam* archive, kam* previous);
// The next index entry after PREVIOUS (all ones to start) and the entry
// itself; all ones at the end.
uint64_t kam_symbol_index_next(kam* archive, uint64_t previous,
                               const kam_archive_index_entry** entry);

kam* _kam_archive_new_member_shell(kam* archive);
bool kam_archive_set_first_member(kam* archive, kam* member);
kam* _kam_archive_cache_find(kam* archive, uint64_t position);
bool _kam_archive_cache_add(kam* archive, uint64_t position, kam* member);
void _kam_archive_forget_member(kam* member);
int _kam_generic_member_stat(kam* member, struct stat* st);
bool _kam_generic_release_file(kam* abfd);

// The member path of a thin archive: ARCHIVE_NAME's directory part followed
// by NAME (a heap string).
char* _kam_archive_member_path(const char* archive_name, const char* name);

// A heap block of ALLOC_SIZE bytes holding READ_SIZE bytes read from ABFD.
void* _kam_heap_read(kam* abfd, uint64_t alloc_size, uint64_t read_size);
// The same in ABFD's object memory.
void* _kam_read_sized_block(kam* abfd, uint64_t alloc_size, uint64_t read_size);
bool kam_has_prefix(const char* text, const char* prefix);

kam* _kam_stub_member_at_index(kam* archive, uint64_t index);
kam* _kam_stub_next_member(kam* archive, kam* previous);

// The "ar" reading slots that every format with archives shares: the
// archive probe and begin, index and long-name readers, member walking and
// the archive-aware release.
constexpr void kam_use_archive_reading_slots(kam_format_vector& v) {
  v.probe_format[kam_kind_archive] = _kam_generic_archive_probe;
  v.begin_format[kam_kind_archive] = _kam_archive_begin;
  v.load_symbol_index = _kam_generic_load_symbol_index;
  v.load_long_name_table = _kam_generic_load_long_name_table;
  v.parse_member_header = _kam_generic_parse_member_header;
  v.next_member = _kam_generic_next_member;
  v.member_at_index = _kam_generic_member_at_index;
  v.member_stat = _kam_generic_member_stat;
  v.release_file = _kam_generic_release_file;
}
