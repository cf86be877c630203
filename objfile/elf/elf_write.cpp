// Writing an ELF output: the ELF header, the symbol table of an output no
// link produced, section contents held by the ELF layer, the section-name
// table and the section headers.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// Isolates the lowest 1 bit: 24 (11000 in binary) gives 8, and 0 gives 0. Used on section
// alignments so that round_up gets a power of two even when the recorded alignment is not one.
uint64_t lowest_set_bit(uint64_t v) { return v & (~v + 1); }

// ALIGN must be a power of two, since its negation serves as the mask: offset 13 with alignment 8
// gives 20 masked to 16. Alignments 0 and 1 leave the offset alone. If the sum wraps past 64 bits
// the result drops below OFF, and the largest value is returned instead of a small, plausible
// offset.
uint64_t round_up(uint64_t off, uint64_t align) {
  if (align <= 1) return off;
  const uint64_t r = (off + align - 1) & -align;
  return r < off ? ~uint64_t{0} : r;
}

// Matches ".ctf" itself and dotted variants such as ".ctf.foo", but not ".ctfx".
bool name_is_ctf(const char* name) {
  return name != nullptr && strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

// The ELF form of SYM: only symbols made by an ELF vector's symbol maker
// carry one (plain generic symbols are shorter).
Elf_Internal_Sym* elf_form_of(asymbol* sym) {
  kam* owner = sym->owner;
  // The symbol's own owner decides, not the output: symbols handed to an ELF output may come from
  // an object of another format.
  if (owner == nullptr || !kam_is_elf(owner) || elf_object_of(owner) == nullptr) return nullptr;
  if (owner->target->new_symbol == nullptr || owner->target->new_symbol == _kam_generic_new_symbol)
    return nullptr;
  return &elf_symbol_of(sym)->internal_elf_sym;
}

constexpr unsigned STT_RELC = 8, STT_SRELC = 9;

// An input section mapped to the absolute output section has been dropped from the output. Merged
// and just-symbols sections may be mapped that way too and still count as kept, as does a section
// that is absolute itself or has no output section yet.
bool section_discarded(const asection* s) {
  return !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// Decides which symbols stay out of the table. A null symbol is ignored, so callers can pass the
// result of kam_section_symbol_if_made directly. The counting and ordering passes both rely on
// this test, so its answer must not change between them.
bool ignored_symbol(kam* abfd, const asymbol* sym) {
  if (sym == nullptr || sym->section == nullptr) return true;
  if (sym->flags & KAM_SYM_SECTION_SYM) {
    if (!(sym->flags & KAM_SYM_SECTION_SYM_USED)) return true;
    // A section placed at a nonzero offset does not begin where its output section begins, so its
    // section symbol cannot stand for the output section.
    if (sym->section->output_offset != 0) return true;
  }
  (void)abfd;
  return section_discarded(sym->section);
}

// A backend hook replaces the generic test entirely. Otherwise undefined and common symbols count
// as global even without a binding flag, in step with set_internal_symbol_info, which gives them
// weak or global binding; counted as local, they would fall below the sh_info boundary.
bool symbol_is_global(kam* abfd, asymbol* sym) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed->symbol_is_global != nullptr) return bed->symbol_is_global(abfd, sym);
  return (sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_GNU_UNIQUE)) != 0 ||
         kam_is_und_section(sym->section) || kam_is_com_section(sym->section) ||
         (sym->section->flags & KAM_SEC_COMMON) != 0;
}

bool is_common(const asection* s) { return kam_is_com_section(s) || (s->flags & KAM_SEC_COMMON); }

}  // namespace

// Puts ".z" in place of the leading dot: ".debug_info" becomes ".zdebug_info", 12 characters plus
// the terminator in len + 2 = 13 bytes. The copy of len bytes from name + 1 brings the terminator
// along. The result lives as long as the object's own allocations.
char* _kam_elf_zdebug_name(kam* abfd, const char* name) {
  const size_t len = strlen(name);
  char* out = static_cast<char*>(kam_obj_alloc(abfd, len + 2));
  if (out == nullptr) return nullptr;
  out[0] = '.';
  out[1] = 'z';
  memcpy(out + 2, len > 0 ? name + 1 : name, len > 0 ? len : 1);
  return out;
}

