// The VxWorks variant of the PowerPC32 backend.
#include "objfile/ppc32/ppc_elf_vxworks.h"

#include <cstring>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_apuinfo.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// A null name counts as no match, so callers can pass a nameless symbol. The comparison covers the
// whole name, so a longer name that merely starts the same is left alone.
bool is_gott_name(const char* name) {
  return name != nullptr &&
         (strcmp(name, "__GOTT_BASE__") == 0 || strcmp(name, "__GOTT_INDEX__") == 0);
}

}  // namespace

// Only the exact name ".plt" is sent past the PowerPC lookup to the generic ELF one; a name such
// as ".plt.x" still takes the PowerPC route. A nameless section returns null before strcmp could
// read it.
const elf_special_section* ppc_elf_vxworks_special_section_lookup(kam* abfd, asection* sec) {
  if (sec->name == nullptr) return nullptr;
  if (strcmp(sec->name, ".plt") == 0) return _kam_elf_find_special_section(abfd, sec);
  return ppc_elf_special_section_lookup(abfd, sec);
}

bool vxworks_elf_note_gott_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                  const char* name, flagword* flags) {
  // INFO may be null; then only the shared-library flag of ABFD decides.
  const bool pic_or_library =
      (info != nullptr && kam_link_pic(info)) || (abfd->file_flags & KAM_FILE_DYNAMIC) != 0;
  if (pic_or_library && is_gott_name(name)) {
    // The binding sits in the high four bits of st_info and the type in the low four, so a global
    // object symbol 0x11 becomes 0x21. FLAGS has to change in step, or the linker's flags and the
    // ELF symbol would disagree about weakness.
    sym->st_info = static_cast<uint8_t>((STB_WEAK << 4) | (sym->st_info & 0xf));
    *flags |= KAM_SYM_WEAK;
  }
  return true;
}

bool ppc_elf_vxworks_check_added_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                        const char** name, flagword* flags, asection** sec,
                                        kam_vma* value) {
  // The GOTT step goes first so that the PowerPC hook already receives the weakened SYM and FLAGS.
  if (!vxworks_elf_note_gott_symbol(abfd, info, sym, *name, flags)) return false;
  return ppc_elf_check_added_symbol(abfd, info, sym, name, flags, sec, value);
}

int vxworks_elf_hide_gott_symbol(kam_link_info*, const char* name, Elf_Internal_Sym* sym,
                                 asection*, kam_link_hash_entry* h) {
  // Reverses vxworks_elf_note_gott_symbol for the output: st_info 0x20 becomes 0x10, the type bits
  // being kept. A GOTT symbol that found a definition during the link is no longer weak undefined
  // and keeps its binding.
  if (h != nullptr && h->type == link_sym_weak_undefined && is_gott_name(name))
    sym->st_info = static_cast<uint8_t>((STB_GLOBAL << 4) | (sym->st_info & 0xf));
  return 1;
}

