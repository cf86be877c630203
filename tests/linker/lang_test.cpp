// The statement tree: set-up, input-file statements and their names and
// flags, the output-section table, walking, the nesting stack and the
// output name.
#include <cstring>
#include <string>
#include <vector>

#include "linker/front_hooks.h"
#include "linker_test_util.h"

namespace {

using linkertest::FrontEnd;

// Builds small statement trees through the front end's own calls and compares the resulting links,
// flags, names and walks. Each test starts after the base set-up and lang_engine_setup(false), so
// the lists already hold a marker input and the *ABS* output section, and expected sequences must
// count them. New statements join the list stat_ptr points at; push_stat_ptr redirects it to a
// child list and pop_stat_ptr brings it back, so the two must be paired. Cases that end the
// process run in a child, which keeps the exit and the changed tree away from the test program.
class Lang : public FrontEnd {
 protected:
  void SetUp() override {
    FrontEnd::SetUp();
    lang_engine_setup(false);
  }
};

// Collects the inputs along next_real_file, not along the statement list. The chain holds more
// than real files: the set-up marker comes first, and fake inputs are appended too.
std::vector<lang_input_statement_type*> input_chain() {
  std::vector<lang_input_statement_type*> v;
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file)
    v.push_back(f);
  return v;
}

TEST_F(Lang, SetUpMakesTheMarkerAndTheAbsoluteSection) {
  ASSERT_NE(first_file, nullptr);
  EXPECT_EQ(first_file->filename, nullptr);
  EXPECT_EQ(first_file->flags.search_dirs, 1u);
  EXPECT_EQ(first_file->flags.real_file, 0u);
  // The marker is the head of the main statement list as well as of the input chain, so both views
  // must give the same address.
  EXPECT_EQ(reinterpret_cast<lang_statement_union_type*>(first_file), statement_list.head);
  ASSERT_NE(abs_output_section, nullptr);
  EXPECT_STREQ(abs_output_section->name, "*ABS*");
  EXPECT_EQ(abs_output_section->kam_section, kam_abs_section());
  EXPECT_EQ(abs_output_section->block_value, 1);
  EXPECT_EQ(lang_os_list.head, abs_output_section);
  EXPECT_EQ(lang_out_stmt_find("*ABS*", 0, LANG_OS_LOOKUP), abs_output_section);
  EXPECT_EQ(input_chain(), std::vector<lang_input_statement_type*>{first_file});
  EXPECT_EQ(stat_ptr, &statement_list);
}

TEST_F(Lang, InputNamesByKind) {
  // Expected results per kind. The display name of a library is "-l" plus the name as given. A
  // leading colon asks for an exact name and is dropped from filename, so ":libfoo.so.1" becomes
  // "libfoo.so.1"; a lone ":" has nothing after it and stays an ordinary library name.
  const struct {
    input_file_kind kind;
    const char* name;
    const char* filename;
    const char* display;
    bool library, exact, dirs, symbols_only, real;
  } cases[] = {
      {INPUT_KIND_LIBRARY, "c", "c", "-lc", true, false, true, false, true},
      {INPUT_KIND_LIBRARY, ":libfoo.so.1", "libfoo.so.1", "-l:libfoo.so.1", true, true, true,
       false, true},
      {INPUT_KIND_LIBRARY, ":", ":", "-l:", true, false, true, false, true},
      {INPUT_KIND_SYMBOLS_ONLY, "syms.o", "syms.o", "syms.o", false, false, false, true, true},
      {INPUT_KIND_FAKE, "fake", "fake", "fake", false, false, false, false, false},
      {INPUT_KIND_SEARCH_FILE, "y.o", "y.o", "y.o", false, false, true, false, true},
      {INPUT_KIND_FILE, "x.o", "x.o", "x.o", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    lang_input_statement_type* s = lang_input_stmt_add(c.name, c.kind, "tgt");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->filename, c.filename) << c.name;
    EXPECT_STREQ(s->local_sym_name, c.display) << c.name;
    EXPECT_STREQ(s->target, "tgt");
    EXPECT_EQ(s->flags.library_search, c.library) << c.name;
    EXPECT_EQ(s->flags.exact_name, c.exact) << c.name;
    EXPECT_EQ(s->flags.search_dirs, c.dirs) << c.name;
    EXPECT_EQ(s->flags.symbols_only, c.symbols_only) << c.name;
    EXPECT_EQ(s->flags.real_file, c.real) << c.name;
    EXPECT_EQ(s->the_kam, nullptr);
    EXPECT_EQ(s->extra_search_path, nullptr);
    EXPECT_EQ(input_chain().back(), s);
    // The list's tail points at the next field of its last statement, so taking off that field's
    // offset gives the start of the statement. This shows that the new input is last in the main
    // list too.
    EXPECT_EQ(reinterpret_cast<lang_statement_union_type*>(s),
              reinterpret_cast<lang_statement_union_type*>(
                  reinterpret_cast<char*>(statement_list.tail) -
                  offsetof(lang_statement_header_type, next)));
  }
  EXPECT_TRUE(lang_has_input_file);
}