// Needs the output layout record to exist already. The three names stored at the end are string
// pool indices, not offsets; _kam_elf_write_object converts them once the pool is final. It also
// sets e_shoff, which cannot be known yet.
bool _kam_elf_fill_file_header(kam* abfd, kam_link_info*) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return false;
  // An existing pool is kept, because indices already handed out from it must stay valid.
  if (lay->section_names == nullptr) {
    lay->section_names = _kam_elf_strpool_create();
    if (lay->section_names == nullptr) return false;
  }
  Elf_Internal_Ehdr* eh = &rec->ehdr;
  eh->e_ident[0] = 0x7f;
  eh->e_ident[1] = 'E';
  eh->e_ident[2] = 'L';
  eh->e_ident[3] = 'F';
  eh->e_ident[elfc::EI_CLASS] = ci->elf_class;
  eh->e_ident[elfc::EI_DATA] = abfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 1;
  eh->e_ident[elfc::EI_VERSION] = ci->elf_version;
  // The dynamic flag is tested before the executable one, so an output carrying both, such as a
  // position-independent executable, becomes ET_DYN.
  if (abfd->file_flags & KAM_FILE_DYNAMIC)
    eh->e_type = ET_DYN;
  else if (abfd->file_flags & KAM_FILE_EXEC)
    eh->e_type = ET_EXEC;
  else if (abfd->kind == kam_kind_core)
    eh->e_type = ET_CORE;
  else
    eh->e_type = ET_REL;
  // Without a known architecture the machine stays 0, which is EM_NONE.
  eh->e_machine = (abfd->cpu != nullptr && abfd->cpu->arch != 0) ? static_cast<uint16_t>(bed->machine) : 0;
  eh->e_version = ci->elf_version;
  eh->e_ehsize = ci->ehdr_size;
  eh->e_phoff = 0;
  eh->e_phentsize = 0;
  eh->e_entry = abfd->start_address;
  eh->e_shentsize = ci->shdr_size;
  const uint64_t a = _kam_elf_strpool_add(lay->section_names, ".symtab", false);
  const uint64_t b = _kam_elf_strpool_add(lay->section_names, ".strtab", false);
  const uint64_t c = _kam_elf_strpool_add(lay->section_names, ".shstrtab", false);
  if (a == ELF_STRPOOL_FAILED || b == ELF_STRPOOL_FAILED || c == ELF_STRPOOL_FAILED) return false;
  rec->symtab_hdr.sh_name = static_cast<uint32_t>(a);
  rec->strtab_hdr.sh_name = static_cast<uint32_t>(b);
  rec->shstrtab_hdr.sh_name = static_cast<uint32_t>(c);
  return true;
}

