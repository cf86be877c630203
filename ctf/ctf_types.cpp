// Type records by id and the small queries that opening a dictionary
// relies on: kinds, names, encodings and enumerators.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

// Looks up type records by id and answers questions about them: kind, name, size, alignment,
// members, enumerators, compatibility. An id is first routed to the dictionary that owns it, child
// or parent, then mapped to an index that selects either a record in the static buffer or a
// dynamic one from a hash. Most queries work on a decoded view of that record, often after
// typedefs and qualifiers have been stripped. Step functions keep their position in a caller-held
// iterator, which they create on the first call and free at the end. Failures are signalled by the
// return value, with the reason left in ctf_error.
int ctf_type_isparent(const ctf_dict* fp, uint64_t id) { return id <= fp->ctf_parent_limit; }
int ctf_type_ischild(const ctf_dict* fp, uint64_t id) { return id > fp->ctf_parent_limit; }

// Picks the dictionary whose tables hold the id. Only a child redirects, and only for ids up to
// ctf_parent_limit; the result is null when such a child has no parent attached, so callers must
// test it.
ctf_dict* ctf_type_owner(ctf_dict* fp, uint64_t id) {
  if ((fp->ctf_flags & LWEND_CHILD) && ctf_type_isparent(fp, id)) return fp->ctf_parent_ref;
  return fp;
}

// Finds the record and rewrites *fpp to its owner. Callers that still need the dictionary they
// started from must pass a copy, since offsets, strings and trailing data have to be read through
// the owner.
const ctf_type_t* ctf_type_record_of(ctf_dict** fpp, uint64_t id) {
  ctf_dict* fp = *fpp;
  ctf_dict* owner = ctf_type_owner(fp, id);
  if (owner == nullptr) return static_cast<const ctf_type_t*>(ctf_set_errno_null(fp, ECTF_NOPARENT));
  const uint32_t idx = ctf_index_of(owner, id);
  // Index 0 is no type. Valid indexes run from 1 to ctf_typemax, so the offset table below is not
  // read outside that range.
  if (id > CTF_MAX_TYPE || idx == 0 || idx > owner->ctf_typemax)
    return static_cast<const ctf_type_t*>(ctf_set_errno_null(owner, ECTF_BADID));
  *fpp = owner;
  // Indexes up to ctf_static_types live in the buffer and the rest in the hash. With 10 static
  // types, index 10 is read through the offset table and index 11 is looked up. The hash is keyed
  // by the full id, not the index.
  if (idx <= owner->ctf_static_types)
    return reinterpret_cast<const ctf_type_t*>(owner->ctf_buf + owner->ctf_type_offsets[idx]);
  ctf_dyntype* dtd = static_cast<ctf_dyntype*>(ctf_dynhash_get(owner->ctf_dyntypes_by_id, ctf_word_key(id)));
  if (dtd == nullptr) return static_cast<const ctf_type_t*>(ctf_set_errno_null(owner, ECTF_BADID));
  return &dtd->dtd_data;
}

// Returns the data that follows a type header: members, enumerators, arguments, array or slice
// details. FP must be the owner of TP, because the address test and the version-dependent decoders
// both belong to that dictionary.
const unsigned char* ctf_vardata_of(ctf_dict* fp, const ctf_type_t* tp, int64_t* vbytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tp);
  const unsigned char* buf = fp->ctf_buf;
  // The address alone tells the two storage forms apart: a record inside the body has its data
  // right behind the header, any other is taken to be embedded in a ctf_dyntype.
  if (buf != nullptr && p >= buf && p < buf + fp->ctf_body_size) {
    int64_t size, inc;
    fp->ctf_vops->ctfo_get_ctt_size(fp, tp, &size, &inc);
    int64_t vb = fp->ctf_vops->ctfo_get_vbytes(fp, fp->ctf_vops->ctfo_get_kind(tp->ctt_info), size,
                                              fp->ctf_vops->ctfo_get_vlen(tp->ctt_info));
    if (vbytes != nullptr) *vbytes = vb;
    // The header length varies with how the size is encoded, so the step comes from the decoder
    // rather than from sizeof.
    return p + inc;
  }
  // Steps back from the embedded dtd_data field to the ctf_dyntype around it. A record copied out
  // of its ctf_dyntype would therefore give a wild pointer here.
  const ctf_dyntype* dtd = reinterpret_cast<const ctf_dyntype*>(p - offsetof(ctf_dyntype, dtd_data));
  // For a dynamic type the byte count is the allocated room, which may exceed what the entries
  // use. It bounds memory access but does not tell how many entries there are.
  if (vbytes != nullptr) *vbytes = static_cast<int64_t>(dtd->dtd_vlen_alloc);
  return dtd->dtd_vlen;
}

ctf_id_t ctf_raw_kind_of(ctf_dict* fp, uint64_t id) {
  const ctf_type_t* tp = ctf_type_record_of(&fp, id);
  if (tp == nullptr) return CTF_ERR;
  return fp->ctf_vops->ctfo_get_kind(tp->ctt_info);
}

// Like ctf_raw_kind_of, but a slice answers with the kind of the type it cuts from. Aliases are
// not followed, so a typedef answers as a typedef, and so does a slice of one.
ctf_id_t ctf_kind_of(ctf_dict* fp, uint64_t id) {
  ctf_dict* ofp = fp;
  const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
  if (tp == nullptr) {
    if (ofp != fp) fp->ctf_error = ofp->ctf_error;
    return CTF_ERR;
  }
  uint32_t kind = ofp->ctf_vops->ctfo_get_kind(tp->ctt_info);
  if (kind != CTF_K_SLICE) return kind;
  const unsigned char* vp = ctf_vardata_of(ofp, tp, nullptr);
  // Starts again from the caller's dictionary, which routes the base id to its owner by itself.
  return ctf_raw_kind_of(fp, ctf_get32(vp));
}

const char* ctf_name_of(ctf_dict* fp, uint64_t id) {
  const ctf_type_t* tp = ctf_type_record_of(&fp, id);
  if (tp == nullptr) return nullptr;
  const char* s = ctf_string_raw(fp, tp->ctt_nameoff);
  // A string that cannot be found becomes an empty name, so a null result means that the type
  // lookup itself failed.
  return s != nullptr ? s : "";
}

uint32_t ctf_name_table_find(ctf_dict* fp, uint32_t kind, const char* name) {
  return ctf_names_get_type(ctf_names_of_kind(fp, kind), name);
}

