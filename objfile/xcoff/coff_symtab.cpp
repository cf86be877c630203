// COFF symbol and string tables on input: the string table, the raw symbol
// entries, the names kept in ".debug", the table of symbol-table entries
// with names resolved and indexes turned into pointers, and a section's
// relocations in internal form.

#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

namespace {

bool read_at(kam* abfd, uint64_t pos, void* buf, uint64_t count) {
  if (kam_set_position(abfd, static_cast<file_ptr>(pos), SEEK_SET) != 0) return false;
  kam_size_type got = kam_read_bytes(buf, count, abfd);
  if (got == count) return true;
  // A result of -1 is a failed read whose own error is kept; a short count is reported as
  // truncation. coff_load_string_table relies on the difference.
  if (got != static_cast<kam_size_type>(-1)) kam_set_error(KAM_E_TRUNCATED);
  return false;
}

// A <= LIMIT - B without overflow.
bool sum_within(uint64_t a, uint64_t b, uint64_t limit) { return b <= limit && a <= limit - b; }

bool is_external_class(int sclass) {
  return sclass == C_EXT || sclass == C_HIDEXT || sclass == C_WEAKEXT;
}

// The name at OFFSET of a table of SIZE bytes that ends with a NUL; the
// empty name when the offset lies outside.
const char* name_at(const char* table, uint64_t size, uint64_t offset) {
  // The result has no length, so the table's closing NUL is what bounds it; both loaders in this
  // file add one.
  if (table == nullptr || offset >= size) return "";
  return table + offset;
}

// A heap-free copy of up to LEN characters of NAME, stopping at a NUL.
const char* copy_inline(kam* abfd, const char* name, size_t len) {
  // A name that fills its field has no NUL in the entry, so the length is capped and the
  // terminator added here.
  size_t n = strnlen(name, len);
  char* out = static_cast<char*>(kam_obj_alloc(abfd, n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, name, n);
  out[n] = 0;
  return out;
}

}  // namespace

const char* coff_load_string_table(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  // The table is loaded once and shared. It lives on the heap, not in the object's memory, so
  // releasing object memory does not free it.
  if (d->strings != nullptr) return d->strings;
  if (d->symtab_offset == 0) {
    kam_set_error(KAM_E_NO_SYMBOLS);
    return nullptr;
  }
  const coff_format_ops* ops = coff_ops_of(abfd);
  uint64_t syms_size;
  if (__builtin_mul_overflow(uint64_t{ops->syment_size}, d->raw_syment_count, &syms_size) ||
      !sum_within(d->symtab_offset, syms_size, INT64_MAX)) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  // The string table has no pointer of its own in the file; it starts right after the last raw
  // entry. With symbols at 1000 and ten 18-byte entries it starts at 1180.
  const uint64_t pos = d->symtab_offset + syms_size;
  kam_byte size_word[4];
  uint64_t size;
  if (read_at(abfd, pos, size_word, 4)) {
    size = abfd->target->hdr_load32(size_word);
    // The length word counts its own four bytes, so 4 means an empty table and smaller values are
    // damage.
    if (size < 4) {
      _kam_report_error("%pB: bad string table size %lu", abfd, static_cast<unsigned long>(size));
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
  } else {
    // A file that ends before the length word simply has no string table and is treated as an
    // empty one. Other read errors are real failures.
    if (kam_current_error() != KAM_E_TRUNCATED) return nullptr;
    size = 4;
  }
  uint64_t filesize = kam_readable_size(abfd);
  if (filesize != 0 && filesize < size) {
    _kam_report_error("%pB: bad string table size %lu", abfd, static_cast<unsigned long>(size));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  char* strings = static_cast<char*>(kam_heap_alloc(size + 1));
  if (strings == nullptr) return nullptr;
  // The length word is blanked rather than stored, so offsets 0 to 3 give an empty name instead of
  // bytes of the size.
  memset(strings, 0, 4);
  // This read continues where the length word ended, so nothing may move the file position in
  // between.
  if (size > 4 && kam_read_bytes(strings + 4, size - 4, abfd) != size - 4) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
    free(strings);
    return nullptr;
  }
  // One byte beyond the stated size was allocated for this NUL, which ends the last name even if
  // the file does not.
  strings[size] = 0;
  d->strings = strings;
  d->strings_size = size;
  return strings;
}

bool coff_load_raw_symbols(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  if (d->external_syms != nullptr) return true;
  const coff_format_ops* ops = coff_ops_of(abfd);
  uint64_t size;
  if (__builtin_mul_overflow(uint64_t{ops->syment_size}, d->raw_syment_count, &size)) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  // Success without data: external_syms stays null when there are no entries, so a true result
  // does not promise a pointer.
  if (size == 0) return true;
  uint64_t filesize = kam_readable_size(abfd);
  // The end must fit a signed file offset. That test comes first, so the addition after it cannot
  // wrap.
  if (!sum_within(d->symtab_offset, size, INT64_MAX) ||
      (filesize != 0 && d->symtab_offset + size > filesize)) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  if (kam_set_position(abfd, static_cast<file_ptr>(d->symtab_offset), SEEK_SET) != 0)
    return false;
  void* base = nullptr;
  uint64_t map_length = 0;
  void* bytes = _kam_map_or_read_temporary(abfd, size, &base, &map_length);
  if (bytes == nullptr) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  d->external_syms = static_cast<kam_byte*>(bytes);
  // The base and length are what _kam_munmap_temporary needs to give the bytes back; they must be
  // kept along with the pointer and cleared with it.
  d->external_syms_base = base;
  d->external_syms_map_length = map_length;
  return true;
}

const char* coff_load_debug_names(kam* abfd, asection** sect) {
  asection* sec = kam_find_section(abfd, ".debug");
  // Set before the checks, so the caller learns the section even when loading fails, and gets null
  // when there is none.
  if (sect != nullptr) *sect = sec;
  if (sec == nullptr) {
    kam_set_error(KAM_E_NO_DEBUG_SECTION);
    return nullptr;
  }
  xcoff_object_data* d = xcoff_data(abfd);
  if (d->debug_names != nullptr) return d->debug_names;
  uint64_t filesize = kam_readable_size(abfd);
  if (filesize != 0 && (sec->size > filesize || static_cast<uint64_t>(sec->filepos) >
                                                    filesize - sec->size)) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  // The names may be wanted in the middle of other reading, so the file position is put back
  // before the buffer is recorded.
  file_ptr saved = kam_position(abfd);
  char* buf = static_cast<char*>(kam_obj_alloc(abfd, sec->size + 1));
  if (buf == nullptr) return nullptr;
  if (sec->size != 0 && !read_at(abfd, static_cast<uint64_t>(sec->filepos), buf, sec->size)) {
    kam_obj_release(abfd, buf);
    return nullptr;
  }
  buf[sec->size] = 0;
  if (kam_set_position(abfd, saved, SEEK_SET) != 0) return nullptr;
  d->debug_names = buf;
  // The size includes the added NUL, so an offset equal to the section's size finds an empty name
  // rather than falling outside.
  d->debug_names_size = sec->size + 1;
  return buf;
}

// Storage classes from 0x80 up keep their long names in ".debug": 0x80 does, 0x7f uses the string
// table.
bool coff_name_in_debug_section(kam*, const internal_syment* sym) { return sym->sclass >= 0x80; }
bool coff64_name_in_debug_section(kam*, const internal_syment* sym) {
  return sym->sclass >= 0x80;
}

namespace {
bool link_aux_entries(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                      combined_entry_type* aux, int index) {
  const internal_syment& s = symbol->u.syment;
  // The csect entry is the last auxiliary of an external symbol, so with numaux 2 it is index 1.
  // Returning true tells coff_build_entry_table to skip its generic treatment, which would read
  // the same bytes as function fields.
  if (!is_external_class(s.sclass) || index + 1 != s.numaux) return false;
  auto& c = aux->u.auxent.csect;
  // The low three bits hold the symbol type. For a label, XTY_LD, scnlen is the index of the
  // containing csect and becomes a pointer; for other types it is a length and must be left alone.
  // An index out of range stays a number, without the flag.
  if ((c.smtyp & 7) == XTY_LD && c.scnlen.index < xcoff_data(abfd)->raw_syment_count) {
    c.scnlen.p = table + c.scnlen.index;
    aux->flags |= COFF_ENTRY_SCNLEN_PTR;
  }
  return true;
}
}  // namespace

bool coff_link_aux_entries(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                           combined_entry_type* aux, int index) {
  return link_aux_entries(abfd, table, symbol, aux, index);
}
bool coff64_link_aux_entries(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                             combined_entry_type* aux, int index) {
  return link_aux_entries(abfd, table, symbol, aux, index);
}

namespace {

// The file name held by a file auxiliary entry: inline, or from the string
// table.
const char* file_aux_name(kam* abfd, const coff_aux_entry& aux) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  if (aux.file.n.name[0] != 0) return copy_inline(abfd, aux.file.n.name, ops->filename_length);
  const char* strings = coff_load_string_table(abfd);
  // A missing string table costs just the file name here, whereas an ordinary symbol with a long
  // name makes the build fail.
  if (strings == nullptr) return "";
  return name_at(strings, xcoff_data(abfd)->strings_size, aux.file.n.l.offset);
}

}  // namespace

combined_entry_type* coff_build_entry_table(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  if (d->raw_syments != nullptr) return d->raw_syments;
  if (!coff_load_raw_symbols(abfd)) return nullptr;
  const coff_format_ops* ops = coff_ops_of(abfd);
  const uint64_t count = d->raw_syment_count;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, uint64_t{sizeof(combined_entry_type)}, &bytes)) {
    kam_set_error(KAM_E_TOO_BIG);
    return nullptr;
  }
  // The marker is allocated before the table and names, so that releasing it on failure undoes the
  // object memory taken since.
  void* marker = kam_obj_alloc(abfd, 1);
  if (marker == nullptr) return nullptr;
  auto* table = static_cast<combined_entry_type*>(kam_obj_alloc_zeroed(abfd, bytes ? bytes : 1));
  if (table == nullptr) return nullptr;
  const char* const debug_names_before = d->debug_names;
  const uint64_t debug_size_before = d->debug_names_size;
  auto fail = [&]() -> combined_entry_type* {
    kam_obj_release(abfd, marker);
    // The debug names may have been loaded after the marker, in memory just released, so the
    // earlier pointer and size come back. The string table needs no such step, being on the heap.
    d->debug_names = debug_names_before;
    d->debug_names_size = debug_size_before;
    return nullptr;
  };

  const kam_byte* raw = d->external_syms;
  const uint32_t symesz = ops->syment_size;
  const uint32_t auxesz = ops->auxent_size;
  for (uint64_t i = 0; i < count; ++i) {
    combined_entry_type* sym = &table[i];
    ops->read_syment(abfd, raw + i * symesz, &sym->u.syment);
    sym->flags = COFF_ENTRY_SYMBOL;
    internal_syment& s = sym->u.syment;
    // The auxiliaries must fit in the rest of the table: with 10 entries, the one at index 8 may
    // claim at most one. The inner loop relies on this for its indexes.
    if (s.numaux > count - i - 1) {
      kam_set_error(KAM_E_BAD_VALUE);
      return fail();
    }
    for (int j = 0; j < s.numaux; ++j) {
      combined_entry_type* aux = &table[i + 1 + j];
      // Symbols and auxiliaries share one index space, so this offset holds only while auxent_size
      // equals syment_size.
      ops->read_auxent(abfd, raw + (i + 1 + j) * auxesz, &aux->u.auxent, s.type, s.sclass, j,
                       s.numaux);
      aux->flags = 0;
      if (ops->link_aux(abfd, table, sym, aux, j)) continue;
      // These auxiliaries describe a file or a section and carry no symbol indexes, so nothing in
      // them may be turned into a pointer.
      if (s.sclass == C_FILE || s.sclass == C_DWARF || (s.sclass == C_STAT && s.type == 0))
        continue;
      const bool owner_linkable = (s.type & COFF_DT_MASK) == COFF_DT_FCN || s.sclass == C_STRTAG ||
                                  s.sclass == C_UNTAG || s.sclass == C_ENTAG ||
                                  s.sclass == C_BLOCK || s.sclass == C_FCN;
      auto& f = aux->u.auxent.fcn;
      // Index 0 means no end entry, and an index equal to count, one past the last entry, stays a
      // number. The flag is what tells a reader that the union now holds a pointer.
      if (owner_linkable && f.endndx.index != 0 && f.endndx.index < count) {
        f.endndx.p = table + f.endndx.index;
        aux->flags |= COFF_ENTRY_END_PTR;
      }
      if (f.tagndx.index < count) {
        f.tagndx.p = table + f.tagndx.index;
        aux->flags |= COFF_ENTRY_TAG_PTR;
      }
    }

    // The name.
    const char* name;
    if (s.sclass == C_FILE && s.numaux > 0) {
      name = file_aux_name(abfd, table[i + 1].u.auxent);
      // The symbol takes its name from the first auxiliary. The further ones each get their own
      // resolved name, and the union is cleared before the pointer goes in so that no old bytes
      // remain.
      for (int j = 1; j < s.numaux; ++j) {
        coff_aux_entry& a = table[i + 1 + j].u.auxent;
        const char* extra = file_aux_name(abfd, a);
        if (extra == nullptr) return fail();
        memset(&a.file.n, 0, sizeof a.file.n);
        a.file.n.p.name = extra;
        table[i + 1 + j].extra_name = extra;
      }
    } else if (s.n.l.zeroes != 0) {
      name = copy_inline(abfd, s.n.short_name, 8);
    } else if (s.n.l.offset != 0) {
      if (ops->name_in_debug(abfd, &s)) {
        const char* debug = coff_load_debug_names(abfd, nullptr);
        if (debug == nullptr) return fail();
        name = name_at(debug, d->debug_names_size, s.n.l.offset);
      } else {
        const char* strings = coff_load_string_table(abfd);
        if (strings == nullptr) return fail();
        name = name_at(strings, d->strings_size, s.n.l.offset);
      }
    } else {
      name = "";
    }
    if (name == nullptr) return fail();
    // These writes replace the raw name fields, so the inline text and the offset must have been
    // used by now; that is also why inline names are copied.
    s.n.p.canonical = nullptr;
    s.n.p.name = name;
    i += s.numaux;
  }

  if (!d->keep_syms && d->external_syms != nullptr) {
    _kam_munmap_temporary(d->external_syms_base, d->external_syms_map_length);
    // Cleared so that a later coff_load_raw_symbols reads the entries again instead of returning
    // released memory.
    d->external_syms = nullptr;
    d->external_syms_base = nullptr;
    d->external_syms_map_length = 0;
  }
  // Recorded after the whole table is built, so a failed build leaves no partial table and can be
  // tried again.
  d->raw_syments = table;
  return table;
}

