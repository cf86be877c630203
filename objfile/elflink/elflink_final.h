// The ELF final link: relocating and writing every input, the output
// symbol table, output relocations and the relocation-section sorts.
#pragma once

#include <cstdint>
#include <vector>

#include "objfile/elf/elf_records.h"
#include "objfile/hash.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/linkorder.h"

struct elf_string_pool;
struct elf_link_hash_entry;
struct elf_link_table;

// One buffered output symbol, at its place in the symbol table: its name
// field holds a string-pool index (or all ones: no name) until the rows
// are written.
struct elf_outsym_row {
  Elf_Internal_Sym sym;
};

// A name of the unique-local-name table: the next suffix to hand out.
struct elf_unique_local_entry {
  kam_hash_entry root;
  uint64_t count;
  uint64_t base_length;
};

// The constructor of the unique-local-name table's entries.
kam_hash_entry* elf_final_local_name_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                               const char* name);

struct elf_final_link_info {
  kam_link_info* info;
  kam* output;
  elf_string_pool* symbol_strings;
  asection* hash_section;
  asection* versym_section;
  kam_byte* contents_buffer;
  kam_byte* external_relocs_buffer;
  Elf_Internal_Rela* internal_relocs_buffer;
  kam_byte* external_syms_buffer;
  uint32_t* local_shndx_buffer;
  Elf_Internal_Sym* internal_syms_buffer;
  int64_t* local_indices;
  asection** local_sections;
  uint32_t* shndx_buffer;
  uint64_t file_symbol_count;
  kam_hash_table unique_local_names;
  // Not in the record's public order: sizes of the scratch buffers, so
  // that every use can be checked against them.
  uint64_t max_contents;
  uint64_t max_ext_relocs;
  uint64_t max_int_relocs;
  uint64_t max_local_count;
  uint64_t max_shndx_count;
  bool unique_names_made;
  // Whether the walk over the globals before the layout found that none is
  // defined in a section the link dropped: an input's relocations then
  // reach one only through its local symbols.
  bool no_global_in_dropped;
  // A global's name measured ahead of its output (its key, and its length):
  // the symbol strings take it without measuring it again.
  const char* measured_name;
  size_t measured_length;
  // For output sections whose bytes went straight to their place, the file
  // offset where the last piece of each ended (see elf_padding_unwritten):
  // an input's pieces go to its code, data and frame sections in turn, and
  // each joins the run of the last piece of its own section.  A section
  // takes the slot of its index (the one there before it is forgotten).
  struct put_end {
    const asection* section;
    uint64_t end;
  };
  static constexpr uint32_t put_end_slots = 16;
  put_end put_ends[put_end_slots];
  // The pieces of the output sections that the final link's pass may not
  // meet in the order they lie (see elf_padding_unwritten).
  const struct elf_out_of_order_pieces* out_of_order;
};

// A piece of an output section (offsets in its bytes) that the pass may
// meet out of the order the pieces lie in: not an input section written as
// it is, or one of an input linked before the input of the piece before
// it.  Every other piece is written after the pieces before it.
struct elf_piece_range {
  uint64_t start, end;
};
struct elf_out_of_order_pieces {
  // For each output section (by its index in the walk) the ranges of its
  // out-of-order pieces, in the order they lie, from FIRST to END of RANGES.
  struct slice {
    const asection* section;
    uint32_t first, end;
  };
  std::vector<elf_piece_range> ranges;
  std::vector<slice> slices;
};

// Whether output section OS may take padded runs at all (a step of the
// final link sets the mark: it has pieces, each an input section).
inline bool elf_output_takes_padded_runs(const asection* os) { return os->section_state.mark_6; }
inline void elf_set_output_takes_padded_runs(asection* os, bool on) {
  os->section_state.mark_6 = on ? 1 : 0;
}

// Whether the bytes of output section OS from FROM up to AT (offsets in
// its bytes) are padding no one has written or will write: no piece out of
// order lies there (a piece in order that lies there is written after the
// piece that ended at FROM, and so after one the pass writes next).
inline bool elf_padding_unwritten(const elf_out_of_order_pieces* p, const asection* os,
                                  uint64_t from, uint64_t at) {
  if (p == nullptr) return false;
  const elf_out_of_order_pieces::slice* s = nullptr;
  for (const elf_out_of_order_pieces::slice& c : p->slices)
    if (c.section == os) {
      s = &c;
      break;
    }
  if (s == nullptr) return false;
  const elf_piece_range* first = p->ranges.data() + s->first;
  const elf_piece_range* end = p->ranges.data() + s->end;
  // The first range that ends past FROM.
  while (first != end) {
    const elf_piece_range* mid = first + (end - first) / 2;
    if (mid->end <= from)
      first = mid + 1;
    else
      end = mid;
  }
  return first == p->ranges.data() + s->end || first->start >= at;
}

// The all-ones marker of `shndx_buffer`: the section is needed, its buffer
// is made when the symbols are written.
inline uint32_t* elf_shndx_needed_marker() { return reinterpret_cast<uint32_t*>(~uintptr_t{0}); }

