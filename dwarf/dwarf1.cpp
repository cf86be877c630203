// The DWARF version 1 reader: ".debug" holds a flat sequence of entries
// (units and their functions, linked by sibling offsets) and ".line" one
// line table per unit.  Units are read lazily, only as far as a lookup
// needs.

#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// The low four bits of an attribute code are its form, which tells how its value is stored. For
// example 0x0038 & 0xf is 8, a string, and 0x0111 & 0xf is 1, an address.
enum : unsigned {
  DWARF1_TAG_padding = 0x00,
  DWARF1_TAG_entry_point = 0x03,
  DWARF1_TAG_global_subroutine = 0x06,
  DWARF1_TAG_compile_unit = 0x11,
  DWARF1_TAG_subroutine = 0x14,
  DWARF1_TAG_inlined_subroutine = 0x1d,

  DWARF1_AT_sibling = 0x0012,
  DWARF1_AT_name = 0x0038,
  DWARF1_AT_stmt_list = 0x0106,
  DWARF1_AT_low_pc = 0x0111,
  DWARF1_AT_high_pc = 0x0121,

  DWARF1_FORM_addr = 0x1,
  DWARF1_FORM_ref = 0x2,
  DWARF1_FORM_block2 = 0x3,
  DWARF1_FORM_block4 = 0x4,
  DWARF1_FORM_data2 = 0x5,
  DWARF1_FORM_data4 = 0x6,
  DWARF1_FORM_data8 = 0x7,
  DWARF1_FORM_string = 0x8,
};

// The address is absolute, with the table's base already added. A row covers addresses up to that
// of the next row.
struct dwarf1_row {
  uint64_t address;
  uint64_t line;
};

// The range is half open: low belongs to the function, high does not. The name points into the
// ".debug" buffer.
struct dwarf1_function {
  dwarf1_function* next;
  const char* name;
  uint64_t low;
  uint64_t high;
};

// The rows and functions are filled in by the first lookup that falls inside the unit. A null
// first_child means that no children were identified.
struct dwarf1_comp_unit {
  dwarf1_comp_unit* next;
  const char* name;
  uint64_t low;
  uint64_t high;
  uint32_t has_line_table;
  uint64_t line_table_offset;
  kam_byte* first_child;
  uint64_t row_count;
  dwarf1_row* rows;
  dwarf1_function* functions;
};

// Kept per object between lookups. The two section buffers are heap memory owned here, while the
// units hang off the object's own allocator. The cursor marks the first entry not yet read.
struct dwarf1_debug_state {
  kam* file;
  asymbol** symbols;
  dwarf1_comp_unit* units;
  kam_byte* debug_bytes;
  kam_byte* debug_end;
  kam_byte* line_bytes;
  kam_byte* line_end;
  kam_byte* cursor;
};

// One decoded entry; the length counts its own four bytes. Attributes that were absent stay zero,
// hence the separate flags for offsets, where zero could be a real value.
struct dwarf1_entry {
  uint32_t length;
  uint64_t sibling;  // offset from the start of ".debug"; 0: none
  bool has_sibling;
  uint64_t low;
  uint64_t high;
  uint64_t line_table_offset;
  const char* name;
  bool has_line_table;
  unsigned tag;
};

// These records live in raw memory from the object's allocator and no destructor is run for them.
static_assert(std::is_trivially_destructible_v<dwarf1_debug_state>);
static_assert(std::is_trivially_destructible_v<dwarf1_comp_unit>);

uint64_t get(kam* file, const kam_byte* p, unsigned bytes) {
  return kam_get_bits(p, bytes * 8, file->target->data_endian == KAM_ENDIAN_BIG);
}

