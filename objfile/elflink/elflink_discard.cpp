// The discard pass: once the sections that go are known, the frame and
// debugging data that describe them are edited (.stab and .eh_frame), and
// the .eh_frame_hdr is sized.  Also the INPUT_SECTION_FLAGS matching of
// ELF input sections.

#include <algorithm>
#include <cstring>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

namespace {

bool section_discarded(const asection* s) {
  if (s == nullptr || kam_is_abs_section(s)) return false;
  const uint32_t kind = s->section_state.info_kind;
  if (kind == KAM_SEC_INFO_MERGE || kind == KAM_SEC_INFO_JUST_SYMS) return false;
  if (s->output_section != nullptr) return kam_is_abs_section(s->output_section);
  return (s->flags & KAM_SEC_EXCLUDE) != 0;
}

kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

bool plain_elf_input(kam* f) {
  return kam_is_elf(f) && elf_object_of(f) != nullptr && !(f->file_flags & KAM_FILE_DYNAMIC) &&
         f->sections != nullptr &&
         f->sections->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

struct stabs_question {
  elf_reloc_walker* cookie;
};

bool stabs_removed(uint64_t offset, void* data) {
  return elf_reloc_symbol_deleted(offset, static_cast<stabs_question*>(data)->cookie);
}

}  // namespace

bool elf_reloc_symbol_deleted(kam_vma offset, void* data) {
  auto* c = static_cast<elf_reloc_walker*>(data);
  if (c->relocs == nullptr) return false;
  if (c->bad_symtab) c->current = c->relocs;
  for (; c->current < c->relocs_end; c->current++) {
    const Elf_Internal_Rela* rel = c->current;
    if (!c->bad_symtab && rel->r_offset > offset) return false;
    if (rel->r_offset != offset) continue;
    const uint64_t index = rel->r_info >> c->sym_shift;
    if (index == 0) return true;
    if (index >= c->local_count || c->local_syms == nullptr ||
        elf_st_bind(c->local_syms[index].st_info) != STB_LOCAL) {
      if (index < c->ext_sym_offset || index >= c->sym_count || c->sym_hashes == nullptr)
        return false;
      elf_link_hash_entry* h =
          elf_follow_links(elf_entry_of(c->sym_hashes[index - c->ext_sym_offset]));
      if (h == nullptr || !elf_entry_defined(h)) return false;
      asection* s = h->base.def_section;
      return s != nullptr && !kam_is_abs_section(s) &&
             (s->owner != c->owner || kam_section_rare_of(s).kept_section != nullptr ||
              section_discarded(s));
    }
    asection* s = kam_elf_section_by_index(c->owner, c->local_syms[index].st_shndx);
    return s != nullptr && (kam_section_rare_of(s).kept_section != nullptr || section_discarded(s));
  }
  return false;
}

asection* _kam_elf_reloc_symbol_section(elf_reloc_walker* c, uint64_t index, bool discarded_only) {
  if (index >= c->local_count || c->local_syms == nullptr ||
      elf_st_bind(c->local_syms[index].st_info) != STB_LOCAL) {
    if (index < c->ext_sym_offset || index >= c->sym_count || c->sym_hashes == nullptr)
      return nullptr;
    elf_link_hash_entry* h =
        elf_follow_links(elf_entry_of(c->sym_hashes[index - c->ext_sym_offset]));
    if (h == nullptr || !elf_entry_defined(h) || !section_discarded(h->base.def_section))
      return nullptr;
    return h->base.def_section;
  }
  asection* s = kam_elf_section_by_index(c->owner, c->local_syms[index].st_shndx);
  if (s == nullptr || (discarded_only && !section_discarded(s))) return nullptr;
  return s;
}

int kam_elf_drop_unused_frame_info(kam* obfd, kam_link_info* info) {
  if (info->traditional_format || elf_link_table_of(info) == nullptr || !kam_is_elf(obfd))
    return 0;
  // The header is kept or stripped once (here when the dynamic sizing
  // did not decide it).
  if (!_kam_elf_prepare_eh_frame_hdr(info)) return -1;
  elf_gc_symbol_cache* cache = elf_gc_symbol_cache_new();
  struct release {
    elf_gc_symbol_cache* c;
    ~release() { elf_gc_symbol_cache_free(c); }
  } release_cache{cache};
  bool changed = false;

  // .stab.
  if (asection* os = kam_find_section(obfd, ".stab")) {
    for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
      if (!plain_elf_input(f)) continue;
      for (asection* s = f->sections; s != nullptr; s = s->next) {
        if (s->output_section != os || s->size == 0 || !(s->flags & KAM_SEC_RELOC) ||
            s->section_state.info_kind != KAM_SEC_INFO_STABS)
          continue;
        elf_reloc_walker cookie{};
        if (!elf_gc_open_reloc_cookie(&cookie, info, s, cache)) return -1;
        stabs_question q{&cookie};
        if (_kam_stabs_drop_removed(f, s, elf_section_info_of(elf_section_of(s)), stabs_removed,
                                    &q))
          changed = true;
        elf_gc_close_reloc_cookie(&cookie);
      }
    }
  }

