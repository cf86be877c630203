// The CTF link driver: inputs, the type, variable and symbol passes, the
// per-unit outputs, and the output steps (strings, symbols, writing).
//
// Types are merged by copying every type of every input, in link-line
// order, into the shared output; the copier maps a type it has already
// seen (or an equal one of the same name) to the existing type.  Named
// types defined differently by different inputs, and the types that use
// them, go to per-unit child dictionaries instead (see copy_types).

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

#include "ctf/ctf_errors.h"
#include "ctf/ctf_kamopen.h"

namespace {

void free_key(void* p) { free(p); }
void close_dict_value(void* p) { ctf_dict_close(static_cast<ctf_dict*>(p)); }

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

int order_by_ordinal(const ctf_hash_pair* a, const ctf_hash_pair* b, void*) {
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
  if (fp->ctf_link_partner != nullptr && fp->ctf_link_partner != fp) fp->ctf_link_partner = nullptr;
}

struct gathered {
  ctf_dict** dicts = nullptr;
  uint32_t* parents = nullptr;
  uint64_t n = 0;
  ~gathered() { release(); }
  void release() {
    for (uint64_t i = 0; i < n; i++) {
      if (dicts[i] == nullptr) continue;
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
int64_t count_dicts(ctf_dict* fp) {
  int64_t count = 0;
  ctf_iter* it = nullptr;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(fp->ctf_link_input_table, &it, nullptr, &value)) == 0) {
    auto* in = static_cast<ctf_link_input*>(value);
    if (in->cli_archive == nullptr && in->cli_dict == nullptr) {
      int oerr = 0;
      in->cli_archive = ctf_open_path_default(in->cli_name, &oerr);
      if (in->cli_archive == nullptr) {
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

int gather_dicts(ctf_dict* fp, uint64_t n, gathered* g) {
  g->dicts = static_cast<ctf_dict**>(calloc(n == 0 ? 1 : n, sizeof(ctf_dict*)));
  g->parents = static_cast<uint32_t*>(calloc(n == 0 ? 1 : n, sizeof(uint32_t)));
  int err = 0;
  if (g->dicts == nullptr || g->parents == nullptr) err = ENOMEM;
  ctf_iter* it = nullptr;
  void* value;
  while (err == 0 &&
         (err = ctf_dynhash_step_sorted(fp->ctf_link_input_table, &it, nullptr, &value,
                                        order_by_ordinal, nullptr)) == 0) {
    auto* in = static_cast<ctf_link_input*>(value);
    if (in->cli_archive == nullptr) {
      if (in->cli_dict == nullptr || g->n >= n) continue;
      ctf_dict_ref(in->cli_dict);
      g->parents[g->n] = static_cast<uint32_t>(g->n);
      g->dicts[g->n++] = in->cli_dict;
      continue;
    }
    int oerr = 0;
    ctf_dict* parent = ctf_arc_open_member(in->cli_archive, ".ctf", &oerr);
    uint64_t parent_at = UINT64_MAX;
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

// ---------------------------------------------------------------------------
// Conflicts.  A named struct, union, enum or typedef whose definitions
// differ between inputs is a conflicting name: every definition of it, and
// every type that refers to one (directly or through other types), goes to
// the per-unit output of its input, so that each unit keeps its own view.
// Everything else is shared.  Both steps are linear in the number of types
// (one signature per named definition, one reverse-edge walk per input).

// Kind and name of a conflict-prone type as one key, or empty.
// With ALL_NAMED, integer and floating-point types count too.
std::string conflict_key(ctf_dict* in, ctf_id_t id, ctf_id_t kind, bool all_named) {
  if (kind != CTF_K_STRUCT && kind != CTF_K_UNION && kind != CTF_K_ENUM && kind != CTF_K_TYPEDEF &&
      !(all_named && (kind == CTF_K_INTEGER || kind == CTF_K_FLOAT)))
    return {};
  const char* name = ctf_name_of(in, static_cast<uint64_t>(id));
  if (name == nullptr || name[0] == '\0') return {};
  return std::to_string(kind == CTF_K_UNION ? CTF_K_STRUCT + 100 : kind) + ":" + name;
}

// How a type reads in a declaration, as a compact key: named types by
// kind and name (a forward reads like what it forwards to), anonymous ones
// by their structure; slices read as the type they slice.  Two types give
// the same key exactly when their declarations read alike.  Chains of
// anonymous types deeper than any declaration are cut off.
void append_decl(std::string* sig, ctf_dict* in, ctf_id_t id, int depth = 0) {
  if (depth > 64) {
    *sig += '~';
    return;
  }
  if (id <= 0) {
    *sig += 'v';
    return;
  }
  const uint64_t u = static_cast<uint64_t>(id);
  ctf_id_t kind = ctf_kind_of(in, u);
  switch (kind) {
    case CTF_K_FORWARD:
      kind = ctf_fwd_kind_of(in, u);
      [[fallthrough]];
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_ENUM:
    case CTF_K_TYPEDEF: {
      const char* name = ctf_name_of(in, u);
      const size_t len = name != nullptr ? strlen(name) : 0;
      *sig += static_cast<char>('a' + (kind & 15));
      *sig += std::to_string(len);
      *sig += ':';
      sig->append(name != nullptr ? name : "", len);
      return;
    }
    case CTF_K_POINTER:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      *sig += static_cast<char>('a' + (kind & 15));
      append_decl(sig, in, ctf_referent_of(in, u), depth + 1);
      return;
    case CTF_K_SLICE:
      append_decl(sig, in, ctf_referent_of(in, u), depth + 1);
      return;
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(in, u, &ai) != 0) break;
      *sig += '[';
      *sig += std::to_string(ai.ctr_nelems);
      *sig += ']';
      append_decl(sig, in, ai.ctr_contents, depth + 1);
      return;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(in, u, &fi) != 0) break;
      *sig += '(';
      append_decl(sig, in, fi.ctc_return, depth + 1);
      std::vector<ctf_id_t> args(fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(in, u, fi.ctc_argc, args.data()) != 0) break;
      for (ctf_id_t a : args) {
        *sig += ',';
        append_decl(sig, in, a, depth + 1);
      }
      *sig += (fi.ctc_flags & CTF_FUNC_VARARG) != 0 ? "...)" : ")";
      return;
    }
    default:
      break;
  }
  *sig += '?';
}

// What the definition says at the C level: size, members and their types
// by their declarations, enumerators, or a typedef's referent.
std::string signature(ctf_dict* in, ctf_id_t id, ctf_id_t kind) {
  std::string sig = std::to_string(ctf_size_of(in, static_cast<uint64_t>(id)));
  ctf_encoding enc;
  if ((kind == CTF_K_INTEGER || kind == CTF_K_FLOAT) && ctf_encoding_of(in, static_cast<uint64_t>(id), &enc) == 0) {
    sig += ":" + std::to_string(enc.cte_format) + "/" + std::to_string(enc.cte_offset) + "/" +
           std::to_string(enc.cte_bits);
  } else if (kind == CTF_K_TYPEDEF) {
    sig += "=";
    append_decl(&sig, in, ctf_referent_of(in, static_cast<uint64_t>(id)));
  } else if (kind == CTF_K_ENUM) {
    ctf_iter* it = nullptr;
    int value;
    const char* name;
    while ((name = ctf_enumerator_step(in, static_cast<uint64_t>(id), &it, &value)) != nullptr)
      sig += std::string(";") + name + "=" + std::to_string(value);
  } else {
    ctf_iter* it = nullptr;
    const char* name;
    ctf_id_t mtype;
    int64_t off;
    while ((off = ctf_member_step(in, static_cast<uint64_t>(id), &it, &name, &mtype, 0)) >= 0) {
      sig += std::string(";") + (name != nullptr ? name : "") + "@" + std::to_string(off) + ":";
      append_decl(&sig, in, mtype);
    }
  }
  return sig;
}

// Struct, union and enum names have one namespace each: two different
// definitions of one name conflict, and every definition goes to its
// unit.  Typedefs and base types share the plain namespace, where the
// commonest definition (most definitions among the inputs; on a tie the
// one met first) stays shared and only the others conflict.
bool plain_namespace(ctf_id_t kind) {
  return kind == CTF_K_TYPEDEF || kind == CTF_K_INTEGER || kind == CTF_K_FLOAT;
}

// The key of one definition of a plain name that lost to another.
std::string losing_key(const std::string& key, const std::string& sig) {
  return key + '\x01' + sig;
}

struct conflict_set {
  std::unordered_set<std::string> names;     // every definition conflicts
  std::unordered_set<std::string> losers;    // losing_key of plain definitions
  std::unordered_set<std::string> contested; // plain names that have losers

  bool empty() const { return names.empty() && losers.empty(); }
  // Whether IN's type ID, of KEY and KIND, is a conflicting definition.
  bool has(ctf_dict* in, ctf_id_t id, ctf_id_t kind, const std::string& key) const {
    if (key.empty()) return false;
    if (names.count(key) != 0) return true;
    return contested.count(key) != 0 && losers.count(losing_key(key, signature(in, id, kind))) != 0;
  }
};

// The conflicting definitions among the inputs, and (when SHARE_DUPLICATES)
// the names that only one input defines: both stay out of the shared
// output.
int find_conflicts(ctf_dict* fp, const gathered& g, bool unshared_single, conflict_set* conflicts) {
  struct variant {
    uint64_t count;
    uint64_t order;  // when it was first met
  };
  struct seen {
    std::string first_sig;
    uint64_t last_input;
    uint64_t inputs;
    std::unordered_map<std::string, variant> plain;  // plain names: definitions by signature
  };
  std::unordered_map<std::string, seen> first;
  uint64_t order = 0;
  for (uint64_t i = 0; i < g.n; i++) {
    ctf_dict* in = g.dicts[i];
    ctf_iter* it = nullptr;
    ctf_id_t id;
    while ((id = ctf_type_step(in, &it, nullptr, 0)) != CTF_ERR) {
      const ctf_id_t kind = ctf_kind_of(in, static_cast<uint64_t>(id));
      std::string key = conflict_key(in, id, kind, unshared_single);
      if (key.empty() || conflicts->names.count(key) != 0) continue;
      std::string sig = signature(in, id, kind);
      auto found = first.find(key);
      if (found == first.end()) {
        seen s{sig, i, 1, {}};
        if (plain_namespace(kind)) s.plain.emplace(std::move(sig), variant{1, order++});
        first.emplace(std::move(key), std::move(s));
        continue;
      }
      seen& s = found->second;
      if (s.last_input != i) {
        s.last_input = i;
        s.inputs++;
      }
      if (plain_namespace(kind)) {
        auto v = s.plain.try_emplace(std::move(sig), variant{0, order++}).first;
        v->second.count++;
      } else if (s.first_sig != sig) {
        conflicts->names.insert(found->first);
      }
    }
    if (ctf_last_error(in) != ECTF_NEXT_END) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(in)));
  }
  for (const auto& [key, info] : first) {
    if (unshared_single && info.inputs == 1) {
      conflicts->names.insert(key);
      continue;
    }
    if (info.plain.size() < 2) continue;
    const std::pair<const std::string, variant>* best = nullptr;
    for (const auto& v : info.plain)
      if (best == nullptr || v.second.count > best->second.count ||
          (v.second.count == best->second.count && v.second.order < best->second.order))
        best = &v;
    for (const auto& v : info.plain)
      if (&v != best) conflicts->losers.insert(losing_key(key, v.first));
    conflicts->contested.insert(key);
  }
  return 0;
}

// The types of IN that FP refers to directly (its own types only).
void references_of(ctf_dict* in, ctf_id_t id, std::vector<ctf_id_t>* out) {
  out->clear();
  const uint64_t u = static_cast<uint64_t>(id);
  switch (ctf_kind_of(in, u)) {
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
    case CTF_K_SLICE:
      out->push_back(ctf_referent_of(in, u));
      break;
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(in, u, &ai) == 0) {
        out->push_back(ai.ctr_contents);
        out->push_back(ai.ctr_index);
      }
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(in, u, &fi) != 0) break;
      out->push_back(fi.ctc_return);
      const uint64_t base = out->size();
      out->resize(base + fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(in, u, fi.ctc_argc, out->data() + base) != 0)
        out->resize(base);
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      ctf_iter* it = nullptr;
      const char* name;
      ctf_id_t mtype;
      while (ctf_member_step(in, u, &it, &name, &mtype, 0) >= 0) out->push_back(mtype);
      break;
    }
    default:
      break;
  }
}

