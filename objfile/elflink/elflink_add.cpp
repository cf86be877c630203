// Adding the global symbols of an ELF relocatable object to the link table:
// warning sections, the per-symbol intake (sections, commons, versions,
// merging, flags, sizes, types, visibility, dynamic symbols), the aliases
// of single-'@' versioned definitions and the LTO reference marks.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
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

// What holds for every global symbol of the object whose symbols come in.
struct file_intake {
  kam* abfd;
  kam_link_info* info;
  elf_object_record* rec;
  const elf_backend_data* bed;  // the object's backend
  elf_link_table* table;        // NULL when the link keeps a generic table
  kam_hash_table* htab;         // the ELF link table's hash table, or NULL
  bool collect;
  bool dynamic;
  bool plugin;
  bool just_syms;
  bool type_change_default;
  // The backend's part of the visibility merge, or NULL; or, when
  // definition_sets_st_other, the same done here.
  elf_slot::merge_visibility merge_visibility;
  bool definition_sets_st_other;
  // The backend's look at each symbol added, or NULL, the symbol types (a
  // bit per STT_ value) it is to see and the section index of those, or 0.
  elf_slot::on_symbol_added on_symbol_added;
  uint32_t symbol_hook_types;
  uint32_t symbol_hook_shndx;
  // No symbol has a version: no version words, and no default version
  // given to the symbols of a file without them.
  bool unversioned;
  // The backend's test for a common definition, or NULL for the ELF one
  // (SHN_COMMON).
  elf_slot::is_common_definition is_common_definition;
  // A plain symbol may go through merge_plain_symbol and add_plain_symbol.
  bool plain_merge;
  // Every symbol may take the short path (take_plain_symbol): besides the
  // plain merge, no versions, names read from the checked string table,
  // ELF commons, symbols neither hidden nor relative to a load address, and
  // a final link.
  bool short_path;
  bool dll;  // the link makes a shared library
  // The output's backend (elf_link_backend), or NULL, and its merge check.
  const elf_backend_data* output_bed;
  elf_slot::symbol_merge_check merge_check;
  // A final link whose output's data symbols may be copied into it.
  bool copies_dynamic_data;
  unsigned lib_class;
  bool add_needed;
  Elf_Internal_Shdr* symtab_hdr;
  uint64_t extsymoff;
  uint64_t extsymcount;
  Elf_Internal_Sym* syms;
  kam_link_hash_entry** hashes;
  const uint16_t* version_words;
  uint64_t version_count;
  elf_as_needed_journal* journal;
  // The name table when every name ends inside it, else NULL.
  const char* strtab;
  uint64_t strtab_size;
  // No name of that table holds an '@' (none has a version).
  bool strtab_without_at;
  const char* symtab_name;
  std::vector<elf_link_hash_entry*> nondefault;
  std::vector<elf_link_hash_entry*> weak_list;
};

// One global symbol on its way into the table.  Only what a step may read
// before any step sets it starts out set.
struct incoming_symbol {
  uint64_t index;
  Elf_Internal_Sym* isym;
  kam_vma value;
  asection* sec;
  const char* name;
  const char* at;  // the first '@' of the name, or NULL (once AT_KNOWN)
  flagword flags = 0;
  unsigned vernum = 0;
  unsigned old_alignment = 0;
  bool at_known = false;
  bool common;
  bool discarded = false;
  bool definition;
  // What the merge found out.
  bool size_change_ok = false;
  bool type_change_ok;
  bool old_weak = false;
  bool matched = false;
  // merge_plain_symbol took the symbol: it is plain, and its entry has not
  // changed since.
  bool plain_merged = false;
  kam* old_file = nullptr;
  kam* override = nullptr;
  elf_link_hash_entry* entry = nullptr;
  // The name's hash and length when hashed ahead, else NULL.
  const kam_hashed_name* known = nullptr;
  // After the add: the entry of the name and the one it stands for.
  elf_link_hash_entry* hi;
  elf_link_hash_entry* h;
  bool weak;
  bool dynsym;
};

// How a step of a symbol's intake ended: on to the next step, the symbol
// done with (no further step applies), or a failure.
enum class intake : uint8_t { go_on, done, failed };

// The table takes every global at most once more: one rehash up front
// rather than several on the way.  Names and lookups are random accesses
// into big tables, so a few symbols ahead the name is fetched, then hashed
// and its bucket slot fetched, then the first entry of its chain, and then,
// an entry every other symbol, the chain down to the entry the lookup will
// stop at (names of equal hash are common, so a chain often holds two or
// three entries of the name's hash), whose name and remaining fields are
// fetched last.
struct name_prefetch {
  static constexpr uint64_t kStage = 8;
  static constexpr uint64_t kRing = 4 * kStage;
  // The stages, in symbols ahead of the one taken in.
  static constexpr uint64_t kFetchAhead = 3 * kStage;
  static constexpr uint64_t kHashAhead = 2 * kStage;
  static constexpr uint64_t kChainAhead = kStage + kStage / 2;
  // The chain is followed an entry further at each of these.
  static constexpr uint64_t kStepAhead[3] = {kStage + kStage / 4, kStage - kStage / 8,
                                             kStage / 2};
  static constexpr uint64_t kOwnerAhead = kStage / 4;
  static_assert(kFetchAhead > kHashAhead && kHashAhead > kChainAhead &&
                kChainAhead > kStepAhead[0] && kStepAhead[2] > kOwnerAhead);
  const char* name[kRing];
  // The hash, length, bucket and tag of each name, which its symbol's
  // lookup reads in place: a slot is filled again only 2 * kStage symbols
  // after its own symbol is done.
  kam_hashed_name known[kRing];
  // The entry of each name's chain asked for last, NULL once the chain
  // ends or the entry the lookup stops at is reached.
  const kam_hash_entry* cursor[kRing];
  // The section of the definition that entry holds, whose owner the merge
  // asks for, or NULL.
  const asection* def_section[kRing];
  // The .dynstr pool of a shared library's link, which takes the name of
  // nearly every global a regular object defines as the symbol's intake
  // ends (a reference mostly finds its name there already): for a
  // definition the pool's search slot is fetched with the first entry of
  // the name's chain.  NULL for other links (and until the pool is made).
  const elf_string_pool* dynstr = nullptr;

