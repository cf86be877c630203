// Core records of the object-file library: the basic types, the error
// codes, the object-file handle `kam`, the target vector and the string
// hash table that every handle embeds.  Operations live in the headers of
// their areas (io.h, errors.h, targets.h, hash.h, section.h, symbol.h, ...).
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

struct stat;

// ---------------------------------------------------------------------------
// Basic types.

using kam_vma = uint64_t;
using kam_signed_vma = int64_t;
using kam_size_type = uint64_t;
using kam_byte = unsigned char;
using file_ptr = int64_t;
using ufile_ptr = uint64_t;
using flagword = uint32_t;

// ---------------------------------------------------------------------------
// Error codes; the texts live in errors.cpp.

enum kam_error_type : uint32_t {
  KAM_E_OK = 0,
  KAM_E_SYSCALL,
  KAM_E_BAD_TARGET,
  KAM_E_NOT_THIS_FORMAT,
  KAM_E_MEMBER_FORMAT,
  KAM_E_BAD_OPERATION,
  KAM_E_OUT_OF_MEMORY,
  KAM_E_NO_SYMBOLS,
  KAM_E_NO_INDEX,
  KAM_E_END_OF_ARCHIVE,
  KAM_E_BAD_ARCHIVE,
  KAM_E_DSO_NOT_LISTED,
  KAM_E_UNRECOGNIZED,
  KAM_E_AMBIGUOUS,
  KAM_E_NO_CONTENTS,
  KAM_E_UNREPRESENTABLE,
  KAM_E_NO_DEBUG_SECTION,
  KAM_E_BAD_VALUE,
  KAM_E_TRUNCATED,
  KAM_E_TOO_BIG,
  KAM_E_UNSUPPORTED,
  KAM_E_INPUT,
  KAM_E_INVALID_CODE,
};

// ---------------------------------------------------------------------------
// Records defined by their own areas.

struct kam;
struct kam_format_vector;
struct kam_section;
struct kam_symbol;
struct kam_reloc_entry;
struct reloc_howto_struct;
struct kam_cpu_desc;
struct kam_io_ops;
struct kam_link_info;
struct kam_link_hash_entry;
struct kam_link_symbol_table;
struct kam_link_order;
struct kam_symbol_summary;
struct kam_line_info;
struct kam_archive_member_info;
struct chunk_pool;

using asection = kam_section;
using sec_ptr = kam_section*;
using asymbol = kam_symbol;
using arelent = kam_reloc_entry;
using reloc_howto_type = reloc_howto_struct;

// Library-wide relocation codes (0 .. 2532); the names live in reloc.cpp.
using kam_reloc_code = uint32_t;

// ---------------------------------------------------------------------------
// String hash table (the table every name-keyed map of the library uses).

struct kam_hash_table;

struct kam_hash_entry {
  kam_hash_entry* next;  // next entry of the same bucket
  const char* string;    // key; owned by the table only when copied
  uint64_t hash;         // full hash of the key
};

// Entry constructor: given NULL allocates the whole (derived) entry from the
// table memory, then chains to its parent's constructor.
using kam_hash_newfunc = kam_hash_entry* (*)(kam_hash_entry* entry, kam_hash_table* table,
                                             const char* string);

