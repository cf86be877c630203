// The program's target vectors, the target list and target selection by
// name, configuration pattern, ZUNTTARGET and default.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// The vectors.  Each format's own area fills its vectors' operations.
extern const kam_format_vector powerpc_elf64_fbsd_vec;     // "elf64-powerpc-freebsd"
extern const kam_format_vector powerpc_elf64_le_fbsd_vec;  // "elf64-powerpcle-freebsd"
extern const kam_format_vector powerpc_elf64_vec;          // "elf64-powerpc"
extern const kam_format_vector powerpc_elf64_le_vec;       // "elf64-powerpcle"
extern const kam_format_vector powerpc_elf32_vec;          // "elf32-powerpc"
extern const kam_format_vector powerpc_elf32_le_vec;       // "elf32-powerpcle"
extern const kam_format_vector powerpc_elf32_fbsd_vec;     // "elf32-powerpc-freebsd"
extern const kam_format_vector powerpc_elf32_vxworks_vec;  // "elf32-powerpc-vxworks"
extern const kam_format_vector elf64_big_vec;
extern const kam_format_vector elf64_little_vec;
extern const kam_format_vector elf32_big_vec;
extern const kam_format_vector elf32_little_vec;
extern const kam_format_vector rs6000_xcoff_vec;        // "aixcoff-rs6000"
extern const kam_format_vector rs6000_xcoff64_vec;      // "aixcoff64-rs6000"
extern const kam_format_vector rs6000_xcoff64_aix_vec;  // "aix5coff64-rs6000"
extern const kam_format_vector powerpc_xcoff_vec;       // "xcoff-powermac"
extern const kam_format_vector srec_vec;
extern const kam_format_vector symbolsrec_vec;
extern const kam_format_vector verilog_vec;
extern const kam_format_vector tekhex_vec;
extern const kam_format_vector binary_vec;
extern const kam_format_vector ihex_vec;
extern const kam_format_vector plugin_vec;

// Vector-building helpers for the formats' own definitions: every
// operation slot set to its generic or refusing routine, byte-order slots
// for ENDIAN (unknown byte order takes the big-endian routines).
struct kam_vector_header {
  const char* name;
  uint32_t flavour;
  uint32_t endian;
  uint32_t allowed_file_flags;
  uint32_t allowed_section_flags;
  uint8_t archive_name_pad;
  uint8_t archive_name_max;
  uint8_t probe_rank;
};
kam_format_vector kam_vector_defaults(const kam_vector_header& header);

// The target list, in list (and probe) order.
constexpr unsigned KAM_TARGET_COUNT = 19;
extern const kam_format_vector* const kam_target_list[KAM_TARGET_COUNT];

// Configuration-triplet patterns; a row without a vector takes the vector of
// the next row that has one.
struct kam_target_pattern {
  const char* pattern;
  const kam_format_vector* vector;
};
constexpr unsigned KAM_TARGET_PATTERN_COUNT = 34;
extern const kam_target_pattern kam_target_patterns[KAM_TARGET_PATTERN_COUNT + 1];

// The default target; NULL stands for "elf64-powerpc-freebsd".
extern const kam_format_vector* kam_default_target;

const kam_format_vector* kam_target_by_name(const char* name);
const kam_format_vector* kam_resolve_target(const char* name, kam* abfd);
const kam_format_vector* kam_target_details(const char* name, kam* abfd, bool* is_big_endian,
                                            int* symbol_prefix, const char** arch_name);
bool kam_choose_default_target(const char* name);
const char** kam_list_target_names();
using kam_target_predicate = int (*)(const kam_format_vector* vector, void* data);
const kam_format_vector* kam_each_target_until(kam_target_predicate predicate, void* data);
const char* kam_flavour_name(uint32_t flavour);

// Index of the first pattern row NAME matches, or -1.
int _kam_target_pattern_row(const char* name);
// The architecture printable name for a target name, as kam_target_details
// reports it, or NULL.
const char* _kam_arch_name_for_target(const char* target_name);

// Tests only: the default target back to its start.
void _kam_targets_reset_for_tests();
