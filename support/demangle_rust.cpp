// Rust symbol names: the legacy scheme ("_ZN" length-prefixed elements ending
// in a hash element) and the version-0 scheme ("_R" paths, types, constants,
// back-references and Punycode identifiers).  The decoder prints straight from
// the symbol text without building a tree; parts that are parsed but not shown
// go through the same code with printing switched off.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/char_class.h"
#include "support/demangle.h"
#include "support/demangle_rust.h"

namespace {

// State shared by the whole decode. Parse routines advance next through sym, and print routines
// hand text to callback. The errored flag is sticky: nothing here clears it, and once it is set
// rust_print delivers no more text, so routines may keep calling one another after a failure and
// simply unwind.
struct rust_demangler {
  const char* sym = nullptr;  // text after "_R" or "_ZN"
  // Legacy decoding shortens this to leave out the closing 'E'. The invariant next <= sym_len
  // keeps the subtraction in rust_parse_ident from wrapping.
  size_t sym_len = 0;         // bytes that are parsed
  demangle_output_fn callback = nullptr;
  void* opaque = nullptr;
  bool errored = false;
  // While set, parsing and its checks go on but back-references are read without being followed.
  // Code that sets it for a nested part must put the previous value back, because an outer part
  // may already be skipped.
  bool skipping_printing = false;
  bool verbose = false;
  int version = 0;  // -1 legacy, 0 version-0
  // Count of lifetimes introduced by the binders around the current position. rust_print_binder
  // raises it and leaves it raised, so the caller has to save and restore it.
  uint64_t bound_lifetime_depth = 0;
  int recursion = 0;  // nesting levels in progress
  int recursion_limit = RUST_DEMANGLE_MAX_DEPTH;
  size_t next = 0;
  // A back-reference may only be followed when it sits before this offset
  // (the back-reference being followed), and must point before itself: the
  // positions of nested follows strictly decrease, so following ends.
  size_t backref_limit = 0;
  // Stays at or below RUST_DEMANGLE_MAX_OUTPUT, which is what makes the subtraction in rust_print
  // valid.
  size_t printed = 0;  // bytes delivered so far
};

// An identifier as slices of the symbol text: nothing is owned or NUL-terminated, so the lengths
// must be used. For a Punycode name, ascii holds the literal characters and punycode the encoded
// insertions; a plain name leaves punycode_len at 0.
struct rust_ident {
  const char* ascii = nullptr;
  size_t ascii_len = 0;
  const char* punycode = nullptr;
  size_t punycode_len = 0;
  bool empty() const { return ascii_len == 0 && punycode_len == 0; }
};

// One nesting level; sets the error flag when the limit is passed.
class rust_depth_guard {
 public:
  // The level is counted even when it passes the limit, since the destructor takes it off in
  // either case. The constructor can't stop its caller, so each user tests errored right after
  // creating the guard.
  explicit rust_depth_guard(rust_demangler* rdm) : rdm_(rdm) {
    if (++rdm_->recursion > rdm_->recursion_limit) rdm_->errored = true;
  }
  ~rust_depth_guard() { --rdm_->recursion; }
  rust_depth_guard(const rust_depth_guard&) = delete;
  rust_depth_guard& operator=(const rust_depth_guard&) = delete;

