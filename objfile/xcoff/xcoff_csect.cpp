// Storage-mapping classes and the csect sections made for them, placing
// symbol names in output and loader symbols, the counts that need overflow
// headers, and where a .loader section keeps its symbols and relocations.

#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/hash.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

constinit const char* const xcoff_csect_section_names[23] = {
    ".pr", ".ro", ".db", ".tc", ".ua", ".rw",     ".gl",    ".xo", ".sv", ".bs", ".ds", ".uc",
    ".ti", ".tb", nullptr, ".tc0", ".td", nullptr, ".sv3264", nullptr, ".tl", ".ul", ".te",
};

constinit const char* const xcoff64_csect_section_names[23] = {
    ".pr", ".ro", ".db", ".tc", ".ua", ".rw",  ".gl",     ".xo", nullptr, ".bs", ".ds", ".uc",
    nullptr, nullptr, nullptr, ".tc0", ".td", ".sv64", ".sv3264", nullptr, ".tl", ".ul", ".te",
};

namespace {

asection* csect_section(kam* abfd, const char* const* names, const coff_aux_entry* aux,
                        const char* symbol_name) {
  const unsigned smclas = aux->csect.smclas;
  if (smclas < 23 && names[smclas] != nullptr) return kam_create_section(abfd, names[smclas]);
  _kam_report_error("%pB: symbol `%s' has unrecognized smclas %d", abfd, symbol_name,
                    static_cast<int>(smclas));
  kam_set_error(KAM_E_BAD_VALUE);
  return nullptr;
}

bool put_in_strtab(kam_link_info* info, kam_strtab_hash* strtab, internal_syment* sym,
                   const char* name) {
  const bool share = info == nullptr || !info->traditional_format;
  uint64_t index = _kam_strtab_append(strtab, name, share, false);
  if (index == static_cast<uint64_t>(-1)) return false;
  memset(&sym->n, 0, sizeof sym->n);
  sym->n.l.offset = index + 4;
  return true;
}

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
  if (len <= 8) {
    memset(&sym->n, 0, sizeof sym->n);
    memcpy(sym->n.short_name, name, len);
    return true;
  }
  return put_in_strtab(info, strtab, sym, name);
}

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

bool xcoff_lineno_count_too_big(kam*, uint64_t count) { return count >= 0xffff; }
bool xcoff64_lineno_count_too_big(kam*, uint64_t) { return false; }
bool xcoff_reloc_count_too_big(kam*, uint64_t count) { return count >= 0xffff; }
bool xcoff64_reloc_count_too_big(kam*, uint64_t) { return false; }

uint64_t xcoff_loader_symbols_offset(kam* abfd, const xcoff_loader_header*) {
  return xcoff_ops_of(abfd)->loader_header_size;
}
uint64_t xcoff64_loader_symbols_offset(kam*, const xcoff_loader_header* ldhdr) {
  return ldhdr->l_symoff;
}
uint64_t xcoff_loader_relocs_offset(kam* abfd, const xcoff_loader_header* ldhdr) {
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  return ops->loader_header_size + uint64_t{ldhdr->l_nsyms} * ops->loader_symbol_size;
}
uint64_t xcoff64_loader_relocs_offset(kam*, const xcoff_loader_header* ldhdr) {
  return ldhdr->l_rldoff;
}
