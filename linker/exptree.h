// Expression trees of linker scripts and of the options that carry
// expressions.  Nodes live in the statement allocator (lang_pool_alloc) and
// are never freed one by one.  Every node remembers where it was made, for
// the script-position directive of the message formatter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "objfile/kam.h"

enum exp_node_class : uint32_t {
  etree_binary = 0,        // lhs, rhs
  etree_trinary = 1,       // cond ? lhs : rhs
  etree_unary = 2,         // child
  etree_name = 3,          // name (NULL for SIZEOF_HEADERS)
  etree_assign = 4,        // dst = src
  etree_provide = 5,       // PROVIDE (dst = src)
  etree_provided = 6,      // a PROVIDE that defined its symbol
  etree_value = 7,         // value, str
  etree_assert = 8,        // ASSERT (child, message)
  etree_rel = 9,           // value relative to an input section
};

union exp_tree_node;

struct exp_node_header {
  int token;              // the parser's token number, or an operator character
  unsigned line;          // script line where the node was made
  const char* file_name;  // script (or in-memory text) name; NULL when none
  uint32_t node_class;    // exp_node_class
};

struct exp_binary_node {
  exp_node_header type;
  exp_tree_node* lhs;
  exp_tree_node* rhs;
};

struct exp_trinary_node {
  exp_node_header type;
  exp_tree_node* cond;
  exp_tree_node* lhs;  // taken when cond is non-zero
  exp_tree_node* rhs;
};

struct exp_unary_node {
  exp_node_header type;
  exp_tree_node* child;
};

struct exp_name_node {
  exp_node_header type;
  const char* name;
};

struct exp_assign_node {
  exp_node_header type;
  const char* dst;  // "." for the location counter
  exp_tree_node* src;
  bool hidden;
};

struct exp_value_node {
  exp_node_header type;
  kam_vma value;
  const char* str;  // the digits of a "0x" literal, or NULL
};

struct exp_assert_node {
  exp_node_header type;
  exp_tree_node* child;
  const char* message;
};

struct exp_rel_node {
  exp_node_header type;
  kam_vma value;
  asection* section;
};

union exp_tree_node {
  exp_node_header type;
  exp_binary_node binary;
  exp_trinary_node trinary;
  exp_unary_node unary;
  exp_name_node name;
  exp_assign_node assign;
  exp_value_node value;
  exp_assert_node assert_s;
  exp_rel_node rel;
};

static_assert(std::is_trivially_destructible_v<exp_tree_node>);

// --- Evaluation state -----------------------------------------------------------------

struct lang_output_section_statement_type;
struct kam_link_hash_entry;
struct fill_type;

// The phases in which expressions are evaluated, in order.
enum lang_phase_type : int {
  lang_first_phase = 0,
  lang_mark_phase = 1,
  lang_allocating_phase = 2,
  lang_assigning_phase = 3,
  lang_final_phase = 4,
  lang_fixed_phase = 5,
};

// Where DATA_SEGMENT_ALIGN, DATA_SEGMENT_RELRO_END and DATA_SEGMENT_END are
// across the sizing passes.
enum exp_seg_phase : int {
  exp_seg_none = 0,
  exp_seg_align_seen = 1,
  exp_seg_relro_end_seen = 2,
  exp_seg_end_seen = 3,
  exp_seg_relro_adjust = 4,
  exp_seg_adjust = 5,
  exp_seg_done = 6,
};

struct exp_data_seg {
  int phase;  // exp_seg_phase
  kam_vma base;
  kam_vma relro_offset;
  kam_vma relro_end;
  kam_vma end;
  kam_vma max_page_size;
  kam_vma common_page_size;
  kam_vma relro_page_size;
  int relro_marker;  // 0 none, 1 after DATA_SEGMENT_ALIGN, 2 after DATA_SEGMENT_RELRO_END
};

// The value of an evaluation: a plain number (no section), an absolute
// address (the absolute section) or an offset from an output section's
// address (in an early phase, from an input section's).
struct exp_value_type {
  kam_vma value;
  const char* str;  // digit text of a value node, else NULL
  asection* section;
  bool valid;
};

struct exp_eval_state {
  int phase;  // lang_phase_type
  exp_value_type result;
  kam_vma dot;
  kam_vma* dot_ptr;  // where an assignment to "." goes; NULL outside SECTIONS
  asection* section;  // what dot is relative to
  lang_output_section_statement_type* last_os;
  bool rel_from_abs;
  bool assigning_to_dot;
  const char* assign_name;
  kam_link_hash_entry* assign_src;  // exp_several_symbols when more than one
  exp_data_seg data_segment;
};

extern exp_eval_state exp_state;
// The assign_src marker for a source that named several symbols.
extern kam_link_hash_entry* const exp_several_symbols;

// --- Constructors (folding constant operands at once) -----------------------------------

exp_tree_node* exp_make_int(kam_vma value);
exp_tree_node* exp_make_bigint(kam_vma value, const char* str);
exp_tree_node* exp_make_section_rel(asection* section, kam_vma value);
exp_tree_node* exp_make_binary(int token, exp_tree_node* lhs, exp_tree_node* rhs);
exp_tree_node* exp_make_ternary(int token, exp_tree_node* cond, exp_tree_node* lhs,
                                exp_tree_node* rhs);
exp_tree_node* exp_make_unary(int token, exp_tree_node* child);
exp_tree_node* exp_make_name(int token, const char* name);
exp_tree_node* exp_make_assign(const char* name, exp_tree_node* src, bool hidden);
exp_tree_node* exp_make_provide(const char* name, exp_tree_node* src, bool hidden);
exp_tree_node* exp_make_assert(exp_tree_node* condition, const char* message);

// --- Evaluation -------------------------------------------------------------------------

void exp_fold_with_dot(exp_tree_node* tree, lang_output_section_statement_type* os,
                       asection* section, kam_vma* dot_ptr);
void exp_fold_plain(exp_tree_node* tree, lang_output_section_statement_type* os);
kam_vma exp_eval_vma(exp_tree_node* tree, lang_output_section_statement_type* os,
                     kam_vma def, const char* name);
int exp_eval_int(exp_tree_node* tree, lang_output_section_statement_type* os,
                 const char* name);
fill_type* exp_eval_fill(exp_tree_node* tree, fill_type* def, const char* name);
kam_vma exp_eval_abs_int(exp_tree_node* tree, kam_vma def, const char* name);

// Prints TREE to the map (standard error when there is none).
void exp_print_node(const exp_tree_node* tree);
// The same to STREAM.
void exp_print_node_to(FILE* stream, const exp_tree_node* tree);
// The same in the form a script reads back into the same tree.
void exp_print_script_form(FILE* stream, const exp_tree_node* tree);

// The table of symbols the script defined.
void exp_defined_table_init();
void exp_defined_table_free();
void exp_script_symbols_settle();

lang_output_section_statement_type* exp_out_section_by_name(const char* name);

// Tests only: the evaluation state back to its start.
void exp_reset_for_tests();
