// The line-program header of a unit: its directory and file tables
// (versions 2-5, with the entry formats of version 5) and the joining of
// directory and file names.  The rows of the program are read by the line
// decoder on top of this.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2_units.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"

namespace {

char* copy_string(const char* s) {
  const size_t n = strlen(s) + 1;
  auto* out = static_cast<char*>(malloc(n));
  if (out != nullptr) memcpy(out, s, n);
  return out;
}

bool fail_decode(line_table* table) {
  if (table != nullptr) line_table_release(table);
  return false;
}

const char* read_inline_string(kam_byte** cursor, const kam_byte* end) {
  const kam_byte* p = *cursor;
  const auto* nul = static_cast<const kam_byte*>(memchr(p, 0, end > p ? end - p : 0));
  if (nul == nullptr) {
    *cursor = const_cast<kam_byte*>(end);
    return nullptr;
  }
  *cursor += nul - p + 1;
  return nul != p ? reinterpret_cast<const char*>(p) : nullptr;
}

using add_entry_fn = bool (*)(line_table* table, const char* name, uint32_t dir, uint32_t time,
                              uint32_t size);

}  // namespace

bool line_table_add_dir(line_table* table, const char* name, uint32_t, uint32_t, uint32_t) {
  if (table->dir_count % 5 == 0) {
    auto* grown = static_cast<char**>(
        realloc(table->dirs, (uint64_t{table->dir_count} + 5) * sizeof(char*)));
    if (grown == nullptr) return false;
    table->dirs = grown;
  }
  table->dirs[table->dir_count++] = const_cast<char*>(name);
  return true;
}

bool line_table_add_file(line_table* table, const char* name, uint32_t dir, uint32_t time,
                         uint32_t size) {
  if (table->file_count % 5 == 0) {
    auto* grown = static_cast<line_file*>(
        realloc(table->files, (uint64_t{table->file_count} + 5) * sizeof(line_file)));
    if (grown == nullptr) return false;
    table->files = grown;
  }
  table->files[table->file_count++] = {name, dir, time, size};
  return true;
}

namespace {

bool read_line_entry_formats(comp_unit* unit, kam_byte** cursor, const kam_byte* end,
                             line_table* table, add_entry_fn add) {
  kam* file = unit->unit_file_handle;
  const unsigned format_count =
      *cursor < end ? static_cast<unsigned>(*(*cursor)++) : 0;
  kam_byte* formats = *cursor;
  for (unsigned i = 0; i < format_count; ++i) {
    _kam_leb128_read_bounded(file, cursor, false, end);
    _kam_leb128_read_bounded(file, cursor, false, end);
  }
  const uint64_t count = _kam_leb128_read_bounded(file, cursor, false, end);
  if (format_count == 0 && count != 0) {
    _kam_report_error("DWARF error: zero format count");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const uint64_t left = *cursor < end ? static_cast<uint64_t>(end - *cursor) : 0;
  if (count > left) {
    _kam_report_error("DWARF error: data count (%lx) larger than buffer size",
                      static_cast<unsigned long>(count));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    const char* name = nullptr;
    uint32_t numbers[5] = {0, 0, 0, 0, 0};
    kam_byte* format = formats;
    for (unsigned i = 0; i < format_count; ++i) {
      const uint64_t content = _kam_leb128_read_bounded(file, &format, false, end);
      const uint32_t form =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &format, false, end));
      if (content < 1 || content > 5) {
        _kam_report_error("DWARF error: unknown format content type %lu",
                          static_cast<unsigned long>(content));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      attr_value value{};
      *cursor = dwarf2_read_form_value(&value, form, 0, unit, *cursor, end);
      if (*cursor == nullptr) return false;
      switch (value.form) {
        case DW_FORM_string:
        case DW_FORM_strx:
        case DW_FORM_line_strp:
        case DW_FORM_strx1:
        case DW_FORM_strx2:
        case DW_FORM_strx3:
        case DW_FORM_strx4:
          if (content == 1) name = value.u.str;
          break;
        case DW_FORM_data1:
        case DW_FORM_data2:
        case DW_FORM_data4:
        case DW_FORM_data8:
        case DW_FORM_udata:
          numbers[content - 1] = static_cast<uint32_t>(value.u.val);
          break;
        default:
          break;
      }
    }
    if (!add(table, name, numbers[1], numbers[2], numbers[3])) return false;
  }
  return true;
}

}  // namespace

void line_table_release(line_table* table) {
  if (table == nullptr) return;
  free(table->dirs);
  free(table->files);
  table->dirs = nullptr;
  table->files = nullptr;
  table->dir_count = table->file_count = 0;
}

