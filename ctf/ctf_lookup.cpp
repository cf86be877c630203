// Lookups: C type names, variables, enumerators and the types of symbols.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

namespace {

const char* const kQualifiers[21] = {"static", "", "", "", "volatile", "", "", "", "", "",
                                     "auto", "extern", "", "", "", "", "const", "register", "",
                                     "restrict", "_Restrict"};

bool is_qualifier(const char* w, size_t len) {
  if (len == 0) return false;
  const long idx = static_cast<long>(static_cast<unsigned char>(w[len - 1])) + static_cast<long>(len) - 105;
  if (idx < 0 || idx > 20) return false;
  const char* q = kQualifiers[idx];
  return q[0] != '\0' && strlen(q) == len && strncmp(q, w, len) == 0;
}

bool is_sep(char c) { return c != '\0' && strchr(" \t\n\r\v\f*", c) != nullptr; }
bool is_space(char c) { return c != '\0' && strchr(" \t\n\r\v\f", c) != nullptr; }

uint32_t pointer_index(ctf_dict* fp, ctf_dict* child, uint64_t type, bool* from_child) {
  *from_child = false;
  if (child != nullptr) {
    const uint32_t idx = ctf_index_of(fp, type);
    if (idx < child->ctf_parent_ptr_len && child->ctf_parent_ptr_index[idx] != 0) {
      *from_child = true;
      return child->ctf_parent_ptr_index[idx];
    }
  }
  const uint32_t idx = ctf_index_of(fp, type);
  if (idx < fp->ctf_ptr_index_len) return fp->ctf_ptr_index[idx];
  return 0;
}

// Brings the child's table of pointers to parent types up to date.
int update_parent_ptrs(ctf_dict* fp) {
  ctf_dict* pfp = fp->ctf_parent_ref;
  if (fp->ctf_parent_ptr_len < pfp->ctf_ptr_index_len) {
    uint32_t* p = static_cast<uint32_t*>(
        realloc(fp->ctf_parent_ptr_index, pfp->ctf_ptr_index_len * sizeof(uint32_t)));
    if (p == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    memset(p + fp->ctf_parent_ptr_len, 0,
           (pfp->ctf_ptr_index_len - fp->ctf_parent_ptr_len) * sizeof(uint32_t));
    fp->ctf_parent_ptr_index = p;
    fp->ctf_parent_ptr_len = pfp->ctf_ptr_index_len;
  }
  const uint64_t base = static_cast<uint64_t>(fp->ctf_parent_limit) + 1;
  for (uint64_t i = fp->ctf_parent_ptr_upto == 0 ? 1 : fp->ctf_parent_ptr_upto; i <= fp->ctf_typemax; ++i) {
    const uint64_t id = i | base;
    if (ctf_kind_of(fp, id) != CTF_K_POINTER) continue;
    ctf_id_t ref = ctf_referent_of(fp, id);
    if (ref == CTF_ERR || !ctf_type_isparent(fp, static_cast<uint64_t>(ref))) continue;
    const uint32_t ridx = ctf_index_of(pfp, static_cast<uint64_t>(ref));
    if (ridx <= pfp->ctf_typemax && ridx < fp->ctf_parent_ptr_len)
      fp->ctf_parent_ptr_index[ridx] = static_cast<uint32_t>(i);
  }
  fp->ctf_parent_ptr_upto = static_cast<uint32_t>(fp->ctf_typemax);
  return 0;
}

ctf_id_t lookup_by_name(ctf_dict* fp, ctf_dict* child, const char* name, int depth) {
  if (name == nullptr) return ctf_set_errno(fp, EINVAL);
  if (name[0] == '\0') return ctf_set_errno(fp, ECTF_SYNTAX);
  uint64_t type = 0;
  bool not_found = false;
  const char* p = name;
  while (!not_found) {
    while (is_space(*p)) ++p;
    if (*p == '\0') break;
    const char* q = p + 1;
    while (*q != '\0' && !is_sep(*q)) ++q;
    if (*p == '*') {
      bool from_child;
      uint32_t pidx = pointer_index(fp, child, type, &from_child);
      if (pidx == 0) {
        ctf_dict* rfp = child != nullptr ? child : fp;
        ctf_id_t r = ctf_type_unalias_unsliced(rfp, type);
        if (r == CTF_ERR) {
          not_found = true;
          break;
        }
        type = static_cast<uint64_t>(r);
        pidx = pointer_index(fp, child, type, &from_child);
        if (pidx == 0) {
          not_found = true;
          break;
        }
      }
      type = pidx;
      if ((fp->ctf_flags & LWEND_CHILD) || from_child)
        type |= static_cast<uint64_t>(fp->ctf_parent_limit) + 1;
      if (from_child) {
        fp = child;
        child = nullptr;
      }
      p = p + 1;
      continue;
    }
    const size_t wlen = static_cast<size_t>(q - p);
    if (is_qualifier(p, wlen)) {
      p = q;
      continue;
    }
    bool matched = false;
    ctf_names_ready(fp);
    for (const ctf_lookup_prefix* lp = fp->ctf_prefix_table; lp->ctl_prefix != nullptr; ++lp) {
      if (!(lp->ctl_len == 0 || (wlen >= lp->ctl_len && strncmp(p, lp->ctl_prefix, wlen) == 0 &&
                                 wlen == lp->ctl_len)))
        continue;
      const char* s = p + lp->ctl_len;
      while (is_space(*s)) ++s;
      const char* e = strchr(s, '*');
      if (e == nullptr) e = s + strlen(s);
      const char* end = e;
      while (end > s && is_space(end[-1])) --end;
      char* copy = strndup(s, static_cast<size_t>(end - s));
      if (copy == nullptr) return ctf_set_errno(fp, ENOMEM);
      free(fp->ctf_name_scratch);
      fp->ctf_name_scratch = copy;
      uint32_t found = ctf_names_get_type(lp->ctl_hash, copy);
      if (found == 0) {
        not_found = true;
      } else {
        type = found;
        p = e;
      }
      matched = true;
      break;
    }
    if (!matched) not_found = true;
  }
  if (!not_found) {
    if (type != 0) return static_cast<ctf_id_t>(type);
    return ctf_set_errno(fp, ECTF_SYNTAX);
  }
  if (fp->ctf_parent_ref != nullptr && depth < 2) {
    if (update_parent_ptrs(fp) < 0) return CTF_ERR;
    ctf_id_t r = lookup_by_name(fp->ctf_parent_ref, fp, name, depth + 1);
    if (r == CTF_ERR) return ctf_set_errno(fp, ctf_last_error(fp->ctf_parent_ref));
    return r;
  }
  return ctf_set_errno(fp, ECTF_NOTYPE);
}

int compare_var_name(ctf_dict* fp, const char* name, const ctf_variable_t* v) {
  return strcmp(name, ctf_string(fp, ctf_get32(&v->ctv_name)));
}

}  // namespace

ctf_id_t ctf_type_by_name(ctf_dict* fp, const char* name) { return lookup_by_name(fp, nullptr, name, 0); }

ctf_id_t ctf_variable_type_here(ctf_dict* fp, const char* name) {
  ctf_dynvar* dvd = ctf_dynvar_get(fp, name);
  if (dvd != nullptr) return static_cast<ctf_id_t>(dvd->dvd_type);
  uint64_t lo = 0, hi = fp->ctf_nstatic_vars;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compare_var_name(fp, name, fp->ctf_static_vars + mid);
    if (c == 0) return ctf_get32(&fp->ctf_static_vars[mid].ctv_type);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return ctf_set_errno(fp, ECTF_NOTYPEDAT);
}

ctf_id_t ctf_variable_type(ctf_dict* fp, const char* name) {
  ctf_id_t r = ctf_variable_type_here(fp, name);
  if (r != CTF_ERR || fp->ctf_error != ECTF_NOTYPEDAT || fp->ctf_parent_ref == nullptr) return r;
  r = ctf_variable_type_here(fp->ctf_parent_ref, name);
  if (r == CTF_ERR) return ctf_set_errno(fp, ctf_last_error(fp->ctf_parent_ref));
  return r;
}

ctf_id_t ctf_enum_constant_find(ctf_dict* fp, const char* name, int64_t* value) {
  ctf_dict* last = fp;
  for (ctf_dict* d = fp; d != nullptr; d = d->ctf_parent_ref) {
    last = d;
    ctf_names_ready(d);
    if (d->ctf_enum_clashes != nullptr && ctf_keyset_has(d->ctf_enum_clashes, name, nullptr))
      return ctf_set_errno(fp, ECTF_DUPLICATE);
    uint32_t type = ctf_name_table_find(d, CTF_K_UNKNOWN, name);
    if (type == 0) continue;
    if (ctf_kind_of(d, type) != CTF_K_ENUM) continue;
    if (value != nullptr) {
      int v;
      if (ctf_enumerator_value(d, type, name, &v) < 0) return ctf_set_errno(fp, ctf_last_error(d));
      *value = v;
    }
    return type;
  }
  ctf_set_errno(last, ECTF_NOENUMNAM);
  return ctf_set_errno(fp, ECTF_NOENUMNAM);
}

// ---------------------------------------------------------------------------
// Symbols.

namespace {

struct order_arg {
  ctf_dict* fp;
  const unsigned char* index;
};

int compare_index_names(const void* a, const void* b, void* arg) {
  const order_arg* o = static_cast<const order_arg*>(arg);
  const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return strcmp(ctf_string(o->fp, ctf_get32(o->index + 4 * x)), ctf_string(o->fp, ctf_get32(o->index + 4 * y)));
}

bool has_index(ctf_dict* fp, int functions) {
  const ctf_header_t* hp = fp->ctf_header;
  if (functions) return (hp->cth_flagbits & CTF_HDR_NEW_FUNCINFO) && hp->cth_fnidxoff < hp->cth_varoff;
  return hp->cth_objidxoff < hp->cth_fnidxoff;
}

// The type of NAME through the name index of one section, found by
// bisection over a sorted permutation built on first use; 0 when absent,
// -1 on error.
ctf_id_t indexed_lookup(ctf_dict* fp, uint64_t symidx, const char* name, int functions) {
  if (name == nullptr) name = ctf_lookup_symbol_name(fp, symidx);
  ctf_debug_print("Looking up type of object with symtab idx %lx or name %s in indexed symtypetab\n",
                  static_cast<unsigned long>(symidx), name);
  if (name[0] == '\0') return CTF_ERR;
  ctf_header_t* hp = fp->ctf_header;
  const uint64_t idxoff = functions ? hp->cth_fnidxoff : hp->cth_objidxoff;
  const uint64_t idxend = functions ? hp->cth_varoff : hp->cth_fnidxoff;
  const uint64_t secoff = functions ? hp->cth_fnoff : hp->cth_objoff;
  const uint64_t n = (idxend - idxoff) / 4;
  const unsigned char* index = fp->ctf_buf + idxoff;
  uint32_t*& order = functions ? fp->ctf_fn_name_order : fp->ctf_obj_name_order;
  if (order == nullptr) {
    order = static_cast<uint32_t*>(malloc((n != 0 ? n : 1) * sizeof(uint32_t)));
    if (order == nullptr) {
      ctf_report(fp, 0, ENOMEM, functions ? "cannot sort function symidx" : "cannot sort object symidx");
      return ctf_set_errno(fp, ENOMEM);
    }
    for (uint64_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (!(hp->cth_flagbits & CTF_HDR_INDEX_SORTED)) {
      ctf_debug_print("Index section unsorted: sorting.\n");
      order_arg arg = {fp, index};
      ctf_sort_with_arg(order, n, sizeof(uint32_t), compare_index_names, &arg);
      hp->cth_flagbits |= CTF_HDR_INDEX_SORTED;
    }
  }
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t at = order[mid];
    const int c = strcmp(name, ctf_string(fp, ctf_get32(index + 4 * at)));
    if (c == 0) {
      if (at >= n) return ctf_set_errno(fp, ECTF_CORRUPT);
      const uint32_t type = ctf_get32(fp->ctf_buf + secoff + 4 * at);
      ctf_debug_print("Symbol %lx (%s) is of type %x\n", static_cast<unsigned long>(symidx), name, type);
      return type;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  ctf_debug_print("%s not found in idx\n", name);
  return 0;
}

bool convert_symbol(ctf_dict* fp, uint64_t i, ctf_linker_symbol* sym) {
  const unsigned char* sp =
      static_cast<const unsigned char*>(fp->ctf_ext_symtab.cts_data) + i * fp->ctf_ext_symtab.cts_entsize;
  if (fp->ctf_ext_symtab.cts_entsize == 16)
    ctf_symbol_from_elf32(fp, sym, sp, static_cast<uint32_t>(i));
  else if (fp->ctf_ext_symtab.cts_entsize == 24)
    ctf_symbol_from_elf64(fp, sym, sp, static_cast<uint32_t>(i));
  else
    return false;
  return true;
}

ctf_id_t from_tables(ctf_dict* fp, const char* name, int kind) {
  uint64_t t = 0;
  if (kind != 1) t = ctf_word_of(ctf_dynhash_get(fp->ctf_object_syms, name));
  if (t == 0 && kind != 0) t = ctf_word_of(ctf_dynhash_get(fp->ctf_function_syms, name));
  return static_cast<ctf_id_t>(t);
}

}  // namespace

const char* ctf_lookup_symbol_name(ctf_dict* fp, uint64_t symidx) {
  if (fp->ctf_reported_by_index != nullptr) {
    if (symidx <= fp->ctf_dynsymmax && fp->ctf_reported_by_index[symidx] != nullptr &&
        fp->ctf_reported_by_index[symidx]->st_name != nullptr)
      return fp->ctf_reported_by_index[symidx]->st_name;
    ctf_set_errno(fp, EINVAL);
  } else if (fp->ctf_ext_symtab.cts_data != nullptr && symidx < fp->ctf_nsymbols) {
    ctf_linker_symbol sym;
    if (!convert_symbol(fp, symidx, &sym)) {
      ctf_set_errno(fp, ECTF_SYMTAB);
      return "";
    }
    return sym.st_name != nullptr ? sym.st_name : "";
  } else {
    ctf_set_errno(fp, ECTF_NOSYMTAB);
  }
  if (fp->ctf_parent_ref != nullptr) return ctf_lookup_symbol_name(fp->ctf_parent_ref, symidx);
  return "";
}

int64_t ctf_symbol_index_of(ctf_dict* fp, const char* name, int try_parent, int kind) {
  if (fp->ctf_reported_syms != nullptr && ctf_dynhash_elements(fp->ctf_reported_syms) != 0) {
    const ctf_linker_symbol* sym =
        static_cast<const ctf_linker_symbol*>(ctf_dynhash_get(fp->ctf_reported_syms, name));
    if (sym != nullptr && (kind == -1 || sym->st_type == (kind == 0 ? 1u : 2u))) return sym->st_symidx;
    ctf_set_errno(fp, EINVAL);
  } else if (fp->ctf_ext_symtab.cts_data != nullptr) {
    for (ctf_dynhash** h : {&fp->ctf_symname_fn, &fp->ctf_symname_obj}) {
      if (*h == nullptr) {
        *h = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, nullptr);
        if (*h == nullptr) {
          ctf_report(fp, 0, ENOMEM, "cannot allocate memory for symbol lookup hashtab");
          return ctf_set_errno(fp, ENOMEM);
        }
      }
    }
    // Values are index + 1, so that index 0 is told from absence.
    uint64_t hit = 0;
    if (kind != 0) hit = ctf_word_of(ctf_dynhash_get(fp->ctf_symname_fn, name));
    if (hit == 0 && kind != 1) hit = ctf_word_of(ctf_dynhash_get(fp->ctf_symname_obj, name));
    if (hit != 0) return static_cast<int64_t>(hit - 1);
    for (; fp->ctf_symname_scanned < fp->ctf_nsymbols; ++fp->ctf_symname_scanned) {
      const uint64_t i = fp->ctf_symname_scanned;
      ctf_linker_symbol sym;
      if (!convert_symbol(fp, i, &sym)) return ctf_set_errno(fp, ECTF_SYMTAB);
      if (sym.st_name == nullptr) continue;
      ctf_dynhash* h = sym.st_type == 2 ? fp->ctf_symname_fn : sym.st_type == 1 ? fp->ctf_symname_obj : nullptr;
      if (h != nullptr && ctf_dynhash_get(h, sym.st_name) == nullptr &&
          ctf_dynhash_put(h, const_cast<char*>(sym.st_name), ctf_word_key(i + 1)) < 0) {
        ctf_report(fp, 0, ENOMEM, "cannot allocate memory for symbol lookup hashtab");
        return ctf_set_errno(fp, ENOMEM);
      }
      if (strcmp(sym.st_name, name) == 0) {
        ++fp->ctf_symname_scanned;
        return static_cast<int64_t>(i);
      }
    }
    return -1;
  } else {
    ctf_set_errno(fp, ECTF_NOSYMTAB);
  }
  if (try_parent && fp->ctf_parent_ref != nullptr) {
    int64_t r = ctf_symbol_index_of(fp->ctf_parent_ref, name, 0, kind);
    if (r < 0) ctf_set_errno(fp, ctf_last_error(fp->ctf_parent_ref));
    return r;
  }
  return -1;
}

ctf_id_t ctf_symbol_type(ctf_dict* fp, uint64_t symidx, const char* name, int try_parent, int kind) {
  ctf_id_t result = 0;
  int err = ECTF_NOTYPEDAT;
  if (fp->ctf_reported_by_index != nullptr) {
    if (name != nullptr) {
      ctf_debug_print("Looking up type of object with symname %s in writable dict symtypetab\n", name);
    } else {
      ctf_debug_print("Looking up type of object with symtab idx %lx in writable dict symtypetab\n",
                      static_cast<unsigned long>(symidx));
      const ctf_linker_symbol* sym = symidx <= fp->ctf_dynsymmax ? fp->ctf_reported_by_index[symidx] : nullptr;
      if (symidx > fp->ctf_dynsymmax) {
        err = EINVAL;
      } else if (sym != nullptr && (sym->st_type == 1 || sym->st_type == 2) &&
                 (kind == -1 || sym->st_type == (kind == 0 ? 1u : 2u))) {
        if (sym->st_nameidx_set) {
          ctf_internal_failure(fp, __FILE__, __LINE__, "!sym->st_nameidx_set");
          return ctf_set_errno(fp, ECTF_INTERNAL);
        }
        name = sym->st_name;
      }
    }
    if (name != nullptr) result = from_tables(fp, name, kind);
  } else if (name != nullptr) {
    result = from_tables(fp, name, kind);
  }
  if (result == 0 && fp->ctf_reported_by_index == nullptr && err == ECTF_NOTYPEDAT) {
    const bool objidx = has_index(fp, 0), fnidx = has_index(fp, 1);
    const bool have_syms = fp->ctf_ext_symtab.cts_data != nullptr;
    if (name == nullptr && !have_syms && !(kind == 0 ? objidx : fnidx)) {
      err = ECTF_NOSYMTAB;
    } else if (name == nullptr && have_syms && symidx >= fp->ctf_nsymbols) {
      err = EINVAL;
    } else {
      if (kind != 1 && objidx) result = indexed_lookup(fp, symidx, name, 0);
      if (result == 0 && kind != 0 && fnidx) result = indexed_lookup(fp, symidx, name, 1);
      if (result == CTF_ERR) return CTF_ERR;
      if (result == 0 && (!objidx || !fnidx) && have_syms) {
        ctf_debug_print("Looking up object type %lx in 1:1 dict symtypetab\n", static_cast<unsigned long>(symidx));
        int64_t idx = static_cast<int64_t>(symidx);
        if (name != nullptr) idx = ctf_symbol_index_of(fp, name, 0, kind);
        if (idx >= 0 && static_cast<uint64_t>(idx) < fp->ctf_nsymbols) {
          const uint32_t off = fp->ctf_symxlate[idx];
          if (off != 0xffffffff && off + 4ull <= fp->ctf_body_size) {
            const bool is_func = off >= fp->ctf_header->cth_fnoff;
            if (kind == -1 || (kind == 1) == is_func) result = ctf_get32(fp->ctf_buf + off);
          }
        }
      }
    }
  }
  if (result > 0) return result;
  if (try_parent && fp->ctf_parent_ref != nullptr) {
    ctf_id_t r = ctf_symbol_type(fp->ctf_parent_ref, symidx, name, 0, kind);
    if (r == CTF_ERR) return ctf_set_errno(fp, ctf_last_error(fp->ctf_parent_ref));
    return r;
  }
  return ctf_set_errno(fp, err);
}

ctf_id_t ctf_symbol_type_by_index(ctf_dict* fp, uint64_t symidx) {
  return ctf_symbol_type(fp, symidx, nullptr, 1, -1);
}
ctf_id_t ctf_symbol_type_by_name(ctf_dict* fp, const char* name) {
  return ctf_symbol_type(fp, 0, name, 1, -1);
}

int ctf_symbol_function_info(ctf_dict* fp, uint64_t symidx, ctf_funcinfo* info) {
  ctf_id_t t = ctf_symbol_type_by_index(fp, symidx);
  if (t == CTF_ERR) return -1;
  if (ctf_kind_of(fp, static_cast<uint64_t>(t)) != CTF_K_FUNCTION)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTFUNC));
  return ctf_function_of(fp, static_cast<uint64_t>(t), info);
}

