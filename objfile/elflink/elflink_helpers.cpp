// Small ELF-link operations used at fixed points: section-bounds symbols,
// text-relocation checks, the dynamic relocation section of an input
// section, copying a symbol's kind, merging visibilities, appending one
// relocation to a relocation section, and the defaults of a few backend
// hooks.

#include <cstdlib>
#include <cstring>
#include <string>

#include "objfile/elf/elf_backend.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

// These functions hold no state of their own: they work on the link's symbol entries, the input
// sections' records and the link info that callers pass in. Tag sizing walks the symbols with the
// read-only check as its callback, and the answer comes back through dt_flags in the link info,
// not through a return value. A dynamic relocation section is found or made once per input
// section, then remembered in that section's record. Appending relies on the relocation section
// having its contents buffer and final size beforehand, with reloc_count as the write position.
constexpr uint64_t DF_TEXTREL = 4;

}  // namespace

// ---------------------------------------------------------------------------
// Section-bounds symbols.

kam_link_hash_entry* _kam_elf_make_start_stop_symbol(kam_link_info* info, const char* name,
                                                     asection* sec) {
  if (info == nullptr || info->hash == nullptr) return nullptr;
  kam_link_hash_entry* base = kam_link_symbol_find(info->hash, name, false, false, true);
  if (base == nullptr) return nullptr;
  elf_link_hash_entry* h = elf_entry_of(base);
  if (base->script_defined) return nullptr;
  // An entry that is not undefined can still be taken over, provided it is not common, no regular
  // object defines it, and a regular object references it or a shared library defines it. So a
  // name defined only in a shared library is redefined here, while one defined in an input object
  // is left alone and null is returned.
  if (!elf_entry_undefined(h) &&
      (base->type == link_sym_common || (!h->ref_regular && !h->def_in_shared) ||
       h->def_in_regular))
    return nullptr;

  // The record that will name the section, made before the entry changes.
  elf_link_entry_rare* rare = elf_entry_rare_for(elf_link_table_of(info), h);
  if (rare == nullptr) return nullptr;
  // Must be read before def_in_shared is cleared below, or a symbol known only from a shared
  // library's definition would lose its place among the dynamic symbols.
  const bool was_dynamic = h->ref_shared || h->def_in_shared;
  rare->version_info.version_def = nullptr;
  base->type = link_sym_defined;
  base->def_section = sec;
  // Zero whichever end the name stands for: nothing here tells a start symbol from a stop symbol,
  // and bounds_section records which section it belongs to.
  base->def_value = 0;
  h->def_in_regular = 1;
  h->def_in_shared = 0;
  h->bounds_symbol = 1;
  rare->extra.bounds_section = sec;

  // Names with a leading dot, such as .startof.text, are hidden from the dynamic symbols; names
  // such as __start_text follow the visibility chosen for the link.
  if (name[0] == '.') {
    elf_link_hide_symbol(info, h, true);
  } else {
    // An explicit visibility from an input wins over the link's setting. Just the low two bits
    // change: 0x60 with a setting of 3 becomes 0x63.
    if (elf_entry_visibility(h) == STV_DEFAULT)
      h->sym_other = (h->sym_other & ~3u) | (static_cast<unsigned>(info->start_stop_visibility) & 3);
    if (was_dynamic && !_kam_elf_enter_dynamic_symbol(info, h)) return nullptr;
  }
  return base;
}

// ---------------------------------------------------------------------------
// Text relocations.

asection* _kam_elf_dynreloc_in_readonly(elf_link_hash_entry* h) {
  for (elf_dyn_reloc_count* p = h->dyn_reloc_list; p != nullptr; p = p->next) {
    // The flags tested are the output section's, since that is where the relocation will be
    // applied, but the section returned is the input one, so that messages can name its file.
    asection* s = p->section != nullptr ? p->section->output_section : nullptr;
    if (s != nullptr && (s->flags & KAM_SEC_READONLY) != 0) return p->section;
  }
  return nullptr;
}

