// Opening and closing the output-section statements of a script, and the
// memory-region helpers the script parser calls.

#include <cstddef>
#include <cstring>

#include "linker/lang.h"
#include "linker/messages.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/section.h"

// The script parser brackets each output section with lang_out_stmt_begin and lang_out_stmt_end,
// which share lang_current_os and the pushed statement list. Input sections are then attached
// through an attach_frame, one at a time by lang_section_attach or a wildcard's whole match list
// by lang_matches_attach; both merge flags, entry size and alignment into the output section. For
// a section that no pattern took, lang_orphan_best_place picks a neighbour and
// lang_orphan_make_output creates the output and moves it there in three lists: script statements,
// output-section statements and the output's sections. Each output section's section_map records
// its inputs until lang_out_maps_clear.
bool lang_in_section_ordering;
// Set by lang_out_stmt_begin and read by lang_out_stmt_end. There is one slot, so output sections
// cannot nest.
lang_output_section_statement_type* lang_current_os;

// Opens an output section and redirects new statements into it; lang_out_stmt_end must follow to
// pop the list. While a section ordering is being read, the section must exist already, and only
// its sort_children list is opened: none of the other arguments is stored.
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
  // An address the statement already has is kept.
  if (os->addr_tree == nullptr) os->addr_tree = address;
  os->sectype = sectype;
  // Only these two types carry a value expression, and they leave os->flags as it was; the other
  // types reset it.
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
  // An ordering block adds nothing but statements, so the regions, fill and program headers of the
  // real definition must stay untouched.
  if (lang_in_section_ordering) return;
  lang_output_section_statement_type* os = lang_current_os;
  lang_region_record* lma_region = lang_region_get(lma_region_name, false);
  // A section given a load region but neither an address nor a region of its own also runs from
  // the load region. With only "AT> rom" on it, both region and lma_region become rom.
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

// Compares both names with every name of every region, aliases included. The alias must be new,
// and region_name may itself be an alias, in which case the new name joins the same region record.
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
  // The alias goes in second place, so the head of name_list stays the region's own name.
  // lang_orphan_make_output passes that head name on.
  n->next = target->name_list.next;
  target->name_list.next = n;
}

// Adds each letter's flag to the current set, and an exclamation mark switches to the other set
// for the letters after it. With negated false, "rx!w" puts read-only and code in flags and data
// in not_flags. Flags are only added, so several calls accumulate.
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

// --- Attaching input sections -------------------------------------------------------------

bool lang_map_is_link_order;
// While this is set and the lists are not yet given up for link orders, attaching a section also
// appends a map node. Clearing it is one of the conditions for the plain path.
bool lang_map_lists_wanted = true;

