// Type deduplication in the CTF link, on dictionaries built in memory: which
// definitions are shared and which conflict, forwards for conflicted structs,
// recursive and damaged types, the type mapping, and the growth of the work
// with the number of inputs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctf/ctf_dedup.h"
#include "ctf/ctf_link.h"

namespace {

constexpr ctf_encoding kInt32 = {1, 0, 32};
constexpr ctf_encoding kInt64 = {1, 0, 64};

// One input: a writable dictionary with a unit name, filled by a builder.
struct unit {
  ctf_dict* fp = nullptr;
  explicit unit(const std::string& name) {
    int err = 0;
    fp = ctf_dict_new_writable(&err);
    EXPECT_NE(fp, nullptr);
    ctf_set_unit_name(fp, name.c_str());
  }
  ~unit() { ctf_dict_close(fp); }
  unit(const unit&) = delete;
  unit& operator=(const unit&) = delete;
  ctf_id_t integer(const char* name = "int", const ctf_encoding& e = kInt32) {
    return ctf_add_int_type(fp, 1, name, &e);
  }
  // struct NAME { MEMBERS } with natural offsets.
  ctf_id_t sou(const char* name, const std::vector<std::pair<const char*, ctf_id_t>>& members,
               uint32_t kind = CTF_K_STRUCT) {
    ctf_id_t s = kind == CTF_K_STRUCT ? ctf_add_struct_type(fp, 1, name) : ctf_add_union_type(fp, 1, name);
    for (const auto& m : members) EXPECT_EQ(ctf_add_member_natural(fp, s, m.first, m.second), 0);
    return s;
  }
  ctf_id_t enumeration(const char* name, const std::vector<const char*>& names) {
    ctf_id_t e = ctf_add_enum_type(fp, 1, name);
    int v = 0;
    for (const char* n : names) EXPECT_EQ(ctf_add_enum_constant(fp, e, n, v++), 0);
    return e;
  }
};

std::string diagnostics(ctf_dict* fp) {
  std::string all;
  ctf_iter* it = nullptr;
  int warn, err;
  char* msg;
  while ((msg = ctf_next_diagnostic(fp, &it, &warn, &err)) != nullptr) {
    all += std::string(msg) + "\n";
    free(msg);
  }
  return all;
}

// The output of a link of UNITS, with its per-unit children by name.
struct linked {
  ctf_dict* out = nullptr;
  int status = 0;
  std::map<std::string, ctf_dict*> children;
  std::string messages;

  linked(const std::vector<unit*>& units, int flags) {
    int err = 0;
    out = ctf_dict_new_writable(&err);
    out->ctf_link_input_table =
        ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free, ctf_link_input_release);
    for (unit* u : units) EXPECT_EQ(ctf_link_input_insert(out, nullptr, u->fp, ctf_get_unit_name(u->fp)), 0);
    status = ctf_link_run(out, flags);
    messages = diagnostics(out);
    if (out->ctf_link_output_table == nullptr) return;
    ctf_iter* it = nullptr;
    void* key;
    void* value;
    while (ctf_dynhash_step(out->ctf_link_output_table, &it, &key, &value) == 0)
      children[static_cast<const char*>(key)] = static_cast<ctf_dict*>(value);
  }
  ~linked() { ctf_dict_close(out); }
};

// Types of KIND named NAME defined in FP itself.
int count(ctf_dict* fp, uint32_t kind, const char* name) {
  int n = 0;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it, nullptr, 1)) != CTF_ERR)
    if (ctf_raw_kind_of(fp, static_cast<uint64_t>(id)) == kind && strcmp(ctf_name_of(fp, static_cast<uint64_t>(id)), name) == 0)
      n++;
  return n;
}

// Every type of FP itself.
uint64_t total(ctf_dict* fp) {
  uint64_t n = 0;
  ctf_iter* it = nullptr;
  while (ctf_type_step(fp, &it, nullptr, 1) != CTF_ERR) n++;
  return n;
}

std::string decl(ctf_dict* fp, ctf_id_t id) {
  char* s = ctf_decl_text(fp, id);
  std::string r = s != nullptr ? s : "?";
  free(s);
  return r;
}