struct kam_hash_table {
  kam_hash_entry** buckets;
  kam_hash_newfunc make_entry;
  chunk_pool* memory;
  // ceil(2^128 / bucket_count), low and high halves: the multiplier that
  // gives a hash's bucket (kam_hash_slot).
  uint64_t slot_magic_lo;
  uint64_t slot_magic_hi;
  uint32_t bucket_count;
  uint32_t entry_count;
  uint32_t entry_size;
  uint32_t frozen : 1;
  // Set by the owner of a large table that is walked again and again: a
  // walk then notes the order it visits the entries in, and the next walk
  // over the unchanged table runs down that list (asking for the entries
  // ahead of time) rather than down the chains.
  uint32_t keep_walk_order : 1;
  // Set by the owner of a table looked up seldom (a file's section names):
  // it fills to one and a half entries per bucket before it grows, not
  // three quarters.
  uint32_t dense : 1;
  // [hash tables] Walks in progress: only the outermost walk unfreezes.
  uint32_t walk_depth : 29;
  // Counts the changes to the chains: entries made, moved or taken out, and
  // growth.  Whoever links or unlinks entries by hand bumps it.
  uint64_t changes;
  // The noted walk order (malloc'd), for `changes` equal to
  // `walk_order_changes`; its length, and the room it has.
  kam_hash_entry** walk_order;
  uint64_t walk_order_changes;
  uint32_t walk_order_count;
  uint32_t walk_order_room;
  // The bucket of each entry of the walk order (malloc'd, as much room),
  // when `walk_slots_known`: an order noted from the made order has them,
  // and entries made later are merged in by them alone.
  uint32_t* walk_slots;
  // Set by the owner of a large table: the entries in the order they were
  // made (malloc'd), which is about their order in memory, so that the
  // walks that do not depend on the order of their visits go through
  // memory rather than all over it, and the walk order down the chains is
  // noted without going down them.  Broken for good once an entry is
  // taken out or replaced (but for the entries of an as-needed library
  // that was not needed).
  kam_hash_entry** made_order;
  uint32_t made_count;
  uint32_t made_room;
  uint32_t keep_made_order : 1;
  uint32_t made_order_broken : 1;
  uint32_t walk_slots_known : 1;
  // `memory` is another owner's pool (a file's section table draws on the
  // file's own memory): disposing of the table leaves it be.
  uint32_t memory_borrowed : 1;
};

// ---------------------------------------------------------------------------
// File kinds, directions, file flags.

enum kam_format_kind : uint32_t {
  kam_kind_unknown = 0,
  kam_kind_object = 1,
  kam_kind_archive = 2,
  kam_kind_core = 3,
  kam_kind_count = 4,
};

enum kam_direction : uint32_t {
  kam_dir_none = 0,
  kam_dir_read = 1,
  kam_dir_write = 2,
  kam_dir_both = 3,
};

enum kam_last_io : uint32_t {
  kam_io_seek = 0,
  kam_io_read = 1,
  kam_io_write = 2,
  kam_io_must_seek = 3,
};

enum kam_lto_kind : uint32_t {
  lto_unknown = 0,
  lto_none = 1,
  lto_ir_only = 2,
  lto_ir_and_code = 3,
  lto_object_only = 4,
};

enum : flagword {
  KAM_FILE_HAS_RELOC = 0x1,
  KAM_FILE_EXEC = 0x2,
  KAM_FILE_HAS_SYMS = 0x10,
  KAM_FILE_DYNAMIC = 0x40,
  KAM_FILE_D_PAGED = 0x100,
  KAM_FILE_TRADITIONAL_FORMAT = 0x400,
  KAM_FILE_IN_MEMORY = 0x800,
  KAM_FILE_LINKER_CREATED = 0x1000,
  KAM_FILE_DETERMINISTIC = 0x2000,
  KAM_FILE_COMPRESS = 0x4000,
  KAM_FILE_DECOMPRESS = 0x8000,
  KAM_FILE_PLUGIN_DUMMY = 0x10000,
  KAM_FILE_COMPRESS_ELF_HEADER = 0x20000,
  KAM_FILE_ARCHIVE_FULL_PATH = 0x100000,
  KAM_FILE_CACHE_CLOSED = 0x200000,
  KAM_FILE_COMPRESS_ZSTD = 0x400000,
  KAM_FILE_NO_SECTION_HEADERS = 0x800000,
};

// ---------------------------------------------------------------------------
// The object-file handle.  Allocated zero-filled; every field not set by an
// operation starts as zero.

struct kam {
  const char* filename;
  const kam_format_vector* target;
  void* stream;
  const kam_io_ops* io_ops;
  kam* lru_prev;
  kam* lru_next;
  uint64_t position;
  int64_t mtime;
  uint32_t id;
  flagword file_flags;

  // State word.
  uint32_t kind : 3;              // kam_format_kind
  uint32_t direction : 2;         // kam_direction
  uint32_t last_io : 2;           // kam_last_io
  uint32_t reopenable : 1;
  uint32_t target_defaulted : 1;
  uint32_t opened_once : 1;
  uint32_t mtime_known : 1;
  uint32_t hide_symbols : 1;
  uint32_t output_begun : 1;
  uint32_t has_index : 1;
  uint32_t thin_archive : 1;
  uint32_t no_member_cache : 1;
  // The sections made are in the list but not yet in `section_table`: the
  // table is filled from the list when first needed (section.cpp).
  uint32_t section_index_deferred : 1;
  uint32_t linker_output : 1;
  uint32_t linker_input : 1;
  uint32_t plugin_kind : 2;
  uint32_t plugin_made : 1;
  uint32_t warned_once : 1;
  uint32_t lto_kind : 3;          // kam_lto_kind
  uint32_t pinned : 1;
  // The file cache's marks: written straight to its descriptor; its stream
  // is not where the handle's position is (see cache.cpp).
  uint32_t cache_direct : 1;
  uint32_t cache_stale : 1;
  // Some section of this file has had its contents mapped: closing walks
  // the sections to give the mappings back.
  uint32_t section_contents_mapped : 1;

