// Writing XCOFF objects of both sizes: the file layout, section contents,
// the headers, relocations, and the output half of the COFF symbol table
// (ordering and numbering the symbols, placing names, writing symbols,
// line numbers and the string table).

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "support/probe_table.h"

namespace {

// The largest relocation or line count a 32-bit section header holds as is. 65534 still fits; at
// 65535 the two header fields become 0xFFFF markers and the true counts move to an ".ovrflo"
// header.
constexpr uint64_t kOverflowCount = 0xFFFE;

// Tells the placeholder sections from real output sections. Line counts and line write positions
// are accumulated on real ones alone.
bool is_special(const asection* s) {
  return s == kam_und_section() || s == kam_abs_section() || kam_is_com_section(s) ||
         s == &kam_special_sections[3];
}

// Leaves the file position just past the bytes written; place_in_debug relies on this to write the
// name right after its length prefix. A short write counts as failure.
bool write_at(kam* abfd, uint64_t pos, const void* buf, uint64_t count) {
  if (kam_set_position(abfd, static_cast<file_ptr>(pos), SEEK_SET) != 0) return false;
  return kam_write_bytes(buf, count, abfd) == count;
}

coff_section_record* section_record(asection* sec) {
  return static_cast<coff_section_record*>(sec->format_data);
}

// A section with no output section stands for itself, so the same code serves symbols whose
// sections already belong to the output file and symbols carried over from input files.
asection* output_of(asection* s) { return s->output_section != nullptr ? s->output_section : s; }

bool is_common(const asection* s) { return kam_is_com_section(s); }

bool name_starts(const char* name, const char* prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// ---------------------------------------------------------------------------
// Names.

struct name_writer {
  kam* abfd;
  kam_strtab_hash* strtab;
  asection* debug = nullptr;
  // Bytes of ".debug" used so far, and so also the offset at which the next length prefix goes.
  uint64_t debug_size = 0;
};

// Stores NAME in the string table and returns its offset from the start
// of the table (the size word included), or 0 on failure.
uint64_t add_string(name_writer& w, const char* name) {
  uint64_t off = _kam_strtab_append(w.strtab, name, true, false);
  if (off == KAM_STRTAB_FAILED) return 0;
  // Results start at 4, past the size word, so 0 can never be a real offset and callers can test
  // it as the failure value.
  return off + 4;
}

// Appends a length prefix, the name and its NUL to ".debug", and returns the offset of the name
// itself, past the prefix. The stored length includes the NUL. With a 2-byte prefix, a first name
// of 10 characters stores length 11, gets offset 2 and moves debug_size to 13, so the next name
// gets offset 15.
bool place_in_debug(name_writer& w, const char* name, uint64_t* offset) {
  const coff_format_ops* ops = coff_ops_of(w.abfd);
  // Looked up on first need and kept in the writer, so later names skip the search.
  if (w.debug == nullptr) w.debug = kam_find_section(w.abfd, ".debug");
  if (w.debug == nullptr) {
    kam_set_error(KAM_E_NO_DEBUG_SECTION);
    return false;
  }
  const uint64_t len = strlen(name);
  const uint32_t prefix = ops->debug_prefix_size;
  kam_byte pre[4];
  if (prefix == 2)
    w.abfd->target->hdr_store16(len + 1, pre);
  else
    w.abfd->target->hdr_store32(len + 1, pre);
  // The caller is in the middle of writing the symbol table, so its position is saved here and
  // restored after the detour into ".debug". Without that, the symbol entry would land among the
  // debug names.
  const file_ptr here = kam_position(w.abfd);
  const uint64_t at = static_cast<uint64_t>(w.debug->filepos) + w.debug_size;
  if (!write_at(w.abfd, at, pre, prefix) ||
      kam_write_bytes(name, len + 1, w.abfd) != len + 1 ||
      kam_set_position(w.abfd, here, SEEK_SET) != 0)
    return false;
  *offset = w.debug_size + prefix;
  w.debug_size += len + prefix + 1;
  return true;
}

// Places NAME of symbol entry S: inline, in the string table or in
// ".debug".
bool fix_symbol_name(name_writer& w, internal_syment* s, const char* name) {
  const coff_format_ops* ops = coff_ops_of(w.abfd);
  const uint64_t len = strlen(name);
  memset(&s->n, 0, sizeof s->n);
  // The cleared field pads shorter names with zeros; a name of exactly eight bytes is stored
  // without a terminator. Formats with names_in_strtab set skip this path even for short names.
  if (len <= 8 && !ops->names_in_strtab) {
    memcpy(s->n.short_name, name, len);
    return true;
  }
  uint64_t off;
  // The format decides from the entry itself whether the name belongs in ".debug", so the entry's
  // class must be set before this call.
  if (!ops->name_in_debug(w.abfd, s)) {
    off = add_string(w, name);
    if (off == 0) return false;
  } else if (!place_in_debug(w, name, &off)) {
    return false;
  }
  s->n.l.offset = off;
  return true;
}

// Same scheme as fix_symbol_name, but the inline limit is the format's filename_length and the
// overflow goes to the string table, not to ".debug".
bool fix_file_name(name_writer& w, coff_aux_entry* a, const char* name) {
  const coff_format_ops* ops = coff_ops_of(w.abfd);
  const uint64_t len = strlen(name);
  memset(&a->file.n, 0, sizeof a->file.n);
  if (len <= ops->filename_length) {
    memcpy(a->file.n.name, name, len);
    return true;
  }
  const uint64_t off = add_string(w, name);
  if (off == 0) return false;
  a->file.n.l.offset = off;
  return true;
}

// ---------------------------------------------------------------------------
// Symbols.

bool dropped(kam* abfd, asymbol* sym) {
  xcoff_object_data* d = xcoff_data(abfd);
  const bool strip = d->link_info == nullptr || d->link_info->strip_discarded;
  return strip && sym->section != nullptr && !kam_is_abs_section(sym->section) &&
         sym->section->output_section != nullptr && kam_is_abs_section(sym->section->output_section);
}

// Absolute symbols give -1, undefined and common ones 0, and the rest the target_index of their
// output section, so sections must be numbered before symbols are written.
int32_t section_number_of(asymbol* sym) {
  asection* s = sym->section;
  if (kam_is_abs_section(s)) return -1;
  if (kam_is_und_section(s) || is_common(s)) return 0;
  return output_of(s)->target_index;
}

// Writes one symbol and its auxiliary entries at the current file position. Names are placed
// first, because the encoded entry holds either the name or its offset. NATIVE must point to an
// array of 1 + numaux entries.
bool emit_symbol_entry(name_writer& w, asymbol* sym, combined_entry_type* native, uint64_t* written,
                       kam_byte* buf) {
  kam* abfd = w.abfd;
  const coff_format_ops* ops = coff_ops_of(abfd);
  internal_syment& s = native->u.syment;
  if (s.sclass == C_FILE) sym->flags |= KAM_SYM_DEBUGGING;
  if ((sym->flags & KAM_SYM_DEBUGGING) != 0) {
    s.scnum = -2;
  } else {
    s.scnum = section_number_of(sym);
  }
  const char* name = sym->name != nullptr && sym->name[0] != 0 ? sym->name : "strange";
  // A file symbol with auxiliary entries is itself named ".file"; the real file name goes into the
  // first auxiliary entry, and further ones may carry an extra_name each.
  if (s.sclass == C_FILE && s.numaux > 0) {
    if (!fix_symbol_name(w, &s, ".file")) return false;
    if (!fix_file_name(w, &native[1].u.auxent, name)) return false;
  } else if (!fix_symbol_name(w, &s, name)) {
    return false;
  }
  const unsigned n = ops->write_syment(abfd, &s, buf);
  if (kam_write_bytes(buf, n, abfd) != n) return false;
  for (int j = 0; j < s.numaux; ++j) {
    coff_aux_entry* a = &native[1 + j].u.auxent;
    if (s.sclass == C_FILE && j > 0 && native[1 + j].extra_name != nullptr &&
        !fix_file_name(w, a, native[1 + j].extra_name))
      return false;
    const unsigned m = ops->write_auxent(abfd, a, s.type, s.sclass, j, s.numaux, buf);
    if (kam_write_bytes(buf, m, abfd) != m) return false;
  }
  // Replaces the ordinal left by coff_order_and_number_symbols with the symbol's real index in the
  // table, auxiliary entries counted. Relocations and line numbers read this value, so they have
  // to be written after the symbols. If 5 entries are out and this symbol has one auxiliary entry,
  // it gets index 5 and the next symbol gets 7.
  sym->udata.i = *written;
  *written += 1 + s.numaux;
  return true;
}

// Builds a temporary native entry for a symbol that has none and hands it to emit_symbol_entry.
// Discarded symbols, and debugging symbols other than file symbols, are skipped: the name is
// blanked, nothing is written, and the result is still success.
bool emit_foreign_symbol(name_writer& w, asymbol* sym, uint64_t* written, kam_byte* buf) {
  if (dropped(w.abfd, sym)) {
    sym->name = "";
    return true;
  }
  if ((sym->flags & KAM_SYM_DEBUGGING) != 0 && (sym->flags & KAM_SYM_FILE) == 0) {
    sym->name = "";
    return true;
  }
  // Zeroed, with a second element to serve as the auxiliary entry that a file symbol needs for its
  // name.
  combined_entry_type e[2]{};
  e[0].flags = COFF_ENTRY_SYMBOL;
  internal_syment& s = e[0].u.syment;
  asection* sec = sym->section;
  // Undefined and common symbols have no address, so their value passes through unchanged. A file
  // symbol keeps value 0. Others become final addresses: value 0x10 in a section placed at offset
  // 0x200 of an output section at 0x10000000 gives 0x10000210.
  if (kam_is_und_section(sec) || is_common(sec)) {
    s.value = sym->value;
  } else if ((sym->flags & KAM_SYM_FILE) != 0) {
    s.numaux = 1;
  } else {
    s.value = sym->value + sec->output_offset + output_of(sec)->vma;
  }
  // The tests run in order of precedence: file before local, local before weak, and whatever is
  // left is external.
  s.sclass = (sym->flags & KAM_SYM_FILE) != 0    ? C_FILE
             : (sym->flags & KAM_SYM_LOCAL) != 0 ? C_STAT
             : (sym->flags & KAM_SYM_WEAK) != 0  ? C_WEAKEXT_PE
                                                 : C_EXT;
  return emit_symbol_entry(w, sym, e, written, buf);
}

}  // namespace

// Returns the number of line entries to be written and refreshes each section's lineno_count. With
// no output symbols the counts already in the sections are taken as they stand. Otherwise they are
// cleared and rebuilt from the symbols, so a repeated call does not count twice.
uint64_t coff_count_line_entries(kam* abfd) {
  uint64_t total = 0;
  if (abfd->out_symbols == nullptr || abfd->out_symbol_count == 0) {
    for (asection* s = abfd->sections; s != nullptr; s = s->next)
      total += section_record(s)->lineno_count;
    return total;
  }
  for (asection* s = abfd->sections; s != nullptr; s = s->next) section_record(s)->lineno_count = 0;
  for (unsigned i = 0; i < abfd->out_symbol_count; ++i) {
    asymbol* sym = abfd->out_symbols[i];
    coff_symbol* cs = coff_symbol_of(sym);
    if (cs == nullptr || cs->lineno == nullptr || sym->section == nullptr ||
        sym->section->owner == nullptr)
      continue;
    asection* os = output_of(sym->section);
    // The first record of a list stands for the function itself and counts as one entry; the list
    // ends at the next record whose line number is 0. A head and three lines make n = 4.
    uint64_t n = 1;
    for (coff_line_record* l = cs->lineno + 1; l->line_number != 0; ++l) ++n;
    total += n;
    if (!is_special(os) && os->format_data != nullptr) section_record(os)->lineno_count += n;
  }
  return total;
}

// Replaces out_symbols with a reordered copy and gives native entries their table offsets, section
// numbers and values. The order is: symbols flagged KAM_SYM_NOT_AT_END together with defined
// functions and defined non-global symbols, then the remaining defined and common ones, then the
// undefined. Each group keeps its original order. FIRST_UNDEF receives the position in out_symbols
// where the undefined group begins, not an entry index.
bool coff_order_and_number_symbols(kam* abfd, uint64_t* first_undef) {
  const unsigned count = abfd->out_symbol_count;
  auto* order = static_cast<asymbol**>(kam_obj_alloc(abfd, (uint64_t{count} + 1) * sizeof(asymbol*)));
  if (order == nullptr) return false;
  asymbol** old = abfd->out_symbols;
  unsigned n = 0;
  auto defined = [](asymbol* s) { return !kam_is_und_section(s->section) && !is_common(s->section); };
  auto first_pass = [&](asymbol* s) {
    // A symbol flagged KAM_SYM_NOT_AT_END goes in the first group even when undefined, so it is
    // not found at or after first_undef.
    return (s->flags & KAM_SYM_NOT_AT_END) != 0 ||
           (defined(s) && ((s->flags & KAM_SYM_FUNCTION) != 0 ||
                           (s->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK)) == 0));
  };
  for (unsigned i = 0; i < count; ++i)
    if (first_pass(old[i])) order[n++] = old[i];
  for (unsigned i = 0; i < count; ++i) {
    asymbol* s = old[i];
    if (!first_pass(s) && !kam_is_und_section(s->section)) order[n++] = s;
  }
  *first_undef = n;
  for (unsigned i = 0; i < count; ++i) {
    asymbol* s = old[i];
    if (!first_pass(s) && kam_is_und_section(s->section)) order[n++] = s;
  }
  // The array is null-terminated, which is why one slot more than the count was allocated.
  order[n] = nullptr;
  abfd->out_symbols = order;
  abfd->out_symbol_count = n;

