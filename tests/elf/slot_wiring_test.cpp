// The slot tables of the ELF vectors and of the ELF backend records, entry
// by entry: each slot holds the routine the table names (compared by
// pointer).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objfile/archive.h"
#include "objfile/archive_write.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_copy.h"
#include "objfile/elf/elf_dynamic.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/targets/elf_generic_targets.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_core.h"
#include "objfile/elf/elf_properties.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/ppc64/ppc64_backend.h"
#include "objfile/ppc32/ppc_elf_backend.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

// Turns a function pointer of whatever signature into a plain address, so that slots of different
// types fit one row type. A null slot gives a null address. A literal nullptr cannot go through
// this cast, which is why rows for empty slots give it directly as the expected value.
template <typename F>
const void* fp(F f) {
  return reinterpret_cast<const void*>(f);
}

// One comparison: the slot's name for the message, the address found in the table and the address
// it should hold. With both addresses untyped, a single vector can list slots of many signatures.
struct row {
  std::string slot;
  const void* actual;
  const void* expected;
};

// Calls FN with zero arguments of its own types and says whether it
// refused (KAM_E_BAD_OPERATION set).
template <typename R, typename... A>
bool refuses(R (*fn)(A...)) {
  // An empty slot counts as not refusing, so the caller's expectation fails with a message where a
  // call through null would crash.
  if (fn == nullptr) return false;
  // The error is cleared first, so that one left by an earlier call cannot pass for a refusal.
  kam_set_error(KAM_E_OK);
  // Each argument is value-initialized, so pointers are null and numbers zero. This suits only
  // routines that refuse before using their arguments. The return value is dropped, as the error
  // code alone decides.
  fn(A{}...);
  return kam_current_error() == KAM_E_BAD_OPERATION;
}

// Uses EXPECT and not ASSERT, so one run reports each wrong slot of a table together with the
// vector or record that owns it.
void check(const std::string& owner, const std::vector<row>& rows) {
  for (const row& r : rows)
    EXPECT_EQ(r.actual, r.expected) << owner << ": slot " << r.slot;
}

// Both byte orders, both ELF classes and the operating system variants. The tests tell the last
// four, the generic ones, by address and the PowerPC ones by the start of their names, so a vector
// added here is sorted by those same rules.
const kam_format_vector* const kElfVectors[] = {
    &powerpc_elf64_fbsd_vec, &powerpc_elf64_le_fbsd_vec, &powerpc_elf64_vec,
    &powerpc_elf64_le_vec,   &powerpc_elf32_vec,         &powerpc_elf32_le_vec,
    &powerpc_elf32_fbsd_vec, &powerpc_elf32_vxworks_vec, &elf64_big_vec,
    &elf64_little_vec,       &elf32_big_vec,             &elf32_little_vec,
};

// For slots with one expected routine whatever the table: the slot's name is written once and
// serves both as the text in the message and as the member to read. Slots whose routine depends on
// the target spell out row{...} with a condition instead.
#define ROW(v, slot, fn) row{#slot, fp((v).slot), fp(fn)}

