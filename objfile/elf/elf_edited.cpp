// Edited sections and small ELF services.

#include "objfile/elf/elf_edited.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "support/host.h"

namespace {

// Answers how sections, symbols and relocations change once contents have been merged, edited or
// copied, and offers some small lookups beside that. Relocations into merged sections are
// rewritten so that the returned address plus the new addend reaches the surviving bytes, singly
// or through a cursor that holds one section's map. Secondary relocations go through three steps
// in order: the reader hangs a decoded table on the relocation section, the copy step passes that
// table to the output section, and the writer encodes it. Contents fetched for a link may be
// mapped; the mapped flag, the contents pointer and the recorded mapping must then change
// together.
bool is_exec_or_dynamic(const kam* abfd) {
  return (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0;
}

const elf_class_info* class_of(const kam* abfd) { return elf_backend_of(abfd)->class_info; }

// ELF64 keeps the symbol index in the upper 32 bits of r_info, ELF32 above the low 8 bits. Symbol
// 5 with type 7 is 0x500000007 in the first and 0x507 in the second, so the class has to choose
// the decoder.
uint64_t r_sym_of(const elf_class_info* ci, uint64_t info) {
  return ci->elf_class == elfc::ELFCLASS64 ? elf64_r_sym(info) : elf32_r_sym(info);
}
uint64_t r_info_of(const elf_class_info* ci, uint64_t sym, uint64_t type) {
  return ci->elf_class == elfc::ELFCLASS64 ? elf64_r_info(sym, type) : elf32_r_info(sym, type);
}

// A section flagged KAM_SEC_OCTETS counts in octets whatever the processor does; a handle without
// a processor record also gets 1.
uint32_t octets_per_byte(const kam* abfd, const asection* sec) {
  if (sec->flags & KAM_SEC_OCTETS) return 1;
  if (!abfd->cpu) return 1;
  return kam_cpu_octets_per_byte(abfd->cpu->arch, abfd->cpu->mach);
}

// Notes, for SEC, an excluded member of a merged group, that its bytes
// went to MSEC.
void note_merged_into(asection* sec, asection* msec) {
  // (The merge information is kept in the extra record, so it is there.)
  // Out of memory only the note of where the bytes went is lost.
  elf_section_extra* ex = elf_section_extra_for(sec);
  // The record may be null when memory runs out; the relocation itself does not depend on this
  // note, so no error is passed on.
  if (ex != nullptr) ex->kept_section = msec;
}

}  // namespace

// --- Merged sections and edited offsets ------------------------------------------------

kam_vma _kam_elf_merged_local_rela(kam* obfd, Elf_Internal_Sym* sym, asection** psec,
                                   Elf_Internal_Rela* rel) {
  asection* sec = *psec;
  // A symbol of a section that has no place in the output (a damaged
  // section index, a section the link left out) has no address there.
  if (sec == nullptr || sec->output_section == nullptr) return sym->st_value;
  // The address the symbol would have if its section were copied whole. It is returned even for
  // merged bytes, and the addend is what makes up the difference.
  const kam_vma relocation = sec->output_section->vma + sec->output_offset + sym->st_value;
  // The addend of a section symbol selects the bytes meant, so it has to go through the merge map.
  // Relocations against other symbol types keep their addend.
  if ((sec->flags & KAM_SEC_MERGE) && elf_st_type(sym->st_info) == STT_SECTION &&
      sec->section_state.info_kind == KAM_SEC_INFO_MERGE) {
    elf_section_record* es = elf_section_of(sec);
    auto* m = static_cast<merge_input_info*>(elf_section_info_of(es));
    const uint64_t offset = sym->st_value + static_cast<kam_vma>(rel->r_addend);
    // (Offsets past the end, and maps not prepared yet, go through the
    // merge, which reports or prepares them.)
    if (_kam_elf_merge_map_ready(m, sec, offset)) {
      // The quick path for a map that is ready: it gets the section's extra record, if one exists,
      // and updates the addend and *psec itself.
      _kam_elf_merged_rela_from_hint(m, elf_section_extra_if_made(es), sec, offset, relocation,
                                     rel, psec);
      return relocation;
    }
    // The map gives an offset within the section that now holds the bytes, and *psec may change to
    // that section. It is turned into an addend relative to RELOCATION below. With relocation
    // 0x1020, a merged section at 0x1000 and mapped offset 3, the addend becomes -0x1d, and 0x1020
    // - 0x1d is 0x1003.
    rel->r_addend = static_cast<int64_t>(_kam_merge_map_input_offset(obfd, psec, m, offset));
    asection* msec = *psec;
    if (msec != sec && (sec->flags & KAM_SEC_EXCLUDE)) note_merged_into(sec, msec);
    // In unsigned arithmetic: a damaged symbol value makes any difference.
    rel->r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel->r_addend) - relocation +
                                         msec->output_section->vma + msec->output_offset);
  }
  return relocation;
}

