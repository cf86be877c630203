// The generic ELF targets ("elf64-little", "elf64-big", "elf32-little",
// "elf32-big") and the slot filling every ELF vector shares.
#pragma once

#include "dwarf/elf_lines.h"
#include "objfile/elf/elf_dynamic.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/genlink.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"
#include "objfile/symbol.h"

// Declares the generic ELF hooks and fills a format vector's slots in two layers.
// kam_elf_fill_vector_slots installs the ELF routines; kam_elf_fill_generic_target_slots then
// works on the same vector, switching it to the generic link slots and setting again the ones that
// must be ELF. The second reads the group slots that the first stored, so it has to run after it.
// Both are constexpr, so a vector can be completed in a constant expression.
bool kam_elf64_plain_add_symbols(kam* abfd, kam_link_info* info);
bool kam_elf32_plain_add_symbols(kam* abfd, kam_link_info* info);
void kam_elf64_plain_refuse_relocs(kam* abfd, asection* sec, void* failed);
void kam_elf32_plain_refuse_relocs(kam* abfd, asection* sec, void* failed);
bool kam_elf64_plain_rela_howto(kam* abfd, arelent* reloc, Elf_Internal_Rela* rela);
bool kam_elf64_plain_rel_howto(kam* abfd, arelent* reloc, Elf_Internal_Rela* rela);
bool kam_elf32_plain_rela_howto(kam* abfd, arelent* reloc, Elf_Internal_Rela* rela);
bool kam_elf32_plain_rel_howto(kam* abfd, arelent* reloc, Elf_Internal_Rela* rela);
extern const reloc_howto_type kam_elf64_plain_howto;
extern const reloc_howto_type kam_elf32_plain_howto;

// The symbol, relocation, group and dynamic slots of every ELF vector.
constexpr void kam_elf_fill_vector_slots(kam_format_vector& v) {
  v.drop_caches = _kam_elf_release_cached_info;
  v.release_file = _kam_elf_release_file;
  v.dump_private_file_data = _kam_elf_dump_private_info;
  v.symtab_space_needed = _kam_elf_symtab_bytes;
  v.read_symbols = _kam_elf_gather_symbols;
  v.new_symbol = _kam_elf_new_symbol;
  v.describe_symbol = _kam_elf_print_one_symbol;
  v.symbol_summary = _kam_elf_symbol_info;
  v.symbol_version_text = _kam_elf_symbol_version_text;
  v.is_local_label = _kam_elf_local_label_test;
  v.line_numbers_of = _kam_elf_get_lineno;
  v.locate_source_line = _kam_elf_nearest_line;
  v.locate_source_line_alt = _kam_elf_nearest_line_alt;
  v.locate_symbol_line = _kam_elf_line_of_symbol;
  v.locate_inline_caller = _kam_elf_inliner_info;
  v.reloc_space_needed = _kam_elf_reloc_vector_bytes;
  v.read_relocs = _kam_elf_gather_relocs;
  v.choose_arch_mach = _kam_elf_set_machine;
  v.headers_size = _kam_elf_header_bytes;
  v.write_section_bytes = _kam_elf_put_section_contents;
  v.is_section_group = _kam_elf_section_in_group;
  v.section_group_name = _kam_elf_section_group_name;
  v.dynsym_space_needed = _kam_elf_dynamic_symtab_bytes;
  v.read_dynamic_symbols = _kam_elf_gather_dynamic_symbols;
  v.dynreloc_space_needed = _kam_elf_dynamic_reloc_vector_bytes;
  v.read_dynamic_relocs = _kam_elf_gather_dynamic_relocs;
  // Unlike the slots around them, the compact-symbol pair takes the format-neutral routines.
  v.read_compact_symbols = _kam_generic_read_compact_symbols;
  v.expand_compact_symbol = _kam_generic_expand_compact_symbol;
  v.make_synthetic_symbols = _kam_elf_plt_synthetic_symbols;
  v.match_section_flags = _kam_elf_match_section_flag_names;
  v.collect_unused_sections = _kam_elf_gc_collect;
}

// The slots only the generic ELF vectors have.
constexpr void kam_elf_fill_generic_target_slots(kam_format_vector& v, bool elf64) {
  // The generic link and final link; the ELF group queries stay.
  const auto is_group = v.is_section_group;
  // Both group queries are read out before the generic link slots go in, because they are put back
  // from these copies afterwards.
  const auto group_name = v.section_group_name;
  // Has to come before the assignments below: run later, it could replace the ELF choices they
  // make.
  kam_use_generic_link_slots(&v);
  v.is_section_group = is_group;
  v.section_group_name = group_name;
  // Linked through the ELF link table and the ELF final link.
  v.new_link_table = _kam_elf_new_link_hash_table;
  v.complete_link = kam_elf_final_link;
  // The same two routines kam_elf_fill_vector_slots chose, set again so that they hold whatever
  // the generic link slots put there.
  v.match_section_flags = _kam_elf_match_section_flag_names;
  v.collect_unused_sections = _kam_elf_gc_collect;
  // The 32-bit and 64-bit hooks run the same section walk and the same ELF symbol reader; they
  // differ only in the wording of the refusal message.
  v.add_link_symbols = elf64 ? kam_elf64_plain_add_symbols : kam_elf32_plain_add_symbols;
  // These answer lookups by code or by name. Relocations read from a file get their howto from the
  // backend record's howto_from_rela and howto_from_rel hooks instead.
  v.howto_for_code = _kam_ctor_only_howto_for_code;
  v.howto_for_name = _kam_relocless_howto_for_name;
}
