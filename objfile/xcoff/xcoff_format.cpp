// The four XCOFF format records: record sizes, naming rules, swaps and the
// format hooks that the COFF and XCOFF code reaches through the vector.

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Builds constant tables of sizes and function pointers in layers: a 32-bit table is spelled out
// first, and the 64-bit one starts as a copy of it and overwrites the fields that differ. A field
// left out of the overrides therefore keeps its 32-bit value without any diagnostic. Each COFF
// table is nested by value in an XCOFF record, which also points at machine-code templates whose
// byte sizes sit in separate fields and must be kept in step by hand. The records are
// constant-initialised, so they are ready before any dynamic initialiser runs.
void reloc16_extra_none(kam*) {}
void reloc16_extra_none_64(kam*) {}
// Reaching this hook is an internal error. There is no return statement, so KAM_ABORT must not
// return.
int reloc16_estimate_32(kam*) { KAM_ABORT(); }
int reloc16_estimate_64(kam*) { KAM_ABORT(); }

// Designated initialisers must follow the declaration order of coff_format_ops, so a new field has
// to go in at its matching place. Values changed here also reach the 64-bit table unless
// coff64_ops overrides them.
constexpr coff_format_ops coff32_ops() {
  return coff_format_ops{
      .read_auxent = xcoff_read_auxent,
      .read_syment = xcoff_read_syment,
      .read_lineno = coff_read_lineno,
      .write_auxent = xcoff_write_auxent,
      .write_syment = xcoff_write_syment,
      .write_lineno = coff_write_lineno,
      .write_reloc = coff_write_reloc,
      .write_filehdr = coff_write_filehdr,
      .write_aouthdr = coff_write_aouthdr,
      .write_scnhdr = coff_write_scnhdr,
      .filehdr_size = 20,
      .aouthdr_size = 72,
      .scnhdr_size = 40,
      .syment_size = 18,
      .auxent_size = 18,
      .reloc_size = 10,
      .lineno_size = 6,
      .filename_length = 14,
      .long_filenames = 1,
      .long_section_names = 0,
      .set_long_names = coff_long_names_fixed,
      .default_align_power = 3,
      .names_in_strtab = 0,
      .debug_prefix_size = 2,
      .max_sections = 0x8000,
      .read_filehdr = coff_read_filehdr,
      .read_aouthdr = coff_read_aouthdr,
      .read_scnhdr = coff_read_scnhdr,
      .read_reloc = coff_read_reloc,
      .magic_ok = coff_accept_magic,
      .arch_from_header = coff_arch_from_header,
      .object_from_header = coff_object_from_header,
      .section_flags = coff_section_flags_from_header,
      .section_setup = coff_merge_overflow_section,
      .load_symbols = coff_load_symbol_table,
      .name_in_debug = coff_name_in_debug_section,
      .link_aux = coff_link_aux_entries,
      .print_aux = coff_print_aux_entry,
      .reloc16_extra = reloc16_extra_none,
      .reloc16_estimate = reloc16_estimate_32,
      .symbol_class_hook = nullptr,
      .compute_file_positions = coff_compute_section_file_positions,
      .spare_hook_1 = nullptr,
      .relocate_section = xcoff_ppc_relocate_section,
      .howto_for_reloc = xcoff_howto_for_reloc,
      .spare_hook_2 = nullptr,
      .add_one_symbol = _kam_generic_link_add_one_symbol,
      .output_started = xcoff_output_started,
      .final_link_done = xcoff_final_link_done,
      .spare_hook_3 = nullptr,
  };
}

