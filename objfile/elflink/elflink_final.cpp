// The ELF final link driver: counts the output relocations, lays the file
// out, links every input once, writes the global symbols in two passes, the
// symbol and string tables, and puts the final symbol indices into the
// output relocations.

#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_dynamic.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/elflink/elflink_sframe.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "support/host.h"
#include "support/lookahead_queue.h"

kam_hash_entry* elf_final_local_name_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                               const char* name) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(
        kam_hash_table_alloc(table, sizeof(elf_unique_local_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, name);
  if (entry != nullptr) {
    auto* e = reinterpret_cast<elf_unique_local_entry*>(entry);
    e->count = 0;
    e->base_length = 0;
  }
  return entry;
}

namespace {

bool is_ctf_name(const char* name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

// Overflow-checked a * b.
bool mul_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

void free_rows(elf_link_table* table) {
  free(table->outsym_rows);
  table->outsym_rows = nullptr;
  table->outsym_capacity = 0;
}

bool is_elf_input(const kam* abfd) { return kam_is_elf(abfd) && elf_object_of(abfd) != nullptr; }

// The size of the last file asked about: the sections of one file come one
// after another in an output section's list.
struct readable_size_cache {
  kam* owner = nullptr;
  uint64_t size = 0;
  uint64_t of(kam* f) {
    if (f != owner) {
      owner = f;
      // A file without one (made by the link) has no size: the lookup
      // leaves no error behind to stand for a later failure's reason.
      const kam_error_type saved = kam_current_error();
      size = kam_readable_size(f);
      kam_set_error(saved);
    }
    return size;
  }
};

// What step 4 asks of the file of the last input section it sized: the
// sections of one file come one after another in an output section's list,
// so each fact is found once per run of them.
struct owner_facts {
  const kam* owner = nullptr;
  bool elf_input = false;
  // Whether OWNER is the file the facts are of; if not, they are now.
  bool same(kam* f) {
    if (f == owner) return true;
    owner = f;
    elf_input = f != nullptr && is_elf_input(f);
    return false;
  }
};

// Whether [OFFSET, OFFSET + SIZE) lies within a file of READABLE bytes
// (any range does when its size is not known).
bool within_file(int64_t offset, uint64_t size, uint64_t readable) {
  return readable == 0 || (offset >= 0 && static_cast<uint64_t>(offset) <= readable &&
                           size <= readable - static_cast<uint64_t>(offset));
}

// Whether an input section and its relocation tables fit in their file.
// Output buffers are sized from these claims before a byte of the input is
// read, so a corrupt size is said here, with the file and the section,
// rather than as an allocation of the size it claims.  A plain section
// whose claims clear the file's size needs no more; the others go to the
// checks that say what is wrong.
bool input_sizes_plausible(kam* owner, asection* sec, const elf_section_record* isd,
                           readable_size_cache& sizes) {
  const uint64_t readable = sizes.of(owner);
  const bool plain = !(sec->flags & KAM_SEC_HAS_CONTENTS) ||
                     (sec->flags & (KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED)) != 0 ||
                     (sec->section_state.compress_state == 0 &&
                      within_file(sec->filepos, kam_section_readable_size(owner, sec), readable));
  if (!plain && _kam_section_size_refused(owner, sec)) return false;
  if (isd == nullptr) return true;
  for (const kam_elf_section_reloc_data* slot : {&elf_rel_slot_of(isd), &isd->rela}) {
    if (!elf_reloc_slot_used(*slot) ||
        within_file(static_cast<int64_t>(elf_reloc_slot_offset(*slot)), elf_reloc_slot_size(*slot),
                    readable))
      continue;
    Elf_Internal_Shdr scratch;
    if (!_kam_elf_relocs_fit_file(owner, sec, elf_reloc_slot_header(*slot, &scratch))) return false;
  }
  return true;
}

struct import_walk {
  kam* implib;
  std::vector<asymbol*> kept;
  bool failed;
};

// Keeps every global the link defines, as an absolute symbol at its
// final address.
bool keep_import_symbol(kam_link_hash_entry* b, void* data) {
  auto* w = static_cast<import_walk*>(data);
  const elf_link_hash_entry* h = elf_entry_of(b);
  if (!elf_entry_defined(h) || h->made_local || !h->def_in_regular) return true;
  asection* sec = b->def_section;
  if (sec == nullptr || sec->output_section == nullptr) return true;
  const unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN) return true;
  asymbol* sym = w->implib->target->new_symbol(w->implib);
  if (sym == nullptr) {
    w->failed = true;
    return false;
  }
  sym->name = b->root.string;
  sym->flags = b->type == link_sym_weak_defined ? KAM_SYM_WEAK : KAM_SYM_GLOBAL;
  switch (h->sym_type) {
    case STT_FUNC: sym->flags |= KAM_SYM_FUNCTION; break;
    case STT_OBJECT: sym->flags |= KAM_SYM_OBJECT; break;
    case STT_GNU_IFUNC: sym->flags |= KAM_SYM_FUNCTION | KAM_SYM_GNU_INDIRECT_FUNCTION; break;
    default: break;
  }
  sym->section = kam_abs_section();
  sym->value = b->def_value + sec->output_offset +
               (kam_is_abs_section(sec->output_section) ? 0 : sec->output_section->vma);
  Elf_Internal_Sym* form = &elf_symbol_of(sym)->internal_elf_sym;
  form->st_size = h->size;
  form->st_other = h->sym_other;
  form->st_shndx = SHN_ABS;
  w->kept.push_back(sym);
  return true;
}

}  // namespace

// --out-implib: a relocatable object of the output's format that holds
// nothing but the output's global definitions as absolute symbols.
bool elf_final_write_import_library(kam* obfd, kam_link_info* info) {
  kam* ib = info->implib_output;
  elf_link_table* table = elf_link_table_of(info);
  if (ib == nullptr || table == nullptr) return false;
  if (!kam_assign_format(ib, kam_kind_object)) return false;
  if (!kam_assign_file_flags(ib, obfd->file_flags &
                                     ~static_cast<flagword>(KAM_FILE_HAS_RELOC | KAM_FILE_EXEC)))
    return false;
  kam_set_start_address(ib, 0);
  if (obfd->cpu != nullptr && !ib->target->choose_arch_mach(ib, obfd->cpu->arch, obfd->cpu->mach))
    return false;
  if (!ib->target->clone_private_header_data(obfd, ib)) return false;
  import_walk w{ib, {}, false};
  kam_link_walk_symbols(&table->base, keep_import_symbol, &w);
  if (w.failed) return false;
  if (w.kept.empty()) {
    kam_set_error(KAM_E_NO_SYMBOLS);
    _kam_report_error("%pB: no symbol found for import library", ib);
    return false;
  }
  const uint64_t bytes = (w.kept.size() + 1) * sizeof(asymbol*);
  auto** syms = static_cast<asymbol**>(kam_obj_alloc_zeroed(ib, bytes));
  if (syms == nullptr) return false;
  std::copy(w.kept.begin(), w.kept.end(), syms);
  if (!kam_give_symbol_table(ib, syms, static_cast<unsigned>(w.kept.size()))) return false;
  if (!ib->target->clone_private_file_data(obfd, ib)) return false;
  info->implib_output = nullptr;
  return kam_finish_and_close(ib);
}

void elf_final_release_info(kam* obfd, elf_final_link_info* fl) {
  if (fl->symbol_strings != nullptr) _kam_elf_strpool_destroy(fl->symbol_strings);
  fl->symbol_strings = nullptr;
  free(fl->contents_buffer);
  free(fl->external_relocs_buffer);
  free(fl->internal_relocs_buffer);
  free(fl->external_syms_buffer);
  free(fl->local_shndx_buffer);
  free(fl->internal_syms_buffer);
  free(fl->local_indices);
  free(fl->local_sections);
  fl->contents_buffer = nullptr;
  fl->external_relocs_buffer = nullptr;
  fl->internal_relocs_buffer = nullptr;
  fl->external_syms_buffer = nullptr;
  fl->local_shndx_buffer = nullptr;
  fl->internal_syms_buffer = nullptr;
  fl->local_indices = nullptr;
  fl->local_sections = nullptr;
  if (fl->shndx_buffer != elf_shndx_needed_marker()) free(fl->shndx_buffer);
  fl->shndx_buffer = nullptr;
  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    elf_section_record* d = elf_section_of(o);
    elf_section_extra* ex = d != nullptr ? elf_section_extra_if_made(d) : nullptr;
    if (ex == nullptr) continue;
    for (kam_link_hash_entry**& hashes : ex->reloc_hashes) {
      free(hashes);
      hashes = nullptr;
    }
  }
}

