// Symbol-version records (SHT_GNU_verdef, SHT_GNU_verneed, SHT_GNU_versym):
// their internal forms, the converters, the reading of an object's version
// tables into its per-object record, and the two symbol-name hashes of the
// ".hash" and ".gnu.hash" sections.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/kam.h"

// External sizes.
constexpr unsigned ELF_VERDEF_SIZE = 20;
constexpr unsigned ELF_VERDAUX_SIZE = 8;
constexpr unsigned ELF_VERNEED_SIZE = 16;
constexpr unsigned ELF_VERNAUX_SIZE = 16;
constexpr unsigned ELF_VERSYM_SIZE = 2;

constexpr uint16_t VER_FLG_BASE = 1;
constexpr uint16_t VERSYM_HIDDEN = 0x8000;
constexpr uint16_t VERSYM_VERSION = 0x7fff;

struct Elf_Internal_Verdaux {
  uint64_t vda_name;
  uint64_t vda_next;
  const char* vda_nodename;
  Elf_Internal_Verdaux* vda_nextptr;
};

struct Elf_Internal_Verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint64_t vd_hash;
  uint64_t vd_aux;
  uint64_t vd_next;
  kam* vd_owner;
  const char* vd_nodename;
  Elf_Internal_Verdef* vd_nextdef;
  Elf_Internal_Verdaux* vd_auxptr;
  uint32_t vd_exp_refno;  // ELF linking
};

struct Elf_Internal_Vernaux {
  uint64_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint64_t vna_name;
  uint64_t vna_next;
  const char* vna_nodename;
  Elf_Internal_Vernaux* vna_nextptr;
};

struct Elf_Internal_Verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint64_t vn_file;
  uint64_t vn_aux;
  uint64_t vn_next;
  kam* vn_owner;
  const char* vn_filename;
  Elf_Internal_Vernaux* vn_auxptr;
  Elf_Internal_Verneed* vn_nextref;
};

struct Elf_Internal_Versym {
  uint16_t vs_vers;
};

static_assert(std::is_trivially_destructible_v<Elf_Internal_Verdef>);
static_assert(std::is_trivially_destructible_v<Elf_Internal_Verneed>);

// Converters; the writers store only the numeric fields.
void kam_elf_verdef_from_file(kam* abfd, const void* src, Elf_Internal_Verdef* dst);
void kam_elf_verdef_to_file(kam* abfd, const Elf_Internal_Verdef* src, void* dst);
void kam_elf_verdaux_from_file(kam* abfd, const void* src, Elf_Internal_Verdaux* dst);
void kam_elf_verdaux_to_file(kam* abfd, const Elf_Internal_Verdaux* src, void* dst);
void kam_elf_verneed_from_file(kam* abfd, const void* src, Elf_Internal_Verneed* dst);
void kam_elf_verneed_to_file(kam* abfd, const Elf_Internal_Verneed* src, void* dst);
void kam_elf_vernaux_from_file(kam* abfd, const void* src, Elf_Internal_Vernaux* dst);
void kam_elf_vernaux_to_file(kam* abfd, const Elf_Internal_Vernaux* src, void* dst);
void kam_elf_versym_from_file(kam* abfd, const void* src, Elf_Internal_Versym* dst);
void kam_elf_versym_to_file(kam* abfd, const Elf_Internal_Versym* src, void* dst);

// Reads the object's version needs and definitions into its record.  With
// MAKE_DEFAULT_VERSION, the last definition slot becomes the object's own
// default version named after its DT_SONAME.
bool _kam_elf_load_version_records(kam* abfd, bool make_default_version);

// The SHT_HASH and DT_GNU_HASH name hashes.
uint32_t kam_elf_sysv_hash_value(const char* name);
uint32_t kam_elf_gnu_hash_value(const char* name);
