// Recognising XCOFF objects: the file and auxiliary headers, the per-object
// record, the sections made from the section headers, and the file's
// architecture.

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "objfile/xcoff/xcoff.h"
#include "support/probe_table.h"

namespace {

// Recognises an XCOFF file and builds the in-memory object from its headers. coff_recognize_object
// reads and checks the file and auxiliary headers, then coff_section_from_header creates the
// per-object record, chooses the architecture and makes a section from each header, calling
// format-specific steps through the operations table. The order matters: section setup takes
// alignments from the record, and the architecture choice may move the file position. A failure
// undoes the object's fields and storage. Later helpers look up sections by number, copy header
// fields between objects, release symbol buffers and print auxiliary entries.
constexpr uint16_t kModuleTypeDefault = ('1' << 8) | 'L';

// The value 0xffff in cputype means that no auxiliary header supplied one, and makes
// arch_from_header look at the first symbol instead. data_align_power stays 0 from the zeroed
// record, which leaves .data at the format's default alignment.
void init_object_defaults(xcoff_object_data* d) {
  d->text_align_power = 2;
  d->modtype = kModuleTypeDefault;
  d->cputype = 0xffff;
}

// Reads COUNT bytes at POS into BUF; a short read is "file truncated".
bool read_at(kam* abfd, uint64_t pos, void* buf, uint64_t count) {
  if (kam_set_position(abfd, static_cast<file_ptr>(pos), SEEK_SET) != 0) return false;
  kam_size_type got = kam_read_bytes(buf, count, abfd);
  if (got == count) return true;
  // A result of -1 is a failed read whose own error must survive; only a short count is turned
  // into truncation.
  if (got != static_cast<kam_size_type>(-1)) kam_set_error(KAM_E_TRUNCATED);
  return false;
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

const char* const kDwarfNames[] = {".dwinfo", ".dwline", ".dwpbnms", ".dwpbtyp",
                                   ".dwarnge", ".dwabrev", ".dwstr",   ".dwrnges",
                                   ".dwloc",   ".dwframe", ".dwmac"};

// Compares whole names, so a longer name that merely begins like one of these does not count as
// DWARF.
bool is_dwarf_name(const char* name) {
  for (const char* n : kDwarfNames)
    if (strcmp(name, n) == 0) return true;
  return false;
}

// Hashes the section number alone, so a lookup needs nothing but a temporary section with
// target_index set.
uint32_t section_number_hash(const void* element) {
  return static_cast<uint32_t>(static_cast<const asection*>(element)->target_index);
}
// Must agree with section_number_hash on what the key is: sections with equal numbers have to hash
// alike.
int section_number_equal(const void* stored, const void* probe) {
  return static_cast<const asection*>(stored)->target_index ==
         static_cast<const asection*>(probe)->target_index;
}

// Prepares a new section: alignment, the format record, and a native symbol entry. The per-object
// record should exist by now, or the alignments from the auxiliary header are not applied.
bool init_section_common(kam* abfd, asection* sec) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  sec->alignment_power = ops->default_align_power;
  xcoff_object_data* d = xcoff_data(abfd);
  if (d != nullptr) {
    // A power of 0 in the record means none was given, and the format's default stays.
    if (strcmp(sec->name, ".text") == 0 && d->text_align_power != 0)
      sec->alignment_power = d->text_align_power;
    else if (strcmp(sec->name, ".data") == 0 && d->data_align_power != 0)
      sec->alignment_power = d->data_align_power;
  }
  bool dwarf = is_dwarf_name(sec->name);
  // DWARF sections are packed at byte alignment, since padding between joined pieces would be read
  // as data.
  if (dwarf) sec->alignment_power = 0;

  auto* rec = static_cast<coff_section_record*>(kam_obj_alloc_zeroed(abfd, sizeof(coff_section_record)));
  if (rec == nullptr) return false;
  sec->format_data = rec;

  if (!_kam_generic_on_section_created(abfd, sec)) return false;
  auto* native = static_cast<combined_entry_type*>(
      kam_obj_alloc_zeroed(abfd, 10 * sizeof(combined_entry_type)));
  // The block has ten zeroed entries, of which the first becomes the section symbol and the rest
  // leave room for auxiliary entries.
  if (native == nullptr) return false;
  native->flags = COFF_ENTRY_SYMBOL;
  native->u.syment.type = 0;
  native->u.syment.sclass = dwarf ? C_DWARF : C_STAT;
  // The entry is attached only if the section's symbol already exists; the lookup does not create
  // one.
  if (coff_symbol* cs = coff_symbol_of(kam_section_symbol_if_made(sec))) cs->native = native;

  // The longer prefix is tested first because .stabstr also begins with .stab. These name rules
  // come last and so override the alignments chosen above.
  if (starts_with(sec->name, ".stabstr"))
    sec->alignment_power = 0;
  else if (starts_with(sec->name, ".stab"))
    sec->alignment_power = 2;
  else if (strcmp(sec->name, ".ctors") == 0 || strcmp(sec->name, ".dtors") == 0)
    sec->alignment_power = 2;
  return true;
}

void* object_from_header(kam* abfd, const coff_file_header* fh, const coff_aux_header* ah,
                         bool is64) {
  auto* d = static_cast<xcoff_object_data*>(kam_obj_alloc_zeroed(abfd, sizeof(xcoff_object_data)));
  if (d == nullptr) return nullptr;
  init_object_defaults(d);
  // The record is attached before anything else is filled in, so that failure handling and later
  // steps can reach it through the object.
  abfd->private_data = d;
  const coff_format_ops* ops = coff_ops_of(abfd);
  d->symtab_offset = fh->symtab_offset;
  d->raw_syment_count = fh->symbol_count;
  d->conversion_table_size = static_cast<uint32_t>(fh->symbol_count);
  d->local_n_btmask = 0xf;
  d->local_n_btshft = 4;
  d->local_n_tmask = 0x30;
  d->local_n_tshift = 2;
  d->local_symesz = ops->syment_size;
  d->local_auxesz = ops->auxent_size;
  d->local_linesz = ops->lineno_size;
  d->timestamp = fh->timestamp;
  // This flag is what later admits the file to the dynamic symbol and relocation readers.
  if (fh->flags & F_SHROBJ) abfd->file_flags |= KAM_FILE_DYNAMIC;
  // Fields are taken over only from a full-sized auxiliary header. With a shorter one, as
  // relocatable objects may have, the values from init_object_defaults remain.
  if (ah != nullptr && fh->aouthdr_size >= ops->aouthdr_size) {
    d->full_aouthdr = 1;
    d->toc = ah->toc;
    d->sntoc = ah->sn_toc;
    d->snentry = ah->sn_entry;
    d->text_align_power = ah->text_align;
    d->data_align_power = ah->data_align;
    d->modtype = ah->module_type;
    d->cputype = ah->cpu;
    d->maxdata = ah->max_data;
    d->maxstack = ah->max_stack;
    if (is64 && fh->magic == XCOFF64_MAGIC) d->xcoff64 = 1;
  }
  return d;
}

// Picks architecture and machine from the processor type in the auxiliary header, else from the
// first symbol, else from the format's defaults. It may read the symbol table and so move the file
// position.
bool arch_from_header(kam* abfd, const coff_file_header* fh, bool is64) {
  uint32_t arch = kam_arch_unknown;
  uint64_t mach = 0;
  const xcoff_format_ops* xops = xcoff_ops_of(abfd);
  bool known = is64 ? (fh->magic == XCOFF64_MAGIC || fh->magic == XCOFF64_AIX5_MAGIC)
                    : (fh->magic == XCOFF32_MAGIC || fh->magic == XCOFF32_MAGIC_OLD1 ||
                       fh->magic == XCOFF32_MAGIC_OLD2);
  if (known) {
    xcoff_object_data* d = xcoff_data(abfd);
    unsigned cputype = d != nullptr ? d->cputype : 0xffff;
    if (cputype == 0xffff) {
      // A stripped file has no symbol to ask, so 0 remains and leads to the default case below.
      cputype = 0;
      if (fh->symbol_count != 0) {
        // One symbol entry is 18 bytes in both formats, with the type at 14 and the storage class
        // at 16, so the same offsets serve both.
        kam_byte buf[18];
        if (!read_at(abfd, fh->symtab_offset, buf, sizeof buf)) return false;
        // Only a C_FILE symbol carries the processor type, in the low byte of its type field:
        // 0x0003 selects case 3.
        if (buf[16] == C_FILE) cputype = abfd->target->hdr_load16(buf + 14) & 0xff;
      }
    }
    switch (cputype) {
      case 1:
        arch = kam_arch_powerpc, mach = 601;
        break;
      case 2:
        arch = kam_arch_powerpc, mach = 620;
        break;
      case 3:
        arch = kam_arch_powerpc, mach = 32;
        break;
      case 4:
        arch = kam_arch_rs6000, mach = 6000;
        break;
      default:
        arch = xops->arch, mach = xops->mach;
        break;
    }
  }
  // An unrecognised magic number is no failure here; the object just gets the unknown processor.
  if (arch == kam_arch_unknown) {
    abfd->cpu = &kam_cpu_unknown;
    return true;
  }
  return abfd->target->choose_arch_mach(abfd, arch, mach);
}

// Turns header type bits into section flags. The first matching bit in the chain decides, so the
// order of the tests matters, and the name is consulted only when no listed bit is set.
bool section_flags_from_header(kam* abfd, const coff_section_header* sh, const char* name,
                               flagword* out) {
  const uint32_t type = static_cast<uint32_t>(sh->flags & 0xffff);
  // For text, data and thread data this bit replaces the load and allocate flags and adds the
  // shared library flag. For the other types it is simply added: bss with it becomes never-load
  // plus allocate.
  const flagword noload = (type & STYP_NOLOAD) ? flagword{KAM_SEC_NEVER_LOAD} : flagword{0};
  flagword f;
  const bool ldr = (type & STYP_NOLOAD) != 0;
  if (type & STYP_TEXT)
    f = ldr ? KAM_SEC_CODE | KAM_SEC_NEVER_LOAD | KAM_SEC_SHARED_LIBRARY
            : KAM_SEC_CODE | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  else if (type & STYP_DATA)
    f = ldr ? KAM_SEC_DATA | KAM_SEC_NEVER_LOAD | KAM_SEC_SHARED_LIBRARY
            : KAM_SEC_DATA | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  else if (type & STYP_BSS)
    f = noload | KAM_SEC_ALLOC;
  else if (type & STYP_INFO)
    f = noload;
  else if (type & STYP_PAD)
    f = 0;
  else if (type & STYP_TDATA)
    f = ldr ? KAM_SEC_DATA | KAM_SEC_THREAD_LOCAL | KAM_SEC_NEVER_LOAD | KAM_SEC_SHARED_LIBRARY
            : KAM_SEC_DATA | KAM_SEC_THREAD_LOCAL | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  else if (type & STYP_TBSS)
    f = noload | KAM_SEC_THREAD_LOCAL | KAM_SEC_ALLOC;
  else if (type & (STYP_EXCEPT | STYP_LOADER | STYP_TYPCHK))
    f = noload | KAM_SEC_LOAD;
  else if (type & STYP_DWARF)
    f = noload | KAM_SEC_DEBUGGING;
  else if (strcmp(name, ".text") == 0)
    f = KAM_SEC_CODE | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  else if (strcmp(name, ".data") == 0)
    f = KAM_SEC_DATA | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  else if (strcmp(name, ".bss") == 0)
    f = noload | KAM_SEC_ALLOC;
  else if (starts_with(name, ".debug") || starts_with(name, ".zdebug") ||
           starts_with(name, ".stab"))
    f = noload;
  else
    f = noload | KAM_SEC_ALLOC | KAM_SEC_LOAD;
  // Both bits together mean read-only data, so the code flags chosen by the text test are
  // replaced, not extended.
  if ((type & STYP_OVRFLO) && (type & STYP_TEXT))
    f = KAM_SEC_READONLY | KAM_SEC_LOAD | KAM_SEC_ALLOC;
  if ((abfd->target->allowed_section_flags & KAM_SEC_SMALL_DATA) &&
      (starts_with(name, ".sbss") || starts_with(name, ".sdata")))
    f |= KAM_SEC_SMALL_DATA;
  if (out == nullptr) return false;
  *out = f;
  return true;
}

// Handles the extra header XCOFF uses when a section has too many relocations or line numbers for
// 16-bit counts. Such a header holds the real counts in its address fields: paddr for relocations,
// vaddr for line numbers.
void merge_overflow_section(kam* abfd, asection* sec, const coff_section_header* sh) {
  if (!(sh->flags & STYP_OVRFLO)) return;
  // The counts of the overflow header name the primary section.
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    // The overflow header's nreloc holds the number of the section it extends, so nreloc 2 updates
    // the section with target_index 2. Only sections already listed can match, so the primary
    // header must come first; without a match the overflow section stays in the list.
    if (s == sec || static_cast<uint64_t>(s->target_index) != sh->nreloc) continue;
    s->reloc_count = static_cast<uint32_t>(sh->paddr);
    coff_section_data(s)->lineno_count = static_cast<uint32_t>(sh->vaddr);
    // The overflow header itself is no section of the file.
    _kam_unlink_listed_section(abfd, sec);
    return;
  }
}