// Marks (by type index) the types of IN that are conflicting definitions
// or refer to one; a worklist over reverse references, so cycles end.
std::vector<char> tainted_types(ctf_dict* in, const conflict_set& conflicts, bool all_named) {
  const uint64_t n = in->ctf_typemax + 1;
  std::vector<char> tainted(n, 0);
  if (conflicts.empty()) return tainted;
  std::vector<uint32_t> first(n + 1, 0);
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // (referenced, referrer)
  std::vector<uint32_t> work;
  std::vector<ctf_id_t> refs;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(in, &it, nullptr, 1)) != CTF_ERR) {
    const uint32_t idx = ctf_index_of(in, static_cast<uint64_t>(id));
    const ctf_id_t kind = ctf_kind_of(in, static_cast<uint64_t>(id));
    std::string key = conflict_key(in, id, kind, all_named);
    if (!tainted[idx] && conflicts.has(in, id, kind, key)) {
      tainted[idx] = 1;
      work.push_back(idx);
    }
    references_of(in, id, &refs);
    for (ctf_id_t r : refs) {
      if (r <= 0 || ctf_type_owner(in, static_cast<uint64_t>(r)) != in) continue;
      const uint32_t ridx = ctf_index_of(in, static_cast<uint64_t>(r));
      if (ridx < n) edges.emplace_back(ridx, idx);
    }
  }
  for (const auto& e : edges) first[e.first + 1]++;
  for (uint64_t i = 0; i < n; i++) first[i + 1] += first[i];
  std::vector<uint32_t> referrers(edges.size());
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& e : edges) referrers[fill[e.first]++] = e.second;
  while (!work.empty()) {
    const uint32_t t = work.back();
    work.pop_back();
    for (uint32_t k = first[t]; k < first[t + 1]; k++) {
      const uint32_t r = referrers[k];
      if (!tainted[r]) {
        tainted[r] = 1;
        work.push_back(r);
      }
    }
  }
  return tainted;
}

