// Debug sections written byte by byte in assembly and assembled by llvm-mc
// into a PowerPC object, for the shapes no compiler emits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dwarf_test_util.h"

namespace dwtest {

// A version 4 line program with one file "u.c" in directory "/src": what a
// unit needs for its tables to load.
std::string minimal_line_section();

// An abbreviation table at offset 0 of .debug_abbrev:
//   1: compile unit with children: name (string), stmt_list (sec_offset),
//      low_pc (addr), high_pc (data4), language (data1)
//   2: subprogram without children: name (string), low_pc (addr),
//      high_pc (data4)
//   3: variable without children: name (string), location (exprloc)
// followed by EXTRA (more abbreviations) and the terminating 0.
std::string standard_abbrevs(const std::string& extra = "");

// A version 4, 64-bit-address unit of BODY (entries after the unit entry,
// closing null included), with the unit entry of abbreviation 1
// ("u.c", line program 0, [0x1000, 0x1100), C).  The label ".L<label>_hdr"
// marks the unit's first byte, from which unit-relative references count.
std::string v4_unit(const std::string& body, const std::string& label = "u");

// Assembles TEXT for TRIPLE (default the 64-bit big-endian one) into an
// object in DIR; returns its path, or "" after a test failure.
std::string assemble_object(const std::string& dir, const std::string& name,
                            const std::string& text,
                            const std::string& triple = "powerpc64-unknown-freebsd15.1");

// What reading an object made from assembly gave.
struct read_result {
  bool loaded = false;
  int units = 0;
  int failed = 0;
  unit_tables tables;
  std::string messages;
  uint64_t abbrev_parsed = 0;
  uint64_t abbrev_size = 0;
  std::vector<std::string> unit_names;  // oldest first
};

// Assembles TEXT, loads its stash and reads every unit and its tables,
// capturing the reported messages.
read_result read_crafted(const std::string& text,
                         const std::string& triple = "powerpc64-unknown-freebsd15.1");

// TEXT put in .debug_info.
std::string info(const std::string& units);

}  // namespace dwtest