namespace {

// The map list and input mark of one output section, shared by the
// statements that use the section.
struct section_map {
  lang_section_map_node* head;
  // Points at the next field of the last node, or at head when the list is empty. It can therefore
  // point into this record, which must not be copied or moved.
  lang_section_map_node** tail;
  // Kept apart from head because sections may be attached without map nodes; an empty list does
  // not mean an output without input.
  bool has_input;
};

// Makes the map on first request and returns null when the output section has no statement in its
// user_data.
section_map* map_of(asection* out) {
  auto* os = static_cast<lang_output_section_statement_type*>(kam_section_rare_of(out).user_data);
  if (os == nullptr) return nullptr;
  auto* m = static_cast<section_map*>(os->map);
  if (m == nullptr) {
    m = static_cast<section_map*>(lang_pool_alloc(sizeof(section_map)));
    m->head = nullptr;
    m->tail = &m->head;
    m->has_input = false;
    os->map = m;
  }
  return m;
}

bool output_is_elf() {
  return link_info.output != nullptr && link_info.output->target != nullptr &&
         link_info.output->target->flavour == kam_flavour_elf;
}

// Accepts the base name alone or followed by a dot: with base ".ctors", both ".ctors" and
// ".ctors.100" match and ".ctorsx" does not.
bool name_is(const char* name, const char* base) {
  const size_t n = strlen(base);
  return strncmp(name, base, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

}  // namespace

lang_section_map_node* lang_section_map_head(const asection* out) {
  auto* os = static_cast<lang_output_section_statement_type*>(kam_section_rare_of(out).user_data);
  if (os == nullptr || os->map == nullptr) return nullptr;
  return static_cast<section_map*>(os->map)->head;
}

// Answers no once the lists have been given up for link orders, although the mark itself is kept.
// The attach code reads the mark directly and still sees it.
bool lang_section_map_has_input(const asection* out) {
  if (lang_map_is_link_order) return false;
  auto* os = static_cast<lang_output_section_statement_type*>(kam_section_rare_of(out).user_data);
  return os != nullptr && os->map != nullptr && static_cast<section_map*>(os->map)->has_input;
}

namespace {

// What attaching a section to an output-section statement takes from the
// statement, its filter and the link rather than from the section: the
// same for every section one statement attaches.
class attach_frame {
 public:
  attach_frame(lang_output_section_statement_type* os, lang_section_flag_info* filter)
      : os_(os) {
    // A filter is kept only if the target can evaluate it, so a non-null filter_ is enough for
    // attach to call match_section_flags.
    filter_ = filter != nullptr && link_info.output != nullptr &&
                      link_info.output->target->match_section_flags != nullptr
                  ? filter
                  : nullptr;
    // The tests of lang_section_excluded_p that a section's flags can
    // fail; a section that fails none and has no output section yet is
    // admitted without it.
    each_checked_ = link_config.no_section_header ||
                    (os->name[0] == '/' && strcmp(os->name, "/DISCARD/") == 0);
    quick_mask_ = KAM_SEC_EXCLUDE;
    // These bits do not reject a section; they send it to lang_section_excluded_p for the real
    // decision.
    if (link_info.resolve_section_groups) quick_mask_ |= KAM_SEC_GROUP;
    if (link_info.strip == kam_strip_debugger || link_info.strip == kam_strip_all)
      quick_mask_ |= KAM_SEC_DEBUGGING;
    constexpr flagword linkonce_bits =
        KAM_SEC_LINK_ONCE | KAM_SEC_LINK_DUPLICATES | KAM_SEC_RELOC;
    // For sections that are both link-once and in a group. When groups are resolved, all the
    // link-once bits go; otherwise the link-once bit survives and just the duplicate-handling and
    // relocation bits are dropped.
    group_keep_ = link_info.resolve_section_groups
                      ? ~linkonce_bits
                      : ~static_cast<flagword>(KAM_SEC_LINK_DUPLICATES | KAM_SEC_RELOC);
    // For all other sections: a relocatable link keeps every bit, because a later link still needs
    // them, and a final link drops the link-once and relocation bits.
    other_keep_ = kam_link_relocatable(&link_info) ? ~flagword{0} : ~linkonce_bits;
    switch (os->sectype) {
      case readonly_section:
      case typed_readonly_section:
        type_set_ = KAM_SEC_READONLY;
        break;
      case noload_section:
        // On ELF a no-load section keeps its allocation but loses its contents, so it takes up
        // addresses without file data. On other formats it loses the allocation flag and keeps the
        // contents flag.
        type_clear_ = KAM_SEC_LOAD | (output_is_elf() ? KAM_SEC_HAS_CONTENTS : KAM_SEC_ALLOC);
        type_set_ = KAM_SEC_NEVER_LOAD;
        break;
      case noalloc_section:
        type_clear_ = KAM_SEC_ALLOC;
        break;
      default:
        break;
    }
  }

  // Adds SECTION to the output section (made when missing) and appends an
  // input-section statement to LIST; PATTERN is what matched it.
  // The same, the statement made in SPACE when not NULL (room for one that
  // the caller gives up); false when SECTION is not attached.
  // *DISCARDED, when given, is set when SECTION is not attached because
  // the statement discards it, and had no output section until then.
  bool attach(lang_statement_list_type* list, asection* section,
              lang_section_pattern_type* pattern, lang_input_section_type* space = nullptr,
              bool* discarded = nullptr);

  // Whether the sections of the statement, attached in the statements
  // made from their matchers, take none of the frame's special cases once
  // the output section has input: no flag filter, no test of each section,
  // no frame editor's note, no reversed copies, no map lists.  The common
  // case of a large link.
  bool plain() const {
    // out_ is tested first because map_ stays null until settle_output has run.
    return out_ != nullptr && map_->has_input && filter_ == nullptr && !each_checked_ &&
           !eh_output_ && reversed_input_ == nullptr && !lang_map_is_link_order &&
           !lang_map_lists_wanted;
  }
  // What attach does for SECTION on a plain frame, the statement made in
  // SPACE; false (nothing done) when the section asks for the full test.
  bool attach_plain(lang_statement_list_type* list, asection* section,
                    lang_input_section_type* space);

 private:
  // The output section, its map and the input name whose sections are
  // copied in reverse, once the first section made it.
  void settle_output(flagword flags);
  // The frame editor reads the inputs of .eh_frame by their files' names
  // unless told here that a file without such names gave one.
  [[gnu::noinline, gnu::cold]] static void note_frame_input(const asection* section) {
    if (section->owner == nullptr ||
        !kam_file_section_names_seen(section->owner, KAM_NAMES_EH_FRAME))
      link_info.eh_frame_takes_other_names = 1;
  }

  lang_output_section_statement_type* os_;
  lang_section_flag_info* filter_;  // NULL: no flag test applies
  bool each_checked_;
  flagword quick_mask_;
  flagword group_keep_ = 0, other_keep_ = 0;
  // Cleared bits are applied before set bits, so a bit in both masks would end up set.
  flagword type_clear_ = 0, type_set_ = 0;
  // Null until a section has passed every test, so a statement that attaches nothing does not
  // create an output section.
  asection* out_ = nullptr;
  section_map* map_ = nullptr;
  const char* reversed_input_ = nullptr;  // ".ctors" for .init_array, ".dtors" for .fini_array
  bool eh_output_ = false;                // the output is named .eh_frame
};

// Runs once per frame. FLAGS matter only when the section has to be made. The section must name
// its statement by then, since map_ is used afterwards without a null test.
void attach_frame::settle_output(flagword flags) {
  if (os_->kam_section == nullptr) lang_out_stmt_make_section(os_, flags);
  out_ = os_->kam_section;
  map_ = map_of(out_);
  // The output's name first: it is hot, the input's name is not.
  const char* out_name = out_->name;
  if (out_name[0] == '.' && (out_name[1] == 'i' || out_name[1] == 'f') && output_is_elf()) {
    if (strcmp(out_name, ".init_array") == 0) reversed_input_ = ".ctors";
    else if (strcmp(out_name, ".fini_array") == 0) reversed_input_ = ".dtors";
  }
  eh_output_ = out_name[0] == '.' && out_name[1] == 'e' && strcmp(out_name, ".eh_frame") == 0;
}

// Works in a fixed order: exclusion and filter tests, flag adjustment, creation of the output,
// merging into it, and last the statement. Everything that can refuse the section comes before the
// first change to the output.
inline bool attach_frame::attach(lang_statement_list_type* list, asection* section,
                                 lang_section_pattern_type* pattern,
                                 lang_input_section_type* space, bool* discarded) {
  if (each_checked_ || (section->flags & quick_mask_) != 0 ||
      section->output_section != nullptr) {
    // Read before the call because lang_section_excluded_p may itself set output_section when it
    // discards. Without this, a section placed earlier would be reported as discarded now.
    const bool placed_before = section->output_section != nullptr;
    if (lang_section_excluded_p(section, os_)) {
      if (discarded != nullptr && !placed_before && section->output_section != nullptr)
        *discarded = true;
      return false;
    }
  }
  if (filter_ != nullptr &&
      !link_info.output->target->match_section_flags(&link_info, filter_, section))
    return false;

  // An input's never-load flag is not passed on; the output gets it from the statement's type,
  // through type_set_.
  flagword flags = section->flags & ~static_cast<flagword>(KAM_SEC_NEVER_LOAD);
  constexpr flagword once_and_group = KAM_SEC_LINK_ONCE | KAM_SEC_GROUP;
  flags &= (flags & once_and_group) == once_and_group ? group_keep_ : other_keep_;
  flags = (flags & ~type_clear_) | type_set_;

  if (out_ == nullptr) settle_output(flags);
  asection* out = out_;
  if (eh_output_) [[unlikely]]
    note_frame_input(section);
  // Any writable input makes the whole output writable, and the later-input branch below strips
  // the read-only flag so that it cannot come back.
  if ((flags & KAM_SEC_READONLY) == 0) out->flags &= ~static_cast<flagword>(KAM_SEC_READONLY);

  section_map* map = map_;
  constexpr flagword merge_bits = KAM_SEC_MERGE | KAM_SEC_STRINGS;
  if (map->has_input) {
    // Merging needs all inputs to agree on the merge and string flags and on entry size. If the
    // output has entry size 1 and the next string section has 4, both sides lose the bits. A third
    // mergeable section then differs from the output and loses them too, so merging stays off.
    if (((out->flags ^ flags) & merge_bits) != 0 ||
        ((flags & KAM_SEC_MERGE) != 0 && out->entsize != section->entsize)) {
      out->flags &= ~merge_bits;
      flags &= ~merge_bits;
    }
    flags &= ~static_cast<flagword>(KAM_SEC_READONLY);
  }
  out->flags |= flags;
  // The mark is set only after the comparison above, because a first input has nothing to agree
  // with. The first input also supplies the entry size and the target's private data, once per
  // output.
  if (!map->has_input) {
    map->has_input = true;
    out->section_state.linker_has_input = 1;
    if (link_info.output->target->prepare_private_section_data != nullptr)
      link_info.output->target->prepare_private_section_data(section->owner, section,
                                                             link_info.output, out, &link_info);
    if ((flags & KAM_SEC_MERGE) != 0) out->entsize = section->entsize;
  }

  // Marks the input section, not the output: FLAGS was computed earlier and does not pick up this
  // bit.
  if (reversed_input_ != nullptr && section->name != nullptr &&
      name_is(section->name, reversed_input_))
    section->flags |= KAM_SEC_ELF_REVERSE_COPY;

  if (out->alignment_power < section->alignment_power)
    out->alignment_power = section->alignment_power;
  // From here on the section counts as placed, and another attempt to attach it goes through
  // lang_section_excluded_p.
  section->output_section = out;
  // The statement and, while the map lists follow the statements, the map
  // node come in one piece: a link makes one of each per input section.
  // SPACE is the section's matcher, whose section and pattern fields are
  // already the statement's.
  lang_input_section_type* s = space;
  const bool mapped = !lang_map_is_link_order && lang_map_lists_wanted;
  if (s != nullptr) {
    if (mapped) {
      // With SPACE given, the statement already has its memory and only the map node is allocated.
      auto* node =
          static_cast<lang_section_map_node*>(lang_pool_alloc_small(sizeof(lang_section_map_node)));
      node->next = nullptr;
      node->section = section;
      *map->tail = node;
      map->tail = &node->next;
    }
  } else if (mapped) {
    struct placed {
      lang_input_section_type statement;
      lang_section_map_node node;
    };
    auto* both = static_cast<placed*>(lang_pool_alloc_small(sizeof(placed)));
    both->node.next = nullptr;
    both->node.section = section;
    *map->tail = &both->node;
    map->tail = &both->node.next;
    s = &both->statement;
  } else {
    s = static_cast<lang_input_section_type*>(
        lang_pool_alloc_small(sizeof(lang_input_section_type)));
  }
  if (s != space) {
    s->section = section;
    s->pattern = pattern;
  }
  // When SPACE is a matcher, this overwrites its link and kind. The caller must have read the next
  // pointer and the match order before calling.
  s->header.next = nullptr;
  s->header.kind = STMT_INPUT_SECTION;
  lang_stmt_list_append(list, reinterpret_cast<lang_statement_union_type*>(s));
  return true;
}

// A shortened attach for frames on which plain() holds; SPACE must not be null. It has to leave
// the output and the section exactly as attach would, so a change to the flag, merge or alignment
// rules there must be repeated here. The output's flags are worked out in a local and stored once.
inline bool attach_frame::attach_plain(lang_statement_list_type* list, asection* section,
                                       lang_input_section_type* space) {
  flagword flags = section->flags;
  // Nothing has been written at this point, so the caller can still pass the same section to
  // attach.
  if ((flags & quick_mask_) != 0 || section->output_section != nullptr) return false;
  flags &= ~static_cast<flagword>(KAM_SEC_NEVER_LOAD);
  constexpr flagword once_and_group = KAM_SEC_LINK_ONCE | KAM_SEC_GROUP;
  flags &= (flags & once_and_group) == once_and_group ? group_keep_ : other_keep_;
  flags = (flags & ~type_clear_) | type_set_;
  asection* out = out_;
  flagword out_flags = out->flags;
  if ((flags & KAM_SEC_READONLY) == 0) out_flags &= ~static_cast<flagword>(KAM_SEC_READONLY);
  constexpr flagword merge_bits = KAM_SEC_MERGE | KAM_SEC_STRINGS;
  if (((out_flags ^ flags) & merge_bits) != 0 ||
      ((flags & KAM_SEC_MERGE) != 0 && out->entsize != section->entsize)) {
    out_flags &= ~merge_bits;
    flags &= ~merge_bits;
  }
  // The output has input already on a plain frame, so the read-only flag is not added, just as for
  // later inputs in attach.
  out->flags = out_flags | (flags & ~static_cast<flagword>(KAM_SEC_READONLY));
  if (out->alignment_power < section->alignment_power)
    out->alignment_power = section->alignment_power;
  section->output_section = out;
  space->header.next = nullptr;
  space->header.kind = STMT_INPUT_SECTION;
  lang_stmt_list_append(list, reinterpret_cast<lang_statement_union_type*>(space));
  return true;
}

}  // namespace

// Builds a frame for a single section. Callers with many sections for one statement should go
// through lang_matches_attach, which computes the frame once.
void lang_section_attach(lang_statement_list_type* list, asection* section,
                         lang_section_pattern_type* pattern, lang_section_flag_info* filter,
                         lang_output_section_statement_type* os) {
  attach_frame(os, filter).attach(list, section, pattern);
}

namespace {

// Adds COUNT sections attached to the match summary of the input of
// match order ORDER.
[[gnu::noinline]] void placed_add(uint32_t order, uint32_t count) {
  // Comes before the lookup because the first flush of lang_matches_attach passes order 0 with a
  // count of 0, which names no real run.
  if (count == 0) return;
  if (lang_input_statement_type* input = lang_input_in_match_order(order))
    input->match_summary.placed += count;
}

}  // namespace

// Splits the wildcard's match list in two, keeping the order in both: attached matchers become
// statements under w->children, and the rest, discarded ones included, go back to
// matching_sections. KEPT_APART may be null; where it returns true, the section is left
// unattached.
void lang_matches_attach(lang_wild_statement_type* w, lang_output_section_statement_type* os,
                         bool (*kept_apart)(asection*, lang_output_section_statement_type*)) {
  attach_frame frame(os, w->section_flag_list);
  // An attached section's matcher becomes its statement (the matcher's
  // first fields are the statement's); the others stay matchers.
  static_assert(sizeof(lang_input_matcher_type) >= sizeof(lang_input_section_type));
  static_assert(offsetof(lang_input_matcher_type, section) ==
                    offsetof(lang_input_section_type, section) &&
                offsetof(lang_input_matcher_type, pattern) ==
                    offsetof(lang_input_section_type, pattern));
  lang_statement_list_type left;
  lang_stmt_list_start(&left);
  // The sections attached or discarded, counted for their input a run of
  // matchers at a time (a section is attached once, unless non-contiguous
  // regions let it be matched again).
  uint32_t run_order = 0, run_placed = 0;
  // Section records of many files are cold here: the fields attaching
  // reads are asked for a few matchers ahead.  LEAD runs ahead of S (a
  // matcher is relinked only once it is attached or left).
  lang_statement_union_type* lead = w->matching_sections.head;
  // Moves LEAD one matcher on and prefetches its section, or returns false at the end and leaves
  // LEAD on the last one. With three matchers, the warm-up loop stops at the third and later calls
  // do nothing.
  auto advance = [&lead] {
    lang_statement_union_type* n = lead->header.next;
    if (n == nullptr) return false;
    lead = n;
    // The first and the last field read: the ones between lie in their lines.
    const asection* sec = n->input_matcher.section;
    __builtin_prefetch(&sec->flags);
    __builtin_prefetch(&sec->alignment_power);
    return true;
  };
  constexpr int ahead_by = 8;
  if (lead != nullptr)
    for (int k = 0; k < ahead_by && advance(); k++) {
    }
  bool plain = kept_apart == nullptr && frame.plain();
  for (lang_statement_union_type *s = w->matching_sections.head, *next; s != nullptr; s = next) {
    // Read first, because attaching or leaving the matcher rewrites its link.
    next = s->header.next;
    lang_input_matcher_type* m = &s->input_matcher;
    advance();
    const uint32_t order = m->header.extra;  // the matcher may become a statement
    bool discarded = false;
    // The plain path is tried first, and its refusal falls through to the full attach. PLAIN is
    // true only without KEPT_APART, so the short path cannot skip that callback.
    const bool attached =
        (plain && frame.attach_plain(&w->children, m->section, &s->input_section)) ||
        ((kept_apart == nullptr || !kept_apart(m->section, os)) &&
         frame.attach(&w->children, m->section, m->pattern, &s->input_section, &discarded));
    // A frame turns plain with its output's first input, and stays so.
    if (!plain && attached) plain = kept_apart == nullptr && frame.plain();
    if (attached || discarded) {
      // A change of order flushes the finished run. For orders 5, 5, 7 the first matcher flushes
      // an empty run, the third adds 2 to input 5, and the call after the loop adds 1 to input 7.
      if (order != run_order) [[unlikely]] {
        placed_add(run_order, run_placed);
        run_order = order;
        run_placed = 0;
      }
      run_placed++;
      if (attached) continue;
    }
    s->header.next = nullptr;
    lang_stmt_list_append(&left, s);
  }
  placed_add(run_order, run_placed);
  w->matching_sections = left;
  // The copied tail of an empty list would still point into the local LEFT, so the list is started
  // afresh in place.
  if (left.head == nullptr) lang_stmt_list_start(&w->matching_sections);
}

// --- Orphans ------------------------------------------------------------------------------

namespace {

// Outlives a call of lang_orphan_make_output: a note orphan sets it, and a later orphan that is
// not a note reads it to know that notes have been grouped.
asection* first_orphan_note;

constexpr flagword F_ALLOC = KAM_SEC_ALLOC, F_LOAD = KAM_SEC_LOAD, F_RO = KAM_SEC_READONLY,
                   F_CODE = KAM_SEC_CODE, F_CONTENTS = KAM_SEC_HAS_CONTENTS,
                   F_TLS = KAM_SEC_THREAD_LOCAL, F_SMALL = KAM_SEC_SMALL_DATA;

// Before the output section exists, the flags of its statement stand in for it.
flagword flags_of(const lang_output_section_statement_type* os) {
  return os->kam_section != nullptr ? os->kam_section->flags : os->flags;
}

lang_output_section_statement_type* first_after_abs() {
  lang_output_section_statement_type* first = lang_os_list.head;
  return first != nullptr ? first->next : nullptr;
}

// The last statement whose flags differ from FLAGS in none of MASK (or by
// the read-only / small-data rules of KIND).
enum class orphan_kind { mask, readonly, small_data };

// Keeps going after a match so that the last suitable statement wins, which puts an orphan behind
// all its like. MATCH is asked only about statements that already have a section, and null accepts
// all.
lang_output_section_statement_type* search(asection* sec, flagword sflags, orphan_kind kind,
                                           flagword mask, lang_orphan_type_match_fn match) {
  lang_output_section_statement_type* found = nullptr;
  for (lang_output_section_statement_type* look = first_after_abs(); look != nullptr;
       look = look->next) {
    const flagword look_flags = flags_of(look);
    if (look->kam_section != nullptr && match != nullptr &&
        !match(link_info.output, look->kam_section, sec->owner, sec))
      continue;
    const flagword differ = look_flags ^ sflags;
    bool ok = false;
    switch (kind) {
      case orphan_kind::mask:
        ok = (differ & mask) == 0;
        break;
      case orphan_kind::readonly:
        // A small-data candidate needs a small-data orphan, while an ordinary read-only candidate
        // takes either kind.
        ok = (differ & (F_ALLOC | F_LOAD | F_RO | F_CONTENTS | F_SMALL)) == 0 ||
             ((look_flags & F_SMALL) == 0 && (differ & (F_ALLOC | F_LOAD | F_RO | F_CONTENTS)) == 0);
        break;
      case orphan_kind::small_data:
        // The read-only and small-data flags are ignored here. An orphan without contents, such as
        // .sbss, also accepts any small-data section, whatever its other flags are.
        ok = (differ & (F_ALLOC | F_LOAD | F_CONTENTS | F_TLS)) == 0 ||
             ((sflags & F_CONTENTS) == 0 && (look_flags & F_SMALL) != 0);
        break;
    }
    if (ok) found = look;
  }
  return found;
}

// Finds the end of the thread-local run, or the last loaded section with contents when there is
// none. After .text, .data and .bss, a .tdata orphan goes behind .data, since .bss is not loaded.
lang_output_section_statement_type* thread_local_search(flagword sflags) {
  lang_output_section_statement_type* found = nullptr;
  bool seen_tls = false;
  for (lang_output_section_statement_type* look = first_after_abs(); look != nullptr;
       look = look->next) {
    const flagword look_flags = flags_of(look);
    // The orphan is treated as loaded with contents, so that a .tbss orphan finds the same
    // fallback place as .tdata.
    const flagword differ = look_flags ^ (sflags | F_LOAD | F_CONTENTS);
    if ((differ & (F_TLS | F_ALLOC)) == 0) {
      // .tdata goes before .tbss.
      if ((look_flags & F_LOAD) == 0 && (sflags & F_LOAD) != 0) break;
      found = look;
      seen_tls = true;
    } else if (seen_tls) {
      // Thread-local sections must stay together, so the first other section after them ends the
      // search.
      break;
    } else if ((differ & (F_ALLOC | F_LOAD | F_CONTENTS)) == 0) {
      found = look;
    }
  }
  return found;
}

// Takes S out and clears its links, keeping the list's two ends right. The insertion helpers below
// expect a section that has been removed this way and do not unlink it themselves.
void section_list_remove(kam* abfd, asection* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else abfd->sections = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  else abfd->section_last = s->prev;
  s->next = s->prev = nullptr;
}

void section_list_insert_after(kam* abfd, asection* after, asection* s) {
  s->prev = after;
  s->next = after->next;
  if (after->next != nullptr) after->next->prev = s;
  else abfd->section_last = s;
  after->next = s;
}

void section_list_insert_before(kam* abfd, asection* before, asection* s) {
  s->next = before;
  s->prev = before->prev;
  if (before->prev != nullptr) before->prev->next = s;
  else abfd->sections = s;
  before->prev = s;
}

void section_list_prepend(kam* abfd, asection* s) {
  s->prev = nullptr;
  s->next = abfd->sections;
  if (abfd->sections != nullptr) abfd->sections->prev = s;
  else abfd->section_last = s;
  abfd->sections = s;
}

void section_list_append(kam* abfd, asection* s) {
  s->next = nullptr;
  s->prev = abfd->section_last;
  if (abfd->section_last != nullptr) abfd->section_last->next = s;
  else abfd->sections = s;
  abfd->section_last = s;
}

constexpr uint64_t sht_note = 7;

// Accepts null. The owner's format is checked before elf_section_type_of, which makes sense only
// for ELF sections.
bool is_loaded_note(const asection* s) {
  return s != nullptr && s->format_data != nullptr && (s->flags & KAM_SEC_LOAD) != 0 &&
         s->owner != nullptr && s->owner->target != nullptr &&
         s->owner->target->flavour == kam_flavour_elf && elf_section_type_of(s) == sht_note;
}

// Walks back past unused statements and those without a section, and returns null when nothing
// before OS has one.
asection* prev_output_section(lang_output_section_statement_type* os) {
  for (lang_output_section_statement_type* l = os->prev; l != nullptr; l = l->prev) {
    if (l->constraint < 0) continue;
    if (l->kam_section != nullptr) return l->kam_section;
  }
  return nullptr;
}

}  // namespace

// Returns the statement an orphan should follow, or null. An exact flag match is tried first, then
// a looser rule picked by the kind of section. If MATCH was given and nothing fits, a second pass
// runs without it, so the loop turns at most twice.
lang_output_section_statement_type* lang_orphan_best_place(
    asection* sec, flagword sflags, lang_output_section_statement_type** exact,
    lang_orphan_type_match_fn match) {
  for (;;) {
    constexpr flagword exact_mask = F_ALLOC | F_LOAD | F_RO | F_CODE | F_CONTENTS | F_TLS | F_SMALL;
    lang_output_section_statement_type* found =
        search(sec, sflags, orphan_kind::mask, exact_mask, match);
    if (found != nullptr) {
      if (exact != nullptr) *exact = found;
      return found;
    }
    if ((sflags & F_ALLOC) == 0) {
      // Unallocated sections are compared by the debugging flag alone, and the last statement that
      // agrees is taken.
      for (lang_output_section_statement_type* look = first_after_abs(); look != nullptr;
           look = look->next)
        if (((flags_of(look) ^ sflags) & KAM_SEC_DEBUGGING) == 0) found = look;
      return found;
    }
    if ((sflags & F_TLS) != 0 && (sflags & F_CODE) == 0 && (sflags & F_RO) == 0)
      return thread_local_search(sflags);
    if ((sflags & F_CODE) != 0)
      found = search(sec, sflags, orphan_kind::mask,
                     F_ALLOC | F_LOAD | F_CODE | F_CONTENTS | F_TLS | F_SMALL, match);
    else if ((sflags & F_RO) != 0)
      found = search(sec, sflags, orphan_kind::readonly, 0, match);
    else if ((sflags & F_SMALL) != 0)
      found = search(sec, sflags, orphan_kind::small_data, 0, match);
    else if ((sflags & F_CONTENTS) != 0)
      found = search(sec, sflags, orphan_kind::mask, F_ALLOC | F_LOAD | F_CONTENTS | F_TLS | F_SMALL,
                     match);
    else
      found = search(sec, sflags, orphan_kind::mask, F_ALLOC, match);
    if (found != nullptr || match == nullptr) return found;
    match = nullptr;
    // A match found without the type test must not be reported as exact, since the caller could
    // then take the two sections for equivalent.
    exact = nullptr;
  }
}

// Returns the link where a statement placed after AFTER belongs. In ".data", ". = ALIGN(8)",
// ".bss", an orphan after .data goes before the assignment, so the alignment still applies to
// .bss.
lang_statement_union_type** lang_orphan_anchor(lang_statement_union_type* after) {
  lang_statement_union_type** where = &after->header.next;
  lang_statement_union_type** assign = nullptr;
  // After the absolute section, the first assignment to dot usually sets the image's start
  // address, and an orphan must not slip in ahead of it.
  bool ignore_first = after == reinterpret_cast<lang_statement_union_type*>(abs_output_section);
  for (lang_statement_union_type* s = after->header.next; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_ASSIGNMENT: {
        exp_tree_node* e = s->assignment_statement.exp;
        if (assign == nullptr && e != nullptr && e->type.node_class == etree_assign &&
            strcmp(e->assign.dst, ".") == 0) {
          if (!ignore_first) assign = where;
          ignore_first = false;
        }
        break;
      }
      case STMT_WILD:
      case STMT_INPUT_SECTION:
      case STMT_OBJECT_SYMBOLS:
      case STMT_FILL:
      case STMT_DATA:
      case STMT_RELOC:
      case STMT_PADDING:
      case STMT_CONSTRUCTORS:
        // Contents after the assignment mean that it belongs to them, so the remembered position
        // is dropped.
        assign = nullptr;
        ignore_first = false;
        break;
      case STMT_OUTPUT_SECTION: {
        if (assign != nullptr) {
          // The assignment is taken to belong to the next output section if that one is unmade,
          // has no input or is allocated. Before an unallocated section with input, such as debug
          // data, the orphan goes behind the assignment.
          asection* s2 = s->output_section_statement.kam_section;
          if (s2 == nullptr || !lang_section_map_has_input(s2) ||
              (s2->flags & KAM_SEC_ALLOC) != 0)
            return assign;
        }
        return where;
      }
      case STMT_INPUT_MATCHER:
        // Matchers live in a wildcard's own matching_sections list, so one in this chain means
        // that the lists are corrupt.
        LANG_INTERNAL_ERROR();
      default:
        break;
    }
    where = &s->header.next;
  }
  return where;
}

// Creates or finds the output section NAME, attaches SEC and, when AFTER is given, moves the
// result behind it. PLACE remembers the insertion points in the three lists, so that the next
// orphan for the same place follows this one instead of going in front of it.
lang_output_section_statement_type* lang_orphan_make_output(
    asection* sec, const char* name, int constraint, lang_output_section_statement_type* after,
    orphan_place* place, exp_tree_node* address, lang_statement_list_type* children) {
  lang_statement_list_type add;
  if (after != nullptr) {
    // The new statements are collected in a private list first and spliced into the script below,
    // once the position is known.
    lang_stmt_list_start(&add);
    push_stat_ptr(&add);
  }
  if (kam_link_relocatable(&link_info) || (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0)
    address = exp_make_int(0);
  // Remembers where a new statement would be appended. If that link does not hold OS later, the
  // statement existed before and is not moved.
  lang_output_section_statement_type** os_tail = lang_os_list.tail;
  lang_output_section_statement_type* os =
      lang_out_stmt_begin(name, address, normal_section, nullptr, nullptr, nullptr, nullptr,
                          constraint, false);
  lang_section_attach(children != nullptr ? children : &os->children, sec, nullptr, nullptr, os);
  // A loaded or allocated orphan inherits the regions and program headers of the section it
  // follows; others get the default region.
  if (after != nullptr && (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) != 0)
    lang_out_stmt_end(nullptr,
                      after->region != nullptr ? after->region->name_list.name : "*default*",
                      after->phdrs,
                      after->lma_region != nullptr ? after->lma_region->name_list.name : nullptr);
  else
    lang_out_stmt_end(nullptr, "*default*", nullptr, nullptr);
  if (after == nullptr) return os;
  pop_stat_ptr();

  bool place_after = place->stmt == nullptr;
  if (os->kam_section != nullptr) {
    kam* out = link_info.output;
    asection* snew = os->kam_section;
    bool insert_after = true;
    // The new section goes right behind the section of AFTER, or behind the nearest earlier one if
    // AFTER has none. Failing both, it goes to the front of the output.
    if (place->section == nullptr && after != lang_os_list.head) {
      asection* s = after->kam_section;
      if (s == nullptr) s = prev_output_section(after);
      if (s != nullptr && s->owner != nullptr && s != snew) place->section = &s->next;
    }
    if (place->section == nullptr) place->section = &out->sections;
    asection* as = *place->section;
    const bool elf_pair = output_is_elf() && sec->owner != nullptr &&
                          sec->owner->target != nullptr &&
                          sec->owner->target->flavour == kam_flavour_elf;
    if (as == nullptr) {
      section_list_remove(out, snew);
      section_list_append(out, snew);
    } else if (elf_pair && (is_loaded_note(sec) || is_loaded_note(as))) {
      // Loaded notes are kept side by side, since one note segment can then cover them. A note
      // orphan joins the existing run, and any other orphan that would land in front of a note
      // moves past the notes.
      asection* after_sec = nullptr;
      bool after_sec_note = false;
      if (is_loaded_note(sec)) {
        first_orphan_note = nullptr;
        const bool ignore_build_id = link_info.separate_code && link_info.one_rosegment;
        for (asection* s = out->sections; s != nullptr && !kam_is_abs_section(s); s = s->next) {
          if (s != snew && is_loaded_note(s) &&
              !(ignore_build_id && strcmp(s->name, ".note.gnu.build-id") == 0)) {
            if (first_orphan_note == nullptr) first_orphan_note = s;
            // Keeps notes in order of falling alignment. With existing powers 3 and 2, an orphan
            // of power 3 goes after the first and one of power 2 after the second. One of power 4
            // finds no predecessor and goes before the first.
            if (s->alignment_power >= sec->alignment_power) after_sec = s;
          } else if (first_orphan_note != nullptr) {
            // Only the first unbroken run of notes counts.
            break;
          }
        }
        after_sec_note = first_orphan_note != nullptr;
        if (after_sec == nullptr && after_sec_note) {
          after_sec = first_orphan_note;
          insert_after = false;
        }
      } else if (first_orphan_note != nullptr) {
        after_sec_note = true;
        after_sec = as;
        for (asection* s = as->next; s != nullptr && !kam_is_abs_section(s); s = s->next)
          if (is_loaded_note(s)) after_sec = s;
      }
      if (after_sec_note) {
        if (after_sec != nullptr) {
          bool found = false;
          // The section's position was changed for the notes, so the statement must follow: the
          // search goes forward from AFTER and then backward. When inserting before a note, it
          // looks for the statement just ahead of that note's.
          for (lang_output_section_statement_type* st = after; st != nullptr; st = st->next) {
            lang_output_section_statement_type* next = st->next;
            if (insert_after ? st->kam_section == after_sec
                             : (next != nullptr && next->kam_section == after_sec)) {
              place_after = true;
              found = true;
              after = st;
              break;
            }
          }
          if (!found)
            for (lang_output_section_statement_type* st = after; st != nullptr; st = st->prev) {
              if (insert_after ? st->kam_section == after_sec
                               : (st->next != nullptr && st->next->kam_section == after_sec)) {
                place_after = true;
                after = st;
                break;
              }
            }
        }
        if (after_sec == nullptr ||
            (insert_after ? after_sec->next != snew : after_sec->prev != snew)) {
          section_list_remove(out, snew);
          if (after_sec == nullptr)
            section_list_prepend(out, snew);
          else if (insert_after)
            section_list_insert_after(out, after_sec, snew);
          else
            section_list_insert_before(out, after_sec, snew);
        }
      } else if (as != snew && as->prev != snew) {
        // Reached only when the section is not already at or directly before the wanted position;
        // relinking it in those cases would be wasted or would break the list.
        section_list_remove(out, snew);
        section_list_insert_before(out, as, snew);
      }
    } else if (as != snew && as->prev != snew) {
      section_list_remove(out, snew);
      section_list_insert_before(out, as, snew);
    }
    // The next orphan for this place goes behind the new section.
    place->section = &snew->next;
  }

  // The private list stays empty when the output statement existed already, and then no script
  // statement moves.
  if (add.head != nullptr) {
    if (place_after) {
      lang_statement_union_type** where =
          lang_orphan_anchor(reinterpret_cast<lang_statement_union_type*>(after));
      *add.tail = *where;
      *where = add.head;
      // The output-section list has to follow the same neighbour, which the note search may have
      // changed.
      place->os_tail = &after->next;
    } else {
      *add.tail = *place->stmt;
      *place->stmt = add.head;
    }
    // If the splice happened at the very end of the open statement list, its tail must move to the
    // end of the added statements, or the next append would cut them off.
    if (*stat_ptr->tail == add.head) stat_ptr->tail = add.tail;
    place->stmt = add.tail;
  }

  // Move the new statement in the output-section list too.
  if (place->os_tail != nullptr && *os_tail == os) {
    *os_tail = nullptr;
    lang_output_section_statement_type** slot = place->os_tail;
    // The slot is either the list head or the next field of a statement, so subtracting that
    // field's offset gives the statement before it.
    os->prev = slot == &lang_os_list.head
                   ? nullptr
                   : reinterpret_cast<lang_output_section_statement_type*>(
                         reinterpret_cast<char*>(slot) -
                         offsetof(lang_output_section_statement_type, next));
    os->next = *slot;
    if (os->next != nullptr) os->next->prev = os;
    *slot = os;
    place->os_tail = &os->next;
    // With A and B in the list, a new statement moved behind A leaves the link of B empty, so B is
    // last again. Moved behind B, it fills that link and becomes the tail itself.
    if (*os_tail == nullptr) lang_os_list.tail = os_tail;
    else if (os->next == nullptr) lang_os_list.tail = &os->next;
  }
  return os;
}

// Empties the map lists and stops attach from adding to them. The has_input marks stay, so later
// sections still merge as later inputs. A second call does nothing.
void lang_out_maps_clear() {
  if (lang_map_is_link_order) return;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os->constraint < 0 || os->map == nullptr) continue;
    auto* m = static_cast<section_map*>(os->map);
    m->head = nullptr;
    m->tail = &m->head;
  }
  lang_map_is_link_order = true;
}

void lang_output_reset_for_tests() {
  lang_map_is_link_order = false;
  lang_map_lists_wanted = true;
  first_orphan_note = nullptr;
}
