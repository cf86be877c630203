// The ELF backend records the vectors point at.  The generic records carry
// the constants of a target of any machine; the PowerPC records carry the
// constants the probes read, and their ports add their hooks.

#include "objfile/targets/elf_generic_targets.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_properties.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/ppc32/ppc_elf_backend.h"
#include "objfile/elf/elf_core.h"
#include "objfile/ppc64/ppc64_backend.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"

// The generic values of the small hooks.

void _kam_elf_no_dynamic_index_sections(kam*) {}

int _kam_elf_default_classify_reloc(const kam_link_info*, const asection*,
                                    const Elf_Internal_Rela*) {
  return reloc_class_normal;
}

namespace {

// Hooks of every record.
constexpr elf_backend_data common_backend(const elf_class_info* ci) {
  elf_backend_data b = elf_backend_defaults(ci);
  // Core files.
  b.section_from_segment = _kam_elf_section_from_segment;
  b.core_image_build_id = _kam_elf_core_image_build_id;
  b.find_special_section = _kam_elf_find_special_section;
  b.reloc_target_by_name = _kam_elf_reloc_target_by_name;
  // File layout and headers.
  b.fill_file_header = _kam_elf_fill_file_header;
  b.finish_headers = _kam_elf_settle_file_type;
  // Small hooks with fixed answers.
  b.pick_dynamic_index_sections = _kam_elf_no_dynamic_index_sections;
  b.classify_reloc = _kam_elf_default_classify_reloc;
  b.eh_address_bytes = _kam_elf_eh_frame_addr_width;
  b.eh_pcrel_ok = _kam_elf_eh_frame_rel_allowed;
  b.eh_lsda_pcrel_ok = _kam_elf_eh_frame_rel_allowed;
  b.eh_encode_address = _kam_elf_eh_frame_pcrel_encoding;
  b.link_order_error = _kam_report_error;
  // Edited sections, property notes.
  b.after_writing = _kam_elf_check_osabi_features;
  b.is_code_type = _kam_elf_is_code_type;
  b.symbol_as_function = _kam_elf_symbol_as_function;
  b.copy_link_info_fields = _kam_elf_copy_link_info_fields;
  b.property_setup = _kam_elf_link_gather_properties;
  b.secondary_reloc_init = _kam_elf_adopt_secondary_reloc;
  b.secondary_reloc_read = _kam_elf_read_secondary_relocs;
  b.secondary_reloc_write = _kam_elf_write_secondary_relocs;
  // ELF linking defaults.
  b.make_symbol_local = _kam_elf_make_symbol_local;
  b.merge_indirect_symbol = _kam_elf_transfer_indirect_symbol;
  b.find_archive_member_symbol = _kam_elf_find_archive_symbol;
  b.copy_relocs_out = _kam_elf_copy_relocs_out;
  b.reloc_vectors_compatible = _kam_elf_reloc_vectors_identical;
  b.is_common_definition = _kam_elf_symbol_in_common;
  b.common_index = _kam_elf_shndx_for_common;
  b.common_section_of = _kam_elf_section_for_common;
  b.got_entry_bytes = _kam_elf_got_entry_size;
  b.gc_roots = _kam_elf_gc_keep_listed_symbols;
  b.gc_mark_dynamic_refs = _kam_elf_gc_keep_dynamic_ref;
  b.gc_reloc_target = _kam_elf_gc_mark_hook;
  b.gc_mark_more = _kam_elf_gc_mark_extras;
  b.discarded_reference_action = _kam_elf_discarded_ref_policy;
  // Dynamic linking defaults.
  b.skip_section_dynsym = _kam_elf_no_dynsym_for_section;
  b.as_needed_notice = _kam_elf_report_as_needed;
  b.symbol_hashed = _kam_elf_symbol_is_hashable;
  b.add_libc_version_needs = _kam_elf_request_relr_version_need;
  return b;
}

// The generic records take a header of any type the generic code does not
// know as an ordinary section.
constexpr elf_backend_data generic_backend(const elf_class_info* ci) {
  elf_backend_data b = common_backend(ci);
  b.take_section_header = _kam_elf_build_section_from_header;
  return b;
}

constexpr elf_special_section ppc64_special_sections[] = {
    {".plt", 4, 0, SHT_NOBITS, 0},
    {".sbss", 5, -2, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {".sdata", 6, -2, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".toc", 4, 0, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".toc1", 5, 0, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".tocbss", 7, 0, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {nullptr, 0, 0, 0, 0},
};

// The PowerPC64 records' flags: RELA relocations, whose addends against
// section symbols move when they are rewritten; DT_RELA leaves out the PLT
// relocations; .plt has no contents in the file; sections can be
// collected and their GOT and PLT references counted; .dynbss and
// .data.rel.ro copies; PLT entries aligned to 8 bytes.
constexpr uint32_t PPC64_BACKEND_FLAGS =
    ELF_BE_MAY_USE_RELA | ELF_BE_DEFAULT_USE_RELA | ELF_BE_RELA_PLTS_AND_COPIES |
    ELF_BE_RELA_NORMAL | ELF_BE_DTREL_EXCLUDES_PLT | ELF_BE_PLT_NOT_LOADED |
    elf_backend_plt_alignment_bits(3) | ELF_BE_CAN_GC_SECTIONS | ELF_BE_CAN_REFCOUNT |
    ELF_BE_WANT_DYNBSS | ELF_BE_WANT_DYNRELRO;

// The PowerPC32 records' flags: those of PowerPC64 but for the PLT ones,
// with a _GLOBAL_OFFSET_TABLE_ symbol, an executable stack by default and
// relaxed contents kept with their raw size; PLT entries aligned to 4
// bytes.  The SVR4 and FreeBSD records' .plt has no contents in the file;
// VxWorks has a read-only .plt with .got.plt and _PROCEDURE_LINKAGE_TABLE_,
// and DT_RELA leaves out its relocations.
constexpr uint32_t PPC32_BACKEND_FLAGS =
    ELF_BE_MAY_USE_RELA | ELF_BE_DEFAULT_USE_RELA | ELF_BE_RELA_PLTS_AND_COPIES |
    ELF_BE_RELA_NORMAL | elf_backend_plt_alignment_bits(2) | ELF_BE_CAN_GC_SECTIONS |
    ELF_BE_CAN_REFCOUNT | ELF_BE_WANT_GOT_SYM | ELF_BE_WANT_DYNBSS | ELF_BE_WANT_DYNRELRO |
    ELF_BE_DEFAULT_EXECSTACK | ELF_BE_CACHES_RAWSIZE;
constexpr uint32_t PPC32_SVR4_BACKEND_FLAGS = PPC32_BACKEND_FLAGS | ELF_BE_PLT_NOT_LOADED;
constexpr uint32_t PPC32_VXWORKS_BACKEND_FLAGS = PPC32_BACKEND_FLAGS | ELF_BE_DTREL_EXCLUDES_PLT |
                                                 ELF_BE_WANT_GOT_PLT | ELF_BE_PLT_READONLY |
                                                 ELF_BE_WANT_PLT_SYM;

constexpr elf_backend_data ppc64_backend(int32_t os_abi) {
  elf_backend_data b = common_backend(&elf64_class_info);
  b.arch = kam_arch_powerpc;
  b.target_kind = ELF_TARGET_PPC64;
  b.machine = EM_PPC64;
  b.os_abi = os_abi;
  b.max_page_size = 0x10000;
  b.min_page_size = 0x1000;
  b.common_page_size = 0x1000;
  b.flags = PPC64_BACKEND_FLAGS;
  b.got_header_bytes = 8;
  b.special_sections = ppc64_special_sections;
  b.image_from_memory = kam_elf64_object_from_memory;
  ppc64_elf_fill_backend(b);
  b.pick_dynamic_index_sections = _kam_elf_choose_two_index_sections;
  b.reloc_vectors_compatible = _kam_elf_reloc_vectors_same_arch;
  return b;
}

constexpr elf_backend_data ppc32_backend(int32_t os_abi, bool vxworks) {
  elf_backend_data b = common_backend(&elf32_class_info);
  // The PowerPC32 port's own hook hands such headers to the section maker.
  b.take_section_header = _kam_elf_build_section_from_header;
  b.arch = kam_arch_powerpc;
  b.target_kind = ELF_TARGET_PPC32;
  b.target_os = vxworks ? ELF_TARGET_OS_VXWORKS : ELF_TARGET_OS_GENERIC;
  b.machine = EM_PPC;
  b.machine_alt1 = EM_CYGNUS_POWERPC;
  b.machine_alt2 = EM_PPC_OLD;
  b.os_abi = os_abi;
  b.max_page_size = 0x10000;
  b.min_page_size = 0x1000;
  b.common_page_size = 0x1000;
  b.flags = vxworks ? PPC32_VXWORKS_BACKEND_FLAGS : PPC32_SVR4_BACKEND_FLAGS;
  b.got_header_bytes = vxworks ? 12 : 0;
  b.image_from_memory = kam_elf32_object_from_memory;
  b.reloc_vectors_compatible = _kam_elf_reloc_vectors_same_arch;
  ppc_elf_fill_backend(b, vxworks);
  b.pick_dynamic_index_sections = _kam_elf_choose_one_index_section;
  return b;
}

}  // namespace

constinit const elf_backend_data elf64_generic_backend = [] {
  elf_backend_data b = generic_backend(&elf64_class_info);
  b.howto_from_rela = kam_elf64_plain_rela_howto;
  b.howto_from_rel = kam_elf64_plain_rel_howto;
  b.image_from_memory = kam_elf64_object_from_memory;
  return b;
}();
constinit const elf_backend_data elf32_generic_backend = [] {
  elf_backend_data b = generic_backend(&elf32_class_info);
  b.howto_from_rela = kam_elf32_plain_rela_howto;
  b.howto_from_rel = kam_elf32_plain_rel_howto;
  b.image_from_memory = kam_elf32_object_from_memory;
  return b;
}();
constinit const elf_backend_data ppc64_elf_backend = ppc64_backend(0);
constinit const elf_backend_data ppc64_elf_fbsd_backend = ppc64_backend(elfc::ELFOSABI_FREEBSD);
constinit const elf_backend_data ppc32_elf_backend = ppc32_backend(0, false);
constinit const elf_backend_data ppc32_elf_fbsd_backend = ppc32_backend(elfc::ELFOSABI_FREEBSD, false);
constinit const elf_backend_data ppc32_elf_vxworks_backend = ppc32_backend(0, true);
