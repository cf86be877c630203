// The link symbol table: every (incoming kind, existing state) pair of the
// merge table, then the undefined list, commons, aliases, warnings, wrapped
// names, notices and the table's ownership.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_testvec.h"
#include "objfile/errors.h"
#include "objfile/hash.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "common/objtest.h"

namespace {

using linktest::link_fixture;

// The action table as written down for this system, kept here on its own so
// the library's copy is checked against it.
constexpr uint32_t kActions[8][8] = {
    {1, 9, 1, 6, 6, 9, 19, 20},      {2, 9, 9, 6, 6, 9, 19, 20},
    {3, 3, 3, 11, 3, 8, 12, 18},     {4, 4, 4, 9, 9, 9, 9, 18},
    {5, 5, 5, 7, 5, 10, 19, 20},     {13, 13, 13, 11, 13, 14, 12, 18},
    {16, 17, 17, 17, 17, 17, 17, 9}, {15, 15, 15, 15, 15, 15, 18, 18},
};

// The pair test walks rows and columns with plain numbers, so these labels, the rows of kActions
// and the merge_row_* values have to share one order. A name out of place would only mislabel a
// failure, but a row out of place would check the wrong action.
const char* const kRowNames[8] = {"undef", "weakundef", "def",   "weakdef",
                                  "common", "alias",    "warning", "set"};
// The column number is also the state number: setup_column stores it straight into the type field,
// and check_action compares it with the type left afterwards.
const char* const kColNames[8] = {"fresh", "undef", "weakundef", "def",
                                  "weakdef", "common", "alias", "warning"};

// Differs from the value 4 that setup_column gives an existing definition, so a replaced
// definition can be told from one that was kept.
constexpr kam_vma kValue = 0x10;
// Larger than the 8 bytes of the common made by setup_column, so common over common has to grow
// the entry.
constexpr kam_vma kCommonSize = 64;

// One table and two files: "input" brings the incoming symbol, "other" owns whatever the entry
// held before. Checking the owner or section afterwards therefore shows which side won.
struct merge_env {
  link_fixture fx;
  kam* input = linktest::new_memory_object("in.o");
  kam* other = linktest::new_memory_object("other.o");
  // Members are initialised in the order they are declared, so the files must stay above the
  // sections that are added to them.
  asection* sec = linktest::add_section(input, ".text", KAM_SEC_ALLOC | KAM_SEC_CODE, {}, 0x40);
  asection* other_sec = linktest::add_section(other, ".data", KAM_SEC_ALLOC, {}, 0x40);
  // This body runs before the members are destroyed, so both files are closed while fx still
  // exists.
  ~merge_env() {
    kam_close_after_done(input);
    kam_close_after_done(other);
  }
  // Neither creates nor follows: the result is the entry stored under the name itself, be it an
  // alias or a warning, and null when there is none.
  kam_link_hash_entry* find(const char* name) {
    return kam_link_symbol_find(fx.table(), name, false, false, false);
  }
  // Creates the entry without copying the name, so the string must live as long as the table. The
  // callers here pass literals.
  kam_link_hash_entry* make(const char* name) {
    return kam_link_symbol_find(fx.table(), name, true, false, false);
  }
};

// Puts the entry "sym" into state COL; alias and warning entries stand for
// the fresh entry "sym_link".
kam_link_hash_entry* setup_column(merge_env& env, uint32_t col) {
  // Apart from the common case, the state is written into the entry by hand, so a column does not
  // depend on the merge actions that are being tested.
  kam_link_hash_entry* e = env.make("sym");
  kam_link_symbol_table* t = env.fx.table();
  switch (col) {
    case link_sym_fresh:
      break;
    case link_sym_undefined:
      e->type = link_sym_undefined;
      e->undef_owner = env.other;
      // Setting the type does not put the entry on the undefined list. Without this call the
      // warning row would find it unreferenced and store its text instead of giving it at once.
      kam_link_queue_undefined(t, e);
      break;
    case link_sym_weak_undefined:
      e->type = link_sym_weak_undefined;
      // Not queued, since weak references stay off the undefined list.
      e->undef_owner = env.other;
      break;
    case link_sym_defined:
    case link_sym_weak_defined:
      // Serves both definition columns, as the column number is the type to store.
      e->type = col;
      e->def_section = env.other_sec;
      e->def_value = 4;
      break;
    case link_sym_common:
      // A common entry points to a separate record with its alignment and section, so the library
      // builds this state itself, with a size of 8.
      EXPECT_TRUE(_kam_generic_link_add_one_symbol(&env.fx.info, env.other, "sym", KAM_SYM_GLOBAL,
                                                   kam_com_section(), 8, nullptr, false, false,
                                                   nullptr));
      break;
    case link_sym_alias:
    case link_sym_warning:
      e->type = col;
      // The link target stays fresh, which is why check_action can expect the fresh column's
      // action there once a row has followed the link.
      e->link = env.make("sym_link");
      e->warning = col == link_sym_warning ? "old warning" : nullptr;
      break;
  }
  // Drops anything logged during the setup, so the log holds just the callbacks of the row applied
  // next.
  env.fx.rec.clear();
  return e;
}

bool merge_row(merge_env& env, uint32_t row) {
  flagword flags = 0;
  asection* s = env.sec;
  kam_vma v = kValue;
  const char* name = "sym";
  const char* string = nullptr;
  switch (row) {
    case merge_row_undefined:
      s = kam_und_section();
      v = 0;
      break;
    case merge_row_weak_undefined:
      flags = KAM_SYM_WEAK;
      s = kam_und_section();
      v = 0;
      break;
    case merge_row_defined:
      flags = KAM_SYM_GLOBAL;
      break;
    case merge_row_weak_defined:
      flags = KAM_SYM_WEAK;
      break;
    case merge_row_common:
      flags = KAM_SYM_GLOBAL;
      s = kam_com_section();
      // For a common symbol the value argument carries the size.
      v = kCommonSize;
      break;
    case merge_row_alias:
      flags = KAM_SYM_INDIRECT;
      s = kam_ind_section();
      // No entry of this name exists yet, so the merge has to create the target too. check_action
      // looks for it afterwards.
      string = "target_A";
      break;
    case merge_row_warning:
      flags = KAM_SYM_WARNING;
      string = "new warning";
      break;
    case merge_row_set_element:
      flags = KAM_SYM_CONSTRUCTOR;
      break;
  }
  return _kam_generic_link_add_one_symbol(&env.fx.info, env.input, name, flags, s, v, string,
                                          false, false, nullptr);
}

// Follows next_undef from the head and compares before testing for the tail, so the tail itself is
// found. A non-null next_undef is not enough to decide this, because an entry that is merely
// marked as referenced points to itself without being on the list.
bool on_undefined_list(kam_link_symbol_table* t, kam_link_hash_entry* h) {
  for (kam_link_hash_entry* e = t->undefs; e != nullptr; e = e->next_undef) {
    if (e == h) return true;
    if (e == t->undefs_tail) break;
  }
  return false;
}

// Checks what ACTION (applied by ROW to entry H) left behind, and returns
// the callbacks it must have made.
std::vector<std::string> check_action(merge_env& env, uint32_t row, uint32_t action,
                                      kam_link_hash_entry* h, uint32_t old_type,
                                      const std::string& where) {
  // Works on the entry pointer taken before the merge, and calls itself for the linked entry when
  // the action passes the row on. The expected callbacks are collected in the order they must
  // occur.
  kam_link_symbol_table* t = env.fx.table();
  // Read from the entry because in the nested call it is "sym_link", and the callbacks made there
  // must carry that name.
  const std::string name = h->root.string;
  std::vector<std::string> calls;
  // The nesting ends after one step, since a fresh entry has no link to follow.
  auto follow_to_link = [&](kam_link_hash_entry* link) {
    // The link entry is fresh: the same row acts on a fresh entry.
    const auto more = check_action(env, row, kActions[row][link_sym_fresh], link, link_sym_fresh,
                                   where + " then link");
    // Appended after the calls already expected for the outer entry: a stored warning comes before
    // whatever the row then causes on the linked entry.
    calls.insert(calls.end(), more.begin(), more.end());
  };
  switch (action) {
    case merge_make_undefined:
      EXPECT_EQ(h->type, link_sym_undefined) << where;
      // In the weak-undefined column the owner was "other", so a strong reference must also move
      // the ownership to the file that made it.
      EXPECT_EQ(h->undef_owner, env.input) << where;
      EXPECT_TRUE(on_undefined_list(t, h)) << where;
      break;
    case merge_make_weak_undefined:
      EXPECT_EQ(h->type, link_sym_weak_undefined) << where;
      EXPECT_FALSE(on_undefined_list(t, h)) << where;
      break;
    case merge_defined_replaces_common:
      // The record ends with the incoming kind, as a state number, and its size: 3 is "def" in
      // kColNames, and a definition reports size 0. The entry must then look like any other new
      // definition, hence the fall through.
      calls.push_back("clash:" + name + ":3:0");
      [[fallthrough]];
    case merge_define:
    case merge_define_weak:
      EXPECT_EQ(h->type, action == merge_define_weak ? link_sym_weak_defined : link_sym_defined)
          << where;
      EXPECT_EQ(h->def_section, env.sec) << where;
      EXPECT_EQ(h->def_value, kValue) << where;
      break;
    case merge_make_common:
      EXPECT_EQ(h->type, link_sym_common) << where;
      EXPECT_EQ(h->common_size, kCommonSize) << where;
      // 64 is 2 to the power 6, but the power derived from a size stops at 4.
      EXPECT_EQ(h->common->alignment_power, 4u) << where;
      break;
    // The state stays as it was. The reference shows only in next_undef, which points back to the
    // entry itself as a mark.
    case merge_mark_referenced:
      EXPECT_EQ(h->type, old_type) << where;
      EXPECT_EQ(h->next_undef, h) << where;
      break;
    // The existing definition wins and keeps its section in the other file. The incoming common is
    // merely reported, as kind 5 with its size of 64.
    case merge_common_meets_defined:
      calls.push_back("clash:" + name + ":5:" + std::to_string(kCommonSize));
      EXPECT_EQ(h->type, link_sym_defined) << where;
      EXPECT_EQ(h->def_section, env.other_sec) << where;
      break;
    case merge_nothing:
      EXPECT_EQ(h->type, old_type) << where;
      break;
    // The entry grows from 8 to 64 bytes, and the clash is reported although both sides are
    // commons.
    case merge_bigger_common:
      calls.push_back("clash:" + name + ":5:" + std::to_string(kCommonSize));
      EXPECT_EQ(h->common_size, kCommonSize) << where;
      break;
    // The first definition or alias stays in force, and the conflict is seen only through the
    // callback. An incoming alias counts as a conflict here because it names "target_A" while the
    // old one leads to "sym_link".
    case merge_multiple_definition:
    case merge_multiple_alias:
      calls.push_back("dup:" + name);
      EXPECT_EQ(h->type, old_type) << where;
      break;
    case merge_common_becomes_alias:
      // Kind 6 is "alias" in kColNames; an alias has no size, so 0 is reported.
      calls.push_back("clash:" + name + ":6:0");
      [[fallthrough]];
    case merge_make_alias: {
      EXPECT_EQ(h->type, link_sym_alias) << where;
      kam_link_hash_entry* a = env.find("target_A");
      // Leaves the switch before the null target would be read below.
      if (a == nullptr) { ADD_FAILURE() << where; break; }
      EXPECT_EQ(h->link, a) << where;
      EXPECT_EQ(a->type, link_sym_undefined) << where;
      break;
    }
    case merge_add_to_set:
      calls.push_back("set:" + name + ":610");
      break;
    case merge_warn_or_store:
      // The undefined and common columns are on the undefined list, so
      // referenced: the warning is given at once.
      if (old_type == link_sym_undefined || old_type == link_sym_common) {
        calls.push_back("warn:new warning:" + name);
        break;
      }
      [[fallthrough]];
    // The warning takes over the name in the table, so a new lookup returns another entry whose
    // link is the old one. The old entry keeps its state, and pointers to it taken earlier still
    // lead to the real symbol.
    case merge_new_warning: {
      kam_link_hash_entry* w = env.find(name.c_str());
      EXPECT_EQ(w->type, link_sym_warning) << where;
      EXPECT_EQ(w->link, h) << where;
      // The text is read only when the type says there is one. With a wrong type the comparison
      // fails against the empty string instead of reading an unrelated field.
      EXPECT_STREQ(w->type == link_sym_warning ? w->warning : "", "new warning") << where;
      EXPECT_EQ(h->type, old_type) << where;
      break;
    }
    // The reference is marked on the alias itself, and then the row acts on the entry it stands
    // for.
    case merge_reference_and_follow:
      EXPECT_EQ(h->next_undef, h) << where;
      follow_to_link(h->link);
      break;
    case merge_follow:
      follow_to_link(h->link);
      break;
    case merge_warn_and_follow: {
      calls.push_back("warn:old warning:" + name);
      // Clearing the text is what keeps a second reference from giving the same warning again.
      EXPECT_EQ(h->warning, nullptr) << where;
      follow_to_link(h->link);
      break;
    }
    // An action number with no check here fails the pair instead of passing unnoticed.
    default:
      ADD_FAILURE() << where << ": unexpected action " << action;
  }
  return calls;
}

TEST(LinkMergeTable, TableHoldsTheActions) {
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++)
      EXPECT_EQ(link_merge_actions[r][c], kActions[r][c]) << kRowNames[r] << "/" << kColNames[c];
}

