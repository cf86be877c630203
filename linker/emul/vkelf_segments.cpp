// Segment assignment of an ELF output: after layout the output's sections
// are mapped to program segments; that can change the size of the program
// headers and so move every section, so layout and mapping repeat until
// they agree.
#include "linker/emul/vkelf.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/phases.h"
#include "linker/settings.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/handle.h"

void vkelf_assign_segments(bool sizes_changed) {
  kam* out = link_info.output;
  const bool elf = out != nullptr && out->target->flavour == kam_flavour_elf;
  int tries = 10;
  do {
    if (sizes_changed) {
      lang_relax_loop(true);
      sizes_changed = false;
    }
    if (!elf || kam_link_relocatable(&link_info)) break;
    elf_output_layout* lay = elf_output_layout_of(out);
    if (lay == nullptr) msg_stderr("%F%P: map sections to segments failed: %E\n");
    const uint64_t phdr_size = lay->program_header_bytes;
    if (lang_phdr_list == nullptr) lay->segment_map = nullptr;
    if (!_kam_elf_build_segment_map(out, &link_info, &sizes_changed))
      msg_stderr("%F%P: map sections to segments failed: %E\n");
    if (phdr_size != lay->program_header_bytes) {
      if (tries > 6) {
        sizes_changed = true;
      } else if (phdr_size < lay->program_header_bytes) {
        sizes_changed = true;
      } else {
        lay->program_header_bytes = phdr_size;
      }
    }
  } while (sizes_changed && --tries);
  if (tries == 0) msg_stderr("%F%P: looping in map_segments\n");
}

void vkelf_layout_done() { vkelf_assign_segments(vkelf_drop_frame_info()); }