// The walk record of the global-symbol passes.
struct elf_outext_pass {
  bool failed;
  bool local_pass;
  bool file_symbol_written;
  elf_final_link_info* final_info;
  // Where the first pass notes the entries it leaves to the second (room
  // for LATER_ROOM; LATER NULL when they are not noted), so that the second
  // goes down that list rather than the whole table.
  kam_link_hash_entry** later = nullptr;
  uint64_t later_count = 0;
  uint64_t later_room = 0;
  // Whether a file of the link may be a plug-in's dummy one.  When none
  // is, the common global's defining section is not asked for its file.
  bool plugin_dummies = true;
  // How the dynamic symbols are written, found at the first (-2 until
  // then): the elf_plain_sym_form of their .dynsym entries and the plain
  // byte order of the output's data fields, for the .hash chain and
  // .gnu.version words (kam_plain_data_order: 1 most significant byte
  // first, 0 least, -1 through the format's accessors).
  int8_t dynsym_form = -2;
  int8_t data_order = -2;
  // The tables they go into, found with the forms: whether .dynsym takes
  // entries, and the bytes (NULL where no entry is written) and sizes of
  // .dynsym, .hash (HASH_WORD bytes a word) and .gnu.version.
  bool dynsym_kept = false;
  kam_byte* dynsym_bytes = nullptr;
  kam_byte* hash_bytes = nullptr;
  kam_byte* versym_bytes = nullptr;
  uint64_t dynsym_size = 0, hash_size = 0, hash_word = 0, versym_size = 0;
  // The made-local globals the first pass holds back a few steps, in the
  // order met (a ring, the oldest at HELD_FIRST): each as walked, its own
  // entry and its name's length, so that the slot the name's search of the
  // symbol strings starts at is asked for ahead of its output.
  static constexpr unsigned held_room = 4;
  kam_link_hash_entry* held_walked[held_room] = {};
  kam_link_hash_entry* held[held_room] = {};
  size_t held_length[held_room] = {};
  uint8_t held_first = 0, held_count = 0;
};

bool kam_elf_final_link(kam* obfd, kam_link_info* info);
void elf_final_release_info(kam* obfd, elf_final_link_info* flinfo);
// Writes the --out-implib import library: the global definitions of the
// output as absolute symbols of an object of the output's format.
bool elf_final_write_import_library(kam* obfd, kam_link_info* info);
bool elf_link_remap_merged_symbol(kam_link_hash_entry* h, void* obfd);

// Whether SEC is a section the link dropped (not as a merged or a
// symbols-only one), which no kept section may refer to.
inline bool elf_link_section_dropped(const asection* sec) {
  // (The output section first: it is seldom the absolute one.)
  return sec != nullptr && kam_is_abs_section(sec->output_section) && !kam_is_abs_section(sec) &&
         sec->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         sec->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}
bool elf_link_check_section_count(kam* obfd, const Elf_Internal_Sym* sym);

bool elf_link_input_kam(elf_final_link_info* flinfo, kam* input);
asection* _kam_elf_gc_target_section(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                     kam_link_hash_entry* h, Elf_Internal_Sym* sym);

// 1 buffered, 2 dropped by the backend, 0 failure.
int elf_final_emit_symbol(elf_final_link_info* flinfo, const char* name, Elf_Internal_Sym* sym,
                          asection* sec, elf_link_hash_entry* h);
bool elf_link_output_extsym(kam_link_hash_entry* h, void* pass);
// Outputs the made-local globals the first pass PASS still holds (at the
// end of its walk); false on failure.
bool elf_link_output_held_locals(elf_outext_pass* pass);
bool elf_final_flush_symbol_buffer(elf_final_link_info* flinfo);
// Makes TABLE's buffered output symbols room for ROWS rows in all; false
// (KAM_E_OUT_OF_MEMORY) when out of memory.
bool elf_final_reserve_symbol_rows(elf_link_table* table, uint64_t rows);

bool elf_reloc_link_order(kam* obfd, kam_link_info* info, asection* osec, kam_link_order* order);
bool elf_link_adjust_relocs(kam* obfd, asection* osec, kam_elf_section_reloc_data* reldata,
                            bool sort, kam_link_info* info);
// Stable sort by r_offset of COUNT external relocations of ELT bytes at
// BASE; OFFSET_OF reads the offset of one.  False only when memory runs out.
bool elf_sort_external_relocs(kam_byte* base, uint64_t count, uint64_t elt,
                              uint64_t (*offset_of)(const void*));
uint64_t elf_final_order_dynamic_relocs(kam* obfd, kam_link_info* info, asection** psec);

// The relocate hook used when a backend has none: every relocation is
// applied through its howto (absolute and pc-relative kinds); in a
// relocatable link the addends of relocations against section symbols move
// with their sections.  1 done, 0 failure.
int _kam_elf_default_apply_relocs(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                                  kam_byte* contents, Elf_Internal_Rela* relocs,
                                  Elf_Internal_Sym* local_syms, asection** local_sections);

// The default copy_relocs_out hook.
bool _kam_elf_copy_relocs_out(kam* obfd, asection* sec, Elf_Internal_Shdr* rel_hdr,
                              Elf_Internal_Rela* relocs);

// The plan of the dynamic sections and their numbering, called by the
// front end before section sizing.  Without dynamic sections only the
// backend's sizing hooks, the garbage-collection sweep, the group sizes of
// a relocatable output and the stack segment's flags are settled.
bool kam_elf_plan_dynamic_sections(kam* obfd, const char* soname, const char* rpath,
                                   const char* filter_shlib, const char* audit,
                                   const char* depaudit, const char* const* auxiliary_filters,
                                   kam_link_info* info, asection** interp);
bool kam_elf_size_dynsym_hash_dynstr(kam* obfd, kam_link_info* info);
bool elf_link_sweep_dead_symbol(kam_link_hash_entry* h, void* state);
