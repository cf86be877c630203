// The CTF link driver: inputs, the type, variable and symbol passes, the
// per-unit outputs, and the output steps (strings, symbols, writing).
//
// The types are merged by the deduplicator (ctf_dedup.cpp): one shared
// type per distinct type of the inputs, conflicting definitions in the
// per-unit child dictionaries named after their units.  The variables and
// symbols of every input then follow their types.

#include "ctf/ctf_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <unistd.h>

#include "ctf/ctf_dedup.h"
#include "ctf/ctf_errors.h"
#include "ctf/ctf_kamopen.h"
#include "support/probe_table.h"

namespace {

// Merges the CTF of many inputs into one shared dictionary plus per-unit children, and serialises
// the result. Inputs are queued by ctf_link_input_add and units may be grouped by
// ctf_link_map_unit, both before ctf_link_run. The run gathers the input dictionaries,
// deduplicates their types and places variables and symbols, trying the shared output first and a
// per-unit output second. Strings and linker symbols are supplied after that, and ctf_link_emit
// writes everything. Tables on the output dictionary hold the state between these calls, and
// ctf_link_partner ties inputs and outputs together.
void free_key(void* p) { free(p); }
void close_dict_value(void* p) { ctf_dict_close(static_cast<ctf_dict*>(p)); }

// Returns a heap string the caller frees, or null. The first snprintf only measures: for a.c and 0
// it yields 5, so 6 bytes are allocated and filled with a.c#0.
char* format_key(const char* name, long n) {
  const int len = snprintf(nullptr, 0, "%s#%li", name, n);
  if (len < 0) return nullptr;
  char* s = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (s != nullptr) snprintf(s, static_cast<size_t>(len) + 1, "%s#%li", name, n);
  return s;
}

// Enters DICT into the output table under NAME, or NAME#0, NAME#1 ... when
// taken.  0, or -1 (out of memory; DICT is not entered).
int enter_output(ctf_dict* fp, const char* name, ctf_dict* dict) {
  char* key = nullptr;
  if (ctf_dynhash_get(fp->ctf_link_output_table, name) == nullptr) {
    key = strdup(name);
  } else {
    // If NAME and NAME#0 are taken, the loop builds and frees NAME#0, then stops with NAME#1. That
    // key is kept, as the table takes it over on a successful put.
    for (long i = 0;; i++) {
      key = format_key(name, i);
      if (key == nullptr || ctf_dynhash_get(fp->ctf_link_output_table, key) == nullptr) break;
      free(key);
    }
  }
  if (key == nullptr) return -1;
  if (ctf_dynhash_put(fp->ctf_link_output_table, key, dict) < 0) {
    free(key);
    return -1;
  }
  return 0;
}

// Sorts inputs by their ordinal, because a hash table walk has no useful order and the output
// would otherwise depend on it. Comparing rather than subtracting keeps a 64-bit difference from
// being cut down to int.
int ctf_link_input_order(const ctf_hash_pair* a, const ctf_hash_pair* b, void*) {
  const auto* l = static_cast<const ctf_link_input*>(a->value);
  const auto* r = static_cast<const ctf_link_input*>(b->value);
  return l->cli_ordinal < r->cli_ordinal ? -1 : l->cli_ordinal > r->cli_ordinal;
}

// Closes every per-unit output and clears the partners that point at them.
void empty_outputs(ctf_dict* fp) {
  if (fp->ctf_link_output_table == nullptr) return;
  ctf_iter* it = nullptr;
  void* value;
  while (ctf_dynhash_step(fp->ctf_link_output_table, &it, nullptr, &value) == 0) {
    auto* out = static_cast<ctf_dict*>(value);
    if (out->ctf_link_partner != nullptr && out->ctf_link_partner != fp &&
        out->ctf_link_partner->ctf_link_partner == out)
      out->ctf_link_partner->ctf_link_partner = nullptr;
  }
  ctf_dynhash_clear(fp->ctf_link_output_table);
  // The partner of fp is a per-unit output set by ctf_link_per_cu_output, and the clear above has
  // just closed those.
  if (fp->ctf_link_partner != nullptr && fp->ctf_link_partner != fp) fp->ctf_link_partner = nullptr;
}

// The input dictionaries of one deduplication. parents[i] is the index of the parent of dicts[i],
// or i itself when there is none. The destructor closes the dictionaries, so early returns need no
// cleanup. Pass it by reference: a copy would close and free the same things again.
struct gathered {
  ctf_dict** dicts = nullptr;
  uint32_t* parents = nullptr;
  uint64_t n = 0;
  ~gathered() { release(); }
  void release() {
    for (uint64_t i = 0; i < n; i++) {
      if (dicts[i] == nullptr) continue;
      // An input added as a plain dictionary can outlive this close through its other references,
      // and a stale partner would make ctf_link_per_cu_output return an output of an earlier run.
      dicts[i]->ctf_link_partner = nullptr;
      ctf_dict_close(dicts[i]);
    }
    free(dicts);
    free(parents);
    dicts = nullptr;
    parents = nullptr;
    n = 0;
  }
};

// Counts the dictionaries of the inputs; name-only inputs are opened here.
int64_t ctf_link_count_dicts(ctf_dict* fp, ctf_keyset* names) {
  int64_t count = 0;
  ctf_iter* it = nullptr;
  void* value;
  int err;
  void* key;
  while ((err = ctf_dynhash_step(fp->ctf_link_input_table, &it, &key, &value)) == 0) {
    auto* in = static_cast<ctf_link_input*>(value);
    // A null set means every input; otherwise only those whose table key is in the set are
    // counted. ctf_link_gather_dicts applies the same test, which keeps its bound in step with
    // this count.
    if (names != nullptr && !ctf_keyset_has(names, key, nullptr)) continue;
    if (in->cli_archive == nullptr && in->cli_dict == nullptr) {
      int oerr = 0;
      in->cli_archive = ctf_open_path_default(in->cli_name, &oerr);
      if (in->cli_archive == nullptr) {
        // An input file without CTF is no error: it adds nothing to the count, and with both
        // pointers still null the gathering passes over it.
        if (oerr == ECTF_NOCTFDATA) continue;
        ctf_iter_free(it);
        ctf_set_errno(fp, oerr);
        ctf_report(fp, 0, oerr, "opening CTF %s failed", in->cli_name);
        return -1;
      }
      if (ctf_arc_member_count(in->cli_archive) == 0) {
        ctf_arc_dispose(in->cli_archive);
        in->cli_archive = nullptr;
        continue;
      }
    }
    if (in->cli_archive != nullptr)
      count += static_cast<int64_t>(ctf_arc_member_count(in->cli_archive));
    else if (in->cli_dict != nullptr)
      count++;
  }
  if (err != ECTF_NEXT_END) {
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, "iteration error counting deduplicating CTF link inputs");
    return -1;
  }
  return count;
}

