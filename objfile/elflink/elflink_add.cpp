// Adding the global symbols of an ELF relocatable object to the link table:
// warning sections, the per-symbol intake (sections, commons, versions,
// merging, flags, sizes, types, visibility, dynamic symbols), the aliases
// of single-'@' versioned definitions and the LTO reference marks.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

bool is_plugin(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0; }
bool is_common_sec(const asection* s) {
  return s != nullptr && (kam_is_com_section(s) || (s->flags & KAM_SEC_COMMON) != 0);
}

bool is_common_definition(const elf_backend_data* bed, const Elf_Internal_Sym* sym) {
  return bed->is_common_definition != nullptr ? bed->is_common_definition(sym)
                                              : _kam_elf_symbol_in_common(sym);
}

bool discarded_section(const asection* sec) {
  return !kam_is_abs_section(sec) && sec->output_section != nullptr &&
         kam_is_abs_section(sec->output_section) &&
         sec->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         sec->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// The index of the lowest set bit of the low 32 bits of V (64 for none).
unsigned low_bit_index(kam_vma v) {
  const uint32_t w = static_cast<uint32_t>(v);
  return w == 0 ? 64u : static_cast<unsigned>(__builtin_ctz(w));
}

// Warning sections: ".gnu.warning.SYMBOL" carries the text of a warning
// given when SYMBOL is used.
bool add_warning_sections(kam* abfd, kam_link_info* info, bool collect) {
  static constexpr char kPrefix[] = ".gnu.warning.";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  // A file without a section of the ".gnu" family has none to look at.
  if (!kam_file_section_names_seen(abfd, KAM_NAMES_GNU)) return true;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if (s->name == nullptr || strncmp(s->name, kPrefix, kPrefixLen) != 0) continue;
    const char* name = s->name + kPrefixLen;
    if ((abfd->file_flags & KAM_FILE_DYNAMIC) != 0) {
      kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, false, false, true);
      if (h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined))
        continue;
    }
    const kam_size_type size = s->size;
    const uint64_t readable = kam_readable_size(abfd);
    if (readable != 0 && size > readable) {
      kam_set_error(KAM_E_TRUNCATED);
      return false;
    }
    auto* text = static_cast<char*>(kam_obj_alloc(abfd, size + 1));
    if (text == nullptr) return false;
    if (size != 0 && !kam_fetch_section_data(abfd, s, text, 0, size)) return false;
    text[size] = '\0';
    if (!_kam_generic_link_add_one_symbol(info, abfd, name, KAM_SYM_WARNING, s, 0, text, false,
                                          collect, nullptr))
      return false;
    if (kam_link_executable(info)) {
      s->size = 0;
      s->flags |= KAM_SEC_EXCLUDE;
    }
  }
  return true;
}

// Marks the names that relocations of a real object use, so that the
// plug-in host knows which IR definitions the object needs.
bool mark_relocation_references(kam* abfd, kam_link_info* info, uint64_t extsymoff,
                                uint64_t extsymcount, kam_link_hash_entry** hashes) {
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const unsigned shift = ci->elf_class == elfc::ELFCLASS32 ? 8 : 32;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & KAM_SEC_RELOC) == 0 || (s->flags & (KAM_SEC_EXCLUDE | KAM_SEC_DEBUGGING)) != 0 ||
        s->reloc_count == 0)
      continue;
    Elf_Internal_Rela* relocs = _kam_elf_load_relocs_with_info(abfd, info, s, nullptr, nullptr,
                                                               _kam_elf_may_keep_memory(info));
    if (relocs == nullptr) return false;
    for (uint32_t i = 0; i < s->reloc_count; i++) {
      const uint64_t index = relocs[i].r_info >> shift;
      if (index < extsymoff || index - extsymoff >= extsymcount) continue;
      kam_link_hash_entry* h = hashes[index - extsymoff];
      if (h != nullptr) h->regular_ref = 1;
    }
    _kam_elf_free_relocs(s, relocs);
  }
  return true;
}

struct heap_free {
  void operator()(void* p) const { free(p); }
};

// Whether an object can hold the output's dynamic sections: of the
// output's vector, or of one whose relocations the output takes (an
// object of the same machine made for another system).
bool same_link_vector(const elf_backend_data* bed, const kam* abfd, const kam* output) {
  if (abfd->target == output->target) return true;
  return bed->reloc_vectors_compatible != nullptr && output->target->flavour == kam_flavour_elf &&
         elf_backend_of(output)->machine == bed->machine &&
         bed->reloc_vectors_compatible(abfd->target, output->target);
}

bool is_function_type(const elf_backend_data* bed, unsigned t) {
  return t != STT_NOTYPE &&
         (bed->is_code_type != nullptr ? bed->is_code_type(t) : (t == STT_FUNC || t == STT_GNU_IFUNC));
}

