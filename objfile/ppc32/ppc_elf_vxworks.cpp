// The VxWorks variant of the PowerPC32 backend.
#include "objfile/ppc32/ppc_elf_vxworks.h"

#include <cstring>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_apuinfo.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

bool is_gott_name(const char* name) {
  return name != nullptr &&
         (strcmp(name, "__GOTT_BASE__") == 0 || strcmp(name, "__GOTT_INDEX__") == 0);
}

}  // namespace

const elf_special_section* ppc_elf_vxworks_special_section_lookup(kam* abfd, asection* sec) {
  if (sec->name == nullptr) return nullptr;
  if (strcmp(sec->name, ".plt") == 0) return _kam_elf_find_special_section(abfd, sec);
  return ppc_elf_special_section_lookup(abfd, sec);
}

bool vxworks_elf_note_gott_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                  const char* name, flagword* flags) {
  const bool pic_or_library =
      (info != nullptr && kam_link_pic(info)) || (abfd->file_flags & KAM_FILE_DYNAMIC) != 0;
  if (pic_or_library && is_gott_name(name)) {
    sym->st_info = static_cast<uint8_t>((STB_WEAK << 4) | (sym->st_info & 0xf));
    *flags |= KAM_SYM_WEAK;
  }
  return true;
}

bool ppc_elf_vxworks_check_added_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                        const char** name, flagword* flags, asection** sec,
                                        kam_vma* value) {
  if (!vxworks_elf_note_gott_symbol(abfd, info, sym, *name, flags)) return false;
  return ppc_elf_check_added_symbol(abfd, info, sym, name, flags, sec, value);
}

int vxworks_elf_hide_gott_symbol(kam_link_info*, const char* name, Elf_Internal_Sym* sym,
                                 asection*, kam_link_hash_entry* h) {
  if (h != nullptr && h->type == link_sym_weak_undefined && is_gott_name(name))
    sym->st_info = static_cast<uint8_t>((STB_GLOBAL << 4) | (sym->st_info & 0xf));
  return 1;
}

bool vxworks_elf_finish_write(kam* output) {
  asection* unloaded = kam_find_section(output, ".rela.plt.unloaded");
  if (unloaded == nullptr) unloaded = kam_find_section(output, ".rel.plt.unloaded");
  if (unloaded != nullptr && elf_section_of(unloaded) != nullptr) {
    Elf_Internal_Shdr& hdr = elf_section_of(unloaded)->this_hdr;
    hdr.sh_link = elf_object_of(output)->symtab_section;
    asection* plt = kam_find_section(output, ".plt");
    if (plt != nullptr && elf_section_of(plt) != nullptr) hdr.sh_info = elf_section_index_of(plt);
  }
  return _kam_elf_check_osabi_features(output);
}

bool ppc_elf_vxworks_finish_object_write(kam* output) {
  ppc_elf_write_merged_apuinfo(output);
  return vxworks_elf_finish_write(output);
}

bool vxworks_elf_make_unloaded_relocs(kam* dynobj, kam_link_info* info, asection** out) {
  elf_link_table* table = elf_link_table_of(info);
  const elf_backend_data* bed = elf_link_backend(info);
  if (table == nullptr || bed == nullptr) return false;
  if (!kam_link_pic(info)) {
    const bool rela = elf_backend_flag(bed, ELF_BE_DEFAULT_USE_RELA);
    asection* s = kam_create_section_with_flags(
        dynobj, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded", 0x104108);
    const unsigned align = bed->class_info->log2_file_align;
    if (s == nullptr || align > 62) return false;
    s->alignment_power = align;
    *out = s;
  }
  if (elf_link_hash_entry* got = table->got_symbol; got != nullptr) {
    got->symtab_index = -2;
    got->sym_other = static_cast<uint8_t>(got->sym_other & ~3u);
    got->made_local = 0;
    if (!_kam_elf_enter_dynamic_symbol(info, got)) return false;
  }
  if (elf_link_hash_entry* plt = table->plt_symbol; plt != nullptr) {
    plt->symtab_index = -2;
    plt->sym_type = STT_FUNC;
  }
  return true;
}

bool vxworks_elf_add_tls_tags(kam* output, kam_link_info* info) {
  if (kam_find_section(output, ".tls_data") != nullptr &&
      (!_kam_elf_append_dynamic_tag(info, DT_VXWORKS_TLS_DATA_START, 0) ||
       !_kam_elf_append_dynamic_tag(info, DT_VXWORKS_TLS_DATA_SIZE, 0) ||
       !_kam_elf_append_dynamic_tag(info, DT_VXWORKS_TLS_DATA_ALIGN, 0)))
    return false;
  if (kam_find_section(output, ".tls_vars") != nullptr &&
      (!_kam_elf_append_dynamic_tag(info, DT_VXWORKS_TLS_VARS_START, 0) ||
       !_kam_elf_append_dynamic_tag(info, DT_VXWORKS_TLS_VARS_SIZE, 0)))
    return false;
  return true;
}

bool vxworks_elf_finish_tls_tag(kam* output, Elf_Internal_Dyn* dyn) {
  const bool data = dyn->d_tag == DT_VXWORKS_TLS_DATA_START ||
                    dyn->d_tag == DT_VXWORKS_TLS_DATA_SIZE ||
                    dyn->d_tag == DT_VXWORKS_TLS_DATA_ALIGN;
  const bool vars =
      dyn->d_tag == DT_VXWORKS_TLS_VARS_START || dyn->d_tag == DT_VXWORKS_TLS_VARS_SIZE;
  if (!data && !vars) return false;
  asection* sec = kam_find_section(output, data ? ".tls_data" : ".tls_vars");
  if (sec == nullptr) return true;
  switch (dyn->d_tag) {
    case DT_VXWORKS_TLS_DATA_START:
    case DT_VXWORKS_TLS_VARS_START: dyn->d_un = sec->vma; break;
    case DT_VXWORKS_TLS_DATA_SIZE:
    case DT_VXWORKS_TLS_VARS_SIZE: dyn->d_un = sec->size; break;
    default: dyn->d_un = uint64_t{1} << sec->alignment_power; break;
  }
  return true;
}