bool elf_link_remap_merged_symbol(kam_link_hash_entry* h, void* data) {
  auto* obfd = static_cast<kam*>(data);
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined) return true;
  asection* sec = h->def_section;
  if (sec == nullptr || !(sec->flags & KAM_SEC_MERGE) ||
      sec->section_state.info_kind != KAM_SEC_INFO_MERGE)
    return true;
  elf_section_record* d = elf_section_of(sec);
  if (d == nullptr) return true;
  h->def_value =
      _kam_merge_map_input_offset(obfd, &h->def_section, elf_section_info_of(d), h->def_value);
  return true;
}

bool elf_link_check_section_count(kam* obfd, const Elf_Internal_Sym* sym) {
  if (sym->st_shndx >= SHN_LORESERVE && sym->st_shndx < SHN_LORESERVE_INT) {
    _kam_report_error("%pB: too many sections: %d (>= %d)", obfd,
                      static_cast<int>(obfd->section_count), static_cast<int>(SHN_LORESERVE));
    kam_set_error(KAM_E_UNREPRESENTABLE);
    return false;
  }
  return true;
}

namespace {

// One final link: the record its passes share and what every step reads.
// Whatever the record holds (the symbol rows, the string pool, the scratch
// buffers, the unique-name table) is let go on every way out.
struct final_link {
  kam* obfd;
  kam_link_info* info;
  elf_link_table* table;
  const elf_backend_data* bed;
  const elf_class_info* ci;
  elf_object_record* orec;
  bool dynamic;
  kam* dynobj;
  bool relocatable;
  bool emit_relocs;
  bool want_symtab = false;
  bool merged = false;  // some input section is a merged one
  // The link orders step 12 acts on, in order, with their output sections:
  // the first of each ELF input of the output's class (the input is linked
  // whole there) and every other one.  Step 4 notes them as it walks every
  // link order, so that step 12 need not walk (and fetch the input section
  // of) each again.
  struct input_order {
    asection* output;
    kam_link_order* order;
    kam* input;  // the ELF input linked whole here, else NULL
  };
  std::vector<input_order> link_steps;
  elf_out_of_order_pieces out_of_order;  // made by step 4, read by step 12
  kam* noted_input = nullptr;  // the input noted last
  asection* attr_section = nullptr;
  kam_size_type attr_size = 0;
  elf_final_link_info fl{};