// The strong definition at the end of a weak alias ring.
elf_link_hash_entry* weak_definition_of(elf_link_hash_entry* h) {
  for (uint32_t i = 0; h->weak_alias_member && h->alias_or_hash.weak_alias != nullptr && i < (1u << 20); i++)
    h = h->alias_or_hash.weak_alias;
  return h;
}

// Weak data definitions of a shared library join the ring of the strong
// definition at the same place (the largest, then the last in the sort
// order), so that a copy of the data serves every name.
bool link_weak_aliases(kam_link_info* info, kam_link_hash_entry** hashes, uint64_t count,
                       const std::vector<elf_link_hash_entry*>& weak_list) {
  std::vector<elf_link_hash_entry*> strong;
  const elf_backend_data* bed = elf_link_backend(info);
  for (uint64_t i = 0; i < count; i++) {
    if (hashes[i] == nullptr) continue;
    elf_link_hash_entry* h = elf_entry_of(hashes[i]);
    if (h->base.type == link_sym_defined && !is_function_type(bed, h->sym_type)) strong.push_back(h);
  }
  std::sort(strong.begin(), strong.end(), [](elf_link_hash_entry* a, elf_link_hash_entry* b) {
    return elf_sort_alias_candidates(&a, &b) < 0;
  });
  strong.erase(std::unique(strong.begin(), strong.end()), strong.end());
  auto key_less = [](elf_link_hash_entry* e, const std::pair<kam_vma, uint32_t>& k) {
    const uint32_t id = e->base.def_section != nullptr ? e->base.def_section->id : 0;
    const int64_t d = static_cast<int64_t>(e->base.def_value - k.first);
    return d < 0 || (d == 0 && id < k.second);
  };
  for (elf_link_hash_entry* w : weak_list) {
    if (!elf_entry_defined(w) || w->weak_alias_member) continue;
    const std::pair<kam_vma, uint32_t> key{
        w->base.def_value, w->base.def_section != nullptr ? w->base.def_section->id : 0};
    auto lo = std::lower_bound(strong.begin(), strong.end(), key, key_less);
    auto hi = lo;
    while (hi != strong.end() && !key_less(*hi, key) && (*hi)->base.def_value == key.first &&
           ((*hi)->base.def_section != nullptr ? (*hi)->base.def_section->id : 0) == key.second)
      ++hi;
    elf_link_hash_entry* def = nullptr;
    for (auto it = hi; it != lo;) {
      --it;
      if (*it != w) {
        def = *it;
        break;
      }
    }
    if (def == nullptr) continue;
    // The ring: def -> ... -> last member -> def.
    elf_link_hash_entry* last = def->alias_or_hash.weak_alias;
    if (last == nullptr) {
      def->alias_or_hash.weak_alias = w;
      w->alias_or_hash.weak_alias = def;
    } else {
      w->alias_or_hash.weak_alias = def;
      elf_link_hash_entry* p = def;
      for (uint32_t i = 0; p->alias_or_hash.weak_alias != def && i < (1u << 20); i++)
        p = p->alias_or_hash.weak_alias;
      p->alias_or_hash.weak_alias = w;
    }
    w->weak_alias_member = 1;
    if (w->dynsym_index != -1 && def->dynsym_index == -1 &&
        !_kam_elf_enter_dynamic_symbol(info, def))
      return false;
    if (def->dynsym_index != -1 && w->dynsym_index == -1 &&
        !_kam_elf_enter_dynamic_symbol(info, w))
      return false;
  }
  return true;
}

}  // namespace

