// Unit headers, abbreviation tables, references to other entries and
// address range lists of the DWARF 2-5 reader.

#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2_units.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "support/probe_table.h"
#include "support/splay_map.h"

namespace {

// Turns the .debug_info bytes of a file into unit records, one unit per call, and follows
// references between their entries. stash_comp_unit parses the header at next_unit, takes the
// abbreviation table from the file's cache, applies the attributes of the unit entry, gathers its
// address ranges, and links the unit into the file's map and lists. follow_abstract_origin finds
// the unit around a target through that map, keyed by these half-open byte spans, and loads
// further units in order until one covers it. The cursor, section buffers, cache, map and trie all
// live in the dwarf2_debug_file, so each call builds on what earlier ones left there.
struct unit_span {
  const kam_byte* first;
  const kam_byte* end;
};

struct abbrev_cache_entry {
  uint64_t offset;  // key: first member, hashed and compared by the cache
  abbrev_entry** table;
};

// Overlapping spans compare equal, so looking up a small span finds the unit around it. With
// half-open ends, bytes 0-10 and 5-6 give 0, while 0-10 and 10-20 give -1. A span must hold at
// least one byte, because end - 1 is taken as its last one. The order is consistent only while the
// stored spans stay disjoint.
int unit_range_compare(splay_map_key a_key, splay_map_key b_key) {
  const auto* a = reinterpret_cast<const unit_span*>(a_key);
  const auto* b = reinterpret_cast<const unit_span*>(b_key);
  auto contains = [](const unit_span* s, const kam_byte* p) { return p >= s->first && p < s->end; };
  if (contains(a, b->first) || contains(a, b->end - 1) || contains(b, a->first) ||
      contains(b, a->end - 1))
    return 0;
  if (a->end <= b->first) return -1;
  return 1;
}

// The map owns its keys and releases them with free, so a span put into it must come from malloc.
void unit_range_key_free(uintptr_t key) { free(reinterpret_cast<void*>(key)); }

// Only the attribute arrays are heap memory; the entries and the bucket array come from the file's
// object allocator. That memory must still be alive when this runs, since the chains are walked to
// reach the arrays. Clearing attrs makes a second pass harmless.
void free_table_specs(abbrev_entry** table) {
  for (unsigned i = 0; i < ABBREV_HASH_SIZE; ++i)
    for (abbrev_entry* e = table[i]; e != nullptr; e = e->next) {
      free(e->attrs);
      e->attrs = nullptr;
    }
}

// Ranges added to a list: `comp_unit_add_range` without the trie step.
bool add_to_list(comp_unit* unit, pc_range* first, uint64_t low, uint64_t high) {
  // The first record is embedded in its owner, so a high of 0 marks the list as empty and the
  // record is filled in place without an allocation.
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  // A range that touches an existing one extends it: with 0x100-0x200 in the list, adding
  // 0x200-0x300 leaves the single record 0x100-0x300. Only one record is changed, so two records
  // that come to touch each other stay separate.
  for (pc_range* r = first; r != nullptr; r = r->next) {
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  auto* r = static_cast<pc_range*>(kam_obj_alloc(unit->unit_file_handle, sizeof(pc_range)));
  if (r == nullptr) return false;
  r->low = low;
  r->high = high;
  // The new record goes right behind the embedded head, which cannot move. The list is therefore
  // not sorted by address.
  r->next = first->next;
  first->next = r;
  return true;
}

bool add_range_checked(comp_unit* unit, pc_range* ranges, trie_node** trie, uint64_t low,
                       uint64_t high) {
  // An empty range succeeds without leaving a trace in the trie or the list.
  if (low == high) return true;
  if (trie != nullptr) {
    // Insertion may hand back a different root, which has to be stored for the next call. On
    // failure the old root stays in place and the list is not touched. A null trie means the range
    // is wanted in the list only.
    trie_node* root = unit_trie_insert(unit->unit_file_handle, *trie, 0, 0, unit, low, high);
    if (root == nullptr) return false;
    *trie = root;
  }
  return add_to_list(unit, ranges, low, high);
}

}  // namespace

// Release hook for one cache element. The table itself stays behind, as it belongs to the file's
// object memory; just its attribute arrays and the malloc'ed cache record go.
void abbrev_cache_release(void* element) {
  auto* entry = static_cast<abbrev_cache_entry*>(element);
  free_table_specs(entry->table);
  free(entry);
}

// Numbers share a bucket when they are equal modulo 121, so 3 and 124 both sit in bucket 3 and the
// chain has to be compared number by number. A null result means the table does not define the
// number.
abbrev_entry* lookup_abbrev(abbrev_entry** table, uint32_t number) {
  for (abbrev_entry* e = table[number % ABBREV_HASH_SIZE]; e != nullptr; e = e->next)
    if (e->number == number) return e;
  return nullptr;
}

abbrev_entry** read_abbrev_table(dwarf2_debug* stash, dwarf2_debug_file* f, uint64_t offset) {
  // The address of the bare offset can stand for a cache entry because the offset is the entry's
  // first member. The slot is filled only at the very end, so nothing may add to this cache in
  // between, and a failed parse leaves it empty.
  void** slot = probe_table_locate(f->abbrev_cache, &offset, PROBE_MAY_ADD);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<abbrev_cache_entry*>(*slot)->table;

  if (!dwarf2_read_debug_section(f, &stash->section_names[DWARF_ROW_ABBREV], f->symbols, offset,
                                 &f->abbrev_bytes, &f->abbrev_size))
    return nullptr;
  kam* file = f->file;
  auto** table = static_cast<abbrev_entry**>(
      kam_obj_alloc_zeroed(file, ABBREV_HASH_SIZE * sizeof(abbrev_entry*)));
  if (table == nullptr) return nullptr;

  kam_byte* cursor = f->abbrev_bytes + offset;
  const kam_byte* end = f->abbrev_bytes + f->abbrev_size;
  const kam_byte* start = cursor;
  // Tables that overlap could make the work grow with the square of the
  // section; the bytes parsed for all tables of a file stay within a small
  // multiple of the section size.
  const uint64_t budget = f->abbrev_size * 4 + 4096;
  bool failed = false;
  // A leading 0 means an empty table. It is still cached and returned as non-null; the unit that
  // uses it then fails when its abbreviation number is not found.
  uint32_t number = static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
  while (number != 0) {
    auto* e = static_cast<abbrev_entry*>(kam_obj_alloc_zeroed(file, sizeof(abbrev_entry)));
    if (e == nullptr) {
      failed = true;
      break;
    }
    e->number = number;
    e->tag = static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
    // At the end of the section the flag reads as false instead of running past the buffer.
    e->has_children = cursor < end ? *cursor++ != 0 : false;
    for (;;) {
      const uint32_t name =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
      const uint32_t form =
          static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
      int64_t implicit_const = -1;
      // This form keeps its value in the abbreviation table, not in the entry, so the signed
      // number must be consumed here or the next name would be read from the wrong byte.
      if (form == DW_FORM_implicit_const)
        implicit_const = static_cast<int64_t>(_kam_leb128_read_bounded(file, &cursor, true, end));
      if (name == 0) break;
      // The array has no capacity field: it grows by four whenever the count is a multiple of
      // four, at 0, 4, 8 and so on. Any other code that appends must keep to the same rule.
      if (e->attr_count % 4 == 0) {
        auto* grown = static_cast<attr_spec*>(
            realloc(e->attrs, (uint64_t{e->attr_count} + 4) * sizeof(attr_spec)));
        if (grown == nullptr) {
          failed = true;
          break;
        }
        e->attrs = grown;
      }
      e->attrs[e->attr_count++] = {name, form, implicit_const};
    }
    // The entry is linked even when growing its array has just failed, because free_table_specs
    // reaches the attributes already collected only through the buckets.
    e->next = table[number % ABBREV_HASH_SIZE];
    table[number % ABBREV_HASH_SIZE] = e;
    if (failed) break;
    // For a 1000-byte section the limit is 8096 bytes, counting earlier tables and this one so
    // far. A table found in the cache costs nothing, as it returns before any parsing.
    if (f->abbrev_bytes_parsed + static_cast<uint64_t>(cursor - start) > budget) {
      failed = true;
      break;
    }
    // Running out of section without a closing 0 ends the table normally, and what was read is
    // kept.
    if (cursor >= end) break;
    number = static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
    // A number that is already defined also ends the table, so the first definition wins and no
    // bucket holds the same number twice.
    if (lookup_abbrev(table, number) != nullptr) break;
  }
  if (failed) {
    free_table_specs(table);
    return nullptr;
  }
  f->abbrev_bytes_parsed += static_cast<uint64_t>(cursor - start);
  auto* entry = static_cast<abbrev_cache_entry*>(malloc(sizeof(abbrev_cache_entry)));
  if (entry == nullptr) {
    free_table_specs(table);
    return nullptr;
  }
  entry->offset = offset;
  entry->table = table;
  *slot = entry;
  return table;
}

// ---------------------------------------------------------------------------
// Range lists.

bool comp_unit_add_range(comp_unit* unit, pc_range* ranges, trie_node** trie, uint64_t low,
                         uint64_t high) {
  return add_range_checked(unit, ranges, trie, low, high);
}

// Reads entry INDEX of the offset table and adds the base, since the stored offsets count from
// there. In a 32-bit unit without a base, index 3 is read at 12 + 3 * 4 = 24, and a stored 0x40
// yields 0x4c.
uint64_t rnglistx_offset(comp_unit* unit, uint64_t index) {
  dwarf2_debug_file* f = unit->debug_file;
  if (!dwarf2_read_debug_section(f, &unit->stash->section_names[DWARF_ROW_RNGLISTS], f->symbols,
                                 0, &f->rnglists_bytes, &f->rnglists_size))
    return ~uint64_t{0};
  const unsigned n = unit->offset_size == 8 ? 8 : 4;
  // Without a base the offsets follow the header of the first table.
  const uint64_t base = unit->rnglists_base != 0 ? unit->rnglists_base : n == 8 ? 20 : 12;
  // Dividing first keeps base + index * n from wrapping around and passing the size check below
  // with a small value.
  if (index > (UINT64_MAX - base) / n) return ~uint64_t{0};
  const uint64_t at = base + index * n;
  if (at > f->rnglists_size || f->rnglists_size - at < n) return ~uint64_t{0};
  kam_byte* cursor = f->rnglists_bytes + at;
  const uint64_t value = dwarf2_read_fixed(unit->unit_file_handle, &cursor,
                                           f->rnglists_bytes + f->rnglists_size, n);
  // A sum that wraps is reported as all ones too. read_unit_ranges refuses that offset because it
  // is negative as a signed number.
  return base + value < base ? ~uint64_t{0} : base + value;
}

// Adds each non-empty range of the list at OFFSET to RANGES and, if TRIE is given, to the trie.
// Ranges added before a failure are not taken back.
bool read_unit_ranges(comp_unit* unit, pc_range* ranges, trie_node** trie, uint64_t offset) {
  dwarf2_debug_file* f = unit->debug_file;
  const dwarf_debug_section* names = unit->stash->section_names;
  kam* file = unit->unit_file_handle;
  uint64_t base = unit->base_address;
  const unsigned as = unit->address_size;

  if (unit->dwarf_version <= 4) {
    if (!dwarf2_read_debug_section(f, &names[DWARF_ROW_RANGES], f->symbols, 0, &f->ranges_bytes,
                                   &f->ranges_size))
      return false;
    if (offset > f->ranges_size) return false;
    kam_byte* cursor = f->ranges_bytes + offset;
    const kam_byte* end = f->ranges_bytes + f->ranges_size;
    // A shift by 64 bits is undefined, so eight-byte addresses need their own case. For four bytes
    // the mask is 0xffffffff, which matches an all-ones address whether or not it was
    // sign-extended.
    const uint64_t all_ones = as == 8 ? ~uint64_t{0} : (uint64_t{1} << (as * 8)) - 1;
    for (;;) {
      if (static_cast<uint64_t>(end - cursor) < 2 * uint64_t{as}) return false;
      uint64_t low = read_address(unit, &cursor, end);
      uint64_t high = read_address(unit, &cursor, end);
      // The end marker is tested on the raw pair, before the base is added. The base-address test
      // has to come before the range is added as well, or the new base would be stored as a range.
      if (low == 0 && high == 0) return true;
      // A base-address entry: the low address reads as all ones (possibly
      // sign-extended).
      if ((low & all_ones) == all_ones && (high & all_ones) != all_ones) {
        // Later pairs count from this address: after a base of 0x4000, the pair 0x10, 0x30 stands
        // for 0x4010-0x4030.
        base = high;
        continue;
      }
      if (low == high) continue;
      if (!add_range_checked(unit, ranges, trie, base + low, base + high)) return false;
    }
  }

  if (!dwarf2_read_debug_section(f, &names[DWARF_ROW_RNGLISTS], f->symbols, 0,
                                 &f->rnglists_bytes, &f->rnglists_size))
    return false;
  // The signed test catches the all-ones result of rnglistx_offset.
  if (static_cast<int64_t>(offset) < 0 || offset >= f->rnglists_size) return false;
  kam_byte* cursor = f->rnglists_bytes + offset;
  const kam_byte* end = f->rnglists_bytes + f->rnglists_size;
  while (cursor < end) {
    const unsigned kind = *cursor++;
    switch (kind) {
      case 0:  // end of list
        return true;
      case 1:  // base address by index into .debug_addr
        base = lookup_debug_addr(_kam_leb128_read_bounded(file, &cursor, false, end), unit);
        break;
      case 2: {  // start and end by index
        // Both operands are read in separate statements because each read moves the cursor, and
        // the start comes first in the encoding.
        uint64_t a = lookup_debug_addr(_kam_leb128_read_bounded(file, &cursor, false, end), unit);
        uint64_t b = lookup_debug_addr(_kam_leb128_read_bounded(file, &cursor, false, end), unit);
        if (a != b && !add_range_checked(unit, ranges, trie, a, b)) return false;
        break;
      }
      case 3: {  // start by index and length
        uint64_t a = lookup_debug_addr(_kam_leb128_read_bounded(file, &cursor, false, end), unit);
        uint64_t len = _kam_leb128_read_bounded(file, &cursor, false, end);
        if (len != 0 && !add_range_checked(unit, ranges, trie, a, a + len)) return false;
        break;
      }
      case 4: {  // offset pair
        // This is the kind that depends on the current base, which starts as the unit's base
        // address and changes with kinds 1 and 5. With a base of 0x1000, the pair 0x20, 0x50 gives
        // 0x1020-0x1050.
        uint64_t a = _kam_leb128_read_bounded(file, &cursor, false, end);
        uint64_t b = _kam_leb128_read_bounded(file, &cursor, false, end);
        if (a != b && !add_range_checked(unit, ranges, trie, base + a, base + b)) return false;
        break;
      }
      case 5:  // base address
        if (static_cast<uint64_t>(end - cursor) < as) return false;
        base = read_address(unit, &cursor, end);
        break;
      case 6: {  // start and end
        if (static_cast<uint64_t>(end - cursor) < 2 * uint64_t{as}) return false;
        uint64_t a = read_address(unit, &cursor, end);
        uint64_t b = read_address(unit, &cursor, end);
        if (a != b && !add_range_checked(unit, ranges, trie, a, b)) return false;
        break;
      }
      case 7: {  // start and length
        if (static_cast<uint64_t>(end - cursor) < as) return false;
        uint64_t a = read_address(unit, &cursor, end);
        uint64_t len = _kam_leb128_read_bounded(file, &cursor, false, end);
        if (len != 0 && !add_range_checked(unit, ranges, trie, a, a + len)) return false;
        break;
      }
      default:
        // The length of an unknown entry cannot be told, so the rest of the list cannot be read
        // either.
        return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Unit headers.

namespace {

// An attribute of the unit entry set aside because its value is an index into a table whose base
// has not been seen yet.
struct pending_attr {
  attr_value value;
};

// Applies one attribute of a unit entry.
bool apply_unit_attribute(comp_unit* unit, const attr_value* a, uint32_t tag, uint64_t* low,
                          uint64_t* high, bool* high_relative) {
  switch (a->name) {
    case DW_AT_name:
      if (form_is_string(a)) unit->unit_name = a->u.str;
      break;
    case DW_AT_stmt_list:
      if (form_is_number(a)) {
        unit->has_line_program = 1;
        unit->line_program_offset = a->u.val;
      }
      break;
    case DW_AT_low_pc:
      if (form_is_number(a)) {
        *low = a->u.val;
        // Range lists count their offsets from this address, so it is kept in the unit besides
        // being the low end of its own range.
        if (tag == DW_TAG_compile_unit) unit->base_address = a->u.val;
      }
      break;
    case DW_AT_high_pc:
      if (form_is_number(a)) {
        *high = a->u.val;
        *high_relative = a->form != DW_FORM_addr;
      }
      break;
    case DW_AT_language:
      if (form_is_number(a)) unit->unit_language = static_cast<int32_t>(a->u.val);
      break;
    case DW_AT_comp_dir: {
      if (!form_is_string(a)) {
        _kam_report_error(
            "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
        unit->compilation_dir = nullptr;
        break;
      }
      const char* dir = a->u.str;
      if (dir != nullptr) {
        const char* colon = strchr(dir, ':');
        // Drops a host prefix that ends in a dot and a colon: "host.:/src" becomes "/src". The
        // test that the colon is not the first character guards the look at the byte before it.
        if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/')
          dir = colon + 1;
      }
      unit->compilation_dir = dir;
      break;
    }
    case DW_AT_ranges:
      if ((form_is_number(a) || a->form == DW_FORM_rnglistx) &&
          !read_unit_ranges(unit, &unit->pc_ranges, &unit->debug_file->unit_trie,
                            a->form == DW_FORM_rnglistx ? rnglistx_offset(unit, a->u.val)
                                                        : a->u.val))
        return false;
      break;
    case DW_AT_rnglists_base:
      unit->rnglists_base = a->u.val;
      break;
    case DW_AT_str_offsets_base:
      unit->string_offsets_base = a->u.val;
      break;
    case DW_AT_addr_base:
      unit->addr_base = a->u.val;
      break;
    default:
      break;
  }
  return true;
}

// The sized variants have consecutive codes, 0x25 to 0x28, so a range test covers them; the plain
// form 0x1a lies apart. The addrx forms below follow the same pattern.
bool is_strx_form(uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx_form(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

}  // namespace

// Parses the unit at next_unit and returns it, or null at the end of the section or on failure. On
// success next_unit moves to the following unit, so repeated calls walk the section from front to
// back.
comp_unit* stash_comp_unit(dwarf2_debug* stash, dwarf2_debug_file* f) {
  kam_byte* start = f->next_unit;
  const kam_byte* end = f->info_bytes + f->info_size;
  if (start == nullptr || start >= end) return nullptr;
  kam* file = f->file;
  kam_byte* cursor = start;
  comp_unit* unit = nullptr;
  pending_attr* pending = nullptr;

  // One failure ends the walk for good: next_unit is set to the end, and later calls return null
  // at once. The unit is marked and not freed, because its ranges may already be in the trie and
  // point to it.
  auto fail = [&]() -> comp_unit* {
    if (unit != nullptr) unit->failed = 1;
    free(pending);
    f->next_unit = const_cast<kam_byte*>(end);
    return nullptr;
  };

  uint64_t length = dwarf2_read_fixed(file, &cursor, end, 4);
  unsigned offset_size = 4;
  // The value 0xffffffff announces an eight-byte length and eight-byte offsets. A first word of 0
  // is followed by a four-byte length, also with eight-byte offsets: the words 0 and 0xa0 give a
  // unit of 0xa0 bytes.
  if (length == 0xffffffff) {
    if (static_cast<uint64_t>(end - cursor) < 8) return fail();
    length = dwarf2_read_fixed(file, &cursor, end, 8);
    offset_size = 8;
  } else if (length == 0) {
    length = dwarf2_read_fixed(file, &cursor, end, 4);
    offset_size = 8;
  }
  const uint64_t left = static_cast<uint64_t>(end - cursor);
  // The length counts the bytes after the length field. Checking it against what is left keeps
  // unit_end inside the section, and the later reads of this unit are bounded by unit_end.
  if (length == 0 || length > left || length < 2) return fail();
  kam_byte* unit_end = cursor + length;
  kam_byte* after_unit = unit_end;

  const uint32_t version = static_cast<uint32_t>(dwarf2_read_fixed(file, &cursor, unit_end, 2));
  if (version < 2 || version > 5) {
    if (version != 0) {
      _kam_report_error(
          "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 "
          "and 5 information",
          version);
      kam_set_error(KAM_E_BAD_VALUE);
    }
    return fail();
  }
  unsigned unit_type = 1;
  unsigned address_size = 0;
  // Version 5 puts the unit type and address size ahead of the abbreviation offset; earlier
  // versions put the address size after it. The reads must keep that order.
  if (version == 5) {
    unit_type = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, unit_end, 1));
    address_size = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, unit_end, 1));
  }
  const uint64_t abbrev_offset = dwarf2_read_fixed(file, &cursor, unit_end, offset_size);
  if (version < 5) address_size = static_cast<unsigned>(dwarf2_read_fixed(file, &cursor, unit_end, 1));
  // Type units (2) carry an eight-byte signature and a type offset, skeleton units (4) an
  // eight-byte id. They are skipped so that the cursor lands on the first entry.
  if (unit_type == 2) {
    dwarf2_read_fixed(file, &cursor, unit_end, 8);
    dwarf2_read_fixed(file, &cursor, unit_end, offset_size);
  } else if (unit_type == 4) {
    dwarf2_read_fixed(file, &cursor, unit_end, 8);
  }
  if (address_size > 8) {
    _kam_report_error(
        "DWARF error: found address size '%u', this reader can not handle sizes greater than "
        "'%u'",
        address_size, 8u);
    kam_set_error(KAM_E_BAD_VALUE);
    return fail();
  }
  if (address_size != 2 && address_size != 4 && address_size != 8) {
    _kam_report_error(
        "DWARF error: found address size '%u', this reader can only handle address sizes '2', "
        "'4' and '8'",
        address_size);
    kam_set_error(KAM_E_BAD_VALUE);
    return fail();
  }

  abbrev_entry** table = read_abbrev_table(stash, f, abbrev_offset);
  if (table == nullptr) return fail();
  const uint32_t number =
      static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, unit_end));
  if (number == 0) return fail();
  abbrev_entry* abbrev = lookup_abbrev(table, number);
  if (abbrev == nullptr) {
    _kam_report_error("DWARF error: could not find abbrev number %u", number);
    kam_set_error(KAM_E_BAD_VALUE);
    return fail();
  }

  unit = static_cast<comp_unit*>(kam_obj_alloc_zeroed(file, sizeof(comp_unit)));
  if (unit == nullptr) return fail();
  unit->unit_file_handle = file;
  unit->dwarf_version = static_cast<int32_t>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrev_table = table;
  unit->unit_end = unit_end;
  unit->stash = stash;
  unit->debug_file = f;
  unit->unit_start = start;

  uint64_t low = 0, high = 0;
  bool high_relative = false;
  uint32_t pending_count = 0, pending_room = 0;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    attr_value a{};
    a.name = abbrev->attrs[i].name;
    cursor = dwarf2_read_form_value(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const,
                                    unit, cursor, unit_end);
    if (cursor == nullptr) return fail();
    // Attributes may come in any order, so a name given as a string index can precede the base of
    // the string table. Such values wait until the whole entry has been read.
    if ((is_strx_form(a.form) && unit->string_offsets_base == 0) ||
        (is_addrx_form(a.form) && unit->addr_base == 0) ||
        (a.form == DW_FORM_rnglistx && unit->rnglists_base == 0)) {
      if (pending_count == pending_room) {
        // The room grows from 0 to 200, then to 600.
        const uint64_t room = uint64_t{pending_room} * 2 + 200;
        auto* grown = static_cast<pending_attr*>(realloc(pending, room * sizeof(pending_attr)));
        if (grown == nullptr) return fail();
        pending = grown;
        pending_room = static_cast<uint32_t>(room);
      }
      pending[pending_count++].value = a;
      continue;
    }
    if (!apply_unit_attribute(unit, &a, abbrev->tag, &low, &high, &high_relative)) return fail();
  }
  // The bases the entry provides are now in the unit. String and address indexes are resolved
  // here; a range list index is left as it is, because apply_unit_attribute converts it through
  // rnglistx_offset.
  for (uint32_t i = 0; i < pending_count; ++i) {
    attr_value* a = &pending[i].value;
    if (is_strx_form(a->form))
      a->u.str = fetch_strx_string(a->u.val, unit);
    else if (is_addrx_form(a->form))
      a->u.val = lookup_debug_addr(a->u.val, unit);
    if (!apply_unit_attribute(unit, a, abbrev->tag, &low, &high, &high_relative)) return fail();
  }
  // The length is added only now because the low address may come after the high one or be among
  // the delayed values. A low of 0x1000 and a high of 0x50 make the range 0x1000-0x1050.
  if (high_relative) high += low;
  if (high != 0 &&
      !comp_unit_add_range(unit, &unit->pc_ranges, &f->unit_trie, low, high))
    return fail();
  unit->first_child = cursor;
  free(pending);
  // The failure path frees this pointer too, and it can still be taken below.
  pending = nullptr;