  uint64_t entries = 0;
  combined_entry_type* last_file = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    asymbol* s = order[i];
    // A provisional number, the ordinal among symbols. It ignores auxiliary entries, and
    // emit_symbol_entry overwrites it with the real index.
    s->udata.i = i;
    coff_symbol* cs = coff_symbol_of(s);
    if (cs == nullptr || cs->native == nullptr) {
      ++entries;
      continue;
    }
    combined_entry_type* e = cs->native;
    internal_syment& st = e->u.syment;
    if (st.sclass == C_FILE) {
      // File symbols form a chain: the value of each one is the entry index of the next file
      // symbol. The last one keeps the value it came with.
      if (last_file != nullptr) last_file->u.syment.value = entries;
      last_file = e;
    } else if (is_common(s->section)) {
      st.scnum = 0;
      st.value = s->value;
    } else if ((s->flags & KAM_SYM_DEBUGGING) != 0) {
      st.value = s->value;
    } else if (kam_is_und_section(s->section)) {
      st.scnum = 0;
      st.value = 0;
    } else if (s->section == nullptr) {
      st.scnum = -1;
      st.value = s->value;
    } else {
      asection* os = output_of(s->section);
      st.scnum = os->target_index;
      // Class 20 symbols are based on the output section's load address, the others on its virtual
      // address.
      st.value = s->value + s->section->output_offset +
                 (st.sclass == 20 ? kam_section_lma(os) : os->vma);
    }
    // Auxiliary entries get offsets as well, since pointers resolved later may refer to them. A
    // symbol with one auxiliary entry that starts at entry 2 numbers its pair 2 and 3, and the
    // next symbol starts at 4.
    for (int j = 0; j <= st.numaux; ++j) e[j].offset = static_cast<uint32_t>(entries + j);
    entries += 1 + st.numaux;
  }
  xcoff_data(abfd)->conversion_table_size = static_cast<uint32_t>(entries);
  return true;
}