namespace {

// Holds SEC's map in CURSOR, with what every relocation through it needs,
// and notes where the bytes of an excluded member went as
// _kam_elf_merged_local_rela does.  False when the map cannot be read
// directly (not prepared yet, not starting at 0, or no place for the
// merged bytes).
bool start_merge_run(asection* sec, kam_elf_merge_cursor& cursor) {
  // Cleared first, so that a failed start does not leave the cursor holding the section of an
  // earlier run.
  cursor.sec = nullptr;
  elf_section_record* es = elf_section_of(sec);
  const auto* m = static_cast<const merge_input_info*>(elf_section_info_of(es));
  if (m == nullptr || m->map_state != 2 || m->map_count == 0 || m->map_input_offsets[0] != 0 ||
      m->representative == nullptr || m->representative->output_section == nullptr)
    return false;
  asection* msec = m->representative;
  if (msec != sec && (sec->flags & KAM_SEC_EXCLUDE)) note_merged_into(sec, msec);
  cursor.sec = sec;
  cursor.map = m;
  // Both addresses stay the same for the whole section and are worked out once per run. SEC must
  // have an output section by now; unlike the representative's, it is not tested here.
  cursor.sec_address = sec->output_section->vma + sec->output_offset;
  cursor.merged_address = msec->output_section->vma + msec->output_offset;
  cursor.at = 0;
  return true;
}

}  // namespace

// Begins a run of relocations through one section's map and handles the first of them. If the map
// cannot be read directly, that relocation takes the general path and cursor.sec stays null, which
// tells the caller that no run is open. A local copy of SEC takes the change of section, so the
// caller does not see it.
kam_vma _kam_elf_merged_cursor_start(kam* obfd, Elf_Internal_Sym* sym, asection* sec,
                                     Elf_Internal_Rela* rel, kam_elf_merge_cursor& cursor) {
  if (!start_merge_run(sec, cursor)) {
    asection* msec = sec;
    return _kam_elf_merged_local_rela(obfd, sym, &msec, rel);
  }
  return _kam_elf_merged_cursor_step(sym, rel, cursor);
}

// The counterpart for addends kept in the section contents. It returns an offset within *psec, not
// an address, and the merge may point *psec at another section, so the caller has to add the
// address of the section it finds there afterwards.
kam_vma _kam_elf_merged_local_rel(kam* obfd, Elf_Internal_Sym* sym, asection** psec,
                                  kam_vma addend) {
  asection* sec = *psec;
  if (sec->section_state.info_kind != KAM_SEC_INFO_MERGE) return sym->st_value + addend;
  return _kam_merge_map_input_offset(obfd, psec, elf_section_info_of(elf_section_of(sec)),
                                     sym->st_value + addend);
}

// Maps an offset in an input section to its place after editing. Stabs and exception-frame
// sections use their own edit records; other sections keep the offset unless they are copied in
// reverse.
kam_vma _kam_elf_edited_output_offset(kam* obfd, kam_link_info* info, asection* sec,
                                      kam_vma offset) {
  switch (sec->section_state.info_kind) {
    case KAM_SEC_INFO_STABS:
      return _kam_stabs_map_offset(sec, elf_section_info_of(elf_section_of(sec)), offset);
    case KAM_SEC_INFO_EH_FRAME:
      return _kam_elf_eh_frame_map_offset(obfd, info, sec, offset);
    default:
      if (sec->flags & KAM_SEC_ELF_REVERSE_COPY) {
        // A reverse copy swaps address-sized entries end for end. With size 0x20 and 8-byte
        // addresses, offset 0 maps to 0x18 and offset 8 to 0x10. The size is in octets, so it is
        // divided down before the offset is subtracted.
        const kam_size_type address_size = class_of(obfd)->address_bits / 8;
        return (sec->size - address_size) / octets_per_byte(obfd, sec) - offset;
      }
      return offset;
  }
}