// The tables are cleared after being destroyed, so a second call does nothing, and
// coff_section_by_index can build its table anew.
void release_section_tables(kam* abfd) {
  xcoff_object_data* d = xcoff_data(abfd);
  if (d == nullptr) return;
  if (d->section_by_index) probe_table_destroy(d->section_by_index);
  if (d->section_by_target_index) probe_table_destroy(d->section_by_target_index);
  d->section_by_index = nullptr;
  d->section_by_target_index = nullptr;
}

bool is_debug_name(const char* name) {
  return starts_with(name, ".debug_") || starts_with(name, ".zdebug_") ||
         starts_with(name, ".gnu.debuglto_.debug_") || starts_with(name, ".gnu.linkonce.wi.");
}

}  // namespace

// ---------------------------------------------------------------------------

bool xcoff_new_object_data(kam* abfd) {
  auto* d = static_cast<xcoff_object_data*>(kam_obj_alloc_zeroed(abfd, sizeof(xcoff_object_data)));
  if (d == nullptr) return false;
  // Used when there is no file header to read from: the object starts with default values.
  init_object_defaults(d);
  abfd->private_data = d;
  return true;
}

// The 32-bit and 64-bit entry points here and below share one body and differ at most in the is64
// argument.
void* coff_object_from_header(kam* abfd, const coff_file_header* fh, const coff_aux_header* ah) {
  return object_from_header(abfd, fh, ah, false);
}
void* coff64_object_from_header(kam* abfd, const coff_file_header* fh,
                                const coff_aux_header* ah) {
  return object_from_header(abfd, fh, ah, true);
}

