// The link callbacks: undefined references with their cap and the user's
// error-handling program, multiple definitions, relocation overflows,
// --warn-common, --trace-symbol, --warn-once, warnings and the archive-member
// lines of the map.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "input_test_util.h"
#include "objfile/archive.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

using inputtest::replace_all;

// Fixture for the tests that call the link callbacks directly. A test opens one or two compiled
// objects through object(), calls the callbacks inside a child process, and compares the child's
// standard error with the full expected text, the scratch directory replaced by $D. What the
// callbacks change in link_info, link_config and their report counters stays in the child, so a
// lambda that wants to show such a change prints it itself, as with output_ok. Settings made
// before the child starts are seen by it.
class Callbacks : public inputtest::InputFixture {
 protected:
  // The opened files are closed before the base fixture tears down, so that its state still stands
  // while they close. Clearing the list leaves no pointer to a closed file behind.
  void TearDown() override {
    for (kam* k : opened_) kam_close_after_done(k);
    opened_.clear();
    InputFixture::TearDown();
  }

  // Compiles fixture SOURCE for 64-bit big-endian PowerPC into DIR/NAME and
  // opens it as an object.
  kam* object(const vktest::scratch_dir& dir, const char* source, const char* name) {
    const std::string out = dir.file(name);
    auto r = vktest::compile_c("powerpc64-unknown-freebsd15.1",
                               vktest::read_file(vktest::fixture(source)), out);
    // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void. A failed compile is therefore recorded with its messages, and the function
    // goes on to the open.
    EXPECT_EQ(r.status, 0) << r.err;
    // The path is copied to the pool because `out` ends with this call, while the opened file
    // lives on until TearDown.
    kam* k = kam_open_for_reading(lang_pool_strdup(out.c_str()), nullptr);
    EXPECT_NE(k, nullptr);
    EXPECT_TRUE(kam_recognize_format(k, kam_kind_object));
    opened_.push_back(k);
    return k;
  }

  // Files opened by object(), in order; TearDown closes them, so a test must not close one itself.
  std::vector<kam*> opened_;
};

// One relocation as the tests need it: the name of its symbol and its offset in the section, from
// which the expected "(.text+0x...)" texts are built.
struct reference {
  std::string name;
  kam_vma address;
};

// The relocations of FILE's .text against undefined symbols, in order.
std::vector<reference> undefined_references(kam* file, asection* text) {
  // The symbols have to be fetched first: the relocation reader below is handed file->out_symbols,
  // and each relocation reaches its name through a slot holding a symbol.
  EXPECT_TRUE(kam_link_fetch_symbol_table(file));
  long size = kam_reloc_vector_size(file, text);
  EXPECT_GT(size, 0);
  // The size is in bytes of a pointer vector, so dividing gives the slots, and one more is kept
  // spare: 80 bytes with 8-byte pointers make 11 slots.
  std::vector<arelent*> relocs(static_cast<size_t>(size) / sizeof(arelent*) + 1);
  long n = kam_read_section_relocs(file, text, relocs.data(), file->out_symbols);
  std::vector<reference> refs;
  for (long i = 0; i < n; ++i) {
    // The choice goes by the name's first eight characters, "missing_", not by the symbol's
    // section, so a fixture has to name its undefined symbols that way to have them listed. If the
    // read gives a count of zero or less, the loop does not run and the list stays empty.
    const asymbol* sym = *relocs[i]->symbol_slot;
    if (strncmp(sym->name, "missing_", 8) == 0) refs.push_back({sym->name, relocs[i]->address});
  }
  return refs;
}