// Symbol and auxiliary entries stay at 18 bytes, and the section limit, default alignment and
// add_one_symbol are inherited too. Only their neighbours that differ are assigned below.
constexpr coff_format_ops coff64_ops() {
  coff_format_ops o = coff32_ops();
  o.read_auxent = xcoff64_read_auxent;
  o.read_syment = xcoff64_read_syment;
  o.read_lineno = coff64_read_lineno;
  o.write_auxent = xcoff64_write_auxent;
  o.write_syment = xcoff64_write_syment;
  o.write_lineno = coff64_write_lineno;
  o.write_reloc = coff64_write_reloc;
  o.write_filehdr = coff64_write_filehdr;
  o.write_aouthdr = coff64_write_aouthdr;
  o.write_scnhdr = coff64_write_scnhdr;
  o.filehdr_size = 24;
  o.aouthdr_size = 120;
  o.scnhdr_size = 72;
  // The relocation's address field widens from 4 to 8 bytes, which takes the record from 10 to 14.
  o.reloc_size = 14;
  // Both parts of a line number entry grow: the address from 4 to 8 bytes and the line number from
  // 2 to 4, so 6 becomes 12.
  o.lineno_size = 12;
  o.set_long_names = coff64_long_names_fixed;
  // 64-bit symbol entries have no room for an inline name, so even short names go to the string
  // table.
  o.names_in_strtab = 1;
  // The length stored ahead of each name in the debug section is 4 bytes wide here, against 2 in
  // the 32-bit format.
  o.debug_prefix_size = 4;
  o.read_filehdr = coff64_read_filehdr;
  o.read_aouthdr = coff64_read_aouthdr;
  o.read_scnhdr = coff64_read_scnhdr;
  o.read_reloc = coff64_read_reloc;
  o.magic_ok = coff64_accept_magic;
  o.arch_from_header = coff64_arch_from_header;
  o.object_from_header = coff64_object_from_header;
  o.section_flags = coff64_section_flags_from_header;
  o.section_setup = coff64_merge_overflow_section;
  o.load_symbols = coff64_load_symbol_table;
  o.name_in_debug = coff64_name_in_debug_section;
  o.link_aux = coff64_link_aux_entries;
  o.print_aux = coff64_print_aux_entry;
  o.reloc16_extra = reloc16_extra_none_64;
  o.reloc16_estimate = reloc16_estimate_64;
  o.howto_for_reloc = xcoff64_howto_for_reloc;
  o.relocate_section = xcoff64_ppc_relocate_section;
  o.compute_file_positions = coff64_compute_section_file_positions;
  o.output_started = xcoff64_output_started;
  o.final_link_done = xcoff64_final_link_done;
  return o;
}

// Global-linkage code: load the descriptor's address from the TOC (the
// offset is filled in by the final link), save the caller's TOC register,
// load the code address and the callee's TOC, branch; then an empty
// traceback table.
constinit const uint32_t xcoff_glink_template[9] = {
    0x81820000,  // lwz r12,0(r2)
    0x90410014,  // stw r2,20(r1)
    0x800c0000,  // lwz r0,0(r12)
    0x804c0004,  // lwz r2,4(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
    0x00000000,  // traceback table
    0x000c8000,
    0x00000000,
};
// Same sequence with doubleword loads: descriptor fields lie 8 bytes apart and the TOC save slot
// is at 40(r1). In the first word the low two bits belong to the opcode, so the offset filled in
// must be a multiple of 4.
constinit const uint32_t xcoff64_glink_template[10] = {
    0xe9820000,  // ld r12,0(r2)
    0xf8410028,  // std r2,40(r1)
    0xe80c0000,  // ld r0,0(r12)
    0xe84c0008,  // ld r2,8(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
    0x00000000,  // traceback table
    0x000ca000,
    0x00000000,
    0x00000000,
};

// Branch stubs: load the target's descriptor address from the TOC (the
// offset is filled in by the final link), then the code address, and
// branch through the count register; the shared form also saves the TOC
// register in the caller's frame and loads the target's TOC.
constinit const uint32_t xcoff_stub_indirect_template[4] = {
    0x81820000,  // lwz r12,0(r2)
    0x800c0000,  // lwz r0,0(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
};
// The order matters: r12 is loaded through the caller's r2, and r2 is saved before the fourth
// instruction replaces it. With a TOC offset of 16 the first word becomes 0x81820010.
constinit const uint32_t xcoff_stub_shared_template[6] = {
    0x81820000,  // lwz r12,0(r2)
    0x90410014,  // stw r2,20(r1)
    0x800c0000,  // lwz r0,0(r12)
    0x804c0004,  // lwz r2,4(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
};
// r2 is left alone, so this form suits only a target that uses the caller's TOC.
constinit const uint32_t xcoff64_stub_indirect_template[4] = {
    0xe9820000,  // ld r12,0(r2)
    0xe80c0000,  // ld r0,0(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
};
// Six words, as in the 32-bit form, so the inherited stub_shared_size of 24 still fits.
constinit const uint32_t xcoff64_stub_shared_template[6] = {
    0xe9820000,  // ld r12,0(r2)
    0xf8410028,  // std r2,40(r1)
    0xe80c0000,  // ld r0,0(r12)
    0xe84c0008,  // ld r2,8(r12)
    0x7c0903a6,  // mtctr r0
    0x4e800420,  // bctr
};

