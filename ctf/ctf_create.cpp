// Writable dictionaries: the dynamic part, every type adder with its
// checks, members and enumerators, and snapshots with undo.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

namespace {

// The empty version-4 header a writable dictionary starts from (host
// order, no body).
alignas(4) const unsigned char kEmptyHeader[CTF_HEADER_V4_SIZE] = {
    static_cast<unsigned char>(CTF_MAGIC & 0xff), static_cast<unsigned char>(CTF_MAGIC >> 8),
    CTF_VERSION, 0};

bool host_is_little() {
  const uint16_t one = 1;
  unsigned char b;
  memcpy(&b, &one, 1);
  return b == 1;
}

// Makes room in the pointer index for the type about to be added, whose index is ctf_typemax + 1,
// so the table must hold at least ctf_typemax + 2 entries. It starts at 1024 entries and then
// grows by a quarter: with 1024 entries and a ctf_typemax of 1023, 1024 < 1025 holds and the table
// goes to 1280.
int grow_ptr_index(ctf_dict* fp) {
  uint64_t len = fp->ctf_ptr_index_len;
  uint64_t want = len;
  if (fp->ctf_ptr_index == nullptr || len < 1024)
    want = 1024;
  else if (len < fp->ctf_typemax + 2)
    want = len + len / 4;
  if (want == len && fp->ctf_ptr_index != nullptr) return 0;
  uint32_t* p = static_cast<uint32_t*>(realloc(fp->ctf_ptr_index, want * sizeof(uint32_t)));
  if (p == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  // realloc leaves the new tail undefined. Zero can stand for an empty entry because add_record
  // numbers types from ctf_typemax + 1 and so does not hand out index 0.
  memset(p + len, 0, (want - len) * sizeof(uint32_t));
  fp->ctf_ptr_index = p;
  fp->ctf_ptr_index_len = want;
  return 0;
}

// Tells whether the type lies in the part of its owning dictionary that must not change. An id
// without an owner answers false, so a caller that gets false must still look the type up and
// report a bad id itself.
bool is_static(ctf_dict* fp, uint64_t id) {
  ctf_dict* ofp = ctf_type_owner(fp, id);
  if (ofp == nullptr) return false;
  return ctf_index_of(ofp, id) <= ofp->ctf_static_types;
}

// The kind sits in the bits from 26 up and the root-visible flag in bit 25. An info word of
// 0x1a000000 gives kind 6 and root 1.
uint32_t info_kind(uint32_t info) { return info >> 26; }
uint32_t info_root(uint32_t info) { return (info >> 25) & 1; }

// A forward keeps the kind it stands for in ctt_sizetype, and its name lives in the table of that
// kind, so a forward to a struct is looked up among the structs.
ctf_dynhash* names_for(ctf_dict* fp, const ctf_dyntype* dtd) {
  uint32_t kind = info_kind(dtd->dtd_data.ctt_info);
  if (kind == CTF_K_FORWARD) kind = dtd->dtd_data.ctt_sizetype;
  return ctf_names_of_kind(fp, kind);
}

// Resolves a reference argument: 0 is always accepted.
bool ref_ok(ctf_dict* fp, ctf_id_t ref) {
  if (ref == 0) return true;
  ctf_dict* tmp = fp;
  if (ctf_type_record_of(&tmp, static_cast<uint64_t>(ref)) == nullptr) {
    // The lookup may have moved tmp to the parent dictionary and left the error there. The caller
    // reads errors from fp, so the code is copied back.
    if (tmp != fp) fp->ctf_error = tmp->ctf_error;
    return false;
  }
  return true;
}

// Frees a record that is not yet in the id table or the chain and that no string reference points
// into. Records already entered go through dyntype_delete instead.
void dyntype_free(ctf_dyntype* dtd) {
  free(dtd->dtd_vlen);
  free(dtd);
}

// The common first step of every adder.
ctf_id_t add_record(ctf_dict* fp, uint32_t root, const char* name, uint32_t kind, uint64_t vbytes,
                    ctf_dyntype** out) {
  if (root > 1) return ctf_set_errno(fp, EINVAL);
  // Combines the bit that marks child ids with the highest index in use, so parents and children
  // are measured against the same limit before a new id is formed.
  const uint64_t top = (static_cast<uint64_t>(fp->ctf_parent_limit) + 1) | fp->ctf_typemax;
  if (top >= CTF_MAX_TYPE || top == 0x7ffffffe) return ctf_set_errno(fp, ECTF_FULL);
  // A visible name held by a static type cannot be taken over. A name held by a dynamic type
  // passes here; what that means is left to the adder that called.
  if (root == 1 && name != nullptr && name[0] != '\0') {
    uint32_t existing = ctf_name_table_find(fp, kind, name);
    if (existing != 0 && is_static(fp, existing)) return ctf_set_errno(fp, ECTF_RDONLY);
  }
  // Growing the index comes before the allocations, so a failure here has nothing to release, and
  // a table that has grown is still valid if a later step fails.
  if (grow_ptr_index(fp) < 0) return CTF_ERR;
  ctf_dyntype* dtd = static_cast<ctf_dyntype*>(calloc(1, sizeof(ctf_dyntype)));
  if (dtd == nullptr) return ctf_set_errno(fp, EAGAIN);
  if (vbytes != 0) {
    dtd->dtd_vlen = static_cast<unsigned char*>(calloc(1, vbytes));
    if (dtd->dtd_vlen == nullptr) {
      free(dtd);
      return ctf_set_errno(fp, EAGAIN);
    }
    dtd->dtd_vlen_alloc = vbytes;
  }
  const uint64_t idx = fp->ctf_typemax + 1;
  uint64_t id = idx;
  // A child's ids carry the bit just above the parent's limit. With a limit of 0x7fffffff, index 5
  // becomes 0x80000005, while a dictionary that is no child uses plain 5.
  if (fp->ctf_flags & LWEND_CHILD) id |= static_cast<uint64_t>(fp->ctf_parent_limit) + 1;
  dtd->dtd_type = id;
  dtd->dtd_data.ctt_info = ctf_v2_type_info(kind, root, 0);
  if (name != nullptr && name[0] != '\0') {
    // The string table is given the address of ctt_nameoff along with the name. From here on the
    // record may not be freed or moved without first dropping that reference, as the failure path
    // below does.
    dtd->dtd_data.ctt_nameoff = ctf_str_intern_ref(fp, name, &dtd->dtd_data.ctt_nameoff);
    if (dtd->dtd_data.ctt_nameoff == 0) {
      dyntype_free(dtd);
      return ctf_set_errno(fp, EAGAIN);
    }
  }
  if (ctf_dynhash_put(fp->ctf_dyntypes_by_id, ctf_word_key(id), dtd) < 0) {
    if (dtd->dtd_data.ctt_nameoff != 0) ctf_str_drop_ref(fp, name, &dtd->dtd_data.ctt_nameoff);
    dyntype_free(dtd);
    return ctf_set_errno(fp, ENOMEM);
  }
  // The counter moves only once the record is in the id table, so a call that failed earlier
  // leaves the index free for the next type.
  fp->ctf_typemax = idx;
  ctf_chain_push_back(&fp->ctf_dyntypes, dtd);
  *out = dtd;
  return static_cast<ctf_id_t>(id);
}

// The interned copy of NAME, which lives as long as the dictionary: name
// tables keep it as their key.
const char* atom_text(ctf_dict* fp, const char* name) {
  const void* key = nullptr;
  if (!ctf_dynhash_get_kv(ctf_str_atoms(fp), name, &key, nullptr)) return nullptr;
  return static_cast<const char*>(key);
}

// NAME must have been interned before this call, since the key is the atom's own text and not the
// caller's buffer, which may go away. A missing atom, a missing table and a failed insertion all
// end as ENOMEM.
int put_name(ctf_dict* fp, ctf_dynhash* names, const char* name, uint64_t id) {
  const char* key = atom_text(fp, name);
  if (key == nullptr || names == nullptr || ctf_dynhash_put(names, const_cast<char*>(key), ctf_word_key(id)) < 0)
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  return 0;
}

// Enters the name of a root-visible type into the table of KIND (the
// forwarded kind for forwards).  On failure the type is removed again.
ctf_id_t enter_name(ctf_dict* fp, ctf_dyntype* dtd, uint32_t kind) {
  if (!info_root(dtd->dtd_data.ctt_info) || dtd->dtd_data.ctt_nameoff == 0)
    return static_cast<ctf_id_t>(dtd->dtd_type);
  const char* name = ctf_string_raw(fp, dtd->dtd_data.ctt_nameoff);
  if (name == nullptr || put_name(fp, ctf_names_of_kind(fp, kind), name, dtd->dtd_type) < 0) {
    // A snapshot point one below the new type's index makes ctf_undo_to remove just this type, the
    // newest one. Passing the current snapshot count leaves that counter as it was.
    ctf_snap_point sp = {ctf_index_of(fp, dtd->dtd_type) - 1, fp->ctf_snapshot_count};
    // The cause is saved first because the undo may store an error of its own in fp.
    int err = fp->ctf_error;
    ctf_undo_to(fp, sp);
    return ctf_set_errno(fp, err != 0 ? err : ENOMEM);
  }
  return static_cast<ctf_id_t>(dtd->dtd_type);
}

// Rounds a width in bits up to whole bytes and then to a power of two: 17 bits take 3 bytes and
// give 4, 80 bits take 10 bytes and give 16. Zero bits give size 0.
uint64_t size_of_bits(uint32_t bits) {
  if (bits == 0) return 0;
  uint64_t bytes = (bits + 7) / 8;
  uint64_t p = 1;
  while (p < bytes) p <<= 1;
  return p;
}

// Takes a live record out of each place that refers to it. The order matters: member name
// references point into dtd_vlen and the type's own name reference into the record, so both are
// dropped before the memory they point to is freed.
void dyntype_delete(ctf_dict* fp, ctf_dyntype* dtd) {
  ctf_dynhash_delete(fp->ctf_dyntypes_by_id, ctf_word_key(dtd->dtd_type));
  const uint32_t kind = info_kind(dtd->dtd_data.ctt_info);
  const uint32_t vlen = LWEND_INFO_VLEN(dtd->dtd_data.ctt_info);
  if (kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM) {
    // An enumerator takes 8 bytes and a member 16, and both begin with the name offset, so one
    // loop can serve the two layouts.
    const uint64_t stride = kind == CTF_K_ENUM ? 8 : 16;
    for (uint32_t i = 0; i < vlen && (i + 1) * stride <= dtd->dtd_vlen_alloc; ++i) {
      uint32_t* np = reinterpret_cast<uint32_t*>(dtd->dtd_vlen + i * stride);
      // A zero offset marks an unnamed entry, which has no reference to drop.
      if (*np != 0) {
        const char* s = ctf_string_raw(fp, *np);
        if (s != nullptr) ctf_str_drop_ref(fp, s, np);
      }
    }
  }
  free(dtd->dtd_vlen);
  dtd->dtd_vlen = nullptr;
  dtd->dtd_vlen_alloc = 0;
  if (dtd->dtd_data.ctt_nameoff != 0) {
    const char* s = ctf_string_raw(fp, dtd->dtd_data.ctt_nameoff);
    if (s != nullptr) {
      if (info_root(dtd->dtd_data.ctt_info)) {
        ctf_dynhash* names = names_for(fp, dtd);
        // A later type may have taken over the same name, so the entry is removed only while it
        // still points at this type. This happens before the string reference is dropped because
        // the table uses the interned text as its key.
        if (names != nullptr && ctf_names_get_type(names, s) == dtd->dtd_type)
          ctf_dynhash_delete(names, s);
      }
      ctf_str_drop_ref(fp, s, &dtd->dtd_data.ctt_nameoff);
    }
  }
  ctf_chain_unlink(&fp->ctf_dyntypes, dtd);
  free(dtd);
}

// Doubles the variable data of DTD, moving recorded name references.
int grow_vlen(ctf_dict* fp, ctf_dyntype* dtd) {
  uint64_t n = dtd->dtd_vlen_alloc * 2;
  // A fresh block is used and not realloc, because the old address must still be valid when the
  // string table is told which references move. The doubling relies on dtd_vlen_alloc not being
  // zero, which holds for the structs, unions and enums that add_sue sets up.
  unsigned char* p = static_cast<unsigned char*>(malloc(n));
  if (p == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  memcpy(p, dtd->dtd_vlen, dtd->dtd_vlen_alloc);
  memset(p + dtd->dtd_vlen_alloc, 0, n - dtd->dtd_vlen_alloc);
  // Name references recorded inside the old block are redirected to the same offsets in the new
  // one. Freeing the old block first would leave the string table with addresses into released
  // memory.
  ctf_str_move_refs(fp, dtd->dtd_vlen, dtd->dtd_vlen_alloc, p);
  free(dtd->dtd_vlen);
  dtd->dtd_vlen = p;
  dtd->dtd_vlen_alloc = n;
  return 0;
}

uint64_t big_size(const ctf_dyntype* dtd) {
  return (static_cast<uint64_t>(dtd->dtd_data.ctt_bigsize_hi) << 32) | dtd->dtd_data.ctt_bigsize_lo;
}
// The sentinel in ctt_sizetype says that the real size is in the two bigsize words. Structs and
// unions use this form here whatever their size, so big_size can read it back without a test:
// 0x100000010 is kept as high word 1 and low word 0x10.
void set_big_size(ctf_dyntype* dtd, uint64_t size) {
  dtd->dtd_data.ctt_sizetype = CTF_LSIZE_SENT;
  dtd->dtd_data.ctt_bigsize_hi = static_cast<uint32_t>(size >> 32);
  dtd->dtd_data.ctt_bigsize_lo = static_cast<uint32_t>(size);
}

// Shared by the struct, union and enum adders. If the name belongs to a dynamic forward, that
// record is turned into the full type and keeps its id, so references made to the forward now
// reach the definition. Otherwise a new record is added.
ctf_id_t add_sue(ctf_dict* fp, uint32_t root, const char* name, uint32_t kind, uint64_t size) {
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = 0;
  if (name != nullptr && name[0] != '\0') {
    uint32_t found = ctf_name_table_find(fp, kind, name);
    if (found != 0) {
      if (is_static(fp, found)) return ctf_set_errno(fp, ECTF_RDONLY);
      if (ctf_kind_of(fp, found) == CTF_K_FORWARD) {
        type = found;
        dtd = ctf_dyntype_get(fp, found);
      }
    }
  }
  // Both sizes give 16 slots: 128 / 8 enumerators or 256 / 16 members. Adding the 16th entry
  // already triggers grow_vlen, since the adders compare with >=.
  const uint64_t initial = kind == CTF_K_ENUM ? 128 : 256;
  if (dtd == nullptr) {
    type = add_record(fp, root, name, kind, initial, &dtd);
    if (type == CTF_ERR) return CTF_ERR;
  } else if (dtd->dtd_vlen == nullptr) {
    dtd->dtd_vlen = static_cast<unsigned char*>(calloc(1, initial));
    if (dtd->dtd_vlen == nullptr) return ctf_set_errno(fp, ENOMEM);
    dtd->dtd_vlen_alloc = initial;
  }
  // Rewriting the info word is what turns a forward into the requested kind. It also takes over
  // the caller's root flag and starts with no members.
  dtd->dtd_data.ctt_info = ctf_v2_type_info(kind, root, 0);
  if (kind == CTF_K_ENUM) {
    // An enum's size is the int size of the data model, not something the caller chooses.
    dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(fp->ctf_model->ctd_int);
  } else {
    set_big_size(dtd, size);
  }
  // Names are entered only for visible types. For a promoted forward this writes the same id under
  // the same name again.
  if (root == 1 && dtd->dtd_data.ctt_nameoff != 0) {
    const char* s = ctf_string_raw(fp, dtd->dtd_data.ctt_nameoff);
    if (s != nullptr && put_name(fp, ctf_names_of_kind(fp, kind), s, dtd->dtd_type) < 0) return CTF_ERR;
  }
  return type;
}

}  // namespace

// Looks the id up in the dictionary that owns it, which can be the parent of fp. The record stays
// the property of that dictionary and is gone once dyntype_delete has run on it.
ctf_dyntype* ctf_dyntype_get(ctf_dict* fp, uint64_t id) {
  ctf_dict* ofp = ctf_type_owner(fp, id);
  if (ofp == nullptr) return nullptr;
  return static_cast<ctf_dyntype*>(ctf_dynhash_get(ofp->ctf_dyntypes_by_id, ctf_word_key(id)));
}

// Unlike ctf_dyntype_get, first checks that the index lies within the range the owner has handed
// out, which suits ids that come straight from a caller.
ctf_dyntype* ctf_dyntype_find(ctf_dict* fp, uint64_t id) {
  ctf_dict* ofp = ctf_type_owner(fp, id);
  if (ofp == nullptr || ctf_index_of(ofp, id) > ofp->ctf_typemax) return nullptr;
  return ctf_dyntype_get(fp, id);
}

// Opens the empty header through the ordinary reader, so a writable dictionary gets the same setup
// as one read from a buffer, and then adds the name tables and the pointer index. Once the
// dictionary exists, each failure closes it and reports through errp, since there is no dictionary
// left to hold the error.
ctf_dict* ctf_dict_new_writable(int* errp) {
  ctf_debug_init();
  ctf_section sect = {".ctf", kEmptyHeader, sizeof kEmptyHeader, 1};
  static_assert(CTF_MAGIC == 0xdff2);
  // kEmptyHeader holds the magic little-endian; a big-endian host needs it
  // the other way round.
  alignas(4) static unsigned char be_header[CTF_HEADER_V4_SIZE];
  if (!host_is_little()) {
    memcpy(be_header, kEmptyHeader, sizeof be_header);
    be_header[0] = static_cast<unsigned char>(CTF_MAGIC >> 8);
    be_header[1] = static_cast<unsigned char>(CTF_MAGIC & 0xff);
    sect.cts_data = be_header;
  }
  int err = 0;
  ctf_dict* fp = ctf_bufopen(&sect, nullptr, nullptr, &err);
  if (fp == nullptr) return ctf_set_open_errno(errp, err);
  fp->ctf_committed_max = 0;
  fp->ctf_snapshot_committed = 0;
  if (ctf_names_ready(fp) < 0) {
    ctf_dict_close(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  ctf_set_lookup_prefixes(fp);
  if (grow_ptr_index(fp) < 0) {
    ctf_dict_close(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  return fp;
}

// Integers and floats must have a name. They differ only in kind, so the two public adders below
// just pick it. The storage size is derived from the bit width, while the exact width stays in the
// encoding word.
ctf_id_t ctf_add_by_encoding(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc,
                             uint32_t kind) {
  if (enc == nullptr) return ctf_set_errno(fp, EINVAL);
  if (name == nullptr || name[0] == '\0') return ctf_set_errno(fp, ECTF_NONAME);
  if (kind != CTF_K_INTEGER && kind != CTF_K_FLOAT) {
    ctf_internal_failure(fp, __FILE__, __LINE__, "kind == CTF_K_INTEGER || kind == CTF_K_FLOAT");
    return ctf_set_errno(fp, ECTF_INTERNAL);
  }
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, name, kind, 4, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(size_of_bits(enc->cte_bits));
  // The format goes in the top 8 bits, the offset in the next 8 and the width in the low 16.
  // Format 1, offset 0 and 32 bits give 0x01000020.
  ctf_put32(dtd->dtd_vlen, (enc->cte_format << 24) | (enc->cte_offset << 16) | enc->cte_bits);
  return enter_name(fp, dtd, kind);
}

ctf_id_t ctf_add_int_type(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc) {
  return ctf_add_by_encoding(fp, root, name, enc, CTF_K_INTEGER);
}
ctf_id_t ctf_add_float_type(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc) {
  return ctf_add_by_encoding(fp, root, name, enc, CTF_K_FLOAT);
}

// Adds a pointer or a qualifier, which are unnamed and carry nothing but the referenced type. That
// id is stored in ctt_sizetype, where CTF_LSIZE_SENT has a meaning of its own, so ids from that
// value up are refused.
ctf_id_t ctf_add_ref_kind(ctf_dict* fp, uint32_t root, ctf_id_t ref, uint32_t kind) {
  if (ref < 0 || ref >= static_cast<ctf_id_t>(CTF_LSIZE_SENT)) return ctf_set_errno(fp, EINVAL);
  if (!ref_ok(fp, ref)) return CTF_ERR;
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, nullptr, kind, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(ref);
  // Remembers the pointer to a type so that it can be found from the type itself. Only types of
  // this same dictionary are recorded, because the table is indexed by the dictionary's own
  // numbers and a parent's type 5 would collide with the child's. A second pointer to the same
  // type replaces the first.
  if (kind == CTF_K_POINTER && ref != 0) {
    const bool child = (fp->ctf_flags & LWEND_CHILD) != 0;
    const bool own = child ? ctf_type_ischild(fp, static_cast<uint64_t>(ref)) != 0
                           : ctf_type_isparent(fp, static_cast<uint64_t>(ref)) != 0;
    const uint32_t ridx = ctf_index_of(fp, static_cast<uint64_t>(ref));
    if (own && ridx < fp->ctf_typemax && ridx < fp->ctf_ptr_index_len)
      fp->ctf_ptr_index[ridx] = ctf_index_of(fp, static_cast<uint64_t>(type));
  }
  return type;
}

ctf_id_t ctf_add_pointer_to(ctf_dict* fp, uint32_t root, ctf_id_t ref) {
  return ctf_add_ref_kind(fp, root, ref, CTF_K_POINTER);
}
ctf_id_t ctf_add_volatile_of(ctf_dict* fp, uint32_t root, ctf_id_t ref) {
  return ctf_add_ref_kind(fp, root, ref, CTF_K_VOLATILE);
}
ctf_id_t ctf_add_const_of(ctf_dict* fp, uint32_t root, ctf_id_t ref) {
  return ctf_add_ref_kind(fp, root, ref, CTF_K_CONST);
}
ctf_id_t ctf_add_restrict_of(ctf_dict* fp, uint32_t root, ctf_id_t ref) {
  return ctf_add_ref_kind(fp, root, ref, CTF_K_RESTRICT);
}

// The checks run before add_record so that a refused typedef uses up no id. Reference 0 is
// accepted.
ctf_id_t ctf_add_typedef_type(ctf_dict* fp, uint32_t root, const char* name, ctf_id_t ref) {
  if (ref < 0 || ref >= static_cast<ctf_id_t>(CTF_LSIZE_SENT)) return ctf_set_errno(fp, EINVAL);
  if (name == nullptr || name[0] == '\0') return ctf_set_errno(fp, ECTF_NONAME);
  if (!ref_ok(fp, ref)) return CTF_ERR;
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, name, CTF_K_TYPEDEF, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(ref);
  return enter_name(fp, dtd, CTF_K_TYPEDEF);
}

ctf_id_t ctf_add_bitslice(ctf_dict* fp, uint32_t root, ctf_id_t ref, const ctf_encoding* enc) {
  if (enc == nullptr) return ctf_set_errno(fp, EINVAL);
  // Offset and width must each fit in 8 bits, although they are stored below as 16-bit values.
  if (enc->cte_bits > 255 || enc->cte_offset > 255) return ctf_set_errno(fp, ECTF_SLICEOVERFLOW);
  if (ref < 0 || ref > static_cast<ctf_id_t>(CTF_MAX_TYPE)) return ctf_set_errno(fp, EINVAL);
  if (!ref_ok(fp, ref)) return CTF_ERR;
  if (ref != 0) {
    // The check looks through aliases, so a typedef of an integer can be sliced too. If resolving
    // fails, k is CTF_ERR, which matches none of the three kinds and is reported the same way.
    ctf_id_t base = ctf_type_unalias_unsliced(fp, static_cast<uint64_t>(ref));
    ctf_id_t k = base == CTF_ERR ? CTF_ERR : ctf_kind_of(fp, static_cast<uint64_t>(base));
    if (k != CTF_K_INTEGER && k != CTF_K_FLOAT && k != CTF_K_ENUM)
      return ctf_set_errno(fp, ECTF_NOTINTFP);
  }
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, nullptr, CTF_K_SLICE, 8, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(size_of_bits(enc->cte_bits));
  // The 8 bytes hold the sliced type, then the bit offset, then the width. The slice's own size
  // comes from the width, so 5 bits give a size of 1 byte whatever the base type's size is.
  ctf_put32(dtd->dtd_vlen, static_cast<uint32_t>(ref));
  const uint16_t off = static_cast<uint16_t>(enc->cte_offset), bits = static_cast<uint16_t>(enc->cte_bits);
  memcpy(dtd->dtd_vlen + 4, &off, 2);
  memcpy(dtd->dtd_vlen + 6, &bits, 2);
  return type;
}

// Contents and index types are both resolved before anything is added. An index type that is still
// a forward is refused, with a message that names it.
ctf_id_t ctf_add_array(ctf_dict* fp, uint32_t root, const ctf_array_desc* arp) {
  if (arp == nullptr) return ctf_set_errno(fp, EINVAL);
  if (!ref_ok(fp, arp->ctr_contents)) return CTF_ERR;
  if (!ref_ok(fp, arp->ctr_index)) return CTF_ERR;
  if (ctf_kind_of(fp, static_cast<uint64_t>(arp->ctr_index)) == CTF_K_FORWARD) {
    ctf_report(fp, 1, ECTF_INCOMPLETE, "ctf_add_array: index type %lx is incomplete",
               static_cast<unsigned long>(arp->ctr_index));
    return ctf_set_errno(fp, ECTF_INCOMPLETE);
  }
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, nullptr, CTF_K_ARRAY, 12, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  ctf_put32(dtd->dtd_vlen, static_cast<uint32_t>(arp->ctr_contents));
  ctf_put32(dtd->dtd_vlen + 4, static_cast<uint32_t>(arp->ctr_index));
  ctf_put32(dtd->dtd_vlen + 8, arp->ctr_nelems);
  return type;
}

// Replaces the description of a dynamic array in place. The id stays the same, so types that refer
// to the array see the new contents.
int ctf_array_set(ctf_dict* fp, ctf_id_t type, const ctf_array_desc* arp) {
  if (is_static(fp, static_cast<uint64_t>(type))) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  ctf_dyntype* dtd = ctf_dyntype_find(fp, static_cast<uint64_t>(type));
  if (dtd == nullptr || info_kind(dtd->dtd_data.ctt_info) != CTF_K_ARRAY)
    return static_cast<int>(ctf_set_errno(fp, ECTF_BADID));
  ctf_put32(dtd->dtd_vlen, static_cast<uint32_t>(arp->ctr_contents));
  ctf_put32(dtd->dtd_vlen + 4, static_cast<uint32_t>(arp->ctr_index));
  ctf_put32(dtd->dtd_vlen + 8, arp->ctr_nelems);
  return 0;
}

ctf_id_t ctf_add_function_type(ctf_dict* fp, uint32_t root, const ctf_func_desc* ctc,
                               const ctf_id_t* argv) {
  if (ctc == nullptr || (ctc->ctc_flags & ~CTF_FUNC_VARARG) != 0 ||
      (argv == nullptr && ctc->ctc_argc != 0))
    return ctf_set_errno(fp, EINVAL);
  if (!ref_ok(fp, ctc->ctc_return)) return CTF_ERR;
  // A variable argument list counts as one more argument; the sum depends on CTF_FUNC_VARARG being
  // 1.
  const uint64_t vlen = static_cast<uint64_t>(ctc->ctc_argc) + (ctc->ctc_flags & CTF_FUNC_VARARG);
  if (vlen > CTF_MAX_VLEN) return ctf_set_errno(fp, EOVERFLOW);
  ctf_dyntype* dtd = nullptr;
  // The argument list is padded to an even number of words. Two arguments plus varargs make vlen
  // 3, so 4 words or 16 bytes are allocated. The third word stays zero from calloc and marks the
  // varargs, and the fourth is padding not counted in vlen.
  ctf_id_t type = add_record(fp, root, nullptr, CTF_K_FUNCTION, (vlen + (vlen & 1)) * 4, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_sizetype = static_cast<uint32_t>(ctc->ctc_return);
  dtd->dtd_data.ctt_info = ctf_v2_type_info(CTF_K_FUNCTION, root, static_cast<uint32_t>(vlen));
  for (uint32_t i = 0; i < ctc->ctc_argc; ++i) {
    if (!ref_ok(fp, argv[i])) return CTF_ERR;
    ctf_put32(dtd->dtd_vlen + 4 * i, static_cast<uint32_t>(argv[i]));
  }
  return type;
}

ctf_id_t ctf_add_struct_of_size(ctf_dict* fp, uint32_t root, const char* name, uint64_t size) {
  return add_sue(fp, root, name, CTF_K_STRUCT, size);
}
ctf_id_t ctf_add_union_of_size(ctf_dict* fp, uint32_t root, const char* name, uint64_t size) {
  return add_sue(fp, root, name, CTF_K_UNION, size);
}
ctf_id_t ctf_add_struct_type(ctf_dict* fp, uint32_t root, const char* name) {
  return add_sue(fp, root, name, CTF_K_STRUCT, 0);
}
ctf_id_t ctf_add_union_type(ctf_dict* fp, uint32_t root, const char* name) {
  return add_sue(fp, root, name, CTF_K_UNION, 0);
}
ctf_id_t ctf_add_enum_type(ctf_dict* fp, uint32_t root, const char* name) {
  return add_sue(fp, root, name, CTF_K_ENUM, 0);
}

// Returns the id of a slice, not of the enum. An enum or forward that already has the name is
// reused, and only if there is none is a new enum added, so repeated calls with different
// encodings share one enum.
ctf_id_t ctf_add_enum_by_encoding(ctf_dict* fp, uint32_t root, const char* name,
                                  const ctf_encoding* enc) {
  ctf_id_t type = 0;
  if (name != nullptr && name[0] != '\0') type = ctf_name_table_find(fp, CTF_K_ENUM, name);
  if (type != 0) {
    if (ctf_kind_of(fp, static_cast<uint64_t>(type)) != CTF_K_FORWARD &&
        ctf_raw_kind_of(fp, static_cast<uint64_t>(type)) != CTF_K_ENUM)
      return ctf_set_errno(fp, ECTF_NOTINTFP);
  } else {
    type = ctf_add_enum_type(fp, root, name);
    if (type == CTF_ERR) return CTF_ERR;
  }
  return ctf_add_bitslice(fp, root, type, enc);
}

// Asking for a forward to a name that is already known under this kind returns the existing type,
// which may be a full definition. Callers can therefore declare freely without creating
// duplicates.
ctf_id_t ctf_add_forward_decl(ctf_dict* fp, uint32_t root, const char* name, uint32_t kind) {
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM)
    return ctf_set_errno(fp, ECTF_NOTSUE);
  if (name == nullptr || name[0] == '\0') return ctf_set_errno(fp, ECTF_NONAME);
  uint32_t found = ctf_name_table_find(fp, kind, name);
  if (found != 0) return found;
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, name, CTF_K_FORWARD, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  // The forwarded kind must be stored before enter_name runs: if that fails, the undo finds the
  // name table through names_for, which reads it from here.
  dtd->dtd_data.ctt_sizetype = kind;
  return enter_name(fp, dtd, kind);
}

// A visible unknown type is added once per name and then reused. If the name stands for another
// kind in that table, the call fails with ECTF_CONFLICT. Hidden or unnamed ones skip the lookup
// and get a new id each time.
ctf_id_t ctf_add_unknown(ctf_dict* fp, uint32_t root, const char* name) {
  if (root == 1 && name != nullptr && name[0] != '\0') {
    uint32_t found = ctf_names_get_type(ctf_names_of_kind(fp, CTF_K_UNKNOWN), name);
    if (found != 0) {
      if (ctf_kind_of(fp, found) == CTF_K_UNKNOWN) return found;
      ctf_report(fp, 1, ECTF_CONFLICT,
                 "ctf_add_unknown: cannot add unknown type named %s: type of this name already "
                 "defined",
                 name);
      return ctf_set_errno(fp, ECTF_CONFLICT);
    }
  }
  ctf_dyntype* dtd = nullptr;
  ctf_id_t type = add_record(fp, root, name, CTF_K_UNKNOWN, 0, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  return enter_name(fp, dtd, CTF_K_UNKNOWN);
}

// Works on the dictionary that owns the enum, which may be the parent of fp, but reports errors in
// fp, where the caller looks for them. That is why ofp's error is copied back after each step done
// on ofp.
int ctf_add_enum_constant(ctf_dict* fp, ctf_id_t enid, const char* name, int value) {
  ctf_dict* ofp = ctf_type_owner(fp, static_cast<uint64_t>(enid));
  if (ofp == nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_NOPARENT));
  if (ctf_names_ready(ofp) < 0) {
    fp->ctf_error = ofp->ctf_error;
    return -1;
  }
  ctf_dyntype* dtd = ctf_dyntype_find(fp, static_cast<uint64_t>(enid));
  if (name == nullptr) return static_cast<int>(ctf_set_errno(fp, EINVAL));
  if (is_static(fp, static_cast<uint64_t>(enid))) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  if (dtd == nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_BADID));
  const uint32_t root = info_root(dtd->dtd_data.ctt_info);
  const bool unique = (ofp->ctf_flags & LWEND_UNIQUE_ENUMERATORS) != 0;
  // Enumerators of visible enums share a table with other names. A clash is an error when unique
  // enumerators are asked for; otherwise the name is noted as conflicting and the constant is
  // still added.
  if (root && ctf_names_get_type(ofp->ctf_other_names, name) != 0) {
    if (unique) return static_cast<int>(ctf_set_errno(fp, ECTF_DUPLICATE));
    if (ctf_note_enum_constant(ofp, dtd->dtd_type, name) < 0) {
      fp->ctf_error = ofp->ctf_error;
      return -1;
    }
  }
  if (info_kind(dtd->dtd_data.ctt_info) != CTF_K_ENUM)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTENUM));
  const uint32_t vlen = LWEND_INFO_VLEN(dtd->dtd_data.ctt_info);
  if (vlen == CTF_MAX_VLEN) return static_cast<int>(ctf_set_errno(fp, ECTF_DTFULL));
  // Growth may replace dtd_vlen, so the entry pointer is taken only after this step.
  if ((vlen + 1ull) * 8 >= dtd->dtd_vlen_alloc && grow_vlen(ofp, dtd) < 0) {
    fp->ctf_error = ofp->ctf_error;
    return -1;
  }
  unsigned char* ep = dtd->dtd_vlen;
  // Names of a hidden enum are not entered in the shared table, so the test above cannot see them
  // and the enum's own list is searched instead.
  if (!root && unique)
    for (uint32_t i = 0; i < vlen; ++i)
      if (strcmp(ctf_string(ofp, ctf_get32(ep + 8 * i)), name) == 0)
        return static_cast<int>(ctf_set_errno(fp, ECTF_DUPLICATE));
  uint32_t* np = reinterpret_cast<uint32_t*>(ep + 8 * vlen);
  *np = ctf_str_intern_movable(ofp, name, np);
  if (*np == 0 && name[0] != '\0') {
    fp->ctf_error = ofp->ctf_error;
    return -1;
  }
  const int32_t v = value;
  memcpy(ep + 8 * vlen + 4, &v, 4);
  if (root) {
    // If the name cannot be entered, its reference is dropped and the slot is zeroed. The count
    // has not been raised yet, so the slot is still free for the next attempt.
    if (put_name(ofp, ofp->ctf_other_names, name, dtd->dtd_type) < 0) {
      ctf_str_drop_ref(ofp, name, np);
      *np = 0;
      return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    }
  }
  // Raising the count last makes the constant visible only when its name, value and table entry
  // are all in place.
  dtd->dtd_data.ctt_info = ctf_v2_type_info(CTF_K_ENUM, root, vlen + 1);
  return 0;
}

// Adds a member to a dynamic struct or union, at a given bit offset or, if the offset is -1, at
// the next aligned place after the last member. The type's size and count are written at the end,
// so an earlier failure leaves the existing members as they were.
int ctf_add_member_offset(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type,
                          uint64_t bit_offset) {
  ctf_dict* ofp = ctf_type_owner(fp, static_cast<uint64_t>(souid));
  if (ofp == nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_NOPARENT));
  // A parent is shared by its children and cannot refer to types that exist in just one of them,
  // so its structs may not take a child's type.
  if ((fp->ctf_flags & LWEND_CHILD) && ctf_type_isparent(fp, static_cast<uint64_t>(souid)) &&
      ctf_type_ischild(fp, static_cast<uint64_t>(type)))
    return static_cast<int>(ctf_set_errno(fp, ECTF_BADID));
  if (is_static(fp, static_cast<uint64_t>(souid))) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  ctf_dyntype* dtd = ctf_dyntype_find(fp, static_cast<uint64_t>(souid));
  if (dtd == nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_BADID));
  // An empty name is treated as no name. Unnamed members skip the duplicate check, so a struct can
  // hold several of them.
  if (name != nullptr && name[0] == '\0') name = nullptr;
  const uint32_t kind = info_kind(dtd->dtd_data.ctt_info);
  const uint32_t root = info_root(dtd->dtd_data.ctt_info);
  const uint32_t vlen = LWEND_INFO_VLEN(dtd->dtd_data.ctt_info);
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION) return static_cast<int>(ctf_set_errno(fp, ECTF_NOTSOU));
  if (vlen == CTF_MAX_VLEN) return static_cast<int>(ctf_set_errno(fp, ECTF_DTFULL));
  if ((vlen + 1ull) * 16 >= dtd->dtd_vlen_alloc && grow_vlen(ofp, dtd) < 0) {
    fp->ctf_error = ofp->ctf_error;
    return -1;
  }
  unsigned char* mp = dtd->dtd_vlen;
  if (name != nullptr)
    for (uint32_t i = 0; i < vlen; ++i)
      if (strcmp(ctf_string(ofp, ctf_get32(mp + 16 * i)), name) == 0)
        return static_cast<int>(ctf_set_errno(fp, ECTF_DUPLICATE));