bool coff_accept_magic(kam*, const coff_file_header* fh) {
  return fh->magic == XCOFF32_MAGIC || fh->magic == XCOFF32_MAGIC_OLD1 ||
         fh->magic == XCOFF32_MAGIC_OLD2;
}

// The flavour is tested first because xcoff_ops_of is meaningful only for an XCOFF target. Unlike
// the 32-bit check, it accepts just the one magic number that belongs to this target.
bool coff64_accept_magic(kam* abfd, const coff_file_header* fh) {
  if (abfd->target->flavour != kam_flavour_xcoff) return false;
  return fh->magic == xcoff_ops_of(abfd)->magic;
}

bool coff_arch_from_header(kam* abfd, const coff_file_header* fh) {
  return arch_from_header(abfd, fh, false);
}
bool coff64_arch_from_header(kam* abfd, const coff_file_header* fh) {
  return arch_from_header(abfd, fh, true);
}

bool coff_section_flags_from_header(kam* abfd, const coff_section_header* sh, const char* name,
                                    asection*, flagword* out) {
  return section_flags_from_header(abfd, sh, name, out);
}
bool coff64_section_flags_from_header(kam* abfd, const coff_section_header* sh,
                                      const char* name, asection*, flagword* out) {
  return section_flags_from_header(abfd, sh, name, out);
}