TEST(LinkMergeTable, EveryPairActsAndCallsBack) {
  objtest::reset_library();
  for (uint32_t r = 0; r < 8; r++) {
    for (uint32_t c = 0; c < 8; c++) {
      const std::string where = std::string(kRowNames[r]) + " over " + kColNames[c];
      // A new table and new files for each pair, so nothing merged for one pair can be seen by the
      // next.
      merge_env env;
      // Taken before the merge on purpose: the warning row may put a different entry under the
      // name, and the checks need the original one.
      kam_link_hash_entry* h = setup_column(env, c);
      // Conflicts do not make the call fail. Even a multiple definition returns true and is
      // reported through the callbacks alone.
      ASSERT_TRUE(merge_row(env, r)) << where;
      // The alias row looks its target up before anything else.
      std::vector<std::string> expected = check_action(env, r, kActions[r][c], h, c, where);
      // The whole log is compared, so an extra, missing or reordered callback fails, and an action
      // that does nothing must leave it empty.
      EXPECT_EQ(env.fx.rec.log, expected) << where;
    }
  }
}

// ---------------------------------------------------------------------------

struct table_env : merge_env {
  // Merges one symbol as if read from a file; a null "file" stands for env.input. The result is
  // handed back unchecked, because some tests expect the call to be refused.
  bool add(const char* name, flagword flags, asection* s, kam_vma v, const char* string = nullptr,
           kam* file = nullptr, bool collect = false) {
    return _kam_generic_link_add_one_symbol(&fx.info, file ? file : input, name, flags, s, v,
                                            string, true, collect, nullptr);
  }
};