namespace {

// Follows typedefs and qualifiers, at most as many steps as there are
// types, so that a cycle ends.  0 with FP's error set on failure.
uint64_t follow_aliases(ctf_dict* fp, uint64_t id) {
  // The bound covers the types of this dictionary and of its parent, since a chain may start in
  // the child and go on in the parent.
  uint64_t limit = fp->ctf_typemax + 1;
  if (fp->ctf_parent_ref != nullptr) limit += fp->ctf_parent_ref->ctf_typemax;
  for (uint64_t step = 0; step <= limit; ++step) {
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    if (tp == nullptr) {
      fp->ctf_error = ofp->ctf_error;
      return 0;
    }
    switch (ofp->ctf_vops->ctfo_get_kind(tp->ctt_info)) {
      case CTF_K_TYPEDEF:
      case CTF_K_VOLATILE:
      case CTF_K_CONST:
      case CTF_K_RESTRICT:
        id = tp->ctt_sizetype;
        // An alias of id 0 has no record to go on to, so it is reported as not representable
        // rather than as a bad id.
        if (id == 0) {
          ctf_set_errno(fp, ECTF_NONREPRESENTABLE);
          return 0;
        }
        break;
      default:
        return id;
    }
  }
  ctf_set_errno(fp, ECTF_CORRUPT);
  return 0;
}

}  // namespace

// Fills ENC for an integer, float or enum, possibly seen through slices. Until a slice has been
// met an alias is refused with ECTF_NOTINTFP, so callers resolve typedefs first; below a slice
// they are followed here.
int ctf_encoding_of(ctf_dict* fp, uint64_t id, ctf_encoding* enc) {
  bool have_slice = false;
  uint32_t slice_offset = 0, slice_bits = 0;
  uint64_t limit = fp->ctf_typemax + 2;
  if (fp->ctf_parent_ref != nullptr) limit += fp->ctf_parent_ref->ctf_typemax;
  for (uint64_t step = 0; step <= limit; ++step) {
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    if (tp == nullptr) {
      fp->ctf_error = ofp->ctf_error;
      return -1;
    }
    const unsigned char* vp = nullptr;
    uint32_t kind = ofp->ctf_vops->ctfo_get_kind(tp->ctt_info);
    switch (kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT: {
        vp = ctf_vardata_of(ofp, tp, nullptr);
        uint32_t word = ctf_get32(vp);
        enc->cte_format = ctf_int_encoding(word);
        // The slice replaces offset and width but not the format. A slice with offset 3 and 5 bits
        // over a 32-bit integer reports 3 and 5 together with the integer's own format.
        enc->cte_offset = have_slice ? slice_offset : ctf_int_offset(word);
        enc->cte_bits = have_slice ? slice_bits : ctf_int_bits(word);
        return 0;
      }
      case CTF_K_ENUM:
        enc->cte_format = 1;
        enc->cte_offset = have_slice ? slice_offset : 0;
        enc->cte_bits = have_slice ? slice_bits : 0;
        return 0;
      case CTF_K_SLICE: {
        vp = ctf_vardata_of(ofp, tp, nullptr);
        // Only the outermost slice counts when slices are nested; inner ones are passed through to
        // reach the base type.
        if (!have_slice) {
          have_slice = true;
          // Slice data holds the base type id in bytes 0 to 3, the bit offset in bytes 4 and 5,
          // and the width in bytes 6 and 7.
          slice_offset = ctf_get16(vp + 4);
          slice_bits = ctf_get16(vp + 6);
        }
        id = follow_aliases(fp, ctf_get32(vp));
        if (id == 0) return -1;
        break;
      }
      default:
        if (have_slice && (kind == CTF_K_TYPEDEF || kind == CTF_K_VOLATILE || kind == CTF_K_CONST ||
                           kind == CTF_K_RESTRICT)) {
          id = follow_aliases(fp, id);
          if (id == 0) return -1;
          break;
        }
        return static_cast<int>(ctf_set_errno(fp, ECTF_NOTINTFP));
    }
  }
  // Running out of steps means that slices lead back to one another, as a sound chain is shorter
  // than the number of types.
  return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
}

// Yields one enumerator per call. Start with *ITP null and keep passing the same FP; the end is a
// null return with ECTF_NEXT_END and *ITP reset. A caller that stops early has to free the
// iterator itself.
const char* ctf_enumerator_step(ctf_dict* fp, uint64_t id, ctf_iter** itp, int* value) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    if (tp == nullptr) {
      fp->ctf_error = ofp->ctf_error;
      return nullptr;
    }
    uint32_t kind = ofp->ctf_vops->ctfo_get_kind(tp->ctt_info);
    // One slice is looked through, but no typedef is: an alias of an enum ends in ECTF_NOTENUM
    // here, unlike in the lookups that go through enum_view.
    if (kind == CTF_K_SLICE) {
      const unsigned char* vp = ctf_vardata_of(ofp, tp, nullptr);
      ofp = fp;
      tp = ctf_type_record_of(&ofp, ctf_get32(vp));
      if (tp == nullptr) {
        fp->ctf_error = ofp->ctf_error;
        return nullptr;
      }
      kind = ofp->ctf_vops->ctfo_get_kind(tp->ctt_info);
    }
    if (kind != CTF_K_ENUM) return static_cast<const char*>(ctf_set_errno_null(fp, ECTF_NOTENUM));
    it = ctf_iter_new();
    if (it == nullptr) return static_cast<const char*>(ctf_set_errno_null(fp, ENOMEM));
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_enumerator_step);
    it->ctn_owner = fp;
    it->ctn_record = ofp;  // the dictionary that names the enumerators
    // Counts the enumerators still to come, down to 0, while ctn_cursor points at the next one.
    it->ctn_index = ofp->ctf_vops->ctfo_get_vlen(tp->ctt_info);
    it->ctn_cursor = const_cast<unsigned char*>(ctf_vardata_of(ofp, tp, nullptr));
    *itp = it;
  }
  // An iterator carries state laid out for one step function. The function's address serves as its
  // tag, and a mismatch leaves the iterator untouched for its real user.
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_enumerator_step))
    return static_cast<const char*>(ctf_set_errno_null(fp, ECTF_NEXT_WRONGFUN));
  if (it->ctn_owner != fp) return static_cast<const char*>(ctf_set_errno_null(fp, ECTF_NEXT_WRONGFP));
  if (it->ctn_index == 0) {
    ctf_iter_free(it);
    *itp = nullptr;
    return static_cast<const char*>(ctf_set_errno_null(fp, ECTF_NEXT_END));
  }
  ctf_dict* ofp = static_cast<ctf_dict*>(const_cast<void*>(it->ctn_record));
  const unsigned char* ep = static_cast<const unsigned char*>(it->ctn_cursor);
  const char* name = ctf_string(ofp, ctf_get32(ep));
  // The stored word is unsigned; the cast brings back negative values, so 0xffffffff is read as
  // -1.
  if (value != nullptr) *value = static_cast<int32_t>(ctf_get32(ep + 4));
  it->ctn_cursor = const_cast<unsigned char*>(ep + sizeof(ctf_enumerator_t));
  --it->ctn_index;
  return name;
}

