// The CTF link: inputs, merging the gcc -gctf dictionaries of several
// units (shared types once, conflicting ones in per-unit children),
// variables and symbols, the linker-symbol intake and the written result.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ctf/ctf_errors.h"
#include "ctf/ctf_link.h"
#include "ctf_test_util.h"

namespace {

using ctftest::bytes;

// Helpers for the link tests. Googletest builds a new fixture object for every test, so the cache
// of compiled units and the scratch directory last for one test, and no test sees bytes made by
// another.
struct link_fixture : ::testing::Test {
  vktest::scratch_dir dir;
  std::map<std::string, bytes> ctf;  // kept alive while archives refer to it

  void SetUp() override {
    if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc does not emit CTF here";
  }

  // Opens unit "a" from the source ctf_link_a.c, which is compiled on the first request and then
  // served from the map. A std::map does not move its values when more units are added, so
  // archives opened earlier keep pointing at valid bytes. Each call opens a new handle, even for a
  // unit that has been opened before.
  ctf_arc_handle* input(const std::string& unit) {
    if (ctf.find(unit) == ctf.end()) ctf[unit] = ctftest::fixture_ctf(dir, "ctf_link_" + unit + ".c");
    const bytes& b = ctf[unit];
    ctf_section sect = {".ctf", b.data(), b.size(), 1};
    int err = 0;
    ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    EXPECT_NE(arc, nullptr) << ctf_error_text(err);
    return arc;
  }

  // Links the units in order with FLAGS and returns the emitted bytes.
  bytes link(const std::vector<std::string>& units, int flags) {
    int err = 0;
    ctf_dict* out = ctf_dict_new_writable(&err);
    EXPECT_NE(out, nullptr);
    // The short unit letter is the input's name in the link, while the unit name inside the
    // dictionary comes from the source file. The children checked below are therefore named after
    // ctf_link_a.c and not after "a".
    for (const std::string& u : units) EXPECT_EQ(ctf_link_input_add(out, input(u), u.c_str()), 0);
    EXPECT_EQ(ctf_link_run(out, flags), 0) << ctf_error_text(ctf_last_error(out));
    uint64_t size = 0;
    unsigned char* buf = ctf_link_emit(out, &size, 4096);
    EXPECT_NE(buf, nullptr) << ctf_error_text(ctf_last_error(out));
    // The emitted buffer belongs to the caller and is released with free, so its bytes are copied
    // into a vector first. The result then outlives both the buffer and the output dictionary.
    bytes result(buf, buf + size);
    free(buf);
    ctf_dict_close(out);
    return result;
  }
};

// The archive magic takes the first eight bytes in little-endian order. The size is tested first,
// so a shorter result is reported as no archive without reading past its end.
bool is_archive(const bytes& b) { return b.size() >= 8 && ctftest::get64le(b, 0) == CTFA_MAGIC; }

// The section points straight at the bytes of b, so b has to stay alive and unchanged for as long
// as the returned handle is used. The callers keep it in a local that outlasts the handle.
ctf_arc_handle* open_result(const bytes& b) {
  ctf_section sect = {".ctf", b.data(), b.size(), 1};
  int err = 0;
  ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  EXPECT_NE(arc, nullptr) << ctf_error_text(err);
  return arc;
}

// Number of types of KIND named NAME defined in FP itself.
int count_named(ctf_dict* fp, uint32_t kind, const char* name) {
  // Counting, instead of stopping at the first match, lets a test tell "present once" from "merged
  // badly": 0 means the type is absent, 1 means it is shared, and 2 would mean that two copies got
  // through.
  int n = 0;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it, nullptr, 1)) != CTF_ERR)
    if (ctf_kind_of(fp, id) == kind && strcmp(ctf_name_of(fp, id), name) == 0) n++;
  return n;
}

// The text is allocated for the caller and freed here. A failed lookup becomes "?", which makes
// the comparison in the test fail visibly instead of building a string from a null pointer.
std::string decl(ctf_dict* fp, ctf_id_t id) {
  char* s = ctf_decl_text(fp, id);
  std::string r = s != nullptr ? s : "?";
  free(s);
  return r;
}

// Maps each variable's name to the text of its type, so tests can compare both without knowing
// type ids. The walk starts from a null iterator and ends at CTF_ERR.
std::map<std::string, std::string> variables(ctf_dict* fp) {
  std::map<std::string, std::string> v;
  ctf_iter* it = nullptr;
  const char* name;
  ctf_id_t type;
  while ((type = ctf_variable_step(fp, &it, &name)) != CTF_ERR) v[name] = decl(fp, type);
  return v;
}

