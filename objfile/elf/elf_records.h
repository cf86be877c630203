// ELF records: the internal (host-order, widened) forms of ELF headers,
// symbols, relocations and dynamic entries; the per-class record; the
// per-object, per-section and per-symbol records that ELF files carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_consts.h"
#include "objfile/kam.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

struct elf_backend_data;
struct elf_output_layout;     // file layout
struct elf_property_list;     // property notes
struct Elf_Internal_Verdef;   // version records
struct Elf_Internal_Verneed;  // version records

// ---------------------------------------------------------------------------
// Internal forms.

struct Elf_Internal_Ehdr {
  unsigned char e_ident[16];
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;      // after the extended-numbering escape
  uint32_t e_shentsize;
  uint32_t e_shnum;      // after the extended-numbering escape
  uint32_t e_shstrndx;   // after the extended-numbering escape
};

struct Elf_Internal_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  asection* kam_section;  // the library section made from this header
  kam_byte* contents;     // cached contents (string tables, copied headers)
};

struct Elf_Internal_Phdr {
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};

struct Elf_Internal_Sym {
  uint64_t st_value;
  uint64_t st_size;
  uint64_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t st_target_internal;
  uint32_t st_shndx;  // reserved range kept as 0xffffff00 + low byte
};

struct Elf_Internal_Rela {
  uint64_t r_offset;
  uint64_t r_info;
  int64_t r_addend;
};

struct Elf_Internal_Dyn {
  int64_t d_tag;
  uint64_t d_un;
};

// One word of a SHT_SYMTAB_SHNDX section, in the file's byte order.
struct Elf_External_Sym_Shndx {
  unsigned char est_shndx[4];
};

inline unsigned elf_st_bind(uint8_t info) { return info >> 4; }
inline unsigned elf_st_type(uint8_t info) { return info & 0xf; }
inline uint8_t elf_st_info(unsigned bind, unsigned type) {
  return static_cast<uint8_t>((bind << 4) + (type & 0xf));
}
inline unsigned elf_st_visibility(uint8_t other) { return other & 3; }

inline uint64_t elf64_r_sym(uint64_t info) { return info >> 32; }
inline uint32_t elf64_r_type(uint64_t info) { return static_cast<uint32_t>(info); }
inline uint64_t elf64_r_info(uint64_t sym, uint64_t type) { return (sym << 32) + (type & 0xffffffff); }
inline uint64_t elf32_r_sym(uint64_t info) { return info >> 8; }
inline uint32_t elf32_r_type(uint64_t info) { return static_cast<uint32_t>(info & 0xff); }
inline uint64_t elf32_r_info(uint64_t sym, uint64_t type) { return (sym << 8) + (type & 0xff); }

// File-index <-> internal-index conversion of the reserved range.
inline uint32_t elf_shndx_from_file(uint32_t v) {
  return v >= SHN_LORESERVE ? v + (SHN_LORESERVE_INT - SHN_LORESERVE) : v;
}
inline uint32_t elf_shndx_to_file(uint32_t v) {
  return v >= SHN_LORESERVE_INT ? v - (SHN_LORESERVE_INT - SHN_LORESERVE) : v;
}

// ---------------------------------------------------------------------------
// The class record: one per ELF class.

namespace elf_slot {
using put_program_headers = int (*)(kam* abfd, Elf_Internal_Phdr* phdrs, unsigned count);
using put_file_headers = bool (*)(kam* abfd);
using digest_callback = bool (*)(const void* buffer, size_t length, void* arg);
using digest_contents = bool (*)(kam* abfd, digest_callback fn, void* arg);
using put_relocs = void (*)(kam* abfd, asection* sec, void* failed);
using sym_in = bool (*)(kam* abfd, const void* ext, const void* ext_shndx, Elf_Internal_Sym* dst);
using sym_out = void (*)(kam* abfd, const Elf_Internal_Sym* src, void* ext, void* ext_shndx);
using load_relocs = bool (*)(kam* abfd, asection* sec, asymbol** symbols, bool dynamic);
using load_symbols = long (*)(kam* abfd, asymbol** symbols, bool dynamic);
using dyn_in = void (*)(kam* abfd, const void* ext, Elf_Internal_Dyn* dst);
using dyn_out = void (*)(kam* abfd, const Elf_Internal_Dyn* src, void* ext);
using rel_in = void (*)(kam* abfd, const void* ext, Elf_Internal_Rela* dst);
using rel_out = void (*)(kam* abfd, const Elf_Internal_Rela* src, void* ext);
}  // namespace elf_slot