namespace {

bool add_object_symbols(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || (abfd->file_flags & KAM_FILE_NO_SECTION_HEADERS) != 0) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  const elf_backend_data* bed = elf_backend_of(abfd);
  elf_link_table* table = elf_link_table_of(info);
  const bool collect = elf_backend_flag(bed, ELF_BE_COLLECT);
  const bool dynamic = (abfd->file_flags & KAM_FILE_DYNAMIC) != 0;
  if (dynamic) {
    // A shared library joins only a final link of its own target.
    if (kam_link_relocatable(info)) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
    if (table == nullptr || info->output == nullptr || abfd->target != info->output->target) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
    }
  }

  // An IR object's references are tracked by name for the plug-in host.
  if (is_plugin(abfd) && table != nullptr && table->first_hash == nullptr &&
      !elf_first_hash_create(table)) {
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: first_hash failed to create: %E\n");
    return false;
  }

  // An object of an alternate machine code is accepted with a note.
  const uint32_t machine = rec->ehdr.e_machine;
  if (info->warn_alternate_em && static_cast<int32_t>(machine) != bed->machine &&
      ((bed->machine_alt1 != 0 && static_cast<int32_t>(machine) == bed->machine_alt1) ||
       (bed->machine_alt2 != 0 && static_cast<int32_t>(machine) == bed->machine_alt2)))
    _kam_report_error("alternate ELF machine code found (%d) in %pB, expecting %d",
                      static_cast<int>(machine), abfd, static_cast<int>(bed->machine));

  if (!add_warning_sections(abfd, info, collect)) return false;

  // Position-independent and exporting links need the dynamic sections
  // before any symbol comes in.
  const bool just_syms = abfd->sections != nullptr &&
                         abfd->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS;
  if (!dynamic && !just_syms && table != nullptr && info->output != nullptr &&
      same_link_vector(bed, abfd, info->output) &&
      (kam_link_pic(info) ||
       (kam_link_executable(info) && info->no_interpreter &&
        (info->export_dynamic || info->dynamic))) &&
      !_kam_elf_build_dynamic_sections(abfd, info))
    return false;

  // A shared library: its .dynamic entries and its name; a library already
  // in the link adds nothing.
  unsigned lib_class = dynamic ? kam_elf_query_dyn_lib_class(abfd) : 0;
  bool add_needed = !dynamic || (lib_class & (lib_as_needed | lib_from_needed | lib_no_needed)) == 0;
  if (dynamic) {
    if (just_syms) KAM_ABORT();
    bool already = false;
    if (!elf_shared_prepare(abfd, info, add_needed, &already)) return false;
    if (already) return true;
  }

  // The global symbols and the file's symbol-entry array.
  const bool use_dynsym = dynamic && rec->dynsymtab_section != 0;
  Elf_Internal_Shdr* symtab_hdr = use_dynsym ? &rec->dynsymtab_hdr : &rec->symtab_hdr;
  const uint64_t symcount = (use_dynsym || rec->symtab_section != 0)
                                ? symtab_hdr->sh_size / bed->class_info->sym_size
                                : 0;
  uint64_t extsymoff = rec->bad_symtab ? 0 : symtab_hdr->sh_info;
  if (extsymoff > symcount) extsymoff = symcount;
  const uint64_t extsymcount = symcount - extsymoff;
  std::unique_ptr<Elf_Internal_Sym, heap_free> isymbuf;
  kam_link_hash_entry** hashes = rec->sym_hashes;
  if (extsymcount != 0) {
    isymbuf.reset(kam_elf_get_elf_syms(abfd, symtab_hdr, extsymcount, extsymoff, nullptr, nullptr,
                                       nullptr));
    if (isymbuf == nullptr) return false;
    if (hashes == nullptr) {
      hashes = static_cast<kam_link_hash_entry**>(
          kam_obj_alloc_zeroed(abfd, extsymcount * sizeof(kam_link_hash_entry*)));
      if (hashes == nullptr) return false;
      rec->sym_hashes = hashes;
    }
  }

  // A shared library's versions; for an as-needed one, the journal that
  // takes its symbols back out when nothing uses it.
  std::unique_ptr<uint16_t, heap_free> version_words;
  uint64_t version_count = 0;
  elf_as_needed_journal* journal = nullptr;
  struct journal_guard {
    elf_link_table* table;
    elf_as_needed_journal** j;
    ~journal_guard() {
      if (*j != nullptr) elf_journal_free(table, *j);
    }
  } guard{table, &journal};
  if (dynamic) {
    if (!_kam_elf_load_version_records(abfd, info->default_imported_symver)) return false;
    uint16_t* words = nullptr;
    if (!elf_shared_version_words(abfd, &words, &version_count)) return false;
    version_words.reset(words);
    if (words != nullptr && extsymcount != 0 && extsymoff >= version_count) {
      _kam_report_error("%pB: invalid version offset %lx (max %lx)", abfd,
                        static_cast<unsigned long>(extsymoff),
                        static_cast<unsigned long>(version_count));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    if ((lib_class & lib_as_needed) != 0) {
      if (bed->as_needed_notice != nullptr && !bed->as_needed_notice(abfd, info, 0)) return false;
      // Every global may add a versioned name and its two plain forms:
      // room for them now keeps the table from growing meanwhile.
      kam_hash_reserve(&info->hash->table, 3 * extsymcount);
      journal = elf_journal_begin(table);
    }
  }

  if (abfd->lto_kind == lto_ir_only && !kam_link_relocatable(info))
    _kam_report_error("%pB: plugin needed to handle lto object", abfd);

  // The symbols.
  const char* symtab_name = nullptr;
  std::vector<elf_link_hash_entry*> nondefault;
  const bool type_change_default = elf_backend_flag(bed, ELF_BE_TYPE_CHANGE_OK);
  const bool plugin = is_plugin(abfd);
  Elf_Internal_Sym* syms = isymbuf.get();
  std::vector<elf_link_hash_entry*> weak_list;

  // The table takes every global at most once more: one rehash now rather
  // than several on the way.  Names and lookups are random accesses into
  // big tables, so a few symbols ahead the name is fetched, then hashed and
  // its bucket slot fetched, then the first entry of its chain.
  constexpr uint64_t kStage = 8;
  constexpr uint64_t kRing = 4 * kStage;
  const char* ahead_name[kRing];
  uint64_t ahead_hash[kRing];
  size_t ahead_length[kRing];
  uint32_t ahead_slot[kRing];
  kam_hash_table* htab = table != nullptr ? &info->hash->table : nullptr;
  const char* strtab = nullptr;
  uint64_t strtab_size = 0;
  if (htab != nullptr && extsymcount != 0 && symtab_hdr->sh_link < rec->num_elf_sections &&
      rec->section_headers[symtab_hdr->sh_link] != nullptr &&
      rec->section_headers[symtab_hdr->sh_link]->sh_type == SHT_STRTAB &&
      kam_elf_load_string_section(abfd, symtab_hdr->sh_link) != nullptr) {
    // Hashing ahead needs every name to end inside the table.
    const Elf_Internal_Shdr* sh = rec->section_headers[symtab_hdr->sh_link];
    if (sh->contents != nullptr && sh->sh_size != 0 && sh->contents[sh->sh_size - 1] == '\0') {
      strtab = reinterpret_cast<const char*>(sh->contents);
      strtab_size = sh->sh_size;
    }
  }
  auto fetch_name = [&](uint64_t k) {
    const uint64_t off = syms[k].st_name;
    const char* n = strtab != nullptr && off < strtab_size ? strtab + off : nullptr;
    ahead_name[k % kRing] = n;
    if (n != nullptr) __builtin_prefetch(n);
  };
  auto hash_name = [&](uint64_t k) {
    const char* n = ahead_name[k % kRing];
    ahead_length[k % kRing] = 0;
    ahead_hash[k % kRing] = n != nullptr ? kam_hash_string(n, &ahead_length[k % kRing]) : 0;
    ahead_slot[k % kRing] = kam_hash_prefetch_slot(htab, ahead_hash[k % kRing]);
  };
  if (htab != nullptr) {
    kam_hash_reserve(htab, extsymcount);
    for (uint64_t k = 0; k < 3 * kStage && k < extsymcount; k++) fetch_name(k);
    for (uint64_t k = 0; k < 2 * kStage && k < extsymcount; k++) hash_name(k);
    for (uint64_t k = 0; k < kStage && k < extsymcount; k++)
      kam_hash_prefetch_chain(htab, ahead_slot[k % kRing]);
    for (uint64_t k = 0; k < kStage / 2 && k < extsymcount; k++)
      kam_hash_prefetch_key(htab, ahead_slot[k % kRing], ahead_hash[k % kRing]);
  }

  for (uint64_t i = 0; i < extsymcount; i++) {
    Elf_Internal_Sym* isym = &syms[i];
    if (htab != nullptr) {
      if (i + 3 * kStage < extsymcount) fetch_name(i + 3 * kStage);
      if (i + 2 * kStage < extsymcount) hash_name(i + 2 * kStage);
      if (i + kStage < extsymcount) kam_hash_prefetch_chain(htab, ahead_slot[(i + kStage) % kRing]);
      if (i + kStage / 2 < extsymcount) {
        const uint64_t k = (i + kStage / 2) % kRing;
        kam_hash_prefetch_key(htab, ahead_slot[k], ahead_hash[k]);
      }
    }
    flagword flags = 0;
    kam_vma value = isym->st_value;
    bool common = is_common_definition(bed, isym);
    if (common && info->inhibit_common_definition) {
      isym->st_shndx = SHN_UNDEF;
      common = false;
    }

    // Binding.
    const unsigned bind = elf_st_bind(isym->st_info);
    switch (bind) {
      case STB_LOCAL:
        if (rec->bad_symtab) continue;
        if (symtab_name == nullptr)
          symtab_name = kam_elf_string_at(abfd, rec->ehdr.e_shstrndx, symtab_hdr->sh_name);
        _kam_report_error("%pB: %s local symbol at index %lu (>= sh_info of %lu)", abfd,
                          symtab_name != nullptr ? symtab_name : "",
                          static_cast<unsigned long>(extsymoff + i),
                          static_cast<unsigned long>(extsymoff));
        if (dynamic) continue;
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      case STB_GLOBAL:
        if (isym->st_shndx != SHN_UNDEF && !common) flags = KAM_SYM_GLOBAL;
        break;
      case STB_WEAK:
        // A weak common is allocated as a common by a final link: it has no
        // section of its own to be weakly defined in.
        if (!common || kam_link_relocatable(info)) flags = KAM_SYM_WEAK;
        break;
      case STB_GNU_UNIQUE:
        flags = KAM_SYM_GNU_UNIQUE;
        break;
      default:
        break;
    }

    // Section.
    asection* sec;
    bool discarded = false;
    if (isym->st_shndx == SHN_UNDEF) {
      sec = kam_und_section();
    } else if (isym->st_shndx == SHN_ABS) {
      sec = kam_abs_section();
    } else if (isym->st_shndx == SHN_COMMON) {
      sec = kam_com_section();
      value = isym->st_size;
    } else {
      sec = kam_elf_section_by_index(abfd, isym->st_shndx);
      if (sec == nullptr) {
        sec = kam_abs_section();
      } else if (discarded_section(sec)) {
        sec = kam_und_section();
        isym->st_shndx = SHN_UNDEF;
        discarded = true;
      } else if ((abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0) {
        value -= sec->vma;
      }
    }

    // Name.
    // (The string table checked above answers directly.)
    const char* name = strtab != nullptr && isym->st_name != 0 && isym->st_name < strtab_size
                           ? strtab + isym->st_name
                       : isym->st_name <= UINT32_MAX
                           ? kam_elf_string_at(abfd, symtab_hdr->sh_link,
                                               static_cast<unsigned>(isym->st_name))
                           : nullptr;
    if (name == nullptr) return false;

    // Special commons and the backend's say.
    if (isym->st_shndx == SHN_COMMON && plugin) {
      asection* c = kam_find_section(abfd, "COMMON");
      if (c == nullptr)
        c = kam_create_section_with_flags(
            abfd, "COMMON", KAM_SEC_ALLOC | KAM_SEC_COMMON | KAM_SEC_EXCLUDE | KAM_SEC_KEEP);
      if (c == nullptr) return false;
      sec = c;
    } else if (isym->st_shndx == SHN_COMMON && elf_st_type(isym->st_info) == STT_TLS &&
               !kam_link_relocatable(info)) {
      asection* c = kam_find_section(abfd, ".tcommon");
      if (c == nullptr)
        c = kam_create_section_with_flags(abfd, ".tcommon",
                                          KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL | KAM_SEC_COMMON |
                                              KAM_SEC_LINKER_CREATED);
      if (c == nullptr) return false;
      sec = c;
    } else if (bed->on_symbol_added != nullptr) {
      if (!bed->on_symbol_added(abfd, info, isym, &name, &flags, &sec, &value)) return false;
      if (name == nullptr) continue;
    }

    if (elf_st_type(isym->st_info) == STT_TLS && sec->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
      continue;
    bool definition = !kam_is_und_section(sec) && !is_common_sec(sec);
    bool size_change_ok = false;
    bool type_change_ok = type_change_default;
    bool old_weak = false;
    bool matched = false;
    unsigned old_alignment = 0;
    kam* old_file = nullptr;
    kam* override = nullptr;
    unsigned vernum = 0;
    elf_link_hash_entry* entry = nullptr;

    if (table != nullptr) {
      // Versions.
      uint32_t word = info->default_imported_symver ? rec->cverdefs : 0;
      if (version_words != nullptr) {
        if (extsymoff + i >= version_count) {
          _kam_report_error("%pB: not enough version information", abfd);
          kam_set_error(KAM_E_BAD_VALUE);
          return false;
        }
        word = version_words.get()[extsymoff + i];
      }
      vernum = word & 0x7fff;
      const bool hidden = (word & 0x8000) != 0;
      const unsigned t = elf_st_type(isym->st_info);
      const bool func = t != STT_NOTYPE && (bed->is_code_type != nullptr
                                                ? bed->is_code_type(t)
                                                : (t == STT_FUNC || t == STT_GNU_IFUNC));
      if (hidden || (vernum > 1 && (!kam_is_abs_section(sec) || func))) {
        const char* verstr = nullptr;
        if (!kam_is_und_section(sec)) {
          if (vernum > rec->cverdefs) {
            _kam_report_error("%pB: %s: invalid version %u (max %d)", abfd, name, vernum,
                              static_cast<int>(rec->cverdefs));
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
          verstr = vernum > 1 && rec->verdef != nullptr ? rec->verdef[vernum - 1].vd_nodename : "";
          if (verstr == nullptr) verstr = "";
        } else {
          for (Elf_Internal_Verneed* t = rec->verref; t != nullptr && verstr == nullptr;
               t = t->vn_nextref)
            for (Elf_Internal_Vernaux* a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
              if (a->vna_other == vernum) {
                verstr = a->vna_nodename;
                break;
              }
          if (verstr == nullptr) {
            _kam_report_error("%pB: %s: invalid needed version %d", abfd, name,
                              static_cast<int>(vernum));
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
        }
        const size_t nl = strlen(name);
        const size_t vl = strlen(verstr);
        const bool doubled = !hidden && !kam_is_und_section(sec);
        char* versioned =
            static_cast<char*>(kam_hash_table_alloc(&info->hash->table, nl + vl + 3));
        if (versioned == nullptr) return false;
        memcpy(versioned, name, nl);
        size_t at = nl;
        versioned[at++] = '@';
        if (doubled) versioned[at++] = '@';
        memcpy(versioned + at, verstr, vl + 1);
        name = versioned;
      }
      if (abfd->hide_symbols && !kam_is_und_section(sec) &&
          elf_st_visibility(isym->st_other) != STV_INTERNAL)
        isym->st_other = static_cast<uint8_t>((isym->st_other & ~3u) | STV_HIDDEN);

      // Merge with what the table knows of the name.
      if (journal != nullptr) elf_journal_save_name(table, journal, name);
      bool skip = false;
      // The name hashed ahead serves while it is still the symbol's own.
      kam_hashed_name known_name;
      const kam_hashed_name* known = nullptr;
      if (htab != nullptr && name == ahead_name[i % kRing]) {
        known_name = {ahead_hash[i % kRing], ahead_length[i % kRing]};
        known = &known_name;
      }
      if (!elf_link_resolve_symbol_clash(abfd, info, name, isym, &sec, &value, &entry, &old_file,
                                         &old_weak, &old_alignment, &skip, &override,
                                         &type_change_ok, &size_change_ok, &matched, known))
        return false;
      if (skip) continue;
      // A symbol that only overrides is no definition.
      if (override != nullptr && matched) {
        elf_link_hash_entry* f = elf_follow_links(entry);
        bool keep = false;
        if (table->first_hash != nullptr && f->base.regular_ref &&
            (lib_class & lib_as_needed) != 0) {
          auto* fh = reinterpret_cast<elf_first_hash_entry*>(
              kam_hash_find(table->first_hash, name, false, false));
          keep = fh != nullptr && fh->file == abfd;
        }
        if (!keep) definition = false;
      }
      // The version definition of a versioned definition.
      elf_link_hash_entry* real = elf_follow_links(entry);
      if (real->version_kind != version_none && rec->cverdefs != 0 && vernum > 1 && definition &&
          rec->verdef != nullptr)
        real->version_info.version_def = &rec->verdef[vernum - 1];
    }

    // Add.
    kam_link_hash_entry* slot = entry != nullptr ? &entry->base : nullptr;
    if (!_kam_generic_link_add_one_symbol(info, override != nullptr ? override : abfd, name, flags,
                                          sec, value, nullptr, false, collect, &slot))
      return false;
    if (table == nullptr) {
      hashes[i] = slot;
      continue;
    }
    elf_link_hash_entry* hi = elf_entry_of(slot);
    elf_link_hash_entry* h = elf_follow_links(hi);
    hashes[i] = &h->base;
    if (discarded) h->symtab_index = -3;

    // Common alignment.
    if (common && h->base.type == link_sym_common) {
      unsigned align = isym->st_value > 1 ? kam_ceil_log2(isym->st_value) : 0;
      if (align > 62) {  // more than any section can have
        _kam_report_error("%pB: %s: invalid common alignment %#lx", abfd, name,
                          static_cast<unsigned long>(isym->st_value));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      if (old_alignment > align) align = old_alignment;
      h->base.common->alignment_power = align;
    } else if (is_common_sec(sec) && h->base.type == link_sym_common) {
      unsigned align = sec->alignment_power;
      if (old_alignment > align) align = old_alignment;
      h->base.common->alignment_power = align;
    }

    // Reference and definition flags, with the binding the backend's add
    // hook may have changed.
    const bool weak = elf_st_bind(isym->st_info) == STB_WEAK;
    if (dynamic) {
      if (!definition) {
        h->ref_shared = hi->ref_shared = 1;
      } else {
        h->def_in_shared = hi->def_in_shared = 1;
      }
    } else if (plugin) {
      if (!definition && !weak && kam_is_und_section(sec)) h->strong_ref_ir = 1;
    } else if (!definition) {
      h->ref_regular = 1;
      if (!weak) h->strong_ref_regular = 1;
    } else {
      h->def_in_regular = 1;
      if (h->def_in_shared) {
        h->def_in_shared = 0;
        h->ref_shared = 1;
      }
    }

    // Whether the symbol must be dynamic.
    bool dynsym = false;
    if (!(hi != h && hi->made_local)) {
      if (!dynamic)
        dynsym = kam_link_dll(info) || h->def_in_shared || h->ref_shared;
      else
        dynsym = h->def_in_regular || h->ref_regular ||
                 (h->weak_alias_member && weak_definition_of(h)->dynsym_index != -1);
    }
    // Weak data of a library may alias a strong definition.
    if (dynamic && definition && weak && !is_function_type(bed, elf_st_type(isym->st_info)) &&
        !h->weak_alias_member && h->alias_or_hash.weak_alias == nullptr)
      weak_list.push_back(h);

    // Aliases of a default version.
    if ((definition || (override == nullptr && h->base.type == link_sym_common)) &&
        !(hi != h && hi->version_kind == version_hidden) &&
        !elf_link_make_unversioned_alias(abfd, info, h, name, isym, sec, value, &old_file, &dynsym))
      return false;

    // Alignment of a common against a normal definition.
    if ((old_alignment != 0 || common) && h->base.type != link_sym_common) {
      if (!elf_entry_defined(h)) _kam_assert_warning(__FILE__, __LINE__);
      const unsigned symbol_alignment = low_bit_index(h->base.def_value);
      unsigned normal_align = symbol_alignment;
      asection* hsec = elf_entry_defined(h) ? h->base.def_section : nullptr;
      kam* hfile = hsec != nullptr ? hsec->owner : nullptr;
      if (hsec != nullptr && hfile != nullptr && (hfile->file_flags & KAM_FILE_DYNAMIC) == 0 &&
          !is_plugin(hfile) && hsec->alignment_power < normal_align)
        normal_align = hsec->alignment_power;
      unsigned common_align;
      kam *common_file, *normal_file;
      if (old_alignment != 0) {
        common_align = old_alignment;
        common_file = old_file;
        normal_file = abfd;
      } else {
        common_align = isym->st_value > 1 ? kam_ceil_log2(isym->st_value) : 0;
        common_file = abfd;
        normal_file = old_file;
      }
      if (normal_align < common_align && normal_align < 63 && common_align < 63) {
        if (normal_file != nullptr)
          _kam_report_error(
              "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by "
              "the common definition in %pB",
              1u << normal_align, name, normal_file, 1u << common_align, common_file);
        else
          _kam_report_error(
              "warning: alignment %u of common symbol `%s' in %pB is greater than the "
              "alignment (%u) of its section %pA",
              1u << common_align, name, common_file, 1u << normal_align, hsec);
        _kam_report_error(
            "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is "
            "advised.");
      }
    }

    // Size.
    if (isym->st_size != 0 && isym->st_shndx != SHN_UNDEF && (definition || h->size == 0)) {
      if (definition && h->size != 0 && h->size != isym->st_size && !size_change_ok) {
        _kam_report_error("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB",
                          name, static_cast<unsigned long>(h->size), old_file,
                          static_cast<unsigned long>(isym->st_size), abfd);
        _kam_report_error(
            "warning: NOTE: size discrepancies can cause real problems.  Investigation is "
            "advised.");
      }
      h->size = isym->st_size;
    }
    if (h->base.type == link_sym_common) h->size = h->base.common_size;

    // Type.
    const unsigned stype = elf_st_type(isym->st_info);
    if (stype != STT_NOTYPE && ((definition && !weak) ||
                                (old_weak && h->base.type == link_sym_common) ||
                                h->sym_type == STT_NOTYPE)) {
      if (h->sym_type != stype) {
        if (h->sym_type != STT_NOTYPE && !type_change_ok)
          _kam_report_error("warning: type of symbol `%s' changed from %d to %d in %pB", name,
                            static_cast<int>(h->sym_type), static_cast<int>(stype), abfd);
        h->sym_type = stype;
      }
    }

    // Visibility.
    elf_merge_symbol_visibility(abfd, h, isym->st_other, sec, definition, dynamic);

    // Debugging and IR definitions never become dynamic.
    if ((definition && !kam_link_relocatable(info) && (sec->flags & KAM_SEC_DEBUGGING) != 0) ||
        plugin)
      dynsym = false;
    if (definition) {
      h->target_bits = isym->st_target_internal;
      if ((flags & KAM_SYM_GNU_UNIQUE) != 0) h->unique_binding = 1;
      if (!plugin && !dynamic) {
        const char* at = strchr(name, '@');
        if (at != nullptr && at[1] != '@') nondefault.push_back(h);
      }
    }

    // Dynamic symbols.
    if (dynsym && h->dynsym_index == -1) {
      if (!_kam_elf_enter_dynamic_symbol(info, h)) return false;
      if (h->weak_alias_member) {
        elf_link_hash_entry* def = weak_definition_of(h);
        if (def->dynsym_index == -1 && !_kam_elf_enter_dynamic_symbol(info, def)) return false;
      }
    } else if (h->dynsym_index != -1 && (elf_entry_visibility(h) == STV_INTERNAL ||
                                         elf_entry_visibility(h) == STV_HIDDEN)) {
      elf_link_hide_symbol(info, h, true);
      dynsym = false;
    }

    // Whether a library taken as needed is needed after all.
    if (dynamic && !add_needed && matched && definition && hi->base.type != link_sym_alias) {
      const bool needed =
          (dynsym && h->strong_ref_regular) ||
          (is_plugin(old_file) && h->strong_ref_ir && !info->plugin_symbols_read) ||
          (h->strong_ref_shared && (lib_class & lib_as_needed) != 0 &&
           !elf_on_needed_list(kam_elf_query_needed_name(abfd), table->needed_list, nullptr));
      if (needed) {
        if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
          info->callbacks->print_map("%!", kam_elf_query_needed_name(abfd), old_file,
                                     h->base.root.string);
        if (old_file != nullptr && (lib_class & lib_no_needed) != 0) {
          _kam_report_error("%pB: undefined reference to symbol '%s'", old_file, name);
          kam_set_error(KAM_E_DSO_NOT_LISTED);
          return false;
        }
        lib_class &= ~static_cast<unsigned>(lib_as_needed);
        kam_elf_store_dyn_lib_class(abfd, lib_class);
        if (!_kam_elf_build_dynamic_sections(abfd, info)) return false;
        add_needed = true;
      } else if (elf_entry_defined(h) && h->base.def_section != nullptr &&
                 h->base.def_section->owner == abfd) {
        elf_first_hash_add_name(abfd, info, name, strchr(name, '@') != nullptr);
      }
    }
  }

  // References an IR definition must satisfy.
  if (info->plugin_active && !kam_link_relocatable(info) && extsymcount != 0 && !just_syms &&
      !plugin && table != nullptr &&
      !mark_relocation_references(abfd, info, extsymoff, extsymcount, hashes))
    return false;

  isymbuf.reset();
  version_words.reset();

  // An as-needed library that nothing used leaves the table as it found it.
  if (journal != nullptr) {
    if ((lib_class & lib_as_needed) != 0) {
      if (hashes != nullptr) memset(hashes, 0, extsymcount * sizeof(kam_link_hash_entry*));
      elf_journal_undo(table, journal);
      journal = nullptr;
      if (bed->as_needed_notice != nullptr && !bed->as_needed_notice(abfd, info, 1)) return false;
      return true;
    }
    elf_journal_free(table, journal);
    journal = nullptr;
    if (bed->as_needed_notice != nullptr && !bed->as_needed_notice(abfd, info, 2)) return false;
  }

  // A plain name defined at the same place as its single-'@' version
  // becomes an alias of it.
  if (!kam_link_relocatable(info) && !nondefault.empty()) {
    std::unordered_map<kam_link_hash_entry*, uint64_t> first_index;
    first_index.reserve(extsymcount);
    for (uint64_t i = extsymcount; i-- > 0;)
      if (hashes[i] != nullptr) first_index[hashes[i]] = i;
    std::string prefix;
    for (elf_link_hash_entry* h : nondefault) {
      const char* name = h->base.root.string;
      const char* at = strchr(name, '@');
      if (at == nullptr || !elf_entry_defined(h)) continue;
      prefix.assign(name, static_cast<size_t>(at - name));
      kam_link_hash_entry* found = kam_link_symbol_find(info->hash, prefix.c_str(), false, false, false);
      if (found == nullptr) continue;
      elf_link_hash_entry* hp = elf_entry_of(found);
      if (hp->base.type != h->base.type || hp->base.def_value != h->base.def_value ||
          hp->base.def_section != h->base.def_section)
        continue;
      elf_link_hide_symbol(info, hp, true);
      hp->base.type = link_sym_alias;
      hp->base.link = &h->base;
      hp->base.warning = nullptr;
      elf_link_transfer(info, h, hp);
      auto it = first_index.find(&hp->base);
      if (it != first_index.end()) {
        hashes[it->second] = &h->base;
        first_index.erase(it);
      }
    }
  }

  if (!weak_list.empty() && !link_weak_aliases(info, hashes, extsymcount, weak_list)) return false;

  // The backend's check of the added symbols.
  if (bed->check_added_symbols != nullptr && !bed->check_added_symbols(abfd, info)) return false;
  if (dynamic) {
    if (add_needed) {
      auto* l = static_cast<elf_loaded_shared*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_loaded_shared)));
      if (l == nullptr) return false;
      l->file = abfd;
      l->next = table->loaded_shared_list;
      table->loaded_shared_list = l;
    } else if ((lib_class & lib_from_needed) != 0) {
      kam_elf_store_dyn_lib_class(abfd, lib_class | lib_no_needed);
    }
    return true;
  }
  // .stab sections are merged, unless the link keeps the traditional
  // format or strips debugging symbols.
  elf_link_table* stable = elf_link_table_of(info);
  if (!info->traditional_format && info->strip != kam_strip_debugger &&
      info->strip != kam_strip_all && stable != nullptr) {
    asection* stabstr = kam_find_section(abfd, ".stabstr");
    uint64_t string_offset = 0;
    for (asection* s = abfd->sections; s != nullptr && stabstr != nullptr; s = s->next) {
      if (strcmp(s->name, ".stab") != 0 || s->section_state.info_kind != KAM_SEC_INFO_NONE)
        continue;
      if (stable->stabs_state == nullptr) stable->stabs_state = new stabs_link_state{};
      elf_section_record* sd = elf_section_of(s);
      if (sd == nullptr) continue;
      if (!_kam_stabs_merge_input(abfd, static_cast<stabs_link_state*>(stable->stabs_state), s,
                                  stabstr, &sd->sec_info, &string_offset))
        return false;
    }
  }
  return true;
}

}  // namespace

bool elf_link_add_object_symbols(kam* abfd, kam_link_info* info) {
  switch (abfd->kind) {
    case kam_kind_object:
      return add_object_symbols(abfd, info);
    case kam_kind_archive:
      return elf_link_add_archive_symbols(abfd, info);
    default:
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
  }
}