  void fetch_name(const file_intake& f, uint64_t k) {
    const uint64_t off = f.syms[k].st_name;
    const char* n = f.strtab != nullptr && off < f.strtab_size ? f.strtab + off : nullptr;
    name[k % kRing] = n;
    if (n != nullptr) __builtin_prefetch(n);
  }
  void hash_name(const file_intake& f, uint64_t k) {
    const char* n = name[k % kRing];
    kam_hashed_name& w = known[k % kRing];
    w.length = 0;
    w.hash = n != nullptr ? kam_hash_string(n, &w.length) : 0;
    w.tag = n != nullptr ? kam_link_name_tag(n, w.length) : 0;
    w.slot = kam_hash_prefetch_slot(f.htab, w.hash);
    w.slot_of = f.htab->bucket_count;
  }
  // The lines of an entry's first 64 bytes (its link, hash and tag; an
  // entry lies at any 8-byte boundary).
  static void prefetch_header(const kam_hash_entry* e) {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<const char*>(e) + 63);
  }
  void start(const file_intake& f) {
    const uint64_t n = f.extsymcount;
    kam_hash_reserve(f.htab, n);
    if (!f.dynamic && kam_link_dll(f.info) && f.table != nullptr) dynstr = f.table->dynstr;
    for (uint64_t k = 0; k < kFetchAhead && k < n; k++) fetch_name(f, k);
    for (uint64_t k = 0; k < kHashAhead && k < n; k++) hash_name(f, k);
    for (uint64_t k = 0; k < kChainAhead && k < n; k++) prefetch_chain(f, k);
    for (uint64_t step = 0; step < std::size(kStepAhead); step++)
      for (uint64_t k = 0; k < kStepAhead[step] && k < n; k++) step_chain(k);
    for (uint64_t k = 0; k < kOwnerAhead && k < n; k++) prefetch_owner(k);
  }
  // The stages for symbol I.
  [[gnu::always_inline]] void advance(const file_intake& f, uint64_t i) {
    const uint64_t n = f.extsymcount;
    // Far from the end every stage has its symbol (the earliest stage is
    // the farthest ahead): one test for them all.
    if (i + kFetchAhead < n) {
      fetch_name(f, i + kFetchAhead);
      hash_name(f, i + kHashAhead);
      prefetch_chain(f, i + kChainAhead);
      step_chain(i + kStepAhead[0]);
      step_chain(i + kStepAhead[1]);
      step_chain(i + kStepAhead[2]);
      prefetch_owner(i + kOwnerAhead);
      return;
    }
    if (i + kHashAhead < n) hash_name(f, i + kHashAhead);
    if (i + kChainAhead < n) prefetch_chain(f, i + kChainAhead);
    for (uint64_t ahead : kStepAhead)
      if (i + ahead < n) step_chain(i + ahead);
    if (i + kOwnerAhead < n) prefetch_owner(i + kOwnerAhead);
  }
  void prefetch_chain(const file_intake& f, uint64_t k) {
    const kam_hashed_name& w = known[k % kRing];
    // Tables only grow, so a slot number stays inside the bucket array.
    const kam_hash_entry* head = f.htab->buckets[w.slot];
    cursor[k % kRing] = head;
    def_section[k % kRing] = nullptr;
    if (head != nullptr) prefetch_header(head);
    if (dynstr != nullptr && name[k % kRing] != nullptr && f.syms[k].st_shndx != SHN_UNDEF)
      _kam_elf_strpool_prefetch(dynstr, name[k % kRing], w.length, w.hash);
  }
  // One step down symbol K's chain from the entry asked for at the last
  // stage: at the first entry of its hash whose tag does not tell it apart
  // (the one the lookup compares the name of) the name and the rest of
  // the fields the intake reads are asked for, with the file (or the
  // section) the merge finds the entry's old owner in, and the walk ends;
  // else the next entry is.  Entries never go away while a file comes in,
  // so an entry of a chain that changed meanwhile still reads safely.
  void step_chain(uint64_t k) {
    const kam_hash_entry* e = cursor[k % kRing];
    if (e == nullptr) return;
    const kam_hashed_name& w = known[k % kRing];
    if (e->hash == w.hash) {
      const auto* h = reinterpret_cast<const elf_link_hash_entry*>(e);
      const uint32_t etag = h->name_tag;
      if (etag == 0 || etag == w.tag) {
        __builtin_prefetch(e->string);
        __builtin_prefetch(reinterpret_cast<const char*>(e) + 95);
        cursor[k % kRing] = nullptr;
        const uint32_t type = h->base.type;
        if (type == link_sym_undefined || type == link_sym_weak_undefined) {
          if (h->base.undef_owner != nullptr) __builtin_prefetch(&h->base.undef_owner->file_flags);
        } else if (type == link_sym_defined || type == link_sym_weak_defined) {
          def_section[k % kRing] = h->base.def_section;
          if (h->base.def_section != nullptr) __builtin_prefetch(&h->base.def_section->owner);
        }
        return;
      }
    }
    e = e->next;
    cursor[k % kRing] = e;
    if (e != nullptr) prefetch_header(e);
  }
  // The file of the section found at the chain's walk, its section record
  // fetched by now.
  void prefetch_owner(uint64_t k) const {
    const asection* sec = def_section[k % kRing];
    if (sec != nullptr && sec->owner != nullptr) __builtin_prefetch(&sec->owner->file_flags);
  }
  // The name hashed ahead serves while it is still symbol I's own.
  void settle(uint64_t i, incoming_symbol& s) const {
    if (s.name == name[i % kRing]) s.known = &known[i % kRing];
  }
};

// ---------------------------------------------------------------------------
// The steps of one symbol.

// Binding.
intake symbol_binding(file_intake& f, incoming_symbol& s) {
  Elf_Internal_Sym* isym = s.isym;
  switch (elf_st_bind(isym->st_info)) {
    case STB_LOCAL:
      if (f.rec->bad_symtab) return intake::done;
      if (f.symtab_name == nullptr)
        f.symtab_name = kam_elf_string_at(f.abfd, f.rec->ehdr.e_shstrndx, f.symtab_hdr->sh_name);
      _kam_report_error("%pB: %s local symbol at index %lu (>= sh_info of %lu)", f.abfd,
                        f.symtab_name != nullptr ? f.symtab_name : "",
                        static_cast<unsigned long>(f.extsymoff + s.index),
                        static_cast<unsigned long>(f.extsymoff));
      if (f.dynamic) return intake::done;
      kam_set_error(KAM_E_BAD_VALUE);
      return intake::failed;
    case STB_GLOBAL:
      if (isym->st_shndx != SHN_UNDEF && !s.common) s.flags = KAM_SYM_GLOBAL;
      break;
    case STB_WEAK:
      // A weak common is allocated as a common by a final link: it has no
      // section of its own to be weakly defined in.
      if (!s.common || kam_link_relocatable(f.info)) s.flags = KAM_SYM_WEAK;
      break;
    case STB_GNU_UNIQUE:
      s.flags = KAM_SYM_GNU_UNIQUE;
      break;
    default:
      break;
  }
  return intake::go_on;
}