struct elf_class_info {
  uint8_t ehdr_size;
  uint8_t phdr_size;
  uint8_t shdr_size;
  uint8_t rel_size;
  uint8_t rela_size;
  uint8_t sym_size;
  uint8_t dyn_size;
  uint8_t note_header_size;
  uint8_t hash_entry_size;
  uint8_t relocs_per_entry;
  uint8_t address_bits;
  uint8_t log2_file_align;
  uint8_t elf_class;
  uint8_t elf_version;

  elf_slot::put_program_headers put_program_headers;
  elf_slot::put_file_headers put_file_headers;
  elf_slot::digest_contents digest_contents;
  elf_slot::put_relocs put_relocs;
  elf_slot::sym_in sym_in;
  elf_slot::sym_out sym_out;
  elf_slot::load_relocs load_relocs;
  elf_slot::load_symbols load_symbols;
  elf_slot::dyn_in dyn_in;
  elf_slot::dyn_out dyn_out;
  elf_slot::rel_in rel_in;
  elf_slot::rel_out rel_out;
  elf_slot::rel_in rela_in;
  elf_slot::rel_out rela_out;
};

extern const elf_class_info elf64_class_info;
extern const elf_class_info elf32_class_info;

// ---------------------------------------------------------------------------
// Small records hung off the object record.

// A note as the note walker presents it to its readers.
struct elf_note_record {
  uint64_t name_size;  // NUL included
  uint64_t desc_size;
  uint64_t type;
  const char* name;
  const char* desc;
  file_ptr desc_pos;   // file position of the descriptor
};

// Core-file information.
struct elf_core_info {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;
  const char* program;
  const char* command;
};

// Object attributes.
struct elf_attr_value {
  uint32_t kind;  // 1 integer, 2 string, 4 written even when empty, 8 never written
  uint32_t int_value;
  const char* string;
};
struct elf_attr_list_node {
  elf_attr_list_node* next;
  uint32_t tag;
  elf_attr_value value;
};
constexpr unsigned ELF_KNOWN_ATTR_COUNT = 77;
constexpr unsigned ELF_ATTR_VENDOR_PROC = 0;
constexpr unsigned ELF_ATTR_VENDOR_GNU = 1;

// One SHT_SYMTAB_SHNDX section of the object; newest first.
struct elf_shndx_list {
  Elf_Internal_Shdr hdr;
  uint32_t ndx;
  elf_shndx_list* next;
};

// One SystemTap note of an object; newest first.
struct elf_stapsdt_note {
  elf_stapsdt_note* next;
  uint64_t size;
  kam_byte* data;
};

// The file's build-id as the note walker stores it (in `kam::build_id`).
struct kam_build_id {
  uint64_t size;
  kam_byte data[1];
};

// ---------------------------------------------------------------------------
// The per-object record.

// The dynamic symbol and version tables of a shared object, from their
// section headers or (without them) from its dynamic segment.
struct elf_dynamic_part {
  Elf_Internal_Shdr dynsymtab_hdr;                 // 7
  Elf_Internal_Shdr dynstrtab_hdr;                 // 8
  Elf_Internal_Shdr dynversym_hdr;                 // 9
  Elf_Internal_Shdr dynverref_hdr;                 // 10
  Elf_Internal_Shdr dynverdef_hdr;                 // 11
  Elf_Internal_Sym* dt_symtab;                     // 12
  kam_byte* dt_versym;                             // 13
  kam_byte* dt_verdef;                             // 14
  kam_byte* dt_verneed;                            // 15
  kam_size_type dt_symtab_count;                   // 16
  kam_size_type dt_verdef_count;                   // 17
  kam_size_type dt_verneed_count;                  // 18
  char* dt_strtab;                                 // 19
  kam_size_type dt_strsz;                          // 20
};
static_assert(std::is_trivially_destructible_v<elf_dynamic_part>);

