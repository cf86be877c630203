// Edited sections and small ELF services: local symbols in merged
// sections, output offsets in sections the linker edited, synthetic PLT
// symbols, the OS-ABI feature check, function-symbol predicates, secondary
// relocation sections, mapped section contents and output-header matching.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_secmerge.h"
#include "objfile/kam.h"
#include "objfile/symbol.h"

struct kam_link_info;

// Section type of secondary relocation sections.
constexpr uint32_t SHT_SECONDARY_RELOC = 0x60000004;
// Section flag of a section whose contents the linker writes reversed
// (address-sized entries in the opposite order).
constexpr flagword KAM_SEC_ELF_REVERSE_COPY = 0x4000000;

kam_vma _kam_elf_merged_local_rela(kam* obfd, Elf_Internal_Sym* sym, asection** psec,
                                   Elf_Internal_Rela* rel);
// A run of relocations against the section symbol of merged input
// sections keeps the last section's map and the entry found last: offsets
// mostly ascend (a string-offset table, say), so the next one is found a
// step or two on instead of through the map's index.
struct kam_elf_merge_cursor {
  const asection* sec = nullptr;  // the section whose map is held, NULL for none
  const merge_input_info* map = nullptr;
  kam_vma sec_address = 0;     // output address of the section's start
  kam_vma merged_address = 0;  // output address of its merged representative's start
  uint32_t at = 0;             // the map entry found last
};

// The last entry of M's map starting at or before OFFSET, looked for from
// entry I (one at or before it) on.
inline uint32_t _kam_elf_merge_entry_from(const merge_input_info* m, uint32_t i,
                                          uint64_t offset) {
  while (i + 1 < m->map_count && m->map_input_offsets[i + 1] <= offset) i++;
  return i;
}

// The entry of M's prepared map (its first entry starting at 0) holding
// OFFSET, one inside the member, looked for from entry I on.  The entry
// is the last one starting at or before OFFSET: mostly I or the next.
// Behind I, or more than a step ahead, the index's cell (whose count of
// entries starting at or before the cell is at least one: the first entry
// starts at 0) gives one at or before it.
[[gnu::always_inline]] inline uint32_t _kam_elf_merge_entry_near(const merge_input_info* m,
                                                                 uint32_t i, uint64_t offset) {
  const uint32_t* in = m->map_input_offsets;
  const uint32_t count = m->map_count;
  if (offset < in[i]) return _kam_elf_merge_entry_from(m, m->map_index[offset / 32] - 1, offset);
  if (i + 1 < count && in[i + 1] <= offset) {
    i++;
    if (i + 1 < count && in[i + 1] <= offset) {
      const uint32_t cell = m->map_index[offset / 32] - 1;
      i = _kam_elf_merge_entry_from(m, cell > i ? cell : i, offset);
    }
  }
  return i;
}

// The relocation of SYM through CURSOR's map once its entry I (holding
// OFFSET, the symbol's value plus REL's addend) is found: REL's addend is
// edited to the place in the merged section.
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_entry_relocation(
    const Elf_Internal_Sym* sym, Elf_Internal_Rela* rel, const kam_elf_merge_cursor& cursor,
    uint32_t i, uint64_t offset) {
  const merge_input_info* m = cursor.map;
  const kam_vma relocation = cursor.sec_address + sym->st_value;
  // In unsigned arithmetic, as _kam_elf_merged_local_rela has it.
  rel->r_addend = static_cast<int64_t>(m->map_targets[i].position +
                                       (offset - m->map_input_offsets[i]) - relocation +
                                       cursor.merged_address);
  return relocation;
}

// The relocation through CURSOR, which holds SEC's map.
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_cursor_step(const Elf_Internal_Sym* sym,
                                                                  Elf_Internal_Rela* rel,
                                                                  kam_elf_merge_cursor& cursor) {
  const merge_input_info* m = cursor.map;
  const uint64_t offset = sym->st_value + static_cast<kam_vma>(rel->r_addend);
  const uint32_t i = _kam_elf_merge_entry_near(m, cursor.at, offset);
  cursor.at = i;
  return _kam_elf_merged_entry_relocation(sym, rel, cursor, i, offset);
}

// CURSOR taking up SEC's map, then the relocation through it (or through
// _kam_elf_merged_local_rela when the map cannot be read directly).
kam_vma _kam_elf_merged_cursor_start(kam* obfd, Elf_Internal_Sym* sym, asection* sec,
                                     Elf_Internal_Rela* rel, kam_elf_merge_cursor& cursor);

