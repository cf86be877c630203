// The DWARF 2-5 reader's stash: all reading state of one object, the table
// of debug-section names, debug-section loading (plain, relocated,
// compressed, several .debug_info sections), the temporary address layout
// of relocatable objects, and release.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

struct probe_table;
struct splay_map;
struct comp_unit;
struct line_table;
struct dwarf_function;
union trie_node;

// One row of the debug-section name table: the name and its legacy
// compressed (".zdebug_") form.
struct dwarf_debug_section {
  const char* uncompressed_name;
  const char* compressed_name;
};

// Rows of `dwarf_section_names` the reader uses.
enum dwarf_debug_section_row : unsigned {
  DWARF_ROW_ABBREV = 0,
  DWARF_ROW_ARANGES = 1,
  DWARF_ROW_FRAME = 2,
  DWARF_ROW_INFO = 3,
  DWARF_ROW_INFO_ALT = 4,
  DWARF_ROW_LINE = 5,
  DWARF_ROW_LOC = 6,
  DWARF_ROW_MACINFO = 7,
  DWARF_ROW_MACRO = 8,
  DWARF_ROW_PUBNAMES = 9,
  DWARF_ROW_PUBTYPES = 10,
  DWARF_ROW_RANGES = 11,
  DWARF_ROW_RNGLISTS = 12,
  DWARF_ROW_STATIC_FUNC = 13,
  DWARF_ROW_STATIC_VARS = 14,
  DWARF_ROW_STR = 15,
  DWARF_ROW_STR_ALT = 16,
  DWARF_ROW_STR_OFFSETS = 17,
  DWARF_ROW_ADDR = 18,
  DWARF_ROW_LINE_STR = 19,
  DWARF_ROW_TYPES = 20,
  DWARF_ROW_COUNT = 27,
};

// 27 rows, then a row of two NULLs.
extern const dwarf_debug_section dwarf_section_names[DWARF_ROW_COUNT + 1];

// A section moved for the time of a lookup.
struct placed_section {
  asection* section;
  uint64_t assigned_address;
  uint64_t original_address;
};

// The debug sections of one file: the object itself, its separate debug
// file, or the supplementary ("alt") file.
struct dwarf2_debug_file {
  kam* file;
  asymbol** symbols;          // relocate this file's debug sections (NULL: plain)
  kam_byte* next_unit;        // where the next unit header is read
  kam_byte* info_bytes;
  uint64_t info_size;
  kam_byte* abbrev_bytes;
  uint64_t abbrev_size;
  kam_byte* line_bytes;
  uint64_t line_size;
  kam_byte* str_bytes;
  uint64_t str_size;
  kam_byte* str_offsets_bytes;
  uint64_t str_offsets_size;
  kam_byte* addr_bytes;
  uint64_t addr_size;
  kam_byte* line_str_bytes;
  uint64_t line_str_size;
  kam_byte* ranges_bytes;
  uint64_t ranges_size;
  kam_byte* rnglists_bytes;
  uint64_t rnglists_size;
  comp_unit* units;               // newest first
  comp_unit* units_without_ranges;
  comp_unit* first_unit;          // oldest
  line_table* line_table_zero;
  probe_table* abbrev_cache;
  trie_node* unit_trie;
  splay_map* unit_map;
  // Bytes of .debug_abbrev parsed so far; overlapping tables may not make
  // this grow beyond a small multiple of the section.
  uint64_t abbrev_bytes_parsed;
};

struct dwarf2_debug {
  const dwarf_debug_section* section_names;
  dwarf2_debug_file main_file;
  dwarf2_debug_file alt_file;
  dwarf_function* inline_cursor;
  uint64_t* saved_section_addresses;
  uint32_t saved_section_count;
  int32_t placed_section_count;
  placed_section* placed_sections;
  uint32_t origin_file_id;
  int32_t symbol_lookup_count;
  kam_hash_table* function_name_index;
  kam_hash_table* variable_name_index;
  comp_unit* indexed_units_head;
  int32_t name_index_state;
  uint8_t owns_debug_file;
  // Nesting of reference walks across units (each may load another unit's
  // tables, which may follow references again).
  uint32_t reference_nesting;
  // The abbreviation number last reported missing by an entry scan; a
  // repeat is not reported again (all ones: none yet).
  uint32_t last_missing_abbrev;
};

// Creates or reuses the stash in *STASH_SLOT.
bool _kam_dwarf2_load_stash(kam* object, kam* debug_file, const dwarf_debug_section* names,
                            asymbol** symbols, void** stash_slot, bool place_sections);
void _kam_dwarf2_release_stash(kam* object, void** stash_slot);
int64_t _kam_dwarf2_address_bias(asymbol** symbols, void** stash_slot);

bool dwarf2_read_debug_section(dwarf2_debug_file* file, const dwarf_debug_section* row,
                               asymbol** symbols, uint64_t offset, kam_byte** buffer_slot,
                               uint64_t* size_slot);
asection* dwarf2_find_info_section(kam* file, const dwarf_debug_section* names,
                                   asection* after);
bool dwarf2_assign_section_addresses(kam* object, dwarf2_debug* stash);
void dwarf2_restore_section_addresses(dwarf2_debug* stash);
kam* dwarf2_open_alt_file(comp_unit* unit);

// Where a separate debug file of OBJECT is looked for (build-id first,
// then .gnu_debuglink) and where the supplementary file named by
// .gnu_debugaltlink is looked for: heap paths, NULL when none is found.
char* dwarf2_locate_separate_debug_file(kam* object, const char* global_debug_dir);
char* dwarf2_locate_alt_debug_file(kam* object, const char* global_debug_dir);

// The contents of SECTION with its relocations applied as a link would
// (every section its own output section at offset 0).  A NULL BUFFER gives
// a new heap buffer.
kam_byte* _kam_debug_relocated_contents(kam* object, asection* section, kam_byte* buffer,
                                        asymbol** symbols);

// Source lookups.  By address (SECTION and OFFSET, FUNCTION required) or by
// SYMBOL (no section, no function slot).  0: nothing found; 1: a line (and
// a function name when asked); 2: only a function name.  The strings
// returned belong to the stash or to the object's symbol table.
int _kam_dwarf2_locate_line_alt(kam* object, const char* alt_filename, asymbol** symbols,
                                asymbol* symbol, asection* section, uint64_t offset,
                                const char** file, const char** function, unsigned* line,
                                unsigned* discriminator, const dwarf_debug_section* names,
                                void** stash_slot);
int _kam_dwarf2_locate_line(kam* object, asymbol** symbols, asymbol* symbol, asection* section,
                            uint64_t offset, const char** file, const char** function,
                            unsigned* line, unsigned* discriminator,
                            const dwarf_debug_section* names, void** stash_slot);
// After a lookup by address that ended in an inlined call, each call gives
// the next caller outward.
bool _kam_dwarf2_inline_caller(kam* object, const char** file, const char** function,
                               unsigned* line, void** stash_slot);
bool dwarf2_update_name_indexes(dwarf2_debug* stash);

// The function symbol of OBJECT's table that encloses OFFSET in SECTION,
// with the file symbol before it (cached per object).
asymbol* _kam_elf_enclosing_function(kam* object, asymbol** symbols, asection* section,
                                     uint64_t offset, const char** file, const char** function);

// The DWARF version 1 reader (".debug" and ".line").
bool _kam_dwarf1_locate_line(kam* object, asymbol** symbols, asection* section, uint64_t offset,
                             const char** file, const char** function, unsigned* line);
void _kam_dwarf1_release(kam* object, void** state_slot);
