// Demangling of symbol names as files carry them: a format's symbol prefix,
// leading "." and "$" characters and a version suffix around the mangled part.

#include <cstdlib>
#include <cstring>

#include "objfile/services.h"
#include "support/demangle.h"

static char* heap_copy(const char* s, size_t n) {
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, s, n);
  out[n] = 0;
  return out;
}

// Cuts the name into prefix character, leading punctuation, mangled body and version, and
// demangles the body alone. "._Z3foov@V1" has the body "_Z3foov", and its demangled form goes back
// between "." and "@V1". The prefix character is not restored. The result is a heap string for the
// caller to free, or null.
char* kam_demangle_symbol_name(kam* abfd, const char* name, uint32_t options) {
  bool skipped_prefix = false;
  if (abfd != nullptr && abfd->target != nullptr && abfd->target->symbol_prefix_char != 0 &&
      static_cast<unsigned char>(name[0]) == abfd->target->symbol_prefix_char) {
    name++;
    skipped_prefix = true;
  }
  const size_t lead = strspn(name, ".$");
  const char* body = name + lead;
  const char* version = strchr(body, '@');
  const size_t body_length = version != nullptr ? static_cast<size_t>(version - body) : strlen(body);

  char* demangled;
  if (version != nullptr) {
    // The demangler reads up to a NUL, so the body must be copied to cut off the version.
    char* part = heap_copy(body, body_length);
    if (part == nullptr) return nullptr;
    demangled = demangle_symbol(part, options);
    free(part);
  } else {
    demangled = demangle_symbol(body, options);
  }

  // Even without demangling, dropping the prefix changed the name, so that shorter name is
  // returned.
  if (demangled == nullptr)
    return skipped_prefix ? heap_copy(name, strlen(name)) : nullptr;
  if (lead == 0 && version == nullptr) return demangled;

  const size_t dem_length = strlen(demangled);
  const size_t version_length = version != nullptr ? strlen(version) : 0;
  char* joined = static_cast<char*>(malloc(lead + dem_length + version_length + 1));
  if (joined != nullptr) {
    memcpy(joined, name, lead);
    memcpy(joined + lead, demangled, dem_length);
    if (version_length != 0) memcpy(joined + lead + dem_length, version, version_length);
    joined[lead + dem_length + version_length] = 0;
  }
  free(demangled);
  return joined;
}
