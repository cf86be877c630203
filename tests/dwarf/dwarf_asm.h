// Debug sections written byte by byte in assembly and assembled by llvm-mc
// into a PowerPC object, for the shapes no compiler emits.
#pragma once

#include <string>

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
// ("u.c", line program 0, [0x1000, 0x1100), C).
std::string v4_unit(const std::string& body, const std::string& label = "u");

// Assembles TEXT for TRIPLE (default the 64-bit big-endian one) into an
// object in DIR; returns its path, or "" after a test failure.
std::string assemble_object(const std::string& dir, const std::string& name,
                            const std::string& text,
                            const std::string& triple = "powerpc64-unknown-freebsd15.1");

}  // namespace dwtest
