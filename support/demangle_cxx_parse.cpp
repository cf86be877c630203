// C++ demangler, first pass: the Itanium ABI mangling grammar parsed into a
// tree of components held in a pool reserved once per call.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/char_class.h"
#include "support/demangle_cxx.h"

namespace {

using state = cxx_parse_state;
using comp = cxx_component;

// Parses a mangled C++ or Java name by recursive descent into a tree of components, then passes
// the root to the printer, whose pieces are gathered into one heap string. The entry points
// classify the name, and parse_whole sets up the state, attaches the memory and runs the matching
// rule. The rules share a cursor, a node pool, a substitution table that back references index,
// and last_name, from which constructors and destructors take their name. Failure travels upward
// as null, or as false or a flag in some helpers. Nodes point into the pool and the mangled text,
// so both must outlive printing.
constexpr int32_t FUNCTION_DEPTH_LIMIT = 2048;
// Guard of our own on the parser's recursion, active whatever the options
// say: every nested rule consumes at least one character, so ordinary names
// never come near it.
constexpr int32_t NESTING_LIMIT = 2048;

// Reading at the end of the text is fine because st->end addresses the terminating NUL. Rules
// therefore test for '\0' instead of comparing the cursor with the end, and the input must be
// NUL-terminated there.
inline char peek(const state* st) { return *st->cursor; }
// At the terminator there is no next character to read, so the answer is '\0' again.
inline char peek_next(const state* st) { return *st->cursor ? st->cursor[1] : '\0'; }
// Moves are clamped to the end, so too large a step stops at the terminator. A rule that needs N
// real characters has to check the distance itself first.
inline void advance(state* st, size_t n) {
  st->cursor = static_cast<size_t>(st->end - st->cursor) < n ? st->end : st->cursor + n;
}
// The terminator is returned but not consumed, so repeated calls at the end keep giving '\0'.
inline char next_char(state* st) {
  char c = *st->cursor;
  if (c) ++st->cursor;
  return c;
}
inline bool check_char(state* st, char c) {
  if (*st->cursor != c) return false;
  ++st->cursor;
  return true;
}

// L and R return references so that a rule can keep the address of an empty child and fill it
// later. They are valid only for nodes that use the two-child form of the union; on a name or
// number node they would reinterpret other data.
inline comp*& L(comp* c) { return c->u.s_binary.left; }
inline comp*& R(comp* c) { return c->u.s_binary.right; }

bool is_fnqual(cxx_component_kind k) {
  // The range test depends on the numeric order of cxx_component_kind: values 28 to 33 must remain
  // the qualifiers that wrap a function.
  return (k >= CK_RESTRICT_THIS && k <= CK_EXPLICIT_OBJECT_FN) || k == CK_TRANSACTION_SAFE ||
         k == CK_NOEXCEPT || k == CK_THROW_SPEC;
}

struct nesting_guard {
  state* st;
  bool ok;
  // The count goes up even when the limit is exceeded, because the destructor lowers it in both
  // cases. The holder must test ok and return before recursing further.
  explicit nesting_guard(state* s) : st(s), ok(++s->nesting <= NESTING_LIMIT) {}
  ~nesting_guard() { --st->nesting; }
};

// Nodes are handed out in sequence from the pool and are not freed one by one; a full pool gives
// null. Kind and union still hold old bytes on return, so the caller must set both, while the
// printer's counters start at zero.
comp* new_component(state* st) {
  if (st->next_component >= st->component_capacity) return nullptr;
  comp* c = &st->components[st->next_component++];
  c->printing = 0;
  c->counting = 0;
  c->scope_slot = 0;
  return c;
}

// A null component counts as failure, so callers can pass a result without testing it first. The
// order of calls defines what back references mean: the first entry is "S_", the second "S0_", so
// an added or missing call shifts the later ones.
bool add_subst(state* st, comp* c) {
  if (!c || st->subst_count >= st->subst_capacity) return false;
  st->subst_table[st->subst_count++] = c;
  return true;
}

comp* make_builtin(state* st, const cxx_builtin_row* row) {
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = CK_BUILTIN_TYPE;
  c->u.s_builtin.row = row;
  return c;
}

comp* make_number_comp(state* st, cxx_component_kind kind, int64_t n) {
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = kind;
  c->u.s_number.number = n;
  return c;
}

comp* make_unary_num(state* st, cxx_component_kind kind, comp* sub, int32_t n) {
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = kind;
  c->u.s_unary_num.sub = sub;
  c->u.s_unary_num.number = n;
  return c;
}

comp* make_kinded(state* st, cxx_component_kind kind, int32_t sub_kind, comp* name) {
  // The null test matters for constructors and destructors: last_name is still null when no name
  // came before them, and the parse then fails here.
  if (!name) return nullptr;
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = kind;
  c->u.s_kinded.sub_kind = sub_kind;
  c->u.s_kinded.name = name;
  return c;
}

comp* make_std_abbreviation(state* st, const char* text, int32_t length) {
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = CK_STD_ABBREVIATION;
  c->u.s_name.text = text;
  c->u.s_name.length = length;
  return c;
}

// Decimal number with an optional "n" sign.  False on overflow.
bool parse_number(state* st, int32_t* out) {
  bool negative = false;
  if (peek(st) == 'n') {
    negative = true;
    advance(st, 1);
  }
  int32_t value = 0;
  while (c_isdigit(static_cast<unsigned char>(peek(st)))) {
    int digit = peek(st) - '0';
    // Tests before multiplying, so the value cannot overflow: with 214748364 read so far, a next
    // digit 7 gives INT32_MAX and passes, while 8 is refused. When there are no digits the loop is
    // skipped and the result is 0 with success.
    if (value > (INT32_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    advance(st, 1);
  }
  *out = negative ? -value : value;
  return true;
}

// "_" gives 0, "<n>_" gives n + 1; -1 on failure.
int32_t parse_compact_number(state* st) {
  int32_t n = 0;
  if (peek(st) == '_') {
    n = 0;
  } else if (peek(st) == 'n') {
    return -1;
  } else {
    // INT32_MAX is refused so that the increment below cannot overflow. Text without digits comes
    // through as 0 and then fails on the missing underscore.
    if (!parse_number(st, &n) || n == INT32_MAX) return -1;
    ++n;
  }
  if (!check_char(st, '_')) return -1;
  return n;
}

comp* parse_type(state* st);
comp* parse_expression(state* st);
comp* parse_expression_1(state* st);
comp* parse_encoding(state* st, bool top_level);
comp* parse_name(state* st, bool substable);
comp* parse_unqualified_name(state* st, comp* scope, comp* module);
comp* parse_template_args(state* st);
comp* parse_template_args_body(state* st);
comp* parse_template_arg(state* st);
comp* parse_operator_name(state* st);
comp* parse_mangled_name(state* st, bool top_level);
comp* parse_prefix(state* st, bool substable);
comp* parse_substitution(state* st, bool prefix);
comp* parse_parmlist(state* st);
comp* parse_function_type(state* st);
comp* parse_expr_primary(state* st);

// Reads a decimal length and then that many characters: "3foo" yields the name "foo" and leaves
// the cursor behind it. The node refers to the mangled text without copying it.
comp* parse_source_name(state* st) {
  int32_t length = 0;
  if (!parse_number(st, &length) || length <= 0) return nullptr;
  const char* name = st->cursor;
  // Checked before advancing, since advance would clamp silently and the node would claim
  // characters beyond the end.
  if (st->end - name < length) return nullptr;
  advance(st, static_cast<size_t>(length));
  if ((st->options & DEMANGLE_JAVA) && peek(st) == '$') advance(st, 1);
  comp* result;
  // GCC's anonymous namespace: _GLOBAL_ [._$] N ...
  if (length >= 10 && memcmp(name, "_GLOBAL_", 8) == 0 &&
      (name[8] == '.' || name[8] == '_' || name[8] == '$') && name[9] == 'N')
    result = cxx_make_name(st, "(anonymous namespace)", 21);
  else
    result = cxx_make_name(st, name, length);
  // Remembered for a constructor or destructor that may follow, which is encoded without repeating
  // its class name. Rules that read unrelated names in between save this field and put it back.
  st->last_name = result;
  return result;
}

// Skips an optional discriminator and drops its value; having none is success. "_5" is the short
// form, and "__12_" the long form, where a value of 10 or more after two underscores needs a
// closing underscore.
bool parse_discriminator(state* st) {
  if (peek(st) != '_') return true;
  advance(st, 1);
  int underscores = 1;
  if (peek(st) == '_') {
    ++underscores;
    advance(st, 1);
  }
  int32_t n = 0;
  if (!parse_number(st, &n) || n < 0) return false;
  if (underscores > 1 && n >= 10) return check_char(st, '_');
  return true;
}

comp* parse_abi_tags(state* st, comp* c) {
  // A tag is read as an ordinary source name and would overwrite last_name. Without the restore, a
  // constructor after a tagged class would be named after the tag.
  comp* hold = st->last_name;
  while (c && peek(st) == 'B') {
    advance(st, 1);
    comp* tag = parse_source_name(st);
    // A tag that fails to parse makes this null, which also ends the loop.
    c = cxx_make_component(st, CK_ABI_TAG, c, tag);
  }
  st->last_name = hold;
  return c;
}

// Each 'W' adds one module node whose left child is the module so far, possibly null for the
// first. Every step is entered in the substitution table, so later text can refer to a partial
// module path.
bool parse_module_names(state* st, comp** module) {
  while (peek(st) == 'W') {
    advance(st, 1);
    cxx_component_kind kind = CK_MODULE_NAME;
    if (peek(st) == 'P') {
      kind = CK_MODULE_PARTITION;
      advance(st, 1);
    }
    *module = cxx_make_component(st, kind, *module, parse_source_name(st));
    if (!*module || !add_subst(st, *module)) return false;
  }
  return true;
}

comp* parse_ctor_dtor_name(state* st) {
  if (peek(st) == 'C') {
    bool inheriting = false;
    if (peek_next(st) == 'I') {
      inheriting = true;
      advance(st, 1);
    }
    // The cursor is on 'C', or on 'I' after an inheriting mark, so the digit is the next character
    // in both forms.
    char digit = peek_next(st);
    if (digit < '1' || digit > '5') return nullptr;
    advance(st, 2);
    // An inheriting constructor names the base it inherits from; the
    // constructor is still the derived class's, so keep that name.
    comp* name = st->last_name;
    if (inheriting && !parse_type(st)) return nullptr;
    st->last_name = name;
    return make_kinded(st, CK_CTOR, digit - '0', name);
  }
  if (peek(st) == 'D') {
    char digit = peek_next(st);
    // This range also keeps the index into the six-entry kind table within bounds.
    if (digit < '0' || digit > '5' || digit == '3') return nullptr;
    advance(st, 2);
    return make_kinded(st, CK_DTOR, cxx_dtor_kind_table[digit - '0'], st->last_name);
  }
  return nullptr;
}

// Template parameter declarations of a lambda head or a "Tt" parameter.
comp* parse_template_parm_decl(state* st, bool* bad);

// Chains the declarations through their right children and wraps them in one node. Null means
// either no declarations or an error, and only *bad tells the two apart, so callers must test it.
comp* parse_template_head(state* st, bool* bad) {
  comp* first = nullptr;
  comp** slot = &first;
  while (comp* decl = parse_template_parm_decl(st, bad)) {
    *slot = decl;
    slot = &R(decl);
  }
  if (*bad) return nullptr;
  if (first) return cxx_make_component(st, CK_TEMPLATE_HEAD, first, nullptr);
  return nullptr;
}

comp* parse_template_parm_decl(state* st, bool* bad) {
  // When the text is no declaration, such as a plain "T_" parameter, null comes back with nothing
  // consumed and *bad untouched, and the caller can parse the same characters as a type.
  if (peek(st) != 'T') return nullptr;
  nesting_guard guard(st);
  if (!guard.ok) {
    *bad = true;
    return nullptr;
  }
  comp* operand = nullptr;
  cxx_component_kind kind;
  switch (peek_next(st)) {
    case 'p':
      advance(st, 2);
      // A pack wraps a further declaration, so "Tpy" alone is not enough: the recursion needs its
      // own 'T', as in "TpTy".
      operand = parse_template_parm_decl(st, bad);
      kind = CK_PACK_PARM_DECL;
      break;
    case 'y':
      advance(st, 2);
      kind = CK_TYPE_PARM_DECL;
      break;
    case 'n':
      advance(st, 2);
      operand = parse_type(st);
      kind = CK_NONTYPE_PARM_DECL;
      break;
    case 't':
      advance(st, 2);
      operand = parse_template_head(st, bad);
      kind = CK_TEMPLATE_PARM_DECL;
      if (operand && !*bad && !check_char(st, 'E')) operand = nullptr;
      break;
    default:
      return nullptr;
  }
  // A type parameter is the one form without an operand. For the others a missing operand is an
  // error, not the end of the list.
  if (kind != CK_TYPE_PARM_DECL && (!operand || *bad)) {
    *bad = true;
    return nullptr;
  }
  comp* c = cxx_make_component(st, kind, operand, nullptr);
  if (!c) *bad = true;
  return c;
}

comp* parse_lambda(state* st) {
  advance(st, 2);  // "Ul"
  bool bad = false;
  comp* head = parse_template_head(st, &bad);
  if (bad) return nullptr;
  comp* parms = parse_parmlist(st);
  if (!parms) return nullptr;
  if (head) {
    // The head node already holds the declarations on its left; its free right child takes the
    // parameters, so one node carries both.
    R(head) = parms;
    parms = head;
  }
  if (!check_char(st, 'E')) return nullptr;
  // The number separates lambdas in one scope: "UlvE_" gives 0 and "UlvE0_" gives 1. A lambda
  // without parameters still needs the 'v', since parse_parmlist refuses an empty list.
  int32_t n = parse_compact_number(st);
  if (n < 0) return nullptr;
  return make_unary_num(st, CK_LAMBDA, parms, n);
}

comp* parse_unnamed_type(state* st) {
  advance(st, 2);  // "Ut"
  int32_t n = parse_compact_number(st);
  if (n < 0) return nullptr;
  comp* c = make_number_comp(st, CK_UNNAMED_TYPE, n);
  if (!add_subst(st, c)) return nullptr;
  return c;
}

// Parses one name component and wraps it from the inside out: module, ABI tags, friend mark, then
// the enclosing scope. The scope and module arguments may be null, and a null result means
// failure.
comp* parse_unqualified_name(state* st, comp* scope, comp* module) {
  if (!parse_module_names(st, &module)) return nullptr;
  bool friend_like = false;
  char c = peek(st);
  if (c == 'F') {
    friend_like = true;
    advance(st, 1);
    c = peek(st);
  }
  comp* result = nullptr;
  if (c_isdigit(static_cast<unsigned char>(c))) {
    result = parse_source_name(st);
  } else if (c_islower(static_cast<unsigned char>(c))) {
    bool was_expression = st->is_expression;
    if (c == 'o' && peek_next(st) == 'n') {
      advance(st, 2);
      // After "on" the text is an operator's name, even inside an expression. Clearing the flag
      // makes "cv" there a conversion operator instead of a cast; the old value returns right
      // after.
      st->is_expression = false;
    }
    result = parse_operator_name(st);
    st->is_expression = was_expression;
    // A literal operator is followed by its suffix as a source name, so "li3_km" becomes a unary
    // node holding the operator and "_km".
    if (result && result->kind == CK_OPERATOR && result->u.s_operator.row->code[0] == 'l' &&
        result->u.s_operator.row->code[1] == 'i')
      result = cxx_make_component(st, CK_UNARY, result, parse_source_name(st));
  } else if (c == 'D' && peek_next(st) == 'C') {
    advance(st, 2);
    comp* prev = nullptr;
    // Reads at least one name and links the names through their right children, so "DC1a1bE" gives
    // a followed by b. At the end of the text the name fails to parse, which stops the loop.
    do {
      comp* next = cxx_make_component(st, CK_STRUCTURED_BINDING, parse_source_name(st), nullptr);
      if (!next) return nullptr;
      if (prev)
        R(prev) = next;
      else
        result = next;
      prev = next;
    } while (peek(st) != 'E');
    advance(st, 1);
  } else if ((c == 'C' || c == 'D') &&
             (c_isdigit(static_cast<unsigned char>(peek_next(st))) ||
              (c == 'C' && peek_next(st) == 'I'))) {
    result = parse_ctor_dtor_name(st);
  } else if (c == 'L') {
    // After 'L' comes a plain source name with an optional discriminator, which is checked for
    // form and then dropped.
    advance(st, 1);
    result = parse_source_name(st);
    if (!result || !parse_discriminator(st)) return nullptr;
  } else if (c == 'U') {
    if (peek_next(st) == 'l')
      result = parse_lambda(st);
    else if (peek_next(st) == 't')
      result = parse_unnamed_type(st);
    else
      return nullptr;
  } else {
    return nullptr;
  }
  if (!result) return nullptr;
  if (module) result = cxx_make_component(st, CK_MODULE_ENTITY, result, module);
  if (peek(st) == 'B') result = parse_abi_tags(st, result);
  if (friend_like) result = cxx_make_component(st, CK_FRIEND, result, nullptr);
  if (scope) result = cxx_make_component(st, CK_QUALIFIED_NAME, scope, result);
  return result;
}

// Consumes two characters and looks them up. Two forms need more text: 'v' plus a digit is a
// vendor operator whose digit is its number of operands, and "cv" is followed by a type.
comp* parse_operator_name(state* st) {
  char c1 = next_char(st);
  char c2 = next_char(st);
  if (c1 == 'v' && c_isdigit(static_cast<unsigned char>(c2))) {
    comp* name = parse_source_name(st);
    if (!name) return nullptr;
    return make_kinded(st, CK_VENDOR_OPERATOR, c2 - '0', name);
  }
  if (c1 == 'c' && c2 == 'v') {
    bool was_conversion = st->is_conversion;
    // Outside an expression "cv" names a conversion operator, inside one it is a cast. parse_type
    // reads the flag to decide who owns template arguments after a template parameter, so it must
    // be set before that call and restored afterwards.
    st->is_conversion = !st->is_expression;
    comp* type = parse_type(st);
    comp* result = cxx_make_component(st, st->is_conversion ? CK_CONVERSION : CK_CAST, type, nullptr);
    st->is_conversion = was_conversion;
    return result;
  }
  const cxx_operator_row* row = cxx_find_operator(c1, c2);
  if (!row) return nullptr;
  comp* c = new_component(st);
  if (!c) return nullptr;
  c->kind = CK_OPERATOR;
  c->u.s_operator.row = row;
  return c;
}

// Qualifiers r V K DO Do Dw Dx; returns the slot where the qualified thing goes.
bool next_is_type_qualifier(const state* st) {
  char c = peek(st);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c == 'D') {
    char n = peek_next(st);
    return n == 'x' || n == 'o' || n == 'O' || n == 'w';
  }
  return false;
}

// Builds the qualifiers as a chain, outermost first, and returns the address of the innermost
// empty left child. The caller stores the qualified type or name there: for "Ki" the const node
// gets int. With no qualifiers the incoming slot comes back unchanged; null means failure.
comp** parse_cv_qualifiers(state* st, comp** slot, bool member_fn) {
  comp** start = slot;
  char c = peek(st);
  while (next_is_type_qualifier(st)) {
    cxx_component_kind kind;
    comp* right = nullptr;
    advance(st, 1);
    if (c == 'r') {
      kind = member_fn ? CK_RESTRICT_THIS : CK_RESTRICT;
    } else if (c == 'V') {
      kind = member_fn ? CK_VOLATILE_THIS : CK_VOLATILE;
    } else if (c == 'K') {
      kind = member_fn ? CK_CONST_THIS : CK_CONST;
    } else {
      // The 'D' has been consumed above, so this reads the letter that selects the qualifier. Only
      // 'O' and 'w' carry an operand, closed by 'E'.
      c = next_char(st);
      if (c == 'x') {
        kind = CK_TRANSACTION_SAFE;
      } else if (c == 'o' || c == 'O') {
        kind = CK_NOEXCEPT;
        if (c == 'O') {
          right = parse_expression(st);
          if (!right || !check_char(st, 'E')) return nullptr;
        }
      } else {
        kind = CK_THROW_SPEC;
        right = parse_parmlist(st);
        if (!right || !check_char(st, 'E')) return nullptr;
      }
    }
    *slot = cxx_make_component(st, kind, nullptr, right);
    if (!*slot) return nullptr;
    slot = &L(*slot);
    c = peek(st);
  }
  // Qualifiers before a function type apply to the object the function is called on, so the nodes
  // just built are switched to their "this" kinds. That is known only now, once the 'F' behind
  // them is visible.
  if (!member_fn && c == 'F') {
    for (comp** p = start; p != slot; p = &L(*p)) {
      switch ((*p)->kind) {
        case CK_RESTRICT: (*p)->kind = CK_RESTRICT_THIS; break;
        case CK_VOLATILE: (*p)->kind = CK_VOLATILE_THIS; break;
        case CK_CONST: (*p)->kind = CK_CONST_THIS; break;
        default: break;
      }
    }
  }
  return slot;
}

// Wraps sub if an 'R' or 'O' follows and otherwise returns it unchanged. A null sub is allowed:
// parse_nested_name asks for the node early and fills its child later.
comp* parse_ref_qualifier(state* st, comp* sub) {
  char c = peek(st);
  if (c == 'R' || c == 'O') {
    advance(st, 1);
    return cxx_make_component(st, c == 'R' ? CK_REF_THIS : CK_RVALUE_REF_THIS, sub, nullptr);
  }
  return sub;
}

comp* parse_nested_name(state* st) {
  advance(st, 1);  // "N"
  comp* result = nullptr;
  comp** slot;
  comp* ref_qualifier;
  if (peek(st) == 'H') {
    advance(st, 1);
    slot = &result;
    ref_qualifier = cxx_make_component(st, CK_EXPLICIT_OBJECT_FN, nullptr, nullptr);
    if (!ref_qualifier) return nullptr;
  } else {
    slot = parse_cv_qualifiers(st, &result, true);
    if (!slot) return nullptr;
    ref_qualifier = parse_ref_qualifier(st, nullptr);
  }
  *slot = parse_prefix(st, true);
  if (!*slot) return nullptr;
  if (ref_qualifier) {
    // The reference qualifier is written after the cv-qualifiers but must be the outer node.
    // "NKR3Foo3barE" becomes a ref node around a const node around Foo::bar.
    L(ref_qualifier) = result;
    result = ref_qualifier;
  }
  if (!check_char(st, 'E')) return nullptr;
  return result;
}

// Extends the name from left to right, each step wrapping what was read so far. It stops before
// the closing 'E' and leaves that for the caller to consume.
comp* parse_prefix(state* st, bool substable) {
  comp* result = nullptr;
  for (;;) {
    char c = peek(st);
    if (c == 'D' && (peek_next(st) == 'T' || peek_next(st) == 't')) {
      if (result) return nullptr;
      result = parse_type(st);
    } else if (c == 'I') {
      // Template arguments need something to apply to, while a decltype or template parameter can
      // only start a prefix; the opposite tests on result enforce both.
      if (!result) return nullptr;
      comp* args = parse_template_args(st);
      if (!args) return nullptr;
      result = cxx_make_component(st, CK_TEMPLATE, result, args);
    } else if (c == 'T') {
      if (result) return nullptr;
      advance(st, 1);
      int32_t n = parse_compact_number(st);
      if (n < 0) return nullptr;
      result = make_number_comp(st, CK_TEMPLATE_PARAM, n);
    } else if (c == 'M') {
      advance(st, 1);
      continue;
    } else {
      comp* module = nullptr;
      if (c == 'S') {
        module = parse_substitution(st, true);
        if (!module) return nullptr;
        // A substituted module only qualifies the next component, whereas a substituted name or
        // type becomes the prefix itself and so must come first.
        if (module->kind != CK_MODULE_NAME && module->kind != CK_MODULE_PARTITION) {
          if (result) return nullptr;
          result = module;
          // Skips the table entry below, because a substituted prefix must not be recorded a
          // second time.
          continue;
        }
      }
      result = parse_unqualified_name(st, result, module);
    }
    if (!result) return nullptr;
    // The test for 'E' comes before the table entry on purpose. In "N3foo3barE" only foo is
    // recorded here; whether the complete foo::bar is recorded is up to the caller.
    if (peek(st) == 'E') break;
    if (substable && !add_subst(st, result)) return nullptr;
  }
  return result;
}

comp* parse_local_name(state* st) {
  advance(st, 1);  // "Z"
  comp* function = parse_encoding(st, false);
  if (!function || !check_char(st, 'E')) return nullptr;
  comp* name;
  if (peek(st) == 's') {
    advance(st, 1);
    if (!parse_discriminator(st)) return nullptr;
    name = cxx_make_name(st, "string literal", 14);
  } else {
    // Stays -1 without a 'd' prefix, so a default-argument number of 0, written "d_", remains
    // distinct from having none.
    int32_t n = -1;
    if (peek(st) == 'd') {
      advance(st, 1);
      n = parse_compact_number(st);
      if (n < 0) return nullptr;
    }
    name = parse_name(st, false);
    // Lambdas and unnamed types already carry their own number, so a discriminator is looked for
    // only after other names.
    if (name && name->kind != CK_LAMBDA && name->kind != CK_UNNAMED_TYPE &&
        !parse_discriminator(st))
      return nullptr;
    if (name && n >= 0) name = make_unary_num(st, CK_DEFAULT_ARG, name, n);
  }
  if (!name) return nullptr;
  // Removes the enclosing function's return type from the tree, leaving its name and parameters as
  // the scope of the local entity.
  if (function->kind == CK_TYPED_NAME && R(function)->kind == CK_FUNCTION_TYPE)
    L(R(function)) = nullptr;
  return cxx_make_component(st, CK_LOCAL_NAME, function, name);
}

// With substable set, the finished name is entered in the substitution table. Callers that parse a
// symbol's own name pass false, as that name is no candidate for a back reference.
comp* parse_name(state* st, bool substable) {
  nesting_guard guard(st);
  if (!guard.ok) return nullptr;
  comp* result = nullptr;
  bool is_subst = false;
  switch (peek(st)) {
    case 'N':
      result = parse_nested_name(st);
      break;
    case 'Z':
      result = parse_local_name(st);
      break;
    default: {
      comp* module = nullptr;
      if (peek(st) == 'S') {
        if (peek_next(st) == 't') {
          advance(st, 2);
          result = cxx_make_name(st, "std", 3);
          if (!result) return nullptr;
        }
        // After "St" another substitution may follow, but only a module; any other one has no
        // place behind "std" and fails below.
        if (peek(st) == 'S') {
          module = parse_substitution(st, false);
          if (!module) return nullptr;
          if (module->kind != CK_MODULE_NAME && module->kind != CK_MODULE_PARTITION) {
            if (result) return nullptr;
            is_subst = true;
            result = module;
            module = nullptr;
          }
        }
      }
      if (!is_subst) result = parse_unqualified_name(st, result, module);
      if (result && peek(st) == 'I') {
        // A template's name gets an entry before its arguments are read, and the full instance
        // gets another at the end when substable. For the type "St6vectorIiE" the first entry is
        // std::vector and the second std::vector<int>.
        if (!is_subst && !add_subst(st, result)) return nullptr;
        result = cxx_make_component(st, CK_TEMPLATE, result, parse_template_args(st));
        is_subst = false;
      }
      break;
    }
  }
  if (substable && !is_subst && !add_subst(st, result)) return nullptr;
  return result;
}

// h <number> _  |  v <number> _ <number> _
bool parse_call_offset(state* st, char c) {
  // Thunks with one offset have consumed their letter already and pass it in. Covariant thunks
  // pass '\0' for both offsets, so the letter is read from the text. The offsets may be negative
  // and are dropped after the check.
  if (c == '\0') c = next_char(st);
  int32_t n = 0;
  if (c == 'h') {
    if (!parse_number(st, &n)) return false;
  } else if (c == 'v') {
    if (!parse_number(st, &n) || !check_char(st, '_') || !parse_number(st, &n)) return false;
  } else {
    return false;
  }
  return check_char(st, '_');
}

comp* parse_java_resource(state* st) {
  int32_t length = 0;
  // The length counts the underscore that follows it, so 1 would leave an empty name. In
  // "Gr5_a$_b" the 5 covers '_' and "a$_b", which decodes to "a.b".
  if (!parse_number(st, &length) || length <= 1) return nullptr;
  if (next_char(st) != '_') return nullptr;
  --length;
  // Ensures that the remaining count lies within the text, so the loop can index by length alone.
  if (st->end - st->cursor < length) return nullptr;
  comp* result = nullptr;
  while (length > 0) {
    const char* s = st->cursor;
    comp* next;
    if (s[0] == '$') {
      // An escape takes two characters, and both must lie within the counted length.
      if (length < 2) return nullptr;
      char ch;
      switch (s[1]) {
        case 'S': ch = '/'; break;
        case '_': ch = '.'; break;
        case '$': ch = '$'; break;
        default: return nullptr;
      }
      next = new_component(st);
      if (!next) return nullptr;
      next->kind = CK_CHARACTER;
      next->u.s_character.character = static_cast<unsigned char>(ch);
      advance(st, 2);
      length -= 2;
    } else {
      int32_t i = 0;
      while (i < length && s[i] != '$') ++i;
      next = cxx_make_name(st, s, i);
      if (!next) return nullptr;
      advance(st, static_cast<size_t>(i));
      length -= i;
    }
    result = result ? cxx_make_component(st, CK_COMPOUND_NAME, result, next) : next;
    if (!result) return nullptr;
  }
  return cxx_make_component(st, CK_JAVA_RESOURCE, result, nullptr);
}

// Handles names for generated objects and functions, chosen by 'T' or 'G' and a further letter.
// Operands go unchecked into cxx_make_component, which refuses a null child for these kinds, so a
// failed operand fails the whole name.
comp* parse_special_name(state* st) {
  if (check_char(st, 'T')) {
    switch (next_char(st)) {
      case 'V': return cxx_make_component(st, CK_VTABLE, parse_type(st), nullptr);
      case 'T': return cxx_make_component(st, CK_VTT, parse_type(st), nullptr);
      case 'I': return cxx_make_component(st, CK_TYPEINFO, parse_type(st), nullptr);
      case 'S': return cxx_make_component(st, CK_TYPEINFO_NAME, parse_type(st), nullptr);
      case 'F': return cxx_make_component(st, CK_TYPEINFO_FN, parse_type(st), nullptr);
      case 'J': return cxx_make_component(st, CK_JAVA_CLASS, parse_type(st), nullptr);
      case 'H': return cxx_make_component(st, CK_TLS_INIT, parse_name(st, false), nullptr);
      case 'W': return cxx_make_component(st, CK_TLS_WRAPPER, parse_name(st, false), nullptr);
      case 'A':
        return cxx_make_component(st, CK_TEMPLATE_PARAM_OBJECT, parse_template_arg(st), nullptr);
      case 'h':
        if (!parse_call_offset(st, 'h')) return nullptr;
        return cxx_make_component(st, CK_THUNK, parse_encoding(st, false), nullptr);
      case 'v':
        if (!parse_call_offset(st, 'v')) return nullptr;
        return cxx_make_component(st, CK_VIRTUAL_THUNK, parse_encoding(st, false), nullptr);
      case 'c':
        if (!parse_call_offset(st, '\0') || !parse_call_offset(st, '\0')) return nullptr;
        return cxx_make_component(st, CK_COVARIANT_THUNK, parse_encoding(st, false), nullptr);
      case 'C': {
        // The text gives the derived type, an offset and then the base, but the node stores the
        // base on the left and the derived type on the right. The offset is checked and dropped.
        comp* derived = parse_type(st);
        int32_t offset = 0;
        if (!derived || !parse_number(st, &offset) || offset < 0 || !check_char(st, '_'))
          return nullptr;
        comp* base = parse_type(st);
        return cxx_make_component(st, CK_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return nullptr;
    }
  }
  if (check_char(st, 'G')) {
    switch (next_char(st)) {
      case 'V': return cxx_make_component(st, CK_GUARD, parse_name(st, false), nullptr);
      case 'R': {
        comp* name = parse_name(st, false);
        int32_t n = 0;
        if (!name || !parse_number(st, &n)) return nullptr;
        return cxx_make_component(st, CK_REFTEMP, name, make_number_comp(st, CK_NUMBER, n));
      }
      case 'A': return cxx_make_component(st, CK_HIDDEN_ALIAS, parse_encoding(st, false), nullptr);
      case 'T':
        // This consumes one letter whatever it is: 'n' selects the non-transactional clone, and
        // anything else is taken as the transactional one.
        if (next_char(st) == 'n')
          return cxx_make_component(st, CK_NONTRANSACTION_CLONE, parse_encoding(st, false),
                                    nullptr);
        return cxx_make_component(st, CK_TRANSACTION_CLONE, parse_encoding(st, false), nullptr);
      case 'r': return parse_java_resource(st);
      case 'I': {
        comp* module = nullptr;
        if (!parse_module_names(st, &module) || !module) return nullptr;
        return cxx_make_component(st, CK_MODULE_INIT, module, nullptr);
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

bool is_ctor_dtor_or_conversion(comp* c) {
  // Follows right children, since the last component of a qualified or local name decides.
  while (c) {
    switch (c->kind) {
      case CK_QUALIFIED_NAME:
      case CK_LOCAL_NAME:
        c = R(c);
        break;
      case CK_CTOR:
      case CK_DTOR:
      case CK_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Tells whether an encoding starts its function type with the return type, which holds for
// templates other than constructors, destructors and conversions. In "_Z1fIiEvT_" the 'v' is the
// return type of f<int>, while in "_Z1fi" the 'i' is already a parameter. A wrong answer would
// shift the parameters by one.
bool has_return_type(comp* c) {
  while (c) {
    if (c->kind == CK_LOCAL_NAME)
      c = R(c);
    else if (c->kind == CK_TEMPLATE)
      return !is_ctor_dtor_or_conversion(L(c));
    else if (is_fnqual(c->kind))
      c = L(c);
    else
      return false;
  }
  return false;
}

comp* parse_bare_function_type(state* st, bool with_return) {
  // A 'J' states outright that a return type follows, whatever the caller concluded from the name.
  if (peek(st) == 'J') {
    advance(st, 1);
    with_return = true;
  }
  comp* return_type = nullptr;
  if (with_return) {
    return_type = parse_type(st);
    if (!return_type) return nullptr;
  }
  comp* parms = parse_parmlist(st);
  if (!parms) return nullptr;
  return cxx_make_component(st, CK_FUNCTION_TYPE, return_type, parms);
}

comp* maybe_constraints(state* st, comp* c) {
  // A null c passes straight through, so callers can chain this onto an earlier step and test the
  // result once.
  if (c && peek(st) == 'Q') {
    advance(st, 1);
    comp* requires_expr = parse_expression(st);
    if (!requires_expr) return nullptr;
    return cxx_make_component(st, CK_CONSTRAINTS, c, requires_expr);
  }
  return c;
}

comp* parse_encoding(state* st, bool top_level) {
  nesting_guard guard(st);
  if (!guard.ok) return nullptr;
  char c = peek(st);
  if (c == 'G' || c == 'T') return parse_special_name(st);
  comp* name = parse_name(st, false);
  if (!name) return nullptr;
  // Without DEMANGLE_OPT_PARAMS only the name is wanted, so its function qualifiers are stripped
  // and the parameters stay unread. parse_whole accepts the leftover text because it insists on a
  // full match only when that option is set.
  if (top_level && !(st->options & DEMANGLE_OPT_PARAMS)) {
    while (is_fnqual(name->kind)) {
      name = L(name);
      if (!name) return nullptr;
    }
    // On a local name the qualifiers sit on the inner entity, so they are unlinked from the right
    // child in place.
    if (name->kind == CK_LOCAL_NAME) {
      while (R(name) && is_fnqual(R(name)->kind)) R(name) = L(R(name));
      if (!R(name)) return nullptr;
    }
    return name;
  }
  c = peek(st);
  // Nothing after the name means it has no function type, as with a variable; 'E' is the same case
  // for an encoding nested in another rule.
  if (c == '\0' || c == 'E') return name;
  comp* ftype = parse_bare_function_type(st, has_return_type(name));
  if (!ftype) return nullptr;
  if (!top_level && name->kind == CK_LOCAL_NAME && ftype->kind == CK_FUNCTION_TYPE)
    L(ftype) = nullptr;
  ftype = maybe_constraints(st, ftype);
  return cxx_make_component(st, CK_TYPED_NAME, name, ftype);
}

// Takes one letter group and the number groups behind it as a single suffix. For
// ".isra.0.constprop.1" the first call takes ".isra.0", and the loop in parse_mangled_name calls
// again for ".constprop.1".
comp* parse_clone_suffix(state* st, comp* encoding) {
  const char* suffix = st->cursor;
  const char* p = suffix;
  auto lower_digit_us = [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return c_islower(u) || c_isdigit(u) || ch == '_';
  };
  if (p[0] == '.' && lower_digit_us(p[1])) {
    p += 2;
    while (lower_digit_us(*p)) ++p;
  }
  while (p[0] == '.' && c_isdigit(static_cast<unsigned char>(p[1]))) {
    p += 2;
    while (c_isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  advance(st, static_cast<size_t>(p - suffix));
  comp* n = cxx_make_name(st, suffix, static_cast<int32_t>(p - suffix));
  return cxx_make_component(st, CK_CLONE, encoding, n);
}

comp* parse_mangled_name(state* st, bool top_level) {
  // Inside an expression the leading underscore may be absent, so it is required only at top
  // level.
  if (!check_char(st, '_') && top_level) return nullptr;
  if (!check_char(st, 'Z')) return nullptr;
  comp* p = parse_encoding(st, top_level);
  if (top_level && (st->options & DEMANGLE_OPT_PARAMS)) {
    while (p && peek(st) == '.') {
      auto n = static_cast<unsigned char>(peek_next(st));
      if (!(c_islower(n) || c_isdigit(n) || n == '_')) break;
      p = parse_clone_suffix(st, p);
    }
  }
  return p;
}

comp* parse_parmlist(state* st) {
  comp* list = nullptr;
  comp** slot = &list;
  for (;;) {
    char c = peek(st);
    if (c == '\0' || c == 'E' || c == '.' || c == 'Q') break;
    // 'R' or 'O' directly before 'E' is the ref-qualifier of the enclosing function type. Reading
    // it as a reference type would fail, as no type follows.
    if ((c == 'R' || c == 'O') && peek_next(st) == 'E') break;
    comp* type = parse_type(st);
    if (!type) return nullptr;
    *slot = cxx_make_component(st, CK_ARGLIST, type, nullptr);
    if (!*slot) return nullptr;
    slot = &R(*slot);
  }
  if (!list) return nullptr;
  // A single void stands for no parameters. The node stays with an empty left child, because a
  // null list would mean failure to the callers.
  if (!R(list) && L(list)->kind == CK_BUILTIN_TYPE &&
      L(list)->u.s_builtin.row->print_class == CXX_PRINT_VOID)
    L(list) = nullptr;
  return list;
}

comp* parse_function_type(state* st) {
  bool limited = !(st->options & DEMANGLE_OPT_NO_DEPTH_LIMIT);
  // This separate limit applies only while the option leaves it on; the nesting guard in
  // parse_type holds in both cases. There is no return between the increment and the decrement,
  // which keeps the count balanced.
  if (limited && st->function_depth > FUNCTION_DEPTH_LIMIT) return nullptr;
  ++st->function_depth;
  comp* result = nullptr;
  if (check_char(st, 'F')) {
    if (peek(st) == 'Y') advance(st, 1);
    result = parse_bare_function_type(st, true);
    if (result) result = parse_ref_qualifier(st, result);
    if (!check_char(st, 'E')) result = nullptr;
  }
  --st->function_depth;
  return result;
}

comp* parse_array_type(state* st) {
  advance(st, 1);  // "A"
  comp* dim = nullptr;
  // Three forms of bound: none, as in "A_i"; digits, kept as text so their size does not matter,
  // as in "A10_i"; or an expression. The missing bound is the reason an array node may have a null
  // left child.
  char c = peek(st);
  if (c == '_') {
    dim = nullptr;
  } else if (c_isdigit(static_cast<unsigned char>(c))) {
    const char* s = st->cursor;
    while (c_isdigit(static_cast<unsigned char>(peek(st)))) advance(st, 1);
    dim = cxx_make_name(st, s, static_cast<int32_t>(st->cursor - s));
    if (!dim) return nullptr;
  } else {
    dim = parse_expression(st);
    if (!dim) return nullptr;
  }
  if (!check_char(st, '_')) return nullptr;
  return cxx_make_component(st, CK_ARRAY_TYPE, dim, parse_type(st));
}

comp* parse_vector_type(state* st) {
  comp* dim;
  // After "Dv" a digit starts a constant element count, as in "Dv4_f", while an underscore
  // announces an expression. Both end with an underscore before the element type.
  if (peek(st) == '_') {
    advance(st, 1);
    dim = parse_expression(st);
  } else {
    int32_t n = 0;
    if (!parse_number(st, &n)) return nullptr;
    dim = make_number_comp(st, CK_NUMBER, n);
  }
  if (!dim || !check_char(st, '_')) return nullptr;
  return cxx_make_component(st, CK_VECTOR_TYPE, dim, parse_type(st));
}

comp* parse_template_param(state* st) {
  if (!check_char(st, 'T')) return nullptr;
  // The index is one more than the written number: "T_" is parameter 0 and "T0_" is parameter 1.
  int32_t n = parse_compact_number(st);
  if (n < 0) return nullptr;
  return make_number_comp(st, CK_TEMPLATE_PARAM, n);
}

// Parses one type and enters it in the substitution table after its parts, so inner types get
// lower numbers: in "PKi" const int comes first and the pointer second. Plain builtins and
// unchanged back references get no entry.
comp* parse_type_inner(state* st) {
  if (next_is_type_qualifier(st)) {
    comp* result = nullptr;
    comp** slot = parse_cv_qualifiers(st, &result, false);
    if (!slot) return nullptr;
    // A function type is parsed directly instead of through parse_type, which would add an entry
    // for the unqualified function. Only the qualified whole is recorded.
    if (peek(st) == 'F')
      *slot = parse_function_type(st);
    else
      *slot = parse_type(st);
    if (!*slot) return nullptr;
    if ((*slot)->kind == CK_RVALUE_REF_THIS || (*slot)->kind == CK_REF_THIS) {
      // Move the ref-qualifier outside the cv-qualifiers.
      comp* fn = L(*slot);
      // Three links are rotated, and the order matters: the ref node takes the old chain, becomes
      // the new root, and only then is its old place given the function. Const(Ref(fn)) turns into
      // Ref(Const(fn)).
      L(*slot) = result;
      result = *slot;
      *slot = fn;
    }
    if (!add_subst(st, result)) return nullptr;
    return result;
  }

  char c = peek(st);
  comp* result = nullptr;
  bool can_subst = true;
  switch (c) {
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g': case 'h':
    case 'i': case 'j': case 'l': case 'm': case 'n': case 'o': case 's': case 't':
    case 'v': case 'w': case 'x': case 'y': case 'z':
      advance(st, 1);
      // The first 26 rows of the table are indexed by letter, so their order is fixed. Returning
      // here skips the substitution entry, which builtins do not get.
      return make_builtin(st, &cxx_builtin_type_table[c - 'a']);
    case 'u':
      advance(st, 1);
      result = cxx_make_component(st, CK_VENDOR_TYPE, parse_source_name(st), nullptr);
      break;
    case 'F':
      result = parse_function_type(st);
      break;
    case 'A':
      result = parse_array_type(st);
      break;
    case 'M': {
      advance(st, 1);
      comp* cls = parse_type(st);
      if (!cls) return nullptr;
      comp* member = parse_type(st);
      if (!member) return nullptr;
      result = cxx_make_component(st, CK_MEMBER_POINTER_TYPE, cls, member);
      break;
    }
    case 'T':
      result = parse_template_param(st);
      if (result && peek(st) == 'I') {
        if (!st->is_conversion) {
          if (!add_subst(st, result)) return nullptr;
          result = cxx_make_component(st, CK_TEMPLATE, result, parse_template_args(st));
        } else {
          // In a conversion operator, arguments after a template parameter may belong to the
          // parameter or to the operator itself. They are read on trial: if another 'I' follows,
          // the first list was the parameter's. Otherwise cursor, pool and table go back to these
          // saved marks, and the list is left for the operator. Restoring fewer than all three
          // would shift later back references or waste pool space.
          const char* cursor = st->cursor;
          int32_t components = st->next_component;
          int32_t substs = st->subst_count;
          comp* args = parse_template_args(st);
          if (args && peek(st) == 'I') {
            if (!add_subst(st, result)) return nullptr;
            result = cxx_make_component(st, CK_TEMPLATE, result, args);
          } else {
            st->cursor = cursor;
            st->next_component = components;
            st->subst_count = substs;
          }
        }
      }
      break;
    case 'O':
      advance(st, 1);
      result = cxx_make_component(st, CK_RVALUE_REFERENCE, parse_type(st), nullptr);
      break;
    case 'P':
      advance(st, 1);
      result = cxx_make_component(st, CK_POINTER, parse_type(st), nullptr);
      break;
    case 'R':
      advance(st, 1);
      result = cxx_make_component(st, CK_REFERENCE, parse_type(st), nullptr);
      break;
    case 'C':
      advance(st, 1);
      result = cxx_make_component(st, CK_COMPLEX, parse_type(st), nullptr);
      break;
    case 'G':
      advance(st, 1);
      result = cxx_make_component(st, CK_IMAGINARY, parse_type(st), nullptr);
      break;
    case 'U': {
      advance(st, 1);
      comp* qualifier = parse_source_name(st);
      // The qualifier may have template arguments of its own; the qualified type comes after it in
      // the text but is stored as the left child.
      if (qualifier && peek(st) == 'I')
        qualifier = cxx_make_component(st, CK_TEMPLATE, qualifier, parse_template_args(st));
      if (!qualifier) return nullptr;
      result = cxx_make_component(st, CK_VENDOR_QUALIFIER, parse_type(st), qualifier);
      break;
    }
    case 'S': {
      char n = peek_next(st);
      // A digit, underscore or capital makes this a back reference. It is already in the table, so
      // it gets a new entry only when template arguments turn it into another type. Lowercase
      // forms such as "St" go through parse_name, which does its own recording.
      if (c_isdigit(static_cast<unsigned char>(n)) || n == '_' ||
          c_isupper(static_cast<unsigned char>(n))) {
        result = parse_substitution(st, false);
        if (result && peek(st) == 'I')
          result = cxx_make_component(st, CK_TEMPLATE, result, parse_template_args(st));
        else
          can_subst = false;
        break;
      }
      return parse_name(st, true);
    }
    case 'D': {
      // Builtins and placeholders such as auto get no table entry; decltype, pack expansions and
      // vectors switch it back on.
      can_subst = false;
      advance(st, 1);
      switch (next_char(st)) {
        case 'T':
        case 't':
          result = cxx_make_component(st, CK_DECLTYPE, parse_expression(st), nullptr);
          if (result && next_char(st) != 'E') result = nullptr;
          can_subst = true;
          break;
        case 'p':
          result = cxx_make_component(st, CK_PACK_EXPANSION, parse_type(st), nullptr);
          can_subst = true;
          break;
        case 'a': result = cxx_make_name(st, "auto", 4); break;
        case 'c': result = cxx_make_name(st, "decltype(auto)", 14); break;
        case 'f': result = make_builtin(st, &cxx_builtin_type_table[26]); break;
        case 'd': result = make_builtin(st, &cxx_builtin_type_table[27]); break;
        case 'e': result = make_builtin(st, &cxx_builtin_type_table[28]); break;
        case 'h': result = make_builtin(st, &cxx_builtin_type_table[29]); break;
        case 'u': result = make_builtin(st, &cxx_builtin_type_table[30]); break;
        case 's': result = make_builtin(st, &cxx_builtin_type_table[31]); break;
        case 'i': result = make_builtin(st, &cxx_builtin_type_table[32]); break;
        case 'n': result = make_builtin(st, &cxx_builtin_type_table[33]); break;
        case 'F': {
          int32_t bits = 0;
          if (!parse_number(st, &bits)) return nullptr;
          if (peek(st) == 'b') {
            if (bits != 16) return nullptr;
            advance(st, 1);
            result = make_builtin(st, &cxx_builtin_type_table[35]);
            break;
          }
          char suffix = peek(st) == 'x' ? 'x' : '\0';
          if (!suffix && peek(st) != '_') return nullptr;
          // The width is stored in 16 bits, so a value that would be cut short is refused.
          if (bits < INT16_MIN || bits > INT16_MAX) return nullptr;
          advance(st, 1);
          result = new_component(st);
          if (!result) return nullptr;
          result->kind = CK_EXTENDED_BUILTIN;
          result->u.s_extended.row = &cxx_builtin_type_table[34];
          result->u.s_extended.bits = static_cast<int16_t>(bits);
          result->u.s_extended.suffix = suffix;
          break;
        }
        case 'v':
          result = parse_vector_type(st);
          can_subst = true;
          break;
        default:
          return nullptr;
      }
      break;
    }
    default:
      return parse_name(st, true);
  }
  // A failed case above left result null, which add_subst rejects, so this line also serves as
  // their error check.
  if (can_subst && !add_subst(st, result)) return nullptr;
  return result;
}

// Types recurse through here, so one guard bounds nesting such as a long run of 'P'.
comp* parse_type(state* st) {
  nesting_guard guard(st);
  if (!guard.ok) return nullptr;
  return parse_type_inner(st);
}

comp* parse_template_arg(state* st) {
  switch (peek(st)) {
    case 'X': {
      advance(st, 1);
      comp* e = parse_expression(st);
      if (!e || !check_char(st, 'E')) return nullptr;
      return e;
    }
    case 'L':
      return parse_expr_primary(st);
    case 'I':
    case 'J':
      // An argument pack is itself a template argument list, nested as one argument.
      return parse_template_args(st);
    default:
      return parse_type(st);
  }
}

comp* parse_template_args_body(state* st) {
  // Arguments may contain class names. In "N3FooI3BarEC1Ev" the constructor is Foo, and without
  // this saved value it would be named Bar.
  comp* hold = st->last_name;
  if (peek(st) == 'E') {
    advance(st, 1);
    // An empty list is a real node with no children, because null would read as a failure.
    return cxx_make_component(st, CK_TEMPLATE_ARGLIST, nullptr, nullptr);
  }
  comp* list = nullptr;
  comp** slot = &list;
  for (;;) {
    comp* arg = parse_template_arg(st);
    if (!arg) return nullptr;
    *slot = cxx_make_component(st, CK_TEMPLATE_ARGLIST, arg, nullptr);
    if (!*slot) return nullptr;
    slot = &R(*slot);
    char c = peek(st);
    // The end of the text leaves the loop as well, and the check for 'E' below then rejects the
    // list.
    if (c == 'E' || c == 'Q' || c == '\0') break;
  }
  list = maybe_constraints(st, list);
  if (!list || !check_char(st, 'E')) return nullptr;
  st->last_name = hold;
  return list;
}

comp* parse_template_args(state* st) {
  nesting_guard guard(st);
  if (!guard.ok) return nullptr;
  if (peek(st) != 'I' && peek(st) != 'J') return nullptr;
  advance(st, 1);
  return parse_template_args_body(st);
}

// Reads expressions up to the given terminator and consumes it. As with template arguments, an
// empty list yields a childless node, so null is left to mean failure.
comp* parse_exprlist(state* st, char terminator) {
  if (peek(st) == terminator) {
    advance(st, 1);
    return cxx_make_component(st, CK_ARGLIST, nullptr, nullptr);
  }
  comp* list = nullptr;
  comp** slot = &list;
  for (;;) {
    comp* arg = parse_expression_1(st);
    if (!arg) return nullptr;
    *slot = cxx_make_component(st, CK_ARGLIST, arg, nullptr);
    if (!*slot) return nullptr;
    slot = &R(*slot);
    if (peek(st) == terminator) {
      advance(st, 1);
      return list;
    }
    if (peek(st) == '\0') return nullptr;
  }
}

comp* parse_unresolved_name(state* st) {
  advance(st, 2);  // "sr"
  auto c = static_cast<unsigned char>(peek(st));
  comp* scope;
  if (st->unresolved_state != 0 &&
      (c_isdigit(c) || c_islower(c) || c == 'C' || c == 'U' || c == 'L')) {
    // The same text can be read in two ways. The first pass tries a prefix and leaves -1 as a
    // mark; if the whole parse then fails, parse_whole starts over with 0, which sends this rule
    // to parse_type instead.
    st->unresolved_state = -1;
    // Nothing is recorded in the substitution table for this reading, and a closing 'E' is
    // optional.
    scope = parse_prefix(st, false);
    if (peek(st) == 'E') advance(st, 1);
  } else {
    scope = parse_type(st);
  }
  if (!scope) return nullptr;
  comp* name = parse_unqualified_name(st, scope, nullptr);
  if (name && peek(st) == 'I')
    name = cxx_make_component(st, CK_TEMPLATE, name, parse_template_args(st));
  return name;
}

bool is_new_cast(const comp* op) {
  if (op->kind != CK_OPERATOR) return false;
  const char* code = op->u.s_operator.row->code;
  // Matches "dc", "sc", "cc" and "rc", the named casts, whose first operand is a type rather than
  // an expression.
  return code[1] == 'c' && (code[0] == 'd' || code[0] == 's' || code[0] == 'c' || code[0] == 'r');
}

inline bool code_is(const comp* op, const char* code) {
  return op && op->kind == CK_OPERATOR && op->u.s_operator.row->code[0] == code[0] &&
         op->u.s_operator.row->code[1] == code[1];
}

// Forms with their own syntax are tested before the operator lookup, as parse_operator_name would
// consume their two letters. What remains is an operator, and its arity decides how many operands
// are read.
comp* parse_expression_inner(state* st) {
  char c = peek(st);
  char n = peek_next(st);
  if (c == 'L') return parse_expr_primary(st);
  if (c == 'T') return parse_template_param(st);
  if (c == 's' && n == 'r') return parse_unresolved_name(st);
  if (c == 's' && n == 'p') {
    advance(st, 2);
    return cxx_make_component(st, CK_PACK_EXPANSION, parse_expression_1(st), nullptr);
  }
  if (c == 'f' && n == 'p') {
    advance(st, 2);
    int32_t index;
    // Index 0 is kept for "fpT", the this parameter, so numbered ones are moved up: "fp_" gives 1
    // and "fp0_" gives 2. The INT32_MAX test protects that increment.
    if (peek(st) == 'T') {
      advance(st, 1);
      index = 0;
    } else {
      index = parse_compact_number(st);
      if (index < 0 || index == INT32_MAX) return nullptr;
      ++index;
    }
    return make_number_comp(st, CK_FUNCTION_PARAM, index);
  }
  if (c_isdigit(static_cast<unsigned char>(c)) || (c == 'o' && n == 'n')) {
    if (c == 'o') advance(st, 2);
    comp* name = parse_unqualified_name(st, nullptr, nullptr);
    if (!name) return nullptr;
    if (peek(st) == 'I') return cxx_make_component(st, CK_TEMPLATE, name, parse_template_args(st));
    return name;
  }
  if ((c == 'i' || c == 't') && n == 'l') {
    advance(st, 2);
    comp* type = nullptr;
    if (c == 't') {
      // "tl" names a type before its braces and "il" does not, so the init list node may have a
      // null left child.
      type = parse_type(st);
      if (!type) return nullptr;
    }
    if (!peek(st)) return nullptr;
    return cxx_make_component(st, CK_INIT_LIST, type, parse_exprlist(st, 'E'));
  }
  if (c == 'u') {
    advance(st, 1);
    comp* name = parse_source_name(st);
    if (!name) return nullptr;
    return cxx_make_component(st, CK_VENDOR_EXPRESSION, name, parse_template_args_body(st));
  }

  comp* op = parse_operator_name(st);
  if (!op) return nullptr;
  // "st" applies to a type, so it is handled before the general path, which would parse an
  // expression.
  if (code_is(op, "st")) return cxx_make_component(st, CK_UNARY, op, parse_type(st));
  int arity;
  switch (op->kind) {
    case CK_OPERATOR: arity = op->u.s_operator.row->arity; break;
    case CK_VENDOR_OPERATOR: arity = op->u.s_kinded.sub_kind; break;
    case CK_CAST: arity = 1; break;
    default: return nullptr;
  }
  const char* code = op->kind == CK_OPERATOR ? op->u.s_operator.row->code : nullptr;
  switch (arity) {
    case 0:
      return cxx_make_component(st, CK_NULLARY, op, nullptr);
    case 1: {
      bool postfix = false;
      // "pp" and "mm" mean the prefix form when an underscore follows and the postfix form
      // otherwise. The postfix form is marked in the tree by pairing the operand with itself, so
      // one node is reached through two links.
      if (code && (code[0] == 'p' || code[0] == 'm') && code[1] == code[0])
        postfix = !check_char(st, '_');
      comp* operand;
      // A cast followed by an underscore takes a list of expressions up to 'E'; without it there
      // is exactly one operand.
      if (op->kind == CK_CAST && check_char(st, '_'))
        operand = parse_exprlist(st, 'E');
      else if (code_is(op, "sP"))
        operand = parse_template_args_body(st);
      else
        operand = parse_expression_1(st);
      if (postfix) operand = cxx_make_component(st, CK_BINARY_ARGS, operand, operand);
      return cxx_make_component(st, CK_UNARY, op, operand);
    }
    case 2: {
      // Vendor operators have no table code, and the choices below read it, so with two operands
      // they are refused.
      if (!code) return nullptr;
      comp* left;
      // The first operand differs by operator: a type for named casts, another operator for folds,
      // a field name for "di", and otherwise an expression.
      if (is_new_cast(op))
        left = parse_type(st);
      else if (code[0] == 'f')
        left = parse_operator_name(st);
      else if (code_is(op, "di"))
        left = parse_unqualified_name(st, nullptr, nullptr);
      else
        left = parse_expression_1(st);
      if (!left) return nullptr;
      comp* right;
      if (code_is(op, "cl")) {
        right = parse_exprlist(st, 'E');
      } else if (code_is(op, "dt") || code_is(op, "pt")) {
        // The right side of a member access is normally a bare member name. Only a "gs" or "sr"
        // prefix marks a full expression.
        char p = peek(st), pn = peek_next(st);
        if ((p == 'g' && pn == 's') || (p == 's' && pn == 'r')) {
          right = parse_expression_1(st);
        } else {
          right = parse_unqualified_name(st, nullptr, nullptr);
          if (right && peek(st) == 'I')
            right = cxx_make_component(st, CK_TEMPLATE, right, parse_template_args(st));
        }
      } else {
        right = parse_expression_1(st);
      }
      return cxx_make_component(st, CK_BINARY, op,
                                cxx_make_component(st, CK_BINARY_ARGS, left, right));
    }
    case 3: {
      if (!code) return nullptr;
      comp* first;
      comp* second;
      comp* third = nullptr;
      if (code_is(op, "qu") || code_is(op, "dX")) {
        first = parse_expression_1(st);
        // Each operand is parsed only if the one before it succeeded, so testing the last covers
        // all three.
        second = first ? parse_expression_1(st) : nullptr;
        third = second ? parse_expression_1(st) : nullptr;
        if (!third) return nullptr;
      } else if (code[0] == 'f') {
        first = parse_operator_name(st);
        second = first ? parse_expression_1(st) : nullptr;
        third = second ? parse_expression_1(st) : nullptr;
        if (!third) return nullptr;
      } else if (code[0] == 'n') {
        if (code[1] != 'w' && code[1] != 'a') return nullptr;
        // A new expression has a placement list closed by '_', then the type, then 'E' for no
        // initializer, "pi" with arguments, or a braced list starting with "il". Only the first of
        // these leaves the third operand null.
        first = parse_exprlist(st, '_');
        if (!first) return nullptr;
        second = parse_type(st);
        if (!second) return nullptr;
        if (peek(st) == 'E') {
          advance(st, 1);
          third = nullptr;
        } else if (peek(st) == 'p' && peek_next(st) == 'i') {
          advance(st, 2);
          third = parse_exprlist(st, 'E');
          if (!third) return nullptr;
        } else if (peek(st) == 'i' && peek_next(st) == 'l') {
          third = parse_expression_1(st);
          if (!third) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      // Nodes have two children, so three operands are stored as a chain: operator and ARG1, then
      // first and ARG2, then second and third.
      return cxx_make_component(
          st, CK_TRINARY, op,
          cxx_make_component(st, CK_TRINARY_ARG1, first,
                             cxx_make_component(st, CK_TRINARY_ARG2, second, third)));
    }
    default:
      return nullptr;
  }
}

comp* parse_expression_1(state* st) {
  nesting_guard guard(st);
  if (!guard.ok) return nullptr;
  return parse_expression_inner(st);
}

comp* parse_expression(state* st) {
  // Saved and restored instead of simply cleared, since expressions and types nest in each other
  // and an outer expression must find its flag unchanged.
  bool was = st->is_expression;
  st->is_expression = true;
  comp* result = parse_expression_1(st);
  st->is_expression = was;
  return result;
}

comp* parse_substitution(state* st, bool prefix) {
  if (!check_char(st, 'S')) return nullptr;
  auto c = static_cast<unsigned char>(next_char(st));
  if (c == '_' || c_isdigit(c) || c_isupper(c)) {
    // The index is base 36 with digits before capitals, plus one, because the bare "S_" is entry
    // 0. "S0_" is 1, "SA_" is 11 and "S10_" is 37. Other characters, including the end of the
    // text, are refused inside the loop.
    uint32_t id = 0;
    if (c != '_') {
      do {
        uint32_t digit;
        if (c_isdigit(c))
          digit = c - '0';
        else if (c_isupper(c))
          digit = c - 'A' + 10;
        else
          return nullptr;
        if (id > (UINT32_MAX - digit) / 36) return nullptr;
        id = id * 36 + digit;
        c = static_cast<unsigned char>(next_char(st));
      } while (c != '_');
      if (id == UINT32_MAX) return nullptr;
      ++id;
    }
    // Only entries already recorded can be referenced, so an encoding cannot point forward.
    if (id >= static_cast<uint32_t>(st->subst_count)) return nullptr;
    return st->subst_table[id];
  }
  bool verbose = (st->options & DEMANGLE_OPT_VERBOSE) != 0;
  // A constructor or destructor comes next, so the full spelling is used as its class, even
  // without the verbose option.
  if (!verbose && prefix && (peek(st) == 'C' || peek(st) == 'D')) verbose = true;
  for (const cxx_std_abbreviation_row& row : cxx_std_abbreviation_table) {
    if (row.letter != static_cast<char>(c)) continue;
    // An abbreviation contains no source name, so the row supplies the one that a following
    // constructor or destructor will take.
    if (row.last_name) {
      st->last_name = cxx_make_name(st, row.last_name, row.last_name_length);
      if (!st->last_name) return nullptr;
    }
    comp* result = verbose ? make_std_abbreviation(st, row.full, row.full_length)
                           : make_std_abbreviation(st, row.plain, row.plain_length);
    if (result && peek(st) == 'B') {
      result = parse_abi_tags(st, result);
      // A tagged abbreviation is a new entity and gets its own table entry; the plain one does
      // not.
      if (!add_subst(st, result)) return nullptr;
    }
    return result;
  }
  return nullptr;
}

comp* parse_expr_primary(state* st) {
  if (!check_char(st, 'L')) return nullptr;
  comp* result;
  if (peek(st) == '_' || peek(st) == 'Z') {
    result = parse_mangled_name(st, false);
  } else {
    comp* type = parse_type(st);
    if (!type) return nullptr;
    // Row 33 is the type written "Dn". With no value after it, as in "LDnE", the type node itself
    // serves as the literal.
    if (type->kind == CK_BUILTIN_TYPE && type->u.s_builtin.row == &cxx_builtin_type_table[33] &&
        peek(st) == 'E') {
      advance(st, 1);
      return type;
    }
    cxx_component_kind kind = CK_LITERAL;
    if (peek(st) == 'n') {
      kind = CK_LITERAL_NEG;
      advance(st, 1);
    }
    const char* s = st->cursor;
    // The value is kept as raw text up to 'E': "Lin5E" gives a negative literal of type int with
    // text "5". An empty value fails, since cxx_make_name refuses length 0.
    while (peek(st) != 'E') {
      if (peek(st) == '\0') return nullptr;
      advance(st, 1);
    }
    result = cxx_make_component(st, kind, type,
                                cxx_make_name(st, s, static_cast<int32_t>(st->cursor - s)));
  }
  if (!result || !check_char(st, 'E')) return nullptr;
  return result;
}

}  // namespace

// ---- Public builders and entry points -----------------------------------

void cxx_parse_state_init(const char* name, demangle_options options, size_t length,
                          cxx_parse_state* st) {
  // Sets up everything except the memory and unresolved_state, so the caller must attach a pool
  // and choose that state before parsing. The character at name + length has to be the terminator.
  st->text = name;
  st->end = name + length;
  st->options = options;
  st->cursor = name;
  st->components = nullptr;
  st->next_component = 0;
  // Two nodes per input character are allowed, clamped to what an int32_t holds. A parse that
  // needs more fails in new_component.
  st->component_capacity = static_cast<int32_t>(length > INT32_MAX / 2 ? INT32_MAX : 2 * length);
  st->subst_table = nullptr;
  st->subst_count = 0;
  st->subst_capacity = static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length);
  st->last_name = nullptr;
  st->is_expression = false;
  st->is_conversion = false;
  st->function_depth = 0;
  st->nesting = 0;
}

// Builds a two-child node and checks the children by kind first. Because a null required child
// gives null, rules can nest calls and pass results on unchecked; a new kind must be put in the
// right group, or failures would slip into the tree.
cxx_component* cxx_make_component(cxx_parse_state* st, cxx_component_kind kind,
                                  cxx_component* left, cxx_component* right) {
  switch (kind) {
    case CK_QUALIFIED_NAME: case CK_LOCAL_NAME: case CK_TYPED_NAME: case CK_TEMPLATE:
    case CK_CONSTRUCTION_VTABLE: case CK_VENDOR_QUALIFIER: case CK_MEMBER_POINTER_TYPE:
    case CK_VECTOR_TYPE: case CK_UNARY: case CK_BINARY: case CK_BINARY_ARGS: case CK_TRINARY:
    case CK_TRINARY_ARG1: case CK_LITERAL: case CK_LITERAL_NEG: case CK_VENDOR_EXPRESSION:
    case CK_COMPOUND_NAME: case CK_ABI_TAG: case CK_CLONE: case CK_MODULE_ENTITY:
    case CK_CONSTRAINTS:
      if (!left || !right) return nullptr;
      break;
    // The left child may be missing here: an array without a bound, a braced list without a type,
    // or a module with no parent.
    case CK_ARRAY_TYPE: case CK_INIT_LIST: case CK_MODULE_NAME: case CK_MODULE_PARTITION:
      if (!right) return nullptr;
      break;
    // Both children may be null, because qualifiers and lists are created first and get their
    // contents through a slot afterwards.
    case CK_RESTRICT: case CK_VOLATILE: case CK_CONST: case CK_RESTRICT_THIS:
    case CK_VOLATILE_THIS: case CK_CONST_THIS: case CK_REF_THIS: case CK_RVALUE_REF_THIS:
    case CK_EXPLICIT_OBJECT_FN: case CK_FUNCTION_TYPE: case CK_ARGLIST: case CK_TEMPLATE_ARGLIST:
    case CK_TRANSACTION_SAFE: case CK_NOEXCEPT: case CK_THROW_SPEC: case CK_TYPE_PARM_DECL:
      break;
    // These kinds store their data in other forms of the union and have their own builders, so
    // making them here is refused.
    case CK_NAME: case CK_TEMPLATE_PARAM: case CK_FUNCTION_PARAM: case CK_CTOR: case CK_DTOR:
    case CK_STD_ABBREVIATION: case CK_BUILTIN_TYPE: case CK_RESERVED_45: case CK_OPERATOR:
    case CK_VENDOR_OPERATOR: case CK_CHARACTER: case CK_NUMBER: case CK_LAMBDA:
    case CK_DEFAULT_ARG: case CK_UNNAMED_TYPE: case CK_EXTENDED_BUILTIN:
      return nullptr;
    default:
      if (!left) return nullptr;
      break;
  }
  cxx_component* c = new_component(st);
  if (!c) return nullptr;
  c->kind = kind;
  c->u.s_binary.left = left;
  c->u.s_binary.right = right;
  return c;
}

// The text is not copied. A null or empty text fails, although the pool node has been used up by
// then.
cxx_component* cxx_make_name(cxx_parse_state* st, const char* text, int32_t length) {
  cxx_component* c = new_component(st);
  if (!c || !cxx_fill_name(c, text, length)) return nullptr;
  return c;
}

cxx_component* cxx_parse_mangled_name(cxx_parse_state* st, bool top_level) {
  return parse_mangled_name(st, top_level);
}
cxx_component* cxx_parse_type(cxx_parse_state* st) { return parse_type(st); }
cxx_component* cxx_parse_encoding(cxx_parse_state* st, bool top_level) {
  return parse_encoding(st, top_level);
}

// Returns 1 on success and 0, with the component untouched, on bad arguments. It needs no parser
// state, so it works on a component the caller owns as well as on one from the pool. The text must
// outlive the component.
int cxx_fill_name(cxx_component* c, const char* text, int length) {
  if (!c || !text || length <= 0) return 0;
  c->kind = CK_NAME;
  c->printing = 0;
  c->counting = 0;
  c->scope_slot = 0;
  c->u.s_name.text = text;
  c->u.s_name.length = length;
  return 1;
}

int cxx_fill_extended_operator(cxx_component* c, int arity, cxx_component* name) {
  // The name is linked, not copied, and the arguments are checked before the first write.
  if (!c || !name || arity < 0) return 0;
  c->kind = CK_VENDOR_OPERATOR;
  c->printing = c->counting = c->scope_slot = 0;
  c->u.s_kinded.sub_kind = arity;
  c->u.s_kinded.name = name;
  return 1;
}

int cxx_fill_ctor(cxx_component* c, int kind, cxx_component* name) {
  // Accepts kinds 1 to 5, the same range that parse_ctor_dtor_name takes from the digit after 'C'.
  if (!c || !name || kind < 1 || kind > 5) return 0;
  c->kind = CK_CTOR;
  c->printing = c->counting = c->scope_slot = 0;
  c->u.s_kinded.sub_kind = kind;
  c->u.s_kinded.name = name;
  return 1;
}

int cxx_fill_dtor(cxx_component* c, int kind, cxx_component* name) {
  // Takes the kind value itself, not the digit from a mangled name, which the parser first maps
  // through cxx_dtor_kind_table.
  if (!c || !name || kind < 1 || kind > 5) return 0;
  c->kind = CK_DTOR;
  c->printing = c->counting = c->scope_slot = 0;
  c->u.s_kinded.sub_kind = kind;
  c->u.s_kinded.name = name;
  return 1;
}

namespace {

// The pool and the substitution table of one parse, in one heap block
// released when the call ends.
struct parse_memory {
  void* block = nullptr;
  ~parse_memory() { free(block); }
  bool attach(cxx_parse_state* st) {
    auto ncomp = static_cast<size_t>(st->component_capacity);
    auto nsub = static_cast<size_t>(st->subst_capacity);
    // On a retry the block from the first pass is used again. That is valid because the capacities
    // derive from the length of the same name, so one parse_memory must not be shared between
    // names.
    if (!block) {
      block = malloc((ncomp + 1) * sizeof(cxx_component) + (nsub + 1) * sizeof(cxx_component*));
      if (!block) return false;
    }
    st->components = static_cast<cxx_component*>(block);
    // The table starts behind the spare extra node. Nodes are 32 bytes and contain pointers, so
    // this address is also aligned for pointers.
    st->subst_table = reinterpret_cast<cxx_component**>(st->components + ncomp + 1);
    return true;
  }
};

enum name_class { NC_NONE, NC_MANGLED, NC_GLOBAL_CTORS, NC_GLOBAL_DTORS, NC_TYPE };

name_class classify(const char* m, demangle_options options) {
  // Fixed prefixes are tested before the types option, so a full symbol is not mistaken for a bare
  // type. The tests run left to right and stop at the first mismatch, which keeps them from
  // reading beyond the end of a short name.
  if (m[0] == '_' && m[1] == 'Z') return NC_MANGLED;
  if (strncmp(m, "_GLOBAL_", 8) == 0 && (m[8] == '.' || m[8] == '_' || m[8] == '$') &&
      (m[9] == 'I' || m[9] == 'D') && m[10] == '_')
    return m[9] == 'I' ? NC_GLOBAL_CTORS : NC_GLOBAL_DTORS;
  if (options & DEMANGLE_OPT_TYPES) return NC_TYPE;
  return NC_NONE;
}

// Parses MANGLED into ST (memory from MEM); the root or NULL.
cxx_component* parse_whole(const char* mangled, demangle_options options, name_class nc,
                           cxx_parse_state* st, parse_memory* mem) {
  size_t length = strlen(mangled);
  // Names of 1024 characters still pass; longer ones are refused unless the option lifts the
  // limit.
  if (!(options & DEMANGLE_OPT_NO_DEPTH_LIMIT) && length >= 1025) return nullptr;
  int32_t unresolved = 1;
  // Runs at most twice. The second pass starts with unresolved_state 0, which
  // parse_unresolved_name does not change, so the test for -1 ends the loop. Each pass resets the
  // state completely, dropping the nodes and substitutions of the failed one.
  for (;;) {
    cxx_parse_state_init(mangled, options, length, st);
    st->unresolved_state = unresolved;
    if (!mem->attach(st)) return nullptr;
    cxx_component* root = nullptr;
    switch (nc) {
      case NC_TYPE:
        root = parse_type(st);
        break;
      case NC_MANGLED:
        root = parse_mangled_name(st, true);
        break;
      case NC_GLOBAL_CTORS:
      case NC_GLOBAL_DTORS: {
        // Skips the prefix that classify matched: eight characters of "_GLOBAL_", a separator, 'I'
        // or 'D', and an underscore, 11 in all.
        advance(st, 11);
        cxx_component* inner;
        if (peek(st) == '_' && peek_next(st) == 'Z') {
          advance(st, 2);
          inner = parse_encoding(st, false);
        } else {
          inner = cxx_make_name(st, st->cursor, static_cast<int32_t>(st->end - st->cursor));
        }
        root = cxx_make_component(st, nc == NC_GLOBAL_CTORS ? CK_GLOBAL_CTORS : CK_GLOBAL_DTORS,
                                  inner, nullptr);
        // A plain name is taken whole without moving the cursor, so it is set to the end here to
        // pass the check for leftover text below.
        st->cursor = st->end;
        break;
      }
      case NC_NONE:
        return nullptr;
    }
    // With parameters requested the whole text must have been consumed, so trailing characters
    // turn a parsed name into a failure.
    if ((options & DEMANGLE_OPT_PARAMS) && peek(st) != '\0') root = nullptr;
    if (root) return root;
    if (st->unresolved_state != -1) return nullptr;
    unresolved = 0;
  }
}

}  // namespace

int itanium_demangle_cb(const char* mangled, demangle_options options, demangle_output_fn callback,
                        void* opaque) {
  if (!mangled) return 0;
  name_class nc = classify(mangled, options);
  if (nc == NC_NONE) return 0;
  cxx_parse_state st;
  // Owns the pool behind root, and is released only after the printer has returned.
  parse_memory mem;
  cxx_component* root = parse_whole(mangled, options, nc, &st, &mem);
  if (!root) return 0;
  return cxx_print_tree_cb(options, root, callback, opaque);
}

int itanium_demangle_cb_entry(const char* mangled, demangle_options options,
                              demangle_output_fn callback, void* opaque) {
  return itanium_demangle_cb(mangled, options, callback, opaque);
}

void growing_text_append(const char* piece, size_t length, void* record) {
  auto* g = static_cast<growing_text*>(record);
  // A failure is final: later pieces are dropped, so the caller never sees text with a gap in it.
  if (g->failed) return;
  // The extra 1 is for the terminator, rewritten after each piece, so the text is a valid string
  // between calls too.
  size_t need = g->length + length + 1;
  if (need > g->allocated) {
    size_t size = g->allocated ? g->allocated : 2;
    while (size < need) size *= 2;
    char* grown = static_cast<char*>(realloc(g->text, size));
    if (!grown) {
      // After a failed realloc the old block still exists and must be freed here, because the
      // pointer to it is cleared next.
      free(g->text);
      g->text = nullptr;
      g->length = 0;
      g->allocated = 0;
      g->failed = 1;
      return;
    }
    g->text = grown;
    g->allocated = size;
  }
  memcpy(g->text + g->length, piece, length);
  g->length += length;
  g->text[g->length] = '\0';
}

char* itanium_demangle(const char* mangled, demangle_options options) {
  growing_text g{nullptr, 0, 0, 0};
  int ok = itanium_demangle_cb(mangled, options, growing_text_append, &g);
  // Printing can stop after some pieces were stored, so partial text is freed before null is
  // returned. On success the buffer passes to the caller, who frees it.
  if (!ok || g.failed) {
    free(g.text);
    return nullptr;
  }
  return g.text;
}

constexpr demangle_options JAVA_OPTIONS =
    DEMANGLE_OPT_PARAMS | static_cast<demangle_options>(DEMANGLE_JAVA) | DEMANGLE_OPT_RET_POSTFIX;

char* java_name_demangle(const char* mangled) {
  return itanium_demangle(mangled, JAVA_OPTIONS);
}

int java_name_demangle_cb(const char* mangled, demangle_output_fn callback, void* opaque) {
  return itanium_demangle_cb(mangled, JAVA_OPTIONS,
                             callback, opaque);
}

int cxx_ctor_dtor_kinds(const char* name, int* ctor_kind, int* dtor_kind) {
  *ctor_kind = 0;
  *dtor_kind = 0;
  if (!name) return 0;
  cxx_parse_state st;
  parse_memory mem;
  size_t length = strlen(name);
  // Without DEMANGLE_OPT_PARAMS the top-level parse returns the bare name with its qualifiers
  // stripped, which is all the walk below needs.
  cxx_parse_state_init(name, DEMANGLE_ZUNT_V3, length, &st);
  st.unresolved_state = 1;
  if (!mem.attach(&st)) return 0;
  cxx_component* c = parse_mangled_name(&st, true);
  // Descends to the innermost name, right through scopes and left through templates and typed
  // names. For "_ZN3FooC1Ev" the qualified name leads right to the constructor, so *ctor_kind
  // becomes 1. Another kind of node on the way means neither a constructor nor a destructor.
  while (c) {
    switch (c->kind) {
      case CK_QUALIFIED_NAME:
      case CK_LOCAL_NAME:
        c = c->u.s_binary.right;
        break;
      case CK_TYPED_NAME:
      case CK_TEMPLATE:
        c = c->u.s_binary.left;
        break;
      case CK_CTOR:
        *ctor_kind = c->u.s_kinded.sub_kind;
        return 1;
      case CK_DTOR:
        *dtor_kind = c->u.s_kinded.sub_kind;
        return 1;
      default:
        return 0;
    }
  }
  return 0;
}

int cxx_ctor_kind_of(const char* name) {
  int ctor = 0, dtor = 0;
  // Gives 0 for a destructor as well as for a name that does not parse, since ctor is set only
  // when a constructor is found.
  return cxx_ctor_dtor_kinds(name, &ctor, &dtor) ? ctor : 0;
}

int cxx_dtor_kind_of(const char* name) {
  int ctor = 0, dtor = 0;
  // The mirror case: constructors and unparsed names both give 0.
  return cxx_ctor_dtor_kinds(name, &ctor, &dtor) ? dtor : 0;
}
