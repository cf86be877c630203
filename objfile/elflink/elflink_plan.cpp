// Planning and numbering the dynamic sections: exported symbols, version
// definitions and needs, the DT_* entries known before layout, the
// backend's sizing hooks, hiding the symbols of removed sections, group
// sizes of a relocatable output and the stack segment flags; then the
// .dynsym numbering, .hash, .gnu.hash and the finished .dynstr.

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"

#include "objfile/elf/elf_layout.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_sframe.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/section.h"

namespace {

struct sweep_state {
  kam_link_info* info;
  bool failed;
};

// Picks the inputs whose stack note counts: shared libraries, executables, plugin dummies, files
// the linker made and files without sections are left out. The first section's info_kind stands
// for the whole file when inputs given for their symbols alone are ruled out, so the null test on
// sections has to come before it.
bool is_plain_input(const kam* f) {
  return !(f->file_flags & (KAM_FILE_DYNAMIC | KAM_FILE_EXEC | KAM_FILE_PLUGIN_DUMMY)) &&
         !f->linker_output && f->sections != nullptr &&
         f->sections->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// The stack segment's flags: 7 executable, 6 not, 0 unset; false on an
// error the settings make fatal.
bool plan_stack_flags(kam* obfd, kam_link_info* info, uint32_t* flags) {
  *flags = 0;
  const bool relocatable = kam_link_relocatable(info);
  // The command line is settled before any input is looked at, and execstack wins if noexecstack
  // is set too. Here the message needs warn_execstack to be exactly 1, while the input scan below
  // reports at any nonzero value; error_execstack turns a message into a failure but has no effect
  // where no message would be given.
  if (info->execstack) {
    if (info->warn_execstack == 1) {
      if (info->error_execstack) {
        _kam_report_error(
            "error: creating an executable stack because of -z execstack command line option");
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      _kam_report_error(
          "warning: enabling an executable stack because of -z execstack command line option");
    }
    *flags = 7;
    return true;
  }
  if (info->noexecstack) {
    *flags = 6;
    return true;
  }
  const elf_backend_data* bed = elf_backend_of(obfd);
  asection* seen_note = nullptr;
  kam* wants_exec = nullptr;
  // The scan stops at the first input with an executable note, which decides the result by itself.
  // Inputs with a plain note or with none are merely remembered, since a later file may still have
  // an executable one. wants_exec ends up as the last file without a note, so that is the file the
  // messages below name.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!is_plain_input(f)) continue;
    asection* note = kam_find_section(f, ".note.GNU-stack");
    if (note != nullptr && (note->flags & KAM_SEC_CODE)) {
      if (info->warn_execstack != 0) {
        if (info->error_execstack) {
          _kam_report_error(
              "error: %s: is triggering the generation of an executable stack (because it has "
              "an executable .note.GNU-stack section)",
              f->filename);
          kam_set_error(KAM_E_BAD_VALUE);
          return false;
        }
        _kam_report_error(
            "warning: %s: requires executable stack (because the .note.GNU-stack section is "
            "executable)",
            f->filename);
      }
      *flags = 7;
      // A relocatable output passes the demand on through its own note: with KAM_SEC_CODE set on
      // the output section, a later link finds an executable .note.GNU-stack by the same test as
      // above. A note whose output section is the absolute section has no place in the output and
      // is left alone.
      if (relocatable && note->output_section != nullptr &&
          !kam_is_abs_section(note->output_section))
        note->output_section->flags |= KAM_SEC_CODE;
      return true;
    }
    if (note != nullptr) {
      seen_note = note;
    } else if (elf_backend_flag(bed, ELF_BE_DEFAULT_EXECSTACK) && info->missing_note_execstack) {
      wants_exec = f;
    }
  }
  // With no note in any input and no positive stack size, the flags stay 0, even if wants_exec was
  // set. The missing-note rule below therefore takes effect when another input does have a note or
  // when a size was given. A stack_size of -1, which stands for a requested size of 0, counts as
  // no size here.
  if (seen_note == nullptr && info->stack_size <= 0) return true;
  if (wants_exec != nullptr) {
    if (info->warn_execstack != 0) {
      if (info->error_execstack) {
        _kam_report_error(
            "error: %s: is triggering the generation of an executable stack because it does not "
            "have a .note.GNU-stack section",
            wants_exec->filename);
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      _kam_report_error("warning: %s: missing .note.GNU-stack section implies executable stack",
                        wants_exec->filename);
      _kam_report_error(
          "NOTE: This behaviour is deprecated and will be removed in a future version of the "
          "linker");
    }
    *flags = 7;
    if (relocatable && seen_note != nullptr && seen_note->output_section != nullptr &&
        !kam_is_abs_section(seen_note->output_section))
      seen_note->output_section->flags |= KAM_SEC_CODE;
    return true;
  }
  *flags = 6;
  return true;
}

}  // namespace

// Walk callback of the section sweep. An entry with gc_marked set is kept; without the mark an
// undefined symbol is dead, and a defined one survives if a regular object or a common section
// defines it in a section that was kept. So an unmarked symbol that just a shared library defines
// is dead as well. Other entry types are left alone.
bool elf_link_sweep_dead_symbol(kam_link_hash_entry* bh, void* data) {
  auto* st = static_cast<sweep_state*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->gc_marked) return true;
  bool dead;
  if (elf_entry_undefined(h)) {
    dead = true;
  } else if (elf_entry_defined(h)) {
    asection* s = h->base.def_section;
    const bool regular = h->def_in_regular || (s != nullptr && (s->flags & KAM_SEC_COMMON));
    dead = !(regular && s != nullptr && s->section_state.gc_kept);
  } else {
    dead = false;
  }
  if (dead) {
    // Clearing the regular flags along with hiding matters to the steps that follow:
    // function_defined and elf_link_fix_dynamic_symbol read def_in_regular and ref_regular, and
    // would otherwise treat the symbol of a removed section as still defined or wanted by the
    // program.
    elf_link_hide_symbol(st->info, h, true);
    h->def_in_regular = 0;
    h->ref_regular = 0;
    h->strong_ref_regular = 0;
  }
  return true;
}


// --- Versions ---------------------------------------------------------------------------

namespace {

// The number of a version node: 0 for the anonymous version, else its
// place among the named nodes of the script.
uint32_t node_number(const kam_link_info* info, const symbol_version_node* node) {
  // The count goes up before the comparison, so the first named node gets 1. With an anonymous
  // node, V1 and V2 on the list the results are 0, 1 and 2. A node that is not on the list also
  // gives 0, so the caller cannot tell that case from the anonymous version.
  uint32_t n = 0;
  for (const symbol_version_node* t = info->version_info; t != nullptr; t = t->next) {
    if (t->name != nullptr && *t->name != '\0') n++;
    if (t == node) return (t->name == nullptr || *t->name == '\0') ? 0 : n;
  }
  return 0;
}

// Shared by the symbol walks of one kam_elf_plan_dynamic_sections call, in whose frame it lives.
// The binding walk fills used and version_defs_seen, the needs walk fills needs, and build_verdefs
// and build_verneeds turn both into section contents.
struct plan_state {
  kam_link_info* info;
  // The walks are called without looking at a result, so a callback that meets an error notes it
  // here and the caller tests the field after the walk. A callback returning false without setting
  // it would end the walk early with no error seen.
  bool failed;
  elf_link_table* table;
  kam* output;
  // Nodes that some symbol was bound to. build_verdefs consults it for nodes without patterns:
  // such a node is flagged weak unless it is in this set.
  std::unordered_set<const symbol_version_node*> used;
  // Version needs: newest first, as the need list is built.
  struct need_aux {
    const char* name;
    uint16_t flags;
    // The version index written into the need's entry, which must differ from the indexes of the
    // version definitions and of the other needs.
    uint16_t other;
  };
  struct need {
    kam* file;
    std::vector<need_aux> aux;  // newest last; written newest first
  };
  std::vector<need> needs;     // newest last; written newest first
  // The highest version index taken so far. elf_link_note_version_need and
  // elf_link_add_libc_version_need step it in different ways, but both hand out the old value plus
  // 1 and leave the counter at the index just given.
  uint32_t version_counter;
  // Some entry the version binding walked has a shared library's version
  // definition (without one, no entry has a version need to note).
  bool version_defs_seen = false;
};

// The plan under way: the versions its walks find in use, and the needs
// the backend's TORVA hook adds to.
plan_state* current_plan = nullptr;

// A false result has two meanings: an error, which is also copied to st->failed, or simply that
// this symbol needs no further work. That is why callers return !st->failed on it, going on with
// the walk in the second case.
bool fix_flags(elf_link_hash_entry* h, plan_state* st) {
  elf_fix_walk_state fs{st->info, false};
  const bool go = elf_link_fix_symbol_flags(h, &fs);
  if (fs.failed) st->failed = true;
  return go;
}

bool elf_link_export_symbol(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<plan_state*>(data);
  elf_link_hash_entry* h = elf_entry_of(b);
  if (h->base.type == link_sym_alias) return true;
  kam_link_info* info = st->info;
  if (!info->export_dynamic && !h->listed_dynamic) return true;
  // The order of the tests matters, because _kam_elf_enter_dynamic_symbol changes the table: it is
  // reached when the symbol has no dynamic index yet, a regular object defines or refers to it,
  // and the version script does not make it local. A false from it is an error and stops the walk.
  if (h->dynsym_index == -1 && (h->def_in_regular || h->ref_regular) &&
      (info->version_info == nullptr ||
       !kam_version_script_makes_local(info->version_info, h->base.root.string)) &&
      !_kam_elf_enter_dynamic_symbol(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

}  // namespace

bool elf_link_version_for_versioned_name(kam_link_info* info, elf_link_hash_entry* h,
                                         const char* version, symbol_version_node** node,
                                         bool* hide) {
  *node = nullptr;
  *hide = false;
  // The result tells of errors alone. A version that the script does not name is a success with
  // *node left null, and the caller decides what that means: _kam_elf_hide_by_version falls back
  // to the patterns, the binding walk makes a node or reports an error.
  symbol_version_node* found = nullptr;
  for (symbol_version_node* t = info->version_info; t != nullptr; t = t->next)
    if (t->name != nullptr && strcmp(t->name, version) == 0) {
      found = t;
      break;
    }
  if (found == nullptr) return true;
  // The name without its version, to match against the node's patterns.
  const char* name = h->base.root.string;
  // The patterns of a script are written for bare names, so the text from the first '@' on is cut
  // off: "foo@@V1" and "foo@V1" both give a length of 3 and match as "foo". The copy is needed
  // because the entry's own name must keep its version, and it has to be freed on each way out.
  const char* at = strchr(name, '@');
  const size_t len = at != nullptr ? static_cast<size_t>(at - name) : strlen(name);
  char* plain = static_cast<char*>(malloc(len + 1));
  if (plain == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  memcpy(plain, name, len);
  plain[len] = '\0';
  if (!elf_entry_set_version_node(elf_link_table_of(info), h, found)) {
    free(plain);
    return false;
  }
  if (current_plan != nullptr) current_plan->used.insert(found);
  // A match among the node's globals wins over one among its locals. Even a local match asks for
  // hiding just when the symbol already has a dynamic index and export_dynamic is off; in other
  // cases *hide stays false and the symbol is merely bound to the node.
  if ((found->globals == nullptr || found->match(found->globals, nullptr, plain) == nullptr) &&
      found->locals != nullptr && found->match(found->locals, nullptr, plain) != nullptr)
    *hide = h->dynsym_index != -1 && !info->export_dynamic;
  free(plain);
  *node = found;
  return true;
}

// Binds the symbol to a version node as well as answering whether to hide it, so a call has
// effects even if the answer is ignored. A version written in the name is tried first; if the name
// has none, or the script does not know it, the bare patterns of the script decide.
bool _kam_elf_hide_by_version(kam_link_info* info, elf_link_hash_entry* h) {
  if (info->version_info == nullptr) return false;
  bool hide = false;
  const char* name = h->base.root.string;
  if (elf_entry_rare(h).version_info.version_node == nullptr) {
    if (const char* at = strchr(name, '@'); at != nullptr) {
      // For "foo@@V2" the first '@' is followed by another and the version starts two characters
      // on; for "foo@V2" it starts one on. An empty version, as in "foo@", skips the lookup and
      // leaves the symbol to the patterns.
      const char* ver = at[1] == '@' ? at + 2 : at + 1;
      symbol_version_node* node = nullptr;
      if (*ver != '\0' && elf_link_version_for_versioned_name(info, h, ver, &node, &hide) &&
          node != nullptr)
        return hide;
      hide = false;
    }
  }
  if (elf_entry_rare(h).version_info.version_node == nullptr) {
    symbol_version_node* node = kam_version_node_for_symbol(info->version_info, name, &hide);
    // (Short of memory the node goes unnoted: the error is set and the
    // next allocation stops the link.)
    elf_entry_set_version_node(elf_link_table_of(info), h, node);
    if (node != nullptr && current_plan != nullptr) current_plan->used.insert(node);
  }
  return hide;
}

namespace {

// Versions the link makes for symbols defined under a version that no
// script names (executables only): kept beside the script's nodes and
// numbered after them.
symbol_version_node* make_version_node(kam_link_info* info, kam* obfd, const char* version) {
  // Node and name are taken from the output's own memory, and the name is copied, because the
  // version handed in points into a symbol's name. Zeroed allocation leaves the node without
  // patterns, dependencies or successor.
  auto* node =
      static_cast<symbol_version_node*>(kam_obj_alloc_zeroed(obfd, sizeof(symbol_version_node)));
  if (node == nullptr) return nullptr;
  const size_t len = strlen(version);
  auto* name = static_cast<char*>(kam_obj_alloc(obfd, len + 1));
  if (name == nullptr) return nullptr;
  memcpy(name, version, len + 1);
  node->name = name;
  // The node goes to the end of the list because node_number counts in list order: added after V1
  // and V2 it becomes 3 and the numbers of the others stay as they were. At the front it would
  // shift them all.
  symbol_version_node** tail = &info->version_info;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return node;
}

// Walk callback that gives symbols the link defines their version. A version in the name is looked
// up in the script, and an executable may get a new node for it; a symbol without one is matched
// against the script's patterns. It must run before build_verdefs, which writes the nodes it adds
// and reads the set of used ones.
bool elf_link_bind_symbol_version(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<plan_state*>(data);
  kam_link_info* info = st->info;
  elf_link_hash_entry* h = elf_entry_of(b);
  // Looked at before the early returns below: symbols that come from shared libraries leave this
  // function without being bound, yet they are the ones whose definitions make the later walk for
  // version needs worthwhile.
  if (h->rare != nullptr && h->rare->version_info.version_def != nullptr)
    st->version_defs_seen = true;
  if (!fix_flags(h, st)) return !st->failed;
  // A symbol that is defined although neither a regular object nor a shared library is recorded as
  // defining it gets its definition from the link itself, and is versioned like a regular one.
  const bool common_made = elf_entry_defined(h) && !h->def_in_regular && !h->def_in_shared;
  if (!h->def_in_regular && !common_made) {
    // The symbol's own section is a real one but its output section is the absolute section, which
    // is how a dropped section shows here. Such a symbol has no place in the output to refer to,
    // so it is hidden instead of versioned.
    if (elf_entry_defined(h) && h->base.def_section != nullptr &&
        h->base.def_section->output_section != nullptr &&
        kam_is_abs_section(h->base.def_section->output_section) &&
        !kam_is_abs_section(h->base.def_section))
      elf_link_hide_symbol(info, h, true);
    return true;
  }
  const char* name = h->base.root.string;
  // A name known to hold no '@' (most of them) is not searched.
  const char* at = h->version_kind == version_none ? nullptr : strchr(name, '@');
  if (at != nullptr && elf_entry_rare(h).version_info.version_node == nullptr) {
    const char* ver = at + 1;
    if (*ver == '@') ver++;
    // A name that ends in '@' or "@@" names no version and is left unbound, without an error.
    if (*ver == '\0') return true;
    symbol_version_node* found = nullptr;
    bool hide = false;
    if (!elf_link_version_for_versioned_name(info, h, ver, &found, &hide)) {
      st->failed = true;
      return false;
    }
    if (hide) elf_link_hide_symbol(info, h, true);
    if (found != nullptr) return true;
    // A shared library's versions have to come from its script, so an unknown one is an error
    // here. An executable goes on and gets a node made for it, but a symbol without a dynamic
    // index needs none, as it will not appear in .dynsym.
    if (!kam_link_executable(info)) {
      _kam_report_error("%pB: version node not found for symbol %s", st->output, name);
      kam_set_error(KAM_E_BAD_VALUE);
      st->failed = true;
      return false;
    }
    // An executable exports the symbol under a version of that name.
    if (h->dynsym_index == -1) return true;
    // make_version_node links the node into info->version_info, so the next symbol with the same
    // version finds it through elf_link_version_for_versioned_name and no second node of that name
    // is made.
    symbol_version_node* made = make_version_node(info, st->output, ver);
    if (made == nullptr) {
      st->failed = true;
      return false;
    }
    // A made node has no patterns, so without this entry build_verdefs would take it for an unused
    // version and flag its definition as weak.
    st->used.insert(made);
    if (!elf_entry_set_version_node(elf_link_table_of(info), h, made)) {
      st->failed = true;
      return false;
    }
    return true;
  }
  if (elf_entry_rare(h).version_info.version_node == nullptr && info->version_info != nullptr &&
      _kam_elf_hide_by_version(info, h))
    elf_link_hide_symbol(info, h, true);
  return true;
}

// Walk callback that gathers the versions wanted from shared libraries. A need arises for a
// dynamic symbol which a shared library defines, no regular object defines, and which has a
// version definition. Needs are grouped by library, with one entry per version name however many
// symbols use it.
bool elf_link_note_version_need(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<plan_state*>(data);
  elf_link_hash_entry* h = elf_entry_of(b);
  if (!h->def_in_shared || h->def_in_regular || h->dynsym_index == -1 ||
      elf_entry_rare(h).version_info.version_def == nullptr)
    return true;
  Elf_Internal_Verdef* def = elf_entry_rare(h).version_info.version_def;
  // A library whose class still carries one of these three bits gets no need recorded, whatever
  // its symbols ask for. A definition without an owner is passed over too, since there would be no
  // file to name in the section.
  kam* file = def->vd_owner;
  if (file == nullptr ||
      (kam_elf_query_dyn_lib_class(file) & (lib_as_needed | lib_from_needed | lib_no_needed)) != 0)
    return true;
  plan_state::need* n = nullptr;
  for (auto& x : st->needs)
    if (x.file == file) n = &x;
  if (n != nullptr)
    for (const auto& a : n->aux)
      if (a.name == def->vd_nodename) return true;
  if (n == nullptr) {
    st->needs.push_back(plan_state::need{file, {}});
    n = &st->needs.back();
  }
  // The stored number is one less than the index written out. Without version definitions the
  // counter starts at 1, so the first need stores 1, writes index 2 and leaves the counter at 2.
  // With a base version and two named ones it starts at 3, and the first need gets index 4.
  def->vd_exp_refno = st->version_counter++;
  n->aux.push_back(plan_state::need_aux{def->vd_nodename, def->vd_flags,
                                        static_cast<uint16_t>(def->vd_exp_refno + 1)});
  return true;
}

// Walk callback that settles how a dynamic symbol is reached. After the flags are put right and
// weak undefined symbols are decided, most of the work goes to the backend's
// settle_dynamic_symbol; symbols that need nothing from it leave early with a reset PLT slot. It
// also calls itself, for the real symbol behind a weak alias.
bool elf_link_fix_dynamic_symbol(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<plan_state*>(data);
  kam_link_info* info = st->info;
  elf_link_hash_entry* h = elf_entry_of(b);
  if (h->base.type == link_sym_alias) return true;
  if (!fix_flags(h, st)) return !st->failed;
  if (h->base.type == link_sym_weak_undefined) {
    // dynamic_undefined_weak has three states: 0 hides the symbol, a positive value makes it
    // dynamic if a regular object refers to it, its visibility is default and the script does not
    // make it local, and a negative value leaves it as it stands.
    if (info->dynamic_undefined_weak == 0) {
      elf_link_hide_symbol(info, h, true);
    } else if (info->dynamic_undefined_weak > 0 && h->ref_regular &&
               elf_entry_visibility(h) == STV_DEFAULT &&
               (info->version_info == nullptr ||
                !kam_version_script_makes_local(info->version_info, h->base.root.string)) &&
               !_kam_elf_enter_dynamic_symbol(info, h)) {
      st->failed = true;
      return false;
    }
  }
  elf_link_hash_entry* def = h;
  // Follows the alias chain to the real definition. The bound of 2^20 steps ends the loop should
  // the links form a ring.
  for (uint32_t i = 0; def->weak_alias_member && def->alias_or_hash.weak_alias != nullptr && i < (1u << 20); i++)
    def = def->alias_or_hash.weak_alias;
  // The backend is not needed for a symbol without PLT use that is no indirect function, if a
  // regular object defines it, no shared library does, or no regular object refers to it. The last
  // case has an exception: a weak alias whose real symbol is dynamic goes on, since both must end
  // up at the same place.
  if (!h->wants_plt && h->sym_type != STT_GNU_IFUNC &&
      (h->def_in_regular || !h->def_in_shared ||
       (!h->ref_regular && !(h->weak_alias_member && def->dynsym_index != -1)))) {
    h->plt_slot = st->table->init_plt_offset;
    return true;
  }
  // The mark is tested and set before the recursion below, so a symbol reached first through its
  // alias and later by the walk itself goes to the backend once. It is not set on the early return
  // above, which leaves the symbol open to be settled later if its flags change.
  if (h->dynamic_adjusted) return true;
  h->dynamic_adjusted = 1;
  // A regular reference to the alias is in effect one to the real symbol, so ref_regular is set on
  // that first; otherwise the early return could skip it. It is then settled before the alias, so
  // the backend hook finds the real definition already dealt with.
  if (h->weak_alias_member && def != h) {
    def->ref_regular = 1;
    if (!elf_link_fix_dynamic_symbol(&def->base, data)) return false;
  }
  if (h->size == 0 && h->sym_type == STT_NOTYPE && !h->wants_plt)
    _kam_report_error("warning: type and size of dynamic symbol `%s' are not defined",
                      h->base.root.string);
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed->settle_dynamic_symbol != nullptr && !bed->settle_dynamic_symbol(info, &h->base)) {
    st->failed = true;
    return false;
  }
  return true;
}

// What comes back in index is the string's number in the pool, not its offset. Offsets exist once
// finish_dynstr has merged the pool, and settle_dynamic_strings and settle_version_strings then
// replace the numbers stored in the sections. A number stored anywhere else needs a conversion of
// its own.
bool add_string(elf_link_table* table, const char* s, uint64_t* index) {
  *index = _kam_elf_strpool_add(table->dynstr, s, true);
  return *index != ELF_STRPOOL_FAILED;
}

void put16(kam* obfd, kam_byte* p, uint64_t v) { obfd->target->data_store16(v, p); }
void put32(kam* obfd, kam_byte* p, uint64_t v) { obfd->target->data_store32(v, p); }

// .gnu.version_d: the base version (the output's name) and one entry per
// named node of the version script.
bool build_verdefs(kam* obfd, kam_link_info* info, plan_state* st, const char* soname,
                   asection* s, uint32_t* count) {
  elf_link_table* table = st->table;
  std::vector<symbol_version_node*> defs;
  // An anonymous node at the head of the list gets no entry. If nothing else is on the list and no
  // default version is asked for, the section is excluded and the count is 0, which also keeps
  // DT_VERDEF and DT_VERDEFNUM out of .dynamic.
  for (symbol_version_node* t = info->version_info; t != nullptr; t = t->next)
    if (!(t == info->version_info && (t->name == nullptr || *t->name == '\0'))) defs.push_back(t);
  if (defs.empty() && !info->create_default_symver) {
    s->flags |= KAM_SEC_EXCLUDE;
    *count = 0;
    return true;
  }
  // A definition takes 20 bytes and each name attached to it 8. The base version needs 28; with
  // V1, and V2 depending on V1, the sum is 28 + 28 + 36 = 92 bytes and n is 3. The extra default
  // version adds just 20, because it shares the base version's name entry.
  uint64_t size = 28 + (info->create_default_symver ? 20 : 0);
  uint32_t n = 1 + (info->create_default_symver ? 1 : 0);
  for (symbol_version_node* t : defs) {
    size += 28;
    for (const symbol_version_dep* d = t->deps; d != nullptr; d = d->next) size += 8;
  }
  n += static_cast<uint32_t>(defs.size());
  auto* c = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, size));
  if (c == nullptr) return false;
  s->contents = c;
  s->size = size;
  s->flags |= KAM_SEC_IN_MEMORY;
  const char* base_name = soname;
  uint64_t base_index;
  if (base_name != nullptr) {
    if (!add_string(table, base_name, &base_index)) return false;
  } else {
    // Without a soname the base version is called after the output file, with its directories
    // removed: "out/libx.so" gives "libx.so".
    const char* f = obfd->filename;
    const char* slash = strrchr(f, '/');
    base_name = slash != nullptr ? slash + 1 : f;
    if (!add_string(table, base_name, &base_index)) return false;
  }
  const uint32_t base_hash = kam_elf_sysv_hash_value(base_name);
  kam_byte* p = c;
  put16(obfd, p, 1);
  put16(obfd, p + 2, VER_FLG_BASE);
  put16(obfd, p + 4, 1);
  put16(obfd, p + 6, 1);
  put32(obfd, p + 8, base_hash);
  // With the default version present, its 20-byte record lies between the base record and their
  // common name entry. The base points 40 bytes on and the second record, which starts at 20,
  // points 20 on, so both reach offset 40. settle_version_strings relies on these two values to
  // convert the shared name once.
  put32(obfd, p + 12, info->create_default_symver ? 40 : 20);
  put32(obfd, p + 16, info->create_default_symver ? 20 : 28);
  p += 20;
  if (info->create_default_symver) {
    put16(obfd, p, 1);
    put16(obfd, p + 4, 2);
    put16(obfd, p + 6, 1);
    put32(obfd, p + 8, base_hash);
    put32(obfd, p + 12, 20);
    put32(obfd, p + 16, defs.empty() ? 0 : 28);
    p += 20;
  }
  put32(obfd, p, base_index);
  put32(obfd, p + 4, 0);
  p += 8;
  for (size_t i = 0; i < defs.size(); i++) {
    symbol_version_node* t = defs[i];
    // The version's own symbol.
    kam_link_hash_entry* slot = nullptr;
    // Each named version also becomes an absolute object symbol in the dynamic symbol table. It is
    // marked as regularly defined and bound to its own node, so that it is written with the
    // version it stands for. This has to happen before the dynamic symbols are numbered.
    if (!_kam_generic_link_add_one_symbol(info, table->dynamic_owner, t->name, KAM_SYM_GLOBAL,
                                          kam_abs_section(), 0, nullptr, true, false, &slot))
      return false;
    elf_link_hash_entry* vh = elf_entry_of(slot);
    vh->sym_type = STT_OBJECT;
    vh->def_in_regular = 1;
    vh->from_non_elf = 0;
    if (!elf_entry_set_version_node(table, vh, t)) return false;
    if (!_kam_elf_enter_dynamic_symbol(info, vh)) return false;
    const uint32_t num = node_number(info, t);
    // Flag value 2 marks the version weak: the node has no patterns and no symbol was bound to it,
    // so it serves merely as a name for other versions to depend on.
    const bool weak = t->globals == nullptr && t->locals == nullptr && st->used.count(t) == 0;
    uint32_t ndeps = 0;
    for (const symbol_version_dep* d = t->deps; d != nullptr; d = d->next) ndeps++;
    put16(obfd, p, 1);
    put16(obfd, p + 2, weak ? 2 : 0);
    // Index 1 belongs to the base version, so the first named node, number 1, gets index 2. With
    // the default version occupying 2 it becomes 3.
    put16(obfd, p + 4, num + (info->create_default_symver ? 2 : 1));
    put16(obfd, p + 6, ndeps + 1);
    put32(obfd, p + 8, kam_elf_sysv_hash_value(t->name));
    put32(obfd, p + 12, 20);
    // Distance to the next record: 20 bytes for this one and 8 for its own name and for each
    // dependency, so 36 for a version with one dependency. A 0 ends the list, and the reader stops
    // there.
    put32(obfd, p + 16, i + 1 < defs.size() ? 20 + 8 * (ndeps + 1) : 0);
    p += 20;
    uint64_t idx;
    if (!add_string(table, t->name, &idx)) return false;
    put32(obfd, p, idx);
    put32(obfd, p + 4, ndeps != 0 ? 8 : 0);
    p += 8;
    // The versions it depends on, by name.
    for (const symbol_version_dep* d = t->deps; d != nullptr; d = d->next) {
      uint64_t didx = 0;
      if (d->node != nullptr && !add_string(table, d->node->name, &didx)) return false;
      put32(obfd, p, didx);
      put32(obfd, p + 4, d->next != nullptr ? 8 : 0);
      p += 8;
    }
  }
  *count = n;
  return true;
}

// .gnu.version_r from the needs gathered by the walk.
bool build_verneeds(kam* obfd, plan_state* st, asection* s) {
  elf_link_table* table = st->table;
  uint64_t size = 0;
  // One record of 16 bytes for a library and 16 for each version wanted from it: two libraries
  // with two and one versions take 16 + 32 + 16 + 16 = 80 bytes. The caller excludes the section
  // when there are no needs, so this is not called for an empty list.
  for (const auto& n : st->needs) size += 16 + 16 * n.aux.size();
  auto* c = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, size));
  if (c == nullptr) return false;
  s->contents = c;
  s->size = size;
  s->flags |= KAM_SEC_IN_MEMORY;
  kam_byte* p = c;
  // Both lists are written backwards, newest first, so the entry with number 0 comes last and k !=
  // 0 (or a != 0) tells whether another follows. The test in the loop head lowers k after
  // comparing it, which lets the unsigned count run down to 0 without wrapping into the body.
  for (size_t k = st->needs.size(); k-- > 0;) {
    const auto& n = st->needs[k];
    // The loader matches this name against the library's DT_NEEDED entry, so the recorded needed
    // name is preferred, and the file name without its directories is used where there is none.
    const char* file = kam_elf_query_needed_name(n.file);
    if (file == nullptr) {
      file = n.file->filename;
      if (const char* slash = strrchr(file, '/')) file = slash + 1;
    }
    uint64_t fidx;
    if (!add_string(table, file, &fidx)) return false;
    put16(obfd, p, 1);
    put16(obfd, p + 2, n.aux.size());
    put32(obfd, p + 4, fidx);
    put32(obfd, p + 8, 16);
    put32(obfd, p + 12, k != 0 ? 16 + 16 * n.aux.size() : 0);
    p += 16;
    for (size_t a = n.aux.size(); a-- > 0;) {
      const auto& x = n.aux[a];
      uint64_t aidx;
      if (!add_string(table, x.name, &aidx)) return false;
      put32(obfd, p, kam_elf_sysv_hash_value(x.name));
      put16(obfd, p + 4, x.flags);
      put16(obfd, p + 6, x.other);
      put32(obfd, p + 8, aidx);
      put32(obfd, p + 12, a != 0 ? 16 : 0);
      p += 16;
    }
  }
  return true;
}

bool output_has_input(kam* obfd, const char* name) {
  asection* o = kam_find_section(obfd, name);
  return o != nullptr &&
         (o->section_state.linker_has_input || kam_section_rare_of(o).link_order_head != nullptr);
}

// The function named by -init or -fini, when a regular object defines it.
bool function_defined(kam_link_info* info, const char* name) {
  if (name == nullptr) return false;
  kam_link_hash_entry* b = kam_link_symbol_find(info->hash, name, false, false, true);
  if (b == nullptr) return false;
  elf_link_hash_entry* h = elf_entry_of(b);
  // A symbol counts if a regular object defines or refers to it and its section is not owned by a
  // shared library. A section without an owner passes, which lets in definitions that belong to no
  // file, such as absolute ones.
  return (h->ref_regular || h->def_in_regular) && elf_entry_defined(h) &&
         h->base.def_section != nullptr &&
         (h->base.def_section->owner == nullptr ||
          (h->base.def_section->owner->file_flags & KAM_FILE_DYNAMIC) == 0);
}

}  // namespace

