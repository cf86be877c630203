// The generic operations of ELF target vectors.

#include "objfile/elf/elf_vector_ops.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/stabs.h"
#include "objfile/symbol.h"

namespace {

// Supplies the operations that ELF target vectors share, passing the work that differs between
// 32-bit and 64-bit files to the class record found here. Symbols and relocations are fetched in
// two steps: the caller asks a sizing function for a byte count, provides an array of that size,
// then calls the matching gather function to fill it with pointers. Both steps answer -1 on
// failure. The header-size and section-writing functions work from the output layout, which must
// exist before section bytes can be placed in the file.
const elf_class_info* class_of(kam* abfd) { return elf_backend_of(abfd)->class_info; }

long table_bytes(kam* abfd, uint64_t sh_size) {
  const unsigned sym_size = class_of(abfd)->sym_size;
  uint64_t n = sh_size / sym_size;
  // With n below 2^60 the product n * 8 stays below 2^63 and fits the signed result. A table of
  // 240 bytes with 24-byte symbols has n = 10 and needs 80 bytes.
  if (n >= (uint64_t{1} << 60)) {
    kam_set_error(KAM_E_TOO_BIG);
    return -1;
  }
  if (sh_size < sym_size) return 8;
  if (abfd->direction == kam_dir_write) return static_cast<long>(n * 8);
  // A symbol takes more bytes in the file than its 8-byte pointer takes here, so a pointer array
  // larger than the file proves the header's size wrong. A readable size of 0 turns the test off.
  uint64_t readable = kam_readable_size(abfd);
  if (readable != 0 && readable < n * 8) {
    kam_set_error(KAM_E_TRUNCATED);
    return -1;
  }
  return static_cast<long>(n * 8);
}

// Whether SEC is a relocation section against the dynamic symbol table.
bool is_dynamic_reloc_section(elf_object_record* rec, asection* sec) {
  elf_section_record* es = elf_section_of(sec);
  if (!es) return false;
  const Elf_Internal_Shdr& h = es->this_hdr;
  // The sh_link of a relocation section names its symbol table, which tells dynamic relocations
  // from ordinary ones. The sh_size of a compressed section does not measure its entries, so those
  // are left out.
  return (h.sh_type == SHT_REL || h.sh_type == SHT_RELA) && h.sh_link == rec->dynsymtab_section &&
         !(h.sh_flags & SHF_COMPRESSED);
}

}  // namespace

long _kam_elf_symtab_bytes(kam* abfd) {
  return table_bytes(abfd, elf_object_of(abfd)->symtab_hdr.sh_size);
}

long _kam_elf_dynamic_symtab_bytes(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  const elf_dynamic_part& dyn = elf_dynamic_of(rec);
  // Without a dynamic symbol section, the count kept from the dynamic segment is used; if that is
  // 0 too, the call is an error.
  if (rec->dynsymtab_section == 0) {
    if (dyn.dt_symtab_count == 0) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return -1;
    }
    if (dyn.dt_symtab_count >= (uint64_t{1} << 60)) {
      kam_set_error(KAM_E_TOO_BIG);
      return -1;
    }
    return static_cast<long>(dyn.dt_symtab_count * 8);
  }
  return table_bytes(abfd, dyn.dynsymtab_hdr.sh_size);
}

long _kam_elf_gather_symbols(kam* abfd, asymbol** array) {
  long n = class_of(abfd)->load_symbols(abfd, array, false);
  if (n >= 0) abfd->out_symbol_count = static_cast<uint32_t>(n);
  return n;
}

long _kam_elf_gather_dynamic_symbols(kam* abfd, asymbol** array) {
  long n = class_of(abfd)->load_symbols(abfd, array, true);
  if (n >= 0) abfd->dynamic_symbol_count = static_cast<uint32_t>(n);
  return n;
}

