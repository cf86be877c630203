// The program's target vectors.  The formats' own areas replace the refusing
// operations with their real ones (and may move a vector's definition into
// their own directory); the constants here are final.

#include <string_view>

#include "objfile/arch.h"
#include "objfile/archive.h"
#include "objfile/archive_write.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_copy.h"
#include "objfile/elf/elf_core.h"
#include "objfile/targets/elf_generic_targets.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_secmerge.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/genlink.h"
#include "objfile/ppc32/ppc_elf_backend.h"
#include "objfile/ppc64/ppc64_backend.h"
#include "objfile/handle.h"
#include "objfile/plugin.h"
#include "objfile/simple_vectors.h"
#include "objfile/stub_ops.h"
#include "objfile/targets.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Slot is the slot's own function pointer type, so one name serves operations of many signatures:
// refuse<kam_slot::read_symbols> has exactly the type the read_symbols member expects. An
// initializer that names a slot of a different signature does not compile.
template <typename Slot>
constexpr Slot refuse = kam_refusing<Slot>::op;

// Builds the base that the vector builders below start from: identity and limits come from the
// header, byte-order routines are chosen by endianness, and operations refuse, answer a fixed
// value or do a generic job. Callers then overwrite slots in their own copy, so the order of those
// later assignments decides what a finished vector does.
constexpr kam_format_vector make_defaults(const kam_vector_header& h) {
  // Anything other than KAM_ENDIAN_LITTLE takes the big-endian routines. The simple formats pass
  // KAM_ENDIAN_UNKNOWN, so their endian fields say unknown while their load and store slots are
  // the big-endian ones.
  const bool little = h.endian == KAM_ENDIAN_LITTLE;
  // Designated initializers have to follow the declaration order of kam_format_vector, so a new
  // slot goes at its matching place here. A member left out would not refuse; it would get its
  // default value, which for a plain function pointer is null.
  return kam_format_vector{
      .name = h.name,
      .flavour = h.flavour,
      .data_endian = h.endian,
      .header_endian = h.endian,
      .allowed_file_flags = h.allowed_file_flags,
      .allowed_section_flags = h.allowed_section_flags,
      .symbol_prefix_char = 0,
      .archive_name_pad = h.archive_name_pad,
      .archive_name_max = h.archive_name_max,
      .probe_rank = h.probe_rank,
      .retain_unused_section_symbols = true,

      .data_load64 = little ? kam_load_le64 : kam_load_be64,
      .data_load64_signed = little ? kam_load_le64_signed : kam_load_be64_signed,
      .data_store64 = little ? kam_store_le64 : kam_store_be64,
      .data_load32 = little ? kam_load_le32 : kam_load_be32,
      .data_load32_signed = little ? kam_load_le32_signed : kam_load_be32_signed,
      .data_store32 = little ? kam_store_le32 : kam_store_be32,
      .data_load16 = little ? kam_load_le16 : kam_load_be16,
      .data_load16_signed = little ? kam_load_le16_signed : kam_load_be16_signed,
      .data_store16 = little ? kam_store_le16 : kam_store_be16,
      .hdr_load64 = little ? kam_load_le64 : kam_load_be64,
      .hdr_load64_signed = little ? kam_load_le64_signed : kam_load_be64_signed,
      .hdr_store64 = little ? kam_store_le64 : kam_store_be64,
      .hdr_load32 = little ? kam_load_le32 : kam_load_be32,
      .hdr_load32_signed = little ? kam_load_le32_signed : kam_load_be32_signed,
      .hdr_store32 = little ? kam_store_le32 : kam_store_be32,
      .hdr_load16 = little ? kam_load_le16 : kam_load_be16,
      .hdr_load16_signed = little ? kam_load_le16_signed : kam_load_be16_signed,
      .hdr_store16 = little ? kam_store_le16 : kam_store_be16,

      .probe_format = {_kam_stub_not_this_format, _kam_stub_not_this_format,
                       _kam_stub_not_this_format, _kam_stub_not_this_format},
      .begin_format = {_kam_stub_refuse, _kam_stub_refuse, _kam_stub_refuse, _kam_stub_refuse},
      .emit_format = {_kam_stub_refuse, _kam_stub_refuse, _kam_stub_refuse, _kam_stub_refuse},

      // Nothing is built by a format that recognises nothing: releasing and
      // section bookkeeping succeed.
      .release_file = _kam_stub_true,
      .drop_caches = _kam_generic_drop_caches,
      .on_section_created = kam_answering<kam_slot::on_section_created, true>::op,
      .read_section_bytes = refuse<kam_slot::read_section_bytes>,

      .clone_private_file_data = _kam_stub_true_clone_file,
      .combine_private_file_data = _kam_stub_true_combine,
      .prepare_private_section_data = _kam_generic_prepare_private_section_data,
      .clone_private_section_data = _kam_stub_true_clone_section,
      .clone_private_symbol_data = _kam_stub_true_clone_symbol,
      .clone_private_header_data = _kam_stub_true_clone_file,
      .assign_private_flags = _kam_stub_true_assign_flags,
      .dump_private_file_data = _kam_stub_true_dump,

      .core_crash_command = _kam_stub_core_command,
      .core_crash_signal = _kam_stub_core_signal,
      .core_fits_executable = _kam_stub_core_fits,
      .core_process_id = _kam_stub_core_pid,

      .load_symbol_index = refuse<kam_slot::load_symbol_index>,
      .load_long_name_table = refuse<kam_slot::load_long_name_table>,
      .build_long_name_table = refuse<kam_slot::build_long_name_table>,
      .fit_member_name = refuse<kam_slot::fit_member_name>,
      .emit_symbol_index = refuse<kam_slot::emit_symbol_index>,
      .parse_member_header = _kam_stub_no_member_header,
      .emit_member_header = refuse<kam_slot::emit_member_header>,
      .next_member = refuse<kam_slot::next_member>,
      .member_at_index = refuse<kam_slot::member_at_index>,
      .member_stat = refuse<kam_slot::member_stat>,
      .refresh_index_stamp = refuse<kam_slot::refresh_index_stamp>,

      .symtab_space_needed = _kam_stub_refuse_count,
      .read_symbols = refuse<kam_slot::read_symbols>,
      .new_symbol = refuse<kam_slot::new_symbol>,
      .describe_symbol = refuse<kam_slot::describe_symbol>,
      .symbol_summary = refuse<kam_slot::symbol_summary>,
      .symbol_version_text = refuse<kam_slot::symbol_version_text>,
      .is_local_label = refuse<kam_slot::is_local_label>,
      .is_format_special_symbol = kam_answering<kam_slot::is_format_special_symbol, false>::op,
      .line_numbers_of = refuse<kam_slot::line_numbers_of>,
      .locate_source_line = refuse<kam_slot::locate_source_line>,
      .locate_source_line_alt = refuse<kam_slot::locate_source_line_alt>,
      .locate_symbol_line = refuse<kam_slot::locate_symbol_line>,
      .locate_inline_caller = refuse<kam_slot::locate_inline_caller>,
      .new_debug_symbol = refuse<kam_slot::new_debug_symbol>,
      .read_compact_symbols = refuse<kam_slot::read_compact_symbols>,
      .expand_compact_symbol = refuse<kam_slot::expand_compact_symbol>,

      .reloc_space_needed = refuse<kam_slot::reloc_space_needed>,
      .read_relocs = refuse<kam_slot::read_relocs>,
      .assign_section_relocs = refuse<kam_slot::assign_section_relocs>,
      .howto_for_code = refuse<kam_slot::howto_for_code>,
      .howto_for_name = refuse<kam_slot::howto_for_name>,

      .choose_arch_mach = _kam_generic_choose_arch_mach,
      .write_section_bytes = refuse<kam_slot::write_section_bytes>,

      .headers_size = refuse<kam_slot::headers_size>,
      .relocated_section_bytes = refuse<kam_slot::relocated_section_bytes>,
      .relax_one_section = refuse<kam_slot::relax_one_section>,
      .new_link_table = refuse<kam_slot::new_link_table>,
      .add_link_symbols = _kam_stub_refuse_link,
      .symbols_only_input = refuse<kam_slot::symbols_only_input>,
      .copy_link_symbol_kind = refuse<kam_slot::copy_link_symbol_kind>,
      .complete_link = _kam_stub_refuse_link,
      .may_split_section = refuse<kam_slot::may_split_section>,
      .scan_link_relocs = _kam_stub_refuse_link,
      .collect_unused_sections = _kam_stub_refuse_link,
      .match_section_flags = refuse<kam_slot::match_section_flags>,
      .merge_mergeable_sections = _kam_stub_refuse_link,
      .is_section_group = refuse<kam_slot::is_section_group>,
      .section_group_name = refuse<kam_slot::section_group_name>,
      .drop_section_group = refuse<kam_slot::drop_section_group>,
      .dedupe_linked_section = refuse<kam_slot::dedupe_linked_section>,
      .allocate_common_symbol = refuse<kam_slot::allocate_common_symbol>,
      .hide_link_symbol = refuse<kam_slot::hide_link_symbol>,
      .define_section_bounds_symbol = refuse<kam_slot::define_section_bounds_symbol>,

      .dynsym_space_needed = _kam_stub_refuse_count,
      .read_dynamic_symbols = refuse<kam_slot::read_dynamic_symbols>,
      .make_synthetic_symbols = refuse<kam_slot::make_synthetic_symbols>,
      .dynreloc_space_needed = _kam_stub_refuse_count,
      .read_dynamic_relocs = refuse<kam_slot::read_dynamic_relocs>,

      .opposite_endian_twin = nullptr,
      .format_private_data = nullptr,
  };
}

