// The ELF emulations' hooks around layout: sizing the dynamic sections
// before layout (run path, audit lists, interpreter, .gnu.warning texts),
// placing orphan sections by their ELF type and flags, dropping sections
// whose linked-to section was discarded, and the output-architecture and
// link-finish hooks.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linker/emul/vkelf.h"
#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/phases.h"
#include "linker/settings.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "support/alloc.h"

namespace {

// Finds an output section for an input section that no script statement has claimed.
// vkelf_orphan_home first tries statements of the same name, then sorts the section by type and
// flags into one orphan_entry kind and has a new statement made after that kind's place;
// relocation sections get their place from vkelf_rel_home. The places live in orphan_table, which
// is filled from the statement list on first need and stays valid while orphan_table_ready is set.
// vkelf_drop_dangling_linked marks a section as discarded by pointing it at the absolute section,
// the same sign is_discarded looks for.
constexpr flagword F_CONTENTS = KAM_SEC_HAS_CONTENTS;
constexpr flagword F_ALLOC = KAM_SEC_ALLOC;
constexpr flagword F_LOAD = KAM_SEC_LOAD;
constexpr flagword F_RO = KAM_SEC_READONLY;
constexpr flagword F_CODE = KAM_SEC_CODE;
constexpr flagword F_DATA = KAM_SEC_DATA;
constexpr flagword F_TLS = KAM_SEC_THREAD_LOCAL;
constexpr flagword F_SMALL = KAM_SEC_SMALL_DATA;

// Bits 20 to 31 of sh_flags, the range ELF reserves for operating-system and processor flags.
constexpr uint64_t SHF_OS_PROC_MASK = 0xfff00000;

// Indexes orphan_table and the rows in orphan_table_setup, so the order here must match the order
// of those rows.
enum orphan_entry : int {
  orphan_text,
  orphan_rodata,
  orphan_tdata,
  orphan_data,
  orphan_bss,
  orphan_rel,
  orphan_interp,
  orphan_sdata,
  orphan_nonalloc,
  orphan_entry_count,
};

// An entry with a null os has no known statement yet; vkelf_orphan_home then searches for a place
// and may store it here for later orphans of the same kind.
orphan_place orphan_table[orphan_entry_count];
bool orphan_table_ready;

void orphan_table_setup() {
  if (orphan_table_ready) return;
  static const struct {
    const char* name;
    flagword flags;
  } rows[orphan_entry_count] = {
      {".text", F_CONTENTS | F_ALLOC | F_LOAD | F_RO | F_CODE},
      {".rodata", F_CONTENTS | F_ALLOC | F_LOAD | F_RO | F_DATA},
      {".tdata", F_CONTENTS | F_ALLOC | F_LOAD | F_DATA | F_TLS},
      {".data", F_CONTENTS | F_ALLOC | F_LOAD | F_DATA},
      {".bss", F_ALLOC},
      {nullptr, F_CONTENTS | F_ALLOC | F_LOAD | F_RO | F_DATA},
      {".interp", F_CONTENTS | F_ALLOC | F_LOAD | F_RO | F_DATA},
      {".sdata", F_CONTENTS | F_ALLOC | F_LOAD | F_DATA | F_SMALL},
      {".comment", F_CONTENTS},
  };
  for (int i = 0; i < orphan_entry_count; ++i) {
    // Clears places remembered from an earlier fill, which could point at statements of a previous
    // layout.
    orphan_table[i] = orphan_place{};
    orphan_table[i].name = rows[i].name;
    orphan_table[i].flags = rows[i].flags;
    // The relocation row has no name to look up. Its os stays null here, which sends
    // vkelf_orphan_home to vkelf_rel_home.
    if (rows[i].name == nullptr) continue;
    lang_output_section_statement_type* os = lang_out_stmt_find(rows[i].name, 0, LANG_OS_LOOKUP);
    orphan_table[i].os = os;
    // Only a statement without flags takes the row's defaults; flags already set are kept.
    if (os != nullptr && os->flags == 0) os->flags = rows[i].flags;
  }
  orphan_table_ready = true;
}

bool is_elf_file(const kam* abfd) {
  // The flavour is tested before elf_object_of, so the ELF record is asked for only on an ELF
  // file.
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf &&
         elf_object_of(abfd) != nullptr;
}

bool has_elf_record(const asection* sec) {
  return sec != nullptr && is_elf_file(sec->owner) && elf_section_of(sec) != nullptr;
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Whether IN (going to OS's output section OUT) fits with what OUT
// already holds.
bool sections_compatible(asection* in, asection* out) {
  // Without ELF headers on both sides there is nothing to compare, so the pair counts as
  // compatible.
  if (!has_elf_record(in) || !has_elf_record(out)) return true;
  const Elf_Internal_Shdr& ih = elf_section_header_of(in);
  const Elf_Internal_Shdr& oh = elf_section_header_of(out);
  if (ih.sh_info != oh.sh_info) return false;
  if (kam_link_relocatable(&link_info)) {
    if ((out->flags & KAM_SEC_GROUP) != 0) return false;
    if (((ih.sh_flags ^ oh.sh_flags) & SHF_OS_PROC_MASK) != 0) return false;
    // Two link-order sections may share an output only if their linked-to sections end up
    // together: both in the same output section, or the input's target going into the very section
    // OUT is linked to. When either link is unknown the pair is not refused on this ground.
    if ((ih.sh_flags & oh.sh_flags & SHF_LINK_ORDER) != 0) {
      asection* il = elf_section_extra_of(elf_section_of(in)).linked_to;
      asection* ol = elf_section_extra_of(elf_section_of(out)).linked_to;
      if (il != nullptr && ol != nullptr && il->output_section != ol->output_section &&
          il->output_section != ol)
        return false;
    }
  }
  return _kam_elf_sections_same_type(link_info.output, out, in->owner, in);
}

}  // namespace

// --- Relocation sections -------------------------------------------------------------

lang_output_section_statement_type* vkelf_rel_home(bool dynamic, bool rela) {
  // These track the last statement seen of each sort; the returns below pick the most specific one
  // that was found.
  lang_output_section_statement_type* last = nullptr;
  lang_output_section_statement_type* last_alloc = nullptr;
  lang_output_section_statement_type* last_ro_alloc = nullptr;
  lang_output_section_statement_type* last_rel = nullptr;
  lang_output_section_statement_type* last_rel_alloc = nullptr;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os->constraint >= 0 && starts_with(os->name, ".rel")) {
      // Index 4 is the character after ".rel": 'a' in ".rela.dyn", '.' in ".rel.dyn".
      const bool kind = os->name[4] == 'a';
      // A dynamic request stops at the first ".rel" statement, before any last_rel is set, so it
      // gets the last read-only allocated statement ahead of it, or failing that a weaker choice.
      // Other requests stop at ".rel.plt" or ".rela.plt" and so never land after the PLT
      // relocations.
      if (dynamic || strcmp(os->name + 4 + (kind ? 1 : 0), ".plt") == 0) break;
      // The first relocation statement is taken whatever its kind; later ones replace it only if
      // they match. With rela true, the list .rel.text, .rela.data, .rel.data gives .rela.data.
      if (last_rel == nullptr || kind == rela) last_rel = os;
      if (os->kam_section != nullptr && (os->kam_section->flags & F_ALLOC) != 0 &&
          (last_rel_alloc == nullptr || kind == rela))
        last_rel_alloc = os;
    }
    last = os;
    if (os->kam_section != nullptr && (os->kam_section->flags & F_ALLOC) != 0) {
      last_alloc = os;
      if ((os->kam_section->flags & F_RO) != 0) last_ro_alloc = os;
    }
  }
  if (last_rel_alloc != nullptr) return last_rel_alloc;
  if (last_rel != nullptr) return last_rel;
  if (last_ro_alloc != nullptr) return last_ro_alloc;
  if (last_alloc != nullptr) return last_alloc;
  // Null when the list is empty or the loop stopped at its first statement; vkelf_orphan_home then
  // falls back to a general search.
  return last;
}