struct elf_object_record {
  Elf_Internal_Ehdr ehdr;                          // 1
  Elf_Internal_Shdr** section_headers;             // 2: indexed by ELF section index
  Elf_Internal_Phdr* program_headers;              // 3
  Elf_Internal_Shdr symtab_hdr;                    // 4
  Elf_Internal_Shdr shstrtab_hdr;                  // 5
  Elf_Internal_Shdr strtab_hdr;                    // 6
  // What only a dynamic object has (made with its first table, NULL in a
  // relocatable object): go through elf_dynamic_of and elf_dynamic_for.
  elf_dynamic_part* dyn;                           // 7-20
  elf_shndx_list* symtab_shndx_list;               // 21
  uint64_t gp;                                     // 22
  uint32_t gp_size;
  uint32_t num_elf_sections;                       // 23
  unsigned char* being_made;                       // 24: one byte per ELF section, while read
  kam_link_hash_entry** sym_hashes;                // 25 (ELF linking)
  void* local_got;                                 // 26 (PowerPC backends)
  const char* dt_name;                             // 27 (ELF linking)
  const char* dt_audit;                            // 28 (ELF linking)
  void* line_info;                                 // 29: debug readers' state
  void* dwarf1_find_line_info;
  void* dwarf2_find_line_info;
  void* elf_find_function_cache;
  uint32_t cverdefs;                               // 30
  uint32_t cverrefs;
  Elf_Internal_Verdef* verdef;                     // 31
  Elf_Internal_Verneed* verref;
  asection* eh_frame_section;                      // 32 (ELF linking)
  // The sections made from the file's headers with SHF_MERGE set, in the
  // order made, and the count of every section made from a header (2^31
  // or more once the list could not grow).  While that count is the
  // file's section count, the list holds every mergeable section of the
  // file, in the order of its list of sections: the merging of mergeable
  // sections reads it rather than every section.  Beside it (in the same
  // block), for each, the bytes of a small one copied while the file's view
  // held them (NULL for none), which the merging reads after most views
  // were let go.
  asection** merge_sections;
  const kam_byte** merge_bytes;
  uint32_t merge_section_count;
  uint32_t sections_from_headers;
  void* symbuf;                                    // 33 (ELF linking)
  elf_property_list* properties;                   // 34
  // 35: made on the first store (most inputs have no attributes); NULL
  // reads as all zero.  Go through kam_elf_known_attrs and
  // kam_elf_known_attrs_for_update.
  elf_attr_value (*known_obj_attributes)[ELF_KNOWN_ATTR_COUNT];
  elf_attr_list_node* other_obj_attributes[2];
  elf_stapsdt_note* sdt_note_head;                 // 36
  uint32_t symtab_section;                         // 37
  uint32_t dynsymtab_section;
  uint32_t dynversym_section;
  uint32_t dynverdef_section;
  uint32_t dynverref_section;
  // 38: flag word.
  uint32_t object_id : 6;            // bits 0-5: elf_target_kind
  uint32_t dyn_lib_class : 4;        // bits 6-9 (ELF linking)
  uint32_t has_gnu_mbind : 1;        // bit 10
  uint32_t has_gnu_osabi_11 : 1;     // bit 11
  uint32_t has_gnu_osabi_12 : 1;     // bit 12
  uint32_t has_gnu_retain : 1;       // bit 13
  uint32_t no_copy_on_protected : 1;   // bit 14: property notes
  uint32_t indirect_extern_access : 1; // bit 15: property notes
  uint32_t bad_symtab : 1;           // bit 16
  uint32_t link_flags_high : 15;     // bits 17-31 (ELF linking)
  elf_core_info* core;                             // 39
  elf_output_layout* output;                       // 40

