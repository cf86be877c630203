// The script parser: a corpus that uses every construct parses, prints
// back and parses into the same records; precedence and operand order;
// syntax errors with their lines in each kind of text; nesting limits;
// version scripts, dynamic lists and the statement constructors.
#include <functional>
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "script_test_util.h"

namespace {

using linkertest::capture;

// Parse results live in globals such as statement_list and link_info, so each test starts and ends
// with a reset. A test that parses unrelated texts one after another calls fresh() in between, or
// the second parse adds to what the first one built.
class Parse : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { scripttest::reset_all(); }

  static void fresh() {
    scripttest::reset_all();
    lang_engine_setup(false);
    // An emulation without ".name" twins of version patterns, so that
    // the version trees hold exactly what the scripts say.
    emul_select_by_name("elf32ppc_fbsd");
  }
};

// Feeds one text to the lexer, sets which kind of input it is, and runs the parser, in that order.
// The ASSERT leaves only this helper, so after a failure the caller goes on with whatever state
// the parse left. The name is what diagnostics print in front of the line number.
void parse(script_input_kind kind, const std::string& text, const char* name = "t.ld") {
  lex_push_string(text.c_str(), name, 1);
  lex_set_input_kind(kind);
  ASSERT_EQ(script_parse(), 0);
}

std::string printed_script() { return capture([](FILE* f) { lang_script_print(f); }); }

// The map form puts parentheses around binary operations, so a plain string comparison shows how
// operands were grouped. A ternary prints without them, and its grouping has to be checked on the
// tree itself.
std::string map_form(const exp_tree_node* e) {
  return capture([&](FILE* f) { exp_print_node_to(f, e); });
}

// The source tree of the one assignment a --defsym text makes.
exp_tree_node* defsym(const char* text) {
  parse(script_input_defsym, text, "--defsym");
  // Other statements may stand in front, so the search goes to the first assignment. It hands back
  // the whole assignment node, and callers read the right-hand side through assign.src. Null means
  // that no assignment was made. Since the first match wins, a second call needs fresh() before
  // it.
  lang_statement_union_type* s = statement_list.head;
  while (s != nullptr && s->header.kind != STMT_ASSIGNMENT) s = s->header.next;
  if (s == nullptr) return nullptr;
  return s->assignment_statement.exp;
}

// The SCRIPT delimiter is needed: the text contains "ns::f(int)", whose closing parenthesis and
// quote would end a raw string without a delimiter. Everything up to the closing delimiter is
// script text, so notes for maintainers can't go inside it as C++ comments.
const char* const corpus = R"SCRIPT(/* every construct */
OUTPUT_FORMAT("elf64-powerpc", "elf64-powerpc", "elf64-powerpcle")
OUTPUT("a.out")
ENTRY(_start)
SEARCH_DIR("=/usr/lib")
INPUT(crt1.o -lc AS_NEEDED(-lm libz.so))
GROUP(libfoo.a -lbar)
EXTERN(sym1 sym2)
FORCE_COMMON_ALLOCATION
INHIBIT_COMMON_ALLOCATION
VK_FEATURE(SANE_EXPR)
NOCROSSREFS(.text .data)
NOCROSSREFS_TO(.a .b)
MEMORY
{
  rom (rx) : ORIGIN = 0x1000, LENGTH = 64K
  ram (!rx) : org = 0x100000, len = 1M
}
REGION_ALIAS("code", rom)
PHDRS
{
  headers PT_PHDR PHDRS;
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD FLAGS(6);
  dyn PT_DYNAMIC AT(0x100);
}
SECTIONS
{
  . = SEGMENT_START("text-segment", 0x10000) + SIZEOF_HEADERS;
  .text 0x1000 (READONLY) : AT(0x2000) ALIGN(16) SUBALIGN(4) ONLY_IF_RO
  {
    KEEP(*crt0.o(.init))
    *(EXCLUDE_FILE(*a.o *b.o) .text .text.*)
    SORT_BY_NAME(*)(.text.sorted.*)
    REVERSE(SORT_BY_NAME(lib*.a))(.r)
    *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.a*)) SORT_BY_ALIGNMENT(SORT_BY_NAME(.b*)) SORT_BY_ALIGNMENT(.c) SORT_NONE(.d) SORT_BY_INIT_PRIORITY(.init_array.*) REVERSE(SORT_BY_NAME(.e*)) SORT(.f) SORT_BY_NAME(SORT_BY_NAME(.g*)) SORT_BY_ALIGNMENT(SORT_BY_ALIGNMENT(.h*)) REVERSE(SORT_BY_INIT_PRIORITY(.fini_array.*)))
    INPUT_SECTION_FLAGS(SHF_ALLOC & !SHF_WRITE) *(.g)
    [.h .i ]
    libx.a
    CREATE_OBJECT_SYMBOLS
    FILL(0x9090)
    BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(-5)
    ASSERT(. > 0, "text empty");
    PROVIDE(etext = .);
    PROVIDE_HIDDEN(__hidden = . + 4);
    HIDDEN(h2 = 1);
    x += 2;
    y <<= 1;
  } >rom :text :data =0x00
  .data : ALIGN_WITH_INPUT { *(.data) SORT(CONSTRUCTORS) } >ram AT>rom
  .bss (NOLOAD) : { *(.bss) *(COMMON) }
  .info (INFO) : { *(.comment) }
  .typed (TYPE = 1) : ONLY_IF_RW { *(.t) }
  .ro2 (READONLY (TYPE = 3)) : SPECIAL { *(.r2) }
  OVERLAY 0x4000 : NOCROSSREFS AT(0x8000) SUBALIGN(8)
  {
    .ov1 { *(.ov1) } :data
    .ov2 { *(.ov2) } =0x1234
  } >ram
  GROUP 0x9000 : { .g1 : { *(.g1) } }
  /DISCARD/ : { *(.note.*) }
  end = ALIGN(8) + MAX(x, 2) - MIN(3, y) * LOG2CEIL(5) / ADDR(.text) % 7;
  t = DEFINED(foo) ? ADDR(.text) : LOADADDR(.data) + (DEFINED(bar) ? 1 : 2);
  . = DATA_SEGMENT_ALIGN(CONSTANT(MAXPAGESIZE), CONSTANT(COMMONPAGESIZE));
  . = DATA_SEGMENT_RELRO_END(0, .);
  . = DATA_SEGMENT_END(.);
  v = ORIGIN(rom) + LENGTH(ram) + ALIGNOF(.text) + SIZEOF(.data) + ABSOLUTE(.) + NEXT(8) + BLOCK(4) | 1 & x ^ 3 << y >> 1 || x && 1 == y != 0 <= x >= 0 < y > 1;
  w = -x + !y + ~x;
  ASSERT(v != 0, "v is zero")
}
INSERT AFTER .text
VERSION { V1 { global: foo; "bar"; extern "C++" { "ns::f(int)"; ns::*; }; local: *; }; V2 { baz; } V1; }
)SCRIPT";

