/*
 * Produces the same table structure from two sources, the DWARF reader under test and the text
 * printed by llvm-dwarfdump, so that tests can compare them with ==. On one side an object is
 * opened, its stash loaded into a slot that the opened object releases again, and the lists of its
 * units are copied into rows. On the other side the dump is split into one block per entry, and
 * names, ranges and addresses are worked out from the attribute text. Both sides sort their rows
 * and normalise their ranges, so the order of discovery has no influence. A separate guard swaps
 * the list of format vectors used for recognition while it lives.
 */
#include "dwarf_test_util.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/testutil.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/targets.h"

namespace dwtest {

// A file that opens but is not recognised as an object is closed again, so abfd is either a usable
// object or null. Callers test it before load(), which passes it on unchecked.
opened_object::opened_object(const std::string& path) {
  abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd != nullptr && !kam_recognize_format(abfd, kam_kind_object)) {
    kam_close_after_done(abfd);
    abfd = nullptr;
  }
}

opened_object::~opened_object() {
  if (abfd == nullptr) return;
  // The stash is released while the handle is still open, since the release takes that handle.
  _kam_dwarf2_release_stash(abfd, &stash_slot);
  kam_close_after_done(abfd);
}

// May be called repeatedly on one object: the same slot is passed each time, which lets a test see
// whether the stash is kept or rebuilt. Without symbols a null table is handed over.
bool opened_object::load(bool with_symbols, bool place_sections) {
  asymbol** symbols = nullptr;
  if (with_symbols) {
    if (!kam_link_fetch_symbol_table(abfd)) return false;
    symbols = abfd->out_symbols;
  }
  return _kam_dwarf2_load_stash(abfd, nullptr, dwarf_section_names, symbols, &stash_slot,
                                place_sections);
}