// Enters an enumerator name in the table of ordinary identifiers, or marks it as clashing if the
// name is taken. The first id stays in the table, and later uses of the name only reach the clash
// set.
int ctf_note_enum_constant(ctf_dict* fp, uint64_t enum_id, const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // The tables keep the interned copy of the name.
  if (ctf_str_intern(fp, name) == 0) return -1;
  // Replaces the caller's pointer by the key stored in the atoms table, so that the entries made
  // below do not depend on how long the caller's string lives.
  const void* key = name;
  ctf_dynhash_get_kv(ctf_str_atoms(fp), name, &key, nullptr);
  // The test looks at the name alone and not at ENUM_ID, so entering the same constant twice marks
  // it as a clash as well.
  if (ctf_names_get_type(fp->ctf_other_names, name) != 0) {
    if (ctf_keyset_add(fp->ctf_enum_clashes, key) < 0) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    return 0;
  }
  if (ctf_dynhash_put(fp->ctf_other_names, const_cast<void*>(key), ctf_word_key(enum_id)) < 0)
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  return 0;
}

// ---------------------------------------------------------------------------
// Resolution, sizes, alignments, arrays, functions, members.

namespace {

// Recursion over nested types (union alignment, compatibility, walks) stops
// here, so that a damaged dictionary whose types contain themselves cannot
// exhaust the stack.
constexpr int kMaxTypeDepth = 1024;

// A decoded record together with its owner. The pointers are borrowed from that dictionary, so a
// view is meant for short use and not for keeping across changes to the type.
struct type_view {
  // The owner of the record, which may be the parent of the dictionary asked; names must be read
  // from its strings.
  ctf_dict* ofp;
  const ctf_type_t* tp;
  uint32_t kind;
  uint32_t root;
  uint32_t vlen;
  int64_t size;
  // Start of the data behind the header, with vbytes giving how much of it may be read.
  const unsigned char* vp;
  int64_t vbytes;
};

// Looks ID up; on failure FP carries the error.
bool view_of(ctf_dict* fp, uint64_t id, type_view* v) {
  ctf_dict* ofp = fp;
  const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
  if (tp == nullptr) {
    if (ofp != fp) fp->ctf_error = ofp->ctf_error;
    return false;
  }
  v->ofp = ofp;
  v->tp = tp;
  const uint32_t info = ctf_get32(&tp->ctt_info);
  v->kind = ofp->ctf_vops->ctfo_get_kind(info);
  v->root = ofp->ctf_vops->ctfo_get_root(info);
  v->vlen = ofp->ctf_vops->ctfo_get_vlen(info);
  ofp->ctf_vops->ctfo_get_ctt_size(ofp, tp, &v->size, nullptr);
  v->vp = ctf_vardata_of(ofp, tp, &v->vbytes);
  return true;
}

bool is_alias_kind(uint32_t kind) {
  return kind == CTF_K_TYPEDEF || kind == CTF_K_VOLATILE || kind == CTF_K_CONST ||
         kind == CTF_K_RESTRICT;
}

// The member records of a struct or union are long when its size reaches
// the threshold of the format; a dynamic type always holds long ones.
bool long_members(const type_view& v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v.tp);
  const unsigned char* buf = v.ofp->ctf_buf;
  const bool in_body = buf != nullptr && p >= buf && p < buf + v.ofp->ctf_body_size;
  if (!in_body) return true;
  // The size of the struct picks the layout for all its members, because small structs have
  // offsets that fit in one 32-bit word.
  return static_cast<uint64_t>(v.size) >= CTF_LSTRUCT_THRESH;
}

// Copies member N into the long form whatever its layout on disk, so that callers handle one
// shape. Both branches check the record against vbytes before reading it.
bool member_at(ctf_dict* fp, const type_view& v, uint32_t n, ctf_lmember_t* m) {
  if (!CTF_INTERNAL_CHECK(fp, n < LWEND_INFO_VLEN(v.vlen))) return false;
  if (long_members(v)) {
    if (!CTF_INTERNAL_CHECK(fp, (n + 1) * sizeof(ctf_lmember_t) <= static_cast<uint64_t>(v.vbytes)))
      return false;
    const unsigned char* p = v.vp + n * 16;
    m->ctlm_name = ctf_get32(p);
    m->ctlm_offsethi = ctf_get32(p + 4);
    m->ctlm_type = ctf_get32(p + 8);
    m->ctlm_offsetlo = ctf_get32(p + 12);
  } else {
    // The ull suffix makes the product 64 bits wide, so a large N cannot wrap around and pass the
    // check.
    if ((n + 1) * 12ull > static_cast<uint64_t>(v.vbytes)) {
      ctf_set_errno(fp, ECTF_CORRUPT);
      return false;
    }
    // Short records take 12 bytes and store name, offset, type; long ones take 16 and keep the
    // type between the two halves of the offset.
    const unsigned char* p = v.vp + n * 12;
    m->ctlm_name = ctf_get32(p);
    m->ctlm_offsethi = 0;
    m->ctlm_offsetlo = ctf_get32(p + 4);
    m->ctlm_type = ctf_get32(p + 8);
  }
  return true;
}

uint64_t member_offset(const ctf_lmember_t& m) {
  // Joins the halves: high 1 and low 8 give 0x100000008. The cast has to come before the shift,
  // which would otherwise push the high word out of 32 bits.
  return (static_cast<uint64_t>(m.ctlm_offsethi) << 32) | m.ctlm_offsetlo;
}

// Resolves and views the result.
bool resolved_view(ctf_dict* fp, uint64_t id, type_view* v) {
  ctf_id_t r = ctf_type_unalias(fp, id);
  if (r == CTF_ERR) return false;
  return view_of(fp, static_cast<uint64_t>(r), v);
}

}  // namespace

ctf_id_t ctf_fwd_kind_of(ctf_dict* fp, uint64_t id) {
  type_view v;
  if (!view_of(fp, id, &v)) return CTF_ERR;
  // A forward has no size, so the field holds the kind of the type it announces, such as struct or
  // union.
  if (v.kind == CTF_K_FORWARD) return ctf_get32(&v.tp->ctt_sizetype);
  return ctf_kind_of(fp, id);
}

// Takes a single step along an alias, pointer or slice and returns the id as stored, without
// resolving it further.
ctf_id_t ctf_referent_of(ctf_dict* fp, uint64_t id) {
  type_view v;
  if (!view_of(fp, id, &v)) return CTF_ERR;
  if (is_alias_kind(v.kind) || v.kind == CTF_K_POINTER) return ctf_get32(&v.tp->ctt_sizetype);
  if (v.kind == CTF_K_SLICE) return ctf_get32(v.vp);
  return ctf_set_errno(fp, ECTF_NOTREF);
}

