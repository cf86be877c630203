// The target list, the configuration patterns and target selection.

#include "objfile/targets.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "support/wildcard.h"

// Turns a target name, a configuration triplet or the environment's setting into a format vector.
// kam_resolve_target settles a missing or "default" name itself and hands others to
// kam_target_by_name, which tries exact vector names before the pattern rows. The remaining
// functions describe a chosen vector or walk the list. The default is one global pointer that
// kam_choose_default_target changes and later resolutions read.
static int match_pattern(const char* pattern, const char* name) {
  return vk_fnmatch(pattern, name, 0);
}

// Only vectors in this list can be found by exact name or visited by kam_each_target_until.
// KAM_TARGET_COUNT must equal the number of entries: a larger count would leave null pointers at
// the end, which the loops dereference.
const kam_format_vector* const kam_target_list[KAM_TARGET_COUNT] = {
    &powerpc_elf64_fbsd_vec, &powerpc_elf64_vec, &powerpc_elf32_vec,  &powerpc_elf32_fbsd_vec,
    &powerpc_elf32_le_vec,   &rs6000_xcoff_vec,  &rs6000_xcoff64_vec, &rs6000_xcoff64_aix_vec,
    &elf64_little_vec,       &elf64_big_vec,     &elf32_little_vec,   &elf32_big_vec,
    &srec_vec,               &symbolsrec_vec,    &verilog_vec,        &tekhex_vec,
    &binary_vec,             &ihex_vec,          &plugin_vec,
};

// The first matching row wins, so narrow patterns must stand before wide ones:
// "powerpc64-ibm-aix5.1" stops at the aix5.[01] row, while "powerpc64-ibm-aix4.3" falls through to
// "powerpc64-*-aix*" and gets rs6000_xcoff64_vec. A row inserted after one without a vector can
// change the vector that row resolves to.
const kam_target_pattern kam_target_patterns[KAM_TARGET_PATTERN_COUNT + 1] = {
    {"powerpc-*-aix5.[01]", nullptr},
    {"rs6000-*-aix5.[01]", &rs6000_xcoff_vec},
    {"powerpc-*-aix[5-9]*", nullptr},
    {"rs6000-*-aix[5-9]*", &rs6000_xcoff_vec},
    {"powerpc64-*-aix5.[01]", &rs6000_xcoff64_aix_vec},
    {"powerpc64-*-aix[5-9]*", &rs6000_xcoff64_aix_vec},
    {"powerpc-*-aix*", nullptr},
    {"powerpc-*-beos*", nullptr},
    {"rs6000-*-*", &rs6000_xcoff_vec},
    {"powerpc64-*-aix*", &rs6000_xcoff64_vec},
    {"powerpc64-*-freebsd*", &powerpc_elf64_fbsd_vec},
    {"powerpc64-*-elf*", nullptr},
    {"powerpc-*-elf64*", nullptr},
    {"powerpc64-*-linux*", nullptr},
    {"powerpc64-*-*bsd*", &powerpc_elf64_vec},
    {"powerpc-*-*freebsd*", &powerpc_elf32_fbsd_vec},
    {"powerpc-*-*bsd*", nullptr},
    {"powerpc-*-elf*", nullptr},
    {"powerpc-*-sysv4*", nullptr},
    {"powerpc-*-eabi*", nullptr},
    {"powerpc-*-solaris2*", nullptr},
    {"powerpc-*-linux-*", nullptr},
    {"powerpc-*-rtems*", nullptr},
    {"powerpc-*-chorus*", &powerpc_elf32_vec},
    {"powerpc-*-haiku*", &powerpc_elf32_vec},
    {"powerpc-*-kaos*", &powerpc_elf32_vec},
    {"powerpc-*-nto*", &powerpc_elf32_vec},
    {"powerpcle-*-nto*", &powerpc_elf32_le_vec},
    {"powerpcle-*-elf*", nullptr},
    {"powerpcle-*-sysv4*", nullptr},
    {"powerpcle-*-eabi*", nullptr},
    {"powerpcle-*-solaris2*", nullptr},
    {"powerpcle-*-linux-*", nullptr},
    {"powerpcle-*-vxworks*", &powerpc_elf32_le_vec},
    {nullptr, nullptr},
};

const kam_format_vector* kam_default_target = &powerpc_elf64_fbsd_vec;

static const kam_format_vector* default_target() {
  return kam_default_target != nullptr ? kam_default_target : &powerpc_elf64_fbsd_vec;
}

// NAME must not be null; kam_target_by_name checks that before calling.
int _kam_target_pattern_row(const char* name) {
  for (unsigned i = 0; kam_target_patterns[i].pattern != nullptr; i++)
    if (match_pattern(kam_target_patterns[i].pattern, name) == 0) return static_cast<int>(i);
  return -1;
}

const kam_format_vector* kam_target_by_name(const char* name) {
  if (name != nullptr) {
    for (const kam_format_vector* v : kam_target_list)
      if (strcmp(v->name, name) == 0) return v;
    const int row = _kam_target_pattern_row(name);
    if (row >= 0) {
      // Walks down from the matched row to the first one with a vector, without matching patterns
      // again. For example "powerpc-unknown-linux-gnu" matches row 21, and rows 21 and 22 have no
      // vector, so row 23 supplies powerpc_elf32_vec.
      for (unsigned i = static_cast<unsigned>(row); kam_target_patterns[i].pattern != nullptr; i++)
        if (kam_target_patterns[i].vector != nullptr) return kam_target_patterns[i].vector;
    }
  }
  kam_set_error(KAM_E_BAD_TARGET);
  return nullptr;
}

