// The output side of an ELF file: the segment map, the layout record, the
// layout pass, file positions and program headers, writing, and the
// copying of ELF-only data from one ELF file to another.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/kam.h"

// ---------------------------------------------------------------------------
// The segment map: one entry per program header to be.

struct elf_segment_entry {
  elf_segment_entry* next;
  uint64_t p_type;
  uint64_t p_flags;       // with flags_given
  uint64_t p_paddr;       // octets, with paddr_given
  uint64_t vaddr_offset;  // added to the first section's address
  uint64_t p_align;       // with align_given
  uint64_t mem_size;      // with size_given
  uint32_t flags_given : 1;
  uint32_t paddr_given : 1;
  uint32_t align_given : 1;
  uint32_t size_given : 1;
  uint32_t holds_file_header : 1;
  uint32_t holds_program_headers : 1;
  uint32_t keep_order : 1;
  uint32_t header_index;
  uint32_t section_count;
  asection* sections[];   // section_count entries
};
static_assert(std::is_trivially_destructible_v<elf_segment_entry>);

// Bytes of an entry with room for COUNT sections.
constexpr uint64_t elf_segment_entry_bytes(uint64_t count) {
  return sizeof(elf_segment_entry) + count * sizeof(asection*);
}

// ---------------------------------------------------------------------------
// The layout record of an output.

using elf_output_note_writer = bool (*)(kam* abfd);

struct elf_output_layout {
  elf_segment_entry* segment_map;
  elf_string_pool* section_names;
  asymbol** section_symbols;
  elf_output_note_writer build_id_writer;
  const char* build_id_style;
  asection* build_id_section;
  elf_output_note_writer package_note_writer;
  const char* package_note_text;
  asection* package_note_section;
  uint64_t program_header_bytes;  // all ones until counted
  int64_t next_file_offset;
  kam_link_info* link;
  uint32_t section_symbol_count;
  uint32_t section_names_index;
  uint32_t symbol_names_index;
  uint32_t stack_flags;
  asection* sframe_section;
  uint8_t flags_set;
};
static_assert(std::is_trivially_destructible_v<elf_output_layout>);

// The layout record of ABFD, made (zero-filled, program-header bytes unset)
// when the object record has none yet; NULL when memory runs out or ABFD
// has no ELF record.
elf_output_layout* elf_output_layout_of(kam* abfd);

// Frees what the layout record holds outside object memory (the
// section-name pool); for the vector's release operation.
void _kam_elf_release_output(kam* abfd);

// The section name stored in an `sh_name` field that is added later.
constexpr uint32_t ELF_NAME_DEFERRED = 0xffffffffu;
// An `sh_offset` of all ones: placed when the file is written.
constexpr uint64_t ELF_OFFSET_DEFERRED = ~uint64_t{0};

// Markers of copied symbols whose section is one of the input's tables.
enum : uint32_t {
  ELF_SHN_COPY_SYMTAB = 0xffffff40,
  ELF_SHN_COPY_DYNSYM = 0xffffff41,
  ELF_SHN_COPY_STRTAB = 0xffffff42,
  ELF_SHN_COPY_SHSTRTAB = 0xffffff43,
  ELF_SHN_COPY_SHNDX = 0xffffff44,
};

// ---------------------------------------------------------------------------
// Segment map (elf_segments.cpp).

bool _kam_elf_build_segment_map(kam* abfd, kam_link_info* info, bool* need_layout);
uint64_t get_program_header_size(kam* abfd, kam_link_info* info);
int _kam_elf_segment_order_compare(const void* a, const void* b);
// Sorts the COUNT sections at SECS as _kam_elf_segment_order_compare
// orders them; each one's target index is its place in the list.
void _kam_elf_sort_by_segment_order(asection** secs, uint64_t count);
elf_segment_entry* _kam_elf_make_dynamic_segment_entry(kam* abfd, asection* dynsec);
Elf_Internal_Phdr* _kam_elf_segment_of_section(kam* abfd, asection* sec);
bool _kam_elf_is_debug_only_file(kam* abfd);
// The printed name of a segment type ("LOAD", "LOOS+474e550", ...) into BUF.
const char* _kam_elf_segment_type_name(uint64_t p_type, char buf[24]);

// ---------------------------------------------------------------------------
// File layout (elf_layout.cpp).

struct elf_header_pass_arg {
  kam_link_info* link;
  bool failed;
};

bool _kam_elf_lay_out_file(kam* abfd, kam_link_info* info);
void _kam_elf_header_for_section(kam* abfd, asection* sec, void* arg);
bool _kam_elf_make_reloc_header(kam* abfd, Elf_Internal_Shdr** slot, const char* name,
                                bool use_rela, bool deferred);
bool _kam_elf_settle_file_type(kam* abfd, kam_link_info* info);

// ---------------------------------------------------------------------------
// File positions and program headers (elf_phdrs.cpp).

int _kam_elf_segment_layout_compare(const void* a, const void* b);
bool _kam_elf_assign_load_positions(kam* abfd, kam_link_info* info);
bool assign_file_positions_for_non_load_sections(kam* abfd, kam_link_info* info);
bool _kam_elf_assign_relocatable_positions(kam* abfd, kam_link_info* info);

// ---------------------------------------------------------------------------
// Writing (elf_write.cpp).

bool _kam_elf_fill_file_header(kam* abfd, kam_link_info* info);
bool _kam_elf_write_object(kam* abfd);
bool _kam_elf_write_core(kam* abfd);
bool _kam_elf_emit_symbol_table(kam* abfd, elf_string_pool** pool_out, bool relocatable,
                                kam_link_info* info);
int64_t _kam_elf_symbol_index_for_reloc(kam* abfd, asymbol** slot);
char* _kam_elf_zdebug_name(kam* abfd, const char* name);

// ---------------------------------------------------------------------------
// Copying (elf_copy.cpp).

bool _kam_elf_copy_object_private(kam* ibfd, kam* obfd);
bool _kam_elf_copy_special_section_links(kam* ibfd, kam* obfd, const Elf_Internal_Shdr* ihdr,
                                         Elf_Internal_Shdr* ohdr, unsigned index);
bool _kam_elf_init_private_section(kam* ibfd, asection* isec, kam* obfd, asection* osec,
                                   kam_link_info* info);
bool _kam_elf_copy_private_section(kam* ibfd, asection* isec, kam* obfd, asection* osec);
bool _kam_elf_copy_private_symbol(kam* ibfd, asymbol* isym, kam* obfd, asymbol* osym);
bool _kam_elf_copy_private_headers(kam* ibfd, kam* obfd);
bool _kam_elf_recount_group_members(kam* abfd, asection* discarded);
// The output index matching input header IHDR (HINT first), or 0.
unsigned _kam_elf_output_index_of_header(kam* obfd, const Elf_Internal_Shdr* ihdr,
                                         unsigned hint);
// Whether section header SHDR lies in program header PHDR.
bool _kam_elf_section_in_segment(const Elf_Internal_Shdr* shdr, const Elf_Internal_Phdr* phdr);