// Strips typedefs and qualifiers and returns the id of the first other type. Pointers and slices
// are not entered. Id 0 and types of unknown kind fail with ECTF_NONREPRESENTABLE, which walk
// tells apart from real damage.
ctf_id_t ctf_type_unalias(ctf_dict* fp, uint64_t id) {
  if (id == 0) return ctf_set_errno(fp, ECTF_NONREPRESENTABLE);
  const uint64_t start = id;
  uint64_t prev = id, cur = id;
  // No chain is longer than the number of types; a longer walk is a cycle
  // that does not pass through the start.
  uint64_t limit = fp->ctf_typemax + 2;
  if (fp->ctf_parent_ref != nullptr) limit += fp->ctf_parent_ref->ctf_typemax;
  for (uint64_t step = 0;; ++step) {
    type_view v;
    if (!view_of(fp, cur, &v)) return CTF_ERR;
    if (v.kind == CTF_K_UNKNOWN) return ctf_set_errno(fp, ECTF_NONREPRESENTABLE);
    if (!is_alias_kind(v.kind)) return static_cast<ctf_id_t>(cur);
    uint64_t next = ctf_get32(&v.tp->ctt_sizetype);
    // The three comparisons catch short loops and loops through the start at once. For 5 to 6 to 7
    // to 6, PREV is 6 when type 7 names it again; longer loops that miss the start run until the
    // step limit.
    if (next == cur || next == prev || next == start || step > limit) {
      ctf_report(fp, 0, ECTF_CORRUPT, "type %lx cycle detected", static_cast<unsigned long>(start));
      return ctf_set_errno(fp, ECTF_CORRUPT);
    }
    if (next == 0) return ctf_set_errno(fp, ECTF_NONREPRESENTABLE);
    prev = cur;
    cur = next;
  }
}

ctf_id_t ctf_type_unalias_unsliced(ctf_dict* fp, uint64_t id) {
  ctf_id_t r = ctf_type_unalias(fp, id);
  if (r == CTF_ERR) return r;
  type_view v;
  if (!view_of(fp, static_cast<uint64_t>(r), &v)) return CTF_ERR;
  // The base comes back as stored and may itself be an alias, so callers that need the final type
  // resolve it once more.
  if (v.kind == CTF_K_SLICE) return ctf_get32(v.vp);
  return r;
}

// The copy comes from strdup, so the caller owns it and releases it with free.
char* ctf_name_copy_of(ctf_dict* fp, uint64_t id) {
  const char* s = ctf_name_of(fp, id);
  if (s == nullptr) return nullptr;
  char* c = strdup(s);
  if (c == nullptr) ctf_set_errno(fp, ENOMEM);
  return c;
}

// Resolves aliases at each level and multiplies the element counts of arrays on the way down. For
// int[3][4] without stored sizes, MULT goes 1, 3, 12, and the 4 bytes of the int give 48.
int64_t ctf_size_of(ctf_dict* fp, uint64_t id) {
  uint64_t mult = 1;
  for (int depth = 0; depth < kMaxTypeDepth; ++depth) {
    type_view v;
    if (!resolved_view(fp, id, &v)) return -1;
    uint64_t size;
    switch (v.kind) {
      case CTF_K_POINTER:
        size = v.ofp->ctf_model->ctd_pointer;
        break;
      case CTF_K_FUNCTION:
        size = 0;
        break;
      case CTF_K_ENUM:
        size = v.ofp->ctf_model->ctd_int;
        break;
      case CTF_K_FORWARD:
        return ctf_set_errno(fp, ECTF_INCOMPLETE);
      case CTF_K_ARRAY:
        // A size stored in the array record is taken as the size of the whole array, and the
        // elements are not looked at.
        if (v.size > 0) {
          size = static_cast<uint64_t>(v.size);
          break;
        }
        // Array data is three words of 4 bytes: element type, index type and element count.
        if (v.vbytes < 12) return ctf_set_errno(fp, ECTF_CORRUPT);
        // A count of 0 makes MULT zero and the final size 0, yet the element type is still
        // resolved and can still fail.
        if (__builtin_mul_overflow(mult, ctf_get32(v.vp + 8), &mult))
          return ctf_set_errno(fp, ECTF_CORRUPT);
        id = ctf_get32(v.vp);
        continue;
      default:
        size = static_cast<uint64_t>(v.size);
        break;
    }
    uint64_t total;
    // Sizes above INT64_MAX are refused because a negative answer means an error to callers.
    if (__builtin_mul_overflow(size, mult, &total) || total > INT64_MAX)
      return ctf_set_errno(fp, ECTF_CORRUPT);
    return static_cast<int64_t>(total);
  }
  return ctf_set_errno(fp, ECTF_CORRUPT);
}

namespace {

// The alignments of the structs and unions one question has met, once it
// has met many: types holding the same struct more than once, level after
// level, would otherwise be visited once per path through them.
struct align_memo {
  // Counts structs and unions with members until it passes align_memo_after. Small questions thus
  // never pay for building the map.
  uint64_t visits = 0;
  std::unique_ptr<std::unordered_map<const void*, int64_t>> known;
};
constexpr uint64_t align_memo_after = 4096;

int64_t align_of(ctf_dict* fp, uint64_t id, int depth, align_memo& memo) {
  if (depth > kMaxTypeDepth) return ctf_set_errno(fp, ECTF_CORRUPT);
  type_view v;
  if (!resolved_view(fp, id, &v)) return -1;
  switch (v.kind) {
    case CTF_K_POINTER:
    case CTF_K_FUNCTION:
      // A function is aligned like a pointer, although its size is reported as 0.
      return static_cast<int64_t>(v.ofp->ctf_model->ctd_pointer);
    case CTF_K_ENUM:
      return static_cast<int64_t>(v.ofp->ctf_model->ctd_int);
    case CTF_K_ARRAY:
      if (v.vbytes < 12) return ctf_set_errno(fp, ECTF_CORRUPT);
      return align_of(fp, ctf_get32(v.vp), depth + 1, memo);
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      // A struct is aligned as its most aligned member, as the C compiler
      // lays it out (the first member alone says nothing of the rest).
      if (v.vlen == 0) return 0;
      if (memo.known != nullptr) {
        // The address of the record is the key, because it stays unique across parent and child,
        // where an index alone would not.
        auto it = memo.known->find(v.tp);
        if (it != memo.known->end()) return it->second;
      } else if (++memo.visits > align_memo_after) {
        memo.known = std::make_unique<std::unordered_map<const void*, int64_t>>();
      }
      const uint32_t n = v.vlen;
      int64_t best = 0;
      for (uint32_t i = 0; i < n; ++i) {
        ctf_lmember_t m;
        if (!member_at(fp, v, i, &m)) return -1;
        ctf_dict* mfp = v.ofp;
        // Members are looked up from the struct's owner, so the nested call leaves its error
        // there, and the lines below bring it back to FP.
        int64_t a = align_of(mfp, m.ctlm_type, depth + 1, memo);
        if (a < 0) {
          if (mfp != fp) fp->ctf_error = mfp->ctf_error;
          return -1;
        }
        if (a > best) best = a;
      }
      // Stored only after all the members succeeded. Structs already under way when the map
      // appeared are recorded too, as each one finishes.
      if (memo.known != nullptr) (*memo.known)[v.tp] = best;
      return best;
    }
    case CTF_K_FORWARD:
      return ctf_set_errno(fp, ECTF_INCOMPLETE);
    default:
      // Scalars are taken to be aligned to their own size, so an 8-byte integer gives 8.
      return v.size;
  }
}

}  // namespace

