/*
 * Parses the scanner's tokens by recursive descent and acts on each construct as it is recognized,
 * through calls to the statement, version, MRI and emulation functions; only expressions become
 * trees here. script_parse takes the marker token, runs the grammar it names and then demands the
 * end of input. Tokens come through peek and next, which share one token of lookahead. The
 * scanner's rules depend on its start state, so constructs are bracketed by enter and leave, which
 * hand an unread lookahead back to be scanned again. An error ends the program, so no function
 * reports failure to its caller.
 */
#include "linker/script/parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linker/emulation.h"
#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/lang_version.h"
#include "linker/messages.h"
#include "linker/mri.h"
#include "linker/script/lexer.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/errors.h"

namespace {

// --- Tokens, states and errors ------------------------------------------------------

int lookahead;
// True while `lookahead` and `lookahead_value` hold a token that was scanned but not yet taken.
// Only one token is ever held, which is what lets give_back undo it with a single
// lex_unread_token.
bool have_lookahead;
lex_token_value lookahead_value;

// Names of the constructs the error message mentions, innermost last.
constexpr int max_contexts = 20;
// Slots at or past context_count are stale: pop_context lowers the count and leaves the pointer in
// place. Only string literals are stored, so the entries need no owner.
const char* contexts[max_contexts];
int context_count;

// Nesting of the grammar's recursive constructs; past the limit the parse
// fails as the parser's stack would.
constexpr int max_depth = 10000;
// One counter shared by all the guarded functions, so an expression inside a statement inside an
// included file adds to the same total.
int depth;

// Passed to lang_wild_stmt_add with each input-section pattern. input_section_spec sets it just
// around the pattern inside KEEP, so it is false for patterns read anywhere else.
bool keep_flag;  // inside KEEP (...)

[[noreturn]] void parse_error(const char* what) {
  // An assumed script gets this extra message first, because the real trouble is more likely an
  // unrecognized file format than a bad script.
  if (lex_assumed_script)
    msg_stderr("%P:%s: file format not recognized; treating as linker script\n",
               lex_current_file_name());
  // The innermost name is printed at depths 1 to 19. With no context, or at 20 and deeper, the
  // plain message below is used.
  if (context_count >= 1 && context_count <= 19)
    msg_stderr("%F%P:%pS: %s in %s\n", nullptr, what, contexts[context_count - 1]);
  msg_stderr("%F%P:%pS: %s\n", nullptr, what);
  abort();  // %F has ended the program already
}

[[noreturn]] void syntax_error() { parse_error("syntax error"); }

// Counts one level of recursion for the lifetime of the object. Declare it first in any function
// that can reach itself through the input, so that deeply nested text ends in an error message
// instead of exhausting the C++ stack. Copying is disabled because a copy would decrement `depth`
// twice for one increment.
struct depth_guard {
  depth_guard() {
    if (++depth > max_depth) parse_error("memory exhausted");
  }
  ~depth_guard() { --depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

void push_context(const char* name) {
  // Past the last slot the name is dropped but the count still rises, so each pop_context still
  // matches its push_context.
  if (context_count < max_contexts) contexts[context_count] = name;
  ++context_count;
}
void pop_context() { --context_count; }

// Scans a token only if none is held, so repeated calls return the same one. The scan happens in
// the start state current at that moment, so a state change must come through enter or leave,
// never by a bare lex_begin call after a peek.
int peek() {
  if (!have_lookahead) {
    lookahead = yylex();
    // The value is saved beside the token because yylval is overwritten by each scan.
    lookahead_value = yylval;
    have_lookahead = true;
  }
  return lookahead;
}

// Takes the token and puts its value back in yylval. That value lasts only until the next scan, so
// callers copy yylval.name before they peek at what follows.
int next() {
  int t = peek();
  have_lookahead = false;
  yylval = lookahead_value;
  return t;
}

void expect(int t) {
  if (next() != t) syntax_error();
}

// Takes the token only on a match; otherwise it stays as the lookahead, so a chain of accept calls
// can test alternatives one after another.
bool accept(int t) {
  if (peek() != t) return false;
  next();
  return true;
}

// The text of the NAME just taken.
const char* take_name() {
  if (next() != NAME) syntax_error();
  return yylval.name;
}

// A state change: a token already read in the old state is given back and
// read again in the new one.
void give_back() {
  // Without this, a token scanned under the old rules would be consumed as if it belonged to the
  // new state. With no lookahead held there is nothing to undo, and unreading would give back a
  // token already consumed.
  if (have_lookahead) {
    lex_unread_token();
    have_lookahead = false;
  }
}
void enter(void (*begin)()) {
  give_back();
  begin();
}
// Pops one start state. Each enter needs exactly one leave on the path to a normal return; states
// nest, so an expression inside an expression state is simply one level deeper.
void leave() {
  give_back();
  lex_end_state();
}

// Two kinds of end: END closes one pushed input such as an INCLUDE file, and 0 closes the whole
// parse.
bool is_end(int t) { return t == 0 || t == END; }

// INCLUDE: the named file is opened and pushed on the scanner.
void include_file(const char* name) {
  // A lookahead belongs to the text after the INCLUDE, so it goes back to the outer input before
  // the new one is pushed on top. Otherwise it would be parsed ahead of the included file's first
  // token.
  give_back();
  FILE* f = fopen(name, "r");
  if (f == nullptr) {
    kam_set_error(KAM_E_SYSCALL);
    // %F ends the program, so `f` is not null below.
    msg_stderr("%F%P: cannot open linker script file %s: %E\n", name);
  }
  lex_include_file(f, name, input_flags.sysrooted);
  // The stream can be closed at once because the scanner has read it whole.
  fclose(f);
}

// --- Expressions ----------------------------------------------------------------------

exp_tree_node* exp();

// A higher number binds tighter. 0 means the token is no binary operator, which ends the operand
// loop in binary_rest.
int binary_precedence(int t) {
  switch (t) {
    case OROR: return 1;
    case ANDAND: return 2;
    case '|': return 3;
    case '^': return 4;
    case '&': return 5;
    case EQ: case NE: return 6;
    case '<': case '>': case LE: case GE: return 7;
    case LSHIFT: case RSHIFT: return 8;
    case '+': case '-': return 9;
    case '*': case '/': case '%': return 10;
    default: return 0;
  }
}

exp_tree_node* unary_exp();

// The binary operators of at least MIN precedence after LHS.
exp_tree_node* binary_rest(exp_tree_node* lhs, int min) {
  // Precedence climbing. For 1 + 2 * 3 - 4: '+' has 9 and reads 2; '*' has 10, which is more than
  // 9, so the inner call builds 2 * 3 as the right side. '-' has 9, not more, so 1 + (2 * 3)
  // becomes the left side and the loop goes on to subtract 4. Operators of equal rank thus group
  // to the left.
  for (;;) {
    int op = peek();
    int p = binary_precedence(op);
    if (p == 0 || p < min) return lhs;
    next();
    // The loop below repeats because several tighter ranks may follow: in a | b * c + d the first
    // pass folds b * c and the second adds d. Each recursive call has a higher minimum than its
    // caller, so this recursion is at most ten deep and needs no depth_guard.
    exp_tree_node* rhs = unary_exp();
    while (binary_precedence(peek()) > p) rhs = binary_rest(rhs, binary_precedence(peek()));
    lhs = exp_make_binary(op, lhs, rhs);
  }
}

// The ternary operator, right associative, after COND.
exp_tree_node* ternary_rest(exp_tree_node* cond) {
  if (!accept('?')) return cond;
  exp_tree_node* a = exp();
  expect(':');
  // Reading a full expression here makes the operator right associative: a ? b : c ? d : e groups
  // as a ? b : (c ? d : e).
  exp_tree_node* b = exp();
  return exp_make_ternary('?', cond, a, b);
}

exp_tree_node* exp() {
  // The minimum of 1 below admits every binary operator, since 0 is reserved for tokens that are
  // none.
  depth_guard guard;
  return ternary_rest(binary_rest(unary_exp(), 1));
}

// An expression whose first primary has been read already.
exp_tree_node* exp_after(exp_tree_node* first) {
  // Lets opt_exp_with_type go on after it has consumed a parenthesized operand: for (0x1000) + 4,
  // FIRST is 0x1000 and the scan resumes at '+'.
  depth_guard guard;
  return ternary_rest(binary_rest(first, 1));
}

const char* paren_script_name() {
  // The name inside the parentheses is scanned by script rules rather than the caller's expression
  // rules, so a section name is read as it would be at the top of a script. The state is dropped
  // before ')' so that what follows is scanned by the caller's rules again.
  enter(lex_begin_script);
  expect('(');
  const char* name = take_name();
  leave();
  expect(')');
  return name;
}

exp_tree_node* paren_exp() {
  expect('(');
  exp_tree_node* e = exp();
  expect(')');
  return e;
}

void two_args(exp_tree_node** a, exp_tree_node** b) {
  expect('(');
  *a = exp();
  expect(',');
  *b = exp();
  expect(')');
}

// Takes one token and builds the operand it starts. Parenthesized text and function arguments
// recurse into exp, so their precedence starts afresh.
exp_tree_node* primary_exp() {
  int t = next();
  exp_tree_node *a, *b;
  switch (t) {
    case '(': {
      exp_tree_node* e = exp();
      expect(')');
      return e;
    }
    case NEXT: return exp_make_unary(NEXT, paren_exp());
    case DEFINED: {
      expect('(');
      const char* n = take_name();
      expect(')');
      return exp_make_name(DEFINED, n);
    }
    case INT: return exp_make_bigint(yylval.integer, yylval.str);
    case SIZEOF_HEADERS: return exp_make_name(SIZEOF_HEADERS, nullptr);
    case ALIGNOF:
    case SIZEOF:
    case ADDR:
    case LOADADDR:
    case ORIGIN:
    case LENGTH:
      return exp_make_name(t, paren_script_name());
    case CONSTANT: {
      expect('(');
      const char* n = take_name();
      expect(')');
      return exp_make_name(CONSTANT, n);
    }
    case ABSOLUTE: return exp_make_unary(ABSOLUTE, paren_exp());
    case ALIGN_K:
      expect('(');
      a = exp();
      // ALIGN has two forms: ALIGN(a) becomes a unary node and ALIGN(a, b) a binary node, both
      // with the token ALIGN_K.
      if (accept(',')) {
        b = exp();
        expect(')');
        return exp_make_binary(ALIGN_K, a, b);
      }
      expect(')');
      return exp_make_unary(ALIGN_K, a);
    case DATA_SEGMENT_ALIGN:
      two_args(&a, &b);
      return exp_make_binary(DATA_SEGMENT_ALIGN, a, b);
    case DATA_SEGMENT_RELRO_END:
      two_args(&a, &b);
      // The operands are stored swapped: the second argument is the left operand and the first is
      // the right one. Code that walks this node must expect that order.
      return exp_make_binary(DATA_SEGMENT_RELRO_END, b, a);
    case DATA_SEGMENT_END: return exp_make_unary(DATA_SEGMENT_END, paren_exp());
    case SEGMENT_START: {
      enter(lex_begin_script);
      expect('(');
      const char* seg = take_name();
      leave();
      expect(',');
      exp_tree_node* def = exp();
      expect(')');
      // The default value is the left operand and the segment name, wrapped in a NAME node, is the
      // right one, the reverse of the written order.
      return exp_make_binary(SEGMENT_START, def, exp_make_name(NAME, seg));
    }
    // BLOCK(e) yields the same node as ALIGN(e).
    case BLOCK: return exp_make_unary(ALIGN_K, paren_exp());
    case NAME: return exp_make_name(NAME, yylval.name);
    case MAX_K:
    case MIN_K:
      two_args(&a, &b);
      return exp_make_binary(t, a, b);
    case ASSERT_K: {
      expect('(');
      a = exp();
      expect(',');
      const char* msg = take_name();
      expect(')');
      return exp_make_assert(a, msg);
    }
    case LOG2CEIL: return exp_make_unary(LOG2CEIL, paren_exp());
    default: syntax_error();
  }
}

// Prefix operators apply to the nearest operand, before any binary operator is seen, so -a * b is
// (-a) * b. The recursion handles runs such as !!x, and a unary plus leaves no node.
exp_tree_node* unary_exp() {
  depth_guard guard;
  switch (peek()) {
    case '-': next(); return exp_make_unary('-', unary_exp());
    case '!': next(); return exp_make_unary('!', unary_exp());
    case '~': next(); return exp_make_unary('~', unary_exp());
    case '+': next(); return unary_exp();
    default: return primary_exp();
  }
}

// Parses an expression from a context that scans by other rules. Finding the end of an expression
// always means peeking at the token after it; leave gives that token back so that the caller sees
// it scanned in its own state.
exp_tree_node* mustbe_exp() {
  enter(lex_begin_expression);
  exp_tree_node* e = exp();
  leave();
  return e;
}

fill_type* fill_exp() { return exp_eval_fill(mustbe_exp(), nullptr, "fill value"); }

// --- Assignments ------------------------------------------------------------------------

int compound_operator(int t) {
  switch (t) {
    case PLUSEQ: return '+';
    case MINUSEQ: return '-';
    case MULTEQ: return '*';
    case DIVEQ: return '/';
    case LSHIFTEQ: return LSHIFT;
    case RSHIFTEQ: return RSHIFT;
    case ANDEQ: return '&';
    case OREQ: return '|';
    case XOREQ: return '^';
    default: return 0;
  }
}

bool is_assign_op(int t) { return t == '=' || compound_operator(t) != 0; }

// NAME (taken already) '=' exp, or NAME op= exp.
void assignment_after_name(const char* name) {
  // The operator is taken before mustbe_exp switches state, so it is read by the caller's rules
  // and only the right side by expression rules.
  int op = next();
  if (!is_assign_op(op)) syntax_error();
  exp_tree_node* src = mustbe_exp();
  if (op == '=') {
    lang_assign_stmt_add(exp_make_assign(name, src, false));
  } else if (int bin = compound_operator(op); bin != 0) {
    // A compound form is rewritten as a plain one: x += 4 is stored as x = x + 4, with the old
    // value as the left operand.
    lang_assign_stmt_add(
        exp_make_assign(name, exp_make_binary(bin, exp_make_name(NAME, name), src), false));
  } else {
    syntax_error();
  }
}

void assignment() {
  int t = next();
  switch (t) {
    case NAME:
      assignment_after_name(yylval.name);
      return;
    case HIDDEN:
    case PROVIDE:
    case PROVIDE_HIDDEN: {
      expect('(');
      const char* name = take_name();
      // Only '=' is accepted inside the parentheses; compound operators are a syntax error here.
      expect('=');
      exp_tree_node* src = mustbe_exp();
      expect(')');
      if (t == HIDDEN)
        lang_assign_stmt_add(exp_make_assign(name, src, true));
      else
        lang_assign_stmt_add(exp_make_provide(name, src, t == PROVIDE_HIDDEN));
      return;
    }
    default:
      syntax_error();
  }
}

void separator() {
  int t = next();
  if (t != ';' && t != ',') syntax_error();
}

void assert_statement() {
  next();  // ASSERT
  // The state is entered before '(' and kept through the message, so the whole argument list is
  // scanned by expression rules.
  enter(lex_begin_expression);
  expect('(');
  exp_tree_node* cond = exp();
  expect(',');
  const char* msg = take_name();
  expect(')');
  leave();
  lang_assign_stmt_add(exp_make_assert(cond, msg));
}

// ENTRY, an assignment or ASSERT; false when the lookahead starts none.
bool statement_anywhere() {
  switch (peek()) {
    case ENTRY: {
      next();
      expect('(');
      lang_entry_set(take_name(), false);
      expect(')');
      return true;
    }
    case NAME:
    case HIDDEN:
    case PROVIDE:
    case PROVIDE_HIDDEN:
      assignment();
      separator();
      return true;
    case ASSERT_K:
      assert_statement();
      return true;
    default:
      return false;
  }
}

// --- Input-section specifications ------------------------------------------------------

lang_section_flag_info* sect_flags() {
  next();  // INPUT_SECTION_FLAGS
  expect('(');
  lang_section_flag_filter* list = nullptr;
  do {
    const char* n = take_name();
    auto* f = static_cast<lang_section_flag_filter*>(
        lang_pool_calloc(sizeof(lang_section_flag_filter)));
    // The '!' arrives as part of the name: "!SHF_WRITE" is stored as SHF_WRITE with must_be_clear
    // set.
    if (*n == '!') {
      f->must_be_clear = true;
      ++n;
    }
    f->name = n;
    // Built newest first, so A & !B gives the list B, A.
    f->next = list;
    list = f;
  } while (accept('&'));
  expect(')');
  auto* info = static_cast<lang_section_flag_info*>(lang_pool_calloc(sizeof(lang_section_flag_info)));
  info->list = list;
  return info;
}

// wildcard_maybe_exclude: [EXCLUDE_FILE '(' names ')'] NAME.
void wildcard_maybe_exclude(lang_wildcard_spec* w) {
  if (accept(EXCLUDE_FILE)) {
    expect('(');
    // Built newest first, as the grammar builds it.
    lang_name_list* list = nullptr;
    while (peek() == NAME) {
      auto* n = static_cast<lang_name_list*>(lang_pool_calloc(sizeof(lang_name_list)));
      n->name = take_name();
      n->next = list;
      list = n;
    }
    // EXCLUDE_FILE () with no names is an error.
    if (list == nullptr) syntax_error();
    expect(')');
    w->exclude_name_list = list;
  }
  w->name = take_name();
}

void wildcard_maybe_reverse(lang_wildcard_spec* w) {
  if (accept(REVERSE)) {
    expect('(');
    wildcard_maybe_exclude(w);
    expect(')');
    // REVERSE alone implies a sort by name. Callers that wrapped this in a sort keyword overwrite
    // `sorted` afterwards and leave `reversed` as set here.
    w->sorted = sort_by_name;
    w->reversed = true;
    return;
  }
  wildcard_maybe_exclude(w);
}

// Parses the file part of an input-section pattern with its optional sort. REVERSE (SORT_BY_NAME
// (x)) and SORT_BY_NAME (REVERSE (x)) end with the same fields: sort_by_name and reversed.
void filename_spec(lang_wildcard_spec* w) {
  switch (peek()) {
    case SORT_BY_NAME:
    case SORT_NONE: {
      int t = next();
      expect('(');
      wildcard_maybe_reverse(w);
      expect(')');
      // Assigned after the inner parse on purpose, since a nested REVERSE has stored sort_by_name
      // in `sorted`.
      w->sorted = t == SORT_BY_NAME ? sort_by_name : sort_by_none;
      return;
    }
    case REVERSE:
      next();
      expect('(');
      if (accept(SORT_BY_NAME)) {
        expect('(');
        wildcard_maybe_exclude(w);
        expect(')');
        expect(')');
        w->sorted = sort_by_name;
        w->reversed = true;
        return;
      }
      wildcard_maybe_exclude(w);
      expect(')');
      w->sorted = sort_by_name;
      w->reversed = true;
      return;
    default:
      wildcard_maybe_reverse(w);
  }
}

// sort_by_none records an explicit SORT_NONE, whereas sort_none is the answer for a token that
// asks for no sort.
uint32_t sort_of(int t) {
  switch (t) {
    case SORT_BY_NAME: return sort_by_name;
    case SORT_BY_ALIGNMENT: return sort_by_alignment;
    case SORT_NONE: return sort_by_none;
    case SORT_BY_INIT_PRIORITY: return sort_by_init_priority;
    default: return sort_none;
  }
}

void section_name_spec(lang_wildcard_spec* w) {
  int t = peek();
  if (t == REVERSE) {
    next();
    expect('(');
    int inner = peek();
    // Only these two sort keywords may stand inside an outer REVERSE. Anything else is read as a
    // plain name, so REVERSE (SORT_BY_ALIGNMENT (x)) is a syntax error.
    if (inner != SORT_BY_NAME && inner != SORT_BY_INIT_PRIORITY) {
      // REVERSE (x): a reversed name sort.
      wildcard_maybe_exclude(w);
      expect(')');
      w->sorted = sort_by_name;
      w->reversed = true;
      return;
    }
    next();
    expect('(');
    wildcard_maybe_exclude(w);
    expect(')');
    expect(')');
    w->sorted = sort_of(inner);
    w->reversed = true;
    return;
  }
  if (t != SORT_BY_NAME && t != SORT_BY_ALIGNMENT && t != SORT_NONE &&
      t != SORT_BY_INIT_PRIORITY) {
    wildcard_maybe_reverse(w);
    return;
  }
  next();
  expect('(');
  int inner = peek();
  // Two nested sorts combine, outer key first: SORT_BY_NAME (SORT_BY_ALIGNMENT (x)) gives
  // sort_by_name_alignment, and the opposite nesting gives sort_by_alignment_name. Nesting the
  // same keyword twice equals using it once.
  if ((t == SORT_BY_NAME || t == SORT_BY_ALIGNMENT) &&
      (inner == SORT_BY_NAME || inner == SORT_BY_ALIGNMENT)) {
    next();
    expect('(');
    wildcard_maybe_reverse(w);
    bool was_reversed = w->reversed;
    expect(')');
    expect(')');
    if (t == SORT_BY_NAME)
      w->sorted = inner == SORT_BY_ALIGNMENT ? sort_by_name_alignment : sort_by_name;
    else
      w->sorted = inner == SORT_BY_NAME ? sort_by_alignment_name : sort_by_alignment;
    w->reversed = was_reversed;
    return;
  }
  wildcard_maybe_reverse(w);
  expect(')');
  // Replaces the sort a nested REVERSE chose but keeps its direction: SORT_BY_INIT_PRIORITY
  // (REVERSE (x)) sorts by priority, reversed.
  w->sorted = sort_of(t);
}

// section_name_list up to CLOSE; newest first.
lang_section_pattern_type* section_name_list(int close) {
  lang_section_pattern_type* list = nullptr;
  bool first = true;
  while (peek() != close) {
    // Commas between patterns are optional, so (.text .data, .bss) is valid and yields .bss,
    // .data, .text.
    if (!first) accept(',');
    first = false;
    // Reached with the closing token only after a comma was taken, so this rejects a trailing
    // comma as in (.text, ).
    if (peek() == close) syntax_error();
    lang_wildcard_spec w{};
    section_name_spec(&w);
    auto* p = static_cast<lang_section_pattern_type*>(
        lang_pool_calloc(sizeof(lang_section_pattern_type)));
    p->name = w.name;
    p->exclude_name_list = w.exclude_name_list;
    p->sorted = w.sorted;
    p->reversed = w.reversed;
    p->next = list;
    list = p;
  }
  // An empty pattern list is an error. A null list is reserved for a file name alone, which
  // selects all its sections.
  if (list == nullptr) syntax_error();
  return list;
}

void input_section_spec_no_keep() {
  lang_wildcard_spec file{};
  if (peek() == INPUT_SECTION_FLAGS) file.section_flag_list = sect_flags();
  // The bracketed form lists sections with no file part, so file.name stays null.
  if (accept('[')) {
    lang_section_pattern_type* list = section_name_list(']');
    expect(']');
    lang_wild_stmt_add(&file, list, keep_flag);
    return;
  }
  if (peek() == NAME) {
    // A file name alone: every section of it.
    next();
    // Copied before the peek below, which overwrites yylval when it scans.
    const char* name = yylval.name;
    if (peek() != '(') {
      file.name = name;
      lang_wild_stmt_add(&file, nullptr, keep_flag);
      return;
    }
    file.name = name;
  } else {
    filename_spec(&file);
  }
  expect('(');
  lang_section_pattern_type* list = section_name_list(')');
  expect(')');
  lang_wild_stmt_add(&file, list, keep_flag);
}

void input_section_spec() {
  if (accept(KEEP)) {
    expect('(');
    keep_flag = true;
    input_section_spec_no_keep();
    keep_flag = false;
    expect(')');
    return;
  }
  input_section_spec_no_keep();
}

// --- Statements inside output sections -----------------------------------------------

void statement_list_opt(int close);

// Parses one statement in an output-section body and adds it to the section that is open at the
// time. Forms that start with neither a NAME nor a keyword handled here, such as KEEP, '[' or
// EXCLUDE_FILE, fall through to input_section_spec.
void statement() {
  depth_guard guard;
  int t = peek();
  switch (t) {
    case ';': next(); return;
    case CREATE_OBJECT_SYMBOLS: next(); lang_plain_stmt_add(STMT_OBJECT_SYMBOLS); return;
    case CONSTRUCTORS: next(); lang_plain_stmt_add(STMT_CONSTRUCTORS); return;
    case QUAD: case SQUAD: case LONG: case SHORT: case BYTE: {
      next();
      expect('(');
      exp_tree_node* e = mustbe_exp();
      expect(')');
      lang_data_stmt_add(t, e);
      return;
    }
    case ASCIZ: next(); lang_asciz_bytes_add(take_name()); return;
    case FILL: {
      next();
      expect('(');
      fill_type* f = fill_exp();
      expect(')');
      lang_fill_stmt_add(f);
      return;
    }
    case LINKER_VERSION: next(); lang_version_text_emit(); return;
    case ASSERT_K: assert_statement(); separator(); return;
    case INCLUDE:
      next();
      include_file(take_name());
      // The included file must hold whole statements. The list stops at the END of that file, and
      // the END must then be consumed here or the outer list would take it for its own end.
      statement_list_opt(END);
      expect(END);
      return;
    case HIDDEN: case PROVIDE: case PROVIDE_HIDDEN:
      assignment();
      separator();
      return;
    case SORT_BY_NAME: {
      next();
      expect('(');
      // SORT_BY_NAME is handled here instead of in filename_spec because only the token after '('
      // tells SORT_BY_NAME (CONSTRUCTORS) from a sorted file pattern.
      if (accept(CONSTRUCTORS)) {
        expect(')');
        lang_constructors_sorted = true;
        lang_plain_stmt_add(STMT_CONSTRUCTORS);
        return;
      }
      // SORT_BY_NAME ( file ) ( sections ): give the two tokens back as a spec.
      lang_wildcard_spec file{};
      wildcard_maybe_reverse(&file);
      expect(')');
      file.sorted = sort_by_name;
      expect('(');
      lang_section_pattern_type* list = section_name_list(')');
      expect(')');
      lang_wild_stmt_add(&file, list, keep_flag);
      return;
    }
    case NAME: {
      // An assignment when an assignment operator follows the name.
      next();
      const char* name = yylval.name;
      // One token after the name decides: `sym = 1;` is an assignment, `a.o (.text)` a pattern,
      // and `a.o` alone takes every section of that file.
      if (is_assign_op(peek())) {
        assignment_after_name(name);
        separator();
        return;
      }
      if (peek() != '(') {
        lang_wildcard_spec file{};
        file.name = name;
        lang_wild_stmt_add(&file, nullptr, keep_flag);
        return;
      }
      lang_wildcard_spec file{};
      file.name = name;
      expect('(');
      lang_section_pattern_type* list = section_name_list(')');
      expect(')');
      lang_wild_stmt_add(&file, list, keep_flag);
      return;
    }
    default:
      input_section_spec();
  }
}

void statement_list_opt(int close) {
  while (peek() != close) {
    // END in a list that waits for '}' means an included file ended inside an open brace, so a
    // block cannot be opened in one file and closed in another. The next check rejects the end of
    // the whole input even in a list that waits for END.
    if (is_end(peek()) && close != END) syntax_error();
    if (peek() == 0) syntax_error();
    statement();
  }
}

// --- Output sections, overlays and groups ---------------------------------------------

struct section_type_choice {
  // What stood in the parentheses after a section name. `value` is set only for the TYPE = exp
  // forms; an empty pair leaves the defaults.
  uint32_t type = normal_section;
  exp_tree_node* value = nullptr;
};

// '(' type ')' | '(' ')' after the '(' was taken.
void type_in_parens(section_type_choice* c) {
  switch (next()) {
    // An empty pair is complete at this point, so it returns without the closing expect below.
    case ')': return;
    case NOLOAD: c->type = noload_section; break;
    case DSECT: case COPY: case INFO: case OVERLAY: c->type = noalloc_section; break;
    case READONLY:
      if (accept('(')) {
        expect(TYPE);
        expect('=');
        c->value = exp();
        expect(')');
        c->type = typed_readonly_section;
      } else {
        c->type = readonly_section;
      }
      break;
    case TYPE:
      expect('=');
      c->value = exp();
      c->type = type_section;
      break;
    default: syntax_error();
  }
  expect(')');
}

// Tells a type in parentheses from an address in parentheses. ')' counts as a type word so that an
// empty pair goes to type_in_parens rather than failing in exp.
bool is_type_word(int t) {
  return t == NOLOAD || t == DSECT || t == COPY || t == INFO || t == OVERLAY ||
         t == READONLY || t == TYPE || t == ')';
}

void atype(section_type_choice* c) {
  if (accept('(')) type_in_parens(c);
}

// opt_exp_with_type, up to and including ':'.
exp_tree_node* opt_exp_with_type(section_type_choice* c) {
  exp_tree_node* address = nullptr;
  if (accept(BIND)) {
    address = paren_exp();
    // The BLOCK operand is parsed to get past it and is not kept.
    if (accept(BLOCK)) paren_exp();
    atype(c);
  } else if (peek() == ':') {
  } else if (peek() == '(') {
    next();
    // A '(' may open a type or an address. `.data (NOLOAD) :` goes to type_in_parens, while in
    // `.data (0x1000) + 4 (NOLOAD) :` the inner 0x1000 is read first, exp_after adds the 4 and
    // atype reads the type.
    if (is_type_word(peek())) {
      type_in_parens(c);
    } else {
      exp_tree_node* inner = exp();
      expect(')');
      address = exp_after(inner);
      atype(c);
    }
  } else {
    address = exp();
    atype(c);
  }
  expect(':');
  return address;
}

const char* memspec_opt() {
  if (accept('>')) return take_name();
  // With no '>' the result is this name rather than null, unlike memspec_at_opt, where null means
  // that no load region was given.
  return "*default*";
}

const char* memspec_at_opt() {
  if (peek() != AT) return nullptr;
  next();
  expect('>');
  return take_name();
}

lang_output_section_phdr_list* phdr_opt() {
  lang_output_section_phdr_list* list = nullptr;
  while (accept(':')) {
    auto* p = static_cast<lang_output_section_phdr_list*>(
        lang_pool_calloc(sizeof(lang_output_section_phdr_list)));
    p->name = take_name();
    // Newest first: `:text :data` gives data, text.
    p->next = list;
    list = p;
  }
  return list;
}

fill_type* fill_opt() {
  if (!accept('=')) return nullptr;
  return fill_exp();
}

void opt_comma() { accept(','); }

void output_section(const char* name) {
  // The expression state was entered before the lookahead after NAME.
  section_type_choice type;
  exp_tree_node* address = opt_exp_with_type(&type);
  exp_tree_node* at = nullptr;
  exp_tree_node* align = nullptr;
  exp_tree_node* subalign = nullptr;
  bool align_with_input = false;
  int constraint = 0;
  // The attributes are optional but their order is fixed: AT, ALIGN, ALIGN_WITH_INPUT, SUBALIGN,
  // then one constraint. One out of order remains unread and fails at '{'.
  if (accept(AT)) at = paren_exp();
  if (accept(ALIGN_K)) align = paren_exp();
  if (accept(ALIGN_WITH_INPUT)) align_with_input = true;
  if (accept(SUBALIGN)) subalign = paren_exp();
  switch (peek()) {
    case ONLY_IF_RO_K: next(); constraint = ONLY_IF_RO; break;
    case ONLY_IF_RW_K: next(); constraint = ONLY_IF_RW; break;
    case SPECIAL_K: next(); constraint = SPECIAL; break;
    default: break;
  }
  // Ends the expression state that sec_or_group_p1 entered, so this leave has no enter in this
  // function. The '{' peeked by the switch is given back and read again in the wildcard state.
  leave();
  enter(lex_begin_wildcard);
  // Opens the section before its body is parsed, because the statements add themselves to whatever
  // is open. lang_out_stmt_end closes it once the trailing region, phdr and fill parts are known.
  lang_out_stmt_begin(name, address, type.type, type.value, align, subalign, at, constraint,
                      align_with_input);
  expect('{');
  statement_list_opt('}');
  expect('}');
  leave();
  const char* region = memspec_opt();
  const char* lma_region = memspec_at_opt();
  lang_output_section_phdr_list* phdrs = phdr_opt();
  fill_type* fill = fill_opt();
  lang_out_stmt_end(fill, region, phdrs, lma_region);
  opt_comma();
}

void overlay_section_list() {
  // Stops at the first token that is not a NAME; overlay then demands '}', so assignments and
  // other statements between overlay sections are rejected.
  while (peek() == NAME) {
    next();
    const char* name = yylval.name;
    enter(lex_begin_wildcard);
    lang_overlay_section_open(name);
    expect('{');
    statement_list_opt('}');
    expect('}');
    leave();
    lang_output_section_phdr_list* phdrs = phdr_opt();
    fill_type* fill = fill_opt();
    lang_overlay_section_close(fill, phdrs);
    opt_comma();
  }
}

void overlay() {
  next();  // OVERLAY
  enter(lex_begin_expression);
  exp_tree_node* address = nullptr;
  // A ':' straight after OVERLAY means no address, which is passed on as null.
  if (!accept(':')) {
    address = exp();
    expect(':');
  }
  bool nocrossrefs = accept(NOCROSSREFS);
  exp_tree_node* at = nullptr;
  exp_tree_node* subalign = nullptr;
  if (accept(AT)) at = paren_exp();
  if (accept(SUBALIGN)) subalign = paren_exp();
  // The state ends before '{' so that the section names in the list are scanned by the surrounding
  // script rules.
  leave();
  expect('{');
  lang_overlay_open(address, subalign);
  overlay_section_list();
  expect('}');
  const char* region = memspec_opt();
  const char* lma_region = memspec_at_opt();
  lang_output_section_phdr_list* phdrs = phdr_opt();
  fill_type* fill = fill_opt();
  // AT and NOCROSSREFS are read before the body but handed over here, while the address and
  // SUBALIGN go to lang_overlay_open.
  lang_overlay_close(at, nocrossrefs, fill, region, phdrs, lma_region);
  opt_comma();
}

void sec_or_group_p1(int close);

void section() {
  depth_guard guard;
  switch (peek()) {
    case OVERLAY:
      overlay();
      return;
    case GROUP: {
      next();
      enter(lex_begin_expression);
      section_type_choice type;
      exp_tree_node* address = opt_exp_with_type(&type);
      leave();
      // A group's address has no section to attach to, so it becomes an assignment to '.' ahead of
      // the group's contents.
      if (address != nullptr) lang_assign_stmt_add(exp_make_assign(".", address, false));
      expect('{');
      sec_or_group_p1('}');
      expect('}');
      return;
    }
    case INCLUDE:
      next();
      include_file(take_name());
      sec_or_group_p1(END);
      expect(END);
      return;
    default:
      syntax_error();
  }
}

// Parses the contents of SECTIONS, of a GROUP, or of a file included in either; CLOSE is the token
// that ends it and is left for the caller.
void sec_or_group_p1(int close) {
  for (;;) {
    int t = peek();
    if (t == close) return;
    if (is_end(t)) syntax_error();
    if (t == NAME) {
      next();
      const char* name = yylval.name;
      // Entered before the token after the name is scanned, since that token may begin an address
      // expression. For `.text 0x1000 : {` the state stays on and output_section ends it; for `foo
      // = 1;` it is left at once and the operator is read again by script rules.
      enter(lex_begin_expression);
      if (is_assign_op(peek())) {
        leave();
        assignment_after_name(name);
        separator();
      } else {
        output_section(name);
      }
      continue;
    }
    if (t == ENTRY || t == HIDDEN || t == PROVIDE || t == PROVIDE_HIDDEN || t == ASSERT_K) {
      statement_anywhere();
      continue;
    }
    if (t == ';') {
      next();
      continue;
    }
    section();
  }
}

// --- MEMORY, PHDRS and the rest of a script ----------------------------------------------

void memory_spec_list(int close);

void memory_spec() {
  if (accept(INCLUDE)) {
    include_file(take_name());
    memory_spec_list(END);
    expect(END);
    return;
  }
  lang_region_record* region = lang_region_get(take_name(), true);
  if (accept('(')) {
    while (!accept(')')) {
      // Each attribute group is passed on separately with its own negation: `(rx !w)` gives one
      // call for rx and one negated call for w.
      bool negated = accept('!');
      lang_region_parse_flags(region, take_name(), negated);
    }
  }
  expect(':');
  expect(ORIGIN);
  expect('=');
  // The trees are stored unevaluated. mustbe_exp also gives back the token after the expression,
  // so the comma and LENGTH are read in the state the entry started in.
  region->origin_exp = mustbe_exp();
  opt_comma();
  expect(LENGTH);
  expect('=');
  region->length_exp = mustbe_exp();
}

void memory_spec_list(int close) {
  bool first = true;
  while (peek() != close) {
    if (is_end(peek()) && close != END) syntax_error();
    if (peek() == 0) syntax_error();
    if (!first) opt_comma();
    first = false;
    // A comma before the closing token is tolerated here, unlike in section_name_list.
    if (peek() == close) break;
    memory_spec();
  }
}

void phdr() {
  const char* name = take_name();
  enter(lex_begin_expression);
  exp_tree_node* type = exp();
  // Only a bare name is looked up in the table. Anything else, an integer such as 0x6474e550 for
  // instance, is kept as the expression it is.
  if (type->type.node_class == etree_name && type->type.token == NAME) {
    static const struct {
      const char* name;
      kam_vma value;
    } types[] = {{"PT_NULL", 0},    {"PT_LOAD", 1},   {"PT_DYNAMIC", 2},
                 {"PT_INTERP", 3},  {"PT_NOTE", 4},   {"PT_SHLIB", 5},
                 {"PT_PHDR", 6},    {"PT_TLS", 7},    {"PT_GNU_EH_FRAME", 0x6474e550},
                 {"PT_GNU_STACK", 0x6474e551}, {"PT_GNU_RELRO", 0x6474e552},
                 {"PT_GNU_PROPERTY", 0x6474e553}};
    const char* n = type->name.name;
    kam_vma v = 0;
    bool known = false;
    for (const auto& t : types)
      if (strcmp(t.name, n) == 0) {
        v = t.value;
        known = true;
      }
    // An unknown name is reported and `v` stays 0, so the entry is still added and later entries
    // are still parsed.
    if (!known)
      msg_stderr("%X%P:%pS: unknown phdr type `%s' (try integer literal)\n", nullptr, n);
    type = exp_make_int(v);
  }
  bool filehdr = false, phdrs = false;
  exp_tree_node* at = nullptr;
  exp_tree_node* flags = nullptr;
  for (;;) {
    if (accept(AT)) {
      at = paren_exp();
      continue;
    }
    if (peek() != NAME) break;
    next();
    const char* q = yylval.name;
    // FILEHDR and PHDRS must come without an argument and FLAGS with one; the wrong form lands in
    // the error message below. `text PT_LOAD FILEHDR FLAGS (5);` gives type 1, filehdr set and
    // flags 5.
    exp_tree_node* val = peek() == '(' ? paren_exp() : nullptr;
    if (strcmp(q, "FILEHDR") == 0 && val == nullptr)
      filehdr = true;
    else if (strcmp(q, "PHDRS") == 0 && val == nullptr)
      phdrs = true;
    else if (strcmp(q, "FLAGS") == 0 && val != nullptr)
      flags = val;
    else
      msg_stderr("%X%P:%pS: PHDRS syntax error at `%s'\n", nullptr, q);
  }
  leave();
  expect(';');
  lang_phdr_add(name, type, filehdr, phdrs, at, flags);
}

void phdrs() {
  next();  // PHDRS
  expect('{');
  while (peek() != '}') {
    if (is_end(peek())) syntax_error();
    phdr();
  }
  expect('}');
}

// --- Version scripts and dynamic lists ----------------------------------------------------

symbol_version_pattern* word_pattern(symbol_version_pattern* list, int word) {
  // Turns a keyword back into the symbol name it spells, for scripts whose symbols are called
  // global, local or extern.
  const char* text = word == GLOBAL ? "global" : word == LOCAL ? "local" : "extern";
  return lang_version_pattern_make(list, text, lang_version_current_lang, false);
}

symbol_version_pattern* extern_block(symbol_version_pattern* list);

// One pattern (or extern block) added to LIST.  FIRST_WORD is a GLOBAL or
// LOCAL already taken that turned out to be a pattern.  A GLOBAL or LOCAL
// followed by ':' is a label: it is taken, stored in *LABEL and nothing is
// added.
symbol_version_pattern* vers_item(symbol_version_pattern* list, int first_word, int* label) {
  if (first_word != 0) return word_pattern(list, first_word);
  int t = next();
  switch (t) {
    case VERS_IDENTIFIER:
      return lang_version_pattern_make(list, yylval.name, lang_version_current_lang, false);
    case NAME:
      return lang_version_pattern_make(list, yylval.name, lang_version_current_lang, true);
    case EXTERN:
      // `extern "C"` opens a block; `extern` before anything else is a symbol of that name.
      if (peek() == NAME) return extern_block(list);
      return word_pattern(list, EXTERN);
    case GLOBAL:
    case LOCAL:
      // The ':' is only looked at and stays for the caller to take. Inside an extern block LABEL
      // is null, so the word becomes a pattern and the ':' then fails as a syntax error.
      if (peek() == ':' && label != nullptr) {
        *label = t;
        return list;
      }
      return word_pattern(list, t);
    default:
      syntax_error();
  }
}

// EXTERN NAME '{' vers_defns opt_semicolon '}' with EXTERN taken: the
// inner patterns in the named language, in front of LIST.
symbol_version_pattern* extern_block(symbol_version_pattern* list) {
  depth_guard guard;
  next();
  // Saved in a local so that nested blocks each restore the language of the block around them.
  const char* saved = lang_version_current_lang;
  lang_version_current_lang = yylval.name;
  expect('{');
  for (;;) {
    list = vers_item(list, 0, nullptr);
    // The ';' after the last pattern is optional in this block, whereas vers_defns requires one
    // after every pattern.
    if (!accept(';')) break;
    if (peek() == '}') break;
  }
  expect('}');
  lang_version_current_lang = saved;
  return list;
}

// vers_defns ';': patterns each followed by ';', up to '}' or a label
// (stored in *LABEL with its word taken).
symbol_version_pattern* vers_defns(int first_word, int* label) {
  symbol_version_pattern* list = nullptr;
  *label = 0;
  for (;;) {
    int got = 0;
    list = vers_item(list, first_word, &got);
    // The word handed in stands for the first pattern only; from here on the patterns come from
    // the input.
    first_word = 0;
    if (got != 0) {
      if (list == nullptr) syntax_error();  // a label where the first pattern belongs
      *label = got;
      return list;
    }
    expect(';');
    if (peek() == '}') return list;
  }
}

lang_version_node* vers_tag() {
  symbol_version_pattern* globals = nullptr;
  symbol_version_pattern* locals = nullptr;
  if (peek() != '}') {
    int label = 0, first_word = 0;
    int t = peek();
    if (t == GLOBAL || t == LOCAL) {
      next();
      // The ':' decides: `global: foo;` starts a labelled list, while in `global; foo;` the word
      // is itself the first pattern.
      if (accept(':'))
        label = t;
      else
        first_word = t;
    }
    int after = 0;
    // For { global: foo; local: *; } the first vers_defns returns foo with `after` set to LOCAL,
    // and the second collects the locals. An unlabelled list takes no label after it, and local
    // cannot come before global.
    if (label == 0) {
      globals = vers_defns(first_word, &after);
      if (after != 0) syntax_error();
    } else if (label == GLOBAL) {
      globals = vers_defns(0, &after);
      if (after == LOCAL) {
        expect(':');
        int more = 0;
        locals = vers_defns(0, &more);
        if (more != 0) syntax_error();
      } else if (after != 0) {
        syntax_error();
      }
    } else {
      locals = vers_defns(0, &after);
      if (after != 0) syntax_error();
    }
  }
  return lang_version_node_make(globals, locals);
}

void vers_node() {
  const char* name = nullptr;
  if (peek() == VERS_TAG) {
    next();
    name = yylval.name;
  }
  expect('{');
  lang_version_node* node = vers_tag();
  expect('}');
  lang_version_dep* deps = nullptr;
  // Only a named node can list the versions it depends on; after an anonymous one the next token
  // must be ';'.
  if (name != nullptr)
    while (peek() == VERS_TAG) {
      next();
      deps = lang_version_dep_add(deps, yylval.name);
    }
  expect(';');
  lang_version_node_enroll(name, node, deps);
}

void vers_nodes(int close) {
  // At least one node is required, so an empty version script is a syntax error.
  do {
    vers_node();
  } while (peek() != close);
}

void version_block() {
  next();  // VERSION
  enter(lex_begin_version_block);
  expect('{');
  vers_nodes('}');
  expect('}');
  leave();
}

void version_script_file() {
  enter(lex_begin_version_file);
  push_context("VERSION script");
  vers_nodes(0);
  leave();
  pop_context();
}

void dynamic_list_file() {
  enter(lex_begin_version_file);
  push_context("dynamic list");
  do {
    expect('{');
    int label = 0;
    symbol_version_pattern* list = vers_defns(0, &label);
    // Dynamic lists have no global and local parts, so a label is refused.
    if (label != 0) syntax_error();
    expect('}');
    expect(';');
    lang_dynlist_extend(lang_dynlist_target, list);
  } while (peek() != 0);
  leave();
  pop_context();
}

// --- File lists -------------------------------------------------------------------------------

void input_list1(int close) {
  bool first = true;
  while (peek() != close) {
    // The comma is optional. A trailing one makes `t` the closing token, which the default case
    // rejects.
    if (!first) accept(',');
    first = false;
    int t = next();
    switch (t) {
      case NAME:
        lang_input_stmt_add(yylval.name, INPUT_KIND_SEARCH_FILE, nullptr);
        break;
      case LNAME:
        lang_input_stmt_add(yylval.name, INPUT_KIND_LIBRARY, nullptr);
        break;
      case AS_NEEDED: {
        expect('(');
        // Saved and restored around the inner list, so names after AS_NEEDED (...) get the earlier
        // setting back, even when such groups are nested.
        uint16_t saved = input_flags.as_needed;
        input_flags.as_needed = 1;
        input_list1(')');
        input_flags.as_needed = saved;
        expect(')');
        break;
      }
      default:
        syntax_error();
    }
  }
}

void input_list() {
  enter(lex_begin_input_list);
  input_list1(')');
  // The ')' that ended the list was peeked by input-list rules; it is given back and the caller
  // takes it by script rules.
  leave();
}

lang_name_list* name_list_until(int close, bool commas) {
  lang_name_list* list = nullptr;
  // Appending through a tail pointer keeps the written order, unlike the newest-first lists
  // elsewhere in the parser.
  lang_name_list** tail = &list;
  while (peek() != close) {
    auto* n = static_cast<lang_name_list*>(lang_pool_calloc(sizeof(lang_name_list)));
    n->name = take_name();
    *tail = n;
    tail = &n->next;
    if (commas) accept(',');
  }
  return list;
}

// --- Linker scripts -------------------------------------------------------------------------

void ifile_list(int close);

void paren_name_call(void (*fn)(const char*)) {
  expect('(');
  fn(take_name());
  expect(')');
}

void ifile_p1() {
  depth_guard guard;
  // Still valid after statement_anywhere returns false, because that path takes no token.
  int t = peek();
  if (statement_anywhere()) return;
  switch (t) {
    case ';': next(); return;
    case MEMORY:
      next();
      expect('{');
      memory_spec_list('}');
      expect('}');
      return;
    case SECTIONS:
      next();
      expect('{');
      sec_or_group_p1('}');
      expect('}');
      return;
    case PHDRS: phdrs(); return;
    case STARTUP: next(); paren_name_call(lang_startup_set); return;
    case HLL:
    case SYSLIB: {
      next();
      expect('(');
      // HLL () makes one call with null, while SYSLIB () makes none.
      if (t == HLL && peek() == ')') emul_call_hll_directive(nullptr);
      while (peek() != ')') {
        const char* n = take_name();
        if (t == HLL)
          emul_call_hll_directive(n);
        else
          emul_call_syslib_directive(n);
        accept(',');
      }
      expect(')');
      return;
    }
    case FLOAT: next(); lang_fp_support_set(true); return;
    case NOFLOAT: next(); lang_fp_support_set(false); return;
    case VERSIONK: version_block(); return;
    case TARGET_K: next(); paren_name_call(lang_target_stmt_add); return;
    case SEARCH_DIR: next(); paren_name_call([](const char* d) { search_dir_add(d, false); }); return;
    case OUTPUT: {
      next();
      expect('(');
      lang_output_name_set(take_name(), true);
      expect(')');
      return;
    }
    case OUTPUT_FORMAT: {
      next();
      expect('(');
      const char* def = take_name();
      const char* big = nullptr;
      const char* little = nullptr;
      // Either one name or three: after a first comma both the big- and little-endian names are
      // required.
      if (accept(',')) {
        big = take_name();
        expect(',');
        little = take_name();
      }
      expect(')');
      lang_output_format_choose(def, big, little, true);
      return;
    }
    case OUTPUT_ARCH: next(); paren_name_call(lang_output_arch_set); return;
    case FORCE_COMMON_ALLOCATION: next(); link_args.force_common_definition = true; return;
    case FORCE_GROUP_ALLOCATION: next(); link_args.force_group_allocation = true; return;
    case INHIBIT_COMMON_ALLOCATION: next(); link_info.inhibit_common_definition = 1; return;
    case INPUT:
      next();
      expect('(');
      input_list();
      expect(')');
      return;
    case GROUP:
      next();
      // The input files must be added between the open and close calls to belong to the group.
      lang_group_open();
      expect('(');
      input_list();
      expect(')');
      lang_group_close();
      return;
    case MAP: next(); paren_name_call(lang_map_directive); return;
    case INCLUDE:
      next();
      include_file(take_name());
      ifile_list(END);
      expect(END);
      return;
    case NOCROSSREFS:
    case NOCROSSREFS_TO: {
      next();
      expect('(');
      lang_name_list* names = name_list_until(')', true);
      expect(')');
      if (t == NOCROSSREFS)
        lang_crossref_ban_add(names);
      else
        lang_crossref_ban_to_add(names);
      return;
    }
    case EXTERN: {
      next();
      expect('(');
      enter(lex_begin_expression);
      // Rejects EXTERN () with no names.
      if (peek() == ')') syntax_error();
      while (peek() != ')') {
        lang_undef_enter(take_name());
        accept(',');
      }
      expect(')');
      leave();
      return;
    }
    case INSERT_K: {
      next();
      int where = next();
      if (where != AFTER && where != BEFORE) syntax_error();
      lang_insert_stmt_add(take_name(), where == BEFORE);
      return;
    }
    case REGION_ALIAS: {
      next();
      expect('(');
      const char* alias = take_name();
      expect(',');
      const char* region = take_name();
      expect(')');
      lang_region_alias_add(alias, region);
      return;
    }
    case VK_FEATURE: next(); paren_name_call(lang_feature_keyword); return;
    default:
      syntax_error();
  }
}

void ifile_list(int close) {
  while (peek() != close) {
    // A brace block does not reach this list, so an end that is not CLOSE means the input stopped
    // at the wrong nesting level.
    if (is_end(peek())) syntax_error();
    ifile_p1();
  }
}

void script_file() {
  enter(lex_begin_script);
  ifile_list(0);
  leave();
}

void section_ordering_script_file() {
  enter(lex_begin_script);
  push_context("section-ordering-file script");
  bool saved = lang_in_section_ordering;
  // Set for the whole file so that the shared statement code knows which kind of script it serves;
  // the old value comes back at the end.
  lang_in_section_ordering = true;
  while (peek() != 0) {
    if (peek() == ';') {
      next();
      continue;
    }
    if (peek() == NAME) {
      next();
      const char* name = yylval.name;
      if (is_assign_op(peek())) {
        assignment_after_name(name);
        separator();
        continue;
      }
      // No address, type or attribute is accepted here, so the name must be followed directly by
      // ':', as in `.text : { *(.text.hot) }`.
      expect(':');
      enter(lex_begin_wildcard);
      lang_out_stmt_begin(name, nullptr, normal_section, nullptr, nullptr, nullptr, nullptr, 0,
                          false);
      expect('{');
      statement_list_opt('}');
      expect('}');
      leave();
      lang_out_stmt_end(nullptr, nullptr, nullptr, nullptr);
      opt_comma();
      continue;
    }
    if (!statement_anywhere()) syntax_error();
  }
  lang_in_section_ordering = saved;
  leave();
  pop_context();
}

void defsym_expr() {
  enter(lex_begin_expression);
  // Exactly one assignment; script_parse rejects text left over after it.
  assignment();
  leave();
}

// --- MRI scripts -----------------------------------------------------------------------

// The separator some MRI commands allow between a name and a value.
void mri_separator() {
  // Takes at most one separator, so `name = 4`, `name,4` and `name 4` all reach the value.
  if (peek() == ',' || peek() == '=') next();
}

void mri_name_list(void (*fn)(const char*), bool blanks) {
  fn(take_name());
  for (;;) {
    if (accept(',')) {
      fn(take_name());
    } else if (blanks && peek() == NAME) {
      fn(take_name());
    } else {
      return;
    }
  }
}

void mri_script_lines(bool included);

// One command; false when it took its newline with it (LIST).
bool mri_script_command() {
  depth_guard guard;
  int t = next();
  switch (t) {
    case NAME:
      msg_stderr("%F%P: unrecognised keyword in MRI style script '%s'\n", yylval.name);
      return true;
    case CHIP:
      // The CHIP operands are parsed to check the syntax and then dropped; TRUNCATE and CASE
      // likewise have no effect beyond consuming their arguments.
      exp();
      if (accept(',')) exp();
      return true;
    case LIST:
      link_config.map_filename = "-";
      return false;
    case ORDER:
      while (peek() == NAME || peek() == ',') {
        if (accept(',')) continue;
        mri_order_add(take_name());
      }
      return true;
    case ENDWORD:
      return true;
    case PUBLIC: {
      const char* name = take_name();
      mri_separator();
      mri_public_define(name, exp());
      return true;
    }
    case FORMAT:
      mri_format_choose(take_name());
      return true;
    case SECT: {
      const char* name = take_name();
      mri_separator();
      mri_section_with_address(name, exp());
      return true;
    }
    case ALIGN_K:
    case ALIGNMOD: {
      const char* name = take_name();
      // Here a '=' or ',' is required, unlike the optional separator of PUBLIC and SECT.
      if (!accept('=')) expect(',');
      exp_tree_node* e = exp();
      if (t == ALIGN_K)
        mri_align_note(name, e);
      else
        mri_subalign_add(name, e);
      return true;
    }
    case ABSOLUTE:
      mri_name_list(mri_absolute_add, false);
      return true;
    case LOAD:
      mri_name_list(mri_load_file, false);
      return true;
    case NAMEWORD:
      mri_output_name_set(take_name());
      return true;
    case ALIAS: {
      const char* target = take_name();
      expect(',');
      int u = next();
      if (u == NAME)
        mri_alias(target, yylval.name, 0);
      else if (u == INT)
        mri_alias(target, nullptr, static_cast<int>(static_cast<uint32_t>(yylval.integer)));
      else
        syntax_error();
      return true;
    }
    case BASE:
      mri_base_address(exp());
      return true;
    case TRUNCATE:
      if (next() != INT) syntax_error();
      return true;
    case CASE:
      if (peek() == NAME) mri_name_list([](const char*) {}, false);
      return true;
    case EXTERN:
      mri_name_list(lang_undef_enter, true);
      return true;
    case INCLUDE:
      include_file(take_name());
      // Reads the included file to its END, which is consumed next; the newline that ends the
      // INCLUDE line itself is then checked by the calling mri_script_lines.
      mri_script_lines(true);
      expect(END);
      return true;
    case START:
      lang_entry_set(take_name(), false);
      return true;
    default:
      syntax_error();
  }
}

void mri_script_lines(bool included) {
  for (;;) {
    int t = peek();
    if (t == 0 || t == END) {
      // END is legal only when an INCLUDE command is waiting for it.
      if (t == END && !included) syntax_error();
      return;
    }
    // An empty line is an empty command.
    if (accept(NEWLINE) || !mri_script_command()) continue;
    // The last line of a file may end without a newline.
    if (!accept(NEWLINE) && !is_end(peek())) syntax_error();
  }
}

void mri_script_file() {
  enter(lex_begin_mri);
  push_context("MRI style script");
  mri_script_lines(false);
  leave();
  // Runs once, after the whole script has been read, and before the context is popped.
  mri_build_statements();
  pop_context();
}

}  // namespace

int script_parse() {
  // The scanner delivers a marker token first, chosen by lex_set_input_kind, so the input kind and
  // text must be set up before this call.
  int marker = next();
  switch (marker) {
    case INPUT_SCRIPT: script_file(); break;
    case INPUT_MRI_SCRIPT: mri_script_file(); break;
    case INPUT_VERSION_SCRIPT: version_script_file(); break;
    case INPUT_SECTION_ORDERING_SCRIPT: section_ordering_script_file(); break;
    case INPUT_DYNAMIC_LIST: dynamic_list_file(); break;
    case INPUT_DEFSYM: defsym_expr(); break;
    default: syntax_error();
  }
  // Catches text left after a complete parse, such as a second assignment in a --defsym text. The
  // grammars' leave calls gave the end token back, so it is scanned again here.
  if (peek() != 0) syntax_error();
  // Drops the end token; otherwise the next parse would take it for its marker.
  have_lookahead = false;
  return 0;
}

// A parse that was cut short leaves its lookahead, contexts, depth and KEEP flag behind. This
// clears them but leaves the scanner alone; lex_destroy frees the scanner's buffers and stacks.
void script_parser_reset_for_tests() {
  have_lookahead = false;
  lookahead = 0;
  context_count = 0;
  depth = 0;
  keep_flag = false;
}
