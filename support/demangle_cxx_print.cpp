// C++ demangler, second pass: the component tree printed as C++ (or Java)
// declarator text through a callback, in pieces of at most 255 characters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/char_class.h"
#include "support/demangle_cxx.h"

namespace {

using comp = cxx_component;

// Caps nesting in both the counting walk and the printer, so a deeply nested or cyclic tree ends
// in a failed print rather than a native stack overflow.
constexpr int RECURSION_LIMIT = 1024;

// One level of the template stack, innermost first. Entries in ps->templates usually live in the
// stack frame of the function that pushed them, so that function must pop them before it returns.
struct tmpl_entry {
  tmpl_entry* next;
  // Normally a CK_TEMPLATE whose right operand is the argument list. print_lambda also pushes a
  // CK_TEMPLATE_HEAD or null here, which is why lookups test the kind before indexing.
  const comp* tmpl;
};

// A pending piece of a declarator. C++ wraps declarators around the name, so an outer type pushes
// itself here and prints its inner type first; whichever nested function or array type finds the
// entry may print it in the middle.
struct mod_entry {
  mod_entry* next;
  comp* mod;
  // Set by the code that emits the modifier. The frame that pushed the entry tests it afterwards
  // and prints the modifier itself only if nobody else has.
  int printed;
  // The template stack in force when the entry was pushed. print_mod_list switches back to it,
  // because the modifier may be printed much deeper, under other templates.
  tmpl_entry* templates;
};

// Links the components now being printed, from innermost to outermost, through the frames of
// print_comp. print_reference walks it to see whether it is inside an earlier visit.
struct comp_stack {
  comp_stack* parent;
  const comp* c;
};

// A copy of the template stack taken when a template parameter under a reference is first reached.
// It has to be a copy, since the live entries sit in frames that will be gone by the next visit.
struct saved_scope {
  const comp* container;
  tmpl_entry* templates;
};

// All state of one print. A set failed flag is final: output and print_comp become no-ops, so most
// callers carry on without testing it and the entry point reports the result.
struct pstate {
  char buffer[256];
  size_t length;
  // The last character appended. It survives a flush, so spacing decisions such as "> >" work even
  // when the buffer has just been emptied.
  char last_char;
  demangle_output_fn callback;
  void* opaque;
  tmpl_entry* templates;
  // Pending modifiers, innermost first. Code that starts an independent piece of text, such as
  // template arguments or a parameter list, sets this to null and restores it afterwards so that
  // outer modifiers don't leak in.
  mod_entry* modifiers;
  bool failed;
  int recursion;
  // Zero outside a lambda's signature. Inside one it is the number of explicit template parameters
  // plus one, which lets print_template_param tell named parameters from "auto" ones.
  int lambda_parms;
  // The pack element being printed, or -1 to take a pack whole, as fold expressions do.
  int pack_index;
  // Compared together with length to learn whether anything was printed, since length alone could
  // return to the same value after a flush.
  unsigned long flush_count;
  comp_stack* component_stack;
  saved_scope* saved_scopes;
  int saved_count;
  int saved_capacity;
  // Pool from which save_scope takes the entries of its copied template stacks; they stay in use
  // until the print ends.
  tmpl_entry* copied;
  int copied_count;
  int copied_capacity;
  // The template whose name or arguments are being printed. A conversion operator uses it to
  // resolve parameters in its target type.
  const comp* current_template;
  size_t total_output;
  // Steps taken so far. Shared subtrees can be reached by very many paths, so the depth limit
  // alone would not bound the running time.
  uint64_t work;
};

// L and R read the operand pair without checks: c must not be null, and its kind must be one that
// keeps component pointers in s_binary.
inline comp* L(const comp* c) { return c->u.s_binary.left; }
inline comp* R(const comp* c) { return c->u.s_binary.right; }

// Qualifiers that belong to a function rather than to a type, so they print after the parameter
// list. The range test relies on the declaration order of the enum from CK_RESTRICT_THIS to
// CK_EXPLICIT_OBJECT_FN.
bool is_fnqual(cxx_component_kind k) {
  return (k >= CK_RESTRICT_THIS && k <= CK_EXPLICIT_OBJECT_FN) || k == CK_TRANSACTION_SAFE ||
         k == CK_NOEXCEPT || k == CK_THROW_SPEC;
}

bool is_cv(cxx_component_kind k) { return k == CK_RESTRICT || k == CK_VOLATILE || k == CK_CONST; }

// Kinds whose two operand words are component pointers.
bool has_pointer_operands(cxx_component_kind k) {
  switch (k) {
    case CK_NAME: case CK_TEMPLATE_PARAM: case CK_FUNCTION_PARAM: case CK_CTOR: case CK_DTOR:
    case CK_STD_ABBREVIATION: case CK_BUILTIN_TYPE: case CK_RESERVED_45: case CK_OPERATOR:
    case CK_VENDOR_OPERATOR: case CK_CHARACTER: case CK_NUMBER: case CK_LAMBDA:
    case CK_DEFAULT_ARG: case CK_UNNAMED_TYPE: case CK_EXTENDED_BUILTIN:
      return false;
    default:
      // Any kind in range that isn't listed above counts as a pair of pointers. A new kind that
      // stores something else must be added to the list, or the tree walks would follow its data
      // as pointers.
      return k >= 0 && k <= CK_EXTENDED_BUILTIN;
  }
}

void fail(pstate* ps) { ps->failed = true; }

// Hands over the pending text with a terminating NUL that is not counted in the length. The piece
// may be empty.
void flush(pstate* ps) {
  ps->buffer[ps->length] = '\0';
  ps->callback(ps->buffer, ps->length, ps->opaque);
  ps->length = 0;
  ++ps->flush_count;
}

inline void append_char(pstate* ps, char c) {
  if (ps->failed) return;
  // Counts characters over the whole print, not just those in the buffer, so a small tree that
  // expands hugely through substitutions is stopped.
  if (++ps->total_output > CXX_OUTPUT_LIMIT) {
    fail(ps);
    return;
  }
  // Flushes at 255 characters, which keeps the last byte of the 256 free for the NUL that flush
  // writes.
  if (ps->length == sizeof ps->buffer - 1) flush(ps);
  ps->buffer[ps->length++] = c;
  ps->last_char = c;
}

void append_buffer(pstate* ps, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) append_char(ps, s[i]);
}

void append_string(pstate* ps, const char* s) { append_buffer(ps, s, strlen(s)); }

void append_num(pstate* ps, int64_t n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%d", static_cast<int>(n));
  append_string(ps, buf);
}

void print_comp(pstate* ps, demangle_options options, comp* c);
void print_mod_list(pstate* ps, demangle_options options, mod_entry* mods, bool suffix);
void print_mod(pstate* ps, demangle_options options, comp* mod);
void print_function_type(pstate* ps, demangle_options options, comp* c, mod_entry* mods);
void print_array_type(pstate* ps, demangle_options options, comp* c, mod_entry* mods);

// Called by print_comp and find_pack, the two walks that may revisit shared nodes without limit.
// Going over the budget fails the print.
bool charge_work(pstate* ps) {
  if (++ps->work > CXX_PRINT_WORK_LIMIT) {
    fail(ps);
    return false;
  }
  return true;
}

// ---- Preparation --------------------------------------------------------