// Turns pointers between native entries into the entry offsets that go to the file. It runs after
// coff_order_and_number_symbols, when all native entries have offsets, because a pointer may lead
// forward as well as back. Clearing each pointer flag keeps a second run from treating the stored
// index as a pointer.
void coff_resolve_entry_pointers(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  for (unsigned i = 0; i < abfd->out_symbol_count; ++i) {
    coff_symbol* cs = coff_symbol_of(abfd->out_symbols[i]);
    if (cs == nullptr || cs->native == nullptr) continue;
    combined_entry_type* e = cs->native;
    internal_syment& st = e->u.syment;
    if ((e->flags & COFF_ENTRY_VALUE_PTR) != 0) {
      st.value = reinterpret_cast<combined_entry_type*>(st.value)->offset;
      e->flags &= static_cast<uint8_t>(~COFF_ENTRY_VALUE_PTR);
    }
    // The value here is a count of line entries from the start of the section's line table, and it
    // becomes a file offset. Value 3 with 6-byte entries and a table at 0x400 gives 0x412. This
    // needs line_filepos, so line tables must be laid out first. Moving the symbol to the absolute
    // section makes section_number_of return -1 for it.
    if ((e->flags & COFF_ENTRY_FIX_LINE) != 0 && cs->symbol.section != nullptr) {
      asection* os = output_of(cs->symbol.section);
      file_ptr base = os->format_data != nullptr ? section_record(os)->line_filepos : 0;
      st.value = st.value * ops->lineno_size + static_cast<uint64_t>(base);
      cs->symbol.section = kam_abs_section();
    }
    for (int j = 1; j <= st.numaux; ++j) {
      combined_entry_type* a = &e[j];
      if ((a->flags & COFF_ENTRY_TAG_PTR) != 0) {
        a->u.auxent.fcn.tagndx.index = a->u.auxent.fcn.tagndx.p->offset;
        a->flags &= static_cast<uint8_t>(~COFF_ENTRY_TAG_PTR);
      }
      if ((a->flags & COFF_ENTRY_END_PTR) != 0) {
        a->u.auxent.fcn.endndx.index = a->u.auxent.fcn.endndx.p->offset;
        a->flags &= static_cast<uint8_t>(~COFF_ENTRY_END_PTR);
      }
      if ((a->flags & COFF_ENTRY_SCNLEN_PTR) != 0) {
        a->u.auxent.csect.scnlen.index = a->u.auxent.csect.scnlen.p->offset;
        a->flags &= static_cast<uint8_t>(~COFF_ENTRY_SCNLEN_PTR);
      }
    }
  }
}

namespace {
// Adapts kam_write_bytes to the callback that the string table writer expects; DATA is the output
// file.
bool strtab_sink(const void* bytes, uint64_t count, void* data) {
  return kam_write_bytes(bytes, count, static_cast<kam*>(data)) == count;
}
}  // namespace

