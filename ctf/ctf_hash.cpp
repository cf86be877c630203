// ctf_dynhash and ctf_keyset over probe_table, and the name tables.

#include "ctf/ctf_hash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"
#include "support/alloc.h"

namespace {

// Builds two containers on one slot table. A map slot points to a heap item with key and value,
// and lookups pass a stack item with only the key filled in, since the callbacks read nothing
// else; a set slot holds the key itself. The step functions share one protocol: a null iterator
// starts a walk, 0 means an element was delivered, and ECTF_NEXT_END means the iterator has been
// freed and reset to null. The name functions sit on top of the map and store type ids as
// pointer-sized values.
const ctf_hash_item* item_of(const void* p) { return static_cast<const ctf_hash_item*>(p); }

// Installed as the table's release function only when the map has a key or value release function,
// because only then do items carry an owner to read. Null keys and values are not passed on, and
// the item itself goes last.
void release_item(void* p) {
  ctf_hash_item* item = static_cast<ctf_hash_item*>(p);
  if (item->key != nullptr && item->owner->key_free != nullptr) item->owner->key_free(item->key);
  if (item->value != nullptr && item->owner->value_free != nullptr)
    item->owner->value_free(item->value);
  free(item);
}

}  // namespace

// Key callbacks -------------------------------------------------------------

uint32_t ctf_key_hash_word(const void* item) { return default_pointer_hash(item_of(item)->key); }
int ctf_key_equal_word(const void* a, const void* b) {
  return item_of(a)->key == item_of(b)->key;
}
// Hashes the characters rather than the pointer, to agree with ctf_key_equal_string: equal strings
// at different addresses must land on the same hash.
uint32_t ctf_key_hash_string(const void* item) {
  return probe_table_string_hash(item_of(item)->key);
}
int ctf_key_equal_string(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(item_of(a)->key),
                static_cast<const char*>(item_of(b)->key)) == 0;
}
// Mixes both fields that the equality callback compares. The factor 59 makes the order of the two
// parts count, and the uint32_t arithmetic simply wraps.
uint32_t ctf_key_hash_dict_type(const void* item) {
  const ctf_dict_type_key* k = static_cast<const ctf_dict_type_key*>(item_of(item)->key);
  return default_pointer_hash(k->cltk_fp) +
         59u * default_pointer_hash(ctf_word_key(k->cltk_idx));
}
int ctf_key_equal_dict_type(const void* a, const void* b) {
  const ctf_dict_type_key* x = static_cast<const ctf_dict_type_key*>(item_of(a)->key);
  const ctf_dict_type_key* y = static_cast<const ctf_dict_type_key*>(item_of(b)->key);
  return x->cltk_fp == y->cltk_fp && x->cltk_idx == y->cltk_idx;
}
uint32_t ctf_key_hash_input_type(const void* item) {
  const ctf_input_type_key* k = static_cast<const ctf_input_type_key*>(item_of(item)->key);
  // The input number is sign-extended before hashing, so -1 becomes the word 0xffffffffffffffff.
  return default_pointer_hash(ctf_word_key(static_cast<uint64_t>(static_cast<int64_t>(k->cltk_input)))) +
         59u * default_pointer_hash(ctf_word_key(k->cltk_idx));
}
int ctf_key_equal_input_type(const void* a, const void* b) {
  const ctf_input_type_key* x = static_cast<const ctf_input_type_key*>(item_of(a)->key);
  const ctf_input_type_key* y = static_cast<const ctf_input_type_key*>(item_of(b)->key);
  return x->cltk_input == y->cltk_input && x->cltk_idx == y->cltk_idx;
}

// ctf_dynhash ---------------------------------------------------------------

ctf_dynhash* ctf_dynhash_new_sized(uint64_t size, ctf_hash_fn hash, ctf_hash_eq_fn eq,
                                   ctf_hash_free_fn key_free, ctf_hash_free_fn value_free) {
  bool release = key_free != nullptr || value_free != nullptr;
  // Without release functions only the table pointer is allocated, 8 bytes instead of 24 where
  // pointers are 8 bytes wide. Nothing may touch key_free or value_free in that short form.
  size_t rec = release ? sizeof(ctf_dynhash) : sizeof(probe_table*);
  ctf_dynhash* h = static_cast<ctf_dynhash*>(malloc(rec));
  if (h == nullptr) return nullptr;
  // The choice of release_item or plain free also records which layout the map has; table_releases
  // reads it back later.
  h->htab = probe_table_create_full(size, hash, eq, release ? release_item : free, must_calloc,
                                    free);
  if (h->htab == nullptr) {
    free(h);
    return nullptr;
  }
  if (release) {
    h->key_free = key_free;
    h->value_free = value_free;
  }
  return h;
}