  int64_t msize = ctf_size_of(fp, static_cast<uint64_t>(type));
  int64_t malign = msize < 0 ? -1 : ctf_align_of(fp, static_cast<uint64_t>(type));
  bool incomplete = false;
  if (msize < 0 || malign < 0) {
    // A type that cannot be represented counts as having size 0, and the error is cleared so that
    // it does not outlive a successful call. An incomplete type also counts as 0, but the flag is
    // kept because placing it after another member needs an explicit offset.
    if (fp->ctf_error == ECTF_NONREPRESENTABLE) {
      fp->ctf_error = 0;
    } else if (fp->ctf_error == ECTF_INCOMPLETE) {
      incomplete = true;
    } else {
      return -1;
    }
    msize = malign = 0;
  }

  uint64_t ssize = big_size(dtd);
  uint64_t offset = 0;
  if (kind == CTF_K_STRUCT && vlen != 0) {
    if (bit_offset == static_cast<uint64_t>(-1)) {
      const unsigned char* last = mp + 16 * (vlen - 1);
      const uint32_t ltype = ctf_get32(last + 8);
      const uint64_t loff = (static_cast<uint64_t>(ctf_get32(last + 4)) << 32) | ctf_get32(last + 12);
      ctf_id_t lres = ctf_type_unalias(fp, ltype);
      if (lres == CTF_ERR) return -1;
      if (incomplete) {
        ctf_report(fp, 1, ECTF_INCOMPLETE,
                   "ctf_add_member_offset: cannot add member %s of incomplete type %lx to struct "
                   "%lx without specifying explicit offset\n",
                   name != nullptr ? name : "(unnamed member)", static_cast<unsigned long>(type),
                   static_cast<unsigned long>(souid));
        return static_cast<int>(ctf_set_errno(fp, ECTF_INCOMPLETE));
      }
      ctf_encoding lenc;
      uint64_t end;
      // The encoding is asked of the unresolved type so that a slice reports its own width. A
      // 5-bit slice at bit 32 ends at bit 37, where a size in bytes would have given a later end.
      if (ctf_encoding_of(fp, ltype, &lenc) == 0) {
        end = loff + lenc.cte_bits;
      } else {
        int64_t lsize = ctf_size_of(fp, static_cast<uint64_t>(lres));
        if (lsize < 0 && fp->ctf_error == ECTF_INCOMPLETE) {
          const char* lname = ctf_string(ofp, ctf_get32(last));
          ctf_report(fp, 1, ECTF_INCOMPLETE,
                     "ctf_add_member_offset: cannot add member %s of type %lx to struct %lx "
                     "without specifying explicit offset after member %s of type %lx, which is "
                     "an incomplete type\n",
                     name != nullptr ? name : "(unnamed member)", static_cast<unsigned long>(type),
                     static_cast<unsigned long>(souid), lname[0] ? lname : "(unnamed member)",
                     static_cast<unsigned long>(lres));
          return static_cast<int>(ctf_set_errno(fp, ECTF_INCOMPLETE));
        }
        end = loff + (lsize > 0 ? 8 * static_cast<uint64_t>(lsize) : 0);
      }
      // Rounds the end up to a whole byte and then to the new member's alignment. After a 32-bit
      // integer at offset 0, an 8-byte member aligned to 8 gets end 32, 4 bytes, rounded to 8, so
      // offset 64 and a struct size of 16. Alignment 0 is taken as 1 to avoid dividing by zero.
      const uint64_t align = malign > 0 ? static_cast<uint64_t>(malign) : 1;
      uint64_t bytes = (end + 7) / 8;
      bytes = (bytes + align - 1) / align * align;
      offset = bytes * 8;
      ssize = bytes + static_cast<uint64_t>(msize);
    } else {
      // An explicit offset is stored as given, without an alignment check, and the size can only
      // grow: a 4-byte member at bit 64 ends at byte 12, which raises a size of 8 to 12 but leaves
      // 16 alone.
      offset = bit_offset;
      const int64_t soff = static_cast<int32_t>(static_cast<uint32_t>(bit_offset)) / 8;
      const uint64_t end = static_cast<uint64_t>(soff) + static_cast<uint64_t>(msize);
      if (end > ssize) ssize = end;
    }
  } else {
    // Union members and the first member of a struct are placed at offset 0, whatever offset was
    // passed. The size becomes that of the largest member, or stays as declared if that is larger.
    if (static_cast<uint64_t>(msize) > ssize) ssize = static_cast<uint64_t>(msize);
  }

