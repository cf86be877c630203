/*
 * Builds a memory image from the finished ELF output of a link. image_output_begin parks the open
 * image handle, and image_output_finish later switches the ELF handle to reading and recreates its
 * sections, symbols and contents in the image. Sections go first, because the output_section
 * pointers set while copying them tell the later steps what is part of the image. The parked
 * handle is the shared state, and both finishing and discarding clear it before closing the image.
 */
#include "linker/image_output.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

// Set from image_output_begin until finish or discard takes it; null means there is no image to
// write.
kam* pending_image;

// The image's counterpart of an ELF section: only allocated sections are
// part of a memory image.
constexpr flagword kCopiedFlags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                                  KAM_SEC_READONLY | KAM_SEC_CODE | KAM_SEC_DATA |
                                  KAM_SEC_THREAD_LOCAL | KAM_SEC_NEVER_LOAD;

// Gives allocated ELF sections a counterpart in the image and links the two through
// output_section. Contents follow later in copy_contents.
bool copy_sections(kam* elf, kam* image) {
  for (asection* s = elf->sections; s != nullptr; s = s->next) {
    // Null marks a section as left out of the image; copy_symbols, add_object_symbols and
    // copy_contents all test for it.
    s->output_section = nullptr;
    if ((s->flags & KAM_SEC_ALLOC) == 0) continue;
    // Output sections may share a name (--unique): each is its own part
    // of the image.
    asection* o = kam_create_section_with_flags(image, s->name, s->flags & kCopiedFlags);
    if (o == nullptr || !kam_assign_section_size(o, s->size)) return false;
    o->vma = s->vma;
    // The load address is carried over separately because it can differ from the run address, as
    // for data stored in ROM and run from RAM.
    if (!kam_set_section_lma(o, kam_section_lma(s))) return false;
    o->alignment_power = s->alignment_power;
    s->output_section = o;
    // Image sections match ELF sections one to one, so offsets within a section stay as they are.
    s->output_offset = 0;
  }
  return true;
}

// The ELF file's symbols that have a place in the image (defined in a
// copied section, or absolute), for the formats that list symbols.
bool copy_symbols(kam* elf, kam* image) {
  // A target that offers no symbol table size has no symbols to copy, which counts as success.
  if (elf->target->symtab_space_needed == nullptr) return true;
  const long room = elf->target->symtab_space_needed(elf);
  if (room < 0) return false;
  if (room == 0) return true;
  auto** all = static_cast<asymbol**>(kam_obj_alloc(elf, static_cast<uint64_t>(room)));
  if (all == nullptr) return false;
  const long count = elf->target->read_symbols(elf, all);
  if (count < 0) return false;
  // This array belongs to the image, with one slot more for the closing null. The symbols in it
  // still belong to the ELF handle.
  auto** kept = static_cast<asymbol**>(
      kam_obj_alloc(image, (static_cast<uint64_t>(count) + 1) * sizeof(asymbol*)));
  if (kept == nullptr) return false;
  unsigned n = 0;
  for (long i = 0; i < count; i++) {
    asymbol* sym = all[i];
    if ((sym->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE)) != 0 || sym->section == nullptr)
      continue;
    // Absolute symbols need no section in the image; others are dropped when their section was not
    // copied.
    if (!kam_is_abs_section(sym->section) && sym->section->output_section == nullptr) continue;
    kept[n++] = sym;
  }
  kept[n] = nullptr;
  return kam_give_symbol_table(image, kept, n);
}

// The file-name symbols of CREATE_OBJECT_SYMBOLS: the ELF output has no
// place for them, so they are noted before it is read back.
struct object_symbol {
  const char* name;
  std::string section;
  kam_vma offset;  // in the output section
};

// Has to run before the ELF handle is switched to reading. The section name is copied into a
// string so that it does not depend on the old section.
std::vector<object_symbol> note_object_symbols() {
  std::vector<object_symbol> out;
  asection* target = link_info.object_symbols_section;
  if (target == nullptr) return out;
  for (kam* input = link_info.inputs; input != nullptr; input = static_cast<kam*>(input->link_data))
    for (asection* sec = input->sections; sec != nullptr; sec = sec->next)
      if (sec->output_section == target) {
        out.push_back({input->filename, target->name, sec->output_offset});
        // One symbol per input file: the first section placed in the target decides its offset.
        break;
      }
  return out;
}

