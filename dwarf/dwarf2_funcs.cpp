// A unit's function and variable tables (scanned once from its entries),
// the searches inside one unit, and the address trie that maps addresses
// to the units that may hold them.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2_units.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/symbol.h"

// ---------------------------------------------------------------------------
// The address trie.

trie_node* unit_trie_new_leaf(kam* owner, uint32_t room) {
  // The leaf ends in an array of ranges, so its size is the fixed part plus the requested places.
  // The room must not be 0: a nonzero room is what tells a leaf from an interior node.
  const uint64_t bytes = offsetof(trie_leaf, ranges) + uint64_t{room} * sizeof(trie_range);
  auto* node = static_cast<trie_node*>(kam_obj_alloc_zeroed(owner, bytes));
  if (node == nullptr) return nullptr;
  node->leaf.room = room;
  return node;
}

namespace {

trie_node* new_interior(kam* owner) {
  // The zeroed memory matters twice: room stays 0, which marks the node as interior, and all child
  // pointers start out null.
  return static_cast<trie_node*>(kam_obj_alloc_zeroed(owner, sizeof(trie_interior)));
}

// Last address covered by a node, inclusive, because an exclusive end would overflow for the
// topmost node. Depth counts the address bits already fixed: at depth 48, start 0x400000 gives
// 0x40ffff. A shift by 64 is undefined, hence the separate case.
uint64_t node_last(uint64_t start, unsigned depth) {
  return depth >= 64 ? start : start + (~uint64_t{0} >> depth);
}

}  // namespace

// Adds the range [low, high) of a unit below a node and returns the node that must take its place.
// A full leaf is replaced by a larger leaf or an interior node, so the caller has to store the
// result. Null means allocation failed or a leaf could not grow; children already updated stay
// updated.
trie_node* unit_trie_insert(kam* owner, trie_node* node, uint64_t start, unsigned depth,
                            comp_unit* unit, uint64_t low, uint64_t high) {
  if (node->room != 0) {
    trie_leaf* leaf = &node->leaf;
    for (uint32_t i = 0; i < leaf->count; ++i) {
      trie_range* r = &leaf->ranges[i];
      if (r->unit != unit) continue;
      // Overlapping or adjoining ranges of the same unit are merged to save places: [0x10,0x20)
      // and [0x20,0x30) become [0x10,0x30). Ranges are stored whole, not cut to the node, so the
      // test compares their true ends.
      const bool touches = r->low == low || r->high == high ||
                           (low >= r->low ? low <= r->high : r->low <= high);
      if (touches) {
        r->low = std::min(r->low, low);
        r->high = std::max(r->high, high);
        return node;
      }
    }
    if (leaf->count == leaf->room) {
      if (depth < 64) {
        const uint64_t last = node_last(start, depth);
        bool split = false;
        // Splitting helps only if some range leaves part of the node uncovered. If every range
        // spans the whole node, each child would receive all of them and be just as full, so the
        // leaf grows instead. The high end is exclusive and last is inclusive, hence the <=.
        for (uint32_t i = 0; i < leaf->count && !split; ++i)
          split = leaf->ranges[i].low > start || leaf->ranges[i].high <= last;
        if (split) {
          trie_node* interior = new_interior(owner);
          if (interior == nullptr) return nullptr;
          // The old ranges are inserted again from the top of the new interior node, which sorts
          // them into children. The old leaf is not freed, as it belongs to the owner's allocator.
          for (uint32_t i = 0; i < leaf->count; ++i) {
            const trie_range& r = leaf->ranges[i];
            if (unit_trie_insert(owner, interior, start, depth, r.unit, r.low, r.high) == nullptr)
              return nullptr;
          }
          return unit_trie_insert(owner, interior, start, depth, unit, low, high);
        }
      }
      // Doubling happens when a split would not help or when all 64 address bits are used up and
      // no deeper level exists.
      const uint64_t room = uint64_t{leaf->room} * 2;
      if (room > UINT32_MAX) return nullptr;
      trie_node* bigger = unit_trie_new_leaf(owner, static_cast<uint32_t>(room));
      if (bigger == nullptr) return nullptr;
      memcpy(bigger->leaf.ranges, leaf->ranges, uint64_t{leaf->count} * sizeof(trie_range));
      bigger->leaf.count = leaf->count;
      node = bigger;
      leaf = &node->leaf;
    }
    leaf->ranges[leaf->count++] = {unit, low, high};
    return node;
  }

  // An interior node: the range goes into every child it touches.
  uint64_t lo = low;
  // The last address is inclusive so that a range ending exactly on a child boundary does not
  // enter the next child. For high 0 the subtraction wraps, which is why high is tested again
  // before the loop.
  uint64_t hi_last = high - 1;
  if (depth != 0) {
    const uint64_t last = node_last(start, depth);
    lo = std::max(lo, start);
    hi_last = std::min(hi_last, last);
  }
  if (high == 0 || lo > hi_last) return node;
  // Each level uses eight address bits. At depth 48 the shift is 8, so with start 0x400000 the
  // range [0x401080,0x401300) has the last address 0x4012ff and goes into children 0x10 to 0x12.
  const unsigned shift = 56 - depth;
  const unsigned first = static_cast<unsigned>((lo >> shift) & 0xff);
  const unsigned final = static_cast<unsigned>((hi_last >> shift) & 0xff);
  for (unsigned idx = first; idx <= final; ++idx) {
    trie_node* child = node->interior.children[idx];
    if (child == nullptr) {
      child = unit_trie_new_leaf(owner, TRIE_LEAF_ROOM);
      if (child == nullptr) return nullptr;
    }
    const uint64_t child_start = start + (uint64_t{idx} << shift);
    // The child receives the full range and clips it itself. Its slot is written only after
    // success, so a failed insertion never puts a null over an existing child.
    child = unit_trie_insert(owner, child, child_start, depth + 8, unit, low, high);
    if (child == nullptr) return nullptr;
    node->interior.children[idx] = child;
  }
  return node;
}