// --- Synthetic PLT symbols ---------------------------------------------------------------

long _kam_elf_plt_synthetic_symbols(kam* abfd, long symcount, asymbol** syms,
                                    long dynsymcount, asymbol** dynsyms, asymbol** ret) {
  (void)symcount;
  (void)syms;
  *ret = nullptr;
  // Without dynamic symbols, or in a plain object file, there are no PLT relocations to name. That
  // is a result of 0 and not an error; -1 is kept for failed loads and allocations.
  if (dynsymcount <= 0 || !is_exec_or_dynamic(abfd)) return 0;
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (!bed->plt_entry_address) return 0;
  const char* relplt_name = bed->plt_reloc_section_name;
  if (!relplt_name)
    relplt_name = elf_backend_flag(bed, ELF_BE_RELA_PLTS_AND_COPIES) ? ".rela.plt" : ".rel.plt";
  asection* relplt = kam_find_section(abfd, relplt_name);
  if (!relplt || !elf_section_of(relplt)) return 0;
  const Elf_Internal_Shdr* hdr = &elf_section_of(relplt)->this_hdr;
  // The relocations must index the dynamic symbol table, as their symbols are looked up in
  // DYNSYMS.
  if (hdr->sh_link != elf_object_of(abfd)->dynsymtab_section ||
      (hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA))
    return 0;
  asection* plt = kam_find_section(abfd, ".plt");
  if (!plt) return 0;

  const elf_class_info* ci = class_of(abfd);
  // Loads the table as dynamic relocations, so that the symbol slots point into DYNSYMS.
  if (!ci->load_relocs(abfd, relplt, dynsyms, true)) return -1;

  if (hdr->sh_entsize == 0) {
    *ret = static_cast<asymbol*>(kam_heap_alloc(sizeof(asymbol)));
    // An entry size of 0 would divide by zero below. The caller receives a block for one symbol
    // together with a count of 0.
    return *ret ? 0 : -1;
  }
  // The loader read sh_size / sh_entsize entries (a dynamic load leaves the
  // section's relocation count alone).
  uint64_t count = hdr->sh_size / hdr->sh_entsize;
  const uint64_t step = ci->relocs_per_entry ? ci->relocs_per_entry : 1;
  if (kam_section_rare_of(relplt).relocation == nullptr) count = 0;
  count /= step;
  const bool wide = ci->elf_class == elfc::ELFCLASS64;

  // First of two passes: it sizes one block for the symbols and their names. Each name gets 5
  // bytes for "@plt" and its terminator. A nonzero addend gets 24 bytes in ELF64 and 16 in ELF32,
  // enough for "+0x" and 16 or 8 digits.
  uint64_t size = count * sizeof(asymbol);
  const arelent* p = kam_section_rare_of(relplt).relocation;
  for (uint64_t i = 0; i < count; ++i, p += step) {
    const asymbol* sym = p->symbol_slot ? *p->symbol_slot : nullptr;
    size += (sym && sym->name ? strlen(sym->name) : 0) + 5;
    if (p->addend != 0) size += 16 + (wide ? 8 : 0);
  }

  auto* block = static_cast<kam_byte*>(kam_heap_alloc(size));
  if (!block) return -1;
  auto* out = reinterpret_cast<asymbol*>(block);
  // Names start after COUNT symbol slots, not after the N in use, because skipped entries leave
  // slots unused at the end. One block holds both, so names and symbols are released together.
  char* names = reinterpret_cast<char*>(block + count * sizeof(asymbol));
  const kam_vma plt_vma = plt->vma;
  long n = 0;
  p = kam_section_rare_of(relplt).relocation;
  for (uint64_t i = 0; i < count; ++i, p += step) {
    // The backend finds the PLT address of entry I; an answer of -1 means there is none, and the
    // entry gets no symbol.
    const kam_vma addr = bed->plt_entry_address(i, plt, p);
    if (addr == static_cast<kam_vma>(-1)) continue;
    const asymbol* sym = p->symbol_slot ? *p->symbol_slot : nullptr;
    asymbol* s = &out[n];
    if (sym)
      *s = *sym;
    else
      *s = asymbol{};
    // The copy brings the dynamic symbol's flags along. Unless it is local it is made global, so
    // an undefined import still comes out as a symbol with a binding.
    if (!(s->flags & KAM_SYM_LOCAL)) s->flags |= KAM_SYM_GLOBAL;
    s->flags |= KAM_SYM_SYNTHETIC;
    s->section = plt;
    // Symbol values are relative to their section, which is now .plt and not the section of the
    // dynamic symbol.
    s->value = addr - plt_vma;
    s->udata.p = nullptr;
    s->name = names;
    const char* base = sym && sym->name ? sym->name : "";
    const size_t len = strlen(base);
    memcpy(names, base, len);
    names += len;
    if (p->addend != 0) {
      char hex[17];
      // In ELF32 the addend is cut to 32 bits; a negative one would otherwise print as 16 digits
      // and overrun the space counted for it.
      const uint64_t addend = wide ? p->addend : (p->addend & 0xffffffff);
      snprintf(hex, sizeof hex, wide ? "%016" PRIx64 : "%08" PRIx64, addend);
      const char* digits = hex;
      while (*digits == '0' && digits[1] != '\0') ++digits;
      // Leading zeros have been skipped but the last digit stays, so an addend of 0x10 on "foo"
      // gives "foo+0x10@plt".
      memcpy(names, "+0x", 3);
      names += 3;
      const size_t dlen = strlen(digits);
      memcpy(names, digits, dlen);
      names += dlen;
    }
    memcpy(names, "@plt", 5);
    names += 5;
    ++n;
  }
  *ret = out;
  return n;
}