void count_templates_scopes(pstate* ps, comp* c, int depth, int* templates, int* scopes) {
  // A node is counted on its first two visits and ignored after that. This keeps the walk linear
  // on trees with much sharing and also ends cycles.
  if (!c || c->counting > 1 || depth > RECURSION_LIMIT) return;
  ++c->counting;
  switch (c->kind) {
    // Leaves, and kinds whose operands are not searched for templates or references.
    case CK_NAME: case CK_TEMPLATE_PARAM: case CK_FUNCTION_PARAM: case CK_STD_ABBREVIATION:
    case CK_BUILTIN_TYPE: case CK_EXTENDED_BUILTIN: case CK_RESERVED_45: case CK_OPERATOR:
    case CK_CHARACTER: case CK_NUMBER: case CK_UNNAMED_TYPE: case CK_STRUCTURED_BINDING:
    case CK_MODULE_NAME: case CK_MODULE_PARTITION: case CK_MODULE_INIT: case CK_TEMPLATE_HEAD:
    case CK_TYPE_PARM_DECL: case CK_NONTYPE_PARM_DECL: case CK_TEMPLATE_PARM_DECL:
    case CK_PACK_PARM_DECL:
      return;
    // These kinds keep their child in another union member, so they must not reach the generic
    // left and right walk below.
    case CK_CTOR: case CK_DTOR: case CK_VENDOR_OPERATOR:
      count_templates_scopes(ps, c->u.s_kinded.name, depth + 1, templates, scopes);
      return;
    case CK_LAMBDA: case CK_DEFAULT_ARG:
      count_templates_scopes(ps, c->u.s_unary_num.sub, depth + 1, templates, scopes);
      return;
    case CK_GLOBAL_CTORS: case CK_GLOBAL_DTORS: case CK_FRIEND: case CK_MODULE_ENTITY:
      count_templates_scopes(ps, L(c), depth + 1, templates, scopes);
      return;
    case CK_TEMPLATE:
      ++*templates;
      break;
    case CK_REFERENCE: case CK_RVALUE_REFERENCE:
      // The same test as in print_reference: only a reference applied directly to a template
      // parameter saves a scope.
      if (L(c) && L(c)->kind == CK_TEMPLATE_PARAM) ++*scopes;
      break;
    default:
      break;
  }
  if (!has_pointer_operands(c->kind)) return;
  count_templates_scopes(ps, L(c), depth + 1, templates, scopes);
  count_templates_scopes(ps, R(c), depth + 1, templates, scopes);
}

// ---- Template arguments -------------------------------------------------

comp* index_template_argument(comp* args, int64_t i) {
  comp* a;
  for (a = args; a; a = R(a)) {
    if (a->kind != CK_TEMPLATE_ARGLIST) return nullptr;
    if (i <= 0) break;
    --i;
  }
  if (i != 0 || !a) return nullptr;
  return L(a);
}

// Looks only at the innermost template. Having none, or an entry without a template, fails the
// print; an index out of range just returns null and leaves the decision to the caller.
comp* lookup_template_argument(pstate* ps, const comp* param) {
  if (!ps->templates || !ps->templates->tmpl) {
    fail(ps);
    return nullptr;
  }
  const comp* t = ps->templates->tmpl;
  if (t->kind != CK_TEMPLATE) return nullptr;
  return index_template_argument(R(t), param->u.s_number.number);
}

// Searches a pattern depth first, left before right, for the first template parameter bound to a
// pack, and returns the pack's argument list. Its length decides how often the pattern is
// repeated.
comp* find_pack(pstate* ps, const comp* c, int depth) {
  if (!c || depth > RECURSION_LIMIT || ps->failed || !charge_work(ps)) return nullptr;
  switch (c->kind) {
    case CK_TEMPLATE_PARAM: {
      comp* a = lookup_template_argument(ps, c);
      // An argument that is itself an argument list is a pack; other arguments are single values
      // and do not drive an expansion.
      if (a && a->kind == CK_TEMPLATE_ARGLIST) return a;
      return nullptr;
    }
    // A nested expansion consumes its own packs, so the search must not look inside it. The other
    // kinds are treated as containing no pack.
    case CK_PACK_EXPANSION: case CK_LAMBDA: case CK_NAME: case CK_ABI_TAG: case CK_OPERATOR:
    case CK_BUILTIN_TYPE: case CK_EXTENDED_BUILTIN: case CK_STD_ABBREVIATION: case CK_CHARACTER:
    case CK_FUNCTION_PARAM: case CK_UNNAMED_TYPE: case CK_DEFAULT_ARG: case CK_NUMBER:
    case CK_RESERVED_45:
      return nullptr;
    case CK_VENDOR_OPERATOR: case CK_CTOR: case CK_DTOR:
      return find_pack(ps, c->u.s_kinded.name, depth + 1);
    default: {
      if (!has_pointer_operands(c->kind)) return nullptr;
      comp* a = find_pack(ps, L(c), depth + 1);
      if (a) return a;
      return find_pack(ps, R(c), depth + 1);
    }
  }
}

int pack_length(const comp* c) {
  int count = 0;
  // An empty pack is a list node with a null left operand, so the test on L(c) makes its length 0
  // rather than 1.
  while (c && c->kind == CK_TEMPLATE_ARGLIST && L(c)) {
    ++count;
    c = R(c);
  }
  return count;
}

// Counts arguments after expansion. For a list holding one plain argument and an expansion over a
// pack of three, the result is 1 + 3 = 4; an expansion in which no pack is found adds 0.
int args_length(pstate* ps, const comp* c) {
  int count = 0;
  for (; c && c->kind == CK_TEMPLATE_ARGLIST; c = R(c)) {
    comp* element = L(c);
    if (!element) break;
    if (element->kind == CK_PACK_EXPANSION)
      count += pack_length(find_pack(ps, L(element), 0));
    else
      ++count;
  }
  return count;
}

// Resolves a template parameter to the argument it stands for (an element
// of a pack when a pack index is current); NULL after setting failed.
comp* resolve_param(pstate* ps, const comp* param) {
  comp* a = lookup_template_argument(ps, param);
  if (a && a->kind == CK_TEMPLATE_ARGLIST && ps->pack_index >= 0)
    a = index_template_argument(a, ps->pack_index);
  if (!a) fail(ps);
  return a;
}

// Records the current template stack under container, copying each entry into the pool. Running
// out of scopes or entries fails the print.
void save_scope(pstate* ps, comp* container) {
  if (ps->saved_count >= ps->saved_capacity) {
    fail(ps);
    return;
  }
  saved_scope* scope = &ps->saved_scopes[ps->saved_count++];
  // Stored after the increment, so slots start at 1 and 0 can mean that nothing is saved.
  container->scope_slot = ps->saved_count;
  scope->container = container;
  // link points at the pointer to fill in next, which builds the copy in the same order as the
  // source without a special case for the first entry.
  tmpl_entry** link = &scope->templates;
  for (tmpl_entry* src = ps->templates; src; src = src->next) {
    if (ps->copied_count >= ps->copied_capacity) {
      fail(ps);
      return;
    }
    tmpl_entry* dst = &ps->copied[ps->copied_count++];
    dst->tmpl = src->tmpl;
    *link = dst;
    link = &dst->next;
  }
  *link = nullptr;
}

// The slot number in the node is only a hint. It counts if it lies within this print's scopes and
// the entry there names the same container, so a leftover number cannot select the wrong scope.
saved_scope* get_saved_scope(pstate* ps, const comp* container) {
  int slot = container->scope_slot;
  if (slot <= 0 || slot > ps->saved_count) return nullptr;
  saved_scope* scope = &ps->saved_scopes[slot - 1];
  return scope->container == container ? scope : nullptr;
}

// ---- Pieces of the printed forms ----------------------------------------

void print_java_identifier(pstate* ps, const char* name, int32_t length) {
  const char* end = name + length;
  for (const char* p = name; p < end; ++p) {
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      unsigned long value = 0;
      const char* q;
      for (q = p + 3; q < end; ++q) {
        unsigned digit = hex_value(static_cast<unsigned char>(*q));
        if (digit > 15) break;
        // Accumulation stops once the value reaches 0x10000, so a long run of digits cannot
        // overflow and is still rejected by the test below.
        if (value < 0x10000) value = value * 16 + digit;
      }
      if (q < end && *q == '_' && value < 256) {
        append_char(ps, static_cast<char>(value));
        // Leaves p on the closing underscore; the loop's own increment then steps past it.
        p = q;
        continue;
      }
    }
    append_char(ps, *p);
  }
}

// Inside an expression an operator prints as its bare symbol. Passing it to print_comp would give
// the declared form, such as "operator+".
void print_expr_op(pstate* ps, demangle_options options, comp* op) {
  if (op && op->kind == CK_OPERATOR)
    append_buffer(ps, op->u.s_operator.row->name, static_cast<size_t>(op->u.s_operator.row->length));
  else
    print_comp(ps, options, op);
}

// Parenthesizes the operand unless it is a name, an initializer list or a function parameter, so
// the printed expression needs no precedence rules.
void print_subexpr(pstate* ps, demangle_options options, comp* c) {
  bool simple = c && (c->kind == CK_NAME || c->kind == CK_QUALIFIED_NAME ||
                      c->kind == CK_INIT_LIST || c->kind == CK_FUNCTION_PARAM);
  if (!simple) append_char(ps, '(');
  print_comp(ps, options, c);
  if (!simple) append_char(ps, ')');
}

