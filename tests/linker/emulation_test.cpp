// Emulations: choosing one by name, the dispatch routines with full and
// empty records, the listings, the version text and the generic hooks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linker/emul/emulations.h"
#include "linker/front_hooks.h"
#include "linker_test_util.h"
#include "objfile/services.h"

namespace {

using linkertest::capture;
using linkertest::FrontEnd;
using linkertest::run_in_child_both;

// What the hooks of the test record saw.
std::vector<std::string> calls;

// The hooks of the record are lambdas without captures, since they must convert to plain function
// pointers. They can report only through state at namespace scope, which is why the log is a
// global that the fixture empties before each test.
void note(const std::string& what) { calls.push_back(what); }

lang_input_statement_type probe_input;
lang_output_section_statement_type probe_os;
// The probes serve only as recognisable addresses: hooks compare or return them, and the tests
// check that the same pointer comes through. This one really points at an output section
// statement, so it must never be dereferenced as a version pattern.
symbol_version_pattern* probe_pattern = reinterpret_cast<symbol_version_pattern*>(&probe_os);

// Fills the slots with hooks that either leave a line in the log or give an answer that differs
// from the fallback for an empty slot. For instance ctf_early answers 0 here where the fallback is
// 1, and symbol_print answers false where the fallback is true. Keep that difference when changing
// a hook, or a dispatch routine that skips its slot would still pass.
constexpr emulation_ops full_record() {
  return emulation_ops{
      .parse_begin = [] { note("parse_begin"); },
      .syslib_directive = [](const char* n) { note(std::string("syslib ") + n); },
      .hll_directive = [](const char* n) { note(std::string("hll ") + (n ? n : "-")); },
      .parse_end = [] { note("parse_end"); },
      .pre_plugin_symbols_done = [] { note("pre_plugin_symbols_done"); },
      .inputs_opened = [] { note("inputs_opened"); },
      .relocs_checked = [] { note("relocs_checked"); },
      .pre_orphan_placement = [] { note("pre_orphan_placement"); },
      .layout_done = [] { note("layout_done"); },
      .output_arch = [] { note("output_arch"); },
      .pick_target = [](int argc, char** argv) -> const char* {
        // Reads argv[0], so a caller must pass at least one argument that is not null.
        note("pick_target " + std::to_string(argc) + " " + argv[0]);
        return "picked";
      },
      .pre_layout = [] { note("pre_layout"); },
      .builtin_script = [](int* is_file) -> const char* {
        *is_file = 1;
        return "script.x";
      },
      .emul_name = "testemul",
      .default_target = "elf64-powerpc",
      .link_finish = [] { note("link_finish"); },
      .make_output_statements = [] { note("make_output_statements"); },
      .open_shared_library = [](const char* arch, search_dir_type*,
                                lang_input_statement_type* e) {
        note(std::string("open_shared_library ") + arch);
        // True for the probe alone, which shows that the statement is handed through as the third
        // argument and not lost or replaced.
        return e == &probe_input;
      },
      .orphan_placement = [](asection*, const char* name, int constraint) {
        note(std::string("orphan ") + name + " " + std::to_string(constraint));
        return &probe_os;
      },
      .define_symbols = [] { note("define_symbols"); },
      .preparse_args = [](int argc, char**) { return argc * 10; },
      .extend_options = [](int short_len, char**, int long_count, struct option**, int very_long,
                           struct option**) {
        // The test passes 4, 5 and 6 here, so two swapped arguments would change the logged line.
        note("extend " + std::to_string(short_len) + " " + std::to_string(long_count) + " " +
             std::to_string(very_long));
      },
      .take_option = [](int code) { return code == 300; },
      .unknown_input = [](lang_input_statement_type* e) { return e == &probe_input; },
      .describe_options = [](FILE* f) { fputs("  --test-option\n", f); },
      .known_input = [](lang_input_statement_type* e) { return e == &probe_input; },
      .locate_libraries = [](const char* name, lang_input_statement_type*) {
        return strcmp(name, "found") == 0;
      },
      .version_pattern = [](symbol_version_pattern*) { return probe_pattern; },
      .map_extra_text = [](kam*, kam_link_info*, FILE* f) { fputs("extra\n", f); },
      .ctf_early = [] { return 0; },
      .ctf_strings = [](ctf_dict*, elf_string_pool*) { note("ctf_strings"); },
      .ctf_dynsym = [](ctf_dict*, int index, Elf_Internal_Sym*) { return index + 1; },
      .symbol_print = [](kam_link_hash_entry*, asection*) { return false; },
  };
}

// Copies the full record and clears the slots for which the dispatch routines have a fallback. The
// remaining hooks, such as parse_begin, pick_target and link_finish, stay filled; no test here
// leaves them null. A new optional slot needs a line here as well as a check in
// EmptySlotsAnswerTheirFallbacks.
constexpr emulation_ops empty_record() {
  emulation_ops e = full_record();
  // Both records stand in the same list, so they need different names for emul_select_by_name to
  // tell them apart.
  e.emul_name = "emptyemul";
  e.pre_plugin_symbols_done = nullptr;
  e.make_output_statements = nullptr;
  e.open_shared_library = nullptr;
  e.orphan_placement = nullptr;
  e.define_symbols = nullptr;
  e.preparse_args = nullptr;
  e.extend_options = nullptr;
  e.take_option = nullptr;
  e.unknown_input = nullptr;
  e.describe_options = nullptr;
  e.known_input = nullptr;
  e.locate_libraries = nullptr;
  e.version_pattern = nullptr;
  e.map_extra_text = nullptr;
  e.ctf_early = nullptr;
  e.ctf_strings = nullptr;
  e.ctf_dynsym = nullptr;
  e.symbol_print = nullptr;
  return e;
}

const emulation_ops test_full = full_record();
const emulation_ops test_empty = empty_record();
// A list of emulations ends with a null pointer and carries no count, like emulation_list, which
// is walked that way further down.
const emulation_ops* const test_list[] = {&test_full, &test_empty, nullptr};
// Holds no record with describe_options, which is what brings out the fallback line of the option
// listing.
const emulation_ops* const empty_only_list[] = {&test_empty, nullptr};

class Emulation : public FrontEnd {
 protected:
  // The log outlives a single test within the process, so lines left by an earlier test would
  // otherwise show up in the comparisons made at the end of the dispatch tests.
  void SetUp() override {
    FrontEnd::SetUp();
    calls.clear();
  }
};

TEST_F(Emulation, SelectsTheFourEmulationsByName) {
  // The last two rows show that a leading "zez" is dropped before the lookup: "zezelf64ppc"
  // selects the same record as "elf64ppc".
  const struct {
    const char* name;
    const emulation_ops* want;
    const char* target;
  } cases[] = {
      {"elf64ppc_fbsd", &elf64ppc_fbsd_emulation, "elf64-powerpc-freebsd"},
      {"elf64ppc", &elf64ppc_emulation, "elf64-powerpc"},
      {"elf32ppc_fbsd", &elf32ppc_fbsd_emulation, "elf32-powerpc-freebsd"},
      {"elf32ppc", &elf32ppc_emulation, "elf32-powerpc"},
      {"zezelf64ppc", &elf64ppc_emulation, "elf64-powerpc"},
      {"zezelf32ppc_fbsd", &elf32ppc_fbsd_emulation, "elf32-powerpc-freebsd"},
  };
  for (const auto& c : cases) {
    emul_select_by_name(c.name);
    EXPECT_EQ(current_emulation, c.want) << c.name;
    EXPECT_STREQ(current_emulation->default_target, c.target) << c.name;
  }
  // The names come out in list order with one blank between them and neither a trailing blank nor
  // a newline.
  EXPECT_EQ(capture([](FILE* f) { emul_print_names(f); }),
            "elf64ppc_fbsd elf64ppc elf32ppc_fbsd elf32ppc");
}

TEST_F(Emulation, UnknownNameListsTheSupportedOnes) {
  // The upper-case name shows that the comparison respects case, and the empty string that it does
  // not fall back to a default.
  for (const char* name : {"elf64lppc", "zezbogus", "ELF64PPC", ""}) {
    // An unknown name ends the process with status 1, so each selection runs in a child.
    auto r = vktest::run_in_child([&] {
      // Registered to show that the failure leaves by the path that runs the exit routines:
      // "cleanup" has to follow the message. write() bypasses stdio, so buffering cannot change
      // that order.
      exit_register([] {
        ssize_t k = write(2, "cleanup\n", 8);
        (void)k;
      });
      emul_select_by_name(name);
    });
    // The message shows the name after the prefix has been removed, so "zezbogus" is reported as
    // "bogus".
    const std::string shown = strncmp(name, "zez", 3) == 0 ? name + 3 : name;
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "vk: unrecognised emulation mode: " + shown +
                         "\nSupported emulations: elf64ppc_fbsd elf64ppc elf32ppc_fbsd "
                         "elf32ppc\ncleanup\n")
        << name;
  }
}

