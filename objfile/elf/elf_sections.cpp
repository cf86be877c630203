// Sections from ELF section headers.

#include "objfile/elf/elf_sections.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

// Whether S starts with the literal PREFIX (whose length is known here).
template <size_t N>
bool starts_with(const char* s, const char (&prefix)[N]) {
  return strncmp(s, prefix, N - 1) == 0;
}

// The headers whose sh_link names each index, in ascending order; built
// once per file so that scanning for them stays linear.
bool build_link_index(kam* abfd, elf_object_record* rec) {
  if (rec->linked_from_start != nullptr) return true;
  uint32_t n = rec->num_elf_sections;
  auto* start = static_cast<uint32_t*>(kam_obj_alloc_zeroed(abfd, (uint64_t{n} + 1) * 4));
  auto* list = static_cast<uint32_t*>(kam_obj_alloc(abfd, uint64_t{n} * 4 + 4));
  if (start == nullptr || list == nullptr) return false;
  Elf_Internal_Shdr** h = rec->section_headers;
  for (uint32_t j = 1; j < n; j++)
    if (h[j] != nullptr && h[j]->sh_link < n) start[h[j]->sh_link + 1]++;
  for (uint32_t i = 0; i < n; i++) start[i + 1] += start[i];
  // Fill with a moving cursor per index (reuse a temporary copy).
  auto* cursor = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * 4));
  if (cursor == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  memcpy(cursor, start, (uint64_t{n} + 1) * 4);
  for (uint32_t j = 1; j < n; j++)
    if (h[j] != nullptr && h[j]->sh_link < n) list[cursor[h[j]->sh_link]++] = j;
  free(cursor);
  rec->linked_from_start = start;
  rec->linked_from = list;
  return true;
}

uint32_t octets_per_byte(const kam* abfd) {
  uint32_t opb = kam_cpu_octets_per_byte(kam_file_arch(abfd), kam_file_mach(abfd));
  return opb == 0 ? 1 : opb;
}

bool dispatch(kam* abfd, elf_object_record* rec, unsigned i);

// A symbol table (SHT_SYMTAB) header.
bool take_symtab(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                 unsigned i) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (rec->symtab_section == i) return true;
  if (hdr->sh_entsize != bed->class_info->sym_size) return false;
  if (hdr->sh_info * hdr->sh_entsize > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
    return true;
  }
  if (rec->symtab_section != 0) {
    _kam_report_error("%pB: warning: multiple symbol tables detected - ignoring the table in section %u",
                      abfd, i);
    return true;
  }
  rec->symtab_section = i;
  rec->symtab_hdr = *hdr;
  rec->section_headers[i] = &rec->symtab_hdr;
  abfd->file_flags |= KAM_FILE_HAS_SYMS;
  if ((hdr->sh_flags & SHF_ALLOC) != 0 && (abfd->file_flags & KAM_FILE_DYNAMIC) != 0 &&
      !_kam_elf_build_section_from_header(abfd, &rec->symtab_hdr, name, i))
    return false;
  // The extended-index table that goes with it.
  for (elf_shndx_list* e = rec->symtab_shndx_list; e != nullptr; e = e->next)
    if (e->hdr.sh_link == i) return true;
  uint32_t n = rec->num_elf_sections;
  Elf_Internal_Shdr** h = rec->section_headers;
  for (uint32_t j = i + 1; j < n; j++)
    if (h[j] != nullptr && h[j]->sh_type == SHT_SYMTAB_SHNDX && h[j]->sh_link == i)
      return dispatch(abfd, rec, j);
  for (uint32_t j = 1; j < i; j++)
    if (h[j] != nullptr && h[j]->sh_type == SHT_SYMTAB_SHNDX && h[j]->sh_link == i)
      return dispatch(abfd, rec, j);
  return true;
}

bool take_dynsym(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                 unsigned i) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (rec->dynsymtab_section == i) return true;
  if (hdr->sh_entsize != bed->class_info->sym_size) return false;
  if (hdr->sh_info * hdr->sh_entsize > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
    return true;
  }
  if (rec->dynsymtab_section != 0) {
    _kam_report_error(
        "%pB: warning: multiple dynamic symbol tables detected - ignoring the table in section %u",
        abfd, i);
    return true;
  }
  elf_dynamic_part* dyn = elf_dynamic_for(abfd);
  if (dyn == nullptr) return false;
  rec->dynsymtab_section = i;
  dyn->dynsymtab_hdr = *hdr;
  rec->section_headers[i] = &dyn->dynsymtab_hdr;
  abfd->file_flags |= KAM_FILE_HAS_SYMS;
  return _kam_elf_build_section_from_header(abfd, &dyn->dynsymtab_hdr, name, i);
}

bool take_strtab(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                 unsigned i) {
  if (hdr->kam_section != nullptr) return true;
  if (rec->ehdr.e_shstrndx == i) {
    rec->shstrtab_hdr = *hdr;
    rec->section_headers[i] = &rec->shstrtab_hdr;
    return true;
  }
  if (rec->symtab_section != 0 && rec->symtab_hdr.sh_link == i) {
    rec->strtab_hdr = *hdr;
    rec->section_headers[i] = &rec->strtab_hdr;
    return true;
  }
  if (rec->dynsymtab_section != 0 && rec->dyn->dynsymtab_hdr.sh_link == i) {
    rec->dyn->dynstrtab_hdr = *hdr;
    rec->section_headers[i] = &rec->dyn->dynstrtab_hdr;
    return _kam_elf_build_section_from_header(abfd, &rec->dyn->dynstrtab_hdr, name, i);
  }
  if (rec->symtab_section == 0 || rec->dynsymtab_section == 0) {
    if (!build_link_index(abfd, rec)) return false;
    for (uint32_t k = rec->linked_from_start[i]; k < rec->linked_from_start[i + 1]; k++) {
      uint32_t j = rec->linked_from[k];
      if (j == i) return false;
      if (!dispatch(abfd, rec, j)) return false;
      if (rec->symtab_section == j) {
        rec->strtab_hdr = *hdr;
        rec->section_headers[i] = &rec->strtab_hdr;
        return true;
      }
      if (rec->dynsymtab_section == j) {
        rec->dyn->dynstrtab_hdr = *hdr;
        rec->section_headers[i] = &rec->dyn->dynstrtab_hdr;
        return _kam_elf_build_section_from_header(abfd, &rec->dyn->dynstrtab_hdr, name, i);
      }
    }
  }
  return _kam_elf_build_section_from_header(abfd, hdr, name, i);
}

// Whether the dispatch of a header of TYPE only makes its section (which
// dispatches no other header).
bool builds_from_header_alone(uint32_t type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_NOBITS:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GROUP:
      return true;
    default:
      return false;
  }
}

// Whether a dispatch of header I would only find it done: I is the symbol
// table already taken (SYMTAB) or a section of a kind whose dispatch only
// builds it, already built; not being made now, and the nesting within
// bounds.  (The name lookup that dispatch repeats succeeded when it was
// done.)  Every relocation section names both; most come after them.
[[gnu::always_inline]] inline bool dispatch_would_find_done(const elf_object_record* rec, unsigned i,
                                                          bool symtab) {
  if (i >= rec->num_elf_sections || rec->section_headers[i] == nullptr ||
      rec->section_build_depth >= ELF_MAX_SECTION_NESTING ||
      (rec->being_made != nullptr && rec->being_made[i]))
    return false;
  const Elf_Internal_Shdr* h = rec->section_headers[i];
  if (symtab) return h->sh_type == SHT_SYMTAB && rec->symtab_section == i;
  return h->kam_section != nullptr && builds_from_header_alone(h->sh_type);
}