int64_t ctf_align_of(ctf_dict* fp, uint64_t id) {
  align_memo memo;
  return align_of(fp, id, 0, memo);
}

int ctf_array_of(ctf_dict* fp, uint64_t id, ctf_arinfo* info) {
  type_view v;
  if (!view_of(fp, id, &v)) return -1;
  if (v.kind != CTF_K_ARRAY) return static_cast<int>(ctf_set_errno(fp, ECTF_NOTARRAY));
  if (v.vbytes < 12) return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
  info->ctr_contents = ctf_get32(v.vp);
  info->ctr_index = ctf_get32(v.vp + 4);
  info->ctr_nelems = ctf_get32(v.vp + 8);
  return 0;
}

// Accepts aliases of a function type and reports its return type, argument count and whether it
// takes further arguments.
int ctf_function_of(ctf_dict* fp, uint64_t id, ctf_funcinfo* info) {
  type_view v;
  if (!resolved_view(fp, id, &v)) return -1;
  if (v.kind != CTF_K_FUNCTION) return static_cast<int>(ctf_set_errno(fp, ECTF_NOTFUNC));
  if (static_cast<uint64_t>(v.vbytes) < v.vlen * 4ull) return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
  info->ctc_return = ctf_get32(&v.tp->ctt_sizetype);
  info->ctc_argc = v.vlen;
  info->ctc_flags = 0;
  // An argument of type 0 in last place marks a variable argument list and is not counted. Stored
  // arguments 5, 7, 0 give a count of 2 with CTF_FUNC_VARARG set.
  if (v.vlen > 0 && ctf_get32(v.vp + 4 * (v.vlen - 1)) == 0) {
    info->ctc_flags |= CTF_FUNC_VARARG;
    --info->ctc_argc;
  }
  return 0;
}

int ctf_function_args_of(ctf_dict* fp, uint64_t id, uint32_t n, ctf_id_t* ids) {
  ctf_funcinfo fi;
  if (ctf_function_of(fp, id, &fi) < 0) return -1;
  type_view v;
  if (!resolved_view(fp, id, &v)) return -1;
  // Writes at most N ids, and no more than the counted arguments, so the closing 0 of a variable
  // list is never handed out. Entries past the count keep what they held.
  for (uint32_t i = 0; i < n && i < fi.ctc_argc; ++i) ids[i] = ctf_get32(v.vp + 4 * i);
  return 0;
}

int64_t ctf_vlen_of(ctf_dict* fp, uint64_t id) {
  type_view v;
  if (!resolved_view(fp, id, &v)) return -1;
  if (v.kind != CTF_K_STRUCT && v.kind != CTF_K_UNION && v.kind != CTF_K_ENUM)
    return ctf_set_errno(fp, ECTF_NOTSUE);
  return v.vlen;
}

namespace {

// The records of the structs and unions a recursive member walk has
// descended through to reach the one stepping now (outermost first): one
// that holds itself, directly or through others, is damaged, and is told
// apart before the walk goes ever deeper.
thread_local const void* member_descent[kMaxTypeDepth + 1];
thread_local int member_descent_depth = 0;

// OWN is passed separately because the record now being stepped is pushed only when it descends,
// later than this test.
bool descends_into_itself(const void* record, const void* own) {
  if (record == own) return true;
  for (int i = 0; i < member_descent_depth; ++i)
    if (member_descent[i] == record) return true;
  return false;
}

}  // namespace

