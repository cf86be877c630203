#include "support/wildcard.h"

#include <cstdlib>
#include <cstring>

#include "support/char_class.h"
#include "support/paths.h"

// The matcher walks pattern and string together.  At a "*" it remembers the
// pattern position behind the star and the string position it tried last;
// any later mismatch resumes there with the star taking one more character.
// Only the most recent star is ever resumed: when the rest of the pattern
// behind a later star fails at every position, moving an earlier star on can
// only offer that later star a subset of the same positions (the pieces
// between stars have a fixed width, and under FNM_PATHNAME no star crosses a
// "/"), so the search is over.  That keeps the work at most
// pattern length x string length.
int vk_fnmatch(const char* pattern, const char* string, int flags) {
  using uchar = unsigned char;
  const uchar* p = reinterpret_cast<const uchar*>(pattern);
  const uchar* n = reinterpret_cast<const uchar*>(string);
  const uchar* const start = n;
  const bool pathname = flags & VK_FNM_PATHNAME;
  const bool escapes = !(flags & VK_FNM_NOESCAPE);
  const bool period = flags & VK_FNM_PERIOD;
  const bool leading_dir = flags & VK_FNM_LEADING_DIR;
  const bool casefold = flags & VK_FNM_CASEFOLD;
  auto fold = [casefold](uchar c) -> uchar { return casefold ? char_lower_table[c] : c; };
  // A "." at the start of the string or, under FNM_PATHNAME, behind a "/".
  auto leading_period = [&](const uchar* s) {
    return period && *s == '.' && (s == start || (pathname && s[-1] == '/'));
  };

  const uchar* star_p = nullptr;  // pattern behind the last star
  const uchar* star_n = nullptr;  // string position that star_p was last tried at
  bool star_any = false;          // the piece behind the star starts with "["
  uchar star_d = 0;               // else its first character (folded)

  // First string position at or after S where the piece behind the star may
  // start; NULL when there is none (under FNM_PATHNAME not beyond a "/").
  auto next_candidate = [&](const uchar* s) -> const uchar* {
    for (; *s != '\0'; ++s) {
      if (star_any || fold(*s) == star_d) return s;
      if (pathname && *s == '/') return nullptr;
    }
    return nullptr;
  };

  for (;;) {
    uchar c = *p;
    if (c == '\0') {
      if (*n == '\0' || (leading_dir && *n == '/')) return 0;
      goto mismatch;
    }
    ++p;
    switch (c) {
      case '?':
        if (*n == '\0' || (pathname && *n == '/') || leading_period(n)) goto mismatch;
        ++n;
        continue;

      case '\\':
        if (escapes) {
          c = *p;
          if (c == '\0') return VK_FNM_NOMATCH;  // a lone trailing backslash matches nothing
          ++p;
        }
        if (fold(*n) != fold(c)) goto mismatch;
        ++n;
        continue;

      case '*': {
        if (leading_period(n)) goto mismatch;
        for (c = *p; c == '?' || c == '*'; c = *++p) {
          if (c == '?') {
            if (*n == '\0' || (pathname && *n == '/')) goto mismatch;
            ++n;
          }
        }
        if (c == '\0') {
          // Trailing stars take the rest of the string, but not a "/" under
          // FNM_PATHNAME unless what follows may be a leading directory.
          if (!pathname || leading_dir || strchr(reinterpret_cast<const char*>(n), '/') == nullptr) return 0;
          goto mismatch;
        }
        star_p = p;
        star_any = c == '[';
        star_d = fold(escapes && c == '\\' ? p[1] : c);
        star_n = next_candidate(n);
        if (star_n == nullptr) return VK_FNM_NOMATCH;
        n = star_n;
        continue;
      }

      case '[': {
        if (*n == '\0' || leading_period(n)) goto mismatch;
        // A "/" is only ever matched by a "/" in the pattern.
        if (pathname && *n == '/') goto mismatch;
        const bool negate = *p == '!' || *p == '^';
        if (negate) ++p;
        const uchar sc = fold(*n);
        bool hit = false;
        c = *p++;  // the first member is taken as it stands: "]" there is ordinary
        for (;;) {
          if (c == '\0') return VK_FNM_NOMATCH;  // unterminated expression
          if (escapes && c == '\\') {
            c = *p++;
            if (c == '\0') return VK_FNM_NOMATCH;
          }
          uchar lo = fold(c), hi = lo;
          c = *p++;
          if (pathname && c == '/') goto mismatch;
          if (c == '-' && *p != ']') {
            uchar e = *p++;
            if (escapes && e == '\\') e = *p++;
            if (e == '\0') return VK_FNM_NOMATCH;
            hi = fold(e);
            c = *p++;
          }
          if (lo <= sc && sc <= hi) {
            hit = true;
            break;
          }
          if (c == ']') break;
        }
        if (hit) {
          while (c != ']') {
            if (c == '\0') return VK_FNM_NOMATCH;
            if (escapes && c == '\\') {
              if (*p == '\0') return VK_FNM_NOMATCH;
              ++p;
            }
            c = *p++;
          }
          if (negate) goto mismatch;
        } else if (!negate) {
          goto mismatch;
        }
        ++n;
        continue;
      }

      default:
        if (fold(c) != fold(*n)) goto mismatch;
        ++n;
        continue;
    }

  mismatch:
    if (star_p == nullptr) return VK_FNM_NOMATCH;
    if (pathname && *star_n == '/') return VK_FNM_NOMATCH;
    star_n = next_candidate(star_n + 1);
    if (star_n == nullptr) return VK_FNM_NOMATCH;
    p = star_p;
    n = star_n;
  }
}

int fname_compare(const char* a, const char* b) { return strcmp(a, b); }

int fname_prefix_compare(const char* a, const char* b, size_t length) { return strncmp(a, b, length); }

uint32_t fname_hash(const char* name) {
  uint32_t r = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(name); *s != '\0'; ++s) {
    unsigned char c = *s == '\\' ? '/' : *s;
    r = r * 67 + char_lower_table[c] - 113;
  }
  return r;
}

int fname_equal(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

int fname_real_equal(const char* a, const char* b) {
  char* ra = real_path_copy(a);
  char* rb = real_path_copy(b);
  int equal = ra != nullptr && rb != nullptr && strcmp(ra, rb) == 0;
  free(ra);
  free(rb);
  return equal;
}