  if (f->unit_map == nullptr) {
    f->unit_map = splay_map_make(unit_range_compare, unit_range_key_free, nullptr);
    if (f->unit_map == nullptr) return fail();
  }
  auto* span = static_cast<unit_span*>(malloc(sizeof(unit_span)));
  if (span == nullptr) return fail();
  span->first = unit->unit_start;
  span->end = unit->unit_end;
  // Overlapping units would compare equal in the map and break its order. Units are read one after
  // another without overlap, so a hit here is an internal error, not bad input.
  if (span->first >= span->end ||
      splay_map_get(f->unit_map, reinterpret_cast<splay_map_key>(span)) != nullptr)
    KAM_ABORT();
  splay_map_put(f->unit_map, reinterpret_cast<splay_map_key>(span),
                reinterpret_cast<splay_map_value>(unit));

  // units points to the newest unit and first_unit to the oldest; older and newer link the list in
  // both directions.
  if (f->units != nullptr)
    f->units->newer = unit;
  else
    f->first_unit = unit;
  unit->older = f->units;
  f->units = unit;
  // The trie cannot lead to a unit without ranges, so such units are kept on a list of their own.
  if (unit->pc_ranges.high == 0) {
    unit->next_without_ranges = f->units_without_ranges;
    f->units_without_ranges = unit;
  }
  f->next_unit = after_unit;
  return unit;
}

