// The ELF backend record: the constant per-target record through which the
// generic ELF code learns the target's constants and calls its hooks.  Every
// ELF vector points at one in `format_private_data`.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

struct elf_property;
struct kam_hashed_name;

// A special-section entry: {name, prefix length, suffix length, type, flags};
// a table ends with a NULL name.
struct elf_special_section {
  const char* name;
  int32_t prefix_length;
  int32_t suffix_length;
  uint32_t type;
  uint64_t attr;
};

// Reads one byte range of target memory (image_from_memory).
using elf_memory_reader = int (*)(kam_vma addr, kam_byte* buffer, kam_size_type size);

namespace elf_slot {
using howto_from_rela = bool (*)(kam* abfd, arelent* cache, Elf_Internal_Rela* rela);
using symbol_is_global = bool (*)(kam* abfd, asymbol* sym);
using object_check = bool (*)(kam* abfd);
using adjust_read_symbol = void (*)(kam* abfd, asymbol* sym);
using adjust_symbol_table = void (*)(kam* abfd, elf_symbol_record* symbols, unsigned count);
using adjust_output_symbol_type = void (*)(Elf_Internal_Sym* sym, int type);
// NAME's hash, length and bucket in the link table may come along (KNOWN;
// NULL when not known).
using find_archive_member_symbol = kam_link_hash_entry* (*)(kam* abfd, kam_link_info* info,
                                                            const char* name,
                                                            const kam_hashed_name* known);
using want_section_symbol_names = bool (*)(kam* abfd);
using adjust_output_section_header = bool (*)(kam* obfd, Elf_Internal_Shdr* hdr);
using take_section_header = bool (*)(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                     unsigned shindex);
using section_flags_fixup = bool (*)(const Elf_Internal_Shdr* hdr);
using find_special_section = const elf_special_section* (*)(kam* abfd, asection* sec);
using section_from_segment = bool (*)(kam* abfd, Elf_Internal_Phdr* phdr, int index,
                                      const char* kind);
using adjust_output_header = bool (*)(kam* abfd, Elf_Internal_Shdr* hdr, asection* sec);
using elf_index_of_section = bool (*)(kam* abfd, asection* sec, uint32_t* index);
using on_symbol_added = bool (*)(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                 const char** name, flagword* flags, asection** sec,
                                 kam_vma* value);
// The symbol types (a bit per STT_ value) of ABFD's symbols whose
// on_symbol_added call may do something, asked once before the file's
// symbols come in: the others are not handed to it.  A section index left
// in *SHNDX (0 on entry) narrows them to the symbols of that section.
using symbol_hook_types = uint32_t (*)(kam* abfd, kam_link_info* info, uint32_t* shndx);
using on_symbol_output = int (*)(kam_link_info* info, const char* name, Elf_Internal_Sym* sym,
                                 asection* sec, kam_link_hash_entry* h);
using link_step = bool (*)(kam* abfd, kam_link_info* info);
using skip_section_dynsym = bool (*)(kam* obfd, kam_link_info* info, asection* sec);
using reloc_vectors_compatible = bool (*)(const kam_format_vector* a,
                                          const kam_format_vector* b);
using scan_relocs = bool (*)(kam* abfd, kam_link_info* info, asection* sec,
                             const Elf_Internal_Rela* relocs);
using size_relative_relocs = bool (*)(kam_link_info* info, bool* need_layout);
using finish_relative_relocs = bool (*)(kam_link_info* info);
using as_needed_notice = bool (*)(kam* abfd, kam_link_info* info, int action);
using settle_dynamic_symbol = bool (*)(kam_link_info* info, kam_link_hash_entry* h);
using pick_dynamic_index_sections = void (*)(kam* abfd);
using apply_relocs = int (*)(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                             kam_byte* contents, Elf_Internal_Rela* relocs,
                             Elf_Internal_Sym* local_syms, asection** local_sections);
using complete_dynamic_symbol = bool (*)(kam* obfd, kam_link_info* info, kam_link_hash_entry* h,
                                         Elf_Internal_Sym* sym);
using after_writing = bool (*)(kam* abfd);
using count_extra_segments = int (*)(kam* abfd, kam_link_info* info);
using accept_uncovered_phdr = bool (*)(const Elf_Internal_Phdr* phdr);
using gc_mark_dynamic_refs = bool (*)(kam_link_hash_entry* h, void* info);
using gc_reloc_target = asection* (*)(asection* sec, kam_link_info* info,
                                      Elf_Internal_Rela* rel, kam_link_hash_entry* h,
                                      Elf_Internal_Sym* sym);
// The hook that follows the relocations of SEC in a walk whose hook is the
// backend's gc_reloc_target, with what holds for the whole section asked once.
using gc_section_reloc_target = gc_reloc_target (*)(asection* sec, kam_link_info* info);
using gc_mark_more = bool (*)(kam_link_info* info, void* mark_hook);
using symbol_print_name = const char* (*)(kam* abfd, void* stream, asymbol* sym);
using emit_symbols = bool (*)(kam* obfd, kam_link_info* info, void* data, void* emit);
using filter_import_symbols = unsigned (*)(kam* abfd, kam_link_info* info, asymbol** symbols,
                                           long count);
using merge_indirect_symbol = void (*)(kam_link_info* info, kam_link_hash_entry* dir,
                                       kam_link_hash_entry* ind);
using make_symbol_local = void (*)(kam_link_info* info, kam_link_hash_entry* h, bool force_local);
using check_symbol_fixup = bool (*)(kam_link_info* info, kam_link_hash_entry* h);
using merge_visibility = void (*)(kam_link_hash_entry* h, unsigned st_other, bool definition,
                                  bool dynamic);
using target_dtag_name = const char* (*)(uint64_t tag);
using exempt_undefined = bool (*)(kam_link_info* info, kam_link_hash_entry* h);
using copy_relocs_out = bool (*)(kam* obfd, asection* sec, Elf_Internal_Shdr* rel_hdr,
                                 Elf_Internal_Rela* relocs);
using after_reloc_rewrite = bool (*)(kam* obfd, kam_link_info* info);
using count_output_relocs = unsigned (*)(kam_link_info* info, asection* sec);
using count_extra_relocs = unsigned (*)(kam_link_info* info);
using may_sort_relocs = bool (*)(asection* sec);
using read_core_note = bool (*)(kam* abfd, elf_note_record* note);
using put_core_note = char* (*)(kam* abfd, char* buffer, int* size, int type, ...);
using section_flag_by_name = flagword (*)(const char* name);
using classify_reloc = int (*)(const kam_link_info* info, const asection* rel_sec,
                               const Elf_Internal_Rela* rela);
using discard_target_info = bool (*)(kam* abfd, void* cookie, kam_link_info* info);
using tolerate_discarded_targets = bool (*)(kam* abfd);
using discarded_reference_action = unsigned (*)(asection* sec);
using eh_address_bytes = unsigned (*)(kam* abfd, asection* sec);
using eh_pcrel_ok = bool (*)(kam* abfd, kam_link_info* info);
using eh_encode_address = kam_byte (*)(kam* abfd, kam_link_info* info, asection* osec,
                                       kam_vma offset, asection* loc_sec, kam_vma loc_offset,
                                       kam_vma* encoded);
using write_special_section = bool (*)(kam* obfd, asection* sec, kam_link_info* info,
                                       kam_byte* contents);
using add_libc_version_needs = void (*)(kam_link_info* info);
using locals_end_at_section_symbols = bool (*)(kam* obfd);
using image_from_memory = kam* (*)(kam* templ, kam_vma ehdr_vma, kam_size_type size,
                                   kam_vma* loadbase, elf_memory_reader reader);
using core_image_build_id = bool (*)(kam* abfd, kam_vma offset);
using plt_entry_address = kam_vma (*)(kam_vma index, const asection* plt, const arelent* rel);
using is_common_definition = bool (*)(const Elf_Internal_Sym* sym);
using common_index = uint32_t (*)(asection* sec);
using common_section_of = asection* (*)(asection* sec);
using symbol_merge_check = bool (*)(kam_link_hash_entry* h, const Elf_Internal_Sym* sym,
                                    asection** psec, bool newdef, bool olddef, kam* oldbfd,
                                    const asection* oldsec);
using symbol_hashed = bool (*)(kam_link_hash_entry* h);
using record_alt_hash_symbol = void (*)(kam_link_info* info, kam_link_hash_entry* h,
                                        kam_vma value);
using is_code_type = bool (*)(unsigned type);
using symbol_as_function = kam_size_type (*)(asymbol* sym, asection* sec, kam_vma* code_off);
using reloc_target_by_name = asection* (*)(kam* abfd, const char* name);
using copy_link_info_fields = bool (*)(const kam* ibfd, kam* obfd,
                                       const Elf_Internal_Shdr* ihdr, Elf_Internal_Shdr* ohdr);
using link_order_error = void (*)(const char* fmt, ...);
using got_entry_bytes = kam_vma (*)(kam* abfd);
using attr_tag_kind = int (*)(unsigned tag);
using attr_emit_order = unsigned (*)(int index);
using attr_merge_unknown = bool (*)(kam* abfd, int tag);
using property_parse = int (*)(kam* abfd, unsigned type, kam_byte* data, unsigned size);
using property_merge = bool (*)(kam_link_info* info, kam* abfd, kam* bbfd, elf_property* aprop,
                                elf_property* bprop);
using property_setup = kam* (*)(kam_link_info* info);
using property_fixup = void (*)(kam_link_info* info, elf_property_list** list);
using compact_eh_encoding = int (*)(kam_link_info* info);
using unwind_stop_opcode = unsigned (*)(kam_link_info* info);
using secondary_reloc_init = bool (*)(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                      unsigned shindex);
using secondary_reloc_read = bool (*)(kam* abfd, asection* sec, asymbol** symbols, bool dynamic);
using secondary_reloc_write = bool (*)(kam* abfd, asection* sec);
}  // namespace elf_slot