inline bool op_code_is(const comp* op, char c0, char c1) {
  return op && op->kind == CK_OPERATOR && op->u.s_operator.row->code[0] == c0 &&
         op->u.s_operator.row->code[1] == c1;
}

// Returns "" for anything but an operator, so callers may test the first character at once, and
// the second one after a match on the first.
inline const char* op_code(const comp* op) {
  return op && op->kind == CK_OPERATOR ? op->u.s_operator.row->code : "";
}

// Matches the codes dc, sc, cc and rc: dynamic_cast, static_cast, const_cast and reinterpret_cast,
// which print as name<type>(value).
bool is_new_cast(const comp* op) {
  const char* code = op_code(op);
  return code[0] && code[1] == 'c' &&
         (code[0] == 'd' || code[0] == 's' || code[0] == 'c' || code[0] == 'r');
}

// Codes di, dx and dX stand for a field, an array index and an index range. The last has three
// operands, hence the two accepted kinds.
bool is_designated_init(const comp* c) {
  if (!c || (c->kind != CK_BINARY && c->kind != CK_TRINARY)) return false;
  const char* code = op_code(L(c));
  return code[0] == 'd' && (code[1] == 'i' || code[1] == 'x' || code[1] == 'X');
}

// Returns false, having printed nothing, when c is not a fold. The codes are fl and fr for unary
// folds and fL and fR for binary ones; the operator being folded is the first operand, not the
// node's own operator.
bool maybe_print_fold_expression(pstate* ps, demangle_options options, comp* c) {
  const char* code = op_code(L(c));
  if (code[0] != 'f') return false;
  comp* ops = R(c);
  comp* op = L(ops);
  comp* op1 = R(ops);
  comp* op2 = nullptr;
  // A binary fold arrives as a trinary node, whose second and third operands sit in a
  // CK_TRINARY_ARG2.
  if (op1 && op1->kind == CK_TRINARY_ARG2) {
    op2 = R(op1);
    op1 = L(op1);
  }
  int saved = ps->pack_index;
  // The pack must appear whole inside a fold. With an index left from an enclosing expansion, only
  // one element would print.
  ps->pack_index = -1;
  switch (code[1]) {
    case 'l':
      append_string(ps, "(...");
      print_expr_op(ps, options, op);
      print_subexpr(ps, options, op1);
      append_char(ps, ')');
      break;
    case 'r':
      append_char(ps, '(');
      print_subexpr(ps, options, op1);
      print_expr_op(ps, options, op);
      append_string(ps, "...)");
      break;
    case 'L':
    case 'R':
      append_char(ps, '(');
      print_subexpr(ps, options, op1);
      print_expr_op(ps, options, op);
      append_string(ps, "...");
      print_expr_op(ps, options, op);
      print_subexpr(ps, options, op2);
      append_char(ps, ')');
      break;
    default:
      fail(ps);
      break;
  }
  ps->pack_index = saved;
  return true;
}

// Prints ".x=", "[0]=" or "[0 ... 3]=" before the value and returns true if c was such an
// initializer, even when it then failed.
bool maybe_print_designated_init(pstate* ps, demangle_options options, comp* c) {
  if (!is_designated_init(c)) return false;
  const char* code = op_code(L(c));
  comp* operands = R(c);
  comp* op1 = L(operands);
  comp* op2 = R(operands);
  append_char(ps, code[1] == 'i' ? '.' : '[');
  print_comp(ps, options, op1);
  // In the range form op2 holds both the upper bound and the value; after the bound is printed,
  // op2 is narrowed to the value.
  if (code[1] == 'X') {
    if (!op2 || op2->kind != CK_TRINARY_ARG2) {
      fail(ps);
      return true;
    }
    append_string(ps, " ... ");
    print_comp(ps, options, L(op2));
    op2 = R(op2);
  }
  if (code[1] != 'i') append_char(ps, ']');
  // A chain of designators gets a single equals sign at its end, as in ".a.b=(1)", so a nested
  // designator follows directly.
  if (is_designated_init(op2)) {
    print_comp(ps, options, op2);
  } else {
    append_char(ps, '=');
    print_subexpr(ps, options, op2);
  }
  return true;
}

// Makes up a name for a lambda's template parameter from its sort and its position in the whole
// list: a type parameter in position 0 is "$T0" and a non-type one after it is "$N1".
void print_lambda_parm_name(pstate* ps, cxx_component_kind kind, int64_t index) {
  switch (kind) {
    case CK_TYPE_PARM_DECL: append_string(ps, "$T"); break;
    case CK_NONTYPE_PARM_DECL: append_string(ps, "$N"); break;
    case CK_TEMPLATE_PARM_DECL: append_string(ps, "$TT"); break;
    default: fail(ps); return;
  }
  append_num(ps, index);
}

// Prints the inner type with c pending, then c itself if it is still unprinted. For a pointer to
// int, "int" prints and "*" follows; for a pointer to function, the function type prints the "*"
// inside its parentheses and nothing is added here.
void print_modifier_component(pstate* ps, demangle_options options, comp* c, comp* inner,
                              tmpl_entry* restore_templates, bool restore) {
  mod_entry entry{ps->modifiers, c, 0, ps->templates};
  ps->modifiers = &entry;
  print_comp(ps, options, inner ? inner : L(c));
  if (!entry.printed) print_mod(ps, options, c);
  ps->modifiers = entry.next;
  // Done last, because both the inner type and the modifier must see the template stack that
  // print_reference put in force.
  if (restore) ps->templates = restore_templates;
}

// ---- Printing by kind ---------------------------------------------------

void print_typed_name(pstate* ps, demangle_options options, comp* c) {
  mod_entry* hold_modifiers = ps->modifiers;
  // Modifiers from outside belong to the whole declaration, so they are hidden from its parts and
  // put back at the end.
  ps->modifiers = nullptr;
  mod_entry entries[4];
  unsigned i = 0;
  comp* typed_name = L(c);
  // Pushes each qualifier and finally the name, which ends up at the head of the list and prints
  // first. The array holds four entries in total, so more than three qualifiers fail.
  while (typed_name) {
    if (i >= 4) {
      fail(ps);
      return;
    }
    entries[i] = {ps->modifiers, typed_name, 0, ps->templates};
    ps->modifiers = &entries[i];
    ++i;
    if (!is_fnqual(typed_name->kind)) break;
    typed_name = L(typed_name);
  }
  if (!typed_name) {
    fail(ps);
    return;
  }
  // For an entity local to a function, the qualifiers sit on the right operand, below the local
  // name, and have to be lifted out to print after the parameters.
  if (typed_name->kind == CK_LOCAL_NAME) {
    typed_name = R(typed_name);
    if (typed_name && typed_name->kind == CK_DEFAULT_ARG) typed_name = typed_name->u.s_unary_num.sub;
    while (typed_name && is_fnqual(typed_name->kind)) {
      if (i >= 4) {
        fail(ps);
        return;
      }
      // Moves the name up one place and puts the qualifier in its old entry, so the name stays at
      // the head of the list with the qualifier behind it.
      entries[i] = entries[i - 1];
      entries[i].next = &entries[i - 1];
      ps->modifiers = &entries[i];
      entries[i - 1].mod = typed_name;
      entries[i - 1].printed = 0;
      entries[i - 1].templates = ps->templates;
      ++i;
      typed_name = L(typed_name);
    }
    if (!typed_name) {
      fail(ps);
      return;
    }
  }
  tmpl_entry pushed;
  bool is_template = typed_name->kind == CK_TEMPLATE;
  // Pushed after the name entries have saved the old stack: parameters in the function's type
  // resolve against this template, while the template's own arguments resolve against the outer
  // ones.
  if (is_template) {
    pushed.next = ps->templates;
    pushed.tmpl = typed_name;
    ps->templates = &pushed;
    comp* args = R(typed_name);
    if (args && args->kind == CK_CONSTRAINTS) {
      // The requires clause prints after the parameter list.
      typed_name->u.s_binary.right = L(args);
      // Rearranges the tree so that the constraint node holds the function type on its left and
      // replaces it in c. Since the template keeps only its plain arguments, a second visit does
      // not repeat the move.
      args->u.s_binary.left = R(c);
      c->u.s_binary.right = args;
    }
  }
  print_comp(ps, options, R(c));
  if (is_template) ps->templates = pushed.next;
  // Entries remain when the type was not a function, as for a variable. They print from the name
  // outwards, each after a space, giving "int x".
  while (i > 0) {
    --i;
    if (!entries[i].printed) {
      append_char(ps, ' ');
      print_mod(ps, options, entries[i].mod);
    }
  }
  ps->modifiers = hold_modifiers;
}

