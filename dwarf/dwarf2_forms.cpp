// Attribute values of every supported form, the string and address
// sources behind the indexed and offset forms, and the demangling style of
// a unit's language.

#include <cstring>

#include "dwarf/dwarf2_units.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/services.h"
#include "support/demangle.h"

namespace {

// Multi-byte reads here take their byte order from the target of the file being read, not from the
// host, so a file of the other endianness decodes the same way.
bool big_endian(const kam* file) { return file->target->data_endian == KAM_ENDIAN_BIG; }

// Gives 0 when the cursor has reached or passed the end. Without that test the negative difference
// would turn into a huge unsigned count and every bounds check built on it would pass.
uint64_t bytes_left(const kam_byte* cursor, const kam_byte* end) {
  return cursor < end ? static_cast<uint64_t>(end - cursor) : 0;
}

// A block of SIZE bytes at *CURSOR, in FILE's memory; a size beyond the
// bytes left gives an empty block with the cursor at the end.
attr_block* read_block(kam* file, kam_byte** cursor, const kam_byte* end, uint64_t size) {
  // The block record comes from the file's allocator, but its data pointer refers straight into
  // the section bytes, so the block is usable only while those bytes stay loaded. A null result
  // means allocation failed; a bad size still gives a valid, empty block.
  auto* blk = static_cast<attr_block*>(kam_obj_alloc(file, sizeof(attr_block)));
  if (blk == nullptr) return nullptr;
  // The size is compared with the bytes left before it is added to the cursor, so a huge size from
  // the input cannot wrap the pointer. The second test keeps the cast to the 32-bit size field
  // from dropping high bits.
  if (size > bytes_left(*cursor, end) || size > UINT32_MAX) {
    blk->size = 0;
    blk->data = nullptr;
    *cursor = const_cast<kam_byte*>(end);
  } else {
    blk->size = static_cast<uint32_t>(size);
    blk->data = *cursor;
    *cursor += size;
  }
  return blk;
}

// The string at OFFSET of a section buffer (NULL when empty).
const char* string_at(const kam_byte* buffer, uint64_t offset) {
  // The buffer must already be loaded and the offset accepted by dwarf2_read_debug_section, since
  // nothing is checked here. An empty string becomes null, so callers need only one test for "no
  // name".
  const char* s = reinterpret_cast<const char*>(buffer + offset);
  return *s != '\0' ? s : nullptr;
}

// Shared by the .debug_str and .debug_line_str readers: it takes a section offset from the entry
// bytes, loads the section chosen by row into the caller's buffer slot, and points into it. The
// string is not copied.
const char* fetch_offset_string(comp_unit* unit, kam_byte** cursor, const kam_byte* end,
                                unsigned row, dwarf2_debug_file* file, asymbol** symbols,
                                kam_byte** buffer, uint64_t* size) {
  const unsigned n = unit->offset_size;
  // A truncated offset uses up the rest of the input, so the caller's next read sees the end and
  // cannot decode the leftover bytes as something else.
  if (bytes_left(*cursor, end) < n) {
    *cursor = const_cast<kam_byte*>(end);
    return nullptr;
  }
  // The cursor moves past the offset before the section is loaded. If loading fails the string is
  // null, but the cursor still stands at the next attribute and parsing can go on.
  const uint64_t offset = dwarf2_read_fixed(unit->unit_file_handle, cursor, end, n);
  if (!dwarf2_read_debug_section(file, &unit->stash->section_names[row], symbols, offset,
                                 buffer, size))
    return nullptr;
  return string_at(*buffer, offset);
}

}  // namespace

// Reads an unsigned value of the given width in the target's byte order. Too few bytes gives 0
// with the cursor at the end, which a caller cannot tell from a stored 0 except by looking at the
// cursor.
uint64_t dwarf2_read_fixed(kam* file, kam_byte** cursor, const kam_byte* end, unsigned bytes) {
  if (bytes_left(*cursor, end) < bytes) {
    *cursor = const_cast<kam_byte*>(end);
    return 0;
  }
  const uint64_t v = kam_get_bits(*cursor, bytes * 8, big_endian(file));
  *cursor += bytes;
  return v;
}

