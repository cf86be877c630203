// The stash of the DWARF 2-5 reader: creation and reuse, debug-section
// loading, the address layout of relocatable objects, the supplementary
// file, the address bias of the COFF path, and release.

#include <cstdlib>
#include <cstring>

#include "objfile/debugfile.h"
#include "dwarf/dwarf2.h"
#include "dwarf/dwarf2_units.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "support/probe_table.h"
#include "support/splay_map.h"

// Adjacent string literals are joined, so DWARF_ROW("line") becomes {".debug_line",
// ".zdebug_line"}: the plain name first, then the one for a compressed section.
#define DWARF_ROW(name) {".debug_" name, ".zdebug_" name}

// Rows are picked by index, as in names[DWARF_ROW_INFO], so their order must agree with the
// DWARF_ROW_ constants. "info" and "str" each fill two rows, so a row number cannot be recovered
// from a name alone. The extra last row holds null names.
constinit const dwarf_debug_section dwarf_section_names[DWARF_ROW_COUNT + 1] = {
    DWARF_ROW("abbrev"),      DWARF_ROW("aranges"),     DWARF_ROW("frame"),
    DWARF_ROW("info"),        DWARF_ROW("info"),        DWARF_ROW("line"),
    DWARF_ROW("loc"),         DWARF_ROW("macinfo"),     DWARF_ROW("macro"),
    DWARF_ROW("pubnames"),    DWARF_ROW("pubtypes"),    DWARF_ROW("ranges"),
    DWARF_ROW("rnglists"),    DWARF_ROW("static_func"), DWARF_ROW("static_vars"),
    DWARF_ROW("str"),         DWARF_ROW("str"),         DWARF_ROW("str_offsets"),
    DWARF_ROW("addr"),        DWARF_ROW("line_str"),    DWARF_ROW("types"),
    DWARF_ROW("sfnames"),     DWARF_ROW("srcinfo"),     DWARF_ROW("funcnames"),
    DWARF_ROW("typenames"),   DWARF_ROW("varnames"),    DWARF_ROW("weaknames"),
    {nullptr, nullptr},
};

#undef DWARF_ROW

