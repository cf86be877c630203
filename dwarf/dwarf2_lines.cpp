// The line-program header of a unit: its directory and file tables
// (versions 2-5, with the entry formats of version 5) and the joining of
// directory and file names.  The rows of the program are read by the line
// decoder on top of this.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2_units.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"

namespace {

// Turns a unit's line program into rows that can be searched by address. decode_line_program
// checks the header, fills the directory and file tables, then calls run_sequence until the
// program's bytes are used up; rows pass through line_table_add_row into linked sequence records.
// line_table_sort moves those records into one sorted array without overlaps, and
// line_table_lookup searches that array, so it must come after the sort. The table and its rows
// live in the object's pool, while the directory and file arrays are malloc memory freed by
// line_table_release.
char* copy_string(const char* s) {
  const size_t n = strlen(s) + 1;
  auto* out = static_cast<char*>(malloc(n));
  if (out != nullptr) memcpy(out, s, n);
  return out;
}

// Frees what a failed decode leaves: the heap sequence records still in
// the list, and the file and directory arrays.
bool fail_decode(line_table* table) {
  // The table itself is pool memory and is not freed here. The walk is valid only until
  // line_table_sort succeeds; after that the records are elements of one pool array and must not
  // be passed to free.
  if (table == nullptr) return false;
  for (row_sequence* s = table->sequences; s != nullptr;) {
    row_sequence* prev = s->prev_sequence;
    free(s);
    s = prev;
  }
  table->sequences = nullptr;
  table->sequence_count = 0;
  line_table_release(table);
  return false;
}

// Returns a pointer into the buffer, not a copy. An empty string gives null but still uses up its
// one byte, which is how the version 2-4 tables mark their end. Without a terminator the result is
// null too and the cursor goes to the end.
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

// The unused numbers give this the signature of line_table_add_file, so read_line_entry_formats
// can take either as its callback. The name pointer is stored as it is; the array does not own the
// string.
bool line_table_add_dir(line_table* table, const char* name, uint32_t, uint32_t, uint32_t) {
  // Capacity is not stored: the array grows by five slots when the count is a multiple of five, so
  // counts 0, 5 and 10 give room for 5, 10 and 15.
  if (table->dir_count % 5 == 0) {
    auto* grown = static_cast<char**>(
        realloc(table->dirs, (uint64_t{table->dir_count} + 5) * sizeof(char*)));
    // On failure realloc leaves the old array alive and still held by the table, so
    // line_table_release can free it.
    if (grown == nullptr) return false;
    table->dirs = grown;
  }
  table->dirs[table->dir_count++] = const_cast<char*>(name);
  return true;
}

bool line_table_add_file(line_table* table, const char* name, uint32_t dir, uint32_t time,
                         uint32_t size) {
  // Grows by fives like the directories. run_sequence can also add files while rows are read, and
  // the array may move then, so a reference to an entry must not be kept across a call.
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

// Reads one version 5 table: (content, form) pairs, then the entries they describe. Directories
// and files share this layout, so decode_line_program calls this twice, and the second call starts
// at the cursor left by the first.
bool read_line_entry_formats(comp_unit* unit, kam_byte** cursor, const kam_byte* end,
                             line_table* table, add_entry_fn add) {
  kam* file = unit->unit_file_handle;
  const unsigned format_count =
      *cursor < end ? static_cast<unsigned>(*(*cursor)++) : 0;
  // Remembers where the pairs begin. The loop below steps over them to reach the entry count; they
  // are decoded again from here for each entry.
  kam_byte* formats = *cursor;
  for (unsigned i = 0; i < format_count; ++i) {
    _kam_leb128_read_bounded(file, cursor, false, end);
    _kam_leb128_read_bounded(file, cursor, false, end);
  }
  const uint64_t count = _kam_leb128_read_bounded(file, cursor, false, end);
  // Without a format an entry would use no bytes and have no name, so a non-zero count is an
  // error. Zero formats with zero entries pass as an empty table.
  if (format_count == 0 && count != 0) {
    _kam_report_error("DWARF error: zero format count");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // Bounds the loop by the bytes that remain, so a corrupt count cannot make the table grow
  // without limit.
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
      // The range 1 to 5 keeps the index content - 1 inside numbers.
      if (content < 1 || content > 5) {
        _kam_report_error("DWARF error: unknown format content type %lu",
                          static_cast<unsigned long>(content));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      attr_value value{};
      *cursor = dwarf2_read_form_value(&value, form, 0, unit, *cursor, end);
      if (*cursor == nullptr) return false;
      // A string counts only as content 1, the path. Numbers go to slot content - 1, so directory
      // index 2, time 3 and size 4 land in numbers[1], numbers[2] and numbers[3].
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
    // An entry without a path is still added, with a null name, so that later entries keep their
    // numbers.
    if (!add(table, name, numbers[1], numbers[2], numbers[3])) return false;
  }
  return true;
}

}  // namespace

// Leaves the names, rows and sequences alone, so address lookups still work afterwards. File
// numbers no longer resolve, since line_table_file_name then sees a count of 0.
void line_table_release(line_table* table) {
  if (table == nullptr) return;
  free(table->dirs);
  free(table->files);
  table->dirs = nullptr;
  table->files = nullptr;
  table->dir_count = table->file_count = 0;
}

// ---------------------------------------------------------------------------
// Rows and sequences.

namespace {

// Whether row A comes after row B in address order.
bool sorts_after(const line_row* a, const line_row* b) {
  // Within one address op_index decides, so (0x10, 1) comes after (0x10, 0). Equal places give
  // false both ways.
  return a->address > b->address || (a->address == b->address && a->op_index > b->op_index);
}

// The pool copy of NAME for a new row: the copy the previous row took when
// the name is the same, else a fresh one.
const char* row_file_name(line_table* table, const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // Only the latest copy is remembered: rows for a, a, b take two copies, while a, b, a takes
  // three.
  if (table->row_file_name != nullptr && strcmp(table->row_file_name, name) == 0)
    return table->row_file_name;
  const size_t n = strlen(name) + 1;
  auto* copy = static_cast<char*>(kam_obj_alloc(table->file_handle, n));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, n);
  table->row_file_name = copy;
  return copy;
}

}  // namespace

// Adds to the newest sequence, or starts one when there is none or the newest has ended. Rows hang
// from last_row through prev, and insertion_point is a hint to the row just above the last
// out-of-order insertion.
bool line_table_add_row(line_table* table, uint64_t address, unsigned op_index,
                        const char* file_name, uint32_t line, uint32_t column,
                        uint32_t discriminator, bool end_sequence) {
  auto* row = static_cast<line_row*>(kam_obj_alloc_zeroed(table->file_handle, sizeof(line_row)));
  if (row == nullptr) return false;
  row->address = address;
  row->op_index = static_cast<uint8_t>(op_index);
  row->line = line;
  row->column = column;
  row->discriminator = discriminator;
  row->end_sequence = end_sequence ? 1 : 0;
  // The zeroed allocation left file_name null, and a row without a name keeps that. A null after
  // row_file_name here can only mean that the pool ran out.
  if (file_name != nullptr && file_name[0] != '\0') {
    row->file_name = row_file_name(table, file_name);
    if (row->file_name == nullptr) return false;
  }

  row_sequence* seq = table->sequences;
  line_row* last = seq != nullptr ? seq->last_row : nullptr;
  if (seq != nullptr && last->address == address && last->op_index == row->op_index &&
      last->end_sequence == row->end_sequence) {
    // The same place again: the later row wins.
    row->prev = last->prev;
    seq->last_row = row;
    // The replaced row is off the chain now, so the hint must not keep pointing at it.
    if (table->insertion_point == last) table->insertion_point = row;
    return true;
  }
  if (seq != nullptr && !last->end_sequence) {
    if (!row->end_sequence && !sorts_after(row, last)) {
      // The row belongs earlier. It fits at the hint if it is not above ip but is above the row
      // before ip, which saves the walk below.
      line_row* ip = table->insertion_point;
      if (ip != nullptr && !sorts_after(row, ip) &&
          (ip->prev == nullptr || sorts_after(row, ip->prev))) {
        row->prev = ip->prev;
        ip->prev = row;
      } else {
        // Walks down from the end to the pair that encloses the row. With rows 0x10, 0x20, 0x30
        // and a new 0x18, upper stops at 0x20 and lower at 0x10; the row goes between them and
        // 0x20 becomes the hint. If lower runs out, the row becomes the first.
        line_row* upper = last;
        line_row* lower = last->prev;
        while (lower != nullptr && (sorts_after(row, upper) || !sorts_after(row, lower))) {
          upper = lower;
          lower = lower->prev;
        }
        row->prev = upper->prev;
        upper->prev = row;
        table->insertion_point = upper;
      }
      // low came from the first row, so an earlier place must pull it down or line_table_lookup
      // would miss it.
      if (address < seq->low) seq->low = address;
      return true;
    }
    // An end row is appended without an order check, since it must be last_row: the next call
    // looks there to see that the sequence is closed.
    row->prev = last;
    seq->last_row = row;
    if (table->insertion_point == nullptr) table->insertion_point = row;
    return true;
  }
  auto* fresh = static_cast<row_sequence*>(kam_heap_alloc_zeroed(sizeof(row_sequence)));
  if (fresh == nullptr) return false;
  fresh->low = address;
  fresh->prev_sequence = seq;
  fresh->last_row = row;
  table->sequences = fresh;
  table->insertion_point = row;
  ++table->sequence_count;
  return true;
}

// If the allocation fails, the linked list is left untouched so that fail_decode can still free
// it.
bool line_table_sort(line_table* table) {
  if (table->sequences == nullptr) return true;
  const uint32_t count = table->sequence_count;
  auto* sorted = static_cast<row_sequence*>(
      kam_obj_alloc(table->file_handle, uint64_t{count} * sizeof(row_sequence)));
  if (sorted == nullptr) return false;
  uint32_t n = 0;
  for (row_sequence* s = table->sequences; s != nullptr && n < count; ++n) {
    row_sequence* prev = s->prev_sequence;
    sorted[n] = *s;
    sorted[n].prev_sequence = nullptr;
    sorted[n].rows = nullptr;
    // row_count holds the list position for now, newest first. std::sort is not stable, so the
    // comparison uses it as the last tie-break.
    sorted[n].row_count = n;
    free(s);
    s = prev;
  }
  table->sequences = nullptr;
  table->insertion_point = nullptr;
  std::sort(sorted, sorted + n, [](const row_sequence& a, const row_sequence& b) {
    if (a.low != b.low) return a.low < b.low;
    // For the same start the longer sequence comes first, so the overlap pass keeps it and drops
    // the shorter one.
    if (a.last_row->address != b.last_row->address)
      return a.last_row->address > b.last_row->address;
    if (a.last_row->op_index != b.last_row->op_index)
      return a.last_row->op_index > b.last_row->op_index;
    return a.row_count < b.row_count;
  });
  // Overlaps: a sequence inside the one kept before it goes; one reaching
  // past it starts where that one ends.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept != 0) {
      // With 0x100-0x200 kept, 0x120-0x180 is dropped and 0x180-0x240 becomes 0x200-0x240. The
      // binary search in line_table_lookup relies on the result having no overlaps.
      const uint64_t prev_end = sorted[kept - 1].last_row->address;
      if (sorted[i].low < prev_end) {
        if (sorted[i].last_row->address <= prev_end) continue;
        sorted[i].low = prev_end;
      }
    }
    sorted[kept] = sorted[i];
    sorted[kept].row_count = 0;
    ++kept;
  }
  table->sequences = sorted;
  table->sequence_count = kept;
  return true;
}