// Returns the offset of the next member, or -1. With CTF_MN_RECURSE an unnamed struct or union is
// returned itself first, and the following calls return its members through a nested iterator. The
// end and damage found on the way both free the iterator and reset *ITP, and ctf_error tells them
// apart.
int64_t ctf_member_step(ctf_dict* fp, uint64_t id, ctf_iter** itp, const char** name,
                        ctf_id_t* membtype, int flags) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    type_view v;
    if (!resolved_view(fp, id, &v)) return -1;
    if (v.kind != CTF_K_STRUCT && v.kind != CTF_K_UNION) return ctf_set_errno(fp, ECTF_NOTSOU);
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_member_step);
    it->ctn_owner = fp;
    // Only the record, its owner and the member count are kept; the rest of the view is rebuilt on
    // each call. ctn_stride and ctn_next are not set here, so a fresh iterator has to start with
    // both at zero.
    it->ctn_record = v.tp;
    it->ctn_cursor = v.ofp;
    it->ctn_count = v.vlen;
    it->ctn_index = 0;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_member_step))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  ctf_dict* ofp = static_cast<ctf_dict*>(it->ctn_cursor);
  type_view v;
  v.ofp = ofp;
  v.tp = static_cast<const ctf_type_t*>(it->ctn_record);
  v.vlen = static_cast<uint32_t>(it->ctn_count);
  ofp->ctf_vops->ctfo_get_ctt_size(ofp, v.tp, &v.size, nullptr);
  v.vp = ctf_vardata_of(ofp, v.tp, &v.vbytes);

  for (;;) {
    if (it->ctn_stride != 0) {
      // Descending into the unnamed struct or union member just returned.
      ctf_lmember_t outer;
      // ctn_index was already moved past the unnamed member, so its record is at one less. It is
      // read again for its offset.
      if (!member_at(fp, v, it->ctn_index - 1, &outer)) break;
      if (member_descent_depth >= kMaxTypeDepth) {
        ctf_iter_free(it->ctn_next);
        it->ctn_next = nullptr;
        ctf_set_errno(fp, ECTF_CORRUPT);
        break;
      }
      member_descent[member_descent_depth++] = v.tp;
      // The nested iterator belongs to OFP, so each later step must pass that same dictionary or
      // fail its owner check.
      int64_t off = ctf_member_step(ofp, it->ctn_pending, &it->ctn_next, name, membtype, flags);
      --member_descent_depth;
      if (off >= 0) {
        // A damaged offset that does not fit the answer's range ends the
        // walk (a negative answer would leave this iterator to the caller).
        const uint64_t sum = static_cast<uint64_t>(off) + member_offset(outer);
        if (member_offset(outer) > static_cast<uint64_t>(INT64_MAX) ||
            sum > static_cast<uint64_t>(INT64_MAX)) {
          ctf_iter_free(it->ctn_next);
          it->ctn_next = nullptr;
          ctf_set_errno(fp, ECTF_CORRUPT);
          break;
        }
        return static_cast<int64_t>(sum);
      }
      // The inner members are used up or have failed. Clearing the flag lets the loop go on with
      // the next outer member in the same call.
      it->ctn_stride = 0;
      if (ofp->ctf_error != ECTF_NEXT_END) {
        fp->ctf_error = ofp->ctf_error;
        ctf_iter_free(it->ctn_next);
        it->ctn_next = nullptr;
        break;
      }
      if (!CTF_INTERNAL_CHECK(fp, (it->ctn_next == nullptr))) break;
    }
    if (it->ctn_index >= it->ctn_count) {
      ctf_iter_free(it);
      *itp = nullptr;
      return ctf_set_errno(fp, ECTF_NEXT_END);
    }
    ctf_lmember_t m;
    if (!member_at(fp, v, it->ctn_index, &m)) break;
    if (member_offset(m) > static_cast<uint64_t>(INT64_MAX)) {
      ctf_set_errno(fp, ECTF_CORRUPT);
      break;
    }
    ++it->ctn_index;
    const char* nm = ctf_string(ofp, m.ctlm_name);
    if (name != nullptr) *name = nm;
    if (membtype != nullptr) *membtype = m.ctlm_type;
    if (nm[0] == '\0' && (flags & CTF_MN_RECURSE)) {
      ctf_id_t k = ctf_kind_of(ofp, m.ctlm_type);
      if (k == CTF_K_STRUCT || k == CTF_K_UNION) {
        ctf_id_t r = ctf_type_unalias_unsliced(ofp, m.ctlm_type);
        type_view inner;
        // Tested before the descent is scheduled, so that a struct holding itself ends the walk
        // with ECTF_CORRUPT instead of nesting until the depth limit.
        if (r != CTF_ERR && resolved_view(ofp, static_cast<uint64_t>(r), &inner) &&
            descends_into_itself(inner.tp, v.tp)) {
          ctf_set_errno(fp, ECTF_CORRUPT);
          break;
        }
        if (r != CTF_ERR) {
          // Schedules the descent for the next call, as this one still has to return the unnamed
          // member. The resolved id is kept so that the nested step starts directly at the struct.
          it->ctn_pending = static_cast<uint64_t>(r);
          it->ctn_stride = 1;
        }
      }
    }
    return static_cast<int64_t>(member_offset(m));
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return -1;
}

namespace {

// CHAIN holds the records of the structs and unions searched on the way to
// this one (DEPTH of them): one holding itself is damaged, and so is the
// whole search (a second unnamed member would search the loop again).
int member_named(ctf_dict* fp, uint64_t id, const char* name, ctf_membinfo* info, int depth,
                 const void** chain) {
  // Depth may reach kMaxTypeDepth itself, which is why the chain array of the caller has one slot
  // more.
  if (depth > kMaxTypeDepth) return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
  type_view v;
  if (!resolved_view(fp, id, &v)) return -1;
  if (v.kind != CTF_K_STRUCT && v.kind != CTF_K_UNION)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTSOU));
  for (int d = 0; d < depth; ++d)
    if (chain[d] == v.tp) return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
  chain[depth] = v.tp;
  for (uint32_t i = 0; i < v.vlen; ++i) {
    ctf_lmember_t m;
    if (!member_at(fp, v, i, &m)) return -1;
    const char* nm = ctf_string(v.ofp, m.ctlm_name);
    if (nm[0] == '\0') {
      ctf_id_t k = ctf_kind_of(v.ofp, m.ctlm_type);
      if (k == CTF_K_STRUCT || k == CTF_K_UNION) {
        // Searches depth first in member order, so a match inside an unnamed member wins over a
        // later one outside it. INFO gets the innermost offset, and each level adds its own on the
        // way back.
        if (member_named(v.ofp, m.ctlm_type, name, info, depth + 1, chain) == 0) {
          info->ctm_offset += member_offset(m);
          return 0;
        }
        // A name not found inside is normal and the loop goes on with the next member. Corruption
        // ends the whole search and is passed up through every level.
        if (v.ofp->ctf_error == ECTF_CORRUPT) {
          if (v.ofp != fp) fp->ctf_error = ECTF_CORRUPT;
          return -1;
        }
      }
    } else if (strcmp(nm, name) == 0) {
      info->ctm_type = m.ctlm_type;
      info->ctm_offset = member_offset(m);
      return 0;
    }
  }
  return static_cast<int>(ctf_set_errno(fp, ECTF_NOMEMBNAM));
}

// The enum record of ID, seen through one slice.
bool enum_view(ctf_dict* fp, uint64_t id, type_view* v) {
  if (!resolved_view(fp, id, v)) return false;
  if (v->kind == CTF_K_SLICE && !view_of(fp, ctf_get32(v->vp), v)) return false;
  if (v->kind != CTF_K_ENUM) {
    ctf_set_errno(fp, ECTF_NOTENUM);
    return false;
  }
  // Enumerators take 8 bytes, name then value. Checking the total once here lets the loops that
  // use the view read each entry without a test of their own.
  if (static_cast<uint64_t>(v->vbytes) < v->vlen * 8ull) {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return false;
  }
  return true;
}

}  // namespace

int ctf_member_named(ctf_dict* fp, uint64_t id, const char* name, ctf_membinfo* info) {
  const void* chain[kMaxTypeDepth + 1];
  return member_named(fp, id, name, info, 0, chain);
}

// Calls FN for each direct member; with flags 0 unnamed structs are reported but not entered. A
// nonzero result from FN stops the loop and becomes the answer.
int ctf_member_each(ctf_dict* fp, uint64_t id, ctf_member_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  const char* name;
  ctf_id_t type;
  int64_t off;
  while ((off = ctf_member_step(fp, id, &it, &name, &type, 0)) >= 0) {
    int r = fn(name, type, static_cast<uint64_t>(off), arg);
    if (r != 0) {
      // The step function frees the iterator only at its end or on damage, so leaving early has to
      // do it here.
      ctf_iter_free(it);
      return r;
    }
  }
  return fp->ctf_error == ECTF_NEXT_END ? 0 : -1;
}