// _kam_elf_merged_local_rela for section symbol SYM of SEC, a merged
// section (KAM_SEC_MERGE, merge information) of the output whose
// relocation REL's offset (symbol value plus addend) lies inside it:
// the same value and the same edited addend, found through CURSOR.
// (Always inline: a run of address words takes most of its steps here.)
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_section_rela(kam* obfd, Elf_Internal_Sym* sym,
                                                                   asection* sec,
                                                                   Elf_Internal_Rela* rel,
                                                                   kam_elf_merge_cursor& cursor) {
  if (cursor.sec != sec) return _kam_elf_merged_cursor_start(obfd, sym, sec, rel, cursor);
  return _kam_elf_merged_cursor_step(sym, rel, cursor);
}
// Whether the relocation at OFFSET of merged member SEC with map M (NULL
// for none) can be read from the map directly: the map is prepared, its
// first entry starts at 0, the offset lies inside the member and the
// merged bytes have a place in the output.
inline bool _kam_elf_merge_map_ready(const merge_input_info* m, const asection* sec,
                                     uint64_t offset) {
  return m != nullptr && m->map_state == 2 && offset < sec->rawsize && m->map_count != 0 &&
         m->map_input_offsets[0] == 0 && m->representative != nullptr &&
         m->representative->output_section != nullptr;
}

// The edited addend of relocation REL at OFFSET of section symbol SYM of
// SEC, whose map M (held in EX, SEC's extra record) is ready
// (_kam_elf_merge_map_ready), its value being RELOCATION: the entry is
// looked for from the one the member's last lookup found (the relocations
// of a section, and those of sections one after another, mostly come into
// a member in rising order).  The merged section goes to *MSEC; an
// excluded member notes where its bytes went.
[[gnu::always_inline]] inline void _kam_elf_merged_rela_from_hint(merge_input_info* m,
                                                                  elf_section_extra* ex,
                                                                  asection* sec, uint64_t offset,
                                                                  kam_vma relocation,
                                                                  Elf_Internal_Rela* rel,
                                                                  asection** msec) {
  const uint32_t i = _kam_elf_merge_entry_near(m, m->map_hint, offset);
  m->map_hint = i;
  asection* rep = m->representative;
  *msec = rep;
  if (rep != sec && (sec->flags & KAM_SEC_EXCLUDE)) ex->kept_section = rep;
  // In unsigned arithmetic, as the merge has it.
  rel->r_addend = static_cast<int64_t>(m->map_targets[i].position +
                                       (offset - m->map_input_offsets[i]) - relocation +
                                       rep->output_section->vma + rep->output_offset);
}

// _kam_elf_merged_local_rela for local symbol SYM of SEC without the
// merged section handed back, its common case (a ready map) done in line.
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_local_word(kam* obfd, Elf_Internal_Sym* sym,
                                                                 asection* sec,
                                                                 Elf_Internal_Rela* rel) {
  if (sec != nullptr && sec->output_section != nullptr && (sec->flags & KAM_SEC_MERGE) &&
      elf_st_type(sym->st_info) == STT_SECTION &&
      sec->section_state.info_kind == KAM_SEC_INFO_MERGE) {
    elf_section_extra* ex = elf_section_extra_if_made(elf_section_of(sec));
    auto* m = ex != nullptr ? static_cast<merge_input_info*>(ex->sec_info) : nullptr;
    const uint64_t offset = sym->st_value + static_cast<kam_vma>(rel->r_addend);
    if (_kam_elf_merge_map_ready(m, sec, offset)) {
      const kam_vma relocation = sec->output_section->vma + sec->output_offset + sym->st_value;
      asection* msec;
      _kam_elf_merged_rela_from_hint(m, ex, sec, offset, relocation, rel, &msec);
      return relocation;
    }
  }
  asection* msec = sec;
  return _kam_elf_merged_local_rela(obfd, sym, &msec, rel);
}

// _kam_elf_merged_cursor_step for lookups that mostly rise but now and
// then refer back to an entry met before (the address words of an input's
// data mostly name its own strings in order, and now and then one it
// shares with other inputs, laid out elsewhere): a lookup behind the
// cursor's entry leaves the cursor there, so that the next one goes on
// from it rather than through the map's index.
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_rising_step(const Elf_Internal_Sym* sym,
                                                                  Elf_Internal_Rela* rel,
                                                                  kam_elf_merge_cursor& cursor) {
  const merge_input_info* m = cursor.map;
  const uint32_t* in = m->map_input_offsets;
  const uint64_t offset = sym->st_value + static_cast<kam_vma>(rel->r_addend);
  uint32_t i;
  if (offset < in[cursor.at]) {
    i = _kam_elf_merge_entry_from(m, m->map_index[offset / 32] - 1, offset);
  } else {
    i = _kam_elf_merge_entry_near(m, cursor.at, offset);
    cursor.at = i;
  }
  return _kam_elf_merged_entry_relocation(sym, rel, cursor, i, offset);
}