  // Private state of the section-header reader: nesting depth of the
  // section maker, and the headers that link to each index (built on first
  // use: linked_from[linked_from_start[i] .. linked_from_start[i + 1]) are
  // the indices whose sh_link is i, in ascending order).  While the headers
  // are read, `decoded` is the temporary array they were decoded into: a
  // section made from its entry there takes the table's slot for its own
  // copy at once.
  uint32_t section_build_depth;
  uint32_t* linked_from_start;
  uint32_t* linked_from;
  Elf_Internal_Shdr* decoded;
};
static_assert(std::is_trivially_destructible_v<elf_object_record>);

// ---------------------------------------------------------------------------
// The per-section record.

// What is read of an input's relocation section header once its file is
// recognized: where the entries are, their kind and size, and the name and
// flags that groups and relocatable links read (the other fields were
// checked while the file was recognized).  Flags keep their low word, which
// holds every flag defined.
struct elf_reloc_header {
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_name;
  uint32_t sh_type;                   // SHT_REL or SHT_RELA
  uint32_t sh_flags;
  uint32_t sh_entsize;
};

// A section's REL or RELA relocations.  An output section's slot (and an
// input's while its file is recognized) names the full header of its
// relocation section; an input's, once recognized, the compact record of
// it (`compact`).  Either is NULL when the section has none.  Read the
// header's fields through the elf_reloc_slot_* accessors.
struct kam_elf_section_reloc_data {
  union {
    Elf_Internal_Shdr* hdr;
    elf_reloc_header* in;
  };
  uint32_t count;
  uint32_t idx : 31;                  // ELF index of the relocation section
  uint32_t compact : 1;               // `in` names the header, not `hdr`
};

// A section's group: the group's name (its key) and ".group" section, and
// the next member (the group's first member, for a ".group" section), the
// members linked in a ring.
struct elf_section_group_link {
  const char* group_name;                          // 11
  asection* group_section;                         // 12
  asection* next_in_group;                         // 13
};
static_assert(std::is_trivially_destructible_v<elf_section_group_link>);

// What few sections carry: group membership, a linked-to section, a
// mapping of their contents, the home of an excluded merged copy, a
// dynamic symbol, the backend's own state, the symbols of an output
// section's relocations.  Made when first stored (`elf_section_extra_for`);
// read through `elf_section_extra_of`, which answers all zero for a section
// without one.  A section that has only its group (most sections of a C++
// object, and every ".group") has only the group's fields, at the start
// of where the record would be (`elf_section_group_for`); the record is
// made from them when another field is first stored.
struct elf_section_extra {
  elf_section_group_link group;                    // first (see above)
  // The section's REL relocations (its RELA ones are in the record
  // itself): few files, and no PowerPC ones, have such.
  kam_elf_section_reloc_data rel;                  // 3
  asection* linked_to;                             // 7
  void* eh_frame_entry;
  void* contents_addr;                             // 15: mapping of the contents
  size_t contents_size;
  // --- Edited sections ---
  // For an excluded merged section: the section that now holds its bytes.
  asection* kept_section;
  void* tdata;                                     // 10 (backend)
  // An output section's relocations, per slot (0 `rel`, 1 `rela`): the
  // symbol of each (malloc'd; ELF linking).
  kam_link_hash_entry** reloc_hashes[2];
  int32_t dynindx;                                 // 6
  // The record of an edited section (`section_state.info_kind`): its merge
  // record, parsed frame information, stabs or sframe state, the code
  // section of an .eh_frame_entry, the relocations of a secondary
  // relocation section.
  void* sec_info;                                  // 17
};
static_assert(std::is_trivially_destructible_v<elf_section_extra>);
// (The group's fields are read at the same place in both forms.)
static_assert(offsetof(elf_section_extra, group) == 0);

