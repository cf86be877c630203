// The ELF vectors' source-line operations, which ask the DWARF readers, then
// the stabs, then the symbol table, and their cached data's release.
#pragma once

#include "objfile/kam.h"

bool _kam_elf_nearest_line(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                           const char** file, const char** function, unsigned* line,
                           unsigned* discriminator);
bool _kam_elf_nearest_line_alt(kam* abfd, const char* alt_filename, asymbol** symbols,
                               asection* sec, kam_vma offset, const char** file,
                               const char** function, unsigned* line, unsigned* discriminator);
bool _kam_elf_line_of_symbol(kam* abfd, asymbol** symbols, asymbol* sym, const char** file,
                             unsigned* line);
bool _kam_elf_inliner_info(kam* abfd, const char** file, const char** function, unsigned* line);
bool _kam_elf_release_cached_info(kam* abfd);
// The ELF vectors' release of a file's records: the line-lookup caches,
// then what every format gives back.
bool _kam_elf_release_file(kam* abfd);
