// The raw binary format: any file read as one block of data with three
// bounding symbols, and outputs written as a memory image of the loaded
// sections relative to the lowest load address.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/simple_formats.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "support/char_class.h"

namespace {

// Reading treats the whole input as a single .data section at address 0. The probe leaves that
// section in private_data, and the symbol reader takes it from there, so a probe must have
// succeeded first. The three symbols are made afresh on each read. On output, the first write that
// carries data fixes the file position of every section at once, so addresses, flags and sizes
// must be final by then.
constexpr flagword kInputSectionFlags =
    KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS;

asection* binary_section_of(kam* abfd) { return static_cast<asection*>(abfd->private_data); }

// "_binary_<file>_<suffix>" with every character that is not a letter or a
// digit turned into '_'; the empty string when memory fails.
const char* symbol_name(kam* abfd, const char* suffix) {
  const char* file = abfd->filename != nullptr ? abfd->filename : "";
  // The literal's size counts its nine characters and the terminator: file "a.b" with suffix "end"
  // needs 3 + 3 + 10 = 16 bytes for "_binary_a_b_end".
  const uint64_t size = strlen(file) + strlen(suffix) + sizeof "_binary__";
  char* name = static_cast<char*>(kam_obj_alloc(abfd, size));
  if (name == nullptr) return "";
  snprintf(name, size, "_binary_%s_%s", file, suffix);
  // The whole path is rewritten, directories included, so "a.b" and "a_b" give the same symbol
  // names.
  for (char* p = name; *p != '\0'; p++)
    if (!c_isalnum(static_cast<unsigned char>(*p))) *p = '_';
  return name;
}

// Chooses the sections that may set the base address; empty or never-loaded ones must not pull it
// down.
bool is_loaded_with_contents(const asection* s) {
  constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
  return (s->flags & need) == need && (s->flags & KAM_SEC_NEVER_LOAD) == 0 && s->size != 0;
}

}  // namespace

kam_probe_cleanup binary_probe_format(kam* abfd) {
  // Nothing in the contents is checked, so any file would match; a defaulted target is therefore
  // refused.
  if (abfd->target_defaulted) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // Must agree with the number of symbols binary_read_symbols makes.
  abfd->out_symbol_count = 3;
  struct stat st;
  if (kam_file_stat(abfd, &st) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  asection* sec = kam_new_named_section_with_flags(abfd, ".data", kInputSectionFlags);
  if (sec == nullptr) return nullptr;
  sec->vma = 0;
  sec->size = static_cast<kam_size_type>(st.st_size);
  sec->filepos = 0;
  abfd->private_data = sec;
  return _kam_probe_cleanup_none;
}

bool binary_begin_format(kam*) { return true; }

bool binary_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                               kam_size_type count) {
  if (kam_set_position(abfd, sec->filepos + offset, SEEK_SET) != 0) return false;
  // A short read counts as failure.
  return kam_read_bytes(buffer, count, abfd) == count;
}

// Three symbol pointers and the closing null.
long binary_symtab_space_needed(kam*) { return 4 * sizeof(asymbol*); }

long binary_read_symbols(kam* abfd, asymbol** array) {
  asection* sec = binary_section_of(abfd);
  auto* syms = static_cast<asymbol*>(kam_obj_alloc_zeroed(abfd, 3 * sizeof(asymbol)));
  if (syms == nullptr || sec == nullptr) return -1;
  const struct {
    const char* suffix;
    kam_vma value;
    // For a 100-byte file, "end" is 100 within the section and moves with it, while "size" is an
    // absolute 100 that relocation leaves alone.
    asection* section;
  } made[3] = {{"start", 0, sec}, {"end", sec->size, sec}, {"size", sec->size, kam_abs_section()}};
  for (int i = 0; i < 3; i++) {
    syms[i].owner = abfd;
    syms[i].name = symbol_name(abfd, made[i].suffix);
    syms[i].value = made[i].value;
    syms[i].section = made[i].section;
    syms[i].flags = KAM_SYM_GLOBAL;
    array[i] = &syms[i];
  }
  array[3] = nullptr;
  return 3;
}

void binary_symbol_summary(kam*, asymbol* sym, kam_symbol_summary* out) {
  kam_fill_symbol_summary(sym, out);
}

bool binary_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                kam_size_type count) {
  // An empty write must not trigger the layout below.
  if (count == 0) return true;
  if (!abfd->output_begun) {
    bool found = false;
    kam_vma base = 0;
    // FOUND is needed because a starting base of 0 would never be undercut. Loaded sections at
    // 0x1000 and 0x1800 give base 0x1000 and, with one octet per byte, positions 0 and 0x800.
    for (asection* s = abfd->sections; s != nullptr; s = s->next)
      if (is_loaded_with_contents(s) && (!found || kam_section_lma(s) < base)) {
        base = kam_section_lma(s);
        found = true;
      }
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      s->filepos =
          static_cast<file_ptr>(kam_section_octets_per_byte(abfd, s) * (kam_section_lma(s) - base));
      constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS;
      if ((s->flags & need) == need && (s->flags & KAM_SEC_NEVER_LOAD) == 0 && s->size != 0 &&
          s->filepos < 0)
        _kam_report_error("warning: writing section `%pA' at huge (ie negative) file offset", s);
    }
    abfd->output_begun = 1;
  }
  // Sections outside the memory image are dropped, yet the write reports success.
  if ((sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0 || (sec->flags & KAM_SEC_NEVER_LOAD) != 0)
    return true;
  return _kam_generic_write_section_bytes(abfd, sec, data, offset, count);
}
