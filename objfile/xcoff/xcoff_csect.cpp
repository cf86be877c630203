// Storage-mapping classes and the csect sections made for them, placing
// symbol names in output and loader symbols, the counts that need overflow
// headers, where a .loader section keeps its symbols and relocations, and
// the small object that defines __rtinit.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/errors.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

// Serves the XCOFF reader and linker with small format-specific helpers, mostly in pairs for the
// 32-bit and 64-bit formats that share a private routine. Storage classes index a name table to
// make csect sections, and symbol names go inline or into a string table, with a separate growing
// buffer for loader symbols. The last part assembles a complete object defining __rtinit in
// memory, computes where its pieces go and writes them in one sequence.
constinit const char* const xcoff_csect_section_names[23] = {
    ".pr", ".ro", ".db", ".tc", ".ua", ".rw",     ".gl",    ".xo", ".sv", ".bs", ".ds", ".uc",
    ".ti", ".tb", nullptr, ".tc0", ".td", nullptr, ".sv3264", nullptr, ".tl", ".ul", ".te",
};

// Indexed by storage class like the 32-bit table, and a null entry marks a class without a
// section. Here 8, 12 and 13 are null, while 17 has a name that the 32-bit table lacks.
constinit const char* const xcoff64_csect_section_names[23] = {
    ".pr", ".ro", ".db", ".tc", ".ua", ".rw",  ".gl",     ".xo", nullptr, ".bs", ".ds", ".uc",
    nullptr, nullptr, nullptr, ".tc0", ".td", ".sv64", ".sv3264", nullptr, ".tl", ".ul", ".te",
};