namespace {

// Of _kam_elf_emit_symbol_table: the value, size and section index of
// SYM in the output; false when no output section stands for its own.
bool place_internal_symbol(kam* abfd, asymbol* sym, bool relocatable, Elf_Internal_Sym* isym) {
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  elf_shndx_list* shndx = rec->symtab_shndx_list;
  const bool section_sym = (sym->flags & KAM_SYM_SECTION_SYM) != 0;
  Elf_Internal_Sym* form = elf_form_of(sym);
  asection* sec = sym->section;
  uint32_t shndx_value;
  // ELF keeps a common symbol's size in st_size and its alignment in st_value, while the generic
  // symbol holds the size as its value. Section symbols of common sections take the ordinary path
  // below.
  if (is_common(sec) && !section_sym) {
    isym->st_size = sym->value;
    if (form != nullptr && form->st_value != 0) {
      isym->st_value = form->st_value;
    } else {
      // With no alignment on record, one is derived from the size: the next power of two, capped
      // at 16. Size 5 gives 8, size 0 gives 1, and size 100 gives 16.
      uint64_t a = 1;
      if (sym->value <= 15) {
        while (a < sym->value) a <<= 1;
      } else {
        a = 16;
      }
      isym->st_value = a;
    }
    shndx_value = SHN_COMMON;
  } else {
    // Relocatable output stores an offset within the output section, other output an address.
    // Value 0x10 in an input section at output offset 0x200 gives 0x210, or 0x401210 when the
    // output section's address is 0x401000.
    uint64_t value = sym->value + sec->output_offset;
    asection* osec = sec->output_section != nullptr ? sec->output_section : sec;
    if (!relocatable) value += osec->vma;
    isym->st_value = value;
    isym->st_size = form != nullptr ? form->st_size : 0;
    sec = osec;
    // An absolute symbol with an ELF form may have had a special section index in its source
    // object. The ELF_SHN_COPY values stand for the symbol, string and index tables, whose numbers
    // belong to the output and so are looked up here instead of being copied.
    if (kam_is_abs_section(sec) && form != nullptr && form->st_shndx != 0) {
      const uint32_t v = form->st_shndx;
      switch (v) {
        case ELF_SHN_COPY_SYMTAB: shndx_value = rec->symtab_section; break;
        case ELF_SHN_COPY_DYNSYM: shndx_value = rec->dynsymtab_section; break;
        case ELF_SHN_COPY_STRTAB: shndx_value = lay->symbol_names_index; break;
        case ELF_SHN_COPY_SHSTRTAB: shndx_value = lay->section_names_index; break;
        case ELF_SHN_COPY_SHNDX: shndx_value = shndx != nullptr ? shndx->ndx : v; break;
        default:
          if (v == SHN_ABS || v == SHN_COMMON) {
            shndx_value = SHN_ABS;
          } else if (v >= 0xffffff00u && v < 0xffffff40u) {
            shndx_value = v;
          } else if (v >= 0xffffff45u && v <= 0xfffffffeu) {
            _kam_report_error("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.",
                              abfd, v);
            shndx_value = SHN_ABS;
          } else {
            shndx_value = SHN_ABS;
          }
      }
    } else {
      // The check below reads the current error, so a stale KAM_E_UNREPRESENTABLE from earlier
      // work must be cleared first or it could be taken for this lookup's failure.
      kam_set_error(KAM_E_OK);
      shndx_value = _kam_elf_index_of_section(abfd, sec);
      if (shndx_value == 0xfffffeffu && kam_current_error() == KAM_E_UNREPRESENTABLE) {
        // The section has no index of its own in this output, so a section of the same name in the
        // output stands in for it. If that fails too, the whole symbol table is given up.
        asection* same = kam_find_section(abfd, sec->name);
        shndx_value = same != nullptr ? _kam_elf_index_of_section(abfd, same) : 0xfffffeffu;
        if (shndx_value == 0xfffffeffu) {
          _kam_report_error("unable to find equivalent output section for symbol '%s' from section '%s'",
                            sym->name != nullptr ? sym->name : "<Local sym>", sec->name);
          kam_set_error(KAM_E_BAD_OPERATION);
          return false;
        }
      }
    }
  }
  isym->st_shndx = shndx_value;
  return true;
}

// Of _kam_elf_emit_symbol_table: the type, binding and other fields of SYM.
void set_internal_symbol_info(kam* abfd, asymbol* sym, Elf_Internal_Sym* isym) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  Elf_Internal_Sym* form = elf_form_of(sym);
  const bool section_sym = (sym->flags & KAM_SYM_SECTION_SYM) != 0;
  unsigned type;
  if (sym->flags & KAM_SYM_THREAD_LOCAL) type = STT_TLS;
  else if (sym->flags & KAM_SYM_GNU_INDIRECT_FUNCTION) type = STT_GNU_IFUNC;
  else if (sym->flags & KAM_SYM_FUNCTION) type = STT_FUNC;
  else if (sym->flags & KAM_SYM_OBJECT) type = STT_OBJECT;
  else if (sym->flags & KAM_SYM_RELC) type = STT_RELC;
  else if (sym->flags & KAM_SYM_SRELC) type = STT_SRELC;
  else type = STT_NOTYPE;
  // The section outranks the symbol's flags: a symbol flagged as an object but lying in a
  // thread-local section is still STT_TLS.
  if (sym->section->flags & KAM_SEC_THREAD_LOCAL) type = STT_TLS;
  if (form != nullptr && bed->adjust_output_symbol_type != nullptr)
    bed->adjust_output_symbol_type(isym, static_cast<int>(type));