TEST(LinkTable, UndefinedListAndPruning) {
  table_env env;
  kam_link_symbol_table* t = env.fx.table();
  ASSERT_TRUE(env.add("a", 0, kam_und_section(), 0));
  ASSERT_TRUE(env.add("w", KAM_SYM_WEAK, kam_und_section(), 0));
  ASSERT_TRUE(env.add("b", 0, kam_und_section(), 0));
  kam_link_hash_entry* a = env.find("a");
  kam_link_hash_entry* w = env.find("w");
  kam_link_hash_entry* b = env.find("b");
  // "w" was added between "a" and "b", yet the chain runs from "a" directly to "b".
  EXPECT_EQ(t->undefs, a);
  EXPECT_EQ(a->next_undef, b);
  EXPECT_EQ(t->undefs_tail, b);
  EXPECT_EQ(w->next_undef, nullptr);  // weak references stay off the list
  // A definition leaves the entry on the list.
  ASSERT_TRUE(env.add("a", KAM_SYM_GLOBAL, env.sec, 8));
  EXPECT_EQ(a->type, link_sym_defined);
  EXPECT_EQ(t->undefs, a);
  // A strong reference to a weak-undefined name makes it undefined and
  // appends it.
  ASSERT_TRUE(env.add("w", 0, kam_und_section(), 0));
  EXPECT_EQ(w->type, link_sym_undefined);
  EXPECT_EQ(t->undefs_tail, w);
  // Pruning drops weak-undefined (and fresh) entries, tail included.
  w->type = link_sym_weak_undefined;
  // The list is a, b, w at this point. The tail must move back to "b", or the next entry queued
  // would be chained behind one that is no longer listed.
  kam_link_prune_undefined_list(t);
  EXPECT_EQ(t->undefs, a);
  EXPECT_EQ(a->next_undef, b);
  EXPECT_EQ(t->undefs_tail, b);
  EXPECT_EQ(w->next_undef, nullptr);
}

