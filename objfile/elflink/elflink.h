// Entry points of ELF linking that the ELF format layer calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"

struct elf_link_table;

// The defined names of the loaded shared libraries with their version
// words (names point into the libraries' string tables).
struct elf_versioned_symbol_cache {
  struct library {
    std::unordered_multimap<std::string_view, uint16_t> words;
  };
  std::unordered_map<kam*, library> libraries;
};

// The classes of dynamic relocations, by which the dynamic relocation
// sections are sorted (the answers of a backend's classify_reloc hook).
enum elf_reloc_class : int {
  reloc_class_normal = 0,
  reloc_class_relative = 1,
  reloc_class_copy = 2,
  reloc_class_ifunc = 3,
  reloc_class_plt = 4,
};

// The generic answers of the .eh_frame hooks: the width of an address in
// frame data (8 in ELFCLASS64, else 4); pc-relative encodings may always
// replace absolute ones; the .eh_frame_hdr's pointer to .eh_frame is a
// pc-relative signed 4-byte value (0x1b), stored through ENCODED.
unsigned _kam_elf_eh_frame_addr_width(kam* abfd, asection* sec);
bool _kam_elf_eh_frame_rel_allowed(kam* abfd, kam_link_info* info);
kam_byte _kam_elf_eh_frame_pcrel_encoding(kam* abfd, kam_link_info* info, asection* osec,
                                          kam_vma offset, asection* loc_sec, kam_vma loc_offset,
                                          kam_vma* encoded);

// The dynamic-library name (DT_SONAME) of an ELF input, or NULL.
const char* kam_elf_input_soname(kam* abfd);

// Adds the symbols of an ELF input to the link.
bool elf_link_add_object_symbols(kam* abfd, kam_link_info* info);

// The offset map of an edited input section (merged strings, stabs,
// .eh_frame): bytes [input_offset, input_offset + size) of the input go to
// SECTION at OUTPUT_OFFSET; a piece with no section maps every one of its
// bytes to OUTPUT_OFFSET itself (the editors' special values: all ones for
// removed data, -2 for converted data).  Pieces are sorted by input offset.
struct kam_offset_map_piece {
  kam_vma input_offset;
  kam_size_type size;
  asection* section;
  kam_vma output_offset;
};

struct kam_offset_map {
  uint64_t count;
  const kam_offset_map_piece* pieces;
};

// ---------------------------------------------------------------------------
// Symbol intake.

struct elf_link_hash_entry;
struct kam_link_needed_list;
struct kam_hashed_name;

// Merging one incoming symbol with the entry of its name (KNOWN: the
// name's hash when the caller has it already, else NULL).
bool elf_link_resolve_symbol_clash(kam* abfd, kam_link_info* info, const char* name,
                                   Elf_Internal_Sym* sym, asection** psec, kam_vma* pvalue,
                                   elf_link_hash_entry** entry, kam** old_file, bool* old_weak,
                                   unsigned* old_alignment, bool* skip, kam** override,
                                   bool* type_change_ok, bool* size_change_ok, bool* matched,
                                   const kam_hashed_name* known = nullptr);
bool elf_link_make_unversioned_alias(kam* abfd, kam_link_info* info, elf_link_hash_entry* h,
                                     const char* name, Elf_Internal_Sym* sym, asection* sec,
                                     kam_vma value, kam** old_file, bool* dynsym);

// Archive members.
kam_link_hash_entry* _kam_elf_find_archive_symbol(kam* archive, kam_link_info* info,
                                                  const char* name, const kam_hashed_name* known);
// The value the archive lookup answers on allocation failure.
inline kam_link_hash_entry* elf_archive_lookup_failed() {
  return reinterpret_cast<kam_link_hash_entry*>(~uintptr_t{0});
}
bool elf_link_add_archive_symbols(kam* archive, kam_link_info* info);

// --- COMDAT groups and linkonce sections -------------------------------------------

bool _kam_elf_resolve_duplicate_section(kam* abfd, asection* sec, kam_link_info* info);
bool elf_link_sections_have_same_symbols(asection* sec1, asection* sec2, kam_link_info* info);
asection* _kam_elf_find_surviving_section(asection* sec, kam_link_info* info);
// What the final link does with a relocation of section SEC whose symbol
// lies in a discarded section: the bits below (the ELF default of the
// backend's discarded-reference action).
enum : unsigned { kam_discarded_complain = 1, kam_discarded_pretend_kept = 2 };
unsigned _kam_elf_discarded_ref_policy(asection* sec);

// --- Relocations ---------------------------------------------------------------------