void coff_merge_overflow_section(kam* abfd, asection* sec, const coff_section_header* sh) {
  merge_overflow_section(abfd, sec, sh);
}
void coff64_merge_overflow_section(kam* abfd, asection* sec, const coff_section_header* sh) {
  merge_overflow_section(abfd, sec, sh);
}

bool coff_init_section(kam* abfd, asection* sec) { return init_section_common(abfd, sec); }
bool coff64_init_section(kam* abfd, asection* sec) { return init_section_common(abfd, sec); }

void coff_recognize_cleanup(kam* abfd) { release_section_tables(abfd); }

// Tests whether the file is in this format, reading from the current position. The file header,
// the auxiliary header and the section headers are read one after another, so no seek may come in
// between.
kam_probe_cleanup coff_recognize_object(kam* abfd) {
  const coff_format_ops* ops = coff_ops_of(abfd);
  kam_byte filehdr[24];
  uint64_t readable = kam_readable_size(abfd);
  if ((readable != 0 && readable < ops->filehdr_size) ||
      kam_read_bytes(filehdr, ops->filehdr_size, abfd) != ops->filehdr_size) {
    // A file too short for the header is just another format, but a system error is kept so that
    // the caller can see it.
    if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  coff_file_header fh{};
  ops->read_filehdr(abfd, filehdr, &fh);
  if (!ops->magic_ok(abfd, &fh)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // This test also bounds the read into the 120-byte buffer below, which must be at least as large
  // as any format's aouthdr_size.
  if (fh.aouthdr_size > ops->aouthdr_size) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  coff_aux_header ah{};
  const coff_aux_header* ahp = nullptr;
  if (fh.aouthdr_size != 0) {
    // Zero-filled, so fields beyond the end of a short auxiliary header decode as 0.
    kam_byte buf[120] = {};
    // A readable size of 0 means no limit is known; the check is then skipped and the read itself
    // finds a truncated file.
    if (readable != 0 && readable < fh.aouthdr_size) {
      kam_set_error(KAM_E_TRUNCATED);
      return nullptr;
    }
    kam_size_type got = kam_read_bytes(buf, fh.aouthdr_size, abfd);
    if (got != fh.aouthdr_size) {
      if (got != static_cast<kam_size_type>(-1)) kam_set_error(KAM_E_TRUNCATED);
      return nullptr;
    }
    ops->read_aouthdr(abfd, buf, &ah);
    ahp = &ah;
  }
  return coff_section_from_header(abfd, fh.section_count, &fh, ahp);
}

kam_probe_cleanup coff_section_from_header(kam* abfd, uint32_t nscns, const coff_file_header* fh,
                                           const coff_aux_header* ah) {
  // The caller must have left the file position at the first section header. On success the
  // cleanup function is returned, and null means failure.
  const coff_format_ops* ops = coff_ops_of(abfd);
  const flagword saved_flags = abfd->file_flags;
  const kam_vma saved_start = abfd->start_address;
  const uint32_t saved_symbol_count = abfd->out_symbol_count;
  // Marks the start of this attempt's allocations, so that a failure can give back everything
  // allocated since in one call.
  void* marker = kam_obj_alloc(abfd, 1);
  if (marker == nullptr) return nullptr;
  kam_byte* headers = nullptr;

  auto fail = [&]() -> kam_probe_cleanup {
    free(headers);
    // The lookup tables are reached through the record, which lies in the storage released next,
    // so they must go first.
    release_section_tables(abfd);
    kam_obj_release(abfd, marker);
    abfd->private_data = nullptr;
    abfd->file_flags = saved_flags;
    abfd->start_address = saved_start;
    abfd->out_symbol_count = saved_symbol_count;
    return nullptr;
  };

  // F_RELFLG, F_LNNO and F_LSYMS record that something was stripped, hence the inverted tests;
  // F_EXEC states a presence.
  if (!(fh->flags & F_RELFLG)) abfd->file_flags |= KAM_FILE_HAS_RELOC;
  if (fh->flags & F_EXEC) abfd->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  if (!(fh->flags & F_LNNO)) abfd->file_flags |= KAM_FILE_HAS_LINENO;
  if (!(fh->flags & F_LSYMS)) abfd->file_flags |= KAM_FILE_HAS_LOCALS;
  if (fh->symbol_count != 0) {
    abfd->file_flags |= KAM_FILE_HAS_SYMS;
    abfd->out_symbol_count = static_cast<uint32_t>(fh->symbol_count);
  }
  // The entry address is taken from any auxiliary header, even one too short for
  // object_from_header to use.
  abfd->start_address = ah != nullptr ? ah->entry : 0;

  // Must come before the sections are made, since their setup reads alignments from the new
  // record, and before the architecture step, which reads its cputype.
  if (ops->object_from_header(abfd, fh, ah) == nullptr) return fail();

  const uint64_t hdr_bytes = uint64_t{ops->scnhdr_size} * nscns;
  if (nscns != 0) {
    uint64_t readable = kam_readable_size(abfd);
    if (readable != 0 && readable < hdr_bytes) {
      kam_set_error(KAM_E_TRUNCATED);
      return fail();
    }
    // All headers are read in one go before the architecture step, which may seek to the symbol
    // table and lose this position.
    headers = static_cast<kam_byte*>(kam_heap_alloc(hdr_bytes));
    if (headers == nullptr) return fail();
    kam_size_type got = kam_read_bytes(headers, hdr_bytes, abfd);
    if (got != hdr_bytes) {
      if (got != static_cast<kam_size_type>(-1)) kam_set_error(KAM_E_TRUNCATED);
      return fail();
    }
  }
  if (!ops->arch_from_header(abfd, fh)) return fail();

  for (uint32_t i = 0; i < nscns; ++i) {
    coff_section_header sh{};
    ops->read_scnhdr(abfd, headers + uint64_t{i} * ops->scnhdr_size, &sh);
    // A section name fills up to eight bytes without a terminator, so a ninth is added. The copy
    // lives in the object's storage, as long as the section does.
    char* name = static_cast<char*>(kam_obj_alloc(abfd, 9));
    if (name == nullptr) return fail();
    memcpy(name, sh.name, 8);
    name[8] = 0;
    asection* sec = kam_create_section_with_flags(abfd, name, 0);
    if (sec == nullptr) return fail();
    // Relies on section creation having attached a record, as init_section_common does.
    coff_section_record* rec = coff_section_data(sec);
    sec->vma = sh.vaddr;
    if (!kam_set_section_lma(sec, sh.paddr)) return fail();
    sec->size = sh.size;
    sec->filepos = static_cast<file_ptr>(sh.scnptr);
    rec->rel_filepos = static_cast<file_ptr>(sh.relptr);
    rec->line_filepos = static_cast<file_ptr>(sh.lnnoptr);
    sec->reloc_count = static_cast<uint32_t>(sh.nreloc);
    rec->lineno_count = static_cast<uint32_t>(sh.nlnno);
    // Numbers are one-based header positions, as symbols refer to them. Removing an overflow
    // section leaves a gap and does not renumber the others.
    sec->target_index = static_cast<int32_t>(i + 1);
    // Runs after the number is set and the section is listed, since overflow merging compares
    // numbers and may take this section out of the list.
    ops->section_setup(abfd, sec, &sh);
    flagword flags = 0;
    if (!ops->section_flags(abfd, &sh, name, sec, &flags)) return fail();
    if (flags & KAM_SEC_SHARED_LIBRARY) rec->lineno_count = 0;
    // Relocations and contents are judged by the header's count and file offset, not by its type
    // bits, and are added to the flags from section_flags.
    if (sh.nreloc != 0) flags |= KAM_SEC_RELOC;
    if (sh.scnptr != 0) flags |= KAM_SEC_HAS_CONTENTS;
    sec->flags = flags;
    // Compression is considered only after sec->flags is set, and only for debugging sections with
    // contents. A compressed section is expanded on request; an uncompressed, non-empty one is
    // compressed on request.
    if ((flags & KAM_SEC_DEBUGGING) && (flags & KAM_SEC_HAS_CONTENTS) && is_debug_name(name)) {
      if (kam_section_has_compression_header(abfd, sec)) {
        if (abfd->file_flags & KAM_FILE_DECOMPRESS) {
          if (!kam_start_section_decompression(abfd, sec)) {
            _kam_report_error("%pB: unable to decompress section %s", abfd, name);
            return fail();
          }
          // For linker input, a name such as .zdebug_info loses its z, so that the section joins
          // its uncompressed namesakes.
          if (abfd->linker_input && name[1] == 'z')
            kam_change_section_name(sec, coff_decompressed_section_name(abfd, name));
        }
      } else if ((abfd->file_flags & KAM_FILE_COMPRESS) && sec->size != 0) {
        if (!kam_start_section_compression(abfd, sec)) {
          _kam_report_error("%pB: unable to compress section %s", abfd, name);
          return fail();
        }
      }
    }
  }
  // The sections hold their own copies of what they need, so the raw headers can go.
  free(headers);
  return coff_recognize_cleanup;
}

// ---------------------------------------------------------------------------

bool xcoff_copy_object_fields(kam* ibfd, kam* obfd) {
  // Objects of different targets, or without records, have nothing to copy, and that counts as
  // success.
  if (ibfd->target != obfd->target) return true;
  xcoff_object_data* in = xcoff_data(ibfd);
  xcoff_object_data* out = xcoff_data(obfd);
  if (in == nullptr || out == nullptr) return true;
  out->full_aouthdr = in->full_aouthdr;
  out->toc = in->toc;
  // Section numbers differ between input and output, so they are translated through the output
  // section. 0 means no section, and is also the answer when the input section was dropped.
  auto map_number = [&](int32_t n) -> int32_t {
    if (n == 0) return 0;
    asection* s = coff_section_by_index(ibfd, n);
    if (s == nullptr || s->output_section == nullptr) return 0;
    return s->output_section->target_index;
  };
  out->sntoc = map_number(in->sntoc);
  out->snentry = map_number(in->snentry);
  out->text_align_power = in->text_align_power;
  out->data_align_power = in->data_align_power;
  out->modtype = in->modtype;
  out->cputype = in->cputype;
  out->maxdata = in->maxdata;
  out->maxstack = in->maxstack;
  return true;
}

namespace {
bool apply_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  if (!_kam_generic_choose_arch_mach(abfd, arch, mach)) return false;
  // An unknown architecture is accepted, as arch_from_header may leave one; otherwise only the
  // RS/6000 and PowerPC families are.
  if (arch == kam_arch_unknown) return true;
  if (arch != kam_arch_rs6000 && arch != kam_arch_powerpc) return false;
  KAM_ASSERT(abfd->target->flavour == kam_flavour_xcoff);
  return true;
}
}  // namespace

bool coff_apply_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  return apply_arch_mach(abfd, arch, mach);
}
bool coff64_apply_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  return apply_arch_mach(abfd, arch, mach);
}