const char* coff_syment_name(kam* abfd, const internal_syment* sym, char* buf) {
  // This expects an entry whose name is still in raw form, not one from coff_build_entry_table.
  // buf needs at least 9 bytes. The result is either buf or a pointer into the shared string
  // table, so the caller must not free it.
  if (sym->n.l.zeroes != 0) {
    memcpy(buf, sym->n.short_name, 8);
    buf[8] = 0;
    return buf;
  }
  // An offset into the table's length word, or past its end, is damage.
  if (sym->n.l.offset < 4) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const char* strings = coff_load_string_table(abfd);
  if (strings == nullptr) return nullptr;
  if (sym->n.l.offset >= xcoff_data(abfd)->strings_size) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  return strings + sym->n.l.offset;
}

internal_reloc* coff_load_section_relocs(kam* abfd, asection* sec, bool cache,
                                         kam_byte* external_relocs, bool copy,
                                         internal_reloc* internal_relocs) {
  // With no relocations the caller's own pointer comes back, which may be null; a null result is
  // therefore a failure only when reloc_count is nonzero.
  if (sec->reloc_count == 0) return internal_relocs;
  coff_section_record* rec = coff_section_data(sec);
  if (rec != nullptr && rec->relocs != nullptr) {
    // Without copy the caller shares the cached array and must neither free nor alter it for
    // private use. With copy, internal_relocs must have room for reloc_count entries.
    if (!copy) return rec->relocs;
    memcpy(internal_relocs, rec->relocs, sec->reloc_count * sizeof(internal_reloc));
    return internal_relocs;
  }
  const coff_format_ops* ops = coff_ops_of(abfd);
  const uint64_t raw_size = uint64_t{ops->reloc_size} * sec->reloc_count;
  uint64_t filesize = kam_readable_size(abfd);
  if (filesize != 0 && (raw_size > filesize ||
                        static_cast<uint64_t>(rec->rel_filepos) > filesize - raw_size)) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  kam_byte* raw = external_relocs;
  kam_byte* temp = nullptr;
  // A buffer passed by the caller receives the raw bytes and stays the caller's. temp is set just
  // for a buffer allocated here, so freeing it is harmless in the other case.
  if (raw == nullptr) {
    raw = temp = static_cast<kam_byte*>(kam_heap_alloc(raw_size));
    if (raw == nullptr) return nullptr;
  }
  if (!read_at(abfd, static_cast<uint64_t>(rec->rel_filepos), raw, raw_size)) {
    free(temp);
    return nullptr;
  }
  internal_reloc* out = internal_relocs;
  bool fresh = false;
  if (out == nullptr) {
    out = static_cast<internal_reloc*>(
        cache ? kam_obj_alloc(abfd, sec->reloc_count * sizeof(internal_reloc))
              : kam_heap_alloc(sec->reloc_count * sizeof(internal_reloc)));
    if (out == nullptr) {
      free(temp);
      return nullptr;
    }
    fresh = true;
  }
  for (uint32_t i = 0; i < sec->reloc_count; ++i)
    ops->read_reloc(abfd, raw + uint64_t{i} * ops->reloc_size, &out[i]);
  free(temp);
  // An array supplied by the caller is not cached even when cache is set, since its lifetime is
  // not under the section's control.
  if (fresh && cache) {
    rec->relocs = out;
    rec->cached_reloc_count = sec->reloc_count;
  }
  return out;
}
