// MRI scripts (-c): the commands of the line-oriented script language.
// Section commands collect entries in lists; when the outermost script
// ends, mri_build_statements turns them into output-section statements.
#pragma once

#include <cstdint>

union exp_tree_node;

struct mri_section_entry {
  mri_section_entry* next;
  const char* name;
  const char* alias;       // ALIAS: the output section the input sections go to
  exp_tree_node* vma;      // SECT
  exp_tree_node* align;    // ALIGN
  exp_tree_node* subalign; // ALIGNMOD
  int ok_to_load;          // set by the build for sections loaded normally
};

extern mri_section_entry* mri_sect_list;
extern mri_section_entry* mri_absolute_list;
extern mri_section_entry* mri_order_list;
extern mri_section_entry* mri_align_list;
extern mri_section_entry* mri_subalign_list;
extern mri_section_entry* mri_alias_list;
extern exp_tree_node* mri_base;
extern bool mri_built;

void mri_section_with_address(const char* name, exp_tree_node* address);
void mri_absolute_add(const char* name);
void mri_order_add(const char* name);
void mri_align_note(const char* name, exp_tree_node* align);
void mri_subalign_add(const char* name, exp_tree_node* subalign);
// ALIAS target, name; with no name the number names the input section.
void mri_alias(const char* target, const char* name, int number);
void mri_base_address(exp_tree_node* address);
void mri_load_file(const char* name);
void mri_output_name_set(const char* name);
void mri_format_choose(const char* name);
void mri_public_define(const char* name, exp_tree_node* value);
void mri_build_statements();

// -c FILE: opens the script through input search and parses it.
void mri_script_read(const char* path);

// Tests only: empties the lists.
void mri_reset_for_tests();