namespace {

asection* csect_section(kam* abfd, const char* const* names, const coff_aux_entry* aux,
                        const char* symbol_name) {
  const unsigned smclas = aux->csect.smclas;
  // The range test must come first, as the class is read from the file and may exceed the table.
  // Unknown classes are reported with the symbol's name and fail with KAM_E_BAD_VALUE.
  if (smclas < 23 && names[smclas] != nullptr) return kam_create_section(abfd, names[smclas]);
  _kam_report_error("%pB: symbol `%s' has unrecognized smclas %d", abfd, symbol_name,
                    static_cast<int>(smclas));
  kam_set_error(KAM_E_BAD_VALUE);
  return nullptr;
}

bool put_in_strtab(kam_link_info* info, kam_strtab_hash* strtab, internal_syment* sym,
                   const char* name) {
  // Equal names share one string unless the link asks for the traditional format; a null INFO
  // allows sharing.
  const bool share = info == nullptr || !info->traditional_format;
  uint64_t index = _kam_strtab_append(strtab, name, share, false);
  if (index == static_cast<uint64_t>(-1)) return false;
  // Clearing the whole name leaves its first word zero, which in COFF marks a reference to the
  // string table.
  memset(&sym->n, 0, sizeof sym->n);
  // Offsets count from the start of the table, whose first 4 bytes hold its length: the string at
  // index 0 has offset 4.
  sym->n.l.offset = index + 4;
  return true;
}

// Doubles the capacity, from 32, until it suffices: an empty buffer that needs 100 bytes gets 128.
// If realloc fails, the old buffer stays in place and owned by LDINFO, and the failed flag is set.
bool grow_loader_strings(xcoff_loader_info* ldinfo, uint64_t needed) {
  if (needed <= ldinfo->string_capacity) return true;
  uint64_t capacity = ldinfo->string_capacity == 0 ? 32 : ldinfo->string_capacity * 2;
  while (capacity < needed) {
    if (capacity > UINT64_MAX / 2) {
      ldinfo->failed = true;
      return false;
    }
    capacity *= 2;
  }
  auto* grown = static_cast<char*>(realloc(ldinfo->strings, capacity));
  if (grown == nullptr) {
    ldinfo->failed = true;
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  ldinfo->strings = grown;
  ldinfo->string_capacity = capacity;
  return true;
}

// Appends a 2-byte big-endian length that counts the terminator, then the name with its
// terminator. The symbol's offset points past the length: an 11-letter name in an empty buffer
// stores 12, gets offset 2 and uses 14 bytes.
bool put_in_loader_strings(xcoff_loader_info* ldinfo, xcoff_loader_symbol* ldsym,
                           const char* name) {
  const uint64_t len = strlen(name);
  if (!grow_loader_strings(ldinfo, ldinfo->string_size + len + 3)) return false;
  char* at = ldinfo->strings + ldinfo->string_size;
  at[0] = static_cast<char>(((len + 1) >> 8) & 0xff);
  at[1] = static_cast<char>((len + 1) & 0xff);
  memcpy(at + 2, name, len + 1);
  memset(&ldsym->n, 0, sizeof ldsym->n);
  ldsym->n.l.offset = static_cast<uint32_t>(ldinfo->string_size + 2);
  ldinfo->string_size += len + 3;
  return true;
}

}  // namespace

asection* xcoff_section_for_storage_class(kam* abfd, const coff_aux_entry* aux,
                                          const char* name) {
  return csect_section(abfd, xcoff_csect_section_names, aux, name);
}
asection* xcoff64_section_for_storage_class(kam* abfd, const coff_aux_entry* aux,
                                            const char* name) {
  return csect_section(abfd, xcoff64_csect_section_names, aux, name);
}

bool xcoff_store_symbol_name(kam_link_info* info, kam_strtab_hash* strtab, internal_syment* sym,
                             const char* name) {
  const size_t len = strlen(name);
  // Exactly 8 characters still fit inline, without a terminator; shorter names are filled up with
  // zeros.
  if (len <= 8) {
    memset(&sym->n, 0, sizeof sym->n);
    memcpy(sym->n.short_name, name, len);
    return true;
  }
  return put_in_strtab(info, strtab, sym, name);
}

// Even short names go to the string table here, as 64-bit symbols have no inline form.
bool xcoff64_store_symbol_name(kam_link_info* info, kam_strtab_hash* strtab,
                               internal_syment* sym, const char* name) {
  return put_in_strtab(info, strtab, sym, name);
}

bool xcoff_store_loader_symbol_name(kam*, xcoff_loader_info* ldinfo, xcoff_loader_symbol* ldsym,
                                    const char* name) {
  const size_t len = strlen(name);
  if (len <= 8) {
    memset(&ldsym->n, 0, sizeof ldsym->n);
    memcpy(ldsym->n.name, name, len);
    return true;
  }
  return put_in_loader_strings(ldinfo, ldsym, name);
}

bool xcoff64_store_loader_symbol_name(kam*, xcoff_loader_info* ldinfo,
                                      xcoff_loader_symbol* ldsym, const char* name) {
  return put_in_loader_strings(ldinfo, ldsym, name);
}

// 65535 itself is refused because XCOFF uses that value to say that the real count is in an
// overflow header; 65534 is the largest direct count.
bool xcoff_lineno_count_too_big(kam*, uint64_t count) { return count >= 0xffff; }
bool xcoff64_lineno_count_too_big(kam*, uint64_t) { return false; }
bool xcoff_reloc_count_too_big(kam*, uint64_t count) { return count >= 0xffff; }
bool xcoff64_reloc_count_too_big(kam*, uint64_t) { return false; }

// The 32-bit loader header stores no symbol offset: the symbols follow it directly.
uint64_t xcoff_loader_symbols_offset(kam* abfd, const xcoff_loader_header*) {
  return xcoff_ops_of(abfd)->loader_header_size;
}
uint64_t xcoff64_loader_symbols_offset(kam*, const xcoff_loader_header* ldhdr) {
  return ldhdr->symbols_offset;
}
uint64_t xcoff_loader_relocs_offset(kam* abfd, const xcoff_loader_header* ldhdr) {
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  // Relocations follow the symbols. With a 32-byte header and ten 24-byte symbols the result is
  // 272. The count is widened first so that the product is computed in 64 bits.
  return ops->loader_header_size + uint64_t{ldhdr->symbol_count} * ops->loader_symbol_size;
}
uint64_t xcoff64_loader_relocs_offset(kam*, const xcoff_loader_header* ldhdr) {
  return ldhdr->relocs_offset;
}

// ---------------------------------------------------------------------------
// The __rtinit object.

namespace {

bool write_all(kam* abfd, const void* data, uint64_t size) {
  // Empty parts succeed without a call, as an object without relocations has nothing to write
  // there.
  return size == 0 || kam_write_bytes(data, size, abfd) == size;
}

// Builds the data, symbols and relocations first, since the header offsets depend on their sizes.
// INIT, FINI and RTLD each add an undefined symbol and a relocation only when given. A format with
// rtinit_size 0 is refused.
bool build_rtinit(kam* abfd, const char* init, const char* fini, bool rtld, bool is64) {
  const xcoff_format_ops* xops = xcoff_ops_of(abfd);
  const coff_format_ops* ops = &xops->coff;
  if (xops->rtinit_size == 0) return false;
  const uint64_t init_len = init != nullptr ? strlen(init) + 1 : 0;
  const uint64_t fini_len = fini != nullptr ? strlen(fini) + 1 : 0;
  const uint64_t fixed = xops->rtinit_size;
  // The fixed part is followed by both names and rounded up to 8, so a sum of 85 becomes 88.
  const uint64_t data_size = (fixed + init_len + fini_len + 7) & ~uint64_t{7};
  const uint64_t word = is64 ? 8 : 4;
  const uint64_t desc_init = is64 ? 0x18 : 0x10;
  const uint64_t desc_fini = is64 ? 0x38 : 0x28;
  // The 64-bit object has .text in front, making .data section 2; in the 32-bit object it is the
  // sole section.
  const int data_scnum = is64 ? 2 : 1;
  // A relocation stores its length in bits less one.
  const uint8_t full_size = is64 ? 63 : 31;

  std::vector<kam_byte> data(data_size, 0);
  const kam_format_vector* v = abfd->target;
  if (init != nullptr) v->hdr_store32(desc_init, &data[word]);
  if (fini != nullptr) v->hdr_store32(desc_fini, &data[word + 4]);
  v->hdr_store32(is64 ? 0x10 : 0x0c, &data[word + 8]);
  if (init != nullptr) {
    // The descriptor's first word is filled through a relocation; the next holds the offset of the
    // function's name within the data.
    v->hdr_store32(fixed, &data[desc_init + word]);
    memcpy(&data[fixed], init, init_len);
  }
  if (fini != nullptr) {
    // The finalizer's name follows the initializer's, or starts at the fixed size when INIT is
    // null and its length is 0.
    v->hdr_store32(fixed + init_len, &data[desc_fini + word]);
    memcpy(&data[fixed + init_len], fini, fini_len);
  }

  // Symbols (each with one auxiliary entry), names, relocations.
  std::string strings(4, '\0');
  std::vector<kam_byte> syms;
  std::vector<kam_byte> relocs;
  uint64_t nsyms = 0;
  auto add_symbol = [&](const char* name, int scnum, uint8_t sclass, const coff_aux_entry& aux) {
    internal_syment s{};
    const size_t len = strlen(name);
    if (!is64 && len <= 8) {
      memcpy(s.n.short_name, name, len);
    } else {
      s.n.l.offset = strings.size();
      strings.append(name, len + 1);
    }
    s.scnum = scnum;
    s.sclass = sclass;
    s.numaux = 1;
    kam_byte buf[18];
    ops->write_syment(abfd, &s, buf);
    syms.insert(syms.end(), buf, buf + 18);
    ops->write_auxent(abfd, &aux, 0, sclass, 0, 1, buf);
    syms.insert(syms.end(), buf, buf + 18);
    const uint64_t index = nsyms;
    // The auxiliary entry takes an index as well, so symbols are numbered 0, 2, 4 and so on, which
    // is what relocations must use.
    nsyms += 2;
    return index;
  };
  auto add_reloc = [&](uint64_t address, uint64_t symndx) {
    internal_reloc r{};
    r.r_vaddr = address;
    r.r_symndx = symndx;
    r.r_size = full_size;
    r.r_type = R_POS;
    kam_byte buf[16];
    unsigned n = ops->write_reloc(abfd, &r, buf);
    relocs.insert(relocs.end(), buf, buf + n);
  };
  coff_aux_entry csect{};
  csect.csect.scnlen.index = data_size;
  // The upper bits hold the alignment as a power of two, here 8 bytes, matching the rounding of
  // the data size.
  csect.csect.smtyp = (3 << 3) | XTY_SD;
  csect.csect.smclas = XMC_RW;
  add_symbol(".data", data_scnum, C_HIDEXT, csect);
  // For a label the length field names the containing csect by symbol index. It stays 0, which is
  // right only while .data is added first.
  coff_aux_entry label{};
  label.csect.smtyp = XTY_LD;
  label.csect.smclas = XMC_RW;
  add_symbol("__rtinit", data_scnum, C_EXT, label);
  const coff_aux_entry none{};
  if (init != nullptr) add_reloc(desc_init, add_symbol(init, 0, C_EXT, none));
  if (fini != nullptr) add_reloc(desc_fini, add_symbol(fini, 0, C_EXT, none));
  if (rtld) add_reloc(0, add_symbol("__rtld", 0, C_EXT, none));
  const bool has_strings = strings.size() > 4;
  v->hdr_store32(strings.size(), strings.data());

  // Headers.
  const uint64_t data_pos = ops->filehdr_size + uint64_t{ops->scnhdr_size} * (is64 ? 3 : 1);
  const uint64_t reloc_pos = data_pos + data_size;
  const uint64_t sym_pos = reloc_pos + relocs.size();
  kam_byte header[24];
  coff_file_header fh{};
  fh.magic = static_cast<uint16_t>(xops->magic);
  fh.section_count = is64 ? 3 : 1;
  fh.symtab_offset = sym_pos;
  fh.symbol_count = nsyms;
  const unsigned fh_size = ops->write_filehdr(abfd, &fh, header);
  std::vector<kam_byte> sections;
  auto add_section = [&](const coff_section_header& sh) {
    kam_byte buf[72];
    unsigned n = ops->write_scnhdr(abfd, &sh, buf);
    sections.insert(sections.end(), buf, buf + n);
    return n != 0;
  };
  coff_section_header text{}, dsec{}, bss{};
  memcpy(text.name, ".text", 5);
  text.flags = STYP_TEXT;
  memcpy(dsec.name, ".data", 5);
  dsec.size = data_size;
  dsec.scnptr = data_pos;
  dsec.relptr = relocs.empty() ? 0 : reloc_pos;
  dsec.nreloc = relocs.size() / ops->reloc_size;
  dsec.flags = STYP_DATA;
  memcpy(bss.name, ".bss", 4);
  // The empty .bss is addressed directly behind the data.
  bss.paddr = bss.vaddr = data_size;
  bss.flags = STYP_BSS;
  if (is64 && !add_section(text)) return false;
  if (!add_section(dsec)) return false;
  if (is64 && !add_section(bss)) return false;

  // The strings come right after the symbols, where COFF readers look for them, and are left out
  // when every name was inline.
  if (kam_set_position(abfd, 0, SEEK_SET) != 0) return false;
  return write_all(abfd, header, fh_size) && write_all(abfd, sections.data(), sections.size()) &&
         write_all(abfd, data.data(), data.size()) &&
         write_all(abfd, relocs.data(), relocs.size()) &&
         write_all(abfd, syms.data(), syms.size()) &&
         (!has_strings || write_all(abfd, strings.data(), strings.size()));
}

}  // namespace

bool xcoff_build_rtinit_object(kam* abfd, const char* init, const char* fini, bool rtld) {
  return build_rtinit(abfd, init, fini, rtld, false);
}
bool xcoff64_build_rtinit_object(kam* abfd, const char* init, const char* fini, bool rtld) {
  return build_rtinit(abfd, init, fini, rtld, true);
}
