// D symbol names ("_D" + qualified name + type).  Each routine takes the
// output text, the position in the NUL-terminated name and the parse state,
// and returns the position after what it consumed, or NULL on failure.
// Nothing reads past the terminating NUL: every look-ahead stops at the first
// byte that does not match.

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/char_class.h"
#include "support/demangle.h"
#include "support/demangle_d.h"

namespace {

// Turns a mangled D symbol into readable text by recursive descent over the NUL-terminated name.
// d_language_demangle sets up one d_parse_state and calls d_parse_mangle, which reads a qualified
// name and then a type; names, templates, types and literal values call one another from there.
// Text goes into d_text buffers, with temporary ones where the printed order differs from the
// mangled order. The shared state carries the depth and work limits, and once its failed flag is
// set it stays set, so further appends do nothing and guarded routines return NULL. Because an
// append reports no error, the entry point checks that flag before it hands out a result.
struct d_parse_state {
  const char* whole = nullptr;  // start of the mangled name
  int last_backref = 0;         // offset of the type back reference being followed
  int depth = 0;                // nested parse routines in progress
  uint64_t work = 0;            // bytes written or moved in any text so far
  bool failed = false;          // a limit was passed: the whole call fails
};

// Growable text; every byte written is charged to the call's work budget so
// that back references cannot make output (or the time spent making it)
// grow without bound.
struct d_text {
  char* b = nullptr;
  size_t len = 0;
  size_t cap = 0;
  // Not owned. Temporary buffers point to the same state as the main one, so their bytes count
  // against the same budget.
  d_parse_state* st;

  explicit d_text(d_parse_state* state) : st(state) {}
  ~d_text() { free(b); }
  d_text(const d_text&) = delete;
  d_text& operator=(const d_text&) = delete;

  // Refuses the write and fails the whole call when N bytes would pass the budget. Since work
  // never exceeds the limit, the subtraction cannot wrap, while adding n first could overflow.
  bool charge(size_t n) {
    if (st->failed) return false;
    if (n > D_DEMANGLE_MAX_WORK - st->work) {
      st->failed = true;
      return false;
    }
    st->work += n;
    return true;
  }
  // Makes room for N more bytes without changing len. Growth sets cap to 2 * len + n: with len 30,
  // cap 32 and n 5 the new cap is 65, which keeps the number of reallocations low.
  void reserve(size_t n) {
    if (cap - len >= n) return;
    if (b == nullptr) {
      cap = n > 32 ? n : 32;
      b = static_cast<char*>(must_malloc(cap));
    } else {
      cap = 2 * len + n;
      b = static_cast<char*>(must_realloc(b, cap));
    }
  }
  void append(const char* s, size_t n) {
    // The zero test comes first so that appending an empty d_text, whose b may still be nullptr,
    // does not reach memcpy.
    if (n == 0 || !charge(n)) return;
    reserve(n);
    memcpy(b + len, s, n);
    len += n;
  }
  void append(const char* s) { append(s, strlen(s)); }
  void append(const d_text& t) { append(t.b, t.len); }
  void prepend(const char* s) {
    size_t n = strlen(s);
    // The bytes moved are charged along with the new ones, since repeated prepends would otherwise
    // cost time that the budget does not see.
    if (!charge(n + len)) return;
    reserve(n);
    // The old and new ranges overlap, so this must be memmove and must run before the prefix is
    // copied in.
    memmove(b + n, b, len);
    memcpy(b, s, n);
    len += n;
  }
  // Only shortens the text. The work already charged is not given back, so abandoned attempts
  // still use up the budget.
  void cut(size_t length) {
    if (length < len) len = length;
  }
};

// One nesting level of the parser.
class d_depth_guard {
 public:
  // Passing the limit fails the whole call at once, so that no caller
  // retries another reading of a name that is too deep.
  explicit d_depth_guard(d_parse_state* st) : st_(st) {
    // The depth is raised even when the limit is passed, because the destructor lowers it in
    // either case.
    if (++st_->depth > D_DEMANGLE_MAX_DEPTH) st_->failed = true;
    // Also false when an earlier routine used up the work budget, which makes the recursion unwind
    // quickly.
    ok_ = !st_->failed;
  }
  ~d_depth_guard() { --st_->depth; }
  d_depth_guard(const d_depth_guard&) = delete;
  d_depth_guard& operator=(const d_depth_guard&) = delete;
  bool ok() const { return ok_; }