// These two masks are the same for each ELF vector, whatever its word size, byte order or port.
// Changing one changes what all of them allow, while the XCOFF and simple builders carry masks of
// their own.
constexpr uint32_t kElfFileFlags = 0xcec1ff;
constexpr uint32_t kElfSectionFlags = 0x3c1a13f;

// Layers an ELF vector in a fixed order: defaults, the shared ELF slots, generic link slots, then
// the port's slots. Each layer may overwrite the one before it, so moving a port filler upwards
// would let shared routines replace the port's own.
constexpr kam_format_vector elf_vector(const char* name, uint32_t endian, uint8_t rank,
                                       const kam_format_vector* twin,
                                       const elf_backend_data* backend) {
  // The name field of an ar member header has 16 bytes. A name ended by '/' gives up one of them
  // to the pad character, which leaves 15 for the name itself; simple_vector pads with spaces and
  // can use all 16.
  kam_format_vector v = make_defaults({
      .name = name,
      .flavour = kam_flavour_elf,
      .endian = endian,
      .allowed_file_flags = kElfFileFlags,
      .allowed_section_flags = kElfSectionFlags,
      .archive_name_pad = '/',
      .archive_name_max = 15,
      .probe_rank = rank,
  });
  // Only the twin's address is needed here, so two vectors can point at each other although one of
  // them is defined later. It is nullptr for a target that has no counterpart in the other byte
  // order.
  v.opposite_endian_twin = twin;

  // ELF object recognition and the records it builds.
  const bool elf64 = name[3] == '6';  // "elf64-..."
  // The word size is read from the fourth character of the name: "elf64-big" has '6' there and
  // "elf32-big" has '3'. A name passed to this builder therefore has to begin with "elf64" or
  // "elf32", since any other fourth character silently selects the 32-bit routines.
  v.probe_format[kam_kind_object] = elf64 ? kam_elf64_recognize_object : kam_elf32_recognize_object;
  v.begin_format[kam_kind_object] = _kam_elf_make_object;
  // Creating a core file uses one routine for both word sizes, unlike recognising one, which is
  // chosen by elf64 further down.
  v.begin_format[kam_kind_core] = _kam_elf_make_core;
  v.on_section_created = _kam_elf_init_section_record;
  v.read_section_bytes = _kam_generic_get_section_contents;
  v.new_symbol = _kam_generic_new_symbol;
  // The backend is what separates vectors that otherwise go through the same steps:
  // powerpc_elf64_vec and powerpc_elf64_fbsd_vec share word size and byte order but carry
  // ppc64_elf_backend and ppc64_elf_fbsd_backend.
  v.format_private_data = backend;
  // These four fillers change v in place and run before the explicit assignments below, so where
  // both set a slot the assignment below is the one that stays. They are evaluated at compile time
  // as part of a constinit initializer and so must remain constexpr.
  kam_use_archive_reading_slots(v);
  kam_use_archive_writing_slots(v);
  kam_elf_fill_vector_slots(v);
  kam_elf_fill_output_slots(v);
  // Core files.
  v.probe_format[kam_kind_core] = elf64 ? kam_elf64_recognize_core : kam_elf32_recognize_core;
  // The four core queries follow the same elf64 choice as the core recogniser, so a core file
  // accepted by the 64-bit probe is also read by the 64-bit routines. Switching one without the
  // others would mix record layouts.
  v.core_crash_command = elf64 ? kam_elf64_core_command : kam_elf32_core_command;
  v.core_crash_signal = elf64 ? kam_elf64_core_signal : kam_elf32_core_signal;
  v.core_fits_executable =
      elf64 ? kam_elf64_core_matches_program : kam_elf32_core_matches_program;
  v.core_process_id = elf64 ? kam_elf64_core_pid : kam_elf32_core_pid;
  // ELF linking: symbol intake, COMDAT groups and the small link slots.
  v.add_link_symbols = elf_link_add_object_symbols;
  v.dedupe_linked_section = _kam_elf_resolve_duplicate_section;
  v.scan_link_relocs = _kam_elf_prescan_relocs;
  v.hide_link_symbol = _kam_elf_force_symbol_hidden;
  v.copy_link_symbol_kind = _kam_elf_copy_symbol_type_info;
  v.define_section_bounds_symbol = _kam_elf_make_start_stop_symbol;
  // Replaces the refusing default of complete_link, so that an ELF vector can finish a link with
  // the ELF linker unless the port fillers at the end install something else.
  v.complete_link = kam_elf_final_link;
  v.merge_mergeable_sections = _kam_elf_combine_merge_sections;
  // Debug readers ask for relocated contents of an object's sections: the
  // generic routine applies them through the target's relocation kinds.
  v.relocated_section_bytes = _kam_generic_relocated_section_bytes;
  // The generic link slots every ELF vector shares: common allocation,
  // no splitting, group dropping, a relaxation that changes nothing (the
  // ports replace what they do themselves).
  v.allocate_common_symbol = _kam_generic_allocate_common_symbol;
  v.may_split_section = _kam_generic_may_split_section;
  v.drop_section_group = _kam_generic_drop_section_group;
  v.relax_one_section = _kam_generic_relax_one_section;
  v.symbols_only_input = _kam_generic_symbols_only_input;
  // Rank 2 doubles as the mark of a generic target: the four generic vectors pass 2 and the
  // PowerPC ones pass 0 or 1. Giving a real port rank 2 would also pull in the generic target
  // slots.
  if (rank == 2) kam_elf_fill_generic_target_slots(v, elf64);
  // The prefix test covers the whole family, so "elf64-powerpc", "elf64-powerpcle" and both
  // "-freebsd" names get these slots. It comes after the generic link slots so that the port's
  // versions win.
  if (std::string_view(name).starts_with("elf64-powerpc")) ppc64_elf_fill_vector_slots(v);
  // The prefix brings in the 32-bit port for all four elf32-powerpc names, while the flag comes
  // from an exact comparison and is true for "elf32-powerpc-vxworks" alone.
  if (std::string_view(name).starts_with("elf32-powerpc"))
    ppc_elf_fill_vector_slots(v, std::string_view(name) == "elf32-powerpc-vxworks");
  return v;
}

