// Type records by id and the small queries that opening a dictionary
// relies on: kinds, names, encodings and enumerators.

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

int ctf_type_isparent(const ctf_dict* fp, uint64_t id) { return id <= fp->ctf_parent_limit; }
int ctf_type_ischild(const ctf_dict* fp, uint64_t id) { return id > fp->ctf_parent_limit; }

ctf_dict* ctf_type_owner(ctf_dict* fp, uint64_t id) {
  if ((fp->ctf_flags & LWEND_CHILD) && ctf_type_isparent(fp, id)) return fp->ctf_parent_ref;
  return fp;
}

const ctf_type_t* ctf_type_record_of(ctf_dict** fpp, uint64_t id) {
  ctf_dict* fp = *fpp;
  ctf_dict* owner = ctf_type_owner(fp, id);
  if (owner == nullptr) return static_cast<const ctf_type_t*>(ctf_set_errno_null(fp, ECTF_NOPARENT));
  const uint32_t idx = ctf_index_of(owner, id);
  if (id > CTF_MAX_TYPE || idx == 0 || idx > owner->ctf_typemax)
    return static_cast<const ctf_type_t*>(ctf_set_errno_null(owner, ECTF_BADID));
  *fpp = owner;
  if (idx <= owner->ctf_static_types)
    return reinterpret_cast<const ctf_type_t*>(owner->ctf_buf + owner->ctf_type_offsets[idx]);
  ctf_dyntype* dtd = static_cast<ctf_dyntype*>(ctf_dynhash_get(owner->ctf_dyntypes_by_id, ctf_word_key(id)));
  if (dtd == nullptr) return static_cast<const ctf_type_t*>(ctf_set_errno_null(owner, ECTF_BADID));
  return &dtd->dtd_data;
}

const unsigned char* ctf_vardata_of(ctf_dict* fp, const ctf_type_t* tp, int64_t* vbytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tp);
  const unsigned char* buf = fp->ctf_buf;
  if (buf != nullptr && p >= buf && p < buf + fp->ctf_body_size) {
    int64_t size, inc;
    fp->ctf_vops->ctfo_get_ctt_size(fp, tp, &size, &inc);
    int64_t vb = fp->ctf_vops->ctfo_get_vbytes(fp, fp->ctf_vops->ctfo_get_kind(tp->ctt_info), size,
                                              fp->ctf_vops->ctfo_get_vlen(tp->ctt_info));
    if (vbytes != nullptr) *vbytes = vb;
    return p + inc;
  }
  const ctf_dyntype* dtd = reinterpret_cast<const ctf_dyntype*>(p - offsetof(ctf_dyntype, dtd_data));
  if (vbytes != nullptr) *vbytes = static_cast<int64_t>(dtd->dtd_vlen_alloc);
  return dtd->dtd_vlen;
}

ctf_id_t ctf_raw_kind_of(ctf_dict* fp, uint64_t id) {
  const ctf_type_t* tp = ctf_type_record_of(&fp, id);
  if (tp == nullptr) return CTF_ERR;
  return fp->ctf_vops->ctfo_get_kind(tp->ctt_info);
}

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
  return ctf_raw_kind_of(fp, ctf_get32(vp));
}

const char* ctf_name_of(ctf_dict* fp, uint64_t id) {
  const ctf_type_t* tp = ctf_type_record_of(&fp, id);
  if (tp == nullptr) return nullptr;
  const char* s = ctf_string_raw(fp, tp->ctt_nameoff);
  return s != nullptr ? s : "";
}

uint32_t ctf_name_table_find(ctf_dict* fp, uint32_t kind, const char* name) {
  return ctf_names_get_type(ctf_names_of_kind(fp, kind), name);
}

namespace {

// Follows typedefs and qualifiers, at most as many steps as there are
// types, so that a cycle ends.  0 with FP's error set on failure.
uint64_t follow_aliases(ctf_dict* fp, uint64_t id) {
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
        if (!have_slice) {
          have_slice = true;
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
  return static_cast<int>(ctf_set_errno(fp, ECTF_CORRUPT));
}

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
    it->ctn_index = ofp->ctf_vops->ctfo_get_vlen(tp->ctt_info);
    it->ctn_cursor = const_cast<unsigned char*>(ctf_vardata_of(ofp, tp, nullptr));
    *itp = it;
  }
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
  if (value != nullptr) *value = static_cast<int32_t>(ctf_get32(ep + 4));
  it->ctn_cursor = const_cast<unsigned char*>(ep + sizeof(ctf_enumerator_t));
  --it->ctn_index;
  return name;
}

int ctf_note_enum_constant(ctf_dict* fp, uint64_t enum_id, const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // The tables keep the interned copy of the name.
  if (ctf_str_intern(fp, name) == 0) return -1;
  const void* key = name;
  ctf_dynhash_get_kv(fp->ctf_string_atoms, name, &key, nullptr);
  if (ctf_names_get_type(fp->ctf_other_names, name) != 0) {
    if (ctf_keyset_add(fp->ctf_enum_clashes, key) < 0) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    return 0;
  }
  if (ctf_dynhash_put(fp->ctf_other_names, const_cast<void*>(key), ctf_word_key(enum_id)) < 0)
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  return 0;
}