 private:
  d_parse_state* st_;
  bool ok_;
};

bool d_digit(char c) { return c_isdigit(static_cast<unsigned char>(c)); }
bool d_xdigit(char c) { return c_isxdigit(static_cast<unsigned char>(c)); }

// Decimal number of at most 4294967295.
const char* d_number(const char* p, unsigned long* value) {
  if (!d_digit(*p)) return nullptr;
  uint64_t v = 0;
  while (d_digit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. The bound also lets the result fit a 32-bit unsigned long.
    if (v > 4294967295u) return nullptr;
    p++;
  }
  *value = static_cast<unsigned long>(v);
  return p;
}

// True when P holds at least N bytes before the terminating NUL.
bool d_has_bytes(const char* p, size_t n) { return strnlen(p, n) == n; }

// Base-26 back-reference number: upper-case letters then a final lower-case one.
const char* d_backref_number(const char* p, uint64_t* value) {
  uint64_t v = 0;
  for (;; p++) {
    char c = *p;
    uint64_t digit;
    bool last;
    if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint64_t>(c - 'A');
      last = false;
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint64_t>(c - 'a');
      last = true;
    } else {
      return nullptr;
    }
    // Rearranged form of v * 26 + digit > UINT64_MAX, which could not be tested directly without
    // wrapping.
    if (v > (UINT64_MAX - digit) / 26) return nullptr;
    v = v * 26 + digit;
    if (last) break;
  }
  // A distance of zero would make the reference point at itself.
  if (v == 0) return nullptr;
  *value = v;
  return p + 1;
}

// "Q" + number at P: the referenced position goes to *TARGET; returns the
// position after the number.
const char* d_backref(const char* p, d_parse_state* st, const char** target) {
  uint64_t n;
  const char* end = d_backref_number(p + 1, &n);
  // The distance counts back from the "Q" itself and may not reach before the start of the name. A
  // "Q" at offset 30 followed by "Ba" refers to offset 4.
  if (end == nullptr || n > static_cast<uint64_t>(p - st->whole)) return nullptr;
  *target = p - n;
  return end;
}

// Tells whether another name part starts at P. "Q" can stand for a name or a type, so its target
// decides: a name begins with its decimal length, a type does not begin with a digit.
bool d_symbol_name_p(const char* p, d_parse_state* st) {
  if (d_digit(*p)) return true;
  if (strncmp(p, "__T", 3) == 0 || strncmp(p, "__U", 3) == 0) return true;
  if (*p != 'Q') return false;
  const char* target;
  return d_backref(p, st, &target) != nullptr && d_digit(*target);
}

bool d_call_convention_p(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}

const char* d_parse_mangle(d_text* out, const char* p, d_parse_state* st);
const char* d_parse_qualified(d_text* out, const char* p, d_parse_state* st, bool this_modifiers);
const char* d_parse_type(d_text* out, const char* p, d_parse_state* st);
const char* d_parse_function_type(d_text* out, const char* p, d_parse_state* st);
const char* d_parse_template(d_text* out, const char* p, d_parse_state* st, long length);
const char* d_parse_value(d_text* out, const char* p, d_parse_state* st, const d_text* name, char kind);

// Puts TEXT in front of everything written so far, dropping the "." that
// introduced the special name.
void d_prepend_special(d_text* out, const char* text) {
  // d_parse_qualified has already written the separator, so "foo.Bar." becomes "foo.Bar" and then
  // "vtable for foo.Bar".
  if (out->len > 0 && out->b[out->len - 1] == '.') out->cut(out->len - 1);
  out->prepend(text);
}

// Writes a name of LEN bytes, replacing compiler-made names with readable text. The caller has
// already checked that LEN bytes exist; comparisons that look further stop at the NUL.
const char* d_parse_lname(d_text* out, const char* p, d_parse_state* /*st*/, unsigned long len) {
  switch (len) {
    case 6:
      if (strncmp(p, "__ctor", 6) == 0) {
        out->append("this");
        return p + 6;
      }
      if (strncmp(p, "__dtor", 6) == 0) {
        out->append("~this");
        return p + 6;
      }
      // The comparison includes the "Z" after the name, but only the name is consumed. The "Z"
      // stays for d_parse_mangle, which takes it to mean that no type follows.
      if (strncmp(p, "__initZ", 7) == 0) {
        d_prepend_special(out, "initializer for ");
        return p + 6;
      }
      if (strncmp(p, "__vtblZ", 7) == 0) {
        d_prepend_special(out, "vtable for ");
        return p + 6;
      }
      break;
    case 7:
      if (strncmp(p, "__ClassZ", 8) == 0) {
        d_prepend_special(out, "ClassInfo for ");
        return p + 7;
      }
      break;
    case 10:
      // Here the "MFZ" after the name is consumed as well, since the text already shows the
      // parameter list. Only the return type is left to parse.
      if (strncmp(p, "__postblitMFZ", 13) == 0) {
        out->append("this(this)");
        return p + 13;
      }
      break;
    case 11:
      if (strncmp(p, "__InterfaceZ", 12) == 0) {
        d_prepend_special(out, "Interface for ");
        return p + 11;
      }
      break;
    case 12:
      if (strncmp(p, "__ModuleInfoZ", 13) == 0) {
        d_prepend_special(out, "ModuleInfo for ");
        return p + 12;
      }
      break;
    default:
      break;
  }
  out->append(p, len);
  return p + len;
}