// Whether the taking of relocation header HDR (at I) asks for no other
// header: its symbol table and its target are done (see
// dispatch_would_find_done), so that it needs no mark.  Most relocation
// headers come after both.
[[gnu::always_inline]] inline bool relocs_find_all_done(const elf_object_record* rec,
                                                       const Elf_Internal_Shdr* hdr, unsigned i) {
  const uint32_t n = rec->num_elf_sections;
  if (hdr->sh_link >= n || (rec->being_made != nullptr && rec->being_made[i])) return false;
  const Elf_Internal_Shdr* link = rec->section_headers[hdr->sh_link];
  if (link != nullptr && (link->sh_type == SHT_SYMTAB || link->sh_type == SHT_DYNSYM) &&
      !dispatch_would_find_done(rec, hdr->sh_link, true))
    return false;
  return dispatch_would_find_done(rec, hdr->sh_info, false);
}

// OTHERS_DONE: relocs_find_all_done holds (the headers it looks at need not
// be looked at again).
bool take_relocs(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                 unsigned i, bool others_done = false) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  uint64_t want = hdr->sh_type == SHT_REL    ? ci->rel_size
                  : hdr->sh_type == SHT_RELA ? ci->rela_size
                                             : ci->address_bits / 8u;
  if (hdr->sh_entsize != want) return false;
  uint32_t n = rec->num_elf_sections;
  Elf_Internal_Shdr** h = rec->section_headers;
  if (hdr->sh_link >= n) {
    _kam_report_error("%pB: invalid link %u for reloc section %s (index %u)", abfd, hdr->sh_link,
                      name, i);
    return _kam_elf_build_section_from_header(abfd, hdr, name, i);
  }
  Elf_Internal_Shdr* link = h[hdr->sh_link];
  if (!others_done && link != nullptr &&
      (link->sh_type == SHT_SYMTAB || link->sh_type == SHT_DYNSYM) &&
      !dispatch_would_find_done(rec, hdr->sh_link, true) && !dispatch(abfd, rec, hdr->sh_link))
    return false;
  bool loaded_image = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0;
  bool attach = (!loaded_image || (hdr->sh_flags & SHF_ALLOC) == 0) &&
                (hdr->sh_flags & SHF_COMPRESSED) == 0 && hdr->sh_type != SHT_RELR &&
                hdr->sh_link != 0 && hdr->sh_link == rec->symtab_section && hdr->sh_info != 0 &&
                hdr->sh_info < n && h[hdr->sh_info] != nullptr &&
                h[hdr->sh_info]->sh_type != SHT_REL && h[hdr->sh_info]->sh_type != SHT_RELA;
  if (!attach) return _kam_elf_build_section_from_header(abfd, hdr, name, i);

  if (!others_done && !dispatch_would_find_done(rec, hdr->sh_info, false) &&
      !dispatch(abfd, rec, hdr->sh_info))
    return false;
  asection* target = kam_elf_section_by_index(abfd, hdr->sh_info);
  if (target == nullptr) return false;
  elf_section_record* tr = elf_section_of(target);
  if (tr == nullptr) return false;
  kam_elf_section_reloc_data* slot = hdr->sh_type == SHT_REL ? elf_rel_slot_for(target) : &tr->rela;
  if (slot == nullptr) return false;
  if (slot->hdr != nullptr) {
    if (bed->secondary_reloc_init != nullptr && bed->secondary_reloc_init(abfd, hdr, name, i)) {
      tr->has_secondary_relocs = 1;
    } else {
      _kam_report_error("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring",
                        abfd, name, target);
    }
    return true;
  }
  // The slot shares the table's header (HDR is h[i]): both name one record.
  slot->hdr = hdr;
  slot->idx = i;
  uint64_t entries = hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  entries *= ci->relocs_per_entry;
  slot->count += static_cast<uint32_t>(entries);
  target->reloc_count += static_cast<uint32_t>(entries);
  target->flags |= KAM_SEC_RELOC;
  if (target->rare != nullptr) target->rare->relocation = nullptr;
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) tr->use_rela = 1;
  abfd->file_flags |= KAM_FILE_HAS_RELOC;
  return true;
}

// The facts of a file that the taking of its relocation headers asks
// each time: settled once for a walk over its headers.
struct reloc_file_facts {
  const elf_class_info* ci;
  bool loaded_image;  // an executable or shared object
};

// take_relocs (OTHERS_DONE) for the usual relocation header: RELA entries
// of the class's size for a section made from its header alone, linked to
// the file's symbol table, neither compressed nor (in a loaded image)
// allocated, the target's slot still free.  It is attached here from the
// facts at hand; any other header goes to take_relocs.
bool take_usual_relocs(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                       unsigned i, const reloc_file_facts& file) {
  const elf_class_info* ci = file.ci;
  // (relocs_find_all_done holds: the target's header is there and its
  // section made, and is no relocation header.)
  const uint32_t info = hdr->sh_info;
  asection* target = info != 0 ? rec->section_headers[info]->kam_section : nullptr;
  elf_section_record* tr = target != nullptr ? elf_section_of(target) : nullptr;
  if (hdr->sh_type != SHT_RELA || hdr->sh_entsize != ci->rela_size || hdr->sh_entsize == 0 ||
      tr == nullptr ||
      hdr->sh_link == 0 || hdr->sh_link != rec->symtab_section ||
      (hdr->sh_flags & SHF_COMPRESSED) != 0 ||
      (file.loaded_image && (hdr->sh_flags & SHF_ALLOC) != 0) || tr->rela.hdr != nullptr)
    return take_relocs(abfd, rec, hdr, name, i, true);
  kam_elf_section_reloc_data* slot = &tr->rela;
  slot->hdr = hdr;
  slot->idx = i;
  const uint64_t entries = hdr->sh_size / hdr->sh_entsize * ci->relocs_per_entry;
  slot->count += static_cast<uint32_t>(entries);
  target->reloc_count += static_cast<uint32_t>(entries);
  target->flags |= KAM_SEC_RELOC;
  if (target->rare != nullptr) target->rare->relocation = nullptr;
  if (hdr->sh_size != 0) tr->use_rela = 1;
  abfd->file_flags |= KAM_FILE_HAS_RELOC;
  return true;
}

