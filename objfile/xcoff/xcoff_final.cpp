// The XCOFF final link: lays out relocations, line numbers and the symbol
// table, writes every input's csects with their symbols and relocations,
// then the global symbols and the code and data the linker made itself
// (global-linkage code, TOC entries, descriptors, stub displacements), the
// relocation tables, the linker's own sections and the string table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/linkorder.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

// Turns a sized link into output bytes in one forward run. Counts of relocations and line numbers
// come first and fix where each table lies; the same counters then restart at zero and serve as
// write cursors. Inputs are written whole, each when its first csect is met, and give symbols
// their output indexes as they go. Relocations against a symbol without an index are parked in
// side tables, the symbol is forced out by the later walk over the globals, and the indexes are
// filled in just before each table is sorted and written.
struct xcoff_toc_fixup {
  xcoff_toc_fixup* next;
  // The entry whose TOC csect symbol the relocation waits for; its toc_symbol_index is read once
  // the inputs are done.
  xcoff_link_hash_entry* entry;
  internal_reloc* reloc;
};

struct xcoff_output_section_relocs {
  // The count measured before writing. The section's own reloc_count restarts at zero and may not
  // pass this limit.
  uint64_t capacity;
  uint64_t line_capacity;
  internal_reloc* relocs;
  // Runs parallel to relocs: a non-null entry means that the relocation in the same slot still
  // needs the output index of that symbol.
  xcoff_link_hash_entry** reloc_entries;
  xcoff_toc_fixup* toc_fixups;
};

struct xcoff_final_link_info {
  kam_link_info* info;
  kam* output;
  kam_strtab_hash* strtab;
  // Indexed by an output section's target_index, which starts at 1, so slot 0 stays unused.
  std::vector<xcoff_output_section_relocs> section_info;
  // Output index of the latest C_FILE symbol, or -1 before the first. Its value field is to name
  // the next file symbol, so it is kept with last_file and rewritten when that one turns up.
  int64_t last_file_index;
  internal_syment last_file;
  int64_t toc_anchor_index;
  kam_byte* loader_symbols;
  // A cursor that moves past each loader relocation written, whereas loader_symbols stays put and
  // is indexed. Both are null when the loader section has no contents.
  kam_byte* loader_relocs;
  file_ptr line_filepos;
  std::vector<internal_syment> internal_syms;
  // Maps an input symbol index to its output index; -1 stands for a dropped symbol or an auxiliary
  // slot. Like internal_syms, it only grows and is refilled for each input, so entries past the
  // current symbol count are stale.
  std::vector<int64_t> sym_indices;
  std::vector<kam_byte> outsyms;
  std::vector<kam_byte> contents;
};