// Fills g with at most n dictionaries, n being the result of ctf_link_count_dicts for the same
// names. On failure g keeps what was gathered and its destructor closes it, so callers can just
// return.
int ctf_link_gather_dicts(ctf_dict* fp, ctf_keyset* names, uint64_t n, gathered* g) {
  g->dicts = static_cast<ctf_dict**>(calloc(n == 0 ? 1 : n, sizeof(ctf_dict*)));
  g->parents = static_cast<uint32_t*>(calloc(n == 0 ? 1 : n, sizeof(uint32_t)));
  int err = 0;
  if (g->dicts == nullptr || g->parents == nullptr) err = ENOMEM;
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  while (err == 0 &&
         (err = ctf_dynhash_step_sorted(fp->ctf_link_input_table, &it, &key, &value,
                                        ctf_link_input_order, nullptr)) == 0) {
    auto* in = static_cast<ctf_link_input*>(value);
    if (names != nullptr && !ctf_keyset_has(names, key, nullptr)) continue;
    if (in->cli_archive == nullptr) {
      if (in->cli_dict == nullptr || g->n >= n) continue;
      // The reference matches the close in gathered::release, so the input table's own pointer
      // stays valid.
      ctf_dict_ref(in->cli_dict);
      g->parents[g->n] = static_cast<uint32_t>(g->n);
      g->dicts[g->n++] = in->cli_dict;
      continue;
    }
    int oerr = 0;
    ctf_dict* parent = ctf_arc_open_member(in->cli_archive, ".ctf", &oerr);
    uint64_t parent_at = UINT64_MAX;
    // A missing .ctf member only means that the archive has no shared parent; any other error ends
    // the gathering.
    if (parent == nullptr && oerr != ECTF_ARNNAME) {
      err = oerr;
      break;
    }
    if (parent != nullptr) {
      if (g->n >= n) {
        ctf_dict_close(parent);
        err = ECTF_INTERNAL;
        break;
      }
      parent_at = g->n;
      g->parents[g->n] = static_cast<uint32_t>(g->n);
      g->dicts[g->n++] = parent;
    }
    ctf_iter* mit = nullptr;
    ctf_dict* member;
    while ((member = ctf_arc_next_member(in->cli_archive, &mit, nullptr, 1, &oerr)) != nullptr) {
      if (g->n >= n) {
        ctf_dict_close(member);
        ctf_iter_free(mit);
        oerr = ECTF_INTERNAL;
        break;
      }
      const uint64_t at = g->n;
      g->dicts[g->n++] = member;
      // If the parent was stored at index 3, the members at 4 and 5 both get parent 3. Without a
      // shared parent each member names itself, so index 4 gets 4.
      g->parents[at] = static_cast<uint32_t>(parent_at == UINT64_MAX ? at : parent_at);
      if ((member->ctf_flags & LWEND_CHILD) && parent != nullptr &&
          ctf_attach_parent(member, parent) < 0) {
        oerr = ctf_last_error(member);
        ctf_iter_free(mit);
        break;
      }
    }
    if (oerr != ECTF_NEXT_END) {
      err = oerr;
      break;
    }
  }
  if (err != ECTF_NEXT_END && err != 0) {
    ctf_iter_free(it);
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, "error in deduplicating CTF link input allocation");
    return -1;
  }
  return 0;
}

const char* cu_label(ctf_dict* in) {
  const char* n = ctf_get_unit_name(in);
  return n != nullptr && n[0] != '\0' ? n : "unnamed-CU";
}

// Places one variable, first in fp and then in the per-unit output of the input. A mapping of 0
// means that the type has no counterpart in the dictionary asked, while CTF_ERR is a failure. A
// variable that fits nowhere is skipped with result 0; -1 is kept for real errors.
int ctf_link_place_variable(ctf_dict* fp, ctf_dict* in, const char* name, ctf_id_t type, int cu_mapped) {
  if (fp->ctf_link_var_filter != nullptr &&
      fp->ctf_link_var_filter(in, name, type, fp->ctf_link_var_filter_arg) != 0)
    return 0;
  ctf_id_t dst = ctf_dedup_type_mapping(fp, in, type);
  if (dst == CTF_ERR) return -1;
  if (dst != 0) {
    if (!CTF_INTERNAL_CHECK(fp, ctf_type_isparent(fp, static_cast<uint64_t>(dst))))
      return static_cast<int>(ctf_set_errno(fp, ECTF_INTERNAL));
    const ctf_id_t have = ctf_variable_type_here(fp, name);
    // CTF_ERR here means that the name is still free. The same name with the same type is already
    // done, and with another type it moves on to the per-unit output.
    if (have == CTF_ERR) return ctf_add_variable_once(fp, name, dst) < 0 ? -1 : 0;
    if (have == dst) return 0;
    ctf_debug_print("Inexpressible duplicate variable %s skipped.\n", name);
  }
  // The CU-mapped pre-pass builds a single dictionary and has no per-unit outputs to fall back on.
  if (cu_mapped) {
    ctf_debug_print(
        "Variable %s in input file %s depends on a type %lx hidden due to conflicts: skipped.\n",
        name, cu_label(in), static_cast<unsigned long>(type));
    return 0;
  }
  ctf_dict* cu = ctf_link_per_cu_output(fp, in, nullptr);
  if (cu == nullptr) return -1;
  // A nonzero dst from the shared output is kept, as the per-unit output is a child of fp and can
  // refer to its types. Only a type missing there is looked up in cu.
  if (dst == 0) dst = ctf_dedup_type_mapping(cu, in, type);
  if (dst == CTF_ERR) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(cu)));
  if (dst == 0) {
    ctf_report(fp, 1, 0, "type %lx for variable %s in input file %s not found: skipped",
               static_cast<unsigned long>(type), name, cu_label(in));
    return 0;
  }
  const ctf_id_t have = ctf_variable_type_here(cu, name);
  if (have == CTF_ERR) {
    if (ctf_add_variable_once(cu, name, dst) < 0) {
      ctf_set_errno(fp, ctf_last_error(cu));
      return -1;
    }
  } else if (have != dst) {
    ctf_debug_print("Inexpressible duplicate variable %s skipped.\n", name);
  }
  return 0;
}

