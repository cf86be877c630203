// Merging .stab sections: one string table for all inputs, repeated header
// file groups replaced by N_EXCL stabs, the unit headers after the first
// dropped, stabs of removed functions and variables deleted, and every
// input offset mapped to its output place.

#ifndef VK_OBJFILE_ELFLINK_ELFLINK_STABS_H
#define VK_OBJFILE_ELFLINK_ELFLINK_STABS_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "objfile/kam.h"

enum : uint8_t {
  STABS_N_FUN = 0x24,
  STABS_N_STSYM = 0x26,
  STABS_N_LCSYM = 0x28,
  STABS_N_BINCL = 0x82,
  STABS_N_EINCL = 0xa2,
  STABS_N_EXCL = 0xc2,
};

struct stabs_header_total {
  stabs_header_total* next;
  int64_t sum_chars;   // the group's characters taken as signed bytes
  uint64_t num_chars;
  char* chars;         // heap copy of the characters
};

struct stabs_header_entry {
  stabs_header_total* totals;
};

// The merged string table: each distinct string once, at its byte offset.
struct stabs_string_table {
  std::string bytes;
  std::unordered_map<std::string, uint64_t> index;
  uint64_t add(const char* s, size_t n);
};

// The link's stabs state (the link table's stabs_state).
struct stabs_link_state {
  stabs_string_table strings;
  std::unordered_map<std::string, stabs_header_entry> header_files;
  asection* stabstr_section;
  ~stabs_link_state();
};

struct stabs_exclusion {
  stabs_exclusion* next;
  uint64_t offset;  // of an N_BINCL stab in the section
  uint64_t value;   // the group's sum_chars
  uint8_t type;     // N_BINCL or N_EXCL
};
static_assert(std::is_trivially_destructible_v<stabs_exclusion>);

// One merged .stab section, in the input file's memory.
struct stabs_section_state {
  stabs_exclusion* exclusions;
  uint64_t* cumulative_skips;  // NULL while no stab is deleted
  int64_t* string_indices;     // 0 not handled, -1 deleted, else the merged string's offset
};
static_assert(std::is_trivially_destructible_v<stabs_section_state>);

bool _kam_stabs_merge_input(kam* abfd, stabs_link_state* sinfo, asection* stabsec,
                            asection* stabstrsec, void** psecinfo, uint64_t* pstring_offset);
bool _kam_stabs_drop_removed(kam* abfd, asection* stabsec, void* secinfo,
                             bool (*removed)(uint64_t offset, void* cookie), void* cookie);
// The compacted contents of a merged section (SIZE bytes) in *OUT, a heap
// buffer; false on an internal mismatch.
bool stabs_compact_section(kam* abfd, const stabs_link_state* sinfo, asection* stabsec,
                           void* secinfo, kam_byte* contents, kam_byte** out);
bool _kam_stabs_emit_section(kam* obfd, stabs_link_state* sinfo, asection* stabsec,
                             void** psecinfo, kam_byte* contents);
bool _kam_stabs_emit_strings(kam* obfd, stabs_link_state* sinfo);
kam_vma _kam_stabs_map_offset(asection* sec, void* stab_data, kam_vma offset);

#endif