  // .eh_frame: the inputs of each output section of that name (a script
  // may offer several, of which one is used), in their output order.
  std::vector<asection*> all_inputs;
  bool eh_output = false;
  for (const asection* os = obfd->sections; os != nullptr && !eh_output; os = os->next)
    eh_output = strcmp(os->name, ".eh_frame") == 0;
  if (info->eh_frame_hdr_kind != 2 && eh_output) {
    // An input reaches an output of that name by a name of its own family
    // unless the front end saw otherwise (or inputs may move between output
    // sections); then the files that made no such name, the most, are
    // passed over, save the linker's own.
    const bool by_name = !info->eh_frame_takes_other_names && !info->non_contiguous_regions;
    const asection* last_output = nullptr;
    bool last_is_eh = false;
    for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
      if ((f->file_flags & KAM_FILE_DYNAMIC) ||
          (by_name && !kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME) &&
           !(f->file_flags & KAM_FILE_LINKER_CREATED)) ||
          !kam_is_elf(f) || elf_object_of(f) == nullptr)
        continue;
      // (Where inputs go by the names of their family, a file's walk starts
      // where that family's names may begin: C++ code puts its frames after
      // its many code and data sections.)
      asection* first = by_name && !(f->file_flags & KAM_FILE_LINKER_CREATED)
                            ? kam_first_section_of_class(f, ".eh_frame")
                            : f->sections;
      for (asection* s = first; s != nullptr; s = s->next) {
        const asection* os = s->output_section;
        if (os == nullptr || os->owner != obfd) continue;
        // Runs of inputs share their output section: its name is compared
        // once per run.
        if (os != last_output) {
          last_output = os;
          last_is_eh = strcmp(os->name, ".eh_frame") == 0;
        }
        if (last_is_eh) all_inputs.push_back(s);
      }
    }
    std::stable_sort(all_inputs.begin(), all_inputs.end(),
                     [](const asection* a, const asection* b) {
                       if (a->output_section != b->output_section)
                         return a->output_section->index < b->output_section->index;
                       return a->output_offset < b->output_offset;
                     });
  }
  for (size_t first = 0; first < all_inputs.size();) {
    asection* eh_out = all_inputs[first]->output_section;
    size_t end = first;
    while (end < all_inputs.size() && all_inputs[end]->output_section == eh_out) end++;
    std::vector<asection*> inputs(all_inputs.begin() + first, all_inputs.begin() + end);
    first = end;
    bool eh_changed = false;
    for (size_t i = 0; i < inputs.size(); i++) {
      asection* s = inputs[i];
      // Linker-made frames (the unwind information of stubs) are edited
      // too: their CIEs merge with the inputs' and their FDEs are counted
      // for the search table.
      if (s->size == 0 || !plain_elf_input(s->owner)) continue;
      elf_reloc_walker cookie{};
      if (!elf_gc_open_reloc_cookie(&cookie, info, s, cache)) return -1;
      _kam_elf_scan_eh_frame(s->owner, info, s, &cookie);
      const kam_size_type before = s->size;
      if (_kam_elf_prune_eh_frame(s->owner, info, s, elf_reloc_symbol_deleted, &cookie,
                                  i + 1 == inputs.size())) {
        eh_changed = true;
        if (s->size != before) changed = true;
      }
      elf_gc_close_reloc_cookie(&cookie);
    }
    // Trailing empty inputs go; the ones before the last non-empty input
    // are padded to the output alignment, so that no zero padding between
    // inputs reads as a terminator.
    const uint64_t align = uint64_t{1} << std::min(eh_out->alignment_power, 62u);
    const uint64_t page = info->max_page_size != 0 ? info->max_page_size
                                                   : elf_backend_of(obfd)->max_page_size;
    size_t i = inputs.size();
    while (i > 0) {
      asection* s = inputs[--i];
      if (s->size == 0) {
        s->flags |= KAM_SEC_EXCLUDE;
        continue;
      }
      if (s->size <= 4) continue;
      break;
    }
    while (i > 0) {
      asection* s = inputs[--i];
      if (s->size == 0) continue;
      // Four bytes here are a section the editor could not read (it said
      // so): it is left as it is.
      if (s->size == 4) continue;
      const kam_size_type padded = (s->size + align - 1) & ~(align - 1);
      if (padded != s->size && page != 0 && align > page) {
        // An input aligned beyond a page (damage) would pad the others to it.
        for (const asection* in : inputs)
          if ((uint64_t{1} << std::min(in->alignment_power, 62u)) > page)
            _kam_report_error("%pB: error: alignment power %d of section `%pA' is too big",
                              in->owner, static_cast<int>(in->alignment_power), in);
        kam_set_error(KAM_E_BAD_VALUE);
        return -1;
      }
      if (padded != s->size) {
        if (s->rawsize == 0) s->rawsize = s->size;
        s->size = padded;
        changed = eh_changed = true;
      }
    }
    if (eh_changed) kam_link_walk_symbols(info->hash, eh_adjust_symbol_value, nullptr);
  }

  // The backends' own frame data.
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!plain_elf_input(f)) continue;
    const elf_backend_data* bed = elf_backend_of(f);
    if (bed->discard_target_info == nullptr) continue;
    elf_reloc_walker cookie{};
    if (!elf_cookie_load_symbols(&cookie, info, f, cache)) return -1;
    if (bed->discard_target_info(f, &cookie, info)) changed = true;
  }

  if (info->eh_frame_hdr_kind == 2) _kam_elf_finish_eh_frame_scan(info);
  if (_kam_elf_size_eh_frame_hdr(info)) changed = true;
  return changed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// INPUT_SECTION_FLAGS.