int ctf_link_merge_variables(ctf_dict* fp, ctf_dict* in, int cu_mapped) {
  {
    ctf_iter* it = nullptr;
    const char* name;
    ctf_id_t type;
    while ((type = ctf_variable_step(in, &it, &name)) != CTF_ERR) {
      if (ctf_link_place_variable(fp, in, name, type, cu_mapped) < 0) {
        ctf_iter_free(it);
        return -1;
      }
    }
    if (ctf_last_error(in) != ECTF_NEXT_END) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(in)));
    // The names of the data symbols and then of the function symbols are entered as variables too.
    // They are passed with cu_mapped set to 1, so one that cannot go into fp is skipped and makes
    // no per-unit output.
    for (int functions = 0; functions < 2; functions++) {
      it = nullptr;
      while ((type = ctf_symbol_step(in, &it, &name, functions)) != CTF_ERR) {
        if (ctf_link_place_variable(fp, in, name, type, 1) < 0) {
          ctf_iter_free(it);
          return -1;
        }
      }
      if (ctf_last_error(in) != ECTF_NEXT_END)
        return static_cast<int>(ctf_set_errno(fp, ctf_last_error(in)));
    }
  }
  return 0;
}

// -1: NAME is in the other table or has another type; 1: absent; 0: present
// with TYPE.
int ctf_link_symbol_state(ctf_dict* fp, const char* name, ctf_id_t type, int functions) {
  ctf_dynhash* own = functions ? fp->ctf_function_syms : fp->ctf_object_syms;
  ctf_dynhash* other = functions ? fp->ctf_object_syms : fp->ctf_function_syms;
  // Within one dictionary a name must not be a data symbol and a function at once.
  if (other != nullptr && ctf_dynhash_get(other, name) != nullptr) return -1;
  if (own == nullptr) return 1;
  const void* key;
  void* value;
  if (!ctf_dynhash_get_kv(own, name, &key, &value)) return 1;
  return static_cast<ctf_id_t>(ctf_word_of(value)) == type ? 0 : -1;
}

// Places each symbol of one kind in fp when its type is there and the name is free, otherwise in
// the per-unit output. For example, if x is in fp with type 5 and a later input maps x to type 9,
// state is -1 and x goes into that input's per-unit output with type 9.
int ctf_link_place_symbols(ctf_dict* fp, ctf_dict* in, int functions) {
  ctf_iter* it = nullptr;
  const char* name;
  ctf_id_t type;
  while ((type = ctf_symbol_step(in, &it, &name, functions)) != CTF_ERR) {
    ctf_id_t dst = ctf_dedup_type_mapping(fp, in, type);
    if (dst == CTF_ERR) {
      ctf_iter_free(it);
      return -1;
    }
    if (dst != 0) {
      if (!CTF_INTERNAL_CHECK(fp, ctf_type_isparent(fp, static_cast<uint64_t>(dst)))) {
        ctf_iter_free(it);
        return static_cast<int>(ctf_set_errno(fp, ECTF_INTERNAL));
      }
      const int state = ctf_link_symbol_state(fp, name, dst, functions);
      if (state == 0) continue;
      if (state == 1) {
        if (ctf_add_symbol_type(fp, functions, name, dst) < 0) {
          ctf_iter_free(it);
          return -1;
        }
        continue;
      }
    }
    ctf_dict* cu = ctf_link_per_cu_output(fp, in, nullptr);
    if (cu == nullptr) {
      ctf_iter_free(it);
      return -1;
    }
    // After a name conflict dst still names the shared type and is used as it is; 0 means the type
    // is not in fp and is sought in cu.
    if (dst == 0) dst = ctf_dedup_type_mapping(cu, in, type);
    if (dst == CTF_ERR) {
      ctf_iter_free(it);
      return static_cast<int>(ctf_set_errno(fp, ctf_last_error(cu)));
    }
    if (dst == 0) {
      ctf_report(fp, 1, 0, "type %lx for symbol %s in input file %s not found: skipped",
                 static_cast<unsigned long>(type), name, cu_label(in));
      continue;
    }
    const int state = ctf_link_symbol_state(cu, name, dst, functions);
    if (state == 0) continue;
    if (state == 1) {
      if (ctf_add_symbol_type(cu, functions, name, dst) < 0) {
        ctf_set_errno(fp, ctf_last_error(cu));
        ctf_iter_free(it);
        return -1;
      }
      continue;
    }
    // A conflict in the per-unit output has no further place to go. Unlike a variable, which is
    // skipped, a symbol then fails the link.
    ctf_iter_free(it);
    ctf_set_errno(fp, ECTF_DUPLICATE);
    ctf_report(fp, 0, ECTF_DUPLICATE,
               "symbol %s in input file %s found conflicting even when trying in per-CU dict.",
               name, cu_label(in));
    return -1;
  }
  if (ctf_last_error(in) != ECTF_NEXT_END) {
    const int err = ctf_last_error(in);
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, functions ? "iterating over function symbols" : "iterating over data symbols");
    return -1;
  }
  return 0;
}

int ctf_link_merge_symbols(ctf_dict* fp, ctf_dict* in) {
  for (int functions = 0; functions < 2; functions++)
    if (ctf_link_place_symbols(fp, in, functions) < 0) return -1;
  return 0;
}

// Deduplication, emission, then the variables and symbols of every input.
// 0, or 1 to 4 naming the failing step.  The per-unit outputs are entered
// into the output table.
int link_inputs(ctf_dict* fp, const gathered& g, int flags) {
  if (g.n > 0xfffffffeu) {
    ctf_set_errno(fp, EFBIG);
    ctf_report(fp, 0, EFBIG, "too many inputs in deduplicating link: %li", static_cast<long>(g.n));
    return 1;
  }
  const uint32_t n = static_cast<uint32_t>(g.n);
  if (ctf_dedup(fp, g.dicts, n, 0) < 0) return 1;
  uint32_t noutputs = 0;
  ctf_dict** outputs = ctf_dedup_write_outputs(fp, g.dicts, n, g.parents, &noutputs, 0);
  if (outputs == nullptr) return 2;
  int failed = 0;
  if (!CTF_INTERNAL_CHECK(fp, outputs[0] == fp)) failed = 2;
  // Index 0 is the shared output, so the per-unit outputs start at 1. The table owns an output
  // once it is entered. After a failure the one that failed and those after it are closed here,
  // and ctf_link_run empties the table of the earlier ones.
  for (uint32_t i = 1; i < noutputs; i++) {
    ctf_dict* cu = outputs[i];
    if (failed == 0 && enter_output(fp, cu_label(cu), cu) == 0) continue;
    if (failed == 0) {
      ctf_set_errno(fp, ENOMEM);
      ctf_report(fp, 0, ENOMEM, "out of memory allocating link outputs");
      failed = 2;
    }
    ctf_dict_close(cu);
  }
  // This entry is fp itself, which is used again below, so the close gives back one reference and
  // must not be the last one.
  ctf_dict_close(outputs[0]);
  free(outputs);
  if (failed != 0) return failed;
  for (uint32_t i = 0; i < n; i++)
    if (!(flags & CTFL_DROP_VARIABLES) && ctf_link_merge_variables(fp, g.dicts[i], 0) < 0) return 3;
  for (uint32_t i = 0; i < n; i++)
    if (ctf_link_merge_symbols(fp, g.dicts[i]) < 0) return 4;
  return 0;
}