bool dispatch_type(kam* abfd, elf_object_record* rec, Elf_Internal_Shdr* hdr, const char* name,
                   unsigned i) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  uint32_t n = rec->num_elf_sections;
  Elf_Internal_Shdr** h = rec->section_headers;
  switch (hdr->sh_type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_SYMTAB:
      return take_symtab(abfd, rec, hdr, name, i);
    case SHT_DYNSYM:
      return take_dynsym(abfd, rec, hdr, name, i);
    case SHT_SYMTAB_SHNDX: {
      for (elf_shndx_list* e = rec->symtab_shndx_list; e != nullptr; e = e->next)
        if (e->ndx == i) return true;
      auto* node = static_cast<elf_shndx_list*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_shndx_list)));
      if (node == nullptr) return false;
      node->hdr = *hdr;
      node->ndx = i;
      node->next = rec->symtab_shndx_list;
      rec->symtab_shndx_list = node;
      h[i] = &node->hdr;
      return true;
    }
    case SHT_STRTAB:
      return take_strtab(abfd, rec, hdr, name, i);
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
      return take_relocs(abfd, rec, hdr, name, i);
    case SHT_DYNAMIC: {
      if (!_kam_elf_build_section_from_header(abfd, hdr, name, i)) return false;
      if (hdr->sh_link >= n || h[hdr->sh_link] == nullptr) return false;
      if (h[hdr->sh_link]->sh_type != SHT_STRTAB) {
        if (rec->dynsymtab_section != 0) {
          hdr->sh_link = rec->dyn->dynsymtab_hdr.sh_link;
        } else {
          for (uint32_t j = 1; j < n; j++)
            if (h[j] != nullptr && h[j]->sh_type == SHT_DYNSYM) {
              hdr->sh_link = h[j]->sh_link;
              break;
            }
        }
        if (hdr->kam_section != nullptr)
          elf_section_of(hdr->kam_section)->this_hdr.sh_link = hdr->sh_link;
      }
      return true;
    }
    case SHT_GROUP:
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    case SHT_GNU_verdef: {
      elf_dynamic_part* dyn = elf_dynamic_for(abfd);
      if (dyn == nullptr) return false;
      if (hdr->sh_info != 0) rec->dynverdef_section = i;
      dyn->dynverdef_hdr = *hdr;
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    }
    case SHT_GNU_verneed: {
      elf_dynamic_part* dyn = elf_dynamic_for(abfd);
      if (dyn == nullptr) return false;
      if (hdr->sh_info != 0) rec->dynverref_section = i;
      dyn->dynverref_hdr = *hdr;
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    }
    case SHT_GNU_versym: {
      if (hdr->sh_entsize != 2) return false;
      elf_dynamic_part* dyn = elf_dynamic_for(abfd);
      if (dyn == nullptr) return false;
      rec->dynversym_section = i;
      dyn->dynversym_hdr = *hdr;
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    }
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    default:
      break;
  }
  if (hdr->sh_type == bed->attr_section_type) {
    if (!_kam_elf_build_section_from_header(abfd, hdr, name, i)) return false;
    _kam_elf_parse_attributes(abfd, hdr);
    return true;
  }
  if (bed->take_section_header != nullptr && bed->take_section_header(abfd, hdr, name, i))
    return true;
  if (hdr->sh_type >= SHT_LOOS && hdr->sh_type <= SHT_HIOS &&
      (hdr->sh_flags & SHF_OS_NONCONFORMING) == 0)
    return _kam_elf_build_section_from_header(abfd, hdr, name, i);
  if (hdr->sh_type >= SHT_LOUSER && (hdr->sh_flags & SHF_ALLOC) == 0)
    return _kam_elf_build_section_from_header(abfd, hdr, name, i);
  _kam_report_error("%pB: unknown type [%#x] section `%s'", abfd, hdr->sh_type, name);
  return false;
}

// The name of HDR: read straight from the section-name table once that is
// loaded and sound, else as kam_elf_string_at finds it (loading the table,
// or reporting what is wrong).
const char* header_name(kam* abfd, const elf_object_record* rec, const Elf_Internal_Shdr* hdr) {
  const uint32_t names = rec->ehdr.e_shstrndx;
  if (hdr->sh_name != 0 && names < rec->num_elf_sections) {
    const Elf_Internal_Shdr* table = rec->section_headers[names];
    if (table != nullptr && table->contents != nullptr && hdr->sh_name < table->sh_size &&
        table->contents[table->sh_size - 1] == '\0')
      return reinterpret_cast<const char*>(table->contents) + hdr->sh_name;
  }
  return kam_elf_string_at(abfd, names, hdr->sh_name);
}

// The dispatch of a header that may ask for others: marked while it runs,
// so that a loop is found, and counted in the nesting depth.
[[gnu::noinline]] bool dispatch_marked(kam* abfd, elf_object_record* rec, unsigned i) {
  if (rec->being_made != nullptr && rec->being_made[i]) {
    _kam_report_error("%pB: warning: loop in section dependencies detected", abfd);
    return false;
  }
  // A chain of headers each depending on the next comes only from a damaged
  // file; refuse it before it exhausts the stack.
  if (rec->section_build_depth >= ELF_MAX_SECTION_NESTING) {
    _kam_report_error("%pB: warning: loop in section dependencies detected", abfd);
    return false;
  }
  Elf_Internal_Shdr* hdr = rec->section_headers[i];
  if (hdr == nullptr) return false;
  const char* name = header_name(abfd, rec, hdr);
  if (name == nullptr) return false;
  if (rec->being_made != nullptr) rec->being_made[i] = 1;
  rec->section_build_depth++;
  bool ok = dispatch_type(abfd, rec, hdr, name, i);
  rec->section_build_depth--;
  if (rec->being_made != nullptr) rec->being_made[i] = 0;
  return ok;
}

bool dispatch(kam* abfd, elf_object_record* rec, unsigned i) {
  if (rec->section_headers == nullptr || i >= rec->num_elf_sections) return false;
  // Most headers are of a kind whose section is made from the header alone:
  // making it asks for no other header, so it needs no mark (none is ever
  // set on such a header) and adds no depth.
  // So do relocation headers whose symbol table and target are done.
  Elf_Internal_Shdr* hdr = rec->section_headers[i];
  if (hdr != nullptr && rec->section_build_depth < ELF_MAX_SECTION_NESTING) {
    if (builds_from_header_alone(hdr->sh_type)) {
      const char* name = header_name(abfd, rec, hdr);
      if (name == nullptr) return false;
      return _kam_elf_build_section_from_header(abfd, hdr, name, i);
    }
    if ((hdr->sh_type == SHT_RELA || hdr->sh_type == SHT_REL) &&
        relocs_find_all_done(rec, hdr, i)) {
      const char* name = header_name(abfd, rec, hdr);
      if (name == nullptr) return false;
      return take_relocs(abfd, rec, hdr, name, i, true);
    }
  }
  return dispatch_marked(abfd, rec, i);
}

// Library flags of a new section from its header.  The WRITE, ALLOC and
// EXECINSTR bits with the kind of contents (plain, none, a group) pick the
// base set from one table; MERGE, STRINGS, TLS and EXCLUDE map bit for bit.
constexpr flagword base_flags(uint32_t wax, uint32_t kind) {
  const bool alloc = (wax & SHF_ALLOC) != 0, nobits = kind == 1, group = kind == 2;
  flagword flags = 0;
  if (alloc) flags |= KAM_SEC_ALLOC | (nobits ? flagword{0} : flagword{KAM_SEC_LOAD});
  if (group) flags |= KAM_SEC_GROUP | KAM_SEC_HAS_CONTENTS;
  else if (!nobits) flags |= KAM_SEC_HAS_CONTENTS;
  if ((wax & SHF_WRITE) == 0) flags |= KAM_SEC_READONLY;
  if ((wax & SHF_EXECINSTR) != 0) flags |= KAM_SEC_CODE;
  else if ((flags & KAM_SEC_LOAD) != 0) flags |= KAM_SEC_DATA;
  return flags;
}
struct base_flag_table {
  flagword at[24];
  constexpr base_flag_table() : at() {
    for (uint32_t i = 0; i < 24; i++) at[i] = base_flags(i & 7, i >> 3);
  }
};
constexpr base_flag_table base_flag_of{};
static_assert(SHF_WRITE == 1 && SHF_ALLOC == 2 && SHF_EXECINSTR == 4);
static_assert((SHF_MERGE << 19) == KAM_SEC_MERGE && (SHF_STRINGS << 19) == KAM_SEC_STRINGS &&
              SHF_TLS == KAM_SEC_THREAD_LOCAL && (SHF_EXCLUDE >> 16) == KAM_SEC_EXCLUDE);

