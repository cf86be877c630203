// ELF symbol tables: the range reader of internal symbols, symbol names,
// the library symbol table, the local-symbol cache, version texts, the
// symbol printer and the import-library filter.  The per-class converters
// and load_symbols are declared with the class record (elf_class.h).
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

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