bool d_template_start_p(const char* p) { return strncmp(p, "__T", 3) == 0 || strncmp(p, "__U", 3) == 0; }

// Reads one name part: a back reference, a template instance with or without a length, or a
// length-prefixed name. It loops only to pass over placeholder parents, so "5__S123foo" yields
// "foo".
const char* d_parse_identifier(d_text* out, const char* p, d_parse_state* st) {
  for (;;) {
    if (*p == 'Q') {
      const char* target;
      const char* end = d_backref(p, st, &target);
      if (end == nullptr) return nullptr;
      unsigned long len;
      const char* name = d_number(target, &len);
      // The target must itself be a length-prefixed name, so a name reference cannot lead to
      // another reference and needs no recursion limit.
      if (name == nullptr || len == 0 || !d_has_bytes(name, len)) return nullptr;
      d_parse_lname(out, name, st, len);
      // Parsing goes on after the reference, not after the name it points to, so the position
      // returned by d_parse_lname is ignored.
      return end;
    }
    if (d_template_start_p(p)) return d_parse_template(out, p, st, -1);
    unsigned long len;
    const char* name = d_number(p, &len);
    if (name == nullptr || len == 0 || *name == '\0' || !d_has_bytes(name, len)) return nullptr;
    // The length is passed on so that d_parse_template can check that the instance fills exactly
    // this span.
    if (len > 4 && d_template_start_p(name)) return d_parse_template(out, name, st, static_cast<long>(len));
    if (len >= 4 && strncmp(name, "__S", 3) == 0) {
      size_t i = 3;
      while (i < len && d_digit(name[i])) i++;
      if (i == len) {  // a placeholder parent: skip it
        p = name + len;
        continue;
      }
    }
    return d_parse_lname(out, name, st, len);
  }
}

const char* d_parse_call_convention(d_text* out, const char* p, d_parse_state* /*st*/) {
  switch (*p) {
    // The D convention is the default and prints nothing.
    case 'F': break;
    case 'U': out->append("extern(C) "); break;
    case 'W': out->append("extern(Windows) "); break;
    case 'V': out->append("extern(Pascal) "); break;
    case 'R': out->append("extern(C++) "); break;
    case 'Y': out->append("extern(Objective-C) "); break;
    default: return nullptr;
  }
  return p + 1;
}

const char* d_parse_attributes(d_text* out, const char* p, d_parse_state* /*st*/) {
  while (*p == 'N') {
    const char* text;
    switch (p[1]) {
      case 'a': text = "pure "; break;
      case 'b': text = "nothrow "; break;
      case 'c': text = "ref "; break;
      case 'd': text = "@property "; break;
      case 'e': text = "@trusted "; break;
      case 'f': text = "@safe "; break;
      case 'i': text = "@nogc "; break;
      case 'j': text = "return "; break;
      case 'l': text = "scope "; break;
      case 'm': text = "@live "; break;
      case 'g':
      case 'h':
      case 'k':
      // These codes start a parameter or a type, so the position stays on the "N" for the next
      // routine to read.
      case 'n': return p;  // these belong to what follows
      default: return nullptr;
    }
    out->append(text);
    p += 2;
  }
  return p;
}

