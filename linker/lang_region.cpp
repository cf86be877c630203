// Memory regions (MEMORY and REGION_ALIAS): the list and the look-ups by
// name that the script parser and the expression evaluator use.

#include <cstring>

#include "linker/lang.h"
#include "linker/messages.h"
#include "objfile/section.h"

lang_region_record* lang_region_list;
// Points at the link field that the next new record fills, so regions stay in creation order,
// which decides the first match in lang_region_for_flags.
static lang_region_record** region_tail = &lang_region_list;
static lang_region_record* default_record;

lang_region_record* lang_region_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next)
    for (lang_name_list* n = &r->name_list; n != nullptr; n = n->next)
      if (strcmp(n->name, name) == 0) return r;
  return nullptr;
}

// With create set this is a declaration, and an existing name only draws a warning. Without it
// this is a use: an undeclared name is warned about, but a record is still made, so a non-null
// name yields a region.
lang_region_record* lang_region_get(const char* name, bool create) {
  if (name == nullptr) return nullptr;
  lang_region_record* r = lang_region_find(name);
  if (r != nullptr) {
    if (create) msg_stderr("%P:%pS: warning: redeclaration of memory region `%s'\n", nullptr, name);
    return r;
  }
  if (!create && strcmp(name, "*default*") != 0)
    msg_stderr("%P:%pS: warning: memory region `%s' not declared\n", nullptr, name);
  r = static_cast<lang_region_record*>(lang_pool_calloc(sizeof(lang_region_record)));
  r->name_list.name = lang_pool_strdup(name);
  // With the origin left at zero, this largest length lets any address pass the overflow check
  // until a real range is filled in.
  r->length = ~static_cast<kam_size_type>(0);
  *region_tail = r;
  region_tail = &r->next;
  return r;
}

lang_region_record* lang_default_region() {
  if (default_record == nullptr) default_record = lang_region_get("*default*", false);
  return default_record;
}

bool lang_region_is_default(const lang_region_record* r) {
  if (default_record != nullptr) return r == default_record;
  return strcmp(r->name_list.name, "*default*") == 0;
}

void lang_regions_reset() {
  default_record = nullptr;
  lang_region_list = nullptr;
  region_tail = &lang_region_list;
}

void lang_region_overflow_check(lang_output_section_statement_type* os,
                                lang_region_record* region, exp_tree_node* address_exp,
                                kam_vma base) {
  const kam_vma end = region->origin + region->length;  // modulo 2^64
  // Comparing the offset rather than the end avoids wraparound. With origin 0x1000 and length
  // 0x100, current may be 0x1100 (exactly full) but not 0x1101.
  const bool inside = region->current >= region->origin &&
                      region->current - region->origin <= region->length;
  if (inside) return;
  // A region reaching the top of the address space has an end of 0, below its origin, so a full
  // one fails the test above. It is accepted here unless base is 0.
  if (base != 0 && region->current == end) return;
  if (address_exp != nullptr) {
    msg_stderr("%X%P: address 0x%v of %pB section `%s' is not within region `%s'\n",
               region->current, link_info.output, os->name, region->name_list.name);
  } else if (!region->had_full_message) {
    region->had_full_message = true;
    msg_stderr("%X%P: %pB section `%s' will not fit in region `%s'\n", link_info.output,
               os->name, region->name_list.name);
  }
}

lang_region_record* lang_region_for_flags(flagword flags) {
  // A section that is allocated but neither read-only nor code is data.
  if ((flags & (KAM_SEC_ALLOC | KAM_SEC_READONLY | KAM_SEC_CODE)) == KAM_SEC_ALLOC)
    flags |= KAM_SEC_DATA;
  // The first region in list order that shares a wanted flag and excludes none wins.
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next)
    if ((r->flags & flags) != 0 && (r->not_flags & flags) == 0) return r;
  return lang_default_region();
}
