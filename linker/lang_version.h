// Version scripts and dynamic lists: patterns in a language (C, C++ or
// Java), version nodes with global and local pattern heads and their
// dependencies, the dynamic list, and the matcher that the ELF linking code
// asks whether a symbol name matches.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/genlink.h"
#include "objfile/kam.h"

enum : uint32_t {
  lang_version_c = 8,
  lang_version_cplus = 16,
  lang_version_java = 32,
};

struct lang_pattern_chain {
  lang_pattern_chain* next;
  symbol_version_pattern* pattern;
};

// A pattern list with the literal patterns hashed by text (older before
// newer among equal texts) and the wildcard patterns on their own list.
struct lang_pattern_head {
  symbol_version_pattern* list;
  lang_pattern_chain** buckets;  // NULL until prepared, or when no literal exists
  uint32_t bucket_count;         // a power of two
  lang_pattern_chain* remaining;
  uint32_t mask;                 // union of the patterns' languages
  bool prepared;
};

struct lang_version_node;

struct lang_version_dep {
  lang_version_dep* next;
  lang_version_node* version_needed;  // NULL when it was not found
};

// A version node: the library's record first.
struct lang_version_node {
  symbol_version_node base;  // next, globals, locals, match
  const char* name;          // "" for the anonymous version
  uint32_t vernum;           // 0 anonymous, else 1, 2, ... in registration order
  lang_version_dep* deps;
  long name_indx;            // -1 until the ELF code assigns one
  bool used;
  lang_pattern_head global_head;
  lang_pattern_head local_head;
};

static_assert(std::is_trivially_destructible_v<lang_version_node>);

// The dynamic list (--dynamic-list and the like): one pattern head.
struct kam_dynamic_list {
  lang_pattern_head head;
  symbol_version_match_fn match;
};

// The language of new patterns; NULL is C.  The version-script grammar
// changes it around extern blocks.
extern const char* lang_version_current_lang;

symbol_version_pattern* lang_version_pattern_make(symbol_version_pattern* list,
                                                  const char* text, const char* language,
                                                  bool literal);
lang_version_node* lang_version_node_make(symbol_version_pattern* globals,
                                          symbol_version_pattern* locals);
void lang_version_node_enroll(const char* name, lang_version_node* node,
                              lang_version_dep* deps);
lang_version_dep* lang_version_dep_add(lang_version_dep* list, const char* name);
void lang_version_hashes_prepare(lang_pattern_head* head);
symbol_version_pattern* lang_version_lookup_symbol(lang_pattern_head* head,
                                                   symbol_version_pattern* previous,
                                                   const char* name);
// The matcher stored in version nodes and dynamic lists (the library's
// signature: the pattern list of a node or list).
symbol_version_pattern* lang_version_match_list(symbol_version_pattern* list,
                                                symbol_version_pattern* previous,
                                                const char* name);

void lang_dynlist_extend(kam_dynamic_list** slot, symbol_version_pattern* patterns);
void lang_dynlist_cxx_typeinfo();
void lang_dynlist_cxx_new_delete();
// Where a dynamic list being parsed goes (the link's dynamic list unless the
// option parser chose another).
extern kam_dynamic_list** lang_dynlist_target;

void lang_distinct_name_add(const char* name);
bool lang_distinct_name_listed(const char* name);
void lang_feature_keyword(const char* text);

// The first registered node (link_info.version_info) as the front end's record.
lang_version_node* lang_version_first();

// Tests only.
void lang_version_reset_for_tests();