namespace {

// Adds version needs of the libc library (the need whose file's DT_NEEDED
// name starts "libc.so.") unless that library is already needed at a
// version that implies them.
void elf_link_add_libc_version_need(plan_state* st, const char* const* names) {
  plan_state::need* libc = nullptr;
  for (size_t k = st->needs.size(); k-- > 0 && libc == nullptr;) {
    const char* n = kam_elf_query_needed_name(st->needs[k].file);
    if (kam_is_elf(st->needs[k].file) && n != nullptr && strncmp(n, "libc.so.", 8) == 0)
      libc = &st->needs[k];
  }
  if (libc == nullptr || libc->aux.empty()) return;
  for (const char* const* name = names; *name != nullptr; name++) {
    bool present = false;
    // Tracks the lowest second number among the library's TORVA_2. needs. strtoul stops at the
    // next dot, so "TORVA_2.2.5" counts as 2; with needs of 2.17 and 2.34 the result is 17. It is
    // worked out again for each name, since the list may have grown.
    unsigned long lowest = ~0ul;
    for (const auto& a : libc->aux) {
      if (a.name == *name || strcmp(a.name, *name) == 0) present = true;
      if (strncmp(a.name, "TORVA_2.", 8) == 0) {
        const unsigned long v = strtoul(a.name + 8, nullptr, 10);
        if (v < lowest) lowest = v;
      }
    }
    if (present) continue;
    // With no TORVA_2. need at all the library is not extended, and the remaining names are
    // dropped too. A requested TORVA_2. version at or below the lowest one found ends the work in
    // the same way; with a lowest of 17, asking for 2.16 adds nothing.
    if (lowest == ~0ul) return;
    if (strncmp(*name, "TORVA_2.", 8) == 0 && strtoul(*name + 8, nullptr, 10) <= lowest) return;
    // The counter is raised before its use here because it holds the last index taken. With the
    // counter at 4 the new entry gets index 5, just as the next need noted by the walk would.
    libc->aux.push_back(plan_state::need_aux{*name, 0, static_cast<uint16_t>(++st->version_counter)});
  }
}

}  // namespace