TEST(LinkTable, QueueingTheTailOrAChainedEntryDoesNotLoopTheList) {
  objtest::reporter_capture cap;
  table_env env;
  kam_link_symbol_table* t = env.fx.table();
  ASSERT_TRUE(env.add("a", 0, kam_und_section(), 0));
  ASSERT_TRUE(env.add("b", 0, kam_und_section(), 0));
  kam_link_hash_entry* a = env.find("a");
  kam_link_hash_entry* b = env.find("b");
  // The tail has a null next_undef, just like an entry that was never queued, so only comparing it
  // with undefs_tail reveals it. Chaining it behind itself would make an endless list.
  kam_link_queue_undefined(t, b);  // the tail
  // Appending "a" again would link "b" back to it and close a circle.
  kam_link_queue_undefined(t, a);  // chained
  EXPECT_EQ(b->next_undef, nullptr);
  EXPECT_EQ(a->next_undef, b);
  EXPECT_EQ(t->undefs_tail, b);
  // The refusal is reported through the message handler and the program goes on, so the list can
  // still be examined.
  EXPECT_NE(cap.text.find("assertion fail"), std::string::npos);
  // An entry that only carries the referenced mark is appended normally.
  kam_link_hash_entry* c = env.make("c");
  c->next_undef = c;
  kam_link_queue_undefined(t, c);
  EXPECT_EQ(b->next_undef, c);
  EXPECT_EQ(c->next_undef, nullptr);
  EXPECT_EQ(t->undefs_tail, c);
}

