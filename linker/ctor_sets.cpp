// Constructor sets.

#include "linker/ctor_sets.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linker/exptree.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/reloc_names.h"
#include "objfile/section.h"

namespace {

// Collects the elements of constructor sets while input is read, then turns each set into linker
// statements that lay out a count, the elements and a closing zero. ctorset_add_element builds the
// lists, with sets newest first and elements in order of arrival. ctorset_emit_data runs
// afterwards, sorts by the priority found in the names if asked, and fills constructor_list.
// Elements added after it has run are not emitted.
ctorset_entry* sets;
bool emitted;

const char* code_name(kam_reloc_code code) {
  const char* n = kam_reloc_code_text(code);
  return n != nullptr ? n : "(unknown)";
}

bool sym_defined(const kam_link_hash_entry* h) {
  return h->type == link_sym_defined || h->type == link_sym_weak_defined;
}

}  // namespace

ctorset_entry* ctorset_list() { return sets; }

// The first element fixes the set's relocation code, and its section's owner fixes the object
// format. A later element that disagrees is reported and left out, so the count always matches the
// list.
void ctorset_add_element(kam_link_hash_entry* h, kam_reloc_code reloc, const char* name,
                         asection* section, kam_vma value) {
  ctorset_entry* p = sets;
  while (p != nullptr && p->h != h) p = p->next;
  if (p == nullptr) {
    p = static_cast<ctorset_entry*>(lang_pool_calloc(sizeof(ctorset_entry)));
    p->next = sets;
    p->h = h;
    p->reloc = reloc;
    // The tail points at the link to fill next, which appends without walking the list. It relies
    // on the pool memory being zeroed.
    p->tail = &p->elements;
    sets = p;
  } else if (p->reloc != reloc) {
    msg_stderr("%X%P: different relocs used in set %s\n", h->root.string);
    return;
  } else if (p->elements != nullptr && section->owner != nullptr &&
             p->elements->section->owner != nullptr &&
             strcmp(section->owner->target->name, p->elements->section->owner->target->name) != 0) {
    msg_stderr("%X%P: different object file formats composing set %s\n", h->root.string);
    return;
  }
  auto* e = static_cast<ctorset_element*>(lang_pool_calloc(sizeof(ctorset_element)));
  // Only the pointer is stored, so the name must live until the set is emitted.
  e->name = name;
  e->section = section;
  e->value = value;
  *p->tail = e;
  p->tail = &e->next;
  p->count++;
}

// Reads the priority from a name, or gives -1. In "_GLOBAL_.I.00100_foo" the underscores and
// "GLOBAL_" are skipped, ".I." matches with '.' on both sides, and the digits give 100.
// "_GLOBAL__I_main" has a letter where the digits should start, so it gives -1.
int ctorset_name_priority(const char* name) {
  if (name == nullptr) name = "";
  while (*name == '_') ++name;
  if (strncmp(name, "GLOBAL_", 7) != 0) return -1;
  const char* p = name + 7;
  const char joiner = p[0];
  // The order of the tests matters: each character is known not to be the terminator before the
  // next is read.
  if (joiner == '\0' || (p[1] != 'I' && p[1] != 'D') || p[2] != joiner) return -1;
  if (!isdigit(static_cast<unsigned char>(p[3]))) return -1;
  return atoi(p + 3);
}

// Higher priorities come first and names without one last. Equal priorities fall back on the
// index, because std::sort does not keep the order of equal items.
bool ctorset_priority_cmp(const ctorset_element* a, uint64_t a_index, const ctorset_element* b,
                          uint64_t b_index) {
  const int pa = ctorset_name_priority(a->name);
  const int pb = ctorset_name_priority(b->name);
  if (pa != pb) return pa > pb;
  return a_index < b_index;
}