// On failure *file is null, but *line and *discriminator keep what the caller had put there.
bool line_table_lookup(line_table* table, uint64_t address, const char** file, unsigned* line,
                       unsigned* discriminator) {
  *file = nullptr;
  if (table == nullptr || table->sequence_count == 0) return false;
  row_sequence* seqs = table->sequences;
  uint32_t lo = 0, hi = table->sequence_count;
  row_sequence* seq = nullptr;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (address < seqs[mid].low) {
      hi = mid;
    } else if (address >= seqs[mid].last_row->address) {
      lo = mid + 1;
    } else {
      seq = &seqs[mid];
      break;
    }
  }
  if (seq == nullptr) return false;
  // The row array is built on the first hit in a sequence and kept for later lookups. If building
  // fails, rows stays null and a later call tries again.
  if (seq->rows == nullptr) {
    uint64_t count = 0;
    for (line_row* r = seq->last_row; r != nullptr; r = r->prev) ++count;
    if (count > UINT32_MAX) return false;
    auto** rows =
        static_cast<line_row**>(kam_obj_alloc(table->file_handle, count * sizeof(line_row*)));
    if (rows == nullptr) return false;
    uint64_t i = count;
    // The chain runs from last to first, so filling from the back gives ascending order.
    for (line_row* r = seq->last_row; r != nullptr; r = r->prev) rows[--i] = r;
    seq->rows = rows;
    seq->row_count = static_cast<uint32_t>(count);
  }
  // The last row at or below the address.
  line_row** rows = seq->rows;
  // Ends with a as the number of rows at or below the address. For rows 0x10, 0x14, 0x14, 0x20 and
  // address 0x16, a is 3 and rows[2], the later one at 0x14, is used.
  uint32_t a = 0, b = seq->row_count;
  while (a < b) {
    const uint32_t mid = a + (b - a) / 2;
    if (rows[mid]->address <= address)
      a = mid + 1;
    else
      b = mid;
  }
  if (a == 0) return false;
  const line_row* row = rows[a - 1];
  // An end row marks where the code stops and describes no line of its own.
  if (row->end_sequence || row == seq->last_row) return false;
  *file = row->file_name;
  *line = row->line;
  if (discriminator != nullptr) *discriminator = row->discriminator;
  return true;
}

