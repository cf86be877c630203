// The library-wide relocation codes and their names, both made from the
// one list in reloc_codes.def.
#pragma once

#include "objfile/kam.h"

enum : kam_reloc_code {
#define KAM_RELOC_EDGE(id, text) id,
#define KAM_RELOC_ROW(id) id,
#include "objfile/reloc_codes.def"
#undef KAM_RELOC_EDGE
#undef KAM_RELOC_ROW
  KAM_RELOC_CODE_COUNT
};

static_assert(KAM_RELOC_CODE_COUNT == 2533);
static_assert(KAM_RELOC_64 == 1 && KAM_RELOC_SIZE64 == 38);
static_assert(KAM_RELOC_32_BASEREL == 57 && KAM_RELOC_NONE == 72);
static_assert(KAM_RELOC_HI16 == 197 && KAM_RELOC_LO16_PCREL == 202);
static_assert(KAM_RELOC_PPC_B26 == 442 && KAM_RELOC_PPC64_TLS_PCREL == 608);
static_assert(KAM_RELOC_CTOR == 610);
static_assert(KAM_ARELOC_BFIN_1 == 926 && KAM_ARELOC_BFIN_20 == 945);
static_assert(KAM_RELOC_VTABLE_INHERIT == 1522 && KAM_RELOC_VTABLE_ENTRY == 1523);
static_assert(KAM_RELOC_RELC == 1767);
static_assert(KAM_RELOC_UNUSED == 2532);

// One text per code, indexed by the code.
extern const char* const kam_reloc_code_names[KAM_RELOC_CODE_COUNT];

// The name of CODE, or NULL for a number past the last code.
const char* kam_reloc_code_text(kam_reloc_code code);
