// Mapping input sections to output sections: scripts parsed from strings,
// input files and sections made in memory, every wild-statement feature
// (first match wins, sort orders, file exclusions, archive:member
// patterns, INPUT_SECTION_FLAGS, ONLY_IF_RO/RW, /DISCARD/, KEEP), the
// orphan helpers and memory regions.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "linker/load_inputs.h"
#include "linker/phases.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/archive.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "common/testutil.h"
#include "script_test_util.h"

namespace {

using linkertest::capture;

// Parses small linker scripts, attaches input files made in memory and checks where their sections
// land. A test calls parse() to build the statement tree, input() to append files to file_chain,
// and then map() to match sections and bind them to output sections; orphans are placed after
// that. describe() and the order functions turn the resulting global lists into strings for
// comparison. Since these lists are global, SetUp and TearDown reset them, and tests with table
// rows call both by hand to start each row afresh. Fatal errors are provoked in a child process.
struct sec_spec {
  const char* name;
  flagword flags;
  uint32_t align;
};

// Flag sets shared by the inputs below. TEXT and RODATA differ in CODE against DATA, and DATA is
// writable simply by lacking READONLY.
constexpr flagword TEXT = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE |
                          KAM_SEC_HAS_CONTENTS;
constexpr flagword RODATA = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_DATA |
                            KAM_SEC_HAS_CONTENTS;
constexpr flagword DATA = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS;
// Takes up address space but has nothing to load from the file, so LOAD and HAS_CONTENTS are
// absent.
constexpr flagword BSS = KAM_SEC_ALLOC;
// The same flags as RODATA. What makes a section a note is its ELF type, which the note test sets
// separately.
constexpr flagword NOTE = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_DATA |
                          KAM_SEC_HAS_CONTENTS;

// INPUT_SECTION_FLAGS through the output target: SHF_WRITE is a section
// that is not read-only, SHF_EXECINSTR code.
bool test_flag_match(kam_link_info*, const void* request, asection* sec) {
  // Each entry of the request has to hold, so the first one that fails rejects the section and an
  // empty list accepts it.
  for (auto* f = static_cast<const lang_section_flag_info*>(request)->list; f != nullptr;
       f = f->next) {
    // A flag name other than the two below counts as not set.
    bool has = false;
    if (strcmp(f->name, "SHF_WRITE") == 0) has = (sec->flags & KAM_SEC_READONLY) == 0;
    else if (strcmp(f->name, "SHF_EXECINSTR") == 0) has = (sec->flags & KAM_SEC_CODE) != 0;
    // For !SHF_EXECINSTR must_be_clear is true: a code section has the flag, the two values agree
    // and it is rejected, while read-only data gives false against true and goes on. Without the !
    // the same comparison rejects a section that lacks the flag.
    if (has == f->must_be_clear) return false;
  }
  return true;
}

// Owns the handles of one link. Handles point into the fixture and at each other, so the order of
// the steps in TearDown matters.
class Mapping : public ::testing::Test {
 protected:
  // A private copy of the target description, so that its flag-matching function can be replaced
  // without changing the registered target. Handles reach it through tmpl, so it has to outlive
  // them.
  kam_format_vector vec{};
  kam tmpl{};
  kam archive_tmpl{};
  // Handles that TearDown closes: the output, the inputs and the archives made by input(). A
  // handle opened elsewhere has to be closed by its test.
  std::vector<kam*> handles;

  void SetUp() override {
    // Clears what an earlier test left behind before the engine is set up again.
    scripttest::reset_all();
    lang_engine_setup(false);
    emul_select_by_name("elf64ppc_fbsd");
    vec = *kam_target_by_name("elf64-powerpc");
    // Replaced in the copy before tmpl points at it, so handles made from tmpl see the
    // replacement.
    vec.match_section_flags = test_flag_match;
    tmpl.target = &vec;
    link_info.output = kam_new_named_handle("out", &tmpl);
    ASSERT_NE(link_info.output, nullptr);
    handles.push_back(link_info.output);
    link_info.resolve_section_groups = 1;
  }
  void TearDown() override {
    // The global must not go on naming a handle that is about to be closed.
    link_info.output = nullptr;
    // A separate pass before the first close: with the links to archives cut, the order of handles
    // in the vector does not matter.
    for (kam* h : handles) h->archive = nullptr;
    for (kam* h : handles) kam_close_after_done(h);
    // Tests call TearDown and SetUp themselves between table rows. Without emptying the vector,
    // the next TearDown would close the same handles again.
    handles.clear();
    scripttest::reset_all();
  }

  // Adds the statements of TEXT to the tree, so calling it twice extends the script. A failed
  // ASSERT leaves this function but not the test that called it.
  void parse(const std::string& text) {
    lex_push_string(text.c_str(), "t.ld", 1);
    // Makes the scanner emit the marker for a linker script first, which selects the grammar.
    lex_set_input_kind(script_input_script);
    ASSERT_EQ(script_parse(), 0);
  }

  // An input on the file chain; ARCHIVE names the archive it is a member of.
  lang_input_statement_type* input(const char* name, std::vector<sec_spec> secs,
                                   const char* archive = nullptr) {
    // The statement describes the input to the linker and the handle holds its sections. Below
    // they are made to point at each other, as the matcher needs to get from either one to the
    // other.
    lang_input_statement_type* f = lang_input_stmt_build(name, INPUT_KIND_FILE, nullptr, nullptr);
    kam* abfd = kam_new_named_handle(name, &tmpl);
    handles.push_back(abfd);
    if (archive != nullptr) {
      lang_input_statement_type* a =
          lang_input_stmt_build(archive, INPUT_KIND_FILE, nullptr, nullptr);
      // Each call makes its own archive handle, so two members of "libc.a" have two handles with
      // one name. Patterns compare names, so this is enough for the tests.
      kam* ar = kam_new_named_handle(archive, &tmpl);
      handles.push_back(ar);
      // The archive's statement is linked to its handle but not put on the file chain; the member
      // alone goes there.
      ar->user_data = a;
      a->the_kam = ar;
      abfd->archive = ar;
    }
    f->the_kam = abfd;
    abfd->user_data = f;
    for (const sec_spec& s : secs) {
      // Sections are made in the order given, and that is the order in which an unsorted pattern
      // lists them.
      asection* sec = kam_create_section_with_flags(abfd, s.name, s.flags);
      // The alignment is a power of two: 3 stands for 8 bytes and 5 for 32.
      sec->alignment_power = s.align;
      // A size other than 0 lets the section count as content; the relro tests set it to 0 to take
      // a section out of account.
      sec->size = 8;
    }
    *file_chain.tail = f;
    // The tail points at the last next field, so it has to move to the new statement or the
    // following input would overwrite this one.
    file_chain.tail = &f->next;
    return f;
  }

  // Runs the mapping steps in the order they depend on each other: sort settings, matches, KEEP
  // marks, and finally the binding that gives input sections their output section.
  void map() {
    // Applies a sort order set by link_args to the patterns, so it has to come before sections are
    // matched and ordered.
    lang_sort_section_apply(statement_list.head);
    // Fills each wild statement's list of matches. A section may be in several lists at this
    // stage; which statement gets it is settled by the binding.
    lang_wilds_resolve();
    lang_keep_mark_walk(statement_list.head);
    lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);
  }
};

// Appends " file(section)" for each input section in a statement list, with "archive:" in front
// for members.
void describe_list(std::string& out, lang_statement_union_type* s) {
  for (; s != nullptr; s = s->header.next) {
    // The sections a wild statement took hang below it as children, so they are printed at the
    // place of that statement.
    if (s->header.kind == STMT_WILD) describe_list(out, s->wild_statement.children.head);
    if (s->header.kind != STMT_INPUT_SECTION) continue;
    asection* sec = s->input_section.section;
    kam* owner = sec->owner;
    out += " ";
    if (owner->archive != nullptr) out += std::string(owner->archive->filename) + ":";
    out += std::string(owner->filename) + "(" + sec->name + ")";
  }
}

// "name: file(section) ...;" per output-section statement with contents,
// in statement order; a disabled statement shows as "name(off)".
std::string describe() {
  std::string out;
  // Starts after the absolute section's statement, which heads the list and is of no interest
  // here.
  for (lang_output_section_statement_type* os = abs_output_section->next; os != nullptr;
       os = os->next) {
    // A constraint of -1 marks a statement whose ONLY_IF_RO or ONLY_IF_RW did not hold. It is
    // shown so that a test can tell which of two same-named statements was dropped.
    if (os->constraint == -1) {
      out += std::string(os->name) + "(off);";
      continue;
    }
    std::string items;
    describe_list(items, os->children.head);
    // Statements that received nothing are left out, so a script whose sections are discarded or
    // unmatched gives an empty string.
    if (items.empty()) continue;
    out += std::string(os->name) + ":" + items + ";";
  }
  return out;
}

// A script and the result of describe() for the fixed set of inputs below.
struct map_case {
  const char* what;
  const char* script;
  const char* expected;
  // Stands for the --sort-section option; rows that leave it out run without a default sort order.
  int sort_section = sort_section_none;
};

