// The PowerPC32 link steps the emulations call at fixed points of the
// link (relocation scan, PLT layout, inline PLT and TLS decisions, the
// linkage sections and their sizes, unused small-data bases, the symbols
// finished at the end) and the GOT of a link.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"

struct ppc32_small_data_area;

// The scan_relocs hook: counts the GOT entries and notes what the
// relocations of SEC ask of the link.  False (with the error set) when
// the relocations are damaged or a section cannot be made.
bool ppc_elf_scan_relocs(kam* abfd, kam_link_info* info, asection* sec,
                          const Elf_Internal_Rela* relocs);
// One more reference of H's PLT entry keyed by (GOT2, ADDEND); NEEDS_PLT
// marks a call.  False when memory runs out.
bool ppc_elf_add_plt_reference(kam* abfd, elf_link_hash_entry* h, asection* got2, int64_t addend,
                               bool needs_plt);
// The pointer word of AREA for global H (or, H null, for the local symbol
// of REL) with REL's addend: made at the end of the area's section unless
// it exists.  False when memory runs out.
bool ppc_elf_add_sda_pointer_entry(kam* abfd, ppc32_small_data_area* area,
                                   elf_link_hash_entry* h, const Elf_Internal_Rela* rel);
// The field value of an R_PPC_EMB_SDAI16 or R_PPC_EMB_SDA2I16 relocation:
// the offset of its pointer word from the area's base symbol, after
// writing VALUE + addend into the word (once).  False when the word or
// the base is missing.
bool ppc_elf_sda_pointer_entry_value(kam* abfd, const ppc32_small_data_area* area,
                                     elf_link_hash_entry* h, kam_vma value,
                                     const Elf_Internal_Rela* rel, kam_vma* result);
// Scans ABFD's relocations unless that was done already.
bool ppc_elf_scan_input_once(kam* abfd, kam_link_info* info);

// 1 for secure-plt, 0 for bss-plt, -1 when a section flag cannot be set.
int select_plt_layout(kam* obfd, kam_link_info* info);
bool ppc_elf_mark_inline_plt(kam_link_info* info);
// The first thread-local output section, or NULL.
asection* ppc_elf_tls_prepare(kam* obfd, kam_link_info* info);
bool ppc_elf_tls_optimize(kam* obfd, kam_link_info* info);
void ppc_elf_strip_unused_sda_bases(kam_link_info* info);

// The size_sections_late hook: hands out the GOT entries and places the
// GOT header.  False when the link asks for something this port cannot
// make.
bool ppc_elf_size_linkage_sections(kam* obfd, kam_link_info* info);

// Fills the GOT header at the end of the link.
bool ppc_finish_symbols(kam* obfd, kam_link_info* info);

// The emit_local_target_symbols hook: the GOT's contents, complete once
// every input section is relocated, go to the output.
bool ppc_elf_write_linkage_sections(kam* obfd, kam_link_info* info, void* data, void* emit);

// The address of the .glink stub through which references to the
// indirect function E go; false when E is not one or has no stub.
bool ppc_elf_ifunc_stub(kam_link_info* info, kam_link_hash_entry* e, kam_vma* address);

// The GOT entry of a relocation: its offset from _GLOBAL_OFFSET_TABLE_
// after writing VALUE into it (once).  H is the global symbol, else the
// local symbol R_SYMNDX of IBFD.  False when no entry was allocated.
bool ppc_elf_got_entry(kam_link_info* info, kam* ibfd, kam_link_hash_entry* h, uint64_t r_symndx,
                       kam_vma value, int64_t* offset, bool* first_write = nullptr);

// The thread-local GOT entry of an R_PPC_GOT_TLSGD16, _TLSLD16, _DTPREL16
// or _TPREL16 family relocation: the general-dynamic pair (module,
// offset), the link's local-dynamic pair (module, 0) or the offset word,
// written once (VALUE is the variable's address); its offset from
// _GLOBAL_OFFSET_TABLE_.  A shared library, or a variable that binds at
// load time, gets dynamic relocations in .rela.got instead of values;
// RECORD_FAILED is set when one does not fit.  False when no entry was
// allocated.
bool ppc_elf_tls_got_entry(kam_link_info* info, kam* obfd, kam* ibfd, kam_link_hash_entry* e,
                           uint64_t r_symndx, uint32_t r_type, kam_vma value, int64_t* offset,
                           bool* record_failed);