// Symbol-walk callback, with the link info as its data. It returns false on a hit, and the tag
// sizing below ignores that result and reads DF_TEXTREL instead.
bool _kam_elf_warn_readonly_dynreloc(kam_link_hash_entry* base, void* data) {
  if (base->type == link_sym_alias) return true;
  auto* info = static_cast<kam_link_info*>(data);
  asection* s = _kam_elf_dynreloc_in_readonly(elf_entry_of(base));
  if (s == nullptr) return true;
  info->dt_flags |= DF_TEXTREL;
  const kam_link_callback_table* cb = info->callbacks;
  if (cb != nullptr && cb->print_map != nullptr)
    cb->print_map("%pB: dynamic relocation against `%pT' in read-only section `%pA'\n", s->owner,
                  base->root.string, s);
  // The textrel_check setting governs this warning alone; the flag and the map line above do not
  // depend on it.
  if (info->textrel_check != 0 && cb != nullptr && cb->print_error != nullptr)
    cb->print_error("%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n",
                    s->owner, base->root.string, s);
  return false;
}

// Returns false when a tag cannot be appended; a link without dynamic sections succeeds with
// nothing added. Addresses and sizes go in as 0 here, while the PLTREL kind and the relocation
// entry sizes already have their real values.
bool _kam_elf_post_size_dynamic_tags(kam* obfd, kam_link_info* info, bool need_dynamic_relocs) {
  elf_link_table* htab = elf_link_table_of(info);
  if (htab == nullptr || !htab->dynamic_sections_made) return true;
  const elf_backend_data* bed = elf_backend_of(obfd);
  const bool rela = elf_backend_flag(bed, ELF_BE_RELA_PLTS_AND_COPIES);
  auto add = [info](int64_t tag, uint64_t value) {
    return _kam_elf_append_dynamic_tag(info, tag, value);
  };
  // The dynamic linker fills in DT_DEBUG at run time for debuggers, which look for it in the
  // executable.
  if (kam_link_executable(info) && !add(elfdt::DEBUG, 0)) return false;
  if ((htab->pltgot_tag_required ||
       (htab->plt_section != nullptr && htab->plt_section->size != 0)) &&
      !add(elfdt::PLTGOT, 0))
    return false;
  if ((htab->jmprel_tag_required ||
       (htab->relplt_section != nullptr && htab->relplt_section->size != 0)) &&
      (!add(elfdt::PLTRELSZ, 0) || !add(elfdt::PLTREL, rela ? elfdt::RELA : elfdt::REL) ||
       !add(elfdt::JMPREL, 0)))
    return false;
  if (htab->tlsdesc_plt != 0 && (!add(0x6ffffef6, 0) || !add(0x6ffffef7, 0))) return false;
  // Without dynamic relocations the text check is skipped too, so no TEXTREL tag can follow.
  if (!need_dynamic_relocs) return true;
  const elf_class_info* ci = bed->class_info;
  if (rela ? (!add(elfdt::RELA, 0) || !add(elfdt::RELASZ, 0) || !add(elfdt::RELAENT, ci->rela_size))
           : (!add(elfdt::REL, 0) || !add(elfdt::RELSZ, 0) || !add(elfdt::RELENT, ci->rel_size)))
    return false;
  // The walk is needed only while the flag is unset. The same test is repeated after it because
  // the callback may have set the flag meanwhile.
  if ((info->dt_flags & DF_TEXTREL) == 0)
    kam_link_walk_symbols(&htab->base, _kam_elf_warn_readonly_dynreloc, info);
  if ((info->dt_flags & DF_TEXTREL) == 0) return true;
  // This only warns: the link goes on and the TEXTREL tag is still added.
  if (htab->has_ifunc_resolvers && info->callbacks != nullptr &&
      info->callbacks->print_error != nullptr)
    info->callbacks->print_error(
        "%P: warning: ZUNT indirect functions with DT_TEXTREL may result in a segfault at "
        "runtime; recompile with %s\n",
        info->output_kind == kam_output_shared ? "-fPIC" : "-fPIE");
  return add(elfdt::TEXTREL, 0);
}