// Slots every ELF vector fills the same way.
TEST(SlotWiring, EveryElfVector) {
  for (const kam_format_vector* vp : kElfVectors) {
    const kam_format_vector& v = *vp;
    // The first five characters of the name give the ELF class; a name that does not start with
    // elf64 is taken as 32-bit, which decides between the kam_elf64_ and kam_elf32_ routines
    // below.
    const bool elf64 = std::string(v.name).compare(0, 5, "elf64") == 0;
    // Thirteen is the length of "elf64-powerpc". Only the start is compared, so names with
    // something after it count as well.
    const bool ppc64 = std::string(v.name).compare(0, 13, "elf64-powerpc") == 0;
    // The generic vectors are matched by address, not by name. They differ from the PowerPC ones
    // below in three link slots: scanning relocations, dropping duplicate sections and hiding
    // symbols.
    const bool generic = vp == &elf64_big_vec || vp == &elf64_little_vec ||
                         vp == &elf32_big_vec || vp == &elf32_little_vec;
    // The same prefix rule for 32 bits. It takes in elf32-powerpc-vxworks too, which then has to
    // be excepted by its full name where its routine differs, in make_synthetic_symbols.
    const bool ppc32 = std::string(v.name).compare(0, 13, "elf32-powerpc") == 0;
    // Where the candidates share a signature the condition sits inside fp(); where they may not,
    // each branch has its own fp(), since both sides of a conditional need a common type. A target
    // that gets its own routine for a slot listed with ROW needs that row turned into a
    // conditional one. A slot that is in no row is not checked at all.
    check(v.name, {
        row{"probe_format[object]", fp(v.probe_format[kam_kind_object]),
            fp(elf64 ? kam_elf64_recognize_object : kam_elf32_recognize_object)},
        row{"probe_format[archive]", fp(v.probe_format[kam_kind_archive]),
            fp(_kam_generic_archive_probe)},
        row{"begin_format[object]", fp(v.begin_format[kam_kind_object]),
            ppc64 ? fp(ppc64_elf_new_object_data)
            : ppc32 ? fp(ppc_elf_new_object_data)
                    : fp(_kam_elf_make_object)},
        row{"begin_format[archive]", fp(v.begin_format[kam_kind_archive]), fp(_kam_archive_begin)},
        row{"begin_format[core]", fp(v.begin_format[kam_kind_core]), fp(_kam_elf_make_core)},
        row{"emit_format[object]", fp(v.emit_format[kam_kind_object]), fp(_kam_elf_write_object)},
        row{"emit_format[core]", fp(v.emit_format[kam_kind_core]), fp(_kam_elf_write_core)},
        ROW(v, release_file, _kam_elf_release_file),
        row{"drop_caches", fp(v.drop_caches),
            ppc64 ? fp(ppc64_elf_release_cached_data) : fp(_kam_elf_release_cached_info)},
        row{"on_section_created", fp(v.on_section_created),
            ppc64 ? fp(ppc64_elf_section_data_init) : fp(_kam_elf_init_section_record)},
        ROW(v, read_section_bytes, _kam_generic_get_section_contents),
        ROW(v, clone_private_file_data, _kam_elf_copy_object_private),
        row{"combine_private_file_data", fp(v.combine_private_file_data),
            ppc64   ? fp(ppc64_elf_merge_object_flags)
            : ppc32 ? fp(ppc_elf_merge_object_flags)
                    : fp(_kam_stub_true_combine)},
        ROW(v, prepare_private_section_data, _kam_elf_init_private_section),
        ROW(v, clone_private_section_data, _kam_elf_copy_private_section),
        ROW(v, clone_private_symbol_data, _kam_elf_copy_private_symbol),
        ROW(v, clone_private_header_data, _kam_elf_copy_private_headers),
        row{"assign_private_flags", fp(v.assign_private_flags),
            ppc32 ? fp(ppc_elf_set_object_flags) : fp(_kam_stub_true_assign_flags)},
        row{"dump_private_file_data", fp(v.dump_private_file_data),
            ppc64 ? fp(ppc64_elf_print_object_flags) : fp(_kam_elf_dump_private_info)},
        ROW(v, load_symbol_index, _kam_generic_load_symbol_index),
        ROW(v, load_long_name_table, _kam_generic_load_long_name_table),
        ROW(v, parse_member_header, _kam_generic_parse_member_header),
        ROW(v, next_member, _kam_generic_next_member),
        ROW(v, member_at_index, _kam_generic_member_at_index),
        ROW(v, member_stat, _kam_generic_member_stat),
        ROW(v, symtab_space_needed, _kam_elf_symtab_bytes),
        ROW(v, read_symbols, _kam_elf_gather_symbols),
        ROW(v, new_symbol, _kam_elf_new_symbol),
        ROW(v, describe_symbol, _kam_elf_print_one_symbol),
        ROW(v, symbol_summary, _kam_elf_symbol_info),
        ROW(v, symbol_version_text, _kam_elf_symbol_version_text),
        ROW(v, is_local_label, _kam_elf_local_label_test),
        ROW(v, line_numbers_of, _kam_elf_get_lineno),
        ROW(v, locate_source_line, _kam_elf_nearest_line),
        ROW(v, locate_source_line_alt, _kam_elf_nearest_line_alt),
        ROW(v, locate_symbol_line, _kam_elf_line_of_symbol),
        ROW(v, locate_inline_caller, _kam_elf_inliner_info),
        ROW(v, read_compact_symbols, _kam_generic_read_compact_symbols),
        ROW(v, expand_compact_symbol, _kam_generic_expand_compact_symbol),
        ROW(v, reloc_space_needed, _kam_elf_reloc_vector_bytes),
        ROW(v, read_relocs, _kam_elf_gather_relocs),
        ROW(v, assign_section_relocs, _kam_generic_assign_section_relocs),
        ROW(v, choose_arch_mach, _kam_elf_set_machine),
        ROW(v, write_section_bytes, _kam_elf_put_section_contents),
        ROW(v, headers_size, _kam_elf_header_bytes),
        ROW(v, is_section_group, _kam_elf_section_in_group),
        ROW(v, section_group_name, _kam_elf_section_group_name),
        ROW(v, dynsym_space_needed, _kam_elf_dynamic_symtab_bytes),
        ROW(v, read_dynamic_symbols, _kam_elf_gather_dynamic_symbols),
        row{"make_synthetic_symbols", fp(v.make_synthetic_symbols),
            ppc64                                           ? fp(ppc64_elf_make_synthetic_symbols)
            : ppc32 && v.name != std::string("elf32-powerpc-vxworks")
                ? fp(ppc_elf_make_synthetic_symbols)
                : fp(_kam_elf_plt_synthetic_symbols)},
        ROW(v, dynreloc_space_needed, _kam_elf_dynamic_reloc_vector_bytes),
        ROW(v, read_dynamic_relocs, _kam_elf_gather_dynamic_relocs),
        // ELF linking; the generic ELF targets link through the generic slots.
        row{"scan_link_relocs", fp(v.scan_link_relocs),
            generic ? fp(_kam_generic_scan_link_relocs) : fp(_kam_elf_prescan_relocs)},
        row{"dedupe_linked_section", fp(v.dedupe_linked_section),
            generic ? fp(_kam_generic_dedupe_linked_section)
                    : fp(_kam_elf_resolve_duplicate_section)},
        row{"hide_link_symbol", fp(v.hide_link_symbol),
            generic ? fp(_kam_generic_hide_link_symbol) : fp(_kam_elf_force_symbol_hidden)},
        ROW(v, complete_link, kam_elf_final_link),
        ROW(v, relocated_section_bytes, _kam_generic_relocated_section_bytes),
        ROW(v, allocate_common_symbol, _kam_generic_allocate_common_symbol),
        ROW(v, may_split_section, _kam_generic_may_split_section),
        ROW(v, drop_section_group, _kam_generic_drop_section_group),
    });

    // The garbage collection check below sorts by the start of the name, as ppc64 does above:
    // vectors whose names begin with elf64-powerpc have a collector of their own, and the other
    // vectors, generic ones included, share _kam_elf_gc_collect.
    const std::string n = v.name;
    // ELF linking.
    EXPECT_EQ(fp(v.collect_unused_sections),
              std::string(n).starts_with("elf64-powerpc") ? fp(ppc64_elf_collect_garbage)
                                                          : fp(_kam_elf_gc_collect))
        << n;
    // One routine for the whole list, so there is no condition on class or target.
    EXPECT_EQ(fp(v.match_section_flags), fp(_kam_elf_match_section_flag_names)) << n;
    // Core files.
    check(n, {
        row{"probe_format[core]", fp(v.probe_format[kam_kind_core]),
            fp(elf64 ? kam_elf64_recognize_core : kam_elf32_recognize_core)},
        row{"core_crash_command", fp(v.core_crash_command),
            fp(elf64 ? kam_elf64_core_command : kam_elf32_core_command)},
        row{"core_crash_signal", fp(v.core_crash_signal),
            fp(elf64 ? kam_elf64_core_signal : kam_elf32_core_signal)},
        row{"core_fits_executable", fp(v.core_fits_executable),
            fp(elf64 ? kam_elf64_core_matches_program : kam_elf32_core_matches_program)},
        row{"core_process_id", fp(v.core_process_id),
            fp(elf64 ? kam_elf64_core_pid : kam_elf32_core_pid)},
    });
    // Archive writing.
    check(n, {
        row{"emit_format[archive]", fp(v.emit_format[kam_kind_archive]),
            fp(_kam_generic_emit_archive)},
        ROW(v, build_long_name_table, _kam_generic_build_long_name_table),
        ROW(v, emit_symbol_index, _kam_emit_sysv_symbol_index),
        ROW(v, emit_member_header, _kam_generic_emit_member_header),
    });
    // Debugging symbols cannot be made for ELF.
    EXPECT_TRUE(refuses(v.new_debug_symbol)) << n;
  }
}

