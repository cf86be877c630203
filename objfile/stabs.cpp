// Source lines from ".stab" debugging entries.

#include "objfile/stabs.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Maps an address to a source file, function and line. The first lookup reads the stab and string
// contents, relocates the stabs in place and makes an address-sorted array of named functions and
// source files without functions, closed by an end marker. Later lookups reuse that array through
// the caller's index pointer: a binary search picks the entry, then a scan of the stabs after it
// finds the line. Lookups also write a cache and cut function names in place, so two must not run
// at once on one index. Entries point into the heap copies, which last until the index is
// released.
struct stab_index_entry {
  uint64_t address;
  const kam_byte* stab;     // its own stab
  const char* strings;      // its compilation unit's string base
  const char* directory;
  const char* file;
  char* function;           // NULL for a source file without functions
  uint32_t order;           // creation order, the tie-breaker of the sort
};

// An all-zero index is a valid empty one: count 0 makes lookups find nothing. The cached line
// address, stab and file mean something only while cached_entry is set.
struct stab_index {
  asection* stab_section;
  asection* str_section;
  kam_byte* stabs;          // relocated stab contents (heap)
  uint64_t stab_size;
  char* strings;            // string contents (heap)
  uint64_t string_size;
  uint64_t count;           // entries, end marker included
  stab_index_entry* entries;  // heap
  // The last hit: its entry, line address, line stab and file name.
  const stab_index_entry* cached_entry;
  kam_vma cached_line_address;
  const kam_byte* cached_stab;
  const char* cached_file;
  // DIRECTORY + FILE joined for the last pair asked for.
  const char* joined_directory;
  // These two are compared as pointers, not as text, to tell whether the joined name can be
  // reused.
  const char* joined_file;
  char* joined;
  uint64_t joined_room;
};

// Nothing here runs a destructor for the index, so a member that owned memory by itself would
// leak; free_contents releases the heap buffers by hand.
static_assert(std::is_trivially_destructible_v<stab_index>);

// Clears the pointers and sizes as well, so a second call is harmless and a later lookup sees an
// empty index. The cached entry goes too, since it points into the freed array.
void free_contents(stab_index* ix) {
  free(ix->stabs);
  free(ix->strings);
  free(ix->entries);
  ix->stabs = nullptr;
  ix->strings = nullptr;
  ix->entries = nullptr;
  ix->stab_size = ix->string_size = ix->count = 0;
  ix->cached_entry = nullptr;
}

// A string of the unit at BASE: NULL unless it lies inside the strings.
const char* unit_string(const stab_index* ix, const char* base, uint64_t strx) {
  // Comparing with the space left avoids overflow in a sum. With 100 string bytes and a base at
  // 60, offset 39 is the last one accepted and 40 gives NULL.
  const uint64_t at = static_cast<uint64_t>(base - ix->strings);
  if (at >= ix->string_size || strx >= ix->string_size - at) return nullptr;
  return base + strx;
}

