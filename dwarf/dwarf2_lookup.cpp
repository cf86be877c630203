// The source lookups of the DWARF 2-5 reader: the nearest line of a section
// offset, the line of a symbol, the callers of an inlined call, the name
// indexes that speed up repeated lookups by symbol, and the ELF symbol-table
// fallback that names the function enclosing an address.

#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2.h"
#include "dwarf/dwarf2_units.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

// Finds the file, line and function for an address or a symbol. _kam_dwarf2_locate_line_alt loads
// the stash, forms an absolute address and tries the units already read before it reads more.
// Address lookups go through the unit trie to comp_unit_nearest_line, which succeeds if either a
// function or a line is found; symbol lookups walk the units or, after many calls, use the name
// indexes. When a function name is wanted, _kam_elf_enclosing_function looks for one in the symbol
// table. _kam_dwarf2_inline_caller continues from state in the stash, so it must follow a lookup.
bool comp_unit_nearest_line(comp_unit* unit, uint64_t address, const char** file,
                            dwarf_function** function, unsigned* line, unsigned* discriminator) {
  if (!comp_unit_load_tables(unit)) return false;
  *function = nullptr;
  const bool have_function = comp_unit_find_function(unit, address, function);
  const bool have_line = line_table_lookup(unit->lines, address, file, line, discriminator);
  return have_function || have_line;
}

// ---------------------------------------------------------------------------
// Name indexes.

namespace {

// Several records can share a name, so they are chained from one index entry.
struct name_cell {
  name_cell* next;
  void* record;  // dwarf_function or dwarf_variable
};

struct name_index_entry {
  // Must stay the first member, because the code casts between kam_hash_entry and name_index_entry
  // pointers.
  kam_hash_entry root;
  name_cell* head;
};
static_assert(std::is_trivially_destructible_v<name_index_entry>);

void init_name_index_entry(name_index_entry* e) { e->head = nullptr; }

// Puts the record at the front of its name's list without looking for duplicates, so a unit must
// be indexed just once.
bool add_to_index(kam_hash_table* table, const char* name, void* record) {
  auto* entry = reinterpret_cast<name_index_entry*>(kam_hash_find(table, name, true, false));
  if (entry == nullptr) return false;
  auto* cell = static_cast<name_cell*>(kam_hash_table_alloc(table, sizeof(name_cell)));
  if (cell == nullptr) return false;
  cell->record = record;
  cell->next = entry->head;
  entry->head = cell;
  return true;
}

// The index lives in the object's pool. The constructor gives new entries a null head, which
// add_to_index needs as the end of the list.
kam_hash_table* make_index(kam* object) {
  auto* table =
      static_cast<kam_hash_table*>(kam_obj_alloc_zeroed(object, sizeof(kam_hash_table)));
  if (table == nullptr) return nullptr;
  if (!kam_hash_table_setup(
          table,
          kam_hash_chain_construct<name_index_entry, kam_hash_entry_construct,
                                   init_name_index_entry>,
          sizeof(name_index_entry)))
    return nullptr;
  return table;
}

}  // namespace

kam_hash_entry* name_index_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* key) {
  return kam_hash_chain_construct<name_index_entry, kam_hash_entry_construct,
                                  init_name_index_entry>(entry, table, key);
}

// Brings both indexes up to date with the units read so far. indexed_units_head marks the newest
// unit already done, so a repeated call handles just those added since. State 1 means usable; 2
// means a step failed and the indexes are incomplete, after which lookups walk the units instead.
bool dwarf2_update_name_indexes(dwarf2_debug* stash) {
  if (stash->name_index_state == 2) KAM_ASSERT(false);
  dwarf2_debug_file* f = &stash->main_file;
  if (stash->indexed_units_head == f->units) return true;
  comp_unit* unit =
      stash->indexed_units_head != nullptr ? stash->indexed_units_head->newer : f->first_unit;
  for (; unit != nullptr; unit = unit->newer) {
    if (unit->in_name_index) {
      KAM_ASSERT(false);
      continue;
    }
    if (!comp_unit_load_tables(unit)) {
      stash->name_index_state = 2;
      return false;
    }
    for (dwarf_function* fn = unit->function_list; fn != nullptr; fn = fn->prev)
      if (fn->name != nullptr && !add_to_index(stash->function_name_index, fn->name, fn)) {
        stash->name_index_state = 2;
        return false;
      }
    // A stack variable has no fixed address to compare, and one without a file could not answer a
    // lookup, so both are left out.
    for (dwarf_variable* v = unit->variable_list; v != nullptr; v = v->prev)
      if (!v->on_stack && v->decl_file != nullptr && v->name != nullptr &&
          !add_to_index(stash->variable_name_index, v->name, v)) {
        stash->name_index_state = 2;
        return false;
      }
    unit->in_name_index = 1;
  }
  // Reached only when the units in this run were all indexed; the next update starts after this
  // one.
  stash->indexed_units_head = f->units;
  return true;
}

