// The PowerPC32 port's slots of its target vectors and of its ELF backend
// records; the vector and record definitions call these fills.
#pragma once

#include "objfile/elf/elf_backend.h"
#include "objfile/kam.h"
#include "objfile/ppc32/ppc_elf_apuinfo.h"
#include "objfile/ppc32/ppc_elf_dynamic.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_linkage.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_relocate.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/ppc32/ppc_elf_tramp.h"
#include "objfile/ppc32/ppc_elf_vxworks.h"


constexpr void ppc_elf_fill_vector_slots(kam_format_vector& v, bool vxworks) {
  v.begin_format[kam_kind_object] = ppc_elf_new_object_data;
  v.combine_private_file_data = ppc_elf_merge_object_flags;
  v.assign_private_flags = ppc_elf_set_object_flags;
  v.howto_for_code = ppc_elf_howto_by_code;
  v.howto_for_name = ppc_elf_howto_by_name;
  v.new_link_table = vxworks ? ppc_elf_vxworks_make_link_table : ppc_elf_make_link_table;
  v.relax_one_section = ppc_elf_add_branch_trampolines;
  if (!vxworks) v.make_synthetic_symbols = ppc_elf_make_synthetic_symbols;
}

constexpr void ppc_elf_fill_backend(elf_backend_data& b, bool vxworks) {
  b.howto_from_rela = ppc_elf_howto_for_rela;
  b.howto_from_rel = nullptr;
  b.object_check = ppc_elf_object_check;
  // Headers of types the ELF layer does not know come to the first hook;
  // every section made from a header passes the second.
  b.take_section_header = ppc_elf_adopt_section_header;
  b.section_flags_fixup = ppc_elf_section_flags_from_header;
  // The VxWorks record has its own special sections and symbol hook.
  if (!vxworks) {
    b.find_special_section = ppc_elf_special_section_lookup;
    b.on_symbol_added = ppc_elf_check_added_symbol;
  } else {
    b.find_special_section = ppc_elf_vxworks_special_section_lookup;
    b.on_symbol_added = ppc_elf_vxworks_check_added_symbol;
    b.on_symbol_output = vxworks_elf_hide_gott_symbol;
    b.copy_relocs_out = vxworks_elf_emit_relocs;
  }
  b.adjust_output_header = ppc_elf_section_header_fixup;
  b.gc_reloc_target = ppc_elf_gc_follow_reloc;
  b.read_prstatus_note = ppc_elf_parse_prstatus;
  b.read_psinfo_note = ppc_elf_parse_psinfo;
  b.put_core_note = ppc_elf_write_core_record;
  b.classify_reloc = ppc_elf_classify_dyn_reloc;
  b.discarded_reference_action = ppc_elf_discarded_section_policy;
  b.plt_entry_address = ppc_elf_plt_sym_value;
  b.apply_relocs = ppc_elf_relocate_section;
  b.scan_relocs = ppc_elf_scan_relocs;
  b.merge_indirect_symbol = ppc_elf_merge_indirect_symbol;
  b.make_dynamic_sections = ppc_elf_make_dynamic_sections;
  b.settle_dynamic_symbol = ppc_elf_settle_dynamic_symbol;
  b.size_sections_late = ppc_elf_late_size_sections;
  b.complete_dynamic_symbol = ppc_elf_finish_dynamic_symbol;
  b.complete_dynamic_sections = ppc_elf_finish_dynamic_sections;
  b.emit_local_target_symbols = ppc_elf_write_linkage_sections;
  b.symbol_hashed = ppc_elf_export_to_hash;
  // APUinfo notes, VLE segments and the small-data program headers.
  b.before_writing = ppc_elf_gather_apuinfo;
  b.after_writing = vxworks ? ppc_elf_vxworks_finish_object_write : ppc_elf_finish_object_write;
  b.write_special_section = ppc_elf_skip_apuinfo_write;
  b.count_extra_segments = ppc_elf_count_extra_segments;
  b.edit_segment_map = ppc_elf_split_vle_segments;
  b.section_flag_by_name = ppc_elf_section_flag_by_name;
}