  uint64_t origin;
  uint64_t proxy_origin;
  kam_hash_table section_table;
  asection* sections;
  asection* section_last;
  asection* object_only_section;
  uint32_t section_count;
  int32_t plugin_fd;
  int32_t plugin_counter;
  // The name families of the sections made in (or renamed in) this file:
  // KAM_NAMES_* of section.h.  Never cleared.
  uint32_t section_names_made;
  // Lookups answered by walking the list while the name table waits to be
  // filled (section.cpp).
  uint32_t section_name_walks;
  // Counts the changes to the section list and to its sections' names
  // (made, renamed, taken out, emptied): a count unchanged since it was
  // read means the same sections under the same names, in order.
  uint32_t section_list_changes;
  // One bit per class of the first characters of the names of the sections
  // made in (or renamed in) this file: a name whose bit is clear names none
  // of them (section.cpp).  Cleared only when the list is emptied along with
  // the name table (kam_reset_section_list).
  uint64_t section_name_marks;
  // While the name table waits: per class of `section_name_marks`, the
  // first section of the list made in it (64 entries in the section
  // table's memory), so that a walk for a name starts there; NULL when the
  // list may no longer be in the order of making (section.cpp).
  asection** section_first_of_mark;
  uint64_t object_memory_total;
  kam_vma start_address;
  asymbol** out_symbols;
  uint32_t out_symbol_count;
  uint32_t dynamic_symbol_count;
  const kam_cpu_desc* cpu;
  uint64_t size;
  kam_archive_member_info* member_data;
  kam* archive;
  kam* archive_next;
  kam* archive_head;
  kam* nested_archives;
  void* link_data;
  void* private_data;
  void* user_data;
  chunk_pool* memory;
  void* build_id;
  void* mappings;
  // The file cache's whole-file view of this handle's bytes, when it has one.
  void* read_view;
};

static_assert(std::is_trivially_destructible_v<kam>);

// ---------------------------------------------------------------------------
// The target vector.

enum kam_flavour : uint32_t {
  kam_flavour_unknown = 0,
  kam_flavour_aout,
  kam_flavour_coff,
  kam_flavour_ecoff,
  kam_flavour_xcoff,
  kam_flavour_elf,
  kam_flavour_tekhex,
  kam_flavour_srec,
  kam_flavour_verilog,
  kam_flavour_ihex,
  kam_flavour_som,
  kam_flavour_msdos,
  kam_flavour_evax,
  kam_flavour_mmo,
  kam_flavour_mach_o,
  kam_flavour_pef,
  kam_flavour_pef_xlib,
  kam_flavour_sym,
  kam_flavour_count,
};

enum kam_endian : uint32_t {
  KAM_ENDIAN_BIG = 0,
  KAM_ENDIAN_LITTLE = 1,
  KAM_ENDIAN_UNKNOWN = 2,
};

// A probe's undo routine: undoes what a successful probe built.
using kam_probe_cleanup = void (*)(kam* abfd);