// Whether the relocation table HDR (of section SEC) of ABFD lies inside its
// file; when not, says so once with the file and the table's name and sets
// "file truncated".
bool _kam_elf_relocs_fit_file(kam* abfd, asection* sec, const Elf_Internal_Shdr* hdr);
Elf_Internal_Rela* _kam_elf_load_relocs_with_info(kam* abfd, kam_link_info* info, asection* sec,
                                                  void* external, Elf_Internal_Rela* internal,
                                                  bool keep);
Elf_Internal_Rela* _kam_elf_load_relocs(kam* abfd, asection* sec, void* external,
                                        Elf_Internal_Rela* internal, bool keep);
// The same into a new array, for a pass that asked ABFD's readable size
// (READABLE, what kam_readable_size gives) once for all its sections.
Elf_Internal_Rela* _kam_elf_load_relocs_within(kam* abfd, kam_link_info* info, asection* sec,
                                               bool keep, uint64_t readable);
// What the reads of the relocation tables of one input share, found once
// for the file by _kam_elf_reloc_file_facts: its readable size (as
// _kam_elf_load_relocs_within takes it), whether its class's RELA entries
// are the plain 64-bit ones of a plain byte order (BIG: most significant
// byte first), and the bound of its symbol indexes.
struct elf_reloc_file_facts {
  uint64_t readable;
  uint64_t limit;
  bool plain;
  bool big;
};
elf_reloc_file_facts _kam_elf_reloc_file_facts(kam* abfd, uint64_t readable);
// _kam_elf_load_relocs_within for a pass that found FACTS for ABFD.  With
// INTERNAL (room for all of SEC's relocations), a table not cached is read
// into it and not kept, whatever KEEP says.
Elf_Internal_Rela* _kam_elf_load_relocs_known(kam* abfd, kam_link_info* info, asection* sec,
                                              bool keep, const elf_reloc_file_facts& facts,
                                              Elf_Internal_Rela* internal = nullptr);
// Reads the relocations of SEC (of ABFD, FACTS found for it) and keeps them
// as the section's, when they are one table of the plain entries the link
// reads in place; true when they are kept now.  Nothing is said, and
// nothing kept, when they are not such (the pass that wants them then reads
// them as any pass does, and says what is wrong).
bool _kam_elf_keep_plain_relocs(kam* abfd, kam_link_info* info, asection* sec,
                                const elf_reloc_file_facts& facts);
// Frees relocations that the reader returned unless they are the section's
// cached ones.
void _kam_elf_free_relocs(asection* sec, Elf_Internal_Rela* relocs);
bool elf_link_decode_reloc_block(kam* abfd, asection* sec, const Elf_Internal_Shdr* hdr,
                                 void** external, uint64_t* external_size,
                                 Elf_Internal_Rela* internal);
bool _kam_elf_may_keep_memory(kam_link_info* info);
// Memory for BYTES of relocations that SEC's record keeps.  In a final link
// (neither relocatable nor --emit-relocs) they are cut from blocks of the
// link's own, which nothing but the passes up to the relocation of the
// inputs reads: the final link lets them go once every input section is
// relocated (`elf_kept_relocs_drop`), and what it allocates after that
// (the symbol tables, the sorted dynamic relocations) then takes memory
// already present rather than pages the system must clear.  Elsewhere
// they come from ABFD's memory.  NULL when out of memory.
void* elf_kept_relocs_alloc(kam* abfd, kam_link_info* info, uint64_t bytes);
// Gives back ARRAY, the latest memory elf_kept_relocs_alloc gave for ABFD.
void elf_kept_relocs_release(kam* abfd, kam_link_info* info, void* array);
// Frees the link's blocks of kept relocations once no pass reads them: each
// input section whose record holds an array of them forgets it (a later
// reader reads the file again).
void elf_kept_relocs_drop(kam_link_info* info);
// Frees TABLE's blocks (the link's table is going).
void elf_kept_relocs_free(elf_link_table* table);
bool _kam_elf_prescan_relocs(kam* abfd, kam_link_info* info);
bool elf_link_scan_input_relocs(kam* abfd, kam_link_info* info, elf_slot::scan_relocs action);
bool _kam_elf_write_output_relocs(kam* obfd, asection* isec, Elf_Internal_Shdr* in_hdr,
                                  Elf_Internal_Rela* relocs, kam_link_hash_entry** hashes);
bool _kam_elf_reloc_vectors_identical(const kam_format_vector* a, const kam_format_vector* b);
bool _kam_elf_reloc_vectors_same_arch(const kam_format_vector* a, const kam_format_vector* b);

// --- Small helpers ---------------------------------------------------------------------