ctf_dynhash* ctf_dynhash_new(ctf_hash_fn hash, ctf_hash_eq_fn eq, ctf_hash_free_fn key_free,
                             ctf_hash_free_fn value_free) {
  return ctf_dynhash_new_sized(7, hash, eq, key_free, value_free);
}

namespace {
// The short record of a table without release functions ends after htab;
// its release fields must never be read.
bool table_releases(const ctf_dynhash* h) {
  // The release function is compared because it lives in the probe_table, which both record
  // layouts have.
  return h->htab->release_fn == release_item;
}
}  // namespace

// Inserts or replaces, returning 0 or a negative errno value. The map takes over key and value
// when it has release functions for them, so the caller should not use the passed key again after
// a replacement.
int ctf_dynhash_put(ctf_dynhash* h, void* key, void* value) {
  ctf_hash_item probe = {key, nullptr, nullptr};
  void** slot = probe_table_locate(h->htab, &probe, PROBE_MAY_ADD);
  if (slot == nullptr) return -ENOMEM;
  bool release = table_releases(h);
  ctf_hash_item* item = static_cast<ctf_hash_item*>(*slot);
  if (item == nullptr) {
    // Items in a map without release functions stop before owner, so that field may be written
    // only when release is true.
    item = static_cast<ctf_hash_item*>(malloc(release ? sizeof(ctf_hash_item)
                                                      : offsetof(ctf_hash_item, owner)));
    if (item == nullptr) return -errno;
    item->key = key;
    *slot = item;
  } else {
    if (release) {
      // On a replacement the stored key stays in the item, so the newly passed key is the one
      // released, together with the old value.
      if (h->key_free != nullptr && key != nullptr) h->key_free(key);
      if (h->value_free != nullptr && item->value != nullptr) h->value_free(item->value);
    }
  }
  item->value = value;
  if (release) item->owner = h;
  return 0;
}

void ctf_dynhash_delete(ctf_dynhash* h, const void* key) {
  ctf_hash_item probe = {const_cast<void*>(key), nullptr, nullptr};
  probe_table_drop(h->htab, &probe);
}

void ctf_dynhash_clear(ctf_dynhash* h) { probe_table_reset(h->htab); }

uint64_t ctf_dynhash_elements(const ctf_dynhash* h) { return probe_table_live_count(h->htab); }

// Null means either that the key is absent or that its stored value is null, as with
// ctf_word_key(0). Use ctf_dynhash_get_kv where the difference matters.
void* ctf_dynhash_get(ctf_dynhash* h, const void* key) {
  ctf_hash_item probe = {const_cast<void*>(key), nullptr, nullptr};
  void** slot = probe_table_locate(h->htab, &probe, PROBE_NO_ADD);
  if (slot == nullptr) return nullptr;
  return static_cast<ctf_hash_item*>(*slot)->value;
}

// Returns 1 when found and 0 otherwise, leaving both outputs untouched on a miss. The key handed
// back is the stored pointer, which may differ from the one used for the lookup.
int ctf_dynhash_get_kv(ctf_dynhash* h, const void* key, const void** orig_key, void** value) {
  ctf_hash_item probe = {const_cast<void*>(key), nullptr, nullptr};
  void** slot = probe_table_locate(h->htab, &probe, PROBE_NO_ADD);
  if (slot == nullptr) return 0;
  ctf_hash_item* item = static_cast<ctf_hash_item*>(*slot);
  if (orig_key != nullptr) *orig_key = item->key;
  if (value != nullptr) *value = item->value;
  return 1;
}

