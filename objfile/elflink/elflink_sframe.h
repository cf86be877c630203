// Merging the .sframe sections of the inputs into one output .sframe.

#ifndef VK_OBJFILE_ELFLINK_ELFLINK_SFRAME_H
#define VK_OBJFILE_ELFLINK_ELFLINK_SFRAME_H

#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/sframe/sframe.h"
#include "objfile/kam.h"

// What the merging knows of one descriptor of an input.
struct sframe_fde_note {
  uint8_t discarded;      // the function's section is gone
  uint32_t reloc_offset;  // offset of the relocation that sets its start address
  uint32_t reloc_index;   // that relocation's index in the section's relocations
};
static_assert(std::is_trivially_destructible_v<sframe_fde_note>);

// One input .sframe section, in the input's memory, on its section record's
// sec_info.
struct sframe_input_info {
  sframe_decoder_state* decoder;
  uint32_t fde_count;
  sframe_fde_note* notes;
};
static_assert(std::is_trivially_destructible_v<sframe_input_info>);

// The relocations of one input section, in offset order, with a position.
struct sframe_reloc_cursor {
  Elf_Internal_Rela* relocs;
  uint64_t count;
  uint64_t index;
};

bool _kam_elf_scan_sframe(kam* abfd, kam_link_info* info, asection* sec,
                          sframe_reloc_cursor* cursor);
bool elf_sframe_track_fde_reloc(kam* abfd, asection* sec, sframe_input_info* sfi,
                                sframe_reloc_cursor* cursor);
// Marks the descriptors whose function lies in a discarded section; true
// when any was marked.
bool _kam_elf_prune_sframe(asection* sec, bool (*deleted)(uint64_t offset, void* cookie),
                           void* cookie, sframe_reloc_cursor* cursor);
bool _kam_elf_set_sframe_output(kam* obfd, kam_link_info* info);
bool _kam_elf_combine_sframe(kam* obfd, kam_link_info* info, asection* sec, kam_byte* contents);
bool _kam_elf_emit_sframe(kam* obfd, kam_link_info* info);
bool _kam_elf_inputs_have_sframe(kam_link_info* info);

// Frees the link's merging state (*STATE, the link table's sframe_state)
// and clears it.
void elf_sframe_release_state(void** state);

// Scans and prunes the .sframe sections of every ELF input that go to the
// output (run once before the inputs are linked).
bool elf_sframe_scan_inputs(kam* obfd, kam_link_info* info);

#endif
