// The VxWorks variant of the PowerPC32 backend: its special sections, the
// loader's GOT-table symbols, the unloaded PLT relocations' section links
// and the dynamic tags of its TLS sections.
#pragma once

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

enum : int64_t {
  DT_VXWORKS_TLS_DATA_START = 0x60000010,
  DT_VXWORKS_TLS_DATA_SIZE = 0x60000011,
  DT_VXWORKS_TLS_VARS_START = 0x60000012,
  DT_VXWORKS_TLS_VARS_SIZE = 0x60000013,
  DT_VXWORKS_TLS_DATA_ALIGN = 0x60000015,
};

// find_special_section of the VxWorks record: ".plt" is an ordinary
// loaded, executable section there.
const elf_special_section* ppc_elf_vxworks_special_section_lookup(kam* abfd, asection* sec);
// on_symbol_added of the VxWorks record.
bool ppc_elf_vxworks_check_added_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                        const char** name, flagword* flags, asection** sec,
                                        kam_vma* value);
// "__GOTT_BASE__" and "__GOTT_INDEX__", referenced by position-independent
// code or by a shared library, become weak: the loader defines them.
bool vxworks_elf_note_gott_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                  const char* name, flagword* flags);
// on_symbol_output: an undefined weak GOT-table symbol goes back to
// global binding in the symbol table.
int vxworks_elf_hide_gott_symbol(kam_link_info* info, const char* name, Elf_Internal_Sym* sym,
                                 asection* sec, kam_link_hash_entry* h);
// after_writing of the VxWorks record: the merged APUinfo note, then the
// links of ".rela.plt.unloaded".
bool ppc_elf_vxworks_finish_object_write(kam* output);
bool vxworks_elf_finish_write(kam* output);
// Makes ".rela.plt.unloaded" in DYNOBJ for a position-dependent output
// (*OUT; left alone otherwise) and keeps _GLOBAL_OFFSET_TABLE_ and
// _PROCEDURE_LINKAGE_TABLE_ in the symbol tables: the loader fills
// __GOTT_BASE__[__GOTT_INDEX__] from the first.
bool vxworks_elf_make_unloaded_relocs(kam* dynobj, kam_link_info* info, asection** out);
// copy_relocs_out of the VxWorks record (--emit-relocs): in an executable
// or a shared library, a relocation against a symbol that a shared
// library defines but this output gives a place (a PLT entry, a copy) is
// kept against that place's output section; then the generic writer.
bool vxworks_elf_emit_relocs(kam* obfd, asection* isec, Elf_Internal_Shdr* in_hdr,
                             Elf_Internal_Rela* relocs);
// The dynamic tags of ".tls_data" and ".tls_vars", values filled in by
// vxworks_elf_finish_tls_tag.
bool vxworks_elf_add_tls_tags(kam* output, kam_link_info* info);
// The value of a VxWorks TLS tag of OUTPUT; false (DYN unchanged) for any
// other tag.
bool vxworks_elf_finish_tls_tag(kam* output, Elf_Internal_Dyn* dyn);