// --- OS-ABI check and function symbols -----------------------------------------------------

bool _kam_elf_check_osabi_features(kam* abfd) {
  // Fills in the backend's ABI when the header names none, then checks it against the GNU features
  // seen in the file. If the ABI is still unset and such a feature is present, it becomes GNU. The
  // header can thus change even in a call that fails.
  Elf_Internal_Ehdr* ehdr = elf_header_of(abfd);
  elf_object_record* rec = elf_object_of(abfd);
  if (ehdr->e_ident[elfc::EI_OSABI] == elfc::ELFOSABI_NONE)
    ehdr->e_ident[elfc::EI_OSABI] = static_cast<unsigned char>(elf_backend_of(abfd)->os_abi);
  const bool mbind = rec->has_gnu_mbind, ifunc = rec->has_gnu_osabi_11,
             unique = rec->has_gnu_osabi_12, retain = rec->has_gnu_retain;
  if (!(mbind || ifunc || unique || retain)) return true;
  const unsigned char osabi = ehdr->e_ident[elfc::EI_OSABI];
  if (osabi == elfc::ELFOSABI_NONE) {
    ehdr->e_ident[elfc::EI_OSABI] = elfc::ELFOSABI_GNU;
    return true;
  }
  // These two ABIs accept all four features. Under any other, each feature in use is reported
  // before the call fails, so one run shows them all.
  if (osabi == elfc::ELFOSABI_GNU || osabi == elfc::ELFOSABI_FREEBSD) return true;
  if (mbind) _kam_report_error("GNU_MBIND section is supported only by GNU and FreeBSD targets");
  if (ifunc)
    _kam_report_error(
        "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets");
  if (unique)
    _kam_report_error(
        "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets");
  if (retain)
    _kam_report_error("GNU_RETAIN section is supported only by GNU and FreeBSD targets");
  kam_set_error(KAM_E_UNSUPPORTED);
  return false;
}

bool _kam_elf_is_code_type(unsigned type) { return type == STT_FUNC || type == STT_GNU_IFUNC; }

// Returns 0 if SYM cannot be a function in SEC, and otherwise its size, with 1 for an unknown size
// so that 0 keeps its meaning. *code_off is set in the second case alone.
kam_size_type _kam_elf_symbol_as_function(asymbol* sym, asection* sec, kam_vma* code_off) {
  if (sym->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE | KAM_SYM_OBJECT |
                    KAM_SYM_THREAD_LOCAL | KAM_SYM_RELC | KAM_SYM_SRELC))
    return 0;
  if (sym->section != sec) return 0;
  const bool synthetic = (sym->flags & KAM_SYM_SYNTHETIC) != 0;
  // Synthetic symbols, such as the PLT names built above, are plain asymbol records with no ELF
  // symbol around them, so reading st_size from one would go past its end.
  kam_size_type size = synthetic ? 0 : elf_symbol_of(sym)->internal_elf_sym.st_size;
  if (size == 0 && !synthetic && (sym->flags & KAM_SYM_LOCAL)) {
    const Elf_Internal_Sym& isym = elf_symbol_of(sym)->internal_elf_sym;
    // Local, hidden, untyped symbols of size 0 are markers and not functions, and are turned away.
    if (elf_st_type(isym.st_info) == STT_NOTYPE &&
        elf_st_visibility(isym.st_other) == 2 /* STV_HIDDEN */)
      return 0;
  }
  *code_off = sym->value;
  return size ? size : 1;
}

