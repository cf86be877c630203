// The link-time code that is not specific to a format: adding an input's
// symbols to the link table, choosing archive members through the archive's
// symbol index, keeping only the first copy of once-only sections, giving
// common symbols room, moving symbols off removed output sections, section
// start and stop symbols, version-script matching, the byte-order check, and
// the link slots of the simple formats.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/hash.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"


// --- Input symbol lists ----------------------------------------------------------

// The input's symbol list, kept in `out_symbols` / `out_symbol_count`; read
// once through the file's vector.
bool kam_link_fetch_symbol_table(kam* abfd);

// The symbols the link table hears of: global, weak, constructor, warning
// or indirect ones, and those of the undefined, indirect or a common section.
bool kam_link_symbol_takes_part(const asymbol* sym);

bool _kam_generic_add_link_symbols(kam* abfd, kam_link_info* info);

// --- Archives --------------------------------------------------------------------

// Decides whether MEMBER is to be linked because of the undefined (or
// common) entry H named NAME; sets *NEEDED.  False stops the search.
using kam_member_wanted_fn = bool (*)(kam* member, kam_link_info* info, kam_link_hash_entry* h,
                                      const char* name, bool* needed);

bool _kam_link_search_archive_index(kam* archive, kam_link_info* info,
                                    kam_member_wanted_fn wanted);
bool _kam_generic_member_wanted(kam* member, kam_link_info* info, kam_link_hash_entry* h,
                                const char* name, bool* needed);

void _kam_generic_symbols_only_input(asection* sec, kam_link_info* info);

// --- Once-only sections ----------------------------------------------------------

struct kam_duplicate_section_node {
  kam_duplicate_section_node* next;
  asection* section;
};

struct kam_duplicate_section_entry {
  kam_hash_entry root;
  kam_duplicate_section_node* kept;
};

static_assert(std::is_trivially_destructible_v<kam_duplicate_section_entry>);

bool _kam_duplicate_table_init();
kam_hash_entry* _kam_duplicate_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                          const char* name);
kam_duplicate_section_entry* _kam_duplicate_table_lookup(const char* name);
bool _kam_duplicate_table_record(kam_duplicate_section_entry* entry, asection* sec);
void _kam_duplicate_table_traverse(kam_hash_visitor visitor, void* data);
void _kam_duplicate_table_free();

bool _kam_generic_dedupe_linked_section(kam* abfd, asection* sec, kam_link_info* info);
bool _kam_settle_duplicate_section(asection* sec, kam_duplicate_section_node* kept,
                                   kam_link_info* info);

// --- Output sections and symbols -------------------------------------------------

asection* _kam_closest_kept_section(kam* obfd, asection* excluded, kam_vma address);
bool _kam_move_symbols_off_excluded_sections(kam* obfd, kam_link_info* info);
bool _kam_generic_allocate_common_symbol(kam* obfd, kam_link_info* info,
                                         kam_link_hash_entry* h);
kam_link_hash_entry* _kam_generic_define_section_bounds_symbol(kam_link_info* info,
                                                               const char* name,
                                                               asection* sec);

// --- Version scripts -------------------------------------------------------------

// A pattern of a version node (made by the front end's version-script
// parser).
struct symbol_version_pattern {
  symbol_version_pattern* next;
  const char* text;
  uint32_t literal : 1;  // an exact name
  uint32_t symver : 1;   // made from a versioned symbol
  uint32_t script : 1;   // has matched something as a global
  uint32_t mask : 8;     // language of the pattern: 8 C, 16 C++, 32 Java
};

// The next pattern of LIST after PREVIOUS (NULL to start) that matches NAME.
using symbol_version_match_fn = symbol_version_pattern* (*)(symbol_version_pattern* list,
                                                            symbol_version_pattern* previous,
                                                            const char* name);

struct symbol_version_node;
// A version a node depends on (its parent in .gnu.version_d); NULL node
// when the script named a version that does not exist.
struct symbol_version_dep {
  symbol_version_dep* next;
  const symbol_version_node* node;
};

struct symbol_version_node {
  symbol_version_node* next;
  symbol_version_pattern* globals;
  symbol_version_pattern* locals;
  symbol_version_match_fn match;
  const char* name;  // the version name ("" for the anonymous version)
  symbol_version_dep* deps;
};

symbol_version_node* kam_version_node_for_symbol(symbol_version_node* first, const char* name,
                                                 bool* hide);
bool kam_version_script_makes_local(symbol_version_node* first, const char* name);

// --- Small link services ----------------------------------------------------------

bool kam_link_scan_relocs(kam* abfd, kam_link_info* info);
bool _kam_check_byte_order_match(kam* abfd, kam_link_info* info);

// --- Link slots of the simple formats and of formats that cannot link ---------------

void _kam_generic_copy_link_symbol_kind(kam* abfd, kam_link_hash_entry* dst,
                                        kam_link_hash_entry* src);
