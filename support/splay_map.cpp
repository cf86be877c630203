/*
 * Rotates the tree until the root holds the wanted key or one of its neighbours in key order; put,
 * get, erase, before and after do this first and then work on the root and its two subtrees. Even
 * a lookup therefore rewrites links and needs the map to itself. Minimum, maximum and walk follow
 * the links as they stand. Keys and values are bare words, handed to the release functions when an
 * entry is replaced, erased or disposed of.
 */
#include "support/splay_map.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "support/alloc.h"

namespace {

// Rotates the left child of *LINK above it.
inline void rotate_left_child(splay_map_node** link) {
  // X's right subtree holds the keys between X and P, so it can become P's left subtree with the
  // order intact. Storing through LINK serves a parent's child pointer and the map's root alike.
  // The child must exist.
  splay_map_node* p = *link;
  splay_map_node* x = p->left;
  p->left = x->right;
  x->right = p;
  *link = x;
}

// Rotates the right child of *LINK above it.
inline void rotate_right_child(splay_map_node** link) {
  splay_map_node* p = *link;
  splay_map_node* x = p->right;
  p->right = x->left;
  x->left = p;
  *link = x;
}

// A null release function leaves that word to the caller.
inline void release_entry(splay_map* m, splay_map_node* n) {
  if (m->release_key) m->release_key(n->key);
  if (m->release_value) m->release_value(n->value);
}

}  // namespace

void* splay_map_default_alloc(size_t size, void*) { return must_malloc(size); }
void splay_map_default_free(void* p, void*) { free(p); }

splay_map* splay_map_make(splay_map_compare_fn compare, splay_map_release_fn release_key,
                          splay_map_release_fn release_value) {
  return splay_map_make_split(compare, release_key, release_value, splay_map_default_alloc,
                              splay_map_default_alloc, splay_map_default_free, nullptr);
}

splay_map* splay_map_make_with_allocator(splay_map_compare_fn compare,
                                         splay_map_release_fn release_key,
                                         splay_map_release_fn release_value,
                                         splay_map_alloc_fn node_alloc,
                                         splay_map_free_fn node_free, void* arg) {
  return splay_map_make_split(compare, release_key, release_value, node_alloc, node_alloc,
                              node_free, arg);
}

// splay_map_dispose returns the record through NODE_FREE, as it does the nodes, so NODE_FREE must
// accept memory from both allocators.
splay_map* splay_map_make_split(splay_map_compare_fn compare, splay_map_release_fn release_key,
                                splay_map_release_fn release_value,
                                splay_map_alloc_fn record_alloc, splay_map_alloc_fn node_alloc,
                                splay_map_free_fn node_free, void* arg) {
  auto* m = static_cast<splay_map*>(record_alloc(sizeof(splay_map), arg));
  m->root = nullptr;
  m->compare = compare;
  m->release_key = release_key;
  m->release_value = release_value;
  m->node_alloc = node_alloc;
  m->node_free = node_free;
  m->alloc_arg = arg;
  return m;
}

// Each turn lifts a node from two levels down the search path to the root and starts again there.
// If KEY is absent, the root ends as its next smaller or next larger key.
void splay_map_splay(splay_map* m, splay_map_key key) {
  for (;;) {
    splay_map_node* n = m->root;
    if (!n) return;
    int c1 = m->compare(key, n->key);
    if (c1 == 0) return;
    splay_map_node* x = c1 < 0 ? n->left : n->right;
    if (!x) return;
    int c2 = m->compare(key, x->key);
    // The path ends at X, so a single rotation finishes. Past this test the node below X exists,
    // as the double rotations need.
    if (c2 == 0 || (c2 < 0 && !x->left) || (c2 > 0 && !x->right)) {
      if (c1 < 0)
        rotate_left_child(&m->root);
      else
        rotate_right_child(&m->root);
      return;
    }
    // The lower pair turns first: with 3 at the root, 2 left of it and 1 left of 2, a search for 1
    // lifts 1 above 2, then above 3.
    if (c1 < 0 && c2 < 0) {
      rotate_left_child(&n->left);
      rotate_left_child(&m->root);
    } else if (c1 > 0 && c2 > 0) {
      rotate_right_child(&n->right);
      rotate_right_child(&m->root);
    } else if (c1 < 0 && c2 > 0) {
      rotate_right_child(&n->left);
      rotate_left_child(&m->root);
    } else {
      rotate_left_child(&n->right);
      rotate_right_child(&m->root);
    }
  }
}

splay_map_node* splay_map_put(splay_map* m, splay_map_key key, splay_map_value value) {
  splay_map_splay(m, key);
  // R is 0 for an empty map too, hence the second test of the root below.
  int r = m->root ? m->compare(m->root->key, key) : 0;
  if (m->root && r == 0) {
    release_entry(m, m->root);
    m->root->key = key;
    m->root->value = value;
    return m->root;
  }
  auto* n = static_cast<splay_map_node*>(m->node_alloc(sizeof(splay_map_node), m->alloc_arg));
  n->key = key;
  n->value = value;
  if (!m->root) {
    n->left = n->right = nullptr;
  } else if (r < 0) {
    n->left = m->root;
    n->right = m->root->right;
    m->root->right = nullptr;
  } else {
    // The root is KEY's neighbour, so its left subtree lies wholly below KEY. With 10 at the root
    // and 30 to its right, putting 20 first lifts 30; 20 then takes 30 on its right and 10 on its
    // left.
    n->right = m->root;
    n->left = m->root->left;
    m->root->left = nullptr;
  }
  m->root = n;
  return n;
}