// Walks down one address byte at a time, highest first, until it meets a leaf. The leaf lists
// units with ranges near the address, not necessarily around it, so the caller must still compare
// the ranges. Null means no unit was entered there.
trie_leaf* unit_trie_find(trie_node* root, uint64_t address) {
  trie_node* node = root;
  unsigned shift = 56;
  while (node != nullptr && node->room == 0) {
    node = node->interior.children[(address >> shift) & 0xff];
    // After the lowest byte has been used there is nothing left to shift; leaving here keeps the
    // unsigned shift from wrapping.
    if (shift == 0) break;
    shift -= 8;
  }
  if (node == nullptr || node->room == 0) return nullptr;
  return &node->leaf;
}

// ---------------------------------------------------------------------------
// Scanning a unit's entries.

namespace {

bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_entry_point || tag == DW_TAG_inlined_subroutine ||
         tag == DW_TAG_subprogram;
}

bool is_variable_tag(uint32_t tag) { return tag == DW_TAG_member || tag == DW_TAG_variable; }

bool is_block_form(uint32_t form) {
  return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 ||
         form == DW_FORM_block || form == DW_FORM_exprloc;
}

// Reverses a list in place by turning its prev links around. The scan needs this because pass one
// puts new records at the head, while pass two meets them in file order.
template <typename T>
T* reverse_list(T* head) {
  T* out = nullptr;
  while (head != nullptr) {
    T* next = head->prev;
    head->prev = out;
    out = head;
    head = next;
  }
  return out;
}

// The heap stack of function records, one per nesting level.
struct level_stack {
  dwarf_function** entries = nullptr;
  uint64_t capacity = 0;

  ~level_stack() { free(entries); }