// ---------------------------------------------------------------------------
// Dynamic relocation sections of input sections.

namespace {

// ".rela" or ".rel" followed by SEC's name, in OWNER's memory.
char* dynreloc_name(kam* owner, const asection* sec, bool rela) {
  if (sec->name == nullptr) return nullptr;
  const char* prefix = rela ? ".rela" : ".rel";
  const size_t lp = strlen(prefix);
  const size_t ln = strlen(sec->name);
  char* name = static_cast<char*>(kam_obj_alloc(owner, lp + ln + 1));
  if (name == nullptr) return nullptr;
  memcpy(name, prefix, lp);
  // The extra byte copies the terminator: ".rela" and ".text" take 5 + 5 + 1 = 11 bytes.
  memcpy(name + lp, sec->name, ln + 1);
  return name;
}

}  // namespace

asection* _kam_elf_find_dynreloc_section(kam* owner, asection* sec, bool rela) {
  // Appending a null name to the string would be undefined. Unlike the function below, this lookup
  // neither reads nor sets the remembered section.
  if (sec->name == nullptr) return nullptr;
  // Only looked up: the name is made outside OWNER's memory, where the
  // lookup may fill OWNER's name table (and giving the name back would take
  // the table's entries along).
  std::string name = rela ? ".rela" : ".rel";
  name += sec->name;
  return kam_find_section(owner, name.c_str());
}

asection* _kam_elf_dynreloc_section_for(asection* sec, kam* dynobj, unsigned alignment_power,
                                        kam* owner, bool rela) {
  elf_section_record* es = elf_section_of(sec);
  // The first section remembered wins: later calls return it whatever alignment, owner or
  // relocation form they pass.
  if (es != nullptr && es->sreloc != nullptr) return es->sreloc;
  char* name = dynreloc_name(owner, sec, rela);
  if (name == nullptr) return nullptr;
  // The lookup is by name in dynobj, so the .data sections of several inputs share one .rela.data
  // there.
  asection* s = kam_find_section(dynobj, name);
  if (s == nullptr) {
    flagword flags = KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED |
                     KAM_SEC_READONLY;
    // Relocations against a section that is not loaded, such as debug information, need not be
    // loaded either.
    if ((sec->flags & KAM_SEC_ALLOC) != 0) flags |= KAM_SEC_ALLOC | KAM_SEC_LOAD;
    s = kam_create_section_with_flags(dynobj, name, flags);
    if (s != nullptr) {
      if (elf_section_of(s) != nullptr) elf_section_of(s)->this_hdr.sh_type = rela ? SHT_RELA : SHT_REL;
      // The alignment applies only to a section made here; one found by name keeps its own.
      if (alignment_power > 62)
        s = nullptr;
      else
        s->alignment_power = alignment_power;
    }
  }
  if (es != nullptr) es->sreloc = s;
  return s;
}

// ---------------------------------------------------------------------------
// Symbol kind and visibility.

void elf_merge_symbol_visibility(kam* abfd, elf_link_hash_entry* h, unsigned st_other,
                                 asection* sec, bool definition, bool dynamic) {
  if (kam_is_elf(abfd)) {
    const elf_backend_data* bed = elf_backend_of(abfd);
    if (bed->merge_visibility != nullptr)
      bed->merge_visibility(link_entry_of(h), st_other, definition, dynamic);
  }
  const unsigned vis = st_other & 3;
  // A shared library's visibility does not narrow the link's entry. It matters just for a
  // non-default definition in a writable section: a protected variable in .data sets the mark, one
  // in .rodata does not.
  if (!dynamic) {
    elf_entry_restrict_visibility(h, vis);
  } else if (definition && vis != STV_DEFAULT && sec != nullptr &&
             (sec->flags & KAM_SEC_READONLY) == 0) {
    h->protected_shared_data = 1;
  }
}