TEST_F(Mapping, ScriptsMapInputSectionsInOrder) {
  // Results follow from the inputs listed in the loop below. For SORT_BY_INIT_PRIORITY, .ctors
  // numbers count down from 65535: .ctors.65535 ranks 0, .init_array.00100 ranks 100, .ctors.00100
  // ranks 65435 and .init_array.65535 ranks 65535. For .text.a*a the name .text.a is too short, as
  // the prefix takes its seven characters and the suffix needs one more.
  const map_case cases[] = {
      {"first match wins, in script order",
       "SECTIONS { .hot : { *(.text.hot) } .text : { *(.text .text.*) } }",
       ".hot: a.o(.text.hot) b.o(.text.hot);"
       ".text: a.o(.text) a.o(.text.b) a.o(.text.a) b.o(.text) b.o(.text.c) printf.o(.text) "
       "libc.a:printf.o(.text) libc.a:puts.o(.text);"},
      {"a later statement for the same section gets nothing",
       "SECTIONS { .text : { *(.text*) } .again : { a.o(.text) } }",
       ".text: a.o(.text) a.o(.text.hot) a.o(.text.b) a.o(.text.a) b.o(.text) b.o(.text.hot) "
       "b.o(.text.c) printf.o(.text) libc.a:printf.o(.text) libc.a:puts.o(.text);"},
      {"patterns of one statement keep match order",
       "SECTIONS { .t : { *(.text.a .text.b) } }", ".t: a.o(.text.b) a.o(.text.a);"},
      {"SORT_BY_NAME", "SECTIONS { .t : { *(SORT_BY_NAME(.text.?)) } }",
       ".t: a.o(.text.a) a.o(.text.b) b.o(.text.c);"},
      {"REVERSE name sort", "SECTIONS { .t : { *(REVERSE(SORT_BY_NAME(.text.?))) } }",
       ".t: b.o(.text.c) a.o(.text.b) a.o(.text.a);"},
      {"SORT_BY_ALIGNMENT: larger first, ties in match order",
       "SECTIONS { .d : { *(SORT_BY_ALIGNMENT(.data*)) } }",
       ".d: b.o(.data.big) a.o(.data) b.o(.data) a.o(.data.small);"},
      {"SORT_BY_NAME(SORT_BY_ALIGNMENT): names, then alignment",
       "SECTIONS { .d : { *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.data*))) } }",
       ".d: a.o(.data) b.o(.data) b.o(.data.big) a.o(.data.small);"},
      {"SORT_BY_ALIGNMENT(SORT_BY_NAME): alignment, then names",
       "SECTIONS { .d : { *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.data*))) } }",
       ".d: b.o(.data.big) a.o(.data) b.o(.data) a.o(.data.small);"},
      {"SORT_BY_INIT_PRIORITY",
       "SECTIONS { .init_array : { *(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)) } }",
       ".init_array: a.o(.ctors.65535) a.o(.init_array.00100) a.o(.ctors.00100) "
       "a.o(.init_array.65535);"},
      {"SORT_NONE keeps match order", "SECTIONS { .t : { *(SORT_NONE(.text.?)) } }",
       ".t: a.o(.text.b) a.o(.text.a) b.o(.text.c);"},
      {"sorted and unsorted patterns in one statement share the tree",
       "SECTIONS { .t : { *(.text SORT(.text.?)) } }",
       ".t: a.o(.text) a.o(.text.a) a.o(.text.b) b.o(.text) b.o(.text.c) printf.o(.text) "
       "libc.a:printf.o(.text) libc.a:puts.o(.text);"},
      {"file names sorted, sections in match order inside a file",
       "SECTIONS { .t : { SORT(*)(.text .text.hot) } }",
       ".t: a.o(.text) a.o(.text.hot) b.o(.text) b.o(.text.hot) libc.a:printf.o(.text) "
       "libc.a:puts.o(.text) printf.o(.text);"},
      {"file names reversed", "SECTIONS { .t : { REVERSE(*)(.text) } }",
       ".t: printf.o(.text) libc.a:puts.o(.text) libc.a:printf.o(.text) b.o(.text) a.o(.text);"},
      {"nested: sorted files and sorted sections",
       "SECTIONS { .t : { SORT(*)(SORT(.text.?)) } }",
       ".t: a.o(.text.a) a.o(.text.b) b.o(.text.c);"},
      {"EXCLUDE_FILE inside the section list",
       "SECTIONS { .t : { *(EXCLUDE_FILE(b.o *printf.o) .text) } }",
       ".t: a.o(.text) libc.a:puts.o(.text);"},
      {"EXCLUDE_FILE before the file pattern",
       "SECTIONS { .t : { EXCLUDE_FILE(a.o libc.a) *(.text) } }",
       ".t: b.o(.text) printf.o(.text);"},
      {"EXCLUDE_FILE of an archive member",
       "SECTIONS { .t : { *(EXCLUDE_FILE(libc.a:printf.o) .text) } }",
       ".t: a.o(.text) b.o(.text) printf.o(.text) libc.a:puts.o(.text);"},
      {"archive:member names one member", "SECTIONS { .t : { libc.a:printf.o(.text) } }",
       ".t: libc.a:printf.o(.text);"},
      {":member names a file outside archives", "SECTIONS { .t : { :printf.o(.text) } }",
       ".t: printf.o(.text);"},
      {"archive: names every member", "SECTIONS { .t : { libc.a:(.text) } }",
       ".t: libc.a:printf.o(.text) libc.a:puts.o(.text);"},
      {"a plain file pattern names the archive", "SECTIONS { .t : { libc.a(.text) } }",
       ".t: libc.a:printf.o(.text) libc.a:puts.o(.text);"},
      {"wildcard file patterns", "SECTIONS { .t : { *[ab].o(.text) } }",
       ".t: a.o(.text) b.o(.text);"},
      {"INPUT_SECTION_FLAGS", "SECTIONS { .w : { INPUT_SECTION_FLAGS(SHF_WRITE) *(.data*) } }",
       ".w: a.o(.data) a.o(.data.small) b.o(.data) b.o(.data.big);"},
      {"INPUT_SECTION_FLAGS with a cleared flag",
       "SECTIONS { .x : { INPUT_SECTION_FLAGS(!SHF_EXECINSTR) *(.text* .rodata) } }",
       ".x: a.o(.rodata);"},
      {"ONLY_IF_RO off for writable inputs, ONLY_IF_RW takes them",
       "SECTIONS { .d : ONLY_IF_RO { *(.data) } .d : ONLY_IF_RW { *(.data) } }",
       ".d(off);.d: a.o(.data) b.o(.data);"},
      {"ONLY_IF_RO kept for read-only inputs",
       "SECTIONS { .r : ONLY_IF_RO { *(.rodata) } .r : ONLY_IF_RW { *(.rodata) } }",
       ".r: a.o(.rodata);.r(off);"},
      {"/DISCARD/ takes sections away first",
       "SECTIONS { /DISCARD/ : { *(.comment) } .c : { *(.comment) } }", ""},
      {"--sort-section=alignment leaves .init unsorted",
       "SECTIONS { .init : { *(.init) } .d : { *(.data*) } }",
       ".init: a.o(.init) b.o(.init);.d: b.o(.data.big) a.o(.data) b.o(.data) "
       "a.o(.data.small);",
       sort_section_by_alignment},
      {"--sort-section=name turns an alignment sort into alignment then name",
       "SECTIONS { .d : { *(SORT_BY_ALIGNMENT(.data*)) } }",
       ".d: b.o(.data.big) a.o(.data) b.o(.data) a.o(.data.small);", sort_section_by_name},
      {"prefix and suffix may not overlap", "SECTIONS { .t : { *(.text.a*a) } }", ""},
      // A statement is listed at the node of each pattern's literal start
      // with every pattern that agrees there: what the walk has matched
      // is not tried again, the rest is.
      {"a literal start longer than the node's path, and a suffix",
       "SECTIONS { .t : { *(.text.hot .text.*t) } }", ".t: a.o(.text.hot) b.o(.text.hot);"},
      {"a rest with '?' and a suffix after '*'", "SECTIONS { .t : { *(.te?t .d*a) } }",
       ".t: a.o(.text) a.o(.data) b.o(.text) b.o(.data) printf.o(.text) libc.a:printf.o(.text) "
       "libc.a:puts.o(.text);"},
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each row an empty tree and fresh handles. The last row's state is left to the
    // fixture's own TearDown.
    TearDown();
    SetUp();
    // Set after the reset in SetUp and before map(), which applies it to the parsed patterns.
    link_args.sort_section = c.sort_section;
    parse(c.script);
    // .text.b stands before .text.a, and .ctors.65535 after .init_array.00100, so match order
    // differs from the sorted orders and a sort that did nothing would show.
    input("a.o", {{".text", TEXT, 2},
                  {".text.hot", TEXT, 2},
                  {".text.b", TEXT, 2},
                  {".text.a", TEXT, 2},
                  {".data", DATA, 3},
                  {".data.small", DATA, 0},
                  {".rodata", RODATA, 3},
                  {".init", TEXT, 2},
                  {".comment", 0, 0},
                  {".init_array.00100", DATA, 3},
                  {".ctors.00100", DATA, 3},
                  {".init_array.65535", DATA, 3},
                  {".ctors.65535", DATA, 3}});
    // .data.big has the largest alignment (2^5) but comes from the second file, so sorting by
    // alignment has to move it across files.
    input("b.o", {{".text", TEXT, 2},
                  {".text.hot", TEXT, 2},
                  {".text.c", TEXT, 2},
                  {".data", DATA, 3},
                  {".data.big", DATA, 5},
                  {".init", TEXT, 2},
                  {".comment", 0, 0}});
    input("printf.o", {{".text", TEXT, 2}});
    // The same file name as the input before it, now inside an archive. This separates patterns
    // such as :printf.o, libc.a:printf.o and *printf.o.
    input("printf.o", {{".text", TEXT, 2}}, "libc.a");
    input("puts.o", {{".text", TEXT, 2}}, "libc.a");
    map();
    EXPECT_EQ(describe(), c.expected);
  }
}