// The CU-mapped pre-pass: the inputs of every output name of the CU map
// are deduplicated into one dictionary of that name, which replaces them as
// a single input of the main pass.  0, or -1 with the output's error set.
int link_mapped_units(ctf_dict* fp, int flags) {
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(fp->ctf_link_cu_out_map, &it, &key, &value)) == 0) {
    const char* out_name = static_cast<const char*>(key);
    auto* names = static_cast<ctf_keyset*>(value);
    const int64_t n = ctf_link_count_dicts(fp, names);
    if (n < 0) {
      ctf_iter_free(it);
      return -1;
    }
    if (n > 0xfffffffe) {
      ctf_iter_free(it);
      ctf_set_errno(fp, EFBIG);
      ctf_report(fp, 0, EFBIG, "too many inputs in deduplicating link: %li", static_cast<long>(n));
      return -1;
    }
    // No input contributes to this name, so nothing is built here; with CTFL_EMPTY_CU_OUTPUTS
    // ctf_link_run adds an empty output later.
    if (n == 0) continue;
    gathered g;
    if (ctf_link_gather_dicts(fp, names, static_cast<uint64_t>(n), &g) < 0) {
      ctf_iter_free(it);
      return -1;
    }
    // A single dictionary that already carries the output name stays as it is.
    if (g.n == 1) {
      if (g.dicts[0] == nullptr) {
        ctf_iter_free(it);
        ctf_set_errno(fp, ECTF_INTERNAL);
        ctf_report(fp, 0, ECTF_INTERNAL, "cannot open archive %s in CU-mapped CTF link", out_name);
        return -1;
      }
      const char* cu = ctf_get_unit_name(g.dicts[0]);
      if (cu != nullptr && strcmp(cu, out_name) == 0) continue;
    }
    int cerr = 0;
    ctf_dict* out = ctf_dict_new_writable(&cerr);
    if (out == nullptr) {
      ctf_iter_free(it);
      ctf_set_errno(fp, cerr);
      ctf_report(fp, 0, cerr, "cannot create per-CU CTF archive for %s", out_name);
      return -1;
    }
    out->ctf_flags |= LWEND_UNIQUE_ENUMERATORS;
    const char* failed = nullptr;
    if (ctf_set_unit_name(out, out_name) < 0 || ctf_dedup_atoms_ready(out) < 0) {
      failed = "cannot create per-CU CTF archive for %s";
    } else if (ctf_dedup(out, g.dicts, static_cast<uint32_t>(g.n), 1) < 0) {
      failed = "CU-mapped deduplication failed for %s";
    } else {
      uint32_t noutputs = 0;
      ctf_dict** outputs =
          ctf_dedup_write_outputs(out, g.dicts, static_cast<uint32_t>(g.n), g.parents, &noutputs, 1);
      if (outputs == nullptr) {
        failed = "CU-mapped deduplicating link type emission failed for %s";
      } else {
        if (!CTF_INTERNAL_CHECK(out, noutputs == 1))
          failed = "CU-mapped deduplicating link type emission failed for %s";
        for (uint32_t i = 0; i < noutputs; i++) ctf_dict_close(outputs[i]);
        free(outputs);
      }
    }
    if (failed == nullptr && !(flags & CTFL_DROP_VARIABLES)) {
      for (uint64_t i = 0; i < g.n && failed == nullptr; i++)
        if (ctf_link_merge_variables(out, g.dicts[i], 1) < 0)
          failed = "CU-mapped deduplicating link variable emission failed for %s";
    }
    ctf_dedup_release(out);
    // Messages move to fp first, because out is closed on the failure path and would take them
    // with it.
    ctf_chain_splice(&fp->ctf_diagnostics, &out->ctf_diagnostics);
    if (failed != nullptr) {
      // Read before out is closed. A failure without a code becomes ECTF_INTERNAL, so that the
      // caller finds an error on fp.
      const int ferr = ctf_last_error(out) != 0 ? ctf_last_error(out) : ECTF_INTERNAL;
      ctf_dict_close(out);
      ctf_iter_free(it);
      ctf_set_errno(fp, ferr);
      ctf_report(fp, 0, ferr, failed, out_name);
      return -1;
    }
    // The consumed inputs go; the new dictionary takes their place.
    g.release();
    // The keys are copied and deleted after the walk: the table must not change under its
    // iterator, and a delete frees the key string itself.
    std::vector<std::string> consumed;
    ctf_iter* iit = nullptr;
    void* ikey;
    while (ctf_dynhash_step(fp->ctf_link_input_table, &iit, &ikey, nullptr) == 0)
      if (ctf_keyset_has(names, ikey, nullptr)) consumed.emplace_back(static_cast<char*>(ikey));
    for (const std::string& c : consumed) ctf_dynhash_delete(fp->ctf_link_input_table, c.c_str());
    // The handle takes over out, so a failure up to here closes out, and a later one disposes of
    // the handle instead.
    ctf_arc_handle* arc = ctf_arc_handle_new(0, 0, nullptr, out, nullptr, nullptr, &cerr);
    if (arc == nullptr) {
      ctf_dict_close(out);
      ctf_iter_free(it);
      ctf_set_errno(fp, cerr);
      ctf_report(fp, 0, cerr, "cannot add intermediate files to link");
      return -1;
    }
    if (ctf_link_input_insert(fp, arc, nullptr, out_name) < 0) {
      ctf_arc_dispose(arc);
      ctf_iter_free(it);
      ctf_report(fp, 0, ctf_last_error(fp), "cannot add intermediate files to link");
      return -1;
    }
  }
  if (err != ECTF_NEXT_END) {
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, "iteration error in CU-mapped deduplicating link");
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs.

void ctf_link_input_release(void* p) {
  auto* in = static_cast<ctf_link_input*>(p);
  if (in == nullptr) return;
  if (in->cli_archive != nullptr) ctf_arc_dispose(in->cli_archive);
  free(in->cli_name);
  free(in);
}