// Prints name<arguments>. Pending modifiers are hidden meanwhile, because they apply to the
// complete type and not to a part of it.
void print_template(pstate* ps, demangle_options options, comp* c) {
  const comp* hold_current = ps->current_template;
  ps->current_template = c;
  mod_entry* hold_modifiers = ps->modifiers;
  ps->modifiers = nullptr;
  comp* name = L(c);
  // In Java style the JArray template prints as its element type followed by "[]".
  if ((options & DEMANGLE_JAVA) && name->kind == CK_NAME && name->u.s_name.length == 6 &&
      memcmp(name->u.s_name.text, "JArray", 6) == 0) {
    print_comp(ps, options, R(c));
    append_string(ps, "[]");
  } else {
    print_comp(ps, options, name);
    // Keeps an operator name apart from the argument list: "operator< <int>".
    if (ps->last_char == '<') append_char(ps, ' ');
    append_char(ps, '<');
    print_comp(ps, options, R(c));
    // Closes nested lists as "> >", so that the two characters don't read as a shift operator.
    if (ps->last_char == '>') append_char(ps, ' ');
    append_char(ps, '>');
  }
  ps->modifiers = hold_modifiers;
  ps->current_template = hold_current;
}

void print_template_param(pstate* ps, demangle_options options, comp* c) {
  int64_t index = c->u.s_number.number;
  // With one explicit parameter, lambda_parms is 2 while the signature prints: index 0 passes the
  // test, as 2 > 1, and gives "$T0", whereas index 1 does not, as 2 > 2 is false, and prints as
  // "auto:2".
  if (ps->lambda_parms > index + 1) {
    const comp* head = ps->templates ? ps->templates->tmpl : nullptr;
    const comp* a = head && head->kind == CK_TEMPLATE_HEAD ? L(head) : nullptr;
    for (int64_t n = index; a && n; --n) a = R(a);
    // A pack declaration wraps the actual one, whose kind decides the letter in the name.
    if (a && a->kind == CK_PACK_PARM_DECL) a = L(a);
    if (!a)
      fail(ps);
    else
      print_lambda_parm_name(ps, a->kind, index);
    return;
  }
  if (ps->lambda_parms) {
    append_string(ps, "auto:");
    append_num(ps, index + 1);
    return;
  }
  comp* a = lookup_template_argument(ps, c);
  if (a && a->kind == CK_TEMPLATE_ARGLIST && ps->pack_index >= 0)
    a = index_template_argument(a, ps->pack_index);
  if (!a) {
    fail(ps);
    return;
  }
  // The argument may itself name a parameter of an outer template.
  tmpl_entry* hold = ps->templates;
  // Drops the innermost template while the argument prints. Otherwise a parameter inside the
  // argument would be looked up in the list it came from and could refer to itself.
  ps->templates = hold->next;
  print_comp(ps, options, a);
  ps->templates = hold;
}

// Handles references to template parameters, which need two things: the template stack that
// applied where the parameter was first seen, and the collapsing of a reference to a reference.
void print_reference(pstate* ps, demangle_options options, comp* c) {
  comp* sub = L(c);
  comp* inner = nullptr;
  tmpl_entry* saved_templates = nullptr;
  bool restore = false;
  if (!ps->lambda_parms && sub && sub->kind == CK_TEMPLATE_PARAM) {
    saved_scope* scope = get_saved_scope(ps, sub);
    if (!scope) {
      // First visit: remember the templates in force, for when this
      // parameter is reached again through a substitution.
      save_scope(ps, sub);
      if (ps->failed) return;
    } else {
      bool found = false;
      // If the parameter or this reference is already being printed further out, the current stack
      // is kept. The search starts at the parent because the top entry is c itself.
      for (comp_stack* s = ps->component_stack->parent; s; s = s->parent) {
        if (s->c == sub || s->c == c) {
          found = true;
          break;
        }
      }
      if (!found) {
        saved_templates = ps->templates;
        ps->templates = scope->templates;
        restore = true;
      }
    }
    comp* a = resolve_param(ps, sub);
    if (!a) {
      if (restore) ps->templates = saved_templates;
      return;
    }
    sub = a;
  }
  // Reference collapsing: an lvalue reference on either side wins. If T is int&, T&& prints as
  // "int&"; if T is int&&, T&& stays "int&&", and T& skips the inner && through the next branch
  // and prints "int&".
  if (sub && (sub->kind == CK_REFERENCE || sub->kind == c->kind))
    c = sub;
  else if (sub && sub->kind == CK_RVALUE_REFERENCE)
    inner = L(sub);
  print_modifier_component(ps, options, c, inner, saved_templates, restore);
}

void print_unary(pstate* ps, demangle_options options, comp* c) {
  comp* op = L(c);
  comp* operand = R(c);
  if (op->kind == CK_OPERATOR) {
    // The address of a member function prints as its qualified name alone, without the parameter
    // types.
    if (op_code_is(op, 'a', 'd') && operand->kind == CK_TYPED_NAME &&
        L(operand)->kind == CK_QUALIFIED_NAME && R(operand)->kind == CK_FUNCTION_TYPE)
      operand = L(operand);
    // An argument pair under a unary operator marks the postfix form, so the operand goes before
    // the operator.
    if (operand->kind == CK_BINARY_ARGS) {
      print_subexpr(ps, options, L(operand));
      print_expr_op(ps, options, op);
      return;
    }
  }
  // sizeof... over a pack is already known here, so the count is printed instead of the
  // expression. The sP form below does the same for an argument list that may mix packs and single
  // arguments.
  if (op_code_is(op, 's', 'Z')) {
    append_num(ps, pack_length(find_pack(ps, operand, 0)));
    return;
  }
  if (op_code_is(op, 's', 'P')) {
    append_num(ps, args_length(ps, operand));
    return;
  }
  if (op->kind != CK_CAST) {
    print_expr_op(ps, options, op);
  } else {
    append_char(ps, '(');
    print_comp(ps, options, L(op));
    append_char(ps, ')');
  }
  // A leading "::" takes its operand without parentheses.
  if (op_code_is(op, 'g', 's')) {
    print_comp(ps, options, operand);
  } else if (op_code_is(op, 's', 't') || op_code_is(op, 'n', 'x')) {
    append_char(ps, '(');
    print_comp(ps, options, operand);
    append_char(ps, ')');
  } else {
    print_subexpr(ps, options, operand);
  }
}

void print_binary(pstate* ps, demangle_options options, comp* c) {
  comp* op = L(c);
  comp* args = R(c);
  if (args->kind != CK_BINARY_ARGS) {
    fail(ps);
    return;
  }
  if (is_new_cast(op)) {
    print_expr_op(ps, options, op);
    append_char(ps, '<');
    print_comp(ps, options, L(args));
    append_string(ps, ">(");
    print_comp(ps, options, R(args));
    append_char(ps, ')');
    return;
  }
  if (maybe_print_fold_expression(ps, options, c)) return;
  if (maybe_print_designated_init(ps, options, c)) return;
  // An expression using ">" gets an extra pair of parentheses, since inside a template argument
  // list it would read as the closing bracket.
  bool greater = op->kind == CK_OPERATOR && op->u.s_operator.row->length == 1 &&
                 op->u.s_operator.row->name[0] == '>';
  if (greater) append_char(ps, '(');
  bool call = op_code_is(op, 'c', 'l');
  // The callee of a call prints by name only; its full signature would look like a declaration in
  // the middle of the expression.
  if (call && L(args)->kind == CK_TYPED_NAME) {
    comp* func = L(args);
    if (R(func)->kind != CK_FUNCTION_TYPE) fail(ps);
    print_subexpr(ps, options, L(func));
  } else {
    print_subexpr(ps, options, L(args));
  }
  if (op_code_is(op, 'i', 'x')) {
    append_char(ps, '[');
    print_comp(ps, options, R(args));
    append_char(ps, ']');
  } else {
    // A call has no symbol between callee and arguments: the parentheses that print_subexpr puts
    // around the argument list are the call.
    if (!call) print_expr_op(ps, options, op);
    print_subexpr(ps, options, R(args));
  }
  if (greater) append_char(ps, ')');
}

