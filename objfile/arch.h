// Architecture descriptions: the POWER ("rs6000") and PowerPC chains, lookup
// by numbers and by name, compatibility of two files and fill patterns.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

enum kam_architecture : uint32_t {
  kam_arch_unknown = 0,
  kam_arch_powerpc = 16,
  kam_arch_rs6000 = 17,
};

using kam_cpu_compatible_fn = const kam_cpu_desc* (*)(const kam_cpu_desc* self,
                                                      const kam_cpu_desc* other);
using kam_cpu_scan_fn = bool (*)(const kam_cpu_desc* self, const char* text);
// A heap buffer of COUNT padding bytes (free() it), or NULL.
using kam_cpu_fill_fn = void* (*)(uint64_t count, bool big_endian, bool code);

struct kam_cpu_desc {
  uint32_t bits_per_word;
  uint32_t bits_per_address;
  uint32_t bits_per_byte;
  uint32_t arch;  // kam_architecture
  uint64_t mach;
  const char* arch_name;
  const char* display_name;
  uint32_t section_align_power;
  bool is_default;
  kam_cpu_compatible_fn compatible;
  kam_cpu_scan_fn scan;
  kam_cpu_fill_fn fill;
  const kam_cpu_desc* next;
  uint64_t reserved;
};

// The description of every new handle; in no chain.
extern const kam_cpu_desc kam_cpu_unknown;
// Heads of the two chains, in search order.
extern const kam_cpu_desc* const kam_cpu_chains[2];

const kam_cpu_desc* kam_find_cpu(uint32_t arch, uint64_t mach);
const kam_cpu_desc* kam_find_cpu_by_name(const char* text);
// All display names in chain order, NULL-terminated; free() the array.
const char** kam_cpu_name_list();

bool _kam_generic_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
bool _kam_stub_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);

void kam_set_cpu_desc(kam* abfd, const kam_cpu_desc* desc);
const kam_cpu_desc* kam_file_cpu_desc(const kam* abfd);
uint32_t kam_file_arch(const kam* abfd);
uint64_t kam_file_mach(const kam* abfd);
uint32_t kam_file_bits_per_byte(const kam* abfd);
uint32_t kam_file_bits_per_address(const kam* abfd);
const char* kam_cpu_display_name(const kam* abfd);

const char* kam_cpu_display_name_of(uint32_t arch, uint64_t mach);
uint32_t kam_cpu_octets_per_byte(uint32_t arch, uint64_t mach);

const kam_cpu_desc* kam_cpu_compatible_files(const kam* a, const kam* b, bool accept_unknowns);

// The shared routines of the descriptions.
const kam_cpu_desc* _kam_cpu_default_compatible(const kam_cpu_desc* self,
                                                const kam_cpu_desc* other);
bool _kam_cpu_default_scan(const kam_cpu_desc* self, const char* text);
void* _kam_cpu_default_fill(uint64_t count, bool big_endian, bool code);
const kam_cpu_desc* rs6000_arch_fits(const kam_cpu_desc* self, const kam_cpu_desc* other);
const kam_cpu_desc* powerpc_arch_fits(const kam_cpu_desc* self, const kam_cpu_desc* other);
void* powerpc_code_fill(uint64_t count, bool big_endian, bool code);