// Flag-word bits.
enum : uint32_t {
  ELF_BE_COLLECT = 1u << 0,
  ELF_BE_TYPE_CHANGE_OK = 1u << 1,
  ELF_BE_MAY_USE_REL = 1u << 2,
  ELF_BE_MAY_USE_RELA = 1u << 3,
  ELF_BE_DEFAULT_USE_RELA = 1u << 4,
  ELF_BE_RELA_PLTS_AND_COPIES = 1u << 5,
  ELF_BE_RELA_NORMAL = 1u << 6,
  ELF_BE_DTREL_EXCLUDES_PLT = 1u << 7,
  ELF_BE_SIGN_EXTEND_VMA = 1u << 8,
  ELF_BE_WANT_GOT_PLT = 1u << 9,
  ELF_BE_PLT_READONLY = 1u << 10,
  ELF_BE_WANT_PLT_SYM = 1u << 11,
  ELF_BE_PLT_NOT_LOADED = 1u << 12,
  ELF_BE_PLT_ALIGNMENT_SHIFT = 13,  // 4 bits
  ELF_BE_CAN_GC_SECTIONS = 1u << 17,
  ELF_BE_CAN_REFCOUNT = 1u << 18,
  ELF_BE_WANT_GOT_SYM = 1u << 19,
  ELF_BE_WANT_DYNBSS = 1u << 20,
  ELF_BE_WANT_DYNRELRO = 1u << 21,
  ELF_BE_WANT_P_PADDR_ZERO = 1u << 22,
  ELF_BE_NO_PAGE_ALIAS = 1u << 23,
  ELF_BE_DEFAULT_EXECSTACK = 1u << 24,
  ELF_BE_CACHES_RAWSIZE = 1u << 25,
  ELF_BE_EXTERN_PROTECTED_DATA = 1u << 26,
  ELF_BE_ALWAYS_RENUMBER_DYNSYMS = 1u << 27,
  ELF_BE_LINUX_PRPSINFO32_UGID16 = 1u << 28,
  ELF_BE_LINUX_PRPSINFO64_UGID16 = 1u << 29,
  ELF_BE_USE_MMAP = 1u << 30,
  // All merge_visibility does for a regular input's symbol: a definition's
  // st_other bits above the visibility replace the entry's.  The symbol
  // intake does that itself and calls the hook only for libraries.
  ELF_BE_DEFINITION_SETS_ST_OTHER = 1u << 31,
};

