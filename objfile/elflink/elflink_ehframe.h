// .eh_frame editing: every input .eh_frame is parsed into one record per
// CIE and FDE, FDEs of removed code are dropped, identical CIEs are merged
// across the inputs, and the edited sections are written with the
// .eh_frame_hdr search table collected on the way.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/kam.h"

struct probe_table;
struct eh_cie_key;

// One CIE, FDE or terminator of an input .eh_frame.
struct eh_frame_record {
  // FDE: the CIE it uses (after editing the kept CIE, possibly of another
  // section); NULL drops the FDE.  The next FDE covering the same code
  // section.
  eh_frame_record* cie_ref;
  eh_frame_record* next_in_section;
  // CIE: its merge key until editing (NULL in relocatable links); the CIE it
  // was merged into; the .eh_frame input section that holds it once kept.
  eh_cie_key* key;
  eh_frame_record* merged_with;
  asection* holder;
  // NULL, or a count n followed by n offsets (from the FDE start + 8) of
  // DW_CFA_set_loc operands.
  uint32_t* set_loc_list;
  uint32_t first_reloc;
  uint32_t size;  // bytes including the length word, less trailing nops
  uint32_t offset;
  uint32_t new_offset;
  uint8_t personality_at;  // CIE: personality field offset from start + 8; 0 none
  uint8_t aug_text_bytes;
  uint8_t aug_data_bytes;
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_at;  // FDE: LSDA field offset from the initial-location field
  uint16_t gc_marked : 1;
  uint16_t lsda_to_pcrel : 1;
  uint16_t personality_to_pcrel : 1;
  uint16_t personality_pcrel : 1;
  uint16_t personality_align8 : 1;
  uint16_t insert_fde_encoding : 1;
  uint16_t is_merged : 1;
  uint16_t is_cie : 1;
  uint16_t removed : 1;
  uint16_t insert_aug_size : 1;
  uint16_t fde_to_pcrel : 1;
};
static_assert(std::is_trivially_destructible_v<eh_frame_record>);

// The merge key of a CIE.
struct eh_cie_key {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t personality_is_local;
  char augmentation[20];
  uint64_t code_alignment;
  int64_t data_alignment;
  uint64_t return_register;
  uint32_t aug_size;
  // While parsing: the personality relocation's index; then the link-table
  // entry of the personality symbol, or {file id, symbol index} of a local
  // one; zero when there is none.
  uint64_t personality;
  eh_frame_record* record;
  asection* output_section;  // of the section holding the CIE, set when merging
  uint8_t personality_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint8_t insn_bytes;
  uint8_t lsda_pcrel_ok;
  uint8_t insns[50];
};

// The parsed form of one input .eh_frame (the section's `sec_info`).
struct eh_frame_section_state {
  uint32_t count;
  uint32_t cie_count;
  eh_cie_key* cie_keys;  // in the file's memory, until editing
  eh_frame_record* records;
};
static_assert(std::is_trivially_destructible_v<eh_frame_section_state>);

struct eh_frame_hdr_row {
  kam_vma initial_loc;
  kam_size_type range;
  kam_vma fde_address;
};

// The link's .eh_frame_hdr state (`eh_frame_hdr` of the ELF link table).
struct eh_frame_hdr_state {
  asection* hdr_section;
  uint32_t row_count;
  bool is_compact;
  // The compact form: the recorded .eh_frame_entry inputs (`row_count` of
  // them), in code-address order once the discard pass has sorted them.
  uint32_t entries_allocated;
  asection** entries;
  // The DWARF form.
  probe_table* cie_table;
  uint32_t fde_count;
  bool table_wanted;
  eh_frame_hdr_row* rows;
  uint32_t rows_allocated;
  bool prepared;  // the keep-or-strip decision was made
};

eh_frame_hdr_state* elf_eh_frame_hdr_state(kam_link_info* info, bool make);
void elf_eh_frame_hdr_release(void** state);
// Records the input section that becomes .eh_frame_hdr.
bool _kam_elf_record_eh_frame_hdr_section(kam_link_info* info, asection* sec);
// The .eh_frame_hdr input section of the link, NULL when there is none.
asection* _kam_elf_eh_frame_hdr_section(kam_link_info* info);

