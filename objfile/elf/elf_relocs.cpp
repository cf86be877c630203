// ELF relocations.

#include "objfile/elf/elf_relocs.h"

#include <cstdlib>
#include <memory>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

// Converts relocation tables between their ELF form and the library's arelent records, for both
// ELF classes. Reading goes from load_relocs, which finds a section's tables, counts the entries
// and allocates one array, to load_reloc_section, which decodes one table into its part of that
// array. Writing goes through write_relocs, which encodes the section's output relocations into a
// buffer hung on the table's header. The templates take the ELF class as a traits type, and the
// exported functions near the end instantiate them. Both directions lean on the backend record for
// entry sizes, the swap routines and the optional hooks for secondary tables.
uint64_t kam_elf64_make_r_info(uint64_t symbol, uint64_t type) { return elf64_r_info(symbol, type); }
// The symbol index sits above an 8-bit type: symbol 5 with type 2 gives 0x502. The cast keeps 32
// bits, so only the low 24 bits of the index survive.
uint64_t kam_elf32_make_r_info(uint64_t symbol, uint64_t type) {
  return static_cast<uint32_t>((symbol << 8) | (type & 0xff));
}
// The low 32 bits hold the type, so 0x500000002 gives symbol 5.
uint64_t kam_elf64_r_info_symbol(uint64_t r_info) { return r_info >> 32; }
uint64_t kam_elf32_r_info_symbol(uint64_t r_info) { return r_info >> 8; }

// A compact slot has no header to hand out here; load_relocs goes through elf_reloc_slot_header
// with scratch room instead. The test after the assertion still yields null if execution goes on.
Elf_Internal_Shdr* _kam_elf_only_reloc_header(asection* sec) {
  kam_elf_section_reloc_data* slot = _kam_elf_only_reloc_slot(sec);
  if (slot == nullptr) return nullptr;
  KAM_ASSERT(!slot->compact);
  return slot->compact ? nullptr : slot->hdr;
}

// Looks at the REL slot without creating it and falls back to RELA when REL has no header. A
// section holding both kinds breaks the precondition and trips the assertion.
kam_elf_section_reloc_data* _kam_elf_only_reloc_slot(asection* sec) {
  elf_section_record* esec = elf_section_of(sec);
  kam_elf_section_reloc_data* rel = elf_rel_slot_if_made(esec);
  if (rel == nullptr || rel->hdr == nullptr) return esec->rela.hdr != nullptr ? &esec->rela : nullptr;
  KAM_ASSERT(esec->rela.hdr == nullptr);
  return rel;
}