splay_map_node* splay_map_get(splay_map* m, splay_map_key key) {
  splay_map_splay(m, key);
  if (m->root && m->compare(m->root->key, key) == 0) return m->root;
  return nullptr;
}

void splay_map_erase(splay_map* m, splay_map_key key) {
  splay_map_splay(m, key);
  splay_map_node* n = m->root;
  if (!n || m->compare(n->key, key) != 0) return;
  splay_map_node* l = n->left;
  splay_map_node* r = n->right;
  // KEY is not read from here on, so it may be the very word stored in the node, even if releasing
  // it frees a string.
  release_entry(m, n);
  m->node_free(n, m->alloc_arg);
  if (l) {
    m->root = l;
    if (r) {
      while (l->right) l = l->right;
      // The largest node on the left has no right child, and R's keys are all larger still.
      l->right = r;
    }
  } else {
    m->root = r;
  }
}

splay_map_node* splay_map_before(splay_map* m, splay_map_key key) {
  if (!m->root) return nullptr;
  splay_map_splay(m, key);
  // A smaller root is the answer itself. An equal or larger one has it as the largest key of its
  // left subtree, so an equal key is not returned.
  if (m->compare(m->root->key, key) < 0) return m->root;
  splay_map_node* n = m->root->left;
  if (n)
    while (n->right) n = n->right;
  return n;
}

splay_map_node* splay_map_after(splay_map* m, splay_map_key key) {
  if (!m->root) return nullptr;
  splay_map_splay(m, key);
  if (m->compare(m->root->key, key) > 0) return m->root;
  splay_map_node* n = m->root->right;
  if (n)
    while (n->left) n = n->left;
  return n;
}

splay_map_node* splay_map_max(splay_map* m) {
  splay_map_node* n = m->root;
  if (n)
    while (n->right) n = n->right;
  return n;
}

splay_map_node* splay_map_min(splay_map* m) {
  splay_map_node* n = m->root;
  if (n)
    while (n->left) n = n->left;
  return n;
}

int splay_map_walk(splay_map* m, splay_map_visit_fn visitor, void* arg) {
  if (!m->root) return 0;
  // Keys put in ascending order form a left chain, so the stack can get as deep as the map is
  // large: 1,000 such nodes grow it from 100 to 1,600 slots.
  size_t cap = 100, top = 0;
  auto** stack = static_cast<splay_map_node**>(must_malloc(cap * sizeof(splay_map_node*)));
  auto push_spine = [&](splay_map_node* n) {
    for (; n; n = n->left) {
      if (top == cap) {
        cap *= 2;
        stack = static_cast<splay_map_node**>(must_realloc(stack, cap * sizeof(splay_map_node*)));
      }
      stack[top++] = n;
    }
  };
  push_spine(m->root);
  while (top) {
    splay_map_node* n = stack[--top];
    int r = visitor(n, arg);
    if (r) {
      free(stack);
      return r;
    }
    // Read after the visitor returns, so the visitor must neither free the node nor splay the map.
    push_spine(n->right);
  }
  free(stack);
  return 0;
}

void splay_map_dispose(splay_map* m) {
  if (!m) return;
  splay_map_node* pending = m->root;
  if (pending) {
    release_entry(m, pending);
    pending->key = 0;  // the key word now links the pending list
  }
  // Frees level by level without recursion or extra memory. Children are released before their key
  // is overwritten; for a root with children 2 and 6 the list becomes 6, then 2, then null.
  while (pending) {
    splay_map_node* active = pending;
    pending = nullptr;
    while (active) {
      splay_map_node* next = reinterpret_cast<splay_map_node*>(active->key);
      for (splay_map_node* child : {active->left, active->right}) {
        if (!child) continue;
        release_entry(m, child);
        child->key = reinterpret_cast<splay_map_key>(pending);
        pending = child;
      }
      m->node_free(active, m->alloc_arg);
      active = next;
    }
  }
  m->node_free(m, m->alloc_arg);
}

// Only the part of a key that fits an int counts. Comparing instead of subtracting avoids overflow
// for operands far apart.
int splay_map_compare_ints(splay_map_key a, splay_map_key b) {
  int x = static_cast<int>(a), y = static_cast<int>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int splay_map_compare_pointers(splay_map_key a, splay_map_key b) { return a < b ? -1 : a > b ? 1 : 0; }

int splay_map_compare_strings(splay_map_key a, splay_map_key b) {
  return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

void splay_map_free_pointer(uintptr_t p) { free(reinterpret_cast<void*>(p)); }