void _kam_elf_copy_symbol_type_info(kam*, kam_link_hash_entry* dst_base,
                                    kam_link_hash_entry* src_base) {
  elf_link_hash_entry* dst = elf_entry_of(dst_base);
  elf_link_hash_entry* src = elf_entry_of(src_base);
  dst->sym_type = src->sym_type;
  dst->target_bits = src->target_bits;
  // The section comes from the destination, which keeps its own definition, and def_section is
  // read only when the entry is defined. It serves to find the owner whose backend hook runs,
  // because the merge below is not a dynamic one.
  asection* sec = elf_entry_defined(dst) ? dst_base->def_section : nullptr;
  kam* owner = sec != nullptr ? sec->owner : nullptr;
  elf_merge_symbol_visibility(owner, dst, src->sym_other, sec, true, false);
}

// ---------------------------------------------------------------------------
// Appending relocations.

namespace {

bool append_one(kam* obfd, asection* sec, const Elf_Internal_Rela* rel, bool rela) {
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  const uint64_t entsize = rela ? ci->rela_size : ci->rel_size;
  // Widened first so that the product is computed in 64 bits. With 24-byte entries and a size of
  // 72, a count of 2 gives offset 48 and fits exactly; a count of 3 gives 72 and is refused.
  const uint64_t at = uint64_t{sec->reloc_count} * entsize;
  // A section sized too small (the relocation scan of some input failed,
  // so its needs were never counted): the caller says which relocation
  // found no room, and the memory after the section is left alone.
  if (sec->contents == nullptr || at > sec->size || sec->size - at < entsize) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  sec->reloc_count++;
  (rela ? ci->rela_out : ci->rel_out)(obfd, rel, sec->contents + at);
  return true;
}

}  // namespace

// The section must hold entries of this one form, because the offset is the count times this
// form's entry size.
bool elf_append_rela_entry(kam* obfd, asection* sec, const Elf_Internal_Rela* rel) {
  return append_one(obfd, sec, rel, true);
}

bool elf_append_rel_entry(kam* obfd, asection* sec, const Elf_Internal_Rela* rel) {
  return append_one(obfd, sec, rel, false);
}

// ---------------------------------------------------------------------------
// Backend-hook defaults.

bool _kam_elf_symbol_in_common(const Elf_Internal_Sym* sym) { return sym->st_shndx == SHN_COMMON; }

uint32_t _kam_elf_shndx_for_common(asection*) { return SHN_COMMON; }

asection* _kam_elf_section_for_common(asection*) { return kam_com_section(); }

kam_vma _kam_elf_got_entry_size(kam* abfd) {
  // A GOT entry holds one address: 64 / 8 = 8 bytes, or 32 / 8 = 4.
  return elf_backend_of(abfd)->class_info->address_bits / 8;
}

// Returns a heap block that the caller must free, or null with the error set when the sizes do not
// fit or the read falls short. Bytes beyond read_size are not filled from the file.
void* kam_read_new_buffer(kam* abfd, uint64_t buffer_size, uint64_t read_size) {
  const uint64_t readable = kam_readable_size(abfd);
  // Checked before allocating, so a corrupt size cannot ask for a huge block. A readable size of 0
  // counts as unknown, and the read itself then decides.
  if ((readable != 0 && readable < read_size) ) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  if (buffer_size < read_size) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  // At least one byte is requested, so that an empty buffer is not mistaken for a failure.
  void* buffer = kam_heap_alloc(buffer_size != 0 ? buffer_size : 1);
  if (buffer == nullptr) return nullptr;
  if (kam_read_bytes(buffer, read_size, abfd) != read_size) {
    free(buffer);
    // A system call error is kept, as it says more than a plain truncation.
    if (kam_current_error() != KAM_E_SYSCALL) kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  return buffer;
}
