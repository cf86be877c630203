// The default linker scripts of the PowerPC emulations: one generator that
// composes every variant from the emulation's parameters, the variant
// names and their conditions, and the choice of a variant for the current
// link settings.
#pragma once

#include <cstddef>
#include <string>

// What differs between the emulations that share these scripts.
struct ppc_script_params {
  const char* format_default;  // the three OUTPUT_FORMAT names
  const char* format_big;
  const char* format_little;
  const char* arch;                // OUTPUT_ARCH
  const char* const* search_dirs;  // SEARCH_DIR entries, in order
  size_t search_dir_count;
  const char* text_start;  // start of the text segment of an executable
  // The 64-bit layout: .opd, .toc, .toc1, .tocbss, .branch_lt, .sfpr and
  // .glink, .got aligned to 256 and the .branch_lt placement before it.
  // The 32-bit layout has .got2, .got1 and .fixup instead and a small .got.
  bool elf64;
};

// The parameters of elf64ppc_fbsd and elf64ppc.
extern const ppc_script_params ppc64_fbsd_script_params;
extern const ppc_script_params ppc64_script_params;
// The parameters of elf32ppc_fbsd and elf32ppc.
extern const ppc_script_params ppc32_fbsd_script_params;
extern const ppc_script_params ppc32_script_params;

// A variant as its file-name suffix describes it: "xu" (-Ur), "xr" (-r),
// "xbn" (-N), "xn" (-n), else "x", then "d" (PIE) or "s" (shared), then
// "w" (combreloc, relro and now) or "c" (combreloc), then "e" (separate
// code), then "r" (--rosegment, with separate code only).
struct ppc_script_variant {
  enum kind_type { executable, pie, shared, relocatable, constructors, omagic, nmagic };
  kind_type kind;
  bool combreloc;
  bool relro_now;
  bool separate;
  bool rosegment;
};

// The 31 suffixes in the order of their names; every one is a valid
// variant.  NULL-terminated.
extern const char* const ppc_script_suffixes[];

// Reads SUFFIX; false when it names no variant.
bool ppc_script_variant_of(const char* suffix, ppc_script_variant* out);

// The text of one variant.
std::string ppc_script_compose(const ppc_script_params& params, const ppc_script_variant& v);

// The suffix for the current link settings (-r, -Ur, -N, -n, output kind,
// -z combreloc/relro/now/separate-code, --rosegment).  FILE_NAMES selects
// the table of the emulation that reads script files; the other one never
// picks "xwer" and ignores relro when separate code and now are asked.
const char* ppc_script_choose_suffix(bool file_names);

// The compiled-in text of SUFFIX for PARAMS, composed once and kept for
// the run (one cache per parameter record).
const char* ppc_script_builtin_text(const ppc_script_params& params, const char* suffix);