TEST_F(link_fixture, SharedTypesOnceConflictingStructInTheUnitsChild) {
  bytes out = link({"a", "b", "c"}, 0);
  // Units a and b define struct cfg differently, so the result needs child dictionaries next to
  // the shared one and has to be an archive. Linking a and c alone gives a plain dictionary, as a
  // later test shows.
  ASSERT_TRUE(is_archive(out));
  ctf_arc_handle* arc = open_result(out);
  ASSERT_NE(arc, nullptr);
  int err = 0;
  ctf_dict* shared = ctf_arc_open_member(arc, ".ctf", &err);
  ASSERT_NE(shared, nullptr) << ctf_error_text(err);
  EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "point"), 1);
  EXPECT_EQ(count_named(shared, CTF_K_TYPEDEF, "point_t"), 1);
  EXPECT_EQ(count_named(shared, CTF_K_ENUM, "colour"), 1);
  EXPECT_EQ(count_named(shared, CTF_K_INTEGER, "int"), 1);
  // Neither definition of cfg stays in the shared dictionary. Compare the typedef T further down,
  // where the definition that two of three units agree on is kept as shared.
  EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "cfg"), 0);
  // Recursive types are shared once; a shared struct that points at the
  // conflicting struct points at a forward of it in the shared dictionary.
  EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "node"), 1);
  EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "chain"), 1);
  EXPECT_EQ(count_named(shared, CTF_K_FORWARD, "cfg"), 1);
  {
    ctf_id_t chain = ctf_type_by_name(shared, "struct chain");
    ASSERT_NE(chain, CTF_ERR);
    ctf_membinfo mi;
    ASSERT_EQ(ctf_member_named(shared, chain, "c", &mi), 0);
    // The member's type is the pointer, so one step through it reaches what it points at. The kind
    // has to be checked there, because the declaration text "struct cfg *" reads the same for a
    // forward and for a full struct.
    const ctf_id_t target = ctf_referent_of(shared, static_cast<uint64_t>(mi.ctm_type));
    EXPECT_EQ(ctf_kind_of(shared, static_cast<uint64_t>(target)), CTF_K_FORWARD);
    EXPECT_EQ(decl(shared, mi.ctm_type), "struct cfg *");
  }

  std::map<std::string, std::string> vars = variables(shared);
  // Indexing a missing name inserts an empty string, so a lost variable shows up as a mismatch.
  // Absence is tested with count instead, which leaves the map as it is.
  EXPECT_EQ(vars["shared_origin"], "point_t");
  EXPECT_EQ(vars["corner"], "point_t");
  EXPECT_EQ(vars["far_corner"], "point_t");
  EXPECT_EQ(vars["paint"], "enum colour");
  EXPECT_EQ(vars["count_a"], "long int");
  EXPECT_EQ(vars.count("cfg_a"), 0u);
  EXPECT_EQ(vars["nodes"], "struct node *");
  EXPECT_EQ(vars.count("cfg_b"), 0u);
  EXPECT_EQ(vars["chains_a"], "struct chain *");
  EXPECT_EQ(vars["chains_b"], "struct chain *");

  // Each unit's struct cfg lives in a child named after the unit, with the
  // variable and function that use it; the shared types stay in the parent.
  std::vector<std::string> members;
  ctf_iter* it = nullptr;
  const char* name;
  ctf_dict* member;
  std::vector<ctf_dict*> children;
  // With 1 as the fourth argument the walk leaves out the shared dictionary, so three inputs give
  // two members here. The tests that pass 0 get ".ctf" as a member too.
  while ((member = ctf_arc_next_member(arc, &it, &name, 1, &err)) != nullptr) {
    members.push_back(name);
    children.push_back(member);
  }
  // Unit c brings no conflicting type, and by default a unit with nothing of its own gets no
  // member.
  ASSERT_EQ(members.size(), 2u);
  // One row per child, in the order in which the archive returns them. The member names a field of
  // that unit's own struct cfg, which shows that the right definition went into the right child.
  const struct {
    const char* unit;
    const char* var;
    const char* member;
  } expect[] = {{"ctf_link_a.c", "cfg_a", "level"}, {"ctf_link_b.c", "cfg_b", "weight"}};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(expect[i].unit);
    ctf_dict* child = children[i];
    // The name only has to contain the source file name, so a directory in front of it does no
    // harm. The next check then demands that the member name and the child's unit name are
    // identical.
    EXPECT_NE(members[i].find(expect[i].unit), std::string::npos) << members[i];
    EXPECT_STREQ(ctf_get_unit_name(child), members[i].c_str());
    EXPECT_STREQ(ctf_parent_name_of(child), ".ctf");
    EXPECT_EQ(count_named(child, CTF_K_STRUCT, "cfg"), 1);
    EXPECT_EQ(count_named(child, CTF_K_STRUCT, "point"), 0);
    EXPECT_EQ(count_named(child, CTF_K_INTEGER, "int"), 0);
    ctf_id_t var = ctf_variable_type_here(child, expect[i].var);
    ASSERT_NE(var, CTF_ERR);
    // A child can refer to types of its parent as well as to its own, so finding the variable is
    // not enough. Its type has to be one that the child itself defines.
    EXPECT_TRUE(ctf_type_ischild(child, static_cast<uint64_t>(var)));
    ctf_membinfo mi;
    EXPECT_EQ(ctf_member_named(child, var, expect[i].member, &mi), 0);
    EXPECT_EQ(count_named(child, CTF_K_STRUCT, "chain"), 0);
    // Just the variable whose type is in conflict moves to the child. Variables of shared types,
    // such as corner, stay in the parent.
    EXPECT_EQ(variables(child).size(), 1u);
    ctf_dict_close(child);
  }
  ctf_dict_close(shared);
  ctf_arc_dispose(arc);
}

