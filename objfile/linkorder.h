// Link orders (the pieces of an output section's contents) and the final
// link of the simple output formats.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/genlink.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"

enum kam_link_order_kind : uint32_t {
  link_piece_none = 0,
  link_piece_section = 1,        // copy an input section
  link_piece_fill = 2,           // data or fill bytes
  link_piece_section_fixup = 3,  // a relocation against a section
  link_piece_symbol_fixup = 4,   // a relocation against a named symbol
};

struct kam_link_order_fixup {
  kam_reloc_code code;
  union {
    asection* section;  // link_piece_section_fixup
    const char* name;   // link_piece_symbol_fixup
  } target;
  int64_t addend;
};

struct kam_link_order {
  kam_link_order* next;
  uint32_t kind;       // kam_link_order_kind
  kam_vma offset;      // in bytes of the output section
  kam_size_type size;
  union {
    asection* input_section;
    struct {
      uint32_t fill_size;
      const kam_byte* fill_bytes;
    } fill;
    kam_link_order_fixup* fixup;
  } u;
};

static_assert(std::is_trivially_destructible_v<kam_link_order>);

// The input section marked by a final link as named by a link order.
inline bool kam_section_linker_mark(const asection* sec) { return sec->section_state.mark_1; }
inline void kam_set_section_linker_mark(asection* sec, bool on) {
  sec->section_state.mark_1 = on ? 1 : 0;
}

kam_link_order* kam_link_order_append(kam* obfd, asection* osec);
uint32_t _kam_link_orders_reloc_count(const kam_link_order* first);
bool _kam_default_link_order(kam* obfd, kam_link_info* info, asection* osec,
                             kam_link_order* order);
bool _kam_copy_input_section_piece(kam* obfd, kam_link_info* info, asection* osec,
                                   kam_link_order* order, bool generic);
bool _kam_generic_reloc_link_order(kam* obfd, kam_link_info* info, asection* osec,
                                   kam_link_order* order);
void set_symbol_from_hash(asymbol* sym, kam_link_hash_entry* h);
bool _kam_generic_complete_link(kam* obfd, kam_link_info* info);

// The relocated contents of the input section of ORDER, through the vector
// of the section's owner (or of the output file).
kam_byte* kam_relocated_section_bytes(kam* obfd, kam_link_info* info, kam_link_order* order,
                                      kam_byte* buffer, bool relocatable, asymbol** symbols);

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