 private:
  rust_demangler* rdm_;
};

// The single way to the callback, so the error flag, skipping and the output limit are enforced
// here and callers need not test them before printing.
void rust_print(rust_demangler* rdm, const char* s, size_t n) {
  if (rdm->errored || rdm->skipping_printing || n == 0) return;
  // Comparing with the room left avoids the overflow that printed + n could have.
  if (n > RUST_DEMANGLE_MAX_OUTPUT - rdm->printed) {
    rdm->errored = true;
    return;
  }
  rdm->printed += n;
  rdm->callback(s, n, rdm->opaque);
}

void rust_print_str(rust_demangler* rdm, const char* s) { rust_print(rdm, s, strlen(s)); }

// NUL stands for the end of the text. It can't be confused with a symbol byte, because
// rust_name_decode_cb ends the text at the first NUL.
char rust_peek(const rust_demangler* rdm) { return rdm->next < rdm->sym_len ? rdm->sym[rdm->next] : '\0'; }

// Consumes the byte only on a match and doesn't look at errored. Loops waiting for a closing 'E'
// must therefore test errored themselves.
bool rust_eat(rust_demangler* rdm, char c) {
  if (rust_peek(rdm) != c) return false;
  rdm->next++;
  return true;
}

// For bytes that are required: reaching the end is an error here, whereas rust_eat just reports no
// match.
char rust_next(rust_demangler* rdm) {
  char c = rust_peek(rdm);
  if (c == '\0')
    rdm->errored = true;
  else
    rdm->next++;
  return c;
}

void rust_print_decimal(rust_demangler* rdm, uint64_t value) {
  // The largest 64-bit value has 20 decimal digits. They are written from the back, and the do
  // loop makes 0 print as "0".
  char buf[24];
  size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  rust_print(rdm, buf + i, sizeof buf - i);
}

void rust_print_hex(rust_demangler* rdm, uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  // Exactly enough for 64 bits at four bits a digit.
  char buf[16];
  size_t i = sizeof buf;
  do {
    buf[--i] = digits[value & 15];
    value >>= 4;
  } while (value != 0);
  rust_print(rdm, buf + i, sizeof buf - i);
}

// Base-62 number closed by '_': "_" is 0, digits then '_' are value + 1.
uint64_t rust_parse_base62(rust_demangler* rdm) {
  // For example "_" gives 0, "0_" gives 1, "a_" gives 11, and "10_" gives 1 * 62 + 0 + 1 = 63.
  if (rust_eat(rdm, '_')) return 0;
  uint64_t x = 0;
  for (;;) {
    char c = rust_next(rdm);
    if (rdm->errored) return 0;
    if (c == '_') break;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = 10 + static_cast<unsigned>(c - 'a');
    else if (c >= 'A' && c <= 'Z')
      d = 36 + static_cast<unsigned>(c - 'A');
    else {
      rdm->errored = true;
      return 0;
    }
    // Tested before multiplying, so x * 62 + d can't wrap.
    if (x > (UINT64_MAX - d) / 62) {
      rdm->errored = true;
      return 0;
    }
    x = x * 62 + d;
  }
  // The final + 1 would wrap to 0 and look like the short form "_".
  if (x == UINT64_MAX) {
    rdm->errored = true;
    return 0;
  }
  return x + 1;
}

// TAG then a base-62 number gives the number + 1; no TAG gives 0.
uint64_t rust_parse_opt_base62(rust_demangler* rdm, char tag) {
  // With tag 's', no tag gives 0, "s_" gives 1 and "s0_" gives 2, so absence stays distinct from
  // the smallest written number.
  if (!rust_eat(rdm, tag)) return 0;
  uint64_t x = rust_parse_base62(rdm);
  if (rdm->errored) return 0;
  if (x == UINT64_MAX) {
    rdm->errored = true;
    return 0;
  }
  return x + 1;
}

// Reads a decimal length and then that many bytes, as in "3foo". Version-0 names may have 'u' in
// front to mark Punycode and '_' after the length. On failure errored is set and the returned
// identifier must not be relied on.
rust_ident rust_parse_ident(rust_demangler* rdm) {
  rust_ident ident;
  bool is_punycode = rdm->version == 0 && rust_eat(rdm, 'u');
  char c = rust_next(rdm);
  if (rdm->errored) return ident;
  if (!c_isdigit(static_cast<unsigned char>(c))) {
    rdm->errored = true;
    return ident;
  }
  size_t len = static_cast<size_t>(c - '0');
  // A leading 0 is the complete length, so digits after it belong to whatever follows the empty
  // name.
  if (c != '0') {
    while (c_isdigit(static_cast<unsigned char>(rust_peek(rdm)))) {
      size_t d = static_cast<size_t>(rust_next(rdm) - '0');
      if (len > (SIZE_MAX - d) / 10) {
        rdm->errored = true;
        return ident;
      }
      len = len * 10 + d;
    }
  }
  // The separator lets a name start with a digit or '_': "3_1ab" is the name "1ab", while "31ab"
  // would be read as length 31.
  if (rdm->version == 0) rust_eat(rdm, '_');
  // Checked before next moves, so the slice lies inside the text. Empty elements are accepted in
  // version-0, where closures use them, but not in the legacy scheme.
  if (len > rdm->sym_len - rdm->next || (rdm->version == -1 && len == 0)) {
    rdm->errored = true;
    return ident;
  }
  const char* start = rdm->sym + rdm->next;
  rdm->next += len;
  if (!is_punycode) {
    ident.ascii = start;
    ident.ascii_len = len;
    return ident;
  }
  // Basis before the last '_', encoded deltas after it.
  size_t split = len;
  while (split > 0 && start[split - 1] != '_') split--;
  // "u8gdel_5qa" has the 8 bytes "gdel_5qa": split is 5, ascii is "gdel" and punycode is "5qa".
  // Without any '_' the whole text is deltas.
  if (split > 0) {
    ident.ascii = start;
    ident.ascii_len = split - 1;
    ident.punycode = start + split;
    ident.punycode_len = len - split;
  } else {
    ident.punycode = start;
    ident.punycode_len = len;
  }
  // rust_print_ident recognises Punycode by a non-zero punycode_len, so a 'u' name without deltas
  // is refused rather than printed as plain text.
  if (ident.punycode_len == 0) rdm->errored = true;
  return ident;
}

// Legacy hash element: 'h' and 16 lower-case hexadecimal digits using at
// least 5 distinct values.
bool rust_is_legacy_hash(const rust_ident& ident) {
  if (ident.ascii_len != 17 || ident.ascii[0] != 'h') return false;
  unsigned seen = 0;
  for (size_t i = 1; i < 17; i++) {
    char c = ident.ascii[i];
    unsigned v;
    if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = 10 + static_cast<unsigned>(c - 'a');
    else
      return false;
    // One bit per digit value, so repeated digits count once. A hash of sixteen equal digits sets
    // a single bit and is rejected below.
    seen |= 1u << v;
  }
  return __builtin_popcount(seen) >= 5;
}

// Expects a valid code point; rust_print_punycode filters out surrogates and values above
// 0x10ffff. For example 0xf6 takes the two-byte branch and gives c3 b6.
void rust_print_utf8(rust_demangler* rdm, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xc0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xe0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    b[2] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xf0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    b[3] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 4;
  }
  rust_print(rdm, b, n);
}