struct elf_backend_data {
  // Constants.
  uint32_t arch;
  uint32_t target_kind;
  uint32_t target_os;
  int32_t machine;
  int32_t os_abi;
  uint64_t max_page_size;
  uint64_t min_page_size;
  uint64_t common_page_size;
  uint64_t load_align;
  uint32_t dynamic_section_flags;
  const void* arch_data;

  // Hooks, in slot order.
  elf_slot::howto_from_rela howto_from_rela;
  elf_slot::howto_from_rela howto_from_rel;
  elf_slot::symbol_is_global symbol_is_global;
  elf_slot::object_check object_check;
  elf_slot::adjust_read_symbol adjust_read_symbol;
  elf_slot::adjust_symbol_table adjust_symbol_table;
  elf_slot::adjust_output_symbol_type adjust_output_symbol_type;
  elf_slot::find_archive_member_symbol find_archive_member_symbol;
  elf_slot::want_section_symbol_names want_section_symbol_names;
  elf_slot::adjust_output_section_header adjust_output_section_header;
  elf_slot::take_section_header take_section_header;
  elf_slot::section_flags_fixup section_flags_fixup;
  elf_slot::find_special_section find_special_section;
  elf_slot::section_from_segment section_from_segment;
  elf_slot::adjust_output_header adjust_output_header;
  elf_slot::elf_index_of_section elf_index_of_section;
  elf_slot::on_symbol_added on_symbol_added;
  elf_slot::on_symbol_output on_symbol_output;
  elf_slot::link_step make_dynamic_sections;
  elf_slot::skip_section_dynsym skip_section_dynsym;
  elf_slot::reloc_vectors_compatible reloc_vectors_compatible;
  elf_slot::scan_relocs scan_relocs;
  elf_slot::size_relative_relocs size_relative_relocs;
  elf_slot::finish_relative_relocs finish_relative_relocs;
  elf_slot::link_step prescan_relocs;
  elf_slot::as_needed_notice as_needed_notice;
  elf_slot::settle_dynamic_symbol settle_dynamic_symbol;
  elf_slot::link_step size_sections_early;
  elf_slot::link_step size_sections_late;
  elf_slot::link_step drop_empty_dynamic_sections;
  elf_slot::pick_dynamic_index_sections pick_dynamic_index_sections;
  elf_slot::apply_relocs apply_relocs;
  elf_slot::complete_dynamic_symbol complete_dynamic_symbol;
  elf_slot::link_step complete_dynamic_sections;
  elf_slot::link_step before_writing;
  elf_slot::after_writing after_writing;
  elf_slot::count_extra_segments count_extra_segments;
  elf_slot::link_step edit_segment_map;
  elf_slot::link_step finish_headers;
  elf_slot::accept_uncovered_phdr accept_uncovered_phdr;
  elf_slot::link_step gc_roots;
  elf_slot::gc_mark_dynamic_refs gc_mark_dynamic_refs;
  elf_slot::gc_reloc_target gc_reloc_target;
  elf_slot::gc_section_reloc_target gc_section_reloc_target;
  elf_slot::gc_mark_more gc_mark_more;
  elf_slot::link_step fill_file_header;
  elf_slot::symbol_print_name symbol_print_name;
  elf_slot::emit_symbols emit_local_target_symbols;
  elf_slot::emit_symbols emit_target_symbols;
  elf_slot::filter_import_symbols filter_import_symbols;
  elf_slot::merge_indirect_symbol merge_indirect_symbol;
  elf_slot::make_symbol_local make_symbol_local;
  elf_slot::check_symbol_fixup check_symbol_fixup;
  elf_slot::merge_visibility merge_visibility;
  elf_slot::target_dtag_name target_dtag_name;
  elf_slot::exempt_undefined exempt_undefined;
  elf_slot::copy_relocs_out copy_relocs_out;
  elf_slot::after_reloc_rewrite after_reloc_rewrite;
  elf_slot::count_output_relocs count_output_relocs;
  elf_slot::count_extra_relocs count_extra_relocs;
  elf_slot::may_sort_relocs may_sort_relocs;
  elf_slot::read_core_note read_prstatus_note;
  elf_slot::read_core_note read_psinfo_note;
  elf_slot::read_core_note read_freebsd_prstatus;
  elf_slot::put_core_note put_core_note;
  elf_slot::section_flag_by_name section_flag_by_name;
  elf_slot::classify_reloc classify_reloc;
  elf_slot::discard_target_info discard_target_info;
  elf_slot::tolerate_discarded_targets tolerate_discarded_targets;
  elf_slot::discarded_reference_action discarded_reference_action;
  elf_slot::eh_address_bytes eh_address_bytes;
  elf_slot::eh_pcrel_ok eh_pcrel_ok;
  elf_slot::eh_pcrel_ok eh_lsda_pcrel_ok;
  uint8_t eh_frame_subsections;
  elf_slot::eh_encode_address eh_encode_address;
  elf_slot::write_special_section write_special_section;
  elf_slot::add_libc_version_needs add_libc_version_needs;
  // Whether the output's local symbols end right after its section
  // symbols (the symbol table's sh_info is set there); empty = no.
  elf_slot::locals_end_at_section_symbols locals_end_at_section_symbols;
  void* reserved_2;
  void* reserved_3;
  void* reserved_4;
  elf_slot::image_from_memory image_from_memory;
  elf_slot::core_image_build_id core_image_build_id;
  elf_slot::plt_entry_address plt_entry_address;
  elf_slot::is_common_definition is_common_definition;
  elf_slot::common_index common_index;
  elf_slot::common_section_of common_section_of;
  elf_slot::symbol_merge_check symbol_merge_check;
  elf_slot::symbol_hashed symbol_hashed;
  elf_slot::record_alt_hash_symbol record_alt_hash_symbol;
  elf_slot::is_code_type is_code_type;
  elf_slot::symbol_as_function symbol_as_function;
  elf_slot::reloc_target_by_name reloc_target_by_name;
  elf_slot::copy_link_info_fields copy_link_info_fields;
  elf_slot::link_order_error link_order_error;
  const char* plt_reloc_section_name;
  int32_t machine_alt1;
  int32_t machine_alt2;
  const elf_class_info* class_info;
  const elf_special_section* special_sections;
  uint64_t got_header_bytes;
  elf_slot::got_entry_bytes got_entry_bytes;
  const char* attr_vendor_name;
  const char* attr_section_name;
  elf_slot::attr_tag_kind attr_tag_kind;
  uint32_t attr_section_type;
  elf_slot::attr_emit_order attr_emit_order;
  elf_slot::attr_merge_unknown attr_merge_unknown;
  elf_slot::property_parse property_parse;
  elf_slot::property_merge property_merge;
  elf_slot::property_setup property_setup;
  elf_slot::property_fixup property_fixup;
  elf_slot::compact_eh_encoding compact_eh_encoding;
  elf_slot::unwind_stop_opcode unwind_stop_opcode;
  void* reserved_5;
  elf_slot::secondary_reloc_init secondary_reloc_init;
  elf_slot::secondary_reloc_read secondary_reloc_read;
  elf_slot::secondary_reloc_write secondary_reloc_write;
  uint32_t tls_static_align_mode;
  uint32_t stack_segment_align;
  uint64_t strtab_section_flags;
  uint32_t flags;
  // Called once an object's symbols are in the link table.
  elf_slot::link_step check_added_symbols;
  // Which of a file's symbols on_symbol_added looks at; empty = all.
  elf_slot::symbol_hook_types symbol_hook_types;
  // The two first characters of the names of the sections that
  // section_flags_fixup may change (the first in the low byte); 0 = all.
  uint16_t section_flags_fixup_prefix;
};