TEST(LinkTable, DefinitionsAndCommons) {
  table_env env;
  auto& log = env.fx.rec.log;
  ASSERT_TRUE(env.add("d", KAM_SYM_GLOBAL, env.sec, 1));
  ASSERT_TRUE(env.add("d", KAM_SYM_GLOBAL, env.other_sec, 2, nullptr, env.other));
  ASSERT_TRUE(env.add("d", KAM_SYM_WEAK, env.other_sec, 3, nullptr, env.other));
  kam_link_hash_entry* d = env.find("d");
  EXPECT_EQ(d->def_section, env.sec);
  EXPECT_EQ(d->def_value, 1u);
  // One record for three definitions: the second strong one is reported, while the weak one is
  // ignored silently.
  EXPECT_EQ(log, std::vector<std::string>{"dup:d"});
  ASSERT_TRUE(env.add("w", KAM_SYM_WEAK, env.sec, 1));
  ASSERT_TRUE(env.add("w", KAM_SYM_GLOBAL, env.other_sec, 2, nullptr, env.other));
  EXPECT_EQ(env.find("w")->type, link_sym_defined);
  EXPECT_EQ(env.find("w")->def_section, env.other_sec);

  // Common sizes and alignments: the power follows the size, capped at 4.
  for (auto [first, power] : {std::pair{3u, 2u}, {5u, 3u}, {8u, 3u}, {100u, 4u}}) {
    const std::string name = "c" + std::to_string(first);
    ASSERT_TRUE(env.add(name.c_str(), KAM_SYM_GLOBAL, kam_com_section(), first));
    // The power is the size rounded up to a power of two: 3 gives 2 (4 bytes), 5 and 8 give 3, and
    // 100 would give 7 but is held at 4.
    EXPECT_EQ(env.find(name.c_str())->common->alignment_power, power) << first;
  }
  ASSERT_TRUE(env.add("c8", KAM_SYM_GLOBAL, kam_com_section(), 32, nullptr, env.other));
  kam_link_hash_entry* c = env.find("c8");
  EXPECT_EQ(c->common_size, 32u);
  // The size rises from 8 to 32, which would be power 5 without the cap.
  EXPECT_EQ(c->common->alignment_power, 4u);
  // The common section is the merging file's "COMMON", allocated.
  ASSERT_NE(c->common->section, nullptr);
  EXPECT_STREQ(c->common->section->name, "COMMON");
  EXPECT_EQ(c->common->section->owner, env.other);
  EXPECT_NE(c->common->section->flags & KAM_SEC_ALLOC, 0u);

  // Common meeting a definition and the other way round.
  log.clear();
  ASSERT_TRUE(env.add("d", KAM_SYM_GLOBAL, kam_com_section(), 4));
  EXPECT_EQ(env.find("d")->type, link_sym_defined);
  ASSERT_TRUE(env.add("c3", KAM_SYM_GLOBAL, env.sec, 0));
  EXPECT_EQ(env.find("c3")->type, link_sym_defined);
  // A common never displaces the definition of "d" and is reported with its size 4, whereas the
  // definition of "c3" replaces the common and reports size 0.
  EXPECT_EQ(log, (std::vector<std::string>{"clash:d:5:4", "clash:c3:3:0"}));
}

