// The frame-table decision of the ELF emulations: whether the output gets
// an .eh_frame_hdr and in which input its section is made, and the discard
// pass that edits the frame data of removed code once layout is known.
#include <cstddef>
#include <cstring>

#include "linker/emul/vkelf.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/handle.h"
#include "objfile/section.h"

// The library reads the script's INPUT_SECTION_FLAGS record through its own
// view of it.
static_assert(offsetof(lang_section_flag_filter, next) == offsetof(elf_section_flag_name, next));
static_assert(offsetof(lang_section_flag_filter, name) == offsetof(elf_section_flag_name, name));
static_assert(offsetof(lang_section_flag_filter, must_be_clear) ==
              offsetof(elf_section_flag_name, must_be_clear));
static_assert(offsetof(lang_section_flag_filter, valid) == offsetof(elf_section_flag_name, valid));
// Matching offsets would miss a field added at the end of only one of the two structures; the size
// check catches it.
static_assert(sizeof(lang_section_flag_filter) == sizeof(elf_section_flag_name));
static_assert(offsetof(lang_section_flag_info, only_with_flags) ==
              offsetof(elf_section_flag_request, only_with_flags));
static_assert(offsetof(lang_section_flag_info, not_with_flags) ==
              offsetof(elf_section_flag_request, not_with_flags));
static_assert(offsetof(lang_section_flag_info, list) == offsetof(elf_section_flag_request, names));
static_assert(offsetof(lang_section_flag_info, initialised) ==
              offsetof(elf_section_flag_request, initialised));
static_assert(sizeof(lang_section_flag_info) == sizeof(elf_section_flag_request));

// Walks the inputs in link order and gives each a kind: 0 for no usable frame data, 1 for DWARF
// .eh_frame, 2 for compact .eh_frame_entry. The first nonzero kind binds the whole link, and the
// file that brought it is the candidate owner of .eh_frame_hdr.
void vkelf_choose_frame_table() {
  if (link_info.traditional_format || kam_link_relocatable(&link_info)) return;
  if (link_info.hash == nullptr || !kam_is_elf(link_info.output)) return;
  unsigned first_kind = 0;
  kam* chosen = nullptr;
  bool warn = false;
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    const auto* entry = static_cast<const lang_input_statement_type*>(f->user_data);
    if (entry != nullptr && entry->flags.symbols_only) continue;
    // Once a file's .eh_frame chose the DWARF tables, only a file of
    // compact ones (.eh_frame_entry) can change anything.
    if (first_kind == 1 && !kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME_ENTRY)) continue;
    unsigned kind = 0;
    const bool frames = kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME);
    for (asection* s = frames ? f->sections : nullptr; s != nullptr; s = s->next) {
      // An input section assigned to the absolute output section is passed over, so it cannot
      // decide the kind.
      if (s->output_section != nullptr && kam_is_abs_section(s->output_section)) continue;
      // The 15 characters are the whole of ".eh_frame_entry", so a name with a suffix matches too.
      // Breaking out here lets kind 2 win over a kind 1 found earlier in the same file.
      if (strncmp(s->name, ".eh_frame_entry", 15) == 0) {
        kind = 2;
        break;
      }
      // A file whose only .eh_frame has 8 bytes or fewer stays at kind 0 and is skipped below.
      if (strcmp(s->name, ".eh_frame") == 0 && s->size > 8) kind = 1;
    }
    if (kind == 0) continue;
    if (first_kind == 0) {
      first_kind = kind;
      // Compact data always asks for the header, DWARF data only when eh_frame_hdr_kind was
      // already set. warn is set even if this file cannot own the section, so the final warning
      // still appears when chosen stays null.
      if ((kind == 2 || link_info.eh_frame_hdr_kind != 0)) {
        warn = true;
        if (kam_is_elf(f) && elf_object_of(f) != nullptr) chosen = f;
      }
    } else if (kind != first_kind) {
      msg_stderr("%F%P: compact frame descriptions incompatible with DWARF2 .eh_frame from %pB\n",
                 kind == 1 ? f : chosen);
      break;
    }
    if (kind == 2) link_info.eh_frame_hdr_kind = 2;
  }
  if (chosen != nullptr) {
    const flagword flags = elf_backend_of(chosen)->dynamic_section_flags | KAM_SEC_READONLY;
    asection* s = kam_create_section_with_flags(chosen, ".eh_frame_hdr", flags);
    if (s != nullptr) {
      // The alignment is a power of two: 2 means 4 bytes.
      s->alignment_power = 2;
      // Only a recorded section returns quietly; failing to create or to record it falls through
      // to the warning.
      if (_kam_elf_record_eh_frame_hdr_section(&link_info, s)) return;
    }
  }
  if (warn) msg_stderr("%P: warning: cannot create .eh_frame_hdr section, --eh-frame-hdr ignored\n");
}

// True only when the edit changed something, which makes vkelf_layout_done start with a new
// layout. A failure is reported and then counts as no change.
bool vkelf_drop_frame_info() {
  kam* out = link_info.output;
  if (out == nullptr || !kam_is_elf(out)) return false;
  const int r = kam_elf_drop_unused_frame_info(out, &link_info);
  if (r < 0) {
    msg_stderr("%X%P: .eh_frame/.stab edit: %E\n");
    return false;
  }
  return r > 0;
}