const kam_format_vector* kam_resolve_target(const char* name, kam* abfd) {
  // The environment is consulted only when no name is given, so an explicit "default" bypasses it.
  // A value found there is treated just like a passed name.
  if (name == nullptr) name = getenv("ZUNTTARGET");
  if (name == nullptr || strcmp(name, "default") == 0) {
    const kam_format_vector* v = default_target();
    if (abfd != nullptr) {
      abfd->target = v;
      abfd->target_defaulted = 1;
    }
    return v;
  }
  // Cleared before the lookup, so after an unknown name the flag is 0 while abfd->target keeps its
  // old value.
  if (abfd != nullptr) abfd->target_defaulted = 0;
  const kam_format_vector* v = kam_target_by_name(name);
  if (v != nullptr && abfd != nullptr) abfd->target = v;
  return v;
}

// Does DISPLAY end with the LENGTH bytes at PART, the match starting at
// DISPLAY's beginning or right after a ":"?
static bool names_tail(const char* display, const char* part, size_t length) {
  // The length test comes first because n - length would wrap around for a PART longer than
  // DISPLAY.
  const size_t n = strlen(display);
  if (n < length || memcmp(display + n - length, part, length) != 0) return false;
  // With DISPLAY "powerpc:common", PART "common" matches because index 14 - 6 - 1 = 7 holds the
  // ":", while "mon" fails because an "m" precedes it.
  return n == length || display[n - length - 1] == ':';
}

// Drops everything up to the first "-" and then shortens the rest from the right until a name
// matches. "elf64-powerpc-freebsd" tries "powerpc-freebsd" (15 bytes), then "powerpc" (7 bytes). A
// name without a "-" is tried once, whole.
const char* _kam_arch_name_for_target(const char* target_name) {
  const char** names = kam_cpu_name_list();
  if (names == nullptr) return nullptr;
  const char* dash = strchr(target_name, '-');
  const char* part = dash != nullptr ? dash + 1 : target_name;
  size_t length = strlen(part);
  const char* found = nullptr;
  while (found == nullptr) {
    for (const char** n = names; *n != nullptr; n++) {
      if (names_tail(*n, part, length)) {
        found = *n;
        break;
      }
    }
    if (found != nullptr || dash == nullptr) break;
    // Cut the part at its last "-" and try the shorter form.
    const char* cut = static_cast<const char*>(memrchr(part, '-', length));
    if (cut == nullptr) break;
    length = static_cast<size_t>(cut - part);
  }
  // Frees only the pointer array; the result relies on the strings it pointed to staying alive.
  free(names);
  return found;
}

const kam_format_vector* kam_target_details(const char* name, kam* abfd, bool* is_big_endian,
                                            int* symbol_prefix, const char** arch_name) {
  const kam_format_vector* v = kam_resolve_target(name, abfd);
  // Set before the failure return, so an unknown target yields -1 here, while the other outputs
  // are left untouched.
  if (symbol_prefix != nullptr) *symbol_prefix = -1;
  if (v == nullptr) return nullptr;
  if (is_big_endian != nullptr) *is_big_endian = v->data_endian == KAM_ENDIAN_BIG;
  if (symbol_prefix != nullptr) *symbol_prefix = v->symbol_prefix_char;
  if (arch_name != nullptr) *arch_name = _kam_arch_name_for_target(v->name);
  return v;
}

// Accepts configuration triplets as well as vector names. On failure, which includes a null NAME,
// the current default stays in place.
bool kam_choose_default_target(const char* name) {
  if (name != nullptr && kam_default_target != nullptr &&
      strcmp(kam_default_target->name, name) == 0)
    return true;
  const kam_format_vector* v = kam_target_by_name(name);
  if (v == nullptr) return false;
  kam_default_target = v;
  return true;
}

// The caller frees the returned array but not the strings, which belong to the vectors. A null
// entry ends it.
const char** kam_list_target_names() {
  auto** names = static_cast<const char**>(malloc((KAM_TARGET_COUNT + 1) * sizeof(const char*)));
  if (names == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  for (unsigned i = 0; i < KAM_TARGET_COUNT; i++) names[i] = kam_target_list[i]->name;
  names[KAM_TARGET_COUNT] = nullptr;
  return names;
}

// A nonzero answer from PREDICATE stops the walk. Null means that no vector was accepted, and no
// error is set for it.
const kam_format_vector* kam_each_target_until(kam_target_predicate predicate, void* data) {
  for (const kam_format_vector* v : kam_target_list)
    if (predicate(v, data) != 0) return v;
  return nullptr;
}

const char* kam_flavour_name(uint32_t flavour) {
  // Indexed directly by flavour number, so the order must follow the flavour constants: 5 gives
  // "ELF".
  static const char* const names[kam_flavour_count] = {
      "unknown file format", "a.out", "COFF",  "ECOFF", "XCOFF",  "ELF",
      "Tekhex",              "Srec",  "Verilog", "Ihex", "SOM",   "MSDOS",
      "Evax",                "mmo",   "MACH_O", "PEF",  "PEF_XLIB", "SYM",
  };
  if (flavour >= kam_flavour_count) _kam_internal_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__);
  return names[flavour];
}

void _kam_targets_reset_for_tests() { kam_default_target = &powerpc_elf64_fbsd_vec; }