std::string hex(kam_vma v) {
  // The longest result is "0x", 16 digits and the terminating zero, 19 bytes in all. There is no
  // padding, so offset 0 gives "0x0", as the messages print it.
  char buf[32];
  snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// --- Undefined references ---------------------------------------------------------------------

TEST_F(Callbacks, UndefinedReferencesAreCappedPerSymbol) {
  vktest::scratch_dir dir;
  kam* file = object(dir, "linker/undef_calls.c", "undef.o");
  asection* text = kam_find_section(file, ".text");
  ASSERT_NE(text, nullptr);
  // The expected offsets are read from the object itself and not written as constants, so they
  // follow whatever code the compiler lays out.
  std::vector<reference> refs = undefined_references(file, text);
  // Seven references to missing_one in first_caller, then missing_two and
  // missing_one again in second_caller.
  ASSERT_EQ(refs.size(), 9u);
  for (size_t i = 0; i < 7; ++i) ASSERT_EQ(refs[i].name, "missing_one");
  ASSERT_EQ(refs[7].name, "missing_two");
  ASSERT_EQ(refs[8].name, "missing_one");

  // All nine reports are made in one child, because the cap depends on the reports that came
  // before.
  auto r = vktest::run_in_child([&] {
    for (const reference& ref : refs)
      undefined_reference_report(&link_info, ref.name.c_str(), file, text, ref.address, true);
    fprintf(stderr, "output_ok=%d\n", link_config.output_ok);
  });
  std::string want = "vk: $D/undef.o: in function `first_caller':\n";
  // The line straight after an "in function" line carries no "vk: " prefix; the others do. Reports
  // 0 to 4 are printed in full, report 5 becomes the "more undefined references" line, and report
  // 6 prints nothing.
  for (size_t i = 0; i < 5; ++i)
    want += std::string(i == 0 ? "" : "vk: ") + "undef.o.c:(.text+" + hex(refs[i].address) +
            "): undefined reference to `missing_one'\n";
  want += "vk: $D/undef.o:undef.o.c:(.text+" + hex(refs[5].address) +
          "): more undefined references to `missing_one' follow\n";
  want += "vk: $D/undef.o: in function `second_caller':\n";
  want += "undef.o.c:(.text+" + hex(refs[7].address) + "): undefined reference to `missing_two'\n";
  // The cap counts reports of one name in a row: missing_two came between, so missing_one is
  // reported in full again though it had reached its limit. The function is still second_caller,
  // so its heading is not repeated and the line has the prefix.
  want += "vk: undef.o.c:(.text+" + hex(refs[8].address) + "): undefined reference to `missing_one'\n";
  want += "output_ok=0\n";
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), want);
}

// With a null section the message names the file alone. Seven warnings give five full lines and
// one "more" line and leave output_ok at 1, since the last argument says they are no errors. Under
// warn_once three reports of a name give a single line, without a "more" line after it.
TEST_F(Callbacks, UndefinedWarningsWithoutSectionAndWarnOnce) {
  vktest::scratch_dir dir;
  kam* file = object(dir, "linker/dup_def.c", "a.o");
  auto r = vktest::run_in_child([&] {
    for (int i = 0; i < 7; ++i) undefined_reference_report(&link_info, "w", file, nullptr, 0, false);
    fprintf(stderr, "output_ok=%d\n", link_config.output_ok);
    link_config.warn_once = true;
    for (int i = 0; i < 3; ++i) undefined_reference_report(&link_info, "once", file, nullptr, 0, true);
  });
  std::string want;
  for (int i = 0; i < 5; ++i) want += "vk: $D/a.o: warning: undefined reference to `w'\n";
  want += "vk: $D/a.o: warning: more undefined references to `w' follow\n";
  want += "output_ok=1\n";
  want += "vk: $D/a.o: undefined reference to `once'\n";
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), want);
}

