// Cross references: which input files define, hold as common or refer to
// each symbol; the --cref listing and the NOCROSSREFS checks.
#pragma once

#include <cstddef>
#include <cstdio>

#include "objfile/kam.h"

struct kam_link_hash_entry;

// Records one definition or reference of NAME by FILE (SECTION tells which).
void cref_add_entry(const char* name, kam* file, asection* section, kam_vma value);
// Around loading an as-needed library: ACTION 0 takes a snapshot, 1 restores
// it (the library was not needed), 2 drops it.  False for another action.
bool cref_checkpoint(kam* file, int action);
// "Cross Reference Table" to STREAM.
void cref_print_table(FILE* stream);
// Reports every reference the NOCROSSREFS lists forbid (%X errors).
void nocross_check_all();

// The callbacks' hook: records when --cref or NOCROSSREFS is in force;
// H NULL is a checkpoint of ABFD with VALUE as the action.
bool cref_note(kam_link_hash_entry* h, kam* abfd, asection* sec, kam_vma value);

// Tests only: forget the table (and the limits below).
void cref_reset_for_tests();
// Tests only: the most names and records the table may hold.
void cref_limit_for_tests(size_t entries, size_t refs);
