// The CTF library's tables: ctf_dynhash (key/value map whose entries may
// own key and value) and ctf_keyset (keys stored in the slots), both over
// the support library's probe_table, and the key callbacks they share.
#pragma once

#include <cstdint>

#include "ctf/ctf_util.h"
#include "support/probe_table.h"

using ctf_hash_fn = probe_hash_fn;
using ctf_hash_eq_fn = probe_equal_fn;
using ctf_hash_free_fn = void (*)(void*);
using ctf_hash_iter_fn = void (*)(void* key, void* value, void* arg);
using ctf_hash_pred_fn = int (*)(void* key, void* value, void* arg);

// The record is allocated with only its table pointer when neither release
// function is given.
struct ctf_dynhash {
  probe_table* htab;
  ctf_hash_free_fn key_free;
  ctf_hash_free_fn value_free;
};

struct ctf_hash_item {
  void* key;
  void* value;
  ctf_dynhash* owner;  // present only in tables with a release function
};

struct ctf_hash_pair {
  void* key;
  void* value;
};
using ctf_hash_sort_fn = int (*)(const ctf_hash_pair* a, const ctf_hash_pair* b, void* arg);

struct ctf_dict_type_key {
  ctf_dict* cltk_fp;
  uint64_t cltk_idx;
};
struct ctf_input_type_key {
  int32_t cltk_input;
  uint64_t cltk_idx;
};

// Key callbacks: they receive ctf_hash_item pointers (dynhash tables).
uint32_t ctf_key_hash_word(const void* item);
int ctf_key_equal_word(const void* a, const void* b);
uint32_t ctf_key_hash_string(const void* item);
int ctf_key_equal_string(const void* a, const void* b);
uint32_t ctf_key_hash_dict_type(const void* item);
int ctf_key_equal_dict_type(const void* a, const void* b);
uint32_t ctf_key_hash_input_type(const void* item);
int ctf_key_equal_input_type(const void* a, const void* b);

ctf_dynhash* ctf_dynhash_new(ctf_hash_fn hash, ctf_hash_eq_fn eq, ctf_hash_free_fn key_free,
                             ctf_hash_free_fn value_free);
ctf_dynhash* ctf_dynhash_new_sized(uint64_t size, ctf_hash_fn hash, ctf_hash_eq_fn eq,
                                   ctf_hash_free_fn key_free, ctf_hash_free_fn value_free);
int ctf_dynhash_put(ctf_dynhash* h, void* key, void* value);
void ctf_dynhash_delete(ctf_dynhash* h, const void* key);
void ctf_dynhash_clear(ctf_dynhash* h);
uint64_t ctf_dynhash_elements(const ctf_dynhash* h);
void* ctf_dynhash_get(ctf_dynhash* h, const void* key);
int ctf_dynhash_get_kv(ctf_dynhash* h, const void* key, const void** orig_key, void** value);
void ctf_dynhash_each(ctf_dynhash* h, ctf_hash_iter_fn fn, void* arg);
void* ctf_dynhash_find_first(ctf_dynhash* h, ctf_hash_pred_fn fn, void* arg);
void ctf_dynhash_each_delete(ctf_dynhash* h, ctf_hash_pred_fn fn, void* arg);
int ctf_dynhash_step(ctf_dynhash* h, ctf_iter** it, void** key, void** value);
int ctf_dynhash_step_sorted(ctf_dynhash* h, ctf_iter** it, void** key, void** value,
                            ctf_hash_sort_fn sort_fn, void* arg);
void ctf_dynhash_free(ctf_dynhash* h);
int ctf_dynhash_order_by_name(const ctf_hash_pair* a, const ctf_hash_pair* b, void* arg);

// Integer keys and values travel as pointers.
inline void* ctf_word_key(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
inline uint64_t ctf_word_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A set of pointer-sized keys; the callbacks receive the keys themselves.
using ctf_keyset = probe_table;
ctf_keyset* ctf_keyset_new(ctf_hash_fn hash, ctf_hash_eq_fn eq, ctf_hash_free_fn key_free);
int ctf_keyset_add(ctf_keyset* s, const void* key);
void ctf_keyset_delete(ctf_keyset* s, const void* key);
uint64_t ctf_keyset_count(const ctf_keyset* s);
const void* ctf_keyset_get(ctf_keyset* s, const void* key);
int ctf_keyset_has(ctf_keyset* s, const void* key, const void** orig_key);
const void* ctf_keyset_any(ctf_keyset* s);
int ctf_keyset_step(ctf_keyset* s, ctf_iter** it, const void** key);
void ctf_keyset_free(ctf_keyset* s);

// Name tables of a dictionary (name -> type id).
struct ctf_dict;
int ctf_names_add_type(ctf_dict* fp, ctf_dynhash* names, uint32_t type, uint32_t name);
uint32_t ctf_names_get_type(ctf_dynhash* names, const char* name);