// Punycode (RFC 3492) decoding of IDENT, printed as UTF-8.
void rust_print_punycode(rust_demangler* rdm, const rust_ident& ident) {
  enum : uint64_t { base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700 };
  size_t total = ident.ascii_len + ident.punycode_len;
  // Every insertion may shift the whole tail of the array, so this limit bounds the time spent as
  // well as the memory.
  if (total > RUST_PUNYCODE_MAX_POINTS) {
    rdm->errored = true;
    return;
  }
  // Each code point takes at least one input byte, so TOTAL bounds the count.
  size_t cap = 4;
  while (cap < total) cap *= 2;
  uint32_t* out = static_cast<uint32_t*>(malloc(cap * sizeof(uint32_t)));
  if (out == nullptr) {
    rdm->errored = true;
    return;
  }
  size_t out_len = 0;
  for (size_t i = 0; i < ident.ascii_len; i++) out[out_len++] = static_cast<unsigned char>(ident.ascii[i]);

  // These carry over from one insertion to the next: n is the code point to insert, i the
  // position, and bias tunes the digit thresholds.
  uint64_t n = 128, i = 0, bias = 72;
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < ident.punycode_len) {
    uint64_t old_i = i, w = 1;
    // Reads one variable-length number, least significant digit first. A digit below its threshold
    // t ends the number; running out of input before such a digit is an error.
    for (uint64_t k = base;; k += base) {
      if (pos >= ident.punycode_len) {
        ok = false;
        break;
      }
      char c = ident.punycode[pos++];
      uint64_t d;
      if (c >= 'a' && c <= 'z')
        d = static_cast<uint64_t>(c - 'a');
      else if (c >= '0' && c <= '9')
        d = 26 + static_cast<uint64_t>(c - '0');
      else {
        ok = false;
        break;
      }
      // Keeps i within 32 bits. Dividing first means the product d * w is not formed when it would
      // be too large.
      if (d > (UINT32_MAX - i) / w) {
        ok = false;
        break;
      }
      i += d * w;
      // The threshold is k - bias, clamped to tmin..tmax. With the starting bias of 72, k = 36 and
      // k = 72 give 1, and k = 108 gives 26.
      uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (d < t) break;
      if (w > UINT32_MAX / (base - t)) {
        ok = false;
        break;
      }
      w *= base - t;
    }
    if (!ok) break;
    // Counts the point about to be inserted, which equals the number of positions it can go to.
    uint64_t points = out_len + 1;
    // Bias adaptation.
    uint64_t delta = i - old_i;
    // old_i is 0 only for the first insertion, because i is advanced past every inserted point.
    // That first delta is damped more strongly.
    delta = old_i == 0 ? delta / damp : delta / 2;
    delta += delta / points;
    uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + ((base - tmin + 1) * delta) / (delta + skew);

    // Each full pass over the positions moves on to the next code point. For "gdel" with deltas
    // "5qa", i is 31 + 16 * 35 = 591 and points is 5, so n = 128 + 118 = 246 (o with diaeresis)
    // and i = 1, giving "g", the new letter, then "del".
    n += i / points;
    i %= points;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) || out_len >= cap) {
      ok = false;
      break;
    }
    // The regions overlap when there is more than one element to shift, so memcpy would not do.
    memmove(out + i + 1, out + i, (out_len - i) * sizeof(uint32_t));
    out[i] = static_cast<uint32_t>(n);
    out_len++;
    // The next delta counts from just after the inserted point.
    i++;
  }
  // Printing waits until the whole name has been decoded, so a malformed name contributes no
  // partial text.
  if (!ok)
    rdm->errored = true;
  else
    for (size_t j = 0; j < out_len; j++) rust_print_utf8(rdm, out[j]);
  free(out);
}

// A legacy "$...$" escape at S (N bytes left); the printed text goes to OUT.
// Returns the bytes the escape spans, 0 when it is not a valid escape.
size_t rust_legacy_escape(const char* s, size_t n, char* out) {
  // The scan starts after the opening '$'. For "$LT$" it stops at 3, leaving the two-byte code
  // "LT" and a span of 4.
  size_t end = 1;
  while (end < n && s[end] != '$') end++;
  if (end >= n) return 0;
  const char* e = s + 1;
  size_t len = end - 1;
  static const struct {
    const char* code;
    char text;
  } escapes[] = {{"C", ','},  {"BP", '*'}, {"GT", '>'}, {"LT", '<'},
                 {"LP", '('}, {"RP", ')'}, {"RF", '&'}, {"SP", '@'}};
  for (const auto& esc : escapes) {
    // The lengths are compared first, so memcmp stays within both strings and a mere prefix of a
    // code doesn't match.
    if (strlen(esc.code) == len && memcmp(esc.code, e, len) == 0) {
      *out = esc.text;
      return end + 1;
    }
  }
  // 'u' and two lower-case hexadecimal digits give a character by its value: "$u20$" is a space
  // and spans 5 bytes.
  if (len == 3 && e[0] == 'u') {
    unsigned v = 0;
    for (int j = 1; j < 3; j++) {
      char c = e[j];
      if (c >= '0' && c <= '9')
        v = v * 16 + static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = v * 16 + 10 + static_cast<unsigned>(c - 'a');
      else
        return 0;
    }
    // Control characters and values outside ASCII are refused; the caller then prints the escape
    // as it stands.
    if (v < 0x20 || v > 0x7f) return 0;
    *out = static_cast<char>(v);
    return end + 1;
  }
  return 0;
}

