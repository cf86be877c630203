// The table of relocation-code names, made from reloc_codes.def.
#include "objfile/reloc_names.h"

// Expands the same list as the enum, in the same order, so each code indexes its own text.
const char* const kam_reloc_code_names[KAM_RELOC_CODE_COUNT] = {
#define KAM_RELOC_EDGE(id, text) text,
#define KAM_RELOC_ROW(id) #id,
#include "objfile/reloc_codes.def"
#undef KAM_RELOC_EDGE
#undef KAM_RELOC_ROW
};

const char* kam_reloc_code_text(kam_reloc_code code) {
  // Code 2532 is the last to pass; 2533, the count itself, gives null.
  if (code >= KAM_RELOC_CODE_COUNT) return nullptr;
  return kam_reloc_code_names[code];
}
