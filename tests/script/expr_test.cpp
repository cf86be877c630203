// Expressions: folding at construction, evaluation of every operator and
// builtin by phase, section-relative arithmetic, assignments and PROVIDE,
// the DATA_SEGMENT_* state machine, fills and alignments, the printer and
// the error texts.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "script_test_util.h"

namespace {

using scripttest::capture_stderr;

// --- A small output file with two output sections and one input ----------------

struct hook_log {
  // The hooks append here in call order, and tests compare the whole vector, so an extra or
  // reordered call fails them too.
  std::vector<std::string> calls;
  // Sampled inside the duplicate-definition callback, because the flag is raised just for that
  // call and reads false again once the evaluation returns.
  bool warning_flag_seen = false;
};
// The hooks are plain function pointers with no context argument, so they record into this global.
// SetUp empties it, or calls from one test would show up in the next.
hook_log hooks;

// The value must agree with the "num 0x40" expected for SIZEOF_HEADERS.
int fake_headers_size(kam*, kam_link_info*) { return 0x40; }
void fake_hide(kam*, kam_link_info*, kam_link_hash_entry* h) {
  hooks.calls.push_back(std::string("hide ") + h->root.string);
}
// The target hook takes the destination first, but the log names the source first: "copy sym to
// alias" means alias received the kind of sym.
void fake_copy(kam*, kam_link_hash_entry* dst, kam_link_hash_entry* src) {
  hooks.calls.push_back(std::string("copy ") + src->root.string + " to " + dst->root.string);
}
// Logs the value in decimal through std::to_string, unlike show(), which prints hex.
void fake_duplicate(kam_link_info* info, kam_link_hash_entry* h, kam*, asection*, kam_vma v) {
  hooks.warning_flag_seen = info->multiple_definition_is_warning;
  hooks.calls.push_back(std::string("duplicate ") + h->root.string + " " + std::to_string(v));
}

bool begin_object(kam*) { return true; }

kam_format_vector make_vector() {
  kam_format_vector v = kam_vector_defaults(
      {"expr-test", kam_flavour_elf, KAM_ENDIAN_BIG, KAM_FILE_HAS_SYMS, 0xffffffff, '/', 15, 0});
  v.begin_format[kam_kind_object] = begin_object;
  v.headers_size = fake_headers_size;
  v.hide_link_symbol = fake_hide;
  v.copy_link_symbol_kind = fake_copy;
  return v;
}
// Needs static storage, because new_file puts its address into the handles' template. The callback
// table below is likewise pointed to by link_info.
const kam_format_vector test_vector = make_vector();

kam_link_callback_table make_callbacks() {
  // Value-initialised so that no member holds garbage. Only the duplicate-definition entry is
  // filled in, so a test that reaches another callback has to add it here.
  kam_link_callback_table t{};
  t.on_duplicate_definition = fake_duplicate;
  return t;
}
const kam_link_callback_table test_callbacks = make_callbacks();

// The template exists only to pass the target to the new handle. The caller owns the result, and
// TearDown closes both files with kam_close_after_done.
kam* new_file(const char* name) {
  kam templ{};
  templ.target = &test_vector;
  kam* f = kam_new_named_handle(name, &templ);
  kam_switch_to_memory_writing(f);
  return f;
}

// Fixture giving every test the same small address map. Output .text has VMA 0x1000 and LMA
// 0x9000, and the input .text sits at offset 0x10 inside it, so sym (value 4) is .text + 0x14, or
// absolute 0x1014. dsym is absolute 0x2008. The expected strings below are worked out from these
// numbers, so changing one here means recomputing them. The evaluator works on process-wide
// globals (exp_state, link_info, link_config), which is why both SetUp and TearDown reset.
class Expr : public ::testing::Test {
 protected:
  kam* out = nullptr;
  kam* in = nullptr;
  asection* text = nullptr;
  asection* data = nullptr;
  asection* in_text = nullptr;
  asection* orphan = nullptr;  // an input section with no output section
  lang_output_section_statement_type* text_os = nullptr;
  lang_output_section_statement_type* data_os = nullptr;
  // The global lang_segment_starts points straight at this member, so a test can change the value
  // and read back the used flag without a lookup.
  lang_segment_start text_seg{};

  // The order matters: the globals are reset first, the output handle exists before the hash table
  // built from it, and the table exists before define() enters symbols into it.
  void SetUp() override {
    scripttest::reset_all();
    hooks = {};
    lang_engine_setup(false);
    exp_defined_table_init();
    // Nodes made from here on say they come from script.ld line 3.
    lex_push_string("", "script.ld", 3);
    out = new_file("out");
    in = new_file("in.o");
    link_info.output = out;
    link_info.hash = _kam_generic_new_link_table(out);
    link_info.callbacks = &test_callbacks;
    // The two page sizes differ so that the CONSTANT cases can tell them apart, and so that an
    // address such as 0x401000 can be a multiple of one but not of the other.
    link_info.max_page_size = 0x10000;
    link_info.common_page_size = 0x1000;
    text = kam_create_section_with_flags(out, ".text", KAM_SEC_ALLOC | KAM_SEC_LOAD);
    text->vma = 0x1000;
    // Kept different from the VMA, so that a LOADADDR that wrongly returned the VMA would be
    // noticed.
    kam_set_section_lma(text, 0x9000);
    text->size = 0x200;
    // This is a power of two exponent: ALIGNOF(.text) is expected to be 1 << 4 = 0x10.
    text->alignment_power = 4;
    data = kam_create_section_with_flags(out, ".data", KAM_SEC_ALLOC | KAM_SEC_LOAD);
    data->vma = 0x2000;
    data->size = 0x80;
    // Differs from size on purpose: SIZEOF gives 0x80 once the section's address is processed and
    // 0x40 before that.
    data->rawsize = 0x40;
    in_text = kam_create_section_with_flags(in, ".text", KAM_SEC_ALLOC);
    in_text->output_section = text;
    // Symbols of the input section move by this offset when expressed in the output section: 4 +
    // 0x10 = 0x14.
    in_text->output_offset = 0x10;
    orphan = kam_create_section_with_flags(in, ".orphan", KAM_SEC_ALLOC);
    // Queries by name go through the output-section statements, so each needs its section
    // attached. .text is created before .data, and the NEXT_SECTION test depends on that order.
    text_os = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
    text_os->kam_section = text;
    data_os = lang_out_stmt_find(".data", 0, LANG_OS_CREATE);
    data_os->kam_section = data;
    // The only region created here. The error test relies on "rom" not existing.
    lang_region_record* ram = lang_region_get("ram", true);
    ram->origin = 0x8000;
    ram->length = 0x1000;
    text_seg = {nullptr, "text-segment", 0x400000, false};
    lang_segment_starts = &text_seg;
    define("sym", in_text, 4);             // .text + 0x14
    define("dsym", data, 8);               // .data + 8 (an output section)
    define("ten", kam_abs_section(), 10);  // absolute 10
    define("lost", orphan, 2);
  }