// Puts the noted file symbols ahead of those already in the image. With 10 existing symbols and 2
// noted, 13 slots are allocated, the last for the closing null.
bool add_object_symbols(kam* elf, kam* image, const std::vector<object_symbol>& noted) {
  if (noted.empty()) return true;
  const uint32_t count = image->out_symbol_count;
  auto** all = static_cast<asymbol**>(
      kam_obj_alloc(image, (uint64_t{count} + noted.size() + 1) * sizeof(asymbol*)));
  if (all == nullptr) return false;
  uint32_t n = 0;
  for (const object_symbol& o : noted) {
    // Symbols of the image are placed through the ELF file's sections.
    asection* sec = kam_find_section(elf, o.section.c_str());
    // A noted section that was not copied has no address in the image, so its symbol is skipped.
    if (sec == nullptr || sec->output_section == nullptr) continue;
    asymbol* sym = image->target->new_symbol(image);
    if (sym == nullptr) return false;
    sym->name = o.name;
    sym->value = o.offset;
    sym->flags = KAM_SYM_LOCAL | KAM_SYM_FILE;
    sym->section = sec;
    all[n++] = sym;
  }
  for (uint32_t i = 0; i < count; i++) all[n++] = image->out_symbols[i];
  all[n] = nullptr;
  return kam_give_symbol_table(image, all, n);
}

bool copy_contents(kam* elf, kam* image) {
  for (asection* s = elf->sections; s != nullptr; s = s->next) {
    if (s->output_section == nullptr || (s->flags & KAM_SEC_HAS_CONTENTS) == 0 || s->size == 0)
      continue;
    // Starts as null so that the free below is valid even when reading the section fails early.
    kam_byte* contents = nullptr;
    const bool ok = kam_malloc_and_get_section(elf, s, &contents) &&
                    kam_put_section_data(image, s->output_section, contents, 0, s->size);
    free(contents);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool image_output_format(const kam_format_vector* vector) {
  return vector == &binary_vec || vector == &ihex_vec || vector == &srec_vec ||
         vector == &symbolsrec_vec || vector == &tekhex_vec;
}

void image_output_begin(kam* image) { pending_image = image; }

const kam_format_vector* image_output_target() {
  return pending_image != nullptr ? pending_image->target : nullptr;
}

bool image_output_finish(kam* elf) {
  kam* image = pending_image;
  // Cleared at once, so a later image_output_discard finds nothing and cannot close the handle
  // twice.
  pending_image = nullptr;
  const flagword exec = elf->file_flags & KAM_FILE_EXEC;
  const std::vector<object_symbol> noted = note_object_symbols();
  bool ok = kam_switch_to_reading(elf);
  if (ok && elf->kind != kam_kind_object) {
    // A false result promises an error code, so one is supplied when the read-back left none.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_UNRECOGNIZED);
    ok = false;
  }
  // The chain stops at the first failure. Format and architecture are settled before sections are
  // created, and sections before symbols and contents.
  ok = ok && kam_assign_format(image, kam_kind_object) &&
       image->target->choose_arch_mach(image, kam_file_arch(elf), kam_file_mach(elf)) &&
       kam_set_start_address(image, elf->start_address) && copy_sections(elf, image) &&
       copy_symbols(elf, image) && add_object_symbols(elf, image, noted) && copy_contents(elf, image);
  if (ok) {
    image->file_flags |= exec;
    ok = kam_finish_and_close(image);
  } else {
    kam_close_after_done(image);
  }
  // Closed after the image, whose symbol table still points at symbols and sections of the ELF
  // handle.
  kam_close_after_done(elf);
  return ok;
}

void image_output_discard() {
  if (pending_image == nullptr) return;
  kam* image = pending_image;
  pending_image = nullptr;
  kam_close_after_done(image);
}
