// Variables, the types of symbols, and copying a type with everything it
// refers to from one dictionary into another.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

// ---------------------------------------------------------------------------
// Variables.

ctf_dynvar* ctf_dynvar_get(ctf_dict* fp, const char* name) {
  return static_cast<ctf_dynvar*>(ctf_dynhash_get(fp->ctf_dynvars_by_name, name));
}

void ctf_dynvar_delete(ctf_dict* fp, ctf_dynvar* dvd) {
  // The table entry is removed only when it leads to this very variable, since another variable of
  // the same name may own it. This comes before the frees, because the table was given dvd_name
  // itself as its key.
  if (ctf_dynhash_get(fp->ctf_dynvars_by_name, dvd->dvd_name) == dvd)
    ctf_dynhash_delete(fp->ctf_dynvars_by_name, dvd->dvd_name);
  ctf_chain_unlink(&fp->ctf_dynvars, dvd);
  free(dvd->dvd_name);
  free(dvd);
}

// The table is filled before the list, so a failed insertion leaves the list untouched and DVD
// still with the caller.
int ctf_dynvar_insert(ctf_dict* fp, ctf_dynvar* dvd) {
  if (ctf_dynhash_put(fp->ctf_dynvars_by_name, dvd->dvd_name, dvd) < 0)
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  ctf_chain_push_back(&fp->ctf_dynvars, dvd);
  return 0;
}