// Anonymous types (pointers, qualifiers, arrays, function types, slices)
// have no name the copier could find them by; the shared output keeps them
// unique through a table keyed by their kind and the output types they
// refer to.  Every type the copier creates in the output is entered.
struct anon_table {
  std::unordered_map<std::string, ctf_id_t> by_key;
  uint64_t seen_upto = 0;  // output types up to here are entered
};

bool anon_kind(ctf_id_t kind) {
  return kind == CTF_K_POINTER || kind == CTF_K_VOLATILE || kind == CTF_K_CONST ||
         kind == CTF_K_RESTRICT || kind == CTF_K_ARRAY || kind == CTF_K_FUNCTION ||
         kind == CTF_K_SLICE;
}

// The key of FP's anonymous TYPE with its references given through MAP
// (identity for the output's own types); empty when it has none.
template <typename Map>
std::string anon_key(ctf_dict* fp, ctf_id_t type, Map map) {
  const uint64_t u = static_cast<uint64_t>(type);
  const ctf_id_t kind = ctf_kind_of(fp, u);
  if (!anon_kind(kind)) return {};
  const char* name = ctf_name_of(fp, u);
  if (name != nullptr && name[0] != '\0' && kind != CTF_K_FUNCTION) return {};
  std::string key = std::to_string(kind);
  auto add = [&](ctf_id_t r) {
    const ctf_id_t m = r == 0 ? 0 : map(r);
    if (m == CTF_ERR) return false;
    key += "," + std::to_string(m);
    return true;
  };
  std::vector<ctf_id_t> refs;
  switch (kind) {
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(fp, u, &ai) != 0 || !add(ai.ctr_contents) || !add(ai.ctr_index)) return {};
      key += "[" + std::to_string(ai.ctr_nelems);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(fp, u, &fi) != 0 || !add(fi.ctc_return)) return {};
      key += "(" + std::to_string(fi.ctc_flags) + ":" + (name != nullptr ? name : "");
      refs.resize(fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(fp, u, fi.ctc_argc, refs.data()) != 0) return {};
      for (ctf_id_t a : refs)
        if (!add(a)) return {};
      break;
    }
    case CTF_K_SLICE: {
      ctf_encoding enc;
      if (ctf_encoding_of(fp, u, &enc) != 0 || !add(ctf_referent_of(fp, u))) return {};
      key += ":" + std::to_string(enc.cte_format) + "/" + std::to_string(enc.cte_offset) + "/" +
             std::to_string(enc.cte_bits);
      break;
    }
    default:
      if (!add(ctf_referent_of(fp, u))) return {};
      break;
  }
  return key;
}