namespace {
// Carries one call's state through probe_table_visit. Either each or pred is null, depending on
// the visitor, and table is needed only for deletion.
struct visit_arg {
  ctf_hash_iter_fn each;
  ctf_hash_pred_fn pred;
  void* arg;
  void* found;
  probe_table* table;
};
int each_visitor(void** slot, void* a) {
  visit_arg* v = static_cast<visit_arg*>(a);
  ctf_hash_item* item = static_cast<ctf_hash_item*>(*slot);
  v->each(item->key, item->value, v->arg);
  return 1;
}
// Returns 0 on the first match to end the walk, and 1 to go on.
int find_visitor(void** slot, void* a) {
  visit_arg* v = static_cast<visit_arg*>(a);
  ctf_hash_item* item = static_cast<ctf_hash_item*>(*slot);
  if (v->pred(item->key, item->value, v->arg) != 0) {
    v->found = item->key;
    return 0;
  }
  return 1;
}
int delete_visitor(void** slot, void* a) {
  visit_arg* v = static_cast<visit_arg*>(a);
  ctf_hash_item* item = static_cast<ctf_hash_item*>(*slot);
  // Vacates the slot at hand, which spares a second lookup by key in the middle of the walk.
  if (v->pred(item->key, item->value, v->arg) != 0) probe_table_vacate_slot(v->table, slot);
  return 1;
}
}  // namespace

void ctf_dynhash_each(ctf_dynhash* h, ctf_hash_iter_fn fn, void* arg) {
  visit_arg v = {fn, nullptr, arg, nullptr, h->htab};
  probe_table_visit(h->htab, each_visitor, &v);
}

// Returns the key of the match, not its value. Null means no match, unless the map can hold a null
// key.
void* ctf_dynhash_find_first(ctf_dynhash* h, ctf_hash_pred_fn fn, void* arg) {
  visit_arg v = {nullptr, fn, arg, nullptr, h->htab};
  probe_table_visit(h->htab, find_visitor, &v);
  return v.found;
}

void ctf_dynhash_each_delete(ctf_dynhash* h, ctf_hash_pred_fn fn, void* arg) {
  visit_arg v = {nullptr, fn, arg, nullptr, h->htab};
  probe_table_visit(h->htab, delete_visitor, &v);
}

// Delivers entries in slot order. The iterator keeps the slot array and capacity seen on the first
// call, so the table must not be resized during a walk. A caller that stops early has to free the
// iterator itself.
int ctf_dynhash_step(ctf_dynhash* h, ctf_iter** itp, void** key, void** value) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ENOMEM;
    // The function's own address marks the iterator, so one started by another step function is
    // refused with ECTF_NEXT_WRONGFUN.
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_dynhash_step);
    it->ctn_owner = h;
    it->ctn_cursor = h->htab->slots;
    uint64_t n = probe_table_capacity(h->htab);
    // A capacity that would be negative as int64_t is refused. The caller's iterator pointer is
    // still null here, so nothing stale is left behind.
    if (static_cast<int64_t>(n) < 0) {
      ctf_iter_free(it);
      return EDOM;
    }
    it->ctn_count = n;
    it->ctn_index = 0;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_dynhash_step)) return ECTF_NEXT_WRONGFUN;
  if (it->ctn_owner != h) return ECTF_NEXT_WRONGFP;
  void** slots = static_cast<void**>(it->ctn_cursor);
  while (it->ctn_index < it->ctn_count) {
    // The index moves on before the slot is examined, so the next call resumes behind the entry
    // returned now.
    void* s = slots[it->ctn_index++];
    // 0 marks an empty slot and 1 a deleted one; neither points to an item.
    if (s == nullptr || s == reinterpret_cast<void*>(1)) continue;
    ctf_hash_item* item = static_cast<ctf_hash_item*>(s);
    if (key != nullptr) *key = item->key;
    if (value != nullptr) *value = item->value;
    return 0;
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ECTF_NEXT_END;
}

namespace {
struct sort_arg {
  ctf_hash_sort_fn fn;
  void* arg;
};
// Adapts the untyped comparator of ctf_sort_with_arg to the caller's typed one, passing on the
// caller's own argument.
int sort_pairs(const void* a, const void* b, void* arg) {
  sort_arg* s = static_cast<sort_arg*>(arg);
  return s->fn(static_cast<const ctf_hash_pair*>(a), static_cast<const ctf_hash_pair*>(b), s->arg);
}
}  // namespace

