// The source-line lookup of COFF objects (stabs, then DWARF, then the COFF
// line numbers), debugging symbols, symbol summaries and printing, the
// release of an object's cached data, and the core-file slots of the AIX 5
// vector.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/stabs.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "support/probe_table.h"

// ---------------------------------------------------------------------------
// The lookups of the other debugging formats.

bool coff_stabs_line_lookup(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                            bool* found, const char** file, const char** function,
                            unsigned* line, void** stabs_state) {
  // A handle that is not COFF has nowhere to keep stabs state. True with found unset means no
  // error, so the caller goes on to the next format.
  if (stabs_state == nullptr) {
    *found = false;
    return true;
  }
  return _kam_stabs_locate_line(abfd, symbols, sec, offset, found, file, function, line,
                                stabs_state);
}

bool coff_dwarf_line_lookup(kam*, asymbol**, asection*, kam_vma, const char**, const char**,
                            unsigned*) {
  // The DWARF reader (`_kam_dwarf2_locate_line` with `dwarf_section_names`
  // and the object's DWARF stash) answers here; until it is wired in, no
  // DWARF place is found and no stash is made.
  return false;
}

namespace {

// Compares the pointer, not the text: the reader's error name is recognised by identity, so a real
// symbol spelled the same is still printed as it is.
const char* printable_name(const char* name) {
  return name == kam_symbol_error_name ? "<corrupt>" : name;
}

// Numbers of zero or below stand for undefined, absolute and debugging symbols, which lie in no
// section, so they are ruled out before the lookup.
bool in_section(kam* abfd, const combined_entry_type& e, asection* sec) {
  const internal_syment& s = e.u.syment;
  return s.scnum > 0 && coff_section_by_index(abfd, s.scnum) == sec;
}

// The file marks of SEC: for each file symbol of the chain that starts at
// the first one, the address of the first symbol after it that lies in SEC
// (none when another file symbol comes first), in address order; equal
// addresses keep the chain's order.  Built once per section, so that each
// lookup is a binary search.
bool build_file_marks(kam* abfd, asection* sec, coff_section_record* rec) {
  xcoff_object_data* d = xcoff_data(abfd);
  combined_entry_type* table = d->raw_syments;
  const uint64_t count = d->raw_syment_count;
  // Set before any exit, so that a table without file symbols, or a failed allocation, does not
  // cause another walk at each lookup.
  rec->file_marks_built = true;
  // Every walk over the table steps by one plus the auxiliary count, since auxiliary entries are
  // not symbols and their bytes must not be read as such.
  uint64_t i = 0;
  while (i < count && table[i].u.syment.sclass != C_FILE) i += 1 + table[i].u.syment.numaux;
  if (i >= count) return true;
  rec->first_file = table[i].u.syment.n.p.name;
  std::vector<coff_file_mark> marks;
  for (;;) {
    const internal_syment& f = table[i].u.syment;
    uint64_t j = i + 1 + f.numaux;
    while (j < count && table[j].u.syment.sclass != C_FILE && !in_section(abfd, table[j], sec))
      j += 1 + table[j].u.syment.numaux;
    // Ends the whole walk, not just this file's turn: files further along the chain get no mark
    // once one file has no symbol in the section.
    if (j >= count || table[j].u.syment.sclass == C_FILE) break;
    const internal_syment& p = table[j].u.syment;
    // Symbol values are offsets within the section here; adding the section's address makes the
    // marks comparable with the target that file_from_symbols computes.
    marks.push_back({p.value + coff_section_by_index(abfd, p.scnum)->vma, f.n.p.name});
    // A file symbol's value is the table index of the next file symbol. It comes from the input,
    // so it must lie inside the table, name a file symbol and point strictly forward; without the
    // last test a chain that loops back would never end.
    const uint64_t next = f.value;
    if (next >= count || next <= i || !(table[next].flags & COFF_ENTRY_SYMBOL) ||
        table[next].u.syment.sclass != C_FILE)
      break;
    i = next;
  }
  // The sort must be stable: file_from_symbols takes the last of several equal marks, and that has
  // to be the later file of the chain.
  std::stable_sort(marks.begin(), marks.end(),
                   [](const coff_file_mark& a, const coff_file_mark& b) {
                     return a.address < b.address;
                   });
  if (marks.empty()) return true;
  // The vector dies with this call, so the marks are copied into the object's memory, where the
  // section record can keep pointing at them.
  auto* out = static_cast<coff_file_mark*>(kam_obj_alloc(abfd, marks.size() * sizeof marks[0]));
  if (out == nullptr) return false;
  memcpy(out, marks.data(), marks.size() * sizeof marks[0]);
  rec->file_marks = out;
  rec->file_mark_count = static_cast<uint32_t>(marks.size());
  return true;
}

// The file name for SEC+OFFSET: the file whose first symbol in the section
// lies nearest at or below the address (the later file of the chain on a
// tie), else the first file of the table.
const char* file_from_symbols(kam* abfd, asection* sec, coff_section_record* rec,
                              kam_vma offset) {
  if (!rec->file_marks_built && !build_file_marks(abfd, sec, rec)) return nullptr;
  const kam_vma target = sec->vma + offset;
  const coff_file_mark* begin = rec->file_marks;
  const coff_file_mark* end = begin + rec->file_mark_count;
  // Finds the first mark above the target, so the one before it is the nearest at or below. With
  // marks at 0x100 for a.c and 0x180 for b.c, 0x17f gives a.c and 0x180 gives b.c. An empty list
  // ends at the first file's name.
  const coff_file_mark* at = std::upper_bound(
      begin, end, target, [](kam_vma t, const coff_file_mark& m) { return t < m.address; });
  if (at == begin) return rec->first_file;
  return (at - 1)->name;
}

}  // namespace