TEST_F(Lang, NewStatementsCopyFiveInputFlags) {
  input_flags.sysrooted = 1;
  input_flags.dynamic = 1;
  input_flags.add_needed_for_dynamic = 1;
  input_flags.as_needed = 1;
  input_flags.whole_archive = 1;
  // These two are set in the defaults to show that they do not carry over: they describe what
  // happened to one file, so a new statement starts with both at 0.
  input_flags.missing_file = 1;
  input_flags.loaded = 1;
  lang_input_statement_type* s = lang_input_stmt_add("a.o", INPUT_KIND_FILE, nullptr);
  EXPECT_EQ(s->flags.sysrooted, 1u);
  EXPECT_EQ(s->flags.dynamic, 1u);
  EXPECT_EQ(s->flags.add_needed_for_dynamic, 1u);
  EXPECT_EQ(s->flags.as_needed, 1u);
  EXPECT_EQ(s->flags.whole_archive, 1u);
  EXPECT_EQ(s->flags.missing_file, 0u);
  EXPECT_EQ(s->flags.loaded, 0u);
  EXPECT_EQ(s->flags.pushed, nullptr);
}

TEST_F(Lang, SysrootRelativeNames) {
  lang_sysroot = "/sr";
  input_flags.sysrooted = 1;
  // The "=" is replaced by the sysroot, giving "/sr" plus "/lib/crt1.o". The statement's own
  // sysrooted flag ends up clear, while the global default keeps its value for later inputs.
  lang_input_statement_type* a = lang_input_stmt_add("=/lib/crt1.o", INPUT_KIND_FILE, nullptr);
  EXPECT_STREQ(a->filename, "/sr/lib/crt1.o");
  EXPECT_EQ(a->flags.sysrooted, 0u);
  EXPECT_EQ(input_flags.sysrooted, 1u);
  lang_input_statement_type* b = lang_input_stmt_add("$SYSROOT/usr/lib", INPUT_KIND_SEARCH_FILE,
                                                     nullptr);
  EXPECT_STREQ(b->filename, "/sr/usr/lib");
  EXPECT_EQ(b->extra_search_path, nullptr);
  // "$SYS" is only part of the "$SYSROOT" prefix, so the name stays as it is and the flag is
  // inherited as 1.
  lang_input_statement_type* c = lang_input_stmt_add("$SYS", INPUT_KIND_FILE, nullptr);
  EXPECT_STREQ(c->filename, "$SYS");
  EXPECT_EQ(c->flags.sysrooted, 1u);
}