// Version-0 names are printed directly or through the Punycode decoder. Legacy names are rewritten
// piece by piece: ".." becomes "::", escapes become their character, and other runs are copied.
// Returning early while skipping saves the decoding work.
void rust_print_ident(rust_demangler* rdm, const rust_ident& ident) {
  if (rdm->errored || rdm->skipping_printing) return;
  if (rdm->version == 0) {
    if (ident.punycode_len != 0)
      rust_print_punycode(rdm, ident);
    else
      rust_print(rdm, ident.ascii, ident.ascii_len);
    return;
  }
  const char* s = ident.ascii;
  size_t n = ident.ascii_len;
  // An element starting with an escape carries an extra '_' in front, which is dropped: "_$LT$"
  // prints "<".
  if (n >= 2 && s[0] == '_' && s[1] == '$') {
    s++;
    n--;
  }
  while (n > 0) {
    if (*s == '.') {
      if (n >= 2 && s[1] == '.') {
        rust_print(rdm, "::", 2);
        s += 2;
        n -= 2;
      } else {
        rust_print(rdm, ".", 1);
        s++;
        n--;
      }
    } else if (*s == '$') {
      char c;
      size_t used = rust_legacy_escape(s, n, &c);
      if (used == 0) {
        rust_print(rdm, s, n);  // not an escape: the rest as it stands
        return;
      }
      rust_print(rdm, &c, 1);
      s += used;
      n -= used;
    } else {
      // The first byte is neither '$' nor '.', so the run has at least one byte and the loop makes
      // progress.
      size_t run = 0;
      while (run < n && s[run] != '$' && s[run] != '.') run++;
      rust_print(rdm, s, run);
      s += run;
      n -= run;
    }
  }
}

// A null result tells rust_print_type that the tag starts a compound type or a path.
// rust_print_const uses the same names for its verbose suffix.
const char* rust_basic_type_name(char tag) {
  switch (tag) {
    case 'a': return "i8";
    case 'b': return "bool";
    case 'c': return "char";
    case 'd': return "f64";
    case 'e': return "str";
    case 'f': return "f32";
    case 'h': return "u8";
    case 'i': return "isize";
    case 'j': return "usize";
    case 'l': return "i32";
    case 'm': return "u32";
    case 'n': return "i128";
    case 'o': return "u128";
    case 'p': return "_";
    case 's': return "i16";
    case 't': return "u16";
    case 'u': return "()";
    case 'v': return "...";
    case 'x': return "i64";
    case 'y': return "u64";
    case 'z': return "!";
    default: return nullptr;
  }
}

// LT counts outwards from the most recently bound lifetime, and 0 is the anonymous one. Letters
// are given from the outermost binder inwards: at depth 3, 1 prints 'c and 3 prints 'a. From the
// 27th on, the form is '_26.
void rust_print_lifetime(rust_demangler* rdm, uint64_t lt) {
  rust_print(rdm, "'", 1);
  if (lt == 0) {
    rust_print(rdm, "_", 1);
    return;
  }
  // An index beyond the enclosing binders names nothing, and it would make the subtraction below
  // wrap.
  if (lt > rdm->bound_lifetime_depth) {
    rdm->errored = true;
    return;
  }
  uint64_t d = rdm->bound_lifetime_depth - lt;
  if (d < 26) {
    char c = static_cast<char>('a' + d);
    rust_print(rdm, &c, 1);
  } else {
    rust_print(rdm, "_", 1);
    rust_print_decimal(rdm, d);
  }
}

// Reads an optional 'G' count: "G_" binds one lifetime, "G0_" two. The depth stays raised for the
// text the binder covers.
void rust_print_binder(rust_demangler* rdm) {
  uint64_t count = rust_parse_opt_base62(rdm, 'G');
  if (rdm->errored || count == 0) return;
  // The depth must still grow so that lifetime indexes in skipped text pass their range check.
  // Adding the count in one step matters because no output limit would stop a loop over a huge
  // count here.
  if (rdm->skipping_printing) {
    if (count > UINT64_MAX - rdm->bound_lifetime_depth)
      rdm->errored = true;
    else
      rdm->bound_lifetime_depth += count;
    return;
  }
  rust_print(rdm, "for<", 4);
  for (uint64_t i = 0; i < count && !rdm->errored; i++) {
    if (i > 0) rust_print(rdm, ", ", 2);
    rdm->bound_lifetime_depth++;
    // The newest lifetime has index 1, so two turns from depth 0 print for<'a, 'b>.
    rust_print_lifetime(rdm, 1);
  }
  rust_print(rdm, "> ", 2);
}

void rust_print_path(rust_demangler* rdm, bool in_value);
void rust_print_type(rust_demangler* rdm);
void rust_print_const(rust_demangler* rdm);

// Reads a back-reference after its 'B'.  True when it is to be followed:
// then the position is set to the target and the old state saved.
bool rust_backref_enter(rust_demangler* rdm, size_t* saved_next, size_t* saved_limit) {
  // Callers have already consumed the 'B'. Offsets count from the text after "_R", as do the
  // targets.
  size_t tag_pos = rdm->next - 1;
  uint64_t target = rust_parse_base62(rdm);
  // When skipping, the number has been consumed and that is enough: parsing goes on behind it
  // without visiting the target.
  if (rdm->errored || rdm->skipping_printing) return false;
  if (target >= tag_pos || tag_pos >= rdm->backref_limit) {
    rdm->errored = true;
    return false;
  }
  *saved_next = rdm->next;
  *saved_limit = rdm->backref_limit;
  rdm->next = static_cast<size_t>(target);
  rdm->backref_limit = tag_pos;
  return true;
}

