// Linking PowerPC64 programs through the library the way the front end's
// write phase does (inputs added to the output vector's own link table,
// output sections and link orders laid out, the TOC base fixed, then the
// vector's final-link slot), and running them under qemu.
#pragma once

#include <string>
#include <vector>

struct kam_link_info;

namespace ppc64test {

struct link_result {
  bool ok = false;
  std::vector<std::string> messages;  // print_error formats and undefined names
};

// Links INPUTS (objects) into the static executable OUT with entry _start
// (or, when RELOCATABLE, into one relocatable object), little-endian when
// LE, for ELF ABI version ABI (1: function descriptors, 2).
link_result link_static(const std::vector<std::string>& inputs, const std::string& out, bool le,
                        bool relocatable = false, unsigned abi = 2);

// Adds INPUTS to a link of OUT, lays the sections out as link_static does
// and hands the link settings to VISIT (nothing is written).  False when a
// step before VISIT failed.
bool inspect_layout(const std::vector<std::string>& inputs, const std::string& out, bool le,
                    void (*visit)(kam_link_info* info, void* data), void* data);

struct run_outcome {
  bool ran = false;  // false: no qemu for this byte order
  int status = -1;
  std::string output;
};
// Runs EXE under qemu, with the emulated CPU named by CPU when not empty.
run_outcome run_program(const std::string& exe, bool le, const std::string& cpu = {});

// Triple of the byte order.
std::string ppc64_triple(bool le);

}  // namespace ppc64test