TEST_F(Lang, ScriptDirectoryOfSearchedInputs) {
  // The hook is a lambda without captures, so the script name it returns has to live in static
  // storage.
  static std::string script;
  front_hooks.current_script_name = [] { return script.c_str(); };
  // The directory is what precedes the last slash, without trailing slashes: "/a/b//x.t" gives
  // "/a/b". A script name with no slash gives ".", and an absolute input name gets no directory at
  // all.
  const struct {
    const char* script;
    const char* name;
    const char* want;  // NULL: none
  } cases[] = {
      {"/a/b//x.t", "y.o", "/a/b"},
      {"x.t", "y.o", "."},
      {"dir/x.t", "y.o", "dir"},
      {"/a/b/x.t", "/abs/y.o", nullptr},
  };
  for (const auto& c : cases) {
    script = c.script;
    lang_input_statement_type* s = lang_input_stmt_add(c.name, INPUT_KIND_SEARCH_FILE, nullptr);
    if (c.want == nullptr)
      EXPECT_EQ(s->extra_search_path, nullptr) << c.script;
    else
      EXPECT_STREQ(s->extra_search_path, c.want) << c.script;
  }
  // Only searched inputs get one.
  script = "/a/b/x.t";
  EXPECT_EQ(lang_input_stmt_add("z.o", INPUT_KIND_FILE, nullptr)->extra_search_path, nullptr);
}

TEST_F(Lang, RemappedAwayInputsAddNothing) {
  lang_input_remap = [](const char* name) -> const char* {
    if (strcmp(name, "drop.o") == 0) return nullptr;
    if (strcmp(name, "old.o") == 0) return "new.o";
    return name;
  };
  // An append would move the tail to the new statement's next field, so an unchanged tail shows
  // that nothing was added. The chain size of 1 below is the marker alone.
  lang_statement_union_type** tail = statement_list.tail;
  EXPECT_EQ(lang_input_stmt_add("drop.o", INPUT_KIND_FILE, nullptr), nullptr);
  EXPECT_EQ(statement_list.tail, tail);
  EXPECT_EQ(input_chain().size(), 1u);
  EXPECT_STREQ(lang_input_stmt_add("old.o", INPUT_KIND_FILE, nullptr)->filename, "new.o");
}

TEST_F(Lang, OutputSectionsOfOneName) {
  // With LANG_OS_CREATE the constraint is part of the match, so read-only and read-write .data
  // become two statements, and repeating a request returns the existing one.
  lang_output_section_statement_type* ro = lang_out_stmt_find(".data", ONLY_IF_RO, LANG_OS_CREATE);
  lang_output_section_statement_type* rw = lang_out_stmt_find(".data", ONLY_IF_RW, LANG_OS_CREATE);
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(rw, nullptr);
  EXPECT_NE(ro, rw);
  EXPECT_STREQ(ro->name, ".data");
  EXPECT_EQ(ro->constraint, ONLY_IF_RO);
  EXPECT_EQ(rw->constraint, ONLY_IF_RW);
  EXPECT_FALSE(ro->dup_output);
  // Lookups find existing statements.
  EXPECT_EQ(lang_out_stmt_find(".data", ONLY_IF_RW, LANG_OS_CREATE), rw);
  // Constraint 0 accepts any enabled statement of the name and yields the earliest, here ro.
  EXPECT_EQ(lang_out_stmt_find(".data", 0, LANG_OS_LOOKUP), ro);
  ro->constraint = -1;  // disabled
  EXPECT_EQ(lang_out_stmt_find(".data", 0, LANG_OS_LOOKUP), rw);
  // ro now carries -1 instead of ONLY_IF_RO, so asking for its former constraint finds nothing.
  EXPECT_EQ(lang_out_stmt_find(".data", ONLY_IF_RO, LANG_OS_LOOKUP), nullptr);
  EXPECT_EQ(lang_out_stmt_find(".nothing", 0, LANG_OS_LOOKUP), nullptr);

  // Always-new and SPECIAL statements go after the last of the name.
  lang_output_section_statement_type* dup = lang_out_stmt_find(".data", 0, LANG_OS_CREATE_NEW);
  EXPECT_TRUE(dup->dup_output);
  lang_output_section_statement_type* special = lang_out_stmt_find(".data", SPECIAL, LANG_OS_CREATE);
  EXPECT_TRUE(special->dup_output);
  // The chain for .data runs ro, rw, dup, special. It can be followed from ro even though ro is
  // disabled, and asking for SPECIAL from rw steps over dup.
  EXPECT_EQ(lang_out_stmt_next_same_name(ro, 0), rw);
  EXPECT_EQ(lang_out_stmt_next_same_name(rw, 0), dup);
  EXPECT_EQ(lang_out_stmt_next_same_name(dup, 0), special);
  EXPECT_EQ(lang_out_stmt_next_same_name(rw, SPECIAL), special);
  EXPECT_EQ(lang_out_stmt_next_same_name(special, 0), nullptr);

  // The output-section list keeps creation order with back links.
  std::vector<lang_output_section_statement_type*> order;
  for (auto* os = lang_os_list.head; os != nullptr; os = os->next) order.push_back(os);
  EXPECT_EQ(order, (std::vector<lang_output_section_statement_type*>{abs_output_section, ro, rw,
                                                                    dup, special}));
  EXPECT_EQ(rw->prev, ro);
  EXPECT_EQ(abs_output_section->prev, nullptr);
}

