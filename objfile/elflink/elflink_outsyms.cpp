// Output symbols of the ELF final link (the buffered rows, the global-symbol
// walk, the flush) and the output relocations: relocation link orders, the
// final symbol indices and the stable sort by offset.

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "support/radix_sort.h"

bool elf_final_reserve_symbol_rows(elf_link_table* table, uint64_t rows) {
  if (rows <= table->outsym_capacity) return true;
  void* grown = realloc(table->outsym_rows, rows * sizeof(elf_outsym_row));
  if (grown == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  table->outsym_rows = grown;
  table->outsym_capacity = rows;
  return true;
}

namespace {

// Room for more buffered rows in TABLE (twice as many); false on failure.
[[gnu::noinline]] bool grow_rows(elf_link_table* table) {
  return elf_final_reserve_symbol_rows(table,
                                       table->outsym_capacity ? table->outsym_capacity * 2 : 20);
}

// The work of elf_final_emit_symbol, inlined where the globals are written
// (there H is known to be set, and the locals' renaming drops out).
[[gnu::always_inline]] inline int emit_row(elf_final_link_info* fl, const char* name,
                                           Elf_Internal_Sym* sym, asection* sec,
                                           elf_link_hash_entry* h) {
  kam* obfd = fl->output;
  kam_link_info* info = fl->info;
  const elf_backend_data* bed = elf_backend_of(obfd);
  elf_link_table* table = elf_link_table_of(info);
  if (bed->on_symbol_output != nullptr) {
    const int r = bed->on_symbol_output(info, name, sym, sec, link_entry_of(h));
    if (r != 1) return r;
  }
  elf_object_record* orec = elf_object_of(obfd);
  if (elf_st_type(sym->st_info) == STT_GNU_IFUNC) orec->has_gnu_osabi_11 = 1;
  if (elf_st_bind(sym->st_info) == STB_GNU_UNIQUE) orec->has_gnu_osabi_12 = 1;
  if (name == nullptr || *name == '\0') {
    sym->st_name = ~uint64_t{0};
  } else {
    if (h != nullptr && h->version_kind == version_default && h->def_in_shared) {
      // The text from the first '@' to the last goes (the name read once).
      const char* first = strchr(name, '@');
      const char* last = first != nullptr ? strrchr(first + 1, '@') : nullptr;
      if (last != nullptr) {
        const size_t head = static_cast<size_t>(first - name);
        const size_t tail = strlen(last);
        char* copy = static_cast<char*>(kam_obj_alloc(obfd, head + tail + 1));
        if (copy == nullptr) return 0;
        memcpy(copy, name, head);
        memcpy(copy + head, last, tail + 1);
        name = copy;
      }
    } else if (h == nullptr && info->unique_symbol && elf_st_bind(sym->st_info) == STB_LOCAL &&
               elf_st_type(sym->st_info) != STT_SECTION && elf_st_type(sym->st_info) != STT_FILE) {
      auto* e = reinterpret_cast<elf_unique_local_entry*>(
          kam_hash_find(&fl->unique_local_names, name, true, false));
      if (e == nullptr) return 0;
      if (e->base_length == 0) e->base_length = strlen(name);
      char suffix[24];
      const int n = snprintf(suffix, sizeof suffix, ".%lx", static_cast<unsigned long>(e->count));
      char* copy = static_cast<char*>(kam_obj_alloc(obfd, e->base_length + n + 1));
      if (copy == nullptr) return 0;
      memcpy(copy, name, e->base_length);
      memcpy(copy + e->base_length, suffix, static_cast<size_t>(n) + 1);
      e->count++;
      name = copy;
    }
    // A global's name is the key of its link entry, hashed (and often
    // measured) already.
    uint64_t ix;
    if (h == nullptr || name != h->base.root.string)
      ix = _kam_elf_strpool_add(fl->symbol_strings, name, false);
    else if (name == fl->measured_name)
      ix = _kam_elf_strpool_add_measured(fl->symbol_strings, name, fl->measured_length,
                                         h->base.root.hash);
    else
      ix = _kam_elf_strpool_add_hashed(fl->symbol_strings, name, h->base.root.hash);
    if (ix == ELF_STRPOOL_FAILED) return 0;
    sym->st_name = ix;
  }
  if (table->outsym_capacity <= obfd->out_symbol_count && !grow_rows(table)) return 0;
  auto* row = static_cast<elf_outsym_row*>(table->outsym_rows) + obfd->out_symbol_count;
  row->sym = *sym;
  obfd->out_symbol_count++;
  return 1;
}

}  // namespace

int elf_final_emit_symbol(elf_final_link_info* fl, const char* name, Elf_Internal_Sym* sym,
                          asection* sec, elf_link_hash_entry* h) {
  return emit_row(fl, name, sym, sec, h);
}

namespace {

// One global on its way into the output's symbol tables (the fields from
// the strip decision on set by the steps in turn).
struct outgoing_global {
  elf_outext_pass* pass;
  elf_final_link_info* fl;
  kam* obfd;
  kam_link_info* info;
  const elf_backend_data* bed;
  elf_link_table* table;
  kam_link_hash_entry* walked;  // the entry as walked (a warning entry stays one)
  elf_link_hash_entry* h;
  const char* name;
  bool relocatable;
  bool strip_hard;
  bool strip_soft;
  bool strip;
  Elf_Internal_Sym sym;
  asection* sec;
  unsigned bind;
};

// Whether S is one of the four special sections (common, undefined,
// absolute, indirect), which lie side by side: one test for the four.
bool is_special_section(const asection* s) {
  return reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(kam_special_sections) <
         sizeof kam_special_sections;
}

// The index of output section OS in OBFD: an ordinary section's own, read
// in place, else what _kam_elf_index_of_section finds.
uint32_t output_index_of(kam* obfd, asection* os) {
  if (!is_special_section(os)) {
    const elf_section_record* sr = elf_section_of(os);
    if (sr != nullptr && sr->this_idx != 0) return sr->this_idx;
  }
  return _kam_elf_index_of_section(obfd, os);
}

// How a step of a global's output ended: on to the next step, the global
// done with (nothing more written), or a failure (noted in the pass).
enum class emitted : uint8_t { go_on, done, failed };

emitted fail(outgoing_global& g) {
  g.pass->failed = true;
  return emitted::failed;
}

// 3. Undefined references from shared libraries.
emitted undefined_from_libraries(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  kam_link_info* info = g.info;
  if (h->base.type != link_sym_undefined) return emitted::go_on;
  const bool exempt =
      g.bed->exempt_undefined != nullptr && g.bed->exempt_undefined(info, g.walked);
  if (!exempt && h->strong_ref_shared && (!h->ref_regular || info->gc_sections) &&
      !elf_link_check_versioned_symbol(info, g.bed, h) && info->unresolved_in_shared_libs != 1 &&
      info->callbacks != nullptr && info->callbacks->on_undefined != nullptr)
    info->callbacks->on_undefined(info, g.name, h->ref_regular ? nullptr : h->base.undef_owner,
                                  nullptr, 0,
                                  info->unresolved_in_shared_libs == 2 && !info->warn_unresolved);
  return h->base.symtab_index == -3 ? emitted::done : emitted::go_on;
}

// 4. A symbol the program keeps to itself that a shared library needs.
emitted local_needed_by_library(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  if (!(kam_link_executable(g.info) && h->made_local && h->ref_shared && h->def_in_regular &&
        h->strong_ref_shared && !h->shared_def_seen &&
        !elf_link_check_versioned_symbol(g.info, g.bed, h)))
    return emitted::go_on;
  elf_link_hash_entry* real = elf_follow_links(h);
  const unsigned vis = elf_entry_visibility(real);
  const char* msg = vis == STV_INTERNAL ? "%pB: internal symbol `%s' in %pB is referenced by DSO"
                    : vis == STV_HIDDEN ? "%pB: hidden symbol `%s' in %pB is referenced by DSO"
                                        : "%pB: local symbol `%s' in %pB is referenced by DSO";
  kam* def_file = g.obfd;
  if (elf_entry_defined(real) && real->base.def_section != nullptr &&
      !kam_is_abs_section(real->base.def_section))
    def_file = real->base.def_section->owner;
  _kam_report_error(msg, g.obfd, real->base.root.string, def_file);
  kam_set_error(KAM_E_BAD_VALUE);
  return fail(g);
}

// 5. Strip decision; 6. a stripped symbol that no table takes is done.
emitted strip_decision(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  kam_link_info* info = g.info;
  g.strip_hard = g.strip_soft = false;
  if (h->base.symtab_index != -2) {
    if ((h->def_in_shared || h->ref_shared || h->base.type == link_sym_fresh) &&
        !h->def_in_regular && !h->ref_regular)
      g.strip_hard = true;
    else if (info->strip == kam_strip_all)
      g.strip_hard = true;
    else if (info->strip == kam_strip_some &&
             (info->keep_hash == nullptr ||
              kam_hash_find(info->keep_hash, g.name, false, false) == nullptr))
      g.strip_hard = true;
    else if (elf_entry_defined(h) && h->base.def_section != nullptr) {
      asection* s = h->base.def_section;
      const bool discarded = !kam_is_abs_section(s) && s->output_section != nullptr &&
                             kam_is_abs_section(s->output_section) &&
                             s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
                             s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
      if ((info->strip_discarded && discarded) ||
          (!(s->flags & KAM_SEC_LINKER_CREATED) && s->owner != nullptr &&
           (s->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0))
        g.strip_hard = true;
    } else if (elf_entry_undefined(h) && h->base.undef_owner != nullptr &&
               (h->base.undef_owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0) {
      g.strip_hard = true;
    }
  }
  if (!g.strip_hard && h->base.type == link_sym_weak_undefined && !h->ref_by_output_reloc)
    g.strip_soft = true;
  g.strip = g.strip_hard || g.strip_soft;
  if (g.strip && h->dynsym_index == -1 && h->sym_type != STT_GNU_IFUNC && !h->made_local)
    return emitted::done;
  return emitted::go_on;
}

// 7. The symbol: its section and value.
emitted symbol_place(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  Elf_Internal_Sym& sym = g.sym;
  sym = Elf_Internal_Sym{};
  sym.st_size = h->size;
  sym.st_other = static_cast<uint8_t>(h->sym_other);
  switch (h->base.type) {
    case link_sym_undefined:
    case link_sym_weak_undefined:
      sym.st_shndx = SHN_UNDEF;
      g.sec = kam_und_section();
      return emitted::go_on;
    case link_sym_defined:
    case link_sym_weak_defined: {
      g.sec = h->base.def_section;
      asection* os = g.sec->output_section;
      if (os == nullptr) {
        KAM_ASSERT(g.sec->owner == nullptr || (g.sec->owner->file_flags & KAM_FILE_DYNAMIC));
        sym.st_shndx = SHN_UNDEF;
        g.sec = kam_und_section();
        return emitted::go_on;
      }
      const uint32_t idx = output_index_of(g.obfd, os);
      if (idx == SHN_BAD) {
        _kam_report_error("%pB: could not find output section %pA for input section %pA",
                          g.obfd, os, g.sec);
        kam_set_error(KAM_E_UNREPRESENTABLE);
        return fail(g);
      }
      sym.st_shndx = idx;
      sym.st_value = h->base.def_value + g.sec->output_offset;
      if (!g.relocatable) {
        sym.st_value += os->vma;
        if (h->sym_type == STT_TLS && g.table->tls_section != nullptr)
          sym.st_value -= g.table->tls_section->vma;
      }
      return emitted::go_on;
    }
    case link_sym_common:
      g.sec = h->base.common != nullptr ? h->base.common->section : kam_com_section();
      sym.st_shndx = g.bed->common_index != nullptr ? g.bed->common_index(g.sec) : SHN_COMMON;
      sym.st_value =
          kam_vma{1} << (h->base.common != nullptr ? h->base.common->alignment_power : 0);
      return emitted::go_on;
    case link_sym_alias:
      return emitted::done;
    default:
      KAM_ABORT();
  }
}

// 8. Type; 9. binding.
void type_and_binding(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  Elf_Internal_Sym& sym = g.sym;
  unsigned type = h->sym_type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    if (h->base.type == link_sym_common) {
      type = elf_link_convert_common_type(g.info, type);
    } else if (elf_entry_defined(h)) {
      Elf_Internal_Sym probe = sym;
      probe.st_info = elf_st_info(STB_GLOBAL, type);
      type = g.bed->is_common_definition != nullptr && g.bed->is_common_definition(&probe)
                 ? elf_link_convert_common_type(g.info, type)
                 : STT_OBJECT;
    }
  }
  if (h->made_local) {
    g.bind = STB_LOCAL;
    sym.st_other &= static_cast<uint8_t>(~3u);
  } else if (h->unique_binding && h->def_in_regular) {
    g.bind = STB_GNU_UNIQUE;
  } else if (h->base.type == link_sym_weak_defined || h->base.type == link_sym_weak_undefined) {
    g.bind = STB_WEAK;
  } else {
    g.bind = STB_GLOBAL;
  }
  sym.st_info = elf_st_info(g.bind, type);
  sym.st_target_internal = static_cast<uint8_t>(h->target_bits);
}

// 10. The backend finishes dynamic symbols.
emitted backend_finish(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  const kam_link_info* info = g.info;
  const bool pic = info->output_kind == kam_output_pie || info->output_kind == kam_output_shared;
  const bool vis_cond = pic ? !(elf_entry_visibility(h) != STV_DEFAULT && h->made_local &&
                                h->base.type == link_sym_weak_undefined)
                            : !h->made_local;
  if (!((h->sym_type == STT_GNU_IFUNC && h->def_in_regular && !g.relocatable) ||
        ((h->dynsym_index != -1 || h->made_local) && vis_cond &&
         g.table->dynamic_sections_made)) ||
      g.bed->complete_dynamic_symbol == nullptr)
    return emitted::go_on;
  if (!g.bed->complete_dynamic_symbol(g.obfd, g.info, g.walked, &g.sym)) return fail(g);
  g.strip = g.strip_hard;
  return emitted::go_on;
}

// 11. Undefined references; 12. undefined symbols of non-default
// visibility.
emitted undefined_references(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  Elf_Internal_Sym& sym = g.sym;
  if (sym.st_shndx == SHN_UNDEF && h->ref_regular &&
      (elf_st_bind(sym.st_info) == STB_GLOBAL || elf_st_bind(sym.st_info) == STB_WEAK)) {
    unsigned t = elf_st_type(sym.st_info);
    if (t == STT_GNU_IFUNC) t = STT_FUNC;
    sym.st_info = elf_st_info(h->strong_ref_regular ? STB_GLOBAL : STB_WEAK, t);
  }
  if (sym.st_shndx == SHN_UNDEF && h->def_in_shared && !h->def_in_regular) sym.st_size = 0;
  if (g.relocatable || elf_st_visibility(sym.st_other) == STV_DEFAULT ||
      elf_st_bind(sym.st_info) == STB_WEAK || h->base.type != link_sym_undefined ||
      h->def_in_regular)
    return emitted::go_on;
  const unsigned vis = elf_st_visibility(sym.st_other);
  const char* msg = vis == STV_PROTECTED ? "%pB: protected symbol `%s' isn't defined"
                    : vis == STV_INTERNAL ? "%pB: internal symbol `%s' isn't defined"
                                          : "%pB: hidden symbol `%s' isn't defined";
  _kam_report_error(msg, g.obfd, g.name);
  kam_set_error(KAM_E_BAD_VALUE);
  return fail(g);
}

// The chain of the .hash bucket (of BUCKETS) the dynamic symbol of H goes
// in, in output OBFD.
void chain_sysv_hash(const elf_outext_pass* pass, kam* obfd, uint64_t buckets,
                     elf_link_hash_entry* h) {
  kam_byte* const bytes = pass->hash_bytes;
  if (bytes == nullptr) return;
  const uint64_t bucket = h->alias_or_hash.hash_value % buckets;
  const uint64_t w = pass->hash_word;
  const uint64_t bpos = (bucket + 2) * w;
  const uint64_t cpos = (buckets + 2 + static_cast<uint64_t>(h->dynsym_index)) * w;
  if (cpos + w > pass->hash_size || bpos + w > pass->hash_size) return;
  const int order = pass->data_order;
  if (w == 4 && order >= 0) {
    // The plain byte orders, inline.
    const uint32_t old = kam_load32_in(bytes + bpos, order == 1);
    kam_store32_in(static_cast<uint64_t>(h->dynsym_index), bytes + bpos, order == 1);
    kam_store32_in(old, bytes + cpos, order == 1);
  } else if (w == 4) {
    const uint64_t old = obfd->target->data_load32(bytes + bpos);
    obfd->target->data_store32(static_cast<uint64_t>(h->dynsym_index), bytes + bpos);
    obfd->target->data_store32(old, bytes + cpos);
  } else if (w == 8) {
    const uint64_t old = obfd->target->data_load64(bytes + bpos);
    obfd->target->data_store64(static_cast<uint64_t>(h->dynsym_index), bytes + bpos);
    obfd->target->data_store64(old, bytes + cpos);
  } else {
    KAM_ABORT();
  }
}

// The .gnu.version word of the dynamic symbol of H, in output OBFD.
void version_word(const elf_outext_pass* pass, kam* obfd, kam_link_info* info,
                  elf_link_hash_entry* h) {
  if (pass->versym_bytes == nullptr ||
      static_cast<uint64_t>(h->dynsym_index) * 2 + 2 > pass->versym_size)
    return;
  uint64_t version;
  const bool common_made = elf_entry_defined(h) && !h->def_in_regular && !h->def_in_shared;
  if (h->def_in_regular || common_made) {
    version = elf_entry_rare(h).version_info.version_node == nullptr
                  ? 1
                  : elf_version_node_number(info, elf_entry_rare(h).version_info.version_node) + 1;
    if (info->create_default_symver) version++;
  } else {
    const Elf_Internal_Verdef* def = elf_entry_rare(h).version_info.version_def;
    const unsigned cls =
        def != nullptr && def->vd_owner != nullptr ? kam_elf_query_dyn_lib_class(def->vd_owner) : 0;
    version = def == nullptr || (cls & (lib_as_needed | lib_from_needed | lib_no_needed)) != 0
                  ? 1
                  : def->vd_exp_refno + 1;
  }
  if (h->version_kind == version_hidden && h->def_in_regular) version |= 0x8000;
  kam_byte* word = pass->versym_bytes + static_cast<uint64_t>(h->dynsym_index) * 2;
  if (pass->data_order >= 0)
    kam_store16_in(version, word, pass->data_order == 1);
  else
    obfd->target->data_store16(version, word);
}

// Finds the tables PASS writes dynamic symbols into and the forms it
// writes them in (once, at the first dynamic symbol).
[[gnu::noinline]] void find_dynamic_tables(elf_outext_pass* pass) {
  const elf_final_link_info* fl = pass->final_info;
  const kam* obfd = fl->output;
  const elf_link_table* table = elf_link_table_of(fl->info);
  pass->dynsym_form = static_cast<int8_t>(kam_elf_plain_sym_form(obfd));
  pass->data_order = static_cast<int8_t>(kam_plain_data_order(obfd->target));
  asection* ds = table->dynsym_section;
  pass->dynsym_kept = table->dynamic_sections_made && ds != nullptr &&
                      ds->output_section != nullptr && !kam_is_abs_section(ds->output_section);
  if (pass->dynsym_kept) {
    pass->dynsym_bytes = ds->contents;
    pass->dynsym_size = ds->size;
  }
  if (asection* hs = fl->hash_section;
      hs != nullptr && hs->contents != nullptr && table->bucket_count != 0) {
    pass->hash_bytes = hs->contents;
    pass->hash_size = hs->size;
    pass->hash_word = elf_section_of(hs)->this_hdr.sh_entsize;
  }
  if (asection* vs = fl->versym_section;
      vs != nullptr && vs->contents != nullptr && !(vs->flags & KAM_SEC_EXCLUDE)) {
    pass->versym_bytes = vs->contents;
    pass->versym_size = vs->size;
  }
}

// Of step 13: the .dynsym entry of H (a dynamic symbol, its tables found)
// made from SYM, its .hash chain and its version word; false on failure.
bool write_dynamic_entry(const elf_outext_pass* pass, elf_link_hash_entry* h,
                         const Elf_Internal_Sym& sym) {
  const elf_final_link_info* fl = pass->final_info;
  kam* obfd = fl->output;
  kam_link_info* info = fl->info;
  Elf_Internal_Sym dsym = sym;
  dsym.st_name = h->dynstr_offset;
  // An index of the extended range has no .dynsym form: an error.
  if (dsym.st_shndx >= SHN_LORESERVE && dsym.st_shndx < SHN_LORESERVE_INT &&
      !elf_link_check_section_count(obfd, &dsym))
    return false;
  if (info->callbacks != nullptr && info->callbacks->on_ctf_dynsym != nullptr)
    info->callbacks->on_ctf_dynsym(static_cast<uint64_t>(h->dynsym_index), &dsym);
  kam_byte* const bytes = pass->dynsym_bytes;
  if (pass->dynsym_form >= 0) {
    // The plain forms are of 64-bit or 32-bit entries.
    const auto form = static_cast<elf_plain_sym_form>(pass->dynsym_form);
    const uint64_t size = form == elf_plain_sym_form::be64 || form == elf_plain_sym_form::le64
                              ? 24
                              : 16;
    const uint64_t at = static_cast<uint64_t>(h->dynsym_index) * size;
    if (bytes == nullptr || at + size > pass->dynsym_size)
      _kam_assert_warning(__FILE__, __LINE__);
    else
      // The index fits the entry's field (checked above).
      kam_elf_plain_sym_out(form, &dsym, bytes + at);
  } else {
    const elf_class_info* ci = elf_backend_of(obfd)->class_info;
    const uint64_t at = static_cast<uint64_t>(h->dynsym_index) * ci->sym_size;
    if (bytes == nullptr || at + ci->sym_size > pass->dynsym_size)
      _kam_assert_warning(__FILE__, __LINE__);
    else
      ci->sym_out(obfd, &dsym, bytes + at, nullptr);
  }
  chain_sysv_hash(pass, obfd, elf_link_table_of(info)->bucket_count, h);
  version_word(pass, obfd, info, h);
  return true;
}

// 13. The dynamic entry: .dynsym, the .hash chain and the version word.
// An undefined symbol without one that no output relocation names is done.
emitted dynamic_entry(outgoing_global& g) {
  elf_link_hash_entry* h = g.h;
  elf_outext_pass* pass = g.pass;
  kam* obfd = g.obfd;
  if (h->dynsym_index != -1 && pass->dynsym_form == -2) find_dynamic_tables(pass);
  if (h->dynsym_index == -1 || !pass->dynsym_kept) {
    if (kam_is_und_section(g.sec) && h->base.symtab_index != -2 && !g.relocatable &&
        !(h->gc_marked && g.bind == STB_GLOBAL))
      return emitted::done;
    return emitted::go_on;
  }
  // A name known to hold no '@' (most of them) is not searched.
  if (h->version_kind != version_none && elf_entry_rare(h).version_info.version_def == nullptr &&
      (kam_link_dll(g.info) || g.relocatable || h->ref_shared || !h->def_in_regular)) {
    const char* at = strrchr(g.name, '@');
    if (at != nullptr && at[1] != '\0') {
      _kam_report_error("%pB: no symbol version section for versioned symbol `%s'", obfd, g.name);
      kam_set_error(KAM_E_BAD_VALUE);
      return fail(g);
    }
  }
  if (!write_dynamic_entry(pass, h, g.sym)) return fail(g);
  return emitted::go_on;
}

// 15. A nameless file symbol ahead of the made-local entries; 16. the
// symbol itself.
emitted symtab_entry(outgoing_global& g) {
  elf_outext_pass* pass = g.pass;
  elf_final_link_info* fl = g.fl;
  if (pass->local_pass && !pass->file_symbol_written && fl->file_symbol_count != 0) {
    Elf_Internal_Sym fsym{};
    fsym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
    fsym.st_shndx = SHN_ABS;
    if (elf_final_emit_symbol(fl, nullptr, &fsym, kam_und_section(), nullptr) == 0)
      return fail(g);
    pass->file_symbol_written = true;
  }
  const uint64_t before = g.obfd->out_symbol_count;
  const int r = emit_row(fl, g.name, &g.sym, g.sec, g.h);
  if (r == 0) return fail(g);
  if (r == 1) {
    // An entry keeps its index in 31 bits.
    if (before > INT32_MAX) {
      kam_set_error(KAM_E_TOO_BIG);
      return fail(g);
    }
    g.h->base.symtab_index = static_cast<int32_t>(before);
  } else if (g.h->base.symtab_index == -2) {
    KAM_ABORT();
  }
  return emitted::go_on;
}

// How the short way of a global ended: not taken (the entry is output_global's),
// the global written (or, in a section the output leaves out, done with),
// or a failure (noted in the pass).
enum class plain_global : uint8_t { not_plain, written, failed };

// The common global: one a regular object defines (or defines weakly) in a
// section the output keeps, not made local, unique, TLS or an indirect
// function, in a link that strips no globals.  None of the library, strip
// or visibility rules of steps 3 to 9 then applies: its symbol, section
// and binding are what those steps make of them, set here (true).
// Anything else (a section without an index, say) is false, with nothing
// set.  DUMMIES: whether the link may have a plug-in's dummy file, whose
// definitions are not this kind.
[[gnu::always_inline]] inline bool plain_row(const elf_final_link_info* fl, bool dummies,
                                             const elf_link_hash_entry* h, Elf_Internal_Sym* row,
                                             asection** row_sec) {
  const kam_link_info* info = fl->info;
  if ((h->base.type != link_sym_defined && h->base.type != link_sym_weak_defined) ||
      h->made_local || h->unique_binding || !h->def_in_regular || h->base.symtab_index == -2 ||
      h->sym_type == STT_TLS || h->sym_type == STT_GNU_IFUNC || info->strip == kam_strip_all ||
      info->strip == kam_strip_some)
    return false;
  asection* sec = h->base.def_section;
  if (sec == nullptr || sec->output_section == nullptr || kam_is_abs_section(sec->output_section) ||
      (dummies && !(sec->flags & KAM_SEC_LINKER_CREATED) && sec->owner != nullptr &&
       (sec->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0))
    return false;
  kam* obfd = fl->output;
  asection* os = sec->output_section;
  const uint32_t idx = output_index_of(obfd, os);
  if (idx == SHN_BAD || idx == SHN_UNDEF || idx == SHN_COMMON) return false;
  unsigned type = h->sym_type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    // The generic test of a common definition is one of SHN_COMMON, ruled
    // out above; another target's is its own.
    const elf_backend_data* bed = elf_backend_of(obfd);
    if (bed->is_common_definition != nullptr &&
        bed->is_common_definition != _kam_elf_symbol_in_common)
      return false;
    type = STT_OBJECT;
  }
  Elf_Internal_Sym& sym = *row;
  sym = Elf_Internal_Sym{};
  sym.st_size = h->size;
  sym.st_other = static_cast<uint8_t>(h->sym_other);
  sym.st_shndx = idx;
  sym.st_value = h->base.def_value + sec->output_offset;
  if (!kam_link_relocatable(info)) sym.st_value += os->vma;
  sym.st_info =
      elf_st_info(h->base.type == link_sym_weak_defined ? STB_WEAK : STB_GLOBAL, type);
  sym.st_target_internal = static_cast<uint8_t>(h->target_bits);
  *row_sec = sec;
  return true;
}

// emit_row for the common global H of plain_row (its symbol SYM, in SEC):
// its name is its key, and neither an indirect function nor unique.  A
// name that a library's default version adds to, or an empty one, goes
// the whole way.
[[gnu::always_inline]] inline int emit_plain_row(elf_final_link_info* fl, Elf_Internal_Sym* sym,
                                                 asection* sec, elf_link_hash_entry* h) {
  const char* name = h->base.root.string;
  if ((h->version_kind == version_default && h->def_in_shared) || *name == '\0')
    return emit_row(fl, name, sym, sec, h);
  kam* obfd = fl->output;
  kam_link_info* info = fl->info;
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (bed->on_symbol_output != nullptr) {
    const int r = bed->on_symbol_output(info, name, sym, sec, link_entry_of(h));
    if (r != 1) return r;
  }
  // (A backend may have changed its type or binding.)
  if (elf_st_type(sym->st_info) == STT_GNU_IFUNC) elf_object_of(obfd)->has_gnu_osabi_11 = 1;
  if (elf_st_bind(sym->st_info) == STB_GNU_UNIQUE) elf_object_of(obfd)->has_gnu_osabi_12 = 1;
  const uint64_t ix =
      name == fl->measured_name
          ? _kam_elf_strpool_add_measured(fl->symbol_strings, name, fl->measured_length,
                                          h->base.root.hash)
          : _kam_elf_strpool_add_hashed(fl->symbol_strings, name, h->base.root.hash);
  if (ix == ELF_STRPOOL_FAILED) return 0;
  sym->st_name = ix;
  elf_link_table* table = elf_link_table_of(info);
  const uint64_t count = obfd->out_symbol_count;
  if (table->outsym_capacity <= count && !grow_rows(table)) return 0;
  static_cast<elf_outsym_row*>(table->outsym_rows)[count].sym = *sym;
  obfd->out_symbol_count = count + 1;
  return 1;
}

// Steps 10 to 13 for the common global H of plain_row (walked as BH) with
// a dynamic symbol, SYM its symbol: the backend's part, then the dynamic
// entry.  Of the checks of undefined references only those of a symbol
// the backend made undefined can apply.
emitted plain_dynamic_symbol(elf_outext_pass* pass, kam_link_hash_entry* bh,
                             elf_link_hash_entry* h, Elf_Internal_Sym* sym) {
  const elf_final_link_info* fl = pass->final_info;
  kam* obfd = fl->output;
  kam_link_info* info = fl->info;
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (elf_link_table_of(info)->dynamic_sections_made && bed->complete_dynamic_symbol != nullptr) {
    if (!bed->complete_dynamic_symbol(obfd, info, bh, sym)) return emitted::failed;
    if (sym->st_shndx == SHN_UNDEF) {
      if (h->ref_regular) {
        unsigned t = elf_st_type(sym->st_info);
        if (t == STT_GNU_IFUNC) t = STT_FUNC;
        if (elf_st_bind(sym->st_info) == STB_GLOBAL || elf_st_bind(sym->st_info) == STB_WEAK)
          sym->st_info = elf_st_info(h->strong_ref_regular ? STB_GLOBAL : STB_WEAK, t);
      }
      // (Defined in a regular object: its size stays.)
    }
  }
  if (pass->dynsym_form == -2) find_dynamic_tables(pass);
  if (!pass->dynsym_kept) return emitted::go_on;
  if (h->version_kind != version_none && elf_entry_rare(h).version_info.version_def == nullptr) {
    // (Defined in a regular object: the version test of dynamic_entry.)
    if (kam_link_dll(info) || kam_link_relocatable(info) || h->ref_shared) {
      const char* at = strrchr(h->base.root.string, '@');
      if (at != nullptr && at[1] != '\0') {
        _kam_report_error("%pB: no symbol version section for versioned symbol `%s'", obfd,
                          h->base.root.string);
        kam_set_error(KAM_E_BAD_VALUE);
        return emitted::failed;
      }
    }
  }
  return write_dynamic_entry(pass, h, *sym) ? emitted::go_on : emitted::failed;
}

// The common global of plain_row by the short way: its row (and dynamic
// entry) are written as the steps of output_global write them.
plain_global output_plain_global(elf_outext_pass* pass, kam_link_hash_entry* bh,
                                 elf_link_hash_entry* h) {
  elf_final_link_info* fl = pass->final_info;
  Elf_Internal_Sym sym;
  asection* sec;
  if (!plain_row(fl, pass->plugin_dummies, h, &sym, &sec)) return plain_global::not_plain;
  if (h->dynsym_index != -1) {
    const emitted e = plain_dynamic_symbol(pass, bh, h, &sym);
    if (e == emitted::failed) {
      pass->failed = true;
      return plain_global::failed;
    }
  }
  if (sec->flags & KAM_SEC_EXCLUDE) return plain_global::written;
  kam* obfd = fl->output;
  const uint64_t before = obfd->out_symbol_count;
  const int r = emit_plain_row(fl, &sym, sec, h);
  if (r == 0) {
    pass->failed = true;
    return plain_global::failed;
  }
  if (r == 1) {
    // An entry keeps its index in 31 bits.
    if (before > INT32_MAX) {
      kam_set_error(KAM_E_TOO_BIG);
      pass->failed = true;
      return plain_global::failed;
    }
    h->base.symtab_index = static_cast<int32_t>(before);
  }
  return plain_global::written;
}

// The steps from 3 on for entry H (walked as BH) in PASS.  (Not inlined:
// the first pass leaves most entries to the second, and should not pay
// for the registers these steps save.)
[[gnu::noinline]] bool output_global(elf_outext_pass* pass, kam_link_hash_entry* bh,
                                     elf_link_hash_entry* h) {
  switch (output_plain_global(pass, bh, h)) {
    case plain_global::written:
      return true;
    case plain_global::failed:
      return false;
    case plain_global::not_plain:
      break;
  }
  outgoing_global g;
  g.pass = pass;
  g.fl = pass->final_info;
  g.obfd = g.fl->output;
  g.info = g.fl->info;
  g.bed = elf_backend_of(g.obfd);
  g.table = elf_link_table_of(g.info);
  g.walked = bh;
  g.h = h;
  g.name = h->base.root.string;
  g.relocatable = kam_link_relocatable(g.info);
  // Any step may end the global's output: done (true) or failed (false).
  emitted e = undefined_from_libraries(g);
  if (e == emitted::go_on) e = local_needed_by_library(g);
  if (e == emitted::go_on) e = strip_decision(g);
  if (e == emitted::go_on) e = symbol_place(g);
  if (e == emitted::go_on) {
    type_and_binding(g);
    e = backend_finish(g);
  }
  if (e == emitted::go_on) e = undefined_references(g);
  if (e == emitted::go_on) e = dynamic_entry(g);
  if (e != emitted::go_on) return e == emitted::done;
  // 14. Stripped, or in a section the output leaves out.
  if (g.strip || (g.sec->flags & KAM_SEC_EXCLUDE)) return true;
  return symtab_entry(g) == emitted::go_on;
}

// Outputs the oldest global PASS holds, its name measured already.
bool output_oldest_held(elf_outext_pass* pass) {
  const unsigned k = pass->held_first;
  pass->held_first = static_cast<uint8_t>((k + 1) % elf_outext_pass::held_room);
  pass->held_count--;
  elf_link_hash_entry* h = elf_entry_of(pass->held[k]);
  elf_final_link_info* fl = pass->final_info;
  fl->measured_name = h->base.root.string;
  fl->measured_length = pass->held_length[k];
  const bool ok = output_global(pass, pass->held_walked[k], h);
  fl->measured_name = nullptr;
  return ok;
}

// The output of made-local global H (walked as BH) in the first pass, held
// back a few steps: the walk gives no look-ahead of its own, and the slot
// of the name's search is then cold.  The oldest held goes out when the
// ring is full; false on a failure (of this output or an earlier one).
// (Not inlined: the walk's other entries should not pay for its registers.)
[[gnu::noinline]] bool hold_local(elf_outext_pass* pass, kam_link_hash_entry* bh, elf_link_hash_entry* h) {
  if (pass->failed) return false;
  if (pass->held_count == elf_outext_pass::held_room && !output_oldest_held(pass)) return false;
  const char* name = h->base.root.string;
  const size_t length = strlen(name);
  _kam_elf_strpool_prefetch(pass->final_info->symbol_strings, name, length, h->base.root.hash);
  const unsigned k = (pass->held_first + pass->held_count) % elf_outext_pass::held_room;
  pass->held_walked[k] = bh;
  pass->held[k] = link_entry_of(h);
  pass->held_length[k] = length;
  pass->held_count++;
  return true;
}

}  // namespace

bool elf_link_output_extsym(kam_link_hash_entry* bh, void* data) {
  auto* pass = static_cast<elf_outext_pass*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  // 1. A warning entry stands for the one it wraps.
  if (h->base.type == link_sym_warning) {
    h = elf_entry_of(h->base.link);
    if (h == nullptr || h->base.type == link_sym_fresh) return true;
  }
  // 2. Made-local entries in the first pass, the others in the second.
  if (pass->local_pass != (h->made_local != 0)) {
    if (pass->later != nullptr) {
      if (pass->later_count < pass->later_room) {
        pass->later[pass->later_count++] = bh;
      } else {
        free(pass->later);
        pass->later = nullptr;
      }
    }
    return true;
  }
  if (pass->local_pass) return hold_local(pass, bh, h);
  return output_global(pass, bh, h);
}

bool elf_link_output_held_locals(elf_outext_pass* pass) {
  while (pass->held_count != 0)
    if (!output_oldest_held(pass)) return false;
  return true;
}

bool elf_final_flush_symbol_buffer(elf_final_link_info* fl) {
  kam* obfd = fl->output;
  const uint64_t count = obfd->out_symbol_count;
  if (count == 0) return true;
  elf_object_record* orec = elf_object_of(obfd);
  KAM_ASSERT(orec->symtab_section != 0);
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, uint64_t{ci->sym_size}, &bytes)) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // The rows go out a piece at a time, through a buffer of 64 KiB.
  const uint64_t per_piece = (uint64_t{64} << 10) / ci->sym_size;
  auto* buf = static_cast<kam_byte*>(malloc(per_piece * ci->sym_size));
  if (buf == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (fl->shndx_buffer == elf_shndx_needed_marker()) {
    fl->shndx_buffer = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    if (fl->shndx_buffer == nullptr) {
      free(buf);
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
  }
  elf_link_table* table = elf_link_table_of(fl->info);
  auto* rows = static_cast<elf_outsym_row*>(table->outsym_rows);
  const kam_link_callback_table* cb = fl->info->callbacks;
  Elf_Internal_Shdr* symtab = &orec->symtab_hdr;
  const uint64_t start = symtab->sh_offset + symtab->sh_size;
  // Without extended indices the plain forms are written inline.
  const elf_plain_sym_form form =
      fl->shndx_buffer == nullptr ? kam_elf_plain_sym_form(obfd) : elf_plain_sym_form::other;
  // What every row asks for, read once: the stores of the rows' bytes may
  // alias it all.
  const elf_string_pool_offsets name_offset(fl->symbol_strings);
  const auto on_symtab = cb != nullptr ? cb->on_symtab_symbol : nullptr;
  const uint64_t sym_size = ci->sym_size;
  bool ok = true;
  for (uint64_t first = 0; first < count && ok; first += per_piece) {
    const uint64_t n = std::min(per_piece, count - first);
    for (uint64_t i = first; i < first + n; i++) {
      Elf_Internal_Sym s = rows[i].sym;
      s.st_name = s.st_name == ~uint64_t{0} ? 0 : name_offset(s.st_name);
      if (on_symtab != nullptr) on_symtab(i, &s);
      kam_byte* at = buf + (i - first) * sym_size;
      if (form != elf_plain_sym_form::other &&
          !(s.st_shndx >= SHN_LORESERVE && s.st_shndx < SHN_LORESERVE_INT))
        kam_elf_plain_sym_out(form, &s, at);
      else
        ci->sym_out(obfd, &s, at, fl->shndx_buffer != nullptr ? fl->shndx_buffer + i : nullptr);
    }
    const uint64_t piece = n * ci->sym_size;
    ok = kam_write_bytes_at(buf, piece, obfd, static_cast<file_ptr>(start + first * ci->sym_size)) ==
         piece;
  }
  if (ok) symtab->sh_size += bytes;
  free(buf);
  return ok;
}

// ---------------------------------------------------------------------------
// Output relocations.

bool elf_reloc_link_order(kam* obfd, kam_link_info* info, asection* osec, kam_link_order* order) {
  kam_link_order_fixup* fix = order->u.fixup;
  const reloc_howto_type* howto = kam_lookup_howto(obfd, fix->code);
  if (howto == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  int64_t addend = fix->addend;
  elf_section_record* od = elf_section_of(osec);
  kam_elf_section_reloc_data* rec = elf_rel_slot_of(od).hdr != nullptr ? elf_rel_slot_if_made(od)
                                    : od->rela.hdr != nullptr          ? &od->rela
                                                                       : nullptr;
  if (rec == nullptr) {
    KAM_ASSERT(false);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  const uint64_t room = rec->hdr->sh_entsize ? rec->hdr->sh_size / rec->hdr->sh_entsize : 0;
  if (rec->count >= room || rec->hdr->contents == nullptr) {
    // Never write past the space reserved for the section's relocations.
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  kam_link_hash_entry* slot = nullptr;
  uint64_t index = 0;
  const char* name;
  if (order->kind == link_piece_section_fixup) {
    name = fix->target.section->name;
    index = static_cast<uint64_t>(fix->target.section->target_index);
    KAM_ASSERT(index != 0);
  } else {
    name = fix->target.name;
    kam_link_hash_entry* h = kam_link_symbol_find_wrapped(obfd, info, name, false, false, true);
    if (h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined)) {
      asection* s = h->def_section;
      index = static_cast<uint64_t>(s->output_section->target_index);
      addend += static_cast<int64_t>(s->output_section->vma + s->output_offset);
    } else if (h != nullptr) {
      h->symtab_index = -2;
      slot = h;
    } else if (info->callbacks != nullptr && info->callbacks->on_orphan_reloc != nullptr) {
      info->callbacks->on_orphan_reloc(info, name, nullptr, nullptr, 0);
    }
  }
  if (howto->addend_in_place && addend != 0) {
    const uint64_t size = howto->field_octets;
    auto* buf = static_cast<kam_byte*>(calloc(1, size ? size : 1));
    if (buf == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    const kam_reloc_status_type r = _kam_relocate_contents(howto, obfd, static_cast<kam_vma>(addend), buf);
    if (r == kam_reloc_overflowed) {
      if (info->callbacks != nullptr && info->callbacks->on_reloc_overflow != nullptr)
        info->callbacks->on_reloc_overflow(info, nullptr, name, howto->display_name,
                                           static_cast<kam_vma>(addend), nullptr, nullptr, 0);
    } else if (r != 0) {
      KAM_ABORT();
    }
    const bool ok = kam_put_section_data(obfd, osec, buf, static_cast<file_ptr>(order->offset), size);
    free(buf);
    if (!ok) return false;
  }
  const kam_vma offset = order->offset + (kam_link_relocatable(info) ? 0 : osec->vma);
  Elf_Internal_Rela rel[3]{};
  const uint32_t per = ci->relocs_per_entry ? ci->relocs_per_entry : 1;
  if (per > 3) KAM_ABORT();
  for (uint32_t p = 0; p < per; p++) rel[p].r_offset = offset;
  rel[0].r_info = ci->elf_class == 2 ? elf64_r_info(index, howto->number) : elf32_r_info(index, howto->number);
  if (rec->hdr->sh_type == SHT_REL) {
    ci->rel_out(obfd, rel, rec->hdr->contents + uint64_t{rec->count} * ci->rel_size);
  } else {
    rel[0].r_addend = addend;
    ci->rela_out(obfd, rel, rec->hdr->contents + uint64_t{rec->count} * ci->rela_size);
  }
  if (kam_link_hash_entry** hashes = elf_reloc_hashes_of(od, rec)) hashes[rec->count] = slot;
  rec->count++;
  return true;
}

bool elf_sort_external_relocs(kam_byte* base, uint64_t count, uint64_t elt,
                              uint64_t (*offset_of)(const void*)) {
  if (count < 2) return true;
  // Equal offsets keep their order.  Output relocations are mostly in
  // order already: one pass finds that; otherwise a stable sort of
  // (offset, position) keys and one permuting copy, n log n in all.
  bool sorted = true;
  for (uint64_t i = 1; i < count && sorted; i++)
    if (offset_of(base + i * elt) < offset_of(base + (i - 1) * elt)) sorted = false;
  if (!sorted) {
    struct item {
      uint64_t offset;
      uint64_t pos;
    };
    item* items = static_cast<item*>(malloc(count * sizeof(item)));
    kam_byte* copy = static_cast<kam_byte*>(malloc(count * elt));
    if (items == nullptr || copy == nullptr) {
      free(items);
      free(copy);
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    for (uint64_t i = 0; i < count; i++) items[i] = {offset_of(base + i * elt), i};
    std::stable_sort(items, items + count,
                     [](const item& a, const item& b) { return a.offset < b.offset; });
    memcpy(copy, base, count * elt);
    for (uint64_t i = 0; i < count; i++) memcpy(base + i * elt, copy + items[i].pos * elt, elt);
    free(items);
    free(copy);
  }
  return true;
}

bool elf_link_adjust_relocs(kam* obfd, asection* osec, kam_elf_section_reloc_data* reldata,
                            bool sort, kam_link_info* info) {
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  Elf_Internal_Shdr* hdr = reldata->hdr;
  elf_section_record* osd = elf_section_of(osec);
  kam_link_hash_entry** const hashes = elf_reloc_hashes_of(osd, reldata);
  elf_slot::rel_in swap_in;
  elf_slot::rel_out swap_out;
  if (hdr->sh_entsize == ci->rel_size) {
    swap_in = ci->rel_in;
    swap_out = ci->rel_out;
  } else if (hdr->sh_entsize == ci->rela_size) {
    swap_in = ci->rela_in;
    swap_out = ci->rela_out;
  } else {
    KAM_ABORT();
  }
  const uint32_t per = ci->relocs_per_entry ? ci->relocs_per_entry : 1;
  if (per > 3) KAM_ABORT();
  const bool elf64 = ci->elf_class == 2;
  const uint64_t mask = elf64 ? 0xffffffffu : 0xffu;
  const unsigned shift = elf64 ? 32 : 8;
  const uint64_t room = hdr->sh_size / hdr->sh_entsize;
  if (reldata->count > room) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (hashes != nullptr) {
    for (uint64_t i = 0; i < reldata->count; i++) {
      elf_link_hash_entry* h = elf_entry_of(hashes[i]);
      if (h == nullptr) continue;
      if (h->base.symtab_index < 0) {
        if (h->base.symtab_index == -2 && info->gc_sections && !info->gc_keep_exported) {
          _kam_report_error(
              "%pB:%pA: error: relocation references symbol %s which was removed by garbage "
              "collection",
              obfd, osec, h->base.root.string);
          _kam_report_error("%pB:%pA: error: try relinking with --gc-keep-exported enabled",
                            obfd, osec);
        } else {
          // A symbol index that was never settled must not reach r_info:
          // the symbol was left out (its section was excluded).
          _kam_report_error("%pB:%pA: error: relocation references symbol %s which is not in "
                            "the output",
                            obfd, osec, h->base.root.string);
        }
        kam_set_error(KAM_E_BAD_OPERATION);
        return false;
      }
      if (!elf64 && static_cast<uint64_t>(h->base.symtab_index) > 0xffffff) {
        // The index does not fit the 24 bits of a 32-bit r_info.
        kam_set_error(KAM_E_UNREPRESENTABLE);
        return false;
      }
      kam_byte* ext = hdr->contents + i * hdr->sh_entsize;
      Elf_Internal_Rela irel[3];
      swap_in(obfd, ext, irel);
      for (uint32_t p = 0; p < per; p++)
        irel[p].r_info =
            (static_cast<uint64_t>(h->base.symtab_index) << shift) | (irel[p].r_info & mask);
      swap_out(obfd, irel, ext);
    }
  }
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (bed->after_reloc_rewrite != nullptr && !bed->after_reloc_rewrite(obfd, info)) return false;
  if (sort && reldata->count != 0) {
    uint64_t (*offset_of)(const void*);
    const bool big = obfd->target->header_endian == KAM_ENDIAN_BIG;
    if (ci->address_bits == 64)
      offset_of = big ? elf_ext_r_offset_64be : elf_ext_r_offset_64le;
    else
      offset_of = big ? elf_ext_r_offset_32be : elf_ext_r_offset_32le;
    if (hdr->sh_entsize > 24) KAM_ABORT();
    if (!elf_sort_external_relocs(hdr->contents, reldata->count, hdr->sh_entsize, offset_of))
      return false;
    free(hashes);
    if (elf_section_extra* ex = elf_section_extra_if_made(osd))
      ex->reloc_hashes[elf_reloc_slot_number(osd, reldata)] = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sorting the dynamic relocations.

namespace {

// A dynamic relocation while they are put in order: its sort keys and
// its original place (the relocation's bytes stay in a copy of the
// section, read back once at the end).
struct dynrel_item {
  uint64_t offset;
  uint64_t key;       // the symbol's group: its field of r_info, or the lowest offset
  int32_t reloc_class;
  uint32_t position;  // original place: equal keys keep their order
};
static_assert(sizeof(dynrel_item) == 24);

// A stable sort of the N items by KEY, skipped when they are in order
// already (as they mostly come: one look at each costs less than a pass).
// Only the bits in which the keys differ are sorted by, in digits of up to
// fourteen bits: the offsets of a link differ in their low three bytes or
// so, two passes.
template <typename Key>
void sort_items_by(dynrel_item* items, dynrel_item* room, uint64_t n, Key key) {
  uint64_t k = 1;
  while (k < n && key(items[k - 1]) <= key(items[k])) k++;
  if (k >= n) return;
  uint64_t any = 0, all = ~uint64_t{0};
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t v = key(items[i]);
    any |= v;
    all &= v;
  }
  radix_sort_by_u64_span(items, room, n, key, any ^ all);
}

// The key of each of the N items becomes the lowest offset among the items
// of its symbol group (no symbol numbered above TOP).  A table indexed by
// symbol, in ROOM (room for N items), when the symbols are few enough for
// one; otherwise copies of the items go through a sort by symbol in ROOM
// and a scratch block.
bool key_by_lowest_offset(dynrel_item* items, dynrel_item* room, uint64_t n, uint64_t top,
                          unsigned shift) {
  static_assert(sizeof(dynrel_item) == 3 * sizeof(uint64_t));
  if (top < 3 * n) {
    auto* lowest = reinterpret_cast<uint64_t*>(room);
    std::fill(lowest, lowest + top + 1, ~uint64_t{0});
    for (uint64_t k = 0; k < n; k++) {
      uint64_t& low = lowest[items[k].key >> shift];
      low = std::min(low, items[k].offset);
    }
    for (uint64_t k = 0; k < n; k++) items[k].key = lowest[items[k].key >> shift];
    return true;
  }
  auto* scratch = static_cast<dynrel_item*>(malloc(n * sizeof(dynrel_item)));
  if (scratch == nullptr) return false;
  // By symbol, then by offset within it; a copy's position is the index
  // of its item.
  std::copy(items, items + n, room);
  for (uint64_t k = 0; k < n; k++) room[k].position = static_cast<uint32_t>(k);
  sort_items_by(room, scratch, n, [](const dynrel_item& it) { return it.offset; });
  sort_items_by(room, scratch, n, [](const dynrel_item& it) { return it.key; });
  free(scratch);
  uint64_t head_offset = room[0].offset;
  for (uint64_t k = 0; k < n; k++) {
    if (k != 0 && room[k].key != room[k - 1].key) head_offset = room[k].offset;
    items[room[k].position].key = head_offset;
  }
  return true;
}

[[gnu::noinline]] void clear_block(void* block, uint64_t size) { memset(block, 0, size); }

// Copies the COUNT items to ROOM, the relative relocations (RELATIVE of
// them) first and the others after them, each in the order they had.  When
// CLASSES_KNOWN every class is below CLASS_COUNT, IN_CLASS holding the
// number of each: the others are then placed by class as well.
template <uint32_t class_count>
void place_by_class(const dynrel_item* items, dynrel_item* room, uint64_t count,
                    bool classes_known, const uint64_t (&in_class)[class_count],
                    uint64_t relative) {
  if (!classes_known) {
    for (uint64_t k = 0, rel = 0, other = relative; k < count; k++)
      room[items[k].reloc_class == reloc_class_relative ? rel++ : other++] = items[k];
    return;
  }
  uint64_t next[class_count];
  next[reloc_class_relative] = 0;
  uint64_t at = relative;
  for (uint32_t cls = 0; cls < class_count; cls++) {
    if (cls == reloc_class_relative) continue;
    next[cls] = at;
    at += in_class[cls];
  }
  for (uint64_t k = 0; k < count; k++)
    room[next[static_cast<uint32_t>(items[k].reloc_class)]++] = items[k];
}

}  // namespace

uint64_t elf_final_order_dynamic_relocs(kam* obfd, kam_link_info* info, asection** psec) {
  const elf_backend_data* bed = elf_backend_of(obfd);
  const elf_class_info* ci = bed->class_info;
  asection* rela_dyn = kam_find_section(obfd, ".rela.dyn");
  asection* rel_dyn = kam_find_section(obfd, ".rel.dyn");
  const uint64_t rela_size = ci->rela_size, rel_size = ci->rel_size;
  bool use_rela;
  if (rela_dyn != nullptr && rela_dyn->size != 0 && rel_dyn != nullptr && rel_dyn->size != 0) {
    int decided = -1;  // -1 none, 0 REL, 1 RELA
    for (asection* o : {rela_dyn, rel_dyn}) {
      for (kam_link_order* l = kam_section_rare_of(o).link_order_head; l != nullptr; l = l->next) {
        if (l->kind != link_piece_section) continue;
        const uint64_t size = l->u.input_section->size;
        const bool by_rela = size % rela_size == 0, by_rel = size % rel_size == 0;
        if (by_rela && by_rel) continue;
        if (!by_rela && !by_rel) {
          _kam_report_error("%pB: unable to sort relocs - they are of an unknown size", obfd);
          kam_set_error(KAM_E_BAD_OPERATION);
          return 0;
        }
        const int here = by_rela ? 1 : 0;
        if (decided != -1 && decided != here) {
          _kam_report_error("%pB: unable to sort relocs - they are in more than one size", obfd);
          kam_set_error(KAM_E_BAD_OPERATION);
          return 0;
        }
        decided = here;
      }
    }
    use_rela = decided != 0;
  } else if (rela_dyn != nullptr && rela_dyn->size != 0) {
    use_rela = true;
  } else if (rel_dyn != nullptr && rel_dyn->size != 0) {
    use_rela = false;
  } else {
    return 0;
  }
  asection* dyn = use_rela ? rela_dyn : rel_dyn;
  const uint64_t ext_size = use_rela ? rela_size : rel_size;
  const elf_slot::rel_in swap_in = use_rela ? ci->rela_in : ci->rel_in;
  uint64_t total = 0;
  bool tiled = true;  // each piece a whole number of relocations, right after the last
  for (kam_link_order* l = kam_section_rare_of(dyn).link_order_head; l != nullptr; l = l->next) {
    if (l->kind != link_piece_section) continue;
    const asection* s = l->u.input_section;
    if (s->output_offset != total || s->size % ext_size != 0) tiled = false;
    total += s->size;
  }
  if (total != dyn->size || dyn->size < ext_size) return 0;
  const uint64_t count = dyn->size / ext_size;
  // (More relocations than a position holds would not fit in memory.)
  if (count > UINT32_MAX) return 0;
  // The items, room for the sorts and a copy of the relocations' bytes
  // (three blocks, each more likely than one to fit memory freed before).
  auto* items = static_cast<dynrel_item*>(malloc(count * sizeof(dynrel_item)));
  auto* room = static_cast<dynrel_item*>(malloc(count * sizeof(dynrel_item)));
  auto* bytes = static_cast<kam_byte*>(malloc(count * ext_size));
  auto release = [&] {
    free(items);
    free(room);
    free(bytes);
  };
  if (items == nullptr || room == nullptr || bytes == nullptr) {
    release();
    if (info->callbacks != nullptr && info->callbacks->on_warning != nullptr)
      info->callbacks->on_warning(info, "not enough memory to sort relocations", nullptr, obfd,
                                  nullptr, 0);
    return 0;
  }
  // A place no piece fills holds a relocation of zeros.  (Cleared apart:
  // a clearing the compiler sees may turn the allocations into zeroed
  // ones, which clear megabytes that the pieces fill anyway.)
  if (!tiled) {
    clear_block(items, count * sizeof(dynrel_item));
    clear_block(bytes, count * ext_size);
  }
  const bool elf64 = ci->elf_class == 2;
  const uint64_t mask = elf64 ? ~uint64_t{0xffffffff} : ~uint64_t{0xff};
  const unsigned symbol_shift = elf64 ? 32 : 8;
  // 64-bit RELA records in a plain byte order are read inline.
  const int plain_order = elf64 && use_rela ? kam_plain_header_order(obfd->target) : -1;
  // The relocations of each class the backends know (a class of another
  // number sends the items through a sort by class).
  constexpr uint32_t class_count = reloc_class_plt + 1;
  uint64_t in_class[class_count] = {};
  bool classes_known = true;
  uint64_t top_symbol = 0;  // the highest symbol number
  for (kam_link_order* l = kam_section_rare_of(dyn).link_order_head; l != nullptr; l = l->next) {
    if (l->kind != link_piece_section) continue;
    asection* s = l->u.input_section;
    if (s->contents == nullptr && s->size != 0) {
      release();
      return 0;
    }
    const uint64_t first = s->output_offset / ext_size;
    const uint64_t n = s->size / ext_size;
    if (first > count || n > count - first) {
      release();
      return 0;
    }
    if (n != 0) memcpy(bytes + first * ext_size, s->contents, n * ext_size);
    for (uint64_t k = 0; k < n; k++) {
      dynrel_item& it = items[first + k];
      Elf_Internal_Rela rela;
      const kam_byte* from = s->contents + k * ext_size;
      if (plain_order >= 0) {
        rela.r_offset = kam_load64_in(from, plain_order == 1);
        rela.r_info = kam_load64_in(from + 8, plain_order == 1);
        rela.r_addend = static_cast<int64_t>(kam_load64_in(from + 16, plain_order == 1));
      } else {
        swap_in(obfd, from, &rela);
      }
      it.reloc_class = bed->classify_reloc != nullptr ? bed->classify_reloc(info, dyn, &rela)
                                                : reloc_class_normal;
      it.offset = rela.r_offset;
      it.key = rela.r_info & mask;
      it.position = static_cast<uint32_t>(first + k);
      const auto cls = static_cast<uint32_t>(it.reloc_class);
      if (cls < class_count) in_class[cls]++;
      else classes_known = false;
      top_symbol = std::max(top_symbol, it.key >> symbol_shift);
    }
  }
  // Relative relocations first, by symbol, then by offset; then the others
  // by class, by the lowest offset among the relocations against their
  // symbol, then by offset; ties always in their original order, so that
  // the output never depends on the sort.  The items are placed by class
  // first (relative, then the others in the order of their numbers), each
  // class in the original order; within a class each key is sorted for by
  // a stable radix sort (skipped where the items are in order already), the
  // least significant first.
  if (!tiled) {
    // Pieces that overlap fill a place twice, and the places none fills
    // hold relocations of class 0: the items are counted.
    std::fill(in_class, in_class + class_count, 0);
    classes_known = true;
    for (uint64_t k = 0; k < count; k++) {
      const auto cls = static_cast<uint32_t>(items[k].reloc_class);
      if (cls < class_count) in_class[cls]++;
      else classes_known = false;
    }
  }
  uint64_t relative = 0;
  for (uint64_t k = 0; !classes_known && k < count; k++)
    if (items[k].reloc_class == reloc_class_relative) relative++;
  if (classes_known) relative = in_class[reloc_class_relative];
  place_by_class(items, room, count, classes_known, in_class, relative);
  std::swap(items, room);
  auto by_offset = [](const dynrel_item& it) { return it.offset; };
  auto by_key = [](const dynrel_item& it) { return it.key; };
  sort_items_by(items, room, relative, by_offset);
  sort_items_by(items, room, relative, by_key);
  if (relative < count) {
    dynrel_item* rest = items + relative;
    const uint64_t n = count - relative;
    if (!key_by_lowest_offset(rest, room, n, top_symbol, symbol_shift)) {
      release();
      return 0;
    }
    if (classes_known) {
      uint64_t start = 0;
      for (uint32_t cls = 0; cls < class_count; cls++) {
        if (cls == reloc_class_relative) continue;
        sort_items_by(rest + start, room, in_class[cls], by_offset);
        sort_items_by(rest + start, room, in_class[cls], by_key);
        start += in_class[cls];
      }
    } else {
      sort_items_by(rest, room, n, by_offset);
      sort_items_by(rest, room, n, by_key);
      // Classes are ints: the sign bit flipped, they order as unsigned numbers.
      sort_items_by(rest, room, n, [](const dynrel_item& it) {
        return static_cast<uint32_t>(it.reloc_class) ^ 0x80000000u;
      });
    }
  }
  // PLT relocations go last together with their input section.
  elf_link_table* table = elf_link_table_of(info);
  if (table != nullptr && table->relplt_section != nullptr &&
      table->relplt_section->output_section == dyn) {
    uint64_t plt = 0;
    while (plt < count && items[count - 1 - plt].reloc_class == reloc_class_plt) plt++;
    if (plt != 0 && plt * ext_size == table->relplt_section->size) {
      kam_link_order* prev = nullptr;
      for (kam_link_order* l = kam_section_rare_of(dyn).link_order_head; l != nullptr;
           prev = l, l = l->next) {
        if (l->kind != link_piece_section || l->u.input_section != table->relplt_section ||
            l == kam_section_rare_of(dyn).link_order_tail)
          continue;
        if (prev != nullptr)
          prev->next = l->next;
        else
          dyn->rare->link_order_head = l->next;
        l->next = nullptr;
        dyn->rare->link_order_tail->next = l;
        dyn->rare->link_order_tail = l;
        break;
      }
    }
  }
  uint64_t next = 0;
  for (kam_link_order* l = kam_section_rare_of(dyn).link_order_head; l != nullptr; l = l->next) {
    if (l->kind != link_piece_section) continue;
    asection* s = l->u.input_section;
    s->output_offset = next * ext_size;
    const uint64_t n = s->size / ext_size;
    kam_byte* to = s->contents;
    if (ext_size == 24) {
      for (uint64_t k = 0; k < n && next < count; k++, next++)
        memcpy(to + k * 24, bytes + uint64_t{items[next].position} * 24, 24);
    } else {
      for (uint64_t k = 0; k < n && next < count; k++, next++)
        memcpy(to + k * ext_size, bytes + uint64_t{items[next].position} * ext_size, ext_size);
    }
  }
  release();
  *psec = dyn;
  return relative;
}
