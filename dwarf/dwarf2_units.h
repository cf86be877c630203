// Records of the DWARF 2-5 reader below the stash: units, attribute values,
// abbreviation tables, function and variable records, the address trie, and
// the operations that read and search them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dwarf/dwarf2.h"
#include "objfile/kam.h"

// Attribute, form and tag codes the reader acts on.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_member = 0x0d,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,

  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_str_offsets_base = 0x72,
  DW_AT_addr_base = 0x73,
  DW_AT_rnglists_base = 0x74,
  DW_AT_MIPS_linkage_name = 0x2007,

  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_addrx = 0x1b,
  DW_FORM_ref_sup4 = 0x1c,
  DW_FORM_strp_sup = 0x1d,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22,
  DW_FORM_rnglistx = 0x23,
  DW_FORM_ref_sup8 = 0x24,
  DW_FORM_strx1 = 0x25,
  DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27,
  DW_FORM_strx4 = 0x28,
  DW_FORM_addrx1 = 0x29,
  DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b,
  DW_FORM_addrx4 = 0x2c,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,
};

struct pc_range {
  pc_range* next;
  uint64_t low;
  uint64_t high;  // 0: no range
};

struct attr_block {
  uint32_t size;
  kam_byte* data;
};

struct attr_value {
  uint32_t name;
  uint32_t form;
  union {
    uint64_t val;
    int64_t sval;
    const char* str;
    attr_block* blk;
  } u;
};

struct attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;  // -1 unless the form is implicit_const
};

struct abbrev_entry {
  uint32_t number;
  uint32_t tag;
  bool has_children;
  uint32_t attr_count;
  attr_spec* attrs;  // heap
  abbrev_entry* next;
};

constexpr unsigned ABBREV_HASH_SIZE = 121;

// The decoded line program of a unit.  The line-program decoder fills the
// tables; until a unit's program has been decoded the table is empty.
struct line_file {
  const char* name;
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

// One row of a line program; the rows of a sequence run backwards from
// its last (highest) row.
struct line_row {
  line_row* prev;
  uint64_t address;
  const char* file_name;  // pool copy shared by consecutive rows; NULL: none
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct row_sequence {
  uint64_t low;
  row_sequence* prev_sequence;  // while decoding
  line_row* last_row;
  line_row** rows;              // ascending, built on first lookup
  uint32_t row_count;           // while sorting: position before sorting
};

struct line_table {
  kam* file_handle;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  bool zero_based_numbers;
  const char* compilation_dir;
  char** dirs;        // heap
  line_file* files;   // heap
  // While decoding a list of heap records, newest first; after sorting a
  // pool array of SEQUENCE_COUNT records.
  row_sequence* sequences;
  line_row* insertion_point;
  // The pool copy of the file name rows carry now: a run of rows from one
  // file shares one copy.
  const char* row_file_name;
};
static_assert(std::is_trivially_destructible_v<line_table>);

struct dwarf_function;
struct dwarf_variable;
struct function_lookup_entry;

struct comp_unit {
  comp_unit* older;
  comp_unit* next_without_ranges;
  comp_unit* newer;
  kam* unit_file_handle;
  pc_range pc_ranges;
  const char* unit_name;
  abbrev_entry** abbrev_table;
  int32_t unit_language;
  uint32_t failed;
  const char* compilation_dir;
  uint32_t has_line_program;
  kam_byte* unit_start;
  uint64_t line_program_offset;
  kam_byte* first_child;
  kam_byte* unit_end;
  line_table* lines;
  dwarf_function* function_list;
  function_lookup_entry* function_lookup;  // heap
  uint32_t function_count;
  dwarf_variable* variable_list;
  dwarf2_debug* stash;
  dwarf2_debug_file* debug_file;
  int32_t dwarf_version;
  uint8_t address_size;
  uint8_t offset_size;
  uint64_t base_address;
  uint8_t in_name_index;
  uint8_t seen_mark;
  uint64_t addr_base;
  uint64_t string_offsets_base;
  uint64_t rnglists_base;  // DW_AT_rnglists_base; 0: none seen
};
static_assert(std::is_trivially_destructible_v<comp_unit>);

struct dwarf_function {
  dwarf_function* prev;
  dwarf_function* caller;
  char* caller_file;  // heap
  char* decl_file;    // heap
  int32_t caller_line;
  int32_t decl_line;
  int32_t tag;
  bool is_linkage;
  const char* name;
  pc_range ranges;
  uint64_t unit_offset;
};

struct dwarf_variable {
  dwarf_variable* prev;
  uint64_t unit_offset;
  char* decl_file;  // heap
  int32_t decl_line;
  int32_t tag;
  const char* name;
  uint64_t address;
  bool on_stack;
};

struct function_lookup_entry {
  dwarf_function* function;
  uint64_t low;
  uint64_t high;
  uint32_t position;
};

// Address trie.  A node is a leaf when its room count is non-zero.
struct trie_range {
  comp_unit* unit;
  uint64_t low;
  uint64_t high;
};

struct trie_leaf {
  uint32_t room;
  uint32_t count;
  trie_range ranges[1];  // `room` entries
};

struct trie_interior {
  uint32_t room;  // 0
  trie_node* children[256];
};

union trie_node {
  uint32_t room;
  trie_leaf leaf;
  trie_interior interior;
};

constexpr uint32_t TRIE_LEAF_ROOM = 16;

// --- Attribute forms -----------------------------------------------------------
kam_byte* dwarf2_read_form_value(attr_value* value, uint32_t form, int64_t implicit_const,
                                 comp_unit* unit, kam_byte* cursor, const kam_byte* end);
bool form_is_string(const attr_value* value);
bool form_is_number(const attr_value* value);
uint64_t read_address(comp_unit* unit, kam_byte** cursor, const kam_byte* end);
uint32_t read_u24(kam* file, kam_byte** cursor, const kam_byte* end);
const char* fetch_debug_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end);
const char* fetch_line_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end);
const char* fetch_alt_str(comp_unit* unit, kam_byte** cursor, const kam_byte* end);
const char* fetch_strx_string(uint64_t index, comp_unit* unit);
uint64_t lookup_debug_addr(uint64_t index, comp_unit* unit);
uint32_t language_demangle_style(int32_t language);