struct elf_section_record {
  // What the passes over every input section read (its relocations, how
  // they are held, and the extra record that holds REL ones) comes first,
  // the section's own header after it.
  // The rarely set fields (`elf_section_extra`), their group's alone (the
  // low bit set: both come from the file's memory, 8-byte aligned), or
  // NULL: read through the accessors below.
  uintptr_t rare_fields;
  kam_elf_section_reloc_data rela;                 // 4 (`rel` is in the extra record)
  Elf_Internal_Rela* relocs;                       // 8 (ELF linking)
  Elf_Internal_Shdr this_hdr;                      // 1
  uint32_t this_idx;                               // 5
  uint8_t has_secondary_relocs;                    // 16
  uint8_t use_rela;                                // the section's relocations are RELA
  uint8_t relocs_size_reported;                    // a table past the file was reported
  // Eight bits the backend names for itself (PowerPC64: its section kind
  // and marks, ppc64_object.h).
  uint8_t backend_bits;
  asection* sreloc;                                // 9 (ELF linking, PowerPC)
  struct eh_frame_record* fde_list;                // 14 (ELF linking): FDEs covering it
};
static_assert(std::is_trivially_destructible_v<elf_section_record>);

// ---------------------------------------------------------------------------
// The per-symbol record.

struct elf_symbol_record {
  asymbol symbol;
  Elf_Internal_Sym internal_elf_sym;
  uint16_t version;
};
static_assert(std::is_trivially_destructible_v<elf_symbol_record>);

// ---------------------------------------------------------------------------
// Accessors.