line_table* decode_line_program(comp_unit* unit) {
  dwarf2_debug_file* f = unit->debug_file;
  if (unit->line_program_offset == 0 && f->line_table_zero != nullptr) return f->line_table_zero;
  if (!dwarf2_read_debug_section(f, &unit->stash->section_names[DWARF_ROW_LINE], f->symbols,
                                 unit->line_program_offset, &f->line_bytes, &f->line_size))
    return nullptr;
  if (f->line_size < 16) {
    _kam_report_error("DWARF error: line info section is too small (%ld)",
                      static_cast<long>(f->line_size));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  kam* file = unit->unit_file_handle;
  kam_byte* cursor = f->line_bytes + unit->line_program_offset;
  const kam_byte* section_end = f->line_bytes + f->line_size;
  uint64_t length = dwarf2_read_fixed(file, &cursor, section_end, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = dwarf2_read_fixed(file, &cursor, section_end, 8);
    offset_size = 8;
  } else if (length == 0 && unit->address_size == 8) {
    length = dwarf2_read_fixed(file, &cursor, section_end, 4);
    offset_size = 8;
  }
  const uint64_t left = static_cast<uint64_t>(section_end - cursor);
  if (length > left) {
    _kam_report_error(
        "DWARF error: line info data is bigger (%#lx) than the space remaining in the section "
        "(%#lx)",
        static_cast<unsigned long>(length), static_cast<unsigned long>(left));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const kam_byte* end = cursor + length;
  const int version = static_cast<int>(dwarf2_read_fixed(file, &cursor, end, 2));
  if (version < 2 || version > 5) {
    _kam_report_error("DWARF error: unhandled .debug_line version %d", version);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const uint64_t need = offset_size + (version == 5 ? 8 : version == 4 ? 6 : 5);
  if (need >= static_cast<uint64_t>(end - cursor)) {
    _kam_report_error("DWARF error: ran out of room reading prologue");
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  if (version == 5) {
    dwarf2_read_fixed(file, &cursor, end, 1);
    const unsigned selector = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
    if (selector != 0) {
      _kam_report_error("DWARF error: line info unsupported segment selector size %u",
                        selector);
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
  }
  dwarf2_read_fixed(file, &cursor, end, offset_size);  // header length
  dwarf2_read_fixed(file, &cursor, end, 1);            // minimum instruction length
  if (version >= 4 && dwarf2_read_fixed(file, &cursor, end, 1) == 0) {
    _kam_report_error("DWARF error: invalid maximum operations per instruction");
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  dwarf2_read_fixed(file, &cursor, end, 1);  // default is-statement
  dwarf2_read_fixed(file, &cursor, end, 1);  // line base
  dwarf2_read_fixed(file, &cursor, end, 1);  // line range
  const unsigned opcode_base = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
  if (opcode_base != 0 && static_cast<uint64_t>(opcode_base - 1) >= static_cast<uint64_t>(end - cursor)) {
    _kam_report_error("DWARF error: ran out of room reading opcodes");
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  if (opcode_base != 0) cursor += opcode_base - 1;

  auto* table = static_cast<line_table*>(kam_obj_alloc_zeroed(file, sizeof(line_table)));
  if (table == nullptr) return nullptr;
  table->file_handle = file;
  table->compilation_dir = unit->compilation_dir;

  if (version == 5) {
    if (!read_line_entry_formats(unit, &cursor, end, table, line_table_add_dir) ||
        !read_line_entry_formats(unit, &cursor, end, table, line_table_add_file)) {
      fail_decode(table);
      return nullptr;
    }
    table->zero_based_numbers = true;
  } else {
    for (;;) {
      const char* dir = read_inline_string(&cursor, end);
      if (dir == nullptr) break;
      if (!line_table_add_dir(table, dir, 0, 0, 0)) {
        fail_decode(table);
        return nullptr;
      }
    }
    for (;;) {
      const char* name = read_inline_string(&cursor, end);
      if (name == nullptr) break;
      const uint32_t dir =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
      const uint32_t time =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
      const uint32_t size =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
      if (!line_table_add_file(table, name, dir, time, size)) {
        fail_decode(table);
        return nullptr;
      }
    }
    table->zero_based_numbers = false;
  }
  if (unit->line_program_offset == 0) f->line_table_zero = table;
  return table;
}

char* line_table_file_name(line_table* table, uint64_t number) {
  if (table == nullptr) return nullptr;
  if (!table->zero_based_numbers) {
    if (number == 0) return copy_string("<unknown>");
    --number;
  }
  if (number >= table->file_count || table->files[number].name == nullptr) {
    _kam_report_error("DWARF error: mangled line number section (bad file number)");
    return copy_string("<unknown>");
  }
  const line_file& entry = table->files[number];
  if (entry.name[0] == '/') return copy_string(entry.name);
  uint64_t dir_number = entry.dir;
  if (!table->zero_based_numbers) dir_number = dir_number - 1;  // 0 wraps: no directory
  const char* dir = dir_number < table->dir_count ? table->dirs[dir_number] : nullptr;
  const char* first = nullptr;
  const char* middle = nullptr;
  if (dir == nullptr || dir[0] != '/') {
    first = table->compilation_dir;
    middle = dir;
    if (first == nullptr) {
      first = dir;
      middle = nullptr;
    }
  } else {
    first = dir;
  }
  if (first == nullptr) return copy_string(entry.name);
  const size_t n = strlen(first) + (middle ? strlen(middle) + 1 : 0) + strlen(entry.name) + 2;
  auto* out = static_cast<char*>(malloc(n));
  if (out == nullptr) return nullptr;
  if (middle != nullptr)
    snprintf(out, n, "%s/%s/%s", first, middle, entry.name);
  else
    snprintf(out, n, "%s/%s", first, entry.name);
  return out;
}