TEST_F(Emulation, NameFromTheCommandLineAndTheEnvironment) {
  // The rows fix the precedence: -m beats VKEMULATION, which beats the default, and of several -m
  // options the last one wins. Options such as -mips3 and -m486 also begin with -m but are not
  // taken as emulation names. The name is returned as written, so "zezelf64ppc" keeps its prefix;
  // removing it is left to emul_select_by_name.
  const struct {
    const char* env;  // VKEMULATION, or NULL
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {nullptr, {"vk", "a.o"}, "elf64ppc_fbsd"},
      {"elf32ppc", {"vk", "a.o"}, "elf32ppc"},
      {"elf32ppc", {"vk", "-m", "elf64ppc", "a.o"}, "elf64ppc"},
      {nullptr, {"vk", "-melf32ppc_fbsd"}, "elf32ppc_fbsd"},
      {nullptr, {"vk", "-m", "elf32ppc", "-melf64ppc"}, "elf64ppc"},
      {nullptr, {"vk", "-melf32ppc", "-mips3", "-m486", "-mips64r6"}, "elf32ppc"},
      {nullptr, {"vk", "-mzezelf64ppc"}, "zezelf64ppc"},
      // The argument of a bare -m is not scanned again as an option.
      {nullptr, {"vk", "-m", "-mfoo"}, "-mfoo"},
      {nullptr, {"vk", "--m", "-o", "x"}, "elf64ppc_fbsd"},
  };
  for (const auto& c : cases) {
    // The variable is set or removed in each round, since a value from the previous row or from
    // the caller's environment would decide the rows without -m.
    if (c.env != nullptr)
      setenv("VKEMULATION", c.env, 1);
    else
      unsetenv("VKEMULATION");
    std::vector<char*> argv;
    // The pointers refer to the strings in c.args, which outlive the call. The cast only satisfies
    // the type of argv.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // argv ends with a null pointer as main's does, but the count passed below leaves it out.
    argv.push_back(nullptr);
    EXPECT_STREQ(emul_choose_name(static_cast<int>(c.args.size()), argv.data()), c.want)
        << c.args.back();
  }
  unsetenv("VKEMULATION");

  auto r = vktest::run_in_child([] {
    char a0[] = "vk", a1[] = "a.o", a2[] = "-m";
    // -m is the last argument, so the name it needs would be the terminating null. That is
    // reported as fatal, hence the child.
    char* argv[] = {a0, a1, a2, nullptr};
    emul_choose_name(3, argv);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: missing argument to -m\n");
}

TEST_F(Emulation, DefaultInputTargetFollowsZunttarget) {
  // Goes through the built-in list, so an emulation added there is covered without a change here.
  for (const emulation_ops* const* e = emulation_list; *e != nullptr; ++e) {
    emul_select_by_name((*e)->emul_name);
    char arg0[] = "vk";
    char* argv[] = {arg0, nullptr};
    // Removed first because a value inherited from the environment would hide the emulation's own
    // default target.
    unsetenv("ZUNTTARGET");
    EXPECT_STREQ(emul_call_pick_target(1, argv), (*e)->default_target);
    // The little-endian name differs from the default target of each emulation listed above, so
    // the second check can pass only if the variable is used.
    setenv("ZUNTTARGET", "elf32-powerpcle", 1);
    EXPECT_STREQ(emul_call_pick_target(1, argv), "elf32-powerpcle");
    unsetenv("ZUNTTARGET");
  }
}

TEST_F(Emulation, DispatchReachesEverySlot) {
  // The list has to be installed before the selection, because "testemul" is unknown to the
  // built-in list and an unknown name ends the process.
  emul_use_list_for_tests(test_list);
  emul_select_by_name("testemul");
  char arg0[] = "vk";
  char* argv[] = {arg0, nullptr};
  emul_call_parse_begin();
  emul_call_syslib_directive("libc");
  // A null name must reach the hook unchanged; the hook logs it as "-", since appending a null
  // pointer to a std::string is undefined.
  emul_call_hll_directive(nullptr);
  emul_call_parse_end();
  emul_call_pre_plugin_symbols_done();
  emul_call_inputs_opened();
  emul_call_relocs_checked();
  emul_call_pre_orphan_placement();
  emul_call_layout_done();
  emul_call_output_arch();
  EXPECT_STREQ(emul_call_pick_target(1, argv), "picked");
  emul_call_pre_layout();
  int is_file = 0;
  EXPECT_STREQ(emul_call_builtin_script(&is_file), "script.x");
  EXPECT_EQ(is_file, 1);
  emul_call_link_finish();
  emul_call_make_output_statements();
  EXPECT_TRUE(emul_call_open_shared_library("64", nullptr, &probe_input));
  EXPECT_EQ(emul_call_orphan_placement(nullptr, ".orphan", 2), &probe_os);
  emul_call_define_symbols();
  // The hook multiplies the count by ten and ignores argv, so the count of 3 need not match the
  // array. The answer 30 cannot be confused with the fallback 0.
  EXPECT_EQ(emul_call_preparse_args(3, argv), 30);
  emul_call_extend_options(4, nullptr, 5, nullptr, 6, nullptr);
  EXPECT_TRUE(emul_call_take_option(300));
  EXPECT_FALSE(emul_call_take_option(301));
  EXPECT_TRUE(emul_call_unknown_input(&probe_input));
  EXPECT_TRUE(emul_call_known_input(&probe_input));
  EXPECT_TRUE(emul_call_locate_libraries("found", nullptr));
  // Passes null and expects the probe: the fallback returns its argument, so an untouched null
  // would reveal that the hook was not called.
  EXPECT_EQ(emul_call_version_pattern(nullptr), probe_pattern);
  EXPECT_EQ(capture([](FILE* f) { emul_call_map_extra_text(nullptr, &link_info, f); }),
            "extra\n");
  EXPECT_EQ(emul_call_ctf_early(), 0);
  emul_call_ctf_strings(nullptr, nullptr);
  // The hook adds one to the index, 7 + 1 = 8, while an empty slot answers 0.
  EXPECT_EQ(emul_call_ctf_dynsym(nullptr, 7, nullptr), 8);
  EXPECT_FALSE(emul_call_symbol_print(nullptr, nullptr));
  // Checks the hooks that return nothing, and that each was reached once and in the order of the
  // calls. Hooks such as take_option or ctf_early write no log line and are covered by their
  // answers above.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "parse_begin", "syslib libc", "hll -", "parse_end",
                       "pre_plugin_symbols_done", "inputs_opened", "relocs_checked",
                       "pre_orphan_placement", "layout_done", "output_arch", "pick_target 1 vk",
                       "pre_layout", "link_finish", "make_output_statements",
                       "open_shared_library 64", "orphan .orphan 2", "define_symbols",
                       "extend 4 5 6", "ctf_strings"}));
}