inline flagword flags_from_header(const Elf_Internal_Shdr* hdr) {
  const uint64_t f = hdr->sh_flags;
  const uint32_t kind = hdr->sh_type == SHT_NOBITS ? 1 : hdr->sh_type == SHT_GROUP ? 2 : 0;
  return base_flag_of.at[(f & 7) | (kind << 3)] |
         static_cast<flagword>(((f & (SHF_MERGE | SHF_STRINGS)) << 19) | (f & SHF_TLS) |
                               ((f & SHF_EXCLUDE) >> 16));
}

// Mergeable sections up to this size, stored plain, have their bytes
// copied while the file's view holds them: the merging reads them after
// most views were let go, a read of its own each (the .comment of every
// unit, its strings, and with debugging information its .debug_str, a
// unit's mostly of a few hundred bytes to a KiB and a half).  A copy costs
// less than the system call: a -g link of 2,002 units made 1,880 reads
// instead of 5,636, its peak 4 MB higher.
constexpr uint64_t kKeptMergeBytes = 2048;

// Lists SEC, made from header HDR, as mergeable (see
// elf_object_record::merge_sections), with its bytes when it is small.
// The list grows by doubling in the file's memory; a failure to grow
// leaves the merging to walk every section (the count of sections made
// from headers is put out of reach).
[[gnu::noinline]] void list_mergeable(kam* abfd, elf_object_record* rec, asection* sec,
                                      const Elf_Internal_Shdr* hdr) {
  const uint32_t n = rec->merge_section_count;
  if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
    const uint64_t cap = n == 0 ? 4 : uint64_t{n} * 2;
    auto* grown =
        static_cast<asection**>(kam_obj_alloc(abfd, cap * (sizeof(asection*) + sizeof(kam_byte*))));
    if (grown == nullptr) {
      rec->sections_from_headers |= uint32_t{1} << 31;
      return;
    }
    auto* bytes = static_cast<const kam_byte**>(static_cast<void*>(grown + cap));
    if (n != 0) {
      memcpy(grown, rec->merge_sections, n * sizeof(asection*));
      memcpy(bytes, rec->merge_bytes, n * sizeof(kam_byte*));
    }
    rec->merge_sections = grown;
    rec->merge_bytes = bytes;
  }
  rec->merge_sections[n] = sec;
  const kam_byte* kept = nullptr;
  const uint64_t size = hdr->sh_size;
  if (hdr->sh_type == SHT_PROGBITS && (hdr->sh_flags & SHF_COMPRESSED) == 0 && size != 0 &&
      size <= kKeptMergeBytes && strncmp(sec->name, ".zdebug", 7) != 0) {
    const kam_byte* view = kam_peek_bytes(abfd, hdr->sh_offset, size);
    auto* copy = view != nullptr ? static_cast<kam_byte*>(kam_obj_alloc(abfd, size)) : nullptr;
    if (copy != nullptr) {
      memcpy(copy, view, size);
      kept = copy;
    }
  }
  rec->merge_bytes[n] = kept;
  rec->merge_section_count = n + 1;
}

// Load address from the program headers, into SEC's rare fields, which
// the caller has made.  False when the maker should stop here (every
// p_paddr 0 with at least two loaded segments).
bool lma_from_segments(kam* abfd, elf_object_record* rec, asection* sec,
                       const Elf_Internal_Shdr* hdr, uint32_t opb) {
  Elf_Internal_Phdr* ph = rec->program_headers;
  uint32_t count = rec->ehdr.e_phnum;
  bool all_zero = true;
  unsigned loads = 0;
  for (uint32_t k = 0; k < count; k++) {
    if (ph[k].p_paddr != 0) all_zero = false;
    if (ph[k].p_type == PT_LOAD && ph[k].p_memsz != 0) loads++;
  }
  if (all_zero && loads >= 2) return false;
  bool tls = (hdr->sh_flags & SHF_TLS) != 0;
  for (uint32_t k = 0; k < count; k++) {
    const Elf_Internal_Phdr& p = ph[k];
    if (p.p_type != (tls ? PT_TLS : PT_LOAD)) continue;
    bool in_file = hdr->sh_type == SHT_NOBITS ||
                   (hdr->sh_offset >= p.p_offset && hdr->sh_size <= p.p_filesz &&
                    hdr->sh_offset - p.p_offset <= p.p_filesz - hdr->sh_size);
    bool in_mem = hdr->sh_addr >= p.p_vaddr && hdr->sh_size <= p.p_memsz &&
                  hdr->sh_addr - p.p_vaddr <= p.p_memsz - hdr->sh_size;
    if (!in_file || !in_mem) continue;
    const kam_vma lma = (sec->flags & KAM_SEC_LOAD) == 0
                            ? (p.p_paddr + hdr->sh_addr - p.p_vaddr) / opb
                            : (p.p_paddr + hdr->sh_offset - p.p_offset) / opb;
    kam_section_rare_for(sec)->lma = lma;
    // The address range containment (in_mem) already holds: stop here.
    break;
  }
  (void)abfd;
  return true;
}

// Compression set-up of a debugging section.
bool setup_compression(kam* abfd, asection* sec, const char* name) {
  int hdr_size = 0;
  uint64_t usize = 0;
  unsigned align_power = 0;
  unsigned ch_type = 0;
  bool compressed = _kam_read_compression_header(abfd, sec, &hdr_size, &usize, &align_power, &ch_type);
  flagword ff = abfd->file_flags;
  if ((ff & KAM_FILE_DECOMPRESS) != 0 && compressed) {
    if (!kam_start_section_decompression(abfd, sec)) {
      _kam_report_error("%pB: unable to decompress section %s", abfd, name);
      return false;
    }
    if (abfd->linker_input && name[0] != '\0' && name[1] == 'z') {
      size_t len = strlen(name);
      auto* fresh = static_cast<char*>(kam_obj_alloc(abfd, len));
      if (fresh == nullptr) return false;
      fresh[0] = name[0];
      memcpy(fresh + 1, name + 2, len - 1);
      kam_change_section_name(sec, fresh);
    }
    return true;
  }
  if ((ff & KAM_FILE_COMPRESS) != 0 && sec->size != 0 && usize != 0 && hdr_size >= 0) {
    unsigned style = (ff & KAM_FILE_COMPRESS_ELF_HEADER) == 0 ? 0
                     : (ff & KAM_FILE_COMPRESS_ZSTD) != 0     ? 2
                                                              : 1;
    unsigned have = !compressed ? 99 : hdr_size == 0 ? 0 : ch_type == ELFCOMPRESS_ZSTD ? 2 : 1;
    if (have != style && !kam_start_section_compression(abfd, sec)) {
      _kam_report_error("%pB: unable to compress section %s", abfd, name);
      return false;
    }
  }
  return true;
}

// What the making of a section from its header asks of its file, the same
// for every header: settled once for a walk over the file's headers.
struct header_file_facts {
  elf_object_record* rec;
  const elf_backend_data* bed;
  bool segments;  // the file has program headers
};