// Collects and sorts all pairs on the first call, then serves them from that array. Only the
// pointers are copied, so keys and values must stay alive during the walk. Later calls ignore
// which sort function is given, but it must remain non-null or the call goes to ctf_dynhash_step,
// which rejects this iterator.
int ctf_dynhash_step_sorted(ctf_dynhash* h, ctf_iter** itp, void** key, void** value,
                            ctf_hash_sort_fn sort_fn, void* arg) {
  if (sort_fn == nullptr) return ctf_dynhash_step(h, itp, key, value);
  ctf_iter* it = *itp;
  if (it == nullptr) {
    uint64_t n = ctf_dynhash_elements(h);
    it = ctf_iter_new();
    if (it == nullptr) return ENOMEM;
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_dynhash_step_sorted);
    it->ctn_owner = h;
    it->ctn_count = n;
    // An empty map gets no array; its count of 0 leads straight to the end test below.
    if (n != 0) {
      ctf_hash_pair* pairs = static_cast<ctf_hash_pair*>(malloc(n * sizeof(ctf_hash_pair)));
      if (pairs == nullptr) {
        ctf_iter_free(it);
        return ENOMEM;
      }
      it->ctn_cursor = pairs;
      ctf_iter* inner = nullptr;
      uint64_t i = 0;
      int err;
      // Stops as soon as n pairs are stored. With n = 2 the calls fill pairs[0] and pairs[1], then
      // i becomes 2 and the loop breaks before a third call could be given pairs[2].
      while ((err = ctf_dynhash_step(h, &inner, &pairs[i].key, &pairs[i].value)) == 0)
        if (++i == n) break;
      // Breaking out at n leaves the inner walk unfinished, so its iterator has to be freed here.
      ctf_iter_free(inner);
      if (err != 0 && err != ECTF_NEXT_END) {
        ctf_iter_free(it);
        return err;
      }
      sort_arg s = {sort_fn, arg};
      ctf_sort_with_arg(pairs, n, sizeof(ctf_hash_pair), sort_pairs, &s);
    }
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_dynhash_step_sorted))
    return ECTF_NEXT_WRONGFUN;
  if (it->ctn_owner != h) return ECTF_NEXT_WRONGFP;
  if (it->ctn_index >= it->ctn_count) {
    ctf_iter_free(it);
    *itp = nullptr;
    return ECTF_NEXT_END;
  }
  ctf_hash_pair* pairs = static_cast<ctf_hash_pair*>(it->ctn_cursor);
  if (key != nullptr) *key = pairs[it->ctn_index].key;
  if (value != nullptr) *value = pairs[it->ctn_index].value;
  ++it->ctn_index;
  return 0;
}

void ctf_dynhash_free(ctf_dynhash* h) {
  if (h == nullptr) return;
  // The table goes first, because release_item still reads the release functions from h through
  // each item's owner.
  probe_table_destroy(h->htab);
  free(h);
}

int ctf_dynhash_order_by_name(const ctf_hash_pair* a, const ctf_hash_pair* b, void*) {
  return strcmp(static_cast<const char*>(a->key), static_cast<const char*>(b->key));
}

// ctf_keyset ----------------------------------------------------------------

namespace {
// probe_table reserves the slot values 0 and 1.
constexpr uintptr_t kKeyZero = static_cast<uintptr_t>(-64);
// With the constant above, this takes -64 and -63 out of the usable key range: a caller's key with
// either value would be read back as 0 or 1.
constexpr uintptr_t kKeyOne = static_cast<uintptr_t>(-63);
// Every key passes through here before it reaches the table, so the hash, equality and release
// callbacks see -64 and -63 in place of 0 and 1.
const void* to_slot(const void* key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  if (v == 0) return reinterpret_cast<const void*>(kKeyZero);
  if (v == 1) return reinterpret_cast<const void*>(kKeyOne);
  return key;
}
const void* from_slot(const void* key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  if (v == kKeyZero) return nullptr;
  if (v == kKeyOne) return reinterpret_cast<const void*>(1);
  return key;
}
}  // namespace

// The set is the probe_table itself, without a record around it, and key_free becomes its release
// function directly. It may be null.
ctf_keyset* ctf_keyset_new(ctf_hash_fn hash, ctf_hash_eq_fn eq, ctf_hash_free_fn key_free) {
  return probe_table_create_full(7, hash, eq, key_free, must_calloc, free);
}

