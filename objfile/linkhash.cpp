// The link symbol table and the merging of one incoming symbol into it.

#include "objfile/linkhash.h"

#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/reloc_names.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

// Columns: fresh, undefined, weak undefined, defined, weak defined, common,
// alias, warning.
const uint32_t link_merge_actions[8][8] = {
    /* undefined      */ {1, 9, 1, 6, 6, 9, 19, 20},
    /* weak undefined */ {2, 9, 9, 6, 6, 9, 19, 20},
    /* defined        */ {3, 3, 3, 11, 3, 8, 12, 18},
    /* weak defined   */ {4, 4, 4, 9, 9, 9, 9, 18},
    /* common         */ {5, 5, 5, 7, 5, 10, 19, 20},
    /* alias          */ {13, 13, 13, 11, 13, 14, 12, 18},
    /* warning        */ {16, 17, 17, 17, 17, 17, 17, 9},
    /* set element    */ {15, 15, 15, 15, 15, 15, 18, 18},
};

namespace {

// The code passed to on_set_element for every set element, whichever file or section the element
// comes from.
constexpr kam_reloc_code kCtorCode = 610;

// The cast holds only while the hash entry `root` is the first member of kam_link_hash_entry. A
// null entry stays null, so lookup results can be passed straight through.
kam_link_hash_entry* as_link(kam_hash_entry* e) {
  return reinterpret_cast<kam_link_hash_entry*>(e);
}

// The result can be NULL, and single slots can be NULL too, so the merge tests both the table and
// the slot before each call.
const kam_link_callback_table* callbacks_of(const kam_link_info* info) {
  return info != nullptr ? info->callbacks : nullptr;
}

// The entry a chain of alias and warning entries ends at.  Chains never
// loop (the merge refuses to close one), but a bound keeps a damaged table
// from hanging the link.
kam_link_hash_entry* follow_links(kam_link_hash_entry* h) {
  // The bound is 1 << 20, or 1,048,576 steps.
  for (uint32_t steps = 0; h != nullptr && steps < (1u << 20); steps++) {
    if (h->type != link_sym_alias && h->type != link_sym_warning) return h;
    h = h->link;
  }
  // This is reached with NULL for an empty or broken chain, or with an alias or warning entry when
  // the bound ran out.
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries and tables.

kam_hash_entry* _kam_link_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name) {
  // A derived maker passes in its own larger block, and only a direct call allocates the plain
  // link entry here. The outermost maker therefore decides the size, and the inner ones just fill
  // their part.
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(
        kam_hash_table_alloc(table, sizeof(kam_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, name);
  if (entry == nullptr) return nullptr;
  kam_link_entry_init(as_link(entry));
  return entry;
}

// Starts a block of SIZE bytes on a 64-byte boundary when the pool allows it. Alignment is a
// preference, not a promise: if three steps do not find room, or the pool refuses memory, the
// request falls through to a plain allocation.
void* _kam_link_entry_alloc_lines_slow(kam_hash_table* table, uint64_t size) {
  constexpr uintptr_t line = 64;
  chunk_pool* pool = table->memory;
  // At most: the rest of this chunk spent, a fresh one opened, the skip.
  for (int step = 0; step < 3; step++) {
    // Bytes up to the next boundary. With next_free ending in 0x28 (40) the skip is 24; on a
    // boundary, 64 - 0 is masked back to 0, so no line is wasted.
    const uint64_t skip = (line - (reinterpret_cast<uintptr_t>(pool->next_free) & (line - 1))) &
                          (line - 1);
    // Skip and block must fit in the chunk together. With 100 bytes left, a skip of 24 and a size
    // of 96, the sum of 120 fails, and the 100 bytes are given up.
    if (skip + size <= pool->free_left) {
      // Taking the skip as a block of its own moves next_free to the boundary, so the allocation
      // right after it starts there. Nothing may draw from the pool between the two.
      if (skip != 0 && chunk_pool_alloc(pool, skip) == nullptr) break;
      return kam_hash_table_alloc(table, size);
    }
    // No room here: the rest of the chunk goes unused, so that the next
    // request opens a fresh one.
    if (chunk_pool_alloc(pool, pool->free_left != 0 ? pool->free_left : CHUNK_POOL_ALIGN) ==
        nullptr)
      break;
  }
  return kam_hash_table_alloc(table, size);
}

// Allocates the full simple entry first and hands it down, so that the link and hash makers fill
// the front of the same block. The fields added here are set only after those makers have
// succeeded.
kam_hash_entry* _kam_simple_link_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                            const char* name) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(
        kam_hash_table_alloc(table, sizeof(kam_simple_link_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kam_link_entry_make(entry, table, name);
  if (entry == nullptr) return nullptr;
  kam_simple_link_entry* s = kam_simple_entry_of(as_link(entry));
  s->written = false;
  s->symbol = nullptr;
  return entry;
}

// Sets up TABLE and ties it to the output file OBFD. The file is touched only once nothing can
// fail any more, so on a false return the caller still owns TABLE and must free it.
bool _kam_link_table_prepare(kam_link_symbol_table* table, kam* obfd,
                             kam_hash_newfunc make_entry, uint32_t entry_size) {
  // A file owns at most one link table; preparing a second would lose the pointer to the first.
  KAM_ASSERT(!obfd->linker_output);
  table->kind = 0;
  table->commons_made = false;
  table->undefs = nullptr;
  table->names = nullptr;
  table->undefs_tail = nullptr;
  table->release = nullptr;
  if (!kam_hash_table_setup(&table->table, make_entry, entry_size)) return false;
  // The symbol table is walked a dozen times in a link: its entries are
  // packed together, not spread among the records of the inputs read
  // meanwhile.
  chunk_pool_keep_apart(table->table.memory);
  table->table.keep_walk_order = 1;
  table->table.keep_made_order = 1;
  table->release = _kam_link_table_discard;
  // The pointer and the mark are set as a pair, since _kam_link_table_discard takes link_data for
  // a table only when linker_output is set.
  obfd->link_data = table;
  obfd->linker_output = 1;
  return true;
}

// Undoes _kam_link_table_prepare and also frees the table structure, which must therefore be a
// heap block of its own with the link table at its start. Clearing both the pointer and the mark
// makes a second call end at the check instead of freeing twice.
void _kam_link_table_discard(kam* obfd) {
  // Only a table the file owns is freed: without the mark `link_data` is
  // the file's place in the input list, not a table.
  if (!obfd->linker_output || obfd->link_data == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  auto* table = static_cast<kam_link_symbol_table*>(obfd->link_data);
  kam_hash_table_dispose(&table->table);
  // The name pool is made by the first copied name, so a table that never copied one has none.
  if (table->names != nullptr) chunk_pool_destroy(table->names);
  free(table);
  obfd->link_data = nullptr;
  obfd->linker_output = 0;
}

// Returns the embedded root, not the outer structure. The release function later frees through
// that root pointer, so `root` has to stay the first member.
kam_link_symbol_table* _kam_generic_new_link_table(kam* obfd) {
  auto* table =
      static_cast<kam_simple_link_table*>(kam_heap_alloc_zeroed(sizeof(kam_simple_link_table)));
  if (table == nullptr) return nullptr;
  if (!_kam_link_table_prepare(&table->root, obfd, _kam_simple_link_entry_make,
                               sizeof(kam_simple_link_entry))) {
    // Preparation failed before the table was attached to the file, so it is still ours to free.
    free(table);
    return nullptr;
  }
  return &table->root;
}

// ---------------------------------------------------------------------------
// Lookups.

namespace {

// The entry of NAME, made when absent with a copy of NAME as its key in the
// table's name memory (KNOWN as for kam_link_symbol_find_known, or NULL);
// NULL when the entry or the copy cannot be had.
kam_hash_entry* find_or_enter_copied(kam_link_symbol_table* table, const char* name,
                                     const kam_hashed_name* known) {
  kam_hash_table* t = &table->table;
  size_t length;
  uint64_t hash;
  uint32_t slot;
  if (known != nullptr) {
    hash = known->hash;
    length = known->length;
    slot = kam_hash_slot_found(t, hash, known->slot, known->slot_of);
  } else {
    hash = kam_hash_string(name, &length);
    slot = kam_hash_slot(t, hash);
  }
  // The search comes before the copy, so a name that is already present costs no name memory.
  if (kam_hash_entry* e = _kam_hash_find_in_slot(t, name, hash, length, slot, false, false))
    return e;
  if (table->names == nullptr) table->names = chunk_pool_create();
  char* own = table->names != nullptr
                  ? static_cast<char*>(chunk_pool_alloc(table->names, uint64_t{length} + 1))
                  : nullptr;
  if (own == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  // The extra byte carries the terminating NUL along.
  memcpy(own, name, length + 1);
  // The slot worked out for the search is used again; nothing between the two steps may add to the
  // table or resize it.
  return _kam_hash_insert_at(t, own, hash, length, slot, false);
}

}  // namespace

kam_link_hash_entry* kam_link_symbol_find(kam_link_symbol_table* table, const char* name,
                                          bool create, bool copy, bool follow) {
  return kam_link_symbol_find_known(table, name, nullptr, create, copy, follow);
}

// Finds NAME, or with CREATE enters it. Without COPY the table keeps the caller's pointer as the
// key, so that string must live as long as the table. NULL means a null argument, an absent name,
// or no memory.
kam_link_hash_entry* kam_link_symbol_find_known(kam_link_symbol_table* table, const char* name,
                                                const kam_hashed_name* known, bool create,
                                                bool copy, bool follow) {
  if (table == nullptr || name == nullptr) return nullptr;
  // A copied key goes to the table's name memory, not between its entries.
  kam_link_hash_entry* h = as_link(
      create && copy ? find_or_enter_copied(table, name, known)
      : known != nullptr
          ? kam_hash_find_hashed_at(&table->table, name, known->hash, known->length, known->slot,
                                    known->slot_of, create, false)
          : kam_hash_find(&table->table, name, create, false));
  // With FOLLOW the caller gets the entry the name finally stands for; without it, an alias or
  // warning entry is returned as it is. The merge needs the latter.
  if (follow) h = follow_links(h);
  return h;
}

namespace {

// The wrap tests skip one leading character: the file's symbol prefix or
// the link's own wrap character.
const char* strip_wrap_prefix(kam* abfd, const kam_link_info* info, const char* name,
                              char* prefix) {
  *prefix = '\0';
  const char c = name[0];
  if (c == '\0') return name;
  const char target_prefix =
      abfd != nullptr && abfd->target != nullptr ? static_cast<char>(abfd->target->symbol_prefix_char)
                                                 : '\0';
  // At most one character is dropped, and a NUL setting counts as no prefix. With a target prefix
  // of '_', "_malloc" gives "malloc", and the '_' goes to *prefix so that join_name can put it
  // back.
  if ((target_prefix != '\0' && c == target_prefix) || (info->wrap_char != '\0' && c == info->wrap_char)) {
    *prefix = c;
    return name + 1;
  }
  return name;
}

// A pure test: a missing table holds no names, and a missing name is not entered.
bool in_table(kam_hash_table* table, const char* name) {
  return table != nullptr && kam_hash_find(table, name, false, false) != nullptr;
}

// PREFIX (possibly none) + A + B as a heap string, or NULL.
char* join_name(char prefix, const char* a, const char* b) {
  const size_t la = strlen(a);
  const size_t lb = strlen(b);
  // The two extra bytes are for the prefix and the NUL. '_' + "__wrap_" + "malloc" needs 7 + 6 + 2
  // = 15 bytes: 14 characters and the terminator. The caller frees the result.
  char* out = static_cast<char*>(kam_heap_alloc(la + lb + 2));
  if (out == nullptr) return nullptr;
  char* p = out;
  if (prefix != '\0') *p++ = prefix;
  memcpy(p, a, la);
  memcpy(p + la, b, lb + 1);
  return out;
}

constexpr char kWrap[] = "__wrap_";
constexpr char kReal[] = "__real_";
// sizeof counts the NUL, hence the 1 taken off; both lengths are 7.
constexpr size_t kWrapLen = sizeof kWrap - 1;
constexpr size_t kRealLen = sizeof kReal - 1;

}  // namespace

kam_link_hash_entry* kam_link_symbol_find_wrapped(kam* abfd, kam_link_info* info,
                                                  const char* name, bool create, bool copy,
                                                  bool follow) {
  return kam_link_symbol_find_wrapped_known(abfd, info, name, nullptr, create, copy, follow);
}

// Applies symbol wrapping to a reference. If `malloc` is in wrap_hash, a reference to `malloc`
// finds `__wrap_malloc`, and one to `__real_malloc` finds `malloc`. Other names are looked up
// unchanged. Definitions must not come through here, or the real symbol could not be entered under
// its own name.
kam_link_hash_entry* kam_link_symbol_find_wrapped_known(kam* abfd, kam_link_info* info,
                                                        const char* name,
                                                        const kam_hashed_name* known, bool create,
                                                        bool copy, bool follow) {
  if (info == nullptr || info->hash == nullptr) return nullptr;
  if (info->wrap_hash == nullptr || name == nullptr)
    return kam_link_symbol_find_known(info->hash, name, known, create, copy, follow);

  char prefix;
  const char* l = strip_wrap_prefix(abfd, info, name, &prefix);
  if (in_table(info->wrap_hash, l)) {
    char* built = join_name(prefix, kWrap, l);
    if (built == nullptr) return nullptr;
    // The copy is forced, whatever COPY says, because `built` is freed below and the table must
    // not keep it as a key. KNOWN is left out because its hash belongs to NAME, not to the built
    // string.
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, built, create, true, follow);
    if (h != nullptr) h->is_wrapper = 1;
    free(built);
    return h;
  }
  // Both conditions are needed: a `__real_` name whose remainder is not being wrapped is an
  // ordinary symbol and goes to the plain lookup below.
  if (strncmp(l, kReal, kRealLen) == 0 && in_table(info->wrap_hash, l + kRealLen)) {
    char* built = join_name(prefix, l + kRealLen, "");
    if (built == nullptr) return nullptr;
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, built, create, true, follow);
    if (h != nullptr) h->real_ref = 1;
    free(built);
    return h;
  }
  return kam_link_symbol_find_known(info->hash, name, known, create, copy, follow);
}

// The reverse of the wrapped lookup: the entry of `__wrap_x` leads back to that of `x`. An entry
// that is no wrapper comes back unchanged, while NULL means no memory or that `x` was never
// entered, since nothing is created here.
kam_link_hash_entry* kam_link_entry_behind_wrap(kam_link_info* info, kam* abfd,
                                                kam_link_hash_entry* h) {
  if (info == nullptr || h == nullptr || info->wrap_hash == nullptr) return h;
  char prefix;
  const char* l = strip_wrap_prefix(abfd, info, h->root.string, &prefix);
  if (strncmp(l, kWrap, kWrapLen) != 0) return h;
  const char* x = l + kWrapLen;
  if (!in_table(info->wrap_hash, x)) return h;
  char* built = join_name(prefix, x, "");
  if (built == nullptr) return nullptr;
  kam_link_hash_entry* found = kam_link_symbol_find(info->hash, built, false, false, false);
  free(built);
  return found;
}

// ---------------------------------------------------------------------------
// Walking and the undefined list.

void kam_link_walk_symbols(kam_link_symbol_table* table, kam_link_visitor visitor, void* data) {
  kam_hash_walk_with(&table->table, [visitor, data](kam_hash_entry* e) {
    kam_link_hash_entry* h = as_link(e);
    // A warning entry has taken its symbol's place in the table, so the symbol is reached only
    // through the link. The visitor thus sees the real symbol and never has to step over a warning
    // itself.
    if (h->type == link_sym_warning) h = h->link;
    return visitor(h, data);
  });
}

void kam_link_walk_symbols_any_order(kam_link_symbol_table* table, kam_link_visitor visitor,
                                     void* data) {
  kam_hash_walk_any_order_with(&table->table, [visitor, data](kam_hash_entry* e) {
    kam_link_hash_entry* h = as_link(e);
    // The same step from warning to symbol as in the ordered walk; only the order of the visits
    // differs.
    if (h->type == link_sym_warning) h = h->link;
    return visitor(h, data);
  });
}

void kam_link_queue_undefined(kam_link_symbol_table* table, kam_link_hash_entry* h) {
  // An entry that only carries the referenced mark is not on the list.
  if (h->next_undef == h) h->next_undef = nullptr;
  // Appending an entry already on the list (including its tail) would
  // close a loop in the list.
  if (h->next_undef != nullptr || table->undefs_tail == h) {
    _kam_assert_warning(__FILE__, __LINE__);
    return;
  }
  // The tail's own next_undef stays NULL, so being on the list is tested as "next_undef is set or
  // the entry is the tail". Every caller that asks must test both.
  if (table->undefs_tail != nullptr) table->undefs_tail->next_undef = h;
  if (table->undefs == nullptr) table->undefs = h;
  table->undefs_tail = h;
}

// Drops entries that are fresh or only weakly undefined. Anything else stays, including symbols
// that have been defined since they were queued.
void kam_link_prune_undefined_list(kam_link_symbol_table* table) {
  kam_link_hash_entry** link = &table->undefs;
  kam_link_hash_entry* previous = nullptr;
  while (*link != nullptr) {
    kam_link_hash_entry* h = *link;
    if (h->type == link_sym_fresh || h->type == link_sym_weak_undefined) {
      *link = h->next_undef;
      // A cleared link lets kam_link_queue_undefined take the entry again later.
      h->next_undef = nullptr;
      if (h == table->undefs_tail) {
        // The last entry kept becomes the tail, or NULL when none is left. A stale tail would make
        // the next append hang its entry on one that is off the list.
        table->undefs_tail = previous;
        break;
      }
    } else {
      previous = h;
      link = &h->next_undef;
    }
  }
}

// ---------------------------------------------------------------------------
// Merging one symbol.

namespace {

// The flag covers common sections other than the general one. A null section is not common.
bool is_common_section(const asection* s) {
  return s != nullptr && (kam_is_com_section(s) || (s->flags & KAM_SEC_COMMON) != 0);
}

// The alignment of a common symbol follows its size, capped at 2^4 = 16 bytes. Size 6 gives power
// 3 (8 bytes); size 100 would give 7 and is held to 4.
uint32_t common_power(kam_vma size) {
  const uint32_t p = kam_ceil_log2(size);
  return p < 4 ? p : 4;
}

// The section a common symbol of FILE found in SEC is to be allocated in.
asection* common_section_for(kam* file, asection* sec) {
  asection* out;
  if (kam_is_com_section(sec)) {
    // The general common section is not tied to FILE, so the symbol gets a "COMMON" section in its
    // own file. That is also how entry_file can later name the file.
    out = kam_get_or_make_section(file, "COMMON");
  } else if (sec->owner == file) {
    return sec;
  } else {
    // The section belongs to another file, so one of the same name is used in FILE. As above, NULL
    // comes back on failure, and the merge then returns false.
    out = kam_get_or_make_section(file, sec->name);
  }
  if (out != nullptr) out->flags |= KAM_SEC_ALLOC;
  return out;
}

// The file a warning names: whoever made the entry what it is.
kam* entry_file(kam_link_hash_entry* h) {
  // Aliases and warnings are followed first, so the file is that of the final symbol. The result
  // is NULL for a fresh entry, or where no section is recorded.
  h = follow_links(h);
  if (h == nullptr) return nullptr;
  switch (h->type) {
    case link_sym_undefined:
    case link_sym_weak_undefined:
      return h->undef_owner;
    case link_sym_defined:
    case link_sym_weak_defined:
      return h->def_section != nullptr ? h->def_section->owner : nullptr;
    case link_sym_common:
      return h->common != nullptr && h->common->section != nullptr ? h->common->section->owner
                                                                   : nullptr;
    default:
      return nullptr;
  }
}

// A name of the form _GLOBAL_<c>I<c>... or _GLOBAL_<c>D<c>... after the
// leading underscores: a constructor (1), a destructor (0) or neither (-1).
int ctor_dtor_kind(const char* name) {
  if (name[0] != '_') return -1;
  const char* s = name + 1;
  while (*s == '_') s++;
  if (strncmp(s, "GLOBAL_", 7) != 0) return -1;
  s += 7;
  // The separator can be any character as long as it stands on both sides of the letter.
  // `_GLOBAL__I_main` leaves "_I_main", so x is '_' and the kind is 1; `_GLOBAL_$D$x` gives 0.
  const char x = s[0];
  if (x == '\0') return -1;
  if ((s[1] == 'I' || s[1] == 'D') && s[2] == x) return s[1] == 'I' ? 1 : 0;
  return -1;
}

bool is_lto_slim_marker(const char* name) {
  if (name[0] != '_' || name[1] != '_') return false;
  if (strcmp(name, "__zunt_lto_slim") == 0) return true;
  // Accepts the marker with one more leading underscore, as in a file whose symbols carry a '_'
  // prefix.
  return name[2] == '_' && strcmp(name + 1, "__zunt_lto_slim") == 0;
}

}  // namespace

// Merges one symbol into the table. The incoming symbol picks a row, the present state of its
// entry picks a column, and link_merge_actions gives the step to take. A step that moves to
// another entry or changes the row sets `cycle`, and the table is consulted again. False means no
// memory, a refused notice or an alias loop; clashes between definitions are only reported through
// the callbacks.
bool _kam_generic_link_add_one_symbol(kam_link_info* info, kam* abfd, const char* name,
                                      flagword flags, asection* section, kam_vma value,
                                      const char* string, bool copy, bool collect,
                                      kam_link_hash_entry** slot) {
  const kam_link_callback_table* cb = callbacks_of(info);
  kam_link_symbol_table* table = info->hash;

  if (section == nullptr) _kam_assert_warning("linker", __LINE__);

  // The row, from the incoming symbol.
  uint32_t row;
  kam_link_hash_entry* target = nullptr;  // an alias's target
  // The order of these tests decides symbols that fit several rows. Alias comes before warning and
  // set element, and weak before common, so a weak symbol in a common section is merged as a weak
  // definition.
  if ((section != nullptr && kam_is_ind_section(section)) || (flags & KAM_SYM_INDIRECT) != 0) {
    row = merge_row_alias;
    // The target counts as a reference, so it goes through wrapping, and it is created if absent.
    // Aliases are not followed, because the loop check below has to see each link of the chain.
    target = kam_link_symbol_find_wrapped(abfd, info, string, true, copy, false);
    if (target == nullptr) return false;
  } else if ((flags & KAM_SYM_WARNING) != 0) {
    row = merge_row_warning;
  } else if ((flags & KAM_SYM_CONSTRUCTOR) != 0) {
    row = merge_row_set_element;
  } else if (section != nullptr && kam_is_und_section(section)) {
    row = (flags & KAM_SYM_WEAK) != 0 ? merge_row_weak_undefined : merge_row_undefined;
  } else if ((flags & KAM_SYM_WEAK) != 0) {
    row = merge_row_weak_defined;
  } else if (is_common_section(section)) {
    row = merge_row_common;
    // This only reports; the marker is still merged as a common symbol.
    if (!kam_link_relocatable(info) && name != nullptr && is_lto_slim_marker(name))
      _kam_report_error("%pB: plugin needed to handle lto object", abfd);
  } else {
    row = merge_row_defined;
  }

  // The entry.
  kam_link_hash_entry* h = slot != nullptr ? *slot : nullptr;
  if (h == nullptr) {
    // Only references are wrapped. A definition of `malloc` is entered as `malloc` itself, which
    // is where `__real_malloc` will look for it.
    if (row == merge_row_undefined || row == merge_row_weak_undefined)
      h = kam_link_symbol_find_wrapped(abfd, info, name, true, copy, false);
    else
      h = kam_link_symbol_find(table, name, true, copy, false);
    if (h == nullptr) {
      if (slot != nullptr) *slot = nullptr;
      return false;
    }
  }

  // The notice goes out before the merge, so the callback sees the entry in its old state. If it
  // returns false, or is absent, the symbol is not merged, though the entry may already have been
  // created.
  if (info->notice_all ||
      (info->notice_hash != nullptr && name != nullptr &&
       kam_hash_find(info->notice_hash, name, false, false) != nullptr)) {
    if (cb == nullptr || cb->on_notice == nullptr ||
        !cb->on_notice(info, h, target, abfd, section, value, flags))
      return false;
  }

  // The caller gets the entry of the name itself, even if the loop moves on to an alias target.
  // Only a new warning entry replaces it later.
  if (slot != nullptr) *slot = h;

  bool cycle;
  do {
    cycle = false;
    // A symbol so far defined only by the script is treated as undefined, so an input's definition
    // can take it over. The entry's real type is not changed by this.
    const uint32_t column = h->script_defined ? uint32_t{link_sym_undefined} : uint32_t{h->type};
    if (column > link_sym_warning) KAM_ABORT();
    switch (static_cast<link_merge_action>(link_merge_actions[row][column])) {
      case merge_fail:
        KAM_ABORT();

      case merge_nothing:
        break;

      case merge_make_undefined:
        h->type = link_sym_undefined;
        h->undef_owner = abfd;
        kam_link_queue_undefined(table, h);
        break;

      case merge_make_weak_undefined:
        h->type = link_sym_weak_undefined;
        // Unlike a strong reference, a weak one is not queued; the prune step drops weak entries
        // from the list as well.
        h->undef_owner = abfd;
        break;

      case merge_defined_replaces_common:
        KAM_ASSERT(h->type == link_sym_common);
        // The report comes before the entry changes, so the callback can still read the old common
        // symbol.
        if (cb != nullptr && cb->on_common_clash != nullptr)
          cb->on_common_clash(info, h, abfd, kam_clash_defined, 0);
        [[fallthrough]];
      case merge_define:
      case merge_define_weak: {
        // Saved before the type is overwritten; the constructor check below needs to know what was
        // replaced.
        const uint32_t old_type = h->type;
        const uint32_t action = link_merge_actions[row][column];
        h->type = action == merge_define_weak ? link_sym_weak_defined : link_sym_defined;
        h->def_section = section;
        h->def_value = value;
        // Both marks are dropped, so from here on the entry is judged by its real type, not as
        // undefined.
        h->linker_defined = 0;
        h->script_defined = 0;
        if (collect && name != nullptr) {
          const int kind = ctor_dtor_kind(name);
          if (kind >= 0) {
            // The weak definition this one replaces was registered already;
            // registering the name a second time would run it twice.
            if (old_type == link_sym_weak_defined) {
              _kam_report_error("%pB: constructor or destructor `%s' replaces a weak definition",
                                abfd, name);
            } else if (cb != nullptr && cb->on_ctor_dtor != nullptr) {
              cb->on_ctor_dtor(info, kind == 1, h->root.string, abfd, section, value);
            }
          }
        }
        break;
      }

      case merge_make_common: {
        // Only a fresh entry is queued. A strongly undefined one is already on the list, and a
        // second attempt would trip the assertion there.
        if (h->type == link_sym_fresh) kam_link_queue_undefined(table, h);
        h->type = link_sym_common;
        table->commons_made = true;
        auto* c = static_cast<kam_link_common_info*>(
            kam_hash_table_alloc(&table->table, sizeof(kam_link_common_info)));
        if (c == nullptr) return false;
        h->common = c;
        h->common_size = value;
        c->alignment_power = common_power(value);
        c->section = common_section_for(abfd, section);
        if (c->section == nullptr) return false;
        h->linker_defined = 0;
        h->script_defined = 0;
        break;
      }

      case merge_bigger_common:
        KAM_ASSERT(h->type == link_sym_common);
        if (cb != nullptr && cb->on_common_clash != nullptr)
          cb->on_common_clash(info, h, abfd, kam_clash_common, value);
        // Only a strictly larger symbol takes over; on a tie the first file keeps it. An 8-byte
        // common meeting one of 32 bytes becomes 32 bytes with power 4 (5, capped) and moves to
        // the new file's section. The report above is made in either case.
        if (value > h->common_size) {
          h->common_size = value;
          h->common->alignment_power = common_power(value);
          asection* s = common_section_for(abfd, section);
          if (s == nullptr) return false;
          h->common->section = s;
        }
        break;

      case merge_common_meets_defined:
        if (cb != nullptr && cb->on_common_clash != nullptr)
          cb->on_common_clash(info, h, abfd, kam_clash_common, value);
        break;

      case merge_mark_referenced:
        // The entry points at itself: marked as referenced without joining the list. The tail is
        // left out because its NULL link already means "on the list", and a self-link there would
        // be a loop. kam_link_queue_undefined removes the mark when the entry is really queued.
        if (h->next_undef == nullptr && table->undefs_tail != h) h->next_undef = h;
        break;

      case merge_multiple_alias:
        // The same alias given twice is no clash.
        if (h->link == target) break;
        if (h->link != nullptr && h->link->type == link_sym_weak_defined) {
          // A weak definition behind the existing alias gives way: the alias row is applied again,
          // this time to the weak symbol's own entry.
          h = h->link;
          cycle = true;
          break;
        }
        [[fallthrough]];
      case merge_multiple_definition:
        // The entry keeps its first definition; whether this is an error is left to the callback.
        if (cb != nullptr && cb->on_duplicate_definition != nullptr)
          cb->on_duplicate_definition(info, h, abfd, section, value);
        break;

      case merge_common_becomes_alias:
        KAM_ASSERT(h->type == link_sym_common);
        if (cb != nullptr && cb->on_common_clash != nullptr)
          cb->on_common_clash(info, h, abfd, kam_clash_alias, 0);
        [[fallthrough]];
      case merge_make_alias: {
        // An alias whose target leads back to itself would make every
        // later lookup that follows aliases run for ever.
        bool loop = target == h;
        // If `a` is already an alias of `b` and `b` is now to become an alias of `a`, then h is
        // `b`, the target is `a`, and a's link equals h, so the new alias is refused.
        for (kam_link_hash_entry* t = target; !loop && t != nullptr &&
                                              (t->type == link_sym_alias ||
                                               t->type == link_sym_warning);
             t = t->link)
          loop = t->link == h;
        if (loop) {
          _kam_report_error("%pB: indirect symbol `%s' to `%s' is a loop", abfd, name, string);
          kam_set_error(KAM_E_BAD_OPERATION);
          return false;
        }
        // The alias itself is a reference to the target, so a target nobody has mentioned yet
        // becomes undefined and must be resolved.
        if (target->type == link_sym_fresh) {
          target->type = link_sym_undefined;
          target->undef_owner = abfd;
          kam_link_queue_undefined(table, target);
        }
        const bool was_fresh = h->type == link_sym_fresh;
        h->type = link_sym_alias;
        h->link = target;
        h->warning = nullptr;
        if (!was_fresh) {
          // Whatever referenced the name now references the target.
          row = merge_row_undefined;
          // The entry is an alias now, so the next pass carries the reference on through it. A
          // fresh entry had no earlier references to hand over.
          cycle = true;
        }
        break;
      }

      case merge_add_to_set:
        if (cb != nullptr && cb->on_set_element != nullptr)
          cb->on_set_element(info, h, kCtorCode, abfd, section, value);
        break;

      case merge_warn_or_store: {
        // With a plugin active only the two reference flags count, and being on the undefined list
        // is not enough. Otherwise the self-link mark, the list and the tail count too.
        const bool referenced =
            info->plugin_active
                ? (h->regular_ref || h->dynamic_ref)
                : (h->next_undef != nullptr || h->regular_ref || h->dynamic_ref ||
                   table->undefs_tail == h);
        if (referenced) {
          // Already referenced: the message goes out at once, naming the file behind the entry,
          // which may be NULL. Nothing is stored, so later references do not repeat it.
          kam* owner = entry_file(h);
          if (cb != nullptr && cb->on_warning != nullptr)
            cb->on_warning(info, string, h->root.string, owner, nullptr, 0);
          if (info->gc_sections && cb != nullptr && cb->print_info != nullptr)
            cb->print_info(
                "%P: %pB: note: the message above does not take linker garbage collection "
                "into account\n",
                owner);
          break;
        }
      }
        [[fallthrough]];
      case merge_new_warning: {
        // The table's own maker is used, so the new entry has the full size of whatever derived
        // type this table holds.
        kam_hash_entry* fresh = table->table.make_entry(nullptr, &table->table, h->root.string);
        if (fresh == nullptr) return false;
        kam_link_hash_entry* w = as_link(fresh);
        // The link fields of H; the derived entry's own words stay fresh.
        uint8_t marks[sizeof w->port_marks];
        memcpy(marks, w->port_marks, sizeof marks);
        const int32_t symtab_index = w->symtab_index;
        // This copies all the common link fields, overwriting port_marks and symtab_index, which
        // is why those two were saved and are put back below.
        memcpy(static_cast<void*>(w), static_cast<const void*>(h), sizeof(kam_link_hash_entry));
        memcpy(w->port_marks, marks, sizeof marks);
        w->symtab_index = symtab_index;
        w->type = link_sym_warning;
        w->link = h;
        if (copy && string != nullptr) {
          const size_t len = strlen(string);
          char* text = static_cast<char*>(kam_hash_table_alloc(&table->table, len + 1));
          if (text == nullptr) return false;
          memcpy(text, string, len + 1);
          w->warning = text;
        } else {
          // Without COPY the text is only pointed to, so it must outlive the table.
          w->warning = string;
        }
        // The warning entry takes the symbol's place in the table, so lookups by name meet it
        // first. The old entry stays at its address, and pointers held by the undefined list or by
        // aliases remain good.
        kam_hash_replace(&table->table, &h->root, &w->root);
        if (slot != nullptr) *slot = w;
        break;
      }

      case merge_reference_and_follow:
        if (h->next_undef == nullptr && table->undefs_tail != h) h->next_undef = h;
        [[fallthrough]];
      case merge_follow:
        h = h->link;
        cycle = true;
        break;

      case merge_warn_and_follow:
        // Symbols from a plugin's dummy file neither draw the message nor use it up; it waits for
        // a real input.
        if (h->warning != nullptr && (abfd == nullptr || (abfd->file_flags & KAM_FILE_PLUGIN_DUMMY) == 0)) {
          if (cb != nullptr && cb->on_warning != nullptr)
            cb->on_warning(info, h->warning, h->root.string, abfd, nullptr, 0);
          // Clearing the text makes the warning appear once per symbol, not at each reference.
          h->warning = nullptr;
        }
        h = h->link;
        cycle = true;
        break;
    }
  } while (cycle);

  // Success means that the symbol was dealt with, not that it was free of clashes: duplicate
  // definitions and differing commons end here too.
  return true;
}
