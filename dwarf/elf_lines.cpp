// The source-line operations of ELF target vectors.

#include "dwarf/elf_lines.h"

#include <cstdlib>

#include "dwarf/dwarf2.h"
#include "objfile/archive.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/handle.h"
#include "objfile/stabs.h"
#include "objfile/symbol.h"

namespace {

// The function symbol enclosing OFFSET in SEC, and the file symbol that
// precedes it in the table.
bool enclosing_function(asymbol** symbols, asection* sec, kam_vma offset, const char** file,
                        const char** function) {
  // Takes the symbol with the highest value at or below offset, in one pass over a null-terminated
  // table that need not be sorted. With functions at 0x10 and 0x40, offset 0x3c picks the first
  // and 0x40 the second. Sizes are not consulted, so an offset in a gap after a function still
  // gets that function.
  const asymbol* best = nullptr;
  const char* best_file = nullptr;
  // The last file symbol passed. It is saved in best_file when a new best is found, because later
  // file symbols overwrite it.
  const char* current_file = nullptr;
  for (asymbol** p = symbols; *p; ++p) {
    const asymbol* s = *p;
    if (s->flags & KAM_SYM_FILE) {
      current_file = s->name;
      continue;
    }
    if (s->section != sec || (s->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_OBJECT))) continue;
    if (s->value > offset) continue;
    // The comparison is strict, so of two symbols at the same value the earlier in the table
    // stays.
    if (!best || s->value > best->value) {
      best = s;
      best_file = current_file;
    }
  }
  if (!best) return false;
  *function = best->name;
  // Without a preceding file symbol *file is left alone, so a name the stabs reader already found
  // survives.
  if (file && best_file) *file = best_file;
  return true;
}

}  // namespace

bool _kam_elf_nearest_line(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                           const char** file, const char** function, unsigned* line,
                           unsigned* discriminator) {
  return _kam_elf_nearest_line_alt(abfd, nullptr, symbols, sec, offset, file, function, line,
                                   discriminator);
}

bool _kam_elf_nearest_line_alt(kam* abfd, const char* alt_filename, asymbol** symbols,
                               asection* sec, kam_vma offset, const char** file,
                               const char** function, unsigned* line, unsigned* discriminator) {
  // Cleared up front so that an early failure still leaves defined values in whatever outputs the
  // caller asked for.
  if (file) *file = nullptr;
  if (function) *function = nullptr;
  if (line) *line = 0;
  if (discriminator) *discriminator = 0;
  // A null record rules out the DWARF and stabs readers, which keep their state in it; the symbol
  // table can still answer.
  elf_object_record* rec = kam_is_elf(abfd) ? elf_object_of(abfd) : nullptr;
  // The debug-information readers first: DWARF 2-5, then DWARF 1 (whose
  // answer may lack the function, which the symbol table then supplies).
  if (rec != nullptr && file != nullptr && line != nullptr) {
    if (_kam_dwarf2_locate_line_alt(abfd, alt_filename, symbols, nullptr, sec, offset, file,
                                    function, line, discriminator, dwarf_section_names,
                                    &rec->dwarf2_find_line_info) != 0)
      return true;
    if (_kam_dwarf1_locate_line(abfd, symbols, sec, offset, file, function, line)) {
      // Only the gaps are filled: the file is passed on just when DWARF 1 gave none, so its own
      // answer is not replaced.
      if (function != nullptr && *function == nullptr)
        _kam_elf_enclosing_function(abfd, symbols, sec, offset, *file == nullptr ? file : nullptr,
                                    function);
      return true;
    }
  }
  // Then the stabs.
  const char* file_out = nullptr;
  const char* function_out = nullptr;
  unsigned line_out = 0;
  // The remaining lookups write to locals, since the caller may pass null for any output; this
  // copies out the ones that are wanted.
  auto answer = [&](bool ok) {
    if (file) *file = file_out;
    if (function) *function = function_out;
    if (line) *line = line_out;
    return ok;
  };
  if (rec != nullptr && abfd->kind == kam_kind_object) {
    bool found = false;
    // A false return is a failure of the reader and ends the lookup. Finding nothing is reported
    // through found instead, and lets the symbol table try.
    if (!_kam_stabs_locate_line(abfd, symbols, sec, offset, &found, &file_out, &function_out,
                                &line_out, &rec->line_info))
      return answer(false);
    // A bare file name is not enough of an answer; without a function or a line the search goes
    // on.
    if (found && (function_out != nullptr || line_out != 0)) return answer(true);
  }
  // Else the symbol table's enclosing function, without a line.
  line_out = 0;
  if (!symbols) return answer(false);
  function_out = nullptr;
  if (!enclosing_function(symbols, sec, offset, &file_out, &function_out)) return answer(false);
  return answer(true);
}

bool _kam_elf_line_of_symbol(kam* abfd, asymbol** symbols, asymbol* sym, const char** file,
                             unsigned* line) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) return false;
  // The symbol takes the place of an address, so the section is null and the offset 0.
  return _kam_dwarf2_locate_line(abfd, symbols, sym, nullptr, 0, file, nullptr, line, nullptr,
                                 dwarf_section_names, &rec->dwarf2_find_line_info) != 0;
}

bool _kam_elf_inliner_info(kam* abfd, const char** file, const char** function, unsigned* line) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) return false;
  return _kam_dwarf2_inline_caller(abfd, file, function, line, &rec->dwarf2_find_line_info);
}

namespace {

// Gives back the line-lookup caches of an ELF file (DWARF, stabs).
void release_line_info(kam* abfd) {
  // The record is used unchecked, so callers must test has_object_record first.
  elf_object_record* rec = elf_object_of(abfd);
  _kam_dwarf2_release_stash(abfd, &rec->dwarf2_find_line_info);
  _kam_stabs_release_index(abfd, &rec->line_info);
  _kam_dwarf1_release(abfd, &rec->dwarf1_find_line_info);
  rec->elf_find_function_cache = nullptr;
  free(rec->symbuf);
  // Cleared so that a second release frees nothing twice.
  rec->symbuf = nullptr;
}

bool has_object_record(kam* abfd) {
  return (abfd->kind == kam_kind_object || abfd->kind == kam_kind_core) && kam_is_elf(abfd) &&
         elf_object_of(abfd) != nullptr;
}

}  // namespace

bool _kam_elf_release_cached_info(kam* abfd) {
  // The generic release below runs for files without an ELF record too.
  if (has_object_record(abfd)) {
    _kam_elf_release_output(abfd);
    release_line_info(abfd);
  }
  return _kam_generic_drop_caches(abfd);
}

bool _kam_elf_release_file(kam* abfd) {
  // Lines looked up while an output was written (for messages) are cached
  // in the records that go when it becomes a memory image to read.
  if (has_object_record(abfd)) release_line_info(abfd);
  return _kam_generic_release_file(abfd);
}