  // Makes the slot for a level usable, doubling the room from 32 as needed: level 32 with 32 slots
  // grows to 64. New slots hold garbage until the scan writes them. If realloc fails, the old
  // array is still owned here and freed by the destructor.
  bool reserve(uint64_t level) {
    if (level < capacity) return true;
    uint64_t room = capacity == 0 ? 32 : capacity * 2;
    while (room <= level) room *= 2;
    auto* grown = static_cast<dwarf_function**>(realloc(entries, room * sizeof(*entries)));
    if (grown == nullptr) return false;
    entries = grown;
    capacity = room;
    return true;
  }
};

// Attribute sizes depend on their forms, so the only way to the next entry is to decode every
// attribute and drop the values.
bool skip_attributes(comp_unit* unit, abbrev_entry* abbrev, kam_byte** cursor,
                     const kam_byte* end) {
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    attr_value a{};
    a.name = abbrev->attrs[i].name;
    *cursor = dwarf2_read_form_value(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const,
                                     unit, *cursor, end);
    if (*cursor == nullptr) return false;
  }
  return true;
}

// Creates an empty record for each function and variable entry, known by its offset in the unit.
// Attributes wait for pass two, because an entry may refer to another that comes later. Success
// requires the null entry that closes the top level; running out of bytes first is a failure.
bool scan_pass_one(comp_unit* unit) {
  kam* file = unit->unit_file_handle;
  kam_byte* cursor = unit->first_child;
  const kam_byte* end = unit->unit_end;
  level_stack stack;
  if (!stack.reserve(0)) return false;
  int64_t level = 0;
  stack.entries[0] = nullptr;
  while (cursor < end) {
    const uint64_t offset = static_cast<uint64_t>(cursor - unit->unit_start);
    const uint32_t number =
        static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
    if (number == 0) {
      // A null entry closes one level of children. Scanning starts at level 0 among the unit's
      // children, so dropping below 0 means their list is finished.
      if (--level < 0) return true;
      continue;
    }
    abbrev_entry* abbrev = lookup_abbrev(unit->abbrev_table, number);
    if (abbrev == nullptr) {
      // Only a change in the missing number is reported, so a run of units lacking the same
      // abbreviation does not repeat the message. The scan fails either way.
      if (number != unit->stash->last_missing_abbrev) {
        _kam_report_error("DWARF error: could not find abbrev number %u", number);
        unit->stash->last_missing_abbrev = number;
      }
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    dwarf_function* func = nullptr;
    if (is_function_tag(abbrev->tag)) {
      KAM_ASSERT(!unit->in_name_index);
      func = static_cast<dwarf_function*>(kam_obj_alloc_zeroed(file, sizeof(dwarf_function)));
      if (func == nullptr) return false;
      func->tag = static_cast<int32_t>(abbrev->tag);
      func->unit_offset = offset;
      func->prev = unit->function_list;
      unit->function_list = func;
      ++unit->function_count;
      // The caller of an inlined call is the nearest enclosing function. Levels held by other
      // entries, such as lexical blocks, are null in the stack and are passed over.
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (int64_t i = level - 1; i >= 0; --i)
          if (stack.entries[i] != nullptr) {
            func->caller = stack.entries[i];
            break;
          }
    } else if (is_variable_tag(abbrev->tag)) {
      auto* var = static_cast<dwarf_variable*>(kam_obj_alloc_zeroed(file, sizeof(dwarf_variable)));
      if (var == nullptr) return false;
      var->tag = static_cast<int32_t>(abbrev->tag);
      var->unit_offset = offset;
      // Variables count as local until pass two finds a fixed location or an external flag. The
      // symbol search ignores those still marked.
      var->on_stack = true;
      var->prev = unit->variable_list;
      unit->variable_list = var;
    }
    // The slot is written for entries that are not functions too; otherwise an earlier sibling's
    // function would still stand there and be taken for a parent.
    stack.entries[level] = func;
    if (!skip_attributes(unit, abbrev, &cursor, end)) return false;
    if (abbrev->has_children) {
      ++level;
      if (!stack.reserve(static_cast<uint64_t>(level))) return false;
      stack.entries[level] = nullptr;
    }
  }
  return false;
}

// Finds the record made for an entry by pass one. Pass two visits entries in the same order, so
// the record after the last match is normally the right one and the search takes constant time.
// The walk from the head covers the first lookup and any other miss.
template <typename T>
T* find_record(T* head, T* last_matched, uint64_t offset) {
  if (last_matched != nullptr && last_matched->prev != nullptr &&
      last_matched->prev->unit_offset == offset)
    return last_matched->prev;
  for (T* r = head; r != nullptr; r = r->prev)
    if (r->unit_offset == offset) return r;
  return nullptr;
}

// Fills a function record from its entry and adds its code ranges both to the record and to the
// address trie of the debug file. A false return ends the scan of the whole unit.
bool apply_function_attributes(comp_unit* unit, dwarf_function* func, abbrev_entry* abbrev,
                               kam_byte** cursor, const kam_byte* end) {
  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    attr_value a{};
    a.name = abbrev->attrs[i].name;
    *cursor = dwarf2_read_form_value(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const,
                                     unit, *cursor, end);
    if (*cursor == nullptr) return false;
    switch (a.name) {
      case DW_AT_name:
        // A plain name is taken only if none was set, while a linkage name always replaces it. The
        // result is therefore the same whichever of the two comes first in the entry.
        if (func->name == nullptr && form_is_string(&a)) {
          func->name = a.u.str;
          if (language_demangle_style(unit->unit_language) == 0) func->is_linkage = true;
        }
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (form_is_string(&a)) {
          func->name = a.u.str;
          func->is_linkage = true;
        }
        break;
      case DW_AT_low_pc:
        if (form_is_number(&a)) low = a.u.val;
        break;
      case DW_AT_high_pc:
        if (form_is_number(&a)) {
          high = a.u.val;
          high_relative = a.form != DW_FORM_addr;
        }
        break;
      case DW_AT_abstract_origin:
      case DW_AT_specification:
        if (form_is_number(&a) &&
            !follow_abstract_origin(unit, &a, 0, &func->name, &func->is_linkage, &func->decl_file,
                                    &func->decl_line))
          return false;
        break;
      case DW_AT_decl_file:
        if (form_is_number(&a)) {
          // The record owns its file name. An earlier one, for example from the abstract origin,
          // is freed before being replaced, so it does not leak.
          free(func->decl_file);
          func->decl_file = line_table_file_name(unit->lines, a.u.val);
        }
        break;
      case DW_AT_decl_line:
        if (form_is_number(&a)) func->decl_line = static_cast<int32_t>(a.u.val);
        break;
      case DW_AT_call_file:
        if (form_is_number(&a)) {
          free(func->caller_file);
          func->caller_file = line_table_file_name(unit->lines, a.u.val);
        }
        break;
      case DW_AT_call_line:
        if (form_is_number(&a)) func->caller_line = static_cast<int32_t>(a.u.val);
        break;
      case DW_AT_ranges:
        // With DW_FORM_rnglistx the value is an index that must first be turned into a section
        // offset; in the other forms it is the offset already.
        if ((form_is_number(&a) || a.form == DW_FORM_rnglistx) &&
            !read_unit_ranges(unit, &func->ranges, &unit->debug_file->unit_trie,
                              a.form == DW_FORM_rnglistx ? rnglistx_offset(unit, a.u.val)
                                                         : a.u.val))
          return false;
        break;
      default:
        break;
    }
  }
  // The upper bound may be a length, and the low bound may come after it in the entry, so the sum
  // waits until all attributes are read. A low of 0x1000 with a length of 0x40 gives 0x1040.
  if (high_relative) high += low;
  // A high of 0 means the entry gave no bounds, as with a declaration, and no range is added.
  if (high != 0 &&
      !comp_unit_add_range(unit, &func->ranges, &unit->debug_file->unit_trie, low, high))
    return false;
  return true;
}