header_file_facts header_facts_of(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  return {rec, elf_backend_of(abfd), rec->program_headers != nullptr && rec->ehdr.e_phnum != 0};
}

// The flags that the name of an unallocated section gives it: debugging
// information, or contents addressed in bytes (*BYTES_ADDRESSED set for
// those that are not debugging information).  The letter after the dot
// picks the prefixes to try.
[[gnu::noinline]] flagword unallocated_name_flags(const char* name, bool* bytes_addressed) {
  constexpr flagword debugging = KAM_SEC_DEBUGGING | KAM_SEC_OCTETS;
  switch (name[1]) {
    case 'd':
      if (starts_with(name, ".debug")) return debugging;
      break;
    case 'g':
      // (Every object of groups has a ".group" section for each.)
      if (name[2] != 'n') break;
      if (starts_with(name, ".gnu.debuglto_.debug_") || starts_with(name, ".gnu.linkonce.wi."))
        return debugging;
      if (starts_with(name, ".gnu.build.attributes")) {
        *bytes_addressed = true;
        return KAM_SEC_OCTETS;
      }
      break;
    case 'z':
      if (starts_with(name, ".zdebug")) return debugging;
      break;
    case 'n':
      if (starts_with(name, ".note.gnu")) {
        *bytes_addressed = true;
        return KAM_SEC_OCTETS;
      }
      break;
    case 'l':
      if (starts_with(name, ".line")) return KAM_SEC_DEBUGGING;
      break;
    case 's':
      if (starts_with(name, ".stab")) return KAM_SEC_DEBUGGING;
      break;
    case 'v':
      if (strcmp(name, ".vurm_index") == 0) return KAM_SEC_DEBUGGING;
      break;
    default:
      break;
  }
  return 0;
}

const flagword debug_bits = KAM_SEC_DEBUGGING | KAM_SEC_HAS_CONTENTS | KAM_SEC_OCTETS;

// The steps of the making that few sections take: the backend's look at
// the flags, notes, load addresses from the segments, compression.
[[gnu::noinline]] bool finish_unusual_section(kam* abfd, const header_file_facts& file,
                                              asection* sec, Elf_Internal_Shdr* hdr,
                                              const char* name, flagword flags, uint32_t opb) {
  const elf_backend_data* bed = file.bed;
  if (bed->section_flags_fixup != nullptr && elf_backend_fixes_section_named(bed, sec->name) &&
      !bed->section_flags_fixup(hdr))
    return false;

  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    kam_byte* contents = nullptr;
    if (!_kam_elf_fetch_section_contents(abfd, sec, &contents)) return false;
    _kam_elf_walk_notes(abfd, reinterpret_cast<const char*>(contents), hdr->sh_size,
                        static_cast<file_ptr>(hdr->sh_offset), hdr->sh_addralign);
    _kam_elf_munmap_section_contents(sec, contents);
  }

  if ((flags & KAM_SEC_ALLOC) != 0 && file.segments) {
    if (kam_section_rare_for(sec) == nullptr) return false;
    if (!lma_from_segments(abfd, file.rec, sec, hdr, opb)) return true;
  }

  if ((sec->flags & debug_bits) == debug_bits && !setup_compression(abfd, sec, name)) return false;
  return true;
}

// _kam_elf_build_section_from_header for a header whose section is not
// made yet, with its file's facts at hand.
[[gnu::always_inline]] inline bool build_section(kam* abfd, const header_file_facts& file,
                                                 Elf_Internal_Shdr* hdr, const char* name,
                                                 unsigned shindex) {
  elf_object_record* rec = file.rec;
  const elf_backend_data* bed = file.bed;

  // What the section starts with, from the header and the name.
  kam_section_facts facts;
  flagword flags = flags_from_header(hdr);
  facts.entsize = (hdr->sh_flags & (SHF_MERGE | SHF_STRINGS)) != 0
                      ? static_cast<uint32_t>(hdr->sh_entsize)
                      : 0;
  bool bytes_addressed = false;
  if ((flags & KAM_SEC_ALLOC) == 0 && name[0] == '.')
    flags |= unallocated_name_flags(name, &bytes_addressed);
  facts.flags = flags;
  // The machine's bytes per address matter only to an address that is not
  // zero or to the segments (the sections of relocatable objects have
  // neither): the machine is not asked otherwise.
  const uint32_t opb =
      ((flags & KAM_SEC_OCTETS) != 0 || bytes_addressed || (hdr->sh_addr == 0 && !file.segments))
          ? 1
          : octets_per_byte(abfd);
  facts.vma = hdr->sh_addr / opb;
  facts.size = hdr->sh_size;
  facts.filepos = static_cast<file_ptr>(hdr->sh_offset);
  // The power of two of the lowest bit set in the alignment.
  const unsigned power =
      hdr->sh_addralign != 0 ? static_cast<unsigned>(__builtin_ctzll(hdr->sh_addralign)) : 0;
  if (power > 62) return false;
  facts.alignment_power = power;

  // The header read from the file replaces whatever the creation hook
  // would take from the table of special sections: it need not look.
  _kam_elf_header_follows = true;
  asection* sec = kam_create_section_with_facts(abfd, name, facts);
  _kam_elf_header_follows = false;
  if (sec == nullptr) return false;
  elf_section_record* sr = elf_section_of(sec);
  if (sr == nullptr) return false;
  hdr->kam_section = sec;
  // (A backend's creation hook may leave the record's header uncleared for
  // this copy: it is the first thing stored in the new section.)
  sr->this_hdr = *hdr;
  sr->this_idx = shindex;
  // The table names the section's copy from now on (what is changed in a
  // header after this is changed there); the decoded one is left behind.
  if (rec->decoded != nullptr && hdr == rec->decoded + shindex &&
      rec->section_headers[shindex] == hdr)
    rec->section_headers[shindex] = &sr->this_hdr;

  if ((hdr->sh_flags & (SHF_GNU_RETAIN | SHF_GNU_MBIND)) != 0) {
    unsigned osabi = rec->ehdr.e_ident[elfc::EI_OSABI];
    if ((osabi == elfc::ELFOSABI_GNU || osabi == elfc::ELFOSABI_FREEBSD) &&
        (hdr->sh_flags & SHF_GNU_RETAIN) != 0)
      rec->has_gnu_retain = 1;
    if ((osabi == elfc::ELFOSABI_NONE || osabi == elfc::ELFOSABI_GNU ||
         osabi == elfc::ELFOSABI_FREEBSD) &&
        (hdr->sh_flags & SHF_GNU_MBIND) != 0)
      rec->has_gnu_mbind = 1;
  }
  if (!kam_set_section_lma(sec, sec->vma)) return false;

  if (name[0] == '.' && name[1] == 'g' && name[2] == 'n' && starts_with(name, ".gnu.linkonce") &&
      elf_section_group_of(sr).group_section == nullptr && (hdr->sh_flags & SHF_GROUP) == 0) {
    flags |= KAM_SEC_LINK_ONCE;
    sec->flags = flags;
  }
  rec->sections_from_headers++;
  if ((flags & KAM_SEC_MERGE) != 0) list_mergeable(abfd, rec, sec, hdr);

  // The rest is for a few sections only.
  if ((bed->section_flags_fixup != nullptr && elf_backend_fixes_section_named(bed, sec->name)) ||
      hdr->sh_type == SHT_NOTE || ((flags & KAM_SEC_ALLOC) != 0 && file.segments) ||
      (sec->flags & debug_bits) == debug_bits)
    return finish_unusual_section(abfd, file, sec, hdr, name, flags, opb);
  return true;
}

}  // namespace