namespace {

template <typename T>
constexpr bool is64 = T::elf_class == elfc::ELFCLASS64;

// Reads the entries of one relocation header.  A symbol index beyond the
// symbol table is reported for every such entry; the read goes on and
// *BAD_INDEX is set.
template <typename T>
bool load_reloc_section(kam* abfd, asection* sec, const Elf_Internal_Shdr* hdr, uint64_t count,
                        arelent* relents, asymbol** symbols, bool dynamic, bool* bad_index) {
  // The raw table is only needed while decoding, so the smart pointer frees it on every return
  // path.
  std::unique_ptr<kam_byte, decltype(&free)> raw(
      _kam_elf_read_heap(abfd, hdr->sh_offset, hdr->sh_size), &free);
  if (!raw) return false;
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  bool is_rela;
  // The entry size, not sh_type, decides the format. Requiring an exact match with the class also
  // keeps the division below from having a zero divisor.
  if (hdr->sh_entsize == ci->rela_size)
    is_rela = true;
  else if (hdr->sh_entsize == ci->rel_size)
    is_rela = false;
  else {
    KAM_ASSERT(false);
    return false;
  }
  if (count == 0) return true;
  // COUNT comes from the caller. A 48-byte table of 24-byte entries admits at most 2, which keeps
  // the decoding loop inside the raw buffer.
  if (count > hdr->sh_size / hdr->sh_entsize) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  uint64_t symcount = dynamic ? abfd->dynamic_symbol_count : abfd->out_symbol_count;
  elf_slot::rel_in convert = is_rela ? ci->rela_in : ci->rel_in;
  // The hook matching the entry format is preferred, but a backend that supplies just one of the
  // two has it used for both formats.
  elf_slot::howto_from_rela hook =
      (is_rela && bed->howto_from_rela) || !bed->howto_from_rel ? bed->howto_from_rela
                                                                : bed->howto_from_rel;
  if (!hook) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // In an executable or shared object r_offset is a virtual address, while arelent wants an offset
  // in the section: 0x401010 in a section at 0x401000 becomes 0x10. Dynamic relocations keep the
  // address as stored.
  const bool rebase = !dynamic && (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC));
  asymbol** abs_slot = kam_section_symbol_slot(kam_abs_section());
  for (uint64_t i = 0; i < count; ++i) {
    Elf_Internal_Rela rela;
    convert(abfd, raw.get() + i * hdr->sh_entsize, &rela);
    arelent* r = &relents[i];
    r->address = rebase ? rela.r_offset - sec->vma : rela.r_offset;
    uint64_t s = is64<T> ? rela.r_info >> 32 : rela.r_info >> 8;
    // Index 0 means no symbol, so the entry is tied to the absolute section's symbol.
    if (s == 0) {
      r->symbol_slot = abs_slot;
    } else if (s > symcount || symbols == nullptr) {
      _kam_report_error("%pB(%pA): relocation %d has invalid symbol index %ld", abfd, sec,
                        static_cast<int>(i), static_cast<long>(s));
      kam_set_error(KAM_E_BAD_VALUE);
      r->symbol_slot = abs_slot;
      *bad_index = true;
    } else {
      // The symbol array leaves out ELF's null symbol, hence the shift by one: with 5 symbols,
      // index 5 is valid and names symbols[4].
      r->symbol_slot = symbols + s - 1;
    }
    r->addend = static_cast<kam_vma>(rela.r_addend);
    // Cleared first so that a hook which reports success without choosing a howto is still caught.
    // Unlike a bad symbol index, this ends the read at once.
    r->howto = nullptr;
    if (!hook(abfd, r, &rela) || r->howto == nullptr) return false;
  }
  return true;
}

template <typename T>
bool load_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic) {
  // A section already read is not read again. The array is stored only as the last step, so a
  // failed attempt leaves nothing here and a later call starts over.
  if (kam_section_rare_of(sec).relocation) return true;
  elf_section_record* esec = elf_section_of(sec);
  const Elf_Internal_Shdr* rel_hdr;
  const Elf_Internal_Shdr* rela_hdr;
  Elf_Internal_Shdr rel_scratch, rela_scratch;
  uint64_t rel_count, rela_count;
  if (dynamic) {
    if (sec->size == 0) return true;
    // A dynamic relocation section is itself the table, so its own header describes the entries.
    rel_hdr = &esec->this_hdr;
    rel_count = rel_hdr->sh_entsize ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
    rela_hdr = nullptr;
    rela_count = 0;
  } else {
    if (!(sec->flags & KAM_SEC_RELOC) || sec->reloc_count == 0) return true;
    // An ordinary section may have a REL table, a RELA table or both; their counts must add up to
    // the section's reloc_count, since the array is sized from them.
    rel_hdr = elf_reloc_slot_header(elf_rel_slot_of(esec), &rel_scratch);
    rela_hdr = elf_reloc_slot_header(esec->rela, &rela_scratch);
    rel_count = rel_hdr && rel_hdr->sh_entsize ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
    rela_count = rela_hdr && rela_hdr->sh_entsize ? rela_hdr->sh_size / rela_hdr->sh_entsize : 0;
    if (sec->reloc_count != rel_count + rela_count) return false;
  }
  uint64_t total = rel_count + rela_count;
  // Keeps the size multiplication below from wrapping 64 bits for records of up to 32 bytes.
  if (total > (uint64_t{1} << 59) - 1) {
    kam_set_error(KAM_E_TOO_BIG);
    return false;
  }
  // The entries must exist in the file before room is made for them.
  for (const Elf_Internal_Shdr* h : {rel_hdr, rela_hdr}) {
    if (h != nullptr && !_kam_elf_range_readable(abfd, h->sh_offset, h->sh_size)) {
      kam_set_error(KAM_E_TRUNCATED);
      return false;
    }
  }
  auto* relents = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, total * sizeof(arelent)));
  if (!relents && total != 0) return false;
  bool bad_index = false;
  if (rel_hdr &&
      !load_reloc_section<T>(abfd, sec, rel_hdr, rel_count, relents, symbols, dynamic, &bad_index))
    return false;
  // RELA entries follow the REL ones: with 2 REL and 3 RELA entries they fill places 2 to 4.
  if (rela_hdr && !load_reloc_section<T>(abfd, sec, rela_hdr, rela_count, relents + rel_count,
                                         symbols, dynamic, &bad_index))
    return false;
  // Every bad index was reported; the section's relocations are refused.
  if (bad_index) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed->secondary_reloc_read && !bed->secondary_reloc_read(abfd, sec, symbols, dynamic))
    return false;
  kam_section_rare* rare = kam_section_rare_for(sec);
  if (rare == nullptr) return false;
  rare->relocation = relents;
  return true;
}

