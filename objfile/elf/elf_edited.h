// Edited sections and small ELF services: local symbols in merged
// sections, output offsets in sections the linker edited, synthetic PLT
// symbols, the OS-ABI feature check, function-symbol predicates, secondary
// relocation sections, mapped section contents and output-header matching.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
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