// A file's names are matched in turn, each reusing the walk of the one
// before while they agree in the bytes that walk looked at.  Each name here
// stops agreeing with the one before only in the last byte looked at (its
// end against the longer name's next byte), at lengths that take each way
// of comparing, so it reaches an exact pattern that the longer one did not.
TEST_F(Mapping, NamesAgreeingUpToTheirEndMatchAfresh) {
  // .x holds the exact names, .a catches the longer names by prefix, and .c collects what neither
  // took.
  parse("SECTIONS { .x : { *(ab abcd .t.abcdefg) } .a : { *(.t.ab* a*) } .c : { *(*) } }");
  // Each longer name comes directly before its shorter partner. abcdX agrees with abcd for four
  // bytes and differs where abcd ends, so a walk reused without looking at that end would miss the
  // exact pattern abcd and the section would land in .a.
  input("a.o", {{".t.abcdefgX", TEXT, 2},
                {".t.abcdefg", TEXT, 2},
                {"abcdX", TEXT, 2},
                {"abcd", TEXT, 2},
                {"abX", TEXT, 2},
                {"ab", TEXT, 2},
                {".t.b", TEXT, 2}});
  map();
  // The exact names are in .x and the ones ending in X in .a; .t.b matches no pattern before the
  // final *.
  EXPECT_EQ(describe(),
            ".x: a.o(.t.abcdefg) a.o(abcd) a.o(ab);"
            ".a: a.o(.t.abcdefgX) a.o(abcdX) a.o(abX);"
            ".c: a.o(.t.b);");
}

// Names that reuse the walk of the one before also reuse what it tried:
// the patterns of the statements that admit the file, each asked only
// when the name has the bytes every match of it has.  Each kind of test
// is met by names of one family that pass and fail it; a statement with
// more patterns than are kept, and a walk past more nodes than are kept,
// take the patterns node by node.
TEST_F(Mapping, NameFamiliesTryWhatTheFirstNameTried) {
  std::string many;  // 33 patterns listed at one node
  // Builds .u.*x0 to .u.*x32. They share the literal start ".u.", so they are all listed at the
  // same node.
  for (int k = 0; k <= 32; ++k) many += " .u.*x" + std::to_string(k);
  std::string deep;  // a statement at each of the first 17 nodes of "nnn..."
  // Builds n*, nn* and so on up to 17 letters, so that a walk along a name of n's meets a pattern
  // at each step.
  for (int k = 1; k <= 17; ++k) deep += " " + std::string(k, 'n') + "*";
  // The statements come from the narrowest tests to the widest: .o at the end takes the names that
  // failed the suffix, exact or bracket tests before it.
  parse("SECTIONS { .s : { *(.t.*_u) } .w : { *(.t.*y .t.abc .t.ab*z) } .r : { *(.t.*[q]x) }"
        " .m : { *(" + many + ") } .d : { *(" + std::string(18, 'n') + "*) }"
        " .n : { *(" + deep + ") } .o : { *(.t.* .u.*) } }");
  // The .t. names share the start .t.ab and differ in what follows: .t.abQqx passes [q]x and
  // .t.abQpx fails it, and .t.abQz needs the suffix z. Of the names made of n's, the first two
  // have at least the 18 that .d asks for, while the last has fewer and falls through to .n.
  input("a.o", {{".t.abQ", TEXT, 2},
                {".t.abQz", TEXT, 2},
                {".t.abQy", TEXT, 2},
                {".t.abQ_u", TEXT, 2},
                {".t.abQqx", TEXT, 2},
                {".t.abQpx", TEXT, 2},
                {".t.abc", TEXT, 2},
                {".t.ab", TEXT, 2},
                {".u.qz", TEXT, 2},
                {".u.qx7", TEXT, 2},
                {".u.qx32", TEXT, 2},
                {"nnnnnnnnnnnnnnnnnnnn", TEXT, 2},
                {"nnnnnnnnnnnnnnnnnnnnX", TEXT, 2},
                {"nnnnnnnnnnnnnnnnnX", TEXT, 2}});
  map();
  EXPECT_EQ(describe(),
            ".s: a.o(.t.abQ_u);"
            ".w: a.o(.t.abQz) a.o(.t.abQy) a.o(.t.abc);"
            ".r: a.o(.t.abQqx);"
            ".m: a.o(.u.qx7) a.o(.u.qx32);"
            ".d: a.o(nnnnnnnnnnnnnnnnnnnn) a.o(nnnnnnnnnnnnnnnnnnnnX);"
            ".n: a.o(nnnnnnnnnnnnnnnnnX);"
            ".o: a.o(.t.abQ) a.o(.t.abQpx) a.o(.t.ab) a.o(.u.qz);");
}

// Two walks are kept, the last two: names of two families in turn (as a
// file's ".group" sections and their members come) each reuse their own
// family's, and a third family's takes the place of the older one.
TEST_F(Mapping, TwoFamiliesInTurnReuseTheirOwnWalks) {
  // .b lists patterns of two families, .t.b* and .d.*, so its matches come from different walks.
  parse("SECTIONS { .a : { *(.t.a*) } .b : { *(.t.b* .d.*) } .g : { *(.group) }"
        " .o : { *(*) } }");
  // When .d.x arrives the walks in hand are those of .group and .t.a2; .group's is the older and
  // gives way, and .t.a3 can still use its own. .groupX and .t.c then start like names seen before
  // but must fail their exact or prefix patterns.
  input("a.o", {{".group", TEXT, 2},
                {".t.a1", TEXT, 2},
                {".group", TEXT, 2},
                {".t.a2", TEXT, 2},
                {".d.x", TEXT, 2},
                {".t.a3", TEXT, 2},
                {".d.y", TEXT, 2},
                {".t.b1", TEXT, 2},
                {".d.z", TEXT, 2},
                {".t.a4", TEXT, 2},
                {".groupX", TEXT, 2},
                {".t.c", TEXT, 2}});
  map();
  // Inside .b the .d names and .t.b1 keep the order of the input file, not the order of the two
  // patterns.
  EXPECT_EQ(describe(),
            ".a: a.o(.t.a1) a.o(.t.a2) a.o(.t.a3) a.o(.t.a4);"
            ".b: a.o(.d.x) a.o(.d.y) a.o(.t.b1) a.o(.d.z);"
            ".g: a.o(.group) a.o(.group);"
            ".o: a.o(.groupX) a.o(.t.c);");
}

TEST_F(Mapping, DiscardKeepAndTheCommonStatement) {
  // KEEP wraps .init but not .fini in the same output section, so the flag can be checked on one
  // and its absence on the other.
  parse("SECTIONS { /DISCARD/ : { *(.comment) } .init : { KEEP(*(.init)) *(.fini) }"
        " .bss : { *(.bss) *(COMMON) } }");
  lang_input_statement_type* a =
      input("a.o", {{".comment", 0, 0}, {".init", TEXT, 2}, {".fini", TEXT, 2}});
  map();
  asection* comment = kam_find_section(a->the_kam, ".comment");
  asection* init = kam_find_section(a->the_kam, ".init");
  asection* fini = kam_find_section(a->the_kam, ".fini");
  // A discarded input section is marked by pointing it at the absolute section, and no output
  // section is made under its name.
  EXPECT_EQ(comment->output_section, kam_abs_section());
  EXPECT_EQ(kam_find_section(link_info.output, ".comment"), nullptr);
  EXPECT_NE(init->flags & KAM_SEC_KEEP, 0u);
  EXPECT_EQ(fini->flags & KAM_SEC_KEEP, 0u);
  // The output section whose statements include *(COMMON) is remembered, here .bss, although no
  // input has common symbols.
  ASSERT_NE(lang_common_os, nullptr);
  EXPECT_STREQ(lang_common_os->name, ".bss");
  // The output section takes the input's flags and stands for the statement.
  asection* out = init->output_section;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(lang_out_stmt_of_section(out)->name, std::string(".init"));
  EXPECT_EQ(out->flags & TEXT, TEXT);
  // The alignment is taken over from the inputs, which both have 2.
  EXPECT_EQ(out->alignment_power, 2u);
  int mapped = 0;
  // The map list has one node per input section bound to the output: .init and .fini make two.
  for (lang_section_map_node* n = lang_section_map_head(out); n != nullptr; n = n->next) ++mapped;
  EXPECT_EQ(mapped, 2);
}