bool vxworks_elf_finish_write(kam* output) {
  // The section has one of two names, depending on whether vxworks_elf_make_unloaded_relocs chose
  // records with addends. Position-independent output gets neither from there, and then only the
  // final OS ABI step runs.
  asection* unloaded = kam_find_section(output, ".rela.plt.unloaded");
  if (unloaded == nullptr) unloaded = kam_find_section(output, ".rel.plt.unloaded");
  if (unloaded != nullptr && elf_section_of(unloaded) != nullptr) {
    Elf_Internal_Shdr& hdr = elf_section_of(unloaded)->this_hdr;
    // In an ELF relocation section sh_link is the index of the symbol table and sh_info that of
    // the section the relocations apply to, so both indices must be settled before this runs.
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
  // Position-independent output gets no such section, and *OUT keeps what the caller put there.
  if (!kam_link_pic(info)) {
    const bool rela = elf_backend_flag(bed, ELF_BE_DEFAULT_USE_RELA);
    asection* s = kam_create_section_with_flags(
        dynobj, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded", 0x104108);
    // The class gives the alignment as a power of two, so 2 means four bytes. *OUT is set only
    // after the section exists and has its alignment.
    const unsigned align = bed->class_info->log2_file_align;
    if (s == nullptr || align > 62) return false;
    s->alignment_power = align;
    *out = s;
    table->symtab_for_linker_relocs = true;
  }
  if (elf_link_hash_entry* got = table->got_symbol; got != nullptr) {
    // The index -2 marks a symbol that must reach the symbol table although it has no number there
    // yet.
    got->base.symtab_index = -2;
    // The low two bits of st_other hold the visibility. Clearing them turns hidden (2) into
    // default (0), and with made_local reset the symbol can be entered as a dynamic one.
    got->sym_other = static_cast<uint8_t>(got->sym_other & ~3u);
    got->made_local = 0;
    if (!_kam_elf_enter_dynamic_symbol(info, got)) return false;
  }
  if (elf_link_hash_entry* plt = table->plt_symbol; plt != nullptr) {
    // Unlike the GOT symbol, this one is not entered in the dynamic symbol table; it is only kept
    // and typed as a function.
    plt->base.symtab_index = -2;
    plt->sym_type = STT_FUNC;
  }
  return true;
}

bool vxworks_elf_emit_relocs(kam* obfd, asection* isec, Elf_Internal_Shdr* in_hdr,
                             Elf_Internal_Rela* relocs) {
  // The symbol entries of these relocations wait in the output section's
  // relocation data, where the generic writer puts the records.
  asection* osec = isec->output_section;
  elf_section_record* os = osec != nullptr ? elf_section_of(osec) : nullptr;
  kam_elf_section_reloc_data* data = nullptr;
  // The output section can hold records both with and without addends. The entry size tells which
  // set this input belongs to: in 32-bit ELF, 8 bytes without and 12 with.
  if (os != nullptr && elf_rel_slot_of(os).hdr != nullptr &&
      elf_rel_slot_of(os).hdr->sh_entsize == in_hdr->sh_entsize)
    data = elf_rel_slot_if_made(os);
  else if (os != nullptr && os->rela.hdr != nullptr &&
           os->rela.hdr->sh_entsize == in_hdr->sh_entsize)
    data = &os->rela;
  kam_link_hash_entry** hashes = nullptr;
  const uint64_t entsize = in_hdr->sh_entsize;
  const uint64_t count = entsize != 0 ? in_hdr->sh_size / entsize : 0;
  kam_link_hash_entry** out_hashes = data != nullptr ? elf_reloc_hashes_of(os, data) : nullptr;
  // The entries for this input start at data->count, after those of earlier inputs. The test
  // subtracts rather than adds so that it cannot overflow: with room for 10 and 6 used, a count of
  // 4 passes and 5 does not. Without a usable slice, HASHES stays null and no relocation is
  // converted.
  if (out_hashes != nullptr && data->hdr->sh_entsize != 0) {
    const uint64_t room = data->hdr->sh_size / data->hdr->sh_entsize;
    if (data->count <= room && count <= room - data->count) hashes = out_hashes + data->count;
  }
  if (hashes != nullptr && (obfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0) {
    const uint32_t per = elf_backend_of(obfd)->class_info->relocs_per_entry != 0
                             ? elf_backend_of(obfd)->class_info->relocs_per_entry
                             : 1;
    // There is one hash entry per record in the file but PER internal relocations, so record i
    // owns relocs[i * per] up to relocs[i * per + per - 1].
    for (uint64_t i = 0; i < count; i++) {
      kam_link_hash_entry* e = hashes[i];
      if (e == nullptr) continue;
      elf_link_hash_entry* h = elf_entry_of(e);
      h->ref_by_output_reloc = 1;
      // Continues only for a symbol that is defined, by a shared library and not by a regular
      // object. The next test demands that its definition now lies in a section of this output,
      // neither absolute nor still owned by the shared library.
      if ((e->type != link_sym_defined && e->type != link_sym_weak_defined) ||
          !h->def_in_shared || h->def_in_regular || e->def_section == nullptr)
        continue;
      asection* where = e->def_section->output_section;
      if (where == nullptr || kam_is_abs_section(where) ||
          (e->def_section->owner != nullptr &&
           (e->def_section->owner->file_flags & KAM_FILE_DYNAMIC) != 0))
        continue;
      for (uint32_t p = 0; p < per; p++) {
        Elf_Internal_Rela& r = relocs[i * per + p];
        r.r_info = elf32_r_info(where->target_index, elf32_r_type(r.r_info));
        // The addend becomes relative to the output section: with value 0x10, output offset 0x40
        // and addend 4 it ends as 0x54.
        r.r_addend += static_cast<int64_t>(e->def_value + e->def_section->output_offset);
      }
      // With the entry cleared, the generic writer has no symbol for this record whose index could
      // replace the section index just stored.
      hashes[i] = nullptr;
    }
  }
  return _kam_elf_write_output_relocs(obfd, isec, in_hdr, relocs, hashes);
}

bool vxworks_elf_add_tls_tags(kam* output, kam_link_info* info) {
  // The zero values only reserve the entries; vxworks_elf_finish_tls_tag supplies the numbers once
  // addresses and sizes are known.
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
  // The tag is one of ours even without its section, so the answer is true and the entry keeps its
  // value.
  if (sec == nullptr) return true;
  switch (dyn->d_tag) {
    case DT_VXWORKS_TLS_DATA_START:
    case DT_VXWORKS_TLS_VARS_START: dyn->d_un = sec->vma; break;
    case DT_VXWORKS_TLS_DATA_SIZE:
    case DT_VXWORKS_TLS_VARS_SIZE: dyn->d_un = sec->size; break;
    // Only the alignment tag is left here; the stored power 4 becomes 16 bytes.
    default: dyn->d_un = uint64_t{1} << sec->alignment_power; break;
  }
  return true;
}