int ctf_enumerator_value(ctf_dict* fp, uint64_t id, const char* name, int* value) {
  type_view v;
  if (!enum_view(fp, id, &v)) return -1;
  for (uint32_t i = 0; i < v.vlen; ++i) {
    if (strcmp(ctf_string(v.ofp, ctf_get32(v.vp + 8 * i)), name) == 0) {
      if (value != nullptr) *value = static_cast<int32_t>(ctf_get32(v.vp + 8 * i + 4));
      return 0;
    }
  }
  return static_cast<int>(ctf_set_errno(fp, ECTF_NOENUMNAM));
}

const char* ctf_enumerator_name(ctf_dict* fp, uint64_t id, int value) {
  type_view v;
  if (!enum_view(fp, id, &v)) return nullptr;
  // When several enumerators share a value, the first in record order gives the name.
  for (uint32_t i = 0; i < v.vlen; ++i)
    if (static_cast<int32_t>(ctf_get32(v.vp + 8 * i + 4)) == value)
      return ctf_string(v.ofp, ctf_get32(v.vp + 8 * i));
  return static_cast<const char*>(ctf_set_errno_null(fp, ECTF_NOENUMNAM));
}

int ctf_enumerator_each(ctf_dict* fp, uint64_t id, ctf_enum_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  const char* name;
  int value = 0;
  while ((name = ctf_enumerator_step(fp, id, &it, &value)) != nullptr) {
    int r = fn(name, value, arg);
    if (r != 0) {
      ctf_iter_free(it);
      return r;
    }
  }
  return fp->ctf_error == ECTF_NEXT_END ? 0 : -1;
}

// Finds a recorded pointer to the type through ctf_ptr_index. The first pass tries the id as
// given, the second the type behind its aliases, so a pointer to a typedef is preferred over one
// to its target.
ctf_id_t ctf_pointer_to(ctf_dict* fp, uint64_t id) {
  for (int pass = 0; pass < 2; ++pass) {
    ctf_dict* ofp = ctf_type_owner(fp, id);
    if (ofp == nullptr) return ctf_set_errno(fp, ECTF_NOPARENT);
    const uint32_t idx = ctf_index_of(ofp, id);
    if (idx < ofp->ctf_ptr_index_len && ofp->ctf_ptr_index[idx] != 0) {
      uint64_t pid = ofp->ctf_ptr_index[idx];
      // The table stores bare indexes. With a parent limit of 0x7fffffff, index 5 in a child
      // becomes id 0x80000005.
      if (ofp->ctf_flags & LWEND_CHILD) pid |= static_cast<uint64_t>(ofp->ctf_parent_limit) + 1;
      return static_cast<ctf_id_t>(pid);
    }
    if (pass == 0) {
      ctf_id_t r = ctf_type_unalias(fp, id);
      if (r == CTF_ERR) return ctf_set_errno(fp, ECTF_NOTYPE);
      id = static_cast<uint64_t>(r);
    }
  }
  return ctf_set_errno(fp, ECTF_NOTYPE);
}

// Walks the types of FP itself, not those of its parent, in order of index. Types without the root
// flag are passed over unless WANT_HIDDEN is set.
ctf_id_t ctf_type_step(ctf_dict* fp, ctf_iter** itp, int* root, int want_hidden) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_type_step);
    it->ctn_owner = fp;
    // Index 0 is no type, so counting starts at 1.
    it->ctn_count = 1;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_type_step))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  const uint64_t base =
      (fp->ctf_flags & LWEND_CHILD) ? static_cast<uint64_t>(fp->ctf_parent_limit) + 1 : 0;
  // ctf_typemax is read again on each call, so if it grows during a walk the walk grows with it.
  while (it->ctn_count <= fp->ctf_typemax) {
    const uint64_t id = it->ctn_count++ | base;
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    // An index without a record leaves a gap that is skipped. The lookup still sets ctf_error,
    // which has a meaning only after CTF_ERR was returned.
    if (tp == nullptr) continue;
    const int r = static_cast<int>(ofp->ctf_vops->ctfo_get_root(ctf_get32(&tp->ctt_info)));
    if (!want_hidden && !r) continue;
    if (root != nullptr) *root = r;
    return static_cast<ctf_id_t>(id);
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_errno(fp, ECTF_NEXT_END);
}

int ctf_type_each(ctf_dict* fp, ctf_type_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it, nullptr, 0)) != CTF_ERR) {
    int r = fn(id, arg);
    if (r != 0) {
      ctf_iter_free(it);
      return r;
    }
  }
  return fp->ctf_error == ECTF_NEXT_END ? 0 : -1;
}

// Like ctf_type_each, but hidden types are included and FN is told the root flag.
int ctf_type_each_all(ctf_dict* fp, ctf_type_all_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  ctf_id_t id;
  int root = 0;
  while ((id = ctf_type_step(fp, &it, &root, 1)) != CTF_ERR) {
    int r = fn(id, root, arg);
    if (r != 0) {
      ctf_iter_free(it);
      return r;
    }
  }
  return fp->ctf_error == ECTF_NEXT_END ? 0 : -1;
}

// Yields the static variables first and then the chain of dynamic ones. The iterator's count is
// not set here and has to start at 0.
ctf_id_t ctf_variable_step(ctf_dict* fp, ctf_iter** itp, const char** name) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    if ((fp->ctf_flags & LWEND_CHILD) && fp->ctf_parent_ref == nullptr)
      return ctf_set_errno(fp, ECTF_NOPARENT);
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_variable_step);
    it->ctn_owner = fp;
    it->ctn_cursor = fp->ctf_dynvars.first;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_variable_step))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  if (it->ctn_count < fp->ctf_nstatic_vars) {
    const ctf_variable_t* vp = fp->ctf_static_vars + it->ctn_count++;
    if (name != nullptr) *name = ctf_string(fp, ctf_get32(&vp->ctv_name));
    return ctf_get32(&vp->ctv_type);
  }
  if (it->ctn_cursor != nullptr) {
    ctf_dynvar* dvd = static_cast<ctf_dynvar*>(it->ctn_cursor);
    // The cursor moves on before the variable is handed out, so the next call does not need this
    // entry again.
    it->ctn_cursor = ctf_chain_next_of(dvd);
    if (name != nullptr) *name = dvd->dvd_name;
    return static_cast<ctf_id_t>(dvd->dvd_type);
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_errno(fp, ECTF_NEXT_END);
}

