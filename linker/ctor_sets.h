// Constructor sets: symbols that name a set (a table of addresses) and the
// elements the object formats hand over while symbols are added.  After
// loading, every set still undefined becomes a counted, zero-terminated
// table laid out where the script says CONSTRUCTORS.
#pragma once

#include "objfile/kam.h"

struct kam_link_hash_entry;

struct ctorset_element {
  ctorset_element* next;  // while sorting: the arrival index
  const char* name;       // NULL when the element has none
  asection* section;
  kam_vma value;
};

struct ctorset_entry {
  ctorset_entry* next;
  kam_link_hash_entry* h;
  kam_reloc_code reloc;
  uint64_t count;
  ctorset_element* elements;  // arrival order
  ctorset_element** tail;
};

// Adds an element to the set of SET (made on first use).
void ctorset_add_element(kam_link_hash_entry* set, kam_reloc_code reloc, const char* name,
                         asection* section, kam_vma value);
// Builds the statements of every undefined set; runs once.
void ctorset_emit_data();
// The priority of a "GLOBAL_" constructor name, or -1.
int ctorset_name_priority(const char* name);
// Sort order: higher priority first, then arrival order.
bool ctorset_priority_cmp(const ctorset_element* a, uint64_t a_index, const ctorset_element* b,
                          uint64_t b_index);
// The list of sets, newest first.
ctorset_entry* ctorset_list();

// Tests only.
void ctorset_reset_for_tests();