// Fixed-size reads in FILE's byte order; a value that does not fit in the
// bytes left reads as 0 and moves the cursor to END.
uint64_t dwarf2_read_fixed(kam* file, kam_byte** cursor, const kam_byte* end, unsigned bytes);

// --- Units, abbreviations, references, range lists ----------------------------------
comp_unit* stash_comp_unit(dwarf2_debug* stash, dwarf2_debug_file* file);
abbrev_entry** read_abbrev_table(dwarf2_debug* stash, dwarf2_debug_file* file,
                                 uint64_t offset);
abbrev_entry* lookup_abbrev(abbrev_entry** table, uint32_t number);
bool follow_abstract_origin(comp_unit* unit, const attr_value* ref, unsigned depth,
                            const char** name, bool* is_linkage, char** file_name,
                            int32_t* line);
bool read_unit_ranges(comp_unit* unit, pc_range* ranges, trie_node** trie, uint64_t offset);
// The .debug_rnglists offset of range list INDEX of UNIT (a rnglistx
// value), through the unit's offset table; all ones when it cannot be read.
uint64_t rnglistx_offset(comp_unit* unit, uint64_t index);
bool comp_unit_add_range(comp_unit* unit, pc_range* ranges, trie_node** trie, uint64_t low,
                         uint64_t high);
void abbrev_cache_release(void* entry);

// --- Function and variable tables, the trie --------------------------------------
bool comp_unit_load_tables(comp_unit* unit);
bool comp_unit_find_function(comp_unit* unit, uint64_t address, dwarf_function** function);
bool comp_unit_line_of_symbol(comp_unit* unit, asymbol* symbol, uint64_t address,
                              const char** file, unsigned* line);
bool comp_unit_may_contain(comp_unit* unit, uint64_t address);
trie_node* unit_trie_insert(kam* owner, trie_node* node, uint64_t start, unsigned depth,
                            comp_unit* unit, uint64_t low, uint64_t high);
trie_leaf* unit_trie_find(trie_node* root, uint64_t address);
trie_node* unit_trie_new_leaf(kam* owner, uint32_t room);

// --- Line programs --------------------------------------------------------------
line_table* decode_line_program(comp_unit* unit);
bool line_table_add_row(line_table* table, uint64_t address, unsigned op_index,
                        const char* file_name, uint32_t line, uint32_t column,
                        uint32_t discriminator, bool end_sequence);
bool line_table_sort(line_table* table);
bool line_table_lookup(line_table* table, uint64_t address, const char** file, unsigned* line,
                       unsigned* discriminator);
bool comp_unit_nearest_line(comp_unit* unit, uint64_t address, const char** file,
                            dwarf_function** function, unsigned* line, unsigned* discriminator);
char* line_table_file_name(line_table* table, uint64_t number);
void line_table_release(line_table* table);
