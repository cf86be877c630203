// The link symbol table: one entry per global name of a link, the rules by
// which an incoming symbol combines with what the table knows of its name
// (an 8 x 8 table of actions), wrapped names, warning symbols, common
// symbols and the list of names still undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "objfile/hash.h"
#include "objfile/kam.h"
#include "support/chunk_pool.h"

// What the table knows of a name.
enum kam_link_symbol_state : uint8_t {
  link_sym_fresh = 0,           // made by a lookup, nothing known
  link_sym_undefined = 1,
  link_sym_weak_undefined = 2,
  link_sym_defined = 3,
  link_sym_weak_defined = 4,
  link_sym_common = 5,
  link_sym_alias = 6,           // stands for another entry
  link_sym_warning = 7,         // carries a warning text, stands for another entry
};

// Where a common symbol is to be allocated; in the table memory.
struct kam_link_common_info {
  uint32_t alignment_power;  // in octets, as a power of two
  asection* section;
};

struct kam_link_hash_entry {
  kam_hash_entry root;  // key: the symbol name
  uint16_t type : 8;            // kam_link_symbol_state
  uint16_t regular_ref : 1;     // referenced from a regular (non-IR) object
  uint16_t dynamic_ref : 1;     // referenced from a non-IR shared object
  uint16_t real_ref : 1;        // reached through a "__real_" name
  uint16_t is_wrapper : 1;      // the "__wrap_" entry of a wrapped name
  uint16_t linker_defined : 1;  // defined by the linker itself
  uint16_t script_defined : 1;  // defined by an early script pass: merges as undefined
  uint16_t rel_from_abs : 1;    // script value made relative from an absolute address
  uint16_t state_unused : 1;
  // Two bytes the derived entry of a port keeps for its own marks.
  uint8_t port_marks[2];
  // Index in the output symbol table, kept by the ELF entry: -1 until
  // written, -2 when an output relocation needs it, -3 when its defining
  // section was discarded.  (32 bits: a table of 2^31 entries would take
  // hundreds of gigabytes.)
  int32_t symtab_index;
  // Next entry of the undefined list.  An entry not on the list may point
  // at itself: it has been referenced.
  kam_link_hash_entry* next_undef;
  // The two words whose meaning follows `type`.
  union {
    kam* undef_owner;                // undefined, weak undefined
    asection* def_section;           // defined, weak defined
    kam_link_hash_entry* link;       // alias, warning
    kam_link_common_info* common;    // common
  };
  union {
    kam_vma def_value;               // defined, weak defined
    const char* warning;             // alias (NULL), warning
    kam_size_type common_size;       // common: the largest size seen
  };
};

static_assert(std::is_trivially_destructible_v<kam_link_hash_entry>);
static_assert(offsetof(kam_link_hash_entry, root) == 0);
static_assert(sizeof(kam_link_hash_entry) == 56);

using kam_link_table_release = void (*)(kam* obfd);

struct kam_link_symbol_table {
  kam_hash_table table;
  kam_link_hash_entry* undefs;
  kam_link_hash_entry* undefs_tail;
  kam_link_table_release release;
  uint32_t kind;  // 0 for the tables made here; 1 for the ELF link table
  // Set once a name became common: until then the walks that place common
  // symbols would find none.
  bool commons_made;
  // Copies of the names the table keeps (lookups that create with COPY),
  // apart from the entries so that runs of entries stay on cache lines;
  // NULL until the first copy.
  chunk_pool* names;
};

static_assert(std::is_trivially_destructible_v<kam_link_symbol_table>);

// The entry of the generic link of the simple formats.
struct kam_simple_link_entry {
  kam_link_hash_entry link;
  bool written;     // already in the output symbol list
  asymbol* symbol;  // the input symbol that stands for the name in the output
};

struct kam_simple_link_table {
  kam_link_symbol_table root;
};

static_assert(std::is_trivially_destructible_v<kam_simple_link_entry>);
static_assert(offsetof(kam_simple_link_entry, link) == 0);

inline kam_simple_link_entry* kam_simple_entry_of(kam_link_hash_entry* h) {
  return reinterpret_cast<kam_simple_link_entry*>(h);
}

// The row of the action table, chosen from the incoming symbol.
enum link_merge_row : uint32_t {
  merge_row_undefined = 0,
  merge_row_weak_undefined = 1,
  merge_row_defined = 2,
  merge_row_weak_defined = 3,
  merge_row_common = 4,
  merge_row_alias = 5,
  merge_row_warning = 6,
  merge_row_set_element = 7,
};

enum link_merge_action : uint32_t {
  merge_fail = 0,
  merge_make_undefined = 1,
  merge_make_weak_undefined = 2,
  merge_define = 3,
  merge_define_weak = 4,
  merge_make_common = 5,
  merge_mark_referenced = 6,
  merge_common_meets_defined = 7,
  merge_defined_replaces_common = 8,
  merge_nothing = 9,
  merge_bigger_common = 10,
  merge_multiple_definition = 11,
  merge_multiple_alias = 12,
  merge_make_alias = 13,
  merge_common_becomes_alias = 14,
  merge_add_to_set = 15,
  merge_new_warning = 16,
  merge_warn_or_store = 17,
  merge_follow = 18,
  merge_reference_and_follow = 19,
  merge_warn_and_follow = 20,
};

// Row by the incoming symbol, column by the existing entry's state.
extern const uint32_t link_merge_actions[8][8];