// Sharing only duplicated types: what one unit alone defines (char, used
// only by the first unit) moves to that unit's child; types of several
// units stay shared.  By default every unconflicting type is shared.
TEST_F(link_fixture, ShareDuplicatesKeepsSingleUnitTypesInTheChild) {
  // The same checks run in both modes, and char is what changes place: with flags 0 it is counted
  // once in the shared dictionary and not in the child, and with CTFL_SHARE_DUPLICATES the two
  // counts swap.
  for (int flags : {0, CTFL_SHARE_DUPLICATES}) {
    SCOPED_TRACE(flags);
    bytes out = link({"a", "b", "c"}, flags);
    ctf_arc_handle* arc = open_result(out);
    ASSERT_NE(arc, nullptr);
    int err = 0;
    ctf_dict* shared = ctf_arc_open_member(arc, ".ctf", &err);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(count_named(shared, CTF_K_INTEGER, "char"), flags ? 0 : 1);
    EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "point"), 1);
    EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "node"), 1);
    EXPECT_EQ(count_named(shared, CTF_K_INTEGER, "long int"), 1);
    ctf_iter* it = nullptr;
    const char* name;
    ctf_dict* child = ctf_arc_next_member(arc, &it, &name, 1, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(std::string(name).find("ctf_link_a.c"), std::string::npos);
    EXPECT_EQ(count_named(child, CTF_K_INTEGER, "char"), flags ? 1 : 0);
    ctf_membinfo mi;
    ctf_id_t cfg = ctf_variable_type_here(child, "cfg_a");
    // The member tag must read as char in both modes. This covers the reference from the child's
    // struct, whether char is the child's own type or is found through the parent.
    ASSERT_EQ(ctf_member_named(child, cfg, "tag", &mi), 0);
    EXPECT_EQ(decl(child, mi.ctm_type), "char");
    ctf_dict_close(child);
    // The walk stopped after the first child, so the iterator is still live and has to be freed by
    // hand. Loops that run until the step function returns its end value do not need this.
    ctf_iter_free(it);
    ctf_dict_close(shared);
    ctf_arc_dispose(arc);
  }
}

// Typedefs share one namespace with the base types: the definition most
// units agree on stays shared, whatever the order, and only the odd one
// goes to its unit's child.
TEST_F(link_fixture, CommonestTypedefStaysShared) {
  // T is int in t1 and t2 but long int in t3. With t3 first, a rule that kept whichever definition
  // came first would share long int, so the second order shows that the number of units decides.
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"t1", "t2", "t3"}, std::vector<std::string>{"t3", "t1", "t2"}}) {
    SCOPED_TRACE(order[0]);
    bytes out = link(order, 0);
    ctf_arc_handle* arc = open_result(out);
    ASSERT_NE(arc, nullptr);
    int err = 0;
    ctf_dict* shared = ctf_arc_open_member(arc, ".ctf", &err);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(count_named(shared, CTF_K_TYPEDEF, "T"), 1);
    std::map<std::string, std::string> vars = variables(shared);
    EXPECT_EQ(vars["t1"], "T");
    EXPECT_EQ(vars["t2"], "T");
    EXPECT_EQ(vars.count("t3"), 0u);
    // Both definitions are called T, so the name cannot tell which one was kept. Its referent can:
    // int here, and long int for the copy in the child.
    const ctf_id_t t1 = ctf_variable_type_here(shared, "t1");
    EXPECT_EQ(decl(shared, ctf_referent_of(shared, static_cast<uint64_t>(t1))), "int");
    ctf_iter* it = nullptr;
    const char* name;
    ctf_dict* child = ctf_arc_next_member(arc, &it, &name, 1, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(std::string(name).find("ctf_link_t3.c"), std::string::npos) << name;
    const ctf_id_t t3 = ctf_variable_type_here(child, "t3");
    ASSERT_NE(t3, CTF_ERR);
    EXPECT_TRUE(ctf_type_ischild(child, static_cast<uint64_t>(t3)));
    EXPECT_EQ(decl(child, ctf_referent_of(child, static_cast<uint64_t>(t3))), "long int");
    ctf_dict_close(child);
    // A null result shows that t3 gave the only child. It also takes the iterator to its end,
    // which is why no ctf_iter_free follows.
    EXPECT_EQ(ctf_arc_next_member(arc, &it, &name, 1, &err), nullptr);
    ctf_dict_close(shared);
    ctf_arc_dispose(arc);
  }
}