// Reads parameters up to a terminator: "Z" ends a plain list, "X" prints "..." directly after the
// last type, and "Y" adds it as a separate item. A NUL is returned as a position and not as a
// failure, so callers must check what follows.
const char* d_parse_function_args(d_text* out, const char* p, d_parse_state* st) {
  for (size_t n = 0;; n++) {
    switch (*p) {
      case '\0': return p;
      case 'Z': return p + 1;
      case 'X': out->append("..."); return p + 1;
      case 'Y': out->append(n > 0 ? ", ..." : "..."); return p + 1;
      default: break;
    }
    if (n > 0) out->append(", ");
    if (*p == 'M') {
      out->append("scope ");
      p++;
    }
    // Only "Nk" is taken here; other "N" codes belong to the parameter's type and are left for
    // d_parse_type.
    if (p[0] == 'N' && p[1] == 'k') {
      out->append("return ");
      p += 2;
    }
    switch (*p) {
      case 'I':
        out->append("in ");
        p++;
        if (*p == 'K') {
          out->append("ref ");
          p++;
        }
        break;
      case 'J': out->append("out "); p++; break;
      case 'K': out->append("ref "); p++; break;
      case 'L': out->append("lazy "); p++; break;
      default: break;
    }
    p = d_parse_type(out, p, st);
    if (p == nullptr) return nullptr;
  }
}

// Reads the qualifiers of a hidden context or "this". "O" and "Ng" may be followed by more, while
// "x" and "y" end the list: "Ox" gives " shared const".
const char* d_parse_type_modifiers(d_text* out, const char* p, d_parse_state* /*st*/) {
  for (;;) {
    switch (*p) {
      case 'O': out->append(" shared"); p++; break;
      case 'N':
        if (p[1] != 'g') return nullptr;
        out->append(" inout");
        p += 2;
        break;
      case 'x': out->append(" const"); return p + 1;
      case 'y': out->append(" immutable"); return p + 1;
      case '\0': return nullptr;
      default: return p;
    }
  }
}

const char* d_parse_function_type(d_text* out, const char* p, d_parse_state* st) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  // The mangled order is attributes, parameters, return type, but the return type is printed
  // first, so each goes to its own buffer. "FNaiZv" becomes "void(int) pure ", and the trailing
  // space lets the caller add "function" or "delegate".
  d_text attrs(st), args(st), ret(st);
  p = d_parse_call_convention(out, p, st);
  if (p != nullptr) p = d_parse_attributes(&attrs, p, st);
  if (p == nullptr) return nullptr;
  args.append("(");
  p = d_parse_function_args(&args, p, st);
  if (p == nullptr) return nullptr;
  args.append(")");
  p = d_parse_type(&ret, p, st);
  if (p == nullptr) return nullptr;
  out->append(ret);
  out->append(args);
  out->append(" ");
  out->append(attrs);
  return p;
}

// "Q" + number at P standing for a type (or, for a delegate, a function type).
const char* d_parse_backref_type(d_text* out, const char* p, d_parse_state* st, bool function) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  // Each reference followed inside another must sit at a lower offset than the outer one. Offsets
  // therefore keep falling, and a chain of references cannot loop.
  if (p - st->whole >= st->last_backref) return nullptr;
  const char* target;
  const char* end = d_backref(p, st, &target);
  if (end == nullptr) return nullptr;
  // Restored afterwards, because the limit applies only while this target is being parsed and
  // sibling references may lie further on.
  int saved = st->last_backref;
  st->last_backref = static_cast<int>(p - st->whole);
  const char* r = function ? d_parse_function_type(out, target, st) : d_parse_type(out, target, st);
  st->last_backref = saved;
  return r == nullptr ? nullptr : end;
}