// --- Secondary relocations ---------------------------------------------------------------

bool _kam_elf_adopt_secondary_reloc(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                    unsigned shindex) {
  // False here means that the header is of another kind, but it is also what a failed section
  // build returns.
  if (hdr->sh_type != SHT_SECONDARY_RELOC) return false;
  return _kam_elf_build_section_from_header(abfd, hdr, name, shindex);
}

// The library's printer knows no "z" length: entry numbers are printed as
// unsigned long, which is what size_t is on the hosts this library serves.
static_assert(sizeof(unsigned long) == sizeof(size_t));

// Decodes the secondary relocation sections that apply to SEC and keeps each table in its
// relocation section's info slot, where the copy step finds it. After a bad section the loop goes
// on with the next, so the result can be false while other tables were loaded.
bool _kam_elf_read_secondary_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic) {
  elf_section_record* esd = elf_section_of(sec);
  if (!esd || !esd->has_secondary_relocs) return true;
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  const uint64_t symcount = symbols ? (dynamic ? abfd->dynamic_symbol_count
                                               : abfd->out_symbol_count)
                                    : 0;
  asymbol** const abs_slot = kam_section_symbol_slot(kam_abs_section());
  // In executables and shared objects r_offset is a virtual address. Taking off the section's vma
  // makes it section-relative, as it already is in object files.
  const kam_vma vma_bias = is_exec_or_dynamic(abfd) ? sec->vma : 0;
  bool result = true;
  for (asection* relsec = abfd->sections; relsec; relsec = relsec->next) {
    elf_section_record* rsd = elf_section_of(relsec);
    if (!rsd) continue;
    const Elf_Internal_Shdr& hdr = rsd->this_hdr;
    if (hdr.sh_type != SHT_SECONDARY_RELOC || hdr.sh_info != esd->this_idx) continue;
    const uint64_t entsize = hdr.sh_entsize;
    if (entsize != ci->rel_size && entsize != ci->rela_size) continue;
    if (!bed->howto_from_rela) return false;
    const uint64_t file_size = kam_readable_size(abfd);
    // A readable size of 0 skips the check. The subtraction comes after the offset test, so it
    // cannot wrap for a large sh_offset.
    if (file_size != 0 &&
        (hdr.sh_offset > file_size || hdr.sh_size > file_size - hdr.sh_offset)) {
      kam_set_error(KAM_E_TRUNCATED);
      result = false;
      continue;
    }
    const uint64_t count = hdr.sh_size / entsize;
    // Bounds the count before it is multiplied by the size of the internal record.
    if (count >= (uint64_t{1} << 59)) {
      kam_set_error(KAM_E_TOO_BIG);
      result = false;
      continue;
    }
    const uint64_t bytes = count * entsize;
    auto* native = static_cast<kam_byte*>(kam_heap_alloc(bytes ? bytes : 1));
    if (!native) {
      result = false;
      continue;
    }
    if (kam_set_position(abfd, static_cast<file_ptr>(hdr.sh_offset), SEEK_SET) != 0 ||
        kam_read_bytes(native, bytes, abfd) != bytes) {
      free(native);
      result = false;
      continue;
    }
    auto* relocs = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, (count ? count : 1) * sizeof(arelent)));
    if (!relocs) {
      free(native);
      result = false;
      continue;
    }
    const auto swap_in = entsize == ci->rela_size ? ci->rela_in : ci->rel_in;
    for (uint64_t i = 0; i < count; ++i) {
      Elf_Internal_Rela rela;
      swap_in(abfd, native + i * entsize, &rela);
      arelent* r = &relocs[i];
      r->address = rela.r_offset - vma_bias;
      const uint64_t r_sym = r_sym_of(ci, rela.r_info);
      if (r_sym == 0) {
        // Symbol index 0 means no symbol, and the absolute section's symbol takes its place.
        r->symbol_slot = abs_slot;
      } else if (r_sym > symcount) {
        _kam_report_error("%pB(%pA): relocation %lu has invalid symbol index %lu", abfd, sec,
                          static_cast<unsigned long>(i), static_cast<unsigned long>(r_sym));
        // A bad index makes the result false, but the entry is still filled in with the absolute
        // symbol, so the table has no entry without a slot.
        kam_set_error(KAM_E_BAD_VALUE);
        result = false;
        r->symbol_slot = abs_slot;
      } else {
        // The symbol array leaves out the null symbol, so file index 1 is symbols[0]. An index
        // equal to symcount is therefore still valid. The flag below asks for the symbol to be
        // kept in the output.
        r->symbol_slot = symbols + r_sym - 1;
        (*r->symbol_slot)->flags |= KAM_SYM_KEEP;
      }
      r->addend = static_cast<kam_vma>(rela.r_addend);
      if (!bed->howto_from_rela(abfd, r, &rela) || !r->howto) result = false;
    }
    free(native);
    void** slot = elf_section_info_slot(relsec);
    if (slot == nullptr) {
      result = false;
      continue;
    }
    *slot = relocs;
  }
  return result;
}