// Asks the stabs reader, then the DWARF one, and only then uses the COFF symbols and line entries.
// On the COFF path true does not promise a full answer: file, function or line may still be null
// or zero. False means that the stabs lookup failed or that no COFF symbol table is loaded.
bool coff_nearest_line_lookup(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                              const char** file, const char** function, unsigned* line,
                              unsigned* discriminator) {
  if (discriminator != nullptr) *discriminator = 0;
  xcoff_object_data* d = coff_flavoured(abfd) ? xcoff_data(abfd) : nullptr;

  bool found = false;
  if (!coff_stabs_line_lookup(abfd, symbols, sec, offset, &found, file, function, line,
                              d != nullptr ? &d->stabs_state : nullptr))
    return false;
  if (found) return true;
  if (coff_dwarf_line_lookup(abfd, symbols, sec, offset, file, function, line)) return true;

  *file = nullptr;
  *function = nullptr;
  *line = 0;
  if (d == nullptr || d->raw_syments == nullptr) return false;

  coff_section_record* rec = coff_section_data(sec);
  // Without a record, or for a section of another file, there is nothing to search; the caller
  // gets true with all three results empty.
  if (rec == nullptr || sec->owner != abfd) return true;
  if (const char* name = file_from_symbols(abfd, sec, rec, offset)) *file = name;

  // The file name can still be known from the symbols, so it is returned alone.
  if (rec->lineno == nullptr || rec->lineno_count == 0) {
    *function = nullptr;
    *line = 0;
    return true;
  }

  const coff_line_record* lines = rec->lineno;
  const uint64_t count = rec->lineno_count;
  uint64_t i = 0;
  uint32_t line_base = 0;
  bool saw_function = false;
  kam_vma function_value = 0;
  // Lookups often come in rising order, so the scan resumes where the last one stopped. That holds
  // only for an offset not below the last one; a smaller offset starts again from the first entry.
  if (rec->index > 0 && rec->offset <= offset && rec->index < count) {
    i = rec->index;
    *function = rec->function;
    line_base = rec->line_base;
    saw_function = rec->function_seen;
    function_value = rec->function_value;
  }
  for (; i < count; ++i) {
    const coff_line_record& l = lines[i];
    // A line number of zero marks the start of a function and its entry holds a symbol; other
    // entries hold an offset in the section. The scan stops at the first entry above the wanted
    // offset, so it relies on entries in rising order.
    if (l.line_number == 0) {
      const coff_symbol* cs = l.u.sym;
      if (cs->symbol.value > offset) break;
      *function = cs->symbol.name;
      function_value = cs->symbol.value;
      saw_function = true;
      const combined_entry_type* p = cs->native;
      if (p != nullptr) {
        const combined_entry_type* end = d->raw_syments + d->raw_syment_count;
        // Steps over the function's symbol and its auxiliary entries to the symbol that follows,
        // passing one debugging symbol if it stands between. The auxiliary entry found there gives
        // the source line at which the function begins.
        p += 1 + p->u.syment.numaux;
        if (p < end && p->u.syment.scnum == N_DEBUG) p += 1 + p->u.syment.numaux;
        if (p < end && p->u.syment.numaux > 0) {
          line_base = p[1].u.auxent.line.lnno;
          *line = line_base;
        }
      }
    } else {
      if (l.u.offset > offset) break;
      *line = l.line_number + line_base - 1;
    }
  }
  // Past the last entry nothing marks where the last function ends, so it is trusted for 0x100
  // bytes only. For a function at 0x200, offset 0x300 still gets its name and 0x301 does not; the
  // file name stays.
  if (i == count && saw_function && offset > function_value + 0x100) {
    *function = nullptr;
    *line = 0;
  }
  rec->offset = offset;
  // Steps back to the last entry applied, because the line itself is not saved: the next scan
  // replays that entry to set it again. A stop at entry 5 stores 4. A stored 0 means a start from
  // the beginning.
  rec->index = i > 0 ? i - 1 : 0;
  rec->function = *function;
  rec->line_base = line_base;
  rec->function_seen = saw_function;
  rec->function_value = function_value;
  return true;
}