// --- Orphans ---------------------------------------------------------------------------

lang_output_section_statement_type* vkelf_orphan_home(asection* s, const char* secname,
                                                      int constraint) {
  const bool relocatable = kam_link_relocatable(&link_info);
  const bool elf_in = is_elf_file(s->owner) && elf_section_of(s) != nullptr;
  const bool elf_out = is_elf_file(link_info.output);
  // SHT_NULL for non-ELF input keeps the type tests below false, and the section's name decides
  // instead.
  const uint64_t type = elf_in ? elf_section_type_of(s) : SHT_NULL;
  bool dynamic_rel = false;

  // 1. Allocated relocation sections of a final link gather in .rel(a).dyn.
  if (!relocatable && link_info.combreloc && (s->flags & F_ALLOC) != 0) {
    if (elf_in) {
      if (type == SHT_RELA) {
        // Only the local name changes, so an allocated .rela.text is looked up below as .rela.dyn
        // while s->name stays as it was.
        secname = ".rela.dyn";
        dynamic_rel = true;
      } else if (type == SHT_REL) {
        secname = ".rel.dyn";
        dynamic_rel = true;
      }
    } else if (starts_with(secname, ".rel")) {
      secname = secname[4] == 'a' ? ".rela.dyn" : ".rel.dyn";
      dynamic_rel = true;
    }
  }

  // 2. SHF_GNU_MBIND sections of an input marked for them.
  if (!relocatable && elf_in && elf_out && (s->flags & F_ALLOC) != 0 &&
      (elf_section_flags_of(s) & SHF_GNU_MBIND) != 0 &&
      elf_object_of(s->owner)->has_gnu_mbind) {
    // Flags that must agree exactly before two of these sections share an output section; sh_info
    // must agree too.
    constexpr flagword same = F_ALLOC | F_LOAD | F_CONTENTS | F_RO | F_CODE;
    for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr;
         os = os->next) {
      asection* o = os->kam_section;
      if (o == nullptr || os->constraint < 0 || kam_is_abs_section(o) || !has_elf_record(o) ||
          (elf_section_flags_of(o) & SHF_GNU_MBIND) == 0 || ((o->flags ^ s->flags) & same) != 0 ||
          elf_section_header_of(o).sh_info != elf_section_header_of(s).sh_info)
        continue;
      lang_section_attach(&os->children, s, nullptr, nullptr, os);
      return os;
    }
    // The new name follows the flags: neither loaded nor with contents is bss, writable is data,
    // read-only without code is rodata, the rest is text.
    if ((s->flags & (F_LOAD | F_CONTENTS)) == 0)
      secname = ".mbind.bss";
    else if ((s->flags & F_RO) == 0)
      secname = ".mbind.data";
    else if ((s->flags & F_CODE) == 0)
      secname = ".mbind.rodata";
    else
      secname = ".mbind.text";
    elf_object_of(link_info.output)->has_gnu_mbind = 1;
  }

  // 3. An output-section statement of that name takes the section when it
  // fits; else the last one still without an output section.
  if (constraint == 0) {
    lang_output_section_statement_type* spare = nullptr;
    for (lang_output_section_statement_type* os = lang_out_stmt_find(secname, 0, LANG_OS_LOOKUP);
         os != nullptr; os = lang_out_stmt_next_same_name(os, 0)) {
      asection* o = os->kam_section;
      if (o == nullptr) {
        // Kept as a fallback only, since a later namesake that already has a fitting output
        // section is preferred.
        spare = os;
        continue;
      }
      if (os->constraint < 0) continue;
      constexpr flagword bits = F_LOAD | F_ALLOC;
      // An output section with no flags yet accepts anything. Otherwise load and alloc must match:
      // a section that is allocated but not loaded is refused by a loaded .data.
      if (o->flags == 0 || (((o->flags ^ s->flags) & bits) == 0 &&
                            (!elf_in || !elf_out || sections_compatible(s, o)))) {
        lang_section_attach(&os->children, s, nullptr, nullptr, os);
        return os;
      }
    }
    if (spare != nullptr) {
      lang_section_attach(&spare->children, s, nullptr, nullptr, spare);
      return spare;
    }
    // No namesake took the section, so the statement made below is requested with SPECIAL instead
    // of 0.
    constraint = SPECIAL;
  }

  // 4. The placement table; warnings of executables go with the code.
  orphan_table_setup();
  if (kam_link_executable(&link_info) && starts_with(s->name, ".gnu.warning.") &&
      orphan_table[orphan_text].os != nullptr) {
    lang_output_section_statement_type* os = orphan_table[orphan_text].os;
    lang_section_attach(&os->children, s, nullptr, nullptr, os);
    return os;
  }

  // 5. The flags to place by: this section's, joined with its later
  // namesakes that are still unplaced.
  flagword flags = s->flags;
  if (!relocatable) {
    auto join = [&](asection* t) {
      // Load and alloc bits must equal those gathered so far, so joining never changes them.
      // Sections already placed, excluded, used for symbols only or of another ELF type have no
      // say.
      if (t->output_section != nullptr || (t->flags & KAM_SEC_EXCLUDE) != 0 ||
          t->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS ||
          ((t->flags ^ flags) & (F_LOAD | F_ALLOC)) != 0 ||
          !_kam_elf_sections_same_type(link_info.output, s, t->owner, t))
        return;
      // Read-only survives only if both sides have it; other bits add up. A read-only data section
      // joined with a writable namesake loses F_RO and is placed as data rather than rodata.
      flags = (flags & ~F_RO) | (t->flags & ~F_RO) | (flags & t->flags & F_RO);
    };
    // Only a lambda without captures converts to a plain function pointer, so the capturing one
    // travels through the context argument.
    auto join_one = [](asection* t, void* context) { (*static_cast<decltype(join)*>(context))(t); };
    // A false return means the helper gave no answer, and the inputs are walked instead. That walk
    // joins namesakes only after it has passed s itself, and skips shared libraries.
    if (!lang_orphan_later_namesakes(s, join_one, &join)) {
      bool after = false;
      for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
        if ((f->file_flags & KAM_FILE_DYNAMIC) != 0) continue;
        for (asection* t = f->sections; t != nullptr; t = t->next) {
          if (t == s) {
            after = true;
            continue;
          }
          if (after && strcmp(t->name, s->name) == 0) join(t);
        }
      }
    }
  }

  // 6. The kind of orphan.
  int entry = -1;
  const bool is_note = elf_in ? type == SHT_NOTE : starts_with(secname, ".note");
  const bool is_rel = elf_in ? (type == SHT_RELA || type == SHT_REL) : starts_with(secname, ".rel");
  if ((flags & (F_ALLOC | KAM_SEC_DEBUGGING)) == 0) {
    entry = orphan_nonalloc;
  } else if ((flags & F_ALLOC) == 0) {
    // Debugging sections that are not allocated get here and are output without a place to follow.
    entry = -1;
  } else if ((flags & F_LOAD) != 0 && is_note) {
    // Notes go by .interp if the script has it, else by .rodata, else by .text.
    entry = orphan_table[orphan_interp].os != nullptr   ? orphan_interp
            : orphan_table[orphan_rodata].os != nullptr ? orphan_rodata
                                                        : orphan_text;
  } else if ((flags & (F_LOAD | F_CONTENTS | F_TLS)) == 0) {
    // Tested before small data, so an allocated small section without contents goes to bss, while
    // thread-local bss fails this test and falls through to the TLS case.
    entry = orphan_bss;
  } else if ((flags & F_SMALL) != 0) {
    entry = orphan_sdata;
  } else if ((flags & F_TLS) != 0) {
    entry = orphan_tdata;
  } else if ((flags & F_RO) == 0) {
    entry = orphan_data;
  } else if ((flags & F_LOAD) != 0 && is_rel) {
    // Writable sections were taken by the test above, so only read-only relocation sections reach
    // this one.
    entry = orphan_rel;
  } else if ((flags & F_CODE) == 0) {
    entry = orphan_rodata;
  } else {
    entry = orphan_text;
  }

  // 7. Where it goes.
  if (entry < 0) return lang_orphan_make_output(s, secname, constraint, nullptr, nullptr, nullptr,
                                                nullptr);
  orphan_place* place = &orphan_table[entry];
  lang_output_section_statement_type* after = place->os;
  if (after == nullptr) {
    if (entry == orphan_rel) {
      const bool rela = type == SHT_RELA || (!elf_in && secname[4] == 'a');
      after = vkelf_rel_home(dynamic_rel, rela);
    } else if (place->name != nullptr) {
      // Looks again because the statement may have been added after the table was filled.
      after = lang_out_stmt_find(place->name, 0, LANG_OS_LOOKUP);
    }
  }
  if (after == nullptr) {
    after = lang_orphan_best_place(s, flags, &place->os, _kam_elf_sections_same_type);
    // Remembers the place found, so the next orphan of this kind skips the search.
    if (place->os == nullptr) place->os = after;
  }
  if (after == nullptr) after = lang_os_list.head;
  return lang_orphan_make_output(s, secname, constraint, after, place, nullptr, nullptr);
}