TEST_F(Mapping, AttachingSetsOutputFlags) {
  // .init_array takes .ctors input, whose entries run in the opposite order from those of
  // .init_array.
  parse("SECTIONS { .ro (READONLY) : { *(.ro*) } .nl (NOLOAD) : { *(.nl) }"
        " .m : { *(.m*) } .init_array : { *(.ctors .ctors.* .ctorsX) } }");
  // .ro is given writable flags, so a read-only output section can come solely from the (READONLY)
  // in the script.
  lang_input_statement_type* a = input("a.o", {{".ro", DATA, 2},
                                               {".nl", DATA, 2},
                                               {".m1", RODATA | KAM_SEC_MERGE, 0},
                                               {".m2", RODATA | KAM_SEC_MERGE, 0},
                                               {".ctors", DATA, 3},
                                               {".ctors.00001", DATA, 3},
                                               {".ctorsX", DATA, 3}});
  // Entity sizes are set after the sections are made and before map(), because the decision to
  // keep the merge flag compares them while binding.
  kam_find_section(a->the_kam, ".m1")->entsize = 4;
  kam_find_section(a->the_kam, ".m2")->entsize = 8;
  map();
  asection* ro = kam_find_section(link_info.output, ".ro");
  EXPECT_NE(ro->flags & KAM_SEC_READONLY, 0u);
  asection* nl = kam_find_section(link_info.output, ".nl");
  // NOLOAD keeps the address space but drops LOAD and HAS_CONTENTS, and adds NEVER_LOAD. The mask
  // includes the dropped bits so that their absence is checked too.
  EXPECT_EQ(nl->flags & (KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_ALLOC | KAM_SEC_NEVER_LOAD),
            KAM_SEC_ALLOC | KAM_SEC_NEVER_LOAD);
  asection* m = kam_find_section(link_info.output, ".m");
  EXPECT_EQ(m->flags & KAM_SEC_MERGE, 0u);  // entity sizes differ
  // .ctors and .ctors.N are marked to be copied backwards when they go into .init_array. .ctorsX
  // begins with the same letters but is neither form, so it must stay unmarked.
  EXPECT_NE(kam_find_section(a->the_kam, ".ctors")->flags & KAM_SEC_ELF_REVERSE_COPY, 0u);
  EXPECT_NE(kam_find_section(a->the_kam, ".ctors.00001")->flags & KAM_SEC_ELF_REVERSE_COPY, 0u);
  EXPECT_EQ(kam_find_section(a->the_kam, ".ctorsX")->flags & KAM_SEC_ELF_REVERSE_COPY, 0u);
}

// Without map lists an output section's inputs after the first take a
// shorter path: the same flags, alignment and statements come out.
TEST_F(Mapping, AttachingWithoutMapListsSetsTheSameOutputs) {
  // Set after SetUp and before map(), since the flag selects the path taken while sections are
  // being bound.
  lang_map_lists_wanted = false;
  parse("SECTIONS { .ro (READONLY) : { *(.ro*) } .nl (NOLOAD) : { *(.nl*) }"
        " .m : { *(.m*) } .s : { *(.s*) } .w : { *(.w*) } }");
  // Each group has at least two inputs, as the shorter path starts with the second. In .ro, .nl,
  // .s and .w a later input has a larger alignment than the first, so a path that kept the first
  // value would fail.
  lang_input_statement_type* a = input("a.o", {{".ro1", DATA, 2},
                                               {".ro2", DATA, 4},
                                               {".nl1", DATA, 2},
                                               {".nl2", DATA, 3},
                                               {".m1", RODATA | KAM_SEC_MERGE, 0},
                                               {".m2", RODATA | KAM_SEC_MERGE, 0},
                                               {".m3", RODATA | KAM_SEC_MERGE, 0},
                                               {".s1", RODATA | KAM_SEC_MERGE | KAM_SEC_STRINGS, 0},
                                               {".s2", RODATA | KAM_SEC_MERGE | KAM_SEC_STRINGS, 1},
                                               {".w1", RODATA, 0},
                                               {".w2", DATA, 3},
                                               {".w3", RODATA, 1}});
  kam_find_section(a->the_kam, ".m1")->entsize = 4;
  kam_find_section(a->the_kam, ".m2")->entsize = 4;
  // .m1 and .m2 agree and the third does not, so the merge flag has to be dropped after it has
  // already survived one comparison.
  kam_find_section(a->the_kam, ".m3")->entsize = 8;
  kam_find_section(a->the_kam, ".s1")->entsize = 1;
  kam_find_section(a->the_kam, ".s2")->entsize = 1;
  map();
  EXPECT_EQ(describe(),
            ".ro: a.o(.ro1) a.o(.ro2);.nl: a.o(.nl1) a.o(.nl2);"
            ".m: a.o(.m1) a.o(.m2) a.o(.m3);.s: a.o(.s1) a.o(.s2);"
            ".w: a.o(.w1) a.o(.w2) a.o(.w3);");
  // Bits that must all be present, bits that must all be absent, and the expected alignment power
  // of one output section.
  struct want {
    const char* name;
    flagword set, clear;
    uint32_t align;
  };
  // The alignment is the largest among the inputs: 2 and 4 give 4 for .ro, and 0, 3 and 1 give 3
  // for .w.
  for (const want& w : std::vector<want>{
           {".ro", KAM_SEC_READONLY, 0, 4},
           {".nl", KAM_SEC_ALLOC | KAM_SEC_NEVER_LOAD, KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS, 3},
           {".m", KAM_SEC_READONLY, KAM_SEC_MERGE, 0},  // the third entity size differs
           {".s", KAM_SEC_MERGE | KAM_SEC_STRINGS | KAM_SEC_READONLY, 0, 1},
           {".w", 0, KAM_SEC_READONLY | KAM_SEC_MERGE, 3},  // a writable input among them
       }) {
    SCOPED_TRACE(w.name);
    asection* o = kam_find_section(link_info.output, w.name);
    // Stops here if the section was not made, because the checks below read through the pointer.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->flags & w.set, w.set);
    EXPECT_EQ(o->flags & w.clear, 0u);
    EXPECT_EQ(o->alignment_power, w.align);
  }
  // With equal sizes the output takes over the entity size, which goes together with the merge
  // flag it kept.
  EXPECT_EQ(kam_find_section(link_info.output, ".s")->entsize, 1u);
  // Each output section here is named by the first letters of its inputs, so comparing the
  // character after the dot shows that .ro1 went to .ro, .w2 to .w and so on.
  for (asection* sec = a->the_kam->sections; sec != nullptr; sec = sec->next)
    EXPECT_EQ(sec->output_section->name[1], sec->name[1]) << sec->name;
}

TEST_F(Mapping, DataAssignmentsAndAddressesMakeSections) {
  // No input file is attached: output sections have to come from the assignment, the data
  // statements and the ADDR reference alone.
  parse("SECTIONS { .a : { x = ADDR(.later); } .b (NOLOAD) : { LONG(1) }"
        " .c (READONLY) : { BYTE(1) } .d (TYPE = SHT_NOTE) : { BYTE(1) }"
        " .e (INFO) : { BYTE(1) } .later : { *(.nothing) } }");
  map();
  asection* later = kam_find_section(link_info.output, ".later");
  ASSERT_NE(later, nullptr);  // made by ADDR inside .a
  // An assignment inside the braces is enough to make the output section.
  ASSERT_NE(kam_find_section(link_info.output, ".a"), nullptr);
  const flagword loaded = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
  // The data statement would normally make the section loaded, but NOLOAD wins: it keeps the
  // address space without LOAD or HAS_CONTENTS.
  EXPECT_EQ(kam_find_section(link_info.output, ".b")->flags & (loaded | KAM_SEC_NEVER_LOAD),
            KAM_SEC_ALLOC | KAM_SEC_NEVER_LOAD);
  // Data gives all three loaded bits, and READONLY adds its own without taking any of them away.
  EXPECT_EQ(kam_find_section(link_info.output, ".c")->flags & (loaded | KAM_SEC_READONLY),
            loaded | KAM_SEC_READONLY);
  asection* d = kam_find_section(link_info.output, ".d");
  // 7 is the value of SHT_NOTE in ELF.
  EXPECT_EQ(elf_section_of(d)->this_hdr.sh_type, 7u);
  // INFO sections hold contents but are neither allocated nor loaded.
  EXPECT_EQ(kam_find_section(link_info.output, ".e")->flags & loaded, KAM_SEC_HAS_CONTENTS);
}

TEST_F(Mapping, RelroContentSeen) {
  // The range that counts lies between DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END, here .tbss
  // and .ro.
  parse("SECTIONS { .text : { *(.text) } . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);"
        " .tbss : { *(.tbss) } .ro : { *(.data.rel.ro) } . = DATA_SEGMENT_RELRO_END(0, .);"
        " .data : { *(.data) } }");
  lang_input_statement_type* a =
      input("a.o", {{".text", TEXT, 2}, {".tbss", BSS | KAM_SEC_THREAD_LOCAL, 3},
                    {".data.rel.ro", DATA, 3}, {".data", DATA, 3}});
  map();
  bool relro = false;
  // The walk reports through the flag when it finds content, so the caller clears it before each
  // walk.
  lang_relro_content_walk(statement_list.head, &relro);
  EXPECT_TRUE(relro);
  // Emptying the section in .ro leaves .tbss, still 8 bytes long, as the sole content inside the
  // range.
  kam_find_section(a->the_kam, ".data.rel.ro")->size = 0;
  relro = false;
  lang_relro_content_walk(statement_list.head, &relro);
  EXPECT_FALSE(relro);  // .tbss does not count, .data lies behind the end
}