// Call only after rust_backref_enter returned true, since the saved values are not set otherwise.
void rust_backref_leave(rust_demangler* rdm, size_t saved_next, size_t saved_limit) {
  rdm->next = saved_next;
  rdm->backref_limit = saved_limit;
}

void rust_print_generic_arg(rust_demangler* rdm) {
  if (rust_eat(rdm, 'L')) {
    uint64_t lt = rust_parse_base62(rdm);
    rust_print_lifetime(rdm, lt);
  } else if (rust_eat(rdm, 'K')) {
    rust_print_const(rdm);
  } else {
    rust_print_type(rdm);
  }
}

// Generic arguments up to 'E', separated by ", ".
void rust_print_generic_args(rust_demangler* rdm) {
  // errored is tested first: after a failure the input may no longer advance to an 'E', and the
  // loop would not end. The other lists closed by 'E' rely on the same order.
  for (size_t i = 0; !rdm->errored && !rust_eat(rdm, 'E'); i++) {
    if (i > 0) rust_print(rdm, ", ", 2);
    rust_print_generic_arg(rdm);
  }
}

// Handles one path, chosen by its tag; nested paths are printed as they are parsed. "NvC3foo3bar"
// reads 'N' with namespace 'v', then the crate path "foo", then the name "bar", and prints
// foo::bar. IN_VALUE selects the "::<" form for generic arguments.
void rust_print_path(rust_demangler* rdm, bool in_value) {
  if (rdm->errored) return;
  rust_depth_guard guard(rdm);
  if (rdm->errored) return;
  char tag = rust_next(rdm);
  switch (tag) {
    case 'C': {
      uint64_t dis = rust_parse_opt_base62(rdm, 's');
      rust_ident name = rust_parse_ident(rdm);
      rust_print_ident(rdm, name);
      if (rdm->verbose) {
        rust_print(rdm, "[", 1);
        rust_print_hex(rdm, dis);
        rust_print(rdm, "]", 1);
      }
      break;
    }
    case 'N': {
      char ns = rust_next(rdm);
      if (rdm->errored) return;
      if (!c_isalpha(static_cast<unsigned char>(ns))) {
        rdm->errored = true;
        return;
      }
      // The enclosing path comes before this level's own name in the symbol, so parsing it here
      // also prints it in the right order.
      rust_print_path(rdm, in_value);
      uint64_t dis = rust_parse_opt_base62(rdm, 's');
      rust_ident name = rust_parse_ident(rdm);
      // Upper-case namespaces mark special items, shown in braces with their number:
      // "NCNvC3foo3bar0" has an empty name and prints foo::bar::{closure#0}. Lower-case ones print
      // the bare name.
      if (c_isupper(static_cast<unsigned char>(ns))) {
        rust_print(rdm, "::{", 3);
        if (ns == 'C')
          rust_print(rdm, "closure", 7);
        else if (ns == 'S')
          rust_print(rdm, "shim", 4);
        else
          rust_print(rdm, &ns, 1);
        if (!name.empty()) {
          rust_print(rdm, ":", 1);
          rust_print_ident(rdm, name);
        }
        rust_print(rdm, "#", 1);
        rust_print_decimal(rdm, dis);
        rust_print(rdm, "}", 1);
      } else if (!name.empty()) {
        rust_print(rdm, "::", 2);
        rust_print_ident(rdm, name);
      }
      break;
    }
    case 'M':
    case 'X': {
      rust_parse_opt_base62(rdm, 's');
      // The impl's own path must be consumed to reach the type but isn't shown. The old flag is
      // restored rather than cleared, as this whole path may itself be skipped.
      bool was_skipping = rdm->skipping_printing;
      rdm->skipping_printing = true;
      rust_print_path(rdm, false);
      rdm->skipping_printing = was_skipping;
      rust_print(rdm, "<", 1);
      rust_print_type(rdm);
      if (tag == 'X') {
        rust_print(rdm, " as ", 4);
        rust_print_path(rdm, false);
      }
      rust_print(rdm, ">", 1);
      break;
    }
    case 'Y':
      rust_print(rdm, "<", 1);
      rust_print_type(rdm);
      rust_print(rdm, " as ", 4);
      rust_print_path(rdm, false);
      rust_print(rdm, ">", 1);
      break;
    case 'I':
      rust_print_path(rdm, in_value);
      // "INvC3foo3barlE" prints foo::bar::<i32> in value position and foo::bar<i32> inside a type.
      if (in_value) rust_print(rdm, "::", 2);
      rust_print(rdm, "<", 1);
      rust_print_generic_args(rdm);
      rust_print(rdm, ">", 1);
      break;
    case 'B': {
      size_t saved_next, saved_limit;
      if (rust_backref_enter(rdm, &saved_next, &saved_limit)) {
        rust_print_path(rdm, in_value);
        rust_backref_leave(rdm, saved_next, saved_limit);
      }
      break;
    }
    default:
      rdm->errored = true;
      break;
  }
}

// The trait path of a dyn bound; true when it left "<" open after its
// generic arguments.
bool rust_print_dyn_trait_path(rust_demangler* rdm) {
  // Leaves the bracket open so that associated-type bindings can share it with the generic
  // arguments. rust_print_dyn_trait closes it, also when the path was reached through a
  // back-reference.
  if (rdm->errored) return false;
  rust_depth_guard guard(rdm);
  if (rdm->errored) return false;
  if (rust_eat(rdm, 'I')) {
    rust_print_path(rdm, false);
    rust_print(rdm, "<", 1);
    rust_print_generic_args(rdm);
    return true;
  }
  if (rust_eat(rdm, 'B')) {
    bool open = false;
    size_t saved_next, saved_limit;
    if (rust_backref_enter(rdm, &saved_next, &saved_limit)) {
      open = rust_print_dyn_trait_path(rdm);
      rust_backref_leave(rdm, saved_next, saved_limit);
    }
    return open;
  }
  rust_print_path(rdm, false);
  return false;
}