int ctf_variable_each(ctf_dict* fp, ctf_variable_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  const char* name = nullptr;
  ctf_id_t type;
  while ((type = ctf_variable_step(fp, &it, &name)) != CTF_ERR) {
    int r = fn(name, type, arg);
    if (r != 0) {
      ctf_iter_free(it);
      return r;
    }
  }
  return fp->ctf_error == ECTF_NEXT_END ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Ordering, compatibility and walks.

namespace {

// Moves to the owner, so that a parent's type reached from two children becomes the same pair of
// dictionary and id. Without a parent the dictionary is left as it was.
void to_owner(ctf_dict** fpp, ctf_id_t* type) {
  ctf_dict* o = ctf_type_owner(*fpp, static_cast<uint64_t>(*type));
  if (o != nullptr) *fpp = o;
}

// Returns 1 or 0, or -1 when types nest too deeply. Lookup failures count as not compatible.
int compatible(ctf_dict* lfp, ctf_id_t ltype, ctf_dict* rfp, ctf_id_t rtype, int depth) {
  if (depth > kMaxTypeDepth) return static_cast<int>(ctf_set_errno(lfp, ECTF_CORRUPT));
  to_owner(&lfp, &ltype);
  to_owner(&rfp, &rtype);
  if (lfp == rfp && ltype == rtype) return 1;
  ctf_id_t lr = ctf_type_unalias(lfp, static_cast<uint64_t>(ltype));
  ctf_id_t rr = ctf_type_unalias(rfp, static_cast<uint64_t>(rtype));
  if (lr == CTF_ERR || rr == CTF_ERR) return 0;
  type_view l, r;
  if (!view_of(lfp, static_cast<uint64_t>(lr), &l) || !view_of(rfp, static_cast<uint64_t>(rr), &r))
    return 0;
  // Must come before the comparison of kinds, which would refuse the pair. No size is compared for
  // an enum against an integer.
  if ((l.kind == CTF_K_ENUM && r.kind == CTF_K_INTEGER) ||
      (l.kind == CTF_K_INTEGER && r.kind == CTF_K_ENUM))
    return 1;
  if (l.kind != r.kind) return 0;
  const char* ln = ctf_string(l.ofp, ctf_get32(&l.tp->ctt_nameoff));
  const char* rn = ctf_string(r.ofp, ctf_get32(&r.tp->ctt_nameoff));
  switch (l.kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
    case CTF_K_ENUM: {
      ctf_encoding le, re;
      if (ctf_encoding_of(lfp, static_cast<uint64_t>(lr), &le) < 0 ||
          ctf_encoding_of(rfp, static_cast<uint64_t>(rr), &re) < 0)
        return 0;
      if (memcmp(&le, &re, sizeof le) != 0) return 0;
      return l.kind != CTF_K_ENUM || strcmp(ln, rn) == 0;
    }
    case CTF_K_POINTER:
      // Only pointers and arrays recurse, so the types compared are those pointed to, not the
      // names of the pointers.
      return compatible(lfp, ctf_get32(&l.tp->ctt_sizetype), rfp, ctf_get32(&r.tp->ctt_sizetype),
                        depth + 1);
    case CTF_K_ARRAY: {
      ctf_arinfo la{}, ra{};
      if (ctf_array_of(lfp, static_cast<uint64_t>(lr), &la) < 0 ||
          ctf_array_of(rfp, static_cast<uint64_t>(rr), &ra) < 0)
        return 0;
      return la.ctr_nelems == ra.ctr_nelems &&
             compatible(lfp, la.ctr_contents, rfp, ra.ctr_contents, depth + 1) == 1 &&
             compatible(lfp, la.ctr_index, rfp, ra.ctr_index, depth + 1) == 1;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      // Members are not compared. A list node that points to its own kind therefore ends here
      // instead of leading round in a circle.
      return strcmp(ln, rn) == 0 &&
             ctf_size_of(lfp, static_cast<uint64_t>(lr)) == ctf_size_of(rfp, static_cast<uint64_t>(rr));
    case CTF_K_FORWARD:
      return strcmp(ln, rn) == 0;
    default:
      return 0;
  }
}

// Visits a type before its members, in record order. FN gets the id as written, typedefs included,
// and any nonzero result ends the walk and is returned.
int walk(ctf_dict* fp, ctf_id_t type, const char* name, uint64_t offset, int depth,
         ctf_visit_fn fn, void* arg) {
  if (depth > kMaxTypeDepth) return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
  ctf_id_t r = ctf_type_unalias(fp, static_cast<uint64_t>(type));
  if (r == CTF_ERR) {
    // A type that cannot be represented is still shown to FN but has nothing below it. Other
    // failures to resolve end the walk.
    if (fp->ctf_error != ECTF_NONREPRESENTABLE) return -1;
    return fn(name, type, offset, depth, arg);
  }
  int rc = fn(name, type, offset, depth, arg);
  if (rc != 0) return rc;
  type_view v;
  if (!view_of(fp, static_cast<uint64_t>(r), &v)) return -1;
  if (v.kind != CTF_K_STRUCT && v.kind != CTF_K_UNION) return 0;
  for (uint32_t i = 0; i < v.vlen; ++i) {
    ctf_lmember_t m;
    if (!member_at(fp, v, i, &m)) return -1;
    // Offsets add up from the starting type: a struct at 64 with a member at 32 passes 96, one
    // level deeper. Member ids and names are read through the struct's owner.
    rc = walk(v.ofp, m.ctlm_type, ctf_string(v.ofp, m.ctlm_name), offset + member_offset(m),
              depth + 1, fn, arg);
    if (rc != 0) {
      if (rc < 0 && v.ofp != fp) fp->ctf_error = v.ofp->ctf_error;
      return rc;
    }
  }
  return 0;
}

}  // namespace

// A nesting failure, returned as -1 inside, counts as not compatible here.
int ctf_types_compatible(ctf_dict* lfp, ctf_id_t ltype, ctf_dict* rfp, ctf_id_t rtype) {
  return compatible(lfp, ltype, rfp, rtype, 0) == 1;
}

// Orders by owning dictionary first, then by id, with 0 only for the same type. Dictionaries
// compare by address, so the order holds within one run but is no basis for stored output.
int ctf_types_order(ctf_dict* lfp, ctf_id_t ltype, ctf_dict* rfp, ctf_id_t rtype) {
  to_owner(&lfp, &ltype);
  to_owner(&rfp, &rtype);
  // std::less gives a total order even for pointers to unrelated objects, which the plain <
  // operator does not promise.
  if (lfp != rfp) return std::less<const ctf_dict*>()(lfp, rfp) ? -1 : 1;
  return ltype < rtype ? -1 : ltype > rtype ? 1 : 0;
}

// Starts with an empty name, offset 0 and depth 0, so FN can tell the starting type from members
// by its depth.
int ctf_type_walk(ctf_dict* fp, ctf_id_t type, ctf_visit_fn fn, void* arg) {
  return walk(fp, type, "", 0, 0, fn, arg);
}