// Compares printed text with printed text, not tree with tree. A construct lost by both parse and
// print would pass that comparison, which is why the individual records are checked as well.
TEST_F(Parse, CorpusPrintsBackIntoTheSameTree) {
  parse(script_input_script, corpus);
  std::string first = printed_script();
  // From here on the globals describe the parse of the printed text, so the record checks below
  // also show that the printed form carries everything they look at.
  fresh();
  parse(script_input_script, first, "printed.ld");
  std::string second = printed_script();
  EXPECT_EQ(first, second);
  // Spot checks that the first parse built what the script says.
  EXPECT_STREQ(entry_symbol_name, "_start");
  // With neither endianness chosen, the first of the three OUTPUT_FORMAT names is used.
  // StatementConstructors covers the other choices.
  EXPECT_STREQ(lang_output_target, "elf64-powerpc");
  EXPECT_TRUE(link_config.sane_expr);
  ASSERT_NE(lang_region_find("code"), nullptr);
  // An alias is a second name for the same region record, so the pointers must be equal, not just
  // the contents.
  EXPECT_EQ(lang_region_find("code"), lang_region_find("rom"));
  // In "(!rx)" the exclamation mark turns the letters after it into excluded attributes: r gives
  // the read-only flag and x the code flag, and both land in not_flags.
  EXPECT_EQ(lang_region_find("ram")->not_flags, KAM_SEC_READONLY | KAM_SEC_CODE);
  // Output sections are looked up by name together with their constraint, so .text is found here
  // with ONLY_IF_RO, as .ro2 is below with SPECIAL.
  lang_output_section_statement_type* text = lang_out_stmt_find(".text", ONLY_IF_RO, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->sectype, readonly_section);
  EXPECT_EQ(text->region, lang_region_find("rom"));
  // .text names only ">rom", so it has no load region of its own, while .data has an explicit
  // "AT>rom" and gets one.
  EXPECT_EQ(text->lma_region, nullptr);
  EXPECT_EQ(lang_out_stmt_find(".data", 0, 0)->lma_region, lang_region_find("rom"));
  // A fill of zero is still a fill: "=0x00" must leave a one-byte pattern here, not a null
  // pointer.
  ASSERT_NE(text->fill, nullptr);
  EXPECT_EQ(text->fill->size, 1u);
  ASSERT_NE(text->phdrs, nullptr);
  EXPECT_STREQ(text->phdrs->name, "data");  // newest first
  EXPECT_EQ(lang_out_stmt_find(".bss", 0, 0)->sectype, noload_section);
  EXPECT_EQ(lang_out_stmt_find(".info", 0, 0)->sectype, noalloc_section);
  EXPECT_EQ(lang_out_stmt_find(".ro2", SPECIAL, 0)->sectype, typed_readonly_section);
  EXPECT_TRUE(lang_out_stmt_find(".data", 0, 0)->align_lma_with_input);
  ASSERT_NE(lang_phdr_list, nullptr);
  // The first entry is "headers", whose PT_PHDR is number 6 in ELF. This list keeps the order of
  // the script, unlike the phdrs of a section.
  EXPECT_EQ(lang_phdr_list->type, 6u);
  EXPECT_TRUE(lang_constructors_sorted);
  lang_version_node* v1 = lang_version_first();
  ASSERT_NE(v1, nullptr);
  EXPECT_STREQ(v1->name, "V1");
  // The version list links the embedded base nodes. The cast back to the full record holds only
  // while base is at the very start of lang_version_node.
  auto* v2 = reinterpret_cast<lang_version_node*>(v1->base.next);
  ASSERT_NE(v2, nullptr);
  // Named versions are numbered from 1 in the order they are registered, so V2 gets 2. Number 0
  // belongs to an anonymous version.
  EXPECT_EQ(v2->vernum, 2u);
  ASSERT_NE(v2->deps, nullptr);
  EXPECT_EQ(v2->deps->version_needed, v1);
  EXPECT_TRUE(lang_has_input_file);
}