int ctf_symbol_function_args(ctf_dict* fp, uint64_t symidx, uint32_t n, ctf_id_t* ids) {
  ctf_id_t t = ctf_symbol_type_by_index(fp, symidx);
  if (t == CTF_ERR) return -1;
  if (ctf_kind_of(fp, static_cast<uint64_t>(t)) != CTF_K_FUNCTION)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTFUNC));
  return ctf_function_args_of(fp, static_cast<uint64_t>(t), n, ids);
}

ctf_id_t ctf_symbol_step(ctf_dict* fp, ctf_iter** itp, const char** name, int functions) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_symbol_step);
    it->ctn_owner = fp;
    it->ctn_count = 0;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_symbol_step))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  ctf_dynhash* h = functions ? fp->ctf_function_syms : fp->ctf_object_syms;
  if (it->ctn_count == 0) {
    void* key;
    void* value;
    int err = ctf_dynhash_step(h, &it->ctn_next, &key, &value);
    if (err == 0) {
      if (name != nullptr) *name = static_cast<const char*>(key);
      return static_cast<ctf_id_t>(ctf_word_of(value));
    }
    if (err != ECTF_NEXT_END) {
      ctf_iter_free(it);
      *itp = nullptr;
      return ctf_set_errno(fp, err);
    }
    it->ctn_count = 1;
  }
  ctf_id_t r = ctf_symbol_step_static(fp, &it->ctn_inner, name, functions);
  if (r != CTF_ERR) return r;
  const int err = fp->ctf_error;
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_errno(fp, err);
}