namespace {

// The header values run_sequence needs to decode opcodes. max_ops_per_inst is a divisor and must
// not be 0; versions before 4 do not store it and use 1. line_base is signed because a row may
// move the line back.
struct program_header {
  unsigned min_inst_length = 1;
  unsigned max_ops_per_inst = 1;
  int line_base = 0;
  unsigned line_range = 0;
  unsigned opcode_base = 0;
  kam_byte* opcode_lengths = nullptr;
};

bool mangled() {
  _kam_report_error("DWARF error: mangled line number section");
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Runs one sequence of the program at *CURSOR: rows until an end row or
// the end of the program.
bool run_sequence(comp_unit* unit, line_table* table, const program_header& h,
                  kam_byte** cursor, const kam_byte* end) {
  kam* file = unit->unit_file_handle;
  uint64_t address = 0;
  unsigned op_index = 0;
  uint32_t line = 1;
  uint32_t column = 0;
  uint32_t discriminator = 0;
  // The file register starts at 1 in every version.  A DWARF 5 table may
  // list file 0 alone (its program names that file before any row): the
  // missing file 1 is no error, and a row made before a file is named
  // has none.
  char* file_name = nullptr;
  // Asking line_table_file_name for file 1 here would report a bad file number, so the placeholder
  // is set directly.
  if (table->zero_based_numbers && (table->file_count < 2 || table->files[1].name == nullptr))
    file_name = copy_string("<unknown>");
  else if (table->file_count != 0)
    file_name = line_table_file_name(table, 1);
  uint64_t low = ~uint64_t{0}, high = 0;
  const uint64_t L = h.min_inst_length;
  const uint64_t M = h.max_ops_per_inst;

  // Holds the address of file_name, not its value, so the string current at return is freed even
  // after opcode 4 has replaced it.
  struct name_guard {
    char** name;
    ~name_guard() { free(*name); }
  } guard{&file_name};

  // With M = 4, L = 16, op_index 3 and n = 6, t is 9: the address grows by 32 and op_index becomes
  // 1. When M is 1, op_index stays 0.
  auto advance = [&](uint64_t n) {
    if (M == 1) {
      address += n * L;
    } else {
      const uint64_t t = op_index + n;
      address += (t / M) * L;
      op_index = static_cast<unsigned>(t % M);
    }
  };
  auto widen = [&]() {
    if (address < low) low = address;
    if (address > high) high = address;
  };

  while (*cursor < end) {
    const unsigned op = *(*cursor)++;
    // A special opcode moves address and line together and emits a row. With opcode_base 13,
    // line_base -5, line_range 14 and opcode 75, adj is 62: the operation advance is 62 / 14 = 4
    // and the line step is -5 + 62 % 14 = 1.
    if (op >= h.opcode_base) {
      if (h.line_range == 0) return false;
      const unsigned adj = (op - h.opcode_base) % 256;
      advance(adj / h.line_range);
      // A negative step becomes a large unsigned value, and the wrapping addition then moves the
      // line back.
      line += static_cast<uint32_t>(h.line_base + static_cast<int>(adj % h.line_range));
      if (!line_table_add_row(table, address, op_index, file_name, line, column, discriminator,
                              false))
        return false;
      discriminator = 0;
      widen();
      continue;
    }
    switch (op) {
      case 0: {
        const uint64_t len = _kam_leb128_read_bounded(file, cursor, false, end);
        if (*cursor >= end) return mangled();
        const unsigned sub = *(*cursor)++;
        switch (sub) {
          // The end row closes the sequence and hands its address span to the unit. A program that
          // stops without an end row also returns true, but adds no range.
          case 1:
            if (!line_table_add_row(table, address, op_index, file_name, line, column,
                                    discriminator, true))
              return false;
            widen();
            return comp_unit_add_range(unit, &unit->pc_ranges, &unit->debug_file->unit_trie, low,
                                       high);
          case 2:
            address = read_address(unit, cursor, end);
            op_index = 0;
            break;
          case 3: {
            const char* name = read_inline_string(cursor, end);
            const uint32_t dir =
                static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, false, end));
            const uint32_t time =
                static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, false, end));
            const uint32_t size =
                static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, false, end));
            if (!line_table_add_file(table, name, dir, time, size)) return false;
            break;
          }
          case 4:
            discriminator =
                static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, false, end));
            break;
          case 0x80: {
            // len also counts the sub-opcode byte already read, hence len - 1. The skip is cut off
            // at the end of the program.
            const uint64_t left = static_cast<uint64_t>(end - *cursor);
            const uint64_t skip = len == 0 ? 0 : len - 1;
            *cursor += skip < left ? skip : left;
            break;
          }
          default:
            return mangled();
        }
        break;
      }
      case 1:
        if (!line_table_add_row(table, address, op_index, file_name, line, column, discriminator,
                                false))
          return false;
        discriminator = 0;
        widen();
        break;
      case 2:
        advance(_kam_leb128_read_bounded(file, cursor, false, end));
        break;
      case 3:
        line += static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, true, end));
        break;
      case 4:
        // Rows hold pool copies made by row_file_name, so the old string can be freed.
        free(file_name);
        file_name = line_table_file_name(table, _kam_leb128_read_bounded(file, cursor, false, end));
        break;
      case 5:
        column = static_cast<uint32_t>(_kam_leb128_read_bounded(file, cursor, false, end));
        break;
      case 6:
      case 7:
        break;
      case 8:
        if (h.line_range == 0) return false;
        // Advances as special opcode 255 would, but without a row: with opcode_base 13 and
        // line_range 14 that is 242 / 14 = 17.
        advance((255 - h.opcode_base) / h.line_range);
        break;
      case 9:
        address += dwarf2_read_fixed(file, cursor, end, 2);
        op_index = 0;
        break;
      default:
        // Opcodes without a case are skipped by the operand counts from the header. op is below
        // opcode_base here, so the index stays inside the array.
        for (unsigned i = 0; i < h.opcode_lengths[op] && *cursor < end; ++i)
          _kam_leb128_read_bounded(file, cursor, false, end);
        break;
    }
  }
  return true;
}

}  // namespace