// A bound of a dyn type: the trait path and its associated-type bindings.
void rust_print_dyn_trait(rust_demangler* rdm) {
  bool open = rust_print_dyn_trait_path(rdm);
  while (!rdm->errored && rust_eat(rdm, 'p')) {
    // The first binding opens the bracket if the trait had no generic arguments; later ones
    // continue the list. This gives Iterator<Item = u8> or Tr<u8, Item = u8>.
    rust_print(rdm, open ? ", " : "<", open ? 2 : 1);
    open = true;
    rust_ident name = rust_parse_ident(rdm);
    rust_print_ident(rdm, name);
    rust_print(rdm, " = ", 3);
    rust_print_type(rdm);
  }
  if (open) rust_print(rdm, ">", 1);
}

// Dispatches on one tag byte. Basic types are finished before the depth guard is taken, so they
// don't use up a nesting level.
void rust_print_type(rust_demangler* rdm) {
  if (rdm->errored) return;
  char tag = rust_next(rdm);
  if (rdm->errored) return;
  if (const char* name = rust_basic_type_name(tag)) {
    rust_print_str(rdm, name);
    return;
  }
  rust_depth_guard guard(rdm);
  if (rdm->errored) return;
  switch (tag) {
    case 'R':
    case 'Q':
      rust_print(rdm, "&", 1);
      if (rust_eat(rdm, 'L')) {
        uint64_t lt = rust_parse_base62(rdm);
        // Index 0 is left out, so the reference prints as "&" rather than with an anonymous
        // lifetime.
        if (lt != 0) {
          rust_print_lifetime(rdm, lt);
          rust_print(rdm, " ", 1);
        }
      }
      if (tag == 'Q') rust_print(rdm, "mut ", 4);
      rust_print_type(rdm);
      break;
    case 'P':
      rust_print(rdm, "*const ", 7);
      rust_print_type(rdm);
      break;
    case 'O':
      rust_print(rdm, "*mut ", 5);
      rust_print_type(rdm);
      break;
    case 'A':
    case 'S':
      rust_print(rdm, "[", 1);
      rust_print_type(rdm);
      if (tag == 'A') {
        rust_print(rdm, "; ", 2);
        rust_print_const(rdm);
      }
      rust_print(rdm, "]", 1);
      break;
    case 'T': {
      rust_print(rdm, "(", 1);
      size_t count = 0;
      for (; !rdm->errored && !rust_eat(rdm, 'E'); count++) {
        if (count > 0) rust_print(rdm, ", ", 2);
        rust_print_type(rdm);
      }
      // A one-element tuple needs the comma, as in (u8,), to differ from a parenthesised type.
      if (count == 1) rust_print(rdm, ",", 1);
      rust_print(rdm, ")", 1);
      break;
    }
    case 'F': {
      // Lifetimes bound by this function type are visible in its arguments and return type, and
      // must be gone afterwards.
      uint64_t saved_bound = rdm->bound_lifetime_depth;
      rust_print_binder(rdm);
      if (rust_eat(rdm, 'U')) rust_print(rdm, "unsafe ", 7);
      if (rust_eat(rdm, 'K')) {
        rust_print(rdm, "extern \"", 8);
        if (rust_eat(rdm, 'C')) {
          rust_print(rdm, "C", 1);
        } else {
          rust_ident abi = rust_parse_ident(rdm);
          // An ABI name is plain text, so a Punycode one is an error. Returning without restoring
          // the depth does no harm because errored ends the decode.
          if (rdm->errored || abi.punycode_len != 0) {
            rdm->errored = true;
            return;
          }
          // The ABI name spells '-' as '_'.
          const char* s = abi.ascii;
          size_t n = abi.ascii_len;
          while (n > 0) {
            size_t run = 0;
            while (run < n && s[run] != '_') run++;
            rust_print(rdm, s, run);
            if (run < n) {
              rust_print(rdm, "-", 1);
              run++;
            }
            s += run;
            n -= run;
          }
        }
        rust_print(rdm, "\" ", 2);
      }
      rust_print(rdm, "fn(", 3);
      for (size_t i = 0; !rdm->errored && !rust_eat(rdm, 'E'); i++) {
        if (i > 0) rust_print(rdm, ", ", 2);
        rust_print_type(rdm);
      }
      rust_print(rdm, ")", 1);
      // A unit return type is consumed and not shown, matching how Rust writes such functions.
      if (!rust_eat(rdm, 'u')) {
        rust_print(rdm, " -> ", 4);
        rust_print_type(rdm);
      }
      rdm->bound_lifetime_depth = saved_bound;
      break;
    }
    case 'D': {
      uint64_t saved_bound = rdm->bound_lifetime_depth;
      rust_print(rdm, "dyn ", 4);
      rust_print_binder(rdm);
      for (size_t i = 0; !rdm->errored && !rust_eat(rdm, 'E'); i++) {
        if (i > 0) rust_print(rdm, " + ", 3);
        rust_print_dyn_trait(rdm);
      }
      if (!rdm->errored && !rust_eat(rdm, 'L')) rdm->errored = true;
      uint64_t lt = rust_parse_base62(rdm);
      if (lt != 0) {
        rust_print(rdm, " + ", 3);
        rust_print_lifetime(rdm, lt);
      }
      rdm->bound_lifetime_depth = saved_bound;
      break;
    }
    case 'B': {
      size_t saved_next, saved_limit;
      if (rust_backref_enter(rdm, &saved_next, &saved_limit)) {
        rust_print_type(rdm);
        rust_backref_leave(rdm, saved_next, saved_limit);
      }
      break;
    }
    default:
      // The tag belongs to a path, and rust_print_path reads its own tag, so it is put back.
      // Unknown tags are rejected there.
      rdm->next--;
      rust_print_path(rdm, false);
      break;
  }
}