// XCOFF vectors are big-endian throughout, in headers and in data, and this builder names no
// opposite-endian twin. The variants differ in their name, the two flags and the ops table.
constexpr kam_format_vector xcoff_vector(const char* name, bool xcoff64, bool aix5,
                                         const xcoff_format_ops* ops) {
  kam_format_vector v = make_defaults({
      .name = name,
      .flavour = kam_flavour_xcoff,
      .endian = KAM_ENDIAN_BIG,
      .allowed_file_flags = 0xff,
      .allowed_section_flags = 0x137,
      .archive_name_pad = '/',
      .archive_name_max = 15,
      .probe_rank = 0,
  });
  // Runs last, on top of the complete defaults, so a slot this filler does not touch keeps its
  // refusing or neutral routine. The vectors below use three flag pairs: neither set, xcoff64
  // alone, and both.
  kam_xcoff_fill_vector_slots(v, xcoff64, aix5, ops);
  return v;
}

// A simple format; its link slots are the generic ones, or the refusing
// family for a format that cannot take part in a link.  Formats without
// headers of their own report a headers size of 0.
enum class simple_link { generic, unlinkable };

// Gives the text and raw formats their common base. The caller runs the format's own filler on the
// returned copy, so those slots override the link and archive choices made here.
constexpr kam_format_vector simple_vector(const char* name, uint32_t flavour, uint32_t file_flags,
                                          uint32_t section_flags,
                                          simple_link link = simple_link::generic,
                                          bool zero_headers = false) {
  kam_format_vector v = make_defaults({
      .name = name,
      .flavour = flavour,
      .endian = KAM_ENDIAN_UNKNOWN,
      .allowed_file_flags = file_flags,
      .allowed_section_flags = section_flags,
      .archive_name_pad = ' ',
      .archive_name_max = 16,
      .probe_rank = 0,
  });
  // One of the two families is installed in full, so the link slots come from a single source.
  // Among the vectors below only verilog asks for the unlinkable one.
  if (link == simple_link::generic)
    kam_use_generic_link_slots(&v);
  else
    kam_use_unlinkable_link_slots(&v);
  // Follows the link family so that this choice of headers size is the one that stays. With
  // zero_headers false the slot is left to the defaults, the link family and the format's own
  // filler.
  if (zero_headers) v.headers_size = _kam_zero_headers_size;
  kam_use_no_archive_writing_slots(v);
  return v;
}

}  // namespace