// Writes the symbols from symtab_offset on, then the string table straight after them. On the way
// it fixes up line records: their addresses become final here, so coff_emit_line_numbers must come
// later.
bool coff_emit_symbol_table(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  const coff_format_ops* ops = coff_ops_of(abfd);
  name_writer w{abfd, _kam_strtab_create()};
  if (w.strtab == nullptr) return false;
  // Frees the string table on every return path, the early failures included.
  struct holder {
    kam_strtab_hash* t;
    ~holder() { _kam_strtab_dispose(t); }
  } hold{w.strtab};
  if (kam_set_position(abfd, static_cast<file_ptr>(d->symtab_offset), SEEK_SET) != 0) return false;
  kam_byte buf[32];
  uint64_t written = 0;
  for (unsigned i = 0; i < abfd->out_symbol_count; ++i) {
    asymbol* sym = abfd->out_symbols[i];
    coff_symbol* cs = coff_symbol_of(sym);
    if (cs == nullptr || cs->native == nullptr) {
      if (!emit_foreign_symbol(w, sym, &written, buf)) return false;
      continue;
    }
    if (dropped(abfd, sym)) {
      sym->name = "";
      continue;
    }
    // Done once per symbol, guarded by done_lineno, because the loop below adds the section's
    // address to the records in place and a second pass would add it again.
    if (cs->lineno != nullptr && !cs->done_lineno && sym->section != nullptr &&
        sym->section->owner != nullptr) {
      asection* os = output_of(sym->section);
      coff_section_record* rec = os->format_data != nullptr ? section_record(os) : nullptr;
      cs->lineno[0].u.offset = written;
      // The function's auxiliary entry records where its line entries will start. line_write_pos
      // moves on by the whole list, so 4 entries of 6 bytes starting at 0x1000 leave the next
      // function at 0x1018. coff_emit_line_numbers walks the symbols in the same order, which
      // keeps these positions true.
      if (cs->native->u.syment.numaux > 0 && rec != nullptr)
        cs->native[1].u.auxent.fcn.lnnoptr = static_cast<uint64_t>(rec->line_write_pos);
      uint64_t n = 1;
      for (coff_line_record* l = cs->lineno + 1; l->line_number != 0; ++l, ++n)
        l->u.offset += sym->section->output_offset + os->vma;
      cs->done_lineno = true;
      if (!is_special(os) && rec != nullptr) rec->line_write_pos += static_cast<file_ptr>(n * ops->lineno_size);
    }
    // Seeks by entry count, not by symbol count, since auxiliary entries take up slots of the same
    // size.
    if (kam_set_position(abfd, static_cast<file_ptr>(d->symtab_offset + written * ops->syment_size),
                         SEEK_SET) != 0)
      return false;
    if (!emit_symbol_entry(w, sym, cs->native, &written, buf)) return false;
  }
  d->raw_syment_count = written;
  if (kam_set_position(abfd, static_cast<file_ptr>(d->symtab_offset + written * ops->syment_size),
                       SEEK_SET) != 0)
    return false;
  kam_byte size[4];
  // The size word counts its own 4 bytes, in agreement with the offsets add_string hands out.
  abfd->target->hdr_store32(_kam_strtab_total_size(w.strtab) + 4, size);
  if (kam_write_bytes(size, 4, abfd) != 4) return false;
  if (!_kam_strtab_emit(w.strtab, abfd->target->hdr_store16, abfd->target->hdr_store32, strtab_sink,
                        abfd))
    return false;
  return true;
}