TEST(LinkTable, ConstructorNamesWithCollect) {
  table_env env;
  ASSERT_TRUE(env.add("_GLOBAL__I_main", KAM_SYM_GLOBAL, env.sec, 0, nullptr, nullptr, true));
  ASSERT_TRUE(env.add("___GLOBAL_$D$x", KAM_SYM_GLOBAL, env.sec, 0, nullptr, nullptr, true));
  ASSERT_TRUE(env.add("_GLOBAL__X_main", KAM_SYM_GLOBAL, env.sec, 0, nullptr, nullptr, true));
  ASSERT_TRUE(env.add("_GLOBAL__I_other", KAM_SYM_GLOBAL, env.sec, 0));  // collect off
  EXPECT_EQ(env.fx.rec.log,
            (std::vector<std::string>{"ctor:_GLOBAL__I_main", "dtor:___GLOBAL_$D$x"}));
  // A strong constructor name over a weak one is not registered twice.
  objtest::reporter_capture cap;
  env.fx.rec.clear();
  ASSERT_TRUE(env.add("_GLOBAL__I_w", KAM_SYM_WEAK, env.sec, 0, nullptr, nullptr, true));
  ASSERT_TRUE(env.add("_GLOBAL__I_w", KAM_SYM_GLOBAL, env.sec, 4, nullptr, nullptr, true));
  EXPECT_EQ(env.fx.rec.log, std::vector<std::string>{"ctor:_GLOBAL__I_w"});
  // The weak definition has already been registered, so the strong one that replaces it produces
  // this message instead of a second record.
  EXPECT_NE(cap.text.find("replaces a weak definition"), std::string::npos);
}