// Section.
void symbol_section(const file_intake& f, incoming_symbol& s) {
  Elf_Internal_Sym* isym = s.isym;
  if (isym->st_shndx == SHN_UNDEF) {
    s.sec = kam_und_section();
  } else if (isym->st_shndx == SHN_ABS) {
    s.sec = kam_abs_section();
  } else if (isym->st_shndx == SHN_COMMON) {
    s.sec = kam_com_section();
    s.value = isym->st_size;
  } else {
    s.sec = kam_elf_section_by_index(f.abfd, isym->st_shndx);
    if (s.sec == nullptr) {
      s.sec = kam_abs_section();
    } else if (discarded_section(s.sec)) {
      s.sec = kam_und_section();
      isym->st_shndx = SHN_UNDEF;
      s.discarded = true;
    } else if ((f.abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0) {
      s.value -= s.sec->vma;
    }
  }
}

// Name.
bool symbol_name(const file_intake& f, incoming_symbol& s) {
  const uint64_t off = s.isym->st_name;
  // The string table checked up front answers directly.
  s.name = f.strtab != nullptr && off != 0 && off < f.strtab_size ? f.strtab + off
           : off <= UINT32_MAX
               ? kam_elf_string_at(f.abfd, f.symtab_hdr->sh_link, static_cast<unsigned>(off))
               : nullptr;
  return s.name != nullptr;
}

// Whether a common goes to a section of its own: an IR object's, or a
// thread-local one of a final link.
bool has_special_common_section(const file_intake& f, const Elf_Internal_Sym* isym) {
  return isym->st_shndx == SHN_COMMON &&
         (f.plugin || (elf_st_type(isym->st_info) == STT_TLS && !kam_link_relocatable(f.info)));
}

// That section, made on first use.
bool special_common_section(const file_intake& f, incoming_symbol& s) {
  const bool ir = f.plugin;
  const char* name = ir ? "COMMON" : ".tcommon";
  asection* c = kam_find_section(f.abfd, name);
  if (c == nullptr)
    c = kam_create_section_with_flags(
        f.abfd, name,
        ir ? KAM_SEC_ALLOC | KAM_SEC_COMMON | KAM_SEC_EXCLUDE | KAM_SEC_KEEP
           : KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL | KAM_SEC_COMMON | KAM_SEC_LINKER_CREATED);
  if (c == nullptr) return false;
  s.sec = c;
  return true;
}

// Whether the backend's look at each symbol added is to see ISYM.
[[gnu::always_inline]] inline bool backend_sees_symbol(const file_intake& f,
                                                       const Elf_Internal_Sym* isym) {
  return ((f.symbol_hook_types >> elf_st_type(isym->st_info)) & 1) != 0 &&
         (f.symbol_hook_shndx == 0 || isym->st_shndx == f.symbol_hook_shndx);
}

// The backend's part of the visibility merge of a regular input's symbol.
[[gnu::always_inline]] inline void backend_visibility(const file_intake& f, elf_link_hash_entry* h,
                                                      unsigned st_other, bool definition) {
  if (f.definition_sets_st_other) {
    if (definition) h->sym_other = (st_other & ~3u) | (h->sym_other & 3u);
  } else if (f.merge_visibility != nullptr) {
    f.merge_visibility(&h->base, st_other, definition, false);
  }
}

// Special commons and the backend's say (in the loop's body: every symbol
// passes here, and the commons are the rare case).
// A thread-local symbol of an input read for its symbols only stays out.
[[gnu::always_inline]] inline intake keep_unless_just_syms_tls(const incoming_symbol& s) {
  if (elf_st_type(s.isym->st_info) == STT_TLS &&
      s.sec->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
    return intake::done;
  return intake::go_on;
}

// The backend's say, where it looks at the symbol at all.
[[gnu::always_inline]] inline intake backend_look(const file_intake& f, incoming_symbol& s) {
  if (backend_sees_symbol(f, s.isym)) {
    if (!f.on_symbol_added(f.abfd, f.info, s.isym, &s.name, &s.flags, &s.sec, &s.value))
      return intake::failed;
    if (s.name == nullptr) return intake::done;
  }
  return keep_unless_just_syms_tls(s);
}

[[gnu::always_inline]] inline intake special_commons_and_backend(const file_intake& f,
                                                                 incoming_symbol& s) {
  if (!has_special_common_section(f, s.isym)) return backend_look(f, s);
  if (!special_common_section(f, s)) return intake::failed;
  return keep_unless_just_syms_tls(s);
}

bool versioned_symbol(const file_intake& f, incoming_symbol& s);

// Versions: a shared library's symbol takes the name of its version.
[[gnu::always_inline]] inline bool symbol_version(const file_intake& f, incoming_symbol& s) {
  if (f.unversioned) {
    s.vernum = 0;
    return true;
  }
  return versioned_symbol(f, s);
}

// The same for a file whose symbols may have versions.
bool versioned_symbol(const file_intake& f, incoming_symbol& s) {
  elf_object_record* rec = f.rec;
  uint32_t word = f.info->default_imported_symver ? rec->cverdefs : 0;
  if (f.version_words != nullptr) {
    if (f.extsymoff + s.index >= f.version_count) {
      _kam_report_error("%pB: not enough version information", f.abfd);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    word = f.version_words[f.extsymoff + s.index];
  }
  s.vernum = word & 0x7fff;
  const bool hidden = (word & 0x8000) != 0;
  const asection* sec = s.sec;
  if (!hidden && (s.vernum <= 1 || (kam_is_abs_section(sec) &&
                                    !is_function_type(f.bed, elf_st_type(s.isym->st_info)))))
    return true;
  const char* verstr = nullptr;
  if (!kam_is_und_section(sec)) {
    if (s.vernum > rec->cverdefs) {
      _kam_report_error("%pB: %s: invalid version %u (max %d)", f.abfd, s.name, s.vernum,
                        static_cast<int>(rec->cverdefs));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    verstr = s.vernum > 1 && rec->verdef != nullptr ? rec->verdef[s.vernum - 1].vd_nodename : "";
    if (verstr == nullptr) verstr = "";
  } else {
    for (Elf_Internal_Verneed* t = rec->verref; t != nullptr && verstr == nullptr;
         t = t->vn_nextref)
      for (Elf_Internal_Vernaux* a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        if (a->vna_other == s.vernum) {
          verstr = a->vna_nodename;
          break;
        }
    if (verstr == nullptr) {
      _kam_report_error("%pB: %s: invalid needed version %d", f.abfd, s.name,
                        static_cast<int>(s.vernum));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }
  const size_t nl = strlen(s.name);
  const size_t vl = strlen(verstr);
  const bool doubled = !hidden && !kam_is_und_section(sec);
  char* versioned = static_cast<char*>(kam_hash_table_alloc(&f.info->hash->table, nl + vl + 3));
  if (versioned == nullptr) return false;
  memcpy(versioned, s.name, nl);
  size_t at = nl;
  versioned[at++] = '@';
  if (doubled) versioned[at++] = '@';
  memcpy(versioned + at, verstr, vl + 1);
  s.name = versioned;
  return true;
}

// The ELF link table's entry of NAME (hashed ahead as KNOWN), made when
// absent.  Names of equal hash are common (the hash mixes characters
// weakly), so an entry whose name tag is known and differs is passed by
// without reading its name; a new entry gets the tag.
[[gnu::always_inline]] inline kam_link_hash_entry* find_or_make_entry(kam_hash_table* htab, const char* name,
                                        const kam_hashed_name& known) {
  const uint64_t hash = known.hash;
  // The table is sized for each file's symbols before they are hashed.
  const uint32_t slot = kam_hash_slot_found(htab, hash, known.slot, known.slot_of);
  const uint32_t tag = known.tag != 0 ? known.tag : kam_link_name_tag(name, known.length);
  for (kam_hash_entry* e = htab->buckets[slot]; e != nullptr; e = e->next) {
    if (e->hash != hash) continue;
    const uint32_t etag = reinterpret_cast<elf_link_hash_entry*>(e)->name_tag;
    if ((etag == 0 || etag == tag) && strcmp(e->string, name) == 0)
      return reinterpret_cast<kam_link_hash_entry*>(e);
  }
  kam_hash_entry* made = _kam_hash_insert_at(htab, name, hash, known.length, slot, false);
  if (made == nullptr) return nullptr;
  reinterpret_cast<elf_link_hash_entry*>(made)->name_tag = tag;
  return reinterpret_cast<kam_link_hash_entry*>(made);
}

// The merge of a plain symbol: a global or weak definition in a section,
// or a reference, of a regular object, by a name without a version, with
// an entry that is fresh, undefined or defined by a regular object.  It
// does what elf_link_resolve_symbol_clash does for such a symbol.  NO: the
// symbol is not plain and nothing changed, but for a fresh entry made for
// its name, which the full merge finds again.
enum class plain : uint8_t { no, merged, skipped, failed };

// Whether the symbol itself is plain (in a file whose symbols may be).  A
// symbol in a common section is neither a definition nor undefined (the
// section is the one S.DEFINITION was found from).
[[gnu::always_inline]] inline bool plain_form(const incoming_symbol& s) {
  return (s.flags & ~(KAM_SYM_GLOBAL | KAM_SYM_WEAK)) == 0 && !s.common && s.at == nullptr &&
         (s.definition || kam_is_und_section(s.sec)) && !kam_is_ind_section(s.sec);
}

// The merge of a symbol of plain form with the entry of its name.
[[gnu::always_inline]] inline plain merge_plain_entry(file_intake& f, incoming_symbol& s) {
  kam_link_info* info = f.info;
  // The link table's own lookup, with the bucket found ahead when there is one.
  kam_link_hash_entry* found = s.known != nullptr
                                   ? find_or_make_entry(f.htab, s.name, *s.known)
                                   : kam_link_symbol_find_known(info->hash, s.name, nullptr,
                                                                true, false, false);
  if (found == nullptr) return plain::failed;
  elf_link_hash_entry* h = elf_entry_of(found);
  const uint32_t type = h->base.type;
  if (type > link_sym_weak_defined || h->base.script_defined) return plain::no;
  kam* oldbfd = nullptr;
  asection* oldsec = nullptr;
  if (type == link_sym_undefined || type == link_sym_weak_undefined) {
    oldbfd = h->base.undef_owner;
  } else if (type != link_sym_fresh) {
    oldsec = h->base.def_section;
    oldbfd = oldsec != nullptr ? oldsec->owner : nullptr;
  }
  if (oldbfd != nullptr && (oldbfd->file_flags & (KAM_FILE_DYNAMIC | KAM_FILE_PLUGIN_DUMMY)) != 0)
    return plain::no;
  Elf_Internal_Sym* isym = s.isym;
  const unsigned stype = elf_st_type(isym->st_info);
  if (oldbfd != nullptr && stype != h->sym_type && (stype == STT_TLS || h->sym_type == STT_TLS))
    return plain::no;
  if (elf_st_visibility(isym->st_other) != STV_DEFAULT && h->def_in_shared) return plain::no;
  const bool newweak = elf_st_bind(isym->st_info) == STB_WEAK;
  bool newdef = !kam_is_und_section(s.sec);
  // Two strong definitions: the full merge says so.
  if (newdef && !newweak && type == link_sym_defined) return plain::no;

  h->version_kind = version_none;
  s.entry = h;
  s.matched = true;
  s.old_file = oldbfd;
  const bool oldweak = type == link_sym_weak_defined || type == link_sym_weak_undefined;
  s.old_weak = oldweak;
  if (f.copies_dynamic_data && !h->listed_dynamic &&
      (h->sym_type == STT_OBJECT || h->sym_type == STT_COMMON || stype == STT_OBJECT ||
       stype == STT_COMMON)) {
    h->listed_dynamic = 1;
    h->base.dynamic_ref = 1;
  }
  if (type == link_sym_fresh) {
    h->from_non_elf = 0;
    return plain::merged;
  }
  // A file meeting its own symbol again.
  if (oldbfd == f.abfd && (newweak || oldweak)) return plain::merged;

  const bool olddef = type == link_sym_defined || type == link_sym_weak_defined;
  // Function types by the output's backend, as the full merge takes them.
  const elf_backend_data* obed = f.output_bed;
  auto function_type = [obed](unsigned t) {
    return obed != nullptr ? is_function_type(obed, t)
                           : t != STT_NOTYPE && (t == STT_FUNC || t == STT_GNU_IFUNC);
  };
  // The types are asked for last: the other tests answer most symbols.
  if (newweak || oldweak || (newdef && elf_entry_undefined(h)) ||
      (function_type(stype) && function_type(h->sym_type)))
    s.type_change_ok = true;
  if (s.type_change_ok || elf_entry_undefined(h)) s.size_change_ok = true;
  if (f.merge_check != nullptr &&
      !f.merge_check(&h->base, isym, &s.sec, newdef, olddef, oldbfd, oldsec))
    return plain::failed;
  // A weak definition where there is one already.
  if (newdef && olddef && newweak) {
    newdef = false;
    elf_merge_symbol_visibility(f.abfd, h, isym->st_other, s.sec, false, false);
    if (h->dynsym_index != -1 && (elf_entry_visibility(h) == STV_INTERNAL ||
                                  elf_entry_visibility(h) == STV_HIDDEN))
      elf_link_hide_symbol(info, h, true);
    return plain::skipped;
  }
  return plain::merged;
}

[[gnu::always_inline]] inline plain merge_plain_symbol(file_intake& f, incoming_symbol& s) {
  if (!f.plain_merge || !plain_form(s)) return plain::no;
  return merge_plain_entry(f, s);
}

// Merge with what the table knows of the name (with the plain merge, in
// the loop's own body like the other steps of a symbol).
[[gnu::always_inline]] inline intake merge_with_entry(file_intake& f, incoming_symbol& s) {
  elf_link_table* table = f.table;
  if (f.journal != nullptr) elf_journal_save_name(table, f.journal, s.name);
  switch (merge_plain_symbol(f, s)) {
    case plain::merged:
      s.plain_merged = true;
      return intake::go_on;
    case plain::skipped:
      return intake::done;
    case plain::failed:
      return intake::failed;
    case plain::no:
      break;
  }
  bool skip = false;
  if (!elf_link_resolve_symbol_clash(f.abfd, f.info, s.name, s.isym, &s.sec, &s.value, &s.entry,
                                     &s.old_file, &s.old_weak, &s.old_alignment, &skip,
                                     &s.override, &s.type_change_ok, &s.size_change_ok,
                                     &s.matched, s.known))
    return intake::failed;
  if (skip) return intake::done;
  // A symbol that only overrides is no definition.
  if (s.override != nullptr && s.matched) {
    elf_link_hash_entry* first = elf_follow_links(s.entry);
    bool keep = false;
    if (table->first_hash != nullptr && first->base.regular_ref &&
        (f.lib_class & lib_as_needed) != 0) {
      auto* fh = reinterpret_cast<elf_first_hash_entry*>(
          kam_hash_find(table->first_hash, s.name, false, false));
      keep = fh != nullptr && fh->file == f.abfd;
    }
    if (!keep) s.definition = false;
  }
  // The version definition of a versioned definition.
  elf_link_hash_entry* real = elf_follow_links(s.entry);
  if (real->version_kind != version_none && f.rec->cverdefs != 0 && s.vernum > 1 &&
      s.definition && f.rec->verdef != nullptr) {
    elf_link_entry_rare* rare = elf_entry_rare_for(f.table, real);
    if (rare == nullptr) return intake::failed;
    rare->version_info.version_def = &f.rec->verdef[s.vernum - 1];
  }
  return intake::go_on;
}

// The add itself for a symbol of plain form whose section is neither an
// indirect nor a common one.  False (nothing done) for a second strong
// definition.
[[gnu::always_inline]] inline bool add_plain_entry(const file_intake& f, const incoming_symbol& s,
                                                   kam_link_hash_entry* h) {
  const uint32_t type = h->type;
  const bool weak = (s.flags & KAM_SYM_WEAK) != 0;
  kam_link_symbol_table* table = f.info->hash;
  if (kam_is_und_section(s.sec)) {
    if (type == link_sym_defined || type == link_sym_weak_defined) {
      // Referenced.
      if (h->next_undef == nullptr && table->undefs_tail != h) h->next_undef = h;
    } else if (type == link_sym_fresh || (!weak && type == link_sym_weak_undefined)) {
      h->type = weak ? link_sym_weak_undefined : link_sym_undefined;
      h->undef_owner = f.abfd;
      if (!weak) kam_link_queue_undefined(table, h);
    }
    return true;
  }
  if (!weak && type == link_sym_defined) return false;
  if (weak && (type == link_sym_defined || type == link_sym_weak_defined)) return true;
  h->type = weak ? link_sym_weak_defined : link_sym_defined;
  h->def_section = s.sec;
  h->def_value = s.value;
  h->linker_defined = 0;
  h->script_defined = 0;
  return true;
}

// The add of a plain symbol: what _kam_generic_link_add_one_symbol does
// for a global or weak definition in a section, or a reference, with an
// entry that is fresh, undefined or defined, other than a second strong
// definition.  False (nothing done) for any other.
[[gnu::always_inline]] inline bool add_plain_symbol(const file_intake& f, const incoming_symbol& s,
                                                    kam_link_hash_entry* h) {
  // The backend's merge check may have moved the symbol to another section.
  if (kam_is_ind_section(s.sec)) return false;
  if (!s.plain_merged &&
      (!f.plain_merge || s.override != nullptr ||
       (s.flags & ~(KAM_SYM_GLOBAL | KAM_SYM_WEAK)) != 0 || h->type > link_sym_weak_defined ||
       h->script_defined))
    return false;
  if (!kam_is_und_section(s.sec) && is_common_sec(s.sec)) return false;
  return add_plain_entry(f, s, h);
}

// Add.
intake add_to_table(file_intake& f, incoming_symbol& s) {
  kam_link_hash_entry* slot = s.entry != nullptr ? &s.entry->base : nullptr;
  if (slot == nullptr || !add_plain_symbol(f, s, slot)) {
    if (!_kam_generic_link_add_one_symbol(f.info, s.override != nullptr ? s.override : f.abfd,
                                          s.name, s.flags, s.sec, s.value, nullptr, false,
                                          f.collect, &slot))
      return intake::failed;
  }
  if (f.table == nullptr) {
    f.hashes[s.index] = slot;
    return intake::done;
  }
  s.hi = elf_entry_of(slot);
  s.h = elf_follow_links(s.hi);
  f.hashes[s.index] = &s.h->base;
  if (s.discarded) s.h->base.symtab_index = -3;
  return intake::go_on;
}

// Common alignment.
bool common_alignment(const file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  if (h->base.type != link_sym_common) return true;
  unsigned align;
  if (s.common) {
    align = s.isym->st_value > 1 ? kam_ceil_log2(s.isym->st_value) : 0;
    if (align > 62) {  // more than any section can have
      _kam_report_error("%pB: %s: invalid common alignment %#lx", f.abfd, s.name,
                        static_cast<unsigned long>(s.isym->st_value));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  } else if (is_common_sec(s.sec)) {
    align = s.sec->alignment_power;
  } else {
    return true;
  }
  if (s.old_alignment > align) align = s.old_alignment;
  h->base.common->alignment_power = align;
  return true;
}

// A regular input's reference to H or definition of it (a definition here
// turns an earlier shared one into a reference).
[[gnu::always_inline]] inline void mark_regular_use(elf_link_hash_entry* h, bool definition,
                                                    bool weak) {
  if (!definition) {
    h->ref_regular = 1;
    if (!weak) h->strong_ref_regular = 1;
  } else {
    h->def_in_regular = 1;
    if (h->def_in_shared) {
      h->def_in_shared = 0;
      h->ref_shared = 1;
    }
  }
}

// Reference and definition flags, with the binding the backend's add hook
// may have changed.
void reference_and_definition_flags(const file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  s.weak = elf_st_bind(s.isym->st_info) == STB_WEAK;
  if (f.dynamic) {
    if (!s.definition) {
      h->ref_shared = s.hi->ref_shared = 1;
    } else {
      h->def_in_shared = s.hi->def_in_shared = 1;
    }
  } else if (f.plugin) {
    if (!s.definition && !s.weak && kam_is_und_section(s.sec)) h->strong_ref_ir = 1;
  } else {
    mark_regular_use(h, s.definition, s.weak);
  }
}

// Whether the symbol must be dynamic; weak data of a library that may
// alias a strong definition.
void dynamic_need(file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  s.dynsym = false;
  if (!(s.hi != h && s.hi->made_local)) {
    if (!f.dynamic)
      s.dynsym = kam_link_dll(f.info) || h->def_in_shared || h->ref_shared;
    else
      s.dynsym = h->def_in_regular || h->ref_regular ||
                 (h->weak_alias_member && weak_definition_of(h)->dynsym_index != -1);
  }
  if (f.dynamic && s.definition && s.weak &&
      !is_function_type(f.bed, elf_st_type(s.isym->st_info)) && !h->weak_alias_member &&
      h->alias_or_hash.weak_alias == nullptr)
    f.weak_list.push_back(h);
}

// Aliases of a default version.
bool default_version_aliases(const file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  // Only a default version has them (and most names have no version).
  if (h->version_kind == version_none || h->version_kind == version_hidden ||
      !(s.definition || (s.override == nullptr && h->base.type == link_sym_common)) ||
      (s.hi != h && s.hi->version_kind == version_hidden))
    return true;
  return elf_link_make_unversioned_alias(f.abfd, f.info, h, s.name, s.isym, s.sec, s.value,
                                         &s.old_file, &s.dynsym);
}

// Alignment of a common against a normal definition.
void common_against_normal_alignment(const file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  if ((s.old_alignment == 0 && !s.common) || h->base.type == link_sym_common) return;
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
  if (s.old_alignment != 0) {
    common_align = s.old_alignment;
    common_file = s.old_file;
    normal_file = f.abfd;
  } else {
    common_align = s.isym->st_value > 1 ? kam_ceil_log2(s.isym->st_value) : 0;
    common_file = f.abfd;
    normal_file = s.old_file;
  }
  if (normal_align < common_align && normal_align < 63 && common_align < 63) {
    if (normal_file != nullptr)
      _kam_report_error(
          "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by "
          "the common definition in %pB",
          1u << normal_align, s.name, normal_file, 1u << common_align, common_file);
    else
      _kam_report_error(
          "warning: alignment %u of common symbol `%s' in %pB is greater than the "
          "alignment (%u) of its section %pA",
          1u << common_align, s.name, common_file, 1u << normal_align, hsec);
    _kam_report_error(
        "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is "
        "advised.");
  }
}

// Size.
[[gnu::always_inline]] inline void symbol_size(const file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  const Elf_Internal_Sym* isym = s.isym;
  if (isym->st_size != 0 && isym->st_shndx != SHN_UNDEF && (s.definition || h->size == 0)) {
    if (s.definition && h->size != 0 && h->size != isym->st_size && !s.size_change_ok) {
      _kam_report_error("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB",
                        s.name, static_cast<unsigned long>(h->size), s.old_file,
                        static_cast<unsigned long>(isym->st_size), f.abfd);
      _kam_report_error(
          "warning: NOTE: size discrepancies can cause real problems.  Investigation is "
          "advised.");
    }
    h->size = isym->st_size;
  }
  if (h->base.type == link_sym_common) h->size = h->base.common_size;
}

// Type.
[[gnu::always_inline]] inline void symbol_type(const file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  const unsigned stype = elf_st_type(s.isym->st_info);
  if (stype == STT_NOTYPE || h->sym_type == stype ||
      !((s.definition && !s.weak) || (s.old_weak && h->base.type == link_sym_common) ||
        h->sym_type == STT_NOTYPE))
    return;
  if (h->sym_type != STT_NOTYPE && !s.type_change_ok)
    _kam_report_error("warning: type of symbol `%s' changed from %d to %d in %pB", s.name,
                      static_cast<int>(h->sym_type), static_cast<int>(stype), f.abfd);
  h->sym_type = stype;
}

// Visibility: what elf_merge_symbol_visibility does, with the backend's
// hook looked up once for the file.
void symbol_visibility(const file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  const unsigned st_other = s.isym->st_other;
  if (f.dynamic) {
    elf_merge_symbol_visibility(f.abfd, h, st_other, s.sec, s.definition, true);
    return;
  }
  backend_visibility(f, h, st_other, s.definition);
  elf_entry_restrict_visibility(h, st_other & 3);
}

// Debugging and IR definitions never become dynamic; what a definition
// brings besides.
void definition_marks(file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  if ((s.definition && !kam_link_relocatable(f.info) && (s.sec->flags & KAM_SEC_DEBUGGING) != 0) ||
      f.plugin)
    s.dynsym = false;
  if (!s.definition) return;
  h->target_bits = s.isym->st_target_internal;
  if ((s.flags & KAM_SYM_GNU_UNIQUE) != 0) h->unique_binding = 1;
  if (!f.plugin && !f.dynamic) {
    const char* at = s.at_known ? s.at : strchr(s.name, '@');
    if (at != nullptr && at[1] != '@') f.nondefault.push_back(h);
  }
}

// Dynamic symbols.
[[gnu::always_inline]] inline bool dynamic_symbol(const file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  if (s.dynsym && h->dynsym_index == -1) {
    // The entry of a plain symbol is the one its name was looked up as.
    const bool measured = s.plain_merged && s.h == s.hi && s.known != nullptr && s.at == nullptr;
    if (!(measured ? _kam_elf_enter_plain_dynamic_symbol(f.info, h, s.known->length)
                   : _kam_elf_enter_dynamic_symbol(f.info, h)))
      return false;
    if (h->weak_alias_member) {
      elf_link_hash_entry* def = weak_definition_of(h);
      if (def->dynsym_index == -1 && !_kam_elf_enter_dynamic_symbol(f.info, def)) return false;
    }
  } else if (h->dynsym_index != -1 && (elf_entry_visibility(h) == STV_INTERNAL ||
                                       elf_entry_visibility(h) == STV_HIDDEN)) {
    elf_link_hide_symbol(f.info, h, true);
    s.dynsym = false;
  }
  return true;
}

// Whether a library taken as needed is needed after all.
bool library_needed_after_all(file_intake& f, const incoming_symbol& s) {
  elf_link_hash_entry* h = s.h;
  if (!f.dynamic || f.add_needed || !s.matched || !s.definition ||
      s.hi->base.type == link_sym_alias)
    return true;
  kam* abfd = f.abfd;
  kam_link_info* info = f.info;
  const bool needed =
      (s.dynsym && h->strong_ref_regular) ||
      (is_plugin(s.old_file) && h->strong_ref_ir && !info->plugin_symbols_read) ||
      (h->strong_ref_shared && (f.lib_class & lib_as_needed) != 0 &&
       !elf_on_needed_list(kam_elf_query_needed_name(abfd), f.table->needed_list, nullptr));
  if (needed) {
    if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
      info->callbacks->print_map("%!", kam_elf_query_needed_name(abfd), s.old_file,
                                 h->base.root.string);
    if (s.old_file != nullptr && (f.lib_class & lib_no_needed) != 0) {
      _kam_report_error("%pB: undefined reference to symbol '%s'", s.old_file, s.name);
      kam_set_error(KAM_E_DSO_NOT_LISTED);
      return false;
    }
    f.lib_class &= ~static_cast<unsigned>(lib_as_needed);
    kam_elf_store_dyn_lib_class(abfd, f.lib_class);
    if (!_kam_elf_build_dynamic_sections(abfd, info)) return false;
    f.add_needed = true;
  } else if (elf_entry_defined(h) && h->base.def_section != nullptr &&
             h->base.def_section->owner == abfd) {
    elf_first_hash_add_name(abfd, info, s.name, strchr(s.name, '@') != nullptr);
  }
  return true;
}

// The steps of a symbol from the merge with its entry on.
[[gnu::always_inline]] inline intake steps_after_merge(file_intake& f, incoming_symbol& s) {
  if (intake r = add_to_table(f, s); r != intake::go_on) return r;
  if (!common_alignment(f, s)) return intake::failed;
  reference_and_definition_flags(f, s);
  dynamic_need(f, s);
  if (!default_version_aliases(f, s)) return intake::failed;
  // Only a common meets a normal definition here.
  if (s.old_alignment != 0 || s.common) common_against_normal_alignment(f, s);
  symbol_size(f, s);
  symbol_type(f, s);
  symbol_visibility(f, s);
  definition_marks(f, s);
  if (!dynamic_symbol(f, s)) return intake::failed;
  if (f.dynamic && !library_needed_after_all(f, s)) return intake::failed;
  return intake::go_on;
}

// The steps of a symbol from the backend's look on.
[[gnu::always_inline]] inline intake steps_after_backend(file_intake& f, const name_prefetch& ahead,
                                                         uint64_t i, incoming_symbol& s) {
  s.definition = !kam_is_und_section(s.sec) && !is_common_sec(s.sec);
  s.type_change_ok = f.type_change_default;
  if (f.table != nullptr) {
    if (!symbol_version(f, s)) return intake::failed;
    if (f.abfd->hide_symbols && !kam_is_und_section(s.sec) &&
        elf_st_visibility(s.isym->st_other) != STV_INTERNAL)
      s.isym->st_other = static_cast<uint8_t>((s.isym->st_other & ~3u) | STV_HIDDEN);
    if (f.htab != nullptr) ahead.settle(i, s);
    s.at = s.known != nullptr
               ? static_cast<const char*>(memchr(s.name, '@', s.known->length))
               : strchr(s.name, '@');
    s.at_known = true;
    if (intake r = merge_with_entry(f, s); r != intake::go_on) return r;
  }
  return steps_after_merge(f, s);
}

// One global symbol, index I among the globals, step by step (in the
// loop's own body: a call per symbol costs more than the steps save).
[[gnu::always_inline]] inline intake take_symbol(file_intake& f, const name_prefetch& ahead,
                                                 uint64_t i) {
  incoming_symbol s;
  s.index = i;
  s.isym = &f.syms[i];
  s.value = s.isym->st_value;
  s.common = f.is_common_definition != nullptr ? f.is_common_definition(s.isym)
                                              : s.isym->st_shndx == SHN_COMMON;
  if (s.common && f.info->inhibit_common_definition) {
    s.isym->st_shndx = SHN_UNDEF;
    s.common = false;
  }
  if (intake r = symbol_binding(f, s); r != intake::go_on) return r;
  symbol_section(f, s);
  if (!symbol_name(f, s)) return intake::failed;
  if (intake r = special_commons_and_backend(f, s); r != intake::go_on) return r;
  return steps_after_backend(f, ahead, i, s);
}

// Where the short path hands a symbol back to the steps above: before it
// did anything, after the backend's look, or after the plain merge.
[[gnu::noinline]] intake take_symbol_anew(file_intake& f, const name_prefetch& ahead, uint64_t i) {
  return take_symbol(f, ahead, i);
}
[[gnu::noinline]] intake resume_after_backend(file_intake& f, const name_prefetch& ahead,
                                              uint64_t i, incoming_symbol& s) {
  return steps_after_backend(f, ahead, i, s);
}
[[gnu::noinline]] intake resume_after_merge(file_intake& f, incoming_symbol& s) {
  return steps_after_merge(f, s);
}

// The steps after the plain merge of a symbol of a file on the short path:
// what steps_after_merge does, without the cases such a file and symbol
// cannot have (a library's, an IR object's, a common, a version, a '@' in
// the name, a relocatable link).
// DISCARDED: the symbol is a definition in a dropped section, taken as a
// reference (take_plain_symbol_in).
template <bool Discarded>
[[gnu::always_inline]] inline intake plain_steps_after_merge(file_intake& f, incoming_symbol& s) {
  elf_link_hash_entry* h = s.entry;
  if (!add_plain_entry(f, s, &h->base)) return resume_after_merge(f, s);
  // The plain add leaves the entry undefined or defined: its own.
  s.hi = h;
  s.h = h;
  f.hashes[s.index] = &h->base;
  if constexpr (Discarded) h->base.symtab_index = -3;
  const Elf_Internal_Sym* isym = s.isym;
  s.weak = elf_st_bind(isym->st_info) == STB_WEAK;
  mark_regular_use(h, s.definition, s.weak);
  s.dynsym = f.dll || h->def_in_shared || h->ref_shared;
  symbol_size(f, s);
  symbol_type(f, s);
  backend_visibility(f, h, isym->st_other, s.definition);
  elf_entry_restrict_visibility(h, isym->st_other & 3);
  if (s.definition) {
    if ((s.sec->flags & KAM_SEC_DEBUGGING) != 0) s.dynsym = false;
    h->target_bits = isym->st_target_internal;
  }
  if (!dynamic_symbol(f, s)) return intake::failed;
  return intake::go_on;
}

// One global symbol of a file on the short path, from its section SEC and
// binding flags FLAGS on: a global or weak definition in one of the file's
// sections, or a reference, by a name without a version, merged with its
// entry by the plain merge.  Any other symbol goes back to the steps above
// where it stops being such a one.  DISCARDED: a definition in a dropped
// section (a group kept from another file), which is a reference with the
// binding of a definition, as in symbol_section.
template <bool Discarded>
[[gnu::always_inline]] inline intake take_plain_symbol_in(file_intake& f, const name_prefetch& ahead,
                                                          uint64_t i, asection* sec,
                                                          flagword flags) {
  Elf_Internal_Sym* isym = &f.syms[i];
  incoming_symbol s;
  s.index = i;
  s.isym = isym;
  s.value = isym->st_value;
  s.sec = sec;
  s.name = f.strtab + isym->st_name;
  s.common = false;
  s.discarded = Discarded;
  s.flags = flags;
  if (const intake seen = backend_look(f, s); seen != intake::go_on) return seen;
  // What the backend left is still of plain form (a name without '@' is
  // the last test).
  const bool undefined = kam_is_und_section(s.sec);
  if ((s.flags & ~(KAM_SYM_GLOBAL | KAM_SYM_WEAK)) != 0 ||
      (!undefined && (is_common_sec(s.sec) || kam_is_ind_section(s.sec))))
    return resume_after_backend(f, ahead, i, s);
  s.definition = !undefined;
  s.type_change_ok = f.type_change_default;
  ahead.settle(i, s);
  if (s.known == nullptr) return resume_after_backend(f, ahead, i, s);
  // (The name is still the one in the table.)
  s.at = f.strtab_without_at ? nullptr
                             : static_cast<const char*>(memchr(s.name, '@', s.known->length));
  s.at_known = true;
  if (s.at != nullptr) return resume_after_backend(f, ahead, i, s);
  const asection* merged_in = s.sec;
  switch (merge_plain_entry(f, s)) {
    case plain::merged:
      break;
    case plain::skipped:
      return intake::done;
    case plain::failed:
      return intake::failed;
    case plain::no:
      return resume_after_backend(f, ahead, i, s);
  }
  s.plain_merged = true;
  // The backend's merge check may have moved the symbol to another section.
  if (s.sec != merged_in) return resume_after_merge(f, s);
  return plain_steps_after_merge<Discarded>(f, s);
}

[[gnu::noinline]] intake take_discarded_definition(file_intake& f, const name_prefetch& ahead,
                                                   uint64_t i, flagword flags) {
  f.syms[i].st_shndx = SHN_UNDEF;
  return take_plain_symbol_in<true>(f, ahead, i, kam_und_section(), flags);
}

// One global symbol of a file on the short path (take_plain_symbol_in).
[[gnu::always_inline]] inline intake take_plain_symbol(file_intake& f, const name_prefetch& ahead,
                                                       uint64_t i) {
  const Elf_Internal_Sym* isym = &f.syms[i];
  const unsigned bind = elf_st_bind(isym->st_info);
  const uint32_t shndx = isym->st_shndx;
  const uint64_t off = isym->st_name;
  if ((bind != STB_GLOBAL && bind != STB_WEAK) || shndx >= SHN_LORESERVE_INT || off == 0 ||
      off >= f.strtab_size)
    return take_symbol_anew(f, ahead, i);
  const flagword flags = bind == STB_WEAK         ? unsigned{KAM_SYM_WEAK}
                         : shndx != SHN_UNDEF ? unsigned{KAM_SYM_GLOBAL}
                                              : 0u;
  asection* sec = kam_und_section();
  if (shndx != SHN_UNDEF) {
    sec = kam_elf_section_by_index(f.abfd, shndx);
    if (sec == nullptr) return take_symbol_anew(f, ahead, i);
    if (discarded_section(sec)) return take_discarded_definition(f, ahead, i, flags);
  }
  return take_plain_symbol_in<false>(f, ahead, i, sec, flags);
}

// ---------------------------------------------------------------------------
// The steps of one object.

// Whether the file is an ELF object (or shared library) this link can add.
bool input_is_addable(kam* abfd, kam_link_info* info) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr || (abfd->file_flags & KAM_FILE_NO_SECTION_HEADERS) != 0) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  if ((abfd->file_flags & KAM_FILE_DYNAMIC) == 0) return true;
  // A shared library joins only a final link of its own target.
  if (kam_link_relocatable(info)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (elf_link_table_of(info) == nullptr || info->output == nullptr ||
      abfd->target != info->output->target) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  return true;
}

// An IR object's references are tracked by name for the plug-in host.
bool track_ir_references(const file_intake& f) {
  if (!f.plugin || f.table == nullptr || f.table->first_hash != nullptr ||
      elf_first_hash_create(f.table))
    return true;
  if (f.info->callbacks != nullptr && f.info->callbacks->print_error != nullptr)
    f.info->callbacks->print_error("%F%P: first_hash failed to create: %E\n");
  return false;
}

// An object of an alternate machine code is accepted with a note.
void note_alternate_machine(const file_intake& f) {
  const elf_backend_data* bed = f.bed;
  const uint32_t machine = f.rec->ehdr.e_machine;
  if (f.info->warn_alternate_em && static_cast<int32_t>(machine) != bed->machine &&
      ((bed->machine_alt1 != 0 && static_cast<int32_t>(machine) == bed->machine_alt1) ||
       (bed->machine_alt2 != 0 && static_cast<int32_t>(machine) == bed->machine_alt2)))
    _kam_report_error("alternate ELF machine code found (%d) in %pB, expecting %d",
                      static_cast<int>(machine), f.abfd, static_cast<int>(bed->machine));
}

// Position-independent and exporting links need the dynamic sections
// before any symbol comes in.
bool early_dynamic_sections(const file_intake& f) {
  kam_link_info* info = f.info;
  if (f.dynamic || f.just_syms || f.table == nullptr || info->output == nullptr ||
      !same_link_vector(f.bed, f.abfd, info->output))
    return true;
  if (!kam_link_pic(info) &&
      !(kam_link_executable(info) && info->no_interpreter &&
        (info->export_dynamic || info->dynamic)))
    return true;
  return _kam_elf_build_dynamic_sections(f.abfd, info);
}

// The global symbols and the file's symbol-entry array.
bool read_global_symbols(file_intake& f, std::unique_ptr<Elf_Internal_Sym, heap_free>* isymbuf) {
  elf_object_record* rec = f.rec;
  const bool use_dynsym = f.dynamic && rec->dynsymtab_section != 0;
  // (A dynamic symbol table has the dynamic part made.)
  f.symtab_hdr = use_dynsym ? &rec->dyn->dynsymtab_hdr : &rec->symtab_hdr;
  const uint64_t symcount = (use_dynsym || rec->symtab_section != 0)
                                ? kam_elf_symbol_count(f.symtab_hdr, f.bed->class_info)
                                : 0;
  f.extsymoff = rec->bad_symtab ? 0 : f.symtab_hdr->sh_info;
  if (f.extsymoff > symcount) f.extsymoff = symcount;
  f.extsymcount = symcount - f.extsymoff;
  f.hashes = rec->sym_hashes;
  if (f.extsymcount == 0) return true;
  isymbuf->reset(kam_elf_get_elf_syms(f.abfd, f.symtab_hdr, f.extsymcount, f.extsymoff, nullptr,
                                      nullptr, nullptr));
  if (*isymbuf == nullptr) return false;
  f.syms = isymbuf->get();
  if (f.hashes == nullptr) {
    f.hashes = static_cast<kam_link_hash_entry**>(
        kam_obj_alloc_zeroed(f.abfd, f.extsymcount * sizeof(kam_link_hash_entry*)));
    if (f.hashes == nullptr) return false;
    rec->sym_hashes = f.hashes;
  }
  return true;
}

// A shared library's versions; for an as-needed one, the journal that
// takes its symbols back out when nothing uses it.
bool read_library_versions(file_intake& f, std::unique_ptr<uint16_t, heap_free>* version_words) {
  if (!f.dynamic) return true;
  if (!_kam_elf_load_version_records(f.abfd, f.info->default_imported_symver)) return false;
  uint16_t* words = nullptr;
  if (!elf_shared_version_words(f.abfd, &words, &f.version_count)) return false;
  version_words->reset(words);
  f.version_words = words;
  if (words != nullptr && f.extsymcount != 0 && f.extsymoff >= f.version_count) {
    _kam_report_error("%pB: invalid version offset %lx (max %lx)", f.abfd,
                      static_cast<unsigned long>(f.extsymoff),
                      static_cast<unsigned long>(f.version_count));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if ((f.lib_class & lib_as_needed) != 0) {
    if (f.bed->as_needed_notice != nullptr && !f.bed->as_needed_notice(f.abfd, f.info, 0))
      return false;
    // Every global may add a versioned name and its two plain forms:
    // room for them now keeps the table from growing meanwhile.
    kam_hash_reserve(&f.info->hash->table, 3 * f.extsymcount);
    f.journal = elf_journal_begin(f.table);
  }
  return true;
}

// The string table of the symbols when every name can be read from it
// directly (its last byte a NUL), for hashing names ahead.
void find_name_table(file_intake& f) {
  elf_object_record* rec = f.rec;
  const uint32_t link = f.symtab_hdr->sh_link;
  if (f.htab == nullptr || f.extsymcount == 0 || link >= rec->num_elf_sections ||
      rec->section_headers[link] == nullptr || rec->section_headers[link]->sh_type != SHT_STRTAB ||
      kam_elf_load_string_section(f.abfd, link) == nullptr)
    return;
  const Elf_Internal_Shdr* sh = rec->section_headers[link];
  if (sh->contents != nullptr && sh->sh_size != 0 && sh->contents[sh->sh_size - 1] == '\0') {
    f.strtab = reinterpret_cast<const char*>(sh->contents);
    f.strtab_size = sh->sh_size;
  }
}

// The symbols.
bool add_global_symbols(file_intake& f) {
  // Whether a plain symbol may skip the full merge: a regular object of a
  // link without wrapped names, notices or constructor collection.
  const kam_link_info* info = f.info;
  f.plain_merge = f.table != nullptr && !f.dynamic && !f.plugin && f.journal == nullptr &&
                  f.version_words == nullptr && info->wrap_hash == nullptr && !info->notice_all &&
                  info->notice_hash == nullptr && !f.collect;
  f.unversioned = f.version_words == nullptr &&
                  (!info->default_imported_symver || f.rec->cverdefs <= 1);
  f.on_symbol_added = f.bed->on_symbol_added;
  f.symbol_hook_types = ~uint32_t{0};
  if (f.on_symbol_added == nullptr)
    f.symbol_hook_types = 0;
  else if (f.bed->symbol_hook_types != nullptr)
    f.symbol_hook_types = f.bed->symbol_hook_types(f.abfd, f.info, &f.symbol_hook_shndx);
  f.is_common_definition = f.bed->is_common_definition != _kam_elf_symbol_in_common
                               ? f.bed->is_common_definition
                               : nullptr;
  f.output_bed = elf_link_backend(info);
  f.merge_check = f.output_bed != nullptr ? f.output_bed->symbol_merge_check : nullptr;
  f.copies_dynamic_data = !kam_link_relocatable(info) && info->dynamic_data;
  f.dll = kam_link_dll(info);
  find_name_table(f);
  f.short_path = f.plain_merge && f.unversioned && f.htab != nullptr && f.strtab != nullptr &&
                 f.is_common_definition == nullptr && !f.abfd->hide_symbols && !f.just_syms &&
                 (f.abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0 &&
                 !kam_link_relocatable(info);
  name_prefetch ahead;
  if (f.htab != nullptr) ahead.start(f);
  if (f.short_path) {
    // One search of the whole name table answers for each of its names.
    f.strtab_without_at = memchr(f.strtab, '@', f.strtab_size) == nullptr;
    for (uint64_t i = 0; i < f.extsymcount; i++) {
      ahead.advance(f, i);
      if (take_plain_symbol(f, ahead, i) == intake::failed) return false;
    }
    return true;
  }
  for (uint64_t i = 0; i < f.extsymcount; i++) {
    if (f.htab != nullptr) ahead.advance(f, i);
    if (take_symbol(f, ahead, i) == intake::failed) return false;
  }
  return true;
}

// An as-needed library that nothing used leaves the table as it found it
// (*GONE set).
bool settle_as_needed(file_intake& f, bool* gone) {
  *gone = false;
  if (f.journal == nullptr) return true;
  const elf_backend_data* bed = f.bed;
  if ((f.lib_class & lib_as_needed) != 0) {
    if (f.hashes != nullptr) memset(f.hashes, 0, f.extsymcount * sizeof(kam_link_hash_entry*));
    elf_journal_undo(f.table, f.journal);
    f.journal = nullptr;
    *gone = true;
    return bed->as_needed_notice == nullptr || bed->as_needed_notice(f.abfd, f.info, 1);
  }
  elf_journal_free(f.table, f.journal);
  f.journal = nullptr;
  return bed->as_needed_notice == nullptr || bed->as_needed_notice(f.abfd, f.info, 2);
}

// A plain name defined at the same place as its single-'@' version
// becomes an alias of it.
void alias_plain_names_of_versions(file_intake& f) {
  kam_link_info* info = f.info;
  if (kam_link_relocatable(info) || f.nondefault.empty()) return;
  kam_link_hash_entry** hashes = f.hashes;
  std::unordered_map<kam_link_hash_entry*, uint64_t> first_index;
  first_index.reserve(f.extsymcount);
  for (uint64_t i = f.extsymcount; i-- > 0;)
    if (hashes[i] != nullptr) first_index[hashes[i]] = i;
  std::string prefix;
  for (elf_link_hash_entry* h : f.nondefault) {
    const char* name = h->base.root.string;
    const char* at = strchr(name, '@');
    if (at == nullptr || !elf_entry_defined(h)) continue;
    prefix.assign(name, static_cast<size_t>(at - name));
    kam_link_hash_entry* found =
        kam_link_symbol_find(info->hash, prefix.c_str(), false, false, false);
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

// A shared library goes on the list of loaded ones, or is marked as one
// that adds no DT_NEEDED entry.
bool note_loaded_library(const file_intake& f) {
  if (f.add_needed) {
    auto* l = static_cast<elf_loaded_shared*>(
        kam_obj_alloc_zeroed(f.abfd, sizeof(elf_loaded_shared)));
    if (l == nullptr) return false;
    l->file = f.abfd;
    l->next = f.table->loaded_shared_list;
    f.table->loaded_shared_list = l;
  } else if ((f.lib_class & lib_from_needed) != 0) {
    kam_elf_store_dyn_lib_class(f.abfd, f.lib_class | lib_no_needed);
  }
  return true;
}

// .stab sections are merged, unless the link keeps the traditional format
// or strips debugging symbols.
bool merge_stab_sections(kam* abfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (info->traditional_format || info->strip == kam_strip_debugger ||
      info->strip == kam_strip_all || table == nullptr)
    return true;
  asection* stabstr = kam_find_section(abfd, ".stabstr");
  uint64_t string_offset = 0;
  for (asection* s = abfd->sections; s != nullptr && stabstr != nullptr; s = s->next) {
    if (strcmp(s->name, ".stab") != 0 || s->section_state.info_kind != KAM_SEC_INFO_NONE)
      continue;
    if (table->stabs_state == nullptr) table->stabs_state = new stabs_link_state{};
    if (elf_section_of(s) == nullptr) continue;
    void** slot = elf_section_info_slot(s);
    if (slot == nullptr ||
        !_kam_stabs_merge_input(abfd, static_cast<stabs_link_state*>(table->stabs_state), s,
                                stabstr, slot, &string_offset))
      return false;
  }
  return true;
}

bool add_object_symbols(kam* abfd, kam_link_info* info) {
  if (!input_is_addable(abfd, info)) return false;
  file_intake f{};
  f.abfd = abfd;
  f.info = info;
  f.rec = elf_object_of(abfd);
  f.bed = elf_backend_of(abfd);
  f.table = elf_link_table_of(info);
  f.htab = f.table != nullptr ? &info->hash->table : nullptr;
  f.collect = elf_backend_flag(f.bed, ELF_BE_COLLECT);
  f.dynamic = (abfd->file_flags & KAM_FILE_DYNAMIC) != 0;
  if (f.dynamic) info->has_shared_inputs = 1;
  f.plugin = is_plugin(abfd);
  f.just_syms = abfd->sections != nullptr &&
                abfd->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS;
  f.type_change_default = elf_backend_flag(f.bed, ELF_BE_TYPE_CHANGE_OK);
  f.merge_visibility = kam_is_elf(abfd) ? f.bed->merge_visibility : nullptr;
  f.definition_sets_st_other =
      f.merge_visibility != nullptr && elf_backend_flag(f.bed, ELF_BE_DEFINITION_SETS_ST_OTHER);

  if (!track_ir_references(f)) return false;
  note_alternate_machine(f);
  if (!add_warning_sections(abfd, info, f.collect)) return false;
  if (!early_dynamic_sections(f)) return false;

  // A shared library: its .dynamic entries and its name; a library already
  // in the link adds nothing.
  f.lib_class = f.dynamic ? kam_elf_query_dyn_lib_class(abfd) : 0;
  f.add_needed =
      !f.dynamic || (f.lib_class & (lib_as_needed | lib_from_needed | lib_no_needed)) == 0;
  if (f.dynamic) {
    if (f.just_syms) KAM_ABORT();
    bool already = false;
    if (!elf_shared_prepare(abfd, info, f.add_needed, &already)) return false;
    if (already) return true;
  }

  std::unique_ptr<Elf_Internal_Sym, heap_free> isymbuf;
  if (!read_global_symbols(f, &isymbuf)) return false;
  std::unique_ptr<uint16_t, heap_free> version_words;
  // On any failure from here on the journal goes with the rest.
  struct journal_guard {
    file_intake* f;
    ~journal_guard() {
      if (f->journal != nullptr) elf_journal_free(f->table, f->journal);
    }
  } guard{&f};
  if (!read_library_versions(f, &version_words)) return false;

  if (abfd->lto_kind == lto_ir_only && !kam_link_relocatable(info))
    _kam_report_error("%pB: plugin needed to handle lto object", abfd);

  if (!add_global_symbols(f)) return false;

  // References an IR definition must satisfy.
  if (info->plugin_active && !kam_link_relocatable(info) && f.extsymcount != 0 && !f.just_syms &&
      !f.plugin && f.table != nullptr &&
      !mark_relocation_references(abfd, info, f.extsymoff, f.extsymcount, f.hashes))
    return false;

  isymbuf.reset();
  version_words.reset();
  f.syms = nullptr;
  f.version_words = nullptr;

  bool gone = false;
  if (!settle_as_needed(f, &gone)) return false;
  if (gone) return true;
  alias_plain_names_of_versions(f);
  if (!f.weak_list.empty() && !link_weak_aliases(info, f.hashes, f.extsymcount, f.weak_list))
    return false;

  // The backend's check of the added symbols.
  if (f.bed->check_added_symbols != nullptr && !f.bed->check_added_symbols(abfd, info))
    return false;
  if (f.dynamic) return note_loaded_library(f);
  return merge_stab_sections(abfd, info);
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