// Writes each section's line entries in one run from line_filepos, taking symbols in out_symbols
// order. The whole symbol list is scanned for each section that has lines, so the cost grows with
// the product of the two.
bool coff_emit_line_numbers(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  kam_byte buf[16];
  for (asection* os = abfd->sections; os != nullptr; os = os->next) {
    coff_section_record* rec = section_record(os);
    if (rec->lineno_count == 0) continue;
    if (kam_set_position(abfd, rec->line_filepos, SEEK_SET) != 0) return false;
    for (unsigned i = 0; i < abfd->out_symbol_count; ++i) {
      asymbol* sym = abfd->out_symbols[i];
      if (sym->section == nullptr || output_of(sym->section) != os) continue;
      coff_symbol* cs = coff_symbol_of(sym);
      if (cs == nullptr || cs->lineno == nullptr) continue;
      // The leading entry has line number 0 and carries the function's symbol table index in place
      // of an address. The index comes from udata.i, which is final once the symbol has been
      // written.
      coff_line_entry e{sym->udata.i, 0};
      unsigned n = ops->write_lineno(abfd, &e, buf);
      if (kam_write_bytes(buf, n, abfd) != n) return false;
      for (coff_line_record* l = cs->lineno + 1; l->line_number != 0; ++l) {
        e.addr = l->u.offset;
        e.lnno = l->line_number;
        n = ops->write_lineno(abfd, &e, buf);
        if (kam_write_bytes(buf, n, abfd) != n) return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// File layout and the headers.

namespace {

// Space kept between the file header and the section headers. The 32-bit form keeps 28 bytes even
// for a plain object. The result depends on KAM_FILE_EXEC, so that flag must be settled before the
// layout, and it must agree with aout_size in write_object_contents.
uint64_t aouthdr_reserved(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  if ((abfd->file_flags & KAM_FILE_EXEC) != 0 || xcoff_data(abfd)->full_aouthdr) return ops->aouthdr_size;
  return xcoff_is64(abfd) ? 0 : 28;
}

bool many(uint64_t n) { return n > kOverflowCount; }

// Adds up the bytes the symbols' names will need in ".debug", so the section can be sized before
// anything is written. The tests have to stay in step with fix_symbol_name and place_in_debug. A
// 12-character name with a 2-byte prefix takes 15 bytes: prefix, name and NUL.
uint64_t debug_names_size(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  uint64_t sum = 0;
  for (unsigned i = 0; i < abfd->out_symbol_count; ++i) {
    asymbol* sym = abfd->out_symbols[i];
    coff_symbol* cs = coff_symbol_of(sym);
    if (cs == nullptr || cs->native == nullptr || cs->native->u.syment.sclass < 0x80) continue;
    if (cs->native->u.syment.sclass == C_FILE || !ops->name_in_debug(abfd, &cs->native->u.syment))
      continue;
    const uint64_t len = sym->name != nullptr ? strlen(sym->name) : 0;
    if (len > 8 || ops->names_in_strtab) sum += len + ops->debug_prefix_size + 1;
  }
  return sum;
}

// Picks the header's type flags by name first and falls back to the section's own flags for
// unknown names. The order of tests matters: plain ".debug" must be matched before the ".debug"
// prefix, which yields a different type.
uint32_t section_type_flags(const asection* s) {
  static const char* const dwarf[] = {".dwinfo", ".dwline", ".dwpbnms", ".dwpbtyp", ".dwarnge", ".dwabrev",
                                      ".dwstr",  ".dwrnges", ".dwloc",  ".dwframe", ".dwmac"};
  static const uint32_t dwarf_sub[] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000,
                                       0x70000, 0x80000, 0x90000, 0xA0000, 0xB0000};
  const char* n = s->name;
  uint32_t f;
  if (strcmp(n, ".text") == 0) f = 0x0020;
  else if (strcmp(n, ".data") == 0) f = 0x0040;
  else if (strcmp(n, ".bss") == 0) f = 0x0080;
  else if (strcmp(n, ".debug") == 0) f = 0x2000;
  else if (name_starts(n, ".debug") || name_starts(n, ".zdebug") || name_starts(n, ".stab")) f = 0x0200;
  else if (strcmp(n, ".tdata") == 0) f = 0x0400;
  else if (strcmp(n, ".tbss") == 0) f = 0x0800;
  else if (strcmp(n, ".pad") == 0) f = 0x0008;
  else if (strcmp(n, ".loader") == 0) f = 0x1000;
  else if (strcmp(n, ".except") == 0) f = 0x0100;
  else if (strcmp(n, ".typchk") == 0) f = 0x4000;
  else {
    // All ones marks "not decided yet". A debugging section always leaves that state, with 0 if
    // its name is not in the table, so it does not reach the tests on code and data flags below.
    // For example, ".dwline" gives 0x20010.
    f = ~0u;
    if ((s->flags & KAM_SEC_DEBUGGING) != 0) {
      f = 0;
      for (size_t i = 0; i < sizeof dwarf / sizeof dwarf[0]; ++i)
        if (strcmp(n, dwarf[i]) == 0) f = 0x0010 | dwarf_sub[i];
    }
    if (f == ~0u) {
      if ((s->flags & KAM_SEC_CODE) != 0) f = 0x0020;
      else if ((s->flags & KAM_SEC_DATA) != 0) f = 0x0040;
      else if ((s->flags & KAM_SEC_READONLY) != 0) f = 0x8020;
      else if ((s->flags & KAM_SEC_LOAD) != 0) f = 0x0020;
      else if ((s->flags & KAM_SEC_ALLOC) != 0) f = 0x0080;
      else f = 0;
    }
  }
  if ((s->flags & KAM_SEC_NEVER_LOAD) != 0) f |= 0x0002;
  return f;
}

template <bool Is64>
bool compute_file_positions(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  xcoff_object_data* d = xcoff_data(abfd);
  const uint64_t debug_size = debug_names_size(abfd);
  if (debug_size != 0) {
    // Created before the numbering loop, so that the new section gets a number, a header slot and
    // a file position like the rest.
    asection* dbg = kam_find_section(abfd, ".debug");
    if (dbg == nullptr) dbg = kam_create_section_with_flags(abfd, ".debug", KAM_SEC_HAS_CONTENTS);
    if (dbg == nullptr) return false;
    dbg->size = debug_size;
    dbg->flags |= KAM_SEC_HAS_CONTENTS;
  }
  // A start address makes the file executable. This has to come before the next statement, because
  // aouthdr_reserved reads the flag.
  if (abfd->start_address != 0) abfd->file_flags |= KAM_FILE_EXEC;
  uint64_t pos = ops->filehdr_size + aouthdr_reserved(abfd);
  // The sections are numbered afresh: forget the table of them by number.
  if (d->section_by_index != nullptr) {
    probe_table_destroy(d->section_by_index);
    d->section_by_index = nullptr;
  }
  int32_t number = 1;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    pos += ops->scnhdr_size;
    coff_section_record* rec = section_record(s);
    // A section with an overflowing count reserves a second header; in the 32-bit form it holds
    // the ".ovrflo" entry.
    if (many(s->reloc_count) || many(rec->lineno_count)) pos += ops->scnhdr_size;
    // Numbers start at 1 and the test looks one ahead: with a max_sections of 100, number 98 is
    // accepted and 99 is refused.
    if (static_cast<uint64_t>(number) + 1 >= ops->max_sections) {
      _kam_report_error("%pB: too many sections (%d)", abfd, number + 1);
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
    s->target_index = number++;
  }
  const bool exec = (abfd->file_flags & KAM_FILE_EXEC) != 0;
  asection* previous = nullptr;
  bool padded = false;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & KAM_SEC_HAS_CONTENTS) == 0) continue;
    const uint64_t align = uint64_t{1} << s->alignment_power;
    const uint64_t unpadded = s->size;
    uint64_t end;
    // Executables align the start and the end of each section. Other objects start a section
    // wherever the last one ended and just round its size up, so 10 bytes at 4-byte alignment
    // become 12.
    if (exec) {
      pos = (pos + align - 1) & ~(align - 1);
      if ((s->flags & KAM_SEC_LOAD) != 0 && (strcmp(s->name, ".text") == 0 || strcmp(s->name, ".data") == 0) &&
          (previous == nullptr || strcmp(previous->name, ".tdata") != 0)) {
        // Makes the file offset of ".text" and ".data" equal to the address modulo 0x1000, always
        // moving forward. With pos 0x1234, an address ending in 0x300 gives 0x1300, while one
        // ending in 0x200 has been passed already and gives 0x2200. A section right after ".tdata"
        // is left out.
        const uint64_t want = s->vma & 0xfff;
        if ((pos & 0xfff) < want)
          pos = (pos & ~uint64_t{0xfff}) | want;
        else if ((pos & 0xfff) > want)
          pos = ((pos + 0x1000) & ~uint64_t{0xfff}) | want;
      }
      // Grows a loaded predecessor over the gap just made, so that it ends exactly where this
      // section starts.
      if (previous != nullptr && (previous->flags & KAM_SEC_LOAD) != 0) {
        const uint64_t prev_end = static_cast<uint64_t>(previous->filepos) + previous->size;
        if (pos > prev_end) previous->size += pos - prev_end;
      }
      s->filepos = static_cast<file_ptr>(pos);
      end = (pos + s->size + align - 1) & ~(align - 1);
      s->size = end - pos;
      pos = end;
    } else {
      s->filepos = static_cast<file_ptr>(pos);
      s->size = (s->size + align - 1) & ~(align - 1);
      pos += s->size;
    }
    // Overwritten on each pass, so after the loop it tells whether the last section with contents
    // was rounded up.
    padded = s->size != unpadded;
    previous = s;
  }
  // Nothing else need write the tail of the last section's padding. One zero byte at its end makes
  // the file reach that far even if no table follows.
  if (padded) {
    const kam_byte zero = 0;
    if (!write_at(abfd, pos - 1, &zero, 1)) return false;
  }
  // Rounds up to a multiple of 8, so 0x1001 becomes 0x1008. Near the top of the range, where
  // adding 7 would wrap to a small number, it sticks at the maximum.
  d->relocbase = pos > ~uint64_t{0} - 7 ? ~uint64_t{0} : (pos + 7) & ~uint64_t{7};
  abfd->output_begun = 1;
  return true;
}

template <bool Is64>
bool emit_section_relocs(kam* abfd, uint64_t first_undef) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  xcoff_object_data* d = xcoff_data(abfd);
  kam_byte buf[16];
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if (s->reloc_count == 0) continue;
    if (kam_set_position(abfd, section_record(s)->rel_filepos, SEEK_SET) != 0) return false;
    for (uint32_t i = 0; i < s->reloc_count; ++i) {
      arelent* r = kam_section_rare_of(s).orelocation[i];
      internal_reloc ir{};
      asymbol* sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
      // A symbol owned by another file has no index of its own in this table. It is matched by
      // name against the output symbols from first_undef on, and the first match wins; with no
      // match the original symbol is kept.
      if (sym != nullptr && sym->owner != nullptr && sym->owner != abfd && sym->name != nullptr) {
        for (uint64_t k = first_undef; k < abfd->out_symbol_count; ++k)
          if (strcmp(abfd->out_symbols[k]->name, sym->name) == 0) {
            sym = abfd->out_symbols[k];
            break;
          }
      }
      // Addresses in the file are absolute, so the section's base is added to the offset held in
      // memory.
      ir.r_vaddr = s->vma + r->address;
      if (sym == nullptr) {
        ir.r_symndx = 0;
      } else if (sym == kam_section_symbol_if_made(kam_abs_section())) {
        ir.r_symndx = 0xffffffff;
      } else {
        const uint64_t index = sym->udata.i;
        if (index > d->raw_syment_count) {
          _kam_report_error("%pB: reloc against a non-existent symbol index: %ld", abfd,
                            static_cast<long>(index));
          kam_set_error(KAM_E_BAD_VALUE);
          return false;
        }
        ir.r_symndx = index;
      }
      if (r->howto != nullptr) {
        ir.r_type = static_cast<uint16_t>(r->howto->number);
        // The low bits hold the field width less one, and the top bit marks a signed field. An
        // unsigned 32-bit field gives 0x1F, a signed 26-bit one 0x99. Without a howto, type and
        // size stay 0.
        ir.r_size = static_cast<uint8_t>((r->howto->bit_size - 1) |
                                         (r->howto->overflow_rule == complain_as_signed ? 0x80 : 0));
      }
      const unsigned n = ops->write_reloc(abfd, &ir, buf);
      if (kam_write_bytes(buf, n, abfd) != n) return false;
    }
  }
  return true;
}

