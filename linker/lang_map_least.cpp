// Mapping input sections to output sections: the least version (plain
// wildcard patterns in script order, no sorting, no KEEP marks).  The full
// wildcard mapping replaces this file.

#include <cstring>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/phases.h"
#include "objfile/section.h"
#include "support/wildcard.h"

namespace {

// Places input sections by walking output-section statements, their wildcard statements, the input
// files and each file's sections, in that nesting. The first pattern that matches a section wins,
// because its output_section is then set and later patterns pass it by. A match adds an
// input-section statement under the wildcard and merges the section's flags and alignment into the
// output section, which is made on first use.
bool name_matches(const char* pattern, const char* name) {
  if (pattern == nullptr) return true;
  return vk_fnmatch(pattern, name, 0) == 0;
}

// Exclusions are tried on the full file name before the pattern is. The pattern may match the full
// name or the part after the last slash, so "crt1.o" matches "/usr/lib/crt1.o".
bool file_matches(const lang_wild_statement_type* w, const lang_input_statement_type* f) {
  for (lang_name_list* n = w->exclude_name_list; n != nullptr; n = n->next)
    if (name_matches(n->name, f->filename)) return false;
  if (w->filename == nullptr) return true;
  if (name_matches(w->filename, f->filename)) return true;
  const char* slash = strrchr(f->filename, '/');
  return slash != nullptr && name_matches(w->filename, slash + 1);
}

// Exclusions belong to a single pattern: a file excluded by one pattern can still match through
// the next in the list.
bool section_matches(const lang_wild_statement_type* w, const lang_input_statement_type* f,
                     const asection* sec) {
  if (w->section_list == nullptr) return true;
  for (lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next) {
    bool excluded = false;
    for (lang_name_list* n = p->exclude_name_list; n != nullptr; n = n->next)
      excluded = excluded || name_matches(n->name, f->filename);
    if (!excluded && name_matches(p->name, sec->name)) return true;
  }
  return false;
}

void output_section_take(lang_output_section_statement_type* os, asection* sec) {
  const flagword carried = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE |
                           KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS | KAM_SEC_THREAD_LOCAL |
                           KAM_SEC_DEBUGGING;
  flagword in = sec->flags & carried;
  if (os->sectype == noload_section) in &= ~(KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS);
  if (os->kam_section == nullptr) {
    os->kam_section = kam_get_or_make_section(link_info.output, os->name);
    if (os->kam_section == nullptr)
      msg_stderr("%F%P: output section %s cannot be created: %E\n", os->name);
    os->kam_section->user_data = os;
    // The first input seeds the flags, and this is the one place where the read-only flag can be
    // set.
    os->kam_section->flags = os->flags | in;
  }
  asection* o = os->kam_section;
  o->flags |= in & ~KAM_SEC_READONLY;
  // One writable input makes the output writable for good: after a read-only, a writable and
  // another read-only input, the flag stays clear, since the line above does not add it back.
  if ((in & KAM_SEC_READONLY) == 0) o->flags &= ~KAM_SEC_READONLY;
  if (sec->alignment_power > o->alignment_power) o->alignment_power = sec->alignment_power;
  sec->output_section = o;
}

}  // namespace

// Adds SEC of FILE to OS under the statement list PLACE.
void lang_section_add_to(lang_output_section_statement_type* os, asection* sec,
                         lang_statement_list_type* place) {
  auto* is = reinterpret_cast<lang_input_section_type*>(
      lang_stmt_new(STMT_INPUT_SECTION, sizeof(lang_input_section_type), place));
  is->section = sec;
  output_section_take(os, sec);
}

// Matching happens directly in lang_bind_inputs_to_outputs, so there are no stored matches to
// resolve or reset.
void lang_wilds_resolve() {}

void lang_wild_reset_all() {}

void lang_bind_inputs_to_outputs() {
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    // A negative constraint marks a statement that is out of use.
    if (os->constraint < 0 || os == abs_output_section) continue;
    bool discard = strcmp(os->name, "/DISCARD/") == 0;
    for (lang_statement_union_type* s = os->children.head; s != nullptr; s = s->header.next) {
      if (s->header.kind != STMT_WILD) continue;
      lang_wild_statement_type* w = &s->wild_statement;
      for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
        if (f->the_kam == nullptr || f->flags.symbols_only || !file_matches(w, f)) continue;
        for (asection* sec = f->the_kam->sections; sec != nullptr; sec = sec->next) {
          if (sec->output_section != nullptr || !section_matches(w, f, sec)) continue;
          if ((sec->flags & KAM_SEC_EXCLUDE) != 0 && !discard) continue;
          if (discard) {
            // Pointing a discarded section at the absolute section also marks it as placed, so no
            // later pattern can take it.
            sec->output_section = kam_abs_section();
            continue;
          }
          lang_section_add_to(os, sec, &w->children);
        }
      }
    }
  }
}