namespace {

// The name picks the list and the address picks the record in it, since different functions or
// variables may share a name.
bool index_line_of_symbol(dwarf2_debug* stash, asymbol* symbol, uint64_t address,
                          const char** file, unsigned* line) {
  const char* name = symbol->name != nullptr ? symbol->name : "";
  if (symbol->flags & KAM_SYM_FUNCTION) {
    auto* entry = reinterpret_cast<name_index_entry*>(
        kam_hash_find(stash->function_name_index, name, false, false));
    if (entry == nullptr) return false;
    dwarf_function* best = nullptr;
    uint64_t best_size = 0;
    for (name_cell* c = entry->head; c != nullptr; c = c->next) {
      auto* fn = static_cast<dwarf_function*>(c->record);
      // The first range is a member of the function itself and the others are chained from it. The
      // smallest range holding the address wins: for 0x150, 0x140-0x160 beats 0x100-0x200. On
      // equal size the first one found stays.
      for (pc_range* r = &fn->ranges; r != nullptr; r = r->next) {
        if (!(address >= r->low && address < r->high)) continue;
        const uint64_t size = r->high - r->low;
        if (best == nullptr || size < best_size) {
          best = fn;
          best_size = size;
        }
      }
    }
    if (best == nullptr) return false;
    *file = best->decl_file;
    *line = static_cast<unsigned>(best->decl_line);
    return true;
  }
  auto* entry = reinterpret_cast<name_index_entry*>(
      kam_hash_find(stash->variable_name_index, name, false, false));
  if (entry == nullptr) return false;
  // The list holds the newest addition first: the first in entry order is
  // the last that matches.
  dwarf_variable* found = nullptr;
  for (name_cell* c = entry->head; c != nullptr; c = c->next) {
    auto* v = static_cast<dwarf_variable*>(c->record);
    if (v->address == address) found = v;
  }
  if (found == nullptr) return false;
  *file = found->decl_file;
  *line = static_cast<unsigned>(found->decl_line);
  return true;
}

// A section mapped into an output section is addressed there: an output vma of 0x4000 and an
// offset of 0x20 give 0x4020.
uint64_t section_address(const asection* sec) {
  if (sec->output_section != nullptr) return sec->output_section->vma + sec->output_offset;
  return sec->vma;
}

// Restores the section addresses placed for a lookup when it ends, on
// every path.
struct placed_guard {
  dwarf2_debug* stash;
  ~placed_guard() { dwarf2_restore_section_addresses(stash); }
};

}  // namespace

