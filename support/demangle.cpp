// Demangling styles, the dispatcher that picks decoders by style, and the
// decoding of Ada (GNAT) names.
#include "support/demangle.h"

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/char_class.h"

// Turns a mangled symbol into readable text by offering it to the language decoders in a fixed
// order, and holds the decoder for Ada names itself. demangle_symbol takes the style bits from its
// options or, when they carry none, from the shared current_demangle_style, which
// demangle_style_set changes only to a code listed in this table. For Ada, ada_name_decode strips
// a prefix, ada_decode_into walks the name while appending to a growing buffer, and ada_fallback
// brackets a name that does not decode. Loops over the tables here stop at the null row, so it
// must stay last.
const demangler_style_row demangler_style_table[] = {
    {"none", DEMANGLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_AUTO, "Automatic selection based on executable"},
    {"zunt-v3", DEMANGLE_ZUNT_V3, "ZUNT (pazo++) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_JAVA, "Java style demangling"},
    {"wemba", DEMANGLE_WEMBA, "WEMBA style demangling"},
    {"dlang", DEMANGLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_RUST, "Rust style demangling"},
    {nullptr, 0, nullptr},
};

demangler_style_code current_demangle_style = DEMANGLE_AUTO;

// An unlisted code returns 0 and leaves the current style alone. No real row has code 0, so the
// result is unambiguous; DEMANGLE_NONE is -1 and counts as success.
demangler_style_code demangle_style_set(demangler_style_code style) {
  for (const demangler_style_row* row = demangler_style_table; row->name; ++row) {
    if (row->code == style) {
      current_demangle_style = style;
      return style;
    }
  }
  return 0;
}

demangler_style_code demangle_style_from_name(const char* name) {
  if (!name) return 0;
  for (const demangler_style_row* row = demangler_style_table; row->name; ++row)
    if (strcmp(row->name, name) == 0) return row->code;
  return 0;
}

char* demangle_symbol(const char* mangled, demangle_options options) {
  if (!mangled) return nullptr;
  // The global setting wins here: with DEMANGLE_NONE, style bits in the options are not even
  // looked at. The copy keeps the rule that the caller frees the result.
  if (current_demangle_style == DEMANGLE_NONE) return must_strdup(mangled);
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    options |= static_cast<demangle_options>(current_demangle_style) & DEMANGLE_STYLE_MASK;

  // Rust goes before C++ because legacy Rust symbols are also well-formed _ZN names, which the C++
  // decoder would claim. An explicit style returns even a null result, while AUTO moves on to the
  // next decoder.
  if (options & (DEMANGLE_RUST | DEMANGLE_AUTO)) {
    char* r = rust_name_decode(mangled, options);
    if (r || (options & DEMANGLE_RUST)) return r;
  }
  if (options & (DEMANGLE_ZUNT_V3 | DEMANGLE_AUTO)) {
    char* r = itanium_demangle(mangled, options);
    if (r || (options & DEMANGLE_ZUNT_V3)) return r;
  }
  if (options & DEMANGLE_JAVA) {
    char* r = java_name_demangle(mangled);
    if (r) return r;
  }
  // Ada decoding answers a name it cannot decode with a bracketed copy, not null, so no later
  // decoder gets a turn.
  if (options & DEMANGLE_WEMBA) return ada_name_decode(mangled);
  if (options & (DEMANGLE_DLANG | DEMANGLE_AUTO)) {
    char* r = d_language_demangle(mangled, options);
    if (r) return r;
  }
  return nullptr;
}

// ---- Ada ----------------------------------------------------------------

namespace {

struct ada_row {
  const char* encoded;
  const char* printed;
};

const ada_row ada_operator_table[] = {
    {"Oabs", "abs"},   {"Oand", "and"},       {"Omod", "mod"},     {"Onot", "not"},
    {"Oor", "or"},     {"Orem", "rem"},       {"Oxor", "xor"},     {"Oeq", "="},
    {"One", "/="},     {"Olt", "<"},          {"Ole", "<="},       {"Ogt", ">"},
    {"Oge", ">="},     {"Oadd", "+"},         {"Osubtract", "-"},  {"Oconcat", "&"},
    {"Omultiply", "*"}, {"Odivide", "/"},     {"Oexpon", "**"},    {nullptr, nullptr},
};

// Rows begin with one underscore because the decoder matches them two characters into a triple
// underscore: "pkg__t___size" gives "pkg.t'Size".
const ada_row ada_suffix_table[] = {
    {"_elabb", "'Elab_Body"}, {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""}, {nullptr, nullptr},
};

// Output text that grows as needed; names of any shape fit.
struct ada_text {
  char* data;
  size_t length;
  size_t capacity;

  void reserve(size_t extra) {
    // The extra 1 keeps room for a terminator that put never writes, which is why ada_name_decode
    // can store one without reserving again.
    if (length + extra + 1 <= capacity) return;
    size_t size = capacity ? capacity : 16;
    while (size < length + extra + 1) size *= 2;
    data = static_cast<char*>(must_realloc(data, size));
    capacity = size;
  }
  void put(char c) {
    reserve(1);
    data[length++] = c;
  }
  void put(const char* s) {
    size_t n = strlen(s);
    reserve(n);
    memcpy(data + length, s, n);
    length += n;
  }
};

inline bool is_lower(char c) { return c_islower(static_cast<unsigned char>(c)); }
inline bool is_digit(char c) { return c_isdigit(static_cast<unsigned char>(c)); }

char* ada_fallback(const char* name) {
  size_t n = strlen(name);
  char* out = static_cast<char*>(must_malloc(n + 3));
  if (name[0] == '<') {
    memcpy(out, name, n + 1);
  } else {
    out[0] = '<';
    memcpy(out + 1, name, n);
    out[n + 1] = '>';
    out[n + 2] = '\0';
  }
  return out;
}

// Decodes NAME into OUT; false when NAME is not a valid Ada encoding.
bool ada_decode_into(const char* p, ada_text* out) {
  for (;;) {
    // An entity: an identifier or an operator.
    if (is_lower(*p)) {
      // An underscore belongs to the identifier only before a lowercase letter or digit, so the
      // double underscore in "pkg__proc" stops the loop and becomes a dot below.
      while (is_lower(*p) || is_digit(*p) || (*p == '_' && (is_lower(p[1]) || is_digit(p[1])))) {
        out->put(*p);
        ++p;
      }
    } else if (*p == 'O') {
      const ada_row* row;
      for (row = ada_operator_table; row->encoded; ++row) {
        size_t n = strlen(row->encoded);
        if (strncmp(p, row->encoded, n) == 0) {
          out->put('"');
          out->put(row->printed);
          out->put('"');
          p += n;
          break;
        }
      }
      if (!row->encoded) return false;
    } else {
      return false;
    }

    // What follows the entity.
    if (*p == 'T') {
      if (p[1] == 'K' && p[2] == '_' && p[3] == '_') {
        out->put('.');
        p += 4;
        continue;
      }
      if (p[1] == 'K' && p[2] == 'B' && p[3] == '\0') return true;
      return false;
    }
    if (*p == 'E') return false;
    // A lone trailing N or P is accepted and dropped from the output.
    if ((*p == 'N' || *p == 'P') && p[1] == '\0') return true;
    if (*p == 'S' && p[1] == '\0') return false;
    if (*p == 'X') {
      ++p;
      while (*p == 'n' || *p == 'b') ++p;
    }
    bool skip_to_separator = false;
    if (*p == 'S' && c_isalpha(static_cast<unsigned char>(p[1])) &&
        (p[2] == '_' || p[2] == '\0')) {
      switch (p[1]) {
        case 'R': out->put("'Read"); break;
        case 'W': out->put("'Write"); break;
        case 'I': out->put("'Input"); break;
        case 'O': out->put("'Output"); break;
        default: return false;
      }
      p += 2;
      skip_to_separator = true;
    } else if (*p == 'S') {
      return false;
    }
    if (!skip_to_separator && *p == 'D') {
      // Finalize and Adjust end the decoding at once; whatever follows them in the name is
      // ignored.
      if (p[1] == 'F') {
        out->put(".Finalize");
        return true;
      }
      if (p[1] == 'A') {
        out->put(".Adjust");
        return true;
      }
      return false;
    }
    if (*p == '_') {
      if (p[1] == '_') {
        // Overloading numbers are skipped without output, so "foo__2" prints as "foo".
        if (is_digit(p[2])) {
          // Overloading number.
          p += 2;
          while (is_digit(*p) || (*p == '_' && is_digit(p[1]))) ++p;
          if (*p == 'X') {
            ++p;
            while (*p == 'n' || *p == 'b') ++p;
          }
        } else if (p[2] == '_' && p[3] != '_') {
          const ada_row* row;
          for (row = ada_suffix_table; row->encoded; ++row) {
            size_t n = strlen(row->encoded);
            if (strncmp(p + 2, row->encoded, n) == 0) {
              out->put(row->printed);
              return true;
            }
          }
          return false;
        } else {
          out->put('.');
          p += 2;
          continue;
        }
      } else if (p[1] == 'B' || p[1] == 'E') {
        p += 2;
        while (is_digit(*p)) ++p;
        // After the digits exactly one final 's' must remain.
        return p[0] == 's' && p[1] == '\0';
      } else {
        return false;
      }
    }
    if (*p == '.') {
      if (!is_digit(p[1])) return false;
      ++p;
      while (is_digit(*p)) ++p;
    }
    return *p == '\0';
  }
}

}  // namespace

char* ada_name_decode(const char* mangled) {
  const char* name = mangled;
  if (strncmp(name, "_ada_", 5) == 0) name += 5;
  // An operator code can therefore not open a name, only follow a separator.
  if (!is_lower(name[0])) return ada_fallback(name);
  ada_text out{nullptr, 0, 0};
  out.reserve(strlen(name) + 8);
  if (!ada_decode_into(name, &out)) {
    // Text decoded before the failure is thrown away; the fallback starts again from the stripped
    // name.
    free(out.data);
    return ada_fallback(name);
  }
  out.data[out.length] = '\0';
  return out.data;
}
