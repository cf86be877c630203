// The PowerPC64 records hung off every PowerPC64 ELF file and section, the
// section bits the port keeps in the shared section record, and the file
// hooks: record constructors, cached-data release, ELF header flag merging
// and printing, the object check, archive-map lookup, small-data flags,
// symbols-only inputs and the garbage-collection wrapper.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// One GOT entry of a symbol (or of a local symbol, or the object's
// local-dynamic TLS pair).
struct ppc64_got_entry {
  ppc64_got_entry* next;
  int64_t addend;
  kam* owner;             // the object whose .got holds the entry
  uint8_t tls_kind;       // one TLS kind, or 0
  uint8_t is_indirect;    // merged into the entry `slot.ent`
  union {
    int64_t refcount;     // while scanning
    uint64_t offset;      // after sizing; all ones for none
    ppc64_got_entry* ent; // when is_indirect
  } slot;
};

// One PLT entry of a symbol.
struct ppc64_plt_entry {
  ppc64_plt_entry* next;
  int64_t addend;
  union {
    int64_t refcount;
    uint64_t offset;      // all ones for none
  } slot;
};

static_assert(std::is_trivially_destructible_v<ppc64_got_entry>);
static_assert(std::is_trivially_destructible_v<ppc64_plt_entry>);

// A TOC16_LO_DS relocation on a .toc word whose instruction is not a
// 64-bit load (the .toc edit must keep that word).
struct ppc64_toc_load_site {
  ppc64_toc_load_site* next;
  asection* section;
  uint64_t offset;
};

struct ppc64_relocation_run;

struct ppc64_object_data {
  elf_object_record elf;
  asection* got;                 // this input's own .got
  asection* relgot;              // and its .rela.got
  asection* deleted_section;     // home of symbols whose .opd entries went away
  ppc64_got_entry tlsld_got;     // the local-dynamic TLS GOT pair
  // What the .toc edit needs of the file, taken by the relocation scan
  // while the file's bytes were at hand: the local symbols, the .toc's
  // bytes (and which section that is) and the loads on .toc words that
  // are not `ld`.
  Elf_Internal_Sym* toc_edit_locals;
  kam_byte* toc_edit_contents;
  asection* toc_edit_section;    // the file's .toc (as looked up by name)
  ppc64_toc_load_site* odd_toc_loads;
  uint32_t odd_toc_load_count;
  uint32_t has_small_toc_reloc : 1;
  uint32_t unexpected_toc_insn : 1;
  uint32_t has_optrel : 1;
  uint32_t tls_reloc_sections : 1;  // some section has the has_tls_reloc bit
  uint32_t pltcall_sections : 1;    // some section has the has_pltcall mark
  uint32_t toc_edit_ready : 1;    // the toc_edit_* fields and odd_toc_loads are complete
  // With toc_edit_ready: ppc64_locals_in_toc's answer for toc_edit_locals.
  uint32_t toc_edit_locals_in_toc : 1;
  // With toc_edit_ready: no global symbol of its symbol table is defined
  // in the .toc (by the table's section indexes).
  uint32_t toc_edit_no_toc_globals : 1;
  // Some section of it may need the .toc edit's check of its TOC and GOT
  // instructions or give up GOT loads (the scan's notes of its sections).
  uint32_t got_edit_wanted : 1;
  // The octets per byte of its machine, asked once by relocation (0: not yet).
  uint32_t octets_per_byte : 8;
  // The byte order of its instruction words as the relocation scan reads
  // them (kam_plain_data32_order + 1), taken with scan_symbol_count when
  // the scan comes to the file's first section.
  uint32_t scan_word_order : 2;
  uint64_t scan_symbol_count;     // all of its symbols, local and global
  // Its sections that have `local_dyn_relocs`, in the file's section order,
  // chained through their states' `next_local_dyn_section`.
  asection* local_dyn_sections;
  // In an output's record: what relocating the sections of an input keeps
  // from one of them to the next (ppc64_relocate.cpp), made in its memory
  // when the link's first is relocated; NULL until then.
  ppc64_relocation_run* relocation_run;
};
static_assert(std::is_trivially_destructible_v<ppc64_object_data>);
static_assert(offsetof(ppc64_object_data, elf) == 0);