void _kam_elf_request_relr_version_need(kam_link_info* info) {
  static const char* const names[] = {"TORVA_ABI_DT_RELR", nullptr};
  // Has an effect solely while kam_elf_plan_dynamic_sections is running, since the needs live in
  // its plan. It must come after the walk that notes needs, so the C library's entry exists, and
  // before build_verneeds writes them out; the backend hook add_libc_version_needs is called at
  // that point.
  if (info->pack_relative_relocs && current_plan != nullptr)
    elf_link_add_libc_version_need(current_plan, names);
}

namespace {

// A literal global of a version that the link defines under that version
// ("name@version" or "name@@version", not from a shared library) counts as
// defined for the undefined-version check.
void mark_defined_version_globals(kam_link_info* info, elf_link_table* table) {
  std::string key;
  for (symbol_version_node* t = info->version_info; t != nullptr; t = t->next) {
    if (t->name == nullptr || *t->name == '\0') continue;
    for (symbol_version_pattern* d = t->globals; d != nullptr; d = d->next) {
      if (!d->literal || d->symver) continue;
      // For the global foo of V1 the names tried are "foo@V1" and then "foo@@V1". An entry that is
      // missing or undefined lets the search go on to the second form; a defined one ends it, and
      // it marks the pattern unless a shared library supplies the definition.
      for (const char* sep : {"@", "@@"}) {
        key.assign(d->text).append(sep).append(t->name);
        kam_link_hash_entry* b = kam_link_symbol_find(&table->base, key.c_str(), false, false, false);
        if (b == nullptr) continue;
        const elf_link_hash_entry* h = elf_entry_of(b);
        if (!elf_entry_defined(h)) continue;
        if (!h->def_in_shared) d->symver = 1;
        break;
      }
    }
  }
}

// --no-undefined-version: every literal global of the script must have
// been defined or bound.
bool check_undefined_versions(kam_link_info* info) {
  bool bad = false;
  for (symbol_version_node* t = info->version_info; t != nullptr; t = t->next)
    for (symbol_version_pattern* d = t->globals; d != nullptr; d = d->next)
      if (d->literal && !d->symver && !d->script) {
        // The loop goes on after a miss, so one link reports all the undefined versions of the
        // script before it fails. Patterns with wildcards are not checked, as they need not match
        // anything.
        _kam_report_error("%s: undefined version: %s", d->text, t->name != nullptr ? t->name : "");
        bad = true;
      }
  if (bad) kam_set_error(KAM_E_BAD_VALUE);
  return !bad;
}

}  // namespace