inline bool kam_is_elf(const kam* abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf;
}
// The object record of an ELF file (NULL before the record is made).
inline elf_object_record* elf_object_of(const kam* abfd) {
  return static_cast<elf_object_record*>(abfd->private_data);
}
// The dynamic tables of REC as stored so far (all zero when none were).
inline const elf_dynamic_part& elf_dynamic_of(const elf_object_record* rec) {
  static constexpr elf_dynamic_part none{};
  return rec->dyn != nullptr ? *rec->dyn : none;
}
// The dynamic tables of ABFD (which has its ELF record), made in its
// memory when missing; NULL (the error set) when out of memory.
elf_dynamic_part* elf_dynamic_for(kam* abfd);
inline const elf_backend_data* elf_backend_of(const kam* abfd) {
  return static_cast<const elf_backend_data*>(abfd->target->format_private_data);
}
inline const elf_backend_data* elf_backend_of_vector(const kam_format_vector* vec) {
  return static_cast<const elf_backend_data*>(vec->format_private_data);
}
// Set once any section was given a linked-to section (SHF_LINK_ORDER with
// a link): until then no section has one, and the walks that order or drop
// such sections need not look.  Never cleared.
extern bool elf_linked_sections_seen;
inline elf_section_record* elf_section_of(const asection* sec) {
  return static_cast<elf_section_record*>(sec->format_data);
}
// The rarely set fields of ES when their record was made, else NULL.
inline elf_section_extra* elf_section_extra_if_made(const elf_section_record* es) {
  return (es->rare_fields & 1) == 0 ? reinterpret_cast<elf_section_extra*>(es->rare_fields)
                                    : nullptr;
}
// The rarely set fields of ES as stored so far (all zero when none were;
// the group's fields are read through elf_section_group_of).
inline const elf_section_extra& elf_section_extra_of(const elf_section_record* es) {
  static constexpr elf_section_extra none{};
  const elf_section_extra* ex = elf_section_extra_if_made(es);
  return ex != nullptr ? *ex : none;
}
// The group's fields of ES as stored so far (all zero when none were).
inline const elf_section_group_link& elf_section_group_of(const elf_section_record* es) {
  static constexpr elf_section_group_link none{};
  const uintptr_t r = es->rare_fields & ~uintptr_t{1};
  return r != 0 ? *reinterpret_cast<const elf_section_group_link*>(r) : none;
}
// The group's fields of ES when they were made (alone or in the record),
// else NULL.
inline elf_section_group_link* elf_section_group_if_made(const elf_section_record* es) {
  return reinterpret_cast<elf_section_group_link*>(es->rare_fields & ~uintptr_t{1});
}
// The rarely set fields of SEC (which has its ELF record), made in its
// file's memory when missing (with the group's fields it had); NULL when
// out of memory.
elf_section_extra* elf_section_extra_for(asection* sec);
// The group's fields of SEC (which has its ELF record), made in its file's
// memory when missing; NULL when out of memory.
elf_section_group_link* elf_section_group_for(asection* sec);
// The REL relocation slot of ES as stored so far (all zero when none was).
inline const kam_elf_section_reloc_data& elf_rel_slot_of(const elf_section_record* es) {
  return elf_section_extra_of(es).rel;
}
// The REL relocation slot of ES when its extra record was made, else NULL.
inline kam_elf_section_reloc_data* elf_rel_slot_if_made(elf_section_record* es) {
  elf_section_extra* ex = elf_section_extra_if_made(es);
  return ex != nullptr ? &ex->rel : nullptr;
}
// The REL relocation slot of SEC, made when missing; NULL when out of
// memory.
inline kam_elf_section_reloc_data* elf_rel_slot_for(asection* sec) {
  elf_section_extra* ex = elf_section_extra_for(sec);
  return ex != nullptr ? &ex->rel : nullptr;
}
// The edited-section record of ES (`elf_section_extra::sec_info`), or NULL.
inline void* elf_section_info_of(const elf_section_record* es) {
  return elf_section_extra_of(es).sec_info;
}
// The slot of SEC's edited-section record, made when missing; NULL when out
// of memory.
inline void** elf_section_info_slot(asection* sec) {
  elf_section_extra* ex = elf_section_extra_for(sec);
  return ex != nullptr ? &ex->sec_info : nullptr;
}
// The header of relocation slot S: whether it has one, and its fields (0
// when it has none).
inline bool elf_reloc_slot_used(const kam_elf_section_reloc_data& s) { return s.hdr != nullptr; }
inline uint64_t elf_reloc_slot_offset(const kam_elf_section_reloc_data& s) {
  return s.hdr == nullptr ? 0 : s.compact ? s.in->sh_offset : s.hdr->sh_offset;
}
inline uint64_t elf_reloc_slot_size(const kam_elf_section_reloc_data& s) {
  return s.hdr == nullptr ? 0 : s.compact ? s.in->sh_size : s.hdr->sh_size;
}
inline uint64_t elf_reloc_slot_entsize(const kam_elf_section_reloc_data& s) {
  return s.hdr == nullptr ? 0 : s.compact ? s.in->sh_entsize : s.hdr->sh_entsize;
}
inline uint32_t elf_reloc_slot_type(const kam_elf_section_reloc_data& s) {
  return s.hdr == nullptr ? 0 : s.compact ? s.in->sh_type : s.hdr->sh_type;
}
inline uint64_t elf_reloc_slot_flags(const kam_elf_section_reloc_data& s) {
  return s.hdr == nullptr ? 0 : s.compact ? s.in->sh_flags : s.hdr->sh_flags;
}
// The number of whole entries in S's table.
inline uint64_t elf_reloc_slot_entries(const kam_elf_section_reloc_data& s) {
  uint64_t e = elf_reloc_slot_entsize(s);
  return e != 0 ? elf_reloc_slot_size(s) / e : 0;
}
// Sets the size of S's table (which S has).
inline void elf_reloc_slot_set_size(kam_elf_section_reloc_data& s, uint64_t size) {
  if (s.compact)
    s.in->sh_size = size;
  else
    s.hdr->sh_size = size;
}
// The header of S as a full one: S's own, or for a compact record SCRATCH
// filled with its fields (the rest zero); NULL when S has none.  What is
// changed in SCRATCH is not kept.
inline const Elf_Internal_Shdr* elf_reloc_slot_header(const kam_elf_section_reloc_data& s,
                                                      Elf_Internal_Shdr* scratch) {
  if (!s.compact) return s.hdr;
  *scratch = Elf_Internal_Shdr{};
  scratch->sh_name = s.in->sh_name;
  scratch->sh_type = s.in->sh_type;
  scratch->sh_flags = s.in->sh_flags;
  scratch->sh_offset = s.in->sh_offset;
  scratch->sh_size = s.in->sh_size;
  scratch->sh_entsize = s.in->sh_entsize;
  return scratch;
}
// Which of ES's two relocation slots R is: 0 for `rel`, 1 for `rela`.
inline unsigned elf_reloc_slot_number(const elf_section_record* es,
                                      const kam_elf_section_reloc_data* r) {
  return r == &es->rela ? 1 : 0;
}
// The symbols of the output relocations of ES's slot R, or NULL.
inline kam_link_hash_entry** elf_reloc_hashes_of(const elf_section_record* es,
                                                 const kam_elf_section_reloc_data* r) {
  return elf_section_extra_of(es).reloc_hashes[elf_reloc_slot_number(es, r)];
}
// Passes over an input's sections with relocations wait mostly for each
// section's record (its cached relocations, their count): one section ahead
// it is asked for.  (Always inlined: a call of a helper made of prefetches
// alone, not inlined early, is taken away as one without effect.)
[[gnu::always_inline]] inline void elf_prefetch_section_record(const asection* sec) {
  if (sec != nullptr && sec->format_data != nullptr) {
    const char* r = static_cast<const char*>(sec->format_data);
    __builtin_prefetch(r + offsetof(elf_section_record, rela));
    __builtin_prefetch(r + offsetof(elf_section_record, relocs));
  }
}
// The same for the section after SEC, and the first relocations of SEC
// (whose record was asked for one section earlier).
[[gnu::always_inline]] inline void elf_prefetch_next_sections(const asection* sec) {
  if (sec == nullptr) return;
  elf_prefetch_section_record(sec->next);
  const elf_section_record* r = static_cast<const elf_section_record*>(sec->format_data);
  if (r != nullptr && r->relocs != nullptr) {
    __builtin_prefetch(r->relocs);
    __builtin_prefetch(reinterpret_cast<const char*>(r->relocs) + 64);
  }
}
inline elf_symbol_record* elf_symbol_of(asymbol* sym) {
  return reinterpret_cast<elf_symbol_record*>(sym);
}
inline Elf_Internal_Ehdr* elf_header_of(const kam* abfd) { return &elf_object_of(abfd)->ehdr; }
inline Elf_Internal_Shdr** elf_section_headers_of(const kam* abfd) {
  return elf_object_of(abfd)->section_headers;
}
inline uint32_t elf_section_count_of(const kam* abfd) {
  return elf_object_of(abfd)->num_elf_sections;
}
inline uint32_t elf_section_index_of(const asection* sec) { return elf_section_of(sec)->this_idx; }
inline const Elf_Internal_Shdr& elf_section_header_of(const asection* sec) {
  return elf_section_of(sec)->this_hdr;
}
inline uint64_t elf_section_type_of(const asection* sec) { return elf_section_of(sec)->this_hdr.sh_type; }
inline uint64_t elf_section_flags_of(const asection* sec) { return elf_section_of(sec)->this_hdr.sh_flags; }

// ---------------------------------------------------------------------------
// Record allocation (objfile/elf/elf_object.cpp).

// Allocates the zero-filled object record of SIZE bytes (at least the base
// record's), stores the target kind and, for files open for writing, the
// output layout.  False when memory runs out.
bool kam_elf_alloc_object_record(kam* abfd, size_t size);
bool _kam_elf_make_object(kam* abfd);
bool _kam_elf_make_core(kam* abfd);
bool _kam_elf_init_section_record(kam* abfd, asection* sec);
// Set while a section is made from a header read from the file (which then
// replaces the type and flags the special-section table would give).
extern constinit thread_local bool _kam_elf_header_follows;