// Gives code outside this file the same defaults. The vector is returned by value, so the caller
// can replace slots in its copy without touching any other vector.
kam_format_vector kam_vector_defaults(const kam_vector_header& header) {
  return make_defaults(header);
}

// PowerPC64 ELF.
constinit const kam_format_vector powerpc_elf64_fbsd_vec =
    elf_vector("elf64-powerpc-freebsd", KAM_ENDIAN_BIG, 0, &powerpc_elf64_le_fbsd_vec,
               &ppc64_elf_fbsd_backend);
// constinit makes the compiler reject an initializer that cannot be evaluated at compile time. The
// vectors are thus complete before any dynamic initialization runs, and other static objects may
// use them whatever the order of the translation units.
constinit const kam_format_vector powerpc_elf64_le_fbsd_vec =
    elf_vector("elf64-powerpcle-freebsd", KAM_ENDIAN_LITTLE, 0, &powerpc_elf64_fbsd_vec,
               &ppc64_elf_fbsd_backend);
constinit const kam_format_vector powerpc_elf64_vec =
    elf_vector("elf64-powerpc", KAM_ENDIAN_BIG, 1, &powerpc_elf64_le_vec,
               &ppc64_elf_backend);
// The twin links run both ways: this vector names powerpc_elf64_vec and that one names this. A new
// pair needs both pointers, or a lookup would work in one direction only.
constinit const kam_format_vector powerpc_elf64_le_vec =
    elf_vector("elf64-powerpcle", KAM_ENDIAN_LITTLE, 1, &powerpc_elf64_vec,
               &ppc64_elf_backend);