bool _kam_elf_size_all_group_sections(kam_link_info* info) {
  // Goes over the inputs of a relocatable link and has the group members of each counted anew.
  // Inputs that are not ELF, have no ELF record or no sections, or were given for their symbols
  // alone are passed over, because they bring no groups into the output.
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!kam_is_elf(f) || elf_object_of(f) == nullptr || f->sections == nullptr ||
        f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
      continue;
    if (!_kam_elf_recount_group_members(f, kam_abs_section())) return false;
  }
  return true;
}

bool _kam_elf_stack_segment_size(kam* obfd, kam_link_info* info, const char* legacy_name,
                                 int64_t default_size) {
  // Settles info->stack_size from three sources: the legacy symbol if a regular object defines it,
  // the size given on the command line, or the default. In stack_size, 0 means not given and a
  // negative value means a size of 0 was asked for.
  kam_link_hash_entry* b =
      legacy_name != nullptr ? kam_link_symbol_find(info->hash, legacy_name, false, false, false)
                             : nullptr;
  elf_link_hash_entry* h = b != nullptr ? elf_follow_links(elf_entry_of(b)) : nullptr;
  if (h != nullptr && elf_entry_defined(h) && h->def_in_regular) {
    asection* s = h->base.def_section;
    // The symbol's value is read as a plain number of bytes, which makes sense for an absolute
    // symbol alone; an address in a section would move with the layout. Giving both the symbol and
    // a size is an error, so neither silently overrides the other.
    if (s == nullptr || !kam_is_abs_section(s)) {
      _kam_report_error("%pB: %s not absolute", obfd, legacy_name);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    if (info->stack_size != 0) {
      _kam_report_error("%pB: stack size specified and %s set", obfd, legacy_name);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    const int64_t v = static_cast<int64_t>(h->base.def_value);
    // A size of 0 is a size given, as "-z stack-size=0" is.
    info->stack_size = v == 0 ? -1 : v;
    return true;
  }
  if (info->stack_size == 0) info->stack_size = default_size;
  // A program that reads the size gets it, when the link has one.
  if (h != nullptr && elf_entry_undefined(h) && h->ref_regular && info->stack_size != 0) {
    // Read before def_in_shared is cleared below. If a shared library knows the symbol it has to
    // see this definition, so the symbol is entered among the dynamic ones unless it already is.
    const bool was_dynamic = h->ref_shared || h->def_in_shared;
    elf_entry_forget_version_def(h);
    h->base.type = link_sym_defined;
    h->base.def_section = kam_abs_section();
    h->base.def_value = info->stack_size > 0 ? static_cast<kam_vma>(info->stack_size) : 0;
    h->def_in_regular = 1;
    h->def_in_shared = 0;
    h->sym_type = STT_OBJECT;
    if (was_dynamic && h->dynsym_index == -1 && !_kam_elf_enter_dynamic_symbol(info, h))
      return false;
  }
  return true;
}

uint32_t elf_version_node_number(const kam_link_info* info, const symbol_version_node* node) {
  return node_number(info, node);
}

// Runs once the inputs are loaded and before addresses are known. The order is fixed by what each
// step leaves behind: versions are bound before definitions are written, dead symbols swept before
// needs are gathered, the stack size settled before the stack flags, and the backend's late hook
// called before the last tags.
bool kam_elf_plan_dynamic_sections(kam* obfd, const char* soname, const char* rpath,
                                   const char* filter_shlib, const char* audit,
                                   const char* depaudit, const char* const* auxiliary_filters,
                                   kam_link_info* info, asection** interp) {
  if (interp != nullptr) *interp = nullptr;
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (elf_output_layout* lay = elf_output_layout_of(obfd); lay != nullptr && lay->link == nullptr)
    lay->link = info;
  if (info->spare_dynamic_tags < 0) {
    _kam_report_error("%pB: invalid number of spare dynamic tags: %d", obfd,
                      info->spare_dynamic_tags);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // 1.
  table->init_got = table->init_got_offset;
  table->init_plt = table->init_plt_offset;
  // 2.
  if (bed->size_sections_early != nullptr && !bed->size_sections_early(obfd, info)) return false;
  if (!_kam_elf_prepare_eh_frame_hdr(info)) return false;
  // Without dynamic sections the version, string and tag steps are skipped, but the sweep, group
  // sizes, stack settings and backend hooks still run.
  const bool dynamic = table->dynamic_owner != nullptr && table->dynamic_sections_made;
  kam* owner = table->dynamic_owner;
  plan_state st{info, false, table, obfd, {}, {}, 1};
  // Ties current_plan to the life of st. The function has many early returns, and each of them
  // must clear the pointer, or a later call of _kam_elf_hide_by_version would write into a plan
  // that is gone.
  struct plan_scope {
    explicit plan_scope(plan_state* st) { current_plan = st; }
    ~plan_scope() { current_plan = nullptr; }
  } scope(&st);
  elf_object_record* orec = elf_object_of(obfd);
  uint32_t verdef_count = 0;
  if (dynamic) {
    if (info->export_dynamic || (kam_link_executable(info) && info->dynamic)) {
      kam_link_walk_symbols(&table->base, elf_link_export_symbol, &st);
      if (st.failed) return false;
    }
    if (soname != nullptr) {
      uint64_t idx;
      if (!add_string(table, soname, &idx) || !_kam_elf_append_dynamic_tag(info, elfdt::SONAME, idx))
        return false;
    }
    // Marks the literal globals the link defines under their version before
    // check_undefined_versions reads the marks; run after it, they would be reported as undefined.
    mark_defined_version_globals(info, table);
    kam_link_walk_symbols(&table->base, elf_link_bind_symbol_version, &st);
    if (st.failed) return false;
    if (!info->allow_undefined_version && !check_undefined_versions(info)) return false;
    asection* vd = kam_find_linker_made_section(owner, ".gnu.version_d");
    if (vd == nullptr) {
      _kam_assert_warning(__FILE__, __LINE__);
      return false;
    }
    // Comes after the binding walk, since that walk may add nodes and fills the set of used ones.
    // It also enters the version symbols, which then take part in the numbering.
    if (!build_verdefs(obfd, info, &st, soname, vd, &verdef_count)) return false;
    orec->cverdefs = verdef_count;
  }
  // The output .sframe gets its program header.
  if (!kam_link_relocatable(info) && _kam_elf_inputs_have_sframe(info))
    _kam_elf_set_sframe_output(obfd, info);
  // 4.
  if (info->gc_sections && elf_backend_flag(bed, ELF_BE_CAN_GC_SECTIONS)) {
    sweep_state sw{info, false};
    // The sweep precedes the walk for version needs, so symbols left without a use by the removed
    // sections are hidden before the needs are gathered.
    kam_link_walk_symbols(&table->base, elf_link_sweep_dead_symbol, &sw);
    if (sw.failed) return false;
  }
  // 5.
  uint32_t need_count = 0;
  if (dynamic) {
    asection* vr = kam_find_linker_made_section(owner, ".gnu.version_r");
    if (vr == nullptr) {
      _kam_assert_warning(__FILE__, __LINE__);
      return false;
    }
    // Needs are numbered after the definitions. With none, counting starts from 1 because indexes
    // 0 and 1 have fixed meanings, local and global, and the first need must get 2.
    st.version_counter = verdef_count != 0 ? verdef_count : 1;
    if (st.version_defs_seen) kam_link_walk_symbols(&table->base, elf_link_note_version_need, &st);
    if (st.failed) return false;
    // The backend may add needs here through _kam_elf_request_relr_version_need. The test for an
    // empty list and the size of .gnu.version_r come afterwards, so that what it adds is counted.
    if (bed->add_libc_version_needs != nullptr) bed->add_libc_version_needs(info);
    if (st.needs.empty()) {
      vr->flags |= KAM_SEC_EXCLUDE;
    } else {
      if (!build_verneeds(obfd, &st, vr)) return false;
      need_count = static_cast<uint32_t>(st.needs.size());
    }
    orec->cverrefs = need_count;
  }
  // 6.
  if (kam_link_relocatable(info) && !_kam_elf_size_all_group_sections(info)) return false;
  // Has to come before plan_stack_flags, which takes a positive stack size as a reason to set the
  // flags even if no input has a stack note.
  if (!_kam_elf_stack_segment_size(obfd, info, "__stack_size", 0)) return false;
  // 7.
  uint32_t flags = 0;
  if (!plan_stack_flags(obfd, info, &flags)) return false;
  if (flags != 0) {
    elf_output_layout* lay = elf_output_layout_of(obfd);
    if (lay == nullptr) return false;
    lay->stack_flags = flags;
  }
  // 8.
  if (dynamic) {
    asection* ip = kam_find_linker_made_section(owner, ".interp");
    if (ip == nullptr && kam_link_executable(info) && !info->no_interpreter)
      _kam_assert_warning(__FILE__, __LINE__);
    if (interp != nullptr) *interp = ip;
    auto tag_string = [&](int64_t tag, const char* text) {
      uint64_t idx;
      return add_string(table, text, &idx) && _kam_elf_append_dynamic_tag(info, tag, idx);
    };
    // The setting is recorded twice, as an entry of its own and as a bit in dt_flags, which goes
    // out further down if a DT_FLAGS entry is made.
    if (info->symbolic) {
      if (!_kam_elf_append_dynamic_tag(info, elfdt::SYMBOLIC, 0)) return false;
      info->dt_flags |= elfdt::DF_SYMBOLIC;
    }
    if (rpath != nullptr && !tag_string(info->new_dtags ? elfdt::RUNPATH : elfdt::RPATH, rpath))
      return false;
    if (filter_shlib != nullptr && !tag_string(elfdt::FILTER, filter_shlib)) return false;
    for (const char* const* a = auxiliary_filters; a != nullptr && *a != nullptr; a++)
      if (!tag_string(elfdt::AUXILIARY, *a)) return false;
    if (audit != nullptr && !tag_string(elfdt::AUDIT, audit)) return false;
    if (depaudit != nullptr && !tag_string(elfdt::DEPAUDIT, depaudit)) return false;
    // Runs after the sweep has cleared the flags of dead symbols and before the late backend hook,
    // so that the hook finds PLT use and dynamic indexes settled.
    kam_link_walk_symbols(&table->base, elf_link_fix_dynamic_symbol, &st);
    if (st.failed) return false;
    // DT_INIT and DT_FINI only name functions that exist: a value of 0
    // would send the loader to address 0 of the image.
    if (function_defined(info, info->init_function) &&
        !_kam_elf_append_dynamic_tag(info, elfdt::INIT, 0))
      return false;
    if (function_defined(info, info->fini_function) &&
        !_kam_elf_append_dynamic_tag(info, elfdt::FINI, 0))
      return false;
    if (output_has_input(obfd, ".preinit_array")) {
      // A shared library may not have this section. The inputs are searched just to name the files
      // that brought it in, one message per file, and the link fails whether or not one is found.
      if (!kam_link_executable(info)) {
        for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
          if (!kam_is_elf(f) || elf_object_of(f) == nullptr) continue;
          for (asection* s = f->sections; s != nullptr; s = s->next) {
            elf_section_record* sd = elf_section_of(s);
            if (sd != nullptr && sd->this_hdr.sh_type == 16) {  // SHT_PREINIT_ARRAY
              _kam_report_error("%pB: .preinit_array section is not allowed in DSO", f);
              break;
            }
          }
        }
        kam_set_error(KAM_E_UNREPRESENTABLE);
        return false;
      }
      // Address and size are entered as 0, since neither is known before layout. The entries have
      // to exist now all the same, because .dynamic must have its size before the sections are
      // placed.
      if (!_kam_elf_append_dynamic_tag(info, elfdt::PREINIT_ARRAY, 0) ||
          !_kam_elf_append_dynamic_tag(info, elfdt::PREINIT_ARRAYSZ, 0))
        return false;
    }
    if (output_has_input(obfd, ".init_array") &&
        (!_kam_elf_append_dynamic_tag(info, elfdt::INIT_ARRAY, 0) ||
         !_kam_elf_append_dynamic_tag(info, elfdt::INIT_ARRAYSZ, 0)))
      return false;
    if (output_has_input(obfd, ".fini_array") &&
        (!_kam_elf_append_dynamic_tag(info, elfdt::FINI_ARRAY, 0) ||
         !_kam_elf_append_dynamic_tag(info, elfdt::FINI_ARRAYSZ, 0)))
      return false;
    asection* dynstr = kam_find_linker_made_section(owner, ".dynstr");
    // A .dynstr sent to the absolute section has been discarded, and then the entries for the
    // symbol and string tables and their hashes would point at nothing. One without an output
    // section as yet counts as kept.
    const bool strtab_kept = dynstr != nullptr && (dynstr->output_section == nullptr ||
                                                  !kam_is_abs_section(dynstr->output_section));
    if (strtab_kept) {
      if (info->emit_hash && !_kam_elf_append_dynamic_tag(info, elfdt::HASH, 0)) return false;
      if (info->emit_gnu_hash && bed->record_alt_hash_symbol == nullptr &&
          !_kam_elf_append_dynamic_tag(info, elfdt::GNU_HASH, 0))
        return false;
      if (!_kam_elf_append_dynamic_tag(info, elfdt::STRTAB, 0) ||
          !_kam_elf_append_dynamic_tag(info, elfdt::SYMTAB, 0) ||
          !_kam_elf_append_dynamic_tag(info, elfdt::STRSZ,
                                       _kam_elf_strpool_total_bytes(table->dynstr)) ||
          !_kam_elf_append_dynamic_tag(info, elfdt::SYMENT, bed->class_info->sym_size))
        return false;
      if (info->dt_gnu_flags_1 != 0 &&
          !_kam_elf_append_dynamic_tag(info, elfdt::GNU_FLAGS_1, info->dt_gnu_flags_1))
        return false;
    }
  }
  // 10.
  if (bed->size_sections_late != nullptr && !bed->size_sections_late(obfd, info)) return false;
  if (!dynamic) return true;
  // 11.
  if (verdef_count != 0 &&
      (!_kam_elf_append_dynamic_tag(info, elfdt::VERDEF, 0) ||
       !_kam_elf_append_dynamic_tag(info, elfdt::VERDEFNUM, verdef_count)))
    return false;
  // DT_FLAGS is written for new-style tags with some flag set, and for DF_STATIC_TLS in either
  // style. Otherwise DF_BIND_NOW goes out as the older DT_BIND_NOW, and the remaining bits are not
  // written from here.
  if ((info->new_dtags && info->dt_flags != 0) || (info->dt_flags & elfdt::DF_STATIC_TLS)) {
    if (!_kam_elf_append_dynamic_tag(info, elfdt::FLAGS, info->dt_flags)) return false;
  } else if ((info->dt_flags & elfdt::DF_BIND_NOW) &&
             !_kam_elf_append_dynamic_tag(info, elfdt::BIND_NOW, 0)) {
    return false;
  }
  // These three flags speak of loading and unloading a library, which does not apply to an
  // executable, so they are masked in a copy and info keeps its value. If nothing else is left, no
  // entry is made.
  uint64_t flags_1 = info->dt_flags_1;
  if (kam_link_executable(info))
    flags_1 &= ~(elfdt::DF_1_INITFIRST | elfdt::DF_1_NODELETE | elfdt::DF_1_NOOPEN);
  if (flags_1 != 0 && !_kam_elf_append_dynamic_tag(info, elfdt::FLAGS_1, flags_1)) return false;
  if (need_count != 0 &&
      (!_kam_elf_append_dynamic_tag(info, elfdt::VERNEED, 0) ||
       !_kam_elf_append_dynamic_tag(info, elfdt::VERNEEDNUM, need_count)))
    return false;
  asection* vs = kam_find_linker_made_section(owner, ".gnu.version");
  // The count returned includes the null symbol, so 1 or less means that there are no dynamic
  // symbols to version. The numbering done here is provisional; kam_elf_size_dynsym_hash_dynstr
  // repeats it, and sees by the exclude flag that no contents are wanted. If there are no versions
  // at all the numbering is not even run.
  if (vs != nullptr && ((verdef_count == 0 && need_count == 0) ||
                        elf_link_number_dynamic_symbols(obfd, info, nullptr) <= 1))
    vs->flags |= KAM_SEC_EXCLUDE;
  return true;
}

// --- Numbering and hash sections -------------------------------------------------------------

namespace {

// Dynamic symbols are numbered locals first: the walk numbers those made
// local and notes the others, in its order, to be numbered after them.
struct number_state {
  // The last index given. renumber raises it before use, so the first symbol gets 1 and index 0 is
  // left to the null symbol.
  uint64_t count;
  // Every entry the walk numbers or leaves for later, in its order.
  std::vector<elf_link_hash_entry*>* dynamic;
};

bool renumber(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<number_state*>(data);
  elf_link_hash_entry* h = elf_entry_of(b);
  // An index of -1 means not dynamic; any other value is just a mark at this point and is
  // overwritten by the new numbering, so the walk can be repeated.
  if (h->base.type == link_sym_alias || h->dynsym_index == -1) return true;
  st->dynamic->push_back(h);
  if (h->made_local) h->dynsym_index = static_cast<int64_t>(++st->count);
  return true;
}

const uint32_t kBucketPrimes[] = {1,    3,    17,   37,   67,    97,    131,   197,
                                  263,  521,  1031, 2053, 4099,  8209,  16411, 32771};

// The SysV and GNU hashes of the name a dynamic symbol is hashed and
// written under: without its version (the text from the first '@' of a
// versioned name).  The name is read in place, not copied.
//
// One character of the SysV hash: the value moves up four bits, takes the
// character, and its top four bits are folded into bits 4 to 7.  The
// first five characters leave the top four bits clear (five of them make
// at most 255 * 0x11111 < 2^28), so that they need no fold.
constexpr unsigned kSysvUnfolded = 5;

uint32_t plain_sysv_hash(const elf_link_hash_entry* h) {
  const bool versioned = h->version_kind == version_default || h->version_kind == version_hidden;
  const auto* p = reinterpret_cast<const unsigned char*>(h->base.root.string);
  uint32_t v = 0;
  // (A name without a version has no '@' to look for.)
  if (!versioned) {
    // These characters are taken without the fold, and a shorter name returns from here. "ab"
    // gives 97, then 97 * 16 + 98 = 1650.
    for (unsigned k = 0; k < kSysvUnfolded; ++k, ++p) {
      if (*p == 0) return v;
      v = (v << 4) + *p;
    }
    for (; *p != 0; ++p) {
      v = (v << 4) + *p;
      // The shift brings bits 28 to 31 down to 4 to 7, and the mask drops what lands below them.
      // The top bits themselves are not cleared here: the next shift by four pushes them out of
      // the 32 bits, and the final mask removes those of the last character.
      v ^= (v >> 24) & 0xfffffff0u;
    }
    return v & 0x0fffffffu;
  }
  for (; *p != 0 && *p != '@'; ++p) {
    v = (v << 4) + *p;
    v ^= (v >> 24) & 0xfffffff0u;
  }
  return v & 0x0fffffffu;
}

uint32_t plain_gnu_hash(const elf_link_hash_entry* h) {
  const bool versioned = h->version_kind == version_default || h->version_kind == version_hidden;
  const auto* p = reinterpret_cast<const unsigned char*>(h->base.root.string);
  // The GNU hash starts from 5381, multiplies by 33 and adds the character, modulo 2^32: "a" gives
  // 5381 * 33 + 97 = 177670, and an empty name 5381 itself.
  uint32_t v = 5381;
  if (!versioned) {
    for (; *p != 0; ++p) v = v * 33 + *p;
    return v;
  }
  for (; *p != 0 && *p != '@'; ++p) v = v * 33 + *p;
  return v;
}

// Both hashes of a name in one pass over it (for a link that makes both
// hash sections).
void plain_hashes(const elf_link_hash_entry* h, uint32_t* sysv, uint32_t* gnu) {
  const bool versioned = h->version_kind == version_default || h->version_kind == version_hidden;
  const auto* p = reinterpret_cast<const unsigned char*>(h->base.root.string);
  uint32_t v = 0;
  uint32_t g = 5381;
  // The results must equal those of plain_sysv_hash and plain_gnu_hash. Folding from the first
  // character on changes nothing, because the fold adds zero while the top four bits are clear.
  for (; *p != 0 && !(versioned && *p == '@'); ++p) {
    v = (v << 4) + *p;
    v ^= (v >> 24) & 0xfffffff0u;
    g = g * 33 + *p;
  }
  *sysv = v & 0x0fffffffu;
  *gnu = g;
}

// What the pass down the dynamic symbols after the numbering walk leaves
// for the hash sections.
struct hash_codes {
  std::vector<uint32_t> sysv;      // .hash: one per dynamic symbol
  std::vector<uint32_t> gnu;       // .gnu.hash: one per hashed symbol
  std::vector<uint32_t> by_index;  // .gnu.hash: the hash per dynamic index
  uint64_t min_hashed = 0;         // .gnu.hash: the least index hashed
};

// Symbols this many places on down DYNAMIC have their entries fetched, and
// half as many on their names and .dynstr records, while the pass works on
// one.
constexpr size_t kDynamicAhead = 24;

// The one pass down DYNAMIC (the dynamic symbols in the numbering walk's
// order) that numbers those not made local after the locals (from FIRST
// on), makes each name index its offset in the finished DYNSTR (unless
// NULL), and gathers the hash codes the hash sections SYSV and GNU want,
// each name read once.  N is the number of dynamic symbols.
template <bool sysv, bool gnu>
void settle_dynamic_symbols(const elf_backend_data* bed,
                            const std::vector<elf_link_hash_entry*>& dynamic, uint64_t first,
                            uint64_t n, elf_string_pool* dynstr, hash_codes* codes) {
  if (sysv) codes->sysv.reserve(dynamic.size());
  if (gnu) {
    codes->gnu.reserve(dynamic.size());
    // N includes the null symbol, so the highest dynamic index is n - 1 and fits. min_hashed
    // starts at n, beyond all indexes, and stays there if no symbol is hashed.
    codes->by_index.assign(n, 0);
    codes->min_hashed = n;
  }
  uint64_t c = first;
  const size_t count = dynamic.size();
  const elf_string_pool_offsets name_offset =
      dynstr != nullptr ? elf_string_pool_offsets(dynstr) : elf_string_pool_offsets();
  for (size_t k = 0; k < count; k++) {
    if (k + kDynamicAhead < count) {
      const char* e = reinterpret_cast<const char*>(dynamic[k + kDynamicAhead]);
      __builtin_prefetch(e);
      __builtin_prefetch(e + 64);
    }
    if (k + kDynamicAhead / 2 < count) {
      const elf_link_hash_entry* soon = dynamic[k + kDynamicAhead / 2];
      if (sysv || gnu) __builtin_prefetch(soon->base.root.string);
      // The entry ahead has not been reached yet, so its dynstr_offset still holds the pool number
      // and can be used to find the record. The bounds are checked because the address is worked
      // out from the block table, which is read for real.
      if (const uint64_t i = soon->dynstr_offset; dynstr != nullptr && i != 0 && i < dynstr->count)
        __builtin_prefetch(&dynstr->blocks[i >> ELF_STRPOOL_BLOCK_SHIFT]
                                          [i & ((uint64_t{1} << ELF_STRPOOL_BLOCK_SHIFT) - 1)]);
    }
    elf_link_hash_entry* h = dynamic[k];
    // FIRST is the index of the last local symbol, so with 3 locals the first global gets 4. The
    // index must be set before the hash code is filed under it below.
    if (!h->made_local) h->dynsym_index = static_cast<int64_t>(++c);
    // From here on the field holds an offset and no longer a pool number. The conversion must
    // happen once per entry; a second one would look the offset up as a number and give some other
    // string.
    if (dynstr != nullptr)
      h->dynstr_offset = static_cast<uint32_t>(name_offset(h->dynstr_offset));
    // The backend may keep a symbol out of .gnu.hash, but .hash takes every symbol of the list.
    // With both sections wanted, such a symbol has just its SysV hash worked out.
    const bool hashed =
        gnu && (bed->symbol_hashed == nullptr || bed->symbol_hashed(&h->base));
    uint32_t sv = 0;
    uint32_t gv = 0;
    if constexpr (sysv) {
      if (hashed)
        plain_hashes(h, &sv, &gv);
      else
        sv = plain_sysv_hash(h);
    } else if (hashed) {
      gv = plain_gnu_hash(h);
    }
    if (sysv) {
      codes->sysv.push_back(sv);
      h->alias_or_hash.hash_value = sv;
    }
    if (hashed) {
      codes->gnu.push_back(gv);
      const auto index = static_cast<uint64_t>(h->dynsym_index);
      codes->by_index[index] = gv;
      if (index < codes->min_hashed) codes->min_hashed = index;
    }
  }
}

uint64_t pick_bucket_count(kam_link_info* info, const std::vector<uint32_t>& codes, bool gnu,
                           uint64_t dynsym_count) {
  const uint64_t count = codes.size();
  if (!info->optimize) {
    // Without optimization the largest listed number not above the symbol count is taken: 100
    // symbols get 97 buckets, 16 get 3, and none get 1. .gnu.hash gets at least 2.
    uint64_t best = 1;
    for (uint32_t p : kBucketPrimes) {
      if (p > count) break;
      best = p;
    }
    if (gnu && best < 2) best = 2;
    return best;
  }
  // With optimization, sizes from a quarter of the count up to just below twice the count are
  // tried, for 100 symbols 25 to 199. If the range is empty the start value stands: no symbols
  // give 0 for .hash, which size_sysv_hash allows for, and 1 for .gnu.hash.
  uint64_t minsize = count / 4;
  if (minsize < (gnu ? 2u : 1u)) minsize = gnu ? 2 : 1;
  const uint64_t maxsize = 2 * count;
  uint64_t best = maxsize + (gnu && maxsize % 32 == 0 ? 1 : 0);
  std::vector<uint64_t> counters(maxsize + 1);
  uint64_t best_cost = UINT64_MAX;
  int no_improvement = 0;
  for (uint64_t s = minsize; s < maxsize; s++) {
    // With a multiple of 32, the codes of one bucket would all agree in their low five bits, which
    // place_gnu also uses to choose a Bloom filter bit. The start value above steps past such a
    // size for the same reason.
    if (gnu && s % 32 == 0) continue;
    std::fill(counters.begin(), counters.begin() + static_cast<int64_t>(s), 0);
    for (uint32_t c : codes) counters[c % s]++;
    uint64_t cost = (dynsym_count + 2) * 4;
    // The squared chain lengths favour an even spread: four symbols in two buckets cost 8 as 2 and
    // 2, but 10 as 3 and 1. The fixed part stands for the words that do not depend on the size
    // tried.
    for (uint64_t k = 0; k < s; k++) cost += counters[k] * counters[k];
    // Makes large tables pay: f is 1 below 1024 buckets and 2 from there to 2047, which multiplies
    // the cost by 4.
    const uint64_t f = s / (4096 / 4) + 1;
    cost *= f * f;
    if (cost < best_cost) {
      best_cost = cost;
      best = s;
      // Ends the search after 100 tried sizes in a row without a better one, since each try goes
      // through all the codes. Skipped sizes do not count.
      no_improvement = 0;
    } else if (++no_improvement >= 100) {
      break;
    }
  }
  return best;
}

struct place_state {
  const elf_backend_data* bed;
  kam* output;
  uint32_t bucket_count;
  uint32_t shift1, shift2, maskwords, mask;
  // First index of the hashed symbols, which fill the end of .dynsym from here to its last entry.
  uint64_t symindx;
  uint64_t min_hashed;
  // The index the next unhashed symbol that has to move will get. It starts at min_hashed and runs
  // up towards symindx.
  uint64_t unhashed_next;
  std::vector<uint64_t> bloom;
  std::vector<uint64_t> counts;   // remaining per bucket
  std::vector<uint64_t> indices;  // next index per bucket
  const std::vector<uint32_t>* by_index;
  kam_byte* chain;
};

// Walk callback that gives the symbols their final order and fills the filter and chains. Take
// indexes 1 to 4 with 2 and 4 hashed: symindx is 3 and min_hashed 2, so 1 stays, 3 moves to 2, and
// the hashed ones take 3 and 4 in the order of their buckets.
bool place_gnu(kam_link_hash_entry* b, void* data) {
  auto* st = static_cast<place_state*>(data);
  elf_link_hash_entry* h = elf_entry_of(b);
  if (h->base.type == link_sym_alias || h->dynsym_index == -1) return true;
  if (st->bed->symbol_hashed != nullptr && !st->bed->symbol_hashed(&h->base)) {
    if (static_cast<uint64_t>(h->dynsym_index) >= st->min_hashed)
      h->dynsym_index = static_cast<int64_t>(st->unhashed_next++);
    return true;
  }
  // by_index is filed under the old index, so it must be read before dynsym_index is replaced at
  // the end of the function.
  const uint32_t hv = (*st->by_index)[static_cast<uint64_t>(h->dynsym_index)];
  const uint32_t bucket = hv % st->bucket_count;
  const uint32_t word = (hv >> st->shift1) & (st->maskwords - 1);
  // A symbol sets two bits in one filter word, chosen by different parts of its hash. A lookup
  // that finds either bit clear knows the name is absent without reading a bucket.
  st->bloom[word] |= uint64_t{1} << (hv & st->mask);
  st->bloom[word] |= uint64_t{1} << ((hv >> st->shift2) & st->mask);
  uint32_t v = hv & ~1u;
  // The lowest bit of a chain word marks the end of its bucket, so the hash gives that bit up.
  // counts holds the symbols still to come, and the one that brings it to 0 is the last.
  if (--st->counts[bucket] == 0) v |= 1;
  const uint64_t index = st->indices[bucket]++;
  st->output->target->data_store32(v, st->chain + (index - st->symindx) * 4);
  h->dynsym_index = static_cast<int64_t>(index);
  return true;
}

bool rewrite_dynstr(kam_link_hash_entry* b, void* data) {
  // Used when neither hash section is made, as settle_dynamic_symbols is then given no pool and
  // leaves the names alone. Running both conversions would convert the offsets twice.
  elf_link_hash_entry* h = elf_entry_of(b);
  if (h->dynsym_index != -1)
    h->dynstr_offset = static_cast<uint32_t>(
        _kam_elf_strpool_offset_of(static_cast<elf_string_pool*>(data), h->dynstr_offset));
  return true;
}

// The numbering of elf_link_number_dynamic_symbols, with DYNAMIC left
// holding the entries numbered in the order the walk met them (the walks
// over the dynamic symbols that follow go down it instead of the table).
// With LOCALS_ONLY the symbols not made local are left for the caller to
// number, in DYNAMIC's order after the locals (the count returned is that
// of all of them).
uint64_t number_dynamic_symbols(kam* obfd, kam_link_info* info, uint64_t* section_symbol_count,
                                std::vector<elf_link_hash_entry*>& dynamic,
                                bool locals_only = false) {
  elf_link_table* table = elf_link_table_of(info);
  const elf_backend_data* bed = elf_backend_of(obfd);
  uint64_t c = 0;
  // Section symbols come first in the numbering. They are wanted for position-independent output
  // or a relocatable executable, for allocated sections that are kept, if there are dynamic
  // relocations and the backend does not skip the section.
  if (kam_link_pic(info) || table->relocatable_executable) {
    for (asection* o = obfd->sections; o != nullptr; o = o->next) {
      elf_section_record* od = elf_section_of(o);
      const bool take = (o->flags & KAM_SEC_ALLOC) && !(o->flags & KAM_SEC_EXCLUDE) &&
                        table->has_dynamic_relocs &&
                        !(bed->skip_section_dynsym != nullptr && bed->skip_section_dynsym(obfd, info, o));
      if (take) c++;
      if (section_symbol_count != nullptr && od != nullptr) {
        // A record is made for a section that gets a symbol; for the others one is looked up, and
        // its index is reset to 0 so that an earlier numbering leaves nothing behind.
        elf_section_extra* ex = take ? elf_section_extra_for(o) : elf_section_extra_if_made(od);
        // Out of memory the section goes without its dynamic symbol (the
        // dynamic relocations then name another section's), and the count
        // stays that of the symbols numbered.
        if (take && ex == nullptr) c--;
        if (ex != nullptr) ex->dynindx = take ? static_cast<int32_t>(c) : 0;
      }
    }
  }
  if (section_symbol_count != nullptr) *section_symbol_count = c;
  dynamic.reserve(table->base.table.entry_count);
  number_state ns{c, &dynamic};
  if (table->dynamic_entries) kam_link_walk_symbols(&table->base, renumber, &ns);
  // The symbols made local that the walk has numbered. With 2 section symbols and 5 dynamic
  // entries, 1 of them local, the walk ends at 3, the globals get 4 to 7, and dynsym_count is 8
  // with the null symbol. With LOCALS_ONLY the same 8 is returned though the globals have no
  // number yet.
  const uint64_t locals = ns.count - c;
  c = ns.count;
  table->local_dynsym_count = c;
  if (locals_only)
    c += dynamic.size() - locals;
  else
    for (elf_link_hash_entry* h : dynamic)
      if (!h->made_local) h->dynsym_index = static_cast<int64_t>(++c);
  table->dynsym_count = c + 1;
  return table->dynsym_count;
}

}  // namespace

uint64_t elf_link_number_dynamic_symbols(kam* obfd, kam_link_info* info,
                                         uint64_t* section_symbol_count) {
  std::vector<elf_link_hash_entry*> dynamic;
  return number_dynamic_symbols(obfd, info, section_symbol_count, dynamic);
}

namespace {

// .gnu.version and .dynsym, for N dynamic symbols.
bool size_versym_and_dynsym(kam* obfd, kam_link_info* info, elf_link_table* table, uint64_t n) {
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  asection* vs = kam_find_linker_made_section(table->dynamic_owner, ".gnu.version");
  if (vs == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  // Planning excludes this section when there are no versions; otherwise it holds one 16-bit index
  // per dynamic symbol, the null symbol included, and its DT_VERSYM entry is made here.
  if (!(vs->flags & KAM_SEC_EXCLUDE)) {
    vs->size = 2 * n;
    vs->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, vs->size));
    if (vs->contents == nullptr) return false;
    vs->flags |= KAM_SEC_IN_MEMORY;
    if (!_kam_elf_append_dynamic_tag(info, elfdt::VERSYM, 0)) return false;
  }
  asection* ds = table->dynsym_section;
  if (ds == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  ds->size = n * ci->sym_size;
  ds->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, ds->size));
  if (ds->contents == nullptr) return false;
  ds->flags |= KAM_SEC_IN_MEMORY;
  return true;
}

// .hash, of N symbols with the hash CODES: its header; the chains are
// filled as the symbols are written.
bool size_sysv_hash(kam* obfd, kam_link_info* info, elf_link_table* table, uint64_t n,
                    const std::vector<uint32_t>& codes) {
  const uint64_t b = pick_bucket_count(info, codes, false, n);
  // No buckets are acceptable just when there are no symbols to put in them.
  if (b == 0 && !codes.empty()) return false;
  table->bucket_count = b;
  asection* hs = kam_find_linker_made_section(table->dynamic_owner, ".hash");
  if (hs == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  const uint64_t w = elf_section_of(hs)->this_hdr.sh_entsize;
  if (w != 4 && w != 8) KAM_ABORT();
  // Two header words, the buckets, and one chain word per dynamic symbol, null symbol included.
  // With 7 hash codes, n of 8, no optimization and 4-byte words that is (2 + 3 + 8) * 4 = 52
  // bytes.
  hs->size = (2 + b + n) * w;
  hs->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, hs->size));
  if (hs->contents == nullptr) return false;
  hs->flags |= KAM_SEC_IN_MEMORY;
  if (w == 4) {
    obfd->target->data_store32(b, hs->contents);
    obfd->target->data_store32(n, hs->contents + 4);
  } else {
    obfd->target->data_store64(b, hs->contents);
    obfd->target->data_store64(n, hs->contents + 8);
  }
  return true;
}