// Template sizes are in bytes, not words: 9 * 4 = 36 for the linkage code, 4 * 4 = 16 and 6 * 4 =
// 24 for the stubs. Changing a template's length means changing the size here as well.
constexpr xcoff_format_ops xcoff32_record(uint32_t arch, uint64_t mach, uint32_t rtinit_size) {
  return xcoff_format_ops{
      .coff = coff32_ops(),
      .magic = XCOFF32_MAGIC,
      .arch = arch,
      .mach = mach,
      .read_loader_header = xcoff_read_loader_header,
      .write_loader_header = xcoff_write_loader_header,
      .read_loader_symbol = xcoff_read_loader_symbol,
      .write_loader_symbol = xcoff_write_loader_symbol,
      .read_loader_reloc = xcoff_read_loader_reloc,
      .write_loader_reloc = xcoff_write_loader_reloc,
      .loader_header_size = 32,
      .loader_symbol_size = 24,
      .loader_reloc_size = 12,
      .descriptor_size = 12,
      .small_aouthdr_size = 28,
      .loader_version = 1,
      .store_symbol_name = xcoff_store_symbol_name,
      .store_loader_symbol_name = xcoff_store_loader_symbol_name,
      .loader_reloc_howto = &xcoff_loader_reloc_howto,
      .section_for_storage_class = xcoff_section_for_storage_class,
      .lineno_count_too_big = xcoff_lineno_count_too_big,
      .reloc_count_too_big = xcoff_reloc_count_too_big,
      .loader_symbols_offset = xcoff_loader_symbols_offset,
      .loader_relocs_offset = xcoff_loader_relocs_offset,
      .glink_code = xcoff_glink_template,
      .glink_size = 36,
      .rtinit_size = rtinit_size,
      .build_rtinit = xcoff_build_rtinit_object,
      .stub_indirect_code = xcoff_stub_indirect_template,
      .stub_indirect_size = 16,
      .stub_shared_code = xcoff_stub_shared_template,
      .stub_shared_size = 24,
  };
}

// The magic number is the only thing that varies between the 64-bit records. The loader symbol
// size of 24 and both stub sizes are carried over from the 32-bit record.
constexpr xcoff_format_ops xcoff64_record(uint32_t magic) {
  xcoff_format_ops o = xcoff32_record(kam_arch_powerpc, 620, 88);
  // Replaces the whole nested table, since the copy still holds the 32-bit swaps and sizes.
  o.coff = coff64_ops();
  o.magic = magic;
  o.loader_header_size = 56;
  o.loader_reloc_size = 16;
  // A function descriptor is three pointers: 3 * 8 = 24 here, 3 * 4 = 12 in the 32-bit record.
  o.descriptor_size = 24;
  // Clears the inherited 28, which describes a 32-bit header.
  o.small_aouthdr_size = 0;
  o.loader_version = 2;
  o.read_loader_header = xcoff64_read_loader_header;
  o.write_loader_header = xcoff64_write_loader_header;
  o.read_loader_symbol = xcoff64_read_loader_symbol;
  o.write_loader_symbol = xcoff64_write_loader_symbol;
  o.read_loader_reloc = xcoff64_read_loader_reloc;
  o.write_loader_reloc = xcoff64_write_loader_reloc;
  o.store_symbol_name = xcoff64_store_symbol_name;
  o.store_loader_symbol_name = xcoff64_store_loader_symbol_name;
  o.loader_reloc_howto = &xcoff64_loader_reloc_howto;
  o.section_for_storage_class = xcoff64_section_for_storage_class;
  o.lineno_count_too_big = xcoff64_lineno_count_too_big;
  o.reloc_count_too_big = xcoff64_reloc_count_too_big;
  o.loader_symbols_offset = xcoff64_loader_symbols_offset;
  o.loader_relocs_offset = xcoff64_loader_relocs_offset;
  o.glink_code = xcoff64_glink_template;
  // Ten words of 4 bytes; the inherited 36 would drop the last word of the traceback table.
  o.glink_size = 40;
  o.stub_indirect_code = xcoff64_stub_indirect_template;
  o.stub_shared_code = xcoff64_stub_shared_template;
  o.build_rtinit = xcoff64_build_rtinit_object;
  return o;
}

}  // namespace

constinit const xcoff_format_ops xcoff_rs6000_format_ops =
    xcoff32_record(kam_arch_rs6000, 6000, 64);
// Differs from the RS/6000 record only in architecture, machine and an rtinit_size of 0. The
// build_rtinit pointer is still set, so testing that pointer does not tell the two apart.
constinit const xcoff_format_ops xcoff_powermac_format_ops =
    xcoff32_record(kam_arch_powerpc, 32, 0);
constinit const xcoff_format_ops xcoff64_format_ops = xcoff64_record(XCOFF64_MAGIC);
constinit const xcoff_format_ops xcoff64_aix5_format_ops = xcoff64_record(XCOFF64_AIX5_MAGIC);

// Returns false whatever is asked and changes nothing, so long_section_names stays at the 0 set in
// the table.
bool coff_long_names_fixed(kam*, int) { return false; }
bool coff64_long_names_fixed(kam*, int) { return false; }

// Flavour alone is not enough: a target without private format data is rejected first, even if
// marked COFF or XCOFF. A null target gives false, but abfd itself is dereferenced unchecked and
// must not be null.
bool coff_flavoured(const kam* abfd) {
  if (abfd->target == nullptr || abfd->target->format_private_data == nullptr) return false;
  return abfd->target->flavour == kam_flavour_xcoff || abfd->target->flavour == kam_flavour_coff;
}