  void TearDown() override {
    // The table's release function takes the output handle, so this has to run before the handle
    // is closed. The pointers in link_info are then cleared, so the global does not keep addresses
    // of closed objects.
    if (link_info.hash != nullptr) link_info.hash->release(out);
    link_info.hash = nullptr;
    link_info.output = nullptr;
    kam_close_after_done(out);
    kam_close_after_done(in);
    scripttest::reset_all();
  }

  // With create false, an unknown name gives null, which is how the PROVIDE test proves that no
  // entry was made. With create true, a fresh entry is added for the caller to fill in.
  kam_link_hash_entry* sym(const char* name, bool create = false) {
    return kam_link_symbol_find(link_info.hash, name, create, true, false);
  }
  // Writes the hash entry directly instead of evaluating an assignment, so the symbol looks as if
  // an object file defined it: script_defined stays unset and no callback runs. An existing entry
  // of that name is overwritten.
  void define(const char* name, asection* sec, kam_vma value) {
    kam_link_hash_entry* h = sym(name, true);
    h->type = link_sym_defined;
    h->def_section = sec;
    h->def_value = value;
  }
};

// Marks every output section's addresses processed.
void processed_all() {
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr;
       os = os->next) {
    // The two flags gate different queries: ADDR and SIZEOF look at processed_vma, LOADADDR at
    // processed_lma. Without them ADDR and LOADADDR are invalid and SIZEOF falls back to the
    // earlier size.
    os->processed_vma = 1;
    os->processed_lma = 1;
  }
}

exp_tree_node* I(kam_vma v) { return exp_make_int(v); }
exp_tree_node* N(const char* name) { return exp_make_name(NAME, name); }
// With constant operands this may return a folded value node instead of an operator node. It can
// also end the process: B('/', I(10), I(0)) reports the division by zero during construction,
// before any evaluation.
exp_tree_node* B(int tok, exp_tree_node* a, exp_tree_node* b) { return exp_make_binary(tok, a, b); }
exp_tree_node* U(int tok, exp_tree_node* a) { return exp_make_unary(tok, a); }

// Evaluates TREE in PHASE, with dot in SECTION (absolute when null).
exp_value_type eval(exp_tree_node* tree, int phase, asection* section = nullptr,
                    kam_vma dot = 0, lang_output_section_statement_type* os = nullptr) {
  // The phase is global and stays set after the call, so a later direct call of an exp_ function
  // runs in the phase of the last eval unless the test sets another.
  exp_state.phase = phase;
  // Works on a copy, so an assignment to dot made through eval is lost to the caller. Tests that
  // check the moved dot call exp_fold_with_dot with their own variable.
  kam_vma d = dot;
  exp_fold_with_dot(tree, os, section != nullptr ? section : kam_abs_section(), &d);
  return exp_state.result;
}

// "num 5", "abs 0x10", ".text 0x4", "invalid".
std::string show(const exp_value_type& r) {
  // Value and section are left out for an invalid result, so no test depends on what they hold
  // then.
  if (!r.valid) return "invalid";
  char buf[64];
  // A null section means a plain number with no section at all. That differs from the absolute
  // section, and many cases check exactly this difference.
  const char* where = r.section == nullptr        ? "num"
                      : kam_is_abs_section(r.section) ? "abs"
                                                  : r.section->name;
  // The # flag adds 0x only to nonzero values, which is why zero is expected as "num 0" or "abs 0"
  // and not "0x0".
  snprintf(buf, sizeof buf, "%s %#llx", where, static_cast<unsigned long long>(r.value));
  return buf;
}

std::string printed(const exp_tree_node* t) {
  return linkertest::capture([&](FILE* f) { exp_print_node_to(f, t); });
}

// --- Folding ---------------------------------------------------------------------------

TEST_F(Expr, ConstantOperandsFoldAtConstruction) {
  struct fold_case {
    const char* what;
    // A factory rather than a finished node, so that each tree is built inside the loop, under the
    // trace that names its case.
    std::function<exp_tree_node*()> make;
    bool folded;
    // Compared only when folded is true; the unfolded rows carry a 0 that nobody reads.
    kam_vma value;
  };
  // LOG2CEIL rounds up: 3 gives 2 because 2^2 is the first power not below it, and 4097 gives 13
  // because 2^12 is 4096. In (1 + 2) << 4 the inner sum folds to 3 first, which makes the outer
  // node constant as well: 3 << 4 = 48. The ALIGN, NEXT, ABSOLUTE and DATA_SEGMENT rows must stay
  // unfolded even with constant operands, and a + 1 stays because a symbol's value is not known at
  // construction.
  const fold_case cases[] = {
      {"2 * 3", [] { return B('*', I(2), I(3)); }, true, 6},
      {"1 ? 2 : 3", [] { return exp_make_ternary('?', I(1), I(2), I(3)); }, true, 2},
      {"0 ? 2 : 3", [] { return exp_make_ternary('?', I(0), I(2), I(3)); }, true, 3},
      {"-5", [] { return U('-', I(5)); }, true, static_cast<kam_vma>(-5)},
      {"~0", [] { return U('~', I(0)); }, true, ~static_cast<kam_vma>(0)},
      {"!7", [] { return U('!', I(7)); }, true, 0},
      {"LOG2CEIL(0)", [] { return U(LOG2CEIL, I(0)); }, true, 0},
      {"LOG2CEIL(1)", [] { return U(LOG2CEIL, I(1)); }, true, 0},
      {"LOG2CEIL(3)", [] { return U(LOG2CEIL, I(3)); }, true, 2},
      {"LOG2CEIL(4097)", [] { return U(LOG2CEIL, I(4097)); }, true, 13},
      {"MAX(3, 9)", [] { return B(MAX_K, I(3), I(9)); }, true, 9},
      {"(1 + 2) << 4", [] { return B(LSHIFT, B('+', I(1), I(2)), I(4)); }, true, 48},
      {"ALIGN(8)", [] { return U(ALIGN_K, I(8)); }, false, 0},
      {"ALIGN(5, 8)", [] { return B(ALIGN_K, I(5), I(8)); }, false, 0},
      {"NEXT(8)", [] { return U(NEXT, I(8)); }, false, 0},
      {"ABSOLUTE(8)", [] { return U(ABSOLUTE, I(8)); }, false, 0},
      {"DATA_SEGMENT_END(8)", [] { return U(DATA_SEGMENT_END, I(8)); }, false, 0},
      {"DATA_SEGMENT_ALIGN(1, 2)", [] { return B(DATA_SEGMENT_ALIGN, I(1), I(2)); }, false, 0},
      {"a + 1", [] { return B('+', N("a"), I(1)); }, false, 0},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.what);
    exp_tree_node* t = c.make();
    EXPECT_EQ(t->type.node_class == etree_value, c.folded);
    if (c.folded) {
      EXPECT_EQ(t->type.token, INT);
      EXPECT_EQ(t->value.value, c.value);
      // A folded number carries no digit string. Fills take their width from that string, so a
      // leftover one could change the size of a fill.
      EXPECT_EQ(t->value.str, nullptr);
    }
    // Checked for folded and unfolded nodes alike: folding must keep the script position, since
    // error messages print it.
    EXPECT_STREQ(t->type.file_name, "script.ld");
    EXPECT_EQ(t->type.line, 3u);
  }
  // x = 2 * 3 folds its source; the assignment itself stays.
  exp_tree_node* a = exp_make_assign("x", B('*', I(2), I(3)), false);
  // An assignment must survive construction even with a constant source, because evaluating it is
  // what defines the symbol.
  EXPECT_EQ(a->type.node_class, etree_assign);
  EXPECT_EQ(a->assign.src->type.node_class, etree_value);
}