TEST_F(Emulation, EmptySlotsAnswerTheirFallbacks) {
  emul_use_list_for_tests(test_list);
  emul_select_by_name("emptyemul");
  char* argv[] = {nullptr};
  // The routines without a result must simply return when their slot is empty; the comparison of
  // the log at the end confirms that nothing else ran.
  emul_call_pre_plugin_symbols_done();
  emul_call_make_output_statements();
  emul_call_define_symbols();
  emul_call_extend_options(0, nullptr, 0, nullptr, 0, nullptr);
  emul_call_ctf_strings(nullptr, nullptr);
  EXPECT_FALSE(emul_call_open_shared_library("", nullptr, &probe_input));
  EXPECT_EQ(emul_call_orphan_placement(nullptr, ".x", 0), nullptr);
  EXPECT_EQ(emul_call_preparse_args(0, argv), 0);
  EXPECT_FALSE(emul_call_take_option(300));
  EXPECT_FALSE(emul_call_unknown_input(&probe_input));
  EXPECT_FALSE(emul_call_known_input(&probe_input));
  EXPECT_FALSE(emul_call_locate_libraries("found", nullptr));
  // With an empty slot the pattern passed in comes back. A pointer that is not null is used so
  // that this differs from a plain null answer.
  EXPECT_EQ(emul_call_version_pattern(probe_pattern), probe_pattern);
  EXPECT_EQ(capture([](FILE* f) { emul_call_map_extra_text(nullptr, &link_info, f); }), "");
  // The fallback is 1, whereas several of its neighbours answer false, 0 or null.
  EXPECT_EQ(emul_call_ctf_early(), 1);
  EXPECT_EQ(emul_call_ctf_dynsym(nullptr, 7, nullptr), 0);
  // The map's own symbol line stands in for an empty symbol_print.
  EXPECT_TRUE(emul_call_symbol_print(nullptr, nullptr));
  // With symbol_print empty, the call goes on to this hook if one is installed. It returns true,
  // the same as with no hook at all, so only the logged line shows that it ran.
  front_hooks.map_symbol_line = [](kam_link_hash_entry*, asection*) {
    note("map symbol");
    return true;
  };
  EXPECT_TRUE(emul_call_symbol_print(nullptr, nullptr));
  // front_hooks is shared by the whole process, so the hook is taken out again before other tests
  // run.
  front_hooks.map_symbol_line = nullptr;
  EXPECT_EQ(calls, (std::vector<std::string>{"map symbol"}));
}