// Finds a section by the number a symbol carries. It does not return null: a number without a
// section gives the undefined section.
asection* coff_section_by_index(kam* abfd, int32_t index) {
  // These two are negative markers, not positions, so they are tested before the general case for
  // numbers up to 0.
  if (index == N_DEBUG || index == N_ABS) return kam_abs_section();
  if (index <= 0) return kam_und_section();
  xcoff_object_data* d = xcoff_data(abfd);
  if (d != nullptr) {
    if (d->section_by_index == nullptr) {
      // The table is made on the first lookup. If that fails, the walk over the section list at
      // the end gives the answer more slowly.
      d->section_by_index =
          probe_table_create_quiet(10, section_number_hash, section_number_equal, nullptr);
      if (d->section_by_index != nullptr) {
        for (asection* s = abfd->sections; s != nullptr; s = s->next) {
          void** slot = probe_table_locate(d->section_by_index, s, PROBE_MAY_ADD);
          if (slot == nullptr) break;
          // The first section listed with a number wins, which matches what the walk over the list
          // would return.
          if (*slot == nullptr) *slot = s;
        }
      }
    }
    if (d->section_by_index != nullptr) {
      // A temporary section with only its number set is enough, because hashing and comparison
      // look at nothing else.
      asection probe{};
      probe.target_index = index;
      if (auto* s = static_cast<asection*>(probe_table_lookup(d->section_by_index, &probe)))
        return s;
      return kam_und_section();
    }
  }
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (s->target_index == index) return s;
  return kam_und_section();
}