TEST_F(Callbacks, ErrorHandlingProgramGetsTheSymbolName) {
  vktest::scratch_dir dir;
  vktest::scratch_dir tmp;
  kam* file = object(dir, "linker/dup_def.c", "a.o");
  const std::string log = dir.file("args");
  const std::string stub = dir.file("handler");
  // The handler appends its arguments to the log one per line, so the log shows both how often it
  // ran and how the arguments were split. It also prints a line of its own, to check that this
  // does not reach the linker's standard error.
  vktest::write_file(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                               "'; done\necho stub-output\n");
  chmod(stub.c_str(), 0755);
  link_args.error_handling_script = stub.c_str();
  auto r = linkertest::run_in_child_both([&] {
    // TMPDIR is pointed at an empty directory of the test's own, and the path state is reset after
    // that, so that the check at the end can see any temporary file left behind.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    paths_reset_for_tests();
    // The name holds a backquote, a quote, a space and $(x), which a shell would interpret. The
    // log must show it unchanged and as one argument.
    for (int i = 0; i < 7; ++i)
      undefined_reference_report(&link_info, "`sym' $(x)", file, nullptr, 0, true);
    // Verbose is turned on only for the last report. That one has a new name, so the count starts
    // again and the handler runs, this time announced.
    link_args.verbose = true;
    undefined_reference_report(&link_info, "other", file, nullptr, 0, true);
  });
  // Called for the first five reports of a name only; its output is not ours.
  std::string args;
  // Seven reports lead to five calls, the same limit as for the full messages.
  for (int i = 0; i < 5; ++i) args += "undefined-symbol\n`sym' $(x)\n";
  args += "undefined-symbol\nother\n";
  EXPECT_EQ(vktest::read_file(log), args);
  EXPECT_EQ(r.err.find("stub-output"), std::string::npos);
  EXPECT_NE(r.err.find("vk: About to run error handling script '" + stub +
                       "' with arguments: 'undefined-symbol' 'other'\n"),
            std::string::npos);
  EXPECT_EQ(vktest::run({"ls", "-A", tmp.path()}).out, "");
}

// --- Multiple definitions -------------------------------------------------------------------------

TEST_F(Callbacks, MultipleDefinitionNamesTheFirst) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/dup_def.c", "a.o");
  kam* b = object(dir, "linker/dup_def.c", "b.o");
  asection* da = kam_find_section(a, ".data");
  asection* db = kam_find_section(b, ".data");
  ASSERT_TRUE(da != nullptr && db != nullptr);
  // A hand-made hash entry that says shared_counter is already defined at the start of a.o's
  // .data; b.o then brings the second definition.
  kam_link_hash_entry h{};
  h.root.string = "shared_counter";
  h.type = link_sym_defined;
  h.def_section = da;
  h.def_value = 0;
  // The first conflict changes this from 0 to 2 and says so. The second finds it at 2 and prints
  // only the definition message, so the notice appears once.
  link_info.relax_setting = 0;  // --relax
  auto r = vktest::run_in_child([&] {
    multiple_definition(&link_info, &h, b, db, 0);
    multiple_definition(&link_info, &h, b, db, 0);
    fprintf(stderr, "relax=%d output_ok=%d\n", link_info.relax_setting, link_config.output_ok);
    // An absolute symbol defined twice to the same value is no conflict.
    kam_link_hash_entry abs{};
    abs.root.string = "abs_sym";
    abs.type = link_sym_defined;
    abs.def_section = kam_abs_section();
    abs.def_value = 5;
    multiple_definition(&link_info, &abs, b, kam_abs_section(), 5);
    // Value 6 against the recorded 5 is a real conflict, reported as a warning here. After that
    // allow_multiple_definition silences even the shared_counter clash that was an error above.
    // Both come after the printed output_ok, which therefore reflects the errors alone.
    link_info.multiple_definition_is_warning = 1;
    multiple_definition(&link_info, &abs, b, kam_abs_section(), 6);
    link_info.allow_multiple_definition = 1;
    multiple_definition(&link_info, &h, b, db, 0);
  });
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: $D/b.o:(.data+0x0): multiple definition of `shared_counter'; "
            "$D/a.o:(.data+0x0): first defined here\n"
            "vk: disabling relaxation; it will not work with multiple definitions\n"
            "vk: $D/b.o:(.data+0x0): multiple definition of `shared_counter'; "
            "$D/a.o:(.data+0x0): first defined here\n"
            "relax=2 output_ok=0\n"
            "vk: $D/b.o:(*ABS*+0x6): warning: multiple definition of `abs_sym'\n");
}

// --- Relocation overflows ------------------------------------------------------------------------------