// The table for offset 0 is kept in line_table_zero and shared by later units with that offset; a
// program at another offset is decoded on each call.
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
  // 0xffffffff announces an 8-byte length. A first word of 0 in a unit with 8-byte addresses takes
  // the length from the next word instead. Both cases use 8-byte offsets.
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
  // The fixed header bytes still to come: 4 + 8 = 12 for version 5 with 4-byte offsets. Equality
  // fails too, so at least one byte remains after the fixed part.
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
  program_header h;
  // Read to move the cursor; the program is taken to begin right after the tables.
  dwarf2_read_fixed(file, &cursor, end, offset_size);  // header length
  h.min_inst_length = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
  h.max_ops_per_inst = 1;
  if (version >= 4) {
    h.max_ops_per_inst = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
    if (h.max_ops_per_inst == 0) {
      _kam_report_error("DWARF error: invalid maximum operations per instruction");
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
  }
  dwarf2_read_fixed(file, &cursor, end, 1);  // default is-statement
  h.line_base = static_cast<int8_t>(dwarf2_read_fixed(file, &cursor, end, 1));
  h.line_range = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
  h.opcode_base = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, end, 1));
  // There are opcode_base - 1 lengths, since opcode 0 has none in the header. The test for 0 keeps
  // the subtraction from wrapping.
  if (h.opcode_base != 0 &&
      static_cast<uint64_t>(h.opcode_base - 1) >= static_cast<uint64_t>(end - cursor)) {
    _kam_report_error("DWARF error: ran out of room reading opcodes");
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  h.opcode_lengths = static_cast<kam_byte*>(
      kam_obj_alloc(file, h.opcode_base != 0 ? h.opcode_base : 1));
  if (h.opcode_lengths == nullptr) return nullptr;
  h.opcode_lengths[0] = 1;
  if (h.opcode_base > 1) {
    memcpy(h.opcode_lengths + 1, cursor, h.opcode_base - 1);
    cursor += h.opcode_base - 1;
  }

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
    // Version 5 numbers files and directories from 0, earlier versions from 1. run_sequence and
    // line_table_file_name read this flag, so it must be set before the program runs.
    table->zero_based_numbers = true;
  } else {
    for (;;) {
      // Null means the empty string that closes the list, or data without a terminator. In the
      // second case the cursor is at the end, so the loops below stop as well.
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
  // Each call starts with fresh registers, but files added by the program stay in the table for
  // later sequences.
  while (cursor < end) {
    if (!run_sequence(unit, table, h, &cursor, end)) {
      fail_decode(table);
      return nullptr;
    }
  }
  if (!line_table_sort(table)) {
    fail_decode(table);
    return nullptr;
  }
  // Stored only after the sort, so a later unit cannot pick up a half-built table.
  if (unit->line_program_offset == 0) f->line_table_zero = table;
  return table;
}

// Returns a malloc string that the caller frees, or null when the table is null or memory runs
// out. An absolute file name stands alone, an absolute directory replaces the compilation
// directory, and a relative one goes between the two.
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
  // The 2 is for the last slash and the terminator. For /src, lib and a.c this is 4 + (3 + 1) + 3
  // + 2 = 13: the 12 characters of /src/lib/a.c and the terminator.
  const size_t n = strlen(first) + (middle ? strlen(middle) + 1 : 0) + strlen(entry.name) + 2;
  auto* out = static_cast<char*>(malloc(n));
  if (out == nullptr) return nullptr;
  if (middle != nullptr)
    snprintf(out, n, "%s/%s/%s", first, middle, entry.name);
  else
    snprintf(out, n, "%s/%s", first, entry.name);
  return out;
}