template <bool Is64>
bool write_object_contents(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  const xcoff_format_ops* xops = xcoff_ops_of(abfd);
  xcoff_object_data* d = xcoff_data(abfd);
  // Set in advance, so that a failed seek or write that sets no error of its own is reported as a
  // system error. Success resets it at the end.
  kam_set_error(KAM_E_SYSCALL);
  const uint64_t line_total = coff_count_line_entries(abfd);
  if (!abfd->output_begun && !compute_file_positions<Is64>(abfd)) return false;

  // After an XCOFF final link the tables are in place already: their
  // positions and the symbol count stand as the link left them.
  const bool linked = d->link_info != nullptr && abfd->out_symbol_count == 0;
  uint64_t reloc_total = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) reloc_total += s->reloc_count;
  uint64_t rel_pos = d->relocbase;
  // The tables follow one another: relocations, line numbers, symbols. If relocbase is 0x1000, ten
  // 10-byte relocations put the lines at 0x1064, and five 6-byte line entries put the symbols at
  // 0x1082.
  uint64_t line_pos = d->relocbase + ops->reloc_size * reloc_total;
  const uint64_t line_start = line_pos;
  for (asection* s = abfd->sections; !linked && s != nullptr; s = s->next) {
    coff_section_record* rec = section_record(s);
    if (s->reloc_count != 0) {
      rec->rel_filepos = static_cast<file_ptr>(rel_pos);
      rel_pos += uint64_t{ops->reloc_size} * s->reloc_count;
    } else {
      rec->rel_filepos = 0;
    }
    if (rec->lineno_count != 0) {
      rec->line_filepos = static_cast<file_ptr>(line_pos);
      // coff_emit_symbol_table advances this copy as it hands out positions; line_filepos stays at
      // the start for the actual writing.
      rec->line_write_pos = rec->line_filepos;
      line_pos += uint64_t{ops->lineno_size} * rec->lineno_count;
    } else {
      rec->line_filepos = 0;
    }
  }
  if (!linked) d->symtab_offset = line_start + uint64_t{ops->lineno_size} * line_total;

  const bool exec = (abfd->file_flags & KAM_FILE_EXEC) != 0;
  const uint64_t aout_size = Is64 ? ((exec || d->full_aouthdr) ? ops->aouthdr_size : 0)
                                  : ((exec || d->full_aouthdr) ? ops->aouthdr_size : 28);
  // Skips the file header and auxiliary header, which are filled in at the end. The section
  // headers start here.
  if (kam_set_position(abfd, static_cast<file_ptr>(ops->filehdr_size + aouthdr_reserved(abfd)),
                       SEEK_SET) != 0)
    return false;
  asection *text = nullptr, *data = nullptr, *bss = nullptr, *tdata = nullptr, *tbss = nullptr,
           *loader = nullptr;
  bool has_relocs = false, has_lines = false;
  kam_byte buf[128];
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    coff_section_record* rec = section_record(s);
    coff_section_header h{};
    memcpy(h.name, s->name, strnlen(s->name, 8));  // unterminated when 8 long
    h.paddr = kam_section_lma(s);
    h.vaddr = s->vma;
    h.size = s->size;
    // A section that is empty, or has neither contents nor the load flag, gets file pointer 0.
    if (s->size != 0 && (s->flags & (KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS)) != 0)
      h.scnptr = static_cast<uint64_t>(s->filepos);
    h.relptr = static_cast<uint64_t>(rec->rel_filepos);
    h.lnnoptr = static_cast<uint64_t>(rec->line_filepos);
    h.nreloc = s->reloc_count;
    h.nlnno = rec->lineno_count;
    // One overflowing count turns both fields into markers. With 70000 relocations and 12 lines
    // both read 0xFFFF, and the ".ovrflo" header carries 70000 and 12.
    if (!Is64 && (many(h.nreloc) || many(h.nlnno))) h.nreloc = h.nlnno = 0xFFFF;
    h.flags = section_type_flags(s);
    if (strcmp(s->name, ".text") == 0) text = s;
    else if (strcmp(s->name, ".data") == 0) data = s;
    else if (strcmp(s->name, ".bss") == 0) bss = s;
    else if (strcmp(s->name, ".tdata") == 0) tdata = s;
    else if (strcmp(s->name, ".tbss") == 0) tbss = s;
    else if (strcmp(s->name, ".loader") == 0) loader = s;
    has_relocs |= s->reloc_count != 0;
    has_lines |= rec->lineno_count != 0;
    const unsigned n = ops->write_scnhdr(abfd, &h, buf);
    if (kam_write_bytes(buf, n, abfd) != n) return false;
  }
  uint32_t overflow_headers = 0;
  if (!Is64) {
    // Overflow headers come after all the ordinary ones. The address fields hold the true counts,
    // and both count fields hold the number of the section they extend.
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      coff_section_record* rec = section_record(s);
      if (!many(s->reloc_count) && !many(rec->lineno_count)) continue;
      ++overflow_headers;
      coff_section_header h{};
      memcpy(h.name, ".ovrflo", 7);
      h.paddr = s->reloc_count;
      h.vaddr = rec->lineno_count;
      h.relptr = static_cast<uint64_t>(rec->rel_filepos);
      h.lnnoptr = static_cast<uint64_t>(rec->line_filepos);
      h.nreloc = h.nlnno = static_cast<uint64_t>(s->target_index);
      h.flags = 0x8000;
      const unsigned n = ops->write_scnhdr(abfd, &h, buf);
      if (kam_write_bytes(buf, n, abfd) != n) return false;
    }
  }

  coff_file_header fh{};
  uint16_t flags = 0;
  if (!has_relocs) flags |= 0x0001;
  if (!has_lines) flags |= 0x0004;
  if (exec) flags |= 0x0002;
  flags |= abfd->target->header_endian == KAM_ENDIAN_BIG ? 0x0200 : 0x0100;
  if ((abfd->file_flags & KAM_FILE_DYNAMIC) != 0) flags |= 0x2000;
  if (loader != nullptr) flags |= 0x1000;
  const uint32_t arch = abfd->cpu != nullptr ? abfd->cpu->arch : 0;
  fh.magic = (arch == kam_arch_powerpc || arch == kam_arch_rs6000) ? xops->magic : 0;

  coff_aux_header ah{};
  ah.magic = (abfd->file_flags & KAM_FILE_D_PAGED) != 0 ? 0x010B : 0x0107;
  ah.version = 2;

  // The order is fixed. Numbering gives entries their offsets, resolving turns pointers into those
  // offsets, and writing the symbols sets the indexes that line numbers and relocations then use.
  if (abfd->out_symbol_count != 0) {
    uint64_t first_undef = 0;
    if (!coff_order_and_number_symbols(abfd, &first_undef)) return false;
    coff_resolve_entry_pointers(abfd);
    if (!coff_emit_symbol_table(abfd)) return false;
    if (!coff_emit_line_numbers(abfd)) return false;
    if (!emit_section_relocs<Is64>(abfd, first_undef)) return false;
  } else if (!linked) {
    d->raw_syment_count = 0;
  }
  // The overflow headers count among the file's section headers.
  fh.section_count = abfd->section_count + overflow_headers;
  fh.symbol_count = d->raw_syment_count;
  if (fh.symbol_count != 0) {
    flags &= static_cast<uint16_t>(~0x0001);
    fh.symtab_offset = d->symtab_offset;
  } else {
    flags |= 0x0008;
  }
  fh.flags = flags;
  fh.aouthdr_size = static_cast<uint16_t>(aout_size);

  if (text != nullptr) {
    ah.text_size = text->size;
    ah.text_start = text->size != 0 ? text->vma : 0;
  }
  if (data != nullptr) {
    // The size is recorded even when it is 0, but the start address is then left at 0.
    ah.data_size = data->size;
    ah.data_start = data->size != 0 ? data->vma : 0;
  }
  if (bss != nullptr) {
    ah.bss_size = bss->size;
    if (bss->size != 0 && bss->vma < ah.data_start) ah.data_start = bss->vma;
  }
  ah.entry = abfd->start_address;
  if (d->full_aouthdr) {
    // With no entry section recorded, the entry address is written as all ones, whatever
    // start_address holds.
    if (d->snentry == 0) ah.entry = ~uint64_t{0};
    // Real section numbers start at 1, so 0 stands for a section the file does not have.
    auto num = [](asection* s) { return static_cast<uint16_t>(s != nullptr ? s->target_index : 0); };
    ah.sn_text = num(text);
    ah.sn_data = num(data);
    ah.text_align = static_cast<uint16_t>(text != nullptr ? text->alignment_power : 0);
    ah.data_align = static_cast<uint16_t>(data != nullptr ? data->alignment_power : 0);
    ah.sn_entry = static_cast<uint16_t>(d->snentry);
    ah.sn_toc = static_cast<uint16_t>(d->sntoc);
    ah.toc = d->toc;
    ah.sn_loader = num(loader);
    ah.sn_bss = num(bss);
    ah.sn_tdata = num(tdata);
    ah.sn_tbss = num(tbss);
    ah.module_type = d->modtype;
    ah.max_stack = d->maxstack;
    ah.max_data = d->maxdata;
    ah.cpu = d->cputype;
    // 0xFFFF means no CPU type was set, so one is derived from the architecture: rs6000 gives 4,
    // and otherwise machine 32 gives 3, machine 620 gives 2 and the rest 1.
    if (d->cputype == 0xFFFF) {
      const uint64_t mach = abfd->cpu != nullptr ? abfd->cpu->mach : 0;
      ah.cpu = arch == kam_arch_rs6000 ? 4 : mach == 32 ? 3 : mach == 620 ? 2 : 1;
    }
  }

  if (kam_set_position(abfd, 0, SEEK_SET) != 0) return false;
  unsigned n = ops->write_filehdr(abfd, &fh, buf);
  if (kam_write_bytes(buf, n, abfd) != n) return false;
  if (aout_size != 0) {
    n = ops->write_aouthdr(abfd, &ah, buf);
    // The encoder may produce more than is wanted: a 32-bit file without the full header writes
    // just the first 28 bytes. Fewer bytes than the reserved space is an error.
    if (n < aout_size) return false;
    if (kam_write_bytes(buf, aout_size, abfd) != aout_size) return false;
  }
  kam_set_error(KAM_E_OK);
  return true;
}