// Adds the variable without checking whether the name is taken; ctf_add_variable_once does that
// check first. A null name is stored as the empty string.
int ctf_add_variable_raw(ctf_dict* fp, const char* name, ctf_id_t type) {
  ctf_dict* tmp = fp;
  if (ctf_type_record_of(&tmp, static_cast<uint64_t>(type)) == nullptr) {
    // The lookup can move tmp to another dictionary, such as the parent, and leave the error
    // there. Callers inspect FP, so the code is carried over.
    if (tmp != fp) fp->ctf_error = tmp->ctf_error;
    return -1;
  }
  // A type that cannot be represented is refused, but other failures to resolve it are let
  // through. The error is read only after a CTF_ERR result, so an older code left in FP has no
  // effect.
  if (ctf_type_unalias(fp, static_cast<uint64_t>(type)) == CTF_ERR &&
      fp->ctf_error == ECTF_NONREPRESENTABLE)
    return -1;
  ctf_dynvar* dvd = static_cast<ctf_dynvar*>(calloc(1, sizeof(ctf_dynvar)));
  if (dvd == nullptr) return static_cast<int>(ctf_set_errno(fp, EAGAIN));
  dvd->dvd_name = strdup(name != nullptr ? name : "");
  if (dvd->dvd_name == nullptr) {
    free(dvd);
    return static_cast<int>(ctf_set_errno(fp, EAGAIN));
  }
  dvd->dvd_type = static_cast<uint64_t>(type);
  dvd->dvd_snapshots = fp->ctf_snapshot_count;
  if (ctf_dynhash_put(fp->ctf_dynvars_by_name, dvd->dvd_name, dvd) < 0) {
    // Neither the table nor the list refers to the variable yet, so both allocations are released
    // here.
    free(dvd->dvd_name);
    free(dvd);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  ctf_chain_push_back(&fp->ctf_dynvars, dvd);
  return 0;
}

int ctf_add_variable_once(ctf_dict* fp, const char* name, ctf_id_t type) {
  if (ctf_variable_type_here(fp, name) != CTF_ERR)
    return static_cast<int>(ctf_set_errno(fp, ECTF_DUPLICATE));
  // The lookup is expected to fail with ECTF_NOTYPEDAT, meaning the name is free. Another code is
  // a real failure and is passed on instead of being read as permission to add.
  if (fp->ctf_error != ECTF_NOTYPEDAT) return -1;
  return ctf_add_variable_raw(fp, name, type);
}

// ---------------------------------------------------------------------------
// Symbol types.

int ctf_add_symbol_type_raw(ctf_dict* fp, int is_function, const char* name, ctf_id_t type) {
  // Functions and data objects have separate tables, so the flag decides where the name is entered
  // as well as whether the kind is checked.
  ctf_dynhash* h = is_function ? fp->ctf_function_syms : fp->ctf_object_syms;
  ctf_dict* tmp = fp;
  if (ctf_type_record_of(&tmp, static_cast<uint64_t>(type)) == nullptr) {
    if (tmp != fp) fp->ctf_error = tmp->ctf_error;
    return -1;
  }
  if (is_function && ctf_kind_of(fp, static_cast<uint64_t>(type)) != CTF_K_FUNCTION)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTFUNC));
  char* copy = strdup(name);
  if (copy == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  // The table stores the type ID itself, packed into the value pointer, so there is no value to
  // allocate. The copied name becomes the key and is freed here only when the insertion fails.
  if (ctf_dynhash_put(h, copy, ctf_word_key(static_cast<uint64_t>(type))) < 0) {
    free(copy);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  return 0;
}

int ctf_add_symbol_type(ctf_dict* fp, int is_function, const char* name, ctf_id_t type) {
  // A successful lookup means that the name already has a type. ctf_add_symbol_type_raw leaves
  // this check out.
  if (ctf_symbol_type(fp, 0, name, 0, is_function ? 1 : 0) != CTF_ERR)
    return static_cast<int>(ctf_set_errno(fp, ECTF_DUPLICATE));
  return ctf_add_symbol_type_raw(fp, is_function, name, type);
}

int ctf_add_data_symbol(ctf_dict* fp, const char* name, ctf_id_t type) {
  return ctf_add_symbol_type(fp, 0, name, type);
}
int ctf_add_function_symbol(ctf_dict* fp, const char* name, ctf_id_t type) {
  return ctf_add_symbol_type(fp, 1, name, type);
}

// ---------------------------------------------------------------------------
// Copying types.

namespace {

// Key destructor of the type mapping tables, whose keys ctf_type_mapping_add allocates with
// malloc.
void free_key(void* p) { free(p); }

// Recursion of a copy follows the source's type graph; a damaged source
// whose references run deeper than any real program stops here.
constexpr int kMaxCopyDepth = 4096;

// Finds the DST type that SRC_TYPE was mapped to earlier, or 0 when there is none. The key is the
// owning dictionary plus the index there, so a parent's type matches the same entry whether it is
// reached through the parent or through a child.
ctf_id_t mapped_in(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type) {
  ctf_dict* owner = ctf_type_owner(src, static_cast<uint64_t>(src_type));
  if (owner == nullptr) return 0;
  ctf_dict_type_key key = {owner, ctf_index_of(owner, static_cast<uint64_t>(src_type))};
  // A mapping is kept in the dictionary that owns the target type, which may be DST's parent, so
  // both tables are searched.
  for (ctf_dict* d : {dst, dst->ctf_parent_ref}) {
    if (d == nullptr || d->ctf_link_type_mapping == nullptr) continue;
    uint64_t idx = ctf_word_of(ctf_dynhash_get(d->ctf_link_type_mapping, &key));
    if (idx == 0) continue;
    // Tables hold bare indexes, and a child's IDs carry an extra bit above the parent's range.
    // With a parent limit of 0x7fffffff, index 5 in a child becomes 0x80000005; in a dictionary
    // without a parent it stays 5.
    if (d->ctf_parent_ref != nullptr) idx |= static_cast<uint64_t>(d->ctf_parent_limit) + 1;
    return static_cast<ctf_id_t>(idx);
  }
  return 0;
}

struct member_check {
  ctf_dict* dst;
  ctf_id_t dst_type;
  bool differ;
};

// Called for the source's members, it looks each one up by name in the destination type and
// compares offsets. Member types are not compared. The verdict is left in differ, which the caller
// reads.
int check_member(const char* name, ctf_id_t, uint64_t offset, void* arg) {
  member_check* c = static_cast<member_check*>(arg);
  // An unnamed member cannot be looked up by name, so it is passed over.
  if (name[0] == '\0') return 0;
  ctf_membinfo mi;
  if (ctf_member_named(c->dst, static_cast<uint64_t>(c->dst_type), name, &mi) < 0) {
    ctf_report(c->dst, 0, ctf_last_error(c->dst), "conflict due to struct member %s iteration error",
               name);
    c->differ = true;
    return 1;
  }
  if (mi.ctm_offset != offset) {
    ctf_report(c->dst, 1, ECTF_CONFLICT, "conflict due to struct member %s offset change: %lx versus %lx",
               name, static_cast<unsigned long>(mi.ctm_offset), static_cast<unsigned long>(offset));
    c->differ = true;
    return 1;
  }
  return 0;
}

// The dictionary searched and the one that receives messages are separate fields, because the
// second of the two enum passes searches the source while still reporting to the destination.
struct enum_check {
  ctf_dict* other;
  ctf_id_t other_type;
  ctf_dict* report;
  bool differ;
};

// Checks one direction: the given enumerator must exist on the other side with the same value.
// copy_type runs it both ways, since {A=0} against {A=0, B=1} shows no difference until B is
// looked up in the smaller enum.
int check_enumerator(const char* name, int value, void* arg) {
  enum_check* c = static_cast<enum_check*>(arg);
  int other = 0;
  if (ctf_enumerator_value(c->other, static_cast<uint64_t>(c->other_type), name, &other) < 0) {
    ctf_report(c->report, 0, ctf_last_error(c->other), "conflict due to enum %s iteration error", name);
    c->differ = true;
    return 1;
  }
  if (other != value) {
    ctf_report(c->report, 1, ECTF_CONFLICT, "conflict due to enum value change: %i versus %i", value,
               other);
    c->differ = true;
    return 1;
  }
  return 0;
}

ctf_id_t copy_type(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type, ctf_dict* track, int depth);

// Copies a type that another type refers to. ID 0 stands for no type and stays 0. A mapping is
// taken at once only if the type was already met during this ctf_add_type call, which also ends
// reference cycles; otherwise copy_type decides whether an older mapping still fits.
ctf_id_t copy_ref(ctf_dict* dst, ctf_dict* src, ctf_id_t ref, ctf_dict* track, int depth) {
  if (ref == 0) return 0;
  ctf_id_t m = mapped_in(dst, src, ref);
  if (m != 0 && ctf_dynhash_get(track->ctf_add_processing, ctf_word_key(static_cast<uint64_t>(ref))) != nullptr)
    return m;
  return copy_type(dst, src, ref, track, depth + 1);
}

ctf_id_t conflict(ctf_dict* dst) { return ctf_set_errno(dst, ECTF_CONFLICT); }

// Gives the new function type TYPE its source's name, visible by name when
// the type is root-visible.
int name_function(ctf_dict* dst, ctf_id_t type, const char* name) {
  ctf_dyntype* dtd = ctf_dyntype_get(dst, static_cast<uint64_t>(type));
  if (dtd == nullptr) return static_cast<int>(ctf_set_errno(dst, ECTF_BADID));
  dtd->dtd_data.ctt_nameoff = ctf_str_intern_ref(dst, name, &dtd->dtd_data.ctt_nameoff);
  // The caller passes non-empty names only, so offset 0, that of the empty string, means that
  // interning failed.
  if (dtd->dtd_data.ctt_nameoff == 0) return static_cast<int>(ctf_set_errno(dst, EAGAIN));
  if ((dtd->dtd_data.ctt_info >> 25) & 1) {
    if (ctf_names_ready(dst) < 0) return -1;
    // The name table is given the destination's own interned string as key. NAME points into the
    // source dictionary and may not outlive it.
    const void* key = nullptr;
    if (!ctf_dynhash_get_kv(ctf_str_atoms(dst), name, &key, nullptr) ||
        ctf_dynhash_put(dst->ctf_other_names, const_cast<void*>(key), ctf_word_key(dtd->dtd_type)) < 0)
      return static_cast<int>(ctf_set_errno(dst, ENOMEM));
  }
  return 0;
}

// Returns the DST ID for SRC_TYPE, reusing a mapped or equal existing type where it can, and
// otherwise copying the referenced types and adding a new one. TRACK holds the set of source types
// already met in this call. Errors are stored in DST, whichever dictionary raised them.
ctf_id_t copy_type(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type, ctf_dict* track, int depth) {
  if (depth > kMaxCopyDepth) return ctf_set_errno(dst, ECTF_CORRUPT);
  // sfp ends up at the dictionary that owns the record, and the name and info word must be decoded
  // through it. Type IDs in the record are still resolved through SRC.
  ctf_dict* sfp = src;
  const ctf_type_t* stp = ctf_type_record_of(&sfp, static_cast<uint64_t>(src_type));
  if (stp == nullptr) return ctf_set_errno(dst, ctf_last_error(sfp));
  if (ctf_type_unalias(src, static_cast<uint64_t>(src_type)) == CTF_ERR &&
      ctf_last_error(src) == ECTF_NONREPRESENTABLE)
    return ctf_set_errno(dst, ECTF_NONREPRESENTABLE);
  const uint32_t info = ctf_get32(&stp->ctt_info);
  const char* name = ctf_string(sfp, ctf_get32(&stp->ctt_nameoff));
  const uint32_t kind = sfp->ctf_vops->ctfo_get_kind(info);
  const uint32_t root = sfp->ctf_vops->ctfo_get_root(info);
  const uint32_t vlen = sfp->ctf_vops->ctfo_get_vlen(info);

  ctf_id_t mapped = mapped_in(dst, src, src_type);
  if (mapped != 0) {
    if (ctf_dynhash_get(track->ctf_add_processing, ctf_word_key(static_cast<uint64_t>(src_type))) != nullptr)
      return mapped;
    // A mapping from an earlier call is accepted if the kind still matches and, for structs,
    // unions and enums, the member count too. A source struct mapped to a mere forward fails the
    // test and goes on to be copied in full.
    if (ctf_raw_kind_of(dst, static_cast<uint64_t>(mapped)) == kind &&
        ((kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM) ||
         ctf_vlen_of(dst, static_cast<uint64_t>(mapped)) == vlen))
      return mapped;
  }

  // A forward keeps the kind it announces in ctt_sizetype, so a forward to a struct is looked up
  // among the struct names.
  const uint32_t fwd_kind = kind == CTF_K_FORWARD ? ctf_get32(&stp->ctt_sizetype) : kind;
  ctf_id_t existing = 0;
  ctf_id_t existing_kind = -1;
  // Hidden and unnamed types skip the name search. With no usable mapping they get a new type in
  // DST, even if an equal one is there.
  if (root && name[0] != '\0') {
    existing = ctf_name_table_find(dst, fwd_kind, name);
    if (existing != 0) {
      existing_kind = ctf_raw_kind_of(dst, static_cast<uint64_t>(existing));
      if (existing_kind != kind) {
        const bool sue = existing_kind == CTF_K_STRUCT || existing_kind == CTF_K_UNION ||
                         existing_kind == CTF_K_ENUM;
        // A forward asks for less than the full type DST already has, so that type serves for it.
        if (kind == CTF_K_FORWARD && sue) {
          ctf_type_mapping_add(src, src_type, dst, existing);
          return existing;
        }
        const bool src_sue = kind == CTF_K_STRUCT || kind == CTF_K_UNION || kind == CTF_K_ENUM;
        // One other mismatch is allowed: DST has a forward and the source brings the struct, union
        // or enum. The switch below then adds the full type. An integer meeting a typedef of the
        // same name, for instance, is a conflict.
        if (existing_kind != CTF_K_FORWARD || !src_sue) {
          ctf_report(dst, 1, ECTF_CONFLICT,
                     "ctf_add_type: conflict for type %s: kinds differ, new: %i; old (ID %lx): %i",
                     name, static_cast<int>(kind), static_cast<unsigned long>(existing),
                     static_cast<int>(existing_kind));
          return conflict(dst);
        }
      }
    }
  }

  ctf_encoding src_enc = {};
  if (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT || kind == CTF_K_SLICE) {
    if (ctf_encoding_of(src, static_cast<uint64_t>(src_type), &src_enc) < 0)
      return ctf_set_errno(dst, ctf_last_error(src));
    // For integers and floats of the same name, an equal encoding means reuse. A different one
    // conflicts if the existing type is root-visible; a hidden one does not stand in the way, and
    // clearing existing leads to a new type.
    if (existing != 0 && kind != CTF_K_SLICE) {
      ctf_encoding dst_enc;
      if (ctf_encoding_of(dst, static_cast<uint64_t>(existing), &dst_enc) < 0) return CTF_ERR;
      const bool same = memcmp(&src_enc, &dst_enc, sizeof src_enc) == 0;
      ctf_dict* efp = dst;
      const ctf_type_t* etp = ctf_type_record_of(&efp, static_cast<uint64_t>(existing));
      if (etp == nullptr) return CTF_ERR;
      const bool eroot = efp->ctf_vops->ctfo_get_root(ctf_get32(&etp->ctt_info)) != 0;
      if (same) {
        ctf_type_mapping_add(src, src_type, dst, existing);
        return existing;
      }
      if (eroot) return conflict(dst);
      existing = 0;
    }
  }

  // The mark must be set before the switch follows any references, or a type that leads back to
  // itself would not be recognised by copy_ref. The 1 merely makes the value non-null.
  if (ctf_dynhash_put(track->ctf_add_processing, ctf_word_key(static_cast<uint64_t>(src_type)),
                      ctf_word_key(1)) < 0)
    return ctf_set_errno(dst, ENOMEM);

  ctf_id_t result = CTF_ERR;
  switch (kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      result = ctf_add_by_encoding(dst, root, name, &src_enc, kind);
      break;
    case CTF_K_SLICE: {
      // The underlying type comes first, because the new slice needs its DST ID.
      ctf_id_t ref = copy_ref(dst, src, ctf_referent_of(src, static_cast<uint64_t>(src_type)), track, depth);
      if (ref == CTF_ERR) return CTF_ERR;
      ctf_encoding senc = src_enc;
      const unsigned char* vp = ctf_vardata_of(sfp, stp, nullptr);
      // The slice's offset and width are taken from its own record, two 16-bit fields at bytes 4
      // and 6. The rest of the encoding stays as read into src_enc.
      senc.cte_offset = ctf_get16(vp + 4);
      senc.cte_bits = ctf_get16(vp + 6);
      result = ctf_add_bitslice(dst, root, ref, &senc);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT: {
      ctf_id_t ref = copy_ref(dst, src, ctf_get32(&stp->ctt_sizetype), track, depth);
      if (ref == CTF_ERR) return CTF_ERR;
      result = ctf_add_ref_kind(dst, root, ref, kind);
      break;
    }
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(src, static_cast<uint64_t>(src_type), &ai) < 0)
        return ctf_set_errno(dst, ctf_last_error(src));
      ctf_array_desc ad;
      // Element and index types are copied before the comparison below, which works on DST IDs;
      // source IDs would not be comparable.
      ad.ctr_contents = copy_ref(dst, src, ai.ctr_contents, track, depth);
      if (ad.ctr_contents == CTF_ERR) return CTF_ERR;
      ad.ctr_index = copy_ref(dst, src, ai.ctr_index, track, depth);
      if (ad.ctr_index == CTF_ERR) return CTF_ERR;
      ad.ctr_nelems = ai.ctr_nelems;
      if (existing != 0) {
        ctf_arinfo ei;
        if (ctf_array_of(dst, static_cast<uint64_t>(existing), &ei) < 0) return CTF_ERR;
        if (ei.ctr_contents != ad.ctr_contents || ei.ctr_index != ad.ctr_index ||
            ei.ctr_nelems != ad.ctr_nelems) {
          ctf_report(dst, 1, ECTF_CONFLICT,
                     "conflict for type %s against ID %lx: array info differs, old %lx/%lx/%x; new: "
                     "%lx/%lx/%x",
                     name, static_cast<unsigned long>(existing),
                     static_cast<unsigned long>(ad.ctr_contents), static_cast<unsigned long>(ad.ctr_index),
                     ad.ctr_nelems, static_cast<unsigned long>(ei.ctr_contents),
                     static_cast<unsigned long>(ei.ctr_index), ei.ctr_nelems);
          return conflict(dst);
        }
        // An array equal in element type, index type and length is reused.
        result = existing;
      } else {
        result = ctf_add_array(dst, root, &ad);
      }
      break;
    }
    case CTF_K_FUNCTION: {
      // The arguments, the variadic flag and the name are copied too, so
      // that the copy answers as the original does.
      ctf_funcinfo fi;
      if (ctf_function_of(src, static_cast<uint64_t>(src_type), &fi) < 0)
        return ctf_set_errno(dst, ctf_last_error(src));
      // Starts out with the source's argument IDs, which the loop replaces one by one with their
      // DST counterparts. An ID of 0 passes through copy_ref unchanged.
      std::vector<ctf_id_t> args(fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(src, static_cast<uint64_t>(src_type), fi.ctc_argc, args.data()) < 0)
        return ctf_set_errno(dst, ctf_last_error(src));
      for (ctf_id_t& a : args) {
        a = copy_ref(dst, src, a, track, depth);
        if (a == CTF_ERR) return CTF_ERR;
      }
      ctf_func_desc fd = {};
      fd.ctc_return = copy_ref(dst, src, fi.ctc_return, track, depth);
      if (fd.ctc_return == CTF_ERR) return CTF_ERR;
      fd.ctc_argc = fi.ctc_argc;
      fd.ctc_flags = fi.ctc_flags;
      result = ctf_add_function_type(dst, root, &fd, args.data());
      // ctf_add_function_type takes no name, so the name is attached afterwards, and only when
      // there is one.
      if (result != CTF_ERR && name[0] != '\0' && name_function(dst, result, name) < 0) return CTF_ERR;
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      // DST already has a full type of this name and kind. It is not altered: it either matches in
      // size and members and is reused, or the copy ends in a conflict. A forward goes on to the
      // code that adds the type.
      if (existing != 0 && existing_kind != CTF_K_FORWARD) {
        int64_t ssize = ctf_size_of(src, static_cast<uint64_t>(src_type));
        int64_t dsize = ctf_size_of(dst, static_cast<uint64_t>(existing));
        if (ssize != dsize) {
          ctf_report(dst, 1, ECTF_CONFLICT,
                     "conflict for type %s against ID %lx: union size differs, old %li, new %li", name,
                     static_cast<unsigned long>(existing), static_cast<long>(ssize),
                     static_cast<long>(dsize));
          return conflict(dst);
        }
        member_check mc = {dst, existing, false};
        ctf_member_each(src, static_cast<uint64_t>(src_type), check_member, &mc);
        if (mc.differ) {
          ctf_report(dst, 1, ECTF_CONFLICT, "conflict for type %s against ID %lx: members differ, see above",
                     name, static_cast<unsigned long>(existing));
          return conflict(dst);
        }
        result = existing;
        break;
      }
      int64_t ssize = ctf_size_of(src, static_cast<uint64_t>(src_type));
      // A negative error result would turn into an enormous size when converted to unsigned, so it
      // is replaced by 0.
      if (ssize < 0) ssize = 0;
      result = kind == CTF_K_STRUCT ? ctf_add_struct_of_size(dst, root, name, static_cast<uint64_t>(ssize))
                                    : ctf_add_union_of_size(dst, root, name, static_cast<uint64_t>(ssize));
      if (result == CTF_ERR) return CTF_ERR;
      // The mapping must exist before the members are copied. For a struct list with a member of
      // type pointer to struct list, copying the pointer calls copy_ref on the struct, which finds
      // it marked and mapped and returns the new ID instead of recursing without end.
      ctf_type_mapping_add(src, src_type, dst, result);
      ctf_iter* it = nullptr;
      const char* mname;
      ctf_id_t mtype;
      int64_t off;
      while ((off = ctf_member_step(src, static_cast<uint64_t>(src_type), &it, &mname, &mtype, 0)) >= 0) {
        // Any existing mapping is enough for a member's type, without the check against the
        // current call that copy_ref makes.
        ctf_id_t dtype = mapped_in(dst, src, mtype);
        if (dtype == 0) {
          dtype = copy_type(dst, src, mtype, track, depth + 1);
          if (dtype == CTF_ERR) {
            // A member type that cannot be represented does not end the copy: its CTF_ERR is
            // handed to ctf_add_member_offset. Other errors do end it, and the iterator must be
            // freed because its last step has not been reached.
            if (ctf_last_error(dst) != ECTF_NONREPRESENTABLE) {
              ctf_iter_free(it);
              return CTF_ERR;
            }
          }
        }
        if (ctf_add_member_offset(dst, result, mname, dtype, static_cast<uint64_t>(off)) < 0) {
          ctf_iter_free(it);
          return CTF_ERR;
        }
      }
      // The step returns a negative value both at the end and on failure, so the source's error
      // code has to tell them apart.
      if (ctf_last_error(src) != ECTF_NEXT_END) return ctf_set_errno(dst, ctf_last_error(src));
      break;
    }
    case CTF_K_ENUM: {
      if (existing != 0 && existing_kind != CTF_K_FORWARD) {
        enum_check a = {dst, existing, dst, false};
        ctf_enumerator_each(src, static_cast<uint64_t>(src_type), check_enumerator, &a);
        enum_check b = {src, src_type, dst, false};
        // The second pass looks the destination's enumerators up in the source, catching those
        // that exist in the destination alone. It is skipped when the first pass has already found
        // a difference.
        if (!a.differ) ctf_enumerator_each(dst, static_cast<uint64_t>(existing), check_enumerator, &b);
        if (a.differ || b.differ) {
          ctf_report(dst, 1, ECTF_CONFLICT, "conflict for enum %s against ID %lx: members differ, see above",
                     name, static_cast<unsigned long>(existing));
          return conflict(dst);
        }
        result = existing;
        break;
      }
      // Taken before the enum is added, so that a failure part way through can remove it together
      // with the enumerators added so far.
      ctf_snap_point snap = ctf_take_snapshot(dst);
      result = ctf_add_enum_type(dst, root, name);
      bool failed = result == CTF_ERR;
      ctf_iter* it = nullptr;
      const char* ename;
      int value;
      // failed is tested first, so no further enumerator is fetched once an addition has failed.
      while (!failed && (ename = ctf_enumerator_step(src, static_cast<uint64_t>(src_type), &it, &value)) != nullptr)
        if (ctf_add_enum_constant(dst, result, ename, value) < 0) failed = true;
      if (!failed && ctf_last_error(src) != ECTF_NEXT_END) {
        dst->ctf_error = ctf_last_error(src);
        failed = true;
      }
      if (failed) {
        ctf_iter_free(it);
        // The code is saved before the rollback and set again after it, so the caller sees the
        // original failure whatever the rollback does to the error field.
        int err = ctf_last_error(dst);
        ctf_undo_to(dst, snap);
        return ctf_set_errno(dst, err);
      }
      break;
    }
    case CTF_K_FORWARD:
      // An existing type here is itself a forward, since a full struct, union or enum was returned
      // earlier and other kinds were conflicts.
      result = existing != 0 ? existing : ctf_add_forward_decl(dst, root, name, fwd_kind);
      break;
    case CTF_K_TYPEDEF: {
      // The target is copied before the choice below, so an error in it is reported even where an
      // existing typedef would be reused.
      ctf_id_t ref = copy_ref(dst, src, ctf_get32(&stp->ctt_sizetype), track, depth);
      if (ref == CTF_ERR) return CTF_ERR;
      result = existing != 0 ? existing : ctf_add_typedef_type(dst, root, name, ref);
      break;
    }
    default:
      // A kind with no case above cannot be copied and is reported as corrupt data.
      return ctf_set_errno(dst, ECTF_CORRUPT);
  }
  // Later lookups depend on this entry. For a newly added struct or union it repeats the one made
  // before the members.
  if (result != CTF_ERR) ctf_type_mapping_add(src, src_type, dst, result);
  return result;
}

}  // namespace