bool _kam_generic_may_split_section(kam* abfd, asection* sec);
bool _kam_generic_scan_link_relocs(kam* abfd, kam_link_info* info);
bool _kam_generic_collect_unused_sections(kam* obfd, kam_link_info* info);
bool _kam_generic_match_section_flags(kam_link_info* info, const void* request, asection* sec);
bool _kam_generic_merge_mergeable_sections(kam* obfd, kam_link_info* info);
void _kam_generic_hide_link_symbol(kam* obfd, kam_link_info* info, kam_link_hash_entry* h);
bool _kam_generic_relax_one_section(kam* abfd, asection* sec, kam_link_info* info,
                                    bool* again);
int _kam_zero_headers_size(kam* abfd, kam_link_info* info);

kam_link_symbol_table* _kam_unlinkable_new_link_table(kam* obfd);
void _kam_unlinkable_symbols_only_input(asection* sec, kam_link_info* info);
void _kam_unlinkable_copy_link_symbol_kind(kam* abfd, kam_link_hash_entry* dst,
                                           kam_link_hash_entry* src);
bool _kam_unlinkable_may_split_section(kam* abfd, asection* sec);
bool _kam_unlinkable_match_section_flags(kam_link_info* info, const void* request,
                                         asection* sec);
bool _kam_unlinkable_is_section_group(kam* abfd, const asection* sec);
const char* _kam_unlinkable_section_group_name(kam* abfd, const asection* sec);
bool _kam_unlinkable_drop_section_group(kam* abfd, asection* sec);
bool _kam_unlinkable_dedupe_linked_section(kam* abfd, asection* sec, kam_link_info* info);
bool _kam_unlinkable_allocate_common_symbol(kam* obfd, kam_link_info* info,
                                            kam_link_hash_entry* h);
kam_link_hash_entry* _kam_unlinkable_define_section_bounds_symbol(kam_link_info* info,
                                                                  const char* name,
                                                                  asection* sec);
bool _kam_unlinkable_relax_one_section(kam* abfd, asection* sec, kam_link_info* info,
                                       bool* again);
kam_byte* _kam_unlinkable_relocated_section_bytes(kam* obfd, kam_link_info* info,
                                                  kam_link_order* order, kam_byte* buffer,
                                                  bool relocatable, asymbol** symbols);

// --- Link slots of a vector ------------------------------------------------------

// The link slots of the simple formats (raw binary, Intel Hex, S-records,
// Tektronix hex, the plug-in vector).  Usable in a vector's constant
// initialiser.  The relocated-contents and headers-size slots stay the
// format's own choice.
constexpr void kam_use_generic_link_slots(kam_format_vector* v) {
  v->new_link_table = _kam_generic_new_link_table;
  v->add_link_symbols = _kam_generic_add_link_symbols;
  v->symbols_only_input = _kam_generic_symbols_only_input;
  v->copy_link_symbol_kind = _kam_generic_copy_link_symbol_kind;
  v->complete_link = _kam_generic_complete_link;
  v->may_split_section = _kam_generic_may_split_section;
  v->scan_link_relocs = _kam_generic_scan_link_relocs;
  v->collect_unused_sections = _kam_generic_collect_unused_sections;
  v->match_section_flags = _kam_generic_match_section_flags;
  v->merge_mergeable_sections = _kam_generic_merge_mergeable_sections;
  v->is_section_group = _kam_generic_is_section_group;
  v->section_group_name = _kam_generic_section_group_name;
  v->drop_section_group = _kam_generic_drop_section_group;
  v->dedupe_linked_section = _kam_generic_dedupe_linked_section;
  v->allocate_common_symbol = _kam_generic_allocate_common_symbol;
  v->hide_link_symbol = _kam_generic_hide_link_symbol;
  v->define_section_bounds_symbol = _kam_generic_define_section_bounds_symbol;
  v->relax_one_section = _kam_generic_relax_one_section;
  v->relocated_section_bytes = _kam_generic_relocated_section_bytes;
}

// The link slots of a format that cannot take part in a link (Verilog).
constexpr void kam_use_unlinkable_link_slots(kam_format_vector* v) {
  v->new_link_table = _kam_unlinkable_new_link_table;
  v->add_link_symbols = _kam_stub_refuse_link;
  v->symbols_only_input = _kam_unlinkable_symbols_only_input;
  v->copy_link_symbol_kind = _kam_unlinkable_copy_link_symbol_kind;
  v->complete_link = _kam_stub_refuse_link;
  v->may_split_section = _kam_unlinkable_may_split_section;
  v->scan_link_relocs = _kam_generic_scan_link_relocs;
  v->collect_unused_sections = _kam_stub_refuse_link;
  v->match_section_flags = _kam_unlinkable_match_section_flags;
  v->merge_mergeable_sections = _kam_stub_refuse_link;
  v->is_section_group = _kam_unlinkable_is_section_group;
  v->section_group_name = _kam_unlinkable_section_group_name;
  v->drop_section_group = _kam_unlinkable_drop_section_group;
  v->dedupe_linked_section = _kam_unlinkable_dedupe_linked_section;
  v->allocate_common_symbol = _kam_unlinkable_allocate_common_symbol;
  v->hide_link_symbol = _kam_generic_hide_link_symbol;
  v->define_section_bounds_symbol = _kam_unlinkable_define_section_bounds_symbol;
  v->relax_one_section = _kam_unlinkable_relax_one_section;
  v->relocated_section_bytes = _kam_unlinkable_relocated_section_bytes;
}