  // The order of these cases is the rule: the first match wins. A symbol flagged both unique and
  // global becomes STB_GNU_UNIQUE, and one flagged weak and global becomes STB_WEAK. Section
  // symbols come first because their type is forced whatever the other flags say.
  unsigned bind;
  if (section_sym) {
    bind = (sym->flags & KAM_SYM_GLOBAL) ? STB_GLOBAL : STB_LOCAL;
    type = STT_SECTION;
  } else if (is_common(sym->section)) {
    bind = STB_GLOBAL;
    // A thread-local common symbol keeps STT_TLS; the others become STT_COMMON only when flagged
    // for it, and STT_OBJECT otherwise.
    if (type != STT_TLS) {
      const bool stt_common = (sym->flags & KAM_SYM_ELF_COMMON) != 0;
      type = stt_common ? STT_COMMON : STT_OBJECT;
    }
  } else if (kam_is_und_section(sym->section)) {
    // An undefined symbol is never given local binding, even if its flags say local, because
    // another object has to supply it.
    bind = (sym->flags & KAM_SYM_WEAK) ? STB_WEAK : STB_GLOBAL;
  } else if (sym->flags & KAM_SYM_FILE) {
    bind = STB_LOCAL;
    type = STT_FILE;
  } else if (sym->flags & KAM_SYM_LOCAL) {
    bind = STB_LOCAL;
  } else if (sym->flags & KAM_SYM_GNU_UNIQUE) {
    bind = STB_GNU_UNIQUE;
  } else if (sym->flags & KAM_SYM_WEAK) {
    bind = STB_WEAK;
  } else if (sym->flags & KAM_SYM_GLOBAL) {
    bind = STB_GLOBAL;
  } else {
    bind = STB_LOCAL;
  }
  isym->st_info = elf_st_info(bind, type);
  isym->st_other = form != nullptr ? form->st_other : 0;
  isym->st_target_internal = form != nullptr ? form->st_target_internal : 0;
}

}  // namespace