// --- Operators and builtins --------------------------------------------------------------

struct eval_case {
  const char* what;
  std::function<exp_tree_node*()> make;
  // A raw phase number. Going by the case labels, 0 is the first phase, 1 the mark phase, and 2 a
  // later one that still comes before the final phase.
  int phase;
  bool in_text;  // dot in .text (else in the absolute section)
  kam_vma dot;
  // The result in the form that show() prints, so section and value are checked together.
  const char* expect;
};

// The section rows turn on how a bare number is read. With dot in .text it is an offset in that
// section, so sym + 4 stays .text 0x18. Outside, the number is absolute, so both sides become
// absolute first: 0x1000 + 0x14 + 4 = 0x1018. Operands from different sections are made absolute
// too: dsym - sym is 0x2008 - 0x1014 = 0xff4. Subtracting within one section gives a plain number
// in .text but an absolute 0 outside.
TEST_F(Expr, OperatorsAndBuiltins) {
  // Without this ADDR and LOADADDR would be invalid and SIZEOF(.data) would give the earlier size
  // 0x40.
  processed_all();
  // Division and modulo are signed: -10 / 3 is -3 and -10 % 3 is -1, shown in 64-bit two's
  // complement. Comparisons are unsigned, so 10 < -1 holds. The shift count wraps at 64, so 10 <<
  // 65 is 10 << 1 = 0x14, and the right shift fills with zeros, so -10 >> 60 leaves the top four
  // bits, 0xf. Comparisons and logical && and || give plain numbers, while !ten stays absolute.
  const eval_case cases[] = {
      // Arithmetic on symbols (unfolded), absolute context.
      {"ten + 3", [] { return B('+', N("ten"), I(3)); }, 2, false, 0, "abs 0xd"},
      {"ten - 3", [] { return B('-', N("ten"), I(3)); }, 2, false, 0, "abs 0x7"},
      {"ten * 3", [] { return B('*', N("ten"), I(3)); }, 2, false, 0, "abs 0x1e"},
      {"ten / 3", [] { return B('/', N("ten"), I(3)); }, 2, false, 0, "abs 0x3"},
      {"ten % 3", [] { return B('%', N("ten"), I(3)); }, 2, false, 0, "abs 0x1"},
      {"-ten / 3 is signed", [] { return B('/', U('-', N("ten")), I(3)); }, 2, false, 0,
       "abs 0xfffffffffffffffd"},
      {"-ten % 3 is signed", [] { return B('%', U('-', N("ten")), I(3)); }, 2, false, 0,
       "abs 0xffffffffffffffff"},
      {"ten / -1", [] { return B('/', N("ten"), I(~0ull)); }, 2, false, 0,
       "abs 0xfffffffffffffff6"},
      {"ten << 65", [] { return B(LSHIFT, N("ten"), I(65)); }, 2, false, 0, "abs 0x14"},
      {"-1 >> 60 is logical", [] { return B(RSHIFT, U('-', N("ten")), I(60)); }, 2, false, 0,
       "abs 0xf"},
      {"ten & 6", [] { return B('&', N("ten"), I(6)); }, 2, false, 0, "abs 0x2"},
      {"ten | 5", [] { return B('|', N("ten"), I(5)); }, 2, false, 0, "abs 0xf"},
      {"ten ^ 3", [] { return B('^', N("ten"), I(3)); }, 2, false, 0, "abs 0x9"},
      {"ten == 10", [] { return B(EQ, N("ten"), I(10)); }, 2, false, 0, "num 0x1"},
      {"ten != 10", [] { return B(NE, N("ten"), I(10)); }, 2, false, 0, "num 0"},
      {"ten < -1 is unsigned", [] { return B('<', N("ten"), I(~0ull)); }, 2, false, 0,
       "num 0x1"},
      {"ten > 9", [] { return B('>', N("ten"), I(9)); }, 2, false, 0, "num 0x1"},
      {"ten <= 9", [] { return B(LE, N("ten"), I(9)); }, 2, false, 0, "num 0"},
      {"ten >= 10", [] { return B(GE, N("ten"), I(10)); }, 2, false, 0, "num 0x1"},
      {"ten && 0", [] { return B(ANDAND, N("ten"), I(0)); }, 2, false, 0, "num 0"},
      {"ten || 0", [] { return B(OROR, N("ten"), I(0)); }, 2, false, 0, "num 0x1"},
      {"!ten", [] { return U('!', N("ten")); }, 2, false, 0, "abs 0"},
      {"~ten", [] { return U('~', N("ten")); }, 2, false, 0, "abs 0xfffffffffffffff5"},
      {"MAX(ten, 3)", [] { return B(MAX_K, N("ten"), I(3)); }, 2, false, 0, "abs 0xa"},
      {"MIN(ten, 3)", [] { return B(MIN_K, N("ten"), I(3)); }, 2, false, 0, "abs 0x3"},
      {"ten ? 1 : 2", [] { return exp_make_ternary('?', N("ten"), I(1), I(2)); }, 2, false, 0,
       "abs 0x1"},
      {"LOG2CEIL(ten)", [] { return U(LOG2CEIL, N("ten")); }, 2, false, 0, "num 0x4"},
      // Dot, ALIGN and NEXT.
      {". outside SECTIONS", [] { return N("."); }, 2, false, 0x1234, "abs 0x1234"},
      {". in .text", [] { return N("."); }, 2, true, 0x1100, ".text 0x100"},
      {"ALIGN(0x100)", [] { return U(ALIGN_K, I(0x100)); }, 2, false, 0x1010, "abs 0x1100"},
      {"ALIGN(0x100) in .text", [] { return U(ALIGN_K, I(0x100)); }, 2, true, 0x1010,
       ".text 0x100"},
      {"ALIGN(8) in first phase", [] { return U(ALIGN_K, I(8)); }, 0, false, 3, "invalid"},
      {"ALIGN(0x13, 8)", [] { return B(ALIGN_K, I(0x13), I(8)); }, 2, false, 0, "abs 0x18"},
      {"NEXT(0x100) in .text", [] { return U(NEXT, I(0x100)); }, 2, true, 0x1010,
       "abs 0x1100"},
      {"ABSOLUTE(.) in .text", [] { return U(ABSOLUTE, N(".")); }, 2, true, 0x1010,
       "abs 0x1010"},
      // Section-relative arithmetic.
      {"sym", [] { return N("sym"); }, 2, false, 0, ".text 0x14"},
      {"sym + 4 keeps .text", [] { return B('+', N("sym"), I(4)); }, 2, true, 0,
       ".text 0x18"},
      {"4 + sym keeps .text", [] { return B('+', I(4), N("sym")); }, 2, true, 0,
       ".text 0x18"},
      {"sym + 4 outside: 4 is absolute", [] { return B('+', N("sym"), I(4)); }, 2, false, 0,
       "abs 0x1018"},
      {"MAX(sym, 0x20) in .text", [] { return B(MAX_K, N("sym"), I(0x20)); }, 2, true, 0,
       ".text 0x20"},
      {"sym - sym is a number", [] { return B('-', N("sym"), N("sym")); }, 2, true, 0,
       "num 0"},
      {"sym - sym absolute outside", [] { return B('-', N("sym"), N("sym")); }, 2, false, 0,
       "abs 0"},
      {"dsym - sym across sections", [] { return B('-', N("dsym"), N("sym")); }, 2, false, 0,
       "abs 0xff4"},
      {"ABSOLUTE(sym)", [] { return U(ABSOLUTE, N("sym")); }, 2, false, 0, "abs 0x1014"},
      {"sym in the mark phase before mapping", [] { return N("lost"); }, 1, false, 0,
       ".orphan 0x2"},
      {"a value in .text is a number", [] { return I(7); }, 2, true, 0, "num 0x7"},
      {"a value outside is absolute", [] { return I(7); }, 2, false, 0, "abs 0x7"},
      // Output-section queries.
      {"ADDR(.text)", [] { return exp_make_name(ADDR, ".text"); }, 2, false, 0, ".text 0"},
      {"ABSOLUTE(ADDR(.text))", [] { return U(ABSOLUTE, exp_make_name(ADDR, ".text")); }, 2,
       false, 0, "abs 0x1000"},
      {"ADDR in the first phase", [] { return exp_make_name(ADDR, ".text"); }, 0, false, 0,
       "invalid"},
      {"SIZEOF(.data)", [] { return exp_make_name(SIZEOF, ".data"); }, 2, false, 0,
       "num 0x80"},
      {"ALIGNOF(.text)", [] { return exp_make_name(ALIGNOF, ".text"); }, 2, false, 0,
       "num 0x10"},
      {"SIZEOF(.nosuch) before final", [] { return exp_make_name(SIZEOF, ".nosuch"); }, 2,
       false, 0, "num 0"},
      {"LOADADDR(.text)", [] { return exp_make_name(LOADADDR, ".text"); }, 2, false, 0,
       "abs 0x9000"},
      {"SIZEOF_HEADERS", [] { return exp_make_name(SIZEOF_HEADERS, nullptr); }, 2, false, 0,
       "num 0x40"},
      {"SIZEOF_HEADERS in mark", [] { return exp_make_name(SIZEOF_HEADERS, nullptr); }, 1,
       false, 0, "num 0"},
      {"SIZEOF_HEADERS in first", [] { return exp_make_name(SIZEOF_HEADERS, nullptr); }, 0,
       false, 0, "invalid"},
      {"DEFINED(sym)", [] { return exp_make_name(DEFINED, "sym"); }, 0, false, 0, "num 0x1"},
      {"DEFINED(nope)", [] { return exp_make_name(DEFINED, "nope"); }, 0, false, 0, "num 0"},
      {"ORIGIN(ram)", [] { return exp_make_name(ORIGIN, "ram"); }, 2, false, 0, "abs 0x8000"},
      {"LENGTH(ram)", [] { return exp_make_name(LENGTH, "ram"); }, 2, false, 0, "num 0x1000"},
      {"CONSTANT(MAXPAGESIZE)", [] { return exp_make_name(CONSTANT, "MAXPAGESIZE"); }, 2,
       false, 0, "num 0x10000"},
      {"CONSTANT(COMMONPAGESIZE)", [] { return exp_make_name(CONSTANT, "COMMONPAGESIZE"); },
       2, false, 0, "num 0x1000"},
      {"SEGMENT_START(text-segment)",
       [] { return B(SEGMENT_START, I(0x10000), exp_make_name(NAME, "text-segment")); }, 2,
       false, 0, "abs 0x400000"},
      {"SEGMENT_START(other)",
       [] { return B(SEGMENT_START, I(0x10000), exp_make_name(NAME, "data-segment")); }, 2,
       false, 0, "abs 0x10000"},
  };
  // Dot is passed in as an address, and the result is relative when dot lies in .text: 0x1010
  // aligned to 0x100 is 0x1100, shown as .text 0x100. NEXT rounds the same way but gives the
  // absolute 0x1100. SIZEOF_HEADERS depends on the phase: invalid in the first, 0 in the mark
  // phase, and the hook's 0x40 later.
  for (const eval_case& c : cases) {
    SCOPED_TRACE(c.what);
    exp_tree_node* t = c.make();
    EXPECT_EQ(show(eval(t, c.phase, c.in_text ? text : nullptr, c.dot)), c.expect);
  }
}


