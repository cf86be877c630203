// Planning and numbering the dynamic sections: the parts a link without
// dynamic sections runs (the backend's sizing hooks, hiding the symbols of
// removed sections, group sizes of a relocatable output, the stack segment
// flags).  Links that made dynamic sections are refused until their
// writers exist.

#include <cstring>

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
    elf_link_hide_symbol(st->info, h, true);
    h->def_in_regular = 0;
    h->ref_regular = 0;
    h->strong_ref_regular = 0;
  }
  return true;
}

bool kam_elf_plan_dynamic_sections(kam* obfd, const char* soname, const char* rpath,
                                   const char* filter_shlib, const char* audit,
                                   const char* depaudit, const char* const* auxiliary_filters,
                                   kam_link_info* info, asection** interp) {
  (void)soname, (void)rpath, (void)filter_shlib, (void)audit, (void)depaudit,
      (void)auxiliary_filters;
  if (interp != nullptr) *interp = nullptr;
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  const elf_backend_data* bed = elf_backend_of(obfd);
  // 1.
  table->init_got = table->init_got_offset;
  table->init_plt = table->init_plt_offset;
  // 2.
  if (bed->size_sections_early != nullptr && !bed->size_sections_early(obfd, info)) return false;
  if (!_kam_elf_prepare_eh_frame_hdr(info)) return false;
  const bool dynamic = table->dynamic_owner != nullptr && table->dynamic_sections_made;
  if (dynamic) {
    // Versions, .dynamic entries and the dynamic symbols belong to the
    // dynamic-section support, which this linker does not have yet.
    _kam_report_error("%pB: dynamic sections cannot be sized yet", obfd);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // The output .sframe gets its program header.
  if (!kam_link_relocatable(info) && _kam_elf_inputs_have_sframe(info))
    _kam_elf_set_sframe_output(obfd, info);
  // 4.
  if (info->gc_sections && elf_backend_flag(bed, ELF_BE_CAN_GC_SECTIONS)) {
    sweep_state st{info, false};
    kam_link_walk_symbols(&table->base, elf_link_sweep_dead_symbol, &st);
    if (st.failed) return false;
  }
  // 6.
  if (kam_link_relocatable(info)) {
    for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      if (!kam_is_elf(f) || elf_object_of(f) == nullptr || f->sections == nullptr ||
          f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
        continue;
      if (!_kam_elf_recount_group_members(f, kam_abs_section())) return false;
    }
  }
  // 7.
  uint32_t flags = 0;
  if (!plan_stack_flags(obfd, info, &flags)) return false;
  if (flags != 0) {
    elf_output_layout* lay = elf_output_layout_of(obfd);
    if (lay == nullptr) return false;
    lay->stack_flags = flags;
  }
  // 10.
  if (bed->size_sections_late != nullptr && !bed->size_sections_late(obfd, info)) return false;
  return true;
}

bool kam_elf_size_dynsym_hash_dynstr(kam* obfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  if (table->dynamic_owner != nullptr && table->dynamic_sections_made) {
    _kam_report_error("%pB: dynamic sections cannot be sized yet", obfd);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // Nothing is dynamic: no section symbols or globals in .dynsym.
  table->dynsym_count = 0;
  table->local_dynsym_count = 0;
  return true;
}