// --- Sections linked to discarded ones ---------------------------------------------------

namespace {

asection* linked_to_of(asection* sec) {
  // The linked_to field counts only when SHF_LINK_ORDER is set.
  if (!has_elf_record(sec) || (elf_section_flags_of(sec) & SHF_LINK_ORDER) == 0) return nullptr;
  return elf_section_extra_of(elf_section_of(sec)).linked_to;
}

bool is_discarded(const asection* sec) {
  // Being sent to the absolute section is the sign of a discard, except for merged and
  // symbols-only sections, which are not counted as discarded on that evidence.
  return !kam_is_abs_section(sec) && sec->output_section != nullptr &&
         kam_is_abs_section(sec->output_section) &&
         sec->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         sec->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

}  // namespace

void vkelf_drop_dangling_linked() {
  // Set elsewhere when linked sections have been met; without any, the walk over all inputs is
  // skipped.
  if (!elf_linked_sections_seen) return;
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    kam* abfd = f->the_kam;
    if (abfd == nullptr || f->flags.symbols_only || !is_elf_file(abfd) ||
        abfd->sections == nullptr)
      continue;
    for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
      // The chain is followed once, marking every section on it, so that a
      // cycle of links ends; the marks are cleared by a second walk.
      bool dangling = false;
      // A discard at any depth counts: if A links to B and B to a discarded C, A is dropped. For a
      // cycle A, B, A the walk marks B, then A, and ends on meeting B marked.
      for (asection* l = linked_to_of(sec); l != nullptr && !l->section_state.mark_10;
           l = linked_to_of(l)) {
        l->section_state.mark_10 = 1;
        if (is_discarded(l)) {
          dangling = true;
          break;
        }
      }
      // Retraces the same links until an unmarked section. A mark left behind would stop a later
      // section's walk early and hide a discarded target.
      for (asection* l = linked_to_of(sec); l != nullptr && l->section_state.mark_10;
           l = linked_to_of(l))
        l->section_state.mark_10 = 0;
      if (dangling) {
        // Both steps make the discard visible: is_discarded tests the output section, and the flag
        // join in vkelf_orphan_home tests KAM_SEC_EXCLUDE.
        sec->output_section = kam_abs_section();
        sec->flags |= KAM_SEC_EXCLUDE;
      }
    }
  }
}

// --- Output architecture and finishing -----------------------------------------------------

void vkelf_output_arch() {
  emul_default_output_arch();
  if (!is_elf_file(link_info.output)) return;
  // The layout record may be absent even for an ELF output, in which case nothing is stored.
  if (elf_output_layout* lay = elf_output_layout_of(link_info.output)) lay->link = &link_info;
}

void vkelf_link_finish() {
  // Clearing the flag is enough, since the next orphan that needs the table refills every entry
  // from the statement list of that time.
  if (link_config.object_only_relink || link_config.object_only_output)
    orphan_table_ready = false;
  vkelf_link_orders_reset();
  emul_default_link_finish();
}

void vkelf_orphans_reset_for_tests() { orphan_table_ready = false; }