TEST_F(Callbacks, RelocationOverflowsAreCapped) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/dup_def.c", "a.o");
  asection* data = kam_find_section(a, ".data");
  // Three kinds of target: a defined symbol, whose message also names its section and file; an
  // undefined one; and an alias, which is followed through its link, so that the message says
  // `nowhere' and not `alias'. A nonzero addend follows in hex without "0x": 0x10 appears as
  // "+10".
  kam_link_hash_entry def{};
  def.root.string = "target";
  def.type = link_sym_defined;
  def.def_section = data;
  kam_link_hash_entry undef{};
  undef.root.string = "nowhere";
  undef.type = link_sym_undefined;
  kam_link_hash_entry alias{};
  alias.root.string = "alias";
  alias.type = link_sym_alias;
  alias.link = &undef;
  auto r = vktest::run_in_child([&] {
    reloc_overflow(&link_info, &def, nullptr, "R_PPC64_ADDR16", 0x10, a, data, 4);
    reloc_overflow(&link_info, &alias, nullptr, "R_PPC64_REL24", 0, a, data, 8);
    for (int i = 0; i < 10; ++i)
      reloc_overflow(&link_info, nullptr, "local", "R_PPC64_ADDR32", 0, a, data, 0);
  });
  std::string want =
      "$D/a.o:(.data+0x4): relocation truncated to fit: R_PPC64_ADDR16 against symbol `target' "
      "defined in .data section in $D/a.o+10\n"
      "$D/a.o:(.data+0x8): relocation truncated to fit: R_PPC64_REL24 against undefined symbol "
      "`nowhere'\n";
  // Ten overflows are printed in full. The two above use up two of them, so eight of the ten
  // `local' reports appear, the ninth gives the "omitted" line and the tenth prints nothing.
  for (int i = 0; i < 8; ++i)
    want += "$D/a.o:(.data+0x0): relocation truncated to fit: R_PPC64_ADDR32 against `local'\n";
  want += "$D/a.o:(.data+0x0): additional relocation overflows omitted from the output\n";
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), want);

  // Unlimited under --verbose; none at -1.
  link_overflow_budget = -2;
  r = vktest::run_in_child([&] {
    for (int i = 0; i < 12; ++i)
      reloc_overflow(&link_info, nullptr, "x", "R_PPC64_ADDR32", 0, a, data, 0);
  });
  size_t lines = 0;
  // Each full report holds the word "truncated" once, so counting it counts the reports: 12 calls
  // must give 12, beyond the limit of ten seen above.
  for (size_t at = r.err.find("truncated"); at != std::string::npos; at = r.err.find("truncated", at + 1))
    ++lines;
  EXPECT_EQ(lines, 12u);
  link_overflow_budget = -1;
  r = vktest::run_in_child([&] { reloc_overflow(&link_info, nullptr, "x", "R", 0, a, data, 0); });
  EXPECT_EQ(r.err, "");
}

// --- --warn-common -------------------------------------------------------------------------------------

struct common_case {
  // The old type and size describe the entry already in the hash table, and the new ones what b.o
  // brings. A size matters only where its type is common, and is 0 otherwise.
  int old_type;
  kam_vma old_size;
  bool old_file;
  int new_type;
  kam_vma new_size;
  const char* expected;
};

TEST_F(Callbacks, WarnCommonTexts) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/dup_def.c", "a.o");
  kam* b = object(dir, "linker/dup_def.c", "b.o");
  asection* data = kam_find_section(a, ".data");
  // a.o's .data serves as the section of the old common too; that is how the messages can name a.o
  // as the common's file.
  asection* common = data;
  const common_case cases[] = {
      {link_sym_common, 8, true, link_sym_defined, 0,
       "vk: $D/b.o: warning: definition of `c' overriding common from $D/a.o\n"},
      {link_sym_defined, 0, true, link_sym_common, 8,
       "vk: $D/b.o: warning: common of `c' overridden by definition from $D/a.o\n"},
      {link_sym_alias, 0, false, link_sym_common, 8,
       "vk: $D/b.o: warning: common of `c' overridden by definition\n"},
      {link_sym_common, 8, true, link_sym_common, 4,
       "vk: $D/b.o: warning: common of `c' overridden by larger common from $D/a.o\n"},
      {link_sym_common, 4, true, link_sym_common, 8,
       "vk: $D/b.o: warning: common of `c' overriding smaller common from $D/a.o\n"},
      {link_sym_common, 8, true, link_sym_common, 8,
       "vk: $D/b.o and $D/a.o: warning: multiple common of `c'\n"},
  };
  link_config.warn_common = true;
  for (const common_case& c : cases) {
    kam_link_common_info info{3, common};
    kam_link_hash_entry h{};
    h.root.string = "c";
    h.type = static_cast<uint8_t>(c.old_type);
    // Only the fields that belong to the old type are filled. An alias gets neither a common
    // record nor a section, so no file can be named and its message ends without "from".
    if (c.old_type == link_sym_common) {
      h.common = &info;
      h.common_size = c.old_size;
    } else if (c.old_type == link_sym_defined) {
      h.def_section = data;
    }
    // Each case gets a child of its own and must print exactly one line. For two commons the sizes
    // choose the text: old 8 and new 4 is "overridden by larger", old 4 and new 8 is "overriding
    // smaller", and 8 with 8 names both files.
    auto r = vktest::run_in_child(
        [&] { common_symbol_clash(&link_info, &h, b, c.new_type, c.new_size); });
    EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), c.expected);
  }
  // With the option off, a clash of a definition and a common prints nothing.
  link_config.warn_common = false;
  kam_link_hash_entry h{};
  h.root.string = "c";
  h.type = link_sym_defined;
  h.def_section = data;
  auto r = vktest::run_in_child([&] { common_symbol_clash(&link_info, &h, b, link_sym_common, 8); });
  EXPECT_EQ(r.err, "");
}

