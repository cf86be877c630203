// A small harness that writes ELF outputs through the library: it creates
// an output handle, adds sections with contents and addresses, symbols, an
// entry point, and writes the file.  It also renders the segment map that
// the library built, in the form llvm-readelf prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "objfile/kam.h"

namespace elfout {

struct section_spec {
  std::string name;
  flagword flags = 0;  // KAM_SEC_*
  uint64_t vma = 0;
  uint64_t lma = ~uint64_t{0};  // all ones: same as vma
  uint64_t size = 0;            // 0 with contents: the contents' size
  uint32_t align_power = 0;
  std::vector<uint8_t> contents;
  uint32_t sh_type = 0;  // 0: decided by the layout
};

struct symbol_spec {
  std::string name;
  std::string section;  // "" = absolute, "*UND*" = undefined
  uint64_t value = 0;
  flagword flags = 0;   // KAM_SYM_*
};

// A segment-map entry supplied in place of the built map.
struct segment_spec {
  uint32_t p_type;
  std::vector<std::string> sections;
};

struct output_spec {
  unsigned bits = 64;
  bool big_endian = true;
  bool executable = false;
  uint64_t entry = 0;
  uint64_t e_flags = 0;
  uint32_t stack_flags = 0;  // PT_GNU_STACK when non-zero
  // Laid out as a link's output when either is set.
  uint64_t relro_start = 0, relro_end = 0;
  bool separate_code = false;
  std::vector<segment_spec> supplied_map;
  // Laid out as the output of a link of this kind (kam_output_*) when set;
  // a PIE or shared output is dynamic.
  int link_kind = -1;
  flagword extra_file_flags = 0;  // KAM_FILE_* added (compression, say)
  std::vector<section_spec> sections;
  std::vector<symbol_spec> symbols;
};

struct output_result {
  bool ok = false;
  unsigned e_type = 0;      // of the laid-out header
  std::string segment_map;  // one line per program header: "LOAD .text .data"
  std::string error;
};

// Writes SPEC to PATH.
output_result write_output(const std::string& path, const output_spec& spec);

// The "Section to Segment mapping" of llvm-readelf's output TEXT in the
// form of output_result::segment_map.
std::string readelf_segment_map(const std::string& text);

// Copies the ELF object IN to OUT as a copying tool would: every section
// with its contents, every symbol and relocation, the headers, through the
// slots of VEC (in place of the recognised vector; NULL keeps it).
struct copy_result {
  bool ok = false;
  std::string error;
};
copy_result copy_object(const std::string& in, const std::string& out,
                        const kam_format_vector* vec);

// VEC with relocation howtos that carry every ELF relocation type through
// unchanged (the PowerPC relocation tables belong to the PowerPC ports).
const kam_format_vector* raw_reloc_vector(const kam_format_vector* vec);

// Big-endian instruction words as bytes of the given order.
std::vector<uint8_t> code_bytes(const std::vector<uint32_t>& words, bool big_endian);

}  // namespace elfout