bool kam_elf_section_from_header_index(kam* abfd, unsigned shindex) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) return false;
  return dispatch(abfd, rec, shindex);
}

bool _kam_elf_sections_from_headers(kam* abfd, bool* settle) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) return false;
  if (rec->section_headers == nullptr) return rec->num_elf_sections <= 1;
  // At the top no header is being made and the nesting is empty: a header
  // of a kind made from itself alone, or of relocations whose symbol table
  // and target are done, goes straight to its maker (as dispatch sends
  // it).  The section-name table, once loaded and sound, is read here.
  const char* names = nullptr;
  uint64_t names_size = 0;
  bool needs_settling = false;
  const reloc_file_facts file{elf_backend_of(abfd)->class_info,
                              (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0};
  const header_file_facts made = header_facts_of(abfd);
  for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
    Elf_Internal_Shdr* hdr = rec->section_headers[i];
    bool ok;
    if (hdr == nullptr) {
      ok = dispatch(abfd, rec, i);
    } else {
      const uint32_t type = hdr->sh_type;
      const bool plain = builds_from_header_alone(type);
      const bool relocs =
          !plain && (type == SHT_RELA || type == SHT_REL) && relocs_find_all_done(rec, hdr, i);
      if (plain || relocs) {
        const char* name = hdr->sh_name != 0 && hdr->sh_name < names_size
                               ? names + hdr->sh_name
                               : header_name(abfd, rec, hdr);
        if (name == nullptr) return false;
        ok = plain ? hdr->kam_section != nullptr || build_section(abfd, made, hdr, name, i)
                   : take_usual_relocs(abfd, rec, hdr, name, i, file);
      } else {
        ok = dispatch(abfd, rec, i);
      }
    }
    if (!ok) return false;
    needs_settling = needs_settling || _kam_elf_header_needs_settling(rec->section_headers[i]);
    if (names == nullptr && rec->ehdr.e_shstrndx < rec->num_elf_sections) {
      const Elf_Internal_Shdr* table = rec->section_headers[rec->ehdr.e_shstrndx];
      if (table != nullptr && table->contents != nullptr && table->sh_size != 0 &&
          table->contents[table->sh_size - 1] == '\0') {
        names = reinterpret_cast<const char*>(table->contents);
        names_size = table->sh_size;
      }
    }
  }
  *settle = needs_settling;
  return true;
}

bool _kam_elf_build_section_from_header(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                        unsigned shindex) {
  if (hdr->kam_section != nullptr) return true;
  return build_section(abfd, header_facts_of(abfd), hdr, name, shindex);
}

uint32_t _kam_elf_index_of_section(kam* abfd, asection* sec) {
  elf_section_record* sr = nullptr;
  if (!kam_is_abs_section(sec) && !kam_is_com_section(sec) && !kam_is_und_section(sec) &&
      !kam_is_ind_section(sec))
    sr = elf_section_of(sec);
  if (sr != nullptr && sr->this_idx != 0) return sr->this_idx;
  uint32_t index;
  bool special = true;
  if (kam_is_abs_section(sec))
    index = SHN_ABS;
  else if ((sec->flags & KAM_SEC_COMMON) != 0)
    index = SHN_COMMON;
  else if (kam_is_und_section(sec))
    index = SHN_UNDEF;
  else {
    index = SHN_BAD;
    special = false;
  }
  const elf_backend_data* bed = elf_backend_of(abfd);
  uint32_t hooked = index;
  if (bed != nullptr && bed->elf_index_of_section != nullptr &&
      bed->elf_index_of_section(abfd, sec, &hooked))
    return hooked;
  if (special) return index;
  kam_set_error(KAM_E_UNREPRESENTABLE);
  return SHN_BAD;
}

const Elf_Internal_Shdr* kam_elf_header_at(kam* abfd, unsigned shindex, Elf_Internal_Shdr* scratch) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->section_headers == nullptr || shindex >= rec->num_elf_sections)
    return nullptr;
  if (rec->section_headers[shindex] != nullptr) return rec->section_headers[shindex];
  // The table's extent and entry size were checked when the file was read.
  const bool elf64 = elf_backend_of(abfd)->class_info->elf_class == 2;
  const uint32_t size = elf64 ? elf64_traits::shdr_size : elf32_traits::shdr_size;
  if (rec->ehdr.e_shentsize != size) return nullptr;
  const uint64_t at = rec->ehdr.e_shoff + uint64_t{shindex} * size;
  kam_byte buf[elf64_traits::shdr_size];
  const kam_byte* src = kam_peek_bytes(abfd, at, size);
  if (src == nullptr) {
    if (kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET) != 0 ||
        kam_read_bytes(buf, size, abfd) != size)
      return nullptr;
    src = buf;
  }
  if (elf64)
    elf_shdrs_decode<elf64_traits>(abfd, src, scratch, 1);
  else
    elf_shdrs_decode<elf32_traits>(abfd, src, scratch, 1);
  return scratch;
}

char* kam_elf_load_string_section(kam* abfd, unsigned shindex) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->section_headers == nullptr || shindex >= rec->num_elf_sections)
    return nullptr;
  Elf_Internal_Shdr* h = rec->section_headers[shindex];
  if (h == nullptr) return nullptr;
  if (h->contents != nullptr) return reinterpret_cast<char*>(h->contents);
  uint64_t size = h->sh_size;
  uint64_t filesize = kam_readable_size(abfd);
  kam_byte* data = nullptr;
  // A size larger than the file cannot be read; refuse before allocating.
  if (size != 0 && (filesize == 0 || (h->sh_offset <= filesize && size <= filesize - h->sh_offset)) &&
      size < (uint64_t{1} << 62) && kam_set_position(abfd, static_cast<file_ptr>(h->sh_offset), SEEK_SET) == 0) {
    data = static_cast<kam_byte*>(kam_obj_alloc(abfd, size));
    if (data != nullptr && kam_read_bytes(data, size, abfd) != size) {
      kam_obj_release(abfd, data);
      data = nullptr;
    }
  }
  if (data == nullptr) {
    // An empty table holds no string at all.
    if (size == 0) kam_set_error(KAM_E_BAD_VALUE);
    else if (kam_current_error() != KAM_E_OUT_OF_MEMORY) kam_set_error(KAM_E_TRUNCATED);
    h->sh_size = 0;
    return nullptr;
  }
  if (data[size - 1] != '\0') {
    _kam_report_error("%pB: string table [%u] is corrupt", abfd, shindex);
    data[size - 1] = '\0';
  }
  h->contents = data;
  return reinterpret_cast<char*>(data);
}