// _kam_elf_merged_local_word through CURSOR, which a walk over address
// words keeps from one to the next (also from one section of an input to
// the next): the same value and the same edited addend.
[[gnu::always_inline]] inline kam_vma _kam_elf_merged_local_word_at(
    kam* obfd, Elf_Internal_Sym* sym, asection* sec, Elf_Internal_Rela* rel,
    kam_elf_merge_cursor& cursor) {
  const uint64_t offset = sym->st_value + static_cast<kam_vma>(rel->r_addend);
  const bool section_symbol = elf_st_type(sym->st_info) == STT_SECTION;
  if (sec == cursor.sec && section_symbol && offset < sec->rawsize)
    return _kam_elf_merged_rising_step(sym, rel, cursor);
  if (sec != nullptr && sec->output_section != nullptr && (sec->flags & KAM_SEC_MERGE) &&
      section_symbol && sec->section_state.info_kind == KAM_SEC_INFO_MERGE &&
      offset < sec->rawsize)
    return _kam_elf_merged_cursor_start(obfd, sym, sec, rel, cursor);
  return _kam_elf_merged_local_word(obfd, sym, sec, rel);
}

kam_vma _kam_elf_merged_local_rel(kam* obfd, Elf_Internal_Sym* sym, asection** psec,
                                  kam_vma addend);
// Where OFFSET of SEC went in its output section: the same place unless
// an editor (stabs, .eh_frame) moved it or the section is copied reversed.
kam_vma _kam_elf_edited_output_offset(kam* obfd, kam_link_info* info, asection* sec,
                                      kam_vma offset);
inline kam_vma _kam_elf_output_offset_of(kam* obfd, kam_link_info* info, asection* sec,
                                         kam_vma offset) {
  const auto kind = sec->section_state.info_kind;
  if (kind != KAM_SEC_INFO_STABS && kind != KAM_SEC_INFO_EH_FRAME &&
      (sec->flags & KAM_SEC_ELF_REVERSE_COPY) == 0)
    return offset;
  return _kam_elf_edited_output_offset(obfd, info, sec, offset);
}

long _kam_elf_plt_synthetic_symbols(kam* abfd, long symcount, asymbol** syms,
                                    long dynsymcount, asymbol** dynsyms, asymbol** ret);

bool _kam_elf_check_osabi_features(kam* abfd);
bool _kam_elf_is_code_type(unsigned type);
kam_size_type _kam_elf_symbol_as_function(asymbol* sym, asection* sec, kam_vma* code_off);

bool _kam_elf_adopt_secondary_reloc(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                    unsigned shindex);
bool _kam_elf_read_secondary_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic);
bool _kam_elf_copy_link_info_fields(const kam* ibfd, kam* obfd, const Elf_Internal_Shdr* ihdr,
                                    Elf_Internal_Shdr* ohdr);
bool _kam_elf_write_secondary_relocs(kam* abfd, asection* sec);

bool elf_mmap_section_contents(kam* abfd, asection* sec, kam_byte** buf);
bool _kam_elf_link_fetch_section_contents(kam* abfd, asection* sec, kam_byte** buf);
void _kam_elf_link_munmap_section_contents(asection* sec);

unsigned _kam_elf_find_matching_output_header(kam* obfd, const Elf_Internal_Shdr* ihdr,
                                              unsigned hint);

// --- Provided by ELF linking: the editors' offset maps ----------------------------
kam_vma _kam_merge_map_input_offset(kam* obfd, asection** psec, void* merge_data,
                                    kam_vma offset);
kam_vma _kam_stabs_map_offset(asection* sec, void* stab_data, kam_vma offset);
// The .eh_frame_hdr input section that ELF linking recorded for the link
// (PT_GNU_EH_FRAME holds its output section); NULL when there is none.
asection* _kam_elf_eh_frame_hdr_section(kam_link_info* info);
kam_vma _kam_elf_eh_frame_map_offset(kam* obfd, kam_link_info* info, asection* sec,
                                     kam_vma offset);