TEST_F(Expr, SaneExprAndSectionQueriesBeforeAddresses) {
  // SANE_EXPR: numbers stay numbers outside SECTIONS.
  processed_all();
  // With the flag on, even ten + 3 loses the absolute section and becomes a plain 0xd. The flag is
  // global and is switched off again below, because the LOADADDR expectation further down is for
  // normal mode.
  link_config.sane_expr = true;
  EXPECT_EQ(show(eval(I(7), 2)), "num 0x7");
  EXPECT_EQ(show(eval(B('+', N("ten"), I(3)), 2)), "num 0xd");
  link_config.sane_expr = false;
  // Before its address is processed: no ADDR, the previous size for SIZEOF.
  data_os->processed_vma = 0;
  // Only the load address of .text is withdrawn, which shows that LOADADDR follows processed_lma
  // and not processed_vma.
  text_os->processed_lma = 0;
  EXPECT_EQ(show(eval(exp_make_name(SIZEOF, ".data"), 2)), "num 0x40");
  EXPECT_EQ(show(eval(exp_make_name(ADDR, ".data"), 2)), "invalid");
  EXPECT_EQ(show(eval(exp_make_name(LOADADDR, ".text"), 2)), "invalid");
  // A load-base expression gives LOADADDR.
  text_os->processed_lma = 1;
  // The load base wins over the section's own LMA of 0x9000: 10 + 0x5000 = 0x500a.
  text_os->load_base = B('+', N("ten"), I(0x5000));
  EXPECT_EQ(show(eval(exp_make_name(LOADADDR, ".text"), 2)), "abs 0x500a");
  // NEXT_SECTION: the next statement with a section after the current one.
  exp_state.phase = 2;
  // The statement passed in is the starting point of the search. From .text the next one is .data,
  // whose address is still marked unprocessed, so SIZEOF gives the earlier size 0x40 and not 0x80.
  exp_fold_plain(exp_make_name(SIZEOF, "NEXT_SECTION"), text_os);
  EXPECT_EQ(show(exp_state.result), "num 0x40");
  // Nothing with a section follows .data, so the size is 0 and the result is still valid.
  exp_fold_plain(exp_make_name(SIZEOF, "NEXT_SECTION"), data_os);
  EXPECT_EQ(show(exp_state.result), "num 0");
  // Outside an evaluation the name stands for abs_output_section, so the folds above must not
  // leave it bound to .data.
  EXPECT_EQ(exp_out_section_by_name("NEXT_SECTION"), abs_output_section);
}