// Section kinds (`ppc64_sec_kind_of`).
enum : uint32_t {
  PPC64_SEC_NORMAL = 0,
  PPC64_SEC_OPD = 1,
  PPC64_SEC_TOC = 2,
  PPC64_SEC_STUBS = 3,
};

struct ppc_stub_hash_entry;

// The state of a section that only .opd, .toc and stub sections and the
// sections with dynamic relocations against their local symbols carry:
// made when first stored (`ppc64_section_state_for`), and hung off the
// ELF record's backend pointer.
struct ppc64_section_state {
  union {
    struct {
      asection** func_sections;  // per descriptor: the code section of a local function
      int64_t* opd_adjust;       // per 16 bytes: how far the descriptor moved, -1 removed
      void* opd_contents;        // cached contents, or the relocations kept for output
    } opd;
    struct {
      uint32_t* toc_symndx;      // per 8 bytes (+1): the relocation's symbol index
      uint64_t* toc_addend;      // per 8 bytes: the relocation's addend
      // After the .toc edit, per 8 bytes (+1): the bytes removed before the
      // word, bit 0 set when the word itself was removed; else NULL.
      uint64_t* toc_shift;
    } toc;
    ppc_stub_hash_entry* last_stub;  // a stub section: the stub built last
  } u;
  // Dynamic relocations against local symbols defined in this section
  // (`struct ppc64_local_dyn_reloc_count`), newest first.
  void* local_dyn_relocs;
  // The file's next section with such relocations (`local_dyn_sections`).
  asection* next_local_dyn_section;
};
static_assert(std::is_trivially_destructible_v<ppc64_section_state>);

struct ppc64_section_data {
  // Its extra record's tdata: the `ppc64_section_state`, or NULL.  Its
  // backend bits: the section kind (bits 0-1) and the marks of
  // `ppc64_section_mark`.
  elf_section_record elf;

  // The section kind (PPC64_SEC_*): the backend byte's low two bits.
  uint32_t sec_kind() const { return elf.backend_bits & 3; }
};
static_assert(std::is_trivially_destructible_v<ppc64_section_data>);
// Its bits ride in the ELF record's padding.
static_assert(sizeof(ppc64_section_data) == sizeof(elf_section_record));
static_assert(offsetof(ppc64_section_data, elf) == 0);

// The section marks kept in the backend bits above the section kind.
enum class ppc64_section_mark : uint8_t {
  has_14bit_branch = 2,
  has_pltcall = 3,
  has_optrel = 4,
  toc_loads_checked = 5,  // the scan noted its odd .toc loads
  optrel_insns_fine = 6,  // the scan found its TOC/GOT instructions of known forms
  has_got_load = 7,       // GOT16_HA, GOT16_LO_DS or GOT_PCREL34 relocations
};
inline uint32_t ppc64_sec_kind_of(const ppc64_section_data* sd) { return sd->sec_kind(); }
inline void ppc64_set_sec_kind(ppc64_section_data* sd, uint32_t kind) {
  sd->elf.backend_bits = static_cast<uint8_t>((sd->elf.backend_bits & ~3u) | (kind & 3));
}
inline bool ppc64_section_mark_of(const ppc64_section_data* sd, ppc64_section_mark mark) {
  return (sd->elf.backend_bits >> static_cast<uint32_t>(mark)) & 1;
}
inline void ppc64_set_section_mark(ppc64_section_data* sd, ppc64_section_mark mark, bool on) {
  const uint32_t bit = 1u << static_cast<uint32_t>(mark);
  const uint32_t bits = sd->elf.backend_bits;
  sd->elf.backend_bits = static_cast<uint8_t>(on ? bits | bit : bits & ~bit);
}