const char* d_parse_type(d_text* out, const char* p, d_parse_state* st) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  // Indexed by letter from 'a' to 'w', so the order of the 23 entries is fixed by the mangling.
  // The letters x, y and z are handled in the switch.
  static const char* const basic[] = {
      "char",  "bool",         "creal",  "double",  "real",    "float", "byte",   "ubyte", "int",
      "ireal", "uint",         "long",   "ulong",   "typeof(null)", "ifloat", "idouble", "cfloat",
      "cdouble", "short",      "ushort", "wchar",   "void",    "dchar"};
  char c = *p;
  if (c >= 'a' && c <= 'w') {
    out->append(basic[c - 'a']);
    return p + 1;
  }
  switch (c) {
    case 'z':
      if (p[1] == 'i') out->append("cent");
      else if (p[1] == 'k') out->append("ucent");
      else return nullptr;
      return p + 2;
    case 'A':
      p = d_parse_type(out, p + 1, st);
      if (p) out->append("[]");
      return p;
    case 'G': {
      // The length is copied as text and not converted, so its size does not matter: "G4i" gives
      // "int[4]".
      const char* digits = ++p;
      while (d_digit(*p)) p++;
      if (p == digits) return nullptr;
      const char* end = d_parse_type(out, p, st);
      if (end == nullptr) return nullptr;
      out->append("[");
      out->append(digits, static_cast<size_t>(p - digits));
      out->append("]");
      return end;
    }
    case 'H': {
      // The key type comes first in the mangling but is printed last, so it waits in its own
      // buffer: "HAyai" gives "int[immutable(char)[]]".
      d_text key(st);
      p = d_parse_type(&key, p + 1, st);
      if (p) p = d_parse_type(out, p, st);
      if (p == nullptr) return nullptr;
      out->append("[");
      out->append(key);
      out->append("]");
      return p;
    }
    case 'P':
      // A pointer to a function prints as "function" with no "*": "PFiZv" gives "void(int)
      // function".
      if (d_call_convention_p(p[1])) {
        p = d_parse_function_type(out, p + 1, st);
        if (p) out->append("function");
        return p;
      }
      p = d_parse_type(out, p + 1, st);
      if (p) out->append("*");
      return p;
    case 'x':
    case 'y':
    case 'O':
      out->append(c == 'x' ? "const(" : c == 'y' ? "immutable(" : "shared(");
      p = d_parse_type(out, p + 1, st);
      if (p) out->append(")");
      return p;
    case 'N':
      if (p[1] == 'n') {
        out->append("typeof(*null)");
        return p + 2;
      }
      if (p[1] != 'g' && p[1] != 'h') return nullptr;
      out->append(p[1] == 'g' ? "inout(" : "__vector(");
      p = d_parse_type(out, p + 2, st);
      if (p) out->append(")");
      return p;
    case 'C':
    case 'E':
    case 'S':
    case 'T':
      return d_parse_qualified(out, p + 1, st, false);
    case 'B': {
      unsigned long count;
      p = d_number(p + 1, &count);
      if (p == nullptr) return nullptr;
      out->append("Tuple!(");
      // A huge count does no harm by itself, since a successful parse consumes input and the first
      // failure, at the latest on the NUL, ends the loop.
      for (unsigned long i = 0; i < count && p != nullptr; i++) {
        if (i > 0) out->append(", ");
        p = d_parse_type(out, p, st);
      }
      if (p) out->append(")");
      return p;
    }
    case 'F':
    case 'U':
    case 'W':
    case 'V':
    case 'R':
    case 'Y':
      p = d_parse_function_type(out, p, st);
      if (p) out->append("function");
      return p;
    case 'D': {
      // The qualifiers precede the function type in the mangling but follow the keyword in print:
      // "DxFZv" gives "void() delegate const".
      d_text mods(st);
      p = d_parse_type_modifiers(&mods, p + 1, st);
      if (p == nullptr) return nullptr;
      p = *p == 'Q' ? d_parse_backref_type(out, p, st, true) : d_parse_function_type(out, p, st);
      if (p == nullptr) return nullptr;
      out->append("delegate");
      out->append(mods);
      return p;
    }
    case 'Q':
      return d_parse_backref_type(out, p, st, false);
    default:
      return nullptr;
  }
}

// Reads name parts joined by ".", each with an optional parameter list. THIS_MODIFIERS decides
// whether qualifiers such as " const" are printed after the list; they are parsed in both cases.
const char* d_parse_qualified(d_text* out, const char* p, d_parse_state* st, bool this_modifiers) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  bool printed = false;
  do {
    if (*p == '0') {  // anonymous parts
      while (*p == '0') p++;
      // In a do-while loop this jumps to the condition, so parsing goes on only if a name follows
      // the zeros.
      continue;
    }
    if (printed) out->append(".");
    printed = true;
    p = d_parse_identifier(out, p, st);
    if (p == nullptr) return nullptr;
    if (*p == 'M' || d_call_convention_p(*p)) {
      // Perhaps a function: keep it only when its parameter list parses and
      // something (its return type) follows.
      const char* start = p;
      // The attempt writes straight into the output, so its length is kept to undo a failed
      // reading.
      size_t saved = out->len;
      // The calling convention and the attributes have to be consumed to reach the parameters, but
      // a qualified name does not show them.
      d_text mods(st), skipped(st);
      bool ok = true;
      if (*p == 'M') {
        p = d_parse_type_modifiers(&mods, p + 1, st);
        ok = p != nullptr;
      }
      if (ok) p = d_parse_call_convention(&skipped, p, st);
      if (p != nullptr) p = d_parse_attributes(&skipped, p, st);
      ok = p != nullptr;
      if (ok) {
        out->append("(");
        p = d_parse_function_args(out, p, st);
        out->append(")");
        // A NUL here means that no return type is left, so the letters just read cannot have been
        // a function signature.
        ok = p != nullptr && *p != '\0';
      }
      if (ok && this_modifiers) out->append(mods);
      if (!ok) {
        out->cut(saved);
        // P goes back to the "M" or convention letter. That letter starts no name, so the loop
        // ends and the caller reads it as a type.
        p = start;
      }
    }
  } while (d_symbol_name_p(p, st));
  return p;
}