void print_trinary(pstate* ps, demangle_options options, comp* c) {
  comp* arg1 = R(c);
  // The three operands hang from two nested nodes, the first on the left of ARG1 and the others in
  // ARG2, and both shapes are checked before anything is read from them.
  if (arg1->kind != CK_TRINARY_ARG1 || R(arg1)->kind != CK_TRINARY_ARG2) {
    fail(ps);
    return;
  }
  if (maybe_print_fold_expression(ps, options, c)) return;
  if (maybe_print_designated_init(ps, options, c)) return;
  comp* op = L(c);
  comp* first = L(arg1);
  comp* second = L(R(arg1));
  comp* third = R(R(arg1));
  if (op_code_is(op, 'q', 'u')) {
    print_subexpr(ps, options, first);
    print_expr_op(ps, options, op);
    print_subexpr(ps, options, second);
    append_string(ps, " : ");
    print_subexpr(ps, options, third);
  } else {
    append_string(ps, "new ");
    // An empty placement list is a node with a null left operand and prints nothing.
    if (first && first->kind == CK_ARGLIST && L(first)) {
      print_subexpr(ps, options, first);
      append_char(ps, ' ');
    }
    print_comp(ps, options, second);
    if (third) print_subexpr(ps, options, third);
  }
}

// Integers of the common types print as source literals, such as 5u or -3l, and bool as true or
// false. Other values get their type in front, as in "(char)65", with the value in brackets for
// floating types.
void print_literal(pstate* ps, demangle_options options, comp* c) {
  int32_t cls = CXX_PRINT_DEFAULT;
  comp* type = L(c);
  comp* value = R(c);
  bool negative = c->kind == CK_LITERAL_NEG;
  if (type->kind == CK_BUILTIN_TYPE) {
    cls = type->u.s_builtin.row->print_class;
    if (cls >= CXX_PRINT_INT && cls <= CXX_PRINT_UNSIGNED_LONG_LONG && value->kind == CK_NAME) {
      if (negative) append_char(ps, '-');
      print_comp(ps, options, value);
      // Indexed by print class, so the order must follow the integer constants from CXX_PRINT_INT
      // to CXX_PRINT_UNSIGNED_LONG_LONG.
      static const char* const suffixes[] = {"", "", "u", "l", "ul", "ll", "ull"};
      append_string(ps, suffixes[cls]);
      return;
    }
    if (cls == CXX_PRINT_BOOL && value->kind == CK_NAME && value->u.s_name.length == 1 && !negative) {
      if (value->u.s_name.text[0] == '0') {
        append_string(ps, "false");
        return;
      }
      if (value->u.s_name.text[0] == '1') {
        append_string(ps, "true");
        return;
      }
    }
  }
  append_char(ps, '(');
  print_comp(ps, options, type);
  append_char(ps, ')');
  if (negative) append_char(ps, '-');
  if (cls == CXX_PRINT_FLOAT) append_char(ps, '[');
  print_comp(ps, options, value);
  if (cls == CXX_PRINT_FLOAT) append_char(ps, ']');
}

// Prints "{lambda(int)#1}", with "<typename $T0>" before the parameters if there are explicit
// template parameters. lambda_parms and the template stack are saved and restored, so lambdas can
// nest.
void print_lambda(pstate* ps, demangle_options options, comp* c) {
  append_string(ps, "{lambda");
  comp* parms = c->u.s_unary_num.sub;
  int saved_parms = ps->lambda_parms;
  ps->lambda_parms = 0;
  // Shields the signature from the enclosing templates: parameter numbers in here belong to the
  // lambda, so the entry holds its template head, or null if it has none.
  tmpl_entry pushed{ps->templates, nullptr};
  ps->templates = &pushed;
  if (parms && parms->kind == CK_TEMPLATE_HEAD) {
    pushed.tmpl = parms;
    append_char(ps, '<');
    for (comp* parm = L(parms); parm; parm = R(parm)) {
      if (ps->lambda_parms++) append_string(ps, ", ");
      print_comp(ps, options, parm);
      append_char(ps, ' ');
      comp* declared = parm->kind == CK_PACK_PARM_DECL ? L(parm) : parm;
      print_lambda_parm_name(ps, declared->kind, ps->lambda_parms - 1);
      if (ps->failed) break;
    }
    append_char(ps, '>');
    parms = R(parms);
  }
  // Makes the counter nonzero even without explicit parameters, which is what marks the signature
  // as a lambda's for print_template_param and print_reference.
  ++ps->lambda_parms;
  append_char(ps, '(');
  print_comp(ps, options, parms);
  ps->lambda_parms = saved_parms;
  ps->templates = pushed.next;
  append_string(ps, ")#");
  // Stored from zero and printed from one, so number 0 shows as "#1".
  append_num(ps, c->u.s_unary_num.number + 1);
  append_char(ps, '}');
}

void print_pack_expansion(pstate* ps, demangle_options options, comp* c) {
  comp* a = nullptr;
  // Inside a lambda's signature the parameters have no arguments bound to them, so no search is
  // made and the pattern prints with "...".
  if (!ps->lambda_parms) a = find_pack(ps, L(c), 0);
  if (!a) {
    // Only function parameter packs (or none found): print the pattern.
    print_subexpr(ps, options, L(c));
    append_string(ps, "...");
    return;
  }
  int length = pack_length(a);
  int saved = ps->pack_index;
  // Repeats the pattern once per element, with pack_index selecting the element wherever the pack
  // is named. An empty pack prints nothing, and print_list then drops the separator.
  for (int i = 0; i < length && !ps->failed; ++i) {
    if (i) append_string(ps, ", ");
    ps->pack_index = i;
    print_comp(ps, options, L(c));
  }
  ps->pack_index = saved;
}

// Prints a list so that elements with no output leave no stray ", ". Whether an element printed
// anything is known only afterwards, so the separator is written first and withdrawn if need be.
void print_list(pstate* ps, demangle_options options, comp* c) {
  bool left_printed = false;
  if (L(c)) {
    size_t length = ps->length;
    unsigned long flushes = ps->flush_count;
    print_comp(ps, options, L(c));
    left_printed = ps->length != length || ps->flush_count != flushes;
  }
  if (R(c) && !left_printed) {
    // An element that printed nothing (an empty pack) takes no separator.
    print_comp(ps, options, R(c));
  } else if (R(c)) {
    // Keep ", " in one piece so that it can be taken back.
    if (ps->length >= sizeof ps->buffer - 2) flush(ps);
    char before = ps->last_char;
    append_string(ps, ", ");
    size_t length = ps->length;
    unsigned long flushes = ps->flush_count;
    size_t total = ps->total_output;
    print_comp(ps, options, R(c));
    // Nothing came after the separator, so it is still in the buffer and can be removed. The
    // output count and last_char go back too, since later spacing depends on last_char.
    if (ps->flush_count == flushes && ps->length == length && length >= 2) {
      ps->length -= 2;
      ps->total_output = total - 2;
      ps->last_char = before;
    }
  }
}

