// Temporary stand-ins for operations of areas not merged into this branch
// yet: the error state, assertion and abort reporting, file writes and the
// wildcard matcher.  Dropped when those areas are merged.

#include <unistd.h>

#include <cstdio>


// (The error state and file writes come from the merged error and I/O
// areas on this branch.)

// Shell wildcards without flags: "*", "?", "[...]" with ranges and "!"/"^",
// backslash escapes.
int _obj5_tmp_fnmatch(const char* pattern, const char* string, int flags) {
  (void)flags;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(string);
  const unsigned char* star_p = nullptr;
  const unsigned char* star_s = nullptr;
  while (true) {
    if (*p == '*') {
      while (*p == '*') p++;
      star_p = p;
      star_s = s;
      continue;
    }
    bool ok = false;
    const unsigned char* after = p;
    if (*s != 0 && *p != 0) {
      if (*p == '?') {
        ok = true;
        after = p + 1;
      } else if (*p == '[') {
        const unsigned char* q = p + 1;
        bool negate = *q == '!' || *q == '^';
        if (negate) q++;
        bool hit = false;
        bool first = true;
        while (*q != 0 && (first || *q != ']')) {
          unsigned char lo = *q == '\\' && q[1] != 0 ? *++q : *q;
          unsigned char hi = lo;
          q++;
          if (*q == '-' && q[1] != ']' && q[1] != 0) {
            q++;
            hi = *q == '\\' && q[1] != 0 ? *++q : *q;
            q++;
          }
          if (lo <= *s && *s <= hi) hit = true;
          first = false;
        }
        if (*q == ']') {
          ok = hit != negate;
          after = q + 1;
        }
      } else {
        unsigned char c = *p;
        after = p + 1;
        if (c == '\\' && p[1] != 0) {
          c = p[1];
          after = p + 2;
        }
        ok = c == *s;
      }
    } else if (*s == 0 && *p == 0) {
      return 0;
    }
    if (ok) {
      p = after;
      s++;
      continue;
    }
    if (star_p == nullptr || *star_s == 0) return 1;
    p = star_p;
    s = ++star_s;
  }
}