  final_link(kam* o, kam_link_info* i, elf_link_table* t)
      : obfd(o), info(i), table(t), bed(elf_backend_of(o)), ci(bed->class_info),
        orec(elf_object_of(o)), dynamic(t->dynamic_sections_made), dynobj(t->dynamic_owner),
        relocatable(kam_link_relocatable(i)), emit_relocs(relocatable || i->emit_relocs) {
    fl.info = i;
    fl.output = o;
  }
  final_link(const final_link&) = delete;
  final_link& operator=(const final_link&) = delete;
  ~final_link() {
    free_rows(table);
    elf_final_release_info(obfd, &fl);
    if (fl.unique_names_made) kam_hash_table_dispose(&fl.unique_local_names);
    fl.unique_names_made = false;
  }
};

// 2. The record: the string pool of .strtab, the hash sections of the
// dynamic linker's, the table of unique local names.
bool start_record(final_link& L) {
  elf_final_link_info& fl = L.fl;
  fl.symbol_strings = _kam_elf_strpool_create();
  if (fl.symbol_strings == nullptr) return false;
  if (L.dynamic && L.dynobj != nullptr) {
    fl.hash_section = kam_find_linker_made_section(L.dynobj, ".hash");
    fl.versym_section = kam_find_linker_made_section(L.dynobj, ".gnu.version");
  }
  if (L.info->unique_symbol) {
    if (!kam_hash_table_setup(&fl.unique_local_names, elf_final_local_name_entry_new,
                              sizeof(elf_unique_local_entry)))
      return false;
    fl.unique_names_made = true;
  }
  return true;
}

// 3. Attribute sections and empty groups.
void settle_attribute_and_group_sections(final_link& L) {
  kam* obfd = L.obfd;
  bool removed = false;
  const char* std_attr = L.bed->attr_section_name;
  for (asection* o = obfd->sections, *next = nullptr; o != nullptr; o = next) {
    next = o->next;
    const bool is_attr = (std_attr != nullptr && strcmp(o->name, std_attr) == 0) ||
                         strcmp(o->name, ".gnu.attributes") == 0;
    if (is_attr) {
      for (kam_link_order* l = kam_section_rare_of(o).link_order_head; l != nullptr; l = l->next)
        if (l->kind == link_piece_section) l->u.input_section->flags &= ~KAM_SEC_HAS_CONTENTS;
      o->size = kam_elf_attr_section_bytes(obfd);
      if (o->rare != nullptr) o->rare->link_order_head = o->rare->link_order_tail = nullptr;
      if (o->size != 0) {
        L.attr_section = o;
        L.attr_size = o->size;
      } else {
        kam_exclude_listed_section(obfd, o);
        removed = true;
      }
    } else if ((o->flags & KAM_SEC_GROUP) && o->size == 0) {
      kam_exclude_listed_section(obfd, o);
      removed = true;
    }
  }
  if (removed) _kam_move_symbols_off_excluded_sections(obfd, L.info);
}

// Of step 4: what input section SEC adds to the largest sizes (of its
// contents, its relocations, its file's local symbols), and the count of
// relocations it brings to the output.
bool size_input_section(final_link& L, asection* sec, bool use_mmap, readable_size_cache& sizes,
                        owner_facts& facts, uint64_t* count) {
  elf_final_link_info& fl = L.fl;
  const elf_backend_data* bed = L.bed;
  kam_set_section_linker_mark(sec, true);
  if (sec->flags & KAM_SEC_MERGE) L.merged = true;
  const bool mapped = use_mmap && sec->section_state.compress_state == 0 &&
                      !(sec->flags & KAM_SEC_LINKER_CREATED) &&
                      (sec->rawsize == 0 || sec->rawsize == sec->size);
  kam* owner = sec->owner;
  const bool seen = facts.same(owner);
  const bool elf_input = facts.elf_input;
  // Every input's claim is checked before the buffer is sized from it,
  // whatever the input's format.
  if (owner != nullptr && !(owner->file_flags & KAM_FILE_DYNAMIC) &&
      !input_sizes_plausible(owner, sec, elf_input ? elf_section_of(sec) : nullptr, sizes))
    return false;
  // (A section without contents, .bss, needs no buffer.)
  if (!mapped && (sec->flags & KAM_SEC_HAS_CONTENTS) != 0) {
    if (sec->rawsize > fl.max_contents) fl.max_contents = sec->rawsize;
    if (sec->size > fl.max_contents) fl.max_contents = sec->size;
  }
  if (!elf_input || (owner->file_flags & KAM_FILE_DYNAMIC)) return true;
  // The file's local symbols count once per run of its sections.
  if (!seen) {
    elf_object_record* ir = elf_object_of(owner);
    const elf_class_info* ici = elf_backend_of(owner)->class_info;
    uint64_t locals =
        ir->bad_symtab ? kam_elf_symbol_count(&ir->symtab_hdr, ici) : ir->symtab_hdr.sh_info;
    if (locals > fl.max_local_count) fl.max_local_count = locals;
    if (ir->symtab_shndx_list != nullptr && locals > fl.max_shndx_count)
      fl.max_shndx_count = locals;
  }
  elf_section_record* isd = elf_section_of(sec);
  // (The section's type is looked at only where a count may come.)
  const bool counted = L.emit_relocs || bed->count_output_relocs != nullptr;
  const uint32_t type = counted && isd != nullptr ? isd->this_hdr.sh_type : 0;
  if (type == SHT_REL || type == SHT_RELA) {
    *count = 0;
  } else if (L.emit_relocs) {
    *count = sec->reloc_count;
    if (bed->count_extra_relocs != nullptr) *count += bed->count_extra_relocs(L.info);
  } else if (bed->count_output_relocs != nullptr) {
    *count = bed->count_output_relocs(L.info, sec);
  }
  if ((sec->flags & KAM_SEC_RELOC) && isd != nullptr) {
    uint64_t ext = 0;
    ext += elf_reloc_slot_size(elf_rel_slot_of(isd));
    ext += elf_reloc_slot_size(isd->rela);
    if (!use_mmap && ext > fl.max_ext_relocs) fl.max_ext_relocs = ext;
    if (sec->reloc_count > fl.max_int_relocs) fl.max_int_relocs = sec->reloc_count;
  }
  return true;
}

// Of step 4: COUNT relocations of link order L go to output section
// section record OD: to its REL or RELA table as the input's are (with
// --emit-relocs) or as the output's kind is.  False when memory runs out.
bool add_output_reloc_count(final_link& L, asection* o, elf_section_record* od,
                            const kam_link_order* l, uint64_t count) {
  if (l->kind == link_piece_section && L.emit_relocs && od != nullptr) {
    elf_section_record* isd = elf_section_of(l->u.input_section);
    const uint64_t extra =
        L.bed->count_extra_relocs != nullptr ? L.bed->count_extra_relocs(L.info) : 0;
    const uint64_t nrel = elf_reloc_slot_entries(elf_rel_slot_of(isd));
    const uint64_t nrela = elf_reloc_slot_entries(isd->rela);
    if (nrel != 0) {
      kam_elf_section_reloc_data* rel = elf_rel_slot_for(o);
      if (rel == nullptr) return false;
      rel->count += static_cast<uint32_t>(nrel + extra);
    }
    od->rela.count += static_cast<uint32_t>(nrela + (nrel == 0 ? extra : 0));
  } else if (od != nullptr) {
    if (od->use_rela) {
      od->rela.count += static_cast<uint32_t>(count);
    } else {
      kam_elf_section_reloc_data* rel = elf_rel_slot_for(o);
      if (rel == nullptr) return false;
      rel->count += static_cast<uint32_t>(count);
    }
  }
  return true;
}

// Of step 4: notes link order L of output section O for step 12 unless it
// is a later one of an ELF input already noted (marked begun meanwhile).
void note_link_step(final_link& L, asection* o, kam_link_order* l) {
  kam* input = nullptr;
  if (l->kind == link_piece_section) {
    kam* owner = l->u.input_section->owner;
    if (owner == L.noted_input) return;  // the common case: the one before was of it too
    if (is_elf_input(owner) && elf_backend_of(owner)->class_info->elf_class == L.ci->elf_class) {
      if (owner->output_begun) return;
      owner->output_begun = 1;
      input = owner;
      L.noted_input = owner;
    }
  }
  L.link_steps.push_back({o, l, input});
}

// Of step 4: the input sections of an output section's pieces lie apart,
// in their files' memory, and most are a cache miss when the walk reaches
// them.  Each is asked for some pieces ahead of its turn, and its ELF record
// (which only the section leads to) half as far ahead, its section fetched
// by then.  The pieces themselves lie one after another.
class piece_lookahead {
 public:
  explicit piece_lookahead(const kam_link_order* head) : sections_(head), records_(head) {
    for (uint32_t k = 0; k < kSectionsAhead && sections_ != nullptr; k++) step_sections();
    for (uint32_t k = 0; k < kRecordsAhead && records_ != nullptr; k++) records_ = records_->next;
  }
  // The walk moves on by one piece.
  void step() {
    if (sections_ != nullptr) step_sections();
    if (records_ != nullptr) {
      if (records_->kind == link_piece_section)
        elf_prefetch_section_record(records_->u.input_section);
      records_ = records_->next;
    }
  }