// Passes a secondary relocation section on to the output and sets its links there. Headers of
// other types return true and are left alone. Output section numbers and the output symbol table
// must be settled before the call, since both are stored in OHDR.
bool _kam_elf_copy_link_info_fields(const kam* ibfd, kam* obfd, const Elf_Internal_Shdr* ihdr,
                                    Elf_Internal_Shdr* ohdr) {
  if (!ihdr) return false;
  if (ihdr->sh_type != SHT_SECONDARY_RELOC) return true;
  asection* isec = ihdr->kam_section;
  asection* osec = ohdr->kam_section;
  if (!isec || !osec) return false;
  KAM_ASSERT(elf_section_info_of(elf_section_of(osec)) == nullptr);
  // The output section receives the pointer, not a copy. The table lies in the input handle's
  // object memory, so that handle must stay open until the relocations are written.
  void** slot = elf_section_info_slot(osec);
  if (slot == nullptr) return false;
  *slot = elf_section_info_of(elf_section_of(isec));
  // The writer looks for SHT_RELA sections by their sh_info, so the type set here and the index
  // set at the end are what lead it to this one.
  ohdr->sh_type = SHT_RELA;
  ohdr->sh_link = elf_object_of(obfd)->symtab_section;
  if (ohdr->sh_link == 0) {
    _kam_report_error(
        "%pB(%pA): link section cannot be set because the output file does not have a symbol "
        "table",
        obfd, osec);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // Index 0 is the null section, and the upper bound keeps the header lookup below inside the
  // array.
  if (ihdr->sh_info == 0 || ihdr->sh_info >= elf_section_count_of(ibfd)) {
    _kam_report_error("%pB(%pA): info section index is invalid", obfd, osec);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  Elf_Internal_Shdr** headers = elf_section_headers_of(ibfd);
  asection* target = headers && headers[ihdr->sh_info] ? headers[ihdr->sh_info]->kam_section
                                                       : nullptr;
  if (!target || !target->output_section || !elf_section_of(target->output_section)) {
    _kam_report_error(
        "%pB(%pA): info section index cannot be set because the section is not in the output",
        obfd, osec);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The section relocated has another number in the output, so sh_info is translated from input
  // header to input section to output section and then to its index.
  ohdr->sh_info = elf_section_of(target->output_section)->this_idx;
  elf_section_of(target->output_section)->has_secondary_relocs = 1;
  return true;
}

// Encodes the tables of the relocation sections whose sh_info names SEC, into contents allocated
// here. It needs the info slot filled by the copy step. Errors are reported entry by entry and the
// loop goes on, so one call shows as many as it can.
bool _kam_elf_write_secondary_relocs(kam* abfd, asection* sec) {
  if (!sec) return false;
  const elf_class_info* ci = class_of(abfd);
  // The reverse of the reader's bias: section-relative addresses become virtual ones again in
  // executables and shared objects.
  const kam_vma addr_offset = is_exec_or_dynamic(abfd) ? sec->vma : 0;
  const uint32_t idx = elf_section_of(sec)->this_idx;
  bool result = true;
  auto fail = [&](const char* format, asection* relsec) {
    _kam_report_error(format, abfd, relsec);
    kam_set_error(KAM_E_BAD_VALUE);
    result = false;
  };
  for (asection* relsec = abfd->sections; relsec; relsec = relsec->next) {
    elf_section_record* rsd = elf_section_of(relsec);
    if (!rsd) continue;
    Elf_Internal_Shdr* hdr = &rsd->this_hdr;
    if (hdr->sh_type != SHT_RELA || hdr->sh_info != idx) continue;
    // Contents appear on a header when it is processed, so finding some means a second visit.
    if (hdr->contents) {
      fail("%pB(%pA): error: secondary reloc section processed twice", relsec);
      continue;
    }
    const uint64_t entsize = hdr->sh_entsize;
    if (entsize == 0) {
      fail("%pB(%pA): error: secondary reloc section has zero sized entries", relsec);
      continue;
    }
    if (entsize != ci->rel_size && entsize != ci->rela_size) {
      fail("%pB(%pA): error: secondary reloc section has non-standard sized entries", relsec);
      continue;
    }
    const uint64_t count = hdr->sh_size / entsize;
    // Drops a partial last entry: 50 bytes of 24-byte entries become 48.
    hdr->sh_size = count * entsize;
    if (count == 0) {
      fail("%pB(%pA): error: secondary reloc section is empty!", relsec);
      continue;
    }
    hdr->contents = static_cast<kam_byte*>(kam_obj_alloc(abfd, hdr->sh_size));
    if (!hdr->contents) continue;
    const arelent* relocs = static_cast<const arelent*>(elf_section_info_of(rsd));
    if (!relocs) {
      fail("%pB(%pA): error: internal relocs missing for secondary reloc section", relsec);
      continue;
    }
    const auto swap_out = entsize == ci->rela_size ? ci->rela_out : ci->rel_out;
    const asymbol* last_sym = nullptr;
    int64_t last_index = 0;
    for (uint64_t k = 0; k < count; ++k) {
      // Worked on as a copy, because the howto mapping below is given its address while the table
      // is shared with the input section.
      arelent src = relocs[k];
      const asymbol* sym = src.symbol_slot ? *src.symbol_slot : nullptr;
      int64_t n = 0;
      if (sym) {
        // Runs of relocations against one symbol are common, so the last index is kept to save a
        // lookup. An index that was not found is kept as 0, which also reports a missing symbol
        // once per run.
        if (k > 0 && sym == last_sym) {
          n = last_index;
        } else {
          last_sym = sym;
          n = _kam_elf_symbol_index_for_reloc(abfd, src.symbol_slot);
          if (n < 0) {
            _kam_report_error("%pB(%pA): error: secondary reloc %lu references a missing symbol",
                              abfd, relsec, static_cast<unsigned long>(k));
            kam_set_error(KAM_E_BAD_VALUE);
            result = false;
            n = 0;
          }
          last_index = n;
        }
        // A symbol from a handle with another target may bring a howto of that target, which has
        // to be mapped to one of this output before its number is used.
        if (sym->owner && sym->owner->target != abfd->target &&
            !_kam_elf_map_foreign_howto(abfd, &src)) {
          _kam_report_error("%pB(%pA): error: secondary reloc %lu references a deleted symbol",
                            abfd, relsec, static_cast<unsigned long>(k));
          kam_set_error(KAM_E_BAD_VALUE);
          result = false;
          n = 0;
        }
      }
      Elf_Internal_Rela dst{};
      dst.r_offset = src.address + addr_offset;
      if (!src.howto) {
        _kam_report_error("%pB(%pA): error: secondary reloc %lu is of an unknown type", abfd,
                          relsec, static_cast<unsigned long>(k));
        kam_set_error(KAM_E_BAD_VALUE);
        result = false;
        // An entry of unknown type is still written, with symbol 0 and type 0, so that later
        // entries keep their places.
        dst.r_info = r_info_of(ci, 0, 0);
      } else {
        dst.r_info = r_info_of(ci, static_cast<uint64_t>(n), src.howto->number);
      }
      dst.r_addend = static_cast<int64_t>(src.addend);
      swap_out(abfd, &dst, hdr->contents + k * entsize);
    }
  }
  return result;
}

// --- Mapped contents ---------------------------------------------------------------------

bool elf_mmap_section_contents(kam* abfd, asection* sec, kam_byte** buf) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  bool marked = false;
  if (elf_backend_flag(bed, ELF_BE_USE_MMAP) && sec->section_state.compress_state == 0 &&
      !(sec->flags & KAM_SEC_LINKER_CREATED)) {
    const bool write_only = abfd->direction == kam_dir_write;
    const kam_size_type size = write_only ? sec->size : (sec->rawsize ? sec->rawsize : sec->size);
    // A section whose raw size differs from its current size is not taken for mapping.
    const bool whole = write_only || sec->rawsize == 0 || sec->rawsize == sec->size;
    if (whole && size >= _kam_map_threshold()) {
      if (sec->contents) {
        // For a section that qualifies, contents and the mapped mark must go together. Contents
        // without the mark, or the mark without contents, stop the program instead of mixing heap
        // and mapped memory.
        if (!sec->section_state.contents_mapped) KAM_ABORT();
        *buf = sec->contents;
        return true;
      }
      if (sec->section_state.contents_mapped) KAM_ABORT();
      // Set before the read, which has to know that mapping is wanted; *buf is cleared so that no
      // caller's buffer is taken for the destination.
      sec->section_state.contents_mapped = 1;
      *buf = nullptr;
      marked = true;
    }
  }
  if (!kam_full_section_bytes(abfd, sec, buf)) {
    // A failed read leaves nothing mapped; the mark goes too, so that a
    // later attempt starts afresh instead of meeting a mapped section
    // without contents.
    if (marked) sec->section_state.contents_mapped = 0;
    return false;
  }
  if (sec->section_state.contents_mapped) {
    // A mapped read may leave the bytes with the section rather than in
    // the caller's pointer; either way both end up naming them.
    if (*buf)
      sec->contents = *buf;
    else
      *buf = sec->contents;
  }
  return true;
}

bool _kam_elf_link_fetch_section_contents(kam* abfd, asection* sec, kam_byte** buf) {
  return elf_mmap_section_contents(abfd, sec, buf);
}

// Ends what the fetch above began. A section that is not marked as mapped, or has no recorded
// address, is left as it is, so a second call does nothing.
void _kam_elf_link_munmap_section_contents(asection* sec) {
  elf_section_record* esd = elf_section_of(sec);
  if (!esd || !sec->section_state.contents_mapped || !elf_section_extra_of(esd).contents_addr)
    return;
  // A recorded length of 0 is the heap block read where mapping was not
  // possible; a failing unmap aborts.
  _kam_munmap_temporary(elf_section_extra_of(esd).contents_addr,
                        elf_section_extra_of(esd).contents_size);
  // The mark and the pointer are cleared together, since a later fetch aborts on a section that
  // has one without the other. Pointers obtained from the earlier fetch are dead from here on.
  sec->section_state.contents_mapped = 0;
  sec->contents = nullptr;
  elf_section_extra* ex = elf_section_extra_if_made(esd);  // (it holds the mapping)
  ex->contents_addr = nullptr;
  ex->contents_size = 0;
}

// --- Output-header matching ----------------------------------------------------------------

unsigned _kam_elf_find_matching_output_header(kam* obfd, const Elf_Internal_Shdr* ihdr,
                                              unsigned hint) {
  if (!ihdr) {
    KAM_ASSERT(ihdr != nullptr);
    return 0;
  }
  Elf_Internal_Shdr** headers = elf_section_headers_of(obfd);
  const unsigned count = elf_section_count_of(obfd);
  if (!headers) return 0;
  auto matches = [ihdr](const Elf_Internal_Shdr* o) {
    if (!o || o->sh_type != ihdr->sh_type) return false;
    // SHF_INFO_LINK is left out of the comparison, so a header that differs from its input in that
    // flag alone still matches.
    if ((o->sh_flags & ~SHF_INFO_LINK) != (ihdr->sh_flags & ~SHF_INFO_LINK)) return false;
    if (o->sh_addralign != ihdr->sh_addralign || o->sh_entsize != ihdr->sh_entsize) return false;
    // Symbol and string tables can change length when they are rebuilt for the output, so their
    // sizes are not compared.
    return ihdr->sh_type == SHT_SYMTAB || ihdr->sh_type == SHT_STRTAB ||
           o->sh_size == ihdr->sh_size;
  };
  if (hint < count && headers[hint] && matches(headers[hint])) return hint;
  for (unsigned i = 1; i < count; ++i)
    if (matches(headers[i])) return i;
  return 0;
}
