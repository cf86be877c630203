// The PowerPC64 port's slots of its target vectors and of its ELF backend
// records; the vector and record definitions call these fills.
#pragma once

#include "objfile/elf/elf_backend.h"
#include "objfile/kam.h"
#include "objfile/ppc64/ppc64_core.h"
#include "objfile/ppc64/ppc64_dynamic.h"
#include "objfile/ppc64/ppc64_indirect.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_relocate.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_symbol_hooks.h"

// Assigns just the slots this port implements and leaves the others as the caller set them, so
// defaults must be in place before the call and later assignments win. Being constexpr, it can run
// while a constant vector is being built.
constexpr void ppc64_elf_fill_vector_slots(kam_format_vector& v) {
  // Only the entry for object files is replaced; begin_format for the other kinds keeps its value.
  v.begin_format[kam_kind_object] = ppc64_elf_new_object_data;
  v.drop_caches = ppc64_elf_release_cached_data;
  v.on_section_created = ppc64_elf_section_data_init;
  v.combine_private_file_data = ppc64_elf_merge_object_flags;
  v.dump_private_file_data = ppc64_elf_print_object_flags;
  v.howto_for_code = ppc64_elf_howto_by_code;
  v.howto_for_name = ppc64_elf_howto_by_name;
  v.new_link_table = ppc64_elf_make_link_table;
  v.symbols_only_input = ppc64_elf_symbols_only_input;
  v.make_synthetic_symbols = ppc64_elf_make_synthetic_symbols;
  v.collect_unused_sections = ppc64_elf_collect_garbage;
}

// Works like the vector fill above: a slot not named here keeps the value it had in B.
constexpr void ppc64_elf_fill_backend(elf_backend_data& b) {
  b.howto_from_rela = ppc64_elf_howto_for_rela;
  b.object_check = ppc64_elf_object_check;
  b.find_archive_member_symbol = ppc64_elf_find_archive_symbol;
  b.section_flags_fixup = ppc64_elf_small_data_flags;
  // Packs the two characters with the first in the low byte: '.' is 0x2e and 's' shifted is
  // 0x7300, together 0x732e. Names such as ".sdata" and ".sbss" begin with this pair.
  b.section_flags_fixup_prefix = '.' | ('s' << 8);
  // The two readers and the writer share one set of field offsets in ppc64_core.cpp, so a layout
  // change has to reach all three.
  b.read_prstatus_note = ppc64_elf_parse_prstatus;
  b.read_psinfo_note = ppc64_elf_parse_psinfo;
  b.put_core_note = ppc64_elf_write_core_record;
  b.apply_relocs = ppc64_elf_relocate_section;
  b.merge_visibility = ppc64_elf_merge_st_other;
  // (For a regular input's symbol the hook does only what this flag says.)
  b.flags |= ELF_BE_DEFINITION_SETS_ST_OTHER;
  b.check_added_symbols = ppc64_elf_pre_scan_object;
  b.scan_relocs = ppc64_elf_scan_relocs;
  // These slots build on each other: the sections made first are given sizes, and the finishing
  // hooks then fill them. A relocation counted while sizing must be the one written later, since
  // ppc64_dynamic.cpp refuses records beyond the reserved size.
  b.make_dynamic_sections = ppc64_elf_make_dynamic_sections;
  b.size_sections_early = ppc64_elf_presize_sections;
  b.settle_dynamic_symbol = ppc64_elf_settle_dynamic_symbol;
  b.size_sections_late = ppc64_elf_late_size_sections;
  b.complete_dynamic_symbol = ppc64_elf_finish_dynamic_symbol;
  b.complete_dynamic_sections = ppc64_elf_finish_dynamic_sections;
  b.classify_reloc = ppc64_elf_classify_dyn_reloc;
  b.on_symbol_added = ppc64_elf_check_added_symbol;
  b.symbol_hook_types = ppc64_elf_added_symbol_types;
  b.on_symbol_output = ppc64_elf_adjust_output_symbol;
  b.make_symbol_local = ppc64_elf_localize_symbol;
  b.gc_roots = ppc64_elf_keep_gc_roots;
  b.gc_mark_dynamic_refs = ppc64_elf_gc_mark_exported;
  b.gc_reloc_target = ppc64_elf_gc_follow_reloc;
  b.gc_section_reloc_target = ppc64_elf_gc_section_follow_reloc;
  b.merge_indirect_symbol = ppc64_elf_merge_indirect_symbol;
  b.discarded_reference_action = ppc64_elf_discarded_section_policy;
  b.symbol_hashed = ppc64_elf_export_to_hash;
  b.symbol_as_function = ppc64_elf_function_extent;
  b.symbol_merge_check = ppc64_elf_merge_defined_symbol;
  b.as_needed_notice = ppc64_elf_note_needed_library;
}