 private:
  static constexpr uint32_t kSectionsAhead = 16, kRecordsAhead = 8;
  void step_sections() {
    // (Another kind's word is no section: asking for where its fields
    // would lie does no harm.)
    const uintptr_t s = reinterpret_cast<uintptr_t>(sections_->u.input_section);
    for (const size_t field : {offsetof(asection, flags), offsetof(asection, owner),
                               offsetof(asection, filepos)})
      __builtin_prefetch(reinterpret_cast<const void*>(s + field));
    sections_ = sections_->next;
  }
  const kam_link_order* sections_;  // the piece whose section is asked for next
  const kam_link_order* records_;   // the piece whose record is asked for next
};

// 4. Relocation counts and the largest sizes; the link orders step 12 acts
// on.
bool count_relocs_and_sizes(final_link& L) {
  elf_final_link_info& fl = L.fl;
  const bool use_mmap = elf_backend_flag(L.bed, ELF_BE_USE_MMAP);
  const uint64_t map_min = use_mmap ? 4 * 4096 : 0;
  fl.max_contents = map_min;
  fl.max_ext_relocs = map_min;
  readable_size_cache sizes;
  owner_facts facts;
  for (kam* in = L.info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data))
    in->output_begun = 0;
  for (asection* o = L.obfd->sections; o != nullptr; o = o->next) {
    elf_section_record* od = elf_section_of(o);
    o->reloc_count = 0;
    uint64_t total = 0;
    // O's pieces that the pass may meet out of the order they lie in: a
    // piece is in order when it is a plain input section, of the input of
    // the piece before it and made after that one (an input's sections are
    // written in the order made), or of an input first met here (linked
    // whole at this step), or the first piece, of an input linked whole.
    elf_out_of_order_pieces::slice slice{o, static_cast<uint32_t>(L.out_of_order.ranges.size()), 0};
    const asection* before = nullptr;
    bool pieces = false;
    kam_link_order* const head = kam_section_rare_of(o).link_order_head;
    piece_lookahead ahead(head);
    for (kam_link_order* l = head; l != nullptr; l = l->next) {
      ahead.step();
      uint64_t count = 0;
      if (l->kind == link_piece_section_fixup || l->kind == link_piece_symbol_fixup) {
        count = 1;
      } else if (l->kind == link_piece_section &&
                 !size_input_section(L, l->u.input_section, use_mmap, sizes, facts, &count)) {
        return false;
      }
      const size_t steps = L.link_steps.size();
      note_link_step(L, o, l);
      {
        const asection* s = l->kind == link_piece_section ? l->u.input_section : nullptr;
        const bool met_here = L.link_steps.size() != steps && L.link_steps.back().input != nullptr;
        const bool in_order =
            s != nullptr && s->section_state.info_kind == KAM_SEC_INFO_NONE &&
            (s->flags & (KAM_SEC_MERGE | KAM_SEC_ELF_REVERSE_COPY)) == 0 &&
            (before == nullptr ? met_here || s->owner->output_begun
                               : (s->owner == before->owner ? s->id > before->id : met_here));
        if (!in_order) L.out_of_order.ranges.push_back({l->offset, l->offset + l->size});
        before = s;
        pieces = true;
      }
      if (count == 0) continue;
      total += count;
      if (!add_output_reloc_count(L, o, od, l, count)) return false;
    }
    if (total > UINT32_MAX) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    elf_set_output_takes_padded_runs(o, pieces);
    if (pieces) {
      slice.end = static_cast<uint32_t>(L.out_of_order.ranges.size());
      L.out_of_order.slices.push_back(slice);
    }
    o->reloc_count = static_cast<uint32_t>(total);
    if (total != 0)
      o->flags |= KAM_SEC_RELOC;
    else
      o->flags &= ~KAM_SEC_RELOC;
    if (!(o->flags & KAM_SEC_ALLOC) && !o->section_state.vma_set) o->vma = 0;
  }
  L.fl.out_of_order = &L.out_of_order;
  // The inputs are begun again as step 12 links each.
  for (const final_link::input_order& step : L.link_steps)
    if (step.input != nullptr) step.input->output_begun = 0;
  return true;
}

// Of step 6: the relocation tables of output section O and their notes of
// the global entries each relocation will name.
bool make_output_reloc_tables(final_link& L, asection* o, elf_section_record* od) {
  for (kam_elf_section_reloc_data* r : {elf_rel_slot_if_made(od), &od->rela}) {
    if (r == nullptr) continue;
    if (r->hdr == nullptr) continue;
    uint64_t bytes;
    if (!mul_ok(r->count, r->hdr->sh_entsize, &bytes)) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    r->hdr->sh_size = bytes;
    r->hdr->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(L.obfd, bytes ? bytes : 1));
    if (r->hdr->contents == nullptr) return false;
    if (elf_reloc_hashes_of(od, r) == nullptr && r->count != 0) {
      elf_section_extra* ex = elf_section_extra_for(o);
      if (ex == nullptr) return false;
      kam_link_hash_entry**& hashes = ex->reloc_hashes[elf_reloc_slot_number(od, r)];
      hashes = static_cast<kam_link_hash_entry**>(calloc(r->count, sizeof(kam_link_hash_entry*)));
      if (hashes == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return false;
      }
    }
  }
  o->target_index = 0;
  if (kam_elf_section_reloc_data* rel = elf_rel_slot_if_made(od)) rel->count = 0;
  od->rela.count = 0;
  return true;
}

// Of step 5: defined globals wait this many places behind the walk while
// their sections are fetched.
constexpr uint32_t kSettleAhead = 8;

struct merged_walk {
  kam* obfd;
  bool dropped_seen;
  // The defined globals met and not yet looked at, in the walk's order.
  lookahead_queue<kam_link_hash_entry*, kSettleAhead> waiting;
};

// Of step 5: global H, defined, moved to where the merge put it when it is
// defined in a merged section, and noted when it is defined in a dropped one.
void settle_merged_defined(merged_walk* w, kam_link_hash_entry* h) {
  elf_link_remap_merged_symbol(h, w->obfd);
  if (elf_link_section_dropped(h->def_section)) w->dropped_seen = true;
}

bool settle_merged_global(kam_link_hash_entry* h, void* data) {
  auto* w = static_cast<merged_walk*>(data);
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined) return true;
  const asection* sec = h->def_section;
  if (sec == nullptr) return true;
  // Settling one global changes no other: each waits while its section (a
  // cache miss for most) is fetched, and all are settled in the walk's
  // order all the same.
  __builtin_prefetch(&sec->flags);
  __builtin_prefetch(&sec->section_state);
  if (w->waiting.full()) settle_merged_defined(w, w->waiting.take());
  w->waiting.put(h);
  return true;
}

// 5. The globals defined in merged sections take their places there; the
// walk finds as well whether any global is defined in a dropped section.
void settle_merged_globals(final_link& L) {
  merged_walk w{L.obfd, false, {}};
  kam_link_walk_symbols(&L.table->base, settle_merged_global, &w);
  while (!w.waiting.empty()) settle_merged_defined(&w, w.waiting.take());
  L.fl.no_global_in_dropped = !w.dropped_seen;
}