bool coff_inliner_lookup(kam*, const char**, const char**, unsigned*) {
  // Inlined calls are known only to the DWARF reader.
  return false;
}

// Frees what lives outside the object's memory, then lets the generic code drop the rest. This
// order matters, since the pointers to free are held in the private data.
bool coff_drop_cached_info(kam* abfd) {
  if (coff_flavoured(abfd) &&
      (abfd->kind == kam_kind_object || abfd->kind == kam_kind_core) &&
      abfd->private_data != nullptr) {
    xcoff_object_data* d = xcoff_data(abfd);
    if (d->section_by_index) probe_table_destroy(d->section_by_index);
    if (d->section_by_target_index) probe_table_destroy(d->section_by_target_index);
    // Cleared so that a later drop or release does not destroy the tables twice.
    d->section_by_index = nullptr;
    d->section_by_target_index = nullptr;
    _kam_stabs_release_index(abfd, &d->stabs_state);
    // keep_syms holds the raw symbols back here; coff_release_file unmaps them regardless.
    if (!d->keep_syms && d->external_syms != nullptr) {
      _kam_munmap_temporary(d->external_syms_base, d->external_syms_map_length);
      d->external_syms = nullptr;
      d->external_syms_base = nullptr;
      d->external_syms_map_length = 0;
    }
    // The object memory goes below, and with it the symbols that name
    // strings of the table: the table goes too.
    free(d->strings);
    d->strings = nullptr;
    d->strings_size = 0;
  }
  return _kam_generic_drop_caches(abfd);
}

// Releases the lookup tables, the mapped symbols and the strings, without the generic drop. Other
// kinds of file, such as archives, return early because their private data is not read as an
// object's.
bool coff_release_file(kam* abfd) {
  if (!coff_flavoured(abfd) || abfd->private_data == nullptr ||
      !(abfd->kind == kam_kind_object || abfd->kind == kam_kind_core))
    return true;
  xcoff_object_data* d = xcoff_data(abfd);
  if (d->section_by_index) probe_table_destroy(d->section_by_index);
  if (d->section_by_target_index) probe_table_destroy(d->section_by_target_index);
  d->section_by_index = nullptr;
  d->section_by_target_index = nullptr;
  if (d->external_syms != nullptr)
    _kam_munmap_temporary(d->external_syms_base, d->external_syms_map_length);
  d->external_syms = nullptr;
  d->external_syms_base = nullptr;
  d->external_syms_map_length = 0;
  free(d->strings);
  d->strings = nullptr;
  d->strings_size = 0;
  return true;
}