// Records that SRC_TYPE corresponds to DST_TYPE, in the table of the dictionary that owns
// DST_TYPE, which mapped_in searches. It returns nothing: if an owner is unknown or memory runs
// out, no entry is made and the caller is not told.
void ctf_type_mapping_add(ctf_dict* src_fp, ctf_id_t src_type, ctf_dict* dst_fp, ctf_id_t dst_type) {
  ctf_dict* sowner = ctf_type_owner(src_fp, static_cast<uint64_t>(src_type));
  ctf_dict* downer = ctf_type_owner(dst_fp, static_cast<uint64_t>(dst_type));
  if (sowner == nullptr || downer == nullptr) return;
  if (downer->ctf_link_type_mapping == nullptr) {
    downer->ctf_link_type_mapping =
        ctf_dynhash_new(ctf_key_hash_dict_type, ctf_key_equal_dict_type, free_key, nullptr);
    if (downer->ctf_link_type_mapping == nullptr) return;
  }
  ctf_dict_type_key* key = static_cast<ctf_dict_type_key*>(malloc(sizeof(ctf_dict_type_key)));
  if (key == nullptr) return;
  key->cltk_fp = sowner;
  // Both sides are reduced to indexes within their owners. mapped_in rebuilds the full target ID
  // and reads 0 as no entry.
  key->cltk_idx = ctf_index_of(sowner, static_cast<uint64_t>(src_type));
  const uint64_t didx = ctf_index_of(downer, static_cast<uint64_t>(dst_type));
  // Once stored, the key is the table's to release through free_key; after a failed insertion it
  // has to be freed here.
  if (ctf_dynhash_put(downer->ctf_link_type_mapping, key, ctf_word_key(didx)) < 0) free(key);
}

// Entry point of a copy. SRC is passed both as the source and as the keeper of the set of types
// met, which is created on first use and kept for later calls. A second copy from the same SRC
// must not start while one is running, because it would clear the marks of the first.
ctf_id_t ctf_add_type(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type) {
  if (src->ctf_add_processing == nullptr) {
    src->ctf_add_processing = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
    if (src->ctf_add_processing == nullptr) return ctf_set_errno(dst, ENOMEM);
  }
  ctf_id_t r = copy_type(dst, src, src_type, src, 0);
  // Cleared after success and failure alike, since copy_type returns early in many places without
  // removing its marks. The mappings stay, so a later call can reuse the types copied now after
  // checking them again.
  ctf_dynhash_clear(src->ctf_add_processing);
  return r;
}