long _kam_elf_reloc_vector_bytes(kam* abfd, asection* sec) {
  if ((sec->flags & KAM_SEC_RELOC) && abfd->direction != kam_dir_write) {
    elf_section_record* es = elf_section_of(sec);
    uint64_t a = elf_reloc_slot_size(elf_rel_slot_of(es));
    uint64_t b = elf_reloc_slot_size(es->rela);
    uint64_t readable = kam_readable_size(abfd);
    // Testing a against UINT64_MAX - b first keeps the sum from wrapping to a small number that
    // would pass the size test.
    if (a > UINT64_MAX - b || (readable != 0 && a + b > readable)) {
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
  }
  // The extra slot holds the null that _kam_elf_gather_relocs appends, so 3 relocations need 32
  // bytes. The count is widened before the addition so that the largest 32-bit count does not wrap
  // to 0.
  return static_cast<long>((uint64_t{sec->reloc_count} + 1) * 8);
}

long _kam_elf_gather_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols) {
  if (!class_of(abfd)->load_relocs(abfd, sec, symbols, false)) return -1;
  uint32_t n = kam_section_rare_of(sec).relocation ? sec->reloc_count : 0;
  // The array receives pointers into the section's own relocation storage, not copies.
  for (uint32_t i = 0; i < n; ++i) array[i] = &kam_section_rare_of(sec).relocation[i];
  array[n] = nullptr;
  return n;
}

long _kam_elf_dynamic_reloc_vector_bytes(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->dynsymtab_section == 0) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  uint64_t count = 1;
  uint64_t bytes = 0;
  for (asection* s = abfd->sections; s; s = s->next) {
    if (!is_dynamic_reloc_section(rec, s)) continue;
    const Elf_Internal_Shdr& h = elf_section_of(s)->this_hdr;
    if (h.sh_size > UINT64_MAX - bytes) {
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
    bytes += h.sh_size;
    // An entry size of 0 would divide by zero, so such a section adds nothing. A 72-byte section
    // of 24-byte entries adds 3 to the initial 1 for the closing null, giving 32 bytes.
    count += h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
    if (count >= (uint64_t{1} << 60)) {
      kam_set_error(KAM_E_TOO_BIG);
      return -1;
    }
  }
  if (count >= 2 && abfd->direction != kam_dir_write) {
    uint64_t readable = kam_readable_size(abfd);
    if (readable != 0 && readable < bytes) {
      kam_set_error(KAM_E_TRUNCATED);
      return -1;
    }
  }
  return static_cast<long>(count * 8);
}

long _kam_elf_gather_dynamic_relocs(kam* abfd, arelent** array, asymbol** symbols) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->dynsymtab_section == 0) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  long total = 0;
  for (asection* s = abfd->sections; s; s = s->next) {
    if (!is_dynamic_reloc_section(rec, s)) continue;
    if (!class_of(abfd)->load_relocs(abfd, s, symbols, true)) return -1;
    const Elf_Internal_Shdr& h = elf_section_of(s)->this_hdr;
    uint64_t n = h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
    if (!kam_section_rare_of(s).relocation) n = 0;
    // The section test and the division match those in _kam_elf_dynamic_reloc_vector_bytes; they
    // must stay in step, or this loop can overrun an array sized there.
    for (uint64_t i = 0; i < n; ++i) array[total++] = &kam_section_rare_of(s).relocation[i];
  }
  array[total] = nullptr;
  return total;
}

asymbol* _kam_elf_new_symbol(kam* abfd) {
  auto* r = static_cast<elf_symbol_record*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_symbol_record)));
  if (!r) return nullptr;
  r->symbol.owner = abfd;
  return &r->symbol;
}

void _kam_elf_symbol_info(kam*, asymbol* sym, kam_symbol_summary* out) {
  kam_fill_symbol_summary(sym, out);
}

bool _kam_elf_local_label_test(kam*, const char* name) {
  // Each test stops at the first mismatch, so a short or empty name is not read past its
  // terminator. Names such as ".L5" and "..x" are local; "L1" alone is not, since a byte of value
  // 1 must follow the digit.
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (strncmp(name, "_.L_", 4) == 0) return true;
  if (name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\x01') return true;
  return false;
}

kam_line_info* _kam_elf_get_lineno(kam*, asymbol*) { KAM_ABORT(); }

bool _kam_elf_set_machine(kam* abfd, uint32_t arch, uint64_t mach) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  // An architecture of 0 on either side matches anything; two different nonzero values are refused
  // before the handle is changed.
  if (bed->arch != 0 && arch != 0 && arch != bed->arch) return false;
  return _kam_generic_choose_arch_mach(abfd, arch, mach);
}