// Two inputs agree on struct s, a third defines it otherwise: every
// definition goes to its unit's child; the typedefs and pointers that
// only name s stay shared and point at a forward of s.
TEST(CtfDedup, ConflictingStructGoesToEveryUnitsChildAndSharedTypesPointAtAForward) {
  unit a("a.c"), b("b.c"), c("c.c");
  for (unit* u : {&a, &b, &c}) {
    ctf_id_t i = u->integer();
    ctf_id_t s = u == &c ? u->sou("s", {{"x", i}, {"y", i}}) : u->sou("s", {{"x", i}});
    ctf_id_t p = ctf_add_pointer_to(u->fp, 1, s);
    ctf_add_typedef_type(u->fp, 1, "sp", p);
    ctf_add_typedef_type(u->fp, 1, "s_t", s);
    // A self-referring list hashes without looping and is shared.
    ctf_id_t node = ctf_add_struct_type(u->fp, 1, "node");
    ctf_id_t np = ctf_add_pointer_to(u->fp, 1, node);
    ctf_add_member_natural(u->fp, node, "next", np);
    ctf_add_member_natural(u->fp, node, "s", p);
    ctf_add_variable_raw(u->fp, ("v_" + std::string(ctf_get_unit_name(u->fp), 1)).c_str(), s);
  }
  linked l({&a, &b, &c}, 0);
  ASSERT_EQ(l.status, 0) << l.messages;
  EXPECT_EQ(count(l.out, CTF_K_STRUCT, "s"), 0);
  EXPECT_EQ(count(l.out, CTF_K_FORWARD, "s"), 1);
  EXPECT_EQ(count(l.out, CTF_K_STRUCT, "node"), 1);
  EXPECT_EQ(count(l.out, CTF_K_INTEGER, "int"), 1);
  EXPECT_EQ(decl(l.out, ctf_type_by_name(l.out, "sp")), "sp");
  const ctf_id_t sp = ctf_type_by_name(l.out, "sp");
  ASSERT_NE(sp, CTF_ERR);
  const ctf_id_t ptr = ctf_referent_of(l.out, static_cast<uint64_t>(sp));
  EXPECT_EQ(ctf_raw_kind_of(l.out, static_cast<uint64_t>(ctf_referent_of(l.out, static_cast<uint64_t>(ptr)))),
            CTF_K_FORWARD);
  const ctf_id_t st = ctf_type_by_name(l.out, "s_t");
  ASSERT_NE(st, CTF_ERR);
  EXPECT_EQ(ctf_raw_kind_of(l.out, static_cast<uint64_t>(ctf_referent_of(l.out, static_cast<uint64_t>(st)))),
            CTF_K_FORWARD);
  ASSERT_EQ(l.children.size(), 3u);
  for (const char* name : {"a.c", "b.c", "c.c"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(l.children.count(name), 1u);
    ctf_dict* child = l.children[name];
    EXPECT_STREQ(ctf_get_unit_name(child), name);
    EXPECT_EQ(count(child, CTF_K_STRUCT, "s"), 1);
    EXPECT_EQ(total(child), 1u);  // nothing but s itself
    const ctf_id_t v = ctf_variable_type_here(child, (std::string("v_") + name[0]).c_str());
    ASSERT_NE(v, CTF_ERR);
    EXPECT_EQ(ctf_raw_kind_of(child, static_cast<uint64_t>(v)), CTF_K_STRUCT);
    EXPECT_EQ(ctf_size_of(child, static_cast<uint64_t>(v)), name[0] == 'c' ? 8 : 4);
  }
}

// Names in the plain namespace (typedefs, base types, enumerators): the
// commonest definition stays shared, the others (and what cites them) go
// to their units.  Forwards never conflict with what they forward to.
TEST(CtfDedup, ConflictsByNamespace) {
  struct expectation {
    const char* unit;
    int shared_kind;
    const char* name;
    int in_shared;
    int in_child;
  };
  struct scenario {
    const char* what;
    std::function<void(unit&, int)> build;  // unit number
    int flags;
    std::vector<expectation> expect;
  };
  const std::vector<scenario> scenarios = {
      {"typedef used more often in the first unit wins",
       [](unit& u, int n) {
         ctf_id_t t = ctf_add_typedef_type(u.fp, 1, "t", n == 1 ? u.integer("long", kInt64) : u.integer());
         if (n == 0)
           for (int i = 0; i < 9; i++) ctf_add_pointer_to(u.fp, 0, t), ctf_add_const_of(u.fp, 0, t);
       },
       0,
       {{"a.c", CTF_K_TYPEDEF, "t", 1, 0}, {"b.c", CTF_K_TYPEDEF, "t", 1, 1}}},
      {"typedef tie: the first unit wins",
       [](unit& u, int n) { ctf_add_typedef_type(u.fp, 1, "t", n == 1 ? u.integer("long", kInt64) : u.integer()); },
       0,
       {{"b.c", CTF_K_TYPEDEF, "t", 1, 1}}},
      {"typedef used more often in the second unit wins",
       [](unit& u, int n) {
         ctf_id_t t = ctf_add_typedef_type(u.fp, 1, "t", n == 1 ? u.integer("long", kInt64) : u.integer());
         if (n == 1)
           for (int i = 0; i < 3; i++) ctf_add_pointer_to(u.fp, 0, t), ctf_add_const_of(u.fp, 0, t);
       },
       0,
       {{"a.c", CTF_K_TYPEDEF, "t", 1, 1}}},
      {"one enumerator in two different enums: the less common enum conflicts",
       [](unit& u, int n) {
         ctf_id_t e = n == 1 ? u.enumeration("other", {"RED", "BLUE"}) : u.enumeration("colour", {"RED"});
         if (n != 1) ctf_add_pointer_to(u.fp, 0, e);
       },
       0,
       {{"a.c", CTF_K_ENUM, "colour", 1, 0}, {"b.c", CTF_K_ENUM, "other", 0, 1}}},
      {"a struct and a forward to it share",
       [](unit& u, int n) {
         if (n == 1) ctf_add_forward_decl(u.fp, 1, "s", CTF_K_STRUCT);
         else u.sou("s", {{"x", u.integer()}});
       },
       0,
       {{"a.c", CTF_K_STRUCT, "s", 1, 0}, {"b.c", CTF_K_STRUCT, "s", 1, 0}}},
      {"unions have their own namespace",
       [](unit& u, int n) {
         ctf_id_t i = u.integer();
         u.sou("s", {{"x", i}});
         u.sou("s", n == 1 ? std::vector<std::pair<const char*, ctf_id_t>>{{"y", i}}
                           : std::vector<std::pair<const char*, ctf_id_t>>{{"x", i}},
               CTF_K_UNION);
       },
       0,
       {{"a.c", CTF_K_STRUCT, "s", 1, 0}, {"b.c", CTF_K_UNION, "s", 0, 1}}},
      {"sharing duplicates only: what one unit alone has goes to its child",
       [](unit& u, int n) {
         u.integer();
         if (n == 0) u.integer("char", {1, 0, 8});
       },
       CTFL_SHARE_DUPLICATES,
       {{"a.c", CTF_K_INTEGER, "char", 0, 1}, {"a.c", CTF_K_INTEGER, "int", 1, 0}}},
      {"sharing duplicates only: a struct several units define stays shared",
       [](unit& u, int n) {
         ctf_id_t i = u.integer();
         if (n == 0) u.sou("s", {{"x", i}});
         else ctf_add_pointer_to(u.fp, 1, ctf_add_forward_decl(u.fp, 1, "s", CTF_K_STRUCT));
       },
       CTFL_SHARE_DUPLICATES,
       {{"a.c", CTF_K_STRUCT, "s", 1, 0}}},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    unit a("a.c"), b("b.c");
    s.build(a, 0);
    s.build(b, 1);
    linked l({&a, &b}, s.flags);
    ASSERT_EQ(l.status, 0) << l.messages;
    for (const expectation& e : s.expect) {
      SCOPED_TRACE(std::string(e.unit) + " " + e.name);
      EXPECT_EQ(count(l.out, static_cast<uint32_t>(e.shared_kind), e.name), e.in_shared);
      ctf_dict* child = l.children.count(e.unit) ? l.children[e.unit] : nullptr;
      EXPECT_EQ(child != nullptr ? count(child, static_cast<uint32_t>(e.shared_kind), e.name) : 0, e.in_child);
    }
  }
}

// Children of a parent dictionary: the input dictionaries' types, and the
// map from input types to output types, read in both the shared output
// and a child (which falls back to its parent).
TEST(CtfDedup, TypeMappingFindsChildThenParentTypes) {
  unit a("a.c"), b("b.c");
  ctf_id_t s_a = 0, p_a = 0, int_a = 0;
  for (unit* u : {&a, &b}) {
    ctf_id_t i = u->integer();
    ctf_id_t s = u->sou("s", {{u == &a ? "x" : "y", i}});
    ctf_id_t p = ctf_add_pointer_to(u->fp, 1, s);
    if (u == &a) s_a = s, p_a = p, int_a = i;
  }
  ctf_dict* inputs[2] = {a.fp, b.fp};
  uint32_t parents[2] = {0, 1};
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_EQ(ctf_dedup(out, inputs, 2, 0), 0) << diagnostics(out);
  uint32_t n = 0;
  ctf_dict** outs = ctf_dedup_write_outputs(out, inputs, 2, parents, &n, 0);
  ASSERT_NE(outs, nullptr) << diagnostics(out);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(outs[0], out);
  EXPECT_STREQ(ctf_get_unit_name(outs[1]), "a.c");
  EXPECT_STREQ(ctf_get_unit_name(outs[2]), "b.c");
  const ctf_id_t shared_int = ctf_dedup_type_mapping(out, a.fp, int_a);
  EXPECT_GT(shared_int, 0);
  EXPECT_EQ(ctf_dedup_type_mapping(out, b.fp, 1), shared_int);
  EXPECT_EQ(ctf_dedup_type_mapping(out, a.fp, s_a), 0);  // conflicted: not in the shared output
  const ctf_id_t child_s = ctf_dedup_type_mapping(outs[1], a.fp, s_a);
  EXPECT_TRUE(ctf_type_ischild(outs[1], static_cast<uint64_t>(child_s)));
  EXPECT_EQ(ctf_raw_kind_of(outs[1], static_cast<uint64_t>(child_s)), CTF_K_STRUCT);
  EXPECT_EQ(ctf_dedup_type_mapping(outs[1], a.fp, int_a), shared_int);  // from the parent
  const ctf_id_t ptr = ctf_dedup_type_mapping(out, a.fp, p_a);
  EXPECT_EQ(ctf_raw_kind_of(out, static_cast<uint64_t>(ctf_referent_of(out, static_cast<uint64_t>(ptr)))),
            CTF_K_FORWARD);
  // The members of the child's struct were added after every type existed.
  ctf_membinfo mi;
  EXPECT_EQ(ctf_member_named(outs[1], child_s, "x", &mi), 0);
  EXPECT_EQ(mi.ctm_type, shared_int);
  for (uint32_t i = 0; i < n; i++) ctf_dict_close(outs[i]);
  free(outs);
  ctf_dedup_release(out);
  EXPECT_EQ(out->ctf_dedup, nullptr);
  EXPECT_EQ(ctf_dedup_type_mapping(out, a.fp, int_a), CTF_ERR);
  ctf_dict_close(out);
}

// Damaged inputs: a reference cycle that no struct breaks, and a chain of
// references longer than any program has, fail the link with a message
// instead of recursing without end.
TEST(CtfDedup, ReferenceCyclesAndEndlessChainsFailCleanly) {
  for (int chain : {2, 3, 5000}) {
    SCOPED_TRACE(chain);
    unit a("a.c");
    std::vector<ctf_id_t> ptrs;
    const ctf_id_t i = a.integer();
    for (int k = 0; k < chain; k++) ptrs.push_back(ctf_add_pointer_to(a.fp, 0, i));
    // Each pointer points at the next; short chains close into a cycle,
    // the long one ends at int after thousands of steps.
    for (int k = 0; k + 1 < chain; k++)
      ctf_dyntype_get(a.fp, static_cast<uint64_t>(ptrs[k]))->dtd_data.ctt_sizetype = static_cast<uint32_t>(ptrs[k + 1]);
    if (chain < 100)
      ctf_dyntype_get(a.fp, static_cast<uint64_t>(ptrs.back()))->dtd_data.ctt_sizetype = static_cast<uint32_t>(ptrs[0]);
    linked l({&a}, 0);
    EXPECT_EQ(l.status, -1);
    EXPECT_NE(l.messages.find(chain < 100 ? "refers to itself" : "nest too deeply"), std::string::npos)
        << l.messages;
  }
}

// The work grows with the number of types, not with its square: four
// times the inputs (all with the same 400 types) or four times as many
// different definitions of one name cost about four times as much.
TEST(CtfDedup, WorkGrowsLinearlyWithTheInputs) {
  auto run = [](int inputs, bool distinct) {
    std::vector<std::unique_ptr<unit>> units;
    for (int k = 0; k < inputs; k++) {
      units.push_back(std::make_unique<unit>("u" + std::to_string(k) + ".c"));
      unit& u = *units.back();
      const ctf_id_t i = u.integer();
      for (int t = 0; t < 100; t++) {
        const std::string name = "s" + std::to_string(t);
        ctf_id_t s = u.sou(name.c_str(), {{"a", i}});
        ctf_add_typedef_type(u.fp, 1, ("t" + std::to_string(t)).c_str(), ctf_add_pointer_to(u.fp, 1, s));
      }
      // One name every unit defines its own way (distinct), or all alike.
      ctf_id_t last = i;
      for (int d = 0; d < (distinct ? k % 50 + 1 : 1); d++) last = ctf_add_pointer_to(u.fp, 0, last);
      ctf_add_typedef_type(u.fp, 1, "odd", last);
    }
    std::vector<unit*> raw;
    for (auto& u : units) raw.push_back(u.get());
    double best = 1e9;
    for (int rep = 0; rep < 2; rep++) {
      const auto start = std::chrono::steady_clock::now();
      linked l(raw, 0);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(l.status, 0) << l.messages;
      EXPECT_EQ(count(l.out, CTF_K_STRUCT, "s7"), 1);
      best = std::min(best, s);
    }
    return best;
  };
  for (bool distinct : {false, true}) {
    SCOPED_TRACE(distinct);
    const double small = run(25, distinct), big = run(100, distinct);
    // Quadratic work would take sixteen times as long; allow for noise.
    EXPECT_LT(big, small * 8) << small << " s for 25 inputs, " << big << " s for 100";
  }
}

}  // namespace