void anon_enter_new(ctf_dict* fp, anon_table* anon) {
  for (uint64_t i = anon->seen_upto + 1; i <= fp->ctf_typemax; i++) {
    const ctf_id_t id = static_cast<ctf_id_t>(i);
    std::string key = anon_key(fp, id, [](ctf_id_t r) { return r; });
    if (!key.empty()) anon->by_key.emplace(std::move(key), id);
  }
  anon->seen_upto = fp->ctf_typemax;
}

// Chains of anonymous types (pointers to pointers, arrays of arrays) are
// short in any real program; a damaged file may make one that never ends.
constexpr int kMaxAnonDepth = 64;

// The output type for IN's type T: an equal anonymous type already there,
// or the copier's result.
ctf_id_t share_type(ctf_dict* fp, ctf_dict* in, ctf_id_t t, anon_table* anon, int depth) {
  const ctf_id_t mapped = ctf_link_type_in(fp, in, t);
  if (mapped != 0) return mapped;
  if (depth < kMaxAnonDepth && ctf_type_owner(in, static_cast<uint64_t>(t)) == in) {
    std::string key = anon_key(in, t, [&](ctf_id_t r) { return share_type(fp, in, r, anon, depth + 1); });
    if (!key.empty()) {
      auto found = anon->by_key.find(key);
      if (found != anon->by_key.end()) {
        ctf_type_mapping_add(in, t, fp, found->second);
        return found->second;
      }
    }
  }
  const ctf_id_t d = ctf_add_type(fp, in, t);
  if (d != CTF_ERR) anon_enter_new(fp, anon);
  return d;
}