asymbol* coff_new_debugging_symbol(kam* abfd, void*, unsigned long) {
  auto* cs = static_cast<coff_symbol*>(kam_obj_alloc_zeroed(abfd, sizeof(coff_symbol)));
  if (cs == nullptr) return nullptr;
  // One entry for the symbol and nine zeroed ones behind it as room for auxiliary entries. They
  // lie outside the object's raw table, so the full form of coff_show_symbol prints such a symbol
  // as corrupt info when a table is loaded.
  auto* native = static_cast<combined_entry_type*>(
      kam_obj_alloc_zeroed(abfd, 10 * sizeof(combined_entry_type)));
  if (native == nullptr) return nullptr;
  native->flags = COFF_ENTRY_SYMBOL;
  cs->native = native;
  cs->symbol.section = kam_abs_section();
  cs->symbol.flags = KAM_SYM_DEBUGGING;
  cs->symbol.owner = abfd;
  return &cs->symbol;
}

void coff_symbol_details(kam* abfd, asymbol* sym, kam_symbol_summary* out) {
  kam_fill_symbol_summary(sym, out);
  coff_symbol* cs = coff_symbol_of(sym);
  // With this flag the raw value holds a pointer into the symbol table, which means nothing to a
  // reader. The subtraction turns it back into an index: a pointer to the thirteenth entry gives
  // 12.
  if (cs != nullptr && cs->native != nullptr && (cs->native->flags & COFF_ENTRY_SYMBOL) &&
      (cs->native->flags & COFF_ENTRY_VALUE_PTR)) {
    xcoff_object_data* d = xcoff_data(abfd);
    auto* target = reinterpret_cast<combined_entry_type*>(
        static_cast<uintptr_t>(cs->native->u.syment.value));
    out->value = static_cast<kam_vma>(target - d->raw_syments);
  }
}

