// Symbols: classes, summaries, local labels, output tables and the symbol
// slots of formats without symbol tables.

#include "objfile/symbol.h"

#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/compress.h"
#include "objfile/plugin.h"
#include "objfile/services.h"
#include "support/char_class.h"

// Creates, classifies and prints symbols, and gives a default way to read a whole symbol table as
// an array of pointers. The class letter is worked out from the symbol's section first and its
// flags next, and the summary builds its value on that letter. Reading goes through the format's
// own target operations. The last part holds the answers of formats without symbol tables:
// harmless results for some operations, an error for others. The name below marks a bad symbol
// name and is recognised by its address, not its text.
const char kam_symbol_error_name[] = "";

// The zeroed memory leaves name, section and flags empty, so the caller has to fill them in.
asymbol* _kam_generic_new_symbol(kam* abfd) {
  asymbol* sym = static_cast<asymbol*>(kam_obj_alloc_zeroed(abfd, sizeof(asymbol)));
  if (sym == nullptr) return nullptr;
  sym->owner = abfd;
  return sym;
}

bool kam_local_label_symbol_p(kam* abfd, const asymbol* sym) {
  constexpr flagword not_local =
      KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_SECTION_SYM | KAM_SYM_FILE;
  // The flags are tested first, so a global, weak, section or file symbol is never local, whatever
  // its name.
  if ((sym->flags & not_local) != 0) return false;
  // The format's test gets a real name only; the generic one reads the first character without a
  // check.
  if (sym->name == nullptr || sym->name == kam_symbol_error_name) return false;
  return abfd->target->is_local_label(abfd, sym->name);
}

bool _kam_generic_is_local_label(kam* abfd, const char* name) {
  // Where symbols carry a leading underscore, "L5" is local; elsewhere ".L5" is. An empty name
  // matches neither.
  char lead = abfd->target->symbol_prefix_char == '_' ? 'L' : '.';
  return name[0] == lead;
}