TEST_F(Expr, SegmentStartWarnsOnceAboutPageMultiples) {
  // A multiple of the common page size 0x1000 but not of the maximum 0x10000, which is the case
  // that warns.
  text_seg.value = 0x401000;
  out->file_flags |= KAM_FILE_D_PAGED;
  // One node is evaluated in two phases. Both times it gives the segment's value rather than the
  // default 0x10000, but the warning may appear only once.
  exp_tree_node* t = B(SEGMENT_START, I(0x10000), exp_make_name(NAME, "text-segment"));
  std::string err = capture_stderr([&] {
    EXPECT_EQ(show(eval(t, 2)), "abs 0x401000");
    EXPECT_EQ(show(eval(t, 3)), "abs 0x401000");
  });
  // Comparing all of stderr, not searching in it, is what proves that the second evaluation stayed
  // silent.
  EXPECT_EQ(err, "vk: warning: address of `text-segment' isn't multiple of maximum page size\n");
  EXPECT_TRUE(text_seg.used);
}

// --- Assignments -----------------------------------------------------------------------

TEST_F(Expr, AssignmentsDefineScriptSymbols) {
  // x = 2 * 3 outside SECTIONS: absolute 6, defined by the script.
  exp_tree_node* a = exp_make_assign("x", B('*', I(2), I(3)), false);
  // The returned value is ignored; the effect to check is the entry in the link hash table.
  eval(a, 2);
  kam_link_hash_entry* x = sym("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->type, link_sym_defined);
  EXPECT_TRUE(kam_is_abs_section(x->def_section));
  EXPECT_EQ(x->def_value, 6u);
  EXPECT_TRUE(x->script_defined);
  EXPECT_FALSE(x->linker_defined);
  EXPECT_EQ(show(eval(exp_make_name(DEFINED, "x"), 2)), "num 0x1");
  // A plain number inside a section is relative to it; dot there too.
  eval(exp_make_assign("y", I(4), false), 2, text, 0x1010);
  EXPECT_EQ(sym("y")->def_section, text);
  EXPECT_EQ(sym("y")->def_value, 4u);
  eval(exp_make_assign("here", N("."), false), 2, text, 0x1010);
  EXPECT_EQ(sym("here")->def_section, text);
  EXPECT_EQ(sym("here")->def_value, 0x10u);
  EXPECT_TRUE(sym("here")->rel_from_abs);
  // A hidden assignment from one symbol asks the target to hide it and to
  // copy the source's kind; the source counts as referenced.
  eval(exp_make_assign("alias", N("sym"), true), 2);
  // Equality with the full list also shows that the plain assignments before this one called
  // neither hook, and that hiding comes before copying.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"hide alias", "copy sym to alias"}));
  EXPECT_TRUE(sym("sym")->regular_ref);
  // A node the linker made (line 0) marks its symbol linker-defined.
  exp_tree_node* made = exp_make_assign("made", I(1), false);
  made->type.line = 0;
  eval(made, 2);
  EXPECT_TRUE(sym("made")->linker_defined);
  // Undefined names in the source: the symbol is created undefined and the
  // assignment does not take effect before the final phase.
  eval(exp_make_assign("z", N("later"), false), 2);
  EXPECT_EQ(sym("later")->type, link_sym_undefined);
  EXPECT_EQ(sym("z")->type, link_sym_defined);  // a fresh symbol counts as 0
  EXPECT_EQ(sym("z")->def_value, 0u);
}

TEST_F(Expr, SelfReferenceAndProvide) {
  // a = a + 1 with a from an object: the self-reference clears the
  // assignment in early phases.
  define("a", in_text, 1);
  // Phase 1 is an early phase, so the object's definition has to survive untouched: still in the
  // input section and not marked as coming from the script.
  eval(exp_make_assign("a", B('+', N("a"), I(1)), false), 1);
  EXPECT_EQ(sym("a")->def_section, in_text);
  EXPECT_FALSE(sym("a")->script_defined);
  // PROVIDE of a symbol an object defines: left alone, still a PROVIDE.
  exp_tree_node* p = exp_make_provide("sym", I(1), false);
  eval(p, 2);
  EXPECT_EQ(p->type.node_class, etree_provide);
  EXPECT_EQ(sym("sym")->def_section, in_text);
  // Only referenced: defined, and the node becomes a PROVIDE that took effect.
  kam_link_hash_entry* f = sym("foo", true);
  f->type = link_sym_undefined;
  exp_tree_node* q = exp_make_provide("foo", I(1), false);
  eval(q, 2);
  // The node is changed in place, so whoever holds the tree can see that this PROVIDE has defined
  // its symbol.
  EXPECT_EQ(q->type.node_class, etree_provided);
  EXPECT_EQ(sym("foo")->type, link_sym_defined);
  EXPECT_EQ(sym("foo")->def_value, 1u);
  // Never referenced: nothing.
  exp_tree_node* r = exp_make_provide("unused", I(1), false);
  eval(r, 2);
  // The lookup does not create, so null shows that evaluating an unneeded PROVIDE leaves no entry
  // behind.
  EXPECT_EQ(sym("unused"), nullptr);
  EXPECT_EQ(r->type.node_class, etree_provide);
  // The fixed phase gives the value without redefining.
  exp_state.phase = lang_fixed_phase;
  eval(exp_make_assign("foo", I(9), false), lang_fixed_phase);
  // The 9 is ignored: the symbol keeps its 1, and the result below reports that 1 as well.
  EXPECT_EQ(sym("foo")->def_value, 1u);
  EXPECT_EQ(show(exp_state.result), "abs 0x1");
}

TEST_F(Expr, ScriptDefinitionOverObjectIsReported) {
  // sym comes from an object (.text + 0x14), and the script gives it the value 5 in the final
  // phase.
  eval(exp_make_assign("sym", I(5), false), lang_final_phase);
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"duplicate sym 5"}));
  EXPECT_TRUE(hooks.warning_flag_seen);
  // The flag is raised for the callback only. If it stayed set, later genuine duplicates would be
  // treated as warnings too.
  EXPECT_FALSE(link_info.multiple_definition_is_warning);
  // The duplicate is reported, yet the script wins: the symbol has moved from the input .text to
  // the absolute section.
  EXPECT_TRUE(kam_is_abs_section(sym("sym")->def_section));
}