TEST(LinkTable, AliasesAndLoops) {
  objtest::reporter_capture cap;
  table_env env;
  auto& log = env.fx.rec.log;
  ASSERT_TRUE(env.add("A", KAM_SYM_INDIRECT, kam_ind_section(), 0, "B"));
  ASSERT_TRUE(env.add("A", KAM_SYM_INDIRECT, kam_ind_section(), 0, "B"));  // same: silent
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(env.add("A", KAM_SYM_INDIRECT, kam_ind_section(), 0, "C"));
  EXPECT_EQ(log, std::vector<std::string>{"dup:A"});
  // Through an alias, a strong definition replaces a weak target.
  log.clear();
  ASSERT_TRUE(env.add("P", KAM_SYM_WEAK, env.sec, 1));
  ASSERT_TRUE(env.add("Q", KAM_SYM_INDIRECT, kam_ind_section(), 0, "P"));
  // In the pair test a definition over an alias is reported as a duplicate, but there the link
  // target is fresh. Here it is weakly defined, so the definition passes through to "P" without a
  // callback.
  ASSERT_TRUE(env.add("Q", KAM_SYM_GLOBAL, env.other_sec, 2, nullptr, env.other));
  EXPECT_EQ(env.find("P")->type, link_sym_defined);
  EXPECT_EQ(env.find("P")->def_section, env.other_sec);
  EXPECT_TRUE(log.empty());
  // Looked up with follow, the alias reaches its target.
  EXPECT_EQ(kam_link_symbol_find(env.fx.table(), "Q", false, false, true), env.find("P"));

  // X -> Y then Y -> X is a loop.
  ASSERT_TRUE(env.add("X", KAM_SYM_INDIRECT, kam_ind_section(), 0, "Y"));
  // Resets the error first, so the code read below must come from the refused call.
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(env.add("Y", KAM_SYM_INDIRECT, kam_ind_section(), 0, "X"));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_NE(cap.text.find("in.o: indirect symbol `Y' to `X' is a loop"), std::string::npos);
  // Longer loops and a name aliased to itself are refused too: following
  // them would never end.
  ASSERT_TRUE(env.add("L1", KAM_SYM_INDIRECT, kam_ind_section(), 0, "L2"));
  ASSERT_TRUE(env.add("L2", KAM_SYM_INDIRECT, kam_ind_section(), 0, "L3"));
  EXPECT_FALSE(env.add("L3", KAM_SYM_INDIRECT, kam_ind_section(), 0, "L1"));
  EXPECT_FALSE(env.add("S", KAM_SYM_INDIRECT, kam_ind_section(), 0, "S"));
  ASSERT_TRUE(env.add("S2", 0, kam_und_section(), 0));
  // Unlike "S", this name already has an entry in the undefined state, so the self-alias is
  // refused from that state as well.
  EXPECT_FALSE(env.add("S2", KAM_SYM_INDIRECT, kam_ind_section(), 0, "S2"));
  // Follows L1 to L2 to L3 and must return. Had the third alias been stored, this lookup would go
  // round for ever.
  EXPECT_NE(kam_link_symbol_find(env.fx.table(), "L1", false, false, true), nullptr);
}

TEST(LinkTable, WarningsAreGivenOnce) {
  table_env env;
  auto& log = env.fx.rec.log;
  // Warning for a name not yet referenced: stored.
  ASSERT_TRUE(env.add("old_api", KAM_SYM_WARNING, env.sec, 0, "old_api is obsolete"));
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(env.find("old_api")->type, link_sym_warning);
  ASSERT_TRUE(env.add("old_api", 0, kam_und_section(), 0, nullptr, env.other));
  ASSERT_TRUE(env.add("old_api", 0, kam_und_section(), 0, nullptr, env.other));
  // Two references but one record: the first gives the text and uses it up.
  EXPECT_EQ(log, std::vector<std::string>{"warn:old_api is obsolete:old_api"});
  // The walk shows the warned name as the entry it stands for.
  int seen = 0;
  kam_link_walk_symbols(
      env.fx.table(),
      [](kam_link_hash_entry* h, void* data) {
        if (std::string(h->root.string) == "old_api") {
          EXPECT_EQ(h->type, link_sym_undefined);
          ++*static_cast<int*>(data);
        }
        return true;
      },
      &seen);
  // A count of 2 would mean the walk had shown the warning entry and the entry behind it
  // separately.
  EXPECT_EQ(seen, 1);
  // A warning for a name already referenced is given at once.
  log.clear();
  ASSERT_TRUE(env.add("used", 0, kam_und_section(), 0, nullptr, env.other));
  ASSERT_TRUE(env.add("used", KAM_SYM_WARNING, env.sec, 0, "careful"));
  EXPECT_EQ(log, std::vector<std::string>{"warn:careful:used"});
}

