// The records through which the linker front end and the object-file
// library meet during a link: the link settings and state (one instance per
// link, filled by the front end, read by every backend) and the table of
// callbacks by which the library reports to the front end.  Data only; the
// front end fills them.
//
// Some library code knows these fields by other words: the output kind and
// the strip and discard modes are `output_kind`, `strip` and `discard`; the
// link table is `hash`; the kept, noticed and wrapped name tables are
// `keep_hash`, `notice_hash` and `wrap_hash`; the output file is `output`;
// the first input is `inputs`; garbage collection is `gc_sections`; "notice
// everything" is `notice_all`.
#pragma once

#include "objfile/kam.h"

struct kam_link_info;
struct elf_string_pool;
struct symbol_version_node;
struct kam_dynamic_list;
struct Elf_Internal_Sym;

enum kam_link_output_kind : unsigned {
  kam_output_exec = 0,
  kam_output_pie = 1,
  kam_output_relocatable = 2,
  kam_output_shared = 3,
};

enum kam_link_strip : unsigned {
  kam_strip_none = 0,
  kam_strip_debugger = 1,
  kam_strip_some = 2,
  kam_strip_all = 3,
};

enum kam_link_discard : unsigned {
  kam_discard_sec_merge = 0,
  kam_discard_none = 1,
  kam_discard_l = 2,
  kam_discard_all = 3,
};

// Policy for undefined symbols (`unresolved_in_objects`,
// `unresolved_in_shared_libs`).
enum kam_unresolved_policy : unsigned {
  kam_unresolved_unset = 0,
  kam_unresolved_ignore = 1,
  kam_unresolved_report = 2,
};

// The state of a link symbol as the common-clash callback receives it.
enum : int {
  kam_clash_defined = 3,
  kam_clash_common = 5,
  kam_clash_alias = 6,
};

// --- Callbacks -----------------------------------------------------------------

namespace kam_link_slot {
using on_archive_member = bool (*)(kam_link_info* info, kam* member, const char* name,
                                   kam** replacement);
using on_duplicate_definition = void (*)(kam_link_info* info, kam_link_hash_entry* h,
                                         kam* file, asection* sec, kam_vma value);
using on_common_clash = void (*)(kam_link_info* info, kam_link_hash_entry* h, kam* file,
                                 int new_state, kam_vma size);
using on_set_element = void (*)(kam_link_info* info, kam_link_hash_entry* h,
                                kam_reloc_code code, kam* file, asection* sec, kam_vma value);
using on_ctor_dtor = void (*)(kam_link_info* info, bool constructor, const char* name,
                              kam* file, asection* sec, kam_vma value);
using on_warning = void (*)(kam_link_info* info, const char* text, const char* symbol,
                            kam* file, asection* sec, kam_vma address);
using on_undefined = void (*)(kam_link_info* info, const char* name, kam* file,
                              asection* sec, kam_vma address, bool is_error);
using on_reloc_overflow = void (*)(kam_link_info* info, kam_link_hash_entry* h,
                                   const char* name, const char* reloc_name, kam_vma addend,
                                   kam* file, asection* sec, kam_vma address);
using on_dangerous_reloc = void (*)(kam_link_info* info, const char* message, kam* file,
                                    asection* sec, kam_vma address);
using on_orphan_reloc = void (*)(kam_link_info* info, const char* name, kam* file,
                                 asection* sec, kam_vma address);
using on_notice = bool (*)(kam_link_info* info, kam_link_hash_entry* h,
                           kam_link_hash_entry* alias_target, kam* file, asection* sec,
                           kam_vma value, flagword flags);
using print_message = void (*)(const char* format, ...);
using segment_split_needed = bool (*)(kam_link_info* info, kam* output, asection* current,
                                      asection* previous, bool new_segment);
using on_ctf_strtab = void (*)(elf_string_pool* strtab);
using on_symtab_symbol = void (*)(uint64_t index, Elf_Internal_Sym* sym);
using on_ctf_dynsym = int (*)(uint64_t index, Elf_Internal_Sym* sym);
using ctf_emit_late = void (*)();
}  // namespace kam_link_slot

struct kam_link_callback_table {
  kam_link_slot::on_archive_member on_archive_member;
  kam_link_slot::on_duplicate_definition on_duplicate_definition;
  kam_link_slot::on_common_clash on_common_clash;
  kam_link_slot::on_set_element on_set_element;
  kam_link_slot::on_ctor_dtor on_ctor_dtor;
  kam_link_slot::on_warning on_warning;
  kam_link_slot::on_undefined on_undefined;
  kam_link_slot::on_reloc_overflow on_reloc_overflow;
  kam_link_slot::on_dangerous_reloc on_dangerous_reloc;
  kam_link_slot::on_orphan_reloc on_orphan_reloc;
  kam_link_slot::on_notice on_notice;
  kam_link_slot::print_message print_error;
  kam_link_slot::print_message print_info;
  kam_link_slot::print_message print_map;
  kam_link_slot::segment_split_needed segment_split_needed;
  kam_link_slot::on_ctf_strtab on_ctf_strtab;
  kam_link_slot::on_symtab_symbol on_symtab_symbol;
  kam_link_slot::on_ctf_dynsym on_ctf_dynsym;
  kam_link_slot::ctf_emit_late ctf_emit_late;
};

// --- Link settings and state -------------------------------------------------------