// Frees raw symbols and strings unless a keep flag says that they are still in use. Pointers are
// cleared, so the call can be repeated.
bool coff_release_symbol_buffers(kam* abfd) {
  if (!coff_flavoured(abfd)) return false;
  xcoff_object_data* d = xcoff_data(abfd);
  if (d == nullptr) return true;
  if (!d->keep_syms && d->external_syms != nullptr) {
    // Unmapping takes the base address and length of the mapping, which may differ from
    // external_syms, where the symbols begin.
    _kam_munmap_temporary(d->external_syms_base, d->external_syms_map_length);
    d->external_syms = nullptr;
    d->external_syms_base = nullptr;
    d->external_syms_map_length = 0;
  }
  if (!d->keep_strings && d->strings != nullptr) {
    free(d->strings);
    d->strings = nullptr;
    d->strings_size = 0;
  }
  return true;
}

// Turns .zdebug_info into .debug_info by dropping the second character, whatever it is; callers
// check for the z. If allocation fails or the name is too short, the old name is returned.
const char* coff_decompressed_section_name(kam* abfd, const char* name) {
  size_t len = strlen(name);
  if (len < 2) return name;
  char* out = static_cast<char*>(kam_obj_alloc(abfd, len));
  if (out == nullptr) return name;
  out[0] = '.';
  // Copies the terminator too. For the 12 characters of .zdebug_info, 11 bytes are copied after
  // the dot, which fills the 12 allocated.
  memcpy(out + 1, name + 2, len - 1);
  return out;
}