bool apply_variable_attributes(comp_unit* unit, dwarf_variable* var, abbrev_entry* abbrev,
                               kam_byte** cursor, const kam_byte* end) {
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    attr_value a{};
    a.name = abbrev->attrs[i].name;
    *cursor = dwarf2_read_form_value(&a, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const,
                                     unit, *cursor, end);
    if (*cursor == nullptr) return false;
    switch (a.name) {
      case DW_AT_location:
        // The size is checked before the first byte is read, because an empty block has a null
        // data pointer.
        if (is_block_form(a.form) && a.u.blk != nullptr && a.u.blk->size != 0 &&
            a.u.blk->data[0] == 0x03) {
          var->on_stack = false;
          // The address is taken only if it fills the rest of the block: with 8-byte addresses the
          // block must be 9 bytes long. Longer expressions still clear the local mark, but leave
          // the address at 0.
          if (a.u.blk->size == uint32_t{unit->address_size} + 1)
            var->address =
                kam_get_bits(a.u.blk->data + 1, unit->address_size * 8u,
                             unit->unit_file_handle->target->data_endian == KAM_ENDIAN_BIG);
        }
        break;
      case DW_AT_name:
        if (form_is_string(&a)) var->name = a.u.str;
        break;
      case DW_AT_decl_file:
        if (form_is_number(&a)) {
          free(var->decl_file);
          var->decl_file = line_table_file_name(unit->lines, a.u.val);
        }
        break;
      case DW_AT_decl_line:
        if (form_is_number(&a)) var->decl_line = static_cast<int32_t>(a.u.val);
        break;
      case DW_AT_external:
        if (form_is_number(&a) && a.u.val != 0) var->on_stack = false;
        break;
      case DW_AT_specification:
        if (form_is_number(&a) && a.u.val != 0) {
          bool scratch = false;
          // A missing specification is reported and the scan goes on, whereas the same failure for
          // a function ends it. The linkage flag is thrown away because variables do not keep one.
          if (!follow_abstract_origin(unit, &a, 0, &var->name, &scratch, &var->decl_file,
                                      &var->decl_line))
            _kam_report_error(
                "DWARF error: could not find variable specification at offset 0x%lx",
                static_cast<unsigned long>(a.u.val));
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// Walks the same entries again and fills the records, which by now all exist. The lists must be in
// file order here, so that find_record hits on its shortcut.
bool scan_pass_two(comp_unit* unit) {
  kam* file = unit->unit_file_handle;
  kam_byte* cursor = unit->first_child;
  const kam_byte* end = unit->unit_end;
  int64_t level = 0;
  dwarf_function* last_function = nullptr;
  dwarf_variable* last_variable = nullptr;
  while (cursor < end) {
    const uint64_t offset = static_cast<uint64_t>(cursor - unit->unit_start);
    const uint32_t number =
        static_cast<uint32_t>(_kam_leb128_read_bounded(file, &cursor, false, end));
    if (number == 0) {
      if (--level < 0) return true;
      continue;
    }
    abbrev_entry* abbrev = lookup_abbrev(unit->abbrev_table, number);
    // Pass one has already looked up each abbreviation number in these same bytes, so a missing
    // one here means the program's own state is broken, not the input.
    if (abbrev == nullptr) KAM_ABORT();
    bool ok;
    if (is_function_tag(abbrev->tag)) {
      dwarf_function* func = find_record(unit->function_list, last_function, offset);
      if (func == nullptr) return false;
      last_function = func;
      ok = apply_function_attributes(unit, func, abbrev, &cursor, end);
    } else if (is_variable_tag(abbrev->tag)) {
      dwarf_variable* var = find_record(unit->variable_list, last_variable, offset);
      if (var == nullptr) return false;
      last_variable = var;
      ok = apply_variable_attributes(unit, var, abbrev, &cursor, end);
    } else {
      ok = skip_attributes(unit, abbrev, &cursor, end);
    }
    if (!ok) return false;
    if (abbrev->has_children) ++level;
  }
  return false;
}

bool scan_unit_for_symbols(comp_unit* unit) {
  if (!scan_pass_one(unit)) return false;
  // The lists are turned into file order for pass two and back again afterwards, even if it
  // failed. Later code relies on the newest-first order: build_function_lookup numbers the
  // positions from the end.
  unit->function_list = reverse_list(unit->function_list);
  unit->variable_list = reverse_list(unit->variable_list);
  const bool ok = scan_pass_two(unit);
  unit->function_list = reverse_list(unit->function_list);
  unit->variable_list = reverse_list(unit->variable_list);
  return ok;
}

}  // namespace

// Decodes the line program and scans the entries on first use; later calls return the stored
// outcome. The failed flag is tested first because a failed scan leaves the line table set, and
// that alone would look like success.
bool comp_unit_load_tables(comp_unit* unit) {
  if (unit->failed) return false;
  if (unit->lines != nullptr) return true;
  if (!unit->has_line_program) {
    unit->failed = 1;
    return false;
  }
  line_table* lines = decode_line_program(unit);
  if (lines == nullptr) {
    unit->failed = 1;
    return false;
  }
  // The table must be in place before the scan, since the scan turns file numbers into names
  // through it.
  unit->lines = lines;
  if (unit->first_child < unit->unit_end && !scan_unit_for_symbols(unit)) {
    unit->failed = 1;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Searches inside one unit.

namespace {

// Builds the sorted table behind the address search, one entry per function with the lowest and
// highest address over all its ranges. Position records the order in the file: with three
// functions, the head of the list gets 2 and the oldest gets 0.
bool build_function_lookup(comp_unit* unit) {
  const uint32_t count = unit->function_count;
  auto* table = static_cast<function_lookup_entry*>(
      kam_heap_alloc(uint64_t{count} * sizeof(function_lookup_entry)));
  if (table == nullptr) return false;
  uint32_t i = count;
  for (dwarf_function* f = unit->function_list; f != nullptr && i != 0; f = f->prev) {
    --i;
    uint64_t low = ~uint64_t{0}, high = 0;
    for (pc_range* r = &f->ranges; r != nullptr; r = r->next) {
      low = std::min(low, r->low);
      high = std::max(high, r->high);
    }
    table[i] = {f, low, high, i};
  }
  // The list and the count agree unless allocation stopped a scan half
  // way; unfilled places go first and match nothing.
  for (uint32_t j = 0; j < i; ++j) table[j] = {nullptr, 0, 0, j};
  std::sort(table, table + count, [](const function_lookup_entry& a, const function_lookup_entry& b) {
    if (a.low != b.low) return a.low < b.low;
    if (a.high != b.high) return a.high < b.high;
    return a.position < b.position;
  });
  // Each high becomes the largest high so far, which makes the column ascending and fit for binary
  // search. Highs 0x50, 0x20, 0x90 become 0x50, 0x50, 0x90. The function's real ranges stay in its
  // record.
  uint64_t running = 0;
  for (uint32_t j = 0; j < count; ++j) {
    running = std::max(running, table[j].high);
    table[j].high = running;
  }
  unit->function_lookup = table;
  return true;
}

}  // namespace

// Finds the innermost function around an address. The table only narrows the choice; the decision
// comes from the real ranges, since a function's outer bounds may have gaps. The output is null
// when the tables loaded but nothing matched, and is left untouched when loading failed.
bool comp_unit_find_function(comp_unit* unit, uint64_t address, dwarf_function** function) {
  if (!comp_unit_load_tables(unit)) return false;
  *function = nullptr;
  const uint32_t count = unit->function_count;
  if (count == 0) return false;
  if (unit->function_lookup == nullptr && !build_function_lookup(unit)) return false;
  const function_lookup_entry* table = unit->function_lookup;
  if (address > table[count - 1].high) return false;
  uint32_t lo = 0, hi = count, candidate = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (address < table[mid].low) {
      hi = mid;
    } else if (address >= table[mid].high) {
      lo = mid + 1;
    } else {
      // A match does not end the search: it goes on to the left to find the first entry whose
      // running high lies above the address. Everything before that entry ends too early to
      // contain it.
      candidate = mid;
      hi = mid;
    }
  }
  dwarf_function* best = nullptr;
  uint64_t best_size = 0;
  uint32_t best_position = 0;
  // Entries are sorted by low, so the walk can stop at the first one that starts after the
  // address.
  for (uint32_t j = candidate; j < count && table[j].low <= address; ++j) {
    dwarf_function* f = table[j].function;
    if (f == nullptr) continue;
    for (pc_range* r = &f->ranges; r != nullptr; r = r->next) {
      if (!(address >= r->low && address < r->high)) continue;
      const uint64_t size = r->high - r->low;
      // The smallest range wins, as inlined calls lie inside their callers. On equal size the
      // later entry wins: if a function at position 4 and a call inlined into it at position 5
      // cover the same bytes, the inlined call is chosen.
      if (best == nullptr || size < best_size ||
          (size == best_size && table[j].position > best_position)) {
        best = f;
        best_size = size;
        best_position = table[j].position;
      }
    }
  }
  if (best == nullptr) return false;
  *function = best;
  // Remembers the inlined call in the shared state, from where its caller links can be followed
  // outwards. Another kind of function leaves the old value in place.
  if (best->tag == static_cast<int32_t>(DW_TAG_inlined_subroutine))
    unit->stash->inline_cursor = best;
  return true;
}

// Finds the declaration of a symbol. The record's name has to occur somewhere within the symbol's
// name, not equal it, so decorated symbol names still match. The file name handed back belongs to
// the record and must not be freed by the caller.
bool comp_unit_line_of_symbol(comp_unit* unit, asymbol* symbol, uint64_t address,
                              const char** file, unsigned* line) {
  if (!comp_unit_load_tables(unit)) return false;
  const char* sym_name = symbol->name != nullptr ? symbol->name : "";
  if (symbol->flags & KAM_SYM_FUNCTION) {
    dwarf_function* best = nullptr;
    uint64_t best_size = 0;
    for (dwarf_function* f = unit->function_list; f != nullptr; f = f->prev) {
      if (f->decl_file == nullptr || f->name == nullptr || strstr(sym_name, f->name) == nullptr)
        continue;
      for (pc_range* r = &f->ranges; r != nullptr; r = r->next) {
        if (!(address >= r->low && address < r->high)) continue;
        const uint64_t size = r->high - r->low;
        // Several functions can match by name and address, so the tightest range is preferred.
        // Here the first one found keeps a tie.
        if (best == nullptr || size < best_size) {
          best = f;
          best_size = size;
        }
      }
    }
    if (best == nullptr) return false;
    *file = best->decl_file;
    *line = static_cast<unsigned>(best->decl_line);
    return true;
  }
  for (dwarf_variable* v = unit->variable_list; v != nullptr; v = v->prev) {
    // Variables have no size here, so the address must be equal to the recorded one. Locals are
    // skipped because their address field was never filled.
    if (v->on_stack || v->address != address || v->decl_file == nullptr || v->name == nullptr ||
        strstr(sym_name, v->name) == nullptr)
      continue;
    *file = v->decl_file;
    *line = static_cast<unsigned>(v->decl_line);
    return true;
  }
  return false;
}

// A quick test before the costlier searches. It says yes whenever it cannot rule the unit out,
// that is, when no range is known or the tables are not loaded yet; a unit that failed to load
// always gives no.
bool comp_unit_may_contain(comp_unit* unit, uint64_t address) {
  if (unit->failed) return false;
  if (unit->pc_ranges.high == 0 || unit->lines == nullptr) return true;
  for (pc_range* r = &unit->pc_ranges; r != nullptr; r = r->next)
    if (address >= r->low && address < r->high) return true;
  return false;
}