// Dispatches on the kind. Cases that print everything return; the special names break out of the
// switch and share the code at the end, which prints their left operand.
void print_comp_inner(pstate* ps, demangle_options options, comp* c) {
  switch (c->kind) {
    case CK_NAME:
      if (options & DEMANGLE_JAVA)
        print_java_identifier(ps, c->u.s_name.text, c->u.s_name.length);
      else
        append_buffer(ps, c->u.s_name.text, static_cast<size_t>(c->u.s_name.length));
      return;
    case CK_STD_ABBREVIATION:
      append_buffer(ps, c->u.s_name.text, static_cast<size_t>(c->u.s_name.length));
      return;
    case CK_CHARACTER:
      append_char(ps, static_cast<char>(c->u.s_character.character));
      return;
    case CK_NUMBER:
      append_num(ps, c->u.s_number.number);
      return;
    case CK_ABI_TAG:
      print_comp(ps, options, L(c));
      append_string(ps, "[abi:");
      print_comp(ps, options, R(c));
      append_char(ps, ']');
      return;
    case CK_STRUCTURED_BINDING:
      append_char(ps, '[');
      for (;;) {
        print_comp(ps, options, L(c));
        c = R(c);
        if (!c || ps->failed) break;
        append_string(ps, ", ");
      }
      append_char(ps, ']');
      return;
    case CK_MODULE_ENTITY:
      print_comp(ps, options, L(c));
      append_char(ps, '@');
      print_comp(ps, options, R(c));
      return;
    case CK_MODULE_NAME:
    case CK_MODULE_PARTITION:
      // Without a left operand a module name has no dot, so parts join as "a.b", while a partition
      // gets its colon in either case.
      if (L(c)) print_comp(ps, options, L(c));
      if (c->kind == CK_MODULE_PARTITION)
        append_char(ps, ':');
      else if (L(c))
        append_char(ps, '.');
      print_comp(ps, options, R(c));
      return;
    case CK_QUALIFIED_NAME:
    case CK_LOCAL_NAME: {
      print_comp(ps, options, L(c));
      if (options & DEMANGLE_JAVA)
        append_char(ps, '.');
      else
        append_string(ps, "::");
      comp* local = R(c);
      if (local->kind == CK_DEFAULT_ARG) {
        append_string(ps, "{default arg#");
        append_num(ps, local->u.s_unary_num.number + 1);
        append_string(ps, "}::");
        local = local->u.s_unary_num.sub;
      }
      print_comp(ps, options, local);
      return;
    }
    case CK_TYPED_NAME:
      print_typed_name(ps, options, c);
      return;
    case CK_TEMPLATE:
      print_template(ps, options, c);
      return;
    case CK_TEMPLATE_PARAM:
      print_template_param(ps, options, c);
      return;
    case CK_FUNCTION_PARAM:
      // Number 0 is the object itself; ordinary parameters count from 1.
      if (c->u.s_number.number == 0) {
        append_string(ps, "this");
      } else {
        append_string(ps, "{parm#");
        append_num(ps, c->u.s_number.number);
        append_char(ps, '}');
      }
      return;
    case CK_CTOR:
      print_comp(ps, options, c->u.s_kinded.name);
      return;
    case CK_DTOR:
      append_char(ps, '~');
      print_comp(ps, options, c->u.s_kinded.name);
      return;
    case CK_VTABLE: append_string(ps, "vtable for "); break;
    case CK_VTT: append_string(ps, "VTT for "); break;
    case CK_TYPEINFO: append_string(ps, "typeinfo for "); break;
    case CK_TYPEINFO_NAME: append_string(ps, "typeinfo name for "); break;
    case CK_TYPEINFO_FN: append_string(ps, "typeinfo fn for "); break;
    case CK_THUNK: append_string(ps, "non-virtual thunk to "); break;
    case CK_VIRTUAL_THUNK: append_string(ps, "virtual thunk to "); break;
    case CK_COVARIANT_THUNK: append_string(ps, "covariant return thunk to "); break;
    case CK_JAVA_CLASS: append_string(ps, "java Class for "); break;
    case CK_GUARD: append_string(ps, "guard variable for "); break;
    case CK_TLS_INIT: append_string(ps, "TLS init function for "); break;
    case CK_TLS_WRAPPER: append_string(ps, "TLS wrapper function for "); break;
    case CK_HIDDEN_ALIAS: append_string(ps, "hidden alias for "); break;
    case CK_TEMPLATE_PARAM_OBJECT: append_string(ps, "template parameter object for "); break;
    case CK_JAVA_RESOURCE: append_string(ps, "java resource "); break;
    case CK_GLOBAL_CTORS: append_string(ps, "global constructors keyed to "); break;
    case CK_GLOBAL_DTORS: append_string(ps, "global destructors keyed to "); break;
    case CK_TRANSACTION_CLONE: append_string(ps, "transaction clone for "); break;
    case CK_NONTRANSACTION_CLONE: append_string(ps, "non-transaction clone for "); break;
    case CK_MODULE_INIT: append_string(ps, "initializer for module "); break;
    case CK_CONSTRUCTION_VTABLE:
      append_string(ps, "construction vtable for ");
      print_comp(ps, options, L(c));
      append_string(ps, "-in-");
      print_comp(ps, options, R(c));
      return;
    case CK_REFTEMP:
      append_string(ps, "reference temporary #");
      print_comp(ps, options, R(c));
      append_string(ps, " for ");
      print_comp(ps, options, L(c));
      return;
    case CK_RESTRICT:
    case CK_VOLATILE:
    case CK_CONST:
      // A qualifier pushed twice (arrays take them over) prints once.
      for (mod_entry* m = ps->modifiers; m; m = m->next) {
        if (m->printed) continue;
        if (!is_cv(m->mod->kind)) break;
        // The same node is still pending as a copy made by an enclosing array type, so only the
        // type below it prints here.
        if (m->mod == c) {
          print_comp(ps, options, L(c));
          return;
        }
      }
      print_modifier_component(ps, options, c, nullptr, nullptr, false);
      return;
    case CK_REFERENCE:
    case CK_RVALUE_REFERENCE:
      print_reference(ps, options, c);
      return;
    case CK_RESTRICT_THIS: case CK_VOLATILE_THIS: case CK_CONST_THIS: case CK_REF_THIS:
    case CK_RVALUE_REF_THIS: case CK_EXPLICIT_OBJECT_FN: case CK_TRANSACTION_SAFE:
    case CK_NOEXCEPT: case CK_THROW_SPEC: case CK_VENDOR_QUALIFIER: case CK_POINTER:
    case CK_COMPLEX: case CK_IMAGINARY:
      print_modifier_component(ps, options, c, nullptr, nullptr, false);
      return;
    case CK_BUILTIN_TYPE:
      if (options & DEMANGLE_JAVA)
        append_buffer(ps, c->u.s_builtin.row->java_name,
                      static_cast<size_t>(c->u.s_builtin.row->java_length));
      else
        append_buffer(ps, c->u.s_builtin.row->name, static_cast<size_t>(c->u.s_builtin.row->length));
      return;
    case CK_EXTENDED_BUILTIN:
      append_buffer(ps, c->u.s_extended.row->name, static_cast<size_t>(c->u.s_extended.row->length));
      append_num(ps, c->u.s_extended.bits);
      if (c->u.s_extended.suffix) append_char(ps, c->u.s_extended.suffix);
      return;
    case CK_VENDOR_TYPE:
    case CK_NONTYPE_PARM_DECL:
      print_comp(ps, options, L(c));
      return;
    case CK_FUNCTION_TYPE: {
      // The return type options apply to the outermost function only and are cleared for
      // everything nested in it.
      demangle_options inner = options & ~(DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
      // Postfix style puts the return type after the parameter list, with no space between them.
      if (options & DEMANGLE_OPT_RET_POSTFIX) {
        print_function_type(ps, inner, c, ps->modifiers);
        if (L(c)) print_comp(ps, inner, L(c));
        return;
      }
      if (L(c) && !(options & DEMANGLE_OPT_RET_DROP)) {
        // The function waits as a modifier while its return type prints. If that type is itself a
        // pointer to function, the whole declarator belongs inside it, as in "int
        // (*f(char))(long)", and printed shows that this has happened.
        mod_entry entry{ps->modifiers, c, 0, ps->templates};
        ps->modifiers = &entry;
        print_comp(ps, inner, L(c));
        ps->modifiers = entry.next;
        if (entry.printed) return;
        append_char(ps, ' ');
      }
      print_function_type(ps, inner, c, ps->modifiers);
      return;
    }
    case CK_ARRAY_TYPE: {
      // Qualifiers on an array apply to its elements. Pending ones are copied into this frame
      // above the array entry and the originals marked as printed, so they come out beside the
      // element type: "int const [3]".
      mod_entry* hold = ps->modifiers;
      mod_entry entries[4];
      entries[0] = {hold, c, 0, ps->templates};
      ps->modifiers = &entries[0];
      unsigned i = 1;
      for (mod_entry* m = hold; m && is_cv(m->mod->kind); m = m->next) {
        if (!m->printed) {
          if (i >= 4) {
            fail(ps);
            return;
          }
          entries[i] = *m;
          entries[i].next = ps->modifiers;
          ps->modifiers = &entries[i];
          m->printed = 1;
          ++i;
        }
      }
      print_comp(ps, options, R(c));
      ps->modifiers = hold;
      // The element type was an array or function that already took in this one, for example the
      // inner part of a two-dimensional array.
      if (entries[0].printed) return;
      while (i > 1) {
        --i;
        print_mod(ps, options, entries[i].mod);
      }
      print_array_type(ps, options, c, ps->modifiers);
      return;
    }
    case CK_MEMBER_POINTER_TYPE:
    case CK_VECTOR_TYPE: {
      // Here the right operand is the main type and prints first; the class or the vector size on
      // the left is added by print_mod.
      mod_entry entry{ps->modifiers, c, 0, ps->templates};
      ps->modifiers = &entry;
      print_comp(ps, options, R(c));
      if (!entry.printed) print_mod(ps, options, c);
      ps->modifiers = entry.next;
      return;
    }
    case CK_ARGLIST:
    case CK_TEMPLATE_ARGLIST:
      print_list(ps, options, c);
      return;
    case CK_INIT_LIST:
      if (L(c)) print_comp(ps, options, L(c));
      append_char(ps, '{');
      print_comp(ps, options, R(c));
      append_char(ps, '}');
      return;
    case CK_OPERATOR: {
      const cxx_operator_row* row = c->u.s_operator.row;
      size_t length = static_cast<size_t>(row->length);
      append_string(ps, "operator");
      // A name that begins with a letter needs the space, as in "operator new", while a symbol
      // follows directly, as in "operator+".
      if (c_islower(static_cast<unsigned char>(row->name[0]))) append_char(ps, ' ');
      if (length && row->name[length - 1] == ' ') --length;
      append_buffer(ps, row->name, length);
      return;
    }
    case CK_VENDOR_OPERATOR:
      append_string(ps, "operator ");
      print_comp(ps, options, c->u.s_kinded.name);
      return;
    case CK_CONVERSION: {
      append_string(ps, "operator ");
      // The target type may use the parameters of the template that this operator names. That
      // template is not on the stack yet, so it is pushed for the duration.
      tmpl_entry pushed{ps->templates, ps->current_template};
      if (ps->current_template) ps->templates = &pushed;
      print_comp(ps, options, L(c));
      if (ps->current_template) ps->templates = pushed.next;
      return;
    }
    case CK_NULLARY:
      print_expr_op(ps, options, L(c));
      return;
    case CK_UNARY:
      print_unary(ps, options, c);
      return;
    case CK_BINARY:
      print_binary(ps, options, c);
      return;
    case CK_TRINARY:
      print_trinary(ps, options, c);
      return;
    case CK_LITERAL:
    case CK_LITERAL_NEG:
      print_literal(ps, options, c);
      return;
    case CK_VENDOR_EXPRESSION:
      print_comp(ps, options, L(c));
      append_char(ps, '(');
      print_comp(ps, options, R(c));
      append_char(ps, ')');
      return;
    case CK_DECLTYPE:
      append_string(ps, "decltype (");
      print_comp(ps, options, L(c));
      append_char(ps, ')');
      return;
    case CK_COMPOUND_NAME:
      print_comp(ps, options, L(c));
      print_comp(ps, options, R(c));
      return;
    case CK_LAMBDA:
      print_lambda(ps, options, c);
      return;
    case CK_UNNAMED_TYPE:
      append_string(ps, "{unnamed type#");
      append_num(ps, c->u.s_number.number + 1);
      append_char(ps, '}');
      return;
    case CK_PACK_EXPANSION:
      print_pack_expansion(ps, options, c);
      return;
    case CK_CLONE:
      print_comp(ps, options, L(c));
      append_string(ps, " [clone ");
      print_comp(ps, options, R(c));
      append_char(ps, ']');
      return;
    case CK_FRIEND:
      print_comp(ps, options, L(c));
      append_string(ps, "[friend]");
      return;
    case CK_TEMPLATE_HEAD: {
      append_char(ps, '<');
      int count = 0;
      for (comp* parm = L(c); parm && !ps->failed; parm = R(parm)) {
        if (count++) append_string(ps, ", ");
        print_comp(ps, options, parm);
      }
      append_char(ps, '>');
      return;
    }
    case CK_TYPE_PARM_DECL:
      append_string(ps, "typename");
      return;
    case CK_TEMPLATE_PARM_DECL:
      append_string(ps, "template");
      print_comp(ps, options, L(c));
      append_string(ps, " class");
      return;
    case CK_PACK_PARM_DECL:
      print_comp(ps, options, L(c));
      append_string(ps, "...");
      return;
    case CK_CONSTRAINTS:
      print_comp(ps, options, L(c));
      append_string(ps, " requires ");
      print_comp(ps, options, R(c));
      return;
    default:
      fail(ps);
      return;
  }
  // The special names: fixed text, then the left operand.
  print_comp(ps, options, L(c));
}

// The single way into a component, which applies the limits: a null child, a node already active
// twice, too much depth or too much work fails the print. One re-entry is allowed, since a
// substitution can lead back to a node while it is still being printed.
void print_comp(pstate* ps, demangle_options options, comp* c) {
  if (ps->failed) return;
  if (!c || c->printing > 1 || ps->recursion >= RECURSION_LIMIT + 1 || !charge_work(ps)) {
    fail(ps);
    return;
  }
  ++c->printing;
  ++ps->recursion;
  comp_stack self{ps->component_stack, c};
  ps->component_stack = &self;
  print_comp_inner(ps, options, c);
  ps->component_stack = self.parent;
  --c->printing;
  --ps->recursion;
}

// Prints pending modifiers from the innermost outwards. print_function_type calls it twice: first
// without suffix, which skips function qualifiers, and after the parameters with suffix, which
// picks them up.
void print_mod_list(pstate* ps, demangle_options options, mod_entry* mods, bool suffix) {
  for (; mods && !ps->failed; mods = mods->next) {
    if (mods->printed || (!suffix && is_fnqual(mods->mod->kind))) continue;
    mods->printed = 1;
    tmpl_entry* hold = ps->templates;
    ps->templates = mods->templates;
    comp* mod = mods->mod;
    // A function or array has to wrap everything still pending, so it receives the rest of the
    // list and this loop ends.
    if (mod->kind == CK_FUNCTION_TYPE) {
      print_function_type(ps, options, mod, mods->next);
      ps->templates = hold;
      return;
    }
    if (mod->kind == CK_ARRAY_TYPE) {
      print_array_type(ps, options, mod, mods->next);
      ps->templates = hold;
      return;
    }
    if (mod->kind == CK_LOCAL_NAME) {
      mod_entry* hold_modifiers = ps->modifiers;
      ps->modifiers = nullptr;
      print_comp(ps, options, L(mod));
      ps->modifiers = hold_modifiers;
      if (options & DEMANGLE_JAVA)
        append_char(ps, '.');
      else
        append_string(ps, "::");
      comp* entity = R(mod);
      if (entity->kind == CK_DEFAULT_ARG) {
        append_string(ps, "{default arg#");
        append_num(ps, entity->u.s_unary_num.number + 1);
        append_string(ps, "}::");
        entity = entity->u.s_unary_num.sub;
      }
      while (entity && is_fnqual(entity->kind)) entity = L(entity);
      print_comp(ps, options, entity);
      ps->templates = hold;
      return;
    }
    print_mod(ps, options, mod);
    ps->templates = hold;
  }
}

// Emits the text of one modifier, without the type it modifies. The leading spaces are part of the
// text, because a modifier follows what it applies to.
void print_mod(pstate* ps, demangle_options options, comp* mod) {
  switch (mod->kind) {
    case CK_RESTRICT:
    case CK_RESTRICT_THIS:
      append_string(ps, " restrict");
      return;
    case CK_VOLATILE:
    case CK_VOLATILE_THIS:
      append_string(ps, " volatile");
      return;
    case CK_CONST:
    case CK_CONST_THIS:
      append_string(ps, " const");
      return;
    case CK_TRANSACTION_SAFE:
      append_string(ps, " transaction_safe");
      return;
    case CK_NOEXCEPT:
    case CK_THROW_SPEC:
      append_string(ps, mod->kind == CK_NOEXCEPT ? " noexcept" : " throw");
      if (R(mod)) {
        append_char(ps, '(');
        print_comp(ps, options, R(mod));
        append_char(ps, ')');
      }
      return;
    case CK_VENDOR_QUALIFIER:
      append_char(ps, ' ');
      print_comp(ps, options, R(mod));
      return;
    case CK_POINTER:
      // Java style shows object types without a star.
      if (!(options & DEMANGLE_JAVA)) append_char(ps, '*');
      return;
    case CK_REF_THIS:
      append_string(ps, " &");
      return;
    case CK_REFERENCE:
      append_char(ps, '&');
      return;
    case CK_RVALUE_REF_THIS:
      append_string(ps, " &&");
      return;
    case CK_RVALUE_REFERENCE:
      append_string(ps, "&&");
      return;
    // Has no text of its own here; print_function_type shows it as "this " before the first
    // parameter.
    case CK_EXPLICIT_OBJECT_FN:
      return;
    case CK_COMPLEX:
      append_string(ps, " _Complex");
      return;
    case CK_IMAGINARY:
      append_string(ps, " _Imaginary");
      return;
    case CK_MEMBER_POINTER_TYPE:
      // Gives "int A::*" for a data member, but no space after the parenthesis in "int
      // (A::*)(char)".
      if (ps->last_char != '(') append_char(ps, ' ');
      print_comp(ps, options, L(mod));
      append_string(ps, "::*");
      return;
    case CK_TYPED_NAME:
      print_comp(ps, options, L(mod));
      return;
    case CK_VECTOR_TYPE:
      append_string(ps, " __vector(");
      print_comp(ps, options, L(mod));
      append_char(ps, ')');
      return;
    default:
      print_comp(ps, options, mod);
      return;
  }
}

// Prints the declarator and parameter list of a function; the caller handles the return type. A
// pending pointer, reference or similar modifier binds to the function only inside parentheses, as
// in "int (*)(char)".
void print_function_type(pstate* ps, demangle_options options, comp* c, mod_entry* mods) {
  bool need_paren = false;
  bool need_space = false;
  bool explicit_object = false;
  for (mod_entry* p = mods; p; p = p->next) {
    if (p->printed) break;
    switch (p->mod->kind) {
      case CK_POINTER:
      case CK_REFERENCE:
      case CK_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case CK_RESTRICT: case CK_VOLATILE: case CK_CONST: case CK_VENDOR_QUALIFIER:
      case CK_COMPLEX: case CK_IMAGINARY: case CK_MEMBER_POINTER_TYPE:
        need_space = true;
        need_paren = true;
        break;
      case CK_EXPLICIT_OBJECT_FN:
        explicit_object = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    if (!need_space && ps->last_char != '(' && ps->last_char != '*') need_space = true;
    // Tests last_char because the caller may already have put a space after the return type.
    if (need_space && ps->last_char != ' ') append_char(ps, ' ');
    append_char(ps, '(');
  }
  mod_entry* hold = ps->modifiers;
  // Parameters are types in their own right and must not pick up the modifiers pending for the
  // function.
  ps->modifiers = nullptr;
  print_mod_list(ps, options, mods, false);
  if (need_paren) append_char(ps, ')');
  append_char(ps, '(');
  if (explicit_object) append_string(ps, "this ");
  if (R(c)) print_comp(ps, options, R(c));
  append_char(ps, ')');
  print_mod_list(ps, options, mods, true);
  ps->modifiers = hold;
}

// Prints the dimension after whatever is pending around the array: a reference to an array of
// three int gives "int (&) [3]".
void print_array_type(pstate* ps, demangle_options options, comp* c, mod_entry* mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    for (mod_entry* p = mods; p; p = p->next) {
      // The first unprinted modifier decides. Another array joins without parentheses or a space,
      // as in "[2][3]"; anything else needs the parentheses.
      if (!p->printed) {
        if (p->mod->kind == CK_ARRAY_TYPE) {
          need_space = false;
        } else {
          need_paren = true;
          need_space = true;
        }
        break;
      }
    }
    if (need_paren) append_string(ps, " (");
    print_mod_list(ps, options, mods, false);
    if (need_paren) append_char(ps, ')');
  }
  if (need_space) append_char(ps, ' ');
  append_char(ps, '[');
  // An array of unknown bound has no dimension and prints as "[]".
  if (L(c)) print_comp(ps, options, L(c));
  append_char(ps, ']');
}

// Caps the product of the two counts: each saved scope copies at most the
// whole template stack, so running short only fails the print.
constexpr int64_t COPIED_TEMPLATES_CAP = int64_t(1) << 20;

}  // namespace