namespace {

constexpr const char* kGlobalDebugDir = "/usr/local/lib/debug";

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Link-once info sections carry a suffix of their own after this prefix, so they are matched by
// prefix, while the .debug_info names are compared whole.
bool is_linkonce_info(const char* name) { return starts_with(name, ".gnu.linkonce.wi."); }

// The address a section has for the rest of the program: its output
// section's address plus its offset there when it is mapped, else its own.
uint64_t current_address(const asection* sec) {
  if (sec->output_section != nullptr)
    return sec->output_section->vma + sec->output_offset;
  return sec->vma;
}

// For a file that is not being written, a nonzero rawsize wins over size. Both passes of
// read_info_sections rely on this giving the same answer each time.
uint64_t readable_size(const kam* file, const asection* sec) {
  return sec->rawsize != 0 && file->direction != kam_dir_write ? sec->rawsize : sec->size;
}

// Each slot is nulled after the free. dwarf2_read_debug_section takes a non-null slot as already
// loaded, so a stale pointer here would be served as section data.
void free_section_buffers(dwarf2_debug_file* f) {
  kam_byte** buffers[] = {&f->info_bytes,        &f->abbrev_bytes,   &f->line_bytes,
                          &f->str_bytes,         &f->str_offsets_bytes, &f->addr_bytes,
                          &f->line_str_bytes,    &f->ranges_bytes,   &f->rnglists_bytes};
  for (kam_byte** b : buffers) {
    free(*b);
    *b = nullptr;
  }
}

// Frees just the file name strings hung on the functions and variables and clears the pointers;
// the records themselves are not freed here.
void release_function_strings(comp_unit* unit) {
  for (dwarf_function* f = unit->function_list; f != nullptr; f = f->prev) {
    free(f->decl_file);
    free(f->caller_file);
    f->decl_file = f->caller_file = nullptr;
  }
  for (dwarf_variable* v = unit->variable_list; v != nullptr; v = v->prev) {
    free(v->decl_file);
    v->decl_file = nullptr;
  }
}

// Works from the units inwards: what hangs on each unit is released while the unit list is still
// reachable, then the list heads are cleared, then the caches and section buffers go. The fields
// are nulled on the way, so a second call finds nothing left to free.
void release_debug_file(dwarf2_debug_file* f) {
  for (comp_unit* u = f->units; u != nullptr; u = u->older) {
    // Several units may point at the shared line_table_zero. It is left out here and released once
    // after the loop, since releasing it per unit would free it more than once.
    if (u->lines != nullptr && u->lines != f->line_table_zero) line_table_release(u->lines);
    free(u->function_lookup);
    u->function_lookup = nullptr;
    release_function_strings(u);
  }
  if (f->line_table_zero != nullptr) line_table_release(f->line_table_zero);
  f->line_table_zero = nullptr;
  f->units = f->first_unit = f->units_without_ranges = nullptr;
  f->next_unit = nullptr;
  f->info_size = 0;
  if (f->abbrev_cache != nullptr) probe_table_destroy(f->abbrev_cache);
  f->abbrev_cache = nullptr;
  if (f->unit_map != nullptr) splay_map_dispose(f->unit_map);
  f->unit_map = nullptr;
  free_section_buffers(f);
}

// Reads the start of the element as a 64-bit offset, so a cache entry must have its offset as its
// first member, and a lookup can pass a pointer to a bare uint64_t.
uint32_t abbrev_offset_hash(const void* element) {
  return default_pointer_hash(reinterpret_cast<const void*>(
      static_cast<uintptr_t>(*static_cast<const uint64_t*>(element))));
}

// Compares all 64 bits, so offsets that fall together when the hash narrows them to a pointer's
// width still stay distinct.
int abbrev_offset_equal(const void* a, const void* b) {
  return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
}

// A usable separate debug file: an object with .debug_info and a readable
// symbol table; anything else is closed at once.
kam* open_separate_debug_file(char* path) {
  // Takes ownership of the path: it is freed whether or not the open succeeds.
  kam* file = kam_open_for_reading(path, nullptr);
  free(path);
  if (file == nullptr) return nullptr;
  // Set before the format is recognized and the sections are looked up, so that the handle already
  // asks for decompression by then.
  file->file_flags |= KAM_FILE_DECOMPRESS;
  // The symbol table is fetched last, once the file is known to hold debug info. The stash later
  // takes out_symbols from this handle.
  if (!kam_recognize_format(file, kam_kind_object) ||
      dwarf2_find_info_section(file, dwarf_section_names, nullptr) == nullptr ||
      !kam_link_fetch_symbol_table(file)) {
    kam_close_after_done(file);
    return nullptr;
  }
  return file;
}

bool section_is_debugging(const asection* sec) { return (sec->flags & KAM_SEC_DEBUGGING) != 0; }

// Whether the layout walk skips SEC: mapped to another output section and
// not a debugging section.
bool layout_skips(const asection* sec) {
  // A section that is its own output section is not skipped, nor is a debugging section wherever
  // it is mapped.
  return sec->output_section != nullptr && sec->output_section != sec &&
         !section_is_debugging(sec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Separate and supplementary debug files.

char* dwarf2_locate_separate_debug_file(kam* object, const char* global_debug_dir) {
  // The build-id names the debug file most surely; the debug link second.
  char* path = kam_locate_build_id_debug_file(object, global_debug_dir);
  if (path == nullptr) path = kam_locate_debuglink_file(object, global_debug_dir);
  return path;
}

char* dwarf2_locate_alt_debug_file(kam* object, const char* global_debug_dir) {
  return kam_locate_debugaltlink_file(object, global_debug_dir);
}

// Opens the supplementary file on first need and keeps it in the stash, so later units share one
// handle, which the stash release closes. A failure is not remembered: the next call searches
// again.
kam* dwarf2_open_alt_file(comp_unit* unit) {
  dwarf2_debug* stash = unit->stash;
  if (stash->alt_file.file != nullptr) return stash->alt_file.file;
  char* path = dwarf2_locate_alt_debug_file(unit->unit_file_handle, kGlobalDebugDir);
  if (path == nullptr) return nullptr;
  kam* file = kam_open_for_reading(path, nullptr);
  free(path);
  if (file == nullptr) return nullptr;
  if (!kam_recognize_format(file, kam_kind_object)) {
    kam_close_after_done(file);
    return nullptr;
  }
  stash->alt_file.file = file;
  // With no symbols set, dwarf2_read_debug_section takes its plain path for this file and reads
  // the contents without relocating them.
  stash->alt_file.symbols = nullptr;
  return file;
}

// ---------------------------------------------------------------------------
// Finding and reading sections.

asection* dwarf2_find_info_section(kam* file, const dwarf_debug_section* names,
                                   asection* after) {
  const char* plain = names[DWARF_ROW_INFO].uncompressed_name;
  const char* compressed = names[DWARF_ROW_INFO].compressed_name;
  // The first search goes by preference, not by position: the plain name, then the compressed one,
  // then the first link-once section. A section without contents does not count, so a stripped
  // placeholder falls through to the next choice.
  if (after == nullptr) {
    asection* s = kam_find_section(file, plain);
    if (s != nullptr && (s->flags & KAM_SEC_HAS_CONTENTS)) return s;
    s = kam_find_section(file, compressed);
    if (s != nullptr && (s->flags & KAM_SEC_HAS_CONTENTS)) return s;
    for (s = file->sections; s != nullptr; s = s->next)
      if ((s->flags & KAM_SEC_HAS_CONTENTS) && is_linkonce_info(s->name)) return s;
    return nullptr;
  }
  // Later searches follow list order from just past AFTER and accept any of the three kinds of
  // name. Feeding each result back in as AFTER walks the rest of the list until null.
  for (asection* s = after->next; s != nullptr; s = s->next) {
    if (!(s->flags & KAM_SEC_HAS_CONTENTS)) continue;
    if (strcmp(s->name, plain) == 0 || strcmp(s->name, compressed) == 0 ||
        is_linkonce_info(s->name))
      return s;
  }
  return nullptr;
}

// Loads a section once into *buffer_slot and afterwards only checks OFFSET against the recorded
// size. The buffer is stored in the slot only after a complete read; from then on
// free_section_buffers releases it through the debug file's fields.
bool dwarf2_read_debug_section(dwarf2_debug_file* file, const dwarf_debug_section* row,
                               asymbol** symbols, uint64_t offset, kam_byte** buffer_slot,
                               uint64_t* size_slot) {
  kam* abfd = file->file;
  const char* name = row->uncompressed_name;
  if (*buffer_slot == nullptr) {
    asection* sec = kam_find_section(abfd, row->uncompressed_name);
    if (sec == nullptr) {
      sec = kam_find_section(abfd, row->compressed_name);
      if (sec != nullptr) name = row->compressed_name;
    }
    if (sec == nullptr) {
      _kam_report_error("DWARF error: can't find %s section.", row->uncompressed_name);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    if (!(sec->flags & KAM_SEC_HAS_CONTENTS)) {
      _kam_report_error("DWARF error: section %s has no contents", name);
      kam_set_error(KAM_E_NO_CONTENTS);
      return false;
    }
    // Tested before the allocation, so a corrupt header cannot ask for an enormous buffer.
    if (_kam_section_size_implausible(abfd, sec)) {
      _kam_report_error("DWARF error: section %s is too big", name);
      return false;
    }
    const uint64_t size = readable_size(abfd, sec);
    *size_slot = size;
    // One more byte is needed for the terminator, and a size of all ones would wrap to zero.
    if (size + 1 == 0) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    // Room for whatever the section reader may store (a section whose
    // size changed keeps the larger of its two sizes), plus the zero byte.
    const uint64_t room = (sec->size > size ? sec->size : size) + 1;
    // Checked again because sec->size may be the larger of the two and can wrap even when the
    // readable size did not.
    if (room == 0) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    auto* buffer = static_cast<kam_byte*>(kam_heap_alloc(room));
    if (buffer == nullptr) return false;
    bool ok;
    // With a symbol table the contents are relocated as they are read; without one the bytes are
    // taken as stored. An empty section skips the plain read and still yields a buffer of one zero
    // byte.
    if (symbols != nullptr) {
      ok = _kam_debug_relocated_contents(abfd, sec, buffer, symbols) != nullptr;
    } else {
      kam_byte* b = buffer;
      ok = size == 0 || kam_full_section_bytes(abfd, sec, &b);
    }
    if (!ok) {
      free(buffer);
      return false;
    }
    // The byte past the end is zero, so a string that runs to the end of the section is still
    // terminated.
    buffer[size] = 0;
    *buffer_slot = buffer;
  } else {
    // The name found the first time is not kept; messages name the
    // section as found now.
    if (kam_find_section(abfd, row->uncompressed_name) == nullptr &&
        kam_find_section(abfd, row->compressed_name) != nullptr)
      name = row->compressed_name;
  }
  // Offset 0 passes even for an empty section. Otherwise the offset must lie inside: with a size
  // of 0x40, 0x3f is accepted and 0x40 is refused.
  if (offset != 0 && offset >= *size_slot) {
    _kam_report_error("DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                      static_cast<unsigned long>(offset), name,
                      static_cast<unsigned long>(*size_slot));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Address layout of relocatable objects.

bool dwarf2_assign_section_addresses(kam* object, dwarf2_debug* stash) {
  // The layout was worked out by an earlier call, so the recorded addresses are simply written
  // back after a restore.
  if (stash->placed_section_count > 0) {
    for (int32_t i = 0; i < stash->placed_section_count; ++i)
      stash->placed_sections[i].section->vma = stash->placed_sections[i].assigned_address;
    return true;
  }
  if (stash->placed_section_count == -1) return true;

  kam* debug = stash->main_file.file;
  const bool separate = debug != nullptr && debug != object;
  const char* info_name = stash->section_names[DWARF_ROW_INFO].uncompressed_name;
  auto is_info = [&](const asection* s) {
    return strcmp(s->name, info_name) == 0 || is_linkonce_info(s->name);
  };
  // Sections of the object itself qualify when allocated or when they hold debug info; those of a
  // separate debug file qualify only as debug info, so its copies of the code and data sections
  // are not laid out a second time.
  auto is_candidate = [&](const asection* s, bool own) {
    if (layout_skips(s)) return false;
    return is_info(s) || (own && (s->flags & KAM_SEC_ALLOC) != 0);
  };

  uint64_t count = 0;
  for (asection* s = object->sections; s != nullptr; s = s->next)
    if (is_candidate(s, true)) ++count;
  if (separate)
    for (asection* s = debug->sections; s != nullptr; s = s->next)
      if (is_candidate(s, false)) ++count;

  // A single section cannot overlap another, so its address stays as it is and -1 keeps later
  // calls from counting again.
  if (count <= 1) {
    stash->placed_section_count = -1;
  } else {
    if (count > INT32_MAX) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    auto* placed = static_cast<placed_section*>(kam_heap_alloc(count * sizeof(placed_section)));
    if (placed == nullptr) return false;
    stash->placed_sections = placed;
    uint64_t info_address = 0, other_address = 0;
    int32_t n = 0;
    auto place = [&](asection* s, bool own) {
      if (!is_candidate(s, own)) return;
      // Debug info and the other sections are laid out in two independent ranges, both starting at
      // 0, so the size of the code does not shift the addresses of the info sections.
      uint64_t& running = is_info(s) ? info_address : other_address;
      const uint64_t align = s->alignment_power < 64 ? uint64_t{1} << s->alignment_power : 1;
      // Rounds up to the section's alignment. With alignment_power 4 and a running address of
      // 0x13, (0x13 + 0xf) & ~0xf gives 0x20; a section of size 0x8 then leaves the running
      // address at 0x28.
      running = (running + align - 1) & ~(align - 1);
      // The old vma must be recorded before the next line overwrites it. The same is_candidate
      // test drove the count, so n cannot pass the allocated size.
      placed[n++] = {s, running, s->vma};
      s->vma = running;
      running += s->rawsize != 0 ? s->rawsize : s->size;
    };
    for (asection* s = object->sections; s != nullptr; s = s->next) place(s, true);
    if (separate)
      for (asection* s = debug->sections; s != nullptr; s = s->next) place(s, false);
    stash->placed_section_count = n;
  }

  // Copies the object's placement to the sections of the separate file, so that addresses resolved
  // through either file agree. This comes after the layout, so d->vma receives the newly assigned
  // address.
  if (separate) {
    asection* s = object->sections;
    asection* d = debug->sections;
    // Both lists advance together, and the walk ends at the debug file's first debugging section.
    // A pair with different names is passed over; no search is made for a match elsewhere.
    for (; s != nullptr && d != nullptr && !section_is_debugging(d); s = s->next, d = d->next) {
      if (strcmp(s->name, d->name) != 0) continue;
      d->output_section = s->output_section;
      d->output_offset = s->output_offset;
      d->vma = s->vma;
    }
  }
  return true;
}

// Puts back the original addresses but keeps the records and the count, which lets the next
// dwarf2_assign_section_addresses reapply the layout without computing it.
void dwarf2_restore_section_addresses(dwarf2_debug* stash) {
  if (stash == nullptr || stash->placed_section_count <= 0) return;
  for (int32_t i = 0; i < stash->placed_section_count; ++i)
    stash->placed_sections[i].section->vma = stash->placed_sections[i].original_address;
}

// ---------------------------------------------------------------------------
// Creating, reusing and releasing the stash.

namespace {

// A stash may be reused only for the same object with the same number of sections at the same
// addresses. The saved addresses predate any placement, so an assigned layout should be restored
// before the next load, or moved sections make the stash look stale.
bool stash_still_valid(kam* object, dwarf2_debug* stash) {
  if (stash->origin_file_id != object->id) return false;
  if (stash->saved_section_count != object->section_count) return false;
  uint32_t i = 0;
  for (asection* s = object->sections; s != nullptr; s = s->next, ++i) {
    if (i >= stash->saved_section_count) return false;
    if (stash->saved_section_addresses[i] != current_address(s)) return false;
  }
  // A list that ends before the recorded count is also a mismatch.
  return i == stash->saved_section_count;
}

bool make_abbrev_cache(dwarf2_debug_file* f) {
  f->abbrev_cache = probe_table_create_full(10, abbrev_offset_hash, abbrev_offset_equal,
                                            abbrev_cache_release, calloc, free);
  return f->abbrev_cache != nullptr;
}

// Fills info_bytes with the whole debug info. One section goes through the ordinary reader;
// several are joined end to end in search order, relocated, so that units can be parsed from one
// buffer.
bool read_info_sections(dwarf2_debug* stash, asection* first) {
  dwarf2_debug_file* mf = &stash->main_file;
  kam* debug = mf->file;
  asection* second = dwarf2_find_info_section(debug, stash->section_names, first);
  if (second == nullptr) {
    return dwarf2_read_debug_section(mf, &stash->section_names[DWARF_ROW_INFO], mf->symbols, 0,
                                     &mf->info_bytes, &mf->info_size);
  }
  uint64_t total = 0;
  for (asection* s = first; s != nullptr;
       s = dwarf2_find_info_section(debug, stash->section_names, s)) {
    if (_kam_section_size_implausible(debug, s)) return false;
    const uint64_t size = readable_size(debug, s);
    // Unsigned addition wraps, so a sum smaller than what it started from means overflow. Without
    // this the buffer could be smaller than the data copied into it.
    if (total + size < total) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    total += size;
  }
  if (total + 1 == 0) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  auto* buffer = static_cast<kam_byte*>(kam_heap_alloc(total + 1));
  if (buffer == nullptr) return false;
  // Stored before the contents are read, so that the buffer belongs to the stash and is freed with
  // it even if a section fails below.
  mf->info_bytes = buffer;
  mf->info_size = total;
  uint64_t at = 0;
  for (asection* s = first; s != nullptr;
       s = dwarf2_find_info_section(debug, stash->section_names, s)) {
    // Must be computed as in the first pass, or the pieces would not fit the total. Sizes 0x30 and
    // 0x20 put the second piece at 0x30 and the final zero byte at 0x50.
    const uint64_t size = readable_size(debug, s);
    if (size == 0) continue;
    // The reader may store up to the larger of the two sizes: read into a
    // scratch buffer when that would pass the end.
    if (s->size > size) {
      kam_byte* piece = _kam_debug_relocated_contents(debug, s, nullptr, mf->symbols);
      if (piece == nullptr) return false;
      memcpy(buffer + at, piece, size);
      free(piece);
    } else if (_kam_debug_relocated_contents(debug, s, buffer + at, mf->symbols) == nullptr) {
      return false;
    }
    at += size;
  }
  buffer[total] = 0;
  return true;
}

}  // namespace

// Finds or builds the stash in *stash_slot. A new one records the object's identity, makes its
// caches, locates the debug info, optionally lays out the sections and then reads the info. On
// success with PLACE_SECTIONS any assigned addresses stay in force, and the caller has to restore
// them when done.
bool _kam_dwarf2_load_stash(kam* object, kam* debug_file, const dwarf_debug_section* names,
                            asymbol** symbols, void** stash_slot, bool place_sections) {
  auto* stash = static_cast<dwarf2_debug*>(*stash_slot);
  if (stash == nullptr) {
    // Allocated from the object, and put in the slot before anything else can fail, so the release
    // can clean up a partly built stash.
    stash = static_cast<dwarf2_debug*>(kam_obj_alloc_zeroed(object, sizeof(dwarf2_debug)));
    if (stash == nullptr) return false;
    *stash_slot = stash;
  } else {
    if (stash_still_valid(object, stash)) {
      // No debug info was recorded last time, for instance because none was found. The answer is
      // repeated without searching the disk again.
      if (stash->main_file.info_size == 0) return false;
      return !place_sections || dwarf2_assign_section_addresses(object, stash);
    }
    // The release frees what the stash holds but not the stash itself, so the same memory is
    // cleared and filled again.
    _kam_dwarf2_release_stash(object, stash_slot);
    memset(stash, 0, sizeof *stash);
  }

  stash->origin_file_id = object->id;
  stash->section_names = names;
  stash->last_missing_abbrev = ~uint32_t{0};
  stash->main_file.symbols = symbols;
  if (object->section_count != 0) {
    stash->saved_section_addresses = static_cast<uint64_t*>(
        kam_heap_alloc(uint64_t{object->section_count} * sizeof(uint64_t)));
    if (stash->saved_section_addresses == nullptr) return false;
    uint32_t i = 0;
    // Must run before dwarf2_assign_section_addresses changes any vma, since stash_still_valid
    // compares against the addresses the object came with.
    for (asection* s = object->sections; s != nullptr && i < object->section_count;
         s = s->next)
      stash->saved_section_addresses[i++] = current_address(s);
    stash->saved_section_count = i;
  }

  if (!make_abbrev_cache(&stash->main_file) || !make_abbrev_cache(&stash->alt_file))
    return false;
  stash->main_file.unit_trie = unit_trie_new_leaf(object, TRIE_LEAF_ROOM);
  stash->alt_file.unit_trie = unit_trie_new_leaf(object, TRIE_LEAF_ROOM);
  if (stash->main_file.unit_trie == nullptr || stash->alt_file.unit_trie == nullptr)
    return false;

  kam* debug = debug_file != nullptr ? debug_file : object;
  asection* first = dwarf2_find_info_section(debug, names, nullptr);
  // A debug file named by the caller is taken at its word: if it has no debug info, no other file
  // is looked for.
  if (first == nullptr && debug_file != nullptr) return false;
  if (first == nullptr) {
    char* path = dwarf2_locate_separate_debug_file(object, kGlobalDebugDir);
    if (path == nullptr) return false;
    kam* separate = open_separate_debug_file(path);
    if (separate == nullptr) return false;
    debug = separate;
    // Relocations in the separate file refer to its own symbols, so the caller's table is
    // replaced.
    stash->main_file.symbols = separate->out_symbols;
    stash->owns_debug_file = 1;
    first = dwarf2_find_info_section(debug, names, nullptr);
  }
  // The layout step reads main_file.file to learn whether the debug info lives in a separate file,
  // so this has to be set first.
  stash->main_file.file = debug;
  if (place_sections && !dwarf2_assign_section_addresses(object, stash)) return false;

  // Read only after the layout, so that the contents are relocated while the assigned addresses
  // are in place. A failure puts the old addresses back, as the caller gets no usable stash.
  if (!read_info_sections(stash, first)) {
    dwarf2_restore_section_addresses(stash);
    return false;
  }
  stash->main_file.next_unit = stash->main_file.info_bytes;
  return true;
}

// Releases tables, buffers and file handles but leaves the stash in its slot. Pointers are cleared
// as they are freed, so calling it twice does no harm to them.
void _kam_dwarf2_release_stash(kam* object, void** stash_slot) {
  if (object == nullptr || stash_slot == nullptr) return;
  auto* stash = static_cast<dwarf2_debug*>(*stash_slot);
  if (stash == nullptr) return;
  if (stash->function_name_index != nullptr) kam_hash_table_dispose(stash->function_name_index);
  if (stash->variable_name_index != nullptr) kam_hash_table_dispose(stash->variable_name_index);
  stash->function_name_index = stash->variable_name_index = nullptr;
  release_debug_file(&stash->main_file);
  release_debug_file(&stash->alt_file);
  free(stash->saved_section_addresses);
  stash->saved_section_addresses = nullptr;
  free(stash->placed_sections);
  stash->placed_sections = nullptr;
  // Only a debug file opened by the loader itself is closed; the object or a file passed in by the
  // caller stays open. The closes come last, after the data read from those files has been
  // released.
  if (stash->owns_debug_file && stash->main_file.file != nullptr)
    kam_close_after_done(stash->main_file.file);
  if (stash->alt_file.file != nullptr) kam_close_after_done(stash->alt_file.file);
  stash->owns_debug_file = 0;
  stash->main_file.file = nullptr;
  stash->alt_file.file = nullptr;
}

// ---------------------------------------------------------------------------
// Address bias.

namespace {

uint32_t symbol_name_hash(const void* s) {
  return probe_table_string_hash(static_cast<const asymbol*>(s)->name);
}

int symbol_name_equal(const void* a, const void* b) {
  return strcmp(static_cast<const asymbol*>(a)->name, static_cast<const asymbol*>(b)->name) ==
         0;
}

}  // namespace

// Finds how far the addresses in the debug info lie from those in the symbol table, by matching
// one function by name. With a DWARF low address of 0x401000 and a symbol at value 0 in a section
// at 0x1000, the bias is 0x400000. Without a match it is 0.
int64_t _kam_dwarf2_address_bias(asymbol** symbols, void** stash_slot) {
  auto* stash = stash_slot != nullptr ? static_cast<dwarf2_debug*>(*stash_slot) : nullptr;
  if (stash == nullptr || symbols == nullptr) return 0;
  // The table has no release callback: it borrows the caller's symbols, and destroying it leaves
  // them alone.
  probe_table* table =
      probe_table_create_full(10, symbol_name_hash, symbol_name_equal, nullptr, calloc, free);
  if (table == nullptr) return 0;
  for (asymbol** p = symbols; *p != nullptr; ++p) {
    asymbol* sym = *p;
    if (!(sym->flags & KAM_SYM_FUNCTION) || sym->section == nullptr || sym->name == nullptr)
      continue;
    // Locating by name returns the existing slot for a duplicate, so the last function symbol of a
    // given name wins.
    void** slot = probe_table_locate(table, sym, PROBE_MAY_ADD);
    // If the table cannot take more entries, the search goes on with the symbols entered so far.
    if (slot == nullptr) break;
    *slot = sym;
  }
  int64_t result = 0;
  bool found = false;
  for (comp_unit* u = stash->main_file.units; u != nullptr && !found; u = u->older) {
    // The function list is filled only when a unit's tables are loaded, so this must come before
    // the walk. Units are loaded one at a time and the loop stops at the first match.
    comp_unit_load_tables(u);
    for (dwarf_function* f = u->function_list; f != nullptr; f = f->prev) {
      // A low address of 0 is treated as no address, so such a function cannot set the bias.
      if (f->name == nullptr || f->ranges.low == 0) continue;
      // The hash and equality callbacks look at nothing but the name, so an otherwise empty symbol
      // serves as the key.
      asymbol key{};
      key.name = f->name;
      auto* sym = static_cast<asymbol*>(probe_table_lookup(table, &key));
      if (sym == nullptr) continue;
      // The subtraction is unsigned and may wrap; the cast turns that into a negative bias when
      // the symbol lies above the DWARF address.
      result = static_cast<int64_t>(f->ranges.low - (sym->value + sym->section->vma));
      found = true;
      break;
    }
  }
  probe_table_destroy(table);
  return result;
}
