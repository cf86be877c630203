// The canonical symbols of an XCOFF object, the per-function line-number
// lists read from the sections' line-number tables, and the canonical
// relocations of a section.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

namespace {

bool is_function_type(uint16_t type) { return (type & COFF_DT_MASK) == COFF_DT_FCN; }

// classify_symbol asks this from its default case, after the classes with their own handling are
// gone. A class that fails here is reported as unrecognized, though its symbol is still marked as
// debugging.
bool is_debugging_class(unsigned c) {
  switch (c) {
    case C_AUTO:
    case C_REG:
    case C_MOS:
    case C_ARG:
    case C_STRTAG:
    case C_MOU:
    case C_UNTAG:
    case C_TPDEF:
    case C_ENTAG:
    case C_MOE:
    case C_REGPARM:
    case C_FIELD:
    case C_EOS:
    case C_HIDDEN:
    case C_DECL:
    case C_ENTRY:
    case C_FUN:
    case C_ESTAT:
      return true;
    default:
      return c >= C_GSYM && c <= C_ECOMM;
  }
}

// Fills flags, section and value of SYM from its entry.
void classify_symbol(kam* abfd, coff_symbol* cs, combined_entry_type* entry,
                     combined_entry_type* table, uint64_t raw_count) {
  // This is a reference into the entry table, so the C_BSTAT case below changes the stored entry
  // as well as the canonical symbol.
  internal_syment& s = entry->u.syment;
  asymbol& sym = cs->symbol;
  asection* sec = coff_section_by_index(abfd, s.scnum);
  sym.section = sec;
  sym.flags = 0;
  sym.value = s.value;
  switch (s.sclass) {
    case C_EXT:
    case C_SYSTEM:
    case C_HIDEXT:
    case C_WEAKEXT:
    case C_WEAKEXT_PE:
      // With no section number, the value decides: 0 means undefined, while 8 means a common
      // symbol whose value, 8, is kept.
      if (s.scnum == 0) {
        if (s.value == 0) {
          sym.section = kam_und_section();
          sym.value = 0;
        } else {
          sym.section = kam_com_section();
        }
      } else {
        sym.flags = s.sclass == C_HIDEXT ? KAM_SYM_LOCAL : KAM_SYM_GLOBAL;
        if (is_function_type(s.type)) sym.flags |= KAM_SYM_FUNCTION | KAM_SYM_NOT_AT_END;
        // Entries hold addresses but canonical values are relative to the section: 0x10000120 in a
        // section at 0x10000000 becomes 0x120.
        sym.value = s.value - sec->vma;
      }
      if (s.numaux > 0) sym.flags |= KAM_SYM_NOT_AT_END;
      if (s.sclass == C_WEAKEXT || s.sclass == C_WEAKEXT_PE) sym.flags |= KAM_SYM_WEAK;
      break;
    case C_STAT:
    case C_LABEL:
    case C_INFO:
    case C_DWARF:
      sym.flags = s.scnum == N_DEBUG ? KAM_SYM_DEBUGGING : KAM_SYM_LOCAL;
      sym.value = s.value - sec->vma;
      break;
    case C_LASTENT:
      sym.flags = KAM_SYM_GLOBAL;
      break;
    case C_BLOCK:
    case C_FCN:
    case C_EFCN:
      sym.flags = KAM_SYM_LOCAL;
      sym.value = s.value - sec->vma;
      break;
    case C_FILE:
      sym.flags = KAM_SYM_FILE | KAM_SYM_DEBUGGING;
      break;
    case C_BINCL:
    // The value of an include marker is a file offset into some section's line-number table. The
    // loop finds the table that contains it and turns the offset into an index: with 6-byte
    // entries and a table at 1000, offset 1018 becomes 3. If no table matches, the symbol stays
    // absolute with value 0. This needs the original line counts, so it must run before
    // read_section_lines, which may lower them.
    case C_EINCL: {
      sym.flags = KAM_SYM_DEBUGGING;
      const uint32_t linesz = coff_ops_of(abfd)->lineno_size;
      sym.value = 0;
      sym.section = kam_abs_section();
      for (asection* q = abfd->sections; q != nullptr; q = q->next) {
        coff_section_record* rec = coff_section_data(q);
        uint64_t start = static_cast<uint64_t>(rec->line_filepos);
        uint64_t len = uint64_t{rec->lineno_count} * linesz;
        if (rec->lineno_count != 0 && s.value >= start && s.value - start < len) {
          sym.section = q;
          sym.value = (s.value - start) / linesz;
          entry->flags |= COFF_ENTRY_FIX_LINE;
          break;
        }
      }
      break;
    }
    case C_BSTAT:
      sym.flags = KAM_SYM_DEBUGGING;
      // The value is the index of another entry and is replaced by that entry's address, with the
      // flag telling later readers which form it has. An index out of range stays a number in the
      // entry, without the flag.
      if (s.value < raw_count) {
        combined_entry_type* target = table + s.value;
        sym.value = reinterpret_cast<uintptr_t>(target);
        s.value = reinterpret_cast<uintptr_t>(target);
        entry->flags |= COFF_ENTRY_VALUE_PTR;
      } else {
        sym.value = 0;
      }
      break;
    case C_NULL:
      // These two forms of a null entry are accepted without a message and get value 0 and no
      // flags. Other null entries fall through to the report, which is why the default case
      // excludes C_NULL from the debugging test.
      if ((s.value == 0 && s.type == 0 && s.scnum == 0) || s.value == 0xde1e00) {
        sym.value = 0;
        break;
      }
      [[fallthrough]];
    default:
      if (s.sclass != C_NULL && is_debugging_class(s.sclass)) {
        sym.flags = KAM_SYM_DEBUGGING;
        break;
      }
      _kam_report_error("%pB: unrecognized storage class %d for %s symbol `%s'", abfd,
                        static_cast<int>(s.sclass), sec->name, sym.name);
      sym.flags = KAM_SYM_DEBUGGING;
      break;
  }
}

// Reads the line numbers of SEC into function lists.  False when the table
// could not be read or named invalid symbols.
bool read_section_lines(kam* abfd, asection* sec, combined_entry_type* table, uint64_t raw_count) {
  coff_section_record* rec = coff_section_data(sec);
  const coff_format_ops* ops = coff_ops_of(abfd);
  const uint64_t count = rec->lineno_count;
  const uint64_t bytes = count * ops->lineno_size;
  uint64_t filesize = kam_readable_size(abfd);
  kam_byte* raw = nullptr;
  // The table must lie within the file. Subtracting from the file size, after checking that the
  // bytes fit, keeps the comparison from wrapping. A reported size of 0 skips the check and leaves
  // a short read to reveal the damage.
  bool ok = filesize == 0 || (bytes <= filesize &&
                              static_cast<uint64_t>(rec->line_filepos) <= filesize - bytes);
  if (!ok) kam_set_error(KAM_E_TRUNCATED);
  if (ok) {
    raw = static_cast<kam_byte*>(kam_heap_alloc(bytes));
    ok = raw != nullptr &&
         kam_set_position(abfd, rec->line_filepos, SEEK_SET) == 0 &&
         kam_read_bytes(raw, bytes, abfd) == bytes;
    if (!ok && raw != nullptr && kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
  }
  if (!ok) {
    free(raw);
    _kam_report_error("%pB: warning: line number table read failed", abfd);
    return false;
  }
  // The extra record is the terminator: a line number of 0 ends the last function's list, just as
  // the next function's head record ends the others.
  auto* lines = static_cast<coff_line_record*>(
      kam_obj_alloc_zeroed(abfd, (count + 1) * sizeof(coff_line_record)));
  if (lines == nullptr) {
    free(raw);
    return false;
  }
  bool valid = true;
  bool have_function = false;
  bool ordered = true;
  kam_vma previous_value = 0;
  uint64_t kept = 0;
  // A raw entry with line number 0 starts a function and carries a symbol index; the entries after
  // it carry line numbers and addresses. The symbols' canonical pointers must already be set, as
  // load_symbol_table does before calling.
  for (uint64_t i = 0; i < count; ++i) {
    coff_line_entry e{};
    ops->read_lineno(abfd, raw + i * ops->lineno_size, &e);
    coff_line_record* out = &lines[kept];
    if (e.lnno == 0) {
      // Cleared until the symbol proves valid, so the lines after a bad function entry are dropped
      // instead of joining the previous function. Nothing is counted in kept for them, and their
      // slots are reused.
      have_function = false;
      // An index inside the table may still land on an auxiliary entry, which has no canonical
      // symbol; the flag rules that out.
      if (e.addr >= raw_count || !(table[e.addr].flags & COFF_ENTRY_SYMBOL)) {
        _kam_report_error("%pB: warning: illegal symbol index 0x%lx in line number entry %d",
                          abfd, static_cast<unsigned long>(e.addr), static_cast<int>(i));
        valid = false;
        continue;
      }
      coff_symbol* cs = table[e.addr].u.syment.n.p.canonical;
      if (cs == nullptr) {
        _kam_report_error("%pB: warning: illegal symbol in line number entry %d", abfd,
                          static_cast<int>(i));
        valid = false;
        continue;
      }
      // A duplicate is reported but still stored, and the symbol then points to the later list.
      if (cs->lineno != nullptr)
        _kam_report_error("%pB: warning: duplicate line number information for `%s'", abfd,
                          cs->symbol.name);
      out->line_number = 0;
      out->u.sym = cs;
      cs->lineno = out;
      // One function below its predecessor is enough to request the sort, for example values 0x10,
      // 0x40, 0x20.
      if (kept != 0 && cs->symbol.value < previous_value) ordered = false;
      previous_value = cs->symbol.value;
      have_function = true;
      ++kept;
    } else if (have_function) {
      out->line_number = e.lnno;
      out->u.offset = e.addr - sec->vma;
      ++kept;
    }
  }
  free(raw);
  lines[kept].line_number = 0;
  lines[kept].u.offset = 0;
  // The count drops to the records kept, without the terminator, so it can be lower than the count
  // in the file.
  rec->lineno_count = static_cast<uint32_t>(kept);
  rec->lineno = lines;

  if (!ordered) {
    // Sort the functions by their symbols' values; each keeps its lines.
    struct run {
      kam_vma value;
      uint64_t start;
      uint64_t length;
    };
    std::vector<run> runs;
    for (uint64_t i = 0; i < kept;) {
      // A run is a head record plus the nonzero lines after it. Runs of 3 records at value 0x40
      // and 2 at 0x20 are written back as 0x20 in slots 0 to 1 and 0x40 in slots 2 to 4.
      uint64_t j = i + 1;
      while (j < kept && lines[j].line_number != 0) ++j;
      runs.push_back({lines[i].u.sym->symbol.value, i, j - i});
      i = j;
    }
    // Stability keeps functions of equal value in file order.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const run& a, const run& b) { return a.value < b.value; });
    auto* sorted = static_cast<coff_line_record*>(
        kam_obj_alloc_zeroed(abfd, (kept + 1) * sizeof(coff_line_record)));
    if (sorted == nullptr) return false;
    uint64_t n = 0;
    for (const run& r : runs) {
      memcpy(&sorted[n], &lines[r.start], r.length * sizeof(coff_line_record));
      // The symbol still points into the unsorted array, so its list pointer has to follow the
      // copy. The zeroed last record of the new array serves as its terminator.
      sorted[n].u.sym->lineno = &sorted[n];
      n += r.length;
    }
    rec->lineno = sorted;
  }
  return valid;
}

bool load_symbol_table(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  // A non-null array marks the table as loaded. A first call that fails on line numbers returns
  // false yet leaves the symbols in place, so callers here accept a failure when the array exists,
  // and a later call returns true.
  if (d->symbols != nullptr) return true;
  combined_entry_type* table = coff_build_entry_table(abfd);
  if (table == nullptr && d->raw_syment_count != 0) return false;
  const uint64_t raw_count = d->raw_syment_count;
  uint64_t sym_bytes, conv_bytes;
  // The last test is needed because the conversion table stores 32-bit indexes.
  if (__builtin_mul_overflow(raw_count, uint64_t{sizeof(coff_symbol)}, &sym_bytes) ||
      __builtin_mul_overflow(raw_count, uint64_t{sizeof(uint32_t)}, &conv_bytes) ||
      raw_count > UINT32_MAX) {
    kam_set_error(KAM_E_TOO_BIG);
    return false;
  }
  // The raw count, auxiliaries included, is an upper bound on the canonical symbols. Asking for at
  // least one byte gives an object without symbols a non-null array too, so it also counts as
  // loaded.
  auto* symbols = static_cast<coff_symbol*>(kam_obj_alloc_zeroed(abfd, sym_bytes ? sym_bytes : 1));
  auto* conv = static_cast<uint32_t*>(kam_obj_alloc_zeroed(abfd, conv_bytes ? conv_bytes : 1));
  if (symbols == nullptr || conv == nullptr) return false;
  uint32_t k = 0;
  for (uint64_t i = 0; i < raw_count; ++i) {
    combined_entry_type* entry = &table[i];
    coff_symbol* cs = &symbols[k];
    // Maps a raw index to a canonical one, since relocations use raw indexes. If entry 0 has one
    // auxiliary, entry 2 is the next symbol: conv[0] is 0 and conv[2] is 1. Slots of auxiliary
    // entries stay 0.
    conv[i] = k;
    cs->symbol.owner = abfd;
    // The name must be set before classify_symbol runs, because its message prints it.
    cs->symbol.name = entry->u.syment.n.p.name;
    classify_symbol(abfd, cs, entry, table, raw_count);
    entry->u.syment.n.p.canonical = cs;
    cs->native = entry;
    cs->lineno = nullptr;
    // Steps over the auxiliaries; the loop's own increment then reaches the next symbol.
    i += entry->u.syment.numaux;
    ++k;
  }
  d->symbols = symbols;
  d->symbols_end = symbols + k;
  d->symbol_count = k;
  d->conversion_table = conv;
  d->raw_syments = table;
  abfd->out_symbol_count = k;
  // The canonical names point into the string table: it stays.
  d->keep_strings = true;

  bool ok = true;
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    coff_section_record* rec = coff_section_data(sec);
    if (rec == nullptr || rec->lineno_count == 0) continue;
    // One bad line table does not stop the others from being read; it just makes the final result
    // false.
    if (!read_section_lines(abfd, sec, table, raw_count)) ok = false;
  }
  return ok;
}

// Fills relocs with pointers and a closing null, so the array needs reloc_count + 1 slots, the
// size given by coff_reloc_table_bound. Returns the count, or -1 with nothing cached for the
// section.
long build_reloc_table(kam* abfd, asection* sec, arelent** relocs, asymbol** symbols, bool is64) {
  if (sec->flags & KAM_SEC_RELOC_CHAIN) {
    for (uint32_t i = 0; i < sec->reloc_count; ++i)
      relocs[i] = kam_section_rare_of(sec).orelocation[i];
    relocs[sec->reloc_count] = nullptr;
    return sec->reloc_count;
  }
  // Relocations are converted once and kept with the section. Their symbol slots point into the
  // symbols array of that first call, so that array must stay valid as long as the relocations are
  // used; an array passed later has no effect on them.
  if (kam_section_rare_of(sec).relocation == nullptr && sec->reloc_count != 0) {
    if (!coff_ops_of(abfd)->load_symbols(abfd) && xcoff_data(abfd)->symbols == nullptr) return -1;
    xcoff_object_data* d = xcoff_data(abfd);
    const coff_format_ops* ops = coff_ops_of(abfd);
    coff_section_record* rec = coff_section_data(sec);
    const uint64_t count = sec->reloc_count;
    const uint64_t bytes = count * ops->reloc_size;
    uint64_t filesize = kam_readable_size(abfd);
    if (filesize != 0 &&
        (bytes > filesize || static_cast<uint64_t>(rec->rel_filepos) > filesize - bytes)) {
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
    auto* raw = static_cast<kam_byte*>(kam_heap_alloc(bytes));
    if (raw == nullptr) return -1;
    if (kam_set_position(abfd, rec->rel_filepos, SEEK_SET) != 0 ||
        kam_read_bytes(raw, bytes, abfd) != bytes) {
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
      free(raw);
      return -1;
    }
    auto* out = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, count * sizeof(arelent)));
    if (out == nullptr) {
      free(raw);
      return -1;
    }
    for (uint64_t i = 0; i < count; ++i) {
      internal_reloc r{};
      ops->read_reloc(abfd, raw + i * ops->reloc_size, &r);
      arelent* cache = &out[i];
      // The cast through 32 bits makes 0xffffffff equal to -1, the mark of a relocation without a
      // symbol, whatever the width of the field. Such a relocation is tied to the absolute
      // section.
      const int64_t index = static_cast<int32_t>(static_cast<uint32_t>(r.r_symndx));
      if (index == -1 || symbols == nullptr) {
        cache->symbol_slot = kam_section_symbol_slot(kam_abs_section());
      } else if (index < 0 || static_cast<uint64_t>(index) >= d->conversion_table_size ||
                 static_cast<uint64_t>(index) >= d->raw_syment_count) {
        _kam_report_error("%pB: warning: illegal symbol index %ld in relocs", abfd,
                          static_cast<long>(index));
        cache->symbol_slot = kam_section_symbol_slot(kam_abs_section());
      } else {
        cache->symbol_slot = &symbols[d->conversion_table[index]];
      }
      asymbol* ptr = *cache->symbol_slot;
      cache->addend = 0;
      if (ptr != nullptr && ptr->owner == abfd && ptr->section != nullptr) {
        coff_symbol* cs = coff_symbol_of(ptr);
        bool native_undefined = cs != nullptr && cs->native != nullptr &&
                                cs->native->u.syment.scnum == 0;
        // The addend cancels the symbol's own address: for a symbol at 0x120 in a section at
        // 0x10000000 it is -0x10000120. Symbols of another object, and those whose entry has
        // section number 0, keep an addend of 0.
        if (!native_undefined) cache->addend = 0 - (ptr->section->vma + ptr->value);
      }
      cache->address = r.r_vaddr - sec->vma;
      cache->howto = is64 ? xcoff64_rtype2howto(&r) : xcoff_rtype2howto(&r);
      // One unknown type gives up the whole table, because an entry without a howto must not reach
      // the caller.
      if (cache->howto == nullptr) {
        _kam_report_error("%pB: %pA: relocation %lu has an unknown type %#x or size byte %#x",
                          abfd, sec, static_cast<unsigned long>(i),
                          static_cast<unsigned>(r.r_type), static_cast<unsigned>(r.r_size));
        kam_set_error(KAM_E_BAD_VALUE);
        free(raw);
        return -1;
      }
    }
    free(raw);
    // The array is attached after the last entry has been converted, so an earlier failure leaves
    // the section unconverted and a new call starts over.
    kam_section_rare* rare = kam_section_rare_for(sec);
    if (rare == nullptr) return -1;
    rare->relocation = out;
  }
  for (uint32_t i = 0; i < sec->reloc_count; ++i)
    relocs[i] = &kam_section_rare_of(sec).relocation[i];
  relocs[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

}  // namespace

coff_symbol* coff_symbol_of(asymbol* sym) {
  if (sym == nullptr || sym->owner == nullptr || !coff_flavoured(sym->owner)) return nullptr;
  // The cast relies on the asymbol being the first member of coff_symbol, and on the symbols of a
  // COFF-flavoured owner having been allocated as coff_symbol, as coff_new_empty_symbol does.
  return reinterpret_cast<coff_symbol*>(sym);
}

bool coff_load_symbol_table(kam* abfd) { return load_symbol_table(abfd); }
bool coff64_load_symbol_table(kam* abfd) { return load_symbol_table(abfd); }

long coff_build_reloc_table(kam* abfd, asection* sec, arelent** relocs, asymbol** symbols) {
  return build_reloc_table(abfd, sec, relocs, symbols, false);
}
long coff64_build_reloc_table(kam* abfd, asection* sec, arelent** relocs, asymbol** symbols) {
  return build_reloc_table(abfd, sec, relocs, symbols, true);
}

long coff_symbol_table_bound(kam* abfd) {
  if (!coff_ops_of(abfd)->load_symbols(abfd) && xcoff_data(abfd)->symbols == nullptr) return -1;
  // The result is in bytes and includes the closing null: three symbols need four pointers, or 32
  // bytes where a pointer takes 8.
  return static_cast<long>((uint64_t{xcoff_data(abfd)->symbol_count} + 1) * sizeof(asymbol*));
}

long coff_symbol_table_fill(kam* abfd, asymbol** array) {
  if (!coff_ops_of(abfd)->load_symbols(abfd) && xcoff_data(abfd)->symbols == nullptr) return -1;
  xcoff_object_data* d = xcoff_data(abfd);
  // The pointers lead into the object's own symbol array, so the caller owns the pointer array but
  // not the symbols.
  for (uint32_t i = 0; i < d->symbol_count; ++i) array[i] = &d->symbols[i].symbol;
  array[d->symbol_count] = nullptr;
  return d->symbol_count;
}

long coff_reloc_table_bound(kam* abfd, asection* sec) {
  if (!kam_can_write(abfd)) {
    uint64_t filesize = kam_readable_size(abfd);
    // Dividing avoids an overflow in count times entry size. A 1000-byte file with 10-byte entries
    // can hold at most 100, so a count of 101 is refused before the caller allocates for it. An
    // object open for writing skips the test.
    if (filesize != 0 && filesize / coff_ops_of(abfd)->reloc_size < sec->reloc_count) {
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
  }
  return static_cast<long>((uint64_t{sec->reloc_count} + 1) * sizeof(arelent*));
}

asymbol* coff_new_empty_symbol(kam* abfd) {
  // Zeroing leaves native null, which makes coff_assign_storage_class build an entry on its first
  // use.
  auto* cs = static_cast<coff_symbol*>(kam_obj_alloc_zeroed(abfd, sizeof(coff_symbol)));
  if (cs == nullptr) return nullptr;
  cs->symbol.owner = abfd;
  return &cs->symbol;
}

kam_line_info* coff_symbol_lineno_info(kam*, asymbol* sym) {
  coff_symbol* cs = coff_symbol_of(sym);
  return cs != nullptr ? reinterpret_cast<kam_line_info*>(cs->lineno) : nullptr;
}

bool xcoff_never_local_label(kam*, const char*) { return false; }