TEST_F(Mapping, RelroContentCountsSectionsAStatementMatchedButDidNotTake) {
  // .ro's statement matches .data.rel.ro after .early took it: binding
  // keeps that match for the walk beside the sections the statement took.
  parse("SECTIONS { .early : { *(.data.rel.ro) } . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);"
        " .ro : { *(.data.rel.ro) *(.ro) } . = DATA_SEGMENT_RELRO_END(0, .); }");
  lang_input_statement_type* a = input("a.o", {{".data.rel.ro", DATA, 3}, {".ro", DATA, 3}});
  map();
  asection* taken_early = kam_find_section(a->the_kam, ".data.rel.ro");
  // Confirms the setup: the section belongs to .early, which stands before the range.
  ASSERT_EQ(taken_early->output_section, kam_find_section(link_info.output, ".early"));
  // With .ro's own section empty, a true result can come from nothing but the match that .early
  // took away.
  kam_find_section(a->the_kam, ".ro")->size = 0;
  bool relro = false;
  lang_relro_content_walk(statement_list.head, &relro);
  EXPECT_TRUE(relro);
  // Emptying the taken section as well has to turn the answer to false, which shows that it was
  // the one counted.
  taken_early->size = 0;
  relro = false;
  lang_relro_content_walk(statement_list.head, &relro);
  EXPECT_FALSE(relro);
}

TEST_F(Mapping, NonContiguousRegionsWarnAboutSecondMatches) {
  // Two settings: the first changes how second matches are treated, the second asks for the
  // warnings checked below.
  link_info.non_contiguous_regions = 1;
  link_info.non_contiguous_regions_warnings = 1;
  // .text of a.o matches three statements. .a takes it, .b is reported as an additional match, and
  // /DISCARD/ gets a warning of its own.
  parse("SECTIONS { .a : { *(.text) } .b : { BYTE(0) *(.text) } /DISCARD/ : { *(.text) } }");
  lex_destroy();  // no script is being read any more
  input("a.o", {{".text", TEXT, 2}});
  // The warnings come out while map() runs, so the whole mapping is captured.
  std::string err = scripttest::capture_stderr([&] { map(); });
  EXPECT_EQ(err,
            "vk:: warning: --enable-non-contiguous-regions may change behaviour for section "
            "`.text' from `a.o' (assigned to .a, but additional match: .b)\n"
            "vk:: warning: --enable-non-contiguous-regions makes section `.text' from `a.o' "
            "match /DISCARD/ clause.\n");
}

// An archive on the file chain gives its members that joined the link to
// the matcher; members left out stay unmatched.
TEST_F(Mapping, LoadedArchiveMembersAreMatched) {
  // This test uses real object files and a real archive, because opening and recognizing members
  // needs contents that input() does not make.
  vktest::scratch_dir dir;
  const std::string triple = "powerpc64-unknown-freebsd15.1";
  ASSERT_EQ(vktest::assemble(triple, ".text\nnop\n.data\n.long 1\n", dir.file("m1.o")).status, 0);
  ASSERT_EQ(vktest::assemble(triple, ".text\nnop\n", dir.file("m2.o")).status, 0);
  ASSERT_EQ(vktest::run({"llvm-ar", "rcs", dir.file("lib.a"), dir.file("m1.o"), dir.file("m2.o")})
                .status,
            0);
  // The pattern begins with * since the archive's name includes the scratch directory.
  parse("SECTIONS { .text : { *(.text) } .data : { *lib.a:m1.o(.data) } }");
  kam* ar = kam_open_for_reading(dir.file("lib.a").c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  // The handle has to be recognized as an archive before members can be opened from it.
  ASSERT_TRUE(kam_recognize_format(ar, kam_kind_archive));
  // Does by hand what input() does for handles made in memory; here the archive itself goes on the
  // chain.
  lang_input_statement_type* a =
      lang_input_stmt_build(ar->filename, INPUT_KIND_FILE, nullptr, nullptr);
  a->the_kam = ar;
  ar->user_data = a;
  *file_chain.tail = a;
  file_chain.tail = &a->next;
  // A null previous member asks for the first one, and passing m1 below asks for the one after it.
  kam* m1 = kam_open_next_member(ar, nullptr);
  ASSERT_NE(m1, nullptr);
  kam* m2 = kam_open_next_member(ar, m1);
  ASSERT_NE(m2, nullptr);
  // Recognizing a member as an object reads its sections, which the matcher then looks through.
  ASSERT_TRUE(kam_recognize_format(m1, kam_kind_object));
  ASSERT_TRUE(kam_recognize_format(m2, kam_kind_object));
  // A member joins the link by having a statement of its own. It is reached through the archive
  // and so is not added to the chain.
  lang_input_statement_type* s1 = lang_input_stmt_build("m1.o", INPUT_KIND_FILE, nullptr, nullptr);
  s1->the_kam = m1;
  m1->user_data = s1;  // m2 did not join the link
  map();
  ASSERT_NE(kam_find_section(link_info.output, ".data"), nullptr);
  EXPECT_EQ(kam_find_section(m1, ".text")->output_section,
            kam_find_section(link_info.output, ".text"));
  EXPECT_EQ(kam_find_section(m1, ".data")->output_section,
            kam_find_section(link_info.output, ".data"));
  // Its .text would fit the pattern by name, so the null shows that the member was passed over as
  // a whole.
  EXPECT_EQ(kam_find_section(m2, ".text")->output_section, nullptr);
  link_info.output = nullptr;
  // ar was opened here and is not in handles, so the test closes it. The output handle is in that
  // list and is still closed by TearDown.
  kam_close_after_done(ar);
}


// Matching again after the relocation scan keeps the earlier matches only
// while nothing they depend on changed: a section made, a section renamed,
// an input joining, or a statement added each gives a fresh matching.
TEST_F(Mapping, RematchingFollowsChangedInputs) {
  parse("SECTIONS { .text : { *(.text .text.*) } .data : { *(.data) } }");
  input("a.o", {{".text", TEXT, 2}, {".data", DATA, 3}});
  lang_input_statement_type* b = input("b.o", {{".text.x", TEXT, 2}});
  // Matches without binding: this test looks at the lists of matches and never gives sections to
  // outputs.
  lang_wilds_resolve();
  // Looks for the first wild statement inside an output section, which is the one in .text. The
  // outer loop stops as soon as it is found.
  lang_wild_statement_type* text_wild = nullptr;
  for (lang_statement_union_type* s = statement_list.head; s != nullptr && text_wild == nullptr;
       s = s->header.next)
    if (s->header.kind == STMT_OUTPUT_SECTION)
      for (lang_statement_union_type* c = s->output_section_statement.children.head; c != nullptr;
           c = c->header.next)
        if (c->header.kind == STMT_WILD) {
          text_wild = &c->wild_statement;
          break;
        }
  ASSERT_NE(text_wild, nullptr);
  // Shows the matches of .text's statement alone, so a section that moves to .data simply
  // disappears from the string.
  auto matched = [&]() {
    std::string out;
    for (lang_statement_union_type* m = text_wild->matching_sections.head; m != nullptr;
         m = m->header.next)
      out += std::string(lang_matched_input(&m->input_matcher)->filename) + "(" +
             m->input_matcher.section->name + ") ";
    return out;
  };
  EXPECT_EQ(matched(), "a.o(.text) b.o(.text.x) ");

  // Nothing changed: the matches stand as they are.
  lang_wilds_rematch(statement_list.head);
  EXPECT_EQ(matched(), "a.o(.text) b.o(.text.x) ");

  // Each change after a matching is seen by the rematch that follows it.
  struct change_case {
    const char* what;
    std::function<void()> change;
    const char* expected;
  };
  // The changes build on each other: .text.y from the first row is still there in the second, and
  // .text.x, renamed in the second, stays away in the third. The rows therefore cannot be
  // reordered.
  const change_case changes[] = {
      {"a section made",
       [&] { kam_create_section_with_flags(b->the_kam, ".text.y", TEXT); },
       "a.o(.text) b.o(.text.x) b.o(.text.y) "},
      {"a section renamed", [&] { kam_change_section_name(kam_find_section(b->the_kam, ".text.x"), ".data"); },
       "a.o(.text) b.o(.text.y) "},
      {"an input joining", [&] { input("c.o", {{".text", TEXT, 2}}); },
       "a.o(.text) b.o(.text.y) c.o(.text) "},
  };
  for (const change_case& c : changes) {
    // Clears the lists and matches afresh, so that the change below is the sole difference between
    // this matching and the rematch.
    lang_walk_statements(lang_wild_reset_cb, statement_list.head);
    lang_wilds_resolve();
    c.change();
    lang_wilds_rematch(statement_list.head);
    EXPECT_EQ(matched(), c.expected) << c.what;
  }

  // A statement added to the prefix tree (as an emulation's own would be).
  lang_walk_statements(lang_wild_reset_cb, statement_list.head);
  lang_wilds_resolve();
  // A second SECTIONS block is added to the same tree after matching, so the new statement has no
  // matches until the rematch.
  parse("SECTIONS { .more : { *(.text.y) } }");
  lang_wilds_rematch(statement_list.head);
  lang_wild_statement_type* more_wild = nullptr;
  // Finds the new output section by name, as it is not the first one in the tree.
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_OUTPUT_SECTION &&
        strcmp(s->output_section_statement.name, ".more") == 0)
      more_wild = &s->output_section_statement.children.head->wild_statement;
  ASSERT_NE(more_wild, nullptr);
  ASSERT_NE(more_wild->matching_sections.head, nullptr);
  // .text.y also fits .text.* in the first statement. Both lists hold it, since matching does not
  // yet decide who gets the section.
  EXPECT_STREQ(more_wild->matching_sections.head->input_matcher.section->name, ".text.y");
}

