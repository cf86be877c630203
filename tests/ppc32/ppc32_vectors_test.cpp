// The four PowerPC32 target vectors and their three backend records: the
// constants they differ in and the port's slots.
#include <gtest/gtest.h>

#include <string>

#include "objfile/elf/elf_backend.h"
#include "objfile/ppc32/ppc_elf_backend.h"
#include "objfile/targets.h"

namespace {

// Walks a table with one row per vector, holding the values that vary; whatever is compared with a
// literal inside the loop must be the same for all four. Hooks are compared by address, so putting
// another function in a slot fails even if it behaves alike.
TEST(Ppc32Vectors, Constants) {
  struct vector_case {
    const kam_format_vector* vec;
    const char* name;
    uint32_t endian;
    uint8_t rank;
    // Vector for the same format in the other byte order, or null where the row has none. The
    // little- and big-endian rows must name each other, so the link is checked in both directions.
    const kam_format_vector* twin;
    // Backend record the vector must point to. The first two rows share ppc32_elf_backend, so an
    // edit to that record reaches both byte orders.
    const elf_backend_data* record;
  } cases[] = {
      {&powerpc_elf32_le_vec, "elf32-powerpcle", KAM_ENDIAN_LITTLE, 1, &powerpc_elf32_vec,
       &ppc32_elf_backend},
      {&powerpc_elf32_vec, "elf32-powerpc", KAM_ENDIAN_BIG, 1, &powerpc_elf32_le_vec,
       &ppc32_elf_backend},
      {&powerpc_elf32_fbsd_vec, "elf32-powerpc-freebsd", KAM_ENDIAN_BIG, 0, nullptr,
       &ppc32_elf_fbsd_backend},
      {&powerpc_elf32_vxworks_vec, "elf32-powerpc-vxworks", KAM_ENDIAN_BIG, 1, nullptr,
       &ppc32_elf_vxworks_backend},
  };
  for (const vector_case& c : cases) {
    // Expectations don't stop the loop, so one run can report several rows; the trace tells which
    // vector a failure belongs to.
    SCOPED_TRACE(c.name);
    const kam_format_vector& v = *c.vec;
    EXPECT_STREQ(v.name, c.name);
    EXPECT_EQ(v.data_endian, c.endian);
    EXPECT_EQ(v.header_endian, c.endian);
    EXPECT_EQ(v.probe_rank, c.rank);
    EXPECT_EQ(v.opposite_endian_twin, c.twin);
    EXPECT_EQ(v.format_private_data, c.record);
    EXPECT_EQ(v.allowed_file_flags, 0xcec1ffu);
    EXPECT_EQ(v.allowed_section_flags, 0x3c1a13fu);
    EXPECT_EQ(v.archive_name_pad, '/');
    EXPECT_EQ(v.archive_name_max, 15);
    EXPECT_EQ(v.begin_format[kam_kind_object], ppc_elf_new_object_data);
    EXPECT_EQ(v.combine_private_file_data, ppc_elf_merge_object_flags);
    EXPECT_EQ(v.assign_private_flags, ppc_elf_set_object_flags);
    EXPECT_EQ(v.howto_for_code, ppc_elf_howto_by_code);
    EXPECT_EQ(v.howto_for_name, ppc_elf_howto_by_name);
    // Link table creation is the one hook here that depends on the row: VxWorks has its own
    // constructor, the other three vectors share the common one.
    EXPECT_EQ(v.new_link_table, c.vec == &powerpc_elf32_vxworks_vec
                                    ? ppc_elf_vxworks_make_link_table
                                    : ppc_elf_make_link_table);
  }
}

// Checks the records directly, once each, rather than through the vectors, where the base record
// would come up twice. Values that differ are picked by comparing the record's address.
TEST(Ppc32Vectors, BackendRecords) {
  for (const elf_backend_data* b :
       {&ppc32_elf_backend, &ppc32_elf_fbsd_backend, &ppc32_elf_vxworks_backend}) {
    const bool vxworks = b == &ppc32_elf_vxworks_backend;
    SCOPED_TRACE(vxworks ? "vxworks" : b == &ppc32_elf_fbsd_backend ? "freebsd" : "base");
    EXPECT_EQ(b->target_kind, 0x1du);
    EXPECT_EQ(b->target_os, vxworks ? 2u : 0u);
    EXPECT_EQ(b->machine, 20);
    EXPECT_EQ(b->machine_alt1, 0x9025);
    EXPECT_EQ(b->machine_alt2, 17);
    // 9 is the ELF OS/ABI number of FreeBSD; the other two records keep 0.
    EXPECT_EQ(b->os_abi, b == &ppc32_elf_fbsd_backend ? 9 : 0);
    EXPECT_EQ(b->max_page_size, 0x10000u);
    EXPECT_EQ(b->min_page_size, 0x1000u);
    EXPECT_EQ(b->common_page_size, 0x1000u);
    EXPECT_EQ(b->dynamic_section_flags, 0x104103u);
    // 12 bytes make three 32-bit words, reserved by the VxWorks record alone.
    EXPECT_EQ(b->got_header_bytes, vxworks ? 12u : 0u);
    EXPECT_EQ(b->attr_section_type, 0x6ffffff5u);
    EXPECT_EQ(b->tls_static_align_mode, 1u);
    EXPECT_EQ(b->stack_segment_align, 16u);
    // Compared as a whole word, so adding or moving any flag means updating both constants. They
    // differ in the bits 0x1e80.
    EXPECT_EQ(b->flags, vxworks ? 0x033e4ef8u : 0x033e5078u);
    // The PLT bits the generic linking code reads.
    EXPECT_EQ(elf_backend_flag(b, ELF_BE_PLT_NOT_LOADED), !vxworks);
    EXPECT_EQ(elf_backend_flag(b, ELF_BE_WANT_GOT_PLT), vxworks);
    EXPECT_EQ(elf_backend_plt_alignment(b), 2u);
    EXPECT_TRUE(elf_backend_flag(b, ELF_BE_RELA_PLTS_AND_COPIES));
    EXPECT_TRUE(elf_backend_flag(b, ELF_BE_CAN_REFCOUNT));

    EXPECT_EQ(b->howto_from_rela, ppc_elf_howto_for_rela);
    // PowerPC ELF relocations carry explicit addends (RELA), so the slot for the REL form stays
    // null.
    EXPECT_EQ(b->howto_from_rel, nullptr);
    EXPECT_EQ(b->object_check, ppc_elf_object_check);
    EXPECT_EQ(b->take_section_header, ppc_elf_adopt_section_header);
    EXPECT_EQ(b->adjust_output_header, ppc_elf_section_header_fixup);
    // Both hooks are pinned for the base and FreeBSD records only; the checks after this block
    // again apply to all three.
    if (!vxworks) {
      EXPECT_EQ(b->find_special_section, ppc_elf_special_section_lookup);
      EXPECT_EQ(b->on_symbol_added, ppc_elf_check_added_symbol);
    }
    EXPECT_EQ(b->gc_reloc_target, ppc_elf_gc_follow_reloc);
    EXPECT_EQ(b->read_prstatus_note, ppc_elf_parse_prstatus);
    EXPECT_EQ(b->read_psinfo_note, ppc_elf_parse_psinfo);
    EXPECT_EQ(b->put_core_note, ppc_elf_write_core_record);
    EXPECT_EQ(b->classify_reloc, ppc_elf_classify_dyn_reloc);
    EXPECT_EQ(b->discarded_reference_action, ppc_elf_discarded_section_policy);
    EXPECT_EQ(b->plt_entry_address, ppc_elf_plt_sym_value);
    EXPECT_EQ(b->symbol_hashed, ppc_elf_export_to_hash);
  }
}

}  // namespace