// Returns 1 when the debug data answered, 2 when just a function name was found, and 0 for
// nothing. The caller gives either a symbol, with function, section and offset left empty, or a
// section and offset together with a function pointer.
int _kam_dwarf2_locate_line_alt(kam* object, const char* alt_filename, asymbol** symbols,
                                asymbol* symbol, asection* section, uint64_t offset,
                                const char** file, const char** function, unsigned* line,
                                unsigned* discriminator, const dwarf_debug_section* names,
                                void** stash_slot) {
  *file = nullptr;
  if (function != nullptr) *function = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;

  if (symbol != nullptr && (function != nullptr || section != nullptr || offset != 0))
    KAM_ASSERT(false);
  if (symbol == nullptr && (section == nullptr || function == nullptr)) KAM_ASSERT(false);
  if (symbol == nullptr && section == nullptr) return 0;

  // A file that is neither executable nor dynamic has no final section addresses, so the stash is
  // asked to place its sections for the lookup; placed_guard undoes this.
  const bool place = (object->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0;
  if (!_kam_dwarf2_load_stash(object, nullptr, names, symbols, stash_slot, place)) {
    // A stash that placed sections and then failed put them back itself;
    // one reused from an earlier lookup may still have them placed.
    dwarf2_restore_section_addresses(static_cast<dwarf2_debug*>(*stash_slot));
    return 0;
  }
  auto* stash = static_cast<dwarf2_debug*>(*stash_slot);
  placed_guard guard{stash};

  // The alternate file is opened once and kept in the stash for later lookups.
  if (alt_filename != nullptr && stash->alt_file.file == nullptr) {
    kam* alt = kam_open_for_reading(alt_filename, nullptr);
    if (alt == nullptr) return 0;
    if (!kam_recognize_format(alt, kam_kind_object)) {
      kam_close_after_done(alt);
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return 0;
    }
    stash->alt_file.file = alt;
  }

  bool by_symbol = symbol != nullptr;
  uint64_t address = offset;
  asection* sec = section;
  if (by_symbol) {
    address = symbol->value;
    sec = symbol->section;
  } else if (symbols != nullptr && !(section->flags & KAM_SEC_CODE)) {
    // For an offset in a section without code, a symbol at exactly that place turns this into a
    // symbol lookup. A global one ends the search at once; otherwise the last match is used.
    asymbol* taken = nullptr;
    for (asymbol** p = symbols; *p != nullptr; ++p) {
      asymbol* s = *p;
      if (s->owner != object || s->section != section || s->value != offset ||
          (s->flags & KAM_SYM_SECTION_SYM))
        continue;
      taken = s;
      if (s->flags & KAM_SYM_GLOBAL) break;
    }
    if (taken != nullptr) {
      symbol = taken;
      by_symbol = true;
    }
  }
  // Symbol values and offsets are relative to their section, while the debug records are compared
  // by absolute address.
  if (sec != nullptr) address += section_address(sec);

  dwarf2_debug_file* mf = &stash->main_file;
  if (mf->next_unit == nullptr) return 0;
  // Drops the inline chain of the previous lookup, so that _kam_dwarf2_inline_caller cannot
  // continue it.
  stash->inline_cursor = nullptr;

  bool found = false;
  dwarf_function* record = nullptr;
  const bool function_symbol = by_symbol && (symbol->flags & KAM_SYM_FUNCTION) != 0;

  if (by_symbol) {
    // The first 100 symbol lookups walk the units and the 101st builds the indexes. A failure
    // gives state 2, which is not retried here, and the walking goes on.
    if (stash->name_index_state == 0 && stash->symbol_lookup_count++ >= 100) {
      stash->function_name_index = make_index(object);
      stash->variable_name_index = make_index(object);
      if (stash->function_name_index == nullptr || stash->variable_name_index == nullptr)
        stash->name_index_state = 2;
      else
        stash->name_index_state = dwarf2_update_name_indexes(stash) ? 1 : 2;
    }
    // The loop further down may have read units since the last update. The update can fail and
    // change the state, so the state is tested again.
    if (stash->name_index_state == 1) dwarf2_update_name_indexes(stash);
    if (stash->name_index_state == 1) {
      found = index_line_of_symbol(stash, symbol, address, file, line);
    } else {
      for (comp_unit* u = mf->units; u != nullptr && !found; u = u->older) {
        // The range check is for functions; a variable lies outside the unit's code, and the check
        // would wrongly rule its unit out.
        if (function_symbol && !comp_unit_may_contain(u, address)) continue;
        found = comp_unit_line_of_symbol(u, symbol, address, file, line);
      }
    }
  } else {
    trie_leaf* leaf = unit_trie_find(mf->unit_trie, address);
    if (leaf != nullptr) {
      // A leaf can list several ranges of one unit. Clearing the marks first and setting them on
      // the first try means a unit is searched at most once here.
      for (uint32_t i = 0; i < leaf->count; ++i) leaf->ranges[i].unit->seen_mark = 0;
      for (uint32_t i = 0; i < leaf->count && !found; ++i) {
        trie_range& r = leaf->ranges[i];
        if (r.unit->seen_mark || !(address >= r.low && address < r.high)) continue;
        r.unit->seen_mark = 1;
        found = comp_unit_nearest_line(r.unit, address, file, &record, line, discriminator);
      }
    }
    // link points at the pointer that leads to the current unit, so a unit can be taken out in
    // place. Decoding its line program may have given a unit a range since it was listed; such a
    // unit is dropped.
    for (comp_unit** link = &mf->units_without_ranges; *link != nullptr && !found;) {
      comp_unit* u = *link;
      if (u->pc_ranges.high != 0) {
        *link = u->next_without_ranges;
        continue;
      }
      found = comp_unit_nearest_line(u, address, file, &record, line, discriminator);
      link = &u->next_without_ranges;
    }
  }

  // No unit read so far has answered, so more are read one at a time until one does or none is
  // left.
  while (!found) {
    comp_unit* u = stash_comp_unit(stash, mf);
    if (u == nullptr) break;
    if (function_symbol || !by_symbol) {
      if (!comp_unit_may_contain(u, address)) continue;
    }
    if (by_symbol)
      found = comp_unit_line_of_symbol(u, symbol, address, file, line);
    else
      found = comp_unit_nearest_line(u, address, file, &record, line, discriminator);
  }

  if (function != nullptr && record != nullptr && record->is_linkage) {
    *function = record->name;
    return found ? 1 : 2;
  }
  if (function == nullptr) return found ? 1 : 0;

  asymbol** fsyms = symbols;
  asection* fsec = section;
  // With the debug data in a separate file, its symbols replace the caller's. The section lists
  // are walked in step, and the counterpart is taken if it has the same position and name. Without
  // a match the original symbols and section stay in use.
  kam* debug = mf->file;
  if (debug != nullptr && debug != object && section != nullptr) {
    asection* s = object->sections;
    asection* d = debug->sections;
    for (; s != nullptr && d != nullptr && !(d->flags & KAM_SEC_DEBUGGING);
         s = s->next, d = d->next) {
      if (s == section && strcmp(s->name, d->name) == 0) {
        fsec = d;
        fsyms = debug->out_symbols;
        break;
      }
    }
  }
  // The symbol table may supply the file name only when the debug data gave none.
  asymbol* sym = _kam_elf_enclosing_function(object, fsyms, fsec, offset,
                                             *file == nullptr ? file : nullptr, function);
  const int result = found ? 1 : sym != nullptr ? 2 : 0;
  // Without a symbol the record's own name is used; a symbol that starts where the record's first
  // range does gives the record its name. is_linkage is set even when the name was left alone, so
  // that the next lookup of this function skips the symbol search.
  if (record != nullptr) {
    if (sym == nullptr)
      *function = record->name;
    else if (section != nullptr && sym->value + section_address(section) == record->ranges.low)
      record->name = sym->name;
    record->is_linkage = true;
  }
  return result;
}

int _kam_dwarf2_locate_line(kam* object, asymbol** symbols, asymbol* symbol, asection* section,
                            uint64_t offset, const char** file, const char** function,
                            unsigned* line, unsigned* discriminator,
                            const dwarf_debug_section* names, void** stash_slot) {
  return _kam_dwarf2_locate_line_alt(object, nullptr, symbols, symbol, section, offset, file,
                                     function, line, discriminator, names, stash_slot);
}

// Steps outward by one level per call. If c is inlined in b and b in a, the calls report b, then
// a, then return false with the outputs unchanged.
bool _kam_dwarf2_inline_caller(kam*, const char** file, const char** function, unsigned* line,
                               void** stash_slot) {
  auto* stash = stash_slot != nullptr ? static_cast<dwarf2_debug*>(*stash_slot) : nullptr;
  if (stash == nullptr || stash->inline_cursor == nullptr ||
      stash->inline_cursor->caller == nullptr)
    return false;
  dwarf_function* cursor = stash->inline_cursor;
  *file = cursor->caller_file;
  *function = cursor->caller->name;
  *line = static_cast<unsigned>(cursor->caller_line);
  stash->inline_cursor = cursor->caller;
  return true;
}

// ---------------------------------------------------------------------------
// The enclosing function from the ELF symbol table.

namespace {

// Holds the last answer for one object. size may be less than the symbol's own size, because it is
// cut where a following function starts.
struct enclosing_function_cache {
  asection* section;
  asymbol* function;
  const char* file_name;
  uint64_t size;
  uint64_t code_offset;
};
static_assert(std::is_trivially_destructible_v<enclosing_function_cache>);

// The low four bits of st_info hold the ELF symbol type.
unsigned elf_type_of(asymbol* sym) {
  return elf_symbol_of(sym)->internal_elf_sym.st_info & 0xf;
}

}  // namespace

// Picks the function symbol with the nearest start at or below the offset, even if the offset lies
// beyond its size. An offset inside the cached function is answered without a scan.
asymbol* _kam_elf_enclosing_function(kam* object, asymbol** symbols, asection* section,
                                     uint64_t offset, const char** file, const char** function) {
  if (symbols == nullptr || !kam_is_elf(object) || elf_object_of(object) == nullptr)
    return nullptr;
  elf_object_record* rec = elf_object_of(object);
  auto* cache = static_cast<enclosing_function_cache*>(rec->elf_find_function_cache);
  if (cache == nullptr) {
    cache = static_cast<enclosing_function_cache*>(
        kam_obj_alloc_zeroed(object, sizeof(enclosing_function_cache)));
    if (cache == nullptr) return nullptr;
    rec->elf_find_function_cache = cache;
  }
  if (!(cache->section == section && cache->function != nullptr &&
        cache->function->value <= offset && offset < cache->function->value + cache->size)) {
    *cache = {};
    cache->section = section;
    const elf_backend_data* bed = elf_backend_of(object);
    // Tracks whether a file symbol follows other symbols. ELF puts local symbols before global
    // ones, so with files a.c and b.c the latest file symbol says nothing about a global function,
    // which then gets no file name. With a single file symbol at the start, globals take its name
    // too.
    enum { nothing_seen, symbol_seen, file_after_symbol_seen } state = nothing_seen;
    const char* current_file = nullptr;
    for (asymbol** p = symbols; *p != nullptr; ++p) {
      asymbol* sym = *p;
      if (sym->flags & KAM_SYM_FILE) {
        current_file = sym->name;
        if (state == symbol_seen) state = file_after_symbol_seen;
        continue;
      }
      if (state == nothing_seen) state = symbol_seen;
      if (sym->owner == nullptr || !kam_is_elf(sym->owner)) continue;
      kam_vma code_offset = 0;
      const uint64_t size = bed->symbol_as_function(sym, section, &code_offset);
      if (size == 0) continue;
      bool take = false;
      // A later function ends the cached one early: with 0x100 and size 0x80 cached, a symbol at
      // 0x140 cuts the size to 0x40, so the cache does not claim offsets of the next function.
      if (code_offset > offset) {
        if (cache->function != nullptr && code_offset > cache->code_offset &&
            code_offset < cache->code_offset + cache->size)
          cache->size = code_offset - cache->code_offset;
        continue;
      }
      if (cache->function == nullptr || code_offset > cache->code_offset) {
        take = true;
      } else if (code_offset < cache->code_offset) {
        continue;
      } else {
        // Both symbols start at the same place. If the cached one ends before the offset, the
        // larger wins; if just the cached one reaches it, that stays. If both reach it, a function
        // flag decides, then having a type, then the smaller size.
        const bool cached_reaches = offset < cache->code_offset + cache->size;
        const bool new_reaches = offset < code_offset + size;
        if (!cached_reaches) {
          take = size > cache->size;
        } else if (!new_reaches) {
          take = false;
        } else {
          const bool cached_func = (cache->function->flags & KAM_SYM_FUNCTION) != 0;
          const bool new_func = (sym->flags & KAM_SYM_FUNCTION) != 0;
          const bool cached_typed = elf_type_of(cache->function) != STT_NOTYPE;
          const bool new_typed = elf_type_of(sym) != STT_NOTYPE;
          if (cached_func != new_func)
            take = new_func;
          else if (cached_typed != new_typed)
            take = new_typed;
          else
            take = size < cache->size;
        }
      }
      if (!take) continue;
      cache->function = sym;
      cache->size = size;
      cache->code_offset = code_offset;
      cache->file_name = current_file != nullptr &&
                                 ((sym->flags & KAM_SYM_LOCAL) || state != file_after_symbol_seen)
                             ? current_file
                             : nullptr;
    }
  }
  if (cache->function == nullptr) return nullptr;
  if (file != nullptr) *file = cache->file_name;
  if (function != nullptr) *function = cache->function->name;
  return cache->function;
}