// P stands at "_D". The type after the name must parse, or the symbol is rejected, but its text is
// dropped: "_D3foo3barFiZv" gives "foo.bar(int)", with "v" read and discarded.
const char* d_parse_mangle(d_text* out, const char* p, d_parse_state* st) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  p = d_parse_qualified(out, p + 2, st, true);
  if (p == nullptr) return nullptr;
  if (*p == 'Z') return p + 1;
  d_text discarded(st);
  return d_parse_type(&discarded, p, st);
}

// Prints a value according to KIND, the first letter of its type. Character kinds become quoted
// literals: for 'a', 65 prints as 'A' and 10 as '\x0a'.
const char* d_parse_integer(d_text* out, const char* p, d_parse_state* /*st*/, char kind) {
  if (!d_digit(*p)) return nullptr;
  if (kind == 'a' || kind == 'u' || kind == 'w') {
    unsigned long v;
    p = d_number(p, &v);
    if (p == nullptr) return nullptr;
    char buf[32];
    if (kind == 'a' && v >= 32 && v <= 126) {
      buf[0] = '\'';
      buf[1] = static_cast<char>(v);
      buf[2] = '\'';
      out->append(buf, 3);
    } else {
      const char* format = kind == 'a' ? "'\\x%02lx'" : kind == 'u' ? "'\\u%04lx'" : "'\\U%08lx'";
      int n = snprintf(buf, sizeof buf, format, v);
      out->append(buf, static_cast<size_t>(n));
    }
    return p;
  }
  if (kind == 'b') {
    unsigned long v;
    p = d_number(p, &v);
    if (p == nullptr) return nullptr;
    out->append(v != 0 ? "true" : "false");
    return p;
  }
  // Other integers are copied digit by digit, so values above the d_number limit still print in
  // full.
  const char* digits = p;
  while (d_digit(*p)) p++;
  out->append(digits, static_cast<size_t>(p - digits));
  switch (kind) {
    case 'h':
    case 'k':
    case 't': out->append("u"); break;
    case 'l': out->append("L"); break;
    case 'm': out->append("uL"); break;
    default: break;
  }
  return p;
}