// Applies the .stab relocations in place: every one must be a plain
// absolute 32-bit field (those whose write mask is 0 change nothing).
bool relocate_stabs(kam* abfd, stab_index* ix, asymbol** symbols) {
  const long bytes = kam_reloc_vector_size(abfd, ix->stab_section);
  if (bytes < 0) return false;
  // Room for a single pointer holds only the terminator, so there is nothing to apply.
  if (bytes <= static_cast<long>(sizeof(arelent*))) return true;
  auto** relocs = static_cast<arelent**>(kam_heap_alloc(static_cast<uint64_t>(bytes)));
  if (relocs == nullptr) return false;
  const long count = kam_read_section_relocs(abfd, ix->stab_section, relocs, symbols);
  if (count < 0) {
    free(relocs);
    return false;
  }
  const kam_format_vector* v = abfd->target;
  for (long i = 0; i < count; i++) {
    const arelent* r = relocs[i];
    const reloc_howto_type* h = r->howto;
    if (h != nullptr && h->write_mask == 0) continue;
    const bool plain = h != nullptr && h->field_octets == 4 && h->bit_size == 32 &&
                       h->value_shift == 0 && h->bit_position == 0 && !h->pc_based &&
                       h->write_mask == 0xffffffffu;
    // The size test comes first because stab_size - 4 would wrap for a smaller section. The whole
    // 4-byte field must lie inside the contents: with 24 bytes, address 20 is the last allowed.
    if (!plain || ix->stab_size < 4 || r->address > ix->stab_size - 4) {
      free(relocs);
      _kam_report_error("unsupported .stab relocation");
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
    // A relocation without a symbol adds just its addend.
    const asymbol* sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
    kam_vma value = r->addend;
    if (sym != nullptr) {
      value += sym->value;
      if (sym->section != nullptr) value += sym->section->vma;
    }
    kam_byte* field = ix->stabs + r->address;
    // The value is added to what the field already holds. A field of 0x10 with a symbol value of
    // 0x20 in a section at 0x1000 and a zero addend becomes 0x1030.
    v->data_store32((v->data_load32(field) & h->write_mask) + value, field);
  }
  free(relocs);
  return true;
}

// qsort does not keep equal elements in order, so the creation order decides between entries at
// the same address.
int compare_entries(const void* a, const void* b) {
  const auto* x = static_cast<const stab_index_entry*>(a);
  const auto* y = static_cast<const stab_index_entry*>(b);
  if (x->address != y->address) return x->address < y->address ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order;
}

// Builds the index of IX's stabs; false on failure (with IX's buffers
// freed).  An index without entries is left empty.
bool build_index(kam* abfd, stab_index* ix, asymbol** symbols) {
  asection* stab = kam_find_section(abfd, ".stab");
  asection* str = kam_find_section(abfd, ".stabstr");
  if (stab == nullptr || str == nullptr) {
    // The second pair of names replaces both sections, even if one of the first pair was found, so
    // stabs and strings come from the same pair.
    stab = kam_find_section(abfd, "$VURM_SYMBOLS$");
    str = kam_find_section(abfd, "$VURM_STRINGS$");
  }
  if (stab == nullptr || str == nullptr) return true;
  if (!(stab->flags & KAM_SEC_HAS_CONTENTS) || !(str->flags & KAM_SEC_HAS_CONTENTS)) return true;
  // The size before any relaxation, within what a whole read gives back.
  auto readable = [abfd](const asection* sec) {
    // With size 100 and rawsize 120, a file being read gives 120 and one being written gives 100.
    // With rawsize 0, size counts in both cases.
    const uint64_t want = sec->rawsize ? sec->rawsize : sec->size;
    const uint64_t have = abfd->direction == kam_dir_write || sec->rawsize < sec->size
                              ? sec->size
                              : sec->rawsize;
    return want < have ? want : have;
  };
  // Rounds down to whole stabs, so the loops below never read part of one: 100 bytes become 96,
  // which is 8 stabs.
  const uint64_t stab_size = readable(stab) / KAM_STAB_SIZE * KAM_STAB_SIZE;
  const uint64_t string_size = readable(str);
  if (stab_size == 0 || string_size == 0) return true;
  ix->stab_section = stab;
  ix->str_section = str;

  kam_byte* stabs = nullptr;
  kam_byte* strings = nullptr;
  if (!kam_malloc_and_get_section(abfd, stab, &stabs)) return false;
  if (!kam_malloc_and_get_section(abfd, str, &strings)) {
    free(stabs);
    return false;
  }
  ix->stabs = stabs;
  ix->stab_size = stab_size;
  ix->strings = reinterpret_cast<char*>(strings);
  ix->string_size = string_size;
  // Ends the last string by force, so that strlen and strchr on a string inside the buffer stop
  // within it.
  ix->strings[string_size - 1] = '\0';
  if (!relocate_stabs(abfd, ix, symbols)) {
    free_contents(ix);
    return false;
  }

  const kam_format_vector* v = abfd->target;
  const kam_byte* end = ix->stabs + ix->stab_size;
  auto type_of = [](const kam_byte* s) { return s[4]; };
  auto strx_of = [v](const kam_byte* s) { return static_cast<uint64_t>(v->data_load32(s)); };
  auto value_of = [v](const kam_byte* s) { return static_cast<uint64_t>(v->data_load32(s + 8)); };

  // Count: functions with a name, and source files without functions.
  uint64_t count = 0;
  bool pending_file = false;
  // This pass must decide just as the filling pass below does, or the array would have the wrong
  // size. A file is pending from its N_SO until a named function or the next N_SO.
  for (const kam_byte* s = ix->stabs; s < end; s += KAM_STAB_SIZE) {
    if (type_of(s) == KAM_N_FUN && strx_of(s) != 0) {
      ++count;
      pending_file = false;
    } else if (type_of(s) == KAM_N_SO) {
      if (pending_file) ++count;
      pending_file = false;
      if (strx_of(s) != 0) {
        pending_file = true;
        // Two N_SO in a row are the directory and the file of one unit, so the second is skipped
        // and not counted as another file.
        if (s + KAM_STAB_SIZE < end && type_of(s + KAM_STAB_SIZE) == KAM_N_SO) s += KAM_STAB_SIZE;
      }
    }
  }
  if (pending_file) ++count;
  if (count == 0) {
    free_contents(ix);
    return true;
  }
  ++count;  // the end marker
  ix->entries = static_cast<stab_index_entry*>(kam_heap_alloc(count * sizeof(stab_index_entry)));
  if (ix->entries == nullptr) {
    free_contents(ix);
    return false;
  }

  uint64_t n = 0;
  auto add = [&](uint64_t address, const kam_byte* s, const char* base, const char* directory,
                 const char* file, char* function) {
    if (n + 1 >= count) return;  // the last slot is the end marker's
    ix->entries[n] = {address, s, base, directory, file, function, static_cast<uint32_t>(n)};
    ++n;
  };
  const char* base = ix->strings;
  uint64_t unit_size = 0;
  const char* directory = nullptr;
  const char* file = nullptr;
  const kam_byte* file_stab = nullptr;  // the N_SO of a file without functions yet
  const char* file_base = nullptr;
  for (const kam_byte* s = ix->stabs; s < end; s += KAM_STAB_SIZE) {
    switch (type_of(s)) {
      case KAM_N_UNDF: {
        // An N_UNDF opens a unit and gives the size of its strings, so the base moves by the size
        // of the unit before. Sizes 100 and 40 put the first unit at 0 and the second at 100. A
        // step beyond the string contents is not taken.
        const uint64_t left = ix->string_size - static_cast<uint64_t>(base - ix->strings);
        if (left < unit_size) break;
        base += unit_size;
        unit_size = value_of(s);
        break;
      }
      case KAM_N_FUN: {
        // A function stab without a name gets no entry; the counting pass skips it too.
        if (strx_of(s) == 0) break;
        char* name = const_cast<char*>(unit_string(ix, base, strx_of(s)));
        // The file now has a function, so it needs no entry of its own.
        file_stab = nullptr;
        add(value_of(s), s, base, directory, file, name);
        break;
      }
      case KAM_N_SO:
        // The pending file must be added before directory and file are reset, since its entry
        // takes their current values.
        if (file_stab != nullptr) add(value_of(file_stab), file_stab, file_base, directory, file, nullptr);
        file_stab = nullptr;
        directory = nullptr;
        file = nullptr;
        if (strx_of(s) == 0) break;
        file_stab = s;
        file_base = base;
        file = unit_string(ix, base, strx_of(s));
        if (s + KAM_STAB_SIZE < end && type_of(s + KAM_STAB_SIZE) == KAM_N_SO) {
          s += KAM_STAB_SIZE;
          // The string read first turns out to be the directory, and the second stab gives the
          // file name. file_stab stays on the first stab, whose value becomes the entry's address.
          directory = file;
          file = unit_string(ix, base, strx_of(s));
        }
        break;
      case KAM_N_SOL:
        file = unit_string(ix, base, strx_of(s));
        break;
      default:
        break;
    }
  }
  if (file_stab != nullptr) add(value_of(file_stab), file_stab, file_base, directory, file, nullptr);
  // The stab values are 32 bits wide, so this address sorts after them all. The marker gives the
  // last real entry a successor, whose stab is the end of the contents.
  ix->entries[n] = {~uint64_t{0}, end, base, nullptr, nullptr, nullptr, static_cast<uint32_t>(n)};
  ix->count = n + 1;
  qsort(ix->entries, ix->count, sizeof(stab_index_entry), compare_entries);
  return true;
}

// DIRECTORY + FILE in the index's object-memory buffer, made again only
// when the pair changes.
const char* joined_name(kam* abfd, stab_index* ix, const char* directory, const char* file) {
  // The pointers lead into the string buffer, which stays in place while the index lives, so equal
  // pointers mean equal names.
  if (ix->joined != nullptr && ix->joined_directory == directory && ix->joined_file == file)
    return ix->joined;
  const uint64_t need = strlen(directory) + strlen(file) + 1;
  if (need > ix->joined_room) {
    // A larger name gets a new buffer, while one that fits overwrites the old text, and with it a
    // name returned earlier. If the allocation fails, the file name is returned without its
    // directory.
    ix->joined = static_cast<char*>(kam_obj_alloc(abfd, need));
    if (ix->joined == nullptr) {
      ix->joined_room = 0;
      return file;
    }
    ix->joined_room = need;
  }
  // No separator is put in, so the directory string has to bring its own trailing slash.
  strcpy(ix->joined, directory);
  strcat(ix->joined, file);
  ix->joined_directory = directory;
  ix->joined_file = file;
  return ix->joined;
}

}  // namespace

