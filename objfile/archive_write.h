// Writing "ar" archives: member headers made from the file system, member
// names fitted into the name field or moved into a long-name table (or, in
// the BSD 4.4 variant, behind the header), the symbol index in its SysV,
// 64-bit and BSD forms, thin archives, and the copying of the members.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/kam.h"

// One symbol of the index being built.
struct kam_index_name_entry {
  const char** name;    // slot holding the name copy (both in the archive's memory)
  kam* member;          // the member that defines the symbol
  int32_t name_offset;  // offset of the name in the index's string area
};
static_assert(std::is_trivially_destructible_v<kam_index_name_entry>);

bool _kam_generic_emit_archive(kam* archive);

// Formats VALUE with FORMAT (a printf format taking one 64-bit integer) and
// copies it into FIELD, space-padded to WIDTH or cut to WIDTH.
void _kam_ar_pad_field(char* field, unsigned width, const char* format, uint64_t value);
// VALUE as "%-10lu" into FIELD; KAM_E_TOO_BIG and false when it is longer
// than WIDTH.
bool _kam_ar_size_field(char* field, unsigned width, uint64_t value);

// Name fitting (slot fit_member_name and two variants).
void kam_dont_truncate_arname(kam* archive, const char* path, char* header);
void kam_trim_member_name(kam* archive, const char* path, char* header);
void kam_trim_member_name_keep_suffix(kam* archive, const char* path, char* header);
void _kam_stub_fit_member_name(kam* archive, const char* path, char* header);

// Long names (slot build_long_name_table and its variants).
bool _kam_generic_build_long_name_table(kam* archive, char** table, kam_size_type* size,
                                        const char** name);
bool _kam_build_bsd_long_name_table(kam* archive, char** table, kam_size_type* size,
                                    const char** name);
bool _kam_build_long_name_table(kam* archive, bool trailing_slash, char** table,
                                kam_size_type* size);
bool _kam_build_bsd44_inline_names(kam* archive, char** table, kam_size_type* size,
                                   const char** name);
bool _kam_stub_no_long_names(kam* archive, char** table, kam_size_type* size,
                             const char** name);

// Member headers (slot emit_member_header).
bool _kam_generic_emit_member_header(kam* archive, kam* member);
bool _kam_bsd44_emit_member_header(kam* archive, kam* member);
bool _kam_stub_emit_member_header(kam* archive, kam* member);

// The symbol index.  TABLE_SIZE is the long-name member's whole size (0
// without one); MAP the entries (kam_index_name_entry); STRING_SIZE the size
// of the string area.
bool _kam_build_symbol_index(kam* archive, kam_size_type long_names_size);
bool _kam_emit_sysv_symbol_index(kam* archive, unsigned table_size, void* map, unsigned count,
                                 int string_size);
bool _kam_write_sym64_index(kam* archive, unsigned table_size, void* map, unsigned count,
                            int string_size);
bool _kam_emit_bsd_symbol_index(kam* archive, unsigned table_size, void* map, unsigned count,
                                int string_size);
bool _kam_stub_emit_symbol_index(kam* archive, unsigned table_size, void* map, unsigned count,
                                 int string_size);

// Refreshers of the BSD index date (slot refresh_index_stamp): true when
// nothing more is to be done, false when the date was written again and
// must be checked once more.  A refresher that fails sets the library error
// and returns true; the archive writer then fails.
bool _kam_refresh_bsd_index_stamp(kam* archive);
bool _kam_index_stamp_needs_nothing(kam* archive);

// The member path relative to the archive's directory (for thin archives);
// the result lives until the next call.
const char* _kam_relative_member_path(const char* member_path, const char* archive_path);

// Tests only: the once-per-run report about LTO members may come again.
void _kam_archive_write_reset_for_tests();

// The archive-writing slots of the ELF vectors.
constexpr void kam_use_archive_writing_slots(kam_format_vector& v) {
  v.emit_format[kam_kind_archive] = _kam_generic_emit_archive;
  v.build_long_name_table = _kam_generic_build_long_name_table;
  v.fit_member_name = kam_dont_truncate_arname;
  v.emit_symbol_index = _kam_emit_sysv_symbol_index;
  v.emit_member_header = _kam_generic_emit_member_header;
  v.refresh_index_stamp = _kam_index_stamp_needs_nothing;
}

// The archive slots of the simple formats: no archives of their own.
constexpr void kam_use_no_archive_writing_slots(kam_format_vector& v) {
  v.build_long_name_table = _kam_stub_no_long_names;
  v.fit_member_name = _kam_stub_fit_member_name;
  v.emit_symbol_index = _kam_stub_emit_symbol_index;
  v.emit_member_header = _kam_stub_emit_member_header;
}