const char* d_parse_real(d_text* out, const char* p, d_parse_state* /*st*/) {
  // The special values are tested before the sign, because "NAN" would otherwise read as a minus
  // followed by the hex digit "A".
  if (strncmp(p, "NAN", 3) == 0) {
    out->append("NaN");
    return p + 3;
  }
  if (strncmp(p, "INF", 3) == 0) {
    out->append("Inf");
    return p + 3;
  }
  if (strncmp(p, "NINF", 4) == 0) {
    out->append("-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    out->append("-");
    p++;
  }
  if (!d_xdigit(*p)) return nullptr;
  out->append("0x");
  out->append(p, 1);
  out->append(".");
  // The first hex digit stands before the point and the rest after it: "C8P1" prints as "0xC.8p1".
  const char* m = ++p;
  while (d_xdigit(*p)) p++;
  out->append(m, static_cast<size_t>(p - m));
  if (*p != 'P') return nullptr;
  p++;
  out->append("p");
  if (*p == 'N') {
    out->append("-");
    p++;
  }
  const char* e = p;
  while (d_digit(*p)) p++;
  out->append(e, static_cast<size_t>(p - e));
  return p;
}

// The length counts bytes, each written as two hex digits: "a3_616263" gives "abc" in quotes.
// Kinds other than 'a' are added as a suffix after the closing quote.
const char* d_parse_string(d_text* out, const char* p, d_parse_state* /*st*/) {
  char kind = *p;
  unsigned long len;
  p = d_number(p + 1, &len);
  if (p == nullptr || *p != '_') return nullptr;
  p++;
  out->append("\"");
  for (unsigned long i = 0; i < len; i++, p += 2) {
    // A NUL is no hex digit, so a length that is too large fails here before P moves past the end.
    if (!d_xdigit(p[0]) || !d_xdigit(p[1])) return nullptr;
    unsigned v = hex_value(static_cast<unsigned char>(p[0])) * 16 + hex_value(static_cast<unsigned char>(p[1]));
    char c = static_cast<char>(v);
    switch (v) {
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\v': out->append("\\v"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      default:
        if (v >= 0x20 && v <= 0x7e) {
          out->append(&c, 1);
        } else {
          out->append("\\x");
          out->append(p, 2);
        }
        break;
    }
  }
  out->append("\"");
  if (kind != 'a') out->append(&kind, 1);
  return p;
}

const char* d_parse_array_literal(d_text* out, const char* p, d_parse_state* st) {
  unsigned long count;
  p = d_number(p, &count);
  if (p == nullptr) return nullptr;
  out->append("[");
  for (unsigned long i = 0; i < count && p != nullptr; i++) {
    if (i > 0) out->append(", ");
    // Elements carry no type of their own, so KIND is '\0' and integers print without a suffix.
    p = d_parse_value(out, p, st, nullptr, '\0');
  }
  if (p) out->append("]");
  return p;
}

const char* d_parse_assoc_literal(d_text* out, const char* p, d_parse_state* st) {
  unsigned long count;
  p = d_number(p, &count);
  if (p == nullptr) return nullptr;
  out->append("[");
  for (unsigned long i = 0; i < count && p != nullptr; i++) {
    if (i > 0) out->append(", ");
    p = d_parse_value(out, p, st, nullptr, '\0');
    if (p == nullptr) break;
    out->append(":");
    p = d_parse_value(out, p, st, nullptr, '\0');
  }
  if (p) out->append("]");
  return p;
}

const char* d_parse_tuple(d_text* out, const char* p, d_parse_state* st, const d_text* name) {
  unsigned long count;
  p = d_number(p, &count);
  if (p == nullptr) return nullptr;
  // NAME is the type text of a struct argument, so "S2i1i2" prints as that name followed by "(1,
  // 2)". Nested literals pass nullptr and show only the parentheses.
  if (name != nullptr) out->append(*name);
  out->append("(");
  for (unsigned long i = 0; i < count && p != nullptr; i++) {
    if (i > 0) out->append(", ");
    p = d_parse_value(out, p, st, nullptr, '\0');
  }
  if (p) out->append(")");
  return p;
}

const char* d_parse_value(d_text* out, const char* p, d_parse_state* st, const d_text* name, char kind) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  switch (*p) {
    case 'A':
      // Both literal forms start with "A"; only the type letter 'H' shows that the elements come
      // in key and value pairs.
      return kind == 'H' ? d_parse_assoc_literal(out, p + 1, st) : d_parse_array_literal(out, p + 1, st);
    case 'N':
      out->append("-");
      return d_parse_integer(out, p + 1, st, kind);
    case 'i':
      return d_parse_integer(out, p + 1, st, kind);
    case 'S':
      return d_parse_tuple(out, p + 1, st, name);
    case 'a':
    case 'd':
    case 'w':
      return d_parse_string(out, p, st);
    case 'c':
      p = d_parse_real(out, p + 1, st);
      if (p == nullptr || *p != 'c') return nullptr;
      out->append("+");
      p = d_parse_real(out, p + 1, st);
      if (p) out->append("i");
      return p;
    case 'e':
      return d_parse_real(out, p + 1, st);
    case 'f':
      // Steps over the "f" only, since d_parse_mangle skips the "_D" itself.
      if (p[1] == '_' && p[2] == 'D' && d_symbol_name_p(p + 3, st)) return d_parse_mangle(out, p + 1, st);
      return nullptr;
    case 'n':
      out->append("null");
      return p + 1;
    default:
      if (d_digit(*p)) return d_parse_integer(out, p, st, kind);
      return nullptr;
  }
}

// One try at a template symbol argument: a qualified name or a nested symbol.
const char* d_parse_symbol_try(d_text* out, const char* p, d_parse_state* st) {
  if (d_symbol_name_p(p, st)) return d_parse_qualified(out, p, st, false);
  if (p[0] == '_' && p[1] == 'D' && d_symbol_name_p(p + 2, st)) return d_parse_mangle(out, p, st);
  return nullptr;
}