// Three-byte values are assembled by hand. Bytes 01 02 03 give 0x010203 on a big-endian target and
// 0x030201 on a little-endian one. Missing bytes count as zero and the cursor stops at the end.
uint32_t read_u24(kam* file, kam_byte** cursor, const kam_byte* end) {
  const kam_byte* p = *cursor;
  uint64_t left = bytes_left(p, end);
  uint32_t b[3] = {0, 0, 0};
  for (unsigned i = 0; i < 3 && i < left; ++i) b[i] = p[i];
  *cursor += left < 3 ? left : 3;
  return big_endian(file) ? (b[0] << 16) | (b[1] << 8) | b[2]
                          : (b[2] << 16) | (b[1] << 8) | b[0];
}

uint64_t read_address(comp_unit* unit, kam_byte** cursor, const kam_byte* end) {
  const unsigned size = unit->address_size;
  // An address size outside 2, 4 and 8 stops the program, so the unit's address size has to be
  // checked before any attribute is read.
  if (size != 2 && size != 4 && size != 8) KAM_ABORT();
  kam* file = unit->unit_file_handle;
  if (bytes_left(*cursor, end) < size) {
    *cursor = const_cast<kam_byte*>(end);
    return 0;
  }
  uint64_t v = dwarf2_read_fixed(file, cursor, end, size);
  // Some ELF targets treat addresses as signed, so a short address must be widened to match 64-bit
  // addresses from elsewhere. With size 4, 0x80001000 xor 0x80000000 is 0x1000, and subtracting
  // 0x80000000 gives 0xffffffff80001000. An address with the top bit clear comes out unchanged.
  if (size < 8 && file->target->flavour == kam_flavour_elf && kam_sign_extends_vma(file) == 1) {
    const uint64_t sign = uint64_t{1} << (size * 8 - 1);
    v = (v ^ sign) - sign;
  }
  return v;
}

// The buffer and its size live in the debug file record, so units that share that record share one
// loaded copy of the section.
const char* fetch_debug_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end) {
  dwarf2_debug_file* f = unit->debug_file;
  return fetch_offset_string(unit, cursor, end, DWARF_ROW_STR, f, f->symbols, &f->str_bytes,
                             &f->str_size);
}

const char* fetch_line_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end) {
  dwarf2_debug_file* f = unit->debug_file;
  return fetch_offset_string(unit, cursor, end, DWARF_ROW_LINE_STR, f, f->symbols,
                             &f->line_str_bytes, &f->line_str_size);
}

// Like fetch_offset_string, but the offset refers to the alternate debug file, which has to be
// opened first. The offset is consumed before that, so a missing alternate file costs only this
// one string and not the position in the entry.
const char* fetch_alt_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end) {
  const unsigned n = unit->offset_size;
  if (bytes_left(*cursor, end) < n) {
    *cursor = const_cast<kam_byte*>(end);
    return nullptr;
  }
  const uint64_t offset = dwarf2_read_fixed(unit->unit_file_handle, cursor, end, n);
  if (dwarf2_open_alt_file(unit) == nullptr) return nullptr;
  dwarf2_debug_file* alt = &unit->stash->alt_file;
  if (!dwarf2_read_debug_section(alt, &unit->stash->section_names[DWARF_ROW_STR_ALT],
                                 alt->symbols, offset, &alt->str_bytes, &alt->str_size))
    return nullptr;
  return string_at(alt->str_bytes, offset);
}

