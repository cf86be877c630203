// ELF class traits and the per-class header converters.  The generic code
// is written once as templates over a traits type and instantiated for
// ELFCLASS64 and ELFCLASS32; the per-class names below forward to them.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// Field offsets and widths of the external forms of one class.
struct elf64_traits {
  static constexpr unsigned elf_class = elfc::ELFCLASS64;
  static constexpr unsigned address_bits = 64;
  static constexpr unsigned word = 8;  // address/offset width
  static constexpr unsigned ehdr_size = 64, shdr_size = 64, phdr_size = 56;
  static constexpr unsigned rel_size = 16, rela_size = 24, dyn_size = 16, sym_size = 24;
  // ELF header.
  static constexpr unsigned e_type = 16, e_machine = 18, e_version = 20, e_entry = 24,
                            e_phoff = 32, e_shoff = 40, e_flags = 48, e_ehsize = 52,
                            e_phentsize = 54, e_phnum = 56, e_shentsize = 58, e_shnum = 60,
                            e_shstrndx = 62;
  // Section header.
  static constexpr unsigned sh_name = 0, sh_type = 4, sh_flags = 8, sh_addr = 16,
                            sh_offset = 24, sh_size = 32, sh_link = 40, sh_info = 44,
                            sh_addralign = 48, sh_entsize = 56;
  // Program header.
  static constexpr unsigned p_type = 0, p_flags = 4, p_offset = 8, p_vaddr = 16, p_paddr = 24,
                            p_filesz = 32, p_memsz = 40, p_align = 48;
  // Relocations and dynamic entries.
  static constexpr unsigned r_offset = 0, r_info = 8, r_addend = 16;
  static constexpr unsigned d_tag = 0, d_un = 8;
};

struct elf32_traits {
  static constexpr unsigned elf_class = elfc::ELFCLASS32;
  static constexpr unsigned address_bits = 32;
  static constexpr unsigned word = 4;
  static constexpr unsigned ehdr_size = 52, shdr_size = 40, phdr_size = 32;
  static constexpr unsigned rel_size = 8, rela_size = 12, dyn_size = 8, sym_size = 16;
  static constexpr unsigned e_type = 16, e_machine = 18, e_version = 20, e_entry = 24,
                            e_phoff = 28, e_shoff = 32, e_flags = 36, e_ehsize = 40,
                            e_phentsize = 42, e_phnum = 44, e_shentsize = 46, e_shnum = 48,
                            e_shstrndx = 50;
  static constexpr unsigned sh_name = 0, sh_type = 4, sh_flags = 8, sh_addr = 12,
                            sh_offset = 16, sh_size = 20, sh_link = 24, sh_info = 28,
                            sh_addralign = 32, sh_entsize = 36;
  static constexpr unsigned p_type = 0, p_offset = 4, p_vaddr = 8, p_paddr = 12, p_filesz = 16,
                            p_memsz = 20, p_flags = 24, p_align = 28;
  static constexpr unsigned r_offset = 0, r_info = 4, r_addend = 8;
  static constexpr unsigned d_tag = 0, d_un = 4;
};

// Per-class header converters.
void kam_elf64_ehdr_from_file(kam* abfd, const void* src, Elf_Internal_Ehdr* dst);
void kam_elf32_ehdr_from_file(kam* abfd, const void* src, Elf_Internal_Ehdr* dst);
void kam_elf64_ehdr_to_file(kam* abfd, const Elf_Internal_Ehdr* src, void* dst);
void kam_elf32_ehdr_to_file(kam* abfd, const Elf_Internal_Ehdr* src, void* dst);
void kam_elf64_shdr_from_file(kam* abfd, const void* src, Elf_Internal_Shdr* dst);
void kam_elf32_shdr_from_file(kam* abfd, const void* src, Elf_Internal_Shdr* dst);
void kam_elf64_shdr_to_file(kam* abfd, const Elf_Internal_Shdr* src, void* dst);
void kam_elf32_shdr_to_file(kam* abfd, const Elf_Internal_Shdr* src, void* dst);
void kam_elf64_phdr_from_file(kam* abfd, const void* src, Elf_Internal_Phdr* dst);
void kam_elf32_phdr_from_file(kam* abfd, const void* src, Elf_Internal_Phdr* dst);
void kam_elf64_phdr_to_file(kam* abfd, const Elf_Internal_Phdr* src, void* dst);
void kam_elf32_phdr_to_file(kam* abfd, const Elf_Internal_Phdr* src, void* dst);

