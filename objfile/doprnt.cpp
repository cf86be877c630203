// The library's printf engine: plain conversions are handed to the print
// function one at a time, rebuilt from their parts; "N$" argument numbers
// are resolved here, and "%pA" and "%pB" print sections and files.
#include <cstring>

#include "objfile/errors.h"
#include "objfile/section.h"
#include "support/char_class.h"

namespace {

// An explicit "N$" has one digit from 1 to 9, which gives nine slots.
constexpr int max_slots = 9;

enum arg_kind : uint8_t { kind_none, kind_int, kind_long, kind_long_long, kind_double,
                          kind_long_double, kind_pointer };

// Where a width or precision comes from: nowhere, digits in the format, or an int argument named
// by "*".
enum star_use : uint8_t { star_none, star_digits, star_slot };

// One parsed conversion. Its pointers refer into the caller's format string and are not
// NUL-terminated there, so each goes with its length.
struct conversion {
  const char* flags;
  int flags_len;
  star_use width_use;
  const char* width_digits;
  int width_len;
  int width_slot;
  bool has_precision;
  star_use precision_use;
  const char* precision_digits;
  int precision_len;
  int precision_slot;
  const char* length;
  int length_len;
  char letter;  // conversion letter; 'A' or 'B' for %pA and %pB
  int slot;
  arg_kind kind;
  const char* end;  // first character after the conversion
};

// An optional "N$" at P: the slot number N-1, or -1.
int take_arg_number(const char*& p) {
  if (*p >= '1' && *p <= '9' && p[1] == '$') {
    int n = *p - '1';
    p += 2;
    return n;
  }
  return -1;
}

// An explicit number leaves the running counter alone: in "%2$s %s" the first conversion takes
// slot 1 and the second slot 0. The slot indexes arrays of max_slots entries, hence the abort.
int next_slot(int explicit_slot, int& counter) {
  int slot = explicit_slot >= 0 ? explicit_slot : counter++;
  if (slot >= max_slots) KAM_ABORT();
  return slot;
}

// Parses the conversion that starts at P (just after '%').
conversion parse(const char* p, int& counter) {
  conversion c{};
  int explicit_slot = take_arg_number(p);
  c.flags = p;
  while (*p && strchr("-+ #0'I", *p)) ++p;
  c.flags_len = static_cast<int>(p - c.flags);
  if (*p == '*') {
    ++p;
    c.width_use = star_slot;
    c.width_slot = next_slot(take_arg_number(p), counter);
  } else if (c_isdigit(*p)) {
    c.width_use = star_digits;
    c.width_digits = p;
    while (c_isdigit(*p)) ++p;
    c.width_len = static_cast<int>(p - c.width_digits);
  }
  if (*p == '.') {
    ++p;
    c.has_precision = true;
    if (*p == '*') {
      ++p;
      c.precision_use = star_slot;
      c.precision_slot = next_slot(take_arg_number(p), counter);
    } else {
      // A bare "." is kept as a precision with no digits, which printf reads as zero.
      c.precision_use = star_digits;
      c.precision_digits = p;
      while (c_isdigit(*p)) ++p;
      c.precision_len = static_cast<int>(p - c.precision_digits);
    }
  }
  c.length = p;
  while (*p == 'h' || *p == 'l' || *p == 'L') ++p;
  c.length_len = static_cast<int>(p - c.length);
  int longs = 0;  // 0 none, -1 'h', 1 'l', 2 'll', 3 'L'
  if (c.length_len == 1)
    longs = *c.length == 'h' ? -1 : *c.length == 'l' ? 1 : 3;
  else if (c.length_len == 2 && c.length[0] == 'l' && c.length[1] == 'l')
    longs = 2;
  else if (c.length_len != 0)
    KAM_ABORT();

  c.letter = *p;
  switch (*p) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      // An 'h' argument is promoted to int when passed, so it is fetched as int. 'L' on an integer
      // is taken like "ll".
      c.kind = longs == 1 ? kind_long : longs >= 2 ? kind_long_long : kind_int;
      break;
    case 'c':
      c.kind = kind_int;
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      c.kind = longs == 3 ? kind_long_double : kind_double;
      break;
    case 's':
      c.kind = kind_pointer;
      break;
    case 'p':
      c.kind = kind_pointer;
      // The extra letter is consumed here, so a plain "%p" cannot be followed directly by a
      // literal A or B.
      if (p[1] == 'A' || p[1] == 'B') c.letter = *++p;
      break;
    default:
      KAM_ABORT();
  }
  c.end = p + 1;
  // The value claims its slot after any "*" has done so, matching the argument order of printf:
  // "%*d" takes slot 0 for the width and slot 1 for the value.
  c.slot = next_slot(explicit_slot, counter);
  return c;
}

// Keeps used one past the highest slot seen. When two conversions name the same slot, the later
// kind replaces the earlier.
void record(arg_kind* kinds, int& used, int slot, arg_kind kind) {
  kinds[slot] = kind;
  if (slot + 1 > used) used = slot + 1;
}

// Appends N bytes to the rebuilt format, staying inside its buffer.
void put(char* out, size_t& at, size_t cap, const char* s, size_t n) {
  if (at + n >= cap) KAM_ABORT();
  memcpy(out + at, s, n);
  at += n;
}

void put_number(char* out, size_t& at, size_t cap, long long v) {
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%lld", v);
  put(out, at, cap, digits, static_cast<size_t>(n));
}