struct kam_link_info {
  // First word of flags, from the lowest bit up.
  uint64_t output_kind : 2;  // kam_link_output_kind
  // Set when a shared library's symbols are first taken in: until then no
  // symbol is defined in a dynamic object's section.  (Beside output_kind:
  // "a fixed-address executable without shared inputs" is one test.)
  uint64_t has_shared_inputs : 1;
  uint64_t symbolic : 1;
  uint64_t export_dynamic : 1;
  uint64_t create_default_symver : 1;
  uint64_t gc_sections : 1;
  uint64_t gc_keep_exported : 1;
  uint64_t notice_all : 1;
  uint64_t plugin_active : 1;
  uint64_t plugin_symbols_read : 1;
  uint64_t strip_discarded : 1;
  uint64_t dynamic_data : 1;
  uint64_t resolve_section_groups : 1;
  uint64_t big_endian : 1;
  uint64_t strip : 2;                      // kam_link_strip
  uint64_t discard : 2;                    // kam_link_discard
  uint64_t elf_stt_common : 2;
  uint64_t unresolved_in_objects : 2;      // kam_unresolved_policy
  uint64_t unresolved_in_shared_libs : 2;  // kam_unresolved_policy
  uint64_t warn_unresolved : 1;
  uint64_t keep_memory : 1;
  uint64_t emit_relocs : 1;
  uint64_t relro : 1;
  uint64_t pack_relative_relocs : 1;
  uint64_t separate_code : 1;
  uint64_t one_rosegment : 1;
  uint64_t memory_seal : 1;
  uint64_t eh_frame_hdr_kind : 2;
  uint64_t textrel_check : 2;
  uint64_t emit_hash : 1;
  uint64_t emit_gnu_hash : 1;
  uint64_t reduce_memory : 1;
  uint64_t traditional_format : 1;
  uint64_t combreloc : 1;
  uint64_t default_imported_symver : 1;
  uint64_t new_dtags : 1;
  uint64_t no_generated_unwind_info : 1;
  uint64_t task_link : 1;
  uint64_t allow_multiple_definition : 1;
  uint64_t prohibit_multiple_abs_definition : 1;
  uint64_t multiple_definition_is_warning : 1;
  uint64_t allow_undefined_version : 1;
  uint64_t dynamic : 1;
  uint64_t execstack : 1;
  uint64_t noexecstack : 1;
  uint64_t warn_execstack : 2;
  uint64_t error_execstack : 1;
  uint64_t no_warn_rwx_segments : 1;
  uint64_t rwx_warning_set : 1;
  uint64_t error_rwx_segments : 1;
  uint64_t missing_note_execstack : 1;
  uint64_t optimize : 1;
  uint64_t print_gc_sections : 1;

  // Second word of flags.
  uint32_t warn_alternate_em : 1;
  uint32_t sizeof_headers_used : 1;
  uint32_t check_relocs_after_open : 1;
  uint32_t no_interpreter : 1;
  uint32_t inhibit_common_definition : 1;
  uint32_t has_map_file : 1;
  uint32_t non_contiguous_regions : 1;
  uint32_t non_contiguous_regions_warnings : 1;
  uint32_t unique_symbol : 1;
  uint32_t maxpagesize_is_set : 1;
  uint32_t commonpagesize_is_set : 1;
  // Set by the front end when an output section named .eh_frame takes an
  // input from a file that made no section of an .eh_frame name (a script's
  // `.eh_frame : { *(.foo) }`); while clear, the frame editor reads only
  // the inputs of such files (and the linker's own).
  uint32_t eh_frame_takes_other_names : 1;

  char wrap_char;
  char path_separator;
  int64_t stack_size;
  int relax_setting;
  const kam_link_callback_table* callbacks;
  kam_link_symbol_table* hash;
  kam_hash_table* keep_hash;
  kam_hash_table* notice_hash;
  kam_hash_table* wrap_hash;
  kam_hash_table* ignore_hash;
  kam* output;
  kam* implib_output;
  kam* inputs;
  kam** inputs_tail;
  asection* object_symbols_section;
  void* gc_roots;
  const char* init_function;
  const char* fini_function;
  int relax_pass;
  int relax_trip;
  int dynamic_undefined_weak;
  int auto_import;
  int spare_dynamic_tags;
  int no_copy_relocs;
  uint64_t dt_flags;
  uint64_t dt_flags_1;
  uint64_t dt_gnu_flags_1;
  int start_stop_gc;
  int start_stop_visibility;
  uint64_t max_page_size;
  uint64_t common_page_size;
  uint64_t relro_start;
  uint64_t relro_end;
  kam_dynamic_list* dynamic_list;
  symbol_version_node* version_info;
  uint64_t max_cache_size;
  // Read only by the binding queries of ELF linking.
  int protected_data_external;
  // Indirect access to external data: -1 undecided (an input's
  // GNU_PROPERTY_1_NEEDED note decides), 0 off, above 0 on (no copy
  // relocations; protected symbols bind locally).
  int indirect_external_access;
  // Program-property settings: -1 at start; when 0 a copy relocation
  // against protected data draws a warning.
  int protected_copy_mode;
  // Where the output's GNU_PROPERTY_1_NEEDED value word lies, once the
  // property note is written.
  kam_byte* property_needed_1_word;
  // Bytes of input relocations the ELF linker keeps cached.
  uint64_t cache_size;
  // The keep-memory rule's running sum: the memory of the inputs before
  // `keep_memory_last`, which is where the last count stopped.
  uint64_t keep_memory_sum;
  kam* keep_memory_last;
};

static_assert(std::is_trivially_destructible_v<kam_link_info>);

// The output-kind predicates.
inline bool kam_link_relocatable(const kam_link_info* info) {
  return info->output_kind == kam_output_relocatable;
}
inline bool kam_link_pic(const kam_link_info* info) { return (info->output_kind & 1) != 0; }
inline bool kam_link_dll(const kam_link_info* info) {
  return info->output_kind == kam_output_shared;
}
inline bool kam_link_executable(const kam_link_info* info) { return info->output_kind < 2; }
