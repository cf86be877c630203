// Section garbage collection of a generic COFF link.  It takes part only
// for inputs of the COFF flavour: the XCOFF link keeps its own collection
// (it marks csects while it sizes the loader section), so XCOFF inputs are
// left to it untouched.
//
// The roots are the sections of the symbols the link keeps (the entry,
// -u names, the initialisation and finalisation functions), sections
// named ".vectors", ".ctors" or ".dtors" and sections the script keeps;
// marking follows relocations, through the link table for global
// symbols, and takes a COMDAT section's associated sections along.  A
// worklist does the marking, so a long chain of references does not
// deepen the stack.

#include <cstring>
#include <unordered_map>
#include <vector>

#include "objfile/elflink/elflink.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"

namespace {

kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

// An input whose sections this collection judges.
bool coff_input(const kam* f) {
  return f->target->flavour == kam_flavour_coff && f->kind == kam_kind_object &&
         f->private_data != nullptr && (f->file_flags & KAM_FILE_DYNAMIC) == 0;
}

bool real_section(const asection* s) {
  return s != nullptr && !kam_is_abs_section(s) && !kam_is_und_section(s) && !kam_is_com_section(s) &&
         !kam_is_ind_section(s);
}

bool name_is(const char* name, const char* base) {
  const size_t n = strlen(base);
  return strncmp(name, base, n) == 0 && (name[n] == '\0' || name[n] == '.' || name[n] == '$');
}

// The definition section of a link-table entry, or NULL.
asection* defined_in(const kam_link_hash_entry* h) {
  for (int hops = 0; h != nullptr && (h->type == link_sym_alias || h->type == link_sym_warning) && hops < 64; hops++)
    h = h->link;
  if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined)) return nullptr;
  return real_section(h->def_section) ? h->def_section : nullptr;
}

struct coff_gc_pass {
  kam_link_info* info;
  std::vector<asection*> work;
  std::vector<arelent*> relocs;
  // Per file: (section number, section) of the sections associated with
  // another one by COMDAT data, found once per file.
  std::unordered_map<kam*, std::vector<std::pair<int32_t, asection*>>> associates;
};

const std::vector<std::pair<int32_t, asection*>>& associates_of(coff_gc_pass* pass, kam* f) {
  auto [it, fresh] = pass->associates.try_emplace(f);
  if (fresh) {
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      coff_comdat_record c;
      if (coff_comdat_info(f, s, &c) && c.selection == COFF_COMDAT_ASSOCIATIVE && c.assoc != 0)
        it->second.emplace_back(c.assoc, s);
    }
  }
  return it->second;
}

// Sections of other inputs are not this collection's to mark: the XCOFF
// link reads its own marks while it sizes the loader section.
void push(coff_gc_pass* pass, asection* s) {
  if (!real_section(s) || s->section_state.gc_kept || s->owner == nullptr || !coff_input(s->owner)) return;
  s->section_state.gc_kept = 1;
  pass->work.push_back(s);
}

// Marks what the relocations of SEC reach, and SEC's associated sections.
bool mark_reached(coff_gc_pass* pass, asection* sec) {
  kam* f = sec->owner;
  if (f == nullptr || !coff_input(f)) return true;
  for (const auto& [number, s] : associates_of(pass, f))
    if (number == sec->target_index) push(pass, s);
  if (sec->reloc_count == 0 || (sec->flags & KAM_SEC_RELOC) == 0) return true;
  if (!kam_link_fetch_symbol_table(f)) return false;
  const long size = kam_reloc_vector_size(f, sec);
  if (size < 0) return false;
  pass->relocs.assign(static_cast<size_t>(size) / sizeof(arelent*) + 1, nullptr);
  const long count = kam_read_section_relocs(f, sec, pass->relocs.data(), f->out_symbols);
  if (count < 0) return false;
  for (long i = 0; i < count; i++) {
    const arelent* r = pass->relocs[static_cast<size_t>(i)];
    if (r == nullptr || r->symbol_slot == nullptr || *r->symbol_slot == nullptr) continue;
    const asymbol* sym = *r->symbol_slot;
    asection* target = sym->section;
    if (!real_section(target) || (sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK)) != 0) {
      // A global or undefined symbol: where the link defines it.
      asection* def =
          defined_in(kam_link_symbol_find(pass->info->hash, sym->name, false, false, false));
      if (def != nullptr) target = def;
    }
    push(pass, target);
  }
  return true;
}

bool drain(coff_gc_pass* pass) {
  while (!pass->work.empty()) {
    asection* s = pass->work.back();
    pass->work.pop_back();
    if (!mark_reached(pass, s)) return false;
  }
  return true;
}

coff_gc_pass* g_pass = nullptr;

}  // namespace