// Section indices must be assigned before this runs. On success the caller receives the name pool
// through POOL_OUT and has to write and destroy it; on failure the pool is already destroyed and
// POOL_OUT holds null. The object's symbol list is replaced by the sorted one, and each emitted
// symbol learns its table index through udata.
bool _kam_elf_emit_symbol_table(kam* abfd, elf_string_pool** pool_out, bool relocatable,
                                kam_link_info* info) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;
  *pool_out = nullptr;

  // 1. Section symbols by output index.
  uint32_t max_index = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (elf_section_index_of(s) > max_index) max_index = elf_section_index_of(s);
  const uint32_t slots = max_index + 1;
  auto** sect_syms = static_cast<asymbol**>(kam_obj_alloc_zeroed(abfd, slots * sizeof(asymbol*)));
  if (sect_syms == nullptr) return false;
  // Kept in the layout because _kam_elf_symbol_index_for_reloc uses this map after the table is
  // built.
  lay->section_symbols = sect_syms;
  lay->section_symbol_count = slots;
  asymbol** given = abfd->out_symbols;
  const uint32_t given_count = given != nullptr ? abfd->out_symbol_count : 0;
  for (uint32_t i = 0; i < given_count; i++) {
    asymbol* sym = given[i];
    if (ignored_symbol(abfd, sym)) continue;
    // Only a symbol at the very start of its output section can represent it. If several qualify
    // for one section, the last one given takes the slot.
    if ((sym->flags & KAM_SYM_SECTION_SYM) && sym->value == 0 && (sym->flags & KAM_SYM_SECTION_SYM_USED) &&
        sym->section->output_offset == 0 && !kam_is_abs_section(sym->section)) {
      asection* s = sym->section->owner == abfd ? sym->section : sym->section->output_section;
      if (s != nullptr && s->format_data != nullptr && s->owner == abfd) {
        const uint32_t ix = elf_section_index_of(s);
        if (ix < slots) sect_syms[ix] = sym;
      }
    }
  }

  // 2. Counting.
  uint64_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < given_count; i++) {
    if (ignored_symbol(abfd, given[i])) continue;
    (symbol_is_global(abfd, given[i]) ? globals : locals)++;
  }
  // A section contributes its own symbol only if one was made, it is not ignored, and the caller's
  // list supplied none for that index.
  auto own_symbol_wanted = [&](asection* s) {
    if (ignored_symbol(abfd, kam_section_symbol_if_made(s))) return false;
    const uint32_t ix = elf_section_index_of(s);
    return !(ix < slots && sect_syms[ix] != nullptr);
  };
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (own_symbol_wanted(s))
      (symbol_is_global(abfd, kam_section_symbol_if_made(s)) ? globals : locals)++;

  // 3. Ordering: locals first.
  const uint64_t count = locals + globals;
  // The extra slot leaves a null pointer after the last symbol and keeps the allocation nonempty
  // when there are no symbols.
  auto** ordered = static_cast<asymbol**>(kam_obj_alloc_zeroed(abfd, (count + 1) * sizeof(asymbol*)));
  if (ordered == nullptr) return false;
  // Two cursors fill one array in a single pass, because ELF requires local symbols ahead of the
  // rest. With 3 locals and 2 globals, locals take positions 0 to 2 and globals 3 and 4.
  uint64_t next_local = 0, next_global = locals;
  auto place = [&](asymbol* sym) {
    const uint64_t pos = symbol_is_global(abfd, sym) ? next_global++ : next_local++;
    // Reached only if the ordering pass accepts more symbols than the counting pass did.
    if (pos >= count) {
      _kam_assert_warning(__FILE__, __LINE__);
      return false;
    }
    ordered[pos] = sym;
    // Table entry 0 is the reserved null symbol, so position 0 becomes index 1. That also leaves
    // zero free to mean that a symbol was not emitted.
    sym->udata.i = pos + 1;
    return true;
  };
  for (uint32_t i = 0; i < given_count; i++)
    if (!ignored_symbol(abfd, given[i]) && !place(given[i])) return false;
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (own_symbol_wanted(s)) {
      const uint32_t ix = elf_section_index_of(s);
      asymbol* const own = kam_section_symbol_if_made(s);
      if (ix < slots) sect_syms[ix] = own;
      if (!place(own)) return false;
    }
  abfd->out_symbols = ordered;
  abfd->out_symbol_count = static_cast<uint32_t>(count);

  // 4. The pool and the headers.
  elf_string_pool* pool = _kam_elf_strpool_create();
  if (pool == nullptr) return false;
  Elf_Internal_Shdr* sh = &rec->symtab_hdr;
  sh->sh_type = SHT_SYMTAB;
  sh->sh_entsize = ci->sym_size;
  sh->sh_size = ci->sym_size * (count + 1);
  // sh_info is the index of the first non-local symbol: 3 locals plus the null entry give 4.
  sh->sh_info = static_cast<uint32_t>(locals + 1);
  sh->sh_addralign = uint64_t{1} << ci->log2_file_align;
  auto* out = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, sh->sh_size));
  elf_shndx_list* shndx = rec->symtab_shndx_list;
  kam_byte* shndx_out = nullptr;
  if (out == nullptr) {
    _kam_elf_strpool_destroy(pool);
    return false;
  }
  sh->contents = out;
  // The extended index table is filled only if its header was given a name. It holds one 4-byte
  // entry per symbol, the null symbol included, so both tables can be stepped through with the
  // same index.
  if (shndx != nullptr && shndx->hdr.sh_name != 0) {
    shndx_out = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, (count + 1) * 4));
    if (shndx_out == nullptr) {
      _kam_elf_strpool_destroy(pool);
      return false;
    }
    shndx->hdr.contents = shndx_out;
    shndx->hdr.sh_type = SHT_SYMTAB_SHNDX;
    shndx->hdr.sh_size = (count + 1) * 4;
    shndx->hdr.sh_addralign = 4;
    shndx->hdr.sh_entsize = 4;
  }

  // 5. The internal forms.
  auto* syms = static_cast<Elf_Internal_Sym*>(kam_heap_alloc_zeroed((count + 1) * sizeof(Elf_Internal_Sym)));
  if (syms == nullptr) {
    _kam_elf_strpool_destroy(pool);
    return false;
  }
  const bool name_sections = bed->want_section_symbol_names != nullptr && bed->want_section_symbol_names(abfd);
  // Releases the two things not tied to the object's own allocations: the temporary symbol array
  // and the pool.
  auto fail = [&]() {
    free(syms);
    _kam_elf_strpool_destroy(pool);
    return false;
  };
  for (uint64_t k = 0; k < count; k++) {
    asymbol* sym = ordered[k];
    Elf_Internal_Sym* isym = &syms[k + 1];
    const bool section_sym = (sym->flags & KAM_SYM_SECTION_SYM) != 0;
    // Section symbols usually go unnamed, leaving st_name at 0, since a reader can take the name
    // from the section. Backends that want names and global section symbols are the exceptions.
    if (!section_sym || name_sections || (sym->flags & KAM_SYM_GLOBAL)) {
      const uint64_t ix = _kam_elf_strpool_add(pool, sym->name, false);
      if (ix == ELF_STRPOOL_FAILED) return fail();
      // For now this is a pool index; the offset is unknown until suffixes are merged.
      isym->st_name = ix;
    }
    if (!place_internal_symbol(abfd, sym, relocatable, isym)) return fail();
    set_internal_symbol_info(abfd, sym, isym);
  }

  // 6. Names to offsets; the symbols out.
  if (!_kam_elf_strpool_merge_suffixes(pool)) return fail();
  for (uint64_t k = 0; k <= count; k++) {
    Elf_Internal_Sym* isym = &syms[k];
    if (isym->st_name != 0) isym->st_name = _kam_elf_strpool_offset_of(pool, isym->st_name);
    // The callback sees the symbol with its final name offset but before it is encoded, so changes
    // it makes reach the output. It is also called for the null symbol, with index 0.
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->on_symtab_symbol != nullptr)
      info->callbacks->on_symtab_symbol(k, isym);
    ci->sym_out(abfd, isym, out + k * ci->sym_size, shndx_out != nullptr ? shndx_out + k * 4 : nullptr);
  }
  free(syms);

  // 7. The string table header.
  *pool_out = pool;
  Elf_Internal_Shdr* st = &rec->strtab_hdr;
  // Only the size is known here. The header gets no contents, because the strings stay in the pool
  // handed to the caller.
  st->sh_size = _kam_elf_strpool_total_bytes(pool);
  st->sh_type = SHT_STRTAB;
  st->sh_flags = bed->strtab_section_flags;
  st->sh_addr = 0;
  st->sh_entsize = 0;
  st->sh_link = 0;
  st->sh_info = 0;
  st->sh_addralign = 1;
  return true;
}