// --- --trace-symbol and warnings ---------------------------------------------------------------------

TEST_F(Callbacks, TraceSymbolLines) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/dup_def.c", "a.o");
  kam_hash_table notice{};
  ASSERT_TRUE(kam_hash_table_setup_sized(&notice, kam_hash_entry_construct, sizeof(kam_hash_entry), 61));
  // Only names entered in this table are traced: "traced" is in it, "quiet" is not and must print
  // nothing.
  kam_hash_find(&notice, "traced", true, true);
  link_info.notice_hash = &notice;
  kam_link_hash_entry h{};
  h.root.string = "traced";
  kam_link_hash_entry other{};
  other.root.string = "quiet";
  link_config.fatal_warnings = true;
  auto r = vktest::run_in_child([&] {
    // The section passed decides the wording: the undefined section gives "reference to", a real
    // one such as .data gives "definition of".
    symbol_notice_hook(&link_info, &h, nullptr, a, kam_und_section(), 0, 0);
    symbol_notice_hook(&link_info, &h, nullptr, a, kam_find_section(a, ".data"), 0, 0);
    symbol_notice_hook(&link_info, &other, nullptr, a, kam_und_section(), 0, 0);
    // The trace is information: it does not fail a link under --fatal-warnings.
    fprintf(stderr, "output_ok=%d\n", link_config.output_ok);
  });
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: $D/a.o: reference to traced\nvk: $D/a.o: definition of traced\noutput_ok=1\n");
  // link_info outlives this test's local table, so the pointer is dropped before the table is
  // disposed of.
  link_info.notice_hash = nullptr;
  kam_hash_table_dispose(&notice);
}

TEST_F(Callbacks, WarningForms) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/undef_calls.c", "undef.o");
  asection* text = kam_find_section(a, ".text");
  link_info.inputs = nullptr;
  auto r = vktest::run_in_child([&] {
    // This text is expected to print nothing, although a file is given; the output begins with
    // "plain", which has no file and so shows only "vk: warning:".
    link_warning_report(&link_info, "using multiple gp values", nullptr, a, nullptr, 0);
    link_warning_report(&link_info, "plain", nullptr, nullptr, nullptr, 0);
    link_warning_report(&link_info, "of a file", nullptr, a, nullptr, 0);
    // A warning symbol: the reference to it is looked up in the relocations.
    link_warning_report(&link_info, "missing_two is deprecated", "missing_two", a, nullptr, 0);
    // No relocation refers to this symbol, so the search finds no place to name and the message
    // falls back to the file alone.
    link_warning_report(&link_info, "nobody uses it", "unreferenced", a, nullptr, 0);
  });
  // The references are read only after the child has run, so the lookup above works on a file
  // whose symbols this test has not fetched. Index 7 is the fixture's one reference to
  // missing_two.
  std::vector<reference> refs = undefined_references(a, text);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: warning: plain\n"
            "vk: $D/undef.o: warning: of a file\n"
            "vk: $D/undef.o: in function `second_caller':\n"
            "undef.o.c:(.text+" + hex(refs[7].address) + "): warning: missing_two is deprecated\n"
            "vk: $D/undef.o: warning: nobody uses it\n");
}