// ---------------------------------------------------------------------------
// References to other entries.

namespace {

// Looks only among units already loaded; null means that the caller may have to load more.
comp_unit* unit_holding(dwarf2_debug_file* f, const kam_byte* target) {
  if (f->unit_map == nullptr) return nullptr;
  unit_span key{target, target};
  // A one-byte span keeps the comparison to the byte at TARGET.
  key.end = target + 1;
  splay_map_node* node = splay_map_get(f->unit_map, reinterpret_cast<splay_map_key>(&key));
  if (node == nullptr) return nullptr;
  auto* u = reinterpret_cast<comp_unit*>(node->value);
  return target >= u->unit_start && target < u->unit_end ? u : nullptr;
}

}  // namespace

// Fills in the name, file and line from the entry REF points to, following specifications further.
// True does not promise a name, as null entries succeed without setting anything. The string in
// *file_name is on the heap and passes to the caller; on entry it must be null or a heap string,
// since it may be freed and replaced.
bool follow_abstract_origin(comp_unit* unit, const attr_value* ref, unsigned depth,
                            const char** name, bool* is_linkage, char** file_name,
                            int32_t* line) {
  dwarf2_debug* stash = unit->stash;
  // References may lead into other units, whose tables are loaded and may
  // follow references of their own: the depth counts every walk in
  // progress on the stash.
  const unsigned nesting = stash->reference_nesting;
  // DEPTH limits a single chain of specifications. The counter on the stash also covers walks
  // started while loading another unit's tables, which begin again with a depth of their own.
  if (depth >= 100 || nesting >= 100) {
    _kam_report_error("DWARF error: abstract instance recursion detected");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The destructor lowers the counter on every return path below, so an early error cannot leave
  // it raised.
  struct nesting_guard {
    dwarf2_debug* s;
    ~nesting_guard() { --s->reference_nesting; }
  } guard{stash};
  ++stash->reference_nesting;

  const uint64_t value = ref->u.val;
  kam_byte* target;
  dwarf2_debug_file* f = unit->debug_file;
  if (ref->form == DW_FORM_ref_addr) {
    if (value == 0) return true;
    if (value >= f->info_size) {
      _kam_report_error("DWARF error: invalid abstract instance DIE ref");
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    target = f->info_bytes + value;
  } else if (ref->form == DW_FORM_GNU_ref_alt) {
    kam_byte* found = nullptr;
    if (dwarf2_open_alt_file(unit) != nullptr) {
      dwarf2_debug_file* alt = &stash->alt_file;
      // This must be noted before the read fills in info_bytes. Only the first read may set
      // next_unit; doing it again would parse units that are already in the map.
      const bool first_read = alt->info_bytes == nullptr;
      if (dwarf2_read_debug_section(alt, &stash->section_names[DWARF_ROW_INFO_ALT], alt->symbols,
                                    value, &alt->info_bytes, &alt->info_size)) {
        if (first_read) alt->next_unit = alt->info_bytes;
        found = alt->info_bytes + value;
      }
    }
    if (found == nullptr) {
      _kam_report_error("DWARF error: unable to read alt ref %lu",
                        static_cast<unsigned long>(value));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    f = &stash->alt_file;
    target = found;
    // Any loaded unit of the alternate file serves as a first guess, and the test below replaces
    // it if the target lies elsewhere. With none loaded, the debug_file comparison there rejects
    // the current unit.
    if (f->units != nullptr) unit = f->units;
  } else {
    const uint64_t unit_size = static_cast<uint64_t>(unit->unit_end - unit->unit_start);
    if (value == 0 || value >= unit_size) {
      _kam_report_error("DWARF error: invalid abstract instance DIE ref");
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    // Other references count from the start of the unit, header included: in a unit at 0x400, the
    // value 0x2d leads to 0x42d.
    target = unit->unit_start + value;
  }

  if (ref->form == DW_FORM_ref_addr || ref->form == DW_FORM_GNU_ref_alt) {
    if (!(target >= unit->unit_start && target < unit->unit_end && unit->debug_file == f)) {
      comp_unit* u = unit_holding(f, target);
      // Units are loaded one by one until one covers the target. Those passed on the way stay in
      // the map and lists, so later references find them without parsing.
      while (u == nullptr) {
        comp_unit* next = stash_comp_unit(stash, f);
        if (next == nullptr) break;
        if (target >= next->unit_start && target < next->unit_end) u = next;
      }
      if (u == nullptr) {
        _kam_report_error("DWARF error: unable to locate abstract instance DIE ref %lu",
                          static_cast<unsigned long>(value));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      // From here on the abbreviation table, the end bound, the language and the line table must
      // be those of the unit that holds the target, not of the one that refers to it.
      unit = u;
    }
  }

  kam* file = unit->unit_file_handle;
  kam_byte* cursor = target;
  const kam_byte* end = unit->unit_end;
  const uint32_t number =
      static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
  if (number == 0) return true;
  abbrev_entry* abbrev = lookup_abbrev(unit->abbrev_table, number);
  if (abbrev == nullptr) {
    _kam_report_error("DWARF error: could not find abbrev number %u", number);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    attr_value a{};
    a.name = abbrev->attrs[i].name;
    cursor = dwarf2_read_form_value(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const,
                                    unit, cursor, end);
    // A value that cannot be read ends the walk, but what was found up to then is kept and the
    // call still succeeds.
    if (cursor == nullptr) break;
    switch (a.name) {
      case DW_AT_name:
        // A plain name never replaces one already found, while a linkage name below always does.
        // The result therefore prefers linkage names whichever comes first.
        if (*name == nullptr && form_is_string(&a)) {
          *name = a.u.str;
          if (language_demangle_style(unit->unit_language) == 0) *is_linkage = true;
        }
        break;
      case DW_AT_decl_file:
        // File numbers index the line table of this unit, which may not have been loaded yet.
        if (!comp_unit_load_tables(unit)) return false;
        if (form_is_number(&a)) {
          free(*file_name);
          *file_name = line_table_file_name(unit->lines, a.u.val);
        }
        break;
      case DW_AT_decl_line:
        if (form_is_number(&a)) *line = static_cast<int32_t>(a.u.val);
        break;
      case DW_AT_specification:
        // The nested reference is resolved against the unit holding this entry, since its offset
        // may be relative to that unit.
        if (form_is_number(&a) &&
            !follow_abstract_origin(unit, &a, depth + 1, name, is_linkage, file_name, line))
          return false;
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (form_is_string(&a)) {
          *name = a.u.str;
          *is_linkage = true;
        }
        break;
      default:
        break;
    }
  }
  return true;
}