// "S" argument: a symbol whose length and leading digits may run together.
const char* d_parse_template_symbol(d_text* out, const char* p, d_parse_state* st) {
  if (p[0] == '_' && p[1] == 'D' && d_symbol_name_p(p + 2, st)) return d_parse_mangle(out, p, st);
  if (*p == 'Q') return d_parse_qualified(out, p, st, false);
  unsigned long n;
  const char* digits_end = d_number(p, &n);
  if (digits_end == nullptr || n == 0) return nullptr;
  size_t saved = out->len;
  unsigned long len = n;
  // Tries each split of the digits into a length and the start of the name, longest length first.
  // For "43foo", length 43 leaves "foo", which starts no name; length 4 leaves "3foo", which spans
  // 4 bytes and is accepted.
  for (const char* start = digits_end; start > p && len > 0; start--, len /= 10) {
    const char* end = d_parse_symbol_try(out, start, st);
    if (end != nullptr && static_cast<unsigned long>(end - start) == len) return end;
    // A failed try may have written part of a name, which must go before the next one.
    out->cut(saved);
  }
  // No split matched, so the digits are read as part of a symbol without a length: "3foo" is
  // simply the name "foo".
  const char* end = d_parse_symbol_try(out, p, st);
  if (end == nullptr) out->cut(saved);
  return end;
}

const char* d_parse_template_args(d_text* out, const char* p, d_parse_state* st) {
  for (size_t n = 0; *p != '\0' && *p != 'Z'; n++) {
    if (*p == 'H') p++;
    if (n > 0) out->append(", ");
    switch (*p) {
      case 'T':
        p = d_parse_type(out, p + 1, st);
        break;
      case 'V': {
        p++;
        char kind = *p;
        if (kind == 'Q') {
          const char* target;
          if (d_backref(p, st, &target) == nullptr) return nullptr;
          // The value's format depends on the type's first letter, so a back reference is resolved
          // here to find it.
          kind = *target;
        }
        // The type is parsed to get past it and is printed only for struct values: "Vmi5" prints
        // "5uL", not "ulong".
        d_text name(st);
        p = d_parse_type(&name, p, st);
        if (p) p = d_parse_value(out, p, st, &name, kind);
        break;
      }
      case 'S':
        p = d_parse_template_symbol(out, p + 1, st);
        break;
      case 'X': {
        unsigned long len;
        p = d_number(p + 1, &len);
        if (p == nullptr || !d_has_bytes(p, len)) return nullptr;
        // This argument is a name in some outside form, so it is copied unchanged.
        out->append(p, len);
        p += len;
        break;
      }
      default:
        return nullptr;
    }
    if (p == nullptr) return nullptr;
  }
  return *p == 'Z' ? p + 1 : p;
}

// Template instance at "__T" or "__U"; LENGTH is the span it must have, or -1.
const char* d_parse_template(d_text* out, const char* p, d_parse_state* st, long length) {
  d_depth_guard guard(st);
  if (!guard.ok()) return nullptr;
  const char* start = p;
  p += 3;
  if (!d_symbol_name_p(p, st) || *p == '0') return nullptr;
  p = d_parse_identifier(out, p, st);
  if (p == nullptr) return nullptr;
  out->append("!(");
  p = d_parse_template_args(out, p, st);
  if (p == nullptr) return nullptr;
  out->append(")");
  // A prefixed length must match the bytes consumed, counted from "__T" through the closing "Z":
  // "10__T3fooTiZ" passes, as the instance is 10 bytes long, and gives "foo!(int)".
  if (length >= 0 && p - start != length) return nullptr;
  return p;
}

}  // namespace

// Returns an allocated string that the caller must free, or nullptr when the input is not a
// complete D symbol or a limit is passed.
char* d_language_demangle(const char* mangled, demangle_options /*options*/) {
  if (mangled == nullptr || strncmp(mangled, "_D", 2) != 0) return nullptr;
  if (strcmp(mangled, "_Dmain") == 0) return must_strdup("D main");
  size_t length = strlen(mangled);
  // Offsets into the name are stored as int in last_backref, so a longer name would not fit.
  if (length > INT_MAX) return nullptr;
  d_parse_state st;
  st.whole = mangled;
  // Starting at the length lets the first type reference pass, since its offset is always smaller.
  st.last_backref = static_cast<int>(length);
  d_text out(&st);
  const char* end = d_parse_mangle(&out, mangled, &st);
  // Unparsed trailing text rejects the symbol, so a valid prefix is not enough. An empty output is
  // refused too, as happens when the name has only anonymous parts.
  if (end == nullptr || *end != '\0' || st.failed || out.len == 0) return nullptr;
  // Adds the terminating NUL. This byte is charged like any other and can itself pass the limit,
  // so the flag is checked again.
  out.append("", 1);
  if (st.failed) return nullptr;
  char* result = out.b;
  // Gives up ownership, otherwise the destructor would free the returned buffer.
  out.b = nullptr;
  return result;
}