TEST_F(Expr, DefinedSeesOnlyThisPass) {
  eval(exp_make_assign("s", I(1), false), 2);
  EXPECT_EQ(show(eval(exp_make_name(DEFINED, "s"), 2)), "num 0x1");
  // Nothing has removed s from the table. Raising the pass counter alone turns the answer from 1
  // to 0, until the assignment is evaluated again.
  lang_statement_iteration = 1;  // a new pass: not yet assigned in it
  EXPECT_EQ(show(eval(exp_make_name(DEFINED, "s"), 2)), "num 0");
}

TEST_F(Expr, SettleMakesFinalSymbolsSectionRelative) {
  // Done before the assignment, so .data's address counts as known when settling looks for a
  // section.
  processed_all();
  // _end = . outside SECTIONS in the final phase, with dot inside .data.
  eval(exp_make_assign("_end", N("."), false), lang_final_phase, nullptr, 0x2010);
  // The symbol is still absolute at this point; the section is found only by the settling step,
  // which therefore has to run after the assignment.
  EXPECT_TRUE(kam_is_abs_section(sym("_end")->def_section));
  exp_script_symbols_settle();
  EXPECT_EQ(sym("_end")->def_section, data);
  // The address itself does not change: .data at 0x2000 plus 0x10 is the same 0x2010.
  EXPECT_EQ(sym("_end")->def_value, 0x10u);
}

TEST_F(Expr, AssignmentsToDot) {
  // The caller's dot is an address even inside a section. In .text the sum is formed on offsets,
  // 0x10 + 0x20 = 0x30, and converted back on storing: 0x1030.
  kam_vma dot = 0x1010;
  exp_state.phase = lang_allocating_phase;
  exp_fold_with_dot(exp_make_assign(".", B('+', N("."), I(0x20)), false), text_os, text, &dot);
  EXPECT_EQ(dot, 0x1030u);
  dot = 0x10;
  // With no output section the number is taken as the address itself.
  exp_fold_with_dot(exp_make_assign(".", I(0x100), false), nullptr, kam_abs_section(), &dot);
  EXPECT_EQ(dot, 0x100u);
  // The mark phase keeps a section whose dot assignment may add space.
  struct keep_case {
    const char* what;
    std::function<exp_tree_node*()> src;
    bool kept;
  };
  // Assignments that plainly add nothing must not keep the section: a zero, dot plus zero, and the
  // ALIGN form that leaves an empty section empty. An undefined name counts as possibly adding
  // space, so the section is kept.
  const keep_case cases[] = {
      {". = 0", [] { return I(0); }, false},
      {". = . + 0", [] { return B('+', N("."), I(0)); }, false},
      {". = ALIGN(. != 0 ? 8 : 1)",
       [] { return U(ALIGN_K, exp_make_ternary('?', B(NE, N("."), I(0)), I(8), I(1))); }, false},
      {". = . + 4", [] { return B('+', N("."), I(4)); }, true},
      {". = undefined", [] { return N("undefined_here"); }, true},
  };
  for (const keep_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag stays on the shared section once set, so it is cleared in each round. Otherwise a
    // row that keeps the section would decide the rows after it.
    text->flags &= ~KAM_SEC_KEEP;
    // Dot starts at the address of .text, as if the section were still empty.
    kam_vma d = 0x1000;
    exp_state.phase = lang_mark_phase;
    exp_fold_with_dot(exp_make_assign(".", c.src(), false), text_os, text, &d);
    EXPECT_EQ((text->flags & KAM_SEC_KEEP) != 0, c.kept);
  }
  // In the first phase nothing happens.
  dot = 5;
  exp_state.phase = lang_first_phase;
  exp_fold_with_dot(exp_make_assign(".", I(0x100), false), nullptr, kam_abs_section(), &dot);
  EXPECT_EQ(dot, 5u);
  // The result is invalid too, so a caller cannot mistake it for a completed assignment.
  EXPECT_FALSE(exp_state.result.valid);
}

TEST_F(Expr, DataSegmentStateMachine) {
  // A reference to the global state: the test reads it after each step and also forces phases by
  // hand, to reach states that one pass over the three expressions does not produce.
  exp_data_seg& ds = exp_state.data_segment;
  // RELRO changes what DATA_SEGMENT_ALIGN returns: while it is on, dot is rounded up to the
  // maximum page, 0x10234 to 0x20000. With it off, dot's offset in the page is added.
  link_info.relro = 1;
  // The three trees are reused in every state, so any difference in their results comes from the
  // state and not from the expressions.
  exp_tree_node* dsa = B(DATA_SEGMENT_ALIGN, I(0x10000), I(0x1000));
  exp_tree_node* relro_end = B(DATA_SEGMENT_RELRO_END, N("."), I(0x10));
  exp_tree_node* dse = U(DATA_SEGMENT_END, N("."));
  // First pass: the three are seen in order.
  EXPECT_EQ(show(eval(dsa, 2, nullptr, 0x10234)), "abs 0x20000");
  EXPECT_EQ(ds.phase, exp_seg_align_seen);
  EXPECT_EQ(ds.base, 0x20000u);
  EXPECT_EQ(ds.relro_marker, 1);
  EXPECT_EQ(show(eval(relro_end, 2, nullptr, 0x20f00)), "abs 0x20f00");
  EXPECT_EQ(ds.phase, exp_seg_relro_end_seen);
  // The recorded end includes the second operand, 0x20f00 + 0x10, while the expression itself
  // returns dot unchanged.
  EXPECT_EQ(ds.relro_end, 0x20f10u);
  // The marker was 1 after ALIGN and becomes 2 here, so it records that ALIGN came before
  // RELRO_END.
  EXPECT_EQ(ds.relro_marker, 2);
  EXPECT_EQ(show(eval(dse, 2, nullptr, 0x21000)), "abs 0x21000");
  EXPECT_EQ(ds.phase, exp_seg_end_seen);
  EXPECT_EQ(ds.end, 0x21000u);
  // Relro adjust: the base again, and the relro end rounded to a page.
  ds.phase = exp_seg_relro_adjust;
  // In this phase DATA_SEGMENT_ALIGN returns the stored base and ignores dot, so an arbitrary base
  // shows that nothing is recomputed.
  ds.base = 0x2f000;
  EXPECT_EQ(show(eval(dsa, 2, nullptr, 0x10234)), "abs 0x2f000");
  // Dot plus the operand is 0x3ff10, which is rounded up to the page boundary 0x40000. The operand
  // is then taken off again, so dot moves to 0x3fff0.
  EXPECT_EQ(show(eval(relro_end, 2, nullptr, 0x3ff00)), "abs 0x3fff0");
  EXPECT_EQ(ds.relro_end, 0x40000u);
  // Here dot plus the operand is already 0x40000, so no padding is added and a second evaluation
  // is stable.
  EXPECT_EQ(show(eval(relro_end, 2, nullptr, 0x3fff0)), "abs 0x3fff0");
  // Adjust: the common-page offset.
  ds.phase = exp_seg_adjust;
  // The rounded base 0x20000 plus dot's offset in the large page, 0x234, rounded up to the common
  // page 0x1000.
  EXPECT_EQ(show(eval(dsa, 2, nullptr, 0x10234)), "abs 0x21000");
  // Done, with RELRO off: dot's offset in the page is kept.
  link_info.relro = 0;
  ds.phase = exp_seg_done;
  // The same base, now with the exact offset: 0x20000 + 0x234.
  EXPECT_EQ(show(eval(dsa, 2, nullptr, 0x10234)), "abs 0x20234");
  // Seen twice in one pass, in the first phase, or inside a section: invalid.
  ds.phase = exp_seg_end_seen;
  EXPECT_EQ(show(eval(dsa, 2, nullptr, 0x10234)), "invalid");
  // Back to the start state, so that the next three rows are invalid for their own reasons: the
  // first phase, dot inside .text, and an END with no ALIGN before it.
  ds.phase = exp_seg_none;
  EXPECT_EQ(show(eval(dsa, 0, nullptr, 0x10234)), "invalid");
  EXPECT_EQ(show(eval(dsa, 2, text, 0x1000)), "invalid");
  EXPECT_EQ(show(eval(dse, 2, nullptr, 0)), "invalid");
  // A zero page size never divides.
  ds.phase = exp_seg_relro_adjust;
  // The relro-adjust phase is the one that rounds to this page size. With zero the rounding is
  // skipped and dot comes back as it was.
  ds.relro_page_size = 0;
  EXPECT_EQ(show(eval(relro_end, 2, nullptr, 0x123)), "abs 0x123");
}

