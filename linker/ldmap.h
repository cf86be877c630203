// The link map written after the link (-M, -Map): discarded input
// sections, the memory configuration and the script with every output
// section, input section, symbol, assignment and data item where it
// landed.  Also the as-needed block written after loading and the
// memory-usage report of --print-memory-usage.
#pragma once

#include <cstdint>
#include <cstdio>

#include "objfile/kam.h"

struct kam_link_hash_entry;
union lang_statement_union_type;
struct lang_output_section_statement_type;

// The final report; nothing without a map stream.
void lang_map_file_emit();
// One input-section line and the symbols defined in it.
void lang_map_input_section(asection* section, bool is_discarded);
// Link-table walk callback that files defined symbols under their section.
bool lang_map_collect_symbol(kam_link_hash_entry* h, void* data);
// The default symbol line (the emulation's symbol_print may replace it).
bool lang_map_symbol(kam_link_hash_entry* h, asection* section);
// One statement (lists recursively) in the context of OS.
void lang_map_statement(lang_statement_union_type* s, lang_output_section_statement_type* os);

// "As-needed library included ..." from the queue the message formatter
// keeps; nothing without a map stream or with an empty queue.
void lang_map_as_needed_emit();

// --print-memory-usage: one line per region the user declared, on
// standard output.
void lang_region_usage_report();
void lang_size_with_unit_print(uint64_t size);

// Tests only.
void lang_map_reset_for_tests();
