// The two PowerPC64 emulations, elf64ppc_fbsd and elf64ppc: their state,
// the parameter record they hand to the PowerPC64 backend, their options
// and -z keywords, help text, version-pattern twins and script choice.
#pragma once

#include <cstdio>

#include "linker/emulation.h"
#include "objfile/ppc64/ppc64_emulation.h"

struct symbol_version_pattern;
struct lang_input_statement_type;
struct lang_statement_list_type;

// What one PowerPC64 emulation keeps between its hooks.
struct ppc64_emul_state {
  ppc64_link_options params;
  // The input statement of the "linker stubs" object; NULL until the
  // output exists (every PowerPC64 step is skipped while it is NULL).
  lang_input_statement_type* stub_statement;
  // Switches of the emulation itself (0 at start, 1 by their options).
  int skip_tls_optimize;
  int skip_opd_edit;
  int skip_toc_edit;
  int skip_toc_sort;
  int skip_inline_plt;
  int no_dot_patterns;
  const char* toc_output_name;  // ".got", ".toc" after the relro adjustment
  int relayout_state;
  // Set when sizing the stubs failed: they are then not built.
  int stubs_unsized;
  char* audit_list;     // --audit paths, joined by the run-path separator
  char* depaudit_list;  // -P and --depaudit paths
};

extern ppc64_emul_state elf64ppc_fbsd_state;
extern ppc64_emul_state elf64ppc_state;

// Long-option codes of the PowerPC64 emulations.  They lie above every
// code of the generic table.
enum ppc64_option_code : int {
  OPTION_PPC64_FIRST = 400,
  OPTION_PPC64_AUDIT = OPTION_PPC64_FIRST,
  OPTION_PPC64_BGROUP,
  OPTION_PPC64_BUILD_ID,
  OPTION_PPC64_PACKAGE_METADATA,
  OPTION_PPC64_COMPRESS_DEBUG,
  OPTION_PPC64_ROSEGMENT,
  OPTION_PPC64_NO_ROSEGMENT,
  OPTION_PPC64_DEPAUDIT,
  OPTION_PPC64_DISABLE_NEW_DTAGS,
  OPTION_PPC64_ENABLE_NEW_DTAGS,
  OPTION_PPC64_EH_FRAME_HDR,
  OPTION_PPC64_NO_EH_FRAME_HDR,
  OPTION_PPC64_EXCLUDE_LIBS,
  OPTION_PPC64_HASH_STYLE,
  OPTION_PPC64_VK_GENERATED_UNWIND_INFO,
  OPTION_PPC64_NO_VK_GENERATED_UNWIND_INFO,
  OPTION_PPC64_STUB_GROUP_SIZE,
  OPTION_PPC64_PLT_STATIC_CHAIN,
  OPTION_PPC64_NO_PLT_STATIC_CHAIN,
  OPTION_PPC64_PLT_THREAD_SAFE,
  OPTION_PPC64_NO_PLT_THREAD_SAFE,
  OPTION_PPC64_PLT_ALIGN,
  OPTION_PPC64_NO_PLT_ALIGN,
  OPTION_PPC64_PLT_LOCALENTRY,
  OPTION_PPC64_NO_PLT_LOCALENTRY,
  OPTION_PPC64_POWER10_STUBS,
  OPTION_PPC64_NO_PCREL_OPT,
  OPTION_PPC64_NO_POWER10_STUBS,
  OPTION_PPC64_STUBSYMS,
  OPTION_PPC64_NO_STUBSYMS,
  OPTION_PPC64_DOTSYMS,
  OPTION_PPC64_NO_DOTSYMS,
  OPTION_PPC64_SAVRES,
  OPTION_PPC64_NO_SAVRES,
  OPTION_PPC64_NO_TLS_OPT,
  OPTION_PPC64_TLS_GET_ADDR_OPT,
  OPTION_PPC64_NO_TLS_GET_ADDR_OPT,
  OPTION_PPC64_TLS_GET_ADDR_REGSAVE,
  OPTION_PPC64_NO_TLS_GET_ADDR_REGSAVE,
  OPTION_PPC64_NO_OPD_OPT,
  OPTION_PPC64_NO_INLINE_OPT,
  OPTION_PPC64_NO_TOC_OPT,
  OPTION_PPC64_NO_MULTI_TOC,
  OPTION_PPC64_NO_TOC_SORT,
  OPTION_PPC64_NON_OVERLAPPING_OPD,
  OPTION_PPC64_END,
};

// The 45 long options and the terminating entry.
constexpr int ppc64_long_option_count = 46;

// The build-id style and the package-metadata text the options leave for
// the note writers (NULL: none).
extern char* vkelf_build_id_style;
extern char* vkelf_package_metadata;

// Hooks of elf64ppc_fbsd; the elf64ppc twins behave alike on their own
// state.
void elf64ppc_fbsd_parse_begin();
void elf64ppc_parse_begin();
void elf64ppc_fbsd_extend_options(int short_len, char** shortopts, int long_count,
                                  struct option** longopts, int really_long_count,
                                  struct option** really_longopts);
bool elf64ppc_fbsd_take_option(int code);
bool elf64ppc_take_option(int code);
void elf64ppc_fbsd_describe_options(FILE* stream);
void elf64ppc_describe_options(FILE* stream);
symbol_version_pattern* elf64ppc_fbsd_version_pattern(symbol_version_pattern* entry);
symbol_version_pattern* elf64ppc_version_pattern(symbol_version_pattern* entry);
const char* elf64ppc_fbsd_builtin_script(int* is_file);
void elf64ppc_fbsd_make_output_statements();
void elf64ppc_make_output_statements();
void elf64ppc_fbsd_inputs_opened();
void elf64ppc_inputs_opened();
void elf64ppc_fbsd_pre_layout();
void elf64ppc_pre_layout();
void elf64ppc_fbsd_link_finish();
void elf64ppc_link_finish();
// After layout: stub groups and sizing (with new layouts as needed), then
// the segments and the TOC base.
void elf64ppc_fbsd_layout_done();
void elf64ppc_layout_done();
// The backend's callback between stub sizing passes: lays everything out
// again and recomputes the TOC base.
// Before layout: .opd editing, the inline PLT scan and the TLS and ABI
// settings, around the generic sizing.
void elf64ppc_fbsd_pre_layout();
void elf64ppc_pre_layout();
void elf64ppc_fbsd_relayout();
void elf64ppc_relayout();
const char* elf64ppc_builtin_script(int* is_file);

// Orders the input sections of LIST (and, separately, of the wild and
// group statements in it): sections of objects with .init or .fini code
// first, then those of objects using small-TOC relocations, then the
// rest, each group in its former order; sections of the stub object and
// other statements stay where they are.
void elf64ppc_fbsd_sort_toc_inputs(lang_statement_list_type* list);
// The backend's callback from dynamic sizing: TOC input sort of the TOC
// output section unless --no-toc-sort.
void elf64ppc_fbsd_edit_tls_toc();
void elf64ppc_edit_tls_toc();

// The backend's callback for a new stub section NAME in the stub object,
// placed in front of LINK_SECTION in its output section; NULL (with the
// error reported) on failure.
asection* elf64ppc_fbsd_new_stub_section(const char* name, asection* link_section);
asection* elf64ppc_new_stub_section(const char* name, asection* link_section);

// Tests only: both emulations' state back to its start.
void ppc64_emul_reset_for_tests();
