// Symbols: the format-neutral symbol record, its flags, the one-letter
// symbol classes, summaries, the local-label test, output symbol tables, the
// compact-symbol interface and the symbol slots of formats without symbols.
#pragma once

#include <cstdio>
#include <type_traits>

#include "objfile/kam.h"

// Symbol flags.
enum : flagword {
  KAM_SYM_LOCAL = 0x1,
  KAM_SYM_GLOBAL = 0x2,
  KAM_SYM_DEBUGGING = 0x4,
  KAM_SYM_FUNCTION = 0x8,
  KAM_SYM_KEEP = 0x20,             // the link must write the symbol
  KAM_SYM_ELF_COMMON = 0x40,
  KAM_SYM_WEAK = 0x80,
  KAM_SYM_SECTION_SYM = 0x100,
  KAM_SYM_OLD_COMMON = 0x200,      // a common the link turned into a definition
  KAM_SYM_NOT_AT_END = 0x400,      // written where it stands in its file's list
  KAM_SYM_CONSTRUCTOR = 0x800,
  KAM_SYM_WARNING = 0x1000,
  KAM_SYM_INDIRECT = 0x2000,
  KAM_SYM_FILE = 0x4000,
  KAM_SYM_DYNAMIC = 0x8000,
  KAM_SYM_OBJECT = 0x10000,
  KAM_SYM_THREAD_LOCAL = 0x40000,
  KAM_SYM_RELC = 0x80000,
  KAM_SYM_SRELC = 0x100000,
  KAM_SYM_SYNTHETIC = 0x200000,
  KAM_SYM_GNU_INDIRECT_FUNCTION = 0x400000,
  KAM_SYM_GNU_UNIQUE = 0x800000,
  KAM_SYM_SECTION_SYM_USED = 0x1000000,
};

union kam_symbol_udata {
  void* p;
  kam_vma i;
};

struct kam_symbol {
  kam* owner;
  const char* name;     // kam_symbol_error_name: the name could not be read
  kam_vma value;        // relative to the section's vma
  flagword flags;
  asection* section;    // defining section or a special section
  kam_symbol_udata udata;
};
static_assert(std::is_trivially_destructible_v<kam_symbol>);

// The distinct empty name of a symbol whose name could not be read.
extern const char kam_symbol_error_name[];

struct kam_symbol_summary {
  kam_vma value;
  char class_letter;
  const char* name;
  // Filled by formats that have them.
  unsigned char stab_type;
  char stab_other;
  short stab_desc;
  const char* stab_name;
};

asymbol* _kam_generic_new_symbol(kam* abfd);

bool kam_local_label_symbol_p(kam* abfd, const asymbol* sym);
bool _kam_generic_is_local_label(kam* abfd, const char* name);
bool kam_give_symbol_table(kam* abfd, asymbol** symbols, unsigned count);
void kam_print_value_and_flags(kam* abfd, FILE* stream, const asymbol* sym);
int kam_symbol_type_char(const asymbol* sym);
bool kam_symbol_class_is_undefined(int letter);
void kam_fill_symbol_summary(const asymbol* sym, kam_symbol_summary* summary);

long _kam_generic_read_compact_symbols(kam* abfd, bool dynamic, void** array,
                                       unsigned* element_size);
asymbol* _kam_generic_expand_compact_symbol(kam* abfd, bool dynamic, const void* element,
                                            asymbol* storage);

// Symbol slots of formats without symbol tables.
long _kam_symbolless_read_dynamic_symbols(kam* abfd, asymbol** array);
void _kam_symbolless_describe_symbol(kam* abfd, void* stream, asymbol* sym, int style);
void _kam_symbolless_symbol_summary(kam* abfd, asymbol* sym, kam_symbol_summary* out);
const char* _kam_symbolless_symbol_version_text(kam* abfd, asymbol* sym, bool base_version,
                                                bool* hidden);
bool _kam_symbolless_is_local_label(kam* abfd, const char* name);
kam_line_info* _kam_symbolless_line_numbers_of(kam* abfd, asymbol* sym);
bool _kam_symbolless_locate_source_line(kam* abfd, asymbol** symbols, asection* sec,
                                        kam_vma offset, const char** file,
                                        const char** function, unsigned* line,
                                        unsigned* discriminator);
bool _kam_symbolless_locate_source_line_alt(kam* abfd, const char* alt_filename,
                                            asymbol** symbols, asection* sec, kam_vma offset,
                                            const char** file, const char** function,
                                            unsigned* line, unsigned* discriminator);
bool _kam_symbolless_locate_symbol_line(kam* abfd, asymbol** symbols, asymbol* sym,
                                        const char** file, unsigned* line);
bool _kam_symbolless_locate_inline_caller(kam* abfd, const char** file, const char** function,
                                          unsigned* line);
asymbol* _kam_symbolless_new_debug_symbol(kam* abfd, void* data, unsigned long size);
long _kam_symbolless_read_compact_symbols(kam* abfd, bool dynamic, void** array,
                                          unsigned* element_size);
asymbol* _kam_symbolless_expand_compact_symbol(kam* abfd, bool dynamic, const void* element,
                                               asymbol* storage);
long _kam_symbolless_make_synthetic_symbols(kam* abfd, long count, asymbol** symbols,
                                            long dyn_count, asymbol** dyn_symbols,
                                            asymbol** out);
bool _kam_stub_not_special(kam* abfd, asymbol* sym);