// Resolves a string index in two steps: the index picks a slot in the string offsets table, and
// the slot holds an offset into the string section. Both sections are loaded with offset 0 because
// the real positions are only known, and checked, further down.
const char* fetch_strx_string(uint64_t index, comp_unit* unit) {
  dwarf2_debug* stash = unit->stash;
  if (stash == nullptr) return nullptr;
  dwarf2_debug_file* f = unit->debug_file;
  if (!dwarf2_read_debug_section(f, &stash->section_names[DWARF_ROW_STR], f->symbols, 0,
                                 &f->str_bytes, &f->str_size) ||
      !dwarf2_read_debug_section(f, &stash->section_names[DWARF_ROW_STR_OFFSETS], f->symbols,
                                 0, &f->str_offsets_bytes, &f->str_offsets_size))
    return nullptr;
  const unsigned n = unit->offset_size;
  if (n != 4 && n != 8) return nullptr;
  // The product and the sum are each tested for wraparound before use, so a huge index cannot land
  // back inside the table. With offset size 4, base 8 and index 3 the slot is at 20; a 24-byte
  // table holds it exactly, while index 4 gives 24 and is refused.
  if (index > UINT64_MAX / n) return nullptr;
  uint64_t at = index * n;
  if (at + unit->string_offsets_base < at) return nullptr;
  at += unit->string_offsets_base;
  if (at > f->str_offsets_size || f->str_offsets_size - at < n) return nullptr;
  const uint64_t offset =
      kam_get_bits(f->str_offsets_bytes + at, n * 8, big_endian(unit->unit_file_handle));
  // The stored offset comes from the file as well, so it gets its own bounds check. Unlike
  // string_at, an empty string found this way is returned as an empty string and not as null.
  if (offset >= f->str_size) return nullptr;
  return reinterpret_cast<const char*>(f->str_bytes + offset);
}

// Same slot arithmetic as fetch_strx_string, but the slot holds the address itself. Every failure
// gives 0, so a caller cannot tell it from a real address 0.
uint64_t lookup_debug_addr(uint64_t index, comp_unit* unit) {
  dwarf2_debug* stash = unit->stash;
  if (stash == nullptr) return 0;
  dwarf2_debug_file* f = unit->debug_file;
  if (!dwarf2_read_debug_section(f, &stash->section_names[DWARF_ROW_ADDR], f->symbols, 0,
                                 &f->addr_bytes, &f->addr_size))
    return 0;
  const unsigned n = unit->address_size;
  if (n != 4 && n != 8) return 0;
  if (index > UINT64_MAX / n) return 0;
  uint64_t at = index * n;
  if (at + unit->addr_base < at) return 0;
  at += unit->addr_base;
  if (at > f->addr_size || f->addr_size - at < n) return 0;
  return kam_get_bits(f->addr_bytes + at, n * 8, big_endian(unit->unit_file_handle));
}

// Callers test this before using the string member of a value, because the attribute name does not
// guarantee the form the producer chose.
bool form_is_string(const attr_value* value) {
  switch (value->form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_strx:
    case DW_FORM_line_strp:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_GNU_strp_alt:
      return true;
    default:
      return false;
  }
}

// The list leaves out DW_FORM_loclistx and DW_FORM_rnglistx, although their index is stored in the
// numeric member. Code that accepts such an index must test for the form itself, as the
// DW_AT_ranges case of the function scan does.
bool form_is_number(const attr_value* value) {
  switch (value->form) {
    case DW_FORM_addr:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_sec_offset:
    case DW_FORM_flag_present:
    case DW_FORM_addrx:
    case DW_FORM_ref_sig8:
    case DW_FORM_implicit_const:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
    case DW_FORM_GNU_ref_alt:
      return true;
    default:
      return false;
  }
}