// Adds an input, taking over arc on success only; after a failure the caller still has to dispose
// of it. Adding the same archive or dictionary under the same name again changes nothing. A
// different input under a used name gets a suffixed key: with two entries in the table a second
// a.o is stored as a.o#2, while cli_name stays a.o.
int ctf_link_input_insert(ctf_dict* fp, ctf_arc_handle* arc, ctf_dict* dict, const char* name) {
  auto* existing = static_cast<ctf_link_input*>(ctf_dynhash_get(fp->ctf_link_input_table, name));
  if (existing != nullptr && ((dict != nullptr && existing->cli_dict == dict) ||
                              (arc != nullptr && existing->cli_archive == arc)))
    return 0;
  const int64_t ordinal = static_cast<int64_t>(ctf_dynhash_elements(fp->ctf_link_input_table));
  auto* in = static_cast<ctf_link_input*>(calloc(1, sizeof(ctf_link_input)));
  char* key = existing != nullptr ? format_key(name, static_cast<long>(ordinal)) : strdup(name);
  char* own_name = strdup(name);
  if (in == nullptr || key == nullptr || own_name == nullptr) {
    free(in);
    free(key);
    free(own_name);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  in->cli_name = own_name;
  in->cli_archive = arc;
  in->cli_dict = dict;
  in->cli_ordinal = ordinal;
  if (ctf_dynhash_put(fp->ctf_link_input_table, key, in) < 0) {
    free(key);
    // Detached first, or the release would dispose of the archive that the caller still owns.
    in->cli_archive = nullptr;
    ctf_link_input_release(in);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  return 0;
}

int ctf_link_input_add(ctf_dict* fp, ctf_arc_handle* arc, const char* name) {
  if (name == nullptr) return static_cast<int>(ctf_set_errno(fp, EINVAL));
  // Inputs are refused as soon as the output table exists, which ctf_link_run creates, so all of
  // them have to be added before the first run.
  if (fp->ctf_link_output_table != nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_LINKADDEDLATE));
  if (fp->ctf_link_input_table == nullptr) {
    fp->ctf_link_input_table =
        ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, ctf_link_input_release);
    if (fp->ctf_link_input_table == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  return ctf_link_input_insert(fp, arc, nullptr, name);
}

const char* ctf_link_input_label(ctf_dict* fp) {
  ctf_dict* parent = ctf_parent_of(fp);
  if (parent != nullptr && ctf_get_unit_name(parent) != nullptr && ctf_get_unit_name(parent)[0] != '\0')
    return ctf_get_unit_name(parent);
  const char* n = ctf_get_unit_name(fp);
  return n != nullptr && n[0] != '\0' ? n : "(unnamed)";
}

// ctf_link_emit releases the returned names with free, so fn has to return malloc storage, or null
// to keep the name as it is.
void ctf_link_set_member_namer(ctf_dict* fp, ctf_link_member_namer_fn fn, void* arg) {
  fp->ctf_link_member_namer = fn;
  fp->ctf_link_member_namer_arg = arg;
}

// The filter is asked before a variable's type is looked up; a nonzero result leaves the variable
// out.
void ctf_link_set_var_filter(ctf_dict* fp, ctf_link_var_filter_fn fn, void* arg) {
  fp->ctf_link_var_filter = fn;
  fp->ctf_link_var_filter_arg = arg;
}

// Finds the type of dst that a type of the input was mapped to, or 0 if there is none. The key
// uses the dictionary that owns the type, so a parent's type seen through a child is found under
// the parent.
ctf_id_t ctf_link_type_in(ctf_dict* dst, ctf_dict* input, ctf_id_t type) {
  ctf_dict* owner = ctf_type_owner(input, static_cast<uint64_t>(type));
  if (owner == nullptr || dst->ctf_link_type_mapping == nullptr) return 0;
  ctf_dict_type_key key = {owner, ctf_index_of(owner, static_cast<uint64_t>(type))};
  uint64_t idx = ctf_word_of(ctf_dynhash_get(dst->ctf_link_type_mapping, &key));
  if (idx == 0) return 0;
  // The table stores plain indexes, while a child's type ids start above the parent's limit. With
  // a limit of 0x7fffffff, index 5 becomes 0x80000005. The OR relies on the limit plus 1 being a
  // single bit above the indexes.
  if (dst->ctf_parent_ref != nullptr) idx |= static_cast<uint64_t>(dst->ctf_parent_limit) + 1;
  return static_cast<ctf_id_t>(idx);
}

// ---------------------------------------------------------------------------
// CU mappings.

namespace {
void free_keyset_value(void* p) { ctf_keyset_free(static_cast<ctf_keyset*>(p)); }
}  // namespace

// Two tables are kept in step: one gives the output for a unit, the other the set of units for an
// output, which link_mapped_units walks. Mapping a unit again moves it to the new output, and
// mapping is refused once there are outputs.
int ctf_link_map_unit(ctf_dict* fp, const char* from_cu, const char* to_name) {
  if (from_cu == nullptr || to_name == nullptr) return static_cast<int>(ctf_set_errno(fp, EINVAL));
  if (fp->ctf_link_output_table != nullptr && ctf_dynhash_elements(fp->ctf_link_output_table) > 0)
    return static_cast<int>(ctf_set_errno(fp, ECTF_LINKADDEDLATE));
  if (fp->ctf_link_cu_in_map == nullptr)
    fp->ctf_link_cu_in_map = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, free_key);
  if (fp->ctf_link_cu_out_map == nullptr)
    fp->ctf_link_cu_out_map =
        ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, free_keyset_value);
  if (fp->ctf_link_cu_in_map == nullptr || fp->ctf_link_cu_out_map == nullptr)
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  // An earlier mapping of FROM_CU is forgotten first.
  if (auto* earlier = static_cast<const char*>(ctf_dynhash_get(fp->ctf_link_cu_in_map, from_cu))) {
    // The string in earlier belongs to the first table, so the set has to be found before the
    // delete frees it. A set left empty stays in place; link_mapped_units then counts no inputs
    // for it.
    auto* one_out = static_cast<ctf_keyset*>(ctf_dynhash_get(fp->ctf_link_cu_out_map, earlier));
    if (!CTF_INTERNAL_CHECK(fp, one_out)) return static_cast<int>(ctf_set_errno(fp, ECTF_INTERNAL));
    ctf_keyset_delete(one_out, from_cu);
    ctf_dynhash_delete(fp->ctf_link_cu_in_map, from_cu);
  }
  char* in_key = strdup(from_cu);
  char* in_value = strdup(to_name);
  if (in_key == nullptr || in_value == nullptr ||
      ctf_dynhash_put(fp->ctf_link_cu_in_map, in_key, in_value) < 0) {
    free(in_key);
    free(in_value);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  auto* set = static_cast<ctf_keyset*>(ctf_dynhash_get(fp->ctf_link_cu_out_map, to_name));
  if (set == nullptr) {
    set = ctf_keyset_new(probe_table_string_hash, probe_table_string_equal, free_key);
    char* out_key = strdup(to_name);
    if (set == nullptr || out_key == nullptr ||
        ctf_dynhash_put(fp->ctf_link_cu_out_map, out_key, set) < 0) {
      ctf_keyset_free(set);
      free(out_key);
      return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    }
  }
  // Tables and sets own their strings, hence another copy of from_cu for the set.
  char* member = strdup(from_cu);
  if (member == nullptr || ctf_keyset_add(set, member) < 0) {
    free(member);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Per-unit outputs.

ctf_dict* ctf_link_per_cu_output(ctf_dict* fp, ctf_dict* input, const char* cu_name) {
  if (input != nullptr && input->ctf_link_partner != nullptr) return input->ctf_link_partner;
  if (cu_name == nullptr) cu_name = input != nullptr ? ctf_get_unit_name(input) : nullptr;
  if (cu_name == nullptr || cu_name[0] == '\0') cu_name = "unnamed-CU";
  const char* out_name = cu_name;
  if (fp->ctf_link_cu_in_map != nullptr) {
    auto* mapped = static_cast<const char*>(ctf_dynhash_get(fp->ctf_link_cu_in_map, cu_name));
    if (mapped != nullptr) out_name = mapped;
  }
  auto* found = static_cast<ctf_dict*>(ctf_dynhash_get(fp->ctf_link_output_table, out_name));
  // For an input, a named output is shared only if it already points back at fp. Otherwise a new
  // one is made, and enter_output stores it under a suffixed key such as NAME#0.
  if (found != nullptr && (input == nullptr || found->ctf_link_partner == fp)) {
    if (input != nullptr && fp->ctf_link_cu_in_map != nullptr) input->ctf_link_partner = found;
    return found;
  }
  int err = 0;
  ctf_dict* cu = ctf_dict_new_writable(&err);
  if (cu == nullptr) {
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, "cannot create per-CU CTF archive for input CU %s", cu_name);
    return nullptr;
  }
  cu->ctf_flags |= LWEND_UNIQUE_ENUMERATORS;
  // Entering the table comes last: until then cu belongs to this function, and a failure at any
  // step can close it without leaving a dead entry.
  if (ctf_attach_parent_unowned(cu, fp) < 0 || ctf_set_unit_name(cu, cu_name) < 0 ||
      ctf_set_parent_name(cu, ".ctf") < 0 || enter_output(fp, out_name, cu) < 0) {
    ctf_dict_close(cu);
    return static_cast<ctf_dict*>(ctf_set_errno_null(fp, ENOMEM));
  }
  // The per-unit output points at the shared output; the input (when there
  // is one) points at its per-unit output, so later calls find it at once.
  cu->ctf_link_partner = fp;
  fp->ctf_link_partner = cu;
  if (input != nullptr) input->ctf_link_partner = cu;
  return cu;
}

// ---------------------------------------------------------------------------
// The run.

int ctf_link_run(ctf_dict* fp, int flags) {
  fp->ctf_link_mode = flags;
  if (fp->ctf_link_input_table == nullptr) return 0;
  const uint32_t saved_flags = fp->ctf_flags;
  if (fp->ctf_link_output_table != nullptr) {
    // A repeated run reuses the table but starts with it empty.
    empty_outputs(fp);
  } else {
    fp->ctf_link_output_table =
        ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, close_dict_value);
    if (fp->ctf_link_output_table == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  if (ctf_dedup_atoms_ready(fp) < 0) {
    ctf_report(fp, 0, ctf_last_error(fp), "allocating CTF dedup atoms table");
    goto done;
  }
  if (fp->ctf_link_cu_out_map != nullptr && link_mapped_units(fp, flags) < 0) goto done;
  {
    // Counted afresh, since the pre-pass may have replaced mapped inputs with combined ones.
    const int64_t n = ctf_link_count_dicts(fp, nullptr);
    if (n < 0) goto done;
    gathered g;
    if (ctf_link_gather_dicts(fp, nullptr, static_cast<uint64_t>(n), &g) < 0) goto done;
    if (g.n == 1 && ctf_get_unit_name(g.dicts[0]) != nullptr &&
        ctf_get_unit_name(g.dicts[0])[0] != '\0')
      ctf_set_unit_name(fp, ctf_get_unit_name(g.dicts[0]));
    const int failed = link_inputs(fp, g, flags);
    if (failed != 0) {
      static const char* const what[] = {"deduplication failed for %s",
                                         "deduplicating link type emission failed for %s",
                                         "deduplicating link variable emission failed for %s",
                                         "deduplicating link symbol emission failed for %s"};
      // The error is picked before the cleanup. link_inputs returns 1 to 4, so 3 selects the third
      // message, the one about variables.
      const int err = ctf_last_error(fp) != 0 ? ctf_last_error(fp) : ECTF_INTERNAL;
      ctf_set_errno(fp, err);
      ctf_report(fp, 0, err, what[failed - 1], ctf_link_input_label(fp));
      empty_outputs(fp);
      ctf_dedup_release(fp);
      goto done;
    }
    // The dedup state points into the inputs, which are closed now; the
    // per-unit outputs' partner becomes the shared output.
    ctf_dedup_release(fp);
    ctf_iter* it = nullptr;
    void* value;
    while (ctf_dynhash_step(fp->ctf_link_output_table, &it, nullptr, &value) == 0)
      static_cast<ctf_dict*>(value)->ctf_link_partner = fp;
    // Closing the gathered inputs happens when G goes; the archives after.
    g.release();
    ctf_dynhash_clear(fp->ctf_link_input_table);
    // Lookups that merely found nothing may have left a code on fp, which would be taken for a
    // failure just below.
    ctf_set_errno(fp, 0);
  }
done:
  fp->ctf_flags = saved_flags;
  // Steps that jump here signal failure only through the error on fp, so it has to be set before
  // the jump. ECTF_NOCTFDATA alone does not count as one.
  if (ctf_last_error(fp) != 0 && ctf_last_error(fp) != ECTF_NOCTFDATA) return -1;
  // Gives the output names of the CU map a dictionary even if no unit went into them. For a name
  // that already has one, ctf_link_per_cu_output returns it unchanged.
  if ((flags & CTFL_EMPTY_CU_OUTPUTS) && fp->ctf_link_cu_out_map != nullptr) {
    ctf_iter* it = nullptr;
    void* key;
    int err;
    while ((err = ctf_dynhash_step(fp->ctf_link_cu_out_map, &it, &key, nullptr)) == 0) {
      if (ctf_link_per_cu_output(fp, nullptr, static_cast<const char*>(key)) == nullptr) {
        ctf_iter_free(it);
        return -1;
      }
    }
    if (err != ECTF_NEXT_END) {
      ctf_set_errno(fp, err);
      ctf_report(fp, 1, err, "iteration error creating empty CUs");
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Strings and symbols of the output.

int ctf_link_take_strtab(ctf_dict* fp, ctf_strtab_iter_fn next, void* arg) {
  if (fp->ctf_static_types != 0) {
    ctf_set_errno(fp, ECTF_RDONLY);
    return -ECTF_RDONLY;
  }
  int err = 0;
  const char* str;
  uint32_t offset = 0;
  while ((str = next(&offset, arg)) != nullptr) {
    // A failure is remembered but the loop goes on, so next is called until it returns null.
    if (ctf_str_intern_external(fp, str, offset) < 0) err = ENOMEM;
    if (fp->ctf_link_output_table == nullptr) continue;
    ctf_iter* it = nullptr;
    void* value;
    while (ctf_dynhash_step(fp->ctf_link_output_table, &it, nullptr, &value) == 0)
      if (ctf_str_intern_external(static_cast<ctf_dict*>(value), str, offset) < 0) err = ENOMEM;
  }
  if (err != 0) {
    ctf_set_errno(fp, err);
    return -err;
  }
  return 0;
}

namespace {
// The links have to stay the first member: the chain is given the address of the whole struct, and
// ctf_link_index_symbols casts the chain's first element back to it.
struct pending_symbol {
  ctf_chain_links links;
  ctf_linker_symbol sym;
};
}  // namespace

// Queues a copy of one linker symbol; its name is not resolved until ctf_link_index_symbols. After
// a lack of memory further calls return at once while ENOMEM stands on fp.
int ctf_link_note_symbol(ctf_dict* fp, const ctf_linker_symbol* sym) {
  if (ctf_last_error(fp) == ENOMEM) return -ENOMEM;
  if (fp->ctf_static_types != 0) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  if (ctf_symbol_ignored(sym) || (sym->st_type != 1 && sym->st_type != 2)) return 0;
  auto* p = static_cast<pending_symbol*>(calloc(1, sizeof(pending_symbol)));
  if (p == nullptr) {
    ctf_dynhash_free(fp->ctf_reported_syms);
    fp->ctf_reported_syms = nullptr;
    ctf_set_errno(fp, ENOMEM);
    return -ENOMEM;
  }
  p->sym = *sym;
  ctf_chain_push_back(&fp->ctf_pending_syms, p);
  return 0;
}

// Turns the queued symbols into a table by name and an array by symbol index. If the table ends up
// empty it is removed again and 0 is returned.
int ctf_link_index_symbols(ctf_dict* fp) {
  if (fp->ctf_static_types != 0) return static_cast<int>(ctf_set_errno(fp, ECTF_RDONLY));
  if (fp->ctf_reported_syms == nullptr) {
    fp->ctf_reported_syms = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, free);
    if (fp->ctf_reported_syms == nullptr) {
      ctf_set_errno(fp, ENOMEM);
      return -ENOMEM;
    }
  }
  while (fp->ctf_pending_syms.first != nullptr) {
    auto* p = static_cast<pending_symbol*>(fp->ctf_pending_syms.first);
    ctf_chain_unlink(&fp->ctf_pending_syms, p);
    if (p->sym.st_name == nullptr) {
      // A symbol may arrive with only a string offset. The top bit marks it as an external string,
      // so 0x24 is looked up as 0x80000024, and ctf_link_take_strtab has to have supplied that
      // string before.
      p->sym.st_name = ctf_string_raw(fp, static_cast<uint32_t>(p->sym.st_nameidx) | 0x80000000u);
      p->sym.st_nameidx_set = 0;
      if (p->sym.st_name == nullptr) {
        free(p);
        ctf_internal_failure(fp, __FILE__, __LINE__, "did->cid_sym.st_name != NULL");
        return -ECTF_INTERNAL;
      }
    }
    // Tested again because the name may have been unknown when the symbol was queued.
    if (ctf_symbol_ignored(&p->sym)) {
      free(p);
      continue;
    }
    ctf_debug_print("symbol from linker: %s (%x)\n", p->sym.st_name, p->sym.st_symidx);
    auto* copy = static_cast<ctf_linker_symbol*>(malloc(sizeof(ctf_linker_symbol)));
    if (copy != nullptr) *copy = p->sym;
    free(p);
    // The table frees the copies but not their keys, as it was made without a key destructor; the
    // names therefore have to outlive it.
    if (copy == nullptr || ctf_dynhash_put(fp->ctf_reported_syms, const_cast<char*>(copy->st_name), copy) < 0) {
      free(copy);
      return static_cast<int>(ctf_set_errno(fp, ENOMEM));
    }
    if (copy->st_symidx > fp->ctf_dynsymmax) fp->ctf_dynsymmax = copy->st_symidx;
  }
  if (ctf_dynhash_elements(fp->ctf_reported_syms) == 0) {
    ctf_debug_print("No symbols: not a final link.\n");
    ctf_dynhash_free(fp->ctf_reported_syms);
    fp->ctf_reported_syms = nullptr;
    return 0;
  }
  free(fp->ctf_reported_by_index);
  // Slots run from 0 up to and including the highest index: a maximum of 7 gives 8 slots. The cast
  // comes before the addition so that a 32-bit maximum cannot wrap to 0. Indexes without a symbol
  // stay null.
  fp->ctf_reported_by_index = static_cast<ctf_linker_symbol**>(
      calloc(static_cast<uint64_t>(fp->ctf_dynsymmax) + 1, sizeof(ctf_linker_symbol*)));
  if (fp->ctf_reported_by_index == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  ctf_iter* it = nullptr;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(fp->ctf_reported_syms, &it, nullptr, &value)) == 0) {
    auto* sym = static_cast<ctf_linker_symbol*>(value);
    if (!CTF_INTERNAL_CHECK(fp, sym->st_symidx <= fp->ctf_dynsymmax)) {
      ctf_iter_free(it);
      return -1;
    }
    // The array borrows the pointers; the table by name owns the symbols and has to live as long
    // as the array is used.
    fp->ctf_reported_by_index[sym->st_symidx] = sym;
  }
  if (err != ECTF_NEXT_END) {
    ctf_set_errno(fp, err);
    ctf_report(fp, 0, err, "error iterating over shuffled symbols");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

void check_outdated_inputs(ctf_dict* fp) {
  if (fp->ctf_link_input_table == nullptr) return;
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(fp->ctf_link_input_table, &it, &key, &value)) == 0) {
    auto* in = static_cast<ctf_link_input*>(value);
    if (in->cli_archive == nullptr) continue;
    ctf_iter* mit = nullptr;
    int oerr = 0;
    ctf_dict* d = ctf_arc_next_member(in->cli_archive, &mit, nullptr, 0, &oerr);
    ctf_iter_free(mit);
    if (d == nullptr) continue;
    const ctf_header_t* h = d->ctf_header;
    // Equal offsets mean an empty function info section, as when both are 0x40, and then there is
    // nothing to warn about.
    if (h != nullptr && !(h->cth_flagbits & CTF_HDR_NEW_FUNCINFO) && h->cth_fnoff != h->cth_varoff)
      ctf_report(fp, 1, 0,
                 "linker input %s has CTF func info but uses an old, unreleased func info "
                 "format: this func info section will be dropped.",
                 in->cli_name);
    ctf_dict_close(d);
  }
  if (err != ECTF_NEXT_END) ctf_report(fp, 0, err, "error checking for outdated inputs");
}

// Common exit for failures of ctf_link_emit, returning null so that it fits in a return statement.
// Callers pass errno as an argument, which saves it before fclose can change it. An err of 0
// leaves the code already on fp.
unsigned char* emit_failure(ctf_dict* fp, const char* step, int err, FILE* f) {
  if (f != nullptr) fclose(f);
  if (err != 0) ctf_set_errno(fp, err);
  ctf_report(fp, 0, ctf_last_error(fp), "cannot write archive in link: %s failure", step);
  return nullptr;
}

}  // namespace

// Without per-unit outputs the result is a plain dictionary; otherwise it is an archive with fp as
// the first member and one member for each output. The archive goes through a temporary file, as
// ctf_arc_store_fd writes to a descriptor, and is then read back into a malloc buffer for the
// caller.
unsigned char* ctf_link_emit(ctf_dict* fp, uint64_t* size, uint64_t threshold) {
  fp->ctf_flags |= LWEND_IN_LINK;
  check_outdated_inputs(fp);
  const uint64_t count =
      fp->ctf_link_output_table != nullptr ? ctf_dynhash_elements(fp->ctf_link_output_table) : 0;
  if (count == 0) {
    unsigned char* buf = ctf_write_mem(fp, size, threshold);
    fp->ctf_flags &= ~LWEND_IN_LINK;
    return buf;
  }
  // Working arrays for the archive members. The names mix borrowed table keys with strings from
  // the namers, so the latter are also kept in renamed and only those are freed. The dictionaries
  // are borrowed too.
  struct lists {
    const char** names = nullptr;
    ctf_dict** dicts = nullptr;
    char** renamed = nullptr;
    uint64_t nrenamed = 0;
    ~lists() {
      for (uint64_t i = 0; i < nrenamed; i++) free(renamed[i]);
      free(renamed);
      free(names);
      free(dicts);
    }
  } l;
  l.names = static_cast<const char**>(calloc(count + 1, sizeof(char*)));
  l.dicts = static_cast<ctf_dict**>(calloc(count + 1, sizeof(ctf_dict*)));
  l.renamed = static_cast<char**>(calloc(count + 1, sizeof(char*)));
  if (l.names == nullptr || l.dicts == nullptr || l.renamed == nullptr) {
    fp->ctf_flags &= ~LWEND_IN_LINK;
    return emit_failure(fp, "hash creation", ENOMEM, nullptr);
  }
  l.names[0] = ".ctf";
  l.dicts[0] = fp;
  if (fp->ctf_link_member_namer != nullptr) {
    char* n = fp->ctf_link_member_namer(".ctf", fp->ctf_link_member_namer_arg);
    if (n != nullptr) {
      l.renamed[l.nrenamed++] = n;
      l.names[0] = n;
    }
  }
  uint64_t i = 1;
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  while (ctf_dynhash_step(fp->ctf_link_output_table, &it, &key, &value) == 0 && i <= count) {
    auto* cu = static_cast<ctf_dict*>(value);
    l.names[i] = static_cast<const char*>(key);
    if (cu->ctf_link_member_namer != nullptr) {
      char* n = cu->ctf_link_member_namer(l.names[i], cu->ctf_link_member_namer_arg);
      if (n != nullptr) {
        l.renamed[l.nrenamed++] = n;
        l.names[i] = n;
      }
    }
    // When the shared member has been renamed, the children have to name their parent by the new
    // name or they would not find it on opening. The string_view makes this a comparison of
    // contents, not of pointers.
    if (l.names[0] != std::string_view(".ctf")) ctf_set_parent_name(cu, l.names[0]);
    cu->ctf_link_mode = fp->ctf_link_mode;
    cu->ctf_flags |= LWEND_IN_LINK;
    l.dicts[i++] = cu;
  }
  ctf_iter_free(it);
  // Undoes the flags on the members collected so far. LWEND_UNIQUE_ENUMERATORS, set when
  // ctf_link_per_cu_output creates an output, stays only if fp has it too.
  auto clear_flags = [&] {
    fp->ctf_flags &= ~LWEND_IN_LINK;
    for (uint64_t j = 1; j < i; j++) {
      l.dicts[j]->ctf_flags &= ~LWEND_IN_LINK;
      if (!(fp->ctf_flags & LWEND_UNIQUE_ENUMERATORS))
        l.dicts[j]->ctf_flags &= ~LWEND_UNIQUE_ENUMERATORS;
    }
  };
  FILE* f = tmpfile();
  if (f == nullptr) {
    clear_flags();
    return emit_failure(fp, "tempfile creation", errno, nullptr);
  }
  const int r = ctf_arc_store_fd(fileno(f), l.dicts, i, l.names, threshold);
  clear_flags();
  if (r != 0) return emit_failure(fp, "archive writing", r, f);
  // The length comes from the descriptor, since the archive was written through it and not through
  // the buffer of f.
  const off_t end = lseek(fileno(f), 0, SEEK_END);
  if (end < 0) return emit_failure(fp, "seeking to end", errno, f);
  if (lseek(fileno(f), 0, SEEK_SET) < 0) return emit_failure(fp, "filepos resetting", errno, f);
  // An empty archive still asks for one byte, so null can only mean a lack of memory.
  auto* buf = static_cast<unsigned char*>(malloc(end == 0 ? 1 : static_cast<size_t>(end)));
  if (buf == nullptr) return emit_failure(fp, "CTF archive buffer allocation", ENOMEM, f);
  uint64_t done = 0;
  while (done < static_cast<uint64_t>(end)) {
    const ssize_t got = read(fileno(f), buf + done, static_cast<size_t>(end) - done);
    if (got <= 0) {
      // A result of 0 is an unexpected end of file and sets no errno, hence EIO.
      const int e = got < 0 ? errno : EIO;
      free(buf);
      return emit_failure(fp, "reading archive from temporary file", e, f);
    }
    done += static_cast<uint64_t>(got);
  }
  fclose(f);
  *size = static_cast<uint64_t>(end);
  return buf;
}
