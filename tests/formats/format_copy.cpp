// The format copier of the tests.

#include "format_copy.h"

#include <cstdlib>
#include <vector>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace fmtcopy {
namespace {

// Copies an object file into another format through the library, with one error string steering
// the flow. Once the input is recognised, later steps run only while that string is empty, so the
// first failure skips ahead to the closing code. Output sections are made, sized and placed before
// symbols and contents are handed over, and the output_section pointer set on each copied input
// section links these passes. An empty result means success; otherwise it joins the failed step
// with the library's current error.
std::string failure(const char* what) {
  return std::string(what) + ": " + kam_error_text(kam_current_error());
}

}  // namespace

std::string copy_to(const std::string& in, const std::string& out, const kam_format_vector* vec,
                    bool symbols) {
  kam* ibfd = kam_open_for_reading(in.c_str(), nullptr);
  if (ibfd == nullptr) return failure("open input");
  if (!kam_recognize_format(ibfd, kam_kind_object)) {
    // The text is built before the close, because another library call may change the current
    // error.
    std::string e = failure("recognise input");
    kam_close_after_done(ibfd);
    return e;
  }
  kam* obfd = kam_open_for_writing(out.c_str(), vec->name);
  std::string error;
  std::vector<asymbol*> syms;
  if (obfd == nullptr) {
    error = failure("open output");
  } else {
    obfd->target = vec;
    if (!kam_assign_format(obfd, kam_kind_object)) error = failure("output format");
  }
  if (error.empty() && !vec->choose_arch_mach(obfd, kam_file_arch(ibfd), kam_file_mach(ibfd)))
    error = failure("architecture");
  if (error.empty()) kam_set_start_address(obfd, ibfd->start_address);
  // Only the allocated sections make up the image.
  for (asection* is = ibfd->sections; error.empty() && is != nullptr; is = is->next) {
    if (!(is->flags & KAM_SEC_ALLOC)) continue;
    asection* os = kam_create_section_with_flags(obfd, is->name, is->flags);
    if (os == nullptr) {
      error = failure(is->name);
      break;
    }
    kam_assign_section_size(os, is->size);
    os->vma = is->vma;
    kam_set_section_lma(os, kam_section_lma(is));
    os->alignment_power = is->alignment_power;
    is->output_section = os;
    // Each output section holds exactly one input section, so its data starts at offset 0.
    is->output_offset = 0;
  }
  if (error.empty() && symbols) {
    const long bytes = ibfd->target->symtab_space_needed(ibfd);
    // Bytes become pointer slots plus one spare: 24 bytes with 8-byte pointers give 4 slots.
    std::vector<asymbol*> all(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(asymbol*) + 1 : 1);
    const long n = bytes > 0 ? ibfd->target->read_symbols(ibfd, all.data()) : 0;
    if (n < 0) error = failure("symbols");
    for (long i = 0; i < n; i++) {
      asymbol* s = all[i];
      // A symbol must be absolute or lie in a section copied above; a null output_section marks
      // one left out.
      if ((s->flags & (KAM_SYM_GLOBAL | KAM_SYM_LOCAL)) == 0 ||
          (s->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE | KAM_SYM_DEBUGGING)) != 0 ||
          kam_is_und_section(s->section) ||
          (!kam_is_abs_section(s->section) && s->section->output_section == nullptr))
        continue;
      syms.push_back(s);
    }
    if (error.empty() && !syms.empty()) {
      // The table goes into the output handle's memory, since the local vectors end before the
      // output is finished.
      auto** table = static_cast<asymbol**>(kam_obj_alloc(obfd, syms.size() * sizeof(asymbol*)));
      for (size_t i = 0; i < syms.size(); i++) table[i] = syms[i];
      kam_give_symbol_table(obfd, table, static_cast<unsigned>(syms.size()));
    }
  }
  for (asection* is = ibfd->sections; error.empty() && is != nullptr; is = is->next) {
    if (is->output_section == nullptr || !(is->flags & KAM_SEC_HAS_CONTENTS) || is->size == 0)
      continue;
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(ibfd, is, &buf)) {
      error = failure("read contents");
      break;
    }
    if (!kam_put_section_data(obfd, is->output_section, buf, 0, is->size))
      error = failure("write contents");
    free(buf);
  }
  if (obfd != nullptr) {
    if (error.empty()) {
      if (!kam_finish_and_close(obfd)) error = failure("write");
    } else {
      kam_close_after_done(obfd);
    }
  }
  // The input closes last, as the output's symbol table points at symbols read from it.
  kam_close_after_done(ibfd);
  return error;
}

}  // namespace fmtcopy