// Prints the tree through callback and returns 1 on success, 0 on failure. The text arrives in
// pieces as it is produced, so a caller may have received part of it before a failure is known.
// The tree is modified on the way, through its counters, scope slots and constraint nodes.
int cxx_print_tree_cb(demangle_options options, cxx_component* root, demangle_output_fn callback,
                      void* opaque) {
  pstate ps;
  ps.length = 0;
  ps.last_char = '\0';
  ps.callback = callback;
  ps.opaque = opaque;
  ps.templates = nullptr;
  ps.modifiers = nullptr;
  ps.failed = false;
  ps.recursion = 0;
  ps.lambda_parms = 0;
  ps.pack_index = 0;
  ps.flush_count = 0;
  ps.component_stack = nullptr;
  ps.current_template = nullptr;
  ps.total_output = 0;
  ps.work = 0;

  int templates = 0, scopes = 0;
  count_templates_scopes(&ps, root, 0, &templates, &scopes);
  // Multiplied in 64 bits, so two large counts cannot overflow before the cap brings the product
  // into int range.
  int64_t copied = int64_t(templates) * scopes;
  if (copied > COPIED_TEMPLATES_CAP) copied = COPIED_TEMPLATES_CAP;
  // At least 1, so that the pools are never of size zero.
  ps.saved_capacity = scopes > 0 ? scopes : 1;
  ps.copied_capacity = copied > 0 ? static_cast<int>(copied) : 1;
  ps.saved_count = 0;
  ps.copied_count = 0;

  constexpr int STACK_SCOPES = 16;
  constexpr int STACK_COPIES = 64;
  // Small trees use these arrays and need no heap. They must outlive the print, because saved
  // scopes point into them.
  saved_scope stack_scopes[STACK_SCOPES];
  tmpl_entry stack_copies[STACK_COPIES];
  std::unique_ptr<saved_scope[]> heap_scopes;
  std::unique_ptr<tmpl_entry[]> heap_copies;
  if (ps.saved_capacity <= STACK_SCOPES) {
    ps.saved_scopes = stack_scopes;
  } else {
    heap_scopes.reset(new (std::nothrow) saved_scope[static_cast<size_t>(ps.saved_capacity)]);
    ps.saved_scopes = heap_scopes.get();
    if (!ps.saved_scopes) ps.failed = true;
  }
  if (ps.copied_capacity <= STACK_COPIES) {
    ps.copied = stack_copies;
  } else {
    heap_copies.reset(new (std::nothrow) tmpl_entry[static_cast<size_t>(ps.copied_capacity)]);
    ps.copied = heap_copies.get();
    if (!ps.copied) ps.failed = true;
  }

  if (!ps.failed) print_comp(&ps, options, root);
  // Delivers the remaining text, even after a failure. The last piece can be empty, for instance
  // when allocation failed before printing began.
  flush(&ps);
  return ps.failed ? 0 : 1;
}

// Collects the text in one heap buffer that the caller releases with free. On null, out_size tells
// the causes apart: 0 means the tree could not be printed and 1 that memory ran out; otherwise it
// is the allocated size, not the text length.
char* cxx_print_to_buffer(demangle_options options, cxx_component* root, size_t estimate,
                          size_t* out_size) {
  growing_text g{nullptr, 0, 0, 0};
  if (estimate) {
    // Rounds the estimate up to a power of two: 100 gives 128. With an estimate of 0 nothing is
    // allocated in advance.
    size_t size = 2;
    while (size < estimate) size *= 2;
    g.text = static_cast<char*>(malloc(size));
    if (g.text) {
      g.allocated = size;
      g.text[0] = '\0';
    } else {
      g.failed = 1;
    }
  }
  int ok = cxx_print_tree_cb(options, root, growing_text_append, &g);
  if (!ok) {
    free(g.text);
    *out_size = 0;
    return nullptr;
  }
  *out_size = g.failed ? 1 : g.allocated;
  return g.failed ? nullptr : g.text;
}