  unsigned char* nm = mp + 16 * vlen;
  uint32_t* np = reinterpret_cast<uint32_t*>(nm);
  if (name != nullptr) {
    *np = ctf_str_intern_movable(ofp, name, np);
    if (*np == 0) {
      fp->ctf_error = ofp->ctf_error != 0 ? ofp->ctf_error : EAGAIN;
      return -1;
    }
  }
  // The 64-bit offset is split around the type id: high word at byte 4, type at 8, low word at 12.
  // The code that reads the last member above depends on this order.
  ctf_put32(nm + 4, static_cast<uint32_t>(offset >> 32));
  ctf_put32(nm + 8, static_cast<uint32_t>(type));
  ctf_put32(nm + 12, static_cast<uint32_t>(offset));
  set_big_size(dtd, ssize);
  dtd->dtd_data.ctt_info = ctf_v2_type_info(kind, root, vlen + 1);
  return 0;
}

int ctf_add_member_natural(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type) {
  return ctf_add_member_offset(fp, souid, name, type, static_cast<uint64_t>(-1));
}

int ctf_add_member_by_encoding(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type,
                               uint64_t bit_offset, const ctf_encoding* enc) {
  if (ctf_dyntype_find(fp, static_cast<uint64_t>(type)) == nullptr)
    return static_cast<int>(ctf_set_errno(fp, ECTF_BADID));
  ctf_id_t k = ctf_kind_of(fp, static_cast<uint64_t>(type));
  if (k != CTF_K_INTEGER && k != CTF_K_FLOAT && k != CTF_K_ENUM)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTINTFP));
  // The slice is added as hidden, since it exists only to give this member its width, and the
  // member then refers to the slice and not to the type passed in.
  ctf_id_t slice = ctf_add_bitslice(fp, 0, type, enc);
  if (slice == CTF_ERR) return -1;
  return ctf_add_member_offset(fp, souid, name, slice, bit_offset);
}