// Encodes into memory only. *FAILED is sticky: once it is set, calls for further sections return
// at once, so it must be false before the first call.
template <typename T>
void write_relocs(kam* abfd, asection* sec, bool* failed) {
  if (*failed || !(sec->flags & KAM_SEC_RELOC) || sec->reloc_count == 0 ||
      !kam_section_rare_of(sec).orelocation)
    return;
  elf_section_record* esec = elf_section_of(sec);
  Elf_Internal_Shdr* hdr = esec->rela.hdr ? esec->rela.hdr : elf_rel_slot_of(esec).hdr;
  if (!hdr) {
    KAM_ASSERT(false);
    *failed = true;
    return;
  }
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  bool is_rela;
  // The type must already be settled as REL or RELA, because entry size and table size are derived
  // from it here: 3 ELF64 RELA entries of 24 bytes make sh_size 72.
  if (hdr->sh_type == SHT_RELA)
    is_rela = true;
  else if (hdr->sh_type == SHT_REL)
    is_rela = false;
  else
    KAM_ABORT();
  const unsigned entsize = is_rela ? ci->rela_size : ci->rel_size;
  const uint64_t count = sec->reloc_count;
  hdr->sh_entsize = entsize;
  hdr->sh_size = count * entsize;
  hdr->contents = static_cast<kam_byte*>(kam_obj_alloc(abfd, hdr->sh_size));
  if (!hdr->contents) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    *failed = true;
    return;
  }
  elf_slot::rel_out out = is_rela ? ci->rela_out : ci->rel_out;
  // Undoes the rebasing done on reading: section offsets become virtual addresses again in a
  // loaded image.
  const kam_vma addr_offset =
      (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) ? sec->vma : 0;
  // Remembers the last symbol looked up, so a run of relocations against one symbol costs a single
  // index lookup.
  asymbol* last_sym = nullptr;
  int64_t last_index = 0;
  for (uint64_t i = 0; i < count; ++i) {
    arelent* r = kam_section_rare_of(sec).orelocation[i];
    asymbol* sym = r->symbol_slot ? *r->symbol_slot : nullptr;
    int64_t n;
    if (sym && sym == last_sym) {
      n = last_index;
    } else if (sym && kam_is_abs_section(sym->section) && sym->value == 0 &&
               !(sym->flags & KAM_SYM_RELC)) {
      // The counterpart of reading: a plain absolute symbol of value 0 is written as index 0, with
      // no lookup.
      n = 0;
    } else {
      n = _kam_elf_symbol_index_for_reloc(abfd, r->symbol_slot);
      if (n < 0) {
        *failed = true;
        return;
      }
      last_sym = sym;
      last_index = n;
    }
    // A symbol from a file of another target may bring that target's howto. It has to be mapped
    // before the howto's number goes into r_info.
    if (sym && sym->owner && sym->owner->target != abfd->target &&
        !_kam_elf_map_foreign_howto(abfd, r)) {
      *failed = true;
      return;
    }
    if (!r->howto) {
      *failed = true;
      return;
    }
    if constexpr (!is64<T>) {
      int64_t addend = static_cast<int64_t>(r->addend);
      // An ELF32 RELA addend field has 32 bits, so 0x80000000 held as a positive 64-bit value is
      // refused. The loop goes on, so later oversized addends are reported too.
      if (is_rela && r->howto->bit_size > 32 && (addend < INT32_MIN || addend > INT32_MAX)) {
        _kam_report_error("%pB: %pA+%lx: relocation addend %lx too large", abfd, sec,
                          static_cast<unsigned long>(r->address),
                          static_cast<unsigned long>(r->addend));
        kam_set_error(KAM_E_BAD_VALUE);
        *failed = true;
      }
    }
    Elf_Internal_Rela rela;
    rela.r_offset = r->address + addr_offset;
    rela.r_info = is64<T> ? kam_elf64_make_r_info(static_cast<uint64_t>(n), r->howto->number)
                          : kam_elf32_make_r_info(static_cast<uint64_t>(n), r->howto->number);
    rela.r_addend = static_cast<int64_t>(r->addend);
    out(abfd, &rela, hdr->contents + i * entsize);
  }
  if (esec->has_secondary_relocs && bed->secondary_reloc_write &&
      !bed->secondary_reloc_write(abfd, sec))
    *failed = true;
}

}  // namespace