int copy_one(ctf_dict* fp, ctf_dict* in, ctf_id_t t, bool to_unit, anon_table* anon) {
  if (!to_unit) {
    if (share_type(fp, in, t, anon, 0) != CTF_ERR) return 0;
    if (ctf_last_error(fp) != ECTF_CONFLICT) return -1;
  }
  ctf_dict* cu = ctf_link_per_cu_output(fp, in, nullptr);
  if (cu == nullptr) return -1;
  if (ctf_add_type(cu, in, t) == CTF_ERR) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(cu)));
  return 0;
}

// Copies every type of every input into the shared output, or into the
// input's per-unit output when it is (or depends on) a conflicting
// definition.  Shared types of an input go first, so that its per-unit
// types find them already mapped in the parent.
struct type_pass {
  bool share_dups = false;
  conflict_set conflicts;
  anon_table anon;
};

int types_prepare(ctf_dict* fp, const gathered& g, type_pass* tp) {
  // Sharing only what several inputs use makes no sense in a CU-mapped
  // link, which has one input per output.
  tp->share_dups = (fp->ctf_link_mode & CTFL_SHARE_DUPLICATES) && fp->ctf_link_cu_out_map == nullptr;
  if (find_conflicts(fp, g, tp->share_dups, &tp->conflicts) < 0) return -1;
  anon_enter_new(fp, &tp->anon);
  return 0;
}

int copy_types(ctf_dict* fp, ctf_dict* in, type_pass* tp) {
  const std::vector<char> tainted = tainted_types(in, tp->conflicts, tp->share_dups);
  for (int pass = 0; pass < 2; pass++) {
    ctf_iter* it = nullptr;
    ctf_id_t t;
    while ((t = ctf_type_step(in, &it, nullptr, 1)) != CTF_ERR) {
      const uint32_t idx = ctf_index_of(in, static_cast<uint64_t>(t));
      const bool to_unit = idx < tainted.size() && tainted[idx];
      if (to_unit != (pass == 1)) continue;
      if (copy_one(fp, in, t, to_unit, &tp->anon) < 0) {
        ctf_iter_free(it);
        return -1;
      }
    }
    if (ctf_last_error(in) != ECTF_NEXT_END) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(in)));
  }
  ctf_set_errno(fp, 0);
  return 0;
}