ctf_id_t ctf_enum_constant_step(ctf_dict* fp, const char* name, ctf_iter** itp, int64_t* value) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_enum_constant_step);
    it->ctn_owner = fp;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_enum_constant_step))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it->ctn_next, nullptr, 1)) != CTF_ERR) {
    if (ctf_raw_kind_of(fp, static_cast<uint64_t>(id)) != CTF_K_ENUM) continue;
    int v;
    if (ctf_enumerator_value(fp, static_cast<uint64_t>(id), name, &v) == 0) {
      if (value != nullptr) *value = v;
      return id;
    }
    if (fp->ctf_error != ECTF_NOENUMNAM) {
      const int err = fp->ctf_error;
      ctf_iter_free(it);
      *itp = nullptr;
      return ctf_set_errno(fp, err);
    }
  }
  const int err = fp->ctf_error;
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_errno(fp, err);
}

ctf_id_t ctf_symbol_step_static(ctf_dict* fp, ctf_iter** itp, const char** name, int functions) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_errno(fp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_symbol_step_static);
    it->ctn_owner = fp;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_symbol_step_static))
    return ctf_set_errno(fp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return ctf_set_errno(fp, ECTF_NEXT_WRONGFP);
  const ctf_header_t* hp = fp->ctf_header;
  const uint64_t idxoff = functions ? hp->cth_fnidxoff : hp->cth_objidxoff;
  const uint64_t idxend = functions ? hp->cth_varoff : hp->cth_fnidxoff;
  const uint64_t secoff = functions ? hp->cth_fnoff : hp->cth_objoff;
  const uint64_t secend = functions ? hp->cth_objidxoff : hp->cth_fnoff;
  const bool usable = !functions || (hp->cth_flagbits & CTF_HDR_NEW_FUNCINFO);
  if (usable && idxend > idxoff) {
    const uint64_t n = (idxend - idxoff) / 4;
    while (it->ctn_count < n) {
      const uint64_t i = it->ctn_count++;
      const uint32_t type = ctf_get32(fp->ctf_buf + secoff + 4 * i);
      if (type == 0 || type == 0xffffffff) continue;
      if (name != nullptr) *name = ctf_string(fp, ctf_get32(fp->ctf_buf + idxoff + 4 * i));
      return type;
    }
  } else if (usable && fp->ctf_symxlate != nullptr) {
    while (it->ctn_count < fp->ctf_nsymbols) {
      const uint64_t i = it->ctn_count++;
      const uint32_t off = fp->ctf_symxlate[i];
      if (off == 0xffffffff || off < secoff || off >= secend) continue;
      const uint32_t type = ctf_get32(fp->ctf_buf + off);
      if (type == 0) continue;
      if (name != nullptr) {
        ctf_linker_symbol sym;
        const unsigned char* sp =
            static_cast<const unsigned char*>(fp->ctf_ext_symtab.cts_data) + i * fp->ctf_ext_symtab.cts_entsize;
        if (fp->ctf_ext_symtab.cts_entsize == 16)
          ctf_symbol_from_elf32(fp, &sym, sp, static_cast<uint32_t>(i));
        else
          ctf_symbol_from_elf64(fp, &sym, sp, static_cast<uint32_t>(i));
        *name = sym.st_name != nullptr ? sym.st_name : "";
      }
      return type;
    }
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_errno(fp, ECTF_NEXT_END);
}
