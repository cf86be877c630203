// Expression trees of linker scripts and of the options that carry
// expressions.  Nodes live in the statement allocator (lang_pool_alloc) and
// are never freed one by one.  Every node remembers where it was made, for
// the script-position directive of the message formatter.
#pragma once

#include <cstdint>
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