// PowerPC32 ELF.
constinit const kam_format_vector powerpc_elf32_vec =
    elf_vector("elf32-powerpc", KAM_ENDIAN_BIG, 1, &powerpc_elf32_le_vec,
               &ppc32_elf_backend);
// Shares ppc32_elf_backend with its big-endian twin; name, byte order and twin pointer are all
// that differ in the two calls.
constinit const kam_format_vector powerpc_elf32_le_vec =
    elf_vector("elf32-powerpcle", KAM_ENDIAN_LITTLE, 1, &powerpc_elf32_vec,
               &ppc32_elf_backend);
// Has no little-endian counterpart, hence the null twin. The name still begins with
// "elf32-powerpc" and so receives the 32-bit port's slots, with the vxworks flag false.
constinit const kam_format_vector powerpc_elf32_fbsd_vec =
    elf_vector("elf32-powerpc-freebsd", KAM_ENDIAN_BIG, 0, nullptr,
               &ppc32_elf_fbsd_backend);
// The spelling of this name matters to the code: elf_vector compares the whole string to set the
// port's vxworks flag, so renaming the target here alone would turn that flag off.
constinit const kam_format_vector powerpc_elf32_vxworks_vec =
    elf_vector("elf32-powerpc-vxworks", KAM_ENDIAN_BIG, 1, nullptr,
               &ppc32_elf_vxworks_backend);

// Generic ELF.
constinit const kam_format_vector elf64_big_vec =
    elf_vector("elf64-big", KAM_ENDIAN_BIG, 2, &elf64_little_vec,
               &elf64_generic_backend);
// Both generic word sizes use rank 2, which makes elf_vector call
// kam_elf_fill_generic_target_slots. Their names match neither PowerPC prefix, so no port filler
// follows.
constinit const kam_format_vector elf64_little_vec =
    elf_vector("elf64-little", KAM_ENDIAN_LITTLE, 2, &elf64_big_vec,
               &elf64_generic_backend);
constinit const kam_format_vector elf32_big_vec =
    elf_vector("elf32-big", KAM_ENDIAN_BIG, 2, &elf32_little_vec,
               &elf32_generic_backend);
// The '3' in "elf32" selects the 32-bit recognisers and core routines, and has to agree with the
// elf32_generic_backend passed along with it.
constinit const kam_format_vector elf32_little_vec =
    elf_vector("elf32-little", KAM_ENDIAN_LITTLE, 2, &elf32_big_vec,
               &elf32_generic_backend);