// The header readers of class T, for the templates (instantiated for both
// classes).
template <typename T>
void elf_ehdr_in(kam* abfd, const void* src, Elf_Internal_Ehdr* dst);
template <typename T>
void elf_shdr_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst);
// The same with the file's readable size (kam_readable_size) known: a
// reader of a whole table asks for it once.
template <typename T>
void elf_shdr_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst, uint64_t filesize);
// COUNT headers of a table at SRC decoded into DST, with no word on their
// extent: a reader of a whole table checks each with
// _kam_elf_check_shdr_extent when it takes it up.
template <typename T>
void elf_shdrs_decode(kam* abfd, const void* src, Elf_Internal_Shdr* dst, uint32_t count);
// Warns (once per file) when HDR's bytes reach past FILESIZE bytes (0: not known).
void _kam_elf_warn_shdr_past_end(kam* abfd);
inline void _kam_elf_check_shdr_extent(kam* abfd, const Elf_Internal_Shdr* hdr, uint64_t filesize) {
  if (hdr->sh_type != SHT_NOBITS && filesize != 0 &&
      (hdr->sh_offset > filesize || hdr->sh_size > filesize - hdr->sh_offset))
    _kam_elf_warn_shdr_past_end(abfd);
}
template <typename T>
void elf_phdr_in(kam* abfd, const void* src, Elf_Internal_Phdr* dst);

void kam_elf64_dyn_from_file(kam* abfd, const void* src, Elf_Internal_Dyn* dst);
void kam_elf32_dyn_from_file(kam* abfd, const void* src, Elf_Internal_Dyn* dst);
void kam_elf64_dyn_to_file(kam* abfd, const Elf_Internal_Dyn* src, void* dst);
void kam_elf32_dyn_to_file(kam* abfd, const Elf_Internal_Dyn* src, void* dst);
void kam_elf64_rel_from_file(kam* abfd, const void* src, Elf_Internal_Rela* dst);
void kam_elf32_rel_from_file(kam* abfd, const void* src, Elf_Internal_Rela* dst);
void kam_elf64_rel_to_file(kam* abfd, const Elf_Internal_Rela* src, void* dst);
void kam_elf32_rel_to_file(kam* abfd, const Elf_Internal_Rela* src, void* dst);
void kam_elf64_rela_from_file(kam* abfd, const void* src, Elf_Internal_Rela* dst);
void kam_elf32_rela_from_file(kam* abfd, const void* src, Elf_Internal_Rela* dst);
void kam_elf64_rela_to_file(kam* abfd, const Elf_Internal_Rela* src, void* dst);
void kam_elf32_rela_to_file(kam* abfd, const Elf_Internal_Rela* src, void* dst);

// Class-record operations of the header handling.
int kam_elf64_put_program_headers(kam* abfd, Elf_Internal_Phdr* phdrs, unsigned count);
int kam_elf32_put_program_headers(kam* abfd, Elf_Internal_Phdr* phdrs, unsigned count);
bool kam_elf64_put_file_headers(kam* abfd);
bool kam_elf32_put_file_headers(kam* abfd);
bool kam_elf64_digest_contents(kam* abfd, elf_slot::digest_callback fn, void* arg);
bool kam_elf32_digest_contents(kam* abfd, elf_slot::digest_callback fn, void* arg);

// The object probes.
kam_probe_cleanup kam_elf64_recognize_object(kam* abfd);
kam_probe_cleanup kam_elf32_recognize_object(kam* abfd);

// ---------------------------------------------------------------------------
// Operations of the class record that the symbol-table and relocation
// readers define (objfile/elf: symbols, relocations).
bool kam_elf64_swap_symbol_in(kam* abfd, const void* ext, const void* ext_shndx,
                              Elf_Internal_Sym* dst);
bool kam_elf32_swap_symbol_in(kam* abfd, const void* ext, const void* ext_shndx,
                              Elf_Internal_Sym* dst);
void kam_elf64_swap_symbol_out(kam* abfd, const Elf_Internal_Sym* src, void* ext, void* ext_shndx);
void kam_elf32_swap_symbol_out(kam* abfd, const Elf_Internal_Sym* src, void* ext, void* ext_shndx);
void kam_elf64_write_relocs(kam* abfd, asection* sec, void* failed);
void kam_elf32_write_relocs(kam* abfd, asection* sec, void* failed);
bool kam_elf64_load_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic);
bool kam_elf32_load_relocs(kam* abfd, asection* sec, asymbol** symbols, bool dynamic);
long kam_elf64_load_symbols(kam* abfd, asymbol** symbols, bool dynamic);
long kam_elf32_load_symbols(kam* abfd, asymbol** symbols, bool dynamic);

// Called by the object probe; defined by the group reader and the
// dynamic-information reader.
bool _kam_elf_finish_section_setup(kam* abfd);
bool _kam_elf_read_dynamic_segment(kam* abfd, Elf_Internal_Phdr* dynamic, Elf_Internal_Phdr* phdrs,
                                   unsigned count, uint64_t readable_size);