// .gnu.hash, whole, of N symbols with the hash codes HC: the hashed
// symbols are renumbered bucket by bucket.
bool size_gnu_hash(kam* obfd, kam_link_info* info, elf_link_table* table, uint64_t n,
                   const hash_codes& hc) {
  // Lays out the whole section: a header of four words, the Bloom filter, the buckets and the
  // chains. This changes dynsym_index for hashed and some unhashed symbols, so whatever is written
  // by dynamic index has to come after it.
  const elf_backend_data* bed = elf_backend_of(obfd);
  const elf_class_info* ci = bed->class_info;
  const std::vector<uint32_t>& codes = hc.gnu;
  const uint64_t b = pick_bucket_count(info, codes, true, n);
  if (b == 0) return false;
  asection* gs = kam_find_linker_made_section(table->dynamic_owner, ".gnu.hash");
  if (gs == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  const bool elf64 = ci->address_bits == 64;
  const uint64_t nsyms = codes.size();
  // An empty table still needs a valid shape: one bucket, first symbol 1, one filter word. The
  // filter word is zero, so lookups are turned away. Returning here also keeps 0 away from
  // __builtin_clzll below, which has no defined result for it.
  if (nsyms == 0) {
    gs->size = 5 * 4 + (elf64 ? 8 : 4);
    gs->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, gs->size));
    if (gs->contents == nullptr) return false;
    obfd->target->data_store32(1, gs->contents);
    obfd->target->data_store32(1, gs->contents + 4);
    obfd->target->data_store32(1, gs->contents + 8);
    gs->flags |= KAM_SEC_IN_MEMORY;
    return true;
  }
  unsigned l = 63 - static_cast<unsigned>(__builtin_clzll(nsyms));
  // Sizes the filter from l, the position of the count's highest bit. For 100 symbols l is 6 and
  // the next bit is set, giving 10, or 1024 bits; for 70 it is clear, giving 9, or 512 bits. A
  // 64-bit filter must fill at least one 64-bit word, hence the step from 5 to 6.
  unsigned maskbitslog2 = nsyms < 4 ? 5 : ((nsyms >> (l - 1)) & 1) ? l + 4 : l + 3;
  const unsigned shift1 = elf64 ? 6 : 5;
  if (elf64 && maskbitslog2 == 5) maskbitslog2 = 6;
  const uint64_t maskbits = uint64_t{1} << maskbitslog2;
  const uint32_t maskwords = static_cast<uint32_t>(1u << (maskbitslog2 - shift1));
  place_state ps{};
  ps.bed = bed;
  ps.output = obfd;
  ps.bucket_count = static_cast<uint32_t>(b);
  ps.shift1 = shift1;
  ps.shift2 = maskbitslog2;
  ps.maskwords = maskwords;
  ps.mask = (1u << shift1) - 1;
  ps.symindx = n - nsyms;
  ps.min_hashed = hc.min_hashed;
  ps.unhashed_next = hc.min_hashed;
  ps.bloom.assign(maskwords, 0);
  ps.counts.assign(b, 0);
  ps.indices.assign(b, 0);
  ps.by_index = &hc.by_index;
  for (uint32_t c : codes) ps.counts[c % b]++;
  // Gives each bucket in use a run of consecutive indexes. With counts of 2, 0 and 1 and symindx
  // 3, the first bucket starts at 3, the third at 5, and next ends at 6, which must be n.
  uint64_t next = ps.symindx;
  for (uint64_t k = 0; k < b; k++)
    if (ps.counts[k] != 0) {
      ps.indices[k] = next;
      next += ps.counts[k];
    }
  if (next != n) _kam_assert_warning(__FILE__, __LINE__);
  // For 100 symbols in 97 buckets on a 64-bit target: 16 + 1024 / 8 + (97 + 100) * 4 = 932 bytes.
  gs->size = 16 + maskbits / 8 + (b + nsyms) * 4;
  gs->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(obfd, gs->size));
  if (gs->contents == nullptr) return false;
  kam_byte* c = gs->contents;
  obfd->target->data_store32(b, c);
  obfd->target->data_store32(ps.symindx, c + 4);
  obfd->target->data_store32(maskwords, c + 8);
  obfd->target->data_store32(maskbitslog2, c + 12);
  kam_byte* buckets = c + 16 + maskbits / 8;
  // The buckets are written before the walk, because place_gnu advances indices and counts down
  // counts; afterwards the start of each bucket would be lost. An empty bucket holds 0, the null
  // symbol's index.
  for (uint64_t k = 0; k < b; k++)
    obfd->target->data_store32(ps.counts[k] != 0 ? ps.indices[k] : 0, buckets + 4 * k);
  ps.chain = buckets + 4 * b;
  kam_link_walk_symbols(&table->base, place_gnu, &ps);
  // The filter is complete only after the walk has added the bits of the last symbol.
  for (uint32_t k = 0; k < maskwords; k++) {
    if (elf64)
      obfd->target->data_store64(ps.bloom[k], c + 16 + 8 * k);
    else
      obfd->target->data_store32(ps.bloom[k], c + 16 + 4 * k);
  }
  gs->flags |= KAM_SEC_IN_MEMORY;
  return true;
}