TEST_F(Lang, OutputSectionTableKeepsNamesTogetherAsItGrows) {
  std::vector<lang_output_section_statement_type*> first, second;
  // Enters 400 statements under 200 names so that the table has to cope with growth. Both entries
  // of a name must stay adjacent in creation order, because a lookup with constraint 0 must give
  // the first and the next-of-same-name call the second.
  for (int i = 0; i < 200; ++i) {
    const std::string name = ".s" + std::to_string(i);
    first.push_back(lang_out_stmt_find(name.c_str(), ONLY_IF_RO, LANG_OS_CREATE));
    second.push_back(lang_out_stmt_find(name.c_str(), ONLY_IF_RW, LANG_OS_CREATE));
  }
  for (int i = 0; i < 200; ++i) {
    const std::string name = ".s" + std::to_string(i);
    EXPECT_EQ(lang_out_stmt_find(name.c_str(), 0, LANG_OS_LOOKUP), first[i]);
    EXPECT_EQ(lang_out_stmt_find(name.c_str(), ONLY_IF_RW, LANG_OS_LOOKUP), second[i]);
    EXPECT_EQ(lang_out_stmt_next_same_name(first[i], 0), second[i]);
    EXPECT_STREQ(first[i]->name, name.c_str());
  }
}

TEST_F(Lang, OutputSectionOfASection) {
  lang_output_section_statement_type* os = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  asection sec{};
  kam_section_rare rare{};
  // The way back from a section to its statement is the user_data pointer in its rare part, so
  // zeroed objects with that one field set are enough.
  rare.user_data = os;
  sec.rare = &rare;
  EXPECT_EQ(lang_out_stmt_of_section(&sec), os);
}

// The walker takes a plain function, so the visited kinds are gathered in a global that has to be
// cleared before each walk.
std::vector<uint32_t> walked;
void record_kind(lang_statement_union_type* s) { walked.push_back(s->header.kind); }

