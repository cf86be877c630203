// Ordered map from machine words to machine words kept as a splay tree:
// every search moves the node it ends at to the root.
#pragma once

#include <cstddef>
#include <cstdint>

using splay_map_key = uintptr_t;
using splay_map_value = uintptr_t;

struct splay_map_node {
  splay_map_key key;
  splay_map_value value;
  splay_map_node* left;   // smaller keys
  splay_map_node* right;  // larger keys
};

using splay_map_compare_fn = int (*)(splay_map_key, splay_map_key);
// Called with a key or value that the map drops.
using splay_map_release_fn = void (*)(uintptr_t);
using splay_map_alloc_fn = void* (*)(size_t size, void* arg);
using splay_map_free_fn = void (*)(void* p, void* arg);
// Returning non-zero stops a walk.
using splay_map_visit_fn = int (*)(splay_map_node* node, void* arg);

struct splay_map {
  splay_map_node* root;
  splay_map_compare_fn compare;
  splay_map_release_fn release_key;
  splay_map_release_fn release_value;
  splay_map_alloc_fn node_alloc;
  splay_map_free_fn node_free;
  void* alloc_arg;
};

splay_map* splay_map_make(splay_map_compare_fn compare, splay_map_release_fn release_key,
                          splay_map_release_fn release_value);
splay_map* splay_map_make_with_allocator(splay_map_compare_fn compare,
                                         splay_map_release_fn release_key,
                                         splay_map_release_fn release_value,
                                         splay_map_alloc_fn node_alloc,
                                         splay_map_free_fn node_free, void* arg);
splay_map* splay_map_make_split(splay_map_compare_fn compare, splay_map_release_fn release_key,
                                splay_map_release_fn release_value,
                                splay_map_alloc_fn record_alloc, splay_map_alloc_fn node_alloc,
                                splay_map_free_fn node_free, void* arg);
void* splay_map_default_alloc(size_t size, void* arg);
void splay_map_default_free(void* p, void* arg);

// Moves the node nearest KEY to the root.
void splay_map_splay(splay_map* m, splay_map_key key);
splay_map_node* splay_map_put(splay_map* m, splay_map_key key, splay_map_value value);
splay_map_node* splay_map_get(splay_map* m, splay_map_key key);
void splay_map_erase(splay_map* m, splay_map_key key);
splay_map_node* splay_map_before(splay_map* m, splay_map_key key);
splay_map_node* splay_map_after(splay_map* m, splay_map_key key);
splay_map_node* splay_map_max(splay_map* m);
splay_map_node* splay_map_min(splay_map* m);
int splay_map_walk(splay_map* m, splay_map_visit_fn visitor, void* arg);
void splay_map_dispose(splay_map* m);

int splay_map_compare_ints(splay_map_key a, splay_map_key b);
int splay_map_compare_pointers(splay_map_key a, splay_map_key b);
int splay_map_compare_strings(splay_map_key a, splay_map_key b);
void splay_map_free_pointer(uintptr_t p);