// Every wild statement's matches, in statement order: "file(section)" for
// each, with the pattern that matched it.
std::string all_matches() {
  std::string out;
  // A std::function, because the walk calls itself for the contents of each output section.
  std::function<void(lang_statement_union_type*)> walk = [&](lang_statement_union_type* s) {
    for (; s != nullptr; s = s->header.next) {
      if (s->header.kind == STMT_OUTPUT_SECTION)
        walk(s->output_section_statement.children.head);
      if (s->header.kind != STMT_WILD) continue;
      // The brackets are written for a statement without matches too, so a match that moves from
      // one statement to another changes the string.
      out += "[";
      // The pattern's name is part of the text, which tells apart a section matched by .text.* and
      // the same section matched by .text.*_unlikely. A match without a pattern shows "-".
      for (lang_statement_union_type* m = s->wild_statement.matching_sections.head; m != nullptr;
           m = m->header.next)
        out += std::string(" ") + lang_matched_input(&m->input_matcher)->filename + "(" +
               m->input_matcher.section->name + ":" +
               (m->input_matcher.pattern != nullptr ? m->input_matcher.pattern->name : "-") + ")";
      out += " ]";
    }
  };
  walk(statement_list.head);
  return out;
}

// A rematch after some inputs changed matches those again in their places
// and keeps the others' matches: the lists equal those of a matching
// afresh, whichever inputs changed (first, middle, last, several, an
// archive member), with patterns that the prefix tree settles at different
// depths.
TEST_F(Mapping, RematchingChangedInputsEqualsMatchingAfresh) {
  // The patterns differ in how much literal text they start with: .text.unlikely is literal
  // throughout, .d?ta1 has two characters before its wildcard and .o*r also needs a suffix.
  parse("SECTIONS {"
        " .text : { *(.text.unlikely .text.*_unlikely .text.unlikely.*) *(.text .text.*) }"
        " .data : { *(.data .data.* .d?ta1) }"
        " .other : { *(.o*r) } }");
  lang_input_statement_type* a = input("a.o", {{".text", TEXT, 2}, {".data", DATA, 3}});
  lang_input_statement_type* b =
      input("b.o", {{".text.x", TEXT, 2}, {".text.f_unlikely", TEXT, 2}, {".data.b", DATA, 3}});
  // A member of an archive, so the rematch is tried on an input whose name is compared together
  // with its archive's.
  lang_input_statement_type* m = input("m.o", {{".text.unlikely.m", TEXT, 2}}, "lib.a");
  lang_input_statement_type* c = input("c.o", {{".other", DATA, 2}, {".data1", DATA, 3}});
  auto make = [](lang_input_statement_type* f, const char* name) {
    kam_create_section_with_flags(f->the_kam, name, TEXT);
  };
  // Takes the section NAME out of F's list (as a later edit of the
  // inputs may).
  auto drop = [](lang_input_statement_type* f, const char* name) {
    kam* abfd = f->the_kam;
    // Walks by the address of the link, so unlinking the first section needs no separate branch.
    for (asection** at = &abfd->sections; *at != nullptr; at = &(*at)->next) {
      asection* sec = *at;
      if (strcmp(sec->name, name) != 0) continue;
      *at = sec->next;
      // Keeps the back link of the following section right, or the handle's last pointer when the
      // removed section was at the end.
      if (sec->next != nullptr)
        sec->next->prev = sec->prev;
      else
        abfd->section_last = sec->prev;
      // The count has to follow the list, as code that relies on it would otherwise expect one
      // section more.
      abfd->section_count--;
      return;
    }
  };
  struct change_case {
    const char* what;
    std::function<void()> change;
  };
  // Rows accumulate and some need earlier ones: .data.b2, dropped as the last section of b.o, was
  // made in the middle-input row, and .text.m_unlikely in the archive row. Renaming .text.x to
  // .oxr moves it to .o*r, as it starts with .o and ends in r.
  const change_case changes[] = {
      {"nothing", [] {}},
      {"the first input", [&] { make(a, ".text.a2"); }},
      {"a middle input", [&] { make(b, ".data.b2"); }},
      {"the last input", [&] { make(c, ".text.unlikely"); }},
      {"an archive member", [&] { make(m, ".text.m_unlikely"); }},
      {"several inputs", [&] {
         make(a, ".other");
         make(c, ".text.c");
         make(c, ".data");
       }},
      {"a section renamed",
       [&] { kam_change_section_name(kam_find_section(b->the_kam, ".text.x"), ".oxr"); }},
      {"a section taken out by the library",
       [&] { kam_exclude_listed_section(b->the_kam, kam_find_section(b->the_kam, ".data.b")); }},
      {"a middle section taken out", [&] { drop(b, ".text.f_unlikely"); }},
      {"the last section taken out", [&] { drop(b, ".data.b2"); }},
      {"all of an input's sections taken out", [&] {
         // Removes the original section and the one made earlier, leaving m.o with an empty list.
         drop(m, ".text.unlikely.m");
         drop(m, ".text.m_unlikely");
       }},
      {"an input joining", [&] { input("d.o", {{".text", TEXT, 2}}); }},
  };
  // The expected text is not written down: each rematch is compared with a full matching of the
  // same changed inputs.
  for (const change_case& k : changes) {
    lang_walk_statements(lang_wild_reset_cb, statement_list.head);
    lang_wilds_resolve();
    k.change();
    lang_wilds_rematch(statement_list.head);
    // Has to be saved here, because the reset below clears the lists it is read from.
    const std::string rematched = all_matches();
    lang_walk_statements(lang_wild_reset_cb, statement_list.head);
    lang_wilds_resolve();
    EXPECT_EQ(rematched, all_matches()) << k.what;
  }
}

TEST_F(Mapping, NameComparisonAndPriorities) {
  // Pairs of a pattern and a name, where 0 means that the name matches and 1 that it does not.
  struct {
    const char* pattern;
    const char* name;
    int expected;
  } names[] = {
      {".text", ".text", 0},     {".text", ".text.x", 1},  {".tex*", ".text.x", 0},
      {".t*", ".t.x", 0},        {".t?xt", ".text", 0},    {"[.]text", ".text", 0},
      {".text*", ".tex", 1},     {"lib*.a", "libc.a", 0},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(std::string(n.pattern) + " " + n.name);
    // The function returns 0 for a match, like fnmatch; any other value is folded to 1 for the
    // comparison.
    EXPECT_EQ(lang_has_wild_chars(n.pattern, n.name) == 0 ? 0 : 1, n.expected);
  }
  // .ctors and .dtors numbers are turned round: .ctors.00100 gives 65535 - 100 = 65435 and
  // .dtors.1 gives 65534. A result of -1 means no priority: no number at the end, other characters
  // in it, a .ctors number above 65535, or a number above 2147483647. In a.ctors.5 the name does
  // not begin with .ctors, so the 5 is taken as it is.
  struct {
    const char* name;
    int priority;
  } prios[] = {{".init_array.00100", 100}, {".ctors.00100", 65435}, {".ctors.65535", 0},
               {".dtors.1", 65534},        {".init_array", -1},      {".x.12a", -1},
               {".x.2147483648", -1},      {".ctors.70000", -1},     {".x.2147483647", 2147483647},
               {"a.ctors.5", 5}};
  for (const auto& p : prios) {
    // A bare section with nothing but a name, which is what the priority is derived from.
    asection sec{};
    sec.name = p.name;
    EXPECT_EQ(lang_section_ctor_priority(&sec), p.priority) << p.name;
  }
}

TEST_F(Mapping, ExcludedLibraryNamesSplit) {
  // Both comma and colon separate names, so the ":," in the middle yields an empty name. New names
  // go to the front of the list, which is why they read back in reverse.
  lang_name_list_split("libfoo.a,libbar:,ALL");
  std::string got;
  for (lang_name_list* n = lang_excluded_libs; n != nullptr; n = n->next)
    got += std::string("[") + n->name + "]";
  EXPECT_EQ(got, "[ALL][][libbar][libfoo.a]");
}

TEST_F(Mapping, UniqueSectionsAreLeftForOrphans) {
  // The list node lives on the stack of this test, so the global may be used only while the test
  // body runs.
  lang_name_list unique{nullptr, ".text.u*"};
  lang_unique_section_list = &unique;
  parse("SECTIONS { .text : { *(.text*) } }");
  input("a.o", {{".text", TEXT, 2}, {".text.u1", TEXT, 2}});
  map();
  // .text.u1 fits .text* as well, but a name on the unique list is not given to a wild statement.
  EXPECT_EQ(describe(), ".text: a.o(.text);");
}