// Hexadecimal digits closed by '_'; returns their start and count.
bool rust_scan_hex(rust_demangler* rdm, const char** digits, size_t* count) {
  // The digits are returned as a slice of the symbol, without the closing '_'. At least one digit
  // is required, and upper-case ones are not accepted.
  size_t start = rdm->next;
  for (;;) {
    char c = rust_peek(rdm);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      rdm->next++;
    else
      break;
  }
  *digits = rdm->sym + start;
  *count = rdm->next - start;
  if (!rust_eat(rdm, '_') || *count == 0) {
    rdm->errored = true;
    return false;
  }
  return true;
}

// The caller must limit COUNT to 16, or the high digits are shifted out.
uint64_t rust_hex_value(const char* digits, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; i++) v = v * 16 + hex_value(static_cast<unsigned char>(digits[i]));
  return v;
}

void rust_print_const_uint(rust_demangler* rdm) {
  const char* digits;
  size_t count;
  if (!rust_scan_hex(rdm, &digits, &count)) return;
  // More than 16 digits may not fit in 64 bits, as with the 128-bit types, so they are shown as
  // written: in hexadecimal.
  if (count > 16) {
    rust_print(rdm, "0x", 2);
    rust_print(rdm, digits, count);
  } else {
    rust_print_decimal(rdm, rust_hex_value(digits, count));
  }
}

void rust_print_const_bool(rust_demangler* rdm) {
  const char* digits;
  size_t count;
  if (!rust_scan_hex(rdm, &digits, &count)) return;
  // Just "0_" and "1_" are accepted; padded forms such as "01_" are errors.
  if (count != 1 || (digits[0] != '0' && digits[0] != '1')) {
    rdm->errored = true;
    return;
  }
  rust_print_str(rdm, digits[0] == '1' ? "true" : "false");
}

void rust_print_const_char(rust_demangler* rdm) {
  const char* digits;
  size_t count;
  if (!rust_scan_hex(rdm, &digits, &count)) return;
  if (count > 8) {
    rdm->errored = true;
    return;
  }
  uint64_t v = rust_hex_value(digits, count);
  rust_print(rdm, "'", 1);
  if (v == 9) {
    rust_print(rdm, "\\t", 2);
  } else if (v == 10) {
    rust_print(rdm, "\\n", 2);
  } else if (v == 13) {
    rust_print(rdm, "\\r", 2);
  } else if (v >= 33 && v <= 125) {
    char c = static_cast<char>(v);
    rust_print(rdm, &c, 1);
  } else {
    rust_print(rdm, "\\u{", 3);
    rust_print_hex(rdm, v);
    rust_print(rdm, "}", 1);
  }
  rust_print(rdm, "'", 1);
}

// A constant is a type tag followed by its value: "j10_" prints 16 and "ln5_" prints -5, where 'n'
// after a signed type is the minus sign. A 'p' is a placeholder without a value, shown as "_".
void rust_print_const(rust_demangler* rdm) {
  if (rdm->errored) return;
  rust_depth_guard guard(rdm);
  if (rdm->errored) return;
  if (rust_eat(rdm, 'B')) {
    size_t saved_next, saved_limit;
    if (rust_backref_enter(rdm, &saved_next, &saved_limit)) {
      rust_print_const(rdm);
      rust_backref_leave(rdm, saved_next, saved_limit);
    }
    return;
  }
  if (rust_eat(rdm, 'p')) {
    rust_print(rdm, "_", 1);
    return;
  }
  char ty = rust_next(rdm);
  if (rdm->errored) return;
  switch (ty) {
    case 'a':
    case 'i':
    case 'l':
    case 'n':
    case 's':
    case 'x':
      if (rust_eat(rdm, 'n')) rust_print(rdm, "-", 1);
      rust_print_const_uint(rdm);
      break;
    case 'h':
    case 'j':
    case 'm':
    case 'o':
    case 't':
    case 'y':
      rust_print_const_uint(rdm);
      break;
    case 'b':
      rust_print_const_bool(rdm);
      break;
    case 'c':
      rust_print_const_char(rdm);
      break;
    default:
      rdm->errored = true;
      return;
  }
  // Adds the type in verbose mode, as in "16: usize". The switch above has let through only basic
  // type tags, so the name isn't null.
  if (rdm->verbose && !rdm->errored) {
    rust_print(rdm, ": ", 2);
    rust_print_str(rdm, rust_basic_type_name(ty));
  }
}