// Entry constructors (hash-table convention: NULL allocates).
kam_hash_entry* _kam_link_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name);
// The link fields of a new entry H as _kam_link_entry_make sets them (fresh,
// no marks, on no list), for a constructor that fills its derived entry in
// one go.
inline void kam_link_entry_init(kam_link_hash_entry* h) {
  // The state (fresh) and every mark in one store.
  memset(reinterpret_cast<char*>(h) + sizeof(kam_hash_entry), 0,
         offsetof(kam_link_hash_entry, symtab_index) - sizeof(kam_hash_entry));
  h->symtab_index = -1;
  h->next_undef = nullptr;
  h->link = nullptr;
  h->common_size = 0;
}
// Memory of the table for an entry of SIZE bytes, a multiple of the
// 64-byte cache line, that starts a line: consecutive entries then touch
// SIZE / 64 lines each rather than one more.  The bytes skipped to reach a
// line start are spent only where a fresh chunk or another record broke the
// run of entries.  NULL with the out-of-memory error set.
void* _kam_link_entry_alloc_lines_slow(kam_hash_table* table, uint64_t size);
inline void* kam_link_entry_alloc_lines(kam_hash_table* table, uint64_t size) {
  chunk_pool* pool = table->memory;
  // The common case: the previous entry ended on a line start.
  if ((reinterpret_cast<uintptr_t>(pool->next_free) & 63) == 0 && size <= pool->free_left)
    return chunk_pool_alloc(pool, size);
  return _kam_link_entry_alloc_lines_slow(table, size);
}
kam_hash_entry* _kam_simple_link_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                            const char* name);

bool _kam_link_table_prepare(kam_link_symbol_table* table, kam* obfd,
                             kam_hash_newfunc make_entry, uint32_t entry_size);
void _kam_link_table_discard(kam* obfd);
kam_link_symbol_table* _kam_generic_new_link_table(kam* obfd);

// The link table an output file owns, or NULL.
inline kam_link_symbol_table* kam_link_table_of(kam* obfd) {
  return obfd != nullptr && obfd->linker_output
             ? static_cast<kam_link_symbol_table*>(obfd->link_data)
             : nullptr;
}

kam_link_hash_entry* kam_link_symbol_find(kam_link_symbol_table* table, const char* name,
                                          bool create, bool copy, bool follow);
kam_link_hash_entry* kam_link_symbol_find_wrapped(kam* abfd, kam_link_info* info,
                                                  const char* name, bool create, bool copy,
                                                  bool follow);
// A name hashed already (kam_hash_string): its hash and length, and the
// bucket of the hash in the link table while that has SLOT_OF buckets
// (none known while SLOT_OF is 0).
struct kam_hashed_name {
  uint64_t hash;
  size_t length;
  uint32_t slot = 0;
  uint32_t slot_of = 0;
  uint32_t tag = 0;  // kam_link_name_tag of the name, or 0 when not known
};
// Twelve bits of NAME (LENGTH characters), never 0, from its first and last
// eight characters (four, or single ones, for a shorter name): names of
// equal hash mostly differ there, so a lookup that compares these first
// reads few names it does not want.  Only ever a filter ahead of the
// string comparison.
inline uint32_t kam_link_name_tag(const char* name, size_t length) {
  uint64_t first = 0;
  uint64_t last = 0;
  if (length >= 8) {
    memcpy(&first, name, 8);
    memcpy(&last, name + length - 8, 8);
  } else if (length >= 4) {
    uint32_t a, b;
    memcpy(&a, name, 4);
    memcpy(&b, name + length - 4, 4);
    first = a;
    last = b;
  } else if (length != 0) {
    first = static_cast<unsigned char>(name[0]) |
            uint64_t{static_cast<unsigned char>(name[length / 2])} << 8 |
            uint64_t{static_cast<unsigned char>(name[length - 1])} << 16;
  }
  const uint64_t mixed = first * 0x9e3779b97f4a7c15u ^ last * 0xc2b2ae3d27d4eb4fu;
  const uint32_t tag = static_cast<uint32_t>(mixed >> 52);
  return tag != 0 ? tag : 1;
}
// The same two lookups for a name whose hash is known (KNOWN may be NULL).
kam_link_hash_entry* kam_link_symbol_find_known(kam_link_symbol_table* table, const char* name,
                                                const kam_hashed_name* known, bool create,
                                                bool copy, bool follow);
kam_link_hash_entry* kam_link_symbol_find_wrapped_known(kam* abfd, kam_link_info* info,
                                                        const char* name,
                                                        const kam_hashed_name* known, bool create,
                                                        bool copy, bool follow);
kam_link_hash_entry* kam_link_entry_behind_wrap(kam_link_info* info, kam* abfd,
                                                kam_link_hash_entry* h);

// Visits every entry (a warning entry as the entry it stands for) until the
// visitor returns false; the table does not grow meanwhile.
using kam_link_visitor = bool (*)(kam_link_hash_entry* h, void* data);
void kam_link_walk_symbols(kam_link_symbol_table* table, kam_link_visitor visitor, void* data);
// The same for a visitor whose visits do not depend on their order (each
// looks at and changes only its own entry, and what it adds up does not
// depend on the order): in the order the entries were made, which goes
// through memory, where the table knows it.
void kam_link_walk_symbols_any_order(kam_link_symbol_table* table, kam_link_visitor visitor,
                                     void* data);

void kam_link_queue_undefined(kam_link_symbol_table* table, kam_link_hash_entry* h);
void kam_link_prune_undefined_list(kam_link_symbol_table* table);

bool _kam_generic_link_add_one_symbol(kam_link_info* info, kam* abfd, const char* name,
                                      flagword flags, asection* section, kam_vma value,
                                      const char* string, bool copy, bool collect,
                                      kam_link_hash_entry** slot);