template <bool Is64>
bool put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                          kam_size_type count) {
  if (!abfd->output_begun && !compute_file_positions<Is64>(abfd)) return false;
  // File position 0 belongs to the file header, so here it means the section was given no place in
  // the file. Such writes succeed without doing anything.
  if (sec->filepos == 0 || count == 0) return true;
  return write_at(abfd, static_cast<uint64_t>(sec->filepos + offset), data, count);
}

}  // namespace

bool coff_compute_section_file_positions(kam* abfd) { return compute_file_positions<false>(abfd); }
bool coff64_compute_section_file_positions(kam* abfd) { return compute_file_positions<true>(abfd); }
bool coff_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                               kam_size_type count) {
  return put_section_contents<false>(abfd, sec, data, offset, count);
}
bool coff64_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                 kam_size_type count) {
  return put_section_contents<true>(abfd, sec, data, offset, count);
}
bool coff_write_object_contents(kam* abfd) { return write_object_contents<false>(abfd); }
bool coff64_write_object_contents(kam* abfd) { return write_object_contents<true>(abfd); }
bool coff_emit_section_relocs(kam* abfd, uint64_t first_undef) {
  return emit_section_relocs<false>(abfd, first_undef);
}
bool coff64_emit_section_relocs(kam* abfd, uint64_t first_undef) {
  return emit_section_relocs<true>(abfd, first_undef);
}