// Parses the elements twice: first to make sure that they are well formed and end in a hash, then
// to print them. A C++ name, which also starts with "_ZN", is thus turned down before anything
// reaches the callback.
bool rust_decode_legacy(rust_demangler* rdm) {
  // The elements end at the last 'E' that ends the name or precedes a '.'.
  size_t end = rdm->sym_len;
  while (end > 0 && !(rdm->sym[end - 1] == 'E' && (end == rdm->sym_len || rdm->sym[end] == '.'))) end--;
  if (end == 0) return false;
  rdm->sym_len = end - 1;
  // The hash element takes 19 bytes, "17h" and 16 digits, so at least one byte must come before
  // it.
  if (rdm->sym_len < 20 || memcmp(rdm->sym + rdm->sym_len - 19, "17h", 3) != 0) return false;
  rust_ident last;
  while (rdm->next < rdm->sym_len) {
    last = rust_parse_ident(rdm);
    if (rdm->errored) return false;
  }
  if (!rust_is_legacy_hash(last)) return false;
  // Back to the first element for the printing pass.
  rdm->next = 0;
  for (size_t i = 0; rdm->next < rdm->sym_len; i++) {
    rust_ident elem = rust_parse_ident(rdm);
    if (!rdm->verbose && rdm->next == rdm->sym_len) break;  // the hash
    if (i > 0) rust_print(rdm, "::", 2);
    rust_print_ident(rdm, elem);
  }
  return !rdm->errored;
}

// Growing text for rust_name_decode. Once failed is set, text is null and both sizes are 0, so
// later pieces are dropped and freeing text again is harmless.
struct rust_output_buffer {
  char* text = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;
};

void rust_output_append(const char* piece, size_t length, void* opaque) {
  auto* out = static_cast<rust_output_buffer*>(opaque);
  if (out->failed) return;
  if (length > SIZE_MAX - out->length) {
    out->failed = true;
  } else if (out->length + length > out->capacity) {
    size_t need = out->length + length;
    // Doubling keeps the number of reallocations low: a need of 10 goes from 4 through 8 to 16.
    size_t cap = out->capacity == 0 ? 4 : out->capacity;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) {
        out->failed = true;
        break;
      }
      cap *= 2;
    }
    if (!out->failed) {
      // The result is kept apart because a failed realloc leaves the old block allocated; it is
      // released further down.
      char* grown = static_cast<char*>(realloc(out->text, cap));
      if (grown == nullptr) {
        out->failed = true;
      } else {
        out->text = grown;
        out->capacity = cap;
      }
    }
  }
  if (out->failed) {
    free(out->text);
    out->text = nullptr;
    out->length = out->capacity = 0;
    return;
  }
  memcpy(out->text + out->length, piece, length);
  out->length += length;
}

}  // namespace

// Returns 1 on success and 0 if the name is not a well-formed Rust symbol or a limit is hit. The
// callback may have received some pieces before a 0, so its user has to discard them.
int rust_name_decode_cb(const char* mangled, demangle_options options, demangle_output_fn callback,
                        void* opaque) {
  if (mangled == nullptr || mangled[0] != '_') return 0;
  rust_demangler rdm;
  rdm.callback = callback;
  rdm.opaque = opaque;
  rdm.verbose = (options & DEMANGLE_OPT_VERBOSE) != 0;
  // Even with the limit switched off, a hard bound remains on the recursion.
  if (options & DEMANGLE_OPT_NO_DEPTH_LIMIT) rdm.recursion_limit = RUST_DEMANGLE_HARD_DEPTH;
  // Each byte is looked at only after the one before it matched, so a short string isn't read past
  // its NUL.
  if (mangled[1] == 'R' && c_isupper(static_cast<unsigned char>(mangled[2]))) {
    rdm.version = 0;
    rdm.sym = mangled + 2;
  } else if (mangled[1] == 'Z' && mangled[2] == 'N' && mangled[3] != '\0') {
    rdm.version = -1;
    rdm.sym = mangled + 3;
  } else {
    return 0;
  }
  size_t len = 0;
  for (;; len++) {
    unsigned char c = static_cast<unsigned char>(rdm.sym[len]);
    // A version-0 symbol ends at the first '.', so a suffix behind it is neither checked nor
    // shown. Legacy names may contain dots, and rust_decode_legacy finds their end.
    if (c == '\0' || (rdm.version == 0 && c == '.')) break;
    if (c_isalnum(c) || c == '_') continue;
    if (rdm.version == -1 && (c == '$' || c == '.' || c == ':' || c == '@')) continue;
    return 0;
  }
  rdm.sym_len = len;
  rdm.backref_limit = len;
  if (rdm.version == -1) return rust_decode_legacy(&rdm) ? 1 : 0;

  rust_print_path(&rdm, true);
  if (!rdm.errored && rdm.next < rdm.sym_len) {
    // The instantiating crate: parsed, not shown.
    rdm.skipping_printing = true;
    rust_print_path(&rdm, false);
  }
  // Text left over after the paths means that the symbol was not fully understood, so it is
  // refused.
  return !rdm.errored && rdm.next == rdm.sym_len ? 1 : 0;
}

// The returned string is on the malloc heap and the caller frees it with free. Null means that the
// name was not decoded or memory ran out; partial text is released here.
char* rust_name_decode(const char* mangled, demangle_options options) {
  rust_output_buffer out;
  int ok = rust_name_decode_cb(mangled, options, rust_output_append, &out);
  if (ok && !out.failed) rust_output_append("", 1, &out);  // the terminating NUL
  if (!ok || out.failed) {
    free(out.text);
    return nullptr;
  }
  return out.text;
}