int print_section(kam_print_fn print, void* stream, const asection* sec) {
  if (!sec) KAM_ABORT();
  const char* name = _kam_section_name(sec);
  kam* owner = _kam_section_owner(sec);
  const kam_format_vector* t = owner ? owner->target : nullptr;
  if (t && t->flavour == kam_flavour_elf && t->section_group_name) {
    const char* group = t->section_group_name(owner, sec);
    // A member of a group prints as name[group], for example .text.f[f], while the group section
    // itself prints its plain name.
    if (group && !(t->is_section_group && t->is_section_group(owner, sec)))
      return print(stream, "%s[%s]", name, group);
  }
  return print(stream, "%s", name);
}

int print_file(kam_print_fn print, void* stream, const kam* abfd) {
  if (!abfd) KAM_ABORT();
  // A member of an ordinary archive prints as archive(member). Members of a thin archive are
  // separate files, so their own name is enough.
  if (abfd->archive && !abfd->archive->thin_archive)
    return print(stream, "%s(%s)", abfd->archive->filename, abfd->filename);
  return print(stream, "%s", abfd->filename);
}

}  // namespace

// Works in two passes because va_arg must read arguments in order and with their right types,
// whereas "N$" may use them in another order. The first pass learns the type of each slot, then
// the values are fetched, and the second pass prints. Returns 0, not a character count, or -1 as
// soon as the print function does. The caller's ap is left unread, since a copy is used.
int _kam_doprnt(kam_print_fn print, void* stream, const char* format, va_list ap) {
  // Scan pass: the kind of every argument slot.
  arg_kind kinds[max_slots] = {};
  int used = 0;
  int counter = 0;
  for (const char* p = format; (p = strchr(p, '%')) != nullptr;) {
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    conversion c = parse(p + 1, counter);
    if (c.width_use == star_slot) record(kinds, used, c.width_slot, kind_int);
    if (c.precision_use == star_slot) record(kinds, used, c.precision_slot, kind_int);
    record(kinds, used, c.slot, c.kind);
    p = c.end;
  }
  // A gap cannot be stepped over without knowing its type: "%2$d" alone says nothing about slot 0,
  // so it aborts.
  for (int i = 0; i < used; ++i)
    if (kinds[i] == kind_none) KAM_ABORT();

  // Fetch every argument in slot order.
  _kam_doprnt_args args[max_slots];
  va_list list;
  va_copy(list, ap);
  for (int i = 0; i < used; ++i) {
    switch (kinds[i]) {
      case kind_int: args[i].i = va_arg(list, int); break;
      case kind_long: args[i].l = va_arg(list, long); break;
      case kind_long_long: args[i].ll = va_arg(list, long long); break;
      case kind_double: args[i].d = va_arg(list, double); break;
      case kind_long_double: args[i].ld = va_arg(list, long double); break;
      case kind_pointer: args[i].p = va_arg(list, void*); break;
      case kind_none: break;
    }
  }
  va_end(list);

  // Print pass.
  counter = 0;
  const char* p = format;
  while (*p) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      // Literal text goes through "%s", so it is not interpreted as a format again.
      if (print(stream, "%s", p) == -1) return -1;
      break;
    }
    if (pct > p) {
      int len = static_cast<int>(pct - p);
      if (print(stream, "%.*s", len, p) == -1) return -1;
      p = pct;
    }
    if (p[1] == '%') {
      if (print(stream, "%%") == -1) return -1;
      p += 2;
      continue;
    }
    // The counter was restarted, so parsing the same text assigns the same slots as the scan pass.
    conversion c = parse(p + 1, counter);
    p = c.end;
    int result;
    if (c.letter == 'A') {
      result = print_section(print, stream, static_cast<const asection*>(args[c.slot].p));
    } else if (c.letter == 'B') {
      result = print_file(print, stream, static_cast<const kam*>(args[c.slot].p));
    } else {
      // The rebuilt format holds neither "N$" nor "*", so the print function needs just one
      // argument: "%2$*1$d" with a width of 5 becomes "%5d".
      char fmt[128];
      size_t at = 0;
      fmt[at++] = '%';
      put(fmt, at, sizeof fmt, c.flags, c.flags_len);
      if (c.width_use == star_digits) {
        put(fmt, at, sizeof fmt, c.width_digits, c.width_len);
      } else if (c.width_use == star_slot) {
        // A negative width means left adjustment, as printf takes it.
        long long w = args[c.width_slot].i;
        if (w < 0) {
          put(fmt, at, sizeof fmt, "-", 1);
          // w is wider than the int it came from, so negating the smallest int does not overflow.
          // A width of -8 becomes "-8" in the format, the flag followed by the number.
          w = -w;
        }
        put_number(fmt, at, sizeof fmt, w);
      }
      if (c.precision_use == star_digits) {
        put(fmt, at, sizeof fmt, ".", 1);
        put(fmt, at, sizeof fmt, c.precision_digits, c.precision_len);
      } else if (c.precision_use == star_slot && args[c.precision_slot].i >= 0) {
        // A negative precision counts as none.
        put(fmt, at, sizeof fmt, ".", 1);
        put_number(fmt, at, sizeof fmt, args[c.precision_slot].i);
      }
      put(fmt, at, sizeof fmt, c.length, c.length_len);
      fmt[at++] = c.letter;
      fmt[at] = '\0';
      const _kam_doprnt_args& a = args[c.slot];
      // The union member must match both the fetch above and the length letters in fmt, as a
      // variadic call converts nothing between these types.
      switch (c.kind) {
        case kind_int: result = print(stream, fmt, a.i); break;
        case kind_long: result = print(stream, fmt, a.l); break;
        case kind_long_long: result = print(stream, fmt, a.ll); break;
        case kind_double: result = print(stream, fmt, a.d); break;
        case kind_long_double: result = print(stream, fmt, a.ld); break;
        default: result = print(stream, fmt, a.p); break;
      }
    }
    if (result == -1) return -1;
  }
  return 0;
}
