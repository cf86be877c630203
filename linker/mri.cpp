/*
 * Collects the commands of an MRI-style linker script and turns them into the linker's own
 * statements. Section, order, absolute, alignment and alias commands only record entries in
 * name-keyed global lists; file loads, output name, format and symbol definitions take effect as
 * they are called. mri_build_statements then merges the lists into one ordered list and emits an
 * output section per entry, so it has to run after the commands it should see. The lists keep the
 * name pointers they are given, so those strings must outlive them.
 */
#include "linker/mri.h"

#include <cstdio>
#include <cstring>

#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/lexer.h"
#include "linker/script/parser.h"
#include "linker/script/tokens.h"

mri_section_entry* mri_sect_list;
mri_section_entry* mri_absolute_list;
mri_section_entry* mri_order_list;
mri_section_entry* mri_align_list;
mri_section_entry* mri_subalign_list;
mri_section_entry* mri_alias_list;
// Overrides the address of the first output section built, then is cleared; mri_load_file also
// drops it.
exp_tree_node* mri_base;
bool mri_built;

namespace {

// A name given again replaces its earlier entry and goes to the end.
mri_section_entry* list_add(mri_section_entry** list, const char* name) {
  // Working on the link itself lets the head be unlinked like any other entry, and leaves the
  // pointer at the tail for the append. The new entry starts zeroed, so nothing set on the
  // replaced one carries over.
  mri_section_entry** at = list;
  while (*at != nullptr) {
    if (strcmp((*at)->name, name) == 0)
      *at = (*at)->next;
    else
      at = &(*at)->next;
  }
  auto* e = static_cast<mri_section_entry*>(lang_pool_calloc(sizeof(mri_section_entry)));
  e->name = name;
  *at = e;
  return e;
}

mri_section_entry* find(mri_section_entry* list, const char* name) {
  for (; list != nullptr; list = list->next)
    if (strcmp(list->name, name) == 0) return list;
  return nullptr;
}

void wild_for(const char* section_name) {
  auto* p = static_cast<lang_section_pattern_type*>(
      lang_pool_calloc(sizeof(lang_section_pattern_type)));
  p->name = section_name;
  lang_wildcard_spec file{};
  lang_wild_stmt_add(&file, p, false);
}

}  // namespace

void mri_section_with_address(const char* name, exp_tree_node* address) {
  list_add(&mri_sect_list, name)->vma = address;
}

void mri_absolute_add(const char* name) { list_add(&mri_absolute_list, name); }

void mri_order_add(const char* name) { list_add(&mri_order_list, name); }

void mri_align_note(const char* name, exp_tree_node* align) {
  list_add(&mri_align_list, name)->align = align;
}

void mri_subalign_add(const char* name, exp_tree_node* subalign) {
  list_add(&mri_subalign_list, name)->subalign = subalign;
}

// Entries are keyed by the alias, not the target: aliasing one name to two targets keeps only the
// last.
void mri_alias(const char* target, const char* name, int number) {
  if (name == nullptr) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", number);
    // The list keeps the pointer, so the stack buffer has to be copied. A number 5 becomes the
    // section name "5".
    name = lang_pool_strdup(buf);
  }
  list_add(&mri_alias_list, name)->alias = target;
}

void mri_base_address(exp_tree_node* address) { mri_base = address; }

void mri_load_file(const char* name) {
  mri_base = nullptr;
  lang_input_stmt_add(name, INPUT_KIND_FILE, nullptr);
}

void mri_output_name_set(const char* name) { lang_output_name_set(name, true); }

void mri_format_choose(const char* name) {
  // %F ends the program, so only "S" gets past this line.
  if (strcmp(name, "S") != 0) msg_stderr("%F%P: unknown format type %s\n", name);
  lang_output_format_choose("srec", nullptr, nullptr, true);
}

void mri_public_define(const char* name, exp_tree_node* value) {
  lang_assign_stmt_add(exp_make_assign(name, value, false));
}

void mri_build_statements() {
  if (mri_built) return;
  if (mri_sect_list != nullptr) {
    // From here both heads may share the same entries.
    if (mri_order_list == nullptr) mri_order_list = mri_sect_list;
    // Walk a snapshot of the SECT list: when the two lists are one, new
    // entries are never needed.
    for (mri_section_entry* s = mri_sect_list; s != nullptr; s = s->next) {
      mri_section_entry* o = find(mri_order_list, s->name);
      if (o != nullptr) {
        o->vma = s->vma;
        continue;
      }
      mri_section_entry** tail = &mri_order_list;
      while (*tail != nullptr) tail = &(*tail)->next;
      auto* e = static_cast<mri_section_entry*>(lang_pool_calloc(sizeof(mri_section_entry)));
      e->name = s->name;
      e->vma = s->vma;
      *tail = e;
    }
  }
  // With an absolute list, only the sections it names get ok_to_load; without one, every section
  // does.
  if (mri_absolute_list != nullptr) {
    if (mri_order_list == nullptr) mri_order_list = mri_absolute_list;
    for (mri_section_entry* o = mri_order_list; o != nullptr; o = o->next)
      if (find(mri_absolute_list, o->name) != nullptr) o->ok_to_load = 1;
  } else {
    if (mri_order_list == nullptr) {
      // Set even with nothing to build, so commands arriving later are ignored.
      mri_built = true;
      return;
    }
    for (mri_section_entry* o = mri_order_list; o != nullptr; o = o->next) o->ok_to_load = 1;
  }
  for (mri_section_entry* o = mri_order_list; o != nullptr; o = o->next) {
    mri_section_entry* a = find(mri_align_list, o->name);
    mri_section_entry* sa = find(mri_subalign_list, o->name);
    exp_tree_node* align = a != nullptr ? a->align : nullptr;
    exp_tree_node* subalign = sa != nullptr ? sa->subalign : nullptr;
    // The base wins over the section's own address, and "." is the fallback. With base 0x4000 and
    // sections A at 0x100 and B at 0x200, A is placed at 0x4000 and B at 0x200.
    exp_tree_node* address = mri_base;
    if (address == nullptr) address = o->vma;
    if (address == nullptr) address = exp_make_name(NAME, ".");
    lang_out_stmt_begin(o->name, address, o->ok_to_load ? 0u : 3u, nullptr, align, subalign,
                        nullptr, 0, false);
    mri_base = nullptr;
    wild_for(o->name);
    for (mri_section_entry* al = mri_alias_list; al != nullptr; al = al->next)
      if (strcmp(al->alias, o->name) == 0) wild_for(al->name);
    lang_out_stmt_end(nullptr, "*default*", nullptr, nullptr);
  }
  mri_built = true;
}

void mri_script_read(const char* path) {
  script_open_for_parse(path);
  // The input kind must be set before parsing starts, so that the text is read as MRI commands.
  lex_set_input_kind(script_input_mri);
  script_parse();
}

void mri_reset_for_tests() {
  mri_sect_list = mri_absolute_list = mri_order_list = nullptr;
  mri_align_list = mri_subalign_list = mri_alias_list = nullptr;
  mri_base = nullptr;
  mri_built = false;
}