namespace {

xcoff_link_hash_entry* xentry(kam_link_hash_entry* h) {
  return reinterpret_cast<xcoff_link_hash_entry*>(h);
}

bool is_defined(const xcoff_link_hash_entry* h) {
  return h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined;
}
bool is_undefined(const xcoff_link_hash_entry* h) {
  return h->root.type == link_sym_undefined || h->root.type == link_sym_weak_undefined;
}

kam_vma out_addr(const asection* s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

// Writing nothing succeeds without a seek, so callers need not test for empty tables.
bool write_at(kam* abfd, uint64_t pos, const void* buf, uint64_t n) {
  if (n == 0) return true;
  if (kam_set_position(abfd, static_cast<file_ptr>(pos), SEEK_SET) != 0) return false;
  return kam_write_bytes(buf, n, abfd) == n;
}

xcoff_link_table* table_of(xcoff_final_link_info* fl) { return xcoff_link_table_of(fl->info); }

// The count doubles as the next free output index, auxiliary slots included, and so gives the file
// position for the next symbol.
uint64_t& out_symbol_count(xcoff_final_link_info* fl) {
  return xcoff_data(fl->output)->raw_syment_count;
}

// Gives the section number for a symbol: 0 for no section, N_ABS for an absolute one, otherwise
// the number of the output section. A section without an output section is taken as an output
// section itself.
int32_t out_number(const asection* s) {
  if (s == nullptr) return 0;
  if (kam_is_abs_section(s)) return N_ABS;
  const asection* o = s->output_section != nullptr ? s->output_section : s;
  if (kam_is_abs_section(o)) return N_ABS;
  return o->target_index;
}

bool word64(kam* output, bool* is64) {
  const uint32_t magic = xcoff_ops_of(output)->magic;
  if (magic == XCOFF32_MAGIC) {
    *is64 = false;
    return true;
  }
  if (magic == XCOFF64_MAGIC || magic == XCOFF64_AIX5_MAGIC) {
    *is64 = true;
    return true;
  }
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Appends an output relocation to OSEC's table.
internal_reloc* append_reloc(xcoff_final_link_info* fl, asection* osec) {
  // Takes the next slot of a table that was sized up front, so the pointer stays good while more
  // are added. The slot is cleared and counted at once; the caller must fill it in. A section
  // number outside the table or a full table is an error.
  if (osec == nullptr || osec->target_index <= 0 ||
      static_cast<uint64_t>(osec->target_index) >= fl->section_info.size()) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  xcoff_output_section_relocs& r = fl->section_info[osec->target_index];
  if (osec->reloc_count >= r.capacity) {
    KAM_ASSERT(false);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  internal_reloc* rel = &r.relocs[osec->reloc_count];
  *rel = internal_reloc{};
  osec->reloc_count++;
  return rel;
}

bool put_loader_symbol(xcoff_final_link_info* fl, xcoff_link_hash_entry* h,
                       xcoff_loader_symbol* ls) {
  // Loader symbol numbers 0 to 2 stand for .text, .data and .bss and have no record, so number 3
  // goes into slot 0. With a 24-byte record, number 5 would land at byte 48.
  KAM_ASSERT(h->loader_index >= 3);
  if (h->loader_index < 3 || fl->loader_symbols == nullptr) return true;
  // Only the symbols the loader header counts have a place.
  const uint64_t slot = static_cast<uint64_t>(h->loader_index - 3);
  if (slot >= xcoff_link_table_of(fl->info)->loader_header.symbol_count) {
    KAM_ASSERT(false);
    return true;
  }
  const xcoff_format_ops* ops = xcoff_ops_of(fl->output);
  ops->write_loader_symbol(fl->output, ls,
                           fl->loader_symbols + (h->loader_index - 3) * ops->loader_symbol_size);
  // Clearing the pointer marks the loader symbol as written, so the walk over the globals does not
  // write it again.
  h->loader_symbol = nullptr;
  return true;
}

// The import-file number of a loader symbol: -1 becomes 0, 0 the number
// of the shared object it comes from when it is imported.
uint32_t import_file_of(kam* output, xcoff_loader_symbol* ls, bool imported, kam* from) {
  if (ls->ifile == 0xffffffffu) return 0;
  if (ls->ifile != 0) return ls->ifile;
  if (!imported || from == nullptr) return 0;
  KAM_ASSERT(from->target == output->target);
  if (from->target != output->target || xcoff_data(from) == nullptr) return 0;
  return xcoff_data(from)->import_file_id;
}

// A symbol that only a shared object defines is an import. One that both a shared object and this
// link define is an export. The explicit import and export flags have the same effect on their
// own.
uint8_t loader_type_flags(const xcoff_link_hash_entry* h) {
  uint8_t t = 0;
  if (((h->flags & xlh_defined_shared) && !(h->flags & xlh_defined)) || (h->flags & xlh_imported))
    t |= loader_sym_import;
  if (((h->flags & xlh_defined_shared) && (h->flags & xlh_defined)) || (h->flags & xlh_exported))
    t |= loader_sym_export;
  if (h->flags & xlh_entry) t |= loader_sym_entry;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loader relocations.

bool xcoff_create_ldrel(kam* output, xcoff_final_link_info* fl, asection* osec, kam* referrer,
                        const internal_reloc* rel, asection* sec, xcoff_link_hash_entry* h) {
  // SEC wins over H: a defined target is named by its output section, using 0, 1 and 2 for .text,
  // .data and .bss and -1 and -2 for the thread-local .tdata and .tbss. Otherwise H must have a
  // loader symbol number. A target with neither, or in a section of another name, is an error.
  xcoff_loader_reloc lr{};
  lr.address = rel->r_vaddr;
  if (sec != nullptr) {
    const asection* o = sec->output_section != nullptr ? sec->output_section : sec;
    const char* name = o->name;
    if (strcmp(name, ".text") == 0)
      lr.symbol_index = 0;
    else if (strcmp(name, ".data") == 0)
      lr.symbol_index = 1;
    else if (strcmp(name, ".bss") == 0)
      lr.symbol_index = 2;
    else if (strcmp(name, ".tdata") == 0)
      lr.symbol_index = -1;
    else if (strcmp(name, ".tbss") == 0)
      lr.symbol_index = -2;
    else {
      _kam_report_error("%pB: loader reloc in unrecognized section `%s'", referrer, name);
      kam_set_error(KAM_E_UNREPRESENTABLE);
      return false;
    }
  } else if (h != nullptr) {
    if (h->loader_index < 0) {
      _kam_report_error("%pB: `%s' in loader reloc but not loader sym", referrer,
                        h->root.root.string);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    lr.symbol_index = static_cast<int32_t>(h->loader_index);
  } else {
    // A relocation without a symbol cannot be given to the loader.
    _kam_report_error("%pB: `%s' in loader reloc but not loader sym", referrer, "*ABS*");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The size byte goes above the type byte: size 31 with type 0 gives 0x1f00.
  lr.reloc_type = static_cast<uint16_t>(rel->r_size * 256 + rel->r_type);
  lr.section_number = static_cast<int16_t>(osec->target_index);
  xcoff_link_table* t = table_of(fl);
  // The system loader would have to write into .text to apply this relocation, which a read-only
  // text section rules out.
  if (t->text_read_only && strcmp(osec->name, ".text") == 0) {
    _kam_report_error("%pB: loader reloc in read-only section %pA", referrer, osec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // Without contents for the loader section the checks above still run, but nothing is stored.
  if (fl->loader_relocs == nullptr) return true;
  const xcoff_format_ops* ops = xcoff_ops_of(output);
  const asection* ld = t->loader_section;
  if (fl->loader_relocs + ops->loader_reloc_size > ld->contents + ld->size) {
    KAM_ASSERT(false);
    return true;
  }
  ops->write_loader_reloc(output, &lr, fl->loader_relocs);
  fl->loader_relocs += ops->loader_reloc_size;
  return true;
}

// Says whether INPUT supplies the definition that the link settled on. For an undefined symbol
// each input qualifies; callers avoid writing it twice by testing the loader symbol pointer and
// output_index. The symbol must have been resolved to one of these types, or the link aborts.
bool xcoff_final_definition_p(kam* input, xcoff_link_hash_entry* h, asection* csect) {
  switch (h->root.type) {
    case link_sym_defined:
    case link_sym_weak_defined:
      return csect != nullptr && !kam_is_abs_section(csect) && h->root.def_section == csect;
    case link_sym_common:
      return h->root.common != nullptr && h->root.common->section != nullptr &&
             h->root.common->section->owner == input;
    case link_sym_undefined:
    case link_sym_weak_undefined:
      return true;
    default:
      KAM_ABORT();
  }
}

namespace {

// Relocations of these types are made against the TOC csect that holds the address, not against
// the symbol itself, unless the symbol is data inside the TOC.
bool is_toc_relative(unsigned type) {
  return type == R_TOC || type == R_GL || type == R_TCL || type == R_TRL || type == R_TRLA;
}

// ---------------------------------------------------------------------------
// One input.

// The line-number table of an input section, read once while the
// functions of one enclosing section follow each other.
struct enclosing_lines {
  // The section whose table is in bytes. A function from another section replaces it.
  asection* section = nullptr;
  std::vector<kam_byte> bytes;
  // Where the copied functions' line numbers were and where they went.
  struct moved_range {
    uint64_t old_start, old_end, new_pos;
  };
  // File ranges that include symbols may point into; they are used after the second pass to move
  // those pointers.
  std::vector<moved_range> moved;
};

// Copies the line numbers of a function (COUNT entries, the first naming
// the function's output symbol OINDEX) into its csect's output section and
// points *LNNOPTR at them; a pointer outside the enclosing table, or an
// output section without room for them, drops them (pointer 0).
bool copy_function_lines(xcoff_final_link_info* fl, kam* in, asection* csect, uint32_t count,
                         int64_t oindex, uint64_t* lnnoptr, enclosing_lines* cache) {
  kam* output = fl->output;
  const coff_format_ops* iops = coff_ops_of(in);
  const coff_format_ops* oops = coff_ops_of(output);
  coff_section_record* crec = csect != nullptr ? coff_section_data(csect) : nullptr;
  auto* cs = crec != nullptr ? static_cast<xcoff_csect_record*>(crec->extension) : nullptr;
  asection* osec = csect != nullptr ? csect->output_section : nullptr;
  // These cases are not errors: the function keeps its symbol and merely loses its line numbers.
  if (count == 0 || cs == nullptr || cs->enclosing == nullptr || osec == nullptr ||
      osec->owner != output || osec->target_index <= 0 ||
      static_cast<uint64_t>(osec->target_index) >= fl->section_info.size()) {
    *lnnoptr = 0;
    return true;
  }
  asection* enc = cs->enclosing;
  coff_section_record* erec = coff_section_data(enc);
  const uint64_t linesz = iops->lineno_size;
  // The enclosing section's count, kept with the csect when it was read.
  const uint64_t total = cs->lineno_count;
  const uint64_t base = erec != nullptr ? static_cast<uint64_t>(erec->line_filepos) : 0;
  // A failed read leaves the table empty, so the range check below drops the pointer instead of
  // failing the link. The section is remembered either way, which saves a second try.
  if (cache->section != enc) {
    cache->section = enc;
    cache->bytes.assign(total * linesz, 0);
    if (total != 0 &&
        (kam_set_position(in, static_cast<file_ptr>(base), SEEK_SET) != 0 ||
         kam_read_bytes(cache->bytes.data(), cache->bytes.size(), in) != cache->bytes.size()))
      cache->bytes.clear();
  }
  const uint64_t have = cache->bytes.size() / linesz;
  // With a table at 1000, 6-byte entries and a pointer of 1012, the first entry is number 2. A
  // pointer below the table makes this value meaningless, which the check below catches before it
  // is used.
  const uint64_t first = (*lnnoptr - base) / linesz;
  xcoff_output_section_relocs& sr = fl->section_info[osec->target_index];
  coff_section_record* orec = coff_section_data(osec);
  // Comparing COUNT with what is left after FIRST avoids an overflowing sum, and the last test
  // keeps the output table within the room laid out for it.
  if (*lnnoptr < base || (*lnnoptr - base) % linesz != 0 || first >= have || count > have - first ||
      uint64_t{orec->lineno_count} + count > sr.line_capacity) {
    *lnnoptr = 0;
    return true;
  }
  const kam_vma delta = out_addr(csect) - csect->vma;
  std::vector<kam_byte> out(count * oops->lineno_size);
  for (uint64_t j = 0; j < count; j++) {
    coff_line_entry le{};
    iops->read_lineno(in, cache->bytes.data() + (first + j) * linesz, &le);
    // In COFF line tables the first entry of a function holds a symbol index instead of an
    // address, so it takes the new index and only the later entries move with the csect.
    if (j == 0)
      le.addr = static_cast<uint64_t>(oindex);
    else
      le.addr += delta;
    oops->write_lineno(output, &le, out.data() + j * oops->lineno_size);
  }
  // lineno_count is the write cursor here: with 10 entries already out, this function starts 10
  // entries into the section's table.
  const uint64_t pos =
      static_cast<uint64_t>(orec->line_filepos) + uint64_t{orec->lineno_count} * oops->lineno_size;
  if (!write_at(output, pos, out.data(), out.size())) return false;
  orec->lineno_count += count;
  cache->moved.push_back({*lnnoptr, *lnnoptr + count * linesz, pos});
  *lnnoptr = pos;
  return true;
}

// Works in three steps that depend on each other. The first pass over the symbols fixes output
// indexes, the second can then rewrite references to other symbols, forward ones too, and the
// csects come last because their relocations need the finished index map. A dynamic input has
// nothing to copy.
bool xcoff_link_one_input(xcoff_final_link_info* fl, kam* in) {
  kam* output = fl->output;
  kam_link_info* info = fl->info;
  xcoff_link_table* t = table_of(fl);
  if (in->file_flags & KAM_FILE_DYNAMIC) return true;
  const coff_format_ops* iops = coff_ops_of(in);
  const coff_format_ops* oops = coff_ops_of(output);
  const xcoff_format_ops* xops = xcoff_ops_of(output);
  xcoff_object_data* d = xcoff_data(in);
  const uint64_t first_index = out_symbol_count(fl);
  KAM_ASSERT(iops->lineno_size == oops->lineno_size);
  if (!coff_load_raw_symbols(in)) return false;
  const uint64_t nsyms = d->raw_syment_count;
  if (fl->internal_syms.size() < nsyms) fl->internal_syms.resize(nsyms);
  if (fl->sym_indices.size() < nsyms) fl->sym_indices.resize(nsyms);
  const uint64_t symesz = oops->syment_size;
  fl->outsyms.assign((nsyms + 1) * symesz, 0);

  // First pass: the symbols, their output indexes and loader symbols.
  uint64_t next_out = first_index;
  std::vector<uint8_t> kinds(nsyms, 0xff);
  for (uint64_t i = 0; i < nsyms;) {
    internal_syment& sym = fl->internal_syms[i];
    iops->read_syment(in, d->external_syms + i * iops->syment_size, &sym);
    const uint64_t naux = sym.numaux;
    const uint64_t next = i + 1 + naux;
    // Auxiliary entries must fit in the table: of 10 symbols, one at index 8 claiming 2 of them
    // would run to 11.
    if (next > nsyms) {
      _kam_report_error("%pB: symbol %lu runs past the symbol table", in,
                        static_cast<unsigned long>(i));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    uint8_t kind = 0xff, smclas = 0;
    const bool csect_sym = sym.sclass == C_EXT || sym.sclass == C_WEAKEXT || sym.sclass == C_HIDEXT;
    if (csect_sym) {
      KAM_ASSERT(naux > 0);
      if (naux > 0) {
        coff_aux_entry aux{};
        // The csect entry is the last auxiliary entry of such a symbol. The low three bits of
        // smtyp give the symbol type; the bits above them hold the alignment.
        iops->read_auxent(in, d->external_syms + (i + naux) * iops->syment_size, &aux, sym.type,
                          sym.sclass, static_cast<int>(naux - 1), static_cast<int>(naux));
        kind = aux.csect.smtyp & 7;
        smclas = aux.csect.smclas;
      }
    }
    kinds[i] = kind;
    xcoff_link_hash_entry* h = d->symbol_hashes != nullptr ? d->symbol_hashes[i] : nullptr;
    asection* csect = d->csects != nullptr ? d->csects[i] : nullptr;
    // The loader symbol is filled in from the input that owns the definition, since the type and
    // storage class are at hand here. Those left over are handled by write_global.
    if ((sym.sclass == C_EXT || sym.sclass == C_WEAKEXT) && h != nullptr &&
        h->loader_symbol != nullptr && xcoff_final_definition_p(in, h, csect)) {
      xcoff_loader_symbol* ls = h->loader_symbol;
      if (sym.scnum > 0 && csect != nullptr) {
        ls->scnum = static_cast<int16_t>(out_number(csect));
        // Moves the address by the csect's shift: value 0x120 in a csect at 0x100 that goes to
        // 0x10000400 becomes 0x10000420.
        ls->value = sym.value - csect->vma + out_addr(csect);
      } else {
        ls->scnum = static_cast<int16_t>(sym.scnum);
        ls->value = sym.value;
      }
      const uint8_t flags = loader_type_flags(h);
      ls->type = static_cast<uint8_t>((kind == 0xff ? 0 : kind) | flags |
                                      (sym.sclass == C_WEAKEXT ? loader_sym_weak : 0));
      ls->smclas = smclas;
      kam* from = is_defined(h)     ? h->root.def_section->owner
                  : is_undefined(h) ? h->root.undef_owner
                                    : nullptr;
      ls->ifile = import_file_of(output, ls, (flags & loader_sym_import) != 0, from);
      ls->parm = 0;
      if (!put_loader_symbol(fl, h, ls)) return false;
      if ((h->flags & xlh_entry) && is_defined(h))
        xcoff_data(output)->snentry = out_number(h->root.def_section);
    }
    // The value -2 drops the symbol and -1 leaves it without a name in .debug; another value is
    // the offset of its name there.
    const uint64_t dbg = d->debug_indices != nullptr ? d->debug_indices[i] : uint64_t(-1);
    bool keep = dbg != uint64_t(-2);
    if (d->debug_indices == nullptr) {
      // No preparation ran: every symbol but the TOC anchor and the
      // globals that another input defines is kept.
      if (sym.sclass == C_HIDEXT && smclas == XMC_TC0) keep = false;
      if ((sym.sclass == C_EXT || sym.sclass == C_WEAKEXT) && h != nullptr &&
          (h->output_index >= 0 || !xcoff_final_definition_p(in, h, csect)))
        keep = false;
      if (info->strip == kam_strip_all) keep = false;
    }
    if (!keep) {
      fl->sym_indices[i] = -1;
    } else {
      fl->sym_indices[i] = static_cast<int64_t>(next_out);
      // From now on relocations of this and later inputs can name the symbol directly, and the
      // walk over the globals does not write it again.
      if ((sym.sclass == C_EXT || sym.sclass == C_WEAKEXT)) {
        KAM_ASSERT(h != nullptr);
        if (h != nullptr) h->output_index = static_cast<int64_t>(next_out);
      } else if (sym.sclass == C_HIDEXT && smclas == XMC_TC && h != nullptr) {
        KAM_ASSERT(!(h->flags & xlh_set_toc) && h->toc_section != nullptr);
        // TOC-relative relocations will name this csect instead of the symbol whose address it
        // holds.
        h->toc_symbol_index = static_cast<int64_t>(next_out);
      }
      next_out += 1 + naux;
    }
    // Auxiliary slots map to -1, so a reference into the middle of a symbol counts as dropped.
    for (uint64_t k = i + 1; k < next; k++) fl->sym_indices[k] = -1;
    i = next;
  }

  // Second pass: the symbols that are written, rewritten for the output.
  enclosing_lines lines;
  // Include symbols written: output index and value in the input.
  std::vector<std::pair<int64_t, uint64_t>> includes;
  kam_byte* outp = fl->outsyms.data();
  char namebuf[16];
  for (uint64_t i = 0; i < nsyms;) {
    // Works on a copy, because relocate_section later gets the symbols as they were read.
    internal_syment sym = fl->internal_syms[i];
    const uint64_t naux = sym.numaux;
    const uint64_t next = i + 1 + naux;
    const int64_t oindex = fl->sym_indices[i];
    if (oindex < 0) {
      i = next;
      continue;
    }
    xcoff_link_hash_entry* h = d->symbol_hashes != nullptr ? d->symbol_hashes[i] : nullptr;
    asection* csect = d->csects != nullptr ? d->csects[i] : nullptr;
    const uint64_t dbg = d->debug_indices != nullptr ? d->debug_indices[i] : uint64_t(-1);
    // A 32-bit symbol may hold a name of up to eight bytes in place, and that is written
    // unchanged. Other names become an offset, either the one already known for .debug or a new
    // one in the output's string table.
    const bool inline_name = !xcoff_is64(in) && sym.n.l.zeroes != 0;
    if (!inline_name) {
      if (dbg != uint64_t(-1) && dbg != uint64_t(-2)) {
        memset(&sym.n, 0, sizeof sym.n);
        sym.n.l.offset = dbg;
      } else {
        const char* name = coff_syment_name(in, &sym, namebuf);
        if (name == nullptr) name = "<corrupt>";
        const uint64_t idx =
            _kam_strtab_append(fl->strtab, name, !info->traditional_format, !info->keep_memory);
        if (idx == uint64_t(-1)) return false;
        memset(&sym.n, 0, sizeof sym.n);
        // String offsets count from the start of the table, whose first 4 bytes are its length, so
        // the string at index 0 has offset 4.
        sym.n.l.offset = idx + 4;
      }
    }
    if (sym.sclass == C_FILE) {
      // File symbols form a chain in which each value is the index of the next. When the value
      // guessed for the previous one proves wrong it is rewritten, in the output if an earlier
      // input wrote it, otherwise in outsyms, which is not yet written.
      if (fl->last_file_index >= 0 && fl->last_file.value != static_cast<uint64_t>(oindex)) {
        fl->last_file.value = static_cast<uint64_t>(oindex);
        kam_byte buf[32];
        oops->write_syment(output, &fl->last_file, buf);
        if (static_cast<uint64_t>(fl->last_file_index) < first_index) {
          if (!write_at(output, xcoff_data(output)->symtab_offset + fl->last_file_index * symesz,
                        buf, symesz))
            return false;
        } else {
          memcpy(fl->outsyms.data() + (fl->last_file_index - first_index) * symesz, buf, symesz);
        }
      }
      fl->last_file = sym;
      fl->last_file_index = oindex;
    } else if (sym.sclass == C_BINCL || sym.sclass == C_EINCL) {
      // The old value, a file position in the input's line table, is kept for the correction after
      // this loop. Until then the symbol points to the start of the output's line numbers.
      includes.push_back({oindex, sym.value});
      sym.value = static_cast<uint64_t>(fl->line_filepos);
    } else if (sym.sclass == C_BSTAT) {
      // The value of C_BSTAT is the index of the csect symbol that holds the statics, so it goes
      // through the index map.
      if (sym.value < nsyms) {
        const int64_t o = fl->sym_indices[sym.value];
        sym.value = o < 0 ? 0 : static_cast<uint64_t>(o);
      }
    } else if (sym.sclass == C_EXT && h != nullptr && (h->flags & xlh_rtinit)) {
      sym.sclass = C_HIDEXT;
    }
    // The values of C_FILE, C_DECL and C_ESTAT symbols are not addresses in a csect, so they must
    // not shift with it.
    if (sym.sclass != C_FILE && sym.scnum > 0 && sym.sclass != C_DECL && sym.sclass != C_ESTAT &&
        csect != nullptr) {
      if (h != nullptr && is_defined(h) && kam_is_abs_section(h->root.def_section))
        sym.scnum = N_ABS;
      else
        sym.scnum = out_number(csect);
      sym.value += out_addr(csect) - csect->vma;
    }
    // The top four bits of the type hold the visibility, and the one from the hash entry replaces
    // the input's own.
    if (h != nullptr) sym.type = static_cast<uint16_t>((sym.type & ~0xF000) | h->visibility);
    if (sym.sclass == C_FILE && fl->last_file_index == oindex) fl->last_file = sym;
    outp = fl->outsyms.data() + (oindex - first_index) * symesz;
    oops->write_syment(output, &sym, outp);
    if (sym.sclass == C_FILE) fl->last_file = sym;
    for (uint64_t k = 0; k < naux; k++) {
      const uint64_t ai = i + 1 + k;
      coff_aux_entry aux{};
      iops->read_auxent(in, d->external_syms + ai * iops->syment_size, &aux, sym.type, sym.sclass,
                        static_cast<int>(k), static_cast<int>(naux));
      const bool csect_sym =
          sym.sclass == C_EXT || sym.sclass == C_WEAKEXT || sym.sclass == C_HIDEXT;
      if (csect_sym && k + 1 == naux) {
        // A label's length field is really the index of its csect's symbol, so it is mapped like
        // an index.
        if ((aux.csect.smtyp & 7) == XTY_LD) {
          const uint64_t c = aux.csect.scnlen.index;
          const int64_t o = c < nsyms ? fl->sym_indices[c] : -1;
          aux.csect.scnlen.index = o < 0 ? 0 : static_cast<uint64_t>(o);
        }
        aux.csect.parmhash = 0;
        aux.csect.snhash = 0;
      } else if (sym.sclass == C_FILE) {
        if (aux.file.n.l.zeroes == 0 && aux.file.n.l.offset != 0) {
          KAM_ASSERT(aux.file.n.l.offset >= 4);
          const char* strings = coff_load_string_table(in);
          // The name must start inside the string table and end there as well, hence the search
          // for its terminator.
          const char* name = strings != nullptr && aux.file.n.l.offset < d->strings_size &&
                                     memchr(strings + aux.file.n.l.offset, 0,
                                            d->strings_size - aux.file.n.l.offset) != nullptr
                                 ? strings + aux.file.n.l.offset
                                 : "<corrupt>";
          const uint64_t idx =
              _kam_strtab_append(fl->strtab, name, !info->traditional_format, !info->keep_memory);
          if (idx == uint64_t(-1)) return false;
          aux.file.n.l.offset = idx + 4;
        }
      } else if (!(sym.sclass == C_STAT && sym.type == 0) &&
                 ((sym.type & COFF_DT_MASK) == COFF_DT_FCN || sym.sclass == C_STRTAG ||
                  sym.sclass == C_UNTAG || sym.sclass == C_ENTAG || sym.sclass == C_BLOCK ||
                  sym.sclass == C_FCN)) {
        // The end index must lead to a symbol that is written. If 20 and 21 were dropped and 22
        // became 15, an end of 20 becomes 15; with nothing left after it, it is the first index
        // past this input.
        const uint64_t end = aux.fcn.endndx.index;
        if (end > 0 && end < nsyms) {
          uint64_t e = end;
          while (e < nsyms && fl->sym_indices[e] < 0) e++;
          aux.fcn.endndx.index = e < nsyms ? static_cast<uint64_t>(fl->sym_indices[e]) : next_out;
        }
        const uint64_t tag = aux.fcn.tagndx.index;
        if (tag > 0 && tag < nsyms) {
          const int64_t o = fl->sym_indices[tag];
          aux.fcn.tagndx.index = o < 0 ? 0 : static_cast<uint64_t>(o);
        }
        // Line numbers hang on the first auxiliary entry when the csect entry is not the sole one.
        // copy_function_lines writes them out at once and updates the pointer, before this entry
        // is stored.
        if (k == 0 && naux > 1 && (sym.type & COFF_DT_MASK) == COFF_DT_FCN &&
            aux.fcn.lnnoptr != 0 &&
            !copy_function_lines(fl, in, csect,
                                 d->lineno_counts != nullptr ? d->lineno_counts[i] : 0, oindex,
                                 &aux.fcn.lnnoptr, &lines))
          return false;
      }
      oops->write_auxent(output, &aux, sym.type, sym.sclass, static_cast<int>(k),
                         static_cast<int>(naux), outp + (k + 1) * symesz);
    }
    i = next;
  }
  // Include symbols whose line numbers moved with a function follow them.
  if (!includes.empty() && !lines.moved.empty()) {
    // Finds the range that starts at or before the value: a range from 100 to 160 that went to 500
    // turns 112 into 512. The end is exclusive, and a value outside the ranges leaves the symbol
    // as the second pass wrote it.
    auto& moved = lines.moved;
    std::sort(moved.begin(), moved.end(),
              [](const auto& a, const auto& b) { return a.old_start < b.old_start; });
    for (const auto& [index, value] : includes) {
      auto it = std::upper_bound(moved.begin(), moved.end(), value,
                                 [](uint64_t v, const auto& r) { return v < r.old_start; });
      if (it == moved.begin()) continue;
      --it;
      if (value >= it->old_end) continue;
      kam_byte* p = fl->outsyms.data() + (index - first_index) * symesz;
      internal_syment inc{};
      oops->read_syment(output, p, &inc);
      inc.value = it->new_pos + (value - it->old_start);
      oops->write_syment(output, &inc, p);
    }
  }
  if (fl->last_file_index >= static_cast<int64_t>(first_index)) {
    // Guesses that the next file symbol comes right after this input. If so, the next input need
    // not touch this one again.
    fl->last_file.value = next_out;
    oops->write_syment(output, &fl->last_file,
                       fl->outsyms.data() + (fl->last_file_index - first_index) * symesz);
  }
  if (!write_at(output, xcoff_data(output)->symtab_offset + first_index * symesz,
                fl->outsyms.data(), (next_out - first_index) * symesz))
    return false;
  out_symbol_count(fl) = next_out;

  // The csects: contents, relocated, and their relocations.
  const bool saved_keep = d->keep_syms;
  d->keep_syms = true;
  bool ok = true;
  for (asection* sec = in->sections; ok && sec != nullptr; sec = sec->next) {
    if (!kam_section_linker_mark(sec) || !(sec->flags & KAM_SEC_HAS_CONTENTS) ||
        (sec->flags & KAM_SEC_IN_MEMORY) || sec->size == 0 || sec->output_section == nullptr)
      continue;
    asection* osec = sec->output_section;
    // When set, rawsize is the size to read from the input, while size is what goes to the output;
    // the buffer must hold the larger one.
    const uint64_t readsize = sec->rawsize != 0 ? sec->rawsize : sec->size;
    fl->contents.resize(std::max<uint64_t>(readsize, sec->size));
    if (!kam_fetch_section_data(in, sec, fl->contents.data(), 0, readsize)) {
      ok = false;
      break;
    }
    if (sec->reloc_count != 0) {
      xcoff_output_section_relocs& sr = fl->section_info[osec->target_index];
      if (uint64_t{osec->reloc_count} + sec->reloc_count > sr.capacity) {
        KAM_ASSERT(false);
        kam_set_error(KAM_E_BAD_VALUE);
        ok = false;
        break;
      }
      // Relocations are read straight into the output table behind those already there. The
      // section's count moves on only after the loop, so it stays the base for the slot numbers
      // used inside.
      internal_reloc* rels = sr.relocs + osec->reloc_count;
      if (xcoff_read_internal_relocs(in, sec, false, nullptr, true, rels) == nullptr ||
          !xops->coff.relocate_section(output, info, in, sec, fl->contents.data(), rels,
                                       fl->internal_syms.data(), d->csects)) {
        ok = false;
        break;
      }
      const kam_vma delta = out_addr(sec) - sec->vma;
      const bool loader = t->loader_section != nullptr && !(sec->flags & KAM_SEC_DEBUGGING);
      for (uint32_t k = 0; ok && k < sec->reloc_count; k++) {
        internal_reloc* r = &rels[k];
        const bool nosym = static_cast<uint32_t>(r->r_symndx) == 0xffffffffu;
        xcoff_link_hash_entry* h = nullptr;
        if (!nosym && r->r_symndx < nsyms && d->symbol_hashes != nullptr)
          h = d->symbol_hashes[r->r_symndx];
        // Repeats the decision made when stubs were sized: defined, with a descriptor, not
        // absolute and out of reach.
        if (h != nullptr && (r->r_type == R_BR || r->r_type == R_RBR) && is_defined(h) &&
            h->descriptor != nullptr && !kam_is_abs_section(h->root.def_section)) {
          const kam_vma target = h->root.def_value + out_addr(h->root.def_section);
          const kam_vma site = r->r_vaddr + delta;
          // One unsigned comparison covers both directions: a distance of -0x2000000 gives 0 and
          // 0x1fffffc gives 0x3fffffc, both in reach, while -0x2000004 wraps to a huge value.
          if (target + 0x2000000 - site >= 0x4000000) {
            xcoff_stub_entry* stub = xcoff_find_stub(sec, h, info);
            if (stub == nullptr || stub->stub_csect == nullptr) {
              kam_set_error(KAM_E_BAD_VALUE);
              ok = false;
              break;
            }
            // From here on the relocation refers to the stub's csect, so the output index and
            // loader checks below work on that symbol.
            h = stub->stub_csect;
          }
        }
        // The address moves to the output only now, because the branch test above works out the
        // site from the input address.
        r->r_vaddr += delta;
        // The input index is kept, since r_symndx may be overwritten before the loader relocation
        // needs it.
        const uint64_t orig = r->r_symndx;
        if (!nosym && r->r_symndx >= nsyms) {
          kam_set_error(KAM_E_BAD_VALUE);
          ok = false;
          break;
        }
        if (info->strip != kam_strip_all && !nosym) {
          const uint64_t idx = r->r_symndx;
          if (h != nullptr) {
            // A TOC-relative reference names the TOC csect's symbol. If that csect has no output
            // index yet, a fixup is queued and resolved before the table is written. XMC_TD
            // symbols are data inside the TOC and are named directly.
            if (is_toc_relative(r->r_type) && h->storage_class != XMC_TD) {
              KAM_ASSERT(h->toc_section != nullptr && !(h->flags & xlh_set_toc));
              if (h->toc_symbol_index >= 0) {
                r->r_symndx = static_cast<uint64_t>(h->toc_symbol_index);
              } else {
                auto* fix = static_cast<xcoff_toc_fixup*>(
                    kam_obj_alloc_zeroed(output, sizeof(xcoff_toc_fixup)));
                if (fix == nullptr) {
                  ok = false;
                  break;
                }
                fix->entry = h;
                fix->reloc = r;
                fix->next = sr.toc_fixups;
                sr.toc_fixups = fix;
              }
            } else if (h->output_index >= 0) {
              r->r_symndx = static_cast<uint64_t>(h->output_index);
            } else {
              // The symbol has no index yet. The slot is noted, and -2 forces write_global to put
              // the symbol out even when kam_strip_some would drop it.
              sr.reloc_entries[osec->reloc_count + k] = h;
              h->output_index = -2;
              r->r_symndx = 0;
            }
          } else {
            const int64_t o = fl->sym_indices[idx];
            if (o >= 0) {
              r->r_symndx = static_cast<uint64_t>(o);
            } else {
              const internal_syment& s = fl->internal_syms[idx];
              r->r_symndx = 0;
              // An input's dropped TOC anchor is replaced by the single one written at the start,
              // so references to the old .tc0 csect move to it. Other dropped symbols are
              // reported, except those of class C_DWARF.
              if (s.sclass == C_HIDEXT && kinds[idx] == XTY_SD && s.numaux > 0 &&
                  fl->toc_anchor_index >= 0 && d->csects != nullptr && d->csects[idx] != nullptr &&
                  strcmp(d->csects[idx]->name, ".tc0") == 0) {
                r->r_symndx = static_cast<uint64_t>(fl->toc_anchor_index);
              } else if (s.sclass != C_DWARF && info->callbacks != nullptr &&
                         info->callbacks->on_orphan_reloc != nullptr) {
                const char* name = coff_syment_name(in, &s, namebuf);
                info->callbacks->on_orphan_reloc(info, name != nullptr ? name : "", in, sec,
                                                 r->r_vaddr);
              }
            }
          }
        }
        // The loader names a defined target by its section, so the csect is found here; for an
        // undefined one SSEC stays null and the symbol's loader number is used.
        if (loader && xcoff_needs_loader_reloc(r->r_type, h, osec)) {
          asection* ssec = nullptr;
          if (!nosym) {
            if (h == nullptr)
              ssec = d->csects != nullptr ? d->csects[orig] : nullptr;
            else if (is_defined(h))
              ssec = h->root.def_section;
            else if (h->root.type == link_sym_common && h->root.common != nullptr)
              ssec = h->root.common->section;
          }
          if (!xcoff_create_ldrel(output, fl, osec, in, r, ssec, h)) ok = false;
        }
      }
      if (!ok) break;
      osec->reloc_count += sec->reloc_count;
    }
    if (!write_at(output, static_cast<uint64_t>(osec->filepos) + sec->output_offset,
                  fl->contents.data(), sec->size))
      ok = false;
  }
  d->keep_syms = saved_keep;
  if (!info->keep_memory) coff_release_symbol_buffers(in);
  return ok;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The TOC anchor.

bool is_toc_section_name(const char* n) {
  return strcmp(n, ".tc") == 0 || strcmp(n, ".tc0") == 0 || strcmp(n, ".td") == 0;
}

}  // namespace

// Picks the TOC base. Displacements are signed 16-bit values, so the base must have the whole TOC
// within 0x8000 on either side. A TOC shorter than that starts at its lowest csect; a longer one
// is based on the lowest csect from which the end is in reach.
bool xcoff_choose_toc_anchor(kam* output, xcoff_final_link_info* fl) {
  xcoff_object_data* od = xcoff_data(output);
  kam_link_info* info = fl->info;
  bool any = false;
  kam_vma lo = 0, hi = 0;
  int32_t lo_number = 0;
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    for (asection* s = in->sections; s != nullptr; s = s->next) {
      if (!s->section_state.gc_kept || !is_toc_section_name(s->name) ||
          s->output_section == nullptr)
        continue;
      const kam_vma start = out_addr(s);
      const kam_vma end = start + s->size;
      if (!any || start < lo) {
        lo = start;
        lo_number = out_number(s);
      }
      if (!any || end > hi) hi = end;
      any = true;
    }
  }
  if (!any) {
    // All ones says that the output has no TOC; no anchor symbol is written then.
    od->toc = ~kam_vma{0};
    return true;
  }
  kam_vma base = lo;
  int32_t number = lo_number;
  if (hi - lo >= 0x8000) {
    bool found = false;
    for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
      for (asection* s = in->sections; s != nullptr; s = s->next) {
        if (!s->section_state.gc_kept || !is_toc_section_name(s->name) ||
            s->output_section == nullptr)
          continue;
        const kam_vma start = out_addr(s);
        // With a TOC from 0x20000000 to 0x2000c000, the base must lie at 0x20004000 or above. A
        // csect at 0x20004010 serves, being 0x4010 from the start. The check after the loops fails
        // the link if that distance passes 0x8000.
        if (start + 0x8000 >= hi && (!found || start < base)) {
          base = start;
          number = out_number(s);
          found = true;
        }
      }
    }
    if (!found || base - lo > 0x8000) {
      _kam_report_error("TOC overflow: %#lx > 0x10000; try -mminimal-toc when compiling",
                        static_cast<unsigned long>(hi - lo));
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
  }
  // The anchor is the first symbol of the output, written before the inputs, because their
  // relocations may refer to its index.
  fl->toc_anchor_index = static_cast<int64_t>(od->raw_syment_count);
  od->toc = base;
  od->sntoc = number;
  const coff_format_ops* ops = coff_ops_of(output);
  internal_syment sym{};
  if (!xcoff_ops_of(output)->store_symbol_name(info, fl->strtab, &sym, "TOC")) return false;
  sym.value = base;
  sym.scnum = number;
  sym.sclass = C_HIDEXT;
  sym.numaux = 1;
  coff_aux_entry aux{};
  aux.csect.smtyp = XTY_SD;
  aux.csect.smclas = XMC_TC0;
  kam_byte buf[64];
  ops->write_syment(output, &sym, buf);
  ops->write_auxent(output, &aux, 0, C_HIDEXT, 0, 1, buf + ops->syment_size);
  if (!write_at(output, od->symtab_offset + od->raw_syment_count * ops->syment_size, buf,
                2 * ops->syment_size))
    return false;
  od->raw_syment_count += 2;
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// Global symbols and linker-made code.

struct global_walk {
  xcoff_final_link_info* fl;
  bool failed;
};

// An entry read from an input has a csect of its own, which starts at the entry. One made by the
// linker shares a section with others, so its offset inside that section is added. The result
// wraps for an entry below the base.
kam_vma toc_offset_of(kam* output, xcoff_link_hash_entry* h) {
  kam_vma off = out_addr(h->toc_section) - xcoff_data(output)->toc;
  if (h->flags & xlh_set_toc) off += static_cast<kam_vma>(h->toc_offset);
  return off;
}

// Runs for each hash entry after the inputs are written and puts out what they left: the loader
// symbol, glue code, TOC entry or descriptor, and last the entry's own symbol. An output_index of
// 0 or more on arrival means that an input already wrote the symbol.
bool write_global(xcoff_link_hash_entry* h, xcoff_final_link_info* fl) {
  kam* output = fl->output;
  kam_link_info* info = fl->info;
  xcoff_link_table* t = table_of(fl);
  xcoff_object_data* od = xcoff_data(output);
  const xcoff_format_ops* xops = xcoff_ops_of(output);
  const coff_format_ops* ops = &xops->coff;
  const kam_format_vector* v = output->target;
  bool is64 = false;
  if (!word64(output, &is64)) return false;
  const unsigned word = is64 ? 8 : 4;
  const uint8_t size_byte = is64 ? 63 : 31;
  if (h->root.type == link_sym_warning) {
    h = xentry(h->root.link);
    if (h->root.type == link_sym_fresh) return true;
  }
  if (t->gc_done && !(h->flags & xlh_marked)) return true;

  // 3. A loader symbol no input wrote.
  if (h->loader_symbol != nullptr) {
    xcoff_loader_symbol* ls = h->loader_symbol;
    kam* from = nullptr;
    if (is_defined(h)) {
      ls->value = out_addr(h->root.def_section) + h->root.def_value;
      ls->scnum = static_cast<int16_t>(out_number(h->root.def_section));
      ls->type = XTY_SD;
      from = h->root.def_section->owner;
    } else if (is_undefined(h)) {
      ls->value = 0;
      ls->scnum = 0;
      ls->type = XTY_ER;
      from = h->root.undef_owner;
    } else {
      KAM_ABORT();
    }
    bool imported = false;
    // The rtinit symbol goes out as a plain csect definition without import or export bits, and
    // its loader symbol keeps the storage class it already has.
    if (h->flags & xlh_rtinit) {
      ls->type = XTY_SD;
    } else {
      ls->type |= loader_type_flags(h);
      imported = (ls->type & loader_sym_import) != 0;
    }
    if (imported) {
      // The order matters: a fixed address beats the system-call flags, and the test for both
      // flags must come before the tests for one. Failing these, a class already present is kept.
      if (is_defined(h) && h->root.def_value != 0)
        ls->smclas = XMC_XO;
      else if ((h->flags & xlh_syscall32) && (h->flags & xlh_syscall64))
        ls->smclas = XMC_SV3264;
      else if (h->flags & xlh_syscall32)
        ls->smclas = XMC_SV;
      else if (h->flags & xlh_syscall64)
        ls->smclas = XMC_SV64;
      else if (ls->smclas == 0)
        ls->smclas = h->storage_class;
    } else if (!(h->flags & xlh_rtinit)) {
      ls->smclas = h->storage_class;
    }
    ls->ifile = import_file_of(output, ls, imported, from);
    ls->parm = 0;
    if (!put_loader_symbol(fl, h, ls)) return false;
  }

  // 4. Global-linkage code.
  if (is_defined(h) && h->root.def_section == t->linkage_section &&
      t->linkage_section->contents != nullptr && h->descriptor != nullptr &&
      h->descriptor->toc_section != nullptr) {
    kam_byte* p = t->linkage_section->contents + h->root.def_value;
    if (h->root.def_value + xops->glink_size <= t->linkage_section->size) {
      const kam_vma off = toc_offset_of(output, h->descriptor);
      for (uint32_t k = 0; k < xops->glink_size / 4; k++) {
        uint32_t w = xops->glink_code[k];
        // The glue's first instruction carries the TOC displacement of the descriptor in its low
        // 16 bits: an offset of -0x10 goes in as 0xfff0. The rest of the template is copied as it
        // is.
        if (k == 0) w |= static_cast<uint32_t>(off & 0xffff);
        v->data_store32(w, p + 4 * k);
      }
    }
  }

  // 5. A TOC entry the linker made.
  std::vector<kam_byte> held;
  if (h->flags & xlh_set_toc) {
    asection* tc = h->toc_section;
    asection* osec = tc->output_section;
    internal_reloc* rel = append_reloc(fl, osec);
    if (rel == nullptr) return false;
    if (rel == nullptr) return false;
    rel->r_vaddr = out_addr(tc) + static_cast<kam_vma>(h->toc_offset);
    if (h->output_index >= 0) {
      rel->r_symndx = static_cast<uint64_t>(h->output_index);
    } else {
      h->output_index = -2;
      // The TOC csect's symbol and its auxiliary entry take two slots, so the entry's own symbol
      // comes two later: with 100 slots used, the csect is 100 and the symbol 102. This holds only
      // if step 7 writes both together, which is why HELD keeps the csect until then.
      rel->r_symndx = od->raw_syment_count + 2;
    }
    rel->r_type = R_POS;
    rel->r_size = size_byte;
    asection* ssec = nullptr;
    // When the loader resolves the entry by symbol number, the word stays as it is. Otherwise it
    // gets the address now, and SSEC lets the loader relocation go by section.
    if (!(h->flags & xlh_loader_reloc) || h->loader_index < 0) {
      kam_vma addr = 0;
      if (is_defined(h)) {
        addr = out_addr(h->root.def_section) + h->root.def_value;
        ssec = h->root.def_section;
      }
      if (tc->contents != nullptr && static_cast<uint64_t>(h->toc_offset) + word <= tc->size) {
        kam_byte* p = tc->contents + h->toc_offset;
        if (is64)
          v->data_store64(addr, p);
        else
          v->data_store32(addr, p);
      }
    }
    if (t->loader_section != nullptr &&
        !xcoff_create_ldrel(output, fl, osec, output, rel, ssec, ssec == nullptr ? h : nullptr))
      return false;
    if (info->strip != kam_strip_all) {
      internal_syment sym{};
      if (!xops->store_symbol_name(info, fl->strtab, &sym, h->root.root.string)) return false;
      sym.value = rel->r_vaddr;
      sym.scnum = osec->target_index;
      sym.sclass = C_HIDEXT;
      sym.numaux = 1;
      coff_aux_entry aux{};
      aux.csect.scnlen.index = word;
      aux.csect.smtyp = XTY_SD;
      aux.csect.smclas = XMC_TC;
      held.resize(2 * ops->syment_size);
      ops->write_syment(output, &sym, held.data());
      ops->write_auxent(output, &aux, 0, C_HIDEXT, 0, 1, held.data() + ops->syment_size);
      // The entry's symbol is already out, so nothing has to follow the csect and it can be
      // written right away.
      if (h->output_index >= 0) {
        if (!write_at(output, od->symtab_offset + od->raw_syment_count * ops->syment_size,
                      held.data(), held.size()))
          return false;
        od->raw_syment_count += 2;
        held.clear();
      }
    }
  }

  // 6. A descriptor the linker made.
  if ((h->flags & xlh_descriptor) && is_defined(h) &&
      h->root.def_section == t->descriptor_section && h->descriptor != nullptr) {
    // On a descriptor entry, the descriptor field points the other way, to the code entry.
    xcoff_link_hash_entry* code = h->descriptor;
    KAM_ASSERT(is_defined(code));
    asection* ds = t->descriptor_section;
    asection* osec = ds->output_section;
    const kam_vma at = out_addr(ds) + h->root.def_value;
    const kam_vma code_addr =
        is_defined(code) ? out_addr(code->root.def_section) + code->root.def_value : 0;
    internal_reloc* rel = append_reloc(fl, osec);
    if (rel == nullptr) return false;
    if (rel == nullptr) return false;
    rel->r_vaddr = at;
    rel->r_symndx =
        is_defined(code) ? static_cast<uint64_t>(out_number(code->root.def_section)) : 0;
    rel->r_size = size_byte;
    if (t->loader_section != nullptr &&
        !xcoff_create_ldrel(output, fl, osec, output, rel,
                            is_defined(code) ? code->root.def_section : nullptr, code))
      return false;
    // A function descriptor is three words: code address, TOC base and an environment word left at
    // zero. In 64-bit output they lie at 0, 8 and 16. The first two depend on where the module is
    // loaded, so each gets a relocation.
    if (ds->contents != nullptr && h->root.def_value + 3 * word <= ds->size) {
      kam_byte* p = ds->contents + h->root.def_value;
      if (is64) {
        v->data_store64(code_addr, p);
        v->data_store64(od->toc, p + 8);
        v->data_store64(0, p + 16);
      } else {
        v->data_store32(code_addr, p);
        v->data_store32(od->toc, p + 4);
        v->data_store32(0, p + 8);
      }
    }
    rel = append_reloc(fl, osec);
    if (rel == nullptr) return false;
    rel->r_vaddr = at + word;
    rel->r_symndx = static_cast<uint64_t>(od->sntoc);
    rel->r_size = size_byte;
    asection* tocsec = nullptr;
    for (asection* s = output->sections; s != nullptr; s = s->next)
      if (s->target_index == od->sntoc) tocsec = s;
    if (t->loader_section != nullptr && tocsec != nullptr &&
        !xcoff_create_ldrel(output, fl, osec, output, rel, tocsec, nullptr))
      return false;
  }

  // 7. The entry's own symbols.
  if (h->output_index >= 0) return true;
  if (info->strip == kam_strip_all) return true;
  // The value -2 means that some relocation needs this symbol, so neither the keep list nor the
  // reference test may drop it. Step 5 sets -2 whenever it leaves a csect in HELD, hence the
  // assertions that HELD is empty on the way out.
  if (h->output_index != -2) {
    if (info->strip == kam_strip_some &&
        (info->keep_hash == nullptr ||
         kam_hash_find(info->keep_hash, h->root.root.string, false, false) == nullptr)) {
      KAM_ASSERT(held.empty());
      return true;
    }
    if (!(h->flags & (xlh_referenced | xlh_defined))) {
      KAM_ASSERT(held.empty());
      return true;
    }
  }
  const uint64_t held_count = held.size() / ops->syment_size;
  // The symbol lands behind what HELD still carries, which is the index that step 5 promised to
  // its relocation.
  h->output_index = static_cast<int64_t>(od->raw_syment_count + held_count);
  internal_syment sym{};
  if (!xops->store_symbol_name(info, fl->strtab, &sym, h->root.root.string)) return false;
  coff_aux_entry aux{};
  bool hidext = false;
  if (is_undefined(h)) {
    sym.sclass = C_EXT;
    aux.csect.smtyp = XTY_ER;
  } else if (is_defined(h) && h->storage_class == XMC_XO) {
    // An import at a fixed address is written as an external reference that carries its value.
    KAM_ASSERT(kam_is_abs_section(h->root.def_section) && !h->root.rel_from_abs);
    sym.value = h->root.def_value;
    sym.sclass = C_EXT;
    aux.csect.smtyp = XTY_ER;
  } else if (is_defined(h)) {
    asection* s = h->root.def_section;
    sym.value = out_addr(s) + h->root.def_value;
    sym.scnum = out_number(s);
    sym.sclass = C_HIDEXT;
    aux.csect.smtyp = XTY_SD;
    hidext = true;
    // A stub csect's length is its section's size, which covers the stubs in it. Otherwise the
    // length is known only if the emulation recorded one; the newest record is met first.
    if (t->params != nullptr && t->params->stub_file != nullptr &&
        s->owner == t->params->stub_file) {
      aux.csect.scnlen.index = s->size;
    } else if (h->flags & xlh_has_size) {
      for (xcoff_size_record* r = t->size_list; r != nullptr; r = r->next)
        if (r->entry == h) {
          aux.csect.scnlen.index = r->size;
          break;
        }
    }
  } else if (h->root.type == link_sym_common && h->root.common != nullptr) {
    asection* s = h->root.common->section;
    sym.value = out_addr(s);
    sym.scnum = out_number(s);
    sym.sclass = C_EXT;
    aux.csect.smtyp = XTY_CM;
    aux.csect.scnlen.index = h->root.common_size;
  } else {
    KAM_ABORT();
  }
  sym.numaux = 1;
  aux.csect.smclas = h->storage_class;
  const size_t base = held.size();
  held.resize(base + 2 * ops->syment_size);
  ops->write_syment(output, &sym, held.data() + base);
  ops->write_auxent(output, &aux, 0, sym.sclass, 0, 1, held.data() + base + ops->syment_size);
  if (hidext) {
    // A definition takes two symbols, a hidden csect and an external label in it. If the csect is
    // at 100, the label's length field holds 100 and output_index moves to 102, so later
    // references name the label.
    const uint64_t csect_index = static_cast<uint64_t>(h->output_index);
    h->output_index += 2;
    sym.sclass = C_EXT;
    coff_aux_entry lab{};
    lab.csect.smtyp = XTY_LD;
    lab.csect.smclas = h->storage_class;
    lab.csect.scnlen.index = csect_index;
    held.resize(base + 4 * ops->syment_size);
    ops->write_syment(output, &sym, held.data() + base + 2 * ops->syment_size);
    ops->write_auxent(output, &lab, 0, C_EXT, 0, 1, held.data() + base + 3 * ops->syment_size);
  }
  if (!write_at(output, od->symtab_offset + od->raw_syment_count * ops->syment_size, held.data(),
                held.size()))
    return false;
  od->raw_syment_count += held.size() / ops->syment_size;
  return true;
}

bool global_visitor(kam_link_hash_entry* e, void* data) {
  auto* w = static_cast<global_walk*>(data);
  if (!write_global(xentry(e), w->fl)) {
    w->failed = true;
    return false;
  }
  return true;
}

}  // namespace

bool xcoff_write_global_symbol(xcoff_link_hash_entry* h, xcoff_final_link_info* fl) {
  return write_global(h, fl);
}

// Adds the one TOC relocation that each stub was counted for and stores the displacement in the
// copied template. It must run after the global walk, which settles the target's output_index.
bool xcoff_stub_relocs(xcoff_stub_entry* stub, xcoff_final_link_info* fl) {
  kam* output = fl->output;
  if (stub->stub_type != xcoff_stub_indirect && stub->stub_type != xcoff_stub_shared) {
    KAM_ASSERT(false);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  xcoff_link_hash_entry* cs = stub->stub_csect;
  if (cs == nullptr || !is_defined(cs) || cs->root.def_section->output_section == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  asection* sec = cs->root.def_section;
  asection* osec = sec->output_section;
  xcoff_link_hash_entry* target = stub->target;
  internal_reloc* rel = append_reloc(fl, osec);
  if (rel == nullptr) return false;
  rel->r_vaddr = out_addr(sec) + cs->root.def_value + stub->stub_offset;
  rel->r_symndx = target != nullptr && target->output_index >= 0
                      ? static_cast<uint64_t>(target->output_index)
                      : 0;
  // r_size holds the field's bit count less one, so 15 is a 16-bit field.
  rel->r_size = 15;
  rel->r_type = R_TOC;
  KAM_ASSERT(target != nullptr && target->toc_section != nullptr);
  if (target == nullptr || target->toc_section == nullptr) return false;
  uint16_t off = 0;
  if (!xcoff_stub_toc_displacement(output, target, &off)) return false;
  // The displacement is the low half of the first big-endian instruction word, hence two bytes in.
  const uint64_t at = cs->root.def_value + stub->stub_offset + 2;
  if (sec->contents != nullptr && at + 2 <= sec->size)
    output->target->data_store16(off, sec->contents + at);
  return true;
}

// An entry below the TOC base gives a negative offset: an entry at 0x20000000 with the base at
// 0x20004010 is at -0x4010, stored as 0xbff0.
bool xcoff_stub_toc_displacement(kam* output, xcoff_link_hash_entry* target, uint16_t* out) {
  const int64_t off = static_cast<int64_t>(toc_offset_of(output, target));
  // The displacement field is signed: entries may lie up to 0x8000 below
  // the TOC base as well as above it.
  if (off < -0x8000 || off >= 0x10000) {
    _kam_report_error("TOC overflow during stub generation; try -mminimal-toc when compiling");
    kam_set_error(KAM_E_TOO_BIG);
    return false;
  }
  *out = static_cast<uint16_t>(off & 0xffff);
  return true;
}

namespace {

struct stub_walk {
  xcoff_final_link_info* fl;
  bool failed;
};

bool stub_visitor(kam_hash_entry* e, void* data) {
  auto* w = static_cast<stub_walk*>(data);
  auto* stub = reinterpret_cast<xcoff_stub_entry*>(e);
  if (!xcoff_stub_relocs(stub, w->fl)) {
    w->failed = true;
    return false;
  }
  return true;
}

bool xcoff_sort_relocs_by_address(const internal_reloc& a, const internal_reloc& b) {
  return a.r_vaddr < b.r_vaddr;
}

}  // namespace

namespace {

// A relocation that a script asked for, against a named symbol.
bool symbol_reloc_link_order(xcoff_final_link_info* fl, asection* osec, kam_link_order* order) {
  kam* output = fl->output;
  kam_link_info* info = fl->info;
  const kam_link_order_fixup* fix = order->u.fixup;
  const reloc_howto_type* howto = kam_lookup_howto(output, fix->code);
  if (howto == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  xcoff_link_hash_entry* h =
      xentry(kam_link_symbol_find_wrapped(output, info, fix->target.name, false, false, true));
  // An unknown name is reported and passed over, so this does not fail the link by itself.
  if (h == nullptr) {
    if (info->callbacks != nullptr && info->callbacks->on_orphan_reloc != nullptr)
      info->callbacks->on_orphan_reloc(info, fix->target.name, nullptr, nullptr, 0);
    return true;
  }
  asection* hsec = nullptr;
  kam_vma hval = 0;
  if (is_defined(h)) {
    hsec = h->root.def_section;
    hval = h->root.def_value;
  } else if (h->root.type == link_sym_common && h->root.common != nullptr) {
    hsec = h->root.common->section;
  }
  kam_vma value = static_cast<kam_vma>(fix->addend);
  if (hsec != nullptr) value += out_addr(hsec) + hval;
  // A zero value leaves the output bytes alone. Otherwise the field is built in a zeroed buffer
  // and replaces whatever stood at that offset.
  if (value != 0) {
    const uint64_t size = howto->field_octets;
    std::vector<kam_byte> buf(size, 0);
    const kam_reloc_status_type st = _kam_relocate_contents(howto, output, value, buf.data());
    if (st == kam_reloc_overflowed) {
      if (info->callbacks != nullptr && info->callbacks->on_reloc_overflow != nullptr)
        info->callbacks->on_reloc_overflow(info, nullptr, fix->target.name, howto->display_name, 0,
                                           nullptr, nullptr, 0);
    } else if (st != kam_reloc_done) {
      KAM_ABORT();
    }
    if (!write_at(output, static_cast<uint64_t>(osec->filepos) + order->offset, buf.data(), size))
      return false;
  }
  internal_reloc* rel = append_reloc(fl, osec);
  if (rel == nullptr) return false;
  rel->r_vaddr = osec->vma + order->offset;
  if (h->output_index >= 0) {
    rel->r_symndx = static_cast<uint64_t>(h->output_index);
  } else {
    rel->r_symndx = 0;
    // append_reloc has already counted the new slot, so its number is the count less one.
    fl->section_info[osec->target_index].reloc_entries[osec->reloc_count - 1] = h;
    h->output_index = -2;
  }
  rel->r_type = static_cast<uint16_t>(howto->number);
  // The low bits hold the width less one and 0x80 marks a signed field: 32 bits signed gives 0x9f.
  rel->r_size = static_cast<uint8_t>((howto->bit_size - 1) |
                                     (howto->overflow_rule == complain_as_signed ? 0x80 : 0));
  if (table_of(fl)->loader_section != nullptr &&
      !xcoff_create_ldrel(output, fl, osec, output, rel, hsec, h))
    return false;
  return true;
}

// Inserts ".pad" sections in front of every other loaded section with
// contents, and sizes them so that those sections start on a FILE_ALIGN
// boundary of the file.
bool pad_sections(kam* output, uint64_t file_align) {
  const coff_format_ops* ops = coff_ops_of(output);
  // SEEN true means that the next loaded section with contents gets a pad. It flips at each such
  // section, and a .pad that is already there counts as done.
  bool seen = true;
  for (asection* s = output->sections; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".pad") == 0) {
      seen = false;
    } else if ((s->flags & KAM_SEC_HAS_CONTENTS) && (s->flags & KAM_SEC_LOAD)) {
      if (seen) {
        asection* pad = kam_new_named_section_with_flags(output, ".pad", KAM_SEC_HAS_CONTENTS);
        if (pad == nullptr) return false;
        pad->alignment_power = 0;
        // Move it in front of S.
        if (output->section_last == pad) output->section_last = pad->prev;
        if (pad->prev != nullptr) pad->prev->next = pad->next;
        if (pad->next != nullptr) pad->next->prev = pad->prev;
        pad->prev = s->prev;
        pad->next = s;
        if (s->prev != nullptr)
          s->prev->next = pad;
        else
          output->sections = pad;
        s->prev = pad;
        seen = false;
      } else {
        seen = true;
      }
    }
  }
  int32_t number = 1;
  // The insertions shifted the sections, so they are numbered again in list order; the relocation
  // tables are indexed by these numbers.
  for (asection* s = output->sections; s != nullptr; s = s->next) s->target_index = number++;
  KAM_ASSERT(static_cast<uint32_t>(number - 1) == output->section_count);
  const xcoff_format_ops* xops = xcoff_ops_of(output);
  uint64_t pos = ops->filehdr_size + ops->aouthdr_size;
  for (asection* s = output->sections; s != nullptr; s = s->next) {
    pos += ops->scnhdr_size;
    // A section with too many relocations or line numbers for its header gets a second header, so
    // the header area grows with it. The counts taken in step 3 must be in place by now.
    if (xops->reloc_count_too_big(output, s->reloc_count) ||
        xops->lineno_count_too_big(output, coff_section_data(s)->lineno_count))
      pos += ops->scnhdr_size;
  }
  for (asection* s = output->sections; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".pad") == 0) {
      KAM_ASSERT(s->size == 0);
      const uint64_t rem = pos % file_align;
      // A position of 0x1234 with a 0x1000 alignment needs 0xdcc bytes of padding. One already on
      // the boundary leaves the pad empty.
      if (rem != 0) {
        s->size = file_align - rem;
        s->flags |= KAM_SEC_HAS_CONTENTS;
      }
    }
    if (s->flags & KAM_SEC_HAS_CONTENTS) {
      const uint64_t align = uint64_t{1} << s->alignment_power;
      pos = (pos + align - 1) & ~(align - 1);
      pos += s->size;
    }
  }
  return true;
}

// Gives a section the linker made (".loader", ".debug") a place in the
// output when the layout left it out or sized it before its contents were
// known.  Such sections take no address, so they may grow or appear once
// addresses are final.
bool place_unloaded_section(kam* output, asection* sec, const char* name, flagword flags) {
  if (sec == nullptr || sec->size == 0) return true;
  asection* o = sec->output_section;
  bool listed = false;
  // The section may have been unlinked from the list while its output_section pointer still leads
  // to it, so the list itself is searched.
  for (asection* s = output->sections; s != nullptr && !listed; s = s->next) listed = s == o;
  if (o != nullptr && !listed && o->owner == output && !kam_is_abs_section(o)) {
    // The layout took the section out of the output while it was empty:
    // it goes back, at the end.
    o->flags &= ~KAM_SEC_EXCLUDE;
    o->prev = output->section_last;
    o->next = nullptr;
    if (output->section_last != nullptr)
      output->section_last->next = o;
    else
      output->sections = o;
    output->section_last = o;
    output->section_count++;
  } else if (o == nullptr || kam_is_abs_section(o) || o->owner != output) {
    o = kam_create_section_with_flags(output, name, flags);
    if (o == nullptr) return false;
    sec->output_section = o;
    sec->output_offset = 0;
  }
  o->flags |= KAM_SEC_HAS_CONTENTS;
  // Grows the output section to fit the contents but does not shrink it.
  if (sec->output_offset + sec->size > o->size) o->size = sec->output_offset + sec->size;
  return true;
}

struct room_check {
  xcoff_link_table* table;
  kam* output;
  bool failed;
};

// After late sizing: an entry that the linker would have given code or
// data in memory, which the finished layout has no room for.
bool report_linker_made(kam_link_hash_entry* e, void* data) {
  // Returns true even after a problem, so each entry without room is reported in one run.
  auto* c = static_cast<room_check*>(data);
  xcoff_link_hash_entry* h = xentry(e);
  const char* what = nullptr;
  if (is_defined(h) && h->root.def_section == c->table->linkage_section)
    what = "global-linkage code";
  else if (is_defined(h) && h->root.def_section == c->table->descriptor_section)
    what = "a function descriptor";
  else if ((h->flags & xlh_set_toc) &&
           !(h->descriptor != nullptr && is_defined(h->descriptor) &&
             h->descriptor->root.def_section == c->table->linkage_section))
    what = "a TOC entry";  // (the TOC entry of glue code goes with its report)
  if (what != nullptr) {
    _kam_report_error("%pB: `%s' needs %s made by the linker, which an XCOFF output laid out "
                      "without an XCOFF emulation has no room for",
                      c->output, h->root.root.string, what);
    c->failed = true;
  }
  return true;
}

struct entry_search {
  kam_vma address;
  xcoff_link_hash_entry* found;
};

// The global defined at the start address, a function descriptor first.
bool find_entry_symbol(kam_link_hash_entry* e, void* data) {
  auto* s = static_cast<entry_search*>(data);
  xcoff_link_hash_entry* h = xentry(e);
  if (!is_defined(h) || kam_is_abs_section(h->root.def_section) ||
      h->root.def_section->output_section == nullptr ||
      out_addr(h->root.def_section) + h->root.def_value != s->address)
    return true;
  // A function's descriptor and other symbols can share an address; the first descriptor found
  // replaces a plain symbol and is then kept.
  if (s->found == nullptr || (h->storage_class == XMC_DS && s->found->storage_class != XMC_DS))
    s->found = h;
  return true;
}

// The preparation that an XCOFF emulation makes before addresses are
// assigned, made here for an output that none prepared.  Every csect that
// the layout placed is kept; the loader section is sized and filled from
// the link as it stands; a shared object exports every eligible global (an
// executable only with --export-dynamic); the entry point is the global
// defined at the start address.  What would need room in memory (glue
// code, TOC entries, descriptors made by the linker) cannot be had any more
// and fails the link.
bool prepare_unsized_output(kam* output, kam_link_info* info, xcoff_link_table* t) {
  // Sections the layout left out take no part: nothing of theirs is
  // written, so nothing of theirs may be counted.
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data))
    for (asection* s = in->sections; s != nullptr; s = s->next)
      if (s != t->loader_section && s != t->debug_section &&
          (s->output_section == nullptr || s->output_section->owner != output ||
           kam_is_abs_section(s->output_section)))
        s->section_state.gc_kept = 1;
  kam_size_type before[3];
  asection* made[3] = {t->linkage_section, t->toc_section, t->descriptor_section};
  // Sizes before the loader sections are worked out. Growth afterwards shows that the linker wants
  // room that the finished layout lacks.
  for (int k = 0; k < 3; k++) before[k] = made[k] != nullptr ? made[k]->size : 0;
  if (output->start_address != 0 && !kam_link_relocatable(info)) {
    entry_search es{output->start_address, nullptr};
    kam_link_walk_symbols(info->hash, find_entry_symbol, &es);
    if (es.found != nullptr) es.found->flags |= xlh_entry;
  }
  const unsigned export_mode = kam_link_dll(info) || info->export_dynamic ? 2 : 0;
  // The initialisation and termination functions reach the loader through
  // "__rtinit", which only an emulation makes; without one in the link
  // they are the ELF defaults and mean nothing here.
  const char* init = info->init_function;
  const char* fini = info->fini_function;
  // The names are taken away only for the call below and put back after it, on failure too, since
  // they belong to the caller's link info.
  if (kam_link_symbol_find(info->hash, "__rtinit", false, false, true) == nullptr)
    info->init_function = info->fini_function = nullptr;
  asection* special[6];
  const bool sized = xcoff_size_loader_sections(output, info, "/usr/lib:/lib", nullptr, 0, 0, 0,
                                                false, ('1' << 8) | 'L', info->textrel_check == 2,
                                                export_mode, special, false);
  info->init_function = init;
  info->fini_function = fini;
  if (!sized) return false;
  bool grew = false;
  for (int k = 0; k < 3; k++) grew |= made[k] != nullptr && made[k]->size != before[k];
  if (grew) {
    room_check c{t, output, false};
    kam_link_walk_symbols(info->hash, report_linker_made, &c);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (!place_unloaded_section(output, t->loader_section, ".loader", KAM_SEC_HAS_CONTENTS))
    return false;
  if (!xcoff_prepare_link_sections(output, info)) return false;
  return place_unloaded_section(output, t->debug_section, ".debug",
                                KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING);
}

}  // namespace

// Runs the numbered steps in a fixed order: counts, file positions, symbols and csects of the
// inputs, globals, stubs, then tables. Without an XCOFF link table it fails; a link that no
// emulation prepared is prepared first.
bool _kam_xcoff_kam_final_link(kam* output, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (!t->prepared && !prepare_unsized_output(output, info, t)) return false;
  const xcoff_format_ops* xops = xcoff_ops_of(output);
  const coff_format_ops* ops = &xops->coff;
  xcoff_object_data* od = xcoff_data(output);

  // 1-2.
  if (kam_link_pic(info)) output->file_flags |= KAM_FILE_DYNAMIC;
  xcoff_final_link_info fl{};
  fl.info = info;
  fl.output = output;
  fl.last_file_index = -1;
  fl.toc_anchor_index = -1;
  if (asection* ld = t->loader_section; ld != nullptr && ld->contents != nullptr) {
    // In the loader section the symbols follow the header and the relocations follow the symbols.
    fl.loader_symbols = ld->contents + xops->loader_header_size;
    fl.loader_relocs =
        fl.loader_symbols + uint64_t{xops->loader_symbol_size} * t->loader_header.symbol_count;
  }
  od->link_info = info;
  fl.strtab = _kam_strtab_create();
  if (fl.strtab == nullptr) return false;
  // Frees the string table on each way out of the function, the early error returns included.
  struct strtab_holder {
    kam_strtab_hash* tab;
    ~strtab_holder() { _kam_strtab_dispose(tab); }
  } holder{fl.strtab};

  // 3. Relocation counts and the linker marks.
  for (asection* o = output->sections; o != nullptr; o = o->next) {
    uint64_t count = 0;
    for (kam_link_order* p = kam_section_rare_of(o).link_order_head; p != nullptr; p = p->next) {
      if (p->kind == link_piece_section_fixup || p->kind == link_piece_symbol_fixup) {
        count++;
      } else if (p->kind == link_piece_section) {
        asection* s = p->u.input_section;
        // The mark tells xcoff_link_one_input which sections belong to the output, since it walks
        // an input's sections and not the link orders.
        kam_set_section_linker_mark(s, true);
        count += s->reloc_count;
      }
    }
    if (count > UINT32_MAX) {
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
    o->reloc_count = static_cast<uint32_t>(count);
  }

  // 4. File positions.
  if (output->output_begun) {
    // Once output has begun the positions are fixed, so padding can no longer be added.
    KAM_ASSERT(t->file_align == 0);
  } else {
    if (t->file_align != 0 && !pad_sections(output, t->file_align)) return false;
    if (!ops->compute_file_positions(output)) return false;
  }

  // 5-8. Relocation, line-number and symbol-table positions.
  fl.section_info.assign(output->section_count + 1, xcoff_output_section_relocs{});
  // These vectors own the tables that section_info points into, so they must keep their size until
  // the function ends.
  std::vector<std::vector<internal_reloc>> reloc_store(output->section_count + 1);
  std::vector<std::vector<xcoff_link_hash_entry*>> entry_store(output->section_count + 1);
  const bool strip_all = info->strip == kam_strip_all;
  uint64_t pos = od->relocbase;
  uint64_t max_relocs = 0;
  for (asection* o = output->sections; o != nullptr; o = o->next) {
    coff_section_record* rec = coff_section_data(o);
    if (o->reloc_count == 0) {
      rec->rel_filepos = 0;
      continue;
    }
    // With all symbols stripped the relocations take no room in the file, but the tables in memory
    // are still made, as loader relocations are built from them.
    if (!strip_all) {
      o->flags |= KAM_SEC_RELOC;
      rec->rel_filepos = static_cast<file_ptr>(pos);
      pos += uint64_t{ops->reloc_size} * o->reloc_count;
    } else {
      rec->rel_filepos = 0;
    }
    const int32_t n = o->target_index;
    if (n <= 0 || static_cast<uint32_t>(n) > output->section_count) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    reloc_store[n].assign(o->reloc_count, internal_reloc{});
    entry_store[n].assign(o->reloc_count, nullptr);
    fl.section_info[n].relocs = reloc_store[n].data();
    fl.section_info[n].reloc_entries = entry_store[n].data();
    fl.section_info[n].capacity = o->reloc_count;
    // The largest table sets the size of the one buffer that is reused for writing them all.
    max_relocs = std::max<uint64_t>(max_relocs, o->reloc_count);
  }
  fl.line_filepos = static_cast<file_ptr>(pos);
  for (asection* o = output->sections; o != nullptr; o = o->next) {
    coff_section_record* rec = coff_section_data(o);
    if (rec->lineno_count == 0) {
      rec->line_filepos = 0;
    } else {
      rec->line_filepos = static_cast<file_ptr>(pos);
      pos += uint64_t{ops->lineno_size} * rec->lineno_count;
      if (o->target_index > 0 && static_cast<uint32_t>(o->target_index) <= output->section_count)
        fl.section_info[o->target_index].line_capacity = rec->lineno_count;
    }
    // From measured totals to write cursors: the limits now live in section_info, and both
    // counters start again at zero.
    o->reloc_count = 0;
    rec->lineno_count = 0;
  }
  od->symtab_offset = pos;

  // 9.
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data))
    in->output_begun = 0;
  // Symbols are numbered from here, so an anchor written below gets index 0.
  od->raw_syment_count = 0;

  // 10.
  if (!xcoff_choose_toc_anchor(output, &fl)) return false;

  // 11. The link orders.
  kam* stub_file = t->params != nullptr ? t->params->stub_file : nullptr;
  for (asection* o = output->sections; o != nullptr; o = o->next) {
    for (kam_link_order* p = kam_section_rare_of(o).link_order_head; p != nullptr; p = p->next) {
      if (p->kind == link_piece_section && p->u.input_section->owner != nullptr &&
          p->u.input_section->owner->target == output->target) {
        kam* in = p->u.input_section->owner;
        // An input is written as a whole when its first csect turns up, and output_begun keeps
        // later csects from writing it again. The stub file is left for step 17, after its
        // displacements are filled in.
        if (in->output_begun || in == stub_file) continue;
        if (!xcoff_link_one_input(&fl, in)) {
          _kam_report_error("Unable to link input file: %s", in->filename);
          kam_set_error(KAM_E_UNSUPPORTED);
          return false;
        }
        in->output_begun = 1;
      } else if (p->kind == link_piece_symbol_fixup) {
        if (!symbol_reloc_link_order(&fl, o, p)) return false;
      } else if (p->kind == link_piece_section_fixup) {
        KAM_ABORT();
      } else if (!_kam_default_link_order(output, info, o, p)) {
        return false;
      }
    }
  }

  // 13. A pending file symbol is the last one.
  if (fl.last_file_index >= 0) {
    // No file symbol follows, so all ones ends the chain.
    fl.last_file.value = ~uint64_t{0};
    kam_byte buf[32];
    ops->write_syment(output, &fl.last_file, buf);
    if (!write_at(output, od->symtab_offset + fl.last_file_index * ops->syment_size, buf,
                  ops->syment_size))
      return false;
  }

  // 14. Global symbols and stubs.
  global_walk gw{&fl, false};
  // The globals go before the stubs, because a stub's relocation names the index of its target,
  // which this walk may assign.
  kam_link_walk_symbols(info->hash, global_visitor, &gw);
  if (gw.failed) return false;
  stub_walk sw{&fl, false};
  kam_hash_walk(&t->stub_table, stub_visitor, &sw);
  if (sw.failed) return false;

  // 15. The relocation tables.
  std::vector<kam_byte> rbuf(max_relocs * ops->reloc_size);
  for (asection* o = output->sections; o != nullptr; o = o->next) {
    if (o->reloc_count == 0) continue;
    if (strip_all) {
      o->reloc_count = 0;
      continue;
    }
    xcoff_output_section_relocs& sr = fl.section_info[o->target_index];
    for (uint32_t k = 0; k < o->reloc_count; k++) {
      // The walk over the globals gave indexes to the symbols that relocations were waiting for.
      // One still without an index is reported once and set to 0, so that further relocations
      // against it pass quietly.
      xcoff_link_hash_entry* h = sr.reloc_entries[k];
      if (h == nullptr) continue;
      if (h->output_index < 0) {
        if (info->callbacks != nullptr && info->callbacks->on_orphan_reloc != nullptr)
          info->callbacks->on_orphan_reloc(info, h->root.root.string, nullptr, o,
                                           sr.relocs[k].r_vaddr);
        h->output_index = 0;
      }
      sr.relocs[k].r_symndx = static_cast<uint64_t>(h->output_index);
    }
    for (xcoff_toc_fixup* f = sr.toc_fixups; f != nullptr; f = f->next) {
      if (f->entry->toc_symbol_index < 0) {
        if (info->callbacks != nullptr && info->callbacks->on_orphan_reloc != nullptr)
          info->callbacks->on_orphan_reloc(info, f->entry->root.root.string, nullptr, o,
                                           f->reloc->r_vaddr);
        f->entry->toc_symbol_index = 0;
      }
      f->reloc->r_symndx = static_cast<uint64_t>(f->entry->toc_symbol_index);
    }
    // Sorting comes after both repairs: reloc_entries matches slots by number and the TOC fixups
    // point at slots, so moving a relocation earlier would break them. Relocations at the same
    // address keep their order.
    std::stable_sort(sr.relocs, sr.relocs + o->reloc_count, xcoff_sort_relocs_by_address);
    for (uint32_t k = 0; k < o->reloc_count; k++)
      ops->write_reloc(output, &sr.relocs[k], rbuf.data() + uint64_t{k} * ops->reloc_size);
    if (!write_at(output, static_cast<uint64_t>(coff_section_data(o)->rel_filepos), rbuf.data(),
                  uint64_t{o->reloc_count} * ops->reloc_size))
      return false;
  }

  // 17. The stub file's sections.
  auto write_made = [&](asection* s) {
    if (s == nullptr || s->size == 0 || s->contents == nullptr || s->output_section == nullptr ||
        kam_is_abs_section(s->output_section))
      return true;
    return write_at(output, static_cast<uint64_t>(s->output_section->filepos) + s->output_offset,
                    s->contents, s->size);
  };
  if (stub_file != nullptr)
    for (asection* s = stub_file->sections; s != nullptr; s = s->next)
      if ((s->flags & KAM_SEC_HAS_CONTENTS) && !write_made(s)) return false;

  // 18. The linker's own sections.
  if (t->loader_section != nullptr && t->loader_section->contents != nullptr) {
    // The cursor must stop exactly where the import table begins, which shows that as many loader
    // relocations were written as were counted.
    KAM_ASSERT(fl.loader_relocs ==
               t->loader_section->contents + t->loader_header.import_table_offset);
    if (!write_made(t->loader_section)) return false;
  }
  if (!write_made(t->linkage_section) || !write_made(t->toc_section) ||
      !write_made(t->descriptor_section))
    return false;

  // 19. The string table.
  {
    kam_byte size[4];
    // The length word counts itself: 100 bytes of strings are stored as 104.
    output->target->hdr_store32(_kam_strtab_total_size(fl.strtab) + 4, size);
    if (!write_at(output, od->symtab_offset + od->raw_syment_count * ops->syment_size, size, 4))
      return false;
    if (!_kam_strtab_write(output, fl.strtab)) return false;
  }

  // 20. ".debug".
  if (asection* dbg = t->debug_section; dbg != nullptr && dbg->size != 0 &&
                                        dbg->output_section != nullptr &&
                                        !kam_is_abs_section(dbg->output_section)) {
    asection* o = dbg->output_section;
    KAM_ASSERT(dbg->output_offset + _kam_strtab_total_size(t->debug_strings) <= o->size);
    if (kam_set_position(output, o->filepos + static_cast<file_ptr>(dbg->output_offset),
                         SEEK_SET) != 0 ||
        !_kam_strtab_write(output, t->debug_strings))
      return false;
  }

  // 21.
  output->out_symbol_count = 0;
  return true;
}