// Whether the backend's section_flags_fixup is to see the section NAME.
inline bool elf_backend_fixes_section_named(const elf_backend_data* bed, const char* name) {
  const unsigned prefix = bed->section_flags_fixup_prefix;
  return prefix == 0 || (name != nullptr && name[0] == static_cast<char>(prefix & 0xff) &&
                         name[1] == static_cast<char>(prefix >> 8));
}

// The flag-word bits that give the PLT's alignment as a power of two.
constexpr uint32_t elf_backend_plt_alignment_bits(unsigned power) {
  return uint32_t{power} << ELF_BE_PLT_ALIGNMENT_SHIFT;
}

// The generic records' flags: RELA relocations, a _GLOBAL_OFFSET_TABLE_
// symbol, .dynbss copies and an executable stack by default; PLT entries
// aligned to 4 bytes.
constexpr uint32_t ELF_BE_DEFAULT_FLAGS = ELF_BE_MAY_USE_RELA | ELF_BE_DEFAULT_USE_RELA |
                                          ELF_BE_RELA_PLTS_AND_COPIES | ELF_BE_WANT_GOT_SYM |
                                          ELF_BE_WANT_DYNBSS | ELF_BE_DEFAULT_EXECSTACK |
                                          elf_backend_plt_alignment_bits(2);