kam_link_hash_entry* _kam_elf_make_start_stop_symbol(kam_link_info* info, const char* name,
                                                     asection* sec);
asection* _kam_elf_dynreloc_in_readonly(elf_link_hash_entry* h);
bool _kam_elf_warn_readonly_dynreloc(kam_link_hash_entry* h, void* info);
// Appends the DT_* entries that depend on the sizes of the PLT and of the
// dynamic relocations (with DT_TEXTREL when dynamic relocations hit
// read-only sections); false when one cannot be added.
bool _kam_elf_post_size_dynamic_tags(kam* obfd, kam_link_info* info, bool need_dynamic_relocs);
asection* _kam_elf_dynreloc_section_for(asection* sec, kam* dynobj, unsigned alignment_power,
                                        kam* owner, bool rela);
asection* _kam_elf_find_dynreloc_section(kam* owner, asection* sec, bool rela);
void _kam_elf_copy_symbol_type_info(kam* obfd, kam_link_hash_entry* dst, kam_link_hash_entry* src);
void elf_merge_symbol_visibility(kam* abfd, elf_link_hash_entry* h, unsigned st_other,
                                 asection* sec, bool definition, bool dynamic);
// Append one relocation to the relocation section SEC of OBFD; false (with
// an assertion report) when the section has no room left.
bool elf_append_rela_entry(kam* obfd, asection* sec, const Elf_Internal_Rela* rel);
bool elf_append_rel_entry(kam* obfd, asection* sec, const Elf_Internal_Rela* rel);
bool _kam_elf_symbol_in_common(const Elf_Internal_Sym* sym);
uint32_t _kam_elf_shndx_for_common(asection* sec);
asection* _kam_elf_section_for_common(asection* sec);
kam_vma _kam_elf_got_entry_size(kam* abfd);
void* kam_read_new_buffer(kam* abfd, uint64_t buffer_size, uint64_t read_size);

// --- Complex relocations and remaining helpers ---------------------------------------------

// What the evaluator needs of the final link: the output, the input's
// sections' output places (from the sections themselves) and the input's
// symbol-table header for local names.
struct elf_complex_expr_context {
  kam* output;
  kam_link_info* info;
};

bool elf_complex_expr_eval(kam_vma* result, const char** cursor, kam* input,
                           elf_complex_expr_context* ctx, kam_vma dot,
                           const Elf_Internal_Sym* local_syms, uint64_t local_count,
                           bool is_signed);
bool elf_complex_expr_section_value(const char* name, asection* output_sections, kam_vma* result,
                                    kam* output);
bool elf_complex_expr_symbol_value(const char* name, kam* input, elf_complex_expr_context* ctx,
                                   kam_vma* result, const Elf_Internal_Sym* local_syms,
                                   uint64_t local_count);
// Puts VALUE into the field that REL's addend describes (start bit,
// length, word and chunk sizes, bit order, signedness, truncation) in
// CONTENTS of SEC; the relocation status (overflow is reported, and the
// field written all the same).
kam_reloc_status_type _kam_elf_apply_complex_reloc(kam* input, asection* sec, kam_byte* contents,
                                                   const Elf_Internal_Rela* rel, kam_vma value);
unsigned elf_link_convert_common_type(kam_link_info* info, unsigned type);
struct elf_fix_walk_state {
  kam_link_info* info;
  bool failed;
};
bool elf_link_fix_symbol_flags(elf_link_hash_entry* h, elf_fix_walk_state* state);
bool elf_renumber_global_dynsym(kam_link_hash_entry* h, void* counter);
bool elf_renumber_local_dynsym(kam_link_hash_entry* h, void* counter);
bool elf_adjust_dynstr_offset(kam_link_hash_entry* h, void* pool);
bool elf_link_check_versioned_symbol(kam_link_info* info, const elf_backend_data* bed,
                                     elf_link_hash_entry* h);
void elf_versioned_symbol_cache_free(void* cache);
bool elf_on_needed_list(const char* name, kam_link_needed_list* list, kam_link_needed_list* stop);
int elf_sort_alias_candidates(const void* a, const void* b);

// The symbols of one file grouped by section index, for comparing the
// symbols of two sections; one heap block.
struct elf_symbol_bucket_record {
  uint64_t name;
  uint8_t st_info;
  uint8_t st_other;
};
struct elf_symbol_bucket {
  elf_symbol_bucket_record* first;
  uint64_t count;
  uint32_t shndx;
};
struct elf_symbol_buckets {
  uint64_t bucket_count;
  elf_symbol_bucket* buckets;
  elf_symbol_bucket_record* records;
  uint64_t record_count;
};
// A symbol (a bucket record or an Elf_Internal_Sym) with its name, as the
// name comparator sorts them.
struct elf_named_symbol {
  const void* symbol;
  const char* name;
};
elf_symbol_buckets* elf_build_symbol_buckets(uint64_t count, const Elf_Internal_Sym* syms);
int elf_symbol_shndx_compare(const void* a, const void* b);
int elf_symbol_name_compare(const void* a, const void* b);