TEST_F(Lang, WalkDescendsIntoChildren) {
  // group { file }, output section { wild { input section } }, disabled
  // output section { assignment }, constructors -> { data }.
  auto* group = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
  // The child list of a group or a wild statement must be started before anything is added to it.
  // An output section's list is used below without this step, as it comes ready from
  // lang_out_stmt_find.
  lang_stmt_list_start(&group->children);
  push_stat_ptr(&group->children);
  lang_input_stmt_add("g.o", INPUT_KIND_FILE, nullptr);
  pop_stat_ptr();
  lang_output_section_statement_type* os = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  push_stat_ptr(&os->children);
  auto* wild = lang_stmt_add<lang_wild_statement_type>(STMT_WILD);
  lang_stmt_list_start(&wild->children);
  lang_stmt_new(STMT_INPUT_SECTION, sizeof(lang_input_section_type), &wild->children);
  pop_stat_ptr();
  lang_output_section_statement_type* off = lang_out_stmt_find(".off", 0, LANG_OS_CREATE);
  lang_stmt_new(STMT_ASSIGNMENT, sizeof(lang_assignment_statement_type), &off->children);
  // Disabling comes after the assignment was added: the walk still reports the section itself but
  // must not enter its children, so STMT_ASSIGNMENT is missing from the expected kinds.
  off->constraint = -1;
  lang_stmt_add<lang_statement_header_type>(STMT_CONSTRUCTORS);
  // The data statement goes into the global constructor_list, not under the constructors
  // statement; the walk turns to that list when it meets STMT_CONSTRUCTORS.
  lang_stmt_new(STMT_DATA, sizeof(lang_data_statement_type), &constructor_list);
  lang_stmt_add<lang_statement_header_type>(STMT_OBJECT_SYMBOLS);

  walked.clear();
  lang_walk_all_statements(record_kind);
  // The first two kinds are the marker and *ABS* from set-up. The rest follow depth first, each
  // parent before its children.
  EXPECT_EQ(walked, (std::vector<uint32_t>{STMT_INPUT_FILE, STMT_OUTPUT_SECTION, STMT_GROUP,
                                           STMT_INPUT_FILE, STMT_OUTPUT_SECTION, STMT_WILD,
                                           STMT_INPUT_SECTION, STMT_OUTPUT_SECTION,
                                           STMT_CONSTRUCTORS, STMT_DATA, STMT_OBJECT_SYMBOLS}));

  // An input matcher is not a kind the walker accepts in a list, so meeting one must end the
  // process with an internal error.
  auto r = vktest::run_in_child([] {
    lang_stmt_add<lang_input_matcher_type>(STMT_INPUT_MATCHER);
    lang_walk_all_statements(record_kind);
  });
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 succeeds only if the message starts with this text.
  EXPECT_EQ(r.err.rfind("vk: internal error ", 0), 0u) << r.err;
}

// The walk goes down into child lists but does not climb back out, so a start inside a nested list
// ends at that list's last statement at the latest.
TEST_F(Lang, LastStatementBeforeTheNextInput) {
  // marker, *ABS*, .text { wild }, group { a.o }, b.o
  auto as_union = [](auto* p) { return reinterpret_cast<lang_statement_union_type*>(p); };
  lang_output_section_statement_type* os = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  lang_statement_union_type* wild =
      lang_stmt_new(STMT_WILD, sizeof(lang_wild_statement_type), &os->children);
  lang_stmt_list_start(&wild->wild_statement.children);
  auto* group = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
  lang_stmt_list_start(&group->children);
  push_stat_ptr(&group->children);
  lang_input_statement_type* a = lang_input_stmt_add("a.o", INPUT_KIND_FILE, nullptr);
  pop_stat_ptr();
  lang_input_statement_type* b = lang_input_stmt_add("b.o", INPUT_KIND_FILE, nullptr);

  // From *ABS* the walk passes .text and its wild statement and stops in
  // the group, before a.o.
  EXPECT_EQ(lang_last_input_stmt(as_union(abs_output_section)), as_union(group));
  // Within the output section nothing else follows the wild statement.
  EXPECT_EQ(lang_last_input_stmt(wild), wild);
  // a.o ends the group's list; b.o ends the main list.
  EXPECT_EQ(lang_last_input_stmt(as_union(a)), as_union(a));
  EXPECT_EQ(lang_last_input_stmt(as_union(b)), as_union(b));
}