// Returns the table index a relocation must use, or -1 with an error set. The low 32 bits of udata
// hold the index that _kam_elf_emit_symbol_table stored. A section symbol that was not emitted
// itself borrows the index of the one emitted for its output section, and caches it so the next
// relocation finds it at once.
int64_t _kam_elf_symbol_index_for_reloc(kam* abfd, asymbol** slot) {
  asymbol* sym = *slot;
  if ((sym->udata.i & 0xffffffffu) != 0) return static_cast<int64_t>(sym->udata.i & 0xffffffffu);
  elf_output_layout* lay = elf_object_of(abfd)->output;
  if (sym->flags & KAM_SYM_SECTION_SYM) {
    asection* s = sym->section;
    // A section of another object is replaced by the output section it went into, since the map
    // covers this object's sections only.
    if (s != nullptr && s->owner != abfd) s = s->output_section;
    if (s != nullptr && s->owner == abfd && s->format_data != nullptr && lay != nullptr) {
      const uint32_t ix = elf_section_index_of(s);
      if (ix < lay->section_symbol_count && lay->section_symbols[ix] != nullptr) {
        sym->udata.i = lay->section_symbols[ix]->udata.i;
        return static_cast<int64_t>(sym->udata.i & 0xffffffffu);
      }
    }
  }
  _kam_report_error("%pB: symbol `%s' required but not present", abfd, sym->name);
  kam_set_error(KAM_E_NO_SYMBOLS);
  return -1;
}