// 6. File layout and the output relocation sections.
bool lay_out_file(final_link& L) {
  kam* obfd = L.obfd;
  kam_link_info* info = L.info;
  L.want_symtab = info->strip != kam_strip_all || L.emit_relocs || L.table->symtab_for_linker_relocs;
  obfd->out_symbol_count = L.want_symtab ? 1 : 0;
  // Room for the names of the global symbols now, rather than growing the
  // pool's table (and moving every name in it) step by step.
  if (L.want_symtab) _kam_elf_strpool_reserve(L.fl.symbol_strings, info->hash->table.entry_count);
  if (obfd->output_begun) KAM_ASSERT(false);
  if (!_kam_elf_lay_out_file(obfd, info)) return false;
  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    elf_section_record* od = elf_section_of(o);
    if (od == nullptr) continue;
    if (o->flags & KAM_SEC_RELOC) {
      if (!make_output_reloc_tables(L, o, od)) return false;
    } else {
      o->target_index = 0;
    }
    if (od->this_hdr.sh_offset == ELF_OFFSET_DEFERRED && !is_ctf_name(o->name) &&
        od->this_hdr.sh_type != SHT_NOBITS) {
      // The header holds the contents until the writer compresses them.
      if (od->this_hdr.contents != nullptr) KAM_ABORT();
      od->this_hdr.contents =
          static_cast<kam_byte*>(calloc(od->this_hdr.sh_size ? od->this_hdr.sh_size : 1, 1));
      if (od->this_hdr.contents == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return false;
      }
    }
  }
  return true;
}

// Of step 7: how many symbols the output takes before its globals, from
// what is known before any is written: the section symbols and the local
// symbols of every input (each no more than its table holds, which intake
// read whole).  Symbols a target adds may go past it: the rows then grow.
uint64_t local_symbol_estimate(const final_link& L) {
  uint64_t n = uint64_t{L.orec->num_elf_sections} + 1;
  for (kam* in = L.info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (!is_elf_input(in) || (in->file_flags & KAM_FILE_DYNAMIC)) continue;
    const elf_object_record* ir = elf_object_of(in);
    const uint64_t entries =
        kam_elf_symbol_count(&ir->symtab_hdr, elf_backend_of(in)->class_info);
    n += ir->bad_symtab ? entries : std::min<uint64_t>(ir->symtab_hdr.sh_info, entries);
  }
  return std::max(n, L.fl.max_local_count);
}

