// Link orders (the pieces of an output section's contents) and the final
// link of the simple output formats.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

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

// The pattern of a fill piece: FILL_SIZE bytes at FILL_BYTES repeated over
// the piece from its start (FILL_SIZE 0: the target's own fill for the
// section).
struct kam_link_order_fill {
  const kam_byte* fill_bytes;
  uint32_t fill_size;
};

struct kam_link_order {
  // Bytes a piece may hold: the size shares its word with the kind, which
  // a walk then reads as one byte.
  static constexpr kam_size_type size_max = (kam_size_type{1} << 56) - 1;

  kam_link_order* next;
  kam_vma offset;  // in bytes of the output section
  kam_size_type size : 56;
  kam_size_type kind : 8;  // kam_link_order_kind
  union {
    asection* input_section;
    const kam_link_order_fill* fill;
    kam_link_order_fixup* fixup;
  } u;
};

static_assert(std::is_trivially_destructible_v<kam_link_order>);
static_assert(sizeof(kam_link_order) == 32);

// The input section marked by a final link as named by a link order.
inline bool kam_section_linker_mark(const asection* sec) { return sec->section_state.mark_1; }
inline void kam_set_section_linker_mark(asection* sec, bool on) {
  sec->section_state.mark_1 = on ? 1 : 0;
}

// Puts ORDER (made by the caller) at the end of the list RARE holds.
inline void kam_link_order_link(kam_section_rare* rare, kam_link_order* order) {
  if (rare->link_order_tail != nullptr)
    rare->link_order_tail->next = order;
  else
    rare->link_order_head = order;
  rare->link_order_tail = order;
}
kam_link_order* kam_link_order_append(kam* obfd, asection* osec);
// The same for the output section whose rare record is RARE: a caller that
// appends many pieces to one section looks the record up once.
inline kam_link_order* kam_link_order_append_at(kam* obfd, kam_section_rare* rare) {
  auto* order = kam_obj_new_zeroed<kam_link_order>(obfd);
  if (order == nullptr) return nullptr;  // zero: link_piece_none
  kam_link_order_link(rare, order);
  return order;
}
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