int ctf_keyset_add(ctf_keyset* s, const void* key) {
  const void* k = to_slot(key);
  void** slot = probe_table_locate(s, k, PROBE_MAY_ADD);
  if (slot == nullptr) return -ENOMEM;
  // Unlike ctf_dynhash_put, an equal key already present is released and the new pointer takes its
  // place. Adding the very same pointer again must not release it, since it stays in the slot.
  if (*slot != nullptr && *slot != reinterpret_cast<void*>(1) && s->release_fn != nullptr &&
      *slot != k)
    s->release_fn(*slot);
  *slot = const_cast<void*>(k);
  return 0;
}

void ctf_keyset_delete(ctf_keyset* s, const void* key) { probe_table_drop(s, to_slot(key)); }

uint64_t ctf_keyset_count(const ctf_keyset* s) { return probe_table_live_count(s); }

// Null stands for an absent key and also for a stored key 0; ctf_keyset_has tells them apart.
const void* ctf_keyset_get(ctf_keyset* s, const void* key) {
  void** slot = probe_table_locate(s, to_slot(key), PROBE_NO_ADD);
  return slot != nullptr ? from_slot(*slot) : nullptr;
}

int ctf_keyset_has(ctf_keyset* s, const void* key, const void** orig_key) {
  void** slot = probe_table_locate(s, to_slot(key), PROBE_NO_ADD);
  if (slot == nullptr) return 0;
  if (orig_key != nullptr) *orig_key = from_slot(*slot);
  return 1;
}

// Returns the first live key in slot order, which is no meaningful order to callers. Null means an
// empty set or a stored key 0.
const void* ctf_keyset_any(ctf_keyset* s) {
  for (uint64_t i = 0; i < probe_table_capacity(s); ++i) {
    void* v = s->slots[i];
    if (v != nullptr && v != reinterpret_cast<void*>(1)) return from_slot(v);
  }
  return nullptr;
}

int ctf_keyset_step(ctf_keyset* s, ctf_iter** itp, const void** key) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ENOMEM;
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_keyset_step);
    it->ctn_owner = s;
    it->ctn_cursor = s->slots;
    uint64_t n = probe_table_capacity(s);
    if (static_cast<int64_t>(n) < 0) {
      ctf_iter_free(it);
      return EDOM;
    }
    // The index is not set here, so the walk relies on ctf_iter_new supplying a zero one.
    it->ctn_count = n;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_keyset_step)) return ECTF_NEXT_WRONGFUN;
  if (it->ctn_owner != s) return ECTF_NEXT_WRONGFP;
  void** slots = static_cast<void**>(it->ctn_cursor);
  while (it->ctn_index < it->ctn_count) {
    void* v = slots[it->ctn_index++];
    if (v == nullptr || v == reinterpret_cast<void*>(1)) continue;
    if (key != nullptr) *key = from_slot(v);
    return 0;
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ECTF_NEXT_END;
}

void ctf_keyset_free(ctf_keyset* s) {
  if (s != nullptr) probe_table_destroy(s);
}

// Name tables ---------------------------------------------------------------

int ctf_names_add_type(ctf_dict* fp, ctf_dynhash* names, uint32_t type, uint32_t name) {
  // Type 0 cannot be stored, because ctf_names_get_type returns 0 for a name it does not find.
  if (type == 0) return EINVAL;
  if (names == nullptr) return -ENOMEM;
  const char* str = ctf_string_strict(fp, name);
  if (str == nullptr) return -fp->ctf_error;
  // Types with an empty name are left out of the table, and that counts as success.
  if (str[0] == '\0') return 0;
  // The table keeps the string pointer without copying the text, so the string must outlive the
  // entry.
  int err = ctf_dynhash_put(names, const_cast<char*>(str), ctf_word_key(type));
  // The map reports negative errno values while the dictionary stores positive ones, hence the
  // change of sign.
  if (err < 0) ctf_set_errno(fp, -err);
  return err;
}

uint32_t ctf_names_get_type(ctf_dynhash* names, const char* name) {
  if (names == nullptr) return 0;  // tables that could not be filled
  // An absent name gives a null value and so 0, while a stored id such as 5 comes back from its
  // pointer form as 5.
  return static_cast<uint32_t>(ctf_word_of(ctf_dynhash_get(names, name)));
}