TEST_F(Lang, TooDeepNestingIsAUserError) {
  // Each round adds a group to the current list and then makes that group's children the current
  // list, so depth rounds use depth levels of the stack.
  auto nest = [](int depth) {
    for (int i = 0; i < depth; ++i) {
      auto* g = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
      lang_stmt_list_start(&g->children);
      push_stat_ptr(&g->children);
    }
  };
  auto ok = vktest::run_in_child([&] {
    nest(10);
    for (int i = 0; i < 10; ++i) pop_stat_ptr();
    // _exit skips the exit handlers and carries the result: 0 if ten pops brought stat_ptr back to
    // the main list, 2 if not.
    _exit(stat_ptr == &statement_list ? 0 : 2);
  });
  EXPECT_EQ(ok.status, 0);

  auto deep = vktest::run_in_child([&] {
    // The handler shows that the error leaves through the registered clean-up: its text must
    // follow the message. It writes straight to descriptor 2, so no buffering can change that
    // order.
    exit_register([] {
      ssize_t k = write(2, "cleanup\n", 8);
      (void)k;
    });
    // The eleventh push is one more than the stack allows, and it ends the child.
    nest(11);
  });
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err,
            "vk: error: statement lists nested too deeply (at most 10 levels of groups, "
            "output sections and included scripts)\ncleanup\n");

  // A pop without a matching push is reported as an internal error, unlike the user error for
  // nesting too deeply.
  auto under = vktest::run_in_child([] { pop_stat_ptr(); });
  EXPECT_EQ(under.status, 1);
  EXPECT_NE(under.err.find(" in void pop_stat_ptr(void)\nvk: please report this bug\n"),
            std::string::npos)
      << under.err;
}

// A name from the command line (false) replaces one from a script (true), but a later script
// cannot replace it. The value therefore goes from a.out to script.out to cmd.out and stays there.
TEST_F(Lang, OutputFileName) {
  EXPECT_STREQ(output_filename, "a.out");
  lang_output_name_set("script.out", true);
  EXPECT_STREQ(output_filename, "script.out");
  EXPECT_TRUE(output_filename_set);
  lang_output_name_set("cmd.out", false);
  EXPECT_STREQ(output_filename, "cmd.out");
  lang_output_name_set("later-script.out", true);
  EXPECT_STREQ(output_filename, "cmd.out");
  // The output statement takes the name in force, so the refused script name must not show up in
  // it.
  lang_output_stmt_add();
  auto* last = reinterpret_cast<lang_output_statement_type*>(
      reinterpret_cast<char*>(statement_list.tail) - offsetof(lang_statement_header_type, next));
  EXPECT_EQ(last->header.kind, STMT_OUTPUT_FILE);
  EXPECT_STREQ(last->name, "cmd.out");
}

TEST_F(Lang, VisitsRealFiles) {
  lang_input_stmt_add("a.o", INPUT_KIND_FILE, nullptr);
  lang_input_stmt_add("fake", INPUT_KIND_FAKE, nullptr);
  lang_input_stmt_add("m", INPUT_KIND_LIBRARY, nullptr);
  // Static storage lets the lambda reach the vector without a capture.
  static std::vector<std::string> seen;
  seen.clear();
  lang_visit_inputs([](lang_input_statement_type* f) { seen.push_back(f->filename); });
  // Only statements with real_file set are visited, which leaves out the marker and the fake
  // input. The library appears by its filename "m", not as "-lm".
  EXPECT_EQ(seen, (std::vector<std::string>{"a.o", "m"}));
}

TEST_F(Lang, UndefinedNamesAreCopied) {
  char name[] = "start";
  lang_undef_enter(name);
  // Changing the caller's buffer after the call shows that the entry holds its own copy: it must
  // still read "start".
  name[0] = 'x';
  lang_undef_enter("other");
  ASSERT_NE(lang_undef_list, nullptr);
  // New names go to the front, so the list reads newest first.
  EXPECT_STREQ(lang_undef_list->name, "other");
  ASSERT_NE(lang_undef_list->next, nullptr);
  EXPECT_STREQ(lang_undef_list->next->name, "start");
}

TEST_F(Lang, PoolMemoryIsAligned) {
  // Odd sizes such as 1 and 3 would leave the next block misaligned if the pool did not round up.
  // Filling each block to its full size also uses its last byte.
  for (uint64_t size : {1, 3, 24, 999, 1000, 5000}) {
    void* p = lang_pool_alloc(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
    memset(p, 0xab, size);
  }
}

}  // namespace