TEST_F(Parse, WildStatementsKeepSortKindsAndOrder) {
  parse(script_input_script,
        "SECTIONS { .s : { KEEP(SORT_NONE(crt*.o)(SORT_BY_NAME(SORT_BY_ALIGNMENT(.a)) "
        "SORT_BY_ALIGNMENT(SORT_BY_NAME(.b)) SORT_BY_INIT_PRIORITY(.c) REVERSE(.d) "
        "SORT_BY_NAME(REVERSE(.e)) .f)) } }");
  lang_output_section_statement_type* os = lang_out_stmt_find(".s", 0, 0);
  ASSERT_NE(os, nullptr);
  lang_statement_union_type* s = os->children.head;
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->header.kind, STMT_WILD);
  lang_wild_statement_type* w = &s->wild_statement;
  EXPECT_TRUE(w->keep_sections);
  EXPECT_STREQ(w->filename, "crt*.o");
  // SORT_NONE around the file pattern leaves the file names unsorted. The sort kinds inside the
  // section list are recorded separately, in any_specs_sorted and in each pattern.
  EXPECT_FALSE(w->filenames_sorted);
  EXPECT_TRUE(w->any_specs_sorted);
  std::vector<std::string> got;
  // Each pattern becomes "name:kind", with an "r" added when reversed, so that one comparison
  // covers order, sort kind and direction.
  for (lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next)
    got.push_back(std::string(p->name) + ":" + std::to_string(p->sorted) +
                  (p->reversed ? "r" : ""));
  // The digits are the integer values of the sort kinds, so renumbering that enum changes this
  // list. Name outside alignment gives 3, alignment outside name gives 4, init priority 6, and no
  // sorting 0. REVERSE on its own implies sorting by name, so .d and .e both end as 1 with the
  // reversed flag.
  EXPECT_EQ(got, (std::vector<std::string>{".a:3", ".b:4", ".c:6", ".d:1r", ".e:1r", ".f:0"}));
  lang_section_pattern_type* f = w->section_list;
  EXPECT_EQ(f->namelen, 2u);
  // prefixlen is the length of the part before the first wildcard. ".a" has none, so the prefix
  // covers the whole two-character name.
  EXPECT_EQ(f->prefixlen, 2u);
}

TEST_F(Parse, PrecedenceAndOperandOrder) {
  struct prec_case {
    const char* text;
    const char* tree;
  };
  // The right column is the map form of the right-hand side only. Constants are folded while the
  // tree is built: in "a << 1 + 2" the sum binds tighter and becomes 3, giving "(a << 0x3)", and
  // "2 * 3 + 1" shrinks to 0x7. A compound assignment is stored expanded, so "x += 4" has "(x +
  // 0x4)" as its source. Unary plus leaves no node, and BLOCK prints as ALIGN.
  const prec_case cases[] = {
      {"x = a - b - c", "((a - b) - c)"},
      {"x = a == b < c", "(a == (b < c))"},
      {"x = -a * b", "(- (a) * b)"},
      {"x = a + b * c % d", "(a + ((b * c) % d))"},
      {"x = a | b ^ c & d", "(a | (b ^ (c & d)))"},
      {"x = a || b && c", "(a || (b && c))"},
      {"x = a << 1 + 2", "(a << 0x3)"},
      {"x = a != b >= c", "(a != (b >= c))"},
      {"x = a ? b : c ? d : e", "a?b:c?d:e"},
      {"x = DATA_SEGMENT_RELRO_END(0, .)", "DATA_SEGMENT_RELRO_END (., 0x0)"},
      {"x = SEGMENT_START(\"text-segment\", 0x10000)",
       "SEGMENT_START (\"text-segment\", 0x10000)"},
      {"x += 4", "(x + 0x4)"},
      {"x <<= 1", "(x << 0x1)"},
      {"x = BLOCK(16)", "ALIGN (0x10)"},
      {"x = +a", "a"},
      {"x = 2 * 3 + 1", "0x7"},
  };
  for (const prec_case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without a reset in each pass, defsym() would find the assignment of the first case every
    // time.
    fresh();
    exp_tree_node* e = defsym(c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(map_form(e->assign.src), c.tree);
  }
  // The ternary groups to the right.
  fresh();
  // The printed "a?b:c?d:e" looks the same for either grouping, so the node classes are checked:
  // the outer ternary must hold the inner one as its false branch.
  exp_tree_node* t = defsym("x = a ? b : c ? d : e")->assign.src;
  EXPECT_EQ(t->type.node_class, etree_trinary);
  EXPECT_EQ(t->trinary.rhs->type.node_class, etree_trinary);
  // DATA_SEGMENT_RELRO_END (0, .): "." on the left, 0 on the right.
  fresh();
  exp_tree_node* r = defsym("x = DATA_SEGMENT_RELRO_END(0, .)")->assign.src;
  EXPECT_STREQ(r->binary.lhs->name.name, ".");
  EXPECT_EQ(r->binary.rhs->value.value, 0u);
}

TEST_F(Parse, SectionsFollowOneAnotherAndBindIgnoresBlock) {
  parse(script_input_script,
        "SECTIONS {\n .a : { *(.a) }\n .b BIND(0x100) BLOCK(8) : { *(.b) }\n"
        " .c : { *(.c) } .d (0x20) : { }\n}\n");
  std::vector<std::string> names;
  // The statement of the absolute output section is of the same kind as those made from the
  // script, so it is filtered out by address to leave only the names the script gives.
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_OUTPUT_SECTION && &s->output_section_statement != abs_output_section)
      names.push_back(s->output_section_statement.name);
  EXPECT_EQ(names, (std::vector<std::string>{".a", ".b", ".c", ".d"}));
  // BIND supplies the address, 0x100. The 8 from BLOCK(8) must not replace it or be combined with
  // it.
  exp_tree_node* b = lang_out_stmt_find(".b", 0, 0)->addr_tree;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value.value, 0x100u);
  // Parentheses after a section name can also hold a type, as in "(NOLOAD)". Here "(0x20)" has to
  // be taken as the address.
  EXPECT_EQ(lang_out_stmt_find(".d", 0, 0)->addr_tree->value.value, 0x20u);
}

