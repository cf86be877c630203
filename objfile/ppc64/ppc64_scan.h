// The PowerPC64 relocation scan (GOT, PLT and dynamic-relocation needs of
// every input), the sizing of the GOT, PLT and relocation sections from
// those needs, and the finishing of what a link writes into them.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/section.h"

// Dynamic relocations against one global symbol from one input section.
// The first two fields are those of the ELF layer's record, so that its
// read-only-section checks walk these lists too.  (The counts are of one
// section's relocations, which no file holds 2^32 of.)
struct ppc64_dyn_reloc_count {
  ppc64_dyn_reloc_count* next;
  asection* section;
  uint32_t count;           // all of them
  uint32_t pc_count;        // those that need not stay dynamic
  uint32_t relative_count;  // 8-byte aligned address words (packed relative candidates)
  // The section the relocations go to, as ppc64_dynreloc_section_of reads
  // it (sizing need not read the input section's ELF record).
  uint8_t sreloc_code;
};
static_assert(offsetof(ppc64_dyn_reloc_count, next) == offsetof(elf_dyn_reloc_count, next) &&
              offsetof(ppc64_dyn_reloc_count, section) == offsetof(elf_dyn_reloc_count, section));
static_assert(sizeof(ppc64_dyn_reloc_count) == 32);

// The section P's relocations go to: one the scan gave a code, else the
// one its input section's record names.
inline asection* ppc64_dynreloc_section_of(const ppc_link_hash_table* htab,
                                           const ppc64_dyn_reloc_count* p) {
  if (p->sreloc_code != 0) return htab->dynreloc_coded_sections[p->sreloc_code - 1];
  return elf_section_of(p->section)->sreloc;
}

// Dynamic relocations against local symbols of one section, made by one
// input section (kept on the defining section's record).
struct ppc64_local_dyn_reloc_count {
  ppc64_local_dyn_reloc_count* next;
  asection* section;
  uint32_t count;
  uint32_t relative_count : 31;
  uint32_t is_ifunc : 1;
};

// The local-symbol tables of an input: per local symbol a GOT list, a PLT
// list and a kinds byte (one block in the input's memory).
struct ppc64_local_tables {
  ppc64_got_entry** got;
  ppc64_plt_entry** plt;
  uint8_t* kinds;
};
// The tables of IBFD, made (zero-filled) when MAKE and absent; false when
// absent and not made.
bool ppc64_local_tables_of(kam* ibfd, bool make, ppc64_local_tables* out);

// Notes a GOT reference (KIND, see TLS_KIND_*) of local symbol SYMNDX with
// ADDEND.  Returns the address of the local's PLT list head, or NULL when
// memory ran out.
ppc64_plt_entry** ppc64_elf_note_local_got(kam* ibfd, Elf_Internal_Shdr* symtab_hdr,
                                           uint64_t symndx, int64_t addend, uint32_t kind);

// Backend hook: scans the relocations of SEC.
bool ppc64_elf_scan_relocs(kam* ibfd, kam_link_info* info, asection* sec,
                           const Elf_Internal_Rela* relocs);

// Whether the TOC16_LO_DS relocation at OFFSET of SEC, on a .toc word,
// sits on an `ld` (*IS_LD), as the scan saw it; false when the scan did
// not look (the instruction must then be read).  OBJ is the record of
// SEC's file.
bool ppc64_toc_load_is_ld(const ppc64_object_data* obj, asection* sec, uint64_t offset,
                          bool* is_ld);

// Whether a local symbol other than a section's, of the LOCAL_COUNT at
// LOCALS of IBFD, is defined in TOC.
bool ppc64_locals_in_toc(kam* ibfd, const Elf_Internal_Sym* locals, uint64_t local_count,
                         const asection* toc);

// Whether the instruction INSN under a TOC or GOT relocation of kind R_TYPE
// has a form the TOC and GOT edits know: 1 yes, 0 no, -1 when R_TYPE is
// not one whose instruction is checked.
constexpr int ppc64_optrel_insn_fine(uint32_t r_type, uint32_t insn) {
  switch (r_type) {
    case R_PPC64_GOT16_HA: case R_PPC64_PLT16_HA: case R_PPC64_TOC16_HA:
    case R_PPC64_GOT_TLSGD16_HA: case R_PPC64_GOT_TLSLD16_HA: case R_PPC64_GOT_TPREL16_HA:
    case R_PPC64_GOT_DTPREL16_HA:
      return (insn & 0xfc1f0000) == 0x3c020000;  // addis rT,r2,...
    case R_PPC64_GOT16_LO: case R_PPC64_PLT16_LO: case R_PPC64_TOC16_LO:
    case R_PPC64_GOT16_LO_DS: case R_PPC64_PLT16_LO_DS: case R_PPC64_TOC16_LO_DS:
    case R_PPC64_GOT_TLSGD16_LO: case R_PPC64_GOT_TLSLD16_LO: case R_PPC64_GOT_TPREL16_LO_DS:
    case R_PPC64_GOT_DTPREL16_LO_DS: {
      // D-form loads and stores, addi, and the DS forms (ld, std, lq and
      // the like) where the low two bits pick the plain form.
      constexpr uint64_t d_form = (uint64_t{1} << 12) | (uint64_t{1} << 14) |
                                  (uint64_t{1} << 32) | (uint64_t{1} << 34) |
                                  (uint64_t{1} << 36) | (uint64_t{1} << 38) |
                                  (uint64_t{1} << 40) | (uint64_t{1} << 42) |
                                  (uint64_t{1} << 44) | (uint64_t{1} << 46) |
                                  (uint64_t{1} << 47) | (uint64_t{1} << 48) |
                                  (uint64_t{1} << 50) | (uint64_t{1} << 52) |
                                  (uint64_t{1} << 54) | (uint64_t{1} << 56) |
                                  (uint64_t{1} << 60);
      const uint32_t op = insn >> 26;
      if (((d_form >> op) & 1) != 0) return 1;
      if (op == 57 || op == 61) return r_type != R_PPC64_GOT16_LO && r_type != R_PPC64_TOC16_LO;
      return (op == 58 || op == 62) && (insn & 1) == 0;
    }
    default:
      return -1;
  }
}