// Set once any section was taken for an .opd (`PPC64_SEC_OPD`): until
// then no section is one, and walks need not look.  Never cleared.
extern bool ppc64_opd_kind_seen;
// Likewise set once a section was found to hold 14-bit branches out of
// it (`has_14bit_branch`).
extern bool ppc64_branch14_seen;
inline void ppc64_mark_opd_kind(ppc64_section_data* sd) {
  if (ppc64_sec_kind_of(sd) == PPC64_SEC_NORMAL) {
    ppc64_set_sec_kind(sd, PPC64_SEC_OPD);
    ppc64_opd_kind_seen = true;
  }
}

// Is ABFD a PowerPC64 ELF file (whose records are the ones above)?
inline bool ppc64_is_elf_file(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC64 && abfd->private_data != nullptr &&
         elf_object_of(abfd)->object_id == ELF_TARGET_PPC64;
}

// The PowerPC64 record of a file: NULL (after an assertion warning) for a
// file that is not PowerPC64 ELF.
ppc64_object_data* ppc64_object_of(kam* abfd);
// The PowerPC64 record of a section of a PowerPC64 ELF file.
inline ppc64_section_data* ppc64_section_of(asection* sec) {
  return static_cast<ppc64_section_data*>(sec->format_data);
}
// The state of SD's section as stored so far: all zero when none was.
inline const ppc64_section_state& ppc64_section_state_of(const ppc64_section_data* sd) {
  static constexpr ppc64_section_state none{};
  const auto* st = static_cast<const ppc64_section_state*>(elf_section_extra_of(&sd->elf).tdata);
  return st != nullptr ? *st : none;
}
// The state of SEC (a section of a PowerPC64 ELF file, with its record),
// made in its file's memory when missing; NULL when out of memory.
ppc64_section_state* ppc64_section_state_for(asection* sec);

// The six section bits the shared section record leaves to backends: the
// top six bits of its state word.
enum class ppc64_section_bit : uint32_t {
  has_tls_reloc = 0,        // TLS relocations, or calls to __tls_get_addr
  nomark_tls_get_addr = 1,  // a __tls_get_addr call without its marker relocation
  has_toc_reloc = 2,        // refers to the TOC
  calls_toc_adjusting = 3,  // calls out of it need a TOC-adjusting stub
  toc_call_check_busy = 4,  // the TOC-call walk is inside this section
  toc_call_check_done = 5,  // the TOC-call walk has answered for it
};
// The backend bits sit at the top of the state word's high marks.
constexpr uint32_t ppc64_section_bit_base = 14;
inline bool ppc64_section_bit_of(const asection* sec, ppc64_section_bit bit) {
  return (sec->section_state.marks_high >> (ppc64_section_bit_base + static_cast<uint32_t>(bit))) &
         1;
}
inline void ppc64_set_section_bit(asection* sec, ppc64_section_bit bit, bool on) {
  const uint32_t mask = uint32_t{1} << (ppc64_section_bit_base + static_cast<uint32_t>(bit));
  const uint32_t marks = sec->section_state.marks_high;
  sec->section_state.marks_high = on ? marks | mask : marks & ~mask;
}

// Vector slots.
bool ppc64_elf_new_object_data(kam* abfd);
bool ppc64_elf_release_cached_data(kam* abfd);
bool ppc64_elf_section_data_init(kam* abfd, asection* sec);
bool ppc64_elf_merge_object_flags(kam* ibfd, kam_link_info* info);
bool ppc64_elf_print_object_flags(kam* abfd, void* stream);
void ppc64_elf_symbols_only_input(asection* sec, kam_link_info* info);

// Backend hooks.
bool ppc64_elf_object_check(kam* abfd);
kam_link_hash_entry* ppc64_elf_find_archive_symbol(kam* abfd, kam_link_info* info,
                                                   const char* name, const kam_hashed_name* known);
bool ppc64_elf_small_data_flags(const Elf_Internal_Shdr* hdr);

// What the archive lookup returns when it runs out of memory.
inline kam_link_hash_entry* const ppc64_archive_lookup_failed =
    reinterpret_cast<kam_link_hash_entry*>(~uintptr_t{0});

// Before an input's relocations are scanned (after its symbols are added):
// settles the ABI version of the input (function descriptors mean version
// 1) and of the output (the first stated version).
bool ppc64_elf_pre_scan_object(kam* ibfd, kam_link_info* info);
