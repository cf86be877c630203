// The PowerPC32 record hung off every PowerPC32 ELF file, the section marks
// the port keeps in the shared section record, and the file and section
// hooks of the backend records: record constructor, object check, section
// headers in and out, special sections, small common symbols, the ELF
// header flags and the small hooks of the link (garbage collection,
// dynamic relocation classes, discarded sections, PLT symbols, the hash
// sections) and of core files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

struct ppc32_plt_entry;
struct ppc32_sda_pointer;

struct ppc32_object_data {
  elf_object_record elf;
  // One block for the local symbols (n = the symbol table's first global
  // index): n GOT counts (later offsets), n PLT list heads, n TLS masks.
  // The GOT counts are `elf.local_got`; these point into the same block.
  ppc32_plt_entry** local_plt;
  uint8_t* local_tls_mask;
  ppc32_sda_pointer** local_sda_pointers;
  // Three words per local symbol, like `ppc32_link_hash_entry::tls_gd_got`,
  // `tls_dtprel_got` and `tls_tprel_got`; made on first use.  The local
  // symbol's references are counted in `elf.local_got`, and its TLS mask
  // (made on first use too) says which of the words get GOT entries.
  int64_t* local_tls_got;
  // The local symbols, read by the first relaxation pass that needs them.
  Elf_Internal_Sym* relax_local_syms;
  uint32_t makes_plt_call : 1;
  uint32_t has_rel16 : 1;
  // The ELF header flags were set (by a merge or by assign_private_flags).
  uint32_t e_flags_initialised : 1;
  // The link's relocation scan has seen this object.
  uint32_t relocs_scanned : 1;
};
static_assert(std::is_trivially_destructible_v<ppc32_object_data>);
static_assert(offsetof(ppc32_object_data, elf) == 0);

// Is ABFD a PowerPC32 ELF file (whose record is the one above)?
inline bool ppc32_is_elf_file(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC32 && abfd->private_data != nullptr &&
         elf_object_of(abfd)->object_id == ELF_TARGET_PPC32;
}
inline ppc32_object_data* ppc32_object_of(kam* abfd) {
  return ppc32_is_elf_file(abfd) ? static_cast<ppc32_object_data*>(abfd->private_data) : nullptr;
}

// Section marks of the port, in the top bits of the shared section record's
// state word.
enum ppc32_section_bit : uint32_t {
  PPC32_SEC_HAS_TLS_RELOC = 0,
  PPC32_SEC_NOMARK_TLS_GET_ADDR = 1,
  PPC32_SEC_HAS_PLTCALL = 2,
  PPC32_SEC_SORT_ENTRIES = 3,  // an SHT_ORDERED section
};
bool ppc32_section_bit_of(const asection* sec, ppc32_section_bit bit);
void ppc32_set_section_bit(asection* sec, ppc32_section_bit bit, bool on);

// Vector slots.
bool ppc_elf_new_object_data(kam* abfd);
bool ppc_elf_merge_object_flags(kam* ibfd, kam_link_info* info);
bool ppc_elf_set_object_flags(kam* abfd, flagword flags);
// The "name@plt" symbols of a linked secure-plt file's .glink stubs, with
// "__glink" and "__glink_PLTresolve"; a bss-plt file gets the generic PLT
// symbols.  The count made, or -1 when a section cannot be read.
long ppc_elf_make_synthetic_symbols(kam* abfd, long static_count, asymbol** statics,
                                    long dynamic_count, asymbol** dynamics, asymbol** ret);

// Backend hooks.
bool ppc_elf_object_check(kam* abfd);
bool ppc_elf_adopt_section_header(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                  unsigned shindex);
// The same flags for the sections of every known type (section_flags_fixup).
bool ppc_elf_section_flags_from_header(const Elf_Internal_Shdr* hdr);
const elf_special_section* ppc_elf_special_section_lookup(kam* abfd, asection* sec);
bool ppc_elf_section_header_fixup(kam* abfd, Elf_Internal_Shdr* hdr, asection* sec);
bool ppc_elf_check_added_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                const char** name, flagword* flags, asection** sec,
                                kam_vma* value);

// Small hooks of the link and of core files.
asection* ppc_elf_gc_follow_reloc(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                  kam_link_hash_entry* h, Elf_Internal_Sym* sym);
bool ppc_elf_parse_prstatus(kam* abfd, elf_note_record* note);
bool ppc_elf_parse_psinfo(kam* abfd, elf_note_record* note);
char* ppc_elf_write_core_record(kam* abfd, char* buffer, int* size, int type, ...);
unsigned ppc_elf_discarded_section_policy(asection* sec);
int ppc_elf_classify_dyn_reloc(const kam_link_info* info, const asection* rel_sec,
                               const Elf_Internal_Rela* rela);
kam_vma ppc_elf_plt_sym_value(kam_vma index, const asection* plt, const arelent* rel);
bool ppc_elf_export_to_hash(kam_link_hash_entry* h);