// --- Fills, alignments and constant evaluations ----------------------------------------------

TEST_F(Expr, FillsAndAlignments) {
  struct fill_case {
    exp_tree_node* tree;
    std::vector<uint8_t> bytes;
  };
  // The digit string sets the width of a fill: "123" has an odd digit count and becomes two bytes,
  // 01 23, and "0000" gives two zero bytes because leading zeros count. A number without a string
  // is always four bytes, highest first, so the top of 0x1122334455 is cut off.
  const fill_case fills[] = {
      {exp_make_bigint(0x123, "123"), {0x01, 0x23}},
      {exp_make_bigint(0x12345678, "12345678"), {0x12, 0x34, 0x56, 0x78}},
      {exp_make_bigint(0, "0000"), {0, 0}},
      {exp_make_int(5), {0, 0, 0, 5}},
      {exp_make_int(0x1122334455), {0x22, 0x33, 0x44, 0x55}},
  };
  for (const fill_case& c : fills) {
    fill_type* f = exp_eval_fill(c.tree, nullptr, "fill value");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + f->size), c.bytes);
  }
  // A missing expression gives no fill at all, which callers can tell from a fill of zero bytes.
  EXPECT_EQ(exp_eval_fill(nullptr, nullptr, "fill value"), nullptr);

  // The result is the exponent, rounded up: 3 gives 2 and 17 gives 5. Both 0 and 1 give 0. The
  // largest value gives -1, the same result as a missing expression.
  const std::pair<kam_vma, int> aligns[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {16, 4},
                                            {17, 5}, {~0ull, -1}};
  for (auto [v, n] : aligns) EXPECT_EQ(exp_eval_int(exp_make_int(v), nullptr, "x"), n) << v;
  EXPECT_EQ(exp_eval_int(nullptr, nullptr, "x"), -1);

  // Needed for the symbol lookups that follow; the constants above do not depend on a phase.
  exp_state.phase = lang_allocating_phase;
  processed_all();
  // The same symbol gives two answers: exp_eval_vma returns the offset in .text, and
  // exp_eval_abs_int adds the section's address 0x1000. The 99 is the default and must not appear
  // for a valid result.
  EXPECT_EQ(exp_eval_vma(N("sym"), nullptr, 99, "address"), 0x14u);  // not made absolute
  EXPECT_EQ(exp_eval_abs_int(N("sym"), 99, "address"), 0x1014u);
  // Invalid in the mark phase: the default, without a message.
  exp_state.phase = lang_mark_phase;
  // This one is valid in the mark phase with value 0, so the default is not used. The ALIGN of an
  // undefined name below has no value yet and falls back to 99.
  EXPECT_EQ(exp_eval_vma(exp_make_name(SIZEOF_HEADERS, nullptr), nullptr, 99, "x"), 0u);
  EXPECT_EQ(exp_eval_vma(U(ALIGN_K, N("later")), nullptr, 99, "x"), 99u);
}

// --- Printing ----------------------------------------------------------------------------------

TEST_F(Expr, Printer) {
  struct print_case {
    std::function<exp_tree_node*()> make;
    // Null marks the row whose expected text is assembled in the loop, because it contains the
    // numeric value of a token.
    const char* text;
  };
  // Infix operators print in parentheses, so nesting stays readable, but the ternary prints
  // without them. SEGMENT_START prints the name first although the tree holds the default value as
  // its left operand. The null tree is the one row that ends in a newline.
  const print_case cases[] = {
      {[] { return B('+', N("a"), I(4)); }, "(a + 0x4)"},
      {[] { return B(LSHIFT, N("a"), B(ANDAND, N("b"), N("c"))); }, "(a << (b && c))"},
      {[] { return B(ALIGN_K, N("a"), I(8)); }, "ALIGN (a, 0x8)"},
      {[] { return B(MAX_K, N("a"), N("b")); }, "MAX (a, b)"},
      {[] { return B(MIN_K, N("a"), N("b")); }, "MIN (a, b)"},
      {[] { return B(DATA_SEGMENT_ALIGN, N("a"), N("b")); }, "DATA_SEGMENT_ALIGN (a, b)"},
      {[] { return B(DATA_SEGMENT_RELRO_END, N("a"), I(0)); }, "DATA_SEGMENT_RELRO_END (a, 0x0)"},
      {[] { return B(SEGMENT_START, I(0x10000), N("text-segment")); },
       "SEGMENT_START (\"text-segment\", 0x10000)"},
      {[] { return exp_make_ternary('?', N("a"), N("b"), I(2)); }, "a?b:0x2"},
      {[] { return U(ALIGN_K, I(8)); }, "ALIGN (0x8)"},
      {[] { return U('-', N("a")); }, "- (a)"},
      {[] { return U(DATA_SEGMENT_END, N(".")); }, "DATA_SEGMENT_END (.)"},
      {[] { return exp_make_name(SIZEOF, ".text"); }, "SIZEOF (.text)"},
      {[] { return exp_make_name(SIZEOF_HEADERS, nullptr); }, "SIZEOF_HEADERS"},
      {[] { return exp_make_name(CONSTANT, "MAXPAGESIZE"); }, "CONSTANT (MAXPAGESIZE)"},
      {[] { return exp_make_assign("x", B('+', N("a"), I(4)), false); }, "x = (a + 0x4)"},
      {[] { return exp_make_provide("x", N("a"), true); }, "PROVIDE (x = a)"},
      {[] { return exp_make_assert(N("a"), "a is zero"); }, "ASSERT (a, a is zero)"},
      {[] { return exp_make_unary(VERSIONK, nullptr); }, nullptr},
      {[] { return nullptr; }, "NULL TREE\n"},
  };
  for (const print_case& c : cases) {
    exp_tree_node* t = c.make();
    if (c.text == nullptr)
      EXPECT_EQ(printed(t), "<code " + std::to_string(VERSIONK) + ">");
    else
      EXPECT_EQ(printed(t), c.text);
  }
  // Such a node prints the file that owns the section, then the section and the offset; "in.o" is
  // the name given to the input handle in SetUp.
  EXPECT_EQ(printed(exp_make_section_rel(in_text, 0x10)), "in.o:.text+0x10");
}