// 7. The symbol table header and the rows.
bool start_symbol_table(final_link& L) {
  elf_final_link_info& fl = L.fl;
  L.obfd->out_symbol_count = 0;
  Elf_Internal_Shdr* symtab = &L.orec->symtab_hdr;
  symtab->sh_type = SHT_SYMTAB;
  symtab->sh_entsize = L.ci->sym_size;
  symtab->sh_addralign = uint64_t{1} << L.ci->log2_file_align;
  symtab->sh_size = 0;
  if (fl.max_local_count < 20) fl.max_local_count = 20;
  // The rows are sized for the symbols written before the globals, which
  // get theirs in step 14, from the memory the pass over the inputs has
  // let go by then.  A row is written before it is read, and the pages
  // past the last row used are never touched.
  const uint64_t rows = local_symbol_estimate(L);
  L.table->outsym_rows = malloc(rows * sizeof(elf_outsym_row));
  if (L.table->outsym_rows == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  L.table->outsym_capacity = rows;
  if (L.orec->num_elf_sections >= SHN_LORESERVE) fl.shndx_buffer = elf_shndx_needed_marker();
  return true;
}

// 8. The null symbol and the section symbols.
bool output_section_symbols(final_link& L) {
  kam* obfd = L.obfd;
  elf_object_record* orec = L.orec;
  if (!L.want_symtab || orec->symtab_section == 0) return true;
  _kam_elf_place_section_in_file(&orec->symtab_hdr, orec->output->next_file_offset, true,
                                 L.ci->log2_file_align);
  Elf_Internal_Sym sym{};
  if (elf_final_emit_symbol(&L.fl, nullptr, &sym, kam_und_section(), nullptr) != 1) return false;
  const bool named =
      L.bed->want_section_symbol_names != nullptr && L.bed->want_section_symbol_names(obfd);
  for (uint32_t i = 1; i < orec->num_elf_sections; i++) {
    Elf_Internal_Shdr* h = orec->section_headers[i];
    asection* o = h != nullptr ? h->kam_section : nullptr;
    if (o == nullptr) continue;
    Elf_Internal_Sym ss{};
    ss.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
    ss.st_shndx = i;
    ss.st_value = L.relocatable ? 0 : o->vma;
    o->target_index = static_cast<int32_t>(obfd->out_symbol_count);
    if (elf_final_emit_symbol(&L.fl, named ? o->name : nullptr, &ss, o, nullptr) == 0)
      return false;
  }
  return true;
}

// 10. Scratch buffers, sized for the largest input.
bool allocate_scratch_buffers(final_link& L) {
  elf_final_link_info& fl = L.fl;
  auto alloc = [](uint64_t count, uint64_t size) -> void* {
    uint64_t bytes;
    if (count == 0 || !mul_ok(count, size, &bytes)) return nullptr;
    return malloc(bytes);
  };
  bool ok = true;
  if (fl.max_contents != 0)
    ok &= (fl.contents_buffer = static_cast<kam_byte*>(alloc(fl.max_contents, 1))) != nullptr;
  if (fl.max_ext_relocs != 0)
    ok &= (fl.external_relocs_buffer = static_cast<kam_byte*>(alloc(fl.max_ext_relocs, 1))) !=
          nullptr;
  if (fl.max_int_relocs != 0) {
    const uint64_t per = L.ci->relocs_per_entry ? L.ci->relocs_per_entry : 1;
    ok &= (fl.internal_relocs_buffer = static_cast<Elf_Internal_Rela*>(
               alloc(fl.max_int_relocs * per, sizeof(Elf_Internal_Rela)))) != nullptr;
  }
  ok &= (fl.external_syms_buffer = static_cast<kam_byte*>(alloc(fl.max_local_count, 24))) !=
        nullptr;
  ok &= (fl.internal_syms_buffer = static_cast<Elf_Internal_Sym*>(
             alloc(fl.max_local_count, sizeof(Elf_Internal_Sym)))) != nullptr;
  ok &= (fl.local_indices = static_cast<int64_t*>(alloc(fl.max_local_count, sizeof(int64_t)))) !=
        nullptr;
  ok &= (fl.local_sections =
             static_cast<asection**>(alloc(fl.max_local_count, sizeof(asection*)))) != nullptr;
  if (fl.max_shndx_count != 0)
    ok &= (fl.local_shndx_buffer = static_cast<uint32_t*>(alloc(fl.max_shndx_count, 4))) !=
          nullptr;
  if (!ok) kam_set_error(KAM_E_OUT_OF_MEMORY);
  return ok;
}

// 11. The size of the TLS segment, then the places of the compact
// .eh_frame_hdr's entries and the packed relative relocations.
bool settle_tls_and_tables(final_link& L) {
  elf_link_table* table = L.table;
  kam_link_info* info = L.info;
  if (table->tls_section != nullptr) {
    asection* first = table->tls_section;
    asection* last = first;
    for (asection* o = first; o != nullptr && (o->flags & KAM_SEC_THREAD_LOCAL); o = o->next) {
      if (o->size == 0 && !(o->flags & KAM_SEC_HAS_CONTENTS) &&
          kam_section_rare_of(o).link_order_tail != nullptr)
        o->size = kam_section_rare_of(o).link_order_tail->offset +
                  kam_section_rare_of(o).link_order_tail->size;
      last = o;
    }
    kam_vma end = last->vma + last->size;
    if (L.bed->tls_static_align_mode == 1) {
      const kam_vma a = kam_vma{1} << first->alignment_power;
      end = (end + a - 1) & ~(a - 1);
    }
    table->tls_size = end - first->vma;
  }
  // The compact .eh_frame_hdr's entries take their places in code order.
  if (!_kam_elf_fixup_eh_frame_hdr(info)) return false;
  if (info->pack_relative_relocs && L.bed->finish_relative_relocs != nullptr &&
      !L.bed->finish_relative_relocs(info) && info->callbacks != nullptr)
    info->callbacks->print_error("%F%P: %pB: failed to finish relative relocations\n", L.obfd);
  return true;
}

// Of step 12: link order L of output section O that is no ELF input of the
// output's class.
bool link_other_order(final_link& L, asection* o, kam_link_order* l) {
  if (l->kind == link_piece_section_fixup || l->kind == link_piece_symbol_fixup)
    return elf_reloc_link_order(L.obfd, L.info, o, l);
  // An input of another format with no bytes in its file leaves its room
  // zero, as an ELF input's section without contents does (with no bytes,
  // its relocations have nothing to apply to); its size, backed by
  // nothing, sizes no buffer.
  if (l->kind == link_piece_section && (l->u.input_section->flags & KAM_SEC_HAS_CONTENTS) == 0)
    return true;
  if (_kam_default_link_order(L.obfd, L.info, o, l)) return true;
  if (l->kind == link_piece_section && is_elf_input(l->u.input_section->owner)) {
    static const char* const names[] = {"ELFCLASSNONE", "ELFCLASS32", "ELFCLASS64"};
    kam* owner = l->u.input_section->owner;
    const unsigned ic = elf_backend_of(owner)->class_info->elf_class;
    const unsigned oc = L.ci->elf_class;
    if (ic > 2 || oc > 2) KAM_ABORT();
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    _kam_report_error("%pB: file class %s incompatible with %s", owner, names[ic], names[oc]);
  }
  return false;
}

// Of step 12: how much of input IN is read again for the pass, from its
// start.  Its section headers were read when it was opened: where they end
// the file, as compilers lay it out, the pass reads what comes before them.
uint64_t input_pass_extent(kam* in) {
  constexpr uint64_t whole = ~uint64_t{0};
  if (in->archive != nullptr || !is_elf_input(in)) return whole;
  const Elf_Internal_Ehdr* eh = elf_header_of(in);
  const uint64_t headers = uint64_t{eh->e_shnum} * eh->e_shentsize;
  const uint64_t size = kam_file_size(in);
  if (headers == 0 || eh->e_shoff == 0 || eh->e_shoff > size || size - eh->e_shoff != headers)
    return whole;
  return eh->e_shoff;
}

// 12. Every input, once, at its first link order (as step 4 noted them);
// their .sframe sections are decoded first.
bool link_inputs(final_link& L) {
  kam_link_info* info = L.info;
  if (!kam_link_relocatable(info)) elf_sframe_scan_inputs(L.obfd, info);
  for (const final_link::input_order& step : L.link_steps) {
    if (kam* owner = step.input) {
      kam_cache_map_view_prefix(owner, input_pass_extent(owner));
      if (!elf_link_input_kam(&L.fl, owner)) return false;
      owner->output_begun = 1;
      kam_cache_drop_view(owner);
    } else if (!link_other_order(L, step.output, step.order)) {
      return false;
    }
  }
  L.link_steps = {};
  return true;
}

// 13. Cached input symbols are no longer needed.
void drop_cached_input_symbols(final_link& L) {
  if (L.info->reduce_memory) return;
  for (kam* in = L.info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (!is_elf_input(in)) continue;
    elf_object_record* ir = elf_object_of(in);
    free(ir->symbuf);  // the COMDAT comparison's symbol buckets, when kept
    ir->symbuf = nullptr;
  }
}

// Of step 14: the section symbols that dynamic relocations use, in
// .dynsym, and the count of its local symbols.
bool output_dynamic_section_symbols(final_link& L) {
  elf_link_table* table = L.table;
  kam* obfd = L.obfd;
  if (!L.dynamic || table->dynsym_section == nullptr ||
      kam_is_abs_section(table->dynsym_section->output_section))
    return true;
  elf_section_record* dd = elf_section_of(table->dynsym_section->output_section);
  if (dd != nullptr) dd->this_hdr.sh_info = static_cast<uint32_t>(table->local_dynsym_count + 1);
  if (!kam_link_pic(L.info) && !table->relocatable_executable) return true;
  asection* ds = table->dynsym_section;
  const elf_class_info* ci = L.ci;
  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    elf_section_record* od = elf_section_of(o);
    if (od == nullptr || elf_section_extra_of(od).dynindx <= 0) continue;
    Elf_Internal_Sym sym{};
    sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
    sym.st_shndx = od->this_idx;
    if (sym.st_shndx == 0) _kam_assert_warning(__FILE__, __LINE__);
    sym.st_value = o->vma;
    if (!elf_link_check_section_count(obfd, &sym)) return false;
    if (L.info->callbacks != nullptr && L.info->callbacks->on_ctf_dynsym != nullptr)
      L.info->callbacks->on_ctf_dynsym(static_cast<uint64_t>(elf_section_extra_of(od).dynindx),
                                       &sym);
    const uint64_t at = static_cast<uint64_t>(elf_section_extra_of(od).dynindx) * ci->sym_size;
    if (ds->contents != nullptr && at + ci->sym_size <= ds->size)
      ci->sym_out(obfd, &sym, ds->contents + at, nullptr);
  }
  return true;
}