// Sorting first means each range need be compared with the last one kept. [0x20,0x30), [0x10,0x20)
// and [0x12,0x18) become the single [0x10,0x30); the max() keeps the contained range from
// shortening the joined one.
range_list normalise(range_list ranges) {
  std::sort(ranges.begin(), ranges.end());
  range_list out;
  for (auto& r : ranges) {
    if (r.first == r.second) continue;
    // Abutting and overlapping ranges (a unit's own range entered again
    // by its line program's sequences) are one range.
    if (!out.empty() && out.back().second >= r.first)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

namespace {

range_list ranges_of(const pc_range* first) {
  range_list out;
  // The head of the list is a member of its unit or function and exists even when no range was
  // recorded, so entries with a zero high end are passed over.
  for (const pc_range* r = first; r != nullptr; r = r->next)
    if (r->high != 0) out.emplace_back(r->low, r->high);
  return normalise(out);
}

}  // namespace

unit_tables read_all_tables(dwarf2_debug* stash, int* failed_units) {
  unit_tables t;
  int failed = 0;
  // Each call reads one more unit and null ends the loop; the work is in the condition. The units
  // must all be read before the list is walked below.
  while (stash_comp_unit(stash, &stash->main_file) != nullptr) {
  }
  for (comp_unit* u = stash->main_file.first_unit; u != nullptr; u = u->newer) {
    if (!comp_unit_load_tables(u)) {
      // A unit that fails adds no rows, but the walk goes on, so the tables of the other units are
      // still returned.
      ++failed;
      continue;
    }
    for (auto& r : ranges_of(&u->pc_ranges)) t.unit_ranges.push_back(r);
    for (dwarf_function* f = u->function_list; f != nullptr; f = f->prev)
      t.functions.push_back({f->name ? f->name : "", f->tag, ranges_of(&f->ranges)});
    for (dwarf_variable* v = u->variable_list; v != nullptr; v = v->prev)
      t.variables.push_back({v->name ? v->name : "", v->tag, v->address});
  }
  std::sort(t.functions.begin(), t.functions.end());
  std::sort(t.variables.begin(), t.variables.end());
  t.unit_ranges = normalise(t.unit_ranges);
  if (failed_units != nullptr) *failed_units = failed;
  return t;
}

namespace {

// One entry of the dump. Attribute values are kept as printed text, and the ranges are collected
// separately because a range list runs over several lines.
struct die_block {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  range_list ranges;
  int version;
};

// Takes the text between the first pair of double quotes, so a reference printed as 0x0000002a
// "main" gives main. Without a complete pair the result is empty, which callers treat as no name.
std::string quoted(const std::string& value) {
  auto a = value.find('"');
  if (a == std::string::npos) return {};
  auto b = value.find('"', a + 1);
  return b == std::string::npos ? std::string{} : value.substr(a + 1, b - a - 1);
}

}  // namespace

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "0x...:" followed by spaces and a tag (or NULL): the tag.
bool die_line(const std::string& line, std::string* tag) {
  if (line.rfind("0x", 0) != 0) return false;
  // Skips the "0x", then runs over the digits to the colon: "0x0000000b:   DW_TAG_variable" yields
  // "DW_TAG_variable".
  size_t i = 2;
  while (i < line.size() && is_hex(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return false;
  size_t t = line.find_first_not_of(" \t", i + 1);
  if (t == std::string::npos) return false;
  *tag = line.substr(t, line.find_first_of(" \t", t) - t);
  return true;
}

// "  DW_AT_x\t(value)": the name and what follows the opening parenthesis.
bool attr_line(const std::string& line, std::string* name, std::string* value) {
  size_t a = line.find("DW_AT_");
  // The attribute must be the first thing on the line after blanks, so a DW_AT_ inside some value
  // does not start a new attribute.
  if (a == std::string::npos || line.find_first_not_of(" \t") != a) return false;
  size_t e = line.find_first_of(" \t(", a);
  *name = line.substr(a, e - a);
  size_t p = line.find('(', a);
  *value = p == std::string::npos ? std::string{} : line.substr(p + 1);
  // Drops the closing parenthesis when it is on this line. A range list opens here and closes
  // lines later, so its first line may have none.
  if (!value->empty() && value->back() == ')') value->pop_back();
  return true;
}

void scan_ranges(const std::string& line, range_list* out) {
  size_t at = 0;
  while ((at = line.find("[0x", at)) != std::string::npos) {
    size_t comma = line.find(", 0x", at);
    size_t close = line.find(')', at);
    if (comma == std::string::npos || close == std::string::npos) break;
    // The offsets step over "[0x" (3 characters) and ", 0x" (4), leaving bare digits: "[0x1000,
    // 0x1020)" gives the pair 0x1000, 0x1020.
    out->emplace_back(std::stoull(line.substr(at + 3, comma - at - 3), nullptr, 16),
                      std::stoull(line.substr(comma + 4, close - comma - 4), nullptr, 16));
    at = close;
  }
}

uint64_t hex_value(const std::string& v) { return std::stoull(v, nullptr, 16); }

}  // namespace

unit_tables dwarfdump_tables(const std::string& path) {
  vktest::run_result r = vktest::run({"llvm-dwarfdump", "--debug-info", path});
  std::vector<die_block> blocks;
  std::istringstream in(r.out);
  std::string line;
  bool in_ranges = false;
  int version = 0;
  while (std::getline(in, line)) {
    std::string tag, name, value;
    // Unit header lines also start with an offset and a colon, so they must be caught before
    // die_line(), which would take "Compile" for a tag.
    if (size_t v = line.find("version = 0x"); v != std::string::npos &&
                                               line.find("Compile Unit:") != std::string::npos) {
      version = static_cast<int>(hex_value(line.substr(v + 12, 4)));
      continue;
    }
    if (die_line(line, &tag)) {
      // NULL entries get a block too. It ends the attributes of the entry before it and is dropped
      // later, its tag being neither function nor variable.
      blocks.push_back({tag, {}, {}, version});
      in_ranges = false;
      continue;
    }
    if (blocks.empty()) continue;
    if (attr_line(line, &name, &value)) {
      blocks.back().attrs.emplace_back(name, value);
      // Stays set over the continuation lines, which hold ranges but no attribute name, until
      // another attribute or entry begins.
      in_ranges = name == "DW_AT_ranges";
    }
    if (in_ranges) scan_ranges(line, &blocks.back().ranges);
  }

  unit_tables t;
  for (const die_block& b : blocks) {
    auto attr = [&](const char* n) -> const std::string* {
      for (auto& a : b.attrs)
        if (a.first == n) return &a.second;
      return nullptr;
    };
    const range_list& listed = b.ranges;
    const bool function = b.tag == "DW_TAG_subprogram" || b.tag == "DW_TAG_inlined_subroutine" ||
                          b.tag == "DW_TAG_entry_point";
    const bool variable = b.tag == "DW_TAG_variable" || b.tag == "DW_TAG_member";
    range_list rs = listed;
    // The high end is used as printed, as an address and not as a length to add to the low one.
    if (attr("DW_AT_low_pc") && attr("DW_AT_high_pc"))
      rs.emplace_back(hex_value(*attr("DW_AT_low_pc")), hex_value(*attr("DW_AT_high_pc")));
    if (b.tag == "DW_TAG_compile_unit") {
      for (auto& x : rs) t.unit_ranges.push_back(x);
      continue;
    }
    if (!function && !variable) continue;
    std::string name;
    // The order sets the precedence: a linkage name wins over DW_AT_name, and a referenced entry
    // is consulted when the entry itself has neither.
    for (const char* n : {"DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"})
      if (name.empty() && attr(n)) name = quoted(*attr(n));
    if (name.empty() && attr("DW_AT_name")) name = quoted(*attr("DW_AT_name"));
    // Functions take their names from abstract origins and specifications,
    // variables from specifications only.
    if (function && name.empty() && attr("DW_AT_abstract_origin"))
      name = quoted(*attr("DW_AT_abstract_origin"));
    if (name.empty() && attr("DW_AT_specification")) name = quoted(*attr("DW_AT_specification"));
    if (function) {
      function_row row{name, 0, normalise(rs)};
      row.tag = b.tag == "DW_TAG_subprogram" ? 0x2e : b.tag == "DW_TAG_inlined_subroutine" ? 0x1d : 3;
      t.functions.push_back(row);
    } else {
      variable_row row{name, b.tag == "DW_TAG_member" ? 0x0d : 0x34, 0};
      const std::string* loc = attr("DW_AT_location");
      // Accepts a location that is a lone DW_OP_addr; a comma means more operations follow, and
      // the address stays 0. The prefix is 13 characters long, so "DW_OP_addr 0x10010" gives
      // 0x10010.
      if (loc != nullptr && loc->rfind("DW_OP_addr 0x", 0) == 0 &&
          loc->find(',') == std::string::npos)
        row.address = hex_value(loc->substr(13));
      t.variables.push_back(row);
    }
  }
  std::sort(t.functions.begin(), t.functions.end());
  std::sort(t.variables.begin(), t.variables.end());
  t.unit_ranges = normalise(t.unit_ranges);
  return t;
}

}  // namespace dwtest

namespace dwtest {

namespace {

// Private copies, so clearing the twin pointers leaves the real vectors alone and no copy leads to
// a vector outside the list. The list points into the object itself, which therefore must stay
// where it was built.
struct relocating_vectors {
  kam_format_vector v64, v64le, v32;
  const kam_format_vector* list[3];
  relocating_vectors() {
    v64 = powerpc_elf64_fbsd_vec;
    v64le = powerpc_elf64_le_fbsd_vec;
    v32 = powerpc_elf32_fbsd_vec;
    for (kam_format_vector* v : {&v64, &v64le, &v32}) v->opposite_endian_twin = nullptr;
    list[0] = &v64;
    list[1] = &v64le;
    list[2] = &v32;
  }
};

relocating_vectors& relocating() {
  static relocating_vectors v;
  return v;
}

}  // namespace

relocating_targets::relocating_targets() {
  _kam_recognize_use_targets_for_tests(relocating().list, 3, &relocating().v64);
}

// Withdraws the list outright instead of restoring an earlier one, so these guards do not nest:
// the first to go ends the effect for both.
relocating_targets::~relocating_targets() {
  _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
}

}  // namespace dwtest