// Unit a has a struct cfg, but without unit b nothing contradicts it. No child is needed, and the
// output is a single dictionary instead of an archive.
TEST_F(link_fixture, NoConflictsEmitOneDictionaryAndRepeatIdentically) {
  bytes out = link({"a", "c"}, 0);
  ASSERT_FALSE(is_archive(out));
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(out, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_EQ(count_named(fp, CTF_K_STRUCT, "point"), 1);
  EXPECT_EQ(variables(fp)["far_corner"], "point_t");
  ctf_dict_close(fp);
  // Linking the same inputs again must give the same bytes, so no address or hash order may leak
  // into the output. The next line asks the same of an archive with conflicting types.
  EXPECT_EQ(link({"a", "c"}, 0), out);
  EXPECT_EQ(link({"a", "b", "c"}, 0), link({"a", "b", "c"}, 0));
}

TEST_F(link_fixture, SingleInputLendsItsUnitName) {
  bytes out = link({"c"}, 0);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(out, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  // The pointer is checked with ASSERT before the next line builds a std::string from it, because
  // doing that with a null pointer is undefined.
  ASSERT_NE(ctf_get_unit_name(fp), nullptr);
  EXPECT_NE(std::string(ctf_get_unit_name(fp)).find("ctf_link_c.c"), std::string::npos);
  ctf_dict_close(fp);
}

TEST_F(link_fixture, DroppingVariablesKeepsTypes) {
  bytes out = link({"a", "c"}, CTFL_DROP_VARIABLES);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(out, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  // Dropping the variables must not take their types along: point is still counted once below.
  EXPECT_TRUE(variables(fp).empty());
  EXPECT_EQ(count_named(fp, CTF_K_STRUCT, "point"), 1);
  ctf_dict_close(fp);
}

TEST_F(link_fixture, FunctionAndDataSymbolsMapToTheirTypes) {
  // A relocatable link keeps the symbol types the linker did not report.
  bytes out = link({"a", "b", "c"}, CTFL_KEEP_UNREPORTED);
  ctf_arc_handle* arc = open_result(out);
  ASSERT_NE(arc, nullptr);
  int err = 0;
  ctf_dict* shared = ctf_arc_open_member(arc, ".ctf", &err);
  ASSERT_NE(shared, nullptr);
  std::map<std::string, std::string> funcs;
  ctf_iter* it = nullptr;
  const char* name;
  ctf_id_t type;
  while ((type = ctf_symbol_step(shared, &it, &name, 1)) != CTF_ERR) funcs[name] = decl(shared, type);
  EXPECT_EQ(funcs["area"], "int (*) (point_t *)");
  EXPECT_EQ(funcs["perimeter"], "int (*) (point_t *)");
  EXPECT_EQ(funcs["shade"], "enum colour (*) (point_t *)");
  // The function types only point at struct cfg: shared, with the
  // pointer to the forward.
  EXPECT_EQ(funcs["use_cfg_a"], "int (*) (struct cfg *)");
  EXPECT_EQ(funcs["use_cfg_b"], "double (*) (struct cfg *)");
  ctf_iter* mit = nullptr;
  const char* mname;
  ctf_dict* child;
  std::map<std::string, std::string> child_funcs;
  while ((child = ctf_arc_next_member(arc, &mit, &mname, 1, &err)) != nullptr) {
    // The iterator is set back to null for each child, so that every walk starts from the first
    // symbol of the dictionary just opened.
    it = nullptr;
    while ((type = ctf_symbol_step(child, &it, &name, 1)) != CTF_ERR) child_funcs[name] = decl(child, type);
    ctf_dict_close(child);
  }
  // The variable cfg_a sits in a child because its type is the conflicting struct itself. The
  // function use_cfg_a takes a pointer to it, which the shared forward can serve, so the function
  // must not appear in any child.
  EXPECT_EQ(child_funcs.count("use_cfg_a"), 0u);
  EXPECT_EQ(child_funcs.count("area"), 0u);
  ctf_dict_close(shared);
  ctf_arc_dispose(arc);
}

TEST_F(link_fixture, InputNamesAndLateOrBadAdditions) {
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  ctf_arc_handle* a = input("a");
  ctf_arc_handle* c = input("c");
  // An input needs a name. The refused call leaves the archive usable, since the same handle is
  // added successfully right after it.
  EXPECT_EQ(ctf_link_input_add(out, a, nullptr), -1);
  EXPECT_EQ(ctf_last_error(out), EINVAL);
  EXPECT_EQ(ctf_link_input_add(out, a, "N"), 0);
  EXPECT_EQ(ctf_link_input_add(out, a, "N"), 0);  // the same archive again: nothing
  // A different archive under a name already taken is kept under a numbered name. After these
  // three calls the table holds two entries, "N" for a and "N#1" for c, because the repeated
  // addition of a counted for nothing.
  EXPECT_EQ(ctf_link_input_add(out, c, "N"), 0);
  EXPECT_EQ(ctf_dynhash_elements(out->ctf_link_input_table), 2u);
  EXPECT_NE(ctf_dynhash_get(out->ctf_link_input_table, "N#1"), nullptr);
  EXPECT_EQ(ctf_link_run(out, 0), 0);
  // The run empties the input table, and from then on the dictionary accepts no more inputs.
  EXPECT_EQ(ctf_dynhash_elements(out->ctf_link_input_table), 0u);
  // The archive argument is null here, yet the error is the one for a late addition, so lateness
  // is what gets reported.
  EXPECT_EQ(ctf_link_input_add(out, nullptr, "late"), -1);
  EXPECT_EQ(ctf_last_error(out), ECTF_LINKADDEDLATE);
  ctf_dict_close(out);
}

TEST_F(link_fixture, PerUnitOutputsByUnitNameGoIntoTheArchive) {
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  ctf_arc_handle* a = input("a");
  ASSERT_EQ(ctf_link_input_add(out, a, "a"), 0);
  ASSERT_EQ(ctf_link_run(out, 0), 0);
  ctf_dict* x1 = ctf_dict_new_writable(&err);
  ctf_dict* x2 = ctf_dict_new_writable(&err);
  ctf_dict* anon = ctf_dict_new_writable(&err);
  // x1 and x2 are separate dictionaries with one unit name, and anon has none. The first two must
  // therefore be given the same output, while the third is filed under the fallback key
  // "unnamed-CU".
  ctf_set_unit_name(x1, "X");
  ctf_set_unit_name(x2, "X");
  ctf_dict* o1 = ctf_link_per_cu_output(out, x1, nullptr);
  ctf_dict* o2 = ctf_link_per_cu_output(out, x2, nullptr);
  ctf_dict* o3 = ctf_link_per_cu_output(out, anon, nullptr);
  ASSERT_NE(o1, nullptr);
  // Inputs of one unit name share the unit's output.
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(ctf_link_per_cu_output(out, x1, nullptr), o1);
  EXPECT_EQ(ctf_dynhash_get(out->ctf_link_output_table, "X"), o1);
  EXPECT_EQ(ctf_dynhash_get(out->ctf_link_output_table, "unnamed-CU"), o3);
  // An output made during the link carries flags that hold just until the result is written. After
  // the emit below, the in-link and unique-enumerator flags must be gone from it.
  EXPECT_TRUE(o1->ctf_flags & LWEND_UNIQUE_ENUMERATORS);
  uint64_t size = 0;
  unsigned char* buf = ctf_link_emit(out, &size, 4096);
  ASSERT_NE(buf, nullptr);
  bytes b(buf, buf + size);
  free(buf);
  // There is one input and no conflict, so the per-unit outputs alone turn the result into an
  // archive. Its three members are ".ctf", "X" and "unnamed-CU".
  EXPECT_TRUE(is_archive(b));
  EXPECT_FALSE(o1->ctf_flags & (LWEND_IN_LINK | LWEND_UNIQUE_ENUMERATORS));
  EXPECT_FALSE(out->ctf_flags & LWEND_IN_LINK);
  ctf_arc_handle* arc = open_result(b);
  std::vector<std::string> names;
  ctf_iter* it = nullptr;
  const char* name;
  ctf_dict* m;
  while ((m = ctf_arc_next_member(arc, &it, &name, 0, &err)) != nullptr) {
    names.push_back(name);
    ctf_dict_close(m);
  }
  ASSERT_EQ(names.size(), 3u);
  // The shared dictionary comes first. The order of the other two is not checked.
  EXPECT_EQ(names[0], ".ctf");
  ctf_arc_dispose(arc);
  // The three dictionaries made by this test are closed here. o1 and o3 are not, as they sit in
  // the output table of out.
  for (ctf_dict* d : {x1, x2, anon}) ctf_dict_close(d);
  ctf_dict_close(out);
}

// A CU-mapped link: the inputs mapped to one unit name are merged into one
// dictionary of that name before the main pass, so the output holds one
// child per mapped unit; a mapping changed before the run moves the input.
TEST_F(link_fixture, CuMappedLinkGivesOneDictionaryPerMappedUnit) {
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  // The mappings below refer to inputs by the names given here, so these names must match the
  // first argument of ctf_link_map_unit.
  for (const char* u : {"a", "b", "c"}) ASSERT_EQ(ctf_link_input_add(out, input(u), u), 0);
  ASSERT_EQ(ctf_link_map_unit(out, "a", "first"), 0);
  ASSERT_EQ(ctf_link_map_unit(out, "b", "first"), 0);
  ASSERT_EQ(ctf_link_map_unit(out, "c", "first"), 0);
  // The second mapping of c replaces the first, which leaves a and b under "first" and c alone
  // under "second".
  ASSERT_EQ(ctf_link_map_unit(out, "c", "second"), 0);
  // Unit c has no conflicting type and would get no member by default. CTFL_EMPTY_CU_OUTPUTS makes
  // "second" appear even so.
  ASSERT_EQ(ctf_link_run(out, CTFL_EMPTY_CU_OUTPUTS), 0) << ctf_error_text(ctf_last_error(out));
  // Mapping after the run is too late.
  EXPECT_EQ(ctf_link_map_unit(out, "a", "third"), -1);
  EXPECT_EQ(ctf_last_error(out), ECTF_LINKADDEDLATE);
  uint64_t size = 0;
  unsigned char* buf = ctf_link_emit(out, &size, 4096);
  ASSERT_NE(buf, nullptr) << ctf_error_text(ctf_last_error(out));
  bytes b(buf, buf + size);
  free(buf);
  ctf_dict_close(out);
  ASSERT_TRUE(is_archive(b));
  ctf_arc_handle* arc = open_result(b);
  ASSERT_NE(arc, nullptr);
  std::map<std::string, ctf_dict*> members;
  ctf_iter* it = nullptr;
  const char* name;
  ctf_dict* m;
  while ((m = ctf_arc_next_member(arc, &it, &name, 0, &err)) != nullptr) members[name] = m;
  ASSERT_EQ(members.size(), 3u);
  // Presence is checked before the map is indexed, because indexing a missing name would insert a
  // null dictionary and hand it to the checks below.
  ASSERT_EQ(members.count(".ctf"), 1u);
  ASSERT_EQ(members.count("first"), 1u);
  ASSERT_EQ(members.count("second"), 1u);
  ctf_dict* shared = members[".ctf"];
  EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "point"), 1);
  EXPECT_EQ(count_named(members["first"], CTF_K_STRUCT, "point"), 0);
  EXPECT_STREQ(ctf_get_unit_name(members["first"]), "first");
  EXPECT_STREQ(ctf_get_unit_name(members["second"]), "second");
  // The variables of the units mapped together are all there.
  std::map<std::string, std::string> vars = variables(shared);
  for (const char* v : {"shared_origin", "corner", "far_corner", "paint"})
    EXPECT_EQ(vars.count(v), 1u) << v;
  for (auto& [n, d] : members) ctf_dict_close(d);
  ctf_arc_dispose(arc);
}

// With debugging on, the deduplicator traces its walk over every type and
// where each one is emitted.
TEST_F(link_fixture, DedupTracesItsWalkAndEmission) {
  ctf_debug_switch(1);
  ::testing::internal::CaptureStderr();
  // Units a and b are enough, and both are needed: they disagree on struct cfg, which is what
  // brings out the "is conflicted" message.
  bytes out = link({"a", "b"}, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The debug switch is global, so it goes off again before the checks and later tests stay quiet.
  ctf_debug_switch(0);
  EXPECT_FALSE(out.empty());
  // These are fragments without type ids or hashes, searched for anywhere in the trace. Their
  // order is not checked, but changing the wording of a trace message breaks this test.
  for (const char* text : {": Starting walk over type ", ": Emitting type with hash ",
                           ": determining target\n", "is conflicted: inserting into per-CU target.\n",
                           "into emission hash for target ", "Looking up ID 0/", " in type hashes\n",
                           "Mapping 0/", "Counting hash "})
    EXPECT_NE(err.find(text), std::string::npos) << text;
}

// Callback that hands the linker's string table over one string at a time. The front pair is
// copied out before it is erased, and a null return tells the caller that the list is used up, so
// the vector is empty afterwards.
const char* next_string(uint32_t* offset, void* arg) {
  auto* strs = static_cast<std::vector<std::pair<uint32_t, const char*>>*>(arg);
  if (strs->empty()) return nullptr;
  auto [off, s] = strs->front();
  strs->erase(strs->begin());
  *offset = off;
  return s;
}

TEST(CtfLinkSymbols, IntakeIgnoresNonObjectsAndKeepsTheLaterRecord) {
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  // No symbols: not a final link.
  EXPECT_EQ(ctf_link_index_symbols(out), 0);
  EXPECT_EQ(out->ctf_reported_syms, nullptr);

  // The offsets are those of a real string table: "alpha" starts at 1 and takes five characters
  // and a NUL, so "beta" starts at 7. Symbols without a name pointer are named through these
  // offsets.
  std::vector<std::pair<uint32_t, const char*>> strs = {{1, "alpha"}, {7, "beta"}};
  EXPECT_EQ(ctf_link_take_strtab(out, next_string, &strs), 0);
  // Six records, of which two names survive. section has ELF type 3, neither object nor function;
  // start has a reserved name; undef has section index 0. first and later both name alpha, one by
  // string offset 1 and one by pointer, and func becomes beta through offset 7.
  ctf_linker_symbol section = {nullptr, 1, 1, 1, 2, 3, 0};
  ctf_linker_symbol first = {nullptr, 1, 1, 2, 2, 1, 16};
  ctf_linker_symbol later = {"alpha", 0, 0, 5, 2, 1, 32};
  ctf_linker_symbol func = {nullptr, 7, 1, 3, 2, 2, 64};
  ctf_linker_symbol start = {"_START_", 0, 0, 9, 2, 1, 8};
  ctf_linker_symbol undef = {"gamma", 0, 0, 4, 0, 1, 0};
  for (auto* s : {&section, &first, &later, &func, &start, &undef}) EXPECT_EQ(ctf_link_note_symbol(out, s), 0);
  EXPECT_EQ(ctf_link_index_symbols(out), 0);
  ASSERT_NE(out->ctf_reported_syms, nullptr);
  EXPECT_EQ(ctf_dynhash_elements(out->ctf_reported_syms), 2u);
  auto* alpha = static_cast<ctf_linker_symbol*>(ctf_dynhash_get(out->ctf_reported_syms, "alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->st_symidx, 5u);
  // The highest index comes from the kept symbols: alpha has 5 and beta 3. The ignored _START_
  // with index 9 must not raise it.
  EXPECT_EQ(out->ctf_dynsymmax, 5u);
  ASSERT_NE(out->ctf_reported_by_index, nullptr);
  EXPECT_EQ(out->ctf_reported_by_index[5], alpha);
  EXPECT_STREQ(out->ctf_reported_by_index[3]->st_name, "beta");
  // Slot 2 belonged to the earlier alpha record. Once the later one replaced it, the old slot must
  // be empty and not point at a second alpha.
  EXPECT_EQ(out->ctf_reported_by_index[2], nullptr);
  ctf_dict_close(out);
}

}  // namespace

namespace {

// Many inputs carrying the same types: the shared output holds each type
// once, whatever the number of inputs, and the time grows with the inputs
// (VK_CTF_LINK_INPUTS raises their number for a measurement by hand).
TEST_F(link_fixture, ManyInputsWithTheSameTypesShareThemOnce) {
  std::string src;
  for (int i = 0; i < 500; i++) {
    const std::string n = std::to_string(i);
    // For i = 9 this gives struct s9 with int a, long b[3] and a pointer to itself, then typedef
    // t9 and a variable v9 of type const t9 *. The changing array length keeps the structs from
    // all having the same shape.
    src += "struct s" + n + " { int a; long b[" + std::to_string(i % 7 + 1) + "]; struct s" + n +
           " *next; };\ntypedef struct s" + n + " t" + n + ";\nconst t" + n + " *v" + n + ";\n";
  }
  vktest::write_file(dir.file("many.c"), src);
  vktest::run_result r = vktest::gcc_ctf_object(dir.file("many.c"), dir.file("many.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Storing the bytes in the fixture's map lets input("many") find them, so it does not look for a
  // source called ctf_link_many.c.
  ctf["many"] = ctftest::dump_ctf(dir, dir.file("many.o"));
  int err = 0;
  ctf_dict* one = ctftest::open_bytes(ctf["many"], &err);
  ASSERT_NE(one, nullptr);
  const uint64_t types = one->ctf_typemax;
  ctf_dict_close(one);
  // Every i gives at least a struct, the pointer to it, a typedef, a const and a pointer to that,
  // about 2500 types in all. The lower bound guards against a compiler that drops most of them,
  // which would make the test pass without showing much.
  EXPECT_GE(types, 2000u);

  int inputs = 20;
  if (const char* e = getenv("VK_CTF_LINK_INPUTS")) inputs = atoi(e);
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  // The measured time covers opening the inputs, the link and the emit, but not compiling the
  // source.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < inputs; i++)
    ASSERT_EQ(ctf_link_input_add(out, input("many"), ("many" + std::to_string(i)).c_str()), 0);
  if (ctf_link_run(out, 0) != 0) {
    ctf_iter* it = nullptr;
    int warn, derr;
    char* msg;
    // On failure every queued message is added to the report before FAIL ends the test. The
    // messages belong to the caller and are freed one by one.
    while ((msg = ctf_next_diagnostic(out, &it, &warn, &derr)) != nullptr) {
      ADD_FAILURE() << msg;
      free(msg);
    }
    FAIL() << ctf_error_text(ctf_last_error(out));
  }
  uint64_t size = 0;
  unsigned char* buf = ctf_link_emit(out, &size, 4096);
  ASSERT_NE(buf, nullptr);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("ctf_link_ms", std::to_string(ms));
  bytes b(buf, buf + size);
  free(buf);
  // The output has exactly as many types as one input. More would mean duplicates, fewer would
  // mean that types were lost.
  EXPECT_EQ(out->ctf_typemax, types);
  ctf_dict_close(out);
  EXPECT_FALSE(is_archive(b));
  std::printf("CTF link of %d inputs of %lu types: %.0f ms\n", inputs, static_cast<unsigned long>(types), ms);
}

}  // namespace

namespace {

// A pointer that points at itself (no compiler makes one, a damaged file
// can) inside a struct two inputs define differently: the conflict check
// and the copy both end, and the link reports rather than recursing away.
TEST(CtfLinkCycles, SelfReferringPointerEnds) {
  // Builds a dictionary of three types, numbered 1 to 3 in the order they are written. The
  // struct's size is the one thing that varies, and it is enough to make the two versions of s
  // conflict.
  auto dictionary = [](uint32_t struct_size) {
    ctftest::dict_builder b;
    b.word(b.types, b.str("int"));  // 1
    b.word(b.types, ctf_v2_type_info(CTF_K_INTEGER, 1, 0));
    b.word(b.types, 4);
    b.word(b.types, 1u << 24 | 32);
    b.word(b.types, 0);  // 2: pointer to itself
    b.word(b.types, ctf_v2_type_info(CTF_K_POINTER, 1, 0));
    // The reference word of type 2 is 2, its own id. Code that follows pointers to their target
    // without remembering where it has been would not come back from here.
    b.word(b.types, 2);
    b.word(b.types, b.str("s"));  // 3: struct s { <2> p; int n; }
    b.word(b.types, ctf_v2_type_info(CTF_K_STRUCT, 1, 2));
    b.word(b.types, struct_size);
    for (auto [name, offset, type] : {std::tuple{"p", 0u, 2u}, std::tuple{"n", 64u, 1u}}) {
      b.word(b.types, b.str(name));
      b.word(b.types, offset);
      b.word(b.types, type);
    }
    return b.build();
  };
  // The archives opened below refer to these bytes, so both stay in scope until out has been
  // closed.
  const bytes one = dictionary(16);
  const bytes two = dictionary(24);
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  ASSERT_NE(out, nullptr);
  for (const bytes* b : {&one, &two}) {
    ctf_section sect = {".ctf", b->data(), b->size(), 1};
    ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    ASSERT_NE(arc, nullptr) << ctf_error_text(err);
    ASSERT_EQ(ctf_link_input_add(out, arc, b == &one ? "one" : "two"), 0);
  }
  // Either outcome is acceptable as long as the run ends and says so.
  const int rc = ctf_link_run(out, 0);
  if (rc == 0) {
    uint64_t size = 0;
    unsigned char* buf = ctf_link_emit(out, &size, 4096);
    EXPECT_NE(buf, nullptr);
    free(buf);
  } else {
    // A run that fails must leave an error code behind. The test does not fix which one.
    EXPECT_NE(ctf_last_error(out), 0);
  }
  // Messages left by the link are taken off the global queue, so that a later test that compares
  // the queue does not find them.
  ctftest::drain_global();
  ctf_dict_close(out);
}

}  // namespace