// Both reports name their place without the "vk: " prefix. output_ok is printed after the two
// together, so the test shows that the pair fails the link, not which of them does.
TEST_F(Callbacks, SimpleRelocationReports) {
  vktest::scratch_dir dir;
  kam* a = object(dir, "linker/dup_def.c", "a.o");
  asection* data = kam_find_section(a, ".data");
  auto r = vktest::run_in_child([&] {
    dangerous_reloc_report(&link_info, "unaligned", a, data, 2);
    orphan_reloc_report(&link_info, "gone", a, data, 4);
    fprintf(stderr, "output_ok=%d\n", link_config.output_ok);
  });
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "$D/a.o:(.data+0x2): dangerous relocation: unaligned\n"
            "$D/a.o:(.data+0x4): reloc refers to symbol `gone' which is not being output\n"
            "output_ok=0\n");
}

// --- Archive members ---------------------------------------------------------------------------------

TEST_F(Callbacks, ArchiveMemberMapLines) {
  vktest::scratch_dir dir;
  // One object is stored under a short and a long member name, to reach both layouts of the map
  // line. The S in "rcS" leaves out the archive's symbol index; the test walks the members in
  // order and passes the symbol names by hand.
  const std::string obj = inputtest::objects().at("be64");
  inputtest::copy_file(obj, dir.file("s.o"));
  inputtest::copy_file(obj, dir.file("member_name_is_twenty4.o"));
  auto made = vktest::run({"llvm-ar", "rcS", dir.file("l.a"), dir.file("s.o"),
                           dir.file("member_name_is_twenty4.o")});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = linkertest::run_in_child_both([&] {
    // Working inside the directory lets the archive be opened as plain "l.a", so the map lines,
    // whose columns are checked, do not depend on the scratch path. An early _exit prints no
    // result line, and the comparison below then fails.
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    kam* archive = kam_open_for_reading("l.a", nullptr);
    if (archive == nullptr || !kam_recognize_format(archive, kam_kind_archive)) _exit(3);
    char* buf = nullptr;
    size_t len = 0;
    link_config.map_file = open_memstream(&buf, &len);
    kam* first = kam_open_next_member(archive, nullptr);
    kam* second = kam_open_next_member(archive, first);
    kam* replacement = nullptr;
    const bool took_first = archive_member_wanted(&link_info, first, "sym_a", &replacement);
    const bool took_second = archive_member_wanted(&link_info, second, "sym_b", &replacement);
    // A member already in the link is a malformed archive.
    const bool again = archive_member_wanted(&link_info, first, "sym_a", &replacement);
    // The error is read right after the refused call, before another call can change it.
    const bool bad = kam_current_error() == KAM_E_BAD_ARCHIVE;
    // The stream has to be closed before buf is printed: open_memstream makes the buffer and its
    // length current only on a flush or close.
    fclose(link_config.map_file);
    link_config.map_file = nullptr;
    // The digits "1101" say: first taken, second taken, the repeat refused, and refused as a bad
    // archive. The final 1 says that the inputs are chained in the order they were taken, the
    // first leading to the second.
    fprintf(stderr, "%s%d%d%d%d %d\n", buf, took_first, took_second, again, bad,
            link_info.inputs == first && first->link_data == second);
    free(buf);
  });
  // The symbol starts at column 30. "l.a(s.o)" has 8 characters and gets 22 spaces; the longer
  // name has 29, which already puts the symbol on a line of its own after 30 spaces. The heading
  // is written once, before the first member.
  EXPECT_EQ(r.err,
            "Archive member included to satisfy reference by file (symbol)\n\n"
            "l.a(s.o)" + std::string(22, ' ') + "(sym_a)\n"
            "l.a(member_name_is_twenty4.o)\n" + std::string(30, ' ') + "(sym_b)\n"
            "1101 1\n");
}

// --- Segments and CTF ------------------------------------------------------------------------------------