const char* kam_elf_string_at(kam* abfd, unsigned shindex, unsigned offset) {
  if (offset == 0) return "";
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || rec->section_headers == nullptr || shindex >= rec->num_elf_sections)
    return nullptr;
  Elf_Internal_Shdr* h = rec->section_headers[shindex];
  if (h == nullptr) return nullptr;
  if (h->contents != nullptr) {
    if (h->sh_size == 0 || h->contents[h->sh_size - 1] != '\0') {
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
  } else {
    if (h->sh_type != SHT_STRTAB && h->sh_type < SHT_LOOS) {
      _kam_report_error("%pB: attempt to load strings from a non-string section (number %d)",
                        abfd, static_cast<int>(shindex));
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
    if (kam_elf_load_string_section(abfd, shindex) == nullptr) return nullptr;
  }
  if (offset < h->sh_size) return reinterpret_cast<const char*>(h->contents) + offset;
  // Name the table in the message.
  const char* table_name = "";
  unsigned shstrndx = rec->ehdr.e_shstrndx;
  if (shindex == shstrndx && offset == h->sh_name) {
    table_name = ".shstrtab";
  } else if (shstrndx < rec->num_elf_sections && rec->section_headers[shstrndx] != nullptr) {
    Elf_Internal_Shdr* sh = rec->section_headers[shstrndx];
    if (sh->contents != nullptr && h->sh_name < sh->sh_size)
      table_name = reinterpret_cast<const char*>(sh->contents) + h->sh_name;
    else if (h != sh && sh->contents == nullptr) {
      const char* n = kam_elf_string_at(abfd, shstrndx, h->sh_name);
      if (n != nullptr) table_name = n;
    }
  }
  _kam_report_error("%pB: invalid string offset %u >= %lu for section `%s'", abfd, offset,
                    static_cast<unsigned long>(h->sh_size), table_name);
  kam_set_error(KAM_E_BAD_VALUE);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Special sections.

namespace {
using ess = elf_special_section;
constexpr uint64_t WA = SHF_WRITE | SHF_ALLOC, AX = SHF_ALLOC | SHF_EXECINSTR, A = SHF_ALLOC;

const ess special_b[] = {{".bss", 4, -2, SHT_NOBITS, WA}, {nullptr, 0, 0, 0, 0}};
const ess special_c[] = {{".comment", 8, 0, SHT_PROGBITS, 0},
                         {".ctf", 4, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};
const ess special_d[] = {{".data", 5, -2, SHT_PROGBITS, WA},
                         {".data1", 6, 0, SHT_PROGBITS, WA},
                         {".debug", 6, 0, SHT_PROGBITS, 0},
                         {".debug_line", 11, 0, SHT_PROGBITS, 0},
                         {".debug_info", 11, 0, SHT_PROGBITS, 0},
                         {".debug_abbrev", 13, 0, SHT_PROGBITS, 0},
                         {".debug_aranges", 14, 0, SHT_PROGBITS, 0},
                         {".dynamic", 8, 0, SHT_DYNAMIC, A},
                         {".dynstr", 7, 0, SHT_STRTAB, A},
                         {".dynsym", 7, 0, SHT_DYNSYM, A},
                         {nullptr, 0, 0, 0, 0}};
const ess special_f[] = {{".fini", 5, 0, SHT_PROGBITS, AX},
                         {".fini_array", 11, -2, SHT_FINI_ARRAY, WA},
                         {nullptr, 0, 0, 0, 0}};
const ess special_g[] = {{".gnu.linkonce.b", 15, -2, SHT_NOBITS, WA},
                         {".gnu.linkonce.n", 15, -2, SHT_NOBITS, WA},
                         {".gnu.linkonce.p", 15, -2, SHT_PROGBITS, WA},
                         {".gnu.lto_", 9, -1, SHT_PROGBITS, SHF_EXCLUDE},
                         {".got", 4, 0, SHT_PROGBITS, WA},
                         {".gnu_object_only", 16, 0, SHT_GNU_OBJECT_ONLY, SHF_EXCLUDE},
                         {".gnu.version", 12, 0, SHT_GNU_versym, 0},
                         {".gnu.version_d", 14, 0, SHT_GNU_verdef, 0},
                         {".gnu.version_r", 14, 0, SHT_GNU_verneed, 0},
                         {".gnu.liblist", 12, 0, SHT_GNU_LIBLIST, A},
                         {".gnu.conflict", 13, 0, SHT_RELA, A},
                         {".gnu.hash", 9, 0, SHT_GNU_HASH, A},
                         {nullptr, 0, 0, 0, 0}};
const ess special_h[] = {{".hash", 5, 0, SHT_HASH, A}, {nullptr, 0, 0, 0, 0}};
const ess special_i[] = {{".init", 5, 0, SHT_PROGBITS, AX},
                         {".init_array", 11, -2, SHT_INIT_ARRAY, WA},
                         {".interp", 7, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};
const ess special_l[] = {{".line", 5, 0, SHT_PROGBITS, 0}, {nullptr, 0, 0, 0, 0}};
const ess special_n[] = {{".noinit", 7, -2, SHT_NOBITS, WA},
                         {".note.GNU-stack", 15, 0, SHT_PROGBITS, 0},
                         {".note", 5, -1, SHT_NOTE, 0},
                         {nullptr, 0, 0, 0, 0}};
const ess special_p[] = {{".persistent.bss", 15, 0, SHT_NOBITS, WA},
                         {".persistent", 11, -2, SHT_PROGBITS, WA},
                         {".preinit_array", 14, -2, SHT_PREINIT_ARRAY, WA},
                         {".plt", 4, 0, SHT_PROGBITS, AX},
                         {nullptr, 0, 0, 0, 0}};
const ess special_r[] = {{".rodata", 7, -2, SHT_PROGBITS, A},
                         {".rodata1", 8, 0, SHT_PROGBITS, A},
                         {".relr.dyn", 9, 0, SHT_RELR, A},
                         {".rela", 5, -1, SHT_RELA, 0},
                         {".relro_padding", 14, 0, SHT_NOBITS, WA},
                         {".rel", 4, -1, SHT_REL, 0},
                         {nullptr, 0, 0, 0, 0}};
const ess special_s[] = {{".shstrtab", 9, 0, SHT_STRTAB, 0},
                         {".strtab", 7, 0, SHT_STRTAB, 0},
                         {".symtab", 7, 0, SHT_SYMTAB, 0},
                         {".stabstr", 5, 3, SHT_STRTAB, 0},
                         {nullptr, 0, 0, 0, 0}};
const ess special_t[] = {{".text", 5, -2, SHT_PROGBITS, AX},
                         {".tbss", 5, -2, SHT_NOBITS, WA | SHF_TLS},
                         {".tdata", 6, -2, SHT_PROGBITS, WA | SHF_TLS},
                         {nullptr, 0, 0, 0, 0}};
const ess special_z[] = {{".zdebug_line", 12, 0, SHT_PROGBITS, 0},
                         {".zdebug_info", 12, 0, SHT_PROGBITS, 0},
                         {".zdebug_abbrev", 14, 0, SHT_PROGBITS, 0},
                         {".zdebug_aranges", 15, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};

const ess* generic_table_for(char c) {
  switch (c) {
    case 'b': return special_b;
    case 'c': return special_c;
    case 'd': return special_d;
    case 'f': return special_f;
    case 'g': return special_g;
    case 'h': return special_h;
    case 'i': return special_i;
    case 'l': return special_l;
    case 'n': return special_n;
    case 'p': return special_p;
    case 'r': return special_r;
    case 's': return special_s;
    case 't': return special_t;
    case 'z': return special_z;
    default: return nullptr;
  }
}
}  // namespace

const elf_special_section* _kam_elf_match_special_list(const char* name,
                                                       const elf_special_section* table,
                                                       bool use_rela) {
  if (name == nullptr || table == nullptr) return nullptr;
  size_t len = strlen(name);
  for (const elf_special_section* e = table; e->name != nullptr; e++) {
    size_t prefix = static_cast<size_t>(e->prefix_length);
    if (len < prefix) continue;
    // Nearly every name starts with '.': the second byte rejects most entries.
    if (prefix >= 2 && (name[0] != e->name[0] || name[1] != e->name[1])) continue;
    if (strncmp(name, e->name, prefix) != 0) continue;
    int suffix = e->suffix_length;
    if (suffix == 0) {
      if (len != prefix) continue;
      return e;
    }
    if (suffix > 0) {
      size_t s = static_cast<size_t>(suffix);
      if (len < prefix + s) continue;
      if (memcmp(name + len - s, e->name + prefix, s) != 0) continue;
      return e;
    }
    if (suffix == -1) {
      if (use_rela && e->type == SHT_REL && name[prefix] != '\0' && name[prefix] != '.') continue;
      return e;
    }
    // -2: exact, or a continuation starting with '.'.
    if (name[prefix] != '\0' && name[prefix] != '.') continue;
    return e;
  }
  return nullptr;
}

const elf_special_section* _kam_elf_find_special_section(kam* abfd, asection* sec) {
  const char* name = sec->name;
  if (name == nullptr) return nullptr;
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_section_record* sr = elf_section_of(sec);
  bool use_rela = sr != nullptr && sr->use_rela;
  if (bed != nullptr && bed->special_sections != nullptr) {
    const elf_special_section* e = _kam_elf_match_special_list(name, bed->special_sections, use_rela);
    if (e != nullptr) return e;
  }
  if (name[0] != '.') return nullptr;
  const ess* table = generic_table_for(name[1]);
  return table != nullptr ? _kam_elf_match_special_list(name, table, use_rela) : nullptr;
}

// ---------------------------------------------------------------------------
// Notes.

bool _kam_elf_walk_notes(kam* abfd, const char* buf, uint64_t size, file_ptr offset,
                         uint64_t align) {
  if (align < 4) align = 4;
  if (align != 4 && align != 8) return false;
  if (size == 0) return true;
  if (abfd->kind != kam_kind_object) return true;  // core notes have their own reader
  const kam_format_vector* v = abfd->target;
  elf_object_record* rec = elf_object_of(abfd);
  uint64_t pos = 0;
  auto round = [align](uint64_t x) { return (x + align - 1) & ~(align - 1); };
  while (pos < size) {
    if (size - pos < 12) return false;
    const char* p = buf + pos;
    elf_note_record note{};
    note.name_size = v->hdr_load32(p);
    note.desc_size = v->hdr_load32(p + 4);
    note.type = v->hdr_load32(p + 8);
    uint64_t name_at = pos + 12;
    if (note.name_size > size - name_at) return false;
    note.name = buf + name_at;
    uint64_t desc_at = round(name_at + note.name_size);
    if (note.desc_size != 0 && (desc_at > size || note.desc_size > size - desc_at)) return false;
    note.desc = desc_at <= size ? buf + desc_at : buf + size;
    note.desc_pos = offset + static_cast<file_ptr>(desc_at);
    uint64_t next = round(desc_at + note.desc_size);

    if (note.name_size == 8 && memcmp(note.name, "stapsdt", 8) == 0 && note.type == NT_STAPSDT) {
      auto* node = static_cast<elf_stapsdt_note*>(kam_obj_alloc(abfd, sizeof(elf_stapsdt_note)));
      auto* data = static_cast<kam_byte*>(kam_obj_alloc(abfd, note.desc_size ? note.desc_size : 1));
      if (node == nullptr || data == nullptr) return false;
      memcpy(data, note.desc, note.desc_size);
      node->size = note.desc_size;
      node->data = data;
      node->next = rec->sdt_note_head;
      rec->sdt_note_head = node;
    } else if (note.name_size == 4 && memcmp(note.name, "GNU", 4) == 0) {
      if (note.type == NT_GNU_PROPERTY_TYPE_0) {
        if (!_kam_elf_read_property_note(abfd, &note)) return false;
      } else if (note.type == NT_GNU_BUILD_ID) {
        if (note.desc_size == 0) return false;
        auto* id = static_cast<kam_build_id*>(
            kam_obj_alloc(abfd, offsetof(kam_build_id, data) + note.desc_size));
        if (id == nullptr) return false;
        id->size = note.desc_size;
        memcpy(id->data, note.desc, note.desc_size);
        abfd->build_id = id;
      }
    }
    if (next >= size) return true;
    pos = next;
  }
  return true;
}

bool _kam_elf_fetch_section_contents(kam* abfd, asection* sec, kam_byte** contents) {
  *contents = nullptr;
  return elf_mmap_section_contents(abfd, sec, contents);
}

void _kam_elf_munmap_section_contents(asection* sec, void* contents) {
  if (contents == nullptr) return;
  if (sec->section_state.contents_mapped) {
    elf_section_record* sr = elf_section_of(sec);
    if (contents == sr->this_hdr.contents) return;
    if (elf_section_extra_of(sr).contents_addr != nullptr) {
      _kam_munmap_temporary(elf_section_extra_of(sr).contents_addr,
                            elf_section_extra_of(sr).contents_size);
      sec->section_state.contents_mapped = 0;
      sec->contents = nullptr;
      elf_section_extra* ex = elf_section_extra_if_made(sr);  // (it holds the mapping)
      ex->contents_addr = nullptr;
      ex->contents_size = 0;
    }
    return;
  }
  free(contents);
}

file_ptr _kam_elf_place_section_in_file(Elf_Internal_Shdr* hdr, file_ptr offset, bool align,
                                        unsigned log2_file_align) {
  if (hdr->sh_addralign > 1) {
    uint64_t a = hdr->sh_addralign & (~hdr->sh_addralign + 1);
    if (!align && log2_file_align != 0) {
      uint64_t cap = uint64_t{1} << log2_file_align;
      if (cap < a) a = cap;
    } else if (!align) {
      a = 1;
    }
    uint64_t off = static_cast<uint64_t>(offset);
    uint64_t rounded = (off + a - 1) & ~(a - 1);
    if (rounded < off || rounded > static_cast<uint64_t>(INT64_MAX)) return -1;
    offset = static_cast<file_ptr>(rounded);
  }
  hdr->sh_offset = static_cast<uint64_t>(offset);
  if (hdr->kam_section != nullptr) hdr->kam_section->filepos = offset;
  if (hdr->sh_type == SHT_NOBITS) return offset;
  // A size that takes the end past the largest offset: -1, as for the
  // rounding above.
  if (offset < 0 || hdr->sh_size > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(offset))
    return -1;
  return offset + static_cast<file_ptr>(hdr->sh_size);
}

uint32_t _kam_elf_default_section_type(flagword flags) {
  if ((flags & (KAM_SEC_ALLOC | KAM_SEC_COMMON)) == 0 ||
      (flags & (KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS)) != 0)
    return SHT_PROGBITS;
  return SHT_NOBITS;
}

asection* _kam_elf_reloc_target_by_name(kam* abfd, const char* name) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed != nullptr && elf_backend_flag(bed, ELF_BE_WANT_GOT_PLT) && strcmp(name, ".plt") == 0) {
    asection* s = kam_find_section(abfd, ".got.plt");
    return s != nullptr ? s : kam_find_section(abfd, ".got");
  }
  return kam_find_section(abfd, name);
}