// Completes the file in a fixed order: relocations, offsets for headers still waiting, the final
// name table, section contents, then the file headers. Each step depends on the ones before it:
// offsets need final sizes, and name offsets need every name to be in the pool.
bool _kam_elf_write_object(kam* abfd) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const elf_class_info* ci = bed->class_info;
  // Layout is normally done when the first contents are set; an output that never received any is
  // laid out now.
  if (!abfd->output_begun && !_kam_elf_lay_out_file(abfd, nullptr)) return false;
  if (abfd->direction == kam_dir_both) {
    KAM_ASSERT(abfd->output_begun);
    return true;
  }
  elf_object_record* rec = elf_object_of(abfd);
  elf_output_layout* lay = rec->output;

  if (ci->put_relocs != nullptr) {
    bool failed = false;
    // Every section is visited even after a failure, as the flag is examined only once the loop
    // ends.
    for (asection* s = abfd->sections; s != nullptr; s = s->next) ci->put_relocs(abfd, s, &failed);
    if (failed) return false;
  }

  const bool has_shdrs = !(abfd->file_flags & KAM_FILE_NO_SECTION_HEADERS);
  const bool exec_like = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) || abfd->kind == kam_kind_core;
  // Gives a header the next aligned offset and returns where the following one may start;
  // SHT_NOBITS takes no file space. Relocatable files cap the alignment at the class's file
  // alignment: with sh_addralign 16, a cap of 8 and offset 0x45, the section goes to 0x48, whereas
  // an executable would use 0x50.
  auto place = [&](Elf_Internal_Shdr* h, uint64_t off) {
    uint64_t a = h->sh_addralign > 1 ? lowest_set_bit(h->sh_addralign) : 1;
    if (!exec_like) {
      const uint64_t fa = uint64_t{1} << ci->log2_file_align;
      if (ci->log2_file_align == 0) a = 1;
      else if (fa < a) a = fa;
    }
    off = round_up(off, a);
    h->sh_offset = off;
    if (h->kam_section != nullptr) h->kam_section->filepos = static_cast<file_ptr>(off);
    return h->sh_type == SHT_NOBITS ? off : off + h->sh_size;
  };
  if (has_shdrs) {
    uint64_t off = static_cast<uint64_t>(lay->next_file_offset);
    for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
      Elf_Internal_Shdr* h = rec->section_headers[i];
      // Headers that already have an offset were placed during layout and must not move.
      if (h == nullptr || h->sh_offset != ELF_OFFSET_DEFERRED) continue;
      // The section-name table has to wait: the names added in this loop still change its size.
      if (i == lay->section_names_index) continue;
      asection* sec = h->kam_section;
      if (sec == nullptr || h->sh_type == SHT_REL || h->sh_type == SHT_RELA) {
        off = place(h, off);
        continue;
      }
      // The header is refreshed from the section here because the size and contents may have been
      // set after the header was built.
      if (name_is_ctf(sec->name)) {
        h->sh_size = sec->size;
        h->contents = sec->contents;
      }
      if (h->sh_name == ELF_NAME_DEFERRED) {
        // Debugging sections whose naming waited for compression: the
        // contents held in the header are compressed (or kept plain when
        // that is not smaller), and a section compressed under the legacy
        // header takes its ".zdebug" name.
        kam_byte* held = h->contents;
        h->contents = nullptr;
        if (held != nullptr && sec->size == 0)
          free(held);
        else if (held != nullptr && !kam_compress_section_buffer(abfd, sec, held))
          return false;
        // Under the ELF compression header a section keeps its ".debug" name, and the section
        // flags mark the compression; only the legacy form signals it by name.
        if (sec->section_state.compress_state == KAM_SECTION_COMPRESSED_DONE &&
            !(abfd->file_flags & KAM_FILE_COMPRESS_ELF_HEADER) && sec->name[0] != '\0' &&
            sec->name[1] == 'd') {
          const char* zname = _kam_elf_zdebug_name(abfd, sec->name);
          if (zname == nullptr) return false;
          kam_change_section_name(sec, zname);
        }
        const uint64_t ix = _kam_elf_strpool_add(lay->section_names, sec->name, false);
        if (ix == ELF_STRPOOL_FAILED) return false;
        h->sh_name = static_cast<uint32_t>(ix);
        elf_section_record* d = elf_section_of(sec);
        // Relocation section names are built from the section's name, so they had to wait for it
        // as well: ".rela" and ".zdebug_info" give ".rela.zdebug_info".
        for (kam_elf_section_reloc_data* r : {elf_rel_slot_if_made(d), &d->rela}) {
          if (r == nullptr) continue;
          if (r->hdr == nullptr) continue;
          const char* prefix = r != &d->rela ? ".rel" : ".rela";
          const size_t len = strlen(prefix) + strlen(sec->name) + 1;
          char* full = static_cast<char*>(kam_obj_alloc(abfd, len));
          if (full == nullptr) return false;
          snprintf(full, len, "%s%s", prefix, sec->name);
          const uint64_t rix = _kam_elf_strpool_add(lay->section_names, full, false);
          if (rix == ELF_STRPOOL_FAILED) return false;
          r->hdr->sh_name = static_cast<uint32_t>(rix);
        }
        // The size may have shrunk through compression, so it must be copied before the section is
        // placed. The buffer then passes from the section to the header, which is what the writing
        // loop below reads.
        h->sh_size = sec->size;
        h->contents = sec->contents;
        sec->contents = nullptr;
      }
      off = place(h, off);
    }
    // From here on no name may be added, since merging settles both the table's size and its
    // offsets.
    if (!_kam_elf_strpool_merge_suffixes(lay->section_names)) return false;
    Elf_Internal_Shdr* sh = &rec->shstrtab_hdr;
    sh->sh_size = _kam_elf_strpool_total_bytes(lay->section_names);
    off = place(sh, off);
    rec->ehdr.e_shoff = round_up(off, uint64_t{1} << ci->log2_file_align);
    lay->next_file_offset = static_cast<int64_t>(rec->ehdr.e_shoff + uint64_t{rec->ehdr.e_shnum} * rec->ehdr.e_shentsize);
  }

  for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
    Elf_Internal_Shdr* h = rec->section_headers[i];
    if (h == nullptr) continue;
    // Turns the pool index into an offset in place, so it must happen exactly once per header; a
    // second pass would read the offset as an index.
    if (has_shdrs && h->sh_name != ELF_NAME_DEFERRED)
      h->sh_name = static_cast<uint32_t>(_kam_elf_strpool_offset_of(lay->section_names, h->sh_name));
    // The backend sees the header after its name and offset are settled but before its contents
    // are written.
    if (bed->adjust_output_section_header != nullptr && !bed->adjust_output_section_header(abfd, h))
      return false;
    if (h->contents != nullptr && h->sh_type != SHT_NOBITS) {
      if (kam_set_position(abfd, static_cast<file_ptr>(h->sh_offset), SEEK_SET) != 0 ||
          kam_write_bytes(h->contents, h->sh_size, abfd) != h->sh_size)
        return false;
    }
  }
  // This table is written straight from the pool, as its header carries no contents pointer.
  if (lay->section_names != nullptr && rec->shstrtab_hdr.sh_offset != 0 &&
      rec->shstrtab_hdr.sh_offset != ELF_OFFSET_DEFERRED) {
    if (kam_set_position(abfd, static_cast<file_ptr>(rec->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !_kam_elf_strpool_write(abfd, lay->section_names))
      return false;
  }
  if (bed->after_writing != nullptr && !bed->after_writing(abfd)) return false;
  // The headers go out after the backend hooks have run, so changes those hooks made to them are
  // included.
  if (!ci->put_file_headers(abfd)) return false;
  // Every name has been converted and written: the pool is done with.
  _kam_elf_strpool_destroy(lay->section_names);
  lay->section_names = nullptr;
  // These writers run last, with the headers already in the file. The section-name pool is gone by
  // now, so they cannot look up or add names.
  if (lay->build_id_writer != nullptr && !lay->build_id_writer(abfd)) return false;
  if (lay->package_note_writer != nullptr && !lay->package_note_writer(abfd)) return false;
  return true;
}

// A core file needs no path of its own: the object's kind already selects ET_CORE in the file
// header and the uncapped section alignment used for executables.
bool _kam_elf_write_core(kam* abfd) { return _kam_elf_write_object(abfd); }