// --- Orphans ---------------------------------------------------------------------------

std::string output_order() {
  std::string s;
  for (asection* sec = link_info.output->sections; sec != nullptr; sec = sec->next)
    s += std::string(sec->name) + " ";
  return s;
}

// Names of the output-section statements in list order, without the absolute section's statement
// at the head.
std::string statement_order() {
  std::string s;
  for (lang_output_section_statement_type* os = abs_output_section->next; os != nullptr;
       os = os->next)
    s += std::string(os->name) + " ";
  return s;
}

TEST_F(Mapping, OrphansGoBesideSectionsOfTheirKind) {
  // One output section of each kind, to serve as a neighbour for the orphans.
  parse("SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) }"
        " .tbss : { *(.tbss) } .bss : { *(.bss) } .comment 0 : { *(.comment) } }");
  // The first six sections are bound first, so their output sections exist with flags that an
  // orphan's can be compared with. The other six match no pattern.
  lang_input_statement_type* a = input("a.o", {{".text", TEXT, 2},
                                               {".rodata", RODATA, 3},
                                               {".data", DATA, 3},
                                               {".tbss", KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL, 3},
                                               {".bss", BSS, 3},
                                               {".comment", KAM_SEC_HAS_CONTENTS, 0},
                                               {".text.orphan", TEXT, 2},
                                               {".ro.orphan", RODATA, 2},
                                               {".tdata", DATA | KAM_SEC_THREAD_LOCAL, 3},
                                               {".sbss", BSS, 2},
                                               {".debug_x", KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING, 0},
                                               {".note.x", KAM_SEC_HAS_CONTENTS, 0}});
  map();
  struct {
    const char* orphan;
    const char* expected;
    // Whether the search also reported a section of the same kind through its third argument.
    bool exact;
  } cases[] = {{".text.orphan", ".text", true},  {".ro.orphan", ".rodata", true},
               {".tdata", ".data", false},       {".sbss", ".bss", true},
               {".note.x", ".comment", true},    {".debug_x", ".comment", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orphan);
    asection* sec = kam_find_section(a->the_kam, c.orphan);
    lang_output_section_statement_type* exact = nullptr;
    // Choosing a place changes nothing in the lists, so the rows can share a single mapping.
    lang_output_section_statement_type* os =
        lang_orphan_best_place(sec, sec->flags, &exact, nullptr);
    ASSERT_NE(os, nullptr);
    EXPECT_STREQ(os->name, c.expected);
    // .tdata is the row without an exact partner: .data is not thread-local and .tbss has no
    // contents, so .data is merely the nearest place.
    EXPECT_EQ(exact != nullptr, c.exact);
  }

  // .tdata goes after .data, so before .tbss, in all three lists.
  asection* tdata = kam_find_section(a->the_kam, ".tdata");
  // Starts out empty and remembers where the last orphan of this kind went, so it is kept for the
  // second one.
  orphan_place place{};
  lang_output_section_statement_type* data = lang_orphan_best_place(tdata, tdata->flags, nullptr, nullptr);
  lang_output_section_statement_type* made =
      lang_orphan_make_output(tdata, ".tdata", 0, data, &place, nullptr, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(tdata->output_section, made->kam_section);
  EXPECT_EQ(statement_order(), ".text .rodata .data .tdata .tbss .bss .comment ");
  EXPECT_EQ(output_order(), ".text .rodata .data .tdata .tbss .bss .comment ");
  std::string tree;
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_OUTPUT_SECTION)
      tree += std::string(s->output_section_statement.name) + " ";
  // The statement tree is a third list, separate from the two above. It still shows *ABS*, which
  // the other strings leave out.
  EXPECT_EQ(tree, "*ABS* .text .rodata .data .tdata .tbss .bss .comment ");
  EXPECT_EQ(made->prev->name, std::string(".data"));
  EXPECT_EQ(made->next->name, std::string(".tbss"));

  // A second orphan of that kind follows the first.
  asection* second = kam_create_section_with_flags(a->the_kam, ".tdata.2", DATA | KAM_SEC_THREAD_LOCAL);
  // data is passed again, yet the section lands after .tdata and not directly after .data, because
  // place now points behind the first orphan.
  lang_orphan_make_output(second, ".tdata.2", 0, data, &place, nullptr, nullptr);
  EXPECT_EQ(statement_order(), ".text .rodata .data .tdata .tdata.2 .tbss .bss .comment ");
  EXPECT_EQ(output_order(), ".text .rodata .data .tdata .tdata.2 .tbss .bss .comment ");
  // The list holds nine statements, *ABS* and eight named ones. Eight steps lead from the head to
  // .comment, and the ninth next is the empty field where the tail has to point.
  EXPECT_EQ(lang_os_list.tail, &lang_os_list.head->next->next->next->next->next->next->next->next->next);
}

// The orphan walk places what matching left, file by file in section
// order, whether an input's unmatched sections were few enough to list,
// too many, joined by a section a statement matched but did not take, or
// by one made after matching; a discarded section is no orphan.
TEST_F(Mapping, OrphansArePlacedInSectionOrderWhateverMatchingLeft) {
  // INPUT_SECTION_FLAGS keeps the read-only .data.ro of c.o out of .data although its name fits
  // the pattern.
  parse("SECTIONS { .text : { *(.text) } .data : { INPUT_SECTION_FLAGS(SHF_WRITE) *(.data*) }"
        " /DISCARD/ : { *(.junk) } }");
  // The orphan names count down while the files go up, so sorting by name would give a different
  // result from section order.
  input("a.o", {{".text", TEXT, 2}, {".o5", DATA, 3}, {".data", DATA, 3}, {".o4", DATA, 2}});
  input("b.o", {{".o3", DATA, 3}, {".text", TEXT, 2}, {".o2", TEXT, 2}, {".o1", DATA, 3}});
  input("c.o", {{".data.ro", RODATA, 3}, {".o1", DATA, 3}});
  lang_input_statement_type* d = input("d.o", {{".text", TEXT, 2}, {".o3", DATA, 3}});
  lang_input_statement_type* e =
      input("e.o", {{".junk", DATA, 3}, {".o6", DATA, 3}, {".text", TEXT, 2}});
  map();
  // Made after matching, so no list that the matching left behind can contain it.
  kam_create_section_with_flags(d->the_kam, ".o2", TEXT);
  lang_orphans_settle();
  // Orphans of one name share an output section: .o3 is made for b.o and later also takes d.o's.
  // Code goes after .text, the read-only .data.ro before .data, and the writable ones after .data
  // in the order first met: .o5 and .o4 from a.o, .o3 and .o1 from b.o, and .o6 from e.o.
  EXPECT_EQ(describe(),
            ".text: a.o(.text) b.o(.text) d.o(.text) e.o(.text);.o2: b.o(.o2) d.o(.o2);"
            ".data.ro: c.o(.data.ro);.data: a.o(.data);.o5: a.o(.o5);.o4: a.o(.o4);"
            ".o3: b.o(.o3) d.o(.o3);.o1: b.o(.o1) c.o(.o1);.o6: e.o(.o6);");
  EXPECT_EQ(kam_find_section(e->the_kam, ".junk")->output_section, kam_abs_section());
}

TEST_F(Mapping, OrphanStatementsFollowTheDotAssignment) {
  // The assignment to the dot stands between the two output sections, which is where the orphan's
  // statement could go on either side.
  parse("SECTIONS { .text : { *(.text) } . = ALIGN(0x1000); .data : { *(.data) } }");
  lang_input_statement_type* a =
      input("a.o", {{".text", TEXT, 2}, {".data", DATA, 3}, {".text2", TEXT, 2}});
  map();
  asection* t2 = kam_find_section(a->the_kam, ".text2");
  lang_output_section_statement_type* text = lang_orphan_best_place(t2, t2->flags, nullptr, nullptr);
  // The place is checked first, since the expected tree below rests on .text being the neighbour.
  ASSERT_STREQ(text->name, ".text");
  orphan_place place{};
  lang_orphan_make_output(t2, ".text2", 0, text, &place, nullptr, nullptr);
  std::string tree;
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    tree += s->header.kind == STMT_OUTPUT_SECTION
                ? std::string(s->output_section_statement.name) + " "
                : s->header.kind == STMT_ASSIGNMENT ? std::string("= ") : std::string();
  // The orphan goes between .text and the assignment, so ALIGN(0x1000) still acts right before
  // .data.
  EXPECT_EQ(tree, "*ABS* .text .text2 = .data ");
}