// A code section and a data section, neighbours in a segment map; SPLIT
// asks whether a segment ends between them.
struct segment_neighbours {
  // The sections are zeroed and belong to no file; only the names, used to look up statements, and
  // the code flag of the first are set.
  asection code{};
  asection data{};
  segment_neighbours() {
    code.name = ".text";
    code.flags = KAM_SEC_CODE;
    data.name = ".data";
  }
  // Asks with the last argument false, so that the answer comes from the settings and statements
  // and is not forced.
  bool split() { return lang_segment_split_needed(&link_info, nullptr, &code, &data, false); }
};

TEST_F(Callbacks, SegmentSplitFollowsRegions) {
  segment_neighbours n;
  asection& code = n.code;
  asection& data = n.data;
  // With the last argument true the answer is yes before anything is set up; with no following
  // section it is no.
  EXPECT_TRUE(lang_segment_split_needed(&link_info, nullptr, &code, &data, true));
  EXPECT_FALSE(lang_segment_split_needed(&link_info, nullptr, &code, nullptr, false));
  // No statements for the names: no split.
  EXPECT_FALSE(lang_segment_split_needed(&link_info, nullptr, &code, &data, false));
  // Separating code asks for a split because just one of the neighbours has the code flag. It is
  // turned off again so that the later answers rest on regions alone.
  link_info.separate_code = 1;
  EXPECT_TRUE(lang_segment_split_needed(&link_info, nullptr, &code, &data, false));
  link_info.separate_code = 0;
  lang_output_section_statement_type* t = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  lang_output_section_statement_type* d = lang_out_stmt_find(".data", 0, LANG_OS_CREATE);
  // Both statements exist but neither has a region, so they agree and no split is needed. Giving
  // one to .data alone makes them differ.
  EXPECT_FALSE(lang_segment_split_needed(&link_info, nullptr, &code, &data, false));
  lang_region_record region{};
  d->region = &region;
  EXPECT_TRUE(lang_segment_split_needed(&link_info, nullptr, &code, &data, false));
  (void)t;
}

// An output section's own statement answers for its name only while it is
// the one statement of that name; otherwise the first one of the name does.
TEST_F(Callbacks, SegmentSplitAsksTheFirstStatementOfTheName) {
  segment_neighbours n;
  lang_output_section_statement_type* t = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  lang_output_section_statement_type* d = lang_out_stmt_find(".data", 0, LANG_OS_CREATE);
  // Ties each section to its statement directly, so that the lookup has an own statement to prefer
  // over one found by name.
  kam_section_rare_for(&n.code)->user_data = t;
  kam_section_rare_for(&n.data)->user_data = d;
  lang_region_record region{};
  EXPECT_FALSE(n.split());
  d->region = &region;
  EXPECT_TRUE(n.split());
  // A later ".data" outside the region, the section's own: the first one
  // of the name still decides.
  lang_output_section_statement_type* later = lang_out_stmt_find(".data", 0, LANG_OS_CREATE_NEW);
  // LANG_OS_CREATE_NEW has to add a second statement and not return the first, or the next check
  // would prove nothing. The new one has no region: if it answered for .data, the regions would
  // agree and the result would be false.
  ASSERT_NE(later, d);
  kam_section_rare_for(&n.data)->user_data = later;
  EXPECT_TRUE(n.split());
  // A statement that lookups pass over (an ONLY_IF_RO one given up) is no
  // answer, even for its own section.
  t->constraint = -1;
  // With .text's only statement passed over, there is no region to compare, so no split is asked
  // for even though .data's is still set.
  EXPECT_FALSE(n.split());
  // The records attached above belong to sections that no file owns, so closing files would not
  // release them.
  _kam_release_loose_section_records();
}

// With no CTF dictionary, the hooks that are set must accept null arguments, and the emit step
// must leave lang_ctf_output null. on_symtab_symbol is itself null, so it cannot be called without
// a test first.
TEST_F(Callbacks, CtfHandOverWithoutADictionaryDoesNothing) {
  EXPECT_EQ(main_link_callbacks.on_symtab_symbol, nullptr);
  main_link_callbacks.on_ctf_strtab(nullptr);
  EXPECT_EQ(main_link_callbacks.on_ctf_dynsym(3, nullptr), 0);
  main_link_callbacks.ctf_emit_late();
  lang_ctf_emit(false);
  EXPECT_EQ(lang_ctf_output, nullptr);
}

}  // namespace