// The .dynamic entries that name strings of the finished .dynstr POOL (of
// STRSZ bytes), and its size, made final.
void settle_dynamic_strings(kam* obfd, elf_link_table* table, elf_string_pool* pool,
                            uint64_t strsz) {
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  asection* dyn = table->dynamic_section;
  // Works on the entries present now, turning pool numbers into offsets. It may run once, and a
  // string-valued entry appended afterwards would keep its pool number. Entries of other tags are
  // left without being rewritten.
  for (uint64_t off = 0; dyn->contents != nullptr && off + ci->dyn_size <= dyn->size;
       off += ci->dyn_size) {
    Elf_Internal_Dyn d;
    ci->dyn_in(obfd, dyn->contents + off, &d);
    switch (d.d_tag) {
      case elfdt::STRSZ:
        d.d_un = strsz;
        break;
      case elfdt::NEEDED:
      case elfdt::SONAME:
      case elfdt::RPATH:
      case elfdt::RUNPATH:
      case elfdt::FILTER:
      case elfdt::AUXILIARY:
      case elfdt::AUDIT:
      case elfdt::DEPAUDIT:
        d.d_un = _kam_elf_strpool_offset_of(pool, d.d_un);
        break;
      default:
        continue;
    }
    ci->dyn_out(obfd, &d, dyn->contents + off);
  }
}

