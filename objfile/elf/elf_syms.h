// ELF symbol tables: the range reader of internal symbols, symbol names,
// the library symbol table, the local-symbol cache, version texts, the
// symbol printer and the import-library filter.  The per-class converters
// and load_symbols are declared with the class record (elf_class.h).
#pragma once

#include <cstdint>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// The number of symbols in the symbol table HDR of a file of class CI.
inline uint64_t kam_elf_symbol_count(const Elf_Internal_Shdr* hdr, const elf_class_info* ci) {
  return hdr->sh_size / ci->sym_size;
}

// The forms of a symbol's external bytes that a writer of many symbols
// stores inline: the 64-bit and 32-bit symbols of the plain byte orders.
enum class elf_plain_sym_form : int8_t {
  other = -1,  // through the class record's converter
  be64,
  le64,
  be32,
  le32,
};

// The plain form of ABFD's symbols, or other.
elf_plain_sym_form kam_elf_plain_sym_form(const kam* abfd);

// Writes SRC in the plain FORM (not other) at EXT, as the class record's
// converter does for a symbol whose section index needs no extended-index
// entry (below SHN_LORESERVE, or of the reserved range).
inline void kam_elf_plain_sym_out(elf_plain_sym_form form, const Elf_Internal_Sym* src,
                                  void* ext) {
  auto* p = static_cast<kam_byte*>(ext);
  // An index past the 16-bit field's own numbers is written as SHN_XINDEX,
  // the index itself going to the extended table (the caller's part).
  const uint32_t shndx = src->st_shndx;
  const uint32_t field =
      shndx >= SHN_LORESERVE && shndx < SHN_LORESERVE_INT ? SHN_XINDEX_FILE : shndx & 0xffff;
  if (form == elf_plain_sym_form::be64 || form == elf_plain_sym_form::le64) {
    const bool be = form == elf_plain_sym_form::be64;
    kam_store32_in(src->st_name, p, be);
    p[4] = src->st_info;
    p[5] = src->st_other;
    kam_store16_in(field, p + 6, be);
    kam_store64_in(src->st_value, p + 8, be);
    kam_store64_in(src->st_size, p + 16, be);
  } else {
    const bool be = form == elf_plain_sym_form::be32;
    kam_store32_in(src->st_name, p, be);
    kam_store32_in(src->st_value, p + 4, be);
    kam_store32_in(src->st_size, p + 8, be);
    p[12] = src->st_info;
    p[13] = src->st_other;
    kam_store16_in(field, p + 14, be);
  }
}

// Reads COUNT symbols from index FIRST of the table of SYMTAB_HDR.  With
// INTSYM_BUF the symbols land there; otherwise the answer is a new heap
// array the caller frees with free() (or, for files whose dynamic symbols
// came from the dynamic segment, a pointer into those).  EXTSYM_BUF and
// EXTSHNDX_BUF, when given, receive the external bytes.
Elf_Internal_Sym* kam_elf_get_elf_syms(kam* abfd, Elf_Internal_Shdr* symtab_hdr, uint64_t count,
                                       uint64_t first, Elf_Internal_Sym* intsym_buf,
                                       void* extsym_buf, void* extshndx_buf);

const char* kam_elf_name_of_symbol(kam* abfd, Elf_Internal_Shdr* symtab_hdr,
                                   const Elf_Internal_Sym* isym, asection* sec);

// A small cache of local symbols, owned by its caller.
constexpr unsigned ELF_LOCAL_SYMBOL_CACHE_SIZE = 32;
struct elf_local_symbol_cache {
  kam* abfd;
  uint64_t index[ELF_LOCAL_SYMBOL_CACHE_SIZE];
  Elf_Internal_Sym sym[ELF_LOCAL_SYMBOL_CACHE_SIZE];
};
Elf_Internal_Sym* kam_elf_cached_local_symbol(elf_local_symbol_cache* cache, kam* abfd,
                                              uint64_t index);

const char* _kam_elf_symbol_version_text(kam* abfd, asymbol* sym, bool base_version,
                                         bool* hidden);
void _kam_elf_print_one_symbol(kam* abfd, void* stream, asymbol* sym, int how);

// Keeps, in order, the global symbols of SYMS whose names the link defines
// (regularly or weakly) from an input rather than the linker or a script;
// compacts them to the front, ends them with NULL and answers their number.
long _kam_elf_keep_import_library_symbols(kam* abfd, kam_link_info* info, asymbol** syms,
                                          long count);