TEST_F(Mapping, NoteOrphansAreOrderedByAlignment) {
  // The two notes already stand in falling order of alignment, 3 and then 2, and the orphan has 3.
  parse("SECTIONS { .note.a : { *(.note.a) } .note.b : { *(.note.b) } .text : { *(.text) } }");
  lang_input_statement_type* a = input(
      "a.o", {{".note.a", NOTE, 3}, {".note.b", NOTE, 2}, {".text", TEXT, 2}, {".note.c", NOTE, 3}});
  // Sections made in memory get flags but not the note type the ordering looks at, so it is set
  // here; 7 is SHT_NOTE.
  for (asection* s = a->the_kam->sections; s != nullptr; s = s->next)
    if (strncmp(s->name, ".note", 5) == 0) elf_section_of(s)->this_hdr.sh_type = 7;
  map();
  // The output sections need the type as well. They exist only after map(), hence a second loop.
  for (asection* s = link_info.output->sections; s != nullptr; s = s->next)
    if (strncmp(s->name, ".note", 5) == 0) elf_section_of(s)->this_hdr.sh_type = 7;
  asection* c = kam_find_section(a->the_kam, ".note.c");
  // The anchor is deliberately .text, not a note, so the position has to come from the alignment
  // of the notes.
  lang_output_section_statement_type* anchor = lang_out_stmt_find(".text", 0, LANG_OS_LOOKUP);
  orphan_place place{};
  lang_orphan_make_output(c, ".note.c", 0, anchor, &place, nullptr, nullptr);
  // .note.c goes behind .note.a, which has the same alignment, and ahead of .note.b, whose
  // alignment is smaller.
  EXPECT_EQ(output_order(), ".note.a .note.c .note.b .text ");
  EXPECT_EQ(statement_order(), ".note.a .note.c .note.b .text ");
}

// --- Memory regions -------------------------------------------------------------------

TEST_F(Mapping, RegionsAttributesAliasesAndBounds) {
  parse("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 4K\n"
        "         other (!rx) : ORIGIN = 0x40000, LENGTH = 0x10\n"
        "         ram (w!x) : ORIGIN = 0x20000, LENGTH = 0x800 }\n"
        "REGION_ALIAS(\"code\", rom)\n"
        "SECTIONS { .text : { *(.text) } > code .data : { *(.data) } > ram AT> rom }");
  lang_region_record* rom = lang_region_find("rom");
  lang_region_record* ram = lang_region_find("ram");
  ASSERT_NE(rom, nullptr);
  ASSERT_NE(ram, nullptr);
  // An alias is another name for the same record, not a copy, so the pointers are equal.
  EXPECT_EQ(lang_region_find("code"), rom);
  lang_region_record* other = lang_region_find("other");
  // The phase driver evaluates ORIGIN and LENGTH before layout.
  for (lang_region_record* r : {rom, ram}) {
    // Parsing stores expressions; origin and length hold usable numbers after this evaluation. 4K
    // becomes 4096, or 0x1000.
    r->origin = exp_eval_vma(r->origin_exp, nullptr, 0, "origin");
    r->length = exp_eval_vma(r->length_exp, nullptr, 0, "length");
    // An empty region is filled from its origin, so the current address starts there.
    r->current = r->origin;
  }
  EXPECT_EQ(rom->origin, 0x1000u);
  EXPECT_EQ(rom->length, 0x1000u);
  EXPECT_EQ(ram->origin, 0x20000u);
  EXPECT_EQ(ram->length, 0x800u);
  EXPECT_EQ(rom->flags, static_cast<flagword>(KAM_SEC_READONLY | KAM_SEC_CODE));
  EXPECT_EQ(rom->not_flags, 0u);
  EXPECT_EQ(other->flags, 0u);
  // A ! turns round the letters after it: (!rx) puts both into not_flags and leaves flags at 0.
  EXPECT_EQ(other->not_flags, static_cast<flagword>(KAM_SEC_READONLY | KAM_SEC_CODE));
  // In (w!x) the w comes before the !, so it is wanted as DATA, while x goes to not_flags.
  EXPECT_EQ(ram->flags, static_cast<flagword>(KAM_SEC_DATA));
  EXPECT_EQ(ram->not_flags, static_cast<flagword>(KAM_SEC_CODE));
  lang_output_section_statement_type* text = lang_out_stmt_find(".text", 0, LANG_OS_LOOKUP);
  lang_output_section_statement_type* data = lang_out_stmt_find(".data", 0, LANG_OS_LOOKUP);
  EXPECT_EQ(text->region, rom);
  EXPECT_EQ(data->region, ram);
  // AT> sets the load region on its own: .data runs in ram and is stored in rom.
  EXPECT_EQ(data->lma_region, rom);

  // Attributes choose the region of a section that names none.
  EXPECT_EQ(lang_region_for_flags(TEXT), rom);
  EXPECT_EQ(lang_region_for_flags(RODATA), rom);
  EXPECT_EQ(lang_region_for_flags(DATA), ram);
  // BSS carries nothing but KAM_SEC_ALLOC and still goes to ram.
  EXPECT_EQ(lang_region_for_flags(BSS), ram);
  // A section that is not allocated fits neither region and falls back to the default one.
  EXPECT_STREQ(lang_region_for_flags(KAM_SEC_HAS_CONTENTS)->name_list.name, "*default*");

  // The overflow check: inside, at the end with a base, past the end.
  std::string err = scripttest::capture_stderr([&] {
    // rom covers 0x1000 to 0x1fff, so a current address of 0x2000 means exactly full and is not
    // reported.
    rom->current = 0x2000;
    lang_region_overflow_check(text, rom, nullptr, 0);
    lang_region_overflow_check(text, rom, nullptr, 0x1000);
    // One byte too many. The first check reports it and the repeated one stays silent, so a full
    // region does not flood the output.
    rom->current = 0x2001;
    lang_region_overflow_check(text, rom, nullptr, 0);
    lang_region_overflow_check(text, rom, nullptr, 0);
    // With an address expression the message names the address instead, and it appears although
    // the region has already been reported.
    lang_region_overflow_check(text, rom, exp_make_int(0x2001), 0);
  });
  EXPECT_EQ(err,
            "vk: out section `.text' will not fit in region `rom'\n"
            "vk: address 0x2001 of out section `.text' is not within region `rom'\n");
  // An overflow does not stop the link at once, but it marks the output as bad.
  EXPECT_FALSE(link_config.output_ok);
}

// A script that must end the process, with the complete text expected on standard error.
struct region_error {
  const char* what;
  const char* script;
  const char* expected;
};

TEST_F(Mapping, RegionErrors) {
  const region_error cases[] = {
      {"alias of the default region", "REGION_ALIAS(\"x\", \"*default*\")",
       "vk:t.ld:1: error: alias for default memory region\n"},
      {"alias defined twice",
       "MEMORY { r : ORIGIN = 0, LENGTH = 1 }\nREGION_ALIAS(\"x\", r)\nREGION_ALIAS(\"x\", r)",
       "vk:t.ld:3: error: redefinition of memory region alias `x'\n"},
      {"alias of a missing region", "REGION_ALIAS(\"x\", nowhere)",
       "vk:t.ld:1: error: memory region `nowhere' for alias `x' does not exist\n"},
      {"bad attribute", "MEMORY { r (rq) : ORIGIN = 0, LENGTH = 1 }",
       "vk: invalid character q (113) in flags\n"},
  };
  for (const region_error& c : cases) {
    SCOPED_TRACE(c.what);
    // These errors end the process while parsing, so each row runs in a child.
    auto out = linkertest::run_in_child_both([&] {
      // Starts the row with an empty set of regions; being in the child, it does not affect the
      // fixture of the parent.
      TearDown();
      SetUp();
      parse(c.script);
    });
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, c.expected);
  }
  // Redeclared and undeclared regions are merely warned about, so this part runs in the test
  // process and parsing carries on.
  std::string warn = scripttest::capture_stderr([&] {
    parse("MEMORY { r : ORIGIN = 0, LENGTH = 1\n r : ORIGIN = 0, LENGTH = 1 }\n"
          "SECTIONS { .t : { *(.t) } > nowhere }");
  });
  EXPECT_EQ(warn,
            "vk:t.ld:2: warning: redeclaration of memory region `r'\n"
            "vk:t.ld:3: warning: memory region `nowhere' not declared\n");
  // Naming an undeclared region creates it, with origin 0 and the largest possible length, so that
  // later steps have a record to work with.
  lang_region_record* nowhere = lang_region_find("nowhere");
  ASSERT_NE(nowhere, nullptr);
  EXPECT_EQ(nowhere->origin, 0u);
  EXPECT_EQ(nowhere->length, ~static_cast<kam_size_type>(0));
}

TEST_F(Mapping, MappingFaultsAreFatal) {
  // Faults found while output sections are made, after parsing has succeeded.
  struct {
    const char* what;
    std::function<void()> run;
    const char* expected;
  } cases[] = {
      {"a section for /DISCARD/",
       [] {
         // The statement itself may be created; the fault is asking for a real output section to
         // go with it.
         lang_output_section_statement_type* os = lang_out_stmt_find("/DISCARD/", 0, LANG_OS_CREATE);
         lang_out_stmt_make_section(os, 0);
       },
       "vk: illegal use of `/DISCARD/' section\n"},
      {"an invalid section type",
       [this] {
         // The type name is accepted by the parser, and the error comes when map() makes the
         // section.
         parse("SECTIONS { .x (TYPE = SHT_BOGUS) : { BYTE(1) } }");
         map();
       },
       "vk: invalid type for output section `.x'\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The child inherits the state made by SetUp, so each row starts from the same empty tree
    // whatever the rows before it did.
    auto out = linkertest::run_in_child_both([&] { c.run(); });
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, c.expected);
  }
}

}  // namespace