// XCOFF.
constinit const kam_format_vector rs6000_xcoff_vec =
    xcoff_vector("aixcoff-rs6000", false, false, &xcoff_rs6000_format_ops);
constinit const kam_format_vector rs6000_xcoff64_vec =
    xcoff_vector("aixcoff64-rs6000", true, false, &xcoff64_format_ops);
// The one XCOFF vector with both flags set; it differs from rs6000_xcoff64_vec in its name, the
// aix5 flag and the ops table.
constinit const kam_format_vector rs6000_xcoff64_aix_vec =
    xcoff_vector("aix5coff64-rs6000", true, true, &xcoff64_aix5_format_ops);
// Takes the same 32-bit flags as rs6000_xcoff_vec, so only the name and the ops table set the two
// apart.
constinit const kam_format_vector powerpc_xcoff_vec =
    xcoff_vector("xcoff-powermac", false, false, &xcoff_powermac_format_ops);

// Simple formats.
constinit const kam_format_vector srec_vec = [] {
  // The lambda is called on the spot, which allows a mutable local to be filled in steps and still
  // initialise a const, compile-time object. The format's filler comes second so that it overrides
  // the shared base.
  kam_format_vector v = simple_vector("srec", kam_flavour_srec, 0x2, 0x173);
  kam_fill_srec_slots(v, false);
  return v;
}();
constinit const kam_format_vector symbolsrec_vec = [] {
  // Shares the flavour of srec_vec, so code that looks at the flavour alone cannot tell the two
  // apart. The file flag mask has the extra bit 0x10, and the filler gets true instead of false.
  kam_format_vector v = simple_vector("symbolsrec", kam_flavour_srec, 0x12, 0x173);
  kam_fill_srec_slots(v, true);
  return v;
}();
constinit const kam_format_vector ihex_vec = [] {
  // With a file flag mask of 0 this format permits no file flags at all, and its section mask is
  // narrower than the 0x173 of the other simple formats. The last argument gives it a headers size
  // of 0.
  kam_format_vector v =
      simple_vector("ihex", kam_flavour_ihex, 0, 0x103, simple_link::generic, true);
  kam_fill_ihex_slots(v);
  return v;
}();
constinit const kam_format_vector tekhex_vec = [] {
  kam_format_vector v = simple_vector("tekhex", kam_flavour_tekhex, 0x12, 0x173);
  kam_fill_tekhex_slots(v);
  return v;
}();
constinit const kam_format_vector verilog_vec = [] {
  // Output in this format cannot take part in a link, so the refusing family replaces the generic
  // link slots. The zero headers size is still installed, because it is set after that choice.
  kam_format_vector v =
      simple_vector("verilog", kam_flavour_verilog, 0x2, 0x173, simple_link::unlinkable, true);
  kam_fill_verilog_slots(v);
  return v;
}();

constinit const kam_format_vector binary_vec = [] {
  kam_format_vector v =
      simple_vector("binary", kam_flavour_unknown, 0x2, 0x173, simple_link::generic, true);
  // simple_vector sets the rank to 0, so it has to be changed afterwards. Raw binary has no
  // signature to test for; 255 sets it apart from the recognisable formats, and plugin_vec uses
  // the same value.
  v.probe_rank = 255;
  kam_fill_binary_slots(v);
  return v;
}();

constinit const kam_format_vector plugin_vec = [] {
  // Starts from make_defaults because simple_vector would fix an unknown byte order, space-padded
  // 16-character member names and no archive writing, and this vector needs other values for all
  // three.
  kam_format_vector v = make_defaults({
      .name = "plugin",
      .flavour = kam_flavour_unknown,
      .endian = KAM_ENDIAN_LITTLE,
      .allowed_file_flags = 0x1ff,
      .allowed_section_flags = 0x177,
      .archive_name_pad = '/',
      .archive_name_max = 15,
      .probe_rank = 255,
  });
  kam_use_generic_link_slots(&v);
  kam_use_archive_writing_slots(v);
  // Replaces the object entry alone; the other kinds are not touched by this line. Reading symbols
  // goes through the three plugin routines below, which belong together: one gives the table size,
  // one fills the table and one makes a symbol.
  v.probe_format[kam_kind_object] = kam_plugin_probe_format;
  v.symtab_space_needed = kam_plugin_symtab_space_needed;
  v.read_symbols = kam_plugin_read_symbols;
  v.new_symbol = kam_plugin_new_symbol;
  return v;
}();