// Decodes the entry at p without reading beyond end. False means that the length field does not
// fit or that a block overruns the entry; fields may then be partly filled.
bool dwarf1_parse_entry(kam* file, dwarf1_entry* e, kam_byte* p, const kam_byte* end) {
  *e = {};
  if (p >= end || static_cast<uint64_t>(end - p) < 4) return false;
  const uint64_t length = get(file, p, 4);
  // Compared in 64 bits before narrowing. An accepted length is at least 5, so stepping by it
  // always moves forward.
  if (length <= 4 || length > static_cast<uint64_t>(end - p)) return false;
  e->length = static_cast<uint32_t>(length);
  // One byte after the length cannot hold a two-byte tag, so the tag stays 0, which is the padding
  // tag.
  if (length == 5) return true;  // padding
  const kam_byte* entry_end = p + length;
  kam_byte* q = p + 4;
  e->tag = static_cast<unsigned>(get(file, q, 2));
  q += 2;
  while (entry_end - q >= 2) {
    const unsigned attr = static_cast<unsigned>(get(file, q, 2));
    q += 2;
    const uint64_t left = static_cast<uint64_t>(entry_end - q);
    switch (attr & 0xf) {
      case DWARF1_FORM_addr:
        if (left >= 4) {
          const uint64_t v = get(file, q, 4);
          if (attr == DWARF1_AT_low_pc) e->low = v;
          if (attr == DWARF1_AT_high_pc) e->high = v;
        }
        // A truncated value is not stored; the skip is cut to what is left, which lands on the
        // entry's end and stops the loop.
        q += left < 4 ? left : 4;
        break;
      case DWARF1_FORM_ref:
      case DWARF1_FORM_data4:
        if (left >= 4) {
          const uint64_t v = get(file, q, 4);
          if (attr == DWARF1_AT_sibling) {
            e->sibling = v;
            e->has_sibling = true;
          } else if (attr == DWARF1_AT_stmt_list) {
            e->line_table_offset = v;
            e->has_line_table = true;
          }
        }
        q += left < 4 ? left : 4;
        break;
      case DWARF1_FORM_block2: {
        if (left < 2) return false;
        const uint64_t n = get(file, q, 2);
        // Subtracting from left avoids overflow in the sum. With left 10, a count of 8 ends
        // exactly at the entry's end and 9 is refused.
        if (n > left - 2) return false;
        q += 2 + n;
        break;
      }
      case DWARF1_FORM_block4: {
        if (left < 4) return false;
        const uint64_t n = get(file, q, 4);
        if (n > left - 4) return false;
        q += 4 + n;
        break;
      }
      case DWARF1_FORM_data2:
        q += left < 2 ? left : 2;
        break;
      case DWARF1_FORM_data8:
        q += left < 8 ? left : 8;
        break;
      case DWARF1_FORM_string: {
        const auto* nul = static_cast<const kam_byte*>(memchr(q, 0, left));
        // Not copied: the name is valid only while the section buffer is.
        if (attr == DWARF1_AT_name) e->name = reinterpret_cast<const char*>(q);
        q = nul != nullptr ? const_cast<kam_byte*>(nul) + 1 : const_cast<kam_byte*>(entry_end);
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// A heap copy of SECTION with its relocations applied; *END gets its end.
kam_byte* read_relocated(dwarf1_debug_state* s, asection* section, kam_byte** end) {
  const uint64_t size = section->rawsize != 0 ? section->rawsize : section->size;
  // Room for the larger of the two sizes plus one byte. With rawsize 100 and size 120, 121 bytes
  // are allocated and the end is set at 100. The extra byte also keeps an empty section from
  // asking for zero; a sum that wraps to 0 is refused below.
  const uint64_t room = (section->size > size ? section->size : size) + 1;
  if (_kam_section_size_implausible(s->file, section) || room == 0) return nullptr;
  auto* buffer = static_cast<kam_byte*>(kam_heap_alloc(room));
  if (buffer == nullptr) return nullptr;
  if (_kam_debug_relocated_contents(s->file, section, buffer, s->symbols) == nullptr) {
    free(buffer);
    return nullptr;
  }
  *end = buffer + size;
  return buffer;
}

// The sibling of the entry at POSITION, when it lies after that entry's
// start and inside ".debug": NULL otherwise, so that no walk can go back
// or stand still.
kam_byte* forward_sibling(dwarf1_debug_state* s, const dwarf1_entry& e, kam_byte* position) {
  if (!e.has_sibling) return nullptr;
  const uint64_t at = static_cast<uint64_t>(position - s->debug_bytes);
  if (e.sibling <= at) return nullptr;
  if (e.sibling >= static_cast<uint64_t>(s->debug_end - s->debug_bytes)) return nullptr;
  return s->debug_bytes + e.sibling;
}

// Loads the unit's rows and functions on first need, then searches both independently. True means
// that at least one matched; an output whose search failed is left as the caller set it.
bool dwarf1_unit_lookup(dwarf1_debug_state* s, dwarf1_comp_unit* u, uint64_t address,
                        const char** file, const char** function, unsigned* line) {
  if (!(u->low <= address && address < u->high) || !u->has_line_table) return false;
  kam* abfd = s->file;
  // The ".line" buffer is shared by all units, so only the first successful load does the work.
  if (s->line_bytes == nullptr) {
    asection* sec = kam_find_section(abfd, ".line");
    if (sec == nullptr || !(sec->flags & KAM_SEC_HAS_CONTENTS)) return false;
    s->line_bytes = read_relocated(s, sec, &s->line_end);
    if (s->line_bytes == nullptr) return false;
  }
  const uint64_t line_size = static_cast<uint64_t>(s->line_end - s->line_bytes);
  // The offset is compared first so that the subtraction cannot wrap; 8 bytes are needed for the
  // table's length and base address.
  if (u->rows == nullptr && u->line_table_offset <= line_size &&
      line_size - u->line_table_offset >= 8) {
    const kam_byte* p = s->line_bytes + u->line_table_offset;
    const uint64_t length = get(abfd, p, 4);
    const uint64_t base = get(abfd, p + 4, 4);
    // The length includes the 8-byte header and each row takes 10 bytes, so a length of 38 gives 3
    // rows. If only 28 bytes remain from the table's start, the limit below cuts that to 2.
    uint64_t count = length >= 8 ? (length - 8) / 10 : 0;
    // The length comes from the file: no more rows than the bytes hold.
    const uint64_t room = (line_size - u->line_table_offset - 8) / 10;
    if (count > room) count = room;
    if (count != 0) {
      auto* rows = static_cast<dwarf1_row*>(kam_obj_alloc(abfd, count * sizeof(dwarf1_row)));
      if (rows == nullptr) return false;
      p += 8;
      for (uint64_t i = 0; i < count; ++i, p += 10) {
        rows[i].line = get(abfd, p, 4);
        // A row is a four-byte line, two bytes that are skipped, and a four-byte address relative
        // to base.
        rows[i].address = base + get(abfd, p + 6, 4);
      }
      u->rows = rows;
    }
    u->row_count = count;
  }
  // Walks from sibling to sibling, so functions nested inside a child are not collected. An entry
  // without a usable forward sibling ends the walk.
  if (u->functions == nullptr && u->first_child != nullptr) {
    kam_byte* p = u->first_child;
    while (p < s->debug_end) {
      dwarf1_entry e;
      if (!dwarf1_parse_entry(abfd, &e, p, s->debug_end)) return false;
      if (e.tag == DWARF1_TAG_entry_point || e.tag == DWARF1_TAG_global_subroutine ||
          e.tag == DWARF1_TAG_subroutine || e.tag == DWARF1_TAG_inlined_subroutine) {
        auto* f = static_cast<dwarf1_function*>(kam_obj_alloc(abfd, sizeof(dwarf1_function)));
        if (f == nullptr) return false;
        *f = {u->functions, e.name, e.low, e.high};
        // Pushed at the head: where ranges overlap, the search below finds the function read last.
        u->functions = f;
      }
      p = forward_sibling(s, e, p);
      if (p == nullptr) break;
    }
  }
  bool found = false;
  // The last row only bounds the one before it. With rows at 0x100 and 0x110, address 0x108 takes
  // the first and 0x110 matches none. Writing i + 1 also keeps a count of 0 from wrapping.
  for (uint64_t i = 0; i + 1 < u->row_count; ++i) {
    if (u->rows[i].address <= address && address < u->rows[i + 1].address) {
      *file = u->name;
      *line = static_cast<unsigned>(u->rows[i].line);
      found = true;
      break;
    }
  }
  for (dwarf1_function* f = u->functions; f != nullptr; f = f->next) {
    if (f->low <= address && address < f->high) {
      *function = f->name;
      found = true;
      break;
    }
  }
  return found;
}

}  // namespace

// Clears the outputs, then tries the units already read before reading further. The strings
// returned point into the state's buffer and last until _kam_dwarf1_release.
bool _kam_dwarf1_locate_line(kam* object, asymbol** symbols, asection* section, uint64_t offset,
                             const char** file, const char** function, unsigned* line) {
  *file = nullptr;
  *function = nullptr;
  *line = 0;
  if (section == nullptr || !kam_is_elf(object) || elf_object_of(object) == nullptr) return false;
  void** slot = &elf_object_of(object)->dwarf1_find_line_info;
  auto* s = static_cast<dwarf1_debug_state*>(*slot);
  const uint64_t address = offset + section->vma;
  if (s == nullptr) {
    s = static_cast<dwarf1_debug_state*>(kam_obj_alloc_zeroed(object, sizeof(dwarf1_debug_state)));
    if (s == nullptr) return false;
    *slot = s;
    // The state is already in its slot, so if loading fails here later calls find it without debug
    // bytes and give up at once instead of trying again.
    asection* sec = kam_find_section(object, ".debug");
    if (sec == nullptr || !(sec->flags & KAM_SEC_HAS_CONTENTS)) return false;
    s->file = object;
    // Taken from the first call only; the later load of ".line" uses this table too, whatever
    // symbols that call passes.
    s->symbols = symbols;
    s->debug_bytes = read_relocated(s, sec, &s->debug_end);
    if (s->debug_bytes == nullptr) return false;
    s->cursor = s->debug_bytes;
  }
  if (s->debug_bytes == nullptr) return false;

  // The first unit whose range holds the address settles the answer, even when its lookup finds
  // nothing.
  for (dwarf1_comp_unit* u = s->units; u != nullptr; u = u->next)
    if (u->low <= address && address < u->high)
      return dwarf1_unit_lookup(s, u, address, file, function, line);

  // Resumes where the previous lookup stopped, so each entry is passed once over the life of the
  // state.
  while (s->cursor != nullptr && s->cursor < s->debug_end) {
    dwarf1_entry e;
    kam_byte* at = s->cursor;
    if (!dwarf1_parse_entry(object, &e, at, s->debug_end)) return false;
    kam_byte* sibling = forward_sibling(s, e, at);
    // A sibling equal to the section size is not an error: it marks the last entry, and the other
    // branch also moves the cursor to the end.
    if (e.has_sibling && sibling == nullptr &&
        e.sibling != static_cast<uint64_t>(s->debug_end - s->debug_bytes)) {
      // A sibling that points back, at the entry itself or past the
      // section would make the walk loop or leave the data: stop here.
      s->cursor = s->debug_end;
    } else {
      // Without a sibling the walk steps to the adjacent entry: one at offset 0x20 with length
      // 0x30 leads to 0x50.
      s->cursor = sibling != nullptr ? sibling : e.has_sibling ? s->debug_end : at + e.length;
    }
    // The cursor has already moved on, so skipping here cannot loop.
    if (e.tag != DWARF1_TAG_compile_unit) continue;
    auto* u = static_cast<dwarf1_comp_unit*>(kam_obj_alloc_zeroed(object, sizeof(dwarf1_comp_unit)));
    if (u == nullptr) return false;
    u->name = e.name;
    u->low = e.low;
    u->high = e.high;
    u->has_line_table = e.has_line_table ? 1 : 0;
    u->line_table_offset = e.line_table_offset;
    kam_byte* child = at + e.length;
    // Children lie between the unit's entry and its sibling. If the sibling starts right after the
    // entry there are none, and without a sibling they cannot be told from what follows.
    if (e.has_sibling && child < s->debug_end && child != s->debug_bytes + e.sibling)
      u->first_child = child;
    // Linked in before the range test, so a unit that misses this address is still there for later
    // lookups.
    u->next = s->units;
    s->units = u;
    if (u->low <= address && address < u->high)
      return dwarf1_unit_lookup(s, u, address, file, function, line);
  }
  return false;
}

// Frees only the two heap buffers; the state, units, rows and functions belong to the object's
// allocator. Names handed out by earlier lookups die with the ".debug" buffer. Clearing the slot
// makes a second call do nothing.
void _kam_dwarf1_release(kam*, void** state_slot) {
  if (state_slot == nullptr || *state_slot == nullptr) return;
  auto* s = static_cast<dwarf1_debug_state*>(*state_slot);
  free(s->debug_bytes);
  free(s->line_bytes);
  s->debug_bytes = s->debug_end = nullptr;
  s->line_bytes = s->line_end = nullptr;
  *state_slot = nullptr;
}