// Keeps the caller's array by pointer, so it must stay alive until emit_section_relocs has read
// it. A count of 0 does not clear a KAM_SEC_RELOC flag set earlier.
void coff_assign_section_relocs(kam*, asection* sec, arelent** relocs, unsigned count) {
  kam_section_rare* rare = kam_section_rare_for(sec);
  // (A block of a few words: this slot has no way to fail.)
  if (rare == nullptr) KAM_ABORT();
  rare->orelocation = relocs;
  sec->reloc_count = count;
  if (count != 0) sec->flags |= KAM_SEC_RELOC;
}

// Predicts the size of the 32-bit headers before the layout exists, and renumbers the output
// sections from 1 as a side effect. Three sections without the full auxiliary header take 20 + 28
// + 3 * 40 = 168 bytes, and each section that needs an overflow header adds 40. Returns -1 if
// memory runs out.
int xcoff_headers_size(kam* abfd, kam_link_info* info) {
  xcoff_object_data* d = xcoff_data(abfd);
  int64_t size = 20 + (d->full_aouthdr ? 72 : 28);
  uint32_t count = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) s->target_index = static_cast<int32_t>(++count);
  size += int64_t{40} * count;
  if (info != nullptr && info->strip != kam_strip_all && count != 0) {
    auto* relocs = static_cast<uint64_t*>(calloc(count, sizeof(uint64_t)));
    auto* lines = static_cast<uint64_t*>(calloc(count, sizeof(uint64_t)));
    if (relocs == nullptr || lines == nullptr) {
      free(relocs);
      free(lines);
      return -1;
    }
    // The output sections' own counts are not used here; the totals are summed over the input
    // sections mapped to each. target_index - 1 is the slot in both arrays, hence the range check
    // before it is used.
    for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
      for (asection* s = in->sections; s != nullptr; s = s->next) {
        asection* os = s->output_section;
        if (os == nullptr || os->owner != abfd || os->target_index <= 0 ||
            static_cast<uint32_t>(os->target_index) > count)
          continue;
        relocs[os->target_index - 1] += s->reloc_count;
        // Only COFF inputs keep a coff_section_record in format_data, so line counts are read from
        // those alone.
        if (coff_flavoured(in) && s->format_data != nullptr)
          lines[os->target_index - 1] += section_record(s)->lineno_count;
      }
    }
    for (uint32_t i = 0; i < count; ++i)
      if (relocs[i] > kOverflowCount || (lines[i] >= 0xFFFF && info->strip != kam_strip_debugger))
        size += 40;
    free(relocs);
    free(lines);
  }
  return static_cast<int>(size);
}

// Plain arithmetic on the section count, with no overflow headers and no renumbering. Three
// sections with the full auxiliary header take 24 + 120 + 216 = 360 bytes.
int xcoff64_headers_size(kam* abfd, kam_link_info*) {
  xcoff_object_data* d = xcoff_data(abfd);
  uint64_t count = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) ++count;
  return static_cast<int>(24 + (d->full_aouthdr ? 120 : 0) + 72 * count);
}