TEST_F(Emulation, OptionListing) {
  emul_use_list_for_tests(test_list);
  // test_empty is also in the list but has no describe_options, so not even its name is printed.
  EXPECT_EQ(capture([](FILE* f) { emul_print_all_options(f); }), "testemul: \n  --test-option\n");
  emul_use_list_for_tests(empty_only_list);
  EXPECT_EQ(capture([](FILE* f) { emul_print_all_options(f); }),
            "  no emulation specific options.\n");
}

TEST_F(Emulation, VersionText) {
  // The child helper used here delivers standard output and standard error together in err, which
  // is why text printed to either stream is compared there.
  auto plain = run_in_child_both([] { version_text_print(0); });
  EXPECT_EQ(plain.err, "ZUNT vk (ZUNT Pelmix) 1.00\n");
  auto listed = run_in_child_both([] { version_text_print(1); });
  EXPECT_EQ(listed.err,
            "ZUNT vk (ZUNT Pelmix) 1.00\n  Supported emulations:\n   elf64ppc_fbsd\n"
            "   elf64ppc\n   elf32ppc_fbsd\n   elf32ppc\n");
  // Of the three arguments tried, only 1 adds the list of emulations; 2 prints the same single
  // line as 0.
  auto version = run_in_child_both([] { version_text_print(2); });
  EXPECT_EQ(version.err, "ZUNT vk (ZUNT Pelmix) 1.00\n");
}