bool kam_elf64_load_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic) {
  return load_relocs<elf64_traits>(abfd, sec, symbols, dynamic);
}
bool kam_elf32_load_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic) {
  return load_relocs<elf32_traits>(abfd, sec, symbols, dynamic);
}
// Folds the bad-index flag into the result: false may therefore come back with RELENTS filled in,
// the bad entries pointing at the absolute symbol.
bool kam_elf64_load_reloc_section(kam* abfd, asection* sec, Elf_Internal_Shdr* hdr,
                                  uint64_t count, arelent* relents, asymbol** symbols,
                                  bool dynamic) {
  bool bad = false;
  return load_reloc_section<elf64_traits>(abfd, sec, hdr, count, relents, symbols, dynamic, &bad) &&
         !bad;
}
bool kam_elf32_load_reloc_section(kam* abfd, asection* sec, Elf_Internal_Shdr* hdr,
                                  uint64_t count, arelent* relents, asymbol** symbols,
                                  bool dynamic) {
  bool bad = false;
  return load_reloc_section<elf32_traits>(abfd, sec, hdr, count, relents, symbols, dynamic, &bad) &&
         !bad;
}
// FAILED must point to a bool; it is passed untyped and cast back here.
void kam_elf64_write_relocs(kam* abfd, asection* sec, void* failed) {
  write_relocs<elf64_traits>(abfd, sec, static_cast<bool*>(failed));
}
void kam_elf32_write_relocs(kam* abfd, asection* sec, void* failed) {
  write_relocs<elf32_traits>(abfd, sec, static_cast<bool*>(failed));
}

kam_reloc_status_type kam_elf_howto_default_apply(kam* /*abfd*/, arelent* reloc, asymbol* symbol,
                                                  void* /*data*/, asection* input_section,
                                                  kam* output, char** /*message*/) {
  if (output != nullptr) {
    // For relocatable output, a relocation against a non-section symbol with nothing to adjust in
    // the contents just moves with its section: address 0x8 at output offset 0x40 becomes 0x48.
    // Others are left to the caller's general processing.
    if (!(symbol->flags & KAM_SYM_SECTION_SYM) &&
        (!reloc->howto->addend_in_place || reloc->addend == 0)) {
      reloc->address += input_section->output_offset;
      return kam_reloc_done;
    }
    return kam_reloc_keep_going;
  }
  if (reloc->howto->pc_based) return kam_reloc_keep_going;
  // References between debugging sections are offsets, not addresses. Taking the output section's
  // base off the addend cancels the base in the symbol's address: addend 0x20 with base 0x1000
  // becomes -0xfe0.
  if (symbol->section && (symbol->section->flags & KAM_SEC_DEBUGGING) &&
      (input_section->flags & KAM_SEC_DEBUGGING) && symbol->section->output_section)
    reloc->addend -= symbol->section->output_section->vma;
  return kam_reloc_keep_going;
}