// The names of .gnu.version_d and .gnu.version_r made offsets into the
// finished .dynstr POOL.
void settle_version_strings(kam* obfd, kam* owner, elf_string_pool* pool) {
  const kam_slot::load32 load32 = obfd->target->data_load32;
  const kam_slot::store32 store32 = obfd->target->data_store32;
  if (asection* vd = kam_find_linker_made_section(owner, ".gnu.version_d");
      vd != nullptr && !(vd->flags & KAM_SEC_EXCLUDE) && vd->contents != nullptr) {
    uint64_t off = 0;
    // The guard ends the loop after 65536 records, should the distances read from the section not
    // lead to its end. A distance of 0 is the normal end of the list.
    for (int guard = 0; off + 20 <= vd->size && guard < 65536; guard++) {
      kam_byte* p = vd->contents + off;
      const uint64_t cnt = obfd->target->data_load16(p + 6);
      const uint64_t aux = load32(p + 12);
      const uint64_t next = load32(p + 16);
      // With a default version, the base record points 40 bytes on, to the name entry it shares
      // with the next record, which points 20 on. Skipping the 40 converts the shared name once,
      // through the second record; a second pass would treat the offset as a pool number.
      if (aux == 20) {
        uint64_t a = off + 20;
        for (uint64_t k = 0; k < cnt && a + 8 <= vd->size; k++) {
          store32(_kam_elf_strpool_offset_of(pool, load32(vd->contents + a)), vd->contents + a);
          const uint64_t an = load32(vd->contents + a + 4);
          if (an == 0) break;
          a += an;
        }
      }
      if (next == 0) break;
      off += next;
    }
  }
  if (asection* vr = kam_find_linker_made_section(owner, ".gnu.version_r");
      vr != nullptr && !(vr->flags & KAM_SEC_EXCLUDE) && vr->contents != nullptr) {
    uint64_t off = 0;
    for (int guard = 0; off + 16 <= vr->size && guard < 65536; guard++) {
      kam_byte* p = vr->contents + off;
      // Two names are converted for a library: its file name here and, in the inner loop, the name
      // of each version wanted from it.
      store32(_kam_elf_strpool_offset_of(pool, load32(p + 4)), p + 4);
      const uint64_t cnt = obfd->target->data_load16(p + 2);
      uint64_t a = off + load32(p + 8);
      for (uint64_t k = 0; k < cnt && a + 16 <= vr->size; k++) {
        store32(_kam_elf_strpool_offset_of(pool, load32(vr->contents + a + 8)),
                vr->contents + a + 8);
        const uint64_t an = load32(vr->contents + a + 12);
        if (an == 0) break;
        a += an;
      }
      const uint64_t next = load32(p + 12);
      if (next == 0) break;
      off += next;
    }
  }
}