TEST_F(Emulation, DirectivesOfScriptsAreIgnoredWithAPosition) {
  msg_set_script_position_source([](const char** file, unsigned* line) {
    *file = "link.t";
    *line = 3;
  });
  auto r = run_in_child_both([] {
    emul_default_syslib_directive("libc");
    emul_default_hll_directive(nullptr);
  });
  EXPECT_EQ(r.err, "link.t:3 SYSLIB ignored\nlink.t:3 HLL ignored\n");
}

TEST_F(Emulation, DefaultParseEndEntersTheEntryAndPageSizes) {
  // The page sizes checked after the loop come from the default target of the selected emulation,
  // so the selection has to precede emul_default_parse_end.
  emul_select_by_name("elf64ppc_fbsd");
  lang_engine_setup(false);
  // The entry becomes an undefined symbol for an executable or PIE, and for a shared object only
  // if it was given on the command line. A command-line entry that is entirely a number, such as
  // "0x10000" or "4096", is an address and enters nothing. "0x1000z" has a character left over
  // after the number and counts as a symbol, and so does "0x10000" when it does not come from the
  // command line.
  const struct {
    const char* entry;
    bool from_cmdline;
    unsigned kind;
    bool entered;
  } cases[] = {
      {"_start", false, kam_output_exec, true},
      {"_start", false, kam_output_pie, true},
      {"_start", false, kam_output_shared, false},
      {"_start", true, kam_output_shared, true},
      {"0x10000", true, kam_output_exec, false},
      {"4096", true, kam_output_exec, false},
      {"0x10000", false, kam_output_exec, true},
      {"0x1000z", true, kam_output_exec, true},
  };
  for (const auto& c : cases) {
    // Emptied in each round, since an entry left from the previous row would make the check for a
    // null list fail.
    lang_undef_list = nullptr;
    entry_symbol_name = c.entry;
    entry_from_cmdline = c.from_cmdline;
    link_info.output_kind = c.kind;
    emul_default_parse_end();
    if (c.entered) {
      // Stops the test here on failure, because the next line dereferences the list.
      ASSERT_NE(lang_undef_list, nullptr) << c.entry;
      EXPECT_STREQ(lang_undef_list->name, c.entry);
    } else {
      EXPECT_EQ(lang_undef_list, nullptr) << c.entry << c.kind;
    }
  }
  EXPECT_EQ(link_info.max_page_size, kam_target_max_page_size("elf64-powerpc-freebsd"));
  EXPECT_EQ(link_info.common_page_size, kam_target_common_page_size("elf64-powerpc-freebsd"));
  // Without this the two comparisons above could pass with zero on both sides.
  EXPECT_NE(link_info.max_page_size, 0u);

  // Page sizes already chosen stay.
  link_info.max_page_size = 0x1000;
  link_info.common_page_size = 0x800;
  emul_default_parse_end();
  EXPECT_EQ(link_info.max_page_size, 0x1000u);
  EXPECT_EQ(link_info.common_page_size, 0x800u);
}