namespace {

struct flag_name {
  const char* name;
  uint32_t value;
};

constexpr flag_name kFlagNames[] = {
    {"SHF_WRITE", 0x1},
    {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},
    {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},
    {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},
    {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},
    {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0x0ff00000},
    {"SHF_EXCLUDE", 0x80000000},
};

}  // namespace

bool _kam_elf_match_section_flag_names(kam_link_info* info, const void* request, asection* sec) {
  auto* rec = static_cast<elf_section_flag_request*>(const_cast<void*>(request));
  if (rec == nullptr) return true;
  // The names are looked up once per record, for its first section.
  if (!rec->initialised) {
    const elf_backend_data* bed =
        info != nullptr && info->output != nullptr && kam_is_elf(info->output)
            ? elf_backend_of(info->output)
            : nullptr;
    uint32_t only_with = 0, not_with = 0;
    for (elf_section_flag_name* n = rec->names; n != nullptr; n = n->next) {
      if (n->name == nullptr) continue;
      uint64_t value = 0;
      if (bed != nullptr && bed->section_flag_by_name != nullptr)
        value = bed->section_flag_by_name(n->name);
      if (value == 0)
        for (const flag_name& f : kFlagNames)
          if (strcmp(f.name, n->name) == 0) {
            value = f.value;
            break;
          }
      if (value != 0) {
        n->valid = true;
        (n->must_be_clear ? not_with : only_with) |= static_cast<uint32_t>(value);
      } else if (!n->valid) {
        if (info != nullptr && info->callbacks != nullptr &&
            info->callbacks->print_error != nullptr)
          info->callbacks->print_error("unrecognized INPUT_SECTION_FLAG %s\n", n->name);
        return false;
      }
    }
    rec->initialised = true;
    rec->only_with_flags |= only_with;
    rec->not_with_flags |= not_with;
  }
  elf_section_record* sd =
      sec->owner != nullptr && kam_is_elf(sec->owner) ? elf_section_of(sec) : nullptr;
  const uint64_t flags = sd != nullptr ? sd->this_hdr.sh_flags : 0;
  return (flags & rec->only_with_flags) == rec->only_with_flags &&
         (flags & rec->not_with_flags) == 0;
}

// ---------------------------------------------------------------------------
// GOT offsets for backends that count GOT references: every local symbol
// and link-table entry with references gets the next entry.

namespace {

struct got_walk {
  uint64_t offset;
  uint64_t entry_size;
};

}  // namespace

bool elf_gc_give_got_offset(kam_link_hash_entry* bh, void* data) {
  auto* w = static_cast<got_walk*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->got_slot.refcount > 0) {
    h->got_slot.offset = w->offset;
    w->offset += w->entry_size;
  } else {
    h->got_slot.offset = ~uint64_t{0};
  }
  return true;
}

bool elf_gc_assign_got_offsets(kam* obfd, kam_link_info* info) {
  if (info->output != obfd) KAM_ASSERT(false);
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr || !kam_is_elf(obfd)) return false;
  const elf_backend_data* bed = elf_backend_of(obfd);
  got_walk w{elf_backend_flag(bed, ELF_BE_WANT_GOT_PLT) ? 0 : bed->got_header_bytes,
             bed->got_entry_bytes != nullptr ? bed->got_entry_bytes(obfd)
                                             : _kam_elf_got_entry_size(obfd)};
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!kam_is_elf(f) || elf_object_of(f) == nullptr) continue;
    elf_object_record* od = elf_object_of(f);
    auto* local = static_cast<elf_slot_value*>(od->local_got);
    if (local == nullptr) continue;
    const Elf_Internal_Shdr& symtab = od->symtab_hdr;
    const uint64_t entsize = symtab.sh_entsize != 0 ? symtab.sh_entsize : 1;
    const uint64_t count = od->bad_symtab ? symtab.sh_size / entsize : symtab.sh_info;
    for (uint64_t i = 0; i < count; i++) {
      if (local[i].refcount > 0) {
        local[i].offset = w.offset;
        w.offset += w.entry_size;
      } else {
        local[i].offset = ~uint64_t{0};
      }
    }
  }
  kam_link_walk_symbols(&table->base, elf_gc_give_got_offset, &w);
  return true;
}

bool kam_elf_gc_final_link(kam* obfd, kam_link_info* info) {
  return elf_gc_assign_got_offsets(obfd, info) && kam_elf_final_link(obfd, info);
}