namespace kam_slot {
using load64 = uint64_t (*)(const void* p);
using load64_signed = int64_t (*)(const void* p);
using store64 = void (*)(uint64_t v, void* p);
using load32 = uint64_t (*)(const void* p);
using load32_signed = int64_t (*)(const void* p);
using store32 = void (*)(uint64_t v, void* p);
using load16 = uint64_t (*)(const void* p);
using load16_signed = int64_t (*)(const void* p);
using store16 = void (*)(uint64_t v, void* p);

using probe_format = kam_probe_cleanup (*)(kam* abfd);
using begin_format = bool (*)(kam* abfd);
using emit_format = bool (*)(kam* abfd);
using release_file = bool (*)(kam* abfd);
using drop_caches = bool (*)(kam* abfd);
using on_section_created = bool (*)(kam* abfd, asection* sec);
using read_section_bytes = bool (*)(kam* abfd, asection* sec, void* buf, file_ptr offset,
                                    kam_size_type count);
using clone_private_file_data = bool (*)(kam* ibfd, kam* obfd);
using combine_private_file_data = bool (*)(kam* ibfd, kam_link_info* info);
using prepare_private_section_data = bool (*)(kam* ibfd, asection* isec, kam* obfd,
                                              asection* osec, kam_link_info* info);
using clone_private_section_data = bool (*)(kam* ibfd, asection* isec, kam* obfd,
                                            asection* osec);
using clone_private_symbol_data = bool (*)(kam* ibfd, asymbol* isym, kam* obfd, asymbol* osym);
using clone_private_header_data = bool (*)(kam* ibfd, kam* obfd);
using assign_private_flags = bool (*)(kam* abfd, flagword flags);
using dump_private_file_data = bool (*)(kam* abfd, void* stream);

using core_crash_command = char* (*)(kam* abfd);
using core_crash_signal = int (*)(kam* abfd);
using core_fits_executable = bool (*)(kam* core, kam* exec);
using core_process_id = int (*)(kam* abfd);

using load_symbol_index = bool (*)(kam* abfd);
using load_long_name_table = bool (*)(kam* abfd);
using build_long_name_table = bool (*)(kam* abfd, char** table, kam_size_type* size,
                                       const char** name);
using fit_member_name = void (*)(kam* abfd, const char* path, char* header);
using emit_symbol_index = bool (*)(kam* archive, unsigned table_size, void* map,
                                   unsigned symbol_count, int string_index);
using parse_member_header = void* (*)(kam* abfd);
using emit_member_header = bool (*)(kam* archive, kam* member);
using next_member = kam* (*)(kam* archive, kam* previous);
using member_at_index = kam* (*)(kam* archive, uint64_t index);
using member_stat = int (*)(kam* member, struct stat* st);
using refresh_index_stamp = bool (*)(kam* archive);

using symtab_space_needed = long (*)(kam* abfd);
using read_symbols = long (*)(kam* abfd, asymbol** array);
using new_symbol = asymbol* (*)(kam* abfd);
using describe_symbol = void (*)(kam* abfd, void* stream, asymbol* sym, int style);
using symbol_summary = void (*)(kam* abfd, asymbol* sym, kam_symbol_summary* out);
using symbol_version_text = const char* (*)(kam* abfd, asymbol* sym, bool base_version,
                                            bool* hidden);
using is_local_label = bool (*)(kam* abfd, const char* name);
using is_format_special_symbol = bool (*)(kam* abfd, asymbol* sym);
using line_numbers_of = kam_line_info* (*)(kam* abfd, asymbol* sym);
using locate_source_line = bool (*)(kam* abfd, asymbol** symbols, asection* sec,
                                    kam_vma offset, const char** file, const char** function,
                                    unsigned* line, unsigned* discriminator);
using locate_source_line_alt = bool (*)(kam* abfd, const char* alt_filename, asymbol** symbols,
                                        asection* sec, kam_vma offset, const char** file,
                                        const char** function, unsigned* line,
                                        unsigned* discriminator);
using locate_symbol_line = bool (*)(kam* abfd, asymbol** symbols, asymbol* sym,
                                    const char** file, unsigned* line);
using locate_inline_caller = bool (*)(kam* abfd, const char** file, const char** function,
                                      unsigned* line);
using new_debug_symbol = asymbol* (*)(kam* abfd, void* data, unsigned long size);
using read_compact_symbols = long (*)(kam* abfd, bool dynamic, void** array,
                                      unsigned* element_size);
using expand_compact_symbol = asymbol* (*)(kam* abfd, bool dynamic, const void* element,
                                           asymbol* storage);

using reloc_space_needed = long (*)(kam* abfd, asection* sec);
using read_relocs = long (*)(kam* abfd, asection* sec, arelent** array, asymbol** symbols);
using assign_section_relocs = void (*)(kam* abfd, asection* sec, arelent** relocs,
                                       unsigned count);
using howto_for_code = const reloc_howto_type* (*)(kam* abfd, kam_reloc_code code);
using howto_for_name = const reloc_howto_type* (*)(kam* abfd, const char* name);

using choose_arch_mach = bool (*)(kam* abfd, uint32_t arch, uint64_t mach);
using write_section_bytes = bool (*)(kam* abfd, asection* sec, const void* data,
                                     file_ptr offset, kam_size_type count);

using headers_size = int (*)(kam* abfd, kam_link_info* info);
using relocated_section_bytes = kam_byte* (*)(kam* obfd, kam_link_info* info,
                                              kam_link_order* order, kam_byte* buffer,
                                              bool relocatable, asymbol** symbols);
using relax_one_section = bool (*)(kam* abfd, asection* sec, kam_link_info* info, bool* again);
using new_link_table = kam_link_symbol_table* (*)(kam* obfd);
using add_link_symbols = bool (*)(kam* abfd, kam_link_info* info);
// Called for each section of an input whose symbols only are taken.
using symbols_only_input = void (*)(asection* sec, kam_link_info* info);
using copy_link_symbol_kind = void (*)(kam* abfd, kam_link_hash_entry* dst,
                                       kam_link_hash_entry* src);
using complete_link = bool (*)(kam* obfd, kam_link_info* info);
using may_split_section = bool (*)(kam* abfd, asection* sec);
using scan_link_relocs = bool (*)(kam* abfd, kam_link_info* info);
using collect_unused_sections = bool (*)(kam* obfd, kam_link_info* info);
using match_section_flags = bool (*)(kam_link_info* info, const void* request, asection* sec);
using merge_mergeable_sections = bool (*)(kam* obfd, kam_link_info* info);
using is_section_group = bool (*)(kam* abfd, const asection* sec);
using section_group_name = const char* (*)(kam* abfd, const asection* sec);
using drop_section_group = bool (*)(kam* abfd, asection* sec);
using dedupe_linked_section = bool (*)(kam* abfd, asection* sec, kam_link_info* info);
using allocate_common_symbol = bool (*)(kam* obfd, kam_link_info* info,
                                        kam_link_hash_entry* h);
using hide_link_symbol = void (*)(kam* obfd, kam_link_info* info, kam_link_hash_entry* h);
using define_section_bounds_symbol = kam_link_hash_entry* (*)(kam_link_info* info,
                                                              const char* name, asection* sec);

using dynsym_space_needed = long (*)(kam* abfd);
using read_dynamic_symbols = long (*)(kam* abfd, asymbol** array);
using make_synthetic_symbols = long (*)(kam* abfd, long count, asymbol** symbols,
                                        long dyn_count, asymbol** dyn_symbols, asymbol** out);
using dynreloc_space_needed = long (*)(kam* abfd);
using read_dynamic_relocs = long (*)(kam* abfd, arelent** array, asymbol** symbols);
}  // namespace kam_slot