// Decodes one attribute and returns the position after it. A null return means the entry cannot be
// parsed further, while a null string inside the value is an ordinary result. The caller fills in
// the name; this function sets only the form and the value.
kam_byte* dwarf2_read_form_value(attr_value* value, uint32_t form, int64_t implicit_const,
                                 comp_unit* unit, kam_byte* cursor, const kam_byte* end) {
  kam* file = unit->unit_file_handle;
  // An indirect form names the real form in the entry bytes; a chain of
  // them is followed here without recursion (each step consumes a byte).
  while (form == DW_FORM_indirect) {
    if (cursor >= end) break;
    form = static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
    // The constant normally comes from the abbreviation, but when the form was named indirectly it
    // follows in the entry bytes and replaces the one passed in.
    if (form == DW_FORM_implicit_const)
      implicit_const = static_cast<int64_t>(_kam_leb128_read_bounded(file, &cursor, true, end));
  }
  // DW_FORM_flag_present takes no bytes, so it may stand at the very end. An indirect chain that
  // ran out of input also ends up here, with the form still indirect.
  if (cursor >= end && form != DW_FORM_flag_present) {
    _kam_report_error("DWARF error: info pointer extends beyond end of attributes");
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  // The final form is stored, after indirection, so later tests on the value see how it was really
  // encoded.
  value->form = form;
  value->u.val = 0;
  switch (form) {
    case DW_FORM_addr:
      value->u.val = read_address(unit, &cursor, end);
      break;
    case DW_FORM_ref_addr:
      // DWARF 2 gave this reference the size of an address; later versions use the offset size.
      // With 8-byte addresses and 4-byte offsets, version 2 reads 8 bytes and version 3 reads 4,
      // so a wrong choice would shift every attribute after it.
      if (unit->dwarf_version == 2)
        value->u.val = read_address(unit, &cursor, end);
      else
        value->u.val = dwarf2_read_fixed(file, &cursor, end, unit->offset_size);
      break;
    case DW_FORM_sec_offset:
    case DW_FORM_GNU_ref_alt:
      value->u.val = dwarf2_read_fixed(file, &cursor, end, unit->offset_size);
      break;
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_exprloc:
    case DW_FORM_block1:
    // DW_FORM_data16 has no length prefix and does not fit the numeric member, so it is kept as a
    // block of 16 bytes.
    case DW_FORM_data16: {
      uint64_t size;
      if (form == DW_FORM_block2)
        size = dwarf2_read_fixed(file, &cursor, end, 2);
      else if (form == DW_FORM_block4)
        size = dwarf2_read_fixed(file, &cursor, end, 4);
      else if (form == DW_FORM_block1)
        size = dwarf2_read_fixed(file, &cursor, end, 1);
      else if (form == DW_FORM_data16)
        size = 16;
      else
        size = _kam_leb128_read_bounded(file, &cursor, false, end);
      attr_block* blk = read_block(file, &cursor, end, size);
      if (blk == nullptr) return nullptr;
      value->u.blk = blk;
      break;
    }
    case DW_FORM_data2:
    case DW_FORM_ref2:
      value->u.val = dwarf2_read_fixed(file, &cursor, end, 2);
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      value->u.val = dwarf2_read_fixed(file, &cursor, end, 4);
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      value->u.val = dwarf2_read_fixed(file, &cursor, end, 8);
      break;
    case DW_FORM_string: {
      // The search for the terminator is limited to the bytes left. An unterminated string gives
      // null and uses up the input; an empty one also gives null, but the cursor moves just past
      // its terminator.
      const kam_byte* nul =
          static_cast<const kam_byte*>(memchr(cursor, 0, bytes_left(cursor, end)));
      if (nul == nullptr) {
        value->u.str = nullptr;
        cursor = const_cast<kam_byte*>(end);
      } else {
        value->u.str = nul != cursor ? reinterpret_cast<const char*>(cursor) : nullptr;
        cursor += nul - cursor + 1;
      }
      break;
    }
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      value->u.val = dwarf2_read_fixed(file, &cursor, end, 1);
      break;
    case DW_FORM_flag_present:
      value->u.val = 1;
      break;
    case DW_FORM_sdata:
      value->u.sval = static_cast<int64_t>(_kam_leb128_read_bounded(file, &cursor, true, end));
      break;
    case DW_FORM_strp:
      value->u.str = fetch_debug_str(unit, &cursor, end);
      break;
    case DW_FORM_line_strp:
      value->u.str = fetch_line_str(unit, &cursor, end);
      break;
    case DW_FORM_GNU_strp_alt:
      value->u.str = fetch_alt_str(unit, &cursor, end);
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      value->u.val = _kam_leb128_read_bounded(file, &cursor, false, end);
      break;
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4: {
      uint64_t index;
      if (form == DW_FORM_strx1)
        index = dwarf2_read_fixed(file, &cursor, end, 1);
      else if (form == DW_FORM_strx2)
        index = dwarf2_read_fixed(file, &cursor, end, 2);
      else if (form == DW_FORM_strx3)
        index = read_u24(file, &cursor, end);
      else if (form == DW_FORM_strx4)
        index = dwarf2_read_fixed(file, &cursor, end, 4);
      else
        index = _kam_leb128_read_bounded(file, &cursor, false, end);
      // A base of 0 means the base is not known yet. A null first child marks the time when the
      // unit entry itself is being read, and the base attribute may come after the strings that
      // need it.
      if (unit->string_offsets_base != 0)
        value->u.str = fetch_strx_string(index, unit);
      else if (unit->first_child == nullptr)
        value->u.val = index;  // the unit entry resolves it once its base is known
      else
        value->u.str = nullptr;  // no base will come: a string form must not hold a number
      break;
    }
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4: {
      uint64_t index;
      if (form == DW_FORM_addrx1)
        index = dwarf2_read_fixed(file, &cursor, end, 1);
      else if (form == DW_FORM_addrx2)
        index = dwarf2_read_fixed(file, &cursor, end, 2);
      else if (form == DW_FORM_addrx3)
        index = read_u24(file, &cursor, end);
      else if (form == DW_FORM_addrx4)
        index = dwarf2_read_fixed(file, &cursor, end, 4);
      else
        index = _kam_leb128_read_bounded(file, &cursor, false, end);
      // Without a base the raw index is stored under the same form, so whoever reads the unit
      // entry must turn it into an address once the base is known.
      value->u.val = unit->addr_base != 0 ? lookup_debug_addr(index, unit) : index;
      break;
    }
    case DW_FORM_implicit_const:
      // The form is rewritten to DW_FORM_sdata, so users of the value handle it as any other
      // signed number. No entry bytes are consumed.
      value->form = DW_FORM_sdata;
      value->u.sval = implicit_const;
      break;
    default:
      _kam_report_error("DWARF error: invalid or unhandled FORM value: %#x", form);
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
  }
  return cursor;
}

// Maps a language code to a demangling style. A result of 0 means names need no demangling, and
// the function scan then takes the plain name as the linkage name. Codes not listed fall back to
// DEMANGLE_AUTO.
uint32_t language_demangle_style(int32_t language) {
  switch (language) {
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0c:
    case 0x0f: case 0x12: case 0x1d: case 0x2c: case 0x2d: case 0x31: case 0x3e:
    case 0x3f: case 0x8001: case 0x8004: case 0x8006: case 0x8007: case 0x8765:
      return 0;
    case 0x04: case 0x19: case 0x1a: case 0x21: case 0x2a: case 0x2b: case 0x3a:
      return DEMANGLE_ZUNT_V3;
    case 0x03: case 0x0d: case 0x2e: case 0x2f:
      return DEMANGLE_WEMBA;
    case 0x0b:
      return DEMANGLE_JAVA;
    case 0x13:
      return DEMANGLE_DLANG;
    case 0x1c: case 0x9000:
      return DEMANGLE_RUST;
    default:
      return DEMANGLE_AUTO;
  }
}