// Records the highest type index and the current snapshot number, then raises the number so that
// the next snapshot can be told apart from this one.
ctf_snap_point ctf_take_snapshot(ctf_dict* fp) {
  ctf_snap_point sp = {fp->ctf_typemax, fp->ctf_snapshot_count};
  ++fp->ctf_snapshot_count;
  return sp;
}

// Removes the types and variables added after the snapshot. With a snapshot taken at index 10 and
// types 11 and 12 added since, both are deleted and the next type gets 11 again, so ids obtained
// after the snapshot must not be used any longer.
int ctf_undo_to(ctf_dict* fp, ctf_snap_point id) {
  if (id.dtd_id < fp->ctf_static_types) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  if (id.snapshot_id <= fp->ctf_snapshot_committed)
    return static_cast<int>(ctf_set_errno(fp, ECTF_OVERROLLBACK));
  void* e = fp->ctf_dyntypes.last;
  while (e != nullptr) {
    ctf_dyntype* dtd = static_cast<ctf_dyntype*>(e);
    // The neighbour is fetched before the deletion, which frees the record that holds the links.
    e = ctf_chain_prev_of(e);
    if (ctf_index_of(fp, dtd->dtd_type) > id.dtd_id) dyntype_delete(fp, dtd);
  }
  e = fp->ctf_dynvars.first;
  while (e != nullptr) {
    ctf_dynvar* dvd = static_cast<ctf_dynvar*>(e);
    e = ctf_chain_next_of(e);
    if (dvd->dvd_snapshots > id.snapshot_id) ctf_dynvar_delete(fp, dvd);
  }
  fp->ctf_typemax = id.dtd_id;
  fp->ctf_snapshot_count = id.snapshot_id;
  return 0;
}

int ctf_mark_committed(ctf_dict* fp) {
  fp->ctf_committed_max = fp->ctf_typemax;
  return 0;
}

// The committed snapshot number plus one is the lowest that ctf_undo_to accepts, so this goes back
// as far as the committed state allows.
int ctf_discard_uncommitted(ctf_dict* fp) {
  return ctf_undo_to(fp, {fp->ctf_committed_max, fp->ctf_snapshot_committed + 1});
}