// Slots only the generic ELF vectors have: the generic link.
TEST(SlotWiring, GenericElfVectors) {
  // The same four vectors that the previous test singles out as generic. A new generic vector has
  // to be added here, to the full list and to the condition in that test.
  for (const kam_format_vector* vp : {&elf64_big_vec, &elf64_little_vec, &elf32_big_vec,
                                      &elf32_little_vec}) {
    const kam_format_vector& v = *vp;
    // Needed for a single row, add_link_symbols, the one slot here whose routine depends on the
    // ELF class.
    const bool elf64 = std::string(v.name).compare(0, 5, "elf64") == 0;
    // Not each slot here is a generic routine: new_link_table and complete_link hold ELF ones,
    // while relaxing, merging and section bounds symbols use the generic link. A few rows,
    // complete_link among them, also appear in the test for all vectors, so a change to such a
    // slot has to be made in both lists.
    check(v.name, {
        ROW(v, howto_for_code, _kam_ctor_only_howto_for_code),
        ROW(v, howto_for_name, _kam_relocless_howto_for_name),
        ROW(v, relocated_section_bytes, _kam_generic_relocated_section_bytes),
        ROW(v, relax_one_section, _kam_generic_relax_one_section),
        ROW(v, new_link_table, _kam_elf_new_link_hash_table),
        row{"add_link_symbols", fp(v.add_link_symbols),
            fp(elf64 ? kam_elf64_plain_add_symbols : kam_elf32_plain_add_symbols)},
        ROW(v, symbols_only_input, _kam_generic_symbols_only_input),
        ROW(v, copy_link_symbol_kind, _kam_generic_copy_link_symbol_kind),
        ROW(v, complete_link, kam_elf_final_link),
        ROW(v, may_split_section, _kam_generic_may_split_section),
        ROW(v, merge_mergeable_sections, _kam_generic_merge_mergeable_sections),
        ROW(v, drop_section_group, _kam_generic_drop_section_group),
        ROW(v, allocate_common_symbol, _kam_generic_allocate_common_symbol),
        ROW(v, define_section_bounds_symbol, _kam_generic_define_section_bounds_symbol),
    });
  }
}