uint64_t elf_ext_r_offset_32le(const void* p);
uint64_t elf_ext_r_offset_32be(const void* p);
uint64_t elf_ext_r_offset_64le(const void* p);
uint64_t elf_ext_r_offset_64be(const void* p);
struct elf_dynrel_sort_record {
  uint64_t key;
  int reloc_class;
  Elf_Internal_Rela rela;
};
int elf_dynrel_sort_by_symbol(const void* a, const void* b);
int elf_dynrel_sort_by_class(const void* a, const void* b);

// --- Section garbage collection ------------------------------------------------------

// One name of the link's garbage-collection roots (--require-defined,
// -u, the entry): `kam_link_info::gc_roots` points at the first.
struct kam_gc_root_name {
  const kam_gc_root_name* next;
  const char* name;
};

// The relocation cursor of one section during a pass.
struct elf_reloc_walker {
  Elf_Internal_Rela* relocs;
  Elf_Internal_Rela* current;
  Elf_Internal_Rela* relocs_end;
  Elf_Internal_Sym* local_syms;
  kam* owner;
  uint64_t local_count;
  uint64_t ext_sym_offset;
  kam_link_hash_entry** sym_hashes;
  uint32_t sym_shift;
  bool bad_symtab;
  // Not in the cursor's public order: the section whose relocations these
  // are, and the whole symbol count bounding global indices.
  asection* section;
  uint64_t sym_count;
};

struct elf_gc_symbol_cache;
// A cache of the local symbols of the files a pass visits.
elf_gc_symbol_cache* elf_gc_symbol_cache_new();
void elf_gc_symbol_cache_free(elf_gc_symbol_cache* cache);
bool elf_cookie_load_symbols(elf_reloc_walker* cookie, kam_link_info* info, kam* file,
                             elf_gc_symbol_cache* cache);
bool elf_gc_open_reloc_cookie(elf_reloc_walker* cookie, kam_link_info* info, asection* sec,
                              elf_gc_symbol_cache* cache);
void elf_gc_close_reloc_cookie(elf_reloc_walker* cookie);

bool _kam_elf_gc_collect(kam* obfd, kam_link_info* info);
// The section of the symbol INDEX of the cursor's file: a local symbol's
// section (only when it is discarded with DISCARDED_ONLY), or the section of
// a global defined in a discarded section; NULL otherwise.
asection* _kam_elf_reloc_symbol_section(elf_reloc_walker* cookie, uint64_t index,
                                        bool discarded_only);
// INPUT_SECTION_FLAGS matching (the vector's match_section_flags slot).
bool _kam_elf_match_section_flag_names(kam_link_info* info, const void* request, asection* sec);
bool _kam_elf_gc_mark_from_section(kam_link_info* info, asection* sec,
                                   elf_slot::gc_reloc_target mark_hook);
asection* _kam_elf_gc_reloc_target_section(kam_link_info* info, asection* sec,
                                            elf_slot::gc_reloc_target mark_hook,
                                            elf_reloc_walker* cookie, bool* start_stop);
bool _kam_elf_gc_keep_listed_symbols(kam* obfd, kam_link_info* info);
bool _kam_elf_gc_keep_dynamic_ref(kam_link_hash_entry* h, void* info);
bool _kam_elf_gc_mark_extras(kam_link_info* info, void* mark_hook);
asection* _kam_elf_gc_mark_hook(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                kam_link_hash_entry* h, Elf_Internal_Sym* sym);

// The usage record of a C++ virtual table (`vtable_info` of its entry).
struct elf_vtable_usage {
  kam_vma size;
  kam_byte* used;  // one byte per slot; used[-1] is the propagated flag
  elf_link_hash_entry* parent;
};
bool _kam_elf_gc_note_vtinherit(kam* abfd, asection* sec, kam_link_hash_entry* parent,
                                kam_vma offset);
bool _kam_elf_gc_note_vtentry(kam* abfd, asection* sec, kam_link_hash_entry* h, kam_vma addend);
bool elf_gc_spread_vtable_usage(kam_link_hash_entry* h, void* ok);
bool elf_gc_drop_unused_vtentry_relocs(kam_link_hash_entry* h, void* info);