bool kam_give_symbol_table(kam* abfd, asymbol** symbols, unsigned count) {
  // Only an object file that is not open for reading may get an output table.
  if (abfd->kind != kam_kind_object || kam_can_read(abfd)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // Just the pointer is kept, so the caller's array must stay alive for as long as the table is
  // used.
  abfd->out_symbols = symbols;
  abfd->out_symbol_count = count;
  return true;
}

void kam_print_value_and_flags(kam* abfd, FILE* stream, const asymbol* sym) {
  // A symbol's value is relative to its section, so the section's address is added: 0x20 in a
  // section at 0x1000 prints as 0x1020.
  kam_vma value = sym->value;
  if (sym->section != nullptr) value += sym->section->vma;
  kam_write_vma_hex(abfd, stream, value);
  flagword f = sym->flags;
  char scope = ' ';
  // Both scopes at once is a contradiction and is tested first, or it would pass as plain local.
  if ((f & KAM_SYM_LOCAL) && (f & KAM_SYM_GLOBAL))
    scope = '!';
  else if (f & KAM_SYM_LOCAL)
    scope = 'l';
  else if (f & KAM_SYM_GLOBAL)
    scope = 'g';
  else if (f & KAM_SYM_GNU_UNIQUE)
    scope = 'u';
  // One column stands for several flags here and in the next two, so the first match hides the
  // others.
  char indirect = (f & KAM_SYM_INDIRECT) ? 'I' : (f & KAM_SYM_GNU_INDIRECT_FUNCTION) ? 'i' : ' ';
  char debug = (f & KAM_SYM_DEBUGGING) ? 'd' : (f & KAM_SYM_DYNAMIC) ? 'D' : ' ';
  char kind = (f & KAM_SYM_FUNCTION) ? 'F' : (f & KAM_SYM_FILE) ? 'f' : (f & KAM_SYM_OBJECT) ? 'O' : ' ';
  fprintf(stream, " %c%c%c%c%c%c%c", scope, (f & KAM_SYM_WEAK) ? 'w' : ' ',
          (f & KAM_SYM_CONSTRUCTOR) ? 'C' : ' ', (f & KAM_SYM_WARNING) ? 'W' : ' ', indirect,
          debug, kind);
}

namespace {

// The length leaves out the terminating zero, so it is also the index of the character after the
// prefix.
struct named_class {
  const char* prefix;
  size_t length;
  char letter;
};

constexpr named_class named_classes[] = {
    {".drectve", 8, 'i'},
    {".edata", 6, 'e'},
    {".idata", 6, 'i'},
    {".pdata", 6, 'p'},
};

// The class letter a section's name or flags give its local symbols.
char section_class(const asection* sec) {
  for (const named_class& nc : named_classes) {
    if (strncmp(sec->name, nc.prefix, nc.length) != 0) continue;
    unsigned char next = static_cast<unsigned char>(sec->name[nc.length]);
    // The prefix must end the name or be followed by '$', '.' or a digit. ".idata$4" gives 'i',
    // while ".idatax" falls through to the flags.
    if (next == 0 || next == '$' || next == '.' || c_isdigit(next)) return nc.letter;
  }
  flagword f = sec->flags;
  // The order matters: code wins over data, and the debugging and read-only tests at the end are
  // reached only by sections with contents that are neither.
  if (f & KAM_SEC_CODE) return 't';
  if (f & KAM_SEC_DATA) {
    if (f & KAM_SEC_READONLY) return 'r';
    if (f & KAM_SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  if ((f & KAM_SEC_HAS_CONTENTS) == 0) return (f & KAM_SEC_SMALL_DATA) ? 's' : 'b';
  if (f & KAM_SEC_DEBUGGING) return 'N';
  if (f & KAM_SEC_READONLY) return 'n';
  return '?';
}

}  // namespace

int kam_symbol_type_char(const asymbol* sym) {
  if (sym == nullptr || sym->section == nullptr) return '?';
  const asection* sec = sym->section;
  flagword f = sym->flags;
  // The special sections come before the symbol's own flags, so a weak symbol in a common section
  // is still 'C' or 'c'.
  if (sec->flags & KAM_SEC_COMMON) return (sec->flags & KAM_SEC_SMALL_DATA) ? 'c' : 'C';
  if (kam_is_und_section(sec)) {
    // An undefined symbol that is not weak is 'U'. The weak letters are lower case here and upper
    // case below, where the symbol is defined.
    if ((f & KAM_SYM_WEAK) == 0) return 'U';
    return (f & KAM_SYM_OBJECT) ? 'v' : 'w';
  }
  if (kam_is_ind_section(sec)) return 'I';
  if (f & KAM_SYM_GNU_INDIRECT_FUNCTION) return 'i';
  if (f & KAM_SYM_WEAK) return (f & KAM_SYM_OBJECT) ? 'V' : 'W';
  if (f & KAM_SYM_GNU_UNIQUE) return 'u';
  // A symbol that is neither local nor global has no scope to show in the letter's case.
  if ((f & (KAM_SYM_LOCAL | KAM_SYM_GLOBAL)) == 0) return '?';
  char c = kam_is_abs_section(sec) ? 'a' : section_class(sec);
  // Upper case marks a global symbol, so 't' becomes 'T'; '?' stays as it is.
  if (f & KAM_SYM_GLOBAL) c = static_cast<char>(c_toupper(static_cast<unsigned char>(c)));
  return c;
}

bool kam_symbol_class_is_undefined(int letter) {
  return letter == 'U' || letter == 'v' || letter == 'w';
}

void kam_fill_symbol_summary(const asymbol* sym, kam_symbol_summary* summary) {
  summary->class_letter = static_cast<char>(kam_symbol_type_char(sym));
  // An undefined symbol has no address, so its value is reported as 0.
  if (kam_symbol_class_is_undefined(summary->class_letter))
    summary->value = 0;
  else
    summary->value = sym->value + (sym->section != nullptr ? sym->section->vma : 0);
  // Shows a readable text in place of the marker, which is compared as a pointer.
  summary->name = sym->name == kam_symbol_error_name ? "<corrupt>" : sym->name;
}

// ---------------------------------------------------------------------------
// Compact symbols: the whole symbol pointer array.

long _kam_generic_read_compact_symbols(kam* abfd, bool dynamic, void** array,
                                       unsigned* element_size) {
  const kam_format_vector* t = abfd->target;
  // A negative size or count, like a failed allocation, ends in the same no-symbols error, which
  // replaces the one set before.
  long space = dynamic ? t->dynsym_space_needed(abfd) : t->symtab_space_needed(abfd);
  if (space < 0) {
    kam_set_error(KAM_E_NO_SYMBOLS);
    return -1;
  }
  if (space == 0) return 0;
  asymbol** symbols = static_cast<asymbol**>(malloc(static_cast<size_t>(space)));
  if (symbols == nullptr) {
    kam_set_error(KAM_E_NO_SYMBOLS);
    return -1;
  }
  long count = dynamic ? t->read_dynamic_symbols(abfd, symbols) : t->read_symbols(abfd, symbols);
  if (count < 0) {
    free(symbols);
    kam_set_error(KAM_E_NO_SYMBOLS);
    return -1;
  }
  if (count == 0) {
    // An empty result frees the array here and leaves the caller's outputs untouched, so there is
    // nothing to free after 0 or -1.
    free(symbols);
    return 0;
  }
  *array = symbols;
  *element_size = sizeof(asymbol*);
  // A positive count hands the malloc'd array to the caller, who must free it.
  return count;
}

asymbol* _kam_generic_expand_compact_symbol(kam*, bool, const void* element, asymbol*) {
  asymbol* sym;
  // The element is one slot of the pointer array. Copying its bytes needs no alignment, and the
  // result is the existing symbol, so the spare symbol argument goes unused.
  memcpy(&sym, element, sizeof(sym));
  return sym;
}

// ---------------------------------------------------------------------------
// Formats without symbol tables.

long _kam_symbolless_read_dynamic_symbols(kam*, asymbol**) { return 0; }
void _kam_symbolless_describe_symbol(kam*, void*, asymbol*, int) {}
// The caller's summary stays as it was, so it must not be read as if it had been filled in.
void _kam_symbolless_symbol_summary(kam*, asymbol*, kam_symbol_summary*) {}

const char* _kam_symbolless_symbol_version_text(kam*, asymbol*, bool, bool*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

// Answers no without setting an error, since a format without symbols has no local labels either.
bool _kam_symbolless_is_local_label(kam*, const char*) { return false; }

kam_line_info* _kam_symbolless_line_numbers_of(kam*, asymbol*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

bool _kam_symbolless_locate_source_line(kam*, asymbol**, asection*, kam_vma, const char**,
                                        const char**, unsigned*, unsigned*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

bool _kam_symbolless_locate_source_line_alt(kam*, const char*, asymbol**, asection*, kam_vma,
                                            const char**, const char**, unsigned*, unsigned*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

bool _kam_symbolless_locate_symbol_line(kam*, asymbol**, asymbol*, const char**, unsigned*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

bool _kam_symbolless_locate_inline_caller(kam*, const char**, const char**, unsigned*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

asymbol* _kam_symbolless_new_debug_symbol(kam*, void*, unsigned long) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

// The count is -1 and not 0, so a refusal differs from an empty table.
long _kam_symbolless_read_compact_symbols(kam*, bool, void**, unsigned*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}

asymbol* _kam_symbolless_expand_compact_symbol(kam*, bool, const void*, asymbol*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

long _kam_symbolless_make_synthetic_symbols(kam*, long, asymbol**, long, asymbol**, asymbol**) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}

bool _kam_stub_not_special(kam*, asymbol*) { return false; }