struct kam_format_vector {
  const char* name;
  uint32_t flavour;         // kam_flavour
  uint32_t data_endian;     // kam_endian
  uint32_t header_endian;   // kam_endian
  uint32_t allowed_file_flags;
  uint32_t allowed_section_flags;
  uint8_t symbol_prefix_char;
  uint8_t archive_name_pad;
  uint8_t archive_name_max;
  uint8_t probe_rank;
  bool retain_unused_section_symbols;

  kam_slot::load64 data_load64;
  kam_slot::load64_signed data_load64_signed;
  kam_slot::store64 data_store64;
  kam_slot::load32 data_load32;
  kam_slot::load32_signed data_load32_signed;
  kam_slot::store32 data_store32;
  kam_slot::load16 data_load16;
  kam_slot::load16_signed data_load16_signed;
  kam_slot::store16 data_store16;
  kam_slot::load64 hdr_load64;
  kam_slot::load64_signed hdr_load64_signed;
  kam_slot::store64 hdr_store64;
  kam_slot::load32 hdr_load32;
  kam_slot::load32_signed hdr_load32_signed;
  kam_slot::store32 hdr_store32;
  kam_slot::load16 hdr_load16;
  kam_slot::load16_signed hdr_load16_signed;
  kam_slot::store16 hdr_store16;

  kam_slot::probe_format probe_format[kam_kind_count];
  kam_slot::begin_format begin_format[kam_kind_count];
  kam_slot::emit_format emit_format[kam_kind_count];

  kam_slot::release_file release_file;
  kam_slot::drop_caches drop_caches;
  kam_slot::on_section_created on_section_created;
  kam_slot::read_section_bytes read_section_bytes;