// Drops the type mappings of IN once nothing later needs them, which keeps
// the mapping tables as small as one input instead of the whole link.
void forget_mappings(ctf_dict* fp, ctf_dict* in) {
  ctf_iter* it = nullptr;
  ctf_id_t t;
  while ((t = ctf_type_step(in, &it, nullptr, 1)) != CTF_ERR) {
    ctf_dict_type_key key = {in, ctf_index_of(in, static_cast<uint64_t>(t))};
    for (ctf_dict* d : {fp, in->ctf_link_partner})
      if (d != nullptr && d->ctf_link_type_mapping != nullptr) ctf_dynhash_delete(d->ctf_link_type_mapping, &key);
  }
}

const char* cu_label(ctf_dict* in) {
  const char* n = ctf_get_unit_name(in);
  return n != nullptr && n[0] != '\0' ? n : "unnamed-CU";
}

int place_variable(ctf_dict* fp, ctf_dict* in, const char* name, ctf_id_t type, int cu_mapped) {
  if (fp->ctf_link_var_filter != nullptr &&
      fp->ctf_link_var_filter(in, name, type, fp->ctf_link_var_filter_arg) != 0)
    return 0;
  ctf_id_t dst = ctf_link_type_in(fp, in, type);
  if (dst != 0) {
    if (!CTF_INTERNAL_CHECK(fp, ctf_type_isparent(fp, static_cast<uint64_t>(dst))))
      return static_cast<int>(ctf_set_errno(fp, ECTF_INTERNAL));
    const ctf_id_t have = ctf_variable_type_here(fp, name);
    if (have == CTF_ERR) return ctf_add_variable_once(fp, name, dst) < 0 ? -1 : 0;
    if (have == dst) return 0;
    ctf_debug_print("Inexpressible duplicate variable %s skipped.\n", name);
  }
  if (cu_mapped) {
    ctf_debug_print(
        "Variable %s in input file %s depends on a type %lx hidden due to conflicts: skipped.\n",
        name, cu_label(in), static_cast<unsigned long>(type));
    return 0;
  }
  ctf_dict* cu = ctf_link_per_cu_output(fp, in, nullptr);
  if (cu == nullptr) return -1;
  if (dst == 0) dst = ctf_link_type_in(cu, in, type);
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

int merge_variables(ctf_dict* fp, ctf_dict* in) {
  {
    ctf_iter* it = nullptr;
    const char* name;
    ctf_id_t type;
    while ((type = ctf_variable_step(in, &it, &name)) != CTF_ERR) {
      if (place_variable(fp, in, name, type, 0) < 0) {
        ctf_iter_free(it);
        return -1;
      }
    }
    if (ctf_last_error(in) != ECTF_NEXT_END) return static_cast<int>(ctf_set_errno(fp, ctf_last_error(in)));
    for (int functions = 0; functions < 2; functions++) {
      it = nullptr;
      while ((type = ctf_symbol_step(in, &it, &name, functions)) != CTF_ERR) {
        if (place_variable(fp, in, name, type, 1) < 0) {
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
int symbol_state(ctf_dict* fp, const char* name, ctf_id_t type, int functions) {
  ctf_dynhash* own = functions ? fp->ctf_function_syms : fp->ctf_object_syms;
  ctf_dynhash* other = functions ? fp->ctf_object_syms : fp->ctf_function_syms;
  if (other != nullptr && ctf_dynhash_get(other, name) != nullptr) return -1;
  if (own == nullptr) return 1;
  const void* key;
  void* value;
  if (!ctf_dynhash_get_kv(own, name, &key, &value)) return 1;
  return static_cast<ctf_id_t>(ctf_word_of(value)) == type ? 0 : -1;
}

int place_symbols(ctf_dict* fp, ctf_dict* in, int functions) {
  ctf_iter* it = nullptr;
  const char* name;
  ctf_id_t type;
  while ((type = ctf_symbol_step(in, &it, &name, functions)) != CTF_ERR) {
    ctf_id_t dst = ctf_link_type_in(fp, in, type);
    if (dst != 0) {
      if (!CTF_INTERNAL_CHECK(fp, ctf_type_isparent(fp, static_cast<uint64_t>(dst)))) {
        ctf_iter_free(it);
        return static_cast<int>(ctf_set_errno(fp, ECTF_INTERNAL));
      }
      const int state = symbol_state(fp, name, dst, functions);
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
    if (dst == 0) dst = ctf_link_type_in(cu, in, type);
    if (dst == 0) {
      ctf_report(fp, 1, 0, "type %lx for symbol %s in input file %s not found: skipped",
                 static_cast<unsigned long>(type), name, cu_label(in));
      continue;
    }
    const int state = symbol_state(cu, name, dst, functions);
    if (state == 0) continue;
    if (state == 1) {
      if (ctf_add_symbol_type(cu, functions, name, dst) < 0) {
        ctf_set_errno(fp, ctf_last_error(cu));
        ctf_iter_free(it);
        return -1;
      }
      continue;
    }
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

int merge_symbols(ctf_dict* fp, ctf_dict* in) {
  for (int functions = 0; functions < 2; functions++)
    if (place_symbols(fp, in, functions) < 0) return -1;
  return 0;
}

// Types, then variables, then symbols, one input (with the children that
// follow their parent) at a time.  1, 2 or 3 names the failing pass.
int link_inputs(ctf_dict* fp, const gathered& g, int flags) {
  type_pass tp;
  if (types_prepare(fp, g, &tp) < 0) return 1;
  uint64_t group_start = 0;
  for (uint64_t i = 0; i < g.n; i++) {
    ctf_dict* in = g.dicts[i];
    if (copy_types(fp, in, &tp) < 0) return 1;
    if (!(flags & CTFL_DROP_VARIABLES) && merge_variables(fp, in) < 0) return 2;
    if (merge_symbols(fp, in) < 0) return 3;
    const bool group_ends = i + 1 == g.n || (g.parents[i + 1] != g.parents[i] && g.parents[i + 1] != i);
    if (group_ends) {
      for (uint64_t j = group_start; j <= i; j++) forget_mappings(fp, g.dicts[j]);
      group_start = i + 1;
    }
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
    in->cli_archive = nullptr;
    ctf_link_input_release(in);
    return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  return 0;
}

int ctf_link_input_add(ctf_dict* fp, ctf_arc_handle* arc, const char* name) {
  if (name == nullptr) return static_cast<int>(ctf_set_errno(fp, EINVAL));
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

void ctf_link_set_member_namer(ctf_dict* fp, ctf_link_member_namer_fn fn, void* arg) {
  fp->ctf_link_member_namer = fn;
  fp->ctf_link_member_namer_arg = arg;
}

void ctf_link_set_var_filter(ctf_dict* fp, ctf_link_var_filter_fn fn, void* arg) {
  fp->ctf_link_var_filter = fn;
  fp->ctf_link_var_filter_arg = arg;
}

ctf_id_t ctf_link_type_in(ctf_dict* dst, ctf_dict* input, ctf_id_t type) {
  ctf_dict* owner = ctf_type_owner(input, static_cast<uint64_t>(type));
  if (owner == nullptr || dst->ctf_link_type_mapping == nullptr) return 0;
  ctf_dict_type_key key = {owner, ctf_index_of(owner, static_cast<uint64_t>(type))};
  uint64_t idx = ctf_word_of(ctf_dynhash_get(dst->ctf_link_type_mapping, &key));
  if (idx == 0) return 0;
  if (dst->ctf_parent_ref != nullptr) idx |= static_cast<uint64_t>(dst->ctf_parent_limit) + 1;
  return static_cast<ctf_id_t>(idx);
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
    empty_outputs(fp);
  } else {
    fp->ctf_link_output_table =
        ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, close_dict_value);
    if (fp->ctf_link_output_table == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  }
  {
    const int64_t n = count_dicts(fp);
    if (n < 0) goto done;
    gathered g;
    if (gather_dicts(fp, static_cast<uint64_t>(n), &g) < 0) goto done;
    if (g.n == 1 && ctf_get_unit_name(g.dicts[0]) != nullptr &&
        ctf_get_unit_name(g.dicts[0])[0] != '\0')
      ctf_set_unit_name(fp, ctf_get_unit_name(g.dicts[0]));
    const int failed = link_inputs(fp, g, flags);
    if (failed != 0) {
      static const char* const what[] = {"deduplicating link type emission failed for %s",
                                         "deduplicating link variable emission failed for %s",
                                         "deduplicating link symbol emission failed for %s"};
      const int err = ctf_last_error(fp) != 0 ? ctf_last_error(fp) : ECTF_INTERNAL;
      ctf_set_errno(fp, err);
      ctf_report(fp, 0, err, what[failed - 1], ctf_link_input_label(fp));
      empty_outputs(fp);
      goto done;
    }
    // The type mappings point into the inputs, which are closed now.
    ctf_dynhash_free(fp->ctf_link_type_mapping);
    fp->ctf_link_type_mapping = nullptr;
    ctf_iter* it = nullptr;
    void* value;
    while (ctf_dynhash_step(fp->ctf_link_output_table, &it, nullptr, &value) == 0) {
      auto* cu = static_cast<ctf_dict*>(value);
      ctf_dynhash_free(cu->ctf_link_type_mapping);
      cu->ctf_link_type_mapping = nullptr;
    }
    // Closing the gathered inputs happens when G goes; the archives after.
    g.release();
    ctf_dynhash_clear(fp->ctf_link_input_table);
    ctf_set_errno(fp, 0);
  }
done:
  fp->ctf_flags = saved_flags;
  if (ctf_last_error(fp) != 0 && ctf_last_error(fp) != ECTF_NOCTFDATA) return -1;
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
struct pending_symbol {
  ctf_chain_links links;
  ctf_linker_symbol sym;
};
}  // namespace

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
      p->sym.st_name = ctf_string_raw(fp, static_cast<uint32_t>(p->sym.st_nameidx) | 0x80000000u);
      p->sym.st_nameidx_set = 0;
      if (p->sym.st_name == nullptr) {
        free(p);
        ctf_internal_failure(fp, __FILE__, __LINE__, "did->cid_sym.st_name != NULL");
        return -ECTF_INTERNAL;
      }
    }
    if (ctf_symbol_ignored(&p->sym)) {
      free(p);
      continue;
    }
    ctf_debug_print("symbol from linker: %s (%x)\n", p->sym.st_name, p->sym.st_symidx);
    auto* copy = static_cast<ctf_linker_symbol*>(malloc(sizeof(ctf_linker_symbol)));
    if (copy != nullptr) *copy = p->sym;
    free(p);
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
    if (h != nullptr && !(h->cth_flagbits & CTF_HDR_NEW_FUNCINFO) && h->cth_fnoff != h->cth_varoff)
      ctf_report(fp, 1, 0,
                 "linker input %s has CTF func info but uses an old, unreleased func info "
                 "format: this func info section will be dropped.",
                 in->cli_name);
    ctf_dict_close(d);
  }
  if (err != ECTF_NEXT_END) ctf_report(fp, 0, err, "error checking for outdated inputs");
}

unsigned char* emit_failure(ctf_dict* fp, const char* step, int err, FILE* f) {
  if (f != nullptr) fclose(f);
  if (err != 0) ctf_set_errno(fp, err);
  ctf_report(fp, 0, ctf_last_error(fp), "cannot write archive in link: %s failure", step);
  return nullptr;
}

}  // namespace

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
    if (l.names[0] != std::string_view(".ctf")) ctf_set_parent_name(cu, l.names[0]);
    cu->ctf_link_mode = fp->ctf_link_mode;
    cu->ctf_flags |= LWEND_IN_LINK;
    l.dicts[i++] = cu;
  }
  ctf_iter_free(it);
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
  const off_t end = lseek(fileno(f), 0, SEEK_END);
  if (end < 0) return emit_failure(fp, "seeking to end", errno, f);
  if (lseek(fileno(f), 0, SEEK_SET) < 0) return emit_failure(fp, "filepos resetting", errno, f);
  auto* buf = static_cast<unsigned char*>(malloc(end == 0 ? 1 : static_cast<size_t>(end)));
  if (buf == nullptr) return emit_failure(fp, "CTF archive buffer allocation", ENOMEM, f);
  uint64_t done = 0;
  while (done < static_cast<uint64_t>(end)) {
    const ssize_t got = read(fileno(f), buf + done, static_cast<size_t>(end) - done);
    if (got <= 0) {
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