// --- Errors ------------------------------------------------------------------------------------

TEST_F(Expr, ErrorTexts) {
  struct error_case {
    const char* what;
    // Runs in a child process, because most of these errors end the process. A failed expectation
    // in the child would not reach the parent, so the functions report their own checks through
    // distinct _exit codes.
    std::function<void()> fn;
    // 1 is a fatal error. 99 means the function returned by itself, so these rows show that the
    // evaluation carried on.
    int status;
    // Compared with everything the child wrote to stderr; an empty string asserts that there was
    // no message.
    const char* err;
  };
  // Lets the one case that needs the fixture's .text capture an ordinary pointer by value.
  auto fixture = this;
  const error_case cases[] = {
      {"undefined symbol", [] { eval(N("nowhere"), lang_final_phase); }, 1,
       "vk:script.ld:3: undefined symbol `nowhere' referenced in expression\n"},
      {"undefined symbol assigning to dot",
       [] {
         kam_vma d = 0;
         exp_state.phase = lang_allocating_phase;
         exp_fold_with_dot(exp_make_assign(".", N("nowhere"), false), nullptr,
                           kam_abs_section(), &d);
       },
       1, "vk:script.ld:3: undefined symbol `nowhere' referenced in expression\n"},
      {"division by zero", [] { eval(B('/', N("ten"), I(0)), lang_allocating_phase); }, 1,
       "vk:script.ld:3 / by zero\n"},
      {"modulo by zero", [] { eval(B('%', N("ten"), I(0)), lang_final_phase); }, 1,
       "vk:script.ld:3 % by zero\n"},
      {"division by zero while parsing", [] { B('/', I(10), I(0)); }, 1,
       "vk:script.ld:3 / by zero\n"},
      {"division by zero in the mark phase",
       [] {
         // In the mark phase a zero divisor is tolerated and the left operand comes through
         // unchanged, 10 = 0xa.
         if (show(eval(B('/', N("ten"), I(0)), lang_mark_phase)) != "abs 0xa") _exit(3);
       },
       99, ""},
      {"nonconstant", [] { exp_state.phase = 2; exp_eval_vma(N("later"), nullptr, 0, "ORIGIN"); },
       1, "vk:script.ld:3: nonconstant expression for ORIGIN\n"},
      {"nonconstant alignment",
       [] { exp_state.phase = 0; exp_eval_int(U(ALIGN_K, I(4)), nullptr, "section alignment"); },
       1, "vk:script.ld:3: nonconstant expression for section alignment\n"},
      {"undefined section", [] { eval(exp_make_name(ADDR, ".nosuch"), lang_final_phase); }, 1,
       "vk:script.ld:3: undefined section `.nosuch' referenced in expression\n"},
      {"undefined region", [] { eval(exp_make_name(LENGTH, "rom"), 2); }, 1,
       "vk:script.ld:3: undefined MEMORY region `rom' referenced in expression\n"},
      {"unknown constant", [] { eval(exp_make_name(CONSTANT, "PAGE"), 2); }, 1,
       "vk:script.ld:3: unknown constant `PAGE' referenced in expression\n"},
      {"provide dot", [] { eval(exp_make_provide(".", I(0), false), 2); }, 1,
       "vk:script.ld:3 can not PROVIDE assignment to location counter\n"},
      {"dot outside sections",
       [] {
         exp_state.phase = 2;
         // The plain fold has no dot to assign to, and that is what makes the assignment invalid
         // here.
         exp_fold_plain(exp_make_assign(".", I(4), false), nullptr);
       },
       1, "vk:script.ld:3 assignment to location counter invalid outside of SECTIONS\n"},
      {"dot backwards",
       [=] {
         // The 0x10 is an offset in .text, so the target is 0x1010, which is below 0x1100. The
         // message shows both as addresses.
         kam_vma d = 0x1100;
         exp_state.phase = 2;
         exp_fold_with_dot(exp_make_assign(".", I(0x10), false), nullptr, fixture->text, &d);
       },
       1,
       "vk:script.ld:3 cannot move location counter backwards (from 00001100 to 00001010)\n"},
      {"invalid dot in the first phase is ignored",
       [] { eval(exp_make_assign(".", exp_make_name(SIZEOF_HEADERS, nullptr), false), 0); }, 99,
       ""},
      {"invalid dot",
       [] {
         kam_vma d = 0;
         exp_state.phase = 2;
         // ADDR of an unknown section is not fatal by itself in phase 2; it only makes the source
         // invalid, and the assignment to dot reports that.
         exp_fold_with_dot(exp_make_assign(".", exp_make_name(ADDR, ".nosuch"), false), nullptr,
                           kam_abs_section(), &d);
       },
       1, "vk:script.ld:3 invalid assignment to location counter\n"},
      {"unresolvable",
       [] {
         eval(N("lost"), lang_final_phase);
         // The error does not end the process, it clears output_ok. Status 4 would mean that the
         // message was printed but the link still counted as good.
         if (link_config.output_ok) _exit(4);
       },
       99, "vk:script.ld:3: unresolvable symbol `lost' referenced in expression\n"},
      {"assert",
       [] {
         eval(exp_make_assert(B(EQ, N("ten"), I(0)), "ten must be zero"), lang_final_phase);
         // This assertion holds and must print nothing, so the expected text has one line for the
         // two assertions.
         eval(exp_make_assert(B(EQ, N("ten"), I(10)), "ten must be ten"), lang_final_phase);
         if (link_config.output_ok) _exit(4);
       },
       99, "vk: ten must be zero\n"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in the parent so that each child starts with true and can see an evaluation clear it.
    link_config.output_ok = true;
    auto r = vktest::run_in_child(c.fn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
