// Helpers of the DWARF reader tests: opening an object and its stash,
// reading every unit's tables, and the entries llvm-dwarfdump lists.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dwarf/dwarf2.h"
#include "dwarf/dwarf2_units.h"
#include "objfile/kam.h"

namespace dwtest {

using range_list = std::vector<std::pair<uint64_t, uint64_t>>;

struct function_row {
  std::string name;
  int tag = 0;
  range_list ranges;  // sorted, abutting ranges joined
  bool operator<(const function_row& o) const {
    return std::tie(name, tag, ranges) < std::tie(o.name, o.tag, o.ranges);
  }
  bool operator==(const function_row& o) const {
    return name == o.name && tag == o.tag && ranges == o.ranges;
  }
};

struct variable_row {
  std::string name;
  int tag = 0;
  uint64_t address = 0;  // a fixed address given by DW_OP_addr, else 0
  bool operator<(const variable_row& o) const {
    return std::tie(name, tag, address) < std::tie(o.name, o.tag, o.address);
  }
  bool operator==(const variable_row& o) const {
    return name == o.name && tag == o.tag && address == o.address;
  }
};

struct unit_tables {
  std::vector<function_row> functions;
  std::vector<variable_row> variables;
  range_list unit_ranges;
};

// An object opened for the reader, with its stash slot.  Closing releases
// the stash through the format's cached-data release.
struct opened_object {
  kam* abfd = nullptr;
  void* stash_slot = nullptr;
  explicit opened_object(const std::string& path);
  ~opened_object();
  dwarf2_debug* stash() const { return static_cast<dwarf2_debug*>(stash_slot); }
  // Loads the stash (relocating with the object's own symbols when asked).
  bool load(bool with_symbols, bool place_sections);
};

// Reads every unit of the main file and returns the tables of all of them
// (functions and variables sorted); FAILED_UNITS counts units that could
// not be loaded.
unit_tables read_all_tables(dwarf2_debug* stash, int* failed_units = nullptr);

// The same tables as llvm-dwarfdump --debug-info lists them.
unit_tables dwarfdump_tables(const std::string& path);

range_list normalise(range_list ranges);

}  // namespace dwtest

namespace dwtest {

// While alive, objects are recognised as copies of the three FreeBSD
// PowerPC vectors whose relocated-contents slot is the generic one, so
// that the debug sections of relocatable objects are relocated before the
// ELF link code fills that slot for the real vectors.  Close every object
// opened under it before it goes.
struct relocating_targets {
  relocating_targets();
  ~relocating_targets();
  relocating_targets(const relocating_targets&) = delete;
  relocating_targets& operator=(const relocating_targets&) = delete;
};

}  // namespace dwtest