bool _kam_stabs_locate_line(kam* abfd, asymbol** symbols, asection* section, kam_vma offset,
                            bool* found, const char** file, const char** function,
                            unsigned* line, void** index) {
  *found = false;
  *file = abfd->filename;
  *function = nullptr;
  *line = 0;

  auto* ix = static_cast<stab_index*>(*index);
  if (ix == nullptr) {
    ix = static_cast<stab_index*>(kam_obj_alloc_zeroed(abfd, sizeof(stab_index)));
    if (ix == nullptr) return false;
    *index = ix;
    // The index is already stored for the caller, so a failed build is not tried again: later
    // calls find count 0 and return true with nothing found.
    if (!build_index(abfd, ix, symbols)) return false;
  }
  if (ix->count < 2) return true;

  const kam_format_vector* v = abfd->target;
  const kam_vma address = section->vma + offset;
  const stab_index_entry* entry = nullptr;
  const kam_byte* start;
  const char* file_name;
  const stab_index_entry* const last = ix->entries + ix->count - 1;  // the end marker
  // The cached entry is never the end marker, so reading its successor is valid. An address below
  // the cached line needs a fresh search, because the scan only goes forward.
  if (ix->cached_entry != nullptr && address >= ix->cached_line_address &&
      address < (ix->cached_entry + 1)->address) {
    entry = ix->cached_entry;
    start = ix->cached_stab;
    file_name = ix->cached_file;
  } else {
    // The entry at or below the address whose successor is above it.
    uint64_t lo = 0, hi = ix->count - 1;  // candidates [lo, hi)
    // The end marker is left out of the candidates, which keeps mid + 1 inside the array. Among
    // entries with equal addresses the last one wins, as the earlier ones have a successor that is
    // not above the address.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (ix->entries[mid].address > address)
        hi = mid;
      else if (ix->entries[mid + 1].address <= address)
        lo = mid + 1;
      else {
        entry = &ix->entries[mid];
        break;
      }
    }
    if (entry == nullptr) return true;
    start = entry->stab + KAM_STAB_SIZE;
    file_name = entry->file;
  }

  // Entries are sorted by address and not by stab position, so the next entry's stab may lie
  // before the start; the scan then does nothing and the line stays 0.
  const kam_byte* stop = (entry + 1)->stab;
  if (entry + 1 > last || stop > ix->stabs + ix->stab_size) stop = ix->stabs + ix->stab_size;
  bool line_taken = false, passed_fun = false;
  for (const kam_byte* s = start; s < stop; s += KAM_STAB_SIZE) {
    const uint8_t type = s[4];
    if (type == KAM_N_SLINE || type == KAM_N_DSLINE || type == KAM_N_BSLINE) {
      // Line values count from the function's start when the entry has a function, and are full
      // addresses otherwise.
      kam_vma line_address = v->data_load32(s + 8);
      if (entry->function != nullptr) line_address += entry->address;
      // For a function at 0x1000 with line values 0, 8 and 20, address 0x100a takes the first two
      // and stops at 0x1014, leaving the line of 0x1008.
      if (line_taken && address < line_address) break;
      *line = v->data_load16(s + 6);
      ix->cached_stab = s;
      ix->cached_line_address = line_address;
      ix->cached_file = file_name;
      ix->cached_entry = entry;
      // The first line stab is taken even if it starts above the address, so code before it still
      // gets a line.
      if (address < line_address) break;
      line_taken = true;
    } else if (type == KAM_N_SO || type == KAM_N_FUN) {
      // One such stab may be passed before a line is taken, because the entry of a file with a
      // directory starts its scan on the second N_SO.
      if (line_taken || passed_fun) break;
      passed_fun = true;
    } else if (type == KAM_N_SOL) {
      // An included file counts only from its own address on. The line goes back to 0 because the
      // one found so far belongs to the previous file.
      if (address >= v->data_load32(s + 8)) {
        file_name = unit_string(ix, entry->strings, v->data_load32(s));
        *line = 0;
      }
    }
  }

  *found = true;
  if (file_name == nullptr || file_name[0] == '/' || entry->directory == nullptr)
    *file = file_name;
  else
    *file = joined_name(abfd, ix, entry->directory, file_name);
  if (entry->function != nullptr) {
    // Cuts the type text off in the string buffer itself, so "main:F1" becomes "main". A later
    // lookup finds no colon and leaves the name alone.
    char* colon = strchr(entry->function, ':');
    if (colon != nullptr) *colon = '\0';
  }
  *function = entry->function;
  return true;
}

void _kam_stabs_release_index(kam*, void** index) {
  auto* ix = static_cast<stab_index*>(*index);
  if (ix == nullptr) return;
  // Only the heap buffers are freed. With the pointer cleared, the next lookup builds a new index.
  free_contents(ix);
  *index = nullptr;
}