// Parsing and editing.
void _kam_elf_scan_eh_frame(kam* abfd, kam_link_info* info, asection* sec,
                            elf_reloc_walker* cookie);
bool _kam_elf_gc_keep_fde_relocs(kam_link_info* info, asection* code, asection* eh,
                                 elf_slot::gc_reloc_target mark_hook, elf_reloc_walker* cookie,
                                 bool (*follow)(void* state, asection* sec,
                                                elf_reloc_walker* cookie),
                                 void* state);
bool _kam_elf_prune_eh_frame(kam* abfd, kam_link_info* info, asection* sec,
                             bool (*deleted)(kam_vma offset, void* cookie),
                             elf_reloc_walker* cookie, bool last_in_output);
int64_t eh_shift_offset(kam_vma offset, asection* sec);

// Output.
bool eh_adjust_symbol_value(kam_link_hash_entry* h, void* unused);
kam_vma _kam_elf_eh_frame_map_offset(kam* obfd, kam_link_info* info, asection* sec,
                                     kam_vma offset);
bool _kam_elf_emit_eh_frame(kam* obfd, kam_link_info* info, asection* sec, kam_byte* contents);

// .eh_frame_hdr.
bool _kam_elf_prepare_eh_frame_hdr(kam_link_info* info);
bool _kam_elf_inputs_have_eh_frame(kam_link_info* info);
bool _kam_elf_size_eh_frame_hdr(kam_link_info* info);
bool _kam_elf_emit_eh_frame_hdr(kam* obfd, kam_link_info* info);
bool eh_has_entry_sections(kam_link_info* info);

// The compact .eh_frame_hdr: a table made of the inputs' .eh_frame_entry
// sections, each describing one code section.
bool kam_elf_collect_eh_frame_entries(kam* obfd, kam_link_info* info);
bool _kam_elf_note_eh_frame_entry(kam_link_info* info, asection* sec, elf_reloc_walker* cookie);
void _kam_elf_finish_eh_frame_scan(kam_link_info* info);
bool _kam_elf_fixup_eh_frame_hdr(kam_link_info* info);
bool _kam_elf_emit_eh_frame_entry(kam* obfd, kam_link_info* info, asection* sec,
                                  kam_byte* contents);

// The discard pass: -1 on error, 1 when a section changed, else 0.
int kam_elf_drop_unused_frame_info(kam* obfd, kam_link_info* info);
bool elf_reloc_symbol_deleted(kam_vma offset, void* cookie);

// GOT offsets of backends that count GOT references (local counts are an
// array of `elf_slot_value` per file, one per local symbol), and the final
// link that assigns them first.
bool elf_gc_give_got_offset(kam_link_hash_entry* h, void* state);
bool elf_gc_assign_got_offsets(kam* obfd, kam_link_info* info);
bool kam_elf_gc_final_link(kam* obfd, kam_link_info* info);

// The INPUT_SECTION_FLAGS request of _kam_elf_match_section_flag_names is
// the front end's record of flag names, laid out as these: the names, and
// the masks made of them when the first section is offered.
struct elf_section_flag_name {
  elf_section_flag_name* next;
  const char* name;
  bool must_be_clear;
  bool valid;  // a flag the output target knows
};

struct elf_section_flag_request {
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  elf_section_flag_name* names;
  bool initialised;
};

// Bounded readers, exposed for the tests.
bool eh_read_uleb_bounded(const kam_byte** p, const kam_byte* end, uint64_t* value);
bool eh_read_sleb_bounded(const kam_byte** p, const kam_byte* end, int64_t* value);
// Skips one call-frame instruction at *P; false when it is not understood or
// runs past END.  SET_LOC counts DW_CFA_set_loc operands.
bool eh_skip_one_cfa_op(const kam_byte** p, const kam_byte* end, unsigned fde_width,
                        uint32_t* set_loc);