  kam_slot::clone_private_file_data clone_private_file_data;
  kam_slot::combine_private_file_data combine_private_file_data;
  kam_slot::prepare_private_section_data prepare_private_section_data;
  kam_slot::clone_private_section_data clone_private_section_data;
  kam_slot::clone_private_symbol_data clone_private_symbol_data;
  kam_slot::clone_private_header_data clone_private_header_data;
  kam_slot::assign_private_flags assign_private_flags;
  kam_slot::dump_private_file_data dump_private_file_data;

  kam_slot::core_crash_command core_crash_command;
  kam_slot::core_crash_signal core_crash_signal;
  kam_slot::core_fits_executable core_fits_executable;
  kam_slot::core_process_id core_process_id;

  kam_slot::load_symbol_index load_symbol_index;
  kam_slot::load_long_name_table load_long_name_table;
  kam_slot::build_long_name_table build_long_name_table;
  kam_slot::fit_member_name fit_member_name;
  kam_slot::emit_symbol_index emit_symbol_index;
  kam_slot::parse_member_header parse_member_header;
  kam_slot::emit_member_header emit_member_header;
  kam_slot::next_member next_member;
  kam_slot::member_at_index member_at_index;
  kam_slot::member_stat member_stat;
  kam_slot::refresh_index_stamp refresh_index_stamp;

  kam_slot::symtab_space_needed symtab_space_needed;
  kam_slot::read_symbols read_symbols;
  kam_slot::new_symbol new_symbol;
  kam_slot::describe_symbol describe_symbol;
  kam_slot::symbol_summary symbol_summary;
  kam_slot::symbol_version_text symbol_version_text;
  kam_slot::is_local_label is_local_label;
  kam_slot::is_format_special_symbol is_format_special_symbol;
  kam_slot::line_numbers_of line_numbers_of;
  kam_slot::locate_source_line locate_source_line;
  kam_slot::locate_source_line_alt locate_source_line_alt;
  kam_slot::locate_symbol_line locate_symbol_line;
  kam_slot::locate_inline_caller locate_inline_caller;
  kam_slot::new_debug_symbol new_debug_symbol;
  kam_slot::read_compact_symbols read_compact_symbols;
  kam_slot::expand_compact_symbol expand_compact_symbol;

  kam_slot::reloc_space_needed reloc_space_needed;
  kam_slot::read_relocs read_relocs;
  kam_slot::assign_section_relocs assign_section_relocs;
  kam_slot::howto_for_code howto_for_code;
  kam_slot::howto_for_name howto_for_name;

  kam_slot::choose_arch_mach choose_arch_mach;
  kam_slot::write_section_bytes write_section_bytes;

  kam_slot::headers_size headers_size;
  kam_slot::relocated_section_bytes relocated_section_bytes;
  kam_slot::relax_one_section relax_one_section;
  kam_slot::new_link_table new_link_table;
  kam_slot::add_link_symbols add_link_symbols;
  kam_slot::symbols_only_input symbols_only_input;
  kam_slot::copy_link_symbol_kind copy_link_symbol_kind;
  kam_slot::complete_link complete_link;
  kam_slot::may_split_section may_split_section;
  kam_slot::scan_link_relocs scan_link_relocs;
  kam_slot::collect_unused_sections collect_unused_sections;
  kam_slot::match_section_flags match_section_flags;
  kam_slot::merge_mergeable_sections merge_mergeable_sections;
  kam_slot::is_section_group is_section_group;
  kam_slot::section_group_name section_group_name;
  kam_slot::drop_section_group drop_section_group;
  kam_slot::dedupe_linked_section dedupe_linked_section;
  kam_slot::allocate_common_symbol allocate_common_symbol;
  kam_slot::hide_link_symbol hide_link_symbol;
  kam_slot::define_section_bounds_symbol define_section_bounds_symbol;

  kam_slot::dynsym_space_needed dynsym_space_needed;
  kam_slot::read_dynamic_symbols read_dynamic_symbols;
  kam_slot::make_synthetic_symbols make_synthetic_symbols;
  kam_slot::dynreloc_space_needed dynreloc_space_needed;
  kam_slot::read_dynamic_relocs read_dynamic_relocs;

  const kam_format_vector* opposite_endian_twin;
  const void* format_private_data;
};

// The direction bits of a handle.
inline bool kam_can_read(const kam* abfd) { return (abfd->direction & kam_dir_read) != 0; }
inline bool kam_can_write(const kam* abfd) { return (abfd->direction & kam_dir_write) != 0; }