bool coff_comdat_info(kam* abfd, asection* sec, coff_comdat_record* out) {
  *out = {};
  if (abfd == nullptr || abfd->target->flavour != kam_flavour_coff || abfd->private_data == nullptr)
    return false;
  const combined_entry_type* table = sec->target_index > 0 ? coff_build_entry_table(abfd) : nullptr;
  if (table == nullptr) return false;
  // The section's own symbol carries the COMDAT data in its auxiliary
  // entry; the COMDAT symbol is the next external symbol of the section.
  const uint64_t n = xcoff_data(abfd)->raw_syment_count;
  for (uint64_t i = 0; i < n; i += 1 + table[i].u.syment.numaux) {
    const internal_syment& s = table[i].u.syment;
    if (!(table[i].flags & COFF_ENTRY_SYMBOL)) continue;
    if (out->selection == 0) {
      if (s.sclass != C_STAT || s.scnum != sec->target_index || s.numaux == 0 || i + 1 >= n) continue;
      const coff_aux_entry& a = table[i + 1].u.auxent;
      if (a.scn.comdat == 0) return false;
      out->selection = a.scn.comdat;
      out->assoc = a.scn.assoc;
      continue;
    }
    if (s.scnum == sec->target_index && s.sclass == C_EXT) {
      // The loaded table holds each entry's name.
      out->name = s.n.p.name;
      break;
    }
  }
  return out->selection != 0;
}

bool coff_mark_kept_section(asection* sec, kam_link_info* info) {
  if (g_pass != nullptr && g_pass->info == info) {
    push(g_pass, sec);
    return drain(g_pass);
  }
  coff_gc_pass pass{info, {}, {}, {}};
  push(&pass, sec);
  return drain(&pass);
}

bool coff_hide_swept_symbol(kam_link_hash_entry* h, void*) {
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined) return true;
  asection* s = h->def_section;
  if (!real_section(s) || s->section_state.gc_kept || s->owner == nullptr || !coff_input(s->owner))
    return true;
  // Out of sight: the symbol stays defined, in no section the output has.
  h->def_section = kam_und_section();
  return true;
}

bool coff_collect_sections(kam* obfd, kam_link_info* info) {
  (void)obfd;
  bool any = false;
  for (kam* f = info->inputs; f != nullptr && !any; f = next_input(f)) any = coff_input(f);
  if (!any || info->hash == nullptr) return true;

  coff_gc_pass pass{info, {}, {}, {}};
  g_pass = &pass;
  struct reset {
    ~reset() { g_pass = nullptr; }
  } reset_pass;

  // The sections of the kept symbols.
  for (auto* n = static_cast<const kam_gc_root_name*>(info->gc_roots); n != nullptr; n = n->next) {
    asection* s = defined_in(kam_link_symbol_find(info->hash, n->name, false, false, false));
    if (s != nullptr && s->owner != nullptr && coff_input(s->owner)) push(&pass, s);
  }
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!coff_input(f)) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if ((s->flags & KAM_SEC_KEEP) || name_is(s->name, ".vectors") || name_is(s->name, ".ctors") ||
          name_is(s->name, ".dtors"))
        push(&pass, s);
  }
  if (!drain(&pass)) return false;

  // Debugging and linker-made sections stay with files that keep anything.
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!coff_input(f)) continue;
    bool kept = false;
    for (asection* s = f->sections; s != nullptr && !kept; s = s->next) kept = s->section_state.gc_kept;
    if (!kept) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (s->flags & (KAM_SEC_DEBUGGING | KAM_SEC_LINKER_CREATED)) push(&pass, s);
  }
  if (!drain(&pass)) return false;

  // The sweep.
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!coff_input(f)) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (s->section_state.gc_kept || (s->flags & KAM_SEC_EXCLUDE)) continue;
      if (name_is(s->name, ".idata") || name_is(s->name, ".pdata") || name_is(s->name, ".xdata") ||
          name_is(s->name, ".rsrc")) {
        s->section_state.gc_kept = 1;
        continue;
      }
      s->flags |= KAM_SEC_EXCLUDE;
      if (info->print_gc_sections) _kam_report_error("removing unused section '%pA' in file '%pB'", s, f);
    }
  }
  // The input symbols of swept sections become hidden ones, and the link's
  // entries for them point at the undefined section.
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!coff_input(f) || f->out_symbols == nullptr) continue;
    for (uint32_t i = 0; i < f->out_symbol_count; i++) {
      asymbol* sym = f->out_symbols[i];
      if ((sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK)) == 0 || !real_section(sym->section) ||
          sym->section->section_state.gc_kept || (sym->section->flags & KAM_SEC_EXCLUDE) == 0)
        continue;
      if (!coff_assign_storage_class(f, sym, C_HIDDEN)) return false;
    }
  }
  kam_link_walk_symbols(info->hash, coff_hide_swept_symbol, info);
  return true;
}
