// Relocated contents of a debug section: the section's relocations applied
// as a link would, through a throw-away link record around the one object
// in which every section is its own output section at offset 0.

#include <cstdlib>
#include <cstring>

#include "dwarf/dwarf2.h"
#include "objfile/compress.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"

namespace {

// Relocation problems in debug sections are accepted silently: every
// callback the relocation code may call does nothing.
void noop_duplicate(kam_link_info*, kam_link_hash_entry*, kam*, asection*, kam_vma) {}
void noop_common(kam_link_info*, kam_link_hash_entry*, kam*, int, kam_vma) {}
void noop_set_element(kam_link_info*, kam_link_hash_entry*, kam_reloc_code, kam*, asection*,
                      kam_vma) {}
void noop_ctor(kam_link_info*, bool, const char*, kam*, asection*, kam_vma) {}
void noop_warning(kam_link_info*, const char*, const char*, kam*, asection*, kam_vma) {}
void noop_undefined(kam_link_info*, const char*, kam*, asection*, kam_vma, bool) {}
void noop_overflow(kam_link_info*, kam_link_hash_entry*, const char*, const char*, kam_vma,
                   kam*, asection*, kam_vma) {}
void noop_dangerous(kam_link_info*, const char*, kam*, asection*, kam_vma) {}
void noop_orphan(kam_link_info*, const char*, kam*, asection*, kam_vma) {}
void noop_print(const char*, ...) {}

// Slots left null have no handler, so code run under this record must test them before calling.
// The table has static storage, so the link record can hold a plain pointer to it.
constexpr kam_link_callback_table debug_link_callbacks = {
    .on_archive_member = nullptr,
    .on_duplicate_definition = noop_duplicate,
    .on_common_clash = noop_common,
    .on_set_element = noop_set_element,
    .on_ctor_dtor = noop_ctor,
    .on_warning = noop_warning,
    .on_undefined = noop_undefined,
    .on_reloc_overflow = noop_overflow,
    .on_dangerous_reloc = noop_dangerous,
    .on_orphan_reloc = noop_orphan,
    .on_notice = nullptr,
    .print_error = noop_print,
    .print_info = nullptr,
    .print_map = nullptr,
    .segment_split_needed = nullptr,
    .on_ctf_strtab = nullptr,
    .on_symtab_symbol = nullptr,
    .on_ctf_dynsym = nullptr,
    .ctf_emit_late = nullptr,
};

// Where one section was placed before the call, so that a link already in progress gets its layout
// back unchanged.
struct saved_output {
  kam_vma offset;
  asection* section;
};

// Indexed by section index; count is the object's section count when the walk starts.
struct save_array {
  saved_output* entries;
  uint32_t count;
};

// Records the placement of each section, then maps a section to itself at offset 0 only if it is a
// debugging section or has no output section yet. Other sections keep their placement, so
// references to them resolve to the addresses already assigned.
void debug_link_save_output(kam*, asection* sec, void* data) {
  auto* save = static_cast<save_array*>(data);
  if (sec->index >= save->count) return;
  save->entries[sec->index] = {sec->output_offset, sec->output_section};
  if ((sec->flags & KAM_SEC_DEBUGGING) != 0 || sec->output_section == nullptr) {
    sec->output_offset = 0;
    sec->output_section = sec;
  }
}

// Uses the same index test as the saving pass, so a section that was not recorded is not
// overwritten either.
void debug_link_restore_output(kam*, asection* sec, void* data) {
  auto* save = static_cast<save_array*>(data);
  if (sec->index >= save->count) return;
  sec->output_offset = save->entries[sec->index].offset;
  sec->output_section = save->entries[sec->index].section;
}

}  // namespace

// Returns the section bytes, or null on failure. Only an object that has relocations and is
// neither executable nor dynamic, with a section that itself carries relocations, takes the link
// path; others get their bytes as stored.
kam_byte* _kam_debug_relocated_contents(kam* object, asection* section, kam_byte* buffer,
                                        asymbol** symbols) {
  const bool relocatable = (object->file_flags & KAM_FILE_HAS_RELOC) != 0 &&
                           (object->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0;
  if (!relocatable || (section->flags & KAM_SEC_RELOC) == 0 || section->reloc_count == 0) {
    // A copy of the pointer is passed, so the caller's buffer is still known if the read leaves b
    // null.
    kam_byte* b = buffer;
    if (!kam_full_section_bytes(object, section, &b)) return nullptr;
    if (b == nullptr) {
      // An empty section: hand back the caller's buffer, or one byte.
      b = buffer != nullptr ? buffer : static_cast<kam_byte*>(kam_heap_alloc(1));
    }
    return b;
  }

  // The next-input link and the output mark share their places with a
  // link table; both are put back afterwards.
  void* saved_link = object->link_data;
  const uint32_t saved_output_mark = object->linker_output;
  object->link_data = nullptr;
  object->linker_output = 0;

  kam_link_info info{};
  info.output = object;
  info.inputs = object;
  // The input list holds just this object: its tail is the object's own next link, which was
  // cleared above.
  info.inputs_tail = reinterpret_cast<kam**>(&object->link_data);
  info.callbacks = &debug_link_callbacks;

  // Stays null unless the relocation step succeeds; every failure below still falls through to the
  // restoring lines at the end.
  kam_byte* result = nullptr;
  info.hash = _kam_generic_new_link_table(object);
  if (info.hash != nullptr) {
    kam_link_order order{};
    order.kind = link_piece_section;
    order.offset = 0;
    order.size = section->size;
    order.u.input_section = section;

    save_array save{};
    save.count = object->section_count;
    // At least one entry is requested, so an object without sections does not ask for zero bytes.
    // The product is formed in 64 bits.
    save.entries = static_cast<saved_output*>(
        kam_heap_alloc((save.count != 0 ? save.count : 1) * uint64_t{sizeof(saved_output)}));
    if (save.entries != nullptr) {
      kam_map_over_sections(object, debug_link_save_output, &save);
      asymbol** syms = symbols;
      // The caller's symbols take precedence; the object's own table is fetched only when none
      // were passed.
      if (syms == nullptr && kam_link_fetch_symbol_table(object)) syms = object->out_symbols;
      if (syms != nullptr)
        result = kam_relocated_section_bytes(object, &info, &order, buffer, false, syms);
      // Runs whether or not relocation succeeded, and must come before the entries are freed.
      kam_map_over_sections(object, debug_link_restore_output, &save);
      free(save.entries);
    }
    // The table goes while the object's link fields still belong to it; putting the saved values
    // back first would have the discard work on the wrong state.
    _kam_link_table_discard(object);
  }
  object->link_data = saved_link;
  object->linker_output = saved_output_mark;
  return result;
}