// The flags of the sections the link makes for dynamic linking (.dynamic,
// .dynsym, .got and the rest): loaded, with contents held in memory.
constexpr flagword ELF_DYNAMIC_SECTION_FLAGS = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                                               KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED;

inline bool elf_backend_flag(const elf_backend_data* bed, uint32_t bit) {
  return (bed->flags & bit) != 0;
}
inline unsigned elf_backend_plt_alignment(const elf_backend_data* bed) {
  return (bed->flags >> ELF_BE_PLT_ALIGNMENT_SHIFT) & 0xf;
}

// The record with every hook empty and the constants of a generic target of
// the given class: the start for the instances, which override a few slots.
constexpr elf_backend_data elf_backend_defaults(const elf_class_info* class_info) {
  elf_backend_data bed{};
  bed.target_kind = ELF_TARGET_GENERIC;
  bed.max_page_size = 1;
  bed.min_page_size = 1;
  bed.common_page_size = 1;
  bed.dynamic_section_flags = ELF_DYNAMIC_SECTION_FLAGS;
  bed.class_info = class_info;
  bed.attr_section_type = SHT_GNU_ATTRIBUTES;
  bed.tls_static_align_mode = 1;
  bed.stack_segment_align = 16;
  bed.flags = ELF_BE_DEFAULT_FLAGS;
  return bed;
}

// The generic values of the small hooks (objfile/elf/elf_backends.cpp).
void _kam_elf_no_dynamic_index_sections(kam* abfd);
int _kam_elf_default_classify_reloc(const kam_link_info* info, const asection* rel_sec,
                                    const Elf_Internal_Rela* rela);

// The records the vectors point at (objfile/elf/elf_backends.cpp).  The
// PowerPC records carry the constants the probes read; their backends add
// their hooks.
extern const elf_backend_data elf64_generic_backend;
extern const elf_backend_data elf32_generic_backend;
extern const elf_backend_data ppc64_elf_backend;
extern const elf_backend_data ppc64_elf_fbsd_backend;
extern const elf_backend_data ppc32_elf_backend;
extern const elf_backend_data ppc32_elf_fbsd_backend;
extern const elf_backend_data ppc32_elf_vxworks_backend;