// Of step 14: the globals the first walk left for the second pass, in the
// order it noted them.  Each is asked for ahead of its turn in three steps,
// as each step reads what the one before fetched: its entry, then its name
// and defining section, then the slot the symbol strings' search for that
// name starts at.  The lengths measured for the slots are kept for the
// output of the names.
void output_later_globals(final_link& L, kam_link_hash_entry* const* later, uint64_t count,
                          elf_outext_pass& pass) {
  // The fields of a defining section the output of its common globals
  // reads, and its file, which they need only when a dummy file may own it.
  constexpr size_t section_first = offsetof(asection, flags);
  constexpr size_t section_last = offsetof(asection, output_offset) + sizeof(kam_vma) - 1;
  const bool section_owner = pass.plugin_dummies;
  const uint32_t size = L.table->base.table.entry_size;
  elf_final_link_info& fl = L.fl;
  elf_string_pool* strings = L.want_symtab ? fl.symbol_strings : nullptr;
  constexpr uint64_t entry_ahead = 12, name_ahead = 8, slot_ahead = 4;
  // Entry K's length, measured at step K - slot_ahead, sits at K modulo
  // twice that: the slot is not written again before K's output reads it.
  constexpr uint64_t ring = 2 * slot_ahead;
  size_t lengths[ring] = {};
  for (uint64_t k = 0; k < count; k++) {
    if (k + entry_ahead < count) kam_hash_walking::prefetch_entry(later[k + entry_ahead], size);
    if (k + name_ahead < count) {
      const kam_link_hash_entry* h = later[k + name_ahead];
      __builtin_prefetch(h->root.string);
      if ((h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
          h->def_section != nullptr) {
        const char* sec = reinterpret_cast<const char*>(h->def_section);
        __builtin_prefetch(sec + section_first);
        __builtin_prefetch(sec + section_last);
        if (section_owner) __builtin_prefetch(sec + offsetof(asection, owner));
      }
    }
    if (strings != nullptr) {
      if (k + slot_ahead < count) {
        const kam_hash_entry& key = later[k + slot_ahead]->root;
        const size_t length = strlen(key.string);
        lengths[(k + slot_ahead) % ring] = length;
        _kam_elf_strpool_prefetch(strings, key.string, length, key.hash);
      }
      // The first few were not measured ahead.
      fl.measured_name = k >= slot_ahead ? later[k]->root.string : nullptr;
      fl.measured_length = lengths[k % ring];
    }
    const bool ok = elf_link_output_extsym(later[k], &pass);
    fl.measured_name = nullptr;
    if (!ok) return;
  }
}

// Makes present the rows from the next one on that COUNT more symbols take
// (no more than the rows hold): the second pass writes them in order.
void populate_coming_rows(final_link& L, uint64_t count) {
  const uint64_t first = L.obfd->out_symbol_count;
  const uint64_t capacity = L.table->outsym_capacity;
  if (first >= capacity) return;
  const uint64_t n = std::min(count, capacity - first);
  host_populate_within(static_cast<elf_outsym_row*>(L.table->outsym_rows) + first,
                       n * sizeof(elf_outsym_row));
}

// Whether a file of the link may be a plug-in's dummy one: plug-ins are
// loaded, or an input is one.
bool may_have_plugin_dummies(const kam_link_info* info) {
  if (info->plugin_active) return true;
  for (const kam* in = info->inputs; in != nullptr; in = static_cast<const kam*>(in->link_data))
    if (in->file_flags & KAM_FILE_PLUGIN_DUMMY) return true;
  return false;
}

// 14. Global symbols: those made local first, then the others.  The first
// walk notes the others, in the order of the walk, for the second pass.
bool output_global_symbols(final_link& L) {
  kam* obfd = L.obfd;
  elf_link_table* table = L.table;
  const elf_backend_data* bed = L.bed;
  elf_outext_pass pass{false, true, false, &L.fl};
  const bool dummies = may_have_plugin_dummies(L.info);
  pass.plugin_dummies = dummies;
  const uint64_t globals = table->base.table.entry_count;
  // Rows for every global entry, so that they do not move as they fill.
  if (!elf_final_reserve_symbol_rows(table, obfd->out_symbol_count + globals)) return false;
  pass.later = static_cast<kam_link_hash_entry**>(
      malloc((globals != 0 ? globals : 1) * sizeof(kam_link_hash_entry*)));
  pass.later_room = pass.later != nullptr ? globals : 0;
  // Most globals are left to the second pass: the walk fills the list from
  // end to end.
  if (pass.later != nullptr)
    host_populate_within(pass.later, globals * sizeof(kam_link_hash_entry*));
  kam_link_walk_symbols(&table->base, elf_link_output_extsym, &pass);
  if (!pass.failed) elf_link_output_held_locals(&pass);
  std::unique_ptr<kam_link_hash_entry*, decltype(&free)> later_hold(pass.later, free);
  kam_link_hash_entry** later = pass.later;
  const uint64_t later_count = pass.later_count;
  const uint64_t changes_after_first = table->base.table.changes;
  if (pass.failed) return false;
  if (bed->emit_local_target_symbols != nullptr &&
      !bed->emit_local_target_symbols(obfd, L.info, &L.fl,
                                      reinterpret_cast<void*>(elf_final_emit_symbol)))
    return false;
  Elf_Internal_Shdr* symtab = &L.orec->symtab_hdr;
  if (symtab->sh_info == 0) symtab->sh_info = obfd->out_symbol_count;
  if (!output_dynamic_section_symbols(L)) return false;
  pass = elf_outext_pass{false, false, false, &L.fl};
  pass.plugin_dummies = dummies;
  if (later != nullptr && table->base.table.changes == changes_after_first) {
    if (L.want_symtab && L.info->strip != kam_strip_some) populate_coming_rows(L, later_count);
    output_later_globals(L, later, later_count, pass);
  } else {
    kam_link_walk_symbols(&table->base, elf_link_output_extsym, &pass);
  }
  later_hold.reset();
  if (pass.failed) return false;
  return bed->emit_target_symbols == nullptr || !L.want_symtab ||
         bed->emit_target_symbols(obfd, L.info, &L.fl,
                                  reinterpret_cast<void*>(elf_final_emit_symbol));
}

// 15. .symtab, .symtab_shndx and .strtab.
bool write_symbol_tables(final_link& L) {
  kam* obfd = L.obfd;
  elf_final_link_info& fl = L.fl;
  elf_object_record* orec = L.orec;
  const elf_class_info* ci = L.ci;
  if (!_kam_elf_strpool_merge_suffixes(fl.symbol_strings)) return false;
  if (!elf_final_flush_symbol_buffer(&fl)) return false;
  free_rows(L.table);
  if (obfd->out_symbol_count == 0 || orec->symtab_section == 0) return true;
  Elf_Internal_Shdr* symtab = &orec->symtab_hdr;
  file_ptr off = static_cast<file_ptr>(symtab->sh_offset + symtab->sh_size);
  for (elf_shndx_list* sl = orec->symtab_shndx_list; sl != nullptr; sl = sl->next) {
    Elf_Internal_Shdr* sh = &sl->hdr;
    sh->sh_type = SHT_SYMTAB_SHNDX;
    sh->sh_entsize = 4;
    sh->sh_addralign = 4;
    sh->sh_size = uint64_t{4} * obfd->out_symbol_count;
    off = _kam_elf_place_section_in_file(sh, off, true, ci->log2_file_align);
    if (fl.shndx_buffer != nullptr && fl.shndx_buffer != elf_shndx_needed_marker()) {
      if (kam_set_position(obfd, static_cast<file_ptr>(sh->sh_offset), SEEK_SET) != 0 ||
          kam_write_bytes(fl.shndx_buffer, sh->sh_size, obfd) != sh->sh_size)
        return false;
    }
    break;
  }
  Elf_Internal_Shdr* strtab = &orec->strtab_hdr;
  strtab->sh_type = SHT_STRTAB;
  strtab->sh_flags = L.bed->strtab_section_flags;
  strtab->sh_addr = 0;
  strtab->sh_size = _kam_elf_strpool_total_bytes(fl.symbol_strings);
  strtab->sh_entsize = 0;
  strtab->sh_link = 0;
  strtab->sh_info = 0;
  strtab->sh_addralign = 1;
  off = _kam_elf_place_section_in_file(strtab, off, true, ci->log2_file_align);
  orec->output->next_file_offset = off;
  return kam_set_position(obfd, static_cast<file_ptr>(strtab->sh_offset), SEEK_SET) == 0 &&
         _kam_elf_strpool_write(obfd, fl.symbol_strings);
}

// 17. Final symbol indices in the output relocations.
bool finish_output_relocs(final_link& L) {
  for (asection* o = L.obfd->sections; o != nullptr; o = o->next) {
    if (!(o->flags & KAM_SEC_RELOC)) continue;
    elf_section_record* od = elf_section_of(o);
    const bool sort = L.bed->may_sort_relocs == nullptr || L.bed->may_sort_relocs(o);
    if (elf_rel_slot_of(od).hdr != nullptr &&
        !elf_link_adjust_relocs(L.obfd, o, elf_rel_slot_if_made(od), sort, L.info))
      return false;
    if (od->rela.hdr != nullptr && !elf_link_adjust_relocs(L.obfd, o, &od->rela, sort, L.info))
      return false;
    o->reloc_count = 0;
  }
  return true;
}

// 19. Group sections of a relocatable output.
bool write_group_sections(final_link& L) {
  kam* obfd = L.obfd;
  if (!L.relocatable) KAM_ASSERT(false);
  // Keys that are global symbols: their indices are final now.
  for (kam* in = L.info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (!is_elf_input(in) || (in->file_flags & KAM_FILE_DYNAMIC)) continue;
    elf_object_record* ir = elf_object_of(in);
    for (asection* g = in->sections; g != nullptr; g = g->next) {
      if (!(g->flags & KAM_SEC_GROUP) || g->output_section == nullptr ||
          kam_is_abs_section(g->output_section))
        continue;
      elf_section_record* gd = elf_section_of(g);
      elf_section_record* od = elf_section_of(g->output_section);
      if (gd == nullptr || od == nullptr || od->this_hdr.sh_info != ELF_GROUP_KEY_FROM_LINK)
        continue;
      const uint64_t first = ir->bad_symtab ? 0 : ir->symtab_hdr.sh_info;
      const uint64_t s = gd->this_hdr.sh_info;
      elf_link_hash_entry* h = s >= first && ir->sym_hashes != nullptr
                                   ? elf_follow_links(elf_entry_of(ir->sym_hashes[s - first]))
                                   : nullptr;
      if (h == nullptr || h->base.symtab_index < 0) {
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      od->this_hdr.sh_info = static_cast<uint32_t>(h->base.symtab_index);
    }
  }
  bool failed = false;
  for (asection* o = obfd->sections; o != nullptr; o = o->next)
    _kam_elf_write_group_contents(obfd, o, &failed);
  return !failed;
}

// 20. Trailing sections: the merged .stabstr, .sframe and .eh_frame_hdr.
bool emit_trailing_sections(final_link& L) {
  kam* obfd = L.obfd;
  elf_link_table* table = L.table;
  if (table->stabs_state != nullptr) {
    auto* stabs = static_cast<stabs_link_state*>(table->stabs_state);
    const bool stabs_ok = _kam_stabs_emit_strings(obfd, stabs);
    delete stabs;
    table->stabs_state = nullptr;
    if (!stabs_ok) return false;
  }
  if (!_kam_elf_emit_sframe(obfd, L.info)) return false;
  if (!_kam_elf_emit_eh_frame_hdr(obfd, L.info)) return false;
  if (L.info->callbacks != nullptr && L.info->callbacks->ctf_emit_late != nullptr)
    L.info->callbacks->ctf_emit_late();
  return true;
}

// 21. The attribute section, once the record has let go of its buffers.
bool write_attribute_section(final_link& L) {
  elf_final_release_info(L.obfd, &L.fl);
  if (L.attr_section == nullptr) return true;
  auto* buf = static_cast<kam_byte*>(malloc(L.attr_size));
  if (buf == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  kam_elf_set_obj_attr_contents(L.obfd, buf, L.attr_size);
  const bool ok = kam_put_section_data(L.obfd, L.attr_section, buf, 0, L.attr_size);
  free(buf);
  return ok;
}

}  // namespace

bool kam_elf_final_link(kam* obfd, kam_link_info* info) {
  // 1. Entry checks.
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr || !kam_is_elf(obfd) || elf_object_of(obfd) == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (info->output_kind == kam_output_pie || info->output_kind == kam_output_shared)
    obfd->file_flags |= KAM_FILE_DYNAMIC;
  final_link L(obfd, info, table);
  if (!start_record(L)) return false;  // 2.
  settle_attribute_and_group_sections(L);  // 3.
  if (!count_relocs_and_sizes(L)) return false;  // 4.
  // 5. Symbols in merged sections.
  if (!L.relocatable && L.merged) settle_merged_globals(L);
  if (!lay_out_file(L)) return false;  // 6.
  if (!start_symbol_table(L)) return false;  // 7.
  if (!output_section_symbols(L)) return false;  // 8.
  // 9. Targets whose local symbols end at the section symbols.
  if (L.bed->locals_end_at_section_symbols != nullptr &&
      L.bed->locals_end_at_section_symbols(obfd))
    L.orec->symtab_hdr.sh_info = obfd->out_symbol_count;
  if (!allocate_scratch_buffers(L)) return false;  // 10.
  if (!settle_tls_and_tables(L)) return false;  // 11.
  if (!link_inputs(L)) return false;  // 12.
  drop_cached_input_symbols(L);  // 13.
  elf_kept_relocs_drop(info);
  if (!output_global_symbols(L)) return false;  // 14.
  if (!write_symbol_tables(L)) return false;  // 15.
  // 16. The import library.
  if (info->implib_output != nullptr && !elf_final_write_import_library(obfd, info)) {
    _kam_report_error("%pB: failed to generate import library", info->implib_output);
    return false;
  }
  if (!finish_output_relocs(L)) return false;  // 17.
  // 18. .dynamic's late values and the linker-made dynamic sections.
  if ((L.dynamic || L.dynobj != nullptr) && !elf_final_finish_dynamic(obfd, info)) return false;
  if (!info->resolve_section_groups && !write_group_sections(L)) return false;  // 19.
  if (!emit_trailing_sections(L)) return false;  // 20.
  return write_attribute_section(L);  // 21.
}
