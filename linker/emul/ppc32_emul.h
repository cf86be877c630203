// The two PowerPC32 emulations, elf32ppc_fbsd and elf32ppc: their state,
// the parameter record they hand to the PowerPC32 backend, their options
// and -z keywords, help text and the hooks that call the backend at the
// fixed points of the link.
#pragma once

#include <cstdio>

#include "linker/emulation.h"
#include "objfile/ppc32/ppc_elf_emulation.h"

// What one PowerPC32 emulation keeps between its hooks.
struct ppc32_emul_state {
  ppc32_link_options params;
  int no_inline_optimize;
  int sdata_got;
  int no_tls_optimize;
  char* audit_list;     // --audit paths, joined by the run-path separator
  char* depaudit_list;  // -P and --depaudit paths
};

extern ppc32_emul_state elf32ppc_fbsd_state;
extern ppc32_emul_state elf32ppc_state;

// Long-option codes of the PowerPC32 emulations, above every code of the
// generic table and of the PowerPC64 emulations.
enum ppc32_option_code : int {
  OPTION_PPC32_FIRST = 500,
  OPTION_PPC32_AUDIT = OPTION_PPC32_FIRST,
  OPTION_PPC32_BGROUP,
  OPTION_PPC32_BUILD_ID,
  OPTION_PPC32_PACKAGE_METADATA,
  OPTION_PPC32_COMPRESS_DEBUG,
  OPTION_PPC32_ROSEGMENT,
  OPTION_PPC32_NO_ROSEGMENT,
  OPTION_PPC32_DEPAUDIT,
  OPTION_PPC32_DISABLE_NEW_DTAGS,
  OPTION_PPC32_ENABLE_NEW_DTAGS,
  OPTION_PPC32_EH_FRAME_HDR,
  OPTION_PPC32_NO_EH_FRAME_HDR,
  OPTION_PPC32_EXCLUDE_LIBS,
  OPTION_PPC32_HASH_STYLE,
  OPTION_PPC32_VK_GENERATED_UNWIND_INFO,
  OPTION_PPC32_NO_VK_GENERATED_UNWIND_INFO,
  OPTION_PPC32_STUBSYMS,
  OPTION_PPC32_NO_STUBSYMS,
  OPTION_PPC32_NO_TLS_OPT,
  OPTION_PPC32_NO_TLS_GET_ADDR_OPT,
  OPTION_PPC32_SECURE_PLT,
  OPTION_PPC32_BSS_PLT,
  OPTION_PPC32_PLT_ALIGN,
  OPTION_PPC32_NO_PLT_ALIGN,
  OPTION_PPC32_NO_INLINE_OPT,
  OPTION_PPC32_SDATA_GOT,
  OPTION_PPC32_PPC476_WORKAROUND,
  OPTION_PPC32_NO_PPC476_WORKAROUND,
  OPTION_PPC32_NO_PIC_FIXUP,
  OPTION_PPC32_VLE_RELOC_FIXUP,
  OPTION_PPC32_END,
};

// The 30 long options and the terminating entry.
constexpr int ppc32_long_option_count = 31;

// Hooks of elf32ppc_fbsd and their elf32ppc twins.
void elf32ppc_fbsd_parse_begin();
void elf32ppc_parse_begin();
void elf32ppc_fbsd_extend_options(int short_len, char** shortopts, int long_count,
                                  struct option** longopts, int really_long_count,
                                  struct option** really_longopts);
bool elf32ppc_fbsd_take_option(int code);
bool elf32ppc_take_option(int code);
void elf32ppc_fbsd_describe_options(FILE* stream);
void elf32ppc_fbsd_inputs_opened();
void elf32ppc_fbsd_relocs_checked();
void elf32ppc_relocs_checked();
void elf32ppc_fbsd_pre_layout();
void elf32ppc_pre_layout();
void elf32ppc_fbsd_layout_done();
void elf32ppc_layout_done();
void elf32ppc_fbsd_link_finish();
void elf32ppc_link_finish();
void elf32ppc_fbsd_make_output_statements();
void elf32ppc_make_output_statements();
const char* elf32ppc_fbsd_builtin_script(int* is_file);
const char* elf32ppc_builtin_script(int* is_file);

// Tests only: both emulations' state back to its start.
void ppc32_emul_reset_for_tests();