int _kam_elf_header_bytes(kam* abfd, kam_link_info* info) {
  const elf_class_info* ci = class_of(abfd);
  uint64_t bytes = ci->ehdr_size;
  // A relocatable object needs no program headers. A null info does not take this exit, so the
  // headers are counted for it.
  if (info != nullptr && kam_link_relocatable(info)) return static_cast<int>(bytes);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return -1;
  // All ones marks a size not yet worked out. Once stored it is reused, so a later change to the
  // segment map does not alter it here. Three 56-byte entries after a 64-byte ELF header give 64 +
  // 168 = 232.
  if (lay->program_header_bytes == ~uint64_t{0}) {
    uint64_t entries = 0;
    for (const elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next) ++entries;
    lay->program_header_bytes = entries != 0 ? entries * ci->phdr_size
                                             : get_program_header_size(abfd, info);
  }
  bytes += lay->program_header_bytes;
  if (bytes > INT32_MAX) {
    kam_set_error(KAM_E_TOO_BIG);
    return -1;
  }
  return static_cast<int>(bytes);
}

namespace {

// ".ctf" and ".ctf.<anything>": contents taken from the section itself
// when the file is written.
bool is_ctf_name(const char* name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

}  // namespace

bool _kam_elf_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                   kam_size_type count) {
  if (!abfd->output_begun && !_kam_elf_lay_out_file(abfd, nullptr)) return false;
  if (count == 0) return true;
  elf_section_record* es = elf_section_of(sec);
  Elf_Internal_Shdr* hdr = es != nullptr ? &es->this_hdr : nullptr;
  if (hdr == nullptr || hdr->sh_offset != ELF_OFFSET_DEFERRED)
    return _kam_generic_write_section_bytes(abfd, sec, data, offset, count);
  if (is_ctf_name(sec->name)) return true;
  // The offset is checked against sh_size before being subtracted from it, so the difference
  // cannot wrap. With sh_size 100 and offset 90, a count of 10 is accepted and 11 refused.
  if (offset < 0 || static_cast<uint64_t>(offset) > hdr->sh_size ||
      count > hdr->sh_size - static_cast<uint64_t>(offset)) {
    _kam_report_error("%pB:%pA: error: attempting to write over the end of the section", abfd,
                      sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (hdr->contents == nullptr) {
    _kam_report_error("%pB:%pA: error: attempting to write section into an empty buffer", abfd,
                      sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  memcpy(hdr->contents + offset, data, count);
  return true;
}

bool _kam_elf_map_foreign_howto(kam* obfd, arelent* reloc) {
  asymbol* sym = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
  if (sym && sym->owner && sym->owner->target == obfd->target) return true;
  const reloc_howto_type* old = reloc->howto;
  if (!old) {
    _kam_report_error("%pB: %s unsupported", obfd, "(null)");
    kam_set_error(KAM_E_UNSUPPORTED);
    return false;
  }
  // KAM_RELOC_CODE_COUNT stands for no match: a width outside the lists below keeps it and ends as
  // unsupported.
  kam_reloc_code code = KAM_RELOC_CODE_COUNT;
  if (old->pc_based) {
    switch (old->bit_size) {
      case 8: code = KAM_RELOC_8_PCREL; break;
      case 12: code = KAM_RELOC_12_PCREL; break;
      case 16: code = KAM_RELOC_16_PCREL; break;
      case 24: code = KAM_RELOC_24_PCREL; break;
      case 32: code = KAM_RELOC_32_PCREL; break;
      case 64: code = KAM_RELOC_64_PCREL; break;
      default: break;
    }
  } else {
    switch (old->bit_size) {
      case 8: code = KAM_RELOC_8; break;
      case 14: code = KAM_RELOC_14; break;
      case 16: code = KAM_RELOC_16; break;
      case 26: code = KAM_RELOC_26; break;
      case 32: code = KAM_RELOC_32; break;
      case 64: code = KAM_RELOC_64; break;
      default: break;
    }
  }
  const reloc_howto_type* repl =
      code == KAM_RELOC_CODE_COUNT ? nullptr : kam_lookup_howto(obfd, code);
  if (!repl) {
    _kam_report_error("%pB: %s unsupported", obfd, old->display_name ? old->display_name : "");
    kam_set_error(KAM_E_UNSUPPORTED);
    return false;
  }
  // When just one of the two howtos has pc_from_field, the addend is shifted by the field's
  // address to make up for it. With address 0x10 and addend 4, a replacement that has it gets
  // 0x14, and one that lacks it gets -0xc.
  if (old->pc_based && repl->pc_from_field != old->pc_from_field) {
    if (repl->pc_from_field)
      reloc->addend += reloc->address;
    else
      reloc->addend -= reloc->address;
  }
  reloc->howto = repl;
  return true;
}

bool _kam_elf_no_info_to_howto(kam*, arelent*, void*) { KAM_ABORT(); }