TEST(LinkTable, WrappedNames) {
  table_env env;
  kam_hash_table wrap{};
  ASSERT_TRUE(kam_hash_table_setup(&wrap, kam_hash_entry_construct, sizeof(kam_hash_entry)));
  kam_hash_find(&wrap, "malloc", true, false);
  env.fx.info.wrap_hash = &wrap;
  // A reference to a name in the wrap set is entered as "__wrap_malloc", and no entry for "malloc"
  // itself appears until something asks for the real one.
  ASSERT_TRUE(env.add("malloc", 0, kam_und_section(), 0));
  kam_link_hash_entry* w = env.find("__wrap_malloc");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_wrapper);
  EXPECT_EQ(w->type, link_sym_undefined);
  EXPECT_EQ(env.find("malloc"), nullptr);
  // The "__real_" prefix is removed because "malloc" is in the wrap set. "__real_free" below keeps
  // its full name, as "free" is not.
  ASSERT_TRUE(env.add("__real_malloc", 0, kam_und_section(), 0));
  kam_link_hash_entry* m = env.find("malloc");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->real_ref);
  ASSERT_TRUE(env.add("__real_free", 0, kam_und_section(), 0));
  EXPECT_NE(env.find("__real_free"), nullptr);
  // Behind the wrap: the entry of the wrapped name itself.
  EXPECT_EQ(kam_link_entry_behind_wrap(&env.fx.info, env.input, w), m);
  // An entry that is not a wrapper comes back unchanged.
  EXPECT_EQ(kam_link_entry_behind_wrap(&env.fx.info, env.input, m), m);
  // With a wrap character, the prefix is kept in front of the built names.
  env.fx.info.wrap_char = '_';
  // The leading "_" is set aside, "malloc" is found in the wrap set, and the "_" goes back in
  // front of "__wrap_malloc", which gives three underscores.
  ASSERT_TRUE(env.add("_malloc", 0, kam_und_section(), 0));
  EXPECT_NE(env.find("___wrap_malloc"), nullptr);
  // Definitions are entered under their own names.
  ASSERT_TRUE(env.add("malloc", KAM_SYM_GLOBAL, env.sec, 0));
  EXPECT_EQ(m->type, link_sym_defined);
  // Disposed of last, because each add above may consult it through wrap_hash.
  kam_hash_table_dispose(&wrap);
}

TEST(LinkTable, NoticesAndTheLtoMarker) {
  table_env env;
  env.fx.info.notice_all = 1;
  env.fx.rec.notice_answer = false;
  // A false answer from the notice callback makes the whole call fail. The entry has been created
  // by then, but it is still fresh, so the same add can be repeated below.
  EXPECT_FALSE(env.add("n", KAM_SYM_GLOBAL, env.sec, 0));
  kam_link_hash_entry* n = env.find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, link_sym_fresh);  // refused before anything changed
  env.fx.rec.notice_answer = true;
  EXPECT_TRUE(env.add("n", KAM_SYM_GLOBAL, env.sec, 0));
  EXPECT_EQ(n->type, link_sym_defined);
  EXPECT_EQ(env.fx.rec.log, (std::vector<std::string>{"notice:n", "notice:n"}));

  objtest::reporter_capture cap;
  env.fx.info.notice_all = 0;
  ASSERT_TRUE(env.add("___zunt_lto_slim", KAM_SYM_GLOBAL, kam_com_section(), 1));
  // The marker symbol only causes a message; the add itself still succeeds.
  EXPECT_NE(cap.text.find("in.o: plugin needed to handle lto object"), std::string::npos);
}

TEST(LinkTable, OwnershipOfTheTable) {
  objtest::reporter_capture cap;
  kam* out = linktest::new_memory_object("o");
  kam_link_symbol_table* t = _kam_generic_new_link_table(out);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(kam_link_table_of(out), t);
  EXPECT_EQ(t->kind, 0u);
  // Takes the output file rather than the table, and also clears that file's link_data and
  // linker_output.
  t->release(out);
  EXPECT_EQ(out->link_data, nullptr);
  EXPECT_FALSE(out->linker_output);
  // Discarding again (or from a file that holds an input link instead)
  // only warns: nothing is freed that is not a table.
  kam other{};
  // This object is on the stack, so an attempt to free it as a table would be an error. With
  // linker_output already false, the discard has to leave the pointer alone.
  out->link_data = &other;
  _kam_link_table_discard(out);
  EXPECT_EQ(out->link_data, &other);
  EXPECT_NE(cap.text.find("assertion fail"), std::string::npos);
  // Detached again so that closing the file does not meet the stack object.
  out->link_data = nullptr;
  kam_close_after_done(out);
}

}  // namespace
