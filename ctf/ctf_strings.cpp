// String tables: resolving name offsets, interning strings with
// provisional offsets and writing the final string section.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

namespace {

// Set when csa_str is a strdup copy. Text that lies inside ctf_mapped_data is borrowed, and
// free_atom must leave it alone.
constexpr uint32_t kAtomOwnsText = 1;

// One atom stands for one distinct string. It is keyed in ctf_string_atoms by its own csa_str, so
// that text must stay valid for as long as the atom is in the table.
struct ctf_string_atom {
  const char* csa_str;
  ctf_chain csa_refs;
  // These are also indexed by address in ctf_movable_refs, which is how ctf_str_move_refs finds
  // them when their storage moves.
  ctf_chain csa_movable_refs;
  // Either a real offset into the internal table, or a provisional one that ctf_str_write_strtab
  // replaces if the string is referenced.
  uint32_t csa_offset;
  // Holds the CTF_NAME_EXTERNAL bit as well as the offset, so 0 means the string has no external
  // copy. When set, it wins over csa_offset in references.
  uint32_t csa_external_offset;
  uint64_t csa_snapshot_id;
  uint32_t csa_flags;
};

struct ctf_string_ref {
  ctf_chain_links caf_links;
  uint32_t* caf_ref;
  ctf_dynhash* caf_movable_table;  // movable references only
};

void free_refs(ctf_chain* list) {
  while (list->first != nullptr) {
    ctf_string_ref* r = static_cast<ctf_string_ref*>(list->first);
    ctf_chain_unlink(list, r);
    // The index entry has to go before the reference is freed, or ctf_str_move_refs could later
    // find a dangling pointer under this address.
    if (r->caf_movable_table != nullptr) ctf_dynhash_delete(r->caf_movable_table, r->caf_ref);
    free(r);
  }
}

// Registered as the free function of ctf_string_atoms, so deleting an atom's entry there also
// releases the atom and its references.
void free_atom(void* p) {
  ctf_string_atom* a = static_cast<ctf_string_atom*>(p);
  free_refs(&a->csa_refs);
  free_refs(&a->csa_movable_refs);
  if (a->csa_flags & kAtomOwnsText) free(const_cast<char*>(a->csa_str));
  free(a);
}

bool in_mapped_data(const ctf_dict* fp, const char* s) {
  const char* base = static_cast<const char*>(fp->ctf_mapped_data);
  return base != nullptr && s >= base && s < base + fp->ctf_mapped_len;
}

// kMovable has an effect only together with kAddRef. Without kProvisional a new atom keeps
// csa_offset 0, and the caller fills in whichever offset applies.
enum : int { kAddRef = 1, kProvisional = 2, kMovable = 4 };

bool add_ref(ctf_dict* fp, ctf_string_atom* atom, uint32_t* ref, bool movable) {
  ctf_string_ref* r = static_cast<ctf_string_ref*>(calloc(1, sizeof(ctf_string_ref)));
  if (r == nullptr) return false;
  r->caf_ref = ref;
  if (movable) {
    // Indexing comes before chaining, so a failed insert leaves the atom untouched and only r has
    // to be released.
    if (ctf_dynhash_put(fp->ctf_movable_refs, ref, r) < 0) {
      free(r);
      return false;
    }
    r->caf_movable_table = fp->ctf_movable_refs;
    ctf_chain_push_back(&atom->csa_movable_refs, r);
  } else {
    ctf_chain_push_back(&atom->csa_refs, r);
  }
  return true;
}

// Finds the atom for str or creates it; null counts as the empty string. The lookup goes through
// ctf_str_atoms, so the strings of an opened table are interned before it is decided that str is
// new. Returns null with ENOMEM set on failure.
ctf_string_atom* str_add(ctf_dict* fp, const char* str, int flags, uint32_t* ref) {
  if (str == nullptr) str = "";
  ctf_string_atom* atom = static_cast<ctf_string_atom*>(ctf_dynhash_get(ctf_str_atoms(fp), str));
  if (atom != nullptr) {
    // An offset found in the provisional table may still change, so the reference is recorded for
    // later patching. Otherwise the value is settled and is stored at once. An external-only atom
    // has csa_offset 0, which matches the empty string's entry until the first write, so its
    // references are recorded as well.
    bool provisional = ctf_dynhash_get_kv(fp->ctf_provisional_strings,
                                          ctf_word_key(atom->csa_offset), nullptr, nullptr) != 0;
    if (!provisional) {
      if ((flags & kAddRef) && ref != nullptr)
        *ref = atom->csa_external_offset != 0 ? atom->csa_external_offset : atom->csa_offset;
      return atom;
    }
    if ((flags & kAddRef) && ref != nullptr && !add_ref(fp, atom, ref, flags & kMovable)) {
      ctf_set_errno(fp, ENOMEM);
      return nullptr;
    }
    return atom;
  }

  atom = static_cast<ctf_string_atom*>(calloc(1, sizeof(ctf_string_atom)));
  if (atom == nullptr) {
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  if (in_mapped_data(fp, str)) {
    atom->csa_str = str;
  } else {
    char* copy = strdup(str);
    if (copy == nullptr) {
      free(atom);
      ctf_set_errno(fp, ENOMEM);
      return nullptr;
    }
    atom->csa_str = copy;
    atom->csa_flags |= kAtomOwnsText;
  }
  // The key is the atom's own text, not str, because the caller's buffer may not outlive this
  // call.
  if (ctf_dynhash_put(fp->ctf_string_atoms, const_cast<char*>(atom->csa_str), atom) < 0) {
    free_atom(atom);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  atom->csa_snapshot_id = fp->ctf_snapshot_count;
  if (!(flags & kProvisional)) return atom;

  atom->csa_offset = fp->ctf_next_provisional;
  // Maps the provisional offset back to the text, which lets ctf_string_in resolve the name before
  // any table has been written.
  if (ctf_dynhash_put(fp->ctf_provisional_strings, ctf_word_key(atom->csa_offset),
                      const_cast<char*>(atom->csa_str)) < 0) {
    ctf_dynhash_delete(fp->ctf_string_atoms, atom->csa_str);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  // Offsets advance by the text plus its NUL. After an internal table of 10 bytes the counter
  // starts at 11, so "int" gets 11 and the next string 15.
  fp->ctf_next_provisional += static_cast<uint32_t>(strlen(atom->csa_str) + 1);
  if ((flags & kAddRef) && ref != nullptr && !add_ref(fp, atom, ref, flags & kMovable)) {
    // The provisional entry is removed first: its key is read from the atom and its value is the
    // atom's text, and the second delete releases the atom.
    ctf_dynhash_delete(fp->ctf_provisional_strings, ctf_word_key(atom->csa_offset));
    ctf_dynhash_delete(fp->ctf_string_atoms, atom->csa_str);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  return atom;
}

}  // namespace

// ---------------------------------------------------------------------------
// Resolving.

const char* ctf_string_in(ctf_dict* fp, uint32_t name, const ctf_strtab_view* view) {
  const ctf_strtab_view* v;
  if (ctf_name_is_external(name)) {
    // Once the map exists its answer is final: a miss returns null without trying
    // ctf_strtab_external.
    if (fp->ctf_ext_string_map != nullptr)
      return static_cast<const char*>(ctf_dynhash_get(fp->ctf_ext_string_map, ctf_word_key(name)));
    v = &fp->ctf_strtab_external;
  } else {
    v = view != nullptr ? view : &fp->ctf_strtab_internal;
    // A name at or past the end of the table but below the provisional counter belongs to a string
    // that is interned and not yet written. With a 10-byte table, name 11 is looked up here while
    // name 4 is read from the table.
    if (name >= v->cts_len && name < fp->ctf_next_provisional && fp->ctf_provisional_strings != nullptr)
      return static_cast<const char*>(
          ctf_dynhash_get(fp->ctf_provisional_strings, ctf_word_key(name)));
  }
  uint32_t off = ctf_name_offset(name);
  if (v->cts_strs != nullptr && off < v->cts_len) return v->cts_strs + off;
  return nullptr;
}

const char* ctf_string_raw(ctf_dict* fp, uint32_t name) { return ctf_string_in(fp, name, nullptr); }

// Gives a placeholder instead of null, so the result can be printed directly; use
// ctf_string_strict where a bad name has to be detected.
const char* ctf_string(ctf_dict* fp, uint32_t name) {
  const char* s = ctf_string_raw(fp, name);
  return s != nullptr ? s : "(?)";
}

const char* ctf_string_strict(ctf_dict* fp, uint32_t name) {
  const char* s = ctf_string_raw(fp, name);
  if (s != nullptr) return s;
  // ECTF_STRTAB is kept for an external name when there is neither a map nor an external table to
  // look in. In the other cases a source was there but did not hold the name.
  if (!ctf_name_is_external(name) || fp->ctf_ext_string_map != nullptr ||
      fp->ctf_strtab_external.cts_strs != nullptr)
    ctf_set_errno(fp, ECTF_BADNAME);
  else
    ctf_set_errno(fp, ECTF_STRTAB);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Interning.

int ctf_strings_init(ctf_dict* fp) {
  fp->ctf_string_atoms =
      ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, free_atom);
  if (fp->ctf_provisional_strings == nullptr)
    fp->ctf_provisional_strings =
        ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
  fp->ctf_movable_refs = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
  // Clearing the pointers after freeing keeps a later ctf_strings_free from releasing the same
  // tables again.
  auto fail = [fp]() {
    ctf_dynhash_free(fp->ctf_string_atoms);
    ctf_dynhash_free(fp->ctf_provisional_strings);
    ctf_dynhash_free(fp->ctf_movable_refs);
    fp->ctf_string_atoms = nullptr;
    fp->ctf_provisional_strings = nullptr;
    fp->ctf_movable_refs = nullptr;
    return -ENOMEM;
  };
  if (fp->ctf_string_atoms == nullptr || fp->ctf_provisional_strings == nullptr ||
      fp->ctf_movable_refs == nullptr)
    return fail();
  fp->ctf_next_provisional = 0;
  // This must be the first string added: it takes provisional offset 0, matching the NUL that
  // ctf_str_write_strtab puts at the start of a new table.
  if (str_add(fp, "", kProvisional, nullptr) == nullptr) return fail();

  // Most dictionaries are only read (link inputs above all): their
  // strings are interned when something first asks for the atoms.
  const uint64_t len = fp->ctf_strtab_internal.cts_len;
  // The snapshot count is stored plus one so that 0 can mean nothing is pending; ctf_str_atoms
  // subtracts the one again.
  fp->ctf_strings_pending = len != 0 ? fp->ctf_snapshot_count + 1 : 0;
  // Starting beyond the table keeps provisional offsets distinct from real ones: 100 bytes of
  // strings give 101. With no table, 1 follows the empty string.
  fp->ctf_next_provisional = static_cast<uint32_t>(len != 0 ? len + 1 : 1);
  return 0;
}

// Returns the atom table, filling it from the internal strings on the first call. Code that
// searches or walks the atoms should come through here, since reading ctf_string_atoms directly
// can miss strings still pending.
ctf_dynhash* ctf_str_atoms(ctf_dict* fp) {
  if (fp->ctf_strings_pending == 0 || fp->ctf_string_atoms == nullptr) return fp->ctf_string_atoms;
  // The internal strings are interned as they would have been at opening:
  // before anything else, with the snapshot count of that time.
  const uint64_t snapshots = fp->ctf_snapshot_count;
  fp->ctf_snapshot_count = fp->ctf_strings_pending - 1;
  // Must be cleared before the loop, because str_add calls this function again and would otherwise
  // recurse without end.
  fp->ctf_strings_pending = 0;
  const char* strs = fp->ctf_strtab_internal.cts_strs;
  const uint64_t len = fp->ctf_strtab_internal.cts_len;
  for (uint64_t off = 0; off < len;) {
    const char* s = strs + off;
    const uint64_t l = strnlen(s, len - off);
    // The empty string already has its atom from ctf_strings_init, with offset 0.
    if (l != 0) {
      ctf_string_atom* atom = str_add(fp, s, 0, nullptr);
      if (atom == nullptr) break;
      // str_add leaves the offset at 0 here, so the real one is set now. A table holding a NUL,
      // "int" and "char" gives 1 and 5. If a string occurs twice, the later offset stays.
      atom->csa_offset = static_cast<uint32_t>(off);
    }
    off += l + 1;
  }
  fp->ctf_snapshot_count = snapshots;
  return fp->ctf_string_atoms;
}

// Returns 0 on failure, which is also the offset of the empty string; the errno tells the two
// apart.
uint32_t ctf_str_intern(ctf_dict* fp, const char* str) {
  ctf_string_atom* a = str_add(fp, str, kProvisional, nullptr);
  return a != nullptr ? a->csa_offset : 0;
}

// While the offset is provisional, *ref is not written here but only by ctf_str_write_strtab. The
// storage must therefore stay valid until then, or the reference be removed with ctf_str_drop_ref.
uint32_t ctf_str_intern_ref(ctf_dict* fp, const char* str, uint32_t* ref) {
  ctf_string_atom* a = str_add(fp, str, kAddRef | kProvisional, ref);
  return a != nullptr ? a->csa_offset : 0;
}

// For references in storage that may be relocated. Each move has to be reported through
// ctf_str_move_refs, or the final offset is written to the old address.
uint32_t ctf_str_intern_movable(ctf_dict* fp, const char* str, uint32_t* ref) {
  ctf_string_atom* a = str_add(fp, str, kAddRef | kProvisional | kMovable, ref);
  return a != nullptr ? a->csa_offset : 0;
}

// Returns 1 on success and 0 on failure, unlike ctf_strings_init, where 0 is success.
int ctf_str_intern_external(ctf_dict* fp, const char* str, uint32_t offset) {
  ctf_string_atom* a = str_add(fp, str, 0, nullptr);
  if (a == nullptr) return 0;
  // The added bit sends ctf_string_in down its external branch and keeps the value nonzero even
  // for offset 0.
  a->csa_external_offset = offset | CTF_NAME_EXTERNAL;
  if (fp->ctf_ext_string_map == nullptr) {
    fp->ctf_ext_string_map = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
    if (fp->ctf_ext_string_map == nullptr) {
      ctf_set_errno(fp, ENOMEM);
      return 0;
    }
  }
  if (ctf_dynhash_put(fp->ctf_ext_string_map, ctf_word_key(a->csa_external_offset),
                      const_cast<char*>(a->csa_str)) < 0) {
    ctf_set_errno(fp, ENOMEM);
    return 0;
  }
  return 1;
}

// Tries each byte address of the old range as a key, since a reference may sit at any position.
// The old memory is never read, only its addresses are compared.
int ctf_str_move_refs(ctf_dict* fp, void* src, uint64_t len, void* dest) {
  if (src == dest) return 0;
  unsigned char* old_base = static_cast<unsigned char*>(src);
  const intptr_t delta = static_cast<unsigned char*>(dest) - old_base;
  for (uint64_t i = 0; i < len; ++i) {
    void* addr = old_base + i;
    ctf_string_ref* r = static_cast<ctf_string_ref*>(ctf_dynhash_get(fp->ctf_movable_refs, addr));
    if (r == nullptr) continue;
    // For example, moving a block from 0x1000 to 0x1400 turns a reference at 0x1010 into one at
    // 0x1410. The index is then rekeyed to match, because free_refs deletes by caf_ref.
    r->caf_ref = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(r->caf_ref) + delta);
    ctf_dynhash_delete(fp->ctf_movable_refs, addr);
    int out_of_memory = ctf_dynhash_put(fp->ctf_movable_refs, r->caf_ref, r);
    if (out_of_memory != 0) {
      fprintf(stderr, "%s:%d: out_of_memory == 0\n", __FILE__, __LINE__);
      abort();
    }
  }
  return 0;
}

// str must be the text the reference was interned under, as only that atom's chains are searched.
// An unknown string or reference is ignored.
void ctf_str_drop_ref(ctf_dict* fp, const char* str, uint32_t* ref) {
  ctf_string_atom* atom = static_cast<ctf_string_atom*>(ctf_dynhash_get(ctf_str_atoms(fp), str));
  if (atom == nullptr) return;
  for (ctf_chain* list : {&atom->csa_refs, &atom->csa_movable_refs}) {
    void* e = list->first;
    while (e != nullptr) {
      ctf_string_ref* r = static_cast<ctf_string_ref*>(e);
      // The successor is read first because r may be freed below.
      e = ctf_chain_next_of(e);
      if (r->caf_ref != ref) continue;
      ctf_chain_unlink(list, r);
      if (r->caf_movable_table != nullptr) ctf_dynhash_delete(r->caf_movable_table, r->caf_ref);
      free(r);
    }
  }
}

// Discards atoms created after the snapshot: undoing to 3 keeps those with id 3 and removes those
// with id 4. Atoms with an external offset stay, because ctf_ext_string_map points at their text.
void ctf_str_undo_to(ctf_dict* fp, uint64_t snapshot) {
  struct arg_t {
    ctf_dict* fp;
    uint64_t snapshot;
  } arg = {fp, snapshot};
  ctf_dynhash_each_delete(
      ctf_str_atoms(fp),
      [](void*, void* value, void* a) -> int {
        const ctf_string_atom* atom = static_cast<const ctf_string_atom*>(value);
        arg_t* x = static_cast<arg_t*>(a);
        if (atom->csa_snapshot_id <= x->snapshot || atom->csa_external_offset != 0) return 0;
        // The provisional table names the atom's text: forget it first.
        if (ctf_dynhash_get(x->fp->ctf_provisional_strings, ctf_word_key(atom->csa_offset)) ==
            atom->csa_str)
          ctf_dynhash_delete(x->fp->ctf_provisional_strings, ctf_word_key(atom->csa_offset));
        return 1;
      },
      &arg);
}

namespace {
// The array holds pointers, hence the double indirection. Sorting by text makes the written order
// independent of hash order, and no two atoms share a text.
int compare_atoms(const void* a, const void* b, void*) {
  const ctf_string_atom* x = *static_cast<ctf_string_atom* const*>(a);
  const ctf_string_atom* y = *static_cast<ctf_string_atom* const*>(b);
  return strcmp(x->csa_str, y->csa_str);
}
// Selects the strings that need new space. The counting and collecting passes must both use this
// test so that the array and table sizes agree with what is stored.
bool atom_counts(const ctf_string_atom* a) {
  return a->csa_str[0] != '\0' && a->csa_external_offset == 0 &&
         (!ctf_chain_is_empty(&a->csa_refs) || !ctf_chain_is_empty(&a->csa_movable_refs));
}
void patch_refs(ctf_chain* list, uint32_t value) {
  for (void* e = list->first; e != nullptr; e = ctf_chain_next_of(e))
    *static_cast<ctf_string_ref*>(e)->caf_ref = value;
}
}  // namespace

// Counts, sorts and lays out the new strings, patches the recorded references, then makes the
// result the internal table. Running out of memory returns null before any reference is patched.
// The returned view belongs to the dictionary, and its bytes are freed by the next write or by
// ctf_strings_free.
const ctf_strtab_view* ctf_str_write_strtab(ctf_dict* fp) {
  ctf_str_atoms(fp);
  const uint64_t static_len = fp->ctf_strtab_internal.cts_len;
  uint64_t len = static_len != 0 ? static_len : 1;
  uint64_t count = 0;

  ctf_iter* it = nullptr;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(fp->ctf_provisional_strings, &it, nullptr, &value)) == 0) {
    ctf_string_atom* atom =
        static_cast<ctf_string_atom*>(ctf_dynhash_get(ctf_str_atoms(fp), value));
    if (atom == nullptr) {
      // The iterator is released by hand because the walk is left before its end.
      ctf_iter_free(it);
      ctf_internal_failure(fp, __FILE__, __LINE__, "atom");
      return nullptr;
    }
    if (atom_counts(atom)) {
      len += strlen(atom->csa_str) + 1;
      ++count;
    }
  }
  if (err != ECTF_NEXT_END) {
    ctf_debug_print("ctf_str_write_strtab: error counting strtab entries: %s\n", ctf_error_text(err));
    return nullptr;
  }
  ctf_debug_print("%lu bytes of strings in strtab: %lu pre-existing.\n",
                  static_cast<unsigned long>(len), static_cast<unsigned long>(static_len));

  // Asks for at least one element, since malloc(0) may return null and would look like a lack of
  // memory.
  ctf_string_atom** sorted =
      static_cast<ctf_string_atom**>(malloc((count != 0 ? count : 1) * sizeof(ctf_string_atom*)));
  if (sorted == nullptr) {
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  uint64_t k = 0;
  while ((err = ctf_dynhash_step(fp->ctf_provisional_strings, &it, nullptr, &value)) == 0) {
    ctf_string_atom* atom =
        static_cast<ctf_string_atom*>(ctf_dynhash_get(ctf_str_atoms(fp), value));
    if (atom == nullptr) {
      ctf_iter_free(it);
      free(sorted);
      ctf_internal_failure(fp, __FILE__, __LINE__, "atom");
      return nullptr;
    }
    if (atom_counts(atom) && k < count) sorted[k++] = atom;
  }
  ctf_sort_with_arg(sorted, k, sizeof(ctf_string_atom*), compare_atoms, nullptr);

  char* table = static_cast<char*>(malloc(len));
  if (table == nullptr) {
    free(sorted);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  uint64_t pos;
  // The old table is copied unchanged to the front, so offsets into it stay valid. After 10 old
  // bytes, "char" lands at 10 and "int" at 15, for a total of 19.
  if (static_len != 0) {
    memcpy(table, fp->ctf_strtab_internal.cts_strs, static_len);
    pos = static_len;
  } else {
    table[0] = '\0';
    pos = 1;
  }
  for (uint64_t i = 0; i < k; ++i) {
    size_t l = strlen(sorted[i]->csa_str) + 1;
    memcpy(table + pos, sorted[i]->csa_str, l);
    sorted[i]->csa_offset = static_cast<uint32_t>(pos);
    pos += l;
  }
  free(sorted);

  bool any_external = false;
  ctf_iter* ait = nullptr;
  while ((err = ctf_dynhash_step(ctf_str_atoms(fp), &ait, nullptr, &value)) == 0) {
    ctf_string_atom* atom = static_cast<ctf_string_atom*>(value);
    if (ctf_chain_is_empty(&atom->csa_refs) && ctf_chain_is_empty(&atom->csa_movable_refs)) continue;
    uint32_t v = atom->csa_offset;
    if (atom->csa_external_offset != 0) {
      v = atom->csa_external_offset;
      any_external = true;
    }
    patch_refs(&atom->csa_refs, v);
    patch_refs(&atom->csa_movable_refs, v);
  }
  if (err != ECTF_NEXT_END) {
    ctf_debug_print("ctf_str_write_strtab: error iterating over atoms while updating refs: %s\n",
                    ctf_error_text(err));
    free(table);
    return nullptr;
  }
  // Once patched, the references are finished with. They are freed without touching the fields
  // they point at, which keep their final offsets.
  while ((err = ctf_dynhash_step(ctf_str_atoms(fp), &ait, nullptr, &value)) == 0) {
    ctf_string_atom* atom = static_cast<ctf_string_atom*>(value);
    free_refs(&atom->csa_refs);
    free_refs(&atom->csa_movable_refs);
  }
  // No referenced string is external, so the map is dropped and ctf_string_in falls back to
  // ctf_strtab_external for external names.
  if (!any_external) {
    ctf_dynhash_free(fp->ctf_ext_string_map);
    fp->ctf_ext_string_map = nullptr;
  }
  // Freed only now because ctf_strtab_internal may be this same buffer from an earlier write, and
  // it was the source of the copy above.
  free(const_cast<char*>(fp->ctf_written_strtab.cts_strs));
  fp->ctf_written_strtab = {table, len};
  fp->ctf_strtab_internal = fp->ctf_written_strtab;
  // Emptying this table makes str_add treat existing atoms as settled and fill in new references
  // at once.
  ctf_dynhash_clear(fp->ctf_provisional_strings);
  fp->ctf_next_provisional = static_cast<uint32_t>(len + 1);
  return &fp->ctf_written_strtab;
}

void ctf_strings_free(ctf_dict* fp) {
  ctf_dynhash_free(fp->ctf_provisional_strings);
  fp->ctf_provisional_strings = nullptr;
  // Must precede the release of ctf_movable_refs: freeing an atom frees its movable references,
  // and those delete their entries from that index.
  ctf_dynhash_free(fp->ctf_string_atoms);
  fp->ctf_string_atoms = nullptr;
  ctf_dynhash_free(fp->ctf_movable_refs);
  fp->ctf_movable_refs = nullptr;
  free(const_cast<char*>(fp->ctf_written_strtab.cts_strs));
  fp->ctf_written_strtab = {nullptr, 0};
}