namespace {
bool print_aux_entry(kam*, FILE* stream, combined_entry_type* table, combined_entry_type* symbol,
                     combined_entry_type* aux, int index) {
  const internal_syment& s = symbol->u.syment;
  // Returning false means nothing was printed. Only external, hidden and weak symbols have a csect
  // entry, and it is the last of their auxiliary entries, so with numaux 2 only index 1 is
  // handled.
  if (!(s.sclass == C_EXT || s.sclass == C_HIDEXT || s.sclass == C_WEAKEXT)) return false;
  if (index + 1 != s.numaux) return false;
  const auto& c = aux->u.auxent.csect;
  fprintf(stream, "AUX ");
  // For a label, scnlen refers to the symbol of the containing csect, while for other types it is
  // a plain value.
  if ((c.smtyp & 7) == XTY_LD) {
    fprintf(stream, "indx ");
    // Once the reference has been turned into a pointer, the index is recovered as the distance
    // from the start of the table.
    if (aux->flags & COFF_ENTRY_SCNLEN_PTR)
      fprintf(stream, "%4ld", static_cast<long>(c.scnlen.p - table));
    else
      fprintf(stream, "%4lu", static_cast<unsigned long>(c.scnlen.index));
  } else {
    fprintf(stream, "val %5lu", static_cast<unsigned long>(c.scnlen.index));
  }
  // smtyp packs two values: the low three bits are the type and the rest the alignment power, so
  // 17 prints as typ 1 and algn 2.
  fprintf(stream, " prmhsh %u snhsh %u typ %d algn %d clss %u stb %u snstb %u",
          static_cast<unsigned>(c.parmhash), static_cast<unsigned>(c.snhash), c.smtyp & 7,
          c.smtyp >> 3, static_cast<unsigned>(c.smclas), static_cast<unsigned>(c.stab),
          static_cast<unsigned>(c.snstab));
  return true;
}
}  // namespace

bool coff_print_aux_entry(kam* abfd, FILE* stream, combined_entry_type* table,
                          combined_entry_type* symbol, combined_entry_type* aux, int index) {
  return print_aux_entry(abfd, stream, table, symbol, aux, index);
}
bool coff64_print_aux_entry(kam* abfd, FILE* stream, combined_entry_type* table,
                            combined_entry_type* symbol, combined_entry_type* aux, int index) {
  return print_aux_entry(abfd, stream, table, symbol, aux, index);
}