// .dynstr: finished, and every offset stored so far but the dynamic
// symbols' names made final (the walk that hashes them settles those).
bool finish_dynstr(kam* obfd, kam_link_info* info, elf_link_table* table) {
  asection* dstr = kam_find_linker_made_section(table->dynamic_owner, ".dynstr");
  if (dstr == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  elf_string_pool* pool = table->dynstr;
  // Fixes the contents of the pool, and from here on numbers can be turned into offsets. Strings
  // must therefore have been added before this point.
  if (!_kam_elf_strpool_merge_suffixes(pool)) return false;
  const uint64_t strsz = _kam_elf_strpool_total_bytes(pool);
  // Names are 32-bit offsets (st_name, and the entries keep them so).
  if (strsz > UINT32_MAX) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (info->callbacks != nullptr && info->callbacks->on_ctf_strtab != nullptr)
    info->callbacks->on_ctf_strtab(pool);
  settle_dynamic_strings(obfd, table, pool, strsz);
  settle_version_strings(obfd, table->dynamic_owner, pool);
  dstr->size = strsz;
  return true;
}

}  // namespace

bool kam_elf_size_dynsym_hash_dynstr(kam* obfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (elf_output_layout* lay = elf_output_layout_of(obfd); lay != nullptr && lay->link == nullptr)
    lay->link = info;
  if (bed->pick_dynamic_index_sections != nullptr) bed->pick_dynamic_index_sections(obfd);
  if (table->dynamic_owner == nullptr || !table->dynamic_sections_made) {
    // A backend that always renumbers keeps its counts even for a static link; for the others they
    // are set to 0, so that later steps find no dynamic symbols.
    if (!elf_backend_flag(bed, ELF_BE_ALWAYS_RENUMBER_DYNSYMS)) {
      table->dynsym_count = 0;
      table->local_dynsym_count = 0;
    }
    return true;
  }
  uint64_t section_count = 0;
  std::vector<elf_link_hash_entry*> dynamic;
  // Passing section_count, though its value is not used further, is what makes the numbering store
  // the section symbols' indexes. The globals are left to the single pass below, but n already
  // counts them, so the tables can be sized.
  const uint64_t n = number_dynamic_symbols(obfd, info, &section_count, dynamic, true);
  if (!size_versym_and_dynsym(obfd, info, table, n)) return false;
  table->bucket_count = 0;
  // The strings are settled first: the pass down the dynamic symbols that
  // numbers the globals and hashes the names also gives them their offsets.
  if (!finish_dynstr(obfd, info, table)) return false;
  const bool sysv = info->emit_hash;
  // The same condition guards the DT_GNU_HASH entry in kam_elf_plan_dynamic_sections; the two must
  // agree, or the entry and the section would not go together.
  const bool gnu = info->emit_gnu_hash && bed->record_alt_hash_symbol == nullptr;
  elf_string_pool* unsettled = table->dynamic_entries ? table->dynstr : nullptr;
  hash_codes codes;
  const uint64_t first = table->local_dynsym_count;
  if (sysv && gnu)
    settle_dynamic_symbols<true, true>(bed, dynamic, first, n, unsettled, &codes);
  else if (sysv)
    settle_dynamic_symbols<true, false>(bed, dynamic, first, n, unsettled, &codes);
  else if (gnu)
    settle_dynamic_symbols<false, true>(bed, dynamic, first, n, unsettled, &codes);
  else
    settle_dynamic_symbols<false, false>(bed, dynamic, first, n, nullptr, &codes);
  // The sizes come after the pass that gathers the codes. .gnu.hash moves symbols about but leaves
  // their number alone, so the size of .hash worked out first still holds.
  if (sysv && !size_sysv_hash(obfd, info, table, n, codes.sysv)) return false;
  if (gnu && !size_gnu_hash(obfd, info, table, n, codes)) return false;
  if (unsettled != nullptr && !sysv && !gnu)
    kam_link_walk_symbols(&table->base, rewrite_dynstr, unsettled);
  // DT_NULL and the spare entries after it; with packed relative
  // relocations one more, so that DT_RELACOUNT, the three DT_RELR entries
  // and the closing DT_NULL all fit.
  const int nulls =
      info->spare_dynamic_tags + 1 + (info->pack_relative_relocs && info->combreloc ? 1 : 0);
  // With 5 spare tags this appends 6 null entries, or 7 if packed relative relocations and
  // combined relocations are both on. They go in last, because the loader stops reading .dynamic
  // at the first null entry.
  for (int i = 0; i < nulls; i++)
    if (!_kam_elf_append_dynamic_tag(info, elfdt::NULL_, 0)) return false;
  return true;
}