TEST_F(Emulation, DefaultInputsOpenedChoosesTheByteOrder) {
  lang_engine_setup(false);
  // Static objects start zeroed, so only the byte order needs setting. They also stay valid after
  // the test returns, while the input statement still points at the format object used here.
  static kam_format_vector little{};
  little.data_endian = KAM_ENDIAN_LITTLE;
  static kam_format_vector big{};
  big.data_endian = KAM_ENDIAN_BIG;
  static kam_format_vector unknown{};
  unknown.data_endian = KAM_ENDIAN_UNKNOWN;
  static kam out{};
  static kam in{};

  // The rows give the order of decision: the byte order of the output's format if it is known,
  // then the endian option, then the first open input, and big-endian if nothing decides. In row
  // three the output is unknown and the option says little, so the big-endian input is not
  // consulted and the result is 0.
  const struct {
    const kam_format_vector* output;  // NULL: no output yet
    int endian_option;
    const kam_format_vector* first_input;  // NULL: no open input
    unsigned want_big;
  } cases[] = {
      {&little, endian_big, nullptr, 0},
      {&big, endian_little, &little, 1},
      {&unknown, endian_little, &big, 0},
      {&unknown, endian_big, &little, 1},
      {&unknown, endian_unset, &little, 0},
      {&unknown, endian_unset, &big, 1},
      {&unknown, endian_unset, nullptr, 1},
      {nullptr, endian_unset, &little, 0},
  };
  // Comes before the opened statement and has no open file behind it, so the search for the first
  // input must pass over it to reach b.o.
  lang_input_statement_type* unopened = lang_input_stmt_add("a.o", INPUT_KIND_FILE, nullptr);
  lang_input_statement_type* opened = lang_input_stmt_add("b.o", INPUT_KIND_FILE, nullptr);
  (void)unopened;
  for (const auto& c : cases) {
    out.target = c.output;
    link_info.output = c.output != nullptr ? &out : nullptr;
    link_args.endian = c.endian_option;
    in.target = c.first_input;
    opened->the_kam = c.first_input != nullptr ? &in : nullptr;
    // Starts from the opposite of the expected value: where 0 is wanted the field holds 1. A
    // routine that leaves the field untouched therefore fails each row.
    link_info.big_endian = !c.want_big;
    emul_default_inputs_opened();
    EXPECT_EQ(link_info.big_endian, c.want_big);
  }
  // link_info is global, so the pointer to this test's output object is withdrawn.
  link_info.output = nullptr;
}

TEST_F(Emulation, DefaultLinkFinishFreesPrivateBuffers) {
  lang_engine_setup(false);
  link_info.output_kind = kam_output_relocatable;  // nothing to move
  lang_output_section_statement_type* os = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  // emul_default_link_finish releases this buffer with the statement's other private data and sets
  // the pointer to null. It therefore has to come from malloc and must not be freed here.
  os->data = malloc(32);
  emul_default_link_finish();
  EXPECT_EQ(os->data, nullptr);
}

}  // namespace