void coff_show_symbol(kam* abfd, void* stream_arg, asymbol* sym, int how) {
  FILE* stream = static_cast<FILE*>(stream_arg);
  coff_symbol* cs = coff_symbol_of(sym);
  const char* name = printable_name(sym->name);
  switch (how) {
    case 0:
      fprintf(stream, "%s", name);
      return;
    case 1:
      fprintf(stream, "coff %s %s", cs != nullptr && cs->native != nullptr ? "n" : "g",
              cs != nullptr && cs->lineno != nullptr ? "l" : " ");
      return;
    default:
      break;
  }
  // Symbols with no raw COFF entry get the generic value and flags instead.
  if (cs == nullptr || cs->native == nullptr) {
    kam_print_value_and_flags(abfd, stream, sym);
    fprintf(stream, " %-5s %s %s %s", sym->section != nullptr ? sym->section->name : "",
            cs != nullptr && cs->native != nullptr ? "n" : "g",
            cs != nullptr && cs->lineno != nullptr ? "l" : " ", name);
    return;
  }
  xcoff_object_data* d = xcoff_data(abfd);
  combined_entry_type* table = d->raw_syments;
  combined_entry_type* e = cs->native;
  // The index and all links below are distances from the start of the table, so an entry outside
  // it cannot be described.
  if (table == nullptr || e < table || e >= table + d->raw_syment_count) {
    fprintf(stream, "<corrupt info> %s", name);
    return;
  }
  const internal_syment& s = e->u.syment;
  if (!(e->flags & COFF_ENTRY_SYMBOL)) _kam_assert_warning(__FILE__, __LINE__);
  fprintf(stream, "[%3ld]", static_cast<long>(e - table));
  fprintf(stream, "(sec %2d)(fl 0x%02x)(ty %4x)(scl %3d) (nx %d) 0x", s.scnum, e->flags, s.type,
          s.sclass, s.numaux);
  kam_vma value = s.value;
  if (e->flags & COFF_ENTRY_VALUE_PTR)
    value = static_cast<kam_vma>(
        reinterpret_cast<combined_entry_type*>(static_cast<uintptr_t>(s.value)) - table);
  kam_write_vma_hex(abfd, stream, value);
  fprintf(stream, " %s", name);
  const coff_format_ops* ops = coff_ops_of(abfd);
  // The auxiliary count comes from the symbol, so the end of the table is tested as well.
  for (int j = 0; j < s.numaux && e + 1 + j < table + d->raw_syment_count; ++j) {
    combined_entry_type* aux = e + 1 + j;
    if (aux->flags & COFF_ENTRY_SYMBOL) _kam_assert_warning(__FILE__, __LINE__);
    fprintf(stream, "\n");
    const coff_aux_entry& a = aux->u.auxent;
    // A link is either a pointer into the table or still a plain index, and the entry's flag says
    // which; both print as an index.
    long tagndx = (aux->flags & COFF_ENTRY_TAG_PTR) ? static_cast<long>(a.fcn.tagndx.p - table)
                                                    : static_cast<long>(a.fcn.tagndx.index);
    // The format's own printer goes first; true means that it has dealt with the entry.
    if (ops->print_aux(abfd, stream, table, e, aux, j)) continue;
    long endndx = (aux->flags & COFF_ENTRY_END_PTR) ? static_cast<long>(a.fcn.endndx.p - table)
                                                    : static_cast<long>(a.fcn.endndx.index);
    switch (s.sclass) {
      case C_FILE:
        fprintf(stream, "File ");
        // The first entry's name is the symbol's; later entries hold theirs.
        if (a.file.ftype != 0)
          fprintf(stream, "ftype %d fname \"%s\"", a.file.ftype,
                  j == 0 ? name : (a.file.n.p.name != nullptr ? a.file.n.p.name : ""));
        break;
      case C_DWARF:
        fprintf(stream, "AUX scnlen %#lx nreloc %ld", static_cast<unsigned long>(a.dwarf.length),
                static_cast<long>(a.dwarf.nreloc));
        break;
      case C_STAT:
        // A static symbol of type 0 stands for a section, so its entry holds the section's length
        // and counts. Other static symbols go on to the function test and, failing that, to the
        // default form.
        if (s.type == 0) {
          fprintf(stream, "AUX scnlen 0x%lx nreloc %d nlnno %d",
                  static_cast<unsigned long>(a.scn.scnlen), a.scn.nreloc, a.scn.nlinno);
          if (a.scn.checksum != 0 || a.scn.assoc != 0 || a.scn.comdat != 0)
            fprintf(stream, " checksum 0x%x assoc %d comdat %d", a.scn.checksum, a.scn.assoc,
                    a.scn.comdat);
          break;
        }
        [[fallthrough]];
      case C_EXT:
      case C_WEAKEXT:
        if ((s.type & COFF_DT_MASK) == COFF_DT_FCN) {
          fprintf(stream, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", tagndx,
                  static_cast<unsigned long>(a.fcn.fsize), static_cast<long>(a.fcn.lnnoptr),
                  endndx);
          break;
        }
        [[fallthrough]];
      default:
        // The size is the half-word beside the line number.
        fprintf(stream, "AUX lnno %d size 0x%x tagndx %ld", a.line.lnno,
                static_cast<unsigned>(a.fcn.fsize >> 16), tagndx);
        if (aux->flags & COFF_ENTRY_END_PTR) fprintf(stream, " endndx %ld", endndx);
        break;
    }
  }
  if (cs->lineno != nullptr) {
    const coff_line_record* l = cs->lineno;
    fprintf(stream, "\n%s :", printable_name(l->u.sym->symbol.name));
    // The first entry names the function and has line number zero, so it is stepped over; the next
    // zero ends the list. The list must therefore have such an entry after its last line.
    for (++l; l->line_number != 0; ++l) {
      fprintf(stream, "\n%4d : ", l->line_number);
      kam_write_vma_hex(abfd, stream, l->u.offset + sym->section->vma);
    }
  }
}

// ---------------------------------------------------------------------------
// Core files of the AIX 5 vector.

kam_probe_cleanup xcoff64_aix5_no_core(kam*) {
  // Reports that the file is not of this format, so no core file is recognised through this slot.
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return nullptr;
}

bool xcoff64_aix5_core_matches(kam* core, kam* exec) {
  char* command = core->target->core_crash_command(core);
  // An unknown command cannot contradict the executable, so it counts as a match.
  if (command == nullptr) return true;
  // Only the last path components are compared: /usr/bin/ls matches bin/ls. A name without a slash
  // is used whole.
  const char* a = strrchr(command, '/');
  const char* b = strrchr(exec->filename, '/');
  return strcmp(a ? a + 1 : command, b ? b + 1 : exec->filename) == 0;
}

char* xcoff64_aix5_core_command(kam*) { return nullptr; }
int xcoff64_aix5_core_signal(kam*) { return 0; }