// The hooks of the backend records: the generic records in full, the
// PowerPC ones for the hooks every record shares until their ports add
// their own.
TEST(SlotWiring, BackendRecords) {
  // Two generic records, two for 64-bit PowerPC and three for 32-bit PowerPC. The conditions below
  // sort them by address, as the test takes no name from them.
  const elf_backend_data* const records[] = {
      &elf64_generic_backend, &elf32_generic_backend, &ppc64_elf_backend,
      &ppc64_elf_fbsd_backend, &ppc32_elf_backend, &ppc32_elf_fbsd_backend,
      &ppc32_elf_vxworks_backend};
  for (const elf_backend_data* bp : records) {
    const elf_backend_data& b = *bp;
    // The FreeBSD record is expected to hold the same routines as the plain 64-bit one in each row
    // below, so a single flag covers both.
    const bool ppc64 = &b == &ppc64_elf_backend || &b == &ppc64_elf_fbsd_backend;
    // Defined by exclusion: a record that is not one of the two generic ones counts as PowerPC. A
    // record for another processor added to the list would be held to the PowerPC expectations
    // until this line changes.
    const bool powerpc = &b != &elf64_generic_backend && &b != &elf32_generic_backend;
    // Used just for messages. The five PowerPC records share one label, so a failure there is
    // narrowed down by the slot name and the addresses printed with it.
    const std::string n = &b == &elf64_generic_backend   ? "elf64 generic"
                          : &b == &elf32_generic_backend ? "elf32 generic"
                                                         : "PowerPC record";
    // Covers the VxWorks record as well. Where that one differs, in the special section lookup,
    // the step after writing and the copying of relocations, the rows test for it before they test
    // for ppc32.
    const bool ppc32 = bp == &ppc32_elf_backend || bp == &ppc32_elf_fbsd_backend ||
                       bp == &ppc32_elf_vxworks_backend;
    // A row whose expected value is the record's own hook leaves that hook open. So before_writing
    // and edit_segment_map are fixed for the ppc32 records only, and symbol_merge_check for the
    // ppc64 ones only. The rows that expect nullptr work the other way: a record that starts to
    // fill such a hook fails here until its row is made conditional. The section name in the last
    // row is a data pointer and so needs no fp().
    check(n, {
        row{"find_special_section", fp(b.find_special_section),
            bp == &ppc32_elf_vxworks_backend ? fp(ppc_elf_vxworks_special_section_lookup)
            : ppc32                          ? fp(ppc_elf_special_section_lookup)
                                             : fp(_kam_elf_find_special_section)},
        row{"reloc_vectors_compatible", fp(b.reloc_vectors_compatible),
            powerpc ? fp(_kam_elf_reloc_vectors_same_arch) : fp(_kam_elf_reloc_vectors_identical)},
        row{"pick_dynamic_index_sections", fp(b.pick_dynamic_index_sections),
            ppc32     ? fp(_kam_elf_choose_one_index_section)
            : powerpc ? fp(_kam_elf_choose_two_index_sections)
                      : fp(_kam_elf_no_dynamic_index_sections)},
        row{"after_writing", fp(b.after_writing),
            bp == &ppc32_elf_vxworks_backend ? fp(ppc_elf_vxworks_finish_object_write)
            : ppc32                          ? fp(ppc_elf_finish_object_write)
                                             : fp(_kam_elf_check_osabi_features)},
        row{"before_writing", fp(b.before_writing),
            ppc32 ? fp(ppc_elf_gather_apuinfo) : fp(b.before_writing)},
        row{"edit_segment_map", fp(b.edit_segment_map),
            ppc32 ? fp(ppc_elf_split_vle_segments) : fp(b.edit_segment_map)},
        ROW(b, finish_headers, _kam_elf_settle_file_type),
        ROW(b, fill_file_header, _kam_elf_fill_file_header),
        row{"classify_reloc", fp(b.classify_reloc),
            ppc32   ? fp(ppc_elf_classify_dyn_reloc)
            : ppc64 ? fp(ppc64_elf_classify_dyn_reloc)
                    : fp(_kam_elf_default_classify_reloc)},
        ROW(b, eh_address_bytes, _kam_elf_eh_frame_addr_width),
        ROW(b, eh_pcrel_ok, _kam_elf_eh_frame_rel_allowed),
        ROW(b, eh_lsda_pcrel_ok, _kam_elf_eh_frame_rel_allowed),
        ROW(b, eh_encode_address, _kam_elf_eh_frame_pcrel_encoding),
        ROW(b, is_common_definition, _kam_elf_symbol_in_common),
        ROW(b, common_index, _kam_elf_shndx_for_common),
        ROW(b, common_section_of, _kam_elf_section_for_common),
        ROW(b, is_code_type, _kam_elf_is_code_type),
        row{"symbol_as_function", fp(b.symbol_as_function),
            ppc64 ? fp(ppc64_elf_function_extent) : fp(_kam_elf_symbol_as_function)},
        row{"symbol_merge_check", fp(b.symbol_merge_check),
            ppc64 ? fp(ppc64_elf_merge_defined_symbol) : fp(b.symbol_merge_check)},
        ROW(b, reloc_target_by_name, _kam_elf_reloc_target_by_name),
        ROW(b, copy_link_info_fields, _kam_elf_copy_link_info_fields),
        ROW(b, link_order_error, _kam_report_error),
        ROW(b, got_entry_bytes, _kam_elf_got_entry_size),
        // ELF linking's defaults.
        row{"make_symbol_local", fp(b.make_symbol_local),
            ppc64 ? fp(ppc64_elf_localize_symbol) : fp(_kam_elf_make_symbol_local)},
        row{"merge_indirect_symbol", fp(b.merge_indirect_symbol),
            ppc32   ? fp(ppc_elf_merge_indirect_symbol)
            : ppc64 ? fp(ppc64_elf_merge_indirect_symbol)
                    : fp(_kam_elf_transfer_indirect_symbol)},
        row{"find_archive_member_symbol", fp(b.find_archive_member_symbol),
            ppc64 ? fp(ppc64_elf_find_archive_symbol) : fp(_kam_elf_find_archive_symbol)},
        ROW(b, property_setup, _kam_elf_link_gather_properties),
        ROW(b, secondary_reloc_init, _kam_elf_adopt_secondary_reloc),
        ROW(b, secondary_reloc_read, _kam_elf_read_secondary_relocs),
        ROW(b, secondary_reloc_write, _kam_elf_write_secondary_relocs),
        row{"copy_relocs_out", fp(b.copy_relocs_out),
            bp == &ppc32_elf_vxworks_backend ? fp(vxworks_elf_emit_relocs)
                                             : fp(_kam_elf_copy_relocs_out)},
        row{"gc_roots", fp(b.gc_roots),
            ppc64 ? fp(ppc64_elf_keep_gc_roots) : fp(_kam_elf_gc_keep_listed_symbols)},
        row{"gc_mark_dynamic_refs", fp(b.gc_mark_dynamic_refs),
            ppc64 ? fp(ppc64_elf_gc_mark_exported) : fp(_kam_elf_gc_keep_dynamic_ref)},
        ROW(b, gc_mark_more, _kam_elf_gc_mark_extras),
        // Empty in every record.
        row{"symbol_is_global", fp(b.symbol_is_global), nullptr},
        row{"adjust_output_symbol_type", fp(b.adjust_output_symbol_type), nullptr},
        row{"adjust_output_section_header", fp(b.adjust_output_section_header), nullptr},
        row{"elf_index_of_section", fp(b.elf_index_of_section), nullptr},
        row{"accept_uncovered_phdr", fp(b.accept_uncovered_phdr), nullptr},
        row{"filter_import_symbols", fp(b.filter_import_symbols), nullptr},
        row{"may_sort_relocs", fp(b.may_sort_relocs), nullptr},
        row{"locals_end_at_section_symbols", fp(b.locals_end_at_section_symbols), nullptr},
        row{"plt_reloc_section_name", b.plt_reloc_section_name, nullptr},
    });
    // These three hooks are checked for the whole list too. Just as_needed_notice varies, with a
    // routine of its own in the two 64-bit PowerPC records.
    check(n, {
        ROW(b, skip_section_dynsym, _kam_elf_no_dynsym_for_section),
        row{"as_needed_notice", fp(b.as_needed_notice),
            ppc64 ? fp(ppc64_elf_note_needed_library) : fp(_kam_elf_report_as_needed)},
        ROW(b, add_libc_version_needs, _kam_elf_request_relr_version_need),
    });
    // The 32-bit PowerPC records are passed over, so this test says nothing about their hook. Of
    // the others, 64-bit PowerPC follows relocations with its own routine and the generic records
    // use the shared mark hook.
    if (!ppc32) {
      EXPECT_EQ(fp(b.gc_reloc_target),
                ppc64 ? fp(ppc64_elf_gc_follow_reloc) : fp(_kam_elf_gc_mark_hook))
          << n;
    }
    // Again without the 32-bit PowerPC records: how to treat a reference to a discarded section,
    // and whether a symbol goes into the hash table. Both hooks have a 64-bit PowerPC version and
    // a shared one.
    if (!ppc32) {
      EXPECT_EQ(fp(b.discarded_reference_action),
                ppc64 ? fp(ppc64_elf_discarded_section_policy) : fp(_kam_elf_discarded_ref_policy))
          << n;
      EXPECT_EQ(fp(b.symbol_hashed),
                ppc64 ? fp(ppc64_elf_export_to_hash) : fp(_kam_elf_symbol_is_hashable))
          << n;
    }
    // Reading sections from segments and finding the build id in a core image are the same for all
    // seven records, with no exception for a target.
    check(n, {
        ROW(b, section_from_segment, _kam_elf_section_from_segment),
        ROW(b, core_image_build_id, _kam_elf_core_image_build_id),
    });
    // Reading and writing the process notes of core files is checked for the 64-bit PowerPC
    // records only; for the other records these three hooks are left open.
    if (ppc64)
      check(n, {
          ROW(b, read_prstatus_note, ppc64_elf_parse_prstatus),
          ROW(b, read_psinfo_note, ppc64_elf_parse_psinfo),
          ROW(b, put_core_note, ppc64_elf_write_core_record),
      });
  }
  // Hooks for which the test fixes a value in the generic records only. They are kept out of the
  // loop above so that the PowerPC records are not held to them.
  for (const elf_backend_data* bp : {&elf64_generic_backend, &elf32_generic_backend}) {
    const elf_backend_data& b = *bp;
    // Picks between the two versions of the relocation lookups and of the reader for images in
    // memory, which exist once per ELF class. Building a section from its header uses one routine
    // for both.
    const bool elf64 = bp == &elf64_generic_backend;
    check(elf64 ? "elf64 generic" : "elf32 generic", {
        row{"howto_from_rela", fp(b.howto_from_rela),
            fp(elf64 ? kam_elf64_plain_rela_howto : kam_elf32_plain_rela_howto)},
        row{"howto_from_rel", fp(b.howto_from_rel),
            fp(elf64 ? kam_elf64_plain_rel_howto : kam_elf32_plain_rel_howto)},
        row{"image_from_memory", fp(b.image_from_memory),
            fp(elf64 ? kam_elf64_object_from_memory : kam_elf32_object_from_memory)},
        ROW(b, take_section_header, _kam_elf_build_section_from_header),
        row{"plt_entry_address", fp(b.plt_entry_address), nullptr},
    });
  }
}