void ctorset_emit_data() {
  if (emitted) return;
  // Guards against a second call adding the same statements again.
  emitted = true;
  if (lang_constructors_sorted) {
    for (ctorset_entry* p = sets; p != nullptr; p = p->next) {
      std::vector<std::pair<ctorset_element*, uint64_t>> list;
      for (ctorset_element* e = p->elements; e != nullptr; e = e->next)
        list.emplace_back(e, list.size());
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return ctorset_priority_cmp(a.first, a.second, b.first, b.second);
      });
      // The same nodes are linked again in sorted order. The last one must then be ended by hand,
      // as its old link may still point into the list.
      p->tail = &p->elements;
      for (auto& [e, index] : list) {
        *p->tail = e;
        p->tail = &e->next;
      }
      *p->tail = nullptr;
    }
  }
  lang_stmt_list_start(&constructor_list);
  // Statements added from here on go to constructor_list until the matching pop at the end.
  push_stat_ptr(&constructor_list);
  bool header_printed = false;
  kam* out = link_info.output;
  for (ctorset_entry* p = sets; p != nullptr; p = p->next) {
    // A set symbol that already has a definition keeps it, and no table is built.
    if (sym_defined(p->h)) continue;
    const char* set_name = p->h->root.string;
    const reloc_howto_type* howto =
        out->target->howto_for_code != nullptr ? out->target->howto_for_code(out, p->reloc)
                                               : nullptr;
    // A relocatable link must write the relocation in the output's format, so lack of support
    // there is final. Otherwise only the field's size and sign rule are needed, and the first
    // element's own format can supply them.
    if (howto == nullptr) {
      if (kam_link_relocatable(&link_info)) {
        msg_stderr("%X%P: %s does not support reloc %s for set %s\n", out->target->name,
                   code_name(p->reloc), set_name);
        continue;
      }
      kam* owner = p->elements != nullptr ? p->elements->section->owner : nullptr;
      if (owner != nullptr && owner->target->howto_for_code != nullptr)
        howto = owner->target->howto_for_code(owner, p->reloc);
      if (howto == nullptr) {
        if (owner == nullptr)
          msg_stderr("%X%P: special section %s does not support reloc %s for set %s\n",
                     p->elements != nullptr ? p->elements->section->name : "",
                     code_name(p->reloc), set_name);
        else
          msg_stderr("%X%P: %s does not support reloc %s for set %s\n", owner->target->name,
                     code_name(p->reloc), set_name);
        continue;
      }
    }
    int type;
    unsigned size = howto->field_octets;
    switch (size) {
      case 1: type = BYTE; break;
      case 2: type = SHORT; break;
      case 4: type = LONG; break;
      case 8: type = howto->overflow_rule == complain_as_signed ? SQUAD : QUAD; break;
      default:
        msg_stderr("%X%P: unsupported size %d for set %s\n", static_cast<int>(size), set_name);
        // Carries on with four bytes after the error so that the statements stay well formed.
        type = LONG;
        size = 4;
        break;
    }
    // Aligns first, so that the set's symbol lands on the count word: with size 4, 0x1006 becomes
    // 0x1008. Three elements then take 4 * (1 + 3 + 1) = 20 bytes.
    lang_assign_stmt_add(exp_make_assign(".", exp_make_unary(ALIGN_K, exp_make_int(size)), false));
    lang_assign_stmt_add(exp_make_assign(set_name, exp_make_name(NAME, "."), false));
    lang_data_stmt_add(type, exp_make_int(p->count));
    for (ctorset_element* e = p->elements; e != nullptr; e = e->next) {
      if (link_config.map_file != nullptr) {
        if (!header_printed) {
          msg_map("\nSet                 Symbol\n\n");
          header_printed = true;
        }
        msg_map("%s", set_name);
        int len = static_cast<int>(strlen(set_name));
        // The second column starts at 20. A name of 18 characters gets two spaces; one of 19 or
        // more moves the element to a new line.
        if (len >= 19) {
          msg_map_newline();
          len = 0;
        }
        msg_map_spaces(20 - len);
        if (e->name != nullptr)
          msg_map("%pT\n", e->name);
        else
          msg_map("%G\n", e->section->owner, e->section, e->value);
      }
      // Marks the section to be kept, since the table now needs it; the absolute section holds no
      // contents to keep.
      if (!kam_is_abs_section(e->section)) e->section->flags |= KAM_SEC_KEEP;
      if (kam_link_relocatable(&link_info))
        lang_reloc_stmt_add(p->reloc, howto, e->section, e->name, exp_make_int(e->value));
      else
        lang_data_stmt_add(type, exp_make_section_rel(e->section, e->value));
    }
    lang_data_stmt_add(type, exp_make_int(0));
  }
  pop_stat_ptr();
}

// Only forgets the list; the records belong to the pool.
void ctorset_reset_for_tests() {
  sets = nullptr;
  emitted = false;
}
