// Opening and closing the output-section statements of a script, and the
// memory-region helpers the script parser calls.

#include <cstring>

#include "linker/lang.h"
#include "linker/messages.h"
#include "objfile/section.h"

bool lang_in_section_ordering;
lang_output_section_statement_type* lang_current_os;

lang_output_section_statement_type* lang_out_stmt_begin(
    const char* name, exp_tree_node* address, uint32_t sectype, exp_tree_node* sectype_value,
    exp_tree_node* align, exp_tree_node* subalign, exp_tree_node* ebase, int constraint,
    bool align_with_input) {
  lang_output_section_statement_type* os = lang_out_stmt_find(
      name, constraint, lang_in_section_ordering ? LANG_OS_LOOKUP : LANG_OS_CREATE_NEW);
  if (os == nullptr)
    msg_stderr("%F%P:%pS: error: output section '%s' must already exist\n", nullptr, name);
  lang_current_os = os;
  if (lang_in_section_ordering) {
    push_stat_ptr(&os->sort_children);
    return os;
  }
  push_stat_ptr(&os->children);
  if (os->addr_tree == nullptr) os->addr_tree = address;
  os->sectype = sectype;
  if (sectype == type_section || sectype == typed_readonly_section)
    os->sectype_value = sectype_value;
  else if (sectype == noload_section)
    os->flags = KAM_SEC_NEVER_LOAD;
  else
    os->flags = 0;
  os->block_value = 1;
  if (align_with_input) {
    os->align_lma_with_input = 1;
    if (align != nullptr)
      msg_stderr("%F%P:%pS: error: align with input and explicit align specified\n", nullptr);
  }
  os->subsection_alignment = subalign;
  os->section_alignment = align;
  os->load_base = ebase;
  return os;
}

void lang_out_stmt_end(fill_type* fill, const char* region_name,
                       lang_output_section_phdr_list* phdrs, const char* lma_region_name) {
  pop_stat_ptr();
  if (lang_in_section_ordering) return;
  lang_output_section_statement_type* os = lang_current_os;
  lang_region_record* lma_region = lang_region_get(lma_region_name, false);
  if (lma_region_name != nullptr && os->addr_tree == nullptr && region_name != nullptr &&
      strcmp(region_name, "*default*") == 0)
    os->region = lma_region;
  else
    os->region = lang_region_get(region_name, false);
  os->lma_region = lma_region;
  if (lma_region_name != nullptr && os->load_base != nullptr)
    msg_stderr("%X%P:%pS: section has both a load address and a load region\n", nullptr);
  os->fill = fill;
  os->phdrs = phdrs;
}

void lang_region_alias_add(const char* alias, const char* region_name) {
  if (strcmp(alias, "*default*") == 0 || strcmp(region_name, "*default*") == 0)
    msg_stderr("%F%P:%pS: error: alias for default memory region\n", nullptr);
  lang_region_record* target = nullptr;
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next)
    for (lang_name_list* n = &r->name_list; n != nullptr; n = n->next) {
      if (strcmp(n->name, alias) == 0)
        msg_stderr("%F%P:%pS: error: redefinition of memory region alias `%s'\n", nullptr,
                   alias);
      if (strcmp(n->name, region_name) == 0) target = r;
    }
  if (target == nullptr)
    msg_stderr("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", nullptr,
               region_name, alias);
  auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
  n->name = lang_pool_strdup(alias);
  n->next = target->name_list.next;
  target->name_list.next = n;
}

void lang_region_parse_flags(lang_region_record* region, const char* letters, bool negated) {
  flagword* set = negated ? &region->not_flags : &region->flags;
  for (const char* p = letters; *p != '\0'; ++p) {
    switch (*p) {
      case 'A': case 'a': *set |= KAM_SEC_ALLOC; break;
      case 'I': case 'i': case 'L': case 'l': *set |= KAM_SEC_LOAD; break;
      case 'R': case 'r': *set |= KAM_SEC_READONLY; break;
      case 'W': case 'w': *set |= KAM_SEC_DATA; break;
      case 'X': case 'x': *set |= KAM_SEC_CODE; break;
      case '!':
        set = set == &region->flags ? &region->not_flags : &region->flags;
        break;
      default:
        msg_stderr("%F%P: invalid character %c (%d) in flags\n", *p, *p);
    }
  }
}