// The generic values of the small hooks.
TEST(SlotWiring, SmallHookAnswers) {
  // Unlike the tests above, this one calls the hooks and checks what they answer. Where it passes
  // null, the hook must give its answer without reading that argument, so a hook that starts to
  // use one breaks the test.
  const elf_backend_data& b64 = elf64_generic_backend;
  // The generic rule accepts a vector paired with itself and refuses one that differs only in byte
  // order.
  EXPECT_TRUE(b64.reloc_vectors_compatible(&elf64_big_vec, &elf64_big_vec));
  EXPECT_FALSE(b64.reloc_vectors_compatible(&elf64_big_vec, &elf64_little_vec));
  EXPECT_EQ(b64.classify_reloc(nullptr, nullptr, nullptr), 0);
  // Both answers go with the symbol check below: the index that marks a common symbol in the file
  // and the library's one common section that stands for it.
  EXPECT_EQ(b64.common_index(nullptr), SHN_COMMON);
  EXPECT_EQ(b64.common_section_of(nullptr), kam_com_section());
  Elf_Internal_Sym sym{};
  // The rest of the symbol is zero, so the section index alone makes the hook say yes here, and no
  // once it becomes 1, an ordinary section index.
  sym.st_shndx = SHN_COMMON;
  EXPECT_TRUE(b64.is_common_definition(&sym));
  sym.st_shndx = 1;
  EXPECT_FALSE(b64.is_common_definition(&sym));
  EXPECT_TRUE(b64.eh_pcrel_ok(nullptr, nullptr));
  // Two sections built on the stack, with only the addresses the encoding needs: out holds the
  // target, and loc is the section where the encoded value will be stored.
  asection out{}, loc{};
  out.vma = 0x10000;
  loc.vma = 0x20000;
  // Making loc its own output section lets one object give both the base address 0x20000 and the
  // offset 0x10 within it. The hook needs both to work out where the value is stored.
  loc.output_section = &loc;
  loc.output_offset = 0x10;
  // Starts at zero, which is not the expected distance, so the last check also shows that the hook
  // stored a result.
  kam_vma encoded = 0;
  // The target is 0x10000 + 0x40 = 0x10040. The place that holds the value is 0x20000 + 0x10 + 8 =
  // 0x20018. The hook answers in two parts: the return value tells the encoding, and the distance
  // goes out through the last argument.
  EXPECT_EQ(b64.eh_encode_address(nullptr, nullptr, &out, 0x40, &loc, 8, &encoded), 0x1b);
  // The target lies 0xffd8 below the place that refers to it, so the distance is negative. Both
  // sides are unsigned and wrap in the same way, which keeps the comparison exact.
  EXPECT_EQ(encoded, kam_vma{0x10040} - 0x20018);
}

}  // namespace
