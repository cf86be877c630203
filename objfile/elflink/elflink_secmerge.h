// Merged (SHF_MERGE) sections: registration, the group merge, writing the
// blob and mapping input offsets into it.
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/link_info.h"

struct merge_string_entry;
struct merge_string_table;
struct merge_group;

// One pair of a member's offset map: the entry until the lookup index is
// prepared, its blob position after.
union merge_map_target {
  merge_string_entry* entry;
  uint64_t position;
};

struct merge_input_info {
  merge_input_info* next;
  asection* section;
  void** info_slot;
  merge_group* group;
  asection* representative;
  merge_string_entry* first_entry;
  uint32_t map_count;
  uint32_t map_capacity;
  uint32_t* map_input_offsets;
  merge_map_target* map_targets;
  uint32_t* map_index;
  uint32_t map_state;
  uint32_t map_hint;  // the entry a lookup found last, where the next one starts
};

struct merge_group {
  merge_group* next;
  merge_input_info* members;
  merge_input_info** members_tail;
  merge_string_table* table;
};

bool _kam_add_merge_section(kam* obfd, merge_group** groups, asection* sec, void** info_slot);
merge_string_table* merge_group_hash_new(uint32_t entry_size, bool strings);
bool merge_group_build(kam* obfd, kam_link_info* info, merge_group* groups,
                       void (*remove)(kam* obfd, asection* sec));
bool _kam_write_merged_section(kam* obfd, asection* sec, void* record);
void _kam_merge_info_release(merge_group* groups);

// The link table's merge operation: registers every mergeable section of
// the ELF inputs (after they were mapped to output sections) and merges
// the groups.
bool _kam_elf_combine_merge_sections(kam* obfd, kam_link_info* info);