TEST_F(Parse, SectionOrderingFilesAndIncludes) {
  parse(script_input_script, "SECTIONS { .text : { *(.text) } }");
  // An ordering text refers to output sections that exist already, so the main script is parsed
  // first. The patterns go to sort_children, apart from the section's ordinary children.
  parse(script_input_section_ordering, ".text : { *(.text.hot) }\nx = 1;\n", "order");
  lang_output_section_statement_type* os = lang_out_stmt_find(".text", 0, 0);
  ASSERT_NE(os->sort_children.head, nullptr);
  EXPECT_EQ(os->sort_children.head->header.kind, STMT_WILD);
  EXPECT_FALSE(lang_in_section_ordering);
  // This error ends the process, so the parse runs in a child, whose exit status and stderr are
  // compared. The child still sees the .text parsed above, but no .nosuch.
  auto r = vktest::run_in_child([] {
    lex_push_string(".nosuch : { *(.x) }", "order", 1);
    lex_set_input_kind(script_input_section_ordering);
    script_parse();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk:order:1: error: output section '.nosuch' must already exist\n");
}

// Returns the full path so that the caller can splice it into an INCLUDE line. An existing file of
// that name is overwritten.
std::string write_file(const std::string& dir, const char* name, const char* text) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  fputs(text, f);
  fclose(f);
  return path;
}

TEST_F(Parse, IncludeInEveryPlace) {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/vk-parse-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string mem = write_file(dir, "mem.ld", "rom : ORIGIN = 0, LENGTH = 4K\n");
  std::string secs = write_file(dir, "secs.ld", ".b : { *(.b) }\n");
  std::string stmts = write_file(dir, "stmts.ld", "*(.c)\nBYTE(7)\n");
  std::string top = write_file(dir, "top.ld", "x = 1;\n");
  // Each included file fits only the place that includes it: a region inside MEMORY, an assignment
  // at top level, statements inside the body of .a, and a whole output section inside SECTIONS.
  // The closing "y = 2;" shows that the outer text is still read afterwards.
  std::string main = "MEMORY { INCLUDE " + mem + " }\nINCLUDE " + top +
                     "\nSECTIONS {\n .a : { INCLUDE " + stmts + " }\n INCLUDE " + secs +
                     "\n}\ny = 2;\n";
  parse(script_input_script, main, "main.ld");
  EXPECT_NE(lang_region_find("rom"), nullptr);
  lang_output_section_statement_type* a = lang_out_stmt_find(".a", 0, 0);
  ASSERT_NE(a->children.head, nullptr);
  EXPECT_EQ(a->children.head->header.kind, STMT_WILD);
  // Both included statements are children of .a in file order: the wildcard first, then BYTE(7).
  EXPECT_EQ(a->children.head->header.next->header.kind, STMT_DATA);
  EXPECT_NE(lang_out_stmt_find(".b", 0, 0), nullptr);
  // The lines go on in the including file after each INCLUDE.
  std::string bad = write_file(dir, "bad.ld", "\n\n}\n");
  auto r = vktest::run_in_child([&] {
    parse(script_input_script, "\nINCLUDE " + bad + "\n", "outer.ld");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk:" + bad + ":3: syntax error\n");
  r = vktest::run_in_child([&] {
    parse(script_input_script, "INCLUDE " + dir + "/missing.ld\n", "outer.ld");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: cannot open linker script file " + dir +
                       "/missing.ld: No such file or directory\n");
  // Nine levels of INCLUDE below the script are read; the tenth is fatal.
  for (int i = 9; i >= 1; --i) {
    // n9.ld holds a plain assignment and each of n8.ld down to n1.ld includes the next number.
    // Reading n1.ld therefore opens exactly nine files, the deepest chain that is accepted.
    std::string next = i == 9 ? "z = 9;\n" : "INCLUDE " + dir + "/n" + std::to_string(i + 1) + ".ld\n";
    write_file(dir, ("n" + std::to_string(i) + ".ld").c_str(), next.c_str());
  }
  fresh();
  parse(script_input_script, "INCLUDE " + dir + "/n1.ld\n", "outer.ld");
  // A file that includes itself goes past the limit however high it is, so this case needs no
  // tenth file and also shows that a cycle ends with an error instead of running on.
  std::string self = dir + "/self.ld";
  write_file(dir, "self.ld", ("INCLUDE " + self + "\n").c_str());
  r = vktest::run_in_child([&] { parse(script_input_script, "INCLUDE " + self + "\n", "o.ld"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ":includes nested too deeply\n");
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// --- Errors ------------------------------------------------------------------------------------

TEST_F(Parse, SyntaxErrorsNameTheLine) {
  struct error_case {
    script_input_kind kind;
    const char* name;
    std::string text;
    const char* err;
  };
  const error_case cases[] = {
      {script_input_script, "bad.ld", "SECTIONS {\n .text : {\n *(.text)\n }\n oops\n}\n",
       "vk:bad.ld:6: syntax error\n"},
      {script_input_script, "bad.ld", "ENTRY(\n", "vk:bad.ld:0: syntax error\n"},
      {script_input_script, "bad.ld", "MEMORY { rom : ORIGIN = 0, }\n",
       "vk:bad.ld:1: syntax error\n"},
      {script_input_version, "v.map", "VERS_1 {\n global: foo\n};\n",
       "vk:v.map:3: syntax error in VERSION script\n"},
      {script_input_version, "v.map", "VERS_1 {\n foo;\n} VERS_0\n",
       "vk: unable to find version dependency `VERS_0'\n"
       "vk:v.map:0: syntax error in VERSION script\n"},
      {script_input_dynamic_list, "d.list", "{\n foo;\n bar\n};\n",
       "vk:d.list:4: syntax error in dynamic list\n"},
      {script_input_section_ordering, "o.txt", "\n.text { }\n",
       "vk:o.txt:2: syntax error in section-ordering-file script\n"},
      {script_input_defsym, "--defsym", "x = ", "vk:--defsym:0: syntax error\n"},
      {script_input_mri, "m.mri", "\n\nLOAD ,\n",
       "vk:m.mri:3: syntax error in MRI style script\n"},
      {script_input_script, "deep.ld", "x = " + std::string(100000, '(') + "1" +
                                           std::string(100000, ')') + ";",
       "vk:deep.ld:1: memory exhausted\n"},
      {script_input_script, "deep.ld", "x = " + std::string(100000, '-') + "1;",
       "vk:deep.ld:1: memory exhausted\n"},
      {script_input_script, "deep.ld",
       [] {
         // A GROUP may hold another GROUP, so this text stays valid at every level and only the
         // depth limit can stop it. The lambda is called on the spot to build the string inside
         // the table.
         std::string s = "SECTIONS {";
         for (int i = 0; i < 100000; ++i) s += " GROUP : {";
         return s;
       }(),
       "vk:deep.ld:1: memory exhausted\n"},
      {script_input_script, "ov.ld",
       [] {
         std::string s = "SECTIONS {\n";
         for (int i = 0; i < 100000; ++i) s += " OVERLAY : { .o { ";
         return s;
       }(),
       "vk:ov.ld:2: syntax error\n"},
  };
  for (const error_case& c : cases) {
    // The nesting cases run to more than a million characters, so only the first 60 go into the
    // failure trace.
    SCOPED_TRACE(c.text.substr(0, 60));
    // A syntax error exits with status 1, so each case needs a child of its own. What a child
    // parses never reaches the parent, and so no fresh() is needed between cases.
    auto r = vktest::run_in_child([&] {
      lex_push_string(c.text.c_str(), c.name, 1);
      lex_set_input_kind(c.kind);
      script_parse();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // An input only assumed to be a script says so first.
  auto r = vktest::run_in_child([] {
    lex_push_string("garbage here", "blob.o", 1);
    lex_set_input_kind(script_input_script);
    lex_assumed_script = true;
    script_parse();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vk:blob.o: file format not recognized; treating as linker script\n"
            "vk:blob.o:1: syntax error\n");
}

TEST_F(Parse, SemanticErrorsLetTheParseGoOn) {
  // The parse stays in this process because these errors don't end it: parse() still expects a
  // result of 0, and the flags checked at the end must survive.
  std::string err = scripttest::capture_stderr([] {
    parse(script_input_script,
          "PHDRS { a PT_LOAD; b PT_BOGUS; c PT_LOAD FILEHDR; d PT_NOTE WHAT; }\n"
          "SECTIONS { .x : AT(0x10) { } AT>rom }\nVK_FEATURE(\"sane_expr, other\")\n");
  });
  // Messages come in text order. Segment c asks for FILEHDR after the PT_LOAD segment a, which has
  // none. No MEMORY declares rom, which is only a warning, but AT(0x10) together with AT>rom is an
  // error. The feature list is split at the comma, and its message carries no line.
  EXPECT_EQ(err,
            "vk:t.ld:1: unknown phdr type `PT_BOGUS' (try integer literal)\n"
            "vk:t.ld:1: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack "
            "them\n"
            "vk:t.ld:1: PHDRS syntax error at `WHAT'\n"
            "vk:t.ld:2: warning: memory region `rom' not declared\n"
            "vk:t.ld:2: section has both a load address and a load region\n"
            "vk: unknown feature `other'\n");
  // Any of the errors is enough to mark the output as bad, yet the known feature in the same list
  // still takes effect.
  EXPECT_FALSE(link_config.output_ok);
  EXPECT_TRUE(link_config.sane_expr);
}

// --- Statement constructors ---------------------------------------------------------------------

std::vector<unsigned> data_bytes(lang_statement_union_type* s) {
  std::vector<unsigned> v;
  for (; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_DATA) v.push_back(static_cast<unsigned>(s->data_statement.exp->value.value));
  return v;
}

TEST_F(Parse, StatementConstructors) {
  // ASCIZ escapes and LINKER_VERSION.
  parse(script_input_script,
        "SECTIONS { .a : { ASCIZ \"\\101\\400\\q\\t\" LINKER_VERSION } }");
  // Octal 101 is 65, the letter A. Octal 400 would be 256 and doesn't fit a byte, so only "\40" is
  // taken, a space, and the 0 stays as a character of its own. An unknown escape such as "\q"
  // gives the bare letter. ASCIZ adds the final zero, and LINKER_VERSION adds nothing while it is
  // not enabled.
  EXPECT_EQ(data_bytes(lang_out_stmt_find(".a", 0, 0)->children.head),
            (std::vector<unsigned>{'A', ' ', '0', 'q', '\t', 0}));
  fresh();
  linker_version_enabled = true;
  parse(script_input_script, "SECTIONS { .a : { LINKER_VERSION } }");
  std::vector<unsigned> version = data_bytes(lang_out_stmt_find(".a", 0, 0)->children.head);
  // The text has 26 characters and the terminating zero makes 27. The zero is cut off before the
  // comparison below.
  EXPECT_EQ(version.size(), 27u);
  EXPECT_EQ(std::string(version.begin(), version.end() - 1), "ZUNT vk (ZUNT Pelmix) 1.00");

  // -e wins over ENTRY; a later ENTRY replaces an earlier one.
  fresh();
  lang_entry_set("main", true);
  parse(script_input_script, "ENTRY(start)");
  EXPECT_STREQ(entry_symbol_name, "main");
  fresh();
  parse(script_input_script, "ENTRY(a) ENTRY(b)");
  EXPECT_STREQ(entry_symbol_name, "b");

  // OUTPUT_FORMAT with -EL, without, and after --oformat.
  const struct {
    int endian;
    const char* oformat;
    const char* want;
  } formats[] = {{endian_little, nullptr, "c"}, {endian_big, nullptr, "b"},
                 {endian_unset, nullptr, "a"}, {endian_little, "x", "x"}};
  for (const auto& c : formats) {
    fresh();
    // The endianness and the --oformat name must be in place before the parse, because the target
    // is read right after it. Little picks the third name, big the second and unset the first,
    // while an explicit "x" wins over all three.
    link_args.endian = c.endian;
    if (c.oformat != nullptr) lang_output_format_choose(c.oformat, nullptr, nullptr, false);
    parse(script_input_script, "OUTPUT_FORMAT(\"a\", \"b\", \"c\")");
    EXPECT_STREQ(lang_output_target, c.want);
  }

  // "*" matches every file; a plain file name counts as an input file.
  fresh();
  // Cleared by hand so that the check after the parse shows "*" itself doesn't count as an input
  // file. Such a pattern is stored with a null filename.
  lang_has_input_file = false;
  parse(script_input_script, "SECTIONS { .a : { *(.a) } }");
  EXPECT_FALSE(lang_has_input_file);
  EXPECT_EQ(lang_out_stmt_find(".a", 0, 0)->children.head->wild_statement.filename, nullptr);
  fresh();
  parse(script_input_script, "SECTIONS { .a : { crt0.o(.a) } }");
  EXPECT_TRUE(lang_has_input_file);

  // A second STARTUP is fatal.
  auto r = vktest::run_in_child([] { parse(script_input_script, "STARTUP(a.o) STARTUP(b.o)"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: multiple STARTUP files\n");

  // INSERT and GROUP statements.
  fresh();
  parse(script_input_script, "GROUP(-lc libm.a) INSERT BEFORE .data");
  lang_statement_union_type* g = statement_list.head;
  while (g->header.kind != STMT_GROUP) g = g->header.next;
  lang_statement_union_type* in = g->group_statement.children.head;
  ASSERT_NE(in, nullptr);
  // "-lc" is stored without its "-l" prefix, and the library_search flag records that the name has
  // to be looked up as a library.
  EXPECT_STREQ(in->input_statement.filename, "c");
  EXPECT_TRUE(in->input_statement.flags.library_search);
  ASSERT_NE(g->header.next, nullptr);
  EXPECT_EQ(g->header.next->header.kind, STMT_INSERT);
  EXPECT_TRUE(g->header.next->insert_statement.is_before);
  // While a GROUP is open, statements are added to its own children. Afterwards stat_ptr must be
  // back at the top-level list, or later statements would end up inside the group.
  EXPECT_EQ(stat_ptr, &statement_list);
}

TEST_F(Parse, OverlayDefinesLoadSymbolsAndMovesDot) {
  parse(script_input_script,
        "SECTIONS { OVERLAY 0x1000 : NOCROSSREFS AT(0x4000) { .ov1 { *(.a) } .o-v2 { *(.b) } } }");
  std::vector<std::string> provides;
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_ASSIGNMENT)
      provides.push_back(map_form(s->assignment_statement.exp));
  // The symbol names drop characters that a C identifier can't hold, so ".o-v2" gives "ov2", while
  // the expressions keep the real section name. The stop symbol is the load address plus the size.
  EXPECT_EQ(provides, (std::vector<std::string>{
                          "PROVIDE (__load_start_ov1 = LOADADDR (.ov1))",
                          "PROVIDE (__load_stop_ov1 = (LOADADDR (.ov1) + SIZEOF (.ov1)))",
                          "PROVIDE (__load_start_ov2 = LOADADDR (.o-v2))",
                          "PROVIDE (__load_stop_ov2 = (LOADADDR (.o-v2) + SIZEOF (.o-v2)))"}));
  lang_output_section_statement_type* ov1 = lang_out_stmt_find(".ov1", 0, 0);
  lang_output_section_statement_type* ov2 = lang_out_stmt_find(".o-v2", 0, 0);
  EXPECT_EQ(ov1->sectype, first_overlay_section);
  EXPECT_EQ(ov2->sectype, overlay_section);
  EXPECT_EQ(map_form(ov1->load_base), "0x4000");
  // The second member takes its address from the first, so both run at 0x1000. Only the last
  // member moves ".", and past the largest one: with sizes 0x20 and 0x80 it would become 0x1080.
  EXPECT_EQ(map_form(ov2->addr_tree), "ADDR (.ov1)");
  EXPECT_FALSE(ov1->update_dot);
  EXPECT_TRUE(ov2->update_dot);
  EXPECT_EQ(map_form(ov2->update_dot_tree), ". = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.o-v2)))");
  ASSERT_NE(lang_nocrossref_list, nullptr);
  // NOCROSSREFS on the overlay builds its list from the member names and turns on notice_all as
  // well.
  EXPECT_STREQ(lang_nocrossref_list->names->name, ".ov1");
  EXPECT_TRUE(link_info.notice_all);
}

// --- Version scripts and dynamic lists ------------------------------------------------------------

std::string match_text(lang_pattern_head* head, symbol_version_pattern* prev, const char* name) {
  symbol_version_pattern* p = lang_version_lookup_symbol(head, prev, name);
  if (p == nullptr) return "-";
  return std::string(p->literal ? "lit " : "glob ") + p->text + "/" + std::to_string(p->mask);
}

TEST_F(Parse, VersionScriptPatternsAndLookup) {
  parse(script_input_version,
        "VERS_1 {\n global:\n  foo; bar*; \"lit*\"; esc\\*;\n  extern \"C++\" {\n"
        "   \"ns::f(int)\";\n   ns::g*;\n  };\n  global; local;\n local:\n  *;\n};\n"
        "VERS_2 { baz; } VERS_1;\n",
        "v.map");
  lang_version_node* v1 = lang_version_first();
  ASSERT_NE(v1, nullptr);
  EXPECT_STREQ(v1->name, "VERS_1");
  EXPECT_EQ(v1->vernum, 1u);
  EXPECT_EQ(v1->name_indx, -1);
  lang_pattern_head* g = &v1->global_head;
  // The mask is 8 for C patterns and 16 for C++ ones. Quotes make "lit*" a literal, so "litx"
  // finds nothing, and a backslash does the same for the star in esc\*, which is stored without
  // the backslash.
  EXPECT_EQ(match_text(g, nullptr, "foo"), "lit foo/8");
  EXPECT_EQ(match_text(g, nullptr, "bar2"), "glob bar*/8");
  EXPECT_EQ(match_text(g, nullptr, "lit*"), "lit lit*/8");
  EXPECT_EQ(match_text(g, nullptr, "litx"), "-");
  EXPECT_EQ(match_text(g, nullptr, "esc*"), "lit esc*/8");
  // C++ patterns are compared with the demangled name: _ZN2ns1fEi reads as ns::f(int) and
  // _ZN2ns1gEv as ns::g().
  EXPECT_EQ(match_text(g, nullptr, "_ZN2ns1fEi"), "lit ns::f(int)/16");
  EXPECT_EQ(match_text(g, nullptr, "_ZN2ns1gEv"), "glob ns::g*/16");
  // "global" and "local" are keywords only in front of a colon. Followed by a semicolon they are
  // ordinary symbol names.
  EXPECT_EQ(match_text(g, nullptr, "global"), "lit global/8");
  EXPECT_EQ(match_text(g, nullptr, "other"), "-");
  EXPECT_EQ(match_text(&v1->local_head, nullptr, "anything"), "glob */8");
  // The library's view: VERS_1 for foo, local for the rest.
  bool hide = false;
  EXPECT_EQ(kam_version_node_for_symbol(link_info.version_info, "foo", &hide), &v1->base);
  EXPECT_FALSE(hide);
  EXPECT_TRUE(kam_version_script_makes_local(link_info.version_info, "zzz"));
  auto* v2 = reinterpret_cast<lang_version_node*>(v1->base.next);
  EXPECT_EQ(v2->deps->version_needed, v1);
  // The extern "C++" block must put the language back when it closes, or the patterns after it
  // would be taken as C++ names.
  EXPECT_EQ(lang_version_current_lang, nullptr);
}

TEST_F(Parse, LiteralsBeforeGlobsAcrossLanguages) {
  parse(script_input_version,
        "{ _Z1fi; extern \"C++\" { \"f(int)\"; f*; }; _Z*; };");
  lang_version_node* v = lang_version_first();
  EXPECT_EQ(v->vernum, 0u);
  EXPECT_STREQ(v->name, "");
  lang_pattern_head* g = &v->global_head;
  // Four patterns match this one symbol, and passing back the last result steps through them. The
  // C literal comes first, then the C++ literal, since _Z1fi demangles to f(int). The two globs
  // follow, and after them null. The order of the globs between themselves is left open here.
  symbol_version_pattern* p1 = lang_version_lookup_symbol(g, nullptr, "_Z1fi");
  ASSERT_NE(p1, nullptr);
  EXPECT_STREQ(p1->text, "_Z1fi");
  EXPECT_EQ(p1->mask, lang_version_c);
  symbol_version_pattern* p2 = lang_version_lookup_symbol(g, p1, "_Z1fi");
  ASSERT_NE(p2, nullptr);
  EXPECT_STREQ(p2->text, "f(int)");
  symbol_version_pattern* p3 = lang_version_lookup_symbol(g, p2, "_Z1fi");
  ASSERT_NE(p3, nullptr);
  EXPECT_FALSE(p3->literal);
  symbol_version_pattern* p4 = lang_version_lookup_symbol(g, p3, "_Z1fi");
  ASSERT_NE(p4, nullptr);
  EXPECT_FALSE(p4->literal);
  EXPECT_NE(p3, p4);
  EXPECT_EQ(lang_version_lookup_symbol(g, p4, "_Z1fi"), nullptr);
}

TEST_F(Parse, VersionRegistrationErrors) {
  // All four texts add to one version tree, with no reset in between, and parse() expects 0 each
  // time because none of these errors is fatal.
  std::string err = scripttest::capture_stderr([] {
    parse(script_input_version, "VERS_1 { foo; };", "a.map");
    parse(script_input_version, "VERS_1 { bar; }; VERS_3 { local: foo; } VERS_9;", "b.map");
    parse(script_input_version, "{ baz; };", "c.map");
    parse(script_input_version, "VERS_4 { extern \"Fortran\" { x; }; };", "d.map");
  });
  // VERS_9 is reported before the duplicate foo, although it stands after it in the text: the
  // dependency is looked up as it is read, while patterns are compared with older versions once
  // the whole node is registered.
  EXPECT_EQ(err,
            "vk: duplicate version tag `VERS_1'\n"
            "vk: unable to find version dependency `VERS_9'\n"
            "vk: duplicate expression `foo' in version information\n"
            "vk: anonymous version tag cannot be combined with other version tags\n"
            "vk: unknown language `Fortran' in version information\n");
  // The four are the two VERS_1 nodes, VERS_3 and VERS_4. A bad dependency or an unknown language
  // doesn't keep a version off the list.
  int count = 0;
  for (symbol_version_node* n = link_info.version_info; n != nullptr; n = n->next) ++count;
  EXPECT_EQ(count, 4);  // both VERS_1 nodes kept, the anonymous one dropped
  // Anonymous first: a named node after it is dropped.
  fresh();
  err = scripttest::capture_stderr([] {
    parse(script_input_version, "{ global: *; };");
    parse(script_input_version, "V { a; };");
  });
  EXPECT_EQ(err, "vk: anonymous version tag cannot be combined with other version tags\n");
  EXPECT_EQ(lang_version_first()->base.next, nullptr);
  EXPECT_EQ(lang_version_first()->vernum, 0u);
}

TEST_F(Parse, DynamicLists) {
  // The built-in patterns go in before the file is read, so the test can show that the file's list
  // is joined to them and doesn't replace them.
  lang_dynlist_cxx_new_delete();
  parse(script_input_dynamic_list, "{ foo; extern \"C++\" { \"ns::v\"; }; bar*; };", "d.list");
  std::vector<std::string> texts;
  for (symbol_version_pattern* p = link_info.dynamic_list->head.list; p != nullptr; p = p->next)
    texts.push_back(p->text);
  // The file's patterns (newest first) in front of the built-in ones.
  EXPECT_EQ(texts, (std::vector<std::string>{"bar*", "ns::v", "foo", "operator delete*",
                                             "operator new*"}));
  kam_dynamic_list* d = link_info.dynamic_list;
  // _Znwm demangles to "operator new(unsigned long)", which the glob "operator new*" matches. The
  // lookup goes through the list's own match function, with a null second argument to start at the
  // beginning.
  symbol_version_pattern* m = d->match(d->head.list, nullptr, "_Znwm");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->text, "operator new*");
  EXPECT_NE(d->match(d->head.list, nullptr, "foo"), nullptr);
  EXPECT_EQ(d->match(d->head.list, nullptr, "qux"), nullptr);
}

}  // namespace