// Releases what the scan kept from call to call (the last input's local
// symbols, the bytes buffer).
void ppc64_scan_forget_locals(ppc_link_hash_table* htab);

// Do references to H resolve within the output?  PROTECTED_LOCAL counts
// protected symbols as local (calls do, data references do not).  (Asked
// of most relocations against global symbols by several passes: inline.)
inline bool ppc64_refs_resolve_locally(const kam_link_info* info, const elf_link_hash_entry* h,
                                       bool protected_local) {
  if (h == nullptr) return true;
  if (!elf_entry_defined(h)) return false;
  if (h->made_local) return true;
  // A fixed-address executable without shared inputs: every definition is
  // the output's own (read before the symbol's section and file).
  if (!info->has_shared_inputs && info->output_kind == kam_output_exec) return true;
  // Only the sections of a shared input, or the output's once the final
  // link marks it dynamic, belong to a dynamic file: without either, the
  // symbol's section (a cache miss for most symbols) is not read.
  if (info->has_shared_inputs || info->output == nullptr ||
      (info->output->file_flags & KAM_FILE_DYNAMIC) != 0) {
    const asection* s = h->base.def_section;
    const kam* owner = s != nullptr ? _kam_section_owner(s) : nullptr;
    if (owner != nullptr && (owner->file_flags & KAM_FILE_DYNAMIC) != 0) return false;
  }
  if (h->dynsym_index == -1) return true;
  if (info->output_kind == kam_output_exec) return true;
  const unsigned vis = h->sym_other & 3;
  if (vis == STV_HIDDEN || vis == STV_INTERNAL) return true;
  return vis == STV_PROTECTED && protected_local;
}

// Sizing hooks (run by the ELF size-dynamic-sections step).
bool ppc64_elf_presize_sections(kam* obfd, kam_link_info* info);
bool ppc64_elf_settle_dynamic_symbol(kam_link_info* info, kam_link_hash_entry* h);
bool ppc64_elf_late_size_sections(kam* obfd, kam_link_info* info);
// Gives GOT entry ENT of symbol H its offset in the owner's .got and
// reserves its dynamic relocation.
void ppc64_elf_alloc_got_slot(elf_link_hash_entry* h, kam_link_info* info, ppc64_got_entry* ent);
bool ppc64_elf_make_weak_undef_dynamic(kam_link_info* info, elf_link_hash_entry* h);

// The section ids known when layout starts get TOC information (0x8000
// offsets: one TOC group).  1, or -1 when memory runs out.
int ppc64_elf_alloc_section_info(kam_link_info* info);

// Finishing hooks.
bool ppc64_elf_finish_dynamic_symbol(kam* obfd, kam_link_info* info, kam_link_hash_entry* h,
                                     Elf_Internal_Sym* sym);
bool ppc64_elf_finish_dynamic_sections(kam* obfd, kam_link_info* info);

// The words (or IRELATIVE/RELATIVE relocations) of the PLT entries that
// need no dynamic symbol: .iplt entries of indirect functions and local
// PLT entries of inline PLT calls.  Linkage-stub building may run it; the
// finishing of dynamic sections runs it when nothing did.
bool ppc64_elf_write_plt_words(kam* obfd, kam_link_info* info);

// The class of a dynamic relocation for sorting (0 normal, 1 relative,
// 2 copy, 3 IFUNC, 4 PLT).
int ppc64_elf_classify_dyn_reloc(const kam_link_info* info, const asection* rel_sec,
                                 const Elf_Internal_Rela* rela);

// The GOT entry of a relocation: a global's (H) or a local's (SYMNDX) entry
// with ADDEND, owner IBFD and KIND.  NULL when there is none.
ppc64_got_entry* ppc64_find_got_entry(kam* ibfd, elf_link_hash_entry* h, uint64_t symndx,
                                      int64_t addend, uint32_t kind);
